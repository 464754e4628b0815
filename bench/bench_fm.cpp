// FM kit throughput: all six channels playing (holding or fading notes), one
// playing or none (an idle chip), frames generated per second (real time is
// about 53,267 per second); and the FM glue as the mixer drives it in a frame
// of a busy sound driver: 352 register writes (704 port writes) spread over
// the frame, each followed by the short run up to the next, with 0 to 6 of
// the channels keyed.
//
// driver_frame stays out of line so that a callgrind profile can divide its
// inclusive cost by its calls and by the 888.67 stereo samples of a frame
// (host instructions per sample, writes included):
//   valgrind --tool=callgrind --callgrind-out-file=cg.fm build/release/bench/bench_fm
//     --benchmark_filter='^BM_fm_driver/6$' --benchmark_min_time=0.01
//   callgrind_annotate --tree=caller --inclusive=yes cg.fm | grep -B3 '\* .*driver_frame'
// (the "<" lines above the "*" line carry the calls).
#include <benchmark/benchmark.h>

#include "sound/fm.h"
#include "sound/fmkit/opnx.h"

namespace {

void wr(opnx::ym2612& chip, u32 part, u8 reg, u8 val) {
  chip.write(part * 2, reg);
  chip.write(part * 2 + 1, val);
}

void wr_glue(u32 part, u8 reg, u8 val) {
  fm_write(static_cast<u8>(part * 2), reg);
  fm_write(static_cast<u8>(part * 2 + 1), val);
}

// Six channels of a four-operator voice with feedback, vibrato and tremolo.
// Without a second decay rate the notes hold at their sustain levels, where
// their envelopes rest; with one (d2r) they fade, and every operator keeps
// its envelope moving.
template <class Write>
void voices_six(Write wr, bool lfo, u8 d2r, u32 keyed) {
  if (lfo) wr(0, 0x22, 0x0B);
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
        wr(part, static_cast<u8>(0x30 + r * 0x10 + s * 4 + c), r == 4 ? d2r : k_ops[s][r]);
    wr(part, static_cast<u8>(0xB0 + c), static_cast<u8>(0x20 + (ch % 8)));  // algorithms 0-5, feedback 4
    wr(part, static_cast<u8>(0xB4 + c), lfo ? 0xD3 : 0xC0);
    wr(part, static_cast<u8>(0xA4 + c), static_cast<u8>(0x20 | (k_fnum[ch] >> 8)));
    wr(part, static_cast<u8>(0xA0 + c), static_cast<u8>(k_fnum[ch]));
    if (ch < keyed) wr(0, 0x28, static_cast<u8>(0xF0 | (part * 4 + c)));
  }
}

void setup_six(opnx::ym2612& chip, bool lfo, u8 d2r = 0) {
  chip.reset();
  voices_six([&chip](u32 part, u8 reg, u8 val) { wr(chip, part, reg, val); }, lfo, d2r, 6);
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

// One frame of the driver: register write w of 352 goes to channel w mod 6
// at its share of the frame; per channel the pattern repeats every eight
// writes: three frequency updates (high byte, then low byte swept with the
// frame number), the carrier's level and a modulator's level. The keyed
// channels are struck again at the start of every frame (key off, then key
// on). After each write the chip runs up to the next one.
constexpr u32 kDriverWrites = 352;
constexpr u32 kFrameClocks = 895780;

[[gnu::noinline]] u64 driver_frame(u32 keyed, u32 frame) {
  static fm_frame out[FM_RING_FRAMES];
  u32 pos = 0;
  for (u32 w = 0; w < kDriverWrites; w++) {
    const u32 t = static_cast<u32>(u64{kFrameClocks} * w / kDriverWrites);
    fm_run(t - pos);
    pos = t;
    const u32 ch = w % 6, j = w / 6, part = ch / 3, c = ch % 3;
    const u8 code = static_cast<u8>(part * 4 + c);
    if (ch < keyed && j < 2) {
      wr_glue(0, 0x28, static_cast<u8>(j ? 0xF0 | code : code));
      continue;
    }
    switch (j % 8) {
      case 0:
      case 3:
      case 6:
        wr_glue(part, static_cast<u8>(0xA4 + c), 0x22);
        break;
      case 1:
      case 4:
      case 7:
        wr_glue(part, static_cast<u8>(0xA0 + c), static_cast<u8>(0x84 + ch * 0x20 + ((j + frame) & 15)));
        break;
      case 2:
        wr_glue(part, static_cast<u8>(0x4C + c), static_cast<u8>(0x04 + (j & 3)));
        break;
      default:
        wr_glue(part, static_cast<u8>(0x40 + c), static_cast<u8>(0x23 + (j & 3)));
        break;
    }
  }
  fm_run(kFrameClocks - pos);
  return fm_read(out, FM_RING_FRAMES);
}

void BM_fm_driver(benchmark::State& state) {
  const u32 keyed = static_cast<u32>(state.range(0));
  fm_init();
  voices_six(wr_glue, true, 0, keyed);
  u64 frames = 0;
  u32 frame = 0;
  for (auto _ : state) frames += driver_frame(keyed, frame++);
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(frames) / 53267.0, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_fm_driver)->Arg(0)->Arg(1)->Arg(2)->Arg(6)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_fm_six_channels);
BENCHMARK(BM_fm_six_channels_lfo);
BENCHMARK(BM_fm_six_channels_ym3438);
BENCHMARK(BM_fm_six_channels_ssg);
BENCHMARK(BM_fm_six_channels_fading);
BENCHMARK(BM_fm_one_channel);
BENCHMARK(BM_fm_idle_chip);
BENCHMARK(BM_fm_idle_chip_lfo);
BENCHMARK_MAIN();
