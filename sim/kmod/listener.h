// Serves one node's control-device socket from inside the calling process:
// accepts connections, checks the peer, runs each request on its own thread
// and reports the exit of every process that connected.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <set>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "kmod.h"

namespace qelsim {

class DeviceListener {
 public:
  // Binds a socket at `path` (mode 0600) for node `node`. Throws
  // std::runtime_error when the socket cannot be made.
  DeviceListener(Cluster& c, const std::string& path, int node);
  ~DeviceListener();
  DeviceListener(const DeviceListener&) = delete;
  DeviceListener& operator=(const DeviceListener&) = delete;

 private:
  void accept_loop();
  void worker();
  void watch_loop();
  void serve(int fd);
  void watch(const Caller& caller);

  Cluster& cluster_;
  std::string path_;
  int node_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};   // written once at the end, never read
  int watch_pipe_[2] = {-1, -1};  // a new process to watch
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<pid_t, int> pidfds_;  // processes that connected, by pid
  std::set<int> active_;         // connections being served
  std::condition_variable idle_;
  // Connections wait here for a worker; a worker that finishes a call takes
  // the next one, and a new worker starts only when none is free, since
  // calls may block for as long as their caller likes.
  std::deque<int> queue_;  // accepted connections, oldest first
  int free_workers_ = 0, workers_ = 0;
  std::condition_variable work_;
  std::thread acceptor_, watcher_;
};

// Whether a peer with these credentials may use the device: root and the
// user the simulator runs as.
bool peer_allowed(uid_t peer_uid);

}  // namespace qelsim
