// Line renderer speed: one 320-pixel H40 line with both planes scrolled per
// line, a window and 20 sprites on the line; a whole 224-line frame of the
// same scene; that frame with the vertical scroll per 2-cell column, each
// column of each plane at an offset of its own; the frame rendered to
// colours in the same pass; and the sprite pass alone on a line where 20
// sprites of 32 pixels meet. Each reports its time per line as the counter
// ns_per_line; the aggregates include the minimum of the repetitions, the
// least disturbed figure on a shared machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "machine/vdp.h"
#include "machine/vdp_render.h"
#include "tests/machine/vdp_fixture.h"

namespace {

vdp_state g_vdp;
u8 g_line[VDP_LINE_MAX];

void report_per_line(benchmark::State& state, std::chrono::steady_clock::duration elapsed, double lines) {
  const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  state.counters["ns_per_line"] = ns / (double(state.iterations()) * lines);
}

void BM_vdp_line(benchmark::State& state) {
  vdp_fixture::demo_scene(&g_vdp);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vdp_render_line(&g_vdp, 100, g_line));
    benchmark::ClobberMemory();
  }
  report_per_line(state, std::chrono::steady_clock::now() - start, 1);
}

void BM_vdp_frame(benchmark::State& state) {
  vdp_fixture::demo_scene(&g_vdp);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (u32 row = 0; row < 224; ++row) benchmark::DoNotOptimize(vdp_render_line(&g_vdp, row, g_line));
    benchmark::ClobberMemory();
  }
  report_per_line(state, std::chrono::steady_clock::now() - start, 224);
}

void BM_vdp_frame_column(benchmark::State& state) {
  vdp_fixture::demo_scene(&g_vdp);
  g_vdp.regs[11] |= 0x04;
  for (u32 i = 0; i < 40; ++i) g_vdp.vsram[i] = u16((i * 37 + 5) & 0x3FF);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (u32 row = 0; row < 224; ++row) benchmark::DoNotOptimize(vdp_render_line(&g_vdp, row, g_line));
    benchmark::ClobberMemory();
  }
  report_per_line(state, std::chrono::steady_clock::now() - start, 224);
}

// The same frame rendered to colours in the same pass, as the frame loop
// asks for it.
void BM_vdp_frame_argb(benchmark::State& state) {
  vdp_fixture::demo_scene(&g_vdp);
  static u32 lut[256];
  for (u32 i = 0; i < 256; ++i) lut[i] = 0xFF000000u | i * 0x010101u;
  static u32 argb[VDP_LINE_MAX];
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (u32 row = 0; row < 224; ++row) benchmark::DoNotOptimize(vdp_render_line_argb(&g_vdp, row, g_line, argb, lut));
    benchmark::ClobberMemory();
  }
  report_per_line(state, std::chrono::steady_clock::now() - start, 224);
}

void BM_vdp_sprite_line(benchmark::State& state) {
  vdp_fixture::sprite_rows_scene(&g_vdp);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    vdp_render_sprites(&g_vdp, vdp_fixture::SPRITE_ROWS_BUSY_LINE, 320, 0);
    benchmark::ClobberMemory();
  }
  report_per_line(state, std::chrono::steady_clock::now() - start, 1);
}

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

BENCHMARK(BM_vdp_line)->Repetitions(5)->ComputeStatistics("min", minimum);
BENCHMARK(BM_vdp_frame)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ComputeStatistics("min", minimum);
BENCHMARK(BM_vdp_frame_column)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ComputeStatistics("min", minimum);
BENCHMARK(BM_vdp_frame_argb)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ComputeStatistics("min", minimum);
BENCHMARK(BM_vdp_sprite_line)->Repetitions(5)->ComputeStatistics("min", minimum);
BENCHMARK_MAIN();
