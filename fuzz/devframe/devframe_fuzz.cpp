// Serves one /dev/qel connection of the simulated kernel module (with the
// event queues and exception counters it holds) whose client
// sends the input byte for byte: request headers, records, region tables and
// region bytes, in any order and cut off anywhere. The client then closes its
// sending side and reads every reply, checking that each one is framed.
//
// The cluster has nodes 0 to 3, node 2 down; the caller is on node 0. What a
// connection leaves in the transport (handles, names, queued messages) is
// released after each input, as when the process exits.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "qel_devsock.h"
#include "sim/events/events_sim.h"
#include "sim/faultmeter/faultmeter_sim.h"
#include "sim/kmod/kmod.h"

namespace {

using qelsim::Caller;
using qelsim::Cluster;

Cluster &cluster() {
    static Cluster *c = [] {
        auto *cl = new Cluster;
        for (int n = 0; n < 4; n++) cl->nodes[n].present = true;
        cl->nodes[2].up = false;
        qelsim::kmod_init(*cl);
        qelsim::events_init(*cl);
        qelsim::faultmeter_init(*cl);
        return cl;
    }();
    return *c;
}

// Walks the replies the server sent: each is a reply header with the magic,
// its record, and the pieces it wrote into OUT regions.
void check_replies(const std::vector<std::uint8_t> &out) {
    std::size_t at = 0;
    while (at < out.size()) {
        qel_devsock_rep_t rep;
        if (out.size() - at < sizeof rep) __builtin_trap();
        std::memcpy(&rep, out.data() + at, sizeof rep);
        if (rep.dr_magic != QEL_DS_MAGIC || rep.dr_length > QEL_DS_MAX_RECORD) __builtin_trap();
        at += sizeof rep;
        if (out.size() - at < rep.dr_length) __builtin_trap();
        at += rep.dr_length;
        for (std::uint32_t i = 0; i < rep.dr_nwrites; i++) {
            qel_devsock_write_t w;
            if (out.size() - at < sizeof w) __builtin_trap();
            std::memcpy(&w, out.data() + at, sizeof w);
            at += sizeof w;
            if (w.dw_region >= QEL_DS_MAX_REGIONS || w.dw_len > QEL_DS_MAX_REGION_BYTES || out.size() - at < w.dw_len)
                __builtin_trap();
            at += w.dw_len;
        }
    }
}

void client(int fd, const std::uint8_t *data, std::size_t size, std::vector<std::uint8_t> *out) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the server ended the connection
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::uint8_t buf[16384];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out->insert(out->end(), buf, buf + n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    std::vector<std::uint8_t> replies;
    std::thread peer(client, sv[0], data, size, &replies);
    const Caller caller{0, 4242, 0};
    qelsim::serve_device_connection(cluster(), sv[1], caller, std::chrono::milliseconds(200));
    ::shutdown(sv[1], SHUT_RDWR);
    peer.join();
    ::close(sv[0]);
    ::close(sv[1]);
    qelsim::process_exited(cluster(), caller);
    // Each input starts from empty event queues.
    qelsim::apply_setting(cluster(), "events.clear", "1");
    check_replies(replies);
    return 0;
}
