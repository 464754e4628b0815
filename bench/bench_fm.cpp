// FM kit throughput: all six channels playing (holding or fading notes), one
// playing or none (an idle chip), frames generated per second (real time is
// about 53,267 per second).
#include <benchmark/benchmark.h>

#include "sound/fmkit/opnx.h"

namespace {

void wr(opnx::ym2612& chip, u32 part, u8 reg, u8 val) {
  chip.write(part * 2, reg);
  chip.write(part * 2 + 1, val);
}

// Six channels of a four-operator voice with feedback, vibrato and tremolo.
// Without a second decay rate the notes hold at their sustain levels, where
// their envelopes rest; with one (d2r) they fade, and every operator keeps
// its envelope moving.
void setup_six(opnx::ym2612& chip, bool lfo, u8 d2r = 0) {
  chip.reset();
  if (lfo) wr(chip, 0, 0x22, 0x0B);
  static const u8 k_ops[4][7] = {
      // DT/MUL, TL, KS/AR, AM/D1R, D2R, SL/RR, SSG
      {0x71, 0x23, 0x1F, 0x85, 0x00, 0x27, 0x00},
      {0x32, 0x28, 0x5C, 0x08, 0x00, 0x47, 0x00},
      {0x11, 0x1E, 0x5F, 0x05, 0x00, 0x37, 0x00},
      {0x01, 0x04, 0x5A, 0x84, 0x00, 0x18, 0x00},
  };
  static const u16 k_fnum[6] = {0x284, 0x2D5, 0x32A, 0x35F, 0x3C3, 0x43B};
  for (u32 ch = 0; ch < 6; ch++) {
    u32 part = ch / 3, c = ch % 3;
    for (u32 s = 0; s < 4; s++)
      for (u32 r = 0; r < 7; r++)
        wr(chip, part, static_cast<u8>(0x30 + r * 0x10 + s * 4 + c), r == 4 ? d2r : k_ops[s][r]);
    wr(chip, part, static_cast<u8>(0xB0 + c), static_cast<u8>(0x20 + (ch % 8)));  // algorithms 0-5, feedback 4
    wr(chip, part, static_cast<u8>(0xB4 + c), lfo ? 0xD3 : 0xC0);
    wr(chip, part, static_cast<u8>(0xA4 + c), static_cast<u8>(0x20 | (k_fnum[ch] >> 8)));
    wr(chip, part, static_cast<u8>(0xA0 + c), static_cast<u8>(k_fnum[ch]));
    wr(chip, 0, 0x28, static_cast<u8>(0xF0 | (part * 4 + c)));
  }
}

// SSG-EG on every operator (alternating repeat, mode 0xA): the per-sample
// SSG-EG checks run for all 24 operators.
void set_ssg_all(opnx::ym2612& chip) {
  for (u32 part = 0; part < 2; part++)
    for (u32 r = 0x90; r < 0xA0; r++)
      if ((r & 3) != 3) wr(chip, part, static_cast<u8>(r), 0x0A);
}

// How many channels play: all six, one (channel 1, the other five silent)
// or none (the chip as after reset, every operator at full attenuation).
enum class voices { six, one, none, six_fading };

void run(benchmark::State& state, bool ladder, bool lfo, bool ssg = false, voices v = voices::six) {
  opnx::chip_interface intf;
  opnx::ym2612 chip(intf);
  chip.set_ladder(ladder);
  if (v != voices::none) setup_six(chip, lfo, v == voices::six_fading ? 8 : 0);
  if (v == voices::one)
    for (u32 ch = 1; ch < 6; ch++) wr(chip, 0, 0x28, static_cast<u8>((ch / 3) * 4 + ch % 3));  // key off
  if (v == voices::none && lfo) wr(chip, 0, 0x22, 0x0B);
  if (ssg) set_ssg_all(chip);
  // The released notes first decay to silence.
  opnx::frame warm[64];
  if (v == voices::one)
    for (int i = 0; i < 4000; i++) chip.generate(warm, 64);
  opnx::frame buf[64];
  u64 frames = 0;
  for (auto _ : state) {
    chip.generate(buf, 64);
    benchmark::DoNotOptimize(buf);
    frames += 64;
    // Fading notes are struck again every quarter second, before they die.
    if (v == voices::six_fading && frames % 13312 == 0)
      for (u8 code : {0, 1, 2, 4, 5, 6}) {
        wr(chip, 0, 0x28, code);
        wr(chip, 0, 0x28, static_cast<u8>(0xF0 | code));
      }
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(frames) / 53267.0, benchmark::Counter::kIsRate);
}

void BM_fm_six_channels(benchmark::State& state) { run(state, true, false); }
void BM_fm_six_channels_lfo(benchmark::State& state) { run(state, true, true); }
void BM_fm_six_channels_ym3438(benchmark::State& state) { run(state, false, true); }
void BM_fm_six_channels_ssg(benchmark::State& state) { run(state, true, true, true); }
void BM_fm_six_channels_fading(benchmark::State& state) { run(state, true, true, false, voices::six_fading); }
void BM_fm_one_channel(benchmark::State& state) { run(state, true, true, false, voices::one); }
void BM_fm_idle_chip(benchmark::State& state) { run(state, true, false, false, voices::none); }
void BM_fm_idle_chip_lfo(benchmark::State& state) { run(state, true, true, false, voices::none); }

}  // namespace

BENCHMARK(BM_fm_six_channels);
BENCHMARK(BM_fm_six_channels_lfo);
BENCHMARK(BM_fm_six_channels_ym3438);
BENCHMARK(BM_fm_six_channels_ssg);
BENCHMARK(BM_fm_six_channels_fading);
BENCHMARK(BM_fm_one_channel);
BENCHMARK(BM_fm_idle_chip);
BENCHMARK(BM_fm_idle_chip_lfo);
BENCHMARK_MAIN();
