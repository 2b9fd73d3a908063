/*
 * Keeps named tables of byte keys and values in an SQLite database and serves them through handles
 * and transactions. Lookup gives out a table handle, start_trans takes such handles, and reads and
 * writes inside a transaction need both ids. Handles, open transactions and their pending writes
 * live in memory under one mutex, and commit moves the writes to the database as one unit. The
 * calls that take a table name for an entry skip all this and act on the database directly. An
 * incarnation number, raised at each opening, tells handles of earlier runs from current ones.
 */
#include "pr_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

namespace qelsim::repo {

namespace {

// Prepared statement that finalises itself.
class Stmt {
public:
    // A failed prepare is kept as a null statement. step then answers SQLITE_ERROR, so callers
    // meet the failure at their first step without a separate check.
    Stmt(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) {
            st_ = nullptr;
        }
    }
    ~Stmt() { sqlite3_finalize(st_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    bool ok() const { return st_ != nullptr; }
    // Parameters are counted from 1, while the column getters count from 0.
    void bind(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's bytes may go away before
    // the step.
    void bind(int i, std::string_view b) {
        // A zero-length blob must still be a blob, never NULL.
        sqlite3_bind_blob(st_, i, b.empty() ? "" : b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    }
    void bind_text(int i, const std::string& s) {
        sqlite3_bind_text(st_, i, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    int step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }
    // sqlite3_reset alone keeps the old bindings, so they are cleared for the next row.
    void reset() {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    std::int64_t int_col(int i) { return sqlite3_column_int64(st_, i); }
    // SQLite's pointer is good only until the next step or reset, hence the copy. It is null for
    // NULL and for a zero-length blob, and both become an empty string.
    std::string blob_col(int i) {
        const void* p = sqlite3_column_blob(st_, i);
        int n = sqlite3_column_bytes(st_, i);
        return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
    }
    std::string text_col(int i) {
        const unsigned char* p = sqlite3_column_text(st_, i);
        return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    }

private:
    sqlite3_stmt* st_ = nullptr;
};

// Keys are blobs, which SQLite compares byte by byte as std::string does; read_next_key depends on
// that when it merges the two orders.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS pr_meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS pr_tables(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS pr_entries(tid INTEGER NOT NULL, k BLOB NOT NULL, v BLOB NOT NULL,"
    " PRIMARY KEY(tid, k)) WITHOUT ROWID;";

}  // namespace

Store::Store(const std::string& path) {
    // NOMUTEX turns off SQLite's own locking of the connection, so each later use of db_ has to be
    // made under mu_.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite usually returns a handle even when opening fails, and the message lives in it, so
        // it is copied before the close. A null handle means there was no memory for one.
        std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("cannot open repository database " + path + ": " + msg);
    }
    // Waits up to five seconds for a lock held by another connection before giving up.
    sqlite3_busy_timeout(db_, 5000);
    // A commit reaches the disk before it is answered, and a crash at any
    // point leaves the last committed state.
    if (!exec("PRAGMA journal_mode=WAL;") || !exec("PRAGMA synchronous=FULL;") || !exec(kSchema) ||
        !exec("BEGIN IMMEDIATE;")) {
        std::string msg = sqlite3_errmsg(db_);
        // Closed here because the destructor does not run when the constructor throws.
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("cannot set up repository database " + path + ": " + msg);
    }
    {
        // The first opening stores 1 and each later one adds 1, so the third run works with 3. The
        // block ends before COMMIT so that its statements are finalised by then.
        Stmt up(db_, "INSERT INTO pr_meta(k, v) VALUES('incn', 1) ON CONFLICT(k) DO UPDATE SET v = v + 1;");
        up.step();
        Stmt get(db_, "SELECT v FROM pr_meta WHERE k = 'incn';");
        if (get.step() == SQLITE_ROW) incn_ = static_cast<std::uint32_t>(get.int_col(0));
        // tables_ mirrors pr_tables from here on; name searches and checks for removed tables use
        // it without a query.
        Stmt all(db_, "SELECT id, name FROM pr_tables;");
        while (all.step() == SQLITE_ROW) tables_[all.int_col(0)] = all.text_col(1);
    }
    if (!exec("COMMIT;")) {
        std::string msg = sqlite3_errmsg(db_);
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("cannot set up repository database " + path + ": " + msg);
    }
}

Store::~Store() { sqlite3_close(db_); }

bool Store::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The length must stay below the field size to leave room for a terminator. An inner zero is
// refused because text_col reads a name back only up to the first one.
bool Store::valid_name(const std::string& name) {
    return !name.empty() && name.size() < PR_MAX_TABLE_NAME && name.find('\0') == std::string::npos;
}

// When an id comes back, incn and id alone are looked at; node, pid and tid are carried along
// without being compared.
pr_id Store::make_id(const Owner& o, std::uint32_t id, std::uint32_t tid) const {
    pr_id r{};
    r.nid = static_cast<qel_u8>(o.node);
    r.incn = incn_;
    r.pr_pid = o.pid;
    r.id = id;
    r.tid = tid;
    return r;
}

std::optional<std::int64_t> Store::table_by_name(const std::string& name) const {
    for (const auto& [id, n] : tables_)
        if (n == name) return id;
    return std::nullopt;
}

pr_error_t Store::find_handle(const pr_id& h, std::int64_t* table) {
    // A smaller incarnation means an earlier run and is stale; 0 or a larger one was not given out
    // and is invalid. With incn_ at 3, 2 is stale while 0 and 4 are invalid.
    if (h.incn != incn_) return h.incn < incn_ && h.incn != 0 ? PR_STALE_TABLEID : PR_INVAL_TABLEID;
    auto it = handles_.find(h.id);
    if (it == handles_.end()) return PR_INVAL_TABLEID;
    if (!tables_.count(it->second.table)) return PR_STALE_TABLEID;  // table removed since lookup
    *table = it->second.table;
    return PR_SUCCESS;
}

// The pointer leads into trans_, so it holds only while mu_ is held and the transaction is not
// erased.
pr_error_t Store::find_trans(const pr_id& h, Trans** t) {
    if (h.incn != incn_) return h.incn < incn_ && h.incn != 0 ? PR_STALE_TRANSID : PR_INVAL_TRANSID;
    auto it = trans_.find(h.id);
    if (it == trans_.end()) return PR_INVAL_TRANSID;
    *t = &it->second;
    return PR_SUCCESS;
}

// Turns the two ids into the transaction, the table and that table's pending writes. Transaction
// errors win over table errors, and on failure the scope may be half filled.
pr_error_t Store::find_in_trans(const pr_id& transid, const pr_id& tableid, Scope* s) {
    pr_error_t e = find_trans(transid, &s->t);
    if (e != PR_SUCCESS) return e;
    e = find_handle(tableid, &s->table);
    if (e != PR_SUCCESS) return e;
    // The match is on the table, not the handle, so another handle for the same table works as
    // well.
    auto it = s->t->tables.find(s->table);
    if (it == s->t->tables.end()) return PR_INVAL_TABLEID;  // table not part of this transaction
    s->p = &it->second;
    return PR_SUCCESS;
}

// Mode 2 is the writing mode. The mode is tested before the key, so a bad key in a read
// transaction still gives PR_READONLY_TRANS.
pr_error_t Store::find_writable(const pr_id& transid, const pr_id& tableid, std::string_view key, Scope* s) {
    if (pr_error_t e = find_in_trans(transid, tableid, s); e != PR_SUCCESS) return e;
    if (s->t->mode != 2) return PR_READONLY_TRANS;
    return valid_key(key) ? PR_SUCCESS : PR_INVAL_KEY;
}

// writers_ maps a table to the transaction writing it, and an entry counts only while that
// transaction is open. A null except leaves nobody out, so even the caller's own transaction
// counts.
bool Store::table_held_by_writer(std::int64_t table, const Trans* except) const {
    auto it = writers_.find(table);
    if (it == writers_.end()) return false;
    auto t = trans_.find(it->second);
    return t != trans_.end() && &t->second != except;
}

// The caller holds mu_. tables_ gains the name at once, so a caller that rolls the insert back
// must take it out again, as set_entry_table does.
pr_error_t Store::create_locked(const std::string& name, std::int64_t* table) {
    Stmt ins(db_, "INSERT INTO pr_tables(name) VALUES(?);");
    ins.bind_text(1, name);
    if (ins.step() != SQLITE_DONE) return PR_EIO;
    *table = sqlite3_last_insert_rowid(db_);
    tables_[*table] = name;
    return PR_SUCCESS;
}

// Sees committed rows alone. nullopt means no such key, while an empty string is a key with an
// empty value.
std::optional<std::string> Store::db_value(std::int64_t table, std::string_view key) {
    Stmt q(db_, "SELECT v FROM pr_entries WHERE tid = ? AND k = ?;");
    q.bind(1, table);
    q.bind(2, key);
    if (q.step() != SQLITE_ROW) return std::nullopt;
    return q.blob_col(0);
}

// The comparison is strict, so the key passed in is not returned again; without one the search
// starts at the smallest key.
std::optional<std::string> Store::db_next_key(std::int64_t table, const std::optional<std::string>& after) {
    Stmt q(db_, after ? "SELECT k FROM pr_entries WHERE tid = ? AND k > ? ORDER BY k LIMIT 1;"
                      : "SELECT k FROM pr_entries WHERE tid = ? ORDER BY k LIMIT 1;");
    q.bind(1, table);
    if (after) q.bind(2, std::string_view(*after));
    if (q.step() != SQLITE_ROW) return std::nullopt;
    return q.blob_col(0);
}

std::uint32_t Store::db_count(std::int64_t table) {
    Stmt q(db_, "SELECT count(*) FROM pr_entries WHERE tid = ?;");
    q.bind(1, table);
    return q.step() == SQLITE_ROW ? static_cast<std::uint32_t>(q.int_col(0)) : 0;
}

pr_error_t Store::lookup(const Owner& o, const std::string& name, int flags, LookupResult* out) {
    std::lock_guard lk(mu_);
    if (!valid_name(name)) return PR_INVAL_NAME;
    auto table = table_by_name(name);
    bool created = false;
    if (!table) {
        if (!(flags & kCreateFlag)) return PR_INVAL_NAME;
        std::int64_t id = 0;
        // No database transaction is open here, so the insert commits by itself and the table
        // stays whatever happens to later transactions.
        if (pr_error_t e = create_locked(name, &id); e != PR_SUCCESS) return e;
        table = id;
        created = true;
    }
    // Handles and transactions draw from one counter, so their numbers differ. Each lookup makes a
    // new handle, even for a table the process already has open.
    std::uint32_t hid = next_id_++;
    handles_[hid] = Handle{*table, o};
    out->tableid = make_id(o, hid, static_cast<std::uint32_t>(*table));
    out->created = created;
    out->keys_cnt = created ? 0 : db_count(*table);
    return PR_SUCCESS;
}

pr_error_t Store::create(const Owner& o, const std::string& name, LookupResult* out) {
    {
        // This lock ends with the block because lookup takes mu_ itself.
        std::lock_guard lk(mu_);
        if (!valid_name(name)) return PR_INVAL_NAME;
        if (table_by_name(name)) return PR_TABLE_EXISTS;
    }
    return lookup(o, name, kCreateFlag, out);
}

pr_error_t Store::remove_table(const pr_id& tableid) {
    std::lock_guard lk(mu_);
    std::int64_t table = 0;
    if (pr_error_t e = find_handle(tableid, &table); e != PR_SUCCESS) return e;
    // One open write transaction is enough to refuse the removal, even if it belongs to the
    // caller.
    if (table_held_by_writer(table, nullptr)) return PR_TABLE_BUSY;
    if (!exec("BEGIN IMMEDIATE;")) return PR_EIO;
    Stmt de(db_, "DELETE FROM pr_entries WHERE tid = ?;");
    de.bind(1, table);
    Stmt dt(db_, "DELETE FROM pr_tables WHERE id = ?;");
    dt.bind(1, table);
    // Both deletes and the commit must succeed; otherwise the rollback keeps the table and its
    // entries together.
    if (de.step() != SQLITE_DONE || dt.step() != SQLITE_DONE || !exec("COMMIT;")) {
        exec("ROLLBACK;");
        return PR_EIO;
    }
    // Memory follows only after the commit. Other handles stay in handles_ and now answer
    // PR_STALE_TABLEID, while the handle used here becomes unknown.
    tables_.erase(table);
    handles_.erase(tableid.id);
    return PR_SUCCESS;
}

pr_error_t Store::release_table(const pr_id& tableid) {
    std::lock_guard lk(mu_);
    if (tableid.incn != incn_) return tableid.incn < incn_ && tableid.incn != 0 ? PR_STALE_TABLEID : PR_INVAL_TABLEID;
    // A handle of a removed table can still be given back.
    return handles_.erase(tableid.id) ? PR_SUCCESS : PR_INVAL_TABLEID;
}

pr_error_t Store::start_trans(const Owner& o, const std::vector<pr_id>& tableids, int mode, pr_id* transid) {
    std::lock_guard lk(mu_);
    if (mode != 1 && mode != 2) return PR_FAIL;
    if (tableids.empty() || tableids.size() > PR_MAX_TRANS_TABLES) return PR_FAIL;
    // Built on the side: an error at a later table returns with nothing registered and no table
    // marked as being written.
    Trans t{o, mode, {}};
    for (const pr_id& h : tableids) {
        std::int64_t table = 0;
        if (pr_error_t e = find_handle(h, &table); e != PR_SUCCESS) return e;
        // A table has at most one writer, and a second one is refused at once instead of waiting.
        // Mode 1 skips this test, so readers and a writer can be open together.
        if (mode == 2 && table_held_by_writer(table, nullptr)) return PR_TABLE_BUSY;
        // Creates the empty pending set; a table listed twice gets just one.
        t.tables[table];
    }
    std::uint32_t id = next_id_++;
    if (mode == 2)
        for (const auto& [table, p] : t.tables) writers_[table] = id;
    trans_.emplace(id, std::move(t));
    *transid = make_id(o, id, 0);
    return PR_SUCCESS;
}

// Must run inside a database transaction opened by the caller, who also rolls back when this
// returns false, since earlier rows may already be written.
bool Store::write_rows(const std::vector<std::pair<std::int64_t, const Pending*>>& rows) {
    Stmt put(db_, "INSERT INTO pr_entries(tid, k, v) VALUES(?, ?, ?) ON CONFLICT(tid, k) DO UPDATE SET v = excluded.v;");
    Stmt del(db_, "DELETE FROM pr_entries WHERE tid = ? AND k = ?;");
    if (!put.ok() || !del.ok()) return false;
    std::size_t n = 0;
    for (const auto& [table, p] : rows) {
        for (const auto& [k, v] : p->writes) {
            // A value means insert or overwrite, an empty optional means delete.
            Stmt& st = v ? put : del;
            st.bind(1, table);
            st.bind(2, std::string_view(k));
            if (v) st.bind(3, std::string_view(*v));
            if (st.step() != SQLITE_DONE) return false;
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            st.reset();
            // Counts across all tables and includes deletions: two writes in one table and one
            // deletion in the next call the hook with 1, 2 and 3.
            ++n;
            if (commit_row_hook) commit_row_hook(n);
        }
    }
    return true;
}

pr_error_t Store::commit(const pr_id& transid) {
    std::lock_guard lk(mu_);
    Trans* t = nullptr;
    if (pr_error_t e = find_trans(transid, &t); e != PR_SUCCESS) return e;
    bool dirty = false;
    std::vector<std::pair<std::int64_t, const Pending*>> rows;
    for (const auto& [table, p] : t->tables) {
        // Tables without writes are passed over, so a table that was merely read may have been
        // removed meanwhile without failing the commit.
        if (p.writes.empty()) continue;
        if (!tables_.count(table)) return PR_STALE_TABLEID;
        rows.emplace_back(table, &p);
        dirty = true;
    }
    // Without pending writes the database is left alone and the transaction just closes.
    if (dirty) {
        if (!exec("BEGIN IMMEDIATE;")) return PR_EIO;
        if (!write_rows(rows) || !exec("COMMIT;")) {
            exec("ROLLBACK;");
            return PR_EIO;  // the transaction stays open: a later commit may succeed
        }
    }
    // Frees the tables for the next writer. From the erase below on, t points to nothing.
    for (auto it = writers_.begin(); it != writers_.end();)
        it = it->second == transid.id ? writers_.erase(it) : std::next(it);
    trans_.erase(transid.id);
    return PR_SUCCESS;
}

// Pending writes exist only in memory, so dropping the transaction undoes them without touching
// the database.
pr_error_t Store::rollback(const pr_id& transid) {
    std::lock_guard lk(mu_);
    Trans* t = nullptr;
    if (pr_error_t e = find_trans(transid, &t); e != PR_SUCCESS) return e;
    for (auto it = writers_.begin(); it != writers_.end();)
        it = it->second == transid.id ? writers_.erase(it) : std::next(it);
    trans_.erase(transid.id);
    return PR_SUCCESS;
}

pr_error_t Store::read_value(const pr_id& transid, const pr_id& tableid, std::string_view key, std::string* value) {
    std::lock_guard lk(mu_);
    Scope sc;
    if (pr_error_t e = find_in_trans(transid, tableid, &sc); e != PR_SUCCESS) return e;
    if (!valid_key(key)) return PR_INVAL_KEY;
    // The transaction's own writes come first. A pending removal hides the committed row and reads
    // as a missing key.
    if (auto it = sc.p->writes.find(std::string(key)); it != sc.p->writes.end()) {
        if (!it->second) return PR_INVAL_KEY;
        *value = *it->second;
        return PR_SUCCESS;
    }
    // The database is read as it stands now, so a read transaction also sees what others have
    // committed since it began.
    auto v = db_value(sc.table, key);
    if (!v) return PR_INVAL_KEY;
    *value = std::move(*v);
    return PR_SUCCESS;
}

pr_error_t Store::set_entry(const pr_id& transid, const pr_id& tableid, std::string_view key, std::string_view value) {
    std::lock_guard lk(mu_);
    Scope sc;
    if (pr_error_t e = find_writable(transid, tableid, key, &sc); e != PR_SUCCESS) return e;
    if (value.size() > PR_MAX_VALUE_LEN) return PR_AT_MAX_VALUES;
    // The last write to a key wins and also takes back an earlier pending removal.
    sc.p->writes[std::string(key)] = std::string(value);
    return PR_SUCCESS;
}

pr_error_t Store::remove_entry(const pr_id& transid, const pr_id& tableid, std::string_view key) {
    std::lock_guard lk(mu_);
    Scope sc;
    if (pr_error_t e = find_writable(transid, tableid, key, &sc); e != PR_SUCCESS) return e;
    std::string k(key);
    auto it = sc.p->writes.find(k);
    // Pending state decides before the database does, so removing the same key twice in one
    // transaction fails the second time.
    bool exists = it != sc.p->writes.end() ? it->second.has_value() : db_value(sc.table, key).has_value();
    if (!exists) return PR_INVAL_KEY;
    // The mark is kept even for a key that was set only in this transaction; the DELETE at commit
    // then matches no row and still succeeds.
    sc.p->writes[k] = std::nullopt;
    return PR_SUCCESS;
}

pr_error_t Store::reset_key_ctr(const pr_id& transid, const pr_id& tableid) {
    std::lock_guard lk(mu_);
    Scope sc;
    if (pr_error_t e = find_in_trans(transid, tableid, &sc); e != PR_SUCCESS) return e;
    sc.p->cursor.reset();
    return PR_SUCCESS;
}

// Merges two sorted sources, committed keys and pending writes. With a and c committed, b set and
// c removed in the transaction, the calls return a, then b, then PR_NO_MORE_KEYS.
pr_error_t Store::read_next_key(const pr_id& transid, const pr_id& tableid, std::string* key) {
    std::lock_guard lk(mu_);
    Scope sc;
    if (pr_error_t e = find_in_trans(transid, tableid, &sc); e != PR_SUCCESS) return e;
    // Next committed key that this transaction has not touched...
    std::optional<std::string> from_db = sc.p->cursor;
    // Touched keys are left to the second source: a changed one turns up there, and a removed one
    // drops out of both.
    for (;;) {
        from_db = db_next_key(sc.table, from_db);
        if (!from_db || !sc.p->writes.count(*from_db)) break;
    }
    // ...against the next key this transaction wrote.
    auto it = sc.p->cursor ? sc.p->writes.upper_bound(*sc.p->cursor) : sc.p->writes.begin();
    while (it != sc.p->writes.end() && !it->second) ++it;
    std::optional<std::string> next = from_db;
    // The two candidates cannot be equal, because keys found in writes were skipped above.
    if (it != sc.p->writes.end() && (!next || it->first < *next)) next = it->first;
    if (!next) return PR_NO_MORE_KEYS;
    // The cursor is the last key returned, not a position, so writes between calls do not upset
    // it; a key set behind it is not visited until reset_key_ctr.
    sc.p->cursor = *next;
    *key = *next;
    return PR_SUCCESS;
}

pr_error_t Store::read_value_table(const std::string& name, int flags, std::string_view key, std::string* value) {
    std::lock_guard lk(mu_);
    if (!valid_name(name)) return PR_INVAL_NAME;
    auto table = table_by_name(name);
    if (!table) {
        if (!(flags & kCreateFlag)) return PR_INVAL_NAME;
        std::int64_t id = 0;
        // With the create flag even a read makes the missing table, before the key is looked at.
        if (pr_error_t e = create_locked(name, &id); e != PR_SUCCESS) return e;
        return PR_INVAL_KEY;  // a new table holds nothing
    }
    if (!valid_key(key)) return PR_INVAL_KEY;
    // A writer on the table does not block this read, and its pending writes are not seen.
    auto v = db_value(*table, key);
    if (!v) return PR_INVAL_KEY;
    *value = std::move(*v);
    return PR_SUCCESS;
}

pr_error_t Store::set_entry_table(const std::string& name, int flags, std::string_view key, std::string_view value) {
    std::lock_guard lk(mu_);
    if (!valid_name(name)) return PR_INVAL_NAME;
    if (!valid_key(key)) return PR_INVAL_KEY;
    if (value.size() > PR_MAX_VALUE_LEN) return PR_AT_MAX_VALUES;
    auto table = table_by_name(name);
    if (table && table_held_by_writer(*table, nullptr)) return PR_TABLE_BUSY;
    if (!table && !(flags & kCreateFlag)) return PR_INVAL_NAME;
    // Creating the table and writing the entry share one transaction, so a failure does not leave
    // an empty table behind.
    if (!exec("BEGIN IMMEDIATE;")) return PR_EIO;
    bool made = false;
    if (!table) {
        std::int64_t id = 0;
        if (create_locked(name, &id) != PR_SUCCESS) {
            exec("ROLLBACK;");
            return PR_EIO;
        }
        table = id;
        made = true;
    }
    // A pending set of one write lets write_rows do the work, so the row hook runs here too.
    Pending one;
    one.writes[std::string(key)] = std::string(value);
    if (!write_rows({{*table, &one}}) || !exec("COMMIT;")) {
        exec("ROLLBACK;");
        if (made) tables_.erase(*table);  // the new table went with the rollback
        return PR_EIO;
    }
    return PR_SUCCESS;
}

pr_error_t Store::remove_entry_table(const std::string& name, std::string_view key, int flags) {
    (void)flags;
    std::lock_guard lk(mu_);
    if (!valid_name(name)) return PR_INVAL_NAME;
    auto table = table_by_name(name);
    if (!table) return PR_INVAL_NAME;
    if (!valid_key(key)) return PR_INVAL_KEY;
    if (table_held_by_writer(*table, nullptr)) return PR_TABLE_BUSY;
    // A DELETE that matches nothing also ends in SQLITE_DONE, so the missing key has to be found
    // beforehand.
    if (!db_value(*table, key)) return PR_INVAL_KEY;
    Stmt del(db_, "DELETE FROM pr_entries WHERE tid = ? AND k = ?;");
    del.bind(1, *table);
    del.bind(2, key);
    return del.step() == SQLITE_DONE ? PR_SUCCESS : PR_EIO;
}

// Ends what the process left open: pending writes are dropped, its tables are freed for other
// writers, and its handles go last. Both node and pid belong to the owner, as the same pid may
// occur on two nodes.
void Store::process_exited(const Owner& o) {
    std::lock_guard lk(mu_);
    for (auto it = trans_.begin(); it != trans_.end();) {
        if (it->second.owner == o) {
            std::uint32_t id = it->first;
            for (auto w = writers_.begin(); w != writers_.end();)
                w = w->second == id ? writers_.erase(w) : std::next(w);
            it = trans_.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(handles_, [&](const auto& kv) { return kv.second.owner == o; });
}

std::vector<TableDump> Store::dump(const std::string& only) {
    std::lock_guard lk(mu_);
    std::vector<TableDump> out;
    Stmt q(db_, "SELECT t.name, e.k, e.v FROM pr_tables t LEFT JOIN pr_entries e ON e.tid = t.id"
                " ORDER BY t.name, e.k;");
    while (q.step() == SQLITE_ROW) {
        std::string name = q.text_col(0);
        if (!only.empty() && name != only) continue;
        // Rows arrive sorted by name, so those of one table are adjacent and comparing with the
        // last entry is enough to start a new one.
        if (out.empty() || out.back().name != name) out.push_back({name, {}});
        std::string k = q.blob_col(1);
        std::string v = q.blob_col(2);
        // A table without entries comes back with one NULL row.
        if (!k.empty()) out.back().entries.emplace_back(std::move(k), std::move(v));
    }
    return out;
}

// Counts read and write transactions alike.
std::size_t Store::open_transactions() {
    std::lock_guard lk(mu_);
    return trans_.size();
}

std::size_t Store::open_handles() {
    std::lock_guard lk(mu_);
    return handles_.size();
}

}  // namespace qelsim::repo
