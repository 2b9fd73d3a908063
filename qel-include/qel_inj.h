/*
 * Fault injection points: a program installs a table of points (places in
 * its code) and a table of actions (what to do there); injections naming a
 * point and an action are registered at run time, and the code at a point
 * offers a context to the engine, which runs at most one matching action.
 */
#ifndef QEL_INJ_H
#define QEL_INJ_H

#include <stddef.h>

#include "qel_ioctl.h"
#include "qel_osdep.h"
#include "qel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QEL_INJ_NAME_LEN 32
#define QEL_INJ_TEXT_LEN 256
#define QEL_INJ_DESCR_LEN 150

/* Points with a fixed meaning; a program's own points start at 2. */
#define QEL_INJ_IMMEDIATE 0 /* acts once, at registration */
#define QEL_INJ_WAIT 1      /* acts once, after inj_device_count milliseconds */

/* Management-side points. */
#define MIP_EVENT_POST 6
#define MIP_IOCTL_ALLNODES 33

/* What an action reports. */
#define INJ_ACTION_FIRED 0
#define INJ_ACTION_NOT_FIRED 1

/* The form in which injections are given to the engine and listed back. */
typedef struct qel_inj_ifc {
    char inj_module;
    char inj_type;
    char inj_pad0[2];
    unsigned int inj_frequency; /* fire on every n-th hit; 0 = every hit */
    unsigned int inj_recurring; /* non-zero: stays after firing */
    unsigned int inj_id;
    unsigned int inj_action; /* index into the action table */
    char inj_action_name[QEL_INJ_NAME_LEN];
    unsigned int inj_point; /* index into the point table */
    char inj_point_name[QEL_INJ_NAME_LEN];
    unsigned int inj_hit_count; /* hits counted by the engine */
    char inj_name[QEL_INJ_NAME_LEN];
    int inj_value;
    unsigned int inj_node_mask;
    char inj_device[QEL_INJ_NAME_LEN];
    char inj_device_name[QEL_INJ_NAME_LEN];
    unsigned int inj_device_id; /* removal filter; shown when an injection fires */
    status_t inj_status;
    unsigned int inj_op;
    qel_u16 inj_lpid;
    char inj_pad1[2];
    int inj_dpid;
    qel_u8 inj_scsistat;
    qel_u8 inj_sense;
    qel_u8 inj_asc;
    qel_u8 inj_ascq;
    qel_u8 inj_cdb;
    char inj_pad2[3];
    qel_u32 inj_expire;     /* seconds since the epoch; 0 = never */
    unsigned int inj_reset; /* set while the injection is being removed */
    char inj_text_buf[QEL_INJ_TEXT_LEN];
    qel_u64 inj_device_offset;     /* removal filter */
    unsigned int inj_device_count; /* removal filter; the wait point's delay in ms */
    unsigned int inj_ref_cnt;      /* references held by running callbacks */
} qel_inj_ifc_t;

typedef struct qel_inj {
    qel_inj_ifc_t inj_ifp;
    void *inj_context;
    struct qel_inj *next;
} qel_inj_t;

typedef struct inj_descr_ifc {
    unsigned int id;
    char name[QEL_INJ_NAME_LEN];
    char description[QEL_INJ_DESCR_LEN];
} inj_descr_ifc_t;

struct inj_action;
typedef int (*inj_validate_fn_t)(qel_inj_t *inj);
typedef int (*inj_triggered_fn_t)(void *context, qel_inj_t *inj);
typedef int (*inj_action_fn_t)(void *context, qel_inj_t *inj, struct inj_action *action);
typedef void (*inj_cleanup_fn_t)(qel_inj_t *inj);

typedef struct inj_point {
    inj_descr_ifc_t ifc_point;
    inj_validate_fn_t ip_validate_func;
    inj_triggered_fn_t ip_triggered;
} inj_point_t;

typedef struct inj_action {
    inj_descr_ifc_t ifc_action;
    inj_validate_fn_t ia_validate_func;
    inj_action_fn_t ia_action;
    inj_cleanup_fn_t ia_cleanup;
} inj_action_t;

/* Size of one listed entry: the head of an interface record. */
#define INJ_GET_ENTRY_LEN 188
#define INJ_GET_HDR_LEN 600

/* Listing reply: a control-device header, the count and status, then one
 * INJ_GET_ENTRY_LEN-byte entry per injection from offset INJ_GET_HDR_LEN. */
typedef struct inj_get {
    iohdr_t hdr;
    unsigned int inj_count;
    unsigned int status;
    char inj_entries[];
} inj_get_t;

/* Engine state; the check idiom reads the first three without the lock. */
extern unsigned int inj_enabled;
extern unsigned int inj_point_num;
extern qel_inj_t **inj_table;
extern unsigned int action_num;
extern inj_action_t *action_tbl;
extern inj_point_t *point_tbl;
extern unsigned int inj_print;
extern qel_mutex_t inj_mutex;

