// Time the machine stays stopped while a patch of 17 redirects goes in,
// with the host's threads busy and, as the peer, with the host idle.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "simkernel.h"

namespace {

simk::Module *g_module;

bool setup()
{
    static bool done = false;
    if (done)
        return g_module != nullptr;
    done = true;
    std::string err;
    if (!simk::load_host(std::string(QEL_BINARY_DIR) + "/lib/libqelhost.so", &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return false;
    }
    g_module = simk::load_module(std::string(QEL_BINARY_DIR) + "/bench/kpatch_wide.so", &err);
    if (!g_module)
        std::fprintf(stderr, "%s\n", err.c_str());
    simk::printk_take();
    return g_module != nullptr;
}

void BM_StoppedInstall17(benchmark::State &state)
{
    if (!setup()) {
        state.SkipWithError("cannot load the host or the patch");
        return;
    }
    std::string err;
    if (!simk::start_host_threads(int(state.range(0)), &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    std::uint64_t holds = 0;
    for (auto _ : state) {
        simk::module_entry(g_module, "uninstall");
        simk::module_entry(g_module, "install");
        simk::StopStats s = simk::last_stop();
        holds += s.attempts;
        state.SetIterationTime(double(s.stopped_ns) / 1e9);
    }
    simk::stop_host_threads();
    simk::printk_take();
    state.counters["holds_per_install"] = double(holds) / double(state.iterations());
}
BENCHMARK(BM_StoppedInstall17)->Arg(0)->Arg(8)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
