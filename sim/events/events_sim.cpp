// The event queue of each simulated storage kernel module.
#include "sim/events/events_sim.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "evt.h"
#include "evt_consumer.h"
#include "evt_text.h"
#include "qel_ioctl.h"
#include "sim/kmod/kmod.h"
#include "status_text.h"

namespace qelsim {
namespace {

// The index in this table is the number set_fail stores: "EM_BUSY" is entry 5, so fail_code
// becomes 5. Reordering the names changes what a setting does.
const char *const kEmNames[] = {"EM_SUCCESS", "EM_NO_MORE_EVENTS", "EM_INVAL", "EM_TOO_BIG",
                                "EM_NO_MEM",  "EM_BUSY",           "EM_EIO"};

// Makes no length check; the buffer must already be known to hold an iohdr_t.
iohdr_t *header(std::vector<std::uint8_t> &buf) {
    return reinterpret_cast<iohdr_t *>(buf.data());
}

// Writes by byte offset with memcpy, so the buffer need not be aligned for evt_post_info_t.
void set_err(std::vector<std::uint8_t> &buf, std::int32_t err) {
    std::memcpy(buf.data() + offsetof(evt_post_info_t, err), &err, sizeof err);
}

// For a malformed request as a whole. The result is -EINVAL either way, but the status and text
// are written only if the buffer has room for the header. A verdict on a record travels
// differently: through set_err, with a return value of 0.
int refuse(std::vector<std::uint8_t> &buf, const char *why) {
    if (buf.size() >= sizeof(iohdr_t)) {
        header(buf)->io_status = TE_INVALID;
        std::snprintf(header(buf)->io_ertxt, sizeof header(buf)->io_ertxt, "%s", why);
    }
    return -EINVAL;
}

// The queue's verdict on the record of `avail` bytes at `rec`.
std::int32_t check_record(const std::uint8_t *rec, std::size_t avail) {
    if (avail < sizeof(evt_t)) return EM_INVAL;
    evt_t h;
    std::memcpy(&h, rec, sizeof h);
    // Tested before the comparison with `avail`, so an oversized record is reported as EM_TOO_BIG
    // even when the buffer also cuts it short.
    if (h.total_len > MAX_EVENT_LEN) return EM_TOO_BIG;
    // The lower bound also keeps the batch loop in events_answer moving: an accepted record
    // advances it by at least sizeof(evt_t).
    if (h.total_len < sizeof(evt_t) || h.total_len > avail) return EM_INVAL;
    if (h.type == 0 || h.type > EVT_POST_TYPE_MAX || h.severity > EVT_SEV_DEBUG || h.ordering > EVT_ORDER_MAX)
        return EM_INVAL;
    return EM_SUCCESS;
}

// Expects a record whose total_len has been checked, since that many bytes are read from `rec`.
// The number, node, incarnation and time given by the sender are overwritten; the remaining header
// fields and the payload are kept as sent.
void store(EventQueueNode &q, int node, const std::uint8_t *rec, std::uint64_t now) {
    evt_t h;
    std::memcpy(&h, rec, sizeof h);
    std::vector<std::uint8_t> copy(rec, rec + h.total_len);
    h.evt_id.id = q.next_id++;
    h.evt_id.nid = static_cast<node_t>(node);
    h.evt_id.eincn = q.incarnation;
    h.evt_time = now;
    std::memcpy(copy.data(), &h, sizeof h);
    // Records leave from the front and join at the back with consecutive numbers. index_of finds a
    // record by subtraction and relies on this, so removing one from the middle would break the
    // lookup.
    if (q.events.size() >= kEventQueueKeep) q.events.pop_front();
    q.events.push_back(std::move(copy));
}

// Base 0 lets strtol take prefixes: "0x25" is 37 and "010" is 8. `v` is written only on success.
bool parse_long(const std::string &s, long &v) {
    if (s.empty()) return false;
    errno = 0;
    char *end = nullptr;
    long r = std::strtol(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') return false;
    v = r;
    return true;
}

// Returns an empty string on success, otherwise the error text. The queue is changed only after
// both parts have parsed. "EM_BUSY:3" sets code 5 for three posts; without a count, fail_count is
// -1 and the failure lasts until "off".
std::string set_fail(EventQueueNode &q, const std::string &full, const std::string &value) {
    if (value == "off") {
        q.fail_code = 0;
        q.fail_count = 0;
        return "";
    }
    std::string code = value, count;
    if (auto colon = value.find(':'); colon != std::string::npos) {
        code = value.substr(0, colon);
        count = value.substr(colon + 1);
    }
    long c = -1;
    for (long i = 0; i < static_cast<long>(std::size(kEmNames)); i++)
        if (code == kEmNames[i]) c = i;
    if (c < 0 && (!parse_long(code, c) || c < 0 || c > INT32_MAX))
        return full + ": \"" + code + "\" is no event-queue status (EM_BUSY, ... or a number)";
    long n = -1;
    if (!count.empty() && (!parse_long(count, n) || n < 1))
        return full + ": \"" + count + "\" is no count of posts (a number from 1)";
    q.fail_code = static_cast<std::int32_t>(c);
    q.fail_count = n;
    return "";
}

// `mu` guards `nodes` and is the mutex that waits on `posted` release.
struct State {
    std::mutex mu;
    std::condition_variable posted;  // a record was stored
    std::vector<EventQueueNode> nodes;
};
// A function-local static, so the reference captured by the handlers in events_init stays valid
// after that function returns.
State &state() {
    static State s;
    return s;
}

// The node's incarnation while it is up and a member; 0 when it is not.
std::uint32_t node_incarnation(Cluster &c, int node) {
    std::lock_guard<std::mutex> g(c.mu);
    const NodeState &n = c.nodes[node];
    return n.present && n.up && n.member ? n.incarnation : 0;
}

// Reports a failure of the device call itself: the status goes into the header and the call
// returns -EIO, while queue results go into `err` with a return value of 0.
int fail_device(std::vector<std::uint8_t> &buf, std::int32_t status, const char *why) {
    header(buf)->io_status = static_cast<status_t>(status);
    std::snprintf(header(buf)->io_ertxt, sizeof header(buf)->io_ertxt, "%s", why);
    return -EIO;
}

// Seconds fill the upper 32 bits and microseconds the lower. 2 s and 5,000,000 ns become (2 << 32)
// | 5000, which events_show prints as 2.005000.
std::uint64_t now_usec_time() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<std::uint64_t>(ts.tv_sec) << 32) | static_cast<std::uint64_t>(ts.tv_nsec / 1000);
}

}  // namespace

