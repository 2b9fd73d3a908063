// Fault injection: registration, firing rules, removal, listing, the wait
// point, the action texts, and the points wired into the control-device calls
// (against the simulated module served from inside the test process).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qel_inj.h"
#include "qel_ioctl.h"
#include "sim/kmod/testdev.h"

// A panic reports on standard output; death tests read standard error.
#define EXPECT_PANIC(stmt, re) EXPECT_DEATH((dup2(2, 1), stmt), re)

namespace {

// Also used as a value just past the table: registration refuses it as a point, while removal
// takes it to mean every point.
constexpr unsigned kPoints = 40;
enum Point : unsigned { kSend = 2, kReply = 3, kTriggered = 4, kPlain = 5, kOther = 7 };
// The order must match the actions table, because init_inj_context panics when an entry's id
// differs from its index. kActions is the number of entries and, in a removal, stands for every
// action.
enum Action : unsigned { kCount, kDecline, kFailCall, kBlock, kRefuse, kMia, kLast, kActions };

// Atomic because actions also run on threads that the tests start and, for the wait point, outside
// the registering call.
std::atomic<int> counted{0};
std::atomic<int> declined{0};
std::atomic<int> triggers{0};
std::atomic<bool> trigger_says{true};
std::atomic<bool> blocking{false}, unblock{false};
std::vector<unsigned> fired_ids;  // inj_id of each counted firing, in order
std::atomic<int> cleaned{0};

std::mutex fired_mu;
// Notes the id under the lock before raising the counter, so a test that sees the new count also
// finds the id already stored.
int count_action(void *, qel_inj_t *inj, inj_action_t *) {
    {
        std::lock_guard<std::mutex> g(fired_mu);
        fired_ids.push_back(inj->inj_ifp.inj_id);
    }
    counted++;
    return INJ_ACTION_FIRED;
}
int decline_action(void *, qel_inj_t *, inj_action_t *) {
    declined++;
    // This result lets the next injection in the chain have its turn, and a one-shot that gives it
    // is not used up.
    return INJ_ACTION_NOT_FIRED;
}
// Makes the control-device call it is offered fail: the scripted command
// below returns what the payload asks.
struct Script {
    // Has to come first, since the same memory is passed to the device call as a request header
    // and cast back to Script.
    iohdr_t hdr;
    std::int32_t rc;
};
int fail_call_action(void *context, qel_inj_t *, inj_action_t *) {
    // The context is the request itself. At the send point the change arrives before the device
    // reads rc and so becomes the call's result; at the reply point the result is already fixed.
    static_cast<Script *>(context)->rc = -1;
    return INJ_ACTION_FIRED;
}
int block_action(void *, qel_inj_t *, inj_action_t *) {
    // Tells the test that the action is running, then stays inside it until released. The hit is
    // counted only after the release, so counted shows that the action has finished.
    blocking = true;
    while (!unblock) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    counted++;
    return INJ_ACTION_FIRED;
}
int refuse(qel_inj_t *) {
    // A non-zero result refuses the registration. It serves both as an action's own check and,
    // through ip_validate_func, as a point's.
    return 1;
}
void count_cleanup(qel_inj_t *) {
    cleaned++;
}
int trigger(void *, qel_inj_t *) {
    triggers++;
    // Non-zero lets the hit go on to the injection, and zero ends it before it is counted.
    return trigger_says ? 1 : 0;
}

inj_point_t points[kPoints];
// After the id and texts come the check made at registration, the action and the clean-up. A null
// pointer means that there is no such step.
inj_action_t actions[kActions] = {
    {{kCount, "count", "counts"}, nullptr, count_action, count_cleanup},
    {{kDecline, "decline", "never fires"}, nullptr, decline_action, nullptr},
    {{kFailCall, "fail_call", "fails the call"}, nullptr, fail_call_action, nullptr},
    {{kBlock, "block", "waits to be released"}, nullptr, block_action, nullptr},
    {{kRefuse, "refuse", "refused at registration"}, refuse, count_action, nullptr},
    {{kMia, "ioctl_test", "times a request"}, nullptr, mia_ioctl_test, nullptr},
    {{kLast, "last", "the table's last entry"}, nullptr, count_action, nullptr},
};

void build_points() {
    for (unsigned i = 0; i < kPoints; i++) {
        // Clears what earlier tests left behind, such as the wrong id that the table test writes
        // into entry 3.
        points[i] = inj_point_t{};
        points[i].ifc_point.id = i;
        snprintf(points[i].ifc_point.name, sizeof points[i].ifc_point.name, "p%u", i);
    }
    points[kTriggered].ip_triggered = trigger;
    points[kOther].ip_validate_func = refuse;
}

qel_inj_ifc_t injection(unsigned point, unsigned action, unsigned id = 0) {
    qel_inj_ifc_t r;
    // Every field that is not set stays zero: no expiry, no device filter, no frequency and a
    // one-shot rather than a recurring injection.
    std::memset(&r, 0, sizeof r);
    r.inj_point = point;
    r.inj_action = action;
    r.inj_id = id;
    return r;
}

void add(unsigned point, unsigned action, unsigned id = 0, unsigned frequency = 0, unsigned recurring = 0) {
    qel_inj_ifc_t r = injection(point, action, id);
    r.inj_frequency = frequency;
    r.inj_recurring = recurring;
    ASSERT_EQ(register_inj(&r), 0);
}

std::vector<std::uint8_t> listing(unsigned size, status_t *result) {
    // Eight bytes beyond the stated size, all 0xEE, show whether get_inj writes past its limit.
    std::vector<std::uint8_t> buf(size + 8, 0xEE);
    *result = get_inj(reinterpret_cast<inj_get_t *>(buf.data()), size);
    return buf;
}

class Inj : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must come before init_inj_context, which checks that each point's id equals its index.
        build_points();
        init_inj_context(points, kPoints, actions, kActions);
        counted = declined = triggers = cleaned = 0;
        trigger_says = true;
        blocking = unblock = false;
        fired_ids.clear();
    }
    void TearDown() override { cleanup_inj_context(); }
};

