// Serves one node's control-device socket from inside the calling process:
// accepts connections, checks the peer, serves each connection on a worker
// for as long as the client keeps it open, and reports the exit of every
// process that connected.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <set>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "kmod.h"

namespace qelsim {

// What one node's device grants its clients.
struct DeviceLimits {
    // Connections served at once; a client beyond them is refused with a
    // transport error (EBUSY) and the connection closed.
    std::size_t max_connections = 256;
    // A request frame that stops arriving for this long is dropped with its connection.
    std::chrono::milliseconds stall = std::chrono::seconds(5);
};

class DeviceListener {
  public:
    // Binds a socket at `path` (mode 0600) for node `node`. Throws
    // std::runtime_error when the socket cannot be made.
    DeviceListener(Cluster &c, const std::string &path, int node, DeviceLimits limits = {});
    // Serves a socket that is already bound and listening; takes it over.
    DeviceListener(Cluster &c, int listen_fd, int node, DeviceLimits limits = {});
    ~DeviceListener();
    DeviceListener(const DeviceListener &) = delete;
    DeviceListener &operator=(const DeviceListener &) = delete;

    // Connections accepted and not yet closed.
    std::size_t connections();

  private:
    void start();
    void accept_loop();
    bool pause_accepting();
    void take(int fd);
    void worker();
    void watch_loop();
    void serve(int fd);
    void watch(const Caller &caller);

    Cluster &cluster_;
    std::string path_;
    int node_;
    DeviceLimits limits_;
    int listen_fd_ = -1;
    int spare_fd_ = -1;             // given up to refuse a client when the descriptor table is full
    int stop_pipe_[2] = {-1, -1};   // written once at the end, never read
    int watch_pipe_[2] = {-1, -1};  // a new process to watch
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::map<pid_t, int> pidfds_;  // processes that connected, by pid
    std::set<int> active_;         // connections queued or being served
    std::condition_variable idle_;
    // Connections wait here for a worker. A worker serves one connection
    // until the client closes it, then takes the next; a new worker starts
    // only when none is free, and a few free ones stay for the next clients.
    std::deque<int> queue_;  // accepted connections, oldest first
    int free_workers_ = 0, workers_ = 0;
    std::condition_variable work_;
    std::thread acceptor_, watcher_;
};

// Whether a peer with these credentials may use the device: root and the
// user the simulator runs as.
bool peer_allowed(uid_t peer_uid);

// Answers a client the device will not serve with a transport error and
// closes the connection; never blocks.
void refuse_connection(int fd, int err);

}  // namespace qelsim
