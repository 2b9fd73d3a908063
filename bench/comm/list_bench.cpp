// Queue use of the pooled data-pointer list against std::list<void *>, and
// insert/remove of the intrusive doubly linked list against an intrusive
// peer. The argument is how many entries stay queued.
#include <benchmark/benchmark.h>

#include <list>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "qel_dlist.h"
#include "qel_list.h"

namespace bi = boost::intrusive;

namespace {

int datum;

void BM_list_t_add_back_rm_front(benchmark::State &state) {
    list_t l;
    list_init(&l);
    for (int i = 0; i < state.range(0); i++) list_add_back(&l, &datum);
    for (auto _ : state) {
        list_add_back(&l, &datum);
        benchmark::DoNotOptimize(list_rm_front(&l));
    }
    list_free(&l, 0);
}

void BM_std_list_push_back_pop_front(benchmark::State &state) {
    std::list<void *> l;
    for (int i = 0; i < state.range(0); i++) l.push_back(&datum);
    for (auto _ : state) {
        l.push_back(&datum);
        benchmark::DoNotOptimize(l.front());
        l.pop_front();
    }
}

struct drec {
    zr_dlist_t link;
    long v;
};

struct brec : bi::list_base_hook<> {
    long v;
};

// Moves the front element to the back: one removal and one insert.
void BM_zr_dlist_rm_add(benchmark::State &state) {
    std::vector<drec> recs((std::size_t)state.range(0) + 1);
    zr_dlist_t head;
    dlist_init(&head);
    for (drec &r : recs) dlist_add_back(&head, &r.link);
    for (auto _ : state) {
        zr_dlist_t *e = dlist_rm_front(&head);
        dlist_add_back(&head, e);
        benchmark::DoNotOptimize(e);
    }
}

void BM_boost_list_rm_add(benchmark::State &state) {
    std::vector<brec> recs((std::size_t)state.range(0) + 1);
    bi::list<brec> l;
    for (brec &r : recs) l.push_back(r);
    for (auto _ : state) {
        brec &e = l.front();
        l.pop_front();
        l.push_back(e);
        benchmark::DoNotOptimize(&e);
    }
    l.clear();
}

}  // namespace

BENCHMARK(BM_list_t_add_back_rm_front)->Arg(0)->Arg(1000);
BENCHMARK(BM_std_list_push_back_pop_front)->Arg(0)->Arg(1000);
BENCHMARK(BM_zr_dlist_rm_add)->Arg(0)->Arg(1000);
BENCHMARK(BM_boost_list_rm_add)->Arg(0)->Arg(1000);
