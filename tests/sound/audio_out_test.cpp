#include "sound/audio_out.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sound/audio_out_internal.h"
#include "tests/support/file_size_limit.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

std::string temp_path(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/audio_out_test." + std::to_string(getpid()) + "." + name;
}

std::vector<u8> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

u32 le32(const std::vector<u8>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<u32>(b[at + 3]) << 24);
}
i16 le16s(const std::vector<u8>& b, size_t at) { return static_cast<i16>(b[at] | (b[at + 1] << 8)); }

audio_delivery_stats stats() {
  audio_delivery_stats s;
  audio_get_delivery_stats(&s);
  return s;
}

u64 pushed_total() {
  u64 pushed = 0, drops = 0;
  audio_get_totals(&pushed, &drops);
  return pushed;
}

// The sample the bridge holds for an absolute input frame and channel.
i32 bridge_sample(u64 frame, int c) {
  const float v =
      audio_out_internal.bridge.ring[(frame % static_cast<u64>(audio_out_internal.bridge.ring_frames)) * 2 + c];
  return static_cast<i32>(v * 32768.0f);
}

// The open playback device's id (SDL numbers them from 1).
SDL_AudioDeviceID open_device() {
  for (SDL_AudioDeviceID id = 1; id < 16; ++id) {
    if (SDL_GetAudioDeviceStatus(id) != SDL_AUDIO_STOPPED) return id;
  }
  return 0;
}

// An open device on SDL's dummy driver (its callback thread runs in real time).
struct device : ::testing::Test {
  std::string open_output;
  std::vector<i16> psg = std::vector<i16>(20000, 0);
  std::vector<fm_frame> fm = std::vector<fm_frame>(4096, fm_frame{0, 0});
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    CaptureStderr();
    const int rc = audio_open(223721);
    open_output = GetCapturedStderr();
    ASSERT_EQ(rc, 0) << open_output;
    audio_set_volume_percent(100);
    audio_set_psg_divisor(8);
  }
  void TearDown() override {
    CaptureStderr();
    audio_wav_stop();
    audio_close();
    GetCapturedStderr();
  }
  void flush(u32 frame, int realtime, u64 psg_count, u64 fm_count = 0) {
    audio_flush_frame(frame, realtime, fm_count ? fm.data() : nullptr, fm_count, psg.data(), psg_count);
  }
};

// Runs first in a whole-program run: the warm-up counts flushes since the
// process started.
TEST_F(device, warmup_then_underrun_events_and_the_ring_dump) {
  if (stats().total_flushes != 0) GTEST_SKIP() << "needs a fresh process";
  const std::string dump = temp_path("rings.txt");

  ASSERT_EQ(audio_dump_delivery_rings(dump.c_str()), 0);
  std::ifstream empty(dump);
  std::stringstream text;
  text << empty.rdbuf();
  EXPECT_EQ(text.str(),
            "# audio delivery rings \xE2\x80\x94 queue depth at flush entry + anomaly events\n"
            "# stats: flushes=0 dropped=0 turbo_dropped=0 underruns=0 min_queued=4294967295\n"
            "# events (oldest first, ring holds last 0 of 0 total):\n"
            "# depth ring (oldest first, last 0 of 0 realtime flushes):\n");

  // Delivery off and the device paused: the test drives the callback itself.
  audio_set_realtime(0);
  const SDL_AudioDeviceID id = open_device();
  ASSERT_NE(id, 0u);
  SDL_PauseAudioDevice(id, 1);
  for (u32 k = 0; k < 30; ++k) flush(100 + k, 1, 10);
  EXPECT_EQ(stats().min_queued, AUDIO_MIN_QUEUED_NONE);
  EXPECT_EQ(audio_out_internal.depth_count, 30u);
  EXPECT_EQ(audio_out_internal.depth_ring[0].dt_us, 0u);

  // The bridge reports new underruns; the next flush records one event.
  audio_out_internal.bridge.underruns = 3;
  std::vector<u8> block(4096);
  audio_sdl_callback(nullptr, block.data(), static_cast<int>(block.size()));
  CaptureStderr();
  flush(130, 1, 10);
  flush(131, 1, 10);
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(stats().min_queued, 0u);
  EXPECT_EQ(stats().underrun_flushes, 1u);
  EXPECT_EQ(audio_out_internal.event_count, 1u);
  EXPECT_EQ(audio_out_internal.event_ring[0].frame, 130u);
  EXPECT_EQ(audio_out_internal.event_ring[0].flush, 30u);
  EXPECT_EQ(err, "[AUDIO-DELIVERY] UNDERRUN frame=130 flush=30 dt_us=" +
                     std::to_string(audio_out_internal.event_ring[0].value) + " (event 1)\n");

  ASSERT_EQ(audio_dump_delivery_rings(dump.c_str()), 0);
  std::ifstream in(dump);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u + 1u + 32u);
  EXPECT_EQ(lines[1], "# stats: flushes=32 dropped=0 turbo_dropped=0 underruns=1 min_queued=0");
  EXPECT_EQ(lines[2], "# events (oldest first, ring holds last 1 of 1 total):");
  EXPECT_EQ(lines[3].rfind("EVENT UNDERRUN frame=130 flush=30 dt_us=", 0), 0u);
  EXPECT_EQ(lines[4], "# depth ring (oldest first, last 32 of 32 realtime flushes):");
  EXPECT_EQ(lines[5], "DEPTH frame=100 queued=0 dt_us=0");
  EXPECT_EQ(lines.back().rfind("DEPTH frame=131 queued=0 dt_us=", 0), 0u);
  std::remove(dump.c_str());
  EXPECT_EQ(audio_dump_delivery_rings("/nonexistent-dir/rings.txt"), -1);
}

