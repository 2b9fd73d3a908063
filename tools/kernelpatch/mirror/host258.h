/*
 * Release 3.1.3.258 of the storage kernel module: the records, globals and
 * functions its live patch (kpatch_mirror) works on. Included by the r258
 * host and by the patch, so both see one layout; every record whose size
 * the release fixes is checked below.
 */
#ifndef QEL_HOST258_H
#define QEL_HOST258_H

#include "qel_dlist.h"
#include "qel_hash.h"
#include "qel_ioctl.h"
#include "qel_osdep_rw.h"
#include "qel_osdep_thread.h"
#include "qel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Remote copy (receive path, tickets, volume configuration) ==== */

#define MAX_VIRTVOLS 65536
#define NODSK 0xFFFFFFFEu
#define NONODE 253
#define RM_GROUP_MAXTARGET 4

/* Error codes written into a reply's field 0x28. */
#define RM_NO_VV 117
#define RM_STOPPED_VV 118
#define RM_WRONG_TARGET 119
#define RM_VV_NOT_SEC 125

/* Injection points. */
#define KIP_RCOPY_RCV_ADD_PACKET 85
#define KIP_RCOPY_RESEND_ACK 130
#define KIP_RCOPY_VHDR_NULL 443

/* Trace points. */
#define RMM_RMT_TICKET_TIMEOUT 791
#define RMM_RMT_DROP_PKT 795
#define RMM_DISP_TICKET_REC_DROP 796
#define RMM_RMT_TICK_DONE 825
#define RMM_RMT_REXMIT_ACK 843
#define RMM_DISP_REXMIT 844

/* Recovery-log record types. */
#define RLG_TY_RM_TICK_DISP 19
#define RLG_TY_RCPY_CMP 33

/* ---- Packet header ------------------------------------------------------
 * Read and written only through the rm_hdr_* accessors; a field that lies
 * beyond rh_len reads as zero. */
#define RM_HDR_SIZE 120
typedef struct rm_hdr {
    qel_u16 rh_len;  /* valid bytes, this word included */
    qel_u8 rh_flags; /* header flags: 4 = reply */
    qel_u8 rh_sub;   /* selected subheader, 0 = none */
    qel_u8 rh_body[RM_HDR_SIZE - 4];
} rm_hdr_t;

qel_u32 rm_hdr_get_field_u32(rm_hdr_t *hdr, int field);
qel_u64 rm_hdr_get_field_u64(rm_hdr_t *hdr, int field);
/* Copies len bytes of the field into buf (zeros for an absent field). */
void rm_hdr_get_field(rm_hdr_t *hdr, int field, void *buf, int len);
/* Selects a subheader; null when the header has none of that id. */
rm_hdr_t *rm_hdr_get_subheader(rm_hdr_t *hdr, int sub);
void rm_hdr_set_field_value(rm_hdr_t *hdr, int field, qel_u64 value);
void rm_hdr_set_flag(rm_hdr_t *hdr, int flag);
/* A copy from the allocator; whoever sends it frees it. */
rm_hdr_t *rm_hdr_duplicate(rm_hdr_t *hdr);

/* ---- Buffers, links, replies ---------------------------------------------- */

/* The data buffers of one received packet. */
typedef struct rm_bufflist {
    struct rm_bufflist *bl_next; /* next list held by the same tag */
    void *bl_payload;            /* null for a packet without payload */
    qel_u32 bl_len;              /* bytes carried */
    qel_u32 bl_pad;
} rm_bufflist_t;

/* Frees a whole chain of buffer lists. */
void rm_rmt_free_bufflist(rm_bufflist_t *bl);

typedef struct rm_queue {
    zr_dlist_t q_head;
    qel_mutex_t q_mtx;
    int q_count;
    int q_pad;
} rm_queue_t;

/* A remote-copy link (a target array). */
typedef struct rm_link {
    int lk_id;
    qel_u16 lk_target_id;
    qel_u8 lk_mode;
    qel_u8 lk_pad;
    rm_queue_t lk_replyq; /* replies to send */
} rm_link_t;

/* A reply to send back on a link. */
typedef struct rm_rreq {
    zr_dlist_t rr_link;
    rm_hdr_t *rr_hdr;
    qel_u64 rr_ts;
} rm_rreq_t;

void queue_enque(rm_queue_t *q, void *elm);

