#include "view.h"

#include <dirent.h>
#include <linux/openat2.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "core/ctl.h"

namespace fs = std::filesystem;

namespace qelsim {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

void do_mount(const std::string& src, const std::string& dst, const char* type, unsigned long flags,
              const std::string& data = "") {
  if (::mount(src.c_str(), dst.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) < 0)
    fail("mount " + src + " on " + dst);
}

void make_dir(const std::string& p, mode_t mode = 0755) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw std::runtime_error("mkdir " + p + ": " + ec.message());
  ::chmod(p.c_str(), mode);
}

void touch(const std::string& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fail("create " + p);
  ::close(fd);
}

// Makes `src` (a directory, file or socket of the machine) appear at `dst`.
void bind_entry(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::stat(src.c_str(), &st) < 0) return;  // dangling: leave it out
  if (S_ISDIR(st.st_mode))
    make_dir(dst);
  else
    touch(dst);
  do_mount(src, dst, nullptr, MS_BIND | MS_REC);
}

// Recreates the top of `src` inside `dst`, every entry not in `skip` bound from the machine.
void mirror(const std::string& src, const std::string& dst, const std::set<std::string>& skip) {
  DIR* d = ::opendir(src.c_str());
  if (!d) fail("opendir " + src);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || skip.count(name)) continue;
    std::string s = src + "/" + name, t = dst + "/" + name;
    struct stat st;
    if (::lstat(s.c_str(), &st) < 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n = ::readlink(s.c_str(), buf, sizeof buf - 1);
      if (n < 0) continue;
      buf[n] = 0;
      if (::symlink(buf, t.c_str()) < 0) fail("symlink " + t);
      continue;
    }
    bind_entry(s, t);
  }
  ::closedir(d);
}

void overlay(const std::string& lower, const std::string& node_dir, const std::string& name,
             const std::string& target) {
  std::string up = node_dir + "/" + name + ".upper", work = node_dir + "/" + name + ".work";
  make_dir(up);
  make_dir(work);
  make_dir(target);
  do_mount("overlay", target, "overlay", 0, "lowerdir=" + lower + ",upperdir=" + up + ",workdir=" + work);
}

// Opens `name` beneath the directory `at`, following no link and leaving no
// file system on the way.
int open_beneath(int at, const std::string& name, std::uint64_t flags, std::uint64_t mode = 0) {
  open_how how{};
  how.flags = flags | O_CLOEXEC | O_NOFOLLOW;
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  return static_cast<int>(::syscall(SYS_openat2, at, name.c_str(), &how, sizeof how));
}