// Must run with State::mu held when `q` is shared, as its handler does. `now` is passed in, so the
// records of one batch share a single time stamp.
int events_answer(EventQueueNode &q, int node, std::uint32_t cmd, std::vector<std::uint8_t> &buf, std::uint64_t now) {
    if (buf.size() < EVT_POST_HDR_LEN) return refuse(buf, "event post shorter than its request part");
    header(buf)->io_status = TE_PASS;
    // Zero means no set failure, a positive count runs down, and a negative one never does. With a
    // count of 3, three requests get fail_code and store nothing, and the fourth is handled
    // normally. A batch uses up one count however many records it carries.
    if (q.fail_count != 0) {
        if (q.fail_count > 0) q.fail_count--;
        set_err(buf, q.fail_code);
        return 0;
    }
    if (cmd == EMCMD_POST) {
        const std::uint8_t *rec = buf.data() + EVT_POST_HDR_LEN;
        std::int32_t err = check_record(rec, buf.size() - EVT_POST_HDR_LEN);
        if (err == EM_SUCCESS) store(q, node, rec, now);
        set_err(buf, err);
        return 0;
    }
    // A batch: the records from the request part up to io_len.
    std::size_t end = header(buf)->io_len;
    // io_len comes from the request, so it is held within the buffer before it serves as the
    // loop's end. A batch with no records passes and yields EM_SUCCESS.
    if (end < EVT_POST_HDR_LEN || end > buf.size()) {
        set_err(buf, EM_INVAL);
        return 0;
    }
    std::int32_t err = EM_SUCCESS;
    for (std::size_t off = EVT_POST_HDR_LEN; off < end;) {
        err = check_record(buf.data() + off, end - off);
        // Records ahead of the bad one stay stored: if the third of four is invalid, the first two
        // are in the queue, the fourth is not looked at, and the reply carries only the error.
        if (err != EM_SUCCESS) break;
        store(q, node, buf.data() + off, now);
        // Records follow each other at any byte offset: read the length unaligned.
        qel_u32 len;
        std::memcpy(&len, buf.data() + off + offsetof(evt_t, total_len), sizeof len);
        off += len;
    }
    set_err(buf, err);
    return 0;
}

