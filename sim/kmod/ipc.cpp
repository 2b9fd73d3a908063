// The IPC transport of the simulated module (hooks 81 to 100): one handle
// per process, names of at most 7 characters in one cluster-wide namespace,
// requests and replies, one-way messages and blocking listens.
#include <errno.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "kmod.h"
#include "status_text.h"

namespace qelsim {
namespace {

// Carries messages between client processes through hook handlers that share one Ipc per cluster,
// guarded by its mutex. A process first gets a handle; send then puts a header in the target's
// inbox and the data in pending, listen hands out the header, and read_data the data. reply stores
// its data with the requester and queues a header there in the same way. Handlers return 0 with a
// status in the record, or a negative errno when client memory cannot be reached or the client has
// gone. Data lengths count in units of kUnit bytes. ipc_process_exited settles whatever a process
// leaves behind.
constexpr std::uint64_t kUnit = 64;
// How long a connection waits before it looks again whether its caller is still there.
constexpr auto kPollPeriod = std::chrono::milliseconds(200);

struct Proc {
  // Never 0 for an attached process in normal use, as 0 stands for no handle in Name and in
  // listen.
  std::uint64_t handle = 0;
  int node = 0;
  pid_t pid = 0;
  std::uint32_t seq = 0;
  // Headers only, oldest first. The data waits in Ipc::pending for a request or message, and in
  // replies for a reply.
  std::deque<zripc_msg_t> inbox;
  // Its listeners wait here, so that a message wakes only the process it is for.
  std::shared_ptr<std::condition_variable> inbox_cv = std::make_shared<std::condition_variable>();
  std::map<std::uint32_t, std::vector<std::uint8_t>> replies;  // reply data by message id, until read
  int snd_limit = 0, rcv_limit = 0;
};

// A request or one-way message that its receiver has not finished with.
struct Pending {
  // Handles rather than pointers, because either process may exit while the message waits.
  std::uint64_t requester = 0, target = 0;
  // Kept so that a reply can start from the requester's own header fields.
  zripc_msg_t hdr{};
  std::vector<std::uint8_t> data;
  bool oneway = false;
  // Set when the requester exits after the receiver has taken the header. The data can still be
  // read, but a reply gets ZRIPC_PH_GONE.
  bool requester_gone = false;
};

struct Name {
  // Handles, with 0 for none. A backup is recorded only on a name that has a primary.
  std::uint64_t primary = 0, backup = 0;
};

struct Ipc {
  std::mutex mu;
  std::condition_variable cv;  // names and handles changed
  // A std::map keeps its elements in place when others are added or erased, so a Proc pointer
  // stays good while mu is held.
  std::map<std::uint64_t, Proc> procs;
  // Changes together with procs under mu; self() relies on each handle in here having its Proc.
  std::map<pid_t, std::uint64_t> by_pid;
  std::map<std::string, Name> names;
  // By message id. A request stays until it is answered or cancelled, a one-way message until its
  // data is read, unless an exit removes it sooner.
  std::map<std::uint32_t, Pending> pending;
  std::uint32_t next_id = 1, next_seq = 1, next_auto = 1;
};

std::mutex ipcs_mu;
std::map<const Cluster*, std::unique_ptr<Ipc>>& ipcs() {
  static std::map<const Cluster*, std::unique_ptr<Ipc>> m;
  return m;
}

// ipcs_mu covers only the table. The reference stays valid until forget_ipc, and callers lock
// Ipc::mu themselves.
Ipc& ipc_of(Cluster& c) {
  std::lock_guard<std::mutex> g(ipcs_mu);
  auto& p = ipcs()[&c];
  if (!p) p = std::make_unique<Ipc>();
  return *p;
}

// Finds the caller by pid alone; null if it has no handle yet. Call with ipc.mu held, like the
// other helpers that take an Ipc.
Proc* self(Ipc& ipc, const Caller& caller) {
  auto it = ipc.by_pid.find(caller.pid);
  return it == ipc.by_pid.end() ? nullptr : &ipc.procs[it->second];
}

Proc* proc(Ipc& ipc, std::uint64_t handle) {
  auto it = ipc.procs.find(handle);
  return it == ipc.procs.end() ? nullptr : &it->second;
}

Proc& attach(Ipc& ipc, const Caller& caller) {
  if (Proc* p = self(ipc, caller)) return *p;
  std::uint32_t seq = ipc.next_seq++;
  // Node in the top byte, sequence number in the next 32 bits, low 24 bits of the pid at the
  // bottom: node 2, sequence 5 and pid 0x1234 give 0x0200000005001234. The sequence number gives a
  // process a new handle even if its pid was used before.
  std::uint64_t h = (static_cast<std::uint64_t>(caller.node) << 56) | (static_cast<std::uint64_t>(seq) << 24) |
                    (static_cast<std::uint64_t>(caller.pid) & 0xFFFFFF);
  Proc& p = ipc.procs[h];
  p.handle = h;
  p.node = caller.node;
  p.pid = caller.pid;
  p.seq = seq;
  ipc.by_pid[caller.pid] = h;
  return p;
}

// Reads an 8-byte name buffer; the name ends at the first zero byte.
bool read_name(HookCall& call, std::uint64_t addr, std::string& out) {
  char buf[ZRIPC_NAME_MAX + 1];
  // Reads the full buffer even for a short name, so the client's region must cover all of it.
  if (!call.mem.read(addr, buf, sizeof buf)) return false;
  out.assign(buf, strnlen(buf, sizeof buf));
  // A buffer without a zero byte gives a name one character too long and is refused.
  return out.size() <= ZRIPC_NAME_MAX;
}

bool read_pieces(HookCall& call, std::uint64_t addr, std::uint64_t cnt, std::vector<zripc_buff_t>& pieces) {
  if (cnt == 0) return true;
  // Checked before the resize, so a made-up count cannot claim memory.
  if (cnt > QEL_DS_MAX_REGIONS) return false;
  pieces.resize(cnt);
  return call.mem.read(addr, pieces.data(), cnt * sizeof(zripc_buff_t));
}

// Collects the data of `cnt` pieces at `addr`.
bool gather(HookCall& call, std::uint64_t addr, std::uint64_t cnt, std::vector<std::uint8_t>& data) {
  std::vector<zripc_buff_t> pieces;
  if (!read_pieces(call, addr, cnt, pieces)) return false;
  for (auto& p : pieces) {
    // A piece of length 3 is 192 bytes. Pieces are joined in order without gaps; on false, data
    // may hold the earlier ones.
    std::uint64_t len = p.msg_len64 * kUnit;
    // Checked before allocating: the pieces may claim more than the caller sent.
    if (len > QEL_DS_MAX_REGION_BYTES || !call.mem.readable(p.msg_buff, len)) return false;
    std::size_t at = data.size();
    data.resize(at + len);
    if (!call.mem.read(p.msg_buff, data.data() + at, len)) return false;
  }
  return true;
}

// Spreads `data` over the pieces at `addr`; the number of bytes copied, or -1.
long long scatter(HookCall& call, std::uint64_t addr, std::uint64_t cnt, const std::vector<std::uint8_t>& data) {
  std::vector<zripc_buff_t> pieces;
  if (!read_pieces(call, addr, cnt, pieces)) return -1;
  std::uint64_t done = 0;
  for (auto& p : pieces) {
    if (done >= data.size()) break;
    // The last piece may be filled only in part. For 192 bytes and two pieces of 2 units each, the
    // first takes 128 and the second 64. Data beyond the last piece is not copied, which the
    // returned count shows.
    std::uint64_t len = std::min<std::uint64_t>(p.msg_len64 * kUnit, data.size() - done);
    if (!call.mem.write(p.msg_buff, data.data() + done, len)) return -1;
    done += len;
  }
  return static_cast<long long>(done);
}

// Takes the cluster's mutex; send releases ipc.mu around this call so that the two are not held
// together.
bool node_up(Cluster& c, int node) {
  std::lock_guard<std::mutex> g(c.mu);
  return node >= 0 && node < kMaxNodes && c.nodes[node].present && c.nodes[node].up;
}

void set_addr(zripc_msg_t& m, const Proc& src, const Proc& dst) {
  m.msg_src_nid = static_cast<std::uint32_t>(src.node);
  // Cut to 24 bits, the same part of the pid that the handle carries.
  m.msg_src_pid = static_cast<std::uint32_t>(src.pid) & 0xFFFFFF;
  m.msg_des_nid = static_cast<std::uint32_t>(dst.node);
  m.msg_des_pid = static_cast<std::uint32_t>(dst.pid) & 0xFFFFFF;
}

// Call with ipc.mu held. All listeners of the process wake; the first to get the lock takes the
// message and the others go back to waiting.
void deliver(Proc& to, const zripc_msg_t& m) {
  to.inbox.push_back(m);
  to.inbox_cv->notify_all();
}

// A reply that the transport itself makes for a request its receiver can no longer answer.
void fail_request(Ipc& ipc, std::uint32_t id, Pending& pr, int sys_reason) {
  Proc* req = proc(ipc, pr.requester);
  // Nobody waits for an answer to a one-way message, and a requester that is gone cannot take one.
  if (!req || pr.oneway || pr.requester_gone) return;
  zripc_msg_t m = pr.hdr;
  m.msg_id = id;
  m.msg_code |= ZRIPC_REPLY;
  // No data is stored for this reply, so reading it gives 0 bytes. The entry in pending is left
  // for the caller to erase.
  m.msg_size64 = 0;
  m.msg_sg_cnt = 0;
  m.usr_reason = 0;
  m.sys_reason = sys_reason;
  deliver(*req, m);
}

// The hook call itself succeeded; what came of it travels in the record.
int status(HookCall& call, int s) {
  call.rec.result = s;
  return 0;
}

// Queues a message for `target`; shared by requests and one-way messages.
int send(Cluster& c, const Caller& caller, HookCall& call, std::uint64_t target, zripc_msg_t& hdr,
         std::uint64_t pieces, std::uint64_t cnt, bool oneway, std::uint32_t& id_out) {
  std::vector<std::uint8_t> data;
  // Done before the lock is taken, so copying a large message does not hold up the other
  // processes.
  if (!gather(call, pieces, cnt, data)) return -EFAULT;
  Ipc& ipc = ipc_of(c);
  std::unique_lock<std::mutex> g(ipc.mu);
  Proc* me = self(ipc, caller);
  if (!me) return status(call, ZRIPC_NOPHANDLE);
  Proc* to = proc(ipc, target);
  if (!to) return status(call, ZRIPC_PH_GONE);
  int to_node = to->node;
  g.unlock();
  bool up = node_up(c, to_node);
  g.lock();
  if (!up) return status(call, ZR_NODE_DOWN);
  // Either process may have exited while the lock was released, so the earlier pointers must not
  // be used again.
  me = self(ipc, caller);
  to = proc(ipc, target);
  if (!me || !to) return status(call, ZRIPC_PH_GONE);
  std::uint32_t id = ipc.next_id++;
  // After the counter wraps, 0 is skipped and ids go on from 1.
  if (ipc.next_id == 0) ipc.next_id = 1;
  hdr.msg_id = id;
  hdr.msg_sg_cnt = static_cast<int>(cnt);
  hdr.sys_reason = 0;
  set_addr(hdr, *me, *to);
  // Stored before the header is delivered and under the same lock, so a receiver that sees the
  // header also finds the data.
  Pending& pr = ipc.pending[id];
  pr.requester = me->handle;
  pr.target = to->handle;
  pr.hdr = hdr;
  pr.data = std::move(data);
  pr.oneway = oneway;
  deliver(*to, hdr);
  id_out = id;
  return status(call, 0);
}

// A listen's timeout in milliseconds: the client's int, sign-extended into
// the hook's argument; the upper half of the argument is not looked at.
std::int64_t listen_timeout(std::uint64_t arg) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(arg)); }

