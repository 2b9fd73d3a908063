/*
 * Singly linked lists and lists of data pointers.
 *
 * - `zr_slist_root_t`: an intrusive singly linked list with head and tail
 *   pointers (both null when empty). Elements removed by the functions below
 *   get a null `next`.
 * - `link_ptr_t` chains (`elist_*`): a singly linked chain behind a dummy
 *   link whose `next` is the first element; the hash tables' chains.
 * - `list_t`: a list of data pointers whose 16-byte nodes come from a
 *   process-wide pool. The pool grows by 64-byte blocks cut into four nodes
 *   and never shrinks.
 *
 * Only the node pool is thread-safe; every list is guarded by its owner.
 */
#ifndef QEL_LIST_H
#define QEL_LIST_H

#include <stddef.h>
#include "qel_osdep_thread.h"
#include "qel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zr_slist {
    struct zr_slist *next;
} zr_slist_t;

typedef struct zr_slist_root {
    zr_slist_t *head;
    zr_slist_t *tail;
} zr_slist_root_t;

/* A chain head: the chain starts at the head's `next`; null ends it. */
typedef zr_slist_t link_ptr_t;

/* Non-zero when `elm` matches `arg`. */
typedef int (*slist_match_fn_t)(zr_slist_t *elm, void *arg);
/* Order of two elements: negative, 0 or positive. */
typedef int (*slist_cmp_fn_t)(zr_slist_t *a, zr_slist_t *b);
/* 0 when `elm` matches the key `key`. */
typedef int (*elist_cmp_fn_t)(link_ptr_t *elm, link_ptr_t *key);

/* ---- Singly linked with head and tail ----------------------------------- */

void slist_init(zr_slist_root_t *r);
int slist_is_empty(const zr_slist_root_t *r);
void slist_add_front(zr_slist_root_t *r, zr_slist_t *e);
void slist_add_back(zr_slist_root_t *r, zr_slist_t *e);
zr_slist_t *slist_rm_front(zr_slist_root_t *r);
/* Unlinks `e` when it is in the list; returns `e` in every case. */
zr_slist_t *slist_rm(zr_slist_root_t *r, zr_slist_t *e);
/* The first element for which `compare(element, arg)` is non-zero. */
zr_slist_t *slist_rm_matching(zr_slist_root_t *r, slist_match_fn_t compare, void *arg);
zr_slist_t *slist_find_matching(zr_slist_root_t *r, slist_match_fn_t compare, void *arg);
/* Moves every element for which `sel_fn(element, arg)` is exactly 1 to the
 * back of `nlst`; returns how many moved. */
int slist_move_elm(zr_slist_root_t *r, zr_slist_root_t *nlst, slist_match_fn_t sel_fn, void *arg);
/* Appends `old` to `root`; `old` is left empty. */
void slist_join(zr_slist_root_t *root, zr_slist_root_t *old);
/* Ascending insert: after existing equal elements when equal to the last,
 * otherwise before the first element not below it. */
void slist_add_sorted(zr_slist_root_t *r, zr_slist_t *e, slist_cmp_fn_t cmp_fn);
/*
 * Removal inside a walk that tracks the previous element (null at the head):
 * unlinks `*curr`, leaves the previous element in `*curr` (the root itself,
 * seen as a link, when the head went, so the walk's next step reads the new
 * head; `*prev` then becomes null) and returns the removed element.
 */
zr_slist_t *slist_rm_iter(zr_slist_root_t *r, zr_slist_t **curr, zr_slist_t **prev);

/* ---- Chains ------------------------------------------------------------- */

void elist_init(link_ptr_t *h);
int elist_is_empty(const link_ptr_t *h);
void elist_add_front(link_ptr_t *h, link_ptr_t *e);
link_ptr_t *elist_rm_front(link_ptr_t *h);
/* Removes and returns the first element for which `cmp_func(element, e)` is
 * 0, or null. */
link_ptr_t *elist_rm(link_ptr_t *h, link_ptr_t *e, elist_cmp_fn_t cmp_func);

/* ---- Lists of data pointers --------------------------------------------- */

typedef struct list_elm {
    struct list_elm *next;
    void *data;
} list_elm;

/* Order of a new node against an existing one: negative, 0 or positive. */
typedef int (*list_sort_fn_t)(list_elm *new_node, list_elm *existing);
/* 0 when the node's data matches `data`. */
typedef int (*list_cmp_fn_t)(void *node_data, void *data);

typedef struct list {
    list_elm *head;
    list_elm *tail;
    list_sort_fn_t sort_fn; /* null for an unsorted list */
} list_t;

/* The node pool shared by every list_t of the process. */
typedef struct ulst_ctrl {
    int ulst_cnt;              /* free nodes */
    zr_slist_root_t ulst_head; /* the free nodes */
    qel_mutex_t ulst_mtx;
} ulst_ctrl_t;

extern ulst_ctrl_t lst_node;
extern int lst_init; /* 1 once the pool is set up */

/* The first list_init or list_init_sorted of the process sets up the pool. */
void list_init(list_t *l);
void list_init_sorted(list_t *l, list_sort_fn_t sort_fn);
/* On a sorted list both insert in order. */
void list_add_back(list_t *l, void *data);
void list_add_front(list_t *l, void *data);
void list_add_sorted(list_t *l, void *data);
void *list_rm_front(list_t *l);
void *list_peek_front(list_t *l);
/* Identity of the data pointers: 0 when `a` and `b` are the same pointer. */
int list_default_compare(void *a, void *b);
/* The data of the first node for which `cmp(node data, data)` is 0 (with a
 * null `cmp`, the node holding the pointer `data`); null if none. */
void *list_find(list_t *l, void *data, list_cmp_fn_t cmp);
void *list_rm_matching(list_t *l, void *data, list_cmp_fn_t cmp);
/* Appends `old`'s nodes to `root`; `old` is left empty. */
void list_join(list_t *root, list_t *old);
/* Returns every node to the pool; a non-zero `freedata` first frees each
 * non-null data with qel_free(data, freedata). */
void list_free(list_t *l, int freedata);

#ifdef __cplusplus
}

static_assert(sizeof(zr_slist_t) == 8);
static_assert(sizeof(zr_slist_root_t) == 16);
static_assert(sizeof(list_elm) == 16);
static_assert(sizeof(list_t) == 24);
#endif

#endif
