// The SAVE STATES and REWIND menus: drawing primitives on small buffers, the
// selection rules, keys and pad passes, what the menus draw, saving and
// loading slots on the synthetic cartridge, and the modal loop driven by
// queued SDL events on the dummy video driver.
#include "persist/overlay.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/gamepad.h"
#include "persist/rewind.h"
#include "persist/rewind_internal.h"
#include "persist/slots.h"
#include "tests/fixtures/cart_harness.h"
#include "tests/persist/persist_fixture.h"

namespace {

using namespace persist_test;

constexpr u32 ACCENT = 0xFFF6C66B;
constexpr u32 REWIND_FRAME = 0xFF7483A0;
constexpr u32 SLOT_FRAME = 0xFF556481;
constexpr u32 NO_THUMB = 0xFF17243C;

// ---- Drawing primitives -------------------------------------------------------

struct canvas_buf {
  int w, h;
  std::vector<u32> px;
  canvas_buf(int width, int height) : w(width), h(height), px(size_t(width) * height, 0) {}
  u32 at(int x, int y) const { return px[size_t(y) * w + x]; }
  int count(u32 v) const {
    int n = 0;
    for (u32 p : px) n += p == v;
    return n;
  }
};

// Rows of one glyph as the canvas shows it (bit c = column c).
std::vector<u8> glyph_rows(const canvas_buf& c, int x0, int y0, u32 colour) {
  std::vector<u8> rows(8, 0);
  for (int r = 0; r < 8; ++r)
    for (int col = 0; col < 8; ++col)
      if (c.at(x0 + col, y0 + r) == colour) rows[r] |= u8(1 << col);
  return rows;
}

TEST(OverlayDraw, FontCaseFoldingBarAndUnknownCharacters) {
  canvas_buf c(8 * 7, 8);
  overlay_draw_text(c.px.data(), c.w, c.h, 0, 0, "Az|\n\x90?{", 7, 1);
  EXPECT_EQ(glyph_rows(c, 0, 0, 7), (std::vector<u8>{0x0C, 0x1E, 0x33, 0x33, 0x3F, 0x33, 0x33, 0x00}));  // A
  EXPECT_EQ(glyph_rows(c, 8, 0, 7), (std::vector<u8>{0x7F, 0x63, 0x31, 0x18, 0x4C, 0x66, 0x7F, 0x00}));  // z as Z
  // The menus' help lines separate their parts with '|': a bar of its own.
  EXPECT_EQ(glyph_rows(c, 16, 0, 7), (std::vector<u8>{0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x00}));
  const std::vector<u8> question{0x1E, 0x33, 0x30, 0x18, 0x0C, 0x00, 0x0C, 0x00};
  for (int i = 3; i < 7; ++i) EXPECT_EQ(glyph_rows(c, 8 * i, 0, 7), question) << i;  // \n, 0x90, ?, {
}

TEST(OverlayDraw, ScaleTwoAndClippingAtEveryEdge) {
  // Scale 2: 'I' (1E 0C ...) is 16 rows high and the next glyph starts 16 to the right.
  canvas_buf big(40, 20);
  overlay_draw_text(big.px.data(), big.w, big.h, 0, 0, "II", 5, 2);
  EXPECT_EQ(big.at(2, 0), 5u);  // bit 1 of row 0 -> columns 2..3
  EXPECT_EQ(big.at(3, 13), 5u);
  EXPECT_EQ(big.at(18, 0), 5u);  // second glyph
  for (int x = 0; x < 40; ++x) EXPECT_EQ(big.at(x, 16), 0u);
  EXPECT_EQ(big.at(1, 0), 0u);

  // A reference drawn whole, then the same text pushed past each edge.
  canvas_buf ref(40, 24);
  overlay_draw_text(ref.px.data(), ref.w, ref.h, 8, 8, "MW", 9, 1);
  canvas_buf left(40, 24);
  overlay_draw_text(left.px.data(), left.w, left.h, -3, 8, "MW", 9, 1);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 40 - 11; ++x) ASSERT_EQ(left.at(x, y), ref.at(x + 11, y)) << x << "," << y;
  canvas_buf corner(40, 24);
  overlay_draw_text(corner.px.data(), corner.w, corner.h, 36, 20, "MW", 9, 1);
  for (int y = 20; y < 24; ++y)
    for (int x = 36; x < 40; ++x) ASSERT_EQ(corner.at(x, y), ref.at(x - 28, y - 12));
  canvas_buf none(40, 24);
  overlay_draw_text(none.px.data(), none.w, none.h, 0, 0, "MW", 9, 0);
  overlay_draw_text(none.px.data(), none.w, none.h, 0, 0, nullptr, 9, 1);
  overlay_draw_text(none.px.data(), none.w, none.h, -2000000000, 2000000000, "MW", 9, 1000000);
  overlay_draw_text(none.px.data(), none.w, none.h, 39, -20, "M", 9, 1000000);
  EXPECT_EQ(none.count(0), 40 * 24 - 24);  // only the huge 'M' at x 39 shows: the last column
}

