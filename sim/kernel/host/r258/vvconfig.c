/* Release 258 host: the volume mirror configuration request and the
 * remote-copy calls it makes.
 *
 * recording stub: rmm_volume_init, rm_stop_sync, mirror_clean_info,
 *   rm_stop_vv, rm_nack_blocked_ios, sssm_count_subsets_in_group (scripted:
 *   counts down), rm_get_vv_failed_ios
 * old body: rmcmd_vv_config
 * drivers: qelhost_vvc_* (the control-device dispatcher's side) */
#include <string.h>

#include "host258.h"
#include "qelhost_rt.h"
#include "r258.h"

HOST_STUB_VOID(rmm_volume_init, (qel_u32 vid, qel_u16 param), vid, param)
HOST_STUB_VOID(rm_stop_sync, (vv_hdr_t * vhdr, qel_u16 target_id), vhdr->vv_vid, target_id)
HOST_STUB_VOID(mirror_clean_info, (qel_u32 vid), vid)
HOST_STUB_VOID(rm_stop_vv, (vv_hdr_t * vhdr, vv_rm_target_info_t *slot, int why), vhdr->vv_vid, slot->vvrm_target_id,
               why)
HOST_STUB(int, rm_nack_blocked_ios, (vv_hdr_t * vhdr), vhdr->vv_vid)
HOST_STUB(int, sssm_count_subsets_in_group, (qel_u16 group), group)
HOST_FN int rm_get_vv_failed_ios(vv_hdr_t *vhdr, vv_rm_target_info_t *slot, void *area, qel_u32 count, qel_u32 value) {
    long a[] = {(long)vhdr->vv_vid, (long)slot->vvrm_target_id, (long)count, (long)value};
    memset(area, 0, 16);
    return (int)qelhost_stub_call("rm_get_vv_failed_ios", 4, a);
}

HOST_FN int rmcmd_vv_config(rmcmd_vv_config_msg_t *msg) {
    HOST_OLD("rmcmd_vv_config");
    (void)msg;
    return 2;
}

/* The target entries of the next request. */
static rmvv_target_t staged[RM_GROUP_MAXTARGET];

/* Sets target entry i of the next request. */
HOST_FN long qelhost_vvc_entry(long i, long target_id, long remote_vid, long mode, long status, long policy) {
    if (i < 0 || i >= RM_GROUP_MAXTARGET) return -1;
    staged[i].rmvv_target_ID = (qel_u16)target_id;
    staged[i].rmvv_remote_vid = (qel_u32)remote_vid;
    staged[i].rmvv_mode = (qel_u8)mode;
    staged[i].rmvv_status = (qel_u8)status;
    staged[i].rmvv_policy = (qel_u32)policy;
    return 0;
}

/* Hands one request to the handler as the control device does, and prints
 * its result; a query also prints each entry. */
HOST_FN long qelhost_vvc_run(long vid, long op, long ntargets, long param, long count, long arg2) {
    rmcmd_vv_config_msg_t msg;
    memset(&msg, 0, sizeof msg);
    msg.hdr.io_cmd = (ioctl_enum_t)0;
    msg.hdr.io_total = sizeof msg;
    msg.rmvv_vid = (qel_u32)vid;
    msg.rmvv_op = (qel_u8)op;
    msg.rmvv_numtargets = (qel_i32)ntargets;
    msg.rmvv_param = (qel_u16)param;
    msg.rmvv_count = (qel_u32)count;
    msg.rmvv_arg2 = (qel_u32)arg2;
    memcpy(msg.rmvv_tgt, staged, sizeof staged);
    int rc = rmcmd_vv_config(&msg);
    char text[sizeof msg.hdr.io_ertxt];
    memcpy(text, msg.hdr.io_ertxt, sizeof text);
    text[sizeof text - 1] = 0;
    size_t n = strlen(text);
    if (n && text[n - 1] == '\n') text[n - 1] = 0;
    qelhost_printf("vvc: vid=%ld op=0x%lx rc=%d opbyte=0x%x count=%u text='%s'", vid, op, rc, msg.rmvv_op,
                   msg.rmvv_count, text);
    if (op == 0xFF && rc == 0)
        for (long i = 0; i < ntargets && i < RM_GROUP_MAXTARGET; i++)
            qelhost_printf("vvc: entry %ld remote=%d mode=%d policy=0x%x ndblk=%lu", i,
                           (int)msg.rmvv_tgt[i].rmvv_remote_vid, msg.rmvv_tgt[i].rmvv_mode, msg.rmvv_tgt[i].rmvv_policy,
                           (unsigned long)msg.rmvv_ndblk);
    return rc;
}
