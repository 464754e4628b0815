// Z80 core speed on the zexdoc exerciser workload: each iteration runs a
// fixed number of T-states of the program (restarting it when it ends) and
// the "MHz" counter gives the emulated clock rate.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "tests/machine/z80_cpm.h"

namespace {

constexpr u64 kTStatesPerIteration = 20'000'000;

void BM_Z80Zexdoc(benchmark::State& state) {
  const std::string path = std::string(GENESIS_TESTDATA_DIR) + "/z80-exercisers/zexdoc.com";
  auto m = std::make_unique<cpm_machine>();
  if (!cpm_load(m.get(), path.c_str(), nullptr)) {
    state.SkipWithError("cannot load zexdoc.com");
    return;
  }
  u64 total = 0;
  for (auto _ : state) {
    const u64 before = m->tstates;
    cpm_run(m.get(), kTStatesPerIteration);
    total += m->tstates - before;
    if (m->done) cpm_load(m.get(), path.c_str(), nullptr);
  }
  state.counters["MHz"] = benchmark::Counter(static_cast<double>(total) / 1e6, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Z80Zexdoc)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