// Writes a fixture file of the node. Runs inside the view, once its root is
// switched: the path is taken one name at a time from its top directory,
// missing directories are made, and a link or another mount on the way
// refuses the file, so that nothing outside the node's own directories changes.
void write_fixture_file(const std::string& path, const std::string& content) {
  const auto refuse = [&](const std::string& why) {
    throw std::runtime_error("fixture file " + path + ": " + why);
  };
  std::vector<std::string> names;
  for (std::size_t at = 1; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) names.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  if (names.size() < 2) refuse("not a file under a node directory");
  int dir = ::open(("/" + names[0]).c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_PATH);
  if (dir < 0) refuse(std::string("cannot open /") + names[0] + ": " + strerror(errno));
  for (std::size_t i = 1; i + 1 < names.size(); ++i) {
    int next = open_beneath(dir, names[i], O_DIRECTORY | O_PATH);
    if (next < 0 && errno == ENOENT && ::mkdirat(dir, names[i].c_str(), 0755) == 0)
      next = open_beneath(dir, names[i], O_DIRECTORY | O_PATH);
    int e = errno;
    ::close(dir);
    if (next < 0) refuse(e == ELOOP || e == EXDEV || e == ENOTDIR ? "a link or another file system on the way"
                                                                   : strerror(e));
    dir = next;
  }
  int fd = open_beneath(dir, names.back(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int e = errno;
  ::close(dir);
  if (fd < 0) refuse(e == ELOOP || e == EXDEV ? "a link or another file system on the way" : strerror(e));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      refuse(std::string("write: ") + strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) < 0) refuse(std::string("write: ") + strerror(errno));
}

void setup_view(const ViewConfig& cfg) {
  const std::string nd = cfg.dir + "/nodes/" + std::to_string(cfg.node);
  const std::string root = nd + "/root";
  do_mount("", "/", nullptr, MS_REC | MS_PRIVATE);
  make_dir(root);
  do_mount("tmpfs", root, "tmpfs", MS_NOSUID, "mode=0755");

  mirror("/", root, {"proc", "dev", "tmp", "etc", "usr", "opt", "var", "common", "altroot", ".qelsim"});

  // Devices: the machine's, plus this node's control device.
  make_dir(root + "/dev");
  do_mount("tmpfs", root + "/dev", "tmpfs", MS_NOSUID, "mode=0755");
  mirror("/dev", root + "/dev", {"qel"});
  touch(root + "/dev/qel");
  do_mount(device_socket_path(cfg.dir, cfg.node), root + "/dev/qel", nullptr, MS_BIND);

  // The node's private directories.
  for (const char* d : {"tmp", "common", "altroot"}) {
    make_dir(nd + "/" + d, std::string(d) == "tmp" ? 01777 : 0755);
    make_dir(root + "/" + d);
    do_mount(nd + "/" + d, root + "/" + d, nullptr, MS_BIND);
  }
  overlay("/etc", nd, "etc", root + "/etc");
  overlay("/opt", nd, "opt", root + "/opt");
  overlay("/var", nd, "var", root + "/var");
  // rsh and rcp of the view are the simulator's.
  const std::string usr_up = nd + "/usr.upper";
  make_dir(usr_up + "/bin");
  for (const char* tool : {"rsh", "rcp"}) {
    std::string link = usr_up + "/bin/" + tool;
    ::unlink(link.c_str());
    if (::symlink(cfg.remote_tool.c_str(), link.c_str()) < 0) fail("symlink " + link);
  }
  overlay("/usr", nd, "usr", root + "/usr");
  for (const char* d : {"/opt/qel", "/var/log/qel", "/var/opt/qel"}) make_dir(root + d);

  // Channel of the rsh/rcp stand-ins.
  make_dir(root + "/.qelsim", 0700);
  touch(root + kViewRemoteSocket);
  do_mount(remote_socket_path(cfg.dir, cfg.node), root + kViewRemoteSocket, nullptr, MS_BIND);

  // Machine paths that must stay reachable although they lie under a private
  // directory (never a private directory itself).
  for (const auto& keep : cfg.keep_visible) {
    for (const char* priv : {"/tmp/", "/common/", "/altroot/"}) {
      if (keep.compare(0, strlen(priv), priv) == 0 && !fs::exists(root + keep)) bind_entry(keep, root + keep);
    }
  }

  // Files every node starts with.
  if (!cfg.nodefs.empty() && fs::is_directory(cfg.nodefs)) {
    for (const auto& top : fs::directory_iterator(cfg.nodefs)) {
      std::string name = top.path().filename();
      static const std::set<std::string> private_tops = {"tmp", "common", "altroot", "etc", "opt", "var", "usr"};
      if (!private_tops.count(name)) continue;
      fs::copy(top.path(), root + "/" + name,
               fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks);
    }
  }

  make_dir(root + "/proc");
  do_mount("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);

  if (::chdir(root.c_str()) < 0) fail("chdir " + root);
  if (::syscall(SYS_pivot_root, ".", ".") < 0) fail("pivot_root");
  if (::umount2(".", MNT_DETACH) < 0) fail("umount old root");
  if (::chdir("/") < 0) fail("chdir /");
  for (const auto& [path, content] : cfg.files) write_fixture_file(path, content);
  std::string host = "node" + std::to_string(cfg.node);
  ::sethostname(host.c_str(), host.size());
}

// PID 1 of the node: reaps every child, orphans included, for the node's
// whole life. All signals stay blocked; SIGCHLD is taken with sigwaitinfo,
// so a child that ends while init has none left still wakes it.
[[noreturn]] void init_loop() {
  sigset_t all, chld;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, nullptr);
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::sigwaitinfo(&chld, nullptr);
  }
}

}  // namespace

pid_t start_node(const ViewConfig& cfg, std::string* err) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) {
    *err = std::string("pipe: ") + strerror(errno);
    return -1;
  }
  pid_t pid = static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWUTS | SIGCHLD,
                                           nullptr, nullptr, nullptr, nullptr));
  if (pid < 0) {
    *err = std::string("clone: ") + strerror(errno);
    ::close(p[0]);
    ::close(p[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(p[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string msg = "ok";
    try {
      setup_view(cfg);
    } catch (const std::exception& e) {
      msg = e.what();
    }
    ssize_t w = ::write(p[1], msg.data(), msg.size());
    (void)w;
    ::close(p[1]);
    if (msg != "ok") ::_exit(1);
    // Close everything inherited from the daemon.
    ::close_range(3, ~0u, 0);
    init_loop();
  }
  ::close(p[1]);
  std::string msg = qelsim::read_to_end(p[0]);
  if (msg != "ok") {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    *err = "node " + std::to_string(cfg.node) + ": " + (msg.empty() ? "view set-up failed" : msg);
    return -1;
  }
  return pid;
}

}  // namespace qelsim
