// The entries far above the game's code, dispatched by address on synthetic
// state: their register and memory effects, the transfer from $0F00E4 into
// $0F00BE with the pushed long left behind, their cycles, and the line-A
// stop after the loop of $0ED6FC.
#include "core/glue_peek.h"
#include "core/m68k_regs.h"
#include "tests/support/game_fixture.h"

using namespace game_fixture;

namespace {

struct Stray : GameTest {};

TEST_F(Stray, OddEntryOnlySetsN) {
  for (u16 x : {u16{0x0000}, u16{0x0010}}) {
    SetUp();
    for (u32 r = 0; r < 8; ++r) m68k_regs.d[r] = 0x01010101u * (r + 1);
    for (u32 r = 0; r < 7; ++r) m68k_regs.a[r] = 0x00FF0000u + 0x100 * r;
    m68k_regs.sr = static_cast<u16>(0x2000 | x | 0x07);
    m68k_reg_file before = m68k_regs;
    const run_cost cost = call_routine(0x092805);
    EXPECT_EQ(m68k_regs.sr, 0x2000 | x | 0x08) << x;
    m68k_regs.sr = before.sr;
    before.a[7] = m68k_regs.a[7];
    EXPECT_EQ(std::memcmp(&m68k_regs, &before, sizeof before), 0) << x;
    EXPECT_EQ(m68k_regs.a[7], STACK - 4);
    EXPECT_EQ(cost.cycles, 9u * 8 + 12);
    EXPECT_EQ(cost.insns, 10u);
    EXPECT_EQ(dispatch_minimal_misses, 0u);
  }
}

TEST_F(Stray, ByteCopyRunsIntoTheAddressBuilder) {
  m68k_regs.a[0] = 0x00FF1000;
  m68k_regs.a[1] = 0x00FF2000;
  m68k_regs.a[2] = 0x00FF30F0;
  m68k_regs.d[1] = 0xA0A0A0A0;
  m68k_regs.d[4] = 0x11223300;
  ram(0xFF2000) = 0x9C;
  ram(0xFF2001) = 0x55;
  rom_image[0x5267] = 0x81;  // ($1000 | $4268) - 1
  const run_cost cost = call_routine(0x0F00E4);
  EXPECT_EQ(ram(0xFF1000), 0x9C);
  EXPECT_EQ(ram(0xFF2001), 0x00);
  EXPECT_EQ(m68k_regs.a[1], 0x00FF2001u);
  EXPECT_EQ(m68k_regs.a[7], STACK - 8);
  EXPECT_EQ(glue_peek32(STACK - 8), 0x00FF30F0u);  // A2, left on the stack
  EXPECT_EQ(glue_peek32(STACK - 4), RETURN);
  EXPECT_EQ(stack_drop, -4);
  EXPECT_EQ(m68k_regs.d[4], 0x112233F0u);
  EXPECT_EQ(m68k_regs.a[0], 0x00005267u);
  EXPECT_EQ(m68k_regs.d[1], 0xB1A2B3F1u);
  EXPECT_EQ(m68k_regs.sr & 0x0F, 0x08);
  EXPECT_EQ(cost.cycles, 50u + 30);
  EXPECT_EQ(cost.insns, 8u);

  // $0F00BE on its own: its three instructions, a zero-extended address.
  SetUp();
  m68k_regs.a[0] = 0xFFFF8001;  // low word $8001 | $4268 = $C269
  m68k_regs.d[1] = 0x00000000;
  m68k_regs.d[4] = 0;
  rom_image[0xC268] = 0x00;
  const run_cost alone = call_routine(0x0F00BE);
  EXPECT_EQ(m68k_regs.a[0], 0x0000C268u);
  EXPECT_EQ(m68k_regs.d[1], 0u);
  EXPECT_EQ(m68k_regs.sr & 0x0F, 0x04);
  EXPECT_EQ(alone.cycles, 30u);
  EXPECT_EQ(m68k_regs.a[7], STACK - 4);
}

TEST_F(Stray, CopiesBelowA0) {
  m68k_regs.d[1] = 0x12345600;
  m68k_regs.d[2] = 0x0000FFFF;  // index -1
  m68k_regs.d[3] = 0xFFFF0010;  // index 16
  m68k_regs.a[3] = 0x00FF1000;
  m68k_regs.a[0] = 0x00FF2000;
  ram(0xFF1020) = 0x7E;
  ram_long(0xFF1032, 0x80000001);
  const run_cost cost = call_routine(0x17B83E);
  EXPECT_EQ(m68k_regs.d[1], 0x12345611u);
  EXPECT_EQ(ram(0xFF1FFF), 0x7E);
  EXPECT_EQ(ram_long_at(0xFF1FFB), 0x80000001u);
  EXPECT_EQ(m68k_regs.a[0], 0x00FF1FFBu);
  EXPECT_EQ(m68k_regs.sr & 0x0F, 0x08);
  EXPECT_EQ(m68k_regs.a[7], STACK - 4);
  EXPECT_EQ(cost.cycles, 8u + 8 + 18 + 26);
  EXPECT_EQ(cost.insns, 4u);
}

TEST(StrayDeath, LoopLeftOnItsFirstPassStopsAtTheLineAOpcode) {
  EXPECT_DEATH(
      {
        GameTest::begin({.sr = 0x2700});
        m68k_regs.a[1] = 0x00FF3000;
        m68k_regs.a[3] = 0x00FF2000;
        m68k_regs.a[4] = 0x00FF4000;
        m68k_regs.a[5] = 0x0000007F;
        m68k_regs.d[0] = 0xFF;  // ANDed with the zero byte at $FFC135
        call_by_address(0x0ED6FC);
      },
      "\\[ILLEGAL\\] m68k trap vec=10 pc=0ED7FB opcode=AA0D");
}

}  // namespace
