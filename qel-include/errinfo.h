/* Structured error information carried by every management call: a code
 * from the error catalogue plus up to five text parameters, which the code's
 * format turns into the message shown to the user. */
#ifndef QEL_ERRINFO_H
#define QEL_ERRINFO_H

#include "qel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error catalogue. Codes 58 and 155 have rows but no name and are never set.
 * 32 bits wide; C++ fixes that so any received value can be held. */
typedef enum err_type
#ifdef __cplusplus
    : qel_i32
#endif
{
    ERR_UNKNOWN                        = 0,
    ERR_QEL_PR_INVALID_STATE           = 1,
    ERR_QEL_HOST_NONAME                = 2,
    ERR_QEL_HOST_NOTFOUND              = 3,
    ERR_QEL_HOST_EXISTS                = 4,
    ERR_QEL_HOST_INSET                 = 5,
    ERR_QEL_HOST_INUSE                 = 6,
    ERR_QEL_HOST_NOSPACE               = 7,
    ERR_QEL_HOST_CHAP_MINLEN           = 8,
    ERR_QEL_HOST_CHAP_NOSECRET         = 9,
    ERR_QEL_HOST_CHAP_SECRETSMATCH     = 10,
    ERR_QEL_HOST_TARGETCHAP_MINLEN     = 11,
    ERR_QEL_HOST_TARGETCHAP_ONLY       = 12,
    ERR_QEL_HOST_NOCHAP                = 13,
    ERR_QEL_HOST_SETDESCPR_FAILED      = 14,
    ERR_QEL_HOSTPATH_NONAME            = 15,
    ERR_QEL_HOSTPATH_NOTFOUND          = 16,
    ERR_QEL_HOSTPATH_EXISTS            = 17,
    ERR_QEL_HOSTPATH_INUSE             = 18,
    ERR_QEL_HOSTPATH_DUPLICATE         = 19,
    ERR_QEL_HOST_PERSONA_BAD           = 20,
    ERR_QEL_HOST_PERSONA_LUN0          = 21,
    ERR_QEL_HOST_PERSONA_PELUN         = 22,
    ERR_QEL_HOST_PERSONA_SUBLUN        = 23,
    ERR_QEL_OBJECT_NOTFOUND            = 24,
    ERR_QEL_OBJDESC_TABLE_INVALID      = 25,
    ERR_QEL_OBJDESC_GET_FAILED         = 26,
    ERR_QEL_OBJDESC_SET_FAILED         = 27,
    ERR_QEL_OBJDESC_RM_FAILED          = 28,
    ERR_QEL_INTERNAL_ERROR             = 29,
    ERR_QEL_LOCATESYS_INVTIME          = 30,
    ERR_QEL_GET_DOMAIN_FAILED          = 31,
    ERR_QEL_DOMAIN_NOTFOUND            = 32,
    ERR_QEL_DOMAIN_NOPERM              = 33,
    ERR_QEL_SYSMGR_SHUTTING_DOWN       = 34,
    ERR_QEL_SYSMGR_UPGRADE             = 35,
    ERR_QEL_SYSMGR_INIT                = 36,
    ERR_QEL_SYSMGR_POWERFAIL           = 37,
    ERR_QEL_NETCC_INIT                 = 38,
    ERR_QEL_VVBLOCK_ONGOING            = 39,
    ERR_QEL_ZRIPC_NOHANDLER            = 40,
    ERR_QEL_ZRIPC_REQUESTFAILED        = 41,
    ERR_QEL_ZRIPC_LISTENFAILED         = 42,
    ERR_QEL_ZRIPC_READREPLYFAILED      = 43,
    ERR_QEL_ZRIPC_TRANSPORTERR         = 44,
    ERR_QEL_NAME_INVALID_LEN           = 45,
    ERR_QEL_NAME_INVALID_DASH          = 46,
    ERR_QEL_NAME_INVALID_CHAR          = 47,
    ERR_QEL_DESC_INVALID_LEN           = 48,
    ERR_QEL_DESC_INVALID_CHAR          = 49,
    ERR_API_INVALID_PARAM              = 50,
    ERR_API_GETHOST_FAILED             = 51,
    ERR_API_HOST_GETPERSONA_FAILED     = 52,
    ERR_API_SETHOST_FAILED             = 53,
    ERR_API_CREATEHOST_FAILED          = 54,
    ERR_API_ADDPATH_FAILED             = 55,
    ERR_API_REMOVEHOST_FAILED          = 56,
    ERR_API_REMOVEPATH_FAILED          = 57,
    ERR_API_VV_ADM_GROW_FAIL           = 59,
    ERR_API_VV_ADM_NO_R1               = 60,
    ERR_API_VV_BAD_SNAP_STAT           = 61,
    ERR_API_VV_LD_RD                   = 62,
    ERR_API_VV_LD_WRT                  = 63,
    ERR_API_VV_BAD_META                = 64,
    ERR_API_ZR_NODE_DOWN               = 65,
    ERR_API_TE_DATAUNAVAIL             = 66,
    ERR_API_TE_DATACORRUPT             = 67,
    ERR_API_TE_INUSE                   = 68,
    ERR_API_TE_NOSPACE                 = 69,
    ERR_API_VV_LOCKED_ERROR            = 70,
    ERR_API_PROMOTE_VVCOPY_FAILED      = 71,
    ERR_API_PROMOTESV_FAILED           = 72,
    ERR_API_CREATESV_FAILED            = 73,
    ERR_API_UPDATE_SNAPSPACE_FAILED    = 74,
    ERR_API_CREATE_VVCOPY_FAILED       = 75,
    ERR_API_PROMOTE_VVCOPY_INV_PARAM   = 76,
    ERR_API_PROMOTESV_INV_PARAM        = 77,
    ERR_API_CREATESV_INV_PARAM         = 78,
    ERR_API_UPDATE_SNAPSPACE_INV_PARAM = 79,
    ERR_API_CREATE_VVCOPY_INV_PARAM    = 80,
    ERR_API_TASK_CREATION_FAILED       = 81,
    ERR_API_CHANGE_HOSTCAP_HIDDEN      = 82,
    ERR_API_CHANGE_HOSTCAP_ERROR       = 83,
    ERR_API_GETSET_FAILED              = 84,
    ERR_API_SETSET_FAILED              = 85,
    ERR_API_CREATESET_FAILED           = 86,
    ERR_API_REMOVESET_FAILED           = 87,
    ERR_API_REMOVEVV_FAILED            = 88,
    ERR_API_REMOVEVV_PARTIAL_SUCCESS   = 89,
    ERR_API_GET_RCOPY_FAILED           = 90,
    ERR_API_SHOWCIM_FAILED             = 91,
    ERR_API_STOPCIM_STOPPED            = 92,
    ERR_API_STOPCIM_FAILED             = 93,
    ERR_API_SETCIM_FAILED              = 94,
    ERR_API_WRITECIM_FAILED            = 95,
    ERR_API_READCIM_FAILED             = 96,
    ERR_API_READCIM_INCOMPLETE         = 97,
    ERR_API_CIMCONFIG_INVALID          = 98,
    ERR_API_CIMCONFIG_PORT_INVALID     = 99,
    ERR_API_CIMCONFIG_NOCHANGE         = 100,
    ERR_API_CIMCONFIG_PORT_CONFLICT    = 101,
    ERR_API_CIMCONFIG_DISABLE_CONFLICT = 102,
    ERR_API_CIMCONFIG_ERROR            = 103,
    ERR_API_CREATETEMPLATE_FAILED      = 104,
    ERR_API_SYSINFO_CLISTART_FAILED    = 105,
    ERR_API_TEMPL_ADMIN_NOT_AVAILABLE  = 106,
    ERR_API_TEMPL_PR_PROBLEM           = 107,
    ERR_API_TEMPL_PR_UNKNOWN_STATE     = 108,
    ERR_API_TEMPL_UNAVAILABLE          = 109,
    ERR_API_TEMPL_TABLE_UNAVAILABLE    = 110,
    ERR_API_TEMPL_DOES_NOT_EXIST       = 111,
    ERR_API_TEMPL_ALREADY_EXISTS       = 112,
    ERR_API_TEMPL_READ_ERROR           = 113,
    ERR_API_TEMPL_WRITE_ERROR          = 114,
    ERR_API_TEMPL_REMOVE_ERROR         = 115,
    ERR_API_TEMPL_MODIFY_ERROR         = 116,
    ERR_API_TEMPL_DP_ACCESS_CONFLICT   = 117,
    ERR_API_TEMPL_INVALID_VALUE        = 118,
    ERR_API_TEMPL_INVALID_NAME         = 119,
    ERR_API_TEMPL_INVALID_DESCRIPTION  = 120,
    ERR_API_TEMPL_INVALID_TYPE         = 121,
    ERR_API_TEMPL_INVALID_FIELD        = 122,
    ERR_API_TEMPL_INVALID_PROPERTY     = 123,
    ERR_API_TEMPL_VOL_SIZE_TOO_BIG     = 124,
    ERR_API_TEMPL_VOL_SIZE_TOO_SMALL   = 125,
    ERR_API_TASK_NOT_FOUND             = 126,
    ERR_API_PR_ITERATION_FAILED        = 127,
    ERR_API_INVALID_MCALL_HDR          = 128,
    ERR_API_TASK_NOT_CANCELABLE        = 129,
    ERR_API_TASK_INACTIVE              = 130,
    ERR_API_TASK_CANCEL_FAILED         = 131,
    ERR_API_TASK_REMOVE_FAILED         = 132,
    ERR_API_PR_TABLE_INVALID           = 133,
    ERR_API_PR_KEY_INVALID             = 134,
    ERR_API_PR_READ_FAILED             = 135,
    ERR_API_PR_WRITE_FAILED            = 136,
    ERR_API_SYSDESC_SET_FAILED         = 137,
    ERR_API_SYSDESC_GET_FAILED         = 138,
    ERR_API_HOST_CHAP_ASCII_LEN        = 139,
    ERR_API_HOST_CHAP_HEX_LEN          = 140,
    ERR_API_HOST_CHAP_ASCII_INVALID    = 141,
    ERR_API_HOST_CHAP_HEX_INVALID      = 142,
    ERR_API_CPG_INVALID_NAME_LEN       = 143,
    ERR_API_CPG_NOT_FOUND              = 144,
    ERR_API_CPG_MCALL_ALLOC_FAILED     = 145,
    ERR_API_CPG_MEM_ALLOC_FAILED       = 146,
    ERR_API_MCALL_SHOW_CPG_FAILED      = 147,
    ERR_API_MCALL_CREATE_CPG_FAILED    = 148,
    ERR_API_MCALL_SET_CPG_FAILED       = 149,
    ERR_API_MCALL_REMOVE_CPG_FAILED    = 150,
    ERR_QEL_SYSMGR_FAKEGLTAB           = 151,
    ERR_API_MCALL_SHOW_LD_FAILED       = 152,
    ERR_API_MCALL_SHOW_VV_FAILED       = 153,
    ERR_API_MCALL_SHOW_VVMAP_FAILED    = 154,
    ERR_LAST                           = 156,
} err_type_t;