// Waits for the next message of the handle; blocking as the flag and timeout say.
int listen(Cluster& c, const Caller& caller, HookCall& call, std::uint64_t msg_addr, std::uint64_t handle,
           std::uint32_t flag, std::int64_t timeout_ms) {
  Ipc& ipc = ipc_of(c);
  std::unique_lock<std::mutex> g(ipc.mu);
  Proc* me = self(ipc, caller);
  if (!me) return status(call, ZRIPC_NOPHANDLE);
  // Handle 0 means the caller's own; a process cannot listen on another's.
  if (handle && handle != me->handle) return status(call, ZRIPC_BADARG);
  // The handle is kept instead of the pointer, because the waits below release the lock and the
  // Proc may be erased meanwhile.
  std::uint64_t h = me->handle;
  std::shared_ptr<std::condition_variable> cv = me->inbox_cv;  // outlives the handle
  bool block = flag & ZRIPC_FLAG_BLOCKED;
  // A negative timeout waits without limit and the deadline is then not looked at. With 0, a
  // blocking listen checks the inbox once and returns.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    me = proc(ipc, h);
    if (!me) return status(call, ZRIPC_PH_GONE);
    // Looked at before the deadline, so a message that arrives just in time is still handed out.
    if (!me->inbox.empty()) break;
    if (!block) return status(call, ZRIPC_BLOCKED);
    if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline) return status(call, ZRIPC_BLOCKED);
    // Wakes at least once per period to check on the client. The deadline is seen only between
    // waits: with no message, a 500 ms timeout ends at about 600 ms.
    cv->wait_for(g, kPollPeriod);
    // Returns before a message is taken, so one that has just arrived stays queued for another
    // listener.
    if (call.peer_gone()) return -EINTR;
  }
  zripc_msg_t m = me->inbox.front();
  // The header leaves the inbox only after it has been written, so a bad address does not lose the
  // message.
  if (!call.mem.put(msg_addr, m)) return -EFAULT;
  me->inbox.pop_front();
  return status(call, 0);
}

