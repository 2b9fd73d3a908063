// Run-control state, fixed paths and the usage texts of update.
#include "update.h"

extern "C" {

// Defines the switches, paths and texts that the other code shares; there are no functions here.
// The integers can change and are process-wide: update_check clears use_log and reads nosysmgr,
// while the inventory code reads expeditionmask, thisnode and mangler_isup. They must hold their
// values before those functions are entered. The paths are constant, but some repeat the beginning
// of another, so related ones have to be changed together.
int nosysmgr = 0;
int local = 0;
int from_cli = 0;
int check_rolling_type = 0;
// Logging is on from the start; update_check sets this to 0 before its first check.
int use_log = 1;
int do_dots = 0;
int is_preload = 0;
// All bits are set at the start, which is -1 as an int, so until a mask is stored each node from 0
// to 7 counts as part of the group.
int expeditionmask = (int)0xFFFFFFFFu;
int nodes = 0;
int thisnode = 0;
// prepare_vlun_info ends the run while this is 0, so it has to be set beforehand.
int mangler_isup = 0;
int update_script_argc = 1;
char *update_script_argv[UPDATE_SCRIPT_ARGV_MAX];
char args_passed[ARGS_PASSED_LEN];
// Descriptor 0 is a valid one, so -1 stands for none.
int update_lock_fd = -1;

// In C++ a const object at this level is private to its source file unless an earlier declaration
// makes it extern, and the surrounding extern "C" braces do not change that. These arrays
// therefore depend on their declarations in the included header.
const char bin_cp[] = "/bin/cp";
const char rm[] = "/bin/rm";
const char tar[] = "/bin/tar";
const char rcp[] = "/usr/bin/rcp";
const char rsh[] = "/usr/bin/rsh";
const char noupdate_flag[] = "/etc/noupdate";
const char dev_null[] = "/dev/null";
const char tmpdir[] = "/common/tmp";
const char updatepackdir[] = "/common/tmp/qelpackage";
const char localrevert_packages_dir[] = "/var/opt/qel/packages_localrevert";
// Must begin with tmpdir and a slash, because check_package cuts that prefix off to get the member
// name: tmpdir has 11 characters, so the name starts at offset 12 and is "qelpackage/update".
const char update_script[] = "/common/tmp/qelpackage/update";
const char default_update_script[] = "/opt/qel/bin/default_update_script";
const char propertyfile[] = "/common/tmp/property";
const char logfilename[] = "/var/log/qel/update_wrapper";
// update_check puts this path twice, unquoted, into a shell command for other nodes, so it must
// hold no spaces or shell characters. The command has 79 characters now and must fit a buffer of
// 256 bytes.
const char update_lockfile[] = "/var/opt/qel/update.lock";
// Indexed by node number, so the order is fixed and valid indexes are 0 to 7.
const char *const nodehostnames_zrnet[8] = {"node0", "node1", "node2", "node3",
                                            "node4", "node5", "node6", "node7"};

const char update_help[] =
    "Options to update:\n"
    "\n"
    "--help                  Displays usage information\n"
    "--file file             Specify the local file to retrieve the update from\n"
    "--rolling rnodes        Prepare for a rolling upgrade.\n"
    "                        rnodes is the mask of nodes to initially reboot.\n"
    "--revert                Revert to the last version of software\n"
    "--local                 Only apply update to local node\n"
    "--nosysmgr              Will not attempt to shut down the system via the\n"
    "                        system manager.  WARNING: If the system manager\n"
    "                        has already started, using this option will at\n"
    "                        a minimum put all LDs and VVs into the need_check\n"
    "                        state.  Use only when it has not started.\n"
    "--noreboot              Ignore requests to reboot; for development use\n"
    "                        only.  You may not be able to properly shut down \n"
    "                        the system afterwards.\n"
    "--retain-root           The update will be applied to the current root\n"
    "                        partition, and the partitions will not be swapped\n"
    "                        on reboot.  WARNING: Likely to corrupt the\n"
    "                        filesystem if there are significant differences\n"
    "                        from the current version.\n"
    "--getversion            Displays the version of a package instead of\n"
    "                        installing it.\n"
    "--version               Displays the version of update.\n"
    "--cli                   Update is being run from the CLI, react accordingly.\n"
    "--initial               Required on the first install.\n"
    "                        Implies --retain-root.\n"
    "--preload               Installs software on the alternate root partition,\n"
    "                        but does not switch to boot to that partition on\n"
    "                        reboot.  Implies --noreboot.\n"
    "\n";

// Listed after the options above, whose text stays as it is.
const char update_check_help[] =
    "--check                 Reports every problem that would stop an install or\n"
    "                        revert with the same options, changing nothing.\n";

// Adjacent literals join into one string, so each line needs its own newline.
const char update_libhelp[] =
    "Options that may follow update --lib:\n"
    "update_event <version>\n"
    "                 Generate an event saying we are updating to the given\n"
    "                 version\n"
    "append_pr_entry <pkgname> <version> <releaseversion> <do_pivot> <time>\n"
    "                 Add an entry to the PR describing a package install\n"
    "prepare_rolling <expeditionmask>\n"
    "                 Set up a rolling upgrade with the specified nodemask as the\n"
    "                 expedition cluster\n"
    "shutdown_sysmgr <old_tocver> <tocver>\n"
    "                 Tell sysmgr to shut down and conver the TOC version to \n"
    "                 tocver.  old_tocver is only used for output.\n"
    "shutdown_node <nodenum>\n"
    "                 Tells sysmgr to shut down the given node.\n"
    "mcall_version\n"
    "                 Print the mcall version that update has.\n"
    "ioctl_version\n"
    "                 Print the ioctl version that update has.\n"
    "is_sysmgr_up\n"
    "                 Exits with error code 0 if qel_open could be done\n"
    "                 successfully, the error it failed with if not.\n"
    "kernelint_version\n"
    "                 Print the kernel interface version that update has.\n";

} // extern "C"
