/* A patch of seventeen host functions, as many as the largest patch set. */
#include "kpatch.h"

/* The body is the same for each function, a bare -1, so the patch's breadth comes from the number
   of functions replaced. */
#define REPL(fn) \
    long QEL_PATCHED(fn)(void) { return -1; }
/* Keep this list in step with the FU rows below: a REPL without its row still compiles but is left
   out of the table. */
REPL(qel_release_level) REPL(vol_check_request) REPL(vol_io_limit)
REPL(vol_stat_0) REPL(vol_stat_1) REPL(vol_stat_2) REPL(vol_stat_3) REPL(vol_stat_4)
REPL(vol_stat_5) REPL(vol_stat_6) REPL(vol_stat_7) REPL(vol_stat_8) REPL(vol_stat_9)
REPL(vol_stat_10) REPL(vol_stat_11) REPL(vol_stat_12) REPL(vol_stat_13)

#define FU(fn) {#fn, 0, (void *)QEL_PATCHED(fn), 0, 0}
funupd qel_update_fu[] = {
    FU(qel_release_level), FU(vol_check_request), FU(vol_io_limit),
    FU(vol_stat_0), FU(vol_stat_1), FU(vol_stat_2), FU(vol_stat_3), FU(vol_stat_4),
    FU(vol_stat_5), FU(vol_stat_6), FU(vol_stat_7), FU(vol_stat_8), FU(vol_stat_9),
    FU(vol_stat_10), FU(vol_stat_11), FU(vol_stat_12), FU(vol_stat_13),
};
/* Derived from the table, so it follows added rows: 3 + 14 give 17. */
const int qel_update_fu_count = sizeof qel_update_fu / sizeof qel_update_fu[0];
funnew qel_update_fn[1];
/* Zero marks the table empty; its one element is there because standard C has no zero-length
   arrays. */
const int qel_update_fn_count = 0;
datupd qel_update_du[1];
const int qel_update_du_count = 0;
datnew qel_update_dn[1];
const int qel_update_dn_count = 0;
