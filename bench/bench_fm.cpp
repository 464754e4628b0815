// FM kit throughput: all six channels playing (holding or fading notes), one
// playing or none (an idle chip), frames generated per second (real time is
// about 53,267 per second); and frames of a busy sound driver, 352 register
// writes (704 port writes) spread over the frame, each followed by the short
// run up to the next, with 0 to 6 of the channels keyed, on the glue as the
// mixer drives it (BM_fm_driver) and on a bare kit chip that takes the
// frame's writes and samples in one call, as the glue hands them over
// (BM_fm_kit_driver). And the music of the music scene cartridge
// (tests/fixtures/music_z80.s: about 740 port writes a frame), its writes
// recorded from the cartridge's own run: through the glue at their times,
// as the mixer applies them (BM_fm_music), and the same writes fed in long
// runs, each frame's all at its start and then one run of the frame
// (BM_fm_music_long_runs).
//
// glue_frame and kit_frame stay out of line so that a callgrind profile can
// divide their inclusive cost by their calls and by the 888.67 stereo samples
// of a frame (host instructions per sample, writes included; for the kit
// alone, the inclusive cost of ym2612::generate, which takes the writes):
//   valgrind --tool=callgrind --callgrind-out-file=cg.fm build/release/bench/bench_fm
//     --benchmark_filter='^BM_fm_kit_driver/6$' --benchmark_min_time=0.3
//   callgrind_annotate --tree=caller --inclusive=yes cg.fm | grep -B3 '\* .*kit_frame'
// (the "<" lines above the "*" line carry the calls). music_frame likewise,
// per frame of the music (six channels of 888.67 samples).
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "core/glue_state.h"
#include "machine/machine.h"
#include "sound/audio_queue.h"
#include "sound/fm.h"
#include "sound/fmkit/opnx.h"
#include "tests/fixtures/cart_harness.h"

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
template <class Write> void voices_six(Write wr, bool lfo, u8 d2r, u32 keyed) {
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
      for (u32 r = 0; r < 7; r++) wr(part, static_cast<u8>(0x30 + r * 0x10 + s * 4 + c), r == 4 ? d2r : k_ops[s][r]);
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
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) / 53267.0, benchmark::Counter::kIsRate);
}

void BM_fm_six_channels(benchmark::State& state) { run(state, true, false); }
void BM_fm_six_channels_lfo(benchmark::State& state) { run(state, true, true); }
void BM_fm_six_channels_ym3438(benchmark::State& state) { run(state, false, true); }
void BM_fm_six_channels_ssg(benchmark::State& state) { run(state, true, true, true); }
void BM_fm_six_channels_fading(benchmark::State& state) { run(state, true, true, false, voices::six_fading); }
void BM_fm_one_channel(benchmark::State& state) { run(state, true, true, false, voices::one); }
void BM_fm_idle_chip(benchmark::State& state) { run(state, true, false, false, voices::none); }
void BM_fm_idle_chip_lfo(benchmark::State& state) { run(state, true, true, false, voices::none); }

// The busy driver's frames: register write w of 352 goes to channel w mod 6
// at its share of the frame; per channel the pattern repeats every eight
// writes: three frequency updates (high byte, then low byte swept with the
// frame number over 16 frames), the carrier's level and a modulator's level.
// The keyed channels are struck again at the start of every frame (key off,
// then key on).
constexpr u32 kDriverWrites = 352;
constexpr u32 kFrameClocks = 895780;
constexpr u32 kSweepFrames = 16;

struct driver_write {
  u32 mc;  // master clocks into the frame
  u8 part, reg, val;
};
using driver_frame = std::array<driver_write, kDriverWrites>;