TEST(OverlayDraw, RectanglesAndFrames) {
  canvas_buf c(10, 6);
  overlay_fill_rect(c.px.data(), c.w, c.h, -5, 4, 100, 100, 1);
  EXPECT_EQ(c.count(1), 20);
  overlay_fill_rect(c.px.data(), c.w, c.h, 2, 0, 0, 3, 2);
  overlay_fill_rect(c.px.data(), c.w, c.h, 2, 0, 3, -1, 2);
  overlay_fill_rect(c.px.data(), c.w, c.h, 2147483000, 2147483000, 2147483000, 2147483000, 2);
  EXPECT_EQ(c.count(2), 0);

  canvas_buf f(10, 6);
  overlay_frame_rect(f.px.data(), f.w, f.h, 1, 1, 5, 4, 3);
  EXPECT_EQ(f.count(3), 14);  // perimeter of 5 x 4
  EXPECT_EQ(f.at(3, 2), 0u);  // inside stays
  canvas_buf line(10, 6);
  overlay_frame_rect(line.px.data(), line.w, line.h, 0, 2, 7, 1, 4);
  overlay_frame_rect(line.px.data(), line.w, line.h, 9, 0, 1, 6, 4);
  EXPECT_EQ(line.count(4), 7 + 6);
  EXPECT_EQ(line.at(6, 2), 4u);
}

// ---- A rewind ring stand-in ---------------------------------------------------

int fake_filled = 0;
int fake_restore_ok = 1;
int fake_restored = -1;
u32 fake_thumbs[8][THUMB_PIXELS];
int ring_filled_fn() { return fake_filled; }
int ring_interval_fn() { return 6; }
const u32* ring_thumb_fn(int selection) { return fake_thumbs[selection]; }
int ring_restore_fn(int selection) {
  if (!fake_restore_ok) return 0;
  fake_restored = selection;
  return 1;
}
const overlay_ring_hooks fake_ring = {ring_filled_fn, ring_interval_fn, ring_thumb_fn, ring_restore_fn};

u32 thumb_colour(int selection) { return 0xFF000100u * u32(selection + 1); }

std::string slot_dir;
u32 current_thumb[THUMB_PIXELS];
const char* slot_dir_fn() { return slot_dir.c_str(); }
const u32* current_thumb_fn() { return current_thumb; }
const slot_source_hooks fake_source = {slot_dir_fn, current_thumb_fn};

int loaded_hook_calls = 0;
void loaded_hook() { ++loaded_hook_calls; }

class Menus : public ::testing::Test {
 protected:
  void SetUp() override {
    rewind_overlay_close();
    slot_dir = scratch_dir();
    slots_set_source(&fake_source);
    overlay_set_ring(&fake_ring);
    fake_filled = 0;
    fake_restore_ok = 1;
    fake_restored = -1;
    for (int s = 0; s < 8; ++s)
      for (u32& p : fake_thumbs[s]) p = thumb_colour(s);
    for (int i = 0; i < THUMB_PIXELS; ++i) current_thumb[i] = 0xFF000000u | u32(i);
    overlay_pad_begin(0);
  }
  void TearDown() override {
    rewind_overlay_close();
    slots_set_source(nullptr);
    overlay_set_ring(nullptr);
  }
  static std::string slot_path(int slot) { return slot_dir + "native_save_" + std::to_string(slot) + ".bin"; }
  static const u32* draw() {
    const u32* pixels = nullptr;
    int w = 0, h = 0;
    EXPECT_EQ(rewind_overlay_draw(&pixels, &w, &h), 1);
    EXPECT_EQ(w, OVERLAY_WIDTH);
    EXPECT_EQ(h, OVERLAY_HEIGHT);
    return pixels;
  }
  static u32 px(const u32* canvas, int x, int y) { return canvas[y * OVERLAY_WIDTH + x]; }
};