/* ---- Freelists -------------------------------------------------------- */

typedef struct rm_freelist {
    qel_mutex_t fl_mtx;
    void *fl_head; /* chained through each element's first word */
    int fl_count;  /* elements on the list */
    int fl_size;   /* bytes of one element */
} rm_freelist_t;

/* Null when the list is empty. */
void *rm_freelist_get(rm_freelist_t *fl);
void rm_freelist_put(rm_freelist_t *fl, void *elm);

extern rm_freelist_t free_mreqs;
extern rm_freelist_t free_rreqs;
extern rm_freelist_t dispenser_ticket_bufs;

/* ---- Volumes -------------------------------------------------------------- */

/* One block of a target's statistics chain. */
typedef struct vvrm_stats {
    struct vvrm_stats *vs_next;
    qel_u8 vs_data[1752];
} vvrm_stats_t;

struct vv_hdr;

/* A volume's remote-copy state towards one target. */
typedef struct vv_rm_target_info {
    qel_u32 vvrm_flag; /* 0x01 primary, 0x02 secondary, 0x04/0x08 attached, 0x10 logging */
    qel_u8 vvrm_mode;
    qel_u8 vvrm_status;
    qel_u16 vvrm_target_id; /* 0 = free slot */
    qel_u32 vvrm_stopping;
    qel_u32 remote_vid;
    qel_u32 vvrm_policy;
    qel_u16 rm_groupID;
    qel_u16 vvrm_pad;
    rm_link_t *vvrm_target;
    qel_i32 vvrm_use_cnt;
    qel_i32 vvrm_use_blocked;
    qel_mutex_t vvrm_stats_mtx;
    vvrm_stats_t *vvrm_stats;
    struct vv_hdr *vvrm_vhdr; /* the volume */
} vv_rm_target_info_t;

typedef struct vv_rm_info {
    qel_mutex_t vvrm_tgt_mtx;
    qel_i32 vvrm_numtargets;
    qel_i32 vvrm_failover; /* automatic failover in progress */
    vv_rm_target_info_t vvrm_tgt[RM_GROUP_MAXTARGET];
} vv_rm_info_t;

/* ==== I/O (mirror26) ==== */
/* The volume's I/O state. Placeholder until the I/O path defines it. */
struct vv_io_part {
    qel_u64 vio_reserved[8];
};
/* ==== end I/O ==== */

typedef struct vv_hdr {
    qel_u32 vv_base_vid; /* NODSK for a read/write base volume */
    qel_u32 vv_vid;
    char vv_name[32];
    qel_u64 vv_ndblk;
    qel_rw_t vv_iocnt;
    vv_rm_info_t vv_rm;
    struct vv_io_part vv_io;
} vv_hdr_t;

/* The system's volumes by id: an entry is the volume's only while its id
 * word equals the index. */
typedef struct sysvv {
    qel_u32 svv_id;
    qel_u32 svv_pad;
    vv_hdr_t *svv_vhdr;
} sysvv_t;
extern sysvv_t SystemVirtVols[MAX_VIRTVOLS];

vv_hdr_t *mvid2vhdr(qel_u32 vid);
int rcopy_is_secondary(vv_hdr_t *vhdr);
/* The secondary slot, or null; *failover is 1 during an automatic failover. */
vv_rm_target_info_t *rcopy_get_secondary_target(vv_hdr_t *vhdr, int *failover);
/* The primary's target with its use count raised, or null. */
vv_rm_target_info_t *rcopy_get_vhdr_target(vv_hdr_t *vhdr, int which, int incr);
/* Raises the slot's use count (and blocks it when asked); releases
 * vvrm_tgt_mtx. Non-zero when another process blocks the slot. */
int rcopy_vv_target_in_use_incr(vv_hdr_t *vhdr, vv_rm_target_info_t *slot, int block);
void rcopy_vv_target_in_use_decr(vv_rm_target_info_t *slot);
void rcopy_vv_target_unblock(vv_rm_target_info_t *slot);
void rcopy_vv_target_block_wait(vv_rm_target_info_t *slot);
rm_link_t *rm_target_lookup(qel_u16 target_id);
void rm_target_vvrm_mode(rm_link_t *target, qel_u8 mode);
int cluster_my_node_id(void);
int cluster_node_up(int node);
int vv_owner_info(vv_hdr_t *vhdr, qel_u64 start, qel_u32 *length, int *owner, int flags, int *spare);

