// The repository client against the simulated repository, inside a node.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qel_ioctl.h"
#include "qel_pr.h"
#include "sim/testing/sim_cluster.h"

namespace {

using qelsim::testing::SimCluster;

// Exercises the repository client from inside a simulated node: tables, transactions, entries,
// walks and the cache, and how repository answers become client return codes. Each case enters a
// node and opens the device before its first client call. Failures are scripted from outside, so
// that step has to come before the case enters the node. Handles flow from lookup to start to the
// entry calls, and a commit or rollback ends the transaction. Cases use table names of their own,
// which keeps their entries apart.
SimCluster& cluster() {
    static SimCluster c;
    return c;
}

// Outside the node: script the repository before the case moves in.
void outside_set(const std::string& key, const std::string& value) {
    // The case body runs again inside the node, and this check keeps that second run from
    // scripting the repository.
    if (!qelsim::testing::inside_node()) {
        ASSERT_EQ(cluster().set(key, value), "");
    }
}

void open_device() { ASSERT_EQ(sc_open_try(), 1); }

pr_tableid lookup(const char* name) {
    pr_tableid t{};
    // Mode 3 creates a table that does not exist yet. For a new name, mode 0 answers PR_INVAL_NAME
    // instead.
    EXPECT_EQ(pr_lookup_table(name, 3, &t), PR_SUCCESS) << name;
    return t;
}

pr_transid start(pr_tableid* t, int mode) {
    pr_transid x{};
    EXPECT_EQ(pr_start_trans(t, 1, mode, &x), PR_SUCCESS);
    return x;
}

// Every operation once, each with its own name; the handles need not be valid.
std::vector<std::pair<std::string, std::function<pr_error_t()>>> every_operation() {
    // The variables are static because the operations capture nothing and run after this function
    // has returned.
    static pr_tableid t;
    static pr_transid x;
    static char buf[PR_MAX_VALUE_LEN];
    static qel_u32 len;
    static qel_u32 cnt;
    // A fixed nonzero pattern gives the calls something recognisable as handles. The scripted
    // answer arrives before their validity matters.
    std::memset(&t, 0x5a, sizeof t);
    x = t;
    return {
        {"lookup", [] { return pr_lookup_table("mapping", 3, &t); }},
        {"lookup_keyscnt", [] { return pr_lookup_table_keyscnt("mapping", 3, &cnt, &t); }},
        {"create", [] { return pr_create_table("mapping_new", 0, &t); }},
        {"remove_table", [] { return pr_remove_table(&t); }},
        {"release", [] { return pr_release_table(&t); }},
        {"start", [] { return pr_start_trans(&t, 1, 2, &x); }},
        {"rollback", [] { return pr_rollback_trans(&x); }},
        {"commit", [] { return pr_commit_trans(&x); }},
        {"read", [] { len = sizeof buf; return pr_read_value(&x, &t, "k", 1, buf, &len); }},
        {"reset", [] { return pr_reset_key_ctr(&x, &t); }},
        {"next", [] { len = 0; return pr_read_next_key(&x, &t, buf, &len); }},
        {"set", [] { return pr_set_entry(&x, &t, "k", 1, "v", 1); }},
        {"remove", [] { return pr_remove_entry(&x, &t, "k", 1); }},
        {"remove_by_name", [] { return pr_remove_entry_table("mapping", "k", 1, 0); }},
        {"read_by_name", [] { len = sizeof buf; return pr_read_value_table("mapping", 0, "k", 1, buf, &len); }},
        {"set_by_name", [] { return pr_set_entry_table("mapping", 3, "k", 1, "v", 1); }},
    };
}

struct MappingCase {
    const char* scripted;  // what the repository answers every operation
    // PR_NO_SVR and a failed ioctl both reach the caller as PR_EIO, while the other answers come
    // through unchanged.
    pr_error_t want;       // what the client returns
};

class PrMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(PrMapping, EveryOperation) {
    // Sixteen is one scripted answer for each operation in the list, so a new operation needs a
    // higher count. None is left over for the lookup at the end, which gets a real answer.
    outside_set("repo.fail.all", std::string(GetParam().scripted) + ":16");
    QELSIM_IN_NODE(cluster(), 1);
    open_device();
    for (auto& [name, op] : every_operation()) {
        EXPECT_EQ(op(), GetParam().want) << name;
    }
    // Reply data is left alone unless the answer is success.
    pr_tableid t;
    std::memset(&t, 0x5a, sizeof t);
    pr_tableid unchanged = t;
    EXPECT_NE(pr_lookup_table("mapping_missing", 0, &t), PR_SUCCESS);
    // A bytewise comparison with the filled copy catches even a partial write to the handle.
    EXPECT_EQ(std::memcmp(&t, &unchanged, sizeof t), 0);
}

// The scripted answer also becomes part of the test name, so it must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Answers, PrMapping,
                         ::testing::Values(MappingCase{"PR_NO_SVR", PR_EIO}, MappingCase{"ioctl", PR_EIO},
                                           MappingCase{"PR_CANTREPLICATE", PR_CANTREPLICATE},
                                           MappingCase{"PR_STALE_TRANSID", PR_STALE_TRANSID},
                                           MappingCase{"PR_AT_MAX_VALUES", PR_AT_MAX_VALUES}),
                         [](const auto& info) { return std::string(info.param.scripted); });

