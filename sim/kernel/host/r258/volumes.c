/* Release 258 host: volumes, their remote-copy slots and the cluster view
 * remote copy reads.
 *
 * real structure: SystemVirtVols, vv_hdr_t (a small static pool), the
 *   slots' use counts and blocks (which must balance), the links,
 *   mvid2vhdr, rcopy_is_secondary, rcopy_get_secondary_target,
 *   rcopy_get_vhdr_target, rcopy_vv_target_*, rm_target_lookup,
 *   cluster_my_node_id, cluster_node_up (over a settable mask),
 *   vv_owner_info (a settable owner)
 * recording stub: rm_target_vvrm_mode, qel_allow_wakeup_by_sigalrm
 * drivers: qelhost_vv_* */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host258.h"
#include "qel_osdep_print.h"
#include "qel_osdep_util.h"
#include "qelhost_rt.h"
#include "r258.h"

/* Live patches are accepted only while this holds 1. */
int __QEL_PATCH_MAGIC = 1;

sysvv_t SystemVirtVols[MAX_VIRTVOLS];

/* The links to remote arrays: target ids 1 to R258_LINKS. */
rm_link_t r258_links[R258_LINKS];

/* This node and the nodes that are up (bit n for node n). */
int qelhost_my_node = 0;
int qelhost_nodes_up = 0xFF;
/* What vv_owner_info answers. */
int qelhost_vv_owner = 1;
/* Set: the volume is deleted while a configuration change waits for its
 * target's other users. */
int qelhost_vv_delete_on_wait = 0;

static vv_hdr_t vv_pool[R258_VOLUMES];

void r258_volumes_init(void) {
    for (qel_u32 i = 0; i < MAX_VIRTVOLS; i++) SystemVirtVols[i].svv_id = NODSK;
    for (int i = 0; i < R258_LINKS; i++) {
        r258_links[i].lk_id = i + 1;
        r258_links[i].lk_target_id = (qel_u16)(i + 1);
    }
}

/* When set, the volume of the n-th volume lookup from now is deleted right
 * after it (as by a deletion racing with its caller). */
int qelhost_vv_delete_after_lookups = 0;

HOST_FN vv_hdr_t *mvid2vhdr(qel_u32 vid) {
    if (vid >= MAX_VIRTVOLS || SystemVirtVols[vid].svv_id != vid) return NULL;
    vv_hdr_t *v = SystemVirtVols[vid].svv_vhdr;
    if (qelhost_vv_delete_after_lookups && --qelhost_vv_delete_after_lookups == 0) SystemVirtVols[vid].svv_id = NODSK;
    return v;
}

HOST_FN int rcopy_is_secondary(vv_hdr_t *vhdr) {
    for (int i = 0; i < RM_GROUP_MAXTARGET; i++)
        if (vhdr->vv_rm.vvrm_tgt[i].vvrm_target_id && (vhdr->vv_rm.vvrm_tgt[i].vvrm_flag & 0x02)) return 1;
    return 0;
}

HOST_FN vv_rm_target_info_t *rcopy_get_secondary_target(vv_hdr_t *vhdr, int *failover) {
    *failover = vhdr->vv_rm.vvrm_failover;
    for (int i = 0; i < RM_GROUP_MAXTARGET; i++)
        if (vhdr->vv_rm.vvrm_tgt[i].vvrm_target_id && (vhdr->vv_rm.vvrm_tgt[i].vvrm_flag & 0x02))
            return &vhdr->vv_rm.vvrm_tgt[i];
    return NULL;
}

HOST_FN vv_rm_target_info_t *rcopy_get_vhdr_target(vv_hdr_t *vhdr, int which, int incr) {
    (void)which;
    for (int i = 0; i < RM_GROUP_MAXTARGET; i++) {
        vv_rm_target_info_t *t = &vhdr->vv_rm.vvrm_tgt[i];
        if (t->vvrm_target_id && (t->vvrm_flag & 0x01)) {
            if (incr) __atomic_add_fetch(&t->vvrm_use_cnt, 1, __ATOMIC_RELAXED);
            qelhost_logf("rcopy_get_vhdr_target(%u, %d)", vhdr->vv_vid, t->vvrm_target_id);
            return t;
        }
    }
    qelhost_logf("rcopy_get_vhdr_target(%u, none)", vhdr->vv_vid);
    return NULL;
}

HOST_FN int rcopy_vv_target_in_use_incr(vv_hdr_t *vhdr, vv_rm_target_info_t *slot, int block) {
    int rc = 0;
    if (slot->vvrm_use_blocked) {
        rc = 1;
    } else {
        slot->vvrm_use_cnt++;
        if (block) slot->vvrm_use_blocked = 1;
    }
    qel_mutex_exit(&vhdr->vv_rm.vvrm_tgt_mtx);
    qelhost_logf("rcopy_vv_target_in_use_incr(%d, %d) = %d", slot->vvrm_target_id, block, rc);
    return rc;
}

