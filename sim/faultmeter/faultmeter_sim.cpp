// Exception counters of the simulated storage kernel modules.
#include "sim/faultmeter/faultmeter_sim.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>

#include "faultmeter_ioc.h"
#include "sim/kmod/kmod.h"
#include "qel_ioctl.h"
#include "status_text.h"

namespace qelsim {
namespace {

using json = nlohmann::json;

// Maps each request code to its full name and to the short alias that `qelsim set` keys accept.
// The table also drives handler registration in faultmeter_init, so a new command needs a row here
// as well as a case in faultmeter_answer.
const struct {
  const char* name;
  const char* alias;
  std::uint32_t code;
} kCommands[] = {
    {"FAULTMETER_CLEAR", "clear", FAULTMETER_CLEAR},
    {"FAULTMETER_GET_MOD_NB", "mod_nb", FAULTMETER_GET_MOD_NB},
    {"FAULTMETER_GET_MOD_NAMES", "mod_names", FAULTMETER_GET_MOD_NAMES},
    {"FAULTMETER_GET_MOD_SZ", "mod_sz", FAULTMETER_GET_MOD_SZ},
    {"FAULTMETER_GET_MOD", "mod", FAULTMETER_GET_MOD},
};

// The "?" is only a fallback: faultmeter_set stores codes taken from kCommands, so the overrides
// it makes have a name when they are listed.
const char* command_name(std::uint32_t code) {
  for (const auto& c : kCommands)
    if (c.code == code) return c.name;
  return "?";
}

// Copies through memcpy because a field may lie at an offset that is not aligned for T. Nothing is
// bounds-checked: the caller must first make sure that off + sizeof(T) lies inside the buffer.
template <class T>
T get(const std::vector<std::uint8_t>& b, std::size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

// Counterpart of get with the same precondition on the offset. Callers spell out T so that the
// width written is the field's width and not that of the expression passed in.
template <class T>
void put(std::vector<std::uint8_t>& b, std::size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof v);
}

// Writes the name with its terminating zero and moves off past it, so consecutive calls pack names
// back to back. The size functions below count the same size() + 1 bytes per name.
void put_name(std::vector<std::uint8_t>& b, std::size_t& off, const std::string& s) {
  std::memcpy(b.data() + off, s.c_str(), s.size() + 1);
  off += s.size() + 1;
}

constexpr std::size_t kIoStatus = offsetof(iohdr_t, io_status);
constexpr std::size_t kIoErtxt = offsetof(iohdr_t, io_ertxt);
constexpr std::size_t kStatus = offsetof(faultmeter_ioc_req_t, faultmeter_ioc_status);
constexpr std::size_t kModIdx = offsetof(faultmeter_ioc_req_t, faultmeter_ioc_mod_idx);
constexpr std::size_t kInstId = offsetof(faultmeter_ioc_req_t, faultmeter_ioc_inst_id);
// GET_MOD_NB, GET_MOD_NAMES and GET_MOD_SZ answers all carry their module count at this offset.
constexpr std::size_t kCount = offsetof(faultmeter_ioc_mod_nb_t, faultmeter_ioc_mod_nb);
constexpr std::size_t kNamesSize = offsetof(faultmeter_ioc_mod_nb_t, faultmeter_sz_for_get_mod_names);
constexpr std::size_t kNbCounters = offsetof(faultmeter_ioc_module_t, faultmeter_ioc_nb);
constexpr std::size_t kNbInst = offsetof(faultmeter_ioc_module_t, faultmeter_ioc_nb_inst);

// Must agree byte for byte with what GET_MOD_NAMES writes, since it is both the size reported to
// the caller and the bound checked before writing.
std::size_t names_size(const FaultmeterNode& n) {
  std::size_t size = FAULTMETER_NAMES_OFFSET;
  for (const auto& m : n.modules) size += m.name.size() + 1;
  return size;
}

// Size of a GET_MOD answer: header, one 8-byte id per instance, one 4-byte value per instance and
// counter, then the names. Two instances with three counters take 16 + 24 = 40 bytes between
// header and names. Any change to the layout written in GET_MOD has to be made here too, or its
// bound check no longer covers the writes.
std::size_t module_size(const FaultmeterModule& m) {
  std::size_t ni = m.instances.size(), nc = m.counters.size();
  std::size_t size = FAULTMETER_MODULE_HDR + 8 * ni + 4 * ni * nc + m.name.size() + 1;
  for (const auto& c : m.counters) size += c.size() + 1;
  for (const auto& i : m.instances) size += i.name.size() + 1;
  return size;
}

// A size the request header can carry; larger lists are a fixture mistake.
std::uint32_t size32(std::size_t s) { return s > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(s); }

// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "010" is 8. The sign test is
// needed because strtoull takes "-1" and wraps it to the largest value. v is written only on
// success.
bool parse_u64(const std::string& s, std::uint64_t& v) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long r = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  v = r;
  return true;
}

// Parses in 64 bits first so that values outside the 32-bit range are refused and not truncated; v
// is left alone on failure.
bool parse_i32(const std::string& s, std::int32_t& v) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long r = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || r < INT32_MIN || r > INT32_MAX) return false;
  v = static_cast<std::int32_t>(r);
  return true;
}

