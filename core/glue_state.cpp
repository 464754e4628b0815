// Module state of the core's accounting, and the cycle tick, budget check,
// watchdogs and frame hooks that work on it.
#include "core/glue_state.h"

m68k_reg_file m68k_regs;

u64 insn_count = 0;
u32 cycle_accum = 0;
u32 cycle_threshold = CYCLE_THRESHOLD_INITIAL;
u32 cycle_clock = 0;
i32 clock_bias = 0;
u64 frame_count = 0;

glue_slice_flags glue_slice = {0, 0};
u32 irq_on_game_fiber = 0;
i32 slice_budget = 0;
u32 last_charged_clock = 0;
u32 exempt_cycles = 0;
u32 cycle_divider = 1;
u32 divider_remainder = 0;
u32 yield_reason = 0;
u64 budget_yields = 0;
u64 insn_watchdog_base = 0;
u32 bus_watchdog_count = 0;
u32 wait_reached = 0;
u32 halt_request = 0;
u32 halted = 0;

u32 bus_cycles_frame = 0;
glue_tracker glue_spin = {0, 0};
glue_tracker glue_poll = {0, 0};

i32 stack_drop = 0;
i32 unwind_count_main = 0;
i32 unwind_count_irq = 0;
i32* unwind_ptr = &unwind_count_main;

u32 game_fiber_live = 0;
u32 restart_pc = 0;
u32 waiting_vblank = 0;
u32 irq_debt = 0;
u32 irq_debt_level = 0;
u32 slice_request = 0;
u32 vblank_pending = 0;
u32 deferred_irq = 0;
u32 in_floor = 0;

u32 widescreen_margin = 0;

u8 sched_reserved_byte0 = 0;
u8 sched_reserved_byte1 = 0;
u32 sched_frame_word = 0;
u32 sched_reserved_word = 0;

fiber* glue_sched_fiber = nullptr;

#include <cstdio>
#include <cstdlib>

#include "core/fiber.h"
#include "core/glue_bus.h"
#include "diag/crash_report.h"
#include "diag/evidence.h"
#include "machine/machine_state.h"

void glue_yield(u32 reason, const char* stack_reason) {
  if (!glue_sched_fiber) return;
  glue_check_stack(stack_reason, __builtin_frame_address(0));
  yield_reason = reason;
  fiber_switch(glue_sched_fiber);
}

void (*glue_tick_hook)() = nullptr;

void glue_budget_check_scaled() {
  u32 now = cycle_clock;
  u32 last = last_charged_clock;
  if (cycle_divider > 1 && irq_on_game_fiber == 0 && now > last) {
    u32 delta = now - last;
    u32 exempt = exempt_cycles < delta ? exempt_cycles : delta;
    u64 s = static_cast<u64>(delta - exempt) + divider_remainder;
    divider_remainder = static_cast<u32>(s % cycle_divider);
    now = last + exempt + static_cast<u32>(s / cycle_divider);
    cycle_clock = now;
  }
  exempt_cycles = 0;
  if (now > last) slice_budget -= static_cast<i32>(now - last);
  last_charged_clock = now;
  if (slice_budget > 0) return;
  glue_budget_spent();
}

void glue_budget_spent() {
  budget_yields += 1;
  bus_watchdog_count = 0;
  glue_yield(YIELD_BUDGET, "cycle-budget");
}

void glue_add_unscaled_cycles(u32 n) {
  cycle_clock += n;
  if (in_slice == 1 && in_side_call == 0) exempt_cycles += n;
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
               m68k_regs.pc & 0xFFFFFF, z80pc, (bus.z80_reset_off == 1 && bus.z80_busreq == 0) ? 1 : 0,
               bus.z80_busreq, bus.z80_reset_off, bus.z80_bank, nz, glue_peek8(0xFFF00D), glue_peek8(0xFFF00A),
               glue_peek8(0xFFF00B));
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
  const u64 d = insn_count - insn_watchdog_base;
  char reason[160];
  std::snprintf(reason, sizeof reason, "instruction watchdog: %llu native insns without yielding",
                static_cast<unsigned long long>(d));
  own_diag_lines();
  watchdog_exit(reason, 0, 0);
}

void glue_bus_watchdog_fire(u32 address, u32 is_write) {
  char reason[128];
  std::snprintf(reason, sizeof reason, "watchdog: %u bus accesses without yield", bus_watchdog_count);
  watchdog_exit(reason, address, is_write);
}

void glue_reset_bus_cycles() { bus_cycles_frame = 0; }

void glue_clear_spin_trackers() {
  spin_addr = 0;
  spin_count = 0;
  poll_addr = 0;
  poll_count = 0;
}

void (*glue_frame_log_hook)() = nullptr;

void glue_end_frame() {
  bus_cycles_frame = 0;
  if (glue_frame_log_hook) glue_frame_log_hook();
  frame_count += 1;
  evidence_frame_tick();
}

void glue_end_frame_stats() {
  if (wait_reached == 0) {
    if (cycle_accum < cycle_threshold) cycle_accum = cycle_threshold;
    glue_cycle_tick();
  }
  wait_reached = 0;
  cycle_clock = 0;
  sched_frame_word = 0;
}

void glue_request_halt(u32 flag) {
  halt_request = flag;
  if (flag == 0) halted = 0;
}

u32 glue_is_halted() { return halted; }
