/*
 * Exercises the reader/writer lock from single-threaded state changes up to contention, owner
 * records, misuse panics, hold-time limits and hold tracking. Cases with several threads steer
 * each other by polling the lock's own hold and waiter counters, so a step starts only when the
 * state it depends on has been reached. The hold count carries the state: 0 is free, a positive
 * number counts read holds, and -1 is a write hold. Locks with debugging also keep a table of
 * owners, which the misuse and hold-time cases alter by hand to stage situations that would
 * otherwise take hours or hundreds of threads. Whatever should panic runs in a child process,
 * while holds that should pass quietly are released in the test process itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <errno.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include "capture.h"
#include "qel_osdep.h"
#include "stack_block.h"

namespace {

const char *const panic_re = "PANIC \\[pid: [0-9]+, thread: [0-9]+\\]: ";

// Generous bound for something another thread is about to do: long enough
// for a loaded machine, short enough that a lost wake-up fails the test
// instead of hanging it.
constexpr auto soon = std::chrono::seconds(30);

// Polls about once a millisecond until the condition holds, and returns false once the bound has
// passed. The steady clock keeps a change of the system time from shortening or stretching the
// wait.
bool eventually(const std::function<bool()> &pred) {
    auto until = std::chrono::steady_clock::now() + soon;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int count(qel_rw_t &rw) {
    // Other threads change these counters while a test polls them, hence the atomic load.
    return __atomic_load_n(&rw.rw_lcnt, __ATOMIC_ACQUIRE);
}
unsigned readers_waiting(qel_rw_t &rw) {
    return __atomic_load_n(&rw.rw_rwait, __ATOMIC_ACQUIRE);
}
unsigned writers_waiting(qel_rw_t &rw) {
    return __atomic_load_n(&rw.rw_wwait, __ATOMIC_ACQUIRE);
}

// Locks have no destructor: the debug record of a test's lock is freed here.
void drop_debug(qel_rw_t *rw) {
    // A lock without debugging has no record, so there is nothing to free.
    if (!rw->rw_debug) return;
    // The buffer goes first, because its pointer lives in the record freed next. It exists only
    // for locks that were given a panic file.
    if (rw->rw_debug->panic_read_buf) qel_free(rw->rw_debug->panic_read_buf, QEL_RW_PANIC_READ_SIZE);
    qel_free(rw->rw_debug, sizeof *rw->rw_debug);
    rw->rw_debug = nullptr;
}

// A lock, fresh for each case; with debugging when asked.
struct lock_fixture {
    qel_rw_t rw{};
    explicit lock_fixture(bool debug = false) {
        if (debug)
            qel_rw_do_debug_init(&rw);
        else
            qel_rw_init(&rw);
    }
    // Threads using the lock must be joined before the fixture goes out of scope, since this frees
    // the owner table they write to.
    ~lock_fixture() { drop_debug(&rw); }
};

TEST(RwLock, OneThreadWalksTheStates) {
    lock_fixture f;
    qel_rw_t *rw = &f.rw;
    EXPECT_EQ(qel_rw_timedenter(rw, RW_READ, 0), 1);  // free: one attempt succeeds
    EXPECT_EQ(count(*rw), 1);
    EXPECT_TRUE(qel_rw_owned(rw, RW_READ));
    EXPECT_FALSE(qel_rw_owned(rw, RW_WRITE));
    EXPECT_TRUE(qel_rw_owned(rw, RW_ANY));
    // The caller's own read hold blocks a write attempt like any other reader would; going from
    // read to write takes one of the upgrade calls.
    EXPECT_EQ(qel_rw_try_enter(rw, RW_WRITE), 0);
    EXPECT_EQ(qel_rw_timedenter(rw, RW_WRITE, 0), 0);
    EXPECT_EQ(qel_rw_tryupgrade(rw), 1);  // the only reader
    EXPECT_EQ(count(*rw), -1);
    qel_rw_upgrade(rw);  // already the writer: nothing to do
    EXPECT_EQ(count(*rw), -1);
    EXPECT_EQ(qel_rw_try_enter(rw, RW_READ), 0);
    qel_rw_downgrade(rw);
    EXPECT_EQ(count(*rw), 1);
    qel_rw_upgrade(rw);
    EXPECT_TRUE(qel_rw_owned(rw, RW_WRITE));
    qel_rw_exit(rw);
    EXPECT_EQ(count(*rw), 0);
    EXPECT_FALSE(qel_rw_owned(rw, RW_ANY));
    EXPECT_EQ(qel_rw_try_enter(rw, RW_WRITE), 1);
    qel_rw_exit(rw);

    qel_rw_t zero{};  // zero-filled: a free lock
    qel_rw_enter(&zero, RW_WRITE);
    qel_rw_exit(&zero);
    EXPECT_EQ(count(zero), 0);
}

TEST(RwLock, AWaitingWriterHoldsBackNewReaders) {
    lock_fixture f;
    qel_rw_t *rw = &f.rw;
    qel_rw_enter(rw, RW_READ);
    std::vector<std::string> order;
    std::mutex order_mtx;
    auto note = [&](const char *what) {
        std::lock_guard<std::mutex> g(order_mtx);
        order.push_back(what);
    };
    std::thread writer([&] {
        qel_rw_enter(rw, RW_WRITE);
        // Noted while the lock is held, so the list shows the order in which the lock was granted
        // and not the order in which the threads were scheduled.
        note("writer");
        qel_rw_exit(rw);
    });
    ASSERT_TRUE(eventually([&] { return writers_waiting(*rw) == 1; }));
    // Only a read hold is in place, so without the queued writer this attempt would succeed.
    EXPECT_EQ(qel_rw_try_enter(rw, RW_READ), 0) << "a reader must queue behind the waiting writer";
    std::thread reader([&] {
        qel_rw_enter(rw, RW_READ);
        note("reader");
        qel_rw_exit(rw);
    });
    ASSERT_TRUE(eventually([&] { return readers_waiting(*rw) == 1; }));
    EXPECT_TRUE(order.empty());
    // Frees the lock with both kinds of waiter queued; the writer has to get in first.
    qel_rw_exit(rw);
    writer.join();
    reader.join();
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
    EXPECT_EQ(count(*rw), 0);
    EXPECT_EQ(readers_waiting(*rw), 0u);
    EXPECT_EQ(writers_waiting(*rw), 0u);
}

// A reader holds the lock for good; a timed writer queues and gives up. The
// reader that queued behind the writer must get in once the writer has gone,
// not wait for the long-term reader.
TEST(RwLock, ATimedOutWriterReleasesTheReadersBehindIt) {
    lock_fixture f;
    qel_rw_t *rw = &f.rw;
    qel_rw_enter(rw, RW_READ);
    std::atomic<int> writer_result{-1};
    std::thread writer([&] { writer_result = qel_rw_timedenter(rw, RW_WRITE, 1); });
    // On a loaded machine the writer's one second may be over before the first poll sees it
    // waiting, so a finished writer ends this wait as well.
    ASSERT_TRUE(eventually([&] { return writers_waiting(*rw) == 1 || writer_result != -1; }));
    std::atomic<bool> reader_in{false};
    std::thread reader([&] {
        qel_rw_enter(rw, RW_READ);
        reader_in = true;
        qel_rw_exit(rw);
    });
    ASSERT_TRUE(eventually([&] { return readers_waiting(*rw) == 1 || reader_in; }));
    writer.join();
    EXPECT_EQ(writer_result, 0);
    // The main thread still has its read hold here, so the reader can get in only by sharing the
    // lock.
    bool got_in = eventually([&] { return reader_in.load(); });
    EXPECT_TRUE(got_in) << "the reader stayed queued behind a writer that had given up";
    qel_rw_exit(rw);  // lets a stuck reader finish, so the test ends either way
    reader.join();
    EXPECT_EQ(count(*rw), 0);
}

TEST(RwLock, UpgradeNeedsTheOnlyReadHold) {
    lock_fixture f;
    qel_rw_t *rw = &f.rw;
    qel_rw_enter(rw, RW_READ);
    std::atomic<bool> release{false};
    std::thread other([&] {
        qel_rw_enter(rw, RW_READ);
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        qel_rw_exit(rw);
    });
    ASSERT_TRUE(eventually([&] { return count(*rw) == 2; }));
    EXPECT_EQ(qel_rw_tryupgrade(rw), 0);
    EXPECT_EQ(count(*rw), 2) << "a failed upgrade changes nothing";
    release = true;
    other.join();

    // One reader upgrades even past a waiting writer.
    std::thread writer([&] {
        qel_rw_enter(rw, RW_WRITE);
        qel_rw_exit(rw);
    });
    ASSERT_TRUE(eventually([&] { return writers_waiting(*rw) == 1; }));
    // The count goes from 1 straight to -1 with no free moment between, so the queued writer
    // cannot slip in. It gets its turn at the exit below.
    EXPECT_EQ(qel_rw_tryupgrade(rw), 1);
    EXPECT_EQ(count(*rw), -1);
    qel_rw_exit(rw);
    writer.join();
}

TEST(RwLock, UpgradeWaitsOutTheOtherReaders) {
    lock_fixture f;
    qel_rw_t *rw = &f.rw;
    qel_rw_enter(rw, RW_READ);
    std::atomic<bool> ok{true};
    std::thread other([&] {
        qel_rw_enter(rw, RW_READ);
        // Leaves only once the upgrade has given up its read hold and
        // queues for the write hold.
        ok = eventually([&] { return writers_waiting(*rw) == 1; });
        qel_rw_exit(rw);
    });
    ASSERT_TRUE(eventually([&] { return count(*rw) == 2; }));
    // Blocks until the other reader has left. The read hold is given up during the wait, so unlike
    // a successful tryupgrade this is not one atomic step, and a caller should not rely on what it
    // read before.
    qel_rw_upgrade(rw);
    EXPECT_EQ(count(*rw), -1);
    EXPECT_TRUE(qel_rw_owned(rw, RW_WRITE));
    qel_rw_exit(rw);
    other.join();
    EXPECT_TRUE(ok);
}

TEST(RwLock, DowngradeLetsAllWaitingReadersIn) {
    lock_fixture f;
    qel_rw_t *rw = &f.rw;
    qel_rw_enter(rw, RW_WRITE);
    std::atomic<bool> leave{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; i++)
        readers.emplace_back([&] {
            qel_rw_enter(rw, RW_READ);
            while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            qel_rw_exit(rw);
        });
    ASSERT_TRUE(eventually([&] { return readers_waiting(*rw) == 3; }));
    qel_rw_downgrade(rw);
    // Three readers plus the downgraded hold make 4. The count stays there because no reader
    // leaves before the flag is set, so the poll cannot miss it.
    EXPECT_TRUE(eventually([&] { return count(*rw) == 4; })) << "all readers hold it beside the downgraded one";
    leave = true;
    for (std::thread &t : readers) t.join();
    qel_rw_exit(rw);
    EXPECT_EQ(count(*rw), 0);
}

TEST(RwLock, ConditionWaitGivesTheLockUpMeanwhile) {
    lock_fixture f;
    qel_rw_t *rw = &f.rw;
    qel_cv_t cv;
    qel_cv_init(&cv);
    bool ready = false;  // changes only under the write hold
    std::thread setter([&] {
        qel_rw_enter(rw, RW_WRITE);
        ready = true;
        // Sent under the write hold: a waiter has either not yet looked at the flag or is already
        // waiting, so the wake-up cannot fall between its check and its wait.
        qel_cv_broadcast(&cv);
        qel_rw_exit(rw);
    });
    qel_rw_enter(rw, RW_READ);
    while (!ready) qel_rw_cv_wait(&cv, rw, RW_READ);
    EXPECT_EQ(count(*rw), 1);
    EXPECT_TRUE(qel_rw_owned(rw, RW_READ));

    // The timed form holds the lock again when it gives up.
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 10 * 1000 * 1000;
    // Carries into the seconds, because the nanoseconds must stay below one billion: 995000000 +
    // 10000000 becomes 5000000 and one more second.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        deadline.tv_sec++;
    }
    // The lock goes in with a read hold and comes back with a write hold: the last argument names
    // the hold to take after the wait, not the one being given up. It is taken even when the wait
    // times out.
    EXPECT_EQ(qel_rw_cv_timedwait(&cv, rw, &deadline, RW_WRITE), ETIMEDOUT);
    EXPECT_EQ(count(*rw), -1);
    qel_rw_exit(rw);
    setter.join();
}

// Readers and writers hammering a few locks; the writers check that nobody
// else is inside while they are.
TEST(RwLock, MixedLoadKeepsWritersAlone) {
    static qel_rw_t locks[3];
    for (qel_rw_t &l : locks) qel_rw_init(&l);
    std::atomic<int> inside[3] = {};
    std::atomic<bool> broken{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; i++) {
                // Spreads the threads over the locks and makes one pass in seven a write. For t =
                // 2 and i = 9, the lock is (2 + 9) % 3 = 2, and 9 % 7 equals 2, so it writes.
                int k = (t + i) % 3;
                bool write = i % 7 == t % 7;
                if (i % 11 == 0) {
                    // A zero timeout makes a single attempt. When it fails there is no hold, so
                    // the pass must skip the exit below.
                    if (!qel_rw_timedenter(&locks[k], write ? RW_WRITE : RW_READ, 0)) continue;
                } else {
                    qel_rw_enter(&locks[k], write ? RW_WRITE : RW_READ);
                }
                // A writer adds 1000 and a reader 1. With six threads the readers alone stay far
                // below 1000, so the old value tells who was inside: a writer must find 0, a
                // reader anything under 1000.
                int before = inside[k].fetch_add(write ? 1000 : 1);
                if (write ? before != 0 : before >= 1000) broken = true;
                inside[k].fetch_sub(write ? 1000 : 1);
                qel_rw_exit(&locks[k]);
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_FALSE(broken);
    for (qel_rw_t &l : locks) {
        // A leftover count or waiter here would mean that some path, such as the failed single
        // attempts, does not undo its bookkeeping.
        EXPECT_EQ(count(l), 0);
        EXPECT_EQ(readers_waiting(l), 0u);
        EXPECT_EQ(writers_waiting(l), 0u);
    }
}

// ---- Debugging: owner records ------------------------------------------------------

TEST(RwLockDebug, OwnerTableStaysDense) {
    lock_fixture f(true);
    qel_rw_t *rw = &f.rw;
    qel_rw_enter(rw, RW_READ);
    std::atomic<int> step{0};
    std::atomic<bool> second_owned{false};
    // The shared step counter directs the readers. Each adds one after entering, so 2 means both
    // are in; a reader leaves once the counter reaches its leave_at and then adds one more.
    // Setting it to 3 lets b go and gives 4, while c stays until it is set to 100.
    auto reader = [&](int leave_at) {
        qel_rw_enter(rw, RW_READ);
        step++;
        while (step < leave_at) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        second_owned = second_owned || qel_rw_owned(rw, RW_READ);
        qel_rw_exit(rw);
        step++;
    };
    std::thread b(reader, 3), c(reader, 100);
    ASSERT_TRUE(eventually([&] { return step == 2; }));
    EXPECT_EQ(count(*rw), 3);
    qel_thread_t me = qel_my_thread_id();
    // This thread's record came first, so its removal would leave a gap at the front. The two
    // remaining owners must end up in slots 0 and 1, with slot 2 empty; a zero pid marks a free
    // slot.
    qel_rw_exit(rw);  // the first reader leaves first
    EXPECT_EQ(count(*rw), 2);
    EXPECT_NE(rw->rw_debug->owner[0].pid, me);
    EXPECT_NE(rw->rw_debug->owner[0].pid, 0u);
    EXPECT_NE(rw->rw_debug->owner[1].pid, 0u);
    EXPECT_EQ(rw->rw_debug->owner[2].pid, 0u);
    // The lock still has two read holds, but neither belongs to this thread.
    EXPECT_FALSE(qel_rw_owned(rw, RW_READ)) << "with debugging only holders own the lock";
    step = 3;  // b leaves; c holds on
    ASSERT_TRUE(eventually([&] { return step == 4; }));
    b.join();
    EXPECT_EQ(count(*rw), 1);
    EXPECT_NE(rw->rw_debug->owner[0].pid, 0u);
    EXPECT_EQ(rw->rw_debug->owner[1].pid, 0u);
    step = 100;
    c.join();
    EXPECT_TRUE(second_owned);
    EXPECT_EQ(rw->rw_debug->owner[0].pid, 0u);

    with_frames_inside_one_block([&] { qel_rw_enter(rw, RW_WRITE); });
    // A writer is recorded in the same table as the readers, in slot 0.
    EXPECT_EQ(rw->rw_debug->owner[0].pid, me);
    EXPECT_NE(rw->rw_debug->owner[0].where[0], nullptr) << "the acquire's call stack is kept";
    EXPECT_TRUE(qel_rw_owned(rw, RW_WRITE));
    qel_rw_exit(rw);
    EXPECT_EQ(rw->rw_debug->owner[0].pid, 0u);
}

TEST(RwLockDebug, AllDebugSwitchCoversNewLocks) {
    // The switch is read when a lock is initialised, so it is on just for that call. Left on, it
    // would give debug records to the plain locks of later cases.
    rw_mtx_all_debug = 1;
    qel_rw_t rw;
    qel_rw_init(&rw);
    rw_mtx_all_debug = 0;
    ASSERT_NE(rw.rw_debug, nullptr);
    // No file is open yet; -1 says so because 0 would be a valid descriptor.
    EXPECT_EQ(rw.rw_debug->debug_fd, -1);
    EXPECT_EQ(rw.rw_debug->panic_read_fd, -1);
    EXPECT_EQ(rw.rw_debug->lock_timeouts_active, 0);
    drop_debug(&rw);
}

// Turns literal text into a pattern that matches only itself: "f(x)" becomes "f\(x\)".
std::string escape(const std::string &s) {
    std::string r;
    for (char c : s) {
        if (strchr("\\^$.|?*+()[]{}", c)) r += '\\';
        r += c;
    }
    return r;
}

std::string assertion(const std::string &cond) {
    // The gap allows other output between the failed condition and the panic line.
    return "Assertion failed: " + escape(cond) + "\n.*" + panic_re +
           "Assertion point: file: user_rwlock, line: [0-9]+\n";
}

TEST(RwLockDeathTest, MisusePanics) {
    struct misuse {
        const char *what;
        bool debug;
        // A plain function pointer, so the lambdas in the table cannot capture; all they get is
        // the lock.
        void (*act)(qel_rw_t *);
        std::string message;
    };
    const std::string addr = "0x[0-9a-f]+\n";
    const misuse cases[] = {
        {"read twice", true,
         [](qel_rw_t *rw) {
             // The first hold puts this thread into the owner table, which is how the second
             // attempt is recognised as recursive.
             qel_rw_enter(rw, RW_READ);
             qel_rw_enter(rw, RW_READ);
         },
         panic_re + std::string("Recursive read lock enter: ") + addr},
        {"try read twice", true,
         [](qel_rw_t *rw) {
             qel_rw_enter(rw, RW_READ);
             qel_rw_try_enter(rw, RW_READ);
         },
         panic_re + std::string("Try recursive read lock enter: ") + addr},
        {"release by a non-holder", true,
         [](qel_rw_t *rw) {
             // The helper ends without releasing, which leaves the lock held and its owner record
             // naming a thread other than the one that calls exit.
             std::thread([rw] { qel_rw_enter(rw, RW_READ); }).join();
             qel_rw_exit(rw);
         },
         panic_re + std::string("rw lock released when not held\\?\n")},
        {"write release by a non-holder", true,
         [](qel_rw_t *rw) {
             std::thread([rw] { qel_rw_enter(rw, RW_WRITE); }).join();
             qel_rw_exit(rw);
         },
         panic_re + std::string("rw lock released when not held\\?\n")},
        {"257th reader", true,
         [](qel_rw_t *rw) {
             // 256 readers on record; their ids are never this thread's.
             for (int i = 0; i < QEL_RW_MAX_OWNERS; i++) rw->rw_debug->owner[i].pid = 0x7fff0000u + (unsigned)i;
             // The count has to agree with the filled table; otherwise the lock would report
             // invalid owners instead of a full table.
             rw->rw_lcnt = QEL_RW_MAX_OWNERS;
             qel_rw_enter(rw, RW_READ);
         },
         panic_re + std::string("rw lock at ") + addr.substr(0, addr.size() - 1) + " has exceeded MAX_OWNERS\\.\n"},
        {"owner table out of step", true,
         [](qel_rw_t *rw) {
             // One owner on record while the count still says the lock is free: the acquire must
             // notice that the two disagree.
             rw->rw_debug->owner[0].pid = 0x7fff0000u;
             qel_rw_enter(rw, RW_READ);
         },
         panic_re + std::string("Invalid rw lock owners at ") + addr},
        {"writer table out of step", true,
         [](qel_rw_t *rw) {
             rw->rw_debug->owner[0].pid = 0x7fff0000u;
             qel_rw_enter(rw, RW_WRITE);
         },
         panic_re + std::string("Invalid write lock owners at ") + addr},
        {"release of a free lock", false, [](qel_rw_t *rw) { qel_rw_exit(rw); },
         panic_re + std::string("bad rw_lock\\? ") + addr},
        {"downgrade of a read hold", false,
         [](qel_rw_t *rw) {
             qel_rw_enter(rw, RW_READ);
             qel_rw_downgrade(rw);
         },
         panic_re + std::string("not RWLCK_WRT ") + addr},
        {"bad op", false, [](qel_rw_t *rw) { qel_rw_enter(rw, (qel_rw_op_t)7); },
         panic_re + std::string("bad rwop: 0x7\n")},
        {"bad op for try", false, [](qel_rw_t *rw) { qel_rw_try_enter(rw, RW_ANY); },
         panic_re + std::string("bad rwop: 0x2\n")},
        {"bad op for owned", false, [](qel_rw_t *rw) { qel_rw_owned(rw, (qel_rw_op_t)9); },
         panic_re + std::string("bad rwop: 0x9\n")},
        {"tryupgrade without a hold", false, [](qel_rw_t *rw) { qel_rw_tryupgrade(rw); },
         assertion("qel_rw_owned(rwlck, RW_READ)")},
        {"upgrade without a hold", false, [](qel_rw_t *rw) { qel_rw_upgrade(rw); },
         assertion("qel_rw_owned(rwlck, RW_WRITE)")},
        {"debugging a held lock", false,
         [](qel_rw_t *rw) {
             // Debugging can be switched on only for a free lock; a hold taken earlier would have
             // no owner record.
             qel_rw_enter(rw, RW_READ);
             qel_rw_do_debug(rw);
         },
         assertion("rwlck->rw_lcnt == 0")},
        {"tracing without debugging", false, [](qel_rw_t *rw) { rw_mutex_output_init(rw); },
         assertion("rwlck->rw_debug != NULL")},
        {"arming twice", true,
         [](qel_rw_t *rw) {
             rw_mutex_timeout_panic_init(rw);
             rw_mutex_timeout_panic_init(rw);
         },
         assertion("rwlck->rw_debug->lock_timeouts_active == 0")},
        {"panic file before arming", true, [](qel_rw_t *rw) { rw_mutex_panic_read(rw, (char *)"/dev/null"); },
         assertion("rwlck->rw_debug->lock_timeouts_active == 1")},
    };
    for (const misuse &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets a child process and a new lock, since the first misuse ends the process.
        EXPECT_DEATH(
            {
                report_to_stderr();
                lock_fixture f(c.debug);
                c.act(&f.rw);
            },
            c.message);
    }
}

// ---- Hold-time panic ---------------------------------------------------------------------

// An armed lock whose write hold is made to look `held` seconds old before
// it is released.
void release_after(qel_u32 held, qel_u32 thread_minimum = 0) {
    // The order of the steps matters: the lock is armed before it is taken, and the start time is
    // changed after the acquire, which sets it. The release compares the two times and panics if
    // the hold was too long.
    lock_fixture f(true);
    rw_mutex_timeout_panic_init(&f.rw);
    // Zero stands for no limit of the thread's own, so the lock's default of 18000 seconds
    // applies.
    if (thread_minimum) set_thread_minimum_lock_timeout(thread_minimum);
    qel_rw_enter(&f.rw, RW_WRITE);
    struct timeval now;
    gettimeofday(&now, nullptr);
    f.rw.rw_debug->debug_start = (qel_u32)now.tv_sec - held;
    qel_rw_exit(&f.rw);
    // The quiet rows run in the test process, where the thread's limit would otherwise carry over
    // to the next row.
    set_thread_minimum_lock_timeout(0);
}

TEST(RwLockDeathTest, AWriteHoldPastItsLimitPanicsAtRelease) {
    // A second may pass between back-dating the hold and releasing it.
    struct row {
        qel_u32 held, thread_minimum;
        const char *seconds;
        const char *limit;
    };
    // The limit in force is the larger of the default and the thread's own, as the second row
    // shows. 43198 lies just under the 43200 from which a hold counts as a clock change, and
    // leaves room for the extra second.
    const row panics[] = {
        {18001, 0, "1800[12]", "18000"},
        {20001, 20000, "2000[12]", "20000"},
        {43198, 0, "4319[89]", "18000"},
    };
    for (const row &r : panics) {
        SCOPED_TRACE(r.held);
        EXPECT_DEATH(
            {
                report_to_stderr();
                release_after(r.held, r.thread_minimum);
            },
            std::string(panic_re) + "rw lock held too long \\(" + r.seconds + " seconds, limit is " + r.limit +
                "\\): ");
    }

    struct quiet_row {
        qel_u32 held, thread_minimum;
    };
    // Within the limit, within a thread's larger limit, and apparently so
    // long that the clock must have moved.
    const quiet_row quiet[] = {{17999, 0}, {19999, 20000}, {43200, 0}, {90000, 0}};
    // No child process here: a panic in one of these rows would end the whole test program.
    for (const quiet_row &r : quiet) {
        SCOPED_TRACE(r.held);
        release_after(r.held, r.thread_minimum);
    }

    // Without arming, a long hold passes too.
    lock_fixture f(true);
    qel_rw_enter(&f.rw, RW_WRITE);
    f.rw.rw_debug->debug_start -= 18001;
    qel_rw_exit(&f.rw);
    // The release clears the start time, so 0 means that no hold is being timed.
    EXPECT_EQ(f.rw.rw_debug->debug_start, 0u);
}

TEST(RwLockDeathTest, HoldTimePanicShowsThePanicFileBeforeAndAfter) {
    // An array and not a pointer to a literal, because mkstemp writes the final name into it.
    char path[] = "/tmp/rw_panic_read_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "state one", 9), 9);
    close(fd);
    // The acquire keeps the file's first text and the panic reads the file again, so the report
    // shows the state at both ends of the hold. Reopening for writing truncates the same file, so
    // a descriptor opened earlier sees the new text.
    EXPECT_DEATH(
        {
            report_to_stderr();
            lock_fixture f(true);
            rw_mutex_timeout_panic_init(&f.rw);
            rw_mutex_panic_read(&f.rw, path);
            qel_rw_enter(&f.rw, RW_WRITE);  // reads the file
            FILE *w = fopen(path, "w");
            fputs("state two", w);
            fclose(w);
            f.rw.rw_debug->debug_start -= 18001;
            qel_rw_exit(&f.rw);
        },
        "Old read data for mutex 0x0x[0-9a-f]+:\nstate one\n.*New read data for mutex 0x0x[0-9a-f]+:\nstate "
        "two\n.*rw lock held too long");
    unlink(path);

    stdout_capture out;
    lock_fixture f(true);
    rw_mutex_timeout_panic_init(&f.rw);
    // A file that cannot be opened is reported on standard output, and the lock stays usable with
    // no descriptor set.
    rw_mutex_panic_read(&f.rw, (char *)"/nonexistent/panic_file");
    EXPECT_EQ(f.rw.rw_debug->panic_read_fd, -1);
    EXPECT_NE(out.text().find("rw_mutex_panic_read() open of /nonexistent/panic_file: No such file or directory"),
              std::string::npos);
}

// ---- Lock-hold tracking ------------------------------------------------------------------

TEST(RwLockTracking, CountsHoldsAndReportsOnRequest) {
    lock_fixture f, other;
    stdout_capture out;
    // Tracking follows one lock for the calling thread; its figures are kept as thread-specific
    // data under ct_key.
    qel_rw_ct_start(&f.rw, 0);
    for (int i = 0; i < 3; i++) {
        qel_rw_enter(&f.rw, i == 1 ? RW_WRITE : RW_READ);
        qel_rw_exit(&f.rw);
    }
    qel_rw_enter(&other.rw, RW_READ);  // not the tracked lock
    qel_rw_exit(&other.rw);
    EXPECT_EQ(qel_rw_try_enter(&f.rw, RW_WRITE), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Asked while the lock is held, this gives the age of the current hold. For a lock that is not
    // tracked the answer is zero, even though nothing failed.
    struct timeval held = qel_rw_how_long(&f.rw);
    EXPECT_TRUE(held.tv_sec > 0 || held.tv_usec >= 20000) << held.tv_sec << "." << held.tv_usec;
    struct timeval none = qel_rw_how_long(&other.rw);
    EXPECT_EQ(none.tv_sec, 0);
    EXPECT_EQ(none.tv_usec, 0);
    qel_rw_exit(&f.rw);

    ct_info_t *ct = static_cast<ct_info_t *>(qel_thread_getspecific(ct_key));
    ASSERT_NE(ct, nullptr);
    // Three holds from the loop and one from the try: both ways in are counted, for reading and
    // writing alike, and the other lock adds nothing.
    EXPECT_EQ(ct->ct_count, 4u);
    EXPECT_GE(ct->ct_max_time.tv_usec + ct->ct_max_time.tv_sec * 1000000, 20000);
    // The sum is kept normalised, with whole seconds carried out of the microseconds.
    EXPECT_LT(ct->ct_total_time.tv_usec, 1000000);

    // The argument is the smallest total worth a report. Tracking ends either way, which the
    // cleared lock pointer shows.
    qel_rw_ct_end(1000);  // the total is far below: nothing printed
    EXPECT_EQ(ct->ct_lock, nullptr);
    qel_rw_ct_end(0);  // no longer tracking: nothing either
    EXPECT_EQ(out.text(), "");

    // Reading the first capture restored standard output, so the report needs a new one.
    stdout_capture report;
    // A new start also resets the figures: the report below shows 1 grab, not 5.
    qel_rw_ct_start(&f.rw, 0);
    qel_rw_enter(&f.rw, RW_READ);
    qel_rw_exit(&f.rw);
    qel_rw_ct_end(0);
    std::string text = report.text();
    EXPECT_TRUE(re_search(text,
                          "Lock stats: Last: +0\\.[0-9]{2} Max: +0\\.[0-9]{2} Cumulative: +0\\.[0-9]{2} "
                          "Grabs: +1\n"))
        << text;
    EXPECT_NE(text.find("Entry point: "), std::string::npos) << text;
    EXPECT_NE(text.find("Exit point:  "), std::string::npos) << text;
}

TEST(RwLockTracking, EveryFiveHundredthHoldIsReported) {
    lock_fixture f;
    stdout_capture out;
    // With 3600 in place of 0, the brief holds below stay under the threshold for showing entry
    // and exit stacks.
    qel_rw_ct_start(&f.rw, 3600);
    for (int i = 0; i < 499; i++) {
        qel_rw_enter(&f.rw, RW_READ);
        qel_rw_exit(&f.rw);
    }
    // Ends the first capture after 499 silent holds, so that the next one contains the output of
    // the 500th alone.
    std::string before = out.text();
    EXPECT_EQ(before, "");
    stdout_capture at;
    qel_rw_enter(&f.rw, RW_READ);
    qel_rw_exit(&f.rw);
    std::string text = at.text();
    EXPECT_TRUE(re_search(text, "Lock stats: .* Grabs: +500\n$")) << text;
    EXPECT_EQ(text.find("Entry point"), std::string::npos) << "short holds show no stacks";
    stdout_capture after;
    qel_rw_ct_end(0);  // already reported at this count: not again
    EXPECT_EQ(after.text(), "");
}

}  // namespace
