// The event type catalogue: its self-check, the rows that shape the rest,
// the name lookups, the XML lists, the payload families against golden texts
// and the duplicate tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../kmod/osdep/user/capture.h"
#include "evt.h"
#include "evt_catalogue.h"
#include "evt_text.h"
#include "jbod_evt.h"
#include "queue_view.h"
#include "sim/testing/sim_cluster.h"

namespace {

// A record of exactly total_len bytes on the heap, so that a read past its
// end shows under the address sanitizer.
struct Rec {
    std::unique_ptr<char[]> mem;
    // The buffer is never smaller than the event header, so filling in the header stays inside it
    // even for a shorter len, while total_len still states the length asked for. The () after
    // new[] zeroes the memory, so fields a test leaves alone read as 0 and string fields as empty.
    explicit Rec(qel_u32 len, qel_u32 type, int sev = EVT_SEV_INFO, int cls = EVT_NOTIFY_CLASS)
        : mem(new char[len < sizeof(evt_t) ? sizeof(evt_t) : len]()) {
        evt_t* e = get();
        e->severity = static_cast<qel_u32>(sev);
        e->evt_class = static_cast<qel_u16>(cls);
        e->type = type;
        e->total_len = len;
    }
    evt_t* get() const { return reinterpret_cast<evt_t*>(mem.get()); }
    template <class T>
    T* as() const { return reinterpret_cast<T*>(mem.get()); }
    char* at(size_t off) const { return mem.get() + off; }
};

// The conversion functions take no buffer length, so the caller must provide EVT_STR_BUFLEN bytes.
// The result is copied into a string up to its terminator.
std::string full(evt_t* e) {
    std::vector<char> buf(EVT_STR_BUFLEN);
    evt_type_data_to_string(e, buf.data());
    return buf.data();
}

std::string short_text(evt_t* e) {
    std::vector<char> buf(EVT_STR_BUFLEN);
    evt_type_data_to_short_string(e, buf.data());
    return buf.data();
}

std::string xml(evt_t* e) {
    std::vector<char> buf(EVT_STR_BUFLEN);
    evt_type_data_to_xml(e, buf.data());
    return buf.data();
}

// parseable picks between two spellings of the same components: 0 gives the readable one, as in
// Port 1:2:3, and 1 the one for programs, as in sw_port:1:2:3.
std::string comps(evt_t* e, int parseable = 0) {
    std::vector<char> buf(EVT_STR_BUFLEN);
    evt_get_component_info_str(e, buf.data(), parseable);
    return buf.data();
}

// The length is the offset of the text plus the text and its terminator, not the size of the
// struct, so the record has no spare bytes at its end in which an overrun could hide.
Rec comp_str(qel_u32 type, int ctype, qel_u64 cid, int cont_type, qel_u64 cont_id,
             const std::string& text) {
    Rec r(static_cast<qel_u32>(offsetof(evt_comp_str_t, str) + text.size() + 1), type);
    auto* p = r.as<evt_comp_str_t>();
    p->component_type = ctype;
    p->component_id = cid;
    p->container_type = cont_type;
    p->container_id = cont_id;
    std::memcpy(p->str, text.c_str(), text.size() + 1);
    return r;
}

Rec free_text(qel_u32 type, const std::string& text) {
    Rec r(static_cast<qel_u32>(sizeof(evt_t) + text.size() + 1), type);
    std::memcpy(r.at(sizeof(evt_t)), text.c_str(), text.size() + 1);
    return r;
}

// The buffer starts with a text of its own, so an empty string afterwards shows that a passing
// check clears it rather than leaving it alone.
TEST(Catalogue, SelfCheckPasses) {
    char why[256] = "untouched";
    EXPECT_EQ(evt_catalogue_check(why, sizeof why), 0) << why;
    EXPECT_STREQ(why, "");
}

TEST(Catalogue, TellingRows) {
    struct Row {
        int type;
        const char* str;
        const char* desc;
        conv_data_to_str conv, shortf, xmlf;
        get_evt_compinfo comp;
        compare_evt cmp;
    };
    const Row rows[] = {
        {0, "evt_unknown", "Unknown event", def_conv, def_short_conv, def_xml_conv, def_comp_info,
         def_evt_compare},
        {3, "evt_notify", "Notification", str_to_str, def_short_conv, def_xml_conv, def_comp_info,
         def_evt_compare},
        {4, "evt_notify_comp", "Notification", comp_str_to_str, def_short_conv, def_xml_conv,
         comp_str_comp_info, memory_evt_compare},
        {5, "evt_notify_vv", "Notification", evt_vv_printf_to_str, def_short_conv, def_xml_conv,
         evt_vv_printf_comp_info, def_evt_compare},
        {64, "evt_new_obj", "Object added", obj_str, def_short_conv, def_xml_conv, obj_comp_info,
         def_evt_compare},
        {65, "evt_removed_obj", "Object removed", obj_str, def_short_conv, def_xml_conv,
         obj_comp_info, def_evt_compare},
        {66, "evt_changed_obj_conf", "Object config was modified", obj_str, def_short_conv,
         def_xml_conv, obj_comp_info, def_evt_compare},
        {67, "evt_comp_state_change", "Component state change", obj_statechange_str,
         obj_statechange_short_str, obj_statechange_xml, obj_statechange_comp_info,
         def_evt_compare},
        {169, "evt_software_update", "Software update occurred", comp_str_to_str, def_short_conv,
         def_xml_conv, comp_str_comp_info, def_evt_compare},
        {262, "evt_coding_bug", "Non-fatal coding bug has been uncovered", comp_str_to_str,
         def_short_conv, def_xml_conv, comp_str_comp_info, def_evt_compare},
        {370, "evt_prep_update", "prepare cluster for system update", evt_desc_to_str,
         def_short_conv, def_xml_conv, evt_desc_comp_info, def_evt_compare},
        {497, "evt_update_staged", "Update available", evt_desc_to_str, def_short_conv,
         def_xml_conv, evt_desc_comp_info, def_evt_compare},
        {498, "evt_update_status", "Update status", evt_desc_to_str, def_short_conv, def_xml_conv,
         evt_desc_comp_info, update_status_evt_compare},
        {519, "evt_last", "Invalid event", def_conv, def_short_conv, def_xml_conv, def_comp_info,
         def_evt_compare},
        {23, "evt_jbod_jtype", "Cage log event", jbodlog2str, def_short_conv, def_xml_conv,
         jbod_jtype_comp_info, def_evt_compare},
    };
    // The table is indexed by the type number itself, so a row inserted or dropped moves the ones
    // after it and fails here. The row for evt_comp_state_change, for example, has four functions
    // of its own but keeps the default comparison.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.type);
        const type_info_t& t = type_info_table[r.type];
        EXPECT_STREQ(t.type_str, r.str);
        EXPECT_STREQ(t.description, r.desc);
        EXPECT_EQ(t.evt_conv_fn, r.conv);
        EXPECT_EQ(t.short_conv_fn, r.shortf);
        EXPECT_EQ(t.xml_conv_fn, r.xmlf);
        EXPECT_EQ(t.get_compinfo_fn, r.comp);
        EXPECT_EQ(t.compare_evt_fn, r.cmp);
    }
}

