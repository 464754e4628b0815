#include "sound/rab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr double kIn = 223721.0;
constexpr double kOut = 48000.0;

rab_params delivery_params() {
  rab_params p = {};
  p.channels = 2;
  p.in_rate = kIn;
  p.out_rate = kOut;
  p.taps = 32;
  p.phases = 512;
  p.target_ms = 50;
  p.max_ms = 150;
  p.kp = 0.02;
  p.max_adj = 0.005;
  p.smooth_ms = 75;
  p.slew = 0.75;
  p.deadband_ms = 1;
  p.preroll_ms = 200;
  p.conceal = 1;
  p.min_period_ms = 5;
  p.max_period_ms = 25;
  p.xfade_ms = 4;
  return p;
}

struct bridge : ::testing::Test {
  rab_state b = {};
  void SetUp() override {
    const rab_params p = delivery_params();
    ASSERT_EQ(rab_init(&b, &p), 0);
  }
  void TearDown() override { rab_free(&b); }

  // Pushes `frames` stereo frames made by f(absolute input frame).
  template <class F> void push(u64 frames, F f) {
    std::vector<i16> s(frames * 2);
    for (u64 i = 0; i < frames; ++i) s[2 * i] = s[2 * i + 1] = f(b.write_pos + i);
    rab_push_i16(&b, s.data(), frames);
  }
  void push_const(u64 frames, i16 v) {
    push(frames, [v](u64) { return v; });
  }
  std::vector<i16> pull(int frames) {
    std::vector<i16> out(static_cast<size_t>(frames) * 2, 12345);
    EXPECT_EQ(rab_pull(&b, out.data(), frames), frames);
    return out;
  }
  // Input frames needed for a fill of `ms` from the reset read position.
  static u64 frames_for_ms(double ms) { return static_cast<u64>(std::ceil(ms * kIn / 1000.0)) + 15; }
};

i16 sine3000(u64 n) { return static_cast<i16>(std::lround(12000.0 * std::sin(2.0 * M_PI * n / 3000.0))); }

// A 440 Hz tone as loud as the game's music where its sound used to stop in
// one sample (about 9,900).
constexpr double kToneAmp = 9900.0;
i16 tone440(u64 n) { return static_cast<i16>(std::lround(kToneAmp * std::sin(2.0 * M_PI * 440.0 * n / kIn))); }
// The 3 ms gain ramp at 48 kHz.
constexpr int kRampFrames = 144;
// The tone's own largest step between output frames (9,900 x 2 pi x 440 /
// 48,000 is about 570), and what a fade may add to it (9,900 / 144 per frame).
constexpr int kToneStep = 600;
constexpr int kFadeStep = kToneStep + 80;

// Largest difference between neighbouring frames of a stereo block, the
// frame `before` it included.
int largest_step(i16 before, const std::vector<i16>& out) {
  int step = std::abs(out[0] - before);
  for (size_t i = 2; i < out.size(); ++i) step = std::max(step, std::abs(out[i] - out[i - 2]));
  return step;
}

// |out| stays under the tone's amplitude times the gain envelope of frame k.
void expect_under_envelope(const std::vector<i16>& out, double (*gain)(int k), const char* what) {
  for (size_t i = 0; i < out.size(); ++i) {
    const int k = static_cast<int>(i / 2);
    ASSERT_LE(std::abs(out[i]), (kToneAmp + 100.0) * gain(k) + 1.0) << what << ", frame " << k;
  }
}
double fading_out(int k) { return std::max(0.0, 1.0 - (k + 1.0) / kRampFrames); }
double fading_in(int k) { return std::min(1.0, (k + 1.0) / kRampFrames); }

