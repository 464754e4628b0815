// Tests of the FM kit (YM2612 / YM3438 model).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "sound/fmkit/opnx.h"

namespace {

constexpr double kRate = 53267.0;  // frames per second
// One 9-bit DAC step at the chip object's output level.
constexpr i32 step_level(i32 steps) { return steps * 4096 / 195; }

void wr(opnx::ym2612& chip, u32 part, u8 reg, u8 val) {
  chip.write(part * 2, reg);
  chip.write(part * 2 + 1, val);
}

// Channel `ch` (0-5) as a pure sine: algorithm 7, only operator 1 audible at
// full level, instant attack, no decay, release rate `rr`.
void sine_voice(opnx::ym2612& chip, u32 ch, u32 fnum, u32 block, u8 mul = 1, u8 rr = 15) {
  u32 part = ch / 3, c = ch % 3;
  wr(chip, part, static_cast<u8>(0xB0 + c), 0x07);
  for (u32 s = 0; s < 4; s++) {
    u8 off = static_cast<u8>(s * 4 + c);
    wr(chip, part, static_cast<u8>(0x30 + off), mul);
    wr(chip, part, static_cast<u8>(0x40 + off), s == 0 ? 0x00 : 0x7F);
    wr(chip, part, static_cast<u8>(0x50 + off), 0x1F);
    wr(chip, part, static_cast<u8>(0x60 + off), 0x00);
    wr(chip, part, static_cast<u8>(0x70 + off), 0x00);
    wr(chip, part, static_cast<u8>(0x80 + off), static_cast<u8>(0x00 | rr));
  }
  wr(chip, part, static_cast<u8>(0xA4 + c), static_cast<u8>((block << 3) | (fnum >> 8)));
  wr(chip, part, static_cast<u8>(0xA0 + c), static_cast<u8>(fnum & 0xFF));
}

void key(opnx::ym2612& chip, u32 ch, bool on) {
  u32 code = (ch / 3) * 4 + ch % 3;
  wr(chip, 0, 0x28, static_cast<u8>((on ? 0xF0 : 0x00) | code));
}

std::vector<opnx::frame> run(opnx::ym2612& chip, u32 n) {
  std::vector<opnx::frame> out(n);
  chip.generate(out.data(), n);
  return out;
}

// n frames with the timed writes made between calls, each at its frame.
std::vector<opnx::frame> run_between(opnx::ym2612& chip, const opnx::timed_write* writes, u32 count, u32 n) {
  std::vector<opnx::frame> out;
  u32 done = 0;
  for (const opnx::timed_write* w = writes; w != writes + count; w++) {
    const std::vector<opnx::frame> f = run(chip, w->at - done);
    out.insert(out.end(), f.begin(), f.end());
    done = w->at;
    chip.write(w->offset, w->data);
  }
  const std::vector<opnx::frame> f = run(chip, n - done);
  out.insert(out.end(), f.begin(), f.end());
  return out;
}

// Frequency from upward zero crossings of the left channel (mean removed).
double measured_hz(const std::vector<opnx::frame>& f) {
  double mean = 0;
  for (const auto& x : f) mean += x.data[0];
  mean /= static_cast<double>(f.size());
  double first = -1, last = -1;
  int count = 0;
  for (size_t i = 1; i < f.size(); i++) {
    double a = f[i - 1].data[0] - mean, b = f[i].data[0] - mean;
    if (a < 0 && b >= 0) {
      double t = static_cast<double>(i - 1) + (-a) / (b - a);
      if (first < 0) first = t;
      last = t;
      count++;
    }
  }
  if (count < 2) return 0;
  return (count - 1) * kRate / (last - first);
}

bool same_frames(const std::vector<opnx::frame>& a, const std::vector<opnx::frame>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i].data[0] != b[i].data[0] || a[i].data[1] != b[i].data[1]) return false;
  return true;
}

// A busy voice on every channel, with LFO, feedback and SSG-EG, used for
// state and chunking tests.
void busy_chip(opnx::ym2612& chip) {
  chip.reset();
  wr(chip, 0, 0x22, 0x0C);
  for (u32 ch = 0; ch < 6; ch++) {
    sine_voice(chip, ch, 0x280 + 0x45 * ch, 3 + ch % 3, static_cast<u8>(ch % 4), 6);
    u32 part = ch / 3, c = ch % 3;
    wr(chip, part, static_cast<u8>(0xB0 + c), static_cast<u8>(0x38 + ch % 8));
    wr(chip, part, static_cast<u8>(0xB4 + c), 0xF5);
    wr(chip, part, static_cast<u8>(0x44 + c), 0x10);
    wr(chip, part, static_cast<u8>(0x48 + c), 0x18);
    wr(chip, part, static_cast<u8>(0x4C + c), 0x08);
    wr(chip, part, static_cast<u8>(0x64 + c), 0x8A);
    wr(chip, part, static_cast<u8>(0x70 + c), 0x04);
    wr(chip, part, static_cast<u8>(0x94 + c), 0x0A);
    key(chip, ch, true);
  }
}

}  // namespace

TEST(FmKit, ToneFrequencyFollowsFnumBlockAndMultiple) {
  struct tone {
    u32 fnum, block;
    u8 mul;
  };
  // 0x43B block 4 is A4 (440 Hz); multiple 0 halves the frequency.
  const tone cases[] = {{0x43B, 4, 1}, {0x43B, 1, 1}, {0x2A0, 6, 1}, {0x43B, 4, 0}, {0x300, 3, 3}};
  for (const tone& t : cases) {
    opnx::chip_interface intf;
    opnx::ym3438 chip(intf);
    sine_voice(chip, 0, t.fnum, t.block, t.mul);
    key(chip, 0, true);
    double expect = (t.fnum << t.block) / 2.0 * (t.mul ? t.mul : 0.5) * kRate / 1048576.0;
    double got = measured_hz(run(chip, 40000));
    EXPECT_NEAR(got, expect, expect * 0.002) << "fnum " << t.fnum << " block " << t.block << " mul " << +t.mul;
  }
}