// Uses no fixture, so no tables are installed. Registering and removing still report success,
// while listing reports failure.
TEST(InjDisabled, NothingIsRegisteredAndTheCheckNeverCallsTheEngine) {
    ASSERT_EQ(inj_enabled, 0u);
    qel_inj_ifc_t r = injection(kPlain, kCount);
    EXPECT_EQ(register_inj(&r), 0);
    EXPECT_EQ(qel_inj_armed(kPlain), 0);
    QEL_INJ_CHECK(kPlain, nullptr);
    EXPECT_EQ(counted, 0);
    status_t st;
    listing(4096, &st);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(remove_inj(&r), 0u);
}

TEST_F(Inj, FrequencyFiresOnEveryNthHit) {
    add(kPlain, kCount, 1, 3, 1);
    std::vector<int> after;
    for (int i = 0; i < 7; i++) {
        QEL_INJ_CHECK(kPlain, nullptr);
        after.push_back(counted);
    }
    // With frequency 3 the action runs on hits 3 and 6. The count goes to 1 at the third entry and
    // to 2 at the sixth.
    EXPECT_EQ(after, (std::vector<int>{0, 0, 1, 1, 1, 2, 2}));
}

// Two one-shots share a point. The first call uses up id 1, the second uses up id 2, and the third
// finds the point no longer armed.
TEST_F(Inj, OneShotIsGoneAndTheNextInTheChainRunsNext) {
    add(kPlain, kCount, 1);
    add(kPlain, kCount, 2);
    EXPECT_EQ(qel_inj_armed(kPlain), 1);
    for (int i = 0; i < 3; i++) qel_real_inj(kPlain, nullptr);
    EXPECT_EQ(fired_ids, (std::vector<unsigned>{1, 2}));
    EXPECT_EQ(qel_inj_armed(kPlain), 0);
    EXPECT_EQ(cleaned, 2) << "each fired one-shot is cleaned up once";
}

