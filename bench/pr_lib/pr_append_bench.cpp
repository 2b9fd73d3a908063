// History appends through the whole stack (client library, control device,
// simulated repository, SQLite) against the same rows written straight into
// SQLite, one transaction per append. Runs itself inside a simulated node.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "pr_history.h"
#include "qel_ioctl.h"
#include "sim/testing/bench_node.h"
#include "sim/testing/sim_cluster.h"

extern "C" void ulog_message(const char*, ...) {}

namespace {

void BM_AppendThroughStack(benchmark::State& state) {
    if (sc_open_try() != 1) {
        state.SkipWithError("cannot open the control device");
        return;
    }
    for (auto _ : state) {
        if (lib_append_pr_entry("pkg", "3.1.2", "3.1.2.400", 0, 1700000000) != 0) {
            state.SkipWithError("append failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendThroughStack)->Unit(benchmark::kMicrosecond)->UseRealTime();

bool run(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The same six rows per append, in one SQLite transaction, with the
// repository's durability settings.
void BM_AppendDirectSqlite(benchmark::State& state) {
    char dir[] = "/tmp/pr_bench.XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string path = std::string(dir) + "/direct.db";
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    run(db, "PRAGMA journal_mode=WAL;");
    run(db, "PRAGMA synchronous=FULL;");
    run(db, "CREATE TABLE entries(k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID;");
    sqlite3_stmt* get = nullptr;
    sqlite3_stmt* put = nullptr;
    // Keys are blobs, as the repository stores them: a text literal would never
    // match, and every append would rewrite the first rows unchanged.
    sqlite3_prepare_v2(db, "SELECT v FROM entries WHERE k = ?;", -1, &get, nullptr);
    sqlite3_bind_blob(get, 1, "last_id", 7, SQLITE_STATIC);
    sqlite3_prepare_v2(db, "INSERT INTO entries(k, v) VALUES(?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v;", -1,
                       &put, nullptr);
    auto write = [&](const std::string& k, const void* v, int n) {
        sqlite3_bind_blob(put, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
        sqlite3_bind_blob(put, 2, v, n, SQLITE_STATIC);
        sqlite3_step(put);
        sqlite3_reset(put);
    };
    for (auto _ : state) {
        run(db, "BEGIN IMMEDIATE;");
        int last = -1;
        if (sqlite3_step(get) == SQLITE_ROW) std::memcpy(&last, sqlite3_column_blob(get, 0), sizeof last);
        sqlite3_reset(get);
        int id = last + 1;
        std::string n = std::to_string(id);
        long long when = 1700000000;
        int pivot = 0;
        write("time_" + n, &when, sizeof when);
        write("package_" + n, "pkg", 4);
        write("version_" + n, "3.1.2", 6);
        write("releaseversion_" + n, "3.1.2.400", 10);
        write("did_pivot_" + n, &pivot, sizeof pivot);
        write("last_id", &id, sizeof id);
        run(db, "COMMIT;");
    }
    state.SetItemsProcessed(state.iterations());
    int last = -1;
    if (sqlite3_step(get) == SQLITE_ROW) std::memcpy(&last, sqlite3_column_blob(get, 0), sizeof last);
    sqlite3_reset(get);
    if (static_cast<benchmark::IterationCount>(last) + 1 != state.iterations())
        state.SkipWithError("the direct appends did not each add a record");
    sqlite3_finalize(get);
    sqlite3_finalize(put);
    sqlite3_close(db);
    std::remove(path.c_str());
    std::remove((path + "-wal").c_str());
    std::remove((path + "-shm").c_str());
    rmdir(dir);
}
BENCHMARK(BM_AppendDirectSqlite)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Appends n records, for the request counts.
int count_run(int n) {
    if (sc_open_try() != 1) return 1;
    for (int i = 0; i < n; i++)
        if (lib_append_pr_entry("pkg", "3.1.2", "3.1.2.400", 0, 1700000000) != 0) return 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qelsim::testing;
    // The repository's device path only exists inside a simulated node.
    if (!inside_node()) return run_bench_in_node(argc, argv, {"append"});
    std::string op;
    int n = 0;
    if (count_request_args(argc, argv, &op, &n)) return count_run(n);
    return qelbench::run(argc, argv,
                         {{"appends per second, whole stack / direct SQLite", "BM_AppendThroughStack:1",
                           "BM_AppendDirectSqlite:1", true}});
}