std::vector<driver_frame> driver_frames(u32 keyed) {
  std::vector<driver_frame> frames(kSweepFrames);
  for (u32 f = 0; f < kSweepFrames; f++)
    for (u32 w = 0; w < kDriverWrites; w++) {
      const u32 ch = w % 6, j = w / 6, part = ch / 3, c = ch % 3;
      driver_write& d = frames[f][w];
      d.mc = static_cast<u32>(u64{kFrameClocks} * w / kDriverWrites);
      d.part = static_cast<u8>(part);
      if (ch < keyed && j < 2) {
        d.part = 0;
        d.reg = 0x28;
        d.val = static_cast<u8>((j ? 0xF0 : 0x00) | (part * 4 + c));
        continue;
      }
      switch (j % 8) {
        case 0:
        case 3:
        case 6:
          d.reg = static_cast<u8>(0xA4 + c);
          d.val = 0x22;
          break;
        case 1:
        case 4:
        case 7:
          d.reg = static_cast<u8>(0xA0 + c);
          d.val = static_cast<u8>(0x84 + ch * 0x20 + ((j + f) & 15));
          break;
        case 2:
          d.reg = static_cast<u8>(0x4C + c);
          d.val = static_cast<u8>(0x04 + (j & 3));
          break;
        default:
          d.reg = static_cast<u8>(0x40 + c);
          d.val = static_cast<u8>(0x23 + (j & 3));
          break;
      }
    }
  return frames;
}

// One frame through the glue, as the mixer applies it: the chip runs up to
// each write, takes it, and runs to the end of the frame; the frame's
// samples are read out.
[[gnu::noinline]] u64 glue_frame(const driver_frame& writes) {
  static fm_frame out[FM_RING_FRAMES];
  u32 pos = 0;
  for (const driver_write& d : writes) {
    fm_run(d.mc - pos);
    pos = d.mc;
    wr_glue(d.part, d.reg, d.val);
  }
  fm_run(kFrameClocks - pos);
  return fm_read(out, FM_RING_FRAMES);
}

// The same frame on a bare kit chip, handed over in one call as the glue
// hands it: its samples counted off the master clocks as the glue does
// (`rem` carries the remainder), each write at its sample.
[[gnu::noinline]] u64 kit_frame(opnx::ym2612& chip, const driver_frame& writes, u32& rem) {
  static opnx::frame buf[kFrameClocks / FM_CLOCKS_PER_FRAME + 1];
  static opnx::timed_write timed[2 * kDriverWrites];
  u32 n = 0, pos = 0, count = 0;
  auto run = [&](u32 clocks) {
    rem += clocks;
    const u32 k = rem / FM_CLOCKS_PER_FRAME;
    rem -= k * FM_CLOCKS_PER_FRAME;
    n += k;
  };
  for (const driver_write& d : writes) {
    run(d.mc - pos);
    pos = d.mc;
    timed[count++] = opnx::timed_write{n, static_cast<u8>(d.part * 2), d.reg};
    timed[count++] = opnx::timed_write{n, static_cast<u8>(d.part * 2 + 1), d.val};
  }
  run(kFrameClocks - pos);
  chip.generate(buf, n, timed, count);
  benchmark::DoNotOptimize(buf);
  return n;
}

void rate_counters(benchmark::State& state, u64 frames) {
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) / 53267.0, benchmark::Counter::kIsRate);
}

void BM_fm_driver(benchmark::State& state) {
  const u32 keyed = static_cast<u32>(state.range(0));
  const std::vector<driver_frame> frames = driver_frames(keyed);
  fm_init();
  voices_six(wr_glue, true, 0, keyed);
  u64 samples = 0;
  u32 f = 0;
  for (auto _ : state) samples += glue_frame(frames[f++ % kSweepFrames]);
  rate_counters(state, samples);
}

void BM_fm_kit_driver(benchmark::State& state) {
  const u32 keyed = static_cast<u32>(state.range(0));
  const std::vector<driver_frame> frames = driver_frames(keyed);
  opnx::chip_interface intf;
  opnx::ym2612 chip(intf);
  voices_six([&chip](u32 part, u8 reg, u8 val) { wr(chip, part, reg, val); }, true, 0, keyed);
  u64 samples = 0;
  u32 f = 0, rem = 0;
  for (auto _ : state) samples += kit_frame(chip, frames[f++ % kSweepFrames], rem);
  rate_counters(state, samples);
}

// --- the music scene cartridge ----------------------------------------------

constexpr u32 kMusicSetUp = 8;
constexpr u32 kMusicFrames = 64;

