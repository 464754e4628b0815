// The game adapter: the two constant records that bind the translated game
// to the runner, its hook functions, and the readers that give every empty
// field (0, no text, no hook) its defined fallback.
//
// The runner names no game address or rule of its own: it reads these
// records through `adapter_spec` and `adapter_profile`, which point at this
// game's records unless a test selects other ones (`adapter_use`).
#pragma once

#include "base/types.h"

struct custom_renderer;  // operations of an adapter's own picture renderer

// One adapter command of the debug server.
struct adapter_debug_command {
  const char* name;
  void (*handler)(u32 request_id, const char* line);
};

struct game_spec_record {
  const struct custom_renderer* custom_renderer;
  const char* video_default;
  u32 pad_slots;
  void (*on_settings_loaded)(const char* settings_path);
  const char* (*state_unavailable_reason)();
  const char* host_save_id;
  u32 (*host_state_size)();
  i32 (*host_state_save)(u8* buffer, u32 size);
  i32 (*host_state_load)(const u8* buffer, u32 size, i32 apply);
  i32 (*halt_hook)();
  const char* display_name;
  const char* game_id;
  u32 rom_crc32;
  u32 rom_size;
  u32 floor_default;
  u32 sram_start;
  u32 sram_end;
  const char* (*sram_file_name)();
  void (*on_sram_loaded)(const char* path, const u8* data, u32 size, i32 loaded);
  void (*on_sram_flush)(const char* path, const u8* data, u32 size);
  void (*entry)();
  void (*vblank)();
  void (*hblank)();
  u32 resume_address;
  u32 (*resume_address_for_mode)(u8 game_mode);
  u32 resume_dispatcher;
  void (*wait_vint_hook)();
  void (*cheats)();
  void (*on_state_loaded)();
  void (*idle)();
  i32 (*dispatch_miss)(u32 address);
  i32 (*interp_hook)(u32 pc);
  u32 (*cycle_divider)();
  void (*capture_game_data)(u8* block256);
  const adapter_debug_command* debug_commands;
  i32 debug_command_count;
  u32 (*rb_game_save)(u8* buffer, u32 capacity);
  i32 (*rb_game_load)(const u8* buffer, u32 length);
};

// The game's variables, by their 68000 addresses (the VBlank flag by its
// work-RAM offset), and its lists and options; 0 means the game does not
// provide the entry. Readers that go through the bus use the full address;
// the frame logs index work RAM with the low 16 bits.
struct game_profile_record {
  u32 game_mode_addr;
  u32 frame_counter_addr;
  u16 vblank_flag_offset;
  u32 wait_gate_addr;
  u32 stack_top;
  u32 interrupt_stack_base;
  u32 object0_addr;
  u8 gameplay_modes[16];
  i32 gameplay_mode_count;
  u8 widescreen_capable;
  u32 widescreen_margin_addr;
  i32 widescreen_max_cells;
  u8 widescreen_modes[16];
  i32 widescreen_mode_count;
  u32 widescreen_enable_addr;
  u32 widescreen_block_addr;
  u32 widescreen_started_addr;
};

// This game's records.
extern const game_spec_record game_spec;
extern const game_profile_record game_profile;

// The test adapter: empty identity fields (no size or CRC check), entry and
// interrupt hooks that do nothing, everything else absent; stack top as this
// game's so pushes stay in work RAM.
extern const game_spec_record test_game_spec;
extern const game_profile_record test_game_profile;

// The records the runner reads.
extern const game_spec_record* adapter_spec;
extern const game_profile_record* adapter_profile;

// Selects the records the runner reads and hands the profile's stack top to
// the JSR push clamp. Called at core start-up (with this game's records) and
// by tests.
void adapter_use(const game_spec_record* spec, const game_profile_record* profile);

// This game's hooks.
void adapter_entry_hook();
void adapter_vblank_hook();
void adapter_hblank_hook();
void adapter_cheats_hook();
void adapter_empty_hook();
// The summary of active cheats: always "none" (the runner applies none).
const char* cheats_summary();

// ---- Readers with the fallbacks of empty fields ----------------------------

// Window title: "Sega Genesis" when the name is absent or empty.
const char* adapter_window_title();
// Name in "Select %s ROM": "Genesis/Mega Drive" when absent.
const char* adapter_dialog_name();
// Name in messages (the ROM identity lines): "game" when absent.
const char* adapter_message_name();
// Name in evidence headers: the game id when absent, then "game".
const char* adapter_evidence_name();
// Game id of the benchmark line and evidence files: "game" when absent.
const char* adapter_report_id();
// Game id as the game fiber's "[GAME] " lines print it (no fallback; an
// absent id prints as "(null)" rather than crashing the print).
const char* adapter_fiber_id();
// Number of controller slots: 0 means 2, more than 6 means 6.
u32 adapter_pad_slot_count();
// Upper bound of in-ROM code addresses: the ROM size, 4 MiB when it is 0.
u32 adapter_code_limit();
// Slice-cycle divider: 1 without the hook or for a result of 0.
u32 adapter_cycle_divider();
// The adapter's battery-RAM window: 1 with first and last address when
// start is non-zero, start (made even) lies below end and the size is at
// most 16 KiB; else 0.
u32 adapter_sram_window(u32* start, u32* end);
// Restart address after a state load: the mode rule, else resume_address;
// 0 = no restart. `read_mode` reads the game-mode byte (a peek).
u32 adapter_resume_address(u8 (*read_mode)(u32 address));
// Number of valid entries of a mode list, clamped to 0..16.
u32 adapter_mode_list_count(i32 count);
// Whether mode is in the first `count` entries of the list.
u32 adapter_mode_in_list(const u8* list, i32 count, u8 mode);
// Adapter debug command rows: 0 when the count is 0 or less or no table.
i32 adapter_debug_command_rows();
