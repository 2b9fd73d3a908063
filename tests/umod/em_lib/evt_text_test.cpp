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

#include "death_report.h"
#include "evt.h"
#include "evt_catalogue.h"
#include "evt_text.h"
#include "queue_view.h"
#include "sim/testing/sim_cluster.h"

namespace {

using evtq::Shown;
using qelsim::testing::SimCluster;

// Posts formatted events and renders event records as text, checking both down to byte offsets. A
// case that needs the queue runs its body twice: inside() is true in the run within the simulated
// node, which posts and returns, and false in the outer run, which then reads the queue through
// shown() and checks the records. Cases that need no queue build component lists with ListBuilder,
// or raw records with Record, and hand them to the renderers. The cluster is a function-local
// static, made at first use and shared by the cases of this process, so a setting changed on it
// has to be put back.
SimCluster& cluster() {
    static SimCluster c(0x3);
    return c;
}

// The subsystem controller case spells this number out in its configuration keys, so the two must
// change together.
constexpr int kNode = 1;

// Runs the current case inside node kNode on an empty queue; true when this
// is the inside run.
bool inside() { return evtq::run_inside(cluster(), kNode); }

std::vector<Shown> shown() { return evtq::shown(cluster(), kNode); }

using evtq::assertion_report;
using evtq::report_to_stderr;

// The process-name prefix of a formatted event posted by this test program.
const std::string kPrefix = "\\(evt_text_test : [0-9]+\\) ";

// ---- Formatted posts --------------------------------------------------------

TEST(EvtCompPrintf, RecordFields) {
    // Longer than a whole record, so posts 3 and 4 must both be cut.
    const std::string x2000(2000, 'x');
    if (inside()) {
        em_init();
        // Googletest allows one stdout capture at a time, so each CaptureStdout here is closed by
        // its GetCapturedStdout before the next one opens.
        testing::internal::CaptureStdout();
        // 1: plain, type 3 becomes 4, nothing printed
        EXPECT_EQ(evt_comp_printf_options(EVT_SEV_MAJOR, EVT_NOTIFY_CLASS, EVT_NOTIFY, COMP_SW_PORT, 0x8b,
                                          COMP_HW_NODE, 1, 0, 0, "hello %d", 5),
                  EM_SUCCESS);
        // The capture ends before the check, so that a failure message reaches the real console
        // instead of the captured text.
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
        // Closes the capture opened before post 3 and drops what posts 3 to 6 printed; their
        // records are what counts.
        testing::internal::GetCapturedStdout();
        return;
    }
    // From here on it is the outer run, reading what the inside run left in the queue.
    auto ev = shown();
    // An ASSERT, because the checks below index ev[0] to ev[5] and must not run on a shorter list.
    ASSERT_EQ(ev.size(), 6u);

    EXPECT_EQ(ev[0].type, 4u);
    EXPECT_EQ(ev[0].severity, 2u);
    EXPECT_EQ(ev[0].evt_class, 128u);
    // Layout of a component record as read here: component id at 48, container id at 56, component
    // type at 64, container type at 68, text from 72.
    EXPECT_EQ(ev[0].u64(48), 0x8bu);
    EXPECT_EQ(ev[0].u64(56), 1u);
    EXPECT_EQ(ev[0].u32(64), static_cast<unsigned>(COMP_SW_PORT));
    EXPECT_EQ(ev[0].u32(68), static_cast<unsigned>(COMP_HW_NODE));
    EXPECT_EQ(ev[0].str(72), "hello 5");
    // The length counts the terminator: 72 bytes before the text, 7 for "hello 5" and 1 for the
    // null make 80.
    EXPECT_EQ(ev[0].len, 72u + 7 + 1);

    EXPECT_EQ(ev[1].type, 169u);
    EXPECT_EQ(ev[1].evt_class, 2u);
    EXPECT_EQ(ev[1].u32(64), static_cast<unsigned>(COMP_SW_OS));
    EXPECT_TRUE(std::regex_match(ev[1].str(72), std::regex(kPrefix + "update done"))) << ev[1].str(72);
    // The number in the prefix varies in width, so the expected length is worked out from the text
    // itself.
    EXPECT_EQ(ev[1].len, 72 + ev[1].str(72).size() + 1);

    for (int i : {2, 3}) {
        SCOPED_TRACE(i);
        // 767 is the largest length seen here: 72 bytes before the text, 694 characters and the
        // terminator, which is byte 766, the last one.
        EXPECT_EQ(ev[i].len, 767u);
        EXPECT_EQ(ev[i].byte(766), 0);
        EXPECT_EQ(ev[i].str(72).size(), 694u);
    }
    EXPECT_EQ(ev[2].str(72), std::string(694, 'x'));
    // The prefix counts towards the same 694 characters, so fewer x's survive than in the record
    // without it.
    EXPECT_TRUE(std::regex_match(ev[3].str(72), std::regex(kPrefix + "x+"))) << ev[3].str(72);

    EXPECT_EQ(ev[4].type, static_cast<unsigned>(EVT_NOTIFY_VV));
    EXPECT_EQ(ev[4].severity, 3u);
    EXPECT_EQ(ev[4].u32(48), 77u);
    // The name field runs from 52 to 84, that is 32 bytes, so the 40-character name keeps 31
    // characters and a terminator.
    EXPECT_EQ(ev[4].str(52), "a-volume-name-of-forty-characte");
    EXPECT_EQ(ev[4].u32(84), 9u);
    EXPECT_EQ(ev[4].str(88), "dom");
    // The domain name has 32 bytes as well, from 88 to 120, which puts the text at 120 instead of
    // 72. The prefix is there although the call has no flag for it.
    EXPECT_TRUE(std::regex_match(ev[4].str(120), std::regex(kPrefix + "grew by 3"))) << ev[4].str(120);
    EXPECT_EQ(ev[4].len, 120 + ev[4].str(120).size() + 1);

    EXPECT_EQ(ev[5].type, static_cast<unsigned>(EVT_CODING_BUG));
    EXPECT_EQ(ev[5].severity, 3u);
    EXPECT_EQ(ev[5].evt_class, 128u);
    EXPECT_EQ(ev[5].u32(64), static_cast<unsigned>(COMP_SW_SYSTEM));
    EXPECT_TRUE(std::regex_match(ev[5].str(72), std::regex(kPrefix + "coding bug in f\\.c line 7: boom 3")))
        << ev[5].str(72);
}

// Both ends of the range are tried: COMP_LAST is the first value too high for the component, and
// -1 lies below COMP_UNDEFINED for the container. The comma expression runs report_to_stderr()
// first in the death-test child, so that the assertion text lands where EXPECT_DEATH looks.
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
        // Only the death-test child panics; this process goes on and returns. The child's post
        // must therefore outlive the child for the outer run to find it, which also shows that
        // posting comes before the panic. The panic line repeats the bare message, without file
        // and line.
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
    // pname is shared by the whole process, so its value is kept aside while the case empties and
    // refills it.
    char* const saved = pname;
    // A null pointer means the name has not been looked up yet; an empty string counts as a
    // result.
    pname = nullptr;
    evt_get_pname(getpid());
    ASSERT_NE(pname, nullptr);
    EXPECT_STREQ(pname, "evt_text_test");
    evt_get_pname(1);  // filled: kept
    EXPECT_STREQ(pname, "evt_text_test");
    pname = nullptr;
    evt_get_pname(-5);  // no such process: empty, and kept as such
    EXPECT_STREQ(pname, "");
    // Without this, later cases in the process would be left with the empty name from the failed
    // lookup.
    pname = saved;
}

