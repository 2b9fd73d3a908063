#include "listener.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace qelsim {

bool peer_allowed(uid_t peer_uid) { return peer_uid == 0 || peer_uid == ::geteuid(); }

DeviceListener::DeviceListener(Cluster& c, const std::string& path, int node)
    : cluster_(c), path_(path), node_(node) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ::unlink(path.c_str());
  mode_t old = ::umask(0177);
  int r = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (r != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(listen_fd_, 128) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0 || ::pipe2(watch_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::string err = std::strerror(errno);
    ::close(listen_fd_);
    throw std::runtime_error("cannot serve " + path + ": " + err);
  }
  acceptor_ = std::thread([this] { accept_loop(); });
  watcher_ = std::thread([this] { watch_loop(); });
}

DeviceListener::~DeviceListener() {
  stop_ = true;
  char b = 0;
  (void)!::write(stop_pipe_[1], &b, 1);
  acceptor_.join();
  watcher_.join();
  // Connection threads are detached. Cut their connections so that blocked
  // calls give up, and wait for them to finish.
  std::unique_lock<std::mutex> g(mu_);
  for (int fd : active_) ::shutdown(fd, SHUT_RDWR);
  work_.notify_all();
  idle_.wait(g, [this] { return workers_ == 0; });
  g.unlock();
  ::close(listen_fd_);
  for (int fd : {stop_pipe_[0], stop_pipe_[1], watch_pipe_[0], watch_pipe_[1]}) ::close(fd);
  for (auto& [pid, fd] : pidfds_) ::close(fd);
  ::unlink(path_.c_str());
}

void DeviceListener::accept_loop() {
  while (!stop_) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) break;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> g(mu_);
    active_.insert(fd);
    queue_.push_back(fd);
    // A woken worker counts as free until it takes the lock again, so two
    // quick accepts may find one free worker for two connections.
    if (queue_.size() <= static_cast<std::size_t>(free_workers_)) {
      work_.notify_one();
    } else {
      workers_++;
      std::thread([this] { worker(); }).detach();
    }
  }
}

void DeviceListener::worker() {
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    while (queue_.empty() && !stop_) {
      free_workers_++;
      work_.wait(g);
      free_workers_--;
    }
    if (queue_.empty()) break;
    int fd = queue_.front();
    queue_.pop_front();
    g.unlock();
    serve(fd);
    g.lock();
    ::close(fd);
    active_.erase(fd);
  }
  workers_--;
  idle_.notify_all();
}

void DeviceListener::serve(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !peer_allowed(cred.uid)) return;
  Caller caller{node_, cred.pid, cred.uid};
  watch(caller);
  serve_device_connection(cluster_, fd, caller);
}

void DeviceListener::watch(const Caller& caller) {
  std::lock_guard<std::mutex> g(mu_);
  if (pidfds_.count(caller.pid)) return;
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, caller.pid, 0));
  if (pfd < 0) return;
  pidfds_[caller.pid] = pfd;
  char b = 1;
  (void)!::write(watch_pipe_[1], &b, 1);
}

void DeviceListener::watch_loop() {
  while (!stop_) {
    std::vector<pollfd> p;
    std::vector<pid_t> pids;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& [pid, fd] : pidfds_) {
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
      process_exited(cluster_, Caller{node_, pids[i], 0});
    }
    char b[64];
    while (::read(watch_pipe_[0], b, sizeof b) > 0) {
    }
  }
}

}  // namespace qelsim
