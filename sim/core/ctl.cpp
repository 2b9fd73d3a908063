/*
 * Carries JSON messages and file descriptors over Unix stream sockets and holds the small helpers
 * both ends share. A message goes out as a length header, with the descriptors attached to it, and
 * then the body; the receiver reads the same two parts in that order. Both directions loop over
 * short transfers, because a stream keeps no message boundaries. After a failed send or receive
 * the position in the stream is unknown, so the connection cannot carry another message.
 */
#include "ctl.h"

#include <errno.h>
#include <string.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>

namespace qelsim {
namespace {

// Caps what recv_msg allocates on the strength of a length sent by the peer; exactly 16 MiB still
// passes.
constexpr std::uint32_t kMaxMsg = 16u << 20;
// Sizes the control buffers on both sides, so sender and receiver must agree on it.
constexpr int kMaxFds = 8;

// MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE that would end the
// process. With n of 0 it succeeds without a system call.
bool write_all(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Received descriptors are already open in this process, so each must be stored or closed or it
// would leak. The count comes from the control message length: 12 bytes of payload are three
// 4-byte descriptors.
void keep_fds(msghdr& mh, std::vector<int>* fds) {
  for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
    if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
    size_t n = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    int* p = reinterpret_cast<int*>(CMSG_DATA(cm));
    for (size_t i = 0; i < n; ++i) {
      if (fds)
        fds->push_back(p[i]);
      else
        ::close(p[i]);
    }
  }
}

// Reads exactly n bytes; descriptors may arrive with any part of the stream.
bool read_all(int fd, void* p, size_t n, std::vector<int>* fds) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    iovec iov{c, n};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * kMaxFds)];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    // Close-on-exec is set as the descriptors arrive, leaving no gap in which another thread's
    // fork and exec could inherit them.
    ssize_t r = ::recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    // Runs before the end-of-stream test. When a later read fails, descriptors already stored stay
    // in *fds and are still the caller's to close.
    keep_fds(mh, fds);
    if (r == 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

bool send_msg(int sock, const nlohmann::json& msg, const std::vector<int>& fds) {
  // dump() throws on strings that are not valid UTF-8, which is why byte texts pass through to_hex
  // first.
  std::string body = msg.dump();
  std::uint32_t len = static_cast<std::uint32_t>(body.size());
  unsigned char hdr[4] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                          static_cast<unsigned char>(len >> 16), static_cast<unsigned char>(len >> 24)};
  // Checked before anything is written, so a refusal leaves the stream intact and ctl cannot
  // overflow.
  if (fds.size() > kMaxFds) return false;
  iovec iov{hdr, sizeof hdr};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  if (!fds.empty()) {
    mh.msg_control = ctl;
    mh.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t w;
  do {
    w = ::sendmsg(sock, &mh, MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return false;
  // The rest of a partly sent header goes out as plain data; repeating sendmsg with mh would
  // attach the descriptors twice.
  if (w < static_cast<ssize_t>(sizeof hdr) && !write_all(sock, hdr + w, sizeof hdr - static_cast<size_t>(w)))
    return false;
  return write_all(sock, body.data(), body.size());
}

bool recv_msg(int sock, nlohmann::json& msg, std::vector<int>* fds) {
  unsigned char hdr[4];
  if (!read_all(sock, hdr, sizeof hdr, fds)) return false;
  std::uint32_t len = hdr[0] | (hdr[1] << 8) | (hdr[2] << 16) | (static_cast<std::uint32_t>(hdr[3]) << 24);
  // The body is left unread here, so the caller has to drop the connection.
  if (len > kMaxMsg) return false;
  std::string body(len, '\0');
  if (!read_all(sock, body.data(), len, fds)) return false;
  // With exceptions turned off, bad JSON yields a discarded value; an empty body ends the same
  // way.
  msg = nlohmann::json::parse(body, nullptr, false);
  return !msg.is_discarded();
}

int connect_unix(const std::string& path) {
  sockaddr_un a{};
  // The comparison keeps room for the terminating zero that the memcpy below includes.
  if (path.size() >= sizeof a.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // close() may overwrite errno, and callers report the connect error from it.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int listen_unix(const std::string& path, std::string* err) {
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path) {
    *err = "socket path too long: " + path;
    return -1;
  }
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = std::string("socket: ") + strerror(errno);
    return -1;
  }
  ::unlink(path.c_str());
  // bind creates the socket file under the umask, so group and others have no access even before
  // the chmod. The umask belongs to the whole process: files other threads create in this interval
  // are affected too.
  mode_t old = ::umask(077);
  int r = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::umask(old);
  // The order matters: listen comes last, so no client can connect before the mode is 0600.
  if (r < 0 || ::chmod(path.c_str(), 0600) < 0 || ::listen(fd, 128) < 0) {
    *err = path + ": " + strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool call(const std::string& path, const nlohmann::json& req, nlohmann::json& reply, std::string* err,
          const std::vector<int>& fds) {
  int fd = connect_unix(path);
  if (fd < 0) {
    *err = "cannot reach the simulator at " + path + ": " + strerror(errno);
    return false;
  }
  // No descriptor list is passed to recv_msg, so any that come with the reply are closed.
  bool ok = send_msg(fd, req, fds) && recv_msg(fd, reply);
  ::close(fd);
  if (!ok) *err = "the simulator closed the connection";
  return ok;
}

std::string ctl_socket_path(const std::string& dir) { return dir + "/run/ctl"; }
std::string device_socket_path(const std::string& dir, int node) {
  return dir + "/run/dev" + std::to_string(node);
}
std::string remote_socket_path(const std::string& dir, int node) {
  return dir + "/run/remote" + std::to_string(node);
}
std::string pid_file_path(const std::string& dir) { return dir + "/run/qelsimd.pid"; }

void default_signal_dispositions() {
  struct {
    void* handler;  // SIG_DFL
    unsigned long flags;
    void* restorer;
    unsigned long mask;
  } dfl = {};
  // The calls for SIGKILL and SIGSTOP fail, which is harmless as their dispositions cannot change.
  for (int sig = 1; sig <= 64; ++sig) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  // Unblocking comes after the reset, so a pending signal meets its default action and not a
  // handler inherited from the parent.
  unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
}

std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would index before the digits table. Byte 0xAF
  // becomes "af".
  for (unsigned char ch : bytes) {
    out += digits[ch >> 4];
    out += digits[ch & 15];
  }
  return out;
}

nlohmann::json to_hex(const std::vector<std::string>& bytes) {
  // Starts as an array so that an empty list becomes [] and not null, which from_hex would reject.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& b : bytes) out.push_back(to_hex(b));
  return out;
}

// Accepts lowercase digits only, as to_hex writes them: "4a" gives 4 << 4 | 10 = 74. On a bad
// digit, bytes keeps what was decoded before it.
bool from_hex(const nlohmann::json& hex, std::string& bytes) {
  if (!hex.is_string()) return false;
  const std::string& h = hex.get_ref<const std::string&>();
  if (h.size() % 2) return false;
  auto digit = [](char ch) {
    return ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
  };
  bytes.clear();
  for (std::size_t i = 0; i < h.size(); i += 2) {
    int hi = digit(h[i]), lo = digit(h[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

bool from_hex(const nlohmann::json& hex, std::vector<std::string>& bytes) {
  if (!hex.is_array()) return false;
  bytes.clear();
  for (const auto& h : hex) {
    bytes.emplace_back();
    if (!from_hex(h, bytes.back())) return false;
  }
  return true;
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  // Blocks until every write end of a pipe is closed. A read error ends the loop like end of file,
  // so the caller gets the text so far and no sign of the failure.
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

int parse_node_name(const std::string& host) {
  // The exact length rules out names such as "node10" or "node07"; "node8" fails the digit range.
  if (host.size() == 5 && host.compare(0, 4, "node") == 0 && host[4] >= '0' && host[4] <= '7')
    return host[4] - '0';
  return -1;
}

}  // namespace qelsim