int get_phandle(Cluster& c, const Caller& caller, HookCall& call) {
  std::string name;
  // Without a name address the caller just gets its handle. An address with an empty name asks for
  // a generated one.
  bool named = call.rec.arg1 != 0;
  if (named && !read_name(call, call.rec.arg1, name)) return -EFAULT;
  Ipc& ipc = ipc_of(c);
  std::lock_guard<std::mutex> g(ipc.mu);
  if (named) {
    if (name.empty()) {
      // The transport picks a name no one holds.
      char buf[ZRIPC_NAME_MAX + 1] = {};
      // The first name is @000001: seven characters and the final zero fill the buffer. The mask
      // keeps the number to six digits, and names in use are passed over.
      do std::snprintf(buf, sizeof buf, "@%06x", ipc.next_auto++ & 0xFFFFFF);
      while (ipc.names.count(buf));
      name = buf;
      // The client learns the chosen name through its own buffer.
      if (!call.mem.write(call.rec.arg1, buf, sizeof buf)) return -EFAULT;
    }
    auto it = ipc.names.find(name);
    if (it != ipc.names.end() && it->second.primary != 0) {
      Proc* me = self(ipc, caller);
      // Checked before attach, so a caller that is refused here is not given a handle. Asking
      // again for a name it already holds succeeds.
      if (!me || it->second.primary != me->handle) return status(call, ZRIPC_DUP);
    }
  }
  Proc& me = attach(ipc, caller);
  if (named) ipc.names[name].primary = me.handle;
  if (call.rec.arg2 && !call.mem.put(call.rec.arg2, me.handle)) return -EFAULT;
  ipc.cv.notify_all();
  return status(call, 0);
}