TEST(rab_init_checks, refuses_bad_parameters_and_keeps_the_bridge) {
  rab_state b = {};
  rab_params good = delivery_params();
  ASSERT_EQ(rab_init(&b, &good), 0);
  EXPECT_EQ(b.ring_frames, 53727);
  EXPECT_EQ(b.half_taps, 16);
  EXPECT_DOUBLE_EQ(b.read_pos, 15.0);
  const i16 s[2] = {100, -100};
  rab_push_i16(&b, s, 1);
  const float* ring = b.ring;
  const float* table = b.table;

  struct bad_case {
    void (*change)(rab_params&);
    int code;
  } cases[] = {
      {[](rab_params& p) { p.channels = 3; }, 2},  {[](rab_params& p) { p.channels = 0; }, 2},
      {[](rab_params& p) { p.taps = 31; }, 3},     {[](rab_params& p) { p.taps = 2; }, 3},
      {[](rab_params& p) { p.phases = 8; }, 4},    {[](rab_params& p) { p.in_rate = 0; }, 5},
      {[](rab_params& p) { p.out_rate = -1; }, 5},
  };
  for (const bad_case& c : cases) {
    rab_params p = good;
    c.change(p);
    EXPECT_EQ(rab_init(&b, &p), c.code);
    EXPECT_EQ(b.ring, ring);
    EXPECT_EQ(b.table, table);
    EXPECT_EQ(b.write_pos, 1u);
    EXPECT_EQ(b.p.channels, 2);
  }
  EXPECT_EQ(rab_init(nullptr, &good), 1);
  EXPECT_EQ(rab_init(&b, nullptr), 1);
  // A second good init replaces the first bridge's buffers (no leak under ASan).
  ASSERT_EQ(rab_init(&b, &good), 0);
  EXPECT_EQ(b.write_pos, 0u);
  rab_free(&b);
  rab_reset(nullptr);
}

TEST_F(bridge, waits_for_the_preroll_then_settles_constant_input) {
  push_const(frames_for_ms(200) - 2, 16384);
  for (int k = 0; k < 3; ++k) {
    for (i16 v : pull(256)) ASSERT_EQ(v, 0);
  }
  EXPECT_EQ(b.started, 0);
  EXPECT_EQ(b.pulled, 768u);
  EXPECT_EQ(b.underruns, 0u);

  push_const(2, 16384);
  std::vector<i16> out = pull(1024);
  EXPECT_EQ(b.started, 1);
  EXPECT_LT(out[0], 200);  // the gain ramps up from silence
  // 3 ms at 48 kHz is 144 output frames; after that 0.5 comes out as 16384.
  for (size_t i = 2 * 150; i < out.size(); ++i) ASSERT_EQ(out[i], 16384) << i;
}

TEST_F(bridge, full_scale_and_overshoot_are_clamped) {
  push_const(frames_for_ms(200), -32768);
  std::vector<i16> out = pull(1024);
  EXPECT_EQ(out.back(), -32768);

  rab_reset(&b);
  // A full-scale square wave rings past full scale on both edges.
  push(frames_for_ms(200), [](u64 n) { return static_cast<i16>((n / 400) % 2 ? -32768 : 32767); });
  out = pull(4096);
  const auto [lo, hi] = std::minmax_element(out.begin() + 400, out.end());
  EXPECT_EQ(*hi, 32767);
  EXPECT_EQ(*lo, -32768);
}

TEST_F(bridge, rate_control_dead_band_and_slew) {
  push_const(30000, 0);
  // 50.5 ms lies inside the 1 ms dead band: no error, no adjustment.
  b.read_pos = 30000.0 - 0.0505 * kIn;
  for (int k = 0; k < 10; ++k) pull(1);
  EXPECT_EQ(b.err_smooth, 0.0);
  EXPECT_EQ(b.adj, 0.0);
  EXPECT_DOUBLE_EQ(b.step, kIn / kOut);

  // 100 ms is an error of 1.0: the adjustment slews by at most 0.00009 per call.
  b.read_pos = 30000.0 - 0.1 * kIn;
  double prev = 0.0;
  for (int k = 0; k < 200; ++k) {
    pull(1);
    ASSERT_LE(b.adj - prev, 0.00009 + 1e-12);
    ASSERT_GE(b.adj, prev);
    prev = b.adj;
  }
  EXPECT_NEAR(b.err_smooth, 1.0, 1e-6);
  EXPECT_DOUBLE_EQ(b.adj, 0.005);
  EXPECT_DOUBLE_EQ(b.step, kIn / kOut * 1.005);
}

