/*
 * faultmeter: lists and clears the exception counters that the storage
 * kernel module keeps per software module.
 *
 *   faultmeter s                      module summary and indexes
 *   faultmeter c [module index]       clear one module's counters, or all
 *   faultmeter m <index> [per line]   one module's counters as a table
 *
 * Every request goes through the control device. Replies are checked against
 * the buffer they came in before any count, size or name in them is used.
 */
#include "faultmeter_ioc.h"
#include "qel_ioctl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned default_inst_per_line = 1000;
constexpr unsigned col0_min_width = 13; /* strlen("Instance name") */

void usage()
{
    std::puts("\nUsage:");
    std::puts("\tfaultmeter s");
    std::puts("\tfaultmeter c [module index]");
    std::puts("\tfaultmeter m <module index> [number of instances per line]");
    std::puts("\ts: to get the modules summary and indexes");
    std::puts("\tc: to clear exception counters");
    std::puts("\tm: to get the module counters\n");
}

void print_status(int status)
{
    if (status == FAULTMETER_ST_BUF_SMALL)
        std::puts("Buffer provided by user space is too small.");
    else if (status == FAULTMETER_ST_BAD_INDEX)
        std::puts("Module index provided is too big.");
    else
        std::printf("Unknown error %d returned by the kernel.\n", status);
}

[[noreturn]] void bad_reply(const char *what)
{
    std::printf("Malformed reply from the kernel: %s.\n", what);
    std::exit(1);
}

/* Sends one request for module `mod_idx` (every instance); a non-zero
 * kernel status is reported and ends the program. */
void request(void *buf, int mod_idx)
{
    auto *req = static_cast<faultmeter_ioc_req_t *>(buf);
    req->faultmeter_ioc_mod_idx = mod_idx;
    req->faultmeter_ioc_inst_id = FAULTMETER_ALL_INSTANCES;
    /* A request to a node that is down or losing power comes back failed
     * without ending the program: its reply was never written. */
    if (ioctl_check(buf) < 0) {
        print_status(req->faultmeter_ioc_hdr.io_status);
        std::exit(1);
    }
    if (req->faultmeter_ioc_status != FAULTMETER_ST_OK) {
        print_status(req->faultmeter_ioc_status);
        std::exit(1);
    }
}

/* A size the kernel asks for: it must hold the fixed part `min` and be a
 * request the device accepts. */
unsigned checked_size(qel_u32 size, unsigned min, const char *what)
{
    if (size < min || size > MAX_IOCTL_SIZE)
        bad_reply(what);
    return size;
}

/* Walks zero-terminated names packed in [pos, end). */
struct NameCursor {
    const char *pos;
    const char *end;

    const char *next(const char *what)
    {
        const void *nul = std::memchr(pos, '\0', end - pos);
        if (nul == nullptr)
            bad_reply(what);
        const char *name = pos;
        pos = static_cast<const char *>(nul) + 1;
        return name;
    }
};

/* End of the reply in a buffer of `size` bytes: the size the reply claims,
 * never past the buffer itself. */
const char *buf_end(const void *buf, unsigned size)
{
    return static_cast<const char *>(buf) + std::min(static_cast<const iohdr_t *>(buf)->io_total, size);
}

void faultmeter_clear(int mod_idx)
{
    void *buf = ioctl_alloc(FAULTMETER_CLEAR, FAULTMETER_REQ_SIZE);
    request(buf, mod_idx);
    ioctl_free(&buf);
}

/* Number of modules; the size a names request needs goes to *names_size. */
qel_u32 get_mod_nb(unsigned *names_size)
{
    void *buf = ioctl_alloc(FAULTMETER_GET_MOD_NB, FAULTMETER_MOD_NB_SIZE);
    request(buf, FAULTMETER_ALL_MODULES);
    auto *nb = static_cast<faultmeter_ioc_mod_nb_t *>(buf);
    qel_u32 count = nb->faultmeter_ioc_mod_nb;
    if (names_size != nullptr)
        *names_size = checked_size(nb->faultmeter_sz_for_get_mod_names, FAULTMETER_NAMES_OFFSET,
                                   "size of the module names");
    ioctl_free(&buf);
    return count;
}

