// Plain request/reply exchange over the kernel IPC transport, remote command
// execution through the process-manager clients, and the receive/process
// server loop with its management-call form.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "ipcutil.h"
#include "qel_osdep.h"
#include "qel_thdpool.h"
#include "status_text.h"

extern "C" {
// Fault injection for start_server_arg: while the count is nonzero, each received message whose
// code equals the opcode is turned into an error and the count drops by one. A count of 2
// therefore makes the next two matching messages fail.
qel_u32 inject_fail_opcode = 0;
int inject_fail_opcode_count = 0;
}

namespace {

// Message sizes on the transport (msg_size64) count units of this many bytes, so byte lengths are
// rounded up before sending and multiplied back after receiving.
constexpr int kUnit = 64;
constexpr int kMaxRecvErrors = 20;
constexpr int kMcallLimit = 2048;
// What get_ph returns when the transport gives it no handle.
constexpr qel_u64 kNoHandle = 0xFFFFFFFFull;

// Sends one request; `copy` is the library's copy of the data (or null),
// which the shadow keeps until the reply is validated.
int send_request(qel_u64 ph, void *buf, int units, void *copy, int code, int version, qel_u32 *msgid,
                 bool allocated) {
    zripc_msg_t hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.msg_code = (qel_u32)code;
    hdr.msg_ver = (qel_u32)version;
    hdr.usr_reason = 0;
    hdr.msg_size64 = units;
    // The shadow is a private record of the request. Its address travels in the tag, and
    // get_and_validate_reply uses the tag of the reply to find it again, so it must outlive this
    // call whenever the send succeeds.
    auto *shadow = static_cast<zripc_msg_t *>(qel_alloc(sizeof(zripc_msg_t), 1, 1));
    QEL_ASSERT(shadow != NULL);
    hdr.msg_tag = (qel_u64)(qel_uintptr)shadow;
    zripc_buff_t piece = {(qel_u64)(qel_uintptr)buf, (qel_u64)units};
    int s = zripc_request(ph, &hdr, units ? &piece : nullptr, units ? 1 : 0);
    // Copied only after the request call, because the reply check compares message IDs and the
    // header was zeroed before the call. The shadow's own tag is then free to carry the data
    // copy's address, which the reply path releases.
    memcpy(shadow, &hdr, sizeof hdr);
    shadow->msg_tag = (qel_u64)(qel_uintptr)copy;
    if (s != 0) {
        if (allocated)
            log_message(4, "PM: Error sending message: (%x)\n", s);
        else
            log_message(2, "Error sending message: (%x)\n", s);
        // No reply will come for a failed send, so nothing else would release the copy and the
        // shadow. For send_message_allocated the copy is null and the caller still owns its
        // buffer.
        free(copy);
        qel_free(shadow, sizeof(zripc_msg_t));
        if (msgid) *msgid = 0;
        return s;
    }
    log_message(4, "Sent message with code 0x%x\n", code);
    if (msgid) *msgid = hdr.msg_id;
    return s;
}

void log_received(const zripc_msg_t *m) {
    log_message(4,
                "Recv msgid 0x%x, msg_code 0x%x, msg_ver 0x%x, tag 0x%llx\nmsg_size64 %d, usr_reason 0x%x, "
                "sys_reason 0x%x, retval 0x%x\n",
                m->msg_id, m->msg_code, m->msg_ver, (unsigned long long)m->msg_tag, m->msg_size64, m->usr_reason,
                m->sys_reason, 0);
}

// The process-manager client of `node`, or false when it is not running.
bool find_pm_client(node_t node, qel_u64 *handle) {
    // Room for the widest name: an int prints in at most 11 characters, ".PMC" adds 4 and the
    // terminator 1, which makes exactly 16.
    char name[16];
    (void)get_ph();
    get_binding_name_for_pm_client(node, name);
    return zripc_find_phandle(name, handle) == 0;
}

// Copies exactly len bytes and adds the terminator itself, so the source need not be terminated
// within len.
char *copy_text(const char *text, size_t len) {
    char *s = static_cast<char *>(malloc_or_die(len + 1));
    memcpy(s, text, len);
    s[len] = '\0';
    return s;
}

}  // namespace