TEST_F(device, open_reports_the_bridge_and_flushes_are_counted) {
  EXPECT_EQ(open_output, "[audio] DRC bridge: 223721 Hz internal -> 48000 Hz device (preroll 200 ms, conceal on)\n");
  const audio_delivery_stats before = stats();
  flush(1, 1, 20000, 889);
  audio_delivery_stats s = stats();
  EXPECT_EQ(s.last_psg_frames, 16384u);
  EXPECT_EQ(s.last_fm_frames, 889u);
  EXPECT_EQ(s.total_psg_frames - before.total_psg_frames, 16384u);
  EXPECT_EQ(s.total_flushes - before.total_flushes, 1u);
  EXPECT_EQ(pushed_total(), 16384u);

  // Fast-forward: mixed and counted, not delivered.
  flush(2, 0, 3732, 888);
  s = stats();
  EXPECT_EQ(s.turbo_dropped_flushes - before.turbo_dropped_flushes, 1u);
  EXPECT_EQ(s.total_flushes - before.total_flushes, 2u);
  EXPECT_EQ(pushed_total(), 16384u);

  // Nothing to flush: nothing counted.
  flush(3, 1, 0);
  audio_flush_frame(4, 1, nullptr, 0, nullptr, 100);
  EXPECT_EQ(stats().total_flushes - before.total_flushes, 2u);

  // Real-time flush while delivery is off: no push and no turbo drop.
  audio_set_realtime(0);
  EXPECT_EQ(pushed_total(), 0u);  // the bridge restarted
  flush(5, 1, 3732);
  s = stats();
  EXPECT_EQ(s.total_flushes - before.total_flushes, 3u);
  EXPECT_EQ(s.turbo_dropped_flushes - before.turbo_dropped_flushes, 1u);
  EXPECT_EQ(pushed_total(), 0u);
  audio_set_realtime(1);
  flush(6, 1, 3732);
  EXPECT_EQ(pushed_total(), 3732u);

  audio_bridge_stats b;
  audio_get_bridge_stats(&b);
  EXPECT_EQ(b.fill_us, 0u);  // the bridge was empty before this push
  flush(7, 1, 3732);
  audio_get_bridge_stats(&b);
  EXPECT_NEAR(b.fill_us, 3732.0 / 223721.0 * 1e6, 200.0);  // less whatever the callback pulled
  audio_reset_delivery();
  EXPECT_EQ(pushed_total(), 0u);
}