#define ERR_MAXPARMS 5
#define ERR_PARMLEN  64 /* a parameter text holds at most 63 characters */

typedef struct err_parm {
    char value[ERR_PARMLEN];
} err_parm_t;

typedef struct err_parms {
    int count; /* parameters stored, 0 to ERR_MAXPARMS */
    err_parm_t parm[ERR_MAXPARMS];
} err_parms_t;

/* 328 bytes; travels inside every management call. */
typedef struct err_info {
    err_type_t code; /* ERR_UNKNOWN when no error is set */
    err_parms_t parms;
} err_info_t;

/* Catalogue row i describes code i: how many parameters it takes and the
 * format ("%s" per parameter) of its message. */
typedef struct err_defn {
    err_type_t errcode;
    int parm_count;
    const char *formatstr;
} err_defn_t;

extern const err_defn_t err_defn_table[];

/* Start-up self-check of the catalogue (asserts on a bad row). */
void errinfo_init(void);

void errinfo_reset(err_info_t *errinfo);

/* Sets the code after the parameters have been added. A code out of range or
 * a parameter count that does not fit the code makes the record invalid: on a
 * developer system ("/etc/orin/DEVELOPER" present) that panics, otherwise the
 * record falls back to ERR_UNKNOWN without parameters. Returns the code that
 * ends up in the record. */
