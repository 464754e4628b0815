// Menu state, drawing and the modal loop of the SAVE STATES and REWIND menus.
#include "persist/overlay.h"

#include <cstdio>
#include <cstring>

#include "base/exe_dir.h"
#include "game/adapter.h"
#include "persist/rewind.h"
#include "persist/slots.h"
#include "persist/state_file.h"
#include "sound/audio_out.h"

namespace {

// ---- Font ---------------------------------------------------------------------

// Glyphs for 0x20 (space) to 0x5A ('Z'), top row first, bit 0 = leftmost.
const u8 font[59][8] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x18, 0x3C, 0x3C, 0x18, 0x18, 0x00, 0x18, 0x00},
    {0x36, 0x36, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x36, 0x36, 0x7F, 0x36, 0x7F, 0x36, 0x36, 0x00},
    {0x0C, 0x3E, 0x03, 0x1E, 0x30, 0x1F, 0x0C, 0x00}, {0x00, 0x63, 0x33, 0x18, 0x0C, 0x66, 0x63, 0x00},
    {0x1C, 0x36, 0x1C, 0x6E, 0x3B, 0x33, 0x6E, 0x00}, {0x06, 0x06, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x18, 0x0C, 0x06, 0x06, 0x06, 0x0C, 0x18, 0x00}, {0x06, 0x0C, 0x18, 0x18, 0x18, 0x0C, 0x06, 0x00},
    {0x00, 0x66, 0x3C, 0xFF, 0x3C, 0x66, 0x00, 0x00}, {0x00, 0x0C, 0x0C, 0x3F, 0x0C, 0x0C, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C, 0x06}, {0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C, 0x00}, {0x60, 0x30, 0x18, 0x0C, 0x06, 0x03, 0x01, 0x00},
    {0x3E, 0x63, 0x73, 0x7B, 0x6F, 0x67, 0x3E, 0x00}, {0x0C, 0x0E, 0x0C, 0x0C, 0x0C, 0x0C, 0x3F, 0x00},
    {0x1E, 0x33, 0x30, 0x1C, 0x06, 0x33, 0x3F, 0x00}, {0x1E, 0x33, 0x30, 0x1C, 0x30, 0x33, 0x1E, 0x00},
    {0x38, 0x3C, 0x36, 0x33, 0x7F, 0x30, 0x78, 0x00}, {0x3F, 0x03, 0x1F, 0x30, 0x30, 0x33, 0x1E, 0x00},
    {0x1C, 0x06, 0x03, 0x1F, 0x33, 0x33, 0x1E, 0x00}, {0x3F, 0x33, 0x30, 0x18, 0x0C, 0x0C, 0x0C, 0x00},
    {0x1E, 0x33, 0x33, 0x1E, 0x33, 0x33, 0x1E, 0x00}, {0x1E, 0x33, 0x33, 0x3E, 0x30, 0x18, 0x0E, 0x00},
    {0x00, 0x0C, 0x0C, 0x00, 0x00, 0x0C, 0x0C, 0x00}, {0x00, 0x0C, 0x0C, 0x00, 0x00, 0x0C, 0x0C, 0x06},
    {0x18, 0x0C, 0x06, 0x03, 0x06, 0x0C, 0x18, 0x00}, {0x00, 0x00, 0x3F, 0x00, 0x00, 0x3F, 0x00, 0x00},
    {0x06, 0x0C, 0x18, 0x30, 0x18, 0x0C, 0x06, 0x00}, {0x1E, 0x33, 0x30, 0x18, 0x0C, 0x00, 0x0C, 0x00},
    {0x3E, 0x63, 0x7B, 0x7B, 0x7B, 0x03, 0x1E, 0x00}, {0x0C, 0x1E, 0x33, 0x33, 0x3F, 0x33, 0x33, 0x00},
    {0x3F, 0x66, 0x66, 0x3E, 0x66, 0x66, 0x3F, 0x00}, {0x3C, 0x66, 0x03, 0x03, 0x03, 0x66, 0x3C, 0x00},
    {0x1F, 0x36, 0x66, 0x66, 0x66, 0x36, 0x1F, 0x00}, {0x7F, 0x06, 0x06, 0x3E, 0x06, 0x06, 0x7F, 0x00},
    {0x7F, 0x06, 0x06, 0x3E, 0x06, 0x06, 0x06, 0x00}, {0x3C, 0x66, 0x03, 0x03, 0x73, 0x66, 0x7C, 0x00},
    {0x33, 0x33, 0x33, 0x3F, 0x33, 0x33, 0x33, 0x00}, {0x1E, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x1E, 0x00},
    {0x78, 0x30, 0x30, 0x30, 0x33, 0x33, 0x1E, 0x00}, {0x67, 0x66, 0x36, 0x1E, 0x36, 0x66, 0x67, 0x00},
    {0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x7F, 0x00}, {0x63, 0x77, 0x7F, 0x7F, 0x6B, 0x63, 0x63, 0x00},
    {0x63, 0x67, 0x6F, 0x7B, 0x73, 0x63, 0x63, 0x00}, {0x1C, 0x36, 0x63, 0x63, 0x63, 0x36, 0x1C, 0x00},
    {0x3F, 0x66, 0x66, 0x3E, 0x06, 0x06, 0x06, 0x00}, {0x1E, 0x33, 0x33, 0x33, 0x3B, 0x1E, 0x38, 0x00},
    {0x3F, 0x66, 0x66, 0x3E, 0x36, 0x66, 0x67, 0x00}, {0x1E, 0x33, 0x07, 0x0E, 0x38, 0x33, 0x1E, 0x00},
    {0x3F, 0x2D, 0x0C, 0x0C, 0x0C, 0x0C, 0x1E, 0x00}, {0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x3F, 0x00},
    {0x33, 0x33, 0x33, 0x33, 0x33, 0x1E, 0x0C, 0x00}, {0x63, 0x63, 0x63, 0x6B, 0x7F, 0x77, 0x63, 0x00},
    {0x63, 0x63, 0x36, 0x1C, 0x1C, 0x36, 0x63, 0x00}, {0x33, 0x33, 0x33, 0x1E, 0x0C, 0x0C, 0x1E, 0x00},
    {0x7F, 0x63, 0x31, 0x18, 0x4C, 0x66, 0x7F, 0x00},
};

