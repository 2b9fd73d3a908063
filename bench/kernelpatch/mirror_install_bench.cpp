// Time the machine stays stopped while kpatch_mirror goes into a release-258
// node, with no host threads, one per other CPU, and eight, all going
// through the patched entries (range merging, firmware upload, LD batches,
// volume reads). The peer, in the same run with the
// same threads and the same loaded patch, is a stop whose step does nothing.
// Each reports the median, p90 and maximum stopped time of its stops, the
// holds a stop needed, and the mean of its parts: parking the threads, the
// second look at them, page protection, the step and the release.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "simkernel.h"
#include "stop_bench.h"

namespace {

// Release 258 with its I/O completing at once, and kpatch_mirror, loaded once.
simk::Module *module() {
    static simk::Module *m = kpbench::load_host_and_module("lib/libqelhost_r258.so", QEL_MIRROR_MODULE, [] {
        if (auto *delay = reinterpret_cast<int *>(simk::lookup("vio_complete_delay_ms"))) *delay = 0;
    });
    return m;
}

void BM_Stop(benchmark::State &state, bool install) {
    simk::Module *m = module();
    if (!m) {
        state.SkipWithError("cannot load the release-258 host or kpatch_mirror");
        return;
    }
    kpbench::BusyHost busy("qelhost_r258_spin",
                           {"qelhost_probe_merge", "qelhost_probe_upload", "qelhost_probe_pvio", "qelhost_probe_read"},
                           int(state.range(0)));
    kpbench::run_stops(state, m, install);
}

void Threads(benchmark::internal::Benchmark *b) {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    b->Arg(0)->Arg(cpus > 1 ? cpus - 1 : 1)->Arg(8);
}

BENCHMARK_CAPTURE(BM_Stop, install_mirror, true)
    ->Apply(Threads)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Stop, empty_step, false)
    ->Apply(Threads)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
