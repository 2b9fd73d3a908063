/* Shared helpers of kpatch_mirror's I/O replacements. */
#ifndef QEL_MIRROR_IO_H
#define QEL_MIRROR_IO_H

#include "host258.h"
#include "kpatch.h"
#include "qel_osdep_print.h"
#include "rc_patch.h" /* RC_ASSERT_AT */

/* The I/O replacements, in the order of the module's table. */
int QEL_PATCHED(do_upload)(mpt_port_t *port, int sleep_flag);
/* MIRROR_FU in patch.c casts the address of each replacement to void *, so the compiler cannot
   compare a prototype here with the host function it redirects. */
void QEL_PATCHED(sdt_xcopy_lite_thread)(xcopy_lite_req_t *req);
void QEL_PATCHED(cur_snap_diff_result)(snap_diff_ctx_t *ctx, qel_u64 *start, qel_u64 *len);
/* Order, width and signedness of the parameters have to match the host's callers exactly; a slip
   in a list this long would build without a warning and shift the later arguments. */
int QEL_PATCHED(bdev_vvolcm_async)(int mode, struct vv_hdr *vol, qel_u64 start, cm_pgsrc_t *pgsrc, void **cmp_list,
                                   qel_u32 blocks, void (*cb)(cm_rwait_t *), cm_rwait_t *htag, qel_u64 caller, int src,
                                   qel_u64 caller_val, int aligned, int *qos_refused);
qel_u32 QEL_PATCHED(vio_ldio_pvio)(int op, vv_hdr_t *vhdr, qel_u64 start, cmp_t **opvio, qel_u32 blocks, int prio,
                                   qel_u32 flags, vio_priv_t *cpriv, qel_u64 *errblk, qel_u32 *tlimit_cap,
                                   int *completed, qel_u64 extra);
qel_u32 QEL_PATCHED(vol_io_read)(vioreq_t *vioreq);


#endif
