// Modules that keep state per client process (the repository's open
// transactions, for one) hear of each process that exits.
#include <mutex>
#include <vector>

#include "kmod.h"

namespace qelsim {
namespace {

std::mutex listeners_mu;
std::vector<ExitFn>& listeners() {
  static std::vector<ExitFn> v;
  return v;
}

}  // namespace

void register_exit_listener(ExitFn fn) {
  std::lock_guard<std::mutex> g(listeners_mu);
  listeners().push_back(std::move(fn));
}

void notify_exit_listeners(Cluster& c, const Caller& caller) {
  std::vector<ExitFn> copy;
  {
    std::lock_guard<std::mutex> g(listeners_mu);
    copy = listeners();
  }
  for (auto& fn : copy) fn(c, caller);
}

}  // namespace qelsim
