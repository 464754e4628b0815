// The front end's calls into the modules around it (core start-up, settings,
// input, video output, pacer, sound delivery), in one place. Where the
// module behind a call is not part of the build yet, the function here is its
// least working form; the program's own logic (host/app.cpp) only calls
// these names.
#pragma once
#include "core/types.h"
#include "machine/session.h"

struct SDL_Renderer;

// ---- Core start-up and shutdown ---------------------------------------------
// Takes the core's copy of the ROM image, selects this game's adapter,
// installs the dispatch-miss floor and creates the game fiber for a cold
// start.
void app_core_init(const u8* rom, u32 length);
void app_core_shutdown();

// ---- Paths and checksums ----------------------------------------------------
// exe_dir followed by name, in a shared buffer valid until the next join.
const char* app_exe_dir_path(const char* exe_dir, const char* name);
// Standard CRC-32 (reflected 0xEDB88320, inverted in and out).
u32 app_crc32(const u8* data, u64 length);

// ---- Settings ---------------------------------------------------------------
struct app_settings {
  i32 window_scale;   // 1..8
  i32 fullscreen;     // 0 windowed, 1 desktop, 2 exclusive
  i32 linear_filter;
  i32 volume;         // percent
  i32 rewind_enabled;
  i32 rewind_depth;
  i32 rewind_interval;
};
void app_settings_load(app_settings* out, const char* path);

// ---- Input ------------------------------------------------------------------
void app_input_defaults();
void app_input_open(u32 pad_slots);
void app_input_close();
void app_input_event(const void* sdl_event);
// Builds the frame's input record from the keyboard (player 1) and the
// debug server's override.
void app_input_build(frame_input* out, u32 host_frame, u32 override_on, u8 override_pad);
int app_input_back_held();

// ---- Video output -----------------------------------------------------------
constexpr u32 APP_FB_STRIDE = 512;
constexpr u32 APP_FB_ROWS = 480;
extern u32 app_framebuffer[APP_FB_STRIDE * APP_FB_ROWS];
void app_video_line_sink(void* user, u32 row, const u32* pixels, u32 count);
void app_video_logical_size(SDL_Renderer* renderer);
u32 app_video_output_width();
u32 app_video_output_height();
u64 app_video_framebuffer_hash(u32 width, u32 height);

// ---- Pacer ------------------------------------------------------------------
void app_pacer_start(double fps);
void app_pacer_reset();
// Waits for the next frame deadline.
void app_pacer_wait();
int app_pacer_timer_active();
void app_pacer_timer_close();
u64 app_counter();
u64 app_counter_freq();

// ---- Sound delivery ---------------------------------------------------------
// 1 when an audio device opened.
int app_audio_open(u32 rate);
void app_audio_close();
void app_audio_set_volume_percent(i32 percent);
void app_audio_set_psg_divisor(i32 divisor);
void app_audio_set_realtime(int realtime);
void app_audio_flush_frame(u32 frame, int realtime, const fm_frame* fm, u64 fm_count, const i16* psg,
                           u64 psg_count);
int app_audio_wav_start(const char* path);  // 0 on success
int app_audio_wav_active();
void app_audio_wav_stop();
struct app_audio_totals {
  u32 flushes;
  u64 fm_frames;
  u64 psg_frames;
  u64 pushed_frames;
  u64 overflow_drops;
};
void app_audio_get_totals(app_audio_totals* out);
void app_chip_trace_unavailable(const char* name);

// 1 when the forced-interpreter mode of the core is on.
u32 app_force_interp_enabled();
// Hands the yield log (or null) to the core's forced-interpreter driver.
void app_core_set_yield_log(void* file);
// Writes the frame's line of the --framelog file.
void app_framelog_write(void* file, u32 frame);
