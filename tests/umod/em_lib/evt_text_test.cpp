// Formatted events posted to the simulated event queue, the component lists
// the catalogue's component functions build, and the text renderings of
// events.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "evt.h"
#include "evt_text.h"
#include "queue_view.h"
#include "sim/testing/sim_cluster.h"

namespace {

using evtq::Shown;
using qelsim::testing::SimCluster;

SimCluster& cluster() {
    static SimCluster c(0x3);
    return c;
}

constexpr int kNode = 1;

// Runs the current case inside node kNode on an empty queue; true when this
// is the inside run.
bool inside() {
    if (qelsim::testing::inside_node()) return true;
    EXPECT_EQ(cluster().set("events.node.1.clear", "1"), "");
    auto r = qelsim::testing::run_current_test_in_node(cluster(), kNode);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return false;
}

std::vector<Shown> shown() { return evtq::shown(cluster(), kNode); }

void report_to_stderr() {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    fflush(stdout);
    dup2(2, 1);
}

std::string regex_escape(const std::string& s) {
    std::string r;
    for (char c : s) {
        if (std::strchr("\\^$.|?*+()[]{}", c)) r += '\\';
        r += c;
    }
    return r;
}

std::string assertion_report(const std::string& cond, const std::string& unit) {
    return "Assertion failed: " + regex_escape(cond) +
           "\n.*PANIC \\[pid: [0-9]+, thread: [0-9]+\\]: Assertion point: file: " + unit + ", line: [0-9]+\n";
}

// The process-name prefix of a formatted event posted by this test program.
const std::string kPrefix = "\\(evt_text_test : [0-9]+\\) ";

// ---- Formatted posts --------------------------------------------------------

TEST(EvtCompPrintf, RecordFields) {
    const std::string x2000(2000, 'x');
    if (inside()) {
        em_init();
        testing::internal::CaptureStdout();
        // 1: plain, type 3 becomes 4, nothing printed
        EXPECT_EQ(evt_comp_printf_options(EVT_SEV_MAJOR, EVT_NOTIFY_CLASS, EVT_NOTIFY, COMP_SW_PORT, 0x8b,
                                          COMP_HW_NODE, 1, 0, 0, "hello %d", 5),
                  EM_SUCCESS);
        std::string quiet = testing::internal::GetCapturedStdout();
        EXPECT_EQ(quiet, "");
        testing::internal::CaptureStdout();
        // 2: name prefix in the record, the message alone on the console
        evt_comp_printf_options(EVT_SEV_INFO, EVT_ALERT_CLASS, EVT_SOFTWARE_UPDATE, COMP_SW_OS, 0, 0, 0, 1, 1,
                                "update %s", "done");
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("update done"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("evt_text_test"), std::string::npos) << printed;
        testing::internal::CaptureStdout();
        // 3, 4: over-long messages, without and with the prefix
        evt_comp_printf_options(EVT_SEV_DEBUG, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP, 0, 0, 0, 0, 0, 0, "%s", x2000.c_str());
        evt_comp_printf(EVT_SEV_DEBUG, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP, 0, 0, 0, 0, "%s", x2000.c_str());
        // 5: a volume notification with over-long names
        char vv[] = "a-volume-name-of-forty-characters-long!!";
        char dom[] = "dom";
        evt_vv_printf(EVT_SEV_MINOR, EVT_NOTIFY_CLASS, 77, vv, 9, dom, "grew by %d", 3);
        // 6: a coding bug outside developer mode is posted, not fatal
        qel_coding_bug(EVT_SEV_MINOR, "f.c", 7, "boom %d", 3);
        testing::internal::GetCapturedStdout();
        return;
    }
    auto ev = shown();
    ASSERT_EQ(ev.size(), 6u);

    EXPECT_EQ(ev[0].type, 4u);
    EXPECT_EQ(ev[0].severity, 2u);
    EXPECT_EQ(ev[0].evt_class, 128u);
    EXPECT_EQ(ev[0].u64(48), 0x8bu);
    EXPECT_EQ(ev[0].u64(56), 1u);
    EXPECT_EQ(ev[0].u32(64), static_cast<unsigned>(COMP_SW_PORT));
    EXPECT_EQ(ev[0].u32(68), static_cast<unsigned>(COMP_HW_NODE));
    EXPECT_EQ(ev[0].str(72), "hello 5");
    EXPECT_EQ(ev[0].len, 72u + 7 + 1);

    EXPECT_EQ(ev[1].type, 169u);
    EXPECT_EQ(ev[1].evt_class, 2u);
    EXPECT_EQ(ev[1].u32(64), static_cast<unsigned>(COMP_SW_OS));
    EXPECT_TRUE(std::regex_match(ev[1].str(72), std::regex(kPrefix + "update done"))) << ev[1].str(72);
    EXPECT_EQ(ev[1].len, 72 + ev[1].str(72).size() + 1);

    for (int i : {2, 3}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ev[i].len, 767u);
        EXPECT_EQ(ev[i].byte(766), 0);
        EXPECT_EQ(ev[i].str(72).size(), 694u);
    }
    EXPECT_EQ(ev[2].str(72), std::string(694, 'x'));
    EXPECT_TRUE(std::regex_match(ev[3].str(72), std::regex(kPrefix + "x+"))) << ev[3].str(72);