TEST(PrClient, BusyStartIsSentSixTimes) {
    // Eleven busy answers: the first call uses six and gives up, the second
    // gets the table on its sixth send.
    outside_set("repo.fail.start_trans", "PR_TABLE_BUSY:11");
    QELSIM_IN_NODE(cluster(), 1);
    open_device();
    pr_tableid t = lookup("busy");
    pr_transid x{};
    EXPECT_EQ(pr_start_trans(&t, 1, 2, &x), PR_TABLE_BUSY);
    // Five of the eleven busy answers remain after the first call, so the sixth send of this one
    // gets through.
    EXPECT_EQ(pr_start_trans(&t, 1, 2, &x), PR_SUCCESS);
    EXPECT_EQ(pr_rollback_trans(&x), PR_SUCCESS);

    // A table really held by another transaction.
    pr_transid held = start(&t, 2);
    EXPECT_EQ(pr_start_trans(&t, 1, 2, &x), PR_TABLE_BUSY);
    // With both retry arguments 0 the result is PR_FAIL, not the PR_TABLE_BUSY that the plain call
    // gives. Once the holder has committed, the arguments 3 and 1 succeed.
    EXPECT_EQ(pr_start_trans_retry(&t, 1, 2, &x, 0, 0), PR_FAIL);
    EXPECT_EQ(pr_commit_trans(&held), PR_SUCCESS);
    EXPECT_EQ(pr_start_trans_retry(&t, 1, 2, &x, 3, 1), PR_SUCCESS);
    EXPECT_EQ(pr_commit_trans(&x), PR_SUCCESS);
    EXPECT_EQ(pr_release_table(&t), PR_SUCCESS);
}

