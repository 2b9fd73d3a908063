/* Control-device requests: the request header, command codes and the call
 * layer every user program goes through to reach the storage kernel module. */
#ifndef QEL_IOCTL_H
#define QEL_IOCTL_H

#include "qel_types.h"
#include "status_text.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The node at this path may be a character device or a Unix-domain stream socket; qel_dev_open()
   and qel_dev_request() cover both, so code that calls ioctl() on the descriptor directly would
   work only with the first kind. */
#define QEL_DEVICE_PATH "/dev/qel"

/* Largest request buffer the device accepts, header included. */
#define MAX_IOCTL_SIZE 0x1F00000u

/* Ioctl interface version this build speaks. */
#define QEL_IOCTL_VERSION 580

/* Issuer type written into every request header. */
typedef enum iotype {
    /* Zero is reserved for "not set", so a header that was merely cleared does not pass for one of
       the real issuers. The values travel in io_srctype, which makes the numbers part of the
       message format. */
    IO_TYPE_NOTDEFINED = 0,
    IO_TYPE_MANGLER = 1,
    IO_TYPE_TOCSVR = 2,
    IO_TYPE_PDSCRUB = 3,
    IO_TYPE_DARSVR = 4,
    /* One past the highest issuer type, so a valid type is below it. A new issuer takes the value
       5 and moves this up to 6. */
    IO_TYPE_COUNT = 5
} iotype_t;

