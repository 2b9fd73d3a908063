/*
 * Runs remote commands and file copies between simulated nodes by starting shells inside them. A
 * request is dispatched by its op: rsh resolves the host and runs the command on the caller's
 * streams, while rcp resolves the target and then, for each source, checks it and pipes a tar on
 * the source node into a tar on the target node. Both wait in supervise, which gets the caller's
 * connection, and answer with a status. The caller's descriptors are only borrowed; serve_remote
 * closes them after the reply is built.
 */
#include "daemon/remote.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/ctl.h"
#include "daemon/spawn.h"

namespace qelsim {
namespace {

// The caller's variables are dropped rather than merged, so its PATH or HOME does not reach the
// program on the other node.
std::vector<std::string> remote_env(const std::vector<std::string>& caller_env) {
  std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                  "HOME=/root", "USER=root", "LOGNAME=root", "SHELL=/bin/sh"};
  // Sanitizer settings follow the programs of an instrumented build.
  for (const auto& e : caller_env)
    for (const char* p : {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "TSAN_OPTIONS=", "LSAN_OPTIONS="})
      if (e.rfind(p, 0) == 0) env.push_back(e);
  return env;
}

nlohmann::json refused(const std::string& tool, const std::string& why) {
  return {{"status", 1}, {"message", tool + ": " + why}};
}

struct Loc {
  int node;
  std::string path;
};

// "[user@]nodeN:path" or a path of the calling node.
std::string parse_loc(const RemoteEnv& env, const std::string& where, const std::string& cwd, Loc* loc) {
  auto colon = where.find(':');
  auto slash = where.find('/');
  // A slash before the first colon marks a local path: ./a:b is a file of the calling node,
  // node2:a/b is remote. Local paths skip reach_error, so they work even when the calling node is
  // marked down.
  if (colon == std::string::npos || (slash != std::string::npos && slash < colon)) {
    loc->node = env.from;
    // An empty string stays empty instead of becoming the working directory; do_rcp depends on
    // this to notice a missing target.
    loc->path = where.empty() || where[0] == '/' ? where : cwd + "/" + where;
    return "";
  }
  std::string host = where.substr(0, colon);
  if (auto at = host.find('@'); at != std::string::npos) host = host.substr(at + 1);
  std::string e = reach_error(*env.cluster, host, &loc->node);
  if (!e.empty()) return e;
  loc->path = where.substr(colon + 1);
  // Remote paths start from root's home: node2: alone gives /root, and node2:data gives
  // /root/data.
  if (loc->path.empty()) loc->path = "/root";
  else if (loc->path[0] != '/') loc->path = "/root/" + loc->path;
  return "";
}

int spawn_sh(const RemoteEnv& env, int node, const std::string& script, const std::vector<std::string>& args,
             int in, int out, int err_fd, const std::vector<std::string>& caller_env, std::string* err) {
  SpawnRequest sr;
  sr.ns_pidfd = env.init_pidfd(node);
  // The extra sh becomes $0, so args begin at $1. Paths travel as positional parameters and are
  // not parsed as shell text.
  sr.argv = {"/bin/sh", "-c", script, "sh"};
  sr.argv.insert(sr.argv.end(), args.begin(), args.end());
  sr.env = remote_env(caller_env);
  sr.cwd = "/root";
  sr.fds[0] = in;
  sr.fds[1] = out;
  sr.fds[2] = err_fd;
  return spawn_in_node(sr, nullptr, err);
}

// Checks the source before anything is written at the target.
const char* const kCheckSource =
    "[ -e \"$1\" ] || { echo \"rcp: $1: No such file or directory\" >&2; exit 1; }\n"
    "if [ -d \"$1\" ] && [ \"$2\" != r ]; then echo \"rcp: $1: not a regular file\" >&2; exit 1; fi\n";
// Changing directory first leaves one top-level entry in the archive, for example hosts for
// /etc/hosts. The receiving scripts count on it when they strip one path component or unpack to
// standard output.
const char* const kSend = "cd \"$(dirname \"$1\")\" && exec tar -cf - \"$(basename \"$1\")\"";
// $1 target, $2 r for a recursive copy.
const char* const kReceive =
    "if [ -d \"$1\" ]; then exec tar -C \"$1\" -xf -; fi\n"
    "if [ \"$2\" = r ]; then mkdir \"$1\" && exec tar -C \"$1\" --strip-components=1 -xf -; fi\n"
    "exec tar -xOf - > \"$1\"";
// -p: the file arrives with the source's mode, unpacked privately beside the
// target and renamed over it (a link at the target is replaced, not followed).
const char* const kReceivePreserve =
    "if [ -d \"$1\" ]; then exec tar -C \"$1\" -xpf -; fi\n"
    "umask 077\n"
    "d=$(mktemp -d \"$(dirname \"$1\")/.rcp.XXXXXX\") || exit 1\n"
    "tar -C \"$d\" -xpf - && mv -fT \"$d\"/* \"$1\"; s=$?\n"
    "rm -rf \"$d\"; exit $s";

nlohmann::json do_rcp(const RemoteEnv& env, const nlohmann::json& req, const std::vector<int>& fds) {
  bool rec = req.value("recursive", false);
  // A recursive copy drops the preserve request, because the preserving script has no branch for
  // creating a target directory.
  bool preserve = req.value("preserve", false) && !rec;
  std::string cwd = req.value("cwd", std::string("/"));
  auto caller_env = req.value("env", std::vector<std::string>{});
  auto sources = req.value("sources", std::vector<std::string>{});
  Loc target;
  std::string e = parse_loc(env, req.value("target", std::string()), cwd, &target);
  if (!e.empty()) return refused("rcp", e);
  if (sources.empty() || target.path.empty()) return refused("rcp", "usage: rcp [-pr] [nodeN:]source... [nodeN:]target");
  int status = 0;
  for (const auto& where : sources) {
    Loc src;
    e = parse_loc(env, where, cwd, &src);
    if (!e.empty()) return refused("rcp", e);
    std::string err;
    std::string r = rec ? "r" : "";
    int check = spawn_sh(env, src.node, kCheckSource, {src.path, r}, -1, -1, fds[2], caller_env, &err);
    if (check < 0) return refused("rcp", err);
    if (supervise(env.conn, {check})[0] != 0) {
      // A bad source is skipped and the rest are still copied, but the final status stays 1. An
      // unreachable host or a failed start instead ends the request, leaving earlier copies in
      // place.
      status = 1;
      continue;
    }
    int p[2];
    // Close-on-exec keeps these ends out of programs that other threads start meanwhile. The
    // daemon closes its own copies after both spawns, since the receiving tar sees no end of input
    // while a write end remains open.
    if (::pipe2(p, O_CLOEXEC) < 0) return refused("rcp", "pipe failed");
    int a = spawn_sh(env, src.node, kSend, {src.path}, -1, p[1], fds[2], caller_env, &err);
    int b = a < 0 ? -1 : spawn_sh(env, target.node, preserve ? kReceivePreserve : kReceive, {target.path, r}, p[0], -1, fds[2], caller_env, &err);
    ::close(p[0]);
    ::close(p[1]);
    // If only the sender started, it is still waited for before the error is returned; its pipe
    // has no reader by then, so its writes fail.
    std::vector<int> pids;
    if (a >= 0) pids.push_back(a);
    if (b >= 0) pids.push_back(b);
    auto st = supervise(env.conn, pids);
    // This return also protects the next line, as st has a second entry only when both sides
    // started.
    if (a < 0 || b < 0) return refused("rcp", err);
    if (st[0] != 0 || st[1] != 0) status = 1;
  }
  return {{"status", status}};
}

}  // namespace

