/*
 * Runs the qelsim-sysmgr processes for the daemon and decides how they behave. start() gives each
 * process two socket pairs: control() sends bind and unbind over one, while a detached thread in
 * serve_questions() answers the process's own questions over the other. Settings and those threads
 * share the one State, so a changed setting applies from the next management call on, without a
 * restart. startup() must store the launcher before anything else, because start() refuses to work
 * without it.
 */
#include "sim/sysmgr/sysmgr_sim.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <errno.h>
#include <cstring>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "core/ctl.h"
#include "mcall.h"
#include "sim/sysmgr/answers.h"

namespace qelsim {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// One process started by the simulator in a node's view.
struct Service {
  std::mutex mu;            // serialises control requests
  int node = -1;
  int ctl = -1;             // control channel
  // Valid only while running is true; stop() signals and reaps through it, so a reused pid cannot
  // be hit.
  int pidfd = -1;
  bool running = false;
};

struct State {
  std::mutex mu;  // guards the fields below (not the services' channels)
  std::string mode = "up";  // up, down, initializing
  unsigned version = MCALL_VERSION;
  unsigned preserved = 0;
  unsigned vlun_chunk = 2;
  std::map<std::string, std::pair<int, std::string>> fail;  // call name -> status, text
  std::set<std::string> stall;
  std::vector<json> calls;
  std::array<bool, kMaxNodes> pmc_wanted{};
  Launcher launch;
  Service sysmgr;
  std::array<Service, kMaxNodes> pmc;
};

State& state() {
  static State s;
  return s;
}

// Derives the path from the daemon's own executable: /opt/q/bin/qelsimd gives
// /opt/q/libexec/qelsim/qelsim-sysmgr. If the link cannot be read, the result is a path relative
// to the working directory.
std::string program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (exe.parent_path() / "../libexec/qelsim/qelsim-sysmgr").lexically_normal().string();
}

// Answers the questions of one process until it goes away.
void serve_questions(Cluster& c, int fd) {
  json q;
  while (recv_msg(fd, q)) {
    std::string op = q.value("op", std::string());
    // An unknown op still gets an empty object back, since the asking process blocks until a reply
    // arrives.
    json r = json::object();
    if (op == "fixture") {
      std::lock_guard<std::mutex> g(c.mu);
      r["fixture"] = c.fixture;
    } else if (op == "call") {
      State& s = state();
      std::lock_guard<std::mutex> g(s.mu);
      std::string name = q.value("name", std::string());
      // Recorded before the decision, so failed and held calls are listed too.
      s.calls.push_back(q);
      r = {{"mode", s.mode}, {"version", s.version}, {"preserved", s.preserved}, {"vlun_chunk", s.vlun_chunk},
           {"stall", s.stall.count(name) > 0}};
      // The process tests for the presence of "fail", not its status, so a configured status of 0
      // also takes the failure path.
      if (auto it = s.fail.find(name); it != s.fail.end())
        r["fail"] = {{"status", it->second.first}, {"text", it->second.second}};
    }
    if (!send_msg(fd, r)) break;
  }
  ::close(fd);
}

// Returns an empty string on success, otherwise the error text. The lock is held for the whole
// round trip so that each reply is read by the caller that sent the request. A service that is not
// running counts as success, which lets "down" and "0" work before the first start.
std::string control(Service& svc, const char* op) {
  std::lock_guard<std::mutex> g(svc.mu);
  if (!svc.running) return "";
  json rep;
  if (!send_msg(svc.ctl, json{{"op", op}}) || !recv_msg(svc.ctl, rep)) return "the process does not answer";
  return rep.value("error", std::string());
}

// Starts the process for `args` on `node` and binds its names.
std::string start(Cluster& c, Service& svc, int node, std::vector<std::string> args) {
  State& s = state();
  if (!s.launch) return "the simulator cannot start processes";
  int ctl[2], ask[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl) < 0) return "socketpair failed";
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ask) < 0) {
    ::close(ctl[0]);
    ::close(ctl[1]);
    return "socketpair failed";
  }
  std::string log = c.dir + "/sysmgr.log";
  // Append mode lets several processes share the log. A failed open is not an error here; the
  // launcher is then handed -1.
  int logfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  args.insert(args.begin(), program());
  // In the process these become descriptors 0 (control), 1 (questions) and 2 (log), so the order
  // matters.
  int fds[3] = {ctl[1], ask[1], logfd};
  std::string err;
  int pidfd = s.launch(node, args, fds, &err);
  ::close(ctl[1]);
  ::close(ask[1]);
  if (logfd >= 0) ::close(logfd);
  if (pidfd < 0) {
    ::close(ctl[0]);
    ::close(ask[0]);
    return err;
  }
  {
    std::lock_guard<std::mutex> g(svc.mu);
    svc.node = node;
    svc.ctl = ctl[0];
    svc.pidfd = pidfd;
    svc.running = true;
  }
  // Must run before the bind below: the system manager asks for the fixture before it begins to
  // read control requests, so without this thread both sides would wait forever. The thread ends
  // when the process closes its end, and uses the cluster until then.
  std::thread([&c, fd = ask[0]] { serve_questions(c, fd); }).detach();
  return control(svc, "bind");
}

