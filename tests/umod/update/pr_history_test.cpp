// Update history records against the simulated repository, inside a node.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pr_history.h"
#include "qel_ioctl.h"
#include "qel_pr.h"
#include "sim/testing/sim_cluster.h"

// The messages the append writes to the screen and the log.
static std::vector<std::string> g_messages;

// Stands in for the program's own logger and therefore needs C linkage and the same name. It keeps
// the formatted text, cut at 511 characters, for the tests to compare.
extern "C" void ulog_message(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    g_messages.emplace_back(buf);
}

namespace {

using qelsim::testing::SimCluster;

// Created on first use and then shared by the tests of this program, so the history on a node may
// hold an earlier test's records until fresh_history removes them.
SimCluster& cluster() {
    static SimCluster c;
    return c;
}

void outside_set(const std::string& key, const std::string& value) {
    // Settings are made from outside the node, so a test calls this before QELSIM_IN_NODE and the
    // call does nothing when that code runs inside.
    if (!qelsim::testing::inside_node()) {
        ASSERT_EQ(cluster().set(key, value), "");
    }
}

// Inside the node: an empty history and no messages.
void fresh_history() {
    ASSERT_EQ(sc_open_try(), 1);
    g_messages.clear();
    pr_tableid t{};
    // A failed lookup is taken as having no table to remove. This lookup also counts for injected
    // lookup failures, which is why some tests let the first one pass.
    if (pr_lookup_table(UPDATE_HISTORY_TABLE, 0, &t) == PR_SUCCESS) {
        ASSERT_EQ(pr_remove_table(&t), PR_SUCCESS);
    }
}

// Every committed entry of the history table, keys and values as stored.
std::map<std::string, std::string> history() {
    std::map<std::string, std::string> out;
    // A lambda without captures can serve as the plain function pointer, and the map travels
    // through `arg`. Keys and values are copied by length, so stored zeros are kept and compared.
    auto cb = [](pr_keyvalue_t* kv, void* arg) {
        (*static_cast<std::map<std::string, std::string>*>(arg))[std::string(kv->key, kv->keylen)] =
            std::string(kv->value, kv->valuelen);
        return 0;
    };
    EXPECT_EQ(pr_iterate_table(UPDATE_HISTORY_TABLE, 1, cb, &out), PR_SUCCESS);
    return out;
}

// The raw bytes in the machine's own order. The width of T counts, so callers name the type where
// a literal would pick the wrong one: a record number has 4 bytes, a time 8.
template <class T>
std::string bytes(T v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// The six entries an append of record `id` leaves.
std::map<std::string, std::string> record(int id, const std::string& pkg, const std::string& ver,
                                          const std::string& rel, std::int32_t pivot, std::int64_t when) {
    // For id 7 the keys run from time_7 to did_pivot_7. last_id is not among them; tests that
    // compare the whole table add it. Appending '\0' makes the terminating zero part of the
    // expected value.
    std::string n = std::to_string(id);
    return {
        {"time_" + n, bytes(when)},
        {"package_" + n, pkg + '\0'},
        {"version_" + n, ver + '\0'},
        {"releaseversion_" + n, rel + '\0'},
        {"did_pivot_" + n, bytes(pivot)},
    };
}

TEST(PrHistory, FirstAppendWritesRecordZero) {
    QELSIM_IN_NODE(cluster(), 0);
    fresh_history();
    ASSERT_EQ(lib_append_pr_entry("pkg", "3.1.2", "3.1.2.400", 1, 1700000000), 0);
    auto want = record(0, "pkg", "3.1.2", "3.1.2.400", 1, 1700000000);
    // Comparing whole maps also catches a stray or misspelled key, not just a wrong value.
    want["last_id"] = bytes<std::int32_t>(0);
    EXPECT_EQ(history(), want);
    EXPECT_EQ(want["package_0"].size(), 4u);  // "pkg" and its zero
    EXPECT_TRUE(g_messages.empty());
}

TEST(PrHistory, LastIdSixGivesRecordSeven) {
    QELSIM_IN_NODE(cluster(), 1);
    fresh_history();
    std::int32_t six = 6;
    // Seeds the counter with a 7-character key and a 4-byte value, neither with a terminating
    // zero. The append has to read 6 and use 6 + 1 = 7 for its record.
    ASSERT_EQ(pr_set_entry_table(UPDATE_HISTORY_TABLE, 3, "last_id", 7, &six, 4), PR_SUCCESS);
    ASSERT_EQ(lib_append_pr_entry("pkg", "v", "r", 0, 42), 0);
    auto want = record(7, "pkg", "v", "r", 0, 42);
    want["last_id"] = bytes<std::int32_t>(7);
    auto got = history();
    EXPECT_EQ(got, want);
    EXPECT_TRUE(got.count("package_7"));  // nine characters, no zero
}

TEST(PrHistory, StaleCommitRestartsWithTheSameRecord) {
    outside_set("repo.fail.commit_trans", "PR_STALE_TRANSID:1");
    QELSIM_IN_NODE(cluster(), 2);
    fresh_history();
    ASSERT_EQ(lib_append_pr_entry("pkg", "v", "r", 0, 1), 0);
    auto got = history();
    // The abandoned first try must leave no trace: had it used up a number, the record would be 1
    // and last_id with it.
    EXPECT_EQ(got["last_id"], bytes<std::int32_t>(0));
    EXPECT_TRUE(got.count("time_0"));
    EXPECT_FALSE(got.count("time_1"));
    EXPECT_TRUE(g_messages.empty());
}

TEST(PrHistory, TransientAnswersAreRetried) {
    // One transient answer at each step; the append still writes record 0.
    outside_set("repo.fail.lookup_table", "PR_EIO:1:1");  // after fresh_history's lookup
    outside_set("repo.fail.start_trans", "PR_TABLE_BUSY:7");
    outside_set("repo.fail.read_value", "PR_EIO:1");
    outside_set("repo.fail.set_entry", "PR_EIO:1:2");
    outside_set("repo.fail.commit_trans", "PR_EIO:1");
    QELSIM_IN_NODE(cluster(), 3);
    fresh_history();
    ASSERT_EQ(lib_append_pr_entry("pkg", "v", "r", 0, 1), 0);
    auto got = history();
    // Five entries of one record plus last_id; a repeated step that wrote a second record would
    // give more.
    EXPECT_EQ(got.size(), 6u);
    EXPECT_EQ(got["last_id"], bytes<std::int32_t>(0));
    EXPECT_TRUE(g_messages.empty());
}

// Unlike the transient answers, these are reported. The expected order shows the course: the first
// try reads and then fails at its second set_entry, the second try fails at its read, and the
// third writes record 0.
TEST(PrHistory, OtherAnswersRestartTheAppendWithAMessage) {
    outside_set("repo.fail.set_entry", "PR_FAIL:1:1");
    outside_set("repo.fail.read_value", "PR_BLOCKED:1:1");
    QELSIM_IN_NODE(cluster(), 0);
    fresh_history();
    ASSERT_EQ(lib_append_pr_entry("pkg", "v", "r", 0, 1), 0);
    EXPECT_EQ(history()["last_id"], bytes<std::int32_t>(0));
    EXPECT_EQ(g_messages, (std::vector<std::string>{"PR error in pr_set_entry: 1", "PR error in pr_read_value: 10"}));
}

TEST(PrHistory, CantReplicateWritesNothing) {
    outside_set("repo.fail.lookup_table", "PR_CANTREPLICATE:1:1");
    outside_set("repo.fail.start_trans", "PR_CANTREPLICATE:1:1");
    QELSIM_IN_NODE(cluster(), 1);
    fresh_history();                                           // its lookup passes
    EXPECT_EQ(lib_append_pr_entry("pkg", "v", "r", 0, 1), 1);  // at the lookup
    // The injected start failure lets one call pass. The append above stopped at its lookup, so
    // the test spends that pass itself and rolls back, leaving the failure for the next append.
    pr_tableid t{};
    pr_transid x{};
    ASSERT_EQ(pr_lookup_table(UPDATE_HISTORY_TABLE, 3, &t), PR_SUCCESS);
    ASSERT_EQ(pr_start_trans(&t, 1, 2, &x), PR_SUCCESS);  // passes the start answer
    ASSERT_EQ(pr_rollback_trans(&x), PR_SUCCESS);
    EXPECT_EQ(lib_append_pr_entry("pkg", "v", "r", 0, 1), 1);  // at the start
    EXPECT_TRUE(history().empty());
    // The table was released: a writer gets it at once.
    ASSERT_EQ(pr_start_trans(&t, 1, 2, &x), PR_SUCCESS);
    ASSERT_EQ(pr_rollback_trans(&x), PR_SUCCESS);
}

TEST(PrHistory, EightConcurrentAppendsNumberRecordsWithoutGaps) {
    QELSIM_IN_NODE(cluster(), 2);
    fresh_history();
    std::vector<pid_t> kids;
    for (int i = 0; i < 8; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string pkg = "pkg" + std::to_string(i);
            // The number in the package name is also the record's time, so the parent can tell
            // whether a record mixes two writers. _exit keeps the child from running the rest of
            // the test program.
            _exit(lib_append_pr_entry(pkg.c_str(), "v", "r", 0, i));
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    auto got = history();
    EXPECT_EQ(got["last_id"], bytes<std::int32_t>(7));
    // Five entries for each of the 8 records and one shared last_id, 41 in all. This must come
    // before the loop, whose operator[] would add missing keys to the map.
    EXPECT_EQ(got.size(), 8u * 5 + 1);
    std::set<std::string> packages;
    for (int id = 0; id < 8; ++id) {
        const std::string& pkg = got["package_" + std::to_string(id)];
        // A missing record shows up here as an empty string, before its fourth character is used
        // below.
        ASSERT_FALSE(pkg.empty()) << id;
        // Each record is whole: its time belongs to its package.
        int who = pkg[3] - '0';
        // Which writer gets which number is left open: if record 2 holds "pkg5", its time must be
        // 5.
        EXPECT_EQ(got["time_" + std::to_string(id)], bytes<std::int64_t>(who));
        packages.insert(pkg);
    }
    // Eight different names over eight records mean that no append was lost or stored twice.
    EXPECT_EQ(packages.size(), 8u);
}

}  // namespace
