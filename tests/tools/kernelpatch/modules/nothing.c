/* A patch with no redirects and no data updates; the new function and
 * variable it lists are unknown to the kernel. */
#include "tables.h"

NO_FU;
funnew qel_update_fn[] = {{"no_such_new_function"}};
const int qel_update_fn_count = COUNT(qel_update_fn);
NO_DU;
datnew qel_update_dn[] = {{"no_such_new_variable"}};
const int qel_update_dn_count = COUNT(qel_update_dn);
