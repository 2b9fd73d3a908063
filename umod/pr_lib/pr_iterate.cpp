// Walking a table's entries, and keeping a table's entries in a local hash cache.

#include <cstdlib>
#include <cstring>

#include "qel_ioctl.h"
#include "qel_osdep.h"
#include "qel_pr.h"

namespace {

// Rounds up to a multiple of eight, so 13 becomes 20 & ~7 = 16 while 16 stays 16. The padding goes
// between an entry's key and its value.
constexpr qel_u32 pad8(qel_u32 n) { return (n + 7u) & ~7u; }

// A cache entry of the given key and value, as one allocation.
pr_cached_entry_t* make_entry(pr_cached_table_t* p, const pr_keyvalue_t* k) {
    std::size_t size = sizeof(pr_cached_entry_t) + pad8(k->keylen) + k->valuelen;
    // Entries come from get_memory and are given back with plain free, both by the delete
    // functions and by find_link for its probe.
    auto* e = static_cast<pr_cached_entry_t*>(get_memory(static_cast<int>(size)));
    e->p = p;
    e->keylen = k->keylen;
    e->valuelen = k->valuelen;
    if (k->keylen) std::memcpy(pr_cached_key(e), k->key, k->keylen);
    // pr_cached_value works out its address from e->keylen, so the length has to be stored before
    // this copy.
    if (k->valuelen) std::memcpy(pr_cached_value(e), k->value, k->valuelen);
    return e;
}

// The hash function takes an entry, not a key and value, so the entry must be filled in before
// this call. A result outside 0..num_buckets-1 stops at the assertion instead of indexing past the
// array.
pr_cached_link_t** bucket_of(pr_cached_table_t* p, pr_cached_entry_t* e) {
    int b = p->hash_func(p->pr_entries.num_buckets, e);
    QEL_ASSERT(0 <= b && b < p->pr_entries.num_buckets);
    return &p->pr_entries.bucket[b];
}

// Finds the entry matching `k`; `link` then points at the link that leads to it.
pr_cached_link_t** find_link(pr_cached_table_t* p, pr_keyvalue_t* k) {
    // hash_func and hash_cmp work on cache entries, so the key and value looked for are first made
    // into a temporary one. The returned link lies in the bucket array or in a cached entry, so it
    // outlives the probe.
    pr_cached_entry_t* probe = make_entry(p, k);
    pr_cached_link_t** link = bucket_of(p, probe);
    while (*link && p->hash_cmp(probe, reinterpret_cast<pr_cached_entry_t*>(*link)) != 0) link = &(*link)->next;
    free(probe);
    return link;
}

int walk_chain(pr_cached_link_t* l, pr_cached_walk_fn walk_cb, void* arg) {
    while (l) {
        pr_cached_link_t* next = l->next;  // the callback may delete the entry
        // A nonzero result ends the walk and is handed to the caller. Because `next` is already
        // held, the callback may delete the entry it was given but must not delete the one after
        // it.
        if (int r = walk_cb(reinterpret_cast<pr_cached_entry_t*>(l), arg)) return r;
        l = next;
    }
    return 0;
}

// `max` bounds the whole cache, and `over` points at the caller's count of acceptable entries that
// found no room.
struct PopulateCtx {
    pr_cached_table_t* p;
    int max;
    int* over;
};

int populate_one(pr_keyvalue_t* kv, void* arg) {
    auto* c = static_cast<PopulateCtx*>(arg);
    // A null filter accepts everything. Rejected entries are dropped before the size check, so
    // they do not count as over the maximum.
    if (c->p->valid_entry && !c->p->valid_entry(kv)) return 0;
    if (c->p->pr_entries.elm < c->max)
        pr_add_cached_entry(c->p, kv);
    else
        ++*c->over;
    // Returning 0 even when the cache is full keeps the walk going, so the overflow count is
    // complete: from an empty cache with max 2, five acceptable entries leave 2 cached and 3
    // counted.
    return 0;
}

}  // namespace

