// Benchmarks that run inside a simulated node, with the device requests each
// of their operations costs.
//
//   int main(int argc, char** argv) {
//       if (!qelsim::testing::inside_node())
//           return qelsim::testing::run_bench_in_node(argc, argv, {"ping"});
//       std::string op;
//       int n;
//       if (qelsim::testing::count_request_args(argc, argv, &op, &n)) {
//           ... set up, then perform operation `op` n times ...
//           return 0;
//       }
//       ... run the benchmarks ...
//   }
#pragma once

#include <string>
#include <vector>

namespace qelsim::testing {

// Outside a node: brings a cluster of `mask` up; for each name in `ops` runs
// this program in node 0 with "--count-requests=NAME:0" and with
// "--count-requests=NAME:N", and prints the device requests the cluster
// answered (all nodes, server processes included) per operation: the
// difference of the two runs divided by N. Then runs the program itself in
// node 0 with its own arguments, passes its output on and returns its exit
// status.
int run_bench_in_node(int argc, char **argv, const std::vector<std::string> &ops, unsigned mask = 0x1);

// Inside: whether the arguments ask for a count run, and of what.
bool count_request_args(int argc, char **argv, std::string *op, int *n);

}  // namespace qelsim::testing
