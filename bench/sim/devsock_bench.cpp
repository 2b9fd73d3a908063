// Round trip of a header-only request through the simulated control device,
// against a plain Unix-socket ping-pong of the same size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "qel_devsock.h"
#include "qel_ioctl.h"
#include "bench/ratio.h"
#include "sim/kmod/listener.h"

namespace {

// Bytes each way of one header-only request: the frame and the header.
constexpr std::size_t kMessage = sizeof(qel_devsock_req_t) + sizeof(iohdr_t);

struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/qel-devsock-bench-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Dir() { ::rmdir(path.c_str()); }
};

// A stream socket bound (listening) or connected to `path`.
int unix_socket(const std::string& path, bool listening) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  auto* sa = reinterpret_cast<sockaddr*>(&a);
  if (listening) {
    ::bind(s, sa, sizeof a);
    ::listen(s, 128);
  } else {
    ::connect(s, sa, sizeof a);
  }
  return s;
}
int listen_at(const std::string& path) { return unix_socket(path, true); }
int connect_to(const std::string& path) { return unix_socket(path, false); }

// Device requests the in-process cluster has answered.
double answered(qelsim::Cluster& c) {
  std::ostringstream out;
  qelsim::run_show(c, out, "requests", {});
  std::string s = out.str();
  auto at = s.find("Device requests answered: ");
  return at == std::string::npos ? 0 : std::stod(s.substr(at + 26));
}

void BM_SimulatedDeviceHeaderOnly(benchmark::State& state) {
  Dir dir;
  qelsim::Cluster c;
  c.nodes[0].present = true;
  qelsim::kmod_init(c);
  qelsim::register_command(SCCMD_UPTIME, [](qelsim::Cluster&, const qelsim::Caller&, std::vector<std::uint8_t>& b) {
    reinterpret_cast<iohdr_t*>(b.data())->io_status = 0;
    return 0;
  });
  std::string sock = dir.path + "/qel";
  {
    qelsim::DeviceListener listener(c, sock, 0);
    // The descriptor is one connection, as opening the device gives.
    int fd = connect_to(sock);
    iohdr_t req;
    ioctl_reinit(&req, SCCMD_UPTIME, sizeof req);
    double before = answered(c);
    for (auto _ : state) {
      if (qel_dev_request(fd, SCCMD_UPTIME, &req, sizeof req, nullptr, 0) != 0 || req.io_status != 0)
        state.SkipWithError("request failed");
    }
    state.counters["device_requests_per_op"] = (answered(c) - before) / static_cast<double>(state.iterations());
    ::close(fd);
  }
  qelsim::kmod_forget(c);
}
BENCHMARK(BM_SimulatedDeviceHeaderOnly)->UseRealTime();

bool echo_once(int fd, char* buf) {
  return ::recv(fd, buf, kMessage, MSG_WAITALL) == (ssize_t)kMessage && ::send(fd, buf, kMessage, 0) == (ssize_t)kMessage;
}

// The same bytes each way over one connection kept open.
void BM_PlainSocketPingPong(benchmark::State& state) {
  Dir dir;
  std::string path = dir.path + "/echo";
  int l = listen_at(path);
  std::thread echo([l] {
    int c = ::accept(l, nullptr, nullptr);
    char buf[kMessage];
    while (echo_once(c, buf)) {
    }
    ::close(c);
  });
  int s = connect_to(path);
  char buf[kMessage] = {};
  for (auto _ : state) {
    ::send(s, buf, kMessage, 0);
    ::recv(s, buf, kMessage, MSG_WAITALL);
  }
  ::close(s);
  echo.join();
  ::close(l);
  ::unlink(path.c_str());
}
BENCHMARK(BM_PlainSocketPingPong)->UseRealTime();

// The same bytes each way over a fresh connection per exchange.
void BM_PlainSocketPingPongFreshConnection(benchmark::State& state) {
  Dir dir;
  std::string path = dir.path + "/echo";
  int l = listen_at(path);
  std::thread echo([l] {
    char buf[kMessage];
    for (;;) {
      int c = ::accept(l, nullptr, nullptr);
      if (c < 0) break;
      bool ok = echo_once(c, buf);
      ::close(c);
      if (!ok) break;
    }
  });
  char buf[kMessage] = {};
  for (auto _ : state) {
    int s = connect_to(path);
    ::send(s, buf, kMessage, 0);
    ::recv(s, buf, kMessage, MSG_WAITALL);
    ::close(s);
  }
  ::close(connect_to(path));  // ends the echo loop
  echo.join();
  ::close(l);
  ::unlink(path.c_str());
}
BENCHMARK(BM_PlainSocketPingPongFreshConnection)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return qelbench::run(
      argc, argv,
      {{"device request / ping-pong over a kept connection", "BM_SimulatedDeviceHeaderOnly:1",
        "BM_PlainSocketPingPong:1"},
       {"ping-pong over a fresh connection / kept connection", "BM_PlainSocketPingPongFreshConnection:1",
        "BM_PlainSocketPingPong:1"}});
}
