// Decoders of the cage firmware's log entries, one per event id.
//
// Each decoder reads a few of the entry's twelve parameter bytes (p0 to p11
// below), maps codes to fixed words and writes one sentence. A code outside
// a word list gets that list's fallback word; multi-byte values are
// little-endian. Every index into jdev_para is a constant below 12.
#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include "jbod_evt.h"
#include "jbod_internal.h"

namespace jbod {

int emit(char* buf, int maxlen, const char* fmt, ...) {
    if (buf == nullptr || maxlen <= 0) return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, static_cast<size_t>(maxlen), fmt, ap);
    va_end(ap);
    return (n < 0 || n >= maxlen) ? -1 : n;
}

int format_cage_time(qel_u64 t, char (&out)[kTimeLen]) {
    out[0] = 0;
    time_t secs = static_cast<time_t>(t);
    struct tm tm;
    if (localtime_r(&secs, &tm) == nullptr) return 0;
    return static_cast<int>(strftime(out, sizeof out, qel_dtformat, &tm));
}

}  // namespace jbod

namespace {

using jbod::emit;

unsigned p(const jdev* j, int i) { return j->jdev_para[i]; }
unsigned u16(const jdev* j, int i) { return p(j, i) | p(j, i + 1) << 8; }
unsigned u32(const jdev* j, int i) { return u16(j, i) | u16(j, i + 2) << 16; }

template <size_t N>
const char* word(const char* const (&list)[N], unsigned code, const char* other) {
    return code < N ? list[code] : other;
}

const char* const kRoles[] = {"initiator", "target"};
const char* const kLoops[] = {"A", "B"};

}  // namespace

extern "C" {

// p0 reset source, p1 reason code, p2 kind (0 none, 1 nightly, 2 developer).
int jbod_reset_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const sources[] = {"Power-on", "Watchdog", "Software", "Hardware", "Firmware"};
    static const char* const kinds[] = {"", " nightly", " developer"};
    char reason[16];
    snprintf(reason, sizeof reason, "code 0x%02X", p(jev, 1));
    return emit(buf, maxlen, "%s reset %s(%s)%s.", word(sources, p(jev, 0), "Unknown"), "occurred ", reason,
                word(kinds, p(jev, 2), " unknown"));
}

// p0-p3 the new cage time in seconds.
int jbod_time_to_str(jdev* jev, char* buf, int maxlen) {
    unsigned long t = u32(jev, 0);
    char when[jbod::kTimeLen];
    if (t >= JBOD_BOOT_TIME_LIMIT && jbod::format_cage_time(t, when) > 0)
        return emit(buf, maxlen, "Time has been set to %s (0x%lX).", when, t);
    return emit(buf, maxlen, "Time has been set to 0x%lX seconds.", t);
}

// p0 fan position, p1 state (0 normal, 1 over temperature, 2 failed).
int jbod_fan_to_str(jdev* jev, char* buf, int maxlen) {
    if (p(jev, 1) == 1) return emit(buf, maxlen, "Above normal temperature detected by the cage.");
    static const char* const states[] = {"is normal", nullptr, "has failed"};
    const char* s = word(states, p(jev, 1), nullptr);
    return emit(buf, maxlen, "Fan at position %d %s.", static_cast<int>(p(jev, 0)), s ? s : "is in an unknown state");
}

// p0 position, p1 state, p2 1 when the supply's fan is meant, p3 fault reason.
int jbod_ps_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const states[] = {"is OK", "has failed", "is not present"};
    static const char* const reasons[] = {"over temperature", "under voltage", "over voltage", "over current"};
    char why[32] = "";
    if (p(jev, 3) != 0) snprintf(why, sizeof why, " (%s)", word(reasons, p(jev, 3) - 1, "unknown reason"));
    return emit(buf, maxlen, "Power supply %sat position %d %s%s.", p(jev, 2) == 1 ? "fan " : "",
                static_cast<int>(p(jev, 0)), word(states, p(jev, 1), "is in an unknown state"), why);
}

