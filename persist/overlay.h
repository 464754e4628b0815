// The SAVE STATES and REWIND menus: modal screens drawn over the frozen game
// picture into a 640 x 448 ARGB canvas, and the drawing primitives they use
// (an 8 x 8 font for space to 'Z' and '|' with integer scaling, filled
// rectangles and one-pixel frames), which work on any ARGB pixel array and
// never write outside it.
//
// The front end opens a menu between host frames (`slots_overlay_open`,
// `rewind_overlay_open`) and, when it opened, runs it with
// `rewind_overlay_run`. While a menu runs no emulated frame runs and sound
// delivery is paused.
#pragma once

#include <SDL.h>

#include "base/types.h"

constexpr int OVERLAY_WIDTH = 640;
constexpr int OVERLAY_HEIGHT = 448;

enum overlay_state : int {
  OVERLAY_NONE = 0,
  OVERLAY_REWIND = 1,
  OVERLAY_SAVE_STATES = 2,
};

// What the REWIND menu reads from the rewind ring. Selections count back from
// the newest snapshot (0) to filled - 1. The defaults are the ring of
// persist/rewind.h; tests put a stand-in here.
struct overlay_ring_hooks {
  int (*filled)();                         // valid snapshots; 0 while rewind is off
  int (*interval)();                       // host frames per snapshot
  const u32* (*thumbnail)(int selection);  // 128 x 90 ARGB of that entry
  int (*restore)(int selection);           // 1 when the machine now holds that snapshot
};
// Null restores the defaults (the live ring).
void overlay_set_ring(const overlay_ring_hooks* hooks);

// Player 1's controller buttons as the menus read them, one bit each; the
// front end's pad layer reports the buttons held in this mask.
enum : u32 {
  OVERLAY_PAD_BACK = 1,
  OVERLAY_PAD_RIGHT_STICK = 2,
  OVERLAY_PAD_RIGHT_SHOULDER = 4,
  OVERLAY_PAD_DPAD_UP = 8,
  OVERLAY_PAD_DPAD_DOWN = 16,
  OVERLAY_PAD_DPAD_LEFT = 32,
  OVERLAY_PAD_DPAD_RIGHT = 64,
  OVERLAY_PAD_A = 128,
  OVERLAY_PAD_B = 256,
  OVERLAY_PAD_X = 512,
};

// What the modal loop needs of the front end: the size of the picture the
// menu is drawn over, the window grown for the canvas while a menu is open,
// and player 1's controller. The front end hands its own at start-up; until
// then (and after a null) the menu covers the renderer's whole output, the
// window stays as it is and no controller is read.
struct overlay_front_end {
  void (*picture_size)(int* width, int* height);  // the last frame's output; 0 x 0 when none
  void (*window_begin)(SDL_Renderer* renderer, i32 target_w, i32 target_h, i32 canvas_w, i32 canvas_h);
  void (*window_end)();
  u32 (*pad_buttons)();                       // OVERLAY_PAD_* bits held now
  void (*pad_event)(const SDL_Event* event);  // every event the loop takes
  void (*pad_drop_hotkeys)();                 // forgets the pad's quick save and load
};
void overlay_set_front_end(const overlay_front_end* front_end);

// ---- Drawing primitives -------------------------------------------------------

void overlay_draw_text(u32* canvas, int width, int height, int x, int y, const char* text, u32 argb, int scale);
void overlay_fill_rect(u32* canvas, int width, int height, int x, int y, int w, int h, u32 argb);
void overlay_frame_rect(u32* canvas, int width, int height, int x, int y, int w, int h, u32 argb);
// `src` (sw x sh) scaled to dw x dh at (x, y), nearest pixel, copied unchanged.
void overlay_blit_scaled(u32* canvas, int width, int height, int x, int y, int dw, int dh, const u32* src, int sw,
                         int sh);

// ---- Menu state ---------------------------------------------------------------

// SAVE STATES: only with no menu open; rescans the slots. 1 when opened.
int slots_overlay_open();
// REWIND: only with a ring holding at least two snapshots and no menu open.
int rewind_overlay_open();
overlay_state rewind_overlay_state();
void rewind_overlay_close();
// Moves the selection (REWIND by -delta, SAVE STATES by +delta), clamped, no
// wrapping. Returns the state as it was.
overlay_state rewind_overlay_move(int delta);
// REWIND: restores the selected snapshot. SAVE STATES: loads the selected
// slot when its file exists. 1 on success (the menu closes).
int rewind_overlay_confirm();
// SAVE STATES only: saves the selected slot and its thumbnail.
int slots_save_selected();
// Rebuilds the canvas; 0 with no menu open.
int rewind_overlay_draw(const u32** canvas, int* width, int* height);

int overlay_selection();
const char* overlay_status_text();

// ---- Modal loop ---------------------------------------------------------------

// One key-down event as the menu acts on it (repeat = the event is an
// auto-repeat).
void overlay_handle_key(SDL_Keycode key, int repeat);
// One pass of the controller rule: buttons newly pressed since the previous
// pass act, a held d-pad repeats after 350 ms and then every 90 ms.
void overlay_pad_pass(u32 mask, u32 now_ms);
// Starts the controller rule over with the buttons held now.
void overlay_pad_begin(u32 mask);
// The modal loop; clears *running on a quit event. turbo decides whether
// sound delivery resumes afterwards.
void rewind_overlay_run(SDL_Renderer* renderer, SDL_Texture* game_texture, int* running, int turbo);
