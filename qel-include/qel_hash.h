/*
 * Hash tables of intrusive records: the record embeds the table's links and
 * the table never allocates per element. The owner supplies the hash and
 * comparison functions, and guards the table with its own lock.
 *
 * - `zr_hash_t` keeps every element in a bucket chain (for lookup) and in
 *   one table-wide insertion-order list (for ageing and ordered walks), both
 *   doubly linked, and records the longest chain a lookup walked. Its
 *   elements start with a `zr_hash_elm_t`; the `hash_*_elm` forms work on
 *   the chains alone, with elements that start with a `hash_elm_t`.
 * - `qel_hash_t` is lighter: singly linked chains and no order list.
 *
 * A hash function must return a bucket index in [0, number of buckets);
 * any other index panics.
 */
#ifndef QEL_HASH_H
#define QEL_HASH_H

#include <stddef.h>
#include "qel_dlist.h"
#include "qel_list.h"
#include "qel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- zr_hash_t ----------------------------------------------------------- */

/* Bucket index of an element. */
typedef int (*zrhsh_hash_fnp_t)(int num_buckets, void *elm);
/* 0 when `candidate` matches `key`. */
typedef int (*zrhsh_cmp_fnp_t)(void *key, void *candidate);
/* Frees an element taken out of a table; `sz` is what the owner passed. */
typedef void (*zrhsh_free_fnp_t)(void *elm, int sz);
/* Visits an element; a non-zero result ends the walk. */
typedef int (*zrhsh_apply_fnp_t)(void *elm, void *arg);

typedef struct zr_hash_elm {
    zr_dlist_t bucket_link;
    zr_dlist_t list_link;
} zr_hash_elm_t;

typedef struct hash_elm {
    zr_dlist_t bucket_link;
} hash_elm_t;

typedef struct zr_hash {
    zr_dlist_t list;    /* insertion order of all elements */
    zr_dlist_t *bucket; /* num_buckets chain heads */
    int num_buckets;
    unsigned int hash_elm;  /* elements held */
    unsigned int max_chain; /* longest chain walked by a lookup */
    qel_u32 bucket_sz;      /* bytes of the bucket array */
    zrhsh_hash_fnp_t hash_func;
    zrhsh_cmp_fnp_t hash_compare;
} zr_hash_t;

void u_hash_init(zr_hash_t *table, int size, zrhsh_hash_fnp_t hfnc, zrhsh_cmp_fnp_t hcmp);
/* As u_hash_init with an allocation that may fail: 0, or 1 when the bucket
 * array could not be had (the table must not be used then). */
int hash_init_no_wait(zr_hash_t *table, int size, zrhsh_hash_fnp_t hfnc, zrhsh_cmp_fnp_t hcmp);
/* With `free_fn`, takes every element out and hands it to free_fn(elm, sz).
 * Frees the bucket array and leaves an empty table of no buckets. */
void hash_free(zr_hash_t *table, zrhsh_free_fnp_t free_fn, int sz);
/* Appends to the order list and to the back of the chain. */
int hash_add(zr_hash_t *table, void *elm);
/* Puts the element at the front of both. */
int hash_add_front(zr_hash_t *table, void *elm);
void *hash_find(zr_hash_t *table, void *key);
void *hash_rm(zr_hash_t *table, void *key);
/* Takes out an element known to be in the table, without a lookup. */
void hash_yank_elm(zr_hash_t *table, void *elm);
/* The first element of the order list, taken out or not; null if none. */
void *hash_rm_from_list(zr_hash_t *table);
void *hash_peek_from_list(zr_hash_t *table);
/* The element after `elm` in the order list (the first for a null `elm`). */
void *hash_get_next_from_list(zr_hash_t *table, void *elm);
/* The element after `elm` in bucket order (the first for a null `elm`). */
void *hash_peek_next_elm_in_bucket_order(zr_hash_t *table, void *elm);
/* Chain-only forms, for hash_elm_t elements. */
int hash_add_elm(zr_hash_t *table, void *elm);
int hash_add_elm_front(zr_hash_t *table, void *elm);
void *hash_rm_elm(zr_hash_t *table, void *key);
/* Calls func(element, arg) in bucket order until it returns non-zero or as
 * many elements as the table held at the start were visited; `func` may
 * take out the element it is given. Returns the last result of `func`. */
int hash_apply_func(zr_hash_t *table, zrhsh_apply_fnp_t func, void *arg);
/* The same over one bucket; nothing for an empty table or a bucket number
 * out of range. */
int hash_apply_func_onebucket(zr_hash_t *table, int bucket_num, zrhsh_apply_fnp_t func, void *arg);
/* Every element for which cmp_func(element, arg) is 0 leaves the table and
 * its list_link is appended to `newlst`. */