// '|', the separator of the menus' help lines, is the one character drawn
// from beyond 'Z'.
const u8 bar_glyph[8] = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x00};

// Lower case folds to upper, '|' gets its own glyph, and any other code outside 0x20..0x5A draws
// as '?'. The index therefore stays within font's 59 rows: 'a' (0x61) becomes 'A' (0x41), which is
// row 33.
const u8* glyph_of(u8 code) {
  if (code >= 'a' && code <= 'z') code = u8(code - 'a' + 'A');
  if (code == '|') return bar_glyph;
  if (code < 0x20 || code > 0x5A) code = '?';
  return font[code - 0x20];
}

// ---- Colours ------------------------------------------------------------------

constexpr u32 COLOUR_BACKGROUND = 0xFF101A31;
constexpr u32 COLOUR_TOP_BAR = 0xFFB66937;
constexpr u32 COLOUR_ACCENT = 0xFFF6C66B;
constexpr u32 COLOUR_TEXT = 0xFFF2F1EA;
constexpr u32 COLOUR_SLOT_BOX = 0xFF23324C;
constexpr u32 COLOUR_SLOT_FRAME = 0xFF556481;
constexpr u32 COLOUR_NO_THUMBNAIL = 0xFF17243C;
// The canvas holds ARGB values. This panel's alpha is below full, so with the blend mode that
// rewind_overlay_run sets, the game picture shows through it.
constexpr u32 COLOUR_REWIND_PANEL = 0xEC101A31;
constexpr u32 COLOUR_REWIND_FRAME = 0xFF7483A0;

// ---- Module state -------------------------------------------------------------

struct overlay_module {
  // Which menu is open; OVERLAY_NONE means none is.
  overlay_state state;
  // In SAVE STATES this is a slot index from 0 to SLOT_COUNT-1. In REWIND it is a distance back in
  // the ring, from 0 (newest) to filled-1 (oldest).
  i32 selection;
  // The message drawn under the slots. It is cleared when SAVE STATES opens and set by a failed
  // load or by a save.
  char status[64];
  // The pad mask of the last pass; a button counts as pressed only when it is set now and was
  // clear here.
  u32 pad_previous;
  // The set of held directions whose repeat timer is running.
  u32 held_directions;
  // The SDL tick, in milliseconds, at which the held directions next repeat.
  u32 repeat_deadline;
};

