// Whole console frames through session_tick, headless, with their sound
// rendered (real time is 59.94 frames per second): the synthetic cartridge,
// the busy benchmark cartridge (tests/fixtures/busy.s) run as
// scripts/busy_cost.sh runs it, the 68000 in the interpreter, and the scene
// cartridges (tests/machine/scene.cmake) run the same way, as
// scripts/scene_cost.sh runs them.
//
// BM_BusyFrame and BM_SceneFrame/<scene> time every frame on the thread's CPU
// clock (the fibers run on the benchmark's thread, and other processes' work
// is left out) and report the spread over the measured frames: cpu_us_min,
// cpu_us_p25, cpu_us_median, cpu_us_p75 and cpu_us_max, and, where the
// processor's instruction counter can be read, the host instructions of the
// median frame (insn_median). Where it cannot, busy_frame stays out of line
// so that callgrind's inclusive cost over its calls gives the instructions
// per frame instead.
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "core/glue_start.h"
#include "machine/session.h"
#include "tests/fixtures/cart_harness.h"

namespace {

void row_sink(void* user, u32, const u32* pixels, u32 count) {
  benchmark::DoNotOptimize(pixels[count - 1]);
  *static_cast<u32*>(user) += 1;
}

// Where the frames go: their sound into static buffers of the session's
// sizes, their picture's rows to row_sink.
struct frame_outputs {
  static inline fm_frame fm[SESSION_FM_FRAMES];
  static inline i16 psg[SESSION_PSG_SAMPLES];
  u64 fm_count = 0, psg_count = 0;
  u32 rows = 0;
  const audio_sink sink{fm, SESSION_FM_FRAMES, &fm_count, psg, SESSION_PSG_SAMPLES, &psg_count};
  const session_hooks picture{nullptr, row_sink, &rows, nullptr, nullptr, nullptr};
};

void BM_SessionTick(benchmark::State& state) {
  force_interp = 0;
  if (!cart::boot()) {
    state.SkipWithError("cannot boot the test cartridge");
    return;
  }
  frame_outputs out;
  cart::run_ticks(2);  // past the cartridge's start-up
  for (auto _ : state) {
    session_tick(nullptr, &out.sink, nullptr);
    benchmark::DoNotOptimize(out.psg_count);
  }
  state.counters["frames_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SessionTick)->Unit(benchmark::kMicrosecond);

void BM_SessionTickWithPicture(benchmark::State& state) {
  force_interp = 0;
  if (!cart::boot()) {
    state.SkipWithError("cannot boot the test cartridge");
    return;
  }
  frame_outputs out;
  cart::run_ticks(2);
  for (auto _ : state) session_tick(nullptr, &out.sink, &out.picture);
  state.counters["frames_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SessionTickWithPicture)->Unit(benchmark::kMicrosecond);

// --- the busy cartridge ------------------------------------------------------

[[gnu::noinline]] void busy_frame(const audio_sink* sink, const session_hooks* hooks) {
  session_tick(nullptr, sink, hooks);
}

u64 thread_cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return u64(ts.tv_sec) * 1000000000u + u64(ts.tv_nsec);
}

// The processor's count of this thread's user-mode instructions, or -1 where
// it cannot be read (no counter in a virtual machine, or not permitted).
int open_instruction_counter() {
  perf_event_attr attr{};
  attr.type = PERF_TYPE_HARDWARE;
  attr.size = sizeof attr;
  attr.config = PERF_COUNT_HW_INSTRUCTIONS;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  return int(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

u64 read_counter(int fd) {
  u64 value = 0;
  if (fd < 0 || read(fd, &value, sizeof value) != ssize_t(sizeof value)) return 0;
  return value;
}

// The value at fraction q of the sorted samples (nearest rank).
double quantile(const std::vector<double>& sorted, double q) {
  return sorted[size_t(q * double(sorted.size() - 1) + 0.5)];
}

// The frames of the cartridge at `path`, powered on from reset in the
// interpreter (cart::boot_from_reset), timed one by one past its first 60.
void time_frames(benchmark::State& state, const std::string& path) {
  if (!cart::boot_from_reset(cart::load_image(path.c_str()))) {
    state.SkipWithError(("cannot boot the cartridge " + path).c_str());
    return;
  }
  frame_outputs out;
  for (int i = 0; i < 60; i++) busy_frame(&out.sink, &out.picture);  // past the scene's set-up
  const int counter = open_instruction_counter();
  constexpr size_t kMaxSamples = 1u << 20;
  std::vector<double> cpu_us, insns;
  cpu_us.reserve(1u << 14);
  insns.reserve(counter >= 0 ? 1u << 14 : 0);
  for (auto _ : state) {
    const u64 i0 = read_counter(counter);
    const u64 t0 = thread_cpu_ns();
    busy_frame(&out.sink, &out.picture);
    const u64 t1 = thread_cpu_ns();
    const u64 i1 = read_counter(counter);
    if (cpu_us.size() == kMaxSamples) continue;
    cpu_us.push_back(double(t1 - t0) / 1000.0);
    if (counter >= 0) insns.push_back(double(i1 - i0));
  }
  if (counter >= 0) close(counter);
  if (cpu_us.empty()) return;
  std::sort(cpu_us.begin(), cpu_us.end());
  state.counters["cpu_us_min"] = cpu_us.front();
  state.counters["cpu_us_p25"] = quantile(cpu_us, 0.25);
  state.counters["cpu_us_median"] = quantile(cpu_us, 0.5);
  state.counters["cpu_us_p75"] = quantile(cpu_us, 0.75);
  state.counters["cpu_us_max"] = cpu_us.back();
  if (!insns.empty()) {
    std::sort(insns.begin(), insns.end());
    state.counters["insn_median"] = quantile(insns, 0.5);
  }
  state.counters["frames_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BusyFrame(benchmark::State& state) { time_frames(state, GENESIS_BUSY_ROM); }
BENCHMARK(BM_BusyFrame)->Unit(benchmark::kMicrosecond);

void BM_SceneFrame(benchmark::State& state, const char* scene) {
  time_frames(state, std::string(GENESIS_SCENE_DIR) + "/" + scene + ".bin");
}
BENCHMARK_CAPTURE(BM_SceneFrame, dac, "dac")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SceneFrame, dma, "dma")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SceneFrame, cpu, "cpu")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SceneFrame, column, "column")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SceneFrame, fullscroll, "fullscroll")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SceneFrame, psg, "psg")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SceneFrame, music, "music")->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
