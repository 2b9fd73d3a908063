// Hash tables of intrusive records: zr_hash_t (bucket chains plus the
// insertion-order list) and the lighter qel_hash_t.

#include <stdint.h>

#include "qel_hash.h"
#include "qel_osdep.h"

namespace {

/* ---- zr_hash_t ----------------------------------------------------------- */

// Elements start with their bucket link, so a chain link is the element.
zr_dlist_t *bucket_link(void *elm) {
    return static_cast<zr_dlist_t *>(elm);
}

zr_dlist_t *list_link(void *elm) {
    return &static_cast<zr_hash_elm_t *>(elm)->list_link;
}

void *elm_of_list_link(zr_dlist_t *l) {
    return dlist_entry(l, zr_hash_elm_t, list_link);
}

// The chain an element or key belongs to. The hash function is the owner's:
// an index outside the table on either side is caught here, where it is
// computed.
zr_dlist_t *chain_of(zr_hash_t *table, void *elm) {
    // Elements and lookup keys go through the same function, so a key must hash to the same index
    // as the element it is meant to find.
    int index = table->hash_func(table->num_buckets, elm);
    QEL_ASSERT(0 <= index && index < table->num_buckets);
    return &table->bucket[index];
}

// The first element of the key's chain that matches it, or null. Each
// comparison is one step; max_chain keeps the longest walk.
void *lookup(zr_hash_t *table, void *key) {
    zr_dlist_t *head = chain_of(table, key);
    zrhsh_cmp_fnp_t compare = table->hash_compare;
    unsigned int steps = 0;
    void *found = nullptr;
    for (zr_dlist_t *p = head->next; p != head; p = p->next) {
        steps++;
        // The key is the first argument and the element the second; zero means a match.
        if (compare(key, p) == 0) {
            found = p;
            break;
        }
    }
    // The matching comparison counts too: a hit on the third element is 3 steps. This makes even a
    // plain find write to the table, which matters to callers that share it.
    if (steps > table->max_chain) table->max_chain = steps;
    return found;
}

// Returns 0 on success and 1 when the buckets cannot be allocated. In that case the functions and
// the order list are not set up, so the table must not be used.
int table_init(zr_hash_t *table, int size, zrhsh_hash_fnp_t hfnc, zrhsh_cmp_fnp_t hcmp, int wait) {
    table->num_buckets = size;
    table->hash_elm = 0;
    table->max_chain = 0;
    table->bucket_sz = (qel_u32)size * (qel_u32)sizeof(zr_dlist_t);
    table->bucket = static_cast<zr_dlist_t *>(qel_alloc((int)table->bucket_sz, wait, 0));
    if (!table->bucket) return 1;
    for (int b = 0; b < size; b++) dlist_init(&table->bucket[b]);
    table->hash_func = hfnc;
    table->hash_compare = hcmp;
    dlist_init(&table->list);
    return 0;
}

// Tells a chain's end from an element by address alone: a link inside the bucket array is a head.
// The end is exclusive, so with 4 heads of 16 bytes the offsets 0 to 63 count.
bool is_bucket_head(const zr_hash_t *table, const zr_dlist_t *l) {
    uintptr_t first = reinterpret_cast<uintptr_t>(table->bucket);
    uintptr_t at = reinterpret_cast<uintptr_t>(l);
    return at >= first && at < first + table->bucket_sz;
}

// Visits the chain of `head` until `func` answers non-zero or `*left` runs
// out. The next link is read before the call, as `func` may take out the
// element it is given.
int apply_chain(zr_dlist_t *head, zrhsh_apply_fnp_t func, void *arg, unsigned int *left) {
    zr_dlist_t *next;
    for (zr_dlist_t *p = head->next; p != head && *left > 0; p = next) {
        next = p->next;
        // Each visit uses up one of the allowance, so elements that func adds behind the current
        // one cannot keep the walk going for ever.
        --*left;
        if (int r = func(p, arg)) return r;
    }
    return 0;
}

/* ---- qel_hash_t ---------------------------------------------------------- */

// The chain of a computed index. Seen unsigned, a negative index is as far
// out of range as one too large, and fails the same check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
link_ptr_t *qel_chain(qel_hash_t *tab, int index) {
    // With a 32-bit int, -1 becomes 4294967295, which is not below the bucket count.
    unsigned int bucket = (unsigned int)index;
    QEL_ASSERT(bucket < tab->h_num_bucket);
    return &tab->h_bucket[bucket];
}
#pragma GCC diagnostic pop

// The link before the first element of `link`'s chain that matches it, or
// null; counts the walk into h_chain like the zr_hash_t lookups.
link_ptr_t *qel_lookup(qel_hash_t *tab, link_ptr_t *link) {
    // The walk starts at the bucket head, itself a link, so the first element has a link before it
    // like the others and removal needs no special case.
    link_ptr_t *prev = qel_chain(tab, tab->h_func(tab->h_num_bucket, link));
    int steps = 0;
    for (; prev->next; prev = prev->next) {
        steps++;
        if (tab->h_cmp(prev->next, link) == 0) break;
    }
    if (steps > tab->h_chain) tab->h_chain = steps;
    // A walk that ran off the end stands on the last link, whose next is null.
    return prev->next ? prev : nullptr;
}

}  // namespace

