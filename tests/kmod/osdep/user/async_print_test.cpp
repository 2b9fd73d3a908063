#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "capture.h"
#include "qel_osdep.h"

// The asynchronous printer cannot be stopped once started, so every case
// runs in a child process of its own. A child reports a failure on standard
// error and exits with status 1.
namespace {

const std::string prefix_re =
    "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{2} [A-Za-z0-9+-]+ \\{[0-9]+\\} ";

[[noreturn]] void finish(bool ok, const std::string& why)
{
    if (!ok)
        fprintf(stderr, "%s\n", why.c_str());
    _exit(ok ? 0 : 1);
}

TEST(AsyncPrint, MessagesPassThroughTheRing)
{
    EXPECT_EXIT(
        {
            int fd = memfd_create("out", 0);
            fflush(stdout);
            dup2(fd, 1);
            qel_setup_async_printing(0);
            qel_print("first %d\n", 1);
            std::string long_text(2000, 'L');
            qel_cprint("%s\n", long_text.c_str());  // cut to 1023 characters
            qel_cprint("|end\n");
            std::string fmt = std::string(1100, 'f') + "\n";
            qel_print(fmt.c_str());  // prefix queued on its own, message cut
            qel_wait_for_async_prt_flush(20000000);
            std::string out = read_fd(fd);
            std::string want = prefix_re + "first 1\n" + std::string(1023, 'L') + "\\|end\n" + prefix_re +
                               std::string(1023, 'f');
            finish(re_match(out, want), out.substr(0, 200));
        },
        ::testing::ExitedWithCode(0), "");
}

// A thread name holding "%" reaches the ring with one "%", as on the direct
// path.
TEST(AsyncPrint, ThreadNameWithPercentThroughTheRing)
{
    EXPECT_EXIT(
        {
            int fd = memfd_create("out", 0);
            fflush(stdout);
            dup2(fd, 1);
            qel_setup_async_printing(0);
            qel_thread_change_name(0, "w%%1");
            qel_print("named\n");
            qel_wait_for_async_prt_flush(20000000);
            std::string out = read_fd(fd);
            finish(re_match(out, prefix_re + "\\{w%1 {15} \\} named\n"), out);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(AsyncPrint, StartingTwicePanics)
{
    EXPECT_DEATH(
        {
            report_to_stderr();
            qel_setup_async_printing(0);
            qel_setup_async_printing(0);
        },
        "Assertion failed: qel_prt_async == 0\nPANIC \\[pid: [0-9]+, thread: [0-9]+\\]: "
        "Assertion point: file: user_glue, line: [0-9]+\n\n$");
}

TEST(AsyncPrint, PanicReportLeavesThroughThePrinter)
{
    EXPECT_DEATH(
        {
            report_to_stderr();
            qel_setup_async_printing(0);
            qel_print("before\n");
            qel_panic("through the ring");
        },
        "before\nPANIC \\[pid: [0-9]+, thread: [0-9]+\\]: through the ring\n$");
}

[[noreturn]] void stalled_sink_child()
{
    int p[2];
    if (pipe(p) != 0)
        finish(false, "pipe");
    fflush(stdout);
    dup2(p[1], 1);
    close(p[1]);
    qel_prt_ticks_maxwait = 300000;
    qel_setup_async_printing(0);

    const int total = 600;
    const std::string pad(990, 'x');
    int waits_at_first_drop = -1;
    for (int i = 0; i < total; i++) {
        qel_cprint("m%04d %s\n", i, pad.c_str());
        if (waits_at_first_drop < 0) {
            qel_mutex_enter(&qel_prt_mtx);
            if (qel_prt_dropped_total > 0)
                waits_at_first_drop = qel_prt_waitcnt;
            qel_mutex_exit(&qel_prt_mtx);
        }
    }

    // The sink stays stalled for the whole loop: after the first drop no
    // writer waited again.
    qel_mutex_enter(&qel_prt_mtx);
    int dropped = qel_prt_dropped_total;
    int waits = qel_prt_waitcnt;
    qel_mutex_exit(&qel_prt_mtx);
    if (dropped == 0 || waits != waits_at_first_drop)
        finish(false, "dropped " + std::to_string(dropped) + ", waits " + std::to_string(waits) +
                          ", waits at the first drop " + std::to_string(waits_at_first_drop));

    // Drain the sink until every message that was not dropped, and the
    // reports of all drops, have arrived. Drops are reported after the next
    // batch: a message sent once the ring has drained makes one.
    const std::string report_re = "^" + prefix_re + "(\\{[^}]* \\} )?Dropped ([0-9]+) messages\\.$";
    std::string pending;
    char buf[65536];
    int received = 0, reported = 0, last = -1;
    bool tail_sent = false;
    for (int idle = 0; received + dropped < total || reported < dropped;) {
        struct pollfd pfd = {p[0], POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) {
            if (++idle > 300)
                finish(false, "stuck after " + std::to_string(received) + " messages and " +
                                  std::to_string(reported) + " reported drops");
            qel_mutex_enter(&qel_prt_mtx);
            bool drained = qel_prt_bufread == qel_prt_bufwrite;
            qel_mutex_exit(&qel_prt_mtx);
            if (drained && !tail_sent) {
                qel_cprint("tail\n");
                tail_sent = true;
            }
            continue;
        }
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0)
            finish(false, "sink closed");
        pending.append(buf, (size_t)n);
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            std::string count;
            int seq = -1;
            if (line == "tail")
                continue;
            if (re_search(line, report_re) && re_search(line, "Dropped ([0-9]+)", &count)) {
                reported += std::stoi(count);
            } else if (sscanf(line.c_str(), "m%d ", &seq) == 1 && seq > last &&
                       line.size() == 6 + pad.size() && line.compare(6, pad.size(), pad) == 0) {
                last = seq;
                received++;
            } else {
                finish(false, "damaged or out of order after message " + std::to_string(last) + ": " +
                                  line.substr(0, 40));
            }
        }
    }
    finish(received + dropped == total && reported == dropped,
           std::to_string(received) + " received + " + std::to_string(dropped) + " dropped, " +
               std::to_string(reported) + " reported");
}

// With the printer stuck on a full pipe, a writer waits once within its
// allowance and then drops; later writers drop at once. When the sink drains,
// everything queued arrives intact and in order, followed by the drop report.
TEST(AsyncPrint, StalledSinkDropsInsteadOfBlocking)
{
    EXPECT_EXIT(stalled_sink_child(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void panic_with_stuck_printer() {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    int p[2];
    if (pipe(p) != 0) finish(false, "pipe");
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    fflush(stdout);
    dup2(p[1], 1);
    close(p[1]);
    qel_setup_async_printing(0);
    const std::string pad(990, 'x');
    for (int i = 0; i < 20; i++) qel_cprint("m%04d %s\n", i, pad.c_str());
    // Once the printer has taken its batch it blocks in the write; only then
    // does ordinary output wait in the stream's buffer.
    for (;;) {
        qel_mutex_enter(&qel_prt_mtx);
        bool busy = qel_prt_ticks_start != 0;
        qel_mutex_exit(&qel_prt_mtx);
        if (busy) break;
        qel_milli_sleep(1);
    }
    qel_milli_sleep(100);
    printf("buffered by the stream\n");
    fprintf(stderr, "panicking with the printer stuck\n");
    alarm(5);
    qel_panic("stuck");
}

// A panic must not hang on a sink that takes nothing: the printer is stuck
// in its write to a pipe nobody reads, and ordinary buffered output waits
// for that pipe too. The panic still ends by abort once its wait for the
// printer (about 2 s) is over; the alarm catches a panic that hangs.
TEST(AsyncPrint, PanicAbortsWhileThePrinterIsStuck) {
    EXPECT_EXIT(panic_with_stuck_printer(), ::testing::KilledBySignal(SIGABRT), "panicking with the printer stuck");
}

}  // namespace
