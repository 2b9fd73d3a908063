// kpatch_mirror goes in and out of a release-258 node again and again while
// eight host threads keep going through the patched entries: every probe
// answers the old function's result or the new one's, never anything else.
// CI runs a short form; QEL_STRESS_FULL=1 runs the full 10,000 rounds
// (QEL_STRESS_ROUNDS=N any other number).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../probe_threads.h"
#include "simkernel.h"

namespace {

using kptest::ProbeThreads;
const std::string kBin = QEL_BINARY_DIR;
constexpr int kThreads = 8;

int rounds() {
    if (const char *r = std::getenv("QEL_STRESS_ROUNDS")) return std::atoi(r);
    const char *full = std::getenv("QEL_STRESS_FULL");
    return full && *full == '1' ? 10000 : 500;
}

TEST(MirrorStress, InstallUninstallWhileHostThreadsRunPatchedEntries) {
    std::string err;
    ASSERT_TRUE(simk::load_host(kBin + "/lib/libqelhost_r258.so", &err)) << err;
    // Host reads complete at once, so probes that wait for them stay quick.
    auto *delay = reinterpret_cast<int *>(simk::lookup("vio_complete_delay_ms"));
    ASSERT_NE(delay, nullptr);
    *delay = 0;

    ProbeThreads threads;
    ASSERT_TRUE(threads.start("qelhost_r258_spin",
                              {
                                  {"qelhost_probe_merge", 5, 8},
                                  {"qelhost_probe_upload", -14, 0},
                                  {"qelhost_probe_pvio", 0, 8},
                                  {"qelhost_probe_read", 0, 8},
                                  {"qelhost_probe_async_read", 0, 1},
                              },
                              kThreads));

    int init = -1;
    simk::Module *m = simk::load_module(kBin + "/" + QEL_MIRROR_MODULE, &err, &init);
    ASSERT_NE(m, nullptr) << err;
    EXPECT_EQ(init, 0);
    const int n = rounds();
    const kptest::RoundCounts done = kptest::install_rounds(m, n, 500);
    EXPECT_EQ(done.uninstalled, n);
    EXPECT_EQ(done.installed, n);
    simk::StopStats st = simk::last_stop();
    std::printf("%d rounds, %llu stops, %llu holds\n", n, (unsigned long long)st.count,
                (unsigned long long)st.total_attempts);

    threads.stop();
    threads.check();
    std::string log = simk::printk_take();
    EXPECT_EQ(log.find("partially"), std::string::npos);
}

}  // namespace