    EXPECT_EQ(ev[4].type, static_cast<unsigned>(EVT_NOTIFY_VV));
    EXPECT_EQ(ev[4].severity, 3u);
    EXPECT_EQ(ev[4].u32(48), 77u);
    EXPECT_EQ(ev[4].str(52), "a-volume-name-of-forty-characte");
    EXPECT_EQ(ev[4].u32(84), 9u);
    EXPECT_EQ(ev[4].str(88), "dom");
    EXPECT_TRUE(std::regex_match(ev[4].str(120), std::regex(kPrefix + "grew by 3"))) << ev[4].str(120);
    EXPECT_EQ(ev[4].len, 120 + ev[4].str(120).size() + 1);

    EXPECT_EQ(ev[5].type, static_cast<unsigned>(EVT_CODING_BUG));
    EXPECT_EQ(ev[5].severity, 3u);
    EXPECT_EQ(ev[5].evt_class, 128u);
    EXPECT_EQ(ev[5].u32(64), static_cast<unsigned>(COMP_SW_SYSTEM));
    EXPECT_TRUE(std::regex_match(ev[5].str(72), std::regex(kPrefix + "coding bug in f\\.c line 7: boom 3")))
        << ev[5].str(72);
}

TEST(EvtCompPrintf, ComponentTypesOutOfRangePanic) {
    EXPECT_DEATH((report_to_stderr(), evt_comp_printf_options(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP,
                                                              COMP_LAST, 0, 0, 0, 0, 0, "x")),
                 assertion_report("(ctype >= COMP_UNDEFINED) && (ctype < COMP_LAST)", "evt_text"));
    EXPECT_DEATH((report_to_stderr(), evt_comp_printf_options(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP, 0, 0,
                                                              -1, 0, 0, 0, "x")),
                 assertion_report("(cont_type >= COMP_UNDEFINED) && (cont_type < COMP_LAST)", "evt_text"));
}

TEST(EvtCodingBug, FatalSeverityPanicsAfterPosting) {
    if (inside()) {
        em_init();
        EXPECT_DEATH((report_to_stderr(), qel_coding_bug(EVT_SEV_FATAL, "g.c", 12, "lost %s", "it")),
                     "coding bug in g\\.c line 12: lost it.*PANIC \\[pid: [0-9]+, thread: [0-9]+\\]: lost it\n");
        return;
    }
    auto ev = shown();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, static_cast<unsigned>(EVT_CODING_BUG));
    EXPECT_EQ(ev[0].severity, 0u);
}

TEST(EvtPname, NameOfThisProcessCachedOnce) {
    char* const saved = pname;
    pname = nullptr;
    evt_get_pname(getpid());
    ASSERT_NE(pname, nullptr);
    EXPECT_STREQ(pname, "evt_text_test");
    evt_get_pname(1);  // filled: kept
    EXPECT_STREQ(pname, "evt_text_test");
    pname = nullptr;
    evt_get_pname(-5);  // no such process: empty, and kept as such
    EXPECT_STREQ(pname, "");
    pname = saved;
}