// ---- Component lists --------------------------------------------------------

TEST(EvtComponentList, BuildersFillAndStopWhenFull) {
    evt_component_info_t c;
    // The builders append at the position given by count, so a list has to start with its count at
    // zero.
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
    // A container goes to the component added last. The fifth component was dropped, so this one
    // lands on the fourth, COMP_SW_OS.
    add_container(&c, COMP_HW_NODE, 2);

    ASSERT_EQ(c.count, 4);
    const component_info_t& port = c.components[0];
    EXPECT_EQ(port.component.type, COMP_SW_PORT);
    EXPECT_EQ(port.component.id_specified, 1);
    EXPECT_EQ(port.component.id, 0x8bu);
    EXPECT_STREQ(port.component.name, "");
    ASSERT_EQ(port.count, 4);
    // One row for each container builder, in the order called: id only, name only, name and id,
    // type only. What a builder is not given reads back as zero or an empty name.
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
    // The 300-character name is cut to 255 characters plus the terminator.
    EXPECT_EQ(std::strlen(c.components[1].component.name), 255u);
    EXPECT_EQ(c.components[1].component.id_specified, 0);
    EXPECT_STREQ(c.components[2].component.name, "h");
    EXPECT_EQ(c.components[2].component.id, 3u);
    EXPECT_EQ(c.components[3].component.type, COMP_SW_OS);
    EXPECT_EQ(c.components[3].count, 1);  // the last container went to the last component
}

