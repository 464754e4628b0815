// Sound delivery, the audio device and WAV capture.
#include "sound/audio_out.h"

#include <SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/bytes.h"
#include "sound/audio_out_internal.h"

audio_out_internal_state audio_out_internal;

namespace {

// The bridge under its short name (bound at compile time: no indirection).
constexpr rab_state& bridge = audio_out_internal.bridge;
i16 mix_buffer[AUDIO_MIX_FRAMES * 2];

constexpr double kInternalPrerollMs = 200.0;

SDL_AudioDeviceID device = 0;
bool own_audio_subsystem = false;  // the audio subsystem was started by audio_open
int delivery_on = 0;
std::atomic<int> bridge_ready{0};
u64 perf_frequency = 0;
u64 last_underruns = 0;
u64 prev_flush_ticks = 0;  // 0 = no previous real-time flush
u32 callback_max_us = 0;   // written by the callback thread under the device lock

// The bridge's read position and underrun count as last published by the side
// that changed them (the callback after each pull, the main thread after a
// push or a reset). The depth bookkeeping reads these instead of the fields
// the callback may be changing.
std::atomic<double> pub_read_pos{0.0};
std::atomic<u64> pub_underruns{0};

audio_delivery_stats delivery = {0, 0, 0, 0, 0, 0, 0, 0, AUDIO_MIN_QUEUED_NONE};
audio_bridge_stats bridge_figures = {};

// The capture writes through its own descriptor, unbuffered, so that every
// byte the system refuses is seen at the write that carried it.
constexpr u32 WAV_HEADER_SIZE = 44;
int wav_fd = -1;
u32 wav_bytes = 0;  // data bytes stored: whole stereo frames only
u8 wav_buffer[AUDIO_MIX_FRAMES * 4];

inline void publish_bridge() {
  pub_read_pos.store(bridge.read_pos, std::memory_order_relaxed);
  pub_underruns.store(bridge.underruns, std::memory_order_relaxed);
}

inline i32 clamp16(i32 v) { return v > 32767 ? 32767 : (v < -32768 ? -32768 : v); }

// Restarts the bridge after a discontinuity, fading out what it plays; the
// caller holds the device lock.
void restart_bridge_locked() {
  rab_restart(&bridge);
  publish_bridge();
}

void wav_encode_header(u8 (&h)[WAV_HEADER_SIZE], i32 rate, u32 data_bytes) {
  std::memcpy(h, "RIFF", 4);
  put_le32(h + 4, data_bytes + 36);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_le32(h + 16, 16);
  put_le16(h + 20, 1);
  put_le16(h + 22, 2);
  put_le32(h + 24, static_cast<u32>(rate));
  put_le32(h + 28, static_cast<u32>(rate) * 4);
  put_le16(h + 32, 4);
  put_le16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_le32(h + 40, data_bytes);
}

// Writes `length` bytes at the descriptor's position, going on after short
// writes; returns the bytes the system took (errno tells why when fewer).
size_t wav_put(int fd, const u8* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// Puts the header at the start of the file; 0 with `why` set on failure.
int wav_put_header(int fd, u32 data_bytes, bool seek, char (&why)[160]) {
  u8 h[WAV_HEADER_SIZE];
  wav_encode_header(h, AUDIO_WAV_RATE, data_bytes);
  if (seek && ::lseek(fd, 0, SEEK_SET) != 0) {
    std::snprintf(why, sizeof why, "seek: %s", std::strerror(errno));
    return 0;
  }
  if (wav_put(fd, h, sizeof h) != sizeof h) {
    std::snprintf(why, sizeof why, "header: %s", std::strerror(errno));
    return 0;
  }
  return 1;
}

// Ends the capture: header over the whole frames stored, descriptor closed.
// A failure on the way (`reason` already set, or the header or the close
// now) prints the one "failed" line; the stop line reports the data bytes
// the file holds.
void wav_finish(const char* reason) {
  char why[160] = "", later[160] = "";
  if (reason != nullptr) std::snprintf(why, sizeof why, "%s", reason);
  const int fd = wav_fd;
  wav_fd = -1;
  auto add = [&why](const char* text) {
    const size_t n = std::strlen(why);
    std::snprintf(why + n, sizeof why - n, "%s%s", n != 0 ? "; " : "", text);
  };
  if (!wav_put_header(fd, wav_bytes, true, later)) add(later);
  if (::close(fd) != 0) {
    std::snprintf(later, sizeof later, "close: %s", std::strerror(errno));
    add(later);
  }
  if (why[0] != '\0') std::fprintf(stderr, "[audio] WAV capture failed: %s\n", why);
  std::fprintf(stderr, "[audio] WAV capture stopped: %u bytes\n", wav_bytes);
}

void wav_write(u64 n) {
  const u64 fit = audio_wav_frames_fit(wav_bytes, n);
  for (u64 i = 0; i < fit * 2; ++i) put_le16(wav_buffer + 2 * i, static_cast<u16>(mix_buffer[i]));
  const size_t want = static_cast<size_t>(fit * 4);
  const size_t wrote = wav_put(wav_fd, wav_buffer, want);
  const int write_errno = errno;
  wav_bytes += static_cast<u32>(wrote - wrote % 4);
  if (wrote < want) {
    // The file keeps the whole frames before the failure: a partial frame
    // the system took is cut off again.
    char why[160];
    std::snprintf(why, sizeof why, "write: %s", std::strerror(write_errno));
    if (wrote % 4 != 0 && ::ftruncate(wav_fd, static_cast<off_t>(WAV_HEADER_SIZE + wav_bytes)) != 0)
      std::snprintf(why, sizeof why, "write: %s; a partial frame stays: %s", std::strerror(write_errno),
                    std::strerror(errno));
    wav_finish(why);
    return;
  }
  // The header follows the data at every flush, so that a run killed in
  // the middle leaves a file whose header covers all but the last frame's
  // sound (pwrite leaves the position at the end of the data).
  u8 h[WAV_HEADER_SIZE];
  wav_encode_header(h, AUDIO_WAV_RATE, wav_bytes);
  if (::pwrite(wav_fd, h, sizeof h, 0) != ssize_t(sizeof h)) {
    char why[160];
    std::snprintf(why, sizeof why, "header: %s", std::strerror(errno));
    wav_finish(why);
    return;
  }
  if (fit < n) {
    // The header's 32-bit sizes cannot describe more: finish this file.
    std::fprintf(stderr, "[audio] WAV capture reached the format's 4 GiB limit\n");
    audio_wav_stop();
  }
}

void note_depth(u32 frame) {
  audio_out_internal_state& st = audio_out_internal;
  const u64 now = SDL_GetPerformanceCounter();
  const u32 dt_us = prev_flush_ticks != 0 ? audio_ticks_to_us(now - prev_flush_ticks, perf_frequency) : 0;
  prev_flush_ticks = now;

  double fill = static_cast<double>(bridge.write_pos) - pub_read_pos.load(std::memory_order_relaxed);
  if (fill < 0.0) fill = 0.0;
  const u32 queued_ms = static_cast<u32>(fill * 1000.0 / bridge.p.in_rate + 0.5);
  st.depth_ring[st.depth_next] = {frame, queued_ms, dt_us};
  st.depth_next = (st.depth_next + 1) % AUDIO_DEPTH_RING;
  ++st.depth_count;

  const u64 underruns = pub_underruns.load(std::memory_order_relaxed);
  if (delivery.total_flushes >= AUDIO_WARMUP_FLUSHES) {
    if (queued_ms < delivery.min_queued) delivery.min_queued = queued_ms;
    if (underruns != last_underruns) {
      st.event_ring[st.event_next] = {frame, delivery.total_flushes, dt_us, AUDIO_EVENT_UNDERRUN};
      st.event_next = (st.event_next + 1) % AUDIO_EVENT_RING;
      ++delivery.underrun_flushes;
      ++st.event_count;
      if (st.event_count <= 20 || st.event_count % 100 == 0) {
        std::fprintf(stderr, "[AUDIO-DELIVERY] %s frame=%u flush=%u %s=%u (event %u)\n", "UNDERRUN", frame,
                     delivery.total_flushes, "dt_us", dt_us, st.event_count);
      }
    }
  }
  last_underruns = underruns;
}

void push_locked_frames(u32 n) {
  const u64 t0 = SDL_GetPerformanceCounter();
  SDL_LockAudioDevice(device);
  const u64 t1 = SDL_GetPerformanceCounter();
  bridge_figures.lock_us = audio_ticks_to_us(t1 - t0, perf_frequency);
  bridge_figures.callback_us = callback_max_us;
  callback_max_us = 0;
  bridge_figures.conceals = bridge.conceals;
  bridge_figures.repeated = bridge.repeated;
  bridge_figures.fill_us = static_cast<u32>(rab_fill_frames(&bridge) * 1000.0 / bridge.p.in_rate * 1000.0);
  rab_push_i16(&bridge, mix_buffer, n);
  publish_bridge();
  SDL_UnlockAudioDevice(device);
}

}  // namespace

u32 audio_ticks_to_us(u64 ticks, u64 frequency) {
  if (frequency == 0) return 0;
  const u64 us = ticks / frequency * 1000000u + ticks % frequency * 1000000u / frequency;
  return us > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(us);
}

void audio_mix_psg_grid(i16* out, const fm_frame* fm, u64 fm_count, const i16* psg, u64 n, i32 divisor) {
  if (divisor < 1) divisor = 1;
  const bool with_fm = fm != nullptr && fm_count > 0;
  for (u64 i = 0; i < n; ++i) {
    const i32 p = psg[i] / divisor;
    i32 l = p;
    i32 r = p;
    if (with_fm) {
      const fm_frame& f = fm[i * fm_count / n];
      l += f.left;
      r += f.right;
    }
    out[2 * i] = static_cast<i16>(clamp16(l));
    out[2 * i + 1] = static_cast<i16>(clamp16(r));
  }
}

void audio_apply_volume(i16* buf, u64 n, i32 scale) {
  if (scale == 256) return;
  for (u64 i = 0; i < 2 * n; ++i) buf[i] = static_cast<i16>(clamp16(buf[i] * scale / 256));
}

u64 audio_wav_frames_fit(u32 bytes, u64 n) {
  const u64 room = bytes >= AUDIO_WAV_MAX_DATA ? 0 : (AUDIO_WAV_MAX_DATA - bytes) / 4;
  return n < room ? n : room;
}

int audio_open(i32 internal_rate) {
  if (device != 0) audio_close();
  if (SDL_WasInit(SDL_INIT_AUDIO) == 0) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      std::fprintf(stderr, "audio: SDL_OpenAudioDevice failed: %s\n", SDL_GetError());
      return -1;
    }
    own_audio_subsystem = true;
  }

  SDL_AudioSpec want;
  SDL_AudioSpec have;
  std::memset(&want, 0, sizeof(want));
  std::memset(&have, 0, sizeof(have));
  want.freq = 48000;
  want.format = AUDIO_S16LSB;
  want.channels = 2;
  want.samples = 1024;
  want.callback = audio_sdl_callback;
  want.userdata = nullptr;
  device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
  if (device == 0) {
    std::fprintf(stderr, "audio: SDL_OpenAudioDevice failed: %s\n", SDL_GetError());
    return -1;
  }

  rab_params p;
  std::memset(&p, 0, sizeof(p));
  p.channels = 2;
  p.in_rate = internal_rate;
  p.out_rate = have.freq;
  p.taps = 32;
  p.phases = 512;
  p.target_ms = 50.0;
  p.max_ms = 150.0;
  p.kp = 0.02;
  p.max_adj = 0.005;
  p.smooth_ms = 75.0;
  p.slew = 0.75;
  p.deadband_ms = 1.0;
  p.preroll_ms = kInternalPrerollMs;
  p.conceal = 1;
  p.min_period_ms = 5.0;
  p.max_period_ms = 25.0;
  p.xfade_ms = 4.0;
  if (rab_init(&bridge, &p) != 0) {
    std::fprintf(stderr, "audio: rab_init (DRC bridge) failed\n");
    SDL_CloseAudioDevice(device);
    device = 0;
    return -1;
  }
  publish_bridge();

  bridge_ready.store(1);
  delivery_on = 1;
  last_underruns = 0;
  prev_flush_ticks = 0;
  perf_frequency = SDL_GetPerformanceFrequency();
  bridge_figures = {};
  callback_max_us = 0;
  delivery.min_queued = AUDIO_MIN_QUEUED_NONE;
  SDL_PauseAudioDevice(device, 0);
  std::fprintf(stderr, "[audio] DRC bridge: %d Hz internal -> %d Hz device (preroll %.0f ms, conceal %s)\n",
               internal_rate, have.freq, kInternalPrerollMs, "on");
  return 0;
}