TEST_F(Menus, OpeningRules) {
  EXPECT_EQ(rewind_overlay_open(), 0);  // ring empty
  fake_filled = 1;
  EXPECT_EQ(rewind_overlay_open(), 0);
  overlay_set_ring(nullptr);
  fake_filled = 5;
  EXPECT_EQ(rewind_overlay_open(), 0);  // rewind off
  overlay_set_ring(&fake_ring);
  EXPECT_EQ(rewind_overlay_open(), 1);
  EXPECT_EQ(rewind_overlay_state(), OVERLAY_REWIND);
  EXPECT_EQ(slots_overlay_open(), 0);
  EXPECT_EQ(rewind_overlay_open(), 0);
  rewind_overlay_close();
  EXPECT_EQ(slots_overlay_open(), 1);
  EXPECT_EQ(rewind_overlay_state(), OVERLAY_SAVE_STATES);
  EXPECT_EQ(rewind_overlay_move(1), OVERLAY_SAVE_STATES);
  rewind_overlay_close();
  EXPECT_EQ(rewind_overlay_move(1), OVERLAY_NONE);
  EXPECT_EQ(overlay_selection(), 0);
  EXPECT_EQ(rewind_overlay_draw(nullptr, nullptr, nullptr), 0);
}

TEST_F(Menus, SaveStatesSelectionByKeysStopsAtTheEnds) {
  ASSERT_EQ(slots_overlay_open(), 1);
  struct {
    int from;
    SDL_Keycode key;
    int to;
  } cases[] = {
      {1, SDLK_UP, 0}, {7, SDLK_DOWN, 8}, {2, SDLK_RIGHT, 3}, {0, SDLK_LEFT, 0},  {8, SDLK_RIGHT, 8},
      {4, SDLK_UP, 1}, {4, SDLK_DOWN, 7}, {3, SDLK_LEFT, 2},  {4, SDLK_s + 1, 4},
  };
  for (const auto& c : cases) {
    rewind_overlay_move(c.from - overlay_selection());
    ASSERT_EQ(overlay_selection(), c.from);
    overlay_handle_key(c.key, 1);  // moves act on auto-repeat too
    EXPECT_EQ(overlay_selection(), c.to) << c.from << " key " << c.key;
  }
  overlay_handle_key(SDLK_ESCAPE, 1);  // an auto-repeated Escape does not close
  EXPECT_EQ(rewind_overlay_state(), OVERLAY_SAVE_STATES);
  overlay_handle_key(SDLK_F8, 0);
  EXPECT_EQ(rewind_overlay_state(), OVERLAY_NONE);
}

TEST_F(Menus, RewindSelectionAndRestore) {
  fake_filled = 3;
  cart::spec.on_state_loaded = loaded_hook;
  adapter_use(&cart::spec, &cart::profile);
  ASSERT_EQ(rewind_overlay_open(), 1);
  overlay_handle_key(SDLK_RIGHT, 0);  // newest already
  EXPECT_EQ(overlay_selection(), 0);
  overlay_handle_key(SDLK_LEFT, 0);
  overlay_handle_key(SDLK_LEFT, 1);
  overlay_handle_key(SDLK_LEFT, 0);  // oldest already
  EXPECT_EQ(overlay_selection(), 2);
  overlay_handle_key(SDLK_UP, 0);
  overlay_handle_key(SDLK_DOWN, 0);
  overlay_handle_key(SDLK_s, 0);
  EXPECT_EQ(overlay_selection(), 2);
  overlay_handle_key(SDLK_RIGHT, 0);
  EXPECT_EQ(overlay_selection(), 1);

  overlay_handle_key(SDLK_RETURN, 1);  // auto-repeat: no restore
  EXPECT_EQ(fake_restored, -1);
  fake_restore_ok = 0;
  loaded_hook_calls = 0;
  overlay_handle_key(SDLK_SPACE, 0);  // refused: stays open, no message, no hook
  EXPECT_EQ(rewind_overlay_state(), OVERLAY_REWIND);
  EXPECT_EQ(loaded_hook_calls, 0);
  fake_restore_ok = 1;
  overlay_handle_key(SDLK_RETURN, 0);
  EXPECT_EQ(fake_restored, 1);
  EXPECT_EQ(rewind_overlay_state(), OVERLAY_NONE);
  EXPECT_EQ(loaded_hook_calls, 1);
  cart::spec.on_state_loaded = nullptr;
}