// `key` comes without its "events." prefix. For "node.3.fail" the dot search starts at index 5 and
// finds index 6, giving node "3" and the setting "fail"; without "node." the setting goes to all
// queues. The result is empty on success, else an error text.
std::string events_set(std::vector<EventQueueNode> &nodes, const std::string &key, const std::string &value) {
    const std::string full = "events." + key;
    std::string what = key;
    std::vector<EventQueueNode *> targets;
    if (key.rfind("node.", 0) == 0) {
        std::size_t dot = key.find('.', 5);
        long n;
        if (dot == std::string::npos || !parse_long(key.substr(5, dot - 5), n) || n < 0 ||
            n >= static_cast<long>(nodes.size()))
            return full + ": expected events.node.N.KEY with N a node number 0 to 7";
        targets.push_back(&nodes[n]);
        what = key.substr(dot + 1);
    } else {
        for (auto &n : nodes) targets.push_back(&n);
    }
    if (what == "fail") {
        // Each queue gets the same value, so a bad one is refused at the first queue, before any
        // has changed.
        for (auto *q : targets)
            if (std::string e = set_fail(*q, full, value); !e.empty()) return e;
        return "";
    }
    if (what == "generate" || what == "readfail") {
        std::string first = value, count;
        if (auto colon = value.find(':'); colon != std::string::npos) {
            first = value.substr(0, colon);
            count = value.substr(colon + 1);
        }
        // Without a count, "generate" makes one event, while "readfail" gets -1 and lasts until it
        // is set again.
        long n = what == "generate" ? 1 : -1;
        if (!count.empty() && (!parse_long(count, n) || n < 1 || n > 100000))
            return full + ": \"" + count + "\" is no count (a number from 1 to 100000)";
        if (what == "readfail") {
            long status = 0;
            if (value == "off")
                n = 0;
            else if (!parse_long(first, status) || status < 1 || status > 0xffff)
                return full + ": \"" + first + "\" is no device status (a number from 1, e.g. 37) or off";
            // "37:2" makes the next two pulls fail with status 37. "off" arrives here as status 0
            // and count 0, which events_next's handler takes as no failure.
            for (auto *q : targets) {
                q->read_fail_status = static_cast<std::int32_t>(status);
                q->read_fail_count = n;
            }
            return "";
        }
        long type;
        if (!parse_long(first, type) || type < 1 || type > EVT_POST_TYPE_MAX)
            return full + ": \"" + first + "\" is no event type (1 to " + std::to_string(EVT_POST_TYPE_MAX) + ")";
        for (auto *q : targets) {
            // The targets point into `nodes`, so the distance from its start is the node number.
            int node = static_cast<int>(q - nodes.data());
            for (long k = 1; k <= n; k++) {
                alignas(evt_t) std::uint8_t rec[sizeof(evt_t) + 64] = {};
                auto *e = reinterpret_cast<evt_t *>(rec);
                e->type = static_cast<qel_u32>(type);
                e->severity = EVT_SEV_INFO;
                e->evt_class = EVT_NOTIFY_CLASS;
                e->ordering = EVT_ORDER_DEFAULT;
                e->total_len = sizeof rec;
                std::snprintf(reinterpret_cast<char *>(rec + sizeof(evt_t)), 64, "generated event %ld of %ld", k, n);
                // Goes straight to store, so generated events appear even while "fail" is making
                // posts fail. If more are made than kEventQueueKeep, the oldest are pushed out.
                store(*q, node, rec, now_usec_time());
            }
        }
        return "";
    }
    if (what == "clear") {
        if (value != "1") return full + ": the value is 1";
        // Only the records go. next_id stays, so numbers continue where they were, and a
        // consumer's cursor left behind is moved up by events_next at its next pull.
        for (auto *q : targets) q->events.clear();
        return "";
    }
    return full +
           ": expected events.[node.N.]fail=CODE[:COUNT], events.[node.N.]clear=1, "
           "events.[node.N.]generate=TYPE[:COUNT] or events.[node.N.]readfail=STATUS[:COUNT]";
}

