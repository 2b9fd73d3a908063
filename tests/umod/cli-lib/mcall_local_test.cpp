// Management-call pieces that need no transport: records, tables, the
// per-thread identity, privilege checks and the servers' reply toolkit.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "ipcutil.h"
#include "../../kmod/osdep/user/capture.h"
#include "mcall_records.h"
#include "qel_osdep.h"
#include "status_text.h"

namespace {

// Builds a regular expression rather than plain text: `cond` goes in unescaped, so a caller must
// escape metacharacters itself, as the tests below do for the asterisks. Process id, thread and
// line vary, so they match as runs of digits.
std::string assertion_report(const std::string& cond, const std::string& unit) {
    return "Assertion failed: " + cond + "\n.*PANIC \\[pid: [0-9]+, thread: [0-9]+\\]: Assertion point: file: " + unit +
           ", line: [0-9]+\n";
}

// Gives the calling thread a buffer holding `id` and `domains`, as an open does.
per_thread_buffer_t* own_buffer(const char* id, const mc_domain_info_t& domains) {
    // Buffers are switched on before one is asked for, and one is created where the thread has
    // none yet. A second call on the same thread overwrites the identity already there, which the
    // privilege test uses to change callers. Both callers run in a short-lived std::thread, so the
    // identity does not reach tests on the main thread.
    enable_per_thread_buffer();
    per_thread_buffer_t* p = get_thread_specific_buffer();
    if (!p) init_thread_buffer(&p);
    qel_strncpy(p->callerid, id, MC_CALLERID_LEN);
    p->domains = domains;
    return p;
}

// Lets unique_ptr release a record through mcall_free. Tests that grow a reply hold a raw pointer
// instead, because growing may replace the record and a Record would still own the old address.
struct McallFree {
    void operator()(mcall_t* m) const { mcall_free(m); }
};
using Record = std::unique_ptr<mcall_t, McallFree>;

TEST(McallAlloc, RoundsToWholeUnitsAndZeroes) {
    struct Case {
        size_t size;
        unsigned bufsize;
    } cases[] = {{1152, 1152}, {1148, 1152}, {1153, 1216}, {2858, 2880}, {1220, 1280}};
    // The buffer is rounded up to a multiple of 64 while mc_size keeps the requested length: 1148
    // gives 18 * 64 = 1152, 1153 needs 19 * 64 = 1216, and 1152 stays as it is.
    for (auto c : cases) {
        Record m(mcall_alloc(MC_PING, c.size));
        EXPECT_EQ(m->mc_size, c.size);
        EXPECT_EQ(m->mc_bufsize, c.bufsize) << c.size;
        EXPECT_EQ(m->mc_opcode, (unsigned)MC_PING);
        const char* bytes = reinterpret_cast<const char*>(m.get());
        // The three values checked above lie within the first 12 bytes and are not zero, so the
        // scan starts after them. It runs to the end of the buffer, not to mc_size, so the
        // rounding bytes must be zero too.
        for (unsigned i = 12; i < c.bufsize; i++) ASSERT_EQ(bytes[i], 0) << "byte " << i << " of " << c.size;
    }
}

TEST(McallAlloc, CarriesTheThreadsIdentity) {
    // A new thread has no buffer, so its first record gets an empty caller and no privileges.
    // After own_buffer the next record must carry an exact copy of the thread's identity.
    std::thread([] {
        Record anon(mcall_alloc(MC_PING, 1152));
        EXPECT_STREQ(anon->mc_callerid, "");
        EXPECT_EQ(anon->mc_domain_info.mc_privs[0].mc_privlevel, 0u);
        own_buffer("sys:orinsys", sys_domains);
        Record m(mcall_alloc(MC_PING, 1152));
        EXPECT_STREQ(m->mc_callerid, "sys:orinsys");
        EXPECT_EQ(std::memcmp(&m->mc_domain_info, &sys_domains, sizeof sys_domains), 0);
    }).join();
}

TEST(McallAlloc, DirectModeTranslatesCachedShows) {
    struct Case {
        unsigned from, to;
    } cases[] = {{MCVL_SHOW, 127},  {MCVV_SHOW, 70},  {MCHO_SHOW, 115}, {MCPD_SHOW, 14},
                 {MCTP_SHOWVV, 332}, {MCSET_GET, 390}, {MC_PING, MC_PING}, {MCHO_SHOWPERS, MCHO_SHOWPERS}};
    for (auto c : cases) {
        // The flag is global and takes effect while a record is allocated, so it goes back to 0
        // before the second allocation and any later test. MCHO_SHOW, for example, is 573 in the
        // cached record and 115 in the direct one, while MC_PING keeps its code in both.
        force_direct = 1;
        Record direct(mcall_alloc(c.from, 1148));
        force_direct = 0;
        Record cached(mcall_alloc(c.from, 1148));
        EXPECT_EQ(direct->mc_opcode, c.to) << c.from;
        EXPECT_EQ(cached->mc_opcode, c.from);
    }
    EXPECT_STREQ(mcall_to_svrname(MCVL_SHOW_DIRECT), "QELMCAL");
    EXPECT_STREQ(mcall_to_svrname(MCVL_SHOW), "MCCACHE");
}

TEST(McallTables, CodesAndServers) {
    // The codes are compared with literal numbers, so an entry inserted or removed among them
    // shifts the later ones and fails here.
    EXPECT_EQ(MC_PING, 3);
    EXPECT_EQ(MC_NODESHUTDOWN, 8);
    EXPECT_EQ(MCLD_PSHOW, 58);
    EXPECT_EQ(MCHO_SHOWPERS, 123);
    EXPECT_EQ(MCISCSI_SHOWPORT, 372);
    EXPECT_EQ(MCPD_CHINIT_BACKWARDS, 34);
    EXPECT_EQ(MC_SETFAKETOC, 404);
    EXPECT_EQ(MC_TIMEZONE, 436);
    EXPECT_EQ(MCVV_SHOW, 570);
    EXPECT_EQ(MCHO_SHOW, 573);
    EXPECT_EQ(MCVL_SHOW, 574);
    EXPECT_EQ(MCPD_SHOW, 583);
    EXPECT_EQ(MC_LAST, 614);
    struct Case {
        unsigned code;
        const char* server;
    } cases[] = {{1, nullptr},        {2, "QELMCAL"},   {423, "QELMCAL"}, {424, "MCHDLR"}, {471, "TSMCALL"},
                 {517, "MCFILT"},     {518, "MCNETC"},  {564, "SCSID"},   {591, "MCCACHE"}, {608, "MCDAR"},
                 {609, nullptr},      {610, nullptr},   {611, "FEDMGR"},  {613, "FEDMGR"}, {614, nullptr}};
    // Several codes sit on either side of a change of server: 423 is still QELMCAL and 424 already
    // MCHDLR. Codes 1, 609, 610 and 614, which is MC_LAST, have no server and must give a null
    // pointer.
    for (auto c : cases) {
        const char* got = mcall_to_svrname(c.code);
        if (c.server)
            EXPECT_STREQ(got, c.server) << c.code;
        else
            EXPECT_EQ(got, nullptr) << c.code;
    }
}

TEST(Domains, PrivilegeChecks) {
    std::thread([] {
        EXPECT_EQ(check_user_domain(7, PRIV_BROWSE), 0);  // no buffer yet
        mc_domain_info_t none;
        get_current_user_domains(&none);
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&none);
        // Without a buffer the table comes back filled with 0xFF; zeroes would read as entries for
        // domain 0.
        for (size_t i = 0; i < sizeof none; i++) ASSERT_EQ(b[i], 0xFF);

        own_buffer("sys:orinsys", sys_domains);
        // The system identity holds one grant, PRIV_SUPER on domain 0, and it covers domain 7 as
        // well. PRIV_AUDIT is refused all the same, so super does not include it.
        EXPECT_EQ(check_user_domain(7, PRIV_BROWSE), 1);
        EXPECT_EQ(check_user_domain(7, PRIV_SUPER), 1);
        EXPECT_EQ(check_user_domain(7, PRIV_AUDIT), 0);

        mc_domain_info_t d;
        std::memset(&d, 0, sizeof d);
        // The scan must stop at MC_DOMAIN_END. If it went on, the third entry, super on domain 0,
        // would grant the super request on domain 5 that is expected to fail below.
        d.mc_privs[0] = {5, PRIV_EDIT};
        d.mc_privs[1] = {MC_DOMAIN_END, 0};
        d.mc_privs[2] = {0, PRIV_SUPER};  // after the end: never looked at
        own_buffer("x", d);
        EXPECT_EQ(check_user_domain(5, PRIV_EDIT), 1);
        EXPECT_EQ(check_user_domain(5, PRIV_SUPER), 0);
        EXPECT_EQ(check_user_domain(6, PRIV_SERVICE), 0);
        set_mcall_current_domain(5);
        mc_domain_info_t got;
        get_current_user_domains(&got);
        EXPECT_EQ(got.mc_current_domain, 5u);
    }).join();
}

