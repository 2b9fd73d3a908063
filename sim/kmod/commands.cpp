// Control-device commands of the simulated module: version, cluster and node
// queries, port parameters and the module's variables.
#include <errno.h>
#include <time.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "kmod.h"
#include "records.h"
#include "status_text.h"

namespace qelsim {
namespace {

constexpr int kDefaultNumLogFiles = 10;

// Values changed with `qelsim set kmod.KEY=N`; they win over the fixture's
// "kmod" object, which wins over the built-in defaults.
std::mutex vars_mu;
// Keyed by the cluster's address, so clusters in one process keep separate values. The reference
// returned is unguarded: hold vars_mu for as long as it is used.
std::map<const Cluster*, std::map<std::string, long long>>& overrides() {
  static std::map<const Cluster*, std::map<std::string, long long>> m;
  return m;
}

// The two mutexes are taken one after the other and never nested, so callers must hold neither.
// With an override of 12 and a fixture value of 8 the answer is 12; a fixture value that is not an
// integer is passed over and dflt is used.
long long kmod_var(Cluster& c, const std::string& key, long long dflt) {
  {
    std::lock_guard<std::mutex> g(vars_mu);
    auto& o = overrides()[&c];
    if (auto it = o.find(key); it != o.end()) return it->second;
  }
  std::lock_guard<std::mutex> g(c.mu);
  if (c.fixture.is_object() && c.fixture.contains("kmod")) {
    const auto& k = c.fixture["kmod"];
    if (k.is_object() && k.contains(key) && k[key].is_number_integer()) return k[key].get<long long>();
  }
  return dflt;
}

// Keys the settings handler accepts without a port address. They must match the strings handed to
// kmod_var, or a setting would be stored and never read.
const char* const kVarKeys[] = {"ioctl_version", "num_log_files", "admck_after_pfrec"};

// Seconds sit in the upper 32 bits and microseconds in the lower, so 5 s and 250000000 ns give (5
// << 32) | 250000, not a plain microsecond count. The clock is read once, at the first call;
// SCCMD_CICHANGE needs this, as a moving start time would look like a state change.
std::uint64_t start_time_usec() {
  static const std::uint64_t t = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<std::uint64_t>(ts.tv_sec) << 32) | static_cast<std::uint64_t>(ts.tv_nsec / 1000);
  }();
  return t;
}

template <class T>
T* payload(std::vector<std::uint8_t>& buf) {
  // The pointer aims into buf itself, so what a handler writes through it is the reply. It is
  // valid until buf is resized.
  return buf.size() >= sizeof(T) ? reinterpret_cast<T*>(buf.data()) : nullptr;
}

int too_small(std::vector<std::uint8_t>& buf) {
  // Only the header is touched here, so buf must hold at least a whole iohdr_t even when the
  // command's own struct does not fit.
  auto* h = reinterpret_cast<iohdr_t*>(buf.data());
  h->io_status = TE_INVALID;
  std::snprintf(h->io_ertxt, sizeof h->io_ertxt, "request buffer too small");
  return -EINVAL;
}

int done(std::vector<std::uint8_t>& buf) {
  // Success is told twice: io_status for whoever reads the record, 0 as the command's return
  // value.
  reinterpret_cast<iohdr_t*>(buf.data())->io_status = TE_PASS;
  return 0;
}

int node_of(const Caller& caller, std::vector<std::uint8_t>& buf) {
  return target_node(caller, reinterpret_cast<iohdr_t*>(buf.data())->io_node);
}

