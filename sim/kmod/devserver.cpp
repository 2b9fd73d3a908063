// The device socket: the framed requests of each connection, one after
// another, dispatched to the registered command and hook handlers.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>

#include "kmod.h"
#include "qel_devsock_io.h"
#include "qel_ioctl.h"
#include "status_text.h"

namespace qelsim {
namespace {

// Runs the request loop of a client connection: serve_device_connection has serve_one read each
// frame through a FrameReader, pass it to the handler found in the command or hook table, and send
// back the record with what the handler wrote to the client's regions. Hook handlers reach those
// regions through ClientMem, which holds copies of the bytes and notes the span written. reg_mu
// guards both tables and counts_mu the request counts. A handler is copied out under reg_mu and
// runs after its release, so a slow one holds up neither lookups nor registration. The built-in
// handlers are registered once, before the first frame is read.
std::mutex reg_mu;
// A function-local static is built on first use, so a registration made during static
// initialization finds the table ready. Hold reg_mu for as long as the returned reference is used.
std::map<std::uint32_t, CommandFn> &commands() {
    static std::map<std::uint32_t, CommandFn> m;
    return m;
}
std::map<int, HookFn> &hooks() {
    static std::map<int, HookFn> m;
    return m;
}

// Must be called without reg_mu held: the registration functions take that mutex themselves, and
// it is not recursive. Threads that arrive during the first call wait until the tables are filled.
void ensure_builtins() {
    static std::once_flag once;
    std::call_once(once, [] {
        register_kmod_commands();
        register_cluster_hooks();
        register_ipc_hooks();
    });
}

// Requests answered per node since the cluster started: commands and kernel
// hooks (the IPC transport that carries management calls is hooks).
struct RequestCount {
    // Commands and hooks are counted before their handler runs, so a request whose handler reports
    // an error counts too. A refused request is either a bad frame or a complete one of the wrong
    // kind or size.
    std::uint64_t commands = 0, hooks = 0, refused = 0;
};
std::mutex counts_mu;
// Keyed by the cluster's address, so kmod_forget has to erase the entry, or a later cluster at the
// same address would start with old counts.
std::map<const Cluster *, std::array<RequestCount, kMaxNodes>> &counts() {
    static std::map<const Cluster *, std::array<RequestCount, kMaxNodes>> m;
    return m;
}

// The pointer to member picks which of the three counters goes up. A node number outside the array
// is dropped without a count.
void count_request(const Cluster &c, const Caller &caller, std::uint64_t RequestCount::*kind) {
    if (caller.node < 0 || caller.node >= kMaxNodes) return;
    std::lock_guard<std::mutex> g(counts_mu);
    counts()[&c][caller.node].*kind += 1;
}

void show_requests(Cluster &c, std::ostream &out) {
    std::uint32_t present = present_mask(c);
    std::array<RequestCount, kMaxNodes> n{};
    {
        std::lock_guard<std::mutex> g(counts_mu);
        // The counts are copied so that the printing below happens without the lock and does not
        // hold up connections. A cluster with no entry yet shows zeros.
        if (auto it = counts().find(&c); it != counts().end()) n = it->second;
    }
    std::uint64_t total = 0;
    // Refused requests are left out of the total. Nodes that are not present are included,
    // although they get no line below, so the total can exceed the sum of the lines.
    for (const RequestCount &r : n) total += r.commands + r.hooks;
    out << "Device requests answered: " << total << "\n";
    for (int i = 0; i < kMaxNodes; i++) {
        if (!(present & (1u << i))) continue;
        out << "  node " << i << ": commands " << n[i].commands << ", kernel hooks " << n[i].hooks;
        if (n[i].refused) out << ", malformed " << n[i].refused;
        out << "\n";
    }
}

// Reads the frames of one connection as their bytes arrive: nothing is
// allocated ahead of the data for what a frame declares, and a frame whose
// bytes stop coming for the stall time ends the connection.
class FrameReader {
  public:
    FrameReader(int fd, std::chrono::milliseconds stall) : fd_(fd), stall_(stall) {}

    // Waits, for as long as it takes, for the first byte of the next frame.
    // False when the client has closed the connection.
    bool next_frame() { return pos_ < end_ || fill(-1) > 0; }

