/*
 * Checks the text that the print, log, panic and stack calls produce. Printing cases send
 * descriptor 1 to a memory file through stdout_capture, make their calls, and match the whole
 * captured text against a pattern built from prefix_re. Cases that end the process, or that change
 * its /etc and time zone, run in a child started by a gtest death test; the panic and error cases
 * there route standard output to standard error, where the pattern is checked. Reading a capture
 * also ends it, so text() comes after the last print of a case. Thread names are set in threads
 * made for the purpose, which keeps the main thread unnamed for the other cases.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "qel_osdep.h"
#include "stack_block.h"

// Exported helpers, so that stack text can name them.
extern "C" __attribute__((noinline)) void osdep_test_stack_probe(char* buf, int size, int start)
{
    // This call needs a frame of its own on the stack: TextNamesExportedFunctions expects this
    // function's name directly after qel_getstack.
    qel_getstack(buf, size, ":", start);
    __asm__ volatile("" ::: "memory");  // keep the call from becoming a tail call
}

extern "C" __attribute__((noinline)) void osdep_test_caller_probe(void** got, void** expect)
{
    // Both lookups must give the address this probe returns to, which the compiler builtin
    // supplies independently of the code under test.
    got[0] = qel_get_caller();
    got[1] = qel_get_callern(2);
    expect[0] = __builtin_return_address(0);
    __asm__ volatile("" ::: "memory");
}

namespace {

const std::string date_re = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
const std::string zone_re = " [A-Za-z0-9+-]+";
// Date and time, two digits of hundredths, the zone, the thread id in braces, and a closing space.
// Braces are escaped here because a bare "{n}" is a repeat count in an extended expression, as in
// " {10}" further down.
const std::string prefix_re = date_re + "\\.[0-9]{2}" + zone_re + " \\{[0-9]+\\} ";

bool matches(const std::string& text, const std::string& re)
{
    // The match is anchored at both ends, so stray output before or after the expected text fails
    // a case too.
    return re_match(text, re);
}

TEST(Print, TimestampPrefixThenMessage)
{
    stdout_capture cap;
    qel_print("hello %d\n", 42);
    // The prefix belongs to the call, not to the line: this text has two lines and gets one
    // prefix.
    qel_print_no_evt("two\nlines\n");
    std::string out = cap.text();
    EXPECT_TRUE(matches(out, prefix_re + "hello 42\n" + prefix_re + "two\nlines\n")) << out;
}

TEST(Print, NamedThreadShowsItsNameOnce)
{
    std::string out;
    std::thread t([&] {
        // The name is itself a format: "work%s" with "er%1" gives "worker%1". A "%" that arrives
        // through an argument has to survive as plain text.
        qel_thread_change_name(0, "work%s", "er%1");
        stdout_capture cap;
        qel_print("x\n");
        out = cap.text();
    });
    t.join();
    // The stored name "worker%%1" fills 9 of its 19 columns; printing turns
    // "%%" back into one "%".
    EXPECT_TRUE(matches(out, prefix_re + "\\{worker%1 {10} \\} x\n")) << out;
}

// Prints within the same second share the date text; the rest of the prefix
// still follows the thread's name as it changes.
TEST(Print, PrefixFollowsRenamesWithinASecond)
{
    std::string out;
    std::thread t([&] {
        stdout_capture cap;
        qel_print("1\n");
        qel_thread_change_name(0, "first");
        qel_print("2\n");
        qel_thread_change_name(0, "second");
        qel_print("3\n");
        out = cap.text();
    });
    t.join();
    // Names are padded to 19 columns: "first" takes 5 and leaves 14 spaces, "second" takes 6 and
    // leaves 13.
    EXPECT_TRUE(matches(out, prefix_re + "1\n" + prefix_re + "\\{first {14} \\} 2\n" + prefix_re +
                                 "\\{second {13} \\} 3\n"))
        << out;
}

TEST(Print, LongFormatGetsItsPrefixSeparately)
{
    // The format alone is 1103 characters long. All 1100 letters must come out behind a single
    // prefix, where the asynchronous path would cut the message.
    std::string fmt = std::string(1100, 'a') + "%d\n";
    stdout_capture cap;
    qel_print(fmt.c_str(), 5);
    std::string out = cap.text();
    EXPECT_TRUE(matches(out, prefix_re + std::string(1100, 'a') + "5\n")) << out.substr(0, 80);
}

TEST(Print, UntimedCallsHaveNoPrefix)
{
    stdout_capture cap;
    qel_cprint("plain %s|", "c");
    // The switch is global to the process, so it has to go back to 1 before the case ends; later
    // cases expect their prefix.
    qel_print_use_timestamp = 0;
    qel_print("untimed|");
    qel_print_use_timestamp = 1;
    qel_print_online("online\n");
    std::string out = cap.text();
    EXPECT_TRUE(matches(out, "plain c\\|untimed\\|" + prefix_re + "online\n")) << out;
}

TEST(Print, PrefixIsWholeOrEmpty)
{
    char full[1024];
    int len = fmt_centi_sec_date_time(full, sizeof full);
    ASSERT_GT(len, 0);
    ASSERT_TRUE(matches(full, prefix_re)) << full;
    // The length of a full prefix depends on the zone and the thread id, so the sizes are derived
    // from a real one. With "UTC" and a six-digit id, len is 36 and without_centis 33: size 33 has
    // no room for the terminator and gives an empty text, 34 to 36 lose only the hundredths, and
    // 37 holds everything.
    const int without_centis = len - 3;
    struct size_case {
        int size;
        const char* expect;  // "full", "nocentis" or "empty"
    };
    const size_case cases[] = {
        {8, "empty"},                    // the date does not fit
        {without_centis, "empty"},       // the thread id does not fit
        {without_centis + 1, "nocentis"},
        {len, "nocentis"},               // fewer than 4 bytes left for ".cc"
        {len + 1, "full"},
    };
    for (const size_case& c : cases) {
        // The buffer has exactly the size under test and starts without a zero byte, so the string
        // built below depends on a terminator being written even when the prefix is left empty.
        std::vector<char> buf((size_t)c.size, 'x');
        int got = fmt_centi_sec_date_time(buf.data(), buf.size());
        std::string text(buf.data());
        EXPECT_EQ(got, (int)text.size()) << c.size;
        if (!strcmp(c.expect, "empty"))
            EXPECT_EQ(got, 0) << c.size;
        else if (!strcmp(c.expect, "nocentis"))
            EXPECT_TRUE(matches(text, date_re + zone_re + " \\{[0-9]+\\} ")) << c.size << ": " << text;
        else
            EXPECT_TRUE(matches(text, prefix_re)) << c.size << ": " << text;
    }
}

// Gives the process a private, empty /etc and, when `target` is set, an
// /etc/localtime link to it; then prints once and exits 0 when the prefix
// shows `zone`.
[[noreturn]] void print_with_localtime(const char* target, const char* zone)
{
    // The order matters: the new mount namespace comes first, then private propagation, so that
    // the tmpfs over /etc stays invisible to the rest of the system. This needs the privilege to
    // mount; without it the child exits with 97 and the case fails.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("osdep", "/etc", "tmpfs", 0, nullptr) != 0) {
        fprintf(stderr, "cannot set up a private /etc\n");
        _exit(97);
    }
    if (target && symlink(target, "/etc/localtime") != 0)
        _exit(98);
    // The zone comes from the link alone: a zone named in the environment
    // (which the C library would otherwise honour) is not the answer.
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    stdout_capture cap;
    qel_print("zone\n");
    std::string out = cap.text();
    bool ok = matches(out, date_re + "\\.[0-9]{2} " + zone + " \\{[0-9]+\\} zone\n");
    if (!ok)
        fprintf(stderr, "%s", out.c_str());
    _exit(ok ? 0 : 1);
}

TEST(Print, ZoneFollowsTheLocaltimeLink)
{
    struct zone_case {
        const char* target;
        const char* zone;
    };
    // TZ names Tokyo in each child, so the two "UTC" rows show that the environment is overruled,
    // while the last row shows the zone set through TZ left in place.
    const zone_case cases[] = {
        {nullptr, "UTC"},
        {"/usr/share/zoneinfo/Asia/Tokyo", "JST"},
        {"/elsewhere/Asia/Tokyo", "UTC"},
        {"/usr/share/zoneinfo/", "JST"},  // no zone name: the zone stays as it was
    };
    for (const zone_case& c : cases) {
        SCOPED_TRACE(c.target ? c.target : "(no link)");
        EXPECT_EXIT(print_with_localtime(c.target, c.zone), ::testing::ExitedWithCode(0), "");
    }
}

TEST(Print, DelayPrintLimitsTheRate)
{
    stdout_capture cap;
    qel_u32 last = 0;
    EXPECT_EQ(qel_delay_print(&last, 100, "one %d|", 1), 1);
    EXPECT_NE(last, 0u);
    EXPECT_EQ(qel_delay_print(&last, 100, "two|"), 0);
    qel_u32 never = 0;
    EXPECT_EQ(qel_delay_print(&never, 0, "three|"), 1);
    // Moves the last print 101 units back, past the interval of 100, so the case needs no sleep.
    last -= 101;
    EXPECT_EQ(qel_delay_print(&last, 100, "four|"), 1);
    EXPECT_EQ(cap.text(), "one 1|three|four|");
}

TEST(Print, DebugCategoriesFollowTheirSwitch)
{
    EXPECT_STREQ(sysmgr_debug_prints_table[vvremotecopy_debug_prints].dbg_print_name, "vvrmtcpydbgprints");
    EXPECT_STREQ(sysmgr_debug_prints_table[last_debug_prints].dbg_print_name, "lastdbgprints");
    // Each row's index must equal its category number, since the table is indexed by category.
    for (int i = 0; i < QEL_DEBUG_PRINTS_COUNT; i++) {
        EXPECT_EQ(sysmgr_debug_prints_table[i].sysmgr_debug_print, i);
        EXPECT_EQ(sysmgr_debug_prints_table[i].dbg_print_on, sysmgr_debug_prints_table[i].dbg_print_default);
    }
    stdout_capture cap;
    qel_print_debug(ld_debug_prints, "off\n");
    qel_print_debug(online_promote_debug_prints, "on\n");
    qel_print_debug(last_debug_prints, "off\n");
    EXPECT_TRUE(matches(cap.text(), prefix_re + "on\n"));
}

TEST(Print, TextLogWrapsWhenAnEntryMightNotFit)
{
    char storage[1100];
    qel_logbuf_t l{};
    l.start = l.end = storage;
    l.len = sizeof storage;
    qel_mutex_init(&l.lock);

    qel_print_to_log(&l, "first %d;", 1);
    EXPECT_EQ(std::string(storage), "first 1;");
    EXPECT_EQ(l.end, storage + 8);
    std::string big(700, 'b');
    qel_print_to_log(&l, "%s", big.c_str());  // cut to 511 characters
    EXPECT_EQ(l.end, storage + 8 + 511);
    // One unbroken string: each entry starts on the terminator of the one before, 8 + 511
    // characters in all.
    EXPECT_EQ(strlen(storage), 8u + 511u);
    qel_print_to_log(&l, "second;");  // 580 bytes left: still room
    EXPECT_EQ(l.rollover_cnt, 0);
    qel_print_to_log(&l, "third;");   // 573 bytes left... then 566
    EXPECT_EQ(l.rollover_cnt, 0);
    // Leaves 512 bytes, one of them for the terminator. The entry is short, but the decision to
    // wrap allows for the longest possible one.
    l.end = storage + sizeof storage - 512;  // room of 511: wraps
    qel_print_to_log(&l, "wrapped;");
    EXPECT_EQ(l.rollover_cnt, 1);
    EXPECT_EQ(std::string(storage, 8), "wrapped;");
    EXPECT_EQ(l.end, storage + 8);
}

TEST(Print, PanicReportsAndAborts)
{
    EXPECT_DEATH(
        {
            report_to_stderr();
            qel_panic("boom %d", 7);
        },
        "^PANIC \\[pid: [0-9]+, thread: [0-9]+\\]: boom 7\n$");
}

TEST(Print, AssertionReportsConditionAndPoint)
{
    // Asking for zero slots breaks the n >= 1 precondition of qel_pcstk.
    EXPECT_DEATH(
        {
            report_to_stderr();
            void* pcs[1];
            qel_pcstk(0, pcs);
        },
        "Assertion failed: n >= 1\nPANIC \\[pid: [0-9]+, thread: [0-9]+\\]: Assertion point: file: "
        "user_glue, line: [0-9]+\n\n$");
}

TEST(Print, PanicWithoutCoreParksOnlyTheCaller)
{
    // With cores turned off, the panicking thread stops while the process lives on. The main
    // thread polls for up to 10 seconds (1000 times 10 ms), and status 3 can only come from its
    // own _exit.
    EXPECT_EXIT(
        {
            report_to_stderr();
            qel_init_panic(0);
            EXPECT_EQ(qel_show_panic(), 0);
            qel_thread_handle_t t = qel_thread_create_detached(
                [](void*) -> int { qel_panic("parked"); }, nullptr);
            for (int i = 0; i < 1000 && __atomic_load_n(&panic_count, __ATOMIC_RELAXED) == 0; i++)
                qel_milli_sleep(10);
            _exit(qel_valid_thread_id(t) && panic_count == 1 ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "PANIC \\[pid: [0-9]+, thread: [0-9]+\\]: parked\n");
}

TEST(Print, DeathWritesItsErrorAndExits)
{
    EXPECT_EXIT(
        {
            report_to_stderr();
            qel_death("bad %s", "thing");
        },
        ::testing::ExitedWithCode(255), "^\nERROR :\tbad thing\n$");
}

TEST(Stack, CallerAndCallSites)
{
    void* got[2];
    void* expect[1];
    osdep_test_caller_probe(got, expect);
    EXPECT_EQ(got[0], expect[0]);
    EXPECT_EQ(got[1], expect[0]);
    EXPECT_EQ(qel_get_callern(0), nullptr);
    EXPECT_EQ(qel_get_callern(100000), nullptr);

    void* pcs[3] = {&pcs, &pcs, &pcs};
    qel_pcstk(3, pcs);
    EXPECT_NE(pcs[0], nullptr);
}

TEST(Stack, TextNamesExportedFunctions)
{
    with_frames_inside_one_block([] {
        char buf[1024];
        osdep_test_stack_probe(buf, sizeof buf, 0);
        // Searching backwards from position 0 is a prefix test: the innermost function comes
        // first, with the separator the probe passed.
        EXPECT_EQ(std::string(buf).rfind("qel_getstack:osdep_test_stack_probe:", 0), 0u) << buf;

        memset(buf, 'x', sizeof buf);
        // Skipping 20 frames goes past the end of the stack; the result must be an empty string,
        // not the old buffer content.
        osdep_test_stack_probe(buf, sizeof buf, 20);
        EXPECT_STREQ(buf, "");

        char small[8];
        // Eight bytes cannot hold even the first name, so the text is cut and must still be
        // terminated.
        osdep_test_stack_probe(small, sizeof small, 0);
        EXPECT_LT(strlen(small), sizeof small);

        stdout_capture cap;
        qel_printstack_str("stack: ");
        std::string out = cap.text();
        EXPECT_TRUE(matches(out, prefix_re + "stack: qel_printstack_str:.*\n")) << out;
    });
}

TEST(Stack, NoSymbolLookupInThisBuild)
{
    stdout_capture cap;
    char name[16];
    EXPECT_EQ(qel_get_ksymbol(name, sizeof name, 0x1234), 0);
    qel_print_symbol(0x1234);
    // Both calls print the same notice, which is why it is expected twice.
    EXPECT_TRUE(matches(cap.text(), prefix_re + "link with cli-lib for ksymbol.\n" + prefix_re +
                                        "link with cli-lib for ksymbol.\n"));
}

}  // namespace
