// tclrun inside a simulated node, where the scripts live in /opt/qel/bin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/testing/sim_cluster.h"

namespace {

using qelsim::testing::ExecResult;
using qelsim::testing::SimCluster;

const std::string tclrun = QEL_BINARY_DIR "/bin/tclrun";
constexpr int kNode = 0;

// Prints the script's own path and its arguments, then ends with status 5.
const char kScript[] = "puts \"$argv0 $argc <$argv>\"\nexit 5\n";

class TclrunNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster = new SimCluster(0x1);
    for (const char* path : {"/opt/qel/bin/tclrun_probe.tbc", "/tmp/elsewhere.tbc"}) {
      ExecResult r = cluster->exec(kNode, {"sh", "-c", std::string("cat > ") + path}, kScript);
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
  static void TearDownTestSuite() {
    delete cluster;
    cluster = nullptr;
  }

  // Starts tclrun on the node with `name` as its argv[0].
  static ExecResult run(const std::string& name, const std::string& args, const std::string& env = "") {
    return cluster->exec(kNode, {"bash", "-c", env + " exec -a " + name + " " + tclrun + " " + args});
  }

  static SimCluster* cluster;
};
SimCluster* TclrunNodeTest::cluster = nullptr;

TEST_F(TclrunNodeTest, NameChoosesTheScriptAndArgumentsPassThrough) {
  struct Case {
    std::string name, args, env, out;
    int status;
  } cases[] = {
      {"tclrun_probe", "", "", "/opt/qel/bin/tclrun_probe.tbc 0 <>\n", 5},
      {"./x/y/tclrun_probe", "a b", "", "/opt/qel/bin/tclrun_probe.tbc 2 <a b>\n", 5},
      {"/opt/qel/bin/tclrun_probe", "'two words' -v", "", "/opt/qel/bin/tclrun_probe.tbc 2 <{two words} -v>\n", 5},
      {"tclrun_probe", "a", "QELUIMAIN=/tmp/elsewhere.tbc", "/tmp/elsewhere.tbc 1 <a>\n", 5},
  };
  for (const auto& c : cases) {
    ExecResult r = run(c.name, c.args, c.env);
    EXPECT_EQ(r.status, c.status) << c.name << " " << c.env << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name << " " << c.env;
  }
}

TEST_F(TclrunNodeTest, MissingScriptsFail) {
  struct Case {
    std::string name, env, err;
  } cases[] = {
      {"no_such_cmd", "", "couldn't read file \"/opt/qel/bin/no_such_cmd.tbc\""},
      // An empty QELUIMAIN still counts as set: the name's script is not run.
      {"tclrun_probe", "QELUIMAIN=", "couldn't read file \"\""},
  };
  for (const auto& c : cases) {
    ExecResult r = run(c.name, "", c.env);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

}  // namespace