// The telling rows rendered whole: full, short and XML texts and the
// components, on the records their producers post.
TEST(Catalogue, TellingRowsRender) {
    auto vv = [] {
        Rec r(static_cast<qel_u32>(offsetof(evt_notify_vv_str_t, str) + 6), EVT_NOTIFY_VV);
        auto* p = r.as<evt_notify_vv_str_t>();
        p->nv_vv_id = 7;
        std::strcpy(p->nv_vv_name, "v7");
        p->nv_domain_id = 1;
        std::strcpy(p->nv_domain_name, "d1");
        std::strcpy(p->str, "grown");
        return r;
    };
    auto obj = [](qel_u32 type) {
        Rec r(sizeof(evt_obj_t), type);
        auto* o = r.as<evt_obj_t>();
        o->component_type = COMP_SW_VV;
        o->component_id = 12;
        o->component_id_specified = 1;
        return r;
    };
    auto statechange = [] {
        Rec r(sizeof(evt_obj_statechange_t), EVT_COMP_STATE_CHANGE);
        auto* s = r.as<evt_obj_statechange_t>();
        s->sc_compstate = ES_NORMAL;
        s->sc_comptype = COMP_HW_NODE;
        s->sc_compid = 1;
        s->sc_flags = SC_COMPID_SPECIFIED;
        return r;
    };
    // Descriptor rows: 8-byte arguments from 48, texts padded to 8 bytes.
    auto prep = [] {
        Rec r(56, EVT_PREP_UPDATE);
        qel_u64 v = 1;
        std::memcpy(r.at(48), &v, 8);
        return r;
    };
    auto status = [] {
        // Two text arguments: 3.1.2 needs 6 bytes with its terminator and is padded to 8, so the
        // second text starts at 48 + 8 = 56 and the record ends at 64.
        Rec r(64, EVT_UPDATE_STATUS);
        std::strcpy(r.at(48), "3.1.2");
        std::strcpy(r.at(56), "done");
        return r;
    };
    struct Case {
        Rec rec;
        std::string full, shortf, xmlf, comps;
    };
    // The wording for value 1 comes from start_upgrade_enum_to_str, so this test fixes the
    // sentence around it and not the word itself. The short form holds at most 63 characters,
    // hence the substr below.
    const std::string prep_text = std::string(start_upgrade_enum_to_str(1)) + " system update";
    // Each case gives the record, then its full, short, XML and component texts; the XML text is
    // empty where the row uses def_xml_conv. Port id 11 prints as 0:1:3 because 11 is 0 * 128 + 1
    // * 8 + 3.
    Case cases[] = {
        {Rec(48, EVT_UNKNOWN), "Binary data", "Binary data", "", "Undefined"},
        {free_text(EVT_NOTIFY, "hello"), "hello", "hello", "", "Undefined"},
        {comp_str(EVT_NOTIFY_COMP, COMP_SW_PORT, 11, 0, 0, "up"), "up", "up", "", "Port 0:1:3"},
        {vv(), "grown", "grown", "", "Virtual Volume 7(v7); Domain 1(d1)"},
        {obj(EVT_NEW_OBJ), "Virtual Volume 12 added", "Virtual Volume 12 added", "",
         "Virtual Volume 12"},
        {obj(EVT_REMOVED_OBJ), "Virtual Volume 12 removed", "Virtual Volume 12 removed", "",
         "Virtual Volume 12"},
        {obj(EVT_CHANGED_OBJ_CONF), "Virtual Volume 12 modified", "Virtual Volume 12 modified", "",
         "Virtual Volume 12"},
        {statechange(), "Node 1 state change to Normal", "Node 1 Normal",
         "<ComponentStateChange>\n  <Component>hw_node:1</Component>\n  <State>Normal</State>\n"
         "</ComponentStateChange>\n",
         "Node 1"},
        {comp_str(EVT_SOFTWARE_UPDATE, COMP_SW_OS, 0, 0, 0, "installed 3.1.2"), "installed 3.1.2",
         "installed 3.1.2", "", "Operating System 0"},
        {comp_str(EVT_CODING_BUG, COMP_SW_SYSTEM, 0, 0, 0, "coding bug in a.c line 1: x"),
         "coding bug in a.c line 1: x", "coding bug in a.c line 1: x", "", "System 0"},
        {prep(), prep_text, prep_text.substr(0, 63), "", "Cluster Memory"},
        {Rec(48, EVT_UPDATE_STAGED), "An Update is Available", "An Update is Available", "",
         "Operating System"},
        {status(), "Update 3.1.2 done", "Update 3.1.2 done", "", "Operating System"},
        {Rec(48, EVT_LAST), "Binary data", "Binary data", "", "Undefined"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.rec.get()->type);
        EXPECT_EQ(full(c.rec.get()), c.full);
        EXPECT_EQ(short_text(c.rec.get()), c.shortf);
        EXPECT_EQ(xml(c.rec.get()), c.xmlf);
        EXPECT_EQ(comps(c.rec.get()), c.comps);
    }
}

