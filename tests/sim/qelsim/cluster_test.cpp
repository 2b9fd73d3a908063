// The simulated cluster as tests and users drive it: qelsim up/exec/set/show/down,
// the node views, rsh and rcp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim_cluster.h"

namespace qelsim::testing {
namespace {

// One cluster shared by the tests that change no node settings, started at first use and kept
// until the process ends. Files made on its nodes outlive the test that made them.
SimCluster& cluster() {
  static SimCluster c;
  return c;
}

TEST(SimCluster, ExecPassesStatusStreamsAndInput) {
  SimCluster& c = cluster();
  // The shell runs on the node, so hostname is expanded there; cat ends when the given input does,
  // and only then does the rest run.
  ExecResult r = c.exec(1, {"sh", "-c", "cat; echo out-$(hostname); echo err >&2; exit 7"}, "input\n");
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "input\nout-node1\n");
  EXPECT_EQ(r.err, "err\n");
  // 127 is the status shells use for a command that is not found.
  EXPECT_EQ(c.exec(0, {"no-such-program-here"}).status, 127);
  ExecResult bad = c.exec(6, {"true"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("node 6 is not part of the simulated cluster"), std::string::npos) << bad.err;
}

TEST(SimCluster, NodeSeesOnlyItsOwnProcesses) {
  SimCluster& c = cluster();
  // PID 1 is the node's init, PID 2 its process-manager client, the shell the
  // only other process.
  ExecResult r = c.exec(3, {"sh", "-c", "cd /proc && echo [0-9]* && echo $$"});
  EXPECT_EQ(r.status, 0);
  // The second output line, the shell's own PID with its newline. It is used twice: as the last
  // number of the process list and as the line printed after it.
  std::string self = r.out.substr(r.out.find('\n') + 1);
  EXPECT_EQ(r.out, "1 2 " + self + self);
}

TEST(SimCluster, FixedPathsArePerNode) {
  SimCluster& c = cluster();
  ASSERT_EQ(c.exec(1, {"sh", "-c", "touch /etc/noupdate /tmp/mine /common/c /var/log/qel/l /opt/qel/o"}).status,
            0);
  for (const char* p : {"/etc/noupdate", "/tmp/mine", "/common/c", "/var/log/qel/l", "/opt/qel/o"}) {
    // Each check is a new exec, so the files must last beyond the command that created them, be
    // missing on node 0, and never appear on the machine running the test.
    EXPECT_EQ(c.exec(1, {"test", "-e", p}).status, 0) << p;
    EXPECT_NE(c.exec(0, {"test", "-e", p}).status, 0) << p;
    EXPECT_FALSE(std::filesystem::exists(p)) << p << " leaked onto the machine";
  }
  EXPECT_EQ(c.exec(2, {"test", "-S", "/dev/qel"}).status, 0);
  EXPECT_EQ(c.exec(2, {"test", "-c", "/dev/null"}).status, 0);
  EXPECT_EQ(c.exec(1, {"rm", "-f", "/etc/noupdate", "/tmp/mine", "/common/c", "/var/log/qel/l", "/opt/qel/o"}).status,
            0);
}

TEST(SimCluster, RemoteShell) {
  // A cluster of its own, nodes 0 to 5, because taking nodes 4 and 5 away would disturb the tests
  // that share the other one.
  SimCluster c(0x3F);
  ASSERT_EQ(c.set("node.4.reachable", "0"), "");
  ASSERT_EQ(c.set("node.5.up", "0"), "");
  // The remote command's status is not passed on: exit 4 on node1 still gives 0, and 1 stands for
  // rsh's own failures. With -n the remote cat gets no input and ends at once. A node that is down
  // or unreachable has no route, while a name outside the cluster is an unknown host.
  struct Case {
    const char* cmd;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {"rsh node3 true", 0, "", ""},
      {"rsh node1 'hostname; exit 4'", 4, "node1\n", ""},
      {"echo piped | rsh node2 cat", 0, "piped\n", ""},
      {"rsh -n node2 cat", 0, "", ""},
      {"rsh node4 true", 1, "", "rsh: connect to address node4: No route to host\n"},
      {"rsh node5 true", 1, "", "rsh: connect to address node5: No route to host\n"},
      {"rsh node7 true", 1, "", "rsh: node7: Unknown host\n"},
      {"rsh elsewhere true", 1, "", "rsh: elsewhere: Unknown host\n"},
  };
  for (const auto& k : cases) {
    // Run through a shell on node 0, since the commands contain pipes and quotes.
    ExecResult r = c.exec(0, {"sh", "-c", k.cmd});
    EXPECT_EQ(r.status, k.status) << k.cmd << ": " << r.err;
    EXPECT_EQ(r.out, k.out) << k.cmd;
    EXPECT_EQ(r.err, k.err) << k.cmd;
  }
}

TEST(SimCluster, RemoteCopy) {
  SimCluster& c = cluster();
  ASSERT_EQ(c.exec(0, {"sh", "-c", "printf 'inventory\\n' > /tmp/present_vluns; mkdir -p /tmp/tree/sub; "
                                   "echo leaf > /tmp/tree/sub/leaf"})
                .status,
            0);
  // The check runs on node 1 whichever node does the copying. The third case removes its copy
  // again, so the proof that it arrived is the status 0 of the whole && chain; the fourth is
  // started on node 2 and copies between two other nodes. A directory without -r is refused and
  // leaves nothing behind.
  struct Case {
    int from;
    const char* cmd;
    int status;
    const char* check_node_cmd;  // run on node 1 afterwards
    const char* expect;
  } cases[] = {
      {0, "rcp node0:/tmp//present_vluns node1:/altroot//present_vluns", 0, "cat /altroot/present_vluns",
       "inventory\n"},
      {0, "rcp /tmp/present_vluns node1:/tmp/", 0, "cat /tmp/present_vluns", "inventory\n"},
      {1, "cd /root && rcp node0:/tmp/present_vluns copy && rm copy", 0, "cat /root/copy 2>/dev/null || echo none",
       "none\n"},
      {2, "rcp -r node0:/tmp/tree node1:/common/tree", 0, "cat /common/tree/sub/leaf", "leaf\n"},
      {0, "rcp /tmp/absent node1:/tmp/absent", 1, "test -e /tmp/absent && echo made || echo none", "none\n"},
      {0, "rcp /tmp/tree node1:/tmp/tree", 1, "test -e /tmp/tree && echo made || echo none", "none\n"},
      {0, "rcp /tmp/present_vluns node6:/tmp/x", 1, "true", ""},
  };
  for (const auto& k : cases) {
    ExecResult r = c.exec(k.from, {"sh", "-c", k.cmd});
    EXPECT_EQ(r.status, k.status) << k.cmd << ": " << r.err;
    if (k.status != 0) {
      // A failed copy must also say why on the error stream.
      EXPECT_NE(r.err, "") << k.cmd;
    }
    EXPECT_EQ(c.exec(1, {"sh", "-c", k.check_node_cmd}).out, k.expect) << k.cmd;
  }
}

TEST(SimCluster, SetAndShow) {
  SimCluster c(0x3, R"({"nodes": {"1": {"integrated": false}}})");
  // The row of node 1; the fifth number is its integrated flag, 0 from the fixture and 1 after the
  // setting below.
  EXPECT_NE(c.show("nodes").find("   1       1  1      1          0         1"), std::string::npos)
      << c.show("nodes");
  EXPECT_EQ(c.set("node.1.integrated", "1"), "");
  EXPECT_NE(c.show("nodes").find("   1       1  1      1          1         1"), std::string::npos);
  EXPECT_NE(c.set("node.1.integrated", "yes").find("bad value 'yes'"), std::string::npos);
  EXPECT_NE(c.set("node.2.up", "0").find("node 2 is not part"), std::string::npos);
  EXPECT_NE(c.set("frobnicate", "1").find("unknown key 'frobnicate'"), std::string::npos);
  EXPECT_NE(c.show().find("expedition_mask 0x0"), std::string::npos);
  // Run as a plain command because the exit status and the error text are both needed here.
  ExecResult r = c.qelsim({"show", "nosuch"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("unknown section 'nosuch'"), std::string::npos);
}

TEST(SimCluster, RefusesBadStartRequests) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"up", "--nodes", "0x100"}, "bad node mask"},
      {{"up", "--nodes", "zero"}, "bad node mask"},
      {{"up", "--fixture", "/nonexistent/fixture.json"}, "cannot read fixture"},
      {{"up"}, "--dir DIR is required"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
  };
  for (const auto& k : cases) {
    std::vector<std::string> argv = {qelsim_program()};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    // Puts --dir after the program and the word up, so that the case fails for its intended
    // reason. The bare up is left alone, because the missing --dir is what it tests.
    if (k.args[0] == "up" && k.args.size() > 1) argv.insert(argv.begin() + 2, {"--dir", "/nonexistent/qelsim-dir"});
    ExecResult r = run_program(argv);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
  }
  // Here the constructor has to throw: not an object, node 5 outside the mask 0xF, a flag that is
  // neither 0 nor 1, a file under /work, and text that is no JSON.
  for (const char* fx : {"[1]", "{\"nodes\": {\"5\": {}}}", "{\"nodes\": {\"0\": {\"up\": 2}}}",
                         "{\"files\": {\"0\": {\"/work/x\": \"\"}}}", "not json"}) {
    EXPECT_THROW(SimCluster(0xF, fx), std::runtime_error) << fx;
  }
}

