// The rolling-upgrade inventory: disks, iSCSI ports of the expedition group
// and the exports of that group, written to /tmp/present_vluns and copied to
// the alternate root of every expedition node, where the package scripts
// read it. The file carries CHAP secrets: it is created private (0600) and
// never through a link planted at its name.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "mcall_records.h"
#include "sc_cluster.h"
#include "status_text.h"
#include "update_cluster.h"

namespace {

// Writes a text inventory line by line and gives a copy to each node of the expedition group.
// prepare_vlun_info drives it: it creates the file, adds disks, iSCSI ports, a default entry and
// the exports, closes the file and only then copies it. The writers send requests through call
// objects and read the reply records with bounds-checked lookups such as record_at. Failures that
// must stop the run go through fail, which does not return, so the code after such a test can rely
// on success.
constexpr int kInventoryVersion = 4;
constexpr qel_u64 kAllWwns = 0xFFFFFFFFFFFFFFFFull;

struct port_addr {
    int node, slot, port;
};

port_addr decode(qel_u16 lpid)
{
    // An absent port prints as 253:-7:-8, which no real id can give, since the masks below limit
    // node and port to 0-7 and slot to 0-15.
    if (lpid == LPID_NONE)
        return {253, -7, -8};
    // Bits 0-2 hold the port, 3-6 the slot and 7-9 the node. The id 0x119 is 2 * 128 + 3 * 8 + 1
    // and so decodes to 2:3:1.
    return {(lpid >> 7) & 7, (lpid >> 3) & 0xF, lpid & 7};
}

bool in_group(qel_u16 lpid)
{
    // The test for LPID_NONE has to come first: decode would give node 253, and shifting an int by
    // that much is undefined.
    return lpid != LPID_NONE && ((expeditionmask >> decode(lpid).node) & 1);
}

[[noreturn]] void __attribute__((format(printf, 1, 2))) fail(const char *format, ...)
{
    // The text is built here and logged through "%s", so a percent sign in an error text is not
    // taken as a format. Anything beyond 2047 characters is cut off.
    char text[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    ulog_message("%s", text);
    update_failed();
    // exit does not unwind the stack, so destructors of the callers' local objects, such as call,
    // do not run.
    exit(25);
}

// A fixed-size text field of a record, which need not end in a zero.
std::string field(const char *text, size_t size)
{
    return std::string(text, strnlen(text, size));
}
// Works only on a real array member; for a pointer, sizeof would give the size of the pointer.
#define FIELD(f) field((f), sizeof(f))

// Record idx of a reply list that starts at offset first, or null when the
// reply does not hold it whole.
template <class T>
const T *record_at(const void *call, size_t first, size_t idx)
{
    const auto *mc = static_cast<const mcall_t *>(call);
    // The smaller of the reported size and the buffer size bounds the lookup. With first 64,
    // records of 32 bytes and 140 bytes held, record 1 ends at 128 and is returned, while record 2
    // would end at 160 and gives null.
    size_t held = mc->mc_size < mc->mc_bufsize ? mc->mc_size : mc->mc_bufsize;
    size_t at = first + idx * sizeof(T);
    if (at + sizeof(T) > held)
        return nullptr;
    return reinterpret_cast<const T *>(static_cast<const char *>(call) + at);
}

// A management call that frees itself.
template <class T>
struct call {
    // Owned by this object and freed in the destructor. Copying is deleted because two copies
    // would free the same buffer.
    T *rec;
    call(unsigned opcode) : rec(reinterpret_cast<T *>(mcall_alloc(opcode, sizeof(T)))) {}
    ~call() { mcall_free(rec); }
    call(const call &) = delete;
    call &operator=(const call &) = delete;
    // qelcall gets the address of the pointer and can therefore replace the buffer. References
    // into the request taken before send should not be used after it.
    status_t send() { return qelcall(reinterpret_cast<mcall_t **>(&rec)); }
    T *operator->() const { return rec; }
    std::string ertxt() const { return FIELD(rec->hdr.mc_ertxt); }
};

void print_ip(FILE *out, const char *name, qel_u32 addr)
{
    // The bytes are printed in memory order, so the output does not depend on the host's byte
    // order as long as the address is stored in network order.
    unsigned char b[4];
    memcpy(b, &addr, sizeof b);
    fprintf(out, "%s%d.%d.%d.%d", name, b[0], b[1], b[2], b[3]);
}

void print_hex(FILE *out, const char *bytes, size_t n)
{
    // Without the cast, a byte of 0xff in a signed char would print as ffffffff instead of ff.
    for (size_t i = 0; i < n; i++)
        fprintf(out, "%02x", (unsigned char)bytes[i]);
}

// Makes the inventory file an empty private file: a fresh temporary file,
// renamed over the name (a link there is replaced, not followed).
FILE *create_inventory(void)
{
    // mkstemp fills in the X's, so this must be a writable array. Sharing the directory with the
    // final name keeps the rename within one filesystem.
    char tmpl[] = PRESENT_VLUNS_FILE ".XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        fail("Could not open %s: %s", PRESENT_VLUNS_FILE, strerror(errno));
    if (fchmod(fd, 0600) != 0 || rename(tmpl, PRESENT_VLUNS_FILE) != 0) {
        // Saved first, because close and unlink can overwrite errno before the message is built.
        int err = errno;
        close(fd);
        unlink(tmpl);
        fail("Could not open %s: %s", PRESENT_VLUNS_FILE, strerror(err));
    }
    FILE *out = fdopen(fd, "w");
    if (out == nullptr) {
        int err = errno;
        close(fd);
        fail("Could not open %s: %s", PRESENT_VLUNS_FILE, strerror(err));
    }
    return out;
}

char marker(const port_t &p, int disabled)
{
    // Tested before the disabled flag, so a disabled port with order 0 still shows '*'.
    if (p.p_order == 0)
        return '*';
    return disabled ? '?' : ' ';
}

void write_disks(FILE *out)
{
    call<pdscmd_t> c(MCPD_SHOW);
    pscmd_spec_t &s = c->pscmd_spec;
    s.ps_id = -2;
    // Only the low eight bits are used, one per node. The slot and port maps below have all their
    // bits set and so exclude nothing.
    s.ps_nodemap = (qel_u8)(expeditionmask & 0xFF);
    s.ps_slotmap = 0xFFFF;
    s.ps_portmap = 0xFF;
    s.ps_jbod = 0xFFFFFFFAu;
    s.ps_sled = 0xFFFFFFF7u;
    s.ps_diskpos = 0xFFFFFFF2u;
    s.ps_wwn = 0xFFFFFFFFFFFFFFF6ull;
    s.ps_wwn_re = kAllWwns;
    s.ps_state = 0xFFFFFFFFu;
    s.ps_pool = 0xFFFFFFFFu;
    c->pscmd_count = 0;
    status_t status = c.send();
    if (status != 0)
        fail("Failure on MCPD_SHOW listing the disks: %s", c.ertxt().c_str());
    for (qel_u32 i = 0; i < c->pscmd_count; i++) {
        // If the count promises more records than the reply holds, the loop ends here instead of
        // reading past the buffer.
        const disk_t *d = record_at<disk_t>(c.rec, sizeof(pdscmd_t), i);
        if (d == nullptr)
            break;
        if (d->d_state != PDS_VALID)
            continue;
        port_t a = d->d_ports[0], b = d->d_ports[1];
        port_addr pa = decode(a.p_lpid), pb = decode(b.p_lpid);
        jbod_pos_t j = d->d_jlst;
        // Bit 0 of d_disable_path belongs to the first port and bit 1 to the second: the value 2
        // marks only PORTB with '?', provided its order is not 0.
        fprintf(out, "DISK PD=%-4u WWN=%016llx PORTA=%d:%d:%d%c PORTB=%d:%d:%d%c CAGE=%d:%d:%d\n",
                (unsigned)d->d_id, (unsigned long long)d->d_wwn, pa.node, pa.slot, pa.port,
                marker(a, d->d_disable_path & 1), pb.node, pb.slot, pb.port, marker(b, d->d_disable_path & 2),
                (int)j.jp_jbid, j.jp_jside, j.jp_sled);
    }
}

void write_iscsi_ports(FILE *out)
{
    call<mciscsi_showport_t> c(MCISCSI_SHOWPORT);
    c->nsp = LPID_NONE;
    c->tpgt = 0xFFFF;
    c->port_count = 0;
    // Unlike the disk listing, a failed query here is not fatal: the inventory simply has no iSCSI
    // port lines.
    if (c.send() != 0)
        return;
    for (qel_u32 i = 0; i < c->port_count; i++) {
        const iscsi_portinfo_t *p = record_at<iscsi_portinfo_t>(c.rec, sizeof(mciscsi_showport_t), i);
        if (p == nullptr)
            break;
        const iscsi_port_settings_t &s = p->port_settings;
        // The request names no single port, so ports of nodes outside the group are dropped here.
        if (!in_group(s.nsp))
            continue;
        port_addr a = decode(s.nsp);
        fprintf(out, "ISCSI HBA PORT=%d:%d:%d TPGT=%d", a.node, a.slot, a.port, s.tpgt);
        print_ip(out, " IPADDR=", s.ip_addr);
        print_ip(out, " NETMASK=", s.netmask);
        print_ip(out, " GW=", s.gateway_addr);
        fprintf(out, " TCPPORT=%d MTU=%d DHCP=%d", s.tcp_port, (int)s.mtu, s.dhcp);
        print_ip(out, " ISNS=", s.isns_primary_addr);
        fprintf(out, " ISNSPORT=%d ISCSINAME=\"%s\"\n", s.isns_port, FIELD(s.iscsi_name).c_str());
    }
}

qel_u32 default_capabilities(void)
{
    call<showpersona_t> c(MCHO_SHOWPERS);
    c->showpersona_filter = 0;
    if (c.send() != 0)
        fail("Failure on MCHO_SHOWPERS getting default host persona: %s", c.ertxt().c_str());
    for (qel_u32 i = 0; i < c->showpersona_count; i++) {
        const host_persona_entry_t *e = record_at<host_persona_entry_t>(c.rec, sizeof(showpersona_t), i);
        if (e == nullptr)
            break;
        if (e->hpe_num == 0)
            return e->hpe_capabilities;
    }
    // Reached when the reply has no persona numbered 0; the default capabilities are then 0.
    return 0;
}

void write_export_head(FILE *out, qel_u64 hwwn, qel_u64 vwwn, int lun, qel_u64 params, port_addr a,
                       const std::string &host, const std::string &vv)
{
    // The line is left open without a newline, because the callers append the persona or iSCSI
    // fields and end it themselves.
    fprintf(out, "EXPORT HWWN=0x%016llx VWWN=%016llx LUN=%-4d PPARAMS=%016llx PORT=%d:%d:%d HOST=\"%s\" VV=\"%s\"",
            (unsigned long long)hwwn, (unsigned long long)vwwn, lun, (unsigned long long)params, a.node, a.slot,
            a.port, host.c_str(), vv.c_str());
}

qel_u64 volume_wwn(const std::string &name)
{
    call<showvv_t> c(MCVV_SHOW);
    // No final zero is copied and the length is not tested, so the name must fit the field.
    memcpy(c->showvv_name, name.data(), name.size());
    c->showvv_count = 0;
    if (c.send() != 0)
        fail("Determination of VV wwn failed: %s", c.ertxt().c_str());
    // Exactly one match is accepted; none or several end the run.
    const vvol_t *v = c->showvv_count == 1 ? getvvolobj(c.rec, 0) : nullptr;
    if (v == nullptr)
        fail("Could not get info on VV %s", name.c_str());
    return v->v_wwn;
}

qel_u64 port_params(port_addr a)
{
    auto *req = static_cast<nodeop_t *>(ioctl_alloc(SCCMD_NODEOP, sizeof(nodeop_t)));
    req->hdr.io_node = (node_t)a.node;
    req->no_opcode = IOCTL_GET_PORT_PARAMS;
    req->no_slot = (qel_u32)a.slot;
    req->no_port = (qel_u32)a.port;
    req->no_port_params = 0;
    // Stays 0 when the driver call fails. That is only logged, and the export is still written
    // with zero parameters.
    qel_u64 params = 0;
    if (ioctl_call(req) != 0) {
        char text[1024];
        ioctl_errtext(req, text, "    ");
        ulog_message("Unable to get port params on port %d:%d:%d -- %s", a.node, a.slot, a.port, text);
    } else {
        params = req->no_port_params;
    }
    // Comes after both branches because ioctl_errtext and the result still read the request.
    ioctl_free(&req);
    return params;
}

void write_iscsi_tail(FILE *out, const vluninfo_t &v)
{
    std::string iname = FIELD(v.vli_hiscsi_name);
    fprintf(out, " ISCSINAME=\"%s\"", iname.c_str());
    call<showhost_t> c(MCHO_SHOW);
    memcpy(c->showhost_iscsi_name, iname.data(), iname.size());
    c->showhost_wwn = 0;
    c->showhost_count = 0;
    // The name is already on the line; without a host record the remaining fields are left out,
    // and write_export still ends the line.
    if (c.send() != 0)
        return;
    const hostinfo_t *h = c->showhost_count == 1 ? record_at<hostinfo_t>(c.rec, sizeof(showhost_t), 0) : nullptr;
    if (h == nullptr)
        fail("Could not get info on host %s", iname.c_str());
    // The path records follow the host record, so this offset holds only because exactly one host
    // was accepted above.
    size_t paths_at = sizeof(showhost_t) + sizeof(hostinfo_t);
    for (qel_u32 i = 0; i < h->hinfo_pathcnt; i++) {
        const hostpath_t *p = record_at<hostpath_t>(c.rec, paths_at, i);
        if (p == nullptr)
            break;
        // Both port and initiator name must agree, since a host can have paths through other
        // ports. Each match adds its own IPADDR field.
        if (p->hpath_lpid == v.vli_lpid && iscsi_name_match(p->hpath_iscsi_name, iname.c_str()))
            print_ip(out, " IPADDR=", p->hpath_ip_addr);
    }
    const chap_info_t &chap = h->hinfo_chap;
    fprintf(out, " CHAPHOSTID=%d CHAPHOSTNAME=\"%s\" CHAPFLAGS=%x CHAPNAME=\"%s\" CHAPSECRET=\"",
            (int)chap.host_id, FIELD(chap.host_name).c_str(), (unsigned)chap.chap_flags,
            FIELD(chap.chap_name).c_str());
    // The whole field is written as hex, including any zero bytes, so a quote or control character
    // in the secret cannot break the line.
    print_hex(out, chap.chap_secret, sizeof chap.chap_secret);
    fprintf(out, "\" TARGETCHAPNAME=\"%s\" TARGETCHAPSECRET=\"", FIELD(chap.target_chap_name).c_str());
    print_hex(out, chap.target_chap_secret, sizeof chap.target_chap_secret);
    fprintf(out, "\" HPERSONA=%d host_persona_num=%d", (int)h->hinfo_host_caps, (int)h->hinfo_host_persona);
}

void write_export(FILE *out, const vluninfo_t &v, qel_u32 default_caps)
{
    std::string vname = FIELD(v.vli_vname);
    qel_u64 vwwn = volume_wwn(vname);
    if (!in_group(v.vli_lpid))
        return;
    port_addr a = decode(v.vli_lpid);
    qel_u64 params = port_params(a);

    std::string host = FIELD(v.vli_hname);
    if (host.empty())
        host = "Unknown-Host";
    bool iscsi = v.vli_hporttype == PORT_TYPE_ISCSI;
    // These defaults remain if the host query below fails. A query that succeeds without exactly
    // one host ends the run instead.
    qel_u32 caps = default_caps, persona = 0;
    if (!iscsi) {
        call<showhost_t> c(MCHO_SHOW);
        c->showhost_wwn = v.vli_hwwn;
        c->showhost_count = 0;
        if (c.send() == 0) {
            const hostinfo_t *h =
                c->showhost_count == 1 ? record_at<hostinfo_t>(c.rec, sizeof(showhost_t), 0) : nullptr;
            if (h == nullptr)
                fail("Could not get info on host %s, HWWN %016llx", host.c_str(), (unsigned long long)v.vli_hwwn);
            caps = h->hinfo_host_caps;
            persona = h->hinfo_host_persona;
        }
    }

    write_export_head(out, v.vli_hwwn, vwwn, (int)v.vli_lun, params, a, host,
                      vname.empty() ? "Unknown-VV" : vname);
    if (iscsi)
        write_iscsi_tail(out, v);
    else
        fprintf(out, " HPERSONA=%d host_persona_num=%d", (int)caps, (int)persona);
    fputc('\n', out);
}

void write_exports(FILE *out, qel_u32 default_caps)
{
    qel_u32 cursor = 0;
    do {
        call<showvlun_t> c(MCVL_SHOW);
        c->showvlun_lun = 0xFFFFFFFBu;
        c->showvlun_nmap = 0xFF;
        c->showvlun_smap = 0xFFFF;
        c->showvlun_pmap = 0xFF;
        c->showvlun_active = 1;
        c->showvlun_chunking_count = 0xFFFF;
        c->showvlun_cursor_id = cursor;
        if (c.send() != 0)
            fail("Determination of current exports failed: %s", c.ertxt().c_str());
        // Each round passes on the cursor from the previous reply, and 0 ends the listing. Replies
        // with cursors 40 and then 0 mean two rounds.
        cursor = c->showvlun_cursor_id;
        qel_u32 count = c->showvlun_count;
        for (qel_u32 i = 0; i < count; i++) {
            const vluninfo_t *v = getvlunobj(c.rec, (int)i);
            if (v == nullptr)
                break;
            write_export(out, *v, default_caps);
        }
    } while (cursor != 0);
}

} // namespace

extern "C" {

// Stops after ISCSI_NAME_LEN characters, so a name that fills that length needs no final zero.
int iscsi_name_compare(const char *name1, const char *name2)
{
    return strncmp(name1, name2, ISCSI_NAME_LEN);
}

int iscsi_name_match(const char *name1, const char *name2)
{
    return iscsi_name_compare(name1, name2) == 0;
}

void prepare_vlun_info(void)
{
    ulog_message("Preparing system inventory for upgrade");
    // Checked before the file is created, so a refusal leaves an earlier inventory in place.
    if (!mangler_isup)
        fail("sysmgr must be running properly to do a rolling upgrade.");

    FILE *out = create_inventory();
    fprintf(out, "VERSION %d\n", kInventoryVersion);
    (void)sc_open_try();
    write_disks(out);
    write_iscsi_ports(out);

    qel_u32 caps = default_capabilities();
    // An entry with zero addresses carries the default capabilities, the same value that
    // write_export falls back on.
    write_export_head(out, 0, 0, 0, 0, {0, 0, 0}, "default", "default");
    fprintf(out, " HPERSONA=%d \n", (int)caps);

    write_exports(out, caps);
    // Buffered text may reach the disk only here, so a late write error shows up now. Closing must
    // come before the copy, or rcp could send an incomplete file.
    if (fclose(out) != 0)
        fail("Could not write %s: %s", PRESENT_VLUNS_FILE, strerror(errno));

    // With expeditionmask 0x0C the file goes to nodes 2 and 3. A failed copy ends the run, and
    // nodes served earlier keep theirs.
    for (int n = 0; n < 8; n++) {
        if (!((expeditionmask >> n) & 1))
            continue;
        char from[64], to[64];
        // The result has a doubled slash, "/tmp//present_vluns", which names the same path as a
        // single one.
        snprintf(from, sizeof from, "node%d:/tmp/%s", thisnode, "/present_vluns");
        snprintf(to, sizeof to, "node%d:/altroot/%s", n, "/present_vluns");
        // -p keeps the file private on the other side.
        if (ulog_execl(rcp, "-p", from, to, (char *)nullptr, (ulog_func_t) nullptr) != 0)
            fail("Unable to prepare node %d to present temporary vluns.\n", n);
    }
}

} // extern "C"
