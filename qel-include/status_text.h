/* Status codes shared by the storage kernel module, the IPC transport and
 * the management calls, and the code-to-text lookups over tables of
 * textxlat_t / ext_textxlat_t rows. */
#ifndef QEL_STATUS_TEXT_H
#define QEL_STATUS_TEXT_H

#include "qel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes (carried as status_t). Some values carry two names. */
typedef enum qel_errcode {
    TE_PASS              = 0,
    TE_FAIL              = 1,
    TE_ACTIVE            = 2,
    TE_OFFLINE           = 3,
    TE_CRC               = 4,
    TE_NOPATH            = 5,
    TE_NOLPATH           = 6,
    TE_LINKFAIL          = 7,
    TE_INVALID           = 8,
    TE_SHUTDOWN          = 9,
    TE_PATHDOWN          = 10,
    TE_NOMBUF            = 11,
    TE_RETRY             = 12,
    TE_INVRESP           = 13,
    TE_NOTMASTER         = 14,
    TE_STOPPED           = 15,
    TE_NOMEMORY          = 16,
    TE_INUSE             = 17,
    TE_ABORTED           = 18,
    TE_NOSPACE           = 19,
    TE_LOGGED            = 20,
    TE_TIMEOUT           = 21,
    TE_POWERFAIL         = 22,
    TE_QFULL             = 23,
    TE_DEVDOWN           = 24,
    TE_DEVBAD            = 25,
    TE_PATHSICK          = 26,
    TE_PATHRST           = 27,
    TE_NOTREADY          = 28,
    TE_MEDFAIL           = 29,
    TE_UNITATT           = 30,
    TE_NOCHUNK           = 31,
    ZR_FAIL              = 32,
    ZR_REPLY_DONE        = 33,
    ZR_REPLY_CANCEL      = 34,
    ZR_BUSY              = 34,
    ZR_BADARG            = 35,
    ZR_TIMEOUT           = 36,
    ZR_NODE_DOWN         = 37,
    ZR_PROCESS_DOWN      = 38,
    ZRIPC_NODE_DOWN      = 39,
    ZRIPC_PRIM_DOWN      = 40,
    ZRIPC_BKUP_DOWN      = 41,
    ZRIPC_NO_REQ         = 48,
    ZRIPC_NO_REPLY       = 49,
    ZRIPC_NO_BACKUP      = 50,
    ZRIPC_CANCEL_MSG     = 51,
    ZRIPC_QUEUE_FULL     = 52,
    ZRIPC_BKUP_TAKEOVER  = 53,
    ZRIPC_ONEWAY         = 54,
    I2C_BUS_ERR          = 55,
    I2C_DEV_ERR          = 56,
    I2C_HOST_BUSY        = 57,
    I2C_BUSY_IN_BIOS     = 58,
    TEMP_VCC_FAIL        = 59,
    I2C_ERR              = 60,
    I2C_BADARG           = 61,
    VV_ADM_NO_R1         = 64,
    VV_ADM_NO_R5         = 65,
    VV_LD_RD             = 66,
    VV_LD_WRT            = 67,
    VV_HST_WRT           = 68,
    VV_HST_RD            = 69,
    VV_STALE             = 70,
    VV_RD_ONLY           = 71,
    VV_OUT_OF_RANGE      = 72,
    VV_WRONG_OP          = 73,
    VV_EXCP_EXIST        = 74,
    VV_NAME_EXIST        = 75,
    VV_REC_RD            = 76,
    VV_REC_WRT           = 77,
    VV_NO_DPTP           = 78,
    VV_BAD_SNAP_STAT     = 79,
    VV_FAILED            = 80,
    VV_ABORTED           = 81,
    VV_EXCP_ASYNC        = 82,
    VV_ADM_GROW_FAIL     = 83,
    VV_NO_LD_OWNER       = 84,
    VV_ADM_DROP          = 85,
    VV_BAD_META          = 86,
    LOG_NODE_DOWN        = 87,
    LOG_NO_LOGENT        = 88,
    VV_WRT_MISCOMP       = 89,
    VV_REQ_HST_RETRY     = 90,
    VV_ATS_WRT_CONF      = 91,
    VV_BAD_META_CHILD    = 92,
    VV_ALUA_UACC         = 93,
    ZRHW_MEM_UERR        = 96,
    ZRHW_MEM_MUERR       = 97,
    ZRHW_HW_ERR          = 98,
    ZRHW_LINK_FERR       = 99,
    ZRHW_XCB_FERR        = 100,
    RM_LOOKUP_ERROR      = 112,
    RM_REMOTE_ERROR      = 113,
    RM_REMOTE_FAILED     = 114,
    RM_LOCAL_CANCEL      = 115,
    RM_SYNC_VV_READ      = 116,
    RM_NO_VV             = 117,
    RM_STOPPED_VV        = 118,
    RM_WRONG_TARGET      = 119,
    RM_WRONG_VERSION     = 120,
    RM_BUSY              = 121,
    RM_CANCEL_BY_SYSMGR  = 122,
    RM_REMOTE_ACK_FAILED = 123,
    RM_REMOTE_ACK_ERROR  = 124,
    RM_VV_NOT_SEC        = 125,
    RM_CANT_BLOCK_FAIL   = 126,
    RM_LINK_DOWN_ERROR   = 127,
    ZRIPC_FAIL           = 128,
    ZRIPC_NOPHANDLE      = 129,
    ZRIPC_DUP            = 130,
    ZRIPC_ASSIGNED       = 131,
    ZRIPC_BADARG         = 132,
    ZRIPC_BLOCKED        = 133,
    ZRIPC_BUSY           = 134,
    ZRIPC_NOPRIMARY      = 135,
    ZRIPC_SAME_NODE      = 136,
    ZRIPC_PH_GONE        = 137,
    ZRIPC_PRIMARY        = 138,
    ZRIPC_COLLISION      = 139,
    ZRIPC_NO_RECV        = 140,
    ZRIPC_SEND_LM        = 141,
    ZRIPC_RECV_LM        = 142,
    ZRIPC_CANCEL         = 143,
    TE_LIPREJECT         = 144,
    TE_HWERR             = 145,
    TE_RSET_UNAVAIL      = 146,
    TE_AUTH_ERR          = 147,
    TE_NOT_PRIV          = 148,
    TE_NO_SYSID          = 149,
    TE_NOTFOUND          = 150,
    TE_CHPINERR          = 151,
    TE_CHSTATECHG        = 152,
    TE_INVSERIALNUM      = 153,
    TE_SMART_THRESH      = 154,
    TE_DIF               = 155,
    TE_RES_CONFLICT      = 156,
    TE_DEVPLOGI          = 157,
    TE_MISCOMP           = 158,
    TE_DEVBUSY           = 159,
    ZR_NO_CRDT           = 160,
    VV_OFFLINED          = 161,
    TE_NOTINUSE          = 176,
    CLUSSEQ_INVALID      = 176,
    TE_NORESPONSE        = 177,
    CLUSSEQ_NOTMASTER    = 177,
    TE_ABORTED_NORETRY   = 178,
    CLUSSEQ_RUNNING      = 178,
    TE_DATACORRUPT       = 179,
    CLUSSEQ_NOTRUNNING   = 179,
    TE_DATAUNAVAIL       = 180,
    CLUSSEQ_WOULDBLOCK   = 180,
    TE_PREFREC           = 181,
    CLUSSEQ_EXIST        = 181,
    CLUSSEQ_NOENT        = 182,
    TE_PORTSICK          = 183,
    CLUSSEQ_INTR         = 183,
    TE_WRCPY_FAIL        = 184,
    TE_NO_ESI_PATH       = 185,
    TE_SETLOCKTO         = 186,
    TE_FLUSHBLOCK        = 187,
    TE_REMOVED           = 188,
    TE_LOCKS_DROPPED     = 189,
    TE_DONTREPLY         = 190,
    TE_EXITONREPLY       = 191,
    TE_LOCKED            = 192,
    TE_FALSE_DIF         = 193,
} qel_errcode_t;

