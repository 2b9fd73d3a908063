/*
 * Display descriptors: the event types whose payload is a list of typed
 * arguments, rendered through one format per type.
 *
 * A payload is walked from offset 48 in 8-byte slots: integers take one slot,
 * 64-bit values are read where they lie, texts run to their terminator and
 * take (length + 8) rounded down to a multiple of 8 bytes. Nothing is read
 * beyond the record's total_len.
 *
 * The formats are not handed to printf with the decoded arguments. Each
 * conversion is matched against the type of an argument that can serve it,
 * and only that argument, converted to the C type the conversion names, is
 * formatted. A conversion no argument can serve renders a placeholder.
 */
#include <algorithm>
#include <cstdarg>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>

#include "evt_catalogue.h"
#include "qel_osdep_print.h"

namespace {

// Builds one table row at compile time. The argument count comes from the list itself, so it
// cannot drift from the types, and the trailing {} clears the slots of evd_arg_type that the list
// does not fill. Because descs is constexpr, a list longer than evd_arg_type would write past the
// array during constant evaluation and fail to build.
constexpr event_display_desc_t desc(evt_type_t num, component_type_t comp, const char* format,
                                    std::initializer_list<convert_type_enum_t> args = {}) {
    event_display_desc_t d{format, nullptr, num, comp, static_cast<int>(args.size()), {}};
    int i = 0;
    // The position in the list is the position in the payload: decode() walks evd_arg_type in this
    // order, whatever order the format uses.
    for (convert_type_enum_t a : args) d.evd_arg_type[i++] = a;
    return d;
}

// Rows must stay in ascending order of event type, because both evt_find_display_desc() and the
// catalogue check search them by bisection. A row's argument list describes the payload layout,
// not the format, so the two may differ in order. EVT_ZR_MSG_TIMEOUT carries the node number first
// yet prints it second: "%s" takes argument 1, "%u" takes argument 0 and the last "%s" takes
// argument 2.
constexpr event_display_desc_t descs[] = {
    desc(EVT_ZR_MSG_TIMEOUT, COMP_HW_ZORN, "Failed to recv reply for %s from node: %u\nUser Data %s",
         {CONVT_UINT16, CONVT_STRING, CONVT_STRING}),
    desc(EVT_CPUMEM_CECC_LIMIT, COMP_HW_NODE, "Node %u CPU memory correctable ECC errors exceeded the limit of %u in 24 hours",
         {CONVT_UINT32, CONVT_UINT32}),
    desc(EVT_CM_CECC_LIMIT, COMP_HW_CM_DIMM, "Node %u cache memory DIMM %s correctable ECC errors exceeded the limit of %u in 24 hours",
         {CONVT_UINT32, CONVT_STRING, CONVT_UINT32}),
    desc(EVT_CPUMEM_TEMP, COMP_HW_NODE, "Node %u CPU memory DIMM %s temperature is %d C",
         {CONVT_UINT32, CONVT_STRING, CONVT_SINT32}),
    desc(EVT_CCRTPG, COMP_SW_PORT, "Port %u:%u:%u target port group change reported to host %s",
         {CONVT_UINT32, CONVT_UINT32, CONVT_UINT32, CONVT_STRING}),
    desc(EVT_CREATE_TH_FAILURE, COMP_SW_PROCESS, "Failed to create thread %s: error %d",
         {CONVT_STRING, CONVT_SINT32}),
    desc(EVT_INVALID_SCSI_DB, COMP_SW_SCSI, "SCSI database %s not used: %s",
         {CONVT_STRING, CONVT_WHY_NO_DB}),
    desc(EVT_INVALID_CONFIG_ENTRY, COMP_SW_SYSMGR, "Invalid configuration entry in table %s: %s",
         {CONVT_STRING, CONVT_STRING}),
    desc(EVT_FORK_FAIL, COMP_SW_PROCESS, "Process %s failed to fork: error %lld",
         {CONVT_STRING, CONVT_SINT64}),
    desc(EVT_NEED_ADMCK, COMP_SW_VV, "Admin volume %s needs a consistency check",
         {CONVT_STRING}),
    desc(EVT_LOGLD_FAILED_RSET, COMP_SW_LD, "Node %u logging LD %s failed to reset",
         {CONVT_UINT32, CONVT_STRING}),
    desc(EVT_DOMAIN_RETENTION_TIME_SET, COMP_SW_DOMAIN, "Domain %s maximum retention time set to %u hours",
         {CONVT_STRING, CONVT_UINT32}),
    desc(EVT_REPEAT_RELOCATION_FAIL, COMP_SW_PD, "Physical disk %u chunklet relocation failed %u times",
         {CONVT_UINT32, CONVT_UINT32}),
    desc(EVT_TCP_EXCESSIVE_ERRORS, COMP_SW_PORT, "Port %u:%u:%u experienced excessive TCP errors (%u) in 24 hours",
         {CONVT_UINT32, CONVT_UINT32, CONVT_UINT32, CONVT_UINT32}),
    desc(EVT_TCP_EXCESSIVE_RETRANSMITS, COMP_SW_PORT, "Port %u:%u:%u experienced excessive TCP retransmits (%u) in 24 hours",
         {CONVT_UINT32, CONVT_UINT32, CONVT_UINT32, CONVT_UINT32}),
    desc(EVT_HOST_PORT_CRC_ERRORS, COMP_SW_PORT, "Host Port %u:%u:%u experienced over 50 CRC errors (%u) in 24 hours",
         {CONVT_UINT32, CONVT_UINT32, CONVT_UINT32, CONVT_UINT32}),
    desc(EVT_RCIP_PORT_CRC_ERRORS, COMP_SW_PORT, "RCIP Port %u:%u:%u experienced over 50 CRC errors (%u) in 24 hours",
         {CONVT_UINT32, CONVT_UINT32, CONVT_UINT32, CONVT_UINT32}),
    desc(EVT_BTL_EXCESSIVE_RETRANSMITS, COMP_SW_PORT, "Port %u:%u:%u experienced excessive BTL retransmits (%u) in 24 hours",
         {CONVT_UINT32, CONVT_UINT32, CONVT_UINT32, CONVT_UINT32}),
    desc(EVT_VV_TASK, COMP_SW_VV, "Virtual volume %s task %u: %s",
         {CONVT_STRING, CONVT_UINT32, CONVT_STRING}),
    desc(EVT_VV_TASK_UPDATE, COMP_SW_VV, "Virtual volume %s task %u is %u%% done",
         {CONVT_STRING, CONVT_UINT32, CONVT_UINT32}),
    desc(EVT_SNAP_EXPIRE_TIME_SET, COMP_SW_VV, "Snapshot %s expiration time set to %s",
         {CONVT_STRING, CONVT_STRING}),
    desc(EVT_SNAP_COMMENTS_SET, COMP_SW_VV, "Snapshot %s comment set: %s",
         {CONVT_STRING, CONVT_STRING}),
    desc(EVT_SNAP_RETENTION_TIME_SET, COMP_SW_VV, "Snapshot %s retention time set to %s",
         {CONVT_STRING, CONVT_STRING}),
    desc(EVT_SMAG_FAILDISMISS, COMP_SW_SYSMGR, "Failed operation %u dismissed: %s",
         {CONVT_UINT32, CONVT_SMAGSTATE_ERR_E}),
    desc(EVT_CPG_DEGRADED_GROW, COMP_SW_TP, "CPG %s grew with degraded availability",
         {CONVT_STRING}),
    desc(EVT_PREP_UPDATE, COMP_SW_CM, "%s system update",
         {CONVT_START_UPGRADE}),
    desc(EVT_PDATA_VVUNAVAIL, COMP_SW_PDATA, "Persistent data volume %s is unavailable",
         {CONVT_STRING}),
    desc(EVT_CACHE_AVAILABILITY, COMP_HW_NODE, "Node %u cache availability: %s",
         {CONVT_UINT32, CONVT_STRING}),
    desc(EVT_CM_UERR, COMP_HW_CM_DIMM, "Node %u cache memory DIMM %s uncorrectable ECC error",
         {CONVT_UINT32, CONVT_STRING}),
    desc(EVT_RCFC_WWN, COMP_SW_PORT, "RCFC Port %u:%u:%u connected to unexpected WWN %016llX",
         {CONVT_UINT32, CONVT_UINT32, CONVT_UINT32, CONVT_UINT64}),
    desc(EVT_NODE_PCIE_CERR, COMP_HW_NODE, "Node %u PCIe correctable errors (%u) exceeded the threshold",
         {CONVT_UINT32, CONVT_UINT32}),
    desc(EVT_FBDIMM_AMB_CERR, COMP_HW_DIMMSLOT, "Node %u FB-DIMM %s AMB correctable errors (%u) exceeded the threshold",
         {CONVT_UINT32, CONVT_STRING, CONVT_UINT32}),
    desc(EVT_SLOT_PCIE_CERR, COMP_HW_PCISLOT, "Node %u PCIe slot %u correctable errors (%u) exceeded the threshold",
         {CONVT_UINT32, CONVT_UINT32, CONVT_UINT32}),
    desc(EVT_NODE_PCIE_LINK, COMP_HW_NODE, "Node %u PCIe link trained at width x%u, expected x%u",
         {CONVT_UINT32, CONVT_UINT32, CONVT_UINT32}),
    desc(EVT_SLOT_PCIE_LINK, COMP_HW_PCISLOT, "Node %u PCIe slot %u link trained at width x%u, expected x%u",
         {CONVT_UINT32, CONVT_UINT32, CONVT_UINT32, CONVT_UINT32}),
    desc(EVT_PORT_SHUTDOWN_CORES, COMP_SW_PORT, "Port %u:%u:%u shut down after repeated firmware cores: %s",
         {CONVT_UINT32, CONVT_UINT32, CONVT_UINT32, CONVT_STRING}),
    desc(EVT_PORT_RCFC_LOOP_NOT_SUPPORTED, COMP_SW_PORT, "RCFC Port %u:%u:%u is attached to a loop, which is not supported",
         {CONVT_UINT32, CONVT_UINT32, CONVT_UINT32}),
    desc(EVT_NON_RCFC_WWN_SEEN, COMP_SW_PORT, "RCFC Port %u:%u:%u sees non-RCFC WWN %016llX",
         {CONVT_UINT32, CONVT_UINT32, CONVT_UINT32, CONVT_UINT64}),
    desc(EVT_PILT_ERR, COMP_HW_NODE, "Node %u PILT error: %s",
         {CONVT_UINT32, CONVT_STRING}),
    desc(EVT_PINNED_DCOWS, COMP_SW_VV, "Virtual volume %s has %u pinned delayed copy-on-write operations",
         {CONVT_STRING, CONVT_UINT32}),
    desc(EVT_ABORTED_DCOWS, COMP_SW_VV, "Virtual volume %s aborted %u delayed copy-on-write operations",
         {CONVT_STRING, CONVT_UINT32}),
    desc(EVT_METADATAPGINFAIL, COMP_SW_VV, "Virtual volume %s failed to page in metadata at offset %llu",
         {CONVT_STRING, CONVT_UINT64}),
    desc(EVT_METADATACOR, COMP_SW_VV, "Virtual volume %s metadata is corrupt at offset %llu",
         {CONVT_STRING, CONVT_UINT64}),
    desc(EVT_POSSPACELEAK, COMP_SW_TP, "CPG %s may be leaking space: %llu MB unaccounted for",
         {CONVT_STRING, CONVT_UINT64}),
    desc(EVT_RWZTTE, COMP_SW_VV, "Virtual volume %s read a zero table entry at offset %llu",
         {CONVT_STRING, CONVT_UINT64}),
    desc(EVT_NEW_SCHEDULED_TASK, COMP_SW_SCHEDULER, "Scheduled task %s created: %s",
         {CONVT_STRING, CONVT_STRING}),
    desc(EVT_REMOVED_SCHEDULED_TASK, COMP_SW_SCHEDULER, "Scheduled task %s removed",
         {CONVT_STRING}),
    desc(EVT_HOST_PATH_CHANGE, COMP_SW_HOST, "Host path status change for %s: Path to %s %s",
         {CONVT_STRING, CONVT_UINT32, CONVT_PATHSTATUS, CONVT_STRING}),
    desc(EVT_MODIFIED_SCHEDULED_TASK, COMP_SW_SCHEDULER, "Scheduled task %s modified: %s",
         {CONVT_STRING, CONVT_STRING}),
    desc(EVT_SES_EVENT, COMP_HW_CAGE, "Cage %u SES event: %s",
         {CONVT_UINT32, CONVT_STRING}),
    desc(EVT_THERM_CLUS_SHUTDOWN, COMP_SW_SYSTEM, "Node %u temperature %d C: shutting down the cluster",
         {CONVT_UINT32, CONVT_SINT32}),
    desc(EVT_ZR_ILDA_CONFIG_MISMATCH, COMP_HW_ZORN, "Node %u interconnect configuration does not match node %u",
         {CONVT_UINT32, CONVT_UINT32}),
    desc(EVT_ZR_ILDA_UNEXP_CABLE, COMP_HW_ZORN, "Node %u interconnect link %u: unexpected cable to node %u",
         {CONVT_UINT32, CONVT_UINT32, CONVT_UINT32}),
    desc(EVT_SAS_CONNECTED_SATA_DRIVE, COMP_SW_PORT, "Port %u:%u:%u, unsupported SATA drive detected at SAS address %llX",
         {CONVT_UINT32, CONVT_UINT32, CONVT_UINT32, CONVT_STRING, CONVT_UINT64}),
    desc(EVT_UNSUPPORTED_SAS_DEVICE, COMP_SW_PORT, "Port %u:%u:%u, unsupported SAS device detected at SAS address %llX",
         {CONVT_UINT32, CONVT_UINT32, CONVT_UINT32, CONVT_UINT64}),
    desc(EVT_MULTIPLE_SAS_INITIATORS, COMP_SW_PORT, "Port %u:%u:%u, second SAS initiator detected at SAS address %llX",
         {CONVT_UINT32, CONVT_UINT32, CONVT_UINT32, CONVT_UINT64}),
    desc(EVT_ZR_ILDA_LINK_ESTAB_ALERT, COMP_HW_ZORN, "Node %u interconnect link %u to node %u not established",
         {CONVT_UINT32, CONVT_UINT32, CONVT_UINT32}),
    desc(EVT_EXCEEDED_PORT_DEVICE_COUNT, COMP_SW_PORT, "Port %u:%u:%u sees %u devices, more than the %u supported",
         {CONVT_UINT32, CONVT_UINT32, CONVT_UINT32, CONVT_UINT32, CONVT_UINT32}),
    desc(EVT_RECLOGCORRUPT, COMP_HW_NODE, "Node %u recovery log is corrupt: %s",
         {CONVT_UINT32, CONVT_STRING}),
    desc(EVT_SED_WRONG_SYSTEM, COMP_HW_DISK, "Self-encrypting disk %u (WWN %016llX) belongs to another system",
         {CONVT_UINT32, CONVT_UINT64}),
    desc(EVT_SED_WRONG_KEY, COMP_HW_DISK, "Self-encrypting disk %u (WWN %016llX) does not accept the system key",
         {CONVT_UINT32, CONVT_UINT64}),
    desc(EVT_SED_NOT_ENABLED, COMP_HW_DISK, "Disk %u (WWN %016llX) is not a self-encrypting disk",
         {CONVT_UINT32, CONVT_UINT64}),
    desc(EVT_LKM_UNKNOWN_STATE, COMP_SW_SYSTEM, "Key manager is in unknown state %d",
         {CONVT_SINT32}),
    desc(EVT_SED_MMAP_FAILED, COMP_SW_SYSTEM, "Mapping of key store %s failed: error %d",
         {CONVT_STRING, CONVT_SINT32}),
    desc(EVT_SED_ST_REFRESH, COMP_SW_SYSTEM, "Encryption state refreshed: %s",
         {CONVT_STRING}),
    desc(EVT_VVRECFAIL, COMP_SW_VV, "Recovery of virtual volume %s failed: error %d",
         {CONVT_STRING, CONVT_SINT32}),
    desc(EVT_SYS_OVERTEMP, COMP_SW_SYSTEM, "Node %u temperature %d C exceeds the system limit",
         {CONVT_UINT32, CONVT_SINT32}),
    desc(EVT_UPDATE_STAGED, COMP_SW_OS, "An Update is Available"),
    desc(EVT_UPDATE_STATUS, COMP_SW_OS, "Update %s %s",
         {CONVT_STRING, CONVT_STRING}),
    desc(EVT_SSH_BAD_PASSWORD, COMP_SW_AUTH, "SSH login with a bad password for user %s from %s",
         {CONVT_STRING, CONVT_STRING}),
    desc(EVT_SSH_BAD_USER, COMP_SW_AUTH, "SSH login for unknown user %s from %s",
         {CONVT_STRING, CONVT_STRING}),
    desc(EVT_CONSOLE_BAD_PASSWORD, COMP_SW_AUTH, "Console login with a bad password for user %s on node %u",
         {CONVT_STRING, CONVT_UINT32}),
    desc(EVT_CONSOLE_BAD_USER, COMP_SW_AUTH, "Console login for unknown user %s on node %u",
         {CONVT_STRING, CONVT_UINT32}),
    desc(EVT_VLMAP_THRESHOLD, COMP_SW_VLUN, "VLUN map use %u%% is above the threshold of %u%%",
         {CONVT_UINT32, CONVT_UINT32}),
    desc(EVT_AUDIT_USER_LOG_IN, COMP_SW_AUDIT_INFO, "User %s logged in from %s",
         {CONVT_STRING, CONVT_STRING}),
    desc(EVT_AUDIT_USER_LOG_OUT, COMP_SW_AUDIT_INFO, "User %s logged out from %s",
         {CONVT_STRING, CONVT_STRING}),
    desc(EVT_AUDIT_USER_ERROR, COMP_SW_AUDIT_INFO, "User %s: %s",
         {CONVT_STRING, CONVT_STRING}),
    desc(EVT_MAKE_CHROOTFS_STATE, COMP_SW_CHROOTFS, "Node %u building the alternate root file system: %s",
         {CONVT_UINT32, CONVT_STRING}),
    desc(EVT_MAKE_CHROOTFS_ERROR, COMP_SW_CHROOTFS, "Node %u failed to build the alternate root file system: %s (error %d)",
         {CONVT_UINT32, CONVT_STRING, CONVT_SINT32}),
    desc(EVT_REMOVE_CHROOTFS_STATE, COMP_SW_CHROOTFS, "Node %u removing the alternate root file system: %s",
         {CONVT_UINT32, CONVT_STRING}),
    desc(EVT_REMOVE_CHROOTFS_ERROR, COMP_SW_CHROOTFS, "Node %u failed to remove the alternate root file system: %s (error %d)",
         {CONVT_UINT32, CONVT_STRING, CONVT_SINT32}),
    desc(EVT_MIXED_SSD_RPM_CONFIG, COMP_SW_TP, "CPG %s mixes disks of %u and %u RPM",
         {CONVT_STRING, CONVT_UINT32, CONVT_UINT32}),
};
// A new row needs three edits that agree: the row here, EVT_NUM_DISPLAY_DESCS, and one more
// pointer in display_desc_list. This assertion ties only the first two together.
static_assert(std::size(descs) == EVT_NUM_DISPLAY_DESCS);
// is_sorted with "<" accepts two neighbours of equal type. Duplicates are caught at run time by
// evt_display_desc_list_check(), which demands a strictly rising order.
static_assert(std::is_sorted(std::begin(descs), std::end(descs),
                             [](const auto& a, const auto& b) { return a.evd_num < b.evd_num; }));

}  // namespace

