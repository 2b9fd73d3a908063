/*
 * Portable runtime: reader/writer locks and lock-hold tracking.
 *
 * Many readers or one writer; a waiting writer holds back new readers. No
 * recursive read, no release by a thread that does not hold the lock: misuse
 * panics. Locks share 32 guard mutexes chosen by their address, so a lock
 * needs no mutex of its own. A zero-filled qel_rw_t is a free lock without
 * debugging.
 *
 * Optional per-lock debugging records the holders with their call stacks,
 * can write a trace line for every acquire and release, and can panic when a
 * write hold lasts too long. Lock-hold tracking measures, per thread, how long
 * that thread holds one chosen lock.
 */
#ifndef QEL_OSDEP_RW_H
#define QEL_OSDEP_RW_H

#include <sys/time.h>
#include <time.h>
#include "qel_osdep_thread.h"
#include "qel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum qel_rw_op {
    RW_READ = 0,
    RW_WRITE = 1,
    RW_ANY = 2, /* ownership test and tracing a release only */
} qel_rw_op_t;

#define QEL_RW_MAX_OWNERS 256
#define QEL_RW_OWNER_DEPTH 8
#define QEL_RW_GUARDS 32

typedef struct qel_rw_owner {
    qel_thread_t pid;                /* kernel thread id; 0 = empty */
    void *where[QEL_RW_OWNER_DEPTH]; /* call stack of the acquire, innermost first */
} qel_rw_owner_t;

typedef struct qel_rw_debug {
    int debug_fd;                            /* trace file; -1 = no tracing */
    qel_u32 debug_start;                     /* seconds when the current write hold began; 0 = none */
    qel_rw_owner_t owner[QEL_RW_MAX_OWNERS]; /* readers 0..rw_lcnt-1; the writer in 0 */
    int lock_timeouts_active;                /* 1 when the hold-time panic is armed */
    int panic_read_fd;                       /* file shown before a hold-time panic; -1 = none */
    char *panic_read_buf;                    /* QEL_RW_PANIC_READ_SIZE bytes for its contents */
} qel_rw_debug_t;

#define QEL_RW_PANIC_READ_SIZE 32768

typedef struct qel_rw {
    qel_u16 rw_rwait;         /* readers waiting */
    qel_u16 rw_wwait;         /* writers waiting */
    int rw_lcnt;              /* 0 free; n > 0 readers; -1 a writer */
    qel_cv_t rw_rcv;          /* readers wait here */
    qel_cv_t rw_wcv;          /* writers wait here */
    qel_rw_debug_t *rw_debug; /* null unless debugging is on */
} qel_rw_t;

/* Per-thread lock-hold tracking record, stored under ct_key. */
typedef struct ct_info {
    qel_rw_t *ct_lock;               /* the tracked lock; null = tracking off */
    qel_u32 ct_periodic_report_time; /* holds at least this long are reported; 0 = none */
    struct timeval ct_last_start;
    struct timeval ct_last_duration;
    struct timeval ct_total_time;
    struct timeval ct_max_time;
    qel_u32 ct_count; /* holds ("grabs") */
    qel_u32 ct_last_report_count;
    struct timespec ct_last_processor_time; /* thread CPU time after the last hold; 0 = unknown */
    char ct_entry_stack_trace[1024];
} ct_info_t;

/* The guards, chosen by the lock's address. */
extern qel_mutex_t rw_mtx[QEL_RW_GUARDS];
/* When set, qel_rw_init turns debugging on for every lock. */
extern int rw_mtx_all_debug;
/* Write holds longer than this (seconds) panic at release when armed... */
extern qel_u32 rw_debug_timelimit;
/* ...unless they seem to have lasted this long (the clock moved). */
extern qel_u32 rw_debug_maxpanictime;
extern qel_thread_key_t ct_key;

void qel_rw_mutex_init(void);
void qel_rw_init(qel_rw_t *rwlck);
void qel_rw_enter(qel_rw_t *rwlck, qel_rw_op_t op);
int qel_rw_timedenter(qel_rw_t *rwlck, qel_rw_op_t op, int timeout);
int qel_rw_try_enter(qel_rw_t *rwlck, qel_rw_op_t op);
void qel_rw_exit(qel_rw_t *rwlck);
void qel_rw_downgrade(qel_rw_t *rwlck);
int qel_rw_tryupgrade(qel_rw_t *rwlck);
void qel_rw_upgrade(qel_rw_t *rwlck);
int qel_rw_owned(qel_rw_t *rwlck, qel_rw_op_t op);
void qel_rw_signal_pending_read(qel_rw_t *rwlck);
void qel_rw_cv_wait(qel_cv_t *cv, qel_rw_t *rwlck, qel_rw_op_t op);
int qel_rw_cv_timedwait(qel_cv_t *cv, qel_rw_t *rwlck, const struct timespec *deadline, qel_rw_op_t op);
struct timeval qel_rw_how_long(qel_rw_t *rwlck);

/* ---- Debugging ------------------------------------------------------------ */

void qel_rw_do_debug(qel_rw_t *rwlck);
void qel_rw_do_debug_init(qel_rw_t *rwlck);
void rw_mutex_output_init(qel_rw_t *rwlck);
void rw_mutex_timeout_panic_init(qel_rw_t *rwlck);
void rw_mutex_panic_read(qel_rw_t *rwlck, char *filename);
void rw_mutex_output(qel_rw_t *rwlck, qel_rw_op_t op);

/* ---- Lock-hold tracking --------------------------------------------------- */

/* qel_rw_ct_init is declared with the start-up calls (qel_osdep_print.h). */
void qel_rw_ct_start(qel_rw_t *rwlck, qel_u32 periodic_report_time);
void qel_rw_ct_end(int min_time);
void qel_ct_init(void);
void qel_rw_ct_startlock(qel_rw_t *rwlck);
void qel_rw_ct_endlock(qel_rw_t *rwlck);
void qel_rw_ct_report(ct_info_t *ct);
struct timeval qel_rw_ct_how_long(ct_info_t *ct);

#ifdef __cplusplus
}
#endif

#endif