/* Command codes; each equals the ioctl request number of its command. */
typedef enum ioctl_enum {
    /* Base for turning a code into a number that counts from 1, not a command itself:
       SCCMD_VERSION - SYSTEM_IOCTL_OFFSET is 1 and SCCMD_GETNODEPRESENT gives 2. */
    SYSTEM_IOCTL_OFFSET = 0xC0561233u,
    SCCMD_VERSION = 0xC0561234u,
    /* From here on the numbers are implicit, each one more than the line before, so this is
       0xC0561235. Inserting, removing or moving a line renumbers what follows and breaks agreement
       with a kernel module built with the old order. A new command belongs directly before
       QELCMD_LAST. Because the codes are simply consecutive, they do not tell the size of a
       command's record; that has to come from io_total or a separate length argument. */
    SCCMD_GETNODEPRESENT,
    SCCMD_GETINFO,
    SCCMD_SETINFO,
    SCCMD_SETINFOSTATUS,
    SCCMD_SETEXPTOCGEN,
    SCCMD_VLUNS_READY,
    SCCMD_QELINV,
    /* For names that exist both with _V1 and plain, the plain one here is usually the later
       number: this is 0xC056123C, while SCCMD_SCSIOP is 0xC056139A. The two are separate requests,
       so changing the name at a call site changes what is sent. */
    SCCMD_SCSIOP_V1,
    SCCMD_SCSICMD,
    SCCMD_DOCDB,
    SCCMD_DOCDBV,
    SCCMD_ASCDB_INI,
    SCCMD_ASCDB_ACK,
    SCCMD_HWINV_V1,
    SCCMD_IDETIME,
    SCCMD_IDEERROR,
    SCCMD_GETCINFO,
    SCCMD_GETINNERNODES,
    SCCMD_GETCMASK,
    SCCMD_SETUPSP,
    SCCMD_UNSETSP,
    SCCMD_CICHANGE,
    SCCMD_GETNDWNLCK_V1,
    SCCMD_NEWLOOP,
    SCCMD_FCSTATS,
    SCCMD_EXCBSTATS,
    SCCMD_NODE_EEPROM,
    SCCMD_NODE_SMILOG,
    SCCMD_NODE_ENV,
    SCCMD_NODE_MGS,
    SCCMD_PS_BAT,
    SCCMD_TSTBAT,
    SCCMD_STOPBT,
    SCCMD_PSOFF,
    SCCMD_PSON,
    SCCMD_PSBAT_PROMRW,
    SCCMD_NODEMAINT,
    SCCMD_I2C_OP,
    SCCMD_SS_STATS,
    SCCMD_HOSTSTATS,
    SCCMD_ZRMSG,
    SCCMD_ZRDUMP,
    SCCMD_KDB,
    SCCMD_LKCD,
    SCCMD_BPLINK,
    SCCMD_ZORN_REG,
    SCCMD_SETSDNAME,
    SCCMD_SETSHNAME,
    SCCMD_SETSHRDY,
    SCCMD_SFPINFO,
    SCCMD_PORTOP_V1,
    SCCMD_NODEOP,
    SCCMD_GETSERNUM_V1,
    SCCMD_SETSERNUM_V1,
    SCCMD_BLINKSYNC,
    SCCMD_BLINKCOLOR,
    SCCMD_GETSYSLED,
    SCCMD_GETNODECERRS,
    SCCMD_LOCATESYS,
    SCCMD_BARRIER,
    SCCMD_CHAIN,
    SCCMD_REG_IOCTLSRC,
    SCCMD_REG_LCKSTP,
    SCCMD_REL_LCKSTP,
    SCCMD_REM_LCKSTP,
    SCCMD_CINFO_LCKSTP,
    SCCMD_CICHANGE_LCKSTP,
    SCCMD_MEMSCRUB,
    SCCMD_NODE_RESET,
    SCCMD_VERFINV,
    SCCMD_UPDATEINFO,
    SCCMD_VVBLKINV,
    SCCMD_PS_STATE,
    SCCMD_GET_VARS,
    SCCMD_SET_LOGLIMIT,
    SCCMD_SET_TS_INFO,
    SCCMD_GET_TS_INFO,
    SCCMD_RELOCINV,
    SCCMD_SWITCH_LOG,
    SCCMD_QUERY_LOG,
    SCCMD_CHK_HANDLE,
    SCCMD_DEVGONE,
    SCCMD_GETMEMVAL,
    SCCMD_SETMEMVAL,
    SCCMD_CALLFUNC,
    SCCMD_UPTIME,
    SCCMD_SET_SHPERSONA_TABLE,
    SCCMD_UPGRADE,
    SCCMD_TRIGGER_PANIC,
    PDCMD_DEFINE_V1,
    PDCMD_DEVTYPE,
    PDCMD_REMOVE,
    PDCMD_START,
    PDCMD_STOP,
    PDCMD_STATS,
    PDCMD_NEWPATH,
    PDCMD_GETDEFINED,
    PDCMD_CLEAR,
    PDCMD_CLTRM,
    PDCMD_DISABLE,
    PDCMD_VIOCTL_WR,
    LDCMD_DEFINE,
    LDCMD_REMOVE,
    LDCMD_MOVECHFAIL,
    LDCMD_SETPINNED,
    LDCMD_START,
    LDCMD_STOP,
    LDCMD_STATS,
    LDCMD_CHSTATS,
    LDCMD_RGSTATS,
    LDCMD_NEWBK,
    LDCMD_NEWOWNER,
    LDCMD_NEWOWNER_CMT,
    LDCMD_BEGREL,
    LDCMD_SETUPREL,
    LDCMD_CMPREL,
    LDCMD_RESYNC,
    LDCMD_CONCHECK,
    LDCMD_WRTTHRU,
    LDCMD_STCHR,
    LDCMD_RSETST,
    LDCMD_MARKVV,
    LDCMD_SBHIO,
    LDCMD_CBHIO,
    LDCMD_RSETRESYNC,
    LDCMD_PINNEDRSET,
    LDCMD_PINLDS,
    LDCMD_PSHOW,
    LDCMD_PINLD_GETST,
    LDCMD_SETAR1,
    LDCMD_PURGE_PDATA,
    LDCMD_MIRROR_V1,
    LDCMD_TRUNCATE,
    LDCMD_SET_SWITCHOVER,
    LDCMD_SET_DEVTYPE,
    LDCMD_PREFREC,
    LDCMD_QUERY_SO,
    LDCMD_GETOWNER,
    LDCMD_RECOVER_R0,
    LDCMD_GROW,
    LDCMD_APPENDF,
    CHCMD_STATS,
    CHCMD_STON,
    CHCMD_STOFF,
    CHCMD_STATE,
    CHCMD_QUERY_STATE,
    CHCMD_QUERY_BURRQ,
    CHCMD_PINFREE,
    CHCMD_STCHR,
    CHCMD_SBHIO,
    CHCMD_CBHIO,
    /* One of four separate codes with this stem. This one is 0xC05612CC, _V2 and _V3 come later,
       and the plain VVCMD_PRE_DEFINE has the highest number, 0xC05613F7. */
    VVCMD_PRE_DEFINE_V1,
    VVCMD_FULL_DEFINE,
    VVCMD_GROW_BEGIN_V1,
    VVCMD_GROW_END,
    VVCMD_REMOVE,
    VVCMD_STALE_VV,
    VVCMD_RW_ZTTE,
    VVCMD_FAILED_VV,
    VVCMD_STATS,
    VVCMD_SNAP,
    VVCMD_SNAP_BLOCK,
    VVCMD_ATTACH_V1,
    VVCMD_DETACH,
    VVCMD_NEWBK,
    VVCMD_USE,
    VVCMD_REGWATCH,
    VVCMD_REGSTATS,
    VVCMD_RESYNC,
    VVCMD_START,
    VVCMD_COPY,
    VVCMD_BWMGR,
    VVCMD_SSDIFF,
    VVCMD_CREATEBLOCK,
    VVCMD_DISABLEBLOCK,
    VVCMD_ENABLEBLOCK,
    VVCMD_BLK_ERRTIME,
    VVCMD_UPDATE_STATE,
    VVCMD_ADMSTAT,
    VVCMD_ADMOP,
    VVCMD_SET_POL,
    VVCMD_L1TBL,
    VVCMD_TPTYPE,
    VVCMD_CHGRFAIL,
    VVCMD_AVAIL,
    VVCMD_RENAME,
    VVCMD_REPL_VVMAP_V1,
    VVCMD_MOD_VVMAP_V1,
    VVCMD_SET_FO_VVMAP,
    VVCMD_GET_FO_VVMAP,
    VVCMD_GEOMETRY,
    VVCMD_NUP_BLOCK_V1,
    VVCMD_RECLAIM_OP,
    VVCMD_FREE_ON_ZERO,
    VVCMD_FDVREQ,
    VVCMD_SHOWBLOCK,
    CMCMD_GETBYND,
    CMCMD_CLRBYND,
    CMCMD_GETBYVV,
    CMCMD_CLRBYVV,
    CMCMD_FLUSH_SPD,
    CMCMD_FLUSH_ADJ,
    NDCMD_SHUTDOWN,
    NDCMD_BATLIFE,
    TCKCMD_TCKSTAT,
    TCKCMD_TCKSTART,
    TCKCMD_TCKSTOP,
    TCKCMD_TCKEVENT,
    TCKCMD_TCKPROF,
    PF_SAVE,
    PF_REC,
    PF_QUERY,
    PF_WIPE,
    PF_GETSTATE,
    PF_SUBLCK_SAVE,
    PF_PLAYBACK,
    PF_GET_LDOWN,
    PF_GET_RMINFO,
    RMCMD_SETUP,
    RMCMD_CONFIG,
    RMCMD_VV_CONFIG,
    RMCMD_VVSYNC,
    RMCMD_GET_LD_OWNER,
    RMCMD_ADD_LOG_ENTRY,
    RMCMD_PRINT_LOG,
    RMCMD_SEND_RESP_INTR,
    RMCMD_SHUTDOWN_ABORT,
    RMCMD_SYNC_POOL_SET,
    RMCMD_GET_EXCP,
    RMCMD_RCOPY_STAT,
    MTX_DATA_SZ,
    MTX_GET_DATA,
    MTX_STAT_STOP,
    MTX_STAT_RESTART,
    KSYM_GET,
    IPCMD_DEFINE,
    IPCMD_REMOVE,
    IPCMD_QUERY,
    IJCMD_QUERY,
    IJCMD_ADD,
    IJCMD_RESET,
    IJCMD_GETINJ,
    PRCMD_LOOKUP_TABLE,
    PRCMD_CREATE_TABLE,
    PRCMD_REMOVE_TABLE,
    PRCMD_RELEASE_TABLE,
    PRCMD_START_TRANS,
    PRCMD_ROLLBACK_TRANS,
    PRCMD_COMMIT_TRANS,
    PRCMD_READ_VALUE,
    PRCMD_RESET_KEY_CTR,
    PRCMD_READ_NEXT_KEY,
    PRCMD_SET_ENTRY,
    PRCMD_REMOVE_ENTRY,
    PRCMD_REMOVE_ENTRY_TABLE,
    PRCMD_READ_VALUE_TABLE,
    PRCMD_SET_ENTRY_TABLE,
    PRCMD_READ_FILE,
    PRCMD_WRITE_FILE,
    PRCMD_FSYNC_FILE,
    PRCMD_REMOVE_FILE,
    PRCMD_COPY_FILE,
    PRCMD_RENAME_FILE,
    PRCMD_ROLL_FILE,
    PRCMD_GET_LENGTH,
    PRCMD_STOP,
    PRCMD_TRANSITION,
    PRCMD_SYNC_IDE,
    PRCMD_GET_STATE,
    EMCMD_POST,
    EMCMD_NEXTEVT,
    EMCMD_ACKEVT,
    EMCMD_RSTEVT,
    EMCMD_GETINCN,
    VACMD_GET,
    VACMD_SET,
    VACMD_LIST,
    VACMD_RESET,
    SDTCMD_RESREL,
    SDTCMD_RRDONE,
    SDTCMD_PRCHECK,
    SDTCMD_PRUPDATE,
    SDTCMD_PRDONE,
    SDT_PGR_REGS_LIMIT,
    SDT_PGR_REGS_COUNT,
    SDTCMD_NACA,
    SDTCMD_NACADONE,
    SDTCMD_INQINFO,
    SDTCMD_LBASTATUS,
    SDTCMD_CPGRESP,
    IDECMD_RW,
    IDECMD_CK,
    DIAGCMD,
    SCCMD_GETDCINFO,
    SVLOG_START,
    SVLOG_STOP,
    SVLOG_QUERY,
    BIOS_NVRAM_SET,
    BIOS_NVRAM_UNSET,
    BIOS_NVRAM_GET,
    BIOS_NVRAM_GETNEXT,
    SCCMD_RST_REASON,
    SCCMD_DIMMINFO,
    SCCMD_IDEINFO,
    SCCMD_BIOSINFO,
    SCCMD_SYSSERIES,
    SCCMD_FANINFO,
    SCCMD_FANSPEED,
    SCCMD_CPUTEMP,
    SCCMD_CACHEINFO,
    TSKID_GET,
    TSKID_SET,
    TSKID_READ,
    TSKID_MASTERSET,
    TSK_CLEAN,
    TSK_SET,
    FCRC_CMD_DEFINE,
    FCRC_CMD_REMOVE,
    FCRC_CMD_QUERY,
    FCRC_CMD_ENABLE,
    ZORN_GETDEV_SIZE,
    ZORN_GETDEV,
    QEL_GET_RANDOM_NUM,
    ISCSI_SET_CHAP_TABLE,
    ISCSI_SENDTARGETS_LIST,
    ROLL_CHECKMSG,
    HACMD_ADDOUTPUT,
    HACMD_UPDATEHOST,
    HACMD_REQUESTHOSTINFO,
    HACMD_UPDATECOOKIESTATUS,
    HACMD_GETCOOKIESTATUS,
    HACMD_CLEARCOOKIE,
    SDTCMD_RTPG,
    SDTCMD_UARTPG,
    KV_HEALTH,
    SDTCMD_VVSNS,
    SCCMD_FINALIZEONLINE,
    SCCMD_UPGRADE_V2,
    SCCMD_FPGA_VER,
    RMCMD_STATVV,
    VVCMD_SAVE_ONLINE_BLOCK_FVID,
    QUARN_GET_BAT_INFO,
    QUARN_GET_PSS_INFO,
    QUARN_GET_EEPROM_INFO,
    QUARN_GET_FAN,
    QUARN_GET_ENV,
    QUARN_GET_INFO,
    BRAVIK_PS_BBU_MON,
    FCRC_CMD_STATS,
    BRAVIK_FRU_LED,
    PDCMD_SCRUB,
    SDTCMD_RESREL_GETALL,
    VVCMD_IMPORTING_VV,
    SCCMD_SET_LOGLIMIT_V2,
    LDCMD_DEFINE_V2,
    LDCMD_SET_DEVTYPE_V2,
    SCCMD_GETSYSLED_V2,
    SCCMD_SCSIOP,
    SCCMD_HWINV,
    SDTCMD_TOKENS_READ,
    SDTCMD_TOKEN_UPDATE,
    SDTCMD_POPTOKEN_DONE,
    SDTCMD_INVTOKEN_DONE,
    VVCMD_ATTACH,
    SCCMD_CLUSTERWAITCHANGE,
    SCCMD_GETSERNUM,
    SCCMD_SETSERNUM,
    VVCMD_ADMSTAT_V2,
    HACMD_COOKIE_REG_DONE,
    LDCMD_CK_RSET,
    LDCMD_BLOCK_LDCK,
    VVCMD_CHANGE_PARENT,
    VVCMD_CHANGE_PROXYVID,
    TSK_SET_V2,
    /* Here the suffix works the other way round from the _V1 pairs: the plain SCCMD_QELINV keeps
       the lower number and the _V2 name has the higher one. Check which form a family uses before
       picking a name. */
    SCCMD_QELINV_V2,
    VVCMD_RESYNC_V2,
    SCCMD_PORTOP,
    SCCMD_ILDA_PLAT,
    SDTCMD_RTPG_V2,
    SDTCMD_TPGROUP,
    EMCMD_POST_BATCHED,
    SCCMD_GETINFO_V2,
    SCCMD_GETINFO_V3,
    PF_READ_SCSI_CACHE,
    SCSI_CACHE_GET_NEXT,
    SCSI_CACHE_ACK_NEXT,
    VVCMD_SETQOS,
    VVCMD_STATQOS,
    PDCMD_CLEARERR,
    LDCMD_NEWBK_BATCH,
    LDCMD_NEWOWNER_BATCH,
    PDCMD_PROP,
    VVCMD_ALL_BLOCKED,
    VVCMD_GET_REPL_ENTS,
    SCCMD_GETNDWNLCK,
    VVCMD_PRE_DEFINE_V2,
    PF_READ_BADVV_MAP,
    PF_READ_BADLD_MAP,
    SCCMD_DOTM,
    ZORN_TEST_INIT,
    ZORN_TEST_RUN,
    VVCMD_SETQOS_V2,
    FAULTMETER_CLEAR,
    FAULTMETER_GET_MOD_NB,
    FAULTMETER_GET_MOD_NAMES,
    FAULTMETER_GET_MOD_SZ,
    FAULTMETER_GET_MOD,
    SCCMD_READ_FILE,
    VVCMD_ALLOCMAP,
    VVCMD_SSDIFFMAP,
    SCCMD_SCSI_LOOP_ECHO,
    LDCMD_MIRROR,
    RMCMD_VVLST_CONFIG,
    SCCMD_TOCLOG_SETINFO_V1,
    SCCMD_TOCLOG_RETRIEVEINFO_V1,
    SCCMD_TOCLOG_RETRIEVEPFAILINFO_V1,
    SCCMD_TOCLOG_CLEARPFAIL,
    SCCMD_SCSIOP_BATCH,
    RMCMD_COORD_TKT,
    RMCMD_COORD_DONE,
    RMCMD_GROUP_CONFIG,
    RMCMD_VVLST_STAT,
    PDCMD_DEFINE,
    SDTCMD_CDBFWD_RESP,
    IACCMD_RECV,
    IACCMD_REPLY,
    PI_LOG_GET_MOD_NAMES,
    PI_LOG_GET_INST_NAMES,
    PI_LOG_GET_EXCEP_COUNTS,
    PI_LOG_GET_OBJ_COUNTS,
    PI_LOG_GET_LOG_BUFFER,
    PI_LOG_GLOBAL_CTRLS,
    PI_LOG_MOD_CTRLS,
    SDTCMD_LUNACT_GETALL,
    SCCMD_IOC_PROF,
    SET_PREF_MASTER,
    RMCMD_SECONDARY_SNAPSHOT,
    LDCMD_BEGREL_V2,
    /* The _V1 name has the higher number in this pair: 0xC05613EB, against 0xC05613C1 for the
       plain PF_READ_BADVV_MAP. PF_READ_BADLD_MAP and its _V1 form are ordered the same way. */
    PF_READ_BADVV_MAP_V1,
    PF_READ_BADLD_MAP_V1,
    PDCMD_CLEANUP_BATCH,
    VVCMD_PRE_DEFINE_V3,
    VVCMD_GROW_BEGIN,
    VVCMD_REPL_VVMAP,
    VVCMD_MOD_VVMAP,
    VVCMD_NUP_BLOCK,
    LDCMD_MIRROR_OFF_BATCH,
    SDTCMD_RLSHST_BATCH,
    TSKID_GET_V2,
    LDCMD_WRTTHRU_BATCH,
    VVCMD_PRE_DEFINE,
    VVCMD_CHANGEUDID,
    SCCMD_TOCLOG_SETINFO,
    SCCMD_TOCLOG_RETRIEVEINFO,
    SCCMD_TOCLOG_RETRIEVEPFAILINFO,
    /* End marker, one past the last command, and not to be sent. A code is in range when it is at
       least SCCMD_VERSION and below this. It is 0xC05613FC, so there are 0x1C8 = 456 commands;
       adding one moves it and requires the new value in the range assertion at the end of the
       header. */
    QELCMD_LAST
} ioctl_enum_t;

