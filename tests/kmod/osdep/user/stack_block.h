// Runs code whose call-stack capture a test checks.
#pragma once

#include <alloca.h>

#include "qel_osdep.h"

// The stack walk stays inside the 16 KiB block of its first frame, so code
// whose frames straddle a block boundary sees a cut-off stack; instrumented
// builds make each frame several KiB. Wherever the stack happens to be, this
// moves the stack pointer just below the next block boundary down, so the
// frames of `probe` and what it calls have nearly a whole block to themselves.
template <class F>
__attribute__((noinline)) void with_frames_inside_one_block(F &&probe) {
    constexpr qel_uintptr block = 16 * 1024;
    qel_uintptr off = (qel_uintptr)__builtin_frame_address(0) & (block - 1);
    volatile char *pad = static_cast<volatile char *>(alloca(off + 64));
    pad[0] = 0;
    probe();
    __asm__ volatile("" ::"r"(pad) : "memory");
}
