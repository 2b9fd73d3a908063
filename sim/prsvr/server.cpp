// qelsim-prsvr: the repository server of the simulated cluster, a process in
// one node's view bound as "pr" on the IPC transport. It keeps the replicated
// files in a directory of the cluster's state directory, reports a state and
// answers the state and control messages.
//
// Descriptor 0 carries the daemon's requests, answered one by one: "config"
// (the behaviour set with `qelsim set prsvr...`, with the file directory
// attached the first time), "state" (sets the state when given, answers it),
// "bind" and "unbind". Descriptors 1 and 2 go to the log.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ctl.h"
#include "ipcutil.h"
#include "qel_ioctl.h"
#include "qel_pr.h"
#include "status_text.h"
#include "sim/prsvr/prsvr_ops.h"

using nlohmann::json;
using qelsim::prsvr::op_name;

namespace {

constexpr qel_u32 kMaxRead = 1u << 20;  // largest read answered at once
// Far more than a read can return: this claims 4294967040 bytes, while kMaxRead is 1048576.
constexpr qel_u32 kOverCount = 0xFFFFFF00u;

int ctl_fd = -1;
// Base directory of all file operations. It arrives with the first "config" request, so that
// request must come before "bind".
int dir_fd = -1;
zripc_phandle_t my_handle = 0;

std::mutex mu;  // guards config
json config = json::object();
// Set by the daemon's "state" requests on one thread and by transition messages on another, hence
// atomic and outside mu.
std::atomic<int> state{PR_STATE_ON_IDE};

// ---- the files --------------------------------------------------------------

// A name from a message: one plain file of the directory, nothing else.
bool plain_name(const char (&field)[PR_MAX_FILE_NAME], std::string &out) {
    // The field may lack a terminating zero, so the scan is bounded and a name that fills the
    // whole field is refused. "log.1" passes; "a/b" and ".." do not.
    std::size_t n = strnlen(field, PR_MAX_FILE_NAME);
    if (n == 0 || n >= PR_MAX_FILE_NAME) return false;
    out.assign(field, n);
    return out.find('/') == std::string::npos && out != "." && out != "..";
}

pr_error_t errno_error(int e) {
    // Only a missing file is told apart; any other errno is reported as an I/O error.
    return e == ENOENT ? PR_INVAL_NAME : PR_EIO;
}

int open_file(const std::string &name, int flags) {
    // O_NOFOLLOW makes the open fail when the name is a symlink, so a link cannot lead out of the
    // directory. The mode counts only when O_CREAT is given.
    return ::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
}

qel_u32 file_size(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<qel_u32>(st.st_size) : 0;
}

// Repeats because one call may take fewer bytes than asked. If 100 bytes are to go to offset 50
// and the first call takes 60, the next writes 40 at 110. With append the descriptor's own
// position is used and `at` has no effect.
bool write_all(int fd, const char *p, std::size_t n, off_t at, bool append) {
    while (n > 0) {
        ssize_t w = append ? ::write(fd, p, n) : ::pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
        at += w;
    }
    return true;
}

// Sets *e on each path out; on an error the returned vector is empty.
std::vector<char> read_file(const pr_read_file_msg_t &m, pr_error_t *e) {
    std::string name;
    std::vector<char> data;
    if (!plain_name(m.fname, name)) {
        *e = PR_INVAL_NAME;
        return data;
    }
    int fd = open_file(name, O_RDONLY);
    if (fd < 0) {
        *e = errno_error(errno);
        return data;
    }
    // The count comes from the client, so it is capped before memory is reserved: a request for 5
    // MiB gets at most 1 MiB, and the count in the reply says how much.
    data.resize(std::min(m.count, kMaxRead));
    ssize_t n = ::pread(fd, data.data(), data.size(), m.pos);
    ::close(fd);
    *e = n < 0 ? PR_EIO : PR_SUCCESS;
    // Shrinks the buffer to what pread delivered. Reading at or past the end of the file gives 0
    // bytes and PR_SUCCESS.
    data.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return data;
}

// When the name is refused or the open fails, rep is left alone, so the caller has to pass it
// zeroed.
pr_error_t write_file(const pr_write_file_msg_t &m, std::size_t sent, pr_write_file_msg_reply_t *rep) {
    std::string name;
    if (!plain_name(m.fname, name)) return PR_INVAL_NAME;
    int fd = open_file(name, O_WRONLY | O_CREAT | (m.append ? O_APPEND : 0));
    if (fd < 0) return errno_error(errno);
    // Never more than the message carries, whatever its count says.
    std::size_t n = std::min<std::size_t>(m.count, sent);
    // A requested fsync runs only after a complete write. If it fails the whole request counts as
    // failed with count 0, although bytes may already be in the file; len is read afterwards and
    // shows the size as it then is.
    bool ok = write_all(fd, m.data, n, m.pos, m.append != 0) && (!m.sync_when_done || ::fsync(fd) == 0);
    rep->count = ok ? static_cast<qel_u32>(n) : 0;
    rep->len = file_size(fd);
    ::close(fd);
    return ok ? PR_SUCCESS : PR_EIO;
}

pr_error_t fsync_file(const char (&field)[PR_MAX_FILE_NAME]) {
    std::string name;
    if (!plain_name(field, name)) return PR_INVAL_NAME;
    // A read-only descriptor is enough: fsync flushes the file's data, including what was written
    // through descriptors closed since.
    int fd = open_file(name, O_RDONLY);
    if (fd < 0) return errno_error(errno);
    int r = ::fsync(fd);
    ::close(fd);
    return r == 0 ? PR_SUCCESS : PR_EIO;
}

pr_error_t remove_file(const char (&field)[PR_MAX_FILE_NAME]) {
    std::string name;
    if (!plain_name(field, name)) return PR_INVAL_NAME;
    // With flags 0 unlinkat removes files but not directories.
    return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? PR_SUCCESS : errno_error(errno);
}

pr_error_t copy_file(const std::string &from, const std::string &to) {
    int in = open_file(from, O_RDONLY);
    if (in < 0) return errno_error(errno);
    int out = open_file(to, O_WRONLY | O_CREAT | O_TRUNC);
    if (out < 0) {
        ::close(in);
        return PR_EIO;
    }
    char buf[65536];
    ssize_t n;
    // read gives 0 at the end and a negative value on error. The n > 0 test stops an error before
    // n is passed on as an unsigned size. Append mode puts each block behind the last one.
    bool ok = true;
    while (ok && (n = ::read(in, buf, sizeof buf)) != 0) ok = n > 0 && write_all(out, buf, n, 0, true);
    ::close(in);
    ::close(out);
    return ok ? PR_SUCCESS : PR_EIO;
}

pr_error_t copy_or_rename(const pr_copy_file_msg_t &m, bool rename) {
    std::string from, to;
    if (!plain_name(m.old_fname, from) || !plain_name(m.new_fname, to)) return PR_INVAL_NAME;
    if (!rename) return copy_file(from, to);
    // An existing file of the new name is replaced in one step, so no moment passes without a file
    // under it.
    return ::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0 ? PR_SUCCESS : errno_error(errno);
}

// Keeps `num_files` generations: NAME becomes NAME.1, NAME.1 becomes NAME.2,
// and so on; the oldest is dropped.
pr_error_t roll_file(const pr_roll_file_msg_t &m) {
    std::string name;
    if (!plain_name(m.fname, name)) return PR_INVAL_NAME;
    // Also bounds the loop below, as the number comes from the client.
    if (m.num_files < 1 || m.num_files > 100) return PR_FAIL;
    // Generation 0 is NAME itself, generation 2 is NAME.2.
    auto gen = [&](int i) { return i == 0 ? name : name + "." + std::to_string(i); };
    ::unlinkat(dir_fd, gen(m.num_files - 1).c_str(), 0);
    // Goes from old to new so that a rename does not overwrite a generation still to be moved.
    // With num_files 3, NAME.2 is removed, NAME.1 becomes NAME.2 and NAME becomes NAME.1; with 1,
    // NAME is just removed. Gaps in the series are passed over.
    for (int i = m.num_files - 2; i >= 0; --i) {
        if (::renameat(dir_fd, gen(i).c_str(), dir_fd, gen(i + 1).c_str()) != 0 && errno != ENOENT) return PR_EIO;
    }
    return PR_SUCCESS;
}

pr_error_t get_length(const pr_get_length_msg_t &m, qel_u32 *len) {
    std::string name;
    if (!plain_name(m.fname, name)) return PR_INVAL_NAME;
    struct stat st {};
    // Measures the entry without opening it, and a symlink itself instead of its target. On
    // failure *len keeps the caller's value.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno_error(errno);
    *len = static_cast<qel_u32>(st.st_size);
    return PR_SUCCESS;
}

pr_error_t set_transition(int type) {
    if (type != PR_TRANSITION_ADMIN_VOL && type != PR_TRANSITION_IDE) return PR_FAIL;
    // Only the reported state changes; no files are moved.
    state = type == PR_TRANSITION_IDE ? PR_STATE_ON_IDE : PR_STATE_ON_ADMIN_VOL;
    return PR_SUCCESS;
}

// ---- the messages -------------------------------------------------------------

void reply(const zripc_msg_t *msg, const void *data, std::size_t len) {
    send_reply(msg->msg_id, const_cast<void *>(data), static_cast<int>(len));
}

// Tells whether the message is long enough to be read as a T. Sizes come in 64-byte units, so
// msg_size64 of 2 covers a record of up to 128 bytes. This must hold before data is cast to T.
template <class T>
bool holds(const zripc_msg_t *msg, const void *data) {
    return data && static_cast<std::size_t>(msg->msg_size64) * 64 >= sizeof(T);
}

// Handles one message. A stall is looked at first, then a "short" reply, then a set failure, and
// only then is the operation carried out. One reply is sent per message, except when it is stalled
// or when a stop ends the process.
void answer(zripc_msg_t *msg, void *data, void *) {
    int code = static_cast<int>(msg->msg_code);
    std::string op = op_name(code);
    json cfg;
    {
        // Works on a copy, so the lock is not held during file work and the whole message sees one
        // set of settings.
        std::lock_guard<std::mutex> g(mu);
        cfg = config;
    }
    const json &stall = cfg["stall"];
    if (stall.is_array() && (std::find(stall.begin(), stall.end(), op) != stall.end() ||
                             std::find(stall.begin(), stall.end(), "all") != stall.end())) {
        std::printf("prsvr: holding %s without an answer\n", op.c_str());
        return;  // the request stays open until this process ends
    }
    // value() throws on anything but an object, so the daemon's configuration, with "malformed"
    // and "fail" as objects, must be in place before messages arrive.
    std::string malformed = cfg["malformed"].value(op, std::string());
    qel_u8 nid = static_cast<qel_u8>(cfg.value("node", 0));
    // Kept apart from the code because 0 can be set too: the operation is then left out and still
    // answers 0.
    bool failed = cfg["fail"].contains(op);
    // Any 32-bit code, defined by the repository or not.
    qel_i32 fail = cfg["fail"].value(op, 0);
    // Answers with no data at all and without carrying out the operation. A read is left for its
    // own case, where the short reply keeps its header.
    if (malformed == "short" && code != PR_MSG_CODE(PRCMD_READ_FILE)) {
        reply(msg, nullptr, 0);
        return;
    }

    switch (code) {
        case PR_MSG_CODE(PRCMD_READ_FILE): {
            if (!holds<pr_read_file_msg_t>(msg, data)) break;
            const auto &m = *static_cast<const pr_read_file_msg_t *>(data);
            pr_error_t e = PR_SUCCESS;
            std::vector<char> bytes;
            if (!failed) bytes = read_file(m, &e);
            // Header and data share one buffer, since the data follows the fixed part directly in
            // the reply.
            std::vector<char> rep(sizeof(pr_read_file_msg_reply_t) + bytes.size());
            auto *r = reinterpret_cast<pr_read_file_msg_reply_t *>(rep.data());
            r->error = failed ? fail : e;
            r->pr_state = state.load();
            r->nid = nid;
            r->count = static_cast<qel_u32>(bytes.size());
            if (!bytes.empty()) std::memcpy(r->data, bytes.data(), bytes.size());
            // Changed only after the data has been copied, so the reply still carries the bytes
            // that were read and just claims more.
            if (malformed == "overcount") r->count = kOverCount;
            // A short answer claims its data but carries none of it.
            if (malformed == "short") rep.resize(sizeof *r);
            reply(msg, rep.data(), rep.size());
            return;
        }
        case PR_MSG_CODE(PRCMD_WRITE_FILE): {
            if (!holds<pr_write_file_msg_t>(msg, data)) break;
            pr_write_file_msg_reply_t r{};
            // Room left for data behind the fixed part: 3 units give 192 bytes less the record's
            // size. The holds() test above keeps this unsigned subtraction from wrapping.
            std::size_t sent = static_cast<std::size_t>(msg->msg_size64) * 64 - sizeof(pr_write_file_msg_t);
            r.error = failed ? fail : write_file(*static_cast<const pr_write_file_msg_t *>(data), sent, &r);
            if (malformed == "overcount") r.count = kOverCount;
            reply(msg, &r, sizeof r);
            return;
        }
        case PR_MSG_CODE(PRCMD_GET_LENGTH): {
            if (!holds<pr_get_length_msg_t>(msg, data)) break;
            pr_get_length_msg_reply_t r{};
            r.error = failed ? fail : get_length(*static_cast<const pr_get_length_msg_t *>(data), &r.len);
            reply(msg, &r, sizeof r);
            return;
        }
        case PR_MSG_CODE(PRCMD_STOP): {
            if (cfg.value("stop", std::string("exit")) == "exit") {
                std::printf("prsvr: stopped by a client\n");
                // _exit does not flush stdio, so the log line is pushed out first. The client gets
                // no reply, and the daemon notices the end through its pidfd.
                std::fflush(stdout);
                ::_exit(0);
            }
            pr_file_msg_reply_t r{PR_SUCCESS};
            reply(msg, &r, sizeof r);
            return;
        }
        case PR_MSG_CODE(PRCMD_GET_STATE): {
            pr_get_state_msg_reply_t r{};
            // A set failure code takes the place of the state in this reply.
            r.state = failed ? fail : state.load();
            r.nid = nid;
            reply(msg, &r, sizeof r);
            return;
        }
        default: {
            // These messages are answered with an error code alone. A set failure code stands as
            // it is, and no operation runs.
            pr_file_msg_reply_t r{fail};
            if (!failed) {
                // A code matches only together with a long enough record, so a request that is too
                // short ends in the last branch with PR_FAIL, like a code that has no branch here.
                if (code == PR_MSG_CODE(PRCMD_FSYNC_FILE) && holds<pr_fsync_file_msg_t>(msg, data))
                    r.error = fsync_file(static_cast<const pr_fsync_file_msg_t *>(data)->fname);
                else if (code == PR_MSG_CODE(PRCMD_REMOVE_FILE) && holds<pr_remove_file_msg_t>(msg, data))
                    r.error = remove_file(static_cast<const pr_remove_file_msg_t *>(data)->fname);
                else if ((code == PR_MSG_CODE(PRCMD_COPY_FILE) || code == PR_MSG_CODE(PRCMD_RENAME_FILE)) &&
                         holds<pr_copy_file_msg_t>(msg, data))
                    r.error = copy_or_rename(*static_cast<const pr_copy_file_msg_t *>(data),
                                             code == PR_MSG_CODE(PRCMD_RENAME_FILE));
                else if (code == PR_MSG_CODE(PRCMD_ROLL_FILE) && holds<pr_roll_file_msg_t>(msg, data))
                    r.error = roll_file(*static_cast<const pr_roll_file_msg_t *>(data));
                else if (code == PR_MSG_CODE(PRCMD_TRANSITION) && holds<pr_transition_msg_t>(msg, data))
                    r.error = set_transition(static_cast<const pr_transition_msg_t *>(data)->type);
                else if (code == PR_MSG_CODE(PRCMD_SYNC_IDE) && holds<pr_sync_ide_msg_t>(msg, data))
                    r.error = PR_SUCCESS;
                else
                    r.error = PR_FAIL;
            }
            reply(msg, &r, sizeof r);
            return;
        }
    }
    // A request too short for its record.
    pr_file_msg_reply_t r{PR_FAIL};
    reply(msg, &r, sizeof r);
}

// Serves the daemon's requests until it closes the channel.
void control_loop() {
    json req;
    std::vector<int> fds;
    // When receiving fails, the loop ends and _exit takes the whole process down, the message
    // thread included, so the server does not outlive its daemon.
    while (qelsim::recv_msg(ctl_fd, req, &fds)) {
        std::string op = req.value("op", std::string());
        json rep = {{"ok", true}};
        if (op == "config") {
            // The first attached descriptor becomes the file directory and any extra ones are
            // closed so they do not leak. A request without one keeps the current directory.
            if (!fds.empty()) {
                if (dir_fd >= 0) ::close(dir_fd);
                dir_fd = fds[0];
                for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i]);
            }
            std::lock_guard<std::mutex> g(mu);
            config = req.value("config", json::object());
        } else if (op == "state") {
            if (req.contains("state")) state = req.value("state", 0);
            rep["state"] = state.load();
        } else if (op == "bind" || op == "unbind") {
            char name[] = PR_SERVER_NAME;
            zripc_phandle_t ph = 0;
            int s = op == "bind" ? zripc_get_phandle(name, &ph) : zripc_unbind_phandle(my_handle);
            // A server that was just killed holds the name until the transport has seen it end.
            for (int i = 0; op == "bind" && s == ZRIPC_DUP && i < 500; ++i) {
                // Tries up to 500 times, 20 ms apart, so about 10 seconds pass before a name still
                // in use is reported as an error. Other failures are not retried.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                s = zripc_get_phandle(name, &ph);
            }
            if (s != 0) rep = {{"error", "cannot " + op + " \"pr\": status " + std::to_string(s)}};
        } else {
            rep = {{"error", "unknown request " + op}};
        }
        fds.clear();
        // Unknown and failed requests are answered too, because the daemon reads one reply for
        // each request it sends.
        qelsim::send_msg(ctl_fd, rep);
    }
    ::_exit(0);
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    // Moves the channel to descriptor 3 or above, so that 0 can become /dev/null and code reading
    // standard input takes nothing from the channel.
    ctl_fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    // Output to a file is fully buffered by default; line buffering gets each message into the log
    // as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    log_message_init();
    // Must come before the control thread starts, since an "unbind" request uses my_handle.
    if (zripc_get_phandle(nullptr, &my_handle) != 0) return 1;
    std::thread(control_loop).detach();
    // Messages are served from the main thread through answer(), while control_loop runs beside
    // it.
    start_server_arg(answer, nullptr);
    return 0;
}
