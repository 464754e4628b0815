// Z80 core speed. On the zexdoc exerciser workload each iteration runs a
// fixed number of T-states of the program (restarting it when it ends). The
// other benchmarks run one frame of 262 slices of 228 T-states per iteration
// on two programs, a driver-like loop and the NOPs of a cleared RAM with
// interrupts off and the request latched: once on the bare core (the step
// over a flat 64 KiB memory through the record's callbacks) and once as the
// console runs it (the slice loop over the console's bus, stamping the clock
// for every instruction); the driver loop also through the callback step on
// the console's bus. Two drivers that wait, with DJNZ $ and with a count in
// RAM, run on the console with its wait shortcuts (argument 1) and without
// them (0). The "MHz" counter gives the emulated clock rate.
//
// console_frame and bare_frame stay out of line so that a callgrind profile
// can divide their inclusive cost by their calls (one frame of 59,736
// T-states each): scripts/z80_cost.sh does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "machine/bus.h"
#include "machine/machine.h"
#include "machine/machine_state.h"
#include "machine/z80_wait.h"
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
// DI, then the NOPs of a cleared RAM.
constexpr u8 CLEARED_RAM[] = {0xF3};

// A driver that works through a table, then waits: with DJNZ $ (B = 0, 256
// turns) sixteen times over, or with a loop that counts a byte in RAM down
// while it reads another.
constexpr u8 DJNZ_WAIT[] = {
    0xF3,              // 0000 DI
    0x21, 0x00, 0x10,  // 0001 LD HL,$1000
    0x06, 0x40,        // 0004 LD B,$40
    0x7E,              // 0006 LD A,(HL)
    0x23,              // 0007 INC HL
    0x80,              // 0008 ADD A,B
    0x77,              // 0009 LD (HL),A
    0x10, 0xFA,        // 000A DJNZ $0006
    0x0E, 0x10,        // 000C LD C,16
    0x10, 0xFE,        // 000E DJNZ $
    0x0D,              // 0010 DEC C
    0x20, 0xFB,        // 0011 JR NZ,$000E
    0x18, 0xEC,        // 0013 JR $0001
};
constexpr u8 COUNTED_WAIT[] = {
    0xF3,              // 0000 DI
    0x21, 0x00, 0x10,  // 0001 LD HL,$1000
    0x06, 0x40,        // 0004 LD B,$40
    0x7E,              // 0006 LD A,(HL)
    0x23,              // 0007 INC HL
    0x80,              // 0008 ADD A,B
    0x77,              // 0009 LD (HL),A
    0x10, 0xFA,        // 000A DJNZ $0006
    0x21, 0x00, 0x1F,  // 000C LD HL,$1F00
    0x36, 0xC8,        // 000F LD (HL),200
    0x3A, 0x01, 0x1F,  // 0011 LD A,($1F01)
    0x35,              // 0014 DEC (HL)
    0x20, 0xFA,        // 0015 JR NZ,$0011
    0x18, 0xE8,        // 0017 JR $0001
};

constexpr u32 kSlicesPerFrame = 262;

// The console's Z80 with a program in its RAM and the interrupt request
// latched (as the vertical interrupt leaves it).
z80_state* console_setup(const u8* program, u32 size) {
  machine_init();
  std::memcpy(machine.bus.z80_ram, program, size);
  machine.z80.state |= Z80_INT_PENDING;
  return &machine.z80;
}

// The same program on the bare core: a flat 64 KiB memory.
z80_state* bare_setup(cpm_machine* m, const u8* program, u32 size) {
  std::memset(m, 0, sizeof *m);
  std::memcpy(m->mem, program, size);
  cpm_power_on(m);
  m->z80.state |= Z80_INT_PENDING;
  return &m->z80;
}

// One frame as the frame loop runs it: 262 slices, each from the carried
// overshoot to 228 T-states. Returns the T-states run.
[[gnu::noinline]] u64 console_frame(z80_state* z, u32* carry) {
  const z80_region ram = bus_z80_region(&machine.bus);
  u64 total = 0;
  for (u32 i = 0; i < kSlicesPerFrame; ++i) {
    z->tstates = 0;
    const u32 t = z80_run_console(z, &ram, *carry, MACHINE_Z80_SLICE, &machine_z80_offset, MACHINE_Z80_CLOCK_DIV);
    total += t - *carry;
    *carry = t - MACHINE_Z80_SLICE;
  }
  return total;
}

// The same slices stepped one instruction at a time through z80_step.
[[gnu::noinline]] u64 bare_frame(z80_state* z, u32* carry) {
  u64 total = 0;
  for (u32 i = 0; i < kSlicesPerFrame; ++i) {
    z->tstates = *carry;
    while (z->tstates < MACHINE_Z80_SLICE) z80_step(z);
    const u32 t = z->tstates;
    total += t - *carry;
    *carry = t - MACHINE_Z80_SLICE;
  }
  return total;
}

void run_frames(benchmark::State& state, z80_state* z, u64 (*frame)(z80_state*, u32*)) {
  u64 total = 0;
  u32 carry = 0;
  for (auto _ : state) total += frame(z, &carry);
  state.counters["MHz"] = benchmark::Counter(static_cast<double>(total) / 1e6, benchmark::Counter::kIsRate);
}

void BM_Z80BareDriverLoop(benchmark::State& state) {
  auto m = std::make_unique<cpm_machine>();
  run_frames(state, bare_setup(m.get(), DRIVER_LOOP, sizeof DRIVER_LOOP), bare_frame);
}
BENCHMARK(BM_Z80BareDriverLoop)->Unit(benchmark::kMicrosecond);

void BM_Z80ConsoleDriverLoop(benchmark::State& state) {
  run_frames(state, console_setup(DRIVER_LOOP, sizeof DRIVER_LOOP), console_frame);
}
BENCHMARK(BM_Z80ConsoleDriverLoop)->Unit(benchmark::kMicrosecond);

void BM_Z80BareClearedRam(benchmark::State& state) {
  auto m = std::make_unique<cpm_machine>();
  run_frames(state, bare_setup(m.get(), CLEARED_RAM, sizeof CLEARED_RAM), bare_frame);
}
BENCHMARK(BM_Z80BareClearedRam)->Unit(benchmark::kMicrosecond);

void BM_Z80ConsoleClearedRam(benchmark::State& state) {
  run_frames(state, console_setup(CLEARED_RAM, sizeof CLEARED_RAM), console_frame);
}
BENCHMARK(BM_Z80ConsoleClearedRam)->Unit(benchmark::kMicrosecond);

// The waiting drivers with the slice loop's wait shortcuts or without.
void console_waits(benchmark::State& state, const u8* program, u32 size) {
  z80_wait_set_shortcuts(static_cast<int>(state.range(0)));
  run_frames(state, console_setup(program, size), console_frame);
  z80_wait_set_shortcuts(1);
}
void BM_Z80ConsoleDjnzWait(benchmark::State& state) { console_waits(state, DJNZ_WAIT, sizeof DJNZ_WAIT); }
BENCHMARK(BM_Z80ConsoleDjnzWait)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
void BM_Z80ConsoleCountedWait(benchmark::State& state) { console_waits(state, COUNTED_WAIT, sizeof COUNTED_WAIT); }
BENCHMARK(BM_Z80ConsoleCountedWait)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_Z80CallbackDriverLoop(benchmark::State& state) {
  run_frames(state, console_setup(DRIVER_LOOP, sizeof DRIVER_LOOP), bare_frame);
}
BENCHMARK(BM_Z80CallbackDriverLoop)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
