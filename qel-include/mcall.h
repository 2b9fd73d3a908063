/* Management calls: the call record, the operation codes, the client calls
 * and the small toolkit of the servers that answer them. */
#ifndef QEL_MCALL_H
#define QEL_MCALL_H

#include <time.h>

#include "errinfo.h"
#include "qel_osdep_thread.h"
#include "qel_types.h"
#include "zripc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Management-call version of this build; it travels in msg_ver. */
#define MCALL_VERSION 942

/* ---- Identities and domain privileges ----------------------------------- */

#define MC_MAX_DOMAINS 32
/* A zero-filled privilege table is not an empty list, since id 0 is a grant for all domains: it
   reads as 32 such entries at level 0. An empty list needs MC_DOMAIN_END in its first entry. */
#define MC_DOMAIN_ALL 0u             /* domain id that stands for every domain */
/* A walk over mc_privs has to stop at MC_MAX_DOMAINS as well as at this marker, because a table
   with all 32 entries in use has no slot left for it. */
#define MC_DOMAIN_END 0xFFFFFFFFu    /* domain id that ends the list */

/* The levels above PRIV_ERROR are separate bits, so several fit in one mc_privlevel: browse with
   edit is 2 | 4 = 6. A further level needs the next free bit, 32; a value such as 6 could not be
   told from that combination. */
enum mc_priv_levels {
    PRIV_ERROR = 0,
    PRIV_SERVICE = 1,
    PRIV_BROWSE = 2,
    PRIV_EDIT = 4,
    PRIV_SUPER = 8,
    PRIV_AUDIT = 16
};

typedef struct mc_domains_entry {
    qel_u32 mc_domainid;
    /* Holds mc_priv_levels bits. The domain record travels inside the call header, so renumbering
       the enum changes what a peer built with the old numbers reads here. */
    unsigned int mc_privlevel;
} mc_domains_entry_t;

/* 260 bytes; also carried inside every management call. */
typedef struct mc_domain_info {
    /* 32 entries of 8 bytes fill 256 bytes, which puts mc_current_domain at offset 256. Raising
       MC_MAX_DOMAINS by one also adds 8 bytes to the call header and moves the operation's own
       fields from 1148 to 1156. */
    mc_domains_entry_t mc_privs[MC_MAX_DOMAINS];
    qel_u32 mc_current_domain;
} mc_domain_info_t;

/* The per-thread buffer and the call header share this length, so an identity that fits one fits
   the other. A terminated string has room for 31 characters. Changing it shifts mc_domain_info and
   the operation fields behind the header. */
#define MC_CALLERID_LEN 32

/* One per thread that opened the system (296 bytes). */
typedef struct per_thread_buffer {
    char callerid[MC_CALLERID_LEN];
    /* Has the type of mc_domain_info in the call header, so a thread's grants can go into a call
       by one structure assignment. */
    mc_domain_info_t domains;
    int enable_fake_gltab;
} per_thread_buffer_t;

/* The key is one value for the whole process, but what it leads to differs from thread to thread.
   The flag below is an ordinary global and therefore applies to all threads at once. */
extern qel_thread_key_t per_thread_buffer_key;
extern int per_thread_buffer_enabled;
/* Both tables are plain globals seen by all threads, unlike the domains member of
   per_thread_buffer_t. A write to one of them is a change for the whole process. */
extern mc_domain_info_t sys_domains;
extern mc_domain_info_t browse_domains;
extern int memcount_no_dl;

/* ---- Operation codes ----------------------------------------------------- */

