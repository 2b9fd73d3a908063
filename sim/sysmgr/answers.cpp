/*
 * Answers management calls from a JSON fixture, writing each reply into the caller's record.
 * answer first honours a failure forced by the Decision, then checks the request length for the
 * opcodes it knows, and copies fixture entries into reply elements through the fill functions:
 * flat_reply for plain lists, a two-level nested reply for hosts and their paths. Bad fixture
 * values throw in the small readers and become a TE_FAIL refusal with the text. Building a reply
 * goes through the record's address, so later code must use *rec, not an earlier pointer.
 * call_fields separately turns a request into JSON.
 */
#include "sim/sysmgr/answers.h"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "mcall_records.h"
#include "status_text.h"

namespace qelsim::sysmgr {
namespace {

using nlohmann::json;

// A refusal is cut to this length, and the version word of a ping reply sits directly behind it.
constexpr std::size_t kHdr = sizeof(mcall_t);

// Reads an integer, a boolean or a numeric string; an absent key gives dflt, while a present but
// unusable value, such as null or a fraction, throws.
std::uint64_t num(const json& j, const char* key, std::uint64_t dflt = 0) {
  if (!j.is_object() || !j.contains(key)) return dflt;
  const json& v = j[key];
  if (v.is_number_unsigned() || v.is_number_integer()) return v.get<std::uint64_t>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    try {
      std::size_t used = 0;
      // Base 0 lets the prefix choose the radix: "0x10" is 16 and "010" is 8. The check on used
      // then turns down trailing text, as in "12abc".
      std::uint64_t r = std::stoull(s, &used, 0);
      if (used == s.size()) return r;
    } catch (const std::exception&) {
    }
  }
  throw std::runtime_error(std::string("fixture: bad number for \"") + key + "\": " + v.dump());
}

// An absent key reads as an empty string, which callers take to mean "not given"; a value of
// another type throws.
std::string str(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) return "";
  if (!j[key].is_string()) throw std::runtime_error(std::string("fixture: \"") + key + "\" must be a string");
  return j[key].get<std::string>();
}

// A fixed-size text field: cut to fit, always terminated.
template <std::size_t N>
void put_text(char (&dst)[N], const std::string& s) {
  // Clearing the whole field supplies the terminator, because the copy stops at N - 1 bytes: ten
  // characters put into an 8-byte field leave seven and a zero.
  std::memset(dst, 0, N);
  std::memcpy(dst, s.data(), std::min(s.size(), N - 1));
}

// Reads a fixed-size text field of a request as a bounded string.
template <std::size_t N>
std::string get_text(const char (&src)[N]) {
  // The limit N keeps the read inside the field when the caller filled it without a terminator.
  return std::string(src, strnlen(src, N));
}

// An IPv4 address as its four bytes in memory order.
std::uint32_t ip(const json& j, const char* key) {
  std::string s = str(j, key);
  if (s.empty()) return 0;
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) throw std::runtime_error("fixture: bad address " + s);
  return a.s_addr;
}

// Both an absent key and the text "none" give LPID_NONE; they must not give 0, which is the valid
// port 0:0:0.
std::uint16_t port_of(const json& j, const char* key) {
  std::string s = str(j, key);
  return s.empty() ? LPID_NONE : parse_port(s);
}

const json& list(const json& fx, const char* key) {
  // Static, because the function returns a reference and callers keep it, or pointers to its
  // elements, while they build the reply.
  static const json empty = json::array();
  if (!fx.is_object() || !fx.contains(key)) return empty;
  if (!fx[key].is_array()) throw std::runtime_error(std::string("fixture: \"") + key + "\" must be a list");
  return fx[key];
}

// Views the record as the request type of its opcode. Call it only after length_ok has passed for
// that type, or the access may run past the record.
template <class T>
T& rec_as(mcall_t* m) {
  return *reinterpret_cast<T*>(m);
}

// A flat list reply: `fill(i, element)` writes element i of n.
template <class Elem, class Fill>
void flat_reply(mcall_t** rec, std::size_t request_size, std::size_t n, qel_u32* count_field_offset_holder,
                Fill fill) {
  (void)count_field_offset_holder;
  reply_data_t p;
  init_reply(rec, &p, request_size, sizeof(Elem));
  for (std::size_t i = 0; i < n; ++i) {
    // Growing must come before the element address is computed, since it may change *rec; the
    // address below is taken from the current record. With p.count at 3, the element starts three
    // element sizes after the request part.
    if (p.count == p.capacity) grow_reply(rec, &p);
    auto* e = reinterpret_cast<Elem*>(reinterpret_cast<char*>(*rec) + p.request_size + p.count * p.element_size);
    // The fill functions set only some of the fields, so the others get their zero here.
    std::memset(e, 0, sizeof(Elem));
    fill(i, *e);
    p.count++;
  }
  qel_u32 count = 0;
  data(0, &count, *rec, &p);
}