TEST_F(Inj, OneCallFiresAtMostOneAndDeclinesPassOn) {
    add(kPlain, kDecline);
    add(kPlain, kCount, 7, 0, 1);
    add(kPlain, kCount, 8, 0, 1);
    qel_real_inj(kPlain, nullptr);
    qel_real_inj(kPlain, nullptr);
    // The declining injection is a one-shot, yet it runs on both calls: only an action that
    // reports having fired uses up its injection.
    EXPECT_EQ(declined, 2);
    EXPECT_EQ(fired_ids, (std::vector<unsigned>{7, 7})) << "a recurring injection stays first";
}

TEST_F(Inj, TriggerDecidesBeforeTheHitIsCounted) {
    add(kTriggered, kCount, 1, 2, 1);
    trigger_says = false;
    for (int i = 0; i < 3; i++) qel_real_inj(kTriggered, nullptr);
    EXPECT_EQ(counted, 0);
    trigger_says = true;
    qel_real_inj(kTriggered, nullptr);
    EXPECT_EQ(counted, 0) << "first counted hit of a frequency-2 injection";
    qel_real_inj(kTriggered, nullptr);
    EXPECT_EQ(counted, 1);
    // Three refused calls and two accepted ones make five trigger calls, but only the last two
    // count as hits. With frequency 2 the second of them fires.
    EXPECT_EQ(triggers, 5);
}

// A time that has already passed does not stop the registration. The first hit finds the injection
// out of date, removes it and cleans it up without running its action.
TEST_F(Inj, ExpiredInjectionIsDroppedWithoutActing) {
    qel_inj_ifc_t r = injection(kPlain, kCount);
    r.inj_expire = (qel_u32)(time(nullptr) - 5);
    ASSERT_EQ(register_inj(&r), 0);
    qel_real_inj(kPlain, nullptr);
    EXPECT_EQ(counted, 0);
    EXPECT_EQ(qel_inj_armed(kPlain), 0);
    EXPECT_EQ(cleaned, 1);
}

// The refusals in order: point out of range, action out of range, the point's own check, and the
// action's own check. That last check also holds at points 0 and 1, which must not act when
// refused.
TEST_F(Inj, RegistrationRefusals) {
    struct Case {
        unsigned point, action;
    } cases[] = {{kPoints, kCount}, {kPlain, kActions}, {kOther, kCount},
                 {kPlain, kRefuse}, {0, kRefuse},       {1, kRefuse}};
    for (const Case &c : cases) {
        qel_inj_ifc_t r = injection(c.point, c.action);
        EXPECT_EQ(register_inj(&r), 1) << c.point << "/" << c.action;
    }
    EXPECT_EQ(counted, 0);
    status_t st;
    auto buf = listing(4096, &st);
    EXPECT_EQ(reinterpret_cast<inj_get_t *>(buf.data())->inj_count, 0u);
}

// At this point register_inj runs the action itself before it returns, so nothing is left to list,
// arm or remove.
TEST_F(Inj, ImmediatePointActsAtRegistrationAndIsNotKept) {
    qel_inj_ifc_t r = injection(QEL_INJ_IMMEDIATE, kCount);
    r.inj_hit_count = 9;
    EXPECT_EQ(register_inj(&r), 0);
    EXPECT_EQ(counted, 1);
    EXPECT_EQ(r.inj_hit_count, 0u) << "the caller's counters are cleared";
    EXPECT_EQ(qel_inj_armed(0), 0);
}