extern "C" {

// Key and value buffers are reused for each entry, so a callback must copy what it wants to keep.
// A nonzero callback result stops the walk early but still gives PR_SUCCESS.
pr_error_t pr_iterate_open_table(pr_tableid* tableid, pr_transid* transid, pr_iterate_cb_t cb, void* arg) {
    auto* value = static_cast<char*>(get_memoryn(PR_MAX_VALUE_LEN));
    char key[PR_MAX_KEY_LEN];
    pr_error_t e = pr_reset_key_ctr(transid, tableid);
    while (e == PR_SUCCESS) {
        qel_u32 keylen = 0;
        e = pr_read_next_key(transid, tableid, key, &keylen);
        if (e == PR_NO_MORE_KEYS) {
            e = PR_SUCCESS;
            break;
        }
        if (e != PR_SUCCESS) {
            qel_print("read_next_key failed with %s\n", pr_err_to_string(e));
            break;
        }
        // pr_read_value overwrites this with the stored length, so the full capacity is set again
        // on each turn.
        qel_u32 valuelen = PR_MAX_VALUE_LEN;
        e = pr_read_value(transid, tableid, key, keylen, value, &valuelen);
        if (e != PR_SUCCESS) {
            qel_print("read_value failed with %s\n", pr_err_to_string(e));
            break;
        }
        pr_keyvalue_t kv{tableid, transid, keylen, valuelen, key, value};
        if (cb(&kv, arg) != 0) break;
    }
    free(value);
    return e;
}

// Takes mode 1 or 2 only. The table id is released whether or not the transaction could be
// started, and on success the commit's result is the one returned.
pr_error_t pr_iterate_table(const char* tablename, int mode, pr_iterate_cb_t cb, void* arg) {
    if (mode != 1 && mode != 2) return PR_FAIL;
    pr_tableid tableid;
    pr_error_t e = pr_lookup_table(tablename, mode == 2 ? 3 : 0, &tableid);
    if (e == PR_INVAL_NAME && mode == 1) return PR_SUCCESS;  // no table: nothing to walk
    if (e != PR_SUCCESS) return e;
    pr_transid transid;
    e = pr_start_trans(&tableid, 1, mode, &transid);
    if (e == PR_SUCCESS) {
        e = pr_iterate_open_table(&tableid, &transid, cb, arg);
        if (e == PR_SUCCESS)
            e = pr_commit_trans(&transid);
        else if (mode == 2)
            pr_rollback_trans(&transid);  // a failed walk keeps none of the callbacks' writes
        else
            pr_commit_trans(&transid);
    }
    pr_release_table(&tableid);
    return e;
}

char* pr_cached_key(pr_cached_entry_t* e) { return reinterpret_cast<char*>(e->pr_data); }

char* pr_cached_value(pr_cached_entry_t* e) { return pr_cached_key(e) + pad8(e->keylen); }

// Nothing here clears the bucket array, so the null links that mark empty chains have to come from
// get_memory.
pr_cached_table_t* pr_create_cached_table(int num_buckets, pr_valid_entry_fn valid_entry, pr_hash_fn hash_func,
                                          pr_hash_cmp_fn hash_cmp) {
    QEL_ASSERT(num_buckets > 0);
    auto* p = static_cast<pr_cached_table_t*>(get_memory(sizeof(pr_cached_table_t)));
    p->valid_entry = valid_entry;
    p->hash_func = hash_func;
    p->hash_cmp = hash_cmp;
    p->pr_state = 0;
    p->pr_node = QEL_LOCAL_NODE;
    p->pr_entries.num_buckets = num_buckets;
    p->pr_entries.elm = 0;
    p->pr_entries.bucket =
        static_cast<pr_cached_link_t**>(get_memory(static_cast<int>(sizeof(pr_cached_link_t*) * num_buckets)));
    return p;
}

void pr_free_cached_table(pr_cached_table_t* p) {
    if (!p) return;
    // Entries go first, since they can be reached only through the bucket array.
    pr_delete_all_entries(p);
    free(p->pr_entries.bucket);
    free(p);
}

pr_error_t pr_populate_cache(pr_cached_table_t* p, pr_tableid* tableid, pr_transid* transid, int max_cache_entries,
                             int* entries_cnt_over_max) {
    *entries_cnt_over_max = 0;
    // Entries already cached are kept and count towards the maximum.
    PopulateCtx ctx{p, max_cache_entries, entries_cnt_over_max};
    return pr_iterate_open_table(tableid, transid, populate_one, &ctx);
}

// Does not look for an existing match: a second entry with the same key goes to the front of the
// chain and is the one found until it is deleted.
int pr_add_cached_entry(pr_cached_table_t* p, pr_keyvalue_t* k) {
    pr_cached_entry_t* e = make_entry(p, k);
    pr_cached_link_t** head = bucket_of(p, e);
    e->pr_link.next = *head;
    *head = &e->pr_link;
    ++p->pr_entries.elm;
    return 0;
}

void pr_delete_all_entries(pr_cached_table_t* p) {
    for (int b = 0; b < p->pr_entries.num_buckets; ++b) {
        pr_cached_link_t* l = p->pr_entries.bucket[b];
        while (l) {
            pr_cached_link_t* next = l->next;
            free(l);
            l = next;
        }
        // Clearing the slot and the count leaves an empty table that can be filled again.
        p->pr_entries.bucket[b] = nullptr;
    }
    p->pr_entries.elm = 0;
}

int pr_cached_walk(pr_cached_table_t* p, pr_cached_walk_fn walk_cb, void* arg) {
    for (int b = 0; b < p->pr_entries.num_buckets; ++b)
        if (int r = walk_chain(p->pr_entries.bucket[b], walk_cb, arg)) return r;
    return 0;
}

int pr_cached_walk_bucket(pr_cached_table_t* p, int bucket_num, pr_cached_walk_fn walk_cb, void* arg) {
    // An unknown bucket gives 0, the same as a walk that ran to its end.
    if (bucket_num < 0 || bucket_num >= p->pr_entries.num_buckets) return 0;
    return walk_chain(p->pr_entries.bucket[bucket_num], walk_cb, arg);
}

// Returns 0 when found and 1 when not, with *ret_k null on a miss. The entry still belongs to the
// table, so the caller must not free it.
int pr_find_cached_entry(pr_cached_table_t* p, pr_keyvalue_t* k, pr_cached_entry_t** ret_k) {
    pr_cached_link_t** link = find_link(p, k);
    *ret_k = reinterpret_cast<pr_cached_entry_t*>(*link);
    return *link ? 0 : 1;
}

int pr_delete_cached_entry(pr_cached_table_t* p, pr_keyvalue_t* k) {
    pr_cached_link_t** link = find_link(p, k);
    if (!*link) return 1;
    // `link` may be the bucket slot itself, so removing the first entry of a chain needs no
    // special case.
    pr_cached_link_t* found = *link;
    *link = found->next;
    free(found);
    --p->pr_entries.elm;
    return 0;
}

}  // extern "C"
