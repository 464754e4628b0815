// The wait detector on its own: a turn that repeats the last one runs at
// once only when nothing broke the wait in between, and the Z80 core reports
// its reads and writes of R as breaks.
#include "machine/z80_wait.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "machine/z80_internal.h"

namespace {

u8 ram[0x2000];
u8 flat_read(void*, u16 a) { return ram[a & 0x1FFF]; }
void flat_write(void*, u16 a, u8 v) { ram[a & 0x1FFF] = v; }
u8 no_port(z80_state*, u8) { return 0xFF; }
void no_port_out(z80_state*, u8, u8) {}

z80_state powered_on() {
  z80_state z{};
  z80_power_on(&z);
  z.mem_read = flat_read;
  z.mem_write = flat_write;
  z.port_in = no_port;
  z.port_out = no_port_out;
  return z;
}

// A poll of a byte in RAM that stays 0: LD A,($1F00); OR A; JR Z,$0000, 29
// T-states and three opcode fetches a turn. After each of three turns the
// detector hears of the branch back, with a break before the call of turn
// `break_before` (0: none). The first call notes the place, the second the
// registers, and the third finds its turn a repeat of the second's unless a
// break came after the first: then the turns that end before the limit run
// at once.
TEST(Z80Wait, ARepeatedTurnRunsAtOnceUnlessABreakCameBetween) {
  constexpr u8 POLL[] = {0x3A, 0x00, 0x1F, 0xB7, 0x28, 0xFA};
  const z80_region region{ram, 0x1FFF, 0x4000};
  constexpr u32 LIMIT = 228;
  struct when {
    u32 break_before;
    u32 tstates;  // after the third call
    u8 r;
  } cases[] = {
      {0, 3 * 29 + 4 * 29, 3 * 3 + 4 * 3},  // (228 - 1 - 87) / 29 = 4 more turns at once
      {1, 3 * 29 + 4 * 29, 3 * 3 + 4 * 3},
      {2, 3 * 29, 3 * 3},
      {3, 3 * 29, 3 * 3},
  };
  ASSERT_TRUE(z80_wait_shortcuts());
  for (const when& c : cases) {
    SCOPED_TRACE("a break before turn " + std::to_string(c.break_before) + "'s call");
    std::memset(ram, 0, sizeof ram);
    std::memcpy(ram, POLL, sizeof POLL);
    z80_state z = powered_on();
    z80_wait_slice_begin();
    u32 step_start = 0;
    for (u32 turn = 1; turn <= 3; ++turn) {
      for (int i = 0; i < 3; ++i) z80_step(&z);
      ASSERT_EQ(z.pc, 0);
      if (turn == c.break_before) z80_wait_break();
      z80_wait_after_branch(&z, &region, LIMIT, z80_detail::AFTER_BACK, &step_start);
    }
    EXPECT_EQ(z.tstates, c.tstates);
    EXPECT_EQ(z.r, c.r);
    EXPECT_EQ(z.pc, 0);
  }
}

// LD A,R and LD R,A break a wait (the turns of a loop that reads R differ);
// LD A,I and LD I,A do not.
TEST(Z80Wait, ReadsAndWritesOfRBreakAWait) {
  const struct {
    u8 ed_opcode;
    u32 breaks;
  } cases[] = {{0x5F, 1}, {0x4F, 1}, {0x57, 0}, {0x47, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("ED " + std::to_string(c.ed_opcode));
    z80_state z = powered_on();
    const u32 before = z80_waits.marks;
    z80_exec_ed(&z, c.ed_opcode);
    EXPECT_EQ(z80_waits.marks - before, c.breaks);
  }
}

}  // namespace
