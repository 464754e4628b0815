// The title and attract screens' routines on synthetic work RAM and ROM
// through the real bus: which mode each leaves for and when, what it writes
// on the way, the menu's moves and confirmation, and the cycles charged.
#include <gtest/gtest.h>

#include "core/m68k_regs.h"
#include "tests/support/game_fixture.h"

// Translated in other files; absent ones are reached by address and show up
// here as dispatch misses.
void func_05418e() __attribute__((weak));
void func_054d8c() __attribute__((weak));

using namespace game_fixture;

namespace {

constexpr u32 TRAP_HANDLER = 0x012000;
constexpr u32 WORK = 0x00FF1000;  // the title work record (A6)

struct Screens : GameTest {
  void SetUp() override {
    begin({.log_misses = true});
    m68k_regs.a[6] = WORK;
    rom_long(0x84, TRAP_HANDLER);
  }

  // The return PC of the TRAP #1 frame left on the stack (the handler stands
  // in as a routine that never comes back by RTE), or 0 without a trap.
  u32 trap_return() const {
    if (count_misses(TRAP_HANDLER) == 0) return 0;
    EXPECT_EQ(m68k_regs.a[7], STACK - 6);
    return ram_long_at(STACK - 4);
  }
};

// ---- $05EC9E -----------------------------------------------------------------------

TEST_F(Screens, ButtonScreenPicksTheNextMode) {
  const struct {
    u16 gate;
    u8 held, changed;
    u16 mode, p2_type;
    u32 ret;     // 0: plain return
    u32 d0;      // D0 after (entry D0 is $ABCD0000)
    u16 p1, p2;  // type words after
    u32 cycles;  // including the TRAP
  } cases[] = {
      // clang-format off
      {1, 0x80, 0x80, 4, 0, 0, 0xABCD0000, 0, 0, 16 + 10 + 16},
      {0, 0x80, 0x00, 4, 0, 0, 0xABCD0000, 0, 0, 16 + 10 + 16 + 10 + 16},
      {0, 0x00, 0x01, 4, 0, 0, 0xABCD0000, 0, 0, 16 + 10 + 16 + 10 + 20 + 10 + 16 + 10 + 16},
      {0, 0x80, 0x80, 4, 0, 0x05ED20, 12, 0x0102, 0x0103, 82 + 8 + 8 + 20 + 10 + 16 + 16 + 10 + 16 + 28 + 4 + 16 + 34},
      {0, 0x81, 0x01, 9, 0, 0x05ED20, 12, 0x0103, 0x0102, 82 + 8 + 8 + 20 + 10 + 6 + 16 + 16 + 10 + 16 + 28 + 4 + 16 + 34},
      {0, 0x80, 0x80, 4, 0x0999, 0x05ED20, 12, 0x0102, 0x0999, 82 + 8 + 8 + 20 + 10 + 16 + 16 + 10 + 28 + 4 + 16 + 34},
      {0, 0x02, 0x02, 4, 0, 0x05ECE4, 0xABCD0005, 0, 0, 82 + 16 + 10 + 28 + 20 + 10 + 8 + 34},
      {0, 0x40, 0x40, 5, 0, 0x05ECDE, 0xABCD0004, 0, 0, 82 + 16 + 10 + 28 + 20 + 10 + 8 + 34},
      // clang-format on
  };
  for (const auto& c : cases) {
    SetUp();
    ram_word(0xFF2E7A, c.gate);
    ram(0xFF0308) = c.held;
    ram(0xFF0309) = c.changed;
    ram_word(0xFF002C, c.mode);
    ram_word(0xFF007E, c.p2_type);
    ram_long(0xFF0006, 0x0005ED22);
    m68k_regs.d[0] = 0xABCD0000;
    u32 clock = cycle_clock;
    run_body(func_05ec9e);
    SCOPED_TRACE(testing::Message() << "held " << int(c.held) << " changed " << int(c.changed) << " mode " << c.mode);
    EXPECT_EQ(trap_return(), c.ret);
    EXPECT_EQ(m68k_regs.d[0], c.d0);
    EXPECT_EQ(ram_word_at(0xFF0058), c.p1);
    EXPECT_EQ(ram_word_at(0xFF007E), c.p2 ? c.p2 : c.p2_type);
    EXPECT_EQ(ram_long_at(0xFF0006), c.ret ? 0u : 0x0005ED22u);
    EXPECT_EQ(ram_word_at(0xFF002E), c.ret == 0x05ED20 ? 12 : 0);
    EXPECT_EQ(cycle_clock - clock, c.cycles);
  }
}

// ---- $05ED22 -----------------------------------------------------------------------

TEST_F(Screens, AttractSequencerStepsEndsAndHonoursStart) {
  constexpr u32 head = 20 + 10;                         // the step compare and its branch
  constexpr u32 starts = 20 + 10 + 20 + 10;             // both Start tests
  constexpr u32 count = 20 + 10;                        // the count-down and its branch
  constexpr u32 fetch = 20 + 16 + 8 + 4 + 8 + 14 + 10;  // step, entry read and its test
  constexpr u32 end = 4 + 20 + 16 + 16 + 12;
  const struct {
    u8 step, pad1, pad2;
    u16 timer;
    u32 tail;  // 0: none
    u32 ret;   // trap return, 0: none
    u8 step_after;
    u16 timer_after;
    u32 cycles;
  } cases[] = {
      // clang-format off
      {3, 0x80, 0x80, 5, 0, 0, 3, 4, head + count + 16},           // Start ignored before step 4
      {4, 0x00, 0x80, 5, 0x054F7A, 0, 0, 0, head + starts + end},   // Start on pad 2 from step 4 on
      {7, 0x80, 0x00, 5, 0x054F7A, 0, 0, 0, head + 20 + 10 + end},  // ... or on pad 1
      {1, 0x00, 0x00, 1, 0, 0, 1, 0, head + count + 16},            // one frame left
      {1, 0x00, 0x00, 0, 0, 0x05ED66, 2, 0xFFFF, head + count + fetch + 34},
      {5, 0x00, 0x00, 0, 0x054F7A, 0, 0, 0, head + starts + count + fetch + end},  // the table's zero word
      // clang-format on
  };
  for (const auto& c : cases) {
    SetUp();
    rom_word(0x05ED82 + 4, 0x0021);
    ram(0xFF0095) = c.step;
    ram(0xFF0308) = c.pad1;
    ram(0xFF030A) = c.pad2;
    ram_word(0xFF0000, c.timer);
    ram_long(0xFF0006, 0x0005ED22);
    m68k_regs.d[0] = 0x12340000;
    u32 clock = cycle_clock;
    u32 tail = run_body(func_05ed22);
    SCOPED_TRACE(testing::Message() << "step " << int(c.step) << " timer " << c.timer);
    EXPECT_EQ(tail, c.tail ? c.tail : 0xFFFFFFFFu);
    EXPECT_EQ(trap_return(), c.ret);
    EXPECT_EQ(ram(0xFF0095), c.step_after);
    EXPECT_EQ(ram_word_at(0xFF0000), c.timer_after);
    EXPECT_EQ(ram_long_at(0xFF0006), c.tail ? 0u : 0x0005ED22u);
    if (c.ret) {
      EXPECT_EQ(m68k_regs.d[0], 0x12340021u);  // the low word takes the entry
    }
    if (c.tail) {
      EXPECT_EQ(m68k_regs.d[0], 0u);
    }
    EXPECT_EQ(cycle_clock - clock, c.cycles);
  }
}

// ---- $05EF98 -----------------------------------------------------------------------

struct TitleMenu : Screens {
  void SetUp() override {
    Screens::SetUp();
    ram_word(WORK + 172, 5);  // no spawn this frame
    for (u32 k = 0; k < 3; ++k)
      for (u32 i = 0; i < 3; ++i) rom_word(0x05476C + 6 * k + 2 * i, static_cast<u16>(0x0100 * (k + 1) + i));
  }
  // The colour triple the routine last loaded.
  void expect_colours(u32 triple) {
    if (func_054d8c != nullptr) {
      for (u32 i = 0; i < 3; ++i)
        EXPECT_EQ(ram_word_at(0xFF338A + 2 * (0x31 + i)),
                  (rom_image[triple + 2 * i] << 8) | rom_image[triple + 2 * i + 1]);
    } else {
      ASSERT_GE(count_misses(0x054D8C), 1u);
      u32 last = 0;
      for (u32 i = 0; i < miss_total && i < 64; ++i)
        if (misses[i].address == 0x054D8C) last = misses[i].a[0];
      EXPECT_EQ(last, triple);
      EXPECT_EQ(m68k_regs.d[1] & 0xFFFF, 0x31u);
    }
  }
  // Whether the sound command $10 with the parameter reached the driver's
  // command ring (marker $FF, code, parameter).
  static bool sound_sent(u8 parameter) {
    const u8* ring = machine.bus.z80_ram + 0x1B40;
    for (u32 i = 0; i + 2 < 0x40; ++i)
      if (ring[i] == 0xFF && ring[i + 1] == 0x10 && ring[i + 2] == parameter) return true;
    return false;
  }
  static bool sound_pushed() { return sound_sent(0x1F); }
};

TEST_F(TitleMenu, MovesStayWithinTheThreeEntries) {
  const struct {
    i16 from;
    u8 held;  // Up = bit 0, Down = bit 1, on pad 1
    u16 entry;
    u32 triple;
    bool sound;
    u8 bit2_after;  // bit 2 of A6+6 starts set
  } cases[] = {
      // clang-format off
      {0, 0x01, 0, 0x05476C, false, 0},  // Up on entry 0: v = -1
      {0, 0x02, 1, 0x054772, true, 4},   // entry 1 keeps the bit
      {1, 0x02, 2, 0x054778, true, 0},
      {2, 0x02, 2, 0x054778, false, 0},  // Down on entry 2: v = 3
      {1, 0x01, 0, 0x05476C, true, 0},
      // clang-format on
  };
  for (const auto& c : cases) {
    SetUp();
    ram_word(WORK + 160, static_cast<u16>(c.from));
    ram(WORK + 6) = 0x04;
    ram(0xFF0308) = c.held;
    ram(0xFF0309) = c.held;
    SCOPED_TRACE(testing::Message() << "from " << c.from << " held " << int(c.held));
    run_body(func_05ef98);
    EXPECT_EQ(ram_word_at(WORK + 160), c.entry);
    EXPECT_EQ(ram_word_at(WORK + 164), 250);
    EXPECT_EQ(ram_word_at(0xFF0000), 600);
    EXPECT_EQ(ram(WORK + 6), c.bit2_after);
    EXPECT_EQ(sound_pushed(), c.sound);
    expect_colours(c.triple);
    EXPECT_EQ(m68k_regs.a[7], STACK);
    EXPECT_EQ(count_misses(TRAP_HANDLER), 0u);
  }
}

TEST_F(TitleMenu, SoundOffAndReleasesAndSecondPad) {
  // Bit 5 of $FF0033 silences the move.
  ram(0xFF0033) = 0x20;
  ram(0xFF0308) = ram(0xFF0309) = 0x02;
  run_body(func_05ef98);
  EXPECT_EQ(ram_word_at(WORK + 160), 1);
  EXPECT_FALSE(sound_pushed());

  // Pad 1 released Down (changed, no longer held): pad 2's Down moves.
  SetUp();
  ram(0xFF0309) = 0x02;
  ram(0xFF030A) = ram(0xFF030B) = 0x02;
  run_body(func_05ef98);
  EXPECT_EQ(ram_word_at(WORK + 160), 1);

  // A release on both pads moves nothing; entry 0 blinks on instead.
  SetUp();
  ram(0xFF0309) = 0x02;
  ram(0xFF030B) = 0x01;
  ram_word(WORK + 164, 0);
  u32 clock = cycle_clock;
  run_body(func_05ef98);
  EXPECT_EQ(ram_word_at(WORK + 160), 0);
  EXPECT_EQ(ram_word_at(0xFF0000), 0);
  EXPECT_EQ(ram_word_at(WORK + 164), 18);
  EXPECT_EQ(ram(WORK + 6), 0x04);
  EXPECT_EQ(cycle_clock - clock,
            16u + 10 + 12 + 10 + 2 * (16 + 8 + 10 + 16 + 8 + 10) + 12 + 10 + 2 * (20 + 10) + 16 + 10 + 16 + 20 + 16);
}

TEST_F(TitleMenu, BlinkRedrawAndOtherEntries) {
  // Entry 0 blinks once every 19 frames.
  u32 toggles = 0;
  u8 last = 0;
  for (u32 frame = 0; frame < 19 * 3; ++frame) {
    ram_word(WORK + 172, 5);
    run_body(func_05ef98);
    toggles += ram(WORK + 6) != last;
    last = ram(WORK + 6);
  }
  EXPECT_EQ(toggles, 3u);

  // Entries 1 and 2: Start does nothing, the bit is held clear.
  SetUp();
  ram_word(WORK + 160, 2);
  ram(WORK + 6) = 0x06;
  ram(0xFF0308) = 0x80;
  u32 clock = cycle_clock;
  run_body(func_05ef98);
  EXPECT_EQ(ram(WORK + 6), 0x02);
  EXPECT_EQ(count_misses(TRAP_HANDLER), 0u);
  EXPECT_EQ(cycle_clock - clock, 16u + 10 + 12 + 10 + 2 * (16 + 8 + 10) + 12 + 10 + 20 + 16);

  // A redraw request is cleared and shows entry 1's colours.
  SetUp();
  ram_word(WORK + 160, 1);
  ram_word(WORK + 166, 1);
  run_body(func_05ef98);
  EXPECT_EQ(ram_word_at(WORK + 166), 0);
  expect_colours(0x054772);
}

TEST_F(TitleMenu, StartOnEntryZeroConfirms) {
  rom_image[0x05933C] = 0x77;
  ram(0xFF0094) = 1;
  ram(0xFF030A) = 0x80;  // Start on pad 2
  ram(0xFF0032) = 0x44;
  ram(0xFF0033) = 0x04;
  ram_word(0xFF007E, 0x0103);
  ram_long(0xFF0006, 0x0005ED22);
  ram(0xFF008C) = 9;
  run_body(func_05ef98);
  EXPECT_EQ(trap_return(), 0x05F25Eu);
  EXPECT_EQ(m68k_regs.d[0], 4u);
  EXPECT_EQ(ram_word_at(0xFF0058), 0x0102);
  EXPECT_EQ(ram_word_at(0xFF007E), 0);
  EXPECT_EQ(ram(0xFF0032), 0x40);
  EXPECT_EQ(ram(0xFF0033), 0x00);
  EXPECT_EQ(ram_long_at(0xFF0006), 0u);
  EXPECT_EQ(ram(0xFF0066), 0x77);
  EXPECT_EQ(ram(0xFF008C), 0);
  EXPECT_EQ(ram(0xFF0096), 2);
  EXPECT_TRUE(sound_sent(6));
  EXPECT_FALSE(sound_pushed());
}

TEST_F(TitleMenu, SpawnStopsWhenTheObjectTableIsFull) {
  ram_word(WORK + 172, 0);
  ram_word(0xFF0640, 55);  // the object table is full: every spawn returns 1
  u8 counter = ram(0xFF0312);
  run_body(func_05ef98);
  EXPECT_EQ(ram_word_at(WORK + 172), 3);
  u32 randoms = count_misses(0x05418E) + static_cast<u8>(ram(0xFF0312) - counter);
  EXPECT_EQ(randoms, 2u);
  EXPECT_EQ(m68k_regs.d[4], 1u);
  EXPECT_EQ(ram_word_at(0xFF0640), 55);
  EXPECT_EQ(m68k_regs.a[7], STACK);

  // The refused first object's arguments stay in D1 and D2: x = $23 + the
  // first random byte, y = $37 + (the second AND $3F), both as words (the
  // high word of D2 is the caller's).
  if (func_05418e != nullptr) {
    SetUp();
    ram_word(WORK + 172, 0);
    ram_word(0xFF0640, 55);
    rom_image[0x0541A3] = 0x40;  // the counter's next two values are 1 and 2
    rom_image[0x0541A4] = 0xC5;
    m68k_regs.d[1] = 0xAAAA0000;
    m68k_regs.d[2] = 0xBBBB0000;
    run_body(func_05ef98);
    EXPECT_EQ(m68k_regs.d[1], 0xAAAA0063u);
    EXPECT_EQ(m68k_regs.d[2], 0xBBBB003Cu);
  }

  // Not yet due: the timer counts down without a spawn.
  SetUp();
  ram_word(WORK + 172, 1);
  run_body(func_05ef98);
  EXPECT_EQ(ram_word_at(WORK + 172), 0);
  EXPECT_EQ(count_misses(0x05418E), 0u);
}

// ---- $05F26A, $05F682, $061D44 -----------------------------------------------------

TEST_F(Screens, SettingTableFollowsTheSettingByte) {
  const struct {
    u8 setting;
    u32 table;
    u8 number;
    u32 cycles;
  } cases[] = {{1, 0x05933C, 2, 20 + 10 + 20 + 28},
               {2, 0x059388, 1, 20 + 10 + 10 + 20 + 28 + 10},
               {0x7F, 0x059388, 1, 20 + 10 + 10 + 20 + 28 + 10},
               {0, 0x0592F0, 3, 20 + 10 + 10 + 20 + 28 + 10},
               {0x80, 0x0592F0, 3, 20 + 10 + 10 + 20 + 28 + 10}};
  for (const auto& c : cases) {
    SetUp();
    rom_image[c.table] = static_cast<u8>(0x50 + c.number);
    ram(0xFF0094) = c.setting;
    m68k_regs.d[0] = 0xAABBCCDD;
    u32 clock = cycle_clock;
    run_body(func_05f26a);
    SCOPED_TRACE(int(c.setting));
    EXPECT_EQ(ram_long_at(0xFF003C), c.table);
    EXPECT_EQ(ram(0xFF0096), c.number);
    EXPECT_EQ(m68k_regs.a[0], c.table);
    EXPECT_EQ(m68k_regs.d[0], 0xAABBCC00u | (0x50u + c.number));
    EXPECT_EQ(cycle_clock - clock, c.cycles + 20 + 8 + 16);
  }
}

TEST_F(Screens, TimedScreenEndsOnTimerOrAnyChange) {
  const struct {
    u16 timer;
    u8 changed1, changed2;
    bool leaves;
    u32 cycles;
  } cases[] = {
      {0, 0, 0, true, 20 + 10 + 20 + 28 + 16 + 4 + 34},
      {5, 0, 0x10, true, 20 + 10 + 16 + 10 + 16 + 10 + 20 + 28 + 16 + 4 + 34},  // a release counts too
      {5, 0x01, 0, true, 20 + 10 + 16 + 10 + 20 + 28 + 16 + 4 + 34},
      {5, 0, 0, false, 20 + 10 + 16 + 10 + 16 + 10 + 16},
  };
  for (const auto& c : cases) {
    SetUp();
    ram_word(0xFF0000, c.timer);
    ram(0xFF0309) = c.changed1;
    ram(0xFF030B) = c.changed2;
    ram_word(0xFF002C, 0x0010);
    ram_long(0xFF0006, 0x0005ED22);
    m68k_regs.d[0] = 0x55550000;
    u32 clock = cycle_clock;
    run_body(func_05f682);
    SCOPED_TRACE(c.timer);
    EXPECT_EQ(trap_return(), c.leaves ? 0x05F6B2u : 0u);
    EXPECT_EQ(m68k_regs.d[0], c.leaves ? 0x55550011u : 0x55550000u);
    EXPECT_EQ(ram_word_at(0xFF0000), c.leaves ? 0 : c.timer - 1);
    EXPECT_EQ(ram_long_at(0xFF0006), c.leaves ? 0u : 0x0005ED22u);
    EXPECT_EQ(cycle_clock - clock, c.cycles);
  }
}

TEST_F(Screens, NextModeAtOnceKeepsTheSequencer) {
  ram_word(0xFF002C, 0x0022);
  ram_long(0xFF0006, 0x0005ED22);
  m68k_regs.d[0] = 0x99990000;
  u64 insns = insn_count;
  u32 clock = cycle_clock;
  run_body(func_061d44);
  EXPECT_EQ(trap_return(), 0x061D54u);
  EXPECT_EQ(m68k_regs.d[0], 0x99990023u);
  EXPECT_EQ(m68k_regs.a[0], 0x00FF2DEAu);
  EXPECT_EQ(ram_long_at(0xFF0006), 0x0005ED22u);
  EXPECT_EQ(cycle_clock - clock, 12u + 16 + 4 + 34);
  EXPECT_EQ(insn_count - insns, 4u);
}

}  // namespace
