// update --check on a simulated four-node cluster: every problem an install
// would meet, reported together, and nothing changed on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "scoped_settings.h"
#include "sim_cluster.h"

namespace {

using qelsim::testing::ExecResult;
using qelsim::testing::SimCluster;

std::string fixture() {
    std::ifstream in(QEL_SOURCE_DIR "/scripts/demo.d/25-rolling.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Started once and shared by all tests here, so each test has to remove its files and markers
// again.
SimCluster &cluster() {
    static SimCluster c(0xF, fixture());
    return c;
}

const std::string kUpdate = QEL_BINARY_DIR "/bin/update";
const std::string kMakePackage = QEL_BINARY_DIR "/bin/make-package";

ExecResult sh(int node, const std::string &command) {
    return cluster().exec(node, {"sh", "-c", command});
}

bool contains(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

// What a run could change: the files of every node's private paths (name,
// size, mode, owner, time), the log's text, and the simulator's records of
// calls, events and the repository.
std::string snapshot() {
    // Two snapshots are compared as plain text, so the listing is sorted to be independent of
    // directory order. The modification time reveals a file rewritten at the same size; access
    // times are left out, since a check may read files.
    std::string all;
    for (int node = 0; node < 4; node++) {
        ExecResult r = sh(node,
                          "find /common /tmp /var/log/qel /var/opt/qel /altroot /etc -xdev "
                          "-printf '%p %s %m %u %T@\\n' 2>/dev/null | sort; "
                          "cat /var/log/qel/update_wrapper 2>/dev/null");
        all += "node " + std::to_string(node) + ":\n" + r.out;
    }
    // The simulator's own records would show an action on the cluster that leaves no file behind.
    for (const char *what : {"calls", "events", "repo"}) all += cluster().show(what);
    return all;
}

struct Lines {
    std::vector<std::string> ok, fail, skip;
    std::string last;
};

// Sorts the report's lines by their five-character prefix and keeps the rest, so "FAIL space: x"
// adds "space: x" to `fail`. Other lines count only for `last`, the last line that is not empty,
// where the summary is expected.
Lines lines_of(const std::string &out) {
    Lines l;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        // A final line without a newline is still taken whole.
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        if (line.rfind("ok   ", 0) == 0)
            l.ok.push_back(line.substr(5));
        else if (line.rfind("FAIL ", 0) == 0)
            l.fail.push_back(line.substr(5));
        else if (line.rfind("skip ", 0) == 0)
            l.skip.push_back(line.substr(5));
        if (!line.empty()) l.last = line;
        pos = end + 1;
    }
    return l;
}

TEST(UpdateCheck, CleanClusterPassesChangesNothingAndTheInstallFollows) {
    // The package is made before the snapshot, so it does not count as a change.
    ASSERT_EQ(sh(0, kMakePackage + " /tmp/good.tar").status, 0);
    const std::string before = snapshot();
    ExecResult r = cluster().exec(0, {kUpdate, "--check", "--file", "/tmp/good.tar", "--rolling", "0x5"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Lines l = lines_of(r.out);
    EXPECT_TRUE(l.fail.empty()) << r.out;
    for (const char *name :
         {"another run", "root", "noupdate", "source", "system manager", "cluster membership", "node integration",
          "node pairs", "node reachability", "package", "update script", "update script version", "space",
          "noupdate on node 1", "another run on node 3", "rolling mask"})
        EXPECT_NE(std::find(l.ok.begin(), l.ok.end(), name), l.ok.end()) << name << "\n" << r.out;
    // Skipped checks count in the total: 16 passed and 1 skipped would read "17 checks, 0 failed".
    EXPECT_EQ(l.last, std::to_string(l.ok.size() + l.skip.size()) + " checks, 0 failed");
    EXPECT_EQ(snapshot(), before);

    // The same arguments without --check must now install, which shows that a clean report agrees
    // with the real run.
    r = cluster().exec(0, {kUpdate, "--file", "/tmp/good.tar", "--rolling", "0x5"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Update successful.")) << r.out;
    // Removes the unpacked copy as well as the archive, so that later tests do not start with this
    // package's remains.
    sh(0, "rm -rf /tmp/good.tar /common/tmp/qelpackage");
}

TEST(UpdateCheck, EveryProblemIsFoundAtOnce) {
    // A package whose script is older than the default and whose payload
    // is far larger than /common (a sparse file).
    ASSERT_EQ(sh(0,
                 "mkdir -p /tmp/big/qelpackage && cd /tmp/big/qelpackage && "
                 "printf '#!/bin/sh\\nUPDATE_SCRIPT_VERSION=3\\n' > update && chmod 755 update && "
                 "truncate -s 1T huge && tar -S -cf /tmp/big.tar -C /tmp/big qelpackage && rm -rf /tmp/big")
                  .status,
              0);
    // The marker is put on another node than the one running update, so finding it takes a look
    // across the cluster.
    ASSERT_EQ(sh(2, "touch /etc/noupdate").status, 0);
    // Makes node 3 look not integrated, and puts the value back to 1 when the test's scope ends,
    // also when an assertion leaves it early.
    updtest::ScopedSettings s(cluster(), {{"node.3.integrated", "0|1"}});

    const std::string before = snapshot();
    ExecResult r = cluster().exec(0, {kUpdate, "--check", "--file", "/tmp/big.tar"});
    // Compared before the clean-up below, which itself changes the files of nodes 0 and 2.
    EXPECT_EQ(snapshot(), before);
    sh(2, "rm -f /etc/noupdate");
    sh(0, "rm -f /tmp/big.tar");

    // The real run stops first at the cluster checks.
    EXPECT_EQ(r.status, 1) << r.out;
    Lines l = lines_of(r.out);
    // The vectors are compared element by element, so the order of the failures is checked too,
    // and a fifth failure would not go unnoticed.
    const std::vector<std::string> expected = {
        "node integration: Node 3 not fully integrated and not ready to be updated",
        "update script version: The package's update script has version 3, older than the default script's 4; "
        "the default script would be used instead.",
        "space: Not enough disk space to extract the package.",
        "noupdate on node 2: Error: Cannot update when /etc/noupdate present.",
    };
    EXPECT_EQ(l.fail, expected) << r.out;
    // Failed checks belong to the total as well, so all three lists are added.
    EXPECT_EQ(l.last, std::to_string(l.ok.size() + l.skip.size() + l.fail.size()) + " checks, 4 failed");
}

TEST(UpdateCheck, RefusalsOfTheRunAreReportedWithTheirStatus) {
    // Each case sets up one reason for refusal. `failure` is the text expected after "FAIL ", and
    // `status` the exit status --check has to give: 4 in the package cases, 7 in the others.
    struct Case {
        const char *what;
        std::string prepare;  // on node 0
        std::vector<std::string> args;
        std::string failure;
        int status;
    };
    const std::vector<Case> cases = {
        {"writable package",
         kMakePackage + " /tmp/w.tar && chmod 0666 /tmp/w.tar",
         {"--file", "/tmp/w.tar"},
         "package: Error: /tmp/w.tar can be changed by other users; not installing it.",
         4},
        {"corrupt package",
         "head -c 3000 /dev/urandom > /tmp/w.tar",
         {"--file", "/tmp/w.tar"},
         "package: Checksums did not match - corrupted file.",
         4},
        {"no script",
         kMakePackage + " --no-script /tmp/w.tar",
         {"--file", "/tmp/w.tar"},
         "update script: The package holds no executable update script; the default script would be used instead.",
         4},
        {"revert during an online upgrade",
         "touch /online_old",
         {"--revert"},
         "online upgrade: A revert cannot be performed while an online upgrade is in progress.",
         7},
        {"no source", "true", {}, "source: Error: You must specify a source.", 7},
        {"local marker",
         "touch /etc/noupdate",
         {"--revert"},
         "noupdate: Error: Cannot update when /etc/noupdate present.",
         7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A case without any preparation uses "true", because this step has to succeed.
        ASSERT_EQ(sh(0, c.prepare).status, 0);
        std::vector<std::string> argv{kUpdate, "--check"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ExecResult r = cluster().exec(0, argv);
        // Cleans up after every case with one list, before the results are judged; -f ignores what
        // a case did not create. A marker left behind would add a second failure to the next case.
        sh(0, "rm -f /tmp/w.tar /online_old /etc/noupdate");
        EXPECT_EQ(r.status, c.status) << r.out;
        // Exactly one failure is allowed, so a problem that sets off further complaints fails the
        // case.
        EXPECT_EQ(lines_of(r.out).fail, std::vector<std::string>{c.failure}) << r.out;
    }
}

}  // namespace