std::string name_of(const json& j, const std::string& where) {
  if (!j.is_string()) throw std::runtime_error(where + ": a name must be a string");
  std::string s = j.get<std::string>();
  // Names travel as zero-terminated strings packed one after another, so an embedded zero would
  // split one name in two and shift every name after it.
  if (s.find('\0') != std::string::npos) throw std::runtime_error(where + ": a name must not hold a zero byte");
  return s;
}

// Builds one instance and throws with the path of the offending element. A missing name or id
// becomes a JSON null, which fails the checks below, so both are mandatory, while values may be
// left out.
FaultmeterInstance load_instance(const json& j, std::size_t nb_counters, const std::string& where) {
  if (!j.is_object()) throw std::runtime_error(where + ": an instance must be an object");
  FaultmeterInstance in;
  in.name = name_of(j.value("name", json()), where + ".name");
  const json& id = j.value("id", json());
  if (id.is_number_unsigned()) {
    in.id = id.get<std::uint64_t>();
  } else if (!id.is_string() || !parse_u64(id.get<std::string>(), in.id)) {
    throw std::runtime_error(where + ".id: an identifier must be an unsigned number or a string like \"0x1a\"");
  }
  // Keeps values exactly as long as the module's counter list, which module_size, faultmeter_set
  // and faultmeter_show rely on. With three counters, a list [5, 6] gives 5, 6, 0.
  in.values.assign(nb_counters, 0);
  const json& values = j.value("values", json::array());
  if (!values.is_array() || values.size() > nb_counters)
    throw std::runtime_error(where + ".values: at most one value per counter");
  for (std::size_t k = 0; k < values.size(); k++) {
    if (!values[k].is_number_unsigned() || values[k].get<std::uint64_t>() > UINT32_MAX)
      throw std::runtime_error(where + ".values: a value must be a 32-bit unsigned number");
    in.values[k] = values[k].get<std::uint32_t>();
  }
  return in;
}

std::vector<FaultmeterModule> load_modules(const json& j, const std::string& where) {
  if (!j.is_array()) throw std::runtime_error(where + ": the modules must be a list");
  std::vector<FaultmeterModule> mods;
  for (std::size_t i = 0; i < j.size(); i++) {
    std::string w = where + "[" + std::to_string(i) + "]";
    const json& m = j[i];
    if (!m.is_object()) throw std::runtime_error(w + ": a module must be an object");
    FaultmeterModule mod;
    mod.name = name_of(m.value("name", json()), w + ".name");
    const json& counters = m.value("counters", json::array());
    if (!counters.is_array()) throw std::runtime_error(w + ".counters: must be a list of names");
    for (const auto& c : counters) mod.counters.push_back(name_of(c, w + ".counters"));
    const json& insts = m.value("instances", json::array());
    if (!insts.is_array()) throw std::runtime_error(w + ".instances: must be a list");
    // Instances are loaded after the counters because each one needs the final counter count to
    // size its values.
    for (std::size_t k = 0; k < insts.size(); k++)
      mod.instances.push_back(load_instance(insts[k], mod.counters.size(), w + ".instances[" + std::to_string(k) + "]"));
    mods.push_back(std::move(mod));
  }
  return mods;
}