extern "C" {

// Sends a private copy of the data, so the caller may reuse its buffer at once. The copy lives
// until get_and_validate_reply takes the matching reply. A zero length sends a header with no
// data.
int send_message_msgid(qel_u64 ph, void *data, int datalen, int code, int version, qel_u32 *msgid) {
    void *copy = nullptr;
    int units = 0;
    if (datalen != 0) {
        // Rounds up to whole units: 100 bytes give (100 + 63) / 64 = 2 units, so the copy is 128
        // bytes long.
        units = (datalen + kUnit - 1) / kUnit;
        copy = qel_alloc(units * kUnit, 1, 1);
        QEL_ASSERT(copy != NULL);
        memcpy(copy, data, (size_t)datalen);
    }
    return send_request(ph, copy, units, copy, code, version, msgid, false);
}

int send_message(qel_u64 ph, void *data, int datalen, int code, int version) {
    return send_message_msgid(ph, data, datalen, code, version, nullptr);
}

// Sends the caller's buffer without copying it. The length is in 64-byte units, not bytes, and
// must be positive. The buffer stays the caller's on success and on failure, since the shadow
// records no copy to free.
int send_message_allocated(qel_u64 ph, void *data, int datalen_64, int code, int version) {
    QEL_ASSERT(datalen_64 > 0);
    return send_request(ph, data, datalen_64, nullptr, code, version, nullptr, true);
}

// Blocks until a reply arrives, matches it to its request through the shadow and releases the
// shadow with its data copy. Returns a header that the caller must qel_free, or null on a listen
// error or an error reply. The reply data is still unread at that point.
zripc_msg_t *get_and_validate_reply(void) {
    auto *msg = static_cast<zripc_msg_t *>(qel_alloc(sizeof(zripc_msg_t), 1, 1));
    QEL_ASSERT(msg != NULL);
    for (;;) {
        int r = zripc_listen(msg, ZRIPC_FLAG_BLOCKED, -1);
        log_received(msg);
        if (r != 0) {
            log_message(2,
                        "get_and_validate_reply: listen error msg %p, msgid 0x%x, msg_code 0x%x, msg_ver 0x%x, "
                        "msg_tag 0x%llx\nmsg_size64 %d, usr_reason 0x%x, sys_reason 0x%x, retval %d\n",
                        (void *)msg, msg->msg_id, msg->msg_code, msg->msg_ver, (unsigned long long)msg->msg_tag,
                        msg->msg_size64, msg->usr_reason, msg->sys_reason, r);
            qel_free(msg, sizeof(zripc_msg_t));
            return nullptr;
        }
        if (msg->msg_code & ZRIPC_REPLY) break;
        log_message(2,
                    "Received request message when expecting a reply; msg %p, msg_code 0x%x, msg_ver %d, "
                    "msg_src_nid %d, msg_src_pid %d, msg_size64 %d; discarding it\n",
                    (void *)msg, msg->msg_code, msg->msg_ver, (int)msg->msg_src_nid, (int)msg->msg_src_pid,
                    msg->msg_size64);
        // Answer the stray request so that its sender is not left waiting, then listen again into
        // the same header.
        zripc_reply(msg->msg_id, TE_NOTREADY, nullptr, 0);
    }
    // The tag is the shadow's address as set by send_request. A mismatch in code, version or ID
    // means the reply does not belong to that request, and the process panics rather than go on
    // with the wrong record.
    auto *msg_shadow = reinterpret_cast<zripc_msg_t *>((qel_uintptr)msg->msg_tag);
    if (msg_shadow == nullptr) qel_panic("Received reply message with a NULL tag.  msg=0x%p\n", (void *)msg);
    if (msg->msg_code != (msg_shadow->msg_code | ZRIPC_REPLY))
        qel_panic("Received message with incorrect message code (0x%x not 0x%x).  msg=0x%p\n", msg->msg_code,
                  msg_shadow->msg_code | ZRIPC_REPLY, (void *)msg);
    if (msg->msg_ver != msg_shadow->msg_ver)
        qel_panic("Received message with incorrect message version (0x%x not 0x%x).  msg=0x%p\n", msg->msg_ver,
                  msg_shadow->msg_ver, (void *)msg);
    if (msg->msg_id != msg_shadow->msg_id)
        qel_panic("Received message with incorrect message ID (0x%x not 0x%x).  msg=0x%p\n", msg->msg_id,
                  msg_shadow->msg_id, (void *)msg);
    QEL_ASSERT(msg_shadow != NULL);
    // Released before sys_reason is looked at, so that an error reply frees the request's memory
    // just as a good one does.
    free_if_not_null(reinterpret_cast<void *>((qel_uintptr)msg_shadow->msg_tag));
    qel_free(msg_shadow, sizeof(zripc_msg_t));
    if (msg->sys_reason != 0) {
        log_message(2,
                    "get_and_validate_reply: error reply msg %p, msgid 0x%x, msg_code 0x%x, msg_ver 0x%x, "
                    "msg_tag 0x%llx\nmsg_size64 %d, usr_reason 0x%x, sys_reason 0x%x\n",
                    (void *)msg, msg->msg_id, msg->msg_code, msg->msg_ver, (unsigned long long)msg->msg_tag,
                    msg->msg_size64, msg->usr_reason, msg->sys_reason);
        qel_free(msg, sizeof(zripc_msg_t));
        return nullptr;
    }
    return msg;
}

// Receives a reply whose size is known beforehand. The length is in 64-byte units and must equal
// the reply's size exactly, or the assertion fails. A null buffer demands an empty reply. Returns
// 0 on success and 1 on failure.
int get_reply(void *data, int datalen_64) {
    zripc_msg_t *msg = get_and_validate_reply();
    if (!msg) {
        log_message(2, "get_reply: get reply error data %p datalen_64 0x%x\n", data, datalen_64);
        return 1;
    }
    int result = 0;
    if (data) {
        QEL_ASSERT(msg->msg_size64 == datalen_64);
        QEL_ASSERT(msg->msg_size64 != 0);
        zripc_buff_t piece = {(qel_u64)(qel_uintptr)data, (qel_u64)datalen_64};
        int retval = zripc_read_reply(msg->msg_id, &piece, 1);
        // The read returns bytes while the header counts units, so a 2-unit reply must yield 128.
        if (retval != msg->msg_size64 * kUnit) {
            log_message(2,
                        "get_reply: read reply error msg %p msgid 0x%x, msg_code 0x%x, msg_ver 0x%x, msg_tag "
                        "0x%llx\nmsg_size64 %d, usr_reason 0x%x, sys_reason 0x%x, retval %d\n",
                        (void *)msg, msg->msg_id, msg->msg_code, msg->msg_ver, (unsigned long long)msg->msg_tag,
                        msg->msg_size64, msg->usr_reason, msg->sys_reason, retval);
            result = 1;
        }
    } else {
        QEL_ASSERT(datalen_64 == 0);
        QEL_ASSERT(msg->msg_size64 == 0);
        zripc_read_reply(msg->msg_id, nullptr, 0);
    }
    qel_free(msg, sizeof(zripc_msg_t));
    return result;
}

// Like get_reply, but for a reply of unknown size: it allocates the buffer and returns its length
// in bytes, always a multiple of 64. An empty reply counts as a failure here, with a null buffer
// and zero length.
int alloc_and_get_reply(void **data, int *datalen) {
    zripc_msg_t *msg = get_and_validate_reply();
    if (!msg) {
        *data = nullptr;
        *datalen = 0;
        log_message(2, "Error in get_reply: %p\n", (void *)msg);
        return 1;
    }
    int result = 0;
    // A size that is negative or whose bytes do not fit in an int is no
    // reply: it is dropped like an empty one.
    if (msg->msg_size64 < 0 || msg->msg_size64 > INT_MAX / kUnit) {
        *data = nullptr;
        *datalen = 0;
        zripc_read_reply(msg->msg_id, nullptr, 0);
        log_message(2, "alloc_and_get_reply: reply of bad size %d units refused\n", msg->msg_size64);
        result = 1;
    } else if (msg->msg_size64 != 0) {
        *datalen = msg->msg_size64 * kUnit;
        *data = qel_alloc(*datalen, 1, 0);
        QEL_ASSERT(*data != NULL);
        zripc_buff_t piece = {(qel_u64)(qel_uintptr)*data, (qel_u64)msg->msg_size64};
        int retval = zripc_read_reply(msg->msg_id, &piece, 1);
        // On a failed read the buffer still goes back through *data along with the error result,
        // so callers have to release it in that case too, as system_on_node_options does.
        if (retval != *datalen) {
            QEL_ASSERT(retval == 0);
            log_message(4, "Error from zripc_read_reply: %p\n", (void *)msg);
            result = 1;
        }
    } else {
        *data = nullptr;
        *datalen = 0;
        zripc_read_reply(msg->msg_id, nullptr, 0);
        log_message(4, "Error in alloc_and_get_reply. len: %d\n", *datalen);
        result = 1;
    }
    qel_free(msg, sizeof(zripc_msg_t));
    return result;
}

qel_u64 get_ph(void) {
    zripc_phandle_t ph = 0;
    if (zripc_get_phandle(nullptr, &ph) != 0) return kNoHandle;
    return ph;
}

// Node 3 gives "3.PMC". The buffer must have room for the number, the suffix and the terminator.
void get_binding_name_for_pm_client(node_t id, char *buf) { sprintf(buf, "%d.PMC", (int)id); }

// Hands a command to the process manager of another node. With SON_RUNNOW it waits for the run and
// returns the command's exit status, plus its output if asked for. With the other flags it returns
// 0 once the request is acknowledged. Any failure gives -1.
int system_on_node_options(const char *command, node_t node, unsigned flag, int pid, int high_priority,
                           char **output) {
    // Cleared first so that every early return leaves the caller a defined pointer.
    if (output) *output = nullptr;
    if (node == QEL_LOCAL_NODE || node > 7) return -1;
    // The length must stay below the field size so that the strcpy further down has room for the
    // terminator. This refusal is the one failure that also hands back an explanatory text through
    // output.
    if (strlen(command) >= PM_PGM_NAME_LEN) {
        if (output) *output = qel_strdup("Command length too long");
        return -1;
    }
    qel_u64 handle;
    if (!find_pm_client(node, &handle)) return -1;
    int code;
    switch (flag) {
    case SON_RUNNOW: code = PM_MSG_CLNT_RUN_ONCE; break;
    case SON_RUNPOLL: code = PM_MSG_CLNT_RUN_ONCE_POLL; break;
    case SON_NORUN: code = PM_MSG_CLNT_RUN_ONCE_PID; break;
    case SON_STOPPOLL: code = PM_MSG_CLNT_STOP_RUN_ONCE; break;
    case SON_KILLPOLL: code = PM_MSG_CLNT_KILL_RUN_ONCE; break;
    case SON_RUNEVT: code = PM_MSG_CLNT_RUN_ONCE_EVT; break;
    default: qel_panic("Invalid flag value: %u\n", flag);
    }
    // Zeroing the request leaves pid and high_priority at 0 for the flags that do not use them.
    pm_msg_run_once_t req;
    memset(&req, 0, sizeof req);
    strcpy(req.pgm_name, command);
    req.return_output = flag == SON_RUNNOW && output != nullptr;
    if (flag == SON_NORUN) req.pid = pid;
    if (flag == SON_RUNPOLL) req.high_priority = high_priority;
    if (send_message(handle, &req, sizeof req, code, PM_MSG_VERSION) != 0) return -1;
    // The other flags are answered by a bare acknowledgement. get_reply with a null buffer asserts
    // that it carries no data.
    if (flag != SON_RUNNOW) return get_reply(nullptr, 0) == 0 ? 0 : -1;

    void *reply = nullptr;
    int len = 0;
    int result = -1;
    // A reply too short for the state and exit status counts as a failed exchange.
    if (alloc_and_get_reply(&reply, &len) == 0 && len >= PM_RESPONSE_OUTPUT_OFFSET) {
        auto *r = static_cast<pm_msg_clnt_run_once_response_t *>(reply);
        if (output) {
            // The text may fill the reply to its end without a terminator, or be followed by
            // padding up to the 64-byte unit. Bounding the scan by the bytes actually received
            // covers both.
            size_t room = (size_t)len - PM_RESPONSE_OUTPUT_OFFSET;
            *output = copy_text(r->output, strnlen(r->output, room));
        }
        result = r->exit_status;
    }
    // Reached on failure too, because alloc_and_get_reply can fail and still leave a buffer
    // behind.
    free_if_not_null(reply);
    return result;
}

int system_on_node(const char *command, node_t node, char **output) {
    return system_on_node_options(command, node, SON_RUNNOW, -1, 0, output);
}

// Asks for the state of a command started earlier, identified by its text. The two results are
// written only when 0 is returned.
int query_on_node(const char *command, node_t node, qel_u32 *run_state, qel_i32 *exit_status) {
    if (node == QEL_LOCAL_NODE || node > 7) return -1;
    qel_u64 handle;
    if (!find_pm_client(node, &handle)) return -1;
    pm_msg_run_once_t req;
    memset(&req, 0, sizeof req);
    qel_strncpy(req.pgm_name, command, PM_PGM_NAME_LEN);
    if (send_message(handle, &req, sizeof req, PM_MSG_CLNT_QRY_RUN_ONCE, PM_MSG_VERSION) != 0) return -1;
    // get_reply insists on a whole 64-byte unit, so the byte array guarantees that much room while
    // the struct gives typed access to the same memory.
    union {
        char bytes[kUnit];
        pm_msg_clnt_run_once_response_t r;
    } reply;
    if (get_reply(reply.bytes, 1) != 0) return -1;
    *run_state = (qel_u32)reply.r.run_state;
    *exit_status = reply.r.exit_status;
    return 0;
}

// ---- Server side ----

void messages_init(messages_t *m) {
    qel_cv_init(&m->cv);
    qel_mutex_init(&m->lock);
    m->head = nullptr;
    m->tail = nullptr;
}

// Answers a request with a copy of the data padded to whole units, or with no data when the
// pointer is null. The copy is released as soon as the reply call returns, unlike a request's
// copy, which waits for its reply.
void send_reply(qel_u32 msgid, void *data, int datalen) {
    if (!data) {
        zripc_reply(msgid, 1, nullptr, 0);
        return;
    }
    int units = (datalen + kUnit - 1) / kUnit;
    void *copy = qel_alloc(units * kUnit, 1, 1);
    QEL_ASSERT(copy != NULL);
    memcpy(copy, data, (size_t)datalen);
    zripc_buff_t piece = {(qel_u64)(qel_uintptr)copy, (qel_u64)units};
    zripc_reply(msgid, 1, &piece, 1);
    qel_free(copy, units * kUnit);
}

// Replies straight from the caller's buffer, with the length in 64-byte units. The buffer is not
// freed here.
void send_reply_allocated(qel_u32 msgid, void *data, int datalen_64) {
    QEL_ASSERT(datalen_64 > 0);
    zripc_buff_t piece = {(qel_u64)(qel_uintptr)data, (qel_u64)datalen_64};
    zripc_reply(msgid, 1, &piece, 1);
}

// Consumer thread of one server: it takes messages off the queue in arrival order, reads their
// data and runs the callback. One message is handled at a time, so a slow callback holds up those
// behind it.
static int message_processor(void *arg) {
    auto *info = static_cast<msg_processing_info_t *>(arg);
    messages_t *q = info->msgs;
    (void)get_ph();
    msg_elem_t *prev = nullptr;
    void *prev_data = nullptr;
    for (;;) {
        // The header and data of the previous message are freed here, one pass later, on the
        // success and error paths alike. A callback must therefore copy whatever it needs after it
        // returns.
        free_if_not_null(prev);
        free_if_not_null(prev_data);
        prev = nullptr;
        prev_data = nullptr;
        qel_mutex_enter(&q->lock);
        // Tested again after each wakeup, since a condition wait can return while the queue is
        // still empty.
        while (!q->head) {
            log_message(4, "sleeping waiting for message: %p\n", (void *)q);
            qel_cv_wait(&q->cv, &q->lock);
            log_message(4, "woke up waiting for message: %p\n", (void *)q);
        }
        msg_elem_t *elem = q->head;
        q->head = elem->next;
        // Head and tail have to become null together; the producer asserts this before it appends.
        if (!q->head) q->tail = nullptr;
        // Unlocked before the read and the callback, so the listening thread can go on queueing
        // meanwhile.
        qel_mutex_exit(&q->lock);
        QEL_ASSERT(!(elem->msg.msg_code & ZRIPC_REPLY));
        prev = elem;
        int size = elem->msg.msg_size64 * kUnit;
        void *buf = size ? malloc_or_die((size_t)size) : nullptr;
        prev_data = buf;
        zripc_buff_t piece = {(qel_u64)(qel_uintptr)buf, (qel_u64)elem->msg.msg_size64};
        // A message without data needs no read: size and got are both 0, and the callback runs
        // with a null buffer.
        int got = size ? zripc_read_request(elem->msg.msg_id, &piece, 1) : 0;
        if (got == size)
            info->cb(&elem->msg, buf, info->arg);
        else
            log_message(3, "Error from zripc_read_request: 0x%x\n", got);
    }
    return 0;
}

// Turns the calling thread into the listener and does not return. Each good message is queued for
// the message_processor thread, which runs cb. The queue and info blocks are never freed because
// both threads use them for the life of the process.
void start_server_arg(message_cb_t cb, void *arg) {
    auto *q = static_cast<messages_t *>(malloc_or_die(sizeof(messages_t)));
    messages_init(q);
    auto *info = static_cast<msg_processing_info_t *>(malloc_or_die(sizeof(msg_processing_info_t)));
    info->msgs = q;
    info->cb = cb;
    info->arg = arg;
    if (!qel_valid_thread_id(qel_thread_create(message_processor, info))) qel_panic("Could not create thread\n");
    int errors = 0;
    for (;;) {
        // Each pass needs a fresh element, because a queued one belongs to the processor thread,
        // which frees it. Zeroing it also makes next null, which marks the end of the queue.
        auto *elem = static_cast<msg_elem_t *>(malloc_or_die(sizeof(msg_elem_t)));
        memset(elem, 0, sizeof *elem);
        int r = zripc_listen(&elem->msg, ZRIPC_FLAG_BLOCKED, -1);
        log_received(&elem->msg);
        // A primary notification is only acknowledged. It must be caught before the error test
        // below, which would count its nonzero sys_reason as a failure.
        if (r == 0 && elem->msg.sys_reason == ZRIPC_PRIMARY) {
            zripc_reply(elem->msg.msg_id, 0, nullptr, 0);
            free(elem);
            continue;
        }
        if (inject_fail_opcode_count != 0 && inject_fail_opcode == elem->msg.msg_code) {
            inject_fail_opcode_count--;
            // Any nonzero reason sends the message down the error path below, so injected failures
            // also count towards the error limit.
            elem->msg.sys_reason = 38;
        }
        if (r != 0 || elem->msg.sys_reason != 0) {
            log_message(1, "Error in received message : %d, %d\n", r, elem->msg.sys_reason);
            // Only a successful listen delivered a message whose sender can be answered.
            if (r == 0) zripc_reply(elem->msg.msg_id, 1, nullptr, 0);
            free(elem);
            // The limit applies to errors in a row, as a good message resets the count. Twenty are
            // tolerated and the 21st panics.
            if (++errors > kMaxRecvErrors) qel_panic("message processor: too many errors\n");
            continue;
        }
        errors = 0;
        qel_mutex_enter(&q->lock);
        if (!q->head) {
            QEL_ASSERT(q->tail == NULL);
            q->head = elem;
        } else {
            QEL_ASSERT(q->tail != NULL);
            q->tail->next = elem;
        }
        q->tail = elem;
        qel_cv_broadcast(&q->cv);
        qel_mutex_exit(&q->lock);
    }
}

void start_server(message_cb_t cb) { start_server_arg(cb, nullptr); }

// Blocks until the transport grants the handle for the name, which must not begin with the
// reserved character. The firsttime flag is cleared before the wait, not after it.
void return_when_primary(char *name, qel_u64 *phandle, int *firsttime) {
    QEL_ASSERT(name && name[0] != SYS_RSVD_CHAR);
    if (firsttime) *firsttime = 0;
    int retval = zripc_get_phandle_wait(name, phandle);
    QEL_ASSERT(retval == ZRIPC_OK);
}

}  // extern "C"