void audio_close() {
  if (device != 0) {
    SDL_LockAudioDevice(device);
    bridge_ready.store(0);
    SDL_UnlockAudioDevice(device);
    SDL_CloseAudioDevice(device);
    rab_free(&bridge);
    device = 0;
    delivery_on = 0;
  }
  if (own_audio_subsystem) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    own_audio_subsystem = false;
  }
}

void audio_flush_frame(u32 frame, int realtime, const fm_frame* fm, u64 fm_count, const i16* psg, u64 psg_count) {
  if (device == 0 || psg == nullptr || psg_count == 0) return;
  const u32 n = psg_count < AUDIO_MIX_FRAMES ? static_cast<u32>(psg_count) : AUDIO_MIX_FRAMES;
  if (realtime) note_depth(frame);

  audio_mix_psg_grid(mix_buffer, fm, fm_count, psg, n, audio_out_internal.psg_divisor);
  if (wav_fd >= 0) wav_write(n);
  audio_apply_volume(mix_buffer, n, audio_out_internal.volume_scale);

  if (!realtime) {
    ++delivery.turbo_dropped_flushes;
  } else if (delivery_on && bridge_ready.load(std::memory_order_relaxed)) {
    push_locked_frames(n);
  }

  delivery.total_psg_frames += n;
  delivery.total_fm_frames += fm_count;
  ++delivery.total_flushes;
  delivery.last_psg_frames = n;
  delivery.last_fm_frames = fm_count;
}