namespace {

// Index of event number `id` in q.events, or -1 when the node keeps no such record.
long index_of(const EventQueueNode &q, std::uint32_t id) {
    if (q.events.empty()) return -1;
    evt_t first;
    std::memcpy(&first, q.events.front().data(), sizeof first);
    if (id < first.evt_id.id) return -1;
    // With 10 as the first kept number and five records, id 12 gives index 2, while id 15 gives 5
    // and so -1.
    std::uint64_t i = id - first.evt_id.id;
    return i < q.events.size() ? static_cast<long>(i) : -1;
}

std::uint32_t oldest_id(const EventQueueNode &q) {
    // An empty queue answers with the number the next record will get, so a cursor placed here
    // waits for that record.
    if (q.events.empty()) return q.next_id;
    evt_t first;
    std::memcpy(&first, q.events.front().data(), sizeof first);
    return first.evt_id.id;
}

EventConsumer &consumer(EventQueueNode &q, int cid, int pid) {
    auto [it, fresh] = q.consumers.try_emplace(cid);
    // A new consumer starts at the oldest record still kept, so it also receives events posted
    // before its first request.
    if (fresh) it->second.floor = it->second.cursor = oldest_id(q);
    // A pid of 0 leaves the one noted earlier in place.
    if (pid) it->second.pid = pid;
    return it->second;
}

template <class T>
T *request_of(std::vector<std::uint8_t> &buf) {
    return buf.size() >= sizeof(T) ? reinterpret_cast<T *>(buf.data()) : nullptr;
}

}  // namespace

// Hands out one record for each call and never waits; blocking is left to the handler in
// events_init. A consumer unknown so far is created here. An empty result is a successful call
// with EM_NO_MORE_EVENTS in `err`.
int events_next(EventQueueNode &q, std::vector<std::uint8_t> &buf) {
    auto *r = request_of<em_cl_nextevt_t>(buf);
    if (!r) return refuse(buf, "event pull request too short");
    if (r->c_id < 0 || r->c_id >= CONSUMER_LAST) return refuse(buf, "no such event consumer");
    r->hdr.io_status = TE_PASS;
    EventConsumer &c = consumer(q, r->c_id, r->c_pid);
    // Records may have been dropped since the last pull: a cursor at 4 with 9 as the oldest kept
    // number moves to 9, and the lost events are passed over without notice.
    c.cursor = std::max(c.cursor, oldest_id(q));
    while (c.cursor < q.next_id && c.acked.count(c.cursor)) c.cursor++;
    long i = index_of(q, c.cursor);
    if (i < 0) {
        r->err = EM_NO_MORE_EVENTS;
        return 0;
    }
    const auto &rec = q.events[static_cast<std::size_t>(i)];
    std::memcpy(&r->evt, rec.data(), rec.size());
    c.cursor++;
    // Counts deliveries, not distinct events: a record pulled again after a reset is counted
    // again.
    c.delivered++;
    r->err = EM_SUCCESS;
    return 0;
}