// Hook 82: the handle bound to a name.
int find_phandle(Cluster& c, HookCall& call) {
  std::string name;
  if (!read_name(call, call.rec.arg1, name)) return -EFAULT;
  Ipc& ipc = ipc_of(c);
  std::lock_guard<std::mutex> g(ipc.mu);
  auto it = ipc.names.find(name);
  std::uint64_t h = it != ipc.names.end() ? it->second.primary : 0;
  if (!h) return status(call, ZRIPC_NOPHANDLE);
  if (!call.mem.put(call.rec.arg2, h)) return -EFAULT;
  return status(call, 0);
}

// Hook 97: the name becomes the caller's once no other process holds it. While
// another one does, the hook answers ZRIPC_DUP after a short wait and the
// caller asks again; waiting a little here keeps that loop from spinning.
int get_phandle_wait(Cluster& c, const Caller& caller, HookCall& call) {
  std::string name;
  if (!read_name(call, call.rec.arg1, name)) return -EFAULT;
  // Names starting with @ are the ones get_phandle generates, so they cannot be waited for.
  if (name.empty() || name[0] == '@') return status(call, ZRIPC_BADARG);
  Ipc& ipc = ipc_of(c);
  std::unique_lock<std::mutex> g(ipc.mu);
  // Looks everything up afresh on each call, since the wait releases the lock. A caller without a
  // handle cannot be the holder.
  auto held_by_other = [&] {
    auto it = ipc.names.find(name);
    if (it == ipc.names.end() || it->second.primary == 0) return false;
    Proc* me = self(ipc, caller);
    return !me || it->second.primary != me->handle;
  };
  if (held_by_other()) ipc.cv.wait_for(g, kPollPeriod, [&] { return !held_by_other(); });
  if (held_by_other()) return status(call, ZRIPC_DUP);
  Proc& me = attach(ipc, caller);
  Name& n = ipc.names[name];
  // A backup that becomes the primary gives up its backup place, so one handle does not fill both.
  if (n.backup == me.handle) n.backup = 0;
  n.primary = me.handle;
  if (!call.mem.put(call.rec.arg2, me.handle)) return -EFAULT;
  ipc.cv.notify_all();
  return status(call, 0);
}

