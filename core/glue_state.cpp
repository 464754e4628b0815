// Module state of the core's accounting, and the cycle tick, budget check,
// watchdogs and frame hooks that work on it.
#include "core/glue_state.h"

#include <cstdio>
#include <cstdlib>

#include "core/fiber.h"
#include "core/glue_bus.h"
#include "core/glue_peek.h"
#include "core/glue_sched.h"
#include "core/glue_state_internal.h"
#include "core/m68k_regs.h"
#include "diag/crash_report.h"
#include "diag/evidence.h"
#include "machine/machine_state.h"

u64 insn_count = 0;
u32 cycle_accum = 0;
u32 cycle_threshold = CYCLE_THRESHOLD_INITIAL;
u32 cycle_clock = 0;
i32 clock_bias = 0;
u64 frame_count = 0;

glue_slice_flags glue_slice = {0, 0};
i32 slice_budget = 0;
u32 last_charged_clock = 0;
u64 budget_yields = 0;
u64 insn_watchdog_base = 0;
u32 halt_request = 0;
u32 halted = 0;

u64 bus_access_count = 0;
u32 glue_bus_watchdog_at = BUS_WATCHDOG_LIMIT;
glue_tracker glue_spin = {0, 0};
glue_tracker glue_poll = {0, 0};

i32 stack_drop = 0;
i32 unwind_count_main = 0;
i32 unwind_count_irq = 0;
i32* unwind_ptr = &unwind_count_main;

u32 game_fiber_live = 0;
u32 irq_debt = 0;

u32 widescreen_margin = 0;

glue_state_internal glue_internal = {.irq_on_game_fiber = 0,
                                     .exempt_cycles = 0,
                                     .cycle_divider = 1,
                                     .divider_remainder = 0,
                                     .yield_reason = 0,
                                     .wait_reached = 0,
                                     .restart_pc = 0,
                                     .waiting_vblank = 0,
                                     .irq_debt_level = 0,
                                     .slice_request = 0,
                                     .vblank_pending = 0,
                                     .deferred_irq = 0,
                                     .in_floor = 0,
                                     .bus_cycles_base = 0,
                                     .frame_log_hook = nullptr,
                                     .sched_reserved_byte0 = 0,
                                     .sched_reserved_byte1 = 0,
                                     .sched_frame_word = 0,
                                     .sched_reserved_word = 0,
                                     .accounting_plain = 0};

fiber* glue_sched_fiber = nullptr;

glue_deferred_state glue_deferred = {CYCLE_THRESHOLD_INITIAL, 0, 0, GLUE_EXACT};

namespace {
// Counts the rearms: an exact path that yielded was rearmed on resuming.
u32 rearms = 0;
}  // namespace

namespace {
// Until the interpreter installs its own, nothing keeps SR elsewhere.
void sr_is_whole() {}
inline void settle_sr() { glue_sr_settle_hook(); }
}  // namespace

void (*glue_sr_settle_hook)() = sr_is_whole;
void (*glue_fiber_abandon_hook)() = nullptr;

void glue_yield(u32 reason, const char* stack_reason) {
  if (!glue_sched_fiber) return;
  settle_sr();  // the scheduler and what it runs see SR whole
  glue_check_stack(stack_reason, __builtin_frame_address(0));
  glue_internal.yield_reason = reason;
  glue_accounting_settle();
  const u32 before = rearms;
  fiber_switch(glue_sched_fiber);
  if (rearms == before) glue_accounting_rearm();  // resumed other than by a slice start
}

void (*glue_tick_hook)() = nullptr;

// ---- Deferred accounting ------------------------------------------------------------