// Reports a result at the exception counter level: the ioctl itself succeeds with 0 and the caller
// finds the outcome in the request's own status field.
int answer_status(std::vector<std::uint8_t>& buf, std::int32_t status) {
  put<std::int32_t>(buf, kStatus, status);
  return 0;
}

// Rejects the request at the ioctl level. A buffer too short for the header has no room for a
// status or text, so then the errno is the only answer. Longer texts are cut to fit io_ertxt.
int refuse(std::vector<std::uint8_t>& buf, const char* why) {
  if (buf.size() >= sizeof(iohdr_t)) {
    put<status_t>(buf, kIoStatus, TE_INVALID);
    std::snprintf(reinterpret_cast<char*>(buf.data() + kIoErtxt), sizeof(((iohdr_t*)nullptr)->io_ertxt), "%s", why);
  }
  return -EINVAL;
}

// Zeroes the values but keeps their number. Instances sharing an id are all cleared, and an id
// that matches nothing changes nothing and is not reported.
void clear_module(FaultmeterModule& m, std::uint64_t inst) {
  for (auto& in : m.instances)
    if (inst == FAULTMETER_ALL_INSTANCES || in.id == inst) std::fill(in.values.begin(), in.values.end(), 0);
}

// The daemon simulates one cluster.
struct State {
  // Guards nodes. The code here never holds it together with the cluster's mutex; keeping the two
  // apart avoids any lock order between them.
  std::mutex mu;
  std::vector<FaultmeterNode> nodes;
};
State& state() {
  static State s;
  return s;
}

// Takes the cluster's mutex only while copying the numbers out, so the caller can lock the counter
// state afterwards.
std::vector<int> present_nodes(Cluster& c) {
  std::lock_guard<std::mutex> g(c.mu);
  std::vector<int> v;
  for (int n = 0; n < kMaxNodes; n++)
    if (c.nodes[n].present) v.push_back(n);
  return v;
}

}  // namespace

// Returns kMaxNodes entries in any case; a null section leaves them without modules. The common
// "modules" list goes to every node first, then an entry under "nodes" replaces that node's whole
// list and does not merge with it. So {"3": {}} leaves node 3 with no modules while the others
// keep the common ones.
std::vector<FaultmeterNode> faultmeter_load(const json& section) {
  std::vector<FaultmeterNode> nodes(kMaxNodes);
  if (section.is_null()) return nodes;
  if (!section.is_object()) throw std::runtime_error("fixture faultmeter: must be an object");
  auto all = load_modules(section.value("modules", json::array()), "fixture faultmeter.modules");
  for (auto& n : nodes) n.modules = all;
  const json& per_node = section.value("nodes", json::object());
  if (!per_node.is_object()) throw std::runtime_error("fixture faultmeter.nodes: must be an object keyed by node number");
  for (const auto& [key, val] : per_node.items()) {
    std::int32_t n;
    if (!parse_i32(key, n) || n < 0 || n >= kMaxNodes)
      throw std::runtime_error("fixture faultmeter.nodes: \"" + key + "\" is no node number 0 to 7");
    if (!val.is_object()) throw std::runtime_error("fixture faultmeter.nodes." + key + ": must be an object");
    nodes[n].modules = load_modules(val.value("modules", json::array()), "fixture faultmeter.nodes." + key + ".modules");
  }
  return nodes;
}