int cmd_version(Cluster& c, const Caller& caller, std::vector<std::uint8_t>& buf) {
  auto* r = payload<iover_t>(buf);
  if (!r) return too_small(buf);
  versn_t& v = r->ver;
  // Just the version part is cleared, because node_of still reads io_node from the header further
  // down.
  std::memset(&v, 0, sizeof v);
  v.vr_major = 3;
  v.vr_minor = 2;
  v.vr_release = 1;
  v.vr_putbk = 0;
  v.vr_ioctl = static_cast<int>(kmod_var(c, "ioctl_version", QEL_IOCTL_VERSION));
  v.vr_mhz = 2400;
  v.vr_maxnodes = kMaxNodes;
  std::snprintf(v.vr_hname, sizeof v.vr_hname, "node%d", node_of(caller, buf));
  std::snprintf(v.vr_stext, sizeof v.vr_stext, "simulated storage kernel module");
  v.vr_ncpus = 4;
  v.vr_cpu_expected = 4;
  std::snprintf(v.vr_cpu_info, sizeof v.vr_cpu_info, "simulated CPU");
  std::snprintf(v.vr_cbios_versn, sizeof v.vr_cbios_versn, "sim-1.0");
  return done(buf);
}

}  // namespace

// Takes membership from one node_masks snapshot, then locks c.mu for the incarnations and the
// upgrade mask. Call it without c.mu held.
void fill_cluster_state(Cluster& c, int node, ClusterState& cs) {
  NodeMasks m = node_masks(c);
  // Clearing the whole struct also zeroes unused entries and padding, without which the memcmp in
  // SCCMD_CICHANGE could see differences that mean nothing.
  std::memset(&cs, 0, sizeof cs);
  cs.cs_mynode = static_cast<std::uint8_t>(node);
  cs.cs_master = static_cast<std::uint8_t>(m.master < 0 ? 0 : m.master);
  cs.cs_online = static_cast<std::uint16_t>(m.members);
  cs.cs_state = m.members ? 1 : 0;
  for (int n = 0; n < kMaxNodes; n++) {
    // With members 0x5, nodes 0 and 2 get a count of 1 and the mask 5, and the other entries stay
    // 0.
    if (!(m.members & (1u << n))) continue;
    cs.cs_node_recn[n] = 1;
    cs.cs_recn_mask[n] = static_cast<std::uint16_t>(m.members);
  }
  cs.cs_start_time = start_time_usec();
  std::lock_guard<std::mutex> g(c.mu);
  for (int n = 0; n < kMaxNodes; n++)
    if (m.members & (1u << n)) cs.cs_node_incns[n] = c.nodes[n].incarnation;
  cs.cs_upgr_group = c.expedition_mask;
  cs.cs_upgr_state = c.expedition_mask ? 1 : 0;
}

// Gives hook 34 the same value that cs_start_time carries.
std::uint64_t cluster_start_time() { return start_time_usec(); }

