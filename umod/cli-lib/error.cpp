/* Error information records: the catalogue, the builders, validation and
 * rendering of the message. */
#include "errinfo.h"

#include "qel_osdep.h"

#include <unistd.h>

#include <cstdarg>
#include <cstddef>

// Builds error records made of a code and up to five text parameters, checks them against a
// catalogue and renders them as messages. A record is reset, given its parameters in the order the
// message uses them, and then given its code; errinfo_set compares the number of parameters with
// the catalogue row. A record that fails a check is wiped to ERR_UNKNOWN, or stops the program on
// a development system. The typed variants turn their value into text, add it as the last
// parameter and then set the code, and those ending in _txt also render the message into the
// caller's buffer.
static_assert(sizeof(err_type_t) == 4);
static_assert(sizeof(err_parm_t) == 64);
// A 4-byte count and five parameters of 64 bytes: 4 + 5 * 64 = 324. The code in front brings the
// whole record to 328. Records may cross process boundaries, so a change of layout breaks both
// sides unless they are rebuilt together.
static_assert(sizeof(err_parms_t) == 324);
static_assert(sizeof(err_info_t) == 328);
static_assert(offsetof(err_info_t, code) == 0);
static_assert(offsetof(err_info_t, parms) == 4);
static_assert(offsetof(err_info_t, parms.count) == 4);
static_assert(offsetof(err_info_t, parms.parm) == 8);

