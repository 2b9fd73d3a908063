// The simulator under more device connections than it can serve: every
// connection is served or refused, and the control channel keeps answering.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "qel_devsock.h"
#include "qel_ioctl.h"
#include "sim/core/ctl.h"
#include "sim_cluster.h"

namespace qelsim::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A `qelsim show` exchange on the control channel; how long it took, or a
// minute when it got no answer within 5 s.
Clock::duration show_takes(const std::string &dir) {
    auto start = Clock::now();
    int fd = connect_unix(ctl_socket_path(dir));
    if (fd < 0) return std::chrono::minutes(1);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    nlohmann::json reply;
    bool ok = send_msg(fd, {{"op", "show"}, {"what", "requests"}}) && recv_msg(fd, reply) && reply.contains("output");
    close(fd);
    return ok ? Clock::now() - start : std::chrono::minutes(1);
}

// The outcome of a version request on connection s: 1 answered, 0 refused.
int outcome(int s) {
    struct {
        qel_devsock_req_t req;
        iover_t v;
    } f;
    f.req = {QEL_DS_MAGIC, QEL_DS_COMMAND, SCCMD_VERSION, 0, sizeof f.v};
    ioctl_reinit(&f.v, SCCMD_VERSION, sizeof f.v);
    (void)!send(s, &f, sizeof f, MSG_NOSIGNAL);
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return -1;
    qel_devsock_rep_t rep{};
    ssize_t n = recv(s, &rep, sizeof rep, MSG_WAITALL);
    if (n <= 0) return 0;  // closed: refused before its request
    if (n != sizeof rep || rep.dr_magic != QEL_DS_MAGIC) return -1;
    if (rep.dr_length == 0 && (rep.dr_result == -EBUSY || rep.dr_result == -EMFILE)) return 0;
    return rep.dr_result == 0 && rep.dr_length == sizeof f.v ? 1 : -1;
}

TEST(DeviceLoad, TwoThousandConnectionsAreServedOrRefusedWhileShowAnswers) {
    rlimit mine{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
    ASSERT_GE(mine.rlim_cur, 2100u) << "this test needs 2,100 descriptors of its own";
    auto c = std::make_unique<SimCluster>(0x1);

    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, device_socket_path(c->dir(), 0).c_str());
    std::vector<int> conns;
    int not_connected = 0;
    for (int i = 0; i < 2000; i++) {
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(s, 0);
        if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            conns.push_back(s);
        } else {
            EXPECT_EQ(errno, EAGAIN);  // the backlog is full: refused as well
            not_connected++;
            close(s);
        }
        if (i % 200 == 199) {
            EXPECT_LT(show_takes(c->dir()), std::chrono::seconds(1)) << "after " << i + 1;
        }
    }
    int served = 0, refused = not_connected;
    for (int s : conns) {
        int o = outcome(s);
        EXPECT_GE(o, 0);
        served += o == 1;
        refused += o == 0;
    }
    EXPECT_LT(show_takes(c->dir()), std::chrono::seconds(1));
    for (int s : conns) close(s);
    EXPECT_EQ(served + refused, 2000);
    EXPECT_GT(served, 0);
    EXPECT_GT(refused, 0) << served << " served";
}

}  // namespace
}  // namespace qelsim::testing
