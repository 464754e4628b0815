// One reset of the execution core for the tests that run translated code,
// the interpreter or the scheduler, so that each starts from the state of a
// fresh process whatever an earlier test in the same program left.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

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

// The game fiber started cold under the adapter in use: the chip-write
// queue and the sound chips reset, no vertical interrupt pending or
// deferred, frame 0; the scheduler fiber converted from the thread on the
// first call and the game fiber created then, restarted on later ones.
// True when the game fiber is live.
bool test_core_boot_game_fiber();

// Runs `body` on a game fiber inside a slice, as the scheduler would, and
// calls `on_yield` on the scheduler side each time the game gives the CPU
// back; go() returns the yield reasons in order (none when no fiber could be
// made: `made` tells).
struct GameRun {
  std::function<void()> body;
  std::function<void()> on_yield;
  // The fiber's stack: more for a body whose calls nest deep where the
  // compiler keeps every frame (the sanitizer build).
  size_t stack_bytes = 256 * 1024;
  bool done = false;
  bool made = false;

  std::vector<u32> go();
};
