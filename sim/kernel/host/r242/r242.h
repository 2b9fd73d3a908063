/* Release 242's own bookkeeping, shared by its units and drivers. */
#ifndef QEL_R242_H
#define QEL_R242_H

#include "host242.h"

#define R242_LDS 8
extern ld_t ld_table[R242_LDS];

/* Who a thread is to the remote disk server's books. */
enum r242_role { R242_ROLE_OTHER, R242_ROLE_HOST_WORKER, R242_ROLE_DRIVER };
extern __thread int r242_role;

/* Requests handed to the server and ended by it. */
extern qel_u64 r242_rdsrv_submitted, r242_rdsrv_ended;
extern int r242_host_worker_exited;
/* Threads other than the host's own worker and drivers that ended requests. */
int r242_rdsrv_workers(void);
/* Remote I/O holds over every disk, and cache page tags allocated. */
long r242_ld_holds(void);
extern long r242_tags_live;

/* What the last call on this thread left: the quorum packet's state at its
 * update, the period the periodic work was re-armed with, the status a
 * request was ended with. The stress probes read them. */
extern __thread int r242_last_pkt_state;
extern __thread qel_u32 r242_last_period;
extern __thread status_t r242_last_end_status;

/* A fresh request for a remote disk I/O, as the receive path builds it. */
rdsrv_req_t *r242_rdsrv_req(int type, int op, qel_u64 start, qel_u32 count, qel_u32 ldid);

#endif
