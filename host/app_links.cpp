// Calls into the neighbouring modules. The settings file, gamepads, the
// video layer's custom renderers and colour models, the waitable-timer pacer
// and the audio device are not part of this build yet: their functions here
// are the least that lets the program run (built-in defaults, keyboard for
// player 1, a plain framebuffer, a sleeping pacer, no audio device).
#include "host/app_links.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>

#include "core/fiber.h"
#include "core/glue_miss.h"
#include "core/glue_sched.h"
#include "core/glue_state.h"
#include "diag/evidence.h"
#include "game/adapter.h"
#include "machine/bus.h"
#include "machine/machine_state.h"
#include "machine/vdp.h"
#include "machine/vdp_render.h"

// ---- Core start-up and shutdown ---------------------------------------------

void app_core_init(const u8* rom, u32 length) {
  adapter_use(&game_spec, &game_profile);
  evidence_open(game_spec.game_id, game_spec.display_name, rom, length);
  if (rom != nullptr && length != 0) {
    const u32 n = length < ROM_IMAGE_SIZE ? length : u32(ROM_IMAGE_SIZE);
    std::memcpy(rom_image, rom, n);
  }
  glue_miss_install();
  glue_sched_fiber = fiber_convert_thread();
  if (glue_sched_fiber == nullptr) {
    std::fputs("glue: fiber_convert_thread failed\n", stderr);
    return;
  }
  if (glue_create_game_fiber(0) != 0 && game_fiber != nullptr) {
    u8* low = nullptr;
    u8* top = nullptr;
    if (fiber_stack_bounds(game_fiber, &low, &top) == 0)
      std::fprintf(stderr, "[fiber] game stack %zu bytes (engine-owned, committed, guard page)\n",
                   size_t(top - low));
  }
}

void app_core_shutdown() {
  evidence_flush_all();
  if (game_fiber != nullptr) {
    fiber_destroy(game_fiber);
    game_fiber = nullptr;
  }
  if (glue_sched_fiber != nullptr) {
    fiber_release_thread();
    glue_sched_fiber = nullptr;
  }
  game_fiber_live = 0;
}

// ---- Paths and checksums ----------------------------------------------------

namespace {
char shared_path_buffer[512];
}

const char* app_exe_dir_path(const char* exe_dir, const char* name) {
  std::snprintf(shared_path_buffer, sizeof shared_path_buffer, "%s%s", exe_dir, name);
  return shared_path_buffer;
}

u32 app_crc32(const u8* data, u64 length) {
  u32 crc = 0xFFFFFFFFu;
  for (u64 i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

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
  int count = 0;
  const u8* state = SDL_GetKeyboardState(&count);
  u16 pad = 0;
  if (state != nullptr) {
    for (const auto& k : keys)
      if (int(k.key) < count && state[k.key]) pad = u16(pad | k.bit);
  }
  if (override_on) pad = override_pad;
  out->pad[0] = pad;
  out->connected = 1;
}

int app_input_back_held() { return 0; }

// ---- Video output -----------------------------------------------------------

u32 app_framebuffer[APP_FB_STRIDE * APP_FB_ROWS];

void app_video_line_sink(void*, u32 row, const u32* pixels, u32 count) {
  if (row >= APP_FB_ROWS || pixels == nullptr) return;
  if (count > APP_FB_STRIDE) count = APP_FB_STRIDE;
  std::memcpy(&app_framebuffer[row * APP_FB_STRIDE], pixels, count * sizeof(u32));
}

u32 app_video_output_width() { return vdp_output_width(&machine.vdp); }
u32 app_video_output_height() { return vdp_frame_height(&machine.vdp); }

void app_video_logical_size(SDL_Renderer* renderer) {
  if (renderer != nullptr) SDL_RenderSetLogicalSize(renderer, 320, 224);
}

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
u64 pacer_period = 0;
u64 pacer_next = 0;
}  // namespace

u64 app_counter() { return SDL_GetPerformanceCounter(); }
u64 app_counter_freq() { return SDL_GetPerformanceFrequency(); }

void app_pacer_start(double fps) {
  pacer_period = fps > 0.0 ? u64(double(app_counter_freq()) / fps) : 0;
  pacer_next = 0;
}

void app_pacer_reset() { pacer_next = 0; }

void app_pacer_wait() {
  const u64 freq = app_counter_freq();
  u64 now = app_counter();
  if (pacer_period == 0 || freq == 0) return;
  if (pacer_next == 0 || now > pacer_next + 4 * pacer_period) pacer_next = now;
  pacer_next += pacer_period;
  while (now < pacer_next) {
    const u64 ms = (pacer_next - now) * 1000 / freq;
    if (ms > 2) SDL_Delay(u32(ms - 1));
    now = app_counter();
  }
}

int app_pacer_timer_active() { return 0; }
void app_pacer_timer_close() {}

// ---- Sound delivery ---------------------------------------------------------

namespace {
app_audio_totals audio_totals;
}

int app_audio_open(u32) {
  std::fputs("[audio] no audio device in this build; running silently\n", stderr);
  return 0;
}
void app_audio_close() {}
void app_audio_set_volume_percent(i32) {}
void app_audio_set_psg_divisor(i32) {}
void app_audio_set_realtime(int) {}

void app_audio_flush_frame(u32, int, const fm_frame*, u64 fm_count, const i16*, u64 psg_count) {
  audio_totals.flushes += 1;
  audio_totals.fm_frames += fm_count;
  audio_totals.psg_frames += psg_count;
}

int app_audio_wav_start(const char*) { return 1; }
int app_audio_wav_active() { return 0; }
void app_audio_wav_stop() {}
void app_audio_get_totals(app_audio_totals* out) { *out = audio_totals; }

void app_chip_trace_unavailable(const char* name) {
  std::fprintf(stderr, "[CHIP-TRACE] %s: chip trace not compiled in\n", name);
}

// ---- Core diagnostics -------------------------------------------------------

// The forced-interpreter driver is not part of this build: the mode is off.
u32 app_force_interp_enabled() { return 0; }
void app_core_set_yield_log(void*) {}
// The frame-log line format belongs to the dumps module; no lines yet.
void app_framelog_write(void*, u32) {}