// True once process `pid` has ended (gone, or a zombie waiting for its reaper).
bool ended(long pid) {
  for (int i = 0; i < 3000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, comm, state;
    if (!(stat >> pid_field >> comm >> state) || state == "Z") return true;
    usleep(10000);
  }
  return false;
}

TEST(SimCluster, FixtureFilesAndDownLeavesNothing) {
  // Both are declared outside the block, because the checks that matter come after the cluster's
  // destructor has run.
  std::string dir;
  long daemon = 0;
  {
    SimCluster c(0x3, R"({"files": {"1": {"/etc/noupdate": "", "/tmp/a/b": "hello"}}})");
    dir = c.dir();
    EXPECT_EQ(c.exec(1, {"cat", "/tmp/a/b"}).out, "hello");
    EXPECT_EQ(c.exec(1, {"test", "-e", "/etc/noupdate"}).status, 0);
    EXPECT_NE(c.exec(0, {"test", "-e", "/etc/noupdate"}).status, 0);
    // A second up for the same directory must be refused while the first daemon runs.
    ExecResult again = c.qelsim({"up"});
    EXPECT_NE(again.status, 0);
    EXPECT_NE(again.err.find("already running"), std::string::npos);
    // The daemon's PID has to be read while the cluster is up; its file disappears with the
    // directory.
    std::ifstream(dir + "/run/qelsimd.pid") >> daemon;
    ASSERT_GT(daemon, 0);
  }
  EXPECT_TRUE(ended(daemon));
  EXPECT_FALSE(std::filesystem::exists(dir));
  // A mount that still names the directory would mean that part of a node's view was left on the
  // machine.
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) EXPECT_EQ(line.find(dir), std::string::npos) << line;
}

