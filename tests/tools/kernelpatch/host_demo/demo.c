/* A small host release for the host machinery's own tests: a stub with a
 * script, an old body, a service thread started by qelhost_init, and
 * drivers that exercise the allocator, the injection points and the sleep.
 *
 * Names and their class:
 *   __QEL_PATCH_MAGIC, demo_value        real structure
 *   demo_worker, demo_ticks              real structure (service thread)
 *   demo_disk_status, demo_kick          recording stub
 *   demo_old_target                      old body
 *   qelhost_init, qelhost_demo_*         host machinery (start-up, drivers)
 */
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include "evt_text.h"
#include "kmodule.h"
#include "qel_inj.h"
#include "qel_osdep.h"
#include "qelhost_rt.h"

int __QEL_PATCH_MAGIC = 1;

long demo_value = 41;

HOST_STUB(long, demo_disk_status, (int disk, int op), disk, op)
HOST_STUB_VOID(demo_kick, (void))

HOST_FN long demo_old_target(long x) {
    HOST_OLD("demo_old_target");
    return x + 1;
}

/* ---- The service thread ---------------------------------------------- */

static int demo_ticks;
static int demo_stop;

/* Not static: the host counts a thread's yields under the name of the
 * function it started on. */
int demo_worker(void *arg);
int demo_worker(void *arg) {
    (void)arg;
    while (!__atomic_load_n(&demo_stop, __ATOMIC_RELAXED)) {
        __atomic_add_fetch(&demo_ticks, 1, __ATOMIC_RELAXED);
        qel_yield_cpu();
        qel_milli_sleep(1);
    }
    return 0;
}

int qelhost_init(void) {
#ifdef DEMO_INIT_FAILS
    return 3;
#else
    return qel_thread_create(demo_worker, NULL) ? 0 : 1;
#endif
}

HOST_FN int qelhost_demo_ticking(void) {
    return __atomic_load_n(&demo_ticks, __ATOMIC_RELAXED) >= 3 && qelhost_yields("demo_worker") >= 3;
}

HOST_FN int qelhost_demo_never(void) {
    return 0;
}

/* ---- Drivers ----------------------------------------------------------- */

HOST_FN long qelhost_demo_query(long disk) {
    long st = demo_disk_status((int)disk, 2);
    qelhost_printf("demo: query disk=%ld status=%ld", disk, st);
    return st;
}

HOST_FN void qelhost_demo_kick(void) {
    demo_kick();
}

HOST_FN long qelhost_demo_echo(const char *text, const long *value) {
    qelhost_printf("demo: echo text=%s value=%ld", text, *value);
    return *value;
}

#define DEMO_BLOCKS 16
static void *demo_blocks[DEMO_BLOCKS];
static int demo_nblocks;

HOST_FN long qelhost_demo_alloc(long size) {
    void *p = qel_alloc((int)size, 1, 1);
    qelhost_printf("demo: alloc %ld %s", size, p ? "ok" : "failed");
    if (p && demo_nblocks < DEMO_BLOCKS) demo_blocks[demo_nblocks++] = p;
    return p != NULL;
}

/* Frees the newest block, naming `size` as its size. */
HOST_FN long qelhost_demo_free(long size) {
    if (demo_nblocks == 0) return -1;
    qel_free(demo_blocks[--demo_nblocks], (int)size);
    qelhost_printf("demo: freed %ld", size);
    return 0;
}

HOST_FN long qelhost_demo_free_stray(void) {
    static long stray;
    qel_free(&stray, (int)sizeof stray);
    return 0;
}

HOST_FN long qelhost_demo_inj(void) {
    int flag = 0;
    QEL_INJ_CHECK(130, &flag);
    qelhost_printf("demo: inj flag=%d", flag);
    return flag;
}

/* ---- Sleep under stop_machine ------------------------------------------- */

static int demo_stopping;

static int demo_nothing(void *arg) {
    (void)arg;
    return 0;
}

/* Stops the machine again and again, which holds every other thread with
 * a signal, until told to end. */
static int demo_stopper(void *arg) {
    (void)arg;
    while (__atomic_load_n(&demo_stopping, __ATOMIC_RELAXED)) {
        struct cpumask m;
        cpumask_clear(&m);
        stop_machine(demo_nothing, NULL, &m);
        struct timespec ts = {0, 2 * 1000 * 1000};
        nanosleep(&ts, NULL);
    }
    return 0;
}

static long ms_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Sleeps ms while the machine is stopped over and over; reports whether
 * the sleep lasted its whole time. */
HOST_FN long qelhost_demo_nap(long ms) {
    __atomic_store_n(&demo_stopping, 1, __ATOMIC_RELAXED);
    qel_thread_handle_t t = qel_thread_create(demo_stopper, NULL);
    long start = ms_now();
    qel_milli_sleep((int)ms);
    long slept = ms_now() - start;
    __atomic_store_n(&demo_stopping, 0, __ATOMIC_RELAXED);
    qel_thread_join(t, NULL);
    if (slept >= ms)
        qelhost_printf("demo: nap %ld ms: slept out", ms);
    else
        qelhost_printf("demo: nap %ld ms: woke after %ld ms", ms, slept);
    return slept >= ms;
}

/* ---- Soft clock ------------------------------------------------------------ */

HOST_FN int qelhost_demo_clock_past(long tick) {
    return qel_sftick() >= (qel_u64)tick && qel_ms_to_sftick(7) == 7;
}

/* ---- Thread start ------------------------------------------------------------ */

static int demo_blocked = -1;

static int demo_mask_probe(void *arg) {
    (void)arg;
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, NULL, &now);
    demo_blocked = sigismember(&now, SIGSYS);
    return 0;
}

/* Starts a host thread from a thread that blocks the hold signal; the new
 * thread must take it all the same. */
HOST_FN long qelhost_demo_thread_mask(void) {
    sigset_t hold, old;
    sigemptyset(&hold);
    sigaddset(&hold, SIGSYS);
    pthread_sigmask(SIG_BLOCK, &hold, &old);
    qel_thread_handle_t t = qel_thread_create(demo_mask_probe, NULL);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    qel_thread_join(t, NULL);
    qelhost_printf("demo: a new thread blocks the hold signal: %s", demo_blocked ? "yes" : "no");
    return demo_blocked;
}

/* ---- Trace points, statistics, events, the log's bound ------------------- */

HOST_FN long qelhost_demo_trace(void) {
    impl_qel_log(246, &demo_value, 1, 2, 3, 4, 5, 6);
    tsc_stat(3, 0);
    return evt_comp_printf(6, 128, 4, 37, 9, 0, 0, "slow to apply: vid=%d\n", 7);
}

HOST_FN long qelhost_demo_flood(long n) {
    for (long i = 0; i < n; i++) demo_disk_status((int)i, 0);
    return n;
}
