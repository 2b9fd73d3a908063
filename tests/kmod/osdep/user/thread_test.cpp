/*
 * Checks the mutex, thread, condition variable, completion and semaphore calls of qel_osdep.h with
 * real threads. Thread bodies hand their findings back through the argument pointer or captured
 * locals, which the test reads after joining or waiting for the thread. Misuse that ends the
 * process runs in death tests, whose child calls report_to_stderr first because gtest matches its
 * pattern against standard error. Where a case depends on another thread having begun to wait, it
 * polls the sync_waiting field instead of sleeping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture.h"
#include "qel_osdep.h"

// Exported, so the dynamic symbol table names it.
extern "C" int osdep_test_named_thread(void* arg)
{
    // The name is per-thread data, so this must run on the thread being checked. A thread without
    // a stored name yields "(none)".
    const char* name = static_cast<const char*>(pthread_getspecific(thread_name_key));
    *static_cast<std::string*>(arg) = name ? name : "(none)";
    return 17;
}

// Names the function that called it, as stack text would.
extern "C" __attribute__((noinline)) int osdep_test_caller_name(void* arg)
{
    Dl_info info;
    // noinline keeps a real call here, so the return address lies inside the caller. dladdr then
    // maps it to a symbol, but only one that the dynamic symbol table holds.
    void* from = __builtin_extract_return_addr(__builtin_return_address(0));
    *static_cast<std::string*>(arg) = dladdr(from, &info) && info.dli_sname ? info.dli_sname : "(no name)";
    return 0;
}

namespace {

// Internal linkage keeps this function out of the dynamic symbol table, which forces the fallback
// name built from its address.
int unnamed_thread(void* arg)
{
    return osdep_test_named_thread(arg);
}

const char* const panic_re = "PANIC \\[pid: [0-9]+, thread: [0-9]+\\]: ";

TEST(Mutex, MisuseOfTheHolderPanics)
{
    struct misuse {
        const char* what;
        void (*act)(qel_mutex_t*);
        const char* message;
    };
    // The lambdas capture nothing, so they convert to plain function pointers. Each one sets up
    // the wrong state itself, starting from a free mutex.
    const misuse cases[] = {
        {"enter twice", [](qel_mutex_t* m) { qel_mutex_enter(m); qel_mutex_enter(m); }, "Recursive mutex enter: "},
        {"try-enter while held", [](qel_mutex_t* m) { qel_mutex_enter(m); qel_mutex_try_enter(m); }, "Recursive mutex enter: "},
        {"timed enter while held", [](qel_mutex_t* m) { qel_mutex_enter(m); qel_mutex_timedenter(m, 1); }, "Recursive mutex enter: "},
        {"exit unheld", [](qel_mutex_t* m) { qel_mutex_exit(m); }, "mutex exit: not owner! "},
        {"wait unheld", [](qel_mutex_t* m) { qel_cv_t cv{}; qel_cv_wait(&cv, m); }, "qel_cv_wait 1: not owner! "},
        {"timed wait unheld", [](qel_mutex_t* m) { qel_cv_t cv{}; qel_milli_cv_wait(&cv, m, 10); }, "qel_cv_wait 1: not owner! "},
    };
    for (const misuse& c : cases) {
        SCOPED_TRACE(c.what);
        qel_mutex_t m;
        qel_mutex_init(&m);
        // The statement runs in a child process, so the parent's copy of m stays free. The pattern
        // ends with the mutex address, two newlines and the end of the output, so nothing may be
        // printed after the panic.
        EXPECT_DEATH(
            {
                report_to_stderr();
                c.act(&m);
            },
            std::string(panic_re) + c.message + "0x[0-9a-f]+\n\n$");
    }
}

TEST(Mutex, OwnershipFollowsTheHolder)
{
    qel_mutex_t m{};  // zero-filled is usable
    EXPECT_FALSE(qel_mutex_owned(&m));
    qel_mutex_enter(&m);
    EXPECT_TRUE(qel_mutex_owned(&m));
    int other_try = -1, other_owned = -1, other_timed = -1;
    // Contention needs a second thread, because a try or timed enter by the holder panics instead
    // of returning 0.
    std::thread t([&] {
        other_owned = qel_mutex_owned(&m);
        other_try = qel_mutex_try_enter(&m);
        other_timed = qel_mutex_timedenter(&m, 0);
    });
    t.join();
    EXPECT_EQ(other_owned, 0);
    EXPECT_EQ(other_try, 0);
    EXPECT_EQ(other_timed, 0);
    qel_mutex_exit(&m);
    EXPECT_FALSE(qel_mutex_owned(&m));
    EXPECT_EQ(m.sm_owner, 0UL);
    // A timeout of -1 returns 0 even though the mutex is free, and does not take it: the try on
    // the next line succeeds, where it would panic if this thread were already the owner.
    EXPECT_EQ(qel_mutex_timedenter(&m, -1), 0);
    EXPECT_EQ(qel_mutex_try_enter(&m), 1);
    qel_mutex_exit(&m);
}

TEST(Thread, NameComesFromTheSymbolTable)
{
    std::string name;
    qel_thread_handle_t t = qel_thread_create(osdep_test_named_thread, &name);
    ASSERT_TRUE(qel_valid_thread_id(t));
    int result = 0;
    EXPECT_EQ(qel_thread_join(t, &result), 0);
    // qel_thread_join passes on the routine's return value, 17, separately from its own 0 for
    // success.
    EXPECT_EQ(result, 17);
    EXPECT_EQ(name, "osdep_test_named_thread");

    t = qel_thread_create_custom_stack(unnamed_thread, &name, 256 * 1024);
    ASSERT_TRUE(qel_valid_thread_id(t));
    // This 0 is the result of the wait itself; the routine returns 17 here too.
    EXPECT_EQ(qel_thread_wait(t), 0);
    char expect[32];
    snprintf(expect, sizeof expect, "Static function %p", reinterpret_cast<void*>(unnamed_thread));
    EXPECT_EQ(name, expect);
}

TEST(Thread, StartRoutineIsNamedInStackText)
{
    // dlsym sees only dynamic symbols, the same table that dladdr uses to name the caller below.
    EXPECT_NE(dlsym(RTLD_DEFAULT, "qel_thread_wrapper"), nullptr);
    std::string caller;
    qel_thread_handle_t t = qel_thread_create(osdep_test_caller_name, &caller);
    ASSERT_TRUE(qel_valid_thread_id(t));
    EXPECT_EQ(qel_thread_wait(t), 0);
    EXPECT_EQ(caller, "qel_thread_wrapper");
}

TEST(Thread, CreationFailureIsReported)
{
    stdout_capture cap;
    // A stack of one byte is below the minimum pthreads accepts, so creation fails with EINVAL,
    // whose text is checked below.
    qel_thread_handle_t t = qel_thread_create_custom_stack(unnamed_thread, nullptr, 1);
    std::string out = cap.text();
    EXPECT_FALSE(qel_valid_thread_id(t));
    EXPECT_NE(out.find("Failed to create thread "), std::string::npos) << out;
    EXPECT_NE(out.find(": Invalid argument\n"), std::string::npos) << out;
}

TEST(Thread, NamesDoubleEveryPercent)
{
    struct name_case {
        std::string given;
        std::string stored;
    };
    // In the fifth case 62 characters leave room for one more, but the doubled percent needs two,
    // so the stored name stays at 62.
    const name_case cases[] = {
        {"plain", "plain"},
        {"50%", "50%%"},
        {"%a%b%", "%%a%%b%%"},
        // 63 characters: the doubled text is cut at 63 characters.
        {std::string(60, 'n') + "%xy", std::string(60, 'n') + "%%x"},
        // A '%' whose pair would not fit is dropped, never left single.
        {std::string(62, 'n') + "%", std::string(62, 'n')},
    };
    for (const name_case& c : cases) {
        std::string stored;
        std::thread t([&] {
            // The name goes in as an argument to "%s", so its percent signs arrive as text and not
            // as conversions. Using a new thread leaves the name of the test's own thread alone.
            qel_thread_change_name(0, "%s", c.given.c_str());
            // Copied while the thread still runs, since its thread-specific data may be gone once
            // it ends.
            stored = static_cast<const char*>(pthread_getspecific(thread_name_key));
        });
        t.join();
        EXPECT_EQ(stored, c.stored) << c.given;
    }
}

TEST(Thread, KernelIdIsCachedPerThreadAndRenewedAfterFork)
{
    qel_thread_t mine = qel_my_thread_id();
    EXPECT_EQ(mine, (qel_thread_t)gettid());
    qel_thread_t other = 0;
    std::thread t([&] { other = qel_my_thread_id(); });
    t.join();
    EXPECT_NE(other, mine);
    // fork copies the parent's memory, including any cached id, so the child must look its own up
    // again. It reports through its exit status and leaves with _exit, which skips the parent's
    // exit handlers and buffered output.
    pid_t pid = fork();
    if (pid == 0) {
        qel_thread_t child = qel_my_thread_id();
        _exit(child == (qel_thread_t)gettid() && child != mine ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Thread, MinimumLockTimeoutIsPerThread)
{
    EXPECT_EQ(get_thread_minimum_lock_timeout(), 0u);
    set_thread_minimum_lock_timeout(42);
    // Starts at 1 so that the 0 expected below can only come from the new thread's own setting.
    qel_u32 other = 1;
    std::thread t([&] { other = get_thread_minimum_lock_timeout(); });
    t.join();
    EXPECT_EQ(get_thread_minimum_lock_timeout(), 42u);
    EXPECT_EQ(other, 0u);
    // Later tests may run on this same thread, and the first check above relies on a value of 0.
    set_thread_minimum_lock_timeout(0);
}

TEST(CondVar, TimedWaitEndsAtItsDeadline)
{
    qel_mutex_t m;
    qel_cv_t cv;
    qel_mutex_init(&m);
    qel_cv_init(&cv);
    qel_mutex_enter(&m);
    // Each wait lasts at least its timeout; only a lower bound is checked.
    auto lasted_ms = [](auto wait) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(wait(), ETIMEDOUT);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    // A deadline 999 ms ahead nearly always falls in the next second: from 5.500 s it is 6.499 s.
    // The bound allows 10 ms of slack for clock differences and rounding.
    EXPECT_GE(lasted_ms([&] { return qel_milli_cv_wait(&cv, &m, 999); }), 990);
    // A timeout must still give the mutex back, and the next wait depends on it, since waiting
    // without ownership panics.
    EXPECT_TRUE(qel_mutex_owned(&m));
    EXPECT_GE(lasted_ms([&] { return qel_cv_wait_and_check(&cv, &m, 1200, 0, nullptr, nullptr); }), 1190);
    // An absolute time one second after the clock's origin, so the wait has to end as timed out
    // without a signal.
    struct timespec past = {1, 0};
    EXPECT_EQ(qel_cv_timedwait(&cv, &m, &past), ETIMEDOUT);
    qel_mutex_exit(&m);
}

TEST(CondVar, WaiterHoldsTheMutexAgainAfterAWakeUp)
{
    qel_mutex_t m;
    qel_cv_t cv;
    qel_mutex_init(&m);
    qel_cv_init(&cv);
    bool ready = false;
    std::thread t([&] {
        qel_mutex_enter(&m);
        ready = true;
        qel_cv_signal(&cv);
        qel_mutex_exit(&m);
    });
    qel_mutex_enter(&m);
    // The flag, guarded by m, covers both orders: if the thread signals first, the loop is skipped
    // and the signal is not missed. It also absorbs spurious wake-ups.
    while (!ready)
        EXPECT_EQ(qel_cv_wait_sig(&cv, &m), 0);
    EXPECT_TRUE(qel_mutex_owned(&m));
    qel_mutex_exit(&m);
    t.join();
}

TEST(Sync, CompletionBeforeAndAfterTheWait)
{
    sync_t s;
    sync_init(&s);
    sync_done(&s);
    sync_wait(&s);  // already done: returns at once
    EXPECT_NE(s.sync_tick, 0u);

    sync_reset(&s);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        sync_wait(&s);
        woke = true;
    });
    // Holds back sync_done until the waiter has marked itself as waiting, so this half tests
    // completion after the wait has begun.
    while (__atomic_load_n(&s.sync_waiting, __ATOMIC_RELAXED) != SW_WAITING)
        std::this_thread::yield();
    EXPECT_FALSE(woke);
    sync_done(&s);
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(s.sync_waiting, (qel_u32)SW_DONE);
}

TEST(Sync, WakeUpWithoutCompletionIsAMisuse)
{
    EXPECT_DEATH(
        {
            report_to_stderr();
            static sync_t s;
            sync_init(&s);
            std::thread rearm([] {
                // Once the main thread is marked as waiting, this thread resets the state and
                // signals without calling sync_done. The woken waiter then finds a state other
                // than SW_DONE and its assertion fails. Static storage lets the lambda use s
                // without a capture and keeps it alive for the detached thread.
                while (__atomic_load_n(&s.sync_waiting, __ATOMIC_RELAXED) != SW_WAITING)
                    std::this_thread::yield();
                qel_mutex_enter(&s.sync_mutex);
                sync_reset(&s);
                qel_cv_signal(&s.sync_condvar);
                qel_mutex_exit(&s.sync_mutex);
            });
            rearm.detach();
            sync_wait(&s);
        },
        "Assertion failed: s->sync_waiting == SW_DONE\n.*Assertion point: file: user_thread, line: [0-9]+\n");
}

TEST(Semaphore, CountsAndWaits)
{
    qel_sema_t sp;
    qel_sema_init(&sp, 1, const_cast<char*>("test sema"));
    EXPECT_EQ(qel_sema_tryp(&sp), 1);
    // A failed try leaves the count at 0 and does not take it below.
    EXPECT_EQ(qel_sema_tryp(&sp), 0);
    EXPECT_EQ(sp.sema_val, 0u);

    std::atomic<int> taken{0};
    // The count is 0 here, so both waits need a matching qel_sema_v. The order does not matter,
    // because the count keeps a post made before its wait.
    std::thread t([&] {
        qel_sema_p(&sp);
        qel_sema_p(&sp);
        taken = 2;
    });
    qel_sema_v(&sp);
    qel_sema_v(&sp);
    t.join();
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(sp.sema_val, 0u);
    qel_sema_destroy(&sp);
}

TEST(Mutex, ExcludesAcrossThreads)
{
    qel_mutex_t m;
    qel_mutex_init(&m);
    // A plain long on purpose: only the mutex protects it, and an increment lost to a race would
    // leave the total below 4 * 10000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&] {
            for (int j = 0; j < 10000; j++) {
                qel_mutex_enter(&m);
                counter++;
                qel_mutex_exit(&m);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
}

}  // namespace
