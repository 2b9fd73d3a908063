/* kpatch_mirror: the handler of the volume mirror configuration request,
 * which sets a volume's remote-copy role towards one to four targets and
 * answers queries of it.
 *
 * vvrm_tgt_mtx guards finding and creating a slot; the slot's use count
 * and block keep it stable while the operation runs without the mutex. */
#include "rc_patch.h"

#define CFG_FN "rmcmd_vv_config"
#define CFG_UNIT "systemif"
#define POLICY_DTD 0x10000000u

#define VVRM_PRIMARY 0x01
#define VVRM_SECONDARY 0x02
#define VVRM_ATTACH_A 0x04
#define VVRM_ATTACH_B 0x08
/* Lies outside the low four bits, so the 0xFF query, which masks the flag word with 0x0F, does not
   report it. */
#define VVRM_LOGGING 0x10

#define CFG_EVENT(...) \
    evt_comp_printf(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP, COMP_SW_RMM, 0, 0, 0, __VA_ARGS__)

/* The volume of an id, or null: ids past the table have none. */
static vv_hdr_t *lookup_vv(qel_u32 vid) {
    /* The range test must come first, since it keeps the index inside the table. An entry whose
       stored id differs from its index counts as no volume. */
    if (vid >= MAX_VIRTVOLS || SystemVirtVols[vid].svv_id != vid) return NULL;
    return SystemVirtVols[vid].svv_vhdr;
}

/* What an operation asks of the handler. */
enum {
    OP_NEEDS_RCOPY = 1,   /* remote copy must be set up */
    OP_SKIPS_MISSING = 2, /* succeeds without change for a target the volume lacks */
    OP_BLOCKS = 4,        /* holds the slot blocked while it runs */
};

/* Operations not listed get 0: they run without remote copy being set up, fail when the target is
   missing and do not block the slot. A new operation needs a case in run_op as well, whose default
   panics. */
static int op_traits(qel_u8 op) {
    switch (op) {
        case 0x00:
        case 0x0D:
        case 0x0E:
            return OP_SKIPS_MISSING | OP_BLOCKS;
        case 0x01:
        case 0x02:
            return OP_NEEDS_RCOPY | OP_BLOCKS;
        case 0x05:
        case 0x0B:
        case 0xFE:
        case 0xFF:
            return OP_NEEDS_RCOPY;
        case 0x08:
        case 0x09:
            return OP_SKIPS_MISSING;
        case 0x0A:
            return OP_NEEDS_RCOPY | OP_SKIPS_MISSING | OP_BLOCKS;
        default:
            return 0;
    }
}

struct cfg {
    rmcmd_vv_config_msg_t *msg;
    vv_hdr_t *vhdr;
    qel_u32 vid;
    /* Copied from the message because the 0xFF answer overwrites rmvv_op; the entries after the
       first must still see the operation that was asked for. */
    qel_u8 op;
};

/* Waits for the slot's other users, then checks the volume is still there. */
static int block_and_recheck(struct cfg *c, vv_rm_target_info_t *slot, const char *gone) {
    rcopy_vv_target_block_wait(slot);
    /* Comparing with the header found at the start, not just testing for null, also catches an id
       that now belongs to a different volume header. */
    if (lookup_vv(c->vid) != c->vhdr) {
        erbuff_printf(c->msg->hdr.io_ertxt, gone, (int)c->vid);
        return 1;
    }
    return 0;
}