// The device keeps playing while delivery is off: pausing it would cut the
// sound at its current block, while the restarted bridge fades out what it
// was playing and then stays silent until pushes resume and fill its
// pre-roll.
void audio_set_realtime(int on) {
  const int want = on != 0;
  if (device == 0 || want == delivery_on) return;
  SDL_LockAudioDevice(device);
  restart_bridge_locked();
  SDL_UnlockAudioDevice(device);
  last_underruns = 0;
  prev_flush_ticks = 0;
  delivery_on = want;
}

void audio_reset_delivery() {
  if (device == 0) return;
  SDL_LockAudioDevice(device);
  restart_bridge_locked();
  SDL_UnlockAudioDevice(device);
  last_underruns = 0;
  prev_flush_ticks = 0;
}

void audio_set_volume_percent(int percent) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  audio_out_internal.volume_scale = percent * 256 / 100;
}

void audio_set_psg_divisor(int n) {
  if (n >= 1 && n <= 64) audio_out_internal.psg_divisor = n;
}

void audio_get_totals(u64* pushed, u64* drops) {
  u64 p = 0;
  u64 d = 0;
  if (device != 0 && bridge_ready.load()) {
    SDL_LockAudioDevice(device);
    p = bridge.pushed;
    d = bridge.overflow_drops;
    SDL_UnlockAudioDevice(device);
  }
  if (pushed != nullptr) *pushed = p;
  if (drops != nullptr) *drops = d;
}