// The table as an array of pointers, the shape that the lookup and the list check take. The
// entries must keep the order of descs. If the count grows and no pointer is added, the last
// element is null: the build still succeeds, the list check reports it as "missing", and a lookup
// that reaches it would dereference null.
extern "C" const event_display_desc_t* const display_desc_list[EVT_NUM_DISPLAY_DESCS] = {
    &descs[0], &descs[1], &descs[2], &descs[3], &descs[4], &descs[5], &descs[6], &descs[7],
    &descs[8], &descs[9], &descs[10], &descs[11], &descs[12], &descs[13], &descs[14], &descs[15],
    &descs[16], &descs[17], &descs[18], &descs[19], &descs[20], &descs[21], &descs[22], &descs[23],
    &descs[24], &descs[25], &descs[26], &descs[27], &descs[28], &descs[29], &descs[30], &descs[31],
    &descs[32], &descs[33], &descs[34], &descs[35], &descs[36], &descs[37], &descs[38], &descs[39],
    &descs[40], &descs[41], &descs[42], &descs[43], &descs[44], &descs[45], &descs[46], &descs[47],
    &descs[48], &descs[49], &descs[50], &descs[51], &descs[52], &descs[53], &descs[54], &descs[55],
    &descs[56], &descs[57], &descs[58], &descs[59], &descs[60], &descs[61], &descs[62], &descs[63],
    &descs[64], &descs[65], &descs[66], &descs[67], &descs[68], &descs[69], &descs[70], &descs[71],
    &descs[72], &descs[73], &descs[74], &descs[75], &descs[76], &descs[77], &descs[78], &descs[79],
    &descs[80], &descs[81],
};

