// State of one simulated cluster, shared by every part of the simulator daemon.
//
// One daemon process simulates the storage kernel modules of up to eight nodes.
// The pieces that answer requests (the device, the IPC transport, later the
// repository and the event queue) all work on one Cluster. Pieces that need
// their own `qelsim set` keys or `qelsim show` sections register them from
// their init function, which the daemon's main calls at start-up.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qelsim {

constexpr int kMaxNodes = 8;

struct NodeState {
  bool present = false, up = true, member = true, integrated = true, reachable = true;
  // Rises each time the node comes back into the cluster (up and member again).
  std::uint32_t incarnation = 1;
};

struct Cluster {
  std::string dir;                    // the state directory given to `qelsim up --dir`
  std::mutex mu;                      // guards the fields below
  std::array<NodeState, kMaxNodes> nodes;
  nlohmann::json fixture;             // parsed fixture; {} when none was given
  std::uint32_t expedition_mask = 0;  // recorded by cluster hook 47
};

// The process on the other end of a device connection.
struct Caller {
  int node;   // node whose /dev/qel the process opened
  pid_t pid;  // in the daemon's PID namespace
  uid_t uid;
};

// `qelsim set KEY=VALUE`: the daemon looks up the longest registered prefix of
// KEY. The function returns "" on success or an error text that `qelsim set`
// prints (non-zero exit). It is called without Cluster::mu held.
using SetFn = std::function<std::string(Cluster&, const std::string& key, const std::string& value)>;
void register_setting(const std::string& prefix, SetFn fn);

// `qelsim show [WHAT]`: WHAT selects a registered section; without WHAT every
// section is printed, in the order of registration. Called without Cluster::mu held.
using ShowFn = std::function<void(Cluster&, std::ostream&, const std::vector<std::string>& args)>;
void register_show(const std::string& what, ShowFn fn);

// Programs the daemon runs inside the node views once the cluster serves
// requests (the system manager and its fellow servers, ...). A Launcher
// starts argv on `node` with fds as its standard streams and returns a pidfd
// of a process whose death ends the program (see wait_spawned), or -1 with
// *err filled. Start-up functions run in registration order, on a thread of
// their own, before `qelsim up` returns.
using Launcher = std::function<int(int node, const std::vector<std::string>& argv, const int fds[3],
                                   std::string* err)>;
using StartFn = std::function<void(Cluster&, const Launcher&)>;
void register_startup(StartFn fn);
void run_startups(Cluster& c, const Launcher& launch);

// Used by the daemon's control channel.
// Applies one KEY=VALUE; returns "" or the error text.
std::string apply_setting(Cluster& c, const std::string& key, const std::string& value);
// Prints the section `what` (all sections when empty); returns "" or an error text.
std::string run_show(Cluster& c, std::ostream& out, const std::string& what,
                     const std::vector<std::string>& args);
// Forgets every registration (tests that build several registries in one process).
void clear_registries();

// Registers the node keys (node.N.present/up/member/integrated/reachable) and
// the "nodes" and "expedition" sections.
void core_init(Cluster& c);

// Bit n set for every node present in the simulated cluster.
std::uint32_t present_mask(Cluster& c);

}  // namespace qelsim
