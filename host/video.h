// Video output: the host framebuffer the VDP's finished lines land in, the
// picture's output size and the renderer's logical size, the widescreen
// margins (extra columns left and right of the console picture, only for
// games whose profile can take them, in the modes it lists), and the
// optional custom-renderer interface through which a game adapter draws a
// picture of its own width.
//
// The picture logic lives in plain functions; SDL is touched only by
// video_apply_logical_size, video_toggle_fullscreen, video_debug_set_mode, the
// width negotiation and video_draw.
#pragma once

#include "base/types.h"
#include "game/adapter.h"
#include "machine/machine.h"

struct SDL_Renderer;
struct SDL_Window;
struct SDL_Texture;

constexpr i32 VIDEO_BUILTIN_STRIDE = 512;  // pixels per row of the built-in buffers
constexpr i32 VIDEO_ROWS = 480;            // rows of every framebuffer
constexpr i32 VIDEO_BASE_WIDTH = 320;
constexpr i32 VIDEO_BASE_HEIGHT = 224;
constexpr i32 VIDEO_WS_CELLS_MAX = 1024;  // widest margin request taken, in cells per side
constexpr int VIDEO_SCALE_MIN = 1;        // smallest and largest window scale (times 320 x 224)
constexpr int VIDEO_SCALE_MAX = 8;

// A window scale brought into VIDEO_SCALE_MIN..VIDEO_SCALE_MAX.
constexpr int video_clamp_scale(int scale) {
  return scale < VIDEO_SCALE_MIN ? VIDEO_SCALE_MIN : scale > VIDEO_SCALE_MAX ? VIDEO_SCALE_MAX : scale;
}

// The host's picture of the current frame.
struct video_framebuffer_record {
  i32 stride;          // pixels per row of both buffers
  u32* pixels;         // ARGB rows written by the line sink; row r starts at r * stride
  u32* colour_pixels;  // same shape; the colour-model pass writes here
  i32 out_width;       // width of the last frame's lines (margins included)
  i32 out_height;      // height of the last frame (set by the host loop after each tick)
};
extern video_framebuffer_record video_framebuffer;

// Operations of an adapter's own picture renderer (game_spec.custom_renderer).
// post_line and render_line may be absent.
struct custom_renderer {
  int (*set_mode)(const char* mode);  // non-zero when accepted
  int (*is_active)();                 // non-zero while it draws its own picture
  int (*desired_width)(int output_width, int output_height, int base_width, int base_height);
  void (*convert_line)(machine_state* machine, u32 row, const u32* source, u32 count, u32* destination,
                       int custom_width);
  void (*post_line)(machine_state* machine, u32 row, u32* destination, int out_width);
  void (*render_line)(machine_state* machine, u32 row, u32 width, u32* destination, int custom_width,
                      machine_fetch_fn fetch, line_request* request);
};

// ---- Frame width ------------------------------------------------------------------
// The widescreen margin of the current frame is the core's `widescreen_margin`,
// so a rollback load restores it with the scheduling state; the request, the
// cells and the margin switches are this module's own (host/video_internal.h).

// Width negotiated with the custom renderer for this frame, 0 = none; the
// frame loop takes it as the frame's output width.
extern i32 custom_width;

// ---- What start-up hands over ----------------------------------------------------

// The present renderer, the variable holding the streaming texture (the
// negotiation may replace the texture) and whether the whole texture is
// uploaded each frame (its scale mode is not nearest).
void video_publish_present(SDL_Renderer* renderer, SDL_Texture** texture, int texture_upload_whole);
// Interlace display mode: 0 tv (a 448-line frame shows at 224), 1 raw.
void video_set_interlace_raw(int raw);

// ---- Line output ------------------------------------------------------------------

// The line sink of the session hooks: row `row` of the frame, `count` ARGB pixels.
void video_line_sink(void* user, u32 row, const u32* pixels, u32 count);
// The custom renderer's deferred line pair handed to the frame loop.
int video_custom_line_available(void* user);
void video_custom_render_line(void* user, machine_state* machine, u32 row, u32 width, machine_fetch_fn fetch,
                              line_request* request);
// Where the frame loop composes row `row` for the sink: the frame buffer's
// row, or null (past the last row, or while a custom width converts lines).
u32* video_line_target(void* user, u32 row);
// The line_renderer_ops record made of the three above.
extern const line_renderer_ops video_line_ops;

