// Running programs inside a node's view.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qelsim {

struct SpawnRequest {
  int ns_pidfd = -1;  // pidfd of the node's init: its namespaces are entered
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cwd = "/";
  int fds[3] = {-1, -1, -1};  // standard input, output and error of the program
};

// Starts the program; returns a pidfd for the waiting process (a child of the
// caller whose exit status is the program's, 128+N for signal N), or -1 with
// *err filled. Killing that process kills the program. Safe to call from any thread.
int spawn_in_node(const SpawnRequest& req, pid_t* pid, std::string* err);

// Waits for a process started by spawn_in_node; returns its exit status.
int wait_spawned(int pidfd);

// Waits for every process of `pidfds` (closing them) while the requester on
// `conn` stays connected; when it goes away first, they are killed. Returns the
// exit statuses in order.
std::vector<int> supervise(int conn, const std::vector<int>& pidfds);

}  // namespace qelsim
