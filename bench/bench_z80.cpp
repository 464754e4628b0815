// Z80 core speed on the zexdoc exerciser workload: each iteration runs a
// fixed number of T-states of the program (restarting it when it ends) and
// the "MHz" counter gives the emulated clock rate. Then the console's Z80 as
// the frame loop runs it, one frame of 262 slices of 228 T-states per
// iteration, on a driver-like loop in Z80 RAM and on the NOPs of a cleared
// RAM with interrupts off and the request latched; the same driver loop
// through the callback step for comparison.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "machine/machine.h"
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

// Reads a table, writes a buffer and an indexed byte, shifts and loops: the
// kind of work a sound driver does between its chip writes.
constexpr u8 DRIVER_LOOP[] = {
    0xF3,                    // 0000 DI
    0x31, 0x00, 0x20,        // 0001 LD SP,$2000
    0x21, 0x00, 0x10,        // 0004 LD HL,$1000
    0x11, 0x00, 0x18,        // 0007 LD DE,$1800
    0x06, 0x40,              // 000A LD B,$40
    0x7E,                    // 000C LD A,(HL)
    0x23,                    // 000D INC HL
    0x80,                    // 000E ADD A,B
    0x12,                    // 000F LD (DE),A
    0x13,                    // 0010 INC DE
    0xCB, 0x3F,              // 0011 SRL A
    0xE6, 0x0F,              // 0013 AND $0F
    0x4F,                    // 0015 LD C,A
    0xDD, 0x21, 0x00, 0x1C,  // 0016 LD IX,$1C00
    0xDD, 0x77, 0x05,        // 001A LD (IX+5),A
    0x10, 0xED,              // 001D DJNZ $000C
    0x18, 0xE3,              // 001F JR $0004
};

void console_setup(const u8* program, u32 size) {
  machine_init();
  std::memcpy(machine.bus.z80_ram, program, size);
  machine.z80.state |= Z80_INT_PENDING;
}

constexpr u32 kSlicesPerFrame = 262;

void run_console_frames(benchmark::State& state, bool console_loop) {
  z80_state* z = &machine.z80;
  u64 total = 0;
  u32 carry = 0;
  for (auto _ : state) {
    for (u32 i = 0; i < kSlicesPerFrame; ++i) {
      z->tstates = 0;
      u32 t = carry;
      if (console_loop) {
        t = z80_run_console(z, t, MACHINE_Z80_SLICE, &machine_z80_offset, MACHINE_Z80_CLOCK_DIV);
      } else {
        while (t < MACHINE_Z80_SLICE) {
          machine_z80_offset = t * MACHINE_Z80_CLOCK_DIV;
          t += z80_step(z);
        }
      }
      total += t - carry;
      carry = t - MACHINE_Z80_SLICE;
    }
  }
  state.counters["MHz"] = benchmark::Counter(static_cast<double>(total) / 1e6, benchmark::Counter::kIsRate);
}

void BM_Z80ConsoleDriverLoop(benchmark::State& state) {
  console_setup(DRIVER_LOOP, sizeof DRIVER_LOOP);
  run_console_frames(state, true);
}
BENCHMARK(BM_Z80ConsoleDriverLoop)->Unit(benchmark::kMicrosecond);

void BM_Z80ConsoleClearedRam(benchmark::State& state) {
  const u8 di = 0xF3;
  console_setup(&di, 1);
  run_console_frames(state, true);
}
BENCHMARK(BM_Z80ConsoleClearedRam)->Unit(benchmark::kMicrosecond);

void BM_Z80CallbackDriverLoop(benchmark::State& state) {
  console_setup(DRIVER_LOOP, sizeof DRIVER_LOOP);
  run_console_frames(state, false);
}
BENCHMARK(BM_Z80CallbackDriverLoop)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
