// Event records without a device: the header rules, the misuse panics, the
// checks consumers run on records read back and the text helpers.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "death_report.h"
#include "evt.h"

namespace {

using evtq::assertion_report;
using evtq::report_to_stderr;

// A producer that counts as started without a device: enough for the checks
// that come before anything is sent.
void pretend_started() { mod_p_init = 1; }

// Builds a bare header. The length is only a claim: no payload stands behind it, even for 768, so
// these records suit checks that look at the header alone.
evt_t header(qel_u32 len, qel_u32 type = EVT_NOTIFY, qel_u32 severity = EVT_SEV_INFO) {
    evt_t e;
    std::memset(&e, 0, sizeof e);
    e.total_len = len;
    e.type = type;
    e.severity = severity;
    return e;
}

TEST(EvtInit, FillsOnlyItsFields) {
    evt_t e;
    // The pattern makes a field that evt_init leaves alone recognisable afterwards.
    std::memset(&e, 0xab, sizeof e);
    // 0x12345 cut to 16 bits leaves 0x2345 as the class.
    evt_init(&e, EVT_SEV_MAJOR, 0x12345 /* only the low 16 bits count */, EVT_NODE_DOWN, 200);
    EXPECT_EQ(e.severity, 2u);
    EXPECT_EQ(e.evt_class, 0x2345);
    EXPECT_EQ(e.evt_autofix, 0);
    EXPECT_EQ(e.type, 8u);
    EXPECT_EQ(e.total_len, 200u);
    // The id and the ordering still hold the pattern, so a caller that needs them defined has to
    // set them itself.
    EXPECT_EQ(e.evt_id.id, 0xababababu);
    EXPECT_EQ(e.ordering, 0xababababu);
    evt_init_autofix(&e, EVT_SEV_INFO, EVT_ALERT_CLASS, EVT_NODE_DOWN, 48);
    EXPECT_EQ(e.evt_autofix, 1);
}

TEST(EvtAlloc, BoundsOfTheRecordLength) {
    // Both limits are inclusive: 48, a bare header, and 768 are granted, while 47 and 769 panic.
    // The bytes behind the header come back zeroed.
    for (qel_u32 len : {48u, 768u}) {
        evt_t* e = evt_alloc(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY, len);
        EXPECT_EQ(e->total_len, len);
        const auto* bytes = reinterpret_cast<const unsigned char*>(e);
        for (qel_u32 i = sizeof(evt_t); i < len; i++) ASSERT_EQ(bytes[i], 0) << i;
        evt_free(e, len);
    }
    // A null record is accepted and ignored.
    evt_free(nullptr, 0);
    for (qel_u32 len : {47u, 769u})
        EXPECT_DEATH((report_to_stderr(), evt_alloc(EVT_SEV_INFO, 0, EVT_NOTIFY, len)),
                     assertion_report("(len <= MAX_EVENT_LEN) && (len >= sizeof (*e))", "evt"))
            << len;
}

TEST(EvtPost, MisusePanics) {
    evt_t e = header(48);
    // No pretend_started() here, so the missing start-up is what trips the assertion.
    EXPECT_DEATH((report_to_stderr(), evt_post(&e)), assertion_report("mod_p_init", "em_lib"));

    // Each case breaks one rule and keeps the others, so the expected condition is the one that
    // fires. Orderings run from 0 to 5, hence 6 and -1.
    struct {
        evt_t e;
        int order;
        const char* cond;
    } cases[] = {
        {header(769), 3, "e->total_len <= MAX_EVENT_LEN"},
        {header(48, EVT_NOTIFY, 7), 3, "(e->severity >= EVT_SEV_FATAL) && (e->severity <= EVT_SEV_DEBUG)"},
        {header(48), 6, "(order >= 0) && (order <= EVT_ORDER_MAX)"},
        {header(48), -1, "(order >= 0) && (order <= EVT_ORDER_MAX)"},
        {header(20), 3, "e->total_len >= sizeof (evt_t)"},
    };
    // pretend_started() runs in the child that dies, so mod_p_init stays 0 in the test process.
    for (auto& c : cases)
        EXPECT_DEATH((report_to_stderr(), pretend_started(), evt_post_ordered(&c.e, c.order)),
                     assertion_report(c.cond, "em_lib"))
            << c.cond;
    EXPECT_DEATH((report_to_stderr(), pretend_started(), evt_post_comp_str(5, 128, 4, COMP_LAST, 0, 0, 0, "x")),
                 assertion_report("(unsigned)component_type < COMP_LAST", "em_lib"));
    // The cast to unsigned turns -1 into a huge number, so one comparison refuses negative types
    // as well as those from COMP_LAST up.
    EXPECT_DEATH((report_to_stderr(), pretend_started(), evt_post_comp_str(5, 128, 4, 0, 0, -1, 0, "x")),
                 assertion_report("(unsigned)container_type < COMP_LAST", "em_lib"));
}

TEST(EvtPost, TypesOutOfRangeAreNotPosted) {
    // Refused before the device would be used: nothing is sent.
    pretend_started();
    // 519 is left out because posting accepts it; 520 is the first number past the range.
    for (qel_u32 type : {0u, 520u, 0xffffffffu}) {
        evt_t e = header(48, type);
        EXPECT_EQ(evt_post(&e), EM_TOO_BIG) << type;
    }
    // This test runs in the test process itself, so the flag has to be cleared again for tests
    // that expect a producer not yet started.
    mod_p_init = 0;
}

TEST(EvtStateChange, MisusePanics) {
    // The array really has 65 elements, so the count passed below is true to it and breaks only
    // the limit.
    int states[65] = {};
    EXPECT_DEATH((report_to_stderr(), pretend_started(),
                  evt_post_statechange(ES_UNKNOWN, COMP_HW_NODE, 1, 2, "n", 0, 0, 0, 0, 0, nullptr)),
                 assertion_report("state != ES_UNKNOWN", "em_libcomm"));
    EXPECT_DEATH((report_to_stderr(), pretend_started(),
                  evt_post_statechange(ES_FAILED, COMP_HW_NODE, 1, 2, "n", 0, 0, 0, 0, 65, states)),
                 assertion_report("statecnt <= SC_MAX_STATES", "em_libcomm"));
}

TEST(EvtForkFail, BeforeStartUpPostsNothingAndReturns) {
    ASSERT_FALSE(em_has_inited());
    // errno stands for the reason the fork failed. It has to survive the call, so that the caller
    // can still examine it after getting -1.
    errno = EAGAIN;
    EXPECT_EQ(evt_fork_fail(FFORK_RETURN), -1);
    EXPECT_EQ(errno, EAGAIN);
    // The panic text carries this value as a number and as words, so it is set just before the
    // call.
    errno = ENOMEM;
    EXPECT_DEATH((report_to_stderr(), evt_fork_fail(FFORK_PANIC)),
                 "PANIC \\[pid: [0-9]+, thread: [0-9]+\\]: fs error 12 \\(Cannot allocate memory\\) on fork\\(2\\)\n");
}

TEST(EvtProgramName, BaseNameOfTheExecutable) {
    set_this_program_name();
    ASSERT_NE(this_program_name, nullptr);
    // The expected name is that of the test binary, so renaming the binary means changing this
    // line.
    EXPECT_STREQ(this_program_name, "evt_local_test");
}

TEST(SaneEvent, HeaderChecks) {
    // Each case changes one field of a sound header. Type 518 is the last one accepted here,
    // although posting lets 519 through. Bits 11 to 14 of the class, 0x7800, lie outside the mask
    // 0x87ff and are ignored.
    struct {
        const char* what;
        void (*change)(evt_t&);
        int sane;
    } cases[] = {
        {"plain", [](evt_t&) {}, 1},
        {"len 47", [](evt_t& e) { e.total_len = 47; }, 0},
        {"len 769", [](evt_t& e) { e.total_len = 769; }, 0},
        {"len 768", [](evt_t& e) { e.total_len = 768; }, 1},
        {"type 0", [](evt_t& e) { e.type = 0; }, 0},
        {"type 518", [](evt_t& e) { e.type = 518; }, 1},
        {"type 519", [](evt_t& e) { e.type = 519; }, 0},
        {"severity 7", [](evt_t& e) { e.severity = 7; }, 0},
        {"ordering 6", [](evt_t& e) { e.ordering = 6; }, 0},
        {"node 8", [](evt_t& e) { e.evt_id.nid = 8; }, 0},
        {"fedmgr class", [](evt_t& e) { e.evt_class = EVT_FEDMGR_CLASS; }, 1},
        {"extended class past fedmgr", [](evt_t& e) { e.evt_class = EVT_EXT_CLASS | 3; }, 0},
        {"bits outside the class mask", [](evt_t& e) { e.evt_class = 0x7800 | EVT_ALERT_CLASS; }, 1},
    };
    for (auto& c : cases) {
        evt_t e = header(100);
        // Node 7 and ordering 5 are the highest values accepted, so the cases with 8 and 6 are
        // only one step beyond.
        e.evt_id.nid = 7;
        e.ordering = 5;
        c.change(e);
        EXPECT_EQ(sane_event(&e), c.sane) << c.what;
    }
    EXPECT_EQ(sane_event_fields(6, 0xffff, 518), 0);  // 0xffff & 0x87ff is past fedmgr
    // The single bit set lies outside the mask, so no class remains.
    EXPECT_EQ(sane_event_fields(6, 0x10000, 1), 0);
    EXPECT_EQ(sane_event_fields(6, EVT_DARSVR_CLASS, 1), 1);
    EXPECT_EQ(sane_event_fields(7, 2, 1), 0);
}

TEST(SaneEvent, LogsAndAlerts) {
    evt_log_t l{};
    l.magic = EVT_MAGIC;
    l.version = evt_types_version;
    l.event = header(48);
    EXPECT_EQ(sane_event_log(&l), 1);
    l.version = 500;
    EXPECT_EQ(sane_event_log(&l), 0);

    em_alert_t a{};
    a.al_magic = EVT_MAGIC;
    a.al_version = evt_types_version;
    a.al_id = 9;
    a.al_lastevent.el_hdr = header(48);
    a.al_lastevent.el_hdr.evt_class = EVT_ALERT_CLASS;
    // The id and the length passed in must both agree with the alert; each of the next two calls
    // is off by one in one of them.
    EXPECT_EQ(sane_alert(&a, 9, 1576), 1);
    EXPECT_EQ(sane_alert(&a, 8, 1576), 0);
    EXPECT_EQ(sane_alert(&a, 9, 1575), 0);
    // The last event of an alert must itself be of the alert class.
    a.al_lastevent.el_hdr.evt_class = EVT_NOTIFY_CLASS;
    EXPECT_EQ(sane_alert(&a, 9, 1576), 0);
}

TEST(EvtText, SanitizeKeepsNewlinesAndPrintables) {
    // The literal is split after \x7f because the 'c' that follows is a hex digit and would be
    // taken into the escape. Tab, \x7f, \xe9 and \x01 turn into '~', while the space, the newline
    // and the real '~' stay.
    char text[] = "a\tb\x7f" "c\xe9\nd~ \x01";
    sanitize_evt_string(text, sizeof text);
    EXPECT_STREQ(text, "a~b~c~\nd~ ~");
    char bounded[] = "\x01\x02\x03";
    // The length bounds the work: the third byte lies beyond it and keeps its value.
    sanitize_evt_string(bounded, 2);
    EXPECT_STREQ(bounded, "~~\x03");
}

TEST(EvtText, AppendfStopsAtTheBuffer) {
    static char buf[EVT_TEXT_BUFLEN];
    buf[0] = 0;
    // The result is the number of characters added by this call, not the total length: 3 for "a=1"
    // and 3 again for ", b".
    EXPECT_EQ(evt_appendf(buf, "%s=%d", "a", 1), 3);
    EXPECT_EQ(evt_appendf(buf, ", %s", "b"), 3);
    EXPECT_STREQ(buf, "a=1, b");
    std::memset(buf, 'x', sizeof buf - 1);
    // The terminator sits in the last byte, so nothing more fits and it has to stay where it is.
    buf[sizeof buf - 1] = 0;
    evt_appendf(buf, "more");
    EXPECT_EQ(std::strlen(buf), sizeof buf - 1);
    std::memset(buf, 'x', sizeof buf);  // no terminator at all: full
    // The search for the end of the text stops at the buffer's size, and that size is returned.
    EXPECT_EQ(evt_appendf(buf, "more"), EVT_TEXT_BUFLEN);
}

}  // namespace
