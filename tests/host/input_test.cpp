// Keyboard, controllers and the frame input record, run against a fake
// keyboard state and a fake controller backend (no SDL devices exist here).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "diag/input_script.h"
#include "host/gamepad.h"
#include "host/input.h"
#include "host/settings.h"

namespace {

// ---- fake devices ----

struct FakePad {
  // Stands in for one controller: the fake backend hands out the address of a g_pads element as
  // its SDL_GameController handle and casts it back, so every call on a handle lands on these
  // fields. is_controller set to false makes the device read as a plain joystick, open_fails makes
  // fake_open return null, attached feeds the attached check, and button and axis are the live
  // state that reads return.
  bool is_controller = true;
  bool open_fails = false;
  bool attached = true;
  SDL_JoystickID id = 0;
  const char* name = "Fake Pad";
  u8 button[GAMEPAD_BUTTONS] = {};
  i16 axis[GAMEPAD_AXES] = {};
  // Counted by fake_open and fake_close, so a test can check that every controller the code opened
  // was also closed exactly once.
  int opens = 0;
  int closes = 0;
};

// SetUp gives these eight devices the instance ids 100 to 107, so device index i has id 100 + i
// unless a test overrides it, and a device index can be told apart from an instance id.
constexpr int kMaxFakes = 8;
FakePad g_pads[kMaxFakes];
int g_pad_count = 0;
// Fake keyboard state indexed by scancode; nonzero means held. fake_keyboard returns it whole.
u8 g_keys[SDL_NUM_SCANCODES];

// Valid only for handles that fake_open gave out, since those are addresses into g_pads.
FakePad* fake(SDL_GameController* c) { return reinterpret_cast<FakePad*>(c); }

// The device count is g_pad_count, so a test "plugs in" devices just by raising it before
// gamepad_open_all or before an added event.
int fake_num() { return g_pad_count; }
int fake_is_controller(int d) { return d >= 0 && d < g_pad_count && g_pads[d].is_controller; }
// Fails for an index outside 0..g_pad_count-1 or a pad marked open_fails; otherwise counts the
// open and returns the pad's own address as the handle.
SDL_GameController* fake_open(int d) {
  if (d < 0 || d >= g_pad_count || g_pads[d].open_fails) return nullptr;
  ++g_pads[d].opens;
  return reinterpret_cast<SDL_GameController*>(&g_pads[d]);
}
// Only counts the close; the pad stays in g_pads so its counters can still be checked.
void fake_close(SDL_GameController* c) { ++fake(c)->closes; }
SDL_JoystickID fake_id(SDL_GameController* c) { return fake(c)->id; }
const char* fake_name(SDL_GameController* c) { return fake(c)->name; }
// Fixed text, which OpenFailureAndDuplicateInstance expects to see in the logged open failure.
const char* fake_error() { return "no such device"; }
int fake_attached(SDL_GameController* c) { return fake(c)->attached; }
int fake_button(SDL_GameController* c, int b) { return fake(c)->button[b]; }
i16 fake_axis(SDL_GameController* c, int a) { return fake(c)->axis[a]; }

// Positional initialisation, so the order here must match the member order of gamepad_backend.
const gamepad_backend kFake = {fake_num,  fake_is_controller, fake_open,     fake_close,  fake_id,
                               fake_name, fake_error,         fake_attached, fake_button, fake_axis};

// Reports the full SDL_NUM_SCANCODES length, so any scancode below it can be read from g_keys.
const u8* fake_keyboard(int* count) {
  *count = SDL_NUM_SCANCODES;
  return g_keys;
}

// Installs the fakes and resets every global the input code reads (pads, keys, settings, script,
// override and frame counters), so no test sees state left by another.
class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backend is installed before gamepad_close_all, so any controller still open is closed
    // through the fake rather than through SDL.
    gamepad_set_backend(&kFake);
    input_set_keyboard_source(fake_keyboard);
    gamepad_close_all();
    for (FakePad& p : g_pads) p = FakePad{};
    // Ids start at 100 so they never equal a device index: added events carry an index, while
    // removed and button events carry an id.
    for (int i = 0; i < kMaxFakes; ++i) g_pads[i].id = 100 + i;
    g_pad_count = 0;
    std::memset(g_keys, 0, sizeof g_keys);
    input_config_defaults();
    input_script = {};
    input_override = {0, 0};
    script_start_frame = 0;
    script_right_frame = 0;
    host_frame = 0;
  }
  // Both sources go back to null, which GamepadSdl later sets itself to run the SDL wrappers.
  void TearDown() override {
    gamepad_close_all();
    gamepad_set_backend(nullptr);
    input_set_keyboard_source(nullptr);
  }

  // Plugs in n fake controllers and opens them with the given slot count.
  std::string OpenPads(int n, u32 slots) {
    // The count is set before gamepad_open_all so that it enumerates exactly n devices; stderr is
    // captured because each filled slot, or each failed open, logs one line.
    g_pad_count = n;
    testing::internal::CaptureStderr();
    gamepad_open_all(slots);
    return testing::internal::GetCapturedStderr();
  }

  frame_input Build() {
    frame_input f;
    // Filling with 0xAB makes any field that input_build_frame_record leaves unwritten show up as
    // nonzero, which is what the reserved and extra_pad checks catch.
    std::memset(&f, 0xAB, sizeof f);  // the record must be cleared whole
    input_build_frame_record(&f);
    return f;
  }
};

