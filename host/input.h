// Player controls: each player's configuration (keyboard and/or game
// controller, twelve bindings), the keyboard reader, and the frame input
// record built from the live devices, the input script, the debug server's
// override and the scripted presses of --script-start / --script-right.
#pragma once

#include "base/types.h"
#include "machine/pad.h"  // pad_word and its bits
#include "machine/session.h"

constexpr int INPUT_PLAYERS = 6;
constexpr int INPUT_BINDINGS = 12;

// Binding order: Up, Down, Left, Right, A, B, C, Start, X, Y, Z, Mode.
enum : int {
  INPUT_UP = 0,
  INPUT_DOWN = 1,
  INPUT_LEFT = 2,
  INPUT_RIGHT = 3,
  INPUT_A = 4,
  INPUT_B = 5,
  INPUT_C = 6,
  INPUT_START = 7,
  INPUT_X = 8,
  INPUT_Y = 9,
  INPUT_Z = 10,
  INPUT_MODE = 11,
};

enum : u32 {
  INPUT_DEVICE_KEYBOARD = 1,
  INPUT_DEVICE_CONTROLLER = 2,
};

enum : i32 {
  INPUT_BIND_NONE = 0,
  INPUT_BIND_BUTTON = 1,
  INPUT_BIND_AXIS = 2,
};

// One controller binding: a game-controller button, or an axis pushed past
// the dead zone (sign < 0: below minus the threshold, otherwise above it).
struct input_pad_binding {
  i32 kind;
  i32 index;
  i32 sign;
};

struct input_player_config {
  u32 device;               // bit 0 keyboard, bit 1 game controller
  u32 pad_type;             // 1 = six-button pad
  i32 deadzone;             // analogue dead zone in percent
  i32 key[INPUT_BINDINGS];  // SDL scancodes in binding order, 0 = unbound
  input_pad_binding pad[INPUT_BINDINGS];
};

// The debug server's player-1 override: while `on`, the pad byte (low eight
// pad_word bits) presses its buttons.
struct input_override_state {
  u8 on;
  u8 pad;
};

// Set by the front end's start-up and frame loop.
extern u32 script_start_frame;  // --script-start N, 0 = off
extern u32 script_right_frame;  // --script-right N, 0 = off
extern u32 host_frame;          // the host frame being built
extern input_override_state input_override;

// Where the keyboard state comes from: a pointer to `count` key flags indexed
// by scancode (null when there is none). The default reads SDL's state.
using input_keyboard_state_fn = const u8* (*)(int* count);
void input_set_keyboard_source(input_keyboard_state_fn source);  // null restores SDL

// Where the game controllers' pad words and attachment come from: the
// gamepad module installs its reader as soon as it opens a controller.
// Without one, no controller is read or attached (as with empty slots).
struct input_controller_source {
  pad_word (*read)(int player);
  int (*attached)(int player);
};
void input_set_controller_source(const input_controller_source* source);  // null: none

// Fills the six player configurations of `settings` with their defaults.
void input_config_defaults();

u16 input_binding_bit(int index);           // 0 outside 0..11
const char* input_binding_name(int index);  // "?" outside 0..11

// The bindings of one configuration applied to a keyboard state of `count`
// key flags; keys outside 1..511 or beyond the state never press.
pad_word keyboard_pad_from_state(const input_player_config* config, const u8* keys, int count);

pad_word keyboard_read(int player);
pad_word input_read_player(int player);
bool input_player_connected(int player);
bool input_button_query(int pad, int button);
void input_build_frame_record(frame_input* out);
