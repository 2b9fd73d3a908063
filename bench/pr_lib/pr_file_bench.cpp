// A 4 KiB repository file read (client queue, dispatching thread, IPC
// transport, simulated repository server) against a management-call ping
// (MC_PING) of the same run, and the same read from eight threads against one.
// Runs itself inside a simulated node; prints the ratios of the medians.
#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "mcall.h"
#include "qel_pr.h"
#include "sim/testing/sim_cluster.h"

namespace {

constexpr qel_u32 kReadSize = 4096;
constexpr const char *kFile = "bench4k";

bool prepare_file() {
    pr_init();
    std::string data(kReadSize, 'b');
    qel_u32 count = kReadSize;
    return pr_write_file(kFile, data.data(), &count, 0, 0) == PR_SUCCESS && count == kReadSize;
}

void BM_Ping(benchmark::State &state) {
    if (qelopen_sys(1) != 0) {
        state.SkipWithError("no system manager");
        return;
    }
    for (auto _ : state) {
        if (mc_ping() != 0) {
            state.SkipWithError("ping failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ReadFile4K(benchmark::State &state) {
    static const bool ready = prepare_file();
    if (!ready) {
        state.SkipWithError("cannot write the file to read");
        return;
    }
    std::vector<char> buf(kReadSize);
    for (auto _ : state) {
        qel_u32 count = kReadSize;
        if (pr_read_file(kFile, buf.data(), &count, 0, nullptr, nullptr) != PR_SUCCESS || count != kReadSize) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Ping)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFile4K)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8);

// The usual table, then each path's median rate against its peer's.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.aggregate_name != "median") continue;
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rate_[r.run_name.function_name + "/" + std::to_string(r.threads)] = it->second;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        ratio("4 KiB read latency / MC_PING latency", "BM_Ping/1", "BM_ReadFile4K/1");
        ratio("4 KiB reads per second, 8 threads / 1 thread", "BM_ReadFile4K/8", "BM_ReadFile4K/1");
    }

  private:
    // Rates are calls per second: a latency ratio is the peer's rate over this one's.
    void ratio(const char *what, const std::string &num, const std::string &den) {
        auto n = rate_.find(num), d = rate_.find(den);
        if (n != rate_.end() && d != rate_.end() && d->second > 0)
            std::cout << what << " (medians): " << n->second / d->second << "\n";
    }
    std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char **argv) {
    if (!qelsim::testing::inside_node()) return qelsim::testing::run_self_in_node(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
