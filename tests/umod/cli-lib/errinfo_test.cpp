/*
 * Checks error records from the catalogue of codes through to the finished text. Parameters are
 * added to a record first, as strings; a setter then stores the code and compares the number of
 * parameters with the code's catalogue row, and rendering puts them into the row's format. A
 * record that does not fit becomes ERR_UNKNOWN, or panics if the developer marker exists. The two
 * fixtures divide these outcomes: ProductionNode skips where the marker is present, and
 * DeveloperNode creates it in a private /etc inside a child process.
 */
#include "errinfo.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Only the file's presence counts here: ProductionNode tests it with access, and
// become_developer_node creates it empty.
constexpr const char MARKER[] = "/etc/orin/DEVELOPER";

// The garbage makes a field that errinfo_reset leaves unset show up in the tests, where zeroed
// memory would hide it.
err_info_t fresh()
{
    err_info_t e;
    std::memset(&e, 0x5A, sizeof e);  // garbage, as on a stack
    errinfo_reset(&e);
    return e;
}

// buflen may be at most the 1024 bytes of the local buffer and must not be 0: nothing would be
// written then, not even a terminator, which is why CutToTheBuffer tests that length without this
// helper.
std::string render(err_info_t &e, int buflen = 512)
{
    char buf[1024];
    // Bytes that the renderer skips by mistake appear as '#' in the result.
    std::memset(buf, '#', sizeof buf);
    errinfo_get_textstr(buf, buflen, &e);
    return buf;
}

/* Invalid records only degrade quietly where the developer marker is absent. */
class ProductionNode : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(MARKER, F_OK) == 0)
            GTEST_SKIP() << "this machine is marked as a developer system";
    }
};

/* Runs in the death-test child: give it a private /etc holding the
 * developer marker, and send the panic report (standard output) to the
 * stream the death test reads. */
void become_developer_node()
{
    // The order matters. The new mount namespace comes first, then its mounts are made private,
    // because shared ones would pass the tmpfs over /etc on to the rest of the machine. The
    // directory is made last, since the fresh tmpfs is empty.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("errinfo", "/etc", "tmpfs", 0, nullptr) != 0 || mkdir("/etc/orin", 0755) != 0) {
        std::fprintf(stderr, "cannot set up a private /etc\n");
        // Differs from the 0, 1 and 2 used by the last block of InvalidRecordsPanic, so a failed
        // setup is not taken for a test result.
        std::_Exit(97);
    }
    FILE *f = std::fopen(MARKER, "w");
    if (f == nullptr)
        std::_Exit(98);
    std::fclose(f);
    // Text still buffered for standard output would otherwise come out on the error stream after
    // the dup2 and spoil the anchored match in panic_report.
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

// Anchored at both ends, so any other output makes the match fail. The message goes in as part of
// the regular expression, not as plain text. Callers' messages end in a newline of their own, so
// the report has to end in two.
std::string panic_report(const std::string &message)
{
    return "^PANIC \\[pid: [0-9]+, thread: [0-9]+\\]: " + message + "\n$";
}

/* A spread of parameter counts, against the catalogue as the system defines
 * it (the texts of the rows this system relies on are checked below). */
TEST(ErrinfoCatalogue, RowsHoldTheirParameterCounts)
{
    EXPECT_EQ(ERR_LAST, 156);
    const struct {
        int code;
        int parms;
    } rows[] = {
        {2, 0},  {3, 1},   {4, 2},   {17, 3},  {27, 3},  {47, 2},  {58, 0},  {70, 1},  {81, 0},
        {127, 2}, {131, 2}, {143, 1}, {151, 0}, {154, 1}, {155, 0}, {156, 0},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(err_defn_table[r.code].errcode, r.code);
        EXPECT_EQ(err_defn_table[r.code].parm_count, r.parms) << "row " << r.code;
    }
}

TEST(ErrinfoCatalogue, RowsMatchTheirCodesAndParameters)
{
    errinfo_init();  // asserts row i is code i and counts fit
    for (int i = 0; i <= ERR_LAST; i++) {
        const err_defn_t &d = err_defn_table[i];
        int conversions = 0;
        // Each parameter is stored as a string, so %s is the only conversion a row may use; even a
        // literal %% would fail here. The step of 2 passes over the conversion just counted.
        for (const char *p = d.formatstr; (p = std::strchr(p, '%')) != nullptr; p += 2) {
            EXPECT_EQ(p[1], 's') << "row " << i << ": " << d.formatstr;
            conversions++;
        }
        EXPECT_EQ(conversions, d.parm_count) << "row " << i << ": " << d.formatstr;
    }
}

