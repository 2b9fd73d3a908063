/* kpatch_quorum: kernel tunables. Defaults are recorded once, before the
 * first set, for every row that may be reset; reset puts them back through
 * the rows' setters; set checks the limits; the list handler pages the
 * patched table, which gains rdsrv_max_work_ms. */
#include <stddef.h>

#include "qel_osdep_util.h"
#include "quorum.h"

qel_u32 mkvar_defaults_initialized_P07 = 0;
qel_u32 rdsrv_max_work_ms = 50;

/* The host's tunable variables: bound when the module loads. */
#define KVAR_V(name, desc, lo, hi, set, get, noreset, init) extern qel_u32 name;
#define KVAR_F(name, ...)
#define KVAR_N(name, ...)
#include "kvar_rows.def"
#undef KVAR_V
#undef KVAR_F
#undef KVAR_N

/* The new table: every row of the list, then the end row. Each default is
 * preset to the tunable's initial value, so recording the defaults of an
 * untouched system leaves the table as written. */
#define KVAR_V MKDEF_VAR_ROW
#define KVAR_F MKDEF_FN_ROW
#define KVAR_N MKDEF_VAR_ROW
mkdef_t QEL_PATCHED_DATA(qel_kvar_table)[QEL_KVAR_ROWS] = {
#include "kvar_rows.def"
};
#undef KVAR_V
#undef KVAR_F
#undef KVAR_N

/* What the list must hold: every definition, the ones served by functions
 * only, and the ones kept out of reset. */
enum {
    kvar_defs = 0
#define KVAR_V(...) +1
#define KVAR_F(...) +1
#define KVAR_N(...) +1
#include "kvar_rows.def"
#undef KVAR_V
#undef KVAR_F
#undef KVAR_N
    ,
    kvar_fn_rows = 0
#define KVAR_V(...)
#define KVAR_F(...) +1
#define KVAR_N(...)
#include "kvar_rows.def"
#undef KVAR_V
#undef KVAR_F
#undef KVAR_N
    ,
    kvar_noreset_rows = 0
#define KVAR_V(name, desc, lo, hi, set, get, noreset, init) +noreset
#define KVAR_F(name, desc, lo, hi, set, get, noreset, init) +noreset
#define KVAR_N(name, desc, lo, hi, set, get, noreset, init) +noreset
#include "kvar_rows.def"
#undef KVAR_V
#undef KVAR_F
#undef KVAR_N
};
_Static_assert(kvar_defs == KVAR_PATCH_DEFS, "tunable definitions");
_Static_assert(kvar_fn_rows == 55, "tunables served by functions only");
_Static_assert(kvar_noreset_rows == 2, "tunables kept out of reset");

/* The tunable's current value: 1 when it has one. */
static int current_value(mkdef_t *d, qel_u32 *v) {
    char erbuf[QEL_ERBUFF_SIZE];

    if (d->mkd_getfunc) return d->mkd_getfunc(d, v, erbuf) == 0;
    if (d->mkd_addr) {
        *v = *d->mkd_addr;
        return 1;
    }
    return 0;
}

void QEL_PATCHED(qel_mkvar_initialize_defaults)(mkdef_t *table) {
    for (mkdef_t *d = table; d->mkd_name[0]; d++) {
        qel_u32 v;

        if (d->mkd_disable_reset) continue;
        if (current_value(d, &v)) d->mkd_default = v;
    }
    mkvar_defaults_initialized_P07 = 1;
}

void QEL_PATCHED(qel_mkvar_reset)(mkdef_t *table) {
    char erbuf[QEL_ERBUFF_SIZE];

    if (!mkvar_defaults_initialized_P07) return;
    for (mkdef_t *d = table; d->mkd_name[0]; d++) {
        qel_u32 v;

        if (d->mkd_disable_reset) continue;
        if (!d->mkd_setfunc) {
            if (d->mkd_addr) *d->mkd_addr = d->mkd_default;
            continue;
        }
        if (!current_value(d, &v)) continue;
        if (v != d->mkd_default) (void)d->mkd_setfunc(d, d->mkd_default, erbuf);
    }
}

status_t QEL_PATCHED(qel_mkvar_set)(mkdef_t *table, const char *name, qel_u32 data, char *erbuf) {
    mkdef_t *d;

    if (!mkvar_defaults_initialized_P07) qel_mkvar_initialize_defaults(table);
    for (d = table; d->mkd_name[0]; d++)
        if (qel_strcmp(d->mkd_name, name) == 0) break;
    if (!d->mkd_name[0]) {
        qel_snprintf(erbuf, QEL_ERBUFF_SIZE, "Variable %s not found", name);
        return TE_NOTFOUND;
    }
    if ((d->mkd_lolim || d->mkd_hilim) && (data < d->mkd_lolim || data > d->mkd_hilim)) {
        qel_snprintf(erbuf, QEL_ERBUFF_SIZE, "Value for %s must be from %u to %u: %u", d->mkd_name, d->mkd_lolim,
                     d->mkd_hilim, data);
        return TE_INVALID;
    }
    if (d->mkd_setfunc) return d->mkd_setfunc(d, data, erbuf);
    if (!d->mkd_addr) {
        /* Served by its getter alone: there is nothing to write to. */
        qel_snprintf(erbuf, QEL_ERBUFF_SIZE, "Variable %s cannot be set", d->mkd_name);
        return TE_INVALID;
    }
    *d->mkd_addr = data;
    return 0;
}

status_t QEL_PATCHED(vacmd_list)(void *buffer) {
    vacmd_list_buf_t *b = buffer;
    const qel_u32 rows_at = (qel_u32)offsetof(vacmd_list_buf_t, vl_rows);
    qel_u32 left, room, n;

    /* Too short for the counts: only the header is answered. */
    if (b->vl_hdr.io_total < rows_at) {
        erbuff_printf(b->vl_hdr.io_ertxt, "Buffer of %u bytes too short for a list", b->vl_hdr.io_total);
        b->vl_hdr.io_len = TE_INVALID;
        return TE_INVALID;
    }
    if (b->vl_first > KVAR_PATCH_DEFS - 1) {
        erbuff_printf(b->vl_hdr.io_ertxt, "Starting offset %u past limit of %u", b->vl_first, KVAR_PATCH_DEFS);
        b->vl_left = 0;
        b->vl_count = 0;
        b->vl_hdr.io_len = TE_INVALID;
        return TE_INVALID;
    }
    left = KVAR_PATCH_DEFS - b->vl_first;
    room = (b->vl_hdr.io_total - rows_at) / (qel_u32)sizeof(mkdef_t);
    n = left < room ? left : room;
    qel_copy(b->vl_rows, &qel_kvar_table[b->vl_first], (int)(n * sizeof(mkdef_t)));
    b->vl_count = n;
    b->vl_left = left - n;
    return 0;
}
