// update against plain rm and tar on the same archives, and the child
// runner's capture of a large output against the same command writing its
// lines into a file one write per line (and, for scale, to /dev/null).
// Everything runs on node 0 of a simulated cluster.
#include "sim_cluster.h"
#include "update.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string.h>
#include <unistd.h>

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

double seconds_of(const std::function<void()> &fn)
{
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs `ours` and its peer once each per iteration, in turns, so that both
// see the same load; the iteration time is ours, and "ratio" is ours over
// the peer's, iteration by iteration. `prepare` sets the starting state
// before each of them, untimed.
void paired(benchmark::State &state, const std::function<void()> &prepare, const std::function<void()> &ours,
            const std::function<void()> &peer)
{
    double ratio = 0, peer_s = 0;
    bool ours_first = true;
    for (auto _ : state) {
        double t_ours = 0, t_peer = 0;
        for (int turn = 0; turn < 2; turn++) {
            prepare();
            if ((turn == 0) == ours_first)
                t_ours = seconds_of(ours);
            else
                t_peer = seconds_of(peer);
        }
        ours_first = !ours_first;
        state.SetIterationTime(t_ours);
        ratio += t_ours / t_peer;
        peer_s += t_peer;
    }
    state.counters["peer_ms"] = peer_s * 1e3 / double(state.iterations());
    state.counters["ratio"] = ratio / double(state.iterations());
}

// Both sides start from the same state, the package's tree unpacked by an
// earlier run, and both remove it before unpacking again: update does so
// itself, the peer runs rm -rf and then tar.
void BM_Unpack(benchmark::State &state, const char *pkg)
{
    make_packages();
    const std::string p = pkg;
    paired(
        state,
        [&] {
            sh("rm -rf /common/tmp/qelpackage /var/log/qel/update_wrapper* && mkdir -p /common/tmp && "
               "/bin/tar -xf " + p + " --directory /common/tmp");
        },
        [&] { on_node({bin + "update", "--nosysmgr", "--file", p}); },
        [&] { sh("/bin/rm -rf /common/tmp/qelpackage && /bin/tar -xf " + p + " --directory /common/tmp"); });
}
BENCHMARK_CAPTURE(BM_Unpack, small_files, "/tmp/small.tar")
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK_CAPTURE(BM_Unpack, one_gib, "/tmp/big.tar")->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

// The runner logging 100 MiB of 100-byte lines, one entry per line, against
// the same command writing those lines into a file one write per line;
// and, for scale, the command writing to /dev/null.
void BM_Output(benchmark::State &state)
{
    const std::string self = QEL_BINARY_DIR "/bench/update_bench";
    paired(
        state, [] { sh("rm -f /var/log/qel/update_wrapper* /var/log/qel/bench_lines"); },
        [&] { on_node({self, "--runner-child"}); },
        [&] { sh(std::string(runner_cmd) + " | " + self + " --write-lines /var/log/qel/bench_lines"); });
    state.SetBytesProcessed(state.iterations() * 104857600LL);
}
BENCHMARK(BM_Output)
    ->Name("BM_Output/runner_against_line_writes_100mib")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

void BM_OutputToDevNull(benchmark::State &state)
{
    for (auto _ : state)
        sh(std::string(runner_cmd) + " >/dev/null");
    state.SetBytesProcessed(state.iterations() * 104857600LL);
}
BENCHMARK(BM_OutputToDevNull)->Name("BM_Output/dev_null_100mib")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The peer of the runner: standard input into a file, each line with a
// write of its own, as the runner logs each line as one entry.
int write_lines(const char *path)
{
    int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0)
        return 1;
    static char buf[1 << 16];
    size_t have = 0;
    for (;;) {
        ssize_t n = read(0, buf + have, sizeof buf - have);
        if (n <= 0)
            break;
        have += (size_t)n;
        size_t start = 0;
        for (size_t i = 0; i < have; i++) {
            if (buf[i] != '\n')
                continue;
            if (write(out, buf + start, i + 1 - start) < 0)
                return 1;
            start = i + 1;
        }
        memmove(buf, buf + start, have - start);
        have -= start;
        if (have == sizeof buf)
            have = 0;  // a line longer than the buffer: not in this benchmark
    }
    if (have > 0 && write(out, buf, have) < 0)
        return 1;
    return close(out) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // Inside the node: one command through the child runner, logged to the
    // node's update log.
    if (argc == 2 && strcmp(argv[1], "--runner-child") == 0)
        return ulog_execl("/bin/sh", "-c", runner_cmd, (char *)nullptr, (ulog_func_t) nullptr);
    if (argc == 3 && strcmp(argv[1], "--write-lines") == 0)
        return write_lines(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
