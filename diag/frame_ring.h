// The debug server's always-on history: one full record of the machine for
// each of the last 600 emulated frames, and one row of phase timings for
// each of the last 600 host frames, with the commands that read them.
//
// The host frame loop feeds both rings while the server is on; the storage
// is module state for the whole run (about 85 MB), so capture never
// allocates and never fails.
#pragma once
#include "base/types.h"
#include "diag/views.h"

struct cmd_json_doc;

constexpr u32 FRAME_RING_CAPACITY = 600;
constexpr u32 FRAME_RING_GAME_DATA = 256;

struct frame_ring_record {
  u32 frame;
  cmd_m68k_snapshot m68k;
  cmd_z80_snapshot z80;
  cmd_vdp_snapshot vdp;
  u8 fm_log[1024];
  u16 fm_log_len;  // nothing writes the sound logs: both lengths stay 0
  u8 psg_log[256];
  u16 psg_log_len;
  u8 wram[65536];
  u8 game_data[FRAME_RING_GAME_DATA];  // filled by the adapter's capture hook
  i32 verify_pass;                     // -1: not verified
};

// Positions in the game_data block (little-endian integers).
enum : u32 {
  GAME_DATA_VERSION = 0,          // u32
  GAME_DATA_GAME_MODE = 4,        // u8
  GAME_DATA_VBLANK_FLAG = 5,      // u8
  GAME_DATA_JOY_HELD = 6,         // u8
  GAME_DATA_JOY_PRESS = 7,        // u8
  GAME_DATA_SCROLL_X = 8,         // u16
  GAME_DATA_X = 10,               // u16
  GAME_DATA_Y = 12,               // u16
  GAME_DATA_XVEL = 14,            // i16
  GAME_DATA_YVEL = 16,            // i16
  GAME_DATA_INERTIA = 18,         // i16
  GAME_DATA_ROUTINE = 20,         // u8
  GAME_DATA_STATUS = 21,          // u8
  GAME_DATA_ANGLE = 22,           // u8
  GAME_DATA_OBJ_ID = 23,          // u8
  GAME_DATA_INTERNAL_FRAME = 28,  // u32
  GAME_DATA_RAW_BYTES = 64,       // the leading bytes sent as "raw"
};

struct frame_perf_row {
  u32 frame;     // the last emulated frame of that host frame
  u32 phase[8];  // input, machine, chips, bookkeeping, device, persistence, present, vblank (us)
};

// Records emulated frame `frame` (0 first, rising by one) into slot frame mod 600.
void frame_ring_capture(u32 frame);
// Pushes one host frame's row: frame and the first eight of phase_us.
void frame_perf_push(u32 frame, const u32* phase_us);

// The number of the newest captured frame plus one (0 before any capture).
u32 frame_ring_captured_count();
// The newest captured frame's number (0 before any capture).
u32 frame_ring_last_frame();
// The record of frame f, or null when the history no longer (or not yet) holds it.
const frame_ring_record* frame_ring_find(u32 frame);
// Forgets both rings' counts (the start of a run; tests).
void frame_ring_reset();

// The ring commands: each sends exactly one reply for request `id`.
void frame_ring_cmd_frame_info(const cmd_json_doc* doc, i32 id);
void frame_ring_cmd_get_frame(const cmd_json_doc* doc, i32 id);
void frame_ring_cmd_frame_range(const cmd_json_doc* doc, i32 id);
void frame_ring_cmd_tavix_history(const cmd_json_doc* doc, i32 id);
void frame_ring_cmd_frame_timeseries(const cmd_json_doc* doc, i32 id);
void frame_ring_cmd_frame_performance(const cmd_json_doc* doc, i32 id);
void frame_ring_cmd_addr_history(const cmd_json_doc* doc, i32 id);