/* ---- Enumerations carried as arguments ----------------------------------- */

namespace {

// N is deduced from the array, so adding a text to a table widens the accepted range with no other
// edit. The value is unsigned, so a negative number stored in the payload arrives as a huge one
// and gets the fallback text too.
template <size_t N>
const char* enum_text(const char* const (&texts)[N], qel_u64 value, const char* unknown) {
    return value < N ? texts[value] : unknown;
}

// The texts are indexed by the raw payload value, so their order is part of the event format. Here
// 3 gives "Removed" and 4 falls through to the unknown text.
constexpr const char* pathstatus_texts[] = {"Down", "Up", "Degraded", "Removed"};
constexpr const char* smagstate_err_texts[] = {"No error", "Failed", "Timed out", "Aborted",
                                               "Busy"};
constexpr const char* start_upgrade_texts[] = {"Prepare", "Begin", "Complete", "Cancel"};
constexpr const char* subsys_id_texts[] = {"None", "CC", "DC"};
constexpr const char* tstart_texts[] = {"Immediate", "Scheduled", "Delayed"};
constexpr const char* why_no_db_texts[] = {"Not found", "Corrupt", "Version mismatch",
                                           "Read error"};

}  // namespace

extern "C" {

const char* pathstatus_enum_to_str(qel_u64 value) {
    return enum_text(pathstatus_texts, value, "Unknown path status");
}
const char* smagstate_err_e_enum_to_str(qel_u64 value) {
    return enum_text(smagstate_err_texts, value, "Unknown error");
}
const char* start_upgrade_enum_to_str(qel_u64 value) {
    return enum_text(start_upgrade_texts, value, "Unknown");
}
const char* subsys_id_enum_to_str(qel_u64 value) {
    return enum_text(subsys_id_texts, value, "Unknown subsystem");
}
const char* tstart_enum_to_str(qel_u64 value) {
    return enum_text(tstart_texts, value, "Unknown start");
}
const char* why_no_db_enum_to_str(qel_u64 value) {
    return enum_text(why_no_db_texts, value, "Unknown reason");
}

// Indexed by argument type minus 16, so the entries must follow the order of the enumeration types
// from CONVT_PATHSTATUS to CONVT_WHY_NO_DB. Slot 0 has no function; it would belong to type 16,
// which the list check rejects as unknown.
const enum_to_str_fn enum_to_str_table[7] = {
    nullptr,
    pathstatus_enum_to_str,
    smagstate_err_e_enum_to_str,
    start_upgrade_enum_to_str,
    subsys_id_enum_to_str,
    tstart_enum_to_str,
    why_no_db_enum_to_str,
};

}  // extern "C"

