/*
 * Keeps process-wide tables of setting handlers, show sections and startup functions, and
 * dispatches to them with the cluster as argument. Registration fills the tables; the calls that
 * apply, show or start copy what they need under the registry mutex and release it before calling
 * out, so a handler is free to take the cluster's own mutex or to register more. The built-in node
 * settings and sections use this same route and answer only after core_init has run.
 */
#include "cluster.h"

#include <cstdio>
#include <sstream>
#include <utility>

namespace qelsim {
namespace {

struct Registries {
  std::mutex mu;
  std::map<std::string, SetFn> settings;
  std::vector<std::pair<std::string, ShowFn>> shows;
  std::vector<StartFn> startups;
};

// The static is built on first use, so code that registers during static initialisation does not
// depend on the order of source files.
Registries& regs() {
  static Registries r;
  return r;
}

}  // namespace

void register_setting(const std::string& prefix, SetFn fn) {
  std::lock_guard lk(regs().mu);
  regs().settings[prefix] = std::move(fn);
}

void register_show(const std::string& what, ShowFn fn) {
  std::lock_guard lk(regs().mu);
  // The vector keeps sections in registration order, and replacing an entry leaves it at its old
  // place.
  for (auto& [name, f] : regs().shows) {
    if (name == what) {
      f = std::move(fn);
      return;
    }
  }
  regs().shows.emplace_back(what, std::move(fn));
}

void clear_registries() {
  std::lock_guard lk(regs().mu);
  regs().settings.clear();
  regs().shows.clear();
  regs().startups.clear();
}

void register_startup(StartFn fn) {
  std::lock_guard lk(regs().mu);
  regs().startups.push_back(std::move(fn));
}

void run_startups(Cluster& c, const Launcher& launch) {
  std::vector<StartFn> fns;
  {
    std::lock_guard lk(regs().mu);
    // The functions run without the lock, in registration order. The list stays filled, so a
    // second call would run them all again.
    fns = regs().startups;
  }
  for (auto& fn : fns) fn(c, launch);
}

std::string apply_setting(Cluster& c, const std::string& key, const std::string& value) {
  SetFn fn;
  {
    std::lock_guard lk(regs().mu);
    std::size_t best = 0;
    bool found = false;
    for (const auto& [prefix, f] : regs().settings) {
      // The longest matching prefix wins: with "node." and "node.3." registered, node.3.up goes to
      // the second. The found flag lets an empty prefix, whose length is 0, still match as a
      // catch-all.
      if (key.compare(0, prefix.size(), prefix) == 0 && (!found || prefix.size() > best)) {
        best = prefix.size();
        fn = f;
        found = true;
      }
    }
    if (!found) return "unknown key '" + key + "'";
  }
  return fn(c, key, value);
}

std::string run_show(Cluster& c, std::ostream& out, const std::string& what,
                     const std::vector<std::string>& args) {
  std::vector<std::pair<std::string, ShowFn>> shows;
  {
    std::lock_guard lk(regs().mu);
    shows = regs().shows;
  }
  if (what.empty()) {
    for (auto& [name, fn] : shows) {
      out << "[" << name << "]\n";
      fn(c, out, args);
    }
    return "";
  }
  for (auto& [name, fn] : shows) {
    if (name == what) {
      fn(c, out, args);
      return "";
    }
  }
  std::string known;
  for (auto& [name, fn] : shows) known += (known.empty() ? "" : ", ") + name;
  return "unknown section '" + what + "' (known: " + known + ")";
}

std::uint32_t present_mask(Cluster& c) {
  std::lock_guard lk(c.mu);
  std::uint32_t m = 0;
  for (int n = 0; n < kMaxNodes; ++n)
    if (c.nodes[n].present) m |= 1u << n;
  return m;
}

namespace {

// Parses "0"/"1" (also "false"/"true").
bool parse_flag(const std::string& v, bool& out) {
  if (v == "1" || v == "true") {
    out = true;
    return true;
  }
  if (v == "0" || v == "false") {
    out = false;
    return true;
  }
  return false;
}

std::string set_node_key(Cluster& c, const std::string& key, const std::string& value) {
  // node.N.FIELD
  std::string rest = key.substr(5);
  // For node.3.up the rest is 3.up, the dot sits at index 1, n becomes 3 and the field is up.
  // Requiring index 1 also ensures that rest[0] exists.
  auto dot = rest.find('.');
  if (dot != 1 || rest[0] < '0' || rest[0] >= '0' + kMaxNodes)
    return "bad key '" + key + "': expected node.N.FIELD with N from 0 to 7";
  int n = rest[0] - '0';
  std::string field = rest.substr(dot + 1);
  if (field != "up" && field != "member" && field != "integrated" && field != "reachable")
    return "unknown key '" + key + "' (fields: up, member, integrated, reachable)";
  bool v;
  if (!parse_flag(value, v)) return "bad value '" + value + "' for " + key + ": expected 0 or 1";
  std::lock_guard lk(c.mu);
  NodeState& s = c.nodes[n];
  if (!s.present) return "node " + std::to_string(n) + " is not part of the simulated cluster";
  // The incarnation counts entries into the state "up and member": setting up to 1 on a member
  // that was down raises it, while repeating that or changing reachable does not.
  bool was_in = s.up && s.member;
  if (field == "up") s.up = v;
  else if (field == "member") s.member = v;
  else if (field == "integrated") s.integrated = v;
  else s.reachable = v;
  if (!was_in && s.up && s.member) s.incarnation++;
  return "";
}

void show_nodes(Cluster& c, std::ostream& out, const std::vector<std::string>&) {
  std::lock_guard lk(c.mu);
  out << "node present up member integrated reachable\n";
  for (int n = 0; n < kMaxNodes; ++n) {
    const NodeState& s = c.nodes[n];
    if (!s.present) continue;
    char line[80];
    // Present is a literal 1 because absent nodes were skipped above.
    std::snprintf(line, sizeof line, "%4d %7d %2d %6d %10d %9d\n", n, 1, s.up, s.member, s.integrated,
                  s.reachable);
    out << line;
  }
}

void show_expedition(Cluster& c, std::ostream& out, const std::vector<std::string>&) {
  std::lock_guard lk(c.mu);
  char line[40];
  std::snprintf(line, sizeof line, "expedition_mask 0x%x\n", c.expedition_mask);
  out << line;
}

}  // namespace

void core_init(Cluster&) {
  register_setting("node.", set_node_key);
  register_show("nodes", show_nodes);
  register_show("expedition", show_expedition);
}

}  // namespace qelsim
