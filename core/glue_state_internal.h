// State of the core that no other folder reads: kept out of core/glue_state.h
// and reached through this header by the core's own files and their tests
// (with the core's reset for every test, tests/support/test_core.cpp).
#pragma once

#include "base/types.h"
#include "core/glue_state.h"

// Yield reasons of the game fiber (5 and 6 are not used).
enum : u32 {
  YIELD_NONE = 0,
  YIELD_WAIT_VINT = 1,
  YIELD_BUDGET = 2,
  YIELD_SPIN_READ = 3,
  YIELD_Z80_POLL = 4,
  YIELD_PARKED = 7,
};

constexpr u32 CYCLE_THRESHOLD_INITIAL = 109312;  // 224 scanlines x 488 cycles
constexpr u32 CYCLE_BUDGET_CHECK_FROM = 255712;  // 524 scanlines x 488 cycles
constexpr u64 INSN_WATCHDOG_LIMIT = 20000000;
constexpr u32 BUS_CYCLES_PER_ACCESS = 10;

struct glue_state_internal {
  // Slice and accounting state.
  u32 irq_on_game_fiber;
  u32 exempt_cycles;
  u32 cycle_divider;
  u32 divider_remainder;
  u32 yield_reason;
  u32 wait_reached;

  // Scheduler state (owned by the scheduler and the floor).
  u32 restart_pc;
  u32 waiting_vblank;
  u32 irq_debt_level;
  u32 slice_request;
  u32 vblank_pending;
  u32 deferred_irq;
  u32 in_floor;

  // 10 x the low 32 bits of bus_access_count at the frame's start, less any
  // access that charged no bus cycles (so the frame's bus cycles follow too).
  u32 bus_cycles_base;

  // The optional frame-log line of the frame that ends, written by
  // glue_end_frame before the frame counter advances (null: no log).
  void (*frame_log_hook)();

  // Words of the "sched" section that nothing but that section uses.
  u8 sched_reserved_byte0;
  u8 sched_reserved_byte1;
  u32 sched_frame_word;  // cleared at each frame end and by a restart
  u32 sched_reserved_word;
  // Test seam: with 1 the core never defers (every instruction past the
  // threshold runs the cycle tick and every access the whole budget check),
  // so a run can be compared with the plain path.
  u32 accounting_plain;
};
extern glue_state_internal glue_internal;

// 10 per counted access of the current frame.
inline u32 glue_bus_cycles_frame() {
  return BUS_CYCLES_PER_ACCESS * static_cast<u32>(bus_access_count) - glue_internal.bus_cycles_base;
}
inline void glue_set_bus_cycles_frame(u32 n) {
  glue_internal.bus_cycles_base = BUS_CYCLES_PER_ACCESS * static_cast<u32>(bus_access_count) - n;
}

// Writes the exact slice_budget and last_charged_clock of this moment into
// the variables (between instructions or inside one, after its checks).
// Readers of those two call it first; it changes nothing else.
void glue_accounting_sync();
// The same, and nothing is deferred any more: for code that goes on to
// change the accounting variables, then calls glue_accounting_rearm.
void glue_accounting_settle();
// Hands out a slice of n cycles at the given cycle divider: the budget, the
// clock of the last charge set to the clock, no stall cycles, the
// instruction watchdog fed, in_slice set, and the deferral worked out for it.
void glue_accounting_slice_start(u32 n, u32 divider);
void glue_budget_spent();

// Ends the process when 20,000,000 instructions ran since the last slice
// start or end (checks the count itself; the tick tests it inline first).
void glue_insn_watchdog();
// Its report and exit, once the limit is known to be reached.
[[noreturn]] void glue_insn_watchdog_fire();

// The cycle tick (the instruction watchdog, then in a slice, outside a side
// call, from 255,712 cycles on, the budget check), as a step of its own: for
// the frame end and the WaitForVint point. Instructions take it through
// glue_charge.
void glue_cycle_tick();

// Gives the CPU back to the scheduler fiber: yield_reason = reason, the
// stack-growth check with stack_reason (glue_check_stack, core/glue_sched.h),
// the switch; returns when the game fiber is resumed. Does nothing without a
// scheduler fiber. The scheduler sees the accounting exact (nothing
// deferred); the game takes up deferring again once resumed.
void glue_yield(u32 reason, const char* stack_reason);
