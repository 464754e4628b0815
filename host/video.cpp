/*
 * Keeps the host's picture of each frame and everything that sizes it. Finished lines reach the
 * framebuffer through the line sink, the composing target or the custom renderer's line pair.
 * video_begin_frame runs once per frame before any line: it negotiates custom_width, decides the
 * widescreen margin and pushes the VDP switches, so the line paths and video_logical_size see that
 * frame's width. video_publish_present must come before negotiation can succeed, because the
 * renderer and texture it stores are what the buffers grow against. video_reset returns every
 * piece of this shared state to its start.
 */
#include "host/video.h"

#include <SDL.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/glue_peek.h"
#include "core/glue_state.h"
#include "host/screen.h"
#include "host/video_internal.h"
#include "machine/machine_state.h"
#include "machine/vdp_render.h"

namespace {

// Static 512 x 480 buffers used until a negotiated width exceeds 512; pointer comparison against
// them decides what free_grown_buffers may release.
u32 builtin_pixels[VIDEO_BUILTIN_STRIDE * VIDEO_ROWS];
u32 builtin_colour_pixels[VIDEO_BUILTIN_STRIDE * VIDEO_ROWS];

// Null until video_publish_present; while either is null, negotiation never sets a custom width.
SDL_Renderer* present_renderer = nullptr;
SDL_Texture** present_texture = nullptr;
// Also picks the scale mode of a grown texture: linear when non-zero, nearest otherwise.
int upload_whole = 0;
int interlace_raw = 0;

// The last successful logical-size call.
bool logical_cached = false;
// Compared, with the size, by video_apply_logical_size to skip repeated calls.
SDL_Renderer* logical_renderer = nullptr;
i32 logical_width = 0;
i32 logical_height = 0;

// The window's size when it last went fullscreen (0 = never).
i32 windowed_width = 0;
i32 windowed_height = 0;

// Null when the adapter has no renderer of its own; every caller checks before use.
const custom_renderer* the_custom_renderer() { return adapter_spec->custom_renderer; }

// Multiplies in size_t so the offset cannot overflow i32 at any stride; row 479 at stride 512
// starts at pixel 245248.
inline u32* row_pointer(u32 row) {
  return video_framebuffer.pixels + static_cast<size_t>(row) * static_cast<size_t>(video_framebuffer.stride);
}

// Cells per side as the margin and canvas arithmetic may use them.
inline i32 usable_cells(i32 cells) {
  // Negative counts become 0 and counts above 1024 become 1024, so the canvas width (cells + 20) *
  // 16 stays at most 16704.
  if (cells < 0) return 0;
  return cells > VIDEO_WS_CELLS_MAX ? VIDEO_WS_CELLS_MAX : cells;
}

// Decimal value of an environment text, 0 when absent, empty or not a number;
// large values saturate instead of overflowing.
long env_decimal(const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  // strtol stops at the first non-digit, so "12px" gives 12, and it returns LONG_MAX or LONG_MIN
  // on overflow.
  return std::strtol(text, nullptr, 10);
}

// Frees only heap buffers, never the static ones, then points both back to the built-in pair at
// stride 512; the texture is left to its owner.
void free_grown_buffers() {
  if (video_framebuffer.pixels != builtin_pixels) std::free(video_framebuffer.pixels);
  if (video_framebuffer.colour_pixels != builtin_colour_pixels) std::free(video_framebuffer.colour_pixels);
  video_framebuffer.pixels = builtin_pixels;
  video_framebuffer.colour_pixels = builtin_colour_pixels;
  video_framebuffer.stride = VIDEO_BUILTIN_STRIDE;
}

// Grows both buffers and the streaming texture to `width` pixels per row.
// Returns false (and leaves the old ones in place) when any of them fails.
bool grow_buffers(i32 width, const custom_renderer* renderer) {
  // All three new objects are made before anything old is released, so a failure leaves the old
  // buffers, stride and texture untouched. calloc zero-fills the rows.
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(VIDEO_ROWS);
  u32* pixels = static_cast<u32*>(std::calloc(count, sizeof(u32)));
  u32* colour = static_cast<u32*>(std::calloc(count, sizeof(u32)));
  SDL_Texture* texture = nullptr;
  if (pixels != nullptr && colour != nullptr)
    texture =
        SDL_CreateTexture(present_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, width, VIDEO_ROWS);
  if (pixels == nullptr || colour == nullptr || texture == nullptr) {
    std::free(pixels);
    std::free(colour);
    if (texture != nullptr) SDL_DestroyTexture(texture);
    // A failed grow also switches the adapter's renderer off, so it does not keep drawing at a
    // width the host could not provide.
    if (renderer->set_mode != nullptr) renderer->set_mode("off");
    std::fprintf(stderr, "[VIDEO] custom framebuffer allocation failed (%d pixels): %s\n", width, SDL_GetError());
    return false;
  }
  SDL_SetTextureScaleMode(texture, upload_whole ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
  // The old texture goes only once the new one exists, and the write through the pointer hands the
  // new texture to whoever holds that variable.
  if (*present_texture != nullptr) SDL_DestroyTexture(*present_texture);
  *present_texture = texture;
  if (video_framebuffer.pixels != builtin_pixels) std::free(video_framebuffer.pixels);
  if (video_framebuffer.colour_pixels != builtin_colour_pixels) std::free(video_framebuffer.colour_pixels);
  video_framebuffer.pixels = pixels;
  video_framebuffer.colour_pixels = colour;
  video_framebuffer.stride = width;
  return true;
}

}  // namespace

// Starts on the built-in buffers with a 320 x 224 output size.
video_framebuffer_record video_framebuffer = {VIDEO_BUILTIN_STRIDE, builtin_pixels, builtin_colour_pixels,
                                              VIDEO_BASE_WIDTH, VIDEO_BASE_HEIGHT};

namespace {

constexpr i32 WIDESCREEN_CELLS_DEFAULT = 8;
// Start state that video_reset restores: no request, 8 cells per side and black bars.
constexpr video_state_internal VIDEO_INTERNAL_START = {.widescreen_request = 0,
                                                       .widescreen_cells = WIDESCREEN_CELLS_DEFAULT,
                                                       .widescreen_bars_black = 1,
                                                       .plane_b_diag = 0,
                                                       .widescreen_prev_margin = 0};

}  // namespace

video_state_internal video_internal = VIDEO_INTERNAL_START;
i32 custom_width = 0;

// The line-rendering hooks given to the frame loop.
const line_renderer_ops video_line_ops = {video_custom_line_available, video_custom_render_line, video_line_target};

void video_publish_present(SDL_Renderer* renderer, SDL_Texture** texture, int texture_upload_whole) {
  present_renderer = renderer;
  present_texture = texture;
  upload_whole = texture_upload_whole != 0 ? 1 : 0;
}

void video_set_interlace_raw(int raw) { interlace_raw = raw != 0 ? 1 : 0; }

// ---- Line output ----------------------------------------------------------------

void video_line_sink(void*, u32 row, const u32* pixels, u32 count) {
  // out_width is set before the row check, so even a row past the end updates it; a negotiated
  // custom width takes precedence over the line's own count.
  video_framebuffer.out_width = custom_width != 0 ? custom_width : static_cast<i32>(count);
  if (row >= static_cast<u32>(VIDEO_ROWS)) return;
  u32* destination = row_pointer(row);
  const custom_renderer* renderer = the_custom_renderer();
  // With a custom width the adapter converts the line into the row; otherwise the line is copied,
  // clipped to the stride, so 600 pixels at stride 512 copy 512.
  if (custom_width != 0 && renderer != nullptr && renderer->convert_line != nullptr) {
    renderer->convert_line(&machine, row, pixels, count, destination, custom_width);
  } else if (pixels != destination) {  // a row composed in place (video_line_target) is there already
    const u32 stride = static_cast<u32>(video_framebuffer.stride);
    std::memcpy(destination, pixels, (count < stride ? count : stride) * sizeof(u32));
  }
  // post_line runs after either path, on the finished row.
  if (renderer != nullptr && renderer->post_line != nullptr)
    renderer->post_line(&machine, row, destination, video_framebuffer.out_width);
}

u32* video_line_target(void*, u32 row) {
  // A converted line needs its source apart from the row; the row must
  // hold the widest line.
  if (row >= static_cast<u32>(VIDEO_ROWS) || custom_width != 0) return nullptr;
  if (video_framebuffer.stride < static_cast<i32>(MACHINE_LINE_BUFFER)) return nullptr;
  return row_pointer(row);
}

// Non-zero only in frames where a width was negotiated and the adapter draws lines itself.
int video_custom_line_available(void*) {
  const custom_renderer* renderer = the_custom_renderer();
  return custom_width != 0 && renderer != nullptr && renderer->render_line != nullptr ? 1 : 0;
}

void video_custom_render_line(void*, machine_state* machine_record, u32 row, u32 width, machine_fetch_fn fetch,
                              line_request* request) {
  // Same width bookkeeping as the sink, but always the custom width.
  video_framebuffer.out_width = custom_width;
  if (row >= static_cast<u32>(VIDEO_ROWS)) return;
  const custom_renderer* renderer = the_custom_renderer();
  if (renderer == nullptr || renderer->render_line == nullptr) return;
  u32* destination = row_pointer(row);
  renderer->render_line(machine_record, row, width, destination, custom_width, fetch, request);
  if (renderer->post_line != nullptr) renderer->post_line(machine_record, row, destination, custom_width);
}

// ---- Per frame ------------------------------------------------------------------

int video_widescreen_active(const game_profile_record* profile) {
  // A negotiated custom width excludes margins, so only one of the two pictures is active in a
  // frame.
  return custom_width == 0 && video_internal.widescreen_request != 0 && profile->widescreen_capable != 0 ? 1 : 0;
}

u32 video_widescreen_margin_for(const game_profile_record* profile, i32 cells, u8 (*peek8)(u32 address),
                                u16 (*peek16)(u32 address)) {
  // Clamped to 0..1024, then lowered to the profile's cap when one is set: 8 cells with a cap of 6
  // give 6.
  cells = usable_cells(cells);
  if (profile->widescreen_max_cells > 0 && cells > profile->widescreen_max_cells) cells = profile->widescreen_max_cells;
  // With a mode address, the current game mode must be in widescreen_modes, or in gameplay_modes
  // when that list is empty, whenever adapter_mode_list_count reports a non-zero count.
  if (profile->game_mode_addr != 0) {
    const u8* list = profile->widescreen_modes;
    i32 count = profile->widescreen_mode_count;
    if (count == 0) {
      list = profile->gameplay_modes;
      count = profile->gameplay_mode_count;
    }
    if (adapter_mode_list_count(count) != 0 && !adapter_mode_in_list(list, count, peek8(profile->game_mode_addr)))
      return 0;
  }
  // The enable byte must be non-zero and the block word zero; either gate alone refuses the
  // margin.
  if (profile->widescreen_enable_addr != 0 && peek8(profile->widescreen_enable_addr) == 0) return 0;
  if (profile->widescreen_block_addr != 0 && peek16(profile->widescreen_block_addr) != 0) return 0;
  // Pixels per side: 8 cells give 64.
  return static_cast<u32>(cells) * 8u;
}

void video_begin_frame() {
  // Runs first so video_widescreen_active sees this frame's custom_width.
  video_custom_negotiate_width();
  const game_profile_record* profile = adapter_profile;
  u32 margin = 0;
  i32 min_width = 0;
  if (video_widescreen_active(profile)) {
    margin = video_widescreen_margin_for(profile, video_internal.widescreen_cells, glue_peek8, glue_peek16);
    // The uncapped cells: a capped or refused margin still gives lines of the
    // full canvas width, padded by the renderer.
    min_width = (usable_cells(video_internal.widescreen_cells) + 20) * 16;
  }
  // The switches are set every frame, including to 0, so nothing from the previous frame carries
  // over.
  vdp_set_widescreen_margin(static_cast<i32>(margin));
  vdp_set_plane_b_diag(video_internal.plane_b_diag);
  vdp_set_min_output_width(min_width);
  vdp_set_black_margins(video_internal.widescreen_bars_black);
  // The core's copy, which a rollback load restores.
  widescreen_margin = margin;
  // Writes the margin into game memory when the profile names an address; the started byte is set
  // only on a change from no margin to some.
  if (profile->widescreen_margin_addr != 0) glue_poke16(profile->widescreen_margin_addr, static_cast<u16>(margin));
  if (margin > 0 && video_internal.widescreen_prev_margin == 0 && profile->widescreen_started_addr != 0)
    glue_poke8(profile->widescreen_started_addr, 1);
  video_internal.widescreen_prev_margin = margin;
}

void video_custom_negotiate_width() {
  // Cleared each frame; every early return below leaves the frame without a custom width.
  custom_width = 0;
  const custom_renderer* renderer = the_custom_renderer();
  if (renderer == nullptr || renderer->is_active == nullptr || renderer->is_active() == 0) return;
  const bool have_present = present_renderer != nullptr && present_texture != nullptr;
  int output_width = 0;
  int output_height = 0;
  // A failed size query hands 0 x 0 to desired_width instead of stale values.
  if (have_present && SDL_GetRendererOutputSize(present_renderer, &output_width, &output_height) != 0) {
    output_width = 0;
    output_height = 0;
  }
  i32 w = renderer->desired_width != nullptr
              ? renderer->desired_width(output_width, output_height, VIDEO_BASE_WIDTH, VIDEO_BASE_HEIGHT)
              : 0;
  // A desired width below 320, or no published renderer and texture, means no custom width.
  if (!have_present || w < VIDEO_BASE_WIDTH) return;
  SDL_RendererInfo info;
  // Bounded by the renderer's texture limit, then by GENESIS_FORCE_MAX_TEXTURE_W when it is lower:
  // desired 4000, limit 4096, forced 2048 give 2048.
  if (SDL_GetRendererInfo(present_renderer, &info) == 0 && info.max_texture_width > 0 && w > info.max_texture_width)
    w = info.max_texture_width;
  const long forced = env_decimal(std::getenv("GENESIS_FORCE_MAX_TEXTURE_W"));
  if (forced > 0 && forced < w) w = static_cast<i32>(forced);
  if (w < VIDEO_BASE_WIDTH) return;
  // Buffers only grow; a narrower width reuses the wider stride until reset or shutdown. A failed
  // grow leaves custom_width 0.
  if (w > video_framebuffer.stride && !grow_buffers(w, renderer)) return;
  custom_width = w;
}

// ---- Logical size -----------------------------------------------------------------

void video_logical_size(i32* width, i32* height) {
  // Widescreen uses the uncapped cells at 16:9: 8 cells give 448 x 252.
  if (video_widescreen_active(adapter_profile)) {
    *width = (usable_cells(video_internal.widescreen_cells) + 20) * 16;
    *height = *width * 9 / 16;
    return;
  }
  *width = video_framebuffer.out_width;
  *height = video_framebuffer.out_height;
  // In tv interlace mode a frame taller than 240 shows at half height, rounded up: 448 gives 224,
  // 449 gives 225.
  if (*height > 240 && interlace_raw == 0) *height = (*height + 1) / 2;
}

void video_apply_logical_size(SDL_Renderer* renderer) {
  i32 width = 0;
  i32 height = 0;
  video_logical_size(&width, &height);
  // A failed SDL call leaves the cache as it was, so the next call tries again.
  if (logical_cached && renderer == logical_renderer && width == logical_width && height == logical_height) return;
  if (renderer == nullptr || SDL_RenderSetLogicalSize(renderer, width, height) != 0) return;
  logical_cached = true;
  logical_renderer = renderer;
  logical_width = width;
  logical_height = height;
}

void video_forget_logical_size() {
  logical_cached = false;
  logical_renderer = nullptr;
  logical_width = 0;
  logical_height = 0;
}

// ---- Fullscreen -------------------------------------------------------------------

void video_toggle_fullscreen(SDL_Window* window, SDL_Renderer* renderer, int exclusive) {
  if (window == nullptr) return;
  // The window's current flags decide the direction of the toggle.
  if ((SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0) {
    SDL_SetWindowFullscreen(window, 0);
    // Where no window manager restores the window (a bare X server, the dummy
    // driver), SDL goes on taking the fullscreen size for the window's, and
    // the renderer keeps that size's viewport and scale: the picture and the
    // menus would be drawn zoomed into one corner of the real window. Setting
    // the windowed size again puts SDL's size, viewport and scale right; where
    // a window manager has already restored it nothing changes.
    if (windowed_width > 0 && windowed_height > 0) SDL_SetWindowSize(window, windowed_width, windowed_height);
  } else {
    // Remembered only when entering fullscreen, for the way back.
    SDL_GetWindowSize(window, &windowed_width, &windowed_height);
    SDL_SetWindowFullscreen(window, exclusive != 0 ? SDL_WINDOW_FULLSCREEN : SDL_WINDOW_FULLSCREEN_DESKTOP);
  }
  // The cache may make this a no-op when nothing changed.
  video_apply_logical_size(renderer);
}

// ---- Window size -------------------------------------------------------------------------

const char* video_window_size(int scale, i32* width, i32* height) {
  // An active adapter renderer makes the window 16:9 from its height, rounded to nearest: scale 3
  // gives 672 high and (10752 + 4) / 9 = 1195 wide.
  scale = video_clamp_scale(scale);
  *width = VIDEO_BASE_WIDTH * scale;
  *height = VIDEO_BASE_HEIGHT * scale;
  const custom_renderer* custom = the_custom_renderer();
  if (custom != nullptr && custom->is_active != nullptr && custom->is_active() != 0) {
    *width = (16 * *height + 4) / 9;
    return "16:9 widescreen";
  }
  // The margin branch uses the configured cells: 8 cells at scale 2 give 896 x 504.
  if (video_internal.widescreen_request != 0 && adapter_profile->widescreen_capable != 0 && custom_width == 0) {
    *width = (video_internal.widescreen_cells + 20) * 16 * scale;
    *height = *width * 9 / 16;
    return "16:9 widescreen";
  }
  return "4:3";
}

int video_fit_window_scale(int asked, i32 usable_w, i32 usable_h, i32 frame_w, i32 frame_h) {
  int scale = video_clamp_scale(asked);
  // Tries scales downward and stops at the first that fits; reaching 1 returns 1 without testing
  // it. The sums use i64 so large sizes cannot overflow.
  for (; scale > VIDEO_SCALE_MIN; --scale) {
    i32 w = 0;
    i32 h = 0;
    video_window_size(scale, &w, &h);
    if (i64(w) + frame_w <= usable_w && i64(h) + frame_h <= usable_h) break;
  }
  return scale;
}

void video_menu_window_size(i32 window_w, i32 window_h, i32 logical_w, i32 logical_h, i32 target_w, i32 target_h,
                            i32 canvas_w, i32 canvas_h, i32* out_w, i32* out_h) {
  *out_w = window_w;
  *out_h = window_h;
  // Any non-positive size leaves the window size as given.
  if (logical_w <= 0 || logical_h <= 0 || target_w <= 0 || target_h <= 0 || canvas_w <= 0 || canvas_h <= 0) return;
  // The renderer scales logical units by min(window_w / logical_w, window_h /
  // logical_h); the canvas needs a scale of canvas / target on both axes, so
  // the larger of the two ratios counts.
  i64 num = canvas_w;
  i64 den = target_w;
  // Cross-multiplication picks the larger of canvas_w / target_w and canvas_h / target_h without
  // division: a 320 x 240 canvas in 160 x 120 units gives 2 on both axes, so the width ratio is
  // kept.
  if (i64(canvas_h) * target_w > i64(canvas_w) * target_h) {
    num = canvas_h;
    den = target_h;
  }
  // Rounded up, so 320 x 224 logical at ratio 2 needs 640 x 448; each side is capped at 65535.
  const i64 need_w = (i64(logical_w) * num + den - 1) / den;
  const i64 need_h = (i64(logical_h) * num + den - 1) / den;
  if (need_w > *out_w) *out_w = i32(need_w < 65535 ? need_w : 65535);
  if (need_h > *out_h) *out_h = i32(need_h < 65535 ? need_h : 65535);
}

namespace {

// The window a menu grew, with the size, place and minimum it had before.
struct menu_window_record {
  SDL_Window* window;  // null: nothing to give back
  // Size and position before growth, in window units.
  int w, h, x, y;
  // The minimum size before growth, restored by end.
  int min_w, min_h;
  // Non-zero only when begin moved the window, so end restores the position only then.
  int moved;
};
menu_window_record menu_window;

}  // namespace

void video_menu_window_begin(SDL_Renderer* renderer, i32 target_w, i32 target_h, i32 canvas_w, i32 canvas_h) {
  // Cleared first, so any early return leaves end nothing to undo.
  menu_window = menu_window_record{};
  SDL_Window* window = renderer != nullptr ? SDL_RenderGetWindow(renderer) : nullptr;
  if (window == nullptr) return;
  if ((SDL_GetWindowFlags(window) & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_MAXIMIZED)) != 0) return;
  int lw = 0, lh = 0, pw = 0, ph = 0, w = 0, h = 0;
  SDL_RenderGetLogicalSize(renderer, &lw, &lh);
  SDL_GetWindowSize(window, &w, &h);
  // Output pixels and window units differ on high-density displays; without a valid size of both
  // nothing is changed.
  if (SDL_GetRendererOutputSize(renderer, &pw, &ph) != 0 || pw <= 0 || ph <= 0 || w <= 0 || h <= 0) return;
  // The scale works on output pixels; the window's size is in its own units
  // (the same unless the display is high-density).
  i32 need_pw = 0, need_ph = 0;
  video_menu_window_size(pw, ph, lw, lh, target_w, target_h, canvas_w, canvas_h, &need_pw, &need_ph);
  // Large enough already: the record stays empty.
  if (need_pw == pw && need_ph == ph) return;
  // Pixels back to window units, rounded up: needing 1280 pixels where 2560 pixels span 1280 units
  // gives 640.
  const int nw = int((i64(need_pw) * w + pw - 1) / pw);
  const int nh = int((i64(need_ph) * h + ph - 1) / ph);
  menu_window.window = window;
  menu_window.w = w;
  menu_window.h = h;
  SDL_GetWindowPosition(window, &menu_window.x, &menu_window.y);
  SDL_GetWindowMinimumSize(window, &menu_window.min_w, &menu_window.min_h);
  // The minimum is raised so the window cannot be shrunk below the canvas while the menu is open.
  SDL_SetWindowMinimumSize(window, nw, nh);
  SDL_SetWindowSize(window, nw, nh);
  // Growing from the top-left corner must not push the window off the desktop.
  SDL_Rect usable{};
  const int display = SDL_GetWindowDisplayIndex(window);
  if (display < 0 || SDL_GetDisplayUsableBounds(display, &usable) != 0) return;
  int x = menu_window.x, y = menu_window.y;
  // Right and bottom are clamped before left and top, so a window larger than the usable area ends
  // at its top-left corner.
  if (x + nw > usable.x + usable.w) x = usable.x + usable.w - nw;
  if (y + nh > usable.y + usable.h) y = usable.y + usable.h - nh;
  if (x < usable.x) x = usable.x;
  if (y < usable.y) y = usable.y;
  if (x == menu_window.x && y == menu_window.y) return;
  SDL_SetWindowPosition(window, x, y);
  menu_window.moved = 1;
}

void video_menu_window_end() {
  SDL_Window* window = menu_window.window;
  if (window == nullptr) return;
  // A stored minimum of 0 or less becomes 1.
  SDL_SetWindowMinimumSize(window, menu_window.min_w > 0 ? menu_window.min_w : 1,
                           menu_window.min_h > 0 ? menu_window.min_h : 1);
  SDL_SetWindowSize(window, menu_window.w, menu_window.h);
  if (menu_window.moved) SDL_SetWindowPosition(window, menu_window.x, menu_window.y);
  // Cleared so a second end does nothing.
  menu_window = menu_window_record{};
}

// ---- Configuration and the debug server ---------------------------------------------

void video_widescreen_configure(int settings_widescreen, i32 settings_cells) {
  video_state_internal& ws = video_internal;
  // Settings can only turn the request on; cells are taken only when positive.
  if (settings_widescreen != 0) ws.widescreen_request = 1;
  if (settings_cells > 0) ws.widescreen_cells = usable_cells(settings_cells);

  // GENESIS_WIDESCREEN can only turn the request on.
  const char* on = std::getenv("GENESIS_WIDESCREEN");
  if (on != nullptr && on[0] != '\0') {
    // Accepted: a first character from "1TtYy", or "on" in any case. A non-empty value still has a
    // second character, if only the terminator.
    const bool yes = std::strchr("1TtYy", on[0]) != nullptr;
    const bool on_word = std::tolower(static_cast<unsigned char>(on[0])) == 'o' &&
                         std::tolower(static_cast<unsigned char>(on[1])) == 'n';
    if (yes || on_word) ws.widescreen_request = 1;
  }

  const long columns = env_decimal(std::getenv("GENESIS_WIDESCREEN_COLUMNS"));
  // Positive values override the settings' cells, capped at 1024; zero, negative or non-numbers
  // leave them.
  if (columns > 0) ws.widescreen_cells = columns > VIDEO_WS_CELLS_MAX ? VIDEO_WS_CELLS_MAX : static_cast<i32>(columns);

  const char* diag = std::getenv("GENESIS_WS_BGDIAG");
  // Any non-empty value not starting with '0' turns it on; otherwise it is turned off on every
  // call.
  if (diag != nullptr && diag[0] != '\0' && diag[0] != '0') {
    ws.plane_b_diag = 1;
    std::fprintf(stderr, "[VIDEO-WIDESCREEN] Plane B diagnostic ON (constant hscroll + wrap marker)\n");
  } else {
    ws.plane_b_diag = 0;
  }

  const char* bars = std::getenv("GENESIS_WS_BARS");
  if (bars != nullptr && bars[0] != '\0') {
    // An unknown value leaves the current bar setting.
    if (std::strcmp(bars, "black") == 0) ws.widescreen_bars_black = 1;
    else if (std::strcmp(bars, "backdrop") == 0) ws.widescreen_bars_black = 0;
    else
      std::fprintf(stderr, "[VIDEO-WIDESCREEN] unknown GENESIS_WS_BARS=%s (use black|backdrop); using black\n", bars);
  }

  if (ws.widescreen_request != 0)
    std::fprintf(stderr,
                 "[VIDEO-WIDESCREEN] requested ON (%d cells/side, %s bars); 16:9 window always (gameplay widened, "
                 "other screens pillarboxed); content widening active only for widescreen-capable games in "
                 "gameplay modes\n",
                 ws.widescreen_cells, ws.widescreen_bars_black != 0 ? "black" : "backdrop");
}

void video_set_widescreen_request(int on) { video_internal.widescreen_request = on != 0 ? 1 : 0; }

// Refused without an adapter renderer or a published present renderer, for sizes outside 0..65535,
// or when only one of width and height is zero. An empty mode skips set_mode, and a mode it
// rejects refuses the whole call.
int video_debug_set_mode(const char* mode, i32 width, i32 height) {
  const custom_renderer* renderer = the_custom_renderer();
  if (renderer == nullptr || present_renderer == nullptr) return 0;
  if (width < 0 || width > 65535 || height < 0 || height > 65535) return 0;
  if ((width == 0) != (height == 0)) return 0;
  if (mode != nullptr && mode[0] != '\0' && (renderer->set_mode == nullptr || renderer->set_mode(mode) == 0)) return 0;
  if (width != 0) {
    SDL_Window* window = SDL_RenderGetWindow(present_renderer);
    if (window != nullptr) SDL_SetWindowSize(window, width, height);
  }
  // Success always turns the widescreen request off.
  video_internal.widescreen_request = 0;
  return 1;
}

// ---- Presentation and shutdown -------------------------------------------------------

namespace {

// The output rectangle, bounded by the buffers.
void output_rect(i32* width, i32* height) {
  // The last frame's size, clamped to the stride and 480 rows, with negatives made 0.
  i32 w = video_framebuffer.out_width;
  i32 h = video_framebuffer.out_height;
  if (w > video_framebuffer.stride) w = video_framebuffer.stride;
  if (h > VIDEO_ROWS) h = VIDEO_ROWS;
  *width = w > 0 ? w : 0;
  *height = h > 0 ? h : 0;
}

}  // namespace

const u32* video_present_source() {
  // With a colour model on, the output rectangle is converted through the lookup table into
  // colour_pixels, which are returned instead.
  if (screen_model_on == 0) return video_framebuffer.pixels;
  i32 w = 0;
  i32 h = 0;
  output_rect(&w, &h);
  screen_apply_lut(screen_lut, video_framebuffer.pixels, video_framebuffer.colour_pixels, w, h,
                   video_framebuffer.stride);
  return video_framebuffer.colour_pixels;
}

void video_draw(SDL_Renderer* renderer, SDL_Texture* texture, const u32* source) {
  video_apply_logical_size(renderer);
  SDL_RenderClear(renderer);
  i32 w = 0;
  i32 h = 0;
  output_rect(&w, &h);
  // Bytes per source row: stride pixels of 4 bytes each.
  const int pitch = video_framebuffer.stride * 4;
  // Whole uploads send the entire texture; otherwise only the output rectangle, and nothing when
  // it is empty.
  if (upload_whole != 0) {
    SDL_UpdateTexture(texture, nullptr, source, pitch);
  } else if (w > 0 && h > 0) {
    const SDL_Rect area = {0, 0, w, h};
    SDL_UpdateTexture(texture, &area, source, pitch);
  }
  if (w > 0 && h > 0) {
    const SDL_Rect area = {0, 0, w, h};
    // Only the output rectangle of the texture is stretched over the whole logical area.
    SDL_RenderCopy(renderer, texture, &area, nullptr);
  }
}

// Only the grown buffers are freed; the texture belongs to the caller.
void video_shutdown() { free_grown_buffers(); }

void video_reset() {
  // Buffers return to the built-in pair; their contents are not cleared.
  free_grown_buffers();
  video_framebuffer.out_width = VIDEO_BASE_WIDTH;
  video_framebuffer.out_height = VIDEO_BASE_HEIGHT;
  video_internal = VIDEO_INTERNAL_START;
  widescreen_margin = 0;
  custom_width = 0;
  present_renderer = nullptr;
  present_texture = nullptr;
  upload_whole = 0;
  interlace_raw = 0;
  windowed_width = 0;
  windowed_height = 0;
  menu_window = menu_window_record{};
  // The cache is forgotten so the next apply always calls SDL.
  video_forget_logical_size();
}
