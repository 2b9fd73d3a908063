// Time the machine stays stopped while kpatch_quorum goes into release 242:
// eight redirects and the 91800-byte tunable table. The peer, in the same
// run and with the same host threads, is a stop whose step does nothing.
// Host threads, when busy, keep calling patched entries (quorum reset and
// the tunable list) through the host's own probes.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../ratio.h"
#include "qelhost.h"
#include "simkernel.h"

namespace {

constexpr int kBusyThreads = 4;
simk::Module *g_module;

bool setup() {
    static bool done = false;
    if (done) return g_module != nullptr;
    done = true;
    std::string err;
    if (!simk::load_host(std::string(QEL_BINARY_DIR) + "/lib/libqelhost_r242.so", &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return false;
    }
    g_module = simk::load_module(std::string(QEL_BINARY_DIR) + "/lib/kpatch_quorum.so", &err);
    if (!g_module) std::fprintf(stderr, "%s\n", err.c_str());
    simk::printk_take();
    return g_module != nullptr;
}

int empty_step(void *) {
    return 0;
}

void *spin(void *arg) {
    auto fn = reinterpret_cast<void (*)(struct qelhost_spin *)>(simk::lookup("qelhost_r242_spin"));
    fn(static_cast<struct qelhost_spin *>(arg));
    return nullptr;
}

// Host threads calling patched entries while they run.
class Busy {
  public:
    explicit Busy(int n) : spins_(std::size_t(n)), threads_(std::size_t(n)) {
        for (int i = 0; i < n; i++) {
            for (const char *fn : {"qelhost_probe_quorum", "qelhost_probe_kvar_list"}) {
                qelhost_probe p{};
                p.fn = reinterpret_cast<long (*)(void)>(simk::lookup(fn));
                p.old_value = p.new_value = -1;  // results are not checked here
                probes_.push_back(p);
            }
        }
        for (int i = 0; i < n; i++) {
            spins_[std::size_t(i)].probes = &probes_[std::size_t(2 * i)];
            spins_[std::size_t(i)].nprobes = 2;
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

// One stop per iteration: the install (after an uninstall, whose stop is
// not counted) or, as the peer, an empty step.
void BM_Stop(benchmark::State &state, bool install, int threads) {
    if (!setup()) {
        state.SkipWithError("cannot load the host or the patch");
        return;
    }
    Busy busy(threads);
    std::uint64_t holds = 0;
    double step_ns = 0, protect_ns = 0;
    for (auto _ : state) {
        if (install) {
            simk::module_entry(g_module, "uninstall");
            simk::module_entry(g_module, "install");
        } else {
            stop_machine(empty_step, nullptr, nullptr);
        }
        simk::StopStats s = simk::last_stop();
        holds += s.attempts;
        step_ns += double(s.step_ns);
        protect_ns += double(s.protect_ns);
        state.SetIterationTime(double(s.stopped_ns) / 1e9);
    }
    simk::printk_take();
    double n = double(state.iterations());
    state.counters["holds_per_stop"] = double(holds) / n;
    // The step itself (eight jumps, the table saved and written) and the
    // page protection around it.
    state.counters["step_us"] = step_ns / n / 1e3;
    state.counters["protect_us"] = protect_ns / n / 1e3;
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