TEST(FmKit, FrequencyHighByteTakesEffectOnLowByteWrite) {
  opnx::chip_interface intf;
  opnx::ym3438 chip(intf);
  sine_voice(chip, 0, 0x43B, 4);
  key(chip, 0, true);
  double a4 = measured_hz(run(chip, 20000));
  wr(chip, 0, 0xA4, static_cast<u8>((5 << 3) | 4));  // latched only
  EXPECT_NEAR(measured_hz(run(chip, 20000)), a4, 1.0);
  wr(chip, 0, 0xA0, 0x3B);  // commits block 5
  EXPECT_NEAR(measured_hz(run(chip, 20000)), 2 * a4, 2.0);
}

TEST(FmKit, KeyOffReleasesAtTheReleaseRate) {
  // Release rate 15 steps the attenuation by 8 every third sample: the
  // operator falls silent (exactly 0) after about 104 envelope steps.
  opnx::chip_interface intf;
  opnx::ym3438 chip(intf);
  sine_voice(chip, 0, 0x43B, 4, 1, 15);
  key(chip, 0, true);
  auto held = run(chip, 3000);
  i32 peak = 0;
  for (const auto& f : held) peak = std::max(peak, std::abs(f.data[0]));
  EXPECT_GT(peak, step_level(250));
  key(chip, 0, false);
  auto rel = run(chip, 600);
  size_t last_sound = 0;
  for (size_t i = 0; i < rel.size(); i++)
    if (rel[i].data[0] != 0) last_sound = i;
  EXPECT_GT(last_sound, 250u);
  EXPECT_LT(last_sound, 330u);

  // A slower release takes longer.
  opnx::ym3438 slow(intf);
  sine_voice(slow, 0, 0x43B, 4, 1, 12);
  key(slow, 0, true);
  run(slow, 3000);
  key(slow, 0, false);
  auto rel2 = run(slow, 6000);
  size_t last2 = 0;
  for (size_t i = 0; i < rel2.size(); i++)
    if (rel2[i].data[0] != 0) last2 = i;
  EXPECT_GT(last2, 2 * last_sound);
}

TEST(FmKit, DacReplacesChannelSixAndFollowsPanning) {
  opnx::chip_interface intf;
  opnx::ym3438 chip(intf);
  wr(chip, 1, 0xB6, 0x80);  // channel 6 left only
  wr(chip, 0, 0x2B, 0x80);
  const u8 values[] = {0x00, 0x01, 0x7F, 0x80, 0x81, 0xC3, 0xFF};
  for (u8 v : values) {
    wr(chip, 0, 0x2A, v);
    auto f = run(chip, 2);
    EXPECT_EQ(f[0].data[0], step_level(2 * (v - 128))) << +v;
    EXPECT_EQ(f[1].data[0], f[0].data[0]);
    EXPECT_EQ(f[0].data[1], 0) << +v;
  }
  wr(chip, 0, 0x2B, 0x00);  // DAC off: channel 6 is FM again (silent)
  EXPECT_EQ(run(chip, 1)[0].data[0], 0);
}

TEST(FmKit, LadderOffsetsEveryChannelOnlyOnTheYm2612) {
  // A very quiet tone: the YM3438 gives a few DAC steps around 0; the
  // YM2612 adds +4 per non-negative and -3 per negative channel output,
  // muted channels included.
  opnx::chip_interface i1, i2;
  opnx::ym2612 a(i1);
  opnx::ym3438 b(i2);
  for (opnx::ym2612* chip : {static_cast<opnx::ym2612*>(&a), static_cast<opnx::ym2612*>(&b)}) {
    sine_voice(*chip, 0, 0x43B, 4);
    wr(*chip, 0, 0x40, 0x3C);
    key(*chip, 0, true);
  }
  auto fa = run(a, 2000), fb = run(b, 2000);
  bool saw_negative = false;
  for (size_t i = 0; i < fa.size(); i++) {
    // recover the voice's DAC steps from the ladder-free output
    i32 steps = 0;
    while (step_level(steps) < fb[i].data[0]) steps++;
    while (step_level(steps) > fb[i].data[0]) steps--;
    ASSERT_EQ(step_level(steps), fb[i].data[0]);
    ASSERT_LE(std::abs(steps), 3);
    i32 ladder = steps >= 0 ? steps + 4 : steps - 3;
    ASSERT_EQ(fa[i].data[0], step_level(ladder + 5 * 4)) << i;
    saw_negative |= steps < 0;
  }
  EXPECT_TRUE(saw_negative);
  // silence: 6 x 4 steps on the YM2612, 0 on the YM3438
  a.reset();
  b.reset();
  EXPECT_EQ(run(a, 1)[0].data[1], step_level(24));
  EXPECT_EQ(run(b, 1)[0].data[1], 0);
  a.set_ladder(false);
  EXPECT_EQ(run(a, 1)[0].data[1], 0);
}

TEST(FmKit, ChunkedGenerationMatchesSingleFrames) {
  opnx::chip_interface i1, i2;
  opnx::ym2612 a(i1), b(i2);
  busy_chip(a);
  busy_chip(b);
  for (int round = 0; round < 50; round++) {
    auto block = run(a, 64);
    std::vector<opnx::frame> singles;
    for (int k = 0; k < 64; k++) singles.push_back(run(b, 1)[0]);
    ASSERT_TRUE(same_frames(block, singles)) << "round " << round;
  }
}

// The chip restored into is fresh, or plays the same notes at other envelope
// rates: its operators' key codes are the saved ones then, so only a refresh
// of every operator's rates gives it those of the state.
TEST(FmKit, SaveRestoreContinuesIdentically) {
  for (const bool same_notes : {false, true}) {
    opnx::chip_interface i1, i2;
    opnx::ym2612 a(i1), b(i2);
    busy_chip(a);
    run(a, 12345);
    key(a, 4, false);  // one channel releasing
    run(a, 77);
    if (same_notes) {
      busy_chip(b);
      for (u32 ch = 0; ch < 6; ch++)
        for (u32 s = 0; s < 4; s++) {
          const u32 part = ch / 3, off = s * 4 + ch % 3;
          wr(b, part, static_cast<u8>(0x50 + off), 0x08);  // slower attack
          wr(b, part, static_cast<u8>(0x60 + off), 0x1C);  // fast decay
          wr(b, part, static_cast<u8>(0x80 + off), 0x2F);  // other sustain level, fastest release
        }
      run(b, 300);
    }
    std::vector<u8> state;
    a.save_state(state);
    ASSERT_EQ(state.size(), opnx::STATE_BYTES);
    b.restore_state(state.data(), state.size());
    std::vector<u8> again;
    b.save_state(again);
    EXPECT_EQ(state, again) << same_notes;
    EXPECT_TRUE(same_frames(run(a, 20000), run(b, 20000))) << same_notes;
  }
  // appends to what is already there
  opnx::chip_interface intf;
  opnx::ym2612 a(intf);
  std::vector<u8> prefixed = {1, 2, 3};
  a.save_state(prefixed);
  EXPECT_EQ(prefixed.size(), 3 + opnx::STATE_BYTES);
}

