// Runs the repository file service against a server whose replies come from
// the input. The input is one stream: a byte chooses the next operation (and
// its file name length, counts and buffer sizes), and each exchange the
// dispatching thread makes with the transport takes its next bytes: whether
// the server's name is bound, whether the send went through, the reply's
// size in 64-byte units and transport error, then the reply's bytes.
//
// Each input starts from the same state: a cached server handle and a retry
// counter of 0, set by two scripted exchanges before the input's own.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "../common/fuzz_input.h"
#include "ipcutil.h"
#include "pr_clock.h"
#include "qel_devsock.h"
#include "qel_ioctl.h"
#include "qel_pr.h"
#include "status_text.h"
#include "zripc.h"

namespace {

qelfuzz::Input in;
zripc_msg_t reply_msg;
volatile char sink;

// The scripted start: the first send fails, everything else succeeds.
bool scripted = false;
int scripted_sends = 0;

qel_u64 fake_ms = 0;
qel_u64 now() {
    return fake_ms;
}
void sleep_for(int ms) {
    fake_ms += static_cast<qel_u64>(ms);
}

void check_result(int e) {
    if (e < 0 || e >= PR_LAST_ERR) __builtin_trap();
}

}  // namespace

extern "C" {

// The control device answers the version check and every kernel hook.
int qel_dev_open(void) {
    return 1000;
}

int qel_dev_request(int, unsigned long, void *record, qel_u64 length, const qel_devsock_region_t *, unsigned) {
    if (length >= sizeof(iohdr_t)) {
        auto *h = static_cast<iohdr_t *>(record);
        h->io_status = TE_PASS;
        if (h->io_cmd == SCCMD_VERSION && length >= sizeof(iover_t))
            static_cast<iover_t *>(record)->ver.vr_ioctl = QEL_IOCTL_VERSION;
    }
    return 0;
}

int zripc_get_phandle(char *, zripc_phandle_t *ph) {
    *ph = 7;
    return 0;
}

int zripc_find_phandle(char *, qel_u64 *ph) {
    if (scripted) {
        *ph = 100;
        return 0;
    }
    if (in.empty()) return ZRIPC_NOPHANDLE;
    std::uint8_t b = in.byte();
    if (b & 0x80) return ZRIPC_NOPHANDLE;
    *ph = 100 + (b & 1);
    return 0;
}

int zripc_request(qel_u64, zripc_msg_t *msg, zripc_buff_t *, qel_u32) {
    bool ok = scripted ? scripted_sends++ > 0 : (!in.empty() && !(in.byte() & 0x80));
    if (!ok) return ZRIPC_FAIL;
    reply_msg = *msg;
    reply_msg.msg_code |= ZRIPC_REPLY;
    return 0;
}

int zripc_listen(zripc_msg_t *msg, qel_u32, int) {
    if (scripted) {
        reply_msg.msg_size64 = 1;
        reply_msg.sys_reason = 0;
    } else {
        reply_msg.msg_size64 = in.get<std::int32_t>();
        /* Servers here answer with at most 1 MiB; a negative size stays as
         * the malformed value it is. */
        if (reply_msg.msg_size64 > 0) reply_msg.msg_size64 %= 16384;
        reply_msg.sys_reason = in.byte() & 0x80 ? ZRIPC_FAIL : 0;
    }
    *msg = reply_msg;
    return 0;
}

// Copies the whole reply of msg_len64 units, as the transport does.
int zripc_read_reply(qel_u32, zripc_buff_t *reply, qel_u32 n) {
    if (n == 0 || reply == nullptr) return 0;
    std::size_t len = static_cast<std::size_t>(reply->msg_len64) * 64;
    auto *dst = reinterpret_cast<char *>(reply->msg_buff);
    if (scripted)
        std::memset(dst, 0, len);
    else
        in.take(dst, len);
    return static_cast<int>(len);
}

}  // extern "C"

namespace {

// A file name of n characters (names of 64 and more are refused unsent).
std::string name_of(std::uint8_t b) {
    return std::string(b % 72, 'f');
}

void read_op() {
    std::string name = name_of(in.byte());
    qel_u32 cap = in.get<std::uint16_t>() % 4097;
    auto buf = std::make_unique<char[]>(cap);
    qel_u32 count = cap;
    int state = -1;
    qel_u8 nid = 0;
    pr_error_t e = pr_read_file(name.c_str(), buf.get(), &count, 0, &state, &nid);
    check_result(e);
    if (e != PR_SUCCESS) return;
    if (count > cap) __builtin_trap();
    if (count) sink = buf[0] + buf[count - 1];
}

void write_op(bool append) {
    std::string name = name_of(in.byte());
    qel_u32 count = in.get<std::uint16_t>() % 4097;
    std::string data(count, 'd');
    const qel_u32 sent = count;
    qel_u32 len = 0;
    pr_error_t e = append ? pr_append_file(name.c_str(), data.data(), &count, &len, 0)
                          : pr_write_file(name.c_str(), data.data(), &count, 0, 0);
    check_result(e);
    if (e == PR_SUCCESS && count > sent) __builtin_trap();
}

void one_op(std::uint8_t op) {
    switch (op % 15) {
        case 0:
            return read_op();
        case 1:
            return write_op(false);
        case 2:
            return write_op(true);
        case 3:
            return check_result(pr_fsync_file(name_of(in.byte()).c_str()));
        case 4:
            return check_result(pr_remove_file(name_of(in.byte()).c_str()));
        case 5:
            return check_result(pr_copy_file(name_of(in.byte()).c_str(), name_of(in.byte()).c_str()));
        case 6:
            return check_result(pr_rename_file(name_of(in.byte()).c_str(), name_of(in.byte()).c_str()));
        case 7:
            return check_result(pr_roll_file(name_of(in.byte()).c_str(), in.byte()));
        case 8: {
            qel_u32 len = 0;
            return check_result(pr_get_length(name_of(in.byte()).c_str(), &len));
        }
        case 9:
            return check_result(pr_transition_to_admin_vol());
        case 10:
            return check_result(pr_transition_to_ide());
        case 11:
            return check_result(pr_sync_ide());
        case 12:
            return check_result(pr_stop_on_node(in.byte()));
        case 13: {
            qel_u8 nid = 0;
            (void)pr_get_state_node(&nid);
            return;
        }
        default: {
            int state = -1;
            int want = in.byte() % 6;
            int wait = in.byte() % 40;
            (void)pr_wait_ready_state(want, &state, wait);
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qelpr::set_clock(now, sleep_for);
    pr_init();
    log_message_level = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    scripted = true;
    scripted_sends = 0;
    (void)pr_get_state();
    (void)pr_get_state();
    scripted = false;
    in.reset(data, size);
    for (int ops = 0; !in.empty() && ops < 64; ops++) one_op(in.byte());
    return 0;
}