/* Header of every control-device request (592 bytes). */
typedef struct iohdr {
    /* node_t is one byte, so the two node ids and the 16-bit flags fill the first four bytes
       exactly and io_status starts at offset 4 without a gap. */
    node_t io_node;           /* node to carry out the request, 253 = local */
    node_t io_srcnid;         /* issuing node */
    qel_u16 io_prio_flg;      /* priority and flags */
    /* Comes back inside the record, apart from what the ioctl itself returns, so a caller has two
       results to look at. */
    status_t io_status;       /* result written by the kernel module */
    ioctl_enum_t io_cmd;      /* command code */
    /* Counts this header as well as the data behind it: 1320 for an iover_t, which is 592 + 728.
       With the limit of MAX_IOCTL_SIZE, 32505856 bytes, at most 32505264 bytes are left for the
       data. */
    unsigned int io_total;    /* size of the whole buffer */
    unsigned int io_len;      /* length of valid data */
    iotype_t io_srctype;      /* issuer type */
    int io_srcpid;            /* issuing process */
    unsigned int io_sysgen;   /* system generation */
    unsigned int io_chksum;   /* checksum */
    /* Fills offsets 36 to 39 so that the 8-byte io_async starts at 40. Without the named field the
       compiler would leave a hole there, whose bytes member-by-member assignment would not set. */
    qel_u32 io_padding;
    qel_u64 io_async;         /* asynchronous-request tag */
    char io_ertxt[512];       /* error text written by the kernel module */
    /* These 32 bytes bring the header from 560 to 592. A new header field has to be carved out of
       them, because the data of each request starts right behind the header and would otherwise
       move. */
    qel_u64 io_reserve[4];
} iohdr_t;

