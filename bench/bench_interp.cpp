// Speed of the Tier-3 interpreter on a loop in work RAM: register arithmetic,
// memory moves through the counted bus and branches, run as a routine
// (m68k_interp_run_capsule) inside a game slice whose budget never runs out.
// Reports 68000 instructions per second (the "insn/s" counter).
#include <benchmark/benchmark.h>

#include <climits>
#include <initializer_list>

#include "core/glue_peek.h"
#include "core/glue_state.h"
#include "core/m68k_regs.h"
#include "core/m68k_run.h"

// The scheduler's stack-growth check, when the library has none yet.
[[gnu::weak]] void glue_check_stack(const char*, const void*) {}

namespace {

constexpr u32 CODE = 0xFF1000;
constexpr u32 STACK = 0xFFFF00;

void put(u32 address, std::initializer_list<u16> words) {
  for (u16 w : words) {
    glue_poke16(address, w);
    address += 2;
  }
}

void load_loop() {
  put(CODE, {
                0x7400,                  // MOVEQ #0,D2
                0x7600,                  // MOVEQ #0,D3
                0x303C, 0x01FF,          // MOVE.W #511,D0
                0x41F9, 0x00FF, 0x8000,  // LEA $FF8000,A0
                0x43F9, 0x00FF, 0xA000,  // LEA $FFA000,A1
                // loop:
                0x3218,          // MOVE.W (A0)+,D1
                0xD441,          // ADD.W D1,D2
                0xB142,          // EOR.W D0,D2
                0xE34B,          // LSL.W #1,D3
                0x32C2,          // MOVE.W D2,(A1)+
                0x0C41, 0x0005,  // CMPI.W #5,D1
                0x6602,          // BNE.S skip
                0x5244,          // ADDQ.W #1,D4
                // skip:
                0x51C8, 0xFFEC,  // DBF D0,loop
                0x4E75,          // RTS
            });
  for (u32 i = 0; i < 0x400; i++) glue_poke16(0xFF8000 + 2 * i, static_cast<u16>(i * 7));
}

void BM_interp_ram_loop(benchmark::State& state) {
  load_loop();
  in_slice = 1;
  in_side_call = 0;
  glue_sched_fiber = nullptr;
  u64 executed = 0;
  for (auto _ : state) {
    slice_budget = INT_MAX;
    last_charged_clock = cycle_clock;
    insn_watchdog_base = insn_count;  // a slice boundary would do this
    glue_set_bus_watchdog_count(0);
    glue_accounting_rearm();
    m68k_regs.a[7] = STACK - 4;
    glue_poke32(STACK - 4, 0x001000);
    const u64 before = insn_count;
    u32 exit_pc = 0;
    const i32 status = m68k_interp_run_capsule(CODE, &exit_pc);
    if (status != 0 || exit_pc != 0x1000) {
      state.SkipWithError("the loop did not return");
      break;
    }
    executed += insn_count - before;
  }
  in_slice = 0;
  state.counters["insn/s"] = benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_interp_ram_loop);

}  // namespace

BENCHMARK_MAIN();