// Indexed directly by error code, so each row must stand at the position of its code. The rows for
// 58 and 155 fill numbers that have no named constant here; removing one would shift all later
// messages. The second field must equal the number of %s in the format, and a format may use no
// other conversion, since errinfo_get_textstr passes only strings.
extern "C" const err_defn_t err_defn_table[] = {
    {ERR_UNKNOWN, 0, "Unknown error"},
    {ERR_QEL_PR_INVALID_STATE, 0, "The persistent repository is not in a usable state\n"},
    {ERR_QEL_HOST_NONAME, 0, "No host name given\n"},
    {ERR_QEL_HOST_NOTFOUND, 1, "Host %s not found\n"},
    {ERR_QEL_HOST_EXISTS, 2, "Host %s already exists with path %s\n"},
    {ERR_QEL_HOST_INSET, 2, "Host %s is a member of host set %s\n"},
    {ERR_QEL_HOST_INUSE, 2, "Host %s is in use by %s\n"},
    {ERR_QEL_HOST_NOSPACE, 0, "No space left for another host\n"},
    {ERR_QEL_HOST_CHAP_MINLEN, 1, "CHAP secret must be at least %s characters long\n"},
    {ERR_QEL_HOST_CHAP_NOSECRET, 0, "No CHAP secret given\n"},
    {ERR_QEL_HOST_CHAP_SECRETSMATCH, 0, "Host CHAP secret and target CHAP secret must differ\n"},
    {ERR_QEL_HOST_TARGETCHAP_MINLEN, 1, "Target CHAP secret must be at least %s characters long\n"},
    {ERR_QEL_HOST_TARGETCHAP_ONLY, 0, "A target CHAP secret cannot be set without a host CHAP secret\n"},
    {ERR_QEL_HOST_NOCHAP, 1, "Host %s has no CHAP secret\n"},
    {ERR_QEL_HOST_SETDESCPR_FAILED, 1, "Failed to store the descriptors of host %s\n"},
    {ERR_QEL_HOSTPATH_NONAME, 0, "No host path given\n"},
    {ERR_QEL_HOSTPATH_NOTFOUND, 1, "Host path %s not found\n"},
    {ERR_QEL_HOSTPATH_EXISTS, 3, "Path %s is already assigned to host %s (%s)\n"},
    {ERR_QEL_HOSTPATH_INUSE, 1, "Host path %s is in use\n"},
    {ERR_QEL_HOSTPATH_DUPLICATE, 1, "Host path %s is given more than once\n"},
    {ERR_QEL_HOST_PERSONA_BAD, 1, "Invalid host persona %s\n"},
    {ERR_QEL_HOST_PERSONA_LUN0, 1, "Host persona %s does not allow LUN 0 to be exported\n"},
    {ERR_QEL_HOST_PERSONA_PELUN, 1, "Host persona %s requires a peripheral LUN\n"},
    {ERR_QEL_HOST_PERSONA_SUBLUN, 0, "Host persona does not support sub-LUNs\n"},
    {ERR_QEL_OBJECT_NOTFOUND, 1, "Object %s not found\n"},
    {ERR_QEL_OBJDESC_TABLE_INVALID, 0, "Object descriptor table is not valid\n"},
    {ERR_QEL_OBJDESC_GET_FAILED, 2, "Failed to get descriptor %s of object %s\n"},
    {ERR_QEL_OBJDESC_SET_FAILED, 3, "Failed to set descriptor %s of object %s: %s\n"},
    {ERR_QEL_OBJDESC_RM_FAILED, 3, "Failed to remove descriptor %s of object %s: %s\n"},
    {ERR_QEL_INTERNAL_ERROR, 1, "Internal error: %s\n"},
    {ERR_QEL_LOCATESYS_INVTIME, 1, "Invalid time for locating the system: %s\n"},
    {ERR_QEL_GET_DOMAIN_FAILED, 1, "Failed to get domain %s\n"},
    {ERR_QEL_DOMAIN_NOTFOUND, 1, "Domain %s not found\n"},
    {ERR_QEL_DOMAIN_NOPERM, 0, "Permission denied in this domain\n"},
    {ERR_QEL_SYSMGR_SHUTTING_DOWN, 0, "System manager is shutting down\n"},
    {ERR_QEL_SYSMGR_UPGRADE, 0, "System manager is being upgraded - try this command later\n"},
    {ERR_QEL_SYSMGR_INIT, 0, "System manager is still initializing - try this command later.\nUse 'showsysmgr' to see the current system state."},
    {ERR_QEL_SYSMGR_POWERFAIL, 0, "System manager is handling a power failure\n"},
    {ERR_QEL_NETCC_INIT, 0, "Network cluster communication is still initializing\n"},
    {ERR_QEL_VVBLOCK_ONGOING, 0, "A volume block operation is in progress\n"},
    {ERR_QEL_ZRIPC_NOHANDLER, 1, "Could not find request handler: %s\n"},
    {ERR_QEL_ZRIPC_REQUESTFAILED, 1, "zripc_request failed: %s\n"},
    {ERR_QEL_ZRIPC_LISTENFAILED, 1, "zripc_listen failed: %s\n"},
    {ERR_QEL_ZRIPC_READREPLYFAILED, 1, "zripc_read_reply: %s\n"},
    {ERR_QEL_ZRIPC_TRANSPORTERR, 1, "Zorn IPC transport error: %s\n"},
    {ERR_QEL_NAME_INVALID_LEN, 1, "Name %s has an invalid length\n"},
    {ERR_QEL_NAME_INVALID_DASH, 1, "Name %s must not begin with a dash\n"},
    {ERR_QEL_NAME_INVALID_CHAR, 2, "Name %s contains the invalid character %s\n"},
    {ERR_QEL_DESC_INVALID_LEN, 1, "Description %s has an invalid length\n"},
    {ERR_QEL_DESC_INVALID_CHAR, 2, "Description %s contains the invalid character %s\n"},
    {ERR_API_INVALID_PARAM, 1, "Invalid parameter: %s\n"},
    {ERR_API_GETHOST_FAILED, 0, "Failed to get the host\n"},
    {ERR_API_HOST_GETPERSONA_FAILED, 0, "Failed to get the host persona\n"},
    {ERR_API_SETHOST_FAILED, 0, "Failed to change the host\n"},
    {ERR_API_CREATEHOST_FAILED, 0, "Failed to create the host\n"},
    {ERR_API_ADDPATH_FAILED, 0, "Failed to add the host path\n"},
    {ERR_API_REMOVEHOST_FAILED, 0, "Failed to remove the host\n"},
    {ERR_API_REMOVEPATH_FAILED, 0, "Failed to remove the host path\n"},
    {static_cast<err_type_t>(58), 0, "Unknown error\n"},
    {ERR_API_VV_ADM_GROW_FAIL, 0, "Failed to grow the volume's admin space\n"},
    {ERR_API_VV_ADM_NO_R1, 0, "No space left on the snapshot table volume\n"},
    {ERR_API_VV_BAD_SNAP_STAT, 0, "Invalid snapshot state\n"},
    {ERR_API_VV_LD_RD, 0, "Logical disk read failed\n"},
    {ERR_API_VV_LD_WRT, 0, "Logical disk write failed\n"},
    {ERR_API_VV_BAD_META, 0, "Volume meta data is corrupted\n"},
    {ERR_API_ZR_NODE_DOWN, 0, "A node went down during the operation\n"},
    {ERR_API_TE_DATAUNAVAIL, 0, "Data unavailable\n"},
    {ERR_API_TE_DATACORRUPT, 0, "Data corruption\n"},
    {ERR_API_TE_INUSE, 0, "Resource in use\n"},
    {ERR_API_TE_NOSPACE, 0, "Out of space\n"},
    {ERR_API_VV_LOCKED_ERROR, 1, "Volume %s is locked\n"},
    {ERR_API_PROMOTE_VVCOPY_FAILED, 1, "Failed to promote volume copy %s\n"},
    {ERR_API_PROMOTESV_FAILED, 1, "Failed to promote snapshot %s\n"},
    {ERR_API_CREATESV_FAILED, 1, "Failed to create snapshot %s\n"},
    {ERR_API_UPDATE_SNAPSPACE_FAILED, 1, "Failed to update the snapshot space of %s\n"},
    {ERR_API_CREATE_VVCOPY_FAILED, 1, "Failed to create volume copy %s\n"},
    {ERR_API_PROMOTE_VVCOPY_INV_PARAM, 1, "Invalid parameter for promoting volume copy: %s\n"},
    {ERR_API_PROMOTESV_INV_PARAM, 1, "Invalid parameter for promoting snapshot: %s\n"},
    {ERR_API_CREATESV_INV_PARAM, 1, "Invalid parameter for creating snapshot: %s\n"},
    {ERR_API_UPDATE_SNAPSPACE_INV_PARAM, 1, "Invalid parameter for updating snapshot space: %s\n"},
    {ERR_API_CREATE_VVCOPY_INV_PARAM, 1, "Invalid parameter for creating volume copy: %s\n"},
    {ERR_API_TASK_CREATION_FAILED, 0, "Failed to create the task\n"},
    {ERR_API_CHANGE_HOSTCAP_HIDDEN, 1, "Host capability %s is hidden and cannot be changed\n"},
    {ERR_API_CHANGE_HOSTCAP_ERROR, 1, "Failed to change host capability %s\n"},
    {ERR_API_GETSET_FAILED, 0, "Failed to get the set\n"},
    {ERR_API_SETSET_FAILED, 0, "Failed to change the set\n"},
    {ERR_API_CREATESET_FAILED, 0, "Failed to create the set\n"},
    {ERR_API_REMOVESET_FAILED, 0, "Failed to remove the set\n"},
    {ERR_API_REMOVEVV_FAILED, 0, "Failed to remove the volume\n"},
    {ERR_API_REMOVEVV_PARTIAL_SUCCESS, 0, "Some of the volumes could not be removed\n"},
    {ERR_API_GET_RCOPY_FAILED, 1, "Failed to get remote copy information: %s\n"},
    {ERR_API_SHOWCIM_FAILED, 0, "Failed to show the CIM server state\n"},
    {ERR_API_STOPCIM_STOPPED, 0, "The CIM server is already stopped\n"},
    {ERR_API_STOPCIM_FAILED, 0, "Failed to stop the CIM server\n"},
    {ERR_API_SETCIM_FAILED, 0, "Failed to change the CIM server settings\n"},
    {ERR_API_WRITECIM_FAILED, 0, "Failed to write the CIM server configuration\n"},
    {ERR_API_READCIM_FAILED, 0, "Failed to read the CIM server configuration\n"},
    {ERR_API_READCIM_INCOMPLETE, 0, "The CIM server configuration is incomplete\n"},
    {ERR_API_CIMCONFIG_INVALID, 0, "Invalid CIM server configuration\n"},
    {ERR_API_CIMCONFIG_PORT_INVALID, 0, "Invalid CIM server port\n"},
    {ERR_API_CIMCONFIG_NOCHANGE, 0, "The CIM server configuration is unchanged\n"},
    {ERR_API_CIMCONFIG_PORT_CONFLICT, 0, "The CIM server port conflicts with another service\n"},
    {ERR_API_CIMCONFIG_DISABLE_CONFLICT, 0, "The CIM server protocols cannot all be disabled\n"},
    {ERR_API_CIMCONFIG_ERROR, 0, "CIM server configuration error\n"},
    {ERR_API_CREATETEMPLATE_FAILED, 1, "Failed to create template %s\n"},
    {ERR_API_SYSINFO_CLISTART_FAILED, 1, "Failed to start the command line for system information: %s\n"},
    {ERR_API_TEMPL_ADMIN_NOT_AVAILABLE, 0, "Template administration is not available\n"},
    {ERR_API_TEMPL_PR_PROBLEM, 0, "The template table of the persistent repository has a problem\n"},
    {ERR_API_TEMPL_PR_UNKNOWN_STATE, 0, "The template table of the persistent repository is in an unknown state\n"},
    {ERR_API_TEMPL_UNAVAILABLE, 0, "Templates are not available\n"},
    {ERR_API_TEMPL_TABLE_UNAVAILABLE, 0, "The template table is not available\n"},
    {ERR_API_TEMPL_DOES_NOT_EXIST, 1, "Template %s does not exist\n"},
    {ERR_API_TEMPL_ALREADY_EXISTS, 1, "Template %s already exists\n"},
    {ERR_API_TEMPL_READ_ERROR, 0, "Failed to read the template\n"},
    {ERR_API_TEMPL_WRITE_ERROR, 0, "Failed to write the template\n"},
    {ERR_API_TEMPL_REMOVE_ERROR, 0, "Failed to remove the template\n"},
    {ERR_API_TEMPL_MODIFY_ERROR, 0, "Failed to modify the template\n"},
    {ERR_API_TEMPL_DP_ACCESS_CONFLICT, 0, "The template's access settings conflict\n"},
    {ERR_API_TEMPL_INVALID_VALUE, 0, "Invalid template value\n"},
    {ERR_API_TEMPL_INVALID_NAME, 0, "Invalid template name\n"},
    {ERR_API_TEMPL_INVALID_DESCRIPTION, 0, "Invalid template description\n"},
    {ERR_API_TEMPL_INVALID_TYPE, 0, "Invalid template type\n"},
    {ERR_API_TEMPL_INVALID_FIELD, 0, "Invalid template field\n"},
    {ERR_API_TEMPL_INVALID_PROPERTY, 0, "Invalid template property\n"},
    {ERR_API_TEMPL_VOL_SIZE_TOO_BIG, 1, "Template volume size is too big: %s\n"},
    {ERR_API_TEMPL_VOL_SIZE_TOO_SMALL, 1, "Template volume size is too small: %s\n"},
    {ERR_API_TASK_NOT_FOUND, 1, "Task %s not found\n"},
    {ERR_API_PR_ITERATION_FAILED, 2, "Failed to walk table %s of the persistent repository: %s\n"},
    {ERR_API_INVALID_MCALL_HDR, 0, "Invalid management call header\n"},
    {ERR_API_TASK_NOT_CANCELABLE, 1, "Task %s cannot be cancelled\n"},
    {ERR_API_TASK_INACTIVE, 1, "Task %s is not active\n"},
    {ERR_API_TASK_CANCEL_FAILED, 2, "Failed to cancel task %s: %s\n"},
    {ERR_API_TASK_REMOVE_FAILED, 1, "Failed to remove task %s\n"},
    {ERR_API_PR_TABLE_INVALID, 0, "Invalid persistent repository table\n"},
    {ERR_API_PR_KEY_INVALID, 0, "Invalid persistent repository key\n"},
    {ERR_API_PR_READ_FAILED, 0, "Failed to read from the persistent repository\n"},
    {ERR_API_PR_WRITE_FAILED, 0, "Failed to write to the persistent repository\n"},
    {ERR_API_SYSDESC_SET_FAILED, 0, "Failed to set the system description\n"},
    {ERR_API_SYSDESC_GET_FAILED, 0, "Failed to get the system description\n"},
    {ERR_API_HOST_CHAP_ASCII_LEN, 0, "A text CHAP secret must be 12 to 16 characters long\n"},
    {ERR_API_HOST_CHAP_HEX_LEN, 0, "A hexadecimal CHAP secret must be 32 digits long\n"},
    {ERR_API_HOST_CHAP_ASCII_INVALID, 0, "The text CHAP secret contains an invalid character\n"},
    {ERR_API_HOST_CHAP_HEX_INVALID, 0, "The hexadecimal CHAP secret contains an invalid digit\n"},
    {ERR_API_CPG_INVALID_NAME_LEN, 1, "Common provisioning group name %s has an invalid length\n"},
    {ERR_API_CPG_NOT_FOUND, 1, "Common provisioning group %s not found\n"},
    {ERR_API_CPG_MCALL_ALLOC_FAILED, 0, "Failed to allocate a management call for the common provisioning group\n"},
    {ERR_API_CPG_MEM_ALLOC_FAILED, 0, "Failed to allocate memory for the common provisioning group\n"},
    {ERR_API_MCALL_SHOW_CPG_FAILED, 1, "Failed to show common provisioning group %s\n"},
    {ERR_API_MCALL_CREATE_CPG_FAILED, 1, "Failed to create common provisioning group %s\n"},
    {ERR_API_MCALL_SET_CPG_FAILED, 1, "Failed to change common provisioning group %s\n"},
    {ERR_API_MCALL_REMOVE_CPG_FAILED, 1, "Failed to remove common provisioning group %s\n"},
    {ERR_QEL_SYSMGR_FAKEGLTAB, 0, "System manager is running with a substitute global table\n"},
    {ERR_API_MCALL_SHOW_LD_FAILED, 1, "Failed to show logical disk %s\n"},
    {ERR_API_MCALL_SHOW_VV_FAILED, 1, "Failed to show volume %s\n"},
    {ERR_API_MCALL_SHOW_VVMAP_FAILED, 1, "Failed to show the map of volume %s\n"},
    {static_cast<err_type_t>(155), 0, "Unknown error\n"},
    {ERR_LAST, 0, "Invalid error"},
};

