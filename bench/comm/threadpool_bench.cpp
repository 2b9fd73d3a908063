// The thread pool against a general-purpose pool of the same size: a million
// empty tasks from one and from eight producers, and the round trip of one
// task handed to a parked worker.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "mcall.h"
#include "qel_thdpool.h"

namespace {

constexpr int kWorkers = 8;
constexpr long kTasks = 1000000;

std::atomic<long> done{0};
void empty_task(void *) {
    done.fetch_add(1, std::memory_order_relaxed);
}

void wait_for(long n) {
    while (done.load(std::memory_order_relaxed) < n) std::this_thread::yield();
}

template <class Post>
void produce(int producers, Post post) {
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; p++)
        ts.emplace_back([&] {
            for (long i = 0; i < kTasks / producers; i++) post();
        });
    for (auto &t : ts) t.join();
}

void BM_PoolEmptyTasks(benchmark::State &state) {
    int producers = (int)state.range(0);
    qel_thdpool_t *pool = qel_thdpool_create(kWorkers, kWorkers, 1, 0, -1, "bench", nullptr, nullptr);
    for (auto _ : state) {
        done = 0;
        produce(producers, [&] { qel_thdpool_dispatch(pool, empty_task, nullptr); });
        wait_for(kTasks / producers * producers);
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
    qel_thdpool_destroy(pool);
}

// The same without the memory-accounting lookups the pool makes per request.
void BM_PoolEmptyTasksNoAccounting(benchmark::State &state) {
    memcount_no_dl = 1;
    BM_PoolEmptyTasks(state);
    memcount_no_dl = 0;
}

void BM_AsioEmptyTasks(benchmark::State &state) {
    int producers = (int)state.range(0);
    boost::asio::thread_pool pool(kWorkers);
    for (auto _ : state) {
        done = 0;
        produce(producers, [&] { boost::asio::post(pool, [] { empty_task(nullptr); }); });
        wait_for(kTasks / producers * producers);
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
    pool.join();
}

// One task at a time: handed over, run, and seen done by the dispatcher.
std::mutex mu;
std::condition_variable cv;
bool ran = false;
void signal_task(void *) {
    std::lock_guard<std::mutex> g(mu);
    ran = true;
    cv.notify_one();
}
void wait_ran() {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [] { return ran; });
    ran = false;
}

void BM_PoolHandOff(benchmark::State &state) {
    qel_thdpool_t *pool = qel_thdpool_create(1, 1, 1, 0, -1, "bench", nullptr, nullptr);
    for (auto _ : state) {
        qel_thdpool_dispatch(pool, signal_task, nullptr);
        wait_ran();
    }
    qel_thdpool_destroy(pool);
}

void BM_AsioHandOff(benchmark::State &state) {
    boost::asio::thread_pool pool(1);
    for (auto _ : state) {
        boost::asio::post(pool, [] { signal_task(nullptr); });
        wait_ran();
    }
    pool.join();
}

}  // namespace

BENCHMARK(BM_PoolEmptyTasks)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolEmptyTasksNoAccounting)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsioEmptyTasks)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolHandOff)->UseRealTime();
BENCHMARK(BM_AsioHandOff)->UseRealTime();