TEST(Catalogue, FamiliesCoverTheirRows) {
    std::vector<bool> described(EVT_LAST + 1);
    // at() throws on a number outside the table, so a bad descriptor stops the test instead of
    // writing past the vector.
    for (const event_display_desc_t* d : display_desc_list) described.at(d->evd_num) = true;
    int mcu = 0, mcu_cmp = 0, desc = 0, comp = 0, shortf = 0, xmlf = 0;
    for (int i = 0; i <= EVT_LAST; i++) {
        const type_info_t& t = type_info_table[i];
        mcu += t.evt_conv_fn == gen_mcu_evt_to_str && t.get_compinfo_fn == gen_mcu_evt_to_compid;
        mcu_cmp += t.compare_evt_fn == gen_mcu_evt_compare;
        comp += t.evt_conv_fn == comp_str_to_str;
        shortf += t.short_conv_fn != def_short_conv;
        xmlf += t.xml_conv_fn != def_xml_conv;
        bool by_desc = described[i];
        // The two sets must agree in both directions: a type with a descriptor uses
        // evt_desc_to_str and evt_desc_comp_info, and a type without one uses neither.
        EXPECT_EQ(t.evt_conv_fn == evt_desc_to_str, by_desc) << i;
        EXPECT_EQ(t.get_compinfo_fn == evt_desc_comp_info, by_desc) << i;
        desc += by_desc;
    }
    // The family's comparison is set on 96 rows, two fewer than its conversion, and types 304 and
    // 305 are pinned to the default comparison. desc counts marked types, so a type listed twice
    // among the descriptors counts once.
    EXPECT_EQ(mcu, 98);
    EXPECT_EQ(mcu_cmp, 96);
    EXPECT_EQ(type_info_table[304].compare_evt_fn, def_evt_compare);
    EXPECT_EQ(type_info_table[305].compare_evt_fn, def_evt_compare);
    EXPECT_EQ(desc, EVT_NUM_DISPLAY_DESCS);
    EXPECT_EQ(comp, 20);
    EXPECT_EQ(shortf, 37);
    EXPECT_EQ(xmlf, 3);
    // Together with the count of 3 above, this pins the XML rows to exactly these types.
    for (int t : {67, 242, 267}) EXPECT_NE(type_info_table[t].xml_conv_fn, def_xml_conv) << t;
}

TEST(Names, TypeLookups) {
    EXPECT_EQ(evt_type_string_to_type("evt_all"), EVT_ALL);
    EXPECT_EQ(evt_type_string_to_type("evt_mixed_ssd_rpm_config"), 518);
    // An unknown name gives EVT_UNKNOWN, and so do the names of the first and last rows, so
    // evt_last does not come back as a type. The match is case-sensitive, and a null name counts
    // as a miss.
    for (const char* s : {"no_such_type", "", "evt_unknown", "evt_last", "EVT_ALL"})
        EXPECT_EQ(evt_type_string_to_type(s), EVT_UNKNOWN) << s;
    EXPECT_EQ(evt_type_string_to_type(nullptr), EVT_UNKNOWN);

    EXPECT_STREQ(evt_type_to_type_string(EVT_NODE_DOWN), "evt_node_down");
    EXPECT_STREQ(evt_type_to_description(EVT_NODE_DOWN), "Node is offline");
    // 519 is the evt_last row: it exists in the table, yet the lookups treat it as out of range
    // and answer as for type 0. A negative value must be caught as well, before it serves as an
    // index.
    for (int t : {519, 520, 100000, -1}) {
        EXPECT_STREQ(evt_type_to_type_string(static_cast<evt_type_t>(t)), "evt_unknown") << t;
        EXPECT_STREQ(evt_type_to_description(static_cast<evt_type_t>(t)), "Unknown event") << t;
    }
}

