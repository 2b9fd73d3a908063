// Shared pieces of the stopped-time benchmarks: host threads kept busy in a
// release's loop, the empty step that is every install's peer, and the
// figures each stop leaves behind.
#pragma once

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "qelhost.h"
#include "simkernel.h"

namespace kpbench {

// Loads the host, then the patch module (both under the build directory), and
// empties the kernel log: the module, or null with the reason on stderr.
// `prepare` runs on the host between the two.
inline simk::Module *load_host_and_module(const char *host, const char *module, void (*prepare)() = nullptr) {
    const std::string dir = QEL_BINARY_DIR;
    std::string err;
    if (!simk::load_host(dir + "/" + host, &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return nullptr;
    }
    if (prepare) prepare();
    simk::Module *m = simk::load_module(dir + "/" + module, &err);
    if (!m) std::fprintf(stderr, "%s\n", err.c_str());
    simk::printk_take();
    return m;
}

// The peer of an install: a stop whose step does nothing.
inline int empty_step(void *) {
    return 0;
}

// n host threads in the busy loop `loop`, each going through the probes
// named (their results are not checked here), until destroyed.
class BusyHost {
  public:
    BusyHost(const char *loop, std::initializer_list<const char *> fns, int n) {
        auto fn = reinterpret_cast<void (*)(struct qelhost_spin *)>(simk::lookup(loop));
        for (int i = 0; fn && i < n; i++) {
            auto w = std::make_unique<Worker>();
            w->loop = fn;
            for (const char *name : fns) {
                qelhost_probe p{};
                p.fn = reinterpret_cast<long (*)(void)>(simk::lookup(name));
                p.old_value = p.new_value = -1;
                w->probes.push_back(p);
            }
            w->spin.probes = w->probes.data();
            w->spin.nprobes = int(w->probes.size());
            if (pthread_create(&w->thread, nullptr, run, w.get()) == 0) workers_.push_back(std::move(w));
        }
    }
    BusyHost(const BusyHost &) = delete;
    BusyHost &operator=(const BusyHost &) = delete;
    ~BusyHost() {
        for (auto &w : workers_) __atomic_store_n(&w->spin.stop, 1, __ATOMIC_RELAXED);
        for (auto &w : workers_) pthread_join(w->thread, nullptr);
    }

  private:
    struct Worker {
        void (*loop)(struct qelhost_spin *) = nullptr;
        std::vector<qelhost_probe> probes;
        struct qelhost_spin spin = {};
        pthread_t thread{};
    };
    static void *run(void *arg) {
        auto *w = static_cast<Worker *>(arg);
        w->loop(&w->spin);
        return nullptr;
    }
    std::vector<std::unique_ptr<Worker>> workers_;
};

// What the stops of one benchmark run cost: the stopped time of each (for
// median, p90 and maximum), the holds a stop needed, and the mean of its
// parts: parking the threads, the second look at them, page protection,
// the step and the release.
class StopFigures {
  public:
    void add(const simk::StopStats &s) {
        stopped_.push_back(double(s.stopped_ns) / 1e3);
        park_ += double(s.park_ns);
        relist_ += double(s.relist_ns);
        protect_ += double(s.protect_ns);
        step_ += double(s.step_ns);
        release_ += double(s.release_ns);
        holds_ += double(s.attempts);
    }

    void report(benchmark::State &state) const {
        if (stopped_.empty()) return;
        const double n = double(stopped_.size());
        state.counters["p50_us"] = percentile(0.5);
        state.counters["p90_us"] = percentile(0.9);
        state.counters["max_us"] = percentile(1.0);
        state.counters["holds_per_stop"] = holds_ / n;
        state.counters["park_us"] = park_ / n / 1e3;
        state.counters["relist_us"] = relist_ / n / 1e3;
        state.counters["protect_us"] = protect_ / n / 1e3;
        state.counters["step_us"] = step_ / n / 1e3;
        state.counters["release_us"] = release_ / n / 1e3;
    }

  private:
    double percentile(double p) const {
        std::vector<double> v = stopped_;
        std::sort(v.begin(), v.end());
        std::size_t i = std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5));
        return v[i];
    }

    std::vector<double> stopped_;
    double park_ = 0, relist_ = 0, protect_ = 0, step_ = 0, release_ = 0, holds_ = 0;
};

// The benchmark's loop, one stop per iteration: the install of m (after an
// uninstall, whose stop is not counted) or, as the peer, an empty step. The
// iteration's time is the machine's stopped time; the figures are reported
// as counters.
inline void run_stops(benchmark::State &state, simk::Module *m, bool install) {
    StopFigures figures;
    for (auto _ : state) {
        if (install) {
            state.PauseTiming();
            simk::module_entry(m, "uninstall");
            state.ResumeTiming();
            simk::module_entry(m, "install");
        } else {
            stop_machine(empty_step, nullptr, nullptr);
        }
        simk::StopStats s = simk::last_stop();
        figures.add(s);
        state.SetIterationTime(double(s.stopped_ns) / 1e9);
    }
    simk::printk_take();
    figures.report(state);
}

}  // namespace kpbench
