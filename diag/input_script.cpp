// Input scripts of this build: none can be loaded.
#include "diag/input_script.h"

#include <cstdio>

int input_script_load(const char* path) {
  std::fprintf(stderr, "[input_script] cannot load %s: input scripts are not available in this build\n",
               path != nullptr ? path : "(none)");
  return 0;
}
int input_script_active() { return 0; }
u8 input_script_held_buttons(u32) { return 0; }
int input_script_drives_player(u32) { return 0; }
void input_script_step(u32, u8 (*)(u32), u16 (*)(u32), void (*)(u32, u8), void (*)(u32, u16),
                       void (*)(u32, u32)) {}
int input_script_take_save_state(char*, u32) { return 0; }
int input_script_take_load_state(char*, u32) { return 0; }
int input_script_take_dump_ram(char*, u32) { return 0; }
int input_script_take_dump_vram(char*, u32) { return 0; }
int input_script_take_screenshot(char*, u32) { return 0; }
int input_script_exit_requested() { return 0; }
int input_script_exit_code() { return 0; }
