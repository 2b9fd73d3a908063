/*
 * Exercises the table store through its own calls, with a real database file in a fresh directory
 * for each test. A caller looks a table up by name to get a handle, starts a transaction over one
 * or more handles, reads and writes entries through both, then commits or rolls back. The
 * fixture's helpers wrap these steps, and its by-name read shows the committed state from outside
 * any transaction. Reopening the store on the same file plays a restart; a forked child that kills
 * itself plays a crash.
 */
#include "pr_store.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using qelsim::repo::LookupResult;
using qelsim::repo::Owner;
using qelsim::repo::Store;

namespace {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep parallel runs apart; a leftover directory from an earlier
        // process with the same id is cleared first.
        dir_ = fs::temp_directory_path() / ("pr_store_test." + std::to_string(getpid()) + "." +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        reopen();
    }
    void TearDown() override {
        store_.reset();
        fs::remove_all(dir_);
    }
    void reopen() {
        // The old store must be gone before the new one opens the same file. Assigning alone would
        // construct the new store first and have both open at once.
        store_.reset();
        store_ = std::make_unique<Store>((dir_ / "repo.db").string());
    }
    // Flags 3 create the table when it is absent, so tests need no setup step. The check is an
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    pr_id table(const std::string& name, const Owner& o = a) {
        LookupResult r;
        EXPECT_EQ(store_->lookup(o, name, 3, &r), PR_SUCCESS);
        return r.tableid;
    }
    // Mode 1 starts a read-only transaction, mode 2 a writing one.
    pr_id trans(const pr_id& t, int mode, const Owner& o = a) {
        pr_id x{};
        EXPECT_EQ(store_->start_trans(o, {t}, mode, &x), PR_SUCCESS);
        return x;
    }
    // Commits one entry in its own transaction.
    void put(const std::string& name, const std::string& k, const std::string& v) {
        // The handle is released at the end, so a put leaves neither a handle nor a writer behind.
        // A failing ASSERT leaves this helper but not the test that called it.
        pr_id t = table(name);
        pr_id x = trans(t, 2);
        ASSERT_EQ(store_->set_entry(x, t, k, v), PR_SUCCESS);
        ASSERT_EQ(store_->commit(x), PR_SUCCESS);
        ASSERT_EQ(store_->release_table(t), PR_SUCCESS);
    }
    // Turns a failed read into text, so one string comparison covers value and error alike: a key
    // that is not there reads as "<9>".
    std::string committed(const std::string& name, const std::string& k) {
        std::string v;
        pr_error_t e = store_->read_value_table(name, 0, k, &v);
        return e == PR_SUCCESS ? v : "<" + std::to_string(e) + ">";
    }

    // Node and process ids of two callers. They are static because a default argument cannot name
    // a non-static member.
    static inline const Owner a{0, 100}, b{1, 200};
    fs::path dir_;
    std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, LookupNamesAndFlags) {
    // The rows run in order on one store: the second creates "fresh", so the next two find it and
    // report created as false. Names of 63 bytes pass; empty ones, 64 bytes and an embedded NUL do
    // not. The NUL name needs its explicit length, since a plain literal would end at "a".
    struct Case {
        std::string name;
        int flags;
        pr_error_t want;
        bool created;
    } cases[] = {
        {"missing", 0, PR_INVAL_NAME, false},
        {"fresh", 3, PR_SUCCESS, true},
        {"fresh", 0, PR_SUCCESS, false},
        {"fresh", 3, PR_SUCCESS, false},
        {"", 3, PR_INVAL_NAME, false},
        {std::string(63, 'n'), 3, PR_SUCCESS, true},
        {std::string(64, 'n'), 3, PR_INVAL_NAME, false},
        {std::string("a\0b", 3), 3, PR_INVAL_NAME, false},
    };
    for (const auto& c : cases) {
        LookupResult r;
        EXPECT_EQ(store_->lookup(a, c.name, c.flags, &r), c.want) << c.name << " flags " << c.flags;
        if (c.want == PR_SUCCESS) {
            EXPECT_EQ(r.created, c.created) << c.name;
        }
    }
    LookupResult r;
    // Unlike a lookup with flags 3, create refuses a name that exists.
    EXPECT_EQ(store_->create(a, "fresh", &r), PR_TABLE_EXISTS);
    EXPECT_EQ(store_->create(a, "other", &r), PR_SUCCESS);
    EXPECT_TRUE(r.created);
}