void fill_disk(const json& d, disk_t& e) {
  e.d_id = static_cast<qel_u32>(num(d, "id"));
  e.d_wwn = num(d, "wwn");
  e.d_ports[0].p_lpid = port_of(d, "porta");
  e.d_ports[0].p_order = static_cast<qel_u8>(num(d, "order_a", 0));
  // Without explicit orders, port a gets 0 and port b gets 1, so the two stay distinct.
  e.d_ports[1].p_lpid = port_of(d, "portb");
  e.d_ports[1].p_order = static_cast<qel_u8>(num(d, "order_b", 1));
  // The two remaining slots need an explicit "no port", as the zero left by clearing would read as
  // port 0:0:0.
  e.d_ports[2].p_lpid = LPID_NONE;
  e.d_ports[3].p_lpid = LPID_NONE;
  e.d_disable_path = static_cast<qel_u8>(num(d, "disable_path", 0));
  e.d_state = static_cast<qel_u32>(num(d, "state", PDS_VALID));
  std::string cage = str(d, "cage");
  if (!cage.empty()) {
    unsigned j = 0, side = 0, sled = 0;
    // A cage of "1:0:5" sets jbid 1, side 0 and sled 5; fewer than three numbers throws.
    if (std::sscanf(cage.c_str(), "%u:%u:%u", &j, &side, &sled) != 3)
      throw std::runtime_error("fixture: bad cage " + cage);
    e.d_jlst.jp_jbid = j;
    e.d_jlst.jp_jside = static_cast<qel_u8>(side);
    e.d_jlst.jp_sled = static_cast<qel_u8>(sled);
  }
}

void fill_iscsi(const json& p, iscsi_portinfo_t& e) {
  iscsi_port_settings_t& s = e.port_settings;
  s.nsp = port_of(p, "port");
  s.tpgt = static_cast<qel_u16>(num(p, "tpgt"));
  // The addresses are stored in network byte order, while the TCP and iSNS ports below are plain
  // host integers. Absent addresses stay 0.
  s.ip_addr = ip(p, "ip");
  s.netmask = ip(p, "netmask");
  s.gateway_addr = ip(p, "gateway");
  s.tcp_port = static_cast<qel_u16>(num(p, "tcp_port", 3260));
  s.mtu = static_cast<qel_u32>(num(p, "mtu", 1500));
  s.dhcp = static_cast<qel_u16>(num(p, "dhcp"));
  s.isns_primary_addr = ip(p, "isns");
  s.isns_port = static_cast<qel_u16>(num(p, "isns_port", 3205));
  put_text(s.iscsi_name, str(p, "iscsi_name"));
}

void fill_persona(const json& p, host_persona_entry_t& e) {
  e.hpe_num = static_cast<qel_i32>(num(p, "num"));
  put_text(e.hpe_name, str(p, "name"));
  e.hpe_valid = static_cast<qel_u8>(num(p, "valid", 1));
  e.hpe_capabilities = static_cast<qel_u32>(num(p, "capabilities"));
  e.hpe_feature = static_cast<qel_u32>(num(p, "feature"));
}

void fill_export(const json& x, vluninfo_t& e) {
  put_text(e.vli_vname, str(x, "volume"));
  put_text(e.vli_hname, str(x, "host"));
  std::string type = str(x, "port_type");
  // Only the exact text "iscsi" selects the iSCSI type; an absent or different port_type gives 1.
  e.vli_hporttype = type == "iscsi" ? PORT_TYPE_ISCSI : 1;
  e.vli_hwwn = num(x, "host_wwn");
  put_text(e.vli_hiscsi_name, str(x, "iscsi_name"));
  e.vli_lpid = port_of(x, "port");
  e.vli_lun = static_cast<qel_u32>(num(x, "lun"));
}

bool contains_text(const json& host, const char* key, const std::string& want) {
  if (!host.contains(key)) return false;
  for (const auto& v : host[key])
    if (v.is_string() && v.get<std::string>() == want) return true;
  return false;
}

bool contains_number(const json& host, const char* key, std::uint64_t want) {
  if (!host.contains(key)) return false;
  for (std::size_t i = 0; i < host[key].size(); ++i) {
    // Wrapping the element in an object lets num parse it, so a WWN may be listed as a number or
    // as a string: "0x1f" matches 31. A malformed element throws instead of being passed over.
    json one = {{"v", host[key][i]}};
    if (num(one, "v") == want) return true;
  }
  return false;
}