TEST_F(bridge, starvation_conceals_then_resumes_at_the_target_fill) {
  push(frames_for_ms(205), sine3000);
  // Drain until the producer's data runs out.
  std::vector<i16> out;
  while (b.conceals == 0) out = pull(1024);
  EXPECT_EQ(b.conceals, 1u);
  EXPECT_GT(b.repeated, 0u);
  EXPECT_EQ(b.splice_period, 3000.0);  // the sine's period, found by correlation
  out = pull(1024);
  int loud = 0;
  for (i16 v : out) loud += std::abs(v) > 8000;
  EXPECT_GT(loud, 100);  // concealment keeps the tone going, not silence
  EXPECT_EQ(b.conceals, 1u);

  // Pushes resume, but below the 50 ms target the splice keeps playing.
  const u64 rep = b.repeated;
  const double needed = kIn * 50 / 1000;  // 11,186.05 input frames
  const double short_of = needed - (static_cast<double>(b.write_pos) - b.read_pos);
  push(static_cast<u64>(std::ceil(short_of)) - 1, sine3000);
  ASSERT_LT(static_cast<double>(b.write_pos) - b.read_pos, needed);
  pull(64);
  EXPECT_EQ(b.repeated, rep + 64);
  push(2, sine3000);
  ASSERT_GE(static_cast<double>(b.write_pos) - b.read_pos, needed);
  pull(64);
  EXPECT_EQ(b.repeated, rep + 64);
  EXPECT_EQ(b.splice_active, 0);
  EXPECT_EQ(b.underruns, 0u);
}