/* Board manufacturing record; carried, not interpreted. */
typedef struct prom_area {
    /* A byte array has no alignment need, so the record follows the 64-byte host name directly, at
       offset 92 of versn_t. */
    qel_u8 pa_data[32];
} prom_area_t;

/* Version record returned by SCCMD_VERSION. */
typedef struct versn {
    int vr_major;
    int vr_minor;
    int vr_release;
    int vr_putbk;
    int vr_ioctl;
    int vr_mhz;
    int vr_maxnodes;
    char vr_hname[64];
    prom_area_t vr_mfg;
    char vr_stext[256];
    qel_u32 vr_cpu_mem;
    qel_u32 vr_zr_mem;
    int vr_ncpus;
    /* There are eight slots whatever vr_ncpus says, so a loop over the serials must be bounded by
       the array size too. The array starts at offset 392, a multiple of 8, so no hidden padding
       precedes it. */
    qel_u64 vr_cpu_serial[8];
    qel_u32 vr_bus_speed;
    qel_u32 vr_cp_type;
    char vr_cpu_info[128];
    char vr_cbios_versn[128];
    int vr_cpu_expected;
    /* Names the last four bytes. The 64-bit serials give the record 8-byte alignment, so 724 bytes
       of fields would be rounded up to 728 in any case. */
    qel_u32 vr_padding;
} versn_t;

