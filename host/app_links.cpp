// Calls into the neighbouring modules. The settings file, gamepads, the
// video layer's custom renderers and colour models, and the audio device are
// not part of this build yet: their functions here are the least that lets
// the program run (built-in defaults, keyboard for player 1, a plain
// framebuffer, no audio device).
#include "host/app_links.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>

#include "core/fiber.h"
#include "core/glue_miss.h"
#include "core/glue_sched.h"
#include "core/glue_start.h"
#include "core/glue_state.h"
#include "diag/evidence.h"
#include "game/adapter.h"
#include "host/dumps.h"
#include "host/pacer.h"
#include "machine/bus.h"
#include "machine/machine_state.h"
#include "machine/vdp.h"
#include "machine/vdp_render.h"
#include "sound/audio_out.h"

// ---- Core start-up and shutdown ---------------------------------------------

void app_core_init(const u8* rom, u32 length) {
  // The adapter is selected from game_spec and game_profile first, and only then does the core
  // take the ROM image.
  adapter_use(&game_spec, &game_profile);
  glue_init(rom, length);
}

void app_core_shutdown() { glue_shutdown(); }

// ---- Paths and checksums ----------------------------------------------------

// Joins go through the dumps module's shared path buffer.
const char* app_exe_dir_path(const char* exe_dir, const char* name) {
  // snprintf cuts an over-long join to fit the buffer and still ends it with a NUL. The dumps
  // module uses the same buffer, so a caller must copy the result before any other join overwrites
  // it.
  std::snprintf(shared_path_buffer, sizeof shared_path_buffer, "%s%s", exe_dir, name);
  return shared_path_buffer;
}

// The 64-bit length is narrowed to size_t for crc32_buf.
u32 app_crc32(const u8* data, u64 length) { return crc32_buf(data, size_t(length)); }

// ---- Settings ---------------------------------------------------------------

void app_settings_load(app_settings* out, const char*) {
  // Built-in defaults; settings.ini is not read by this build.
  out->window_scale = 2;
  out->fullscreen = 0;
  out->linear_filter = 0;
  out->volume = 100;
  out->rewind_enabled = 0;
  out->rewind_depth = 0;
  out->rewind_interval = 0;
}

// ---- Input ------------------------------------------------------------------

void app_input_defaults() {}
void app_input_open(u32) {}
void app_input_close() {}
void app_input_event(const void*) {}

void app_input_build(frame_input* out, u32, u32 override_on, u8 override_pad) {
  // The record is zeroed first, so every pad other than pad[0] reads as nothing pressed.
  std::memset(out, 0, sizeof *out);
  // Player 1 on the keyboard, with the default keys.
  static const struct {
    SDL_Scancode key;
    u16 bit;
  } keys[] = {
      {SDL_SCANCODE_UP, 0x001},   {SDL_SCANCODE_DOWN, 0x002},      {SDL_SCANCODE_LEFT, 0x004},
      {SDL_SCANCODE_RIGHT, 0x008}, {SDL_SCANCODE_Z, 0x040},        {SDL_SCANCODE_X, 0x010},
      {SDL_SCANCODE_C, 0x020},    {SDL_SCANCODE_RETURN, 0x080},    {SDL_SCANCODE_A, 0x100},
      {SDL_SCANCODE_S, 0x200},    {SDL_SCANCODE_D, 0x400},         {SDL_SCANCODE_BACKSPACE, 0x800},
  };
  // SDL_GetKeyboardState writes the length of its scancode array into count; the loop checks each
  // key against that length before indexing.
  int count = 0;
  const u8* state = SDL_GetKeyboardState(&count);
  u16 pad = 0;
  if (state != nullptr) {
    // Held keys are OR-ed together. For example, holding Up and Z gives 0x001 | 0x040 = 0x041.
    for (const auto& k : keys)
      if (int(k.key) < count && state[k.key]) pad = u16(pad | k.bit);
  }
  // An active override replaces the keyboard pad outright instead of merging with it. Because
  // override_pad is a u8, the bits from 0x100 upward (A, S, D, Backspace) always end up clear
  // while it is on.
  if (override_on) pad = override_pad;
  out->pad[0] = pad;
  out->connected = 1;
}

int app_input_back_held() { return 0; }

// ---- Video output -----------------------------------------------------------

u32 app_framebuffer[APP_FB_STRIDE * APP_FB_ROWS];