extern "C" {

/* ---- zr_hash_t ----------------------------------------------------------- */

void u_hash_init(zr_hash_t *table, int size, zrhsh_hash_fnp_t hfnc, zrhsh_cmp_fnp_t hcmp) {
    // The size is stored before the allocation is tried, so the message can report it after a
    // failure.
    if (table_init(table, size, hfnc, hcmp, 1) != 0)
        qel_panic("Unable to allocate %u bytes", (unsigned)table->bucket_sz);
}

int hash_init_no_wait(zr_hash_t *table, int size, zrhsh_hash_fnp_t hfnc, zrhsh_cmp_fnp_t hcmp) {
    return table_init(table, size, hfnc, hcmp, 0);
}

// With a free_fn, each element is unlinked from its chain before it is handed over, so the
// function may release its memory. Without one the elements are left alone and only the bucket
// array is released.
void hash_free(zr_hash_t *table, zrhsh_free_fnp_t free_fn, int sz) {
    if (free_fn) {
        for (int b = 0; b < table->num_buckets; b++) {
            while (zr_dlist_t *e = dlist_rm_front(&table->bucket[b])) free_fn(e, sz);
        }
    }
    qel_free(table->bucket, (int)table->bucket_sz);
    // An empty table: no order list left pointing at freed elements.
    table->bucket = nullptr;
    // With no buckets left, walks find nothing, and a lookup or an add fails the index check until
    // the table is set up again.
    table->num_buckets = 0;
    table->bucket_sz = 0;
    table->hash_elm = 0;
    table->max_chain = 0;
    dlist_init(&table->list);
}

// Puts the element at the end of its chain and of the order list. Equal keys are not looked for:
// both elements stay, and a lookup meets the one nearer the front of the chain first.
int hash_add(zr_hash_t *table, void *elm) {
    dlist_add_back(chain_of(table, elm), bucket_link(elm));
    dlist_add_back(&table->list, list_link(elm));
    table->hash_elm++;
    return 0;
}

// In front of its chain, the new element hides an older one with an equal key until it is removed.
int hash_add_front(zr_hash_t *table, void *elm) {
    dlist_add_front(chain_of(table, elm), bucket_link(elm));
    dlist_add_front(&table->list, list_link(elm));
    table->hash_elm++;
    return 0;
}

void *hash_find(zr_hash_t *table, void *key) {
    return lookup(table, key);
}

// Removes the first match only; a second element with an equal key stays and is found next time.
void *hash_rm(zr_hash_t *table, void *key) {
    void *elm = lookup(table, key);
    if (elm) hash_yank_elm(table, elm);
    return elm;
}

// Unlinks from both the chain and the order list, so it goes with hash_add and hash_add_front. An
// element added by hash_add_elm was not put on the order list and is taken out with hash_rm_elm.
void hash_yank_elm(zr_hash_t *table, void *elm) {
    dlist_rm(bucket_link(elm));
    dlist_rm(list_link(elm));
    table->hash_elm--;
}

void *hash_rm_from_list(zr_hash_t *table) {
    void *elm = hash_peek_from_list(table);
    if (elm) hash_yank_elm(table, elm);
    return elm;
}

void *hash_peek_from_list(zr_hash_t *table) {
    return hash_get_next_from_list(table, nullptr);
}

// A null elm starts at the front of the order list, and null comes back at its end. The element's
// own link is read, so a caller that removes elements while walking must fetch the next one first.
void *hash_get_next_from_list(zr_hash_t *table, void *elm) {
    if (!table) return nullptr;
    zr_dlist_t *next = (elm ? list_link(elm) : &table->list)->next;
    return next == &table->list ? nullptr : elm_of_list_link(next);
}

// Walks the chains instead of the order list, so it also reaches elements added by hash_add_elm. A
// null elm starts at the first bucket.
void *hash_peek_next_elm_in_bucket_order(zr_hash_t *table, void *elm) {
    if (!table) return nullptr;
    int b = 0;
    if (elm) {
        zr_dlist_t *next = bucket_link(elm)->next;
        if (!is_bucket_head(table, next)) return next;
        // The last element of a chain links back to its bucket head, whose place in the array
        // gives the bucket number without hashing again. After the last element of bucket 2, the
        // search goes on from bucket 3.
        b = (int)(next - table->bucket) + 1;
    }
    for (; b < table->num_buckets; b++) {
        if (!dlist_empty(&table->bucket[b])) return table->bucket[b].next;
    }
    return nullptr;
}

// Links the element into its chain only. It is counted and can be looked up, but the functions
// that walk the order list do not see it.
int hash_add_elm(zr_hash_t *table, void *elm) {
    dlist_add_back(chain_of(table, elm), bucket_link(elm));
    table->hash_elm++;
    return 0;
}

int hash_add_elm_front(zr_hash_t *table, void *elm) {
    dlist_add_front(chain_of(table, elm), bucket_link(elm));
    table->hash_elm++;
    return 0;
}

// Leaves the order link alone, so an element added by hash_add would stay on the order list after
// this.
void *hash_rm_elm(zr_hash_t *table, void *key) {
    void *elm = lookup(table, key);
    if (elm) {
        dlist_rm(bucket_link(elm));
        table->hash_elm--;
    }
    return elm;
}

int hash_apply_func(zr_hash_t *table, zrhsh_apply_fnp_t func, void *arg) {
    // Taking the count at the start lets the walk stop once that many elements have been visited:
    // with 3 elements, the last in bucket 10, later buckets are not looked at. A non-zero answer
    // from func stops it earlier and is returned.
    unsigned int left = table->hash_elm;
    for (int b = 0; b < table->num_buckets && left > 0; b++) {
        if (int r = apply_chain(&table->bucket[b], func, arg, &left)) return r;
    }
    return 0;
}

int hash_apply_func_onebucket(zr_hash_t *table, int bucket_num, zrhsh_apply_fnp_t func, void *arg) {
    unsigned int left = table->hash_elm;
    // A bucket number out of range gives 0, the same answer as a chain visited to its end.
    if (left == 0 || bucket_num < 0 || bucket_num >= table->num_buckets) return 0;
    return apply_chain(&table->bucket[bucket_num], func, arg, &left);
}

// Moves the elements for which cmp_func answers zero, in insertion order. They hang on newlst by
// their order link, not their bucket link, so whoever reads newlst must get from that link back to
// the element.
void hash_move_elm_from_list(zr_hash_t *table, zr_dlist_t *newlst, zrhsh_apply_fnp_t cmp_func, void *arg) {
    zr_dlist_t *curr;
    dlist_for_each(curr, &table->list) {
        auto *elm = static_cast<zr_hash_elm_t *>(elm_of_list_link(curr));
        if (cmp_func(elm, arg) != 0) continue;
        zr_dlist_t *prev = curr->prev;
        QEL_ASSERT(prev->next == curr);
        QEL_ASSERT(!dlist_empty(&elm->bucket_link));
        dlist_rm(&elm->bucket_link);
        dlist_rm(curr);
        QEL_ASSERT(prev->next != curr);
        table->hash_elm--;
        dlist_add_back(newlst, curr);
        // The moved link now belongs to newlst, and stepping on from it would carry the loop into
        // that list. Going back to prev makes the next step land on the element that followed.
        curr = prev;
    }
}

unsigned int hash_element_count(zr_hash_t *table) {
    return table->hash_elm;
}

void hash_print(zr_hash_t *table) {
    qel_print("Size: 0x%x, hash_elm: 0x%x, max_chain: 0x%x\n", table->num_buckets, table->hash_elm, table->max_chain);
    for (int b = 0; b < table->num_buckets; b++) {
        if (dlist_empty(&table->bucket[b])) {
            qel_print("<empty>\n");
        } else {
            qel_print("<%5d> ", b);
            dlist_print(&table->bucket[b]);
        }
    }
}

void debug_hash_print(zr_hash_t *table) {
    hash_print(table);
}

/* ---- qel_hash_t ---------------------------------------------------------- */

int qel_hash_init(qel_hash_t *tab, int size, qel_hash_fn_t h_func, qel_hash_cmp_fn_t h_cmp) {
    // The answer is the reverse of hash_init_no_wait: 1 for success, 0 when the allocation fails.
    tab->h_num_bucket = size;
    tab->h_elm = 0;
    tab->h_chain = 0;
    tab->h_func = h_func;
    tab->h_cmp = h_cmp;
    tab->h_bucket = static_cast<link_ptr_t *>(qel_alloc(size * (int)sizeof(link_ptr_t), 1, 0));
    if (!tab->h_bucket) return 0;
    for (int b = 0; b < size; b++) elist_init(&tab->h_bucket[b]);
    return 1;
}

void qel_hash_free(qel_hash_t *tab, qel_hash_free_fn_t free_fn, int sz) {
    if (free_fn) {
        for (int b = 0; b < tab->h_num_bucket; b++) {
            while (link_ptr_t *e = elist_rm_front(&tab->h_bucket[b])) free_fn(e, sz);
        }
    }
    // The size is worked out from the bucket count, so this must come before the count is cleared.
    qel_free(tab->h_bucket, tab->h_num_bucket * (int)sizeof(link_ptr_t));
    tab->h_bucket = nullptr;
    tab->h_num_bucket = 0;
    tab->h_elm = 0;
}

// Adds at the front without looking for an equal key, so the newest of several equal elements is
// the one found.
void qel_hash_add(qel_hash_t *tab, link_ptr_t *link) {
    elist_add_front(qel_chain(tab, tab->h_func(tab->h_num_bucket, link)), link);
    tab->h_elm++;
}

link_ptr_t *qel_hash_find(qel_hash_t *tab, link_ptr_t *link) {
    link_ptr_t *prev = qel_lookup(tab, link);
    return prev ? prev->next : nullptr;
}

link_ptr_t *qel_hash_rm(qel_hash_t *tab, link_ptr_t *link) {
    link_ptr_t *prev = qel_lookup(tab, link);
    if (!prev) return nullptr;
    link_ptr_t *found = prev->next;
    // The chain is linked one way only, which is why the lookup hands back the link before the
    // match. Clearing the removed link's next keeps it from leading back into the chain.
    prev->next = found->next;
    found->next = nullptr;
    tab->h_elm--;
    return found;
}

// The callback's answer is not looked at, so the walk cannot be stopped early.
void qel_hash_apply_func(qel_hash_t *tab, qel_hash_apply_fn_t func, void *arg) {
    for (int b = 0; b < tab->h_num_bucket; b++) {
        link_ptr_t *next;
        // The next link is read first: `func` may take out its element.
        for (link_ptr_t *p = tab->h_bucket[b].next; p; p = next) {
            next = p->next;
            func(p, arg);
        }
    }
}

// Searches by bare data instead of a link. hash_func must give the index that h_func gave the
// element when it was added, or the wrong chain is searched. retval holds the answer of the last
// comparison and is not written when the chain is empty.
link_ptr_t *qel_hash_find_func(qel_hash_t *tab, int *retval, void *data, qel_hash_data_fn_t hash_func,
                               qel_hash_data_cmp_fn_t cmp_func) {
    link_ptr_t *head = qel_chain(tab, hash_func(tab->h_num_bucket, data));
    int steps = 0;
    link_ptr_t *found = nullptr;
    for (link_ptr_t *p = head->next; p; p = p->next) {
        steps++;
        int r = cmp_func(data, p);
        *retval = r;
        // Only -1 means no match here; other answers, 0 among them, end the search with this
        // element.
        if (r != -1) {
            found = p;
            break;
        }
    }
    if (steps > tab->h_chain) tab->h_chain = steps;
    return found;
}

// Sorts an array of pointers to the elements; the chains stay as they are. A caller's result array
// must have room for h_elm pointers. Without one a temporary array is used, and the order reaches
// the caller only through sort_cb.
void qel_hash_sort(qel_hash_t *tab, link_ptr_t **result, void *arg, qel_hash_sort_fn_t sort_fn,
                   qel_hash_sort_cb_t sort_cb, int (*cmp_func)(const void *, const void *)) {
    // In these cases result is left unwritten and sort_cb is not called.
    if (!sort_fn || tab->h_elm <= 0) return;
    int bytes = tab->h_elm * (int)sizeof(link_ptr_t *);
    link_ptr_t **arr = result ? result : static_cast<link_ptr_t **>(qel_alloc(bytes, 1, 0));
    if (!arr) qel_panic("Unable to allocate %u bytes", (unsigned)bytes);
    int n = 0;
    for (int b = 0; b < tab->h_num_bucket; b++) {
        // The bound on n keeps the writes inside an array sized from h_elm.
        for (link_ptr_t *p = tab->h_bucket[b].next; p && n < tab->h_elm; p = p->next) arr[n++] = p;
    }
    // The items being sorted are pointers, so a sort_fn that works like qsort gives cmp_func the
    // addresses of array slots, not of the elements.
    sort_fn(arr, (size_t)n, sizeof(link_ptr_t *), cmp_func);
    if (sort_cb) {
        for (int i = 0; i < n; i++) sort_cb(arr[i], arg);
    }
    if (!result) qel_free(arr, bytes);
}

}  // extern "C"
