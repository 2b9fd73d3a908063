// The simulated storage kernel module: answers the requests that arrive on
// each node's control-device socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qel_devsock.h"
#include "sim/core/cluster.h"
#include "zripc.h"

namespace qelsim {

// Registers the module's `qelsim set` keys ("kmod.") and `qelsim show`
// sections ("ipc", "requests": the requests answered per node). The daemon
// calls it once at start-up.
void kmod_init(Cluster& c);

// Drops what the module keeps for the cluster (IPC state, settings); the
// daemon calls it when the cluster goes away.
void kmod_forget(Cluster& c);

// Serves the requests of one accepted connection on node `caller.node`'s
// /dev/qel socket, one after another, until the client closes it. A request
// may block (blocking listen, hook 49); the connection's own worker waits in
// it. A frame that breaks the protocol's bounds, or stops arriving for
// `stall`, ends the connection. Never throws. Does not close fd.
void serve_device_connection(Cluster& c, int fd, const Caller& caller,
                             std::chrono::milliseconds stall = std::chrono::seconds(5));

// The process `caller` has exited: release its IPC handle and names and fail
// its pending requests with a transport error.
void process_exited(Cluster& c, const Caller& caller);

// Modules that keep per-process state register here to hear of each exited
// process (process_exited calls them after the IPC clean-up).
using ExitFn = std::function<void(Cluster&, const Caller&)>;
void register_exit_listener(ExitFn fn);
void notify_exit_listeners(Cluster& c, const Caller& caller);

// Command handlers: buf is the whole request buffer (io_total bytes, header
// included), answered in place; the return value is what ioctl returns
// (0, or -errno). io_node has already been resolved and checked: it names
// a node that is present and up.
using CommandFn = std::function<int(Cluster&, const Caller&, std::vector<std::uint8_t>& buf)>;
void register_command(std::uint32_t code, CommandFn fn);

// True once the process whose request this thread is answering has closed
// its end of the connection (it died or gave up); a command that blocks
// polls it.
bool caller_gone();

// The caller's memory as far as its request declared it.
class ClientMem {
 public:
  struct Region {
    qel_devsock_region_t desc;
    // IN regions: the caller's bytes, from the region's start. OUT-only
    // regions: what the server wrote, from offset `origin`.
    std::vector<std::uint8_t> bytes;
    std::uint64_t origin = 0;
    std::uint64_t lo = UINT64_MAX, hi = 0;  // extent the server wrote
  };
  ClientMem() = default;
  explicit ClientMem(std::vector<Region> regions) : regions_(std::move(regions)) {}
  // Copies len bytes at the caller's address addr; false unless they lie in
  // one region the caller let the server read.
  bool read(std::uint64_t addr, void* dst, std::uint64_t len) const;
  // Stores len bytes at addr; false unless they lie in one region the caller
  // let the server write.
  bool write(std::uint64_t addr, const void* src, std::uint64_t len);
  // Whether len bytes at addr lie in one region the caller let the server read.
  bool readable(std::uint64_t addr, std::uint64_t len) const { return find(addr, len, QEL_DS_IN) != nullptr; }
  template <class T> bool get(std::uint64_t addr, T& v) const { return read(addr, &v, sizeof v); }
  template <class T> bool put(std::uint64_t addr, const T& v) { return write(addr, &v, sizeof v); }
  std::vector<Region>& regions() { return regions_; }

 private:
  const Region* find(std::uint64_t addr, std::uint64_t len, std::uint32_t dir) const;
  std::vector<Region> regions_;
};

// One kernel-hook call in progress.
struct HookCall {
  qel_krn_hook_t& rec;  // rec.result is the hook's status
  ClientMem& mem;
  int fd;               // the connection; see peer_gone
  // True once the caller has closed its end (it died or gave up).
  bool peer_gone() const;
};

// Hook handlers return what ioctl returns (0, or -errno) and leave the hook's
// own status in call.rec.result.
using HookFn = std::function<int(Cluster&, const Caller&, HookCall& call)>;
void register_hook(int hook, HookFn fn);
// The handler registered for a hook (empty when none), so that a test can
// stand in for it for a while and put it back.
HookFn hook_handler(int hook);

// The node a request header addresses: io_node, with 253 meaning the caller's.
int target_node(const Caller& caller, std::uint8_t io_node);

// Node masks of the current state (take Cluster::mu).
struct NodeMasks {
  std::uint32_t present = 0, up = 0, members = 0, integrated = 0;
  int master = -1;  // lowest member that is up, -1 when none
};
NodeMasks node_masks(Cluster& c);

// Internal pieces, one per source file; kmod_init and the dispatcher call them.
void register_kmod_commands();
void register_cluster_hooks();
void register_ipc_hooks();
void ipc_process_exited(Cluster& c, const Caller& caller);
void register_kmod_settings(Cluster& c);
void register_ipc_show(Cluster& c);
struct ClusterState;
void fill_cluster_state(Cluster& c, int node, ClusterState& cs);
std::uint64_t cluster_start_time();
void forget_kmod_settings(Cluster& c);
void forget_ipc(Cluster& c);

}  // namespace qelsim
