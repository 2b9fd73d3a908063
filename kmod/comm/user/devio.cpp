// The one place that opens the control device and issues requests on it.
//
// On a controller node /dev/qel is the storage kernel module's character
// device and a request is one ioctl. Where the device is served as a
// Unix-domain socket instead, opening it connects once and the descriptor is
// that connection: every request and its reply travel over it, one at a
// time, and closing the descriptor ends it. A request made while another
// thread's request holds the connection (a blocking listen, say) travels over
// a connection of its own, so that it is not held up. A process that
// inherited the descriptor across fork gets a connection of its own on its
// first request, under the same descriptor number, since the device knows
// its callers by the process that connected.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "qel_devsock.h"
#include "qel_devsock_io.h"
#include "qel_ioctl.h"
#include "zripc.h"

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

int connect_to(const sockaddr_un &addr) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int r;
    do r = ::connect(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        int e = errno;
        ::close(s);
        errno = e;
        return -1;
    }
    return s;
}

int connect_path(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    return connect_to(addr);
}

// A path descriptor of the socket: a fresh connection per request, through the
// descriptor, so the request reaches the socket that was opened.
int connect_through(int pathfd) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d", pathfd);
    return connect_to(addr);
}

// Receives into the pieces until they are full or the stream ends; the bytes received.
std::uint64_t recv_pieces(int s, iovec *iov, int n) {
    std::uint64_t got = 0;
    while (n > 0) {
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<std::size_t>(n);
        ssize_t r = ::recvmsg(s, &m, MSG_WAITALL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::uint64_t>(r);
        auto left = static_cast<std::size_t>(r);
        while (n > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            iov++;
            n--;
        }
        if (n > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return got;
}

bool recv_all(int s, void *p, std::uint64_t n) {
    auto *b = static_cast<char *>(p);
    while (n > 0) {
        ssize_t r = ::recv(s, b, n, MSG_WAITALL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        b += r;
        n -= static_cast<std::uint64_t>(r);
    }
    return true;
}

// One request and its reply on the connected socket `s`. Returns what ioctl
// would; on a transport failure -1 with errno set and *broken true (the
// connection is out of step and must not be used again).
int exchange(int s, unsigned long request, void *record, qel_u64 length, const qel_devsock_region_t *regions,
             unsigned nregions, bool *broken) {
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
        iov.push_back({const_cast<qel_devsock_region_t *>(&regions[i]), sizeof regions[i]});
    for (unsigned i = 0; i < nregions; i++)
        if ((regions[i].dg_dir & QEL_DS_IN) && regions[i].dg_len)
            iov.push_back({reinterpret_cast<void *>(regions[i].dg_addr), regions[i].dg_len});

    *broken = true;
    // A device that refused the connection has answered before the request
    // was sent, and closed it: its answer is still there to read.
    bool sent = qel_ds_send_all(s, iov);
    // The reply's head and the record in one go: the server echoes the record
    // whole, unless it refuses the connection.
    qel_devsock_rep_t rep{};
    iovec back[2] = {{&rep, sizeof rep}, {record, length}};
    std::uint64_t got = recv_pieces(s, back, 2);
    if (got < sizeof rep || rep.dr_magic != QEL_DS_MAGIC) {
        errno = EIO;
        return -1;
    }
    if (rep.dr_length == 0 && length != 0 && rep.dr_result < 0) {
        errno = -rep.dr_result;
        return -1;
    }
    if (!sent || rep.dr_length != length || got != sizeof rep + length) {
        errno = EIO;
        return -1;
    }
    // Only into regions the caller declared writable, and only what the server wrote.
    for (qel_u32 i = 0; i < rep.dr_nwrites; i++) {
        qel_devsock_write_t w{};
        if (!recv_all(s, &w, sizeof w) || w.dw_region >= nregions) {
            errno = EIO;
            return -1;
        }
        const qel_devsock_region_t &r = regions[w.dw_region];
        if (!(r.dg_dir & QEL_DS_OUT) || w.dw_offset > r.dg_len || w.dw_len > r.dg_len - w.dw_offset ||
            !recv_all(s, reinterpret_cast<char *>(r.dg_addr) + w.dw_offset, w.dw_len)) {
            errno = EIO;
            return -1;
        }
    }
    *broken = false;
    if (rep.dr_result < 0) {
        errno = -rep.dr_result;
        return -1;
    }
    return rep.dr_result;
}

// Connections kept beside a descriptor's own, for threads that issue requests
// while another thread's request holds it.
constexpr std::size_t kSpareConnections = 4;

// What this process knows of one descriptor that names the device's socket.
struct Link {
    dev_t dev = 0;
    ino_t ino = 0;         // the socket the descriptor held when this was set up
    bool path_fd = false;  // a path descriptor: a connection per request
    pid_t owner = 0;       // the process that connected it
    std::string path;      // where to connect again
    std::atomic<bool> broken{false};
    std::mutex mu;  // held by the request on the connection
    // Connections beside it for requests made while it is held, kept for the
    // next such request.
    std::mutex spare_mu;
    std::vector<int> spare;
    ~Link() {
        for (int fd : spare) ::close(fd);
    }
    int take_spare() {
        {
            std::lock_guard<std::mutex> g(spare_mu);
            if (!spare.empty()) {
                int fd = spare.back();
                spare.pop_back();
                return fd;
            }
        }
        return connect_path(path);
    }
    void give_back(int fd, bool broken_conn) {
        {
            std::lock_guard<std::mutex> g(spare_mu);
            if (!broken_conn && spare.size() < kSpareConnections) {
                spare.push_back(fd);
                return;
            }
        }
        ::close(fd);
    }
};

// The links by descriptor number, guarded by links_mu, which also keeps the
// check of a descriptor and its reconnection in one step.
std::mutex links_mu;
std::unordered_map<int, std::shared_ptr<Link>> &links() {
    static auto *m = new std::unordered_map<int, std::shared_ptr<Link>>;
    return *m;
}

// Keeps a child from inheriting the table half-changed.
void lock_links() {
    links_mu.lock();
}
void unlock_links() {
    links_mu.unlock();
}
[[maybe_unused]] const int atfork_registered = pthread_atfork(lock_links, unlock_links, unlock_links);

std::shared_ptr<Link> new_link(const struct stat &st, pid_t owner, std::string path) {
    auto l = std::make_shared<Link>();
    l->dev = st.st_dev;
    l->ino = st.st_ino;
    l->owner = owner;
    l->path = std::move(path);
    return l;
}

// Where a connected socket leads, for connections beside it.
std::string peer_path(int fd) {
    sockaddr_un a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 || len <= sizeof a.sun_family ||
        a.sun_path[0] == 0)
        return QEL_DEVICE_PATH;
    return std::string(a.sun_path, strnlen(a.sun_path, sizeof a.sun_path));
}

// The link of socket descriptor `fd`, made ready for a request by this
// process: connected afresh under the same number when the connection was
// inherited or has broken. Null (errno set) when it cannot be.
std::shared_ptr<Link> link_of(int fd, struct stat st) {
    std::lock_guard<std::mutex> g(links_mu);
    pid_t me = ::getpid();
    std::shared_ptr<Link> &l = links()[fd];
    auto same = [&] { return l && l->dev == st.st_dev && l->ino == st.st_ino; };
    // Looked at again under the lock: another thread may have connected afresh meanwhile.
    if (!same() && ::fstat(fd, &st) != 0) return nullptr;
    if (!same()) {
        // A descriptor this process did not open through qel_dev_open, or a
        // number used again since: take it as it is.
        int fl = ::fcntl(fd, F_GETFL);
        l = new_link(st, me, (fl & O_PATH) ? std::string() : peer_path(fd));
        l->path_fd = fl >= 0 && (fl & O_PATH);
    }
    if (l->path_fd || (l->owner == me && !l->broken)) return l;
    int s = connect_path(l->path);
    if (s < 0) return nullptr;
    int r = ::dup3(s, fd, O_CLOEXEC);
    int e = errno;
    ::close(s);
    if (r < 0 || ::fstat(fd, &st) != 0) {
        errno = r < 0 ? e : errno;
        return nullptr;
    }
    l = new_link(st, me, l->path);
    return l;
}

int socket_request(int fd, const struct stat &st, unsigned long request, void *record, qel_u64 length,
                   const qel_devsock_region_t *regions, unsigned nregions) {
    std::shared_ptr<Link> l = link_of(fd, st);
    if (!l) return -1;
    bool broken = false;
    if (l->path_fd) {
        Fd s{connect_through(fd)};
        return s.fd < 0 ? -1 : exchange(s.fd, request, record, length, regions, nregions, &broken);
    }
    std::unique_lock<std::mutex> busy(l->mu, std::try_to_lock);
    if (!busy.owns_lock()) {
        int s = l->take_spare();
        if (s < 0) return -1;
        int r = exchange(s, request, record, length, regions, nregions, &broken);
        int e = errno;
        l->give_back(s, broken);
        errno = e;
        return r;
    }
    int r = exchange(fd, request, record, length, regions, nregions, &broken);
    if (broken) {
        int e = errno;
        ::shutdown(fd, SHUT_RDWR);
        l->broken = true;
        errno = e;
    }
    return r;
}

}  // namespace

extern "C" int qel_dev_open(void) {
    int fd = ::open(QEL_DEVICE_PATH, O_RDWR | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO) return fd;
    // A socket cannot be opened; connecting to it is what opening it means.
    struct stat st;
    if (::stat(QEL_DEVICE_PATH, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        errno = ENXIO;
        return -1;
    }
    fd = connect_path(QEL_DEVICE_PATH);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> g(links_mu);
    if (::fstat(fd, &st) == 0) links()[fd] = new_link(st, ::getpid(), QEL_DEVICE_PATH);
    return fd;
}

extern "C" int qel_dev_request(int fd, unsigned long request, void *record, qel_u64 length,
                               const qel_devsock_region_t *regions, unsigned nregions) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    if (!S_ISSOCK(st.st_mode)) return ::ioctl(fd, request, record);
    return socket_request(fd, st, request, record, length, regions, nregions);
}