// A fixture file is written inside the node's view only: a path through a
// link (/var/run is one to the machine's /run) is refused, and nothing
// appears on the machine.
TEST(SimCluster, FixtureFilesNeverGoThroughALink) {
  const char* probe = "/run/qelsim-fixture-probe";
  // Removes what an earlier run may have left, which would otherwise look like a leak.
  std::filesystem::remove(probe);
  std::string err;
  try {
    SimCluster c(0x1, R"({"files": {"0": {"/var/run/qelsim-fixture-probe": "planted"}}})");
  } catch (const std::runtime_error& e) {
    // If the constructor does not throw, the text stays empty and the last check fails.
    err = e.what();
  }
  // Noted before the file is removed, so the machine is tidied even when the test is about to
  // fail.
  bool leaked = std::filesystem::exists(probe);
  std::filesystem::remove(probe);
  EXPECT_FALSE(leaked) << "the fixture wrote the machine's " << probe;
  EXPECT_NE(err.find("fixture file /var/run/qelsim-fixture-probe: a link or another file system on the way"),
            std::string::npos)
      << err;
}

// Arguments and environment are bytes, not text: they reach the program unchanged.
TEST(SimCluster, ExecPassesBytesUnchanged) {
  SimCluster& c = cluster();
  // These bytes are not valid UTF-8, so any conversion to text on the way would alter or reject
  // them. The variable is set in this process and has to reach the node's program through exec.
  ASSERT_EQ(setenv("QELSIM_TEST_BYTES", "\xe9\xff-\x01", 1), 0);
  // The word sh after the script becomes $0, which makes the bytes that follow $1.
  ExecResult r = c.exec(0, {"sh", "-c", "printf '%s|%s' \"$1\" \"$QELSIM_TEST_BYTES\"", "sh", "caf\xe9"});
  unsetenv("QELSIM_TEST_BYTES");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "caf\xe9|\xe9\xff-\x01");
}

