// Run modes of the Tier-3 68000 interpreter: a called routine until its final
// return (a floor capsule), an exception handler until its final RTE, code in
// work RAM reached by dispatch, and single steps for the forced-interpreter
// driver. Each loop decodes, executes and charges every instruction through
// the same counters and cycle tick as translated code.
#pragma once

#include <cstdio>

#include "base/types.h"

// Statuses of every entry point.
enum : i32 {
  M68K_RUN_DONE = 0,          // reached its end (the final return is not executed)
  M68K_RUN_UNIMPL = 1,        // an instruction the executor does not perform
  M68K_RUN_LIMIT = 2,         // more than M68K_RUN_STEP_LIMIT instructions
  M68K_RUN_NOT_RUNNABLE = 3,  // the PC left runnable memory
};

constexpr u64 M68K_RUN_STEP_LIMIT = 50000000;

// Instructions of the current run (shared by all runs, also across yields),
// kept as the number the run may still take: the loop's count and limit test
// are then one decrement and its sign.
extern i64 m68k_interp_steps_left;
inline u64 m68k_interp_steps() { return M68K_RUN_STEP_LIMIT - static_cast<u64>(m68k_interp_steps_left); }
// The adapter's interpreter hook is asked only while this switch is on; it is
// off in this runner. The hook answers non-zero when it ran the routine at pc
// itself (glue_interp_hook, installed by the miss handling).
extern u8 m68k_interp_hook_enabled;
extern i32 (*m68k_interp_hook)(u32 pc);

// A called routine in ROM or work RAM, until its RTS or RTR at depth 0. The
// exit PC is the return address it would take; A7 is left pointing at it
// (after RTR's CCR word has been popped).
i32 m68k_interp_run_capsule(u32 pc, u32* exit_pc);
// An exception handler in ROM, until its RTE at depth 0.
i32 m68k_interp_run_handler(u32 pc);
// Code in work RAM: as the capsule run, and an RTE at any depth ends the run
// (dropping this run's return addresses and setting the unwind count to 1).
i32 m68k_interp_run_ram(u32 pc, u32* exit_pc);
// One instruction at the PC register.
i32 m68k_interp_step();
// m68k_interp_step again and again until the PC register (24 bits) is
// stop_pc before a step (status 0) or a step does not return 0 (its status).
// The adapter's hook switch is read once for the whole call.
i32 m68k_interp_step_until(u32 stop_pc);

// The decode cache keeps each instruction until its code changes. It sees
// every write through the bus (and the tool pokes); whoever replaces the ROM
// image or work RAM wholesale tells it: the ROM image and work RAM, or work
// RAM alone (state loads). Either forgets a wait the game fiber is parked in
// (core/m68k_interp_wait.h).
void m68k_interp_code_changed();
void m68k_interp_ram_changed();

// Writes every executed ROM word address as "%06X\n", ascending; the number
// written, or -1 when nothing was ever interpreted in ROM.
i32 m68k_interp_dump_coverage(FILE* out);