TEST(Domains, FixedIdentities) {
    EXPECT_EQ(sys_domains.mc_privs[0].mc_domainid, 0u);
    EXPECT_EQ(sys_domains.mc_privs[0].mc_privlevel, (unsigned)PRIV_SUPER);
    EXPECT_EQ(browse_domains.mc_privs[0].mc_privlevel, (unsigned)PRIV_BROWSE);
    for (int i = 1; i < MC_MAX_DOMAINS; i++) {
        EXPECT_EQ(sys_domains.mc_privs[i].mc_domainid, 0u);
        EXPECT_EQ(sys_domains.mc_privs[i].mc_privlevel, 0u);
    }
}

TEST(Qelcall, NullRecordPanics) {
    // A null argument and a pointer to a null record must trip the same assertion. EXPECT_DEATH
    // runs the statement in a child process, so what report_to_stderr changes stays there.
    EXPECT_DEATH((report_to_stderr(), qelcall(nullptr)), assertion_report("hdr != NULL && \\*hdr != NULL", "qelcall"));
    mcall_t* none = nullptr;
    EXPECT_DEATH((report_to_stderr(), qelcall(&none)), assertion_report("hdr != NULL && \\*hdr != NULL", "qelcall"));
}

TEST(MemoryAccounting, HooksReachALoadedLibraryOnly) {
    // Without the library nothing happens.
    EXPECT_EQ(get_memcount_simple_malloc_count(), 0);
    someone_else_frees_that();
    someone_else_allocated_that();
    // RTLD_GLOBAL puts the library's symbols where a lookup by name can find them. The probe
    // reports 1000 + frees * 100 + allocations, so 1000 means the earlier calls were not counted,
    // and two frees with one allocation give 1201. The library stays loaded, so the 0 expected
    // above needs a process that has not loaded it yet.
    ASSERT_NE(dlopen(QEL_BINARY_DIR "/tests/libmemcount_probe.so", RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
    EXPECT_EQ(get_memcount_simple_malloc_count(), 1000) << "the calls before the library reached nothing";
    someone_else_frees_that();
    someone_else_frees_that();
    someone_else_allocated_that();
    EXPECT_EQ(get_memcount_simple_malloc_count(), 1201);
    // Switched off, the hooks do nothing even with the library loaded.
    memcount_no_dl = 1;
    someone_else_frees_that();
    someone_else_allocated_that();
    EXPECT_EQ(get_memcount_simple_malloc_count(), 0);
    memcount_no_dl = 0;
    EXPECT_EQ(get_memcount_simple_malloc_count(), 1201);
}

// ---- list accessors ----

TEST(ListReplies, AccessorsStayInsideTheRecord) {
    // Room for exactly two entries behind a filter of 8 bytes. The filter sits between the fixed
    // part and the first entry, so it shifts the entries by its size.
    size_t size = SHOWVLUN_FIXED_SIZE + 8 + 2 * VLUNINFO_SIZE;
    Record m(mcall_alloc(MCVL_SHOW, size));
    auto* sv = reinterpret_cast<showvlun_t*>(m.get());
    sv->showvlun_filter_size = 8;
    sv->showvlun_count = 2;
    char* base = reinterpret_cast<char*>(m.get());
    EXPECT_EQ(reinterpret_cast<char*>(getvlunobj(sv, 0)), base + SHOWVLUN_FIXED_SIZE + 8);
    EXPECT_EQ(reinterpret_cast<char*>(getvlunobj(sv, 1)), base + SHOWVLUN_FIXED_SIZE + 8 + VLUNINFO_SIZE);
    EXPECT_EQ(getvlunobj(sv, 2), nullptr);
    EXPECT_EQ(getvlunobj(sv, -1), nullptr);
    EXPECT_EQ(getvlunobj(nullptr, 0), nullptr);
    // The count is data in the record and may overstate it, so the accessor must also hold an
    // entry against the record's length: index 2 is below the count of 3 but lies past the space
    // for two.
    sv->showvlun_count = 3;  // claims more than the record holds
    EXPECT_EQ(getvlunobj(sv, 2), nullptr);

    Record v(mcall_alloc(MCVV_SHOW, SHOWVV_FIXED_SIZE + VVOL_SIZE));
    auto* vv = reinterpret_cast<showvv_t*>(v.get());
    vv->showvv_count = 1;
    EXPECT_EQ(reinterpret_cast<char*>(getvvolobj(vv, 0)), reinterpret_cast<char*>(v.get()) + SHOWVV_FIXED_SIZE);
    EXPECT_EQ(getvvolobj(vv, 1), nullptr);
    EXPECT_EQ(getldobj(nullptr, 0), nullptr);
}

// ---- server toolkit ----

TEST(ServerToolkit, CapacityGrowth) {
    reply_data_t p;
    init_reply_data_t(&p, 1148, 100);
    EXPECT_EQ(p.capacity, 10u);
    std::vector<unsigned> seen;
    // Capacity doubles from 10 up to 10240; from there each step adds 10000, giving 20240 and
    // 30240.
    for (int i = 0; i < 12; i++) {
        increase_capacity(&p);
        seen.push_back(p.capacity);
    }
    std::vector<unsigned> want = {20, 40, 80, 160, 320, 640, 1280, 2560, 5120, 10240, 20240, 30240};
    EXPECT_EQ(seen, want);
}

TEST(ServerToolkit, InvalidLength) {
    Record m(mcall_alloc(MC_NODESHUTDOWN, 1172));
    // The length must match exactly: 1172 against 1160 fails although the record is longer. A
    // match leaves the error text empty, a mismatch returns 1 and writes the text into the record.
    EXPECT_EQ(mcall_invlen(m.get(), 1172), 0u);
    EXPECT_STREQ(m->mc_ertxt, "");
    EXPECT_EQ(mcall_invlen(m.get(), 1160), 1u);
    EXPECT_STREQ(m->mc_ertxt, "Internal error: Command 8 length was 1172 and should be 1160\n");
    // Now the length is right but the buffer is smaller than the length, which the second check
    // catches.
    m->mc_bufsize = 1164;
    m->mc_size = 1172;
    EXPECT_EQ(mcall_invlen(m.get(), 1172), 1u);
    EXPECT_STREQ(m->mc_ertxt, "Internal error: Command 8 total was 1164 and should be at least 1172\n");
    mcall_t* raw = m.get();
    EXPECT_EQ(mcall_unsupported(&raw), TE_INVALID);
    EXPECT_STREQ(m->mc_ertxt, "This call is not supported.");
}

TEST(ServerToolkit, FlatReplyGrowsAndKeepsItsElements) {
    mcall_t* m = mcall_alloc(MCHO_SHOWPERS, sizeof(showpersona_t));
    std::memcpy(m->mc_callerid, "keep", 5);
    reply_data_t p;
    init_reply(&m, &p, sizeof(showpersona_t), sizeof(host_persona_entry_t));
    EXPECT_EQ(m->mc_bufsize, sizeof(showpersona_t) + 10 * sizeof(host_persona_entry_t));
    for (int i = 0; i < 25; i++) {
        // Growing comes before the element's address is worked out, because the record may move.
        // With 25 elements it happens at counts 10 and 20, taking the capacity to 20 and then 40.
        if (p.count == p.capacity) grow_reply(&m, &p);
        auto* e = reinterpret_cast<host_persona_entry_t*>(reinterpret_cast<char*>(m) + p.request_size +
                                                          p.count * p.element_size);
        e->hpe_num = i;
        p.count++;
    }
    EXPECT_EQ(p.capacity, 40u);
    EXPECT_EQ(m->mc_bufsize, sizeof(showpersona_t) + 40 * sizeof(host_persona_entry_t));
    qel_u32 count = 0;
    // Closes the reply: it hands out the count and sets mc_size to the 25 elements in use,
    // although 40 were allocated. The caller name written at the start shows that growing carries
    // the header along.
    EXPECT_EQ(data(0, &count, m, &p), 0);
    EXPECT_EQ(count, 25u);
    EXPECT_EQ(m->mc_size, sizeof(showpersona_t) + 25 * sizeof(host_persona_entry_t));
    EXPECT_STREQ(m->mc_callerid, "keep");
    // The entries follow the header unaligned: read each one by copy.
    const char* entries = reinterpret_cast<const char*>(m) + sizeof(showpersona_t);
    for (int i = 0; i < 25; i++) {
        host_persona_entry_t e;
        std::memcpy(&e, entries + i * sizeof e, sizeof e);
        EXPECT_EQ(e.hpe_num, i);
    }
    mcall_free(m);
}

TEST(ServerToolkit, NestedReplyKeepsParentsAcrossGrowth) {
    mcall_t* m = mcall_alloc(MCHO_SHOW, sizeof(showhost_t));
    reply_data_t levels[2];
    nested_reply_data_t p{levels, 2, 0, nullptr};
    size_t sizes[2] = {sizeof(hostinfo_t), sizeof(hostpath_t)};
    init_nested_reply(&m, &p, sizeof(showhost_t), sizes);
    // Three hosts with 4, 12 and 0 paths: the path level grows twice.
    int paths[] = {4, 12, 0};
    for (int h = 0; h < 3; h++) {
        auto* host = static_cast<hostinfo_t*>(fill_nested_element(&m, &p, 0));
        host->hinfo_host_persona = (qel_u32)h;
        for (int i = 0; i < paths[h]; i++) {
            auto* path = static_cast<hostpath_t*>(fill_nested_element(&m, &p, 1));
            path->hpath_lpid = (qel_u16)(h * 100 + i);
            // Adding a path may move the buffers, so the host pointer taken before this loop can
            // be stale; outer_struct gives the current address of the host that this path belongs
            // to.
            auto* parent = static_cast<hostinfo_t*>(outer_struct(&p, 1));
            parent->hinfo_pathcnt++;
        }
    }
    qel_u32 count = 0;
    // The finished record is flat: each host is followed at once by its own paths, and the count
    // covers the hosts alone. Its size is 3 hosts plus 4 + 12 + 0 = 16 paths.
    EXPECT_EQ(nested_data(0, &count, m, &p), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(m->mc_size, sizeof(showhost_t) + 3 * sizeof(hostinfo_t) + 16 * sizeof(hostpath_t));
    const char* at = reinterpret_cast<const char*>(m) + sizeof(showhost_t);
    for (int h = 0; h < 3; h++) {
        auto* host = reinterpret_cast<const hostinfo_t*>(at);
        EXPECT_EQ(host->hinfo_host_persona, (qel_u32)h);
        // A wrong count means the layout is not the expected one, so ASSERT stops the walk before
        // it reads further. Path ids are h * 100 + i, so path 11 of host 1 is 111 and a path under
        // the wrong host shows up.
        ASSERT_EQ(host->hinfo_pathcnt, (qel_u32)paths[h]);
        at += sizeof(hostinfo_t);
        for (int i = 0; i < paths[h]; i++, at += sizeof(hostpath_t))
            EXPECT_EQ(reinterpret_cast<const hostpath_t*>(at)->hpath_lpid, h * 100 + i);
    }
    mcall_free(m);
}

TEST(ServerToolkit, MisusePanics) {
    reply_data_t p;
    init_reply_data_t(&p, 1148, 8);
    mcall_t* m = mcall_alloc(MC_PING, 1152);
    // init_reply_data_t alone does not tie p to a record, so p->buffer is not m and growing
    // panics. The next call fails because 100 bytes cannot hold a request part of 1148.
    EXPECT_DEATH((report_to_stderr(), grow_reply(&m, &p)), assertion_report("\\*hdr == p->buffer", "qelmcall"));
    EXPECT_DEATH((report_to_stderr(), realloc_reply_n(&m, 100, 1148)),
                 assertion_report("bufsize >= request_size", "qelmcall"));
    nested_reply_data_t none{&p, 0, 0, nullptr};
    size_t sizes[1] = {8};
    EXPECT_DEATH((report_to_stderr(), init_nested_reply(&m, &none, 1148, sizes)),
                 assertion_report("p->levels > 0", "qelmcall"));
    mcall_free(m);
}

}  // namespace