typedef enum mcops_e {
    /* The values are written out because they travel in mc_opcode and because servers are found by
       numeric range. FIRST and LAST members fence the ranges: 2 to 423, 424 to 470, 471 to 503,
       504 to 517, 518 to 553, 554 to 564, 565 to 591, 592 to 608 and 611 to 613. Do not renumber a
       member: a peer with the old numbers would take the call for a different operation. */
    MC_FIRST = 1,
    MC_MANGLER_FIRST = 2,
    MC_PING = 3,
    MC_STARTUP = 4,
    MC_POWERFAIL = 5,
    MC_SYSINFO = 6,
    /* A _DIRECT code is the partner of a code in the 565 to 591 range, here of
       MC_SYSINFO_CLISTART, 577. The distance between partners varies: 570 - 70 = 500 for
       MCVV_SHOW, but 578 - 42 = 536 for MCLD_SHOW. The translation therefore needs a table and
       cannot be done by adding a constant. */
    MC_SYSINFO_CLISTART_DIRECT = 7,
    MC_NODESHUTDOWN = 8,
    MC_CFGDUMP = 9,
    MC_PREP_UPDATE = 10,
    MC_SETPARM = 11,
    MC_GETEVTPING = 12,
    MC_LOCKINFO = 13,
    MCPD_SHOW_DIRECT = 14,
    MCPD_STATS = 15,
    MCPD_CHSTATS = 16,
    MCPD_ADMIT = 17,
    MCPD_SHOWCH_DIRECT = 18,
    MCPD_SHOWMCH_DIRECT = 19,
    MCPD_RBID = 20,
    MCPD_DNLOAD = 21,
    MCPD_BITMASK = 22,
    MCPD_BYPASS = 23,
    MCPD_ONLOOP = 24,
    MCPD_SCSIDB = 25,
    MCPD_SHOWPDVV = 26,
    MCPD_SPINDISK = 27,
    MCPD_CTRL_BRIDGE = 28,
    MCPD_MAPBLK = 29,
    MCPD_DOCDB = 30,
    MCPD_ERRCNT = 31,
    MCPD_SHOWMSET = 32,
    /* 33 is left out, as are 403, 434 and 435 further down. An array indexed by operation code has
       to cope with these holes, and a range check alone does not prove that a code has a name. */
    MCPD_CHINIT_BACKWARDS = 34,
    MCPD_CHMEDERR = 35,
    MCPD_SET_SVCFLAG = 36,
    MCPD_RST_TOTO = 37,
    MCPD_FORMAT = 38,
    MCPD_GETODDTOCS = 39,
    MCLD_LDCK_NOTIFY = 40,
    MCLD_CHECKLD_STATUS = 41,
    MCLD_SHOW_DIRECT = 42,
    MCLD_SHOW_ID_DIRECT = 43,
    MCLD_SHOW_SLICED_DIRECT = 44,
    MCLD_STATS = 45,
    MCLD_CHSTATS = 46,
    MCLD_RGSTATS = 47,
    MCLD_SHOWCH_DIRECT = 48,
    MCLD_SHOWCHPOS = 49,
    MCLD_SHOWMP = 50,
    MCLD_MAKE = 51,
    MCALD_MAKE = 52,
    MCLD_RBNAME = 53,
    MCLD_SBNAME = 54,
    MCLD_BADCHUNK = 55,
    MCLD_MAPBLK = 56,
    MCLD_PINST = 57,
    MCLD_PSHOW = 58,
    MCLD_PLDSHOW = 59,
    MCLD_SETLD = 60,
    MCLD_REGMOVE = 61,
    MCLD_COMPACT = 62,
    MCLD_TRUNCATE = 63,
    MCLD_SHOWLDPATTERN_DIRECT = 64,
    MCCM_STATS = 65,
    MCCM_RESET = 66,
    MCCM_SBYVV = 67,
    MCCM_RBYVV = 68,
    MCVV_ADMCK_NOTIFY = 69,
    MCVV_SHOW_DIRECT = 70,
    MCVV_SHOW_FOR_API_DIRECT = 71,
    MCVV_SHOW_SLICED_DIRECT = 72,
    MCVV_STATS = 73,
    MCVV_STATC = 74,
    MCVV_SHOWMP = 75,
    MCVV_SHOWCHPOS = 76,
    MCVV_MAKE = 77,
    MCVV_MAKE_FROMCPG = 78,
    MCVV_SNAP = 79,
    MCVV_PROSV = 80,
    MCVV_GROUP_PROSV = 81,
    MCAVV_MAKE = 82,
    MCALDVV_MAKE = 83,
    MCALDVV_TUNE = 84,
    MCALDVV_TUNE_RESTART = 85,
    MCVV_GROW = 86,
    MCVV_GROW_BPVV = 87,
    MCAVV_GROW = 88,
    MCALDVV_GROW = 89,
    MCVV_RBNAME = 90,
    MCVV_SBNAME = 91,
    MCVV_OWNERS = 92,
    MCVV_REGWATCH = 93,
    MCVV_REGSTATS = 94,
    MCVV_COPY = 95,
    MCVV_PROMOTE = 96,
    MCVV_DROPADM = 97,
    MCVV_SETVV = 98,
    MCVV_MAPBLK = 99,
    MCVV_FDVREQ = 100,
    MCVV_SNPGRP = 101,
    MCVV_UPDATESS = 102,
    MCVV_IMPORTVV = 103,
    MCVV_CHECKVV = 104,
    MCVV_CLRALUA = 105,
    MCVV_CONVERT = 106,
    MCVV_SPACESTAT = 107,
    MCQOS_SET = 108,
    MCQOS_SHOW = 109,
    MCQOS_STATS = 110,
    MCKV_GETKEYVALUES = 111,
    MCKV_OKV_QUERY = 112,
    MCKV_OKV_DELMAP = 113,
    MCKV_OKV_EXTEXE = 114,
    MCHO_SHOW_DIRECT = 115,
    MCHO_MAKE = 116,
    MCHO_RENAME = 117,
    MCHO_SHOWPATH = 118,
    MCHO_INSTADD = 119,
    MCHO_RBNAME = 120,
    MCHO_RMPATH = 121,
    MCHO_SETCAP = 122,
    MCHO_SHOWPERS = 123,
    MCHO_SETHOSTAGENT = 124,
    MCHO_SHOWOS = 125,
    MCHO_RESET = 126,
    MCVL_SHOW_DIRECT = 127,
    MCVL_SHOW_SLICED_DIRECT = 128,
    MCVL_STATS_DIRECT = 129,
    MCVL_MAKE = 130,
    MCVL_REMOVE = 131,
    MCLP_STATS = 132,
    MCLP_LIP = 133,
    MCLP_RESET = 134,
    MCLP_RESET_LOADFW = 135,
    MCLP_OFFLINE = 136,
    MCLP_RST_TGT = 137,
    MCLP_RST_T_LOADFW = 138,
    MCLP_RST_INI = 139,
    MCLP_RST_I_LOADFW = 140,
    MCLP_PARAM = 141,
    MCLP_NSSYNC = 142,
    MCLP_PCONFIG = 143,
    MCLP_LINK = 144,
    MCLP_SFP = 145,
    MCLP_TEMP = 146,
    MCLP_SHOW = 147,
    MCLP_LMAP = 148,
    MCLP_SAS_TOPOLOGY = 149,
    MCLP_LIP_RST = 150,
    MCLP_TGT_RST = 151,
    MCLP_ADISC = 152,
    MCLP_MBREG = 153,
    MCLP_LBF = 154,
    MCLP_FWCORE = 155,
    MCLP_WIG = 156,
    MCLP_SCSI2_SHOW = 157,
    MCLP_SCSI3_SHOW = 158,
    MCLP_RSV_SET = 159,
    MCLP_PPM = 160,
    MCLP_DR = 161,
    MCLP_READ_FW = 162,
    MCLP_STAT_RAW = 163,
    MCLP_IPORT = 164,
    MCLP_DEBUG_INFO = 165,
    MCLP_STAT_FCOE = 166,
    MCLP_FCOE_FCF_LIST = 167,
    MCLP_FCOE_PORT_INFO = 168,
    MCLP_ELS = 169,
    MCLP_VPORT = 170,
    MCLP_CDB_STATS = 171,
    MCLP_SCSIERR_STATS = 172,
    MCLP_SCSITIME_STATS = 173,
    MCLP_FABRIC = 174,
    MCLP_LABEL = 175,
    MCLP_SAS_PHY_CNTL = 176,
    MCLP_FAILOVER = 177,
    MCLP_FAILBACK = 178,
    MCLP_SHOW_IDS = 179,
    MCLP_CACHE_PROC = 180,
    MCTG_SHOW = 181,
    MCEXCB_STATS = 182,
    MCSS_STATS = 183,
    MCJB_SHOW = 184,
    MCJB_SET = 185,
    MCJB_DUMP = 186,
    MCJB_RMJBOD = 187,
    MCJB_SHOWLOG = 188,
    MCJB_BLINK = 189,
    MCJB_DNLOAD = 190,
    MCJB_BPSLED = 191,
    MCJB_ONSLED = 192,
    MCJB_BPDISK = 193,
    MCJB_ONDISK = 194,
    MCJB_LIP = 195,
    MCLB_PMCTAB = 196,
    MCLB_PMCERR = 197,
    MCJBT_MFG = 198,
    MCJBT_JOIN = 199,
    MCJBT_SPLIT = 200,
    MCJBT_SWWN = 201,
    MCJBT_SPID = 202,
    MCJBT_SPREV = 203,
    MCJBT_LAMPCK = 204,
    MCJBT_SRESET = 205,
    MCJBT_LOGINIT = 206,
    MCJBT_TTY = 207,
    MCJBT_SFP = 208,
    MCJBT_PS = 209,
    MCJBT_FCPARMS = 210,
    MCJBT_LOOPBACK = 211,
    MCJBT_CTRL_CAGPRT = 212,
    MCJBT_CTRL_PDPORT = 213,
    MCJBT_FANSP = 214,
    MCJBT_FCLED = 215,
    MCJBT_PORT = 216,
    MCJBT_DSB = 217,
    MCJBT_DISK = 218,
    MCJBT_GETCAGEDUMP = 219,
    MCJB_QB8CMD = 220,
    MCCP_NODECERR = 221,
    MCCP_ENV = 222,
    MCCP_EEPROM = 223,
    MCCP_STARTUP = 224,
    MCCP_SET_LIMIT = 225,
    MCCP_SMILOG = 226,
    MCCP_PSBAT = 227,
    MCCP_PSBATALL = 228,
    MCCP_TSTBAT = 229,
    MCCP_STOPBT = 230,
    MCCP_SETBAT = 231,
    MCCP_RSTBLOG = 232,
    MCCP_RSTBAGE = 233,
    MCCP_BATLIFE = 234,
    MCCP_SKIPRCHG = 235,
    MCCP_PSOFF = 236,
    MCCP_PSON = 237,
    MCCP_BATOBI = 238,
    MCCP_PROMRW = 239,
    MCCP_NODEMAINT = 240,
    MCCP_I2C_OP = 241,
    MCCP_ILDA_PLAT = 242,
    MCTEST = 243,
    MCIP_ADMIT = 244,
    MCIP_REMOVE = 245,
    MCIP_SHOW = 246,
    MCMV_CH = 247,
    MCMV_CH2SPARE = 248,
    MCMV_PD2SPARE = 249,
    MCMV_PD2SPARENR = 250,
    MCMV_PD2SPAREFP = 251,
    MCMV_BACKPD = 252,
    MCSP_MAKECH = 253,
    MCSP_REMOVECH = 254,
    MCSP_SHOWCH = 255,
    MCCH_SET = 256,
    MCCH_SHOW = 257,
    MCCH_STATS = 258,
    MCCH_CHLOGGING = 259,
    MCCH_PDLOGGING = 260,
    MCCH_PDPLAYBACK = 261,
    MCINJ_ADD = 262,
    MCINJ_RESET = 263,
    MCINJ_SHOW = 264,
    MCINJ_SHOWA = 265,
    MCINJ_SHOWP = 266,
    MCPD_VACATING = 267,
    MCFS_LS = 268,
    MCFS_READFILE = 269,
    MCFS_RMFILE = 270,
    MCMEM_SCRUB = 271,
    MCDSK_SCRUB = 272,
    MVAR_GET = 273,
    MVAR_SET = 274,
    MVAR_LIST = 275,
    MVAR_RESET = 276,
    KVAR_GET = 277,
    KVAR_SET = 278,
    KVAR_LIST = 279,
    KVAR_RESET = 280,
    MCDIAG_IP = 281,
    MCDIAG_FC = 282,
    MCDIAG_ZRLINK = 283,
    MCDIAG_ZRMEM = 284,
    MCDIAG_GLOBAL = 285,
    MCDIAG_CPUMEM = 286,
    MCDIAG_FCPD = 287,
    MCAUTORESET_CANCEL = 288,
    MCCPU_STATS = 289,
    MCSNMP_MANAGESNMP = 290,
    MCSERNUM_RESET = 291,
    MC_SMAG_STATE = 292,
    MC_LESB_RESET = 293,
    MC_LESB_COMPARE = 294,
    MC_LESB_SAVE = 295,
    MC_LESB_USRSHOW = 296,
    MC_PEL_RESET = 297,
    MC_PEL_COMPARE = 298,
    MC_PEL_SAVE = 299,
    MC_PEL_USRSHOW = 300,
    MCRM_INIT = 301,
    MCRM_TARGET = 302,
    MCRM_LINK = 303,
    MCRM_SHOW = 304,
    MCRM_CREATE_SV = 305,
    MCRM_SYNC = 306,
    MCRM_GROUP = 307,
    MCRM_ADDVV = 308,
    MCRM_START = 309,
    MCRM_STOP = 310,
    MCRM_DELETE_GROUP = 311,
    MCRM_DELETE_TARGET = 312,
    MCRM_DISMISSVV = 313,
    MCRM_SETTARGET = 314,
    MCRM_STAT = 315,
    MCRM_STATVV = 316,
    MCRM_SETGROUP = 317,
    MCRM_CHECK = 318,
    MCRM_ADDTARGET = 319,
    MCTCKS_TCKSTAT = 320,
    MCTCKS_TCKSTART = 321,
    MCTCKS_TCKSTOP = 322,
    MCAO_MAKE = 323,
    MCAO_REMOVE = 324,
    MCAO_SHOW = 325,
    MCAO_UPDATE = 326,
    MCTP_MAKE = 327,
    MCTP_REMOVE = 328,
    MCTP_SHOW_DIRECT = 329,
    MCTP_UPDATE = 330,
    MCTP_SHOWLD_DIRECT = 331,
    MCTP_SHOWVV_DIRECT = 332,
    MCTP_MAKEVV = 333,
    MCTP_GROWVV = 334,
    MCTP_TUNEVV = 335,
    MCTP_GRV_HIST_RAW = 336,
    MCTP_GRV_HIST_FMT = 337,
    MCTP_COMPACT = 338,
    MCSE_LISTHOST = 339,
    MCSE_RMHOST = 340,
    MCSE_MVHOST = 341,
    MC_REBOOT_HALTEDNODE = 342,
    MCALD_SETALDPP = 343,
    MC_DIMMINFO = 344,
    MC_IDEINFO = 345,
    MCTSK_READ = 346,
    MCTSK_READDETAIL = 347,
    MCTSK_CANCEL = 348,
    MCTSK_SETTASK = 349,
    MCTSK_READACTIVE = 350,
    MCTSK_READCOMPLETE = 351,
    MCTSK_READFAIL = 352,
    MCTSK_REMOVE = 353,
    MCDBG_SHOWDEBUG = 354,
    MCDBG_SETDEBUG = 355,
    MCFCRC_ADMIT = 356,
    MCFCRC_REMOVE = 357,
    MCFCRC_SHOW = 358,
    MCHODUM_MAKE = 359,
    MC_GETMEMVAL = 360,
    MC_SETMEMVAL = 361,
    MC_CALLFUNC = 362,
    MC_GETKMEMVAL = 363,
    MC_SETKMEMVAL = 364,
    MC_CALLKFUNC = 365,
    MCISCSI_CONTROLPORT = 366,
    MCISCSI_CREATEHOST = 367,
    MCISCSI_ADDHOST = 368,
    MCISCSI_RMPATH = 369,
    MCISCSI_SETCHAP = 370,
    MCISCSI_SHOWTARGET = 371,
    MCISCSI_SHOWPORT = 372,
    MCISCSI_SHOWSESSION = 373,
    MCISCSI_SHOWCONNECTION = 374,
    MCISCSI_STATPORT = 375,
    MCISCSI_STATSESSION = 376,
    MCISCSI_GETARP = 377,
    MCISCSI_SHOWISNS_DB = 378,
    MC_OBJDESC_GET = 379,
    MC_OBJDESC_RM = 380,
    MC_OBJDESC_SET = 381,
    MC_LOCATESYS = 382,
    MCDO_CREATEDOMAIN = 383,
    MCDO_REMOVEDOMAIN = 384,
    MCDO_SHOWDOMAIN_DIRECT = 385,
    MCDO_SETDOMAIN = 386,
    MCDO_CHANGEDOMAIN = 387,
    MC_GET_LPID = 388,
    MCSET_CREATE = 389,
    MCSET_GET_DIRECT = 390,
    MCSET_REMOVE = 391,
    MCSET_CHANGE = 392,
    MCSET_ADDTO = 393,
    MCSET_REMOVEFROM = 394,
    MC_RESCAN_LUNS = 395,
    MC_REPORT_LUNS = 396,
    MC_STARTTASK_CREATE = 397,
    MC_STARTTASK_APPEND = 398,
    MC_TASK_COMPLETION_STATUS = 399,
    MC_CHECKHEALTH = 400,
    MC_CHECK_CONSISTENCY = 401,
    MC_QUARN_INFO = 402,
    MC_SETFAKETOC = 404,
    MC_LOCATENODE = 405,
    MC_SERVICENODE = 406,
    MC_SVCNODE_STATUS = 407,
    MC_UPDATE_WXSERNUM = 408,
    MC_REFRESHCACHE = 409,
    MC_NEVER_RETURN = 410,
    MC_SYSMGR_DAR_READY = 411,
    MC_FEDMGR_UPDATE = 412,
    MC_VV_SET_ALUA = 413,
    MC_VV_RTPG = 414,
    MC_SET_PEER_PORTS = 415,
    MC_FEDMGR_REPLY = 416,
    MC_UPDATE_SFP_INFO = 417,
    MCRM_SETVV = 418,
    /* Fillers keep numbers occupied at the end of a range. Giving a filler's number to a new
       operation leaves the later codes alone, whereas an extra number here would push
       MC_MANGLER_LAST, 423, onto MC_MCALLHDLR_FIRST, 424. */
    MC_MANGLER_FILLER1 = 419,
    MC_MANGLER_FILLER2 = 420,
    MC_MANGLER_FILLER3 = 421,
    MC_IOCTL_STATS = 422,
    MC_MANGLER_LAST = 423,
    MC_MCALLHDLR_FIRST = 424,
    MC_SYSCLOCK = 425,
    MC_GETTZLIST = 426,
    MC_SETTZ = 427,
    MC_VERSIONS = 428,
    MC_UPDATE_HISTORY = 429,
    MC_GETPATCHDESCRIPTION = 430,
    MC_GETUSERS = 431,
    MC_NVAR_SET = 432,
    MC_NVAR_GET = 433,
    MC_TIMEZONE = 436,
    MCEM_LOG_READ = 437,
    MCEM_LOG_READ_XML = 438,
    MCEM_CLASS_TYPES_XML = 439,
    MCEM_EVT_TYPES_XML = 440,
    MCEM_COMP_TYPES_XML = 441,
    MCEM_ALERT_STATES_XML = 442,
    MCEM_LOG_REMOVE = 443,
    MCEM_LOG_STATS = 444,
    /* The prefix does not tell the range. This code and MCTSK_DELHIST lie between 424 and 470,
       while MCTSK_READ, 346, lies between 2 and 423, so a server has to be picked by number and
       not by the family of the name. */
    MCTSK_READHIST = 445,
    MCTSK_DELHIST = 446,
    /* The trio GETMEMVAL, SETMEMVAL and CALLFUNC recurs in several ranges: 360 to 362, 447 to 449
       here, 494 to 496, 509 to 511 and 536 to 538. As the number alone selects the server, the
       same request needs a different code for each process it is meant for. */
    MCNS_GETMEMVAL = 447,
    MCNS_SETMEMVAL = 448,
    MCNS_CALLFUNC = 449,
    MCSCHED_CREATE = 450,
    MCSCHED_REMOVE = 451,
    MCSCHED_PAUSE = 452,
    MCSCHED_RESUME = 453,
    MCSCHED_SET = 454,
    MCSCHED_GET = 455,
    MCSCHED_RUN = 456,
    MCSCHED_SHOWCOMMANDS = 457,
    MCSCHED_DETECTBURST = 458,
    MC_SRDATASTOP = 459,
    MC_SRDATASTART = 460,
    MCKM_CREATE = 461,
    MCKM_REMOVE = 462,
    MCKM_GET = 463,
    MCKM_COMMIT = 464,
    MCKM_BACKUP = 465,
    MCKM_RESTORE = 466,
    MC_MCALLHDLR_FILLER1 = 467,
    MC_MCALLHDLR_FILLER2 = 468,
    MC_MCALLHDLR_FILLER3 = 469,
    MC_MCALLHDLR_LAST = 470,
    MCTS_FIRST = 471,
    MCTS_GETEVTPING = 472,
    MCTS_GETHEADER = 473,
    MCTS_GETMARKERS = 474,
    MCTS_UPDATETOC = 475,
    MCTS_WIPE = 476,
    MCTS_ORDERHINTS = 477,
    MCTS_STATUS = 478,
    MCTS_CHOOSETOC = 479,
    MCTS_SETEXPTOCGEN = 480,
    MCTS_DOWNGRADE = 481,
    MCTS_GETINJ = 482,
    MCTS_ADDINJ = 483,
    MCTS_RSTINJ = 484,
    MCTS_WAITFORREADY = 485,
    MCTS_SHUTTINGDOWN = 486,
    MCTS_TVAR_SET = 487,
    MCTS_TVAR_GET = 488,
    MCTS_SET_BACKUP = 489,
    MCTS_SYNCPROC = 490,
    MCTS_MARKVV = 491,
    MCTS_TOCSVR_WAIT = 492,
    MCTS_SET_LDOWNER = 493,
    MCTS_GETMEMVAL = 494,
    MCTS_SETMEMVAL = 495,
    MCTS_CALLFUNC = 496,
    MCTS_SETLABEL = 497,
    MCTS_GETREADTOCS = 498,
    MCTS_GETMARKERSFROMFILE = 499,
    MCTS_FILLER1 = 500,
    MCTS_FILLER2 = 501,
    MCTS_FILLER3 = 502,
    MCTS_LAST = 503,
    MC_FILTER_FIRST = 504,
    MCEM_FILTER_OPS = 505,
    MCEM_ALERT_SET = 506,
    MCEM_ALERT_READ = 507,
    MCEM_ALERT_READ_XML = 508,
    MCEM_GETMEMVAL = 509,
    MCEM_SETMEMVAL = 510,
    MCEM_CALLFUNC = 511,
    MCEM_RECONFIG = 512,
    MCEM_GETLOG_WAIT = 513,
    MC_FILTER_FILLER1 = 514,
    MC_FILTER_FILLER2 = 515,
    MC_FILTER_FILLER3 = 516,
    MC_FILTER_LAST = 517,
    MC_NET_FIRST = 518,
    MCNET_FORWARDCREATE = 519,
    MCNET_NEWADDR = 520,
    MCNET_CHANGEDROUTE = 521,
    MCNET_FCHANGES = 522,
    MCNET_ACHANGES = 523,
    MCNET_CHANGESPEED = 524,
    MCNET_CHANGEFAILOVERIP = 525,
    MCNET_CHANGEADDIP = 526,
    MCNET_CHANGEADDMTU = 527,
    MCNET_CHANGEADDISUP = 528,
    MCNET_CHANGEADDGW = 529,
    MCNET_CHANGEADDSPEED = 530,
    MCNET_LISTADDINT = 531,
    MCNET_CHANGENTP = 532,
    MCNET_STATUS = 533,
    MCNET_STATS = 534,
    MCNET_FAILOVER = 535,
    MCNET_GETMEMVAL = 536,
    MCNET_SETMEMVAL = 537,
    MCNET_CALLFUNC = 538,
    MCNET_ADDADDR = 539,
    MCNET_REMOVEADDR = 540,
    MCNET_SNMPSTATS = 541,
    MCNET_CHANGEDNS = 542,
    MCNET_CHECKADMIN = 543,
    MCNET_REINIT = 544,
    MC_NET_FILLER1 = 545,
    MC_NET_FILLER2 = 546,
    MC_NET_FILLER3 = 547,
    MC_NET_FILLER4 = 548,
    MC_NET_FILLER5 = 549,
    MC_NET_FILLER6 = 550,
    MC_NET_FILLER7 = 551,
    MC_NET_FILLER8 = 552,
    MC_NET_LAST = 553,
    MC_SCSI_FIRST = 554,
    MC_SCSI_TOKENS_GET = 555,
    MC_SCSI_TOKENS_CHK = 556,
    MC_SCSI_TOKEN_INV = 557,
    MC_SCSI_TOKEN_STATS = 558,
    MC_SCSI_CLUSTER_CHANGE = 559,
    MC_SCSI_VAR_GET = 560,
    MC_SCSI_VAR_SET = 561,
    MC_SCSI_VAR_LIST = 562,
    MC_SCSI_VAR_RESET = 563,
    MC_SCSI_LAST = 564,
    MC_CACHE_FIRST = 565,
    MCCACHE_CVAR_SET = 566,
    MCCACHE_CVAR_GET = 567,
    /* From here to MCTP_SHOWVV, 588, the codes have a _DIRECT partner between 2 and 423, such as
       MCPD_SHOW, 583, and MCPD_SHOW_DIRECT, 14. The two numbers fall into different ranges, so
       translating the code also changes which server the call goes to. */
    MCSET_GET = 568,
    MCDO_SHOWDOMAIN = 569,
    MCVV_SHOW = 570,
    MCVV_SHOW_FOR_API = 571,
    MCVV_SHOW_SLICED = 572,
    MCHO_SHOW = 573,
    MCVL_SHOW = 574,
    MCVL_SHOW_SLICED = 575,
    MCVL_STATS = 576,
    MC_SYSINFO_CLISTART = 577,
    MCLD_SHOW = 578,
    MCLD_SHOWCH = 579,
    MCLD_SHOWLDPATTERN = 580,
    MCLD_SHOW_ID = 581,
    MCLD_SHOW_SLICED = 582,
    MCPD_SHOW = 583,
    MCPD_SHOWCH = 584,
    MCPD_SHOWMCH = 585,
    MCTP_SHOW = 586,
    MCTP_SHOWLD = 587,
    MCTP_SHOWVV = 588,
    MC_CACHE_FUTURE1 = 589,
    MC_CACHE_FUTURE2 = 590,
    MC_CACHE_LAST = 591,
    MC_DAR_FIRST = 592,
    MC_DAR_ENABLE = 593,
    MC_DAR_REKEY = 594,
    MC_DAR_CHANGEKEY = 595,
    MC_DAR_STATUS = 596,
    MC_DAR_VALIDATE = 597,
    MC_DAR_ADMITPD = 598,
    MC_DAR_DISMISSPD = 599,
    MC_DAR_REVERT = 600,
    MC_DAR_CRYPTOERASE = 601,
    MC_DAR_GETINFO = 602,
    MC_DAR_CALLFUNC = 603,
    MC_DAR_FILLER1 = 604,
    MC_DAR_FILLER2 = 605,
    MC_DAR_FILLER3 = 606,
    MC_DAR_FILLER4 = 607,
    MC_DAR_LAST = 608,
    /* 609 and 610 come after MC_DAR_LAST and before MC_FEDMGR_FIRST, so a test against the
       per-server FIRST and LAST pairs matches neither of them. */
    MCVV_GETALLOCMAP = 609,
    MCVV_GETUNSHAREDMAP = 610,
    MC_FEDMGR_FIRST = 611,
    MC_FEDMGR_SHOWPEER = 612,
    MC_FEDMGR_LAST = 613,
    /* Stands one past MC_FEDMGR_LAST, 613. A new range has to go in front of it, with this value
       raised to stay the highest. */
    MC_LAST = 614,
} mcops_e_t;

