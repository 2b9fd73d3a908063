// Test helpers: a simulated cluster per test (or per test suite), and running
// test cases inside a node.
//
//   qelsim::testing::SimCluster c;                 // 4 nodes (mask 0xF), fresh temporary directory
//   auto r = c.exec(2, {"sh", "-c", "cat /etc/hostname"});
//   EXPECT_EQ(r.status, 0) << r.err;
//   c.set("node.3.reachable", "0");
//   std::string nodes = c.show("nodes");
//   // the destructor brings the cluster down: no process or mount is left behind
//
// SimCluster(mask, fixture_json) selects other nodes and a fixture (the JSON text of
// `qelsim up --fixture`). Construction throws std::runtime_error when the cluster
// cannot start. The daemon also ends on its own when the test process dies.
//
// Test cases that need the node's fixed paths (/dev/qel, /tmp, /etc, ...) run inside
// a node: the test re-executes its own binary through `qelsim exec`, filtered to the
// current case, with QELSIM_NODE=N in its environment; inside, the body runs for real.
//
//   static qelsim::testing::SimCluster& cluster() {
//     static qelsim::testing::SimCluster c;        // started on first use, outside only
//     return c;
//   }
//   TEST(Device, AnswersVersion) {
//     QELSIM_IN_NODE(cluster(), 2);                // outside: runs this case in node 2, returns
//     ... code that opens /dev/qel ...             // inside node 2
//   }
//
// The cluster expression is only evaluated outside the node, so a function-local
// static cluster is shared by the cases of a binary and brought down at exit.
#pragma once

#include <string>
#include <vector>

namespace qelsim::testing {

struct ExecResult {
  int status = -1;  // the command's exit status; 128+N when killed by signal N
  std::string out, err;
};

class SimCluster {
 public:
  explicit SimCluster(unsigned mask = 0xF, const std::string& fixture_json = "");
  ~SimCluster();
  SimCluster(const SimCluster&) = delete;
  SimCluster& operator=(const SimCluster&) = delete;

  // Runs argv as root on `node` in its view, feeding `input` on standard input.
  ExecResult exec(int node, const std::vector<std::string>& argv, const std::string& input = "") const;
  // `qelsim set KEY=VALUE`; returns "" or the error text.
  std::string set(const std::string& key, const std::string& value) const;
  // `qelsim show [WHAT [ARGS...]]` (words separated by spaces); the printed state.
  std::string show(const std::string& what = "") const;
  const std::string& dir() const { return dir_; }
  // Runs `qelsim ARGS...` for this cluster's directory (ARGS without --dir).
  ExecResult qelsim(const std::vector<std::string>& args, const std::string& input = "") const;

 private:
  std::string dir_;
  bool up_ = false;
};

// Path of the qelsim program of this build.
std::string qelsim_program();
// Runs a program on the machine, capturing its output.
ExecResult run_program(const std::vector<std::string>& argv, const std::string& input = "",
                       const std::vector<std::string>& extra_env = {});

// True inside a node (QELSIM_NODE is set); current_node() is then its number, else -1.
bool inside_node();
int current_node();
// Re-runs the current test case inside `node` and reports how it went.
ExecResult run_current_test_in_node(const SimCluster& c, int node);
// Runs the test case "Suite.Name" of this binary inside `node`.
ExecResult run_test_in_node(const SimCluster& c, int node, const std::string& test);
// For programs (benchmarks) that must run inside a node: brings up a cluster of `mask`, runs this
// program with the same arguments in node 0, passes its output on and returns its exit status.
int run_self_in_node(int argc, char** argv, unsigned mask = 0x1);

}  // namespace qelsim::testing

#define QELSIM_IN_NODE(cluster_expr, node)                                                    \
  if (!::qelsim::testing::inside_node()) {                                                    \
    ::qelsim::testing::ExecResult qelsim_r_ =                                                 \
        ::qelsim::testing::run_current_test_in_node((cluster_expr), (node));                  \
    ASSERT_EQ(qelsim_r_.status, 0) << "inside node " << (node) << ":\n" << qelsim_r_.out << qelsim_r_.err; \
    return;                                                                                   \
  }