TEST(PrClient, TablesEntriesAndTransactions) {
    QELSIM_IN_NODE(cluster(), 2);
    open_device();
    pr_tableid t{};
    EXPECT_EQ(pr_lookup_table("entries", 0, &t), PR_INVAL_NAME);
    // A name of 64 characters is refused even in mode 3, so the refusal concerns the name and not
    // a missing table.
    EXPECT_EQ(pr_lookup_table(std::string(64, 'n').c_str(), 3, &t), PR_INVAL_NAME);
    t = lookup("entries");
    // The failed create leaves t as it was, and the rest of the case goes on using the handle from
    // the lookup.
    EXPECT_EQ(pr_create_table("entries", 0, &t), PR_TABLE_EXISTS);

    pr_transid x = start(&t, 2);
    EXPECT_EQ(pr_set_entry(&x, &t, "ten", 3, "0123456789", 10), PR_SUCCESS);
    EXPECT_EQ(pr_set_entry(&x, &t, "gone", 4, "x", 1), PR_SUCCESS);
    EXPECT_EQ(pr_remove_entry(&x, &t, "gone", 4), PR_SUCCESS);
    char small[4] = {};
    // The length goes in as the buffer's capacity and comes out as the stored length, here 4 and
    // then 10, so it has to be set again before each read. Because a cut-off value still returns
    // PR_SUCCESS, only the length reveals it.
    qel_u32 len = sizeof small;
    EXPECT_EQ(pr_read_value(&x, &t, "ten", 3, small, &len), PR_SUCCESS);
    EXPECT_EQ(len, 10u);  // the stored length, though only four bytes fit
    EXPECT_EQ(std::string(small, 4), "0123");
    int exists = -1;
    EXPECT_EQ(pr_key_exists(&x, &t, "ten", 3, &exists), PR_SUCCESS);
    EXPECT_EQ(exists, 1);
    // A missing key is a successful answer with exists set to 0, whereas reading such a key gives
    // PR_INVAL_KEY.
    EXPECT_EQ(pr_key_exists(&x, &t, "gone", 4, &exists), PR_SUCCESS);
    EXPECT_EQ(exists, 0);
    EXPECT_EQ(pr_commit_trans(&x), PR_SUCCESS);
    // The first commit ended the transaction, so its id is no longer accepted.
    EXPECT_EQ(pr_commit_trans(&x), PR_INVAL_TRANSID);

    qel_u32 keys = 0;
    pr_tableid t2{};
    EXPECT_EQ(pr_lookup_table_keyscnt("entries", 0, &keys, &t2), PR_SUCCESS);
    // Only "ten" counts, since "gone" was set and removed within the same transaction.
    EXPECT_EQ(keys, 1u);

    // Uncommitted writes are discarded by a rollback.
    x = start(&t, 2);
    EXPECT_EQ(pr_set_entry(&x, &t, "temp", 4, "t", 1), PR_SUCCESS);
    EXPECT_EQ(pr_rollback_trans(&x), PR_SUCCESS);
    char v[16];
    len = sizeof v;
    EXPECT_EQ(pr_read_value_table("entries", 0, "temp", 4, v, &len), PR_INVAL_KEY);
    len = sizeof v;
    EXPECT_EQ(pr_read_value_table_retry("entries", 0, "ten", 3, v, &len, 2, 1), PR_SUCCESS);
    EXPECT_EQ(std::string(v, len), "0123456789");

    EXPECT_EQ(pr_set_entry_table("entries", 0, "byname", 6, "b", 1), PR_SUCCESS);
    // The following plain remove fails with PR_INVAL_KEY, which confirms that this one really
    // deleted the entry.
    EXPECT_EQ(pr_remove_entry_table_retry("entries", "byname", 6, 2, 1, 0), PR_SUCCESS);
    EXPECT_EQ(pr_remove_entry_table("entries", "byname", 6, 0), PR_INVAL_KEY);

    EXPECT_EQ(pr_release_table(&t2), PR_SUCCESS);
    EXPECT_EQ(pr_remove_table(&t), PR_SUCCESS);
    EXPECT_EQ(pr_lookup_table("entries", 0, &t), PR_INVAL_NAME);
}

struct Walk {
    std::vector<std::string> keys;
    std::size_t stop_after = 0;  // 0: never
    bool write = false;
};