/* ---- Mirror queues and requests ------------------------------------------- */

#define ASYNC_ORDER_CSS 0x10

typedef struct rm_htag {
    qel_u16 htag_flags; /* 0x0002, 0x0010 as the packets; 0x1000 ordered */
    qel_u8 htag_prio;   /* copied into the request */
    qel_u8 htag_pad;
    qel_u32 htag_expected; /* bytes of the whole write */
    qel_u32 htag_received;
    qel_u32 htag_pending;
    rm_link_t *target; /* the link it arrived on */
    qel_u16 htag_groupID;
    qel_u16 htag_pad2;
    qel_u32 htag_subset;      /* ordered subset, 0 = none */
    rm_bufflist_t *htag_bufs; /* the buffer lists, oldest first */
} rm_htag_t;

typedef struct rm_mreq {
    zr_hash_elm_t mreq_link;
    qel_u32 mreq_tick;
    qel_u16 mreq_subseq;
    qel_u16 mreq_flags;   /* ASYNC_ORDER_CSS */
    qel_u64 mreq_arrival; /* soft ticks */
    qel_u16 mreq_prio;
    qel_u8 mreq_started; /* cleared on (re)start */
    qel_u8 mreq_applying;
    qel_u8 mreq_subset;
    qel_u8 mreq_acked;
    qel_u8 mreq_ack_status;
    qel_u8 mreq_pad;
    rm_htag_t *mreq_htag;
    vv_rm_target_info_t *mreq_target;
    qel_u8 mreq_css[32];
    qel_u64 mreq_reserved[4];
} rm_mreq_t;

typedef struct rm_mirror_q {
    zr_hash_t rmq_hash; /* requests, over rm_mreq_hash_func */
    qel_rw_t rmq_rw;
    qel_mutex_t rmq_mtx;
    int rmq_state; /* 0 accepting */
    int rmq_count; /* requests in the table */
} rm_mirror_q_t;

/* Per volume, null when the volume has none; the array itself is null
 * until remote copy is set up. */
extern rm_mirror_q_t **rm_mirror_q;

int rm_mreq_hash_func(int num_buckets, void *mreq);
rm_mreq_t *rm_find_mreq(rm_mirror_q_t *q, qel_u32 tick, qel_u16 subseq);
rm_htag_t *rm_new_htag(rm_hdr_t *hdr, rm_mreq_t *mreq, rm_bufflist_t *bl);
void rm_add_htag_data(rm_htag_t *tag, rm_hdr_t *hdr, rm_bufflist_t *bl);
void rm_free_htag(rm_htag_t *tag);
void sssm_add_io_to_subset(rm_mreq_t *mreq);
void process_complete_ticket_req(rm_mreq_t *mreq);
void add_mirror_packet(rm_hdr_t *hdr, rm_bufflist_t *bufflist, rm_link_t *link);
int rmm_rmt_timeout(void);
/* Lets the alarm signal end the calling thread's sleeps. */
void qel_allow_wakeup_by_sigalrm(void);

extern int rcopy_fake_ack;
extern qel_u32 rmm_vv_io_max_out;
extern qel_u64 rmm_vv_io_outstanding;
extern qel_u32 rm_config;
extern qel_rw_t rmt_ticket_rw;
extern qel_u32 qel_rmm_log_level;
extern int rcopy_cleanup_period_in_millisecs;
extern int rm_mreq_max_visits;
extern int rcopy_slow_secondary_timeout;
extern int panic_all_nodes;

/* ---- Tickets and the recovery log -------------------------------------- */

typedef struct rm_ticket {
    zr_dlist_t tkt_link;
    qel_u32 tkt_flags;  /* 0x2 re-created, 0x4 drop on node down, 0x10 DTD */
    qel_u8 tkt_node;    /* holder */
    qel_u8 tkt_replica; /* DTD: owner of the replica */
    qel_u16 tkt_pad;
    qel_u32 tkt_num;
    qel_u32 tkt_vid;
    qel_u64 tkt_start;
    qel_u64 tkt_len;
    void *tkt_logent;
    qel_u64 tkt_sent_ts;
    qel_u32 tkt_sent_cnt;
    qel_u32 tkt_pad2;
} rm_ticket_t;

