// Per-node views: each simulated node runs in its own mount, PID and UTS
// namespaces. Its root is a fresh tmpfs that shows the machine's directories
// except for the node's private ones:
//   /tmp /common /altroot         the node's own directories under DIR/nodes/N
//   /etc /usr /opt /var           overlays on the machine's copies, written per node
//                                 (/opt/qel, /var/log/qel, /var/opt/qel live there)
//   /dev                          a tmpfs with the machine's devices plus /dev/qel,
//                                 the node's device socket
//   /proc                         the node's own PID namespace
//   /usr/bin/rsh, /usr/bin/rcp    the simulator's remote shell and copy
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace qelsim {

struct ViewConfig {
  std::string dir;          // cluster state directory
  int node = 0;
  std::string remote_tool;  // program that serves as rsh and rcp
  std::string nodefs;       // tree copied into every view at start ("" for none)
  std::vector<std::string> keep_visible;  // machine paths that stay visible even under /tmp
  std::vector<std::pair<std::string, std::string>> files;  // path, content: created in the view
};

// Starts the node's init process (PID 1 of its namespace) and returns its PID
// once the view is ready, or -1 with *err filled. Must be called while the
// caller has a single thread.
pid_t start_node(const ViewConfig& cfg, std::string* err);

}  // namespace qelsim