// p0 position, p1 state.
int jbod_ps_ac_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const states[] = {"is OK", "has failed"};
    return emit(buf, maxlen, "Power supply AC at position %d %s.", static_cast<int>(p(jev, 0)),
                word(states, p(jev, 1), "is in an unknown state"));
}

// p0 connector, p1 state (0 open, 1 closed), p2 reason (0 none).
int jbod_loop_connector_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const states[] = {"open", "closed"};
    static const char* const reasons[] = {"loss of signal", "loss of sync", "port bypassed", "operator request",
                                          "LIP failure"};
    char why[48] = "";
    if (p(jev, 2) != 0) snprintf(why, sizeof why, " Reason: %s.", word(reasons, p(jev, 2) - 1, "unknown"));
    return emit(buf, maxlen, "New loop state for connector %d is %s.%s", static_cast<int>(p(jev, 0)),
                word(states, p(jev, 1), "unknown"), why);
}

// p0 loop mode (0 split, 1 single).
int jbod_split_mode_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const modes[] = {"Split loop", "Single loop to all drives"};
    return emit(buf, maxlen, "%s.", word(modes, p(jev, 0), "Loop is in an unknown state"));
}

// p0 DSB number, p1 side (0 none, 1 A, 2 B), p2 state.
int jbod_dsb_state_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const sides[] = {"", " on side A", " on side B"};
    static const char* const states[] = {"is OK", "is inserted", "is removed", "has failed"};
    return emit(buf, maxlen, "DSB number %d%s %s.", static_cast<int>(p(jev, 0)), word(sides, p(jev, 1), ""),
                word(states, p(jev, 2), "is in an unknown state"));
}

// p0 magazine, p1 drive, p2 port (0 none, 1 A, 2 B), p3 state.
int jbod_hd_state_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const ports[] = {"", " port A", " port B"};
    static const char* const states[] = {"bypassed", "not bypassed", "inserted", "removed",
                                         "failed",   "ready",        "not ready"};
    return emit(buf, maxlen, "Drive state for magazine %u, drive %u%s is %s.", p(jev, 0), p(jev, 1),
                word(ports, p(jev, 2), ""), word(states, p(jev, 3), "unknown"));
}

namespace {

const char* scsi_command_name(unsigned opcode) {
    static const struct {
        unsigned op;
        const char* name;
    } names[] = {{0x00, "TEST UNIT READY"}, {0x03, "REQUEST SENSE"},   {0x12, "INQUIRY"},
                 {0x15, "MODE SELECT(6)"},  {0x1A, "MODE SENSE(6)"},   {0x1C, "RECEIVE DIAGNOSTIC RESULTS"},
                 {0x1D, "SEND DIAGNOSTIC"}, {0x3B, "WRITE BUFFER"},    {0x3C, "READ BUFFER"},
                 {0x4C, "LOG SELECT"},      {0x4D, "LOG SENSE"},       {0x55, "MODE SELECT(10)"},
                 {0x5A, "MODE SENSE(10)"},  {0xA0, "REPORT LUNS"}};
    for (const auto& n : names)
        if (n.op == opcode) return n.name;
    return "unknown";
}

// "<lead> Cage role is %s. Remote device ALPA is 0x%X. SCSI CDB is <10 bytes>"
// from p0 role, p1 ALPA, p2-p11 CDB.
int cdb_sentence(jdev* jev, char* buf, int maxlen, const char* lead, const char* tail) {
    return emit(buf, maxlen,
                "%s Cage role is %s. Remote device ALPA is 0x%X. SCSI CDB is %02X %02X %02X %02X %02X %02X %02X "
                "%02X %02X %02X%s",
                lead, word(kRoles, p(jev, 0), "unknown"), p(jev, 1), p(jev, 2), p(jev, 3), p(jev, 4), p(jev, 5),
                p(jev, 6), p(jev, 7), p(jev, 8), p(jev, 9), p(jev, 10), p(jev, 11), tail);
}

}  // namespace

// p0 role, p1 ALPA, p2-p11 CDB; the command is named after its opcode (p2).
int jbod_scsi_cmd_to_str(jdev* jev, char* buf, int maxlen) {
    char tail[48];
    snprintf(tail, sizeof tail, ". Command is %s.", scsi_command_name(p(jev, 2)));
    return cdb_sentence(jev, buf, maxlen, "SCSI command.", tail);
}