// A zeroed event with only the type, the instance id and the button set; id 100 is the device in
// slot 0 after OpenPads.
SDL_Event ButtonDown(SDL_JoystickID which, int button) {
  SDL_Event e;
  std::memset(&e, 0, sizeof e);
  e.type = SDL_CONTROLLERBUTTONDOWN;
  e.cbutton.which = which;
  e.cbutton.button = static_cast<u8>(button);
  return e;
}

// ---- tables ----

TEST(InputTables, BindingBitsAndNames) {
  // Listed in binding order Up..Mode, which is not bit order: binding 4 (A) is 0x40, while B and C
  // are 0x10 and 0x20.
  const u16 bits[] = {0x1, 0x2, 0x4, 0x8, 0x40, 0x10, 0x20, 0x80, 0x100, 0x200, 0x400, 0x800};
  const char* names[] = {"Up", "Down", "Left", "Right", "A", "B", "C", "Start", "X", "Y", "Z", "Mode"};
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(input_binding_bit(i), bits[i]);
    EXPECT_STREQ(input_binding_name(i), names[i]);
  }
  // Any index outside 0..11 gives bit 0 and the name "?".
  for (int i : {-1, 12, 1000}) {
    EXPECT_EQ(input_binding_bit(i), 0);
    EXPECT_STREQ(input_binding_name(i), "?");
  }
}

TEST(InputTables, Defaults) {
  input_config_defaults();
  // Player 1 defaults to device 3, where keyboard and controller both press; player 2 to 0, with
  // nothing connected; players 3 to 6 to 2, a controller only, with no keys bound.
  EXPECT_EQ(settings.players[0].device, 3u);
  EXPECT_EQ(settings.players[1].device, 0u);
  for (int p = 2; p < 6; ++p) {
    EXPECT_EQ(settings.players[p].device, 2u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(settings.players[p].key[i], 0);
  }
  // Scancodes per binding; player 1's first four are SDL's arrow keys, which the README test
  // expects to see written as "arrow keys".
  const i32 p1[] = {82, 81, 80, 79, 29, 27, 6, 40, 4, 22, 7, 42};
  const i32 p2[] = {12, 14, 13, 15, 17, 16, 54, 229, 24, 18, 19, 56};
  // The same SDL controller button index for every player, checked by name in
  // DefaultButtonsAndSixButtonGate.
  const i32 buttons[] = {11, 12, 13, 14, 1, 0, 2, 6, 3, 9, 10, 4};
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(settings.players[0].key[i], p1[i]);
    EXPECT_EQ(settings.players[1].key[i], p2[i]);
    for (int p = 0; p < 6; ++p) {
      EXPECT_EQ(settings.players[p].pad[i].kind, INPUT_BIND_BUTTON);
      EXPECT_EQ(settings.players[p].pad[i].index, buttons[i]);
      EXPECT_EQ(settings.players[p].pad[i].sign, 0);
    }
  }
  for (int p = 0; p < 6; ++p) {
    EXPECT_EQ(settings.players[p].pad_type, 0u);
    // Deadzone 25 gives the threshold 8191 checked at the end of DeadZoneThresholds, which matches
    // a quarter of 32767 rounded down.
    EXPECT_EQ(settings.players[p].deadzone, 25);
  }
}

// ---- plain binding logic ----

TEST(KeyboardState, BindingsAndBounds) {
  input_config_defaults();
  input_player_config c = settings.players[0];
  u8 keys[512] = {};
  keys[29] = 1;  // Z -> A
  keys[42] = 1;  // Backspace -> Mode (keyboard reads all twelve)
  EXPECT_EQ(keyboard_pad_from_state(&c, keys, 512), PAD_A | PAD_MODE);
  // A state shorter than the scancode, or scancodes outside 1..511, never press.
  EXPECT_EQ(keyboard_pad_from_state(&c, keys, 30), PAD_A);
  // A count of 30 still covers index 29 (Z), so A presses; a count of 29 leaves index 29 outside
  // the state, so nothing presses.
  EXPECT_EQ(keyboard_pad_from_state(&c, keys, 29), 0);
  // Scancode 0 is held, yet B bound to 0 must not press; 512 is one past the state and -1 is
  // negative, so only A and Mode remain.
  keys[0] = 1;
  c.key[INPUT_B] = 0;
  c.key[INPUT_C] = 512;
  c.key[INPUT_X] = -1;
  EXPECT_EQ(keyboard_pad_from_state(&c, keys, 512), PAD_A | PAD_MODE);
  // A null state with zero length yields no buttons.
  EXPECT_EQ(keyboard_pad_from_state(&c, nullptr, 0), 0);
}