TEST_F(device, volume_scales_delivery_but_not_the_capture) {
  const std::string wav = temp_path("vol.wav");
  CaptureStderr();
  ASSERT_EQ(audio_wav_start(wav.c_str()), 0);
  EXPECT_EQ(GetCapturedStderr(), "[audio] WAV capture started: " + wav + "\n");
  EXPECT_EQ(audio_wav_active(), 1);
  for (i16& v : psg) v = 800;
  fm[0] = {1000, -1001};

  audio_set_volume_percent(50);
  const u64 w0 = audio_out_internal.bridge.write_pos;
  flush(1, 1, 4, 1);
  EXPECT_EQ(bridge_sample(w0, 0), 550);
  EXPECT_EQ(bridge_sample(w0 + 3, 1), -450);  // -901 * 128 / 256 truncates towards zero

  audio_set_volume_percent(0);
  flush(2, 1, 4, 1);
  EXPECT_EQ(audio_out_internal.bridge.write_pos, w0 + 8);  // silence is still pushed
  EXPECT_EQ(bridge_sample(w0 + 4, 0), 0);

  CaptureStderr();
  audio_wav_stop();
  EXPECT_EQ(GetCapturedStderr(), "[audio] WAV capture stopped: 32 bytes\n");
  EXPECT_EQ(audio_wav_active(), 0);
  const std::vector<u8> b = read_file(wav);
  ASSERT_EQ(b.size(), 44u + 32u);
  EXPECT_EQ(le32(b, 40), 32u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(le16s(b, 44 + 4 * i), 1100);
    EXPECT_EQ(le16s(b, 46 + 4 * i), -901);
  }
  std::remove(wav.c_str());
}

TEST_F(device, a_second_capture_finishes_the_first) {
  const std::string a = temp_path("a.wav");
  const std::string b = temp_path("b.wav");
  CaptureStderr();
  ASSERT_EQ(audio_wav_start(a.c_str()), 0);
  flush(1, 0, 10);
  ASSERT_EQ(audio_wav_start(b.c_str()), 0);
  flush(2, 0, 3);
  const std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("[audio] WAV capture stopped: 40 bytes\n"), std::string::npos);
  EXPECT_EQ(read_file(a).size(), 84u);
  EXPECT_EQ(le32(read_file(a), 4), 40u + 36u);
  CaptureStderr();
  audio_wav_stop();
  EXPECT_EQ(GetCapturedStderr(), "[audio] WAV capture stopped: 12 bytes\n");
  EXPECT_EQ(le32(read_file(b), 40), 12u);
  EXPECT_EQ(audio_wav_start("/nonexistent-dir/x.wav"), -1);
  EXPECT_EQ(audio_wav_active(), 0);
  std::remove(a.c_str());
  std::remove(b.c_str());
}

// A capture that is never stopped (the process killed, or ended without its
// shutdown) still leaves a valid file: the header follows the data at
// every flush.
TEST_F(device, the_header_follows_the_data_at_every_flush) {
  const std::string wav = temp_path("live.wav");
  CaptureStderr();
  ASSERT_EQ(audio_wav_start(wav.c_str()), 0);
  for (u32 frame = 1; frame <= 3; ++frame) {
    flush(frame, frame % 2, 1000);
    const std::vector<u8> b = read_file(wav);
    ASSERT_EQ(b.size(), 44u + 4000u * frame);
    EXPECT_EQ(le32(b, 4), 4000u * frame + 36u) << frame;
    EXPECT_EQ(le32(b, 40), 4000u * frame) << frame;
  }
  audio_wav_stop();
  GetCapturedStderr();
  EXPECT_EQ(read_file(wav).size(), 44u + 12000u);
  std::remove(wav.c_str());
}

// The disk fills in the middle of a frame's write (a file-size limit stands
// in for it): the capture stops with one "failed" line, the partial frame is
// cut off again, and the header and the stop line give the whole frames the
// file holds.
TEST_F(device, a_full_disk_ends_the_capture_at_its_last_whole_frame) {
  const std::string wav = temp_path("full.wav");
  for (i16& v : psg) v = 800;
  CaptureStderr();
  ASSERT_EQ(audio_wav_start(wav.c_str()), 0);
  flush(1, 0, 1000);
  int active = -1;
  {
    const file_size_limit full(44 + 4000 + 4 * 500 + 2);  // room for 500 frames and half of one more
    flush(2, 0, 1000);
    active = audio_wav_active();
    flush(3, 0, 1000);  // nothing more is written
  }
  EXPECT_EQ(GetCapturedStderr(), "[audio] WAV capture started: " + wav +
                                     "\n[audio] WAV capture failed: write: File too large\n"
                                     "[audio] WAV capture stopped: 6000 bytes\n");
  EXPECT_EQ(active, 0);
  const std::vector<u8> b = read_file(wav);
  ASSERT_EQ(b.size(), 44u + 6000u);
  EXPECT_EQ(le32(b, 4), 6000u + 36u);
  EXPECT_EQ(le32(b, 40), 6000u);
  EXPECT_EQ(le16s(b, 44 + 5996), 100);  // the last whole frame is intact
  EXPECT_EQ(le16s(b, 44 + 5998), 100);
  std::remove(wav.c_str());

  // A device that takes nothing: no capture starts, and it says why.
  CaptureStderr();
  EXPECT_EQ(audio_wav_start("/dev/full"), -1);
  EXPECT_EQ(GetCapturedStderr(), "[audio] WAV capture failed: header: No space left on device\n");
  EXPECT_EQ(audio_wav_active(), 0);
}