overlay_module menu;
// One ARGB frame, zeroed on every draw, that rewind_overlay_draw hands out.
u32 canvas[OVERLAY_WIDTH * OVERLAY_HEIGHT];

// The rewind ring of persist/rewind.h.
const overlay_ring_hooks live_ring = {rewind_filled, rewind_interval, rewind_entry_thumbnail, rewind_restore};
// overlay_set_ring can replace these hooks; passing null brings the live ring back.
const overlay_ring_hooks* ring = &live_ring;

// No front end: the whole output, no window change, no controller.
void no_picture_size(int* width, int* height) { *width = *height = 0; }
// These front-end stubs do nothing. Because picture_size reports 0 by 0, menu_area_of falls back
// to the renderer's output size.
void no_window_begin(SDL_Renderer*, i32, i32, i32, i32) {}
void no_window_end() {}
u32 no_pad_buttons() { return 0; }
void no_pad_event(const SDL_Event*) {}
void no_pad_hotkeys() {}
const overlay_front_end no_front_end = {no_picture_size, no_window_begin, no_window_end,
                                        no_pad_buttons,  no_pad_event,    no_pad_hotkeys};
const overlay_front_end* front_end = &no_front_end;

// The d-pad's bits, which repeat while held, and the buttons that open or
// close a menu, which must be let go before the game sees the pad again.
constexpr u32 PAD_DIRECTIONS =
    OVERLAY_PAD_DPAD_UP | OVERLAY_PAD_DPAD_DOWN | OVERLAY_PAD_DPAD_LEFT | OVERLAY_PAD_DPAD_RIGHT;
// Until every key and button here is released, rewind_overlay_run does not return control to the
// game.
constexpr u32 MENU_CLOSING_BUTTONS =
    OVERLAY_PAD_BACK | OVERLAY_PAD_RIGHT_STICK | OVERLAY_PAD_RIGHT_SHOULDER | OVERLAY_PAD_A | OVERLAY_PAD_B;

// What the ring asks of the menus: captures pause while one is open, and a
// shutdown or a successful step back closes it.
int menu_is_open() { return menu.state != OVERLAY_NONE; }
// Both menus hand these hooks to rewind_set_menu_hooks when they open.
const rewind_menu_hooks ring_menu_hooks = {menu_is_open, rewind_overlay_close};

// A ring without hooks counts as empty, so the REWIND menu, which needs two snapshots, never opens
// with it.
int ring_filled() { return ring->filled != nullptr ? ring->filled() : 0; }
int ring_interval() { return ring->interval != nullptr ? ring->interval() : 0; }

// Confirm as the loop does it: after a restored snapshot the game hears of
// the new state and sound delivery starts over (a slot load does both itself).
void confirm_from_loop() {
  // The state is read beforehand because a successful confirm closes the menu and sets the state
  // to OVERLAY_NONE.
  const overlay_state was = menu.state;
  // Only a rewind restore needs this step, because a slot load notifies the game and resets sound
  // itself.
  if (rewind_overlay_confirm() && was == OVERLAY_REWIND) {
    if (adapter_spec->on_state_loaded != nullptr) adapter_spec->on_state_loaded();
    audio_reset_delivery();
  }
}

// Left/right/up/down as both the keys and the pad apply them.
void act_direction(int direction) {
  // In SAVE STATES, up and down move by three, which is one row of the three-column grid. In
  // REWIND they do nothing.
  const int rewind = menu.state == OVERLAY_REWIND;
  switch (direction) {
    case 0: rewind_overlay_move(-1); break;  // left: SAVE STATES -1, REWIND older
    case 1: rewind_overlay_move(1); break;   // right: SAVE STATES +1, REWIND newer
    case 2:
      if (!rewind) rewind_overlay_move(-3);
      break;
    case 3:
      if (!rewind) rewind_overlay_move(3);
      break;
  }
}