// SDL's B face button gives PAD_A and A gives PAD_B. With pad_type 1 all twelve bindings are read;
// with pad_type 0 only the eight low ones are.
TEST(GamepadState, DefaultButtonsAndSixButtonGate) {
  input_config_defaults();
  input_player_config c = settings.players[0];
  struct Case {
    int button;
    u16 bit;
  } cases[] = {
      // clang-format off
      {SDL_CONTROLLER_BUTTON_DPAD_UP, PAD_UP},       {SDL_CONTROLLER_BUTTON_DPAD_DOWN, PAD_DOWN},
      {SDL_CONTROLLER_BUTTON_DPAD_LEFT, PAD_LEFT},   {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, PAD_RIGHT},
      {SDL_CONTROLLER_BUTTON_B, PAD_A},              {SDL_CONTROLLER_BUTTON_A, PAD_B},
      {SDL_CONTROLLER_BUTTON_X, PAD_C},              {SDL_CONTROLLER_BUTTON_START, PAD_START},
      {SDL_CONTROLLER_BUTTON_Y, PAD_X},              {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, PAD_Y},
      {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, PAD_Z},  {SDL_CONTROLLER_BUTTON_BACK, PAD_MODE},
      // clang-format on
  };
  for (const Case& k : cases) {
    gamepad_snapshot s = {};
    s.button[k.button] = 1;
    c.pad_type = 1;
    EXPECT_EQ(gamepad_pad_from_state(&c, &s), k.bit) << k.button;
    c.pad_type = 0;  // three-button: X, Y, Z and Mode are not read
    // X, Y, Z and Mode are the bits from 0x100 up, so k.bit >= PAD_X picks out exactly the four
    // that a three-button pad drops.
    EXPECT_EQ(gamepad_pad_from_state(&c, &s), k.bit >= PAD_X ? 0 : k.bit) << k.button;
  }
}

TEST(GamepadState, DeadZoneThresholds) {
  input_config_defaults();
  input_player_config c = settings.players[0];
  struct Case {
    i32 deadzone;
    i16 x;
    u16 expect;
  } cases[] = {
      // clang-format off
      {0, 0, 0},           {0, 1, PAD_RIGHT},        {0, -1, PAD_LEFT},
      {25, 8191, 0},       {25, 8192, PAD_RIGHT},    {25, -8192, PAD_LEFT}, {25, -8191, 0},
      {-5, 1, PAD_RIGHT},  // below 0 counts as 0
      {100, 32767, 0},     {150, 32767, 0},          {150, -32768, PAD_LEFT},
      // clang-format on
  };
  for (const Case& k : cases) {
    c.deadzone = k.deadzone;
    gamepad_snapshot s = {};
    s.axis[SDL_CONTROLLER_AXIS_LEFTX] = k.x;
    // A press needs a magnitude above the threshold: at deadzone 25, 8191 stays released and 8192
    // presses. At 150 the threshold can go no higher than it does at 100, so 32767 stays released
    // while -32768 (magnitude 32768) still presses Left.
    EXPECT_EQ(gamepad_pad_from_state(&c, &s), k.expect) << k.deadzone << " " << k.x;
    // The Y axis maps the same way onto Up and Down.
    s = {};
    s.axis[SDL_CONTROLLER_AXIS_LEFTY] = k.x;
    // Positive Y maps to Down and negative Y to Up, mirroring Right and Left.
    u16 y = k.expect == PAD_RIGHT ? PAD_DOWN : (k.expect == PAD_LEFT ? PAD_UP : 0);
    EXPECT_EQ(gamepad_pad_from_state(&c, &s), y) << k.deadzone << " " << k.x;
  }
  c.deadzone = 25;
  EXPECT_EQ(gamepad_threshold(&c), 8191);
}