TEST_F(Inj, WaitPointActsOnceAfterItsDelay) {
    qel_inj_ifc_t r = injection(QEL_INJ_WAIT, kCount);
    // At the wait point this field carries the delay. Registration returns at once, and the action
    // runs later without any hit.
    r.inj_device_count = 50;
    EXPECT_EQ(register_inj(&r), 0);
    EXPECT_EQ(counted, 0);
    for (int i = 0; i < 500 && counted == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(counted, 1);
}

TEST_F(Inj, WaitPointRemovedBeforeItWakesNeverActs) {
    qel_inj_ifc_t r = injection(QEL_INJ_WAIT, kCount);
    r.inj_device_count = 100;
    EXPECT_EQ(register_inj(&r), 0);
    EXPECT_EQ(remove_allinjs(), 0u);
    // Sleeps well beyond the point where the wait would have ended, so an action that still ran
    // would show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(counted, 0);
}

TEST_F(Inj, RemovalFilters) {
    // Uses the device number as the injection id too, and makes each injection recurring so that
    // only a removal can take it away.
    auto with_device = [](unsigned point, unsigned action, unsigned did) {
        qel_inj_ifc_t r = injection(point, action, did);
        r.inj_device_id = did;
        r.inj_recurring = 1;
        ASSERT_EQ(register_inj(&r), 0);
    };
    with_device(kPlain, kCount, 1);
    with_device(kPlain, kCount, 2);
    with_device(kPlain, kDecline, 3);
    with_device(kSend, kCount, 4);

    qel_inj_ifc_t q = injection(kPlain, kCount);
    q.inj_device_id = 2;
    EXPECT_EQ(remove_inj(&q), 0u);
    EXPECT_EQ(remove_inj(&q), 1u) << "nothing left to match";
    // Device id 0 does not filter, so this removes the two injections left at the point, those for
    // devices 1 and 3.
    q = injection(kPlain, kActions);  // every action at the point
    EXPECT_EQ(remove_inj(&q), 0u);
    EXPECT_EQ(qel_inj_armed(kPlain), 0);
    EXPECT_EQ(qel_inj_armed(kSend), 1);
    // One past the value that means every point, so it matches nothing and is refused.
    q = injection(kPoints + 1, kCount);
    EXPECT_EQ(remove_inj(&q), 1u);
    q = injection(kPoints, kCount);  // every point
    EXPECT_EQ(remove_inj(&q), 0u);
    EXPECT_EQ(qel_inj_armed(kSend), 0);
}

// One thread stays inside the blocking action while another removes that injection. The removal
// may return only after the action has ended; otherwise the action could go on using an injection
// that is already gone.
TEST_F(Inj, RemovalWaitsForARunningAction) {
    add(kPlain, kBlock, 1, 0, 1);
    std::thread hitter([] { qel_real_inj(kPlain, nullptr); });
    while (!blocking) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        qel_inj_ifc_t q = injection(kPlain, kBlock);
        EXPECT_EQ(remove_inj(&q), 0u);
        removed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Checked after 100 ms, time enough for a removal that did not wait to have finished.
    EXPECT_FALSE(removed) << "removal must wait while the action runs";
    unblock = true;
    hitter.join();
    remover.join();
    EXPECT_EQ(counted, 1);
    EXPECT_EQ(qel_inj_armed(kPlain), 0);
}

TEST_F(Inj, ListingFitsExactlyOrSaysItDidNot) {
    add(kPlain, kCount, 11);
    add(kSend, kCount, 12);
    status_t st;
    const unsigned exact = INJ_GET_HDR_LEN + 2 * INJ_GET_ENTRY_LEN;
    auto buf = listing(exact, &st);
    auto *g = reinterpret_cast<inj_get_t *>(buf.data());
    EXPECT_EQ(st, 0);
    EXPECT_EQ(g->inj_count, 2u);
    EXPECT_EQ(g->hdr.io_len, exact);
    // Entries are 188 bytes apart, so they are read field by field.
    auto entry_id = [&](int k) {
        unsigned id;
        // Copied byte by byte because an entry may start at an address that does not suit its
        // type's alignment.
        std::memcpy(&id, g->inj_entries + k * INJ_GET_ENTRY_LEN + offsetof(qel_inj_ifc_t, inj_id), sizeof id);
        return id;
    };
    // Id 12 was registered second but is listed first, because its point, 2, comes before point 5.
    EXPECT_EQ(entry_id(0), 12u) << "points in order";
    EXPECT_EQ(entry_id(1), 11u);
    EXPECT_EQ(buf[exact], 0xEE);

    // One byte short of two entries. The first is copied whole, the second is left out entirely,
    // and the count and length describe only what was copied.
    buf = listing(exact - 1, &st);
    g = reinterpret_cast<inj_get_t *>(buf.data());
    EXPECT_EQ(st, 1);
    EXPECT_EQ(g->inj_count, 1u);
    EXPECT_EQ(g->hdr.io_len, INJ_GET_HDR_LEN + INJ_GET_ENTRY_LEN);
    EXPECT_EQ(buf[INJ_GET_HDR_LEN + INJ_GET_ENTRY_LEN], 0xEE) << "nothing past what was copied";

    // Not even the header fits, so the buffer must stay untouched and only the result tells the
    // caller.
    buf = listing(INJ_GET_HDR_LEN - 1, &st);
    EXPECT_EQ(st, 1);
    for (std::size_t i = 0; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xEE) << i;
}

// Eight threads make 800000 checks against a single one-shot. Taking it and marking it as used
// must be one step, or two threads could both fire it.
TEST_F(Inj, OneShotFiresOnceUnderManyThreads) {
    add(kPlain, kCount, 1);
    std::vector<std::thread> ts;
    std::atomic<bool> go{false};
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 100000; i++) QEL_INJ_CHECK(kPlain, nullptr);
        });
    go = true;
    for (auto &t : ts) t.join();
    EXPECT_EQ(counted, 1);
}

