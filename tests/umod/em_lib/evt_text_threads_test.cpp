// Formatted posts from several threads at once: each thread's records carry
// the one process name, filled once, and the thread's own id.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "evt.h"
#include "evt_text.h"
#include "queue_view.h"

namespace {

// Posts from four threads at once inside the simulated node, then reads the queue in the outer run
// and sorts the records by the thread number in their text. Joining the threads before the inside
// run returns guarantees that all 100 posts are made.
qelsim::testing::SimCluster& cluster() {
    static qelsim::testing::SimCluster c(0x1);
    return c;
}

constexpr int kThreads = 4;
constexpr int kPosts = 25;

TEST(EvtCompPrintfThreads, NameCacheAndPostsShared) {
    if (evtq::run_inside(cluster(), 0)) {
        em_init();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([t] {
                for (int i = 0; i < kPosts; i++)
                    ASSERT_EQ(evt_comp_printf_options(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY, COMP_SW_PROCESS, t,
                                                      0, 0, 1, 0, "thread %d post %d", t, i),
                              EM_SUCCESS);
            });
        for (auto& th : threads) th.join();
        return;
    }
    auto ev = evtq::shown(cluster(), 0);
    ASSERT_EQ(ev.size(), static_cast<std::size_t>(kThreads * kPosts));
    // Linux keeps 15 characters of a process name, hence the shortened "evt_text_thread".
    const std::regex text("\\(evt_text_thread : ([0-9]+)\\) thread ([0-9]) post ([0-9]+)");
    std::map<int, std::string> tid_of_thread;
    std::map<int, int> next_post;
    for (const auto& e : ev) {
        std::smatch m;
        std::string s = e.str(72);
        ASSERT_TRUE(std::regex_match(s, m, text)) << s;
        int t = std::stoi(m[2]);
        EXPECT_EQ(e.u64(48), static_cast<qel_u64>(t));
        // emplace keeps the first id stored for a thread, so later records are compared with it.
        auto it = tid_of_thread.emplace(t, m[1]).first;
        EXPECT_EQ(it->second, m[1].str()) << "one thread, one id";
        // Threads may interleave, but each counter starts at 0 and must match its own thread's
        // sequence.
        EXPECT_EQ(std::stoi(m[3]), next_post[t]++) << "a thread's posts arrive in order";
    }
    std::map<std::string, int> seen;
    for (auto& [t, tid] : tid_of_thread) EXPECT_EQ(++seen[tid], 1) << "each thread its own id";
}

}  // namespace
