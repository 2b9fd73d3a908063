// What the containers' print functions write.
#pragma once

#include <stdio.h>

#include <string>

#include "../../osdep/user/capture.h"
#include "qel_dlist.h"
#include "qel_osdep.h"

// Everything `print()` writes to standard output, without time stamps.
template <class F>
std::string untimed_output(F print) {
    int saved = qel_print_use_timestamp;
    qel_print_use_timestamp = 0;
    stdout_capture cap;
    print();
    std::string out = cap.text();
    qel_print_use_timestamp = saved;
    return out;
}

// How a list print shows one element: its address and links.
inline std::string dlist_elm_text(const zr_dlist_t *e) {
    char buf[80];
    snprintf(buf, sizeof buf, "%p (%p,%p) ->", (const void *)e, (void *)e->next, (void *)e->prev);
    return buf;
}
