#include "diag/input_script.h"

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
