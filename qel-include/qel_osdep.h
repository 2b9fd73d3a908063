/*
 * Portable runtime: the primitives the storage software's shared code is
 * written against (printing, panic, threads, locks, memory, strings, byte
 * order and time). This is the umbrella header; it includes every topic.
 */
#ifndef QEL_OSDEP_H
#define QEL_OSDEP_H

#include "qel_osdep_print.h"
#include "qel_osdep_thread.h"
#include "qel_osdep_util.h"
#include "qel_osdep_rw.h"

#endif
