// The host's allocator: the kernel build's allocation calls take the size
// back on free, so every block is booked with its size and a free that
// names another size, or a block never handed out, stops the node.
//
// Names and their class:
//   qel_alloc, qel_realloc, qel_free,
//   qel_cache_create, qel_cache_alloc,
//   qel_cache_free, qel_cache_destroy    kernel runtime (replace the
//                                         portable runtime's, which are weak)
//   qelhost_allocs, qelhost_alloc_fail   host machinery (books, failure on demand)
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "qel_osdep.h"
#include "qelhost_rt.h"

namespace {

struct Books {
    std::mutex mu;
    std::unordered_map<std::uintptr_t, int> blocks;  // address -> size
    std::map<int, long> live;                        // size -> blocks
    int fail_size = 0;                               // 0: any size
    long fail_skip = 0, fail_count = 0;
};

Books &books() {
    static Books *b = new Books;  // lives until exit: threads may still free
    return *b;
}

// True when this allocation of `size` bytes is to fail; caller holds b.mu.
bool fail_now(Books &b, int size) {
    if (b.fail_count <= 0 || (b.fail_size && b.fail_size != size)) return false;
    if (b.fail_skip > 0) {
        b.fail_skip--;
        return false;
    }
    b.fail_count--;
    return true;
}

void book(Books &b, void *p, int size) {
    b.blocks[reinterpret_cast<std::uintptr_t>(p)] = size;
    b.live[size]++;
}

// Takes the block off the books when it was booked with `size`; returns
// the size it was booked with, -1 when it never was. Caller holds b.mu.
int unbook(Books &b, void *p, int size) {
    auto it = b.blocks.find(reinterpret_cast<std::uintptr_t>(p));
    if (it == b.blocks.end()) return -1;
    int booked = it->second;
    if (booked != size) return booked;
    b.blocks.erase(it);
    if (--b.live[size] == 0) b.live.erase(size);
    return booked;
}

// A free the books do not match stops the node (outside the books' lock).
[[noreturn]] void bad_free(void *p, int freed_size, int allocated_size) {
    if (allocated_size < 0) {
        qel_print_no_evt("qel_free: %p (%d bytes) was never allocated\n", p, freed_size);
        const bool block_allocated = false;
        QEL_ASSERT(block_allocated);
    }
    qel_print_no_evt("qel_free: %p of %d bytes freed as %d bytes\n", p, allocated_size, freed_size);
    QEL_ASSERT(freed_size == allocated_size);
    std::abort();
}

}  // namespace

extern "C" {

void *qel_alloc(int size, int /*wait*/, int zero) {
    if (size < 0) return nullptr;
    Books &b = books();
    {
        std::lock_guard<std::mutex> lk(b.mu);
        if (fail_now(b, size)) {
            qelhost_logf("qel_alloc(%d) failed", size);
            return nullptr;
        }
    }
    void *p = zero ? std::calloc(1, std::size_t(size) ? std::size_t(size) : 1)
                   : std::malloc(std::size_t(size) ? std::size_t(size) : 1);
    if (!p) return nullptr;
    std::lock_guard<std::mutex> lk(b.mu);
    book(b, p, size);
    return p;
}

void *qel_realloc(void *ptr, int size, int oldsize, int zero) {
    QEL_ASSERT(size > 0);
    QEL_ASSERT(((ptr == NULL) && (oldsize == 0)) || (oldsize > 0));
    QEL_ASSERT(size > oldsize);
    void *p = qel_alloc(size, 1, 0);
    if (!p) return nullptr;  // the old block stays the caller's
    if (ptr) std::memcpy(p, ptr, std::size_t(oldsize));
    if (zero) std::memset(static_cast<char *>(p) + oldsize, 0, std::size_t(size - oldsize));
    if (ptr) qel_free(ptr, oldsize);
    return p;
}

void qel_free(void *ptr, int size) {
    if (!ptr) return;
    Books &b = books();
    int booked;
    {
        std::lock_guard<std::mutex> lk(b.mu);
        booked = unbook(b, ptr, size);
    }
    if (booked != size) bad_free(ptr, size, booked);
    std::free(ptr);
}

// A cache handle is its object size.
qel_cache_t *qel_cache_create(const char * /*name*/, long size, qel_cache_op_t /*constructor*/,
                              qel_cache_op_t /*destructor*/) {
    return reinterpret_cast<qel_cache_t *>(size);
}

void *qel_cache_alloc(qel_cache_t *cache, int wait) {
    return qel_alloc(int(reinterpret_cast<long>(cache)), wait, 0);
}

void qel_cache_free(qel_cache_t *cache, void *object) {
    qel_free(object, int(reinterpret_cast<long>(cache)));
}

void qel_cache_destroy(qel_cache_t * /*cache*/) {}

long qelhost_allocs(long size) {
    Books &b = books();
    std::map<int, long> live;
    {
        std::lock_guard<std::mutex> lk(b.mu);
        live = b.live;
    }
    if (size > 0) {
        auto it = live.find(int(size));
        long n = it == live.end() ? 0 : it->second;
        qelhost_printf("allocs: size %ld: %ld", size, n);
        return n;
    }
    long total = 0;
    for (const auto &[s, n] : live) total += n;
    qelhost_printf("allocs: live %ld", total);
    for (const auto &[s, n] : live) qelhost_printf("allocs: size %d: %ld", s, n);
    return total;
}

long qelhost_alloc_fail(long size, long skip, long count) {
    Books &b = books();
    std::lock_guard<std::mutex> lk(b.mu);
    b.fail_size = int(size);
    b.fail_skip = skip;
    b.fail_count = count;
    return 0;
}

}  // extern "C"