/* ---- Decoding ------------------------------------------------------------ */

namespace {

// These two bounds define which types count as enumerations and where the known types end. A new
// enumeration type at the end needs last_enum_convt moved and a function appended to
// enum_to_str_table, otherwise it is treated as CONVT_VOID.
constexpr int first_enum_convt = CONVT_PATHSTATUS;
constexpr int last_enum_convt = CONVT_WHY_NO_DB;

// Folds any type above the last known one into CONVT_VOID, so that later code can switch on it or
// index with it. The cast to unsigned makes a negative value large, which sends it the same way.
convert_type_enum_t effective_type(convert_type_enum_t t) {
    return static_cast<unsigned>(t) > last_enum_convt ? CONVT_VOID : t;
}

bool is_enum(convert_type_enum_t t) { return t >= first_enum_convt && t <= last_enum_convt; }

// What a decoded argument holds, and so which conversions can print it.
enum class arg_kind {
    none,   // no value (floating point, structures, unknown types)
    word,   // an integer of at most 32 bits, held as a value
    // The address points into the event record and may not suit a 64-bit load, so readers copy the
    // 8 bytes out.
    wide,   // a 64-bit integer, held as the address of its 8 bytes
    text,   // a terminated text, held as its address
    ptr,    // a pointer value
};

// Decides both how an argument is stored and which conversions may print it. Enumerations depend
// on enum_to_str: translated they are texts and match "%s", untranslated they are plain words and
// match "%u" or "%d". The flag given here must therefore agree with the one given to decode() when
// its result is going to be printed.
arg_kind kind_of(convert_type_enum_t t, int enum_to_str) {
    t = effective_type(t);
    switch (t) {
    case CONVT_INT:
    case CONVT_UINT8:
    case CONVT_SINT8:
    case CONVT_UINT16:
    case CONVT_SINT16:
    case CONVT_UINT32:
    case CONVT_SINT32:
        return arg_kind::word;
    case CONVT_UINT64:
    case CONVT_SINT64:
        return arg_kind::wide;
    case CONVT_STRING:
        return arg_kind::text;
    case CONVT_POINTER:
        return arg_kind::ptr;
    default:
        if (is_enum(t)) return enum_to_str ? arg_kind::text : arg_kind::word;
        return arg_kind::none;
    }
}

// The clamp keeps the loops in decode() and pairing inside their EVD_MAX_ARGS arrays even for a
// descriptor that has not been through the list check, since evt_desc_render() takes one straight
// from its caller.
int arg_count(const event_display_desc_t* d) {
    return std::clamp(d->evd_arg_ct, 0, EVD_MAX_ARGS);
}

// Fills argv from the payload and stops at the first argument that does not fit in the record.
// eav_ct then holds how many were decoded, which can be fewer than the descriptor lists. Texts and
// 64-bit values are stored as addresses inside evt, so argv is usable only while the record stays
// in place and unchanged.
void decode(const evt_t* evt, const event_display_desc_t* d, event_argv_t* argv, int enum_to_str) {
    // Gives the entries that are not decoded a fixed, recognisable pattern instead of stack
    // contents. They hold no usable pointers, so readers must stay below eav_ct.
    std::memset(argv, 0x7F, sizeof *argv);
    const char* rec = reinterpret_cast<const char*>(evt);
    // The length comes from the record itself, so it is capped at the largest size an event can
    // have. A total_len smaller than the header makes the first bounds test fail and leaves eav_ct
    // at 0, unless leading arguments have no value and so need no space.
    const size_t end = std::min<size_t>(evt->total_len, MAX_EVENT_LEN);
    size_t off = sizeof(evt_t);
    const int n = arg_count(d);
    int got = 0;
    for (; got < n; got++) {
        const convert_type_enum_t t = effective_type(d->evd_arg_type[got]);
        event_arg_t& a = argv->eav_args[got];
        // Passing 0 asks for the kind in the payload, not in the output: an enumeration lies there
        // as a number in one 8-byte slot, even when its text is what gets stored below.
        const arg_kind k = kind_of(t, 0);
        if (k == arg_kind::none) {
            // An argument without a value counts as decoded but consumes no payload, so the next
            // one is read from the same offset.
            a.ptr = nullptr;
            continue;
        }
        if (k == arg_kind::text) {
            // Needed before the subtraction below. Rounding a text up to whole slots can carry off
            // past the end: with end at 54, a 5-character text at 48 moves off to 56, and end -
            // off would wrap to a huge unsigned length.
            if (off >= end) break;
            const size_t len = strnlen(rec + off, end - off);
            // strnlen() returns its limit when it meets no terminator. Such a text is dropped
            // along with the arguments after it, because "%s" would otherwise read on beyond the
            // record.
            if (len == end - off) break;  // no terminator inside the record
            a.str = rec + off;
            // The terminator is included in the space taken: length 5 gives 13, rounded down to 8;
            // length 7 gives 15 and also 8; length 8 gives 16, because its terminator needs a
            // second slot.
            off += (len + 8) & ~size_t{7};
            continue;
        }
        // A number takes a whole slot whatever its own width, so all 8 bytes must lie inside the
        // record.
        if (off + 8 > end) break;
        if (k == arg_kind::wide) {
            a.ptr = rec + off;
        } else {
            // Copies the entire slot, including bytes above the argument's real width.
            // word_value() cuts it down to the declared type before printing.
            std::memcpy(&a.value, rec + off, 8);
            // The raw number is passed to the translator before its result is stored, and the
            // stored text is a string constant, so unlike a payload text it does not depend on the
            // record.
            if (is_enum(t) && enum_to_str) a.str = enum_to_str_table[t - 16](a.value);
        }
        off += 8;
    }
    // After a break, got is the index of the argument that did not fit; after a full walk it
    // equals the clamped count. Either way it is the first index that must not be read.
    argv->eav_ct = got;
}

}  // namespace