// Hooks 87 and 96: a backup for a name, or a name bound as primary.
int bind_name(Cluster& c, const Caller& caller, HookCall& call, bool backup) {
  std::string name;
  if (!read_name(call, call.rec.arg1, name)) return -EFAULT;
  if (name.empty()) return status(call, ZRIPC_BADARG);
  Ipc& ipc = ipc_of(c);
  std::lock_guard<std::mutex> g(ipc.mu);
  Proc* me = self(ipc, caller);
  if (!me) return status(call, ZRIPC_NOPHANDLE);
  Name& n = ipc.names[name];
  if (backup) {
    if (!n.primary) {
      // The lookup above creates an entry for an unknown name; it is removed again so that no name
      // without a primary stays behind.
      ipc.names.erase(name);
      return status(call, ZRIPC_NOPRIMARY);
    }
    // The primary cannot be its own backup, and a backup already set by another process is not
    // replaced. Repeating one's own registration is accepted.
    if (n.primary == me->handle || (n.backup && n.backup != me->handle)) return status(call, ZRIPC_DUP);
    n.backup = me->handle;
    // The backup gets the primary's handle, while the other branch returns the caller's own.
    if (!call.mem.put(call.rec.arg2, n.primary)) return -EFAULT;
  } else {
    if (n.primary && n.primary != me->handle) return status(call, ZRIPC_DUP);
    n.primary = me->handle;
    if (!call.mem.put(call.rec.arg2, me->handle)) return -EFAULT;
  }
  ipc.cv.notify_all();
  return status(call, 0);
}

int phandle_info(Cluster& c, HookCall& call) {
  zripc_phinfo_arg_t a;
  if (!call.mem.get(call.rec.arg1, a)) return -EFAULT;
  Ipc& ipc = ipc_of(c);
  std::lock_guard<std::mutex> g(ipc.mu);
  Proc* p = proc(ipc, a.phandle);
  if (!p) return status(call, ZRIPC_NOPHANDLE);
  const Proc* bk = nullptr;
  // If the handle is primary of several names with backups, the last in name order is reported.
  for (auto& [name, n] : ipc.names)
    if (n.primary == p->handle && n.backup) bk = proc(ipc, n.backup);
  // Primary node in the second byte, backup node in the lowest: nodes 2 and 3 give 0x0203. Without
  // a backup the primary's node appears twice, 0x0202.
  std::uint32_t word = (static_cast<std::uint32_t>(p->node) << 8) | static_cast<std::uint32_t>(bk ? bk->node : p->node);
  int pri_pid = p->pid, bk_pid = bk ? bk->pid : 0;
  // The address for the node word is required; the ones for the sequence number and the two pids
  // may be 0 to skip them.
  if ((a.seq && !call.mem.put(a.seq, p->seq)) || !call.mem.put(call.rec.arg2, word) ||
      (call.rec.arg3 && !call.mem.put(call.rec.arg3, pri_pid)) ||
      (call.rec.arg4 && !call.mem.put(call.rec.arg4, bk_pid)))
    return -EFAULT;
  return status(call, 0);
}

