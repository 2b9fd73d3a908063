// The repository's tables and entries, kept in one SQLite database per
// simulated cluster. Handles and transactions live in memory and belong to
// the process that obtained them; committed entries live in the database, so
// they survive a restart, and a commit is one SQLite transaction, so a crash
// leaves all of it or none of it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "qel_pr.h"

struct sqlite3;

namespace qelsim::repo {

// The process a handle or a transaction belongs to.
struct Owner {
    int node = 0;
    pid_t pid = 0;
    bool operator==(const Owner&) const = default;
};

struct LookupResult {
    pr_id tableid{};
    bool created = false;
    std::uint32_t keys_cnt = 0;
};

struct TableDump {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
};

class Store {
public:
    // Opens (or creates) the database at `path`. Throws std::runtime_error
    // with SQLite's text when the file cannot be used.
    explicit Store(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Rises with every opening of the database: handles issued by an
    // earlier opening are stale.
    std::uint32_t incarnation() const { return incn_; }

    // Lookup flag bit that creates a missing table.
    static constexpr int kCreateFlag = 1;

    pr_error_t lookup(const Owner&, const std::string& name, int flags, LookupResult* out);
    pr_error_t create(const Owner&, const std::string& name, LookupResult* out);
    pr_error_t remove_table(const pr_id& tableid);
    pr_error_t release_table(const pr_id& tableid);

    pr_error_t start_trans(const Owner&, const std::vector<pr_id>& tableids, int mode, pr_id* transid);
    pr_error_t commit(const pr_id& transid);
    pr_error_t rollback(const pr_id& transid);

    pr_error_t read_value(const pr_id& transid, const pr_id& tableid, std::string_view key, std::string* value);
    pr_error_t set_entry(const pr_id& transid, const pr_id& tableid, std::string_view key, std::string_view value);
    pr_error_t remove_entry(const pr_id& transid, const pr_id& tableid, std::string_view key);
    pr_error_t reset_key_ctr(const pr_id& transid, const pr_id& tableid);
    pr_error_t read_next_key(const pr_id& transid, const pr_id& tableid, std::string* key);

    // Single operations on committed data, by table name.
    pr_error_t read_value_table(const std::string& name, int flags, std::string_view key, std::string* value);
    pr_error_t set_entry_table(const std::string& name, int flags, std::string_view key, std::string_view value);
    pr_error_t remove_entry_table(const std::string& name, std::string_view key, int flags);

    // Rolls back every transaction and releases every handle of a process.
    void process_exited(const Owner&);

    // Committed tables and entries, by name; `only` selects one table.
    std::vector<TableDump> dump(const std::string& only = "");

    // Number of open transactions and table handles (for checks).
    std::size_t open_transactions();
    std::size_t open_handles();

    // Called after each row a commit writes, inside the database transaction.
    // Lets a test stop the process in the middle of a commit.
    std::function<void(std::size_t rows)> commit_row_hook;

private:
    struct Handle {
        std::int64_t table;
        Owner owner;
    };
    struct Pending {
        std::map<std::string, std::optional<std::string>> writes;  // nullopt: removed
        std::optional<std::string> cursor;                          // last key returned
    };
    struct Trans {
        Owner owner;
        int mode;
        std::map<std::int64_t, Pending> tables;
    };

    pr_id make_id(const Owner&, std::uint32_t id, std::uint32_t tid) const;
    pr_error_t find_handle(const pr_id&, std::int64_t* table);
    pr_error_t find_trans(const pr_id&, Trans** t);
    // A table within a transaction.
    struct Scope {
        Trans* t = nullptr;
        Pending* p = nullptr;
        std::int64_t table = 0;
    };
    pr_error_t find_in_trans(const pr_id& transid, const pr_id& tableid, Scope* s);
    pr_error_t find_writable(const pr_id& transid, const pr_id& tableid, std::string_view key, Scope* s);
    bool table_held_by_writer(std::int64_t table, const Trans* except) const;
    std::optional<std::int64_t> table_by_name(const std::string& name) const;
    pr_error_t create_locked(const std::string& name, std::int64_t* table);
    std::optional<std::string> db_value(std::int64_t table, std::string_view key);
    std::optional<std::string> db_next_key(std::int64_t table, const std::optional<std::string>& after);
    std::uint32_t db_count(std::int64_t table);
    bool write_rows(const std::vector<std::pair<std::int64_t, const Pending*>>& rows);
    bool exec(const char* sql);
    static bool valid_name(const std::string& name);
    static bool valid_key(std::string_view key) { return !key.empty() && key.size() <= PR_MAX_KEY_LEN; }

    std::mutex mu_;
    sqlite3* db_ = nullptr;
    std::uint32_t incn_ = 0;
    std::uint32_t next_id_ = 1;
    std::map<std::int64_t, std::string> tables_;  // committed tables by row id
    std::map<std::uint32_t, Handle> handles_;
    std::map<std::uint32_t, Trans> trans_;
    std::map<std::int64_t, std::uint32_t> writers_;  // table -> transaction holding it for writing
};

}  // namespace qelsim::repo
