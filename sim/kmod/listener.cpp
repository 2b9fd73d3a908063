/*
 * Accepts clients on one node's listening socket and answers them on detached worker threads. The
 * acceptor queues a descriptor under mu_ and wakes or starts a worker, which checks the peer,
 * registers its process with the watcher and runs the request loop until the client leaves. The
 * watcher polls process descriptors and reports exits to the module. mu_ guards the queue, the
 * active set, the worker counts and the pid map. Shutdown has a fixed order: stop both threads,
 * cut the connections, wait for the workers, close the descriptors.
 */
#include "listener.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace qelsim {
namespace {

// Free workers kept for the next clients; more than these end when their connection does.
constexpr int kSpareWorkers = 8;
// Pause after an accept that failed for want of descriptors or memory.
constexpr int kAcceptPauseMs = 100;

// Thread names tell the device's threads apart in ps and profiles: "dev0-conn".
void name_thread(const char *role, int node) {
    // Linux allows 15 characters plus the terminator and rejects longer names, so snprintf cuts to
    // that; "dev0-accept" takes 11.
    char name[16];
    std::snprintf(name, sizeof name, "dev%d-%s", node, role);
    ::pthread_setname_np(::pthread_self(), name);
}

int open_spare() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

bool peer_allowed(uid_t peer_uid) {
    return peer_uid == 0 || peer_uid == ::geteuid();
}

void refuse_connection(int fd, int err) {
    qel_devsock_rep_t rep{};
    rep.dr_magic = QEL_DS_MAGIC;
    rep.dr_result = -err;
    (void)!::send(fd, &rep, sizeof rep, MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
}

DeviceListener::DeviceListener(Cluster &c, const std::string &path, int node, DeviceLimits limits)
    : cluster_(c), path_(path), node_(node), limits_(limits) {
    sockaddr_un addr{};
    // An exact fit is refused too, so that the zeroed address keeps a terminator after the copied
    // path.
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    ::unlink(path.c_str());
    // bind applies the umask to the socket file, so others cannot open it even before chmod runs.
    // The umask is process-wide, hence the quick restore.
    mode_t old = ::umask(0177);
    int r = ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::umask(old);
    if (r != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(listen_fd_, 128) != 0 ||
        ::pipe2(stop_pipe_, O_CLOEXEC) != 0 || ::pipe2(watch_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::string err = std::strerror(errno);
        ::close(listen_fd_);
        throw std::runtime_error("cannot serve " + path + ": " + err);
    }
    start();
}

// path_ stays empty, so the destructor leaves the socket's file name in place.
DeviceListener::DeviceListener(Cluster &c, int listen_fd, int node, DeviceLimits limits)
    : cluster_(c), node_(node), limits_(limits), listen_fd_(listen_fd) {
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0 || ::pipe2(watch_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    start();
}

// Runs last in both constructors, because the threads use the pipes and the listening socket at
// once. Without a spare descriptor the acceptor merely pauses when the table is full.
void DeviceListener::start() {
    spare_fd_ = open_spare();
    acceptor_ = std::thread([this] { accept_loop(); });
    watcher_ = std::thread([this] { watch_loop(); });
}

DeviceListener::~DeviceListener() {
    // Set before the write, so a woken loop sees it. The byte stays in the pipe and thus wakes
    // both threads.
    stop_ = true;
    char b = 0;
    (void)!::write(stop_pipe_[1], &b, 1);
    acceptor_.join();
    watcher_.join();
    // Connection threads are detached. Cut their connections so that blocked
    // calls give up, and wait for them to finish.
    std::unique_lock<std::mutex> g(mu_);
    // shutdown rather than close: a worker may still be using the descriptor, whose number must
    // not be reused meanwhile.
    for (int fd : active_) ::shutdown(fd, SHUT_RDWR);
    work_.notify_all();
    idle_.wait(g, [this] { return workers_ == 0; });
    for (int fd : queue_) ::close(fd);
    g.unlock();
    ::close(listen_fd_);
    if (spare_fd_ >= 0) ::close(spare_fd_);
    for (int fd : {stop_pipe_[0], stop_pipe_[1], watch_pipe_[0], watch_pipe_[1]}) ::close(fd);
    for (auto &[pid, fd] : pidfds_) ::close(fd);
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::size_t DeviceListener::connections() {
    std::lock_guard<std::mutex> g(mu_);
    return active_.size();
}

// Waits a little before the next accept; false when the listener stops meanwhile.
bool DeviceListener::pause_accepting() {
    pollfd p{stop_pipe_[0], POLLIN, 0};
    return ::poll(&p, 1, kAcceptPauseMs) == 0;
}

void DeviceListener::accept_loop() {
    name_thread("accept", node_);
    while (!stop_) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents) break;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            take(fd);
            continue;
        }
        if (errno == EMFILE || errno == ENFILE) {
            // The waiting client would keep the socket readable for ever:
            // give up the spare descriptor to refuse it, then let
            // connections end before accepting again.
            if (spare_fd_ >= 0) {
                ::close(spare_fd_);
                int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) refuse_connection(c, EMFILE);
                spare_fd_ = open_spare();
            }
            if (!pause_accepting()) break;
        } else if (errno == ENOMEM || errno == ENOBUFS) {
            if (!pause_accepting()) break;
        }
    }
}

void DeviceListener::take(int fd) {
    std::lock_guard<std::mutex> g(mu_);
    // Queued connections count as well as served ones: at the default of 256, the 257th client
    // gets EBUSY.
    if (active_.size() >= limits_.max_connections) {
        refuse_connection(fd, EBUSY);
        return;
    }
    active_.insert(fd);
    queue_.push_back(fd);
    // A woken worker counts as free until it takes the lock again, so two
    // quick accepts may find one free worker for two connections.
    if (queue_.size() <= static_cast<std::size_t>(free_workers_)) {
        // With one free worker, a first accept makes the queue 1 long and wakes it; a quick second
        // makes it 2, above the 1 still counted free, and starts a thread.
        work_.notify_one();
        return;
    }
    try {
        // The new thread first waits for mu_, held here, so workers_ is raised before the worker
        // can lower it.
        std::thread([this] { worker(); }).detach();
        workers_++;
    } catch (const std::system_error &e) {
        // No thread for it: the client is told so instead of waiting.
        std::fprintf(stderr, "qelsimd: node %d: cannot start a device worker: %s\n", node_, e.what());
        queue_.pop_back();
        active_.erase(fd);
        refuse_connection(fd, EAGAIN);
    }
}

void DeviceListener::worker() {
    name_thread("conn", node_);
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
        // A worker that finds no work while 8 others wait ends instead. After stop_ none starts
        // waiting, but connections still queued are taken.
        while (queue_.empty() && !stop_ && free_workers_ < kSpareWorkers) {
            free_workers_++;
            work_.wait(g);
            free_workers_--;
        }
        if (queue_.empty()) break;
        int fd = queue_.front();
        queue_.pop_front();
        g.unlock();
        serve(fd);
        // Closed under the lock because accept may reuse the number at once; take() then cannot
        // insert it before the old entry is erased.
        g.lock();
        ::close(fd);
        active_.erase(fd);
    }
    workers_--;
    idle_.notify_all();
}

