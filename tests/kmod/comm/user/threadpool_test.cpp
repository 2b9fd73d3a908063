// Thread pool: direct hand-off, the queue and its limit, growth and idle
// release (on a clock the test moves), front dispatch, removal, destruction,
// worker names and deferred interrupt work.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel_thdpool.h"

// Each pool test holds workers at a Gate, so that what it queues next stays put while it checks
// the counters, then opens the gate and reads what ran from the shared record. Waits poll the
// pool's own fields instead of sleeping for a guessed time, and tests about elapsed time move a
// tick counter by hand. Pools are destroyed before the gate and other locals their jobs point at
// go out of scope. In the macro, dup2 sends the child's stdout to stderr, because EXPECT_DEATH
// matches its pattern against stderr alone.
#define EXPECT_PANIC(stmt, re) EXPECT_DEATH((dup2(2, 1), stmt), re)

namespace {

using namespace std::chrono_literals;

// Polls f about once a millisecond. The deadline is looked at only after f has failed, so f runs
// at least once. It uses the real steady clock, so moving fake_ticks neither shortens nor extends
// the wait.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Reads one field under pool_mtx and converts it to int. The value may be out of date once the
// lock is dropped, and two calls in one expression are two separate snapshots.
template <class T>
int locked(qel_thdpool_t *p, T qel_thdpool_t::*field) {
    qel_mutex_enter(&p->pool_mtx);
    int v = p->*field;
    qel_mutex_exit(&p->pool_mtx);
    return v;
}

// A gate that jobs wait at until the test opens it.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    // Counts the caller as waiting until it gets through. Since the count falls again on the way
    // out, at_least is meaningful only before release.
    void pass() {
        std::unique_lock<std::mutex> g(mu);
        waiting++;
        cv.notify_all();
        // The predicate covers spurious wakeups and late arrivals: open is never set back, so a
        // job that arrives after release goes straight through.
        cv.wait(g, [&] { return open; });
        waiting--;
    }
    void release() {
        std::lock_guard<std::mutex> g(mu);
        // Set under mu so that a job cannot test open, miss the notify and then sleep for good.
        open = true;
        cv.notify_all();
    }
    bool at_least(int n) {
        std::lock_guard<std::mutex> g(mu);
        return waiting >= n;
    }
};

std::mutex order_mu;
std::vector<long> order;
// The argument is a small number carried in the pointer, not an address; it must not be
// dereferenced.
void record(void *arg) {
    std::lock_guard<std::mutex> g(order_mu);
    order.push_back(reinterpret_cast<long>(arg));
}
void wait_at_gate(void *gate) {
    static_cast<Gate *>(gate)->pass();
}

// Returns a copy made under the lock, so a test can compare it while workers are still appending.
std::vector<long> recorded() {
    std::lock_guard<std::mutex> g(order_mu);
    return order;
}

class Pool : public ::testing::Test {
  protected:
    // The record is a global that outlives each test, so it is emptied here before a test counts
    // entries.
    void SetUp() override {
        std::lock_guard<std::mutex> g(order_mu);
        order.clear();
    }
};

TEST_F(Pool, QueueLimitMakesTheNextDispatcherWait) {
    qel_thdpool_t *p = qel_thdpool_create(1, 1, 1, 0, 3, "tp", nullptr, nullptr);
    Gate gate;
    // Waits for the worker to park, so that the gate job is handed to it and takes up no queue
    // place; the counts below depend on that.
    ASSERT_TRUE(eventually([&] { return locked(p, &qel_thdpool_t::pool_nr_thr_lst) == 1; }));
    ASSERT_EQ(qel_thdpool_dispatch(p, wait_at_gate, &gate), TE_PASS);  // handed to the parked thread
    ASSERT_TRUE(eventually([&] { return gate.at_least(1); }));
    EXPECT_EQ(qel_thdpool_dispatch(p, record, (void *)1), TE_PASS);
    EXPECT_EQ(qel_thdpool_dispatch(p, record, (void *)2), TE_PASS);
    EXPECT_EQ(locked(p, &qel_thdpool_t::pool_queue_elm), 2);
    std::atomic<bool> third_done{false};
    // This dispatch blocks, so it needs its own thread; the test thread must stay free to open the
    // gate.
    std::thread third([&] {
        EXPECT_EQ(qel_thdpool_dispatch(p, record, (void *)3), TE_PASS);
        third_done = true;
    });
    // With a limit of 3, two requests are queued and the third dispatcher waits. Seeing it counted
    // as waiting makes the check of third_done more than a matter of timing.
    ASSERT_TRUE(eventually([&] { return locked(p, &qel_thdpool_t::pool_queue_wait) == 1; }));
    EXPECT_FALSE(third_done);
    gate.release();
    third.join();
    ASSERT_TRUE(eventually([&] { return recorded().size() == 3; }));
    EXPECT_EQ(recorded(), (std::vector<long>{1, 2, 3}));
    qel_thdpool_destroy(p);
}

