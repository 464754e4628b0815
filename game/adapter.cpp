// This game's adapter records and hooks, and the readers of the records with
// their fallbacks.
#include "game/adapter.h"

#include <cstdio>

#include "core/dispatch.h"
#include "core/glue_bus.h"

// Constant text. It reports an empty cheat list, and adapter_cheats_hook prints it.
const char* cheats_summary() { return "none"; }

// Each hook passes a 68000 address to call_by_address. The addresses 0x0568A8, 0x000200 and
// 0x00020A each have a row in func_table, so they reach func_0568a8, func_000200 and func_00020a.
void adapter_entry_hook() { call_by_address(0x0568A8); }
void adapter_vblank_hook() { call_by_address(0x000200); }
void adapter_hblank_hook() { call_by_address(0x00020A); }

void adapter_cheats_hook() {
  // The cheat list of this adapter is empty: nothing to apply.
  std::fprintf(stderr, "[Quorl cheats] %s\n", cheats_summary());
}

// Installed as the idle hook of game_spec. It does nothing.
void adapter_empty_hook() {}

// Fields left at 0 or nullptr take the fallbacks of the readers below. For example, pad_slots 0
// gives 2 controller slots, sram_start 0 gives no battery-RAM window, and a null cycle_divider
// gives 1.
const game_spec_record game_spec = {
    .custom_renderer = nullptr,
    .video_default = nullptr,
    .pad_slots = 0,
    .on_settings_loaded = nullptr,
    .state_unavailable_reason = nullptr,
    .host_save_id = nullptr,
    .host_state_size = nullptr,
    .host_state_save = nullptr,
    .host_state_load = nullptr,
    .halt_hook = nullptr,
    .display_name = "Marrowind boot experiment",
    .game_id = "QUORL-PROBE",
    .rom_crc32 = GAME_ROM_CRC32,
    .rom_size = 0x200000,
    .floor_default = 1,
    .sram_start = 0,
    .sram_end = 0,
    .sram_file_name = nullptr,
    .on_sram_loaded = nullptr,
    .on_sram_flush = nullptr,
    .entry = adapter_entry_hook,
    .vblank = adapter_vblank_hook,
    .hblank = adapter_hblank_hook,
    .resume_address = 0,
    .resume_address_for_mode = nullptr,
    .resume_dispatcher = 0,
    .wait_vint_hook = nullptr,
    .cheats = adapter_cheats_hook,
    .on_state_loaded = nullptr,
    .idle = adapter_empty_hook,
    .dispatch_miss = nullptr,
    .interp_hook = nullptr,
    .cycle_divider = nullptr,
    .capture_game_data = nullptr,
    .debug_commands = nullptr,
    .debug_command_count = 0,
    .rb_game_save = nullptr,
    .rb_game_load = nullptr,
};

// Only stack_top is set. game_mode_addr is 0, so adapter_resume_address never consults a mode
// rule, and both mode lists have count 0.
const game_profile_record game_profile = {
    .game_mode_addr = 0,
    .frame_counter_addr = 0,
    .vblank_flag_offset = 0,
    .wait_gate_addr = 0,
    .stack_top = 0x00FFFFFE,
    .interrupt_stack_base = 0,
    .object0_addr = 0,
    .gameplay_modes = {},
    .gameplay_mode_count = 0,
    .widescreen_capable = 0,
    .widescreen_margin_addr = 0,
    .widescreen_max_cells = 0,
    .widescreen_modes = {},
    .widescreen_mode_count = 0,
    .widescreen_enable_addr = 0,
    .widescreen_block_addr = 0,
    .widescreen_started_addr = 0,
};

// These point at this game's records until adapter_use selects others.
const game_spec_record* adapter_spec = &game_spec;
const game_profile_record* adapter_profile = &game_profile;

// This game's records are in force from the start: the push clamp gets its
// stack top before main runs (glue_stack_top itself is constant-initialised).
[[maybe_unused]] static const bool adapter_defaults_applied = (glue_stack_top = game_profile.stack_top, true);