void audio_get_bridge_stats(audio_bridge_stats* out) {
  if (out != nullptr) *out = bridge_figures;
}

void audio_get_delivery_stats(audio_delivery_stats* out) {
  if (out != nullptr) *out = delivery;
}

u32 audio_queued_bytes() { return device != 0 ? SDL_GetQueuedAudioSize(device) : 0; }

void audio_sdl_callback(void* userdata, u8* buffer, int byte_length) {
  (void)userdata;
  if (buffer == nullptr || byte_length <= 0) return;
  if (!bridge_ready.load(std::memory_order_acquire)) {
    std::memset(buffer, 0, static_cast<size_t>(byte_length));
    return;
  }
  const u64 t0 = SDL_GetPerformanceCounter();
  const int frames = byte_length / 4;
  if (reinterpret_cast<std::uintptr_t>(buffer) % alignof(i16) == 0) {
    rab_pull(&bridge, reinterpret_cast<i16*>(buffer), frames);
  } else {
    // A misaligned device buffer: pull into an aligned block and copy it
    // byte by byte (one pull, so the bridge's per-call control is the same).
    static i16 block[2 * 16384];
    const int k = frames < 16384 ? frames : 16384;
    rab_pull(&bridge, block, k);
    std::memcpy(buffer, block, static_cast<size_t>(k) * 4);
    if (k < frames) std::memset(buffer + k * 4, 0, static_cast<size_t>(frames - k) * 4);
  }
  if (byte_length % 4 != 0) std::memset(buffer + frames * 4, 0, static_cast<size_t>(byte_length % 4));
  publish_bridge();
  const u32 us = audio_ticks_to_us(SDL_GetPerformanceCounter() - t0, perf_frequency);
  if (us > callback_max_us) callback_max_us = us;
}