typedef struct iover {
    /* The header must stay first: a pointer to the whole request is then also a pointer to its
       header, which the void * parameters of the call functions rely on. */
    iohdr_t hdr;
    versn_t ver;
} iover_t;

/* One volatile counter, changed with locked increments. */
typedef struct {
    /* volatile alone does not make a change atomic. A plain counter++ is still a load, an add and
       a store, and two threads doing it together can lose one of the updates. */
    volatile int counter;
} atomic_t;

/* Context handed to the per-node injection point of ioctl_allnodes. */
typedef struct ioctl_allnodes_injctx {
    /* QEL_INJ_CHECK passes its context on as void *, so a trigger or action for this point has to
       cast it back to exactly this type; nothing checks that the point and the type match. */
    unsigned int rmmask;
    unsigned int dnmask;
    node_t node;
    /* A pointer and not a copy, so an action that writes through it changes the request record it
       points to. */
    iohdr_t *hdr;
} ioctl_allnodes_injctx_t;

extern int sys_handle;
/* This and the next two have the types of io_srcnid, io_srcpid and io_srctype in the header. They
   are ordinary process-wide variables, so the threads of a program share one issuer identity. */
extern node_t srcnid;
extern int srcpid;
extern iotype_t ioctl_src_type;
extern atomic_t qel_ioctl_ct;
extern const int ioctlcall_limit;
/* As an injection point id, 0 means none: qel_inj_armed() returns 0 for it before it looks at the
   table. An id at or above inj_point_num is ignored in the same way. */
