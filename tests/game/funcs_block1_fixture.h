// Shared set-up of the block-1 game-code tests: a clean bus, work RAM and
// ROM image, a stack, no cycle ticks, and stand-ins for routines that are
// reached by address but have no translation here (the adapter's miss
// hook runs them).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "core/dispatch.h"
#include "core/glue_state.h"
#include "game/adapter.h"
#include "machine/bus.h"
#include "machine/machine_state.h"

namespace block1_fixture {

constexpr u32 STACK = 0x00FFFF00;

inline std::map<u32, std::function<void()>> stand_in;
inline std::vector<u32> missed;
inline game_spec_record spec;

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

// Whether the routine at this address has a translation in the table;
// without one its stand-in runs through the miss hook.
inline bool translated(u32 a) { return func_table_find(a) != nullptr; }

// The unit map as its set-up leaves it: one free run of 125 units.
inline void fresh_unit_map() {
  for (u32 a = 0xFF340A; a <= 0xFF348A; ++a) p8(a, 0);
  p8(0xFF340D, 125);
  p8(0xFF3489, 125);
}

// The object record of slot i.
inline u32 rec(u32 i) { return 0xFF0642 + 0xAE * i; }

struct Counters {
  u32 clock = cycle_clock;
  u64 count = insn_count;
  u32 cycles() const { return cycle_clock - clock; }
  u64 insns() const { return insn_count - count; }
};

struct RamSnapshot {
  std::vector<u8> ram{work_ram, work_ram + sizeof(work_ram)};
  bool same() const { return std::memcmp(ram.data(), work_ram, ram.size()) == 0; }
};

struct Block1 : ::testing::Test {
  void SetUp() override {
    bus_init(&machine.bus, &machine.vdp);
    std::memset(work_ram, 0, sizeof(work_ram));
    std::memset(rom_image, 0, sizeof(rom_image));
    std::memset(&m68k_regs, 0, sizeof(m68k_regs));
    stand_in.clear();
    missed.clear();
    spec = test_game_spec;
    spec.dispatch_miss = [](u32 a) -> i32 {
      auto it = stand_in.find(a);
      if (it != stand_in.end())
        it->second();
      else
        missed.push_back(a);
      return 1;
    };
    adapter_use(&spec, &test_game_profile);
    m68k_regs.a[7] = STACK;
    m68k_regs.sr = 0x2700;
    unwind_count_main = unwind_count_irq = 0;
    unwind_ptr = &unwind_count_main;
    stack_drop = 0;
    dispatch_frame_head = nullptr;
    cycle_accum = 0;
    cycle_threshold = 0xFFFFFFFFu;
    glue_accounting_rearm();
  }
  void TearDown() override { adapter_use(&game_spec, &game_profile); }
};

}  // namespace block1_fixture