/* One row of a code-to-text table. A table ends with a row whose tx_code is
 * -1; that row's text is the answer for codes the table does not list. */
typedef struct textxlat {
    long tx_code;
    const char *tx_text;
} textxlat_t;

/* The same with a short and a long text per code, ended the same way. */
typedef struct ext_textxlat {
    long ext_txcode;
    const char *ext_sh_text;
    const char *ext_long_text;
} ext_textxlat_t;

/* One-line description of every status code. */
extern const textxlat_t texlat[];

/* All lookups walk the table from its first row and return the first match.
 * A code argument is zero-extended before it is compared, so it never
 * matches the -1 end row. */

/* Text of the row for code, or the end row's text. */
char *findtext(const textxlat_t *table, unsigned code);
/* Text of the row for code, or null when no row lists it. */
char *findtext_exact(const textxlat_t *table, unsigned code);
/* Long (longdesc != 0) or short text of the row for code, or of the end row. */
char *ext_findtext(const ext_textxlat_t *table, unsigned code, unsigned longdesc);

/* Code of the first row whose text equals text, else the end row's code
 * (0xFFFFFFFF). The end row's own text is never compared. */
unsigned findcode(const textxlat_t *table, const char *text);
unsigned ext_findcode_longdesc(const ext_textxlat_t *table, const char *text);
unsigned ext_findcode_shdesc(const ext_textxlat_t *table, const char *text);
/* Code of the first row whose text begins with text, else 0xFFFFFFFF. */
unsigned findcode_begtxt(const textxlat_t *table, const char *text);

#ifdef __cplusplus
}
#endif

#endif