// p0 reason.
int jbod_fw_dnload_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const reasons[] = {"of a checksum error", "of a bad image header", "of a timeout",
                                          "the image is for another cage type", "of a flash write error",
                                          "the download was out of sequence"};
    return emit(buf, maxlen, "Firmware download has been aborted because %s.",
                word(reasons, p(jev, 0), "of an unknown reason"));
}

// p0 role, p1 ALPA, p2-p11 CDB.
int jbod_inval_cmd_to_str(jdev* jev, char* buf, int maxlen) {
    return cdb_sentence(jev, buf, maxlen, "Invalid SCSI CDB.", "");
}

// p0 request type, p1 source, p2 reason.
int lbod_inval_req_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const sources[] = {"a node", "the ESI", "the SES processor", "the I2C bus"};
    static const char* const reasons[] = {"bad length", "bad opcode", "bad parameter", "busy", "not supported"};
    return emit(buf, maxlen, "Invalid request (type 0x%02X) from %s: %s.", p(jev, 0),
                word(sources, p(jev, 1), "an unknown source"), word(reasons, p(jev, 2), "unknown reason"));
}

// p0 role, p1 ALPA, p2 CDB byte 0.
int jbod_scsi_cmd_abort_to_str(jdev* jev, char* buf, int maxlen) {
    return emit(buf, maxlen, "Command aborted. Cage role is %s. Remote device ALPA is 0x%X. Byte 0 of SCSI CDB is %02X.",
                word(kRoles, p(jev, 0), "unknown"), p(jev, 1), p(jev, 2));
}

// p0 state (0 acquired, 1 lost), p1 loop (0 none, 1 A, 2 B).
int jbod_loop_sync_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const states[] = {"Acquired loop sync", "Lost loop sync"};
    static const char* const loops[] = {"", " on loop A", " on loop B"};
    return emit(buf, maxlen, "%s%s.", word(states, p(jev, 0), "Unknown loop sync state"), word(loops, p(jev, 1), ""));
}

// p0 LIP kind, p1 where, p2-p3 LIP count.
int jbod_lip_detect_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const kinds[] = {"", "(F7) ", "(F8) ", "reset "};
    static const char* const places[] = {"the inbound port", "the outbound port", "the drive loop",
                                         "the expansion port"};
    return emit(buf, maxlen, "LIP %sdetected on %s. LIP count is %u.", word(kinds, p(jev, 0), "of unknown kind "),
                word(places, p(jev, 1), "an unknown port"), u16(jev, 2));
}

int jbod_table_start_to_str(jdev*, char* buf, int maxlen) { return emit(buf, maxlen, "Table start."); }

int jbod_table_stop_to_str(jdev*, char* buf, int maxlen) { return emit(buf, maxlen, "Table stop."); }

// p0 which EEPROM, p1 error.
int jbod_eeprom_error_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const which[] = {"Primary EEPROM", "Secondary EEPROM"};
    static const char* const errors[] = {"checksum failed", "read failed", "write failed", "header invalid"};
    return emit(buf, maxlen, "Error during EEPROM log initialization. %s %s.", word(which, p(jev, 0), "Unknown EEPROM"),
                word(errors, p(jev, 1), "unknown error"));
}

// p0 result, p1 connector, p2 retry, p3 magazine, p4 drive.
int jbod_fault_iso_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const results[] = {"Test started", "Loop good", "Drive bypassed", "Connector bypassed",
                                          "Isolation failed"};
    char what[96];
    snprintf(what, sizeof what, "%s: connector %u, retry %u, magazine %u, drive %u",
             word(results, p(jev, 0), "Unknown result"), p(jev, 1), p(jev, 2), p(jev, 3), p(jev, 4));
    return emit(buf, maxlen, "Fault isolation log. %s.", what);
}

// p0 non-zero: the loop is bad.
int jbod_poll_alpa_to_str(jdev* jev, char* buf, int maxlen) {
    return emit(buf, maxlen, p(jev, 0) ? "Poll ALPA test indicates that the FC loop is bad." : "Poll ALPA log.");
}

