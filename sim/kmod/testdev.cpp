/*
 * Builds a private /dev for a test process and serves a simulated cluster inside it. private_dev()
 * has to succeed before a TestCluster is made, because the listeners bind their sockets in the
 * directory it creates. use_node() then mounts one of those sockets over /dev/qel, so opening that
 * path leads to the chosen node.
 */
#include "testdev.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>

namespace qelsim {
namespace {

std::string fail(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string make_private_dev() {
  if (::unshare(CLONE_NEWNS) != 0) return fail("unshare");
  // Without this, a shared root would pass the mounts below on to the parent namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make / private");
  if (::mount("qelsim-dev", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) return fail("mount /dev");
  struct Node {
    const char* name;
    unsigned maj, min;
  };
  for (Node n : {Node{"null", 1, 3}, Node{"zero", 1, 5}, Node{"full", 1, 7}, Node{"random", 1, 8},
                 Node{"urandom", 1, 9}, Node{"tty", 5, 0}}) {
    std::string p = std::string("/dev/") + n.name;
    // mknod is subject to the umask (022 would leave 0644), so chmod sets the mode again.
    if (::mknod(p.c_str(), S_IFCHR | 0666, makedev(n.maj, n.min)) != 0) return fail("mknod");
    ::chmod(p.c_str(), 0666);
  }
  for (auto [link, target] : {std::pair{"fd", "/proc/self/fd"}, std::pair{"stdin", "/proc/self/fd/0"},
                              std::pair{"stdout", "/proc/self/fd/1"}, std::pair{"stderr", "/proc/self/fd/2"}})
    if (::symlink(target, (std::string("/dev/") + link).c_str()) != 0) return fail("symlink");
  if (::mkdir("/dev/shm", 01777) != 0 || ::mkdir("/dev/.qelsim", 0700) != 0) return fail("mkdir");
  return "";
}

}  // namespace

std::string private_dev() {
  // Later calls return the first result, a failure included, without trying again.
  static const std::string result = make_private_dev();
  return result;
}

std::string node_socket(int node) { return "/dev/.qelsim/node" + std::to_string(node); }

std::string use_node(int node, bool own_namespace) {
  if (own_namespace && ::unshare(CLONE_NEWNS) != 0) return fail("unshare");
  ::umount2("/dev/qel", MNT_DETACH);
  // A bind mount needs an existing target, so an empty file is created for it.
  int fd = ::open("/dev/qel", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return fail("create /dev/qel");
  ::close(fd);
  if (::mount(node_socket(node).c_str(), "/dev/qel", nullptr, MS_BIND, nullptr) != 0) return fail("bind /dev/qel");
  return "";
}

TestCluster::TestCluster(unsigned mask, int local, DeviceLimits limits) {
  for (int n = 0; n < kMaxNodes; n++) c.nodes[n].present = mask & (1u << n);
  kmod_init(c);
  // The sockets must exist before use_node() can bind one of them.
  for (int n = 0; n < kMaxNodes; n++)
    if (mask & (1u << n)) listeners.push_back(std::make_unique<DeviceListener>(c, node_socket(n), n, limits));
  std::string err = use_node(local, false);
  if (!err.empty()) throw std::runtime_error(err);
}

TestCluster::~TestCluster() {
  // Goes first: the listeners' threads use the cluster until their destructors have waited for
  // them.
  listeners.clear();
  kmod_forget(c);
  ::umount2("/dev/qel", MNT_DETACH);
  ::unlink("/dev/qel");
}

void TestCluster::set(int node, bool NodeState::*field, bool value) {
  std::lock_guard<std::mutex> g(c.mu);
  c.nodes[node].*field = value;
}

}  // namespace qelsim