void draw_save_states() {
  const int w = OVERLAY_WIDTH, h = OVERLAY_HEIGHT;
  overlay_fill_rect(canvas, w, h, 0, 0, w, h, COLOUR_BACKGROUND);
  overlay_fill_rect(canvas, w, h, 0, 0, w, 9, COLOUR_TOP_BAR);
  overlay_draw_text(canvas, w, h, 22, 20, "SAVE STATES", COLOUR_ACCENT, 2);
  overlay_draw_text(canvas, w, h, 23, 44, "SELECT A SLOT  |  ENTER LOADS  |  S SAVES  |  ESC BACK", COLOUR_TEXT, 1);
  char line[32];
  for (int j = 0; j < SLOT_COUNT; ++j) {
    // Slots are laid out three to a row: j=4 is in column 1 of row 1, so x = 20+207 = 227 and y =
    // 68+116 = 184.
    const int x = 20 + 207 * (j % 3);
    const int y = 68 + 116 * (j / 3);
    const int selected = j == menu.selection;
    const slot_entry* slot = &slot_table[j];
    overlay_fill_rect(canvas, w, h, x, y, 194, 107, COLOUR_SLOT_BOX);
    overlay_frame_rect(canvas, w, h, x, y, 194, 107, selected ? COLOUR_ACCENT : COLOUR_SLOT_FRAME);
    // A thumbnail is drawn only when the slot exists and its thumbnail is valid. Otherwise a box
    // is filled and labelled SAVED or EMPTY.
    if (slot->exists && slot->thumbnail_valid) {
      overlay_blit_scaled(canvas, w, h, x + 6, y + 5, 120, 84, slot->thumbnail, THUMB_WIDTH, THUMB_HEIGHT);
    } else {
      overlay_fill_rect(canvas, w, h, x + 6, y + 5, 120, 84, COLOUR_NO_THUMBNAIL);
      overlay_draw_text(canvas, w, h, x + 43, y + 44, slot->exists ? "SAVED" : "EMPTY", COLOUR_TEXT, 1);
    }
    std::snprintf(line, sizeof line, "SLOT %d", j + 1);
    overlay_draw_text(canvas, w, h, x + 132, y + 12, line, COLOUR_ACCENT, 1);
    overlay_draw_text(canvas, w, h, x + 132, y + 33, slot->exists ? "LOAD" : "NEW", COLOUR_TEXT, 1);
    if (selected) overlay_draw_text(canvas, w, h, x + 8, y + 94, "SELECTED", COLOUR_ACCENT, 1);
  }
  if (menu.status[0] != '\0') overlay_draw_text(canvas, w, h, 22, 421, menu.status, COLOUR_ACCENT, 1);
}

void draw_rewind() {
  const int w = OVERLAY_WIDTH, h = OVERLAY_HEIGHT;
  overlay_fill_rect(canvas, w, h, 0, 276, w, 172, COLOUR_REWIND_PANEL);
  overlay_fill_rect(canvas, w, h, 0, 276, w, 3, COLOUR_ACCENT);
  overlay_draw_text(canvas, w, h, 20, 288, "REWIND", COLOUR_ACCENT, 2);
  char line[64];
  // The seconds shown are the interval times the selection, divided by 60. An interval of 30 with
  // selection 4 shows "2.0 SECONDS BACK".
  std::snprintf(line, sizeof line, "%.1F SECONDS BACK  |  LEFT OLDER  RIGHT NEWER",
                double(ring_interval()) * double(menu.selection) / 60.0);
  overlay_draw_text(canvas, w, h, 20, 313, line, COLOUR_TEXT, 1);
  const int filled = ring_filled();
  // Up to four boxes are drawn, oldest on the left. Box i shows distance selection+n-1-i, clamped
  // to 0..filled-1. With filled 10 and selection 2, the boxes show 5, 4, 3, 2; with selection 8
  // they show 9, 9, 9, 8.
  const int n = filled < 4 ? filled : 4;
  for (int i = 0; i < n; ++i) {
    const int x = 20 + 153 * i;
    int d = menu.selection + n - 1 - i;
    if (d > filled - 1) d = filled - 1;
    if (d < 0) d = 0;
    const u32* thumb = ring->thumbnail != nullptr ? ring->thumbnail(d) : nullptr;
    if (thumb != nullptr) overlay_blit_scaled(canvas, w, h, x, 334, 141, 99, thumb, THUMB_WIDTH, THUMB_HEIGHT);
    // Only the box whose distance equals the selection gets the accent frame, so clamped repeats
    // of other distances do not.
    overlay_frame_rect(canvas, w, h, x, 334, 141, 99, d == menu.selection ? COLOUR_ACCENT : COLOUR_REWIND_FRAME);
  }
  overlay_draw_text(canvas, w, h, 20, 436, "ENTER RESTORE  |  ESC CANCEL", COLOUR_TEXT, 1);
}