// p0-p1 ticks, p2 where the time went.
int jbod_idle_time_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const where[] = {"spent outside", "spent inside"};
    return emit(buf, maxlen, "Too much time (%d ticks) %s the cage firmware idle function.", static_cast<int>(u16(jev, 0)),
                word(where, p(jev, 2), "spent around"));
}

int jbod_user_def_to_str(jdev*, char* buf, int maxlen) { return emit(buf, maxlen, "User defined cage log event."); }

namespace {
const char* const kFaults[] = {"loop failure", "LIP storm", "CRC errors", "drive bypass", "power supply failure"};
}

// p0 target (1 a disk, else the cage), p1 fault, p2 magazine, p3 disk.
int jbod_fault_inj_to_str(jdev* jev, char* buf, int maxlen) {
    const char* fault = word(kFaults, p(jev, 1), "unknown fault");
    if (p(jev, 0) == 1)
        return emit(buf, maxlen, "Fault injection on magazine %d, disk %d %s.", static_cast<int>(p(jev, 2)),
                    static_cast<int>(p(jev, 3)), fault);
    return emit(buf, maxlen, "Fault injection: %s.", fault);
}

// p0 component.
int jbod_i2c_error_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const parts[] = {"the midplane EEPROM", "power supply 0", "power supply 1",
                                        "the temperature sensor", "the display", "DSB 0", "DSB 1", "the clock"};
    return emit(buf, maxlen, "I2C error on %s.", word(parts, p(jev, 0), "an unknown component"));
}

// p0 reason.
int jbod_lip_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const reasons[] = {"a drive was inserted", "a drive was removed", "a drive was bypassed",
                                          "a port came online",  "of a loop timeout",   "of an operator request",
                                          "of loop recovery"};
    return emit(buf, maxlen, "Cage firmware initiated a LIP because %s.", word(reasons, p(jev, 0), "of an unknown reason"));
}

// p0-p7 the world-wide name, most significant byte first.
int jbod_wwn_to_str(jdev* jev, char* buf, int maxlen) {
    return emit(buf, maxlen, "Cage world-wide name is %02X%02X%02X%02X%02X%02X%02X%02X.", p(jev, 0), p(jev, 1),
                p(jev, 2), p(jev, 3), p(jev, 4), p(jev, 5), p(jev, 6), p(jev, 7));
}

// p0 previous state, p1 new state.
int jbod_state_change_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const states[] = {"Monitor",  "Idle",           "Internal fault isolation", "External fault isolation",
                                         "Download", "Initialization", "Diagnostic",               "Shutdown"};
    return emit(buf, maxlen, "Cage firmware state changed from %s to %s.", word(states, p(jev, 0), "Unknown"),
                word(states, p(jev, 1), "Unknown"));
}

// p0 magazine, p1 loop.
int lbod_speed_to_str(jdev* jev, char* buf, int maxlen) {
    return emit(buf, maxlen, "Mag %d Loop %s detected 2GB signal.", static_cast<int>(p(jev, 0)),
                word(kLoops, p(jev, 1), "?"));
}

// p0 cause, p1-p2 panic count, p3-p6 panic address.
int jbod_panic_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const causes[] = {"a watchdog timeout", "an illegal instruction", "a bus error",
                                         "a stack overflow", "an assertion"};
    return emit(buf, maxlen, "Firmware panic due to %s. Panic count is %d (0x%x).",
                word(causes, p(jev, 0), "an unknown cause"), static_cast<int>(u16(jev, 1)), u32(jev, 3));
}

// p0 ALPA, p1 command, p2 sense key, p3 ASC, p4 ASCQ.
int jbod_scsi_sense_to_str(jdev* jev, char* buf, int maxlen) {
    return emit(buf, maxlen, "SCSI Sense ALPA (0x%x) SCSI Cmd (0x%x) 0x%02x/0x%02x/0x%02x", p(jev, 0), p(jev, 1),
                p(jev, 2), p(jev, 3), p(jev, 4));
}