namespace {

// A distance that the signed compares of tick_at and check_at always see as
// reached, or not yet reached: well inside half the 32-bit circle.
constexpr u32 FAR = 1u << 30;

// slice_budget and last_charged_clock as the skipped ticks and checks would
// have left them, `pending` cycles before the clock (the instruction whose
// tick is about to run).
void sync_before(u32 pending) {
  const glue_deferred_state& d = glue_deferred;
  if (d.mode == GLUE_EXACT) return;
  if (d.mode == GLUE_TICKS_DEFERRED) last_charged_clock = cycle_clock - pending - glue_internal.exempt_cycles;
  slice_budget = static_cast<i32>(d.slice_end - last_charged_clock);
}

// The cycle_accum value from which the next instruction needs the exact
// tick. Below the threshold that is the threshold. From it on every
// instruction ticks, and the ticks can be skipped while they would do
// nothing: no tick hook, the instruction watchdog out of reach, no wrap of
// the accumulator, and either no charge (outside a slice, or below 255,712)
// or a charge that cannot spend the budget (then the skipped ticks are
// deferred charges).
u32 next_tick_at(bool charging) {
  glue_deferred_state& d = glue_deferred;
  const u32 accum = cycle_accum;
  if (accum < cycle_threshold) return cycle_threshold - accum < FAR ? cycle_threshold : accum + FAR;
  if (glue_tick_hook != nullptr || glue_internal.accounting_plain != 0) return accum;
  const u64 ran = insn_count - insn_watchdog_base;
  if (ran >= INSN_WATCHDOG_LIMIT) return accum;
  u32 room = FAR;
  if (INSN_WATCHDOG_LIMIT - ran < room) room = static_cast<u32>(INSN_WATCHDOG_LIMIT - ran);
  const u32 to_wrap = 0u - accum;
  if (to_wrap != 0 && to_wrap < room) room = to_wrap;
  if (charging) {
    if (accum < CYCLE_BUDGET_CHECK_FROM) {
      if (CYCLE_BUDGET_CHECK_FROM - accum < room) room = CYCLE_BUDGET_CHECK_FROM - accum;
    } else {
      // Every tick charges: defer the charges while the budget lasts. The
      // clock of the last charge must be the clock itself, as after a charge.
      if (d.mode != GLUE_BUDGET_DERIVED || last_charged_clock != cycle_clock) return accum;
      const i32 left = static_cast<i32>(d.slice_end - cycle_clock);
      if (left <= 0) return accum;
      if (static_cast<u32>(left) < room) room = static_cast<u32>(left);
      d.mode = GLUE_TICKS_DEFERRED;
    }
  }
  return accum + room;
}

// The budget check, step by step, on the variables as they stand.
void budget_check_exact() {
  if (!glue_slice_charging()) return;
  u32 now = cycle_clock;
  const u32 last = last_charged_clock;
  if (glue_internal.cycle_divider > 1 && glue_internal.irq_on_game_fiber == 0 && now > last) {
    const u32 delta = now - last;
    const u32 exempt = glue_internal.exempt_cycles < delta ? glue_internal.exempt_cycles : delta;
    const u64 s = static_cast<u64>(delta - exempt) + glue_internal.divider_remainder;
    glue_internal.divider_remainder = static_cast<u32>(s % glue_internal.cycle_divider);
    now = last + exempt + static_cast<u32>(s / glue_internal.cycle_divider);
    cycle_clock = now;
  }
  glue_internal.exempt_cycles = 0;
  if (now > last) slice_budget -= static_cast<i32>(now - last);
  last_charged_clock = now;
  if (slice_budget > 0) return;
  glue_budget_spent();
}

// The cycle tick, step by step, on the variables as they stand.
void tick_exact() {
  if (insn_count - insn_watchdog_base >= INSN_WATCHDOG_LIMIT) [[unlikely]]
    glue_insn_watchdog_fire();
  if (cycle_accum >= CYCLE_BUDGET_CHECK_FROM) budget_check_exact();
  if (glue_tick_hook) glue_tick_hook();
}

}  // namespace

void glue_accounting_sync() { sync_before(0); }

void glue_accounting_settle() {
  sync_before(0);
  glue_deferred.mode = GLUE_EXACT;
}