std::string reach_error(Cluster& c, const std::string& host, int* node) {
  int n = parse_node_name(host);
  std::lock_guard lk(c.mu);
  // The test for a negative number must come first because n indexes the array. The node is
  // written only on success, and the answer holds just for this moment: the lock is released
  // before anything is started.
  if (n < 0 || !c.nodes[n].present) return host + ": Unknown host";
  if (!c.nodes[n].up || !c.nodes[n].reachable) return "connect to address " + host + ": No route to host";
  *node = n;
  return "";
}

nlohmann::json serve_remote_request(const RemoteEnv& env, const nlohmann::json& req, std::vector<int>& fds) {
  std::string op = req.value("op", std::string());
  // The count is checked before either operation indexes the descriptors.
  if (fds.size() != 3) return refused(op, "the standard streams are missing");
  if (op == "rsh") {
    int node = -1;
    std::string e = reach_error(*env.cluster, req.value("host", std::string()), &node);
    if (!e.empty()) return refused("rsh", e);
    std::string err;
    int pfd = spawn_sh(env, node, req.value("command", std::string()), {}, fds[0], fds[1], fds[2],
                       req.value("env", std::vector<std::string>{}), &err);
    if (pfd < 0) return refused("rsh", err);
    return {{"status", supervise(env.conn, {pfd})[0]}};
  }
  if (op == "rcp") return do_rcp(env, req, fds);
  return refused("qelsim", "unknown request '" + op + "'");
}

}  // namespace qelsim
