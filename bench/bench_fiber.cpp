// One switch to the game fiber and back, against the same round trip
// through POSIX swapcontext.
#include <benchmark/benchmark.h>
#include <ucontext.h>

#include <cstdio>
#include <vector>

#include "core/fiber.h"

namespace {

// thread_fiber is the benchmark thread as a fiber, the target that ping_entry switches back to;
// game is created once and reused by later runs.
fiber* thread_fiber = nullptr;
fiber* game = nullptr;

// Never returns: each switch back to the thread ends one round trip, and the next
// fiber_switch(game) resumes this loop.
void ping_entry(void*) {
  for (;;) fiber_switch(thread_fiber);
}

void BM_FiberRoundTrip(benchmark::State& state) {
  thread_fiber = fiber_convert_thread();
  if (!game) game = fiber_create(64 * 1024, 0, ping_entry, nullptr);
  for (auto _ : state) fiber_switch(game);
}
BENCHMARK(BM_FiberRoundTrip);

ucontext_t main_uc, other_uc;
std::vector<char> uc_stack(256 * 1024);

void uc_entry() {
  for (;;) swapcontext(&other_uc, &main_uc);
}

void BM_SwapcontextRoundTrip(benchmark::State& state) {
  // other_uc is rebuilt on each run, so uc_entry starts again on the same stack and the context
  // left inside it is dropped.
  getcontext(&other_uc);
  other_uc.uc_stack.ss_sp = uc_stack.data();
  other_uc.uc_stack.ss_size = uc_stack.size();
  other_uc.uc_link = nullptr;
  makecontext(&other_uc, uc_entry, 0);
  // swapcontext saves into main_uc and resumes uc_entry, which saves into other_uc and comes back:
  // one round trip.
  for (auto _ : state) swapcontext(&main_uc, &other_uc);
}
BENCHMARK(BM_SwapcontextRoundTrip);

// Prints the ratio of the two round trips after the runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.benchmark_name() == "BM_FiberRoundTrip") fiber_ns = r.GetAdjustedRealTime();
      if (r.benchmark_name() == "BM_SwapcontextRoundTrip") swap_ns = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The ratio line follows the console's own output and is printed only when both round trips ran;
  // a zero time means that one did not.
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (fiber_ns > 0 && swap_ns > 0)
      std::printf("fiber round trip %.1f ns, swapcontext round trip %.1f ns, ratio %.1fx\n", fiber_ns, swap_ns,
                  swap_ns / fiber_ns);
  }

 private:
  double fiber_ns = 0, swap_ns = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