TEST(FmKit, StateLayoutPlacesFieldsInRegisterOrder) {
  opnx::chip_interface intf;
  opnx::ym2612 chip(intf);
  wr(chip, 1, 0x9E, 0x0B);  // part II, channel 6, slot +C: operator 23
  sine_voice(chip, 4, 0x43B, 4);
  key(chip, 4, true);
  run(chip, 10);
  chip.write(2, 0x4E);  // address latch: part II register 0x4E
  std::vector<u8> s;
  chip.save_state(s);
  const size_t regs = 21, channels = regs + 512, ops = channels + 36;
  EXPECT_EQ(s[0] | (s[1] << 8), 0x14E);
  EXPECT_EQ(s[regs + 0x19E], 0x0B);
  EXPECT_EQ(s[regs + 0x1B4], 0xC0);  // pan bits set by reset
  // channel 4 is part II channel 1: operators 13, 16, 19, 22
  for (size_t op : {13u, 16u, 19u, 22u}) {
    const u8* o = &s[ops + 10 * op];
    EXPECT_EQ(o[8], 1) << op;                               // key state
    EXPECT_EQ(o[9], 1) << op;                               // key-on live
    EXPECT_NE(o[0] | (o[1] << 8) | (o[2] << 16), 0) << op;  // phase moving
  }
  EXPECT_EQ(s[ops + 10 * 12 + 8], 0);  // operator 12 (channel 3) not keyed
}

TEST(FmKit, RestoreMasksHostileState) {
  opnx::chip_interface intf;
  opnx::ym2612 chip(intf);
  std::vector<u8> junk(opnx::STATE_BYTES, 0xFF);
  chip.restore_state(junk.data(), junk.size());
  auto f = run(chip, 3000);  // must stay inside every table (checked under ASan)
  for (const auto& x : f) {
    EXPECT_LE(std::abs(x.data[0]), 32767);
    EXPECT_LE(std::abs(x.data[1]), 32767);
  }
  std::vector<u8> s;
  chip.save_state(s);
  ASSERT_EQ(s.size(), opnx::STATE_BYTES);
  const size_t ops = 21 + 512 + 36;
  for (size_t op = 0; op < 24; op++) {
    const u8* o = &s[ops + 10 * op];
    EXPECT_LE(o[0] | (o[1] << 8) | (o[2] << 16) | (o[3] << 24), 0xFFFFF);
    EXPECT_LE(o[4] | (o[5] << 8), 0x3FF);
    EXPECT_LE(o[6], 3);
    EXPECT_LE(o[7], 1);
  }
  EXPECT_LE(s[0] | (s[1] << 8), 0x1FF);

  // A short stream reads as zeros beyond its end; a null stream is all zeros.
  busy_chip(chip);
  std::vector<u8> full;
  chip.save_state(full);
  chip.restore_state(full.data(), 100);
  run(chip, 100);
  chip.restore_state(nullptr, 500);
  std::vector<u8> zero;
  chip.save_state(zero);
  EXPECT_EQ(zero[21 + 0xB4], 0);
}

TEST(FmKit, InterfaceSeesModeWritesAndTimers) {
  struct recording : opnx::chip_interface {
    int mode_writes = 0;
    std::vector<std::pair<u32, i32>> timers;
    bool forward = true;
    void sync_mode_write(u8 data) override {
      mode_writes++;
      if (forward) chip_interface::sync_mode_write(data);
    }
    void set_timer(u32 tnum, i32 duration) override { timers.emplace_back(tnum, duration); }
  };
  recording intf;
  opnx::ym2612 chip(intf);
  EXPECT_NE(intf.m_engine, nullptr);
  wr(chip, 0, 0x24, 0xFF);
  wr(chip, 0, 0x25, 0x03);  // timer A = 1023: one sample
  wr(chip, 0, 0x26, 0xFE);  // timer B = 254: 2 x 16 samples
  wr(chip, 0, 0x27, 0x03);
  wr(chip, 0, 0x27, 0x00);
  EXPECT_EQ(intf.mode_writes, 2);
  ASSERT_EQ(intf.timers.size(), 4u);
  EXPECT_EQ(intf.timers[0], std::make_pair(0u, 144));
  EXPECT_EQ(intf.timers[1], std::make_pair(1u, 32 * 144));
  EXPECT_EQ(intf.timers[2].second, -1);

  // Channel 3 special mode only takes effect through the engine.
  auto tone3 = [&](bool forward) {
    intf.forward = forward;
    chip.reset();
    sine_voice(chip, 2, 0x43B, 4);
    wr(chip, 0, 0xAD, 0x2C);  // operator 1's own frequency: block 5
    wr(chip, 0, 0xA9, 0x3B);
    wr(chip, 0, 0x27, 0x40);
    key(chip, 2, true);
    return measured_hz(run(chip, 20000));
  };
  EXPECT_NEAR(tone3(true), 880.4, 2.0);
  EXPECT_NEAR(tone3(false), 440.2, 1.0);
}

// --- behaviours found against the random-patch references (fm-random/) ------

