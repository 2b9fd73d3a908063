// Control-device requests: request buffers, the call wrappers and their
// policies, the text of a failed request and the command-name table.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "qel_devsock.h"
#include "qel_inj.h"
#include "qel_ioctl.h"
#include "qel_osdep.h"
#include "status_text.h"

extern "C" {

// A value of -1 means the control device is closed. sc_open_try stores the descriptor here,
// sc_close puts -1 back, and ioctl_call_timed hands it to the device layer without testing it, so
// the device has to be opened before a request is sent.
int sys_handle = -1;
// Together with srcpid and ioctl_src_type this identifies the sender. ioctl_reinit_type copies the
// node and pid into the header, so a change through ioctl_set_source affects requests prepared
// afterwards and not ones already built.
node_t srcnid = QEL_LOCAL_NODE;
int srcpid = -1;
iotype_t ioctl_src_type = IO_TYPE_NOTDEFINED;
// Number of requests currently inside qel_dev_request. ioctl_call_timed raises and lowers it
// atomically, so threads may send at the same time and ioctl_outstanding_count can read it without
// a lock.
atomic_t qel_ioctl_ct = {0};
// Seconds a request may run before ioctl_call reports it as slow. Nothing is cancelled when the
// limit passes.
const int ioctlcall_limit = 30;
// This id is checked just before a request goes to the device and iocinj_reply_point_id just after
// it returns; both checks receive the request buffer.
unsigned int iocinj_send_point_id = 0;
unsigned int iocinj_reply_point_id = 0;
// Marker recognised by its address, not by its contents. Passing this very array to ioctl_allow
// accepts every outcome, while a caller's own array holding a single 0 accepts just status 0 and
// the tolerated failures.
status_t all_ioctl_errs[1] = {0};
// The 21 bytes are 20 characters plus the terminating NUL. ioctl_cmdtext returns this text for a
// command outside the table.
const char no_ioctl_translation[21] = "no ioctl translation";

// ioctl_cmdtext finds a row by position, cmd minus SCCMD_VERSION, and does not look at the number
// stored in the row. The rows must therefore follow the numeric order of the commands with no gap:
// a row missing in the middle would shift the name of every later command. A new command needs its
// row before the -1 entry, a larger array size and a larger kCmdCount.
textxlat_t ioxlat[457] = {
    {(long)SCCMD_VERSION, "SCCMD_VERSION"},
    {(long)SCCMD_GETNODEPRESENT, "SCCMD_GETNODEPRESENT"},
    {(long)SCCMD_GETINFO, "SCCMD_GETINFO"},
    {(long)SCCMD_SETINFO, "SCCMD_SETINFO"},
    {(long)SCCMD_SETINFOSTATUS, "SCCMD_SETINFOSTATUS"},
    {(long)SCCMD_SETEXPTOCGEN, "SCCMD_SETEXPTOCGEN"},
    {(long)SCCMD_VLUNS_READY, "SCCMD_VLUNS_READY"},
    {(long)SCCMD_QELINV, "SCCMD_QELINV"},
    {(long)SCCMD_SCSIOP_V1, "SCCMD_SCSIOP_V1"},
    {(long)SCCMD_SCSICMD, "SCCMD_SCSICMD"},
    {(long)SCCMD_DOCDB, "SCCMD_DOCDB"},
    {(long)SCCMD_DOCDBV, "SCCMD_DOCDBV"},
    {(long)SCCMD_ASCDB_INI, "SCCMD_ASCDB_INI"},
    {(long)SCCMD_ASCDB_ACK, "SCCMD_ASCDB_ACK"},
    {(long)SCCMD_HWINV_V1, "SCCMD_HWINV_V1"},
    {(long)SCCMD_IDETIME, "SCCMD_IDETIME"},
    {(long)SCCMD_IDEERROR, "SCCMD_IDEERROR"},
    {(long)SCCMD_GETCINFO, "SCCMD_GETCINFO"},
    {(long)SCCMD_GETINNERNODES, "SCCMD_GETINNERNODES"},
    {(long)SCCMD_GETCMASK, "SCCMD_GETCMASK"},
    {(long)SCCMD_SETUPSP, "SCCMD_SETUPSP"},
    {(long)SCCMD_UNSETSP, "SCCMD_UNSETSP"},
    {(long)SCCMD_CICHANGE, "SCCMD_CICHANGE"},
    {(long)SCCMD_GETNDWNLCK_V1, "SCCMD_GETNDWNLCK_V1"},
    {(long)SCCMD_NEWLOOP, "SCCMD_NEWLOOP"},
    {(long)SCCMD_FCSTATS, "SCCMD_FCSTATS"},
    {(long)SCCMD_EXCBSTATS, "SCCMD_EXCBSTATS"},
    {(long)SCCMD_NODE_EEPROM, "SCCMD_NODE_EEPROM"},
    {(long)SCCMD_NODE_SMILOG, "SCCMD_NODE_SMILOG"},
    {(long)SCCMD_NODE_ENV, "SCCMD_NODE_ENV"},
    {(long)SCCMD_NODE_MGS, "SCCMD_NODE_MGS"},
    {(long)SCCMD_PS_BAT, "SCCMD_PS_BAT"},
    {(long)SCCMD_TSTBAT, "SCCMD_TSTBAT"},
    {(long)SCCMD_STOPBT, "SCCMD_STOPBT"},
    {(long)SCCMD_PSOFF, "SCCMD_PSOFF"},
    {(long)SCCMD_PSON, "SCCMD_PSON"},
    {(long)SCCMD_PSBAT_PROMRW, "SCCMD_PSBAT_PROMRW"},
    {(long)SCCMD_NODEMAINT, "SCCMD_NODEMAINT"},
    {(long)SCCMD_I2C_OP, "SCCMD_I2C_OP"},
    {(long)SCCMD_SS_STATS, "SCCMD_SS_STATS"},
    {(long)SCCMD_HOSTSTATS, "SCCMD_HOSTSTATS"},
    {(long)SCCMD_ZRMSG, "SCCMD_ZRMSG"},
    {(long)SCCMD_ZRDUMP, "SCCMD_ZRDUMP"},
    {(long)SCCMD_KDB, "SCCMD_KDB"},
    {(long)SCCMD_LKCD, "SCCMD_LKCD"},
    {(long)SCCMD_BPLINK, "SCCMD_BPLINK"},
    {(long)SCCMD_ZORN_REG, "SCCMD_ZORN_REG"},
    {(long)SCCMD_SETSDNAME, "SCCMD_SETSDNAME"},
    {(long)SCCMD_SETSHNAME, "SCCMD_SETSHNAME"},
    {(long)SCCMD_SETSHRDY, "SCCMD_SETSHRDY"},
    {(long)SCCMD_SFPINFO, "SCCMD_SFPINFO"},
    {(long)SCCMD_PORTOP_V1, "SCCMD_PORTOP_V1"},
    {(long)SCCMD_NODEOP, "SCCMD_NODEOP"},
    {(long)SCCMD_GETSERNUM_V1, "SCCMD_GETSERNUM_V1"},
    {(long)SCCMD_SETSERNUM_V1, "SCCMD_SETSERNUM_V1"},
    {(long)SCCMD_BLINKSYNC, "SCCMD_BLINKSYNC"},
    {(long)SCCMD_BLINKCOLOR, "SCCMD_BLINKCOLOR"},
    {(long)SCCMD_GETSYSLED, "SCCMD_GETSYSLED"},
    {(long)SCCMD_GETNODECERRS, "SCCMD_GETNODECERRS"},
    {(long)SCCMD_LOCATESYS, "SCCMD_LOCATESYS"},
    {(long)SCCMD_BARRIER, "SCCMD_BARRIER"},
    {(long)SCCMD_CHAIN, "SCCMD_CHAIN"},
    {(long)SCCMD_REG_IOCTLSRC, "SCCMD_REG_IOCTLSRC"},
    {(long)SCCMD_REG_LCKSTP, "SCCMD_REG_LCKSTP"},
    {(long)SCCMD_REL_LCKSTP, "SCCMD_REL_LCKSTP"},
    {(long)SCCMD_REM_LCKSTP, "SCCMD_REM_LCKSTP"},
    {(long)SCCMD_CINFO_LCKSTP, "SCCMD_CINFO_LCKSTP"},
    {(long)SCCMD_CICHANGE_LCKSTP, "SCCMD_CICHANGE_LCKSTP"},
    {(long)SCCMD_MEMSCRUB, "SCCMD_MEMSCRUB"},
    {(long)SCCMD_NODE_RESET, "SCCMD_NODE_RESET"},
    {(long)SCCMD_VERFINV, "SCCMD_VERFINV"},
    {(long)SCCMD_UPDATEINFO, "SCCMD_UPDATEINFO"},
    {(long)SCCMD_VVBLKINV, "SCCMD_VVBLKINV"},
    {(long)SCCMD_PS_STATE, "SCCMD_PS_STATE"},
    {(long)SCCMD_GET_VARS, "SCCMD_GET_VARS"},
    {(long)SCCMD_SET_LOGLIMIT, "SCCMD_SET_LOGLIMIT"},
    {(long)SCCMD_SET_TS_INFO, "SCCMD_SET_TS_INFO"},
    {(long)SCCMD_GET_TS_INFO, "SCCMD_GET_TS_INFO"},
    {(long)SCCMD_RELOCINV, "SCCMD_RELOCINV"},
    {(long)SCCMD_SWITCH_LOG, "SCCMD_SWITCH_LOG"},
    {(long)SCCMD_QUERY_LOG, "SCCMD_QUERY_LOG"},
    {(long)SCCMD_CHK_HANDLE, "SCCMD_CHK_HANDLE"},
    {(long)SCCMD_DEVGONE, "SCCMD_DEVGONE"},
    {(long)SCCMD_GETMEMVAL, "SCCMD_GETMEMVAL"},
    {(long)SCCMD_SETMEMVAL, "SCCMD_SETMEMVAL"},
    {(long)SCCMD_CALLFUNC, "SCCMD_CALLFUNC"},
    {(long)SCCMD_UPTIME, "SCCMD_UPTIME"},
    {(long)SCCMD_SET_SHPERSONA_TABLE, "SCCMD_SET_SHPERSONA_TABLE"},
    {(long)SCCMD_UPGRADE, "SCCMD_UPGRADE"},
    {(long)SCCMD_TRIGGER_PANIC, "SCCMD_TRIGGER_PANIC"},
    {(long)PDCMD_DEFINE_V1, "PDCMD_DEFINE_V1"},
    {(long)PDCMD_DEVTYPE, "PDCMD_DEVTYPE"},
    {(long)PDCMD_REMOVE, "PDCMD_REMOVE"},
    {(long)PDCMD_START, "PDCMD_START"},
    {(long)PDCMD_STOP, "PDCMD_STOP"},
    {(long)PDCMD_STATS, "PDCMD_STATS"},
    {(long)PDCMD_NEWPATH, "PDCMD_NEWPATH"},
    {(long)PDCMD_GETDEFINED, "PDCMD_GETDEFINED"},
    {(long)PDCMD_CLEAR, "PDCMD_CLEAR"},
    {(long)PDCMD_CLTRM, "PDCMD_CLTRM"},
    {(long)PDCMD_DISABLE, "PDCMD_DISABLE"},
    {(long)PDCMD_VIOCTL_WR, "PDCMD_VIOCTL_WR"},
    {(long)LDCMD_DEFINE, "LDCMD_DEFINE"},
    {(long)LDCMD_REMOVE, "LDCMD_REMOVE"},
    {(long)LDCMD_MOVECHFAIL, "LDCMD_MOVECHFAIL"},
    {(long)LDCMD_SETPINNED, "LDCMD_SETPINNED"},
    {(long)LDCMD_START, "LDCMD_START"},
    {(long)LDCMD_STOP, "LDCMD_STOP"},
    {(long)LDCMD_STATS, "LDCMD_STATS"},
    {(long)LDCMD_CHSTATS, "LDCMD_CHSTATS"},
    {(long)LDCMD_RGSTATS, "LDCMD_RGSTATS"},
    {(long)LDCMD_NEWBK, "LDCMD_NEWBK"},
    {(long)LDCMD_NEWOWNER, "LDCMD_NEWOWNER"},
    {(long)LDCMD_NEWOWNER_CMT, "LDCMD_NEWOWNER_CMT"},
    {(long)LDCMD_BEGREL, "LDCMD_BEGREL"},
    {(long)LDCMD_SETUPREL, "LDCMD_SETUPREL"},
    {(long)LDCMD_CMPREL, "LDCMD_CMPREL"},
    {(long)LDCMD_RESYNC, "LDCMD_RESYNC"},
    {(long)LDCMD_CONCHECK, "LDCMD_CONCHECK"},
    {(long)LDCMD_WRTTHRU, "LDCMD_WRTTHRU"},
    {(long)LDCMD_STCHR, "LDCMD_STCHR"},
    {(long)LDCMD_RSETST, "LDCMD_RSETST"},
    {(long)LDCMD_MARKVV, "LDCMD_MARKVV"},
    {(long)LDCMD_SBHIO, "LDCMD_SBHIO"},
    {(long)LDCMD_CBHIO, "LDCMD_CBHIO"},
    {(long)LDCMD_RSETRESYNC, "LDCMD_RSETRESYNC"},
    {(long)LDCMD_PINNEDRSET, "LDCMD_PINNEDRSET"},
    {(long)LDCMD_PINLDS, "LDCMD_PINLDS"},
    {(long)LDCMD_PSHOW, "LDCMD_PSHOW"},
    {(long)LDCMD_PINLD_GETST, "LDCMD_PINLD_GETST"},
    {(long)LDCMD_SETAR1, "LDCMD_SETAR1"},
    {(long)LDCMD_PURGE_PDATA, "LDCMD_PURGE_PDATA"},
    {(long)LDCMD_MIRROR_V1, "LDCMD_MIRROR_V1"},
    {(long)LDCMD_TRUNCATE, "LDCMD_TRUNCATE"},
    {(long)LDCMD_SET_SWITCHOVER, "LDCMD_SET_SWITCHOVER"},
    {(long)LDCMD_SET_DEVTYPE, "LDCMD_SET_DEVTYPE"},
    {(long)LDCMD_PREFREC, "LDCMD_PREFREC"},
    {(long)LDCMD_QUERY_SO, "LDCMD_QUERY_SO"},
    {(long)LDCMD_GETOWNER, "LDCMD_GETOWNER"},
    {(long)LDCMD_RECOVER_R0, "LDCMD_RECOVER_R0"},
    {(long)LDCMD_GROW, "LDCMD_GROW"},
    {(long)LDCMD_APPENDF, "LDCMD_APPENDF"},
    {(long)CHCMD_STATS, "CHCMD_STATS"},
    {(long)CHCMD_STON, "CHCMD_STON"},
    {(long)CHCMD_STOFF, "CHCMD_STOFF"},
    {(long)CHCMD_STATE, "CHCMD_STATE"},
    {(long)CHCMD_QUERY_STATE, "CHCMD_QUERY_STATE"},
    {(long)CHCMD_QUERY_BURRQ, "CHCMD_QUERY_BURRQ"},
    {(long)CHCMD_PINFREE, "CHCMD_PINFREE"},
    {(long)CHCMD_STCHR, "CHCMD_STCHR"},
    {(long)CHCMD_SBHIO, "CHCMD_SBHIO"},
    {(long)CHCMD_CBHIO, "CHCMD_CBHIO"},
    {(long)VVCMD_PRE_DEFINE_V1, "VVCMD_PRE_DEFINE_V1"},
    {(long)VVCMD_FULL_DEFINE, "VVCMD_FULL_DEFINE"},
    {(long)VVCMD_GROW_BEGIN_V1, "VVCMD_GROW_BEGIN_V1"},
    {(long)VVCMD_GROW_END, "VVCMD_GROW_END"},
    {(long)VVCMD_REMOVE, "VVCMD_REMOVE"},
    {(long)VVCMD_STALE_VV, "VVCMD_STALE_VV"},
    {(long)VVCMD_RW_ZTTE, "VVCMD_RW_ZTTE"},
    {(long)VVCMD_FAILED_VV, "VVCMD_FAILED_VV"},
    {(long)VVCMD_STATS, "VVCMD_STATS"},
    {(long)VVCMD_SNAP, "VVCMD_SNAP"},
    {(long)VVCMD_SNAP_BLOCK, "VVCMD_SNAP_BLOCK"},
    {(long)VVCMD_ATTACH_V1, "VVCMD_ATTACH_V1"},
    {(long)VVCMD_DETACH, "VVCMD_DETACH"},
    {(long)VVCMD_NEWBK, "VVCMD_NEWBK"},
    {(long)VVCMD_USE, "VVCMD_USE"},
    {(long)VVCMD_REGWATCH, "VVCMD_REGWATCH"},
    {(long)VVCMD_REGSTATS, "VVCMD_REGSTATS"},
    {(long)VVCMD_RESYNC, "VVCMD_RESYNC"},
    {(long)VVCMD_START, "VVCMD_START"},
    {(long)VVCMD_COPY, "VVCMD_COPY"},
    {(long)VVCMD_BWMGR, "VVCMD_BWMGR"},
    {(long)VVCMD_SSDIFF, "VVCMD_SSDIFF"},
    {(long)VVCMD_CREATEBLOCK, "VVCMD_CREATEBLOCK"},
    {(long)VVCMD_DISABLEBLOCK, "VVCMD_DISABLEBLOCK"},
    {(long)VVCMD_ENABLEBLOCK, "VVCMD_ENABLEBLOCK"},
    {(long)VVCMD_BLK_ERRTIME, "VVCMD_BLK_ERRTIME"},
    {(long)VVCMD_UPDATE_STATE, "VVCMD_UPDATE_STATE"},
    {(long)VVCMD_ADMSTAT, "VVCMD_ADMSTAT"},
    {(long)VVCMD_ADMOP, "VVCMD_ADMOP"},
    {(long)VVCMD_SET_POL, "VVCMD_SET_POL"},
    {(long)VVCMD_L1TBL, "VVCMD_L1TBL"},
    {(long)VVCMD_TPTYPE, "VVCMD_TPTYPE"},
    {(long)VVCMD_CHGRFAIL, "VVCMD_CHGRFAIL"},
    {(long)VVCMD_AVAIL, "VVCMD_AVAIL"},
    {(long)VVCMD_RENAME, "VVCMD_RENAME"},
    {(long)VVCMD_REPL_VVMAP_V1, "VVCMD_REPL_VVMAP_V1"},
    {(long)VVCMD_MOD_VVMAP_V1, "VVCMD_MOD_VVMAP_V1"},
    {(long)VVCMD_SET_FO_VVMAP, "VVCMD_SET_FO_VVMAP"},
    {(long)VVCMD_GET_FO_VVMAP, "VVCMD_GET_FO_VVMAP"},
    {(long)VVCMD_GEOMETRY, "VVCMD_GEOMETRY"},
    {(long)VVCMD_NUP_BLOCK_V1, "VVCMD_NUP_BLOCK_V1"},
    {(long)VVCMD_RECLAIM_OP, "VVCMD_RECLAIM_OP"},
    {(long)VVCMD_FREE_ON_ZERO, "VVCMD_FREE_ON_ZERO"},
    {(long)VVCMD_FDVREQ, "VVCMD_FDVREQ"},
    {(long)VVCMD_SHOWBLOCK, "VVCMD_SHOWBLOCK"},
    {(long)CMCMD_GETBYND, "CMCMD_GETBYND"},
    {(long)CMCMD_CLRBYND, "CMCMD_CLRBYND"},
    {(long)CMCMD_GETBYVV, "CMCMD_GETBYVV"},
    {(long)CMCMD_CLRBYVV, "CMCMD_CLRBYVV"},
    {(long)CMCMD_FLUSH_SPD, "CMCMD_FLUSH_SPD"},
    {(long)CMCMD_FLUSH_ADJ, "CMCMD_FLUSH_ADJ"},
    {(long)NDCMD_SHUTDOWN, "NDCMD_SHUTDOWN"},
    {(long)NDCMD_BATLIFE, "NDCMD_BATLIFE"},
    {(long)TCKCMD_TCKSTAT, "TCKCMD_TCKSTAT"},
    {(long)TCKCMD_TCKSTART, "TCKCMD_TCKSTART"},
    {(long)TCKCMD_TCKSTOP, "TCKCMD_TCKSTOP"},
    {(long)TCKCMD_TCKEVENT, "TCKCMD_TCKEVENT"},
    {(long)TCKCMD_TCKPROF, "TCKCMD_TCKPROF"},
    {(long)PF_SAVE, "PF_SAVE"},
    {(long)PF_REC, "PF_REC"},
    {(long)PF_QUERY, "PF_QUERY"},
    {(long)PF_WIPE, "PF_WIPE"},
    {(long)PF_GETSTATE, "PF_GETSTATE"},
    {(long)PF_SUBLCK_SAVE, "PF_SUBLCK_SAVE"},
    {(long)PF_PLAYBACK, "PF_PLAYBACK"},
    {(long)PF_GET_LDOWN, "PF_GET_LDOWN"},
    {(long)PF_GET_RMINFO, "PF_GET_RMINFO"},
    {(long)RMCMD_SETUP, "RMCMD_SETUP"},
    {(long)RMCMD_CONFIG, "RMCMD_CONFIG"},
    {(long)RMCMD_VV_CONFIG, "RMCMD_VV_CONFIG"},
    {(long)RMCMD_VVSYNC, "RMCMD_VVSYNC"},
    {(long)RMCMD_GET_LD_OWNER, "RMCMD_GET_LD_OWNER"},
    {(long)RMCMD_ADD_LOG_ENTRY, "RMCMD_ADD_LOG_ENTRY"},
    {(long)RMCMD_PRINT_LOG, "RMCMD_PRINT_LOG"},
    {(long)RMCMD_SEND_RESP_INTR, "RMCMD_SEND_RESP_INTR"},
    {(long)RMCMD_SHUTDOWN_ABORT, "RMCMD_SHUTDOWN_ABORT"},
    {(long)RMCMD_SYNC_POOL_SET, "RMCMD_SYNC_POOL_SET"},
    {(long)RMCMD_GET_EXCP, "RMCMD_GET_EXCP"},
    {(long)RMCMD_RCOPY_STAT, "RMCMD_RCOPY_STAT"},
    {(long)MTX_DATA_SZ, "MTX_DATA_SZ"},
    {(long)MTX_GET_DATA, "MTX_GET_DATA"},
    {(long)MTX_STAT_STOP, "MTX_STAT_STOP"},
    {(long)MTX_STAT_RESTART, "MTX_STAT_RESTART"},
    {(long)KSYM_GET, "KSYM_GET"},
    {(long)IPCMD_DEFINE, "IPCMD_DEFINE"},
    {(long)IPCMD_REMOVE, "IPCMD_REMOVE"},
    {(long)IPCMD_QUERY, "IPCMD_QUERY"},
    {(long)IJCMD_QUERY, "IJCMD_QUERY"},
    {(long)IJCMD_ADD, "IJCMD_ADD"},
    {(long)IJCMD_RESET, "IJCMD_RESET"},
    {(long)IJCMD_GETINJ, "IJCMD_GETINJ"},
    {(long)PRCMD_LOOKUP_TABLE, "PRCMD_LOOKUP_TABLE"},
    {(long)PRCMD_CREATE_TABLE, "PRCMD_CREATE_TABLE"},
    {(long)PRCMD_REMOVE_TABLE, "PRCMD_REMOVE_TABLE"},
    {(long)PRCMD_RELEASE_TABLE, "PRCMD_RELEASE_TABLE"},
    {(long)PRCMD_START_TRANS, "PRCMD_START_TRANS"},
    {(long)PRCMD_ROLLBACK_TRANS, "PRCMD_ROLLBACK_TRANS"},
    {(long)PRCMD_COMMIT_TRANS, "PRCMD_COMMIT_TRANS"},
    {(long)PRCMD_READ_VALUE, "PRCMD_READ_VALUE"},
    {(long)PRCMD_RESET_KEY_CTR, "PRCMD_RESET_KEY_CTR"},
    {(long)PRCMD_READ_NEXT_KEY, "PRCMD_READ_NEXT_KEY"},
    {(long)PRCMD_SET_ENTRY, "PRCMD_SET_ENTRY"},
    {(long)PRCMD_REMOVE_ENTRY, "PRCMD_REMOVE_ENTRY"},
    {(long)PRCMD_REMOVE_ENTRY_TABLE, "PRCMD_REMOVE_ENTRY_TABLE"},
    {(long)PRCMD_READ_VALUE_TABLE, "PRCMD_READ_VALUE_TABLE"},
    {(long)PRCMD_SET_ENTRY_TABLE, "PRCMD_SET_ENTRY_TABLE"},
    {(long)PRCMD_READ_FILE, "PRCMD_READ_FILE"},
    {(long)PRCMD_WRITE_FILE, "PRCMD_WRITE_FILE"},
    {(long)PRCMD_FSYNC_FILE, "PRCMD_FSYNC_FILE"},
    {(long)PRCMD_REMOVE_FILE, "PRCMD_REMOVE_FILE"},
    {(long)PRCMD_COPY_FILE, "PRCMD_COPY_FILE"},
    {(long)PRCMD_RENAME_FILE, "PRCMD_RENAME_FILE"},
    {(long)PRCMD_ROLL_FILE, "PRCMD_ROLL_FILE"},
    {(long)PRCMD_GET_LENGTH, "PRCMD_GET_LENGTH"},
    {(long)PRCMD_STOP, "PRCMD_STOP"},
    {(long)PRCMD_TRANSITION, "PRCMD_TRANSITION"},
    {(long)PRCMD_SYNC_IDE, "PRCMD_SYNC_IDE"},
    {(long)PRCMD_GET_STATE, "PRCMD_GET_STATE"},
    {(long)EMCMD_POST, "EMCMD_POST"},
    {(long)EMCMD_NEXTEVT, "EMCMD_NEXTEVT"},
    {(long)EMCMD_ACKEVT, "EMCMD_ACKEVT"},
    {(long)EMCMD_RSTEVT, "EMCMD_RSTEVT"},
    {(long)EMCMD_GETINCN, "EMCMD_GETINCN"},
    {(long)VACMD_GET, "VACMD_GET"},
    {(long)VACMD_SET, "VACMD_SET"},
    {(long)VACMD_LIST, "VACMD_LIST"},
    {(long)VACMD_RESET, "VACMD_RESET"},
    {(long)SDTCMD_RESREL, "SDTCMD_RESREL"},
    {(long)SDTCMD_RRDONE, "SDTCMD_RRDONE"},
    {(long)SDTCMD_PRCHECK, "SDTCMD_PRCHECK"},
    {(long)SDTCMD_PRUPDATE, "SDTCMD_PRUPDATE"},
    {(long)SDTCMD_PRDONE, "SDTCMD_PRDONE"},
    {(long)SDT_PGR_REGS_LIMIT, "SDT_PGR_REGS_LIMIT"},
    {(long)SDT_PGR_REGS_COUNT, "SDT_PGR_REGS_COUNT"},
    {(long)SDTCMD_NACA, "SDTCMD_NACA"},
    {(long)SDTCMD_NACADONE, "SDTCMD_NACADONE"},
    {(long)SDTCMD_INQINFO, "SDTCMD_INQINFO"},
    {(long)SDTCMD_LBASTATUS, "SDTCMD_LBASTATUS"},
    {(long)SDTCMD_CPGRESP, "SDTCMD_CPGRESP"},
    {(long)IDECMD_RW, "IDECMD_RW"},
    {(long)IDECMD_CK, "IDECMD_CK"},
    {(long)DIAGCMD, "DIAGCMD"},
    {(long)SCCMD_GETDCINFO, "SCCMD_GETDCINFO"},
    {(long)SVLOG_START, "SVLOG_START"},
    {(long)SVLOG_STOP, "SVLOG_STOP"},
    {(long)SVLOG_QUERY, "SVLOG_QUERY"},
    {(long)BIOS_NVRAM_SET, "BIOS_NVRAM_SET"},
    {(long)BIOS_NVRAM_UNSET, "BIOS_NVRAM_UNSET"},
    {(long)BIOS_NVRAM_GET, "BIOS_NVRAM_GET"},
    {(long)BIOS_NVRAM_GETNEXT, "BIOS_NVRAM_GETNEXT"},
    {(long)SCCMD_RST_REASON, "SCCMD_RST_REASON"},
    {(long)SCCMD_DIMMINFO, "SCCMD_DIMMINFO"},
    {(long)SCCMD_IDEINFO, "SCCMD_IDEINFO"},
    {(long)SCCMD_BIOSINFO, "SCCMD_BIOSINFO"},
    {(long)SCCMD_SYSSERIES, "SCCMD_SYSSERIES"},
    {(long)SCCMD_FANINFO, "SCCMD_FANINFO"},
    {(long)SCCMD_FANSPEED, "SCCMD_FANSPEED"},
    {(long)SCCMD_CPUTEMP, "SCCMD_CPUTEMP"},
    {(long)SCCMD_CACHEINFO, "SCCMD_CACHEINFO"},
    {(long)TSKID_GET, "TSKID_GET"},
    {(long)TSKID_SET, "TSKID_SET"},
    {(long)TSKID_READ, "TSKID_READ"},
    {(long)TSKID_MASTERSET, "TSKID_MASTERSET"},
    {(long)TSK_CLEAN, "TSK_CLEAN"},
    {(long)TSK_SET, "TSK_SET"},
    {(long)FCRC_CMD_DEFINE, "FCRC_CMD_DEFINE"},
    {(long)FCRC_CMD_REMOVE, "FCRC_CMD_REMOVE"},
    {(long)FCRC_CMD_QUERY, "FCRC_CMD_QUERY"},
    {(long)FCRC_CMD_ENABLE, "FCRC_CMD_ENABLE"},
    {(long)ZORN_GETDEV_SIZE, "ZORN_GETDEV_SIZE"},
    {(long)ZORN_GETDEV, "ZORN_GETDEV"},
    {(long)QEL_GET_RANDOM_NUM, "QEL_GET_RANDOM_NUM"},
    {(long)ISCSI_SET_CHAP_TABLE, "ISCSI_SET_CHAP_TABLE"},
    {(long)ISCSI_SENDTARGETS_LIST, "ISCSI_SENDTARGETS_LIST"},
    {(long)ROLL_CHECKMSG, "ROLL_CHECKMSG"},
    {(long)HACMD_ADDOUTPUT, "HACMD_ADDOUTPUT"},
    {(long)HACMD_UPDATEHOST, "HACMD_UPDATEHOST"},
    {(long)HACMD_REQUESTHOSTINFO, "HACMD_REQUESTHOSTINFO"},
    {(long)HACMD_UPDATECOOKIESTATUS, "HACMD_UPDATECOOKIESTATUS"},
    {(long)HACMD_GETCOOKIESTATUS, "HACMD_GETCOOKIESTATUS"},
    {(long)HACMD_CLEARCOOKIE, "HACMD_CLEARCOOKIE"},
    {(long)SDTCMD_RTPG, "SDTCMD_RTPG"},
    {(long)SDTCMD_UARTPG, "SDTCMD_UARTPG"},
    {(long)KV_HEALTH, "KV_HEALTH"},
    {(long)SDTCMD_VVSNS, "SDTCMD_VVSNS"},
    {(long)SCCMD_FINALIZEONLINE, "SCCMD_FINALIZEONLINE"},
    {(long)SCCMD_UPGRADE_V2, "SCCMD_UPGRADE_V2"},
    {(long)SCCMD_FPGA_VER, "SCCMD_FPGA_VER"},
    {(long)RMCMD_STATVV, "RMCMD_STATVV"},
    {(long)VVCMD_SAVE_ONLINE_BLOCK_FVID, "VVCMD_SAVE_ONLINE_BLOCK_FVID"},
    {(long)QUARN_GET_BAT_INFO, "QUARN_GET_BAT_INFO"},
    {(long)QUARN_GET_PSS_INFO, "QUARN_GET_PSS_INFO"},
    {(long)QUARN_GET_EEPROM_INFO, "QUARN_GET_EEPROM_INFO"},
    {(long)QUARN_GET_FAN, "QUARN_GET_FAN"},
    {(long)QUARN_GET_ENV, "QUARN_GET_ENV"},
    {(long)QUARN_GET_INFO, "QUARN_GET_INFO"},
    {(long)BRAVIK_PS_BBU_MON, "BRAVIK_PS_BBU_MON"},
    {(long)FCRC_CMD_STATS, "FCRC_CMD_STATS"},
    {(long)BRAVIK_FRU_LED, "BRAVIK_FRU_LED"},
    {(long)PDCMD_SCRUB, "PDCMD_SCRUB"},
    {(long)SDTCMD_RESREL_GETALL, "SDTCMD_RESREL_GETALL"},
    {(long)VVCMD_IMPORTING_VV, "VVCMD_IMPORTING_VV"},
    {(long)SCCMD_SET_LOGLIMIT_V2, "SCCMD_SET_LOGLIMIT_V2"},
    {(long)LDCMD_DEFINE_V2, "LDCMD_DEFINE_V2"},
    {(long)LDCMD_SET_DEVTYPE_V2, "LDCMD_SET_DEVTYPE_V2"},
    {(long)SCCMD_GETSYSLED_V2, "SCCMD_GETSYSLED_V2"},
    {(long)SCCMD_SCSIOP, "SCCMD_SCSIOP"},
    {(long)SCCMD_HWINV, "SCCMD_HWINV"},
    {(long)SDTCMD_TOKENS_READ, "SDTCMD_TOKENS_READ"},
    {(long)SDTCMD_TOKEN_UPDATE, "SDTCMD_TOKEN_UPDATE"},
    {(long)SDTCMD_POPTOKEN_DONE, "SDTCMD_POPTOKEN_DONE"},
    {(long)SDTCMD_INVTOKEN_DONE, "SDTCMD_INVTOKEN_DONE"},
    {(long)VVCMD_ATTACH, "VVCMD_ATTACH"},
    {(long)SCCMD_CLUSTERWAITCHANGE, "SCCMD_CLUSTERWAITCHANGE"},
    {(long)SCCMD_GETSERNUM, "SCCMD_GETSERNUM"},
    {(long)SCCMD_SETSERNUM, "SCCMD_SETSERNUM"},
    {(long)VVCMD_ADMSTAT_V2, "VVCMD_ADMSTAT_V2"},
    {(long)HACMD_COOKIE_REG_DONE, "HACMD_COOKIE_REG_DONE"},
    {(long)LDCMD_CK_RSET, "LDCMD_CK_RSET"},
    {(long)LDCMD_BLOCK_LDCK, "LDCMD_BLOCK_LDCK"},
    {(long)VVCMD_CHANGE_PARENT, "VVCMD_CHANGE_PARENT"},
    {(long)VVCMD_CHANGE_PROXYVID, "VVCMD_CHANGE_PROXYVID"},
    {(long)TSK_SET_V2, "TSK_SET_V2"},
    {(long)SCCMD_QELINV_V2, "SCCMD_QELINV_V2"},
    {(long)VVCMD_RESYNC_V2, "VVCMD_RESYNC_V2"},
    {(long)SCCMD_PORTOP, "SCCMD_PORTOP"},
    {(long)SCCMD_ILDA_PLAT, "SCCMD_ILDA_PLAT"},
    {(long)SDTCMD_RTPG_V2, "SDTCMD_RTPG_V2"},
    {(long)SDTCMD_TPGROUP, "SDTCMD_TPGROUP"},
    {(long)EMCMD_POST_BATCHED, "EMCMD_POST_BATCHED"},
    {(long)SCCMD_GETINFO_V2, "SCCMD_GETINFO_V2"},
    {(long)SCCMD_GETINFO_V3, "SCCMD_GETINFO_V3"},
    {(long)PF_READ_SCSI_CACHE, "PF_READ_SCSI_CACHE"},
    {(long)SCSI_CACHE_GET_NEXT, "SCSI_CACHE_GET_NEXT"},
    {(long)SCSI_CACHE_ACK_NEXT, "SCSI_CACHE_ACK_NEXT"},
    {(long)VVCMD_SETQOS, "VVCMD_SETQOS"},
    {(long)VVCMD_STATQOS, "VVCMD_STATQOS"},
    {(long)PDCMD_CLEARERR, "PDCMD_CLEARERR"},
    {(long)LDCMD_NEWBK_BATCH, "LDCMD_NEWBK_BATCH"},
    {(long)LDCMD_NEWOWNER_BATCH, "LDCMD_NEWOWNER_BATCH"},
    {(long)PDCMD_PROP, "PDCMD_PROP"},
    {(long)VVCMD_ALL_BLOCKED, "VVCMD_ALL_BLOCKED"},
    {(long)VVCMD_GET_REPL_ENTS, "VVCMD_GET_REPL_ENTS"},
    {(long)SCCMD_GETNDWNLCK, "SCCMD_GETNDWNLCK"},
    {(long)VVCMD_PRE_DEFINE_V2, "VVCMD_PRE_DEFINE_V2"},
    {(long)PF_READ_BADVV_MAP, "PF_READ_BADVV_MAP"},
    {(long)PF_READ_BADLD_MAP, "PF_READ_BADLD_MAP"},
    {(long)SCCMD_DOTM, "SCCMD_DOTM"},
    {(long)ZORN_TEST_INIT, "ZORN_TEST_INIT"},
    {(long)ZORN_TEST_RUN, "ZORN_TEST_RUN"},
    {(long)VVCMD_SETQOS_V2, "VVCMD_SETQOS_V2"},
    {(long)FAULTMETER_CLEAR, "FAULTMETER_CLEAR"},
    {(long)FAULTMETER_GET_MOD_NB, "FAULTMETER_GET_MOD_NB"},
    {(long)FAULTMETER_GET_MOD_NAMES, "FAULTMETER_GET_MOD_NAMES"},
    {(long)FAULTMETER_GET_MOD_SZ, "FAULTMETER_GET_MOD_SZ"},
    {(long)FAULTMETER_GET_MOD, "FAULTMETER_GET_MOD"},
    {(long)SCCMD_READ_FILE, "SCCMD_READ_FILE"},
    {(long)VVCMD_ALLOCMAP, "VVCMD_ALLOCMAP"},
    {(long)VVCMD_SSDIFFMAP, "VVCMD_SSDIFFMAP"},
    {(long)SCCMD_SCSI_LOOP_ECHO, "SCCMD_SCSI_LOOP_ECHO"},
    {(long)LDCMD_MIRROR, "LDCMD_MIRROR"},
    {(long)RMCMD_VVLST_CONFIG, "RMCMD_VVLST_CONFIG"},
    {(long)SCCMD_TOCLOG_SETINFO_V1, "SCCMD_TOCLOG_SETINFO_V1"},
    {(long)SCCMD_TOCLOG_RETRIEVEINFO_V1, "SCCMD_TOCLOG_RETRIEVEINFO_V1"},
    {(long)SCCMD_TOCLOG_RETRIEVEPFAILINFO_V1, "SCCMD_TOCLOG_RETRIEVEPFAILINFO_V1"},
    {(long)SCCMD_TOCLOG_CLEARPFAIL, "SCCMD_TOCLOG_CLEARPFAIL"},
    {(long)SCCMD_SCSIOP_BATCH, "SCCMD_SCSIOP_BATCH"},
    {(long)RMCMD_COORD_TKT, "RMCMD_COORD_TKT"},
    {(long)RMCMD_COORD_DONE, "RMCMD_COORD_DONE"},
    {(long)RMCMD_GROUP_CONFIG, "RMCMD_GROUP_CONFIG"},
    {(long)RMCMD_VVLST_STAT, "RMCMD_VVLST_STAT"},
    {(long)PDCMD_DEFINE, "PDCMD_DEFINE"},
    {(long)SDTCMD_CDBFWD_RESP, "SDTCMD_CDBFWD_RESP"},
    {(long)IACCMD_RECV, "IACCMD_RECV"},
    {(long)IACCMD_REPLY, "IACCMD_REPLY"},
    {(long)PI_LOG_GET_MOD_NAMES, "PI_LOG_GET_MOD_NAMES"},
    {(long)PI_LOG_GET_INST_NAMES, "PI_LOG_GET_INST_NAMES"},
    {(long)PI_LOG_GET_EXCEP_COUNTS, "PI_LOG_GET_EXCEP_COUNTS"},
    {(long)PI_LOG_GET_OBJ_COUNTS, "PI_LOG_GET_OBJ_COUNTS"},
    {(long)PI_LOG_GET_LOG_BUFFER, "PI_LOG_GET_LOG_BUFFER"},
    {(long)PI_LOG_GLOBAL_CTRLS, "PI_LOG_GLOBAL_CTRLS"},
    {(long)PI_LOG_MOD_CTRLS, "PI_LOG_MOD_CTRLS"},
    {(long)SDTCMD_LUNACT_GETALL, "SDTCMD_LUNACT_GETALL"},
    {(long)SCCMD_IOC_PROF, "SCCMD_IOC_PROF"},
    {(long)SET_PREF_MASTER, "SET_PREF_MASTER"},
    {(long)RMCMD_SECONDARY_SNAPSHOT, "RMCMD_SECONDARY_SNAPSHOT"},
    {(long)LDCMD_BEGREL_V2, "LDCMD_BEGREL_V2"},
    {(long)PF_READ_BADVV_MAP_V1, "PF_READ_BADVV_MAP_V1"},
    {(long)PF_READ_BADLD_MAP_V1, "PF_READ_BADLD_MAP_V1"},
    {(long)PDCMD_CLEANUP_BATCH, "PDCMD_CLEANUP_BATCH"},
    {(long)VVCMD_PRE_DEFINE_V3, "VVCMD_PRE_DEFINE_V3"},
    {(long)VVCMD_GROW_BEGIN, "VVCMD_GROW_BEGIN"},
    {(long)VVCMD_REPL_VVMAP, "VVCMD_REPL_VVMAP"},
    {(long)VVCMD_MOD_VVMAP, "VVCMD_MOD_VVMAP"},
    {(long)VVCMD_NUP_BLOCK, "VVCMD_NUP_BLOCK"},
    {(long)LDCMD_MIRROR_OFF_BATCH, "LDCMD_MIRROR_OFF_BATCH"},
    {(long)SDTCMD_RLSHST_BATCH, "SDTCMD_RLSHST_BATCH"},
    {(long)TSKID_GET_V2, "TSKID_GET_V2"},
    {(long)LDCMD_WRTTHRU_BATCH, "LDCMD_WRTTHRU_BATCH"},
    {(long)VVCMD_PRE_DEFINE, "VVCMD_PRE_DEFINE"},
    {(long)VVCMD_CHANGEUDID, "VVCMD_CHANGEUDID"},
    {(long)SCCMD_TOCLOG_SETINFO, "SCCMD_TOCLOG_SETINFO"},
    {(long)SCCMD_TOCLOG_RETRIEVEINFO, "SCCMD_TOCLOG_RETRIEVEINFO"},
    {(long)SCCMD_TOCLOG_RETRIEVEPFAILINFO, "SCCMD_TOCLOG_RETRIEVEPFAILINFO"},
    {-1, "no ioctl translation"},
};

}  // extern "C"

