/*
 * Thread pool: worker threads that run short requests (a function and its
 * argument) handed to them by other threads. The pool grows with its queue,
 * lets idle threads go after two minutes, hands a request straight to a
 * parked thread, can cap its queue and can borrow threads from a global pool.
 * Beside it, deferred interrupt work: a handler that runs once in its
 * caller's context and continues in a pool thread.
 */
#ifndef QEL_THDPOOL_H
#define QEL_THDPOOL_H

#include "qel_dlist.h"
#include "qel_list.h"
#include "qel_osdep.h"
#include "qel_types.h"
#include "status_text.h"

#ifdef __cplusplus
extern "C" {
#endif

#define THDPOOL_MX_NR_ARGS 5
/* Kernel injection point of the deferred part of interrupt work. */
#define KIP_ZR_THD_CTXT 172

typedef void (*qel_dispatch_fn)(void *arg);
typedef void (*qel_dispatch_arg_fn)(void *a1, void *a2, void *a3, void *a4);
typedef int (*qel_consume_fn)(void *pool);
typedef int (*thdpool_match_fn)(void *req, void *arg);
typedef int (*tdrv_isr_fn)(void *arg);

typedef struct thdpool_req {
    link_ptr_t pool_link;
    qel_dispatch_fn pool_disp_fn;
    void *pool_cookie;
} thdpool_req_t;

/* Every request the pool allocates itself is a block of this size. */
typedef struct thdpool_req_def {
    thdpool_req_t req_hdr;
    void *req_extra[THDPOOL_MX_NR_ARGS];
} thdpool_req_def_t;

/* Its address in `pool_cookie` marks a request whose memory is the caller's. */
extern void *thdpool_dont_free;

typedef struct qel_thdpool {
    qel_i16 pool_started;
    qel_i16 pool_high_prio;
    int pool_min_thr;
    int pool_max_thr;
    int pool_hist_max_thr;
    int pool_active_thr;
    int pool_thr_thrash;
    int pool_nr_thr_lst;
    int pool_queue_elm;
    int pool_queue_lim;
    int pool_queue_wait;
    int pool_req_thr_ratio;
    qel_u64 pool_idle_ticks;
    const char *pool_name;
    void **pool_thr_rec;
    zr_dlist_t pool_thr_lst;
    zr_slist_root_t pool_input_req;
    qel_cv_t pool_wait;
    qel_mutex_t pool_mtx;
    struct qel_thdpool *pool_gpool;
} qel_thdpool_t;

typedef struct qel_thpelm {
    zr_dlist_t req_link;
    int req_thr_idx;
    qel_u64 req_lstwk_ticks;
    qel_thread_t req_thid;
    qel_thdpool_t *req_thdpool;
    thdpool_req_t *req_entry;
    qel_cv_t req_cv;
    qel_u8 req_wait;
} qel_thpelm_t;

typedef struct tdrv_isr_pend {
    qel_thdpool_t *int_thdctx;
    int int_work;
    int int_pends;
    int int_thrreq;
    int int_mxreq;
    tdrv_isr_fn int_isr_fn;
    void *int_arg;
    qel_u64 int_yield_tick;
    qel_u32 int_yield;
    qel_u32 int_run_isr;
    qel_u32 int_run_thd;
    qel_mutex_t int_mtx;
    qel_u32 int_last_print;
    qel_u32 int_cpus_allowed;
    int int_cpu_bound;
    qel_thread_t int_pid;
} tdrv_isr_pend_t;

qel_u32 qel_get_usec_ticks(void);
qel_u32 qel_get_msec_ticks(void);

qel_thdpool_t *qel_thdpool_create(int min_thr, int max_thr, int req_thr_ratio, int high_thr_pri, int q_size,
                                  const char *name, qel_consume_fn consume, qel_thdpool_t *gpool);
void qel_thdpool_destroy(qel_thdpool_t *pool);
status_t qel_thdpool_dispatch(qel_thdpool_t *pool, qel_dispatch_fn fn, void *arg);
status_t qel_thdpool_dispatch_front(qel_thdpool_t *pool, qel_dispatch_fn fn, void *arg);
status_t qel_thdpool_dispatch_arg(qel_thdpool_t *pool, qel_dispatch_arg_fn fn, void *a1, void *a2, void *a3, void *a4);
status_t qel_thdpool_dispatch_req(qel_thdpool_t *pool, qel_dispatch_fn fn, thdpool_req_t *req);
void *qel_thdpool_remove_matching(qel_thdpool_t *pool, thdpool_match_fn compare, void *arg);
qel_dispatch_fn qel_thdpool_get_req(qel_thdpool_t *pool, void *res, int cpy_sz);
int qel_thdpool_consume(void *serv);
void qel_thdpool_thd_exit(qel_thdpool_t *pool, void *serv);
void qel_dispatch_arg_cb(void *req);

void tdrv_init_isr_ctrl(tdrv_isr_pend_t *isr, qel_thdpool_t *pool, qel_u32 cpu, tdrv_isr_fn fn, void *arg, int us,
                        int maxreq);
int tdrv_do_isr_isrctx(tdrv_isr_pend_t *isr);
void tdrv_queue_isr_thdctx(tdrv_isr_pend_t *isr);

/* Test hook: the tick clock the pool reads (null restores the CPU counter). */
void qel_thdpool_set_clock(qel_u64 (*now)(void));

#ifdef __cplusplus
}
static_assert(sizeof(thdpool_req_def_t) == 64, "pool request block");
#endif

#endif
