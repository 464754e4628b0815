/*
 * Opens SDL game controllers into numbered slots, turns each slot's buttons and axes into a pad
 * word through its player's bindings, and records player 1's quick save and load hotkeys.
 * Controllers are opened at start-up by gamepad_open_all and on hot-plug events routed through
 * gamepad_handle_event. Every SDL call goes through `backend`, so the binding, dead-zone and menu
 * decisions run over plain gamepad_snapshot values. The shared state is the global `gamepad`: slot
 * handles and instance ids, the slot count set by gamepad_open_all, and hotkey flags that events
 * set and the take functions clear. Opening a controller installs gamepad_read and
 * gamepad_attached as the input module's controller source.
 */
#include "host/gamepad.h"

#include <cstdio>

#include "host/settings.h"

// All six slots start empty (id -1), two slots take controllers and no hotkey is pending;
// gamepad_close_all restores exactly this.
gamepad_state gamepad = {{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, {-1, -1, -1, -1, -1, -1}, 2, 0, 0};

namespace {

int sdl_num_joysticks() { return SDL_NumJoysticks(); }
int sdl_is_game_controller(int device_index) { return SDL_IsGameController(device_index) ? 1 : 0; }
SDL_GameController* sdl_open(int device_index) { return SDL_GameControllerOpen(device_index); }
void sdl_close(SDL_GameController* controller) { SDL_GameControllerClose(controller); }
SDL_JoystickID sdl_instance_id(SDL_GameController* controller) {
  return SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(controller));
}
const char* sdl_name(SDL_GameController* controller) { return SDL_GameControllerName(controller); }
const char* sdl_error() { return SDL_GetError(); }
int sdl_attached(SDL_GameController* controller) { return SDL_GameControllerGetAttached(controller) ? 1 : 0; }
int sdl_button(SDL_GameController* controller, int button) {
  return SDL_GameControllerGetButton(controller, static_cast<SDL_GameControllerButton>(button)) ? 1 : 0;
}
i16 sdl_axis(SDL_GameController* controller, int axis) {
  return SDL_GameControllerGetAxis(controller, static_cast<SDL_GameControllerAxis>(axis));
}

// Each entry forwards to SDL's game-controller call of the same role, turning SDL_bool results
// into 0 or 1.
const gamepad_backend kSdlBackend = {
    sdl_num_joysticks, sdl_is_game_controller, sdl_open,   sdl_close, sdl_instance_id, sdl_name,
    sdl_error,         sdl_attached,           sdl_button, sdl_axis,
};

// Never null, because gamepad_set_backend substitutes kSdlBackend for null.
const gamepad_backend* backend = &kSdlBackend;

// SDL's name and error texts can be null; this keeps null out of the "%s" arguments below.
const char* safe_text(const char* text) { return text != nullptr ? text : ""; }

// Reads every button and axis once, so all bindings of one call are judged against the same
// moment.
void read_snapshot(SDL_GameController* controller, gamepad_snapshot* state) {
  for (int b = 0; b < GAMEPAD_BUTTONS; ++b) state->button[b] = backend->button(controller, b) ? 1 : 0;
  for (int a = 0; a < GAMEPAD_AXES; ++a) state->axis[a] = backend->axis(controller, a);
}

bool button_down(SDL_GameController* controller, int button) { return backend->button(controller, button) != 0; }

// Player 1's six-button pad uses the left shoulder, right shoulder and Back for bindings by
// default, so the hotkeys and Back-held below are off for it.
bool player1_six_button() { return settings.players[0].pad_type == 1; }

// Opens one device into the first free slot below the slot count; a device
// whose instance already sits in a slot is closed again.
void open_device(int device_index) {
  // Only slots below slot_count are offered; with the default two slots, a third controller is not
  // opened.
  int slot = -1;
  for (u32 s = 0; s < gamepad.slot_count; ++s) {
    if (gamepad.handle[s] == nullptr) {
      slot = static_cast<int>(s);
      break;
    }
  }
  if (slot < 0) return;
  SDL_GameController* controller = backend->open(device_index);
  if (controller == nullptr) {
    std::fprintf(stderr, "[gamepad] SDL_GameControllerOpen(%d): %s\n", device_index, safe_text(backend->error()));
    return;
  }
  // The instance id is known only after opening, so a duplicate is found afterwards and closed
  // again; this check scans all six slots.
  SDL_JoystickID id = backend->instance_id(controller);
  for (int s = 0; s < GAMEPAD_SLOTS; ++s) {
    if (gamepad.handle[s] != nullptr && gamepad.id[s] == id) {
      backend->close(controller);
      return;
    }
  }
  gamepad.handle[slot] = controller;
  gamepad.id[slot] = id;
  // From now on the frame input reads the slots.
  static const input_controller_source slots = {gamepad_read, gamepad_attached};
  input_set_controller_source(&slots);
  std::fprintf(stderr, "[gamepad] P%d: %s\n", slot + 1, safe_text(backend->name(controller)));
}

}  // namespace