TEST_F(StoreTest, KeyCountAndHandleFields) {
    put("t", "k1", "v1");
    put("t", "k2", "v2");
    LookupResult r;
    // Looked up as b although a wrote the entries: the handle must carry the ids of the caller
    // that asked for it.
    ASSERT_EQ(store_->lookup(b, "t", 0, &r), PR_SUCCESS);
    EXPECT_EQ(r.keys_cnt, 2u);
    EXPECT_EQ(r.tableid.nid, 1);
    EXPECT_EQ(r.tableid.pr_pid, 200);
    EXPECT_EQ(r.tableid.incn, store_->incarnation());
}

TEST_F(StoreTest, WritesVisibleOnlyAtCommitAndRollbackDiscards) {
    pr_id t = table("t");
    pr_id w = trans(t, 2);
    ASSERT_EQ(store_->set_entry(w, t, "k", "new"), PR_SUCCESS);

    std::string v;
    EXPECT_EQ(store_->read_value(w, t, "k", &v), PR_SUCCESS);  // own write is seen
    EXPECT_EQ(v, "new");
    pr_id tb = table("t", b);
    pr_id r = trans(tb, 1, b);
    EXPECT_EQ(store_->read_value(r, tb, "k", &v), PR_INVAL_KEY);  // others do not see it
    EXPECT_EQ(committed("t", "k"), "<9>");

    ASSERT_EQ(store_->rollback(w), PR_SUCCESS);
    EXPECT_EQ(committed("t", "k"), "<9>");

    w = trans(t, 2);
    ASSERT_EQ(store_->set_entry(w, t, "k", "kept"), PR_SUCCESS);
    ASSERT_EQ(store_->commit(w), PR_SUCCESS);
    // The reader started before this commit and still sees it, so a read-only transaction follows
    // the committed state and is not a snapshot of its start.
    EXPECT_EQ(store_->read_value(r, tb, "k", &v), PR_SUCCESS);
    EXPECT_EQ(v, "kept");
    EXPECT_EQ(store_->commit(w), PR_INVAL_TRANSID);  // a finished transaction is gone
}

TEST_F(StoreTest, WriterHoldsTheTable) {
    pr_id t = table("t");
    pr_id tb = table("t", b);
    pr_id w = trans(t, 2);
    pr_id x{};
    // A second writer is refused at once and does not wait, so callers have to retry.
    EXPECT_EQ(store_->start_trans(b, {tb}, 2, &x), PR_TABLE_BUSY);
    EXPECT_EQ(store_->start_trans(b, {tb}, 1, &x), PR_SUCCESS);  // readers are not held off
    EXPECT_EQ(store_->set_entry_table("t", 0, "k", "v"), PR_TABLE_BUSY);
    EXPECT_EQ(store_->remove_table(tb), PR_TABLE_BUSY);
    ASSERT_EQ(store_->commit(w), PR_SUCCESS);
    // The commit alone frees the table. The refused removal left tb usable, and b's reader from
    // above is still open without blocking the writer.
    EXPECT_EQ(store_->start_trans(b, {tb}, 2, &x), PR_SUCCESS);
}

TEST_F(StoreTest, EntryErrors) {
    put("t", "k", "v");
    pr_id t = table("t");
    pr_id ro = trans(t, 1);
    std::string v;
    EXPECT_EQ(store_->read_value(ro, t, "nokey", &v), PR_INVAL_KEY);
    EXPECT_EQ(store_->set_entry(ro, t, "k", "x"), PR_READONLY_TRANS);
    EXPECT_EQ(store_->remove_entry(ro, t, "k"), PR_READONLY_TRANS);
    store_->rollback(ro);

    pr_id w = trans(t, 2);
    // Both limits are probed from each side: keys of 1025 bytes fail and 1024 pass, values of
    // 65537 bytes fail and 65536 pass. The refusals do not spoil the transaction, which still
    // commits.
    EXPECT_EQ(store_->set_entry(w, t, std::string(1025, 'k'), "x"), PR_INVAL_KEY);
    EXPECT_EQ(store_->set_entry(w, t, "k", std::string(65537, 'v')), PR_AT_MAX_VALUES);
    EXPECT_EQ(store_->set_entry(w, t, std::string(1024, 'k'), std::string(65536, 'v')), PR_SUCCESS);
    EXPECT_EQ(store_->remove_entry(w, t, "nokey"), PR_INVAL_KEY);
    EXPECT_EQ(store_->remove_entry(w, t, "k"), PR_SUCCESS);
    EXPECT_EQ(store_->read_value(w, t, "k", &v), PR_INVAL_KEY);
    ASSERT_EQ(store_->commit(w), PR_SUCCESS);
    EXPECT_EQ(committed("t", "k"), "<9>");
    EXPECT_EQ(committed("t", std::string(1024, 'k')).size(), 65536u);

    // A table that is not part of the transaction.
    pr_id other = table("other");
    // The handle of "other" is valid in itself, but the transaction was started over t alone.
    pr_id x = trans(t, 1);
    EXPECT_EQ(store_->read_value(x, other, "k", &v), PR_INVAL_TABLEID);
}