void faultmeter_mod_names()
{
    unsigned size;
    get_mod_nb(&size);

    void *buf = ioctl_alloc(FAULTMETER_GET_MOD_NAMES, size);
    request(buf, FAULTMETER_ALL_MODULES);
    auto *names = static_cast<faultmeter_ioc_mod_names_t *>(buf);

    std::puts("Modules index name");
    std::puts("==================");
    const char *end = buf_end(buf, size);
    if (end < names->faultmeter_ioc_mode_names)
        bad_reply("module names");
    NameCursor cur{names->faultmeter_ioc_mode_names, end};
    for (qel_u32 i = 0; i < names->faultmeter_ioc_mod_nb; i++) {
        const char *name = cur.next("module names");
        std::printf("          %3d %s\n", static_cast<int>(i), name);
    }
    ioctl_free(&buf);
}

/* Prints one group of instances of `mod`: the name and identifier lines,
 * then one line per counter. */
void faultmeter_print_mod_col(const faultmeter_ioc_module_t *mod, unsigned colw0, const unsigned *colw,
                              const char *const *inst_names, const qel_u64 *inst_ids,
                              const char *const *counter_names, const qel_u32 *counter_val,
                              unsigned nb_instl)
{
    const unsigned nb = mod->faultmeter_ioc_nb;
    const int w0 = static_cast<int>(colw0);
    std::printf("%*s ", w0, "Instance name");
    for (unsigned i = 0; i < nb_instl; i++)
        std::printf("%*s ", static_cast<int>(colw[i]), inst_names[i]);
    std::printf("\n");

    std::printf("%*s ", w0, "Instance id");
    for (unsigned i = 0; i < nb_instl; i++)
        std::printf("%*llx ", static_cast<int>(colw[i]), static_cast<unsigned long long>(inst_ids[i]));
    std::printf("\n");

    for (unsigned j = 0; j < nb; j++) {
        std::printf("%*s ", w0, counter_names[j]);
        for (unsigned i = 0; i < nb_instl; i++)
            std::printf("%*u ", static_cast<int>(colw[i]), counter_val[i * nb + j]);
        std::printf("\n");
    }
}

unsigned printed_len(const char *fmt, unsigned long long v)
{
    return static_cast<unsigned>(std::snprintf(nullptr, 0, fmt, v));
}

