// faultmeter run for real on node 1 of a simulated cluster whose exception
// counters come from the fixture below.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/testing/sim_cluster.h"

namespace {

using qelsim::testing::ExecResult;
using qelsim::testing::SimCluster;

// Runs the faultmeter program as a separate process on a simulated node and compares its exit
// status and printed text with what is expected. A JSON fixture supplies modules, instances and
// counter values, and each test builds its own cluster from it, so changes made by one test do not
// reach the next. Tests adjust counters or script kernel statuses through cluster keys, run a
// command, and then check the table or message it printed.
const std::string faultmeter = QEL_BINARY_DIR "/bin/faultmeter";
constexpr int kNode = 1;

// Position in the list gives the module index: mirror is 0, disk 1, empty 2 and spare 3. The value
// 4000000000 does not fit a signed 32-bit number, so it shows that counters print as unsigned.
// Changing a name, id or value also changes column widths in the tables below.
const char kFixture[] = R"({"faultmeter": {"modules": [
  {"name": "mirror", "counters": ["timeouts", "retries"],
   "instances": [{"id": "0xabcdef123", "name": "q0", "values": [1, 22]},
                 {"id": 1, "name": "quorum_peer", "values": [4000000000, 0]}]},
  {"name": "disk", "counters": ["media_errors_total", "x"],
   "instances": [{"id": 0, "name": "d0", "values": [0, 0]},
                 {"id": 1, "name": "d1", "values": [1, 10]},
                 {"id": 2, "name": "d2", "values": [2, 20]},
                 {"id": 3, "name": "d3", "values": [3, 30]},
                 {"id": 4, "name": "d4", "values": [4, 40]}]},
  {"name": "empty", "counters": ["never"]},
  {"name": "spare", "counters": ["a"], "instances": [{"id": "0x5", "name": "s", "values": [9]}]}
]}})";

const char kUsage[] =
    "\nUsage:\n"
    "\tfaultmeter s\n"
    "\tfaultmeter c [module index]\n"
    "\tfaultmeter m <module index> [number of instances per line]\n"
    "\ts: to get the modules summary and indexes\n"
    "\tc: to clear exception counters\n"
    "\tm: to get the module counters\n\n";

// Each column is as wide as its longest cell. The id abcdef123 makes q0's column nine wide, and
// the name quorum_peer makes the other eleven.
const char kMirror[] =
    "Modules index 0 name mirror\n"
    "Instance name        q0 quorum_peer \n"
    "  Instance id abcdef123           1 \n"
    "     timeouts         1  4000000000 \n"
    "      retries        22           0 \n";

const char kDiskHead[] = "Modules index 1 name disk\n";
// media_errors_total, with 18 characters, is longer than the headings and so sets the width of the
// first column.
const char kDiskGroup01[] =
    "     Instance name d0 d1 \n"
    "       Instance id  0  1 \n"
    "media_errors_total  0  1 \n"
    "                 x  0 10 \n";
const char kDiskGroup23[] =
    "     Instance name d2 d3 \n"
    "       Instance id  2  3 \n"
    "media_errors_total  2  3 \n"
    "                 x 20 30 \n";
// The last group takes what is left over: five instances at two per line split into 2, 2 and 1.
const char kDiskGroup4[] =
    "     Instance name d4 \n"
    "       Instance id  4 \n"
    "media_errors_total  4 \n"
    "                 x 40 \n";
// Expected when the instances-per-line argument is absent, 0 or not a number, since the table then
// stays in one group.
const char kDiskAll[] =
    "     Instance name d0 d1 d2 d3 d4 \n"
    "       Instance id  0  1  2  3  4 \n"
    "media_errors_total  0  1  2  3  4 \n"
    "                 x  0 10 20 30 40 \n";

class FaultmeterTest : public ::testing::Test {
 protected:
  SimCluster cluster{0x3, kFixture};

  ExecResult fm(std::vector<std::string> args) const {
    // The program path has to come first, because the list is run as a full command line.
    args.insert(args.begin(), faultmeter);
    return cluster.exec(kNode, args);
  }
  // A failed ASSERT leaves only this helper, so the calling test carries on after it.
  void set(const std::string& key, const std::string& value) const {
    ASSERT_EQ(cluster.set(key, value), "") << key;
  }
};

TEST_F(FaultmeterTest, PrintsTheSummaryAndModuleTables) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"s"}, "Modules index name\n==================\n"
              "            0 mirror\n            1 disk\n            2 empty\n            3 spare\n"},
      {{"summary", "ignored", "too"}, "Modules index name\n==================\n"
                                      "            0 mirror\n            1 disk\n            2 empty\n            3 spare\n"},
      // Widths from identifiers, values and names; a first column of 13.
      {{"m", "0"}, kMirror},
      {{"mod", "0"}, kMirror},
      // Five instances two per line, and "per line" values that keep one group.
      {{"m", "1", "2"}, std::string(kDiskHead) + kDiskGroup01 + kDiskGroup23 + kDiskGroup4},
      {{"m", "1"}, std::string(kDiskHead) + kDiskAll},
      {{"m", "1", "0"}, std::string(kDiskHead) + kDiskAll},
      {{"m", "1", "lots"}, std::string(kDiskHead) + kDiskAll},
      // No instances: the heading alone.
      {{"m", "2"}, "Modules index 2 name empty\n"},
  };
  for (const auto& c : cases) {
    ExecResult r = fm(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << r.err;
    // Both leading arguments are printed because several rows share the same command letter.
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
  }
}

