// Events as text: the full, alert, short and XML renderings of a record, the
// components it concerns (as a list and as text) and the duplicate test.
// Everything a type needs comes from its catalogue row; this is the
// machinery around it.
//
// Every renderer works on a bounded copy of the record: a record whose
// total_len is out of range, or too short for its type's payload, never
// makes a formatter read past what the record holds.
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>

#include "evt.h"
#include "evt_catalogue.h"
#include "evt_text.h"
#include "qel_osdep.h"
#include "zr_dimm.h"

namespace {

// The copy handed to the formatters: the record's own bytes up to its
// length, zeros behind them, and room for a terminator past the largest
// record so that an unterminated text ends inside the copy.
struct BoundedRecord {
    evt_largest_evt_t rec;
    char guard[8];

    explicit BoundedRecord(const evt_t* e) {
        memset(this, 0, sizeof *this);
        // A length outside 48 to 768 cannot be trusted: only the header is.
        qel_u32 len = e->total_len;
        if (len < sizeof(evt_t) || len > MAX_EVENT_LEN) len = sizeof(evt_t);
        memcpy(&rec, e, len);
        rec.el_hdr.total_len = len;
    }
    evt_t* evt() { return &rec.el_hdr; }
};

const type_info_t& row_of(qel_u32 type) { return type_info_table[type <= (qel_u32)EVT_LAST ? type : 0u]; }

// Turns the formatter's text into one printable line: inner newlines become
// "-", a final newline ends the text, other bytes outside space to "~" become
// "~". Returns the last byte replaced, or -1 when the text was clean.
int clean_text(char* buf) {
    int bad = -1;
    for (int i = 0; i < EVT_STR_BUFLEN && buf[i] != 0; i++) {
        auto c = (unsigned char)buf[i];
        if (c == '\n') {
            if (i + 1 < EVT_STR_BUFLEN && buf[i + 1] == 0) {
                buf[i] = 0;
                break;
            }
            buf[i] = '-';
        } else if (c < ' ' || c > '~') {
            buf[i] = '~';
            bad = c;
        }
    }
    return bad;
}

void call_formatter(conv_data_to_str fn, evt_t* evt, char* buf) {
    buf[0] = 0;
    if (fn != nullptr) fn(evt, buf);
    buf[EVT_STR_BUFLEN - 1] = 0;
}

// ---- Component ids as text ----------------------------------------------

// Second and later generations of the platform with the CC and DC subsystem
// controllers report a system series from this number on.
constexpr int kIldaSystemSeries = 22;

std::string printed(const char* fmt, ...) QEL_PRINTF(1, 2);
std::string printed(const char* fmt, ...) {
    char tmp[128];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    return n < 0 ? std::string() : std::string(tmp);
}

std::string port_text(qel_u64 id) {
    if (id == 0xFFFC) return "253:-7:-8";  // no port
    return printed("%d:%d:%d", (int)((id >> 7) & 7), (int)((id >> 3) & 15), (int)(id & 7));
}

std::string subsys_instance_text(qel_u64 id) {
    const int s = (int)(id >> 24), h = (int)((id >> 8) & 15), ch = (int)((id >> 4) & 15), d = (int)(id & 15);
    if (s == 1 || s == 2) {
        if (is_ilda()) return printed(s == 1 ? "CC %d:%d" : "DC %d:%d", ch, d);
        return printed("DIMM%d.%d.%d", h, ch, d);
    }
    return printed("%llu", (unsigned long long)(id & 0xFFFFFF));
}

std::string cage_sled_text(qel_u64 id) {
    const int cage = evt_cage_pos_cage(id), side = evt_cage_pos_side(id), sled = evt_cage_pos_sled(id),
              disk = evt_cage_pos_disk(id);
    if (cage == -6) return "N/A";
    if (side == 1) return printed("%d:0.%d:%d", cage, sled, disk);
    if (side == 2) return printed("%d:1.%d:%d", cage, sled, disk);
    return printed("%d:%d:%d", cage, sled, disk);
}

std::string id_text(component_type_t type, qel_u64 id) {
    switch (type) {
        case COMP_SW_PORT:
            return port_text(id);
        case COMP_HW_DISK:
            return printed("%016llX", (unsigned long long)id);
        case COMP_HW_SUBSYS_DEV:
            return subsys_id_enum_to_str(id);
        case COMP_HW_SUBSYS_INSTANCE:
            return subsys_instance_text(id);
        case COMP_SW_CAGE_SLED:
            return cage_sled_text(id);
        default:
            return printed("%lld", (long long)id);
    }
}

std::string item_text(const component_t& x, bool parseable) {
    std::string s = parseable ? component_type_to_description(x.type) : component_type_to_long_desc(x.type);
    const char* sep = parseable ? ":" : " ";
    if (x.id_specified) s += sep + id_text(x.type, x.id);
    if (x.name[0] != 0) {
        std::string name(x.name, strnlen(x.name, sizeof x.name));
        if (!parseable && x.id_specified)
            s += "(" + name + ")";
        else
            s += sep + name;
    }
    return s;
}

int clamp_count(int n, int max) { return n < 0 ? 0 : n > max ? max : n; }

}  // namespace

