// Speed of the Tier-3 interpreter on a 68000 routine given as a raw binary.
//
//   m68k_bench_image [--step] IMAGE.bin [OUTER]
//
// The image is loaded into work RAM at $FF1000 and called there as a routine
// (m68k_interp_run_capsule, the path the runner takes for code in work RAM):
// every instruction is decoded, executed through the counted bus and charged
// through the cycle tick, as in a game slice whose budget never runs out.
// With --step the same routine is driven one m68k_interp_step at a time until
// it has returned, as the forced-interpreter loop drives a game. The
// routine reads its outer loop count from the long at $FF0F00 (OUTER, 10000
// when not given) and returns with RTS. A tick hook plays the frame boundary
// every 262 scanlines: the cycle counter starts again and the watchdogs are
// fed. The threshold sits at the frame's end, so the hook is the only tick:
// in the runner the ticks past the threshold that find nothing to do are
// skipped, while a hook is called at every tick.
//
// Prints "N instructions, S s, X MIPS" on standard output; N is the count of
// charged instructions (the stepped run also executes the final RTS), S the
// wall time of the run.
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/glue_peek.h"
#include "core/glue_state.h"
#include "core/m68k_regs.h"
#include "core/m68k_run.h"
#include "machine/bus.h"

// The scheduler's stack-growth check, when the library has none yet.
[[gnu::weak]] void glue_check_stack(const char*, const void*) {}

namespace {

constexpr u32 CODE = 0xFF1000;
constexpr u32 OUTER_COUNT = 0xFF0F00;
constexpr u32 STACK = 0xFFFF00;
constexpr u32 RETURN_PC = 0x000200;
constexpr u32 FRAME_CYCLES = 262 * 488;

// What the scheduler does at a frame boundary, as far as the interpreter
// can see it: a new frame's cycle count, a fresh budget and watchdogs.
void frame_boundary() {
  cycle_accum -= FRAME_CYCLES;
  slice_budget = INT_MAX;
  last_charged_clock = cycle_clock;
  insn_watchdog_base = insn_count;
  glue_set_bus_watchdog_count(0);
}

bool load(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "[bench] cannot open %s\n", path);
    return false;
  }
  const u32 room = WORK_RAM_SIZE - (CODE & 0xFFFF);
  const size_t n = std::fread(&work_ram[CODE & 0xFFFF], 1, room, f);
  const bool too_big = std::fgetc(f) != EOF;
  std::fclose(f);
  if (n == 0 || too_big) {
    std::fprintf(stderr, "[bench] %s: %s\n", path, n == 0 ? "empty" : "does not fit in work RAM above $FF1000");
    return false;
  }
  return true;
}

// The routine run one instruction at a time until it has returned, the way
// the forced-interpreter loop steps a game up to its WaitForVint point.
i32 run_stepped(u32* exit_pc) {
  m68k_regs.pc = CODE;
  if (const i32 status = m68k_interp_step_until(RETURN_PC); status != M68K_RUN_DONE) return status;
  *exit_pc = m68k_regs.pc & 0xFFFFFF;
  return M68K_RUN_DONE;
}

}  // namespace

int main(int argc, char** argv) {
  const bool stepped = argc > 1 && std::strcmp(argv[1], "--step") == 0;
  const int first = stepped ? 2 : 1;
  if (argc < first + 1 || argc > first + 2) {
    std::fprintf(stderr, "usage: %s [--step] IMAGE.bin [OUTER]\n", argv[0]);
    return 2;
  }
  u32 outer = 10000;
  if (argc == first + 2) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(argv[first + 1], &end, 10);
    if (end == argv[first + 1] || *end != '\0' || v == 0 || v > 100000) {
      std::fprintf(stderr, "[bench] OUTER must be 1..100000\n");
      return 2;
    }
    outer = static_cast<u32>(v);
  }
  if (!load(argv[first])) return 1;
  glue_poke32(OUTER_COUNT, outer);

  in_slice = 1;
  in_side_call = 0;
  glue_sched_fiber = nullptr;
  cycle_accum = 0;
  cycle_threshold = FRAME_CYCLES;
  slice_budget = INT_MAX;
  last_charged_clock = cycle_clock;
  insn_watchdog_base = insn_count;
  glue_set_bus_watchdog_count(0);
  glue_tick_hook = frame_boundary;
  glue_accounting_rearm();
  m68k_regs.a[7] = STACK - 4;
  glue_poke32(STACK - 4, RETURN_PC);

  const u64 before = insn_count;
  u32 exit_pc = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const i32 status = stepped ? run_stepped(&exit_pc) : m68k_interp_run_capsule(CODE, &exit_pc);
  const auto t1 = std::chrono::steady_clock::now();
  const u64 n = insn_count - before;
  glue_tick_hook = nullptr;
  in_slice = 0;

  if (status != M68K_RUN_DONE || exit_pc != RETURN_PC) {
    std::fprintf(stderr, "[bench] the routine did not return: status %d, exit PC $%06X\n", int(status),
                 unsigned(exit_pc));
    return 1;
  }
  const double s = std::chrono::duration<double>(t1 - t0).count();
  std::printf("%llu instructions, %.3f s, %.1f MIPS\n", static_cast<unsigned long long>(n), s,
              s > 0 ? static_cast<double>(n) / s / 1e6 : 0.0);
  return 0;
}
