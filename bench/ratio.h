// Benchmarks report each figure as a ratio to its peer measured in the same
// run, from the medians of repetitions, with the machine's load beside it.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qelbench {

// Repetitions of every benchmark whose median the ratios use.
constexpr int kRepetitions = 5;

struct Ratio {
    std::string label;
    std::string mine, peer;  // function name and thread count: "BM_EvtPost:8"
    // true: items per second of mine over peer's (higher is better);
    // false: real time per iteration of mine over peer's (lower is better).
    bool rate = false;
};

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) { load_ = load(); }

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
            std::string name = r.run_name.function_name + ":" + std::to_string(r.threads);
            time_[name] = r.GetAdjustedRealTime();
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rate_[name] = it->second;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf(
            "Ratios to the peer of the same run, medians of %d repetitions (load average %s before, %s after):\n",
            kRepetitions, load_.c_str(), load().c_str());
        for (const Ratio &q : ratios_) {
            const auto &m = q.rate ? rate_ : time_;
            auto a = m.find(q.mine), b = m.find(q.peer);
            if (a == m.end() || b == m.end() || b->second <= 0) {
                std::printf("  %s: not measured\n", q.label.c_str());
                continue;
            }
            std::printf("  %s: %.3fx\n", q.label.c_str(), a->second / b->second);
        }
        std::fflush(stdout);
    }

    static std::string load() {
        double l[3] = {0, 0, 0};
        if (getloadavg(l, 3) < 0) return "?";
        char b[64];
        std::snprintf(b, sizeof b, "%.2f %.2f %.2f", l[0], l[1], l[2]);
        return b;
    }

  private:
    std::vector<Ratio> ratios_;
    std::map<std::string, double> time_, rate_;
    std::string load_;
};

// Runs the registered benchmarks, each repeated, and prints the ratios.
inline int run(int argc, char **argv, std::vector<Ratio> ratios) {
    std::string reps = "--benchmark_repetitions=" + std::to_string(kRepetitions);
    std::string aggregates = "--benchmark_display_aggregates_only=true";
    bool given = false;
    for (int i = 1; i < argc; i++) given |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    std::vector<char *> args;
    args.reserve(static_cast<std::size_t>(argc) + 3);
    args.push_back(argv[0]);
    if (!given) {
        args.push_back(reps.data());
        args.push_back(aggregates.data());
    }
    for (int i = 1; i < argc; i++) args.push_back(argv[i]);
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    RatioReporter reporter(std::move(ratios));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace qelbench
