/* Release 258 host: what its units share among themselves. */
#ifndef R258_H
#define R258_H

#include "host258.h"

#define R258_LINKS 6
#define R258_VOLUMES 16
#define R258_TICKETS 64

extern rm_link_t r258_links[R258_LINKS];

/* The slot of target tid in volume vid, or null. */
vv_rm_target_info_t *r258_slot(qel_u32 vid, qel_u16 tid);

void r258_volumes_init(void);
void r258_rc_init(void);
void r258_tickets_init(void);
/* Start-up of the I/O part of the release, when it has one. */
void r258_io_init(void) __attribute__((weak));

void r258_volumes_teardown(void);
void r258_rc_teardown(void);
void r258_tickets_teardown(void);

#endif
