// How the rolling-upgrade inventory grows with the number of exports: one
// prepare_vlun_info on node 0 of a one-node simulated cluster whose system
// manager lists 10, 100 or 1,000 exports, against a plain management call
// (MC_PING) measured in the same run.
//
// Each iteration runs this program again inside node 0 (--inventory), which
// opens the system connection, times prepare_vlun_info alone and prints the
// nanoseconds it took. Counters, per export:
//   device_requests   control-device requests the simulated module answered
//                     (the system manager's own requests included)
//   mgmt_calls        management calls the system manager received
//   us                microseconds of prepare_vlun_info
// The setup of the inner run (connection, node lookups) is measured once per
// cluster without the inventory and taken off.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "mcall.h"
#include "sim_cluster.h"
#include "update.h"

namespace {

using qelsim::testing::SimCluster;

constexpr int kVlunChunk = 50;

long long now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// The system manager's configuration: a few disks, iSCSI ports and hosts,
// and `exports` exports on node 0's ports, one in four of them iSCSI.
std::string fixture(int exports)
{
    std::string f = R"({"sysmgr": {"vlun_chunk": )" + std::to_string(kVlunChunk) + R"(,
  "disks": [)";
    for (int d = 0; d < 8; d++)
        f += std::string(d ? "," : "") + R"({"id": )" + std::to_string(d) +
             R"(, "wwn": "0x5000c5000000000)" + std::to_string(d) +
             R"(", "porta": "0:1:1", "portb": "0:1:2", "cage": "0:0:)" + std::to_string(d) + R"("})";
    f += R"(],
  "iscsi_ports": [{"port": "0:3:1", "tpgt": 21, "ip": "10.0.0.21", "netmask": "255.255.255.0",
    "gateway": "10.0.0.1", "tcp_port": 3260, "mtu": 1500, "iscsi_name": "iqn.2000-05.com.qel:node0"}],
  "personas": [{"num": 0, "name": "Generic", "valid": 1, "capabilities": 4},
               {"num": 1, "name": "HPUX", "valid": 1, "capabilities": 12}],
  "volumes": [)";
    for (int v = 0; v < 50; v++)
        f += std::string(v ? "," : "") + R"({"name": "vol)" + std::to_string(v) +
             R"(", "wwn": ")" + std::to_string(0x50002ac000010000LL + v) + R"("})";
    f += R"(],
  "exports": [)";
    for (int e = 0; e < exports; e++) {
        std::string vol = "vol" + std::to_string(e % 50), lun = std::to_string(e);
        if (e % 4 == 3)
            f += R"(,{"volume": ")" + vol + R"(", "host": "ihost", "port_type": "iscsi",
              "iscsi_name": "iqn.1994-05.com.example:ihost", "port": "0:3:1", "lun": )" + lun + "}";
        else
            f += std::string(e ? "," : "") + R"({"volume": ")" + vol +
                 R"(", "host": "fchost", "host_wwn": "0x2100001b32aabbcc", "port": "0:2:1", "lun": )" + lun + "}";
    }
    f += R"(],
  "hosts": [
    {"name": "fchost", "id": 1, "persona": 1, "capabilities": 12, "wwns": ["0x2100001b32aabbcc"]},
    {"name": "ihost", "id": 2, "persona": 0, "capabilities": 4, "iscsi_names": ["iqn.1994-05.com.example:ihost"],
     "chap": {"name": "ihost", "secret": "s3cret", "target_name": "array", "target_secret": "t4rget", "flags": 3},
     "paths": [{"port": "0:3:1", "iscsi_name": "iqn.1994-05.com.example:ihost", "ip": "10.0.0.50"}]}]
}})";
    return f;
}

// The number after `label` in a `qelsim show` text.
long long shown_number(const std::string &text, const std::string &label)
{
    size_t at = text.find(label);
    if (at == std::string::npos)
        throw std::runtime_error("no \"" + label + "\" in:\n" + text);
    return atoll(text.c_str() + at + label.size());
}

struct Counts {
    long long requests = 0, calls = 0, ns = 0;
};

Counts counts(const SimCluster &c)
{
    return {shown_number(c.show("requests"), "Device requests answered: "),
            shown_number(c.show("calls"), "Management calls received: ")};
}

// One cluster per number of exports, with what an inner run costs without
// the inventory.
struct Sized {
    std::unique_ptr<SimCluster> cluster;
    Counts setup;
};

const std::string &self()
{
    static const std::string path = std::filesystem::read_symlink("/proc/self/exe").string();
    return path;
}

// Runs this program inside node 0 with `mode`; the nanoseconds it reports.
long long inner(const SimCluster &c, const std::string &mode, const std::string &arg)
{
    auto r = c.exec(0, {self(), mode, arg});
    if (r.status != 0)
        throw std::runtime_error(mode + " failed in node 0 (status " + std::to_string(r.status) + "):\n" + r.out +
                                 r.err);
    return shown_number(r.out, "ns=");
}

Sized &cluster_with(int exports)
{
    static std::map<int, Sized> clusters;
    Sized &s = clusters[exports];
    if (!s.cluster) {
        s.cluster = std::make_unique<SimCluster>(0x1, fixture(exports));
        Counts before = counts(*s.cluster);
        inner(*s.cluster, "--inventory", "0");
        Counts after = counts(*s.cluster);
        s.setup = {after.requests - before.requests, after.calls - before.calls, 0};
    }
    return s;
}

void BM_PrepareVlunInfo(benchmark::State &state)
{
    const int exports = (int)state.range(0);
    Counts total;
    try {
        Sized &s = cluster_with(exports);
        for (auto _ : state) {
            Counts before = counts(*s.cluster);
            long long ns = inner(*s.cluster, "--inventory", "1");
            Counts after = counts(*s.cluster);
            state.SetIterationTime((double)ns / 1e9);
            total.requests += after.requests - before.requests - s.setup.requests;
            total.calls += after.calls - before.calls - s.setup.calls;
            total.ns += ns;
        }
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    double per_export = (double)state.iterations() * exports;
    state.counters["device_requests"] = (double)total.requests / per_export;
    state.counters["mgmt_calls"] = (double)total.calls / per_export;
    state.counters["us"] = (double)total.ns / 1000 / per_export;
}
BENCHMARK(BM_PrepareVlunInfo)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The peer: one management call, timed inside the node over 1,000 calls.
void BM_ManagementCall(benchmark::State &state)
{
    try {
        Sized &s = cluster_with(10);
        for (auto _ : state)
            state.SetIterationTime((double)inner(*s.cluster, "--ping", "1000") / 1e9 / 1000);
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_ManagementCall)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);

// Inside node 0: the connection and the node lookups a rolling upgrade makes
// first, then the inventory for node 0 alone (when `run` is "1"), timed.
int run_inventory(bool run)
{
    use_log = 0;
    if (qelopen_sys(1) != 0)
        return 3;
    mangler_isup = 1;
    thisnode = getthisnode();
    expeditionmask = 0x1;
    long long start = now_ns();
    if (run)
        prepare_vlun_info();
    printf("ns=%lld\n", now_ns() - start);
    return 0;
}

int run_pings(int n)
{
    if (qelopen_sys(1) != 0)
        return 3;
    long long start = now_ns();
    for (int i = 0; i < n; i++)
        if (mc_ping() != 0)
            return 4;
    printf("ns=%lld\n", now_ns() - start);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--inventory") == 0)
        return run_inventory(strcmp(argv[2], "1") == 0);
    if (argc == 3 && strcmp(argv[1], "--ping") == 0)
        return run_pings(atoi(argv[2]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
