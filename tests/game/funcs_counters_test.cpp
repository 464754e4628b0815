// The counter, flag and sound-timer routines reached by address: their
// effects on work RAM, the sound driver's command ring, the registers and
// the 68000 stack, and their cycles.
#include <vector>

#include "core/glue_peek.h"
#include "core/m68k_regs.h"
#include "tests/support/game_fixture.h"

using namespace game_fixture;

namespace {

struct Counters : GameTest {};

u8* z80_ram() { return machine.bus.z80_ram; }

void set_saved_registers() {
  m68k_regs.d[5] = 0x55555555;
  m68k_regs.d[6] = 0x66666666;
  m68k_regs.d[7] = 0x77777777;
  m68k_regs.a[3] = 0x00A3A3A3;
}
void expect_saved_registers(const char* what) {
  EXPECT_EQ(m68k_regs.d[5], 0x55555555u) << what;
  EXPECT_EQ(m68k_regs.d[6], 0x66666666u) << what;
  EXPECT_EQ(m68k_regs.d[7], 0x77777777u) << what;
  EXPECT_EQ(m68k_regs.a[3], 0x00A3A3A3u) << what;
}
// The register save below the return address: A3, then D7, D6, D5 from the
// top down, and the pushed long under them.
void expect_save_area(u32 pushed) {
  const u32 slot = STACK - 4;
  EXPECT_EQ(glue_peek32(slot - 4), 0x00A3A3A3u);
  EXPECT_EQ(glue_peek32(slot - 8), 0x77777777u);
  EXPECT_EQ(glue_peek32(slot - 12), 0x66666666u);
  EXPECT_EQ(glue_peek32(slot - 16), 0x55555555u);
  EXPECT_EQ(glue_peek32(slot - 20), pushed);
}

// Cycles of the sound-command stub $001064 on the present state, measured
// on a copy that is put back afterwards.
u32 sound_command_cycles() {
  static machine_state saved_machine;
  static u8 saved_ram[sizeof(work_ram)];
  saved_machine = machine;
  std::memcpy(saved_ram, work_ram, sizeof saved_ram);
  const m68k_reg_file regs = m68k_regs;
  const u32 clock = cycle_clock;
  m68k_regs.a[7] -= 8;
  glue_poke32(m68k_regs.a[7] + 4, 0x49);
  glue_poke32(m68k_regs.a[7], 0x068668);
  call_direct(func_001064);
  const u32 spent = cycle_clock - clock;
  machine = saved_machine;
  std::memcpy(work_ram, saved_ram, sizeof saved_ram);
  m68k_regs = regs;
  return spent;
}

TEST_F(Counters, SoundCueCountdownSendsItsCommandOnlyAtZero) {
  const struct {
    u16 before, after;
    bool sends;
  } cases[] = {{1, 0, true}, {0, 0xFFFF, false}, {5, 4, false}, {0x8000, 0x7FFF, false}};
  for (const auto& c : cases) {
    SetUp();
    z80_ram()[0x0036] = 10;  // the ring's write index
    ram_word(0xFF3686, c.before);
    set_saved_registers();
    const u32 callee = c.sends ? sound_command_cycles() : 0;
    const run_cost cost = call_routine(0x06864E);
    EXPECT_EQ(ram_word_at(0xFF3686), c.after) << c.before;
    expect_saved_registers("countdown");
    EXPECT_EQ(m68k_regs.a[7], STACK - 4) << c.before;
    EXPECT_EQ(unwind_count_main, 0);
    if (c.sends) {
      EXPECT_EQ(z80_ram()[0x1B4A], 0xFF);
      EXPECT_EQ(z80_ram()[0x1B4B], 0x12);
      EXPECT_EQ(z80_ram()[0x1B4C], 0x49);
      EXPECT_EQ(z80_ram()[0x0036], 13);
      expect_save_area(0x49);
      EXPECT_EQ(cost.cycles, 20u + 10 + 12 + 32 + 20 + callee + 20 + 8 + 36 + 12 + 16);
    } else {
      EXPECT_EQ(z80_ram()[0x0036], 10) << c.before;
      EXPECT_EQ(z80_ram()[0x1B4A], 0) << c.before;
      EXPECT_EQ(glue_peek32(STACK - 8), 0u) << c.before;
      EXPECT_EQ(cost.cycles, 20u + 10 + 16) << c.before;
      EXPECT_EQ(cost.insns, 3u) << c.before;
    }
  }
}

TEST_F(Counters, RegisterSaveAroundADroppedLong) {
  // A zero word at +24 of A2's record: the long $41 lands below the saved
  // registers, and everything comes back as it was.
  m68k_regs.a[2] = 0x00FF1000;
  ram_word(0xFF1000 + 24, 0);
  set_saved_registers();
  m68k_regs.sr = 0x2000 | 0x1F;  // X kept, N Z V C from the last MOVE
  run_cost cost = call_routine(0x06A336);
  expect_saved_registers("zero word");
  expect_save_area(0x41);
  EXPECT_EQ(m68k_regs.a[7], STACK - 4);
  EXPECT_EQ(m68k_regs.sr, 0x2010);
  EXPECT_EQ(z80_ram()[0x1B40], 0);
  EXPECT_EQ(z80_ram()[0x0036], 0);
  EXPECT_EQ(cost.cycles, 12u + 10 + 12 + 32 + 20 + 8 + 36 + 12 + 16);
  EXPECT_EQ(cost.insns, 9u);

  // A non-zero word: a test and a return, the stack untouched.
  SetUp();
  m68k_regs.a[2] = 0x00FF1000;
  ram_word(0xFF1000 + 24, 0x8000);
  set_saved_registers();
  cost = call_routine(0x06A336);
  EXPECT_EQ(glue_peek32(STACK - 8), 0u);
  EXPECT_EQ(m68k_regs.sr & 0x1F, 0x08);  // N of the tested word
  EXPECT_EQ(cost.cycles, 12u + 10 + 16);
}

// A tick inside an instruction's charge may suspend the game fiber; what it
// sees must be the instruction done. With a tick after every instruction,
// A7 after each of $06A336's nine: the register-list moves have moved the
// stack pointer by the time they are charged.
std::vector<u32> a7_at_ticks;
void record_a7() { a7_at_ticks.push_back(m68k_regs.a[7]); }

TEST_F(Counters, RegisterListMovesAreChargedBeforeTheStackPointerMoves) {
  m68k_regs.a[2] = 0x00FF1000;
  ram_word(0xFF1000 + 24, 0);
  set_saved_registers();
  a7_at_ticks.clear();
  const u32 threshold = cycle_threshold;
  cycle_threshold = 0;
  glue_tick_hook = record_a7;
  glue_accounting_rearm();
  call_routine(0x06A336);
  glue_tick_hook = nullptr;
  cycle_threshold = threshold;
  glue_accounting_rearm();
  const u32 slot = STACK - 4;
  // TST.W, BNE.S, MOVE.L A3, MOVEM.L D5-D7 to the stack, MOVE.L #$41,
  // ADDQ.L #4, MOVEM.L D5-D7 from the stack, MOVEA.L A3, RTS. The
  // register-list moves are charged after their transfers and before A7
  // moves, so a tick at their charge sees A7 as it was.
  const std::vector<u32> want = {slot, slot, slot - 4, slot - 4, slot - 20, slot - 16, slot - 16, slot, slot};
  EXPECT_EQ(a7_at_ticks, want);
  expect_saved_registers("ticks");
}

TEST_F(Counters, OtherRecordsCounterGoesThroughTheBusMask) {
  // The record's address is D7's high word with the low word from A0 + 118;
  // any high word reaches work RAM through the 24-bit mask when its low
  // byte is $FF.
  const struct {
    u16 d7_high;
    u16 counter_before, counter_after;
    u16 ccr;  // X of the decrement, then N Z of the restored word
  } cases[] = {{0x00FF, 5, 4, 0x00}, {0xFFFF, 0, 0xFFFF, 0x10}, {0x12FF, 0x8001, 0x8000, 0x00}};
  for (const auto& c : cases) {
    SetUp();
    m68k_regs.a[0] = 0x00FF1000;
    ram_word(0xFF1000 + 118, 0x2400);
    ram_word(0xFF2400 + 162, c.counter_before);
    m68k_regs.d[7] = static_cast<u32>(c.d7_high) << 16 | 0x1234;
    m68k_regs.d[0] = 0xABCD0000;
    const run_cost cost = call_routine(0x069E98);
    EXPECT_EQ(ram_word_at(0xFF2400 + 162), c.counter_after) << c.d7_high;
    EXPECT_EQ(m68k_regs.a[1], static_cast<u32>(c.d7_high) << 16 | 0x2400) << c.d7_high;
    EXPECT_EQ(m68k_regs.d[7], static_cast<u32>(c.d7_high) << 16 | 0x1234) << c.d7_high;
    EXPECT_EQ(m68k_regs.d[0], 0xABCD1234u) << c.d7_high;
    EXPECT_EQ(m68k_regs.sr & 0x1F, c.ccr) << c.d7_high;
    EXPECT_EQ(m68k_regs.a[7], STACK - 4);
    EXPECT_EQ(cost.cycles, 4u + 12 + 4 + 16 + 4 + 16) << c.d7_high;
  }
}

TEST_F(Counters, FlagClearAndCounterDecrement) {
  ram(0xFF2E36) = 0xFF;
  ram(0xFF2E37) = 0xFF;
  run_cost cost = call_routine(0x069928);
  EXPECT_EQ(ram(0xFF2E37), 0xFD);
  EXPECT_EQ(ram(0xFF2E36), 0xFF);
  EXPECT_EQ(m68k_regs.sr & 0x04, 0);  // the bit was set
  EXPECT_EQ(cost.cycles, 24u + 16);
  cost = call_routine(0x069928);
  EXPECT_EQ(ram(0xFF2E37), 0xFD);
  EXPECT_EQ(m68k_regs.sr & 0x04, 0x04);

  for (u16 before : {u16{0}, u16{1}, u16{0x1234}}) {
    SetUp();
    ram_word(0xFF368C, before);
    m68k_regs.d[0] = 0x01020304;
    cost = call_routine(0x06A6C8);
    EXPECT_EQ(ram_word_at(0xFF368C), static_cast<u16>(before - 1)) << before;
    EXPECT_EQ(m68k_regs.d[0], 0x01020304u);
    EXPECT_EQ(m68k_regs.a[7], STACK - 4);
    EXPECT_EQ(cost.cycles, 20u + 16) << before;
    EXPECT_EQ(cost.insns, 2u) << before;
  }
}

}  // namespace