TEST_F(StoreTest, HandlesGoStaleAcrossRestartAndInvalidWhenUnknown) {
    put("t", "k", "v");
    pr_id t = table("t");
    pr_id x = trans(t, 2);
    // Only the id is changed, so the incarnation stays current and the answer is "invalid" rather
    // than "stale".
    pr_id bogus = t;
    bogus.id = 999999;
    std::string v;
    EXPECT_EQ(store_->release_table(bogus), PR_INVAL_TABLEID);
    pr_id bogus_trans = x;
    bogus_trans.id = 999999;
    EXPECT_EQ(store_->commit(bogus_trans), PR_INVAL_TRANSID);

    reopen();
    EXPECT_GT(store_->incarnation(), t.incn);
    EXPECT_EQ(store_->release_table(t), PR_STALE_TABLEID);
    EXPECT_EQ(store_->commit(x), PR_STALE_TRANSID);
    pr_id t2 = table("t");
    // Each mixed call pairs one current handle with one old one, so the error tells which of the
    // two was rejected.
    EXPECT_EQ(store_->read_value(x, t2, "k", &v), PR_STALE_TRANSID);
    pr_id x2 = trans(t2, 1);
    EXPECT_EQ(store_->read_value(x2, t, "k", &v), PR_STALE_TABLEID);
    EXPECT_EQ(store_->read_value(x2, t2, "k", &v), PR_SUCCESS);  // data survived the restart
    EXPECT_EQ(v, "v");

    ASSERT_EQ(store_->release_table(t2), PR_SUCCESS);
    EXPECT_EQ(store_->release_table(t2), PR_INVAL_TABLEID);
}

TEST_F(StoreTest, RemovedTableLeavesStaleHandles) {
    put("t", "k", "v");
    pr_id t1 = table("t");
    pr_id t2 = table("t");
    ASSERT_EQ(store_->remove_table(t1), PR_SUCCESS);
    pr_id x{};
    // Removing the table through t1 makes the second handle stale without a restart, yet it can
    // still be released.
    EXPECT_EQ(store_->start_trans(a, {t2}, 1, &x), PR_STALE_TABLEID);
    EXPECT_EQ(store_->release_table(t2), PR_SUCCESS);
    LookupResult r;
    EXPECT_EQ(store_->lookup(a, "t", 0, &r), PR_INVAL_NAME);
}

TEST_F(StoreTest, DeadProcessTransactionIsRolledBack) {
    pr_id t = table("t");
    pr_id w = trans(t, 2);
    ASSERT_EQ(store_->set_entry(w, t, "k", "lost"), PR_SUCCESS);
    pr_id tb = table("t", b);
    pr_id keep = trans(tb, 1, b);

    store_->process_exited(a);
    EXPECT_EQ(store_->commit(w), PR_INVAL_TRANSID);
    EXPECT_EQ(committed("t", "k"), "<9>");
    pr_id x{};
    EXPECT_EQ(store_->start_trans(b, {tb}, 2, &x), PR_SUCCESS);  // the table is free again
    EXPECT_EQ(store_->rollback(keep), PR_SUCCESS);              // other processes keep theirs
    EXPECT_EQ(store_->release_table(t), PR_INVAL_TABLEID);
    // Only tb is left. Transaction x is open at this point, so the count covers table handles and
    // not transactions.
    EXPECT_EQ(store_->open_handles(), 1u);
}