/* Makes the volume primary (flag 0x01) or secondary (flag 0x02). */
static int set_role(struct cfg *c, vv_rm_target_info_t *slot, const rmvv_target_t *e, qel_u32 role) {
    const char *name = c->vhdr->vv_name;
    int vid = (int)c->vid;
    if (role == VVRM_PRIMARY) {
        CFG_EVENT("rmcmd_vv_config: Setting vv %s/%d as primary, secondary vid %d with mode 0x%x\n", name, vid,
                  (int)e->rmvv_remote_vid, e->rmvv_mode);
        /* A slot that is already primary is left as it is, policy and status included. With
           remote_vid 12, a request naming 12 succeeds without change and one naming 15 fails. */
        if (slot->vvrm_flag & VVRM_PRIMARY) {
            CFG_EVENT("rmcmd_vv_config: vv %s already marked as local\n", name);
            if (slot->remote_vid != e->rmvv_remote_vid) {
                qel_print("rmcmd_vv_config: indicated secondary (%d) isn't the same as the current secondary(%d)\n",
                          (int)e->rmvv_remote_vid, (int)slot->remote_vid);
                erbuff_printf(c->msg->hdr.io_ertxt,
                              "indicated secondary (%d) isn't the same as the current secondary(%d)\n",
                              (int)e->rmvv_remote_vid, (int)slot->remote_vid);
                return 1;
            }
            return 0;
        }
    } else {
        CFG_EVENT("rmcmd_vv_config: Setting vv %s/%d as secondary, primary vid %d with mode 0x%x\n", name, vid,
                  (int)e->rmvv_remote_vid, e->rmvv_mode);
        if (slot->vvrm_flag & VVRM_SECONDARY) {
            CFG_EVENT("rmcmd_vv_config: vv %s already marked as remote\n", name);
            return 0;
        }
    }
    if (block_and_recheck(c, slot, "Lookup of vv %d failed, vv deleted while being started.\n")) return 1;
    /* Looked up before the role bit is set, so an unknown target leaves the slot without the new
       role. */
    slot->vvrm_target = rm_target_lookup(e->rmvv_target_ID);
    if (!slot->vvrm_target) {
        erbuff_printf(c->msg->hdr.io_ertxt, "Lookup of target %d for vv %d failed to find a target.\n",
                      (int)e->rmvv_target_ID, vid);
        return 1;
    }
    /* Adds the role and keeps the attach bits: an attached slot with 0x04 becomes 0x05 as primary. */
    slot->vvrm_flag |= role;
    slot->remote_vid = e->rmvv_remote_vid;
    slot->vvrm_status = e->rmvv_status;
    slot->vvrm_policy = e->rmvv_policy;
    /* Clears what an earlier stop left behind; operation 0x0E, for one, leaves 2 in this field. */
    slot->vvrm_stopping = 0;
    rm_target_vvrm_mode(slot->vvrm_target, slot->vvrm_mode);
    if (role == VVRM_PRIMARY) {
        rmm_volume_init(c->vid, c->msg->rmvv_param);
        /* Passes on only the one policy bit, as either 0 or 0x10000000; the full policy word stays
           in the slot. */
        rm_dtd_ticket_start(c->vid, e->rmvv_policy & POLICY_DTD);
    } else {
        rmt_ticket_start(c->vid, c->msg->rmvv_param);
    }
    return 0;
}

/* Empties the list under its own mutex and leaves the head null, so a second call or an empty list
   does nothing. The head moves on before the free because the link is read from the record being
   released. */
static void free_stats(vv_rm_target_info_t *slot) {
    qel_mutex_enter(&slot->vvrm_stats_mtx);
    while (slot->vvrm_stats) {
        vvrm_stats_t *s = slot->vvrm_stats;
        slot->vvrm_stats = s->vs_next;
        qel_free(s, sizeof *s);
    }
    qel_mutex_exit(&slot->vvrm_stats_mtx);
}

/* Turns mirroring off; stop is 1 or 3. */
static int turn_off(struct cfg *c, vv_rm_target_info_t *slot, qel_u32 stop) {
    const char *name = c->vhdr->vv_name;
    /* Set before any ticket is stopped. Bit 0 is cleared again at the end, so stop 1 finishes as 0
       while stop 3 finishes as 2, which stays until a later operation rewrites the field. */
    slot->vvrm_stopping = stop;
    if (slot->vvrm_flag & VVRM_PRIMARY) {
        CFG_EVENT("rmcmd_vv_config: Turning off primary mirroring for vv %s/%d\n", name, (int)c->vid);
        rm_stop_vv(c->vhdr, slot, 4);
    } else if (slot->vvrm_flag & VVRM_SECONDARY) {
        CFG_EVENT("rmcmd_vv_config: Turning off secondary mirroring for vv %s/%d\n", name, (int)c->vid);
        /* Polls once a second with no time limit, and the slot stays in use and blocked meanwhile.
           The secondary's tickets are stopped only after the group has no subsets left. */
        while (sssm_count_subsets_in_group(slot->rm_groupID)) {
            qel_print("Waiting for all sets to complete\n");
            qel_milli_sleep(1000);
        }
        rmt_ticket_stop(c->vhdr);
    }
    if (block_and_recheck(c, slot, "Lookup of vv id %d failed, vv deleted while being stopped\n")) return 1;
    /* Only the role goes. The attach bits and the target id stay, so the slot can be given a role
       again without a new attach: 0x05 becomes 0x04. */
    slot->vvrm_flag &= ~(qel_u32)(VVRM_PRIMARY | VVRM_SECONDARY);
    if (slot->vvrm_mode == 2) slot->vvrm_flag &= ~(qel_u32)VVRM_LOGGING;
    slot->remote_vid = NODSK;
    slot->vvrm_stopping &= ~1u;
    free_stats(slot);
    return 0;
}

