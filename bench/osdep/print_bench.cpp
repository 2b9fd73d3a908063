// A writer's cost per message: qel_print through the asynchronous printer
// against fprintf to a file. Both sinks are files in the working directory;
// the results are reported on standard error, since standard output is the
// printer's sink.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <iostream>

#include "qel_osdep.h"

namespace {

const char* const printer_file = "osdep_print_bench.printer.out";
const char* const fprintf_file = "osdep_print_bench.fprintf.out";
FILE* plain_file;

// One message per iteration through the asynchronous printer, with the
// timestamped print or the plain one.
template <void (*print)(const char*, ...)> void BM_async(benchmark::State& state)
{
    int dropped_before = qel_prt_dropped_total;
    long i = 0;
    for (auto _ : state)
        print("message %ld from the benchmark\n", i++);
    state.counters["dropped"] = qel_prt_dropped_total - dropped_before;
}

void BM_fprintf_file(benchmark::State& state)
{
    long i = 0;
    for (auto _ : state)
        fprintf(plain_file, "message %ld from the benchmark\n", i++);
    fflush(plain_file);
}

}  // namespace

// Fixed iteration counts keep the output files small.
BENCHMARK(BM_async<qel_print>)->Name("BM_qel_print_async")->Iterations(300000);
BENCHMARK(BM_async<qel_cprint>)->Name("BM_qel_cprint_async")->Iterations(300000);
BENCHMARK(BM_fprintf_file)->Iterations(300000);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    int fd = open(printer_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    plain_file = fopen(fprintf_file, "w");
    if (fd < 0 || !plain_file) {
        perror("osdep_print_bench");
        return 1;
    }
    fflush(stdout);
    dup2(fd, 1);
    close(fd);
    qel_setup_async_printing(0);

    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    qel_wait_for_async_prt_flush(5000000);
    fclose(plain_file);
    unlink(printer_file);
    unlink(fprintf_file);
    return 0;
}
