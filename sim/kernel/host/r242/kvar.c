/* Release 242: the kernel tunables (mkvar variables), their table and the
 * VACMD_LIST handler.
 *
 * Names by class:
 *   real structure: qel_kvar_table and every tunable variable of
 *                   kvar_rows.def, qel_mkvar_rdonly, kvar_fn_set,
 *                   kvar_fn_get, kvar_set_pow2, kvar_get_busy
 *   old body:       qel_mkvar_initialize_defaults, qel_mkvar_reset,
 *                   qel_mkvar_set, vacmd_list
 */
#include <string.h>

#include "host242.h"
#include "qel_osdep_util.h"
#include "qelhost_rt.h"

/* The tunables held in variables. */
#define KVAR_V(name, desc, lo, hi, set, get, noreset, init) qel_u32 name = init;
#define KVAR_F(name, desc, lo, hi, set, get, noreset, init)
#define KVAR_N(name, desc, lo, hi, set, get, noreset, init)
#include "kvar_rows.def"
#undef KVAR_V
#undef KVAR_F
#undef KVAR_N

/* The table of this release: every row but the ones later releases add,
 * then the end rows, to the table's full size. */
#define KVAR_V MKDEF_VAR_ROW
#define KVAR_F MKDEF_FN_ROW
#define KVAR_N(name, ...)
mkdef_t qel_kvar_table[QEL_KVAR_ROWS] = {
#include "kvar_rows.def"
};
#undef KVAR_V
#undef KVAR_F
#undef KVAR_N

/* Rows of this release's own table. */
#define KVAR_HOST_ROWS 673

/* Values of the tunables served by functions only, by name. */
#define KVAR_V(name, ...)
#define KVAR_F(name, desc, lo, hi, set, get, noreset, init) {#name, init},
#define KVAR_N(name, ...)
static struct {
    const char *name;
    qel_u32 value;
} kvar_fn_values[] = {
#include "kvar_rows.def"
};
#undef KVAR_V
#undef KVAR_F
#undef KVAR_N

static qel_u32 *kvar_value_slot(mkdef_t *def) {
    if (def->mkd_addr) return def->mkd_addr;
    for (size_t i = 0; i < sizeof kvar_fn_values / sizeof kvar_fn_values[0]; i++)
        if (strcmp(kvar_fn_values[i].name, def->mkd_name) == 0) return &kvar_fn_values[i].value;
    return 0;
}

HOST_FN status_t kvar_fn_set(mkdef_t *def, qel_u32 value, char *erbuf) {
    qel_u32 *slot = kvar_value_slot(def);
    qelhost_logf("kvar_fn_set(%s, %u)", def->mkd_name, value);
    if (!slot) {
        erbuff_printf(erbuf, "Variable %s has no value", def->mkd_name);
        return TE_INVALID;
    }
    *slot = value;
    return 0;
}

HOST_FN status_t kvar_fn_get(mkdef_t *def, qel_u32 *value, char *erbuf) {
    qel_u32 *slot = kvar_value_slot(def);
    if (!slot) {
        erbuff_printf(erbuf, "Variable %s has no value", def->mkd_name);
        return TE_INVALID;
    }
    *value = *slot;
    return 0;
}

/* Queue depths are powers of two. */
HOST_FN status_t kvar_set_pow2(mkdef_t *def, qel_u32 value, char *erbuf) {
    qelhost_logf("kvar_set_pow2(%s, %u)", def->mkd_name, value);
    if (value == 0 || (value & (value - 1)) != 0) {
        erbuff_printf(erbuf, "Value for %s must be a power of 2: %u", def->mkd_name, value);
        return TE_INVALID;
    }
    *def->mkd_addr = value;
    return 0;
}

/* A value that cannot be read while its subsystem is busy. */
HOST_FN status_t kvar_get_busy(mkdef_t *def, qel_u32 *value, char *erbuf) {
    (void)value;
    qelhost_logf("kvar_get_busy(%s)", def->mkd_name);
    erbuff_printf(erbuf, "Variable %s is busy", def->mkd_name);
    return TE_RETRY;
}

HOST_FN status_t qel_mkvar_rdonly(mkdef_t *def, qel_u32 value, char *erbuf) {
    qelhost_logf("qel_mkvar_rdonly(%s, %u)", def->mkd_name, value);
    erbuff_printf(erbuf, "Variable %s is read-only", def->mkd_name);
    return TE_INVALID;
}

/* Defaults recorded by this release's own functions. */
static int kvar_defaults_recorded;

static int kvar_current(mkdef_t *d, qel_u32 *v) {
    char erbuf[QEL_ERBUFF_SIZE];
    if (d->mkd_getfunc) return d->mkd_getfunc(d, v, erbuf) == 0;
    if (d->mkd_addr) {
        *v = *d->mkd_addr;
        return 1;
    }
    return 0;
}

/* Before the fix: records every row, the ones kept out of reset too. */
HOST_FN void qel_mkvar_initialize_defaults(mkdef_t *table) {
    HOST_OLD("qel_mkvar_initialize_defaults");
    for (mkdef_t *d = table; d->mkd_name[0]; d++) {
        qel_u32 v;
        if (kvar_current(d, &v)) d->mkd_default = v;
    }
    kvar_defaults_recorded = 1;
}

/* Before the fix: writes the defaults of every row held in a variable,
 * the ones kept out of reset too, and never calls a setter. */
HOST_FN void qel_mkvar_reset(mkdef_t *table) {
    HOST_OLD("qel_mkvar_reset");
    if (!kvar_defaults_recorded) return;
    for (mkdef_t *d = table; d->mkd_name[0]; d++)
        if (d->mkd_addr) *d->mkd_addr = d->mkd_default;
}

/* Before the fix: no limits are checked. */
HOST_FN status_t qel_mkvar_set(mkdef_t *table, const char *name, qel_u32 data, char *erbuf) {
    HOST_OLD("qel_mkvar_set");
    for (mkdef_t *d = table; d->mkd_name[0]; d++) {
        if (strcmp(d->mkd_name, name) != 0) continue;
        if (d->mkd_setfunc) return d->mkd_setfunc(d, data, erbuf);
        if (d->mkd_addr) *d->mkd_addr = data;
        return 0;
    }
    erbuff_printf(erbuf, "Variable %s not found", name);
    return TE_NOTFOUND;
}

/* The release's own list handler, over its own rows. */
HOST_FN status_t vacmd_list(void *buffer) {
    vacmd_list_buf_t *b = buffer;
    qel_u32 room, n;

    HOST_OLD("vacmd_list");
    if (b->vl_hdr.io_total < offsetof(vacmd_list_buf_t, vl_rows)) {
        b->vl_hdr.io_len = TE_INVALID;
        return TE_INVALID;
    }
    if (b->vl_first >= KVAR_HOST_ROWS) {
        erbuff_printf(b->vl_hdr.io_ertxt, "Starting offset %u past limit of %u", b->vl_first, KVAR_HOST_ROWS);
        b->vl_left = b->vl_count = 0;
        b->vl_hdr.io_len = TE_INVALID;
        return TE_INVALID;
    }
    room = (b->vl_hdr.io_total - (qel_u32)offsetof(vacmd_list_buf_t, vl_rows)) / sizeof(mkdef_t);
    n = KVAR_HOST_ROWS - b->vl_first;
    if (n > room) n = room;
    qel_copy(b->vl_rows, &qel_kvar_table[b->vl_first], (int)(n * sizeof(mkdef_t)));
    b->vl_count = n;
    b->vl_left = KVAR_HOST_ROWS - b->vl_first - n;
    return 0;
}
