/* kpatch_sample: fixes three host functions and retunes the I/O queues.
 *  - the release level reports the patched build;
 *  - the request check refuses a request of no blocks, which the host
 *    lets through;
 *  - the per-request block limit doubles;
 *  - every scheduler class gets a queue depth of 32. */
#include "sample.h"

/* Host symbols used directly: bound when the module loads. */
extern int qel_release_build;
extern unsigned int vol_max_io_blocks;
extern struct vol_request vol_sample_req;

unsigned int QEL_PATCHED_DATA(qel_queue_depth)[4] = {32, 32, 32, 32};

int vol_request_valid(const struct vol_request *r)
{
    if (r->op != 1 && r->op != 2)
        return 0;
    if (r->count == 0 || r->count > vol_max_io_blocks * 2)
        return 0;
    return r->start <= 0x7fffffffu - r->count;
}

long QEL_PATCHED(qel_release_level)(void)
{
    static unsigned long level_calls;

    __atomic_add_fetch(&level_calls, 1, __ATOMIC_RELAXED);
    return qel_release_build + 1;
}

long QEL_PATCHED(vol_check_request)(void)
{
    return vol_request_valid(&vol_sample_req) ? 0 : 8;
}

long QEL_PATCHED(vol_io_limit)(void)
{
    return (long)vol_max_io_blocks * 2;
}
