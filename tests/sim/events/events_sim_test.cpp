// The simulated event queue driven directly with request buffers.
#include "sim/events/events_sim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "evt.h"
#include "evt_consumer.h"

namespace qelsim {
namespace {

// Seconds are in the upper 32 bits and microseconds in the lower, so this value is shown as
// 1700000000.000250.
constexpr std::uint64_t kNow = (1700000000ull << 32) | 250;

evt_t record_header(qel_u32 len, qel_u32 type = EVT_ONLINE_UPGRADE, qel_u32 severity = EVT_SEV_INFO,
                    qel_u32 ordering = 3) {
    evt_t e;
    // Clears padding as well as fields, since the record is later copied byte for byte into a
    // request.
    std::memset(&e, 0, sizeof e);
    // The length counts the 48-byte header plus the payload, so 56 means eight bytes of payload
    // and 47 cannot even hold the header.
    e.total_len = len;
    e.type = type;
    e.severity = severity;
    e.ordering = ordering;
    e.evt_class = EVT_ALERT_CLASS;
    return e;
}

// A request of `size` bytes holding `records` back to back from offset 600.
std::vector<std::uint8_t> request(std::uint32_t cmd, const std::vector<evt_t> &records, std::size_t size = 1416) {
    std::vector<std::uint8_t> buf(size, 0);
    auto *h = reinterpret_cast<iohdr_t *>(buf.data());
    h->io_cmd = static_cast<ioctl_enum_t>(cmd);
    h->io_total = static_cast<unsigned>(size);
    h->io_status = 2;
    std::size_t off = EVT_POST_HDR_LEN;
    for (const evt_t &e : records) {
        std::memcpy(buf.data() + off, &e, sizeof e);
        // Marks the first payload byte so that tests can recognise it later. It is skipped when
        // the record has no payload or would run past the buffer.
        if (e.total_len > sizeof e && off + e.total_len <= size) buf[off + sizeof e] = 0x5a;
        // Steps by at least one header, so a record that claims too short a length does not get
        // overwritten by the next one.
        off += e.total_len > sizeof e ? e.total_len : sizeof e;
    }
    // A batch ends where its last record ends: records of 56 and 100 bytes give 600 + 156 = 756. A
    // single post states the whole buffer.
    h->io_len = static_cast<unsigned>(cmd == EMCMD_POST_BATCHED ? off : size);
    return buf;
}

int err_of(const std::vector<std::uint8_t> &buf) {
    return reinterpret_cast<const evt_post_info_t *>(buf.data())->err;
}

evt_t stored(const EventQueueNode &q, std::size_t i) {
    evt_t e;
    std::memcpy(&e, q.events.at(i).data(), sizeof e);
    return e;
}

TEST(EventQueue, SinglePostsAreNumberedAndChecked) {
    struct {
        const char *what;
        evt_t rec;
        int err;
    } cases[] = {
        {"good", record_header(56), EM_SUCCESS},
        {"largest", record_header(768), EM_SUCCESS},
        {"too long", record_header(769), EM_TOO_BIG},
        {"too short", record_header(47), EM_INVAL},
        {"type 0", record_header(56, 0), EM_INVAL},
        {"type 520", record_header(56, 520), EM_INVAL},
        {"type 519", record_header(56, 519), EM_SUCCESS},
        {"severity 7", record_header(56, 460, 7), EM_INVAL},
        {"ordering 6", record_header(56, 460, 5, 6), EM_INVAL},
    };
    EventQueueNode q;
    q.incarnation = 42;
    std::size_t kept = 0;
    // A refused record still gives return value 0 and TE_PASS, because the request itself was
    // carried out; the verdict on the record is in err. Refused records use up no number, so the
    // three that are kept are numbered 1, 2 and 3.
    for (auto &c : cases) {
        auto buf = request(EMCMD_POST, {c.rec});
        ASSERT_EQ(events_answer(q, 3, EMCMD_POST, buf, kNow), 0) << c.what;
        EXPECT_EQ(reinterpret_cast<iohdr_t *>(buf.data())->io_status, TE_PASS) << c.what;
        EXPECT_EQ(err_of(buf), c.err) << c.what;
        if (c.err == EM_SUCCESS) kept++;
        ASSERT_EQ(q.events.size(), kept) << c.what;
    }
    for (std::size_t i = 0; i < kept; i++) {
        evt_t e = stored(q, i);
        EXPECT_EQ(e.evt_id.id, i + 1);
        EXPECT_EQ(e.evt_id.nid, 3);
        EXPECT_EQ(e.evt_id.eincn, 42);
        EXPECT_EQ(e.evt_time, kNow);
    }
    EXPECT_EQ(q.events[0].size(), 56u);
    // Offset 48 is the first payload byte, which shows that the payload was stored along with the
    // header.
    EXPECT_EQ(q.events[0][48], 0x5a);
}

TEST(EventQueue, RecordsOfABatchStopAtTheFirstBadOne) {
    EventQueueNode q;
    // The third record has type 0. The two before it stay in the queue, and the fourth is not
    // stored although it is valid on its own.
    auto buf =
        request(EMCMD_POST_BATCHED,
                {record_header(56, 460), record_header(100, 64), record_header(56, 0), record_header(56, 65)}, 2000);
    ASSERT_EQ(events_answer(q, 0, EMCMD_POST_BATCHED, buf, kNow), 0);
    EXPECT_EQ(err_of(buf), EM_INVAL);
    ASSERT_EQ(q.events.size(), 2u);
    EXPECT_EQ(stored(q, 1).type, 64u);
    EXPECT_EQ(stored(q, 1).evt_id.id, 2u);

    // A record that claims more than the bytes in use is not read past them.
    auto over = request(EMCMD_POST_BATCHED, {record_header(56)}, 2000);
    // 50 bytes are enough for the 48-byte header but not for the 56 that the record claims.
    reinterpret_cast<iohdr_t *>(over.data())->io_len = EVT_POST_HDR_LEN + 50;
    events_answer(q, 0, EMCMD_POST_BATCHED, over, kNow);
    EXPECT_EQ(err_of(over), EM_INVAL);
    // io_len past the buffer.
    auto wild = request(EMCMD_POST_BATCHED, {}, 1000);
    reinterpret_cast<iohdr_t *>(wild.data())->io_len = 5000;
    events_answer(q, 0, EMCMD_POST_BATCHED, wild, kNow);
    EXPECT_EQ(err_of(wild), EM_INVAL);
    EXPECT_EQ(q.events.size(), 2u);
    // An empty batch is fine.
    auto empty = request(EMCMD_POST_BATCHED, {}, 1000);
    events_answer(q, 0, EMCMD_POST_BATCHED, empty, kNow);
    EXPECT_EQ(err_of(empty), EM_SUCCESS);
}

TEST(EventQueue, ShortRequestIsRefused) {
    EventQueueNode q;
    // One byte short of the 600-byte request header. Unlike a bad record, this fails the call
    // itself.
    std::vector<std::uint8_t> buf(599, 0);
    EXPECT_EQ(events_answer(q, 0, EMCMD_POST, buf, kNow), -EINVAL);
    EXPECT_EQ(reinterpret_cast<iohdr_t *>(buf.data())->io_status, TE_INVALID);
}

TEST(EventQueue, ScriptedAnswers) {
    std::vector<EventQueueNode> nodes(kMaxNodes);
    // A value is an error, by name or number, with an optional count. With ":2" two posts fail and
    // the third succeeds; without a count, as for node 1 below, posts go on failing until "off". A
    // key without a node reaches every node, so node 1's own setting has to come second to replace
    // it.
    ASSERT_EQ(events_set(nodes, "fail", "EM_BUSY:2"), "");
    ASSERT_EQ(events_set(nodes, "node.1.fail", "6"), "");
    auto post = [&](int node) {
        auto buf = request(EMCMD_POST, {record_header(56)});
        events_answer(nodes[node], node, EMCMD_POST, buf, kNow);
        return err_of(buf);
    };
    EXPECT_EQ(post(0), EM_BUSY);
    EXPECT_EQ(post(0), EM_BUSY);
    EXPECT_EQ(post(0), EM_SUCCESS);
    for (int i = 0; i < 3; i++) EXPECT_EQ(post(1), EM_EIO);
    // A post answered by the script stores nothing.
    EXPECT_TRUE(nodes[1].events.empty());
    ASSERT_EQ(events_set(nodes, "node.1.fail", "off"), "");
    EXPECT_EQ(post(1), EM_SUCCESS);
    ASSERT_EQ(events_set(nodes, "clear", "1"), "");
    EXPECT_TRUE(nodes[0].events.empty());

    for (const auto &[key, value] : std::vector<std::pair<std::string, std::string>>{{"fail", "EM_NOPE"},
                                                                                     {"fail", "EM_BUSY:0"},
                                                                                     {"fail", "5:x"},
                                                                                     {"node.9.fail", "5"},
                                                                                     {"node.x", "1"},
                                                                                     {"clear", "2"},
                                                                                     {"color", "red"}})
        EXPECT_NE(events_set(nodes, key, value), "") << key << "=" << value;
}

TEST(EventQueue, ShowListsHeaderPayloadAndText) {
    EventQueueNode q;
    auto buf = request(EMCMD_POST, {record_header(56, EVT_NOTIFY)});
    events_answer(q, 2, EMCMD_POST, buf, kNow);
    std::ostringstream out;
    events_show(q, 2, out);
    // The incarnation was not set here, so the 1 is the queue's starting value. The payload is the
    // marker byte 0x5a, which is the letter Z, and seven zeros; the text ends at the first zero.
    EXPECT_EQ(out.str(),
              "node 2: 1 event(s)\n"
              "  id 1 nid 2 eincn 1 time 1700000000.000250 ordering 3 severity 5 class 2 autofix 0 type 3 len 56\n"
              "    payload 5a00000000000000\n"
              "    text Z\n");
}

// A stored record of `type` whose payload is `payload`, shown on its own.
std::string shown_text(qel_u32 type, const std::string &payload) {
    EventQueueNode q;
    evt_t h = record_header(static_cast<qel_u32>(sizeof(evt_t) + payload.size()), type);
    std::vector<std::uint8_t> buf(EVT_POST_HDR_LEN + MAX_EVENT_LEN, 0);
    auto *io = reinterpret_cast<iohdr_t *>(buf.data());
    io->io_cmd = static_cast<ioctl_enum_t>(EMCMD_POST);
    io->io_total = io->io_len = static_cast<unsigned>(buf.size());
    std::memcpy(buf.data() + EVT_POST_HDR_LEN, &h, sizeof h);
    std::memcpy(buf.data() + EVT_POST_HDR_LEN + sizeof h, payload.data(), payload.size());
    events_answer(q, 0, EMCMD_POST, buf, kNow);
    std::ostringstream out;
    events_show(q, 0, out);
    std::string s = out.str();
    std::size_t at = s.find("    text ");
    // Skips the nine characters of the label. When there is no text line, for instance because the
    // post was refused, the whole output is returned so that the failed comparison shows it.
    return at == std::string::npos ? s : s.substr(at + 9);
}

TEST(EventQueue, ShowRendersTheLibrarysFullText) {
    // The payload of a component-string event: component and container, then the text.
    std::string comp(24, '\0');
    comp[16] = COMP_SW_SYSMGR;
    // The explicit lengths 41 and 12 include the terminating zero. In the second row the inner
    // newline turns into a dash and the control byte into a tilde, while the final newline stays.
    struct {
        qel_u32 type;
        std::string payload;
        const char *text;
    } cases[] = {
        {EVT_SOFTWARE_UPDATE, comp + std::string("Applying QEL software version 3.1.3.300\n", 41),
         "Applying QEL software version 3.1.3.300\n"},
        {EVT_NOTIFY, std::string("two\nlines\x01\n", 12), "two-lines~\n"},
        {EVT_LAST, std::string(8, '\x7f'), "Binary data\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(shown_text(c.type, c.payload), c.text) << c.type;
}

// A consumer's requests against one queue holding `posted` records.
class ConsumerQueue : public ::testing::Test {
  protected:
    void post(int n) {
        for (int i = 0; i < n; i++) {
            auto buf = request(EMCMD_POST, {record_header(56)});
            events_answer(q, 2, EMCMD_POST, buf, kNow);
        }
    }
    // The number of the next record delivered to consumer `cid`, or 0 when none.
    std::uint32_t next(int cid = CONSUMER_SYSMGR) {
        // Each call sends a fresh zeroed request, so the position in the queue has to be
        // remembered by the queue under the consumer's number.
        std::vector<std::uint8_t> buf(sizeof(em_cl_nextevt_t), 0);
        auto *r = reinterpret_cast<em_cl_nextevt_t *>(buf.data());
        r->c_id = cid;
        r->c_pid = 77;
        EXPECT_EQ(events_next(q, buf), 0);
        // Numbers start at 1, which leaves 0 free to mean that nothing was delivered.
        return r->err == EM_SUCCESS ? r->evt.el_hdr.evt_id.id : 0;
    }
    // Builds a request with one 16-byte entry per number after the header. The defaults match the
    // node that post() uses and the incarnation from SetUp, so a case changes just the part it
    // wants to be wrong.
    int ack(std::vector<std::uint32_t> ids, int node = 2, std::int64_t incn = 9) {
        std::vector<std::uint8_t> buf(EM_ACKEVT_SIZE(ids.size()), 0);
        auto *r = reinterpret_cast<em_cl_ackevt_t *>(buf.data());
        r->c_id = CONSUMER_SYSMGR;
        r->cnt = static_cast<int>(ids.size());
        for (std::size_t i = 0; i < ids.size(); i++) {
            evt_id_t id{};
            id.id = ids[i];
            id.nid = static_cast<node_t>(node);
            id.eincn = incn;
            std::memcpy(buf.data() + EM_ACKEVT_HDR_LEN + 16 * i, &id, sizeof id);
        }
        EXPECT_EQ(events_ack(q, 2, buf), 0);
        return r->err;
    }
    void reset() {
        std::vector<std::uint8_t> buf(sizeof(em_cl_rstevt_t), 0);
        reinterpret_cast<em_cl_rstevt_t *>(buf.data())->c_id = CONSUMER_SYSMGR;
        EXPECT_EQ(events_reset(q, buf), 0);
    }
    // Counts records delivered to this consumer but not yet acknowledged. at() throws if the queue
    // has no entry for the consumer, so have it make a request first.
    long long pending() { return events_pending(q, q.consumers.at(CONSUMER_SYSMGR)); }
    EventQueueNode q;
    void SetUp() override { q.incarnation = 9; }
};

TEST_F(ConsumerQueue, DeliversInOrderAndEachConsumerHasItsOwnCursor) {
    post(3);
    EXPECT_EQ(next(), 1u);
    EXPECT_EQ(next(), 2u);
    EXPECT_EQ(next(CONSUMER_TOCSVR), 1u);
    EXPECT_EQ(next(), 3u);
    EXPECT_EQ(next(), 0u);
    // Reaching the end does not finish a consumer: a record posted afterwards is delivered by its
    // next request.
    post(1);
    EXPECT_EQ(next(), 4u);
    EXPECT_EQ(pending(), 4);
}

TEST_F(ConsumerQueue, AcknowledgesOnlyDeliveredUnacknowledgedNumbersOfThisQueue) {
    post(4);
    next();
    next();
    struct {
        const char *what;
        std::vector<std::uint32_t> ids;
        int node;
        std::int64_t incn;
        int err;
    } cases[] = {
        {"not delivered yet", {3}, 2, 9, EM_INVAL},
        {"never posted", {99}, 2, 9, EM_INVAL},
        {"other node", {1}, 3, 9, EM_INVAL},
        {"other incarnation", {1}, 2, 8, EM_INVAL},
        {"one bad in a batch", {1, 3}, 2, 9, EM_INVAL},
        {"twice in a batch", {1, 1}, 2, 9, EM_INVAL},
        {"delivered", {2}, 2, 9, EM_SUCCESS},
        {"again", {2}, 2, 9, EM_INVAL},
        {"the rest", {1}, 2, 9, EM_SUCCESS},
    };
    // The rows depend on their order. Numbers 1 and 2 have been delivered, and the refused batches
    // {1, 3} and {1, 1} must acknowledge nothing, or the last row could not succeed with 1.
    // Records 3 and 4 were never delivered and so do not count as pending.
    for (const auto &c : cases) EXPECT_EQ(ack(c.ids, c.node, c.incn), c.err) << c.what;
    EXPECT_EQ(pending(), 0);
}

TEST_F(ConsumerQueue, ResetDeliversTheUnacknowledgedAgain) {
    post(4);
    for (int i = 0; i < 4; i++) next();
    ASSERT_EQ(ack({1, 3}), EM_SUCCESS);
    reset();
    // After the reset nothing counts as delivered, so nothing is pending. Records 1 and 3 were
    // acknowledged and are passed over when delivery starts again.
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(next(), 2u);
    EXPECT_EQ(next(), 4u);
    EXPECT_EQ(next(), 0u);
}

// A count whose size wraps 32 bits to one the request holds is refused, not
// walked past the end of the request.
TEST_F(ConsumerQueue, CountBeyondTheRequestIsRefused) {
    post(2);
    next();
    next();
    std::vector<std::uint8_t> buf(EM_ACKEVT_SIZE(2), 0);
    auto *r = reinterpret_cast<em_cl_ackevt_t *>(buf.data());
    r->c_id = CONSUMER_SYSMGR;
    // Both entries in the buffer are valid and delivered, so the count alone can cause the
    // refusal. In 32 bits the product 0x100000020 keeps only 0x20, exactly the room these two
    // entries take.
    r->cnt = 0x10000002;  // 16 * cnt wraps to 32
    for (std::uint32_t i = 0; i < 2; i++) {
        evt_id_t id{};
        id.id = i + 1;
        id.nid = 2;
        id.eincn = 9;
        std::memcpy(buf.data() + EM_ACKEVT_HDR_LEN + 16 * i, &id, sizeof id);
    }
    EXPECT_EQ(events_ack(q, 2, buf), 0);
    EXPECT_EQ(r->err, EM_INVAL);
    EXPECT_EQ(pending(), 2);
}

TEST(EventQueue, GenerateAndReadFailKeys) {
    std::vector<EventQueueNode> nodes(kMaxNodes);
    // The value is an event type and a count; index 4 below is therefore the last of five records.
    // The readfail value is built alike, from a status and a count.
    EXPECT_EQ(events_set(nodes, "node.1.generate", "460:5"), "");
    EXPECT_EQ(nodes[1].events.size(), 5u);
    EXPECT_EQ(nodes[0].events.size(), 0u);
    EXPECT_EQ(stored(nodes[1], 4).type, 460u);
    EXPECT_EQ(events_set(nodes, "node.1.readfail", "37:2"), "");
    EXPECT_EQ(nodes[1].read_fail_status, 37);
    EXPECT_EQ(nodes[1].read_fail_count, 2);
    // Generated types keep to the same range as posted ones, 1 to 519, and a count of zero is
    // refused.
    for (const char *bad : {"0", "520", "x", "460:0"}) EXPECT_NE(events_set(nodes, "generate", bad), "") << bad;
    EXPECT_NE(events_set(nodes, "readfail", "0"), "");
}

}  // namespace
}  // namespace qelsim