/* One range handed to rm_synch_vv_enque. */
typedef struct rm_synch_range {
    qel_u32 sr_ticket;
    qel_u32 sr_vid;
    qel_u64 sr_start;
    qel_u64 sr_len;
} rm_synch_range_t;

/* Entry of a volume's synchronous I/O list; its three words are a range. */
typedef struct rm_sync_io {
    zr_dlist_t sio_link;
    qel_u64 sio_range[3];
    qel_u64 sio_spare[2];
} rm_sync_io_t;

typedef struct rm_ticket_config {
    qel_mutex_t tc_mtx;
    qel_u32 tc_policy;
    qel_u32 tc_count; /* tickets, sizes the node-down range array */
    qel_u32 tc_next_ticket;
    qel_u32 tc_pad;
    zr_dlist_t tc_node_tickets; /* records tied to other nodes */
    zr_dlist_t tc_tickets;
    zr_dlist_t tc_sync_list; /* rm_sync_io_t */
    zr_dlist_t tc_async_list;
    zr_hash_t tc_hash;
    qel_u32 tc_counter[2];
    void *tc_logent[2]; /* held for the backup node */
    qel_u32 tc_next_ticket2;
    qel_u32 tc_pad2;
} rm_ticket_config_t;

/* A record of the recovery log. */
typedef struct rlg_rec {
    zr_dlist_t rec_link;
    qel_u32 rec_type;
    qel_u32 rec_key;
    void *rec_data;
} rlg_rec_t;

/* Data of an RLG_TY_RM_TICK_DISP record. */
typedef struct rm_tkt_log {
    qel_u32 tl_flags; /* 0x10 DTD */
    qel_u32 tl_vid;
    qel_u32 tl_ticket;
    qel_u32 tl_pad;
} rm_tkt_log_t;

extern rm_ticket_config_t **rm_ticket_config;
extern qel_mutex_t tick_disp_mtx;
extern int rcopy_vol_tktlock;
extern qel_rw_t rm_dtd_lockstep_critical_region;
extern qel_rw_t rm_async_io_rw_lock;
extern int backup_node;

int tkt_hash_it(int num_buckets, void *elm);
int tkt_hash_cmp(void *key, void *elm);
rm_ticket_config_t *ticket_start(qel_u32 vid, qel_u32 use_dtd);
void ticket_transition(qel_u32 vid, qel_u32 policy);
void rmm_cancel_logentries(void);
int rmm_replay_backup_taglog(int deadnode);
void rmm_tkt_disp_handle_node_down(void);
void rmm_relog_dtd_logentries(int node);
void rmm_dtd_replay_backup_taglog(int deadnode);
void rmm_rel_logentry(void *entry, qel_u32 why);
zr_dlist_t *rec_ret_rec_lists(int list, int flags);
void rmm_replay_tkt_disp_logentry(void *data, qel_u32 key);
void rmm_replay_dtd_logentry(void *data, qel_u32 key, int deadnode);
void rm_synch_vv_enque(vv_hdr_t *vhdr, void *a1, void *a2, void *a3, int a4, int a5, int count,
                       rm_synch_range_t *ranges, qel_u16 target_id, int a9, qel_u64 ticks, int a11, int a12, int a13);
void rmm_tkt_entry_free(qel_u32 vid, rm_ticket_t *ticket);
void rm_nodedown_recreate_logentry(qel_u32 vid, rm_ticket_t *ticket);
void write_dtd_log_entry(vv_hdr_t *vhdr, rm_ticket_t *ticket);
void rm_dtd_handle_failover_sync_io_list(qel_u32 vid, zr_dlist_t *list);
void rm_handle_failover_async_io_list(qel_u32 vid, zr_dlist_t *list);
void rm_handle_failover_async_io_list_complete(qel_u32 vid, zr_dlist_t *list);
void rm_handle_failover_async_io_list_cleanup(qel_u32 vid, zr_dlist_t *list);

/* ---- Volume mirror configuration command ----------------------------- */

typedef struct rmvv_target {
    qel_u32 rmvv_remote_vid;
    qel_u8 rmvv_mode;
    qel_u8 rmvv_status;
    qel_u16 rmvv_pad;
    qel_u32 rmvv_policy;
    qel_u16 rmvv_target_ID;
    qel_u16 rmvv_pad2;
} rmvv_target_t;

