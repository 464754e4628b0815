// The state that translated 68000 code and the Tier-3 interpreter share with
// the rest of the runner: the register file, the instruction and cycle
// counters, the slice and scheduling variables of the core, and the cycle
// tick and budget check that end a game slice.
//
// Every variable here is module state of the core, used on one OS thread by
// two fibers (the scheduler fiber and the game fiber). The types are those of
// the 168-byte "sched" rollback section, which stores them field by field.
#pragma once

#include <bit>
#include <cstring>

#include "core/types.h"

// The one 68000 register file. A7 is the only stack pointer.
struct m68k_reg_file {
  u32 d[8];
  u32 a[8];
  u16 sr;
  u16 pad;
  u32 pc;
  u32 usp;
};
static_assert(sizeof(m68k_reg_file) == 76, "m68k_regs is stored raw as 76 bytes");
static_assert(offsetof(m68k_reg_file, a) == 32);
static_assert(offsetof(m68k_reg_file, sr) == 64);
static_assert(offsetof(m68k_reg_file, pc) == 68);
static_assert(offsetof(m68k_reg_file, usp) == 72);

extern m68k_reg_file m68k_regs;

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
constexpr u32 BUS_WATCHDOG_LIMIT = 10000000;

// Counters of executed code.
extern u64 insn_count;
extern u32 cycle_accum;
extern u32 cycle_threshold;
extern u32 cycle_clock;
extern i32 clock_bias;
extern u64 frame_count;

// Slice and accounting state.
// `in_slice` and `in_side_call` sit side by side so that the budget check's
// gate ("in a slice, outside a side call") is one 64-bit compare.
struct alignas(8) glue_slice_flags {
  u32 in_slice;
  u32 in_side_call;
};
extern glue_slice_flags glue_slice;
inline u32& in_slice = glue_slice.in_slice;
inline u32& in_side_call = glue_slice.in_side_call;
static_assert(sizeof(glue_slice_flags) == 8 && offsetof(glue_slice_flags, in_side_call) == 4);
static_assert(std::endian::native == std::endian::little, "the gate reads in_slice as the low word");
// True when in_slice == 1 and in_side_call == 0.
inline bool glue_slice_charging() {
  u64 both;
  std::memcpy(&both, &glue_slice, sizeof both);
  return both == 1;
}
extern u32 irq_on_game_fiber;
extern i32 slice_budget;
extern u32 last_charged_clock;
extern u32 exempt_cycles;
extern u32 cycle_divider;
extern u32 divider_remainder;
extern u32 yield_reason;
extern u64 budget_yields;
extern u64 insn_watchdog_base;
extern u32 bus_watchdog_count;
extern u32 wait_reached;
extern u32 halt_request;
extern u32 halted;

// Bus-side counters and trackers (owned by the bus entry points).
extern u32 bus_cycles_frame;
// Each tracker's address and count sit side by side, so that resetting or
// restarting one is a single store.
struct alignas(8) glue_tracker {
  u32 addr;
  u32 count;
};
extern glue_tracker glue_spin;
extern glue_tracker glue_poll;
inline u32& spin_addr = glue_spin.addr;
inline u32& spin_count = glue_spin.count;
inline u32& poll_addr = glue_poll.addr;
inline u32& poll_count = glue_poll.count;

// Return-address bookkeeping of translated code.
extern i32 stack_drop;
extern i32 unwind_count_main;
extern i32 unwind_count_irq;
extern i32* unwind_ptr;  // the active instance: &unwind_count_main or &unwind_count_irq

// Scheduler state (owned by the scheduler and the floor).
extern u32 game_fiber_live;
extern u32 restart_pc;
extern u32 waiting_vblank;
extern u32 irq_debt;
extern u32 irq_debt_level;
extern u32 slice_request;
extern u32 vblank_pending;
extern u32 deferred_irq;
extern u32 in_floor;

// The front end's widescreen margin of the current frame, in pixels per side;
// kept with the scheduling state so a rollback load restores it too.
extern u32 widescreen_margin;

// Words of the "sched" section that nothing but that section uses.
extern u8 sched_reserved_byte0;
extern u8 sched_reserved_byte1;
extern u32 sched_frame_word;  // cleared at each frame end and by a restart
extern u32 sched_reserved_word;

// Charges the cycles since the last charge to the slice budget and yields
// when it is spent. Every counted bus access calls it, so the common cases
// are inline and the rest (the cycle divider, the yield) out of line.
void glue_budget_check_scaled();
void glue_budget_spent();

