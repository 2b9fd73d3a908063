// Steps of the run that belong to the library operations. Until those are
// linked in, --lib offers only the version reports.
#include "update.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {

int run_lib(int argc, char **argv)
{
    static const struct {
        const char *name;
        int value;
    } versions[] = {{"mcall_version", 942}, {"ioctl_version", 580}, {"kernelint_version", 16}};
    if (argc == 1) {
        for (const auto &v : versions)
            if (strcmp(argv[0], v.name) == 0) {
                printf("%d\n", v.value);
                return 0;
            }
        if (strcmp(argv[0], "mc_prep_update") == 0)
            return 0;
    }
    printf("Invalid options to --lib\n");
    return 1;
}

} // extern "C"
