// Sound delivery: mixes each frame's FM and PSG output onto the PSG's sample
// grid, writes the mix to an optional WAV capture, applies the volume and
// pushes it into the rate-adapting bridge, from which the audio device's
// callback thread pulls the device's samples. Owns the playback device, the
// bridge, the delivery statistics and their rings.
#pragma once

#include <cstdio>

#include "base/types.h"
#include "platform/safe_file.h"
#include "sound/fm.h"

constexpr u32 AUDIO_MIX_FRAMES = 16384;
constexpr u32 AUDIO_DEPTH_RING = 4096;
constexpr u32 AUDIO_EVENT_RING = 256;
constexpr i32 AUDIO_WAV_RATE = 223721;
constexpr u32 AUDIO_MIN_QUEUED_NONE = 0xFFFFFFFFu;
// Flushes after which the depth bookkeeping starts to judge the fill.
constexpr u32 AUDIO_WARMUP_FLUSHES = 30;
// Largest data size a WAV header can describe (RIFF size = data + 36),
// rounded down to whole stereo frames.
constexpr u32 AUDIO_WAV_MAX_DATA = 0xFFFFFFD8u;

struct audio_delivery_stats {
  u64 last_fm_frames;
  u64 last_psg_frames;
  u64 total_fm_frames;
  u64 total_psg_frames;
  u32 total_flushes;
  u32 dropped_flushes;
  u32 turbo_dropped_flushes;
  u32 underrun_flushes;
  u32 min_queued;
};

struct audio_bridge_stats {
  u64 conceals;
  u64 repeated;
  u32 lock_us;
  u32 callback_us;
  u32 fill_us;
};

struct audio_depth_sample {
  u32 frame;
  u32 queued_ms;
  u32 dt_us;
};

enum : u8 { AUDIO_EVENT_UNDERRUN = 0 };

struct audio_delivery_event {
  u32 frame;
  u32 flush;
  u32 value;
  u8 kind;
};

int audio_open(i32 internal_rate);
void audio_close();
void audio_flush_frame(u32 frame, int realtime, const fm_frame* fm, u64 fm_count, const i16* psg, u64 psg_count);
// Delivery on or off (off in fast-forward and while a menu is open). Each
// switch, like audio_reset_delivery after a state load, restarts the bridge:
// what it was playing fades out over 3 ms, and the sound comes back, fading
// in, once the bridge's pre-roll has been pushed. The device keeps running
// throughout (silent while delivery is off).
void audio_set_realtime(int on);
void audio_reset_delivery();
void audio_set_volume_percent(int percent);
void audio_set_psg_divisor(int n);
void audio_get_totals(u64* pushed, u64* drops);
void audio_get_bridge_stats(audio_bridge_stats* out);
void audio_get_delivery_stats(audio_delivery_stats* out);
u32 audio_queued_bytes();
int audio_wav_active();
// WAV capture: every write, seek and close is checked. A header that cannot
// be written at the start gives -1 (one "[audio] WAV capture failed" line).
// The header is rewritten with the data size after every flush's data, so
// the file is a valid WAV of all but the current frame at any moment. A
// failed write later stops the capture with that line: a partial frame is
// cut off again, the header describes the whole frames stored, and the stop
// line reports those bytes.
int audio_wav_start(const char* path);
// The same on a target already resolved (a debug client's name): only a
// regular file, never through a link at its name.
int audio_wav_start_target(const safe_file_target* target);
void audio_wav_stop();
void audio_wav_write_header(std::FILE* file, i32 rate, u32 data_bytes);
// The rings as text; the file is replaced whole or not at all. 0, or -1
// when it cannot be written.
int audio_dump_delivery_rings(const char* path);
int audio_dump_delivery_rings_target(const safe_file_target* target);
void audio_sdl_callback(void* userdata, u8* buffer, int byte_length);
void chip_trace_unavailable(const char* path);

// The flush's steps as plain functions (the flush calls them in this order).
// Mixes n PSG samples (each divided by `divisor`, truncating) with the FM
// frames held over them (frame floor(i * fm_count / n)), clamped to i16, into
// n interleaved stereo frames.
void audio_mix_psg_grid(i16* out, const fm_frame* fm, u64 fm_count, const i16* psg, u64 n, i32 divisor);
// v * scale / 256 truncated towards zero on both channels of n stereo frames.
void audio_apply_volume(i16* buf, u64 n, i32 scale);
// Stereo frames a capture holding `bytes` bytes can still take (at most n).
u64 audio_wav_frames_fit(u32 bytes, u64 n);
// Counter ticks to microseconds (saturating at u32).
u32 audio_ticks_to_us(u64 ticks, u64 frequency);