// ---- Per frame ----------------------------------------------------------------------

// Per-frame reset run by both begin hooks: negotiates the custom width,
// decides the widescreen margin and sets the VDP's display switches.
void video_begin_frame();
void video_custom_negotiate_width();

// Whether the widescreen picture applies at all: no custom width, the
// request stands and the profile is widescreen-capable.
int video_widescreen_active(const game_profile_record* profile);
// The margin in pixels per side the profile and the game's state allow,
// assuming video_widescreen_active: cells (capped by the profile) x 8, or 0
// when the game mode or the profile's gate bytes refuse it.
u32 video_widescreen_margin_for(const game_profile_record* profile, i32 cells, u8 (*peek8)(u32 address),
                                u16 (*peek16)(u32 address));

// ---- Logical size -------------------------------------------------------------------

// The logical size the current picture wants.
void video_logical_size(i32* width, i32* height);
// Sets the renderer's logical size unless renderer and size equal the last
// successful call.
void video_apply_logical_size(SDL_Renderer* renderer);
// Forgets the logical-size cache (after the renderer is destroyed).
void video_forget_logical_size();

// ---- Fullscreen ---------------------------------------------------------------------

// Windowed -> fullscreen (exclusive when `exclusive`, else desktop) or back,
// then the logical size. Going back sets the window's windowed size again.
void video_toggle_fullscreen(SDL_Window* window, SDL_Renderer* renderer, int exclusive);

// ---- Window size ----------------------------------------------------------------------

// The starting window at `scale` (clamped to 1..8): the 320 x 224 picture times
// the scale, made 16:9 when the adapter's renderer is active or widescreen
// margins apply. Returns its label, "4:3" or "16:9 widescreen".
const char* video_window_size(int scale, i32* width, i32* height);
// The largest scale from `asked` (clamped to 1..8) down to 1 whose window,
// with `frame_w` x `frame_h` of decorations around it, fits a usable desktop
// area of `usable_w` x `usable_h`; 1 when none does.
int video_fit_window_scale(int asked, i32 usable_w, i32 usable_h, i32 frame_w, i32 frame_h);

// The window size, at least `window_w` x `window_h`, at which a menu canvas of
// `canvas_w` x `canvas_h` pixels drawn into `target_w` x `target_h` logical
// units of a `logical_w` x `logical_h` picture reaches the screen at one
// canvas pixel per pixel or more (the renderer scales the logical picture to
// fit the window), so that its 8 x 8 text stays readable.
void video_menu_window_size(i32 window_w, i32 window_h, i32 logical_w, i32 logical_h, i32 target_w, i32 target_h,
                            i32 canvas_w, i32 canvas_h, i32* out_w, i32* out_h);
// While a menu is open: a window too small for the canvas grows to that size
// (and may not be made smaller), kept inside the desktop's usable area; a
// fullscreen or maximised window is left as it is. `end` gives back the size
// and place the window had.
void video_menu_window_begin(SDL_Renderer* renderer, i32 target_w, i32 target_h, i32 canvas_w, i32 canvas_h);
void video_menu_window_end();

// ---- Configuration and the debug server ------------------------------------------

// Start-up configuration of the widescreen state from the settings' widescreen
// flag and cells, then GENESIS_WIDESCREEN, GENESIS_WIDESCREEN_COLUMNS,
// GENESIS_WS_BGDIAG and GENESIS_WS_BARS.
void video_widescreen_configure(int settings_widescreen, i32 settings_cells);
void video_set_widescreen_request(int on);
// 1 done, 0 refused.
int video_debug_set_mode(const char* mode, i32 width, i32 height);

// ---- Presentation and shutdown ---------------------------------------------------

// The picture that goes to the screen: the framebuffer, or its colour-model
// copy (converted here) when a colour model is on.
const u32* video_present_source();
// Logical size, clear, texture upload from `source` (the whole texture when
// it is uploaded whole, else the output rectangle) and the copy onto the
// logical area; the caller presents.
void video_draw(SDL_Renderer* renderer, SDL_Texture* texture, const u32* source);
// Frees buffers grown by the negotiation and returns to the built-in ones.
void video_shutdown();
// Start values of all video state (the built-in buffers are kept).
void video_reset();