TEST(Names, ClassesAlertsAndComponents) {
    struct ClassCase {
        int cls;
        const char* str;
        const char* desc;
    };
    // A class value can have several bits set, and the lookup names just the lowest.
    // EVT_ALERT_CLASS with EVT_STATUS_MOD_CLASS is therefore an alert, and EVT_ALL_CLASSES gives
    // the sysmgr entry.
    const ClassCase cases[] = {
        {EVT_ALERT_CLASS, "evt_class_alert", "Alert"},
        {EVT_ALERT_CLASS | EVT_STATUS_MOD_CLASS, "evt_class_alert", "Alert"},  // lowest bit wins
        {EVT_CACHESVR_CLASS, "evt_class_CACHESVR", "Cache server"},
        {EVT_DARSVR_CLASS, "evt_class_darsvr", "Posted to darsvr"},
        {EVT_FEDMGR_CLASS, "evt_class_fedmgr", "Federation Manager"},
        {EVT_EXT_CLASS, "evt_class_ext", "Extended Event Class"},
        // Beyond the extended classes: the lowest bit picks a single-bit class.
        {EVT_EXT_CLASS | EVT_CONFIG_ADD_CLASS, "evt_class_config_add", "Addition to configuration"},
        {EVT_ALL_CLASSES, "evt_class_sysmgr", "Posted to sysmgr"},
        // No bit but the one counted as set: the row after the single-bit ones.
        {0, "evt_class_darsvr", "Posted to darsvr"},
    };
    for (const ClassCase& c : cases) {
        EXPECT_STREQ(evt_class_to_type_string(c.cls), c.str) << c.cls;
        EXPECT_STREQ(evt_class_to_string(c.cls), c.desc) << c.cls;
    }

    EXPECT_STREQ(evt_alert_state_to_type_string(ALERT_NEW), "alert_new");
    EXPECT_STREQ(evt_alert_state_to_string(ALERT_NEW), "New");
    EXPECT_STREQ(evt_alert_state_to_string(ALERT_AUTOFIXED), "Resolved by System");
    for (int s : {-1, 6, 7, 1000}) {
        EXPECT_STREQ(evt_alert_state_to_type_string(s), "alert_last") << s;
        EXPECT_STREQ(evt_alert_state_to_string(s), "Invalid") << s;
    }

    EXPECT_STREQ(component_type_to_type_string(COMP_SW_PORT), "comp_sw_port");
    EXPECT_STREQ(component_type_to_description(COMP_SW_PORT), "sw_port");
    EXPECT_STREQ(component_type_to_long_desc(COMP_SW_PORT), "Port");
    EXPECT_EQ(component_type_to_keycode(COMP_SW_PORT), 0x30000u);
    EXPECT_STREQ(component_type_to_type_string(COMP_SW_GUI_SERVER), "comp_sw_gui_svr");
    EXPECT_STREQ(component_type_to_description(COMP_SW_CHROOTFS), "sw_chrootfs");
    for (int t : {110, 111, -1}) {
        auto ct = static_cast<component_type_t>(t);
        EXPECT_STREQ(component_type_to_type_string(ct), "comp_undefined") << t;
        EXPECT_EQ(component_type_to_keycode(ct), 0u) << t;
    }
    EXPECT_STREQ(components[COMP_LAST].type_str, "comp_last");
    EXPECT_EQ(components[COMP_LAST].keycode, 0u);
    // Both tables are indexed by component type, so row i must hold type i. Adding 5 skips the
    // comp_ prefix, and the rest is the short description: comp_sw_port gives sw_port.
    for (int i = 0; i <= COMP_LAST; i++) {
        EXPECT_EQ(static_cast<int>(components[i].type), i);
        EXPECT_EQ(static_cast<int>(component_type_xlat[i].type), i);
        EXPECT_STREQ(component_type_xlat[i].short_desc, components[i].type_str + 5);
    }
}

TEST(Names, ClassInfoDropsTheRoutingBits) {
    struct {
        int cls, info;
    } cases[] = {
        {EVT_SYSMGR_CLASS | EVT_TOCSVR_CLASS | EVT_CACHESVR_CLASS, EVT_NOTIFY_CLASS},
        {0, EVT_NOTIFY_CLASS},
        {EVT_SYSMGR_CLASS | EVT_ALERT_CLASS, EVT_ALERT_CLASS},
        {EVT_FEDMGR_CLASS, EVT_FEDMGR_CLASS},
        {EVT_DARSVR_CLASS, EVT_EXT_CLASS},
    };
    // Bits that route an event to a server are removed, and if nothing is left the event counts as
    // a notification. EVT_SYSMGR_CLASS with EVT_ALERT_CLASS leaves the alert class,
    // EVT_DARSVR_CLASS comes out as EVT_EXT_CLASS, and EVT_FEDMGR_CLASS is kept.
    for (auto c : cases) {
        Rec r(48, EVT_PING, EVT_SEV_INFO, c.cls);
        EXPECT_EQ(evt_get_class_info(r.get()), c.info) << c.cls;
    }
}

TEST(XmlLists, AlertStatesWhole) {
    char buf[4096];
    int n = evt_get_alert_states_xml(buf, sizeof buf);
    const std::string want =
        "<?xml version=\"1.0\"?>\n<?Thalo AlertStateList?>\n<AlertStateList>\n<Version>1</Version>\n"
        "<AlertState>\n  <StateId>alert_new</StateId>\n  <StateDesc>New</StateDesc>\n</AlertState>\n"
        "<AlertState>\n  <StateId>alert_acked</StateId>\n  <StateDesc>Acknowledged</StateDesc>\n</AlertState>\n"
        "<AlertState>\n  <StateId>alert_fixed</StateId>\n  <StateDesc>Fixed</StateDesc>\n</AlertState>\n"
        "<AlertState>\n  <StateId>alert_removed</StateId>\n  <StateDesc>Removed</StateDesc>\n</AlertState>\n"
        "<AlertState>\n  <StateId>alert_autofixed</StateId>\n  <StateDesc>Resolved by System</StateDesc>\n</AlertState>\n"
        "</AlertStateList>\n";
    // The whole text is compared, so order, indentation and line ends are fixed as well, and the
    // closing alert_last entry must not appear. The return value is the length without the
    // terminator.
    EXPECT_EQ(buf, want);
    EXPECT_EQ(n, static_cast<int>(want.size()));
}