/* ---- The call record ------------------------------------------------------- */

#define MC_ERTXT_LEN 512

/* 1148 bytes, little-endian; the operation's own fields follow, unaligned, at
 * offset 1148. */
typedef struct mcall {
    /* Kept as a fixed 32-bit integer because the size of an enum is the compiler's choice, and the
       offsets of all later members depend on this width. */
    qel_u32 mc_opcode;            /* mcops_e_t */
    /* Cannot exceed mc_bufsize. A shutdown call, for example, uses the 1148 header bytes plus six
       4-byte fields, 1172 in all. */
    unsigned int mc_size;         /* bytes in use, header included */
    /* Being 32 bits wide, the two sizes limit a record to 4294967295 bytes. A disk list with 1220
       fixed bytes and 11895 per disk reaches that limit at 361073 disks. */
    unsigned int mc_bufsize;      /* bytes allocated */
    status_t mc_status;
    char mc_ertxt[MC_ERTXT_LEN];
    /* Starts at 16 + 512 = 528 and takes 328 bytes. If err_info_t changes size, the caller id, the
       domains and the operation fields all move. */
    err_info_t mc_errinfo;
    char mc_callerid[MC_CALLERID_LEN];
    /* Ends the header at 888 + 260 = 1148. That is a multiple of 4 but not of 8, so a member that
       needs 8-byte alignment would pad the header to 1152 and shift the fields of the records
       built on it. */
    mc_domain_info_t mc_domain_info;
} mcall_t;

