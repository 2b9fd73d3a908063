// The default functions of the catalogue, its compare functions, the payload
// families several event types share, and the formatters of single rows.
//
// Records come from other processes and other nodes: every read of a payload
// stays inside the bytes the record's total length vouches for (and inside the
// largest record). Fields beyond that read as zero and texts end there.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "evt_catalogue.h"
#include "evt_families.h"
#include "jbod_evt.h"

namespace {

// Turns event records into display text, short text, XML and component lists, and decides whether
// two events report the same thing. Payload reads pass through rec_len, which bounds the copy made
// by load and the views made by bytes_at and text_at. Formatters build their text from those
// pieces and finish in put or put_text, which cut it to EVT_STR_BUFLEN. Component functions fill a
// list instead; the state change formatters and obj_str get theirs back as text through
// component_text, while the default compare matches lists through same_components.
constexpr size_t kHdr = sizeof(evt_t);
// Counts characters without the terminator, so a short text takes at most 64 bytes.
constexpr int kShortLen = 63;

// Bytes of the record that may be read.
size_t rec_len(const evt_t* e) {
    // A length of 0 is raised to the header size and an oversized one lowered to MAX_EVENT_LEN, so
    // the caller must own at least a whole header.
    return std::clamp<size_t>(e->total_len, kHdr, MAX_EVENT_LEN);
}

const char* raw(const evt_t* e) { return reinterpret_cast<const char*>(e); }

// The payload record of type T, zero beyond the record's length.
template <class T>
T load(const evt_t* e) {
    static_assert(sizeof(T) <= MAX_EVENT_LEN);
    T t;
    // Clearing first is what makes missing fields zero: with a 100-byte T and a 60-byte record,
    // the copy below fills bytes 0 to 59 and leaves 60 to 99 clear.
    std::memset(static_cast<void*>(&t), 0, sizeof t);
    std::memcpy(static_cast<void*>(&t), e, std::min(sizeof t, rec_len(e)));
    return t;
}

// The bytes [off, off + n) that lie inside the record.
std::string_view bytes_at(const evt_t* e, size_t off, size_t n) {
    size_t len = rec_len(e);
    // Without this test len - off below would wrap to a huge size when off lies past the end.
    if (off >= len) return {};
    // The result is a view into the record, not a copy, and must not outlive it. With 100 readable
    // bytes, off 90 and n 28 give 10 bytes.
    return {raw(e) + off, std::min(n, len - off)};
}

// The terminated text at off, ending at the record's end or after max bytes.
std::string_view text_at(const evt_t* e, size_t off, size_t max = MAX_EVENT_LEN) {
    std::string_view b = bytes_at(e, off, max);
    // With no terminator find returns npos, so min picks the view's size and the whole range is
    // the text.
    return b.substr(0, std::min(b.size(), b.find('\0')));
}

// Copies byte by byte, so off need not be aligned for T. A value cut by the record's end keeps the
// bytes that are there and has zero in the rest.
template <class T>
T value_at(const evt_t* e, size_t off) {
    T v = 0;
    std::string_view b = bytes_at(e, off, sizeof v);
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!b.empty()) std::memcpy(&v, b.data(), b.size());
    return v;
}

qel_u32 u32_at(const evt_t* e, size_t off) { return value_at<qel_u32>(e, off); }
qel_u16 u16_at(const evt_t* e, size_t off) { return value_at<qel_u16>(e, off); }

// A fixed name field as a terminated string.
struct Name {
    // One byte longer than the field, because a name may fill all EVT_NAME_LEN bytes and leave no
    // room for its terminator.
    char s[EVT_NAME_LEN + 1];
    explicit Name(const char (&field)[EVT_NAME_LEN]) {
        std::memcpy(s, field, EVT_NAME_LEN);
        s[EVT_NAME_LEN] = '\0';
    }
};

