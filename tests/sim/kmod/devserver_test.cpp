// How the simulated device serves its connections: one connection per open
// descriptor that is not held up by another thread's blocking request, and
// serving that stays bounded whatever a client sends.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <new>
#include <sstream>
#include <thread>

#include "qel_devsock.h"
#include "qel_ioctl.h"
#include "sim/kmod/testdev.h"
#include "zripc.h"

namespace qelsim {
namespace {

using namespace std::chrono_literals;

// Runs a one-node cluster inside the test process and talks to its device as clients do, over
// library descriptors or a bare socket for malformed frames. The limits are small, four
// connections and a 300 ms stall, so tests reach them quickly. Connection counts and the text of
// "show requests" reveal what the device did; both change in the device's own time, so tests poll
// where they must wait. Descriptors listed in fds are closed before the cluster is taken down.
class DeviceServing : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Static, so the setup runs once in the process even if the suite is set up again.
        static std::string err = private_dev();
        ASSERT_EQ(err, "");
    }
    void SetUp() override {
        DeviceLimits limits;
        limits.max_connections = 4;
        limits.stall = 300ms;
        tc = std::make_unique<TestCluster>(0x1, 0, limits);
    }
    void TearDown() override {
        sc_close();
        for (int fd : fds) close(fd);
        tc.reset();
    }
    DeviceListener &device() { return *tc->listeners[0]; }
    // A connection of its own to node 0's device, for frames no client library would send.
    int raw() {
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, node_socket(0).c_str());
        // A nonfatal check, since the fatal ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        fds.push_back(s);
        return s;
    }
    int opened() {
        int fd = qel_dev_open();
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        return fd;
    }
    bool connections_become(std::size_t n) {
        // The device notices a closed descriptor some time after close() returns, so this polls
        // for up to 30 s (3000 times 10 ms).
        for (int i = 0; i < 3000 && device().connections() != n; i++) usleep(10000);
        return device().connections() == n;
    }
    std::string requests() {
        std::ostringstream out;
        run_show(tc->c, out, "requests", {});
        return out.str();
    }
    std::unique_ptr<TestCluster> tc;
    std::vector<int> fds;
};

// Gives 0 for a good answer, -errno when the request could not be carried, and -1000 when an
// answer came but its status or version is wrong. A refused connection thus shows as -EBUSY.
int version_request(int fd) {
    iover_t v;
    ioctl_reinit(&v, SCCMD_VERSION, sizeof v);
    int r = qel_dev_request(fd, SCCMD_VERSION, &v, sizeof v, nullptr, 0);
    return r == 0 && v.hdr.io_status == 0 && v.ver.vr_ioctl >= 580 ? 0 : (r < 0 ? -errno : -1000);
}

// Whether the device closes `s` (within 30 s) without sending anything.
bool closed_without_reply(int s) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return false;
    char b;
    // End of file (0) and a reset connection (-1) both count as closed; a byte received is a reply
    // and gives false.
    return recv(s, &b, 1, 0) <= 0;
}

TEST_F(DeviceServing, OneConnectionPerOpenDescriptor) {
    ASSERT_EQ(sc_open_try(), 1);
    for (int i = 0; i < 20; i++) ASSERT_EQ(version_request(sys_handle), 0);
    // The hook goes over the descriptor sc_open_try opened, so the connection count must stay at
    // 1.
    EXPECT_EQ(qel_krn_hook(30, 0, 0, 0, 0), 0);
    EXPECT_EQ(device().connections(), 1u);
    int second = opened();
    EXPECT_EQ(version_request(second), 0);
    EXPECT_EQ(device().connections(), 2u);
    sc_close();
    EXPECT_TRUE(connections_become(1)) << "closing the descriptor ends its connection";
    EXPECT_EQ(version_request(second), 0);
}