err_type_t errinfo_set(err_info_t *errinfo, err_type_t code);

/* Parameter adders: append the value as a text of at most 63 characters. A
 * sixth parameter makes the record invalid. */
void errinfo_add_parm(err_info_t *errinfo, const char *text);
void errinfo_add_parm_str(err_info_t *errinfo, const char *value);
void errinfo_add_parm_u32(err_info_t *errinfo, qel_u32 value);
void errinfo_add_parm_int(err_info_t *errinfo, int value);
void errinfo_add_parm_wwn(err_info_t *errinfo, qel_u64 value);
void errinfo_add_parm_char(err_info_t *errinfo, char value);
void errinfo_add_parm_hexchar(err_info_t *errinfo, char value);

/* One parameter, then the code. */
err_type_t errinfo_set_str(err_info_t *errinfo, err_type_t code, const char *value);
err_type_t errinfo_set_u32(err_info_t *errinfo, err_type_t code, qel_u32 value);
err_type_t errinfo_set_int(err_info_t *errinfo, err_type_t code, int value);
err_type_t errinfo_set_wwn(err_info_t *errinfo, err_type_t code, qel_u64 value);
err_type_t errinfo_set_char(err_info_t *errinfo, err_type_t code, char value);
err_type_t errinfo_set_hexchar(err_info_t *errinfo, err_type_t code, char value);