    // The next n bytes of the current frame.
    bool read(void *p, std::size_t n) {
        // Uses up buffered bytes first, then refills. With 40 bytes buffered, a read of 100 copies
        // 40, refills, and copies the other 60 from the new data. On false, part of p may already
        // be filled.
        auto *dst = static_cast<std::uint8_t *>(p);
        while (n > 0) {
            if (pos_ == end_) {
                // Large pieces go straight to their place, past the buffer.
                if (n >= sizeof buf_) {
                    // Reached only with an empty buffer, so bytes cannot overtake earlier ones. A
                    // receive may return fewer than n bytes, hence the loop.
                    ssize_t r = recv_more(dst, n);
                    if (r <= 0) return false;
                    dst += r;
                    n -= static_cast<std::size_t>(r);
                    continue;
                }
                if (fill(static_cast<int>(stall_.count())) <= 0) return false;
            }
            std::size_t k = std::min(n, end_ - pos_);
            std::memcpy(dst, buf_ + pos_, k);
            pos_ += k;
            dst += k;
            n -= k;
        }
        return true;
    }

    // Appends the next n bytes of the frame to v, growing v as they arrive.
    bool read_into(std::vector<std::uint8_t> &v, std::uint64_t n) {
        // Memory runs at most one step ahead of the data: a declared 150 KiB is taken as 64, 64
        // and 22 KiB, and a client that sends nothing costs one step.
        constexpr std::uint64_t kStep = 64 * 1024;
        while (n > 0) {
            std::size_t step = static_cast<std::size_t>(std::min(n, kStep));
            // Kept as an offset because the resize may move the vector's storage.
            std::size_t at = v.size();
            v.resize(at + step);
            if (!read(v.data() + at, step)) return false;
            n -= step;
        }
        return true;
    }

    // Tells a client that went quiet in the middle of a frame from one that closed the connection
    // or whose receive failed.
    bool stalled() const { return stalled_; }

  private:
    // Receives into the buffer; at most timeout_ms without data (-1: no limit).
    ssize_t fill(int timeout_ms) {
        // Throws away the buffer's contents, so call it only when pos_ has reached end_. Resetting
        // first leaves an empty buffer if the receive fails.
        pos_ = end_ = 0;
        // Only the sign of timeout_ms matters here; a limited wait takes its length from stall_
        // inside recv_more.
        ssize_t r = timeout_ms < 0 ? recv_blocking(buf_, sizeof buf_) : recv_more(buf_, sizeof buf_);
        if (r > 0) end_ = static_cast<std::size_t>(r);
        return r;
    }
    ssize_t recv_blocking(void *p, std::size_t n) {
        for (;;) {
            ssize_t r = ::recv(fd_, p, n, 0);
            if (r < 0 && errno == EINTR) continue;
            return r;
        }
    }
    // What has arrived, waiting no longer than the stall time for it.
    ssize_t recv_more(void *p, std::size_t n) {
        for (;;) {
            // Tries without blocking first and polls only when nothing is there. A return of 0
            // means the client closed its end.
            ssize_t r = ::recv(fd_, p, n, MSG_DONTWAIT);
            if (r >= 0 || (errno != EAGAIN && errno != EINTR)) return r;
            if (errno == EINTR) continue;
            pollfd q{fd_, POLLIN, 0};
            // Every wait gets the full stall time again, so the limit applies to a pause between
            // bytes, not to the whole frame. A slow client that keeps sending is not cut off.
            int k = ::poll(&q, 1, static_cast<int>(stall_.count()));
            if (k == 0) {
                stalled_ = true;
                return -1;
            }
            if (k < 0 && errno != EINTR) return -1;
        }
    }