static void detach(struct cfg *c, vv_rm_target_info_t *slot, qel_u32 mark) {
    vv_rm_info_t *rm = &c->vhdr->vv_rm;
    slot->vvrm_flag &= ~mark;
    /* An id of 0 marks the slot as free: new_slot may hand it out again, and one_target no longer
       finds it. */
    slot->vvrm_target_id = 0;
    slot->vvrm_mode = 0;
    rm->vvrm_numtargets--;
    if (mark == VVRM_ATTACH_A) {
        slot->vvrm_target = NULL;
        int attached = 0;
        /* The slot being detached has already lost its id and its bit, so it does not count here.
           The volume-wide ticket and mirror information go only when no other target still has
           VVRM_ATTACH_A. */
        for (int i = 0; i < RM_GROUP_MAXTARGET; i++)
            if (rm->vvrm_tgt[i].vvrm_target_id && (rm->vvrm_tgt[i].vvrm_flag & VVRM_ATTACH_A)) attached = 1;
        if (!attached) {
            rm_dtd_ticket_stop(c->vid);
            mirror_clean_info(c->vid);
        }
    }
    slot->rm_groupID = 0;
}

/* Carries out the operation on a slot held in use; 0 or 1 (failed). */
static int run_op(struct cfg *c, vv_rm_target_info_t *slot, rmvv_target_t *e) {
    rmcmd_vv_config_msg_t *msg = c->msg;
    const char *name = c->vhdr->vv_name;
    int vid = (int)c->vid;
    /* Sampled before the operation changes anything; the cases that stop tickets or switch logging
       act only on a primary. */
    int primary = (slot->vvrm_flag & VVRM_PRIMARY) != 0;
    switch (c->op) {
        case 0x00:
            return turn_off(c, slot, 1);
        case 0x0E:
            return turn_off(c, slot, 3);
        case 0x01:
            return set_role(c, slot, e, VVRM_PRIMARY);
        case 0x02:
            return set_role(c, slot, e, VVRM_SECONDARY);
        case 0x03:
            slot->vvrm_policy = e->rmvv_policy;
            /* The whole policy word is replaced, but only a policy that has the bit triggers the
               transition call. */
            if (e->rmvv_policy & POLICY_DTD) rm_dtd_ticket_transition(c->vid, POLICY_DTD);
            return 0;
        case 0x04:
            slot->vvrm_status = e->rmvv_status;
            return 0;
        case 0x05:
            rm_stop_sync(c->vhdr, slot->vvrm_target_id);
            return 0;
        case 0x06:
        case 0x07:
            /* Adds one attach bit to a slot that one_target has found or just created, so a target
               can carry both bits. The group id comes from the message and is therefore the same
               for every entry of the request. */
            slot->vvrm_flag |= c->op == 0x06 ? VVRM_ATTACH_A : VVRM_ATTACH_B;
            slot->vvrm_mode = e->rmvv_mode;
            slot->rm_groupID = msg->rmvv_param;
            return 0;
        case 0x08:
            detach(c, slot, VVRM_ATTACH_A);
            return 0;
        case 0x09:
            detach(c, slot, VVRM_ATTACH_B);
            return 0;
        case 0x0A:
            /* Marks the slot as stopping before tickets are cancelled and other users waited for.
               Unlike turn_off it keeps the role and the remote volume id, so 0x0B can undo the
               mark by zeroing the field. */
            slot->vvrm_stopping = 1;
            if (primary) {
                CFG_EVENT("rmcmd_vv_config: Cancel outstanding tickets for vv %s/%d\n", name, vid);
                rm_stop_vv(c->vhdr, slot, 4);
            }
            rcopy_vv_target_block_wait(slot);
            return 0;
        case 0x0B:
            slot->vvrm_stopping = 0;
            return 0;
        case 0x0C:
            msg->rmvv_count = (qel_u32)rm_nack_blocked_ios(c->vhdr);
            return 0;
        /* Like 0x0A, but stops the primary with a different code and, after the wait, nacks the
           volume's blocked I/Os. The message has one count field, so with several entries the last
           result is the one returned. */
        case 0x0D:
            slot->vvrm_stopping = 1;
            if (primary) {
                CFG_EVENT("rmcmd_vv_config: Nack outstanding tickets for vv %s/%d\n", name, vid);
                rm_stop_vv(c->vhdr, slot, 0x27);
            }
            rcopy_vv_target_block_wait(slot);
            msg->rmvv_count = (qel_u32)rm_nack_blocked_ios(c->vhdr);
            return 0;
        case 0x0F:
            /* Logging applies only to a primary in mode 2; for other slots the request succeeds
               and changes nothing. */
            if (primary && slot->vvrm_mode == 2) {
                CFG_EVENT("rmcmd_vv_config: Start logging tickets for vv %s/%d\n", name, vid);
                slot->vvrm_flag |= VVRM_LOGGING;
            }
            return 0;
        case 0x10:
            if (primary && slot->vvrm_mode == 2) {
                CFG_EVENT("rmcmd_vv_config: Stop logging tickets for vv %s/%d\n", name, vid);
                slot->vvrm_flag &= ~(qel_u32)VVRM_LOGGING;
            }
            return 0;
        case 0x11:
            if (slot->vvrm_flag & VVRM_SECONDARY) {
                CFG_EVENT("%s: Cancelling blocked ticket request for  vv %s/%d\n", CFG_FN, name, vid);
                slot->vvrm_stopping = 1;
            }
            return 0;
        case 0x12:
            CFG_EVENT("rmcmd_vv_config: Waiting for IOs to drain for vv %s/%d\n", name, vid);
            return 0;
        case 0xFE:
            /* rmvv_count works both ways: its incoming value is passed to the call before the
               result replaces it. The report itself is written into the message at
               RMVV_FAILED_IO_OFFSET. */
            msg->rmvv_count = (qel_u32)rm_get_vv_failed_ios(c->vhdr, slot, (char *)msg + RMVV_FAILED_IO_OFFSET,
                                                            msg->rmvv_count, msg->rmvv_arg2);
            slot->vvrm_stopping = 1;
            return 0;
        case 0xFF: {
            msg->rmvv_ndblk = c->vhdr->vv_ndblk;
            e->rmvv_remote_vid = slot->remote_vid;
            /* The operation byte doubles as the answer and carries role and attach bits: flags
               0x15 (primary, attach A, logging) are returned as 0x05. */
            msg->rmvv_op = (qel_u8)(slot->vvrm_flag & 0x0F);
            e->rmvv_mode = slot->vvrm_mode;
            int policy = rm_dtd_ticket_return_policy(c->vid);
            /* A policy of -1 is answered as all ones. Otherwise only bits present in both words
               survive: 0x10000000 with a stored 0x10000003 gives 0x10000000. */
            e->rmvv_policy = policy == -1 ? 0xFFFFFFFFu : ((qel_u32)policy & slot->vvrm_policy);
            return 0;
        }
        default:
            qel_panic("rmcmd_vv_config: Unknown op code 0x%x\n", c->op);
    }
}