// The status is the number of bytes copied, and 0 also when the id is unknown or belongs to
// another process.
int read_data(Cluster& c, const Caller& caller, HookCall& call, bool reply) {
  std::uint32_t id = static_cast<std::uint32_t>(call.rec.arg1);
  Ipc& ipc = ipc_of(c);
  std::lock_guard<std::mutex> g(ipc.mu);
  Proc* me = self(ipc, caller);
  if (!me) return status(call, 0);
  const std::vector<std::uint8_t>* data = nullptr;
  if (reply) {
    auto it = me->replies.find(id);
    if (it != me->replies.end()) data = &it->second;
  } else {
    auto it = ipc.pending.find(id);
    // Only the process a message was sent to may read its data.
    if (it != ipc.pending.end() && it->second.target == me->handle) data = &it->second.data;
  }
  if (!data) return status(call, 0);
  long long n = scatter(call, call.rec.arg2, call.rec.arg3, *data);
  // Returns before anything is erased, so the client can try again with good addresses.
  if (n < 0) return -EFAULT;
  if (reply) {
    // A reply can be read once, even if the pieces took only part of it.
    me->replies.erase(id);
  } else if (ipc.pending[id].oneway) {
    ipc.pending.erase(id);
  }
  return status(call, static_cast<int>(n));
}

int reply(Cluster& c, const Caller& caller, HookCall& call) {
  std::uint32_t id = static_cast<std::uint32_t>(call.rec.arg1);
  std::vector<std::uint8_t> data;
  if (!gather(call, call.rec.arg3, call.rec.arg4, data)) return -EFAULT;
  Ipc& ipc = ipc_of(c);
  std::lock_guard<std::mutex> g(ipc.mu);
  Proc* me = self(ipc, caller);
  auto it = ipc.pending.find(id);
  // Only the target may answer, and only a request; a one-way message has no reply.
  if (!me || it == ipc.pending.end() || it->second.target != me->handle || it->second.oneway)
    return status(call, ZRIPC_BADARG);
  Pending pr = std::move(it->second);
  // Erased before the requester is looked up, so a second reply to the same id gets ZRIPC_BADARG
  // even if the first found the requester gone.
  ipc.pending.erase(it);
  Proc* req = proc(ipc, pr.requester);
  if (!req || pr.requester_gone) return status(call, ZRIPC_PH_GONE);
  zripc_msg_t m = pr.hdr;
  m.msg_id = id;
  m.msg_code |= ZRIPC_REPLY;
  // Given in units again: 192 bytes become 3.
  m.msg_size64 = static_cast<int>(data.size() / kUnit);
  m.msg_sg_cnt = static_cast<int>(call.rec.arg4);
  m.usr_reason = static_cast<int>(static_cast<std::int64_t>(call.rec.arg2));
  m.sys_reason = 0;
  set_addr(m, *me, *req);
  // Stored before the header goes out, so a requester woken by it finds the data under the same
  // id.
  req->replies[id] = std::move(data);
  deliver(*req, m);
  return status(call, 0);
}

int cancel(Cluster& c, const Caller& caller, HookCall& call) {
  std::uint32_t id = static_cast<std::uint32_t>(call.rec.arg1);
  Ipc& ipc = ipc_of(c);
  std::lock_guard<std::mutex> g(ipc.mu);
  Proc* me = self(ipc, caller);
  auto it = ipc.pending.find(id);
  // Only the requester may cancel, and only while no reply has been made.
  if (!me || it == ipc.pending.end() || it->second.requester != me->handle) return status(call, ZRIPC_BADARG);
  if (Proc* to = proc(ipc, it->second.target)) {
    // Takes back a header the receiver has not fetched yet. If it has, its later reply finds no
    // entry and gets ZRIPC_BADARG.
    std::erase_if(to->inbox, [id](const zripc_msg_t& m) { return m.msg_id == id; });
  }
  ipc.pending.erase(it);
  return status(call, 0);
}

}  // namespace

