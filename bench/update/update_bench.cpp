// update against plain tar on the same archives, and the child runner's
// capture of a large output against the same command writing to /dev/null.
// Everything runs on node 0 of a simulated cluster.
#include "sim_cluster.h"
#include "update.h"

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string.h>

namespace {

const std::string bin = QEL_BINARY_DIR "/bin/";
const char runner_cmd[] = "head -c 104857600 /dev/zero | tr '\\0' x | fold -w 99";

qelsim::testing::SimCluster &cluster()
{
    static qelsim::testing::SimCluster c(0x1);
    return c;
}

void on_node(const std::vector<std::string> &argv)
{
    auto r = cluster().exec(0, argv);
    if (r.status != 0)
        throw std::runtime_error("failed on node 0: " + argv[0] + "\n" + r.out + r.err);
}

void sh(const std::string &cmd)
{
    on_node({"/bin/sh", "-c", cmd});
}

// The packages, built once; their script does nothing, so that both sides
// do the same unpacking.
void make_packages()
{
    static bool done = false;
    if (done)
        return;
    sh("printf '#!/bin/sh\\nUPDATE_SCRIPT_VERSION=4\\nexit 0\\n' > /tmp/noop.sh && "
       "chmod 755 /tmp/noop.sh");
    sh(bin + "make-package --script /tmp/noop.sh --small-files 20000 /tmp/small.tar >/dev/null");
    sh(bin + "make-package --script /tmp/noop.sh --big-file-mb 1024 /tmp/big.tar >/dev/null");
    done = true;
}

void BM_Unpack(benchmark::State &state, const char *pkg, bool with_update)
{
    make_packages();
    for (auto _ : state) {
        state.PauseTiming();
        sh("rm -rf /common/tmp/qelpackage /var/log/qel/update_wrapper*");
        state.ResumeTiming();
        if (with_update)
            on_node({bin + "update", "--nosysmgr", "--file", pkg});
        else
            on_node({"/bin/tar", "-xf", pkg, "--directory", "/common/tmp"});
    }
}
BENCHMARK_CAPTURE(BM_Unpack, small_files_update, "/tmp/small.tar", true)
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Unpack, small_files_tar, "/tmp/small.tar", false)
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Unpack, one_gib_update, "/tmp/big.tar", true)
    ->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_Unpack, one_gib_tar, "/tmp/big.tar", false)
    ->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_Output(benchmark::State &state, bool through_runner)
{
    const std::string self = QEL_BINARY_DIR "/bench/update_bench";
    for (auto _ : state) {
        state.PauseTiming();
        sh("rm -f /var/log/qel/update_wrapper*");
        state.ResumeTiming();
        if (through_runner)
            on_node({self, "--runner-child"});
        else
            sh(std::string(runner_cmd) + " >/dev/null");
    }
    state.SetBytesProcessed(state.iterations() * 104857600LL);
}
BENCHMARK_CAPTURE(BM_Output, runner_100mib, true)
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Output, dev_null_100mib, false)
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // Inside the node: one command through the child runner, logged to the
    // node's update log.
    if (argc == 2 && strcmp(argv[1], "--runner-child") == 0)
        return ulog_execl("/bin/sh", "-c", runner_cmd, (char *)nullptr, (ulog_func_t) nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