TEST(EvtComponentList, ConditionalFormsPickNameAndId) {
    // The value the caller declares to mean "no id"; it is passed as the last argument of both
    // conditional calls.
    constexpr qel_u64 kNone = ~0ull;
    // A null pointer, an empty string and the text "(NULL)" all count as no name. With neither
    // name nor id the entry is still added, carrying its type alone.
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
        // Garbage instead of zeros, with only count set right, shows that the builders write each
        // field checked below themselves, including the new component's own container count.
        std::memset(&c, 0x5a, sizeof c);
        c.count = 0;
        cond_add_component_info(&c, k.nm, k.id, COMP_SW_VV, kNone);
        cond_add_container_info(&c, k.nm, k.id, COMP_SW_DOMAIN, kNone);
        ASSERT_EQ(c.count, 1);
        ASSERT_EQ(c.components[0].count, 1);
        for (const component_t* x : {&c.components[0].component, &c.components[0].containers[0]}) {
            EXPECT_EQ(x->id_specified, k.id_specified);
            // A missing id is stored as 0, not as the kNone value that was passed in.
            EXPECT_EQ(x->id, k.id_specified ? k.id : 0);
            EXPECT_STREQ(x->name, k.name);
        }
        EXPECT_EQ(c.components[0].containers[0].type, COMP_SW_DOMAIN);
    }
}

// ---- Component text ---------------------------------------------------------

struct ListBuilder {
    evt_component_info_t c;
    ListBuilder() { std::memset(&c, 0, sizeof c); }
    std::string text(int parseable) const {
        // The '#' filling makes a missing terminator visible, as the returned string would run on
        // into the filling.
        std::vector<char> buf(EVT_STR_BUFLEN, '#');
        evt_component_list_to_str(&c, buf.data(), parseable);
        return buf.data();
    }
};