HOST_FN void rcopy_vv_target_in_use_decr(vv_rm_target_info_t *slot) {
    qelhost_logf("rcopy_vv_target_in_use_decr(%d)", slot->vvrm_target_id);
    if (__atomic_sub_fetch(&slot->vvrm_use_cnt, 1, __ATOMIC_RELAXED) < 0)
        qel_panic("rcopy_vv_target_in_use_decr: use count below 0\n");
}

HOST_FN void rcopy_vv_target_unblock(vv_rm_target_info_t *slot) {
    qelhost_logf("rcopy_vv_target_unblock(%d)", slot->vvrm_target_id);
    if (!slot->vvrm_use_blocked) qel_panic("rcopy_vv_target_unblock: target not blocked\n");
    slot->vvrm_use_blocked = 0;
}

HOST_FN void rcopy_vv_target_block_wait(vv_rm_target_info_t *slot) {
    qelhost_logf("rcopy_vv_target_block_wait(%d)", slot->vvrm_target_id);
    if (qelhost_vv_delete_on_wait) SystemVirtVols[slot->vvrm_vhdr->vv_vid].svv_id = NODSK;
}

HOST_FN rm_link_t *rm_target_lookup(qel_u16 target_id) {
    if (target_id == 0 || target_id > R258_LINKS) return NULL;
    return &r258_links[target_id - 1];
}

HOST_STUB_VOID(rm_target_vvrm_mode, (rm_link_t * target, qel_u8 mode), target->lk_id, mode)
HOST_STUB_VOID(qel_allow_wakeup_by_sigalrm, (void))

HOST_FN int cluster_my_node_id(void) {
    return qelhost_my_node;
}

HOST_FN int cluster_node_up(int node) {
    return node >= 0 && node < 32 && ((qelhost_nodes_up >> node) & 1);
}

HOST_FN int vv_owner_info(vv_hdr_t *vhdr, qel_u64 start, qel_u32 *length, int *owner, int flags, int *spare) {
    (void)flags;
    *owner = qelhost_vv_owner;
    *spare = 0;
    rm_ticket_config_t *c = rm_ticket_config && vhdr->vv_vid < MAX_VIRTVOLS ? rm_ticket_config[vhdr->vv_vid] : NULL;
    qelhost_logf("vv_owner_info(%u, %lu, %u, iocnt=%d, lockstep=%d, mtx=%d)", vhdr->vv_vid, (unsigned long)start,
                 *length, qel_rw_owned(&vhdr->vv_iocnt, RW_READ),
                 qel_rw_owned(&rm_dtd_lockstep_critical_region, RW_WRITE), c ? qel_mutex_owned(&c->tc_mtx) : -1);
    return 0;
}

/* ---- Drivers --------------------------------------------------------------- */

/* Adds volume vid (a read/write base volume when rw is 1) named "vvN". */
HOST_FN long qelhost_vv_add(long vid, long rw) {
    vv_hdr_t *v = NULL;
    for (int i = 0; i < R258_VOLUMES && !v; i++)
        if (vv_pool[i].vv_name[0] == 0) v = &vv_pool[i];
    if (!v || vid < 0 || vid >= MAX_VIRTVOLS) {
        qelhost_printf("vv: add vid=%ld refused", vid);
        return -1;
    }
    memset(v, 0, sizeof *v);
    v->vv_vid = (qel_u32)vid;
    v->vv_base_vid = rw ? NODSK : 1;
    v->vv_ndblk = 0x100000;
    snprintf(v->vv_name, sizeof v->vv_name, "vv%ld", vid);
    for (int i = 0; i < RM_GROUP_MAXTARGET; i++) v->vv_rm.vvrm_tgt[i].vvrm_vhdr = v;
    SystemVirtVols[vid].svv_vhdr = v;
    SystemVirtVols[vid].svv_id = (qel_u32)vid;
    return 0;
}

/* Takes volume vid out of SystemVirtVols (its record stays). */
HOST_FN long qelhost_vv_del(long vid) {
    if (vid < 0 || vid >= MAX_VIRTVOLS) return -1;
    SystemVirtVols[vid].svv_id = NODSK;
    return 0;
}