TEST_F(Inj, RecurringUnderManyThreadsCountsEveryHit) {
    add(kPlain, kDecline, 1, 0, 1);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([] {
            for (int i = 0; i < 2000; i++) qel_real_inj(kPlain, nullptr);
        });
    for (auto &t : ts) t.join();
    // 4 threads times 2000 calls. A lower number would mean that a hit was lost while another
    // thread was at the same point.
    EXPECT_EQ(declined, 8000);
}

// The first word is the type and the second names the action, with spaces, tabs and commas as
// separators. What follows is moved to the front of the text buffer. An unknown name gives a null
// action but is still consumed, and a first word too long for its buffer gives an empty type and
// no action.
TEST_F(Inj, ActionTexts) {
    struct Case {
        const char *text;
        unsigned type_sz;
        const char *type, *rest;
        inj_action_t *action;
    } cases[] = {
        {"", 16, "", "", nullptr},
        {"drop count more", 16, "drop", "more", &actions[kCount]},
        {"drop,decline,  tail", 16, "drop", "tail", &actions[kDecline]},
        {"drop \t, last", 16, "drop", "", &actions[kLast]},
        {"drop nosuch x", 16, "drop", "x", nullptr},
        {"toolongtoken count", 4, "", "", nullptr},
    };
    for (const Case &c : cases) {
        qel_inj_t inj;
        std::memset(&inj, 0, sizeof inj);
        snprintf(inj.inj_ifp.inj_text_buf, sizeof inj.inj_ifp.inj_text_buf, "%s", c.text);
        char type[32];
        std::memset(type, 'x', sizeof type);
        // Starts as a valid pointer that no case expects, so a null result must really have been
        // written.
        inj_action_t *act = &actions[kBlock];
        translate_inj_action(&inj, type, c.type_sz, &act);
        EXPECT_STREQ(type, c.type) << c.text;
        EXPECT_EQ(act, c.action) << c.text;
        if (c.type_sz >= 16) {
            EXPECT_STREQ(inj.inj_ifp.inj_text_buf, c.rest) << c.text;
        }
    }
    // A text that fills its buffer without a terminator is read no further.
    qel_inj_t inj;
    std::memset(&inj, 'a', sizeof inj);
    // The text buffer is otherwise full of 'a' with no terminator. The blank at index 3 ends the
    // type after "aaa", and the action name then runs to the end of the buffer and matches
    // nothing.
    inj.inj_ifp.inj_text_buf[3] = ' ';
    char type[8];
    inj_action_t *act = nullptr;
    translate_inj_action(&inj, type, sizeof type, &act);
    EXPECT_STREQ(type, "aaa");
    EXPECT_EQ(act, nullptr);
}

