/* Release 258: the message-passing port driver's side of a firmware upload
 * - the doorbell hand-shake - and the old upload step.
 *
 * Names by class:
 *   real structure: handshake_req_reply_wait (keeps the request bytes and
 *     writes the reply scripted in mpt_reply_*), dbg_cd
 *   old body: do_upload */
#include <string.h>

#include "host258.h"
#include "qelhost_rt.h"

/* Debug switches of the port driver; bit 0x1 prints firmware steps. */
int dbg_cd;

/* The reply the controller gives next, and the hand-shake's own result. */
int mpt_handshake_rc;
int mpt_reply_status;
int mpt_reply_loginfo;
int mpt_reply_short; /* image bytes the controller falls short by */

/* What the last hand-shake carried. */
qel_u8 mpt_last_request[64];
int mpt_last_request_bytes;
int mpt_handshakes;

HOST_FN int handshake_req_reply_wait(mpt_port_t *port, int req_bytes, void *req, int reply_bytes, void *reply, int wait,
                                     int sleep_flag) {
    mpi_fw_upload_reply_t r;

    qelhost_logf("handshake_req_reply_wait(%d, %d, %d, %d)", req_bytes, reply_bytes, wait, sleep_flag);
    mpt_handshakes++;
    mpt_last_request_bytes = req_bytes;
    memcpy(mpt_last_request, req,
           req_bytes < (int)sizeof mpt_last_request ? (size_t)req_bytes : sizeof mpt_last_request);
    if (mpt_handshake_rc) return mpt_handshake_rc;
    memset(&r, 0, sizeof r);
    r.Function = MPI_FUNCTION_FW_UPLOAD;
    r.IOCStatus = (qel_u16)mpt_reply_status;
    r.IOCLogInfo = (qel_u32)mpt_reply_loginfo;
    r.ActualImageSize = port->mp_fw_image_size - (qel_u32)mpt_reply_short;
    memcpy(reply, &r, reply_bytes < (int)sizeof r ? (size_t)reply_bytes : sizeof r);
    return 0;
}

/* Before the fix the image was never cached. */
HOST_FN int do_upload(mpt_port_t *port, int sleep_flag) {
    HOST_OLD("do_upload");
    (void)port;
    (void)sleep_flag;
    return -14;
}
