// Cage log events: each decoder's sentence, the whole entry's text, and the
// decoder table check.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "death_report.h"
#include "jbod_evt.h"

namespace {

// Builds synthetic cage log records and compares the text rendered from them with exact expected
// strings. The cases start from a zeroed record with a few bytes filled in, then render it with
// jbodevt_to_str, which takes a buffer size, or with jbodlog2str, which puts a location and time
// heading before the same text. Sentence cases cut the result before its parameter dump, and cases
// that expect calendar dates set the time zone to UTC first. The last cases cover the decoder
// table, where an entry's position must equal its event id and a misordered table must end the
// process.
jdev entry(unsigned id, std::initializer_list<qel_u8> para = {}, qel_u16 flags = 0) {
    jdev j;
    std::memset(&j, 0, sizeof j);
    j.jdev_hdr.type = 23;
    j.jdev_hdr.total_len = sizeof j;
    j.jdev_err_code = static_cast<qel_u16>(id);
    j.jdev_err_flag = flags;
    int i = 0;
    for (qel_u8 b : para) j.jdev_para[i++] = b;
    return j;
}

void utc() {
    // The C library takes the zone from TZ, and tzset makes it read the new value. Both act on the
    // whole process, so the setting stays in force for later cases.
    setenv("TZ", "UTC", 1);
    tzset();
}

// Besides returning the text, checks that the return value is its length without the terminator. A
// negative return becomes the marker "<-1>", so a refused record shows up as a plain text
// mismatch.
std::string decode(jdev j) {
    char buf[512];
    int n = jbodevt_to_str(&j, buf, sizeof buf);
    EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
    return n < 0 ? std::string("<-1>") : std::string(buf);
}

// The sentence alone: the text before the internal values.
std::string sentence(jdev j) {
    std::string s = decode(j);
    // If the marker is missing, find returns npos and substr keeps everything, so the comparison
    // then sees the whole text.
    return s.substr(0, s.find(" Internal parameters: "));
}

TEST(CageDecoders, FanEntryInFull) {
    EXPECT_EQ(decode(entry(3, {2, 2})),
              "Fan at position 2 has failed. Internal parameters: 0x0003 0x0000 "
              "02 02 00 00 00 00 00 00 00 00 00 00.");
    // The two words of the dump are the event id and the flags, so 0x1234 must come out second. A
    // first byte of 0 with a second of 1 gives the temperature sentence instead of naming a fan.
    EXPECT_EQ(decode(entry(3, {0, 1, 0xAB, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}, 0x1234)),
              "Above normal temperature detected by the cage. Internal parameters: 0x0003 0x1234 "
              "00 01 AB 00 00 00 00 00 00 00 00 FF.");
}

TEST(CageDecoders, EachDecodersSentence) {
    utc();
    // Multi-byte parameters are mostly low byte first: 34 12 in the LIP row is 0x1234, printed as
    // 4660, and 80 00 92 65 is 0x65920080, which is 2024-01-01 00:00:00 UTC. The offloop row is
    // the other way round, with 00 00 01 2C giving 0x0000012c.
    struct {
        unsigned id;
        // Bytes left out stay zero and are decoded as such: {0x2C, 0x01} for id 2 has zero high
        // bytes, so it reads as 0x12C.
        std::initializer_list<qel_u8> para;
        // Bit masks turn into lists. In the id 58 rows 0x05 sets bits 0 and 2 and names loss of
        // sync and CRC errors, while 0xFF names all eight reasons in bit order.
        const char* text;
    } cases[] = {
        {1, {1, 5, 1}, "Watchdog reset occurred (code 0x05) nightly."},
        {1, {9, 0, 7}, "Unknown reset occurred (code 0x00) unknown."},
        {2, {0x2C, 0x01}, "Time has been set to 0x12C seconds."},
        {2, {0x80, 0x00, 0x92, 0x65}, "Time has been set to 2024-01-01 00:00:00 UTC (0x65920080)."},
        {3, {1, 0}, "Fan at position 1 is normal."},
        {3, {4, 7}, "Fan at position 4 is in an unknown state."},
        {4, {1, 1, 1, 2}, "Power supply fan at position 1 has failed (under voltage)."},
        {4, {0, 0}, "Power supply at position 0 is OK."},
        {4, {2, 9, 0, 200}, "Power supply at position 2 is in an unknown state (unknown reason)."},
        {5, {1, 1}, "Power supply AC at position 1 has failed."},
        {6, {2, 1, 3}, "New loop state for connector 2 is closed. Reason: port bypassed."},
        {6, {0, 0}, "New loop state for connector 0 is open."},
        {7, {1}, "Single loop to all drives."},
        {7, {9}, "Loop is in an unknown state."},
        {8, {1, 2, 3}, "DSB number 1 on side B has failed."},
        {9, {3, 7, 1, 0}, "Drive state for magazine 3, drive 7 port A is bypassed."},
        {10, {1, 0xE8, 0x12, 0, 0, 0, 0x24, 0, 0, 0, 0, 0},
         "SCSI command. Cage role is target. Remote device ALPA is 0xE8. SCSI CDB is 12 00 00 00 24 00 00 00 00 00. "
         "Command is INQUIRY."},
        {11, {3}, "Firmware download has been aborted because the image is for another cage type."},
        {12, {0, 0x01, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         "Invalid SCSI CDB. Cage role is initiator. Remote device ALPA is 0x1. SCSI CDB is FF 01 02 03 04 05 06 07 08 09"},
        {13, {0x42, 2, 1}, "Invalid request (type 0x42) from the SES processor: bad opcode."},
        {14, {1, 0x10, 0x2A}, "Command aborted. Cage role is target. Remote device ALPA is 0x10. Byte 0 of SCSI CDB is 2A."},
        {15, {1, 2}, "Lost loop sync on loop B."},
        {15, {5}, "Unknown loop sync state."},
        {16, {1, 2, 0x34, 0x12}, "LIP (F7) detected on the drive loop. LIP count is 4660."},
        {17, {}, "Table start."},
        {18, {}, "Table stop."},
        {19, {1, 0}, "Error during EEPROM log initialization. Secondary EEPROM checksum failed."},
        {20, {2, 1, 3, 4, 5}, "Fault isolation log. Drive bypassed: connector 1, retry 3, magazine 4, drive 5."},
        {21, {1}, "Poll ALPA test indicates that the FC loop is bad."},
        {21, {0}, "Poll ALPA log."},
        {22, {0x10, 0x27, 1}, "Too much time (10000 ticks) spent inside the cage firmware idle function."},
        {23, {}, "User defined cage log event."},
        {24, {1, 3, 2, 9}, "Fault injection on magazine 2, disk 9 drive bypass."},
        {24, {0, 1}, "Fault injection: LIP storm."},
        {27, {4}, "I2C error on the display."},
        {28, {5}, "Cage firmware initiated a LIP because of an operator request."},
        {29, {0x50, 0x00, 0x2A, 0xC0, 0x00, 0x01, 0x02, 0x03}, "Cage world-wide name is 50002AC000010203."},
        {30, {0, 2}, "Cage firmware state changed from Monitor to Internal fault isolation."},
        {31, {3, 1}, "Mag 3 Loop B detected 2GB signal."},
        {32, {2, 0x03, 0x01, 0x78, 0x56, 0x34, 0x12}, "Firmware panic due to a bus error. Panic count is 259 (0x12345678)."},
        {34, {0xE8, 0x28, 0x03, 0x11, 0x00}, "SCSI Sense ALPA (0xe8) SCSI Cmd (0x28) 0x03/0x11/0x00"},
        {35, {5, 0, 20, 0}, "Log Initialized (took 5 secs 20 ticks)"},
        {36, {2, 11, 1, 1}, "Magazine 2, drive 11 port B is ready."},
        {49, {0xA, 1}, "FCALa Removed."},
        {50, {1, 0xB, 3}, "FCAL1 SFPb RX Loss."},
        {51, {0, 1, 1, 0xA, 0xB, 0xC}, "I2C error on the secondary bus. Component is EEPROM (a.b.c)"},
        {51, {1, 0, 2, 5}, "Local PMC 2 Revision 5 not supported."},
        {52, {0x34, 0x12, 1, 2, 3, 4}, "Invalid Command. tag 1234 dev_type 01 dev_num 02 [cmd 03 parm 04]."},
        {53, {0, 2}, "PASS POST FPGA"},
        {53, {1, 0, 7, 0xDE, 0xAD, 0xBE, 0xEF}, "POST memory 7 deadbeef."},
        {53, {2, 6}, "[NI] POST ESI"},
        {54, {1, 2, 1, 0x3C}, "Midplane CPLD checksum error (retried): 3c."},
        {55, {1}, "Midplane Flash write disabled IRQs"},
        {55, {7}, "Midplane Flash unknown 07"},
        {56, {}, "Midplane LM87"},
        {57, {2, 1, 1}, "Midplane ESI channel 2 has failed: parity error (retries exhausted)"},
        {58, {0, 4, 0, 0x05}, "Drive 4 is bypassed because of loss of sync, CRC errors."},
        {58, {1, 2, 1, 0}, "Port 2 is not bypassed."},
        {58, {7, 1, 9, 0xFF},
         "Device 1 is in an unknown bypass state because of loss of sync, excessive LIPs, CRC errors, operator "
         "request, drive fault, insertion, removal, loop test failure."},
        {59, {0, 0x2C, 0x01, 0}, "Loop A down for 300 secs. Recovered."},
        {60, {0, 7, 1, 0, 0, 1, 0x2C}, "Drive 7 offloop because of firmware LIP threshold (0x0000012c)"},
        {61, {3, 0, 9, 0}, "Task 3 pinned by 9"},
        {61, {3, 1, 0xE8, 0x03}, "Task 3 pinned for 1000 ms"},
    };
    // Many ids have several rows, so on a failure the printed id narrows the search and the
    // expected text identifies the row.
    for (const auto& c : cases) EXPECT_EQ(sentence(entry(c.id, c.para)), c.text) << "id " << c.id;
}

TEST(CageDecoders, UndefinedEntries) {
    struct {
        unsigned id;
        // Thirteen bytes are needed because C++ refuses a string literal whose terminator does not
        // fit, and the longest text here already has twelve characters.
        char etxt[13];  // the first 12 bytes are the field
        const char* text;
    } cases[] = {
        {0, "FANCTL", "ID code: 0, Flags: 7, ID String: FANCTL."},
        {40, "", "ID code: 40, Flags: 7, ID String: ."},
        {70, "ABCDEFGHIJKL", "ID code: 70, Flags: 7, ID String: ABCDEFGHIJKL."},  // twelve, unterminated
        {65535, "AB\tC", "ID code: 65535, Flags: 7, ID String: (BAD CHAR PRESENT)."},
        {25, "OK\0\x01", "ID code: 25, Flags: 7, ID String: OK."},  // stops at the zero byte
    };
    for (const auto& c : cases) {
        jdev j = entry(c.id, {}, 7);
        // Copies the field's size and not the string's length, so the twelve-letter text fills the
        // field with no zero byte after it. The decoder then has to stop at the field's end by
        // itself.
        std::memcpy(j.jdev_etxt, c.etxt, sizeof j.jdev_etxt);
        EXPECT_EQ(sentence(j), c.text) << c.id;
    }
}

TEST(CageDecoders, TextThatDoesNotFit) {
    jdev j = entry(3, {2, 2});
    const std::string full = decode(j);
    const int sentence_len = static_cast<int>(std::strlen("Fan at position 2 has failed."));
    char buf[512];
    // The fan sentence has 29 characters and the full text 101. Size 29 lacks room for the
    // sentence's terminator, 30 holds the sentence but not the parameters, and 101 lacks only the
    // final terminator.
    for (int maxlen : {0, 1, sentence_len, sentence_len + 1, static_cast<int>(full.size())}) {
        // Refilled before each call so that an 'x' at buf[maxlen] shows this call left the first
        // byte past its limit alone.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(jbodevt_to_str(&j, buf, maxlen), -1) << maxlen;
        EXPECT_EQ(buf[maxlen], 'x') << "written past " << maxlen;
    }
    // One byte more than the text is the smallest size that succeeds: 102 for 101 characters.
    EXPECT_EQ(jbodevt_to_str(&j, buf, static_cast<int>(full.size()) + 1), static_cast<int>(full.size()));
    // A single decoder called directly follows the same size rule, but returns the length of its
    // sentence without the parameter dump.
    EXPECT_EQ(jbod_fan_to_str(&j, buf, sentence_len), -1);
    EXPECT_EQ(jbod_fan_to_str(&j, buf, sentence_len + 1), sentence_len);
}

std::string log_text(const jdev& j) {
    // jbodlog2str is given no size, so the buffer must have the full JBOD_TEXT_LEN. Filling it
    // with 'x' keeps a missing terminator from being hidden by zeroes.
    std::vector<char> buf(JBOD_TEXT_LEN, 'x');
    // Only the header's address is passed, yet the text uses fields beyond it, so the pointer must
    // belong to a complete jdev.
    jbodlog2str(const_cast<evt_t*>(&j.jdev_hdr), buf.data());
    return buf.data();
}

TEST(CageLogText, SidePortsAndTime) {
    utc();
    // A port position packs three numbers, the last in bits 0 to 2, the middle in bits 3 to 6 and
    // the first from bit 7 up. Here that is 128 + 16 + 3 = 147, and 0x3FF unpacks to 7:15:7.
    const qel_u16 port_1_2_3 = (1 << 7) | (2 << 3) | 3;
    struct {
        qel_u32 type;
        qel_u8 isA;
        // Values up to 0xFFFF print as seconds from boot and 0x10000 already prints as a date:
        // 65536 seconds is 18:12:16 on the first day of 1970.
        qel_u64 time;
        // The JB_JBOD and JB_EBOD rows show only the first port, even when it is JBOD_NO_PORT. The
        // JB_LBOD and JB_MBOD rows show all four, with a dash for JBOD_NO_PORT, and leave out the
        // side letter.
        qel_u16 lpid[4];
        const char* head;
    } cases[] = {
        {JB_JBOD, 1, 300, {port_1_2_3, 0, 0, 0}, "cage4-A, port 1:2:3, cage time 300 seconds from boot\n. "},
        {JB_EBOD, 0, 0xFFFF, {JBOD_NO_PORT, 0, 0, 0}, "cage4-B, port 253:15:4, cage time 65535 seconds from boot\n. "},
        {JB_LBOD, 1, 1704067200, {port_1_2_3, JBOD_NO_PORT, 0, 0x3FF},
         "cage4, port 1:2:3 - 0:0:0 7:15:7, cage time 2024-01-01 00:00:00 UTC. "},
        {JB_MBOD, 0, 0x10000, {JBOD_NO_PORT, JBOD_NO_PORT, JBOD_NO_PORT, JBOD_NO_PORT},
         "cage4, port - - - -, cage time 1970-01-01 18:12:16 UTC. "},
    };
    for (const auto& c : cases) {
        jdev j = entry(3, {2, 2});
        j.jdev_jbodid = 4;
        j.jdev_jb_type = c.type;
        j.jdev_isA = c.isA;
        j.jdev_time = c.time;
        std::memcpy(j.jdev_lpid, c.lpid, sizeof j.jdev_lpid);
        EXPECT_EQ(log_text(j), std::string(c.head) + decode(j)) << c.type;
    }
}

TEST(CageLogText, ShortAndOddRecords) {
    jdev j = entry(3, {2, 2});
    // The length is the one stated in the header, not the memory behind it. A short one replaces
    // the whole text, heading included.
    j.jdev_hdr.total_len = 100;
    EXPECT_EQ(log_text(j), "Cage log event record too short (100 bytes).");
    j = entry(0xFFFF, {}, 0xFFFF);
    j.jdev_jbodid = -6;
    j.jdev_jb_type = 0xFFFFFFFF;
    j.jdev_time = ~0ull;
    std::string t = log_text(j);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The date made from the largest time value is left unchecked.
    EXPECT_EQ(t.rfind("cage-6-B, port 0:0:0, cage time ", 0), 0u) << t;
    EXPECT_NE(t.find("ID code: 65535, Flags: 65535"), std::string::npos) << t;
}

TEST(CageDecoderTable, EveryIdInItsPlace) {
    jbod_init();
    for (int i = 0; i < JBOD_NUM_EVENTS; i++) EXPECT_EQ(jbod_events_fns[i].eid, i);
    // These ids hold their place with a null function. UndefinedEntries shows the generic text
    // that 0 and 25 get.
    for (int id : {0, 25, 26, 33, 37, 48}) EXPECT_EQ(jbod_events_fns[id].fn, nullptr) << id;
}

TEST(CageDecoderTableDeathTest, OutOfOrderTableStopsTheProcess) {
    // The swap is made in a copy, so the real table keeps its order for the other cases.
    std::vector<jbod_events_fn_t> table(jbod_events_fns, jbod_events_fns + JBOD_NUM_EVENTS);
    std::swap(table[17], table[18]);
    // EXPECT_DEATH matches what the child process writes to stderr, so the report is directed
    // there first, within the same statement that runs in the child.
    EXPECT_DEATH((evtq::report_to_stderr(), jbod_check_events_fns(table.data(), JBOD_NUM_EVENTS)),
                 evtq::assertion_report("jbod_events_fns[i].eid == i", "jbod_evt"));
}

}  // namespace