// p0-p1 seconds, p2-p3 ticks.
int jbod_init_log_to_str(jdev* jev, char* buf, int maxlen) {
    return emit(buf, maxlen, "Log Initialized (took %d secs %d ticks)", static_cast<int>(u16(jev, 0)),
                static_cast<int>(u16(jev, 2)));
}

// p0 magazine, p1 drive, p2 port, p3 ready.
int jbod_hd_fcport_ready_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const states[] = {"not ready", "ready"};
    return emit(buf, maxlen, "Magazine %u, drive %u port %s is %s.", p(jev, 0), p(jev, 1), word(kLoops, p(jev, 2), "?"),
                word(states, p(jev, 3), "in an unknown state"));
}

namespace {
const char* const kChanges[] = {"Inserted", "Removed", "Failed", "RX Loss", "TX Fault", "RX Loss Cleared",
                                "TX Fault Cleared"};
}

// p0 FCAL, p1 change.
int lbod_fcal_chg_to_str(jdev* jev, char* buf, int maxlen) {
    return emit(buf, maxlen, "FCAL%x %s.", p(jev, 0), word(kChanges, p(jev, 1), "Unknown change"));
}

// p0 FCAL, p1 SFP, p2 change.
int lbod_sfp_chg_to_str(jdev* jev, char* buf, int maxlen) {
    return emit(buf, maxlen, "FCAL%x SFP%x %s.", p(jev, 0), p(jev, 1), word(kChanges, p(jev, 2), "Unknown change"));
}

// p0 kind. Kind 1: p1 side, p2 PMC number, p3 revision. Otherwise an I2C
// error: p1 bus, p2 component, p3-p5 its address.
int lbod_pmc_err_to_str(jdev* jev, char* buf, int maxlen) {
    if (p(jev, 0) == 1) {
        static const char* const sides[] = {"Local", "Remote"};
        return emit(buf, maxlen, "%s PMC %d Revision %d not supported.", word(sides, p(jev, 1), "Unknown"),
                    static_cast<int>(p(jev, 2)), static_cast<int>(p(jev, 3)));
    }
    static const char* const buses[] = {"the primary bus", "the secondary bus"};
    static const char* const parts[] = {"PMC", "EEPROM", "Sensor"};
    return emit(buf, maxlen, "I2C error on %s. Component is %s (%x.%x.%x)", word(buses, p(jev, 1), "an unknown bus"),
                word(parts, p(jev, 2), "unknown"), p(jev, 3), p(jev, 4), p(jev, 5));
}

// p0-p1 tag, p2 device type, p3 device number, p4 command, p5 parameter.
int lbod_inval_cmd_to_str(jdev* jev, char* buf, int maxlen) {
    return emit(buf, maxlen, "Invalid Command. tag %04x dev_type %02x dev_num %02x [cmd %02x parm %02x].", u16(jev, 0),
                p(jev, 2), p(jev, 3), p(jev, 4), p(jev, 5));
}

// p0 result (0 pass, 1 fail, else not implemented), p1 test, p2 failure
// code, p3-p6 failure data.
int lbod_post_results_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const tests[] = {"memory", "flash", "FPGA", "SAS expander", "I2C", "SRAM", "ESI"};
    const char* test = word(tests, p(jev, 1), "unknown");
    switch (p(jev, 0)) {
    case 0:
        return emit(buf, maxlen, "PASS POST %s", test);
    case 1:
        return emit(buf, maxlen, "POST %s %d %02x%02x%02x%02x.", test, static_cast<int>(p(jev, 2)), p(jev, 3),
                    p(jev, 4), p(jev, 5), p(jev, 6));
    default:
        return emit(buf, maxlen, "[NI] POST %s", test);
    }
}

// p0 device, p1 error, p2 severity (0 none, 1 retried, 2 fatal), p3 value.
int lbod_fpga_err_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const devices[] = {"FPGA", "CPLD"};
    static const char* const errors[] = {"read error", "write error", "checksum error", "timeout"};
    static const char* const severities[] = {"", " (retried)", " (fatal)"};
    return emit(buf, maxlen, "Midplane %s %s%s: %02x.", word(devices, p(jev, 0), "device"),
                word(errors, p(jev, 1), "unknown error"), word(severities, p(jev, 2), ""), p(jev, 3));
}