void glue_accounting_rearm() {
  rearms += 1;
  glue_deferred_state& d = glue_deferred;
  const bool charging = glue_slice_charging();
  // The usual case, a slice of translated code just handed out or resumed:
  // past 255,712 cycles, no divider, stall, hook or test seam, the clock of
  // the last charge the clock itself. The ticks are deferred up to the end of
  // the budget, the watchdog's reach or the accumulator's wrap.
  const u32 accum = cycle_accum;
  const u32 clock = cycle_clock;
  if (charging &&
      (glue_internal.exempt_cycles | glue_internal.accounting_plain | (glue_internal.cycle_divider > 1)) == 0 &&
      glue_tick_hook == nullptr && accum >= CYCLE_BUDGET_CHECK_FROM && accum >= cycle_threshold &&
      last_charged_clock == clock) [[likely]] {
    const i32 left = slice_budget;
    const u64 ran = insn_count - insn_watchdog_base;
    d.slice_end = clock + static_cast<u32>(left);
    d.check_at = d.slice_end;
    if (left > 0 && ran < INSN_WATCHDOG_LIMIT) {
      u32 room = static_cast<u32>(left) < FAR ? static_cast<u32>(left) : FAR;
      if (INSN_WATCHDOG_LIMIT - ran < room) room = static_cast<u32>(INSN_WATCHDOG_LIMIT - ran);
      const u32 to_wrap = 0u - accum;
      if (to_wrap != 0 && to_wrap < room) room = to_wrap;
      d.tick_at = accum + room;
      d.mode = GLUE_TICKS_DEFERRED;
    } else {
      d.tick_at = accum;
      d.mode = GLUE_BUDGET_DERIVED;
    }
    return;
  }
  const bool undivided = glue_internal.cycle_divider <= 1 || glue_internal.irq_on_game_fiber != 0;
  if (charging && undivided && (glue_internal.exempt_cycles | glue_internal.accounting_plain) == 0) {
    d.slice_end = last_charged_clock + static_cast<u32>(slice_budget);
    d.check_at = d.slice_end;
    d.mode = GLUE_BUDGET_DERIVED;
  } else {
    d.check_at = cycle_clock - FAR;
    d.mode = GLUE_EXACT;
  }
  d.tick_at = next_tick_at(charging);
}

// The exact paths leave nothing deferred and work the deferral out again at
// their end, unless a yield in them already did so on resuming and nothing
// ran since (a tick hook may change anything).
void glue_budget_check() {
  glue_accounting_settle();
  const u32 before = rearms;
  budget_check_exact();
  if (rearms == before) glue_accounting_rearm();
}

void glue_cycle_tick() {
  glue_accounting_settle();
  const u32 before = rearms;
  tick_exact();
  if (rearms == before || glue_tick_hook != nullptr) glue_accounting_rearm();
}

void glue_cycle_tick_after(u32 n) {
  glue_deferred_state& d = glue_deferred;
  if (d.mode == GLUE_TICKS_DEFERRED && cycle_accum >= CYCLE_BUDGET_CHECK_FROM && cycle_accum >= cycle_threshold &&
      glue_slice_charging()) [[likely]] {
    // The skipped ticks and this one charge what was left of the slice at
    // once (no divider here): the budget is what slice_end leaves of it.
    // Deferring started without a tick hook; the instruction that wraps the
    // accumulator below the threshold does not tick.
    if (insn_count - insn_watchdog_base >= INSN_WATCHDOG_LIMIT) [[unlikely]]
      glue_insn_watchdog_fire();
    const u32 now = cycle_clock;
    glue_internal.exempt_cycles = 0;
    last_charged_clock = now;
    slice_budget = static_cast<i32>(d.slice_end - now);
    d.mode = GLUE_EXACT;
    if (slice_budget > 0) {
      glue_accounting_rearm();
      return;
    }
    const u32 before = rearms;
    glue_budget_spent();  // its yield works the deferral out again on resuming
    if (rearms == before) glue_accounting_rearm();
    return;
  }
  sync_before(n);
  glue_deferred.mode = GLUE_EXACT;
  const u32 before = rearms;
  if (cycle_accum >= cycle_threshold) tick_exact();
  if (rearms == before || glue_tick_hook != nullptr) glue_accounting_rearm();
}

void glue_accounting_slice_start(u32 n, u32 divider) {
  if (divider != glue_internal.cycle_divider) glue_internal.divider_remainder = 0;
  glue_internal.cycle_divider = divider;
  const u32 clock = cycle_clock;
  last_charged_clock = clock;
  in_slice = 1;
  insn_watchdog_base = insn_count;
  glue_internal.exempt_cycles = 0;
  slice_budget = static_cast<i32>(n);
  rearms += 1;
  glue_deferred_state& d = glue_deferred;
  const u32 accum = cycle_accum;
  d.slice_end = clock + n;
  d.check_at = d.slice_end;
  // The instructions of this slice: past 255,712 cycles every tick charges,
  // and the first that can matter is the one that spends the budget (the
  // watchdog has just been fed, n cycles are fewer instructions than its
  // limit) or the accumulator's wrap. With in_slice just set, the slice
  // charges unless a side call is running.
  if (in_side_call == 0 && divider == 1 && glue_internal.accounting_plain == 0 && glue_tick_hook == nullptr &&
      accum >= CYCLE_BUDGET_CHECK_FROM && accum >= cycle_threshold && n - 1 < INSN_WATCHDOG_LIMIT) [[likely]] {
    const u32 to_wrap = 0u - accum;
    d.tick_at = accum + (to_wrap != 0 && to_wrap < n ? to_wrap : n);
    d.mode = GLUE_TICKS_DEFERRED;
    return;
  }
  rearms -= 1;
  glue_accounting_rearm();
}

