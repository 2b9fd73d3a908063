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
#include "status_text.h" /* ZR_NODE_DOWN */

/* The volume's own I/O state. */
struct vv_io_part {
    qel_i32 vv_mangler_id;
    qel_u32 vv_flag; /* 0x1: no read-ahead */
    qel_u32 vv_tptype;
    qel_u16 vv_vid_hi; /* the 16 bits of the volume id above vv_vid's 32 */
    qel_u16 vv_pad;
};

/* Node handles of the I/O path: this node, and no owner. */
#define LOCAL_NID_VAL 0xEE
#define NO_OWNER_NID 0xFD
#define LOCAL_NID(n) ((n) == LOCAL_NID_VAL)

/* Cache page size in blocks; no logical disk. */
#define DPG_SZ 32

/* Request-source tags and priorities. */
#define vreq_src_xcopy_read 0x5852
#define vreq_src_xcopy_write 0x5857
#define drq_prio_normal 65

/* Injection point of the XCOPY LITE worker, once per slice. */
#define KIP_XCOPY_LITE_THREAD 428

/* Read wait record of an asynchronous read into the cache. */
typedef struct cm_rwait {
    qel_u32 cmct_npages;
    qel_u32 cmct_pending;             /* reads still out */
    qel_u64 cmct_start;
    qel_u64 cmct_blocks;
    struct vv_hdr *cmct_vol;
    void **cmct_cmps;                 /* cache-page pointers, 8 bytes a page */
    void (*cmct_cb)(struct cm_rwait *);
    qel_u64 cmct_caller;              /* caller word */
    qel_u64 cmct_caller_val;          /* caller value */
    qel_u32 cmct_rwait;               /* set by init_rmt_rwait */
    qel_u32 cmct_src;
} cm_rwait_t;

/* Page source of a cache read: a table of 16-byte elements, the page first. */
typedef struct cm_pgent {
    void *pe_cmp;
    qel_u64 pe_aux;
} cm_pgent_t;
typedef struct cm_pgsrc {
    qel_u32 ps_count;
    qel_u32 ps_pad;
    cm_pgent_t ps_ent[];
} cm_pgsrc_t;

/* The host's volume I/O request, as far as the I/O path uses it. */
typedef struct vio_req {
    qel_u32 vreq_magic;
    qel_u8 vreq_dnhd;                 /* owner (destination) node */
    qel_u8 vreq_snhd;                 /* source node */
    qel_u8 vreq_vrb;                  /* virtual-request byte */
    qel_u8 vreq_async;
    qel_i32 vreq_refcnt;
    qel_u32 vreq_blocks;
    qel_u64 vreq_va;                  /* first block of the whole request */
    qel_u64 vreq_len;                 /* its length */
    qel_u64 vreq_start;
    void *vreq_tag;
    void (*vreq_cb)(struct vio_req *);
    struct vio_req *vreq_next;
    qel_i32 vreq_mode;
    qel_u16 vreq_src;
    qel_u16 vreq_pad;
} vio_req_t;

/* ---- Volume reads and logical-disk I/O ---- */

#define VV_LD_RD 0x42
#define VV_HST_RD 0x45
#define VV_ABORTED 0x51

#define LDIO_READ 1
#define LDIO_WRITE 2
#define drq_ld_io 0x71

/* vio_flags */
#define VIO_ASYNC 0x02
#define VIO_REC_TLIMIT 0x08
#define VIO_READ_AHEAD 0x10
#define VIO_NO_QLIMIT 0x20
#define VIO_PRIVDATA 0x40
#define VIO_DRQ_400 0x80
#define VIO_NO_DOWNGRADE 0x10000
#define VIO_DRQ_80 0x20000
#define VIO_NO_RA_INVAL 0x800000
#define VIO_NO_ASYNC_CB 0x800040

/* diorq flags */
#define DRQ_ASYNC 0x800
#define DRQ_ASYNC_QLIMIT 0x900
#define DRQ_SYNC 0x8000

/* Trace points. */
#define TLG_VIO_BEG_READ 6
#define TLG_VIO_END_READ 7
#define TLG_LDIO_START 68
#define TLG_LDIO_END 69
#define TLG_VIO_HST_RD 73
#define TLG_VIO_HST_RD2 74
#define TLG_VIO_LDIO_PVIO 75

/* Injection points of a read. */
#define KIP_VIO_RD_LOC_BEF_RA 399
#define KIP_VIO_RD_LOC_AFT_RA 400
#define KIP_VIO_RD_LOC_BEF 401
#define KIP_VIO_RD_LOC_AFT 402
#define KIP_VIO_RD_RMT_BEF 403
#define KIP_VIO_RD_RMT_AFT 404

