// Cost of the counted bus entry points against a plain array access: a word
// read of work RAM through glue_read16, a byte write through glue_write8 and
// a plain big-endian word read of the same array, all inside a game slice
// with a budget that never runs out (the real hot path: watchdog, ring,
// spin tracker, charge, budget check, map decode).
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <map>
#include <string>

#include "core/glue_bus.h"
#include "core/glue_state.h"
#include "machine/bus.h"
#include "machine/machine_state.h"

// The scheduler's stack-growth check, when the library has none yet.
[[gnu::weak]] void glue_check_stack(const char*, const void*) {}

namespace {

void enter_slice() {
  bus_init(&machine.bus, &machine.vdp);
  in_slice = 1;
  in_side_call = 0;
  slice_budget = INT_MAX;
  last_charged_clock = cycle_clock;
  glue_sched_fiber = nullptr;
  glue_accounting_rearm();
}

// Addresses walk through work RAM word by word, as a copy loop would, so the
// spin-read tracker sees a new address on every read.
inline u32 addr_of(u32 i) { return 0xFF0000 + ((i * 2) & 0xFFFE); }

void BM_counted_read16(benchmark::State& state) {
  enter_slice();
  u32 i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(glue_read16(addr_of(i++)));
    glue_set_bus_watchdog_count(0);  // a budget yield would do this in a real slice
  }
  state.SetItemsProcessed(state.iterations());
  in_slice = 0;
}

void BM_counted_write8(benchmark::State& state) {
  enter_slice();
  u32 i = 0;
  for (auto _ : state) {
    glue_write8(addr_of(i), u8(i));
    ++i;
    glue_set_bus_watchdog_count(0);
  }
  state.SetItemsProcessed(state.iterations());
  in_slice = 0;
}

void BM_plain_read16(benchmark::State& state) {
  u32 i = 0;
  for (auto _ : state) {
    const u32 a = addr_of(i++);
    const u16 w = u16((work_ram[a & 0xFFFF] << 8) | work_ram[(a + 1) & 0xFFFF]);
    benchmark::DoNotOptimize(w);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_counted_read16);
BENCHMARK(BM_counted_write8);
BENCHMARK(BM_plain_read16);

// Console output as usual, plus one summary line with the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred && r.iterations > 0) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void summary() const {
    auto get = [&](const char* name) {
      auto it = ns_.find(name);
      return it == ns_.end() ? 0.0 : it->second;
    };
    const double rd = get("BM_counted_read16"), wr = get("BM_counted_write8"), plain = get("BM_plain_read16");
    if (plain <= 0.0) return;
    std::printf(
        "bus: counted read16 %.2f ns, counted write8 %.2f ns, plain read %.2f ns per access; "
        "ratio read16/plain %.1f, write8/plain %.1f\n",
        rd, wr, plain, rd / plain, wr / plain);
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.summary();
  benchmark::Shutdown();
  return 0;
}