TEST(XmlLists, EventTypesAndClasses) {
    std::vector<char> buf(200000);
    int n = evt_get_evt_types_xml(buf.data(), static_cast<int>(buf.size()));
    std::string s(buf.data());
    EXPECT_EQ(n, static_cast<int>(s.size()));
    // rfind with position 0 can match at the very start alone, so this checks how the text begins
    // without searching the rest.
    EXPECT_EQ(s.rfind("<?xml version=\"1.0\"?>\n<?Thalo EventTypeList?>\n<EventTypeList>\n"
                      "<Version>1</Version>\n<EventType>\n  <EventID>evt_unknown</EventID>\n"
                      "  <EventDesc>Unknown event</EventDesc>\n  <EventKeycode>0</EventKeycode>\n"
                      "</EventType>\n",
                      0),
              0u);
    EXPECT_NE(s.find("<EventID>evt_fw_coredump</EventID>\n  <EventDesc>Firmware core dump saved"
                     "</EventDesc>\n  <EventKeycode>" +
                     std::to_string(evt_type_to_keycode(EVT_FW_COREDUMP)) + "</EventKeycode>"),
              std::string::npos);
    EXPECT_NE(s.find("<EventID>evt_mixed_ssd_rpm_config</EventID>"), std::string::npos);
    EXPECT_EQ(s.find("evt_last"), std::string::npos);
    EXPECT_EQ(s.substr(s.size() - 17), "</EventTypeList>\n");

    n = evt_get_classes_xml(buf.data(), static_cast<int>(buf.size()));
    s = buf.data();
    EXPECT_EQ(n, static_cast<int>(s.size()));
    EXPECT_NE(s.find("<EventClass>\n  <ClassID>evt_class_fedmgr</ClassID>\n  <ClassDesc>Federation "
                     "Manager</ClassDesc>\n</EventClass>\n</EventClassList>\n"),
              std::string::npos);
    // evt_class_ext can be looked up by its value but is not listed; the list ends with
    // evt_class_fedmgr.
    EXPECT_EQ(s.find("evt_class_ext"), std::string::npos);
}

TEST(XmlLists, TooSmallBufferGivesNothing) {
    using List = int (*)(char*, int);
    std::vector<char> buf(200000);
    for (List f : {evt_get_alert_states_xml, evt_get_classes_xml, evt_get_evt_types_xml}) {
        int whole = f(buf.data(), static_cast<int>(buf.size()));
        ASSERT_GT(whole, 0);
        // The text and its terminator fit exactly; one byte less and nothing is written.
        EXPECT_EQ(f(buf.data(), whole + 1), whole);
        for (int len : {whole, 10, 1}) {
            // Filling with x gives the check its meaning: the empty string can come only from a
            // terminator the call wrote itself. With len 1 there is room for that one byte and
            // nothing else.
            std::memset(buf.data(), 'x', buf.size());
            EXPECT_EQ(f(buf.data(), len), 0) << len;
            EXPECT_STREQ(buf.data(), "") << len;
        }
    }
}

// Once the event library runs, a list that does not fit is also reported as
// a coding bug: the test runs inside a simulated node and reads its queue.
TEST(XmlLists, TooSmallBufferIsReportedOnceTheLibraryRuns) {
    static qelsim::testing::SimCluster cluster(0x3);
    constexpr int kNode = 1;
    // This body runs twice. Outside, it clears the node's events and starts itself again through
    // run_current_test_in_node; inside the node it takes this branch, starts the event library and
    // asks for a list with 10 bytes of room. The reported event is checked outside, once the inner
    // run has ended.
    if (qelsim::testing::inside_node()) {
        em_init();
        char buf[10];
        EXPECT_EQ(evt_get_alert_states_xml(buf, sizeof buf), 0);
        EXPECT_STREQ(buf, "");
        return;
    }
    // Exactly one event is expected below, so anything still in the queue from before would break
    // the count.
    ASSERT_EQ(cluster.set("events.node.1.clear", "1"), "");
    auto r = qelsim::testing::run_current_test_in_node(cluster, kNode);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto ev = evtq::shown(cluster, kNode);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, static_cast<unsigned>(EVT_CODING_BUG));
    EXPECT_EQ(ev[0].severity, static_cast<unsigned>(EVT_SEV_MINOR));
    // The text is read at the offset of str within the raw record. Something precedes the message
    // there, so the test searches for it instead of comparing the whole.
    std::string text = ev[0].str(offsetof(evt_comp_str_t, str));
    EXPECT_NE(text.find(": evt_get_alert_states_xml error:  buffer size 10 is too small"),
              std::string::npos)
        << text;
}

TEST(XmlLists, ComponentTypes) {
    std::vector<char> buf(MIN_COMP_TYPES_XML_BUF_SIZE);
    int n = evt_get_comp_types_xml(buf.data(), MIN_COMP_TYPES_XML_BUF_SIZE);
    std::string s(buf.data());
    EXPECT_EQ(n, static_cast<int>(s.size()));
    EXPECT_EQ(s.rfind("<?xml version=\"1.0\"?>\n<?Thalo ComponentTypeList?>\n<ComponentTypeList>\n"
                      "<Version>1</Version>\n<ComponentType>\n  <ComponentID>comp_undefined",
                      0),
              0u);
    EXPECT_NE(s.find("<ComponentID>comp_sw_port</ComponentID>\n  <ComponentDesc>Port</ComponentDesc>"),
              std::string::npos);
    EXPECT_NE(s.find("<ComponentID>comp_sw_chrootfs</ComponentID>"), std::string::npos);
    EXPECT_EQ(s.find("comp_last"), std::string::npos);
    EXPECT_EQ(s.substr(s.size() - 22), "</ComponentTypeList>\n\n");
}

TEST(XmlListsDeathTest, ComponentTypesBelowMinimumPanics) {
    // Unlike the other lists, this one does not return 0 for a small buffer but panics when the
    // stated length is under the minimum, whether or not the text would fit. The buffer itself has
    // full size; the length passed is one less. GoogleTest runs suites whose names end in
    // DeathTest ahead of the others.
    std::vector<char> buf(MIN_COMP_TYPES_XML_BUF_SIZE);
    EXPECT_DEATH(
        {
            report_to_stderr();
            evt_get_comp_types_xml(buf.data(), MIN_COMP_TYPES_XML_BUF_SIZE - 1);
        },
        "Assertion failed: buflen >= MIN_COMP_TYPES_XML_BUF_SIZE\n.*PANIC .*Assertion point: "
        "file: evt_xml_lists, line: [0-9]+\n");
}