// Codes run from 0 to ERR_LAST inclusive, hence the + 1. This catches a missing or extra row at
// compile time, but not two rows that are swapped; errinfo_init checks the order at run time.
static_assert(sizeof(err_defn_table) / sizeof(err_defn_table[0]) == ERR_LAST + 1);

namespace {

/* Present on development systems: a malformed error record stops the
 * program there instead of degrading to "Unknown error". */
constexpr const char DEVELOPER_MARKER[] = "/etc/orin/DEVELOPER";

// Size of the local buffers for the invalid-count message and for the caller's text in
// errinfo_set_internal.
constexpr int INVALID_TEXT_LEN = 512;

// Leaves a valid, empty record. Only the first byte of each parameter is cleared, which is enough
// to make it read as an empty string; the bytes behind it keep their old contents.
void clear_record(err_info_t *errinfo)
{
    errinfo->code = ERR_UNKNOWN;
    errinfo->parms.count = 0;
    for (err_parm_t &p : errinfo->parms.parm)
        p.value[0] = '\0';
}

// Common end of the failed checks. Without the marker file the text is dropped and the caller sees
// only ERR_UNKNOWN, with the parameters gathered so far gone as well.
void handle_invalid_err(err_info_t *errinfo, const char *text)
{
    // The text goes in as an argument and not as the format, so a percent sign in it is not taken
    // for a conversion.
    if (access(DEVELOPER_MARKER, F_OK) == 0)
        qel_panic("%s", text);
    clear_record(errinfo);
}

// The code is passed by value, so the message can still name it although the record is wiped
// afterwards.
void handle_invalid_count(err_info_t *errinfo, int code)
{
    char text[INVALID_TEXT_LEN];
    qel_snprintf(text, sizeof text, "Invalid number of error parameters for error code %d\n", code);
    handle_invalid_err(errinfo, text);
}

bool code_in_range(err_type_t code)
{
    // The unsigned cast covers both ends with one comparison: -1 becomes 4294967295 and fails.
    // ERR_LAST itself is out of range too; its row only closes the table and cannot be set as a
    // code.
    return static_cast<unsigned>(code) < static_cast<unsigned>(ERR_LAST);
}

// Turns a value into text and hands it to errinfo_add_parm, so the limit on the number of
// parameters is checked in one place for all types.
template <typename... Args>
void add_formatted(err_info_t *errinfo, const char *format, Args... args)
{
    // As large as one stored parameter. The longest results of the callers fit easily: 10
    // characters for %u, 11 for %d with its sign and 16 for a WWN.
    char text[ERR_PARMLEN];
    qel_snprintf(text, sizeof text, format, args...);
    errinfo_add_parm(errinfo, text);
}

/* Parameter first, then the code (and the message). */
template <typename T>
err_type_t set_with(void (*add)(err_info_t *, T), err_info_t *errinfo, err_type_t code, T value)
{
    // The order matters: errinfo_set compares the count at once, so setting the code first would
    // find one parameter too few and wipe the record. Codes with several parameters get the
    // earlier ones through errinfo_add_parm_*. For ERR_QEL_HOST_EXISTS, add the host name and then
    // call errinfo_set_str with the path, which makes the count 2 as the catalogue asks.
    add(errinfo, value);
    return errinfo_set(errinfo, code);
}

// As set_with, but ends in errinfo_set_txt, so the message is rendered once the code has been
// checked.
template <typename T>
err_type_t set_txt_with(void (*add)(err_info_t *, T), char *errtxt, int buflen, err_info_t *errinfo,
                        err_type_t code, T value)
{
    add(errinfo, value);
    return errinfo_set_txt(errtxt, buflen, errinfo, code);
}

}  // namespace

