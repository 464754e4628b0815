// The state that translated 68000 code and the Tier-3 interpreter share with
// the rest of the runner: the instruction and cycle counters, the slice
// flags and the deferred accounting with the cycle tick and budget check that
// end a game slice, the bus accesses' count and trackers, the return-address
// bookkeeping, the halt flags and the frame hooks. The register file is
// core/m68k_regs.h; the state only the core's own files use is
// core/glue_state_internal.h.
//
// Every variable here is module state of the core, used on one OS thread by
// two fibers (the scheduler fiber and the game fiber). The types are those of
// the 168-byte "sched" rollback section, which stores them field by field.
#pragma once

#include <bit>
#include <cstring>

#include "base/types.h"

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
extern i32 slice_budget;        // see "Deferred accounting" below
extern u32 last_charged_clock;  // see "Deferred accounting" below
extern u64 budget_yields;
extern u64 insn_watchdog_base;
extern u32 halt_request;
extern u32 halted;

// Counted bus accesses since start (a long access counts once). It is the one
// counter the bus entry points keep: the ring position, the bus watchdog's
// count and the frame's bus cycles follow from it (below).
extern u64 bus_access_count;

// Bus-side trackers (owned by the bus entry points).
// Each tracker's address and count sit side by side, so that resetting or
// restarting one is a single store.
struct alignas(8) glue_tracker {
  u32 addr;
  u32 count;
};
extern glue_tracker glue_spin;
extern glue_tracker glue_poll;
// Starts a tracker's run (address and count in one store).
inline void glue_track(glue_tracker* t, u32 addr, u32 count) {
  const u64 both = u64{addr} | u64{count} << 32;
  std::memcpy(t, &both, sizeof both);
}
inline u32& spin_addr = glue_spin.addr;
inline u32& spin_count = glue_spin.count;
inline u32& poll_addr = glue_poll.addr;
inline u32& poll_count = glue_poll.count;

// Return-address bookkeeping of translated code.
extern i32 stack_drop;
extern i32 unwind_count_main;
extern i32 unwind_count_irq;
extern i32* unwind_ptr;  // the active instance: &unwind_count_main or &unwind_count_irq

// Scheduler state that other modules read (the rest is in
// core/glue_state_internal.h): whether the game fiber runs a program, and
// the cycles of interrupt handlers the game's next slices still pay.
extern u32 game_fiber_live;
extern u32 irq_debt;

// The front end's widescreen margin of the current frame, in pixels per side;
// kept with the scheduling state so a rollback load restores it too.
extern u32 widescreen_margin;

// ---- Counters that follow from the access count --------------------------------

// Where the bus watchdog fires: the low 32 bits of bus_access_count at the
// 10,000,000th access since its last reset. The count itself is derived.
extern u32 glue_bus_watchdog_at;

// Entry i of the bus ring lives in slot i mod 64; the ring position is the
// number of entries written, one per counted access.
inline u32 glue_bus_ring_index() { return static_cast<u32>(bus_access_count); }
// Counted accesses since the last budget yield, WaitForVint point or restart.
inline u32 glue_bus_watchdog_count() {
  return static_cast<u32>(bus_access_count) + BUS_WATCHDOG_LIMIT - glue_bus_watchdog_at;
}
inline void glue_set_bus_watchdog_count(u32 n) {
  glue_bus_watchdog_at = static_cast<u32>(bus_access_count) - n + BUS_WATCHDOG_LIMIT;
}

// Called first by every counted bus access: counts it, and ends the process
// on the 10,000,000th access without a budget yield (before the access is
// counted, so the report shows the accesses before it).
[[noreturn]] void glue_bus_watchdog_fire(u32 address, u32 is_write);
inline void glue_bus_watchdog(u32 address, u32 is_write) {
  const u64 n = bus_access_count + 1;
  if (static_cast<u32>(n) == glue_bus_watchdog_at) [[unlikely]]
    glue_bus_watchdog_fire(address, is_write);
  bus_access_count = n;
}