// Accepts the whole list or none of it. Numbers are gathered in `ids` first, and the consumer
// changes only once the last has passed. Unlike a pull, this does not create an unknown consumer
// but answers EM_INVAL.
int events_ack(EventQueueNode &q, int node, std::vector<std::uint8_t> &buf) {
    auto *r = request_of<em_cl_ackevt_t>(buf);
    if (!r || buf.size() < EM_ACKEVT_HDR_LEN) return refuse(buf, "event acknowledgement too short");
    r->hdr.io_status = TE_PASS;
    // Set ahead of the checks, so that each early return below with 0 already reports the refusal.
    r->err = EM_INVAL;
    auto it = q.consumers.find(r->c_id);
    // The size in 64 bits: a count near 2^28 wraps the 32-bit form to a small one.
    if (r->cnt <= 0 || buf.size() < EM_ACKEVT_HDR_LEN + 16ull * static_cast<unsigned>(r->cnt) ||
        it == q.consumers.end())
        return 0;
    EventConsumer &c = it->second;
    std::set<std::uint32_t> ids;
    for (int k = 0; k < r->cnt; k++) {
        evt_id_t id;
        // Identifiers lie 16 bytes apart behind the fixed part of the request, and are copied out
        // so that alignment does not matter.
        std::memcpy(&id, buf.data() + EM_ACKEVT_HDR_LEN + 16u * static_cast<unsigned>(k), sizeof id);
        // Only delivered numbers of this queue that are still unacknowledged.
        if (id.nid != node || id.eincn != q.incarnation || id.id < c.floor || id.id >= c.cursor ||
            c.acked.count(id.id) || !ids.insert(id.id).second)
            return 0;
    }
    // Acknowledgements may come out of order, so numbers above the floor are held in `acked` until
    // the gap closes. With floor 5 and `acked` {7}, acknowledging 5 and 6 moves the floor to 8 and
    // leaves the set empty.
    c.acked.insert(ids.begin(), ids.end());
    while (c.acked.count(c.floor)) c.acked.erase(c.floor++);
    r->err = EM_SUCCESS;
    return 0;
}

int events_reset(EventQueueNode &q, std::vector<std::uint8_t> &buf) {
    auto *r = request_of<em_cl_rstevt_t>(buf);
    if (!r) return refuse(buf, "event reset request too short");
    if (r->c_id < 0 || r->c_id >= CONSUMER_LAST) return refuse(buf, "no such event consumer");
    EventConsumer &c = consumer(q, r->c_id, r->c_pid);
    // Rewinds to the floor so that events delivered but not acknowledged can be pulled again. The
    // floor and the acknowledged numbers are left as they are.
    c.cursor = c.floor;
    r->hdr.io_status = TE_PASS;
    return 0;
}

// Counts delivered numbers still waiting for an acknowledgement. With floor 5, cursor 9 and 7
// acknowledged, these are 5, 6 and 8, so 3. Starting no lower than the oldest kept record leaves
// dropped ones out.
long long events_pending(const EventQueueNode &q, const EventConsumer &c) {
    std::uint32_t from = std::max(c.floor, oldest_id(q));
    long long n = 0;
    for (std::uint32_t id = from; id < c.cursor; id++) n += c.acked.count(id) ? 0 : 1;
    return n;
}

void consumers_show(const EventQueueNode &q, int node, std::ostream &out) {
    char line[128];
    for (const auto &[cid, c] : q.consumers) {
        std::snprintf(line, sizeof line, "%4d %8d %8d %9lld %7lld\n", node, cid, c.pid, c.delivered,
                      events_pending(q, c));
        out << line;
    }
}

