// The simulator killed in the middle of a commit keeps the history whole:
// after a restart on the same state a record is there entirely or not at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "pr_history.h"
#include "qel_ioctl.h"
#include "sim/testing/sim_cluster.h"

extern "C" void ulog_message(const char*, ...) {}

namespace {

using qelsim::testing::SimCluster;

// Run inside a node by the test below: one append.
TEST(RepoCrash, DISABLED_AppendOne) {
    alarm(120);  // never outlive a simulator that does not come back
    ASSERT_EQ(sc_open_try(), 1);
    ASSERT_EQ(lib_append_pr_entry("pkg", "v", "r", 1, 7), 0);
}

qelsim::testing::ExecResult append_in_node(const SimCluster& c) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return c.exec(1, {"env", "QELSIM_NODE=1", self, "--gtest_filter=RepoCrash.DISABLED_AppendOne",
                      "--gtest_also_run_disabled_tests"});
}

// Keys of the history table as `qelsim show repo` prints them.
std::set<std::string> history_keys(const SimCluster& c) {
    auto r = c.qelsim({"show", "repo", UPDATE_HISTORY_TABLE});
    std::set<std::string> keys;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        // '  "KEY" = VALUE'
        if (line.rfind("  \"", 0) != 0) continue;
        auto end = line.find("\" = ", 3);
        if (end != std::string::npos) keys.insert(line.substr(3, end - 3));
    }
    return keys;
}

// Every record present has all five entries, and "last_id" is there with them.
void expect_whole_records(const std::set<std::string>& keys) {
    std::map<std::string, int> per_record;
    for (const std::string& k : keys) {
        auto us = k.rfind('_');
        if (k != "last_id") per_record[k.substr(us + 1)]++;
    }
    for (const auto& [id, n] : per_record) EXPECT_EQ(n, 5) << "record " << id;
    EXPECT_EQ(keys.count("last_id"), per_record.empty() ? 0u : 1u);
}

TEST(RepoCrash, KilledMidCommitLeavesWholeRecordOrNone) {
    SimCluster c;
    ASSERT_EQ(c.set("repo.crash.commit", "3"), "");  // dies after three of the six rows
    append_in_node(c);
    auto up = c.qelsim({"up", "--nodes", "0xf"});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    std::set<std::string> after_crash = history_keys(c);
    expect_whole_records(after_crash);

    // The repository goes on from there.
    auto r = append_in_node(c);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::set<std::string> keys = history_keys(c);
    expect_whole_records(keys);
    EXPECT_GT(keys.size(), after_crash.size());
    EXPECT_TRUE(keys.count("time_0"));
}

}  // namespace
