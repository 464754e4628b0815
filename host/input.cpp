/*
 * Builds each frame's input from the player configurations in `settings`. Keyboard state comes
 * from a replaceable source function (SDL's by default), and controller state comes from the
 * source the gamepad module installs; input_read_player ORs the two according to the player's
 * device bits. For pads 0 and 1, input_build_frame_record lays the input script's held buttons,
 * the scripted presses and the debug override over the live word for the eight console buttons,
 * while X, Y, Z and Mode come from the live devices only. Players 3 to 6 take the script and the
 * live devices together.
 */
#include "host/input.h"

#include <SDL.h>

#include <cstring>

#include "diag/input_script.h"
#include "host/settings.h"

u32 script_start_frame = 0;
u32 script_right_frame = 0;
u32 host_frame = 0;
input_override_state input_override = {0, 0};

namespace {

// Indexed by binding number; the order must match the INPUT_* enum, since both tables and
// query_button use the same index.
const u16 kBindingBits[INPUT_BINDINGS] = {PAD_UP, PAD_DOWN,  PAD_LEFT, PAD_RIGHT, PAD_A, PAD_B,
                                          PAD_C,  PAD_START, PAD_X,    PAD_Y,     PAD_Z, PAD_MODE};

const char* const kBindingNames[INPUT_BINDINGS] = {"Up", "Down",  "Left", "Right", "A", "B",
                                                   "C",  "Start", "X",    "Y",     "Z", "Mode"};

// Default keys of players 1 and 2, in binding order (SDL scancodes).
const i32 kDefaultKeys[2][INPUT_BINDINGS] = {
    // Up, Down, Left, Right arrows; Z, X, C; Return; A, S, D; Backspace
    {82, 81, 80, 79, 29, 27, 6, 40, 4, 22, 7, 42},
    // I, K, J, L; N, M, Comma; Right Shift; U, O, P; Slash
    {12, 14, 13, 15, 17, 16, 54, 229, 24, 18, 19, 56},
};

// Controller buttons of every player, in binding order (SDL game-controller numbering).
const i32 kDefaultButtons[INPUT_BINDINGS] = {
    SDL_CONTROLLER_BUTTON_DPAD_UP,
    SDL_CONTROLLER_BUTTON_DPAD_DOWN,
    SDL_CONTROLLER_BUTTON_DPAD_LEFT,
    SDL_CONTROLLER_BUTTON_DPAD_RIGHT,
    SDL_CONTROLLER_BUTTON_B,
    SDL_CONTROLLER_BUTTON_A,
    SDL_CONTROLLER_BUTTON_X,
    SDL_CONTROLLER_BUTTON_START,
    SDL_CONTROLLER_BUTTON_Y,
    SDL_CONTROLLER_BUTTON_LEFTSHOULDER,
    SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
    SDL_CONTROLLER_BUTTON_BACK,
};

const u8* sdl_keyboard_state(int* count) { return SDL_GetKeyboardState(count); }

input_keyboard_state_fn keyboard_source = sdl_keyboard_state;
// Stays null until the gamepad module opens a controller; until then the controller bit of a
// player's device reads nothing and never counts as connected.
const input_controller_source* controller_source = nullptr;

bool valid_player(int player) { return player >= 0 && player < INPUT_PLAYERS; }

// Host frame in [start, start + 2), computed wide so that no sum wraps.
bool in_two_frames(u64 start) { return host_frame >= start && host_frame < start + 2; }

// The scripted presses of --script-start and --script-right (pad 0 only).
bool scripted_press(int button) {
  if (script_start_frame == 0 && script_right_frame == 0) return false;
  u64 s = script_start_frame;
  switch (button) {
    // Start is held on frames s and s + 1; Right is held from its frame on and never released.
    case INPUT_START: return s != 0 && in_two_frames(s);
    case INPUT_RIGHT: return script_right_frame != 0 && host_frame >= script_right_frame;
    // Example: s = 100 presses A on frames 800–801, 850–851 and 900–901.
    case INPUT_A: return s != 0 && (in_two_frames(s + 700) || in_two_frames(s + 750) || in_two_frames(s + 800));
    default: return false;
  }
}

}  // namespace

// Bindings are stored in settings as plain numbers, so SDL's numbering must stay the one
// kDefaultButtons assumes.
static_assert(SDL_CONTROLLER_BUTTON_DPAD_UP == 11 && SDL_CONTROLLER_BUTTON_BACK == 4 &&
                  SDL_CONTROLLER_BUTTON_LEFTSHOULDER == 9,
              "controller bindings use SDL's game-controller numbering");

void input_set_keyboard_source(input_keyboard_state_fn source) {
  keyboard_source = source != nullptr ? source : sdl_keyboard_state;
}

void input_set_controller_source(const input_controller_source* source) { controller_source = source; }

