/* Storage kernel module release 3.1.3.242: the records that both the
 * module and its live patch (kpatch_quorum) use, with their layouts fixed,
 * and the module's functions and variables that the patch calls or reads. */
#ifndef QEL_HOST242_H
#define QEL_HOST242_H

#include <stddef.h>

#include "qel_dlist.h"
#include "qel_ioctl.h"
#include "qel_osdep_thread.h"
#include "qel_types.h"

#ifdef __cplusplus
extern "C" {
#define H242_ASSERT(c, m) static_assert(c, m)
#else
#define H242_ASSERT(c, m) _Static_assert(c, m)
#endif

/* ---- Kernel tunables ------------------------------------------------------ */

typedef struct mkdef mkdef_t;
/* Setter: the definition, the new value, a 512-byte error text; a status. */
typedef status_t (*mkd_setfunc_t)(mkdef_t *def, qel_u32 value, char *erbuf);
/* Getter: the definition, where to put the value, a 512-byte error text;
 * 0 when it gave a value. */
typedef status_t (*mkd_getfunc_t)(mkdef_t *def, qel_u32 *value, char *erbuf);

#define MKD_NAME_LEN 48
#define MKD_DESC_LEN 48

/* One tunable. An empty name ends a table. */
struct mkdef {
    qel_u32 *mkd_addr; /* the value; null when served by functions only */
    char mkd_name[MKD_NAME_LEN];
    char mkd_desc[MKD_DESC_LEN];
    qel_u32 mkd_lolim; /* limits, unsigned; both 0: any value */
    qel_u32 mkd_hilim;
    mkd_setfunc_t mkd_setfunc;
    mkd_getfunc_t mkd_getfunc;
    qel_u32 mkd_disable_reset; /* left out of default recording and reset */
    qel_u32 mkd_default;       /* the value recorded as default */
};

H242_ASSERT(sizeof(mkdef_t) == 136, "mkdef size");
H242_ASSERT(offsetof(mkdef_t, mkd_name) == 8, "mkdef layout");
H242_ASSERT(offsetof(mkdef_t, mkd_desc) == 56, "mkdef layout");
H242_ASSERT(offsetof(mkdef_t, mkd_lolim) == 104, "mkdef layout");
H242_ASSERT(offsetof(mkdef_t, mkd_hilim) == 108, "mkdef layout");
H242_ASSERT(offsetof(mkdef_t, mkd_setfunc) == 112, "mkdef layout");
H242_ASSERT(offsetof(mkdef_t, mkd_getfunc) == 120, "mkdef layout");
H242_ASSERT(offsetof(mkdef_t, mkd_disable_reset) == 128, "mkdef layout");
H242_ASSERT(offsetof(mkdef_t, mkd_default) == 132, "mkdef layout");

/* Rows of a tunable table built from kvar_rows.def: one held in the
 * variable of its name, one served by its functions only. */
#define MKDEF_VAR_ROW(name, desc, lo, hi, set, get, noreset, init) \
    {&name, #name, desc, lo, hi, set, get, noreset, init},
#define MKDEF_FN_ROW(name, desc, lo, hi, set, get, noreset, init) {0, #name, desc, lo, hi, set, get, noreset, init},

/* Rows of qel_kvar_table, end rows included. */
#define QEL_KVAR_ROWS 675

/* The module's tunable table. */
extern mkdef_t qel_kvar_table[QEL_KVAR_ROWS];

/* VACMD_LIST request: the header, then the first row wanted, the rows left
 * after the reply and the rows returned, then the rows. */
typedef struct vacmd_list_buf {
    iohdr_t vl_hdr;
    qel_u32 vl_first; /* in */
    qel_u32 vl_left;  /* out */
    qel_u32 vl_count; /* out */
    qel_u32 vl_pad;
    mkdef_t vl_rows[]; /* out */
} vacmd_list_buf_t;

H242_ASSERT(offsetof(vacmd_list_buf_t, vl_first) == 592, "VACMD_LIST layout");
H242_ASSERT(offsetof(vacmd_list_buf_t, vl_left) == 596, "VACMD_LIST layout");
H242_ASSERT(offsetof(vacmd_list_buf_t, vl_count) == 600, "VACMD_LIST layout");
H242_ASSERT(offsetof(vacmd_list_buf_t, vl_rows) == 608, "VACMD_LIST layout");

void qel_mkvar_initialize_defaults(mkdef_t *table);
void qel_mkvar_reset(mkdef_t *table);
status_t qel_mkvar_set(mkdef_t *table, const char *name, qel_u32 data, char *erbuf);
status_t vacmd_list(void *buffer);
/* The read-only setter: refuses every value. */
status_t qel_mkvar_rdonly(mkdef_t *def, qel_u32 value, char *erbuf);
/* Generic setters and getters of the table's rows. */
status_t kvar_fn_set(mkdef_t *def, qel_u32 value, char *erbuf);
status_t kvar_fn_get(mkdef_t *def, qel_u32 *value, char *erbuf);
status_t kvar_set_pow2(mkdef_t *def, qel_u32 value, char *erbuf);
status_t kvar_get_busy(mkdef_t *def, qel_u32 *value, char *erbuf);

/* ---- Cluster quorum ---------------------------------------------------------- */

#define CLUS_MAX_NODES 8

/* The quorum packet this node sends. */
typedef struct clus_qpkt {
    qel_u8 qp_state;
    qel_u8 qp_node;
    qel_u16 qp_slot[CLUS_MAX_NODES];
} clus_qpkt_t;

H242_ASSERT(sizeof(clus_qpkt_t) == 18, "quorum packet size");

/* The quorum control block. */
typedef struct clus_quo_ctrl {
    qel_u8 qc_node; /* this node */
    qel_mutex_t qc_mutex;
    qel_u8 qc_slot[CLUS_MAX_NODES];
    clus_qpkt_t qc_pkt;             /* outgoing packet */
    qel_u32 qc_gen[CLUS_MAX_NODES]; /* per-node counters */
    qel_u32 qc_resets[CLUS_MAX_NODES];
} clus_quo_ctrl_t;

H242_ASSERT(offsetof(clus_quo_ctrl_t, qc_mutex) == 8, "quorum control block layout");
H242_ASSERT(offsetof(clus_quo_ctrl_t, qc_slot) == 64, "quorum control block layout");
H242_ASSERT(offsetof(clus_quo_ctrl_t, qc_pkt) == 72, "quorum control block layout");
H242_ASSERT(offsetof(clus_quo_ctrl_t, qc_gen) == 92, "quorum control block layout");
H242_ASSERT(offsetof(clus_quo_ctrl_t, qc_resets) == 124, "quorum control block layout");
H242_ASSERT(sizeof(clus_quo_ctrl_t) == 160, "quorum control block size");

/* Cluster state word bits. */
#define CLUS_ST_HBEAT 0x1u
#define CLUS_ST_JOIN 0x2u
#define CLUS_ST_VALIDATE 0x4u

/* The cluster core. */
typedef struct clus_core {
    qel_u32 cc_state;  /* CLUS_ST_* */
    qel_u32 cc_period; /* ticks between periodic work runs */
    qel_u64 cc_runs;   /* runs scheduled */
} clus_core_t;

H242_ASSERT(sizeof(clus_core_t) == 16, "cluster core size");

/* Value block flag: no quorum broadcasts from the periodic work. */
#define CLUS_VF_NOBCAST 0x4u

/* The cluster value block. */
typedef struct clus_val {
    qel_u8 cv_version;
    qel_u8 cv_node;
    qel_u8 cv_nnodes;
    qel_u8 cv_gen;
    qel_u8 cv_flags; /* CLUS_VF_* */
    qel_u8 cv_pad[3];
    qel_u16 cv_members;
    qel_u16 cv_pad2[3];
} clus_val_t;

H242_ASSERT(offsetof(clus_val_t, cv_flags) == 4, "cluster value block layout");
H242_ASSERT(sizeof(clus_val_t) == 16, "cluster value block size");

extern clus_quo_ctrl_t quo_ctrl;
extern clus_core_t clus_core;
extern clus_val_t clus_val;

typedef int (*clus_work_fn_t)(void);

void clus_quorum_init_info(void);
int cluster_periodic_work(void);
void clus_quorum_update_pkt(void);
int clus_has_membership(void);
int clus_quorum_ok_to_join(int force);
void clus_wakeup_join_thr(void);
void hbeat_work(void);
int validate_periodic_work(void);
int join_periodic_work(void);
void clus_quorum_broadcast(void);
void clus_quorum_req(int what);
int clus_sched_run(clus_work_fn_t fn, qel_u32 period);

/* ---- Remote disk server -------------------------------------------------------- */

#define CMP_BLKS 32        /* blocks per cache page */
#define RDSRV_MAX_PAGES 50 /* cache pages one remote request may cover */

#define DO_READ 1
#define DO_WRITE 2

/* Disk I/O request targets. */
enum drq_type {
    drq_pd_io = 'p',
    drq_ld_io = 'q',
    drq_dg_io = 'r',
    drq_vv_io = 's',
    drq_fake_io = 't',
    drq_ip_io = 'u',
    drq_fcrc_io = 'v',
};

#define drq_prio_normal 65

/* diorq flags */
#define DRQ_F_LOGGED 0x8000u
#define DRQ_F_NOFILL 0x08000000u

/* Logical disk RAID types (ld_raid & LD_RAID_MASK). */
#define LD_RAID_MASK 0x38u
#define LD_RAID_5 0x28u
#define LD_RAID_6 0x30u
/* Logical disk flag: not served to other nodes. */
#define LD_F_NOREMOTE 0x20u

/* A cache page tag. */
typedef struct cmp {
    qel_u32 cmp_lid;  /* disk */
    qel_u32 cmp_loff; /* first block of the page */
    qel_u32 cmp_dmsk; /* blocks of the page in use */
    qel_u8 cmp_owner;
    qel_u8 cmp_pad[3];
} cmp_t;

H242_ASSERT(sizeof(cmp_t) == 16, "cache page tag size");

struct diocb;
typedef void (*diocb_fn_t)(struct diocb *cb);

/* Completion block of a disk I/O request. */
typedef struct diocb {
    qel_u32 cb_total;
    qel_u32 cb_remaining;
    qel_u32 cb_flags;
    status_t cb_error;
    qel_u64 cb_logged; /* bytes logged */
    void *cb_local;    /* the request */
    diocb_fn_t cb_func;
} diocb_t;

H242_ASSERT(sizeof(diocb_t) == 40, "completion block size");

/* A disk I/O request. */
typedef struct diorq {
    qel_u64 drq_id;
    qel_u8 drq_type; /* enum drq_type */
    qel_u8 drq_op;   /* DO_READ, DO_WRITE */
    qel_u8 drq_prio;
    qel_u8 drq_pad;
    status_t drq_status;
    qel_u32 drq_flags;
    qel_u32 drq_ldid;    /* target disk */
    qel_u64 drq_offset;  /* first block */
    qel_u32 drq_reqblks; /* blocks */
    qel_u32 drq_npages;  /* cache pages */
    cmp_t **drq_tags;
    diocb_t *drq_cb;
} diorq_t;

H242_ASSERT(offsetof(diorq_t, drq_offset) == 24, "disk request layout");
H242_ASSERT(sizeof(diorq_t) == 56, "disk request size");

/* Reply address of a remote request: the first byte is the node. */
typedef struct zaddr {
    qel_u8 za_node;
    qel_u8 za_port;
    qel_u16 za_pad;
    qel_u32 za_proc;
} zaddr_t;

H242_ASSERT(sizeof(zaddr_t) == 8, "reply address size");

/* The message of a remote disk request. */
typedef struct rdsrv_msg {
    qel_u16 rm_type;
    qel_u8 rm_op;      /* DO_READ, DO_WRITE */
    qel_u8 rm_target;  /* enum drq_type */
    qel_u32 rm_count;  /* blocks */
    qel_u64 rm_start;  /* first block */
    qel_u64 rm_cookie; /* reply cookie */
    qel_u32 rm_ldid;
    qel_u32 rm_pad;
} rdsrv_msg_t;

H242_ASSERT(sizeof(rdsrv_msg_t) == 32, "remote disk message size");

/* Read-copy descriptor: sends read data back when the read completes. */
typedef struct rdccs {
    void (*rc_func)(void *arg);
    void *rc_arg;
    zaddr_t rc_to;
    qel_u32 rc_pages;
    qel_u32 rc_pad;
} rdccs_t;

H242_ASSERT(sizeof(rdccs_t) == 32, "read-copy descriptor size");

/* A remote disk request as the server holds it. */
typedef struct rdsrv_req {
    qel_u64 rr_seq;
    zr_dlist_t rr_link; /* on rdsrv_list, then rdsrv_active */
    diorq_t rr_diorq;
    diocb_t rr_cb;
    cmp_t *rr_tags[RDSRV_MAX_PAGES];
    rdsrv_msg_t rr_msg;
    zaddr_t rr_reply;
    void *rr_mirror; /* mirroring context of a write */
    rdccs_t rr_rdcc; /* read-copy area */
} rdsrv_req_t;

H242_ASSERT(offsetof(rdsrv_req_t, rr_link) == 8, "remote request layout");
H242_ASSERT(sizeof(rdsrv_req_t) == 600, "remote request size");

/* A logical disk. */
typedef struct ld {
    qel_u32 ld_id;
    qel_u32 ld_flags; /* LD_F_* */
    qel_u32 ld_raid;  /* LD_RAID_* bits */
    qel_u32 ld_split; /* split size for LD I/O */
    qel_u64 ld_nblocks;
    qel_u8 ld_owner; /* node that serves it */
    qel_u8 ld_pad[3];
    qel_u32 ld_holds; /* remote I/O holds */
} ld_t;

H242_ASSERT(sizeof(ld_t) == 32, "logical disk size");

/* A message buffer of the cluster link. */
typedef struct zmbuf {
    qel_u64 mb_cookie;
    qel_u16 mb_type;
    qel_u16 mb_pad;
    qel_u32 mb_len;
    qel_u8 mb_area[240]; /* transfer description */
} zmbuf_t;

H242_ASSERT(sizeof(zmbuf_t) == 256, "message buffer size");

#define RDSRV_WRCPY_MSG 0x22
#define QEL_LOG_WRCPY_BEG 246

extern qel_mutex_t rdsrv_mutex;
extern qel_cv_t rdsrv_condvar;
extern int rdsrv_exit;
extern zr_dlist_t rdsrv_list;
extern zr_dlist_t rdsrv_active;
extern int qel_log_level;

void rdsrv_process(rdsrv_req_t *req);
int rdsrv_work(void *arg);
void rdsrv_end(rdsrv_req_t *req, status_t status, int flags);
void rdsrv_iodn(diocb_t *cb);
void rdsrv_cpdn(void *arg);

qel_u64 dblk_to_ncmppg(qel_u64 start, qel_u64 count);
status_t pdio_validate(diorq_t *drq);
ld_t *ld_hold_ld_remoteio(diorq_t *drq, int remote);
qel_u64 ld_blocks(ld_t *ld);
void ld_release_remoteio(ld_t *ld);
node_t cluster_my_node_id(void);
status_t tag_allocate(cmp_t **tags, qel_u32 pages, qel_u8 owner, int wait);
void ldio_canq_setup(ld_t *ld, diorq_t *drq);
int ldio_canq(ld_t *ld, diorq_t *drq);
rdccs_t *rdccs_fillin(zaddr_t *to, diorq_t *drq, qel_u32 pages, rdccs_t *area);
typedef int (*drq_issue_fn_t)(diorq_t *drq);
int drq_split(diorq_t *drq, qel_u32 split, int flags, drq_issue_fn_t issue);
int ldio_issue_local(diorq_t *drq);
int pdio_local(diorq_t *drq);
void drq_done(diorq_t *drq, status_t status, qel_u32 blocks);
int ipio_local(diorq_t *drq);
int fcrc_io_local(diorq_t *drq);
void ldr_remote_fillin(diorq_t *drq, zaddr_t *to);
void *ldio_remote_setup_mirroring(diorq_t *drq, ld_t *ld, zaddr_t *to);
zmbuf_t *zorn_get_64xn_mbuf(int type, int n64, int wait);
void lmzr_fillin(diorq_t *drq, void *area);
int zorn_send_request_incn(zaddr_t *to, zmbuf_t *mb, void *req, int flags);

#ifdef __cplusplus
}
#endif

#endif