// The attribute lets the compiler check the arguments from the third on against the format in the
// second.
void put(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void put(char* buf, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // buf must have room for EVT_STR_BUFLEN bytes; longer output is cut there and still
    // terminated.
    std::vsnprintf(buf, EVT_STR_BUFLEN, fmt, ap);
    va_end(ap);
}

// Copies text as it is, so a percent sign from a record is never taken as a format. buf must hold
// EVT_STR_BUFLEN bytes and must not overlap text.
void put_text(char* buf, std::string_view text) {
    size_t n = std::min(text.size(), static_cast<size_t>(EVT_STR_BUFLEN - 1));
    if (n > 0) std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

// Plain ASCII range, independent of the locale. Bytes from 0x80 up fail whether char is signed
// (below the space) or unsigned (above the tilde).
bool printable(char ch) { return ch >= ' ' && ch <= '~'; }

// Text from a record in an XML element: markup characters escaped, bytes
// that are not printable shown as "~".
void xml_escape(std::string& out, std::string_view text) {
    for (char ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // Works on single bytes, so a line break becomes one tilde and a two-byte UTF-8 character
        // becomes two.
        default: out += printable(ch) ? ch : '~';
        }
    }
}

void component_text(evt_t* evt, std::string& out, int parseable) {
    char comp[EVT_STR_BUFLEN];
    evt_get_component_info_str(evt, comp, parseable);
    out = comp;
}

// Compares the lists as raw bytes in order, so the same components listed in another order do not
// match. The two static lists are overwritten by each call on the thread.
bool same_components(evt_t* e1, evt_t* e2) {
    // Large lists: keep them off the stack.
    static thread_local evt_component_info_t c1, c2;
    evt_get_component_info(e1, &c1);
    evt_get_component_info(e2, &c2);
    if (c1.count != c2.count) return false;
    // The count becomes a byte size below; a negative one would turn into a huge length and a
    // large one would run past the array.
    int n = std::clamp(c1.count, 0, EVT_MAX_COMPONENTS);
    return std::memcmp(c1.components, c2.components, sizeof(component_info_t) * n) == 0;
}

// Types above EVT_LAST share row 0, so the table must reach index EVT_LAST.
const type_info_t& row_of(const evt_t* e) {
    return type_info_table[e->type > EVT_LAST ? 0 : e->type];
}

// Node-controller hardware records: the node at 48, a text from 50 up to the
// ids, which take the 16 bytes from 114.
constexpr size_t kMcuNode = 48;
constexpr size_t kMcuText = 50;
// Not a multiple of four, so the ids have to be read through u32_at rather than through a pointer.
// The text before them has 64 bytes, 50 to 113.
constexpr size_t kMcuIds = 114;
constexpr size_t kMcuIdsLen = 16;

// A component type read from a record; one this library does not know is
// undefined.
component_type_t comp_type(int t) {
    // Both ends are excluded: negative numbers, COMP_LAST and above all become COMP_UNDEFINED
    // before the cast.
    return t > COMP_UNDEFINED && t < COMP_LAST ? static_cast<component_type_t>(t) : COMP_UNDEFINED;
}

// Both bounds belong to the range.
bool in(int t, int lo, int hi) { return t >= lo && t <= hi; }

// These predicates take event type numbers and their sets do not overlap. A new type belongs in
// one of them only, since gen_mcu_evt_to_compid takes the first that matches.
bool mcu_battery(int t) {
    return in(t, 285, 293) || t == 392 || t == 394 || t == 395 || in(t, 402, 419);
}
bool mcu_controller(int t) {
    return in(t, 294, 296) || t == 308 || t == 309 || in(t, 328, 335) || t == 340 || t == 341;
}
// Neighbouring numbers belong to other groups: 308 and 309 are controller events, 420 and 421 fan
// events.
bool mcu_power_supply(int t) { return in(t, 299, 307) || in(t, 422, 427) || t == 431; }
bool mcu_cpu(int t) { return in(t, 310, 321); }
bool mcu_fan(int t) { return in(t, 336, 339) || t == 399 || t == 420 || t == 421; }
// Tested by itself because this record names its node in the ids at 114 instead of at 48.
constexpr int kBadCmdReq = 343;

const char* state_name(int state) {
    switch (state) {
    case ES_NORMAL: return "Normal";
    case ES_DEGRADED: return "Degraded";
    case ES_FAILED: return "Failed";
    default: return "Unknown";
    }
}

}  // namespace