// Called for each entry of a walk; a nonzero return ends the walk early. Keys are copied by
// length, so the recorded string does not depend on a terminator.
int walk_cb(pr_keyvalue_t* kv, void* arg) {
    auto* w = static_cast<Walk*>(arg);
    w->keys.emplace_back(kv->key, kv->keylen);
    if (w->write && w->keys.back().rfind("seen_", 0) != 0) {  // the walk also meets its own writes
        std::string k = "seen_" + w->keys.back();
        // Writes through the walk's own transaction, so the new entry is kept or discarded
        // together with the walk.
        pr_set_entry(kv->transid, kv->tableid, k.data(), static_cast<qel_u32>(k.size()), "1", 1);
    }
    // With stop_after 2 this is 0 after the first key and 1 after the second. A stop_after of 0
    // makes it 0 every time.
    return w->stop_after && w->keys.size() == w->stop_after;
}

// Returns void because ASSERT_EQ needs that. Keys are stored without their terminator, so "a" has
// length 1.
void fill(const char* table, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
        ASSERT_EQ(pr_set_entry_table(table, 3, k, static_cast<qel_u32>(std::strlen(k)), "v", 1), PR_SUCCESS);
}

TEST(PrClient, Iteration) {
    QELSIM_IN_NODE(cluster(), 3);
    open_device();
    Walk none;
    // Walking a missing table counts as an empty walk: it succeeds and the callback is not called.
    EXPECT_EQ(pr_iterate_table("walk_missing", 1, walk_cb, &none), PR_SUCCESS);
    EXPECT_TRUE(none.keys.empty());
    pr_tableid t{};
    EXPECT_EQ(pr_lookup_table("walk_missing", 0, &t), PR_INVAL_NAME);  // mode 1 created nothing
    // Mode 3 works for a lookup but is refused for a walk.
    EXPECT_EQ(pr_iterate_table("walk", 3, walk_cb, &none), PR_FAIL);

    fill("walk", {"a", "b", "c", "d"});
    Walk all;
    EXPECT_EQ(pr_iterate_table("walk", 1, walk_cb, &all), PR_SUCCESS);
    EXPECT_EQ(all.keys, (std::vector<std::string>{"a", "b", "c", "d"}));
    Walk two{{}, 2, false};
    // Ending early at the callback's request still counts as success.
    EXPECT_EQ(pr_iterate_table("walk", 2, walk_cb, &two), PR_SUCCESS);
    EXPECT_EQ(two.keys.size(), 2u);
}

TEST(PrClient, FailedWalkRollsBackCallbackWrites) {
    // The first value read passes, the second fails.
    outside_set("repo.fail.read_value", "PR_EIO:1:1");
    QELSIM_IN_NODE(cluster(), 3);
    open_device();
    // Filling only writes, so the scripted read answers are still waiting when the walk begins.
    fill("walk_fail", {"a", "b"});
    Walk w{{}, 0, true};
    EXPECT_EQ(pr_iterate_table("walk_fail", 2, walk_cb, &w), PR_EIO);
    // The value of "b" could not be read, so the callback saw only "a".
    EXPECT_EQ(w.keys, std::vector<std::string>{"a"});
    char v[4];
    qel_u32 len = sizeof v;
    // The callback had written "seen_a" before the failure, so its absence shows that the walk
    // rolled its transaction back.
    EXPECT_EQ(pr_read_value_table("walk_fail", 0, "seen_a", 6, v, &len), PR_INVAL_KEY);
    // The table is free again.
    Walk ok{{}, 0, true};
    EXPECT_EQ(pr_iterate_table("walk_fail", 2, walk_cb, &ok), PR_SUCCESS);
    len = sizeof v;
    // The successful walk committed, so the callback's entry is visible to a read outside it.
    EXPECT_EQ(pr_read_value_table("walk_fail", 0, "seen_b", 6, v, &len), PR_SUCCESS);
}

int only_even_values(pr_keyvalue_t* kv) { return kv->valuelen % 2 == 0; }
// All keys in this test are two bytes long, so with three buckets they share bucket 2 and a lookup
// has to rely on the comparison.
int bucket_by_len(int num_buckets, pr_cached_entry_t* e) { return static_cast<int>(e->keylen) % num_buckets; }
// Returns 0 for equal keys, as memcmp does. Checking the lengths first keeps memcmp within both
// keys.
int cmp_key(pr_cached_entry_t* a, pr_cached_entry_t* b) {
    return !(a->keylen == b->keylen && std::memcmp(pr_cached_key(a), pr_cached_key(b), a->keylen) == 0);
}

