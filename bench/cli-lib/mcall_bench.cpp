// Round trip of a management call (MC_PING through the client, the device,
// the IPC transport and the system manager process) against a plain device
// request (SCCMD_VERSION) and a raw Unix-socket ping-pong, in one run.
// Started outside, it brings a one-node simulated cluster up and runs itself
// inside node 0.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/ratio.h"
#include "bench_node.h"
#include "mcall.h"
#include "qel_ioctl.h"
#include "sim_cluster.h"

namespace {

void BM_McPingRoundTrip(benchmark::State& state) {
  if (qelopen_sys(0) != 0) {
    state.SkipWithError("cannot attach");
    return;
  }
  for (auto _ : state) {
    if (mc_ping() != 0) {
      state.SkipWithError("ping failed");
      return;
    }
  }
}
BENCHMARK(BM_McPingRoundTrip);

void BM_DeviceRoundTrip(benchmark::State& state) {
  sc_open();
  void* req = ioctl_alloc(SCCMD_VERSION, 1320);
  for (auto _ : state) {
    if (ioctl_check(req) != 0) {
      state.SkipWithError("version request failed");
      break;
    }
  }
  ioctl_free(&req);
}
BENCHMARK(BM_DeviceRoundTrip);

void BM_UnixSocketPingPong(benchmark::State& state) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread echo([fd = sv[1]] {
    char b[64];
    while (read(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b) && write(fd, b, sizeof b) == sizeof b) {
    }
  });
  char b[64] = {};
  for (auto _ : state) {
    if (write(sv[0], b, sizeof b) != sizeof b || read(sv[0], b, sizeof b) != sizeof b) {
      state.SkipWithError("ping-pong");
      break;
    }
  }
  close(sv[0]);
  echo.join();
  close(sv[1]);
}
BENCHMARK(BM_UnixSocketPingPong);

// Performs `op` n times, for the request counts.
int count_run(const std::string& op, int n) {
  if (op == "mc_ping") {
    if (qelopen_sys(0) != 0) return 1;
    for (int i = 0; i < n; i++)
      if (mc_ping() != 0) return 1;
    return 0;
  }
  sc_open();
  void* req = ioctl_alloc(SCCMD_VERSION, 1320);
  for (int i = 0; i < n; i++)
    if (ioctl_check(req) != 0) return 1;
  ioctl_free(&req);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qelsim::testing;
  if (!inside_node()) return run_bench_in_node(argc, argv, {"mc_ping", "version_request"});
  std::string op;
  int n = 0;
  if (count_request_args(argc, argv, &op, &n)) return count_run(op, n);
  return qelbench::run(argc, argv,
                       {{"MC_PING / device round trip", "BM_McPingRoundTrip:1", "BM_DeviceRoundTrip:1"},
                        {"device round trip / Unix-socket ping-pong", "BM_DeviceRoundTrip:1", "BM_UnixSocketPingPong:1"}});
}