TEST_F(Menus, PadActsOnNewPressesAndRepeatsHeldDirections) {
  ASSERT_EQ(slots_overlay_open(), 1);
  // Held when the menu opened: nothing until released and pressed again.
  overlay_pad_begin(OVERLAY_PAD_BACK | OVERLAY_PAD_RIGHT_SHOULDER | OVERLAY_PAD_B);
  overlay_pad_pass(OVERLAY_PAD_BACK | OVERLAY_PAD_RIGHT_SHOULDER | OVERLAY_PAD_B, 1000);
  EXPECT_EQ(rewind_overlay_state(), OVERLAY_SAVE_STATES);

  // DPAD_RIGHT held from t = 2000 on 16 ms passes: moves at 2000, at 2352 (first
  // pass at or past 350 ms), then at the first pass 90 ms after each repeat.
  std::vector<u32> moves;
  for (u32 t = 2000; t <= 2600; t += 16) {
    const int before = overlay_selection();
    overlay_pad_pass(OVERLAY_PAD_DPAD_RIGHT, t);
    if (overlay_selection() != before) moves.push_back(t);
  }
  EXPECT_EQ(moves, (std::vector<u32>{2000, 2352, 2448, 2544}));
  // A change of the held set restarts the delay; up and down move by rows.
  overlay_pad_pass(OVERLAY_PAD_DPAD_RIGHT | OVERLAY_PAD_DPAD_UP, 2610);
  EXPECT_EQ(overlay_selection(), 1);  // UP newly pressed: 4 - 3
  overlay_pad_pass(OVERLAY_PAD_DPAD_RIGHT | OVERLAY_PAD_DPAD_UP, 2900);
  EXPECT_EQ(overlay_selection(), 1);  // 290 ms < 350 ms
  overlay_pad_pass(OVERLAY_PAD_DPAD_RIGHT | OVERLAY_PAD_DPAD_UP, 2960);
  EXPECT_EQ(overlay_selection(), 2);  // repeat takes the first held in order: right
  overlay_pad_pass(0, 2970);
  testing::internal::CaptureStderr();
  overlay_pad_pass(OVERLAY_PAD_X | OVERLAY_PAD_DPAD_LEFT, 2980);  // X before the d-pad
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(overlay_selection(), 2);
  EXPECT_STREQ(overlay_status_text(), "SLOT 3 SAVED");
  overlay_pad_pass(OVERLAY_PAD_B, 3000);
  EXPECT_EQ(rewind_overlay_state(), OVERLAY_NONE);

  // REWIND: X does nothing, so the d-pad row below acts; up never moves.
  fake_filled = 4;
  ASSERT_EQ(rewind_overlay_open(), 1);
  overlay_pad_begin(0);
  overlay_pad_pass(OVERLAY_PAD_X | OVERLAY_PAD_DPAD_LEFT, 10);
  EXPECT_EQ(overlay_selection(), 1);
  overlay_pad_pass(OVERLAY_PAD_DPAD_UP, 20);
  overlay_pad_pass(OVERLAY_PAD_DPAD_UP, 1000);
  EXPECT_EQ(overlay_selection(), 1);
  overlay_pad_pass(OVERLAY_PAD_A, 1010);
  EXPECT_EQ(fake_restored, 1);
}