typedef struct rmcmd_vv_config_msg {
    iohdr_t hdr;
    qel_u64 rmvv_ndblk; /* out, query */
    qel_u32 rmvv_count; /* out: result count; in: failed-I/O argument */
    qel_u32 rmvv_arg2;  /* in: failed-I/O argument */
    qel_i32 rmvv_numtargets;
    qel_u32 rmvv_vid;
    qel_u8 rmvv_op;
    qel_u8 rmvv_pad;
    qel_u16 rmvv_param;
    qel_u8 rmvv_pad2[8];
    rmvv_target_t rmvv_tgt[RM_GROUP_MAXTARGET];
} rmcmd_vv_config_msg_t;

#define RMVV_FAILED_IO_OFFSET 648

int rmcmd_vv_config(rmcmd_vv_config_msg_t *msg);
void rmm_volume_init(qel_u32 vid, qel_u16 param);
void rm_dtd_ticket_start(qel_u32 vid, qel_u32 use_dtd);
void rmt_ticket_start(qel_u32 vid, qel_u16 param);
void rm_dtd_ticket_transition(qel_u32 vid, qel_u32 policy);
void rm_dtd_ticket_stop(qel_u32 vid);
void rm_stop_sync(vv_hdr_t *vhdr, qel_u16 target_id);
void mirror_clean_info(qel_u32 vid);
void rm_stop_vv(vv_hdr_t *vhdr, vv_rm_target_info_t *slot, int why);
int rm_nack_blocked_ios(vv_hdr_t *vhdr);
int sssm_count_subsets_in_group(qel_u16 group);
void rmt_ticket_stop(vv_hdr_t *vhdr);
int rm_get_vv_failed_ios(vv_hdr_t *vhdr, vv_rm_target_info_t *slot, void *area, qel_u32 count, qel_u32 value);

/* Added by the patch. */
void *hash_get_prev_from_list(zr_hash_t *table, void *elm);
int ticket_return_policy(qel_u32 vid);
int rm_dtd_ticket_return_policy(qel_u32 vid);

#ifndef __cplusplus
#define H258_ASSERT(c, m) _Static_assert(c, m)
#else
#define H258_ASSERT(c, m) static_assert(c, m)
#endif
H258_ASSERT(sizeof(rm_hdr_t) == RM_HDR_SIZE, "packet header");
H258_ASSERT(sizeof(rm_mreq_t) == 136, "mirror request");
H258_ASSERT(sizeof(rm_ticket_config_t) == 224, "ticket configuration");
H258_ASSERT(sizeof(rm_synch_range_t) == 24, "synch range");
H258_ASSERT(sizeof(rm_sync_io_t) == 56, "synchronous I/O entry");
H258_ASSERT(offsetof(rm_sync_io_t, sio_range) == 16, "synchronous I/O entry");
H258_ASSERT(sizeof(vvrm_stats_t) == 1760, "statistics block");
H258_ASSERT(offsetof(rmcmd_vv_config_msg_t, rmvv_ndblk) == 592, "vv config");
H258_ASSERT(offsetof(rmcmd_vv_config_msg_t, rmvv_count) == 600, "vv config");
H258_ASSERT(offsetof(rmcmd_vv_config_msg_t, rmvv_arg2) == 604, "vv config");
H258_ASSERT(offsetof(rmcmd_vv_config_msg_t, rmvv_numtargets) == 608, "vv config");
H258_ASSERT(offsetof(rmcmd_vv_config_msg_t, rmvv_vid) == 612, "vv config");
H258_ASSERT(offsetof(rmcmd_vv_config_msg_t, rmvv_op) == 616, "vv config");
H258_ASSERT(offsetof(rmcmd_vv_config_msg_t, rmvv_param) == 618, "vv config");
H258_ASSERT(offsetof(rmcmd_vv_config_msg_t, rmvv_tgt) == 628, "vv config");
H258_ASSERT(sizeof(rmvv_target_t) == 16, "vv config target entry");
H258_ASSERT(offsetof(rmvv_target_t, rmvv_policy) == 8, "vv config target entry");
H258_ASSERT(offsetof(rmvv_target_t, rmvv_target_ID) == 12, "vv config target entry");

#ifdef __cplusplus
}
#endif

#endif
