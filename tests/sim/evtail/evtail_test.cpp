// evtail: its command line, and following a cluster's events until SIGINT.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/testing/sim_cluster.h"

namespace {

using qelsim::testing::ExecResult;
using qelsim::testing::SimCluster;

// Runs the real evtail program and judges it by exit status and printed text. The first test runs
// a table of command lines directly on the machine. The second raises three events on node 1, then
// tails them on node 0 from a second thread while the main thread polls the consumer's counts,
// sends SIGINT and checks the captured output once the thread is joined.
const std::string kEvtail = QEL_BINARY_DIR "/bin/evtail";

TEST(Evtail, CommandLineAndUseOutsideANode) {
    struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--help"}, 0, "usage: evtail [--consumer NAME|N] [--verbose]\n", ""},
        {{"-c", "nobody"}, 2, "", "evtail: no consumer \"nobody\"\nusage: evtail"},
        {{"--consumer"}, 2, "", "evtail: --consumer needs a value\n"},
        {{"--colour"}, 2, "", "evtail: unknown option --colour\n"},
        {{"sysmgr"}, 2, "", "evtail: unexpected argument \"sysmgr\"\n"},
        // The machine has no control device: evtail says where it runs.
        {{"-c", "7"}, 1, "", "run evtail inside a node of the cluster"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{kEvtail};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv.back());
        ExecResult r = qelsim::testing::run_program(argv);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // Expected texts are substrings, so a case need hold no more than the part that matters.
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.status != 0) {
            EXPECT_EQ(r.out, "");
        }
    }
}

// Delivered and pending counts of consumer `cid` at `node`, from `qelsim show consumers`.
bool consumer_counts(const SimCluster &c, int node, int cid, long long *delivered, long long *pending) {
    // Lines that do not start with five numbers, such as headings, are passed over. The counts are
    // written before node and id are compared, so they mean something only when the result is
    // true.
    std::istringstream lines(c.show("consumers"));
    for (std::string line; std::getline(lines, line);) {
        int n, id, pid;
        if (std::sscanf(line.c_str(), "%d %d %d %lld %lld", &n, &id, &pid, delivered, pending) == 5 && n == node &&
            id == cid)
            return true;
    }
    return false;
}

TEST(Evtail, PrintsAndAcknowledgesEveryEventUntilInterrupted) {
    SimCluster c(0x3);
    for (int k = 1; k <= 3; k++) {
        ExecResult r = c.exec(1, {QEL_BINARY_DIR "/bin/update", "--lib", "update_event", "3.2." + std::to_string(k)});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    ExecResult tail;
    // The thread fills tail before it sets this flag, and tail is read only after the join.
    std::atomic<bool> ended{false};
    std::thread t([&] {
        // exec keeps the shell's process id, so the id in the file is evtail's own and the signals
        // below reach it.
        tail = c.exec(0, {"sh", "-c", "echo $$ >/tmp/evtail.pid && exec " + kEvtail + " -c sysmgr"});
        ended = true;
    });
    long long delivered = 0, pending = -1;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(50)))
        if (consumer_counts(c, 1, 1, &delivered, &pending) && delivered == 3 && pending == 0) break;
    EXPECT_EQ(delivered, 3);
    EXPECT_EQ(pending, 0) << "every event printed is acknowledged";
    ExecResult kill = c.exec(0, {"sh", "-c", "kill -INT $(cat /tmp/evtail.pid)"});
    EXPECT_EQ(kill.status, 0) << kill.err;
    for (int i = 0; i < 600 && !ended; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!ended) {
        ADD_FAILURE() << "evtail is still running 30 s after SIGINT";
        // Without this kill the exec in the thread might never return and the join would hang.
        c.exec(0, {"sh", "-c", "kill -KILL $(cat /tmp/evtail.pid)"});
    }
    t.join();
    EXPECT_EQ(tail.status, 0) << tail.out << tail.err;
    std::string::size_type at = 0;
    for (int k = 1; k <= 3; k++) {
        const std::string want =
            "UTC info evt_software_update (169)\n    Applying QEL software version 3.2." + std::to_string(k) + "\n";
        at = tail.out.find(want, at);
        ASSERT_NE(at, std::string::npos) << "event " << k << " in order:\n" << tail.out;
        // The nearest line starting with "node " before the event must be its "node 1 event"
        // heading. A heading at the very start has no newline before it: rfind then gives npos,
        // and npos + 1 wraps to 0, the heading's position.
        EXPECT_EQ(tail.out.rfind("node 1 event ", at), tail.out.rfind("\nnode ", at) + 1) << tail.out;
    }
    EXPECT_EQ(tail.err, "evtail: stopped after 3 event(s)\n");
}

}  // namespace
