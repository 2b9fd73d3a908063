// The store serves the daemon's connection threads at once.
#include "pr_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using qelsim::repo::LookupResult;
using qelsim::repo::Owner;
using qelsim::repo::Store;

// Eight threads each add 1 to one stored counter 25 times. Read and write share a writing
// transaction, so the total must be 8 * 25 = 200.
TEST(StoreThreads, ConcurrentIncrementsAreNeitherLostNorDoubled) {
    fs::path dir = fs::temp_directory_path() / ("pr_store_threads." + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        Store store((dir / "repo.db").string());
        constexpr int kThreads = 8, kRounds = 25;
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&store, i] {
                // Each thread has its own process id, 1000 to 1007, so the exit call below drops
                // its handles and no other thread's.
                Owner me{i % 8, 1000 + i};
                LookupResult r;
                ASSERT_EQ(store.lookup(me, "counter", 3, &r), PR_SUCCESS);
                for (int done = 0; done < kRounds;) {
                    pr_id x{};
                    pr_error_t e = store.start_trans(me, {r.tableid}, 2, &x);
                    // Another thread holds the table; the round is not counted and is tried again.
                    if (e == PR_TABLE_BUSY) {
                        std::this_thread::yield();
                        continue;
                    }
                    ASSERT_EQ(e, PR_SUCCESS);
                    std::string v;
                    int n = 0;
                    // The counter is kept as the raw bytes of an int. Before the first commit the
                    // key is missing and n stays 0.
                    if (store.read_value(x, r.tableid, "n", &v) == PR_SUCCESS) std::memcpy(&n, v.data(), sizeof n);
                    ++n;
                    ASSERT_EQ(store.set_entry(x, r.tableid, "n", std::string(reinterpret_cast<char*>(&n), sizeof n)),
                              PR_SUCCESS);
                    ASSERT_EQ(store.commit(x), PR_SUCCESS);
                    ++done;
                }
                store.process_exited(me);
            });
        }
        for (auto& t : threads) t.join();
        std::string v;
        ASSERT_EQ(store.read_value_table("counter", 0, "n", &v), PR_SUCCESS);
        int n = 0;
        std::memcpy(&n, v.data(), sizeof n);
        EXPECT_EQ(n, kThreads * kRounds);
        EXPECT_EQ(store.open_handles(), 0u);
    }
    // The store went out of scope above, before its files are removed.
    fs::remove_all(dir);
}
