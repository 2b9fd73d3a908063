// qelsim-sysmgr: the system manager and the process-manager clients of the
// simulated cluster, each a process inside a node's view, speaking the real
// management-call and process-manager protocols over the IPC transport.
//
//   qelsim-sysmgr sysmgr     binds "QELMCAL" and "MCCACHE" and answers management calls
//   qelsim-sysmgr pmc N      binds "N.PMC" and runs one command per request
//
// Descriptor 0 carries the daemon's control requests (bind, unbind) and their
// answers; descriptor 1 carries this process's questions to the daemon (the
// fixture, what to do with a call) and the answers. Both are JSON messages.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/ctl.h"
#include "ipcutil.h"
#include "mcall.h"
#include "sim/sysmgr/answers.h"
#include "status_text.h"

using nlohmann::json;

namespace {

int ctl_fd = -1, ask_fd = -1;
std::mutex ask_mu;
std::vector<std::string> my_names;
zripc_phandle_t my_handle = 0;

json ask(const json& q) {
  std::lock_guard<std::mutex> g(ask_mu);
  json r;
  if (!qelsim::send_msg(ask_fd, q) || !qelsim::recv_msg(ask_fd, r)) {
    std::fprintf(stderr, "qelsim-sysmgr: the simulator is gone\n");
    _exit(1);
  }
  return r;
}

// Serves the daemon's control requests until it closes the channel.
void control_loop() {
  json req;
  while (qelsim::recv_msg(ctl_fd, req)) {
    std::string op = req.value("op", std::string());
    json rep = {{"ok", true}};
    if (op == "bind") {
      for (const auto& n : my_names) {
        zripc_phandle_t ph = 0;
        int s = zripc_get_phandle(const_cast<char*>(n.c_str()), &ph);
        if (s != 0) rep = {{"error", "cannot bind " + n + ": " + findtext(texlat, static_cast<unsigned>(s))}};
      }
    } else if (op == "unbind") {
      int s = zripc_unbind_phandle(my_handle);
      if (s != 0) rep = {{"error", std::string("cannot unbind: ") + findtext(texlat, static_cast<unsigned>(s))}};
    } else {
      rep = {{"error", "unknown request " + op}};
    }
    qelsim::send_msg(ctl_fd, rep);
  }
  _exit(0);
}

// ---- the system manager ----

json fixture;

void answer_mcall(zripc_msg_t* msg, qel_u32, void** data, void*) {
  auto* m = static_cast<mcall_t*>(*data);
  unsigned first = msg->msg_code >= MC_CACHE_FIRST && msg->msg_code <= MC_CACHE_LAST ? MC_CACHE_FIRST : MC_MANGLER_FIRST;
  unsigned last = first == MC_CACHE_FIRST ? MC_CACHE_LAST : MC_MANGLER_LAST;
  if (!m || mcall_check_inputs(msg, m, first, last)) return;
  const char* name = qelsim::sysmgr::mcop_name(m->mc_opcode);
  json q = {{"op", "call"},
            {"code", m->mc_opcode},
            {"name", name ? name : "?"},
            {"node", static_cast<int>(msg->msg_src_nid)},
            {"callerid", std::string(m->mc_callerid, strnlen(m->mc_callerid, MC_CALLERID_LEN))},
            {"fields", qelsim::sysmgr::call_fields(m)}};
  json r = ask(q);
  qelsim::sysmgr::Decision d;
  d.mode = r.value("mode", std::string("up"));
  d.version = r.value("version", static_cast<unsigned>(MCALL_VERSION));
  d.preserved = r.value("preserved", 0u);
  d.vlun_chunk = r.value("vlun_chunk", 2u);
  d.stall = r.value("stall", false);
  if (r.contains("fail")) {
    d.fail = true;
    d.fail_status = r["fail"].value("status", 1);
    d.fail_text = r["fail"].value("text", std::string());
  }
  if (d.stall) {
    // Held without an answer until the process is ended.
    for (;;) pause();
  }
  // A reference into the fixture: a copy of it per call would make each call
  // cost as much as the whole configuration.
  static const json none;
  const json& fx = fixture.is_object() && fixture.contains("sysmgr") ? fixture.at("sysmgr") : none;
  status_t s = qelsim::sysmgr::answer(reinterpret_cast<mcall_t**>(data), fx, d);
  m = static_cast<mcall_t*>(*data);
  zripc_buff_t piece = {reinterpret_cast<qel_u64>(m), (m->mc_size + 63) / 64};
  zripc_reply(msg->msg_id, s, &piece, 1);
}

int run_sysmgr() {
  my_names = {"MCCACHE", "QELMCAL"};
  fixture = ask({{"op", "fixture"}}).value("fixture", json::object());
  if (zripc_get_phandle(nullptr, &my_handle) != 0) return 1;
  std::thread(control_loop).detach();
  mcall_start_server(const_cast<char*>("QELMCAL"), 1, 4, answer_mcall, nullptr);
  return 0;
}

// ---- the process-manager client ----

struct Polled {
  pid_t pid = -1;
  int run_state = 0;  // 1 running, 2 ended
  int exit_status = 0;
};
std::map<std::string, Polled> polled;

pid_t start_shell(const char* cmd, int out_fd) {
  pid_t pid = fork();
  if (pid == 0) {
    qelsim::default_signal_dispositions();  // SIGPIPE is ignored in this server only
    if (out_fd >= 0) {
      dup2(out_fd, 1);
      dup2(out_fd, 2);
      close(out_fd);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execl("/bin/sh", "sh", "-c", cmd, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

int exit_code(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

void answer_pm(zripc_msg_t* msg, void* data, void*) {
  if (!data || msg->msg_size64 * 64 < static_cast<int>(sizeof(pm_msg_run_once_t))) {
    send_reply(msg->msg_id, nullptr, 0);
    return;
  }
  auto* req = static_cast<pm_msg_run_once_t*>(data);
  std::string cmd(req->pgm_name, strnlen(req->pgm_name, PM_PGM_NAME_LEN));
  switch (msg->msg_code) {
    case PM_MSG_CLNT_RUN_ONCE: {
      int p[2];
      if (pipe2(p, O_CLOEXEC) < 0) {
        send_reply(msg->msg_id, nullptr, 0);
        return;
      }
      pid_t pid = start_shell(cmd.c_str(), p[1]);
      close(p[1]);
      std::string out;
      char buf[4096];
      ssize_t n;
      while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
      close(p[0]);
      int st = 0;
      if (pid < 0 || waitpid(pid, &st, 0) < 0) st = 127 << 8;
      std::vector<char> rep(PM_RESPONSE_OUTPUT_OFFSET + (req->return_output ? out.size() : 0) + 1, 0);
      int state = 2, status = exit_code(st);
      std::memcpy(rep.data(), &state, sizeof state);
      std::memcpy(rep.data() + 4, &status, sizeof status);
      if (req->return_output) std::memcpy(rep.data() + PM_RESPONSE_OUTPUT_OFFSET, out.data(), out.size());
      send_reply(msg->msg_id, rep.data(), static_cast<int>(rep.size()));
      return;
    }
    case PM_MSG_CLNT_RUN_ONCE_POLL: {
      int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      Polled& p = polled[cmd];
      p.pid = start_shell(cmd.c_str(), null);
      p.run_state = 1;
      if (null >= 0) close(null);
      break;
    }
    case PM_MSG_CLNT_QRY_RUN_ONCE: {
      int rep[16] = {};
      auto it = polled.find(cmd);
      if (it != polled.end()) {
        int st = 0;
        if (it->second.run_state == 1 && waitpid(it->second.pid, &st, WNOHANG) == it->second.pid) {
          it->second.run_state = 2;
          it->second.exit_status = exit_code(st);
        }
        rep[0] = it->second.run_state;
        rep[1] = it->second.exit_status;
      }
      send_reply(msg->msg_id, rep, sizeof rep);
      return;
    }
    case PM_MSG_CLNT_KILL_RUN_ONCE:
    case PM_MSG_CLNT_STOP_RUN_ONCE: {
      auto it = polled.find(cmd);
      if (it != polled.end() && it->second.run_state == 1)
        kill(it->second.pid, msg->msg_code == PM_MSG_CLNT_KILL_RUN_ONCE ? SIGKILL : SIGTERM);
      break;
    }
    default:
      break;
  }
  send_reply(msg->msg_id, nullptr, 0);
}

int run_pmc(int node) {
  char name[16];
  get_binding_name_for_pm_client(static_cast<node_t>(node), name);
  my_names = {name};
  if (zripc_get_phandle(nullptr, &my_handle) != 0) return 1;
  std::thread(control_loop).detach();
  start_server_arg(answer_pm, nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // The channels move out of the way of the standard streams, which go to the log.
  ctl_fd = fcntl(0, F_DUPFD_CLOEXEC, 3);
  ask_fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
  dup2(2, 1);
  int null = open("/dev/null", O_RDONLY);
  if (null >= 0) dup2(null, 0);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  log_message_init();
  std::string role = argc > 1 ? argv[1] : "";
  if (role == "sysmgr") return run_sysmgr();
  if (role == "pmc" && argc > 2) return run_pmc(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: qelsim-sysmgr sysmgr | pmc NODE\n");
  return 2;
}