TEST_F(DeviceServing, BlockingRequestDoesNotHoldUpTheProcesssOthers) {
    zripc_phandle_t me = 0;
    ASSERT_EQ(zripc_get_phandle(const_cast<char *>("WAITER"), &me), 0);
    // The async policy forces a thread of its own; a deferred call would not start before get().
    auto listen = std::async(std::launch::async, [] {
        zripc_msg_t m{};
        return zripc_listen(&m, ZRIPC_FLAG_BLOCKED, -1);
    });
    // The listen is under way once the device has answered the hook before it and counted it.
    for (int i = 0; i < 3000 && requests().find("kernel hooks 2") == std::string::npos; i++) usleep(10000);
    // Shows that the listen is still blocked, without which the next request would prove nothing.
    ASSERT_EQ(listen.wait_for(0s), std::future_status::timeout);
    auto other = std::async(std::launch::async, [] { return qel_krn_hook(30, 0, 0, 0, 0); });
    ASSERT_EQ(other.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(other.get(), 0);
    // A message to our own handle ends the blocked listen, so its thread finishes.
    EXPECT_EQ(zripc_send_msg(me, 1, 1, nullptr, 0, 1), 0);
    EXPECT_EQ(listen.get(), 0);
}

// A listen's timeout is the client's int: only the low half of the hook's
// argument counts, so a value no client sends neither overflows the deadline
// nor blocks for ever.
TEST_F(DeviceServing, ListenTimeoutIsTheClientsInt) {
    zripc_phandle_t me = 0;
    ASSERT_EQ(zripc_get_phandle(const_cast<char *>("WAITER"), &me), 0);
    zripc_msg_t m{};
    // Both values have 1 in their low 32 bits. Read whole, the first would be a wait of more than
    // 2^44 units. The hook is called directly because zripc_listen takes its timeout as an int.
    for (qel_u64 arg : {(1ull << 44) + 1, 0x7FFFFFFF00000001ull})
        EXPECT_EQ(qel_krn_hook(ZRIPC_HOOK_LISTEN, reinterpret_cast<qel_uintptr>(&m),
                               ZRIPC_FLAG_BLOCKED | ZRIPC_FLAG_USER_LAND, static_cast<qel_uintptr>(arg), 0),
                  ZRIPC_BLOCKED)
            << std::hex << arg;
}

TEST_F(DeviceServing, ClientOverTheLimitGetsATransportError) {
    for (int i = 0; i < 4; i++) ASSERT_EQ(version_request(opened()), 0);
    int fifth = opened();
    EXPECT_EQ(version_request(fifth), -EBUSY);
    close(fds[0]);
    // Taken off the list so that TearDown does not close the number again, when it might belong to
    // another file.
    fds.erase(fds.begin());
    // The freed place counts only once the device has seen the close.
    ASSERT_TRUE(connections_become(3));
    EXPECT_EQ(version_request(fifth), 0) << "a refused descriptor connects again on its next request";
}

TEST_F(DeviceServing, FrameOutsideTheBoundsEndsItsConnectionOnly) {
    struct Case {
        const char *what;
        qel_devsock_req_t req;
        std::vector<qel_devsock_region_t> regions;
    };
    // The sizes and counts that are too large sit one above their limit. In the last case the
    // region starts at 2^64 - 9 and is 64 bytes long, so its end wraps round to 55.
    const Case cases[] = {
        {"wrong magic", {0x12345678, QEL_DS_COMMAND, SCCMD_VERSION, 0, 592}, {}},
        {"record beyond the largest request",
         {QEL_DS_MAGIC, QEL_DS_COMMAND, SCCMD_VERSION, 0, QEL_DS_MAX_RECORD + 1},
         {}},
        {"too many regions", {QEL_DS_MAGIC, QEL_DS_HOOK, QEL_KRN_HOOK_IOCTL, QEL_DS_MAX_REGIONS + 1, 0}, {}},
        {"region beyond the bound",
         {QEL_DS_MAGIC, QEL_DS_HOOK, QEL_KRN_HOOK_IOCTL, 1, 0},
         {{0x1000, QEL_DS_MAX_REGION_BYTES + 1, QEL_DS_OUT, 0}}},
        {"region that wraps", {QEL_DS_MAGIC, QEL_DS_HOOK, QEL_KRN_HOOK_IOCTL, 1, 0}, {{~0ull - 8, 64, QEL_DS_OUT, 0}}},
    };
    int n = 0;
    for (const Case &c : cases) {
        int s = raw();
        ASSERT_EQ(send(s, &c.req, sizeof c.req, MSG_NOSIGNAL), (ssize_t)sizeof c.req);
        // The results are not checked, as the device may have hung up after the header.
        // MSG_NOSIGNAL turns the SIGPIPE that would then kill the test into an error return.
        for (auto &r : c.regions) send(s, &r, sizeof r, MSG_NOSIGNAL);
        EXPECT_TRUE(closed_without_reply(s)) << c.what;
        // Each case must raise the malformed count by exactly one.
        EXPECT_NE(requests().find("malformed " + std::to_string(++n)), std::string::npos) << c.what << requests();
    }
    EXPECT_EQ(version_request(opened()), 0);
}

TEST_F(DeviceServing, FailingHandlerEndsItsConnectionNotTheDevice) {
    constexpr int kHook = 60;
    // The handler table outlives this test's cluster, so the old entry is kept and put back below
    // for later tests.
    HookFn before = hook_handler(kHook);
    // The exception is thrown on the device's side; the client should see no more than a failed
    // request with EIO.
    register_hook(kHook, [](Cluster &, const Caller &, HookCall &) -> int { throw std::bad_alloc(); });
    int fd = opened();
    qel_krn_hook_t rec{0, kHook, 0, 0, 0, 0};
    // Cleared so that a leftover value cannot pass for the expected one.
    errno = 0;
    EXPECT_EQ(qel_dev_request(fd, QEL_KRN_HOOK_IOCTL, &rec, sizeof rec, nullptr, 0), -1);
    EXPECT_EQ(errno, EIO);
    register_hook(kHook, before);
    // The descriptor whose request failed is used again and must work without being reopened.
    rec = {0, 30, 0, 0, 0, 0};
    EXPECT_EQ(qel_dev_request(fd, QEL_KRN_HOOK_IOCTL, &rec, sizeof rec, nullptr, 0), 0);
    EXPECT_EQ(rec.result, 0);
}

// A size line of /proc/self/status ("VmHWM:", "VmRSS:"), in bytes.
long status_bytes(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field))) * 1024;
    return -1;
}
// Peak resident size of this process since the last reset_peak(), and the current one.
long peak_rss() {
    return status_bytes("VmHWM:");
}
long current_rss() {
    return status_bytes("VmRSS:");
}
// Writing 5 to clear_refs sets the peak back to the current resident size. The temporary stream is
// flushed and closed within the statement, so the reset has happened on return.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// What the device may hold beyond the bytes a client actually sent.
constexpr long kSlack = 48l << 20;