// Hosts matching a show request: by name, by WWN or by iSCSI name; an empty
// request matches every host.
bool host_matches(const json& h, const showhost_t& req) {
  std::string name = get_text(req.showhost_name);
  std::string iname = get_text(req.showhost_iscsi_name);
  // The criteria that are given must hold together: a request with a name and a WWN matches only a
  // host that has both.
  if (!name.empty() && str(h, "name") != name) return false;
  if (req.showhost_wwn != 0 && !contains_number(h, "wwns", req.showhost_wwn)) return false;
  if (!iname.empty() && !contains_text(h, "iscsi_names", iname)) return false;
  return true;
}

// Expects a cleared element: without a "chap" object the CHAP fields are left untouched. The path
// count is not set here; answer raises it as it adds paths.
void fill_host(const json& h, hostinfo_t& e) {
  e.hinfo_host_persona = static_cast<qel_u32>(num(h, "persona"));
  e.hinfo_host_caps = static_cast<qel_u32>(num(h, "capabilities"));
  chap_info_t& c = e.hinfo_chap;
  c.host_id = static_cast<qel_u32>(num(h, "id"));
  put_text(c.host_name, str(h, "name"));
  if (h.contains("chap")) {
    const json& ch = h["chap"];
    put_text(c.chap_name, str(ch, "name"));
    put_text(c.chap_secret, str(ch, "secret"));
    put_text(c.target_chap_name, str(ch, "target_name"));
    put_text(c.target_chap_secret, str(ch, "target_secret"));
    c.chap_flags = static_cast<qel_u32>(num(ch, "flags"));
  }
}

void fill_path(const json& p, hostpath_t& e) {
  e.hpath_lpid = port_of(p, "port");
  put_text(e.hpath_iscsi_name, str(p, "iscsi_name"));
  e.hpath_ip_addr = ip(p, "ip");
}

// Stores the status in the record and returns it, so the two agree for the caller.
status_t finish(mcall_t* m, status_t s) {
  m->mc_status = s;
  return s;
}

// Shrinks the record to its header, dropping any reply elements already built, and cuts the text
// to leave room for a terminator.
status_t refuse(mcall_t* m, status_t s, const std::string& text) {
  m->mc_size = static_cast<unsigned>(kHdr);
  std::memset(m->mc_ertxt, 0, MC_ERTXT_LEN);
  std::memcpy(m->mc_ertxt, text.data(), std::min<std::size_t>(text.size(), MC_ERTXT_LEN - 1));
  return finish(m, s);
}

// Checks the request length; false (with the refusal in the record) when wrong.
bool length_ok(mcall_t* m, unsigned length) {
  if (mcall_invlen(m, length) == 0) return true;
  m->mc_size = static_cast<unsigned>(kHdr);
  // Callers return mc_status after a false result, so the status has to be in the record by then.
  finish(m, TE_INVALID);
  return false;
}

}  // namespace

// Packs NODE:SLOT:PORT into 10 bits: "1:2:3" gives 128 + 16 + 3 = 147, and the highest, "7:15:7",
// gives 1023. The extra %c catches trailing text: "1:2:3x" makes four conversions instead of three
// and is refused.
std::uint16_t parse_port(const std::string& s) {
  if (s == "none") return LPID_NONE;
  unsigned n = 0, sl = 0, p = 0;
  char tail = 0;
  if (std::sscanf(s.c_str(), "%u:%u:%u%c", &n, &sl, &p, &tail) != 3 || n > 7 || sl > 15 || p > 7)
    throw std::runtime_error("fixture: bad port \"" + s + "\" (want NODE:SLOT:PORT)");
  return static_cast<std::uint16_t>((n << 7) | (sl << 3) | p);
}