/* Gives volume vid a slot for target tid with role flags and mode. */
HOST_FN long qelhost_vv_slot(long vid, long tid, long flag, long mode, long remote_vid, long group) {
    vv_hdr_t *v = mvid2vhdr((qel_u32)vid);
    if (!v) return -1;
    vv_rm_target_info_t *s = NULL;
    for (int i = 0; i < RM_GROUP_MAXTARGET && !s; i++)
        if (v->vv_rm.vvrm_tgt[i].vvrm_target_id == tid || v->vv_rm.vvrm_tgt[i].vvrm_target_id == 0)
            s = &v->vv_rm.vvrm_tgt[i];
    if (!s) return -1;
    if (s->vvrm_target_id == 0) v->vv_rm.vvrm_numtargets++;
    s->vvrm_target_id = (qel_u16)tid;
    s->vvrm_flag = (qel_u32)flag;
    s->vvrm_mode = (qel_u8)mode;
    s->remote_vid = (qel_u32)remote_vid;
    s->rm_groupID = (qel_u16)group;
    s->vvrm_target = rm_target_lookup((qel_u16)tid);
    return 0;
}

/* Sets the slot of target tid blocked by another process (1) or free (0). */
HOST_FN long qelhost_vv_foreign_block(long vid, long tid, long on) {
    vv_rm_target_info_t *s = r258_slot((qel_u32)vid, (qel_u16)tid);
    if (!s) return -1;
    s->vvrm_use_blocked = on ? 1 : 0;
    return 0;
}

/* Marks an automatic failover of volume vid in progress or over. */
HOST_FN long qelhost_vv_failover(long vid, long on) {
    vv_hdr_t *v = mvid2vhdr((qel_u32)vid);
    if (!v) return -1;
    v->vv_rm.vvrm_failover = on ? 1 : 0;
    return 0;
}

/* Adds n statistics blocks to the slot of target tid. */
HOST_FN long qelhost_vv_stats(long vid, long tid, long n) {
    vv_rm_target_info_t *s = r258_slot((qel_u32)vid, (qel_u16)tid);
    if (!s) return -1;
    for (long i = 0; i < n; i++) {
        vvrm_stats_t *b = qel_alloc(sizeof *b, 1, 1);
        b->vs_next = s->vvrm_stats;
        s->vvrm_stats = b;
    }
    return 0;
}

vv_rm_target_info_t *r258_slot(qel_u32 vid, qel_u16 tid) {
    vv_hdr_t *v = mvid2vhdr(vid);
    if (!v || !tid) return NULL;
    for (int i = 0; i < RM_GROUP_MAXTARGET; i++)
        if (v->vv_rm.vvrm_tgt[i].vvrm_target_id == tid) return &v->vv_rm.vvrm_tgt[i];
    return NULL;
}

/* Prints volume vid's remote-copy slots, one line each. */
HOST_FN long qelhost_vv_show(long vid) {
    vv_hdr_t *v = mvid2vhdr((qel_u32)vid);
    if (!v) {
        qelhost_printf("vv: %ld none", vid);
        return -1;
    }
    qelhost_printf("vv: %ld targets=%d", vid, v->vv_rm.vvrm_numtargets);
    for (int i = 0; i < RM_GROUP_MAXTARGET; i++) {
        vv_rm_target_info_t *s = &v->vv_rm.vvrm_tgt[i];
        if (!s->vvrm_target_id) continue;
        int stats = 0;
        for (vvrm_stats_t *b = s->vvrm_stats; b; b = b->vs_next) stats++;
        qelhost_printf(
            "vv: %ld target=%d flag=0x%x mode=%d status=%d stopping=%u remote=%d policy=0x%x group=%d "
            "link=%d use=%d blocked=%d stats=%d",
            vid, s->vvrm_target_id, s->vvrm_flag, s->vvrm_mode, s->vvrm_status, s->vvrm_stopping, (int)s->remote_vid,
            s->vvrm_policy, s->rm_groupID, s->vvrm_target ? s->vvrm_target->lk_id : 0, s->vvrm_use_cnt,
            s->vvrm_use_blocked, stats);
    }
    return 0;
}

/* Frees what the volumes hold from the allocator. */
void r258_volumes_teardown(void) {
    for (int i = 0; i < R258_VOLUMES; i++)
        for (int t = 0; t < RM_GROUP_MAXTARGET; t++) {
            vv_rm_target_info_t *s = &vv_pool[i].vv_rm.vvrm_tgt[t];
            while (s->vvrm_stats) {
                vvrm_stats_t *b = s->vvrm_stats;
                s->vvrm_stats = b->vs_next;
                qel_free(b, sizeof *b);
            }
        }
}

/* Start-up of the host: the loader calls it before any module loads. */
HOST_FN int qelhost_init(void) {
    /* Kernel messages carry no time stamp of their own. */
    qel_print_use_timestamp = 0;
    r258_volumes_init();
    r258_rc_init();
    r258_tickets_init();
    if (r258_io_init) r258_io_init();
    return 0;
}

/* Gives back everything remote copy holds, as when it is torn down, so that
 * the allocator's books can be read for leaks. */
HOST_FN long qelhost_rc_teardown(void) {
    r258_rc_teardown();
    r258_tickets_teardown();
    r258_volumes_teardown();
    return 0;
}
