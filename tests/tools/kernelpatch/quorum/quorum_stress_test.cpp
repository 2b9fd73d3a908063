// kpatch_quorum goes in and out while host threads keep calling its
// patched entries the way release 242 does: no call may crash, and each
// must give the old function's result or the replacement's. Rounds:
// QEL_QUORUM_STRESS_ROUNDS (the full run is 2000), 300 by default.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../probe_threads.h"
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

using kptest::ProbeThreads;
const std::string kBin = QEL_BINARY_DIR;
constexpr int kThreads = 6;

int rounds() {
    const char *r = std::getenv("QEL_QUORUM_STRESS_ROUNDS");
    return r ? std::atoi(r) : 300;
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

    ProbeThreads threads;
    ASSERT_TRUE(threads.start("qelhost_r242_spin",
                              {
                                  {"qelhost_probe_quorum", 2, 3},
                                  {"qelhost_probe_periodic", 200, 100},
                                  {"qelhost_probe_kvar_set", 0, 8},
                                  {"qelhost_probe_kvar_list", 8, 0},
                                  {"qelhost_probe_rdsrv", 0, 8},
                              },
                              kThreads));

    const int n = rounds();
    const kptest::RoundCounts done = kptest::install_rounds(m, n);
    threads.stop();

    EXPECT_EQ(done.uninstalled, n);
    EXPECT_EQ(done.installed, n);
    std::string log = simk::printk_take();
    EXPECT_EQ(count(log, "kpatch_quorum has been successfully uninstalled"), std::size_t(n));
    EXPECT_EQ(count(log, "partially uninstalled"), 0u);
    threads.check();
}

}  // namespace
