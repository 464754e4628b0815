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

u32 in_slice = 0;
u32 in_side_call = 0;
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
u32 spin_addr = 0;
u32 spin_count = 0;
u32 poll_addr = 0;
u32 poll_count = 0;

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