// What the device plays, as heard: SDL's disk driver writes every block the
// callback fills into a file, at the device's pace. The sound is a 440 Hz
// tone as loud as the music at which delivery used to stop in one sample
// (about 9,900), pushed as the PSG with the divisor 1.
struct heard : ::testing::Test {
  static constexpr double kAmp = 9900.0;
  static constexpr int kRampFrames = 144;  // the bridge's 3 ms gain ramp at 48 kHz
  std::string raw = temp_path("heard.raw");
  std::vector<i16> psg = std::vector<i16>(3732);
  u64 t = 0;
  u32 frame = 0;
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
    CaptureStderr();
    const int rc = audio_open(223721);
    const std::string out = GetCapturedStderr();
    ASSERT_EQ(rc, 0) << out;
    audio_set_volume_percent(100);
    audio_set_psg_divisor(1);
  }
  void TearDown() override {
    audio_close();
    audio_set_psg_divisor(8);
    unsetenv("SDL_DISKAUDIOFILE");
    std::remove(raw.c_str());
  }
  // Host frames of the tone, delivered in real time.
  void play_frames(int n) {
    for (int k = 0; k < n; ++k) {
      for (i16& v : psg) v = static_cast<i16>(std::lround(kAmp * std::sin(2.0 * M_PI * 440.0 * t++ / 223721.0)));
      audio_flush_frame(++frame, 1, nullptr, 0, psg.data(), psg.size());
    }
  }
  // Waits until the device has pulled `frames` output frames since the
  // bridge's last restart.
  static void wait_pulled(u64 frames) {
    for (int k = 0; k < 1000 && audio_out_internal.bridge.pulled < frames; ++k) SDL_Delay(2);
    ASSERT_GE(audio_out_internal.bridge.pulled, frames) << "the device stopped pulling";
  }
  // Closes the device and returns the left channel of what it played.
  std::vector<i16> played() {
    audio_close();
    const std::vector<u8> bytes = read_file(raw);
    std::vector<i16> left;
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) left.push_back(le16s(bytes, at));
    return left;
  }
};

// Each stretch of silence (at least 5 ms of zeros) between sounds is entered
// through a fade-out and left through a fade-in: within the 3 ms ramp next to
// it every sample lies under the ramp's envelope (a cut leaves full-scale
// samples right at its edge), with sound in the fade's first millisecond.
// The envelope is a few frames wider than the ramp, since the quietest end
// of a fade rounds to zeros where the tone crosses zero. Returns the
// stretches' lengths in frames.
std::vector<size_t> expect_faded_silences(const std::vector<i16>& s) {
  const double amp = heard::kAmp + 100.0;
  const int ramp = heard::kRampFrames;
  const int slack = 4;
  std::vector<size_t> silences;
  size_t i = 0;
  while (i < s.size() && s[i] == 0) ++i;  // the pre-roll after the device opened
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && s[j] == 0) ++j;
    if (j - i >= 240 && j < s.size()) {
      SCOPED_TRACE("silence at frame " + std::to_string(i) + ", " + std::to_string(j - i) + " frames");
      EXPECT_GE(i, size_t(ramp));
      // The largest amount by which a sample exceeds the envelope, and where.
      double out_excess = 0.0, in_excess = 0.0;
      int out_at = 0, in_at = 0, loud = 0;
      for (int k = 1; k <= ramp && i >= size_t(k); ++k) {
        const double over = std::abs(s[i - k]) - (amp * (k + slack) / ramp + 1.0);
        if (over > out_excess) out_excess = over, out_at = k;
        if (k > ramp - 48) loud = std::max(loud, std::abs(s[i - k]));
      }
      for (int k = 0; k < ramp && j + k < s.size(); ++k) {
        const double over = std::abs(s[j + k]) - (amp * (k + 1 + slack) / ramp + 1.0);
        if (over > in_excess) in_excess = over, in_at = k;
      }
      EXPECT_EQ(out_excess, 0.0) << "fade-out: " << out_at << " frames before the silence, " << s[i - out_at];
      EXPECT_EQ(in_excess, 0.0) << "fade-in: " << in_at << " frames after the silence, " << s[j + in_at];
      EXPECT_GT(loud, 4000) << "no sound in the fade-out's first millisecond";
      silences.push_back(j - i);
    }
    i = j + 1;
  }
  return silences;
}