/* Marker words of a thread's volume request. */
#define VOLREQ_MARK1 0xF1E23E4Fu
#define VOLREQ_MARK2 0xF9E87E6Fu

/* Selectors the read passes on. */
#define VIO_TLIMIT_SEL_RA 5
#define VIO_RMT_RD_SEL 2

/* A cache page. */
typedef struct cmp {
    qel_u64 cmp_vblk;        /* first volume block of the page */
    struct diorq *cmp_dio;   /* the LD request moving it */
    qel_u32 cmp_state;
    qel_u32 cmp_err;
} cmp_t;

struct diocb;
typedef void (*diocb_fn_t)(struct diocb *dcb, void *arg);

/* Completion block of a batch of LD requests. */
typedef struct diocb {
    qel_u32 dcb_total;
    qel_u32 dcb_remaining;
    qel_u32 dcb_err;
    qel_u8 dcb_flags;
    qel_u8 dcb_pad[3];
    diocb_fn_t dcb_cb;
    void *dcb_arg;
    qel_u64 dcb_extra;
} diocb_t;

/* A logical-disk request. */
typedef struct diorq {
    qel_i32 drq_op;
    qel_i32 drq_type;
    qel_u64 drq_blk;
    qel_u32 drq_len;
    qel_u32 drq_flags;
    diocb_t *drq_dcb;
    qel_i32 drq_prio;
    qel_u32 drq_tlimit;
    qel_u64 drq_extra;
    qel_u8 drq_vrb;
    qel_u8 drq_pad[3];
    qel_u32 drq_caller_off;
    void *drq_tags;
    struct volreq *drq_volreq;
    qel_u32 drq_err;
    qel_u32 drq_pad2;
} diorq_t;

/* A caller's data record, for calls that carry their own private record. */
typedef struct vio_data {
    qel_u32 vd_complete;
    qel_u32 vd_pad;
    diocb_t *vd_dcb;
} vio_data_t;

/* Private record of one vio_ldio_pvio call. */
typedef struct vio_priv {
    struct vv_hdr *vio_vhdr;
    diorq_t *vio_dio;
    cmp_t **vio_pages;
    qel_u64 vio_start;
    qel_u32 vio_blocks;
    qel_i32 vio_nwait;
    qel_u32 vio_debug;
    qel_u32 vio_pad;
    vio_data_t *vio_data;
    qel_mutex_t vio_mtx;
    qel_cv_t vio_cv;
} vio_priv_t;

/* The volume request a thread is serving. */
typedef struct volreq {
    qel_u32 vq_mark1;
    qel_u8 vq_vrb;
    qel_u8 vq_pad[3];
    void *vq_tlh;            /* trace-log handle */
    qel_u32 vq_mark2;
    qel_u32 vq_pad2;
} volreq_t;

/* One part of a host read of a volume. */
typedef struct vioreq {
    vio_req_t *vr_vreq;
    struct vv_hdr *vr_vhdr;
    qel_u64 vr_va;           /* first block of this part */
    qel_u32 vr_len;
    qel_u32 vr_flags;        /* vio_flags */
    qel_u32 vr_err;
    qel_i32 vr_prio;
    void *vr_tlh;            /* trace-log handle */
    qel_u8 vr_async;
    qel_u8 vr_pad[7];
} vioreq_t;

/* Range merging of the snapshot difference walk. */
typedef struct snap_diff_ctx {
    qel_u64 sd_start;
    qel_u64 sd_len;
    qel_i32 sd_record;
    qel_u32 sd_pad;
} snap_diff_ctx_t;

/* Tunables of the volume I/O path. */
extern int enable_readahead;
extern int cmp_name_one;
extern int vol_enable_async_read;
extern int vio_enable_df;
extern int vio_ld_enable_qlimit;
extern qel_u32 vio_syncr_timelimit;
extern qel_u32 vio_syncw_timelimit;
extern qel_u32 vio_flush_timelimit;
extern qel_u32 vio_rec_timelimit;