// When no keyboard state is available, every key counts as up.
int key_down(const u8* keys, SDL_Scancode code) { return keys != nullptr && keys[code] != 0; }

// The picture a menu is drawn over, in the picture's units: the last frame's
// output size, and the canvas's shape fitted into it and centred.
struct menu_area {
  SDL_Rect picture;
  SDL_Rect canvas;
};

menu_area menu_area_of(SDL_Renderer* renderer) {
  int out_w = 0, out_h = 0;
  // If the front end reports no picture size, the renderer's output size is used instead.
  front_end->picture_size(&out_w, &out_h);
  if (out_w <= 0 || out_h <= 0) SDL_GetRendererOutputSize(renderer, &out_w, &out_h);
  // The canvas keeps its aspect at full height. Its width is out_h*OVERLAY_WIDTH/OVERLAY_HEIGHT,
  // computed in 64 bits and capped at the output width, and the canvas is centred horizontally.
  const i64 fit = i64(out_h) * OVERLAY_WIDTH / OVERLAY_HEIGHT;
  const int wide = int(fit < out_w ? fit : out_w);
  return menu_area{{0, 0, out_w, out_h}, {(out_w - wide) / 2, 0, wide, out_h}};
}

}  // namespace

// A null argument brings back the default hooks.
void overlay_set_ring(const overlay_ring_hooks* hooks) { ring = hooks != nullptr ? hooks : &live_ring; }

void overlay_set_front_end(const overlay_front_end* hooks) { front_end = hooks != nullptr ? hooks : &no_front_end; }

// ---- Drawing primitives -------------------------------------------------------

void overlay_fill_rect(u32* out, int width, int height, int x, int y, int w, int h, u32 argb) {
  // Anything outside the buffer is clipped, and an empty or negative size draws nothing.
  if (out == nullptr || w <= 0 || h <= 0) return;
  // 64-bit bounds so that huge sizes or coordinates cannot overflow.
  i64 x0 = x, y0 = y, x1 = i64(x) + w, y1 = i64(y) + h;
  if (x0 < 0) x0 = 0;
  if (y0 < 0) y0 = 0;
  if (x1 > width) x1 = width;
  if (y1 > height) y1 = height;
  for (i64 py = y0; py < y1; ++py) {
    u32* row = out + py * width;
    for (i64 px = x0; px < x1; ++px) row[px] = argb;
  }
}

void overlay_frame_rect(u32* out, int width, int height, int x, int y, int w, int h, u32 argb) {
  // Four one-pixel edges are drawn, so the corners are painted twice.
  if (w <= 0 || h <= 0) return;
  overlay_fill_rect(out, width, height, x, y, w, 1, argb);
  overlay_fill_rect(out, width, height, x, int(i64(y) + h - 1), w, 1, argb);
  overlay_fill_rect(out, width, height, x, y, 1, h, argb);
  overlay_fill_rect(out, width, height, int(i64(x) + w - 1), y, 1, h, argb);
}

