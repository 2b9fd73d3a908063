// Parts of the repository client that never reach the repository: the error
// vocabulary, the limits that stop the process, and the local cache.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qel_pr.h"

namespace {

// Inside a death test: the panic report goes to the stream the test checks,
// and the abort leaves no core file.
void report_to_stderr() {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    // Sends whatever is written to standard output to standard error, the stream that EXPECT_DEATH
    // matches.
    dup2(2, 1);
}

// The text is joined to the pattern by literal concatenation, so it must be a string literal. The
// brackets are escaped because the whole is a regular expression.
#define PANIC_WITH(text) "PANIC \\[pid: [0-9]+, thread: [0-9]+\\]: " text

TEST(PrErrors, TextsAndTableCheck) {
    struct Case {
        int err;
        const char* text;
    } cases[] = {
        {PR_SUCCESS, "Success"},
        {PR_READONLY_TRANS, "Transaction is readonly"},
        {PR_EIO, "IO error"},
        {PR_NO_SVR, "No PR server process"},
        {PR_CANTREPLICATE, "Can't replicate table file"},
        {PR_AT_MAX_VALUES, "Reached maximum value length"},
        {21, "Unknown error"},
        {1000, "Unknown error"},
        {-1, "Unknown error"},
    };
    // The cast lets values outside the enumeration through, and the lookup must answer them with
    // the fallback text.
    for (const auto& c : cases) EXPECT_STREQ(pr_err_to_string(static_cast<pr_error_t>(c.err)), c.text) << c.err;
    pr_check_error_table();  // the table as built is consistent
}

TEST(PrErrorsDeathTest, InconsistentTableStopsTheProcess) {
    // The statement runs in a child process, so the swapped entries do not disturb the table used
    // by other tests.
    EXPECT_DEATH(
        {
            report_to_stderr();
            std::swap(pr_errors[3], pr_errors[4]);
            pr_check_error_table();
        },
        PANIC_WITH("PR error table invalid!\n"));
}

TEST(PrLimitsDeathTest, CallsOutsideTheLimitsStopTheProcess) {
    // Both ids are zeroed and no transaction is open, so each limit has to be checked before the
    // ids are put to use.
    pr_id t{}, x{};
    std::vector<char> big(PR_MAX_VALUE_LEN + 1, 'v');
    pr_tableid many[9] = {};
    struct Case {
        const char* text;
        std::function<void()> call;
    } cases[] = {
        {"key length too long", [&] { pr_set_entry(&x, &t, big.data(), PR_MAX_KEY_LEN + 1, "v", 1); }},
        {"key length too long",
         [&] { pr_read_value_table("t", 0, big.data(), PR_MAX_KEY_LEN + 1, nullptr, nullptr); }},
        {"value length too long", [&] { pr_set_entry(&x, &t, "k", 1, big.data(), PR_MAX_VALUE_LEN + 1); }},
        {"Table name too long", [&] { pr_create_table(std::string(64, 'n').c_str(), 0, &t); }},
        {"Too many tables in transaction", [&] { pr_start_trans(many, 9, 2, &x); }},
    };
    // Each call dies in its own child. The closing "\n$" requires the message to end the output,
    // so nothing may follow the panic text.
    for (const auto& c : cases) {
        EXPECT_DEATH(
            {
                report_to_stderr();
                c.call();
            },
            std::string(PANIC_WITH("")) + c.text + "\n$")
            << c.text;
    }
}

// Relies on nothing in this program having called pr_init().
TEST(PrFileDeathTest, RequestBeforeInitStopsTheProcess) {
    EXPECT_DEATH(
        {
            report_to_stderr();
            qel_u32 len = 0;
            pr_get_length("f", &len);
        },
        "Assertion failed: mod_init == 1");
}

// Cache keyed by the entry's key; the bucket is its first byte.
int first_byte(int num_buckets, pr_cached_entry_t* e) {
    // The result must lie between 0 and num_buckets - 1. The unsigned cast keeps bytes of 0x80 and
    // above from giving a negative remainder, and an empty key goes to bucket 0.
    return e->keylen ? static_cast<unsigned char>(pr_cached_key(e)[0]) % num_buckets : 0;
}

// Returns 0 for equal keys, as memcmp does. Lengths are compared first, so memcmp stays within
// both keys.
int same_key(pr_cached_entry_t* a, pr_cached_entry_t* b) {
    return !(a->keylen == b->keylen && std::memcmp(pr_cached_key(a), pr_cached_key(b), a->keylen) == 0);
}

// Points into literals, so the result stays valid.
pr_keyvalue_t kv(const char* k, const char* v) {
    // The lengths leave out the terminators, so key and value are treated as counted bytes.
    return pr_keyvalue_t{nullptr, nullptr, static_cast<qel_u32>(std::strlen(k)), static_cast<qel_u32>(std::strlen(v)),
                         const_cast<char*>(k), const_cast<char*>(v)};
}

// Walk callback that records "key=value". A non-zero result ends the walk, here on reaching 100
// entries.
int collect(pr_cached_entry_t* e, void* arg) {
    auto* out = static_cast<std::vector<std::string>*>(arg);
    out->push_back(std::string(pr_cached_key(e), e->keylen) + "=" + std::string(pr_cached_value(e), e->valuelen));
    return out->size() == 100 ? 1 : 0;
}

TEST(PrCache, AddFindWalkDelete) {
    pr_cached_table_t* p = pr_create_cached_table(4, nullptr, first_byte, same_key);
    EXPECT_EQ(p->pr_state, 0);
    EXPECT_EQ(p->pr_node, 253);
    // Keys of odd lengths check the padding between key and value.
    for (const auto& [k, v] : std::vector<std::pair<const char*, const char*>>{
             {"a", "1"}, {"e", "22"}, {"b", "333"}, {"abcdefghi", "value"}}) {
        pr_keyvalue_t x = kv(k, v);
        EXPECT_EQ(pr_add_cached_entry(p, &x), 0);
    }
    pr_cached_entry_t* found = nullptr;
    pr_keyvalue_t probe = kv("abcdefghi", "");
    ASSERT_EQ(pr_find_cached_entry(p, &probe, &found), 0);
    EXPECT_EQ(std::string(pr_cached_value(found), found->valuelen), "value");
    EXPECT_EQ(found->p, p);
    pr_keyvalue_t absent = kv("zz", "");
    // 'z' is 122 and falls in bucket 2 together with "b", so the miss is decided by comparing keys
    // and not by an empty bucket.
    EXPECT_EQ(pr_find_cached_entry(p, &absent, &found), 1);

    std::vector<std::string> seen;
    EXPECT_EQ(pr_cached_walk(p, collect, &seen), 0);
    EXPECT_EQ(seen.size(), 4u);
    seen.clear();
    // 'a' and 'e' share bucket 1 ('a' = 97, 'e' = 101).
    pr_cached_walk_bucket(p, 'a' % 4, collect, &seen);
    EXPECT_EQ(seen.size(), 3u);  // a, e, abcdefghi
    seen.clear();
    // Buckets run from 0 to 3. A number outside that range visits nothing and returns 0.
    EXPECT_EQ(pr_cached_walk_bucket(p, 4, collect, &seen), 0);
    EXPECT_EQ(pr_cached_walk_bucket(p, -1, collect, &seen), 0);
    EXPECT_TRUE(seen.empty());

    // Deletion goes by key alone, so the empty value does not matter.
    pr_keyvalue_t e = kv("e", "");
    EXPECT_EQ(pr_delete_cached_entry(p, &e), 0);
    EXPECT_EQ(pr_delete_cached_entry(p, &e), 1);
    EXPECT_EQ(p->pr_entries.elm, 3);
    pr_delete_all_entries(p);
    EXPECT_EQ(p->pr_entries.elm, 0);
    EXPECT_EQ(pr_cached_walk(p, collect, &seen), 0);
    EXPECT_TRUE(seen.empty());
    pr_free_cached_table(p);
}

// Returns 7 on its second call, a value that the walk must hand back unchanged.
int stop_at_second(pr_cached_entry_t*, void* arg) { return ++*static_cast<int*>(arg) == 2 ? 7 : 0; }

TEST(PrCache, WalkStopsAtFirstNonZeroResult) {
    // With two buckets, "b" and "d" go to 0 and "a" and "c" to 1. A stop that ended only the
    // current bucket would lead to more than two calls.
    pr_cached_table_t* p = pr_create_cached_table(2, nullptr, first_byte, same_key);
    for (const char* k : {"a", "b", "c", "d"}) {
        pr_keyvalue_t x = kv(k, "v");
        pr_add_cached_entry(p, &x);
    }
    int calls = 0;
    EXPECT_EQ(pr_cached_walk(p, stop_at_second, &calls), 7);
    EXPECT_EQ(calls, 2);
    pr_free_cached_table(p);
}

}  // namespace