TEST_F(FaultmeterTest, ShowsCountersChangedByTheSimulator) {
  set("faultmeter.node.1.spare.s.a", "4294967295");
  // 4294967295 is the largest unsigned 32-bit value. Its ten digits widen the column, so the name
  // and id are padded to match.
  ExecResult r = fm({"m", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Modules index 3 name spare\n"
            "Instance name          s \n"
            "  Instance id          5 \n"
            "            a 4294967295 \n");
}

TEST_F(FaultmeterTest, ClearsOneModuleThenAll) {
  ExecResult r = fm({"c", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(fm({"m", "3"}).out.find("            a 0 \n"), std::string::npos);
  // Clearing module 3 must leave the others alone, so mirror still prints its fixture values.
  EXPECT_EQ(fm({"m", "0"}).out, kMirror);

  // A missing index and one that is not a number both clear every module. A retries value is set
  // again in each round so that there is something to clear the second time.
  for (const char* arg : {"", "abc"}) {
    set("faultmeter.node.1.mirror.q0.retries", "5");
    std::vector<std::string> args{"c"};
    // The empty string stands for no argument at all and is not passed on.
    if (*arg) args.push_back(arg);
    r = fm(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(fm({"m", "0"}).out.find("      retries         0           0 \n"), std::string::npos) << arg;
  }
  std::string show = cluster.show("faultmeter 1");
  EXPECT_EQ(show.find("=1"), std::string::npos) << show;
}

TEST_F(FaultmeterTest, RefusesBadIndexesAndReportsKernelStatuses) {
  struct Case {
    std::string status_key;  // "status.COMMAND" or "fail.COMMAND", "" for none
    // Of the scripted statuses, -1 and -2 have their own messages, while others such as -7 and 3
    // are printed as numbers.
    std::string status;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"", "", {"m", "4"}, "Incorrect module index, only 4 modules\n"},
      {"", "", {"m", "-3"}, "Incorrect module index, only 4 modules\n"},
      {"", "", {"m"}, "Unsupported, you need to specify a module index\n"},
      {"", "", {"m", "x"}, "Unsupported, you need to specify a module index\n"},
      {"status.FAULTMETER_GET_MOD_NB", "-1", {"s"}, "Buffer provided by user space is too small.\n"},
      {"status.FAULTMETER_GET_MOD_NAMES", "-1", {"s"}, "Buffer provided by user space is too small.\n"},
      {"status.FAULTMETER_GET_MOD", "-2", {"m", "0"}, "Module index provided is too big.\n"},
      {"status.FAULTMETER_GET_MOD_SZ", "-7", {"m", "0"}, "Unknown error -7 returned by the kernel.\n"},
      {"status.FAULTMETER_CLEAR", "3", {"c", "0"}, "Unknown error 3 returned by the kernel.\n"},
      {"status.FAULTMETER_CLEAR", "-2", {"c", "9"}, "Module index provided is too big.\n"},
      // Failed requests that the device layer hands back instead of ending the program.
      {"fail.FAULTMETER_CLEAR", "37", {"c"}, "Unknown error 37 returned by the kernel.\n"},
      {"fail.FAULTMETER_GET_MOD_NB", "22", {"s"}, "Unknown error 22 returned by the kernel.\n"},
  };
  for (const auto& c : cases) {
    // The scripted answer must be in place before the command runs, and is switched off after the
    // row so that it cannot affect the next one.
    if (!c.status_key.empty()) set("faultmeter.node.1." + c.status_key, c.status);
    ExecResult r = fm(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << r.err;
    // The messages are expected on standard output, even though the exit status is 1.
    EXPECT_EQ(r.out, c.out) << c.args[0];
    if (!c.status_key.empty()) set("faultmeter.node.1." + c.status_key, "off");
  }
  // A real out-of-range clear is refused by the kernel as well.
  ExecResult r = fm({"c", "4"});
  // Four modules make 3 the highest valid index. The text differs from the one for "m 4", which
  // names the module count, because here the refusal comes from the kernel.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Module index provided is too big.\n");
}

TEST_F(FaultmeterTest, UsageBeforeOrAfterOpeningTheDevice) {
  // With the node's device hidden, only a command that tries to open it fails
  // differently from the usage text.
  auto hidden = [&](const std::string& args) {
    // unshare -m gives the command its own mount namespace, so the device is hidden only from this
    // run. The arguments are pasted into a shell line and split at spaces, so "s c m x" arrives as
    // four arguments.
    return cluster.exec(kNode, {"unshare", "-m", "sh", "-c",
                                "mount --bind /dev/null /dev/qel && exec " + faultmeter + " " + args});
  };
  // With no arguments or with four, usage must appear even though the device is hidden, which
  // shows that the count is checked before opening.
  for (const char* args : {"", "s c m x"}) {
    ExecResult r = hidden(args);
    EXPECT_EQ(r.status, 1) << args << r.err;
    EXPECT_EQ(r.out, kUsage) << args;
  }
  // One unknown command passes the count check and gets as far as opening the device, so here it
  // fails without the usage text. The loop below shows usage for the same command when the device
  // is available.
  ExecResult r = hidden("x");
  EXPECT_NE(r.status, 1);
  EXPECT_EQ(r.out.find("Usage:"), std::string::npos);

  for (std::vector<std::string> args : {std::vector<std::string>{"x"}, {"?", "1"}, {"", "1", "2"}}) {
    r = fm(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, kUsage);
  }
}

}  // namespace
