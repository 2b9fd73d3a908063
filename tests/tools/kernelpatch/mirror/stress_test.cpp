// kpatch_mirror goes in and out of a release-258 node again and again while
// eight host threads keep going through the patched entries: every probe
// answers the old function's result or the new one's, never anything else.
// CI runs a short form; QEL_STRESS_FULL=1 runs the full 10,000 rounds
// (QEL_STRESS_ROUNDS=N any other number).
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qelhost.h"
#include "simkernel.h"

namespace {

const std::string kBin = QEL_BINARY_DIR;
constexpr int kThreads = 8;

int rounds() {
    if (const char *r = std::getenv("QEL_STRESS_ROUNDS")) return std::atoi(r);
    const char *full = std::getenv("QEL_STRESS_FULL");
    return full && *full == '1' ? 10000 : 500;
}

void *spin(void *arg) {
    auto fn = reinterpret_cast<void (*)(struct qelhost_spin *)>(simk::lookup("qelhost_r258_spin"));
    fn(static_cast<struct qelhost_spin *>(arg));
    return nullptr;
}

TEST(MirrorStress, InstallUninstallWhileHostThreadsRunPatchedEntries) {
    std::string err;
    ASSERT_TRUE(simk::load_host(kBin + "/lib/libqelhost_r258.so", &err)) << err;
    // Host reads complete at once, so probes that wait for them stay quick.
    auto *delay = reinterpret_cast<int *>(simk::lookup("vio_complete_delay_ms"));
    ASSERT_NE(delay, nullptr);
    *delay = 0;

    struct Expect {
        const char *fn;
        long old_value, new_value;
    } expect[] = {
        {"qelhost_probe_merge", 5, 8}, {"qelhost_probe_upload", -14, 0},   {"qelhost_probe_pvio", 0, 8},
        {"qelhost_probe_read", 0, 8},  {"qelhost_probe_async_read", 0, 1},
    };
    constexpr int kProbes = sizeof expect / sizeof expect[0];
    std::vector<std::vector<qelhost_probe>> probes(kThreads);
    std::vector<struct qelhost_spin> spins(kThreads);
    std::vector<pthread_t> threads(kThreads);
    for (int t = 0; t < kThreads; t++) {
        for (const auto &e : expect) {
            qelhost_probe p{};
            p.fn = reinterpret_cast<long (*)(void)>(simk::lookup(e.fn));
            ASSERT_NE(p.fn, nullptr) << e.fn;
            p.old_value = e.old_value;
            p.new_value = e.new_value;
            probes[t].push_back(p);
        }
        spins[t] = {};
        spins[t].probes = probes[t].data();
        spins[t].nprobes = kProbes;
        ASSERT_EQ(pthread_create(&threads[t], nullptr, spin, &spins[t]), 0);
    }

    int init = -1;
    simk::Module *m = simk::load_module(kBin + "/" + QEL_MIRROR_MODULE, &err, &init);
    ASSERT_NE(m, nullptr) << err;
    EXPECT_EQ(init, 0);
    int failures = 0;
    const int n = rounds();
    for (int i = 0; i < n; i++) {
        failures += simk::module_entry(m, "uninstall") != 0;
        failures += simk::module_entry(m, "install") != 0;
        if (i % 500 == 0) simk::printk_take();
    }
    EXPECT_EQ(failures, 0);
    simk::StopStats st = simk::last_stop();
    std::printf("%d rounds, %llu stops, %llu holds\n", n, (unsigned long long)st.count,
                (unsigned long long)st.total_attempts);

    for (auto &s : spins) __atomic_store_n(&s.stop, 1, __ATOMIC_RELAXED);
    for (auto &t : threads) pthread_join(t, nullptr);
    for (int t = 0; t < kThreads; t++) {
        EXPECT_GT(spins[t].passes, 0u);
        for (int p = 0; p < kProbes; p++)
            EXPECT_EQ(probes[t][p].bad, 0u)
                << expect[p].fn << " returned " << probes[t][p].last_bad << " on thread " << t;
    }
    std::string log = simk::printk_take();
    EXPECT_EQ(log.find("partially"), std::string::npos);
}

}  // namespace