void overlay_draw_text(u32* out, int width, int height, int x, int y, const char* text, u32 argb, int scale) {
  if (out == nullptr || text == nullptr || scale <= 0) return;
  i64 cx = x;
  // Each character advances 8*scale pixels. Drawing stops once a character starts at or past the
  // right edge.
  for (const char* p = text; *p != '\0'; ++p, cx += i64(8) * scale) {
    if (cx >= width) break;  // nothing further along can show
    const u8* glyph = glyph_of(u8(*p));
    for (int r = 0; r < 8; ++r) {
      for (int c = 0; c < 8; ++c) {
        if (((glyph[r] >> c) & 1) == 0) continue;
        const i64 bx = cx + i64(c) * scale, by = i64(y) + i64(r) * scale;
        // Each set bit becomes a scale-by-scale block, clipped on all four sides.
        const i64 x0 = bx < 0 ? 0 : bx, x1 = bx + scale > width ? width : bx + scale;
        const i64 y0 = by < 0 ? 0 : by, y1 = by + scale > height ? height : by + scale;
        for (i64 py = y0; py < y1; ++py)
          for (i64 px = x0; px < x1; ++px) out[py * width + px] = argb;
      }
    }
  }
}

void overlay_blit_scaled(u32* out, int width, int height, int x, int y, int dw, int dh, const u32* src, int sw,
                         int sh) {
  // This is a nearest-neighbour blit. Source row r*sh/dh and column c*sw/dw stay below sh and sw
  // because r < dh and c < dw, and destination pixels outside the buffer are skipped.
  if (out == nullptr || src == nullptr || dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
  for (int r = 0; r < dh; ++r) {
    const i64 py = i64(y) + r;
    if (py < 0 || py >= height) continue;
    const u32* srow = src + i64(r) * sh / dh * sw;
    for (int c = 0; c < dw; ++c) {
      const i64 px = i64(x) + c;
      if (px >= 0 && px < width) out[py * width + px] = srow[i64(c) * sw / dw];
    }
  }
}

// ---- Menu state ---------------------------------------------------------------

int slots_overlay_open() {
  // Opening is refused while any menu is up. Otherwise the slots are rescanned and the selection
  // and status reset.
  if (menu.state != OVERLAY_NONE) return 0;
  rewind_set_menu_hooks(&ring_menu_hooks);
  slots_scan();
  menu.selection = 0;
  menu.status[0] = '\0';
  menu.state = OVERLAY_SAVE_STATES;
  return 1;
}

int rewind_overlay_open() {
  // The REWIND menu needs at least two snapshots in the ring.
  if (menu.state != OVERLAY_NONE || ring_filled() < 2) return 0;
  rewind_set_menu_hooks(&ring_menu_hooks);
  menu.selection = 0;
  menu.state = OVERLAY_REWIND;
  return 1;
}

overlay_state rewind_overlay_state() { return menu.state; }

void rewind_overlay_close() {
  menu.state = OVERLAY_NONE;
  menu.selection = 0;
}

overlay_state rewind_overlay_move(int delta) {
  const overlay_state was = menu.state;
  if (was == OVERLAY_NONE) return was;
  const i64 last = was == OVERLAY_REWIND ? i64(ring_filled()) - 1 : SLOT_COUNT - 1;
  // In REWIND the delta is negated, so left (-1) raises the distance and moves older. The result
  // is clamped to 0..last: SAVE STATES selection 4 with +3 gives 7, or SLOT_COUNT-1 if that is
  // smaller.
  i64 next = was == OVERLAY_REWIND ? i64(menu.selection) - delta : i64(menu.selection) + delta;
  if (next > last) next = last;
  if (next < 0) next = 0;
  menu.selection = i32(next);
  return was;
}

int rewind_overlay_confirm() {
  if (menu.state == OVERLAY_REWIND) {
    // When a restore fails, the menu stays open on the same entry.
    if (ring->restore == nullptr || !ring->restore(menu.selection)) return 0;
    rewind_overlay_close();
    return 1;
  }
  if (menu.state == OVERLAY_SAVE_STATES) {
    // Slot numbers count from 1, while the selection counts from 0.
    const int slot = menu.selection + 1;
    if (!slot_table[menu.selection].exists) return 0;
    char path[SLOT_PATH_MAX];
    const char* name = slots_path(slot, "", path);
    // A null name means the path did not fit; it is reported, then the status shows LOAD FAILED.
    if (name == nullptr) path_report_too_long("[LOAD]", rewind_directory(), "native_save_N.bin");
    if (name == nullptr || !state_load_path(name)) {
      std::snprintf(menu.status, sizeof menu.status, "LOAD FAILED");
      return 0;
    }
    rewind_overlay_close();
    return 1;
  }
  return 0;
}

int slots_save_selected() {
  if (menu.state != OVERLAY_SAVE_STATES) return 0;
  const int slot = menu.selection + 1;
  char path[SLOT_PATH_MAX];
  const char* name = slots_path(slot, "", path);
  if (name == nullptr) path_report_too_long("[SAVE]", rewind_directory(), "native_save_N.bin");
  if (name == nullptr || !state_save_path(name)) {
    std::snprintf(menu.status, sizeof menu.status, "SAVE FAILED");
    return 0;
  }
  // The thumbnail is written only after the save succeeds.
  slots_write_thumbnail(slot);
  std::snprintf(menu.status, sizeof menu.status, "SLOT %d SAVED", slot);
  return 1;
}

int rewind_overlay_draw(const u32** out, int* width, int* height) {
  if (menu.state == OVERLAY_NONE) return 0;
  // The canvas is zeroed, which includes alpha, so in REWIND everything outside the panel stays
  // clear over the game picture.
  std::memset(canvas, 0, sizeof canvas);
  if (menu.state == OVERLAY_SAVE_STATES) draw_save_states();
  else draw_rewind();
  if (out != nullptr) *out = canvas;
  if (width != nullptr) *width = OVERLAY_WIDTH;
  if (height != nullptr) *height = OVERLAY_HEIGHT;
  return 1;
}

int overlay_selection() { return menu.selection; }
const char* overlay_status_text() { return menu.status; }

// ---- Modal loop ---------------------------------------------------------------

void overlay_handle_key(SDL_Keycode key, int repeat) {
  const overlay_state state = menu.state;
  if (state == OVERLAY_NONE) return;
  const int save_states = state == OVERLAY_SAVE_STATES;
  if (key == SDLK_ESCAPE || key == SDLK_F7 || key == SDLK_F8) {
    // Closing and confirming ignore key auto-repeat, while the arrows act on each repeat.
    if (!repeat) rewind_overlay_close();
  } else if (key == SDLK_LEFT) {
    act_direction(0);
  } else if (key == SDLK_RIGHT) {
    act_direction(1);
  } else if (key == SDLK_UP) {
    act_direction(2);
  } else if (key == SDLK_DOWN) {
    act_direction(3);
  } else if (key == SDLK_RETURN || key == SDLK_SPACE) {
    if (!repeat) confirm_from_loop();
  } else if (key == SDLK_s) {
    if (!repeat && save_states) slots_save_selected();
  }
}

void overlay_pad_begin(u32 mask) {
  // The current mask becomes the previous one, so buttons already held when a menu opens do not
  // count as presses.
  menu.pad_previous = mask;
  menu.held_directions = 0;
  menu.repeat_deadline = 0;
}

void overlay_pad_pass(u32 mask, u32 now_ms) {
  // Only new presses act, one action per pass, in the order B, A, X, then left, right, up and
  // down.
  const u32 newly = mask & ~menu.pad_previous;
  menu.pad_previous = mask;
  const int save_states = menu.state == OVERLAY_SAVE_STATES;
  if (menu.state != OVERLAY_NONE) {
    if (newly & OVERLAY_PAD_B) {
      rewind_overlay_close();
    } else if (newly & OVERLAY_PAD_A) {
      confirm_from_loop();
    } else if ((newly & OVERLAY_PAD_X) && save_states) {
      slots_save_selected();
    } else if (newly & OVERLAY_PAD_DPAD_LEFT) {
      act_direction(0);
    } else if (newly & OVERLAY_PAD_DPAD_RIGHT) {
      act_direction(1);
    } else if (newly & OVERLAY_PAD_DPAD_UP) {
      act_direction(2);
    } else if (newly & OVERLAY_PAD_DPAD_DOWN) {
      act_direction(3);
    }
  }
  // Hold-repeat over the set of held directions.
  const u32 held = mask & PAD_DIRECTIONS;
  // Any change in the held set restarts the timer with a 350 ms delay; after that, repeats come
  // every 90 ms.
  if (held != menu.held_directions) {
    menu.held_directions = held;
    menu.repeat_deadline = now_ms + 350;
  } else if (held != 0 && i32(now_ms - menu.repeat_deadline) >= 0) {
    if (menu.state != OVERLAY_NONE) {
      const int rewind = menu.state == OVERLAY_REWIND;
      if (held & OVERLAY_PAD_DPAD_LEFT) act_direction(0);
      else if (held & OVERLAY_PAD_DPAD_RIGHT) act_direction(1);
      else if (!rewind && (held & OVERLAY_PAD_DPAD_UP)) act_direction(2);
      else if (!rewind && (held & OVERLAY_PAD_DPAD_DOWN)) act_direction(3);
    }
    menu.repeat_deadline = now_ms + 90;
  }
}

void rewind_overlay_run(SDL_Renderer* renderer, SDL_Texture* game_texture, int* running, int turbo) {
  SDL_Texture* overlay =
      SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, OVERLAY_WIDTH, OVERLAY_HEIGHT);
  // Without a texture nothing can be shown, so the menu is closed and control returns at once.
  if (overlay == nullptr) {
    rewind_overlay_close();
    return;
  }
  SDL_SetTextureBlendMode(overlay, SDL_BLENDMODE_BLEND);
  const menu_area area = menu_area_of(renderer);
  // A window smaller than the canvas would squeeze its text past reading.
  front_end->window_begin(renderer, area.canvas.w, area.canvas.h, OVERLAY_WIDTH, OVERLAY_HEIGHT);
  // Real-time audio is off while the menu runs; the last line restores it according to turbo.
  audio_set_realtime(0);
  overlay_pad_begin(front_end->pad_buttons());

  while (*running) {
    SDL_Event event;
    // The loop waits up to 16 ms for one event, then drains any others before drawing.
    if (SDL_WaitEventTimeout(&event, 16)) {
      do {
        front_end->pad_event(&event);
        if (event.type == SDL_QUIT) *running = 0;
        else if (event.type == SDL_KEYDOWN) overlay_handle_key(event.key.keysym.sym, event.key.repeat != 0);
        if (!*running) break;
      } while (SDL_PollEvent(&event));
    }
    // The loop ends on a quit or when an action has closed the menu.
    if (!*running || menu.state == OVERLAY_NONE) break;
    overlay_pad_pass(front_end->pad_buttons(), SDL_GetTicks());

    const u32* pixels = nullptr;
    int w = 0, h = 0;
    if (!rewind_overlay_draw(&pixels, &w, &h)) break;
    SDL_UpdateTexture(overlay, nullptr, pixels, OVERLAY_WIDTH * 4);
    SDL_RenderClear(renderer);
    // The game frame is copied from the picture rectangle onto the whole target, and the canvas
    // goes into its fitted rectangle over it.
    if (game_texture != nullptr) SDL_RenderCopy(renderer, game_texture, &area.picture, nullptr);
    SDL_RenderCopy(renderer, overlay, nullptr, &area.canvas);
    SDL_RenderPresent(renderer);
  }

  SDL_DestroyTexture(overlay);
  front_end->window_end();
  // A quit leaves the loop with the menu still open; the program is ending,
  // but nothing should go on believing a menu is up.
  rewind_overlay_close();
  front_end->pad_drop_hotkeys();

  // Keys and buttons that closed the menu must not reach the game.
  while (*running) {
    SDL_PumpEvents();
    const u8* keys = SDL_GetKeyboardState(nullptr);
    const int key_held = key_down(keys, SDL_SCANCODE_RETURN) || key_down(keys, SDL_SCANCODE_SPACE) ||
                         key_down(keys, SDL_SCANCODE_S) || key_down(keys, SDL_SCANCODE_F7) ||
                         key_down(keys, SDL_SCANCODE_F8);
    if (!key_held && (front_end->pad_buttons() & MENU_CLOSING_BUTTONS) == 0) break;
    SDL_Event event;
    if (SDL_WaitEventTimeout(&event, 16)) {
      front_end->pad_event(&event);
      if (event.type == SDL_QUIT) *running = 0;
    }
  }
  // Real-time audio comes back on only when turbo is 0.
  audio_set_realtime(turbo == 0 ? 1 : 0);
}