volreq_t *qel_get_vio_thr_volreq(void);
void drq_verify_prio(int prio);
void alloc_diorq(diorq_t **first, diorq_t **last);
void free_diorq(diorq_t *first);
diocb_t *alloc_diocb(void);
void free_diocb(diocb_t *dcb);
vio_priv_t *alloc_vio_priv(void);
void drq_dcb_init(diocb_t *dcb, diocb_fn_t cb, void *arg, qel_u64 extra);
void vol_ldio_cb(diocb_t *dcb, void *arg);
void cmp_add_to_vv_ldio_wait_list(cmp_t *page, int op, qel_u32 flags, qel_u32 len, qel_u32 off,
                                  struct vv_hdr *vhdr);
qel_u32 chk_cmp_vblk(struct vv_hdr *vhdr, cmp_t **page, qel_u32 off, qel_u32 len, int op, qel_u32 *lid,
                     qel_u64 *ld_start, qel_u64 *ld_end, qel_u32 *caller_off, qel_u32 *invlen, void **tags,
                     int *skip);
void drq_init(diorq_t *drq, int op, int type, qel_u64 ld_start, qel_u32 len, diocb_t *dcb, int prio,
              qel_u32 tlimit, qel_u64 extra);
void xvrfy_drq_cmp(diorq_t *drq);
void ldio(diorq_t *drq);
void vol_wait_ldio(diocb_t *dcb);
qel_u64 fd_err_blk(diorq_t *first, qel_u32 total, qel_u64 *errblk);
void vol_cleanup_async_ldio(struct vv_hdr *vhdr, diocb_t *dcb, vio_priv_t *ppriv, int x, int op);
void vol_cmp_downgrade(struct vv_hdr *vhdr, cmp_t **pages, qel_u64 start, qel_u32 blocks);
void vol_write_mv_wc(struct vv_hdr *vhdr, cmp_t **pages, qel_u64 start, qel_u32 blocks, qel_u32 done);
qel_u32 vio_ldio_pvio(int op, struct vv_hdr *vhdr, qel_u64 start, cmp_t **pages, qel_u32 blocks, int prio,
                      qel_u32 flags, vio_priv_t *cpriv, qel_u64 *errblk, qel_u32 *tlimit_cap, int *completed,
                      qel_u64 extra);

void *vv_nid2nhd(qel_u8 nid, struct vv_hdr *vhdr);
void vio_chk_for_rdahead(struct vv_hdr *vhdr, qel_u64 start, qel_u32 blocks);
qel_u32 vio_name_rd_cmp(vioreq_t *vr, qel_u64 start, qel_u32 blocks, cmp_t ***pages, qel_u32 *cerr);
qel_u32 vio_alloc_anonymous_cmp(vioreq_t *vr, qel_u64 start, qel_u32 blocks, cmp_t ***pages);
void vio_free_anonymous_cmp(cmp_t **pages, qel_u32 blocks);
void vio_inval_cmps(cmp_t **pages, qel_u32 blocks);
void vio_unlock_cmps(cmp_t **pages, qel_u32 blocks);
cmp_t **alloc_io_entry(cmp_t **pages, int copy);
qel_u32 vio_ldio_fastrd(vioreq_t *vr, qel_u64 start, qel_u32 blocks, int async, qel_u32 *count, int *handled);
qel_u32 vio_req_rmt_rd(vioreq_t *vr, qel_u64 start, qel_u32 blocks, int sel, qel_u32 flags);
qel_u32 vol_cmp_rd_vhost(vioreq_t *vr, qel_u64 start, qel_u32 blocks, qel_u32 done, int async);
qel_u32 vol_io_read(vioreq_t *vr);
void cur_snap_diff_result(snap_diff_ctx_t *ctx, qel_u64 *start, qel_u64 *len);

/* ---- XCOPY LITE ---- */

#define XCL_MAX_SLICES 64
#define XCL_REQ_SIZE 24304
#define SCSI_CMND_ID 0x3D3D000B
#define SCSI_SENSE_LEN 18
#define XCL_CS_FINISHED 3
#define SC_STATE_NORMAL 3
#define QEL_NO_PORT 0xFFFC

/* Port driver operations; the second entry completes a command. */
typedef struct scsi_port_ops {
    int (*po_start)(void *handle);
    int (*po_complete)(void *handle, int len, int a, int b, void *sense, int c,
                       void (*done)(void *));
} scsi_port_ops_t;

typedef struct scsi_port {
    const scsi_port_ops_t *sp_ops;
    qel_u16 sp_lpid;
} scsi_port_t;