TEST(GamepadState, AxisBindingsAndOutOfRangeIndices) {
  input_config_defaults();
  input_player_config c = settings.players[0];
  // An axis binding presses when the axis passes the threshold in the direction of its sign:
  // RIGHTY pushed negative gives A, the right trigger pushed positive gives C.
  c.pad[INPUT_A] = {INPUT_BIND_AXIS, SDL_CONTROLLER_AXIS_RIGHTY, -1};
  c.pad[INPUT_C] = {INPUT_BIND_AXIS, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 1};
  // Out-of-range button and axis indices never press, and a NONE binding ignores its index even
  // though D-pad Up is held.
  c.pad[INPUT_B] = {INPUT_BIND_BUTTON, 999, 0};
  c.pad[INPUT_START] = {INPUT_BIND_AXIS, -1, 1};
  c.pad[INPUT_UP] = {INPUT_BIND_NONE, SDL_CONTROLLER_BUTTON_DPAD_UP, 0};
  gamepad_snapshot s = {};
  for (u8& b : s.button) b = 1;
  s.axis[SDL_CONTROLLER_AXIS_RIGHTY] = -9000;
  s.axis[SDL_CONTROLLER_AXIS_TRIGGERRIGHT] = 9000;
  // Every button is held, yet the result is A and C from the axes plus the untouched default Down,
  // Left and Right bindings: Up is NONE, B and Start have bad indices, and X..Mode are dropped at
  // pad_type 0.
  EXPECT_EQ(gamepad_pad_from_state(&c, &s), PAD_A | PAD_C | PAD_DOWN | PAD_LEFT | PAD_RIGHT);
  s.axis[SDL_CONTROLLER_AXIS_RIGHTY] = 9000;        // pushed the other way
  // 8000 is below the threshold of 8191, so C is released; RIGHTY now points against A's sign.
  s.axis[SDL_CONTROLLER_AXIS_TRIGGERRIGHT] = 8000;  // inside the dead zone
  EXPECT_EQ(gamepad_pad_from_state(&c, &s), PAD_DOWN | PAD_LEFT | PAD_RIGHT);
}

// Each menu button sets its own bit from 1 up to 512; Y, the left shoulder and Start are not part
// of the mask.
TEST(GamepadState, MenuMask) {
  struct Case {
    int button;
    u32 bit;
  } cases[] = {
      // clang-format off
      {SDL_CONTROLLER_BUTTON_BACK, 1},        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, 2},
      {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 4}, {SDL_CONTROLLER_BUTTON_DPAD_UP, 8},
      {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 16},  {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 32},
      {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 64}, {SDL_CONTROLLER_BUTTON_A, 128},
      {SDL_CONTROLLER_BUTTON_B, 256},         {SDL_CONTROLLER_BUTTON_X, 512},
      {SDL_CONTROLLER_BUTTON_Y, 0},           {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 0},
      {SDL_CONTROLLER_BUTTON_START, 0},
      // clang-format on
  };
  for (const Case& k : cases) {
    gamepad_snapshot s = {};
    s.button[k.button] = 1;
    EXPECT_EQ(gamepad_menu_from_state(&s), k.bit) << k.button;
  }
}

// ---- slots and hot-plug ----

TEST_F(InputTest, OpenAllHonoursTheSlotCount) {
  // A slot count of 0 opens 2 slots and 9 opens 6, so the first two devices fill P1 and P2 and the
  // third is never opened.
  std::string out = OpenPads(3, 0);
  EXPECT_EQ(out, "[gamepad] P1: Fake Pad\n[gamepad] P2: Fake Pad\n");
  EXPECT_EQ(gamepad.slot_count, 2u);
  EXPECT_EQ(g_pads[2].opens, 0);  // the third is never opened
  EXPECT_EQ(gamepad.id[0], 100);
  EXPECT_EQ(gamepad.id[1], 101);
  EXPECT_EQ(gamepad_attached(0), 1);
  EXPECT_EQ(gamepad_attached(2), 0);
  gamepad_close_all();
  for (FakePad& p : g_pads) {
    EXPECT_EQ(p.opens, p.closes);
    p.opens = p.closes = 0;
  }

  // Device 1 is skipped, so devices 0 and 2 to 6 fill the six slots: slot 5 gets device 6 (id
  // 106), and device 7 finds no slot.
  g_pads[1].is_controller = false;  // a plain joystick is skipped
  out = OpenPads(8, 9);
  EXPECT_EQ(gamepad.slot_count, 6u);
  EXPECT_EQ(g_pads[1].opens, 0);
  EXPECT_EQ(g_pads[7].opens, 0);  // a seventh controller finds no slot
  EXPECT_EQ(gamepad.id[5], 106);
  EXPECT_EQ(out.find("P7"), std::string::npos);
  gamepad_close_all();
  // Only devices 0 to 6 are checked; device 7 was never opened.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(g_pads[i].opens, g_pads[i].closes) << i;
}

