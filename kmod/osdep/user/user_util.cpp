// Memory, strings, byte order and time primitives of the user build.
// Most forward to the C library so that shared code reads the same here and
// in the kernel; the bounded copies, the reallocation checks, the packed
// microsecond time and the address parser have rules of their own.

#include "qel_osdep.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

extern "C" {

// ---- Memory ----------------------------------------------------------------
// Weak: a program that keeps its own books of every block (the simulated
// storage kernel module does) supplies these instead.

__attribute__((weak)) void* qel_alloc(int size, int /*wait*/, int zero)
{
    // The size is signed, and a negative one cast to size_t would become an enormous request, so
    // it is refused with null before the cast.
    if (size < 0)
        return nullptr;
    return zero ? calloc(1, (size_t)size) : malloc((size_t)size);
}

// Grows a block and never shrinks it: the asserts want the new size above the old one, and an old
// size of 0 is accepted only with a null pointer. When realloc fails the result is null and the
// old block is still valid and still the caller's.
__attribute__((weak)) void* qel_realloc(void* ptr, int size, int oldsize, int zero)
{
    QEL_ASSERT(size > 0);
    QEL_ASSERT(((ptr == NULL) && (oldsize == 0)) || (oldsize > 0));
    QEL_ASSERT(size > oldsize);
    char* p = static_cast<char*>(realloc(ptr, (size_t)size));
    // realloc leaves the added bytes undefined, so only the tail is cleared: growing from 16 to 24
    // bytes zeroes bytes 16 to 23. This relies on oldsize being the block's true size.
    if (p && zero)
        memset(p + oldsize, 0, (size_t)(size - oldsize));
    return p;
}

__attribute__((weak)) void qel_free(void* ptr, int /*size*/)
{
    free(ptr);
}

// No cache object exists here. The object size itself, cast to a pointer, is the handle, so it
// must never be dereferenced, and destroying the cache has nothing to release.
__attribute__((weak)) qel_cache_t* qel_cache_create(const char* /*name*/, long size, qel_cache_op_t /*constructor*/,
                              qel_cache_op_t /*destructor*/)
{
    return reinterpret_cast<qel_cache_t*>(size);
}

__attribute__((weak)) void* qel_cache_alloc(qel_cache_t* cache, int wait)
{
    // Turns the handle back into the object size: a cache of 128-byte objects has the handle 0x80.
    // The object's contents are not cleared.
    return qel_alloc((int)reinterpret_cast<long>(cache), wait, 0);
}

__attribute__((weak)) void qel_cache_free(qel_cache_t* /*cache*/, void* object)
{
    free(object);
}

__attribute__((weak)) void qel_cache_destroy(qel_cache_t* /*cache*/) {}
void qel_cache_shrink(qel_cache_t* /*cache*/) {}

// A count of zero or less copies nothing. The two ranges must not overlap; qel_move is the one
// that allows it.
void qel_copy(void* d, const void* s, int count)
{
    if (count > 0)
        memcpy(d, s, (size_t)count);
}

void qel_move(void* d, const void* s, int count)
{
    if (count > 0)
        memmove(d, s, (size_t)count);
}

int qel_compare_memory(const void* a, const void* b, int length)
{
    return length > 0 ? memcmp(a, b, (size_t)length) : 0;
}

void qel_set_memory(void* a, int val, int len)
{
    if (len > 0)
        memset(a, val, (size_t)len);
}

void* qel_find_memory(const void* haystack, int haystacklen, const void* needle, int needlelen)
{
    // An empty needle matches at the start of the haystack.
    if (needlelen <= 0)
        return const_cast<void*>(haystack);
    if (needlelen > haystacklen)
        return nullptr;
    const unsigned char* h = static_cast<const unsigned char*>(haystack);
    const unsigned char* n = static_cast<const unsigned char*>(needle);
    // The last start tried is haystacklen - needlelen, so the comparison stays inside the
    // haystack: 10 bytes searched for 4 gives starts 0 to 6.
    for (int pos = 0; pos <= haystacklen - needlelen; pos++) {
        if (h[pos] == n[0] && memcmp(h + pos + 1, n + 1, (size_t)(needlelen - 1)) == 0)
            return const_cast<unsigned char*>(h + pos);
    }
    return nullptr;
}

// Caller and callee share one address space in the user build, so this is a plain copy that
// reports success (0) every time.
int qel_copy_from_user(void* a, const void* b, int length)
{
    qel_copy(a, b, length);
    return 0;
}

int qel_copy_to_user(void* a, const void* b, int length)
{
    qel_copy(a, b, length);
    return 0;
}

qel_paddr_t qel_va_to_pa(void* va)
{
    return (qel_paddr_t)(qel_uintptr)va;
}

int qel_get_cpu_id(void)
{
    return 0;
}

void qel_set_resched(void) {}

// ---- Strings and formatting ------------------------------------------------

void qel_strncpy(char* a, const char* b, int length)
{
    if (length < 1)
        return;  // no room even for the terminator: write nothing
    // strncpy fills the rest of the buffer with zeros, so all length bytes are written, but it
    // adds no terminator when b is too long. The next line supplies it: with length 8,
    // "abcdefghij" ends up as "abcdefg".
    strncpy(a, b, (size_t)length);
    a[length - 1] = 0;
}

char* qel_strcpy(char* d, const char* s)
{
    return strcpy(d, s);
}

int qel_strncmp(const char* a, const char* b, int length)
{
    return length > 0 ? strncmp(a, b, (size_t)length) : 0;
}

int qel_strcmp(const char* a, const char* b)
{
    return strcmp(a, b);
}

int qel_strlen(const char* s)
{
    return (int)strlen(s);
}

int qel_strnlen(const char* s, int maxlen)
{
    return maxlen > 0 ? (int)strnlen(s, (size_t)maxlen) : 0;
}

char* qel_strstr(const char* haystack, const char* needle)
{
    return const_cast<char*>(strstr(haystack, needle));
}

char* qel_strsep(char** s, const char* ct)
{
    return strsep(s, ct);
}

qel_u64 qel_strtoul(const char* str, char** endp, qel_u32 base)
{
    return strtoul(str, endp, (int)base);
}

char* qel_strdup(const char* s)
{
    size_t len = strlen(s);
    // Taking the block from qel_alloc, not from strdup, keeps it visible to a program that
    // supplies its own allocator. The caller owns the copy; null means the allocation failed.
    char* d = static_cast<char*>(qel_alloc((int)(len + 1), 1, 0));
    if (d)
        memcpy(d, s, len + 1);
    return d;
}

int qel_isalnum(int ch)
{
    return isalnum(ch);
}

int qel_isspace(int ch)
{
    return isspace(ch);
}

int qel_snprintf(char* buffer, int len, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // A length of zero or less becomes size 0, so nothing is written. The result is the length of
    // the full text, so a value of len or more means it was cut.
    int r = vsnprintf(buffer, len > 0 ? (size_t)len : 0, fmt, ap);
    va_end(ap);
    return r;
}

int qel_vsnprintf(char* buf, size_t size, const char* fmt, va_list args)
{
    return vsnprintf(buf, size, fmt, args);
}

// There is no size argument: buf must have room for QEL_ERBUFF_SIZE bytes.
int erbuff_printf(char* buf, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vsnprintf(buf, QEL_ERBUFF_SIZE, fmt, ap);
    va_end(ap);
    return r;
}

void qel_sort(void* base, int num, int size, int (*cmp)(const void*, const void*))
{
    if (num > 1 && size > 0)
        qsort(base, (size_t)num, (size_t)size, cmp);
}

// ---- Byte order and IPv4 addresses -----------------------------------------

qel_u16 qel_htons(qel_u16 v) { return htons(v); }
qel_u16 qel_ntohs(qel_u16 v) { return ntohs(v); }
qel_u32 qel_htonl(qel_u32 v) { return htonl(v); }
qel_u32 qel_ntohl(qel_u32 v) { return ntohl(v); }

char* qel_in_ntoa(qel_u32 inet_adr)
{
    static char text[20];
    snprintf(text, sizeof text, "%d.%u.%u.%u", (int)(inet_adr & 0xff), (inet_adr >> 8) & 0xff,
             (inet_adr >> 16) & 0xff, (inet_adr >> 24) & 0xff);
    return text;
}

// Builds the address from the leftmost part down, then converts it to network order. Parts missing
// at the end count as zero, so "10.1" means 10.1.0.0. There is no error result: the caller must
// pass digits and dots, with parts up to 255.
qel_u32 qel_in_aton(const char* ipadr)
{
    qel_u32 addr = 0;
    const char* p = ipadr;
    for (int part = 0; part < 4; part++) {
        qel_u32 value = 0;
        while (*p && *p != '.')
            value = value * 10 + (qel_u32)(*p++ - '0');
        if (*p == '.')
            p++;
        addr = (addr << 8) | value;
    }
    return htonl(addr);
}

// ---- Time ------------------------------------------------------------------

qel_time_t qel_get_time(void)
{
    return (qel_time_t)time(nullptr);
}

qel_u64 qel_get_time_in_usec(void)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return 0;
    return (qel_u64)tv.tv_sec * 1000000u + (qel_u64)tv.tv_usec;
}