/* The SCSI command a foreground copy answers. */
typedef struct scsi_cmnd {
    qel_u32 sc_id;                    /* SCSI_CMND_ID */
    qel_u8 sc_state;                  /* SC_STATE_NORMAL while not aborted */
    qel_u8 sc_rsp_status;             /* status byte of the response */
    qel_u16 sc_tmf_cnt;               /* task-management hits; 0 normally */
    qel_u16 sc_lpid;                  /* port: node bits 7-9, slot 3-6, port 0-2 */
    qel_u16 sc_pad;
    qel_u32 sc_pad2;
    qel_u64 sc_lun;
    void *sc_handle;
    scsi_port_t *sc_port;
    struct vv_hdr *sc_vv;             /* null when not reachable */
    qel_u8 sc_sense[96];
} scsi_cmnd_t;

/* The logical-unit context of a copy. */
typedef struct sdt_lun {
    qel_mutex_t lu_mutex;
    char lu_name[32];
    qel_u32 lu_handleid;
    qel_u32 lu_pad;
} sdt_lun_t;

/* The initiator-visible copy-status record. */
typedef struct xcopy_status {
    qel_u8 xcs_abort;
    qel_u8 xcs_status;
    qel_u8 xcs_sense[SCSI_SENSE_LEN];
    qel_u32 xcs_listid;
    qel_u32 xcs_state;                /* XCL_CS_FINISHED when answered */
} xcopy_status_t;

/* One side of a copy. */
typedef struct xcl_vol {
    struct vv_hdr *xv_vv;
    qel_u64 xv_id;
    qel_u64 xv_wwn;
    qel_u32 xv_handleid;
    qel_u32 xv_pad;
} xcl_vol_t;

struct xcopy_lite_req;

typedef struct xcl_slice {
    qel_u64 xs_start;
    qel_u32 xs_blocks;
    qel_u32 xs_npages;
    cm_rwait_t xs_wait;               /* handed to the slice's read */
    void **xs_cmps;
    struct xcopy_lite_req *xs_req;
    qel_i32 xs_index;
    qel_u32 xs_pad;
} xcl_slice_t;

typedef struct xcopy_lite_req {
    xcl_vol_t xr_src;
    xcl_vol_t xr_dst;
    qel_u8 xr_background;             /* no SCSI command attached */
    qel_u8 xr_status;                 /* SCSI status */
    qel_u8 xr_sense[SCSI_SENSE_LEN];
    qel_u16 xr_pad;
    qel_i32 xr_qos_refused;           /* set by the host when QoS refused */
    scsi_cmnd_t *xr_sc;
    qel_mutex_t xr_mutex;             /* status, sense, mask */
    qel_cv_t xr_cv;
    qel_u64 xr_mask;                  /* bit i: slice i's read in flight */
    qel_u64 xr_mask2;
    qel_i32 xr_nslices;
    qel_u32 xr_pad2;
    xcl_slice_t xr_slices[XCL_MAX_SLICES];
    qel_u64 xr_resid_start;
    qel_u64 xr_resid_blocks;
    xcopy_status_t *xr_cs;
    sdt_lun_t *xr_lun;
    qel_u8 xr_desc[16872];            /* segment descriptors as received */
} xcopy_lite_req_t;

/* ---- Port firmware (message-passing port controllers) ---- */

typedef qel_u64 dma_addr_t;
#define GFP_ATOMIC 0x20u
struct device {
    qel_u64 coherent_dma_mask;
};
struct pci_dev {
    qel_u32 devfn;
    qel_u32 pad;
    struct device dev;
};
/* Coherent DMA memory of a device (simulated-kernel services). */
void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *handle, unsigned int gfp);
void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t handle);

typedef struct mpt_port {
    char mp_name[16];
    qel_u32 mp_fw_image_size;         /* from the controller's facts */
    qel_u32 mp_pad;
    void *mp_cached_fw;               /* null while none */
    dma_addr_t mp_cached_fw_dma;
    struct pci_dev *mp_pcidev;
} mpt_port_t;

#define MPI_FW_UPLOAD_REQ_SIZE 40
#define MPI_FW_UPLOAD_REPLY_SIZE 24
#define MPI_FUNCTION_FW_UPLOAD 0x12
#define MPI_IOCSTATUS_FLAG_LOG_INFO 0x8000

typedef struct mpi_fw_upload_req {
    qel_u8 ImageType;
    qel_u8 Reserved;
    qel_u8 ChainOffset;
    qel_u8 Function;
    qel_u8 Reserved1[3];
    qel_u8 MsgFlags;
    qel_u32 MsgContext;
    qel_u8 TceReserved;
    qel_u8 TceContextSize;
    qel_u8 TceDetailsLength;
    qel_u8 TceFlags;
    qel_u32 TceReserved1;
    qel_u32 TceImageOffset;
    qel_u32 TceImageSize;
    qel_u32 SgeFlagsLength;
    qel_u32 SgeAddressLow;
    qel_u32 SgeAddressHigh;
} mpi_fw_upload_req_t;