// Runs one management-call job on a pool thread. The callback may keep the
// data by clearing the pointer.
extern "C" void mcall_process_request(void *arg) {
    auto *job = static_cast<mcall_process_req_t *>(arg);
    job->cb(&job->msg, job->order, &job->buf, job->cb_arg);
    // Skipped when the callback has cleared the pointer and so taken over the data.
    free_if_not_null(job->buf);
    free(job);
}

namespace {

constexpr int kQueueNoteSeconds = 60;
// Time of the last queueing note, shared by all servers in the process; 0 means none has been
// printed yet.
std::atomic<time_t> last_queue_note{0};

// A management-call server: its callback and the pool its jobs run on.
struct McallServer {
    qel_thdpool_t *pool;
    mcall_cb_t cb;
    void *cb_arg;
    qel_u32 order;
};

// Runs on the message_processor thread as the server's callback and passes the request on to the
// pool. Header and data are copied into the job because the originals are freed on that thread's
// next pass, possibly before the job runs.
void mcall_dispatch(zripc_msg_t *msg, void *data, void *arg) {
    auto *server = static_cast<McallServer *>(arg);
    qel_thdpool_t *pool = server->pool;
    auto *job = static_cast<mcall_process_req_t *>(malloc_or_die(sizeof(mcall_process_req_t)));
    memset(job, 0, sizeof *job);
    job->msg = *msg;
    size_t size = (size_t)msg->msg_size64 * kUnit;
    if (size) {
        job->buf = malloc_or_die(size);
        memcpy(job->buf, data, size);
    }
    job->cb = server->cb;
    job->cb_arg = server->cb_arg;
    job->thdpool = pool;
    // Numbers the jobs in arrival order, starting at 0. Only the server's single processor thread
    // gets here, so the counter needs no lock. Jobs may finish in another order.
    job->order = server->order++;
    qel_mutex_enter(&pool->pool_mtx);
    // Busy means no idle thread and no room to start another. The answer may be stale once the
    // lock is dropped, but it only decides whether the note is printed.
    bool all_busy = pool->pool_nr_thr_lst == 0 && pool->pool_active_thr >= pool->pool_max_thr;
    qel_mutex_exit(&pool->pool_mtx);
    if (all_busy) {
        time_t now = time(nullptr);
        time_t last = last_queue_note.load();
        // Prints at most once a minute: with a last note at 1000, time 1059 stays silent and 1060
        // prints. The exchange lets just one of several competing threads win.
        if ((last == 0 || now - last >= kQueueNoteSeconds) && last_queue_note.compare_exchange_strong(last, now))
            printf("Queueing mcall request for later processing due to all threads in use\n");
    }
    if (qel_thdpool_dispatch(pool, mcall_process_request, job) != TE_PASS)
        qel_panic("Failed to dispatch a thread to handle PR messages.\n");
}

}  // namespace