TEST_F(InputTest, OpenFailureAndDuplicateInstance) {
  g_pads[0].open_fails = true;
  g_pads[1].id = 101;
  g_pads[2].id = 101;  // the same controller seen again under another device index
  // Device 0 fails with a logged error naming index 0; device 1 takes P1 with id 101; device 2
  // reports the same id, so it is opened and closed again, leaving slot 1 empty with id -1.
  std::string out = OpenPads(3, 4);
  EXPECT_EQ(out, "[gamepad] SDL_GameControllerOpen(0): no such device\n[gamepad] P1: Fake Pad\n");
  EXPECT_EQ(gamepad.id[0], 101);
  EXPECT_EQ(g_pads[2].opens, 1);
  EXPECT_EQ(g_pads[2].closes, 1);
  EXPECT_EQ(gamepad.handle[1], nullptr);
  EXPECT_EQ(gamepad.id[1], -1);
}

TEST_F(InputTest, HotPlugThroughEvents) {
  // Opened with no devices, so both slots start empty; the added event below carries device index
  // 1, whose id is 101.
  OpenPads(0, 2);
  g_pad_count = 2;
  SDL_Event e;
  std::memset(&e, 0, sizeof e);
  e.type = SDL_CONTROLLERDEVICEADDED;
  e.cdevice.which = 1;
  testing::internal::CaptureStderr();
  gamepad_handle_event(&e);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[gamepad] P1: Fake Pad\n");
  EXPECT_EQ(gamepad.id[0], 101);

  g_pads[1].button[SDL_CONTROLLER_BUTTON_START] = 1;
  EXPECT_EQ(gamepad_read(0), PAD_START);

  // Removal is keyed by instance id, not device index; afterwards slot 0 reads as empty, and the
  // read, menu and Back queries all give 0.
  e.type = SDL_CONTROLLERDEVICEREMOVED;
  e.cdevice.which = 101;
  testing::internal::CaptureStderr();
  gamepad_handle_event(&e);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[gamepad] P1 removed: Fake Pad\n");
  EXPECT_EQ(gamepad.handle[0], nullptr);
  EXPECT_EQ(gamepad.id[0], -1);
  EXPECT_EQ(g_pads[1].closes, 1);
  EXPECT_EQ(gamepad_read(0), 0);
  EXPECT_EQ(gamepad_menu_buttons(), 0u);
  EXPECT_EQ(gamepad_back_held(), 0);

  // Removing an unknown instance, or a null event, changes nothing.
  e.cdevice.which = 555;
  // An unknown id and a null event must both be ignored without effect.
  gamepad_handle_event(&e);
  gamepad_handle_event(nullptr);
}

// ---- hotkeys ----

