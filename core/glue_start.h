// Start-up and shutdown of the execution core, the forced-interpreter mode
// (GENESIS_FORCE_INTERP: the game runs from its reset vector in the Tier-3
// interpreter, one instruction at a time, with the game's wait-for-VBlank
// routine at GENESIS_COSIM_WAITVBL_PC taken as a yield) and the core's
// optional per-frame log (GENESIS_FRAME_LOG).
#pragma once

#include <cstdio>

#include "base/types.h"

// Called once at start-up after the machine is initialised: the evidence
// files, the removal of interp_fallbacks.log, the core's copy of the ROM
// image (at most 4 MiB; `rom` may be that copy, rom_image, already filled),
// the scheduler fiber and the game fiber for a cold start, in that order.
// Also installs the core's hook points (miss handling, forced-interpreter
// driver, frame log).
void glue_init(const u8* rom, u32 length);
// Called once at shutdown: flushes the evidence, destroys the game fiber and
// releases the scheduler fiber; no slice runs afterwards.
void glue_shutdown();

// Installs the hook points that glue_init fills in (dispatch-miss floor,
// forced-interpreter driver and interrupt runner, frame-log line); for tests
// that drive the core without glue_init.
void glue_install_hooks();

// GENESIS_FORCE_INTERP, read on the first call: on when set, not empty and
// not beginning with '0'.
u32 glue_force_interp_enabled();
// The game fiber's body in the forced-interpreter mode; never returns.
[[noreturn]] void glue_force_interp_run(u32 reset_pc);
// The WaitForVint point of the forced-interpreter loop: taken when the PC
// reaches GENESIS_COSIM_WAITVBL_PC. Yields until a vertical interrupt has
// ended the wait (outside interrupt handlers), then performs the routine's
// return.
void glue_wait_vint_point();
// GENESIS_COSIM_WAITVBL_PC, read on the first call: its 24-bit hexadecimal
// value (a leading "0x" allowed), 0 when unset or empty.
u32 glue_wait_vint_pc();

// The frame-log line of the frame that ends (installed as
// glue_frame_log_hook); opens GENESIS_FRAME_LOG at its first call.
void glue_frame_log_line();

// Module state, visible for the front end and tests.
extern i32 force_interp;           // -1 until read, then 0 or 1
extern i32 wait_vint_pc;           // -1 until read, then a 24-bit address (0 = none)
extern std::FILE* glue_frame_log;  // the open frame log, never closed by the core
extern i32 glue_frame_log_read;    // 0 until GENESIS_FRAME_LOG was read
constexpr u64 FRAME_LOG_LAST_FRAME = 9999;

// Set by the front end: the yield log it opened and headed (null: none), to
// which the forced-interpreter loop appends one line per WaitForVint point,
// and the pacing mode (0 "fiber", the default, 1 "accurate"): only "fiber"
// resets cycle_accum at the WaitForVint point.
extern std::FILE* glue_yield_log;
extern u32 glue_pacing_accurate;

constexpr u32 CORE_ROM_BYTES = 0x400000;  // 4 MiB
