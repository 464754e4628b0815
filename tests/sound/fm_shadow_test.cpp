/*
 * Tests the FM shadow in three parts: arming from environment variables, the tracker that compares
 * canonical and shadow samples window by window, and the shadow chip with its frame ring fed
 * through the mixer's queue. The tracker tests drive fm_shadow_tracker_update directly and read
 * its locked, calibrated, gain, strikes and required fields. The arming and chip tests share the
 * global fm_shadow_internal, so each one that arms ends with arm(nullptr) to leave it disarmed for
 * the next.
 */
#include "sound/fm_shadow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "sound/audio_mixer.h"
#include "sound/audio_queue.h"
#include "sound/fm_shadow_internal.h"

namespace {

// The tests assume the tracker judges one window every 65536 updates; feed_window expects a
// verdict only on the last call of a window.
constexpr int kWindow = 65536;

// A null value unsets the variable, so the unset case and the empty-string case can be tested
// apart.
void set_env(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

// Arms (or disarms) the shadow from the given variables; returns what it printed.
std::string arm(const char* shadow, const char* ladder = nullptr) {
  // Both variables are set before every arm, so nothing from an earlier case carries into the
  // next.
  set_env("GENESIS_AUDIO_SHADOW", shadow);
  set_env("GENESIS_FM_LADDER", ladder);
  ::testing::internal::CaptureStderr();
  fm_shadow_arm();
  return ::testing::internal::GetCapturedStderr();
}

// A slowly swelling level, so the envelope varies across a window.
float level(int n) { return 0.2f + 0.15f * static_cast<float>(std::sin(2.0 * M_PI * n / 9000.0)); }

// Feeds one window of canonical level(n) against shadow level(n) * scale;
// returns the last verdict and checks that only the last call can give one.
int feed_window(fm_shadow_tracker* t, int& n, float scale) {
  int verdict = 0;
  for (int i = 0; i < kWindow; ++i, ++n) {
    // The alternating sign turns the level into a carrier whose envelope is level(n). n keeps
    // counting across calls, so the next window continues the swell. Only the shadow pair is
    // scaled.
    const float c = level(n) * ((n & 1) ? 1.0f : -1.0f);
    verdict = fm_shadow_tracker_update(t, c, c, c * scale, c * scale);
    if (i + 1 < kWindow) {
      EXPECT_EQ(verdict, 0) << i;
    }
  }
  return verdict;
}

// The tracker is heap-allocated and then reset in SetUp, so each test starts from the state
// fm_shadow_tracker_reset gives.
struct tracker : ::testing::Test {
  fm_shadow_tracker* t = new fm_shadow_tracker;
  int n = 0;
  void SetUp() override { fm_shadow_tracker_reset(t); }
  void TearDown() override { delete t; }
};

// Per the table, the shadow is armed for "1" and "yes" but not for unset, "" or "0". ladder_free
// holds only for the exact lowercase "off", even when the shadow stays unarmed. An unarmed shadow
// prints nothing.
TEST(fm_shadow_arming, follows_the_variables) {
  struct {
    const char* shadow;
    const char* ladder;
    bool armed;
    bool ladder_free;
  } cases[] = {
      {nullptr, nullptr, false, false}, {"", nullptr, false, false}, {"0", "off", false, true},
      {"1", nullptr, true, false},      {"yes", "OFF", true, false}, {"1", "0", true, false},
      {"1", "off", true, true},
  };
  for (const auto& c : cases) {
    const std::string out = arm(c.shadow, c.ladder);
    EXPECT_EQ(fm_shadow_internal.armed, c.armed) << (c.shadow ? c.shadow : "(unset)");
    EXPECT_EQ(fm_shadow_internal.ladder_free, c.ladder_free) << (c.ladder ? c.ladder : "(unset)");
    if (!c.armed) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out, std::string("[AUDIO-SHADOW] FM shadow ARMED (DAC=") +
                         (c.ladder_free ? "ym3438 ladder-free" : "ym2612 (authentic ladder)") +
                         "). Canon FM remains authoritative + oracle; substitution only after a proven window.\n");
    }
  }
  arm(nullptr);
}

TEST_F(tracker, matching_envelopes_lock_at_the_first_window) {
  // A shadow equal to the canonical signal locks on its first window without calibration, and the
  // gain stays 1.
  EXPECT_EQ(feed_window(t, n, 1.0f), 1);
  EXPECT_EQ(t->locked, 1);
  EXPECT_EQ(t->calibrated, 0);
  EXPECT_FLOAT_EQ(t->gain, 1.0f);

  // The same signals give correlation 1 at lag 0 and ratio 1.
  fm_shadow_tracker_reset(t);
  float corr = 0, ratio = 0;
  bool got = false;
  // fm_shadow_tracker_push reports the window's correlation and level ratio, and returns true on
  // the push that completes the window.
  for (int i = 0; i < kWindow; ++i) {
    const float c = level(i);
    got = fm_shadow_tracker_push(t, c, c, c, c, &corr, &ratio);
  }
  EXPECT_TRUE(got);
  EXPECT_NEAR(corr, 1.0f, 1e-5);
  EXPECT_NEAR(ratio, 1.0f, 1e-5);
}