TEST(Families, ComponentString) {
    // The port id packs three numbers: 1 * 128 + 2 * 8 + 3 = 147, shown as 1:2:3. The container
    // comes before the component it holds, with a comma between them.
    Rec r = comp_str(EVT_SOFTWARE_UPDATE, COMP_SW_PORT, (1 << 7) | (2 << 3) | 3, COMP_HW_NODE, 1,
                     "Port reset by update");
    EXPECT_EQ(full(r.get()), "Port reset by update");
    EXPECT_EQ(comps(r.get()), "Node 1, Port 1:2:3");
    EXPECT_EQ(comps(r.get(), 1), "hw_node:1,sw_port:1:2:3");

    // An undefined component makes the whole answer Undefined; the container is not shown although
    // it is set.
    Rec none = comp_str(EVT_NOTIFY_COMP, COMP_UNDEFINED, 7, COMP_HW_NODE, 1, "no component");
    EXPECT_EQ(comps(none.get()), "Undefined");

    // A text that runs to the end of its record without a terminator ends there.
    Rec cut = comp_str(EVT_NOTIFY_COMP, COMP_SW_SYSTEM, 0, 0, 0, "abcdef");
    // The text takes 7 bytes with its terminator; three fewer leave 4, so abcd. The letters e and
    // f are still in memory, and total_len alone keeps them out.
    cut.get()->total_len -= 3;
    EXPECT_EQ(full(cut.get()), "abcd");
}

TEST(Families, VolumeText) {
    Rec r(static_cast<qel_u32>(offsetof(evt_notify_vv_str_t, str) + 12), EVT_NOTIFY_VV);
    auto* p = r.as<evt_notify_vv_str_t>();
    p->nv_vv_id = 42;
    std::strcpy(p->nv_vv_name, "vol42");
    p->nv_domain_id = 3;
    std::strcpy(p->nv_domain_name, "dom3");
    std::strcpy(p->str, "grown 10GB");
    EXPECT_EQ(full(r.get()), "grown 10GB");
    EXPECT_EQ(comps(r.get()), "Virtual Volume 42(vol42); Domain 3(dom3)");
    // A name that fills its whole field is still read inside it.
    std::memset(p->nv_vv_name, 'v', sizeof p->nv_vv_name);
    // The field now has no terminator, so the reader must stop after its 32 bytes and not run on
    // into what follows. Volume and domain are two separate components and are split by a
    // semicolon, unlike the comma between a container and its content.
    EXPECT_EQ(comps(r.get(), 1), "sw_vv:42:" + std::string(32, 'v') + ";sw_domain:3:dom3");
}

TEST(Families, Objects) {
    struct Case {
        qel_u32 type;
        int ctype;
        qel_u64 id;
        int specified;
        const char* name;
        int cont1;
        qel_u64 cid1;
        const char* want;
    };
    const Case cases[] = {
        {EVT_CHANGED_OBJ_CONF, COMP_SW_VV, 0, 0, "vol1", 0, 0, "Virtual Volume vol1 modified"},
        {EVT_NEW_OBJ, COMP_SW_HOST, 5, 1, "esx1", 0, 0, "Host 5(esx1) added"},
        {EVT_REMOVED_OBJ, COMP_SW_LD, 9, 1, "", COMP_HW_NODE, 2, "Node 2, Logical Disk 9 removed"},
    };
    // The event type chooses the closing word: modified, added or removed. Without a specified id
    // the name stands alone (vol1); with both, the name follows in brackets, as in 5(esx1); with
    // an empty name the id is left, here behind its container Node 2.
    for (const Case& c : cases) {
        Rec r(sizeof(evt_obj_t), c.type);
        auto* o = r.as<evt_obj_t>();
        o->component_type = c.ctype;
        o->component_id = c.id;
        o->component_id_specified = c.specified;
        std::strcpy(o->component_name, c.name);
        o->container_type1 = c.cont1;
        o->container_id1 = c.cid1;
        EXPECT_EQ(full(r.get()), c.want);
    }
}

// A node-controller record: node at 48, text at 50, ids from 114.
Rec mcu(qel_u32 type, qel_u16 node, const char* text, qel_u32 id0, qel_u32 id1) {
    // The text field has 64 bytes, from 50 up to 114, so the text must be shorter than that for
    // strcpy to stay inside it. The ids go in by memcpy because 114 is not a multiple of 4. Bytes
    // not filled in stay 0.
    Rec r(130, type);
    std::memcpy(r.at(48), &node, 2);
    std::strcpy(r.at(50), text);
    std::memcpy(r.at(114), &id0, 4);
    std::memcpy(r.at(118), &id1, 4);
    return r;
}

TEST(Families, NodeControllerComponents) {
    struct Case {
        qel_u32 type;
        const char* want;
    };
    const Case cases[] = {
        {EVT_BBU_REMOVED, "Node 3, Battery 0"},
        {EVT_MCU_BAT_STATES, "Node 3, Battery 0"},
        {EVT_MCU_RESET, "Node 3, Node Controller 0"},
        {EVT_MCU_PS_ACFAIL, "Node 6, Power Supply 1"},
        {EVT_CPU_DEAD, "Node 3, CPU 6"},
        {EVT_NODE_FAN_REMOVED, "Node 3, Node Fan 6"},
        {EVT_BAD_CMD_REQ, "Node 6"},
        {EVT_FPGA_STATES, "Node 3"},
    };
    // The node field is 3 and the ids are 6 and 1, so each text shows where its numbers come from.
    // EVT_CPU_DEAD takes the node from the field and the CPU from the first id; EVT_MCU_PS_ACFAIL
    // takes the node from the first id and the supply from the second. The battery rows report
    // number 0 although neither id is 0.
    for (const Case& c : cases) {
        Rec r = mcu(c.type, 3, "fault seen", 6, 1);
        EXPECT_EQ(type_info_table[c.type].get_compinfo_fn, gen_mcu_evt_to_compid) << c.type;
        EXPECT_EQ(comps(r.get()), c.want) << c.type;
        EXPECT_EQ(full(r.get()), "fault seen");
    }
    // The text ends where the ids begin, terminated or not.
    Rec r = mcu(EVT_MCU_RESET, 0, "", 0, 0);
    std::memset(r.at(50), 'a', 64);
    EXPECT_EQ(full(r.get()), std::string(64, 'a'));
}

