// The kernel IPC client: one kernel-hook call per transport operation.
#include "qel_osdep.h"
#include "status_text.h"
#include "zripc.h"

namespace {

// Largest reply, in bytes: 1 GiB less one unit.
constexpr qel_u64 ZR_TOTAL_BIG_SG_MAX = 0x3FFFFFC0ull;
// Message lengths are counted in 64-byte units; shifting by 6 turns them into bytes.
constexpr int XCB_SIZE_SHIFT = 6;
constexpr char SYS_RSVD_CHAR = '@';

// The 8-byte name buffer the transport takes: at most 7 characters and a zero.
struct NameBuf {
    char b[ZRIPC_NAME_MAX + 1];
    // Longer names are cut without an error, so names that share their first 7 characters become
    // the same name.
    explicit NameBuf(const char* n) {
        int i = 0;
        while (i < ZRIPC_NAME_MAX && n[i] != '\0') {
            b[i] = n[i];
            i++;
        }
        b[i] = '\0';
    }
    // The address is good only while this object lives, so callers keep it in a local until the
    // hook returns.
    qel_uintptr addr() { return reinterpret_cast<qel_uintptr>(b); }
};

qel_uintptr ptr(const void* p) { return reinterpret_cast<qel_uintptr>(p); }
// Widens with the sign kept, so a timeout of -1 reaches the hook as a 64-bit -1 and not as
// 4294967295.
qel_uintptr sx(int v) { return static_cast<qel_uintptr>(static_cast<qel_i64>(v)); }

int named_hook(int hook, char* n, qel_u64* phandle) {
    if (!n) return ZRIPC_NOPHANDLE;
    NameBuf name(n);
    return qel_krn_hook(hook, name.addr(), ptr(phandle), 0, 0);
}

// ph counts only when with_ph is set. With ZRIPC_FLAG_BLOCKED in flag, a ZRIPC_BLOCKED result
// leads to another hook with the same timeout value; without it, that result goes back to the
// caller.
int listen_loop(zripc_msg_t* msg, qel_u64 ph, bool with_ph, qel_u32 flag, int timeout) {
    int r;
    do {
        r = with_ph ? qel_krn_hook(ZRIPC_HOOK_LISTEN_PHANDLE, ptr(msg), ph, flag | ZRIPC_FLAG_USER_LAND, sx(timeout))
                    : qel_krn_hook(ZRIPC_HOOK_LISTEN, ptr(msg), flag | ZRIPC_FLAG_USER_LAND, sx(timeout), 0);
    } while (r == ZRIPC_BLOCKED && (flag & ZRIPC_FLAG_BLOCKED));
    return r;
}

}  // namespace

