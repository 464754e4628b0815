// What the block-1 object and list tests share besides the game fixture: the
// unit map and object records as the game lays them out, and the cost and
// work-RAM snapshots their checks compare against.
#pragma once

#include <cstring>
#include <vector>

#include "tests/support/game_fixture.h"

namespace block1_helpers {

using namespace game_fixture;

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

// The block-1 tests start on the bus alone, with interrupts masked, every
// miss logged and no cycle tick.
struct Block1 : GameTest {
  void SetUp() override { begin({.sr = 0x2700, .whole_machine = false, .log_misses = true, .cycle_ticks = false}); }
};

}  // namespace block1_helpers