extern "C" void mcall_start_server(char *svr_name, int retry_becoming_server, int maxthreads, mcall_cb_t cb,
                                   void *arg) {
    qel_u64 ph = 0;
    int s = zripc_get_phandle(svr_name, &ph);
    if (s != 0) {
        if (!retry_becoming_server)
            qel_panic("Unable to get %s process handle:\n0x%x (%s)", svr_name, s, findtext(texlat, (unsigned)s));
        // Stand by until the name is ours; the wait itself makes this process
        // the primary holder.
        int first = 1;
        return_when_primary(svr_name, &ph, &first);
    }
    // Failing to set the limit is not fatal; the server runs on with the default.
    s = zripc_set_limit(ph, kMcallLimit, kMcallLimit);
    if (s != 0) printf("Unable to set IPC limit to %d due to error %d, will be left at default\n", kMcallLimit, s);
    auto *server = new McallServer{nullptr, cb, arg, 0};
    // The pool needs at least one thread to make progress, so a maxthreads of zero or less becomes
    // 1.
    server->pool = qel_thdpool_create(1, maxthreads > 0 ? maxthreads : 1, 1, 0, -1, "mcall_handler", nullptr, nullptr);
    // Does not return, so the server block stays valid for every later dispatch.
    start_server_arg(mcall_dispatch, server);
}
