// Descriptor-driven event types: payload decoding bounded by the record, the
// type-checked formatter, the self-check of the descriptor table and the
// service keycodes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../../kmod/osdep/user/capture.h"
#include "evt_catalogue.h"

namespace {

// Builds a record the way a producer lays out descriptor arguments: 8-byte
// slots, texts padded to (length + 8) rounded down to a multiple of 8.
class payload {
public:
    // Only the type and severity are set; the rest of the header and all payload bytes stay zero,
    // so padding and unused space read as zeros.
    explicit payload(evt_type_t type) {
        std::memset(rec_, 0, sizeof rec_);
        hdr()->type = type;
        hdr()->severity = EVT_SEV_MAJOR;
    }
    // Each value fills a full 8-byte slot, however narrow the descriptor's type for it. Nothing
    // checks the offset against MAX_EVENT_LEN, so a case has to keep its arguments within the
    // record.
    payload& u(qel_u64 v) {
        std::memcpy(rec_ + off_, &v, 8);
        off_ += 8;
        return *this;
    }
    // The rounding leaves room for the terminator: 5 characters advance by 13 & ~7 = 8, while 8
    // characters advance by 16, because the terminator needs a ninth byte.
    payload& s(const char* text) {
        std::strcpy(reinterpret_cast<char*>(rec_) + off_, text);
        off_ += (std::strlen(text) + 8) & ~size_t{7};
        return *this;
    }
    // The flag stays set in this record, so a plain rendering has to be taken before this call.
    payload& autofix() {
        hdr()->evt_autofix = 1;
        return *this;
    }
    // The record ends after the arguments written, or at len when given.
    evt_t* evt(size_t len = SIZE_MAX) {
        // Only total_len is rewritten, so the same record can be presented again and again with
        // different lengths. The returned pointer refers into this object and must not outlive it.
        hdr()->total_len = static_cast<qel_u32>(len == SIZE_MAX ? off_ : len);
        return hdr();
    }
    const unsigned char* at(size_t off) const { return rec_ + off; }

private:
    evt_t* hdr() { return reinterpret_cast<evt_t*>(rec_); }
    // The alignment lets hdr() view the bytes as an evt_t.
    alignas(8) unsigned char rec_[MAX_EVENT_LEN];
    size_t off_ = sizeof(evt_t);
};

// The buffer starts out full of '#' so that a zero left over from allocation cannot pass for a
// terminator the formatter failed to write.
std::string render(evt_t* e) {
    std::vector<char> buf(EVT_STR_BUFLEN, '#');
    evt_desc_to_str(e, buf.data());
    return buf.data();
}

// Renders with a descriptor supplied by the caller, so formats that are not in the table can be
// tried.
std::string render(const event_display_desc_t& d, evt_t* e) {
    std::vector<char> buf(EVT_STR_BUFLEN, '#');
    evt_desc_render(&d, e, buf.data());
    return buf.data();
}

// Values travel as raw 64-bit slots and the descriptor decides how they are read:
// 0xFFFFFFFFFFFFFFF6 comes out as -10 for the temperature. Enum arguments become words, and a
// number without a word, such as 77 for EVT_PREP_UPDATE, gives "Unknown".
TEST(EvtDesc, RendersTheCatalogueRows) {
    struct {
        payload p;
        const char* text;
    } cases[] = {
        {payload(EVT_ZR_MSG_TIMEOUT).u(3).s("mcall").s("ab"),
         "Failed to recv reply for mcall from node: 3\nUser Data ab"},
        {payload(EVT_PREP_UPDATE).u(0), "Prepare system update"},
        {payload(EVT_PREP_UPDATE).u(77), "Unknown system update"},
        {payload(EVT_HOST_PATH_CHANGE).s("esx1").u(7).u(1).s("21000024FF3D1E22"),
         "Host path status change for esx1: Path to Up 21000024FF3D1E22"},
        {payload(EVT_SAS_CONNECTED_SATA_DRIVE).u(1).u(2).u(3).s("sata").u(0x5000C500ABCDEF01ull),
         "Port 1:2:3, unsupported SATA drive detected at SAS address 5000C500ABCDEF01"},
        {payload(EVT_UPDATE_STAGED), "An Update is Available"},
        {payload(EVT_UPDATE_STATUS).s("3.2.1").s("staged"), "Update 3.2.1 staged"},
        {payload(EVT_HOST_PORT_CRC_ERRORS).u(1).u(2).u(3).u(77),
         "Host Port 1:2:3 experienced over 50 CRC errors (77) in 24 hours"},
        {payload(EVT_FORK_FAIL).s("upd").u(static_cast<qel_u64>(-12LL)),
         "Process upd failed to fork: error -12"},
        {payload(EVT_CPUMEM_TEMP).u(2).s("J1").u(0xFFFFFFFFFFFFFFF6ull),
         "Node 2 CPU memory DIMM J1 temperature is -10 C"},
        {payload(EVT_VV_TASK_UPDATE).s("vv0").u(12).u(40), "Virtual volume vv0 task 12 is 40% done"},
        {payload(EVT_INVALID_SCSI_DB).s("scsi.db").u(1), "SCSI database scsi.db not used: Corrupt"},
    };
    for (auto& c : cases) EXPECT_EQ(render(c.p.evt()), c.text) << c.text;

    // Through the catalogue's full rendering, which folds the line break.
    payload p(EVT_ZR_MSG_TIMEOUT);
    // The same arguments as the first row above, so the two results differ only in the '\n', which
    // becomes '-'.
    p.u(3).s("mcall").s("ab");
    std::vector<char> buf(EVT_STR_BUFLEN);
    evt_type_data_to_string(p.evt(), buf.data());
    EXPECT_STREQ(buf.data(), "Failed to recv reply for mcall from node: 3-User Data ab");
}

TEST(EvtDesc, FixedPrefixOnlyForItsTypes) {
    // Types whose text gains the "FIXED: " prefix when the record's autofix flag is set. A new
    // descriptor that wants the prefix has to be listed here as well, or the last comparison
    // fails.
    const std::set<int> fixed = {344, 345, 346, 347, 354, 357, 358, 359, 360, 361, 362, 372, 374,
                                 375, 376, 377, 378, 379, 380, 381, 382, 385, 387, 388, 439, 440,
                                 441, 442, 443, 444, 447, 465, 468, 469, 470, 498, 507, 518};
    for (const event_display_desc_t* d : display_desc_list) {
        // The record carries no arguments, so conversions render as missing in both texts and only
        // the prefix can differ.
        payload p(d->evd_num);
        const std::string plain = render(p.evt());
        const std::string autofixed = render(p.autofix().evt());
        EXPECT_EQ(plain.rfind("FIXED: ", 0), std::string::npos) << d->evd_num;
        if (fixed.count(d->evd_num))
            EXPECT_EQ(autofixed, "FIXED: " + plain) << d->evd_num;
        else
            EXPECT_EQ(autofixed, plain) << d->evd_num;
    }
}

// Texts start at offset 48, right behind the header. Seven characters and a terminator fill one
// slot, so the next text starts at 56; eight characters need a second slot and move it to 64.
TEST(EvtUnmarshall, TextsTakeWholeSlots) {
    for (auto [text, next] : {std::pair{"abcde", 56}, std::pair{"abcdefgh", 64},
                              std::pair{"", 56}, std::pair{"abcdefg", 56}}) {
        payload p(EVT_UPDATE_STATUS);
        p.s(text).s("x");
        event_argv_t argv;
        evt_unmarshall(p.evt(), &argv, 1);
        ASSERT_EQ(argv.eav_ct, 2);
        EXPECT_EQ(argv.eav_args[0].ptr, p.at(48));
        EXPECT_EQ(argv.eav_args[1].ptr, p.at(next)) << text;
    }
}

// Slots of the first record: "h" at 48, 7 at 56, 2 at 64 and "w" at 72. With a last argument of 0
// evt_unmarshall leaves the enum as the number 2, while unmarshall_event replaces it with its
// word. Texts are handed over as pointers into the record, so the record must outlive argv.
TEST(EvtUnmarshall, WideValuesByAddressAndEnumsByChoice) {
    payload p(EVT_HOST_PATH_CHANGE);
    p.s("h").u(7).u(2).s("w");
    event_argv_t argv;
    evt_unmarshall(p.evt(), &argv, 0);
    EXPECT_EQ(argv.eav_args[1].value, 7u);
    EXPECT_EQ(argv.eav_args[2].value, 2u);
    unmarshall_event(p.evt(), &argv);
    EXPECT_STREQ(argv.eav_args[2].str, "Degraded");
    EXPECT_EQ(argv.eav_args[3].ptr, p.at(72));

    payload q(EVT_SAS_CONNECTED_SATA_DRIVE);
    // Nine characters take 16 bytes, from 72 to 87, which puts the wide value at 88.
    q.u(1).u(2).u(3).s("abcdefghi").u(0x1122334455667788ull);
    unmarshall_event(q.evt(), &argv);
    ASSERT_EQ(argv.eav_ct, 5);
    EXPECT_EQ(argv.eav_args[4].ptr, q.at(88));
    qel_u64 v;
    // The argument holds the address of the value and not the value itself, so the eight bytes are
    // copied out of the record.
    std::memcpy(&v, argv.eav_args[4].ptr, 8);
    EXPECT_EQ(v, 0x1122334455667788ull);
}

TEST(EvtUnmarshall, NothingReadPastTheRecord) {
    // Each record is cut inside one argument: that argument and those
    // behind it are missing, and their slots keep the fill.
    payload crc(EVT_HOST_PORT_CRC_ERRORS);
    crc.u(1).u(2).u(3).u(4);
    event_argv_t argv;
    // The record ends at 68. The slots at 48 and 56 are whole, but the third covers 64 to 71 and
    // is cut, so two arguments count.
    unmarshall_event(crc.evt(48 + 20), &argv);
    EXPECT_EQ(argv.eav_ct, 2);
    // argv was not initialised by the test, so the 0x7F bytes are written by the decoder.
    EXPECT_EQ(argv.eav_args[2].value, 0x7F7F7F7F7F7F7F7Full);
    // A missing argument is named by its conversion and the rendering goes on, so the literal text
    // behind it is kept.
    EXPECT_EQ(render(crc.evt(48 + 20)),
              "Host Port 1:2:<missing %u> experienced over 50 CRC errors (<missing %u>) in 24 hours");

    payload upd(EVT_UPDATE_STATUS);
    // "3.2.1" fills the slot at 48 and "staged" starts at 56, with its terminator at 62.
    upd.s("3.2.1").s("staged");
    // The second text has no terminator before the end of the record.
    EXPECT_EQ(render(upd.evt(56 + 6)), "Update 3.2.1 <missing %s>");
    // One byte more takes in the terminator, and that is enough: the padding up to the end of the
    // slot need not be inside the record.
    EXPECT_EQ(render(upd.evt(56 + 7)), "Update 3.2.1 staged");
    // A length below the header or above the largest record.
    EXPECT_EQ(render(upd.evt(0)), "Update <missing %s> <missing %s>");
    // An oversized length does not discard the arguments: both texts are still decoded, whereas a
    // length of 0 yields none.
    EXPECT_EQ(render(upd.evt(100000)), "Update 3.2.1 staged");
}

// Each record sits in a heap block of exactly total_len bytes, so a read past
// its end is caught by the address sanitizer; the bytes are arbitrary, texts
// mostly without terminators.
TEST(EvtDesc, ArbitraryPayloadsStayInsideTheRecord) {
    // The fixed seed makes a failing record come out the same on the next run.
    std::mt19937 rng(9);
    for (const event_display_desc_t* d : display_desc_list) {
        // The lengths cover no payload at all (48), a slot cut short (51), exactly one slot (56),
        // one byte less than two (63), and the largest record with the length just below it.
        for (size_t len : {size_t{48}, size_t{51}, size_t{56}, size_t{63}, size_t{100}, size_t{767},
                           size_t{768}}) {
            std::vector<unsigned char> bytes(len);
            // About three bytes in four are lowercase letters and the rest are arbitrary, so a
            // zero that ends a text turns up only now and then.
            for (auto& b : bytes) b = static_cast<unsigned char>(rng() % 4 ? 'a' + rng() % 26 : rng());
            std::unique_ptr<unsigned char[]> rec(new unsigned char[len]);
            std::memcpy(rec.get(), bytes.data(), len);
            // A proper header replaces the first 48 arbitrary bytes, so the type finds its
            // descriptor and total_len matches the block. Every length tried is at least 48, which
            // this copy needs.
            evt_t hdr{};
            hdr.type = d->evd_num;
            hdr.total_len = static_cast<qel_u32>(len);
            std::memcpy(rec.get(), &hdr, sizeof hdr);
            auto* e = reinterpret_cast<evt_t*>(rec.get());
            event_argv_t argv;
            evt_unmarshall(e, &argv, 0);
            // A short or unterminated record may yield fewer arguments than the descriptor
            // declares, but not more.
            EXPECT_LE(argv.eav_ct, d->evd_arg_ct);
            std::vector<char> buf(EVT_STR_BUFLEN, '#');
            evt_desc_to_str(e, buf.data());
            // The search is bounded by the buffer, so a missing terminator fails the check instead
            // of sending the test past the end.
            EXPECT_NE(std::memchr(buf.data(), 0, buf.size()), nullptr) << d->evd_num << " " << len;
        }
    }
}

TEST(EvtDesc, ConversionsCheckedAgainstArgumentTypes) {
    // A conversion that does not fit its argument's type is printed as a marker, and so are %f,
    // %n, '*' widths and positional arguments. Accepted lengths narrow the value: 0x1234 under
    // %hhu keeps 0x34 and prints 52, and 0x12345678 under %hx prints 5678.
    struct {
        const char* format;
        std::vector<convert_type_enum_t> types;
        const char* text;
    } cases[] = {
        {"%s", {CONVT_UINT32}, "<bad conversion %s>"},
        {"%u", {CONVT_STRING}, "<bad conversion %u>"},
        {"%lu", {CONVT_UINT32}, "<bad conversion %lu>"},
        {"%x", {CONVT_UINT64}, "<bad conversion %x>"},
        {"%f %n %*d %1$s %Lf", {CONVT_DOUBLE}, "<bad conversion %f> <bad conversion %n> "
                                              "<bad conversion %*d> <bad conversion %1$s> "
                                              "<bad conversion %Lf>"},
        {"%d and %d", {CONVT_SINT32}, "-5 and <missing %d>"},
        {"%hhu %hx %c%c", {CONVT_UINT16, CONVT_UINT32, CONVT_UINT8, CONVT_SINT8},
         "52 5678 A\xff"},
        {"[%-6s|%.2s|%04d|%#llx]", {CONVT_STRING, CONVT_STRING, CONVT_SINT16, CONVT_SINT64},
         "[ab    |cd|-001|0xfffffffffffffffe]"},
        {"%p %llu", {CONVT_POINTER, CONVT_POINTER}, "0x1000 4096"},
        {"100%% %", {}, "100% <bad conversion %>"},
        {"%s", {CONVT_TSTART}, "Scheduled"},
    };
    // One row for each entry of cases, in the same order, with a column for each argument; a row
    // added to one table needs its partner in the other. Columns of text arguments are ignored.
    const qel_u64 values[][4] = {
        {7}, {0}, {7}, {7}, {0}, {static_cast<qel_u64>(-5)},
        {0x1234, 0x12345678, 'A', 0xFF}, {0, 0, static_cast<qel_u64>(-1), static_cast<qel_u64>(-2)},
        {0x1000, 0x1000}, {}, {1},
    };
    int row = 0;
    for (auto& c : cases) {
        event_display_desc_t d{c.format, nullptr, EVT_UPDATE_STAGED, COMP_SW_OS,
                               static_cast<int>(c.types.size()), {}};
        payload p(EVT_UPDATE_STAGED);
        // The first text is "ab" and later ones are "cdef", so %-6s pads to "ab    " and %.2s cuts
        // to "cd". A CONVT_DOUBLE argument is declared in the descriptor but gets no slot in the
        // record.
        for (size_t i = 0; i < c.types.size(); i++) {
            d.evd_arg_type[i] = c.types[i];
            if (c.types[i] == CONVT_STRING)
                p.s(i == 0 ? "ab" : "cdef");
            else if (c.types[i] != CONVT_DOUBLE)
                p.u(values[row][i]);
        }
        EXPECT_EQ(render(d, p.evt()), c.text) << c.format;
        row++;
    }
}

// The descriptor supplies just a component type, so the single entry names no particular object:
// no id, an empty name and a count of 0.
TEST(EvtDesc, ComponentIsTheDescriptorsType) {
    payload p(EVT_HOST_PORT_CRC_ERRORS);
    evt_component_info_t c;
    std::memset(&c, 0, sizeof c);
    evt_desc_comp_info(p.evt(), &c);
    ASSERT_EQ(c.count, 1);
    EXPECT_EQ(c.components[0].component.type, COMP_SW_PORT);
    EXPECT_EQ(c.components[0].component.id_specified, 0);
    EXPECT_STREQ(c.components[0].component.name, "");
    EXPECT_EQ(c.components[0].count, 0);
}

// The lookup has to panic for a number it cannot find and not return a neighbouring row. It is
// tried with type 8, with 353 and with EVT_LAST. report_to_stderr() runs inside the dying child,
// because the death test matches what that child writes to stderr.
TEST(EvtDescDeathTest, TypeWithoutDescriptorPanics) {
    for (evt_type_t t : {EVT_NODE_DOWN, static_cast<evt_type_t>(353), EVT_LAST})
        EXPECT_DEATH((report_to_stderr(), evt_find_display_desc(t)),
                     "Assertion failed: lo <= hi\n.*PANIC \\[pid: [0-9]+, thread: [0-9]+\\]: "
                     "Assertion point: file: evt_display, line: [0-9]+\n")
            << t;
}

TEST(EvtDescCheck, CatalogueIsSound) {
    char why[256] = "";
    EXPECT_EQ(evt_display_desc_check(why, sizeof why), 0) << why;
    EXPECT_STREQ(why, "");
    // The pointers themselves are compared, so the lookup must return the table's own entry.
    // Adding or removing a row ahead of EVT_MIXED_SSD_RPM_CONFIG shifts the index 81.
    EXPECT_EQ(evt_find_display_desc(EVT_ZR_MSG_TIMEOUT), display_desc_list[0]);
    EXPECT_EQ(evt_find_display_desc(EVT_MIXED_SSD_RPM_CONFIG), display_desc_list[81]);
}

TEST(EvtDescCheck, FindsEachFault) {
    // Builds a sound descriptor with as many arguments as types are given; each case then breaks a
    // single rule.
    auto row = [](evt_type_t num, const char* format, std::vector<convert_type_enum_t> types = {}) {
        event_display_desc_t d{format, nullptr, num, COMP_SW_OS, static_cast<int>(types.size()), {}};
        for (size_t i = 0; i < types.size(); i++) d.evd_arg_type[i] = types[i];
        return d;
    };
    event_display_desc_t too_many = row(EVT_UPDATE_STATUS, "x");
    // Only the count is raised; the argument types stay zeroed.
    too_many.evd_arg_ct = 8;
    event_display_desc_t bad_comp = row(EVT_UPDATE_STATUS, "x");
    bad_comp.evd_comp_id = COMP_LAST;
    // This valid row of type 497 comes first in every list, so the faults are all reported for
    // descriptor 1, and an equal or lower type behind it breaks the order.
    const event_display_desc_t ok = row(EVT_UPDATE_STAGED, "ok");
    // Types must rise strictly: a second 497 is refused just like the lower type 2. In "%u %s"
    // with two CONVT_UINT32 arguments the first conversion is served, so the message names %s.
    struct {
        event_display_desc_t d;
        const char* fault;
    } cases[] = {
        {row(EVT_UPDATE_STAGED, "dup"), "display descriptor 1 (type 497): not sorted after the one before"},
        {row(EVT_PING, "earlier"), "display descriptor 1 (type 2): not sorted after the one before"},
        {row(EVT_LAST, "x"), "display descriptor 1 (type 519): type out of range"},
        {too_many, "display descriptor 1 (type 498): argument count out of range"},
        {bad_comp, "display descriptor 1 (type 498): component type out of range"},
        {row(EVT_UPDATE_STATUS, nullptr), "display descriptor 1 (type 498): no format"},
        {row(EVT_UPDATE_STATUS, "%u", {static_cast<convert_type_enum_t>(16)}),
         "display descriptor 1 (type 498): unknown conversion type"},
        {row(EVT_UPDATE_STATUS, "%u %s", {CONVT_UINT32, CONVT_UINT32}),
         "display descriptor 1 (type 498): no argument serves %s"},
        {row(EVT_UPDATE_STATUS, "%llX", {CONVT_STRING}),
         "display descriptor 1 (type 498): no argument serves %llX"},
    };
    for (auto& c : cases) {
        const event_display_desc_t* list[] = {&ok, &c.d};
        char why[256] = "";
        EXPECT_EQ(evt_display_desc_list_check(list, 2, why, sizeof why), -1);
        EXPECT_STREQ(why, c.fault);
    }
    // Conversions out of their arguments' order, and an argument no
    // conversion uses, are served: the table holds such rows.
    const event_display_desc_t served = row(EVT_UPDATE_STATUS, "%s %u%%", {CONVT_UINT16, CONVT_STRING, CONVT_UINT64});
    const event_display_desc_t* list[] = {&ok, &served};
    char why[256] = "";
    EXPECT_EQ(evt_display_desc_list_check(list, 2, why, sizeof why), 0) << why;
}

TEST(Keycodes, TableAndLookups) {
    std::set<qel_u32> seen;
    const keycode_types_t* k = keycodes;
    // A row with keycode 0 ends the table, so no real row may use that code.
    for (; k->keycode != 0; k++) {
        EXPECT_TRUE(seen.insert(k->keycode).second) << std::hex << k->keycode;
        // The upper 16 bits must stay below COMP_LAST and the lower 16 must not be zero: 0x30001
        // splits into 3 and 1.
        EXPECT_LT(k->keycode >> 16, static_cast<qel_u32>(COMP_LAST)) << std::hex << k->keycode;
        EXPECT_NE(k->keycode & 0xFFFF, 0u) << std::hex << k->keycode;
        // This also catches a type listed twice: the codes are unique, so the lookup could match
        // only one of the two rows.
        EXPECT_EQ(evt_type_to_keycode(k->e_type), k->keycode) << k->e_type;
    }

    EXPECT_EQ(evt_type_to_keycode(EVT_FW_COREDUMP), 0x30001u);
    EXPECT_EQ(evt_type_to_keycode(EVT_HOST_PORT_CRC_ERRORS), 0x30003u);
    // A type without a row yields 0, the same value that ends the table.
    EXPECT_EQ(evt_type_to_keycode(EVT_PING), 0u);
    auto row = [](qel_u32 code) {
        for (const keycode_types_t* r = keycodes; r->keycode != 0; r++)
            if (r->keycode == code) return r;
        // The cast gives both return statements the same pointer type, which the deduced return
        // type of the lambda requires.
        return static_cast<const keycode_types_t*>(nullptr);
    };
    ASSERT_NE(row(0x30001), nullptr);
    EXPECT_EQ(row(0x30001)->e_type, EVT_FW_COREDUMP);
    EXPECT_STREQ(row(0x30001)->desc1, "Firmware COREDUMP: recovered file %s from %s");
    ASSERT_NE(row(0x30003), nullptr);
    EXPECT_EQ(row(0x30003)->e_type, EVT_HOST_PORT_CRC_ERRORS);
    EXPECT_STREQ(row(0x30003)->desc1,
                 "Host Port %u:%u:%u experienced over 50 CRC errors (%u) in 24 hours");
}

TEST(Keycodes, StateChangeKeyedByItsComponent) {
    // For a disk the upper half is 0x1F, and the severity picks the lower half: 0xFA for major and
    // minor, 0xDE for degraded and info. A length that does not fit such a record gives 0.
    struct {
        qel_u32 severity;
        qel_u32 len;
        qel_u32 keycode;
    } cases[] = {
        {EVT_SEV_MAJOR, sizeof(evt_obj_statechange_t), 0x1F00FA},
        {EVT_SEV_MINOR, sizeof(evt_obj_statechange_t), 0x1F00FA},
        {EVT_SEV_DEGRADED, sizeof(evt_obj_statechange_t), 0x1F00DE},
        {EVT_SEV_INFO, sizeof(evt_obj_statechange_t), 0x1F00DE},
        {EVT_SEV_MAJOR, 87, 0},  // too short to name its component
        {EVT_SEV_MAJOR, 5000, 0},  // a length no record has is not trusted
    };
    for (auto& c : cases) {
        // The whole structure is in memory whatever total_len claims, so only the claimed length
        // varies between the cases.
        evt_obj_statechange_t sc;
        std::memset(&sc, 0, sizeof sc);
        sc.hdr.type = EVT_COMP_STATE_CHANGE;
        sc.hdr.severity = c.severity;
        sc.hdr.total_len = c.len;
        sc.sc_comptype = COMP_HW_DISK;
        EXPECT_EQ(evt_to_keycode(&sc.hdr), c.keycode) << c.severity << " " << c.len;
    }
    // Other types are keyed by their type alone, with the same result as evt_type_to_keycode.
    payload crc(EVT_HOST_PORT_CRC_ERRORS);
    EXPECT_EQ(evt_to_keycode(crc.evt()), 0x30003u);
}

}  // namespace