extern "C" {

/* ---- Default functions --------------------------------------------------- */

void def_conv(evt_t*, char* buf) { put(buf, "Binary data"); }

// The full text is written first and then cut, so buf needs the full EVT_STR_BUFLEN bytes although
// at most 63 characters remain.
void def_short_conv(evt_t* evt, char* buf) {
    evt_type_data_to_string(evt, buf);
    if (std::strlen(buf) > kShortLen) buf[kShortLen] = '\0';
}

void def_xml_conv(evt_t*, char* buf) { buf[0] = '\0'; }

// Its address also serves as a mark: def_evt_compare checks for it to find rows without a
// component function of their own.
void def_comp_info(evt_t*, evt_component_info_t* c) { add_component_typeonly(c, COMP_UNDEFINED); }

int def_evt_compare(evt_t* e1, evt_t* e2) {
    if (e1->type != e2->type) return 0;
    // A row that names no component can only be told apart by its payload. The other rows match on
    // components alone, whatever else their payloads say.
    if (row_of(e1).get_compinfo_fn == def_comp_info) return memcmp_evt_compare(e1, e2);
    return comp_evt_compare(e1, e2);
}

/* ---- Compare functions --------------------------------------------------- */

int comp_evt_compare(evt_t* e1, evt_t* e2) { return same_components(e1, e2) ? 1 : 0; }

int memcmp_evt_compare(evt_t* e1, evt_t* e2) {
    if (e1->type != e2->type || e1->total_len != e2->total_len) return 0;
    if (!same_components(e1, e2)) return 0;
    // The comparison starts behind the header, so header fields such as the severity do not enter
    // the byte comparison.
    return bytes_at(e1, kHdr, MAX_EVENT_LEN) == bytes_at(e2, kHdr, MAX_EVENT_LEN) ? 1 : 0;
}

int memory_evt_compare(evt_t* e1, evt_t* e2) { return memcmp_evt_compare(e1, e2); }

// Looks at the header's node id only; neither type nor payload is compared here.
int nid_evt_compare(evt_t* e1, evt_t* e2) { return e1->evt_id.nid == e2->evt_id.nid ? 1 : 0; }

int bin_true_evt_compare(evt_t*, evt_t*) { return 1; }

// The texts are compared up to their terminators, so leftover bytes behind them do not matter. The
// ids are compared as raw bytes with their length, so a record cut inside them does not match a
// complete one.
int gen_mcu_evt_compare(evt_t* e1, evt_t* e2) {
    return u16_at(e1, kMcuNode) == u16_at(e2, kMcuNode) && e1->type == e2->type &&
                   text_at(e1, kMcuText, kMcuIds - kMcuText) ==
                       text_at(e2, kMcuText, kMcuIds - kMcuText) &&
                   bytes_at(e1, kMcuIds, kMcuIdsLen) == bytes_at(e2, kMcuIds, kMcuIdsLen)
               ? 1
               : 0;
}

// Only the first 28 characters count: two status texts that differ from the 29th on are the same
// event.
int update_status_evt_compare(evt_t* e1, evt_t* e2) {
    constexpr size_t kStatusLen = 28;
    return text_at(e1, kHdr, kStatusLen) == text_at(e2, kHdr, kStatusLen) ? 1 : 0;
}

/* ---- Payload families ---------------------------------------------------- */

void str_to_str(evt_t* evt, char* buf) { put_text(buf, text_at(evt, offsetof(evt_str_t, str))); }

void comp_str_to_str(evt_t* evt, char* buf) {
    put_text(buf, text_at(evt, offsetof(evt_comp_str_t, str)));
}

void comp_str_comp_info(evt_t* evt, evt_component_info_t* c) {
    evt_comp_str_t r = load<evt_comp_str_t>(evt);
    // Tests the raw number: an undefined type ends here and its container is ignored, while an
    // unknown number goes on and is added as undefined with its id.
    if (r.component_type == COMP_UNDEFINED) {
        add_component_typeonly(c, COMP_UNDEFINED);
        return;
    }
    add_component(c, comp_type(r.component_type), r.component_id);
    if (r.container_type != COMP_UNDEFINED)
        add_container(c, comp_type(r.container_type), r.container_id);
}

void evt_vv_printf_to_str(evt_t* evt, char* buf) {
    put_text(buf, text_at(evt, offsetof(evt_notify_vv_str_t, str)));
}

void evt_vv_printf_comp_info(evt_t* evt, evt_component_info_t* c) {
    evt_notify_vv_str_t r = load<evt_notify_vv_str_t>(evt);
    // The temporary Name lives until the end of this statement, and so does the pointer taken from
    // it. Volume before domain is the order same_components sees.
    add_named_component(c, Name(r.nv_vv_name).s, COMP_SW_VV, r.nv_vv_id);
    add_named_component(c, Name(r.nv_domain_name).s, COMP_SW_DOMAIN, r.nv_domain_id);
}

void obj_str(evt_t* evt, char* buf) {
    const char* op;
    switch (evt->type) {
    case EVT_NEW_OBJ: op = "added"; break;
    case EVT_REMOVED_OBJ: op = "removed"; break;
    case EVT_CHANGED_OBJ_CONF: op = "modified"; break;
    default: op = "unknown operation";
    }
    std::string comp;
    component_text(evt, comp, 0);
    put(buf, "%s %s", comp.c_str(), op);
}

void obj_comp_info(evt_t* evt, evt_component_info_t* c) {
    evt_obj_t r = load<evt_obj_t>(evt);
    Name name(r.component_name);
    auto type = comp_type(r.component_type);
    // Without a name the id is used even if it is not marked as specified, as nothing else
    // identifies the object. With a name, the id is added only when marked.
    if (name.s[0] == '\0')
        add_component(c, type, r.component_id);
    else if (r.component_id_specified)
        add_named_component(c, name.s, type, r.component_id);
    else
        add_component_noid(c, name.s, type);
    if (r.container_type1 != COMP_UNDEFINED)
        add_container(c, comp_type(r.container_type1), r.container_id1);
    if (r.container_type2 != COMP_UNDEFINED)
        add_container(c, comp_type(r.container_type2), r.container_id2);
}

void gen_mcu_evt_to_str(evt_t* evt, char* buf) {
    put_text(buf, text_at(evt, kMcuText, kMcuIds - kMcuText));
}

// Chooses the component from the event type and takes the ids from the place that group uses.
// Types in none of the groups, such as 297, report the node at 48.
void gen_mcu_evt_to_compid(evt_t* evt, evt_component_info_t* c) {
    int t = static_cast<int>(evt->type);
    qel_u64 node = u16_at(evt, kMcuNode);
    qel_u32 id = u32_at(evt, kMcuIds);
    if (mcu_battery(t) || mcu_controller(t)) {
        add_component(c, mcu_battery(t) ? COMP_HW_BATTERY : COMP_HW_MCU, 0);
        add_container(c, COMP_HW_NODE, node);
    } else if (mcu_power_supply(t)) {
        // Here the ids hold the node first and the supply second: 2 at 114 and 1 at 118 mean
        // supply 1 of node 2.
        add_component(c, COMP_HW_PS, u32_at(evt, kMcuIds + 4));
        add_container(c, COMP_HW_NODE, id);
    } else if (mcu_cpu(t) || mcu_fan(t)) {
        // Here the first id is the CPU or fan, and the node comes from 48.
        add_component(c, mcu_cpu(t) ? COMP_HW_CPU : COMP_HW_NODEFAN, id);
        add_container(c, COMP_HW_NODE, node);
    } else if (t == kBadCmdReq) {
        add_component(c, COMP_HW_NODE, id);
    } else {
        add_component(c, COMP_HW_NODE, node);
    }
}

/* ---- Component state change ---------------------------------------------- */

namespace {

evt_obj_statechange_t load_statechange(evt_t* evt) {
    evt_obj_statechange_t r = load<evt_obj_statechange_t>(evt);
    // The count comes from the record and bounds the loop over the sub-component arrays, so it is
    // limited before use.
    r.sc_statecnt = std::clamp(r.sc_statecnt, 0, SC_MAX_STATES);
    return r;
}

}  // namespace

void obj_statechange_str(evt_t* evt, char* buf) {
    evt_obj_statechange_t r = load_statechange(evt);
    std::string text;
    component_text(evt, text, 0);
    text += " state change to ";
    text += state_name(r.sc_compstate);
    for (int i = 0; i < r.sc_statecnt; i++) {
        // The first entry brings the heading, the later ones a comma, as in "; sub-component
        // states: Disk Failed, Node Normal".
        text += i == 0 ? "; sub-component states: " : ", ";
        text += component_type_to_long_desc(comp_type(r.sc_ctypes[i]));
        text += ' ';
        text += state_name(r.sc_cstates[i]);
    }
    put_text(buf, text);
}

void obj_statechange_short_str(evt_t* evt, char* buf) {
    evt_obj_statechange_t r = load_statechange(evt);
    std::string comp;
    component_text(evt, comp, 0);
    put(buf, "%s %s", comp.c_str(), state_name(r.sc_compstate));
}

void obj_statechange_xml(evt_t* evt, char* buf) {
    evt_obj_statechange_t r = load_statechange(evt);
    std::string comp, out = "<ComponentStateChange>\n  <Component>";
    component_text(evt, comp, 1);
    // Component names can come from the record and need escaping; the state below is one of four
    // fixed words and does not.
    xml_escape(out, comp);
    out += "</Component>\n  <State>";
    out += state_name(r.sc_compstate);
    out += "</State>\n</ComponentStateChange>\n";
    put_text(buf, out);
}

void obj_statechange_comp_info(evt_t* evt, evt_component_info_t* c) {
    evt_obj_statechange_t r = load_statechange(evt);
    // An id counts when it is marked as given: pass an "invalid id" that
    // differs from it, or equals it when it is not given.
    auto inv = [](qel_u64 id, bool given) { return given ? ~id : id; };
    // With id 5 marked as given, the last argument is ~5 and differs; unmarked, it is 5 and equal.
    // An id never equals its complement, so no id value has to be reserved.
    cond_add_component_info(c, Name(r.sc_compname).s, r.sc_compid,
                            comp_type(r.sc_comptype),
                            inv(r.sc_compid, r.sc_flags & SC_COMPID_SPECIFIED));
    const struct {
        int type;
        qel_u64 id;
        // A reference to the array keeps its length in the type, which Name requires, and points
        // into r, which outlives the loop.
        const char (&name)[EVT_NAME_LEN];
        int flag;
    } conts[] = {{r.sc_conttype1, r.sc_contid1, r.sc_contname1, SC_CONTID_SPECIFIED1},
                 {r.sc_conttype2, r.sc_contid2, r.sc_contname2, SC_CONTID_SPECIFIED2},
                 {r.sc_conttype3, r.sc_contid3, r.sc_contname3, SC_CONTID_SPECIFIED3}};
    for (const auto& k : conts) {
        // Skips one entry rather than ending the loop, so a third container is still added when
        // the second is undefined.
        if (k.type == COMP_UNDEFINED) continue;
        cond_add_container_info(c, Name(k.name).s, k.id, comp_type(k.type),
                                inv(k.id, (r.sc_flags & k.flag) != 0));
    }
}

/* ---- Cage log events ----------------------------------------------------- */

void jbod_jtype_comp_info(evt_t* evt, evt_component_info_t* c) {
    // The id is widened as a signed number: -1 becomes 64 one bits, not 0x00000000FFFFFFFF.
    add_component(c, COMP_HW_CAGE, static_cast<qel_u64>(static_cast<qel_i64>(
                                        static_cast<qel_i32>(u32_at(evt, offsetof(jdev, jdev_jbodid))))));
}

}  // extern "C"