namespace {

// The event library's full text of a stored record.
std::string event_text(const std::vector<std::uint8_t> &rec) {
    // The text function takes an evt_t pointer, so the bytes move to an aligned buffer; the zeros
    // behind a short record keep stale data out of the text.
    alignas(evt_t) std::uint8_t copy[MAX_EVENT_LEN] = {};
    std::memcpy(copy, rec.data(), std::min(rec.size(), sizeof copy));
    std::vector<char> text(EVT_STR_BUFLEN, '\0');
    evt_type_data_to_string(reinterpret_cast<evt_t *>(copy), text.data());
    text.back() = '\0';
    return text.data();
}

}  // namespace

void events_show(const EventQueueNode &q, int node, std::ostream &out) {
    out << "node " << node << ": " << q.events.size() << " event(s)";
    if (q.fail_count != 0) {
        out << ", posts answered with status " << q.fail_code;
        // A negative count has no end, so the number left is printed only when it is positive.
        if (q.fail_count > 0) out << " (" << q.fail_count << " more)";
    }
    out << "\n";
    char line[256];
    for (const auto &rec : q.events) {
        evt_t h;
        std::memcpy(&h, rec.data(), sizeof h);
        std::snprintf(
            line, sizeof line,
            "  id %u nid %u eincn %lld time %u.%06u ordering %u severity %u class %u autofix %u type %u len %u\n",
            h.evt_id.id, h.evt_id.nid, static_cast<long long>(h.evt_id.eincn), static_cast<unsigned>(h.evt_time >> 32),
            static_cast<unsigned>(h.evt_time & 0xffffffffu), h.ordering, h.severity, h.evt_class, h.evt_autofix, h.type,
            h.total_len);
        out << line << "    payload ";
        // The payload is what follows the fixed evt_t header, printed as two hex digits a byte.
        for (std::size_t i = sizeof(evt_t); i < rec.size(); i++) {
            std::snprintf(line, sizeof line, "%02x", rec[i]);
            out << line;
        }
        out << "\n    text " << event_text(rec) << "\n";
    }
}

