// Cost of taking and releasing a mutex, uncontended and shared by 8
// threads, for the runtime's owner-checked mutex and its plain peers.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <mutex>

#include "qel_osdep.h"

namespace {

qel_mutex_t qel_shared;
pthread_mutex_t pthread_shared = PTHREAD_MUTEX_INITIALIZER;
std::mutex std_shared;
long counter;

void BM_qel_mutex(benchmark::State& state)
{
    for (auto _ : state) {
        qel_mutex_enter(&qel_shared);
        benchmark::DoNotOptimize(++counter);
        qel_mutex_exit(&qel_shared);
    }
}

void BM_pthread_mutex(benchmark::State& state)
{
    for (auto _ : state) {
        pthread_mutex_lock(&pthread_shared);
        benchmark::DoNotOptimize(++counter);
        pthread_mutex_unlock(&pthread_shared);
    }
}

void BM_std_mutex(benchmark::State& state)
{
    for (auto _ : state) {
        std_shared.lock();
        benchmark::DoNotOptimize(++counter);
        std_shared.unlock();
    }
}

}  // namespace

BENCHMARK(BM_qel_mutex);
BENCHMARK(BM_pthread_mutex);
BENCHMARK(BM_std_mutex);
BENCHMARK(BM_qel_mutex)->Threads(8)->UseRealTime();
BENCHMARK(BM_pthread_mutex)->Threads(8)->UseRealTime();
BENCHMARK(BM_std_mutex)->Threads(8)->UseRealTime();
