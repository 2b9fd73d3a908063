// qelsim: drives a simulated cluster (see the README for the commands).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/ctl.h"
#include "daemon/fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;

// POSIX leaves this declaration to the program; cmd_exec walks the list to send the caller's whole
// environment.
extern char** environ;

namespace {

const char* const kUsage =
    "usage: qelsim up --dir DIR [--nodes MASK] [--fixture FILE]\n"
    "       qelsim exec --dir DIR --node N -- COMMAND [ARGS...]\n"
    "       qelsim set --dir DIR KEY=VALUE...\n"
    "       qelsim show --dir DIR [WHAT [ARGS...]]\n"
    "       qelsim down --dir DIR\n"
    "       qelsim COMMAND ...   runs qelsim-COMMAND found beside qelsim\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Returns the status it is given so that callers can write "return fail(...)" in one step.
// cmd_exec passes 125 to set qelsim's own failures apart from the usual status of the command it
// ran.
int fail(const std::string& msg, int status = 1) {
  std::fprintf(stderr, "qelsim: %s\n", msg.c_str());
  return status;
}

// Follows the /proc link so that qelsimd and the qelsim-COMMAND programs are found beside this
// binary whatever the current directory; "." stands in when the link cannot be read.
std::string exe_dir() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : p.parent_path().string();
}

struct Args {
  std::string dir, fixture;
  std::string nodes = "0xF";
  // -1 means not given. parse refuses negative numbers, so cmd_exec can test for it.
  int node = -1;
  long owner = 0;
  std::vector<std::string> rest;  // positional arguments (after "--" for exec)
};

// Parses the options shared by the subcommands; false on a usage error.
bool parse(int argc, char** argv, Args& a, std::string* err) {
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    // Takes the next argument as the value, even one that starts with a dash, and moves i past it.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        *err = s + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string v;
    // Everything after "--" is taken unread, so a command's own options reach it intact.
    if (s == "--") {
      a.rest.insert(a.rest.end(), argv + i + 1, argv + argc);
      break;
    } else if (s == "--dir") {
      if (!value(a.dir)) return false;
    } else if (s == "--fixture") {
      if (!value(a.fixture)) return false;
    } else if (s == "--nodes") {
      if (!value(a.nodes)) return false;
    } else if (s == "--node" || s == "--owner") {
      if (!value(v)) return false;
      char* end;
      errno = 0;
      long n = std::strtol(v.c_str(), &end, 10);
      // strtol reports overflow only through errno, and on an empty string it leaves *end at the
      // terminator, so both need their own test. Base 10 makes "0x2" stop at the x and fail.
      if (errno || *end || v.empty() || n < 0) {
        *err = "bad value '" + v + "' for " + s;
        return false;
      }
      if (s == "--node")
        a.node = static_cast<int>(n);
      else
        a.owner = n;
    } else if (s.size() > 1 && s[0] == '-' && s.find('=') == std::string::npos) {
      *err = "unknown option " + s;
      return false;
    } else {
      // A lone "-" and a dashed word holding "=" also end up here, so "-x=1" is kept as an
      // argument.
      a.rest.push_back(s);
    }
  }
  if (a.dir.empty()) {
    *err = "--dir DIR is required";
    return false;
  }
  // The control socket path is built from this directory, so "sim" and "./x/../sim" must come out
  // the same for each subcommand to reach one daemon.
  a.dir = fs::absolute(a.dir).lexically_normal().string();
  return true;
}

// An unanswered ping and an answer without a true "ok" both count as not running.
bool running(const std::string& dir) {
  json reply;
  std::string err;
  return qelsim::call(qelsim::ctl_socket_path(dir), {{"op", "ping"}}, reply, &err) && reply.value("ok", false);
}