extern unsigned int iocinj_send_point_id;
extern unsigned int iocinj_reply_point_id;
extern status_t all_ioctl_errs[1];
/* The bound is part of the declared type, so the definition must also have 21 bytes: 20 characters
   and the terminating null. */
extern const char no_ioctl_translation[21];
/* One entry more than the 456 command codes. The size is written out and not derived from the
   enum, so a new command means changing it here and in the definition. */
extern textxlat_t ioxlat[457];

/* Returns a result, unlike sc_open(), which gives its caller nothing to test. Code that must carry
   on when the device cannot be opened needs this form. */
int sc_open_try(void);
void sc_open(void);
void sc_close(void);

/* `total` is the size of the whole buffer with the 592-byte header included, so pass the size of
   the full request structure, such as sizeof(iover_t), and not that of the data alone. */
void *ioctl_alloc(ioctl_enum_t cmd, unsigned total);
void *ioctl_allocn(ioctl_enum_t cmd, unsigned total);
void *ioctl_alloc_type(ioctl_enum_t cmd, unsigned total, unsigned type, int clear);
/* Sets up an existing buffer for another request. The arguments do not say how large the buffer
   really is, so the caller must keep `total` within what was allocated. */
void ioctl_reinit(void *hdr, ioctl_enum_t cmd, unsigned total);
void ioctl_reinitn(void *hdr, ioctl_enum_t cmd, unsigned total);
void ioctl_reinit_type(void *hdr, ioctl_enum_t cmd, unsigned total, unsigned type, int clear);
void ioctl_free(void *ioptr);
void ioctl_set_source(unsigned type, node_t nid, int pid);
/* The size is a signed int. Requests up to MAX_IOCTL_SIZE fit easily, but a larger unsigned count
   could turn negative on the way in. */
