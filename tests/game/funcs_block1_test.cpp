// Block 1, first routines: the video-memory unit map and the per-frame
// sprite build, run on synthetic work RAM and ROM through the real bus.
#include <cstring>

#include "core/m68k_regs.h"
#include "tests/support/game_fixture.h"

using namespace game_fixture;

namespace {

i8 unit(u32 u) { return static_cast<i8>(ram(0xFF340D + u)); }

// The bus alone, interrupts masked.
struct Block1 : GameTest {
  void SetUp() override { begin({.sr = 0x2700, .whole_machine = false}); }
};

// ---- Unit map ------------------------------------------------------------------

constexpr u32 OBJ = 0xFF0642;

// A request for n units for the record at OBJ; returns whether N was set.
bool take_units(u32 n, u32 d0_high = 0) {
  m68k_regs.d[0] = d0_high | n;
  m68k_regs.a[0] = OBJ;
  call_direct(func_04f806);
  return (m68k_regs.sr & 0x08) != 0;
}
void give_back(u16 tile) {
  ram_word(OBJ + 4, tile);
  m68k_regs.a[0] = OBJ;
  call_direct(func_04f8d8);
}

TEST_F(Block1, SetUpMakesOneFreeRun) {
  std::memset(&work_ram[0x340A], 0x33, 0x81);
  u32 clock = cycle_clock;
  call_direct(func_04f7ec);
  EXPECT_EQ(ram(0xFF340A), 0);
  EXPECT_EQ(ram(0xFF340B), 0);
  EXPECT_EQ(ram(0xFF340C), 0);
  EXPECT_EQ(unit(0), 125);
  EXPECT_EQ(unit(124), 125);
  EXPECT_EQ(unit(1), 0x33);  // the inside of a run is not touched
  EXPECT_EQ(ram(0xFF348A), 0);
  EXPECT_EQ(m68k_regs.a[0], 0x00FF340Du);
  EXPECT_EQ(m68k_regs.d[0], 125u);
  EXPECT_EQ(cycle_clock - clock, 12u + 4 + 12 + 4 + 8 + 14 + 20 + 16);
}

TEST_F(Block1, RequestsSplitAndTakeTheRememberedRun) {
  call_direct(func_04f7ec);
  // First request: nothing remembered, so the walk finds the whole map.
  EXPECT_FALSE(take_units(4));
  EXPECT_EQ(ram_word_at(OBJ + 4), 0);
  EXPECT_EQ(ram_word_at(OBJ + 0xC), 0);
  EXPECT_EQ(m68k_regs.d[0] & 0xFFFF, 0u);
  EXPECT_EQ(unit(0), -4);
  EXPECT_EQ(unit(3), -4);
  EXPECT_EQ(unit(4), 121);
  EXPECT_EQ(unit(124), 121);
  EXPECT_EQ(ram(0xFF340A), 121);
  EXPECT_EQ(ram(0xFF340B), 4);
  EXPECT_EQ(m68k_regs.a[0], OBJ);

  // Second: split from the remembered run without a walk.
  u64 accesses = bus_access_count;
  EXPECT_FALSE(take_units(4));
  EXPECT_LT(bus_access_count - accesses, 20u);
  EXPECT_EQ(ram_word_at(OBJ + 4), 16);
  EXPECT_EQ(ram_word_at(OBJ + 0xC), 512);
  EXPECT_EQ(m68k_regs.d[0] & 0xFFFF, 512u);
  EXPECT_EQ(unit(4), -4);
  EXPECT_EQ(unit(7), -4);
  EXPECT_EQ(unit(8), 117);
  EXPECT_EQ(unit(124), 117);
  EXPECT_EQ(ram(0xFF340A), 117);
  EXPECT_EQ(ram(0xFF340B), 8);
  EXPECT_EQ(m68k_regs.a[0], 0x00FF340Bu);

  // Exact fit: the remembered run is taken whole and forgotten.
  EXPECT_FALSE(take_units(117));
  EXPECT_EQ(ram_word_at(OBJ + 4), 32);
  EXPECT_EQ(unit(8), -117);
  EXPECT_EQ(unit(124), -117);
  EXPECT_EQ(ram_word_at(0xFF340A), 0);
  EXPECT_EQ(ram(0xFF348A), 0);

  // Nothing long enough: $FFFF and N, the map untouched.
  u8 before[0x81];
  std::memcpy(before, &work_ram[0x340A], sizeof(before));
  EXPECT_TRUE(take_units(1));
  EXPECT_EQ(ram_word_at(OBJ + 4), 0xFFFF);
  EXPECT_EQ(std::memcmp(before, &work_ram[0x340A], sizeof(before)), 0);
}

TEST_F(Block1, LongerRequestWalksFromUnitZeroToTheFirstFit) {
  call_direct(func_04f7ec);
  // Units: 0-9 taken, 10-14 free, 15-19 taken, 20-124 free; remembered (5, 10).
  ram(0xFF340D + 0) = static_cast<u8>(-10);
  ram(0xFF340D + 9) = static_cast<u8>(-10);
  ram(0xFF340D + 10) = 5;
  ram(0xFF340D + 14) = 5;
  ram(0xFF340D + 15) = static_cast<u8>(-5);
  ram(0xFF340D + 19) = static_cast<u8>(-5);
  ram(0xFF340D + 20) = 105;
  ram(0xFF340D + 124) = 105;
  ram(0xFF340A) = 5;
  ram(0xFF340B) = 10;
  EXPECT_FALSE(take_units(6));
  EXPECT_EQ(ram_word_at(OBJ + 4), 80);
  EXPECT_EQ(ram_word_at(OBJ + 0xC), 20u * 128);
  EXPECT_EQ(unit(20), -6);
  EXPECT_EQ(unit(25), -6);
  EXPECT_EQ(unit(26), 99);
  EXPECT_EQ(unit(124), 99);
  EXPECT_EQ(ram(0xFF340A), 99);
  EXPECT_EQ(ram(0xFF340B), 26);
  EXPECT_EQ(unit(10), 5);  // the short run is passed over
}

TEST_F(Block1, ExactFitUsesTheWholeLowWordOfD0) {
  call_direct(func_04f7ec);
  ram(0xFF340A) = 3;  // pretend units 0-2 are a remembered free run
  ram(0xFF340B) = 0;
  EXPECT_FALSE(take_units(3, 0x0100));  // bits 8-15 of D0 are not clear
  EXPECT_EQ(unit(0), -3);
  EXPECT_EQ(unit(2), 0);                                  // not the run's last unit...
  EXPECT_EQ(static_cast<i8>(ram(0xFF340C + 0x103)), -3);  // ...but 256 units on
}

TEST_F(Block1, GivingBackJoinsFreeNeighbours) {
  call_direct(func_04f7ec);
  ASSERT_FALSE(take_units(4));  // units 0-3
  ASSERT_FALSE(take_units(5));  // units 4-8
  ASSERT_FALSE(take_units(6));  // units 9-14, rest 15-124 remembered (110, 15)
  give_back(0);                 // units 0-3: the 0 mark before, taken run after
  EXPECT_EQ(unit(0), 4);
  EXPECT_EQ(unit(3), 4);
  EXPECT_EQ(ram(0xFF340A), 4);
  EXPECT_EQ(ram(0xFF340B), 0);
  EXPECT_EQ(ram_word_at(OBJ + 4), 0xFFFF);
  give_back(36);  // units 9-14: taken run before, the free rest after
  EXPECT_EQ(unit(9), 116);
  EXPECT_EQ(unit(124), 116);
  EXPECT_EQ(ram(0xFF340A), 116);
  EXPECT_EQ(ram(0xFF340B), 9);
  u32 join_clock = cycle_clock;
  give_back(16);  // units 4-8 between two free runs: all three join
  // Both neighbours free: every instruction runs, the three BMIs fall through.
  EXPECT_EQ(cycle_clock - join_clock,
            12u + 12 + 10 + 4 + 4 + 10 + 16 + 4 + 14 + 4 + 14 + 10 + 4 + 4 + 8 + 14 + 10 + 4 + 12 + 14 + 8 + 8 + 16);
  EXPECT_EQ(unit(0), 125);
  EXPECT_EQ(unit(124), 125);
  EXPECT_EQ(ram(0xFF340A), 125);
  EXPECT_EQ(ram(0xFF340B), 0);
  EXPECT_EQ(m68k_regs.a[0], 0x00FF340Bu);
  EXPECT_EQ(m68k_regs.a[1], 0x00FF340Au);
  EXPECT_EQ(m68k_regs.d[0] & 0xFF, 125u);
  EXPECT_EQ(m68k_regs.d[2] & 0xFFFF, 0u);

  // An object without units changes nothing.
  u8 before[0x81];
  std::memcpy(before, &work_ram[0x340A], sizeof(before));
  u32 clock = cycle_clock;
  give_back(0xFFFF);
  EXPECT_EQ(std::memcmp(before, &work_ram[0x340A], sizeof(before)), 0);
  EXPECT_EQ(m68k_regs.a[0], OBJ);
  EXPECT_EQ(cycle_clock - clock, 12u + 12 + 10 + 16);
}

// ---- Sprite build ---------------------------------------------------------------

constexpr u32 SPRITES = 0xFF0320;
constexpr u32 LIST = 0xFF2BBA;

struct piece {
  i8 dy;
  u8 size;
  u8 tile;
  i8 dx;
};

// An object record at rec with its frame data in ROM at frame.
void object(u32 rec, u32 frame, u16 tile, u16 attr, i16 y, i16 x, std::initializer_list<piece> pieces) {
  ram_long(rec, frame);
  ram_word(rec + 4, tile);
  ram_word(rec + 6, attr);
  ram_word(rec + 8, static_cast<u16>(y));
  ram_word(rec + 0xA, static_cast<u16>(x));
  rom_word(frame + 0x10, static_cast<u16>(pieces.size() - 1));
  u32 p = frame + 0x12;
  for (const piece& q : pieces) {
    rom_image[p++] = static_cast<u8>(q.dy);
    rom_image[p++] = q.size;
    rom_image[p++] = q.tile;
    rom_image[p++] = static_cast<u8>(q.dx);
  }
}
void list(std::initializer_list<u32> recs) {
  u32 a = LIST;
  for (u32 r : recs) {
    ram_word(a, static_cast<u16>(r));
    a += 2;
  }
  ram_word(a, 0);
}
// Width words at $04FA2A (stride 4) and height words at $04FA38.
void size_tables() {
  for (u32 i = 0; i < 4; ++i) {
    rom_word(0x04FA2A + 4 * i, static_cast<u16>(8 * (i + 1)));
    rom_word(0x04FA38 + 2 * i, static_cast<u16>(8 * (i + 1)));
  }
}
// Starts the build at entry n the way the routines reached from elsewhere
// are entered: A0, D6 and A6 set, then $04F944.
void build_from(u32 n) {
  m68k_regs.a[0] = SPRITES + 8 * n;
  m68k_regs.d[6] = n;
  m68k_regs.a[6] = LIST;
  call_by_address(0x04F944);
}
u16 entry_word(u32 k, u32 off) { return ram_word_at(SPRITES + 8 * k + off); }
u8 entry_byte(u32 k, u32 off) { return ram(SPRITES + 8 * k + off); }

TEST_F(Block1, BuildWritesEntriesDropsPiecesAndMirrors) {
  size_tables();
  object(0xFF1000, 0x030000, 0x0010, 0x0100, 0x80, 0x90,
         {{-8, 0x05, 0x20, -8}, {-0x21, 0x05, 0x21, 0}, {0, 0x05, 0x22, -0x31}});
  object(0xFF1100, 0x030100, 0x0000, 0x0000, 0x80, 0x90, {{0, 0, 0, 0}});  // not drawn
  object(0xFF1200, 0x030200, 0x0020, 0x1900, 0xA0, 0xB0, {{4, 0x06, 0x01, 4}});
  list({0xFF1000, 0xFF1100, 0xFF1200});
  u32 sp = m68k_regs.a[7];
  build_from(2);
  // Entry 2: the first piece of the first object.
  EXPECT_EQ(entry_word(2, 0), 0x78);
  EXPECT_EQ(entry_byte(2, 2), 0x05);
  EXPECT_EQ(entry_byte(2, 3), 3);
  EXPECT_EQ(entry_word(2, 4), (0x0100 | 0x20) + 0x0010 + 0x048C);
  EXPECT_EQ(entry_word(2, 6), 0x88);
  // Entry 3: the mirrored piece (y: -4 - height 24 + $A0; x: -4 + $B0 - width 16 + 1),
  // written over the entry that the piece dropped in x had begun.
  EXPECT_EQ(entry_word(3, 0), 0xA0 - 4 - 24);
  EXPECT_EQ(entry_byte(3, 2), 0x06);
  EXPECT_EQ(entry_byte(3, 3), 0);  // the end of the chain
  EXPECT_EQ(entry_word(3, 4), (0x1900 | 0x01) + 0x0020 + 0x048C);
  EXPECT_EQ(entry_word(3, 6), 0xB0 - 4 - 16 + 1);
  EXPECT_EQ(entry_word(4, 0), 0);
  EXPECT_EQ(m68k_regs.d[6] & 0xFFFF, 4u);  // the dropped pieces gave their counts back
  EXPECT_EQ(m68k_regs.a[0], SPRITES + 8 * 4);
  EXPECT_EQ(m68k_regs.a[7], sp);
  EXPECT_EQ(unwind_count_main, 0);
  EXPECT_EQ(dispatch_frame_head, nullptr);
}

TEST_F(Block1, TileBaseFollowsBitFiveOfTheMode) {
  object(0xFF1000, 0x030000, 0x0000, 0x0100, 0x80, 0x90, {{0, 0, 0, 0}});
  list({0xFF1000});
  ram(0xFF2E36) = 0x20;
  u32 clock = cycle_clock;
  u64 insns = insn_count;
  build_from(0);
  EXPECT_EQ(entry_word(0, 4), 0x0100 + 0x040C);
  // $04F944 58, $04F95C 122, one drawn piece in $04F988 246, the list's end
  // in $04F95C 18, $04F980 32.
  EXPECT_EQ(cycle_clock - clock, 58u + 122 + 246 + 18 + 32);
  EXPECT_EQ(insn_count - insns, 6u + 15 + 31 + 2 + 2);
}

TEST_F(Block1, WindowEdgesOfThePieces) {
  const struct {
    i16 y, x;
    bool drawn;
  } cases[] = {
      {0x60, 0x100, true}, {0x17F, 0x100, true}, {0x5F, 0x100, false}, {0x180, 0x100, false},
      {0x100, 0x60, true}, {0x100, 0x1DF, true}, {0x100, 0x5F, false}, {0x100, 0x1E0, false},
  };
  for (const auto& c : cases) {
    SetUp();
    object(0xFF1000, 0x030000, 0, 0x0100, c.y, c.x, {{0, 0, 0, 0}});
    list({0xFF1000});
    ram_word(SPRITES + 6, 0x5555);
    build_from(0);
    EXPECT_EQ(m68k_regs.d[6] & 0xFFFF, c.drawn ? 1u : 0u) << c.y << "," << c.x;
    EXPECT_EQ(m68k_regs.a[0], SPRITES + (c.drawn ? 8u : 0u)) << c.y << "," << c.x;
    EXPECT_EQ(entry_word(0, 6), c.drawn ? static_cast<u16>(c.x) : 0x5555) << c.y << "," << c.x;
    if (c.drawn) {
      EXPECT_EQ(entry_word(0, 0), static_cast<u16>(c.y));
    }
  }
}

TEST_F(Block1, TableEndsAtEightyEntries) {
  object(0xFF1000, 0x030000, 0, 0x0100, 0x80, 0x90, {{0, 0, 1, 0}, {0, 0, 2, 0}, {0, 0, 3, 0}});
  list({0xFF1000});
  ram_word(SPRITES + 8 * 80, 0xAAAA);  // just past the table
  build_from(78);
  EXPECT_EQ(entry_byte(78, 3), 79);
  EXPECT_EQ(entry_word(79, 4), 0x0102 + 0x048C);  // the second piece
  EXPECT_EQ(entry_byte(79, 3), 0);
  EXPECT_EQ(ram_word_at(SPRITES + 8 * 80), 0xAAAA);
  EXPECT_EQ(m68k_regs.d[6] & 0xFFFF, 81u);
}

TEST_F(Block1, EmptyListWritesOnlyTheLinkBeforeTheFirstFreeEntry) {
  static u32 writes[4];
  static u32 count;
  count = 0;
  write_watch_hook = [](u32 address, u32 value, u32) {
    if (address == SPRITES + 8 * 5 - 5 && count < 4) writes[count++] = value;
  };
  ram(0xFF0310) = 5;
  list({});
  u32 sp = m68k_regs.a[7];
  call_by_address(0x04F91A);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(writes[0], 5u);
  EXPECT_EQ(writes[1], 0u);
  EXPECT_EQ(m68k_regs.d[6] & 0xFFFF, 5u);
  EXPECT_EQ(m68k_regs.a[6], LIST);
  EXPECT_EQ(m68k_regs.a[7], sp);
}

}  // namespace