TEST(PrClient, PopulateCache) {
    QELSIM_IN_NODE(cluster(), 0);
    open_device();
    const char* values[] = {"22", "4444", "1", "666666", "88888888"};
    for (int i = 0; i < 5; ++i) {
        std::string k = "k" + std::to_string(i);
        ASSERT_EQ(pr_set_entry_table("cache", 3, k.data(), 2, values[i], static_cast<qel_u32>(std::strlen(values[i]))),
                  PR_SUCCESS);
    }
    pr_tableid t = lookup("cache");
    // Mode 1 is enough, because filling the cache only reads the table.
    pr_transid x = start(&t, 1);
    pr_cached_table_t* p = pr_create_cached_table(3, only_even_values, bucket_by_len, cmp_key);
    int over = -1;
    // Hitting the limit of three is reported through the last argument, and the call still returns
    // PR_SUCCESS.
    EXPECT_EQ(pr_populate_cache(p, &t, &x, 3, &over), PR_SUCCESS);
    EXPECT_EQ(p->pr_entries.elm, 3);  // four even values, three fit
    EXPECT_EQ(over, 1);
    // Only the key and its length matter in the probe, as the bucket and comparison functions look
    // at nothing else.
    pr_keyvalue_t probe{nullptr, nullptr, 2, 0, const_cast<char*>("k0"), nullptr};
    pr_cached_entry_t* e = nullptr;
    ASSERT_EQ(pr_find_cached_entry(p, &probe, &e), 0);
    EXPECT_EQ(std::string(pr_cached_value(e), e->valuelen), "22");
    probe.key = const_cast<char*>("k2");  // odd value: not cached
    EXPECT_EQ(pr_find_cached_entry(p, &probe, &e), 1);
    pr_free_cached_table(p);
    EXPECT_EQ(pr_commit_trans(&x), PR_SUCCESS);
    EXPECT_EQ(pr_release_table(&t), PR_SUCCESS);
}

TEST(PrClient, DeadProcessReleasesItsTable) {
    QELSIM_IN_NODE(cluster(), 2);
    open_device();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Its own connection: a fresh descriptor in the child.
        sc_close();
        sc_open_try();
        pr_tableid t{};
        pr_transid x{};
        // The child reports failure through its exit code, because an ASSERT here would return
        // into its own copy of the test program.
        if (pr_lookup_table("orphan", 3, &t) != PR_SUCCESS || pr_start_trans(&t, 1, 2, &x) != PR_SUCCESS ||
            pr_set_entry(&x, &t, "k", 1, "lost", 4) != PR_SUCCESS)
            _exit(1);
        // _exit skips the exit handlers and static destructors inherited from the parent, so the
        // child does not tidy up and the repository must notice that it is gone.
        _exit(0);  // no commit
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    pr_tableid t = lookup("orphan");
    pr_transid x{};
    // Starting as busy makes the loop run at least once. An answer other than busy ends it at
    // once.
    pr_error_t e = PR_TABLE_BUSY;
    // The simulator learns of the exit on its own time; each try waits 1.2 s.
    for (int i = 0; i < 10 && e == PR_TABLE_BUSY; ++i) e = pr_start_trans(&t, 1, 2, &x);
    ASSERT_EQ(e, PR_SUCCESS);
    char v[8];
    qel_u32 len = sizeof v;
    // The child's write was never committed, so it must have vanished along with its hold on the
    // table.
    EXPECT_EQ(pr_read_value(&x, &t, "k", 1, v, &len), PR_INVAL_KEY);
    EXPECT_EQ(pr_rollback_trans(&x), PR_SUCCESS);
}

}  // namespace
