// Game controllers: six numbered slots (slot n belongs to player n + 1),
// opened at start-up and on hot-plug; each player's controller bindings with
// the analogue dead zone; player 1's host hotkeys (menu combinations, quick
// save and load of slot 1, fast-forward).
//
// Everything that touches SDL goes through `gamepad_backend`, whose default
// calls SDL's game-controller functions; the decisions themselves (bindings,
// dead zone, slots, hotkeys) are plain code over button and axis states.
#pragma once

#include <SDL.h>

#include "base/types.h"
#include "host/input.h"
#include "persist/overlay.h"  // the menu mask (OVERLAY_PAD_*)

constexpr int GAMEPAD_SLOTS = 6;
constexpr int GAMEPAD_BUTTONS = SDL_CONTROLLER_BUTTON_MAX;
constexpr int GAMEPAD_AXES = SDL_CONTROLLER_AXIS_MAX;

// The SDL calls the slots make.
struct gamepad_backend {
  int (*num_joysticks)();
  int (*is_game_controller)(int device_index);
  SDL_GameController* (*open)(int device_index);
  void (*close)(SDL_GameController* controller);
  SDL_JoystickID (*instance_id)(SDL_GameController* controller);
  const char* (*name)(SDL_GameController* controller);
  const char* (*error)();
  int (*attached)(SDL_GameController* controller);
  int (*button)(SDL_GameController* controller, int button);  // 1 down
  i16 (*axis)(SDL_GameController* controller, int axis);
};

struct gamepad_state {
  SDL_GameController* handle[GAMEPAD_SLOTS];  // null = empty slot
  SDL_JoystickID id[GAMEPAD_SLOTS];           // -1 = none
  u32 slot_count;                             // slots that take controllers
  u8 save_hotkey;
  u8 load_hotkey;
};

extern gamepad_state gamepad;

// One controller's buttons (1 = down) and axes as read at one moment.
struct gamepad_snapshot {
  u8 button[GAMEPAD_BUTTONS];
  i16 axis[GAMEPAD_AXES];
};

// Null restores the SDL backend.
void gamepad_set_backend(const gamepad_backend* backend);

// Dead-zone threshold of a configuration: clamp(deadzone, 0, 100) * 32767 / 100.
i32 gamepad_threshold(const input_player_config* config);
// A configuration's bindings applied to one controller's state.
pad_word gamepad_pad_from_state(const input_player_config* config, const gamepad_snapshot* state);
// The menu mask of the buttons down in `state`.
u32 gamepad_menu_from_state(const gamepad_snapshot* state);

pad_word gamepad_read(int player);
int gamepad_attached(int player);

void gamepad_open_all(u32 slot_count);  // 0 means 2, at most 6
void gamepad_on_added(int device_index);
void gamepad_on_removed(SDL_JoystickID instance_id);
void gamepad_handle_event(const SDL_Event* event);
void gamepad_close_all();

// Player 1's menu buttons held now, as OVERLAY_PAD_* bits.
u32 gamepad_menu_buttons();
int gamepad_back_held();
int gamepad_take_save_hotkey();
int gamepad_take_load_hotkey();
