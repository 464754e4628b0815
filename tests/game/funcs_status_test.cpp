// The players' status display on synthetic ROM tables and work RAM through
// the real bus: the build from the layout tables, and the per-frame chain's
// pictures, gauge blink and digits, counted by the pictures it queues for
// VRAM (the DMA queue's count word).
#include <gtest/gtest.h>

#include "core/m68k_regs.h"
#include "tests/support/game_fixture.h"

// The shared RTS, translated in another file.
void func_054560() __attribute__((weak));

using namespace game_fixture;

namespace {

constexpr u32 P1 = 0xFF0048, P2 = 0xFF006E;
constexpr u32 LIST = 0xFF2BA4;
constexpr u32 QUEUE_COUNT = 0xFF2EAC;

// The picture tables and a distinct picture header for each of their entries.
constexpr u32 FRAMES_A = 0x068392, FRAMES_B = 0x0683B2, GAUGE = 0x0683D2;
constexpr u32 HUNDREDS = 0x06840E, TENS = 0x068436, UNITS = 0x06845E;
constexpr u32 VALUES_B = 0x068486, VALUES_A = 0x0684AE;
u32 header(u32 table, u32 index) { return 0x070000 + (table & 0xFFF) * 0x10 + index * 0x20; }
u32 entry(u32 table, u32 index) { return header(table, index); }

// Addresses without a translation ($068296 while the shared RTS is absent)
// act as routines that return at once.
struct Status : GameTest {
  void SetUp() override {
    begin({.log_misses = true});
    const struct {
      u32 table, count;
    } tables[] = {{FRAMES_A, 8}, {FRAMES_B, 8}, {GAUGE, 15},    {HUNDREDS, 10},
                  {TENS, 10},    {UNITS, 10},   {VALUES_B, 10}, {VALUES_A, 10}};
    for (const auto& t : tables)
      for (u32 i = 0; i < t.count; ++i) {
        u32 h = header(t.table, i);
        rom_long(t.table + 4 * i, h);
        rom_long(h, 0x020000 + i * 0x40);
        rom_word(h + 4, 0x20);
        rom_image[h + 19] = static_cast<u8>(0x05 + i);
        rom_image[h + 21] = static_cast<u8>(i == 2 ? 0xF8 : i);  // -8 for entry 2
      }
  }