// ---- Deferred accounting --------------------------------------------------------
//
// After every instruction the accounting adds the cycles to the counters
// and, past the threshold, runs the cycle tick: the instruction
// watchdog and, inside a slice from 255,712 cycles on, a charge of the slice
// budget; every counted access charges the budget too. In runs of translated
// code that is a tick and two or three charges per instruction that almost
// never do anything but move slice_budget and last_charged_clock along.
//
// Instead the core works out, whenever its state changes other than by
// instructions and accesses, how far the game can run before any of that can
// matter: `tick_at`, the cycle_accum value from which an instruction takes
// the exact cycle tick again, and `check_at`, the cycle_clock value from which
// an access takes the exact budget check (both compared by signed distance,
// so they survive the counters wrapping). Up to there:
// - without the cycle divider the budget only moves by charges, so
//   last_charged_clock + slice_budget stays `slice_end`, and the budget is
//   spent exactly when cycle_clock reaches it;
// - each instruction adds at least one cycle, so the instruction watchdog
//   cannot fire within (limit - instructions since its base) cycles.
// While `mode` is GLUE_BUDGET_DERIVED the accesses keep last_charged_clock
// and slice_budget is slice_end minus it; while GLUE_TICKS_DEFERRED the
// skipped ticks would each have charged up to their instruction's end, so
// last_charged_clock is cycle_clock less the stall cycles since (see
// glue_accounting_sync). DMA stalls, the divider, a tick hook, a side call or
// a yield bring the exact paths back.
enum : u32 { GLUE_EXACT = 0, GLUE_BUDGET_DERIVED = 1, GLUE_TICKS_DEFERRED = 2 };
struct glue_deferred_state {
  u32 tick_at;
  u32 check_at;
  u32 slice_end;
  u32 mode;
};
extern glue_deferred_state glue_deferred;

// (The test seam that turns deferring off is glue_internal.accounting_plain,
// core/glue_state_internal.h.)

// The accounting variables were written other than by instructions and
// accesses (a slice start, a side call, a load, a test): work out the
// deferral again from them as they now are. Every writer in the core calls
// it; code that writes them directly must too.
void glue_accounting_rearm();

// Charges the cycles since the last charge to the slice budget and yields
// when it is spent (the exact check, for callers outside the hot paths).
void glue_budget_check();

// Tick hook of test harnesses: called at the end of every cycle tick (with a
// threshold of 0, after every instruction). Null in the runner; installing or
// removing one is a change that needs glue_accounting_rearm.
extern void (*glue_tick_hook)();

// The exact tick after an instruction of n cycles whose accounting reached
// `tick_at`: brings the deferred state up to the end of the previous
// instruction first.
void glue_cycle_tick_after(u32 n);

// Accounting of one executed instruction of n cycles (n >= 1), as translated
// code and the interpreter do it after the instruction's effect: the three
// additions, and the tick once cycle_accum reaches tick_at. Split in two for
// a caller that has work between booking and tick.
inline void glue_book(u32 n) {
  insn_count += 1;
  cycle_clock += n;
  cycle_accum += n;
}
inline void glue_tick_test(u32 n) {
  if (static_cast<i32>(cycle_accum - glue_deferred.tick_at) >= 0) [[unlikely]]
    glue_cycle_tick_after(n);
}
inline void glue_charge(u32 n) {
  glue_book(n);
  glue_tick_test(n);
}

// The budget check of a counted access: nothing outside a slice or inside a
// side call; below `check_at` only the charge itself (the clock of the check,
// from which slice_budget follows); from there the exact check. Returns false
// when it took the exact check: true means that a second check, with the
// slice flags, cycle_clock and check_at unchanged, would do nothing new.
inline bool glue_access_check() {
  if (!glue_slice_charging()) return true;
  const u32 now = cycle_clock;
  if (static_cast<i32>(now - glue_deferred.check_at) >= 0) [[unlikely]] {
    glue_budget_check();
    return false;
  }
  last_charged_clock = now;
  return true;
}

void glue_add_unscaled_cycles(u32 n);

// Frame hooks of the session tick, in the order they are called.
void glue_reset_bus_cycles();
void glue_clear_spin_trackers();
void glue_end_frame();
void glue_end_frame_stats();

// The scheduler fiber (the converted main thread) that the game fiber gives
// the CPU back to; null until the core has converted the thread.
struct fiber;
extern fiber* glue_sched_fiber;

// Works out into m68k_regs.sr what the code running on the game fiber keeps
// of SR elsewhere (the interpreter's pending condition codes): the yield
// calls it before the scheduler runs, and the watchdogs before they report
// the registers. Installed by the interpreter when it first runs; null
// until then (nothing is kept elsewhere).
extern void (*glue_sr_settle_hook)();

// Drops what the code running on the game fiber keeps of its work in
// progress elsewhere (the interpreter's runs and the instruction executing in
// them) when glue_restart_game_fiber abandons the fiber's stack: nothing of
// it goes on. Installed by the interpreter when it first runs; null until
// then (nothing is kept).
extern void (*glue_fiber_abandon_hook)();

void glue_request_halt(u32 flag);
u32 glue_is_halted();
