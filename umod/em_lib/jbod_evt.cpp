// Cage log events: the decoder table and the text of a whole entry.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "jbod_evt.h"
#include "jbod_internal.h"

extern "C" {

// Turns a cage log record into one line of text. jbodlog2str writes a header with cage, ports and
// time, then jbodevt_to_str uses the record's error code as an index into this table, runs the
// decoder found there and appends the raw codes and parameter bytes. A null decoder marks a code
// without its own text, which falls back to jbodevt_undef_to_str. Each row must sit at the index
// equal to its number, a rule jbod_init asserts, because the lookup goes by position alone.
const jbod_events_fn_t jbod_events_fns[JBOD_NUM_EVENTS] = {
    {0, nullptr},
    {1, jbod_reset_to_str},
    {2, jbod_time_to_str},
    {3, jbod_fan_to_str},
    {4, jbod_ps_to_str},
    {5, jbod_ps_ac_to_str},
    {6, jbod_loop_connector_to_str},
    {7, jbod_split_mode_to_str},
    {8, jbod_dsb_state_to_str},
    {9, jbod_hd_state_to_str},
    {10, jbod_scsi_cmd_to_str},
    {11, jbod_fw_dnload_to_str},
    {12, jbod_inval_cmd_to_str},
    {13, lbod_inval_req_to_str},
    {14, jbod_scsi_cmd_abort_to_str},
    {15, jbod_loop_sync_to_str},
    {16, jbod_lip_detect_to_str},
    {17, jbod_table_start_to_str},
    {18, jbod_table_stop_to_str},
    {19, jbod_eeprom_error_to_str},
    {20, jbod_fault_iso_to_str},
    {21, jbod_poll_alpa_to_str},
    {22, jbod_idle_time_to_str},
    {23, jbod_user_def_to_str},
    {24, jbod_fault_inj_to_str},
    {25, nullptr},
    {26, nullptr},
    {27, jbod_i2c_error_to_str},
    {28, jbod_lip_to_str},
    {29, jbod_wwn_to_str},
    {30, jbod_state_change_to_str},
    {31, lbod_speed_to_str},
    {32, jbod_panic_to_str},
    {33, nullptr},
    {34, jbod_scsi_sense_to_str},
    {35, jbod_init_log_to_str},
    {36, jbod_hd_fcport_ready_to_str},
    {37, nullptr},
    {38, nullptr},
    {39, nullptr},
    {40, nullptr},
    {41, nullptr},
    {42, nullptr},
    {43, nullptr},
    {44, nullptr},
    {45, nullptr},
    {46, nullptr},
    {47, nullptr},
    {48, nullptr},
    {49, lbod_fcal_chg_to_str},
    {50, lbod_sfp_chg_to_str},
    {51, lbod_pmc_err_to_str},
    {52, lbod_inval_cmd_to_str},
    {53, lbod_post_results_to_str},
    {54, lbod_fpga_err_to_str},
    {55, lbod_flash_err_to_str},
    {56, lbod_lm87_to_str},
    {57, lbod_esi_hw_err_to_str},
    {58, lbod_bypass_to_str},
    {59, lbod_loop_act_to_str},
    {60, lbod_loop_err_to_str},
    {61, lbod_sched_err_to_str},
};

// The local name hides the global table, so the loop checks the table passed in.
void jbod_check_events_fns(const jbod_events_fn_t* table, int n) {
    const jbod_events_fn_t* jbod_events_fns = table;
    for (int i = 0; i < n; i++) QEL_ASSERT(jbod_events_fns[i].eid == i);
}

void jbod_init(void) { jbod_check_events_fns(jbod_events_fns, JBOD_NUM_EVENTS); }

// Fallback for codes without a decoder. The ID string may fill its whole field with no terminator,
// so the copy stops at JBOD_ETXT_LEN and the local array has one byte more for the zero.
int jbodevt_undef_to_str(jdev* jev, char* buf, int maxlen) {
    char id[JBOD_ETXT_LEN + 1];
    int n = 0;
    bool bad = false;
    for (; n < JBOD_ETXT_LEN && jev->jdev_etxt[n] != 0; n++) {
        // isprint is undefined for negative values other than EOF, so the byte is made unsigned
        // first.
        unsigned char c = static_cast<unsigned char>(jev->jdev_etxt[n]);
        if (!isprint(c)) bad = true;
        id[n] = static_cast<char>(c);
    }
    id[n] = 0;
    // One unprintable byte replaces the whole string with the marker, so raw control characters
    // never reach the log text.
    return jbod::emit(buf, maxlen, "ID code: %u, Flags: %u, ID String: %s.", jev->jdev_err_code, jev->jdev_err_flag,
                      bad ? "(BAD CHAR PRESENT)" : id);
}

int jbodevt_print_parameters(jdev* jev, char* buf, int maxlen) {
    const qel_u8* b = jev->jdev_para;
    return jbod::emit(buf, maxlen, "%02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X.", b[0], b[1], b[2],
                      b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11]);
}

