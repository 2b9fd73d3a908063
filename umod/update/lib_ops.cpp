// update --lib: the operations the package's update scripts call back into.
// Each run is a process of its own; an operation's result is the exit status.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "evt.h"
#include "evt_text.h"
#include "ipcutil.h"
#include "mcall.h"
#include "pr_history.h"
#include "qel_cluster.h"
#include "qel_ioctl.h"
#include "qel_pr.h"
#include "status_text.h"
#include "update_cluster.h"

namespace {

// Version of the kernel interface this build speaks.
constexpr int kKernelIntVersion = 16;

// Room for the system manager's reason when a node shutdown is refused.
constexpr size_t kShutdownReasonLen = 1024;

constexpr int kInvalid = 1;

// Numbers on the --lib command line are decimal; text that does not start
// with a number counts as 0 ("0x3" is 0), values beyond an int are clamped.
long long decimal(const char *text, long long lo, long long hi)
{
    long long v = strtoll(text, nullptr, 10);
    return v < lo ? lo : v > hi ? hi : v;
}

int decimal_int(const char *text)
{
    return static_cast<int>(decimal(text, INT_MIN, INT_MAX));
}

// Opens the system connection for an operation that needs the system
// manager. A failure is reported and its status becomes the result.
bool open_system(status_t *status)
{
    *status = qelopen_sys(1);
    if (*status == 0)
        return true;
    ulog_message("Unable to contact the system manager: qelopen returned 0x%x (%s).", (unsigned)*status,
                 findtext(texlat, (unsigned)*status));
    return false;
}

int print_version(int value)
{
    printf("%d\n", value);
    return 0;
}

// Values the repository can hold: each text with its terminating zero fits.
bool fits_repository(char **a)
{
    for (int i = 1; i <= 3; i++)
        if (strnlen(a[i], PR_MAX_VALUE_LEN) + 1 > PR_MAX_VALUE_LEN)
            return false;
    return true;
}

struct LibOp {
    const char *name;
    int argc;      // the name and its arguments
    bool at_least; // argc is the least number
    int (*run)(int argc, char **argv);
    bool (*accepts)(char **argv) = nullptr; // further checks of the arguments
};

const LibOp kOps[] = {
    {"update_event", 2, false, [](int, char **a) { return lib_update_event(a[1]); }},
    {"append_pr_entry", 6, false,
     [](int, char **a) {
         return lib_append_pr_entry(a[1], a[2], a[3], decimal_int(a[4]),
                                    static_cast<time_t>(decimal(a[5], LLONG_MIN, LLONG_MAX)));
     },
     fits_repository},
    {"prepare_rolling", 2, false, [](int, char **a) { return lib_prepare_rolling(decimal_int(a[1])); }},
    {"shutdown_sysmgr", 3, false,
     [](int, char **a) { return lib_shutdown_sysmgr(decimal_int(a[1]), decimal_int(a[2])); }},
    {"mc_prep_update", 1, false, [](int, char **) { return 0; }},
    {"shutdown_node", 2, false, [](int, char **a) { return lib_shutdown_node(decimal_int(a[1]), 0); }},
    {"shutdown_node_switchroot", 2, false, [](int, char **a) { return lib_shutdown_node(decimal_int(a[1]), 1); }},
    {"mcall_version", 1, false, [](int, char **) { return print_version(MCALL_VERSION); }},
    {"ioctl_version", 1, false, [](int, char **) { return print_version(QEL_IOCTL_VERSION); }},
    {"kernelint_version", 1, false, [](int, char **) { return print_version(kKernelIntVersion); }},
    {"is_sysmgr_up", 1, false, [](int, char **) { return (int)qelopen_sys(1); }},
    // The node and at least one word of the command.
    {"run_on_node", 3, true,
     [](int argc, char **a) { return lib_run_on_node(decimal_int(a[1]), argc - 2, a + 2); }},
};

const LibOp *find_op(int argc, char **argv)
{
    if (argc < 1)
        return nullptr;
    for (const LibOp &op : kOps)
        if (strcmp(argv[0], op.name) == 0) {
            bool count_ok = argc == op.argc || (op.at_least && argc > op.argc);
            return count_ok && (op.accepts == nullptr || op.accepts(argv)) ? &op : nullptr;
        }
    return nullptr;
}

} // namespace

extern "C" {

int lib_update_event(const char *version)
{
    (void)evt_comp_printf_options(EVT_SEV_INFO, EVT_OPERATIONAL_CLASS, EVT_SOFTWARE_UPDATE, COMP_SW_SYSMGR, 0, 0, 0,
                                  0, 0, "Applying QEL software version %s\n", version);
    return 0;
}

int lib_prepare_rolling(int mask)
{
    status_t status;
    if (!open_system(&status))
        return status;
    mangler_isup = 1;
    thisnode = getthisnode();
    nodes = getnodesonline();
    expeditionmask = mask;
    prepare_vlun_info();
    cluster_start_upgrade(static_cast<cluster_t>(expeditionmask & 0xFFFF));
    return 0;
}

int lib_shutdown_sysmgr(int old_tocver, int tocver)
{
    status_t status;
    if (!open_system(&status))
        return status;
    mangler_isup = 1;
    return mangler_shutdown(old_tocver, tocver);
}

int lib_shutdown_node(int node, int switch_root)
{
    status_t status;
    if (!open_system(&status))
        return status;
    char reason[kShutdownReasonLen] = "";
    status = mcall_shutdown(node, 0, switch_root, reason, sizeof reason);
    if (status != 0)
        printf("Shutdown of node %d failed for the following reason:\n%s\n", node, reason);
    return status;
}

int lib_run_on_node(int node, int n, char **words)
{
    std::string command;
    for (int i = 0; i < n; i++) {
        if (i > 0)
            command += ' ';
        command += words[i];
    }
    char *response = nullptr;
    node_t target = node < 0 || node > 255 ? static_cast<node_t>(255) : static_cast<node_t>(node);
    int status = system_on_node(command.c_str(), target, &response);
    if (response != nullptr) {
        printf("%s", response);
        free(response);
    }
    return status;
}

int run_lib(int argc, char **argv)
{
    if (!sc_open_try()) {
        printf("Could not open /dev/qel - update --lib functions unavailable\n");
        return kInvalid;
    }
    em_init();
    (void)get_ph();

    if (const LibOp *op = find_op(argc, argv))
        return op->run(argc, argv);
    printf("Invalid options to --lib\n");
    return kInvalid;
}

} // extern "C"
