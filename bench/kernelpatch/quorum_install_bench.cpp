// Time the machine stays stopped while kpatch_quorum goes into release 242:
// eight redirects and the 91800-byte tunable table. The peer, in the same
// run and with the same host threads, is a stop whose step does nothing.
// Host threads, when busy, keep calling patched entries (quorum reset and
// the tunable list) through the host's own probes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "../ratio.h"
#include "simkernel.h"
#include "stop_bench.h"

namespace {

constexpr int kBusyThreads = 4;
// Release 242 and kpatch_quorum, loaded once.
simk::Module *module() {
    static simk::Module *m = kpbench::load_host_and_module("lib/libqelhost_r242.so", "lib/kpatch_quorum.so");
    return m;
}

// One stop per iteration: the install (after an uninstall, whose stop is
// not counted) or, as the peer, an empty step.
void BM_Stop(benchmark::State &state, bool install, int threads) {
    simk::Module *m = module();
    if (!m) {
        state.SkipWithError("cannot load the host or the patch");
        return;
    }
    kpbench::BusyHost busy("qelhost_r242_spin", {"qelhost_probe_quorum", "qelhost_probe_kvar_list"}, threads);
    kpbench::run_stops(state, m, install);
}
BENCHMARK_CAPTURE(BM_Stop, install_idle, true, 0)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Stop, empty_idle, false, 0)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Stop, install_busy, true, kBusyThreads)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Stop, empty_busy, false, kBusyThreads)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    return qelbench::run(
        argc, argv,
        {{"quorum install / empty stop, idle host", "BM_Stop/install_idle:1", "BM_Stop/empty_idle:1"},
         {"quorum install / empty stop, 4 busy host threads", "BM_Stop/install_busy:1", "BM_Stop/empty_busy:1"}});
}
