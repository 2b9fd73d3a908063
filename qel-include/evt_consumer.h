/*
 * Event consumers: a server process that reads the events every node's
 * event queue keeps, and acknowledges them.
 *
 * Per node, a worker of the "emlib" pool pulls that node's events with
 * blocking EMCMD_NEXTEVT requests and appends them to one local list; the
 * program takes them with evt_get_next and acknowledges them with evt_ack or
 * evt_ack_batch. A membership thread follows the cluster and gives every
 * node that joins (or rejoins, as a new incarnation) a fresh worker.
 *
 * Delivery is at least once: a new worker resets the consumer's position in
 * its node's queue (EMCMD_RSTEVT), after which every event of that node not
 * yet acknowledged is delivered again, so a program may see an event twice
 * after its node left and rejoined. Between two resets, the events of one
 * node arrive in order.
 *
 * Throttling: when more than evt_high_threshold_node events of one node are
 * waiting to be acknowledged, that node's worker stops pulling until the
 * count drops below evt_low_threshold_node (or throttling is switched off).
 */
#ifndef QEL_EVT_CONSUMER_H
#define QEL_EVT_CONSUMER_H

#include "evt.h"
#include "qel_ioctl.h"
#include "qel_list.h"
#include "qel_osdep_thread.h"
#include "qel_types.h"
#include "sc_cluster.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum evt_consumers_enum {
    CONSUMER_FILTER = 0,
    CONSUMER_SYSMGR = 1,
    CONSUMER_TOCSVR = 2,
    CONSUMER_HAHELPER = 3,
    CONSUMER_SCSID = 4,
    CONSUMER_CACHESVR = 5,
    CONSUMER_DARSVR = 6,
    CONSUMER_FEDMGR = 7,
    CONSUMER_LAST = 8
} evt_consumers_enum;

#define EVT_CONSUMER_NODES 8

/* ---- Requests to the event queue ----------------------------------------- */

/* EMCMD_NEXTEVT: blocks up to num_ticks ticks of 10 ms for the next event. */
typedef struct em_cl_nextevt {
    iohdr_t hdr;
    node_t c_nid;
    qel_u8 c_pad[3];
    int c_pid;
    int c_id;
    int blocking;
    int num_ticks;
    int err; /* reply: em_status_t */
    evt_largest_evt_t evt;
    qel_u8 reserve[48];
} em_cl_nextevt_t;

/* EMCMD_ACKEVT: cnt identifiers of one node from `ids`. */
typedef struct em_cl_ackevt {
    iohdr_t hdr;
    int c_id;
    int err; /* reply */
    int cnt;
    int padding;
    evt_id_t ids[1];
} em_cl_ackevt_t;

#define EM_ACKEVT_HDR_LEN 608
#define EM_ACKEVT_SIZE(count) (EM_ACKEVT_HDR_LEN + 16u * (unsigned)(count))

/* EMCMD_RSTEVT: deliver this consumer's unacknowledged events again. */
typedef struct em_cl_rstevt {
    iohdr_t hdr;
    node_t c_nid;
    qel_u8 c_pad[3];
    int c_pid;
    int c_id;
    int c_padding;
} em_cl_rstevt_t;

typedef ci_cstate_t cstate_t;

/* SCCMD_CICHANGE: returns once the cluster state differs from cc_cur and
 * leaves the new state there. */
typedef struct cichange {
    iohdr_t hdr;
    cstate_t cc_cur;
    cstate_t cc_old;
} cichange_t;

/* ---- The consumer -------------------------------------------------------- */

typedef struct evt_usr_list {
    zr_slist_t link;
    qel_u64 link_pad;
    evt_t evt; /* total_len bytes */
} evt_usr_list_t;

#define EVT_USR_LIST_HDR 16

typedef struct evt_usr_consumer {
    evt_consumers_enum id;
    zr_slist_root_t events; /* evt_usr_list_t, oldest first */
    int c_tid;
    int pending_evt_count[EVT_CONSUMER_NODES];
    int thr_active[EVT_CONSUMER_NODES];
    int thr_waiting[EVT_CONSUMER_NODES];
    qel_mutex_t thr_active_lock;
    qel_cv_t thr_active_cv;
    struct qel_thdpool *thread_pool;
    qel_mutex_t lock;
    qel_cv_t nextevt_cv;
    qel_cv_t getmore_cv;
    zr_slist_t link;
} evt_usr_consumer_t;

typedef evt_usr_consumer_t *evt_consumer_handle_t;

extern evt_usr_consumer_t *em_handle;
extern qel_bool evt_threshold_disabled;
extern int evt_high_threshold_node;
extern int evt_low_threshold_node;
extern int em_ticks;
extern unsigned evt_throttle_retry_seconds;
extern qel_u32 evtinj_deliver_point_id;
extern qel_u32 evtinj_ack_point_id;

int evt_get_handle(evt_consumer_handle_t *handle, evt_consumers_enum cid);
/* 0: *event is a copy to free(); 1: none (*event null); 2: null handle. */
int evt_get_next(evt_consumer_handle_t handle, int blocking, unsigned timeout_in_seconds, evt_t **event);
int evt_ack(evt_consumer_handle_t handle, evt_id_t *id);
/* 0: acknowledged; 2: the queue refused the identifiers, or null handle. */
int evt_ack_batch(evt_consumer_handle_t handle, evt_id_t *id, int count);
void evt_set_no_max_threshold(evt_consumer_handle_t handle);

#ifdef __cplusplus
}

#include <cstddef>
static_assert(sizeof(em_cl_nextevt_t) == 1432, "pull request record");
static_assert(offsetof(em_cl_nextevt_t, c_nid) == 592);
static_assert(offsetof(em_cl_nextevt_t, c_pid) == 596);
static_assert(offsetof(em_cl_nextevt_t, c_id) == 600);
static_assert(offsetof(em_cl_nextevt_t, blocking) == 604);
static_assert(offsetof(em_cl_nextevt_t, num_ticks) == 608);
static_assert(offsetof(em_cl_nextevt_t, err) == 612);
static_assert(offsetof(em_cl_nextevt_t, evt) == 616);
static_assert(offsetof(em_cl_ackevt_t, c_id) == 592);
static_assert(offsetof(em_cl_ackevt_t, err) == 596);
static_assert(offsetof(em_cl_ackevt_t, cnt) == 600);
static_assert(offsetof(em_cl_ackevt_t, ids) == EM_ACKEVT_HDR_LEN);
static_assert(sizeof(em_cl_rstevt_t) == 608);
static_assert(offsetof(em_cl_rstevt_t, c_id) == 600);
static_assert(sizeof(cichange_t) == 816);
static_assert(offsetof(cichange_t, cc_old) == 704);
static_assert(offsetof(evt_usr_list_t, evt) == EVT_USR_LIST_HDR);
#endif

#endif
