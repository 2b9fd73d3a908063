// Cluster hooks 30 to 50: membership, mastership and the upgrade mode.
#include <errno.h>

#include <bit>
#include <chrono>
#include <mutex>
#include <thread>

#include "kmod.h"
#include "records.h"
#include "status_text.h"

namespace qelsim {
namespace {

// A hook whose status is a value computed from the cluster state.
void value_hook(int hook, std::function<int(Cluster&, const Caller&)> f) {
  // The function is captured by copy because the hook runs after value_hook has returned. Its
  // answer goes into result, negative values included, while the hook's own return stays 0.
  register_hook(hook, [f](Cluster& c, const Caller& caller, HookCall& call) {
    call.rec.result = f(c, caller);
    return 0;
  });
}

// Writes an int count of the mask's nodes at arg1 and answers the mask.
int count_and_mask(HookCall& call, std::uint32_t mask) {
  // A zero arg1 means no count is written. For mask 0xB the count is 3 and the result 11; a failed
  // write returns -EFAULT before result is set.
  int num = std::popcount(mask);
  if (call.rec.arg1 && !call.mem.put(call.rec.arg1, num)) return -EFAULT;
  call.rec.result = static_cast<int>(mask);
  return 0;
}

}  // namespace

void register_cluster_hooks() {
  value_hook(30, [](Cluster&, const Caller& caller) { return caller.node; });
  value_hook(31, [](Cluster&, const Caller&) { return 1; });
  // A negative master, meaning there is none, is passed on as it is, whereas fill_cluster_state
  // turns it into 0.
  value_hook(32, [](Cluster& c, const Caller&) { return node_masks(c).master; });
  value_hook(33, [](Cluster& c, const Caller&) { return node_masks(c).master; });
  register_hook(34, [](Cluster&, const Caller&, HookCall& call) {
    // arg2 must be exactly 8, the size of the value written at arg1. A mismatch is answered in
    // result with nothing written, and the hook itself still returns 0.
    if (call.rec.arg2 != sizeof(std::uint64_t)) {
      call.rec.result = TE_INVALID;
      return 0;
    }
    if (!call.mem.put(call.rec.arg1, cluster_start_time())) return -EFAULT;
    call.rec.result = 0;
    return 0;
  });
  register_hook(35, [](Cluster& c, const Caller& caller, HookCall& call) {
    ClusterState cs;
    // fill_cluster_state locks c.mu itself, so it must not be held here.
    fill_cluster_state(c, caller.node, cs);
    if (!call.mem.put(call.rec.arg1, cs)) return -EFAULT;
    call.rec.result = 0;
    return 0;
  });
  value_hook(36, [](Cluster& c, const Caller&) { return static_cast<int>(node_masks(c).up); });
  register_hook(37, [](Cluster& c, const Caller&, HookCall& call) { return count_and_mask(call, node_masks(c).members); });
  register_hook(38, [](Cluster& c, const Caller&, HookCall& call) { return count_and_mask(call, node_masks(c).members); });
  value_hook(39, [](Cluster& c, const Caller&) { return node_masks(c).members ? 1 : 0; });
  value_hook(40, [](Cluster&, const Caller&) { return 0; });
  value_hook(41, [](Cluster& c, const Caller&) { return node_masks(c).members ? 1 : 0; });
  value_hook(42, [](Cluster&, const Caller&) { return 0; });
  value_hook(43, [](Cluster& c, const Caller&) { return static_cast<int>(node_masks(c).present); });
  value_hook(44, [](Cluster& c, const Caller&) { return static_cast<int>(node_masks(c).members); });
  value_hook(45, [](Cluster&, const Caller&) { return 0; });
  value_hook(46, [](Cluster& c, const Caller&) {
    std::lock_guard<std::mutex> g(c.mu);
    return c.expedition_mask ? 1 : 0;
  });
  register_hook(47, [](Cluster& c, const Caller&, HookCall& call) {
    std::lock_guard<std::mutex> g(c.mu);
    // The low 16 bits are kept, so 0x10003 is stored as 3. Storing 0 ends the mode just as hook 48
    // does.
    c.expedition_mask = static_cast<std::uint32_t>(call.rec.arg1 & 0xFFFF);
    call.rec.result = 0;
    return 0;
  });
  value_hook(48, [](Cluster& c, const Caller&) {
    std::lock_guard<std::mutex> g(c.mu);
    c.expedition_mask = 0;
    return 0;
  });
  // Blocks until the caller's node is the master, or the caller goes away.
  register_hook(49, [](Cluster& c, const Caller& caller, HookCall& call) {
    // The master is tested first, so a caller that already holds the role returns without
    // sleeping. This hook keeps no lock across the 50 ms sleep, which leaves others free to change
    // the cluster.
    while (node_masks(c).master != caller.node) {
      if (call.peer_gone()) return -EINTR;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    call.rec.result = 0;
    return 0;
  });
  value_hook(50, [](Cluster&, const Caller&) { return 0; });
}

}  // namespace qelsim