/* Which server process answers which range of codes. */
typedef struct mcall_svrname_table {
    const char *svrname;
    qel_u32 start_opcode;
    qel_u32 end_opcode;
} mcall_svrname_table_t;
/* Declared without a length, as is direct_trans below, so sizeof does not work on it from an
   including file. A loop over it has to recognise the end from the contents. */
extern const mcall_svrname_table_t svrname_table[];

/* Cached show operations and the system manager's direct forms of them. */
typedef struct direct_trans {
    int from;
    int to;
} direct_trans_t;
extern const direct_trans_t direct_trans[];
extern int force_direct;

#define MC_DIRECT_MARKER "/var/opt/qel/touchfiles/direct"

/* ---- Opening the system and calling (per thread) ---------------------------- */

status_t qelopen(char *userid, mc_domain_info_t *domains, int do_ping);
status_t qelopen_sys(int do_ping);
status_t qelopen_browse(int do_ping);
/* The pause is a time_t, which counts whole seconds on POSIX systems, so a pause of a fraction of
   a second cannot be asked for. */
status_t qelopen_sys_retry(unsigned retry_cnt, time_t retry_slp_time, int do_ping);
status_t init_thread_local_connection(int do_ping, int overwrite_user, char *callerid,
                                      mc_domain_info_t *domains);