extern "C" {

// Proves the two rules the rest relies on: row i describes code i, which allows plain indexing,
// and no row asks for more parameters than a record holds. The comparison is strict, so a row may
// ask for four at most although a record has room for five.
void errinfo_init(void)
{
    for (int i = 0; i <= ERR_LAST; i++) {
        QEL_ASSERT(err_defn_table[i].errcode == i);
        QEL_ASSERT(err_defn_table[i].parm_count < ERR_MAXPARMS);
    }
}

// Needed before a record is first used and before it is used again, because adding a parameter
// appends at the current count. If a record that already holds one parameter is given a second for
// a one-parameter code, the count is 2 and errinfo_set rejects it.
void errinfo_reset(err_info_t *errinfo)
{
    clear_record(errinfo);
}

// Returns the code that ended up in the record, which may differ from the one passed in: an
// unknown code or a wrong number of parameters gives ERR_UNKNOWN.
err_type_t errinfo_set(err_info_t *errinfo, err_type_t code)
{
    if (code_in_range(code))
        errinfo->code = code;
    else
        handle_invalid_err(errinfo, "Invalid error code\n");

    // ERR_UNKNOWN is not checked for its parameters, whether the caller asked for it or the range
    // check just put it there. Parameters already added then stay in the record, but the message
    // does not show them.
    if (errinfo->code == ERR_UNKNOWN)
        return ERR_UNKNOWN;

    // Setting ERR_QEL_HOST_NOTFOUND on an empty record compares 0 with 1 and ends as ERR_UNKNOWN,
    // so a message with a blank host name is not produced.
    if (errinfo->parms.count != err_defn_table[errinfo->code].parm_count)
        handle_invalid_count(errinfo, errinfo->code);
    // Read from the record again, since handle_invalid_count may have replaced the code.
    return errinfo->code;
}

// The other errinfo_add_parm_* functions end here. The new text goes into the slot given by the
// count, so the order of the calls decides which %s it fills.
void errinfo_add_parm(err_info_t *errinfo, const char *text)
{
    const int count = errinfo->parms.count;
    // The count is used as an index, so a negative one, as in a record that was not reset, is
    // refused as well as a full one. Slots 0 to 4 are valid; a count of 5 means the record is
    // full.
    if (count < 0 || count >= ERR_MAXPARMS) {
        // The whole record is wiped, not just the extra parameter refused. A code that needs
        // parameters then fails its count check as well.
        handle_invalid_err(errinfo, "Failed to add error parameter to errinfo; maximum number of "
                                    "parameter already reached.\n");
        return;
    }
    // The limit is the size of the slot, so a longer text is cut instead of running into the next
    // parameter.
    qel_strncpy(errinfo->parms.parm[count].value, text, ERR_PARMLEN);
    errinfo->parms.count = count + 1;
}

void errinfo_add_parm_str(err_info_t *errinfo, const char *value)
{
    errinfo_add_parm(errinfo, value);
}

void errinfo_add_parm_u32(err_info_t *errinfo, qel_u32 value)
{
    add_formatted(errinfo, "%u", value);
}

void errinfo_add_parm_int(err_info_t *errinfo, int value)
{
    add_formatted(errinfo, "%d", value);
}

// Gives 16 upper-case digits with leading zeros, so 0x1A becomes 000000000000001A.
void errinfo_add_parm_wwn(err_info_t *errinfo, qel_u64 value)
{
    add_formatted(errinfo, "%016llX", static_cast<unsigned long long>(value));
}

// A zero character gives an empty parameter, which still counts as one. The hexchar form shows
// such unprintable values.
void errinfo_add_parm_char(err_info_t *errinfo, char value)
{
    add_formatted(errinfo, "%c", value);
}

void errinfo_add_parm_hexchar(err_info_t *errinfo, char value)
{
    // The step through unsigned char stops sign extension: where char is signed, byte 0xE9 would
    // otherwise print as 0xffffffe9 instead of 0xe9. A newline gives 0x0a.
    add_formatted(errinfo, "0x%02x", static_cast<unsigned>(static_cast<unsigned char>(value)));
}

// Adds the value as the last parameter and sets the code. On a freshly reset record this suits
// codes with exactly one parameter; the five typed forms below work the same way.
err_type_t errinfo_set_str(err_info_t *errinfo, err_type_t code, const char *value)
{
    return set_with(errinfo_add_parm_str, errinfo, code, value);
}

err_type_t errinfo_set_u32(err_info_t *errinfo, err_type_t code, qel_u32 value)
{
    return set_with(errinfo_add_parm_u32, errinfo, code, value);
}

err_type_t errinfo_set_int(err_info_t *errinfo, err_type_t code, int value)
{
    return set_with(errinfo_add_parm_int, errinfo, code, value);
}

err_type_t errinfo_set_wwn(err_info_t *errinfo, err_type_t code, qel_u64 value)
{
    return set_with(errinfo_add_parm_wwn, errinfo, code, value);
}

err_type_t errinfo_set_char(err_info_t *errinfo, err_type_t code, char value)
{
    return set_with(errinfo_add_parm_char, errinfo, code, value);
}

err_type_t errinfo_set_hexchar(err_info_t *errinfo, err_type_t code, char value)
{
    return set_with(errinfo_add_parm_hexchar, errinfo, code, value);
}

// Rendering follows the check, so a rejected record gives the text of ERR_UNKNOWN and not the
// message of the code asked for. The record is set even when there is no buffer to render into.
err_type_t errinfo_set_txt(char *errtxt, int buflen, err_info_t *errinfo, err_type_t code)
{
    const err_type_t set = errinfo_set(errinfo, code);
    errinfo_get_textstr(errtxt, buflen, errinfo);
    return set;
}

// For this and the typed forms below, the return value is that of errinfo_set, not the length of
// the text.
err_type_t errinfo_set_str_txt(char *errtxt, int buflen, err_info_t *errinfo, err_type_t code,
                               const char *value)
{
    return set_txt_with(errinfo_add_parm_str, errtxt, buflen, errinfo, code, value);
}

err_type_t errinfo_set_u32_txt(char *errtxt, int buflen, err_info_t *errinfo, err_type_t code,
                               qel_u32 value)
{
    return set_txt_with(errinfo_add_parm_u32, errtxt, buflen, errinfo, code, value);
}

err_type_t errinfo_set_int_txt(char *errtxt, int buflen, err_info_t *errinfo, err_type_t code,
                               int value)
{
    return set_txt_with(errinfo_add_parm_int, errtxt, buflen, errinfo, code, value);
}

err_type_t errinfo_set_wwn_txt(char *errtxt, int buflen, err_info_t *errinfo, err_type_t code,
                               qel_u64 value)
{
    return set_txt_with(errinfo_add_parm_wwn, errtxt, buflen, errinfo, code, value);
}

err_type_t errinfo_set_char_txt(char *errtxt, int buflen, err_info_t *errinfo, err_type_t code,
                                char value)
{
    return set_txt_with(errinfo_add_parm_char, errtxt, buflen, errinfo, code, value);
}

err_type_t errinfo_set_hexchar_txt(char *errtxt, int buflen, err_info_t *errinfo,
                                   err_type_t code, char value)
{
    return set_txt_with(errinfo_add_parm_hexchar, errtxt, buflen, errinfo, code, value);
}

void errinfo_get_textstr(char *errtxt, int buflen, err_info_t *errinfo)
{
    // Without a usable buffer nothing is written, which lets callers of the _txt forms pass a null
    // buffer when they need only the record.
    if (errtxt == nullptr || buflen <= 0)
        return;
    /* Only formats: the record is left as it is. A code outside the catalogue
     * reads as ERR_UNKNOWN, and each parameter is read no further than its own
     * 64 bytes, as a record may come from another process. */
    const err_type_t code = code_in_range(errinfo->code) ? errinfo->code : ERR_UNKNOWN;
    char parm[ERR_MAXPARMS][ERR_PARMLEN];
    for (int i = 0; i < ERR_MAXPARMS; i++)
        qel_strncpy(parm[i], errinfo->parms.parm[i].value, ERR_PARMLEN);
    // All five parameters are passed whatever the format uses; printf-style formatting ignores the
    // surplus. The stored count is not consulted, so unused slots matter only if a format has more
    // %s than the code has parameters. For ERR_QEL_HOST_EXISTS, parm[0] is the host and parm[1]
    // the path.
    qel_snprintf(errtxt, buflen, err_defn_table[code].formatstr, parm[0], parm[1], parm[2], parm[3], parm[4]);
}

// Formats in two steps and involves no error record: first the caller's text, then the catalogue
// message around it. With the format "bad state %d" and the value 7 the buffer receives "Internal
// error: bad state 7" and a newline.
void errinfo_set_internal(char *errtxt, int buflen, const char *format, ...)
{
    char text[INVALID_TEXT_LEN];
    va_list ap;
    va_start(ap, format);
    // Runs before the buffer is checked, so the arguments must match the format even when errtxt
    // is null. Text beyond the local buffer is cut before the prefix is added.
    qel_vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (errtxt == nullptr || buflen <= 0)
        return;
    qel_snprintf(errtxt, buflen, err_defn_table[ERR_QEL_INTERNAL_ERROR].formatstr, text);
}

}  // extern "C"