// Packs seconds into the high 32 bits and microseconds into the low 32. Values still compare in
// time order, but their difference is not a count of microseconds: 5.25 s is (5 << 32) + 250000
// here and 5250000 in qel_get_time_in_usec.
usec_time_t qel_get_usec_time(void)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return 0;
    return ((qel_u64)(qel_u32)tv.tv_sec << 32) | (qel_u32)tv.tv_usec;
}

static qel_u64 monotonic_nsec()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (qel_u64)ts.tv_sec * 1000000000u + (qel_u64)ts.tv_nsec;
}

qel_u64 qel_cputicks(void)
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return monotonic_nsec();
#endif
}

// Ticks of the counter per microsecond, measured against the monotonic clock
// over a short sleep the first time it is needed.
static double ticks_per_usec()
{
    // The static initializer runs once, even with several threads arriving together; the first
    // caller pays for the sleep of about 20 ms.
    static const double rate = [] {
        qel_u64 t0 = monotonic_nsec();
        qel_u64 c0 = qel_cputicks();
        struct timespec nap = {0, 20 * 1000 * 1000};
        nanosleep(&nap, nullptr);
        qel_u64 c1 = qel_cputicks();
        qel_u64 t1 = monotonic_nsec();
        double usec = (double)(t1 - t0) / 1000.0;
        // For example, 60,000,000 ticks over 20,000 microseconds give 3000. If either clock did
        // not advance, the rate falls back to 1000, which keeps the division in
        // qel_cputicks_to_usec away from zero.
        double r = usec > 0 && c1 > c0 ? (double)(c1 - c0) / usec : 0.0;
        return r > 0 ? r : 1000.0;
    }();
    return rate;
}

qel_u64 qel_cputicks_to_usec(qel_u64 ticks)
{
    return (qel_u64)((double)ticks / ticks_per_usec());
}

// Sleeps the whole time: a signal that interrupts the sleep (a handler that
// returns) does not cut it short.
void qel_milli_sleep(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    struct timespec until;
    // An absolute deadline lets the loop below restart after a signal without lengthening the
    // sleep.
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += milliseconds / 1000;
    until.tv_nsec += (long)(milliseconds % 1000) * 1000000L;
    // clock_nanosleep rejects a nanosecond field of a full second or more. Both summands are below
    // one second, so a single carry is enough: 1500 ms from 10.7 s gives 11 s + 1.2e9 ns, then 12
    // s + 0.2e9 ns.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

qel_u64 qel_get_random(void)
{
    return 0x5A5ABEEFull;
}

}  // extern "C"