// Checks run in a fixed order: request size, injected failure, forced status, then the real
// command. The caller must hold the lock on the state, since clearing changes the node.
int faultmeter_answer(FaultmeterNode& node, std::uint32_t cmd, std::vector<std::uint8_t>& buf) {
  if (buf.size() < FAULTMETER_REQ_SIZE) return refuse(buf, "exception counter request shorter than its request part");
  // An injected failure wins over a forced status for the same command and leaves the counters
  // untouched.
  if (auto f = node.failed_status.find(cmd); f != node.failed_status.end()) {
    put<status_t>(buf, kIoStatus, f->second);
    std::snprintf(reinterpret_cast<char*>(buf.data() + kIoErtxt), sizeof(((iohdr_t*)nullptr)->io_ertxt),
                  "request failed as set in the simulator");
    return -EIO;
  }
  // From here the device status is a pass even when the command's own status reports an error;
  // only an unknown command overwrites it, through refuse.
  put<status_t>(buf, kIoStatus, TE_PASS);
  // A forced status replaces the work as well as the answer: a clear with a forced status clears
  // nothing.
  if (auto f = node.forced_status.find(cmd); f != node.forced_status.end()) return answer_status(buf, f->second);

  const std::int32_t idx = get<std::int32_t>(buf, kModIdx);
  const std::uint64_t inst = get<std::uint64_t>(buf, kInstId);
  const std::size_t size = buf.size();
  auto& mods = node.modules;
  // The cast turns a negative index into a very large number, so one comparison catches both ends
  // of the range.
  const bool idx_bad = static_cast<std::uint32_t>(idx) >= mods.size();

  switch (cmd) {
    case FAULTMETER_CLEAR:
      // The all-modules marker is tested before the range check, so it is never answered as a bad
      // index.
      if (idx == FAULTMETER_ALL_MODULES) {
        for (auto& m : mods) clear_module(m, inst);
      } else if (idx_bad) {
        return answer_status(buf, FAULTMETER_ST_BAD_INDEX);
      } else {
        clear_module(mods[idx], inst);
      }
      return answer_status(buf, FAULTMETER_ST_OK);

    case FAULTMETER_GET_MOD_NB:
      // This answer tells the caller how large a buffer GET_MOD_NAMES needs.
      if (size < FAULTMETER_MOD_NB_SIZE) return answer_status(buf, FAULTMETER_ST_BUF_SMALL);
      put<std::uint32_t>(buf, kCount, size32(mods.size()));
      put<std::uint32_t>(buf, kNamesSize, size32(names_size(node)));
      return answer_status(buf, FAULTMETER_ST_OK);

    case FAULTMETER_GET_MOD_NAMES: {
      if (size < names_size(node)) return answer_status(buf, FAULTMETER_ST_BUF_SMALL);
      put<std::uint32_t>(buf, kCount, size32(mods.size()));
      std::size_t off = FAULTMETER_NAMES_OFFSET;
      for (const auto& m : mods) put_name(buf, off, m.name);
      return answer_status(buf, FAULTMETER_ST_OK);
    }

    case FAULTMETER_GET_MOD_SZ: {
      // One 4-byte size per module, in index order; each is the buffer size that GET_MOD demands
      // for that module.
      if (size < FAULTMETER_SZ_OFFSET + 4 * mods.size()) return answer_status(buf, FAULTMETER_ST_BUF_SMALL);
      put<std::uint32_t>(buf, kCount, size32(mods.size()));
      for (std::size_t i = 0; i < mods.size(); i++)
        put<std::uint32_t>(buf, FAULTMETER_SZ_OFFSET + 4 * i, size32(module_size(mods[i])));
      return answer_status(buf, FAULTMETER_ST_OK);
    }

    case FAULTMETER_GET_MOD: {
      if (idx_bad) return answer_status(buf, FAULTMETER_ST_BAD_INDEX);
      const FaultmeterModule& m = mods[idx];
      if (size < module_size(m)) return answer_status(buf, FAULTMETER_ST_BUF_SMALL);
      const std::size_t ni = m.instances.size(), nc = m.counters.size();
      put<std::uint32_t>(buf, kNbCounters, static_cast<std::uint32_t>(nc));
      put<std::uint32_t>(buf, kNbInst, static_cast<std::uint32_t>(ni));
      // Order on the wire: all ids, all values instance by instance, then the names of the module,
      // its counters and its instances. A value's place follows from its instance and counter
      // positions, so the loops must keep the stored order.
      std::size_t off = FAULTMETER_MODULE_HDR;
      for (const auto& in : m.instances) put<std::uint64_t>(buf, off, in.id), off += 8;
      for (const auto& in : m.instances)
        for (std::uint32_t v : in.values) put<std::uint32_t>(buf, off, v), off += 4;
      put_name(buf, off, m.name);
      for (const auto& c : m.counters) put_name(buf, off, c);
      for (const auto& in : m.instances) put_name(buf, off, in.name);
      return answer_status(buf, FAULTMETER_ST_OK);
    }
  }
  return refuse(buf, "unknown exception counter command");
}

