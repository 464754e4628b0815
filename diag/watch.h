// Watchpoints and write-trace logs of the debug command server.
//
// Byte watchpoints compare work-RAM bytes at each poll with a client and
// push an unsolicited {"watchpoint":{...}} line when one changed. The
// memory-write log writes one text line per byte the game writes inside the
// watched ranges, fed by the core through `write_watch_hook`. The FM trace
// opens a trace file for a number of frames (it has no source of FM register
// writes in this runner, so its file holds the header only).
//
// The host frame loop calls mem_write_log_arm_cli, mem_write_log_frame_tick
// and fm_trace_frame_tick.
#pragma once

#include <cstdio>

#include "base/types.h"

struct cmd_json_doc;

constexpr u32 WATCH_SLOT_COUNT = 8;
constexpr u32 MEM_WRITE_LOG_MAX_RANGES = 32;

struct watchpoint_slot {
  u32 addr;  // as the client gave it
  u8 old;    // last value seen of the work-RAM byte at addr & 0xFFFF
  u8 active;
};

struct mem_write_log_state {
  std::FILE* file;
  i32 active;
  i32 max_frames;     // 0: no limit
  i32 frames_logged;  // host frames since the log was armed
  i32 range_count;    // 0 .. 32
  u32 range_lo[MEM_WRITE_LOG_MAX_RANGES];
  u32 range_hi[MEM_WRITE_LOG_MAX_RANGES];  // 24-bit inclusive bounds, lo <= hi
};

struct fm_trace_state {
  i32 active;
  std::FILE* file;
  i32 max_frames;
  i32 frames_counted;
  u64 start_frame;
};

// Clears the eight slots (at server start).
void watch_clear_all();
// Step 3 of a poll with a client: one notice per changed watched byte.
void watch_scan(u32 last_frame);

// The core's per-byte write hook while a memory-write log is active.
void mem_write_log_hook(u32 address, u32 value, u32 cycle);

// The --mem-write-log option: 1 to 32 ranges, a frame limit and the log
// path; 1 when armed.
int mem_write_log_arm_cli(const u32* lows, const u32* highs, u32 count, u32 frame_limit, const char* path);
// Once per host frame: counts the frame and ends a log at its frame limit.
void mem_write_log_frame_tick();
// Once per captured frame: counts it and ends a trace at its frame limit.
void fm_trace_frame_tick();

// Debug commands, called by the dispatch.
void cmd_watch(i32 id, const cmd_json_doc* doc, u32 last_frame);
void cmd_unwatch(i32 id, const cmd_json_doc* doc, u32 last_frame);
void cmd_memory_write_log(i32 id, const cmd_json_doc* doc, u32 last_frame);
void cmd_fm_trace(i32 id, const cmd_json_doc* doc, u32 last_frame);