TEST(Families, StateChange) {
    Rec r(sizeof(evt_obj_statechange_t), EVT_COMP_STATE_CHANGE, EVT_SEV_MAJOR,
          EVT_STATUS_MOD_CLASS | EVT_ALERT_CLASS);
    auto* s = r.as<evt_obj_statechange_t>();
    s->sc_compstate = ES_FAILED;
    s->sc_comptype = COMP_HW_DISK;
    s->sc_compid = 0x5000C500ABCDEF01ull;
    // The flags say which ids are filled in. Those of the disk and the first container are, so
    // both are printed, the disk's in hexadecimal; the second container is not marked and appears
    // as a bare System. Printing goes from the outside in: second container, first container,
    // component.
    s->sc_flags = SC_COMPID_SPECIFIED | SC_CONTID_SPECIFIED1;
    s->sc_conttype1 = COMP_HW_CAGE;
    s->sc_contid1 = 2;
    s->sc_conttype2 = COMP_SW_SYSTEM;  // not marked: no id, no name
    s->sc_statecnt = 2;
    s->sc_ctypes[0] = COMP_SW_PD;
    s->sc_cstates[0] = ES_DEGRADED;
    s->sc_ctypes[1] = COMP_SW_PORT;
    s->sc_cstates[1] = ES_NORMAL;
    EXPECT_EQ(full(r.get()),
              "System, Cage 2, Disk 5000C500ABCDEF01 state change to Failed; sub-component "
              "states: Physical Disk Degraded, Port Normal");
    // The short form keeps the components and the new state but drops the words in between and the
    // sub-components.
    EXPECT_EQ(short_text(r.get()), "System, Cage 2, Disk 5000C500ABCDEF01 Failed");
    EXPECT_EQ(xml(r.get()),
              "<ComponentStateChange>\n  <Component>sw_system,hw_cage:2,hw_disk:5000C500ABCDEF01"
              "</Component>\n  <State>Failed</State>\n</ComponentStateChange>\n");

    // A sub-state count beyond the record's room is held to it.
    s->sc_statecnt = 1000;
    // A thousand entries would lie far outside the record, so the reader must cut the count to the
    // slots the struct has. The first unfilled slot is zero and prints as Undefined Unknown, right
    // after the two real ones.
    EXPECT_NE(full(r.get()).find("Port Normal, Undefined Unknown"), std::string::npos);
}

TEST(Families, ShortFormsAndSingleRows) {
    Rec longtext = free_text(EVT_NOTIFY, std::string(100, 'x'));
    EXPECT_EQ(short_text(longtext.get()), std::string(63, 'x'));

    // In a kernel message the full text turns an inner line break into a dash and drops the last
    // one, while the short text stops at the first break. In the short text the tab and the 0x7f
    // below become tildes.
    Rec lines = free_text(EVT_KERNEL_MSG, "first line\nsecond line\n");
    EXPECT_EQ(full(lines.get()), "first line-second line");
    EXPECT_EQ(short_text(lines.get()), "first line");
    Rec tabbed = free_text(EVT_KERNEL_MSG, "a\tb\x7f\nc");
    EXPECT_EQ(short_text(tabbed.get()), "a~b~");

    Rec node(48, EVT_NODE_DOWN);
    // The node is read from the event's id and not from a payload, so a record of 48 bytes is
    // enough.
    node.get()->evt_id.nid = 5;
    EXPECT_EQ(full(node.get()), "Node 5 is offline");
    EXPECT_EQ(comps(node.get()), "Node 5");

    Rec up(sizeof(evt_online_upgrade_t), EVT_ONLINE_UPGRADE);
    up.as<evt_online_upgrade_t>()->status = OU_STARTED;
    EXPECT_EQ(full(up.get()), "Online upgrade started");

    // Id 0 * 128 + 1 * 8 + 2 = 10 reads as port 0:1:2. The message lands inside XML, so its angle
    // brackets must be escaped; in the request below the ampersand is escaped too and the control
    // character becomes a tilde.
    Rec down = comp_str(EVT_HOSTPORTDOWN, COMP_SW_PORT, (0 << 7) | (1 << 3) | 2, 0, 0, "link <lost>");
    EXPECT_EQ(xml(down.get()),
              "<HostPortDown>\n  <Port>sw_port:0:1:2</Port>\n  <Message>link &lt;lost&gt;"
              "</Message>\n</HostPortDown>\n");
    Rec req = free_text(EVT_TRANSFER_REQUEST, "get /a&b\x01");
    EXPECT_EQ(xml(req.get()),
              "<TransferRequest>\n  <Request>get /a&amp;b~</Request>\n</TransferRequest>\n");

    // This type gets the fixed text Binary data, whatever its payload holds, and names no
    // component.
    Rec unknown(64, EVT_DSKABRT);
    EXPECT_EQ(full(unknown.get()), "Binary data");
    EXPECT_EQ(comps(unknown.get()), "Undefined");
}

