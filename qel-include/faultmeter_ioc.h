/*
 * Exception counter requests of the control device.
 *
 * Every FAULTMETER_* request starts with faultmeter_ioc_req_t; the kernel
 * writes its result into faultmeter_ioc_status (0 success, -1 the buffer is
 * too small, -2 the module index is too big) and fills what follows only
 * when the result is 0.
 */
#ifndef FAULTMETER_IOC_H
#define FAULTMETER_IOC_H

#include "qel_ioctl.h"
#include "qel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* faultmeter_ioc_status values. */
#define FAULTMETER_ST_OK          0
#define FAULTMETER_ST_BUF_SMALL (-1)
#define FAULTMETER_ST_BAD_INDEX (-2)

/* faultmeter_ioc_mod_idx when no module is meant, and the instance
 * identifier that names every instance. */
#define FAULTMETER_ALL_MODULES   (-1)
#define FAULTMETER_ALL_INSTANCES (~(qel_u64)0)

typedef struct faultmeter_ioc_req {
    iohdr_t faultmeter_ioc_hdr;
    qel_i32 faultmeter_ioc_status;
    qel_i32 faultmeter_ioc_mod_idx;
    qel_u64 faultmeter_ioc_inst_id;
} faultmeter_ioc_req_t;

/* FAULTMETER_GET_MOD_NB */
typedef struct faultmeter_ioc_mod_nb {
    faultmeter_ioc_req_t faultmeter_ioc_req;
    qel_u32 faultmeter_ioc_mod_nb;
    qel_u32 faultmeter_sz_for_get_mod_names;
} faultmeter_ioc_mod_nb_t;

/* FAULTMETER_GET_MOD_NAMES: the names packed one after another, each ended
 * by a zero byte, in index order. */
typedef struct faultmeter_ioc_mod_names {
    faultmeter_ioc_req_t faultmeter_ioc_req;
    qel_u32 faultmeter_ioc_mod_nb;
    char faultmeter_ioc_mode_names[];
} faultmeter_ioc_mod_names_t;

/* FAULTMETER_GET_MOD_SZ: per module, the buffer size FAULTMETER_GET_MOD
 * needs for it. */
typedef struct faultmeter_ioc_mod_sz {
    faultmeter_ioc_req_t faultmeter_ioc_req;
    qel_u32 faultmeter_ioc_nb_mod;
    qel_u32 faultmeter_sz_for_get_mod[];
} faultmeter_ioc_mod_sz_t;

/* FAULTMETER_GET_MOD: N counters of M instances. After the identifiers come
 * the M x N values (instance-major), then the module name, the N counter
 * names and the M instance names, each ended by a zero byte. */
typedef struct faultmeter_ioc_module {
    faultmeter_ioc_req_t faultmeter_ioc_req;
    qel_u32 faultmeter_ioc_nb;
    qel_u32 faultmeter_ioc_nb_inst;
    qel_u64 faultmeter_ioc_inst_ids[];
} faultmeter_ioc_module_t;

/* Fixed part of each request: what travels before the kernel's reply. */
#define FAULTMETER_REQ_SIZE       608u
#define FAULTMETER_MOD_NB_SIZE    616u
#define FAULTMETER_NAMES_OFFSET   612u
#define FAULTMETER_SZ_OFFSET      612u
#define FAULTMETER_MODULE_HDR     616u

#ifdef __cplusplus
#define FAULTMETER_STATIC_ASSERT static_assert
#else
#define FAULTMETER_STATIC_ASSERT _Static_assert
#endif

FAULTMETER_STATIC_ASSERT(sizeof(faultmeter_ioc_req_t) == FAULTMETER_REQ_SIZE, "request part");
FAULTMETER_STATIC_ASSERT(offsetof(faultmeter_ioc_req_t, faultmeter_ioc_status) == 592, "status");
FAULTMETER_STATIC_ASSERT(offsetof(faultmeter_ioc_req_t, faultmeter_ioc_mod_idx) == 596, "index");
FAULTMETER_STATIC_ASSERT(offsetof(faultmeter_ioc_req_t, faultmeter_ioc_inst_id) == 600, "instance");
FAULTMETER_STATIC_ASSERT(sizeof(faultmeter_ioc_mod_nb_t) == FAULTMETER_MOD_NB_SIZE, "module count");
FAULTMETER_STATIC_ASSERT(offsetof(faultmeter_ioc_mod_nb_t, faultmeter_ioc_mod_nb) == 608, "count");
FAULTMETER_STATIC_ASSERT(offsetof(faultmeter_ioc_mod_nb_t, faultmeter_sz_for_get_mod_names) == 612, "size");
FAULTMETER_STATIC_ASSERT(offsetof(faultmeter_ioc_mod_names_t, faultmeter_ioc_mod_nb) == 608, "count");
FAULTMETER_STATIC_ASSERT(offsetof(faultmeter_ioc_mod_names_t, faultmeter_ioc_mode_names) == FAULTMETER_NAMES_OFFSET, "names");
FAULTMETER_STATIC_ASSERT(offsetof(faultmeter_ioc_mod_sz_t, faultmeter_ioc_nb_mod) == 608, "count");
FAULTMETER_STATIC_ASSERT(offsetof(faultmeter_ioc_mod_sz_t, faultmeter_sz_for_get_mod) == FAULTMETER_SZ_OFFSET, "sizes");
FAULTMETER_STATIC_ASSERT(offsetof(faultmeter_ioc_module_t, faultmeter_ioc_nb) == 608, "counters");
FAULTMETER_STATIC_ASSERT(offsetof(faultmeter_ioc_module_t, faultmeter_ioc_nb_inst) == 612, "instances");
FAULTMETER_STATIC_ASSERT(offsetof(faultmeter_ioc_module_t, faultmeter_ioc_inst_ids) == FAULTMETER_MODULE_HDR, "ids");

#undef FAULTMETER_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif
