/* A patch of one host function, vol_io_limit, whose replacement answers
 * 512. Built several times: as a later patch of the same function, out of
 * jump range, and in front of tables that cannot be resolved. */
#include "tables.h"

long QEL_PATCHED(vol_io_limit)(void)
{
    return 512;
}

#if defined(UNRESOLVABLE)
extern unsigned int vol_max_io_blocks;
funupd qel_update_fu[] = {
    FU("vol_check_request", QEL_PATCHED(vol_io_limit)),
    FU("no_such_function", QEL_PATCHED(vol_io_limit)),
    FU("vol_io_limit", QEL_PATCHED(vol_io_limit)),
};
const int qel_update_fu_count = COUNT(qel_update_fu);
funnew qel_update_fn[] = {{"vol_request_valid"}};
const int qel_update_fn_count = COUNT(qel_update_fn);
datupd qel_update_du[] = {{"vol_max_io_blocks", 0, (qel_u8 *)&vol_max_io_blocks, 4, 0}};
const int qel_update_du_count = COUNT(qel_update_du);
NO_DN;
#elif defined(SHORT_ENTRY)
funupd qel_update_fu[] = {FU("qel_host_stub", QEL_PATCHED(vol_io_limit))};
const int qel_update_fu_count = COUNT(qel_update_fu);
NO_FN;
NO_DU;
NO_DN;
#else
funupd qel_update_fu[] = {FU("vol_io_limit", QEL_PATCHED(vol_io_limit))};
const int qel_update_fu_count = COUNT(qel_update_fu);
NO_FN;
NO_DU;
NO_DN;
#endif
