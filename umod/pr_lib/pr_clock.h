// Time as the repository file service sees it: the readiness wait and the
// send retries read the clock and sleep through these two functions, so a
// test can run a twenty-second wait without waiting for it.
#pragma once

#include "qel_types.h"

namespace qelpr {

using now_ms_fn = qel_u64 (*)();
using sleep_ms_fn = void (*)(int milliseconds);

// Replaces the clock; null restores the system's monotonic clock and sleep.
void set_clock(now_ms_fn now, sleep_ms_fn sleep);

qel_u64 now_ms();
void sleep_ms(int milliseconds);

}  // namespace qelpr
