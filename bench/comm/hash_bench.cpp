// Lookups and add + remove in a table of 10^5 or 10^6 records at load
// factor 1, for zr_hash_t and for an intrusive peer using the same hash.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <boost/intrusive/unordered_set.hpp>

#include "qel_hash.h"

namespace bi = boost::intrusive;

namespace {

struct zrec {
    // The link stays first in the record: u_hash_init is given no offset, and records are handed
    // to hash_add by their own address.
    zr_hash_elm_t h;
    std::uint64_t key;
};

struct brec : bi::unordered_set_base_hook<> {
    std::uint64_t key;
    friend bool operator==(const brec &a, const brec &b) { return a.key == b.key; }
};

struct key_hash {
    // The key is its own hash, so with the table's default modulo step a record falls into the
    // same bucket number as zr_hash gives it.
    std::size_t operator()(const brec &r) const { return r.key; }
    std::size_t operator()(std::uint64_t k) const { return k; }
};

struct key_eq {
    bool operator()(std::uint64_t k, const brec &r) const { return k == r.key; }
};

int zr_hash(int num_buckets, void *e) {
    // The modulo runs on the full 64-bit key and only its result is narrowed, so the bucket is
    // never negative. With 100000 buckets, key 1234567 goes to bucket 34567.
    return (int)(static_cast<zrec *>(e)->key % (std::uint64_t)num_buckets);
}

int zr_cmp(void *key, void *candidate) {
    // Zero means equal here, the reverse of key_eq.
    return static_cast<zrec *>(key)->key != static_cast<zrec *>(candidate)->key;
}

using bset = bi::unordered_set<brec, bi::hash<key_hash>>;

// Random distinct keys, and the order in which they are looked up.
struct workload {
    std::vector<std::uint64_t> keys, probes;
    explicit workload(int n) {
        // The fixed seed gives both tables the same keys and the same probe order for a given
        // size.
        std::mt19937_64 rng(42);
        keys.resize((std::size_t)n);
        for (auto &k : keys) k = rng() >> 1;
        std::sort(keys.begin(), keys.end());
        // Dropping duplicates needs the sort above and may leave fewer than n keys, so the tables
        // take their sizes from keys.size().
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        std::shuffle(keys.begin(), keys.end(), rng);
        probes = keys;
        // A second shuffle makes the probe order independent of the order of the records in
        // memory, so lookups don't walk the record array from front to back.
        std::shuffle(probes.begin(), probes.end(), rng);
    }
};

struct zr_table {
    zr_hash_t t;
    std::vector<zrec> recs;
    // The vector gets its full size here and must not grow later, because the table links the
    // records in place.
    explicit zr_table(const workload &w) : recs(w.keys.size()) {
        u_hash_init(&t, (int)w.keys.size(), zr_hash, zr_cmp);
        for (std::size_t i = 0; i < recs.size(); i++) {
            recs[i].key = w.keys[i];
            hash_add(&t, &recs[i]);
        }
    }
    ~zr_table() { hash_free(&t, nullptr, 0); }
};

struct b_table {
    std::vector<bset::bucket_type> buckets;
    std::vector<brec> recs;
    // Declared last so that it is destroyed first, while the buckets and records it refers to
    // still exist.
    std::unique_ptr<bset> s;
    explicit b_table(const workload &w) : buckets(w.keys.size()), recs(w.keys.size()) {
        s = std::make_unique<bset>(bset::bucket_traits(buckets.data(), buckets.size()));
        for (std::size_t i = 0; i < recs.size(); i++) {
            recs[i].key = w.keys[i];
            s->insert(recs[i]);
        }
    }
    // Unlinks the records before their vector goes; a safe-link hook asserts if it is destroyed
    // while still linked.
    ~b_table() { s->clear(); }
};

// Runs `op` on each probe key in turn, round and round.
template <class Op>
void over_probes(benchmark::State &state, const workload &w, Op op) {
    std::size_t i = 0;
    for (auto _ : state) {
        op(w.probes[i]);
        if (++i == w.probes.size()) i = 0;
    }
}

void BM_zr_hash_find(benchmark::State &state) {
    workload w((int)state.range(0));
    zr_table z(w);
    // Only the key is filled in, as zr_hash and zr_cmp read nothing else.
    zrec probe{};
    over_probes(state, w, [&](std::uint64_t key) {
        probe.key = key;
        benchmark::DoNotOptimize(hash_find(&z.t, &probe));
    });
}

void BM_boost_unordered_set_find(benchmark::State &state) {
    workload w((int)state.range(0));
    b_table b(w);
    over_probes(state, w, [&](std::uint64_t key) { benchmark::DoNotOptimize(b.s->find(key, key_hash(), key_eq())); });
}

// Takes a record out by its key and puts it back.
void BM_zr_hash_rm_add(benchmark::State &state) {
    workload w((int)state.range(0));
    zr_table z(w);
    zrec probe{};
    over_probes(state, w, [&](std::uint64_t key) {
        probe.key = key;
        // What goes back in is the record hash_rm returns, not the probe. Every probe key is
        // present, so the table has its full size again after each iteration.
        hash_add(&z.t, hash_rm(&z.t, &probe));
    });
}

void BM_boost_unordered_set_rm_add(benchmark::State &state) {
    workload w((int)state.range(0));
    b_table b(w);
    over_probes(state, w, [&](std::uint64_t key) {
        auto it = b.s->find(key, key_hash(), key_eq());
        // The reference is taken before the erase invalidates the iterator. Erasing only unlinks
        // the record, which stays in b.recs.
        brec &r = *it;
        b.s->erase(it);
        b.s->insert(r);
    });
}

}  // namespace

BENCHMARK(BM_zr_hash_find)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_boost_unordered_set_find)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_zr_hash_rm_add)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_boost_unordered_set_rm_add)->Arg(100000)->Arg(1000000);