    // Borrowed: the reader does not close it.
    int fd_;
    std::chrono::milliseconds stall_;
    std::uint8_t buf_[16 * 1024];
    // The unread bytes are those from pos_ up to end_. They may already belong to the next frame,
    // so one reader has to serve the connection for its whole life.
    std::size_t pos_ = 0, end_ = 0;
    bool stalled_ = false;
};

// Needs a buffer of at least sizeof(iohdr_t). The client gets the reason in the record's header
// and the errno as the result; text that is too long is cut.
int fail_status(std::vector<std::uint8_t> &buf, status_t status, const char *text) {
    auto *h = reinterpret_cast<iohdr_t *>(buf.data());
    h->io_status = status;
    std::snprintf(h->io_ertxt, sizeof h->io_ertxt, "%s", text);
    return status == ZR_NODE_DOWN ? -EIO : -EINVAL;
}

int run_command(Cluster &c, const Caller &caller, std::uint32_t code, std::vector<std::uint8_t> &buf) {
    // Without a full header there is nowhere to put a status, so only the errno goes back.
    if (buf.size() < sizeof(iohdr_t)) return -EINVAL;
    auto *h = reinterpret_cast<iohdr_t *>(buf.data());
    if (h->io_total != buf.size() || static_cast<std::uint32_t>(h->io_cmd) != code)
        return fail_status(buf, TE_INVALID, "request header does not match the request");
    int node = target_node(caller, h->io_node);
    bool node_up = false;
    // The range is checked before the index is used, since target_node passes on whatever number
    // the request names. The lock covers just this look, and the node may change state while the
    // handler runs.
    if (node >= 0 && node < kMaxNodes) {
        std::lock_guard<std::mutex> g(c.mu);
        node_up = c.nodes[node].present && c.nodes[node].up;
    }
    if (!node_up) {
        char text[64];
        std::snprintf(text, sizeof text, "node %d is down", node);
        return fail_status(buf, ZR_NODE_DOWN, text);
    }
    CommandFn fn;
    {
        std::lock_guard<std::mutex> g(reg_mu);
        // A find rather than an index, so that an unknown code adds no empty entry.
        auto it = commands().find(code);
        if (it != commands().end()) fn = it->second;
    }
    if (!fn) return fail_status(buf, TE_INVALID, "command not supported");
    return fn(c, caller, buf);
}

int run_hook(Cluster &c, const Caller &caller, HookCall &call) {
    HookFn fn;
    {
        std::lock_guard<std::mutex> g(reg_mu);
        auto it = hooks().find(call.rec.hook);
        if (it != hooks().end()) fn = it->second;
    }
    // Unlike an unknown command, an unknown hook counts as a completed call: the result is 0 and
    // the error travels in the record.
    if (!fn) {
        call.rec.result = TE_INVALID;
        return 0;
    }
    return fn(c, caller, call);
}

// Reads the region table and the bytes of IN regions.
bool read_regions(FrameReader &in, std::uint32_t n, std::vector<ClientMem::Region> &out) {
    if (n > QEL_DS_MAX_REGIONS) return false;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < n; i++) {
        ClientMem::Region r;
        if (!in.read(&r.desc, sizeof r.desc)) return false;
        // A huge length may wrap this sum, but the test of the single length below refuses the
        // frame in that case.
        total += r.desc.dg_len;
        if (r.desc.dg_len > QEL_DS_MAX_REGION_BYTES || total > 2 * QEL_DS_MAX_REGION_BYTES) return false;
        // Refuses a range that runs past the top of the address space, because ClientMem::find
        // adds the same two values and relies on the sum not wrapping.
        if (r.desc.dg_addr + r.desc.dg_len < r.desc.dg_addr) return false;
        out.push_back(std::move(r));
    }
    // The whole table comes first on the wire, then the bytes of the IN regions in table order. An
    // OUT-only region keeps an empty vector.
    for (auto &r : out)
        if ((r.desc.dg_dir & QEL_DS_IN) && !in.read_into(r.bytes, r.desc.dg_len)) return false;
    return true;
}

// Sends the reply header, the record, and then a head and its bytes for each region that was
// written. The iovecs point into the arguments and locals, which must stay unchanged until the
// send returns.
bool send_reply(int fd, std::int32_t result, std::vector<std::uint8_t> &record,
                std::vector<ClientMem::Region> &regions) {
    qel_devsock_rep_t rep{};
    rep.dr_magic = QEL_DS_MAGIC;
    rep.dr_result = result;
    rep.dr_length = record.size();
    for (auto &r : regions)
        if (r.hi > r.lo) rep.dr_nwrites++;
    // Sized once, before any pointer into it is taken; growing it later would leave the iovecs
    // pointing at freed memory.
    std::vector<qel_devsock_write_t> heads(rep.dr_nwrites);
    std::vector<iovec> iov;
    iov.reserve(2 + 2 * heads.size());
    iov.push_back({&rep, sizeof rep});
    iov.push_back({record.data(), record.size()});
    std::size_t k = 0;
    for (std::uint32_t i = 0; i < regions.size(); i++) {
        auto &r = regions[i];
        if (r.hi <= r.lo) continue;
        qel_devsock_write_t &w = heads[k++];
        // The index refers to the client's own table, so the regions must still be in the order
        // they arrived in.
        w.dw_region = i;
        w.dw_offset = r.lo;
        w.dw_len = r.hi - r.lo;
        iov.push_back({&w, sizeof w});
        // The vector starts at region offset origin, not at 0: with origin and lo at 4096 and hi
        // at 4160, the 64 bytes start at index 0.
        iov.push_back({r.bytes.data() + (r.lo - r.origin), w.dw_len});
    }
    return qel_ds_send_all(fd, iov);
}

// Only kAnswered lets the connection go on. After kBadFrame the start of the next frame is
// unknown, and after kGone the reply could not be sent.
enum class Served { kAnswered, kBadFrame, kGone };

// The connection whose command this thread is answering (see caller_gone).
thread_local int t_request_fd = -1;

// Asks without waiting. POLLRDHUP also catches a client that has shut down only its sending side;
// POLLHUP and POLLERR are reported without being asked for.
bool fd_hung_up(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Reads one request frame and answers it.
Served serve_one(Cluster &c, int fd, const Caller &caller, FrameReader &in) {
    qel_devsock_req_t req{};
    if (!in.read(&req, sizeof req) || req.ds_magic != QEL_DS_MAGIC || req.ds_length > QEL_DS_MAX_RECORD)
        return Served::kBadFrame;
    std::vector<std::uint8_t> record;
    if (!in.read_into(record, req.ds_length)) return Served::kBadFrame;
    std::vector<ClientMem::Region> regions;
    if (!read_regions(in, req.ds_nregions, regions)) return Served::kBadFrame;

    std::int32_t result;
    // A command has no regions; its answer goes into the record, whose size is read again for the
    // reply after the handler is done.
    if (req.ds_kind == QEL_DS_COMMAND && req.ds_nregions == 0) {
        count_request(c, caller, &RequestCount::commands);
        t_request_fd = fd;
        result = run_command(c, caller, req.ds_request, record);
        t_request_fd = -1;
    } else if (req.ds_kind == QEL_DS_HOOK && req.ds_request == QEL_KRN_HOOK_IOCTL &&
               record.size() == sizeof(qel_krn_hook_t)) {
        count_request(c, caller, &RequestCount::hooks);
        qel_krn_hook_t rec;
        std::memcpy(&rec, record.data(), sizeof rec);
        // The regions move into mem for the call and must be moved back afterwards, since
        // send_reply takes the handler's writes from them.
        ClientMem mem(std::move(regions));
        HookCall call{rec, mem, fd};
        result = run_hook(c, caller, call);
        std::memcpy(record.data(), &rec, sizeof rec);
        regions = std::move(mem.regions());
    } else {
        // The frame was read to its end, so the next one can still be found: the client gets
        // -EINVAL and the connection stays open.
        count_request(c, caller, &RequestCount::refused);
        result = -EINVAL;
    }
    return send_reply(fd, result, record, regions) ? Served::kAnswered : Served::kGone;
}

}  // namespace

// The range must lie within one region that has the direction bit; two adjoining regions are not
// joined. For a region at 0x1000 of 0x100 bytes, 0x40 bytes at 0x10C0 fit and 0x41 do not.
const ClientMem::Region *ClientMem::find(std::uint64_t addr, std::uint64_t len, std::uint32_t dir) const {
    if (addr + len < addr) return nullptr;
    for (auto &r : regions_) {
        if ((r.desc.dg_dir & dir) && addr >= r.desc.dg_addr && addr + len <= r.desc.dg_addr + r.desc.dg_len) return &r;
    }
    return nullptr;
}

bool ClientMem::read(std::uint64_t addr, void *dst, std::uint64_t len) const {
    const Region *r = find(addr, len, QEL_DS_IN);
    if (!r) return false;
    // An IN region's vector holds the region from its first byte, so the index is the distance
    // from dg_addr. An empty vector may have a null data pointer, hence the test of len.
    if (len) std::memcpy(dst, r->bytes.data() + (addr - r->desc.dg_addr), len);
    return true;
}

bool ClientMem::write(std::uint64_t addr, const void *src, std::uint64_t len) {
    auto *r = const_cast<Region *>(find(addr, len, QEL_DS_OUT));
    if (!r) return false;
    if (len == 0) return true;
    std::uint64_t off = addr - r->desc.dg_addr;
    if (!(r->desc.dg_dir & QEL_DS_IN)) {
        // Only what is written is kept, however large the region the caller declared.
        if (r->hi <= r->lo) {
            r->origin = off;
            r->bytes.clear();
        } else if (off < r->origin) {
            // Moves the kept bytes up to make room in front. After 64 bytes at offset 4096, a
            // write at 4000 puts 96 zeros ahead of them, and origin becomes 4000.
            r->bytes.insert(r->bytes.begin(), r->origin - off, 0);
            r->origin = off;
        }
        if (off + len - r->origin > r->bytes.size()) r->bytes.resize(off + len - r->origin);
    }
    std::memcpy(r->bytes.data() + (off - r->origin), src, len);
    // lo and hi enclose all writes to the region so far; send_reply sends that one span.
    r->lo = std::min(r->lo, off);
    r->hi = std::max(r->hi, off + len);
    return true;
}

bool HookCall::peer_gone() const { return fd_hung_up(fd); }

// False on a thread that is not running a command; hook handlers ask HookCall::peer_gone instead.
bool caller_gone() { return t_request_fd >= 0 && fd_hung_up(t_request_fd); }

// The result is not checked against kMaxNodes; that is left to the caller.
int target_node(const Caller &caller, std::uint8_t io_node) {
    return io_node == QEL_LOCAL_NODE ? caller.node : io_node;
}

// Each step narrows the one before: members are up, and nodes that are up are present. With nodes
// 0 to 2 up and only 1 and 2 members, up is 0b111, members is 0b110 and the master is 1, the
// lowest member. One lock covers the loop, so the masks agree with each other.
NodeMasks node_masks(Cluster &c) {
    NodeMasks m;
    std::lock_guard<std::mutex> g(c.mu);
    for (int n = 0; n < kMaxNodes; n++) {
        const NodeState &s = c.nodes[n];
        if (!s.present) continue;
        m.present |= 1u << n;
        if (!s.up) continue;
        m.up |= 1u << n;
        if (!s.member) continue;
        m.members |= 1u << n;
        if (m.master < 0) m.master = n;
        if (s.integrated) m.integrated |= 1u << n;
    }
    return m;
}

// A second registration for the same code replaces the first; calls already running keep their own
// copy.
void register_command(std::uint32_t code, CommandFn fn) {
    std::lock_guard<std::mutex> g(reg_mu);
    commands()[code] = std::move(fn);
}

void register_hook(int hook, HookFn fn) {
    std::lock_guard<std::mutex> g(reg_mu);
    hooks()[hook] = std::move(fn);
}

// Returns an empty function when nothing is registered, so test the result before calling it.
HookFn hook_handler(int hook) {
    ensure_builtins();
    std::lock_guard<std::mutex> g(reg_mu);
    auto it = hooks().find(hook);
    return it == hooks().end() ? HookFn() : it->second;
}

void serve_device_connection(Cluster &c, int fd, const Caller &caller, std::chrono::milliseconds stall) {
    ensure_builtins();
    // A client that stops reading its replies ends the connection too.
    timeval tv{static_cast<time_t>(stall.count() / 1000), static_cast<suseconds_t>(stall.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    FrameReader in(fd, stall);
    try {
        while (in.next_frame()) {
            Served s = serve_one(c, fd, caller, in);
            if (s == Served::kGone) return;
            if (s == Served::kBadFrame) {
                count_request(c, caller, &RequestCount::refused);
                // A client that closes in the middle of a frame ends quietly; only one that stalls
                // is reported.
                if (in.stalled())
                    std::fprintf(stderr, "qelsimd: node %d: pid %d stopped in the middle of a request; dropped\n",
                                 caller.node, static_cast<int>(caller.pid));
                return;
            }
        }
    } catch (const std::exception &e) {
        // One client's request never takes the device down with it.
        std::fprintf(stderr, "qelsimd: node %d: pid %d: request failed: %s\n", caller.node,
                     static_cast<int>(caller.pid), e.what());
    } catch (...) {
        std::fprintf(stderr, "qelsimd: node %d: pid %d: request failed\n", caller.node, static_cast<int>(caller.pid));
    }
}

void process_exited(Cluster &c, const Caller &caller) {
    ensure_builtins();
    ipc_process_exited(c, caller);
    notify_exit_listeners(c, caller);
}

// Drops what is kept under the cluster's address. No connection of the cluster may still be
// running, since its handlers hold references into this state.
void kmod_forget(Cluster &c) {
    forget_kmod_settings(c);
    forget_ipc(c);
    std::lock_guard<std::mutex> g(counts_mu);
    counts().erase(&c);
}

void kmod_init(Cluster &c) {
    ensure_builtins();
    register_kmod_settings(c);
    register_ipc_show(c);
    register_show("requests",
                  [](Cluster &cl, std::ostream &out, const std::vector<std::string> &) { show_requests(cl, out); });
}

}  // namespace qelsim