// Applies one setting and returns "" or an error text. The key is split at dots and an optional
// node.N prefix removed; the number of parts left then selects the form: two for a command
// override, three for a counter. Nothing is changed when an error is returned.
std::string faultmeter_set(std::vector<FaultmeterNode>& nodes, const std::string& key, const std::string& value) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  const std::string full = "faultmeter." + key;

  std::vector<FaultmeterNode*> targets;
  // Dropping the two prefix parts lets the rest of the function treat both forms alike;
  // "node.2.status.clear" continues as "status.clear" with node 2 as the only target.
  if (parts.size() >= 2 && parts[0] == "node") {
    std::int32_t n;
    if (!parse_i32(parts[1], n) || n < 0 || n >= static_cast<std::int32_t>(nodes.size()))
      return full + ": \"" + parts[1] + "\" is no node number 0 to 7";
    targets.push_back(&nodes[n]);
    parts.erase(parts.begin(), parts.begin() + 2);
  } else {
    for (auto& n : nodes) targets.push_back(&n);
  }

  if (parts.size() == 2 && (parts[0] == "status" || parts[0] == "fail")) {
    const std::uint32_t* code = nullptr;
    for (const auto& c : kCommands)
      if (parts[1] == c.name || parts[1] == c.alias) code = &c.code;
    if (code == nullptr) return full + ": unknown command \"" + parts[1] + "\" (FAULTMETER_CLEAR, ..._GET_MOD_NB, ..._GET_MOD_NAMES, ..._GET_MOD_SZ, ..._GET_MOD)";
    std::int32_t status = 0;
    bool off = value == "off";
    if (!off && !parse_i32(value, status)) return full + ": \"" + value + "\" is no status (a 32-bit number or \"off\")";
    for (auto* n : targets) {
      auto& forced = parts[0] == "status" ? n->forced_status : n->failed_status;
      // Removing an override that was not set is harmless, so "off" can be repeated.
      if (off)
        forced.erase(*code);
      else
        forced[*code] = status;
    }
    return "";
  }

  if (parts.size() != 3)
    return full + ": expected faultmeter.[node.N.]MODULE.INSTANCE.COUNTER, faultmeter.[node.N.]status.COMMAND "
                  "or faultmeter.[node.N.]fail.COMMAND";
  bool add = !value.empty() && value[0] == '+';
  std::uint64_t v;
  // The plus sign is stripped first because parse_u64 refuses signs; "++5" is therefore an error.
  if (!parse_u64(add ? value.substr(1) : value, v) || v > UINT32_MAX)
    return full + ": \"" + value + "\" is no 32-bit unsigned value (N, or +N to add)";
  // Counts matches over all targets, so a setting for every node succeeds when at least one has
  // the counter, and nodes without it are skipped.
  int changed = 0;
  for (auto* n : targets)
    for (auto& m : n->modules) {
      if (m.name != parts[0]) continue;
      for (std::size_t j = 0; j < m.counters.size(); j++) {
        if (m.counters[j] != parts[2]) continue;
        for (auto& in : m.instances) {
          if (in.name != parts[1]) continue;
          // Addition wraps at 32 bits: 4294967295 with +2 becomes 1.
          in.values[j] = add ? static_cast<std::uint32_t>(in.values[j] + v) : static_cast<std::uint32_t>(v);
          changed++;
        }
      }
    }
  if (changed == 0) return full + ": no module \"" + parts[0] + "\" with instance \"" + parts[1] + "\" and counter \"" + parts[2] + "\"";
  return "";
}