// The places where delivery stops: a menu or fast-forward switch it off and
// on again; a slot load restarts it; a rewind does both (the menu, then the
// restore).
struct stop_case {
  const char* place;
  void (*stop)();
  void (*resume)();
};
const stop_case stop_cases[] = {
    {"menu or fast-forward", [] { audio_set_realtime(0); }, [] { audio_set_realtime(1); }},
    {"slot load", [] { audio_reset_delivery(); }, [] {}},
    {"rewind",
     [] {
       audio_set_realtime(0);
       audio_reset_delivery();
     },
     [] { audio_set_realtime(1); }},
};

TEST_F(heard, the_sound_fades_out_where_delivery_stops_and_fades_in_again) {
  for (const stop_case& c : stop_cases) {
    SCOPED_TRACE(c.place);
    audio_close();
    CaptureStderr();
    const int rc = audio_open(223721);
    GetCapturedStderr();
    ASSERT_EQ(rc, 0);
    play_frames(15);  // 250 ms: past the pre-roll
    wait_pulled(6 * 1024);
    c.stop();
    wait_pulled(3 * 1024);
    c.resume();
    play_frames(15);
    wait_pulled(6 * 1024);
    const std::vector<size_t> silences = expect_faded_silences(played());
    EXPECT_EQ(silences.size(), 1u);
  }
}

TEST(audio_closed, nothing_is_mixed_captured_or_counted) {
  const std::string wav = temp_path("closed.wav");
  CaptureStderr();
  ASSERT_EQ(audio_wav_start(wav.c_str()), 0);
  const u32 before = stats().total_flushes;
  std::vector<i16> psg(100, 50);
  audio_flush_frame(1, 1, nullptr, 0, psg.data(), psg.size());
  audio_flush_frame(2, 0, nullptr, 0, psg.data(), psg.size());
  audio_wav_stop();
  GetCapturedStderr();
  EXPECT_EQ(stats().total_flushes, before);
  EXPECT_EQ(read_file(wav).size(), 44u);
  EXPECT_EQ(audio_queued_bytes(), 0u);
  u64 pushed = 7, drops = 7;
  audio_get_totals(&pushed, &drops);
  EXPECT_EQ(pushed, 0u);
  EXPECT_EQ(drops, 0u);
  std::remove(wav.c_str());

  // With no bridge the callback plays silence.
  std::vector<u8> block(4096, 0xAA);
  audio_sdl_callback(nullptr, block.data(), static_cast<int>(block.size()));
  for (u8 v : block) ASSERT_EQ(v, 0);
}

TEST(audio_open_failure, a_bridge_that_cannot_start_closes_the_device) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  CaptureStderr();
  EXPECT_EQ(audio_open(0), -1);
  EXPECT_EQ(GetCapturedStderr(), "audio: rab_init (DRC bridge) failed\n");
  const u32 before = stats().total_flushes;
  std::vector<i16> psg(100, 50);
  audio_flush_frame(1, 1, nullptr, 0, psg.data(), psg.size());
  EXPECT_EQ(stats().total_flushes, before);
  audio_close();
}