TEST_F(bridge, without_concealment_starvation_fades_out_and_counts) {
  b.p.conceal = 0;
  push_const(frames_for_ms(205), 16384);
  while (b.underruns == 0) pull(1024);
  std::vector<i16> out = pull(1024);
  EXPECT_EQ(b.conceals, 0u);
  EXPECT_EQ(b.repeated, 0u);
  EXPECT_GE(b.underruns, 1024u);
  // The held frame fades out within 3 ms (144 frames at 48 kHz).
  for (size_t i = 2 * 145; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
}

TEST_F(bridge, a_full_ring_drops_one_old_frame_per_new_frame) {
  const u64 room = static_cast<u64>(b.ring_frames - 1) + 15;  // read position starts at 15
  push_const(room, 1);
  EXPECT_EQ(b.overflow_drops, 0u);
  push_const(7, 2);
  EXPECT_EQ(b.overflow_drops, 7u);
  EXPECT_EQ(b.pushed, room + 7);
  EXPECT_DOUBLE_EQ(rab_fill_frames(&b), static_cast<double>(b.ring_frames - 1));
}

TEST_F(bridge, splice_search_needs_history) {
  push(100, sine3000);
  EXPECT_EQ(rab_find_splice(&b, 84), 1118.0);
  rab_reset(&b);
  push(20000, sine3000);
  EXPECT_EQ(rab_find_splice(&b, 19983), 3000.0);
  EXPECT_NEAR(rab_correlation(&b, 19983, 3000, 1118, 1), 1.0, 1e-6);
}

// The bridge as it plays the tone, or conceals once the tone stopped
// arriving, pulled up to a loud frame (the old restart cut the sound there in
// one step).
struct playing_case {
  const char* name;
  void (*into)(bridge&);
};
const playing_case playing_cases[] = {
    {"playing",
     [](bridge& t) {
       t.push(bridge::frames_for_ms(250), tone440);
       t.pull(2048);
     }},
    {"concealing",
     [](bridge& t) {
       t.push(bridge::frames_for_ms(205), tone440);
       while (t.b.conceals == 0) t.pull(1024);
       t.pull(1024);
     }},
};

i16 pull_to_a_loud_frame(bridge& t) {
  for (int k = 0; k < 2000; ++k) {
    const i16 v = t.pull(1)[0];
    if (std::abs(v) > 8000) return v;
  }
  ADD_FAILURE() << "the tone never got loud";
  return 0;
}

TEST_F(bridge, a_restart_fades_out_what_plays_and_the_sound_fades_in_after_the_preroll) {
  for (const playing_case& c : playing_cases) {
    SCOPED_TRACE(c.name);
    rab_reset(&b);
    c.into(*this);
    const i16 last = pull_to_a_loud_frame(*this);
    rab_restart(&b);
    EXPECT_EQ(b.write_pos, 0u);  // the pre-roll starts from an empty ring
    EXPECT_EQ(b.started, 0);

    // The tone goes on for 3 ms, fading, and then the bridge is silent.
    std::vector<i16> out = pull(1024);
    EXPECT_LE(largest_step(last, out), kFadeStep);
    expect_under_envelope(out, fading_out, "fade-out");
    EXPECT_GT(*std::max_element(out.begin(), out.begin() + 2 * 48), 4000);  // sound in its first ms
    for (size_t i = 2 * (kRampFrames - 1); i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;

    // After the pre-roll the gain ramps up over 3 ms.
    push(frames_for_ms(200), tone440);
    std::vector<i16> in = pull(1024);
    EXPECT_EQ(b.started, 1);
    EXPECT_LE(largest_step(0, in), kFadeStep);
    expect_under_envelope(in, fading_in, "fade-in");
  }
}

TEST_F(bridge, a_restart_of_a_silent_bridge_or_during_a_fade) {
  // Nothing plays yet: silent at once, nothing to fade.
  push(1000, tone440);
  rab_restart(&b);
  EXPECT_EQ(b.fade_frames, 0);
  for (i16 v : pull(256)) ASSERT_EQ(v, 0);

  // A second restart while the first one's fade goes out changes nothing of
  // what is heard.
  auto heard = [this](bool twice) {
    rab_reset(&b);
    playing_cases[0].into(*this);
    pull_to_a_loud_frame(*this);
    rab_restart(&b);
    std::vector<i16> out = pull(40);
    if (twice) rab_restart(&b);
    const std::vector<i16> rest = pull(1024 - 40);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  const std::vector<i16> once = heard(false);
  EXPECT_NE(once[0], 0);
  EXPECT_EQ(heard(true), once);

  // A plain reset drops a fade still going out.
  rab_reset(&b);
  push(frames_for_ms(250), tone440);
  pull(2048);
  pull_to_a_loud_frame(*this);
  rab_restart(&b);
  pull(10);
  rab_reset(&b);
  for (i16 v : pull(256)) ASSERT_EQ(v, 0);
}

// A state load in real time: host frames push 3,732 frames every 1001/60 ms,
// the device pulls 1,024 every 1024/48 ms, and the load restarts the bridge
// 2 ms before its frame's sound is pushed. The gap between the fade-out and
// the fade-in is the pre-roll's refill, quantised to whole pulls: no longer
// than the pre-roll, whatever the phase of the pulls.
TEST_F(bridge, the_silence_after_a_restart_is_no_longer_than_the_preroll) {
  const double frame_ms = 1001.0 / 60.0;
  const double pull_ms = 1024.0 / 48.0;
  for (double phase : {0.0, 0.2, 0.4, 0.6, 0.8}) {
    SCOPED_TRACE(phase);
    rab_reset(&b);
    const double restart_ms = 60 * frame_ms - 2.0;
    double next_push = 0.0, next_pull = phase * pull_ms;
    bool restarted = false;
    std::vector<i16> heard;  // channel 0 after the restart
    while (next_pull < restart_ms + 600.0) {
      if (!restarted && restart_ms < next_push && restart_ms < next_pull) {
        rab_restart(&b);
        restarted = true;
      } else if (next_push <= next_pull) {
        push(3732, tone440);
        next_push += frame_ms;
      } else {
        const std::vector<i16> out = pull(1024);
        for (size_t i = 0; restarted && i < out.size(); i += 2) heard.push_back(out[i]);
        next_pull += pull_ms;
      }
    }
    size_t longest = 0, run = 0;
    for (i16 v : heard) {
      run = v == 0 ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    EXPECT_LE(longest, 200u * 48u);  // the 200 ms pre-roll at 48 kHz
    EXPECT_GT(longest, 150u * 48u);  // and the pre-roll does hold the sound back
  }
}

TEST(rab_mono, one_channel_bridge_plays) {
  rab_state b = {};
  rab_params p = delivery_params();
  p.channels = 1;
  ASSERT_EQ(rab_init(&b, &p), 0);
  std::vector<i16> in(50000, -8192);
  rab_push_i16(&b, in.data(), in.size());
  std::vector<i16> out(1024);
  rab_pull(&b, out.data(), 1024);
  EXPECT_EQ(out.back(), -8192);
  rab_free(&b);
}

}  // namespace
