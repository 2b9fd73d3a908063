/*
 * Doubly linked lists: the circular intrusive list with a head
 * (`zr_dlist_t`) and the reader-counted list (`dlist_rw_t`) that many
 * readers walk while a writer waits.
 *
 * A list is a head of type zr_dlist_t; an empty head points to itself both
 * ways. An element embeds a zr_dlist_t. A removed element is re-initialised
 * to point to itself, so an element is linked exactly when dlist_empty() on
 * it is false.
 *
 * Nothing here locks except the reader-counted list: every other list is
 * guarded by its owner.
 */
#ifndef QEL_DLIST_H
#define QEL_DLIST_H

#include <stddef.h>
#include "qel_osdep_thread.h"
#include "qel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zr_dlist {
    struct zr_dlist *next;
    struct zr_dlist *prev;
} zr_dlist_t;

/* Order of two elements: negative, 0 or positive. */
typedef int (*dlist_cmp_fn_t)(zr_dlist_t *a, zr_dlist_t *b);
/* Selects an element: 0 selects it. */
typedef int (*dlist_sel_fn_t)(zr_dlist_t *elm, void *arg);

void dlist_init(zr_dlist_t *l);
int dlist_empty(const zr_dlist_t *l);
/* Inserts `e` after `l` (the head, or any element). */
void dlist_add_front(zr_dlist_t *l, zr_dlist_t *e);
/* Inserts `e` before `l`: at the back when `l` is the head. */
void dlist_add_back(zr_dlist_t *l, zr_dlist_t *e);
/* Unlinks `e` and leaves it self-linked. */
void dlist_rm(zr_dlist_t *e);
/* The first element, or null for a null or empty list. */
zr_dlist_t *dlist_peek_front(zr_dlist_t *l);
zr_dlist_t *dlist_rm_front(zr_dlist_t *l);
/* Appends every element of `list` to `root`; `list` is left empty. */
void dlist_join(zr_dlist_t *root, zr_dlist_t *list);
/* Moves `ptr`, an element of `hdr`, and every element after it into the
 * empty list `res`. Nothing happens when `ptr` is unlinked or is `hdr`.
 * A non-empty `res` is a misuse and panics. */
void dlist_split(zr_dlist_t *hdr, zr_dlist_t *ptr, zr_dlist_t *res);
/* Removal inside a forward walk: unlinks `*ptr` and leaves its predecessor
 * in `*ptr`, so that the walk's next step lands on the former successor. */
void dlist_rm_for_each_loop(zr_dlist_t **ptr);
/* Ascending insert; a new element goes before existing equal ones. */
void dlist_add_sorted(zr_dlist_t *list, zr_dlist_t *e, dlist_cmp_fn_t cmp_fn);
/* Moves every element for which `cmp_func(element, arg)` is 0 to the back of
 * `newlst`, keeping their order. */
void dlist_move_elm(zr_dlist_t *old, zr_dlist_t *newlst, dlist_sel_fn_t cmp_func, void *arg);
/* Prints "%p (%p,%p) ->" (element, next, prev) for each element, then a
 * newline. */
void dlist_print(zr_dlist_t *l);

/* Forward walk over the elements of `head`. */
#define dlist_for_each(pos, head) for ((pos) = (head)->next; (pos) != (head); (pos) = (pos)->next)

/* The record that embeds `ptr` as its field `member`. */
#define dlist_entry(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

/*
 * Reader-counted list. Readers walk without the mutex; a writer takes the
 * mutex and waits until no reader walks, and new readers wait for the writer
 * at their count. The owner supplies the condition variable and the mutex.
 */
typedef struct dlist_rw {
    zr_dlist_t rw_head;
    qel_u16 rw_rd_cnt;  /* readers walking */
    qel_u16 rw_wr_wait; /* writers waiting */
    qel_cv_t *rw_cv;
    qel_mutex_t *rw_mtx;
} dlist_rw_t;

/* Called with the enclosing record of each element; a negative result ends
 * the walk. */
typedef int (*dlist_rw_iter_fn_t)(void *rec, void *arg);

void dlist_rw_init(dlist_rw_t *l, qel_cv_t *cv, qel_mutex_t *mtx);
/* Walks the list as a reader; `offset` is the link's offset in its record. */
void dlist_rw_iter(dlist_rw_t *l, int offset, dlist_rw_iter_fn_t iter_fn, void *arg);
/* Returns holding the list's mutex, once no reader walks the list. */
void dlist_rw_acquire_wrlck(dlist_rw_t *l);
void dlist_rw_release_wrlck(dlist_rw_t *l);

/* The small operations are inlined where they are called; dlist.cpp also
 * defines them out of line. */
#if defined(__GNUC__) && !defined(QEL_DLIST_OUT_OF_LINE)
#define QEL_DLIST_INLINE extern inline __attribute__((gnu_inline))
#include "qel_dlist_inline.h"
#undef QEL_DLIST_INLINE
#endif

#ifdef __cplusplus
}

static_assert(sizeof(zr_dlist_t) == 16);
static_assert(offsetof(dlist_rw_t, rw_rd_cnt) == 16);
static_assert(offsetof(dlist_rw_t, rw_wr_wait) == 18);
static_assert(offsetof(dlist_rw_t, rw_cv) == 24);
static_assert(offsetof(dlist_rw_t, rw_mtx) == 32);
static_assert(sizeof(dlist_rw_t) == 40);
#endif

#endif
