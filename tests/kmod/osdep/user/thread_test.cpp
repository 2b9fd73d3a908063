#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "capture.h"
#include "qel_osdep.h"

namespace {

const char* const panic_re = "PANIC \\[pid: [0-9]+, thread: [0-9]+\\]: ";

TEST(Mutex, MisuseOfTheHolderPanics)
{
    struct misuse {
        const char* what;
        void (*act)(qel_mutex_t*);
        const char* message;
    };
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
        char addr[32];
        snprintf(addr, sizeof addr, "%p", static_cast<void*>(&m));
        EXPECT_DEATH(
            {
                report_to_stderr();
                c.act(&m);
            },
            std::string(panic_re) + c.message + addr + "\n\n$");
    }
}

TEST(Mutex, OwnershipFollowsTheHolder)
{
    qel_mutex_t m{};  // zero-filled is usable
    EXPECT_FALSE(qel_mutex_owned(&m));
    qel_mutex_enter(&m);
    EXPECT_TRUE(qel_mutex_owned(&m));
    int other_try = -1, other_owned = -1, other_timed = -1;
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
    EXPECT_EQ(qel_mutex_timedenter(&m, -1), 0);
    EXPECT_EQ(qel_mutex_try_enter(&m), 1);
    qel_mutex_exit(&m);
}

}  // namespace