TEST_F(InputTest, ShoulderHotkeysOnThreeButtonPads) {
  // Slot 0 holds device 0 (id 100), player 1's controller. A shoulder press event queues a save or
  // load hotkey, which each take call returns and clears.
  OpenPads(2, 2);
  FakePad& p1 = g_pads[0];
  SDL_Event left = ButtonDown(100, SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
  SDL_Event right = ButtonDown(100, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER);

  gamepad_handle_event(&left);
  EXPECT_EQ(gamepad_take_save_hotkey(), 1);
  EXPECT_EQ(gamepad_take_save_hotkey(), 0);  // once per press
  gamepad_handle_event(&right);
  EXPECT_EQ(gamepad_take_load_hotkey(), 1);
  EXPECT_EQ(gamepad_take_load_hotkey(), 0);

  // Back + right shoulder is the SAVE STATES combination, not a quick load.
  p1.button[SDL_CONTROLLER_BUTTON_BACK] = 1;
  // Back is read from the pad's live state, not from events, so holding it turns the right
  // shoulder into the save-states combination and no load is queued.
  gamepad_handle_event(&right);
  EXPECT_EQ(gamepad_take_load_hotkey(), 0);
  EXPECT_EQ(gamepad_back_held(), 1);
  p1.button[SDL_CONTROLLER_BUTTON_RIGHTSTICK] = 1;
  EXPECT_EQ(gamepad_menu_buttons(), OVERLAY_PAD_BACK | OVERLAY_PAD_RIGHT_STICK);

  // Player 2's controller carries no hotkeys.
  SDL_Event other = ButtonDown(101, SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
  gamepad_handle_event(&other);
  EXPECT_EQ(gamepad_take_save_hotkey(), 0);

  // The shoulders are not Y and Z on a three-button pad.
  p1.button[SDL_CONTROLLER_BUTTON_BACK] = 0;
  p1.button[SDL_CONTROLLER_BUTTON_RIGHTSTICK] = 0;
  p1.button[SDL_CONTROLLER_BUTTON_LEFTSHOULDER] = 1;
  // At pad_type 0 the shoulder bindings (Y and Z) are dropped, so a held left shoulder gives
  // nothing in the record.
  EXPECT_EQ(Build().pad[0], 0);

  gamepad_handle_event(&left);
  // A press is queued, but closing all controllers must discard it.
  gamepad_close_all();  // clears pending hotkeys
  EXPECT_EQ(gamepad_take_save_hotkey(), 0);
}

TEST_F(InputTest, SixButtonPadTurnsHotkeysIntoButtons) {
  // pad_type is set before the events, so on a six-button player 1 the shoulders queue no hotkeys
  // and are read instead as Y and Z.
  settings.players[0].pad_type = 1;
  OpenPads(1, 2);
  FakePad& p1 = g_pads[0];
  SDL_Event left = ButtonDown(100, SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
  SDL_Event right = ButtonDown(100, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER);
  gamepad_handle_event(&left);
  gamepad_handle_event(&right);
  EXPECT_EQ(gamepad_take_save_hotkey(), 0);
  EXPECT_EQ(gamepad_take_load_hotkey(), 0);

  p1.button[SDL_CONTROLLER_BUTTON_LEFTSHOULDER] = 1;
  p1.button[SDL_CONTROLLER_BUTTON_RIGHTSHOULDER] = 1;
  p1.button[SDL_CONTROLLER_BUTTON_BACK] = 1;
  EXPECT_EQ(gamepad_back_held(), 0);  // Back is Mode, not fast-forward
  frame_input f = Build();
  EXPECT_EQ(f.pad[0], PAD_Y | PAD_Z | PAD_MODE);
  // six_button reflects each player's pad_type: 1 for player 1 here, 0 for player 2.
  EXPECT_EQ(f.six_button[0], 1);
  EXPECT_EQ(f.six_button[1], 0);
}

// ---- the frame input record ----

TEST_F(InputTest, KeyboardAndControllerBothPressForPlayerOne) {
  // Player 1's default device 3 reads keyboard and controller together, so Z on the keyboard and
  // SDL's B on the controller each give A, and Return adds Start.
  OpenPads(1, 2);
  g_keys[29] = 1;  // Z
  EXPECT_EQ(Build().pad[0], PAD_A);
  g_keys[29] = 0;
  g_pads[0].button[SDL_CONTROLLER_BUTTON_B] = 1;
  EXPECT_EQ(Build().pad[0], PAD_A);
  g_keys[40] = 1;  // Return
  frame_input f = Build();
  EXPECT_EQ(f.pad[0], PAD_A | PAD_START);
  EXPECT_EQ(f.pad[1], 0);  // player 2 has no device by default
  // Fields filled with 0xAB by Build must come back cleared.
  EXPECT_EQ(f.reserved[0] | f.reserved[1], 0);
  EXPECT_EQ(f.extra_pad[0] | f.extra_pad[1] | f.extra_pad[2] | f.extra_pad[3], 0);

  // Three-button player 1: the live X..Mode keys do not reach the word.
  g_keys[4] = 1;   // A key -> X
  g_keys[42] = 1;  // Backspace -> Mode
  EXPECT_EQ(Build().pad[0], PAD_A | PAD_START);
  settings.players[0].pad_type = 1;
  EXPECT_EQ(Build().pad[0], PAD_A | PAD_START | PAD_X | PAD_MODE);
}

TEST_F(InputTest, ConnectedMask) {
  // One bit per player, player 1 in bit 0: with no controllers, only player 1's keyboard counts.
  EXPECT_EQ(Build().connected, 1u);  // player 1's keyboard
  OpenPads(3, 3);
  g_pads[1].attached = false;
  // Slot 1's controller is detached, but player 2 is on device 0 anyway; player 3's controller in
  // slot 2 sets bit 2, so the mask is 0x5. Player 2 on device 2 with its controller attached makes
  // it 0x7.
  EXPECT_EQ(Build().connected, 0x5u);  // player 3 has a controller, player 2 has no device
  settings.players[1].device = 2;
  g_pads[1].attached = true;
  EXPECT_EQ(Build().connected, 0x7u);
  settings.players[0].device = 0;
  settings.players[1].device = 0;
  input_script.active = 1;
  input_script.driven[4] = 1;
  // With players 1 and 2 on device 0, what remains is player 3's controller (0x4) plus player 5
  // driven by the script (0x10), giving 0x14.
  EXPECT_EQ(Build().connected, 0x14u);
  EXPECT_FALSE(input_player_connected(-1));
  EXPECT_FALSE(input_player_connected(6));
}

TEST_F(InputTest, ScriptStartAndRightFrames) {
  settings.players[0].device = 0;
  // Start is held for the two frames 100 and 101; A is held for two frames each at 700, 750 and
  // 800 frames after the start, and only on pad 0.
  script_start_frame = 100;
  struct Case {
    u32 frame;
    u16 pad;
  } cases[] = {
      {99, 0},  {100, PAD_START}, {101, PAD_START}, {102, 0}, {799, 0},     {800, PAD_A}, {801, PAD_A},
      {802, 0}, {850, PAD_A},     {851, PAD_A},     {852, 0}, {900, PAD_A}, {901, PAD_A}, {902, 0},
  };
  for (const Case& c : cases) {
    host_frame = c.frame;
    frame_input f = Build();
    EXPECT_EQ(f.pad[0], c.pad) << c.frame;
    EXPECT_EQ(f.pad[1], 0) << c.frame;  // pad 0 only
  }
  script_start_frame = 0;
  // From frame 50 on, Right stays held, still at frame 4000000000. A right frame of 0 leaves it
  // off, as the last two checks show with no Right.
  script_right_frame = 50;
  host_frame = 49;
  EXPECT_EQ(Build().pad[0], 0);
  host_frame = 4000000000u;
  EXPECT_EQ(Build().pad[0], PAD_RIGHT);
  // Sums near the top of the range do not wrap.
  script_start_frame = 0xFFFFFFFFu;
  script_right_frame = 0;
  host_frame = 1;
  EXPECT_EQ(Build().pad[0], 0);
  host_frame = 0xFFFFFFFFu;
  EXPECT_EQ(Build().pad[0], PAD_START);
}

TEST_F(InputTest, OverrideAndScriptReachOnlyTheLowButtons) {
  settings.players[0].device = 0;
  // The first field turns the override on; it is applied to player 1 only, and the button query
  // sees it too.
  input_override = {1, PAD_START};
  EXPECT_EQ(Build().pad[0], PAD_START);
  EXPECT_TRUE(input_button_query(0, INPUT_START));
  EXPECT_FALSE(input_button_query(1, INPUT_START));  // the override is player 1's
  input_override = {0, PAD_START};
  EXPECT_EQ(Build().pad[0], 0);

  // A six-button player 2 driven by a script: the script gives the eight low
  // buttons; X..Mode come from the live keyboard only.
  settings.players[1].device = 1;
  settings.players[1].pad_type = 1;
  input_script.active = 1;
  input_script.held[1] = PAD_UP | PAD_B;
  input_script.held[3] = PAD_C;
  g_keys[24] = 1;  // U -> player 2's X
  frame_input f = Build();
  // Player 2's Up and B come from the script; X comes from the live key U; and the script's C for
  // player 4 does not touch player 2.
  EXPECT_EQ(f.pad[1], PAD_UP | PAD_B | PAD_X);
  EXPECT_EQ(f.six_button[1], 1);

  // Players 3-6 OR the script with their live controllers.
  OpenPads(4, 6);
  g_pads[3].button[SDL_CONTROLLER_BUTTON_Y] = 1;  // X, but three-button: ignored
  g_pads[3].button[SDL_CONTROLLER_BUTTON_START] = 1;
  f = Build();
  EXPECT_EQ(f.extra_pad[1], PAD_C | PAD_START);
  EXPECT_EQ(f.extra_pad[0], 0);

  // A loaded script that is not active holds nothing.
  input_script.active = 0;
  // With the script inactive, player 4 keeps only its live Start.
  EXPECT_EQ(Build().extra_pad[1], PAD_START);
}

TEST_F(InputTest, QueryAndReadOutsideTheirRanges) {
  g_keys[40] = 1;
  EXPECT_TRUE(input_button_query(0, INPUT_START));
  // Player 3 is on a controller with none open, so its Start reads false even though Return is
  // held; X is dropped at pad_type 0, and -1 is no binding.
  EXPECT_FALSE(input_button_query(2, INPUT_START));
  EXPECT_FALSE(input_button_query(-1, INPUT_START));
  EXPECT_FALSE(input_button_query(0, INPUT_X));
  EXPECT_FALSE(input_button_query(0, -1));
  for (int p : {-1, 6}) {
    EXPECT_EQ(keyboard_read(p), 0);
    EXPECT_EQ(gamepad_read(p), 0);
    EXPECT_EQ(input_read_player(p), 0);
    EXPECT_EQ(gamepad_attached(p), 0);
  }
}

TEST_F(InputTest, SettingsFileEnablesPlayerTwoKeyboard) {
  char name[] = "/tmp/input_test_XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // CRLF line endings and a key line with no spaces must parse: player 2 moves to device 1
  // (keyboard only) and Start is rebound to scancode 41.
  const char text[] = "[input.p2]\r\ndevice = 1\r\nkey.Start=41\r\n";
  ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  close(fd);

  g_keys[12] = 1;  // I -> player 2 Up
  g_keys[41] = 1;
  // Before the load, player 2 is on device 0, so its held keys give nothing.
  EXPECT_EQ(Build().pad[1], 0);
  ASSERT_EQ(settings_load(name), 1);
  std::remove(name);
  frame_input f = Build();
  EXPECT_EQ(f.pad[1], PAD_UP | PAD_START);
  EXPECT_EQ(f.connected, 0x3u);
}

// The README's Controls table names the default keys of both players, and
// the settings lines it gives for player 2 make those keys work.
TEST_F(InputTest, ReadmeControlsAndPlayerTwoSetting) {
  // GENESIS_SOURCE_DIR comes from the build and points at the source tree holding the README.
  std::FILE* f = std::fopen(GENESIS_SOURCE_DIR "/README.md", "r");
  ASSERT_NE(f, nullptr);
  std::string readme;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) readme.append(buffer, n);
  std::fclose(f);

  // Each row: its name in the table, the bindings it lists and how they are joined.
  const struct {
    const char* row;
    std::vector<int> bindings;
    const char* joint;
  } rows[] = {
      {"D-pad", {INPUT_UP, INPUT_DOWN, INPUT_LEFT, INPUT_RIGHT}, " "},
      {"A / B / C", {INPUT_A, INPUT_B, INPUT_C}, " / "},
      {"Start", {INPUT_START}, ""},
      {"X / Y / Z (six-button)", {INPUT_X, INPUT_Y, INPUT_Z}, " / "},
      {"Mode", {INPUT_MODE}, ""},
  };
  // Builds the cell text the README must hold: "arrow keys" when the four D-pad keys are the arrow
  // scancodes, otherwise SDL's names for the bound keys, joined by the row's joint.
  auto cell = [](int player, const std::vector<int>& bindings, const char* joint) {
    const input_player_config& c = settings.players[player];
    if (bindings.size() == 4 && c.key[INPUT_UP] == SDL_SCANCODE_UP && c.key[INPUT_DOWN] == SDL_SCANCODE_DOWN &&
        c.key[INPUT_LEFT] == SDL_SCANCODE_LEFT && c.key[INPUT_RIGHT] == SDL_SCANCODE_RIGHT)
      return std::string("arrow keys");
    std::string text;
    for (int b : bindings) {
      if (!text.empty()) text += joint;
      text += SDL_GetScancodeName(SDL_Scancode(c.key[b]));
    }
    return text;
  };
  for (const auto& r : rows) {
    const std::string line =
        std::string("| ") + r.row + " | " + cell(0, r.bindings, r.joint) + " | " + cell(1, r.bindings, r.joint) + " |";
    EXPECT_NE(readme.find(line), std::string::npos) << "README row expected: " << line;
  }

  // The player 2 lines are the README's four-space indented block starting at "[input.p2]"; lines
  // are collected while they keep that indent, with the indent stripped.
  const size_t at = readme.find("\n    [input.p2]\n");
  ASSERT_NE(at, std::string::npos) << "the README gives no [input.p2] lines";
  std::string snippet;
  for (size_t p = at + 1; readme.compare(p, 4, "    ") == 0;) {
    const size_t end = readme.find('\n', p);
    snippet += readme.substr(p + 4, end - p - 4) + "\n";
    p = end + 1;
  }
  char name[] = "/tmp/input_test_XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, snippet.data(), snippet.size()), static_cast<ssize_t>(snippet.size()));
  close(fd);
  // Player 2's default Up and Start keys are held before the load, so the first Build shows that
  // device 0 ignores them.
  g_keys[settings.players[1].key[INPUT_UP]] = 1;
  g_keys[settings.players[1].key[INPUT_START]] = 1;
  EXPECT_EQ(Build().pad[1], 0) << "player 2 has no device by default";
  ASSERT_EQ(settings_load(name), 1);
  std::remove(name);
  const frame_input with = Build();
  EXPECT_EQ(with.pad[1], PAD_UP | PAD_START) << snippet;
  EXPECT_EQ(with.connected & 2u, 2u);
}

// The SDL wrappers themselves, with SDL's controller layer up but no device.
TEST(GamepadSdl, WrappersRunWithoutDevices) {
  // Skips when SDL's controller layer cannot start; null sources make the code call SDL itself,
  // and with no devices a slot count of 0 still yields 2 empty slots.
  if (SDL_Init(SDL_INIT_GAMECONTROLLER) != 0) GTEST_SKIP() << SDL_GetError();
  gamepad_set_backend(nullptr);
  input_set_keyboard_source(nullptr);
  input_config_defaults();
  gamepad_open_all(0);
  EXPECT_EQ(gamepad.slot_count, 2u);
  frame_input f;
  input_build_frame_record(&f);
  EXPECT_EQ(f.pad[0], 0);
  EXPECT_EQ(gamepad_menu_buttons(), 0u);
  gamepad_close_all();
  SDL_Quit();
}

}  // namespace