// ---- Component lists --------------------------------------------------------

TEST(EvtComponentList, BuildersFillAndStopWhenFull) {
    evt_component_info_t c;
    std::memset(&c, 0, sizeof c);
    add_container(&c, COMP_HW_NODE, 1);  // no component yet: nothing
    EXPECT_EQ(c.count, 0);
    add_component(&c, COMP_SW_PORT, 0x8b);
    add_container(&c, COMP_HW_NODE, 1);
    add_container_noid(&c, "cage1", COMP_HW_CAGE);
    add_named_container(&c, "sled", COMP_HW_CAGE_SLED, 4);
    add_container_typeonly(&c, COMP_SW_SYSTEM);
    add_container(&c, COMP_HW_DISK, 9);  // fifth container: nothing
    std::string long_name(300, 'n');
    add_component_noid(&c, long_name.c_str(), COMP_SW_VV);
    add_named_component(&c, "h", COMP_SW_HOST, 3);
    add_component_typeonly(&c, COMP_SW_OS);
    add_component(&c, COMP_SW_LD, 5);  // fifth component: nothing
    add_container(&c, COMP_HW_NODE, 2);

    ASSERT_EQ(c.count, 4);
    const component_info_t& port = c.components[0];
    EXPECT_EQ(port.component.type, COMP_SW_PORT);
    EXPECT_EQ(port.component.id_specified, 1);
    EXPECT_EQ(port.component.id, 0x8bu);
    EXPECT_STREQ(port.component.name, "");
    ASSERT_EQ(port.count, 4);
    struct {
        component_type_t type;
        int id_specified;
        qel_u64 id;
        const char* name;
    } want[] = {{COMP_HW_NODE, 1, 1, ""}, {COMP_HW_CAGE, 0, 0, "cage1"}, {COMP_HW_CAGE_SLED, 1, 4, "sled"},
                {COMP_SW_SYSTEM, 0, 0, ""}};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(port.containers[i].type, want[i].type);
        EXPECT_EQ(port.containers[i].id_specified, want[i].id_specified);
        EXPECT_EQ(port.containers[i].id, want[i].id);
        EXPECT_STREQ(port.containers[i].name, want[i].name);
    }
    EXPECT_EQ(std::strlen(c.components[1].component.name), 255u);
    EXPECT_EQ(c.components[1].component.id_specified, 0);
    EXPECT_STREQ(c.components[2].component.name, "h");
    EXPECT_EQ(c.components[2].component.id, 3u);
    EXPECT_EQ(c.components[3].component.type, COMP_SW_OS);
    EXPECT_EQ(c.components[3].count, 1);  // the last container went to the last component
}

TEST(EvtComponentList, ConditionalFormsPickNameAndId) {
    constexpr qel_u64 kNone = ~0ull;
    struct {
        const char* nm;
        qel_u64 id;
        int id_specified;
        const char* name;
    } cases[] = {
        {"vol", 4, 1, "vol"}, {"vol", kNone, 0, "vol"}, {"", 4, 1, ""},          {"(NULL)", 4, 1, ""},
        {nullptr, 4, 1, ""},  {"", kNone, 0, ""},       {"(NULL)", kNone, 0, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.nm ? k.nm : "null") + " " + std::to_string(k.id));
        evt_component_info_t c;
        std::memset(&c, 0x5a, sizeof c);
        c.count = 0;
        cond_add_component_info(&c, k.nm, k.id, COMP_SW_VV, kNone);
        cond_add_container_info(&c, k.nm, k.id, COMP_SW_DOMAIN, kNone);
        ASSERT_EQ(c.count, 1);
        ASSERT_EQ(c.components[0].count, 1);
        for (const component_t* x : {&c.components[0].component, &c.components[0].containers[0]}) {
            EXPECT_EQ(x->id_specified, k.id_specified);
            EXPECT_EQ(x->id, k.id_specified ? k.id : 0);
            EXPECT_STREQ(x->name, k.name);
        }
        EXPECT_EQ(c.components[0].containers[0].type, COMP_SW_DOMAIN);
    }
}

}  // namespace