void qel_real_inj(unsigned int inj_point, void *context);
void init_inj_context(inj_point_t *point_table, unsigned int num_of_points, inj_action_t *action_table,
                      unsigned int num_of_actions);
void cleanup_inj_context(void);
status_t register_inj(qel_inj_ifc_t *inj_in);
unsigned int remove_inj(qel_inj_ifc_t *ip_inj);
unsigned int remove_allinjs(void);
status_t get_inj(inj_get_t *inj_ih, unsigned int bfsize);
void cleanup_inj(qel_inj_t *inj);
void translate_inj_action(qel_inj_t *inj, char *type_txt, unsigned int type_sz, inj_action_t **act_pp);
inj_action_t *get_inj_actions(void);
unsigned int get_inj_action_num(void);
inj_point_t *get_inj_points(void);
unsigned int get_inj_point_num(void);

/* Action that times a request of inj_device_count KiB to node inj_device_id. */
int mia_ioctl_test(void *context, qel_inj_t *inj, inj_action_t *action);

/*
 * True when an injection may be registered at `point`: a point id is set,
 * injection is on, the id is inside the table and its chain is not empty.
 * With injection off this is one load and a branch.
 */
static inline int qel_inj_armed(unsigned int point) {
    if (__builtin_expect(__atomic_load_n(&inj_enabled, __ATOMIC_ACQUIRE) == 0, 1)) return 0;
    if (point == 0 || point >= __atomic_load_n(&inj_point_num, __ATOMIC_ACQUIRE)) return 0;
    qel_inj_t **heads = __atomic_load_n(&inj_table, __ATOMIC_RELAXED);
    return __atomic_load_n(&heads[point], __ATOMIC_RELAXED) != NULL;
}

/* The check written at every injection point. */
#define QEL_INJ_CHECK(point, context)                                       \
    do {                                                                    \
        if (qel_inj_armed(point)) qel_real_inj((point), (void *)(context)); \
    } while (0)

#ifdef __cplusplus
}

static_assert(sizeof(qel_inj_ifc_t) == 504, "injection interface record");
static_assert(offsetof(qel_inj_ifc_t, inj_frequency) == 4, "inj_frequency");
static_assert(offsetof(qel_inj_ifc_t, inj_action_name) == 20, "inj_action_name");
static_assert(offsetof(qel_inj_ifc_t, inj_point) == 52, "inj_point");
static_assert(offsetof(qel_inj_ifc_t, inj_point_name) == 56, "inj_point_name");
static_assert(offsetof(qel_inj_ifc_t, inj_hit_count) == 88, "inj_hit_count");
static_assert(offsetof(qel_inj_ifc_t, inj_name) == 92, "inj_name");
static_assert(offsetof(qel_inj_ifc_t, inj_value) == 124, "inj_value");
static_assert(offsetof(qel_inj_ifc_t, inj_node_mask) == 128, "inj_node_mask");
static_assert(offsetof(qel_inj_ifc_t, inj_device) == 132, "inj_device");
static_assert(offsetof(qel_inj_ifc_t, inj_device_name) == 164, "inj_device_name");
static_assert(offsetof(qel_inj_ifc_t, inj_device_id) == 196, "inj_device_id");
static_assert(offsetof(qel_inj_ifc_t, inj_status) == 200, "inj_status");
static_assert(offsetof(qel_inj_ifc_t, inj_op) == 204, "inj_op");
static_assert(offsetof(qel_inj_ifc_t, inj_lpid) == 208, "inj_lpid");
static_assert(offsetof(qel_inj_ifc_t, inj_dpid) == 212, "inj_dpid");
static_assert(offsetof(qel_inj_ifc_t, inj_scsistat) == 216, "inj_scsistat");
static_assert(offsetof(qel_inj_ifc_t, inj_cdb) == 220, "inj_cdb");
static_assert(offsetof(qel_inj_ifc_t, inj_expire) == 224, "inj_expire");
static_assert(offsetof(qel_inj_ifc_t, inj_reset) == 228, "inj_reset");
static_assert(offsetof(qel_inj_ifc_t, inj_text_buf) == 232, "inj_text_buf");
static_assert(offsetof(qel_inj_ifc_t, inj_device_offset) == 488, "inj_device_offset");
static_assert(offsetof(qel_inj_ifc_t, inj_device_count) == 496, "inj_device_count");
static_assert(offsetof(qel_inj_ifc_t, inj_ref_cnt) == 500, "inj_ref_cnt");
static_assert(sizeof(qel_inj_t) == 520, "registered injection");
static_assert(sizeof(inj_descr_ifc_t) == 188, "description record");
static_assert(offsetof(inj_descr_ifc_t, name) == 4 && offsetof(inj_descr_ifc_t, description) == 36,
              "description record fields");
static_assert(offsetof(inj_get_t, inj_count) == 592 && offsetof(inj_get_t, status) == 596 &&
                  offsetof(inj_get_t, inj_entries) == INJ_GET_HDR_LEN,
              "listing reply");
#endif

#endif