TEST_F(StoreTest, KeyWalkMergesPendingWrites) {
    put("t", "b", "1");
    put("t", "d", "2");
    put("t", "f", "3");
    pr_id t = table("t");
    pr_id w = trans(t, 2);
    ASSERT_EQ(store_->set_entry(w, t, "a", "x"), PR_SUCCESS);
    ASSERT_EQ(store_->set_entry(w, t, "d", "y"), PR_SUCCESS);
    ASSERT_EQ(store_->remove_entry(w, t, "f"), PR_SUCCESS);
    ASSERT_EQ(store_->set_entry(w, t, "e", "z"), PR_SUCCESS);

    // Committed b, d, f merge with pending a, d, e and the removal of f into "abde": d comes once
    // although it is on both sides. The second round shows that the reset starts the walk over.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(store_->reset_key_ctr(w, t), PR_SUCCESS);
        std::string walked, k;
        while (store_->read_next_key(w, t, &k) == PR_SUCCESS) walked += k;
        EXPECT_EQ(walked, "abde");
        EXPECT_EQ(store_->read_next_key(w, t, &k), PR_NO_MORE_KEYS);
    }
}

TEST_F(StoreTest, SingleOperationsByName) {
    EXPECT_EQ(store_->set_entry_table("n", 0, "k", "v"), PR_INVAL_NAME);
    EXPECT_EQ(store_->set_entry_table("n", 3, "k", "v"), PR_SUCCESS);
    EXPECT_EQ(committed("n", "k"), "v");
    std::string v;
    EXPECT_EQ(store_->read_value_table("absent", 0, "k", &v), PR_INVAL_NAME);
    EXPECT_EQ(store_->remove_entry_table("n", "nokey", 0), PR_INVAL_KEY);
    EXPECT_EQ(store_->remove_entry_table("absent", "k", 0), PR_INVAL_NAME);
    EXPECT_EQ(store_->remove_entry_table("n", "k", 0), PR_SUCCESS);
    EXPECT_EQ(committed("n", "k"), "<9>");
    // An empty value is a stored entry, distinct from a missing key.
    std::string empty_value;
    EXPECT_EQ(store_->set_entry_table("n", 0, "e", ""), PR_SUCCESS);
    EXPECT_EQ(store_->read_value_table("n", 0, "e", &empty_value), PR_SUCCESS);
    EXPECT_EQ(empty_value, "");
}

TEST_F(StoreTest, DumpShowsCommittedTables) {
    put("b", "k", "v");
    table("a");
    auto all = store_->dump();
    ASSERT_EQ(all.size(), 2u);
    // Table "b" was created first, so the order comes from the names. The empty table is listed
    // too.
    EXPECT_EQ(all[0].name, "a");
    EXPECT_TRUE(all[0].entries.empty());
    ASSERT_EQ(all[1].entries.size(), 1u);
    EXPECT_EQ(all[1].entries[0], (std::pair<std::string, std::string>{"k", "v"}));
    EXPECT_EQ(store_->dump("b").size(), 1u);
}

// A process killed in the middle of a commit leaves none of it; one killed
// right after leaves all of it.
TEST_F(StoreTest, CrashDuringCommitKeepsAllOrNothing) {
    put("t", "old", "1");
    for (std::size_t kill_after : {std::size_t{2}, std::size_t{0}}) {
        // Closed before the fork, so that the child inherits no open store and works on the file
        // alone.
        store_.reset();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Store s((dir_ / "repo.db").string());
            // With 2, the child dies at the second row of a commit that sets five entries. With 0
            // there is no hook, and the kill after the commit ends it.
            if (kill_after) s.commit_row_hook = [&](std::size_t n) { if (n == kill_after) raise(SIGKILL); };
            LookupResult r;
            s.lookup(a, "t", 3, &r);
            pr_id x{};
            s.start_trans(a, {r.tableid}, 2, &x);
            for (const char* k : {"r1", "r2", "r3", "r4"}) s.set_entry(x, r.tableid, k, "v");
            s.set_entry(x, r.tableid, "old", "2");
            s.commit(x);
            // SIGKILL runs no destructors, so nothing can tidy up the store, and the child never
            // returns into the test runner.
            raise(SIGKILL);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
        reopen();
        if (kill_after) {
            // The overwritten entry keeps its old value and the new one is absent, so rows handled
            // before the kill left no trace.
            EXPECT_EQ(committed("t", "old"), "1");
            EXPECT_EQ(committed("t", "r1"), "<9>");
        } else {
            EXPECT_EQ(committed("t", "old"), "2");
            EXPECT_EQ(committed("t", "r4"), "v");
        }
    }
}

}  // namespace