extern "C" {

// Unlike named_hook, this accepts a null name and passes address 0.
int zripc_get_phandle(char* n, zripc_phandle_t* phandle) {
    int r;
    if (n) {
        NameBuf name(n);
        r = qel_krn_hook(ZRIPC_HOOK_GET_PHANDLE, name.addr(), ptr(phandle), 0, 0);
        // For an empty name the transport writes one into the buffer, and it is copied back to the
        // caller. n must therefore have room for all 8 bytes, even when it holds an empty string.
        if (n[0] == '\0') qel_strncpy(n, name.b, sizeof name.b);
    } else {
        r = qel_krn_hook(ZRIPC_HOOK_GET_PHANDLE, 0, ptr(phandle), 0, 0);
    }
    return r == ZRIPC_COLLISION ? ZRIPC_DUP : r;
}

int zripc_find_phandle(char* n, qel_u64* phandle) { return named_hook(ZRIPC_HOOK_FIND_PHANDLE, n, phandle); }

int zripc_unbind_phandle(zripc_phandle_t phandle) {
    return qel_krn_hook(ZRIPC_HOOK_UNBIND_PHANDLE, phandle, 0, 0, 0);
}

int zripc_debug(void) { return qel_krn_hook(ZRIPC_HOOK_DEBUG, 0, 0, 0, 0); }

int zripc_phandle_info(qel_u64 phandle, qel_u32* seq, int lookup, node_t* pri, node_t* bk, int* pri_pid,
                       int* bk_pid) {
    // The hook has only four arguments, so the handle, the lookup flag and the address of seq
    // travel together in this record.
    zripc_phinfo_arg_t arg;
    arg.phandle = phandle;
    arg.lookup = lookup;
    arg.seq = ptr(seq);
    // The hook returns both nodes in one word, primary in bits 8 to 15 and backup in bits 0 to 7:
    // 0x0203 means primary 2, backup 3. pri and bk are written even when the hook fails, so they
    // must not be null.
    qel_u32 nodes = 0;
    int r = qel_krn_hook(ZRIPC_HOOK_PHANDLE_INFO, ptr(&arg), ptr(&nodes), ptr(pri_pid), ptr(bk_pid));
    *pri = static_cast<node_t>((nodes >> 8) & 0xFF);
    *bk = static_cast<node_t>(nodes & 0xFF);
    return r;
}

int zripc_phandle_backup(char* n, qel_u64* phandle) { return named_hook(ZRIPC_HOOK_PHANDLE_BACKUP, n, phandle); }

int zripc_is_primary(qel_u64 phandle) { return qel_krn_hook(ZRIPC_HOOK_IS_PRIMARY, phandle, 0, 0, 0); }

int zripc_is_backup(qel_u64 phandle) { return qel_krn_hook(ZRIPC_HOOK_IS_BACKUP, phandle, 0, 0, 0); }

int zripc_request(qel_u64 req_ph, zripc_msg_t* msg, zripc_buff_t* req, qel_u32 req_cnt) {
    return qel_krn_hook(ZRIPC_HOOK_REQUEST, req_ph, ptr(msg), ptr(req), req_cnt);
}

int zripc_listen(zripc_msg_t* msg, qel_u32 flag, int timeout) {
    int r = listen_loop(msg, 0, false, flag, timeout);
    if (r != 0) {
        qel_print("zripc_listen: Userland return code %08x\n", r);
        qel_printstack_str("zripc_listen:");
        return r;
    }
    // A system reason is logged, but the call still returns 0, so the caller has to check
    // msg->sys_reason itself.
    if (msg->sys_reason != 0) {
        qel_print("zripc_listen: zripc_sys_reason error code %08x\n", msg->sys_reason);
        qel_printstack_str("zripc_listen:");
    }
    return 0;
}

int zripc_read_request(qel_u32 msgid, zripc_buff_t* req, qel_u32 req_cnt) {
    return qel_krn_hook(ZRIPC_HOOK_READ_REQUEST, msgid, ptr(req), req_cnt, 0);
}

int zripc_reply(qel_u32 msgid, int reason, zripc_buff_t* data, qel_u32 cnt) {
    // Summed in 64 bits as units, then checked as bytes: 16777215 units are exactly the limit, and
    // one more trips the assert.
    qel_u64 reply64 = 0;
    for (qel_u32 i = 0; i < cnt; i++) reply64 += data[i].msg_len64;
    QEL_ASSERT((reply64 << XCB_SIZE_SHIFT) <= ZR_TOTAL_BIG_SG_MAX);
    return qel_krn_hook(ZRIPC_HOOK_REPLY, msgid, sx(reason), ptr(data), cnt);
}

int zripc_read_reply(qel_u32 msgid, zripc_buff_t* reply, qel_u32 reply_cnt) {
    return qel_krn_hook(ZRIPC_HOOK_READ_REPLY, msgid, ptr(reply), reply_cnt, 0);
}

int zripc_cancel_request(qel_u32 msgid) { return qel_krn_hook(ZRIPC_HOOK_CANCEL_REQUEST, msgid, 0, 0, 0); }

int zripc_register_phandle(char* n, qel_u64* phandle) {
    return named_hook(ZRIPC_HOOK_REGISTER_PHANDLE, n, phandle);
}

int zripc_get_phandle_wait(char* n, qel_u64* phandle) {
    // Names starting with the reserved character are refused here, because the loop below retries
    // on every nonzero result and returns only on success.
    if (!n || n[0] == SYS_RSVD_CHAR) return ZRIPC_NOPHANDLE;
    NameBuf name(n);
    while (qel_krn_hook(ZRIPC_HOOK_GET_PHANDLE_WAIT, name.addr(), ptr(phandle), 0, 0) != 0) {
    }
    return 0;
}

int zripc_set_limit(qel_u64 phandle, int snd_limit, int rcv_limit) {
    return qel_krn_hook(ZRIPC_HOOK_SET_LIMIT, phandle, sx(snd_limit), sx(rcv_limit), 0);
}

int zripc_send_msg(qel_u64 req_ph, qel_u32 msg_code, qel_u32 msg_ver, zripc_buff_t* req, qel_u32 req_cnt,
                   int do_cpy) {
    // do_cpy is only checked and does not reach the hook: a message with data must ask for
    // copying.
    if (req) QEL_ASSERT(do_cpy == 1);
    // The header is a zeroed local that is gone on return, so the caller gets no message id to
    // read a reply with.
    zripc_msg_t msg = {};
    msg.msg_code = msg_code;
    msg.msg_ver = msg_ver;
    return qel_krn_hook(ZRIPC_HOOK_SEND_MSG, req_ph, ptr(&msg), ptr(req), req_cnt);
}

// Returns the hook's result as it is; unlike zripc_listen, it logs nothing and does not look at
// sys_reason.
int zripc_listen_phandle(zripc_msg_t* msg, qel_u64 ph, qel_u32 flag, int timeout) {
    return listen_loop(msg, ph, true, flag, timeout);
}

}  // extern "C"