void register_ipc_hooks() {
  register_hook(ZRIPC_HOOK_GET_PHANDLE, get_phandle);
  register_hook(ZRIPC_HOOK_FIND_PHANDLE, [](Cluster& c, const Caller&, HookCall& call) { return find_phandle(c, call); });
  register_hook(ZRIPC_HOOK_GET_PHANDLE_WAIT, get_phandle_wait);
  register_hook(ZRIPC_HOOK_UNBIND_PHANDLE, [](Cluster& c, const Caller& caller, HookCall& call) {
    Ipc& ipc = ipc_of(c);
    std::lock_guard<std::mutex> g(ipc.mu);
    Proc* me = self(ipc, caller);
    if (!me || me->handle != call.rec.arg1) return status(call, ZRIPC_NOPHANDLE);
    // Frees the names the caller is primary of, together with any backup noted on them. The
    // handle, inbox and pending messages stay.
    std::erase_if(ipc.names, [&](auto& kv) { return kv.second.primary == me->handle; });
    return status(call, 0);
  });
  // Accepted without any effect.
  register_hook(ZRIPC_HOOK_DEBUG, [](Cluster&, const Caller&, HookCall& call) { return status(call, 0); });
  register_hook(ZRIPC_HOOK_PHANDLE_INFO,
                [](Cluster& c, const Caller&, HookCall& call) { return phandle_info(c, call); });
  register_hook(ZRIPC_HOOK_PHANDLE_BACKUP,
                [](Cluster& c, const Caller& caller, HookCall& call) { return bind_name(c, caller, call, true); });
  register_hook(ZRIPC_HOOK_REGISTER_PHANDLE,
                [](Cluster& c, const Caller& caller, HookCall& call) { return bind_name(c, caller, call, false); });
  for (int hook : {ZRIPC_HOOK_IS_PRIMARY, ZRIPC_HOOK_IS_BACKUP}) {
    // The lambda captures the hook number by value, since it outlives the loop variable and uses
    // the number to choose between primary and backup.
    register_hook(hook, [hook](Cluster& c, const Caller&, HookCall& call) {
      Ipc& ipc = ipc_of(c);
      std::lock_guard<std::mutex> g(ipc.mu);
      int yes = 0;
      for (auto& [name, n] : ipc.names)
        if ((hook == ZRIPC_HOOK_IS_PRIMARY ? n.primary : n.backup) == call.rec.arg1) yes = 1;
      return status(call, yes);
    });
  }
  register_hook(ZRIPC_HOOK_REQUEST, [](Cluster& c, const Caller& caller, HookCall& call) {
    zripc_msg_t hdr;
    if (!call.mem.get(call.rec.arg2, hdr)) return -EFAULT;
    std::uint32_t id = 0;
    int r = send(c, caller, call, call.rec.arg1, hdr, call.rec.arg3, call.rec.arg4, false, id);
    // The header goes back only when the message was queued. It carries the new id, by which the
    // client matches the reply or cancels the request.
    if (r == 0 && call.rec.result == 0 && !call.mem.put(call.rec.arg2, hdr)) return -EFAULT;
    return r;
  });
  register_hook(ZRIPC_HOOK_SEND_MSG, [](Cluster& c, const Caller& caller, HookCall& call) {
    zripc_msg_t hdr;
    if (!call.mem.get(call.rec.arg2, hdr)) return -EFAULT;
    // The id is not passed on: a one-way message gets no reply to match it with.
    std::uint32_t id = 0;
    return send(c, caller, call, call.rec.arg1, hdr, call.rec.arg3, call.rec.arg4, true, id);
  });
  register_hook(ZRIPC_HOOK_LISTEN, [](Cluster& c, const Caller& caller, HookCall& call) {
    // The 0 stands for the caller's own handle.
    return listen(c, caller, call, call.rec.arg1, 0, static_cast<std::uint32_t>(call.rec.arg2),
                  listen_timeout(call.rec.arg3));
  });
  register_hook(ZRIPC_HOOK_LISTEN_PHANDLE, [](Cluster& c, const Caller& caller, HookCall& call) {
    return listen(c, caller, call, call.rec.arg1, call.rec.arg2, static_cast<std::uint32_t>(call.rec.arg3),
                  listen_timeout(call.rec.arg4));
  });
  register_hook(ZRIPC_HOOK_READ_REQUEST,
                [](Cluster& c, const Caller& caller, HookCall& call) { return read_data(c, caller, call, false); });
  register_hook(ZRIPC_HOOK_READ_REPLY,
                [](Cluster& c, const Caller& caller, HookCall& call) { return read_data(c, caller, call, true); });
  register_hook(ZRIPC_HOOK_REPLY, reply);
  register_hook(ZRIPC_HOOK_CANCEL_REQUEST, cancel);
  register_hook(ZRIPC_HOOK_SET_LIMIT, [](Cluster& c, const Caller& caller, HookCall& call) {
    Ipc& ipc = ipc_of(c);
    std::lock_guard<std::mutex> g(ipc.mu);
    Proc* me = self(ipc, caller);
    if (!me || me->handle != call.rec.arg1) return status(call, ZRIPC_BADARG);
    me->snd_limit = static_cast<int>(static_cast<std::int64_t>(call.rec.arg2));
    me->rcv_limit = static_cast<int>(static_cast<std::int64_t>(call.rec.arg3));
    return status(call, 0);
  });
}