TEST_F(Pool, DestructionFailsNewAndWaitingDispatchersButFinishesTheQueue) {
    qel_thdpool_t *p = qel_thdpool_create(1, 1, 1, 0, 3, "tp", nullptr, nullptr);
    Gate gate;
    ASSERT_TRUE(eventually([&] { return locked(p, &qel_thdpool_t::pool_nr_thr_lst) == 1; }));
    ASSERT_EQ(qel_thdpool_dispatch(p, wait_at_gate, &gate), TE_PASS);
    ASSERT_TRUE(eventually([&] { return gate.at_least(1); }));
    qel_thdpool_dispatch(p, record, (void *)1);
    qel_thdpool_dispatch(p, record, (void *)2);
    std::atomic<int> waiting_result{-1};
    std::thread waiter([&] { waiting_result = qel_thdpool_dispatch(p, record, (void *)3); });
    ASSERT_TRUE(eventually([&] { return locked(p, &qel_thdpool_t::pool_queue_wait) == 1; }));
    // Destruction blocks while the worker is held at the gate, so it runs on a separate thread.
    std::thread destroyer([&] { qel_thdpool_destroy(p); });
    // The gate is still shut here, so no queue place has come free: the waiter can return only
    // because destruction turned it away.
    waiter.join();
    EXPECT_EQ(waiting_result, TE_FAIL);
    // The destroyer waits for the busy worker; a dispatch now is refused.
    ASSERT_TRUE(eventually([&] { return locked(p, &qel_thdpool_t::pool_started) == 0; }));
    EXPECT_EQ(qel_thdpool_dispatch(p, record, (void *)4), TE_FAIL);
    gate.release();
    destroyer.join();
    // Requests 1 and 2 were queued before destruction began and still run; 3 and 4 were refused
    // and leave no trace.
    EXPECT_EQ(recorded(), (std::vector<long>{1, 2}));
}

TEST_F(Pool, FrontDispatchRunsFirstAndAParkedThreadRunsAtOnce) {
    qel_thdpool_t *p = qel_thdpool_create(1, 1, 1, 0, -1, "tp", nullptr, nullptr);
    Gate gate;
    ASSERT_TRUE(eventually([&] { return locked(p, &qel_thdpool_t::pool_nr_thr_lst) == 1; }));
    qel_thdpool_dispatch(p, wait_at_gate, &gate);
    ASSERT_TRUE(eventually([&] { return gate.at_least(1); }));
    EXPECT_EQ(locked(p, &qel_thdpool_t::pool_queue_elm), 0) << "handed over without the queue";
    qel_thdpool_dispatch(p, record, (void *)1);
    qel_thdpool_dispatch(p, record, (void *)2);
    qel_thdpool_dispatch_front(p, record, (void *)3);
    gate.release();
    ASSERT_TRUE(eventually([&] { return recorded().size() == 3; }));
    EXPECT_EQ(recorded(), (std::vector<long>{3, 1, 2}));
    qel_thdpool_destroy(p);
}

std::atomic<long> arg_sum{0};
// Packs the arguments into decimal digits, so the sum shows both their order and which requests
// ran: 1, 2, 3, 4 gives 1234, and a second run with 5, 6, 7, 8 would make it 6912.
void four_args(void *a, void *b, void *c, void *d) {
    arg_sum += reinterpret_cast<long>(a) * 1000 + reinterpret_cast<long>(b) * 100 + reinterpret_cast<long>(c) * 10 +
               reinterpret_cast<long>(d);
}
// The matchers get a queued request and the caller's search value, and return nonzero for a match.
// For a plain dispatch the cookie is the job's argument.
int cookie_is(void *req, void *arg) {
    return static_cast<thdpool_req_t *>(req)->pool_cookie == arg;
}
// The cast is valid only for a request whose block is a thdpool_req_def_t, as dispatch_arg queues.
int first_arg_is(void *req, void *arg) {
    return static_cast<thdpool_req_def_t *>(req)->req_extra[1] == arg;
}
int is_req(void *req, void *arg) {
    return req == arg;
}

