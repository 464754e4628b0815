// Input scripts: the queries the frame input record makes of the loaded
// script, and the calls of the front end's loop. This build has no script
// reader yet: a load is refused with one line, so no script is ever active
// and every request answers "nothing".
#pragma once

#include "core/types.h"

struct input_script_state {
  i32 active;      // 1 while a script is loaded
  u8 held[6];      // pad bits held per player, in the pad_word layout
  u8 driven[6];    // 1 when the script names that player
};

extern input_script_state input_script;

int input_script_active();
u8 input_script_held_buttons(i32 player);   // 0 without a script or outside 0..5
int input_script_drives_player(i32 player);  // 0 without a script or outside 0..5

int input_script_load(const char* path);
void input_script_step(u32 frame, u8 (*read8)(u32), u16 (*read16)(u32), void (*write8)(u32, u8),
                       void (*write16)(u32, u16), void (*write32)(u32, u32));
// 1 with the pending path copied and cleared, else 0.
int input_script_take_save_state(char* buffer, u32 size);
int input_script_take_load_state(char* buffer, u32 size);
int input_script_take_dump_ram(char* buffer, u32 size);
int input_script_take_dump_vram(char* buffer, u32 size);
int input_script_take_screenshot(char* buffer, u32 size);
int input_script_exit_requested();
int input_script_exit_code();