// Returns the total length, or -1 if any part fails; buf may then hold partial text, which the
// caller has to cut off.
int jbodevt_to_str(jdev* jev, char* buf, int maxlen) {
    if (buf == nullptr || maxlen <= 0) return -1;
    unsigned id = jev->jdev_err_code;
    // The range test comes before the lookup, so a code past the table's end takes the same
    // fallback as a null row.
    jbod_evt_fn_t fn = id < JBOD_NUM_EVENTS ? jbod_events_fns[id].fn : nullptr;
    if (fn == nullptr) fn = jbodevt_undef_to_str;
    int len = fn(jev, buf, maxlen);
    // The length becomes an offset into buf, so it must leave room. With maxlen 100 and a decoder
    // returning 40, the next part starts at buf + 40, over the old terminator, with 60 bytes left.
    if (len <= 0 || len >= maxlen) return -1;
    int n = jbod::emit(buf + len, maxlen - len, " Internal parameters: 0x%04X 0x%04X ", jev->jdev_err_code,
                       jev->jdev_err_flag);
    if (n < 0) return -1;
    len += n;
    n = jbodevt_print_parameters(jev, buf + len, maxlen - len);
    if (n < 0) return -1;
    return len + n;
}

}  // extern "C"

namespace {

// "node:slot:port" of a port id.
void port_text(char* out, size_t size, qel_u16 lpid, bool none_as_dash) {
    if (lpid == JBOD_NO_PORT && none_as_dash) {
        snprintf(out, size, "-");
        return;
    }
    // The id packs port in bits 0-2, slot in bits 3-6 and node in bits 7-9: 0x8A gives 1:1:2.
    // Without the dash, JBOD_NO_PORT shows as node 253.
    unsigned node = lpid == JBOD_NO_PORT ? 253 : (lpid >> 7) & 7;
    snprintf(out, size, "%u:%u:%u", node, (lpid >> 3) & 15u, lpid & 7u);
}

}  // namespace

extern "C" void jbodlog2str(evt_t* e, char* buf) {
    buf[0] = 0;
    if (e->total_len < sizeof(jdev)) {
        // A record too short to hold a cage log entry is not read past its end.
        snprintf(buf, JBOD_TEXT_LEN, "Cage log event record too short (%u bytes).", e->total_len);
        return;
    }
    // The cast relies on the length check above, as every later read goes through jev.
    jdev* jev = reinterpret_cast<jdev*>(e);

    char when[jbod::kTimeLen + 32];
    char date[jbod::kTimeLen];
    // Times below the limit count as seconds since boot, and a date that cannot be formatted is
    // shown that way too.
    if (jev->jdev_time >= JBOD_BOOT_TIME_LIMIT && jbod::format_cage_time(jev->jdev_time, date) > 0)
        snprintf(when, sizeof when, "%s", date);
    else
        snprintf(when, sizeof when, "%lu seconds from boot\n", static_cast<unsigned long>(jev->jdev_time));

    const char* side = "";
    char ports[4 * 12 + 4];
    if (jev->jdev_jb_type == JB_LBOD || jev->jdev_jb_type == JB_MBOD) {
        size_t used = 0;
        for (int i = 0; i < JBOD_NUM_LPIDS; i++) {
            char one[12];
            port_text(one, sizeof one, jev->jdev_lpid[i], true);
            // Each text overwrites the previous terminator, with a space before all but the first.
            used += static_cast<size_t>(snprintf(ports + used, sizeof ports - used, "%s%s", i ? " " : "", one));
        }
    } else {
        // Other cage types name a side and show just the first port id.
        side = jev->jdev_isA ? "-A" : "-B";
        port_text(ports, sizeof ports, jev->jdev_lpid[0], false);
    }

    int len = jbod::emit(buf, JBOD_TEXT_LEN, "cage%d%s, port %s, cage time %s. ", jev->jdev_jbodid, side, ports, when);
    if (len < 0) return;
    if (jbodevt_to_str(jev, buf + len, JBOD_TEXT_LEN - len) < 0) buf[len] = 0;  // keep the header part
}