TEST_F(Pool, RemovingQueuedRequests) {
    qel_thdpool_t *p = qel_thdpool_create(1, 1, 1, 0, -1, "tp", nullptr, nullptr);
    Gate gate;
    ASSERT_TRUE(eventually([&] { return locked(p, &qel_thdpool_t::pool_nr_thr_lst) == 1; }));
    qel_thdpool_dispatch(p, wait_at_gate, &gate);
    ASSERT_TRUE(eventually([&] { return gate.at_least(1); }));
    qel_thdpool_dispatch(p, record, (void *)7);
    qel_thdpool_dispatch_arg(p, four_args, (void *)1, (void *)2, (void *)3, (void *)4);
    qel_thdpool_dispatch_arg(p, four_args, (void *)5, (void *)6, (void *)7, (void *)8);
    // The request lives on this stack frame, so it must be out of the queue before the test
    // returns; the removal by address below sees to that.
    thdpool_req_t mine{};
    qel_thdpool_dispatch_req(p, record, &mine);
    EXPECT_EQ(locked(p, &qel_thdpool_t::pool_queue_elm), 4);

    EXPECT_EQ(qel_thdpool_remove_matching(p, cookie_is, (void *)99), nullptr);
    EXPECT_EQ(locked(p, &qel_thdpool_t::pool_queue_elm), 4) << "no match leaves the queue alone";
    EXPECT_EQ(qel_thdpool_remove_matching(p, cookie_is, (void *)7), (void *)7);
    // A trampoline request gives its first argument, never its freed block.
    EXPECT_EQ(qel_thdpool_remove_matching(p, first_arg_is, (void *)5), (void *)5);
    EXPECT_EQ(qel_thdpool_remove_matching(p, is_req, &mine), &mine) << "the caller's own request comes back";
    // Four were queued and three removed, which leaves only the request with arguments 1 to 4.
    EXPECT_EQ(locked(p, &qel_thdpool_t::pool_queue_elm), 1);
    gate.release();
    ASSERT_TRUE(eventually([&] { return arg_sum.load() == 1234; }));
    EXPECT_TRUE(recorded().empty());
    qel_thdpool_destroy(p);
}

// The tick clock the pool reads, moved by the test.
std::atomic<qel_u64> fake_ticks{1000};
qel_u64 fake_now() {
    return fake_ticks.load();
}

TEST_F(Pool, BurstGrowsThePoolAndIdleThreadsGoOneAtATimeAfterTwoMinutes) {
    qel_thdpool_set_clock(fake_now);
    qel_thdpool_t *p = qel_thdpool_create(1, 5, 1, 0, -1, "tp", nullptr, nullptr);
    Gate gate;
    // Each job holds its thread, so five jobs at the gate at once prove that the pool grew from
    // one thread to its maximum of five.
    for (int i = 0; i < 5; i++) qel_thdpool_dispatch(p, wait_at_gate, &gate);
    ASSERT_TRUE(eventually([&] { return gate.at_least(5); }));
    EXPECT_EQ(locked(p, &qel_thdpool_t::pool_active_thr), 5);
    EXPECT_EQ(locked(p, &qel_thdpool_t::pool_hist_max_thr), 5);
    gate.release();
    ASSERT_TRUE(eventually([&] { return locked(p, &qel_thdpool_t::pool_nr_thr_lst) == 5; }));
    // Before two minutes nothing goes; after them, one per housekeeping step.
    auto one_request = [&](long tag) {
        // Taken before the dispatch, so the wait below is for this request's own entry and not an
        // earlier one.
        size_t before = recorded().size();
        qel_thdpool_dispatch(p, record, (void *)tag);
        ASSERT_TRUE(eventually([&] { return recorded().size() == before + 1; }));
        // Waits until every live thread is parked again, so that exits set off by this request
        // have settled before the caller reads the thread count.
        ASSERT_TRUE(eventually(
            [&] { return locked(p, &qel_thdpool_t::pool_nr_thr_lst) == locked(p, &qel_thdpool_t::pool_active_thr); }));
    };
    one_request(1);
    EXPECT_EQ(locked(p, &qel_thdpool_t::pool_active_thr), 5);
    // Moves the clock 121 seconds, just past the two-minute limit: 121 million microseconds times
    // the ticks in each.
    fake_ticks += 121ull * 1000000ull * qel_get_usec_ticks();
    std::vector<int> active;
    for (int i = 0; i < 6; i++) {
        one_request(10 + i);
        active.push_back(locked(p, &qel_thdpool_t::pool_active_thr));
    }
    // Each step lets one go; a thread let go runs one more step on its way
    // out, so the idle threads leave in a chain until fewer than two are parked.
    EXPECT_LT(active.front(), 5);
    // One is the pool's minimum. Whether one or two threads remain depends on timing, so the test
    // accepts both.
    EXPECT_GE(active.back(), 1);
    EXPECT_LE(active.back(), 2);
    // Five starts plus the exits: 9 if one thread is left, 8 if two are.
    EXPECT_EQ(locked(p, &qel_thdpool_t::pool_thr_thrash), 5 + (5 - active.back())) << "each start and exit counted";
    qel_thdpool_destroy(p);
    // The clock is put back only after destroy, when no worker of this pool can still be reading
    // it.
    qel_thdpool_set_clock(nullptr);
}

