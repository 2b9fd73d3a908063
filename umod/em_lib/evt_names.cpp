// Names of event classes, alert states and component types, and the name
// lookups of event types.
#include <cstdio>
#include <cstring>

#include "evt_catalogue.h"

extern "C" {

// Gives event classes, alert states and component types their names, and finds event types by name
// or number. The lookups turn a value into a table row through small helpers that replace bad
// input with a fallback row, so callers get a row rather than an error. Except for the extended
// classes, which are searched by value, rows are found by position, so the order of the tables is
// part of their meaning. The strings returned are the tables' own and must not be freed. A last
// function reduces the class bits of a record to the class to show.
const class_types_t classes[EVT_NUM_CLASSES] = {
    {EVT_SYSMGR_CLASS, "evt_class_sysmgr", "Posted to sysmgr"},
    {EVT_ALERT_CLASS, "evt_class_alert", "Alert"},
    {EVT_CONFIG_ADD_CLASS, "evt_class_config_add", "Addition to configuration"},
    {EVT_CONFIG_DEL_CLASS, "evt_class_config_del", "Removal from configuration"},
    {EVT_CONFIG_MOD_CLASS, "evt_class_config_mod", "Modification to configuration"},
    {EVT_STATUS_MOD_CLASS, "evt_class_status_mod", "Status change"},
    {EVT_OPERATIONAL_CLASS, "evt_class_operational", "Operational"},
    {EVT_NOTIFY_CLASS, "evt_class_notify", "Notification"},
    {EVT_DEBUG_CLASS, "evt_class_debug", "Debug"},
    {EVT_TOCSVR_CLASS, "evt_class_tocsvr", "Posted to tocsvr"},
    {EVT_SVCALERT_CLASS, "evt_class_svcalert", "Service Alert"},
    {EVT_INTERNAL_CLASS, "evt_class_internal", "Internal Communication"},
    {EVT_HAHANDLER_CLASS, "evt_class_HAHANDLER", "Host Agent Event"},
    {EVT_SCSI_CLASS, "evt_class_scsi", "Posted to SCSI daemon"},
    {EVT_CACHESVR_CLASS, "evt_class_CACHESVR", "Cache server"},
    {EVT_DARSVR_CLASS, "evt_class_darsvr", "Posted to darsvr"},
    {EVT_FEDMGR_CLASS, "evt_class_fedmgr", "Federation Manager"},
    {EVT_EXT_CLASS, "evt_class_ext", "Extended Event Class"},
};

// The state is the index, so rows must follow the order of the states without gaps. The last row
// also serves states out of range, which therefore show as "Invalid".
const alert_states_t alerts[ALERT_LAST + 1] = {
    {ALERT_UNDEFINED, "alert_undefined", "Invalid"},
    {ALERT_NEW, "alert_new", "New"},
    {ALERT_ACKED, "alert_acked", "Acknowledged"},
    {ALERT_FIXED, "alert_fixed", "Fixed"},
    {ALERT_REMOVE, "alert_removed", "Removed"},
    {ALERT_AUTOFIXED, "alert_autofixed", "Resolved by System"},
    {ALERT_LAST, "alert_last", "Invalid"},
};

// The component type is the index, so a new type needs its row at exactly its own number. The
// second column repeats that number in the upper 16 bits, as 31 in 0x001F0000 for a disk, and must
// agree with the keycodes built from the type itself. Number 75 has a reserved row only to keep
// the later rows in place. The closing row is not reached by the lookups, which send COMP_LAST to
// row 0.
const component_types_t components[COMP_LAST + 1] = {
    {COMP_UNDEFINED, 0u << 16, "comp_undefined"},
    {COMP_SW_CM, 1u << 16, "comp_sw_cm"},
    {COMP_SW_VLUN, 2u << 16, "comp_sw_vlun"},
    {COMP_SW_PORT, 3u << 16, "comp_sw_port"},
    {COMP_SW_VV, 4u << 16, "comp_sw_vv"},
    {COMP_SW_LD, 5u << 16, "comp_sw_ld"},
    {COMP_SW_PD, 6u << 16, "comp_sw_pd"},
    {COMP_SW_CH, 7u << 16, "comp_sw_ch"},
    {COMP_SW_SCSI, 8u << 16, "comp_sw_scsi"},
    {COMP_SW_HOST, 9u << 16, "comp_sw_host"},
    {COMP_SW_SNAP, 10u << 16, "comp_sw_snap"},
    {COMP_SW_CRASHDUMP, 11u << 16, "comp_sw_crashdump"},
    {COMP_SW_PM, 12u << 16, "comp_sw_pm"},
    {COMP_SW_PR, 13u << 16, "comp_sw_pr"},
    {COMP_SW_SYSMGR, 14u << 16, "comp_sw_sysmgr"},
    {COMP_SW_USER, 15u << 16, "comp_sw_user"},
    {COMP_SW_OS, 16u << 16, "comp_sw_os"},
    {COMP_SW_QEL_KRN, 17u << 16, "comp_sw_qel_krn"},
    {COMP_SW_NETC, 18u << 16, "comp_sw_netc"},
    {COMP_SW_ALERT, 19u << 16, "comp_sw_alert"},
    {COMP_SW_MISC, 20u << 16, "comp_sw_misc"},
    {COMP_SW_CLI, 21u << 16, "comp_sw_cli"},
    {COMP_SW_SNMP, 22u << 16, "comp_sw_snmp"},
    {COMP_SW_TOC, 23u << 16, "comp_sw_toc"},
    {COMP_SW_NODESVR, 24u << 16, "comp_sw_nodesvr"},
    {COMP_HW_ZORN, 25u << 16, "comp_hw_zorn"},
    {COMP_HW_NODE, 26u << 16, "comp_hw_node"},
    {COMP_HW_PS, 27u << 16, "comp_hw_ps"},
    {COMP_HW_LM87, 28u << 16, "comp_hw_lm87"},
    {COMP_HW_BIOS, 29u << 16, "comp_hw_bios"},
    {COMP_HW_CAGE, 30u << 16, "comp_hw_cage"},
    {COMP_HW_DISK, 31u << 16, "comp_hw_disk"},
    {COMP_SW_GUI_SERVER, 32u << 16, "comp_sw_gui_svr"},
    {COMP_SW_IMC_CLIENT, 33u << 16, "comp_sw_imc_client"},
    {COMP_HW_BATTERY, 34u << 16, "comp_hw_battery"},
    {COMP_HW_FCLOOP, 35u << 16, "comp_hw_fcloop"},
    {COMP_HW_INT_UART, 36u << 16, "comp_hw_int_uart"},
    {COMP_SW_RMM, 37u << 16, "comp_sw_rmm"},
    {COMP_HW_ETH, 38u << 16, "comp_hw_eth"},
    {COMP_SW_TP, 39u << 16, "comp_sw_cp"},
    {COMP_SW_PDATA, 40u << 16, "comp_sw_pdata"},
    {COMP_HW_SFP, 41u << 16, "comp_hw_sfp"},
    {COMP_HW_NODEFAN, 42u << 16, "comp_hw_nodefan"},
    {COMP_HW_CAGE_PS, 43u << 16, "comp_hw_cage_ps"},
    {COMP_HW_CAGE_ESI, 44u << 16, "comp_hw_cage_esi"},
    {COMP_HW_CAGE_IFC, 45u << 16, "comp_hw_cage_ifc"},
    {COMP_HW_CAGE_PS_FAN, 46u << 16, "comp_hw_cage_ps_fan"},
    {COMP_HW_CAGE_OTHER_TEMP, 47u << 16, "comp_hw_cage_other_temp"},
    {COMP_HW_CAGE_OTHER_AUDALRM, 48u << 16, "comp_hw_cage_other_audalrm"},
    {COMP_HW_CAGE_OTHER_DISPLAY, 49u << 16, "comp_hw_cage_other_display"},
    {COMP_HW_CAGE_OTHER_FWLEVELA, 50u << 16, "comp_hw_cage_other_fwlevela"},
    {COMP_HW_CAGE_OTHER_FWLEVELB, 51u << 16, "comp_hw_cage_other_fwlevelb"},
    {COMP_HW_CAGE_IFC_ESH, 52u << 16, "comp_hw_cage_ifc_esh"},
    {COMP_HW_CAGE_SLED, 53u << 16, "comp_hw_cage_sled"},
    {COMP_SW_SYSTEM, 54u << 16, "comp_sw_system"},
    {COMP_SW_RMM_VOLUME, 55u << 16, "comp_sw_rmm_volume"},
    {COMP_SW_RMM_GROUP, 56u << 16, "comp_sw_rmm_group"},
    {COMP_SW_RMM_TARGET, 57u << 16, "comp_sw_rmm_target"},
    {COMP_SW_RMM_LINK, 58u << 16, "comp_sw_rmm_link"},
    {COMP_HW_NODE_IDE, 59u << 16, "comp_hw_node_ide"},
    {COMP_SW_DOMAIN, 60u << 16, "comp_sw_domain"},
    {COMP_SW_USER_CONN, 61u << 16, "comp_sw_user_conn"},
    {COMP_SW_LDCH, 62u << 16, "comp_sw_ldch"},
    {COMP_SW_PROCESS, 63u << 16, "comp_sw_process"},
    {COMP_SW_EVENTLOG, 64u << 16, "comp_sw_eventlog"},
    {COMP_SW_TRANS, 65u << 16, "comp_sw_trans"},
    {COMP_SW_CIM_SERVER, 66u << 16, "comp_sw_cimserver"},
    {COMP_SW_TASK, 67u << 16, "comp_sw_task"},
    {COMP_SW_SPARE, 68u << 16, "comp_sw_spare"},
    {COMP_HW_CM_DIMM, 69u << 16, "comp_hw_cm_dimm"},
    {COMP_HW_DIMMSLOT, 70u << 16, "comp_hw_dimmslot"},
    {COMP_HW_DIMMSOCKET, 71u << 16, "comp_hw_dimmsocket"},
    {COMP_SW_TEMPLATE, 72u << 16, "comp_sw_template"},
    {COMP_HW_FCPORT, 73u << 16, "comp_hw_fcport"},
    {COMP_HW_PCISLOT, 74u << 16, "comp_hw_pcislot"},
    {(component_type_t)75, 75u << 16, "comp_reserved_75"},
    {COMP_HW_CAGE_PS_AC, 76u << 16, "comp_hw_cage_ps_ac"},
    {COMP_HW_CAGE_OTHER_FWLEVEL, 77u << 16, "comp_hw_cage_other_fwlevel"},
    {COMP_SW_AUTH_HELPER, 78u << 16, "comp_sw_auth_helper"},
    {COMP_SW_OBJSET, 79u << 16, "comp_sw_objset"},
    {COMP_SW_SCHEDULER, 80u << 16, "comp_sw_scheduler"},
    {COMP_ES_EXCH_RECOV, 81u << 16, "comp_es_exch_recov"},
    {COMP_ES_SQL_RECOV, 82u << 16, "comp_es_sql_recov"},
    {COMP_ES_ORACLE_RECOV, 83u << 16, "comp_es_oracle_recov"},
    {COMP_ES_VMWARE_RECOV, 84u << 16, "comp_es_vmware_recov"},
    {COMP_ES_VSS_4_WINDOWS, 85u << 16, "comp_es_vss_4_windows"},
    {COMP_ES_HOST_AGENT, 86u << 16, "comp_es_host_agent"},
    {COMP_ES_REPLICATION, 87u << 16, "comp_es_replication"},
    {COMP_ES_SYS_REPORTER, 88u << 16, "comp_es_sys_reporter"},
    {COMP_ES_SYS_WSDL_SERVER, 89u << 16, "comp_es_sys_wsdl_server"},
    {COMP_HW_CPU, 90u << 16, "comp_hw_cpu"},
    {COMP_HW_MCU, 91u << 16, "comp_hw_mcu"},
    {COMP_ES_HYPERV_RECOV, 92u << 16, "comp_es_hyperv_recov"},
    {COMP_HW_CAGE_BAT, 93u << 16, "comp_hw_cage_bat"},
    {COMP_SW_AO, 94u << 16, "comp_sw_ao"},
    {COMP_SW_TZ, 95u << 16, "comp_sw_tz"},
    {COMP_SW_WSAPI, 96u << 16, "comp_sw_wsapi"},
    {COMP_HW_SUBSYS_DEV, 97u << 16, "comp_hw_subsys_dev"},
    {COMP_HW_SUBSYS_INSTANCE, 98u << 16, "comp_hw_subsys_instance"},
    {COMP_SW_AUTH, 99u << 16, "comp_sw_auth"},
    {COMP_SW_PDSCRUB, 100u << 16, "comp_sw_pdscrub"},
    {COMP_SW_CAGE_SLED, 101u << 16, "comp_sw_cage_sled"},
    {COMP_SW_DAR, 102u << 16, "comp_sw_dar"},
    {COMP_SW_ATF, 103u << 16, "comp_sw_atf"},
    {COMP_SW_QW, 104u << 16, "comp_sw_qw"},
    {COMP_ES_VASA_PROVIDER, 105u << 16, "comp_es_vasa_provider"},
    {COMP_SW_PEER, 106u << 16, "comp_sw_peer"},
    {COMP_SW_FEDERATION, 107u << 16, "comp_sw_federation"},
    {COMP_SW_AUDIT_INFO, 108u << 16, "comp_sw_audit_info"},
    {COMP_SW_CHROOTFS, 109u << 16, "comp_sw_chrootfs"},
    {COMP_LAST, 0, "comp_last"},
};

// Indexed by component type just like components, so both tables have to grow together and keep
// the same order, including the reserved row 75. The second column is the short name and the third
// the text for people, which also appears in state change messages.
const component_type_xlat_t component_type_xlat[COMP_LAST + 1] = {
    {COMP_UNDEFINED, "undefined", "Undefined"},
    {COMP_SW_CM, "sw_cm", "Cluster Memory"},
    {COMP_SW_VLUN, "sw_vlun", "VLUN"},
    {COMP_SW_PORT, "sw_port", "Port"},
    {COMP_SW_VV, "sw_vv", "Virtual Volume"},
    {COMP_SW_LD, "sw_ld", "Logical Disk"},
    {COMP_SW_PD, "sw_pd", "Physical Disk"},
    {COMP_SW_CH, "sw_ch", "Chunklet"},
    {COMP_SW_SCSI, "sw_scsi", "SCSI"},
    {COMP_SW_HOST, "sw_host", "Host"},
    {COMP_SW_SNAP, "sw_snap", "Snapshot"},
    {COMP_SW_CRASHDUMP, "sw_crashdump", "Crash Dump"},
    {COMP_SW_PM, "sw_pm", "Process Manager"},
    {COMP_SW_PR, "sw_pr", "Persistent Repository"},
    {COMP_SW_SYSMGR, "sw_sysmgr", "System Manager"},
    {COMP_SW_USER, "sw_user", "User"},
    {COMP_SW_OS, "sw_os", "Operating System"},
    {COMP_SW_QEL_KRN, "sw_qel_krn", "Storage Kernel"},
    {COMP_SW_NETC, "sw_netc", "Network Controller"},
    {COMP_SW_ALERT, "sw_alert", "Alert"},
    {COMP_SW_MISC, "sw_misc", "Miscellaneous"},
    {COMP_SW_CLI, "sw_cli", "CLI"},
    {COMP_SW_SNMP, "sw_snmp", "SNMP"},
    {COMP_SW_TOC, "sw_toc", "Table of Contents"},
    {COMP_SW_NODESVR, "sw_nodesvr", "Node Server"},
    {COMP_HW_ZORN, "hw_zorn", "Cluster Interconnect"},
    {COMP_HW_NODE, "hw_node", "Node"},
    {COMP_HW_PS, "hw_ps", "Power Supply"},
    {COMP_HW_LM87, "hw_lm87", "LM87 Monitor"},
    {COMP_HW_BIOS, "hw_bios", "BIOS"},
    {COMP_HW_CAGE, "hw_cage", "Cage"},
    {COMP_HW_DISK, "hw_disk", "Disk"},
    {COMP_SW_GUI_SERVER, "sw_gui_svr", "GUI Server"},
    {COMP_SW_IMC_CLIENT, "sw_imc_client", "IMC Client"},
    {COMP_HW_BATTERY, "hw_battery", "Battery"},
    {COMP_HW_FCLOOP, "hw_fcloop", "FC Loop"},
    {COMP_HW_INT_UART, "hw_int_uart", "Internal UART"},
    {COMP_SW_RMM, "sw_rmm", "Remote Copy"},
    {COMP_HW_ETH, "hw_eth", "Ethernet"},
    {COMP_SW_TP, "sw_cp", "Thin Provisioning"},
    {COMP_SW_PDATA, "sw_pdata", "Preserved Data"},
    {COMP_HW_SFP, "hw_sfp", "SFP"},
    {COMP_HW_NODEFAN, "hw_nodefan", "Node Fan"},
    {COMP_HW_CAGE_PS, "hw_cage_ps", "Cage Power Supply"},
    {COMP_HW_CAGE_ESI, "hw_cage_esi", "Cage ESI"},
    {COMP_HW_CAGE_IFC, "hw_cage_ifc", "Cage Interface Card"},
    {COMP_HW_CAGE_PS_FAN, "hw_cage_ps_fan", "Cage Power Supply Fan"},
    {COMP_HW_CAGE_OTHER_TEMP, "hw_cage_other_temp", "Cage Temperature"},
    {COMP_HW_CAGE_OTHER_AUDALRM, "hw_cage_other_audalrm", "Cage Audible Alarm"},
    {COMP_HW_CAGE_OTHER_DISPLAY, "hw_cage_other_display", "Cage Display"},
    {COMP_HW_CAGE_OTHER_FWLEVELA, "hw_cage_other_fwlevela", "Cage Firmware Level A"},
    {COMP_HW_CAGE_OTHER_FWLEVELB, "hw_cage_other_fwlevelb", "Cage Firmware Level B"},
    {COMP_HW_CAGE_IFC_ESH, "hw_cage_ifc_esh", "Cage Interface Card ESH"},
    {COMP_HW_CAGE_SLED, "hw_cage_sled", "Cage Sled"},
    {COMP_SW_SYSTEM, "sw_system", "System"},
    {COMP_SW_RMM_VOLUME, "sw_rmm_volume", "Remote Copy Volume"},
    {COMP_SW_RMM_GROUP, "sw_rmm_group", "Remote Copy Group"},
    {COMP_SW_RMM_TARGET, "sw_rmm_target", "Remote Copy Target"},
    {COMP_SW_RMM_LINK, "sw_rmm_link", "Remote Copy Link"},
    {COMP_HW_NODE_IDE, "hw_node_ide", "Node Internal Drive"},
    {COMP_SW_DOMAIN, "sw_domain", "Domain"},
    {COMP_SW_USER_CONN, "sw_user_conn", "User Connection"},
    {COMP_SW_LDCH, "sw_ldch", "Logical Disk Chunklet"},
    {COMP_SW_PROCESS, "sw_process", "Process"},
    {COMP_SW_EVENTLOG, "sw_eventlog", "Event Log"},
    {COMP_SW_TRANS, "sw_trans", "Transaction"},
    {COMP_SW_CIM_SERVER, "sw_cimserver", "CIM Server"},
    {COMP_SW_TASK, "sw_task", "Task"},
    {COMP_SW_SPARE, "sw_spare", "Spare"},
    {COMP_HW_CM_DIMM, "hw_cm_dimm", "Cluster Memory DIMM"},
    {COMP_HW_DIMMSLOT, "hw_dimmslot", "DIMM Slot"},
    {COMP_HW_DIMMSOCKET, "hw_dimmsocket", "DIMM Socket"},
    {COMP_SW_TEMPLATE, "sw_template", "Template"},
    {COMP_HW_FCPORT, "hw_fcport", "FC Port"},
    {COMP_HW_PCISLOT, "hw_pcislot", "PCI Slot"},
    {(component_type_t)75, "reserved_75", "Reserved"},
    {COMP_HW_CAGE_PS_AC, "hw_cage_ps_ac", "Cage Power Supply AC"},
    {COMP_HW_CAGE_OTHER_FWLEVEL, "hw_cage_other_fwlevel", "Cage Firmware Level"},
    {COMP_SW_AUTH_HELPER, "sw_auth_helper", "Authentication Helper"},
    {COMP_SW_OBJSET, "sw_objset", "Object Set"},
    {COMP_SW_SCHEDULER, "sw_scheduler", "Scheduler"},
    {COMP_ES_EXCH_RECOV, "es_exch_recov", "Exchange Recovery Manager"},
    {COMP_ES_SQL_RECOV, "es_sql_recov", "SQL Recovery Manager"},
    {COMP_ES_ORACLE_RECOV, "es_oracle_recov", "Oracle Recovery Manager"},
    {COMP_ES_VMWARE_RECOV, "es_vmware_recov", "VMware Recovery Manager"},
    {COMP_ES_VSS_4_WINDOWS, "es_vss_4_windows", "VSS Provider"},
    {COMP_ES_HOST_AGENT, "es_host_agent", "Host Agent"},
    {COMP_ES_REPLICATION, "es_replication", "Replication"},
    {COMP_ES_SYS_REPORTER, "es_sys_reporter", "System Reporter"},
    {COMP_ES_SYS_WSDL_SERVER, "es_sys_wsdl_server", "System Reporter WSDL Server"},
    {COMP_HW_CPU, "hw_cpu", "CPU"},
    {COMP_HW_MCU, "hw_mcu", "Node Controller"},
    {COMP_ES_HYPERV_RECOV, "es_hyperv_recov", "Hyper-V Recovery Manager"},
    {COMP_HW_CAGE_BAT, "hw_cage_bat", "Cage Battery"},
    {COMP_SW_AO, "sw_ao", "Adaptive Optimization"},
    {COMP_SW_TZ, "sw_tz", "Time Zone"},
    {COMP_SW_WSAPI, "sw_wsapi", "Web Services API"},
    {COMP_HW_SUBSYS_DEV, "hw_subsys_dev", "Subsystem Device"},
    {COMP_HW_SUBSYS_INSTANCE, "hw_subsys_instance", "Subsystem Instance"},
    {COMP_SW_AUTH, "sw_auth", "Authentication"},
    {COMP_SW_PDSCRUB, "sw_pdscrub", "Disk Scrubber"},
    {COMP_SW_CAGE_SLED, "sw_cage_sled", "Cage Sled Service"},
    {COMP_SW_DAR, "sw_dar", "Data Availability Recovery"},
    {COMP_SW_ATF, "sw_atf", "ATF"},
    {COMP_SW_QW, "sw_qw", "Quorum Witness"},
    {COMP_ES_VASA_PROVIDER, "es_vasa_provider", "VASA Provider"},
    {COMP_SW_PEER, "sw_peer", "Peer"},
    {COMP_SW_FEDERATION, "sw_federation", "Federation"},
    {COMP_SW_AUDIT_INFO, "sw_audit_info", "Audit Information"},
    {COMP_SW_CHROOTFS, "sw_chrootfs", "Alternate Root File System"},
    {COMP_LAST, "last", "Invalid Component"},
};

}  // extern "C"

