// The event queue of each simulated storage kernel module.
#include "sim/events/events_sim.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "evt.h"
#include "evt_text.h"
#include "qel_ioctl.h"
#include "sim/kmod/kmod.h"
#include "status_text.h"

namespace qelsim {
namespace {

const char* const kEmNames[] = {"EM_SUCCESS", "EM_NO_MORE_EVENTS", "EM_INVAL", "EM_TOO_BIG",
                                "EM_NO_MEM",  "EM_BUSY",           "EM_EIO"};

iohdr_t* header(std::vector<std::uint8_t>& buf) { return reinterpret_cast<iohdr_t*>(buf.data()); }

void set_err(std::vector<std::uint8_t>& buf, std::int32_t err) {
  std::memcpy(buf.data() + offsetof(evt_post_info_t, err), &err, sizeof err);
}

int refuse(std::vector<std::uint8_t>& buf, const char* why) {
  if (buf.size() >= sizeof(iohdr_t)) {
    header(buf)->io_status = TE_INVALID;
    std::snprintf(header(buf)->io_ertxt, sizeof header(buf)->io_ertxt, "%s", why);
  }
  return -EINVAL;
}

// The queue's verdict on the record of `avail` bytes at `rec`.
std::int32_t check_record(const std::uint8_t* rec, std::size_t avail) {
  if (avail < sizeof(evt_t)) return EM_INVAL;
  evt_t h;
  std::memcpy(&h, rec, sizeof h);
  if (h.total_len > MAX_EVENT_LEN) return EM_TOO_BIG;
  if (h.total_len < sizeof(evt_t) || h.total_len > avail) return EM_INVAL;
  if (h.type == 0 || h.type > EVT_POST_TYPE_MAX || h.severity > EVT_SEV_DEBUG || h.ordering > EVT_ORDER_MAX)
    return EM_INVAL;
  return EM_SUCCESS;
}

void store(EventQueueNode& q, int node, const std::uint8_t* rec, std::uint64_t now) {
  evt_t h;
  std::memcpy(&h, rec, sizeof h);
  std::vector<std::uint8_t> copy(rec, rec + h.total_len);
  h.evt_id.id = q.next_id++;
  h.evt_id.nid = static_cast<node_t>(node);
  h.evt_id.eincn = q.incarnation;
  h.evt_time = now;
  std::memcpy(copy.data(), &h, sizeof h);
  if (q.events.size() >= kEventQueueKeep) q.events.pop_front();
  q.events.push_back(std::move(copy));
}

bool parse_long(const std::string& s, long& v) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long r = std::strtol(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  v = r;
  return true;
}

std::string set_fail(EventQueueNode& q, const std::string& full, const std::string& value) {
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

struct State {
  std::mutex mu;
  std::vector<EventQueueNode> nodes;
};
State& state() {
  static State s;
  return s;
}

std::uint64_t now_usec_time() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<std::uint64_t>(ts.tv_sec) << 32) | static_cast<std::uint64_t>(ts.tv_nsec / 1000);
}

}  // namespace