TEST_F(Menus, SaveStatesDrawingOfEmptySavedAndThumbnailSlots) {
  write_file(slot_path(2), {1});  // saved, no thumbnail
  slots_write_thumbnail(3);       // thumbnail without a save file: not shown
  write_file(slot_path(5), {1});
  slots_write_thumbnail(5);
  ASSERT_EQ(slots_overlay_open(), 1);
  rewind_overlay_move(4);  // slot 5 selected
  const u32* c = draw();
  EXPECT_EQ(px(c, 0, 0), 0xFFB66937u);
  EXPECT_EQ(px(c, 0, 20), 0xFF101A31u);
  auto box = [](int j, int* x, int* y) {
    *x = 20 + 207 * (j % 3);
    *y = 68 + 116 * (j / 3);
  };
  int x, y;
  box(0, &x, &y);
  EXPECT_EQ(px(c, x, y), SLOT_FRAME);
  EXPECT_EQ(px(c, x + 6, y + 5), NO_THUMB);
  box(2, &x, &y);
  EXPECT_EQ(px(c, x + 6, y + 5), NO_THUMB);
  box(4, &x, &y);
  EXPECT_EQ(px(c, x, y), ACCENT);
  // 120 x 84 from 128 x 90: row r from floor(r * 90 / 84), column from floor(c * 128 / 120).
  for (int r : {0, 1, 50, 83})
    for (int col : {0, 7, 60, 119})
      ASSERT_EQ(px(c, x + 6 + col, y + 5 + r), current_thumb[r * 90 / 84 * 128 + col * 128 / 120]);

  // The words drawn: compare against the same text drawn alone.
  auto shows = [&](int tx, int ty, const char* text, u32 colour) {
    canvas_buf ref(OVERLAY_WIDTH, OVERLAY_HEIGHT);
    overlay_draw_text(ref.px.data(), ref.w, ref.h, tx, ty, text, colour, 1);
    for (int i = 0; i < OVERLAY_WIDTH * OVERLAY_HEIGHT; ++i)
      if (ref.px[size_t(i)] == colour && c[i] != colour) return false;
    return true;
  };
  box(0, &x, &y);
  EXPECT_TRUE(shows(x + 43, y + 44, "EMPTY", 0xFFF2F1EAu));
  EXPECT_TRUE(shows(x + 132, y + 33, "NEW", 0xFFF2F1EAu));
  EXPECT_TRUE(shows(x + 132, y + 12, "SLOT 1", ACCENT));
  box(1, &x, &y);
  EXPECT_TRUE(shows(x + 43, y + 44, "SAVED", 0xFFF2F1EAu));
  EXPECT_TRUE(shows(x + 132, y + 33, "LOAD", 0xFFF2F1EAu));
  box(4, &x, &y);
  EXPECT_TRUE(shows(x + 8, y + 94, "SELECTED", ACCENT));
  EXPECT_TRUE(shows(23, 44, "SELECT A SLOT  |  ENTER LOADS  |  S SAVES  |  ESC BACK", 0xFFF2F1EAu));
}

TEST_F(Menus, RewindStripShowsSelectionAtTheRightAndClampsAtTheOldest) {
  fake_filled = 3;
  ASSERT_EQ(rewind_overlay_open(), 1);
  const u32* c = draw();
  EXPECT_EQ(px(c, 0, 0), 0u);  // the game shows through
  EXPECT_EQ(px(c, 0, 276), ACCENT);
  EXPECT_EQ(px(c, 0, 300), 0xEC101A31u);
  // Three snapshots, selection 0: selections 2, 1, 0 from the left; only the last is accent.
  for (int i = 0; i < 3; ++i) {
    const int x = 20 + 153 * i;
    EXPECT_EQ(px(c, x + 70, 334 + 50), thumb_colour(2 - i)) << i;
    EXPECT_EQ(px(c, x, 334), i == 2 ? ACCENT : REWIND_FRAME) << i;
    EXPECT_EQ(px(c, x + 140, 334 + 98), i == 2 ? ACCENT : REWIND_FRAME) << i;
  }
  EXPECT_EQ(px(c, 20 + 153 * 3 + 5, 334 + 5), 0xEC101A31u);  // no fourth box
  rewind_overlay_move(-2);                                   // the oldest
  c = draw();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(px(c, 20 + 153 * i + 70, 384), thumb_colour(2)) << i;
    EXPECT_EQ(px(c, 20 + 153 * i, 334), ACCENT) << i;
  }
  canvas_buf ref(OVERLAY_WIDTH, OVERLAY_HEIGHT);
  overlay_draw_text(ref.px.data(), ref.w, ref.h, 20, 313, "0.2 SECONDS BACK  |  LEFT OLDER  RIGHT NEWER", 0xFFF2F1EAu,
                    1);
  for (int i = 0; i < OVERLAY_WIDTH * OVERLAY_HEIGHT; ++i)
    if (ref.px[size_t(i)] != 0) {
      ASSERT_EQ(c[i], 0xFFF2F1EAu) << i;
    }
}

