// Time the machine stays stopped while a patch of 17 redirects goes in,
// with the host idle and with its threads busy; as the peer, in the same
// run and with the same threads and loaded patch, a stop whose step does
// nothing. Each also reports the mean of its parts: parking the threads,
// the second look at them, page protection, the step, and the release.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "simkernel.h"
#include "stop_bench.h"

namespace {

// The skeleton host and the 17-redirect patch, loaded once.
simk::Module *module() {
    static simk::Module *m = kpbench::load_host_and_module("lib/libqelhost.so", "bench/kpatch_wide.so");
    return m;
}

// One stop per iteration: the install of the 17 redirects (after an
// uninstall outside the timing) or, as the peer, an empty step.
void BM_Stop(benchmark::State &state, bool install) {
    simk::Module *m = module();
    if (!m) {
        state.SkipWithError("cannot load the host or the patch");
        return;
    }
    std::string err;
    if (!simk::start_host_threads(int(state.range(0)), &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    kpbench::run_stops(state, m, install);
    simk::stop_host_threads();
}
BENCHMARK_CAPTURE(BM_Stop, install17, true)->Arg(0)->Arg(7)->Arg(8)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Stop, empty_step, false)->Arg(0)->Arg(7)->Arg(8)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