/* ---- Formatting ---------------------------------------------------------- */

namespace {

// One conversion of a format: its text ("%-8s"), the part between the '%'
// and the length modifier, the modifier class and the conversion letter.
struct conversion {
    std::string text;
    std::string flags;  // flags, width and precision
    std::string mod;    // length modifier as written
    enum { plain, narrow, wide, other } size = plain;
    char letter = 0;
    // False for forms that would need more than the one value print_arg() passes, such as "*"
    // widths, and for "n$" positions, the L modifier and a format that ends inside the conversion.
    bool sound = false;  // a form this formatter can print
};

// Parses the conversion at fmt[0] == '%'; returns the characters it spans.
size_t parse_conversion(const char* fmt, conversion& c) {
    size_t i = 1;
    while (fmt[i] && std::strchr("-+ #0", fmt[i])) i++;
    bool star = false;
    // The test for the terminator comes first in these scans; strchr() in particular also matches
    // the terminating zero of its own string, so without the test a truncated format would be read
    // past its end.
    while (fmt[i] && (std::isdigit(static_cast<unsigned char>(fmt[i])) || fmt[i] == '*')) {
        star |= fmt[i] == '*';
        i++;
    }
    if (fmt[i] == '.') {
        i++;
        while (fmt[i] && (std::isdigit(static_cast<unsigned char>(fmt[i])) || fmt[i] == '*')) {
            star |= fmt[i] == '*';
            i++;
        }
    }
    // Taken before the '$' and the modifier are skipped, because print_arg() rebuilds the
    // conversion from these flags plus a modifier that fits the C type it passes.
    c.flags.assign(fmt + 1, i - 1);
    // In "%2$s" the digits have already been consumed as if they were a width, and only the '$'
    // reveals that they were an argument position.
    bool positional = fmt[i] == '$';
    if (positional) i++;
    const size_t mod_at = i;
    if (fmt[i] == 'h') {
        c.size = conversion::narrow;
        i += fmt[i + 1] == 'h' ? 2 : 1;
    } else if (fmt[i] == 'l') {
        c.size = conversion::wide;
        i += fmt[i + 1] == 'l' ? 2 : 1;
    } else if (fmt[i] && std::strchr("jzqt", fmt[i])) {
        c.size = conversion::wide;
        i++;
    } else if (fmt[i] == 'L') {
        c.size = conversion::other;
        i++;
    }
    c.mod.assign(fmt + mod_at, i - mod_at);
    c.letter = fmt[i];
    // At the terminator the index stays put, so that a lone "%" at the end spans one character and
    // the caller next sees the end of the format.
    if (fmt[i]) i++;
    c.text.assign(fmt, i);
    c.sound = !star && !positional && c.letter && c.size != conversion::other;
    return i;
}

// The check for zero matters because strchr() would find the terminator of the letter list and
// accept an empty conversion.
bool is_integer_letter(char l) { return l && std::strchr("diouxXc", l); }

// Whether an argument of kind k can serve conversion c.
bool serves(const conversion& c, arg_kind k) {
    if (!c.sound) return false;
    if (is_integer_letter(c.letter)) {
        if (c.letter == 'c') return c.size == conversion::plain && k == arg_kind::word;
        if (c.size == conversion::wide) return k == arg_kind::wide || k == arg_kind::ptr;
        return k == arg_kind::word;
    }
    if (c.letter == 's') return c.size == conversion::plain && k == arg_kind::text;
    if (c.letter == 'p') return c.size == conversion::plain && k == arg_kind::ptr;
    return false;
}

// Pairs conversions with arguments: each conversion takes the first unused
// argument that can serve it. A format whose conversions follow its
// arguments in order pairs them in order.
struct pairing {
    arg_kind kinds[EVD_MAX_ARGS];
    bool used[EVD_MAX_ARGS] = {};
    int n;