void glue_budget_spent() {
  budget_yields += 1;
  glue_set_bus_watchdog_count(0);
  glue_yield(YIELD_BUDGET, "cycle-budget");
}

void glue_add_unscaled_cycles(u32 n) {
  cycle_clock += n;
  if (in_slice == 1 && in_side_call == 0) {
    glue_internal.exempt_cycles += n;
    // The next check and tick take the exact paths, which charge the stall.
    glue_deferred.check_at = cycle_clock - FAR;
    glue_deferred.tick_at = cycle_accum - FAR;
  }
}

namespace {

[[noreturn]] void watchdog_exit(const char* reason, u32 address, u32 is_write) {
  crash_report_write(reason, &m68k_regs, address, static_cast<i32>(is_write), frame_count);
  glue_dump_bus_ring();
  std::fflush(stderr);
  std::exit(2);
}

// What the Z80 side looked like when the 68000 stopped yielding: a game stuck
// waiting on its sound driver shows up here.
void own_diag_lines() {
  const bus_state& bus = machine.bus;
  u16 z80pc = machine.z80.pc;
  int nz = 0;
  for (u8 b : bus.z80_ram) nz += b != 0;
  std::fprintf(stderr,
               "[OWN-DIAG] cpuPC=$%06X z80pc=$%04X z80_run=%d busreq=%d reset_off=%d bank=$%03X nz_z80ram=%d "
               "ram_F00D=$%02X ram_F00A=$%02X%02X\n",
               m68k_regs.pc & 0xFFFFFF, z80pc, (bus.z80_reset_off == 1 && bus.z80_busreq == 0) ? 1 : 0, bus.z80_busreq,
               bus.z80_reset_off, bus.z80_bank, nz, glue_peek8(0xFFF00D), glue_peek8(0xFFF00A), glue_peek8(0xFFF00B));
  std::fprintf(stderr, "[OWN-DIAG] z80_ram[0..0x1F]:");
  for (int i = 0; i < 32; ++i) std::fprintf(stderr, " %02X", bus.z80_ram[i]);
  std::fprintf(stderr, "  | around z80pc[$%04X-8..+8]:", z80pc);
  for (int a = static_cast<int>(z80pc) - 8; a <= static_cast<int>(z80pc) + 8; ++a) {
    if (a >= 0 && a < 8192) std::fprintf(stderr, " %02X", bus.z80_ram[a]);
  }
  std::fprintf(stderr, "\n");
}

}  // namespace

void glue_insn_watchdog() {
  if (insn_count - insn_watchdog_base < INSN_WATCHDOG_LIMIT) return;
  glue_insn_watchdog_fire();
}

void glue_insn_watchdog_fire() {
  settle_sr();
  const u64 d = insn_count - insn_watchdog_base;
  char reason[160];
  std::snprintf(reason, sizeof reason, "instruction watchdog: %llu native insns without yielding",
                static_cast<unsigned long long>(d));
  own_diag_lines();
  watchdog_exit(reason, 0, 0);
}

void glue_bus_watchdog_fire(u32 address, u32 is_write) {
  settle_sr();
  char reason[128];
  // The access that reaches the limit is not counted yet.
  std::snprintf(reason, sizeof reason, "watchdog: %u bus accesses without yield", glue_bus_watchdog_count() + 1);
  watchdog_exit(reason, address, is_write);
}

void glue_reset_bus_cycles() { glue_set_bus_cycles_frame(0); }

void glue_clear_spin_trackers() {
  spin_addr = 0;
  spin_count = 0;
  poll_addr = 0;
  poll_count = 0;
}

void glue_end_frame() {
  glue_set_bus_cycles_frame(0);
  if (glue_internal.frame_log_hook) glue_internal.frame_log_hook();
  frame_count += 1;
  evidence_frame_tick();
}

void glue_end_frame_stats() {
  if (glue_internal.wait_reached == 0) {
    if (cycle_accum < cycle_threshold) cycle_accum = cycle_threshold;
    glue_cycle_tick();
  }
  glue_internal.wait_reached = 0;
  cycle_clock = 0;
  glue_internal.sched_frame_word = 0;
  glue_accounting_rearm();
}

void glue_request_halt(u32 flag) {
  halt_request = flag;
  if (flag == 0) halted = 0;
}

u32 glue_is_halted() { return halted; }