TEST(ErrinfoCatalogue, FixedTexts)
{
    struct {
        err_type_t code;
        int parms;
        const char *format;
    } rows[] = {
        {ERR_UNKNOWN, 0, "Unknown error"},
        {ERR_QEL_INTERNAL_ERROR, 1, "Internal error: %s\n"},
        {ERR_QEL_SYSMGR_INIT, 0,
         "System manager is still initializing - try this command later.\n"
         "Use 'showsysmgr' to see the current system state."},
        {ERR_QEL_ZRIPC_NOHANDLER, 1, "Could not find request handler: %s\n"},
        {ERR_QEL_ZRIPC_REQUESTFAILED, 1, "zripc_request failed: %s\n"},
        {ERR_QEL_ZRIPC_LISTENFAILED, 1, "zripc_listen failed: %s\n"},
        {ERR_QEL_ZRIPC_READREPLYFAILED, 1, "zripc_read_reply: %s\n"},
        {ERR_QEL_ZRIPC_TRANSPORTERR, 1, "Zorn IPC transport error: %s\n"},
        {ERR_LAST, 0, "Invalid error"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(err_defn_table[r.code].parm_count, r.parms) << r.code;
        EXPECT_STREQ(err_defn_table[r.code].formatstr, r.format) << r.code;
    }
    // Pins two codes by number, so a row inserted before them is noticed.
    EXPECT_EQ(ERR_API_MCALL_SHOW_VVMAP_FAILED, 154);
    EXPECT_EQ(ERR_API_VV_ADM_GROW_FAIL, 59);
}

TEST(ErrinfoParms, AddersFormatTheirValues)
{
    const std::string hundred(100, 'v');
    err_info_t e = fresh();
    errinfo_add_parm_u32(&e, 4294967295u);
    errinfo_add_parm_int(&e, -42);
    errinfo_add_parm_wwn(&e, 0xABC);
    errinfo_add_parm_char(&e, 'q');
    // Negative where char is signed; the expected 0xa5 shows that the value is not sign-extended
    // to ffffffa5.
    errinfo_add_parm_hexchar(&e, static_cast<char>(0xA5));
    const char *want[] = {"4294967295", "-42", "0000000000000ABC", "q", "0xa5"};
    ASSERT_EQ(e.parms.count, 5);
    for (int i = 0; i < 5; i++)
        EXPECT_STREQ(e.parms.parm[i].value, want[i]) << i;

    e = fresh();
    errinfo_add_parm_str(&e, hundred.c_str());
    errinfo_add_parm_wwn(&e, 0xFEDCBA9876543210ull);
    // A slot has 64 bytes, so 63 characters and the terminator remain of the hundred.
    EXPECT_EQ(std::string(e.parms.parm[0].value), hundred.substr(0, 63));
    EXPECT_STREQ(e.parms.parm[1].value, "FEDCBA9876543210");
}

TEST(ErrinfoSet, SettersStoreParameterThenCodeAndRender)
{
    char txt[512];
    err_info_t e = fresh();
    EXPECT_EQ(errinfo_set_str_txt(txt, sizeof txt, &e, ERR_QEL_ZRIPC_NOHANDLER, "x"), ERR_QEL_ZRIPC_NOHANDLER);
    EXPECT_EQ(e.code, 40);
    EXPECT_EQ(e.parms.count, 1);
    EXPECT_STREQ(txt, "Could not find request handler: x\n");

    struct {
        err_type_t (*set)(char *, int, err_info_t *, err_type_t);
        err_type_t code;
        const char *text;
    } plain[] = {
        {errinfo_set_txt, ERR_QEL_SYSMGR_INIT, err_defn_table[ERR_QEL_SYSMGR_INIT].formatstr},
        {errinfo_set_txt, ERR_UNKNOWN, "Unknown error"},
    };
    for (const auto &c : plain) {
        // A new record is needed each time: the parameter left by the previous setter would not
        // fit a code that takes none.
        e = fresh();
        EXPECT_EQ(c.set(txt, sizeof txt, &e, c.code), c.code);
        EXPECT_STREQ(txt, c.text);
    }

    e = fresh();
    errinfo_set_u32_txt(txt, sizeof txt, &e, ERR_QEL_ZRIPC_TRANSPORTERR, 129);
    EXPECT_STREQ(txt, "Zorn IPC transport error: 129\n");
    e = fresh();
    errinfo_set_int_txt(txt, sizeof txt, &e, ERR_QEL_ZRIPC_LISTENFAILED, -3);
    EXPECT_STREQ(txt, "zripc_listen failed: -3\n");
    e = fresh();
    errinfo_set_wwn_txt(txt, sizeof txt, &e, ERR_QEL_INTERNAL_ERROR, 1);
    EXPECT_STREQ(txt, "Internal error: 0000000000000001\n");
    e = fresh();
    errinfo_set_char_txt(txt, sizeof txt, &e, ERR_QEL_ZRIPC_READREPLYFAILED, '!');
    EXPECT_STREQ(txt, "zripc_read_reply: !\n");
    e = fresh();
    errinfo_set_hexchar_txt(txt, sizeof txt, &e, ERR_QEL_ZRIPC_REQUESTFAILED, 7);
    EXPECT_STREQ(txt, "zripc_request failed: 0x07\n");

    /* Setters without text, several parameters, and the code kept */
    e = fresh();
    errinfo_add_parm_str(&e, "vv.1");
    errinfo_add_parm_str(&e, "7");
    EXPECT_EQ(errinfo_set(&e, ERR_QEL_NAME_INVALID_CHAR), ERR_QEL_NAME_INVALID_CHAR);
    std::string msg = render(e);
    EXPECT_NE(msg.find("vv.1"), std::string::npos) << msg;
    EXPECT_NE(msg.find("7"), std::string::npos) << msg;
    e = fresh();
    EXPECT_EQ(errinfo_set_int(&e, ERR_QEL_HOST_NOTFOUND, 5), ERR_QEL_HOST_NOTFOUND);
    EXPECT_STREQ(e.parms.parm[0].value, "5");
}

// ERR_UNKNOWN is exempt from the count check: its row has no parameters, yet the two already added
// stay in the record.
TEST(ErrinfoSet, UnknownKeepsItsParameters)
{
    err_info_t e = fresh();
    errinfo_add_parm_str(&e, "a");
    errinfo_add_parm_str(&e, "b");
    EXPECT_EQ(errinfo_set(&e, ERR_UNKNOWN), ERR_UNKNOWN);
    EXPECT_EQ(e.parms.count, 2);
    EXPECT_STREQ(e.parms.parm[1].value, "b");
    EXPECT_EQ(render(e), "Unknown error");
}

TEST(ErrinfoText, CutToTheBuffer)
{
    err_info_t e = fresh();
    errinfo_set_str(&e, ERR_QEL_ZRIPC_NOHANDLER, "handler");
    // The length includes the terminator: 10 leaves nine characters, and 1 leaves an empty string.
    EXPECT_EQ(render(e, 10), "Could not");
    EXPECT_EQ(render(e, 1), "");
    char untouched[4] = "abc";
    errinfo_get_textstr(untouched, 0, &e);
    EXPECT_STREQ(untouched, "abc");

    char txt[600];
    errinfo_set_internal(txt, sizeof txt, "disk %d of node %s gone", 7, "n2");
    EXPECT_STREQ(txt, "Internal error: disk 7 of node n2 gone\n");
    // The formatted message is itself cut to 511 characters. The buffer is not the cause: 16 for
    // the prefix, 511, the newline and the terminator make 529 of its 600 bytes, and the newline
    // survives.
    errinfo_set_internal(txt, sizeof txt, "%s", std::string(700, 'z').c_str());
    EXPECT_EQ(std::string(txt), "Internal error: " + std::string(511, 'z') + "\n");
    errinfo_set_internal(txt, 12, "x");
    EXPECT_STREQ(txt, "Internal er");
}

TEST_F(ProductionNode, InvalidRecordsFallBackToUnknown)
{
    struct Case {
        const char *what;
        int parms;
        int code;
    } cases[] = {
        {"one parameter missing", 0, ERR_QEL_HOST_NOTFOUND},
        {"one parameter too many", 2, ERR_QEL_HOST_NOTFOUND},
        {"parameters for a code without any", 1, ERR_QEL_SYSMGR_INIT},
        {"end of the catalogue", 0, ERR_LAST},
        {"beyond the catalogue", 1, 1000},
        {"negative code", 0, -1},
    };
    for (const Case &c : cases) {
        err_info_t e = fresh();
        for (int i = 0; i < c.parms; i++)
            errinfo_add_parm_int(&e, i);
        char txt[64];
        // The return value is the code actually stored, which here is not the one asked for.
        EXPECT_EQ(errinfo_set_txt(txt, sizeof txt, &e, static_cast<err_type_t>(c.code)), ERR_UNKNOWN) << c.what;
        EXPECT_EQ(e.code, ERR_UNKNOWN) << c.what;
        EXPECT_EQ(e.parms.count, 0) << c.what;
        EXPECT_STREQ(txt, "Unknown error") << c.what;
    }
}

TEST_F(ProductionNode, SixthParameterDropsTheOthers)
{
    err_info_t e = fresh();
    for (int i = 0; i < 5; i++)
        errinfo_add_parm_int(&e, i);
    // There are five slots. The sixth call empties the record and is not stored itself, so the
    // next parameter starts again in the first slot.
    errinfo_add_parm_str(&e, "six");
    EXPECT_EQ(e.code, ERR_UNKNOWN);
    EXPECT_EQ(e.parms.count, 0);
    EXPECT_STREQ(e.parms.parm[0].value, "");
    errinfo_add_parm_str(&e, "again");
    EXPECT_EQ(e.parms.count, 1);
}

/* Rendering only formats: whatever the record holds, it is left as it is. */
TEST(ErrinfoText, RenderingLeavesTheRecordAlone)
{
    struct Case {
        const char *what;
        int code;
        int count;
        bool unterminated;
        const char *text;
    } cases[] = {
        {"parameter missing", ERR_QEL_HOST_NOTFOUND, 0, false, "Host  not found\n"},
        {"parameter too many", ERR_QEL_HOST_NOTFOUND, 3, false, "Host  not found\n"},
        {"count beyond the array", ERR_QEL_HOST_NOTFOUND, 9, false, "Host  not found\n"},
        {"code beyond the catalogue", 5000, 0, false, "Unknown error"},
        {"negative code", -7, 0, false, "Unknown error"},
        {"end of the catalogue", ERR_LAST, 0, false, "Unknown error"},
        {"parameter without terminator", ERR_QEL_ZRIPC_NOHANDLER, 1, true,
         nullptr},  // read no further than its own 64 bytes
    };
    for (const Case &c : cases) {
        err_info_t e;
        std::memset(&e, 0, sizeof e);
        // Written directly because a setter would replace these values or panic before they could
        // be rendered.
        e.code = static_cast<err_type_t>(c.code);
        e.parms.count = c.count;
        if (c.unterminated)
            std::memset(e.parms.parm[0].value, 'u', ERR_PARMLEN);
        err_info_t before = e;
        // The unterminated parameter fills all its 64 bytes with 'u', and the renderer may take 63
        // of them.
        std::string want = c.text ? c.text : "Could not find request handler: " + std::string(ERR_PARMLEN - 1, 'u') + "\n";
        EXPECT_EQ(render(e), want) << c.what;
        EXPECT_EQ(std::memcmp(&e, &before, sizeof e), 0) << c.what;
    }
    err_info_t e;
    std::memset(&e, 0, sizeof e);
    // Adding, unlike rendering, does change a bad record: a count outside the array is dropped to
    // 0 instead of being used as an index.
    e.parms.count = 77;
    errinfo_add_parm_str(&e, "out of range");
    EXPECT_EQ(e.parms.count, 0);
}

class DeveloperNode : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "a private /etc needs root";
    }
};

