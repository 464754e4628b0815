// A machine with cleared work RAM, ROM and registers for running single
// translated routines through the real bus, with helpers to place data and
// to call a routine as the game's computed JSR would.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "core/dispatch.h"
#include "core/glue_bus.h"
#include "core/glue_state.h"
#include "game/adapter.h"
#include "game/funcs.h"
#include "machine/bus.h"
#include "machine/machine.h"

namespace small_fixture {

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
inline void rom_word(u32 a, u16 v) {
  rom_image[a] = static_cast<u8>(v >> 8);
  rom_image[a + 1] = static_cast<u8>(v);
}
inline void rom_long(u32 a, u32 v) {
  rom_word(a, static_cast<u16>(v >> 16));
  rom_word(a + 2, static_cast<u16>(v));
}

constexpr u32 STACK = 0x00FFFF00;
constexpr u32 RETURN = 0x00123456;  // return address of the calling JSR

struct Machine : ::testing::Test {
  void SetUp() override {
    machine_init();
    std::memset(work_ram, 0, sizeof(work_ram));
    std::memset(rom_image, 0, sizeof(rom_image));
    std::memset(&m68k_regs, 0, sizeof(m68k_regs));
    adapter_use(&test_game_spec, &test_game_profile);
    m68k_regs.a[7] = STACK;
    m68k_regs.sr = 0x2000;
    unwind_count_main = unwind_count_irq = 0;
    unwind_ptr = &unwind_count_main;
    stack_drop = 0;
    dispatch_frame_head = nullptr;
    dispatch_minimal_misses = 0;
    glue_set_bus_watchdog_count(0);
  }
  void TearDown() override { adapter_use(&game_spec, &game_profile); }
};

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

}  // namespace small_fixture