int audio_wav_active() { return wav_fd >= 0; }

void audio_wav_write_header(std::FILE* file, i32 rate, u32 data_bytes) {
  if (file == nullptr) return;
  u8 h[WAV_HEADER_SIZE];
  wav_encode_header(h, rate, data_bytes);
  std::fwrite(h, 1, sizeof(h), file);
}

namespace {

// Starts a capture on an open descriptor: the header with no data yet.
int wav_begin(int fd, const char* shown) {
  char why[160];
  if (!wav_put_header(fd, 0, false, why)) {
    std::fprintf(stderr, "[audio] WAV capture failed: %s\n", why);
    ::close(fd);
    return -1;
  }
  wav_fd = fd;
  wav_bytes = 0;
  std::fprintf(stderr, "[audio] WAV capture started: %s\n", shown);
  return 0;
}

}  // namespace

int audio_wav_start(const char* path) {
  if (wav_fd >= 0) audio_wav_stop();
  if (path == nullptr) return -1;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  return wav_begin(fd, path);
}

int audio_wav_start_target(const safe_file_target* target) {
  if (wav_fd >= 0) audio_wav_stop();
  if (target == nullptr) return -1;
  const int fd = safe_file_open_stream(target);
  if (fd < 0) return -1;
  return wav_begin(fd, target->shown);
}

void audio_wav_stop() {
  if (wav_fd < 0) return;
  wav_finish(nullptr);
}

int audio_dump_delivery_rings_target(const safe_file_target* target) {
  if (target == nullptr) return -1;
  const audio_out_internal_state& st = audio_out_internal;
  // Replaced whole or not at all, like every dump.
  safe_file_write w;
  std::FILE* f = safe_file_begin(&w, target, "w");
  if (f == nullptr) return -1;
  std::fprintf(f, "# audio delivery rings \xE2\x80\x94 queue depth at flush entry + anomaly events\n");
  std::fprintf(f, "# stats: flushes=%u dropped=%u turbo_dropped=%u underruns=%u min_queued=%u\n",
               delivery.total_flushes, delivery.dropped_flushes, delivery.turbo_dropped_flushes,
               delivery.underrun_flushes, delivery.min_queued);
  const u32 events = st.event_count < AUDIO_EVENT_RING ? st.event_count : AUDIO_EVENT_RING;
  std::fprintf(f, "# events (oldest first, ring holds last %u of %u total):\n", events, st.event_count);
  for (u32 k = 0; k < events; ++k) {
    const audio_delivery_event& e = st.event_ring[(st.event_next + AUDIO_EVENT_RING - events + k) % AUDIO_EVENT_RING];
    std::fprintf(f, "EVENT %s frame=%u flush=%u %s=%u\n", "UNDERRUN", e.frame, e.flush, "dt_us", e.value);
  }
  const u32 depths = st.depth_count < AUDIO_DEPTH_RING ? st.depth_count : AUDIO_DEPTH_RING;
  std::fprintf(f, "# depth ring (oldest first, last %u of %u realtime flushes):\n", depths, st.depth_count);
  for (u32 k = 0; k < depths; ++k) {
    const audio_depth_sample& d = st.depth_ring[(st.depth_next + AUDIO_DEPTH_RING - depths + k) % AUDIO_DEPTH_RING];
    std::fprintf(f, "DEPTH frame=%u queued=%u dt_us=%u\n", d.frame, d.queued_ms, d.dt_us);
  }
  return safe_file_commit(&w) == 0 ? 0 : -1;
}

int audio_dump_delivery_rings(const char* path) {
  safe_file_target target;
  if (path == nullptr || safe_file_at_path(&target, path, 1) != 0) return -1;
  const int result = audio_dump_delivery_rings_target(&target);
  safe_file_close(&target);
  return result;
}

void chip_trace_unavailable(const char* path) {
  (void)path;
  std::fprintf(stderr, "[CHIP] trace not compiled in (build with GEN_DEV_TRACE=ON)\n");
}