    // Only the first n kinds are set; the rest of the array stays uninitialised and is not looked
    // at.
    pairing(const event_display_desc_t* d, int enum_to_str) : n(arg_count(d)) {
        for (int i = 0; i < n; i++) kinds[i] = kind_of(d->evd_arg_type[i], enum_to_str);
    }
    // The argument's index, or -1.
    int take(const conversion& c) {
        for (int i = 0; i < n; i++) {
            if (!used[i] && serves(c, kinds[i])) {
                used[i] = true;
                return i;
            }
        }
        return -1;
    }
    // With no arguments at all this is true, so a conversion in such a format is reported as
    // missing, not as bad.
    bool all_used() const { return std::all_of(used, used + n, [](bool u) { return u; }); }
};

// Appends to a caller's buffer and truncates silently when it is full. Between calls len_ is at
// most cap_ - 1 and buf_[len_] is the terminator, so the buffer is a valid string at any point.
// The capacity must be at least 1, since the constructor writes a terminator at once.
class text_out {
public:
    text_out(char* buf, size_t cap) : buf_(buf), cap_(cap) { buf_[0] = 0; }

    void put(const char* s, size_t n) {
        const size_t room = cap_ - 1 - len_;
        n = std::min(n, room);
        std::memcpy(buf_ + len_, s, n);
        len_ += n;
        buf_[len_] = 0;
    }
    void put(const char* s) { put(s, std::strlen(s)); }
    void put(const std::string& s) { put(s.data(), s.size()); }

