/*
 * Portable runtime: threads, thread keys, owner-checked mutexes, condition
 * variables, one-shot completions and counting semaphores.
 *
 * Misuse (recursive enter, release by a non-holder, waiting without the
 * mutex) never returns an error: it panics.
 */
#ifndef QEL_OSDEP_THREAD_H
#define QEL_OSDEP_THREAD_H

#include <pthread.h>
#include <time.h>
#include "qel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kernel thread id of a thread: what locks record as owner and what print
 * prefixes show. */
typedef unsigned long qel_thread_t;

/* Handle of a created thread; 0 means no thread. */
typedef pthread_t qel_thread_handle_t;
#define qel_valid_thread_id(tid) ((tid) != 0)

typedef int (*qel_thread_fn_t)(void*);

/* Handed to a new thread and freed by it. */
typedef struct qel_thread_wrapper {
    qel_thread_fn_t vfp;
    void* arg;
} qel_thread_wrapper_t;

typedef pthread_key_t qel_thread_key_t;

/* A zero-filled qel_mutex_t is a usable unlocked mutex. */
typedef struct qel_mutex {
    void* sm_caller;          /* call site of the current or last holder */
    unsigned long sm_owner;   /* holder's kernel thread id; ~0 initialised, 0 released */
    pthread_mutex_t sm_mtx;
} qel_mutex_t;

#define QEL_MUTEX_OWNER_NONE (~0UL)

/* Deadlines are absolute times of the system clock. */
typedef pthread_cond_t qel_cv_t;

#define SW_ARMED 1
#define SW_WAITING 2
#define SW_DONE 3

/* One-shot completion serving one waiter. */
typedef struct sync {
    qel_u64 sync_tick;        /* CPU tick count when it completed */
    qel_u32 sync_waiting;     /* SW_ARMED, SW_WAITING or SW_DONE */
    qel_mutex_t sync_mutex;
    qel_cv_t sync_condvar;
} sync_t;

typedef struct qel_sema {
    unsigned int sema_val;
    char* sema_name;          /* kept by reference */
    qel_mutex_t sema_mtx;
    qel_cv_t sema_cond;
} qel_sema_t;

/* ---- Threads ------------------------------------------------------------ */

qel_thread_handle_t qel_thread_create(qel_thread_fn_t fn, void* arg);
qel_thread_handle_t qel_thread_create_custom_stack(qel_thread_fn_t fn, void* arg, unsigned int size);
qel_thread_handle_t qel_thread_create_detached(qel_thread_fn_t fn, void* arg);
int qel_thread_join(qel_thread_handle_t handle, int* retval);
int qel_thread_wait(qel_thread_handle_t handle);
void qel_thread_change_name(qel_thread_t id, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void qel_thread_wrapper_perprog(qel_thread_fn_t vfp);
void* qel_thread_wrapper(void* p);
void qel_set_thread_high_priority(void);
qel_thread_t qel_my_thread_id(void);
int qel_gettid(void);
int qel_getpid(void);
pthread_t selfptr(void);

int qel_thread_key_create(qel_thread_key_t* key, void (*destructor)(void*));
int qel_thread_key_delete(qel_thread_key_t key);
int qel_thread_setspecific(qel_thread_key_t key, const void* value);
void* qel_thread_getspecific(qel_thread_key_t key);

extern qel_thread_key_t thread_minimum_lock_timeout;
void init_thread_minimum_lock_timeout(void);
void set_thread_minimum_lock_timeout(qel_u32 seconds);
qel_u32 get_thread_minimum_lock_timeout(void);

/* ---- Mutexes ------------------------------------------------------------ */

void qel_mutex_init(qel_mutex_t* m);
void qel_mutex_destroy(qel_mutex_t* m);
void qel_mutex_enter(qel_mutex_t* m);
int qel_mutex_timedenter(qel_mutex_t* m, int timeout);
int qel_mutex_try_enter(qel_mutex_t* m);
void qel_mutex_exit(qel_mutex_t* m);
int qel_mutex_owned(qel_mutex_t* m);
void qel_mutex_swap_flags(qel_mutex_t* m1, qel_mutex_t* m2);

/* ---- Condition variables ------------------------------------------------ */

void qel_cv_init(qel_cv_t* cv);
void qel_cv_signal(qel_cv_t* cv);
void qel_cv_broadcast(qel_cv_t* cv);
void qel_cv_wait(qel_cv_t* cv, qel_mutex_t* m);
int qel_cv_timedwait(qel_cv_t* cv, qel_mutex_t* m, const struct timespec* deadline);
int qel_milli_cv_wait(qel_cv_t* cv, qel_mutex_t* m, unsigned int timeout_milliseconds);
int qel_cv_wait_and_check(qel_cv_t* cv, qel_mutex_t* m, unsigned int timeout,
                          unsigned int chkinterval, int (*chkfn)(void*), void* chkarg);
int qel_cv_wait_sig(qel_cv_t* cv, qel_mutex_t* m);

/* ---- Completions and semaphores ----------------------------------------- */

void sync_init(sync_t* s);
void sync_reset(sync_t* s);
void sync_wait(sync_t* s);
void sync_done(sync_t* s);

void qel_sema_init(qel_sema_t* sp, unsigned int val, char* name);
void qel_sema_destroy(qel_sema_t* sp);
void qel_sema_p(qel_sema_t* sp);
void qel_sema_v(qel_sema_t* sp);
int qel_sema_tryp(qel_sema_t* sp);

#ifdef __cplusplus
}
#endif

#endif