TEST_F(Inj, TablesAreInstalledAgainAndCountsAreKept) {
    EXPECT_EQ(get_inj_point_num(), kPoints);
    EXPECT_EQ(get_inj_action_num(), (unsigned)kActions);
    EXPECT_EQ(get_inj_points(), points);
    EXPECT_EQ(get_inj_actions(), actions);
    add(kPlain, kCount, 1, 0, 1);
    init_inj_context(points, 8, actions, kActions);
    // Point 5 lies inside both tables, so it reads as unarmed because the old injection is gone.
    // Point 39 lies outside the new table of 8 and must read as unarmed too.
    EXPECT_EQ(qel_inj_armed(kPlain), 0) << "installing again starts empty";
    EXPECT_EQ(qel_inj_armed(kPoints - 1), 0) << "outside the smaller table";
}

TEST(InjTables, EntriesMustCarryTheirIndex) {
    build_points();
    // Both entries carry id 0, so the one at index 1 does not match its place.
    inj_action_t bad_actions[2] = {actions[0], actions[0]};
    EXPECT_PANIC(init_inj_context(points, kPoints, bad_actions, 2), "qel action table invalid");
    points[3].ifc_point.id = 9;
    // The message gives the index, the id found there and the point's name: 3, 9 and p3.
    EXPECT_PANIC(init_inj_context(points, kPoints, actions, kActions), "inject point table invalid 3 9 p3");
}

// ---- Points in the control-device calls -----------------------------------

constexpr ioctl_enum_t kScripted = SCCMD_UPTIME;
std::atomic<int> device_calls{0};
std::vector<ioctl_allnodes_injctx_t> allnodes_seen;

// Plays the module's side of the call. It reports a good status in the header and returns the
// payload's rc, so whatever an action writes there before the call becomes the caller's result.
int scripted(qelsim::Cluster &, const qelsim::Caller &, std::vector<std::uint8_t> &buf) {
    device_calls++;
    auto *s = reinterpret_cast<Script *>(buf.data());
    s->hdr.io_status = 0;
    return s->rc;
}

int record_allnodes(void *context, qel_inj_t *, inj_action_t *) {
    // Stores a copy, because the masks and the node differ from one offer to the next.
    allnodes_seen.push_back(*static_cast<ioctl_allnodes_injctx_t *>(context));
    return INJ_ACTION_FIRED;
}

class InjDevice : public Inj {
  protected:
    static void SetUpTestSuite() {
        static std::string err = qelsim::private_dev();
        ASSERT_EQ(err, "");
    }
    void SetUp() override {
        Inj::SetUp();
        // The simulated cluster and its scripted command have to exist before the control device
        // is opened. The mask 0xF gives nodes 0 to 3.
        tc = std::make_unique<qelsim::TestCluster>(0xF, 0);
        qelsim::register_command(kScripted, scripted);
        ASSERT_EQ(sc_open_try(), 1);
        device_calls = 0;
        allnodes_seen.clear();
    }
    void TearDown() override {
        // Zero unhooks both points from the device calls, so a later test does not hit them. The
        // device is closed before the cluster behind it goes away.
        iocinj_send_point_id = iocinj_reply_point_id = 0;
        sc_close();
        tc.reset();
        Inj::TearDown();
    }
    std::unique_ptr<qelsim::TestCluster> tc;
};

