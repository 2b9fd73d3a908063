/* kpatch_sample: the host's view it relies on and its replacements. */
#ifndef KPATCH_SAMPLE_H
#define KPATCH_SAMPLE_H

#include "kpatch.h"

struct vol_request {
    unsigned int op;
    unsigned int start;
    unsigned int count;
};

int vol_request_valid(const struct vol_request *r);
long QEL_PATCHED(qel_release_level)(void);
long QEL_PATCHED(vol_check_request)(void);
long QEL_PATCHED(vol_io_limit)(void);
extern unsigned int QEL_PATCHED_DATA(qel_queue_depth)[4];

#endif
