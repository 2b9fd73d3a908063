// The simulated ASIC register block and board information of each node.
#include "sim/memdecode/memdecode_sim.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "sim/kmod/kmod.h"

namespace qelsim {
namespace {

using json = nlohmann::json;

constexpr std::size_t kDecodeOffset = 128;
constexpr int kFirstGenSeries = 10, kSecondGenSeries = 13;

// Accepts s only if the whole of it is a number within lo to hi. Base 0 makes strtoll read "0x10"
// as 16 and "010" as 8. v is written on success only, so callers may leave it unset but must test
// the result before reading it.
bool parse_num(const std::string& s, std::int64_t lo, std::int64_t hi, std::int64_t& v) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || *end != 0 || n < lo || n > hi) return false;
  v = n;
  return true;
}

// Stores the least significant byte first whatever the host's byte order: 0x01020304 becomes 04 03
// 02 01. off + 3 must stay inside the block, which apply() ensures by capping offsets at 1020.
void put_reg(MemdecodeNode& n, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; i++) n.regs[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Inverse of put_reg. Each byte is widened before the shift, because a byte promoted to int and
// shifted by 24 could reach the sign bit.
std::uint32_t get_reg(const MemdecodeNode& n, std::size_t off) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= static_cast<std::uint32_t>(n.regs[off + i]) << (8 * i);
  return v;
}

MemdecodeNode default_node() {
  MemdecodeNode n;
  // Writes 8, 16, 24 and 32 to decode registers 1, 3, 5 and 7; the even ones keep the 0 of the
  // array's initialiser.
  for (int set = 0; set < 4; set++) put_reg(n, kDecodeOffset + 4 * (2 * set + 1), 8u * (set + 1));
  return n;
}

// Applies KEY=VALUE to one node; "" or the reason it is refused.
std::string apply(MemdecodeNode& n, const std::string& key, const std::string& value) {
  std::int64_t v;
  const std::string bad = "\"" + value + "\" is no ";
  if (key == "generation") {
    if (!parse_num(value, 1, 2, v)) return bad + "generation (1 or 2)";
    n.system_series = v == 2 ? kSecondGenSeries : kFirstGenSeries;
  } else if (key == "system_series") {
    if (!parse_num(value, INT32_MIN, INT32_MAX, v)) return bad + "32-bit number";
    n.system_series = static_cast<int>(v);
  } else if (key == "board.series" || key == "board.revision" || key == "board.fpga") {
    // The range is tested on the 64-bit value, so 4294967296 is refused here instead of wrapping
    // to 0 in the cast below.
    if (!parse_num(value, 0, UINT32_MAX, v)) return bad + "32-bit unsigned number";
    (key == "board.series" ? n.board_series : key == "board.revision" ? n.board_revision : n.board_fpga) =
        static_cast<std::uint32_t>(v);
  } else if (key == "board.status") {
    if (!parse_num(value, INT32_MIN, INT32_MAX, v)) return bad + "status (a 32-bit number)";
    n.board_status = static_cast<std::int32_t>(v);
  } else if (key.rfind("decode.", 0) == 0 || key.rfind("reg.", 0) == 0) {
    bool decode = key[0] == 'd';
    std::int64_t idx;
    std::string which = key.substr(key.find('.') + 1);
    // The || binds tighter than the ?:, so the multiple-of-4 test belongs to reg.OFFSET alone:
    // decode.3 is valid, reg.3 is not. idx is read only after it has been parsed.
    if (decode ? !parse_num(which, 0, 7, idx) : !parse_num(which, 0, 1020, idx) || idx % 4 != 0)
      return "\"" + which + "\" is no " + (decode ? "decode register 0 to 7" : "register offset (a multiple of 4 below 1024)");
    if (!parse_num(value, 0, UINT32_MAX, v)) return bad + "32-bit register value";
    // decode.I is a second name for a word of the same array: decode.3 lands at 128 + 12 = 140,
    // the word that reg.140 also sets.
    put_reg(n, decode ? kDecodeOffset + 4 * idx : static_cast<std::size_t>(idx), static_cast<std::uint32_t>(v));
  } else {
    return "unknown key (generation, system_series, board.series, board.revision, board.fpga, board.status, "
           "decode.I, reg.OFFSET)";
  }
  return "";
}