void *get_memoryn(int size);
void *get_memory(int size);

int ioctl_call_timed(void *ptr, int timelimit);
int ioctl_call(void *ptr);
int ioctl_call_no_eintr(void *ptr);
int ioctl_check(void *ptr);
/* No count goes with `ok_errors`, so the function cannot learn the length of the array from its
   arguments. */
int ioctl_allow(void *ptr, status_t *ok_errors);
/* io_node in the header can name only one node, which is why a set of nodes is given beside the
   record as a mask. */
unsigned ioctl_allnodes(void *ptr, unsigned mask);
unsigned ioctl_allow_allnodes(void *ptr, status_t *ok_errors, unsigned mask, status_t *io_status);
unsigned ioctl_outstanding_count(void);

char *ioctl_cmdtext(unsigned cmd);
/* The size of `buf` is not passed, so the caller must provide enough room. The kernel module's own
   text in io_ertxt can already take 512 bytes, before `s` or anything else is added. */
void ioctl_errtext(void *ptr, char *buf, const char *s);
/* Takes the error number as an argument because errno may be overwritten by any library call made
   in between; save it right after the call that failed. */
void ioctl_errtext_errno(void *ptr, char *buf, const char *s, int errnoval);

/* Microseconds here but seconds in sleep_check(): two seconds is 2000000 for this one and 2 for
   the other. */
