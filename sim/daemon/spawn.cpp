/*
 * Starts a program inside a node's namespaces and brings back its exit status by way of two
 * processes. A forked waiter joins the namespaces with setns and then clones the program, because
 * a joined PID namespace applies to later children and not to the caller itself. The waiter turns
 * the program's end into its own exit code, which wait_spawned reads through the pidfd that
 * spawn_in_node returned. supervise polls several such pidfds beside one connection and then reaps
 * them in the order given.
 */
#include "spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/ctl.h"

namespace qelsim {
namespace {

// The pointers borrow the strings of `v`, so `v` must outlive the result and stay unchanged. The
// closing null is the end mark execve expects.
std::vector<char*> c_array(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Uses bare write calls because it runs after fork, where another thread of the daemon may have
// held the heap lock. Short writes are continued; an error drops the rest of the message.
void say(int fd, const char* a, const char* b = "", const char* c = "") {
  for (const char* s : {a, b, c}) {
    size_t n = strlen(s);
    while (n > 0) {
      ssize_t w = ::write(fd, s, n);
      if (w <= 0) return;
      s += w;
      n -= static_cast<size_t>(w);
    }
  }
}

// execvpe with the search path of the program's own environment; no allocation.
int exec_search(const char* prog, const char* path, char* const* argv, char* const* envp) {
  if (strchr(prog, '/')) {
    ::execve(prog, argv, envp);
    return errno;
  }
  int result = ENOENT;
  char buf[4096];
  size_t plen = strlen(prog);
  // With path "/bin::/opt" and program "ls" this tries /bin/ls, ./ls and /opt/ls: an empty entry
  // stands for the current directory.
  for (const char* p = path;; ++p) {
    const char* end = strchrnul(p, ':');
    size_t dlen = static_cast<size_t>(end - p);
    if (dlen + plen + 2 <= sizeof buf) {
      memcpy(buf, p, dlen);
      size_t at = dlen;
      if (dlen == 0) buf[at++] = '.';
      buf[at++] = '/';
      memcpy(buf + at, prog, plen + 1);
      ::execve(buf, argv, envp);
      // The search goes on after a real error but remembers it, so a program that was found but
      // may not be run reports EACCES and exits with 126, not 127.
      if (errno != ENOENT && errno != ENOTDIR) result = errno;
    }
    if (*end == 0) break;
    p = end;
  }
  return result;
}

}  // namespace

int spawn_in_node(const SpawnRequest& req, pid_t* pid_out, std::string* err) {
  if (req.argv.empty()) {
    *err = "no command given";
    return -1;
  }
  // Everything the children need is prepared before fork: the daemon has threads.
  std::vector<char*> argv = c_array(req.argv);
  std::vector<char*> envp = c_array(req.env);
  const char* prog = argv[0];
  const char* cwd = req.cwd.c_str();
  int fds[3] = {req.fds[0], req.fds[1], req.fds[2]};
  int ns = req.ns_pidfd;
  std::string path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  for (const auto& e : req.env)
    if (e.compare(0, 5, "PATH=") == 0) path = e.substr(5);
  const char* search = path.c_str();

  pid_t pid = ::fork();
  if (pid < 0) {
    *err = std::string("fork: ") + strerror(errno);
    return -1;
  }
  if (pid == 0) {
    // The waiting process: enters the node, starts the program in its PID namespace.
    if (::setns(ns, CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWUTS) < 0) {
      say(fds[2] >= 0 ? fds[2] : 2, "qelsim: cannot enter the node: ", strerrordesc_np(errno), "\n");
      ::_exit(126);
    }
    pid_t child = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (child < 0) ::_exit(126);
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The program starts as on the machine: no signal blocked or ignored
      // (the daemon ignores SIGPIPE, and an ignored signal survives exec).
      default_signal_dispositions();
      for (int i = 0; i < 3; ++i) {
        if (fds[i] < 0) continue;
        // Raise first so that a descriptor already below 3 is not overwritten.
        int hi = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        if (hi >= 0) fds[i] = hi;
      }
      // A second pass is needed: with fds {1, 0, 2}, a single one would overwrite descriptor 0
      // before it had been copied to 1. The copies dup2 makes of the raised descriptors have no
      // close-on-exec flag, so they survive exec.
      for (int i = 0; i < 3; ++i) {
        if (fds[i] < 0) fds[i] = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fds[i] >= 0) ::dup2(fds[i], i);
      }
      if (::chdir(cwd) < 0 && ::chdir("/") < 0) ::_exit(126);
      ::close_range(3, ~0u, 0);
      int e = exec_search(prog, search, argv.data(), envp.data());
      say(2, "qelsim: cannot run '", prog, "': ");
      say(2, strerrordesc_np(e), "\n");
      ::_exit(e == ENOENT ? 127 : 126);
    }
    ::close_range(3, ~0u, 0);
    int st;
    while (::waitpid(child, &st, 0) < 0) {
      if (errno != EINTR) ::_exit(126);
    }
    ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
  }
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd < 0) {
    *err = std::string("pidfd_open: ") + strerror(errno);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  if (pid_out) *pid_out = pid;
  return pfd;
}

int wait_spawned(int pidfd) {
  siginfo_t si{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &si, WEXITED) < 0) {
    if (errno != EINTR) return 126;
  }
  if (si.si_code == CLD_EXITED) return si.si_status;
  // Here si_status is a signal number: a waiter killed by SIGKILL (9) yields 137.
  return 128 + si.si_status;
}

std::vector<int> supervise(int conn, const std::vector<int>& pidfds) {
  std::vector<pollfd> p;
  p.push_back({conn, POLLIN, 0});
  for (int fd : pidfds) p.push_back({fd, POLLIN, 0});
  size_t running = pidfds.size();
  while (running > 0) {
    int r = ::poll(p.data(), p.size(), -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    // Input on `conn` counts as well as a hang-up, so a requester that sends anything while the
    // programs run ends them.
    if (p[0].revents) {
      for (int fd : pidfds) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      break;
    }
    for (size_t i = 1; i < p.size(); ++i) {
      if (p[i].fd >= 0 && p[i].revents) {
        p[i].fd = -1;  // poll skips it from now on
        --running;
      }
    }
  }
  std::vector<int> st;
  // A process that has ended keeps its status until it is waited for, so reaping in list order
  // works whatever order they ended in.
  for (int fd : pidfds) {
    st.push_back(wait_spawned(fd));
    ::close(fd);
  }
  return st;
}

}  // namespace qelsim
