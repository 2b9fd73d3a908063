/* Status texts and the generic code-to-text lookups. */
#include "status_text.h"

#include "qel_osdep.h"

// Status codes of several subsystems share this one number space, so a single lookup serves them
// all; qelmcall uses it to word transport failures. Each text holds a symbolic name, padding, two
// dashes and a description. Lookups scan from the top and take the first match, so row order
// matters wherever a code or the start of a text occurs twice. The last row must keep the code -1:
// it ends the scans, and findtext hands out its text for codes without a row. New rows go above
// it.
extern "C" const textxlat_t texlat[] = {
    {0, "TE_PASS             -- Success"},
    {1, "TE_FAIL             -- Generic failure code"},
    {2, "TE_ACTIVE           -- Status while request is active"},
    {3, "TE_OFFLINE          -- Disk/chunklet is offline"},
    {4, "TE_CRC              -- CRC error"},
    {5, "TE_NOPATH           -- No path to disk"},
    {6, "TE_NOLPATH          -- No local path to disk"},
    {7, "TE_LINKFAIL         -- Link error on remote request"},
    {8, "TE_INVALID          -- Invalid input parameter"},
    {9, "TE_SHUTDOWN         -- system shut down in progress"},
    {10, "TE_PATHDOWN         -- pd path is not available"},
    {11, "TE_NOMBUF           -- no message buffer available"},
    {12, "TE_RETRY            -- should retry request"},
    {13, "TE_INVRESP          -- Invalid response from remote node"},
    {14, "TE_NOTMASTER        -- Operation only allowed on master node"},
    {15, "TE_STOPPED          -- Device not started"},
    {16, "TE_NOMEMORY         -- Out of memory"},
    {17, "TE_INUSE            -- Device or resource in use"},
    {18, "TE_ABORTED          -- Operation aborted"},
    {19, "TE_NOSPACE          -- Out of space"},
    {20, "TE_LOGGED           -- Chunklet i/o was logged"},
    {21, "TE_TIMEOUT          -- Request timeout"},
    {22, "TE_POWERFAIL        -- Power fail in progress"},
    {23, "TE_QFULL            -- Device queue full"},
    {24, "TE_DEVDOWN          -- Device not available"},
    {25, "TE_DEVBAD           -- Device is bad"},
    {26, "TE_PATHSICK         -- Path is sick"},
    {27, "TE_PATHRST          -- Path is being reset"},
    {28, "TE_NOTREADY         -- Device is not ready"},
    {29, "TE_MEDFAIL          -- Medium failed"},
    {30, "TE_UNITATT          -- Unit attention error"},
    {31, "TE_NOCHUNK          -- Not a PD chunklet"},
    {32, "ZR_FAIL             -- Zorn's generic failure code"},
    {33, "ZR_REPLY_DONE       -- Big data mover reply done successfully"},
    {34, "ZR_REPLY_CANCEL     -- Big data move request has been canceled"},
    {34, "ZR_BUSY             -- Zorn hardware busy"},
    {35, "ZR_BADARG           -- Bad argument to Zorn"},
    {36, "ZR_TIMEOUT          -- Zorn hardware timeout"},
    {37, "ZR_NODE_DOWN        -- Message canceled because of node down"},
    {38, "ZR_PROCESS_DOWN     -- Message canceled because of process down"},
    {39, "ZRIPC_NODE_DOWN     -- The sender node is downed."},
    {40, "ZRIPC_PRIM_DOWN     -- The primary is downed."},
    {41, "ZRIPC_BKUP_DOWN     -- The backup is downed."},
    {48, "ZRIPC_NO_REQ        -- No receiver at the request side."},
    {49, "ZRIPC_NO_REPLY      -- No receiver at the reply side."},
    {50, "ZRIPC_NO_BACKUP     -- No backup if trying to send to backup."},
    {51, "ZRIPC_CANCEL_MSG    -- Message is canceled."},
    {52, "ZRIPC_QUEUE_FULL    -- Too many outstanding messages."},
    {53, "ZRIPC_BKUP_TAKEOVER -- Backup after successful takeover."},
    {54, "ZRIPC_ONEWAY        -- one way message."},
    {55, "I2C_BUS_ERR         -- I2C Bus error"},
    {56, "I2C_DEV_ERR         -- I2C device error"},
    {57, "I2C_HOST_BUSY       -- I2C controller busy, timeout"},
    {58, "I2C_BUSY_IN_BIOS    -- I2C busy in bios side"},
    {59, "TEMP_VCC_FAIL       -- temperature / voltage bad"},
    {60, "I2C_ERR             -- I2C general err"},
    {64, "VV_ADM_NO_R1        -- No space left on snap table volume"},
    {65, "VV_ADM_NO_R5        -- No space left on snap data volume"},
    {66, "VV_LD_RD            -- LD read failed"},
    {67, "VV_LD_WRT           -- LD write failed"},
    {68, "VV_HST_WRT          -- Host write failed"},
    {69, "VV_HST_RD           -- Host read failed"},
    {70, "VV_STALE            -- Snapshot is staled"},
    {71, "VV_RD_ONLY          -- Write on read-only volume"},
    {72, "VV_OUT_OF_RANGE     -- Request is out of volume range"},
    {73, "VV_WRONG_OP         -- Wrong operation on volume"},
    {74, "VV_EXCP_EXIST       -- Entry for new exception table exists"},
    {75, "VV_NAME_EXIST       -- Volume name taken"},
    {76, "VV_REC_RD           -- Recovery read op failed"},
    {77, "VV_REC_WRT          -- Recovery write op failed"},
    {78, "VV_NO_DPTP          -- Remote update should be DPTP type"},
    {79, "VV_BAD_SNAP_STAT    -- Invalid snapshot stat page"},
    {80, "VV_FAILED           -- VV is in failed state"},
    {81, "VV_ABORTED          -- VV found in vreq has been aborted"},
    {82, "VV_EXCP_ASYNC       -- Do async exception i/o"},
    {83, "VV_ADM_GROW_FAIL    -- Fail to grow adm vol due to IO error"},
    {84, "VV_NO_LD_OWNER      -- LD does not have an owner in cluster"},
    {85, "VV_ADM_DROP         -- VV adm is marked as 'dropped'"},
    {86, "VV_BAD_META         -- Meta data corrupted"},
    {87, "LOG_NODE_DOWN       -- The pair node for logging is down"},
    {88, "LOG_NO_LOGENT       -- Out of logging entries"},
    {89, "VV_WRT_MISCOMP      -- ATS Miscompare"},
    {90, "VV_REQ_HST_RETRY    -- request failed, host to retry"},
    {91, "VV_ATS_WRT_CONF     -- Reservation during ATS processing"},
    {92, "VV_BAD_META_CHILD   -- Meta data of child corrupted"},
    {93, "VV_ALUA_UACC        -- Target port group state changed"},
    {96, "ZRHW_MEM_UERR       -- Uncorrectable Zorn ECC memory error"},
    {97, "ZRHW_MEM_MUERR      -- Multiple uncorrectable Zorn ECC memory error"},
    {98, "ZRHW_HW_ERR         -- Internal Zorn hardware error"},
    {99, "ZRHW_LINK_FERR      -- Fatal error on Zorn link"},
    {100, "ZRHW_XCB_FERR       -- Fatal error on XCB queue"},
    {112, "RM_LOOKUP_ERROR     -- Failed to find ticket in hash table"},
    {113, "RM_REMOTE_ERROR     -- Remote mirror return an error"},
    {114, "RM_REMOTE_FAILED    -- Remote mirror failed to return"},
    {115, "RM_LOCAL_CANCEL     -- Write canceled locally"},
    {116, "RM_SYNC_VV_READ     -- Read occurred during vv synchronization"},
    {128, "ZRIPC_FAIL          -- Failure in Zorn IPC module"},
    {129, "ZRIPC_NOPHANDLE     -- No phandle is available or found"},
    {130, "ZRIPC_DUP           -- Duplicate phandle or phandle already exists"},
    {131, "ZRIPC_ASSIGNED      -- Already assigned a phandle to this process"},
    {132, "ZRIPC_BADARG        -- Bad argument to Zorn IPC module"},
    {133, "ZRIPC_BLOCKED       -- Operation would block"},
    {134, "ZRIPC_BUSY          -- Caller has too many outstanding request"},
    {135, "ZRIPC_NOPRIMARY     -- No primary handle for backup create request"},
    {136, "ZRIPC_SAME_NODE     -- Primary and backup are in the same node"},
    {137, "ZRIPC_PH_GONE       -- Phandle has been destroyed"},
    {138, "ZRIPC_PRIMARY       -- Backup phandle becomes primary after creation"},
    {139, "ZRIPC_COLLISION     -- Collision during phandle creation"},
    {140, "ZRIPC_NO_RECV       -- Receiver process is not available"},
    {141, "ZRIPC_SEND_LM       -- Has too many outstanding sends"},
    {142, "ZRIPC_RECV_LM       -- Has too many outstanding recvs"},
    {143, "ZRIPC_CANCEL        -- The message has been cancelled"},
    {144, "TE_LIPREJECT        -- Rejected due to LIP processing"},
    {145, "TE_HWERR            -- Disk hardware error"},
    {146, "TE_RSET_UNAVAIL     -- Raid set unavailable"},
    {147, "TE_AUTH_ERR         -- Authentication error"},
    {148, "TE_NOT_PRIV         -- Not enough privilege to execute command"},
    {149, "TE_NO_SYSID         -- Auth succeeded but no sysid"},
    {150, "TE_NOTFOUND         -- Resource not found"},
    {151, "TE_CHPINERR         -- Pinning failed"},
    {152, "TE_CHSTATECHG       -- Chunklet states have changed"},
    {153, "TE_INVSERIALNUM     -- Invalid serial number disk inquiry"},
    {154, "TE_SMART_THRESH     -- Drive SMART threshold exceeded"},
    {155, "TE_DIF,             -- SCSI DIF data check failure"},
    {157, "TE_DEVPLOGI,        -- Disk causes loop down on plogi"},
    {158, "TE_MISCOMP         -- Disk write verify report miscompare result"},
    {159, "TE_DEVBUSY         -- Remote device timed out / busy"},
    {160, "ZR_NO_CRDT          -- fail to get credit page"},
    {161, "VV_OFFLINED         -- VV is currently offlined"},
    {176, "TE_NOTINUSE         -- Resource not in use"},
    {177, "TE_NORESPONSE       -- No response from disk"},
    {178, "TE_ABORTED_NORETRY  -- Forced abort - no retry"},
    {179, "TE_DATACORRUPT      -- Data corruption"},
    {180, "TE_DATAUNAVAIL      -- Data unavailable"},
    {181, "TE_PREFREC          -- Prefer reconstruction"},
    {183, "TE_PORTSICK         -- Device port has problems"},
    {184, "TE_WRCPY_FAIL       -- Remote drq write data copy fail"},
    {185, "TE_NO_ESI_PATH      -- No path to QB7/QB9 cage"},
    {186, "TE_SETLOCKTO        -- Raid set lock timeout"},
    {187, "TE_FLUSHBLOCK,      -- Flusher I/O rejected during ld block"},
    {192, "TE_LOCKED           -- Drive is locked"},
    {193, "TE_FALSE_DIF        -- Device has path problem causing false DIF"},
    {-1, "Unknown error code"},
};