// Turns a JSON value into the text apply() parses, so fixture and `qelsim set` go through the same
// range checks. Floats, booleans and null are refused here; a string is passed on and checked
// later.
std::string scalar_text(const json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_number_integer()) return j.dump();
  throw std::runtime_error("memdecode: " + j.dump() + " is no number");
}

// The fixture keys of one node as KEY=VALUE pairs.
void flatten(const json& s, std::vector<std::pair<std::string, std::string>>& out) {
  if (!s.is_object()) throw std::runtime_error("memdecode: a node's section must be an object");
  for (const auto& [k, v] : s.items()) {
    // memdecode_load handles this key itself, after the common keys.
    if (k == "nodes") continue;
    if (k == "board" || k == "regs") {
      if (!v.is_object()) throw std::runtime_error("memdecode: \"" + k + "\" must be an object");
      for (const auto& [sub, val] : v.items()) out.emplace_back((k == "board" ? "board." : "reg.") + sub, scalar_text(val));
    } else if (k == "decode") {
      // A shorter list is fine: registers past its end keep their value.
      if (!v.is_array() || v.size() > 8) throw std::runtime_error("memdecode: \"decode\" must be a list of up to 8 registers");
      for (std::size_t i = 0; i < v.size(); i++) out.emplace_back("decode." + std::to_string(i), scalar_text(v[i]));
    } else {
      out.emplace_back(k, scalar_text(v));
    }
  }
}

void load_into(MemdecodeNode& n, const json& s) {
  std::vector<std::pair<std::string, std::string>> kv;
  flatten(s, kv);
  // A later pair wins over an earlier one. nlohmann::json iterates object keys in sorted order, so
  // "generation" is applied before "system_series", which then overrides it. In the same way
  // "decode" comes before "regs", and regs "0x84" replaces decode register 1.
  for (const auto& [k, v] : kv) {
    std::string err = apply(n, k, v);
    if (!err.empty()) throw std::runtime_error("memdecode: " + k + ": " + err);
  }
}

// The values shared by the hooks, the settings and the show section; mu guards nodes.
// memdecode_init fills nodes before it registers a hook, because the hooks index it by node number
// without a size check.
struct State {
  std::mutex mu;
  std::vector<MemdecodeNode> nodes;
};
State& state() {
  static State s;
  return s;
}

}  // namespace

// Works in two passes: the common keys go to all nodes, then the entries under "nodes" are laid
// over single ones. With revision 2 at the top and 3 under node "5", node 5 ends with 3 and the
// others with 2.
std::vector<MemdecodeNode> memdecode_load(const json& section) {
  std::vector<MemdecodeNode> nodes(kMaxNodes, default_node());
  if (section.is_null()) return nodes;
  if (!section.is_object()) throw std::runtime_error("memdecode: the section must be an object");
  for (auto& n : nodes) load_into(n, section);
  if (section.contains("nodes")) {
    const json& per = section["nodes"];
    if (!per.is_object()) throw std::runtime_error("memdecode: \"nodes\" must be an object");
    for (const auto& [k, v] : per.items()) {
      std::int64_t idx;
      if (!parse_num(k, 0, kMaxNodes - 1, idx)) throw std::runtime_error("memdecode: \"" + k + "\" is no node number 0 to 7");
      load_into(nodes[idx], v);
    }
  }
  return nodes;
}

// Strips an optional "node.N." and applies the rest to that node, or else to all:
// "node.3.board.fpga" gives num "3" and rest "board.fpga". apply() judges only key and value, not
// the node's content, so a bad setting is refused at the first target before a node has changed.
std::string memdecode_set(std::vector<MemdecodeNode>& nodes, const std::string& key, const std::string& value) {
  std::string rest = key;
  std::vector<MemdecodeNode*> targets;
  if (rest.rfind("node.", 0) == 0) {
    std::size_t dot = rest.find('.', 5);
    std::int64_t idx;
    std::string num = rest.substr(5, dot == std::string::npos ? std::string::npos : dot - 5);
    if (dot == std::string::npos || !parse_num(num, 0, static_cast<std::int64_t>(nodes.size()) - 1, idx))
      return "memdecode." + key + ": \"" + num + "\" is no node number 0 to 7";
    targets.push_back(&nodes[idx]);
    rest = rest.substr(dot + 1);
  } else {
    for (auto& n : nodes) targets.push_back(&n);
  }
  for (auto* n : targets) {
    std::string err = apply(*n, rest, value);
    if (!err.empty()) return "memdecode." + key + ": " + err;
  }
  return "";
}