namespace {

// Summed 9-bit DAC steps of a YM3438 frame (no ladder offset).
i32 steps_of(i32 level) { return static_cast<i32>(std::lround(level * 195.0 / 4096.0)); }

// Serialised-state offsets (see StateLayoutPlacesFieldsInRegisterOrder).
constexpr size_t kEgCounter = 5, kLfo = 16, kOps = 21 + 512 + 36;
u32 rd32(const std::vector<u8>& s, size_t at) {
  return s[at] | (s[at + 1] << 8) | (s[at + 2] << 16) | (static_cast<u32>(s[at + 3]) << 24);
}

// Channel 0 as four carriers (algorithm 7, no feedback), operator k (1-4) at
// multiple mul[k - 1] and total level tl[k - 1], instant attack, no decay.
void four_carriers(opnx::ym2612& chip, const u8 (&mul)[4], const u8 (&tl)[4]) {
  wr(chip, 0, 0xB0, 0x07);
  static const u8 k_slot_of_op[4] = {0, 2, 1, 3};  // op 1, 2, 3, 4 -> slot +0, +8, +4, +C
  for (u32 k = 0; k < 4; k++) {
    u8 off = static_cast<u8>(k_slot_of_op[k] * 4);
    wr(chip, 0, static_cast<u8>(0x30 + off), mul[k]);
    wr(chip, 0, static_cast<u8>(0x40 + off), tl[k]);
    wr(chip, 0, static_cast<u8>(0x50 + off), 0x1F);
    wr(chip, 0, static_cast<u8>(0x60 + off), 0x00);
    wr(chip, 0, static_cast<u8>(0x70 + off), 0x00);
    wr(chip, 0, static_cast<u8>(0x80 + off), 0x0F);
  }
  wr(chip, 0, 0xA4, static_cast<u8>((4 << 3) | (0x2A5 >> 8)));
  wr(chip, 0, 0xA0, 0xA5);
}

std::vector<i32> carrier_steps(const u8 (&mul)[4], const u8 (&tl)[4], u32 n) {
  opnx::chip_interface intf;
  opnx::ym3438 chip(intf);
  four_carriers(chip, mul, tl);
  key(chip, 0, true);
  std::vector<i32> out;
  for (const auto& f : run(chip, n)) out.push_back(steps_of(f.data[0]));
  return out;
}

}  // namespace

TEST(FmKit, TremoloStaysAtFullDepthWhileTheLfoIsOff) {
  // A disabled LFO rests at position 0, where the tremolo is deepest: an
  // AM-enabled operator of a channel with AMS 3 is 11.8 dB down, exactly as
  // with the LFO running but not yet past its first step.
  auto render = [](bool lfo_on, u8 ams) {
    opnx::chip_interface intf;
    opnx::ym3438 chip(intf);
    if (lfo_on) wr(chip, 0, 0x22, 0x08);  // slowest rate: first step after 110 samples
    sine_voice(chip, 0, 0x43B, 4);
    wr(chip, 0, 0x60, 0x80);  // operator 1: AM on
    wr(chip, 0, 0xB4, static_cast<u8>(0xC0 | (ams << 4)));
    key(chip, 0, true);
    return run(chip, 100);
  };
  auto off = render(false, 3), running = render(true, 3), no_ams = render(false, 0);
  EXPECT_TRUE(same_frames(off, running));
  i32 peak_off = 0, peak_full = 0;
  for (size_t i = 0; i < off.size(); i++) {
    peak_off = std::max(peak_off, std::abs(off[i].data[0]));
    peak_full = std::max(peak_full, std::abs(no_ams[i].data[0]));
  }
  EXPECT_GT(peak_full, 3 * peak_off);
  EXPECT_GT(peak_off, 0);
}

TEST(FmKit, CarriersEnterTheAccumulatorAsNineBitValues) {
  // Each carrier is cut to its top 9 bits before the channel sums them: two
  // identical quiet carriers give exactly twice the steps of one, never the
  // extra step their 14-bit remainders would add up to.
  const u8 mul[4] = {1, 1, 1, 1};
  auto one = carrier_steps(mul, {0x18, 0x7F, 0x7F, 0x7F}, 3000);
  auto two = carrier_steps(mul, {0x18, 0x18, 0x7F, 0x7F}, 3000);
  bool nonzero = false;
  for (size_t i = 0; i < one.size(); i++) {
    ASSERT_EQ(two[i], 2 * one[i]) << i;
    nonzero |= one[i] != 0;
  }
  EXPECT_TRUE(nonzero);
}

TEST(FmKit, AccumulatorSaturatesAfterEachCarrierInTheOrder1243) {
  // Four full-level carriers at different multiples: the channel adds
  // operators 1, 2, 4 and then 3, clipping to -257..256 after every addition.
  const u8 mul[4] = {1, 2, 3, 5};
  const u8 loud[4] = {0, 0, 0, 0};
  auto all = carrier_steps(mul, loud, 4000);
  std::vector<i32> single[4];
  for (u32 k = 0; k < 4; k++) {
    u8 tl[4] = {0x7F, 0x7F, 0x7F, 0x7F};
    tl[k] = 0;
    single[k] = carrier_steps(mul, tl, 4000);
  }
  auto sat = [](i32 v) { return std::clamp(v, -257, 256); };
  int order_matters = 0, hit_top = 0, hit_bottom = 0;
  for (size_t i = 0; i < all.size(); i++) {
    i32 a1 = single[0][i], a2 = single[1][i], a3 = single[2][i], a4 = single[3][i];
    i32 expect = sat(sat(sat(a1 + a2) + a4) + a3);
    ASSERT_EQ(all[i], expect) << i;
    order_matters += expect != sat(a1 + a2 + a3 + a4);
    hit_top += all[i] == 256;
    hit_bottom += all[i] == -257;
  }
  EXPECT_GT(order_matters, 0);
  EXPECT_GT(hit_top, 0);
  EXPECT_GT(hit_bottom, 0);
}

TEST(FmKit, SsgInversionIsSilentBeyond0x200AndHoldAlternateFlipsInTheAttack) {
  // Operator 1 alone with SSG-EG: hold+alternate (0xB) takes its one
  // alternation while a key-on attack is still at 0x200 or beyond; an
  // inverted envelope beyond 0x200 is silent. With an instant attack there is
  // no such moment: 0xB starts uninverted (loud) and 0xD (hold, inverted
  // from the attack bit) starts near silence.
  auto render = [](u8 ssg, u8 ar, u32 n) {
    opnx::chip_interface intf;
    opnx::ym3438 chip(intf);
    sine_voice(chip, 0, 0x43B, 4);
    wr(chip, 0, 0x50, ar);
    wr(chip, 0, 0x60, 0x0A);  // first decay rate 10, sustain level 0
    wr(chip, 0, 0x90, ssg);
    key(chip, 0, true);
    std::vector<i32> out;
    for (const auto& f : run(chip, n)) out.push_back(steps_of(f.data[0]));
    return out;
  };
  auto peak = [](const std::vector<i32>& v, size_t from, size_t to) {
    i32 p = 0;
    for (size_t i = from; i < to; i++) p = std::max(p, std::abs(v[i]));
    return p;
  };
  EXPECT_GT(peak(render(0x0B, 0x1F, 100), 0, 100), 200);
  EXPECT_LE(peak(render(0x0D, 0x1F, 100), 0, 100), 2);

  // Slow attack (rate 24): without SSG-EG the ramp is faintly audible early
  // on; with 0xB it is inverted from the start and exactly silent until the
  // attack passes 0x200, where it jumps to nearly full level.
  const u32 n = 20000;
  auto plain = render(0x00, 0x0C, n), held = render(0x0B, 0x0C, n);
  size_t first = 0;
  while (first < n && held[first] == 0) first++;
  ASSERT_LT(first, n);
  EXPECT_GT(first, 1000u);
  EXPECT_GT(peak(plain, 0, first), 0);
  EXPECT_GT(peak(held, first, first + 40), 200);
}