void hash_move_elm_from_list(zr_hash_t *table, zr_dlist_t *newlst, zrhsh_apply_fnp_t cmp_func, void *arg);
unsigned int hash_element_count(zr_hash_t *table);
void hash_print(zr_hash_t *table);
void debug_hash_print(zr_hash_t *table);

/* ---- qel_hash_t ---------------------------------------------------------- */

typedef int (*qel_hash_fn_t)(int num_buckets, link_ptr_t *link);
/* 0 when `candidate` matches `key`. */
typedef int (*qel_hash_cmp_fn_t)(link_ptr_t *candidate, link_ptr_t *key);
typedef void (*qel_hash_free_fn_t)(link_ptr_t *elm, int sz);
/* Visits an element; the result does not end the walk. */
typedef int (*qel_hash_apply_fn_t)(link_ptr_t *elm, void *arg);
/* Bucket of a lookup datum, for qel_hash_find_func. */
typedef int (*qel_hash_data_fn_t)(int num_buckets, void *data);
/* -1: go on; anything else ends the walk at this element. */
typedef int (*qel_hash_data_cmp_fn_t)(void *data, link_ptr_t *elm);
/* A sorter shaped like the standard library's quicksort. */
typedef void (*qel_hash_sort_fn_t)(void *base, size_t count, size_t size, int (*cmp)(const void *, const void *));
typedef void (*qel_hash_sort_cb_t)(link_ptr_t *elm, void *arg);

typedef struct qel_hash {
    int h_num_bucket;
    int h_elm;   /* elements held */
    int h_chain; /* longest chain walked by a lookup */
    qel_hash_fn_t h_func;
    qel_hash_cmp_fn_t h_cmp;
    link_ptr_t *h_bucket; /* h_num_bucket chain heads */
} qel_hash_t;

/* 1, or 0 when the bucket array could not be had. */
int qel_hash_init(qel_hash_t *tab, int size, qel_hash_fn_t h_func, qel_hash_cmp_fn_t h_cmp);
/* With `free_fn`, takes every element out and hands it to free_fn(elm, sz).
 * Frees the bucket array and leaves an empty table of no buckets. */
void qel_hash_free(qel_hash_t *tab, qel_hash_free_fn_t free_fn, int sz);
/* Pushes at the front of the chain: the newest of equal keys is found first. */
void qel_hash_add(qel_hash_t *tab, link_ptr_t *link);
link_ptr_t *qel_hash_find(qel_hash_t *tab, link_ptr_t *link);
link_ptr_t *qel_hash_rm(qel_hash_t *tab, link_ptr_t *link);
/* Calls func(element, arg) for every element, bucket by bucket; `func` may
 * take out the element it is given. */
void qel_hash_apply_func(qel_hash_t *tab, qel_hash_apply_fn_t func, void *arg);
/* Walks the chain of hash_func(h_num_bucket, data), storing each
 * cmp_func(data, element) in *retval; the first element whose result is not
 * -1, or null. */
link_ptr_t *qel_hash_find_func(qel_hash_t *tab, int *retval, void *data, qel_hash_data_fn_t hash_func,
                               qel_hash_data_cmp_fn_t cmp_func);
/* Gathers every element into `result` (h_elm pointers; allocated here when
 * null), sorts them with sort_fn(array, count, 8, cmp_func) and calls
 * sort_cb(element, arg) in sorted order. Nothing without `sort_fn`. */
void qel_hash_sort(qel_hash_t *tab, link_ptr_t **result, void *arg, qel_hash_sort_fn_t sort_fn,
                   qel_hash_sort_cb_t sort_cb, int (*cmp_func)(const void *, const void *));

#ifdef __cplusplus
}

static_assert(sizeof(zr_hash_elm_t) == 32);
static_assert(offsetof(zr_hash_elm_t, list_link) == 16);
static_assert(offsetof(zr_hash_t, bucket) == 16);
static_assert(offsetof(zr_hash_t, num_buckets) == 24);
static_assert(offsetof(zr_hash_t, hash_elm) == 28);
static_assert(offsetof(zr_hash_t, max_chain) == 32);
static_assert(offsetof(zr_hash_t, bucket_sz) == 36);
static_assert(offsetof(zr_hash_t, hash_func) == 40);
static_assert(offsetof(zr_hash_t, hash_compare) == 48);
static_assert(sizeof(zr_hash_t) == 56);
static_assert(offsetof(qel_hash_t, h_func) == 16);
static_assert(offsetof(qel_hash_t, h_bucket) == 32);
static_assert(sizeof(qel_hash_t) == 40);
#endif

#endif
