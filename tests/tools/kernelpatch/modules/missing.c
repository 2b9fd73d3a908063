/* Refers to a host variable that the host does not have. */
#include "tables.h"

extern int qel_no_such_host_symbol;

long QEL_PATCHED(vol_io_limit)(void)
{
    return qel_no_such_host_symbol;
}

funupd qel_update_fu[] = {FU("vol_io_limit", QEL_PATCHED(vol_io_limit))};
const int qel_update_fu_count = COUNT(qel_update_fu);
NO_FN;
NO_DU;
NO_DN;