namespace {

// Rows of ioxlat that name a command. The array has 457 entries, and the last one, with key -1, is
// left out, so valid indexes run from 0 to 455.
constexpr unsigned kCmdCount = 456;
// Capacity assumed for each buffer given to ioctl_errtext and ioctl_errtext_errno. Neither
// function takes a length, so their callers must supply at least this many bytes.
constexpr size_t kErrTextSize = 1024;

// Shared end of the fatal paths in sc_open, ioctl_check and ioctl_allow. It is marked noreturn,
// which lets ioctl_allow finish without a return statement, so qel_panic must not come back.
[[noreturn]] void panic_errtext(void *ptr) {
    char text[kErrTextSize];
    ioctl_errtext(ptr, text, "    ");
    qel_panic("Ioctl error:\n%s", text);
}

// Failures that the call wrappers hand back to their caller instead of panicking. Adding a status
// here changes ioctl_check and ioctl_allow together, and with them both all-node loops, whose
// callers would then see a negative result or a failure bit where the process used to stop.
bool tolerated_failure(status_t status) { return status == TE_POWERFAIL || status == ZR_NODE_DOWN; }

}  // namespace

extern "C" {

// Returns 1 when the device is open, whether by this call or an earlier one, and 0 when opening
// fails. A failure leaves sys_handle at -1, so the call can simply be repeated.
int sc_open_try(void) {
    if (sys_handle != -1) return 1;
    // The result goes through a local first, so a failed open cannot overwrite the -1 that marks
    // the device as closed.
    int fd = qel_dev_open();
    if (fd < 0) return 0;
    sys_handle = fd;
    return 1;
}

// Opens the device if necessary, then asks the kernel for its interface version. The version
// request is sent on every call, even when the handle was already open. Failure to open, a failed
// request or a kernel older than this build ends in a panic, so a normal return means that
// requests can be sent.
void sc_open(void) {
    if (!sc_open_try()) qel_panic("Unable to open /dev/qel: %s", strerror(errno));
    auto *req = static_cast<iover_t *>(ioctl_alloc(SCCMD_VERSION, sizeof(iover_t)));
    // A request that failed with a tolerated status carries no version: say
    // what failed rather than blame the kernel's version.
    if (ioctl_check(req) < 0) panic_errtext(req);
    // Only a lower kernel version is refused; an equal or higher one passes. With
    // QEL_IOCTL_VERSION at 12, for example, a kernel reporting 11 panics while 12 and 13 are
    // accepted.
    if (req->ver.vr_ioctl < QEL_IOCTL_VERSION)
        qel_panic("\n\tKernel reports ioctl interfaction version %u\n\tBut I was compiled with version %u\n",
                  (unsigned)req->ver.vr_ioctl, (unsigned)QEL_IOCTL_VERSION);
    ioctl_free(&req);
}

// Can be called repeatedly or before any open, since a handle of -1 is skipped. Resetting the
// handle lets a later sc_open_try open the device again instead of reporting a closed descriptor
// as usable.
void sc_close(void) {
    if (sys_handle != -1) {
        close(sys_handle);
        sys_handle = -1;
    }
}

// Returns uninitialised memory and panics when malloc gives null, so callers do not test the
// result. The block comes from malloc and is released with free, which is what ioctl_free does for
// request buffers.
void *get_memoryn(int size) {
    // The cast through unsigned stops sign extension. ioctl_alloc_type passes an unsigned length
    // through the int parameter, and a value above INT_MAX would otherwise widen to an enormous
    // size_t; this way -1 becomes 4294967295 on a 64-bit build.
    void *p = malloc((size_t)(unsigned)size);
    if (!p) qel_panic("Unable to allocate %u bytes", (unsigned)size);
    return p;
}

// Same contract as get_memoryn, but the block is filled with zeros before it is returned.
void *get_memory(int size) {
    void *p = get_memoryn(size);
    qel_set_memory(p, 0, size);
    return p;
}

// Stamps a request header so that the buffer can be sent. The memory at hdr must span at least
// total bytes, because that length is wiped when clear is set and is later given to the device as
// the request size. With clear at 0 the payload is kept, as are header fields that are not
// assigned below.
void ioctl_reinit_type(void *hdr, ioctl_enum_t cmd, unsigned total, unsigned type, int clear) {
    auto *h = static_cast<iohdr_t *>(hdr);
    // The wipe has to come before the assignments, since it covers the header as well as the
    // payload.
    if (clear) qel_set_memory(h, 0, (int)total);
    // Requests start out addressed to the local node. A caller wanting another node sets io_node
    // after this call; ioctl_allnodes and ioctl_allow_allnodes do so for each node in turn.
    h->io_node = QEL_LOCAL_NODE;
    h->io_prio_flg = 2;
    h->io_cmd = cmd;
    h->io_total = total;
    h->io_len = total;
    // Replaces the status left by an earlier use of the buffer. ioctl_check insists on TE_PASS
    // after the call, so a stale pass from the previous request must not remain here.
    h->io_status = TE_ACTIVE;
    // The type comes from the parameter, whereas node and pid come from the globals.
    // ioctl_alloc_type callers can thus override the type for one request but not the other two.
    h->io_srctype = (iotype_t)type;
    h->io_srcnid = srcnid;
    h->io_srcpid = srcpid;
    h->io_sysgen = 0;
    h->io_async = 0;
    h->io_chksum = 0;
    // Needed even without clear: ioctl_errtext_errno prints whatever text it finds here, so a
    // message from an earlier failure would be shown as the reason for a new one.
    qel_set_memory(h->io_ertxt, 0, sizeof h->io_ertxt);
    // The four words get consecutive values, from 0x7777777777777777 for i = 0 up to
    // 0x777777777777777a for i = 3. They are written after the wipe, so they hold the same values
    // whether or not clear was set.
    for (int i = 0; i < 4; i++) h->io_reserve[i] = 0x7777777777777777ull + (qel_u64)i;
}

// Prepares an existing buffer for a new command and zeroes all total bytes, so any payload must be
// filled in after this call, not before.
void ioctl_reinit(void *hdr, ioctl_enum_t cmd, unsigned total) {
    ioctl_reinit_type(hdr, cmd, total, ioctl_src_type, 1);
}

// Variant that leaves the payload alone, for sending a buffer again with its contents. Bytes of an
// earlier reply also stay in place unless the caller overwrites them.
void ioctl_reinitn(void *hdr, ioctl_enum_t cmd, unsigned total) {
    ioctl_reinit_type(hdr, cmd, total, ioctl_src_type, 0);
}

// Allocates and stamps a request in one step; the caller owns the buffer and releases it with
// ioctl_free. With clear at 0 everything the stamping does not assign is indeterminate, so the
// caller must fill the payload before sending.
void *ioctl_alloc_type(ioctl_enum_t cmd, unsigned total, unsigned type, int clear) {
    // Declared ahead of the checks so that sizeof (*hdr) can name the header type. The operand of
    // sizeof is not evaluated, so the null pointer is not followed.
    iohdr_t *hdr = nullptr;
    QEL_ASSERT(total <= MAX_IOCTL_SIZE);
    // A buffer shorter than the header would make ioctl_reinit_type write past its end.
    QEL_ASSERT(total >= sizeof (*hdr));
    hdr = static_cast<iohdr_t *>(get_memoryn((int)total));
    ioctl_reinit_type(hdr, cmd, total, type, clear);
    return hdr;
}

void *ioctl_alloc(ioctl_enum_t cmd, unsigned total) { return ioctl_alloc_type(cmd, total, ioctl_src_type, 1); }

void *ioctl_allocn(ioctl_enum_t cmd, unsigned total) { return ioctl_alloc_type(cmd, total, ioctl_src_type, 0); }

// Takes the address of the caller's request pointer, not the pointer itself, as in
// ioctl_free(&req). Passing req directly would treat the first bytes of the header as a pointer
// and free that. The caller's pointer becomes null afterwards, so a second call does nothing.
void ioctl_free(void *ioptr) {
    if (!ioptr) return;
    void **pp = static_cast<void **>(ioptr);
    // free accepts null, so a pointer that was already released or never allocated needs no test.
    free(*pp);
    *pp = nullptr;
}

// Sets the identity for the whole process, not for one request. The three values are stored one
// after another without a lock, so set them before other threads start preparing requests.
void ioctl_set_source(unsigned type, node_t nid, int pid) {
    ioctl_src_type = (iotype_t)type;
    srcnid = nid;
    srcpid = pid;
}

// Sends one request and returns the device layer's result with errno intact. The time limit does
// not interrupt anything: the call blocks as long as it takes, and a message is printed afterwards
// if it took too long. A limit of 0 turns the message off.
int ioctl_call_timed(void *ptr, int timelimit) {
    auto *h = static_cast<iohdr_t *>(ptr);
    time_t start = time(nullptr);
    time_t deadline = start + timelimit;
    QEL_INJ_CHECK(iocinj_send_point_id, ptr);
    __atomic_add_fetch(&qel_ioctl_ct.counter, 1, __ATOMIC_SEQ_CST);
    int result = qel_dev_request(sys_handle, (unsigned long)h->io_cmd, ptr, h->io_total, nullptr, 0);
    // errno is saved at once because the injection check, time and qel_print may all change it,
    // and ioctl_call_no_eintr depends on it to recognise an interrupted call.
    int saved = errno;
    // Paired with the increment above. A return added between the two would leave
    // ioctl_outstanding_count too high for the rest of the process.
    __atomic_sub_fetch(&qel_ioctl_ct.counter, 1, __ATOMIC_SEQ_CST);
    QEL_INJ_CHECK(iocinj_reply_point_id, ptr);
    time_t now = time(nullptr);
    // Times are whole seconds and the comparison is strict. With a limit of 30 and a start at
    // second 1000, a return at 1030 is silent and one at 1031 is reported as 31 seconds.
    if (timelimit != 0 && now > deadline)
        qel_print("ioctl %s ran for %lu seconds - node %u status %d length %d ertxt %s\n",
                  ioctl_cmdtext((unsigned)h->io_cmd), (unsigned long)(now - start), (unsigned)h->io_node,
                  (int)h->io_status, (int)h->io_len, h->io_ertxt);
    errno = saved;
    return result;
}

int ioctl_call(void *ptr) { return ioctl_call_timed(ptr, ioctlcall_limit); }

// Repeats the request for as long as it fails with EINTR, with no upper bound on attempts. The
// buffer is not prepared again in between, so each retry sends it as the interrupted attempt left
// it.
int ioctl_call_no_eintr(void *ptr) {
    int result = ioctl_call(ptr);
    // errno is read directly after ioctl_call here and on every later pass; sleep and qel_print
    // run between the test and the next call, where a changed errno does no harm.
    while (result != 0 && errno == EINTR) {
        sleep(1);
        qel_print("Retrying ioctl %d due to interrupt\n", (int)static_cast<iohdr_t *>(ptr)->io_cmd);
        result = ioctl_call(ptr);
    }
    return result;
}

// For requests that are expected to succeed. A negative result comes back only for the two
// tolerated statuses, any other failure panics, and a non-negative result is returned only with
// status TE_PASS. Callers therefore need just a test for a value below zero.
int ioctl_check(void *ptr) {
    auto *h = static_cast<iohdr_t *>(ptr);
    int result = ioctl_call_no_eintr(ptr);
    if (result < 0) {
        if (tolerated_failure(h->io_status)) return result;
        panic_errtext(ptr);
    }
    // The device call can return without error while the request itself carries another status, so
    // the header is examined too.
    if (h->io_status != TE_PASS) qel_panic("Ioctl error - bad status: %d\n", (int)h->io_status);
    return result;
}

// For requests where particular failures are expected. ok_errors is a list ended by 0, or
// all_ioctl_errs to accept anything; it must not be null because its first element is read. Unlike
// ioctl_check this goes through plain ioctl_call, so a call interrupted by a signal is not
// retried.
int ioctl_allow(void *ptr, status_t *ok_errors) {
    auto *h = static_cast<iohdr_t *>(ptr);
    int result = ioctl_call(ptr);
    // Compares addresses and must precede the list walk: read as a list, the marker would hold
    // just the terminator and nearly every failure would panic.
    if (ok_errors == all_ioctl_errs) return result;
    status_t status = h->io_status;
    // The tolerated statuses need no place in the list, but they are let through only when the
    // call itself returned a negative value.
    if (result < 0 && tolerated_failure(status)) return result;
    // The status is checked against the list even when the call succeeded, so a successful call
    // with an unlisted nonzero status panics as well.
    for (status_t *e = ok_errors;; e++) {
        // The match is tested before the end of the list, so the terminator also accepts status 0.
        // With the list {7, 0}, status 7 returns at the first element, status 0 at the second, and
        // status 9 reaches the terminator and panics.
        if (*e == status) return result;
        if (*e == 0) break;
    }
    panic_errtext(ptr);
}

// Sends the same request to each node whose bit is set in mask, lowest first, and returns the bits
// of nodes that failed with a tolerated status. Any other failure panics inside ioctl_check, so
// the remaining nodes are not reached. One buffer serves all nodes without being prepared again,
// so afterwards it holds what the last node left. An empty mask sends nothing and returns 0.
unsigned ioctl_allnodes(void *ptr, unsigned mask) {
    auto *h = static_cast<iohdr_t *>(ptr);
    unsigned failed = 0;
    ioctl_allnodes_injctx_t ctx = {0, 0, 0, h};
    // The loop ends when the last requested bit has been cleared, not at a fixed node count. For
    // mask 0x5 it sends to node 0, skips node 1, sends to node 2 and stops; if node 2 is down the
    // result is 0x4.
    for (unsigned node = 0; mask != 0; node++) {
        if (!(mask & (1u << node))) continue;
        h->io_node = (node_t)node;
        if (ioctl_check(ptr) < 0) failed |= 1u << node;
        mask &= ~(1u << node);
        // The context is filled in after the node's bit is removed, so the injection check sees
        // the state after the call. With mask 0x5, rmmask and dnmask are 0x4 and 0x1 after node 0,
        // then 0x0 and 0x5 after node 2. A node that failed is still added to dnmask.
        ctx.rmmask = mask;
        ctx.dnmask |= 1u << node;
        ctx.node = (node_t)node;
        ctx.hdr = h;
        QEL_INJ_CHECK(MIP_IOCTL_ALLNODES, &ctx);
    }
    return failed;
}

// Counterpart of ioctl_allnodes built on ioctl_allow, so the caller's list decides which failures
// are survivable. The result holds two groups of bits: bit n for a negative result from node n and
// bit n + 8 for a positive one. *io_status is 0 if no node returned a negative value; otherwise it
// is the status of the highest-numbered node that did.
unsigned ioctl_allow_allnodes(void *ptr, status_t *ok_errors, unsigned mask, status_t *io_status) {
    auto *h = static_cast<iohdr_t *>(ptr);
    unsigned result = 0;
    *io_status = 0;
    for (unsigned node = 0; mask != 0; node++) {
        if (!(mask & (1u << node))) continue;
        h->io_node = (node_t)node;
        int r = ioctl_allow(ptr, ok_errors);
        mask &= ~(1u << node);
        // The status has to be copied out now, because the next node reuses the same header. A
        // later failure overwrites an earlier one.
        if (r < 0) {
            result |= 1u << node;
            *io_status = h->io_status;
        } else if (r > 0) {
            // Keeps positive results apart from failures, which works for node numbers 0 to 7. If
            // node 1 returns a negative value and node 2 a positive one, the result is 0x002 |
            // 0x400 = 0x402.
            result |= 1u << (node + 8);
        }
    }
    return result;
}

// A momentary reading: other threads may start or finish requests before the caller uses it.
unsigned ioctl_outstanding_count(void) { return (unsigned)__atomic_load_n(&qel_ioctl_ct.counter, __ATOMIC_SEQ_CST); }

// Returns the name of a command, or the fallback text for an unknown number, so the result can be
// printed without a null test. Despite the non-const return type it points to constant text that
// callers must neither modify nor free.
char *ioctl_cmdtext(unsigned cmd) {
    // Unsigned subtraction lets one comparison cover both ends of the range. A command one below
    // SCCMD_VERSION wraps to 4294967295, which is not below 456 and yields the fallback text.
    unsigned index = cmd - (unsigned)SCCMD_VERSION;
    if (index < kCmdCount) return const_cast<char *>(ioxlat[index].tx_text);
    return const_cast<char *>(no_ioctl_translation);
}

// Writes up to four lines describing a failed request into buf, which must hold kErrTextSize
// bytes. Each line begins with the prefix s, and a null s counts as no prefix. The command, node
// and status come from the request header, so call this before the buffer is reused or freed.
void ioctl_errtext_errno(void *ptr, char *buf, const char *s, int errnoval) {
    (void)errnoval;
    auto *h = static_cast<iohdr_t *>(ptr);
    if (!s) s = "";
    // The default message is stored in the request itself, so formatting a request with no error
    // text modifies it and later readers of io_ertxt see the default too.
    if (h->io_ertxt[0] == '\0') snprintf(h->io_ertxt, sizeof h->io_ertxt, "%s", "No additional information");
    const char *status_text = findtext(texlat, (unsigned)h->io_status);
    size_t left = kErrTextSize;
    char *at = buf;
    // Each line goes in whole or not at all; the first that does not fit ends the text.
    auto line = [&](int n) {
        // snprintf returns the length the full line would need, not counting the NUL, so n equal
        // to left already means the line was cut. Ending the string at the unmoved position
        // removes the partial line and keeps the ones before it.
        if (n <= 0 || (size_t)n >= left) {
            *at = '\0';
            return false;
        }
        // Moves onto the NUL just written so that the next line replaces it. After a first line of
        // 40 characters, at points to buf + 40 and left drops from 1024 to 984.
        at += n;
        left -= (size_t)n;
        return true;
    };
    buf[0] = '\0';
    // snprintf is evaluated as the argument, with the current position and space, before the
    // lambda advances them. Stopping at the first failure prevents a shorter later line from
    // appearing after a gap.
    if (!line(snprintf(at, left, "%sOpcode         = %s\n", s, ioctl_cmdtext((unsigned)h->io_cmd)))) return;
    if (!line(snprintf(at, left, "%sNode           = %u\n", s, (unsigned)h->io_node))) return;
    if (!line(snprintf(at, left, "%sQel error code = %s\n", s, status_text))) return;
    line(snprintf(at, left, "%sQel error info = %s\n", s, h->io_ertxt));
}

void ioctl_errtext(void *ptr, char *buf, const char *s) { ioctl_errtext_errno(ptr, buf, s, 0); }

// Waits for at least usec microseconds of wall-clock time. usleep can return early when a signal
// arrives, so the elapsed time is measured again after every sleep. A value of 0 returns without
// sleeping.
void usleep_check(unsigned long usec) {
    struct timeval start, now;
    gettimeofday(&start, nullptr);
    for (;;) {
        gettimeofday(&now, nullptr);
        // The microsecond difference can be negative, and the unsigned arithmetic still gives the
        // right sum. From 1.900000 to 2.100000 it adds 1000000 and a wrapped -800000, which comes
        // to 200000.
        unsigned long long elapsed =
            (unsigned long long)(now.tv_sec - start.tv_sec) * 1000000ull + (unsigned long long)(now.tv_usec - start.tv_usec);
        if (elapsed >= usec) return;
        // Sleeps for the remainder only: if a wait of 5000 is cut short after 2000, the next sleep
        // asks for 3000. The test above guarantees that the subtraction does not go below zero.
        usleep((useconds_t)(usec - elapsed));
    }
}

// The widening comes before the multiplication; in 32 bits the product would overflow from 4295
// seconds on.
void sleep_check(unsigned seconds) { usleep_check((unsigned long)seconds * 1000000ul); }

// Times one version request padded to size bytes, sent to a single node, and prints the result.
// The printed out_mask is 0 on success or the node's bit after a tolerated failure; other failures
// panic in ioctl_check. node_id is used as a shift count, so it must be a valid bit position of an
// unsigned int.
void ioctl_size_test(int node_id, int size) {
    // The cast keeps the comparison signed. Without it a negative size would convert to a huge
    // unsigned value and pass. Sizes too small for the version reply return without printing
    // anything.
    if (size < (int)sizeof(iover_t)) return;
    struct timeval start, end;
    void *req = ioctl_alloc(SCCMD_VERSION, (unsigned)size);
    gettimeofday(&start, nullptr);
    unsigned out_mask = ioctl_allnodes(req, 1u << node_id);
    gettimeofday(&end, nullptr);
    // A negative microsecond part corrects the seconds part: from 1.900000 to 2.100000 this gives
    // 1000 - 800 = 200 ms.
    long ms = (end.tv_sec - start.tv_sec) * 1000 + (end.tv_usec - start.tv_usec) / 1000;
    qel_print("ioctl size %d bytes took %dmsec out_mask %d\n", size, (int)ms, (int)out_mask);
    ioctl_free(&req);
}

}  // extern "C"