/* Takes the address of the caller's pointer, which lets the call put another record in its place.
   After the call, reread *hdr and derive typed or element pointers again; those taken earlier may
   refer to the old block. */
status_t qelcall(mcall_t **hdr);
status_t qelcall_retry(mcall_t **m, unsigned retry_cnt, time_t retry_slp_time);
status_t qelcall_rty_zripc_qfull(mcall_t **m, unsigned retry_cnt, time_t retry_slp_time);

void enable_per_thread_buffer(void);
void init_thread_buffer(per_thread_buffer_t **p);
per_thread_buffer_t *get_thread_specific_buffer(void);
/* Has the void (void *) shape that pthread_key_create expects of a destructor. Such a destructor
   runs in the exiting thread and receives that thread's value for the key. */
void thread_exit_delete_buffer(void *arg);

void set_mcall_current_domain(qel_u32 domain);
void get_current_user_domains(mc_domain_info_t *domains);
int check_user_domain(qel_u32 domainid, qel_u32 min_priv);

/* Neither this function nor the next takes a pointer, so they cannot tell which block is meant.
   The caller has to make one call per block handed over. */
void someone_else_frees_that(void);
void someone_else_allocated_that(void);
long get_memcount_simple_malloc_count(void);

/* ---- Client side of a call --------------------------------------------------- */