void memdecode_show(const MemdecodeNode& n, std::ostream& out) {
  // The first line needs at most 115 characters with its fields at their longest, so snprintf does
  // not cut it.
  char line[160];
  std::snprintf(line, sizeof line, "  system series %d, board series 0x%X revision %u fpga %u, board status %d\n",
                n.system_series, n.board_series, n.board_revision, n.board_fpga, n.board_status);
  out << line << "  decode";
  for (int i = 0; i < 8; i++) {
    std::snprintf(line, sizeof line, " 0x%08X", get_reg(n, kDecodeOffset + 4 * i));
    out << line;
  }
  out << "\n";
}

void memdecode_init(Cluster& c) {
  State& s = state();
  {
    json section;
    {
      // The section is copied under c.mu, which is released before s.mu is taken, so the two locks
      // are not held together. A missing section leaves the copy null, which means the defaults.
      std::lock_guard<std::mutex> g(c.mu);
      if (c.fixture.is_object() && c.fixture.contains("memdecode")) section = c.fixture["memdecode"];
    }
    auto nodes = memdecode_load(section);
    std::lock_guard<std::mutex> g(s.mu);
    s.nodes = std::move(nodes);
  }

  // Copies the caller's whole register block to the address in arg1. regs refers into s.nodes, so
  // the lock must be held until the write is done.
  register_hook(11, [&s](Cluster&, const Caller& caller, HookCall& call) {
    std::lock_guard<std::mutex> g(s.mu);
    const auto& regs = s.nodes[caller.node].regs;
    if (!call.mem.write(call.rec.arg1, regs.data(), regs.size())) return -EFAULT;
    call.rec.result = 0;
    return 0;
  });
  register_hook(51, [&s](Cluster&, const Caller& caller, HookCall& call) {
    std::lock_guard<std::mutex> g(s.mu);
    const MemdecodeNode& n = s.nodes[caller.node];
    // The board's status goes into the record, while the return value tells whether the hook
    // itself worked. With board.status 5 the hook returns 0, the result is 5 and no address is
    // written.
    call.rec.result = n.board_status;
    if (n.board_status != 0) return 0;
    unsigned vals[3] = {n.board_series, n.board_revision, n.board_fpga};
    const std::uint64_t addrs[3] = {call.rec.arg1, call.rec.arg2, call.rec.arg3};
    // A zero address skips that value. Values go out in order, so a failed write leaves the
    // earlier ones in place.
    for (int i = 0; i < 3; i++)
      if (addrs[i] && !call.mem.put(addrs[i], vals[i])) return -EFAULT;
    return 0;
  });
  register_hook(52, [&s](Cluster&, const Caller& caller, HookCall& call) {
    std::lock_guard<std::mutex> g(s.mu);
    if (!call.mem.put(call.rec.arg1, s.nodes[caller.node].system_series)) return -EFAULT;
    call.rec.result = 0;
    return 0;
  });

  register_setting("memdecode.", [&s](Cluster&, const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> g(s.mu);
    return memdecode_set(s.nodes, key.substr(std::strlen("memdecode.")), value);
  });

  register_show("memdecode", [&s](Cluster& cl, std::ostream& out, const std::vector<std::string>& args) {
    // Without an argument only present nodes are listed. A node number replaces the mask, so that
    // node is shown even when it is not present.
    std::uint32_t mask = present_mask(cl);
    if (!args.empty()) {
      std::int64_t n;
      if (!parse_num(args[0], 0, kMaxNodes - 1, n)) {
        out << "memdecode: \"" << args[0] << "\" is no node number 0 to 7\n";
        return;
      }
      mask = 1u << n;
    }
    std::lock_guard<std::mutex> g(s.mu);
    for (int n = 0; n < kMaxNodes; n++) {
      if (!(mask & (1u << n))) continue;
      out << "node " << n << ":\n";
      memdecode_show(s.nodes[n], out);
    }
  });
}

}  // namespace qelsim