void ipc_process_exited(Cluster& c, const Caller& caller) {
  Ipc& ipc = ipc_of(c);
  std::lock_guard<std::mutex> g(ipc.mu);
  auto pit = ipc.by_pid.find(caller.pid);
  if (pit == ipc.by_pid.end()) return;
  std::uint64_t h = pit->second;
  ipc.by_pid.erase(pit);
  // Names: a backup takes over from a primary that is gone.
  for (auto it = ipc.names.begin(); it != ipc.names.end();) {
    Name& n = it->second;
    // Cleared first, so that a process noted as both cannot take over from itself.
    if (n.backup == h) n.backup = 0;
    if (n.primary == h) {
      n.primary = n.backup;
      n.backup = 0;
    }
    // A name with neither primary nor backup left disappears and is free for others.
    it = n.primary ? std::next(it) : ipc.names.erase(it);
  }
  for (auto it = ipc.pending.begin(); it != ipc.pending.end();) {
    Pending& pr = it->second;
    if (pr.target == h) {
      // Requests waiting on the dead process get an answer with ZRIPC_PH_GONE, so their senders do
      // not wait for nothing; one-way messages are just dropped.
      fail_request(ipc, it->first, pr, ZRIPC_PH_GONE);
      it = ipc.pending.erase(it);
      continue;
    }
    if (pr.requester == h) {
      if (Proc* to = proc(ipc, pr.target)) {
        std::uint32_t id = it->first;
        auto before = to->inbox.size();
        // Removes the header if it still waits in the receiver's inbox; the change in size tells
        // whether it did.
        std::erase_if(to->inbox, [id](const zripc_msg_t& m) { return m.msg_id == id; });
        if (to->inbox.size() != before) {  // never delivered: nobody will answer it
          it = ipc.pending.erase(it);
          continue;
        }
      }
      // The receiver already has the header, so the entry stays and the data can still be read.
      pr.requester_gone = true;
    }
    ++it;
  }
  if (Proc* p = proc(ipc, h)) p->inbox_cv->notify_all();  // its listeners see it gone
  // Erased under the lock, so a woken listener looks up its handle afterwards and returns
  // ZRIPC_PH_GONE. Its own shared pointer keeps the condition variable alive until then.
  ipc.procs.erase(h);
  // Wakes the callers in get_phandle_wait, as a name may have become free.
  ipc.cv.notify_all();
}

// Destroys the Ipc with its mutex and condition variables, so no hook of this cluster may be
// running or waiting.
void forget_ipc(Cluster& c) {
  std::lock_guard<std::mutex> g(ipcs_mu);
  ipcs().erase(&c);
}

void register_ipc_show(Cluster&) {
  register_show("ipc", [](Cluster& c, std::ostream& out, const std::vector<std::string>&) {
    Ipc& ipc = ipc_of(c);
    std::lock_guard<std::mutex> g(ipc.mu);
    out << "IPC names:\n";
    if (ipc.names.empty()) out << "  (none)\n";
    for (auto& [name, n] : ipc.names) {
      const Proc* p = proc(ipc, n.primary);
      const Proc* b = n.backup ? proc(ipc, n.backup) : nullptr;
      char line[160];
      // A handle without a process prints as node -1 and pid 0.
      std::snprintf(line, sizeof line, "  %-8s node %d pid %d handle 0x%016llx", name.c_str(), p ? p->node : -1,
                    p ? static_cast<int>(p->pid) : 0, static_cast<unsigned long long>(n.primary));
      out << line;
      if (b) out << " backup node " << b->node << " pid " << b->pid;
      out << "\n";
    }
    out << "IPC processes: " << ipc.procs.size() << ", pending requests: " << ipc.pending.size() << "\n";
  });
}

}  // namespace qelsim
