// Linked lists shared between threads: the node pool and the reader-counted
// list.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "../../osdep/user/capture.h"
#include "qel_dlist.h"
#include "qel_list.h"
#include "qel_osdep.h"

namespace {

// Serves both as the barrier's count and as the number of threads started. The two must match,
// since the barrier lets nobody through until this many threads have arrived.
constexpr int n_threads = 8;

// Each thread builds and frees its own lists; the pool is shared.
void churn(std::barrier<> &start, int rounds) {
    // Holds each thread until all have started, so that the first list_init calls overlap instead
    // of running one after another.
    start.arrive_and_wait();
    list_t l;
    list_init(&l);
    for (int r = 0; r < rounds; r++) {
        // The list's own address serves as the element because any non-null pointer will do: the
        // loop below takes a null from list_rm_front as the end of the list.
        for (int i = 0; i < 7; i++) list_add_back(&l, &l);
        while (list_rm_front(&l))
            ;
        // A null element looks the same as an empty list to the loop above, so this node can only
        // go back to the pool through list_free.
        list_add_front(&l, nullptr);
        list_free(&l, 0);
    }
}

int pool_count_after_churn(int rounds) {
    std::barrier start(n_threads);
    std::vector<std::thread> t;
    for (int i = 0; i < n_threads; i++) t.emplace_back(churn, std::ref(start), rounds);
    for (std::thread &x : t) x.join();
    // Read without a lock, which is sound only because every thread has been joined.
    return lst_node.ulst_cnt;
}

TEST(ListPool, FirstListsOfManyThreadsSetThePoolUpOnce) {
    // A fresh process, where every thread's first list_init races for the
    // pool's set-up.
    EXPECT_EXIT(
        {
            report_to_stderr();
            int free_nodes = pool_count_after_churn(1);
            // All nodes are back, and every block was cut into four.
            exit(lst_init == 1 && free_nodes > 0 && free_nodes % 4 == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ListPool, ThreadsShareThePool) {
    int free_nodes = pool_count_after_churn(2000);
    EXPECT_GT(free_nodes, 0);
    // Blocks are cut into four nodes, so with all lists freed the count is a multiple of four. One
    // node lost from three blocks would leave 11, and 11 % 4 is 3.
    EXPECT_EQ(free_nodes % 4, 0) << "a node was lost or handed out twice";
}

/* ---- Reader-counted list ------------------------------------------------ */

struct rec {
    int key;
    zr_dlist_t link;
};

struct rw_fixture {
    qel_mutex_t mtx{};
    qel_cv_t cv;
    dlist_rw_t l;
    // The list links point into this array, so a fixture has to stay at the address where it was
    // built. The keys add up to 6, which the last test relies on.
    rec recs[3] = {{1, {}}, {2, {}}, {3, {}}};
    rw_fixture() {
        qel_cv_init(&cv);
        dlist_rw_init(&l, &cv, &mtx);
        for (rec &r : recs) dlist_add_back(&l.rw_head, &r.link);
    }
    // Takes the mutex to read the counter. This works while a writer waits for readers, because
    // waiting on the condition variable gives the mutex up.
    qel_u16 writers_waiting() {
        qel_mutex_enter(&mtx);
        qel_u16 n = l.rw_wr_wait;
        qel_mutex_exit(&mtx);
        return n;
    }
};

// Distance from the start of a record to its link, from which dlist_rw_iter gets back to the
// record it hands to the callback.
constexpr int off = offsetof(rec, link);

TEST(DlistRw, IterHandsTheRecordsAndStopsOnANegativeResult) {
    rw_fixture f;
    std::vector<int> seen;
    dlist_rw_iter(
        &f.l, off,
        [](void *r, void *arg) {
            static_cast<std::vector<int> *>(arg)->push_back(static_cast<rec *>(r)->key);
            return static_cast<rec *>(r)->key == 2 ? -1 : 0;
        },
        &seen);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    // Leaving the walk early must still take the reader off the count, or a later writer would
    // wait forever.
    EXPECT_EQ(f.l.rw_rd_cnt, 0);
}

// A reader that stays inside its walk until released.
struct held_reader {
    std::atomic<bool> inside{false}, release{false};
    // Not atomic: the walking thread fills it, and the test reads it only after joining that
    // thread.
    std::vector<int> seen;
    static int cb(void *r, void *arg) {
        auto *self = static_cast<held_reader *>(arg);
        self->seen.push_back(static_cast<rec *>(r)->key);
        self->inside = true;
        while (!self->release) std::this_thread::yield();
        return 0;
    }
};

bool wait_for(const std::function<bool()> &cond) {
    // Gives up after 20000 sleeps of a millisecond, at least 20 seconds. The condition is tested
    // once more at the end, so its last state is the one returned.
    for (int i = 0; i < 20000 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cond();
}

TEST(DlistRw, WriterWaitsForTheReaderAndNewReadersWaitForTheWriter) {
    rw_fixture f;
    held_reader r1;
    std::thread reader1([&] { dlist_rw_iter(&f.l, off, held_reader::cb, &r1); });
    ASSERT_TRUE(wait_for([&] { return r1.inside.load(); }));

    std::atomic<bool> writer_in{false}, writer_done{false};
    std::atomic<bool> reader2_walked{false};
    std::vector<int> seen2;
    rec added{4, {}};
    // Assigned inside the writer thread, so the writer must be joined before this one. The other
    // order could join a thread object that has not been started yet.
    std::thread reader2;
    std::thread writer([&] {
        dlist_rw_acquire_wrlck(&f.l);
        writer_in = true;
        EXPECT_TRUE(qel_mutex_owned(&f.mtx));
        // A reader starting now waits for the release.
        reader2 = std::thread([&] {
            dlist_rw_iter(
                &f.l, off,
                [](void *r, void *arg) {
                    static_cast<std::vector<int> *>(arg)->push_back(static_cast<rec *>(r)->key);
                    return 0;
                },
                &seen2);
            reader2_walked = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(reader2_walked) << "a reader walked while the writer held the list";
        dlist_add_back(&f.l.rw_head, &added.link);
        writer_done = true;
        dlist_rw_release_wrlck(&f.l);
    });

    // The writer waits on the reader, not on the mutex.
    ASSERT_TRUE(wait_for([&] { return f.writers_waiting() == 1; }));
    EXPECT_FALSE(writer_in);
    r1.release = true;
    reader1.join();
    writer.join();
    reader2.join();
    EXPECT_TRUE(writer_done);
    EXPECT_EQ(r1.seen, (std::vector<int>{1, 2, 3}));
    // Record 4 is linked in before the lock is released, so a reader that waited for the release
    // sees all four.
    EXPECT_EQ(seen2, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(f.l.rw_rd_cnt, 0);
    EXPECT_EQ(f.l.rw_wr_wait, 0);
}

TEST(DlistRw, ReadersAndWritersTogether) {
    rw_fixture f;
    std::vector<rec> extra(64);
    for (rec &e : extra) {
        e.key = 1;
        // An initialised link counts as empty, which is how the loop below tells whether a record
        // is on the list. Removal has to leave it in that state too: rounds 0 to 63 add, 64 to 127
        // remove, 128 to 191 add again and 192 to 199 remove eight.
        dlist_init(&e.link);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; i++)
        readers.emplace_back([&] {
            while (!stop) {
                long sum = 0;
                dlist_rw_iter(
                    &f.l, off,
                    [](void *r, void *arg) {
                        *static_cast<long *>(arg) += static_cast<rec *>(r)->key;
                        return 0;
                    },
                    &sum);
                // The three fixture records stay linked throughout and give 1 + 2 + 3 = 6. Extra
                // records only add 1 each, so a smaller sum means that a walk missed a record.
                EXPECT_GE(sum, 6);
            }
        });
    for (int round = 0; round < 200; round++) {
        rec &e = extra[round % extra.size()];
        dlist_rw_acquire_wrlck(&f.l);
        if (dlist_empty(&e.link)) {
            dlist_add_front(&f.l.rw_head, &e.link);
        } else {
            dlist_rm(&e.link);
        }
        dlist_rw_release_wrlck(&f.l);
    }
    stop = true;
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(f.l.rw_rd_cnt, 0);
}

}  // namespace