// Programs of a node start as on the machine: nothing blocked or ignored, be
// they started by qelsim exec or through rsh.
TEST(SimCluster, ProgramsStartWithDefaultSignalDispositions) {
  SimCluster& c = cluster();
  const std::string none = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
  // grep is started without a shell and reads its own status, so it reports exactly what it was
  // started with.
  ExecResult r = c.exec(1, {"grep", "^Sig\\(Blk\\|Ign\\)", "/proc/self/status"});
  EXPECT_EQ(r.out, none) << r.err;
  // Here a shell on node1 parses the command, hence the extra quotes around the pattern.
  r = c.exec(0, {"rsh", "node1", "grep '^Sig\\(Blk\\|Ign\\)' /proc/self/status"});
  EXPECT_EQ(r.out, none) << r.err;
}

// The node's init reaps every orphan, for the node's whole life.
TEST(SimCluster, NodeInitReapsOrphans) {
  SimCluster& c = cluster();
  // Lists the status files of processes in state Z. -s hides errors for processes that vanish
  // during the search, and the final true keeps the status at 0 when nothing is found.
  const std::vector<std::string> zombies = {"sh", "-c", "grep -ls '^State:.Z' /proc/[0-9]*/status; true"};
  // The second round shows that init goes on reaping after it has dealt with its first orphan.
  for (int round = 0; round < 2; ++round) {
    // The shell exits while sleep is still running, so sleep loses its parent and falls to the
    // node's init.
    ASSERT_EQ(c.exec(2, {"sh", "-c", "sleep 0.1 & exit 0"}).status, 0);
    usleep(100000);
    std::string left;
    // Reaping may lag, so the list is read up to 300 times, 100 ms apart, before a leftover zombie
    // counts as a failure.
    for (int i = 0; i < 300; ++i) {
      left = c.exec(2, zombies).out;
      if (left.empty()) break;
      usleep(100000);
    }
    EXPECT_EQ(left, "") << "round " << round;
  }
}

TEST(SimCluster, StopsWhenItsOwnerDies) {
  char tmpl[] = "/tmp/qelsim-owner-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // A child that does nothing but wait stands in as the owner, so it can be killed without ending
  // the test.
  pid_t owner = fork();
  if (owner == 0) {
    pause();
    _exit(0);
  }
  ExecResult up = run_program({qelsim_program(), "up", "--dir", dir, "--nodes", "0x1", "--owner", std::to_string(owner)});
  ASSERT_EQ(up.status, 0) << up.err;
  long daemon = 0;
  std::ifstream(dir + "/run/qelsimd.pid") >> daemon;
  ASSERT_GT(daemon, 0);
  kill(owner, SIGKILL);
  // Collects the killed child, so that its PID does not linger as a zombie.
  waitpid(owner, nullptr, 0);
  EXPECT_TRUE(ended(daemon));
  // With the daemon gone, a command for that directory has to fail.
  EXPECT_NE(run_program({qelsim_program(), "show", "--dir", dir}).status, 0);
  std::filesystem::remove_all(dir);
}

TEST(SimCluster, TestBodyRunsInsideNode) {
  // From here on the body runs inside node 2, so the plain calls below see that node's host name
  // and devices.
  QELSIM_IN_NODE(cluster(), 2);
  EXPECT_EQ(current_node(), 2);
  char host[64] = {};
  // One byte less than the buffer, which starts as zeros, so the name is terminated even if it is
  // cut.
  gethostname(host, sizeof host - 1);
  EXPECT_STREQ(host, "node2");
  struct stat st;
  ASSERT_EQ(stat("/dev/qel", &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

}  // namespace
}  // namespace qelsim::testing
