// Cost of dispatch by address, of a static call, and of one game slice
// (switch to the game fiber and back), in ns per operation.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/dispatch.h"
#include "core/fiber.h"
#include "core/glue_sched.h"
#include "core/glue_state.h"
#include "core/m68k_regs.h"
#include "core/m68k_shape.h"
#include "game/adapter.h"
#include "game/funcs.h"
#include "machine/bus.h"
#include "machine/machine_state.h"
#include "tests/support/test_adapter.h"

namespace {

void setup_machine() {
  bus_init(&machine.bus, &machine.vdp);
  std::memset(work_ram, 0, sizeof(work_ram));
  std::memset(&m68k_regs, 0, sizeof(m68k_regs));
  m68k_regs.a[7] = 0x00FFFF00;
  adapter_use(&test_game_spec, &test_game_profile);
}

// A table row whose function is empty: the cost is the dispatch itself.
void BM_CallByAddressRow(benchmark::State& state) {
  setup_machine();
  for (auto _ : state) call_by_address(0x04D20F);
}
BENCHMARK(BM_CallByAddressRow);

// A row near the end of the table (deepest bisection path).
void BM_CallByAddressHighRow(benchmark::State& state) {
  setup_machine();
  for (auto _ : state) call_by_address(0x0CDAF4);
}
BENCHMARK(BM_CallByAddressHighRow);

void BM_CallDirect(benchmark::State& state) {
  setup_machine();
  for (auto _ : state) call_direct(func_04d20f);
}
BENCHMARK(BM_CallDirect);

// A static call site of translated code around the empty function: push,
// call, stack check, pop and accounting.
void BM_StaticCallSite(benchmark::State& state) {
  setup_machine();
  for (auto _ : state) {
    m68k_shape::call_static(func_04d20f, 0x001004, "x", 18);
    m68k_regs.a[7] = 0x00FFFF00;
    // Outside a slice nothing yields: keep the watchdogs from counting.
    glue_set_bus_watchdog_count(0);
    insn_watchdog_base = insn_count;
  }
}
BENCHMARK(BM_StaticCallSite);

void idle_game() {
  using namespace m68k_shape;
  for (;;) {
    insn(600);
    r8(0xFF0100);  // the budget is spent: yields here
  }
}

void BM_GameSliceSwitch(benchmark::State& state) {
  setup_machine();
  static game_spec_record spec;
  spec = test_game_spec;
  spec.entry = idle_game;
  adapter_use(&spec, &test_game_profile);
  glue_sched_fiber = fiber_convert_thread();
  glue_create_game_fiber(0);
  glue_run_game_slice(488);
  for (auto _ : state) glue_run_game_slice(488);
  fiber_destroy(game_fiber);
  game_fiber = nullptr;
  game_fiber_live = 0;
}
BENCHMARK(BM_GameSliceSwitch);

}  // namespace

BENCHMARK_MAIN();