void faultmeter_show(const FaultmeterNode& node, std::ostream& out) {
  if (node.modules.empty()) out << "  no modules\n";
  for (std::size_t i = 0; i < node.modules.size(); i++) {
    const auto& m = node.modules[i];
    out << "  [" << i << "] " << m.name << ": " << m.instances.size() << " instance(s), " << m.counters.size()
        << " counter(s)\n";
    for (const auto& in : m.instances) {
      char id[32];
      // Ids are printed in hexadecimal without a 0x prefix.
      std::snprintf(id, sizeof id, "%llx", static_cast<unsigned long long>(in.id));
      out << "    " << in.name << " (id " << id << "):";
      for (std::size_t j = 0; j < m.counters.size(); j++) out << " " << m.counters[j] << "=" << in.values[j];
      out << "\n";
    }
  }
  for (const auto& [code, status] : node.forced_status)
    out << "  " << command_name(code) << " answers status " << status << "\n";
  for (const auto& [code, status] : node.failed_status)
    out << "  " << command_name(code) << " fails with io_status " << status << "\n";
}

// Loads the fixture before registering anything, so a malformed section throws while no handler is
// in place yet.
void faultmeter_init(Cluster& c) {
  State& s = state();
  {
    json section;
    {
      // The section is copied under the cluster's lock and parsed after its release.
      std::lock_guard<std::mutex> g(c.mu);
      if (c.fixture.is_object() && c.fixture.contains("faultmeter")) section = c.fixture["faultmeter"];
    }
    auto nodes = faultmeter_load(section);
    std::lock_guard<std::mutex> g(s.mu);
    s.nodes = std::move(nodes);
  }

  for (const auto& cmd : kCommands) {
    register_command(cmd.code, [&s](Cluster&, const Caller& caller, std::vector<std::uint8_t>& buf) {
      // The header fields are read right after this, so the length has to be checked first.
      if (buf.size() < sizeof(iohdr_t)) return refuse(buf, "request shorter than its header");
      node_t target = get<node_t>(buf, offsetof(iohdr_t, io_node));
      // A request may address another node; the local marker stands for the node the caller runs
      // in.
      int node = target == QEL_LOCAL_NODE ? caller.node : target;
      if (node < 0 || node >= kMaxNodes) return refuse(buf, "no such node");
      std::lock_guard<std::mutex> g(s.mu);
      return faultmeter_answer(s.nodes[node], get<std::uint32_t>(buf, offsetof(iohdr_t, io_cmd)), buf);
    });
  }

  register_setting("faultmeter.", [&s](Cluster&, const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> g(s.mu);
    return faultmeter_set(s.nodes, key.substr(std::strlen("faultmeter.")), value);
  });

  register_show("faultmeter", [&s](Cluster& cl, std::ostream& out, const std::vector<std::string>& args) {
    std::vector<int> which = present_nodes(cl);
    if (!args.empty()) {
      std::int32_t n;
      if (!parse_i32(args[0], n) || n < 0 || n >= kMaxNodes) {
        out << "faultmeter: \"" << args[0] << "\" is no node number 0 to 7\n";
        return;
      }
      // A node named explicitly is listed even when it is not present in the cluster.
      which = {n};
    }
    std::lock_guard<std::mutex> g(s.mu);
    for (int n : which) {
      out << "node " << n << " exception counters:\n";
      faultmeter_show(s.nodes[n], out);
    }
  });
}

}  // namespace qelsim
