/* Tables of a live patch: the host functions it redirects, the functions
 * and variables it adds, and the host variables it overwrites. Each patch's
 * table source defines the four arrays and their counts; the framework
 * (update.c) is the same for every patch. */
#ifndef QEL_KPATCH_H
#define QEL_KPATCH_H

#include "qel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One redirected host function. */
typedef struct fun_upd {
    const char *name;       /* host symbol */
    qel_u8 *addr;           /* its entry, filled in by preparation */
    void *fp;               /* the replacement */
    qel_u8 opcode;          /* entry byte found when last applied */
    qel_i64 saved;          /* entry bytes 1 to 8 found when last applied */
} funupd;

/* A function only the patch has: looked up and logged. */
typedef struct fun_new {
    const char *name;
} funnew;

/* One replaced host variable. */
typedef struct dat_upd {
    const char *name;       /* host symbol */
    qel_u8 *addr;           /* filled in by preparation */
    qel_u8 *dp;             /* the new contents */
    qel_i32 size;           /* bytes replaced */
    void *saved;            /* previous contents while applied */
} datupd;

/* A variable only the patch has: looked up and logged. */
typedef struct dat_new {
    const char *name;
} datnew;

#ifndef __cplusplus
_Static_assert(sizeof(funupd) == 40, "fun_upd layout");
_Static_assert(__builtin_offsetof(funupd, opcode) == 24, "fun_upd layout");
_Static_assert(__builtin_offsetof(funupd, saved) == 32, "fun_upd layout");
_Static_assert(sizeof(datupd) == 40, "dat_upd layout");
_Static_assert(__builtin_offsetof(datupd, size) == 24, "dat_upd layout");
_Static_assert(__builtin_offsetof(datupd, saved) == 32, "dat_upd layout");
#endif

extern funupd qel_update_fu[];
extern const int qel_update_fu_count;
extern funnew qel_update_fn[];
extern const int qel_update_fn_count;
extern datupd qel_update_du[];
extern const int qel_update_du_count;
extern datnew qel_update_dn[];
extern const int qel_update_dn_count;

/* 0 while the patch is not applied, 1 while it is. */
extern int qel_update_patch_installed;

int qel_update_prepare(void);
int qel_update_do_update(void *unused);
int qel_update_do_rollback(void *unused);
int init_module(void);

/* Names built from the patch identifier (the module name). */
#define QEL_KP_CAT2(a, b) a##b
#define QEL_KP_CAT(a, b) QEL_KP_CAT2(a, b)
#define QEL_KP_STR2(x) #x
#define QEL_KP_STR(x) QEL_KP_STR2(x)

#ifdef QEL_PATCH_ID
#define QEL_PATCH_NAME QEL_KP_STR(QEL_PATCH_ID)
/* The replacement of host function fn: fn_patch_<id>. */
#define QEL_PATCHED(fn) QEL_KP_CAT(fn, QEL_KP_CAT(_patch_, QEL_PATCH_ID))
/* The new contents of host variable v: __v_patch_<id>. */
#define QEL_PATCHED_DATA(v) QEL_KP_CAT(__, QEL_PATCHED(v))
int QEL_KP_CAT(qel_update_installed_, QEL_PATCH_ID)(void);
int QEL_KP_CAT(qel_update_install_, QEL_PATCH_ID)(void);
int QEL_KP_CAT(qel_update_uninstall_, QEL_PATCH_ID)(void);
#endif

#ifdef __cplusplus
}
#endif

#endif
