// Input scripts: the queries the frame input record makes of the loaded
// script. Only the script's state lives here so far; loading and stepping a
// script fill it.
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