TEST(FmKit, EnvelopeCounterWrapsAtTwelveBits) {
  opnx::chip_interface intf;
  opnx::ym2612 chip(intf);
  run(chip, 3 * 4096 + 30);  // 4106 envelope ticks
  std::vector<u8> s;
  chip.save_state(s);
  EXPECT_EQ(rd32(s, kEgCounter), (4096u + 10u) & 0xFFF);
}

TEST(FmKit, LfoFirstStepAfterEnablingTakesTwoMoreSamples) {
  // Rate 7 steps every 5 samples, but the first step comes 7 samples after
  // the LFO is switched on.
  opnx::chip_interface intf;
  opnx::ym2612 chip(intf);
  wr(chip, 0, 0x22, 0x0F);
  std::vector<u32> steps;
  for (int k = 0; k < 20; k++) {
    run(chip, 1);
    std::vector<u8> s;
    chip.save_state(s);
    steps.push_back(rd32(s, kLfo) >> 8);
  }
  for (int k = 0; k < 20; k++) {
    u32 expect = k + 1 < 7 ? 0u : 1u + static_cast<u32>(k + 1 - 7) / 5;
    EXPECT_EQ(steps[k], expect) << "sample " << k;
  }
}

TEST(FmKit, RestoreKeepsAnLfoCountLeftBeyondAShortenedPeriod) {
  // 100 samples into the slowest LFO period (108 samples a step) the rate
  // goes up to the fastest (5): the divider stands beyond the new period and
  // steps at the next sample. A state saved there continues the same way.
  opnx::chip_interface i1, i2;
  opnx::ym2612 a(i1), b(i2);
  sine_voice(a, 0, 0x43B, 4);
  wr(a, 0, 0x22, 0x08);
  wr(a, 0, 0xB4, 0xC7);  // vibrato depth 7
  key(a, 0, true);
  run(a, 100);
  wr(a, 0, 0x22, 0x0F);
  std::vector<u8> state;
  a.save_state(state);
  b.restore_state(state.data(), state.size());
  EXPECT_TRUE(same_frames(run(a, 3000), run(b, 3000)));
  std::vector<u8> sa, sb;
  a.save_state(sa);
  b.save_state(sb);
  EXPECT_EQ(sa, sb);
}

TEST(FmKit, VibratoDeviationSumsShiftedCopiesOfTheFnumTopBits) {
  // F-number 0x6B5 (top seven bits F = 107), block 4, multiple 1, at LFO
  // position 3 of the rising quarter: PMS 7 moves it by F/2 + F/4 = 79 half
  // units (truncated separately), PMS 6 by half that (39), PMS 3 by F/16 (6).
  for (auto [pms, delta] : {std::pair{7u, 79u}, std::pair{6u, 39u}, std::pair{3u, 6u}}) {
    opnx::chip_interface intf;
    opnx::ym2612 chip(intf);
    wr(chip, 0, 0x22, 0x0F);  // step every 5 samples after the first 7
    sine_voice(chip, 0, 0x6B5, 4);
    wr(chip, 0, 0xB4, static_cast<u8>(0xC0 | pms));
    key(chip, 0, true);
    // LFO steps 12-15 are vibrato position 3: samples 62-81.
    run(chip, 64);
    std::vector<u8> a, b;
    chip.save_state(a);
    run(chip, 1);
    chip.save_state(b);
    u32 inc = (rd32(b, kOps) - rd32(a, kOps)) & 0xFFFFF;
    EXPECT_EQ(inc, ((2u * 0x6B5 + delta) << 4) >> 2) << "PMS " << pms;
  }
}

// --- the shortcut paths against the full per-sample path --------------------
// Shortcuts: channels whose operators rest in silence, envelope ticks only for
// the operators the counter steps, attenuations kept per operator, the ladder
// offsets from a count of negative values.

