// Hash tables: zr_hash_t with its insertion-order list, and qel_hash_t.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "../../../umod/em_lib/death_report.h"
#include "print_capture.h"
#include "qel_hash.h"
#include "qel_osdep.h"

namespace {

using evtq::assertion_report;

/* ---- zr_hash_t ----------------------------------------------------------- */

struct rec {
    // Must stay the first member: the table hands out element pointers that the tests cast
    // straight to rec, and the moved-list walk casts a zr_hash_elm_t back the same way.
    zr_hash_elm_t h;
    int key;
    // For records from table_fixture::make this is the index in recs, which tells records with
    // equal keys apart. Probes carry -1.
    int id;
};

// A signed modulo: a negative key gives a negative index.
int key_hash(int num_buckets, void *e) {
    // With 4 buckets, keys 1, 5, 9, 13, 17 and 21 all give 1, which is how the tests build one
    // long chain.
    return static_cast<rec *>(e)->key % num_buckets;
}

// Zero means equal, as with memcmp. Only the key is compared, so a probe with any id matches.
int key_cmp(void *key, void *candidate) {
    return static_cast<rec *>(key)->key != static_cast<rec *>(candidate)->key;
}

constexpr int n_buckets = 4;

// Owns both the table and its records. The destructor body frees the table while the records still
// exist, because recs is destroyed only afterwards; hash_free gets no callback, so the unique_ptrs
// alone delete the records. Growth of the vector moves the pointers and not the records, so linked
// addresses stay valid.
struct table_fixture {
    zr_hash_t t;
    std::vector<std::unique_ptr<rec>> recs;
    table_fixture() { u_hash_init(&t, n_buckets, key_hash, key_cmp); }
    ~table_fixture() { hash_free(&t, nullptr, 0); }
    // A new record; not yet in the table.
    rec *make(int key) {
        // The size is read before the push, so the first record gets id 0 and recs[id] is the
        // record itself.
        recs.push_back(std::make_unique<rec>(rec{{}, key, (int)recs.size()}));
        return recs.back().get();
    }
    rec *add(int key) {
        rec *r = make(key);
        EXPECT_EQ(hash_add(&t, r), 0);
        return r;
    }
    // The probe lives on the stack and is never linked; a hit returns the stored record and a miss
    // returns null.
    rec *find(int key) {
        rec probe{{}, key, -1};
        return static_cast<rec *>(hash_find(&t, &probe));
    }
    // The record returned is out of the table but still belongs to recs, so callers must not
    // delete it.
    rec *rm(int key) {
        rec probe{{}, key, -1};
        return static_cast<rec *>(hash_rm(&t, &probe));
    }
    // The ids in insertion order, walking the order list.
    std::vector<int> order() {
        std::vector<int> ids;
        // A null element starts the walk at the front. The limit of 100 ends the loop, and so
        // fails the comparison, if the list were ever linked into a ring without an end.
        for (void *e = hash_get_next_from_list(&t, nullptr); e && ids.size() < 100; e = hash_get_next_from_list(&t, e))
            ids.push_back(static_cast<rec *>(e)->id);
        return ids;
    }
};

// The steps share one table and build on each other: max_chain is a high-water mark that a shorter
// lookup leaves alone, so reordering the rows changes the expected values.
TEST(ZrHash, MaxChainCountsComparisonsOfTheLongestLookup) {
    table_fixture f;
    struct step {
        int key;
        bool found;
        unsigned max_chain;
    };
    const step steps[] = {
        {2, false, 0},   // empty bucket: nothing walked
        {1, true, 1},    // first of its chain
        {9, true, 3},    // third of the chain 1, 5, 9
        {2, false, 3},   // a miss on an empty bucket leaves it
        {13, false, 3},  // a miss walks the three, not the return to the head
        {5, true, 3},
    };
    f.add(1);
    f.add(5);
    f.add(9);
    for (const step &s : steps) {
        SCOPED_TRACE(s.key);
        EXPECT_EQ(f.find(s.key) != nullptr, s.found);
        EXPECT_EQ(f.t.max_chain, s.max_chain);
    }
    // Both keys fall in bucket 1 and make the chain 1, 5, 9, 17, 21. Removing 21 compares five
    // elements and so lifts the mark from 3 to 5.
    f.add(17);
    f.add(21);
    EXPECT_NE(f.rm(21), nullptr);
    EXPECT_EQ(f.t.max_chain, 5u) << "removal looks up the same way";
}

// Two records with the same key show which one comes out first: hash_add keeps the older in front,
// hash_add_front the newer. The same order must hold in the bucket chain and in the order list, so
// each case runs once by key and once by popping.
TEST(ZrHash, EqualKeysAndTheOrderList) {
    struct order_case {
        const char *what;
        int (*add)(zr_hash_t *, void *);
        int found_first;  // id found (and popped from the order list) first
    };
    const order_case cases[] = {
        {"hash_add", hash_add, 0},
        {"hash_add_front", hash_add_front, 1},
    };
    for (const order_case &c : cases) {
        SCOPED_TRACE(c.what);
        for (bool pop : {false, true}) {
            // A fresh fixture for each run restarts the ids at 0, so a has id 0 and b has id 1,
            // the values found_first refers to.
            table_fixture f;
            rec *a = f.make(7);
            rec *b = f.make(7);
            c.add(&f.t, a);
            c.add(&f.t, b);
            EXPECT_EQ(hash_element_count(&f.t), 2u);
            rec *first = c.found_first == 0 ? a : b;
            rec *second = first == a ? b : a;
            // Popping from the order list must take the record out of its chain as well; the count
            // and the lookup after the branches check that.
            if (pop) {
                EXPECT_EQ(hash_rm_from_list(&f.t), first);
                EXPECT_EQ(hash_rm_from_list(&f.t), second);
                EXPECT_EQ(hash_rm_from_list(&f.t), nullptr);
            } else {
                EXPECT_EQ(f.find(7), first);
                EXPECT_EQ(f.rm(7), first);
                // A removed record has both links reset to empty, so it can be seen to be on
                // neither list.
                EXPECT_TRUE(dlist_empty(&first->h.bucket_link) && dlist_empty(&first->h.list_link));
                EXPECT_EQ(f.find(7), second);
                EXPECT_EQ(f.rm(7), second);
                EXPECT_EQ(f.rm(7), nullptr);
            }
            EXPECT_EQ(hash_element_count(&f.t), 0u);
            EXPECT_EQ(f.find(7), nullptr);
        }
    }
}

TEST(ZrHash, OrderListWalks) {
    table_fixture f;
    // An empty table, and for the walk even a null table, answers null instead of failing.
    EXPECT_EQ(hash_get_next_from_list(&f.t, nullptr), nullptr);
    EXPECT_EQ(hash_peek_from_list(&f.t), nullptr);
    EXPECT_EQ(hash_rm_from_list(&f.t), nullptr);
    EXPECT_EQ(hash_get_next_from_list(nullptr, nullptr), nullptr);
    f.add(3);
    rec *last = f.add(8);
    hash_add_front(&f.t, f.make(2));
    // Keys 3 and 8 were appended as ids 0 and 1, then key 2 went to the front as id 2, hence 2, 0,
    // 1.
    EXPECT_EQ(f.order(), (std::vector<int>{2, 0, 1}));
    EXPECT_EQ(hash_peek_from_list(&f.t), f.recs[2].get());
    EXPECT_EQ(hash_get_next_from_list(&f.t, last), nullptr);
    // Takes the record out by its address, without a lookup. It has to leave the chain and the
    // order list together, so the order, the count and a find of key 3 are all checked.
    hash_yank_elm(&f.t, f.recs[0].get());
    EXPECT_EQ(f.order(), (std::vector<int>{2, 1}));
    EXPECT_EQ(hash_element_count(&f.t), 2u);
    EXPECT_EQ(f.find(3), nullptr);
}

TEST(ZrHash, BucketOrderWalkSkipsEmptyBuckets) {
    table_fixture f;
    EXPECT_EQ(hash_peek_next_elm_in_bucket_order(&f.t, nullptr), nullptr);
    for (int key : {6, 3, 2, 7, 10})  // buckets 2, 3, 2, 3, 2; 0 and 1 empty
        f.add(key);
    std::vector<int> keys;
    for (void *e = hash_peek_next_elm_in_bucket_order(&f.t, nullptr); e && keys.size() < 10;
         e = hash_peek_next_elm_in_bucket_order(&f.t, e))
        keys.push_back(static_cast<rec *>(e)->key);
    // Buckets come in rising order, and within a bucket the elements keep their order of
    // insertion: 6, 2, 10 from bucket 2, then 3, 7 from bucket 3.
    EXPECT_EQ(keys, (std::vector<int>{6, 2, 10, 3, 7}));
    EXPECT_EQ(hash_peek_next_elm_in_bucket_order(nullptr, nullptr), nullptr);
}

// Passed to visit through the void pointer of the apply functions. It records the visited keys and
// also selects what visit does to the table during the walk.
struct visit_log {
    zr_hash_t *t;
    std::vector<int> keys;
    int stop_after = 0;  // non-zero result after this many visits
    bool yank = false;   // take out each visited element
    rec *extra = nullptr;
};

int visit(void *e, void *arg) {
    auto *v = static_cast<visit_log *>(arg);
    // The key is noted first because the yank branch below deletes the record.
    v->keys.push_back(static_cast<rec *>(e)->key);
    if (v->yank) {
        // Unlinks before deleting, so that the table never holds a freed record. This branch needs
        // records made with plain new; those of table_fixture would be deleted twice.
        hash_yank_elm(v->t, e);
        delete static_cast<rec *>(e);
    }
    if (v->extra) {  // every visit adds one more element to its own bucket
        hash_add(v->t, v->extra);
        // Cleared after the first use, so one walk links the extra record once and not again on
        // each later visit.
        v->extra = nullptr;
    }
    // With stop_after 0 the walk runs to its end. Otherwise the visit that reaches the limit
    // returns 7, a value the caller can recognise as the result of the apply function.
    return v->stop_after && (int)v->keys.size() >= v->stop_after ? 7 : 0;
}

TEST(ZrHash, ApplyVisitsInBucketOrderAndStopsOnNonZero) {
    table_fixture f;
    for (int key : {5, 4, 1, 6}) f.add(key);
    visit_log all{&f.t, {}};
    EXPECT_EQ(hash_apply_func(&f.t, visit, &all), 0);
    // Keys 5, 4, 1, 6 hash to buckets 1, 0, 1, 2, so key 4 is visited first, then 5 and 1 in
    // insertion order, then 6.
    EXPECT_EQ(all.keys, (std::vector<int>{4, 5, 1, 6}));

    visit_log first{&f.t, {}, 1};
    EXPECT_EQ(hash_apply_func(&f.t, visit, &first), 7);
    EXPECT_EQ(first.keys, (std::vector<int>{4}));

    // An element added during the walk does not stretch it past the count
    // held at its start.
    visit_log adding{&f.t, {}};
    // Key 9 enters bucket 1 during the visit of key 4, ahead of the walk. The table then holds
    // five elements, yet only four visits take place. Which four is left unchecked.
    adding.extra = f.make(9);
    hash_apply_func(&f.t, visit, &adding);
    EXPECT_EQ(adding.keys.size(), 4u);
    EXPECT_EQ(hash_element_count(&f.t), 5u);
}

TEST(ZrHash, ApplyMayRemoveEveryElement) {
    zr_hash_t t;
    u_hash_init(&t, n_buckets, key_hash, key_cmp);
    // No fixture here, since the callback itself deletes the records.
    for (int key = 0; key < 11; key++) hash_add(&t, new rec{{}, key, key});
    visit_log v{&t, {}};
    v.yank = true;  // each visited record is taken out and freed
    EXPECT_EQ(hash_apply_func(&t, visit, &v), 0);
    // The count falls with every visit, but all 11 elements held at the start must still be
    // reached.
    EXPECT_EQ(v.keys.size(), 11u);
    EXPECT_EQ(hash_element_count(&t), 0u);
    EXPECT_EQ(hash_peek_from_list(&t), nullptr);
    hash_free(&t, nullptr, 0);
}

TEST(ZrHash, ApplyOnOneBucket) {
    table_fixture f;
    visit_log none{&f.t, {}};
    EXPECT_EQ(hash_apply_func_onebucket(&f.t, 1, visit, &none), 0) << "empty table";
    for (int key : {1, 5, 2, 9}) f.add(key);
    // Indexes -1, 4 and 5 lie outside the table and are ignored without a panic, unlike a bad
    // index from the hash function. Index 0 is valid, but none of the keys 1, 5, 2, 9 falls there.
    for (int b : {-1, n_buckets, n_buckets + 1, 0}) hash_apply_func_onebucket(&f.t, b, visit, &none);
    EXPECT_TRUE(none.keys.empty());
    visit_log one{&f.t, {}};
    hash_apply_func_onebucket(&f.t, 1, visit, &one);
    EXPECT_EQ(one.keys, (std::vector<int>{1, 5, 9}));
}

TEST(ZrHash, MoveFromListTakesSelectedElementsOut) {
    table_fixture f;
    for (int key : {1, 2, 3, 4, 5, 6}) f.add(key);
    zr_dlist_t moved;
    dlist_init(&moved);
    // The callback selects an element by returning 0, so key % 2 picks the even keys. Selected
    // elements leave their chains and the order list and are relinked on the caller's list, which
    // must be initialised beforehand.
    hash_move_elm_from_list(
        &f.t, &moved, [](void *e, void *) { return static_cast<rec *>(e)->key % 2; }, nullptr);
    std::vector<int> keys;
    zr_dlist_t *p;
    // Moved elements hang on the caller's list by list_link, so the walk goes from that link to
    // the zr_hash_elm_t and from there to the rec around it.
    dlist_for_each(p, &moved) keys.push_back(reinterpret_cast<rec *>(dlist_entry(p, zr_hash_elm_t, list_link))->key);
    EXPECT_EQ(keys, (std::vector<int>{2, 4, 6}));
    EXPECT_EQ(hash_element_count(&f.t), 3u);
    EXPECT_EQ(f.find(4), nullptr);
    EXPECT_NE(f.find(3), nullptr);
    // The odd keys 1, 3 and 5 had ids 0, 2 and 4 and keep their relative order.
    EXPECT_EQ(f.order(), (std::vector<int>{0, 2, 4}));
    // Empties the local list only; the records still belong to f.recs.
    while (dlist_rm_front(&moved))
        ;
}

TEST(ZrHash, MoveFromListChecksTheBucketLink) {
    // The statement runs in a child process, so the deliberately damaged table exists only there.
    // The report has to go to stderr because that is where EXPECT_DEATH looks for the text.
    EXPECT_DEATH(
        {
            report_to_stderr();
            table_fixture f;
            rec *r = f.add(1);
            dlist_rm(&r->h.bucket_link);  // on the order list, in no chain
            zr_dlist_t moved;
            dlist_init(&moved);
            hash_move_elm_from_list(
                &f.t, &moved, [](void *, void *) { return 0; }, nullptr);
        },
        assertion_report("!dlist_empty(&elm->bucket_link)", "hash"));
}

// Embeds hash_elm_t where rec embeds zr_hash_elm_t, and is added and removed only through the _elm
// functions. As in rec, the header has to come first for the casts to work.
struct brec {
    hash_elm_t h;
    int key;
};

int bkey_hash(int num_buckets, void *e) {
    return static_cast<brec *>(e)->key % num_buckets;
}

int bkey_cmp(void *key, void *candidate) {
    return static_cast<brec *>(key)->key != static_cast<brec *>(candidate)->key;
}

TEST(ZrHash, ChainOnlyFormsLeaveTheOrderListAlone) {
    zr_hash_t t;
    u_hash_init(&t, n_buckets, bkey_hash, bkey_cmp);
    // Keys 6 and 2 both fall in bucket 2. Adding c at the front gives the chain c, a, b, so a
    // lookup of key 6 passes c and stops at a, the older of the equal pair.
    brec a{{}, 6}, b{{}, 6}, c{{}, 2}, probe{{}, 6};
    hash_add_elm(&t, &a);
    hash_add_elm(&t, &b);
    hash_add_elm_front(&t, &c);
    EXPECT_EQ(hash_element_count(&t), 3u);
    EXPECT_TRUE(dlist_empty(&t.list));
    EXPECT_EQ(hash_find(&t, &probe), &a);
    EXPECT_EQ(hash_find(&t, &c), &c);
    EXPECT_EQ(hash_rm_elm(&t, &probe), &a);
    EXPECT_EQ(hash_rm_elm(&t, &probe), &b);
    EXPECT_EQ(hash_rm_elm(&t, &probe), nullptr);
    EXPECT_EQ(hash_element_count(&t), 1u);
    // c is still linked at this point. With no callback the table lets go of it without trying to
    // free a stack object.
    hash_free(&t, nullptr, 0);
}

// At namespace scope because the free callbacks are lambdas without captures, as plain function
// pointers require. Each test that uses it sets it to 0 first.
int freed_bytes;

TEST(ZrHash, FreeLeavesAnEmptyTable) {
    zr_hash_t t;
    u_hash_init(&t, n_buckets, key_hash, key_cmp);
    for (int key = 0; key < 6; key++) hash_add(&t, new rec{{}, key, key});
    freed_bytes = 0;
    // The last argument is passed on to the callback with every element, so six calls add up to
    // six times the record size.
    hash_free(
        &t,
        [](void *e, int sz) {
            delete static_cast<rec *>(e);
            freed_bytes += sz;
        },
        (int)sizeof(rec));
    EXPECT_EQ(freed_bytes, 6 * (int)sizeof(rec));
    EXPECT_EQ(hash_element_count(&t), 0u);
    // The bucket array is gone, so the calls that follow must answer "empty" without indexing into
    // it.
    EXPECT_EQ(t.bucket, nullptr);
    // Nothing reaches the freed elements through the order list.
    EXPECT_EQ(hash_peek_from_list(&t), nullptr);
    EXPECT_EQ(hash_rm_from_list(&t), nullptr);
    EXPECT_EQ(hash_get_next_from_list(&t, nullptr), nullptr);
    EXPECT_EQ(hash_peek_next_elm_in_bucket_order(&t, nullptr), nullptr);
    visit_log v{&t, {}};
    EXPECT_EQ(hash_apply_func(&t, visit, &v), 0);
    EXPECT_TRUE(v.keys.empty());
}

TEST(ZrHash, InitWithoutWaitingReportsAMissingBucketArray) {
    zr_hash_t t;
    EXPECT_EQ(hash_init_no_wait(&t, 8, key_hash, key_cmp), 0);
    // 8 buckets at 16 bytes each make 128, so bucket_sz is a size in bytes and not a number of
    // buckets.
    EXPECT_EQ(t.bucket_sz, 128u);
    hash_free(&t, nullptr, 0);
    // A negative bucket count gives the failure result 1 where success is 0. Nothing was set up,
    // so no hash_free follows.
    EXPECT_EQ(hash_init_no_wait(&t, -1, key_hash, key_cmp), 1);
}

TEST(ZrHash, IndexOutsideTheTablePanicsOnEitherSide) {
    struct op {
        const char *what;
        void (*act)(zr_hash_t *, void *);
    };
    const op ops[] = {
        {"hash_add", [](zr_hash_t *t, void *e) { hash_add(t, e); }},
        {"hash_add_front", [](zr_hash_t *t, void *e) { hash_add_front(t, e); }},
        {"hash_find", [](zr_hash_t *t, void *e) { hash_find(t, e); }},
        {"hash_rm", [](zr_hash_t *t, void *e) { hash_rm(t, e); }},
        {"hash_add_elm", [](zr_hash_t *t, void *e) { hash_add_elm(t, e); }},
        {"hash_add_elm_front", [](zr_hash_t *t, void *e) { hash_add_elm_front(t, e); }},
        {"hash_rm_elm", [](zr_hash_t *t, void *e) { hash_rm_elm(t, e); }},
    };
    for (const op &o : ops) {
        for (int key : {-3, 7}) {  // index -3 and, over an unchecked modulo, 7
            SCOPED_TRACE(::testing::Message() << o.what << " key " << key);
            zr_hash_t t;
            // The hash function returns the key unreduced, so -3 and 7 reach the table as indexes
            // while only 0 to 3 are valid.
            u_hash_init(
                &t, n_buckets, [](int, void *e) { return static_cast<rec *>(e)->key; }, key_cmp);
            rec r{{}, key, 0};
            // Each operation panics in a child process. The table in the parent stays empty and
            // can be freed normally.
            EXPECT_DEATH(
                {
                    report_to_stderr();
                    o.act(&t, &r);
                },
                assertion_report("0 <= index && index < table->num_buckets", "hash"));
            hash_free(&t, nullptr, 0);
        }
    }
}

TEST(ZrHash, PrintShowsEveryBucket) {
    table_fixture f;
    rec *a = f.add(1);
    rec *b = f.add(5);
    std::string out = untimed_output([&] { hash_print(&f.t); });
    // The header numbers are in hexadecimal. max_chain is still 0 because adding does not count as
    // a lookup. Keys 1 and 5 share the line of bucket 1 and the other three buckets print as
    // empty. The element text depends on the links of this run, so it is built from the records.
    EXPECT_EQ(out, "Size: 0x4, hash_elm: 0x2, max_chain: 0x0\n<empty>\n<    1> " + dlist_elm_text(&a->h.bucket_link) +
                       dlist_elm_text(&b->h.bucket_link) + "\n<empty>\n<empty>\n");
}

/* ---- qel_hash_t ---------------------------------------------------------- */

struct qrec {
    // Must stay first: callbacks and lookups deal in link_ptr_t pointers that are cast directly to
    // qrec.
    link_ptr_t link;
    int key;
    int id;
};

int qkey(link_ptr_t *l) {
    return reinterpret_cast<qrec *>(l)->key;
}

int q_hash(int num_buckets, link_ptr_t *l) {
    return qkey(l) % num_buckets;
}

// The candidate comes first here and the key second, the reverse of key_cmp. An equality test does
// not notice, but an ordering comparison would.
int q_cmp(link_ptr_t *candidate, link_ptr_t *key) {
    return qkey(candidate) != qkey(key);
}

struct qel_fixture {
    qel_hash_t t;
    std::vector<std::unique_ptr<qrec>> recs;
    // This init returns 1 for success and 0 for failure, the opposite of hash_init_no_wait.
    qel_fixture() { EXPECT_EQ(qel_hash_init(&t, n_buckets, q_hash, q_cmp), 1); }
    // Runs before recs is destroyed. Without a callback the records are left to their unique_ptrs.
    ~qel_fixture() { qel_hash_free(&t, nullptr, 0); }
    qrec *add(int key) {
        recs.push_back(std::make_unique<qrec>(qrec{{}, key, (int)recs.size()}));
        qel_hash_add(&t, &recs.back()->link);
        return recs.back().get();
    }
    qrec *find(int key) {
        qrec probe{{}, key, -1};
        return reinterpret_cast<qrec *>(qel_hash_find(&t, &probe.link));
    }
    qrec *rm(int key) {
        qrec probe{{}, key, -1};
        return reinterpret_cast<qrec *>(qel_hash_rm(&t, &probe.link));
    }
};

// Unlike hash_add, qel_hash_add puts the new element at the head of its chain, so a lookup of a
// repeated key gives the latest one and removal works back to the oldest.
TEST(QelHash, NewestOfEqualKeysFirst) {
    qel_fixture f;
    qrec *older = f.add(6);
    qrec *newer = f.add(6);
    f.add(2);
    EXPECT_EQ(f.t.h_elm, 3);
    EXPECT_EQ(f.find(6), newer);
    EXPECT_EQ(f.t.h_chain, 2) << "the chain is 2, 6, 6 with the newest first";
    EXPECT_EQ(f.rm(6), newer);
    EXPECT_EQ(f.rm(6), older);
    EXPECT_EQ(f.rm(6), nullptr);
    EXPECT_EQ(f.find(6), nullptr);
    EXPECT_EQ(f.t.h_elm, 1);
    EXPECT_EQ(f.find(3), nullptr);
}

// Hashes the caller's datum and not an element: the find_func form takes any pointer and hands it
// to both callbacks.
int q_data_hash(int num_buckets, void *data) {
    return *static_cast<int *>(data) % num_buckets;
}

// Sends every datum to bucket 0. With a real modulo the datum 6 would go to bucket 2 and never
// meet the chain 4, 8, 12.
int first_bucket(int, void *) {
    return 0;
}

TEST(QelHash, FindFuncWalksWhileTheComparisonSaysGoOn) {
    qel_fixture f;
    // Added in falling order because each new element goes to the head; the chain then reads 4, 8,
    // 12, the rising order the comparison relies on.
    for (int key : {12, 8, 4})  // bucket 0 holds 4, 8, 12
        f.add(key);
    // -1 (go on) below the datum; then 0 when equal, 1 at the insertion point.
    auto cmp = [](void *data, link_ptr_t *e) {
        int d = *static_cast<int *>(data);
        return qkey(e) < d ? -1 : qkey(e) == d ? 0 : 1;
    };
    struct find_case {
        int data;
        int key_found;  // -1 none
        int retval;
    };
    // For datum 6, element 4 gives -1 and the walk goes on, then 8 gives 1 and is returned. For 0
    // the walk stops at 4 at once. For 16 all three give -1, so the result is null and retval
    // keeps the last -1.
    const find_case cases[] = {{8, 8, 0}, {6, 8, 1}, {0, 4, 1}, {16, -1, -1}};
    for (const find_case &c : cases) {
        SCOPED_TRACE(c.data);
        // 99 is a value the comparison never returns, so the check shows that retval was really
        // written.
        int retval = 99;
        int data = c.data;
        link_ptr_t *e = qel_hash_find_func(&f.t, &retval, &data, first_bucket, cmp);
        EXPECT_EQ(e ? qkey(e) : -1, c.key_found);
        EXPECT_EQ(retval, c.retval);
    }
    // 5 % 4 selects bucket 1, which is empty, so there is no element to compare and the result is
    // null.
    int data = 5;
    int retval = 99;
    EXPECT_EQ(qel_hash_find_func(&f.t, &retval, &data, q_data_hash, [](void *, link_ptr_t *) { return 99; }), nullptr)
        << "empty chain";
    EXPECT_EQ(retval, 99);
}

TEST(QelHash, ApplyMayRemoveEveryElement) {
    qel_hash_t t;
    ASSERT_EQ(qel_hash_init(&t, n_buckets, q_hash, q_cmp), 1);
    for (int key = 0; key < 11; key++) qel_hash_add(&t, &(new qrec{{}, key, key})->link);
    struct ctx {
        qel_hash_t *t;
        int visited;
    } c{&t, 0};
    // The callback removes and deletes the element it is given, so the walk must not touch that
    // element once the callback has returned.
    qel_hash_apply_func(
        &t,
        [](link_ptr_t *e, void *arg) {
            auto *c = static_cast<ctx *>(arg);
            c->visited++;
            // The element serves as its own key. The lookup finds exactly this one because the
            // keys 0 to 10 are distinct; with equal keys it would return the newest of them.
            EXPECT_EQ(qel_hash_rm(c->t, e), e);
            delete reinterpret_cast<qrec *>(e);
            return 0;
        },
        &c);
    EXPECT_EQ(c.visited, 11);
    EXPECT_EQ(t.h_elm, 0);
    qel_hash_free(&t, nullptr, 0);
}

// qsort passes pointers to array slots, and each slot holds a link_ptr_t pointer, hence the extra
// dereference before the key is read.
int by_key(const void *a, const void *b) {
    return qkey(*static_cast<link_ptr_t *const *>(a)) - qkey(*static_cast<link_ptr_t *const *>(b));
}

TEST(QelHash, SortHandsTheElementsInOrder) {
    qel_fixture f;
    for (int key : {9, 2, 7, 4, 1}) f.add(key);
    for (bool own_array : {false, true}) {
        SCOPED_TRACE(own_array);
        std::vector<int> keys;
        // One slot for each of the five elements in the table; a caller's array needs at least
        // that many.
        std::vector<link_ptr_t *> result(5);
        // The sort function is a parameter with the signature of qsort. The elements are collected
        // in an array, sorted, and handed to the callback one by one. With a null array the
        // function finds its own room; otherwise the caller's array is filled.
        qel_hash_sort(
            &f.t, own_array ? result.data() : nullptr, &keys, qsort,
            [](link_ptr_t *e, void *arg) { static_cast<std::vector<int> *>(arg)->push_back(qkey(e)); }, by_key);
        EXPECT_EQ(keys, (std::vector<int>{1, 2, 4, 7, 9}));
        // A caller's array still holds the sorted pointers after the call, so its first slot is
        // the smallest key.
        if (own_array) {
            EXPECT_EQ(qkey(result[0]), 1);
        }
    }
    std::vector<int> none;
    // Without a sort function no element reaches the callback, although the table still holds
    // five.
    qel_hash_sort(
        &f.t, nullptr, &none, nullptr,
        [](link_ptr_t *e, void *arg) { static_cast<std::vector<int> *>(arg)->push_back(qkey(e)); }, by_key);
    EXPECT_TRUE(none.empty());
}

TEST(QelHash, FreeHandsEveryElementOver) {
    qel_hash_t t;
    ASSERT_EQ(qel_hash_init(&t, n_buckets, q_hash, q_cmp), 1);
    for (int key = 0; key < 6; key++) qel_hash_add(&t, &(new qrec{{}, key, key})->link);
    freed_bytes = 0;
    qel_hash_free(
        &t,
        [](link_ptr_t *e, int sz) {
            delete reinterpret_cast<qrec *>(e);
            freed_bytes += sz;
        },
        (int)sizeof(qrec));
    EXPECT_EQ(freed_bytes, 6 * (int)sizeof(qrec));
    // The freed table reports no elements and has no bucket array left.
    EXPECT_EQ(t.h_elm, 0);
    EXPECT_EQ(t.h_bucket, nullptr);
    // A negative bucket count makes the init fail with 0, so there is nothing to free afterwards.
    EXPECT_EQ(qel_hash_init(&t, -1, q_hash, q_cmp), 0);
}

TEST(QelHash, IndexOutsideTheTablePanicsOnEitherSide) {
    struct op {
        const char *what;
        void (*act)(qel_hash_t *, link_ptr_t *);
    };
    const op ops[] = {
        {"qel_hash_add", [](qel_hash_t *t, link_ptr_t *e) { qel_hash_add(t, e); }},
        {"qel_hash_find", [](qel_hash_t *t, link_ptr_t *e) { qel_hash_find(t, e); }},
        {"qel_hash_rm", [](qel_hash_t *t, link_ptr_t *e) { qel_hash_rm(t, e); }},
        {"qel_hash_find_func",
         [](qel_hash_t *t, link_ptr_t *e) {
             int r;
             // The element itself is passed as the datum, so the hash callback can cast it back
             // and return its key as the raw index.
             qel_hash_find_func(
                 t, &r, e, [](int, void *d) { return qkey(static_cast<link_ptr_t *>(d)); },
                 [](void *, link_ptr_t *) { return 0; });
         }},
    };
    for (const op &o : ops) {
        for (int key : {-3, 7}) {
            SCOPED_TRACE(::testing::Message() << o.what << " key " << key);
            qel_hash_t t;
            ASSERT_EQ(qel_hash_init(
                          &t, n_buckets, [](int, link_ptr_t *l) { return qkey(l); }, q_cmp),
                      1);
            qrec r{{}, key, 0};
            // The expected text names the upper bound alone, also for -3: taken as an unsigned
            // number, -3 is far above 4, so one comparison covers both sides.
            EXPECT_DEATH(
                {
                    report_to_stderr();
                    o.act(&t, &r.link);
                },
                assertion_report("bucket < tab->h_num_bucket", "hash"));
            qel_hash_free(&t, nullptr, 0);
        }
    }
}

}  // namespace