TEST_F(Pool, FixedPoolNeitherGrowsNorShrinks) {
    qel_thdpool_set_clock(fake_now);
    qel_thdpool_t *p = qel_thdpool_create(2, 2, 1, 0, -1, "tp", nullptr, nullptr);
    Gate gate;
    // Two jobs occupy both threads and the other four stay queued. The gate stays open once
    // released, so those four then pass without stopping.
    for (int i = 0; i < 6; i++) qel_thdpool_dispatch(p, wait_at_gate, &gate);
    ASSERT_TRUE(eventually([&] { return gate.at_least(2); }));
    EXPECT_EQ(locked(p, &qel_thdpool_t::pool_active_thr), 2);
    gate.release();
    ASSERT_TRUE(eventually([&] { return locked(p, &qel_thdpool_t::pool_nr_thr_lst) == 2; }));
    fake_ticks += 1000ull * 1000000ull * qel_get_usec_ticks();
    qel_thdpool_dispatch(p, record, (void *)1);
    ASSERT_TRUE(eventually([&] { return recorded().size() == 1; }));
    EXPECT_EQ(locked(p, &qel_thdpool_t::pool_active_thr), 2);
    qel_thdpool_destroy(p);
    qel_thdpool_set_clock(nullptr);
}

std::mutex name_mu;
std::string seen_name;
// Runs as a pool job, so it sees the name its worker carries while running it. A missing name
// leaves seen_name empty, and the polling test then times out.
void note_name(void *) {
    std::lock_guard<std::mutex> g(name_mu);
    const char *n = static_cast<const char *>(pthread_getspecific(thread_name_key));
    seen_name = n ? n : "";
}
void note_name_args(void *a, void *, void *, void *) {
    note_name(a);
}

TEST_F(Pool, WorkersAreNamedAfterThePoolAndTheFunction) {
    qel_thdpool_t *p = qel_thdpool_create(1, 1, 1, 0, -1, "namepool", nullptr, nullptr);
    // The pool sees the trampoline as the function to run, so the worker is named after that and
    // not after note_name_args.
    qel_thdpool_dispatch_arg(p, note_name_args, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(name_mu);
        return !seen_name.empty();
    }));
    {
        std::lock_guard<std::mutex> g(name_mu);
        EXPECT_EQ(seen_name, "namepool:qel_dispatch_arg_cb") << "a function of the shared library, by name";
        // Cleared so that the next wait cannot be satisfied by the first job's name.
        seen_name.clear();
    }
    qel_thdpool_dispatch(p, note_name, nullptr);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(name_mu);
        return !seen_name.empty();
    }));
    char expect[64];
    // note_name is in an unnamed namespace and so has internal linkage, which keeps it out of the
    // dynamic symbol table.
    snprintf(expect, sizeof expect, "namepool:%p", reinterpret_cast<void *>(note_name));
    // Held until the test ends, through destroy as well. That cannot deadlock, because no job that
    // takes name_mu is left by then.
    std::lock_guard<std::mutex> g(name_mu);
    EXPECT_EQ(seen_name, expect) << "a function unknown to the dynamic symbol table, by address";
    qel_thdpool_destroy(p);
}