// A peer that is not allowed gets no reply; closing fd is left to the worker in either case.
void DeviceListener::serve(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !peer_allowed(cred.uid)) return;
    Caller caller{node_, cred.pid, cred.uid};
    watch(caller);
    serve_device_connection(cluster_, fd, caller, limits_.stall);
}

void DeviceListener::watch(const Caller &caller) {
    std::lock_guard<std::mutex> g(mu_);
    // Further connections of a watched process share its descriptor, which outlives them and goes
    // when the process exits.
    if (pidfds_.count(caller.pid)) return;
    int pfd = static_cast<int>(::syscall(SYS_pidfd_open, caller.pid, 0));
    if (pfd < 0) return;
    pidfds_[caller.pid] = pfd;
    char b = 1;
    (void)!::write(watch_pipe_[1], &b, 1);
}

void DeviceListener::watch_loop() {
    name_thread("exits", node_);
    while (!stop_) {
        std::vector<pollfd> p;
        std::vector<pid_t> pids;
        {
            std::lock_guard<std::mutex> g(mu_);
            // poll works on a copy so that mu_ is free while it waits. The copied descriptors stay
            // open, since until the join just this thread closes them.
            for (auto &[pid, fd] : pidfds_) {
                p.push_back({fd, POLLIN, 0});
                pids.push_back(pid);
            }
        }
        p.push_back({watch_pipe_[0], POLLIN, 0});
        p.push_back({stop_pipe_[0], POLLIN, 0});
        if (::poll(p.data(), p.size(), -1) <= 0) continue;
        for (std::size_t i = 0; i < pids.size(); i++) {
            if (!p[i].revents) continue;
            {
                std::lock_guard<std::mutex> g(mu_);
                ::close(pidfds_[pids[i]]);
                pidfds_.erase(pids[i]);
            }
            try {
                process_exited(cluster_, Caller{node_, pids[i], 0});
            } catch (const std::exception &e) {
                std::fprintf(stderr, "qelsimd: node %d: clean-up of process %d failed: %s\n", node_,
                             static_cast<int>(pids[i]), e.what());
            }
        }
        char b[64];
        // The read end is non-blocking, so this ends when the pipe is empty. A process added since
        // the copy is not missed: watch() stores it before writing, and the next round copies the
        // map again.
        while (::read(watch_pipe_[0], b, sizeof b) > 0) {
        }
    }
}

}  // namespace qelsim
