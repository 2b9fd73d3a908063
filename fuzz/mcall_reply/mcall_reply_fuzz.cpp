// Sends one management call and reads the reply the input holds, then walks
// the reply as the list readers do. The first bytes are the reply's message
// (its size in 64-byte units, user and system reasons); the rest is the reply
// record the server wrote. The message code and tag always answer the request,
// as the transport guarantees; every size, count and status is the input's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mcall.h"
#include "mcall_records.h"
#include "status_text.h"
#include "zripc.h"

namespace {

const std::uint8_t *in_pos;
const std::uint8_t *in_end;
zripc_msg_t reply_msg;

std::size_t take(void *dst, std::size_t n) {
    n = std::min<std::size_t>(n, in_end - in_pos);
    std::memcpy(dst, in_pos, n);
    in_pos += n;
    return n;
}

volatile std::uint8_t sink;

void touch(const void *p, std::size_t n) {
    if (p == nullptr) return;
    const auto *b = static_cast<const std::uint8_t *>(p);
    sink = b[0];
    sink = b[n - 1];
}

}  // namespace

extern "C" {

int zripc_get_phandle(char *, zripc_phandle_t *) {
    return 0;
}

int zripc_find_phandle(char *, qel_u64 *ph) {
    *ph = 1;
    return 0;
}

int zripc_request(qel_u64, zripc_msg_t *msg, zripc_buff_t *, qel_u32) {
    reply_msg = *msg;
    reply_msg.msg_code |= ZRIPC_REPLY;
    return 0;
}

int zripc_listen(zripc_msg_t *msg, qel_u32, int) {
    take(&reply_msg.msg_size64, sizeof reply_msg.msg_size64);
    /* Servers here answer with at most 1 MiB; a negative size stays as the
     * malformed value it is. */
    if (reply_msg.msg_size64 > 0) reply_msg.msg_size64 %= 16384;
    take(&reply_msg.usr_reason, sizeof reply_msg.usr_reason);
    take(&reply_msg.sys_reason, sizeof reply_msg.sys_reason);
    /* An empty TE_INVALID reply means a server of another version, which
     * stops the program on purpose. */
    if (reply_msg.msg_size64 == 0 && reply_msg.usr_reason == TE_INVALID) reply_msg.usr_reason = TE_FAIL;
    *msg = reply_msg;
    return 0;
}

// Copies the whole reply of msg_size64 units into the piece, as the kernel
// does; bytes the input lacks read as zero.
int zripc_read_reply(qel_u32, zripc_buff_t *reply, qel_u32) {
    std::size_t len = static_cast<std::size_t>(reply->msg_len64) * 64;
    auto *dst = reinterpret_cast<char *>(reply->msg_buff);
    std::size_t got = take(dst, len);
    std::memset(dst + got, 0, len - got);
    auto *mc = reinterpret_cast<mcall_t *>(dst);
    /* The server puts its status in the record and in the message alike. */
    if (len >= offsetof(mcall_t, mc_status) + sizeof mc->mc_status) mc->mc_status = reply_msg.usr_reason;
    return static_cast<int>(len);
}

}  // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    in_pos = data + 1;
    in_end = data + size;
    static const unsigned opcodes[] = {MCVL_SHOW_DIRECT, MCTP_SHOWVV_DIRECT, MCTP_SHOWLD_DIRECT};
    static const std::size_t sizes[] = {sizeof(showvlun_t), sizeof(showvv_t), sizeof(showld_t)};
    const unsigned opcode = opcodes[data[0] % 3];
    mcall_t *mc = mcall_alloc(opcode, sizes[data[0] % 3]);
    status_t s = qelmcall(&mc);
    (void)s;
    for (int i = -1; i < 70000; i++) {
        void *e = nullptr;
        std::size_t n = 0;
        if (opcode == MCVL_SHOW_DIRECT)
            e = getvlunobj(reinterpret_cast<showvlun_t *>(mc), i), n = VLUNINFO_SIZE;
        else if (opcode == MCTP_SHOWVV_DIRECT)
            e = getvvolobj(reinterpret_cast<showvv_t *>(mc), i), n = VVOL_SIZE;
        else
            e = getldobj(reinterpret_cast<showld_t *>(mc), i), n = LDSK_SIZE;
        if (e == nullptr && i >= 0) break;
        touch(e, n);
    }
    mcall_free(mc);
    return 0;
}