// Resets the queues before registering the handlers that use them. Those handlers take State::mu
// themselves, as the queue functions above do no locking.
void events_init(Cluster &) {
    State &s = state();
    {
        std::lock_guard<std::mutex> g(s.mu);
        // The shift keeps the whole seconds of the start time. events_ack compares this value, so
        // identifiers from a start with another value are refused.
        s.nodes.assign(kMaxNodes, EventQueueNode{});
        // Each start of the simulated module is a new incarnation of its queues.
        for (auto &q : s.nodes) q.incarnation = static_cast<std::int64_t>(now_usec_time() >> 32);
    }
    for (std::uint32_t code :
         {static_cast<std::uint32_t>(EMCMD_POST), static_cast<std::uint32_t>(EMCMD_POST_BATCHED)}) {
        register_command(code, [&s](Cluster &, const Caller &caller, std::vector<std::uint8_t> &buf) {
            if (buf.size() < sizeof(iohdr_t)) return refuse(buf, "request shorter than its header");
            int node = target_node(caller, header(buf)->io_node);
            std::uint32_t cmd = header(buf)->io_cmd;
            std::lock_guard<std::mutex> g(s.mu);
            int rc = events_answer(s.nodes[node], node, cmd, buf, now_usec_time());
            // Runs whether or not a record was stored; a woken pull looks at the queue again, so a
            // needless wake-up does no harm.
            s.posted.notify_all();
            return rc;
        });
    }
    register_command(EMCMD_NEXTEVT, [&s](Cluster &cl, const Caller &caller, std::vector<std::uint8_t> &buf) {
        if (buf.size() < sizeof(em_cl_nextevt_t)) return refuse(buf, "event pull request too short");
        int node = target_node(caller, header(buf)->io_node);
        auto *r = reinterpret_cast<em_cl_nextevt_t *>(buf.data());
        // Read before State::mu is taken and kept for comparison, so that the wait can notice the
        // node going down or changing incarnation.
        const std::uint32_t incarnation = node_incarnation(cl, node);
        // A tick is 10 ms: num_ticks 50 gives 500 ms, and a negative value counts as 0. The steady
        // clock keeps changes of the system time from altering the wait.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(10) * std::max(r->num_ticks, 0);
        std::unique_lock<std::mutex> g(s.mu);
        for (;;) {
            EventQueueNode &q = s.nodes[node];
            // Checked again on each pass, so a "readfail" set during a wait also ends a pull that
            // is already blocked.
            if (q.read_fail_count != 0) {
                if (q.read_fail_count > 0) q.read_fail_count--;
                return fail_device(buf, q.read_fail_status, "event pull failed as set");
            }
            int rc = events_next(q, buf);
            // Returns at once with a record, a refusal or a non-blocking request. The queue is
            // tried before the deadline is looked at, so even a timeout of 0 makes one real
            // attempt.
            if (rc != 0 || r->err != EM_NO_MORE_EVENTS || !r->blocking) return rc;
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return 0;
            // Sleeps at most 20 ms at a time, because a node going down or a vanished caller does
            // not signal `posted`.
            s.posted.wait_for(
                g, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(20)));
            // The lock is released for the check, since node_incarnation takes Cluster::mu; posts
            // can go on meanwhile, and the next pass sees them.
            g.unlock();
            bool gone = node_incarnation(cl, node) != incarnation || caller_gone();
            g.lock();
            if (gone) return fail_device(buf, ZR_NODE_DOWN, "node left the cluster or the caller is gone");
        }
    });
    register_command(EMCMD_ACKEVT, [&s](Cluster &, const Caller &caller, std::vector<std::uint8_t> &buf) {
        int node = target_node(caller, header(buf)->io_node);
        std::lock_guard<std::mutex> g(s.mu);
        return events_ack(s.nodes[node], node, buf);
    });
    register_command(EMCMD_RSTEVT, [&s](Cluster &, const Caller &caller, std::vector<std::uint8_t> &buf) {
        int node = target_node(caller, header(buf)->io_node);
        std::lock_guard<std::mutex> g(s.mu);
        return events_reset(s.nodes[node], buf);
    });
    register_show("consumers", [&s](Cluster &cl, std::ostream &out, const std::vector<std::string> &) {
        std::uint32_t mask = present_mask(cl);
        out << "node consumer      pid delivered pending\n";
        std::lock_guard<std::mutex> g(s.mu);
        for (int n = 0; n < kMaxNodes; n++)
            if (mask & (1u << n)) consumers_show(s.nodes[n], n, out);
    });
    register_setting("events.", [&s](Cluster &, const std::string &key, const std::string &value) {
        std::lock_guard<std::mutex> g(s.mu);
        std::string err = events_set(s.nodes, key.substr(std::strlen("events.")), value);
        // Wakes blocked pulls, so that generated events or a new "readfail" reach them without
        // waiting out the current sleep.
        s.posted.notify_all();
        return err;
    });
    register_show("events", [&s](Cluster &cl, std::ostream &out, const std::vector<std::string> &args) {
        std::vector<int> which;
        if (!args.empty()) {
            long n;
            // An explicit node number is only checked for range, so the queue of a node that is
            // not present can be shown too; without one, only present nodes are listed.
            if (!parse_long(args[0], n) || n < 0 || n >= kMaxNodes) {
                out << "events: \"" << args[0] << "\" is no node number 0 to 7\n";
                return;
            }
            which.push_back(static_cast<int>(n));
        } else {
            std::uint32_t mask = present_mask(cl);
            for (int n = 0; n < kMaxNodes; n++)
                if (mask & (1u << n)) which.push_back(n);
        }
        std::lock_guard<std::mutex> g(s.mu);
        for (int n : which) events_show(s.nodes[n], n, out);
    });
}

}  // namespace qelsim
