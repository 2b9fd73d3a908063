/* Release 258: the loop of host threads that keep going through the
 * patched I/O entries, and its probes, which answer one value before the
 * patch and another after it.
 *
 * Names by class:
 *   real structure: qelhost_r258_spin, qelhost_probe_merge,
 *     qelhost_probe_upload, qelhost_probe_pvio, qelhost_probe_read,
 *     qelhost_probe_async_read */
#include <string.h>

#include "host258.h"
#include "qelhost.h"
#include "qelhost_probes.h"
#include "qelhost_rt.h"

/* Merges (15, 3) into a walk standing at (10, 5): 8 blocks after the fix,
 * 5 before. */
HOST_FN long qelhost_probe_merge(void) {
    snap_diff_ctx_t ctx = {10, 5, 0, 0};
    qel_u64 start = 15, len = 3;

    cur_snap_diff_result(&ctx, &start, &len);
    return (long)len;
}

/* Asks for the image of a port that has it already: 0 after the fix, -14
 * before. */
HOST_FN long qelhost_probe_upload(void) {
    static char image[16];
    static struct pci_dev pdev;
    mpt_port_t port = {"probe", sizeof image, 0, image, 0x1000, &pdev};

    return do_upload(&port, 0);
}

static vv_hdr_t probe_volume;

/* A synchronous read of the volume's unmapped blocks 40-47: 8 blocks after
 * the fix, 0 before. */
HOST_FN long qelhost_probe_pvio(void) {
    cmp_t page = {32, NULL, 0, 0};
    cmp_t *pages[1] = {&page};

    return (long)vio_ldio_pvio(LDIO_READ, &probe_volume, 40, pages, 8, 70, 0, NULL, NULL, NULL, NULL, 0);
}

/* A host read of 8 blocks this node owns: 8 after the fix, 0 before. */
HOST_FN long qelhost_probe_read(void) {
    vio_req_t vreq;
    vioreq_t vr;

    memset(&vreq, 0, sizeof vreq);
    vreq.vreq_dnhd = LOCAL_NID_VAL;
    vreq.vreq_snhd = LOCAL_NID_VAL;
    vreq.vreq_len = 8;
    memset(&vr, 0, sizeof vr);
    vr.vr_vreq = &vreq;
    vr.vr_vhdr = &probe_volume;
    vr.vr_len = 8;
    vr.vr_prio = 70;
    return (long)vol_io_read(&vr);
}

static void probe_read_done(cm_rwait_t *tag) {
    __atomic_store_n(&tag->cmct_pending, 1, __ATOMIC_RELEASE);
}

/* An asynchronous cache read of 8 blocks, waited for: 1 after the fix, 0
 * before. */
HOST_FN long qelhost_probe_async_read(void) {
    static char page;
    void *list[1] = {&page};
    cm_rwait_t tag;
    int qos = 0;
    int queued;

    memset(&tag, 0, sizeof tag);
    queued = bdev_vvolcm_async(1, &probe_volume, 0, NULL, list, 8, probe_read_done, &tag, 0, vreq_src_xcopy_read, 0, 0,
                               &qos);
    if (queued)
        while (!__atomic_load_n(&tag.cmct_pending, __ATOMIC_ACQUIRE)) qel_yield_cpu();
    return queued;
}

/* A host thread's loop over its probes until s->stop. It is not the
 * host's default busy loop (qelhost_spin), so `qelsim livepatch` runs no
 * threads of its own on this release: its drivers' call logs stay theirs. */
HOST_FN void qelhost_r258_spin(struct qelhost_spin *s) {
    while (!__atomic_load_n(&s->stop, __ATOMIC_RELAXED)) {
        qelhost_probe_pass(s);
        s->passes++;
    }
}