// Returns the same status it leaves in the record. The fixture is only read, so the references and
// pointers into it stay valid for the whole call.
status_t answer(mcall_t** rec, const json& fx, const Decision& d) {
  mcall_t* m = *rec;
  if (d.fail) return refuse(m, d.fail_status, d.fail_text);
  try {
    switch (m->mc_opcode) {
      case MC_PING: {
        if (!length_ok(m, kHdr + 4)) return m->mc_status;
        qel_u32 v = d.version;
        std::memcpy(reinterpret_cast<char*>(m) + kHdr, &v, sizeof v);
        return finish(m, 0);
      }
      case MC_NODESHUTDOWN:
        if (!length_ok(m, sizeof(nodedown_t))) return m->mc_status;
        // The length check comes first, so a wrongly sized shutdown request gets TE_INVALID even
        // while initializing.
        if (d.mode == "initializing") return refuse(m, TE_NOTREADY, kInitializingText);
        return finish(m, 0);
      case MCLD_PSHOW:
        if (!length_ok(m, sizeof(pshow_ld_t))) return m->mc_status;
        rec_as<pshow_ld_t>(m).pshow_ld_count = d.preserved;
        return finish(m, 0);
      case MCPD_SHOW:
      case MCPD_SHOW_DIRECT: {
        if (!length_ok(m, sizeof(pdscmd_t))) return m->mc_status;
        const json& disks = list(fx, "disks");
        flat_reply<disk_t>(rec, sizeof(pdscmd_t), disks.size(), nullptr,
                           [&](std::size_t i, disk_t& e) { fill_disk(disks[i], e); });
        // The count goes in after the list is built, and through *rec, because m may no longer
        // point at the current record.
        rec_as<pdscmd_t>(*rec).pscmd_count = static_cast<qel_u32>(disks.size());
        return finish(*rec, 0);
      }
      case MCISCSI_SHOWPORT: {
        if (!length_ok(m, sizeof(mciscsi_showport_t))) return m->mc_status;
        const json& ports = list(fx, "iscsi_ports");
        flat_reply<iscsi_portinfo_t>(rec, sizeof(mciscsi_showport_t), ports.size(), nullptr,
                                     [&](std::size_t i, iscsi_portinfo_t& e) { fill_iscsi(ports[i], e); });
        rec_as<mciscsi_showport_t>(*rec).port_count = static_cast<qel_u32>(ports.size());
        return finish(*rec, 0);
      }
      case MCHO_SHOWPERS: {
        if (!length_ok(m, sizeof(showpersona_t))) return m->mc_status;
        const json& ps = list(fx, "personas");
        flat_reply<host_persona_entry_t>(rec, sizeof(showpersona_t), ps.size(), nullptr,
                                         [&](std::size_t i, host_persona_entry_t& e) { fill_persona(ps[i], e); });
        rec_as<showpersona_t>(*rec).showpersona_count = static_cast<qel_u32>(ps.size());
        return finish(*rec, 0);
      }
      case MCVL_SHOW:
      case MCVL_SHOW_DIRECT: {
        if (!length_ok(m, sizeof(showvlun_t))) return m->mc_status;
        const json& xs = list(fx, "exports");
        auto& req = rec_as<showvlun_t>(m);
        std::size_t start = req.showvlun_cursor_id;
        // A cursor equal to the list size is accepted and gives an empty page; only one beyond it
        // is refused. This also keeps the subtraction below from wrapping.
        if (start > xs.size()) return refuse(m, TE_INVALID, "Invalid cursor.");
        // A vlun_chunk of 0 means no limit from the Decision. The request can lower the page size
        // but not raise it.
        std::size_t chunk = d.vlun_chunk ? d.vlun_chunk : xs.size();
        if (req.showvlun_chunking_count != 0 && req.showvlun_chunking_count < chunk)
          chunk = req.showvlun_chunking_count;
        std::size_t n = std::min(chunk, xs.size() - start);
        req.showvlun_filter_size = 0;
        flat_reply<vluninfo_t>(rec, sizeof(showvlun_t), n, nullptr,
                               [&](std::size_t i, vluninfo_t& e) { fill_export(xs[start + i], e); });
        auto& rep = rec_as<showvlun_t>(*rec);
        rep.showvlun_count = static_cast<qel_u32>(n);
        // A cursor of 0 tells the caller that the list is finished. With 5 exports and pages of 2,
        // the calls start at 0, 2 and 4; the last returns one export and cursor 0.
        rep.showvlun_cursor_id = start + n < xs.size() ? static_cast<qel_u32>(start + n) : 0;
        return finish(*rec, 0);
      }
      case MCVV_SHOW:
      case MCVV_SHOW_DIRECT: {
        if (!length_ok(m, sizeof(showvv_t))) return m->mc_status;
        auto& req = rec_as<showvv_t>(m);
        std::string name = get_text(req.showvv_name);
        // The matches are collected first because flat_reply needs their number up front; an empty
        // name selects every volume.
        std::vector<const json*> hits;
        for (const auto& v : list(fx, "volumes"))
          if (name.empty() || str(v, "name") == name) hits.push_back(&v);
        req.showvv_filter_size = 0;
        flat_reply<vvol_t>(rec, sizeof(showvv_t), hits.size(), nullptr,
                           [&](std::size_t i, vvol_t& e) { e.v_wwn = num(*hits[i], "wwn"); });
        rec_as<showvv_t>(*rec).showvv_count = static_cast<qel_u32>(hits.size());
        return finish(*rec, 0);
      }
      case MCHO_SHOW:
      case MCHO_SHOW_DIRECT: {
        if (!length_ok(m, sizeof(showhost_t))) return m->mc_status;
        // A copy, so the filter does not depend on the record once the reply is being built in it.
        showhost_t req = rec_as<showhost_t>(m);
        std::vector<const json*> hits;
        for (const auto& h : list(fx, "hosts"))
          if (host_matches(h, req)) hits.push_back(&h);
        reply_data_t levels[2];
        nested_reply_data_t p{levels, 2, 0, nullptr};
        // Level 0 holds hosts and level 1 the paths of the host added last, so each host must be
        // followed by its own paths before the next one.
        std::size_t sizes[2] = {sizeof(hostinfo_t), sizeof(hostpath_t)};
        init_nested_reply(rec, &p, sizeof(showhost_t), sizes);
        for (const json* h : hits) {
          auto* hi = static_cast<hostinfo_t*>(fill_nested_element(rec, &p, 0));
          std::memset(hi, 0, sizeof *hi);
          fill_host(*h, *hi);
          for (const auto& path : list(*h, "paths")) {
            auto* hp = static_cast<hostpath_t*>(fill_nested_element(rec, &p, 1));
            std::memset(hp, 0, sizeof *hp);
            fill_path(path, *hp);
            // The host is looked up again for each path, since adding a path may move the record
            // and leave hi pointing at old memory.
            static_cast<hostinfo_t*>(outer_struct(&p, 1))->hinfo_pathcnt++;
          }
        }
        qel_u32 count = 0;
        nested_data(0, &count, *rec, &p);
        rec_as<showhost_t>(*rec).showhost_count = count;
        return finish(*rec, 0);
      }
      default:
        m->mc_size = static_cast<unsigned>(kHdr);
        return finish(m, mcall_unsupported(rec));
    }
  } catch (const std::exception& e) {
    // Uses *rec because the exception may come from a fill function after the record was replaced.
    return refuse(*rec, TE_FAIL, e.what());
  }
}

