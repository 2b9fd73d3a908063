// The device socket: one framed request per connection, dispatched to the
// registered command and hook handlers.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>

#include "kmod.h"
#include "qel_ioctl.h"
#include "status_text.h"

namespace qelsim {
namespace {

std::mutex reg_mu;
std::map<std::uint32_t, CommandFn>& commands() {
  static std::map<std::uint32_t, CommandFn> m;
  return m;
}
std::map<int, HookFn>& hooks() {
  static std::map<int, HookFn> m;
  return m;
}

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
  std::uint64_t commands = 0, hooks = 0, refused = 0;
};
std::mutex counts_mu;
std::map<const Cluster*, std::array<RequestCount, kMaxNodes>>& counts() {
  static std::map<const Cluster*, std::array<RequestCount, kMaxNodes>> m;
  return m;
}

void count_request(const Cluster& c, const Caller& caller, std::uint64_t RequestCount::*kind) {
  if (caller.node < 0 || caller.node >= kMaxNodes) return;
  std::lock_guard<std::mutex> g(counts_mu);
  counts()[&c][caller.node].*kind += 1;
}

void show_requests(Cluster& c, std::ostream& out) {
  std::uint32_t present = present_mask(c);
  std::array<RequestCount, kMaxNodes> n{};
  {
    std::lock_guard<std::mutex> g(counts_mu);
    if (auto it = counts().find(&c); it != counts().end()) n = it->second;
  }
  std::uint64_t total = 0;
  for (const RequestCount& r : n) total += r.commands + r.hooks;
  out << "Device requests answered: " << total << "\n";
  for (int i = 0; i < kMaxNodes; i++) {
    if (!(present & (1u << i))) continue;
    out << "  node " << i << ": commands " << n[i].commands << ", kernel hooks " << n[i].hooks;
    if (n[i].refused) out << ", malformed " << n[i].refused;
    out << "\n";
  }
}

bool read_full(int fd, void* p, std::size_t n) {
  auto* b = static_cast<std::uint8_t*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_full(int fd, const void* p, std::size_t n) {
  auto* b = static_cast<const std::uint8_t*>(p);
  while (n > 0) {
    ssize_t r = ::send(fd, b, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

int fail_status(std::vector<std::uint8_t>& buf, status_t status, const char* text) {
  auto* h = reinterpret_cast<iohdr_t*>(buf.data());
  h->io_status = status;
  std::snprintf(h->io_ertxt, sizeof h->io_ertxt, "%s", text);
  return status == ZR_NODE_DOWN ? -EIO : -EINVAL;
}

int run_command(Cluster& c, const Caller& caller, std::uint32_t code, std::vector<std::uint8_t>& buf) {
  if (buf.size() < sizeof(iohdr_t)) return -EINVAL;
  auto* h = reinterpret_cast<iohdr_t*>(buf.data());
  if (h->io_total != buf.size() || static_cast<std::uint32_t>(h->io_cmd) != code)
    return fail_status(buf, TE_INVALID, "request header does not match the request");
  int node = target_node(caller, h->io_node);
  bool node_up = false;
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
    auto it = commands().find(code);
    if (it != commands().end()) fn = it->second;
  }
  if (!fn) return fail_status(buf, TE_INVALID, "command not supported");
  return fn(c, caller, buf);
}

int run_hook(Cluster& c, const Caller& caller, HookCall& call) {
  HookFn fn;
  {
    std::lock_guard<std::mutex> g(reg_mu);
    auto it = hooks().find(call.rec.hook);
    if (it != hooks().end()) fn = it->second;
  }
  if (!fn) {
    call.rec.result = TE_INVALID;
    return 0;
  }
  return fn(c, caller, call);
}

// Reads the region table and the bytes of IN regions.
bool read_regions(int fd, std::uint32_t n, std::vector<ClientMem::Region>& out) {
  if (n > QEL_DS_MAX_REGIONS) return false;
  out.resize(n);
  std::uint64_t total = 0;
  for (auto& r : out) {
    if (!read_full(fd, &r.desc, sizeof r.desc)) return false;
    total += r.desc.dg_len;
    if (r.desc.dg_len > QEL_DS_MAX_REGION_BYTES || total > 2 * QEL_DS_MAX_REGION_BYTES) return false;
    if (r.desc.dg_addr + r.desc.dg_len < r.desc.dg_addr) return false;
  }
  for (auto& r : out) {
    if (!(r.desc.dg_dir & QEL_DS_IN)) continue;
    r.bytes.resize(r.desc.dg_len);
    if (!read_full(fd, r.bytes.data(), r.bytes.size())) return false;
  }
  return true;
}

bool send_reply(int fd, std::int32_t result, const std::vector<std::uint8_t>& record,
                std::vector<ClientMem::Region>& regions) {
  qel_devsock_rep_t rep{};
  rep.dr_magic = QEL_DS_MAGIC;
  rep.dr_result = result;
  rep.dr_length = record.size();
  for (auto& r : regions)
    if (r.hi > r.lo) rep.dr_nwrites++;
  if (!write_full(fd, &rep, sizeof rep) || !write_full(fd, record.data(), record.size())) return false;
  for (std::uint32_t i = 0; i < regions.size(); i++) {
    auto& r = regions[i];
    if (r.hi <= r.lo) continue;
    qel_devsock_write_t w{};
    w.dw_region = i;
    w.dw_offset = r.lo;
    w.dw_len = r.hi - r.lo;
    if (!write_full(fd, &w, sizeof w) || !write_full(fd, r.bytes.data() + r.lo, w.dw_len)) return false;
  }
  return true;
}

}  // namespace

const ClientMem::Region* ClientMem::find(std::uint64_t addr, std::uint64_t len, std::uint32_t dir) const {
  if (addr + len < addr) return nullptr;
  for (auto& r : regions_) {
    if ((r.desc.dg_dir & dir) && addr >= r.desc.dg_addr && addr + len <= r.desc.dg_addr + r.desc.dg_len)
      return &r;
  }
  return nullptr;
}

bool ClientMem::read(std::uint64_t addr, void* dst, std::uint64_t len) const {
  const Region* r = find(addr, len, QEL_DS_IN);
  if (!r) return false;
  if (len) std::memcpy(dst, r->bytes.data() + (addr - r->desc.dg_addr), len);
  return true;
}

bool ClientMem::write(std::uint64_t addr, const void* src, std::uint64_t len) {
  auto* r = const_cast<Region*>(find(addr, len, QEL_DS_OUT));
  if (!r) return false;
  if (len == 0) return true;
  if (r->bytes.size() != r->desc.dg_len) r->bytes.resize(r->desc.dg_len);
  std::uint64_t off = addr - r->desc.dg_addr;
  std::memcpy(r->bytes.data() + off, src, len);
  r->lo = std::min(r->lo, off);
  r->hi = std::max(r->hi, off + len);
  return true;
}

bool HookCall::peer_gone() const {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

int target_node(const Caller& caller, std::uint8_t io_node) {
  return io_node == QEL_LOCAL_NODE ? caller.node : io_node;
}

NodeMasks node_masks(Cluster& c) {
  NodeMasks m;
  std::lock_guard<std::mutex> g(c.mu);
  for (int n = 0; n < kMaxNodes; n++) {
    const NodeState& s = c.nodes[n];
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

void register_command(std::uint32_t code, CommandFn fn) {
  std::lock_guard<std::mutex> g(reg_mu);
  commands()[code] = std::move(fn);
}

void register_hook(int hook, HookFn fn) {
  std::lock_guard<std::mutex> g(reg_mu);
  hooks()[hook] = std::move(fn);
}

HookFn hook_handler(int hook) {
  ensure_builtins();
  std::lock_guard<std::mutex> g(reg_mu);
  auto it = hooks().find(hook);
  return it == hooks().end() ? HookFn() : it->second;
}

void serve_device_connection(Cluster& c, int fd, const Caller& caller) {
  ensure_builtins();
  qel_devsock_req_t req{};
  if (!read_full(fd, &req, sizeof req) || req.ds_magic != QEL_DS_MAGIC) return;
  if (req.ds_length > QEL_DS_MAX_RECORD) return;
  std::vector<std::uint8_t> record(req.ds_length);
  if (!read_full(fd, record.data(), record.size())) return;
  std::vector<ClientMem::Region> regions;
  if (!read_regions(fd, req.ds_nregions, regions)) return;

  std::int32_t result;
  if (req.ds_kind == QEL_DS_COMMAND && req.ds_nregions == 0) {
    count_request(c, caller, &RequestCount::commands);
    result = run_command(c, caller, req.ds_request, record);
  } else if (req.ds_kind == QEL_DS_HOOK && req.ds_request == QEL_KRN_HOOK_IOCTL &&
             record.size() == sizeof(qel_krn_hook_t)) {
    count_request(c, caller, &RequestCount::hooks);
    qel_krn_hook_t rec;
    std::memcpy(&rec, record.data(), sizeof rec);
    ClientMem mem(std::move(regions));
    HookCall call{rec, mem, fd};
    result = run_hook(c, caller, call);
    std::memcpy(record.data(), &rec, sizeof rec);
    regions = std::move(mem.regions());
  } else {
    count_request(c, caller, &RequestCount::refused);
    result = -EINVAL;
  }
  send_reply(fd, result, record, regions);
}

void process_exited(Cluster& c, const Caller& caller) {
  ensure_builtins();
  ipc_process_exited(c, caller);
  notify_exit_listeners(c, caller);
}

void kmod_forget(Cluster& c) {
  forget_kmod_settings(c);
  forget_ipc(c);
  std::lock_guard<std::mutex> g(counts_mu);
  counts().erase(&c);
}

void kmod_init(Cluster& c) {
  ensure_builtins();
  register_kmod_settings(c);
  register_ipc_show(c);
  register_show("requests", [](Cluster& cl, std::ostream& out, const std::vector<std::string>&) {
    show_requests(cl, out);
  });
}

}  // namespace qelsim