namespace {

// Rows of the single-bit classes come first, bit n in row n; the extended
// classes follow them.
constexpr int kSingleBitClasses = 15;

// Numbers above EVT_SANE_TYPE_MAX fall back to row 0. The cast to unsigned makes a negative number
// very large, so one comparison covers both ends.
const type_info_t& type_row(evt_type_t type) {
    unsigned t = static_cast<unsigned>(type);
    return type_info_table[t > EVT_SANE_TYPE_MAX ? 0 : t];
}

// Turns a component type into an index for components and component_type_xlat. COMP_LAST, larger
// and negative numbers all give 0, the undefined row; with COMP_LAST at 110, 109 stays 109 while
// 110 and -1 become 0.
unsigned comp_index(component_type_t type) {
    unsigned t = static_cast<unsigned>(type);
    return t >= COMP_LAST ? 0 : t;
}

// Finds the row of a class value in two ways: extended classes by their exact value, the others by
// the position of their lowest set bit.
const class_types_t& class_row(int classid) {
    // The upper bound keeps values above the last extended class out of the exact search; they are
    // resolved by their lowest bit below.
    if ((classid & EVT_EXT_CLASS) != 0 && classid <= EVT_FEDMGR_CLASS) {
        // Starts behind the single-bit rows, so a new single-bit class placed before them has to
        // raise kSingleBitClasses too. If no row matches, control goes on to the bit lookup.
        for (int i = kSingleBitClasses; i < EVT_NUM_CLASSES; i++)
            if (classes[i].evt_class == classid) return classes[i];
    }
    // The added bit keeps the argument from being zero, for which __builtin_ctz has no defined
    // result, and limits how high the index can get. If several bits are set the lowest one
    // decides: bits 1 and 7 together give row 1, the alert class.
    int bit = __builtin_ctz(static_cast<unsigned>(classid) | EVT_EXT_CLASS);
    return classes[bit];
}

// Negative states and those above ALERT_LAST are sent to the ALERT_LAST row, so the index stays
// inside the table. Unlike the component lookup, this one falls back to the last row, not the
// first.
const alert_states_t& alert_row(int state) {
    return alerts[(state < 0 || state > ALERT_LAST) ? ALERT_LAST : state];
}

}  // namespace

