// Tests of the FM kit (YM2612 / YM3438 model).
#include <gtest/gtest.h>

#include <cmath>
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

TEST(FmKit, SaveRestoreContinuesIdentically) {
  opnx::chip_interface i1, i2;
  opnx::ym2612 a(i1), b(i2);
  busy_chip(a);
  run(a, 12345);
  key(a, 4, false);  // one channel releasing
  run(a, 77);
  std::vector<u8> state;
  a.save_state(state);
  ASSERT_EQ(state.size(), opnx::STATE_BYTES);
  b.restore_state(state.data(), state.size());
  std::vector<u8> again;
  b.save_state(again);
  EXPECT_EQ(state, again);
  EXPECT_TRUE(same_frames(run(a, 20000), run(b, 20000)));
  // appends to what is already there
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
    EXPECT_EQ(o[8], 1) << op;                   // key state
    EXPECT_EQ(o[9], 1) << op;                   // key-on live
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
