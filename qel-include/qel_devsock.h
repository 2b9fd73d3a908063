/* Wire format of the control device when /dev/qel is a Unix-domain stream
 * socket instead of a character device.
 *
 * Opening the device connects once; the requests of the descriptor follow one
 * another on that connection, each answered by its reply before the next.
 *
 * Request: qel_devsock_req_t; the record (ds_length bytes: the whole request
 * buffer of a command, the 40-byte record of a kernel hook); ds_nregions
 * region descriptors; then the bytes of every region that has QEL_DS_IN set,
 * in descriptor order.
 *
 * Reply: qel_devsock_rep_t; the record as the server left it (dr_length
 * bytes, equal to the request's); then dr_nwrites pieces, each a
 * qel_devsock_write_t followed by its bytes: what the server wrote into a
 * region the caller declared with QEL_DS_OUT.
 *
 * Regions describe the caller's memory that a hook's pointer arguments name;
 * the server addresses them by the caller's own addresses. */
#ifndef QEL_DEVSOCK_H
#define QEL_DEVSOCK_H

#include "qel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QEL_DS_MAGIC 0x7145644bu /* "KdEq" */

enum qel_ds_kind {
    QEL_DS_COMMAND = 1, /* command: ds_request is the command code */
    QEL_DS_HOOK = 2     /* kernel hook: ds_request is the hook request number */
};

enum qel_ds_dir {
    QEL_DS_IN = 1,  /* the server may read it */
    QEL_DS_OUT = 2  /* the server may write it */
};

/* Bounds the server enforces on a request. A frame beyond them, or one that
 * stops arriving for a few seconds, ends its connection; a client beyond the
 * server's connection limit gets a reply of dr_length 0 and dr_result -EBUSY
 * before its first request, and the connection is closed. */
#define QEL_DS_MAX_RECORD 0x1F00000u
#define QEL_DS_MAX_REGIONS 4096u
#define QEL_DS_MAX_REGION_BYTES 0x40000000ull

typedef struct qel_devsock_req {
    qel_u32 ds_magic;
    qel_u32 ds_kind;
    qel_u32 ds_request;
    qel_u32 ds_nregions;
    qel_u64 ds_length;
} qel_devsock_req_t;

typedef struct qel_devsock_region {
    qel_u64 dg_addr;
    qel_u64 dg_len;
    qel_u32 dg_dir;
    qel_u32 dg_pad;
} qel_devsock_region_t;

typedef struct qel_devsock_rep {
    qel_u32 dr_magic;
    qel_i32 dr_result;  /* what the ioctl returns: 0 or a positive value, or -errno */
    qel_u64 dr_length;
    qel_u32 dr_nwrites;
    qel_u32 dr_pad;
} qel_devsock_rep_t;

typedef struct qel_devsock_write {
    qel_u32 dw_region;  /* index of the region written */
    qel_u32 dw_pad;
    qel_u64 dw_offset;  /* from the region's start */
    qel_u64 dw_len;
} qel_devsock_write_t;

/* Issues one request on the control device `fd`: a real ioctl when the
 * descriptor is a character device, the socket protocol above when it names
 * a socket. `record` is the ioctl argument (`length` bytes), `regions` the
 * memory its pointers name. Returns what ioctl returns; -1 with errno set on
 * failure. */
int qel_dev_request(int fd, unsigned long request, void *record, qel_u64 length,
                    const qel_devsock_region_t *regions, unsigned nregions);

/* Opens the control device read-write and close-on-exec; when it is a socket
 * the descriptor is a connection to it, kept until it is closed. Returns the
 * descriptor or -1. */
int qel_dev_open(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(qel_devsock_req_t) == 24);
static_assert(sizeof(qel_devsock_region_t) == 24);
static_assert(sizeof(qel_devsock_rep_t) == 24);
static_assert(sizeof(qel_devsock_write_t) == 24);
#endif

#endif