TEST(Compare, Duplicates) {
    Rec a = comp_str(EVT_NOTIFY_COMP, COMP_SW_PORT, 11, 0, 0, "loop down");
    Rec b = comp_str(EVT_NOTIFY_COMP, COMP_SW_PORT, 11, 0, 0, "loop down");
    EXPECT_EQ(evt_is_duplicate_alert(a.get(), b.get()), 1);
    b.at(80)[0] ^= 1;  // one byte of the text
    EXPECT_EQ(evt_is_duplicate_alert(a.get(), b.get()), 0);
    Rec c = comp_str(EVT_NOTIFY_COMP, COMP_SW_PORT, 12, 0, 0, "loop down");
    EXPECT_EQ(memory_evt_compare(a.get(), c.get()), 0);
    Rec d = comp_str(EVT_NOTIFY_COMP, COMP_SW_PORT, 11, 0, 0, "loop down!");
    EXPECT_EQ(memory_evt_compare(a.get(), d.get()), 0);

    // Rows with their own components compare those alone.
    Rec o1 = comp_str(EVT_SOFTWARE_UPDATE, COMP_SW_OS, 0, 0, 0, "one text");
    Rec o2 = comp_str(EVT_SOFTWARE_UPDATE, COMP_SW_OS, 0, 0, 0, "another text");
    EXPECT_EQ(def_evt_compare(o1.get(), o2.get()), 1);
    // Rows without components compare their payload bytes.
    Rec f1 = free_text(EVT_NOTIFY, "same"), f2 = free_text(EVT_NOTIFY, "sane");
    EXPECT_EQ(def_evt_compare(f1.get(), f2.get()), 0);
    EXPECT_EQ(def_evt_compare(f1.get(), o1.get()), 0);
}

TEST(Compare, UpdateStatusLooksAtTwentyEightBytes) {
    auto status = [](const std::string& text) {
        Rec r(200, EVT_UPDATE_STATUS);
        std::memcpy(r.at(48), text.data(), text.size());
        return r;
    };
    std::string base(40, 's');
    std::string late = base, early = base;
    // Offsets count from 0, so the 28 compared bytes are 0 to 27. A change at 28 goes unnoticed
    // and the events are duplicates, while a change at 27 tells them apart.
    late[28] = 'L';
    early[27] = 'E';
    // The temporary records live until the end of the whole expression, so the pointers from get()
    // are still valid during the call.
    EXPECT_EQ(update_status_evt_compare(status(base).get(), status(late).get()), 1);
    EXPECT_EQ(update_status_evt_compare(status(base).get(), status(early).get()), 0);
}

TEST(Compare, NodeControllerEvents) {
    // The first comparison changes nothing and must give 1. Each of the next four changes one
    // thing against a, in turn the node, a digit of the text, the second id and the type, and that
    // alone must make the events different.
    Rec a = mcu(EVT_CPU_DEAD, 1, "cpu 0 dead", 0, 0);
    EXPECT_EQ(gen_mcu_evt_compare(a.get(), mcu(EVT_CPU_DEAD, 1, "cpu 0 dead", 0, 0).get()), 1);
    EXPECT_EQ(gen_mcu_evt_compare(a.get(), mcu(EVT_CPU_DEAD, 2, "cpu 0 dead", 0, 0).get()), 0);
    EXPECT_EQ(gen_mcu_evt_compare(a.get(), mcu(EVT_CPU_DEAD, 1, "cpu 1 dead", 0, 0).get()), 0);
    EXPECT_EQ(gen_mcu_evt_compare(a.get(), mcu(EVT_CPU_DEAD, 1, "cpu 0 dead", 0, 1).get()), 0);
    EXPECT_EQ(gen_mcu_evt_compare(a.get(), mcu(EVT_CPU_PWR_FAIL, 1, "cpu 0 dead", 0, 0).get()), 0);
    Rec n1(48, EVT_NODE_DOWN), n2(48, EVT_NODE_DOWN);
    n2.get()->evt_id.nid = 1;
    // These records have no payload, so the node number in the event's id is what tells them
    // apart.
    EXPECT_EQ(type_info_table[EVT_NODE_DOWN].compare_evt_fn(n1.get(), n2.get()), 0);
}

// Every row's functions on records of every length class, filled with noise:
// they stay inside the record and write one terminated text of bounded size.
TEST(Catalogue, EveryRowStaysInsideItsRecord) {
    // A fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 rnd(7);
    std::vector<char> buf(EVT_STR_BUFLEN + 1);
    for (int type = 0; type <= EVT_LAST; type++) {
        // 48 is a header with no payload and 49 adds a single byte, so functions that expect a
        // struct must cope with less than its size. 130 is the length of the node controller
        // records built above.
        for (qel_u32 len : {48u, 49u, 73u, 121u, 130u, 200u, 768u}) {
            Rec r(len, static_cast<qel_u32>(type));
            for (qel_u32 i = 48; i < len; i++) r.at(i)[0] = static_cast<char>(rnd());
            const type_info_t& t = type_info_table[type];
            for (conv_data_to_str f : {t.evt_conv_fn, t.short_conv_fn, t.xml_conv_fn}) {
                // The buffer has one byte more than the functions may use; this guard in the last
                // place shows a write just past the limit.
                buf[EVT_STR_BUFLEN] = 'G';
                f(r.get(), buf.data());
                EXPECT_LT(std::strlen(buf.data()), static_cast<size_t>(EVT_STR_BUFLEN));
                EXPECT_EQ(buf[EVT_STR_BUFLEN], 'G') << type;
            }
            evt_component_info_t c;
            std::memset(&c, 0, sizeof c);
            t.get_compinfo_fn(r.get(), &c);
            EXPECT_LE(c.count, EVT_MAX_COMPONENTS) << type;
            // r2 gets the same payload, and the constructor gives both records the same header, so
            // whatever a row compares is equal and the answer must be 1, for noise and for records
            // shorter than the row's struct as well.
            Rec r2(len, static_cast<qel_u32>(type));
            std::memcpy(r2.at(48), r.at(48), len - 48);
            EXPECT_EQ(t.compare_evt_fn(r.get(), r2.get()), 1) << type << " " << len;
        }
    }
}

}  // namespace