void gamepad_set_backend(const gamepad_backend* b) { backend = b != nullptr ? b : &kSdlBackend; }

i32 gamepad_threshold(const input_player_config* config) {
  i32 dz = config->deadzone;
  if (dz < 0) dz = 0;
  if (dz > 100) dz = 100;
  // Example: deadzone 25 gives 25 * 32767 / 100 = 8191; -5 clamps to 0 and 150 clamps to 100,
  // giving 32767.
  return dz * 32767 / 100;
}

pad_word gamepad_pad_from_state(const input_player_config* config, const gamepad_snapshot* state) {
  const i32 t = gamepad_threshold(config);
  // A three-button pad applies only the first eight bindings (Up to Start); a six-button pad
  // applies all twelve.
  const int count = config->pad_type == 1 ? INPUT_BINDINGS : 8;
  pad_word word = 0;
  for (int i = 0; i < count; ++i) {
    const input_pad_binding& b = config->pad[i];
    bool pressed = false;
    if (b.kind == INPUT_BIND_BUTTON) {
      pressed = b.index >= 0 && b.index < GAMEPAD_BUTTONS && state->button[b.index] != 0;
    } else if (b.kind == INPUT_BIND_AXIS && b.index >= 0 && b.index < GAMEPAD_AXES) {
      i32 v = state->axis[b.index];
      // The comparisons are strict: with threshold 8191, an axis at 8192 presses and one at 8191
      // does not.
      pressed = b.sign < 0 ? v < -t : v > t;
    }
    if (pressed) word |= input_binding_bit(i);
  }
  // The left stick always drives the directions as well, whatever the bindings, using the same
  // threshold.
  i32 x = state->axis[SDL_CONTROLLER_AXIS_LEFTX];
  i32 y = state->axis[SDL_CONTROLLER_AXIS_LEFTY];
  if (x < -t) word |= PAD_LEFT;
  if (x > t) word |= PAD_RIGHT;
  if (y < -t) word |= PAD_UP;
  if (y > t) word |= PAD_DOWN;
  return word;
}

u32 gamepad_menu_from_state(const gamepad_snapshot* state) {
  static const struct {
    int button;
    u32 bit;
  } kMenu[] = {
      {SDL_CONTROLLER_BUTTON_BACK, OVERLAY_PAD_BACK},
      {SDL_CONTROLLER_BUTTON_RIGHTSTICK, OVERLAY_PAD_RIGHT_STICK},
      {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, OVERLAY_PAD_RIGHT_SHOULDER},
      {SDL_CONTROLLER_BUTTON_DPAD_UP, OVERLAY_PAD_DPAD_UP},
      {SDL_CONTROLLER_BUTTON_DPAD_DOWN, OVERLAY_PAD_DPAD_DOWN},
      {SDL_CONTROLLER_BUTTON_DPAD_LEFT, OVERLAY_PAD_DPAD_LEFT},
      {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, OVERLAY_PAD_DPAD_RIGHT},
      {SDL_CONTROLLER_BUTTON_A, OVERLAY_PAD_A},
      {SDL_CONTROLLER_BUTTON_B, OVERLAY_PAD_B},
      {SDL_CONTROLLER_BUTTON_X, OVERLAY_PAD_X},
  };
  u32 mask = 0;
  for (const auto& m : kMenu) {
    if (state->button[m.button]) mask |= m.bit;
  }
  return mask;
}

