// The scheduler side of the execution core: the game fiber (a 32 MiB stack
// on which the game's main program runs), one slice of 68000 cycles per
// scanline, interrupt delivery as side calls on the scheduler fiber with the
// handler's cycles booked as a debt, and the watch on the game fiber's
// native stack.
#pragma once

#include <cstddef>

#include "base/types.h"

struct fiber;
struct machine_state;

constexpr size_t GAME_FIBER_STACK_BYTES = 33554432;  // 32 MiB
constexpr size_t STACK_REPORT_STEP = 1048576;        // a "[STACK]" line per 1 MiB
constexpr size_t STACK_RUNAWAY_BYTES = 29360128;     // 28 MiB ends the process
constexpr u32 IRQ_SAVED_RAM_BYTES = 256;             // below the interrupt stack base

extern fiber* game_fiber;
extern i32 interleave_irq;     // GENESIS_INTERLEAVE_IRQ: -1 not read yet, then 0 or 1
extern u8* stack_base_mark;    // native stack position at the start of the fiber body
extern size_t stack_reported;  // stack use at the last "[STACK]" report

u32 glue_create_game_fiber(u32 restart_pc);
void glue_game_fiber_entry();
void glue_run_game_slice(u32 cycles);
void glue_deliver_irq(u32 level, machine_state* m);
u32 glue_deliver_pending_vblank(machine_state* m);
void glue_vblank_side_call(machine_state* m);
void glue_deliver_irq_on_game_fiber(u32 level, machine_state* m);
u32 glue_vblank_pending();
void glue_restart_game_fiber(u32 pc);
// The stack-growth check of every yield, at the native stack position of the
// yield (glue_yield, core/glue_state_internal.h).
void glue_check_stack(const char* reason, const void* position);

// ---- Hook points filled in at core start-up ---------------------------------
//
// The forced-interpreter mode: when `sched_force_interp_enabled` is set and
// answers 1, the cold start runs `sched_force_interp_run` from the reset PC
// and side calls run the ROM's interrupt vector through
// `sched_interp_run_handler` instead of the adapter's hooks. Null: the mode
// is off.
extern u32 (*sched_force_interp_enabled)();
extern void (*sched_force_interp_run)(u32 reset_pc);
extern void (*sched_interp_run_handler)(u32 handler);
// A slice the game fiber would spend in a wait it is parked in, booked
// without resuming it (core/m68k_interp_wait.h): after the slice start, 1
// when it booked the slice, 0 when the fiber must run it. Null: no park.
extern u32 (*sched_parked_slice)();