// Takes the descriptors out under the lock, so a second caller finds nothing to stop, then kills
// and reaps outside it.
void stop(Service& svc) {
  int pidfd, ctl;
  {
    std::lock_guard<std::mutex> g(svc.mu);
    if (!svc.running) return;
    svc.running = false;
    pidfd = svc.pidfd;
    ctl = svc.ctl;
    svc.pidfd = svc.ctl = -1;
  }
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  siginfo_t si{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &si, WEXITED) < 0 && errno == EINTR) {
  }
  ::close(pidfd);
  ::close(ctl);
}

// The node the system manager runs on: the lowest present node that is up.
int master_node(Cluster& c) {
  std::lock_guard<std::mutex> g(c.mu);
  for (int n = 0; n < kMaxNodes; ++n)
    if (c.nodes[n].present && c.nodes[n].up) return n;
  return -1;
}

std::string start_sysmgr(Cluster& c) {
  int node = master_node(c);
  if (node < 0) return "no node is up";
  return start(c, state().sysmgr, node, {"sysmgr"});
}

// "down" keeps a running process and only unbinds it; "kill" ends it, and a later "up" or
// "initializing" starts a new one on the node that is then lowest. "up" and "initializing" both
// bind and differ only in the mode passed with each call's decision.
std::string set_mode(Cluster& c, const std::string& v) {
  State& s = state();
  if (v != "up" && v != "down" && v != "initializing" && v != "kill")
    return "sysmgr: expected up, down, initializing or kill, not '" + v + "'";
  if (v == "kill") {
    stop(s.sysmgr);
    return "";
  }
  bool running;
  {
    std::lock_guard<std::mutex> g(s.sysmgr.mu);
    running = s.sysmgr.running;
  }
  std::string err;
  if (!running && v != "down") err = start_sysmgr(c);
  if (err.empty()) err = control(s.sysmgr, v == "down" ? "unbind" : "bind");
  if (!err.empty()) return "sysmgr: " + err;
  // Reached only once the process has accepted the change, so a failed request leaves the old mode
  // in place.
  std::lock_guard<std::mutex> g(s.mu);
  s.mode = v == "down" ? "down" : v;
  return "";
}

