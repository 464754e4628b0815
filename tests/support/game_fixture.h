// The fixture of the tests that run translated game functions through the
// real bus: a console with cleared work RAM, ROM and registers, the test
// adapter with a dispatch-miss hook that logs each miss and runs the
// test's stand-in for the missed routine, helpers that place and read data
// in work RAM, ROM and VRAM, and calls that enter a routine as the game's
// own code does.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "core/dispatch.h"
#include "core/glue_bus.h"
#include "core/glue_peek.h"
#include "core/glue_state.h"
#include "core/m68k_regs.h"
#include "game/adapter.h"
#include "game/funcs.h"
#include "machine/bus.h"
#include "machine/machine.h"
#include "machine/machine_state.h"
#include "tests/support/test_adapter.h"
#include "tests/support/test_core.h"

namespace game_fixture {

constexpr u32 STACK = 0x00FFFF00;   // A7 unless a test asks for another
constexpr u32 RETURN = 0x00123456;  // return address of `call_routine`'s JSR

// ---- Memory -----------------------------------------------------------------

// Work RAM by 68000 address (its low 16 bits), words and longs high byte first.
inline u8& ram(u32 a) { return work_ram[a & 0xFFFF]; }
inline void ram_word(u32 a, u16 v) {
  ram(a) = static_cast<u8>(v >> 8);
  ram(a + 1) = static_cast<u8>(v);
}
inline void ram_long(u32 a, u32 v) {
  ram_word(a, static_cast<u16>(v >> 16));
  ram_word(a + 2, static_cast<u16>(v));
}
inline u16 ram_word_at(u32 a) { return static_cast<u16>(ram(a) << 8 | ram(a + 1)); }
inline u32 ram_long_at(u32 a) { return static_cast<u32>(ram_word_at(a)) << 16 | ram_word_at(a + 2); }

// The ROM image by address.
inline void rom_word(u32 a, u16 v) {
  rom_image[a] = static_cast<u8>(v >> 8);
  rom_image[a + 1] = static_cast<u8>(v);
}
inline void rom_long(u32 a, u32 v) {
  rom_word(a, static_cast<u16>(v >> 16));
  rom_word(a + 2, static_cast<u16>(v));
}
inline void rom_bytes(u32 a, const std::vector<u8>& b) {
  for (size_t i = 0; i < b.size(); ++i) rom_image[a + i] = b[i];
}

// VRAM by byte address.
inline u16 vram_word(u32 a) { return static_cast<u16>(machine.vdp.vram[a] << 8 | machine.vdp.vram[a + 1]); }
inline u32 vram_long(u32 a) { return static_cast<u32>(vram_word(a)) << 16 | vram_word(a + 2); }

// Any 24-bit address of the ROM image or of work RAM.
inline u8* at(u32 a) {
  a &= 0xFFFFFF;
  return a >= 0xFF0000 ? &work_ram[a & 0xFFFF] : &rom_image[a];
}
inline void p8(u32 a, u32 v) { *at(a) = static_cast<u8>(v); }
inline void p16(u32 a, u32 v) {
  p8(a, v >> 8);
  p8(a + 1, v);
}
inline void p32(u32 a, u32 v) {
  p16(a, v >> 16);
  p16(a + 2, v);
}
inline u32 g8(u32 a) { return *at(a); }
inline u32 g16(u32 a) { return (g8(a) << 8) | g8(a + 1); }
inline u32 g32(u32 a) { return (g16(a) << 16) | g16(a + 2); }

// ---- Dispatch misses ----------------------------------------------------------

// A miss as the hook saw it: the address and the registers the caller passed.
struct miss_record {
  u32 address;
  u32 d[8];
  u32 a[8];
};
constexpr u32 MISSES_KEPT = 64;
inline miss_record misses[MISSES_KEPT];  // the first misses of the test
inline u32 miss_total = 0;               // every miss, kept or not
inline u32 miss_unanswered = 0;          // misses at an address without a stand-in
// What a routine without a translation does when it is reached, by address;
// a miss without one acts as a routine that returns at once.
inline std::map<u32, std::function<void()>> stand_in;

inline i32 log_miss(u32 a) {
  if (miss_total < MISSES_KEPT) {
    miss_record& m = misses[miss_total];
    m.address = a;
    std::memcpy(m.d, m68k_regs.d, sizeof m.d);
    std::memcpy(m.a, m68k_regs.a, sizeof m.a);
  }
  miss_total += 1;
  const auto it = stand_in.find(a);
  if (it != stand_in.end()) it->second();
  else miss_unanswered += 1;
  return 1;
}

// The kept misses at one address, in order, and their number.
inline std::vector<const miss_record*> misses_at(u32 address) {
  std::vector<const miss_record*> v;
  for (u32 i = 0; i < miss_total && i < MISSES_KEPT; ++i)
    if (misses[i].address == address) v.push_back(&misses[i]);
  return v;
}
inline u32 count_misses(u32 address) { return static_cast<u32>(misses_at(address).size()); }

// ---- Calls --------------------------------------------------------------------

// Runs one translated body inside a dispatch frame of its own and answers
// the tail transfer it recorded (0xFFFFFFFF when none).
inline u32 run_body(translated_fn fn) {
  dispatch_frame f{0, 0, dispatch_frame_head};
  dispatch_frame_head = &f;
  fn();
  dispatch_frame_head = f.prev;
  return f.pending ? f.target : 0xFFFFFFFFu;
}

struct run_cost {
  u32 cycles;
  u64 insns;
};

// The routine at `address` entered as a computed JSR enters it: the return
// address pushed, then dispatch by address. The return address stays on the
// stack (the JSR site removes it). Answers the routine's own cycles and
// instructions.
inline run_cost call_routine(u32 address) {
  m68k_regs.a[7] -= 4;
  glue_poke32(m68k_regs.a[7], RETURN);
  const u32 clock = cycle_clock;
  const u64 count = insn_count;
  call_by_address(address);
  return {cycle_clock - clock, insn_count - count};
}

// Whether the routine at this address has a translation in the table.
inline bool translated(u32 a) { return func_table_find(a) != nullptr; }

// The shared RTS at $056822 costs 16 cycles once it is translated.
inline u32 shared_rts_cycles() { return translated(0x056822) ? 16u : 0u; }

// ---- The fixture ----------------------------------------------------------------

// How a test starts.
struct start {
  u32 stack = STACK;
  u16 sr = 0x2000;
  bool whole_machine = true;  // machine_init; false: only the bus is set up
  bool log_misses = false;    // the adapter's miss hook is log_miss; else none
  bool cycle_ticks = true;    // false: cycle_accum 0 and no threshold reached
};

// The test adapter in force, with the test's miss hook; a test may change it
// and hand it to adapter_use again.
inline game_spec_record spec;

struct GameTest : ::testing::Test {
  void SetUp() override { begin({}); }
  void TearDown() override {
    write_watch_hook = nullptr;
    adapter_use(&game_spec, &game_profile);
  }
  static void begin(const start& s) {
    if (s.whole_machine) machine_init();
    else bus_init(&machine.bus, &machine.vdp);
    test_core_reset(s.stack, s.sr);
    miss_total = 0;
    miss_unanswered = 0;
    stand_in.clear();
    spec = test_game_spec;
    spec.dispatch_miss = s.log_misses ? log_miss : nullptr;
    adapter_use(&spec, &test_game_profile);
    if (!s.cycle_ticks) {
      cycle_accum = 0;
      cycle_threshold = 0xFFFFFFFFu;
      glue_accounting_rearm();
    }
  }
};

}  // namespace game_fixture
