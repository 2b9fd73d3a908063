/* One pass of a host thread over its probes, shared by every host's busy
 * loop. Header only: the skeleton host carries none of the common
 * machinery. */
#ifndef QELHOST_PROBES_H
#define QELHOST_PROBES_H

#include "../qelhost.h"

/* Calls every probe once and counts each result that is neither the old
 * nor the new function's, keeping the last such. */
static inline void qelhost_probe_pass(struct qelhost_spin *s) {
    for (int i = 0; i < s->nprobes; i++) {
        struct qelhost_probe *p = &s->probes[i];
        long v = p->fn();

        if (v != p->old_value && v != p->new_value) {
            p->bad++;
            p->last_bad = v;
        }
    }
}

#endif