// A null argument falls back to this game's record, so adapter_use(nullptr, nullptr) restores the
// defaults. The stack top is copied after the profile is chosen, so the clamp follows the profile
// now in force.
void adapter_use(const game_spec_record* spec, const game_profile_record* profile) {
  adapter_spec = spec != nullptr ? spec : &game_spec;
  adapter_profile = profile != nullptr ? profile : &game_profile;
  glue_stack_top = adapter_profile->stack_top;
}

// Only null counts as absent. An empty string is still present text.
static bool text_present(const char* s) { return s != nullptr; }

// Unlike the other name readers, this one also treats an empty name as absent.
const char* adapter_window_title() {
  const char* n = adapter_spec->display_name;
  return (n != nullptr && n[0] != '\0') ? n : "Sega Genesis";
}

const char* adapter_dialog_name() {
  const char* n = adapter_spec->display_name;
  return text_present(n) ? n : "Genesis/Mega Drive";
}

const char* adapter_message_name() {
  const char* n = adapter_spec->display_name;
  return text_present(n) ? n : "game";
}

// It falls back through adapter_report_id, so a missing name and a missing id both give "game".
const char* adapter_evidence_name() {
  const char* n = adapter_spec->display_name;
  if (text_present(n)) return n;
  return adapter_report_id();
}

const char* adapter_report_id() {
  const char* id = adapter_spec->game_id;
  return text_present(id) ? id : "game";
}

// Returns the text "(null)" for a missing id, so the print never receives a null pointer.
const char* adapter_fiber_id() {
  const char* id = adapter_spec->game_id;
  return text_present(id) ? id : "(null)";
}

// Example: 0 gives 2, 4 stays 4, and 9 is cut to 6.
u32 adapter_pad_slot_count() {
  u32 n = adapter_spec->pad_slots;
  if (n == 0) return 2;
  return n > 6 ? 6 : n;
}

// For this game rom_size is 0x200000, so the limit is 0x200000. A size of 0 gives 0x400000.
u32 adapter_code_limit() {
  u32 n = adapter_spec->rom_size;
  return n != 0 ? n : 0x400000u;
}

// Never returns 0: a hook result of 0 is replaced by 1.
u32 adapter_cycle_divider() {
  if (adapter_spec->cycle_divider == nullptr) return 1;
  u32 d = adapter_spec->cycle_divider();
  return d != 0 ? d : 1;
}

// Trace: start 0x200001 and end 0x203FFF make start 0x200000 and the size 0x4000 (16384), which is
// accepted. An end of 0x204000 gives 16385, which is refused. The outputs are written only on
// success and only when non-null.
u32 adapter_sram_window(u32* start, u32* end) {
  u32 s = adapter_spec->sram_start;
  u32 e = adapter_spec->sram_end;
  if (s == 0) return 0;
  s &= ~1u;
  if (s >= e) return 0;
  if (e - s + 1 > 16384) return 0;
  if (start != nullptr) *start = s;
  if (end != nullptr) *end = e;
  return 1;
}

// The mode rule wins only when the hook, the mode address and the reader all exist and the rule
// returns non-zero. Otherwise resume_address stands, which is 0 for this game.
u32 adapter_resume_address(u8 (*read_mode)(u32 address)) {
  u32 a = adapter_spec->resume_address;
  u32 mode_addr = adapter_profile->game_mode_addr;
  if (adapter_spec->resume_address_for_mode != nullptr && mode_addr != 0 && read_mode != nullptr) {
    u32 r = adapter_spec->resume_address_for_mode(read_mode(mode_addr));
    if (r != 0) a = r;
  }
  return a;
}

// Zero or a negative count gives 0, and 20 gives 16, the length of the profile's mode arrays.
u32 adapter_mode_list_count(i32 count) {
  if (count <= 0) return 0;
  return count > 16 ? 16u : static_cast<u32>(count);
}

// Reads at most 16 bytes of the list, whatever count says.
u32 adapter_mode_in_list(const u8* list, i32 count, u8 mode) {
  u32 n = adapter_mode_list_count(count);
  for (u32 i = 0; i < n; ++i) {
    if (list[i] == mode) return 1;
  }
  return 0;
}

// Either a missing table or a count of 0 or less gives 0 rows.
i32 adapter_debug_command_rows() {
  if (adapter_spec->debug_commands == nullptr || adapter_spec->debug_command_count <= 0) return 0;
  return adapter_spec->debug_command_count;
}
