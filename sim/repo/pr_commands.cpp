// The repository's control-device commands, answered from the cluster's
// database, with scripted answers for tests.
#include <errno.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "kmod/kmod.h"
#include "pr_store.h"
#include "qel_ioctl.h"
#include "qel_pr.h"
#include "repo.h"
#include "status_text.h"

namespace qelsim {
namespace {

using repo::Owner;
using repo::Store;

// A scripted answer: `code` for the next `left` calls; code kDeviceFailure
// makes the device call itself fail.
constexpr int kDeviceFailure = -1;
// take_fault uses up skip before left and drops the entry when left reaches 0: with skip 2 and
// left 1, two calls pass, the third gets the code and the fourth passes again.
struct Fault {
    int code = 0;
    int left = 0;
    int skip = 0;  // calls let through first
};

// One instance is shared by all the callbacks that repo_init registers, and it lives as long as
// any of them holds it.
struct RepoState {
    std::unique_ptr<Store> store;
    std::mutex mu;                        // guards faults
    std::map<std::string, Fault> faults;  // by operation name, or "all"
    // Set by repo.crash.commit and taken by the next commit; 0 means no crash is planned. It is
    // atomic because neither side takes mu for it.
    std::atomic<long> crash_after_rows{0};
};

using Handler = pr_error_t (*)(RepoState&, const Owner&, std::vector<std::uint8_t>&);

// Views the raw bytes as a request. Handlers may rely on it because serve has already checked the
// buffer against the size in kCommands.
template <class T>
T* req(std::vector<std::uint8_t>& buf) {
    return reinterpret_cast<T*>(buf.data());
}

// The field may lack a terminator, so the scan stops at its end. A name that fills it completely
// is then refused by the store, which wants names shorter than PR_MAX_TABLE_NAME.
std::string name_field(const char (&f)[PR_MAX_TABLE_NAME]) { return std::string(f, strnlen(f, sizeof f)); }

// Key of a request; nullopt when its length is beyond the field.
std::optional<std::string_view> key_field(qel_u32 keylen, const char* key) {
    if (keylen > PR_MAX_KEY_LEN) return std::nullopt;
    // The view points into the request buffer, so the key is valid only until a reply is written
    // over it.
    return std::string_view(key, keylen);
}

// Request and reply share one union, so this overwrites the request and must come after its last
// use. The length is not checked here: the store's setters refuse values above PR_MAX_VALUE_LEN.
void put_value(std::vector<std::uint8_t>& buf, const std::string& v) {
    auto* r = req<pr_read_value_req_t>(buf);
    r->u.rep.valuelen = static_cast<qel_u32>(v.size());
    std::memcpy(r->u.rep.value, v.data(), v.size());
}

// Serves both lookup and create; with create set, the request's flags are not looked at. On
// failure the reply fields are left unwritten.
pr_error_t do_lookup(RepoState& s, const Owner& o, std::vector<std::uint8_t>& buf, bool create) {
    auto* r = req<pr_lookup_table_req_t>(buf);
    // Copied out of the buffer because the reply is written over the same union.
    std::string name = name_field(r->u.req.table_name);
    repo::LookupResult res;
    pr_error_t e = create ? s.store->create(o, name, &res) : s.store->lookup(o, name, r->u.req.flags, &res);
    if (e == PR_SUCCESS) {
        r->u.rep.tableid = res.tableid;
        r->u.rep.created = res.created;
        r->u.rep.keys_cnt = res.keys_cnt;
    }
    return e;
}

pr_error_t cmd_lookup(RepoState& s, const Owner& o, std::vector<std::uint8_t>& buf) { return do_lookup(s, o, buf, false); }
pr_error_t cmd_create(RepoState& s, const Owner& o, std::vector<std::uint8_t>& buf) { return do_lookup(s, o, buf, true); }

pr_error_t cmd_remove_table(RepoState& s, const Owner&, std::vector<std::uint8_t>& buf) {
    return s.store->remove_table(req<pr_table_op_req_t>(buf)->u.req.id);
}

pr_error_t cmd_release_table(RepoState& s, const Owner&, std::vector<std::uint8_t>& buf) {
    return s.store->release_table(req<pr_table_op_req_t>(buf)->u.req.id);
}

pr_error_t cmd_start(RepoState& s, const Owner& o, std::vector<std::uint8_t>& buf) {
    auto* r = req<pr_start_trans_req_t>(buf);
    int n = r->u.req.num_tableids;
    // num_tableids comes from the caller and sets how much of the array is copied, so it is
    // checked before the copy.
    if (n < 1 || n > PR_MAX_TRANS_TABLES) return PR_FAIL;
    std::vector<pr_id> ids(r->u.req.tableids, r->u.req.tableids + n);
    pr_id transid{};
    pr_error_t e = s.store->start_trans(o, ids, r->u.req.mode, &transid);
    if (e == PR_SUCCESS) r->u.rep.transid = transid;
    return e;
}

pr_error_t cmd_rollback(RepoState& s, const Owner&, std::vector<std::uint8_t>& buf) {
    return s.store->rollback(req<pr_table_op_req_t>(buf)->u.req.id);
}

pr_error_t cmd_commit(RepoState& s, const Owner&, std::vector<std::uint8_t>& buf) {
    // The exchange makes the crash a one-time order: this commit uses it up even if it fails or
    // has fewer rows than asked for.
    long crash = s.crash_after_rows.exchange(0);
    if (crash > 0) {
        // Stops the whole simulator in the middle of writing the commit.
        s.store->commit_row_hook = [crash](std::size_t rows) {
            // The store calls this after each row and before its COMMIT. With a count of 2 and
            // five rows, the process dies after the second, and SIGKILL leaves no chance to clean
            // up, so the database must recover by itself at the next start.
            if (static_cast<long>(rows) >= crash) raise(SIGKILL);
        };
    }
    pr_error_t e = s.store->commit(req<pr_table_op_req_t>(buf)->u.req.id);
    // The store outlives this call and set_entry_table runs the same hook, so it must not stay
    // armed.
    s.store->commit_row_hook = nullptr;
    return e;
}

pr_error_t cmd_read_value(RepoState& s, const Owner&, std::vector<std::uint8_t>& buf) {
    auto* r = req<pr_read_value_req_t>(buf);
    auto key = key_field(r->u.req.keylen, r->u.req.key);
    // A key longer than the field gets the same code as a key that does not exist.
    if (!key) return PR_INVAL_KEY;
    // The value is gathered outside buf because key still points into buf while the store is
    // searching.
    std::string v;
    pr_error_t e = s.store->read_value(r->u.req.transid, r->u.req.tableid, *key, &v);
    if (e == PR_SUCCESS) put_value(buf, v);
    return e;
}

// kCommands asks for only PR_RESET_KEY_CTR_SIZE bytes here, so this handler must keep to the two
// ids at the front and leave the key field alone.
pr_error_t cmd_reset_key_ctr(RepoState& s, const Owner&, std::vector<std::uint8_t>& buf) {
    auto* r = req<pr_key_ctr_req_t>(buf);
    return s.store->reset_key_ctr(r->u.req.transid, r->u.req.tableid);
}

pr_error_t cmd_read_next_key(RepoState& s, const Owner&, std::vector<std::uint8_t>& buf) {
    auto* r = req<pr_key_ctr_req_t>(buf);
    std::string k;
    pr_error_t e = s.store->read_next_key(r->u.req.transid, r->u.req.tableid, &k);
    if (e == PR_SUCCESS) {
        r->u.rep.keylen = static_cast<qel_u32>(k.size());
        std::memcpy(r->u.rep.key, k.data(), k.size());
    }
    return e;
}

pr_error_t cmd_set_entry(RepoState& s, const Owner&, std::vector<std::uint8_t>& buf) {
    auto* r = req<pr_set_entry_req_t>(buf);
    auto key = key_field(r->u.req.keylen, r->u.req.key);
    if (!key) return PR_INVAL_KEY;
    // Tested before the view is formed, since a longer length would let the view run past the
    // value array.
    if (r->u.req.valuelen > PR_MAX_VALUE_LEN) return PR_AT_MAX_VALUES;
    return s.store->set_entry(r->u.req.transid, r->u.req.tableid, *key,
                              std::string_view(r->u.req.value, r->u.req.valuelen));
}

// Borrows the read_value layout for its ids and key. The buffer need only hold
// PR_REMOVE_ENTRY_SIZE bytes, so nothing is written back into it.
pr_error_t cmd_remove_entry(RepoState& s, const Owner&, std::vector<std::uint8_t>& buf) {
    auto* r = req<pr_read_value_req_t>(buf);
    auto key = key_field(r->u.req.keylen, r->u.req.key);
    if (!key) return PR_INVAL_KEY;
    return s.store->remove_entry(r->u.req.transid, r->u.req.tableid, *key);
}

// Works by table name without a transaction, so the removal takes effect at once; the next two
// handlers work by name as well.
pr_error_t cmd_remove_entry_table(RepoState& s, const Owner&, std::vector<std::uint8_t>& buf) {
    auto* r = req<pr_remove_entry_table_req_t>(buf);
    auto key = key_field(r->u.req.keylen, r->u.req.key);
    if (!key) return PR_INVAL_KEY;
    return s.store->remove_entry_table(name_field(r->u.req.table_name), *key, r->u.req.flags);
}

pr_error_t cmd_read_value_table(RepoState& s, const Owner&, std::vector<std::uint8_t>& buf) {
    auto* r = req<pr_read_value_table_req_t>(buf);
    auto key = key_field(r->u.req.keylen, r->u.req.key);
    if (!key) return PR_INVAL_KEY;
    std::string v;
    pr_error_t e = s.store->read_value_table(name_field(r->u.req.table_name), r->u.req.flags, *key, &v);
    if (e == PR_SUCCESS) put_value(buf, v);
    return e;
}

pr_error_t cmd_set_entry_table(RepoState& s, const Owner&, std::vector<std::uint8_t>& buf) {
    auto* r = req<pr_set_entry_table_req_t>(buf);
    auto key = key_field(r->u.req.keylen, r->u.req.key);
    if (!key) return PR_INVAL_KEY;
    if (r->u.req.valuelen > PR_MAX_VALUE_LEN) return PR_AT_MAX_VALUES;
    return s.store->set_entry_table(name_field(r->u.req.table_name), r->u.req.flags, *key,
                                    std::string_view(r->u.req.value, r->u.req.valuelen));
}

struct Command {
    std::uint32_t code;
    const char* op;      // name for scripted answers
    // A minimum: serve refuses shorter buffers and accepts longer ones.
    std::size_t size;    // request buffer size
    Handler fn;
};

// The single list behind dispatch, size checks and the names repo.fail accepts; a command added
// here gets all three. The callbacks in repo_init keep references to its elements, so it needs
// static storage.
const Command kCommands[] = {
    {PRCMD_LOOKUP_TABLE, "lookup_table", sizeof(pr_lookup_table_req_t), cmd_lookup},
    {PRCMD_CREATE_TABLE, "create_table", sizeof(pr_lookup_table_req_t), cmd_create},
    {PRCMD_REMOVE_TABLE, "remove_table", sizeof(pr_table_op_req_t), cmd_remove_table},
    {PRCMD_RELEASE_TABLE, "release_table", sizeof(pr_table_op_req_t), cmd_release_table},
    {PRCMD_START_TRANS, "start_trans", sizeof(pr_start_trans_req_t), cmd_start},
    {PRCMD_ROLLBACK_TRANS, "rollback_trans", sizeof(pr_table_op_req_t), cmd_rollback},
    {PRCMD_COMMIT_TRANS, "commit_trans", sizeof(pr_table_op_req_t), cmd_commit},
    {PRCMD_READ_VALUE, "read_value", sizeof(pr_read_value_req_t), cmd_read_value},
    {PRCMD_RESET_KEY_CTR, "reset_key_ctr", PR_RESET_KEY_CTR_SIZE, cmd_reset_key_ctr},
    {PRCMD_READ_NEXT_KEY, "read_next_key", sizeof(pr_key_ctr_req_t), cmd_read_next_key},
    {PRCMD_SET_ENTRY, "set_entry", sizeof(pr_set_entry_req_t), cmd_set_entry},
    {PRCMD_REMOVE_ENTRY, "remove_entry", PR_REMOVE_ENTRY_SIZE, cmd_remove_entry},
    {PRCMD_REMOVE_ENTRY_TABLE, "remove_entry_table", sizeof(pr_remove_entry_table_req_t), cmd_remove_entry_table},
    {PRCMD_READ_VALUE_TABLE, "read_value_table", sizeof(pr_read_value_table_req_t), cmd_read_value_table},
    {PRCMD_SET_ENTRY_TABLE, "set_entry_table", sizeof(pr_set_entry_table_req_t), cmd_set_entry_table},
};

// The scripted answer for this call of `op`, if any; consumes one.
std::optional<int> take_fault(RepoState& s, const std::string& op) {
    std::lock_guard lk(s.mu);
    // The operation's own entry goes before "all". While that entry is still skipping, the call
    // passes without "all" being asked.
    for (const std::string& k : {op, std::string("all")}) {
        auto it = s.faults.find(k);
        if (it == s.faults.end()) continue;
        if (it->second.skip > 0) {
            --it->second.skip;
            return std::nullopt;
        }
        int code = it->second.code;
        // An entry with left 1 answers this call and is gone.
        if (--it->second.left <= 0) s.faults.erase(it);
        return code;
    }
    return std::nullopt;
}

// Runs one command. Failures of the device call go into io_status and a negative return, while the
// command's own result travels inside the reply with TE_PASS, even when it is an error.
int serve(RepoState& s, const Command& cmd, const Caller& caller, std::vector<std::uint8_t>& buf) {
    auto* h = reinterpret_cast<iohdr_t*>(buf.data());
    // Reply buffers shorter than the command's are refused before anything reads them.
    if (buf.size() < cmd.size) {
        h->io_status = TE_INVALID;
        std::snprintf(h->io_ertxt, sizeof h->io_ertxt, "request buffer too small");
        return -EINVAL;
    }
    pr_error_t e;
    // A scripted answer takes the place of the handler, so the store is not touched. A scripted
    // PR_SUCCESS therefore changes nothing and fills in no reply fields.
    if (auto f = take_fault(s, cmd.op)) {
        if (*f == kDeviceFailure) {
            h->io_status = TE_INVALID;
            std::snprintf(h->io_ertxt, sizeof h->io_ertxt, "scripted device failure");
            return -EIO;
        }
        e = static_cast<pr_error_t>(*f);
    } else {
        e = cmd.fn(s, Owner{caller.node, caller.pid}, buf);
    }
    qel_i32 err = e;
    // The result sits directly behind the header, as a fixed 32-bit value. It is copied in last,
    // over whatever the handler left in that place.
    std::memcpy(buf.data() + PR_IOHDR_SIZE, &err, sizeof err);
    h->io_status = TE_PASS;
    return 0;
}

// Error codes by name or number.
std::optional<int> parse_code(const std::string& v) {
    if (v == "ioctl") return kDeviceFailure;
    // The position in names is the code returned, so the list must keep the order of the error
    // codes and have an entry for each one below PR_LAST_ERR. "PR_TABLE_BUSY", for example, gives
    // 3.
    for (int i = 0; i < PR_LAST_ERR; ++i) {
        static const char* const names[] = {
            "PR_SUCCESS",       "PR_FAIL",         "PR_TABLE_EXISTS",   "PR_TABLE_BUSY",      "PR_READONLY_TRANS",
            "PR_NOMEM",         "PR_INVAL_NAME",   "PR_INVAL_TABLEID",  "PR_INVAL_TRANSID",   "PR_INVAL_KEY",
            "PR_BLOCKED",       "PR_EIO",          "PR_NO_MORE_KEYS",   "PR_INVAL_VERSION",   "PR_STALE_TABLEID",
            "PR_STALE_TRANSID", "PR_CRC_MISMATCH", "PR_NO_SVR",         "PR_CANTREPLICATE",   "PR_STATECHANGE",
            "PR_AT_MAX_VALUES"};
        if (v == names[i]) return i;
    }
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    // Plain numbers from 0 to 999 pass even without a name. Negative ones do not, so
    // kDeviceFailure can be chosen only as "ioctl".
    if (!v.empty() && *end == '\0' && n >= 0 && n < 1000) return static_cast<int>(n);
    return std::nullopt;
}

// repo.fail.OP=CODE[:N[:SKIP]]  after SKIP calls (default 0), the next N
//                          calls of OP (default 1) answer CODE
// repo.fail.OP=off        forget OP's scripted answers
// repo.crash.commit=N     the next commit kills the simulator after N rows
std::string set_repo(RepoState& s, const std::string& key, const std::string& value) {
    // An empty return means the setting was accepted; other text is the error message. Setting 0
    // here cancels a planned crash.
    if (key == "repo.crash.commit") {
        char* end = nullptr;
        long n = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || n < 0) return "repo.crash.commit: expected a number of rows, got \"" + value + "\"";
        s.crash_after_rows = n;
        return "";
    }
    const std::string prefix = "repo.fail.";
    if (key.rfind(prefix, 0) != 0) return "unknown repository setting \"" + key + "\" (repo.fail.OP or repo.crash.commit)";
    std::string op = key.substr(prefix.size());
    // The name is checked against kCommands so that a misspelt operation is reported instead of
    // being stored and never matched.
    bool known = op == "all" || std::any_of(std::begin(kCommands), std::end(kCommands),
                                            [&](const Command& c) { return op == c.op; });
    if (!known) {
        std::string ops = "all";
        for (const Command& c : kCommands) ops += std::string(", ") + c.op;
        return "unknown repository operation \"" + op + "\" (one of: " + ops + ")";
    }
    std::lock_guard lk(s.mu);
    // Forgets this one entry: "off" for "all" leaves the entries of single operations in place.
    // Having nothing to forget is no error.
    if (value == "off") {
        s.faults.erase(op);
        return "";
    }
    std::vector<std::string> parts;
    // Empty parts are kept, so "5::2" gives "5", "" and "2", and the empty count is refused below.
    // At the last part colon is npos, which makes substr take the rest.
    for (std::size_t from = 0;;) {
        std::size_t colon = value.find(':', from);
        parts.push_back(value.substr(from, colon - from));
        if (colon == std::string::npos) break;
        from = colon + 1;
    }
    auto code = parse_code(parts[0]);
    // -1 stands for empty or trailing text and fails both range checks below.
    auto number = [](const std::string& t) -> long {
        if (t.empty()) return -1;
        char* end = nullptr;
        long n = std::strtol(t.c_str(), &end, 10);
        return *end == '\0' ? n : -1;
    };
    long n = parts.size() > 1 ? number(parts[1]) : 1;
    long skip = parts.size() > 2 ? number(parts[2]) : 0;
    if (!code || parts.size() > 3 || n < 1 || skip < 0)
        return "repo.fail." + op + ": expected CODE[:COUNT[:SKIP]] (CODE a PR_ name, a number or \"ioctl\"), or \"off\"; got \"" +
               value + "\"";
    // Replaces an earlier script for op, along with what was left of it. "PR_EIO:2:1" stores code
    // 11, left 2 and skip 1: one call passes, then two fail.
    s.faults[op] = Fault{*code, static_cast<int>(n), static_cast<int>(skip)};
    return "";
}

// Printable bytes as quoted text (a final zero shown as \0), others as hex.
std::string render(const std::string& b) {
    std::string body = b;
    bool nul = !body.empty() && body.back() == '\0';
    if (nul) body.pop_back();
    // isprint is undefined for negative values, hence the cast for bytes above 127.
    bool text = std::all_of(body.begin(), body.end(), [](char c) { return std::isprint(static_cast<unsigned char>(c)); });
    std::ostringstream o;
    if (text && (!body.empty() || nul)) {
        o << '"' << body << (nul ? "\\0" : "") << '"';
    } else {
        o << "0x" << std::hex << std::setfill('0');
        // Hex covers all of b, including a final zero: bytes 01 00 print as 0x0100, and an empty
        // string as a bare 0x. setw lasts for one item and is repeated, while the fill character
        // stays.
        for (unsigned char c : b) o << std::setw(2) << static_cast<int>(c);
    }
    return o.str();
}

void show_repo(RepoState& s, std::ostream& out, const std::vector<std::string>& args) {
    std::string only = args.empty() ? "" : args[0];
    // Lists what the database holds, so writes pending in an open transaction do not show.
    auto tables = s.store->dump(only);
    if (!only.empty() && tables.empty()) {
        out << "no table \"" << only << "\"\n";
        return;
    }
    for (const auto& t : tables) {
        out << "table " << t.name << " (" << t.entries.size() << (t.entries.size() == 1 ? " entry" : " entries")
            << ")\n";
        for (const auto& [k, v] : t.entries) out << "  " << render(k) << " = " << render(v) << "\n";
    }
    if (only.empty())
        out << "open transactions: " << s.store->open_transactions() << ", open table handles: "
            << s.store->open_handles() << "\n";
}

}  // namespace

// Opens the store in the cluster's directory, so tables outlast a restart, then connects commands,
// settings, display and process exit to it. The Store constructor throws when the database cannot
// be opened, which stops the setup before anything is registered.
void repo_init(Cluster& c) {
    auto s = std::make_shared<RepoState>();
    s->store = std::make_unique<Store>(c.dir + "/repo.db");
    for (const Command& cmd : kCommands)
        register_command(cmd.code, [s, &cmd](Cluster&, const Caller& caller, std::vector<std::uint8_t>& buf) {
            return serve(*s, cmd, caller, buf);
        });
    register_setting("repo.", [s](Cluster&, const std::string& key, const std::string& value) {
        return set_repo(*s, key, value);
    });
    register_show("repo", [s](Cluster&, std::ostream& out, const std::vector<std::string>& args) {
        show_repo(*s, out, args);
    });
    // Builds the same node and pid pair that serve uses as Owner, so a process that ends without
    // closing its transactions and handles has them closed for it.
    register_exit_listener([s](Cluster&, const Caller& caller) {
        s->store->process_exited(Owner{caller.node, caller.pid});
    });
}

}  // namespace qelsim
