// qelsimd: one simulated cluster. Started by `qelsim up`; serves every node's
// control device, the control channel of `qelsim` and the rsh/rcp stand-ins of
// the node views, until `qelsim down` (or the death of an owner process).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "core/cluster.h"
#include "core/ctl.h"
#include "daemon/fixture.h"
#include "daemon/remote.h"
#include "daemon/spawn.h"
#include "daemon/view.h"
#ifdef QELSIM_WITH_KMOD
#include "kmod/kmod.h"
#include "kmod/listener.h"
#endif

namespace fs = std::filesystem;
using nlohmann::json;

namespace qelsim {

// Initialises the parts of the simulated kernel module in this build (generated).
void init_modules(Cluster& c);

namespace {

struct Daemon {
  Cluster cluster;
  int ctl_fd = -1;
  std::array<int, kMaxNodes> dev_fd{}, remote_fd{}, init_pidfd{};
  std::array<pid_t, kMaxNodes> init_pid{};
  int owner_pidfd = -1;
  std::mutex shut_mu;
  std::atomic<bool> shutting_down{false};
#ifdef QELSIM_WITH_KMOD
  std::array<std::unique_ptr<DeviceListener>, kMaxNodes> devices;
#endif
};

Daemon* g;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Kills every node (and with it every process inside) and removes the sockets.
void stop_everything() {
  std::lock_guard lk(g->shut_mu);
  if (g->shutting_down.exchange(true)) return;
  for (int n = 0; n < kMaxNodes; ++n)
    if (g->init_pid[n] > 0) ::kill(g->init_pid[n], SIGKILL);
  for (int n = 0; n < kMaxNodes; ++n) {
    if (g->init_pid[n] > 0) {
      siginfo_t si;
      ::waitid(P_PID, static_cast<id_t>(g->init_pid[n]), &si, WEXITED);
    }
  }
  const std::string& d = g->cluster.dir;
  ::unlink(ctl_socket_path(d).c_str());
  for (int n = 0; n < kMaxNodes; ++n) {
    ::unlink(device_socket_path(d, n).c_str());
    ::unlink(remote_socket_path(d, n).c_str());
  }
  ::unlink(pid_file_path(d).c_str());
}

[[noreturn]] void shutdown_and_exit(int status) {
  stop_everything();
  std::fflush(nullptr);
  ::_exit(status);
}

// ---- control channel of `qelsim` ----

int init_pidfd_of(int node) {
  if (node < 0 || node >= kMaxNodes) return -1;
  return g->init_pidfd[node];
}

json handle_exec(int conn, const json& req, std::vector<int>& fds) {
  int node = req.value("node", -1);
  int ns = init_pidfd_of(node);
  if (ns < 0) return {{"error", "node " + std::to_string(node) + " is not part of the simulated cluster"}};
  if (fds.size() != 3) return {{"error", "exec needs the three standard streams"}};
  SpawnRequest sr;
  sr.ns_pidfd = ns;
  if (!from_hex(req.value("argv", json::array()), sr.argv) || !from_hex(req.value("env", json::array()), sr.env) ||
      !from_hex(req.value("cwd", json("2f")), sr.cwd))
    return {{"error", "exec: arguments, environment and directory must be hexadecimal byte strings"}};
  for (int i = 0; i < 3; ++i) sr.fds[i] = fds[i];
  std::string err;
  int pidfd = spawn_in_node(sr, nullptr, &err);
  for (int fd : fds) ::close(fd);
  fds.clear();
  if (pidfd < 0) return {{"error", err}};
  return {{"status", supervise(conn, {pidfd})[0]}};
}

void serve_ctl(int conn) {
  json req, reply;
  std::vector<int> fds;
  if (!recv_msg(conn, req, &fds)) {
    for (int fd : fds) ::close(fd);
    ::close(conn);
    return;
  }
  std::string op = req.value("op", std::string());
  if (op == "exec") {
    reply = handle_exec(conn, req, fds);
  } else if (op == "set") {
    std::string errors;
    for (const auto& kv : req.value("settings", std::vector<std::string>{})) {
      auto eq = kv.find('=');
      std::string e = eq == std::string::npos ? "bad setting '" + kv + "': expected KEY=VALUE"
                                              : apply_setting(g->cluster, kv.substr(0, eq), kv.substr(eq + 1));
      if (!e.empty()) {
        errors = e + "\n";
        break;  // the settings after a refused one are not applied
      }
    }
    reply = errors.empty() ? json{{"ok", true}} : json{{"error", errors.substr(0, errors.size() - 1)}};
  } else if (op == "show") {
    std::ostringstream out;
    std::string e = run_show(g->cluster, out, req.value("what", std::string()),
                             req.value("args", std::vector<std::string>{}));
    reply = e.empty() ? json{{"output", out.str()}} : json{{"error", e}};
  } else if (op == "ping") {
    reply = {{"ok", true}, {"pid", ::getpid()}};
  } else if (op == "down") {
    for (int fd : fds) ::close(fd);
    // Reply once the nodes are gone; the requester then waits for this process to end.
    stop_everything();
    send_msg(conn, json{{"ok", true}});
    shutdown_and_exit(0);
  } else {
    reply = {{"error", "unknown request '" + op + "'"}};
  }
  for (int fd : fds) ::close(fd);
  send_msg(conn, reply);
  ::close(conn);
}

// ---- rsh/rcp stand-ins of node `from` ----

void serve_remote(int conn, int from) {
  json req;
  std::vector<int> fds;
  if (!recv_msg(conn, req, &fds)) {
    for (int fd : fds) ::close(fd);
    ::close(conn);
    return;
  }
  RemoteEnv env{&g->cluster, from, conn, init_pidfd_of};
  json reply = serve_remote_request(env, req, fds);
  for (int fd : fds) ::close(fd);
  send_msg(conn, reply);
  ::close(conn);
}

// ---- main loop ----

#ifdef QELSIM_WITH_KMOD
// Connections each node's device serves at once. Every connection costs the
// daemon a descriptor, and its process a pidfd to watch; what the descriptor
// limit allows is shared among the nodes, with room left for the control
// channel, the rsh/rcp stand-ins and the node views.
std::size_t device_connection_limit(std::uint32_t nodes) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 64;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  std::size_t n = static_cast<std::size_t>(std::max(1, __builtin_popcount(nodes)));
  std::size_t budget = rl.rlim_cur > 256 ? static_cast<std::size_t>(rl.rlim_cur) - 256 : 0;
  return std::clamp<std::size_t>(budget / (2 * n), 16, DeviceLimits{}.max_connections);
}
#endif

void accept_on(int lfd, const std::function<void(int)>& serve) {
  int conn = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) {
    // Out of descriptors or memory: the waiting client keeps the socket
    // readable, so give the others a moment to end instead of spinning.
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) ::usleep(50 * 1000);
    return;
  }
  ucred cr{};
  socklen_t len = sizeof cr;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cr, &len) < 0 || (cr.uid != 0 && cr.uid != ::getuid())) {
    ::close(conn);
    return;
  }
  std::thread([serve, conn] { serve(conn); }).detach();
}

