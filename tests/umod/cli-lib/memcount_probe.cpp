// A stand-in for a leak-accounting library: counts what it is told.
static long frees, allocs;

extern "C" {

void memcount_someone_else_frees_that(void) {
    frees++;
}

void memcount_someone_else_allocated_that(void) {
    allocs++;
}

// Both counts in one number: frees in the hundreds, allocations in the units.
long get_current_malloc_count(void) {
    return 1000 + frees * 100 + allocs;
}
}