namespace {

// A table passed to these lookups must finish with a row of this code, since the scans are given
// no length and would otherwise run past the end. An ordinary row therefore cannot use -1.
constexpr long END_ROW = -1;

/* Codes arrive as 32-bit values and are compared zero-extended. */
inline bool code_matches(long row_code, unsigned code)
{
    // With a 64-bit long, the code 0xffffffff becomes 4294967295 and differs from a row code of
    // -1. A negative status handed over as unsigned is thus treated as unknown and does not match
    // by sign.
    return row_code == static_cast<long>(static_cast<unsigned long>(code));
}

// Shared scan behind all the lookups: row_code reads a row's code and pred decides on a match, so
// plain and extended tables use the same loop. The result is never null. It is the first matching
// row or the end row, and callers tell the two apart by the code.
template <typename Row, typename Code, typename Pred>
const Row *first_row(const Row *table, Code row_code, Pred pred)
{
    const Row *r = table;
    // The end test comes first, so pred is never asked about the end row. Searching texlat for
    // "Unknown error code" therefore counts as a miss, although that text stands in the table.
    while (row_code(*r) != END_ROW && !pred(*r))
        ++r;
    return r;
}

// A row without a text is passed over before the comparison can receive a null pointer. The whole
// string has to agree, padding and description included.
inline bool same_text(const char *row_text, const char *text)
{
    return row_text != nullptr && qel_strcmp(row_text, text) == 0;
}

// The two row types name their code field differently; these readers hide that from first_row.
const auto tx_code = [](const textxlat_t &r) { return r.tx_code; };
const auto ext_code = [](const ext_textxlat_t &r) { return r.ext_txcode; };

} // namespace