typedef struct mpi_fw_upload_reply {
    qel_u8 ImageType;
    qel_u8 Reserved;
    qel_u8 MsgLength;
    qel_u8 Function;
    qel_u8 Reserved1[3];
    qel_u8 MsgFlags;
    qel_u32 MsgContext;
    qel_u16 Reserved2;
    qel_u16 IOCStatus;
    qel_u32 IOCLogInfo;
    qel_u32 ActualImageSize;
} mpi_fw_upload_reply_t;


/* Host operations of the XCOPY LITE worker and of cache reads. */
extern int kvar_sdt_xcopy_lite_debug;
extern int kvar_sdt_xcopy_debug;
void init_rmt_rwait(cm_rwait_t *tag);
qel_u32 dblk_to_ncmppg(qel_u64 start, qel_u64 blocks);
vio_req_t *get_vio_req_qos(cm_rwait_t *tag, int mode, int prio, qel_u64 caller, qel_u64 vol_word,
                           qel_u64 start, qel_u64 blocks, int src, void (*cb)(vio_req_t *),
                           qel_u8 *nid, qel_u64 a, qel_u64 b, qel_u64 c, int *qos_refused);
void enque_vio_req(vio_req_t *vr);
void cmp_vio_cb(vio_req_t *vr);
void align_cmp_vio_cb(vio_req_t *vr);
int bdev_vvolcm_async(int mode, struct vv_hdr *vol, qel_u64 start, cm_pgsrc_t *pgsrc, void **cmp_list,
                      qel_u32 blocks, void (*cb)(cm_rwait_t *), cm_rwait_t *tag, qel_u64 caller,
                      int src, qel_u64 caller_val, int aligned, int *qos_refused);
void vio_xcopy_lite_rd_async_cb(cm_rwait_t *tag);
void **tag_allocate(void *pool, int pages, int flags, int wait);
void tag_release(void **list, int pages, int flags);
int sdt_write_same_zcmp(void *cmp, int page);
qel_u64 bdev_vvolcm_cmp(int mode, struct vv_hdr *vol, qel_u64 start, int (*pagefn)(void *, int),
                        qel_u32 *npages, qel_u64 blocks, qel_u32 flags, int src, qel_u32 *zero_count,
                        int x, int *qos_refused);
void xcopy_lite_xfer_count_update(xcopy_lite_req_t *req);
void sdt_generate_sense(qel_u8 *sense, int key, int asc, int ascq);
void sdt_status(scsi_cmnd_t *sc, int status);
void sdt_done(void *handle);
void sdt_copy_status_remove(sdt_lun_t *lun, qel_u32 listid);
void scsi_handleid_release(qel_u32 id);
void sdt_xcopy_lite_thread(xcopy_lite_req_t *req);

/* Port firmware upload. */
extern int dbg_cd;
int handshake_req_reply_wait(mpt_port_t *port, int req_bytes, void *req, int reply_bytes, void *reply,
                             int wait, int sleep_flag);
int do_upload(mpt_port_t *port, int sleep_flag);

#define QEL_IO_LAYOUT(c) _Static_assert(c, #c)
#ifdef __cplusplus
#undef QEL_IO_LAYOUT
#define QEL_IO_LAYOUT(c) static_assert(c, #c)
#endif
QEL_IO_LAYOUT(sizeof(xcopy_lite_req_t) == XCL_REQ_SIZE);
QEL_IO_LAYOUT(sizeof(cm_pgent_t) == 16);
QEL_IO_LAYOUT(sizeof(mpi_fw_upload_req_t) == MPI_FW_UPLOAD_REQ_SIZE);
QEL_IO_LAYOUT(offsetof(mpi_fw_upload_req_t, SgeFlagsLength) == 28);
QEL_IO_LAYOUT(sizeof(mpi_fw_upload_reply_t) == MPI_FW_UPLOAD_REPLY_SIZE);
QEL_IO_LAYOUT(offsetof(mpi_fw_upload_reply_t, IOCStatus) == 14);
QEL_IO_LAYOUT(offsetof(mpi_fw_upload_reply_t, IOCLogInfo) == 16);
QEL_IO_LAYOUT(offsetof(mpi_fw_upload_reply_t, ActualImageSize) == 20);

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
