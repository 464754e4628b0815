#include "diag/input_script.h"

#include <cstdio>

input_script_state input_script;

int input_script_active() { return input_script.active ? 1 : 0; }

u8 input_script_held_buttons(i32 player) {
  if (!input_script.active || player < 0 || player > 5) return 0;
  return input_script.held[player];
}

int input_script_drives_player(i32 player) {
  if (!input_script.active || player < 0 || player > 5) return 0;
  return input_script.driven[player] ? 1 : 0;
}

int input_script_load(const char* path) {
  std::fprintf(stderr, "[input_script] cannot load %s: input scripts are not available in this build\n",
               path != nullptr ? path : "(none)");
  input_script.active = 0;
  return 0;
}

void input_script_step(u32, u8 (*)(u32), u16 (*)(u32), void (*)(u32, u8), void (*)(u32, u16),
                       void (*)(u32, u32)) {}
int input_script_take_save_state(char*, u32) { return 0; }
int input_script_take_load_state(char*, u32) { return 0; }
int input_script_take_dump_ram(char*, u32) { return 0; }
int input_script_take_dump_vram(char*, u32) { return 0; }
int input_script_take_screenshot(char*, u32) { return 0; }
int input_script_exit_requested() { return 0; }
int input_script_exit_code() { return 0; }