// Each block runs in a child process, so the mounts vanish with it and the parent's record is
// still fresh for the next block. The last block exits with 1 if the valid setter fails and with 2
// if rendering goes wrong.
TEST_F(DeveloperNode, InvalidRecordsPanic)
{
    err_info_t e = fresh();
    EXPECT_DEATH(
        {
            become_developer_node();
            errinfo_set(&e, ERR_QEL_HOST_NOTFOUND);
        },
        panic_report("Invalid number of error parameters for error code 3\n"));
    EXPECT_DEATH(
        {
            become_developer_node();
            errinfo_set(&e, ERR_LAST);
        },
        panic_report("Invalid error code\n"));
    // The sixth pass, with i = 5, is the one that panics.
    EXPECT_DEATH(
        {
            become_developer_node();
            for (int i = 0; i < 6; i++)
                errinfo_add_parm_int(&e, i);
        },
        panic_report("Failed to add error parameter to errinfo; maximum number of parameter already reached.\n"));
    /* The valid paths do not touch the marker, and rendering a record whose
     * count does not fit its code only formats it. */
    EXPECT_EXIT(
        {
            become_developer_node();
            err_info_t ok = fresh();
            if (errinfo_set_str(&ok, ERR_QEL_ZRIPC_NOHANDLER, "h") != ERR_QEL_ZRIPC_NOHANDLER)
                std::_Exit(1);
            err_info_t odd = fresh();
            odd.code = ERR_QEL_HOST_NOTFOUND;
            std::_Exit(render(odd) == "Host  not found\n" && odd.code == ERR_QEL_HOST_NOTFOUND ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