    template <typename T>
    void print(const std::string& conv, T value) {
        // Unlike in put(), room here includes the terminator, because that is how snprintf()
        // counts its size argument.
        const size_t room = cap_ - len_;
        int w = std::snprintf(buf_ + len_, room, conv.c_str(), value);
        // snprintf() returns the length it wanted, not what it wrote. With cap_ 8 and len_ 5 there
        // are 3 bytes of room; printing "1234" returns 4 but stores 2 characters, so len_ must
        // grow by 2, to 7. A negative result leaves len_ where it was.
        if (w > 0) len_ += std::min(static_cast<size_t>(w), room - 1);
    }

private:
    char* buf_;
    size_t cap_;
    size_t len_ = 0;
};

// Narrows the 8-byte slot to the declared type and then widens it with that type's sign. A slot
// ending in the byte 0xFF gives 255 for CONVT_UINT8 and -1 for CONVT_SINT8, whatever the bytes
// above it hold.
qel_i64 word_value(convert_type_enum_t t, qel_u64 v) {
    switch (effective_type(t)) {
    case CONVT_UINT8: return static_cast<qel_u8>(v);
    case CONVT_SINT8: return static_cast<int8_t>(v);
    case CONVT_UINT16: return static_cast<qel_u16>(v);
    case CONVT_SINT16: return static_cast<qel_i16>(v);
    case CONVT_INT:
    case CONVT_SINT32: return static_cast<qel_i32>(v);
    default: return static_cast<qel_u32>(v);
    }
}

// The conversion text is rebuilt here instead of being copied from the format, so that the
// modifier and the C type passed to snprintf() match. It relies on serves() having accepted the
// pair, and on the argument having been decoded.
void print_arg(text_out& out, const conversion& c, arg_kind k, convert_type_enum_t t,
               const event_arg_t& a) {
    const bool is_signed = c.letter == 'd' || c.letter == 'i';
    std::string conv = "%" + c.flags;
    switch (k) {
    case arg_kind::word: {
        // The modifier can be kept as written because serves() lets a word through only with none,
        // h or hh, and for these the variadic argument is an int or unsigned.
        conv += c.mod + c.letter;  // nothing, h or hh
        const qel_i64 v = word_value(t, a.value);
        if (is_signed || c.letter == 'c')
            out.print(conv, static_cast<int>(v));
        else
            out.print(conv, static_cast<unsigned>(v));
        break;
    }
    case arg_kind::wide:
    case arg_kind::ptr: {
        qel_u64 v = a.value;
        // A wide argument is held as an address and a pointer argument as the value itself, so
        // only the former is fetched from the record. memcpy() avoids assuming that the address is
        // aligned.
        if (k == arg_kind::wide) std::memcpy(&v, a.ptr, sizeof v);
        if (c.letter == 'p') {
            out.print(conv + 'p', reinterpret_cast<void*>(static_cast<qel_uintptr>(v)));
        } else if (is_signed) {
            // The modifier is always "ll" here, whether the format said l, ll, j, z, q or t,
            // because the value passed is always a long long. "%016llX" becomes "%016" followed by
            // "ll" and "X".
            out.print(conv + "ll" + c.letter, static_cast<long long>(v));
        } else {
            out.print(conv + "ll" + c.letter, static_cast<unsigned long long>(v));
        }
        break;
    }
    case arg_kind::text:
        out.print(conv + 's', a.str);
        break;
    case arg_kind::none:
        break;
    }
}

// Expects argv to have been decoded with enum_to_str set, since the pairing treats enumerations as
// texts. Conversions are paired from the descriptor alone and only then compared with what the
// record supplied, so a short record does not shift later values onto the wrong conversions.
void format_desc(text_out& out, const event_display_desc_t* d, const event_argv_t& argv) {
    pairing p(d, 1);
    const char* f = d->evd_format ? d->evd_format : "";
    while (*f) {
        const char* pct = std::strchr(f, '%');
        if (!pct) {
            out.put(f);
            break;
        }
        out.put(f, pct - f);
        if (pct[1] == '%') {
            out.put("%");
            f = pct + 2;
            continue;
        }
        conversion c;
        // Moves past the conversion before it is printed, so that a placeholder and a value both
        // continue with the text that follows.
        f = pct + parse_conversion(pct, c);
        const int i = c.sound ? p.take(c) : -1;
        if (i < 0) {
            // "missing" means that the descriptor has run out of arguments; "bad conversion" means
            // that the form is unsupported, or that arguments remain but none has the right kind.
            out.put(c.sound && p.all_used() ? "<missing " : "<bad conversion ");
            out.put(c.text);
            // The argument exists in the descriptor but the record ended before it. Its entry in
            // argv still holds the fill pattern and must not be printed as a pointer or number.
            out.put(">");
        } else if (i >= argv.eav_ct) {
            out.put("<missing ");
            out.put(c.text);
            out.put(">");
        } else {
            print_arg(out, c, p.kinds[i], d->evd_arg_type[i], argv.eav_args[i]);
        }
    }
}

// Types whose text says so when the event reports that the alert fixed itself.
constexpr evt_type_t fixed_types[] = {
    EVT_ZR_MSG_TIMEOUT, EVT_CPUMEM_CECC_LIMIT, EVT_CM_CECC_LIMIT, EVT_CPUMEM_TEMP,
    EVT_NEED_ADMCK, EVT_REPEAT_RELOCATION_FAIL, EVT_TCP_EXCESSIVE_ERRORS,
    EVT_TCP_EXCESSIVE_RETRANSMITS, EVT_HOST_PORT_CRC_ERRORS, EVT_RCIP_PORT_CRC_ERRORS,
    EVT_BTL_EXCESSIVE_RETRANSMITS, EVT_CACHE_AVAILABILITY, EVT_RCFC_WWN, EVT_NODE_PCIE_CERR,
    EVT_FBDIMM_AMB_CERR, EVT_SLOT_PCIE_CERR, EVT_NODE_PCIE_LINK, EVT_SLOT_PCIE_LINK,
    EVT_PORT_SHUTDOWN_CORES, EVT_PORT_RCFC_LOOP_NOT_SUPPORTED, EVT_NON_RCFC_WWN_SEEN,
    EVT_PILT_ERR, EVT_PINNED_DCOWS, EVT_ABORTED_DCOWS, EVT_ZR_ILDA_CONFIG_MISMATCH,
    EVT_ZR_ILDA_UNEXP_CABLE, EVT_SAS_CONNECTED_SATA_DRIVE, EVT_UNSUPPORTED_SAS_DEVICE,
    EVT_MULTIPLE_SAS_INITIATORS, EVT_ZR_ILDA_LINK_ESTAB_ALERT, EVT_EXCEEDED_PORT_DEVICE_COUNT,
    EVT_RECLOGCORRUPT, EVT_SED_WRONG_SYSTEM, EVT_SED_WRONG_KEY, EVT_SED_NOT_ENABLED,
    EVT_UPDATE_STATUS, EVT_VLMAP_THRESHOLD, EVT_MIXED_SSD_RPM_CONFIG,
};

// binary_search() in says_fixed() needs this order; an entry out of place could be missed and its
// event would lose the prefix. A new type goes in by its numeric value.
static_assert(std::is_sorted(std::begin(fixed_types), std::end(fixed_types)));

bool says_fixed(const evt_t* evt) {
    return evt->evt_autofix &&
           std::binary_search(std::begin(fixed_types), std::end(fixed_types),
                              static_cast<evt_type_t>(evt->type));
}

}  // namespace