class MenusOnCartridge : public Menus {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cart::boot());
    Menus::SetUp();
    cart::run_ticks(3);
  }
};

TEST_F(MenusOnCartridge, SaveFromTheMenuThenLoadIt) {
  ASSERT_EQ(slots_overlay_open(), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rewind_overlay_confirm(), 0);  // slot 1 empty: nothing, no message
  EXPECT_STREQ(overlay_status_text(), "");
  rewind_overlay_move(3);
  overlay_handle_key(SDLK_s, 1);  // auto-repeat ignored
  EXPECT_FALSE(exists(slot_path(4)));
  overlay_handle_key(SDLK_s, 0);
  EXPECT_STREQ(overlay_status_text(), "SLOT 4 SAVED");
  EXPECT_EQ(rewind_overlay_state(), OVERLAY_SAVE_STATES);
  EXPECT_EQ(slot_table[3].exists, 1u);
  ASSERT_EQ(slot_table[3].thumbnail_valid, 1u);
  const u32* c = draw();
  EXPECT_EQ(px(c, 20 + 6 + 1, 184 + 5), current_thumb[1]);

  // A file that is not a save: "LOAD FAILED", the menu stays.
  write_file(slot_path(5), {1, 2, 3});
  slots_scan();
  rewind_overlay_move(1);
  EXPECT_EQ(rewind_overlay_confirm(), 0);
  EXPECT_STREQ(overlay_status_text(), "LOAD FAILED");
  rewind_overlay_move(-1);
  cart::run_ticks(2);
  const std::vector<u64> later = machine_parts();
  EXPECT_EQ(rewind_overlay_confirm(), 1);
  EXPECT_EQ(rewind_overlay_state(), OVERLAY_NONE);
  EXPECT_NE(machine_parts(), later);
  testing::internal::GetCapturedStderr();
}

TEST_F(MenusOnCartridge, RewindMenuOnTheLiveRing) {
  overlay_set_ring(nullptr);
  slots_set_source(nullptr);
  testing::internal::CaptureStderr();
  rewind_init(slot_dir.c_str(), 1, 4, 1);
  std::vector<u32> picture(64 * 32);
  for (u32 frame = 1; frame <= 3; ++frame) {
    cart::run_ticks(1);
    for (u32& p : picture) p = frame;
    rewind_capture(picture.data(), 64, 64, 32);
  }
  ASSERT_EQ(rewind_overlay_open(), 1);
  // Captures pause while the menu is open.
  for (u32& p : picture) p = 99;
  rewind_capture(picture.data(), 64, 64, 32);
  EXPECT_EQ(rewind_ring.thumbnail[0], 0xFF000003u);
  // The strip shows the ring's own thumbnails: selections 2, 1, 0.
  const u32* c = draw();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(px(c, 20 + 153 * i + 70, 384), 0xFF000001u + u32(i)) << i;
  // A slot saved now takes the current thumbnail of the ring.
  rewind_overlay_close();
  ASSERT_EQ(slots_overlay_open(), 1);
  ASSERT_EQ(slots_save_selected(), 1);
  EXPECT_EQ(slot_table[0].thumbnail[0], 0xFF000003u);
  rewind_overlay_close();

  ASSERT_EQ(rewind_overlay_open(), 1);
  overlay_handle_key(SDLK_LEFT, 0);
  overlay_handle_key(SDLK_RETURN, 0);
  EXPECT_EQ(rewind_overlay_state(), OVERLAY_NONE);
  EXPECT_EQ(rewind_ring.filled, 2);
  ASSERT_EQ(rewind_overlay_open(), 1);
  rewind_shutdown();  // closes the menu
  EXPECT_EQ(rewind_overlay_state(), OVERLAY_NONE);
  EXPECT_EQ(rewind_overlay_open(), 0);
  testing::internal::GetCapturedStderr();
}

// ---- The modal loop on the dummy video driver ---------------------------------

void push_key(SDL_Keycode key, int repeat) {
  SDL_Event e;
  std::memset(&e, 0, sizeof e);
  e.type = SDL_KEYDOWN;
  e.key.state = SDL_PRESSED;
  e.key.repeat = u8(repeat);
  e.key.keysym.sym = key;
  SDL_PushEvent(&e);
}