namespace {

struct rest_case {
  const char* name;
  u32 quiet;         // channels whose four operators rest at full attenuation
  bool lfo;          // LFO enabled
  bool dac;          // DAC replacing channel 6
  bool timers;       // both timers loaded and running
  bool ladder;       // YM2612 (ladder offsets) or YM3438
  bool sustain_ssg;  // resting operators may sit in sustain with SSG-EG on
  u32 held = 0;      // channels whose operators' current phase has rate 0, or
                     // that sit in the decay phase at or beyond the sustain level
  u32 fading = 0;    // channels whose operators release quickly, a few steps from silence
};

// A random chip state (registers, counters, phases, feedback) in which the
// operators of the case's quiet channels sit at full attenuation in their
// release or a sustain without SSG-EG, those of its held channels in a phase
// that the counter never steps, or in the decay phase at or beyond their
// sustain level (due to move on to the sustain phase), those of its fading
// channels in a fast release close to full attenuation (they come to rest
// within a few samples), and every other operator is random.
std::vector<u8> random_rest_state(std::mt19937& rng, const rest_case& k) {
  std::vector<u8> s(opnx::STATE_BYTES);
  for (u8& b : s) b = static_cast<u8>(rng());
  u8* regs = s.data() + 21;
  regs[0x22] = static_cast<u8>((k.lfo ? 8 : 0) | (rng() & 7));
  regs[0x2B] = k.dac ? 0x80 : 0x00;
  regs[0x27] = static_cast<u8>((rng() & 0xC0) | (k.timers ? 0x0F : 0x00));
  s[13] = s[14] = k.timers ? 1 : 0;      // timer A and B running
  s[15] = static_cast<u8>(rng() % 3);    // samples since the last envelope tick
  s[16] = static_cast<u8>(rng() % 110);  // LFO divider, somewhere in its period
  for (u32 i = 0; i < 24; i++) {
    const u32 ch = (i / 12) * 3 + i % 3;
    u8* o = s.data() + kOps + 10 * i;
    o[6] = static_cast<u8>(rng() % 4);  // any envelope phase (a random byte is mostly a release)
    const u32 j = i % 12;
    const u32 at = j + j / 3 + 0x100 * (i / 12);  // the operator's offset in each register row
    if (k.held & (1u << ch)) {
      o[6] = static_cast<u8>(rng() % 3);  // attack, decay or sustain
      if (rng() % 3 == 0) {
        o[6] = 1;  // decay, at or beyond the sustain level
        const u32 sl = regs[0x80 + at] >> 4;
        const u32 level = (sl == 15 ? 31u : sl) << 5;
        const u32 att = level + rng() % (0x400 - level);
        o[4] = static_cast<u8>(att);
        o[5] = static_cast<u8>(att >> 8);
      } else {
        regs[0x50 + 0x10 * o[6] + at] &= 0xE0;  // attack, first or second decay rate 0
      }
      regs[0x90 + at] &= 0xF7;
      continue;
    }
    if (k.fading & (1u << ch)) {
      const u32 att = 0x3C0 + rng() % 0x3F;
      o[4] = static_cast<u8>(att);
      o[5] = static_cast<u8>(att >> 8);
      o[6] = 3;                 // release
      regs[0x80 + at] |= 0x0C;  // release rate 12 to 15
      continue;
    }
    if (!(k.quiet & (1u << ch))) continue;
    o[4] = 0xFF;  // attenuation 0x3FF
    o[5] = 0x03;
    const bool sustain = rng() % 4 == 0;
    o[6] = sustain ? 2 : 3;
    u8& ssg = regs[0x90 + at];
    if (sustain && !k.sustain_ssg) ssg &= 0xF7;
    if (sustain && k.sustain_ssg) ssg |= 0x08;
  }
  return s;
}

// One random register write, to put(part, reg, val) (with a latch write
// before it for a frequency): key on or off (all four operators or some),
// LFO, DAC, channel 3 mode (with the timer bits), an operator register of a
// random operator (from multiple to SSG-EG: rates, levels, tremolo switch),
// a channel's algorithm or its panning and LFO sensitivities, its
// frequency, or one of channel 3's own operator frequencies.
template <class Put> void random_write(std::mt19937& rng, Put&& both) {
  u32 part = 0;
  u8 reg = 0, val = static_cast<u8>(rng());
  const u32 ch = rng() % 6;
  const u8 code = static_cast<u8>((ch / 3) * 4 + ch % 3);
  switch (rng() % 10) {
    case 0:
      reg = 0x28;
      val = static_cast<u8>(0xF0 | code);
      break;
    case 1:
      reg = 0x28;
      val = code;
      break;
    case 2:
      reg = 0x28;
      val = static_cast<u8>((rng() & 0xF0) | code);
      break;
    case 3: reg = 0x22; break;
    case 4: reg = static_cast<u8>(rng() % 2 ? 0x2A : 0x2B); break;
    case 5: reg = 0x27; break;
    case 6:
      part = ch / 3;
      reg = static_cast<u8>(0x30 + (rng() % 7) * 0x10 + (rng() % 4) * 4 + ch % 3);
      break;
    case 7:
      part = ch / 3;
      reg = static_cast<u8>((rng() % 2 ? 0xB0 : 0xB4) + ch % 3);
      break;
    case 8:
      both(0, static_cast<u8>(0xAC + rng() % 3), static_cast<u8>(rng()));
      reg = static_cast<u8>(0xA8 + rng() % 3);
      break;
    default:
      part = ch / 3;
      both(part, static_cast<u8>(0xA4 + ch % 3), val);
      reg = static_cast<u8>(0xA0 + ch % 3);
      val = static_cast<u8>(rng());
      break;
  }
  both(part, reg, val);
}

// One random write to both chips between two blocks.
void random_write(std::mt19937& rng, opnx::ym2612& a, opnx::ym2612& b) {
  random_write(rng, [&](u32 p, u8 r, u8 v) {
    wr(a, p, r, v);
    wr(b, p, r, v);
  });
}

// How the writes fall between the samples: now and then between blocks of
// any length (the state compared after every block), or between every pair
// of samples, or in bursts of one to three between runs of zero to three
// samples (the state compared only now and then, so that what a state save
// settles does not hide what a write failed to).
enum class writes { between_blocks, every_sample, bursts };
const char* writes_name(writes w) {
  return w == writes::between_blocks ? "between blocks" : w == writes::every_sample ? "every sample" : "bursts";
}

// The chip with everything derived worked out afresh from its serialised
// state, as after loading it.
void refresh(opnx::ym2612& chip) {
  std::vector<u8> s;
  chip.save_state(s);
  chip.restore_state(s.data(), s.size());
}

const rest_case k_rest_cases[] = {
    {"silent chip", 0x3F, false, false, false, true, false},
    {"silent chip, LFO on", 0x3F, true, false, false, true, false},
    {"silent chip, DAC on, timers running", 0x3F, true, true, true, true, false},
    {"silent YM3438, DAC on", 0x3F, true, true, false, false, false},
    {"sustain with SSG-EG is not resting", 0x3F, true, false, false, true, true},
    {"channels 1 and 4 keyed", 0x36, true, false, true, true, false},
    {"channel 6 keyed under the DAC", 0x1F, false, true, false, true, false},
    {"nothing resting", 0x00, true, false, false, true, false},
    {"held notes, LFO on", 0x00, true, false, false, true, false, 0x3F},
    {"held notes beside resting ones", 0x0C, false, true, false, true, false, 0x33},
    {"held notes, YM3438", 0x00, true, false, false, false, false, 0x2D},
    {"notes coming to rest", 0x00, true, false, false, true, false, 0x00, 0x3F},
    {"notes coming to rest beside resting ones, DAC on", 0x21, true, true, false, true, false, 0x00, 0x1E},
};

// Generates the same samples on a chip taking the shortcuts and on one that
// does not, from the case's random start, with random writes to both. The
// shortcut chip keeps what it derives from the registers up to date write
// by write; the other works it out afresh after every write. Now and then
// the shortcut chip takes the full path for a few blocks.
void compare_paths(const rest_case& k, u32 seed, writes w) {
  std::mt19937 rng(seed);
  const std::vector<u8> start = random_rest_state(rng, k);
  opnx::chip_interface ia, ib;
  opnx::ym2612 fast(ia), full(ib);
  fast.set_ladder(k.ladder);
  full.set_ladder(k.ladder);
  full.set_shortcuts(false);
  fast.restore_state(start.data(), start.size());
  full.restore_state(start.data(), start.size());
  const u32 blocks = w == writes::between_blocks ? 24 : 400;
  u32 detour = 0;  // blocks left on the full path
  for (u32 block = 0; block < blocks; block++) {
    u32 n;
    if (w == writes::between_blocks)
      // 0 to a few LFO steps, often only the first samples after a write,
      // now and then long enough for envelopes to run through their phases
      n = rng() % 8 == 0 ? rng() % 5000 : rng() % 2 ? rng() % 4 : rng() % 300;
    else if (w == writes::every_sample) n = 1;
    else n = rng() % 4;
    std::vector<opnx::frame> fa(n + 1), fb(n + 1);
    if (detour == 0 && rng() % 40 == 0) {
      detour = 1 + rng() % 30;
      fast.set_shortcuts(false);
    }
    fast.generate(fa.data(), n);
    if (detour > 0 && --detour == 0) fast.set_shortcuts(true);
    full.generate(fb.data(), n);
    for (u32 i = 0; i < n; i++) {
      ASSERT_EQ(fa[i].data[0], fb[i].data[0])
          << k.name << ", writes " << writes_name(w) << ", seed " << seed << " block " << block << " frame " << i;
      ASSERT_EQ(fa[i].data[1], fb[i].data[1])
          << k.name << ", writes " << writes_name(w) << ", seed " << seed << " block " << block << " frame " << i;
    }
    if (w == writes::between_blocks || rng() % 50 == 0 || block + 1 == blocks) {
      std::vector<u8> sa, sb;
      fast.save_state(sa);
      full.save_state(sb);
      ASSERT_EQ(sa, sb) << k.name << ", writes " << writes_name(w) << ", seed " << seed << " after block " << block;
    }
    // A write may split what would have been one block: a key on
    // arriving in the middle of a silent stretch, for instance.
    if (w == writes::between_blocks) {
      if (rng() % 3 == 0) random_write(rng, fast, full);
    } else {
      for (u32 m = w == writes::every_sample ? 1 : 1 + rng() % 3; m > 0; m--) random_write(rng, fast, full);
    }
    refresh(full);
  }
}

}  // namespace