TEST_F(DeviceServing, RegionClaimedButNotSentCostsOnlyWhatArrivedAndStallsOut) {
    // 88 bytes that declare a 1 GiB input region, then 1 MiB of it, then silence.
    std::vector<char> some(1 << 20, 'x');
    qel_devsock_req_t req{QEL_DS_MAGIC, QEL_DS_HOOK, QEL_KRN_HOOK_IOCTL, 1, sizeof(qel_krn_hook_t)};
    qel_krn_hook_t rec{0, ZRIPC_HOOK_REQUEST, 0, 0, 0, 0};
    qel_devsock_region_t region{0x10000, 1ull << 30, QEL_DS_IN, 0};
    int s = raw();
    // The device runs in this process, so the process's own peak shows what the device allocated.
    // The peak is reset before the current size is read, so that older peaks do not count.
    reset_peak();
    long before = current_rss();
    send(s, &req, sizeof req, MSG_NOSIGNAL);
    send(s, &rec, sizeof rec, MSG_NOSIGNAL);
    send(s, &region, sizeof region, MSG_NOSIGNAL);
    ASSERT_EQ(send(s, some.data(), some.size(), MSG_NOSIGNAL), (ssize_t)some.size());
    int unread = 1;
    // SIOCOUTQ gives the bytes sent but not yet read by the other end; 0 means the device has
    // taken in everything.
    for (int i = 0; i < 3000 && (ioctl(s, SIOCOUTQ, &unread) != 0 || unread > 0); i++) usleep(10000);
    EXPECT_EQ(unread, 0) << "the device reads what arrives";
    EXPECT_LT(peak_rss() - before, kSlack);
    EXPECT_TRUE(closed_without_reply(s)) << "dropped once the frame stalls";
    EXPECT_NE(requests().find("malformed 1"), std::string::npos) << requests();
}

TEST_F(DeviceServing, PiecesClaimingMoreThanTheRegionsHoldCostNothing) {
    // A complete request whose data piece claims 1 GiB while the caller sent 64 bytes.
    alignas(64) char data[64] = "piece";
    // Piece lengths count 64-byte units: 2^24 times 64 is 1 GiB.
    zripc_buff_t piece{reinterpret_cast<qel_u64>(data), 1u << 24};
    zripc_msg_t msg{};
    std::vector<qel_devsock_region_t> regions = {
        {reinterpret_cast<qel_u64>(&msg), sizeof msg, QEL_DS_IN | QEL_DS_OUT, 0},
        {reinterpret_cast<qel_u64>(&piece), sizeof piece, QEL_DS_IN, 0},
        {reinterpret_cast<qel_u64>(data), sizeof data, QEL_DS_IN, 0},
    };
    qel_krn_hook_t rec{0, ZRIPC_HOOK_REQUEST, 1, reinterpret_cast<qel_u64>(&msg), reinterpret_cast<qel_u64>(&piece), 1};
    int fd = opened();
    reset_peak();
    long before = current_rss();
    errno = 0;
    EXPECT_EQ(qel_dev_request(fd, QEL_KRN_HOOK_IOCTL, &rec, sizeof rec, regions.data(), regions.size()), -1);
    // Memory the caller did not send is treated as a bad address, and the reply is an error and
    // not a dropped frame.
    EXPECT_EQ(errno, EFAULT);
    EXPECT_LT(peak_rss() - before, kSlack);
}

}  // namespace
}  // namespace qelsim