class MenuLoop : public Menus {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_TIMER), 0) << SDL_GetError();
    window = SDL_CreateWindow("menus", 0, 0, 320, 224, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    ASSERT_NE(renderer, nullptr) << SDL_GetError();
    game = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, 320, 224);
    Menus::SetUp();
  }
  void TearDown() override {
    Menus::TearDown();
    if (game != nullptr) SDL_DestroyTexture(game);
    if (renderer != nullptr) SDL_DestroyRenderer(renderer);
    if (window != nullptr) SDL_DestroyWindow(window);
    SDL_Quit();
  }
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* game = nullptr;
};

TEST_F(MenuLoop, KeysDriveTheMenuUntilEscape) {
  write_file(slot_path(3), {9});
  ASSERT_EQ(slots_overlay_open(), 1);
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  push_key(SDLK_RIGHT, 0);
  push_key(SDLK_RIGHT, 1);
  push_key(SDLK_RETURN, 1);  // ignored
  testing::internal::CaptureStderr();
  push_key(SDLK_RETURN, 0);  // slot 3 is no save: LOAD FAILED
  // Escape comes later, from the timer thread, so that passes draw and present first.
  const SDL_TimerID timer = SDL_AddTimer(
      120,
      [](u32, void*) -> u32 {
        push_key(SDLK_ESCAPE, 0);
        return 0;
      },
      nullptr);
  ASSERT_NE(timer, 0) << SDL_GetError();
  int running = 1;
  rewind_overlay_run(renderer, game, &running, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("not an own-backend save"), std::string::npos) << err;
  EXPECT_EQ(running, 1);
  EXPECT_EQ(rewind_overlay_state(), OVERLAY_NONE);
  EXPECT_STREQ(overlay_status_text(), "LOAD FAILED");
}

// What the loop asks of the front end: the picture's size for the canvas,
// the window for the time the menu is open, the pad (B closes the menu, and
// the loop waits until it is let go) and the quick slots dropped afterwards.
struct front_end_record {
  int pad_calls = 0, window_begins = 0, window_ends = 0, drops = 0;
  i32 canvas_w = 0, canvas_h = 0;
} seen;

TEST_F(MenuLoop, TheFrontEndsPadAndWindowServeTheLoop) {
  seen = {};
  const overlay_front_end front_end = {
      [](int* w, int* h) {
        *w = 400;
        *h = 224;
      },
      [](SDL_Renderer*, i32 w, i32 h, i32, i32) {
        seen.window_begins += 1;
        seen.canvas_w = w;
        seen.canvas_h = h;
      },
      [] { seen.window_ends += 1; },
      []() -> u32 {
        const int call = ++seen.pad_calls;
        return call == 2 || call == 3 ? u32(OVERLAY_PAD_B) : 0u;  // pressed on the first pass, held once more
      },
      [](const SDL_Event*) {},
      [] { seen.drops += 1; },
  };
  overlay_set_front_end(&front_end);
  fake_filled = 2;
  ASSERT_EQ(rewind_overlay_open(), 1);
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  int running = 1;
  rewind_overlay_run(renderer, game, &running, 1);
  overlay_set_front_end(nullptr);
  EXPECT_EQ(running, 1);
  EXPECT_EQ(rewind_overlay_state(), OVERLAY_NONE);
  EXPECT_EQ(fake_restored, -1);
  EXPECT_EQ(seen.pad_calls, 4);
  EXPECT_EQ(seen.window_begins, 1);
  EXPECT_EQ(seen.window_ends, 1);
  EXPECT_EQ(seen.drops, 1);
  EXPECT_EQ(seen.canvas_w, 320);  // 640 x 448 fitted into 400 x 224
  EXPECT_EQ(seen.canvas_h, 224);
}

TEST_F(MenuLoop, QuitEndsTheLoopAtOnce) {
  fake_filled = 2;
  ASSERT_EQ(rewind_overlay_open(), 1);
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  SDL_Event quit;
  std::memset(&quit, 0, sizeof quit);
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
  push_key(SDLK_RETURN, 0);  // never reached
  int running = 1;
  rewind_overlay_run(renderer, game, &running, 1);
  EXPECT_EQ(running, 0);
  EXPECT_EQ(fake_restored, -1);
  EXPECT_EQ(rewind_overlay_state(), OVERLAY_NONE);
}

}  // namespace
