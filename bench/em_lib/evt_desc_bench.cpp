// Rendering a descriptor-driven event (decode the payload, pair each
// conversion with an argument of its type, format) against snprintf of the
// same format with the values already at hand: the cost of the checks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "evt_catalogue.h"

namespace {

constexpr qel_u64 kSasAddress = 0x5000C500ABCDEF01ull;

struct sata_record {
    alignas(8) unsigned char rec[MAX_EVENT_LEN] = {};
    sata_record() {
        size_t off = sizeof(evt_t);
        for (qel_u64 v : {1ull, 2ull, 3ull}) {
            std::memcpy(rec + off, &v, 8);
            off += 8;
        }
        std::strcpy(reinterpret_cast<char*>(rec) + off, "sata");
        off += 8;
        std::memcpy(rec + off, &kSasAddress, 8);
        off += 8;
        auto* e = reinterpret_cast<evt_t*>(rec);
        e->type = EVT_SAS_CONNECTED_SATA_DRIVE;
        e->total_len = static_cast<qel_u32>(off);
    }
};

void BM_DescriptorRender(benchmark::State& state) {
    sata_record r;
    std::vector<char> buf(EVT_STR_BUFLEN);
    for (auto _ : state) {
        evt_desc_to_str(reinterpret_cast<evt_t*>(r.rec), buf.data());
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(BM_DescriptorRender);

// The peer: the same text from snprintf with typed values.
void BM_PlainSnprintf(benchmark::State& state) {
    std::vector<char> buf(EVT_STR_BUFLEN);
    const char* format = evt_find_display_desc(EVT_SAS_CONNECTED_SATA_DRIVE)->evd_format;
    unsigned n = 1, s = 2, p = 3;
    unsigned long long addr = kSasAddress;
    for (auto _ : state) {
        benchmark::DoNotOptimize(format);
        std::snprintf(buf.data(), buf.size(), format, n, s, p, addr);
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(BM_PlainSnprintf);

}  // namespace

BENCHMARK_MAIN();
