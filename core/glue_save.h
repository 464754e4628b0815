// The execution core in save states and rollback snapshots: the 93-byte CPU
// chunk of a save-state file, the 168-byte rollback section "sched" (the
// complete scheduling state), the rollback section "exec" (the suspended game
// fiber: its dispatch chain head and a byte image of its stack), the
// execution part of the rollback digest and the game fiber's stack bounds.
//
// Save files hold only the CPU chunk. Rollback sections are taken and put
// back inside one process between frames while the game fiber is suspended;
// a "sched" load together with an "exec" load resumes it exactly where it was.
#pragma once

#include <cstdio>

#include "base/types.h"

constexpr u64 CPU_CHUNK_SIZE = 93;
constexpr u64 SCHED_SECTION_SIZE = 168;
constexpr u64 EXEC_SECTION_HEADER = 12;

// Byte offsets of the "sched" section (little-endian).
enum : u32 {
  SCHED_OFF_FRAME_COUNT = 0,
  SCHED_OFF_CYCLE_ACCUM = 8,
  SCHED_OFF_CYCLE_THRESHOLD = 12,
  SCHED_OFF_CYCLE_CLOCK = 16,
  SCHED_OFF_CLOCK_BIAS = 20,
  SCHED_OFF_BUS_CYCLES_FRAME = 24,
  SCHED_OFF_WIDESCREEN_MARGIN = 28,
  SCHED_OFF_RESERVED_BYTE0 = 32,
  SCHED_OFF_RESERVED_BYTE1 = 33,
  SCHED_OFF_ZERO_HALF = 34,  // two bytes, zero on save, ignored on load
  SCHED_OFF_WAIT_REACHED = 36,
  SCHED_OFF_FRAME_WORD = 40,
  SCHED_OFF_UNWIND_MAIN = 44,
  SCHED_OFF_UNWIND_IRQ = 48,
  SCHED_OFF_UNWIND_IRQ_ACTIVE = 52,
  SCHED_OFF_RESERVED_WORD = 56,
  SCHED_OFF_IN_SIDE_CALL = 60,
  SCHED_OFF_GAME_FIBER_LIVE = 64,
  SCHED_OFF_RESTART_PC = 68,
  SCHED_OFF_YIELD_REASON = 72,
  SCHED_OFF_DIVIDER_REMAINDER = 76,
  SCHED_OFF_CYCLE_DIVIDER = 80,
  SCHED_OFF_EXEMPT_CYCLES = 84,
  SCHED_OFF_IRQ_ON_GAME_FIBER = 88,
  SCHED_OFF_SLICE_BUDGET = 92,
  SCHED_OFF_WAITING_VBLANK = 96,
  SCHED_OFF_IRQ_DEBT = 100,
  SCHED_OFF_IRQ_DEBT_LEVEL = 104,
  SCHED_OFF_LAST_CHARGED_CLOCK = 108,
  SCHED_OFF_ZERO_WORD = 112,  // zero on save, ignored on load
  SCHED_OFF_IN_SLICE = 116,
  SCHED_OFF_SLICE_REQUEST = 120,
  SCHED_OFF_VBLANK_PENDING = 124,
  SCHED_OFF_DEFERRED_IRQ = 128,
  SCHED_OFF_HALT_REQUEST = 132,
  SCHED_OFF_HALTED = 136,
  SCHED_OFF_SPIN_ADDR = 140,
  SCHED_OFF_SPIN_COUNT = 144,
  SCHED_OFF_POLL_ADDR = 148,
  SCHED_OFF_POLL_COUNT = 152,
  SCHED_OFF_IN_FLOOR = 156,
  SCHED_OFF_BUS_WATCHDOG_COUNT = 160,
  SCHED_OFF_STACK_DROP = 164,
};

// CPU chunk: the raw register file (76 bytes), frame_count, cycle_accum,
// cycle_threshold and the pending-VBlank byte. Save returns 1 when every
// write went through; load returns the pending flag it read (a short read
// leaves the fields read so far and is not reported here). A load masks SR
// to the 68000's bits ($A71F) and sets cycle_threshold to its fixed value,
// with one "[state]" line for each field it changed.
int glue_save_cpu_chunk(std::FILE* file);
int glue_load_cpu_chunk(std::FILE* file);
// The register file put back from a rollback snapshot: SR keeps the
// 68000's bits only, with a "[state]" line when that changed it.
void glue_bring_regs_into_range();

// Section "sched": a null buffer returns 168, a smaller capacity 0.
u64 glue_sched_section_save(u8* buffer, u64 capacity);
// Exactly 168 bytes; 1 loaded, 0 refused (nothing changed).
int glue_sched_section_load(const u8* buffer, u64 size);

// Section "exec" (native byte order): the dispatch chain head (8 bytes), the
// snapshot length n (4 bytes), n bytes of the game fiber's snapshot. A null
// buffer returns the size needed; a smaller capacity or a snapshot that
// cannot be taken returns 0.
u64 glue_exec_section_save(u8* buffer, u64 capacity);
// Exactly 12 + n bytes; 1 loaded, 0 refused (nothing changed).
int glue_exec_section_load(const u8* buffer, u64 size);

// FNV-1a 64 continued from h over the yield reason, the live flag, the
// restart PC and every dispatch frame from the innermost outwards.
u64 glue_digest(u64 h);
// One dispatch frame's contribution: its pending word and its 24-bit target.
void glue_digest_frame(u32 pending, u32 target, u64* digest);

// The game fiber's stack region: 0, or -1 without a game fiber.
int glue_game_stack_bounds(u8** stack_low, u8** stack_top);