mcall_t *mcall_alloc(unsigned opcode, size_t size);
/* Takes void * so that a typed record such as nodedown_t * can be passed without a cast. */
void mcall_free(void *hdr);
/* A nodedown_t ** does not convert to mcall_t ** by itself. A caller with a typed record either
   casts the address of its pointer or goes through a separate mcall_t *, and in the second case
   has to refresh the typed pointer from it afterwards. */
status_t qelmcall(mcall_t **hdr);
status_t qelmopen(int do_ping);
status_t mc_ping(void);
const char *mcall_to_svrname(unsigned opcode);

/* ---- List replies --------------------------------------------------------------- */

#define SHOWVLUN_FIXED_SIZE 2858
/* The sizes are spelled out as numbers because the structures are incomplete types here and sizeof
   would not compile. mcall_records.h asserts that the real structures match, so a layout change
   has to be made in both places. */
#define SHOWVV_FIXED_SIZE 2829
#define SHOWLD_FIXED_SIZE 2808
#define VLUNINFO_SIZE 2056
#define VVOL_SIZE 4104
#define LDSK_SIZE 560

typedef struct showvlun showvlun_t;
typedef struct showvv showvv_t;
typedef struct showld showld_t;
typedef struct vluninfo vluninfo_t;
typedef struct vvol vvol_t;
typedef struct ldsk ldsk_t;