// A fresh snapshot is read on each call; an out-of-range player or an empty slot gives 0.
pad_word gamepad_read(int player) {
  if (player < 0 || player >= GAMEPAD_SLOTS) return 0;
  SDL_GameController* controller = gamepad.handle[player];
  if (controller == nullptr) return 0;
  gamepad_snapshot state;
  read_snapshot(controller, &state);
  return gamepad_pad_from_state(&settings.players[player], &state);
}

int gamepad_attached(int player) {
  if (player < 0 || player >= GAMEPAD_SLOTS) return 0;
  SDL_GameController* controller = gamepad.handle[player];
  return controller != nullptr && backend->attached(controller) ? 1 : 0;
}

void gamepad_open_all(u32 slot_count) {
  if (slot_count == 0) slot_count = 2;
  if (slot_count > GAMEPAD_SLOTS) slot_count = GAMEPAD_SLOTS;
  gamepad.slot_count = slot_count;
  // Only devices SDL reports as game controllers are opened; open_device skips each one once no
  // slot is free.
  int devices = backend->num_joysticks();
  for (int d = 0; d < devices; ++d) {
    if (backend->is_game_controller(d)) open_device(d);
  }
}

void gamepad_on_added(int device_index) {
  if (backend->is_game_controller(device_index)) open_device(device_index);
}

// Removal events carry the instance id, not the device index, so slots are matched by id; the name
// is fetched before the handle is closed.
void gamepad_on_removed(SDL_JoystickID instance_id) {
  for (int s = 0; s < GAMEPAD_SLOTS; ++s) {
    if (gamepad.handle[s] == nullptr || gamepad.id[s] != instance_id) continue;
    std::fprintf(stderr, "[gamepad] P%d removed: %s\n", s + 1, safe_text(backend->name(gamepad.handle[s])));
    backend->close(gamepad.handle[s]);
    gamepad.handle[s] = nullptr;
    gamepad.id[s] = -1;
  }
}

void gamepad_handle_event(const SDL_Event* event) {
  if (event == nullptr) return;
  switch (event->type) {
    case SDL_CONTROLLERDEVICEADDED: gamepad_on_added(event->cdevice.which); break;
    case SDL_CONTROLLERDEVICEREMOVED: gamepad_on_removed(event->cdevice.which); break;
    case SDL_CONTROLLERBUTTONDOWN: {
      SDL_GameController* controller = gamepad.handle[0];
      // Only slot 0's controller, matched by instance id, raises hotkeys.
      if (controller == nullptr || gamepad.id[0] != event->cbutton.which || player1_six_button()) break;
      if (event->cbutton.button == SDL_CONTROLLER_BUTTON_LEFTSHOULDER) {
        gamepad.save_hotkey = 1;
      } else if (event->cbutton.button == SDL_CONTROLLER_BUTTON_RIGHTSHOULDER &&
                 !button_down(controller, SDL_CONTROLLER_BUTTON_BACK)) {
        gamepad.load_hotkey = 1;
      }
      break;
    }
    default: break;
  }
}

// The controller source installed in the input module stays; with every slot empty it reads 0 and
// reports nothing attached.
void gamepad_close_all() {
  for (int s = 0; s < GAMEPAD_SLOTS; ++s) {
    if (gamepad.handle[s] != nullptr) backend->close(gamepad.handle[s]);
    gamepad.handle[s] = nullptr;
    gamepad.id[s] = -1;
  }
  gamepad.save_hotkey = 0;
  gamepad.load_hotkey = 0;
  gamepad.slot_count = 2;
}

// Reads slot 0 whatever its pad type, unlike the hotkeys.
u32 gamepad_menu_buttons() {
  SDL_GameController* controller = gamepad.handle[0];
  if (controller == nullptr) return 0;
  gamepad_snapshot state;
  read_snapshot(controller, &state);
  return gamepad_menu_from_state(&state);
}

int gamepad_back_held() {
  SDL_GameController* controller = gamepad.handle[0];
  if (controller == nullptr || player1_six_button()) return 0;
  return button_down(controller, SDL_CONTROLLER_BUTTON_BACK) ? 1 : 0;
}

// Test-and-clear: several presses before one take yield a single 1.
int gamepad_take_save_hotkey() {
  if (!gamepad.save_hotkey) return 0;
  gamepad.save_hotkey = 0;
  return 1;
}

int gamepad_take_load_hotkey() {
  if (!gamepad.load_hotkey) return 0;
  gamepad.load_hotkey = 0;
  return 1;
}