  // The display list and records of both players as the build leaves them.
  void lay_out() {
    for (u32 i = 0; i < 10; ++i) {
      ram_word(LIST + 2 * i, static_cast<u16>(0x05A0 + 16 * i));
      ram_word(0xFF05A0 + 16 * i + 12, static_cast<u16>(0xF500 + 0x40 * i));
    }
    ram_word(LIST + 20, 0);
  }
  void player(u32 p, u16 type, u16 object, u16 level, u16 number, u8 value) {
    ram_word(p + 16, type);
    ram_word(p + 10, object);
    ram_word(0xFF0000 + object + 124, level);
    ram_word(p + 12, number);
    ram(p + 30) = value;
  }
  u16 queued() const { return ram_word_at(QUEUE_COUNT); }
  u32 shown(u32 record) const { return ram_long_at(0xFF05A0 + 16 * record); }
  void chain() { call_direct(func_068078); }
};

// ---- $0682A2 ------------------------------------------------------------------------

TEST_F(Status, WordToDecimalDigits) {
  const struct {
    u16 in, out;
    u32 passes;
  } cases[] = {{1234, 0x1234, 1 + 2 + 3}, {0, 0, 0},          {9999, 0x9999, 27}, {10, 0x10, 1},
               {0xFFFB, 0xFFFB, 0},       {30000, 0xE000, 30}};
  for (const auto& c : cases) {
    SetUp();
    m68k_regs.d[0] = 0x77770000u | c.in;
    m68k_regs.d[1] = 0xFFFFFFFF;
    u32 clock = cycle_clock;
    call_direct(func_0682a2);
    EXPECT_EQ(m68k_regs.d[0], 0x77770000u | c.out) << c.in;
    EXPECT_EQ(cycle_clock - clock, 102 + 32 * c.passes) << c.in;
  }
}

// ---- $067FA4 ------------------------------------------------------------------------

void layout_entry(u32 table, u32 n, u16 size, u32 picture, u16 w6, u16 w8, u16 w10) {
  u32 e = table + 12 * n;
  rom_word(e, size);
  rom_long(e + 2, picture);
  rom_word(e + 6, w6);
  rom_word(e + 8, w8);
  rom_word(e + 10, w10);
}

TEST_F(Status, BuildWithOnePlayerUsesTheShortLayout) {
  layout_entry(0x068354, 0, 0x200, 0xFFFFFFFF, 0, 0x1111, 0x2222);
  for (u32 n = 1; n < 5; ++n) layout_entry(0x068354, n, 0x100, header(GAUGE, n), 0, static_cast<u16>(n), 0);
  ram_word(P1 + 16, 0x0102);
  ram(0xFF0310) = 0x55;
  m68k_regs.a[6] = 0x00ABCDEF;
  u16 before = queued();
  call_direct(func_067fa4);
  for (u32 n = 0; n < 5; ++n) EXPECT_EQ(ram_word_at(LIST + 2 * n), 0x05A0 + 16 * n);
  EXPECT_EQ(ram_word_at(LIST + 10), 0);
  EXPECT_EQ(shown(0), entry(FRAMES_A, 7));
  EXPECT_EQ(ram(P1 + 33), 2);
  EXPECT_EQ(ram(P1 + 34), 7);
  EXPECT_EQ(ram_word_at(0xFF05A0 + 12), 0xF500);  // -$0B00
  EXPECT_EQ(ram_word_at(0xFF05A0 + 4), 0xFFA8);   // -($0B00 >> 5)
  EXPECT_EQ(ram_word_at(0xFF05A0 + 8), 0x1111);
  EXPECT_EQ(ram_word_at(0xFF05A0 + 10), 0x2222);
  EXPECT_EQ(ram_word_at(0xFF05B0 + 12), 0xF700);  // after the first $200 bytes
  EXPECT_EQ(ram_word_at(0xFF05B0 + 4), 0xFFB8);
  EXPECT_EQ(shown(4), header(GAUGE, 4));
  EXPECT_EQ(queued(), before + 5);
  EXPECT_EQ(ram(0xFF0310), 0);  // no record with pieces: no sprite entries
  EXPECT_EQ(m68k_regs.a[6], 0x00ABCDEFu);
  EXPECT_EQ(m68k_regs.a[7], STACK);
}

TEST_F(Status, BuildStopsOnceTheBudgetRunsOut) {
  layout_entry(0x0682DA, 0, 0xA00, header(GAUGE, 1), 0, 0, 0);
  layout_entry(0x0682DA, 1, 0x200, 0xFFFFFFFE, 0, 0, 0);
  layout_entry(0x0682DA, 2, 0x010, header(GAUGE, 3), 0, 0, 0);
  ram_word(P2 + 16, 0x0103);
  u16 before = queued();
  call_direct(func_067fa4);
  EXPECT_EQ(ram_word_at(LIST), 0x05A0);
  EXPECT_EQ(ram_word_at(LIST + 2), 0x05B0);  // the record that overran is complete and listed
  EXPECT_EQ(ram_word_at(LIST + 4), 0);
  EXPECT_EQ(shown(1), entry(FRAMES_B, 7));
  EXPECT_EQ(ram(P2 + 33), 2);
  EXPECT_EQ(ram(P2 + 34), 7);
  EXPECT_EQ(ram(P1 + 34), 0);
  EXPECT_EQ(ram_word_at(0xFF05B0 + 12), 0xFF00);
  EXPECT_EQ(shown(2), 0u);
  EXPECT_EQ(queued(), before + 2);
}

// ---- $068078-$068298 --------------------------------------------------------------------

TEST_F(Status, ChainWithoutPlayersOnlyWalksTheList) {
  lay_out();
  u32 clock = cycle_clock;
  chain();
  EXPECT_EQ(m68k_regs.a[6], LIST + 10);
  EXPECT_EQ(m68k_regs.d[5], 15u);
  EXPECT_EQ(m68k_regs.a[4], P2);
  EXPECT_EQ(queued(), 0);
  // The shared RTS at $068296 adds its 16 cycles where it is translated.
  const u32 rts = func_054560 != nullptr ? 16 : 0;
  EXPECT_EQ(cycle_clock - clock, (12u + 4 + 12 + 4 + 12 + 10) + (16 + 10) + (12 + 12 + 10) + rts);
}

TEST_F(Status, ValueChangeShowsTheValuePictureAndDigits) {
  lay_out();
  player(P1, 0x0102, 0x1000, 3, 123, 5);
  chain();
  EXPECT_EQ(ram(P1 + 31), 5);
  EXPECT_EQ(ram(P1 + 33), 58);
  EXPECT_EQ(ram(P1 + 34), 3);
  EXPECT_EQ(shown(0), entry(VALUES_A, 5));
  EXPECT_EQ(ram(0xFF0322), 0x05 + 5);          // the picture's size byte
  EXPECT_EQ(ram_word_at(0xFF0326), 0xBE + 5);  // x plus the picture's offset
  EXPECT_EQ(shown(1), entry(GAUGE, 2));
  EXPECT_EQ(shown(2), entry(HUNDREDS, 1));
  EXPECT_EQ(shown(3), entry(TENS, 2));
  EXPECT_EQ(shown(4), entry(UNITS, 3));
  EXPECT_EQ(queued(), 5);
  EXPECT_EQ(m68k_regs.a[6], LIST + 10);

  // The next frame changes nothing and sends nothing.
  chain();
  EXPECT_EQ(queued(), 5);
  EXPECT_EQ(ram(P1 + 33), 58);

  // Values from 10 up show the 9; 1234 shows 2, 3, 4.
  ram(P1 + 30) = 200;
  ram_word(P1 + 12, 1234);
  chain();
  EXPECT_EQ(shown(0), entry(VALUES_A, 9));
  EXPECT_EQ(shown(2), entry(HUNDREDS, 2));
  EXPECT_EQ(shown(3), entry(TENS, 3));
  EXPECT_EQ(shown(4), entry(UNITS, 4));
  EXPECT_EQ(queued(), 9);
}

TEST_F(Status, SecondPlayerAloneUsesItsOwnSpriteAndTables) {
  lay_out();
  player(P1, 0x0102, 0, 0, 0, 0);
  player(P2, 0x0103, 0x1100, 10, 7, 2);
  chain();
  EXPECT_EQ(shown(0), 0u);  // player 1's records stay alone
  EXPECT_EQ(shown(5), entry(VALUES_B, 2));
  EXPECT_EQ(ram(0xFF0352), 0x05 + 2);
  EXPECT_EQ(ram_word_at(0xFF0356), 0x1C6 - 8);
  EXPECT_EQ(shown(6), entry(GAUGE, 9));
  EXPECT_EQ(shown(9), entry(UNITS, 7));
  EXPECT_EQ(m68k_regs.a[6], LIST + 20);
  EXPECT_EQ(queued(), 5);
}

TEST_F(Status, AnimationStepsEveryThirdFrame) {
  lay_out();
  player(P1, 0x0102, 0x1000, 3, 0, 4);
  chain();  // settles every record
  u16 base = queued();
  ram(P1) = 1;
  ram(P1 + 33) = 0;
  ram(P1 + 34) = 5;
  ram_long(0xFF05A0, entry(FRAMES_A, 4));  // already shown: an animation frame is sent anyway
  chain();
  EXPECT_EQ(ram(P1 + 33), 2);
  EXPECT_EQ(ram(P1 + 34), 4);
  EXPECT_EQ(shown(0), entry(FRAMES_A, 4));
  EXPECT_EQ(queued(), base + 1);
  chain();
  chain();
  EXPECT_EQ(queued(), base + 1);  // the delay counts down
  EXPECT_EQ(ram(P1 + 33), 0);

  // Frame 3 is the value picture, compared before it is sent.
  ram_long(0xFF05A0, entry(VALUES_A, 4));
  chain();
  EXPECT_EQ(ram(P1 + 34), 3);
  EXPECT_EQ(ram(P1 + 33), 10);
  EXPECT_EQ(queued(), base + 1);

  // Below frame 0 the animation restarts on frame 7 with a delay of 10.
  ram(P1 + 33) = 0;
  ram(P1 + 34) = 0;
  chain();
  EXPECT_EQ(ram(P1 + 34), 7);
  EXPECT_EQ(ram(P1 + 33), 10);
  EXPECT_EQ(shown(0), entry(FRAMES_A, 7));
}

TEST_F(Status, GaugeLevelOneBlinksEveryFifthFrame) {
  lay_out();
  player(P1, 0x0102, 0x1000, 1, 0, 0);
  ram(0xFF0328) = 0x01;
  ram(0xFF0330) = 0x01;
  chain();  // a new gauge picture clears the blink bits
  EXPECT_EQ(shown(1), entry(GAUGE, 0));
  EXPECT_EQ(ram(0xFF0328), 0);
  EXPECT_EQ(ram_word_at(0xFF05B0 + 14), 1);
  for (u32 frame = 2; frame <= 5; ++frame) chain();
  EXPECT_EQ(ram_word_at(0xFF05B0 + 14), 0);
  EXPECT_EQ(ram(0xFF0328), 1);
  EXPECT_EQ(ram(0xFF0330), 1);
  for (u32 frame = 6; frame <= 10; ++frame) chain();
  EXPECT_EQ(ram(0xFF0328), 0);
  EXPECT_EQ(ram(0xFF0330), 0);

  // Level 0 shows picture 14 and clears the bits again.
  ram(0xFF0328) = 1;
  ram_word(0xFF1000 + 124, 0);
  chain();
  EXPECT_EQ(shown(1), entry(GAUGE, 14));
  EXPECT_EQ(ram(0xFF0328), 0);
}

}  // namespace