void input_config_defaults() {
  for (int p = 0; p < INPUT_PLAYERS; ++p) {
    input_player_config& c = settings.players[p];
    // Player 1 gets keyboard and controller, player 2 no device, and players 3 to 6 the controller
    // only; deadzone 25 makes the threshold 8191.
    c.device = p == 0 ? (INPUT_DEVICE_KEYBOARD | INPUT_DEVICE_CONTROLLER) : (p == 1 ? 0u : INPUT_DEVICE_CONTROLLER);
    c.pad_type = 0;
    c.deadzone = 25;
    for (int i = 0; i < INPUT_BINDINGS; ++i) {
      // Only players 1 and 2 get default keys; 0 leaves a binding unbound because
      // keyboard_pad_from_state needs keys of 1 or more.
      c.key[i] = p < 2 ? kDefaultKeys[p][i] : 0;
      c.pad[i] = {INPUT_BIND_BUTTON, kDefaultButtons[i], 0};
    }
  }
}

u16 input_binding_bit(int index) {
  if (index < 0 || index >= INPUT_BINDINGS) return 0;
  return kBindingBits[index];
}

const char* input_binding_name(int index) {
  if (index < 0 || index >= INPUT_BINDINGS) return "?";
  return kBindingNames[index];
}

pad_word keyboard_pad_from_state(const input_player_config* config, const u8* keys, int count) {
  if (config == nullptr || keys == nullptr) return 0;
  pad_word word = 0;
  for (int i = 0; i < INPUT_BINDINGS; ++i) {
    i32 key = config->key[i];
    if (key >= 1 && key <= 511 && key < count && keys[key]) word |= kBindingBits[i];
  }
  return word;
}

pad_word keyboard_read(int player) {
  if (!valid_player(player)) return 0;
  int count = 0;
  const u8* keys = keyboard_source(&count);
  return keyboard_pad_from_state(&settings.players[player], keys, count);
}

pad_word input_read_player(int player) {
  if (!valid_player(player)) return 0;
  u32 device = settings.players[player].device;
  pad_word word = 0;
  if (device & INPUT_DEVICE_KEYBOARD) word |= keyboard_read(player);
  // A button down on either device counts.
  if ((device & INPUT_DEVICE_CONTROLLER) && controller_source != nullptr) word |= controller_source->read(player);
  return word;
}

bool input_player_connected(int player) {
  if (!valid_player(player)) return false;
  u32 device = settings.players[player].device;
  if (device & INPUT_DEVICE_KEYBOARD) return true;
  // A keyboard player counts as connected whether or not anything is pressed.
  return (device & INPUT_DEVICE_CONTROLLER) && controller_source != nullptr && controller_source->attached(player);
}

namespace {

// The query for one of the eight console buttons of pad 0 or 1, with the
// player's live word either given (`live`) or read on demand.
bool query_button(int pad, int button, const pad_word* live) {
  u16 bit = kBindingBits[button];
  // Sources are tried in order, and the first that presses answers; the live word is read only
  // when none of the others press.
  if (input_script_active() && (input_script_held_buttons(pad) & bit)) return true;
  if (pad == 0 && scripted_press(button)) return true;
  if (pad == 0 && input_override.on && (input_override.pad & bit)) return true;
  pad_word word = live != nullptr ? *live : input_read_player(pad);
  return (word & bit) != 0;
}

}  // namespace

bool input_button_query(int pad, int button) {
  // Only pads 0 and 1 and the buttons Up to Start (0–7) can be queried.
  if (pad < 0 || pad > 1 || button < 0 || button > INPUT_START) return false;
  return query_button(pad, button, nullptr);
}

void input_build_frame_record(frame_input* out) {
  // Zeroed so that the connected mask and every unused field start clear.
  std::memset(out, 0, sizeof *out);
  for (int p = 0; p < 2; ++p) {
    bool six = settings.players[p].pad_type == 1;
    out->six_button[p] = six ? 1 : 0;
    // The devices' state does not change within one call: read it once.
    const pad_word live = input_read_player(p);
    pad_word word = 0;
    for (int b = 0; b <= INPUT_START; ++b) {
      if (query_button(p, b, &live)) word |= kBindingBits[b];
    }
    // The six-button extras take no script, scripted press or override input.
    if (six) word |= live & (PAD_X | PAD_Y | PAD_Z | PAD_MODE);
    out->pad[p] = word;
  }
  for (int p = 2; p < INPUT_PLAYERS; ++p) {
    // Players 3 to 6 keep all twelve bits from script and live devices, with no scripted presses
    // or override.
    out->extra_pad[p - 2] = static_cast<pad_word>(input_script_held_buttons(p) | input_read_player(p));
  }
  for (int p = 0; p < INPUT_PLAYERS; ++p) {
    // Bit p is set for a connected live device or a script that drives the player.
    if (input_player_connected(p) || input_script_drives_player(p)) out->connected |= 1u << p;
  }
}
