// One reset of the execution core for the tests that run translated code,
// the interpreter or the scheduler, so that each starts from the state of a
// fresh process whatever an earlier test in the same program left.
#pragma once

#include "base/types.h"

// Work RAM, the ROM image and the register file cleared, then A7 = `stack`
// and SR = `sr`; no dispatch frame and no discarded return address, the main
// context's unwind count active and both counts 0; the dispatch-miss count
// and the bus-access watchdog at 0.
void test_core_reset(u32 stack, u16 sr);

// The cycle counters and the scheduler's slice, interrupt and halt state as
// a fresh process has them: no cycles counted, the initial cycle threshold,
// no slice or side call running, no interrupt debt, pending or deferred
// interrupt, not halted, and the game fiber's stack marks cleared.
void test_core_reset_schedule();
