/* Kernel IPC transport: the kernel-hook call and the user-space client of
 * the transport's operations. */
#ifndef ZRIPC_H
#define ZRIPC_H

#include "qel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Request number of a kernel-hook call on the control device. */
#define QEL_KRN_HOOK_IOCTL 0xC0086B00u

/* Record passed with every kernel-hook call (40 bytes). */
typedef struct qel_krn_hook {
    int result;      /* written by the kernel module */
    int hook;        /* operation number */
    qel_u64 arg1;
    qel_u64 arg2;
    qel_u64 arg3;
    qel_u64 arg4;
} qel_krn_hook_t;

/* Message header exchanged with the transport (64 bytes). */
typedef struct zripc_msg {
    qel_u32 msg_id;
    qel_u32 msg_code;
    qel_u32 msg_ver;
    qel_u32 msg_des_nid : 8;
    qel_u32 msg_des_pid : 24;
    qel_u32 msg_src_nid : 8;
    qel_u32 msg_src_pid : 24;
    qel_u32 msg_cmpoff;      /* dskblk32_t */
    int msg_sg_cnt;
    int msg_ncmp;
    int msg_size64;
    int msg_cmpsz64;
    int usr_reason;
    int sys_reason;
    qel_u64 msg_tag;
    qel_u64 msg_cmps;
} zripc_msg_t;

/* One data piece; data always moves in whole 64-byte units. */
typedef struct zripc_buff {
    qel_u64 msg_buff;   /* user-space address of the data */
    qel_u64 msg_len64;  /* length in 64-byte units */
} zripc_buff_t;

typedef qel_u64 zripc_phandle_t;

#define ZRIPC_REPLY 0x80000000u

#define ZRIPC_FLAG_BLOCKED 1
#define ZRIPC_FLAG_NOBLOCKED 2
#define ZRIPC_FLAG_USER_LAND 4

/* Largest name a process may bind, without its terminating zero. */
#define ZRIPC_NAME_MAX 7

/* Hook numbers of the transport operations. */
enum zripc_hook {
    ZRIPC_HOOK_GET_PHANDLE = 81,
    ZRIPC_HOOK_FIND_PHANDLE = 82,
    ZRIPC_HOOK_UNBIND_PHANDLE = 83,
    ZRIPC_HOOK_DEBUG = 85,
    ZRIPC_HOOK_PHANDLE_INFO = 86,
    ZRIPC_HOOK_PHANDLE_BACKUP = 87,
    ZRIPC_HOOK_IS_PRIMARY = 88,
    ZRIPC_HOOK_IS_BACKUP = 89,
    ZRIPC_HOOK_REQUEST = 90,
    ZRIPC_HOOK_LISTEN = 91,
    ZRIPC_HOOK_READ_REQUEST = 92,
    ZRIPC_HOOK_REPLY = 93,
    ZRIPC_HOOK_READ_REPLY = 94,
    ZRIPC_HOOK_CANCEL_REQUEST = 95,
    ZRIPC_HOOK_REGISTER_PHANDLE = 96,
    ZRIPC_HOOK_GET_PHANDLE_WAIT = 97,
    ZRIPC_HOOK_SET_LIMIT = 98,
    ZRIPC_HOOK_SEND_MSG = 99,
    ZRIPC_HOOK_LISTEN_PHANDLE = 100
};

/* Argument record of hook 86. */
typedef struct zripc_phinfo_arg {
    qel_u64 phandle;
    qel_i64 lookup;
    qel_u64 seq;        /* address of a qel_u32 */
} zripc_phinfo_arg_t;

int qel_krn_hook(int hook, qel_uintptr arg1, qel_uintptr arg2, qel_uintptr arg3, qel_uintptr arg4);

int zripc_get_phandle(char *n, zripc_phandle_t *phandle);
int zripc_find_phandle(char *n, qel_u64 *phandle);
int zripc_unbind_phandle(zripc_phandle_t phandle);
int zripc_debug(void);
int zripc_phandle_info(qel_u64 phandle, qel_u32 *seq, int lookup, node_t *pri, node_t *bk, int *pri_pid,
                       int *bk_pid);
int zripc_phandle_backup(char *n, qel_u64 *phandle);
int zripc_is_primary(qel_u64 phandle);
int zripc_is_backup(qel_u64 phandle);
int zripc_request(qel_u64 req_ph, zripc_msg_t *msg, zripc_buff_t *req, qel_u32 req_cnt);
int zripc_listen(zripc_msg_t *msg, qel_u32 flag, int timeout);
int zripc_read_request(qel_u32 msgid, zripc_buff_t *req, qel_u32 req_cnt);
int zripc_reply(qel_u32 msgid, int reason, zripc_buff_t *data, qel_u32 cnt);
int zripc_read_reply(qel_u32 msgid, zripc_buff_t *reply, qel_u32 reply_cnt);
int zripc_cancel_request(qel_u32 msgid);
int zripc_register_phandle(char *n, qel_u64 *phandle);
int zripc_get_phandle_wait(char *n, qel_u64 *phandle);
int zripc_set_limit(qel_u64 phandle, int snd_limit, int rcv_limit);
int zripc_send_msg(qel_u64 req_ph, qel_u32 msg_code, qel_u32 msg_ver, zripc_buff_t *req, qel_u32 req_cnt,
                   int do_cpy);
int zripc_listen_phandle(zripc_msg_t *msg, qel_u64 ph, qel_u32 flag, int timeout);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(qel_krn_hook_t) == 40, "kernel-hook record size");
static_assert(offsetof(qel_krn_hook_t, hook) == 4);
static_assert(offsetof(qel_krn_hook_t, arg1) == 8);
static_assert(offsetof(qel_krn_hook_t, arg4) == 32);
static_assert(sizeof(zripc_msg_t) == 64, "message header size");
static_assert(offsetof(zripc_msg_t, msg_cmpoff) == 20);
static_assert(offsetof(zripc_msg_t, msg_sg_cnt) == 24);
static_assert(offsetof(zripc_msg_t, msg_size64) == 32);
static_assert(offsetof(zripc_msg_t, usr_reason) == 40);
static_assert(offsetof(zripc_msg_t, sys_reason) == 44);
static_assert(offsetof(zripc_msg_t, msg_tag) == 48);
static_assert(offsetof(zripc_msg_t, msg_cmps) == 56);
static_assert(sizeof(zripc_buff_t) == 16, "data piece size");
static_assert(sizeof(zripc_phinfo_arg_t) == 24);
#endif

#endif
