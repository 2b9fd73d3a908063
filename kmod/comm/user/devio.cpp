// The one place that opens the control device and issues requests on it.
//
// On a controller node /dev/qel is the storage kernel module's character
// device and a request is one ioctl. Where the device is served as a
// Unix-domain socket instead, the descriptor is a path descriptor of the
// socket and every request travels over a fresh connection to it.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qel_devsock.h"
#include "qel_ioctl.h"
#include "zripc.h"

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int connect_device(int devfd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Through the descriptor, so the request reaches the socket that was opened.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d", devfd);
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int r;
  do r = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    ::close(s);
    errno = e;
    return -1;
  }
  return s;
}

bool send_all(int s, std::vector<iovec>& iov) {
  std::size_t i = 0;
  while (i < iov.size()) {
    msghdr m{};
    m.msg_iov = &iov[i];
    m.msg_iovlen = std::min<std::size_t>(iov.size() - i, IOV_MAX);
    ssize_t n = ::sendmsg(s, &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<std::size_t>(n);
    while (i < iov.size() && left >= iov[i].iov_len) left -= iov[i++].iov_len;
    if (left) {
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
      iov[i].iov_len -= left;
    }
  }
  return true;
}

bool recv_all(int s, void* p, std::uint64_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::recv(s, b, n, MSG_WAITALL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::uint64_t>(r);
  }
  return true;
}

int socket_request(int devfd, unsigned long request, void* record, qel_u64 length,
                   const qel_devsock_region_t* regions, unsigned nregions) {
  Fd s{connect_device(devfd)};
  if (s.fd < 0) return -1;
  qel_devsock_req_t req{};
  req.ds_magic = QEL_DS_MAGIC;
  req.ds_kind = request == QEL_KRN_HOOK_IOCTL ? QEL_DS_HOOK : QEL_DS_COMMAND;
  req.ds_request = static_cast<qel_u32>(request);
  req.ds_nregions = nregions;
  req.ds_length = length;
  std::vector<iovec> iov;
  iov.reserve(2 + 2 * nregions);
  iov.push_back({&req, sizeof req});
  iov.push_back({record, length});
  for (unsigned i = 0; i < nregions; i++)
    iov.push_back({const_cast<qel_devsock_region_t*>(&regions[i]), sizeof regions[i]});
  for (unsigned i = 0; i < nregions; i++)
    if ((regions[i].dg_dir & QEL_DS_IN) && regions[i].dg_len)
      iov.push_back({reinterpret_cast<void*>(regions[i].dg_addr), regions[i].dg_len});

  qel_devsock_rep_t rep{};
  if (!send_all(s.fd, iov) || !recv_all(s.fd, &rep, sizeof rep)) {
    errno = EIO;
    return -1;
  }
  if (rep.dr_magic != QEL_DS_MAGIC || rep.dr_length != length || !recv_all(s.fd, record, length)) {
    errno = EIO;
    return -1;
  }
  // Only into regions the caller declared writable, and only what the server wrote.
  for (qel_u32 i = 0; i < rep.dr_nwrites; i++) {
    qel_devsock_write_t w{};
    if (!recv_all(s.fd, &w, sizeof w) || w.dw_region >= nregions) {
      errno = EIO;
      return -1;
    }
    const qel_devsock_region_t& r = regions[w.dw_region];
    if (!(r.dg_dir & QEL_DS_OUT) || w.dw_offset > r.dg_len || w.dw_len > r.dg_len - w.dw_offset ||
        !recv_all(s.fd, reinterpret_cast<char*>(r.dg_addr) + w.dw_offset, w.dw_len)) {
      errno = EIO;
      return -1;
    }
  }
  if (rep.dr_result < 0) {
    errno = -rep.dr_result;
    return -1;
  }
  return rep.dr_result;
}

}  // namespace

extern "C" int qel_dev_open(void) {
  int fd = ::open(QEL_DEVICE_PATH, O_RDWR);
  if (fd < 0 && errno == ENXIO) {
    // A socket cannot be opened for reading and writing; keep a path to it.
    fd = ::open(QEL_DEVICE_PATH, O_PATH);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))) {
      ::close(fd);
      errno = ENXIO;
      return -1;
    }
  }
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

extern "C" int qel_dev_request(int fd, unsigned long request, void* record, qel_u64 length,
                               const qel_devsock_region_t* regions, unsigned nregions) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  if (!S_ISSOCK(st.st_mode)) return ::ioctl(fd, request, record);
  return socket_request(fd, request, record, length, regions, nregions);
}