/* The three accessors take an index that has to lie below the count in the reply. With no filter
   data, element 2 of an export list lies at 2858 + 2 * 2056 = 6970 bytes from the start of the
   record. */
vluninfo_t *getvlunobj(showvlun_t *showvlun, int idx);
vvol_t *getvvolobj(showvv_t *showvv, int idx);
ldsk_t *getldobj(showld_t *showld, int idx);

/* ---- Server side ----------------------------------------------------------------- */

typedef struct reply_data {
    /* count has to stay at or below capacity; the buffer must grow before an element is written
       when the two are equal. */
    qel_u32 capacity;       /* elements the buffer has room for */
    qel_u32 count;          /* elements written */
    /* The first element starts here, so n elements end at request_size + n * element_size. Three
       disks behind a pdscmd_t end at 1220 + 3 * 11895 = 36905. */
    size_t request_size;    /* bytes before the first element */
    size_t element_size;
    /* Refers to the same block as the caller's header pointer. A reallocation can move the block,
       so both have to be updated together, which is why the growing functions take hdr as well as
       p. */
    void *buffer;           /* the record */
} reply_data_t;

typedef struct nested_reply_data {
    reply_data_t *reply_data;   /* one per level */
    int levels;
    size_t bufsize;             /* bytes allocated */
    /* One position serves all levels because the elements are interleaved: a parent, its children,
       then the next parent. Two paths behind the first host put the second host at 1420 + 1076 + 2
       * 392 = 3280. As it points into the record, it has to be carried over as an offset when the
       block moves. */
    char *next_loc;             /* where the next element of any level goes */
} nested_reply_data_t;