/* As above, then the record's message into errtxt (buflen bytes). */
err_type_t errinfo_set_txt(char *errtxt, int buflen, err_info_t *errinfo, err_type_t code);
err_type_t errinfo_set_str_txt(char *errtxt, int buflen, err_info_t *errinfo, err_type_t code,
                               const char *value);
err_type_t errinfo_set_u32_txt(char *errtxt, int buflen, err_info_t *errinfo, err_type_t code,
                               qel_u32 value);
err_type_t errinfo_set_int_txt(char *errtxt, int buflen, err_info_t *errinfo, err_type_t code,
                               int value);
err_type_t errinfo_set_wwn_txt(char *errtxt, int buflen, err_info_t *errinfo, err_type_t code,
                               qel_u64 value);
err_type_t errinfo_set_char_txt(char *errtxt, int buflen, err_info_t *errinfo, err_type_t code,
                                char value);
err_type_t errinfo_set_hexchar_txt(char *errtxt, int buflen, err_info_t *errinfo,
                                   err_type_t code, char value);

/* The record's message, cut to buflen bytes with the terminating zero. A
 * record that does not hold together (it may come from another process) is
 * treated as invalid before it is rendered. */
void errinfo_get_textstr(char *errtxt, int buflen, err_info_t *errinfo);

/* "Internal error: <text>\n" with text formatted from format and the
 * arguments (at most 511 characters); no record is involved. */
void errinfo_set_internal(char *errtxt, int buflen, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif
