// Runs one cluster step of update in a simulated node, for the tests:
//   cluster_probe nodesonline [nosysmgr]
//   cluster_probe shutdown OLD_TOC TOC [cli] [sysmgr-down]
//   cluster_probe nodeshutdown NODE SWITCH_ROOT
// Prints "result=N" (and "text=..." for a refused node shutdown).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mcall.h"
#include "update_cluster.h"

namespace {

bool has_word(int argc, char **argv, const char *w)
{
    for (int i = 2; i < argc; i++)
        if (strcmp(argv[i], w) == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    use_log = 0;
    if (argc < 2)
        return 2;
    if (strcmp(argv[1], "nodesonline") == 0) {
        nosysmgr = has_word(argc, argv, "nosysmgr");
        printf("result=0x%x\n", getnodesonline());
        return 0;
    }
    if (argc < 4)
        return 2;
    if (qelopen_sys(1) != 0)
        return 3;
    if (strcmp(argv[1], "shutdown") == 0) {
        from_cli = has_word(argc, argv, "cli");
        mangler_isup = !has_word(argc, argv, "sysmgr-down");
        printf("result=%d\n", mangler_shutdown(atoi(argv[2]), atoi(argv[3])));
        return 0;
    }
    if (strcmp(argv[1], "nodeshutdown") == 0) {
        char text[1024] = "";
        int r = mcall_shutdown(atoi(argv[2]), 0, atoi(argv[3]), text, sizeof text);
        printf("result=%d\ntext=%s\n", r, text);
        return 0;
    }
    return 2;
}