/* ---- Formatters of single rows ------------------------------------------- */

void node_evt_to_str(evt_t* evt, char* buf) {
    unsigned nid = evt->evt_id.nid;
    switch (evt->type) {
    case EVT_NODE_BOOTED: put(buf, "Node %u has booted", nid); break;
    case EVT_NODE_JOINED_SYSMGR: put(buf, "Node %u joined the system manager", nid); break;
    case EVT_NODE_DOWN: put(buf, "Node %u is offline", nid); break;
    case EVT_RECV_NDOWN_SIG: put(buf, "Node %u received a node down signal", nid); break;
    case EVT_STARTUP_DONE: put(buf, "Node %u completed system startup", nid); break;
    case EVT_NODE_INTEG_DONE: put(buf, "Node %u has integrated into the cluster", nid); break;
    default: put(buf, "Node %u: %s", nid, evt_type_to_description(static_cast<evt_type_t>(evt->type)));
    }
}

void node_evt_comp_info(evt_t* evt, evt_component_info_t* c) {
    add_component(c, COMP_HW_NODE, evt->evt_id.nid);
}

void str_first_line_short(evt_t* evt, char* buf) {
    std::string_view text = text_at(evt, offsetof(evt_str_t, str));
    // The cut must come before the replacement below, which would turn the line break into a tilde
    // and hide the end of the line. Without a break, 63 characters are kept.
    text = text.substr(0, std::min(text.find('\n'), static_cast<size_t>(kShortLen)));
    std::string line(text);
    std::replace_if(line.begin(), line.end(), [](char ch) { return !printable(ch); }, '~');
    put_text(buf, line);
}

void online_upgrade_to_str(evt_t* evt, char* buf) {
    qel_u32 status = u32_at(evt, offsetof(evt_online_upgrade_t, status));
    switch (status) {
    case OU_STARTED: put(buf, "Online upgrade started"); break;
    case OU_ABORTED: put(buf, "Online upgrade aborted"); break;
    case OU_COMPLETED: put(buf, "Online upgrade completed"); break;
    default: put(buf, "Online upgrade in unknown state %u", status);
    }
}

void hostportdown_xml(evt_t* evt, char* buf) {
    std::string port, out = "<HostPortDown>\n  <Port>";
    // The port is taken from the event's component list in its parseable form, the message from
    // the payload text.
    component_text(evt, port, 1);
    xml_escape(out, port);
    out += "</Port>\n  <Message>";
    xml_escape(out, text_at(evt, offsetof(evt_comp_str_t, str)));
    out += "</Message>\n</HostPortDown>\n";
    put_text(buf, out);
}

void transfer_request_xml(evt_t* evt, char* buf) {
    std::string out = "<TransferRequest>\n  <Request>";
    xml_escape(out, text_at(evt, offsetof(evt_str_t, str)));
    out += "</Request>\n</TransferRequest>\n";
    put_text(buf, out);
}