TEST(PoolArgs, BadArgumentsPanic) {
    EXPECT_PANIC(qel_thdpool_create(0, 1, 1, 0, -1, "x", nullptr, nullptr), "min_thr > 0");
    EXPECT_PANIC(qel_thdpool_create(2, 1, 1, 0, -1, "x", nullptr, nullptr), "min_thr <= max_thr");
    EXPECT_PANIC(qel_thdpool_create(1, 1, 0, 0, -1, "x", nullptr, nullptr), "req_thr_ratio > 0");
    // Just outside the accepted values on each side: 2 is the smallest limit and -1 the only
    // negative allowed. The bars in the pattern are escaped because a bare one means alternation.
    for (int q : {0, 1, -2})
        EXPECT_PANIC(qel_thdpool_create(1, 1, 1, 0, q, "x", nullptr, nullptr), "q_size == -1 \\|\\| q_size >= 2");
}

// ---- Deferred interrupt work -----------------------------------------------------

std::atomic<int> handler_runs{0};
std::atomic<int> more_rounds{0};
// Asks for another run while more_rounds is positive before the decrement. Starting from 3 it
// returns 1, 1, 1, 0, so four runs; the counter ends at -1 and must be set again before reuse.
int handler(void *) {
    handler_runs++;
    return more_rounds-- > 0 ? 1 : 0;
}

TEST(Deferred, HandlerRunsInTheCallerThenInThePoolUntilItsBudgetIsUsed) {
    qel_thdpool_set_clock(fake_now);
    qel_thdpool_t *p = qel_thdpool_create(1, 2, 1, 0, -1, "tdrv", nullptr, nullptr);
    tdrv_isr_pend_t isr;
    tdrv_init_isr_ctrl(&isr, p, 0, handler, nullptr, 100, 4);
    more_rounds = 0;
    EXPECT_EQ(tdrv_do_isr_isrctx(&isr), 0) << "done in the caller's context";
    EXPECT_EQ(handler_runs, 1);
    // The clock never reaches the budget: a handler with more work runs on in the pool.
    more_rounds = 3;
    // The caller makes one run, is told there is more, and leaves the rest to the pool. The pool
    // makes three, so handler_runs goes from 1 to 5.
    EXPECT_EQ(tdrv_do_isr_isrctx(&isr), 1);
    ASSERT_TRUE(eventually([&] {
        qel_mutex_enter(&isr.int_mtx);
        // Both fields are read under int_mtx as one snapshot. Idle means no pool request is
        // outstanding and no work is pending, so the counters below have settled and isr may go
        // out of scope.
        bool idle = isr.int_thrreq == 0 && isr.int_work == 0;
        qel_mutex_exit(&isr.int_mtx);
        return idle && handler_runs == 5;
    }));
    EXPECT_EQ(isr.int_run_isr, 2u);
    EXPECT_EQ(isr.int_run_thd, 3u);
    EXPECT_EQ(isr.int_yield, 0u);
    qel_thdpool_destroy(p);
    qel_thdpool_set_clock(nullptr);
}

std::atomic<int> budget_runs{0};
// Moves the fake clock 200 microseconds in each run and asks for more on runs 1 to 3; run 4
// returns 0 and ends the work.
int slow_handler(void *) {
    budget_runs++;
    fake_ticks += 200ull * qel_get_usec_ticks();  // each run uses up a 100 us budget
    return budget_runs < 4 ? 1 : 0;
}

TEST(Deferred, ABudgetUsedUpRequeuesThePoolPartOnce) {
    qel_thdpool_set_clock(fake_now);
    qel_thdpool_t *p = qel_thdpool_create(1, 1, 1, 0, -1, "tdrv", nullptr, nullptr);
    tdrv_isr_pend_t isr;
    tdrv_init_isr_ctrl(&isr, p, 0, slow_handler, nullptr, 100, 4);
    // Goes straight to the pool with no run in the caller, so all four runs count in int_run_thd.
    tdrv_queue_isr_thdctx(&isr);
    ASSERT_TRUE(eventually([&] { return budget_runs == 4; }));
    // budget_runs reaches 4 inside the handler, before the pool part has finished its bookkeeping,
    // so a second wait is needed before the counters are read.
    ASSERT_TRUE(eventually([&] {
        qel_mutex_enter(&isr.int_mtx);
        bool idle = isr.int_thrreq == 0 && isr.int_work == 0;
        qel_mutex_exit(&isr.int_mtx);
        return idle;
    }));
    EXPECT_EQ(isr.int_run_thd, 4u);
    EXPECT_EQ(isr.int_yield, 4u) << "each run used its budget and re-queued the pool part";
    qel_thdpool_destroy(p);
    qel_thdpool_set_clock(nullptr);
}

}  // namespace
