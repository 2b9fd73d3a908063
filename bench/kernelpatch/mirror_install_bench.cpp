// Time the machine stays stopped while kpatch_mirror goes into a release-258
// node, with no host threads, one per other CPU, and eight, all going
// through the patched entries (range merging, firmware upload, LD batches,
// volume reads). The peer, in the same run with the
// same threads and the same loaded patch, is a stop whose step does nothing.
// Each reports the median, p90 and maximum stopped time of its stops, the
// holds a stop needed, and the mean of its parts: parking the threads, the
// second look at them, page protection, the step and the release.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "qelhost.h"
#include "simkernel.h"

namespace {

simk::Module *g_module;

bool setup() {
    static bool done = false;
    if (done) return g_module != nullptr;
    done = true;
    std::string err;
    if (!simk::load_host(std::string(QEL_BINARY_DIR) + "/lib/libqelhost_r258.so", &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return false;
    }
    if (auto *delay = reinterpret_cast<int *>(simk::lookup("vio_complete_delay_ms"))) *delay = 0;
    g_module = simk::load_module(std::string(QEL_BINARY_DIR) + "/" + QEL_MIRROR_MODULE, &err);
    if (!g_module) std::fprintf(stderr, "%s\n", err.c_str());
    simk::printk_take();
    return g_module != nullptr;
}

void *spin(void *arg) {
    auto fn = reinterpret_cast<void (*)(struct qelhost_spin *)>(simk::lookup("qelhost_r258_spin"));
    fn(static_cast<struct qelhost_spin *>(arg));
    return nullptr;
}

// Host threads going through the patched entries while they run.
class Busy {
  public:
    explicit Busy(int n) : spins_(std::size_t(n)), threads_(std::size_t(n)) {
        static const char *const kProbes[] = {"qelhost_probe_merge", "qelhost_probe_upload", "qelhost_probe_pvio",
                                              "qelhost_probe_read"};
        constexpr int k = sizeof kProbes / sizeof kProbes[0];
        probes_.resize(std::size_t(n * k));
        for (int i = 0; i < n * k; i++) {
            probes_[std::size_t(i)].fn = reinterpret_cast<long (*)(void)>(simk::lookup(kProbes[i % k]));
            probes_[std::size_t(i)].old_value = probes_[std::size_t(i)].new_value = -1;  // not checked here
        }
        for (int i = 0; i < n; i++) {
            spins_[std::size_t(i)].probes = &probes_[std::size_t(i * k)];
            spins_[std::size_t(i)].nprobes = k;
            pthread_create(&threads_[std::size_t(i)], nullptr, spin, &spins_[std::size_t(i)]);
        }
    }
    ~Busy() {
        for (auto &s : spins_) __atomic_store_n(&s.stop, 1, __ATOMIC_RELAXED);
        for (auto &t : threads_) pthread_join(t, nullptr);
    }

  private:
    std::vector<qelhost_probe> probes_;
    std::vector<struct qelhost_spin> spins_;
    std::vector<pthread_t> threads_;
};

int empty_step(void *) {
    return 0;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

void BM_Stop(benchmark::State &state, bool install) {
    if (!setup()) {
        state.SkipWithError("cannot load the release-258 host or kpatch_mirror");
        return;
    }
    Busy busy(int(state.range(0)));
    std::vector<double> stopped;
    double park = 0, relist = 0, protect = 0, step = 0, release = 0, holds = 0;
    for (auto _ : state) {
        if (install) {
            state.PauseTiming();
            simk::module_entry(g_module, "uninstall");
            state.ResumeTiming();
            simk::module_entry(g_module, "install");
        } else {
            stop_machine(empty_step, nullptr, nullptr);
        }
        simk::StopStats s = simk::last_stop();
        stopped.push_back(double(s.stopped_ns) / 1e3);
        park += double(s.park_ns);
        relist += double(s.relist_ns);
        protect += double(s.protect_ns);
        step += double(s.step_ns);
        release += double(s.release_ns);
        holds += s.attempts;
        state.SetIterationTime(double(s.stopped_ns) / 1e9);
    }
    simk::printk_take();
    const double n = double(stopped.size());
    state.counters["p50_us"] = percentile(stopped, 0.5);
    state.counters["p90_us"] = percentile(stopped, 0.9);
    state.counters["max_us"] = percentile(stopped, 1.0);
    state.counters["holds_per_stop"] = holds / n;
    state.counters["park_us"] = park / n / 1e3;
    state.counters["relist_us"] = relist / n / 1e3;
    state.counters["protect_us"] = protect / n / 1e3;
    state.counters["step_us"] = step / n / 1e3;
    state.counters["release_us"] = release / n / 1e3;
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