namespace glue_budget_detail {

// The charge of the cycles since the last charge, without the divider.
inline void charge_unscaled(u32 now, u32 last) {
  exempt_cycles = 0;
  i32 budget = slice_budget;
  if (now > last) {
    budget -= static_cast<i32>(now - last);
    slice_budget = budget;
  }
  last_charged_clock = now;
  if (budget > 0) [[likely]]
    return;
  glue_budget_spent();
}

}  // namespace glue_budget_detail

// The check of a bus access. Right after a cycle tick the clock has not moved
// since the last charge: with nothing to charge the divider changes nothing
// either, and only the budget's sign is left to test.
inline void glue_budget_check() {
  if (!glue_slice_charging()) return;
  const u32 now = cycle_clock;
  const u32 last = last_charged_clock;
  if (now == last) [[likely]] {
    exempt_cycles = 0;
    if (slice_budget > 0) [[likely]]
      return;
    glue_budget_spent();
    return;
  }
  if (cycle_divider > 1) [[unlikely]] {
    glue_budget_check_scaled();
    return;
  }
  glue_budget_detail::charge_unscaled(now, last);
}

// The same check where the clock has just moved (the cycle tick).
inline void glue_budget_check_moved() {
  if (cycle_divider > 1) [[unlikely]] {
    glue_budget_check_scaled();
    return;
  }
  glue_budget_detail::charge_unscaled(cycle_clock, last_charged_clock);
}

// Ends the process when 20,000,000 instructions ran since the last slice
// start or end (checks the count itself; the tick tests it inline first).
void glue_insn_watchdog();
// Its report and exit, once the limit is known to be reached.
[[noreturn]] void glue_insn_watchdog_fire();
// Tick hook of test harnesses: called at the end of every cycle tick (with a
// threshold of 0, after every instruction). Null in the runner.
extern void (*glue_tick_hook)();

// The cycle tick, after an instruction once `cycle_accum` has reached
// `cycle_threshold`: the instruction watchdog, then (in a slice, outside a
// side call, from 255,712 cycles on) the budget check. In runs of translated
// code the accumulator stays past the threshold, so this runs after nearly
// every instruction: the tests are inline, the watchdog's report, the divided
// budget check and the yield out of line.
inline void glue_cycle_tick() {
  if (insn_count - insn_watchdog_base >= INSN_WATCHDOG_LIMIT) [[unlikely]]
    glue_insn_watchdog_fire();
  if (cycle_accum >= CYCLE_BUDGET_CHECK_FROM && glue_slice_charging()) glue_budget_check_moved();
  if (glue_tick_hook) [[unlikely]]
    glue_tick_hook();
}

// Accounting of one executed instruction of n cycles, as translated code and
// the interpreter do it after the instruction's effect.
inline void glue_charge(u32 n) {
  insn_count += 1;
  cycle_clock += n;
  cycle_accum += n;
  if (cycle_accum >= cycle_threshold) glue_cycle_tick();
}

void glue_add_unscaled_cycles(u32 n);

// Called first by every counted bus access: ends the process on the
// 10,000,000th access without a budget yield.
[[noreturn]] void glue_bus_watchdog_fire(u32 address, u32 is_write);
inline void glue_bus_watchdog(u32 address, u32 is_write) {
  bus_watchdog_count += 1;
  if (bus_watchdog_count == BUS_WATCHDOG_LIMIT) [[unlikely]]
    glue_bus_watchdog_fire(address, is_write);
}

// Frame hooks of the session tick, in the order they are called.
void glue_reset_bus_cycles();
void glue_clear_spin_trackers();
void glue_end_frame();
void glue_end_frame_stats();

// The optional frame-log line of the frame that ends, written by
// glue_end_frame before the frame counter advances (null: no log).
extern void (*glue_frame_log_hook)();

// The scheduler fiber (the converted main thread) that the game fiber gives
// the CPU back to; null until the core has converted the thread.
struct fiber;
extern fiber* glue_sched_fiber;

// Gives the CPU back to the scheduler fiber: yield_reason = reason, the
// stack-growth check with stack_reason, the switch; returns when the game
// fiber is resumed. Does nothing without a scheduler fiber.
void glue_yield(u32 reason, const char* stack_reason);

// The game-fiber stack-growth check of the scheduler, run before every yield
// with the native stack position of the yield.
void glue_check_stack(const char* reason, const void* position);

void glue_request_halt(u32 flag);
u32 glue_is_halted();
