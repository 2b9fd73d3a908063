// kpatch_quorum goes in and out while host threads keep calling its
// patched entries the way release 242 does: no call may crash, and each
// must give the old function's result or the replacement's. Rounds:
// QEL_QUORUM_STRESS_ROUNDS (the full run is 2000), 300 by default.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qelhost.h"
#include "simkernel.h"

// The patch's steps rewrite the host while stop_machine holds every other
// thread by a signal, which the race detector cannot see; and a worker the
// patch starts may end (one that starts just as the patch goes out runs the
// host's loop, which ends) without being joined, as kernel threads do.
extern "C" const char *__tsan_default_suppressions() {
    return "race:qel_update_do_update\n"
           "race:qel_update_do_rollback\n"
           "thread:rdsrv_process_patch_kpatch_quorum\n";
}

namespace {

const std::string kBin = QEL_BINARY_DIR;
constexpr int kThreads = 6;

int rounds() {
    const char *r = std::getenv("QEL_QUORUM_STRESS_ROUNDS");
    return r ? std::atoi(r) : 300;
}

void *spin(void *arg) {
    auto fn = reinterpret_cast<void (*)(struct qelhost_spin *)>(simk::lookup("qelhost_r242_spin"));
    fn(static_cast<struct qelhost_spin *>(arg));
    return nullptr;
}

std::size_t count(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(QuorumStress, InstallUninstallWhileHostThreadsCallPatchedEntries) {
    std::string err;
    ASSERT_TRUE(simk::load_host(kBin + "/lib/libqelhost_r242.so", &err)) << err;
    int init = -1;
    simk::Module *m = simk::load_module(kBin + "/lib/kpatch_quorum.so", &err, &init);
    ASSERT_NE(m, nullptr) << err;
    ASSERT_EQ(init, 0);

    struct Expect {
        const char *fn;
        long old_value, new_value;
    } expect[] = {
        {"qelhost_probe_quorum", 2, 3},    {"qelhost_probe_periodic", 200, 100}, {"qelhost_probe_kvar_set", 0, 8},
        {"qelhost_probe_kvar_list", 8, 0}, {"qelhost_probe_rdsrv", 0, 8},
    };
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
        spins[t].nprobes = int(probes[t].size());
        ASSERT_EQ(pthread_create(&threads[t], nullptr, spin, &spins[t]), 0);
    }

    const int n = rounds();
    int uninstalled = 0, installed = 0;
    for (int i = 0; i < n; i++) {
        uninstalled += simk::module_entry(m, "uninstall") == 0;
        installed += simk::module_entry(m, "install") == 0;
    }
    for (auto &s : spins) __atomic_store_n(&s.stop, 1, __ATOMIC_RELAXED);
    for (auto &t : threads) pthread_join(t, nullptr);

    EXPECT_EQ(uninstalled, n);
    EXPECT_EQ(installed, n);
    std::string log = simk::printk_take();
    EXPECT_EQ(count(log, "kpatch_quorum has been successfully uninstalled"), std::size_t(n));
    EXPECT_EQ(count(log, "partially uninstalled"), 0u);
    for (int t = 0; t < kThreads; t++) {
        EXPECT_GT(spins[t].passes, 0u) << "thread " << t;
        for (const auto &p : probes[t])
            EXPECT_EQ(p.bad, 0u) << "thread " << t << " probe " << (&p - probes[t].data()) << " gave " << p.last_bad;
    }
}

}  // namespace
