/*
 * Service keycodes: the number a service engineer looks an event up by. A
 * keycode is the component type in the upper 16 bits and a sequence number
 * within that component type below; each row carries the service texts of
 * its event type.
 */
#include <cstddef>

#include "evt_catalogue.h"

namespace {

// Maps events to service keycodes and holds the service texts that go with them. The helper here
// packs a component type and a sequence number, so component 3 with sequence 2 gives 0x00030002.
// Most events are looked up by type in the table, which ends at keycode 0. A component state
// change instead takes its upper bits from the component named in the record and its low byte from
// the severity, provided the record is long enough to name one.
constexpr qel_u32 kc(component_type_t comp, qel_u32 seq) {
    return (static_cast<qel_u32>(comp) << 16) | seq;
}

// Low byte of a state-change keycode: severity worse than degraded, or not.
constexpr qel_u32 statechange_severe = 0xFA;
// The table's sequence numbers end at 7, well clear of both low bytes. A row numbered 0xDE or 0xFA
// would share its keycode with a state change of the same component.
constexpr qel_u32 statechange_mild = 0xDE;

}  // namespace

extern "C" {

// Searched from the top, so the first row of a type wins and a second one would never be found.
// Sequence numbers must stay unique within a component and fit in 16 bits, or they would spill
// into the component part. The row with keycode 0 ends the search and must stay last.
const keycode_types_t keycodes[] = {
    {kc(COMP_SW_PORT, 1), EVT_FW_COREDUMP, "Firmware COREDUMP: recovered file %s from %s",
     "A port's firmware stopped and left a core file", "Send the core file to service", "", "",
     ""},
    {kc(COMP_SW_PORT, 2), EVT_PORT_SHUTDOWN_CORES,
     "Port %u:%u:%u shut down after repeated firmware cores",
     "The port's firmware failed repeatedly and the port was taken offline",
     "Replace the adapter or contact service", "", "", ""},
    {kc(COMP_SW_PORT, 3), EVT_HOST_PORT_CRC_ERRORS,
     "Host Port %u:%u:%u experienced over 50 CRC errors (%u) in 24 hours",
     "Frames from the host arrive damaged", "Check the cable, transceiver and switch port", "",
     "", ""},
    {kc(COMP_SW_PORT, 4), EVT_RCIP_PORT_CRC_ERRORS,
     "RCIP Port %u:%u:%u experienced over 50 CRC errors (%u) in 24 hours",
     "Frames on the remote-copy link arrive damaged",
     "Check the cable, transceiver and network path", "", "", ""},
    {kc(COMP_SW_PORT, 5), EVT_TCP_EXCESSIVE_ERRORS,
     "Port %u:%u:%u experienced excessive TCP errors (%u) in 24 hours",
     "The port's TCP connections see many errors", "Check the network path of the port", "", "",
     ""},
    {kc(COMP_SW_PORT, 6), EVT_TCP_EXCESSIVE_RETRANSMITS,
     "Port %u:%u:%u experienced excessive TCP retransmits (%u) in 24 hours",
     "The port's TCP connections lose many segments", "Check the network path of the port", "",
     "", ""},
    {kc(COMP_SW_PORT, 7), EVT_SAS_CONNECTED_SATA_DRIVE,
     "Port %u:%u:%u, unsupported SATA drive detected at SAS address %llX",
     "A SATA drive is attached where only SAS drives are supported", "Replace the drive", "", "",
     ""},
    {kc(COMP_SW_OS, 1), EVT_UPDATE_STAGED, "An Update is Available",
     "A software update has been staged on the system", "Install the update", "", "", ""},
    {kc(COMP_SW_OS, 2), EVT_UPDATE_STATUS, "Update %s %s", "Progress of a software update",
     "None", "", "", ""},
    {kc(COMP_HW_NODE, 1), EVT_NODE_DOWN, "Node %u is offline", "A node left the cluster",
     "Check the node's power and console", "", "", ""},
    {kc(COMP_HW_NODE, 2), EVT_CPUMEM_CECC_LIMIT,
     "Node %u CPU memory correctable ECC errors exceeded the limit of %u in 24 hours",
     "A memory module of the node is wearing out", "Replace the memory module", "", "", ""},
    {kc(COMP_HW_NODE, 3), EVT_NODE_PCIE_LINK, "Node %u PCIe link trained at width x%u, expected x%u",
     "A PCIe link of the node runs below its width", "Reseat or replace the adapter", "", "", ""},
    {kc(COMP_HW_DISK, 1), EVT_DSKFAIL, "Disk %s failed", "A physical disk failed",
     "Replace the disk", "", "", ""},
    {kc(COMP_HW_DISK, 2), EVT_SED_WRONG_SYSTEM,
     "Self-encrypting disk %u (WWN %016llX) belongs to another system",
     "The disk is locked with another system's key", "Remove the disk or erase it", "", "", ""},
    {kc(COMP_HW_BATTERY, 1), EVT_BAT_EXPIRED, "Battery %s has expired",
     "A node battery is past its service life", "Replace the battery", "", "", ""},
    {kc(COMP_SW_SYSTEM, 1), EVT_SYS_OVERTEMP, "Node %u temperature %d C exceeds the system limit",
     "The system runs too hot", "Check the room temperature and the fans", "", "", ""},
    {kc(COMP_SW_SYSTEM, 2), EVT_THERM_CLUS_SHUTDOWN,
     "Node %u temperature %d C: shutting down the cluster",
     "The system shut itself down to protect the hardware",
     "Cool the room and check the fans before restarting", "", "", ""},
    {kc(COMP_SW_PROCESS, 1), EVT_FORK_FAIL, "Process %s failed to fork: error %lld",
     "A process could not start a child process", "Check the node's memory and process count", "",
     "", ""},
    {kc(COMP_SW_PROCESS, 2), EVT_PROCESS_UNRESPONSIVE, "Process %s is not responding",
     "A system process stopped answering", "Contact service", "", "", ""},
    {0, EVT_UNKNOWN, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Returns 0 for types without a row, EVT_UNKNOWN among them, because the loop stops before testing
// the last row.
qel_u32 evt_type_to_keycode(evt_type_t type) {
    for (const keycode_types_t* k = keycodes; k->keycode != 0; k++)
        if (k->e_type == type) return k->keycode;
    return 0;
}

// The length test covers the header's total_len up to the end of sc_comptype, the only payload
// field read here. The fields behind it may be missing without changing the result.
qel_u32 evt_to_keycode(evt_t* e) {
    const size_t comptype_end =
        offsetof(evt_obj_statechange_t, sc_comptype) + sizeof(evt_obj_statechange_t::sc_comptype);
    // A state change is keyed by the component that changed; a record too
    // short to name it, or with a length no record has, is keyed by its type
    // like any other.
    if (e->type != EVT_COMP_STATE_CHANGE || e->total_len < comptype_end || e->total_len > MAX_EVENT_LEN)
        return evt_type_to_keycode(static_cast<evt_type_t>(e->type));
    // Reads the record in place without a copy, which relies on the length test above.
    const auto* sc = reinterpret_cast<const evt_obj_statechange_t*>(e);
    // A component number outside the known range yields keycode 0, so such a state change ends up
    // as 0xFA or 0xDE alone.
    const qel_u32 comp = component_type_to_keycode(static_cast<component_type_t>(sc->sc_comptype));
    // Clears the low byte and puts the severity mark there. Lower severity numbers are the worse
    // ones: a disk, component 31, gives 0x001F00FA below EVT_SEV_DEGRADED and 0x001F00DE
    // otherwise.
    return (comp & ~0xFFu) |
           (e->severity < EVT_SEV_DEGRADED ? statechange_severe : statechange_mild);
}

}  // extern "C"
