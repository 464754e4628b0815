// Input scripts as the front end calls them. This build has no script
// reader: a load is refused with one line and no script is ever active, so
// every query answers "nothing".
#pragma once
#include "core/types.h"

int input_script_load(const char* path);
int input_script_active();
u8 input_script_held_buttons(u32 player);
int input_script_drives_player(u32 player);
void input_script_step(u32 frame, u8 (*read8)(u32), u16 (*read16)(u32), void (*write8)(u32, u8),
                       void (*write16)(u32, u16), void (*write32)(u32, u32));
int input_script_take_save_state(char* buffer, u32 size);
int input_script_take_load_state(char* buffer, u32 size);
int input_script_take_dump_ram(char* buffer, u32 size);
int input_script_take_dump_vram(char* buffer, u32 size);
int input_script_take_screenshot(char* buffer, u32 size);
int input_script_exit_requested();
int input_script_exit_code();