// Base 0 accepts decimal, hexadecimal and octal: "0x10" is 16 and "010" is 8. Trailing characters
// ("12k"), empty text and values above 32 bits are refused, and `out` is then left untouched.
bool parse_unsigned(const std::string& v, unsigned& out) {
  try {
    std::size_t used = 0;
    unsigned long r = std::stoul(v, &used, 0);
    if (used != v.size() || r > 0xFFFFFFFFul) return false;
    out = static_cast<unsigned>(r);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string set_key(Cluster& c, const std::string& key, const std::string& v) {
  State& s = state();
  if (key == "sysmgr") return set_mode(c, v);
  std::string sub = key.substr(std::string("sysmgr.").size());
  unsigned n = 0;
  if (sub == "version" || sub == "preserved" || sub == "vlun_chunk") {
    if (!parse_unsigned(v, n)) return key + ": expected a number, not '" + v + "'";
    std::lock_guard<std::mutex> g(s.mu);
    (sub == "version" ? s.version : sub == "preserved" ? s.preserved : s.vlun_chunk) = n;
    return "";
  }
  for (const char* kind : {"fail.", "stall."}) {
    if (sub.rfind(kind, 0) != 0) continue;
    std::string call = sub.substr(std::strlen(kind));
    // Refuses a misspelt name here, as it would otherwise be stored and never match a call.
    if (sysmgr::mcop_code(call) < 0) return key + ": unknown management call '" + call + "'";
    std::lock_guard<std::mutex> g(s.mu);
    if (kind[0] == 's') {
      if (v != "0" && v != "1") return key + ": expected 0 or 1";
      if (v == "1") s.stall.insert(call); else s.stall.erase(call);
      return "";
    }
    if (v == "off") {
      s.fail.erase(call);
      return "";
    }
    // Only the first colon splits: "5:busy: retry" gives status 5 and text "busy: retry". Without
    // a colon the whole value is the status and the text is empty.
    auto colon = v.find(':');
    std::string text = colon == std::string::npos ? "" : v.substr(colon + 1);
    if (!parse_unsigned(v.substr(0, colon), n)) return key + ": expected STATUS[:TEXT] or off, not '" + v + "'";
    s.fail[call] = {static_cast<int>(n), text};
    return "";
  }
  return "unknown key " + key +
         " (sysmgr, sysmgr.version, sysmgr.preserved, sysmgr.vlun_chunk, sysmgr.fail.CALL, sysmgr.stall.CALL)";
}

std::string set_pmc(Cluster& c, int node, const std::string& v) {
  State& s = state();
  if (v != "0" && v != "1") return "node." + std::to_string(node) + ".pmc: expected 0 or 1";
  {
    std::lock_guard<std::mutex> g(c.mu);
    if (!c.nodes[node].present) return "node " + std::to_string(node) + " is not part of the simulated cluster";
  }
  Service& svc = s.pmc[node];
  bool running;
  {
    std::lock_guard<std::mutex> g(svc.mu);
    running = svc.running;
  }
  std::string err;
  // Turning a client off leaves its process alive, so turning it on again needs just a bind.
  if (v == "1" && !running) err = start(c, svc, node, {"pmc", std::to_string(node)});
  else err = control(svc, v == "1" ? "bind" : "unbind");
  if (!err.empty()) return "node." + std::to_string(node) + ".pmc: " + err;
  std::lock_guard<std::mutex> g(s.mu);
  s.pmc_wanted[node] = v == "1";
  return "";
}

void show_calls(Cluster&, std::ostream& out, const std::vector<std::string>&) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  out << "Management calls received: " << s.calls.size() << "\n";
  for (const auto& q : s.calls) {
    out << "  " << q.value("name", std::string("?")) << " (" << q.value("code", 0u) << ") from node "
        << q.value("node", -1) << " caller \"" << q.value("callerid", std::string()) << "\"";
    // Strings are printed bare, other values as JSON text.
    for (auto& [k, v] : q["fields"].items()) out << " " << k << "=" << (v.is_string() ? v.get<std::string>() : v.dump());
    out << "\n";
  }
}

void show_state(Cluster&, std::ostream& out, const std::vector<std::string>&) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  out << "System manager: " << s.mode << " (node " << s.sysmgr.node << "), version " << s.version
      << ", preserved " << s.preserved << "\n";
  for (auto& [call, f] : s.fail) out << "  " << call << " fails with " << f.first << " \"" << f.second << "\"\n";
  for (auto& call : s.stall) out << "  " << call << " is held without an answer\n";
  out << "Process-manager clients on nodes:";
  for (int n = 0; n < kMaxNodes; ++n)
    if (s.pmc_wanted[n]) out << " " << n;
  out << "\n";
}

void startup(Cluster& c, const Launcher& launch) {
  State& s = state();
  std::string mode = "up";
  {
    std::lock_guard<std::mutex> g(c.mu);
    if (c.fixture.is_object() && c.fixture.contains("sysmgr") && c.fixture["sysmgr"].is_object()) {
      const json& fx = c.fixture["sysmgr"];
      mode = fx.value("state", std::string("up"));
      // The one place here that holds both locks; code that needs both must also take the
      // cluster's first. Both are released before set_mode(), since master_node() and the fixture
      // question lock the cluster again.
      std::lock_guard<std::mutex> g2(s.mu);
      s.version = fx.value("version", s.version);
      s.preserved = fx.value("preserved", s.preserved);
      s.vlun_chunk = fx.value("vlun_chunk", s.vlun_chunk);
    }
  }
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.launch = launch;
  }
  std::string err = set_mode(c, mode);
  // A failure is only logged, so the clients are still started.
  if (!err.empty()) std::fprintf(stderr, "qelsimd: %s\n", err.c_str());
  for (int n = 0; n < kMaxNodes; ++n) {
    bool up;
    {
      std::lock_guard<std::mutex> g(c.mu);
      up = c.nodes[n].present && c.nodes[n].up;
    }
    if (!up) continue;
    err = set_pmc(c, n, "1");
    if (!err.empty()) std::fprintf(stderr, "qelsimd: %s\n", err.c_str());
  }
}

}  // namespace

void sysmgr_init(Cluster&) {
  register_setting("sysmgr", set_key);
  for (int n = 0; n < kMaxNodes; ++n) {
    register_setting("node." + std::to_string(n) + ".pmc",
                     [n](Cluster& c, const std::string&, const std::string& v) { return set_pmc(c, n, v); });
  }
  register_show("calls", show_calls);
  register_show("sysmgr", show_state);
  register_startup(startup);
}

}  // namespace qelsim