TEST_F(tracker, quiet_windows_give_no_verdict) {
  // A canonical signal of ±0.001 counts as too quiet to judge, so three windows give no verdict
  // even against a loud, different shadow.
  for (int i = 0; i < 3 * kWindow; ++i) ASSERT_EQ(fm_shadow_tracker_update(t, 0.001f, -0.001f, 0.5f, 0.5f), 0);
  EXPECT_EQ(t->locked, 0);
}

TEST_F(tracker, a_louder_shadow_is_calibrated_once) {
  // A shadow 1.3 times louder gives no verdict for three windows. Then the gain is calibrated once
  // to 1/1.3 (about 0.769), which makes the fourth window good.
  for (int w = 0; w < 3; ++w) EXPECT_EQ(feed_window(t, n, 1.3f), 0) << w;
  EXPECT_EQ(t->calibrated, 1);
  EXPECT_EQ(t->calibration_tries, 3u);
  EXPECT_NEAR(t->gain, 1.0f / 1.3f, 1e-4);
  EXPECT_EQ(t->locked, 0);
  // Calibrated: a ratio of 1.3 now counts as a good window and locks.
  EXPECT_EQ(feed_window(t, n, 1.3f), 1);
  EXPECT_EQ(t->locked, 1);
}

TEST_F(tracker, three_net_strikes_unlock_and_double_the_requirement) {
  ASSERT_EQ(feed_window(t, n, 1.0f), 1);
  ASSERT_EQ(t->locked, 1);
  const float sequence[] = {0.1f, 0.1f, 1.0f, 0.1f};
  const int strikes[] = {1, 2, 1, 2};
  for (int k = 0; k < 4; ++k) {
    // Bad windows give verdict 2 and good ones 1. A good window takes back one strike, so 0.1,
    // 0.1, 1.0, 0.1 leaves 1, 2, 1, 2 strikes and the shadow stays locked with no message.
    EXPECT_EQ(feed_window(t, n, sequence[k]), sequence[k] == 1.0f ? 1 : 2);
    EXPECT_EQ(t->strikes, strikes[k]);
    EXPECT_EQ(t->locked, 1);
    EXPECT_EQ(t->message[0], '\0');
  }
  // The third net strike unlocks, clears the strikes, doubles required from 1 to 2 and sets the
  // message.
  EXPECT_EQ(feed_window(t, n, 0.1f), 2);
  EXPECT_EQ(t->locked, 0);
  EXPECT_EQ(t->strikes, 0);
  EXPECT_EQ(t->required, 2u);
  EXPECT_EQ(std::string(t->message).find("shadow/canon correlation "), 0u) << t->message;
  EXPECT_NE(std::string(t->message).find("(driver variant or unsupported feature)"), std::string::npos);

  // Two good windows in a row are needed now.
  EXPECT_EQ(feed_window(t, n, 1.0f), 1);
  EXPECT_EQ(t->locked, 0);
  EXPECT_EQ(feed_window(t, n, 1.0f), 1);
  EXPECT_EQ(t->locked, 1);

  // The requirement stops doubling at 16.
  t->required = 16;
  t->strikes = 2;
  feed_window(t, n, 0.1f);
  EXPECT_EQ(t->required, 16u);
}

// A sustained note on channel 1, written to both chips through the mixer's queue.
void queue_note() {
  const u8 regs[][2] = {{0x22, 0x00},
                        {0x27, 0x00},
                        {0x28, 0x00},
                        {0x30, 0x01},
                        {0x34, 0x01},
                        {0x38, 0x01},
                        // clang-format off
                        {0x3C, 0x01}, {0x40, 0x7F}, {0x44, 0x7F}, {0x48, 0x7F}, {0x4C, 0x00}, {0x50, 0x1F},
                        {0x54, 0x1F}, {0x58, 0x1F}, {0x5C, 0x1F}, {0x60, 0x00}, {0x64, 0x00}, {0x68, 0x00},
                        {0x6C, 0x00}, {0x80, 0x0F}, {0x84, 0x0F}, {0x88, 0x0F}, {0x8C, 0x0F}, {0xB0, 0x07},
                        // clang-format on
                        {0xB4, 0xC0},
                        {0xA4, 0x22},
                        {0xA0, 0x69},
                        {0x28, 0xF0}};
  // Each pair goes in as the register on port 0, then the value on port 1 ten master clocks later;
  // pairs are 20 clocks apart, starting at 100.
  u32 mc = 100;
  for (const auto& r : regs) {
    audio_queue_push(mc, 0, r[0]);
    audio_queue_push(mc + 10, 1, r[1]);
    mc += 20;
  }
}