TEST_F(InjDevice, OneShotAtTheSendPointFailsExactlyOneCall) {
    iocinj_send_point_id = kSend;
    add(kSend, kFailCall, 5);
    auto *s = static_cast<Script *>(ioctl_alloc(kScripted, sizeof(Script)));
    std::vector<int> results;
    for (int i = 0; i < 3; i++) {
        // Reset for each call, since the action writes its -1 into the same request and would
        // otherwise spoil the calls that follow.
        s->rc = 0;
        results.push_back(ioctl_call(s));
    }
    EXPECT_EQ(results, (std::vector<int>{-1, 0, 0}));
    // The failing call reaches the device as well: the action changes the request but does not
    // stop it.
    EXPECT_EQ(device_calls, 3);
    status_t st;
    auto buf = listing(4096, &st);
    EXPECT_EQ(reinterpret_cast<inj_get_t *>(buf.data())->inj_count, 0u) << "the one-shot is gone";
    ioctl_free(&s);
}

TEST_F(InjDevice, ReplyPointSeesTheAnsweredRequest) {
    iocinj_reply_point_id = kReply;
    add(kReply, kFailCall, 5);
    auto *s = static_cast<Script *>(ioctl_alloc(kScripted, sizeof(Script)));
    s->rc = 0;
    EXPECT_EQ(ioctl_call(s), 0) << "the reply point acts after the call";
    EXPECT_EQ(s->rc, -1);
    ioctl_free(&s);
}

TEST_F(InjDevice, FanOutOffersEachNodeToPoint33) {
    // Static because the engine uses the table in place, and the clean-up in TearDown runs after
    // this function has returned.
    static inj_action_t with_recorder[kActions];
    std::copy(std::begin(actions), std::end(actions), with_recorder);
    with_recorder[kCount].ia_action = record_allnodes;
    init_inj_context(points, kPoints, with_recorder, kActions);
    add(MIP_IOCTL_ALLNODES, kCount, 0, 0, 1);
    auto *s = static_cast<Script *>(ioctl_alloc(kScripted, sizeof(Script)));
    s->rc = 0;
    EXPECT_EQ(ioctl_allnodes(s, 0x0D), 0u);
    ASSERT_EQ(allnodes_seen.size(), 3u);
    // The mask 0x0D names nodes 0, 2 and 3. At each offer the current node has moved from the
    // remaining mask to the done mask: after node 0 they are 0x0C and 0x01, after node 2 they are
    // 0x08 and 0x05, and after node 3 they are 0x00 and 0x0D.
    unsigned expect_rm[] = {0x0C, 0x08, 0x00}, expect_dn[] = {0x01, 0x05, 0x0D};
    int expect_node[] = {0, 2, 3};
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(allnodes_seen[k].rmmask, expect_rm[k]);
        EXPECT_EQ(allnodes_seen[k].dnmask, expect_dn[k]);
        EXPECT_EQ(allnodes_seen[k].node, expect_node[k]);
        EXPECT_EQ(allnodes_seen[k].hdr, &s->hdr);
    }
    ioctl_free(&s);
}

TEST_F(InjDevice, SizeTestActionTimesARequestToItsNode) {
    qel_inj_ifc_t r = injection(QEL_INJ_IMMEDIATE, kMia);
    // 0x102 has 0x02 in its low byte, which picks node 2.
    r.inj_device_id = 0x102;  // node 2: the low byte
    // The count is in units of 1024 bytes, so 2 gives the 2048 bytes named in the output.
    r.inj_device_count = 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(register_inj(&r), 0);
    r.inj_device_count = 0;  // outside 1 to 31743: nothing is sent
    EXPECT_EQ(register_inj(&r), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ioctl size 2048 bytes took "), std::string::npos) << out;
    EXPECT_NE(out.find("msec out_mask 0\n"), std::string::npos) << out;
    // Searches again from just after the first match. A second one would mean that the request
    // with count 0 had been sent.
    EXPECT_EQ(out.find("ioctl size", out.find("ioctl size") + 1), std::string::npos) << out;
}

}  // namespace
