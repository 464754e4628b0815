// Frames per second of whole console frames: session_tick on the synthetic
// cartridge, headless, with its sound rendered (real time is 59.94 frames
// per second).
#include <benchmark/benchmark.h>

#include "machine/session.h"
#include "tests/fixtures/cart_harness.h"

namespace {

void BM_SessionTick(benchmark::State& state) {
  if (!cart::boot()) {
    state.SkipWithError("cannot boot the test cartridge");
    return;
  }
  static fm_frame fm[SESSION_FM_FRAMES];
  static i16 psg[SESSION_PSG_SAMPLES];
  u64 fm_count = 0, psg_count = 0;
  const audio_sink sink{fm, SESSION_FM_FRAMES, &fm_count, psg, SESSION_PSG_SAMPLES, &psg_count};
  cart::run_ticks(2);  // past the cartridge's start-up
  for (auto _ : state) {
    session_tick(nullptr, &sink, nullptr);
    benchmark::DoNotOptimize(psg_count);
  }
  state.counters["frames_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SessionTick)->Unit(benchmark::kMicrosecond);

void row_sink(void* user, u32, const u32* pixels, u32 count) {
  benchmark::DoNotOptimize(pixels[count - 1]);
  *static_cast<u32*>(user) += 1;
}

void BM_SessionTickWithPicture(benchmark::State& state) {
  if (!cart::boot()) {
    state.SkipWithError("cannot boot the test cartridge");
    return;
  }
  static fm_frame fm[SESSION_FM_FRAMES];
  static i16 psg[SESSION_PSG_SAMPLES];
  u64 fm_count = 0, psg_count = 0;
  const audio_sink sink{fm, SESSION_FM_FRAMES, &fm_count, psg, SESSION_PSG_SAMPLES, &psg_count};
  u32 rows = 0;
  const session_hooks hooks{nullptr, row_sink, &rows, nullptr, nullptr, nullptr};
  cart::run_ticks(2);
  for (auto _ : state) session_tick(nullptr, &sink, &hooks);
  state.counters["frames_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SessionTickWithPicture)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