TEST(EvtComponentText, IdsByComponentType) {
    // A port id splits into node, four bits of slot and three bits of port: (1 << 7) | (2 << 3) |
    // 3 prints 1:2:3. 0xFFFC is an exception, since that split would give 511:15:4. For a
    // subsystem instance the top byte selects the form: 1 and 2 print the three low hex digits as
    // DIMM1.2.3, while 3 prints the low 24 bits in decimal, 0x123456 as 1193046. The second cage
    // argument prints one lower, 1 as 0, and is left out when 0.
    struct {
        component_type_t type;
        qel_u64 id;
        const char* text;
        const char* parseable;
    } cases[] = {
        {COMP_SW_PORT, (1 << 7) | (2 << 3) | 3, "Port 1:2:3", "sw_port:1:2:3"},
        {COMP_SW_PORT, 0xFFFC, "Port 253:-7:-8", "sw_port:253:-7:-8"},
        {COMP_SW_PORT, 0x3FF, "Port 7:15:7", "sw_port:7:15:7"},
        {COMP_HW_DISK, 0x5000C500ABCDEF01ull, "Disk 5000C500ABCDEF01", "hw_disk:5000C500ABCDEF01"},
        {COMP_HW_DISK, 0x1F, "Disk 000000000000001F", "hw_disk:000000000000001F"},
        // Outside the platform with subsystem controllers: DIMM positions.
        {COMP_HW_SUBSYS_INSTANCE, (1u << 24) | 0x123, "Subsystem Instance DIMM1.2.3",
         "hw_subsys_instance:DIMM1.2.3"},
        {COMP_HW_SUBSYS_INSTANCE, (2u << 24) | 0x045, "Subsystem Instance DIMM0.4.5",
         "hw_subsys_instance:DIMM0.4.5"},
        {COMP_HW_SUBSYS_INSTANCE, (3u << 24) | 0x123456, "Subsystem Instance 1193046",
         "hw_subsys_instance:1193046"},
        {COMP_SW_CAGE_SLED, evt_cage_pos_id(-6, 1, 2, 3), "Cage Sled Service N/A", "sw_cage_sled:N/A"},
        {COMP_SW_CAGE_SLED, evt_cage_pos_id(3, 1, 4, 5), "Cage Sled Service 3:0.4:5", "sw_cage_sled:3:0.4:5"},
        {COMP_SW_CAGE_SLED, evt_cage_pos_id(3, 2, 4, 5), "Cage Sled Service 3:1.4:5", "sw_cage_sled:3:1.4:5"},
        {COMP_SW_CAGE_SLED, evt_cage_pos_id(3, 0, 4, 5), "Cage Sled Service 3:4:5", "sw_cage_sled:3:4:5"},
        {COMP_SW_VV, 42, "Virtual Volume 42", "sw_vv:42"},
        {COMP_SW_VV, ~0ull, "Virtual Volume -1", "sw_vv:-1"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        // A fresh list for each row, so the text holds one component and no separator.
        ListBuilder b;
        add_component(&b.c, k.type, k.id);
        EXPECT_EQ(b.text(0), k.text);
        EXPECT_EQ(b.text(1), k.parseable);
    }
    // The subsystem device is named by its subsystem.
    ListBuilder dev;
    add_component(&dev.c, COMP_HW_SUBSYS_DEV, 1);
    // The expected name is taken from the catalogue's own converter table, so this checks that the
    // converter is used, not how the name is worded.
    EXPECT_EQ(dev.text(0), std::string("Subsystem Device ") + enum_to_str_table[CONVT_SUBSYS_ID - 16](1));
}

TEST(EvtComponentText, NamesContainersAndSeparators) {
    ListBuilder empty;
    EXPECT_EQ(empty.text(0), "Undefined");
    EXPECT_EQ(empty.text(1), "Undefined");

    ListBuilder b;
    add_named_component(&b.c, "vol", COMP_SW_VV, 42);
    add_container(&b.c, COMP_HW_CAGE, 1);
    add_container_noid(&b.c, "dom", COMP_SW_DOMAIN);
    add_component_noid(&b.c, "host one", COMP_SW_HOST);
    add_component_typeonly(&b.c, COMP_HW_NODE);
    add_container_typeonly(&b.c, COMP_SW_SYSTEM);
    // Containers print before their component, the last added first: cage then domain were added,
    // and the domain leads. A comma joins the parts of one component and a semicolon parts the
    // components; the parseable form drops the blanks after them but keeps the one inside "host
    // one".
    EXPECT_EQ(b.text(0), "Domain dom, Cage 1, Virtual Volume 42(vol); Host host one; System, Node");
    EXPECT_EQ(b.text(1), "sw_domain:dom,hw_cage:1,sw_vv:42:vol;sw_host:host one;sw_system,hw_node");
}

TEST(EvtComponentText, SubsystemControllersOnTheirPlatform) {
    if (!qelsim::testing::inside_node()) {
        // The series has to be set before the node run starts, so this case calls the run function
        // itself instead of using inside(). An empty string from set() means success.
        ASSERT_EQ(cluster().set("memdecode.node.1.system_series", "22"), "");
        auto r = qelsim::testing::run_current_test_in_node(cluster(), kNode);
        // Put back before the run's result is looked at, so that a failing run does not leave the
        // changed series to later cases.
        EXPECT_EQ(cluster().set("memdecode.node.1.system_series", "10"), "");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return;
    }
    em_init();
    EXPECT_EQ(is_ilda(), 1);
    ListBuilder b;
    add_component(&b.c, COMP_HW_SUBSYS_INSTANCE, (1u << 24) | 0x123);
    add_component(&b.c, COMP_HW_SUBSYS_INSTANCE, (2u << 24) | 0x145);
    add_component(&b.c, COMP_HW_SUBSYS_INSTANCE, (5u << 24) | 0x145);
    // On this platform the same ids read differently: 0x123 under top byte 1 gives CC 2:3 from its
    // two low hex digits, and 0x145 under 2 gives DC 4:5. An unknown top byte falls back to
    // decimal, 0x145 being 325.
    EXPECT_EQ(b.text(0), "Subsystem Instance CC 2:3; Subsystem Instance DC 4:5; Subsystem Instance 325");
}

// ---- Renderings -------------------------------------------------------------

// A record of exactly `len` bytes, so that a read past it is caught by the
// address sanitizer.
struct Record {
    std::vector<std::uint8_t> bytes;
    explicit Record(const std::vector<std::uint8_t>& b) : bytes(b) {}
    // The buffer is never smaller than evt_t, as the header fields are written through it, but
    // total_len keeps the length asked for. The rest is zero, so fields a case does not set read
    // as 0 or empty.
    Record(qel_u32 type, qel_u32 len, qel_u32 severity = EVT_SEV_INFO, qel_u32 evt_class = EVT_NOTIFY_CLASS)
        : bytes(len < sizeof(evt_t) ? sizeof(evt_t) : len, 0) {
        evt()->type = type;
        evt()->total_len = len;
        evt()->severity = severity;
        evt()->evt_class = static_cast<qel_u16>(evt_class);
    }
    // The pointer is taken from the vector at each call, so a copied Record points to its own
    // bytes.
    evt_t* evt() { return reinterpret_cast<evt_t*>(bytes.data()); }
    // Views the same bytes as a concrete record type; the caller must have asked for a length that
    // covers the fields it touches.
    template <typename T>
    T* as() {
        return reinterpret_cast<T*>(bytes.data());
    }
    std::string render(void (*fn)(evt_t*, char*)) {
        std::vector<char> buf(EVT_STR_BUFLEN, '#');
        fn(evt(), buf.data());
        return buf.data();
    }
    std::string components(int parseable) {
        std::vector<char> buf(EVT_STR_BUFLEN, '#');
        evt_get_component_info_str(evt(), buf.data(), parseable);
        return buf.data();
    }
};

Record comp_str(qel_u32 type, const std::string& text, int ctype = COMP_SW_PORT, qel_u64 cid = 0x8b,
                int cont_type = COMP_HW_NODE, qel_u64 cont_id = 1) {
    // The text starts at 72, so "abc" makes a record of 72 + 3 + 1 = 76 bytes that ends right at
    // the terminator.
    Record r(type, static_cast<qel_u32>(72 + text.size() + 1));
    auto* c = r.as<evt_comp_str_t>();
    c->component_type = ctype;
    c->component_id = cid;
    c->container_type = cont_type;
    c->container_id = cont_id;
    std::memcpy(c->str, text.c_str(), text.size() + 1);
    return r;
}

TEST(EvtRender, FullTextIsOneCleanLine) {
    struct {
        // A final newline is dropped, an inner one becomes '-', and a tab, 0x7f or a byte above
        // ASCII becomes '~'.
        std::string text, full;
    } cases[] = {
        {"a\nb\n", "a-b"},
        {"one line\n", "one line"},
        {"\n", ""},
        {"tab\there\x7f\xe9", "tab~here~~"},
        {"no newline", "no newline"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.full);
        Record r = comp_str(EVT_NOTIFY_COMP, k.text);
        EXPECT_EQ(r.render(evt_type_data_to_string), k.full);
        // Rendered after the full text from the same record, so it also shows that cleaning works
        // on the output and leaves the record alone.
        EXPECT_EQ(r.render(evt_type_data_to_alert_string), k.text);  // the alert text is left as it is
    }
}

TEST(EvtRender, CatalogueRowsGolden) {
    std::string long_text(100, 'z');
    Record notify = comp_str(EVT_NOTIFY_COMP, "Applying QEL software version 3.2.1\n");
    // Container type 0 prints no container at all, whereas component id 0 is a real id and prints
    // as "System Manager 0".
    Record update = comp_str(EVT_SOFTWARE_UPDATE, "Applying QEL software version 3.2.1\n", COMP_SW_SYSMGR, 0, 0, 0);
    Record bug = comp_str(EVT_CODING_BUG, "(upd : 12) coding bug in f.c line 7: boom\n", COMP_SW_SYSTEM, 0, 0, 0);
    Record longer = comp_str(EVT_NOTIFY_COMP, long_text, 0, 0, 0, 0);

    // The text of this type starts at 120, and "grew", its newline and the terminator take the 6
    // bytes added.
    Record vv(EVT_NOTIFY_VV, 120 + 6);
    auto* v = vv.as<evt_notify_vv_str_t>();
    v->nv_vv_id = 77;
    std::strcpy(v->nv_vv_name, "vol77");
    v->nv_domain_id = 9;
    std::strcpy(v->nv_domain_name, "dom");
    std::strcpy(v->str, "grew\n");

    struct {
        Record* r;
        const char* full;
        const char* comps;
        const char* parseable;
    } cases[] = {
        {&notify, "Applying QEL software version 3.2.1", "Node 1, Port 1:1:3", "hw_node:1,sw_port:1:1:3"},
        {&update, "Applying QEL software version 3.2.1", "System Manager 0", "sw_sysmgr:0"},
        {&bug, "(upd : 12) coding bug in f.c line 7: boom", "System 0", "sw_system:0"},
        {&vv, "grew", "Virtual Volume 77(vol77); Domain 9(dom)", "sw_vv:77:vol77;sw_domain:9:dom"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.full);
        EXPECT_EQ(k.r->render(evt_type_data_to_string), k.full);
        EXPECT_EQ(k.r->render(evt_type_data_to_short_string), k.full);
        EXPECT_EQ(k.r->render(evt_type_data_to_xml), "");
        EXPECT_EQ(k.r->components(0), k.comps);
        EXPECT_EQ(k.r->components(1), k.parseable);
    }
    // The short form stops at 63 characters; the rows above are shorter and come out the same in
    // both forms.
    EXPECT_EQ(longer.render(evt_type_data_to_short_string), std::string(63, 'z'));
    EXPECT_EQ(longer.components(0), "Undefined");

    // Object events: the component text and what happened to it.
    struct {
        qel_u32 type;
        const char* name;
        int id_given;
        const char* full;
    } objs[] = {
        {EVT_NEW_OBJ, "vol12", 1, "Domain 3, Virtual Volume 12(vol12) added"},
        {EVT_REMOVED_OBJ, "", 1, "Domain 3, Virtual Volume 12 removed"},
        {EVT_CHANGED_OBJ_CONF, "vol12", 0, "Domain 3, Virtual Volume vol12 modified"},
    };
    for (const auto& k : objs) {
        SCOPED_TRACE(k.full);
        Record o(k.type, sizeof(evt_obj_t));
        auto* x = o.as<evt_obj_t>();
        x->component_type = COMP_SW_VV;
        x->component_id = 12;
        // With the flag at 0 the stored id 12 is ignored and the name takes its place; with the
        // flag at 1 and an empty name, the id stands alone.
        x->component_id_specified = k.id_given;
        std::strcpy(x->component_name, k.name);
        x->container_type1 = COMP_SW_DOMAIN;
        x->container_id1 = 3;
        EXPECT_EQ(o.render(evt_type_data_to_string), k.full);
    }
}

TEST(EvtRender, ReadsStayInsideTheRecord) {
    // Shorter than its payload's start, longer than any record, and a text
    // without its terminator: each renders from what the record holds.
    Record shorter(EVT_NOTIFY_COMP, 60);
    Record huge(EVT_NOTIFY_COMP, 48);
    // The header now claims 5000 bytes while the buffer is far smaller, so the length field cannot
    // be used as it is.
    huge.evt()->total_len = 5000;
    Record unterminated = comp_str(EVT_NOTIFY_COMP, "abc");
    // Overwrites the terminator, the last byte of the record, so the text can end only by the
    // record length: "abcd".
    unterminated.bytes.back() = 'd';
    Record wild_type = comp_str(9999, "abc");
    // The rendered texts are not compared in this loop; it is there to make each function read the
    // odd records. A record must still count as a duplicate of itself.
    for (Record* r : {&shorter, &huge, &unterminated, &wild_type}) {
        for (auto fn : {evt_type_data_to_string, evt_type_data_to_alert_string, evt_type_data_to_short_string,
                        evt_type_data_to_xml})
            r->render(fn);
        r->components(0);
        EXPECT_EQ(evt_is_duplicate_alert(r->evt(), r->evt()), 1);
    }
    EXPECT_EQ(shorter.render(evt_type_data_to_string), "");
    EXPECT_EQ(huge.render(evt_type_data_to_string), "");
    EXPECT_EQ(unterminated.render(evt_type_data_to_string), "abcd");
    EXPECT_EQ(wild_type.render(evt_type_data_to_string), "Binary data");
}

TEST(EvtRender, DuplicateAlerts) {
    Record a = comp_str(EVT_NOTIFY_COMP, "same text");
    Record b = comp_str(EVT_NOTIFY_COMP, "same text");
    Record other_byte = comp_str(EVT_NOTIFY_COMP, "same texT");
    Record other_type = comp_str(EVT_SOFTWARE_UPDATE, "same text");
    EXPECT_EQ(evt_is_duplicate_alert(a.evt(), a.evt()), 1);
    EXPECT_EQ(evt_is_duplicate_alert(a.evt(), b.evt()), 1);
    EXPECT_EQ(evt_is_duplicate_alert(a.evt(), other_byte.evt()), 0);
    EXPECT_EQ(evt_is_duplicate_alert(a.evt(), other_type.evt()), 0);
}

// Runs in the death-test child: a private /etc holding the developer marker,
// and the report (standard output) sent to the stream the death test reads.
void become_developer_node() {
    // The private mount namespace comes first, and remounting the tree as private keeps the tmpfs
    // from spreading to the host's /etc. The steps need mount privileges. If one fails, the child
    // exits without the expected report, and the death test fails.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("evt_text", "/etc", "tmpfs", 0, nullptr) != 0 || mkdir("/etc/orin", 0755) != 0) {
        std::fprintf(stderr, "cannot set up a private /etc\n");
        std::_Exit(97);
    }
    FILE* f = std::fopen(EVT_DEVELOPER_FILE, "w");
    if (f == nullptr) std::_Exit(98);
    std::fclose(f);
    report_to_stderr();
}