TEST(audio_mix, psg_grid_division_and_sample_and_hold) {
  // Division truncates towards zero; without FM both sides carry the PSG.
  const i16 psg[] = {-7, -8, 7, 8, 32767, -32768};
  i16 out[12];
  audio_mix_psg_grid(out, nullptr, 0, psg, 6, 8);
  const i16 want[] = {0, -1, 0, 1, 4095, -4096};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(out[2 * i], want[i]);
    EXPECT_EQ(out[2 * i + 1], want[i]);
  }
  // Sums are clamped.
  const fm_frame loud[] = {{32767, -32768}};
  audio_mix_psg_grid(out, loud, 1, psg + 4, 2, 1);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -1);
  EXPECT_EQ(out[2], -1);
  EXPECT_EQ(out[3], -32768);

  // 3,732 PSG samples over 889 FM frames: sample i holds frame i * 889 / 3732.
  std::vector<i16> p(3732, 0);
  std::vector<fm_frame> f(889);
  for (int j = 0; j < 889; ++j) f[j] = {static_cast<i16>(j), static_cast<i16>(-j)};
  std::vector<i16> m(2 * 3732);
  audio_mix_psg_grid(m.data(), f.data(), 889, p.data(), 3732, 8);
  for (u64 i = 0; i < 3732; ++i) {
    ASSERT_EQ(m[2 * i], static_cast<i16>(i * 889 / 3732)) << i;
    ASSERT_EQ(m[2 * i + 1], -static_cast<i16>(i * 889 / 3732)) << i;
  }
  EXPECT_EQ(m[2 * 3731], 888);
}

TEST(audio_mix, volume_and_divisor_settings) {
  const struct {
    int percent;
    i32 scale;
  } volumes[] = {{100, 256}, {50, 128}, {1, 2}, {0, 0}, {-5, 0}, {150, 256}, {33, 84}};
  for (const auto& v : volumes) {
    audio_set_volume_percent(v.percent);
    EXPECT_EQ(audio_out_internal.volume_scale, v.scale) << v.percent;
  }
  i16 buf[4] = {1001, -1001, -1, 32767};
  audio_apply_volume(buf, 2, 128);
  EXPECT_EQ(buf[0], 500);
  EXPECT_EQ(buf[1], -500);
  EXPECT_EQ(buf[2], 0);
  EXPECT_EQ(buf[3], 16383);

  audio_set_psg_divisor(4);
  audio_set_psg_divisor(0);
  audio_set_psg_divisor(65);
  EXPECT_EQ(audio_out_internal.psg_divisor, 4);
  audio_set_psg_divisor(64);
  EXPECT_EQ(audio_out_internal.psg_divisor, 64);
  audio_set_psg_divisor(8);
  audio_set_volume_percent(100);
}

TEST(audio_wav, header_layout_and_size_limit) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  audio_wav_write_header(f, 223721, 1000);
  ASSERT_EQ(std::ftell(f), 44);
  std::rewind(f);
  std::vector<u8> b(44);
  ASSERT_EQ(std::fread(b.data(), 1, 44, f), 44u);
  std::fclose(f);
  EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
  EXPECT_EQ(le32(b, 4), 1036u);
  EXPECT_EQ(std::memcmp(b.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(le32(b, 16), 16u);
  EXPECT_EQ(le32(b, 20), 1u | (2u << 16));  // PCM, 2 channels
  EXPECT_EQ(le32(b, 24), 223721u);
  EXPECT_EQ(le32(b, 28), 223721u * 4);
  EXPECT_EQ(le32(b, 32), 4u | (16u << 16));  // block 4, 16 bits
  EXPECT_EQ(std::memcmp(b.data() + 36, "data", 4), 0);
  EXPECT_EQ(le32(b, 40), 1000u);

  // The capture stops at the largest size the header can hold.
  EXPECT_EQ(audio_wav_frames_fit(0, 16384), 16384u);
  EXPECT_EQ(audio_wav_frames_fit(AUDIO_WAV_MAX_DATA - 8, 5), 2u);
  EXPECT_EQ(audio_wav_frames_fit(AUDIO_WAV_MAX_DATA, 5), 0u);
  EXPECT_EQ(AUDIO_WAV_MAX_DATA + 36, 0xFFFFFFFCu);
}

TEST(audio_misc, chip_trace_stub_and_tick_conversion) {
  CaptureStderr();
  chip_trace_unavailable("chip_ring.txt");
  EXPECT_EQ(GetCapturedStderr(), "[CHIP] trace not compiled in (build with GEN_DEV_TRACE=ON)\n");
  EXPECT_EQ(access("chip_ring.txt", F_OK), -1);
  EXPECT_EQ(audio_ticks_to_us(1500, 1000), 1500000u);
  EXPECT_EQ(audio_ticks_to_us(3000000000ull * 1000000000ull / 1000000ull, 1000000000ull), 3000000000u);
  EXPECT_EQ(audio_ticks_to_us(~0ull, 1000000000ull), 0xFFFFFFFFu);
  EXPECT_EQ(audio_ticks_to_us(5, 0), 0u);
}

}  // namespace
