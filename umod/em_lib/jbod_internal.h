// Helpers shared by the cage event decoders and the cage log rendering.
#pragma once

#include "qel_types.h"

namespace jbod {

constexpr int kTimeLen = 33;  // at most 32 characters and the terminator

// Formats into buf (maxlen bytes with the terminator); the length written,
// or -1 when it did not fit.
int emit(char* buf, int maxlen, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// A cage time (seconds since the epoch) as local time; the length, 0 when it
// cannot be formatted.
int format_cage_time(qel_u64 t, char (&out)[kTimeLen]);

}  // namespace jbod