extern "C" {

// The reverse of evt_type_string_to_type for the types the table names. A number out of range
// gives the name in row 0, so the result does not tell a bad number from type 0.
const char* evt_type_to_type_string(evt_type_t type) { return type_row(type).type_str; }

// Also used by node_evt_to_str for node events without a wording of their own.
const char* evt_type_to_description(evt_type_t type) { return type_row(type).description; }

// Compares the name with each row in turn, so the time grows with the table. The match is exact,
// including upper and lower case, and if two rows shared a name the lower number would win.
evt_type_t evt_type_string_to_type(const char* s) {
    // strcmp must not be given a null pointer, so a missing name is answered like an unknown one.
    if (s == nullptr) return EVT_UNKNOWN;
    // Starts at 1 because row 0 is the fallback for bad numbers; its name is not searched for.
    // Each row up to EVT_SANE_TYPE_MAX needs a type_str that is not null, since strcmp reads it
    // unchecked.
    for (int i = 1; i <= EVT_SANE_TYPE_MAX; i++)
        if (std::strcmp(type_info_table[i].type_str, s) == 0) return static_cast<evt_type_t>(i);
    return EVT_UNKNOWN;
}

// Names one class only: for a value with several class bits set, it is the class of the lowest
// bit.
const char* evt_class_to_type_string(int classid) { return class_row(classid).class_str; }

// Chooses its row as evt_class_to_type_string does, so the two texts describe the same class even
// for a combined value.
const char* evt_class_to_string(int classid) { return class_row(classid).description; }

// A state out of range yields "alert_last", the identifier of the closing row.
const char* evt_alert_state_to_type_string(int state) { return alert_row(state).state_str; }

// Both ALERT_UNDEFINED and states out of range read "Invalid" here; only the identifier from
// evt_alert_state_to_type_string tells them apart.
const char* evt_alert_state_to_string(int state) { return alert_row(state).description; }

// Gives the identifier with its "comp_" prefix, while component_type_to_description gives the name
// without it: "comp_hw_disk" here, "hw_disk" there.
const char* component_type_to_type_string(component_type_t type) {
    return components[comp_index(type)].type_str;
}

// Despite its name this returns the short column; the wording for people comes from
// component_type_to_long_desc.
const char* component_type_to_description(component_type_t type) {
    return component_type_xlat[comp_index(type)].short_desc;
}

// Never returns null, as the index stays inside a table whose texts are all set;
// obj_statechange_str appends the result without a check.
const char* component_type_to_long_desc(component_type_t type) {
    return component_type_xlat[comp_index(type)].long_desc;
}

// The low 16 bits of the result are zero, which leaves room for evt_to_keycode to add its severity
// mark. Unknown types give 0.
qel_u32 component_type_to_keycode(component_type_t type) {
    return components[comp_index(type)].keycode;
}

// Reduces a record's class bits to those worth showing. A record marked for both sysmgr and alert
// comes out as alert, and several remaining bits are returned together, not reduced to one.
int evt_get_class_info(evt_t* e) {
    // Removes the bits that say which daemon the event is posted to and anything above the low 16
    // bits. The complement binds tighter than the two masks, so both apply to evt_class.
    int cls = e->evt_class & ~(EVT_SYSMGR_CLASS | EVT_TOCSVR_CLASS | EVT_CACHESVR_CLASS) & 0xFFFF;
    // An event whose only marks were the removed ones would have no class left, so it counts as a
    // notification: a class of sysmgr alone returns EVT_NOTIFY_CLASS.
    return cls == 0 ? EVT_NOTIFY_CLASS : cls;
}

}  // extern "C"
