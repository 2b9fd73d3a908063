/*
 * Starts child programs with captured output and builds on that a throwaway cluster whose every
 * operation is one run of the qelsim command line. The cluster's only state is a temporary
 * directory and a flag saying it came up; each command finds its cluster through that directory. A
 * test reaches a node by running its own binary again there, with QELSIM_NODE telling the second
 * copy not to do so once more.
 */
#include "sim_cluster.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace fs = std::filesystem;

namespace qelsim::testing {

std::string qelsim_program() { return QELSIM_PROGRAM; }

ExecResult run_program(const std::vector<std::string>& argv, const std::string& input,
                       const std::vector<std::string>& extra_env) {
  ExecResult r;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting the raw pipe ends. If it held in[1], its own
  // standard input would never reach end of file. The copies made by dup2 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // These arrays only borrow the strings' storage, so env must be complete before its pointers are
  // taken.
  std::vector<char*> cargv, cenv;
  for (const auto& s : argv) cargv.push_back(const_cast<char*>(s.c_str()));
  cargv.push_back(nullptr);
  for (const auto& s : env) cenv.push_back(const_cast<char*>(s.c_str()));
  cenv.push_back(nullptr);
  pid_t pid;
  // The error comes back as the return value, so strerror gets rc and not errno.
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends, or its reads would never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    r.err = "cannot run " + argv[0] + ": " + strerror(rc);
    return r;
  }
  // Feed the input and collect both outputs without blocking on either.
  size_t off = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  } else {
    // A blocking write larger than the pipe's free space could hang here while the child hangs on
    // a full output pipe that nobody drains.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  int open_outs = 2;
  // Ends when both outputs reach end of file and the input is done, not when the child exits: a
  // background process holding an output open prolongs it.
  while (open_outs > 0 || in[1] >= 0) {
    // poll skips negative descriptors, so a finished pipe is set to -1 and keeps its slot.
    pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !p[i].revents) continue;
      char buf[65536];
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(i == 0 ? out[0] : err[0]);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_outs;
      }
    }
    if (in[1] >= 0 && p[2].revents) {
      ssize_t n = write(in[1], input.data() + off, input.size() - off);
      if (n > 0) off += static_cast<size_t>(n);
      // A child that stops reading early is no error: the rest of the input counts as sent. This
      // relies on SIGPIPE being ignored, which the SimCluster constructor arranges for the whole
      // process.
      if (n < 0 && errno != EAGAIN && errno != EINTR) off = input.size();
      if (off == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  int st;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // For example, death by SIGKILL (9) gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

SimCluster::SimCluster(unsigned mask, const std::string& fixture_json) {
  signal(SIGPIPE, SIG_IGN);
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qelsim-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  dir_ = tmpl;
  std::vector<std::string> args = {qelsim_program(), "up", "--dir", dir_, "--nodes", std::to_string(mask),
                                   "--owner", std::to_string(getpid())};
  if (!fixture_json.empty()) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // program starts.
    std::ofstream(dir_ + "/fixture.json") << fixture_json;
    args.insert(args.end(), {"--fixture", dir_ + "/fixture.json"});
  }
  ExecResult r = run_program(args);
  // A throwing constructor gets no destructor call, so the directory is removed here.
  if (r.status != 0) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw std::runtime_error("qelsim up failed: " + r.err);
  }
  up_ = true;
}

SimCluster::~SimCluster() {
  if (up_) run_program({qelsim_program(), "down", "--dir", dir_});
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

ExecResult SimCluster::qelsim(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv = {qelsim_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (args.empty()) return run_program(argv, input);
  // Inserted right after the subcommand, so {"set", "k=v"} becomes set --dir DIR k=v, and for exec
  // it stays ahead of the "--".
  argv.insert(argv.begin() + 2, {"--dir", dir_});
  return run_program(argv, input);
}

ExecResult SimCluster::exec(int node, const std::vector<std::string>& argv, const std::string& input) const {
  std::vector<std::string> args = {"exec", "--node", std::to_string(node), "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  return qelsim(args, input);
}

std::string SimCluster::set(const std::string& key, const std::string& value) const {
  ExecResult r = qelsim({"set", key + "=" + value});
  if (r.status == 0) return "";
  std::string e = r.err;
  while (!e.empty() && e.back() == '\n') e.pop_back();
  // The fallback text keeps a silent failure from looking like success, which is "".
  return e.empty() ? "qelsim set failed" : e;
}

std::string SimCluster::show(const std::string& what) const {
  std::vector<std::string> args = {"show"};
  std::istringstream words(what);
  for (std::string w; words >> w;) args.push_back(w);
  return qelsim(args).out;
}

bool inside_node() { return current_node() >= 0; }

// Node 0 is valid, hence -1 for unset or empty.
int current_node() {
  const char* n = getenv("QELSIM_NODE");
  return n && *n ? atoi(n) : -1;
}

ExecResult run_current_test_in_node(const SimCluster& c, int node) {
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  return run_test_in_node(c, node, std::string(t->test_suite_name()) + "." + t->name());
}

ExecResult run_test_in_node(const SimCluster& c, int node, const std::string& test) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test;
  // Calls run_program directly because SimCluster::exec takes no extra environment.
  std::vector<std::string> argv = {qelsim_program(), "exec", "--dir", c.dir(), "--node", std::to_string(node), "--",
                                   self, filter};
  return run_program(argv, "", {"QELSIM_NODE=" + std::to_string(node)});
}

int run_self_in_node(int argc, char** argv, unsigned mask) {
  SimCluster c(mask);
  // Here env sets the variable inside the node.
  std::vector<std::string> args = {"env", "QELSIM_NODE=0", fs::read_symlink("/proc/self/exe").string()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  ExecResult r = c.exec(0, args);
  std::fputs(r.out.c_str(), stdout);
  std::fputs(r.err.c_str(), stderr);
  return r.status;
}

}  // namespace qelsim::testing