TEST(FmKit, ShortcutPathsMatchTheFullPath) {
  for (writes w : {writes::between_blocks, writes::every_sample, writes::bursts})
    for (const rest_case& k : k_rest_cases)
      for (u32 seed = 1; seed <= 12; seed++) {
        compare_paths(k, seed, w);
        if (::testing::Test::HasFatalFailure()) return;
      }
}

// One call to generate with the writes at their frames gives what the same
// writes between calls give on the full path: on the shortcut path (which
// works a call out in spans of at most 1024 frames, so some writes fall on
// their edges) and on the full path, over calls that follow each other.
TEST(FmKit, WritesWithinACallMatchWritesBetweenCalls) {
  for (const rest_case& k : k_rest_cases)
    for (bool shortcuts : {true, false})
      for (u32 seed = 1; seed <= 4; seed++) {
        std::mt19937 rng(seed);
        const std::vector<u8> start = random_rest_state(rng, k);
        opnx::chip_interface ia, ib;
        opnx::ym2612 timed(ia), ref(ib);
        for (opnx::ym2612* c : {&timed, &ref}) {
          c->set_ladder(k.ladder);
          c->restore_state(start.data(), start.size());
        }
        timed.set_shortcuts(shortcuts);
        ref.set_shortcuts(false);
        for (u32 call = 0; call < 3; call++) {
          const u32 n = rng() % 2 ? rng() % 3000 : rng() % 40;
          std::vector<u32> at(n == 0 ? 0 : rng() % 60);
          for (u32& a : at) a = rng() % 4 == 0 ? std::min<u32>(n, 1023 + rng() % 3) : rng() % (n + 1);
          if (!at.empty()) at[0] = rng() % 2 ? 0 : n;
          std::sort(at.begin(), at.end());
          std::vector<opnx::timed_write> writes;
          std::vector<opnx::frame> expect(n), got(n + 1);
          u32 done = 0;
          for (u32 a : at) {
            ref.generate(expect.data() + done, a - done);
            done = a;
            random_write(rng, [&](u32 p, u8 r, u8 v) {
              wr(ref, p, r, v);
              writes.push_back({a, static_cast<u8>(p * 2), r});
              writes.push_back({a, static_cast<u8>(p * 2 + 1), v});
            });
          }
          ref.generate(expect.data() + done, n - done);
          timed.generate(got.data(), n, writes.data(), static_cast<u32>(writes.size()));
          const std::string where = std::string(k.name) + (shortcuts ? ", shortcuts" : ", full path") + ", seed " +
                                    std::to_string(seed) + ", call " + std::to_string(call);
          for (u32 i = 0; i < n; i++) {
            ASSERT_EQ(got[i].data[0], expect[i].data[0]) << where << " frame " << i;
            ASSERT_EQ(got[i].data[1], expect[i].data[1]) << where << " frame " << i;
          }
          std::vector<u8> sa, sb;
          timed.save_state(sa);
          ref.save_state(sb);
          ASSERT_EQ(sa, sb) << where;
        }
      }
}

TEST(FmKit, DacPanningWrittenWithinACallTakesEffectAtItsFrame) {
  // The DAC in place of channel 6, its panning moved from both sides to the
  // left, to the right and back within one call.
  const opnx::timed_write writes[] = {{0, 0, 0x2B}, {0, 1, 0x80}, {0, 0, 0x2A}, {0, 1, 0xF0},  {5, 2, 0xB6},
                                      {5, 3, 0x80}, {9, 2, 0xB6}, {9, 3, 0x40}, {14, 2, 0xB6}, {14, 3, 0xC0}};
  opnx::chip_interface ia, ib;
  opnx::ym2612 timed(ia), ref(ib);
  std::vector<opnx::frame> got(20);
  timed.generate(got.data(), 20, writes, 10);
  const std::vector<opnx::frame> expect = run_between(ref, writes, 10, 20);
  EXPECT_TRUE(same_frames(got, expect));
  EXPECT_NE(expect[4].data[1], expect[5].data[1]);  // the panning does move the DAC
}