// p0 error (1: writing the flash disabled interrupts).
int lbod_flash_err_to_str(jdev* jev, char* buf, int maxlen) {
    if (p(jev, 0) == 1) return emit(buf, maxlen, "Midplane Flash write disabled IRQs");
    return emit(buf, maxlen, "Midplane Flash unknown %02x", p(jev, 0));
}

int lbod_lm87_to_str(jdev*, char* buf, int maxlen) { return emit(buf, maxlen, "Midplane LM87"); }

// p0 channel, p1 reason, p2 non-zero when the retries are exhausted.
int lbod_esi_hw_err_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const reasons[] = {"timeout", "parity error", "NAK", "bus busy"};
    return emit(buf, maxlen, "Midplane ESI channel %d has failed: %s%s", static_cast<int>(p(jev, 0)),
                word(reasons, p(jev, 1), "unknown"), p(jev, 2) ? " (retries exhausted)" : "");
}

// p0 device kind (0 drive, 1 port), p1 number, p2 state (0 bypassed,
// 1 not bypassed), p3 reason bits.
int lbod_bypass_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const kinds[] = {"Drive", "Port"};
    static const char* const states[] = {"bypassed", "not bypassed"};
    static const char* const reasons[8] = {"loss of sync", "excessive LIPs", "CRC errors",     "operator request",
                                           "drive fault",  "insertion",      "removal", "loop test failure"};
    char why[160] = "";
    size_t used = 0;
    for (int bit = 0; bit < 8; bit++) {
        if (!(p(jev, 3) & (1u << bit))) continue;
        int n = snprintf(why + used, sizeof why - used, "%s%s", used ? ", " : " because of ", reasons[bit]);
        if (n < 0 || static_cast<size_t>(n) >= sizeof why - used) break;
        used += static_cast<size_t>(n);
    }
    return emit(buf, maxlen, "%s %u is %s%s.", word(kinds, p(jev, 0), "Device"), p(jev, 1),
                word(states, p(jev, 2), "in an unknown bypass state"), why);
}

// p0 loop, p1-p2 seconds down, p3 outcome.
int lbod_loop_act_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const outcomes[] = {"Recovered.", "Still down.", "Ports bypassed."};
    return emit(buf, maxlen, "Loop %s down for %d secs. %s", word(kLoops, p(jev, 0), "?"), static_cast<int>(u16(jev, 1)),
                word(outcomes, p(jev, 3), "Unknown outcome."));
}

// p0 device kind, p1 number, p2 threshold, p3-p6 error count.
int lbod_loop_err_to_str(jdev* jev, char* buf, int maxlen) {
    static const char* const kinds[] = {"Drive", "Port", "Expander"};
    static const char* const thresholds[] = {"CRC", "LIP", "sync loss", "signal loss", "invalid word"};
    char who[32];
    snprintf(who, sizeof who, "%s %u", word(kinds, p(jev, 0), "Device"), p(jev, 1));
    return emit(buf, maxlen, "%s offloop because of firmware %s threshold (0x%02x%02x%02x%02x)", who,
                word(thresholds, p(jev, 2), "unknown"), p(jev, 3), p(jev, 4), p(jev, 5), p(jev, 6));
}

// p0 task, p1 kind (0 pinned by a task, 1 pinned for a time), p2-p3 the
// other task or the milliseconds.
int lbod_sched_err_to_str(jdev* jev, char* buf, int maxlen) {
    char what[48];
    switch (p(jev, 1)) {
    case 0:
        snprintf(what, sizeof what, "pinned by %d", static_cast<int>(u16(jev, 2)));
        break;
    case 1:
        snprintf(what, sizeof what, "pinned for %d ms", static_cast<int>(u16(jev, 2)));
        break;
    default:
        snprintf(what, sizeof what, "has an unknown scheduling error");
        break;
    }
    return emit(buf, maxlen, "Task %d %s", static_cast<int>(p(jev, 0)), what);
}

}  // extern "C"