int events_answer(EventQueueNode& q, int node, std::uint32_t cmd, std::vector<std::uint8_t>& buf,
                  std::uint64_t now) {
  if (buf.size() < EVT_POST_HDR_LEN) return refuse(buf, "event post shorter than its request part");
  header(buf)->io_status = TE_PASS;
  if (q.fail_count != 0) {
    if (q.fail_count > 0) q.fail_count--;
    set_err(buf, q.fail_code);
    return 0;
  }
  if (cmd == EMCMD_POST) {
    const std::uint8_t* rec = buf.data() + EVT_POST_HDR_LEN;
    std::int32_t err = check_record(rec, buf.size() - EVT_POST_HDR_LEN);
    if (err == EM_SUCCESS) store(q, node, rec, now);
    set_err(buf, err);
    return 0;
  }
  // A batch: the records from the request part up to io_len.
  std::size_t end = header(buf)->io_len;
  if (end < EVT_POST_HDR_LEN || end > buf.size()) {
    set_err(buf, EM_INVAL);
    return 0;
  }
  std::int32_t err = EM_SUCCESS;
  for (std::size_t off = EVT_POST_HDR_LEN; off < end;) {
    err = check_record(buf.data() + off, end - off);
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

std::string events_set(std::vector<EventQueueNode>& nodes, const std::string& key, const std::string& value) {
  const std::string full = "events." + key;
  std::string what = key;
  std::vector<EventQueueNode*> targets;
  if (key.rfind("node.", 0) == 0) {
    std::size_t dot = key.find('.', 5);
    long n;
    if (dot == std::string::npos || !parse_long(key.substr(5, dot - 5), n) || n < 0 ||
        n >= static_cast<long>(nodes.size()))
      return full + ": expected events.node.N.KEY with N a node number 0 to 7";
    targets.push_back(&nodes[n]);
    what = key.substr(dot + 1);
  } else {
    for (auto& n : nodes) targets.push_back(&n);
  }
  if (what == "fail") {
    for (auto* q : targets)
      if (std::string e = set_fail(*q, full, value); !e.empty()) return e;
    return "";
  }
  if (what == "clear") {
    if (value != "1") return full + ": the value is 1";
    for (auto* q : targets) q->events.clear();
    return "";
  }
  return full + ": expected events.[node.N.]fail=CODE[:COUNT] or events.[node.N.]clear=1";
}

namespace {

// The event library's full text of a stored record.
std::string event_text(const std::vector<std::uint8_t>& rec) {
  alignas(evt_t) std::uint8_t copy[MAX_EVENT_LEN] = {};
  std::memcpy(copy, rec.data(), std::min(rec.size(), sizeof copy));
  std::vector<char> text(EVT_STR_BUFLEN, '\0');
  evt_type_data_to_string(reinterpret_cast<evt_t*>(copy), text.data());
  text.back() = '\0';
  return text.data();
}

}  // namespace

void events_show(const EventQueueNode& q, int node, std::ostream& out) {
  out << "node " << node << ": " << q.events.size() << " event(s)";
  if (q.fail_count != 0) {
    out << ", posts answered with status " << q.fail_code;
    if (q.fail_count > 0) out << " (" << q.fail_count << " more)";
  }
  out << "\n";
  char line[256];
  for (const auto& rec : q.events) {
    evt_t h;
    std::memcpy(&h, rec.data(), sizeof h);
    std::snprintf(line, sizeof line,
                  "  id %u nid %u eincn %lld time %u.%06u ordering %u severity %u class %u autofix %u type %u len %u\n",
                  h.evt_id.id, h.evt_id.nid, static_cast<long long>(h.evt_id.eincn),
                  static_cast<unsigned>(h.evt_time >> 32), static_cast<unsigned>(h.evt_time & 0xffffffffu),
                  h.ordering, h.severity, h.evt_class, h.evt_autofix, h.type, h.total_len);
    out << line << "    payload ";
    for (std::size_t i = sizeof(evt_t); i < rec.size(); i++) {
      std::snprintf(line, sizeof line, "%02x", rec[i]);
      out << line;
    }
    out << "\n    text " << event_text(rec) << "\n";
  }
}

void events_init(Cluster&) {
  State& s = state();
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.nodes.assign(kMaxNodes, EventQueueNode{});
    // Each start of the simulated module is a new incarnation of its queues.
    for (auto& q : s.nodes) q.incarnation = static_cast<std::int64_t>(now_usec_time() >> 32);
  }
  for (std::uint32_t code : {static_cast<std::uint32_t>(EMCMD_POST), static_cast<std::uint32_t>(EMCMD_POST_BATCHED)}) {
    register_command(code, [&s](Cluster&, const Caller& caller, std::vector<std::uint8_t>& buf) {
      if (buf.size() < sizeof(iohdr_t)) return refuse(buf, "request shorter than its header");
      int node = target_node(caller, header(buf)->io_node);
      std::uint32_t cmd = header(buf)->io_cmd;
      std::lock_guard<std::mutex> g(s.mu);
      return events_answer(s.nodes[node], node, cmd, buf, now_usec_time());
    });
  }
  register_setting("events.", [&s](Cluster&, const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> g(s.mu);
    return events_set(s.nodes, key.substr(std::strlen("events.")), value);
  });
  register_show("events", [&s](Cluster& cl, std::ostream& out, const std::vector<std::string>& args) {
    std::vector<int> which;
    if (!args.empty()) {
      long n;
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