// Gives an empty object for opcodes without a case here and for records shorter than their request
// type.
json call_fields(const mcall_t* m) {
  json f = json::object();
  // The argument is a null pointer that only names the type; the result is null when mc_size is
  // too small for it, which skips the case.
  auto as = [&](auto* type) -> const auto* {
    using T = std::remove_pointer_t<decltype(type)>;
    return m->mc_size >= sizeof(T) ? reinterpret_cast<const T*>(m) : nullptr;
  };
  switch (m->mc_opcode) {
    case MC_NODESHUTDOWN:
      if (auto* r = as(static_cast<nodedown_t*>(nullptr)))
        f = {{"ndid", r->ndid},           {"type", r->type},
             {"toc_ver", r->toc_ver},     {"is_update", r->is_update},
             {"nd_switch_root", r->nd_switch_root}, {"ignore_task_checks", r->ignore_task_checks}};
      break;
    case MCVL_SHOW:
    case MCVL_SHOW_DIRECT:
      if (auto* r = as(static_cast<showvlun_t*>(nullptr))) f = {{"cursor", static_cast<std::uint32_t>(r->showvlun_cursor_id)}};
      break;
    case MCVV_SHOW:
    case MCVV_SHOW_DIRECT:
      if (auto* r = as(static_cast<showvv_t*>(nullptr))) f = {{"name", get_text(r->showvv_name)}};
      break;
    case MCHO_SHOW:
    case MCHO_SHOW_DIRECT:
      if (auto* r = as(static_cast<showhost_t*>(nullptr))) {
        char wwn[24];
        // Padded to 16 digits, so 31 becomes 0x000000000000001f: 18 characters and a terminator,
        // within the 24 bytes.
        std::snprintf(wwn, sizeof wwn, "0x%016llx", static_cast<unsigned long long>(r->showhost_wwn));
        f = {{"wwn", wwn}, {"iscsi_name", get_text(r->showhost_iscsi_name)}};
      }
      break;
    case MCPD_SHOW:
    case MCPD_SHOW_DIRECT:
      if (auto* r = as(static_cast<pdscmd_t*>(nullptr))) f = {{"nodemap", r->pscmd_spec.ps_nodemap}};
      break;
    default:
      break;
  }
  return f;
}

}  // namespace qelsim::sysmgr
