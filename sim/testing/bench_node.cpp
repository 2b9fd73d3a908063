/*
 * Measures how many device requests one operation costs, then runs the benchmark itself in node 0.
 * The program re-executes itself there through in_node(), and count_request_args() is the
 * receiving side that decodes the count argument. Because the counter covers the whole cluster, a
 * run with zero operations is measured first and subtracted as set-up cost.
 */
#include "bench_node.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "sim_cluster.h"

namespace fs = std::filesystem;

namespace qelsim::testing {
namespace {

constexpr int kCountOps = 200;
constexpr char kArg[] = "--count-requests=";

std::uint64_t answered(const SimCluster &c) {
    std::string s = c.show("requests");
    auto at = s.find("Device requests answered: ");
    // 26 is the length of the label searched for; a missing label counts as 0.
    return at == std::string::npos ? 0 : std::stoull(s.substr(at + 26));
}

std::vector<std::string> in_node(const std::vector<std::string> &args) {
    std::vector<std::string> v = {"env", "QELSIM_NODE=0", fs::read_symlink("/proc/self/exe").string()};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

}  // namespace

int run_bench_in_node(int argc, char **argv, const std::vector<std::string> &ops, unsigned mask) {
    SimCluster c(mask);
    for (const std::string &op : ops) {
        std::uint64_t counts[3];
        counts[0] = answered(c);
        for (int i = 0; i < 2; i++) {
            ExecResult r = c.exec(0, in_node({kArg + op + ":" + std::to_string(i ? kCountOps : 0)}));
            if (r.status != 0) {
                std::fprintf(stderr, "counting the requests of %s failed (%d): %s", op.c_str(), r.status,
                             r.err.c_str());
                return 1;
            }
            counts[i + 1] = answered(c);
        }
        // With counts 1000, 1040 and 1480, set-up costs 40 and the second run 440, so (440 - 40) /
        // 200 = 2.00. Converting first lets the result go below zero instead of wrapping.
        double per =
            (static_cast<double>(counts[2] - counts[1]) - static_cast<double>(counts[1] - counts[0])) / kCountOps;
        std::printf("Device requests per %s: %.2f\n", op.c_str(), per);
    }
    std::fflush(stdout);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    ExecResult r = c.exec(0, in_node(args));
    std::fputs(r.out.c_str(), stdout);
    std::fputs(r.err.c_str(), stderr);
    return r.status;
}

bool count_request_args(int argc, char **argv, std::string *op, int *n) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind(kArg, 0) != 0) continue;
        // The last colon splits, so a name may contain colons: "a:b:200" gives "a:b" and 200.
        auto colon = a.rfind(':');
        if (colon == std::string::npos || colon < sizeof kArg - 1) return false;
        *op = a.substr(sizeof kArg - 1, colon - (sizeof kArg - 1));
        *n = std::stoi(a.substr(colon + 1));
        return true;
    }
    return false;
}

}  // namespace qelsim::testing