extern "C" {

// A code without a row gets the end row's text: in texlat, 8 gives the TE_INVALID line and 200
// gives "Unknown error code". The text belongs to the table, so it must not be changed or freed in
// spite of the non-const return type.
char *findtext(const textxlat_t *table, unsigned code)
{
    const textxlat_t *r = first_row(table, tx_code, [code](const textxlat_t &x) { return code_matches(x.tx_code, code); });
    return const_cast<char *>(r->tx_text);
}

// For callers that must know whether the code has a row: 200 gives null here where findtext gives
// a printable text, so the result has to be tested before use.
char *findtext_exact(const textxlat_t *table, unsigned code)
{
    const textxlat_t *r = first_row(table, tx_code, [code](const textxlat_t &x) { return code_matches(x.tx_code, code); });
    // The row's code decides and not its text, because the end row can carry a text as well.
    return r->tx_code == END_ROW ? nullptr : const_cast<char *>(r->tx_text);
}

// A nonzero longdesc selects the long text and zero the short one. For an unknown code the end row
// supplies the text of the chosen kind, so what callers then get, null included, depends on how
// the table ends.
char *ext_findtext(const ext_textxlat_t *table, unsigned code, unsigned longdesc)
{
    const ext_textxlat_t *r = first_row(table, ext_code, [code](const ext_textxlat_t &x) { return code_matches(x.ext_txcode, code); });
    return const_cast<char *>(longdesc ? r->ext_long_text : r->ext_sh_text);
}

// Needs the full text of a row: "TE_FAIL" alone matches nothing in texlat, though findcode_begtxt
// accepts it and gives 1. A miss returns the end code as unsigned, 4294967295 with a 32-bit int.
// Callers must test for that and not for 0, which is the code of TE_PASS.
unsigned findcode(const textxlat_t *table, const char *text)
{
    return static_cast<unsigned>(first_row(table, tx_code, [text](const textxlat_t &x) { return same_text(x.tx_text, text); })->tx_code);
}

// Compares the long texts only, so a short text finds nothing here unless some row uses it as its
// long text too. If several rows share a text, the topmost gives the code; a miss is reported as
// in findcode.
unsigned ext_findcode_longdesc(const ext_textxlat_t *table, const char *text)
{
    return static_cast<unsigned>(first_row(table, ext_code, [text](const ext_textxlat_t &x) { return same_text(x.ext_long_text, text); })->ext_txcode);
}

// Counterpart for the short texts, with the same whole-string comparison and the same value for a
// miss. Rows that have only a long text are skipped.
unsigned ext_findcode_shdesc(const ext_textxlat_t *table, const char *text)
{
    return static_cast<unsigned>(first_row(table, ext_code, [text](const ext_textxlat_t &x) { return same_text(x.ext_sh_text, text); })->ext_txcode);
}

// A name without its padding is enough: "TE_RETRY" gives 12. A short prefix can fit several rows
// and the topmost wins, so "TE_NOT" gives 14 for TE_NOTMASTER although TE_NOTREADY at 28 fits too.
// Callers who need one certain row must pass enough of the text to tell it apart.
unsigned findcode_begtxt(const textxlat_t *table, const char *text)
{
    // Measured once before the scan. It limits the comparison to the given text, so whatever
    // follows in the row is ignored, while a text longer than the row's does not match.
    const int n = qel_strlen(text);
    return static_cast<unsigned>(first_row(table, tx_code, [text, n](const textxlat_t &x) {
        // The null test must stay in front, as a row's text may be absent.
        return x.tx_text != nullptr && qel_strncmp(x.tx_text, text, n) == 0;
    })->tx_code);
}

} // extern "C"