void app_video_line_sink(void*, u32 row, const u32* pixels, u32 count) {
  // Rows past APP_FB_ROWS are dropped, and a null line is ignored.
  if (row >= APP_FB_ROWS || pixels == nullptr) return;
  // Longer lines are cut to the stride, so a 640-pixel line keeps only its first 512 pixels.
  if (count > APP_FB_STRIDE) count = APP_FB_STRIDE;
  std::memcpy(&app_framebuffer[row * APP_FB_STRIDE], pixels, count * sizeof(u32));
}

u32 app_video_output_width() { return vdp_output_width(&machine.vdp); }
u32 app_video_output_height() { return vdp_frame_height(&machine.vdp); }

void app_video_logical_size(SDL_Renderer* renderer) {
  // The logical size is fixed at 320x224, whatever the VDP's current output width and height.
  if (renderer != nullptr) SDL_RenderSetLogicalSize(renderer, 320, 224);
}

// This is 64-bit FNV-1a over each pixel's four bytes, lowest first: the pixel 0xFF112233 feeds
// 0x33, 0x22, 0x11, 0xFF. The width and height are clamped to the framebuffer, so an oversized
// request hashes only the stored area.
u64 app_video_framebuffer_hash(u32 width, u32 height) {
  u64 h = 0xCBF29CE484222325ull;
  if (width > APP_FB_STRIDE) width = APP_FB_STRIDE;
  if (height > APP_FB_ROWS) height = APP_FB_ROWS;
  for (u32 y = 0; y < height; ++y) {
    for (u32 x = 0; x < width; ++x) {
      const u32 p = app_framebuffer[y * APP_FB_STRIDE + x];
      for (int b = 0; b < 4; ++b) {
        h ^= (p >> (8 * b)) & 0xFF;
        h *= 0x100000001B3ull;
      }
    }
  }
  return h;
}

// ---- Pacer ------------------------------------------------------------------

namespace {
pacer_state app_pacer;
}  // namespace

u64 app_counter() { return pacer_counter_now(); }
u64 app_counter_freq() { return pacer_counter_frequency(); }

void app_pacer_start(double fps) { pacer_start(&app_pacer, pacer_counter_frequency(), fps); }
// Both pacer calls go through pacer_frame; the only difference is the second argument, 1 here and
// 0 in app_pacer_wait.
void app_pacer_reset() { pacer_frame(&app_pacer, 1); }
void app_pacer_wait() { pacer_frame(&app_pacer, 0); }
int app_pacer_timer_active() { return pacer_timer_active(); }
void app_pacer_timer_close() { pacer_timer_close(); }

// ---- Sound delivery ---------------------------------------------------------

int app_audio_open(u32 rate) { return audio_open(static_cast<i32>(rate)) == 0 ? 1 : 0; }
void app_audio_close() { audio_close(); }
void app_audio_set_volume_percent(i32 percent) { audio_set_volume_percent(percent); }
void app_audio_set_psg_divisor(i32 divisor) { audio_set_psg_divisor(divisor); }
void app_audio_set_realtime(int realtime) { audio_set_realtime(realtime); }

void app_audio_flush_frame(u32 frame, int realtime, const fm_frame* fm, u64 fm_count, const i16* psg,
                           u64 psg_count) {
  audio_flush_frame(frame, realtime, fm, fm_count, psg, psg_count);
}

int app_audio_wav_start(const char* path) { return audio_wav_start(path); }
int app_audio_wav_active() { return audio_wav_active(); }
void app_audio_wav_stop() { audio_wav_stop(); }
// The three flush counters come from the delivery statistics. The pushed and dropped frame counts
// come from a separate totals query.
void app_audio_get_totals(app_audio_totals* out) {
  audio_delivery_stats s;
  audio_get_delivery_stats(&s);
  out->flushes = s.total_flushes;
  out->fm_frames = s.total_fm_frames;
  out->psg_frames = s.total_psg_frames;
  audio_get_totals(&out->pushed_frames, &out->overflow_drops);
}

void app_chip_trace_unavailable(const char* name) { chip_trace_unavailable(name); }

// ---- Core diagnostics -------------------------------------------------------

u32 app_force_interp_enabled() { return glue_force_interp_enabled(); }
void app_core_set_yield_log(void* file) { glue_yield_log = static_cast<std::FILE*>(file); }
// Any non-zero value is stored as 1.
void app_core_set_pacing(u32 accurate) { glue_pacing_accurate = accurate != 0 ? 1 : 0; }
void app_framelog_write(void* file, u32 frame) {
  framelog_write_to(static_cast<std::FILE*>(file), frame);
}
