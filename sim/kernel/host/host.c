/* A node's storage kernel module, reduced to what live patches need: the
 * patch magic, the portable runtime it carries, and a few storage functions
 * with state. Every function is kept out of line and reached through its
 * symbol, so a redirected entry takes effect for every caller. */
#include "common/qelhost_probes.h"
#include "qelhost.h"

#define HOST_FN __attribute__((noipa))

#ifndef QEL_HOST_PATCH_MAGIC
#define QEL_HOST_PATCH_MAGIC 1
#endif

/* Live patches are accepted only while this holds 1. */
int __QEL_PATCH_MAGIC = QEL_HOST_PATCH_MAGIC;

/* Build number of the running release. */
int qel_release_build = 200;

/* Blocks one volume request may move. */
unsigned int vol_max_io_blocks = 64;

/* Queue depth per I/O scheduler class. */
unsigned int qel_queue_depth[4] = {8, 8, 8, 8};

/* The request the self-check validates: a read of no blocks. */
struct vol_request {
    unsigned int op;        /* 1 read, 2 write */
    unsigned int start;
    unsigned int count;
};
struct vol_request vol_sample_req = {1, 100, 0};

HOST_FN long qel_release_level(void)
{
    return qel_release_build;
}

/* 0 when the canned request may be started, 8 when it is refused. */
HOST_FN long vol_check_request(void)
{
    const struct vol_request *r = &vol_sample_req;
    if (r->op != 1 && r->op != 2)
        return 8;
    if (r->start > 0x7fffffffu - r->count)
        return 8;
    return 0;
}

HOST_FN long vol_io_limit(void)
{
    return (long)vol_max_io_blocks;
}

HOST_FN long vol_queue_depth(void)
{
    return (long)qel_queue_depth[0];
}

/* Retunes every scheduler class; returns the new depth. */
HOST_FN long vol_retune_queues(void)
{
    for (int i = 0; i < 4; i++)
        qel_queue_depth[i] = 16;
    return 16;
}

/* Per-class I/O counters and their readers. */
unsigned long vol_stats[14];

#define VOL_STAT(n) \
    HOST_FN long vol_stat_##n(void) { return (long)__atomic_load_n(&vol_stats[n], __ATOMIC_RELAXED); }
VOL_STAT(0) VOL_STAT(1) VOL_STAT(2) VOL_STAT(3) VOL_STAT(4) VOL_STAT(5) VOL_STAT(6)
VOL_STAT(7) VOL_STAT(8) VOL_STAT(9) VOL_STAT(10) VOL_STAT(11) VOL_STAT(12) VOL_STAT(13)

static long vol_stats_sum(void)
{
    return vol_stat_0() + vol_stat_1() + vol_stat_2() + vol_stat_3() + vol_stat_4() + vol_stat_5() +
           vol_stat_6() + vol_stat_7() + vol_stat_8() + vol_stat_9() + vol_stat_10() + vol_stat_11() +
           vol_stat_12() + vol_stat_13();
}

/* Too short to carry a redirect. */
HOST_FN long qel_host_stub(void)
{
    return 7;
}

HOST_FN long qelhost_work_once(void)
{
    return qel_release_level() + vol_check_request() * 1000 + vol_io_limit() * 100000 +
           vol_queue_depth() * 100000000 + vol_stats_sum();
}

HOST_FN void qelhost_spin(struct qelhost_spin *s)
{
    while (!__atomic_load_n(&s->stop, __ATOMIC_RELAXED)) {
        if (s->probes)
            qelhost_probe_pass(s);
        else
            (void)qelhost_work_once();
        s->passes++;
    }
}