extern "C" {

// Bisects display_desc_list and returns only on a match, so callers use the result without a null
// check. The type must have a descriptor: for one that has none the range empties and the
// assertion is hit. Code that merely wants to know whether a descriptor exists has to search
// another way, as evt_display_desc_check() does.
const event_display_desc_t* evt_find_display_desc(evt_type_t type) {
    int lo = 0;
    int hi = EVT_NUM_DISPLAY_DESCS - 1;
    for (;;) {
        QEL_ASSERT(lo <= hi);
        const int mid = lo + (hi - lo) / 2;
        const event_display_desc_t* d = display_desc_list[mid];
        if (d->evd_num == type) return d;
        if (d->evd_num < type)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
}

// With enum_to_str 0, enumerations stay in argv as numbers; otherwise they become texts. The
// record must outlive argv, which points into it.
void evt_unmarshall(evt_t* evt, event_argv_t* argv, int enum_to_str) {
    decode(evt, evt_find_display_desc(static_cast<evt_type_t>(evt->type)), argv, enum_to_str);
}

void unmarshall_event(evt_t* evt, event_argv_t* argv) { evt_unmarshall(evt, argv, 1); }

// Serves as the evt_conv_fn of catalogue rows whose type has a descriptor. buf must hold
// EVT_STR_BUFLEN bytes, since no size is passed along.
void evt_desc_to_str(evt_t* evt, char* buf) {
    evt_desc_render(evt_find_display_desc(static_cast<evt_type_t>(evt->type)), evt, buf);
}

// Takes the descriptor as a parameter, so it can also render through one that is not in the table.
// Decoding comes first because the formatter reads only argv; the prefix goes in before the text
// and uses up part of the same buffer, so a long description is cut a little earlier.
void evt_desc_render(const event_display_desc_t* d, evt_t* evt, char* buf) {
    event_argv_t argv;
    decode(evt, d, &argv, 1);
    text_out out(buf, EVT_STR_BUFLEN);
    if (says_fixed(evt)) out.put("FIXED: ");
    format_desc(out, d, argv);
}

// Reports only the component's type, taken from the descriptor; the payload is not read.
void evt_desc_comp_info(evt_t* evt, evt_component_info_t* c) {
    add_component_typeonly(c, evt_find_display_desc(static_cast<evt_type_t>(evt->type))->evd_comp_id);
}

/* ---- Self-check ---------------------------------------------------------- */

}  // extern "C"

namespace {

void report(char* why, int whylen, const char* fmt, ...) QEL_PRINTF(3, 4);
void report(char* why, int whylen, const char* fmt, ...) {
    // Lets callers pass no buffer when they want only the return value of a check. Otherwise
    // vsnprintf() cuts the reason to fit and terminates it.
    if (!why || whylen <= 0) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(why, static_cast<size_t>(whylen), fmt, ap);
    va_end(ap);
}

}  // namespace

extern "C" {

// Checks a list without formatting an event and stops at the first fault, returning -1 with the
// reason in why, or 0. A list that passes produces no "bad conversion" placeholder when rendered;
// a "missing" one can then come only from a record too short for its descriptor. The list is a
// parameter, so it need not be the built-in one.
int evt_display_desc_list_check(const event_display_desc_t* const* list, int count, char* why,
                                int whylen) {
    auto fail = [&](int i, const char* fault) {
        const event_display_desc_t* d = list[i];
        report(why, whylen, "display descriptor %d (type %d): %s", i,
               d ? static_cast<int>(d->evd_num) : -1, fault);
        return -1;
    };
    for (int i = 0; i < count; i++) {
        const event_display_desc_t* d = list[i];
        if (!d) return fail(i, "missing");
        if (d->evd_num <= EVT_UNKNOWN || d->evd_num >= EVT_LAST) return fail(i, "type out of range");
        // Strictly rising order is required, so equal neighbours fail as well. Bisection would
        // return one of two duplicates and hide the other.
        if (i > 0 && list[i - 1] && list[i - 1]->evd_num >= d->evd_num)
            return fail(i, "not sorted after the one before");
        if (d->evd_comp_id < COMP_UNDEFINED || d->evd_comp_id >= COMP_LAST)
            return fail(i, "component type out of range");
        // Must come before the loop over the types, which uses the unclamped count as its bound.
        if (d->evd_arg_ct < 0 || d->evd_arg_ct > EVD_MAX_ARGS)
            return fail(i, "argument count out of range");
        if (!d->evd_format) return fail(i, "no format");
        for (int a = 0; a < d->evd_arg_ct; a++) {
            const int t = d->evd_arg_type[a];
            // Type 16 lies below the enumerations and its translator slot is null, so it is
            // refused although it is within the numeric range.
            if (t < CONVT_VOID || t > last_enum_convt || t == 16)
                return fail(i, "unknown conversion type");
        }
        // Replays the matching of format_desc() with the same enum_to_str value, so the check
        // accepts just those pairings that rendering will make.
        pairing p(d, 1);
        for (const char* f = std::strchr(d->evd_format, '%'); f; f = std::strchr(f, '%')) {
            if (f[1] == '%') {
                f += 2;
                continue;
            }
            conversion c;
            f += parse_conversion(f, c);
            // An unsound conversion also ends here, because serves() rejects it before looking at
            // any argument. Arguments that no conversion takes are tolerated.
            if (p.take(c) < 0) {
                // The string lives until fail() has returned, and by then report() has copied the
                // text into why.
                std::string fault = "no argument serves " + c.text;
                return fail(i, fault.c_str());
            }
        }
    }
    return 0;
}

// Runs the list check first, then compares each catalogue row with the table in both directions.
// The reason for the first failure is left in why.
int evt_display_desc_check(char* why, int whylen) {
    if (evt_display_desc_list_check(display_desc_list, EVT_NUM_DISPLAY_DESCS, why, whylen) != 0)
        return -1;
    // The catalogue and the descriptors agree on which types are rendered
    // from a descriptor: a row that renders through one without having it
    // would panic on its first event.
    for (int t = 0; t <= EVT_LAST; t++) {
        const type_info_t& row = type_info_table[t];
        const bool by_desc = row.evt_conv_fn == evt_desc_to_str;
        const bool comp_by_desc = row.get_compinfo_fn == evt_desc_comp_info;
        // Searches descs directly because evt_find_display_desc() asserts when a type is absent,
        // and absence is an ordinary answer here. The temporary descriptor serves only as a key:
        // the comparison reads nothing but evd_num.
        const bool has_desc = std::binary_search(
            std::begin(descs), std::end(descs), desc(static_cast<evt_type_t>(t), COMP_UNDEFINED, ""),
            [](const event_display_desc_t& x, const event_display_desc_t& y) { return x.evd_num < y.evd_num; });
        // All three flags must agree. A row that renders its text through a descriptor but takes
        // its component from another function fails, just like one that has a descriptor and uses
        // neither function.
        if (by_desc != has_desc || comp_by_desc != has_desc) {
            report(why, whylen, "catalogue row %d (%s) %s", t, row.type_str ? row.type_str : "?",
                   has_desc ? "does not render through its display descriptor"
                            : "renders through a display descriptor it does not have");
            return -1;
        }
    }
    return 0;
}

}  // extern "C"