[[noreturn]] void main_loop() {
  for (;;) {
    std::vector<pollfd> p;
    std::vector<std::function<void()>> act;
    auto add = [&](int fd, std::function<void()> f) {
      p.push_back({fd, POLLIN, 0});
      act.push_back(std::move(f));
    };
    add(g->ctl_fd, [] { accept_on(g->ctl_fd, serve_ctl); });
    for (int n = 0; n < kMaxNodes; ++n) {
      if (g->remote_fd[n] < 0) continue;
      add(g->remote_fd[n], [n] { accept_on(g->remote_fd[n], [n](int c) { serve_remote(c, n); }); });
      add(g->init_pidfd[n], [n] {
        std::fprintf(stderr, "qelsimd: the init process of node %d ended\n", n);
        shutdown_and_exit(1);
      });
    }
    if (g->owner_pidfd >= 0) add(g->owner_pidfd, [] { shutdown_and_exit(0); });
    int r = ::poll(p.data(), p.size(), -1);
    if (r < 0) continue;
    if (g->shutting_down) {
      // `down` is in progress on another thread; it ends the process.
      ::pause();
    }
    for (size_t i = 0; i < p.size(); ++i)
      if (p[i].revents) act[i]();
  }
}

std::string exe_dir() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : p.parent_path().string();
}

int usage() {
  std::fprintf(stderr, "usage: qelsimd --dir DIR [--nodes MASK] [--fixture FILE] [--owner PID] [--ready-fd FD]\n");
  return 2;
}

