/* A data update whose saved copy is too large to allocate. */
#include "tables.h"

extern unsigned int qel_queue_depth[4];

NO_FU;
NO_FN;
datupd qel_update_du[] = {{"qel_queue_depth", 0, (qel_u8 *)qel_queue_depth, 1 << 26, 0}};
const int qel_update_du_count = COUNT(qel_update_du);
NO_DN;
