// The kernel-hook call, and what each hook's pointer arguments name.
//
// A hook's arguments may be addresses of the caller's memory. Where the
// device is served over a socket those bytes have to travel with the
// request, so every hook that takes addresses describes them here: which
// argument, how many bytes, and whether the module reads them, writes them
// or both. A hook not described sends no memory.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <vector>

#include "qel_devsock.h"
#include "qel_ioctl.h"
#include "zripc.h"

namespace {

constexpr qel_u32 kIn = QEL_DS_IN, kOut = QEL_DS_OUT, kBoth = QEL_DS_IN | QEL_DS_OUT;
constexpr qel_u64 kUnit = 64;

using Regions = std::vector<qel_devsock_region_t>;

void add(Regions& r, qel_u64 addr, qel_u64 len, qel_u32 dir) {
    if (addr != 0 && len != 0) r.push_back({addr, len, dir, 0});
}

// An array of `cnt` data pieces at `addr`, and the data each names.
void add_pieces(Regions& r, qel_u64 addr, qel_u64 cnt, qel_u32 data_dir) {
    if (addr == 0 || cnt == 0) return;
    add(r, addr, cnt * sizeof(zripc_buff_t), kIn);
    const auto* p = reinterpret_cast<const zripc_buff_t*>(addr);
    for (qel_u64 i = 0; i < cnt; i++) add(r, p[i].msg_buff, p[i].msg_len64 * kUnit, data_dir);
}

constexpr qel_u64 kNameBuf = 8;
constexpr qel_u64 kClusterStateSize = 112;
constexpr qel_u64 kRegBlockSize = 1024;

Regions hook_regions(const qel_krn_hook_t& k) {
    Regions r;
    switch (k.hook) {
    case 11:  // ASIC register block
        add(r, k.arg1, kRegBlockSize, kOut);
        break;
    case 34:  // start time: address and size
        add(r, k.arg1, k.arg2, kOut);
        break;
    case 35:  // cluster state record
        add(r, k.arg1, kClusterStateSize, kOut);
        break;
    case 37:
    case 38:  // node count
        add(r, k.arg1, sizeof(int), kOut);
        break;
    case 51:  // board series, revision, FPGA version
        add(r, k.arg1, sizeof(unsigned), kOut);
        add(r, k.arg2, sizeof(unsigned), kOut);
        add(r, k.arg3, sizeof(unsigned), kOut);
        break;
    case 52:  // system series
        add(r, k.arg1, sizeof(int), kBoth);
        break;
    case ZRIPC_HOOK_GET_PHANDLE:  // an empty name comes back filled in
        add(r, k.arg1, kNameBuf, kBoth);
        add(r, k.arg2, sizeof(qel_u64), kOut);
        break;
    case ZRIPC_HOOK_FIND_PHANDLE:
    case ZRIPC_HOOK_PHANDLE_BACKUP:
    case ZRIPC_HOOK_REGISTER_PHANDLE:
    case ZRIPC_HOOK_GET_PHANDLE_WAIT:
        add(r, k.arg1, kNameBuf, kIn);
        add(r, k.arg2, sizeof(qel_u64), kOut);
        break;
    case ZRIPC_HOOK_PHANDLE_INFO: {
        add(r, k.arg1, sizeof(zripc_phinfo_arg_t), kIn);
        if (k.arg1) add(r, reinterpret_cast<const zripc_phinfo_arg_t*>(k.arg1)->seq, sizeof(qel_u32), kOut);
        add(r, k.arg2, sizeof(qel_u32), kOut);
        add(r, k.arg3, sizeof(int), kOut);
        add(r, k.arg4, sizeof(int), kOut);
        break;
    }
    case ZRIPC_HOOK_REQUEST:  // the transport fills in the message id
        add(r, k.arg2, sizeof(zripc_msg_t), kBoth);
        add_pieces(r, k.arg3, k.arg4, kIn);
        break;
    case ZRIPC_HOOK_SEND_MSG:
        add(r, k.arg2, sizeof(zripc_msg_t), kIn);
        add_pieces(r, k.arg3, k.arg4, kIn);
        break;
    case ZRIPC_HOOK_LISTEN:
    case ZRIPC_HOOK_LISTEN_PHANDLE:
        add(r, k.arg1, sizeof(zripc_msg_t), kBoth);
        break;
    case ZRIPC_HOOK_READ_REQUEST:
    case ZRIPC_HOOK_READ_REPLY:
        add_pieces(r, k.arg2, k.arg3, kOut);
        break;
    case ZRIPC_HOOK_REPLY:
        add_pieces(r, k.arg3, k.arg4, kIn);
        break;
    default:
        break;
    }
    return r;
}

}  // namespace

extern "C" int qel_krn_hook(int hook, qel_uintptr arg1, qel_uintptr arg2, qel_uintptr arg3, qel_uintptr arg4) {
    // The first hook of the process opens the device; several threads may
    // make their first hook at once, and only one of them opens it.
    static std::mutex open_mutex;
    int handle = __atomic_load_n(&sys_handle, __ATOMIC_ACQUIRE);
    if (handle == -1) {
        std::lock_guard<std::mutex> g(open_mutex);
        handle = __atomic_load_n(&sys_handle, __ATOMIC_ACQUIRE);
        if (handle == -1) {
            int fd = qel_dev_open();
            if (fd < 0) {
                perror("qel_krn_hook:  open");
                fprintf(stderr, "qel_krn_hook: %s is inaccessible\n", QEL_DEVICE_PATH);
                exit(-1);
            }
            fcntl(fd, F_SETFD, FD_CLOEXEC);
            __atomic_store_n(&sys_handle, fd, __ATOMIC_RELEASE);
            handle = fd;
        }
    }
    qel_krn_hook_t k;
    k.result = 0;
    k.hook = hook;
    k.arg1 = arg1;
    k.arg2 = arg2;
    k.arg3 = arg3;
    k.arg4 = arg4;
    Regions regions = hook_regions(k);
    int rc = qel_dev_request(handle, QEL_KRN_HOOK_IOCTL, &k, sizeof k, regions.data(),
                             static_cast<unsigned>(regions.size()));
    if (rc == 0) return k.result;
    fprintf(stderr, "qel_krn_hook:  the ioctl failed (%d)\n", rc);
    exit(-1);
}