// The handlers share one frame: payload checks the size, the fields are filled in place, and done
// marks the record as passed.
void register_kmod_commands() {
  register_command(SCCMD_VERSION, cmd_version);

  register_command(SCCMD_GETCINFO, [](Cluster& c, const Caller& caller, std::vector<std::uint8_t>& buf) {
    auto* r = payload<CinfoReq>(buf);
    if (!r) return too_small(buf);
    fill_cluster_state(c, node_of(caller, buf), r->cs);
    return done(buf);
  });

  // Blocks until the cluster state differs from cc_cur, then leaves the new
  // state there; gives up when the caller goes away.
  register_command(SCCMD_CICHANGE, [](Cluster& c, const Caller& caller, std::vector<std::uint8_t>& buf) {
    auto* r = payload<CichangeReq>(buf);
    if (!r) return too_small(buf);
    int node = node_of(caller, buf);
    ClusterState now;
    // Compares the whole struct every 20 ms. A cc_cur that is already out of date returns at once,
    // as does an all-zero one, since the start time is not zero.
    for (fill_cluster_state(c, node, now); std::memcmp(&now, &r->cc_cur, sizeof now) == 0;
         fill_cluster_state(c, node, now)) {
      if (caller_gone()) return -EINTR;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The old state has to be saved before cc_cur is overwritten.
    r->cc_old = r->cc_cur;
    r->cc_cur = now;
    return done(buf);
  });

  register_command(SCCMD_QUERY_LOG, [](Cluster& c, const Caller&, std::vector<std::uint8_t>& buf) {
    auto* r = payload<QueryLogReq>(buf);
    if (!r) return too_small(buf);
    NodeMasks m = node_masks(c);
    // An integrated mask of 0x6 sets the flags of nodes 1 and 2 and clears the rest.
    for (int n = 0; n < kMaxNodes; n++) r->ql_taglog_flags[n] = (m.integrated >> n) & 1;
    r->ql_pdata_rests = 0;
    return done(buf);
  });

  register_command(SCCMD_GETDCINFO, [](Cluster& c, const Caller& caller, std::vector<std::uint8_t>& buf) {
    auto* r = payload<DcinfoReq>(buf);
    if (!r) return too_small(buf);
    NodeMasks m = node_masks(c);
    r->cd_my_node = static_cast<std::uint8_t>(node_of(caller, buf));
    r->cd_master_node = static_cast<std::uint8_t>(m.master < 0 ? 0 : m.master);
    r->cd_count = std::popcount(m.members);
    r->cd_usec_ticks = 1000000;
    r->cd_up_start = 0;
    r->cd_outer_mask = static_cast<std::uint16_t>(m.members);
    r->cd_inner_mask = static_cast<std::uint16_t>(m.members);
    r->cd_fail = 0;
    return done(buf);
  });

  register_command(SCCMD_NODEOP, [](Cluster& c, const Caller& caller, std::vector<std::uint8_t>& buf) {
    auto* r = payload<NodeopReq>(buf);
    if (!r) return too_small(buf);
    // The slot and port limits are the same as in port_address, so a port accepted here can also
    // be given a setting.
    if (r->no_opcode != kNodeopGetPortParams || r->no_slot > 15 || r->no_port > 7) {
      r->hdr.io_status = TE_INVALID;
      std::snprintf(r->hdr.io_ertxt, sizeof r->hdr.io_ertxt, "invalid node operation %u slot %u port %u",
                    r->no_opcode, r->no_slot, r->no_port);
      return -EINVAL;
    }
    int node = node_of(caller, buf);
    char key[32];
    // This spelling must agree with what port_address writes, for example port_params.2:3:1.
    std::snprintf(key, sizeof key, "port_params.%d:%u:%u", node, r->no_slot, r->no_port);
    // Default: a recognisable value built from the port's address.
    long long dflt = static_cast<long long>(0x2000000000000000ull | (static_cast<std::uint64_t>(node) << 16) |
                                            (r->no_slot << 8) | r->no_port);
    char fail_key[40];
    std::snprintf(fail_key, sizeof fail_key, "port_params_fail.%d:%u:%u", node, r->no_slot, r->no_port);
    // Looked up before the parameters, so a configured failure wins over a configured value.
    // Setting the key to 0 turns the failure off again.
    if (long long status = kmod_var(c, fail_key, 0); status != 0) {
      r->hdr.io_status = static_cast<status_t>(status);
      std::snprintf(r->hdr.io_ertxt, sizeof r->hdr.io_ertxt, "port %d:%u:%u has no parameters", node, r->no_slot,
                    r->no_port);
      return -EIO;
    }
    // Without a setting, node 2, slot 3, port 1 answers 0x2000000000020301.
    r->no_port_params = static_cast<std::uint64_t>(kmod_var(c, key, dflt));
    return done(buf);
  });

  register_command(SCCMD_GET_VARS, [](Cluster& c, const Caller&, std::vector<std::uint8_t>& buf) {
    auto* r = payload<VarInfoReq>(buf);
    if (!r) return too_small(buf);
    r->num_log_files = static_cast<std::int32_t>(kmod_var(c, "num_log_files", kDefaultNumLogFiles));
    r->admck_after_pfrec = static_cast<std::int32_t>(kmod_var(c, "admck_after_pfrec", 0));
    return done(buf);
  });
}

// Has to run before another Cluster can be created at the same address, or that one would inherit
// these overrides.
void forget_kmod_settings(Cluster& c) {
  std::lock_guard<std::mutex> g(vars_mu);
  overrides().erase(&c);
}

namespace {

// A whole number of `value` in [lo, hi] (decimal, or hexadecimal with 0x).
bool parse_in_range(const std::string& value, long double lo, long double hi, long long& out) {
  // Blanks are refused up front because strtoll and strtoull would skip leading ones.
  if (value.empty() || value.find_first_of(" \t\n") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  // Two paths, since no single 64-bit type holds both negative numbers and the full unsigned
  // range. Negative input is checked against lo alone and the rest against hi alone, so callers
  // need lo <= 0 <= hi.
  if (value[0] == '-') {
    long long v = std::strtoll(value.c_str(), &end, 0);
    if (*end != '\0' || errno != 0 || v < lo) return false;
    out = v;
    return true;
  }
  unsigned long long v = std::strtoull(value.c_str(), &end, 0);
  // Text without digits leaves end at its start and fails the first test; errno catches numbers
  // beyond 64 bits.
  if (*end != '\0' || errno != 0 || static_cast<long double>(v) > hi) return false;
  // Values above INT64_MAX keep their bits: 18446744073709551615 is stored as -1 and SCCMD_NODEOP
  // casts it back.
  out = static_cast<long long>(v);
  return true;
}

// "N:SLOT:PORT" of a port key, written back the way the module looks it up; "" if malformed.
std::string port_address(const std::string& addr) {
  unsigned node = 0, slot = 0, port = 0;
  char tail = 0;
  // The character check keeps out signs and blanks, which %u would accept. The extra %c makes
  // 1:2:3:4 convert four items instead of three, so trailing text is refused; 02:3:01 comes back
  // as 2:3:1.
  if (addr.find_first_not_of("0123456789:") != std::string::npos ||
      std::sscanf(addr.c_str(), "%u:%u:%u%c", &node, &slot, &port, &tail) != 3 || node >= kMaxNodes ||
      slot > 15 || port > 7)
    return "";
  return std::to_string(node) + ":" + std::to_string(slot) + ":" + std::to_string(port);
}

}  // namespace

// The parameter is unused because the handler is given the cluster with each setting. It returns
// an empty string on success and otherwise the message to show.
void register_kmod_settings(Cluster&) {
  register_setting("kmod.", [](Cluster& c, const std::string& key, const std::string& value) -> std::string {
    std::string name = key.substr(5);
    constexpr long double kIntMin = INT32_MIN, kIntMax = INT32_MAX, kU64Max = UINT64_MAX;
    long double lo = kIntMin, hi = kIntMax;
    std::string what = "a 32-bit number";
    bool known = false;
    for (const char* k : kVarKeys) known = known || name == k;
    for (const char* prefix : {"port_params.", "port_params_fail."}) {
      // A name matches at most one prefix, as port_params_fail. has an underscore where
      // port_params. has its dot.
      if (name.rfind(prefix, 0) != 0) continue;
      std::string addr = port_address(name.substr(std::strlen(prefix)));
      if (addr.empty())
        return "bad key " + key + ": the port is N:SLOT:PORT with node 0 to 7, slot 0 to 15 and port 0 to 7";
      name = prefix + addr;
      known = true;
      if (std::string(prefix) == "port_params.") {
        // Parameters span the unsigned 64-bit range, while failure codes keep the 32-bit limits
        // set above.
        lo = 0;
        hi = kU64Max;
        what = "a 64-bit unsigned number";
      }
    }
    if (!known)
      return "unknown key " + key + " (known: kmod.ioctl_version, kmod.num_log_files, "
             "kmod.admck_after_pfrec, kmod.port_params.N:SLOT:PORT, "
             "kmod.port_params_fail.N:SLOT:PORT)";
    long long v = 0;
    // Checked before anything is stored, so a bad value leaves the earlier setting in force.
    if (!parse_in_range(value, lo, hi, v)) return "bad value for " + key + ": " + value + " (" + what + ")";
    std::lock_guard<std::mutex> g(vars_mu);
    overrides()[&c][name] = v;
    return "";
  });
}

}  // namespace qelsim