int run(int argc, char** argv) {
  std::string dir, fixture_file;
  unsigned mask = 0xF;
  pid_t owner = 0;
  int ready_fd = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--dir") dir = v;
    else if (a == "--nodes") mask = static_cast<unsigned>(std::stoul(v, nullptr, 0));
    else if (a == "--fixture") fixture_file = v;
    else if (a == "--owner") owner = static_cast<pid_t>(std::stol(v));
    else if (a == "--ready-fd") ready_fd = std::stoi(v);
    else return usage();
  }
  if (dir.empty()) return usage();
  auto ready = [&](const std::string& msg) {
    if (ready_fd < 0) {
      if (msg != "ok") std::fprintf(stderr, "qelsimd: %s\n", msg.c_str());
      return;
    }
    ssize_t w = ::write(ready_fd, msg.data(), msg.size());
    (void)w;
    ::close(ready_fd);
    ready_fd = -1;
  };

  static Daemon d;
  g = &d;
  d.cluster.dir = fs::absolute(dir).lexically_normal().string();
  d.dev_fd.fill(-1);
  d.remote_fd.fill(-1);
  d.init_pidfd.fill(-1);
  d.init_pid.fill(0);
  std::string err;
  if (!load_fixture(d.cluster, mask, fixture_file, &err)) {
    ready(err);
    return 1;
  }
  ::mkdir((d.cluster.dir + "/run").c_str(), 0700);
  ::chmod((d.cluster.dir + "/run").c_str(), 0700);
  if ((d.ctl_fd = listen_unix(ctl_socket_path(d.cluster.dir), &err)) < 0) {
    ready(err);
    return 1;
  }
  for (int n = 0; n < kMaxNodes; ++n) {
    if (!d.cluster.nodes[n].present) continue;
    if ((d.dev_fd[n] = listen_unix(device_socket_path(d.cluster.dir, n), &err)) < 0 ||
        (d.remote_fd[n] = listen_unix(remote_socket_path(d.cluster.dir, n), &err)) < 0) {
      ready(err);
      return 1;
    }
  }
  if (owner > 0 && (d.owner_pidfd = pidfd_open(owner)) < 0) {
    ready("owner process " + std::to_string(owner) + " is gone");
    return 1;
  }

  // Node views; still single-threaded here.
  const std::string bin = exe_dir();
  ViewConfig vc;
  vc.dir = d.cluster.dir;
  vc.remote_tool = fs::weakly_canonical(bin + "/../libexec/qelsim/qelsim-remote").string();
  vc.nodefs = fs::weakly_canonical(bin + "/../share/qelsim/nodefs").string();
  // The build tree and the checkout around it stay visible in the views even
  // when they lie under /tmp, so that programs and test data can be reached.
  fs::path build_dir = fs::weakly_canonical(bin + "/..");
  vc.keep_visible = {build_dir.parent_path().string(), build_dir.string()};
  for (int n = 0; n < kMaxNodes; ++n) {
    if (!d.cluster.nodes[n].present) continue;
    vc.node = n;
    vc.files = fixture_files(d.cluster, n);
    pid_t pid = start_node(vc, &err);
    if (pid < 0) {
      ready(err);
      shutdown_and_exit(1);
    }
    d.init_pid[n] = pid;
    d.init_pidfd[n] = pidfd_open(pid);
  }

  core_init(d.cluster);
  init_modules(d.cluster);
#ifdef QELSIM_WITH_KMOD
  // The devices are served from here on, on threads of their own.
  DeviceLimits limits;
  limits.max_connections = device_connection_limit(present_mask(d.cluster));
  for (int n = 0; n < kMaxNodes; ++n)
    if (d.dev_fd[n] >= 0) d.devices[n] = std::make_unique<DeviceListener>(d.cluster, d.dev_fd[n], n, limits);
#endif
  {
    std::ofstream pf(pid_file_path(d.cluster.dir));
    pf << ::getpid() << "\n";
  }
  // Programs that run in the node views need the device served: they start
  // beside the main loop, and `qelsim up` returns once they are ready.
  Launcher launch = [](int node, const std::vector<std::string>& argv, const int fds[3], std::string* e) {
    SpawnRequest sr;
    sr.ns_pidfd = init_pidfd_of(node);
    if (sr.ns_pidfd < 0) {
      *e = "node " + std::to_string(node) + " is not part of the simulated cluster";
      return -1;
    }
    sr.argv = argv;
    sr.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    for (int i = 0; i < 3; ++i) sr.fds[i] = fds[i];
    return spawn_in_node(sr, nullptr, e);
  };
  std::thread([&ready, launch] {
    run_startups(g->cluster, launch);
    ready("ok");
  }).detach();
  main_loop();
}

}  // namespace
}  // namespace qelsim

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return qelsim::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qelsimd: %s\n", e.what());
    return 1;
  }
}