TEST(FmKit, QuietChannelsCatchUpBeforeAWriteChangesThem) {
  // Every channel rests, with a feedback history left in it; 0 to 3 samples
  // or a long stretch later one write changes what the samples a resting
  // channel is left aside for depend on (its increments, its feedback, its
  // phases), or ends its rest.
  struct change {
    const char* name;
    u8 reg, val;  // part I
  };
  const change changes[] = {
      {"feedback", 0xB0, 0x3A},
      {"vibrato depth", 0xB4, 0xC7},
      {"multiple and detune", 0x30, 0x5F},
      {"frequency", 0xA0, 0x6B},
      {"LFO rate", 0x22, 0x0F},
      {"key on", 0x28, 0xF0},
      {"SSG-EG on a sustained operator", 0x90, 0x08},
      {"channel 3 mode", 0x27, 0x40},
      {"channel 3 operator frequency", 0xA9, 0x55},
  };
  const rest_case all_quiet{"all quiet", 0x3F, true, false, false, true, false};
  for (const change& c : changes)
    for (u32 delay : {0u, 1u, 2u, 3u, 40u})
      for (u32 seed = 1; seed <= 3; seed++) {
        std::mt19937 rng(seed);
        std::vector<u8> start = random_rest_state(rng, all_quiet);
        u8* regs = start.data() + 21;
        regs[0x22] = 0x08;  // LFO on at its slowest rate
        regs[0xB4] = 0xC3;  // channel 1 on both sides, vibrato depth 3
        regs[0xB0] = 0x0A;  // algorithm 2, feedback 1
        regs[0x90] = 0x00;  // operator 1 without SSG-EG, sustained at full attenuation
        start[kOps + 6] = 2;
        opnx::chip_interface ia, ib;
        opnx::ym2612 fast(ia), full(ib);
        full.set_shortcuts(false);
        fast.restore_state(start.data(), start.size());
        full.restore_state(start.data(), start.size());
        auto same = [&](const char* when) {
          std::vector<u8> sa, sb;
          fast.save_state(sa);
          full.save_state(sb);
          EXPECT_EQ(sa, sb) << c.name << " after " << delay << " samples, seed " << seed << ", " << when;
        };
        run(fast, delay);
        run(full, delay);
        wr(fast, 0, c.reg, c.val);
        wr(full, 0, c.reg, c.val);
        same("right after the write");
        EXPECT_TRUE(same_frames(run(fast, 300), run(full, 300)))
            << c.name << " after " << delay << " samples, seed " << seed;
        same("then 300 samples");
      }
}

// A driver rewrites registers with what they already hold (a level, a
// frequency, the panning, every tick): such a write changes nothing, and
// the fast path leaves the channels' work where it is instead of bringing
// them up to the write. A write that changes something still does; the
// output is the full path's either way.
TEST(FmKit, WritesThatChangeNothingLeaveTheChannelsAlone) {
  // Six held sines with the LFO's vibrato and tremolo.
  auto six_notes = [](opnx::ym2612& chip) {
    chip.reset();
    wr(chip, 0, 0x22, 0x0C);
    for (u32 ch = 0; ch < 6; ch++) {
      sine_voice(chip, ch, 0x280 + 0x45 * ch, 3 + ch % 3, static_cast<u8>(1 + ch % 4), 6);
      wr(chip, ch / 3, static_cast<u8>(0xB4 + ch % 3), 0xF5);
      key(chip, ch, true);
    }
  };
  struct rewrite {
    const char* name;
    u32 part;
    u8 reg, val;
    int latch;  // for a frequency low byte, the high byte written before it
    bool changes;
  };
  // six_notes' registers, and two that differ from them.
  const rewrite rewrites[] = {
      {"a total level", 0, 0x40, 0x00, -1, false},
      {"a frequency", 0, 0xA1, 0xC5, 0x22, false},
      {"the panning and LFO sensitivities", 1, 0xB5, 0xF5, -1, false},
      {"the algorithm and feedback", 1, 0xB2, 0x07, -1, false},
      {"a detune and multiple", 0, 0x30, 0x01, -1, false},
      {"a release rate", 1, 0x8D, 0x06, -1, false},
      {"the LFO", 0, 0x22, 0x0C, -1, false},
      {"the DAC's data with the DAC off", 0, 0x2A, 0x00, -1, false},
      {"a key on of a keyed channel", 0, 0x28, 0xF2, -1, false},
      {"a register part II does not have", 1, 0x22, 0x55, -1, false},
      {"a total level, changed", 0, 0x40, 0x05, -1, true},
      {"a frequency's high byte, changed", 0, 0xA1, 0xC5, 0x23, true},
  };
  for (const rewrite& w : rewrites) {
    opnx::chip_interface ia, ib, ic;
    opnx::ym2612 chip(ia), plain(ib), full(ic);
    full.set_shortcuts(false);
    for (opnx::ym2612* c : {&chip, &plain, &full}) {
      six_notes(*c);
      run(*c, 50);
    }
    std::vector<opnx::timed_write> writes;
    for (u32 at : {100u, 101u, 230u, 231u, 232u}) {
      if (w.latch >= 0) {
        writes.push_back({at, static_cast<u8>(w.part * 2), static_cast<u8>(w.reg + 4)});
        writes.push_back({at, static_cast<u8>(w.part * 2 + 1), static_cast<u8>(w.latch)});
      }
      writes.push_back({at, static_cast<u8>(w.part * 2), w.reg});
      writes.push_back({at, static_cast<u8>(w.part * 2 + 1), w.val});
    }
    const u64 before = chip.catch_ups(), plain_before = plain.catch_ups();
    std::vector<opnx::frame> got(300), alone(300);
    chip.generate(got.data(), 300, writes.data(), static_cast<u32>(writes.size()));
    plain.generate(alone.data(), 300);
    if (w.changes) EXPECT_GT(chip.catch_ups() - before, plain.catch_ups() - plain_before) << w.name;
    else EXPECT_EQ(chip.catch_ups() - before, plain.catch_ups() - plain_before) << w.name;
    const std::vector<opnx::frame> expect = run_between(full, writes.data(), static_cast<u32>(writes.size()), 300);
    EXPECT_TRUE(same_frames(got, expect)) << w.name;
  }
}