int mcall_check_inputs(zripc_msg_t *msg, mcall_t *hdr, unsigned start_opcode, unsigned end_opcode);
unsigned mcall_invlen(mcall_t *hdr, unsigned length);
status_t mcall_unsupported(mcall_t **inout_hdr);

void increase_capacity(reply_data_t *p);
void init_reply_data_t(reply_data_t *p, size_t request_size, size_t element_size);
void init_reply(mcall_t **hdr, reply_data_t *p, size_t request_size, size_t element_size);
void realloc_reply(mcall_t **hdr, size_t request_size, size_t count, size_t element_size);
void realloc_reply_n(mcall_t **hdr, size_t bufsize, size_t request_size);
void grow_reply(mcall_t **hdr, reply_data_t *p);
qel_u32 get_reply_count(reply_data_t *p);
size_t get_reply_size(reply_data_t *p);
status_t data(status_t status, qel_u32 *count, mcall_t *hdr, reply_data_t *d);

/* element_size arrives as a bare pointer without a length, so the array needs one size for each
   level of p. */
void init_nested_reply(mcall_t **hdr, nested_reply_data_t *p, size_t request_size, size_t element_size[]);
/* The returned address lies inside the record. Use it before adding another element, since growth
   can move the block and leave the address stale. */
void *fill_nested_element(mcall_t **hdr, nested_reply_data_t *p, int n);
void *outer_struct(nested_reply_data_t *p, int n);
void *get_nested_element(mcall_t **hdr, nested_reply_data_t *p, int n, qel_u32 lastentrycnt, qel_u32 idx);
void grow_nested_reply(mcall_t **hdr, nested_reply_data_t *p, int n);
status_t nested_data(status_t status, qel_u32 *count, mcall_t *hdr, nested_reply_data_t *p);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
/* The checks are compiled in C++ alone, so a C build does not notice a layout change. They stand
   after the closing brace of extern "C" because the templates a C++ standard header may contain
   cannot have C linkage. The form without a message needs C++17. */
static_assert(sizeof(mc_domains_entry_t) == 8);
static_assert(sizeof(mc_domain_info_t) == 260, "domain privilege record size");
static_assert(sizeof(per_thread_buffer_t) == 296, "per-thread buffer size");
static_assert(sizeof(err_info_t) == 328);
static_assert(sizeof(mcall_t) == 1148, "management-call header size");
/* The offsets form a chain in which each member starts where the one before it ends: 16 + 512 =
   528, 528 + 328 = 856, 856 + 32 = 888. The first assertion to fail therefore points at the member
   that changed size. */
static_assert(offsetof(mcall_t, mc_size) == 4);
static_assert(offsetof(mcall_t, mc_bufsize) == 8);
static_assert(offsetof(mcall_t, mc_status) == 12);
static_assert(offsetof(mcall_t, mc_ertxt) == 16);
static_assert(offsetof(mcall_t, mc_errinfo) == 528);
static_assert(offsetof(mcall_t, mc_callerid) == 856);
static_assert(offsetof(mcall_t, mc_domain_info) == 888);
#endif

#endif
