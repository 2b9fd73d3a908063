// Host threads that run a release's busy loop over a table of probes while a
// test puts a module in and out; each probe must answer its function's old
// or new result on every pass.
#ifndef QEL_TESTS_KERNELPATCH_PROBE_THREADS_H
#define QEL_TESTS_KERNELPATCH_PROBE_THREADS_H

#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>
#include <vector>

#include "qelhost.h"
#include "simkernel.h"

namespace kptest {

struct ProbeExpect {
    const char *fn;
    long old_value, new_value;
};

class ProbeThreads {
  public:
    ProbeThreads() = default;
    ProbeThreads(const ProbeThreads &) = delete;
    ProbeThreads &operator=(const ProbeThreads &) = delete;
    ~ProbeThreads() { stop(); }

    // Starts n threads in the host's loop `loop`, each over its own copy of
    // the table (an empty table runs the host's own work).
    ::testing::AssertionResult start(const char *loop, std::vector<ProbeExpect> expect, int n) {
        auto fn = reinterpret_cast<void (*)(struct qelhost_spin *)>(simk::lookup(loop));
        if (!fn) return ::testing::AssertionFailure() << "no " << loop << " in the host";
        expect_ = std::move(expect);
        for (int t = 0; t < n; t++) {
            auto w = std::make_unique<Worker>();
            w->loop = fn;
            for (const auto &e : expect_) {
                qelhost_probe p{};
                p.fn = reinterpret_cast<long (*)(void)>(simk::lookup(e.fn));
                if (!p.fn) return ::testing::AssertionFailure() << "no " << e.fn << " in the host";
                p.old_value = e.old_value;
                p.new_value = e.new_value;
                w->probes.push_back(p);
            }
            w->spin.probes = w->probes.empty() ? nullptr : w->probes.data();
            w->spin.nprobes = int(w->probes.size());
            if (pthread_create(&w->thread, nullptr, run, w.get()) != 0)
                return ::testing::AssertionFailure() << "cannot start host thread " << t;
            workers_.push_back(std::move(w));
        }
        return ::testing::AssertionSuccess();
    }

    // Ends every loop and joins its thread; a second call does nothing.
    void stop() {
        for (auto &w : workers_) __atomic_store_n(&w->spin.stop, 1, __ATOMIC_RELAXED);
        for (auto &w : workers_)
            if (!w->joined) {
                pthread_join(w->thread, nullptr);
                w->joined = true;
            }
    }

    // After stop(): every thread made passes and no probe saw a third result.
    void check() const {
        for (std::size_t t = 0; t < workers_.size(); t++) {
            const Worker &w = *workers_[t];
            EXPECT_GT(w.spin.passes, 0u) << "thread " << t;
            for (std::size_t p = 0; p < w.probes.size(); p++)
                EXPECT_EQ(w.probes[p].bad, 0u)
                    << expect_[p].fn << " returned " << w.probes[p].last_bad << " on thread " << t;
        }
    }

  private:
    struct Worker {
        void (*loop)(struct qelhost_spin *) = nullptr;
        std::vector<qelhost_probe> probes;
        struct qelhost_spin spin = {};
        pthread_t thread{};
        bool joined = false;
    };

    static void *run(void *arg) {
        auto *w = static_cast<Worker *>(arg);
        w->loop(&w->spin);
        return nullptr;
    }

    std::vector<ProbeExpect> expect_;
    std::vector<std::unique_ptr<Worker>> workers_;
};

// Uninstalls and installs a loaded module n times over; counts the entries
// that succeeded. The kernel log is emptied every `drain_every` rounds, or
// kept whole when it is 0.
struct RoundCounts {
    int uninstalled = 0, installed = 0;
};
inline RoundCounts install_rounds(simk::Module *m, int n, int drain_every = 0) {
    RoundCounts r;
    for (int i = 0; i < n; i++) {
        r.uninstalled += simk::module_entry(m, "uninstall") == 0;
        r.installed += simk::module_entry(m, "install") == 0;
        if (drain_every && i % drain_every == 0) simk::printk_take();
    }
    return r;
}

}  // namespace kptest

#endif
