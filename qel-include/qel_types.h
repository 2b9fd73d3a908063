/* Integer types and small shared types of the QEL code. */
#ifndef QEL_TYPES_H
#define QEL_TYPES_H

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t  qel_u8;
typedef uint16_t qel_u16;
typedef uint32_t qel_u32;
typedef uint64_t qel_u64;
typedef int8_t   qel_i8;
typedef int16_t  qel_i16;
typedef int32_t  qel_i32;
typedef int64_t  qel_i64;
typedef int      qel_bool;
typedef uintptr_t qel_uintptr;

/* Node number; 253 in a request header addresses the local node. */
typedef qel_u8 node_t;
#define QEL_LOCAL_NODE 253

/* Node mask: bit n set for node n. */
typedef qel_u16 cluster_t;

/* Seconds in the upper 32 bits, microseconds in the lower 32. */
typedef qel_u64 usec_time_t;

/* Status code shared by the kernel module, the IPC transport and the
 * management calls; 0 is TE_PASS. */
typedef qel_i32 status_t;

/* Identifier of a virtual volume or disk object. */
typedef qel_u32 dskid_t;

#ifdef __cplusplus
}
#endif

#endif