/* Creates the slot of an attached target. Called with vvrm_tgt_mtx held. */
static vv_rm_target_info_t *new_slot(struct cfg *c, qel_u16 target_id) {
    vv_rm_info_t *rm = &c->vhdr->vv_rm;
    /* A volume with three targets may gain a fourth; one that has four is refused. */
    if (rm->vvrm_numtargets > 3) {
        erbuff_printf(c->msg->hdr.io_ertxt, "Exceeded maximum number of targets for vv %s/%d\n", c->vhdr->vv_name,
                      (int)c->vid);
        return NULL;
    }
    vv_rm_target_info_t *vrti = NULL;
    for (int i = 0; i < RM_GROUP_MAXTARGET && !vrti; i++)
        if (rm->vvrm_tgt[i].vvrm_target_id == 0) vrti = &rm->vvrm_tgt[i];
    /* The count and the ids must agree: a count below four is taken to mean that some entry has id
       0. */
    RC_ASSERT_AT(vrti != NULL, CFG_UNIT, 11698);
    rm->vvrm_numtargets++;
    vrti->vvrm_target_id = target_id;
    vrti->vvrm_use_cnt = 0;
    vrti->vvrm_use_blocked = 0;
    /* Drops records left by the slot's previous target. This takes vvrm_stats_mtx while
       vvrm_tgt_mtx is held, so code needing both must lock them in that order. */
    free_stats(vrti);
    return vrti;
}