void usleep_check(unsigned long usec);
void sleep_check(unsigned seconds);

void ioctl_size_test(int node_id, int size);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
/* The codes have the top bit set and do not fit a signed 32-bit int, so this also confirms that
   the compiler chose no wider type for them, which would shift the header fields behind io_cmd. */
static_assert(sizeof(ioctl_enum_t) == 4, "command code is 32 bits");
static_assert(sizeof(iotype_t) == 4, "issuer type is 32 bits");
static_assert(sizeof(iohdr_t) == 592, "request header size");
/* Holds only while node_t is a single byte. */
static_assert(offsetof(iohdr_t, io_srcnid) == 1);
static_assert(offsetof(iohdr_t, io_prio_flg) == 2);
static_assert(offsetof(iohdr_t, io_status) == 4);
static_assert(offsetof(iohdr_t, io_cmd) == 8);
static_assert(offsetof(iohdr_t, io_total) == 12);
static_assert(offsetof(iohdr_t, io_len) == 16);
static_assert(offsetof(iohdr_t, io_srctype) == 20);
static_assert(offsetof(iohdr_t, io_srcpid) == 24);
static_assert(offsetof(iohdr_t, io_sysgen) == 28);
static_assert(offsetof(iohdr_t, io_chksum) == 32);
static_assert(offsetof(iohdr_t, io_padding) == 36);
static_assert(offsetof(iohdr_t, io_async) == 40);
static_assert(offsetof(iohdr_t, io_ertxt) == 48);
static_assert(offsetof(iohdr_t, io_reserve) == 560);
static_assert(sizeof(versn_t) == 728, "version record size");
static_assert(sizeof(iover_t) == 1320, "version request size");
/* From here the offsets are taken from the start of the whole message: 592 for the header plus 16
   for the four ints before vr_ioctl gives 608. A change in either structure therefore trips these
   checks. */
static_assert(offsetof(iover_t, ver) + offsetof(versn_t, vr_ioctl) == 608);
static_assert(offsetof(iover_t, ver) + offsetof(versn_t, vr_hname) == 620);
static_assert(offsetof(iover_t, ver) + offsetof(versn_t, vr_mfg) == 684);
static_assert(offsetof(iover_t, ver) + offsetof(versn_t, vr_stext) == 716);
static_assert(offsetof(iover_t, ver) + offsetof(versn_t, vr_cpu_mem) == 972);
static_assert(offsetof(iover_t, ver) + offsetof(versn_t, vr_ncpus) == 980);
static_assert(offsetof(iover_t, ver) + offsetof(versn_t, vr_cpu_serial) == 984);
static_assert(offsetof(iover_t, ver) + offsetof(versn_t, vr_bus_speed) == 1048);
static_assert(offsetof(iover_t, ver) + offsetof(versn_t, vr_cpu_info) == 1056);
static_assert(offsetof(iover_t, ver) + offsetof(versn_t, vr_cbios_versn) == 1184);
static_assert(offsetof(iover_t, ver) + offsetof(versn_t, vr_cpu_expected) == 1312);
/* Pins both ends of the implicit numbering, so a line added to or dropped from the enum stops the
   build. Two commands that trade places leave both ends unchanged and are not noticed. */
static_assert(SCCMD_VERSION == 0xC0561234u && QELCMD_LAST == 0xC05613FCu, "command range");
#endif

#endif
