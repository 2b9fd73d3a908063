/*
 * Checks the string, memory, address and time helpers of qel_osdep.h, mostly by running tables of
 * inputs against expected results. Buffers are filled with a known byte beforehand, so a missing
 * terminator or a write past the limit shows up. Failed assertions in qel_realloc end the process,
 * so those cases run as death tests.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <sys/time.h>

#include <string>

#include "capture.h"
#include "qel_osdep.h"

namespace {

TEST(Strings, BoundedCopyAlwaysTerminates)
{
    struct copy_case {
        const char* src;
        int length;
        const char* expect;
    };
    // The length counts the terminator: "abcdef" with 6 keeps five characters, and a length of 1
    // leaves room for the terminator alone.
    const copy_case cases[] = {
        {"abc", 10, "abc"},
        {"abcdef", 6, "abcde"},
        {"abcdefgh", 4, "abc"},
        {"abc", 1, ""},
    };
    for (const copy_case& c : cases) {
        char buf[16];
        memset(buf, 'x', sizeof buf);
        qel_strncpy(buf, c.src, c.length);
        EXPECT_STREQ(buf, c.expect) << c.src << "/" << c.length;
    }
    char guard[4] = {'g', 'g', 'g', 'g'};
    // The copy starts one byte into guard, so a terminator written at length - 1 would land on
    // guard[0] and be seen.
    qel_strncpy(guard + 1, "abc", 0);  // no room at all: nothing written, not even before the buffer
    EXPECT_EQ(std::string(guard, 4), "gggg");
}

TEST(Strings, LengthsAndErrorTextBuffer)
{
    EXPECT_EQ(qel_strnlen("abc", 2), 2);
    EXPECT_EQ(qel_strnlen("abc", 10), 3);
    EXPECT_EQ(qel_strlen(""), 0);

    std::string long_text(600, 'e');
    char buf[QEL_ERBUFF_SIZE + 8];
    memset(buf, 'x', sizeof buf);
    // Like snprintf, the result is the full length of the text, 600, although only 511 characters
    // and a terminator are stored.
    EXPECT_EQ(erbuff_printf(buf, "%s", long_text.c_str()), 600);
    EXPECT_EQ(strlen(buf), 511u);
    EXPECT_EQ(buf[QEL_ERBUFF_SIZE], 'x');

    char* d = qel_strdup("copy me");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "copy me");
    // The size handed back is seven characters plus the terminator.
    qel_free(d, 8);
}

TEST(Memory, FindMemory)
{
    const char hay[] = "abcabcabd";
    const int len = 9;
    struct find_case {
        const char* needle;
        int needlelen;
        int expect;  // offset, or -1 for none
    };
    // An empty needle matches at the start, and one longer than the text cannot match. "abd" has
    // to get past two near matches, at 0 and 3, and "d" sits on the last byte.
    const find_case cases[] = {
        {"", 0, 0},
        {"abcabcabdz", 10, -1},
        {"abd", 3, 6},
        {"d", 1, 8},
        {"cab", 3, 2},
        {"abx", 3, -1},
    };
    for (const find_case& c : cases) {
        void* got = qel_find_memory(hay, len, c.needle, c.needlelen);
        if (c.expect < 0)
            EXPECT_EQ(got, nullptr) << c.needle;
        else
            EXPECT_EQ(got, hay + c.expect) << c.needle;
    }
}

TEST(Memory, ReallocGrowsAndClears)
{
    char* p = static_cast<char*>(qel_realloc(nullptr, 8, 0, 1));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(p[i], 0);
    memcpy(p, "1234567", 8);
    // The old size tells how many bytes to keep: 0 to 7 survive and 8 to 31 must come back as
    // zero.
    p = static_cast<char*>(qel_realloc(p, 32, 8, 1));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "1234567");
    for (int i = 8; i < 32; i++)
        EXPECT_EQ(p[i], 0);
    qel_free(p, 32);
}

TEST(Memory, ReallocMisusePanics)
{
    struct misuse {
        void* ptr;
        int size, oldsize;
        const char* condition;
    };
    static char block[16];
    // The second case also breaks size > oldsize, so its message shows that size > 0 is tested
    // first. The static block never came from the allocator, which is harmless only because the
    // assertion fires before it is used.
    const misuse cases[] = {
        {block, 10, 10, "size > oldsize"},
        {nullptr, 0, 0, "size > 0"},
        {block, 8, 0, "\\(\\(ptr == NULL\\) && \\(oldsize == 0\\)\\) \\|\\| \\(oldsize > 0\\)"},
    };
    for (const misuse& c : cases) {
        EXPECT_DEATH(
            {
                report_to_stderr();
                qel_realloc(c.ptr, c.size, c.oldsize, 1);
            },
            std::string("Assertion failed: ") + c.condition +
                "\nPANIC \\[pid: [0-9]+, thread: [0-9]+\\]: Assertion point: file: user_util, line: [0-9]+\n");
    }
}

TEST(Memory, CacheHandleIsTheObjectSize)
{
    qel_cache_t* cache = qel_cache_create(const_cast<char*>("objs"), 24, nullptr, nullptr);
    // The handle is the number 24 cast to a pointer, so it must not be dereferenced.
    EXPECT_EQ(reinterpret_cast<long>(cache), 24);
    void* obj = qel_cache_alloc(cache, 1);
    ASSERT_NE(obj, nullptr);
    memset(obj, 0xa5, 24);
    qel_cache_free(cache, obj);
}

TEST(Addresses, DottedTextRoundTrip)
{
    EXPECT_EQ(qel_in_aton("192.168.1.2"), qel_htonl(0xC0A80102));
    EXPECT_STREQ(qel_in_ntoa(qel_htonl(0xC0A80102)), "192.168.1.2");
    // On a little-endian host this value lies in memory as the bytes 7F 00 00 01, which is network
    // order.
    EXPECT_STREQ(qel_in_ntoa(0x0100007F), "127.0.0.1");
    EXPECT_EQ(qel_in_aton("10.1"), qel_htonl(0x0A010000));
    EXPECT_EQ(qel_in_aton(""), 0u);
    EXPECT_EQ(qel_ntohs(qel_htons(0x1234)), 0x1234);
    EXPECT_EQ(qel_htonl(0x01020304), 0x04030201u);  // x86 hosts are little-endian
}

TEST(Time, PackedMicrosecondTime)
{
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    // Both readings are taken between two gettimeofday calls, which bound them from either side.
    // This one packs seconds in the high 32 bits and microseconds in the low 32, so it is not a
    // plain count of microseconds.
    usec_time_t t = qel_get_usec_time();
    qel_u64 usec = qel_get_time_in_usec();
    gettimeofday(&after, nullptr);
    qel_u32 secs = (qel_u32)(t >> 32);
    qel_u32 micros = (qel_u32)t;
    EXPECT_GE(secs, (qel_u32)before.tv_sec);
    EXPECT_LE(secs, (qel_u32)after.tv_sec);
    EXPECT_LT(micros, 1000000u);
    EXPECT_GE(usec, (qel_u64)before.tv_sec * 1000000u + (qel_u64)before.tv_usec);
    EXPECT_LE(usec, (qel_u64)after.tv_sec * 1000000u + (qel_u64)after.tv_usec);
    EXPECT_EQ(qel_get_random(), 0x5A5ABEEFu);
}

}  // namespace
