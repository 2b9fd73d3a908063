/* Shorthand for the small tables of the test patches. */
#include "kpatch.h"

#define COUNT(a) (int)(sizeof(a) / sizeof((a)[0]))
#define FU(fn, repl) {fn, 0, (void *)(repl), 0, 0}
#define NO_FU funupd qel_update_fu[1]; const int qel_update_fu_count = 0
#define NO_FN funnew qel_update_fn[1]; const int qel_update_fn_count = 0
#define NO_DU datupd qel_update_du[1]; const int qel_update_du_count = 0
#define NO_DN datnew qel_update_dn[1]; const int qel_update_dn_count = 0