void faultmeter_get_mod(int mod_idx, unsigned inst_per_line)
{
    if (mod_idx == FAULTMETER_ALL_MODULES) {
        std::puts("Unsupported, you need to specify a module index");
        std::exit(1);
    }
    qel_u32 count = get_mod_nb(nullptr);
    if (static_cast<qel_u32>(mod_idx) >= count) {
        std::printf("Incorrect module index, only %d modules\n", static_cast<int>(count));
        std::exit(1);
    }

    /* One entry per module; the request has room for one more. */
    if (count > MAX_IOCTL_SIZE / 4 - 154)
        bad_reply("number of modules");
    const unsigned sz_size = (count + 154) * 4;
    void *szbuf = ioctl_alloc(FAULTMETER_GET_MOD_SZ, sz_size);
    request(szbuf, FAULTMETER_ALL_MODULES);
    auto *sz = static_cast<faultmeter_ioc_mod_sz_t *>(szbuf);
    const char *entry_end = static_cast<const char *>(szbuf) + FAULTMETER_SZ_OFFSET + 4 * (static_cast<std::size_t>(mod_idx) + 1);
    if (static_cast<qel_u32>(mod_idx) >= sz->faultmeter_ioc_nb_mod || entry_end > buf_end(szbuf, sz_size))
        bad_reply("module sizes");
    unsigned size = checked_size(sz->faultmeter_sz_for_get_mod[mod_idx], FAULTMETER_MODULE_HDR, "module size");
    ioctl_free(&szbuf);

    void *buf = ioctl_alloc(FAULTMETER_GET_MOD, size);
    /* Only the request part travels to the kernel. */
    static_cast<iohdr_t *>(buf)->io_len = FAULTMETER_MODULE_HDR;
    request(buf, mod_idx);
    auto *mod = static_cast<faultmeter_ioc_module_t *>(buf);
    const unsigned nb = mod->faultmeter_ioc_nb;
    const unsigned nb_inst = mod->faultmeter_ioc_nb_inst;

    /* Identifiers and values must fit before the names are looked for, and
     * every name takes at least its terminator. */
    unsigned long long fixed = FAULTMETER_MODULE_HDR + 8ull * nb_inst + 4ull * nb_inst * nb;
    if (fixed + 1ull + nb + nb_inst > size)
        bad_reply("counter and instance numbers");
    const qel_u64 *inst_ids = mod->faultmeter_ioc_inst_ids;
    const auto *values = reinterpret_cast<const qel_u32 *>(static_cast<const char *>(buf) + FAULTMETER_MODULE_HDR + 8ull * nb_inst);
    const char *end = buf_end(buf, size);
    if (end < static_cast<const char *>(buf) + fixed)
        bad_reply("counter and instance numbers");
    NameCursor cur{static_cast<const char *>(buf) + fixed, end};
    const char *mod_name = cur.next("module name");
    std::vector<const char *> counter_names(nb), inst_names(nb_inst);
    for (auto &n : counter_names)
        n = cur.next("counter names");
    for (auto &n : inst_names)
        n = cur.next("instance names");

    std::printf("Modules index %d name %s\n", mod_idx, mod_name);

    /* Column 0 holds the labels and counter names, column i + 1 instance i. */
    std::vector<unsigned> colw(nb_inst + 1, 0);
    for (const char *n : counter_names)
        colw[0] = std::max<unsigned>(colw[0], std::strlen(n));
    colw[0] = std::max(colw[0], col0_min_width);
    for (unsigned i = 0; i < nb_inst; i++) {
        unsigned w = std::strlen(inst_names[i]);
        w = std::max(w, printed_len("%llx", inst_ids[i]));
        for (unsigned j = 0; j < nb; j++)
            w = std::max(w, printed_len("%llu", values[i * nb + j]));
        colw[i + 1] = w;
    }

    for (unsigned c = 0; c < nb_inst; c += inst_per_line) {
        unsigned n = std::min(nb_inst - c, inst_per_line);
        faultmeter_print_mod_col(mod, colw[0], &colw[c + 1], &inst_names[c], &inst_ids[c],
                                 counter_names.data(), &values[static_cast<std::size_t>(c) * nb], n);
    }
    ioctl_free(&buf);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        usage();
        std::exit(1);
    }
    sc_open();

    int mod_idx = FAULTMETER_ALL_MODULES;
    unsigned inst_per_line = default_inst_per_line;
    switch (argv[1][0]) {
    case 'm':
        if (argc > 2)
            std::sscanf(argv[2], "%d", &mod_idx);
        if (argc > 3)
            std::sscanf(argv[3], "%u", &inst_per_line);
        /* Zero instances per line would never get past the first group. */
        if (inst_per_line == 0)
            inst_per_line = default_inst_per_line;
        faultmeter_get_mod(mod_idx, inst_per_line);
        break;
    case 's':
        faultmeter_mod_names();
        break;
    case 'c':
        if (argc > 2)
            std::sscanf(argv[2], "%d", &mod_idx);
        faultmeter_clear(mod_idx);
        break;
    default:
        usage();
        std::exit(1);
    }
    std::exit(0);
}