int cmd_up(const Args& a) {
  char* end;
  errno = 0;
  // Base 0 accepts hex, octal and decimal: "0x5" and "5" both choose nodes 0 and 2.
  unsigned long mask = std::strtoul(a.nodes.c_str(), &end, 0);
  if (errno || *end || a.nodes.empty() || mask == 0 || mask > 0xFF)
    return fail("bad node mask '" + a.nodes + "': expected 0x1 to 0xff (bit n for node n)");
  // The fixture is checked before the directory or the daemon is made, so a mistake in it leaves
  // nothing to undo. With exceptions turned off, bad JSON comes back as a discarded value.
  if (!a.fixture.empty()) {
    std::ifstream in(a.fixture);
    if (!in) return fail("cannot read fixture " + a.fixture);
    std::stringstream ss;
    ss << in.rdbuf();
    json fx = json::parse(ss.str(), nullptr, false);
    if (fx.is_discarded()) return fail("fixture " + a.fixture + " is not valid JSON");
    std::string e = qelsim::check_fixture(fx, static_cast<unsigned>(mask));
    if (!e.empty()) return fail("fixture " + a.fixture + ": " + e);
  }
  std::error_code ec;
  fs::create_directories(a.dir, ec);
  if (ec) return fail("cannot create " + a.dir + ": " + ec.message());
  if (running(a.dir)) return fail("a simulated cluster is already running in " + a.dir);

  int p[2];
  // Close-on-exec covers both ends; the child lifts it from the write end alone, so the daemon
  // inherits that end and not the read end.
  if (::pipe2(p, O_CLOEXEC) < 0) return fail(std::string("pipe: ") + strerror(errno));
  std::string daemon = exe_dir() + "/qelsimd";
  std::string log = a.dir + "/qelsimd.log";
  std::vector<std::string> args = {daemon, "--dir", a.dir, "--nodes", std::to_string(mask), "--ready-fd",
                                   std::to_string(p[1])};
  if (!a.fixture.empty()) args.insert(args.end(), {"--fixture", fs::absolute(a.fixture).string()});
  if (a.owner > 0) args.insert(args.end(), {"--owner", std::to_string(a.owner)});
  // The pointers refer to the strings in args, which must not change from here on. Building the
  // array before the fork leaves the child little to do before execv.
  std::vector<char*> cargs;
  for (auto& s : args) cargs.push_back(s.data());
  cargs.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return fail(std::string("fork: ") + strerror(errno));
  // A session of its own keeps a hangup or Ctrl-C at the caller's terminal from reaching the
  // daemon.
  if (pid == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (null >= 0) ::dup2(null, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::fcntl(p[1], F_SETFD, 0);
    ::execv(daemon.c_str(), cargs.data());
    // execv returns only on failure. The reason goes down the ready pipe, where the parent takes
    // it for the daemon's answer and prints it.
    std::string m = "cannot run " + daemon + ": " + strerror(errno);
    ssize_t w = ::write(p[1], m.data(), m.size());
    (void)w;
    ::_exit(127);
  }
  ::close(p[1]);
  // This process has just closed its own write end; while it held one, a read to end of file could
  // not finish.
  std::string msg = qelsim::read_to_end(p[0]);
  // Exactly "ok" means started. Other text is the reason for the failure, and silence means the
  // daemon ended without giving one, so the user is sent to the log.
  if (msg != "ok") {
    ::waitpid(pid, nullptr, 0);
    return fail("cannot start the simulated cluster: " + (msg.empty() ? "see " + log : msg));
  }
  return 0;
}

int cmd_exec(const Args& a) {
  if (a.node < 0) return fail("--node N is required");
  if (a.rest.empty()) return fail("no command given (qelsim exec --dir DIR --node N -- COMMAND...)");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) std::strcpy(cwd, "/");
  json reply;
  std::string err;
  // Arguments, environment and directory are bytes, passed on unchanged.
  json req = {{"op", "exec"},
              {"node", a.node},
              {"argv", qelsim::to_hex(a.rest)},
              {"env", qelsim::to_hex(env)},
              {"cwd", qelsim::to_hex(std::string(cwd))}};
  // Descriptors 0, 1 and 2 go with the call. A failed call, an "error" reply and a reply without a
  // status all end in 125.
  if (!qelsim::call(qelsim::ctl_socket_path(a.dir), req, reply, &err, {0, 1, 2})) return fail(err, 125);
  if (reply.contains("error")) return fail(reply["error"].get<std::string>(), 125);
  return reply.value("status", 125);
}

// One request and one reply, shared by set, show and down. An "error" member becomes a message and
// status 1; output may be null when the caller wants no text.
int simple(const std::string& dir, const json& req, std::string* output) {
  json reply;
  std::string err;
  if (!qelsim::call(qelsim::ctl_socket_path(dir), req, reply, &err)) return fail(err);
  if (reply.contains("error")) return fail(reply["error"].get<std::string>());
  if (output) *output = reply.value("output", std::string());
  return 0;
}

int cmd_down(const Args& a) {
  std::ifstream pf(qelsim::pid_file_path(a.dir));
  long pid = 0;
  pf >> pid;
  // The pidfd is opened before the request because the pid may be gone, or belong to another
  // process, once the daemon has ended. A missing pid file leaves pid at 0 and skips the wait.
  int pidfd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)) : -1;
  int st = simple(a.dir, {{"op", "down"}}, nullptr);
  if (st != 0) return st;
  if (pidfd >= 0) {
    // The daemon ends right after its answer; wait for it so that nothing is left behind.
    pollfd p{pidfd, POLLIN, 0};
    if (::poll(&p, 1, 60000) == 0) return fail("the simulator did not stop");
    ::close(pidfd);
  }
  return 0;
}

int run_plugin(int argc, char** argv) {
  std::string prog = exe_dir() + "/qelsim-" + argv[1];
  // A slash would lead out of qelsim's own directory, so such a name is treated as unknown, like a
  // missing program.
  if (std::string(argv[1]).find('/') != std::string::npos || ::access(prog.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "qelsim: unknown command '%s'\n", argv[1]);
    return usage();
  }
  // The program's path replaces both leading words: "qelsim foo a b" runs qelsim-foo with a and b.
  std::vector<char*> args = {prog.data()};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(prog.c_str(), args.data());
  return fail("cannot run " + prog + ": " + strerror(errno), 126);
}

}  // namespace

// SIGPIPE is ignored first so that writing to a peer that has gone returns an error instead of
// ending the process. Ignored signals stay ignored across fork and exec, so the daemon and the
// plugins start that way too.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cmd != "up" && cmd != "exec" && cmd != "set" && cmd != "show" && cmd != "down") return run_plugin(argc, argv);
  Args a;
  std::string err;
  if (!parse(argc, argv, a, &err)) {
    std::fprintf(stderr, "qelsim %s: %s\n", cmd.c_str(), err.c_str());
    return usage();
  }
  if (cmd == "up") return cmd_up(a);
  if (cmd == "exec") return cmd_exec(a);
  if (cmd == "down") return cmd_down(a);
  if (cmd == "set") {
    if (a.rest.empty()) return fail("nothing to set (qelsim set --dir DIR KEY=VALUE...)");
    return simple(a.dir, {{"op", "set"}, {"settings", a.rest}}, nullptr);
  }
  std::string what = a.rest.empty() ? "" : a.rest[0];
  // With no arguments begin() + 1 would be past the end, so the empty case builds an empty range
  // instead.
  std::vector<std::string> args(a.rest.empty() ? a.rest.end() : a.rest.begin() + 1, a.rest.end());
  std::string out;
  int st = simple(a.dir, {{"op", "show"}, {"what", what}, {"args", args}}, &out);
  std::fputs(out.c_str(), stdout);
  return st;
}