TEST(EvtRender, BadByteIsACodingBugInDeveloperMode) {
    if (inside()) {
        // The literal is split because \x01b would be read as the single hex escape 0x1b.
        Record r = comp_str(EVT_NOTIFY_COMP, "a\x01" "b\n");
        // Outside developer mode the text is only cleaned.
        em_init();
        EXPECT_EQ(r.render(evt_type_data_to_string), "a~b");
        // A coding bug's own text is never reported again.
        Record bug = comp_str(EVT_CODING_BUG, "a\x01" "b");
        // Set by hand in this process, so that a repeated report would show up as an extra record
        // in the outer run's count.
        in_developer_mode = 1;
        EXPECT_EQ(bug.render(evt_type_data_to_string), "a~b");
        in_developer_mode = 0;
        // The child clears mod_p_init so that em_producer_init() does its work again after
        // em_init() and finds the developer marker. The cleaned text is expected three times: on
        // its own, in the posted coding bug and in the panic.
        EXPECT_DEATH(
            {
                become_developer_node();
                mod_p_init = 0;
                em_producer_init();
                r.render(evt_type_data_to_string);
            },
            "event type evt_notify_comp has 0x01 byte in string: a~b\n.*coding bug in evt_render line [0-9]+: "
            "event type evt_notify_comp has 0x01 byte in string: a~b.*PANIC \\[pid: [0-9]+, thread: [0-9]+\\]: "
            "event type evt_notify_comp has 0x01 byte in string: a~b\n");
        return;
    }
    auto ev = shown();
    // The one record comes from the death-test child; the two renderings before it posted nothing.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, static_cast<unsigned>(EVT_CODING_BUG));
    // The severity stays at 3, as for a minor event, although developer mode makes the report end
    // in a panic.
    EXPECT_EQ(ev[0].severity, 3u);
    EXPECT_TRUE(std::regex_search(ev[0].str(72), std::regex("evt_render line [0-9]+: event type evt_notify_comp has "
                                                            "0x01 byte in string: a~b$")))
        << ev[0].str(72);
}

}  // namespace
