// kpatch_sample goes in and out while host threads call the patched
// functions without pause: every call sees the old or the new function.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "probe_threads.h"
#include "simkernel.h"

namespace {

using kptest::ProbeThreads;
const std::string kBin = QEL_BINARY_DIR;
constexpr int kThreads = 8;
int rounds() {
    const char *r = std::getenv("QEL_STRESS_ROUNDS");
    return r ? std::atoi(r) : 10000;
}

// Both tests may run in one process, which takes one host and loads a
// module once.
bool host_loaded(std::string *err) {
    static std::string why;
    static bool ok = simk::load_host(kBin + "/lib/libqelhost.so", &why);
    *err = why;
    return ok;
}

simk::Module *sample_loaded(std::string *err, int *init) {
    static std::string why;
    static int init_result = -1;
    static simk::Module *m = simk::load_module(kBin + "/lib/kpatch_sample.so", &why, &init_result);
    *err = why;
    *init = init_result;
    return m;
}

TEST(LivePatchStress, InstallUninstallUnderBusyHostThreads) {
    std::string err;
    ASSERT_TRUE(host_loaded(&err)) << err;
    ProbeThreads threads;
    ASSERT_TRUE(threads.start("qelhost_spin",
                              {
                                  {"qel_release_level", 200, 201},
                                  {"vol_check_request", 0, 8},
                                  {"vol_io_limit", 64, 128},
                                  {"vol_queue_depth", 8, 32},
                              },
                              kThreads));

    int init = -1;
    simk::Module *m = sample_loaded(&err, &init);
    ASSERT_NE(m, nullptr) << err;
    EXPECT_EQ(init, 0);
    const int n = rounds();
    const kptest::RoundCounts done = kptest::install_rounds(m, n, 1000);
    EXPECT_EQ(done.uninstalled, n);
    EXPECT_EQ(done.installed, n);
    simk::StopStats st = simk::last_stop();
    std::printf("%llu stops, %llu holds\n", (unsigned long long)st.count, (unsigned long long)st.total_attempts);

    threads.stop();
    threads.check();
    std::string log = simk::printk_take();
    EXPECT_NE(log.find("patch: kpatch_sample has been successfully installed\n"), std::string::npos);
    EXPECT_EQ(log.find("partially"), std::string::npos);
}

// A thread that keeps every signal blocked (as runtime helper threads do)
// never reaches the hold handler: the machine must stop without it, again
// and again, while a host thread is held around it.
TEST(LivePatchStress, ThreadBlockingEverySignalDoesNotStallTheStop) {
    std::string err;
    ASSERT_TRUE(host_loaded(&err)) << err;
    std::promise<void> quit;
    std::shared_future<void> quit_f = quit.get_future().share();
    std::thread blocker([quit_f] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        quit_f.wait();
    });
    ProbeThreads host;
    ASSERT_TRUE(host.start("qelhost_spin", {}, 1));

    auto entries = std::async(std::launch::async, [] {
        int init = -1;
        std::string why;
        simk::Module *m = sample_loaded(&why, &init);
        if (!m || init != 0) return -1;
        const std::uint64_t before = simk::last_stop().count;
        const kptest::RoundCounts r = kptest::install_rounds(m, 50);
        const int failures = 100 - r.uninstalled - r.installed;
        return simk::last_stop().count - before == 100 ? failures : -2;
    });
    bool done = entries.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    if (!done) {
        ADD_FAILURE() << "stop_machine waits for a thread that blocks the hold signal";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    EXPECT_EQ(entries.get(), 0);
    host.stop();
    quit.set_value();
    blocker.join();
    host.check();
}

}  // namespace
