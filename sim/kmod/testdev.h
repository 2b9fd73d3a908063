// Test support: a simulated cluster served from inside the test process,
// with /dev/qel of a private mount namespace bound to one node's socket.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "listener.h"

namespace qelsim {

// Moves the calling process, once, into a mount namespace of its own whose /dev is
// a fresh tmpfs holding the usual device nodes; the machine's /dev is not
// touched. Call while the process has one thread. Returns "" or what failed.
std::string private_dev();

// The socket of node n: "/dev/.qelsim/nodeN".
std::string node_socket(int node);

// Binds /dev/qel to node n's socket in the calling process's namespace.
// In a forked child, pass own_namespace so that the parent keeps its binding.
std::string use_node(int node, bool own_namespace);

// The nodes of `mask` present, up, members, integrated and reachable, each
// with a listener granting `limits`; /dev/qel names node `local`.
struct TestCluster {
  explicit TestCluster(unsigned mask = 0xF, int local = 0, DeviceLimits limits = {});
  ~TestCluster();
  void set(int node, bool NodeState::*field, bool value);
  Cluster c;
  std::vector<std::unique_ptr<DeviceListener>> listeners;
};

}  // namespace qelsim
