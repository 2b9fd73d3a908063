// Small process utilities: configuration files, durations in words, child
// environments, anonymous memory, and (inside simulated nodes) the time-zone
// name and waiting to become the master.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipcutil.h"
#include "qel_cluster.h"
#include "qel_ioctl.h"
#include "sim/testing/sim_cluster.h"

// Panics report on standard output, while death tests match standard error. The comma expression
// runs dup2 in the death test's child, so the test process keeps its own standard output.
#define EXPECT_PANIC(stmt, re) EXPECT_DEATH((dup2(2, 1), stmt), re)

namespace {

// Global because the parser's callback gets no context argument. Each test step clears it first,
// or pairs from an earlier file would remain.
std::vector<std::pair<std::string, std::string>> parsed;
void collect(char *key, char *value) {
    // Copies both texts, so the result does not depend on how long the parser's line buffer lives.
    parsed.emplace_back(key, value);
}

std::string temp_file(const std::string &text) {
    char name[] = "/tmp/qel-parse-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    // The file stays on disk, and the caller has to unlink it.
    return name;
}

TEST(ParseFile, KeysAndValuesAreTrimmedAndOtherLinesSkipped) {
    std::string f = temp_file("# a comment\n\n  a = b  \nno separator here\n\tkey=value=more\n=\n");
    parsed.clear();
    EXPECT_EQ(parse_file(f.c_str(), 128, '=', collect), 0);
    using P = std::pair<std::string, std::string>;
    // Only the first separator splits a line, so "key=value=more" keeps "value=more" as its value.
    // A lone "=" is no skipped line but a pair of empty strings.
    EXPECT_EQ(parsed, (std::vector<P>{{"a", "b"}, {"key", "value=more"}, {"", ""}}));

    // A line longer than the buffer is read in pieces, each one a line.
    std::string g = temp_file("abcdefgh=1\n");
    parsed.clear();
    EXPECT_EQ(parse_file(g.c_str(), 8, '=', collect), 0);
    // The first piece, "abcdef", has no separator and is skipped like any such line. The second
    // piece therefore starts in the middle of the original key.
    EXPECT_EQ(parsed, (std::vector<P>{{"gh", "1"}})) << "pieces of 6 characters: abcdef, then gh=1";

    parsed.clear();
    EXPECT_EQ(parse_file(f.c_str(), 2, '=', collect), 2) << "a line length that cannot advance";
    EXPECT_EQ(parse_file(f.c_str(), -5, '=', collect), 2);
    EXPECT_TRUE(parsed.empty());
    // The result tells the failures apart: 1 when the file cannot be opened, 2 for an unusable
    // line length or a failed read.
    EXPECT_EQ(parse_file("/nonexistent/qel", 128, '=', collect), 1);
    EXPECT_EQ(parse_file("/", 128, '=', collect), 2) << "a directory opens but cannot be read";
    unlink(f.c_str());
    unlink(g.c_str());
}

// A larger unit comes in only when its limit is passed, so 60 stays in seconds and 86400 is still
// "24 hours". With days, parts that are zero are left out: 90061 is 86400 + 3600 + 60 + 1 and
// names all four, while 86401 names two. A short buffer cuts the text: 12 bytes hold 11 characters
// and the terminator.
TEST(SecsToStr, DurationsInWords) {
    struct Case {
        qel_u32 secs;
        int maxlen;
        const char *text;
    } cases[] = {
        {59, 64, "59 seconds"},
        {60, 64, "60 seconds"},
        {61, 64, "1 minutes and 1 seconds"},
        {3600, 64, "60 minutes and 0 seconds"},
        {86400, 64, "24 hours and 0 seconds"},
        {90061, 64, "1 days, 1 hours, 1 minutes and 1 seconds"},
        {86401, 64, "1 days and 1 seconds"},
        {90061, 12, "1 days, 1 h"},
        {59, 3, "59"},
        {0, 1, ""},
    };
    for (const Case &c : cases) {
        char buf[64];
        // Filled with a visible character, so that a missing terminator makes the comparison fail.
        std::memset(buf, 'x', sizeof buf);
        secs_to_str(c.secs, buf, c.maxlen);
        EXPECT_STREQ(buf, c.text) << c.secs << " in " << c.maxlen;
    }
    char untouched[4] = {'x', 'x', 'x', 'x'};
    // With no room even for a terminator, nothing may be written.
    secs_to_str(5, untouched, 0);
    secs_to_str(5, untouched, -1);
    EXPECT_EQ(std::string(untouched, 4), "xxxx");
}

TEST(EnvArray, MirrorAppendAndFree) {
    char a[] = "A=1", b[] = "B=2", c[] = "C=3";
    char *src[] = {a, b, c, nullptr};
    EXPECT_EQ(qel_envarray_count(src), 3u);
    EXPECT_EQ(qel_envarray_count(nullptr), 0u);

    char **copy = nullptr;
    EXPECT_EQ(qel_envarray_mirror(src, &copy, 2), 3u);
    // The mirror copies the pointers and not the strings, so the source strings must outlive the
    // copy.
    EXPECT_EQ(copy[0], a);
    EXPECT_EQ(copy[2], c);
    EXPECT_EQ(copy[3], nullptr);
    EXPECT_EQ(copy[4], nullptr);
    char name[] = "QEL_X", value[] = "yes";
    qel_envarray_append(copy, name, value, 3);
    EXPECT_STREQ(copy[3], "QEL_X=yes");
    EXPECT_EQ(qel_envarray_count(copy), 4u);
    // The second argument is the index of the first string the array owns. Starting at 3 frees
    // "QEL_X=yes" and leaves a, b and c alone, which live on the stack and must not be freed.
    qel_envarray_free(&copy, 3);  // under ASan: only the appended string is freed
    EXPECT_EQ(copy, nullptr);
    EXPECT_STREQ(a, "A=1");
    qel_envarray_free(&copy, 0);

    // No extra slot asked for: the copy still ends with a null entry.
    EXPECT_EQ(qel_envarray_mirror(src, &copy, 0), 3u);
    EXPECT_EQ(copy[3], nullptr);
    EXPECT_EQ(qel_envarray_count(copy), 3u);
    qel_envarray_free(&copy, 3);
    // A null source counts as an empty environment and still gives a usable array.
    EXPECT_EQ(qel_envarray_mirror(nullptr, &copy, 1), 0u);
    EXPECT_EQ(copy[0], nullptr);
    qel_envarray_free(&copy, 0);
}

TEST(EnvArray, AppendingAtAnOccupiedSlotPanics) {
    char a[] = "A=1";
    char *src[] = {a, nullptr};
    char **copy = nullptr;
    qel_envarray_mirror(src, &copy, 1);
    char name[] = "N", value[] = "v";
    // Slot 0 holds "A=1", and the free slot is 1. Appending must not overwrite an entry, so it
    // stops the process.
    EXPECT_PANIC(qel_envarray_append(copy, name, value, 0),
                 "Assertion failed: envarray\\[env_tailindex\\] == \\(char \\*\\)NULL.*file: miscutil");
    // The failed append happened in the death test's child, so the parent's array is unchanged and
    // index 1 finds no owned string to free.
    qel_envarray_free(&copy, 1);
}

TEST(EnvArray, TheBuiltEnvironmentReachesTheChild) {
    char *src[] = {nullptr};
    char **env = nullptr;
    qel_envarray_mirror(src, &env, 2);
    char name[] = "QEL_LOGFNAME_ENV", value[] = "/var/log/qel/x";
    qel_envarray_append(env, name, value, 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        char sh[] = "/bin/sh", c[] = "-c", cmd[] = "echo \"$QEL_LOGFNAME_ENV|$HOME\"";
        char *argv[] = {sh, c, cmd, nullptr};
        // The child gets only the built array as its environment. HOME is therefore unset, and
        // nothing follows the bar in the output.
        execve(argv[0], argv, env);
        _exit(127);
    }
    close(fds[1]);
    // Zeroed, and read with one byte less than its size, so the output is always a terminated
    // string.
    char out[128] = {};
    ssize_t n = read(fds[0], out, sizeof out - 1);
    close(fds[0]);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_GT(n, 0);
    EXPECT_STREQ(out, "/var/log/qel/x|\n");
    qel_envarray_free(&env, 0);
}

TEST(AnonMemory, MapsSharedMemoryAndHidesIt) {
    void *p = nullptr;
    ASSERT_EQ(alloc_anon_memory(&p, 8192), 0);
    // Touches the last byte, to show that the full length asked for is mapped.
    static_cast<char *>(p)[8191] = 1;
    pid_t pid = fork();
    if (pid == 0) {
        static_cast<char *>(p)[0] = 42;  // shared: the parent sees it
        // Done in the child because the core dump filter belongs to a process, so the test process
        // keeps its own.
        if (hide_anon_memory_from_coredump() != 0) _exit(1);
        std::ifstream f("/proc/self/coredump_filter");
        std::string v;
        f >> v;
        _exit(v == "00000031" ? 0 : 2);
    }
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(static_cast<char *>(p)[0], 42);
    // A size that cannot be mapped is reported as 1 and does not end the process.
    EXPECT_EQ(alloc_anon_memory(&p, -1), 1);
}

// ---- Inside simulated nodes -------------------------------------------------

qelsim::testing::SimCluster &cluster() {
    static qelsim::testing::SimCluster c(0x7);
    return c;
}

TEST(TimeZone, NameComesFromTheNodesLocaltime) {
    // Outside a node the test sets up each node's /etc/localtime and then runs itself there. The
    // inner run prints the name for the outer one to check, since only the outer run knows which
    // case applies.
    if (!qelsim::testing::inside_node()) {
        struct Case {
            int node;
            const char *setup, *expect;
        } cases[] = {
            {1, "ln -sfn /usr/share/zoneinfo/Europe/Paris /etc/localtime", "Europe/Paris"},
            {2, "rm -f /etc/localtime && echo not-a-link > /etc/localtime", "UTC"},
        };
        for (const Case &c : cases) {
            auto r = cluster().exec(c.node, {"sh", "-c", c.setup});
            ASSERT_EQ(r.status, 0) << r.err;
            auto run = qelsim::testing::run_test_in_node(cluster(), c.node, "TimeZone.NameComesFromTheNodesLocaltime");
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_NE(run.out.find(std::string("tz=[") + c.expect + "]"), std::string::npos) << run.out;
        }
        return;
    }
    char tz[64];
    get_tz_name(tz, sizeof tz);
    printf("tz=[%s]\n", tz);
    char small[7];
    std::memset(small, 'x', sizeof small);
    get_tz_name(small, sizeof small);
    // Seven bytes hold at most six characters: "Europe/Paris" is cut to "Europe", while "UTC" fits
    // whole.
    EXPECT_EQ(std::strlen(small), std::min<std::size_t>(std::strlen(tz), 6)) << "always terminated";
}

TEST(Master, WaitReturnsOnceThisNodeIsTheMaster) {
    if (!qelsim::testing::inside_node()) {
        ASSERT_EQ(cluster().set("node.0.up", "1"), "");
        qelsim::testing::ExecResult r;
        // The inner run starts while node 0 is up, so it has to wait. Taking node 0 down 300 ms
        // later makes node 1 the master and lets the wait return.
        std::thread waiter([&] { r = qelsim::testing::run_current_test_in_node(cluster(), 1); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(cluster().set("node.0.up", "0"), "");
        waiter.join();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("master now"), std::string::npos) << r.out;
        // The cluster is shared by the tests in this program, so node 0 is brought back up.
        cluster().set("node.0.up", "1");
        return;
    }
    ASSERT_EQ(sc_open_try(), 1);
    wait_for_this_node_master();
    printf("master now %d\n", (int)cluster_master_node());
    EXPECT_EQ(cluster_master_node(), cluster_my_node_id());
}

}  // namespace