extern "C" {

void evt_type_data_to_string(evt_t* evt, char* buf) {
    BoundedRecord r(evt);
    call_formatter(row_of(r.evt()->type).evt_conv_fn, r.evt(), buf);
    int bad = clean_text(buf);
    if (bad < 0 || !mod_p_init || r.evt()->type == EVT_CODING_BUG || !in_developer_mode) return;
    // A consumer would acknowledge the event here so that it is not handed
    // out again; this build has no consumer handle, so nothing is acked.
    const char* type_str = evt_type_to_type_string((evt_type_t)r.evt()->type);
    qel_print("event type %s has 0x%02X byte in string: %s\n", type_str, (unsigned)bad, buf);
    qel_coding_bug(EVT_SEV_MINOR, qel_source_unit(__FILE__), __LINE__, "event type %s has 0x%02X byte in string: %s",
                   type_str, (unsigned)bad, buf);
}

void evt_type_data_to_alert_string(evt_t* evt, char* buf) {
    BoundedRecord r(evt);
    call_formatter(row_of(r.evt()->type).evt_conv_fn, r.evt(), buf);
}

void evt_type_data_to_short_string(evt_t* evt, char* buf) {
    BoundedRecord r(evt);
    call_formatter(row_of(r.evt()->type).short_conv_fn, r.evt(), buf);
}

void evt_type_data_to_xml(evt_t* evt, char* buf) {
    BoundedRecord r(evt);
    call_formatter(row_of(r.evt()->type).xml_conv_fn, r.evt(), buf);
}

void evt_get_component_info(evt_t* evt, evt_component_info_t* c) {
    memset(c, 0, sizeof *c);
    BoundedRecord r(evt);
    get_evt_compinfo fn = row_of(r.evt()->type).get_compinfo_fn;
    if (fn != nullptr) fn(r.evt(), c);
    c->count = clamp_count(c->count, EVT_MAX_COMPONENTS);
    for (int i = 0; i < c->count; i++)
        c->components[i].count = clamp_count(c->components[i].count, EVT_MAX_CONTAINERS);
}

void evt_component_list_to_str(const evt_component_info_t* c, char* buf, int parseable) {
    buf[0] = 0;
    const int count = clamp_count(c->count, EVT_MAX_COMPONENTS);
    if (count == 0) {
        strcpy(buf, "Undefined");
        return;
    }
    size_t used = 0;
    bool first = true;
    for (int i = 0; i < count; i++) {
        const component_info_t& ci = c->components[i];
        const int containers = clamp_count(ci.count, EVT_MAX_CONTAINERS);
        // The containers from the outermost in, then the component itself.
        for (int j = containers - 1; j >= -1; j--) {
            const component_t& x = j >= 0 ? ci.containers[j] : ci.component;
            std::string item;
            if (!first) item = j == containers - 1 ? (parseable ? ";" : "; ") : (parseable ? "," : ", ");
            item += item_text(x, parseable != 0);
            if (used + item.size() >= EVT_STR_BUFLEN) return;  // no room: the text ends before it
            memcpy(buf + used, item.data(), item.size());
            used += item.size();
            buf[used] = 0;
            first = false;
        }
    }
}

void evt_get_component_info_str(evt_t* evt, char* buf, int parseable) {
    evt_component_info_t c;
    evt_get_component_info(evt, &c);
    evt_component_list_to_str(&c, buf, parseable);
}

int is_ilda(void) {
    // Asked once per process, and only of a process that has the control
    // device open for events: a renderer elsewhere assumes the common case.
    static std::atomic<int> known{-1};
    int v = known.load(std::memory_order_relaxed);
    if (v >= 0) return v;
    if (!mod_p_init) return 0;
    v = zr_system_series() >= kIldaSystemSeries ? 1 : 0;
    known.store(v, std::memory_order_relaxed);
    return v;
}

int evt_is_duplicate_alert(evt_t* e1, evt_t* e2) {
    if (e1 == e2) return 1;
    if (e1->type != e2->type) return 0;
    compare_evt fn = row_of(e1->type).compare_evt_fn;
    if (fn == nullptr) return 0;
    BoundedRecord r1(e1), r2(e2);
    return fn(r1.evt(), r2.evt());
}

}  // extern "C"