TEST(fm_shadow_chip, unarmed_shadow_changes_nothing) {
  arm(nullptr);
  // Unarmed, a long run queues no shadow frames and the compare leaves the canonical frames
  // untouched.
  fm_shadow_run(1008 * 10);
  EXPECT_EQ(fm_shadow_pending(), 0u);
  fm_frame f[2] = {{1, 2}, {3, 4}};
  fm_shadow_compare(f, 2);
  EXPECT_EQ(f[1].left, 3);
  EXPECT_EQ(f[1].right, 4);
}

TEST(fm_shadow_chip, runs_one_frame_per_1008_clocks_into_a_bounded_ring) {
  arm("1");
  // 1007 clocks give no frame and the 1008th gives one. A run far past the ring's size leaves
  // exactly FM_SHADOW_RING_FRAMES pending.
  fm_shadow_run(1007);
  EXPECT_EQ(fm_shadow_pending(), 0u);
  fm_shadow_run(1);
  EXPECT_EQ(fm_shadow_pending(), 1u);
  fm_shadow_run(1008u * 9000u + 5);
  EXPECT_EQ(fm_shadow_pending(), FM_SHADOW_RING_FRAMES);
  fm_shadow_compare(nullptr, 0);  // empties the ring in every case
  EXPECT_EQ(fm_shadow_pending(), 0u);
  arm(nullptr);
}

TEST(fm_shadow_chip, locked_output_is_the_scaled_shadow_clamped) {
  arm("1");
  queue_note();
  std::vector<fm_frame> fm(AUDIO_FM_CAPACITY);
  std::vector<i16> psg(AUDIO_PSG_CAPACITY);
  u64 fm_n = 0, psg_n = 0;
  // The first mixer frame plays the queued note into both chips.
  audio_render_frame(AUDIO_FRAME_MC, fm.data(), fm.size(), &fm_n, psg.data(), psg.size(), &psg_n);

  // Render the next frame by hand to see the shadow's frames before the compare.
  fm_run(AUDIO_FRAME_MC);
  fm_shadow_run(AUDIO_FRAME_MC);
  const u64 h = fm_read(fm.data(), fm.size());
  ASSERT_EQ(fm_shadow_pending(), h);
  const std::vector<fm_shadow_point> sh(fm_shadow_ring(), fm_shadow_ring() + h);
  // Forces a lock with a gain of 1000 so most shadow samples clip. The compare then prints the
  // stored message as a DEGRADED line, and the left output is still checked against the scaled,
  // clamped shadow.
  fm_shadow_internal.trk.locked = 1;
  fm_shadow_internal.trk.gain = 1000.0f;
  snprintf(fm_shadow_internal.trk.message, sizeof(fm_shadow_internal.trk.message), "test");
  ::testing::internal::CaptureStderr();
  fm_shadow_compare(fm.data(), h);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[AUDIO-SHADOW] DEGRADED \xE2\x80\x94 reverting to canon FM: test\n");
  int clipped = 0;
  for (u64 i = 0; i < h; ++i) {
    const float v = sh[i].left * 1000.0f;
    // Clamps first, then truncates to i16. At least one clip is required, so the clamp path is
    // exercised.
    const i16 want = v >= 32767.0f ? 32767 : v <= -32768.0f ? -32768 : static_cast<i16>(v);
    ASSERT_EQ(fm[i].left, want) << i;
    clipped += want == 32767;
  }
  EXPECT_GT(clipped, 0);
  arm(nullptr);
}

TEST(fm_shadow_chip, shadow_on_the_same_writes_locks_through_the_mixer) {
  arm("1");
  queue_note();
  std::vector<fm_frame> fm(AUDIO_FM_CAPACITY);
  std::vector<i16> psg(AUDIO_PSG_CAPACITY);
  u64 fm_n = 0, psg_n = 0, total = 0;
  // No verdict and canonical output until the first window completes.
  while (total + 889 < static_cast<u64>(kWindow)) {
    audio_render_frame(AUDIO_FRAME_MC, fm.data(), fm.size(), &fm_n, psg.data(), psg.size(), &psg_n);
    total += fm_n;
    ASSERT_EQ(fm_shadow_internal.trk.locked, 0);
  }
  // Up to three more mixer frames finish the first window; identical writes on both chips must
  // lock it.
  for (int k = 0; k < 3 && !fm_shadow_internal.trk.locked; ++k) {
    audio_render_frame(AUDIO_FRAME_MC, fm.data(), fm.size(), &fm_n, psg.data(), psg.size(), &psg_n);
  }
  EXPECT_EQ(fm_shadow_internal.trk.locked, 1);
  arm(nullptr);
}

}  // namespace