// The FM writes of the first kMusicSetUp + kMusicFrames frames of the music
// scene cartridge (its driver sets the voices up in the first), as the
// mixer applies them: each address write at the time
// of its data write, the writes beyond a frame's span (and an address write
// left at its end) in the next frame. The cartridge runs from reset in the
// interpreter, as in scripts/scene_cost.sh; its frames run as the session
// runs them, the queue drained here instead of by the mixer.
std::vector<std::vector<audio_write>> music_frames() {
  std::vector<std::vector<audio_write>> frames;
  if (!cart::boot_from_reset(cart::load_image(GENESIS_SCENE_DIR "/music.bin"))) return frames;
  std::vector<audio_write> carry;
  for (u32 f = 0; f < kMusicSetUp + kMusicFrames; f++) {
    glue_reset_bus_cycles();
    glue_clear_spin_trackers();
    machine_run_frame(nullptr, nullptr, nullptr);
    std::vector<audio_write> w = carry;
    carry.clear();
    for (audio_write a; audio_queue_pop(&a);)
      if (a.kind <= AUDIO_WRITE_FM_DATA_II) w.push_back(a);
    glue_end_frame();
    glue_end_frame_stats();
    for (size_t i = 0; i < w.size(); i++) {
      if (!audio_write_is_fm_address(w[i].kind)) continue;
      for (size_t j = i + 1; j < w.size(); j++) {
        if (w[j].kind == audio_write_fm_data_of(w[i].kind)) {
          w[i].mc = w[j].mc;
          break;
        }
        if (w[j].kind == w[i].kind) break;
      }
    }
    size_t keep = w.size();
    while (keep > 0 && w[keep - 1].mc > kFrameClocks) keep--;
    if (keep > 0 && audio_write_is_fm_address(w[keep - 1].kind)) keep--;
    for (size_t i = keep; i < w.size(); i++) {
      audio_write a = w[i];
      a.mc = a.mc > kFrameClocks ? a.mc - kFrameClocks : 0;
      carry.push_back(a);
    }
    w.resize(keep);
    frames.push_back(std::move(w));
  }
  return frames;
}

// One frame of the music through the glue: the writes at their times
// (long_runs false) or all at the frame's start, then the run to the end
// of the frame; the frame's samples read out.
[[gnu::noinline]] u64 music_frame(const std::vector<audio_write>& writes, bool long_runs) {
  static fm_frame out[FM_RING_FRAMES];
  u32 pos = 0;
  for (const audio_write& w : writes) {
    if (!long_runs && w.mc > pos) {
      fm_run(w.mc - pos);
      pos = w.mc;
    }
    fm_write(w.kind, w.value);
  }
  fm_run(kFrameClocks - pos);
  return fm_read(out, FM_RING_FRAMES);
}

void music(benchmark::State& state, bool long_runs) {
  static const std::vector<std::vector<audio_write>> frames = music_frames();
  if (frames.empty()) {
    state.SkipWithError("cannot boot the music scene cartridge");
    return;
  }
  fm_init();
  for (u32 i = 0; i < kMusicSetUp; i++) music_frame(frames[i], false);
  u64 samples = 0;
  u32 f = 0;
  u64 writes = 0;
  for (auto _ : state) {
    const std::vector<audio_write>& w = frames[kMusicSetUp + f++ % kMusicFrames];
    samples += music_frame(w, long_runs);
    writes += w.size();
  }
  rate_counters(state, samples);
  state.counters["port_writes_per_frame"] = static_cast<double>(writes) / static_cast<double>(state.iterations());
}

void BM_fm_music(benchmark::State& state) { music(state, false); }
void BM_fm_music_long_runs(benchmark::State& state) { music(state, true); }

}  // namespace

BENCHMARK(BM_fm_music)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_fm_music_long_runs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_fm_driver)->Arg(0)->Arg(1)->Arg(2)->Arg(6)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_fm_kit_driver)->Arg(0)->Arg(1)->Arg(2)->Arg(6)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_fm_six_channels);
BENCHMARK(BM_fm_six_channels_lfo);
BENCHMARK(BM_fm_six_channels_ym3438);
BENCHMARK(BM_fm_six_channels_ssg);
BENCHMARK(BM_fm_six_channels_fading);
BENCHMARK(BM_fm_one_channel);
BENCHMARK(BM_fm_idle_chip);
BENCHMARK(BM_fm_idle_chip_lfo);
BENCHMARK_MAIN();