/* One target entry; 0 or 1 (failed). */
static int one_target(struct cfg *c, rmvv_target_t *e) {
    vv_rm_info_t *rm = &c->vhdr->vv_rm;
    qel_mutex_enter(&rm->vvrm_tgt_mtx);
    vv_rm_target_info_t *slot = NULL;
    for (int i = 0; i < RM_GROUP_MAXTARGET && !slot; i++)
        if (rm->vvrm_tgt[i].vvrm_target_id == e->rmvv_target_ID) slot = &rm->vvrm_tgt[i];
    if (!slot) {
        int rc = 0;
        /* Only the two attach operations create a slot. For the others a missing target is either
           a quiet success or an error: 0x08 returns 0, while 0x04 writes the text and returns 1. */
        if (c->op == 0x06 || c->op == 0x07) {
            slot = new_slot(c, e->rmvv_target_ID);
            rc = slot == NULL;
        } else if (!(op_traits(c->op) & OP_SKIPS_MISSING)) {
            erbuff_printf(c->msg->hdr.io_ertxt, "There is no target %d for vv %s/%d.\n", (int)e->rmvv_target_ID,
                          c->vhdr->vv_name, (int)c->vid);
            rc = 1;
        }
        if (!slot) {
            qel_mutex_exit(&rm->vvrm_tgt_mtx);
            return rc;
        }
    }
    int block = (op_traits(c->op) & OP_BLOCKS) != 0;
    if (rcopy_vv_target_in_use_incr(c->vhdr, slot, block)) {
        /* Another process holds the block: it is not ours to lift. */
        qel_print("rmcmd_vv_config: another process is already blocking VV %s's target %d.\n", c->vhdr->vv_name,
                  (int)e->rmvv_target_ID);
        erbuff_printf(c->msg->hdr.io_ertxt, "another process is already blocking VV %s's target %d.\n",
                      c->vhdr->vv_name, (int)e->rmvv_target_ID);
        return 1;
    }
    int rc = run_op(c, slot, e);
    /* Runs after a failed operation too, so that the slot does not stay blocked or counted as in
       use. The block is lifted only if this request asked for it, and before the use count drops. */
    if (block) rcopy_vv_target_unblock(slot);
    rcopy_vv_target_in_use_decr(slot);
    return rc;
}

/* A query answers "nothing" (operation byte 0) where others fail. */
static int fail_or_empty(rmcmd_vv_config_msg_t *msg, int query) {
    if (query) {
        msg->rmvv_op = 0;
        return 0;
    }
    return 1;
}

int QEL_PATCHED(rmcmd_vv_config)(rmcmd_vv_config_msg_t *msg) {
    RC_ASSERT_AT(msg->rmvv_vid != NODSK, CFG_UNIT, 11580);
    struct cfg c = {msg, NULL, msg->rmvv_vid, msg->rmvv_op};
    int query = c.op == 0xFF;
    c.vhdr = lookup_vv(c.vid);
    int gone = 0;
    QEL_INJ_CHECK(KIP_RCOPY_VHDR_NULL, &gone);
    /* The injected fault takes effect on queries only; other operations keep the header they
       found. */
    if (gone == 1 && query) c.vhdr = NULL;
    if (!c.vhdr) {
        erbuff_printf(msg->hdr.io_ertxt, "Lookup of vv id %d failed", (int)c.vid);
        return fail_or_empty(msg, query);
    }
    /* Either of the two bits is enough. Operations without the trait, such as turning mirroring
       off, are let through even when neither is set. */
    if ((op_traits(c.op) & OP_NEEDS_RCOPY) && !(rm_config & 0x300)) {
        if (!query) erbuff_printf(msg->hdr.io_ertxt, "System is not initialized for remote copy.\n");
        return fail_or_empty(msg, query);
    }
    if (c.vhdr->vv_base_vid != NODSK) {
        if (!query) erbuff_printf(msg->hdr.io_ertxt, "Volume %s is not actually a R/W volume\n", c.vhdr->vv_name);
        return fail_or_empty(msg, query);
    }
    if (msg->rmvv_numtargets <= 0) return 0;
    RC_ASSERT_AT(msg->rmvv_numtargets <= RM_GROUP_MAXTARGET, CFG_UNIT, 11637);
    /* The failed-I/O report overlays the entries after the first. */
    int n = c.op == 0xFE ? 1 : msg->rmvv_numtargets;
    for (int i = 0; i < n; i++) {
        rmvv_target_t *vvt = &msg->rmvv_tgt[i];
        /* All ids are checked before the first target is touched. Zero has to be ruled out because
           it marks a free slot, which the search in one_target would otherwise match. */
        RC_ASSERT_AT(vvt->rmvv_target_ID != 0, CFG_UNIT, 11641);
    }
    for (int i = 0; i < n; i++)
        if (one_target(&c, &msg->rmvv_tgt[i])) return fail_or_empty(msg, query);
    return 0;
}
