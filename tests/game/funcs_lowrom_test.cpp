// The low-ROM stubs and the adapter records of this game.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/glue_peek.h"
#include "core/m68k_regs.h"
#include "tests/support/game_fixture.h"

using namespace game_fixture;

namespace {

// The transfer a stub made: the address it left for, and the discarded
// return addresses at that moment.
u32 transfer_target = 0;
u32 transfer_drop = 0;

i32 catch_transfer(u32 a) {
  transfer_target = a;
  transfer_drop = static_cast<u32>(stack_drop);
  return 1;
}

// The bus alone, interrupts masked, each transfer to an address without a
// translation caught.
struct LowRom : GameTest {
  void SetUp() override {
    begin({.sr = 0x2700, .whole_machine = false});
    spec.dispatch_miss = catch_transfer;
    adapter_use(&spec, &test_game_profile);
    transfer_target = 0;
  }
};

TEST_F(LowRom, VerticalInterruptHandlerSetsTheFlagBit) {
  for (u8 before : {u8{0x00}, u8{0x05}}) {
    work_ram[0x0032] = before;
    m68k_regs.a[7] = 0x00FF8000;
    work_ram[0x8000] = 0x27;  // the frame its RTE pops
    work_ram[0x8005] = 0x10;
    u64 accesses = bus_access_count;
    u32 clock = cycle_clock;
    u64 insns = insn_count;
    call_by_address(0x000200);
    EXPECT_EQ(work_ram[0x0032], before | 1);
    EXPECT_EQ(bus_access_count - accesses, 4u);  // read, write, then the RTE's two pops
    EXPECT_EQ(cycle_clock - clock, 24u + 20u);
    EXPECT_EQ(insn_count - insns, 2u);
    EXPECT_EQ(m68k_regs.sr, 0x2700);
    EXPECT_EQ(m68k_regs.pc, 0x10u);
    EXPECT_EQ(unwind_count_main, 1);
    unwind_count_main = 0;
  }
}

TEST_F(LowRom, ModeBumpAsksThroughTrapOne) {
  rom_long(0x84, 0x0000020A);
  work_ram[0x002C] = 0x12;
  work_ram[0x002D] = 0xFF;
  m68k_regs.d[0] = 0xABCD0000;
  u32 clock = cycle_clock;
  ::testing::internal::CaptureStderr();
  call_by_address(0x00020E);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(m68k_regs.d[0], 0xABCD1300u);
  EXPECT_EQ(cycle_clock - clock, 16u + 4u + 34u + 20u);
  EXPECT_EQ(err.rfind("[TRAP] vec=33 return=000218 handler=00020A sp=00FFFF00\n", 0), 0u);
  EXPECT_EQ(unwind_count_main, 0);
  EXPECT_EQ(m68k_regs.a[7], 0x00FFFF00u);
}

TEST_F(LowRom, StackReloadPushesTheResetAddress) {
  rom_long(0, 0x00FFFE00);
  rom_long(4, 0x80000200);
  u32 clock = cycle_clock;
  call_by_address(0x000218);
  EXPECT_EQ(m68k_regs.a[7], 0x00FFFDFCu);
  EXPECT_EQ(work_ram[0xFDFC], 0x80);
  EXPECT_EQ(work_ram[0xFDFF], 0x00);
  EXPECT_EQ(m68k_regs.sr & 0x0F, 0x08);  // N from the pushed long
  EXPECT_EQ(cycle_clock - clock, 16u + 24u + 16u);
  EXPECT_EQ(unwind_count_main, 0);

  // Entered with two dropped return addresses: the push leaves one.
  stack_drop = 8;
  call_direct([] { call_by_address(0x000218); });
  EXPECT_EQ(unwind_count_main, 1);
}

TEST_F(LowRom, RestartStubEntersTheModeStartUp) {
  m68k_regs.d[0] = 7;
  u32 clock = cycle_clock;
  // The mode start-up is translated: the stub's body runs in a dispatch
  // frame of its own, which records the transfer instead of running it.
  dispatch_frame f{0, 0, dispatch_frame_head};
  dispatch_frame_head = &f;
  func_000258();
  dispatch_frame_head = f.prev;
  EXPECT_EQ(f.pending, 1u);
  EXPECT_EQ(f.target, 0x0561ACu);
  EXPECT_EQ(m68k_regs.sr, 0x2000);
  EXPECT_EQ(m68k_regs.a[7], 0x00FFFFFEu);
  EXPECT_EQ(m68k_regs.d[0], 7u);
  EXPECT_EQ(cycle_clock - clock, 16u + 12u + 12u);
}

TEST_F(LowRom, HorizontalHandlerIsABareRte) {
  u32 clock = cycle_clock;
  call_by_address(0x00020C);
  EXPECT_EQ(cycle_clock - clock, 20u);
  EXPECT_EQ(m68k_regs.a[7], 0x00FFFF06u);
}

TEST_F(LowRom, AdapterRecordsOfThisGame) {
  EXPECT_STREQ(game_spec.display_name, "Marrowind boot experiment");
  EXPECT_STREQ(game_spec.game_id, "QUORL-PROBE");
  EXPECT_EQ(game_spec.rom_size, 0x200000u);
  EXPECT_EQ(game_spec.rom_crc32, static_cast<u32>(GAME_ROM_CRC32));
  EXPECT_EQ(game_spec.floor_default, 1u);
  EXPECT_EQ(game_spec.entry, adapter_entry_hook);
  EXPECT_EQ(game_spec.vblank, adapter_vblank_hook);
  EXPECT_EQ(game_spec.hblank, adapter_hblank_hook);
  EXPECT_EQ(game_spec.resume_address, 0u);
  EXPECT_EQ(game_spec.custom_renderer, nullptr);
  EXPECT_EQ(game_profile.stack_top, 0x00FFFFFEu);
  EXPECT_EQ(game_profile.interrupt_stack_base, 0u);

  adapter_use(&game_spec, &game_profile);
  EXPECT_EQ(glue_stack_top, 0x00FFFFFEu);
  EXPECT_STREQ(adapter_window_title(), "Marrowind boot experiment");
  EXPECT_EQ(adapter_pad_slot_count(), 2u);
  EXPECT_EQ(adapter_code_limit(), 0x200000u);
  EXPECT_EQ(adapter_cycle_divider(), 1u);
  EXPECT_EQ(adapter_resume_address(nullptr), 0u);
  u32 s = 0, e = 0;
  EXPECT_EQ(adapter_sram_window(&s, &e), 0u);
  ::testing::internal::CaptureStderr();
  game_spec.cheats();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Quorl cheats] none\n");
}

TEST_F(LowRom, FallbacksOfEmptyFields) {
  game_spec_record empty{};
  empty.entry = adapter_empty_hook;
  game_profile_record none{};
  adapter_use(&empty, &none);
  EXPECT_EQ(glue_stack_top, 0u);
  EXPECT_STREQ(adapter_window_title(), "Sega Genesis");
  EXPECT_STREQ(adapter_dialog_name(), "Genesis/Mega Drive");
  EXPECT_STREQ(adapter_message_name(), "game");
  EXPECT_STREQ(adapter_report_id(), "game");
  EXPECT_STREQ(adapter_evidence_name(), "game");
  EXPECT_EQ(adapter_code_limit(), 0x400000u);
  empty.display_name = "";
  EXPECT_STREQ(adapter_window_title(), "Sega Genesis");
  EXPECT_STREQ(adapter_dialog_name(), "");
  empty.game_id = "ID";
  empty.display_name = nullptr;
  EXPECT_STREQ(adapter_evidence_name(), "ID");

  const struct {
    u32 slots;
    u32 count;
  } pads[] = {{0, 2}, {1, 1}, {6, 6}, {7, 6}, {100, 6}};
  for (const auto& p : pads) {
    empty.pad_slots = p.slots;
    EXPECT_EQ(adapter_pad_slot_count(), p.count) << p.slots;
  }
  empty.cycle_divider = [] { return 0u; };
  EXPECT_EQ(adapter_cycle_divider(), 1u);
  empty.cycle_divider = [] { return 3u; };
  EXPECT_EQ(adapter_cycle_divider(), 3u);

  const struct {
    u32 start, end, ok, got_start;
  } windows[] = {{0, 0x200FFF, 0, 0},
                 {0x200001, 0x200FFF, 1, 0x200000},
                 {0x200000, 0x203FFF, 1, 0x200000},
                 {0x200000, 0x204000, 0, 0},
                 {0x200000, 0x200000, 0, 0}};
  for (const auto& w : windows) {
    empty.sram_start = w.start;
    empty.sram_end = w.end;
    u32 s = 0, e = 0;
    EXPECT_EQ(adapter_sram_window(&s, &e), w.ok) << std::hex << w.start << "-" << w.end;
    EXPECT_EQ(s, w.got_start);
  }

  empty.resume_address = 0x1234;
  EXPECT_EQ(adapter_resume_address(nullptr), 0x1234u);
  empty.resume_address_for_mode = [](u8 mode) -> u32 { return mode == 3 ? 0x5678u : 0u; };
  EXPECT_EQ(adapter_resume_address([](u32) -> u8 { return 3; }), 0x1234u);  // no mode address
  none.game_mode_addr = 0xFF0010;
  EXPECT_EQ(adapter_resume_address([](u32) -> u8 { return 3; }), 0x5678u);
  EXPECT_EQ(adapter_resume_address([](u32) -> u8 { return 4; }), 0x1234u);

  const u8 modes[16] = {1, 5, 9};
  EXPECT_EQ(adapter_mode_in_list(modes, 3, 9), 1u);
  EXPECT_EQ(adapter_mode_in_list(modes, 2, 9), 0u);
  EXPECT_EQ(adapter_mode_in_list(modes, -1, 1), 0u);
  EXPECT_EQ(adapter_mode_list_count(40), 16u);
  EXPECT_EQ(adapter_debug_command_rows(), 0);
}

// ---- The per-frame list walk and the script reader ---------------------------

// Addresses without a row stand for the game's handlers, per-object routines
// and command routines: each call is logged with the registers it received.
struct routine_call {
  u32 target, a0, a6, a7, ret;
};
routine_call calls[16];
u32 call_total = 0;
i32 unwind_from = -1;  // the call that returns with an unwind pending

i32 log_call(u32 a) {
  if (call_total < 16)
    calls[call_total] = {a, m68k_regs.a[0], m68k_regs.a[6], m68k_regs.a[7], glue_peek32(m68k_regs.a[7])};
  if (static_cast<i32>(call_total) == unwind_from) *unwind_ptr = 1;
  call_total += 1;
  return 1;
}

constexpr u32 REC = 0xFF1000;  // the object record
constexpr u32 HANDLER = 0x012340;
constexpr u32 PER_OBJECT = 0x012380;

struct ListWalk : LowRom {
  void SetUp() override {
    LowRom::SetUp();
    spec.dispatch_miss = log_call;
    adapter_use(&spec, &test_game_profile);
    call_total = 0;
    unwind_from = -1;
    ram_word(0xFF2BBA, REC & 0xFFFF);  // one listed object
    ram_word(0xFF2BBC, 0);
    ram_long(REC + 0x00, 0x00020000);  // current frame
    ram_long(REC + 0x68, PER_OBJECT);
    ram_long(REC + 0x8C, HANDLER);
    // Script at $FF8000: a timed entry naming the current frame, then one
    // whose delay is found pending.
    ram_long(0xFF8000, 0x85020000);
    ram_long(0xFF8004, 0x83030000);
    ram_long(REC + 0x94, 0xFF8000);
  }
};

TEST_F(ListWalk, EmptyListReturnsWithoutCalls) {
  for (u8 flags : {u8{0x00}, u8{0x04}}) {
    work_ram[0x0032] = flags;
    ram_word(0xFF2BBA, 0);
    u32 clock = cycle_clock;
    call_by_address(0x000358);
    EXPECT_EQ(call_total, 0u);
    EXPECT_EQ(cycle_clock - clock, 98u) << int(flags);
    EXPECT_EQ(m68k_regs.a[5], 0x00FF2BBCu);
    EXPECT_EQ(m68k_regs.a[4], 0x000004E8u);
    EXPECT_EQ(m68k_regs.d[7], 0x00FF0000u);
  }
}

TEST_F(ListWalk, CountdownEndRunsTheScriptThenThePerObjectRoutine) {
  ram_word(REC + 0x9C, 1);
  u32 sp = m68k_regs.a[7];
  u32 clock = cycle_clock;
  call_by_address(0x000358);
  ASSERT_EQ(call_total, 2u);
  EXPECT_EQ(calls[0].target, HANDLER);
  EXPECT_EQ(calls[0].a0, HANDLER);
  EXPECT_EQ(calls[0].a6, REC);
  EXPECT_EQ(calls[0].a7, sp - 4);
  EXPECT_EQ(calls[0].ret, 0x00043Au);  // walk A's call sites
  EXPECT_EQ(calls[1].target, PER_OBJECT);
  EXPECT_EQ(calls[1].a0, REC);
  EXPECT_EQ(calls[1].a7, sp - 4);
  EXPECT_EQ(calls[1].ret, 0x000416u);
  // The first entry named the current frame and set the delay; the second
  // found it pending and stays unread.
  EXPECT_EQ(ram_word_at(REC + 0x9C), 0x0005);
  EXPECT_EQ(ram_long_at(REC + 0x94), 0xFF8004u);
  EXPECT_EQ(ram_long_at(REC + 0x00), 0x00020000u);
  EXPECT_EQ(m68k_regs.a[7], sp);
  EXPECT_EQ(unwind_count_main, 0);
  EXPECT_EQ(cycle_clock - clock, 544u);
}

TEST_F(ListWalk, CountdownOfZeroWrapsAndSkipsTheScript) {
  ram_word(REC + 0x9C, 0);
  call_by_address(0x000358);
  EXPECT_EQ(call_total, 2u);
  EXPECT_EQ(ram_word_at(REC + 0x9C), 0xFFFF);
  EXPECT_EQ(ram_long_at(REC + 0x94), 0xFF8000u);
}

TEST_F(ListWalk, WhichFlagsRestartTheObject) {
  const struct {
    u8 walk_b;  // bit 2 of $FF0032
    u8 flags;   // byte +$0F
    bool script, restart;
  } cases[] = {
      {0, 0x03, false, false}, {0, 0x07, true, true},   {0, 0x02, true, true}, {0, 0x01, false, false},
      {1, 0x03, false, false}, {1, 0x06, false, false}, {1, 0x02, true, true}, {1, 0x00, true, false},
  };
  for (const auto& c : cases) {
    SetUp();
    // Self-relative offset tables in ROM: entry 2 of the handler table at
    // $012000 leads to $012000 + 4 + $0100, entry 2 of the script table at
    // $013000 to $013000 + 4 + $0FFC.
    rom_word(0x012000 + 4, 0x0100);
    rom_word(0x013000 + 4, 0x0FFC);
    work_ram[0x0032] = c.walk_b ? 0x04 : 0x00;
    work_ram[(REC + 0x0F) & 0xFFFF] = c.flags;
    ram_long(REC + 0x88, 0x012000);
    ram_long(REC + 0x90, 0x013000);
    ram_word(REC + 0x18, 0x0011);
    ram_word(REC + 0x1C, 0x0022);
    ram_word(REC + 0x1E, 0x0002);
    ram_word(REC + 0x9C, 5);
    // The script the restart reaches: a timed entry for the current frame,
    // then one that finds the delay pending.
    rom_long(0x014000, 0x81020000);
    rom_long(0x014004, 0x82030000);
    u32 sp = m68k_regs.a[7];
    call_by_address(0x000358);
    const char* what = c.walk_b ? "walk B" : "walk A";
    u32 handler = c.restart ? 0x012104u : HANDLER;
    ASSERT_EQ(call_total, c.script ? 2u : 1u) << what << " " << int(c.flags);
    if (c.script) {
      EXPECT_EQ(calls[0].target, handler) << what << " " << int(c.flags);
    }
    EXPECT_EQ(calls[call_total - 1].target, PER_OBJECT) << what << " " << int(c.flags);
    EXPECT_EQ(work_ram[(REC + 0x0F) & 0xFFFF], c.restart ? (c.flags & ~2) : c.flags) << what;
    if (c.restart) {
      EXPECT_EQ(ram_long_at(REC + 0x8C), 0x012104u);
      EXPECT_EQ(ram_long_at(REC + 0x98), 0x014000u);
      EXPECT_EQ(ram_long_at(REC + 0x94), 0x014004u);
      EXPECT_EQ(ram_word_at(REC + 0x9C), 0x0001);  // cleared, then the entry's delay
      EXPECT_EQ(ram_word_at(REC + 0x1A), 0x0022);
      EXPECT_EQ(ram_word_at(REC + 0x1C), 0x0011);
      EXPECT_EQ(ram_word_at(REC + 0x18), 0x0002);
      EXPECT_EQ(calls[0].ret, c.walk_b ? 0x0003F4u : 0x000490u);
    } else {
      EXPECT_EQ(ram_long_at(REC + 0x8C), HANDLER) << what;
      EXPECT_EQ(ram_word_at(REC + 0x9C), c.script ? 4 : 5) << what;
    }
    EXPECT_EQ(m68k_regs.a[7], sp);
  }
}

// Walk B's restart path ends 150 bytes after the loop head, out of a short
// branch's reach: it goes back through the short branch that ends the
// countdown path, two branches of 10 cycles.
TEST_F(ListWalk, WalkBRestartReturnsThroughTwoBranches) {
  rom_word(0x012000 + 4, 0x0100);
  rom_word(0x013000 + 4, 0x0FFC);
  work_ram[0x0032] = 0x04;
  work_ram[(REC + 0x0F) & 0xFFFF] = 0x02;
  ram_long(REC + 0x88, 0x012000);
  ram_long(REC + 0x90, 0x013000);
  ram_word(REC + 0x1E, 0x0002);
  rom_long(0x014000, 0x81020000);  // the current frame: read on
  rom_long(0x014004, 0x82030000);  // delay pending: the script stops
  u32 clock = cycle_clock;
  u64 insns = insn_count;
  call_by_address(0x000358);
  ASSERT_EQ(call_total, 2u);
  const u32 start = 12 + 8 + 4 + 20 + 10 + 10;
  const u32 head = 8 + 10 + 4 + 12 + 4 + 8 + 10 + 10 + 10;
  const u32 restart = 20 + 4 + 12 + 20 + 20 + 12 + 12 + 4 + 4 + 16 + 14 + 8 + 16 + 16 + 14 + 8 + 16;
  const u32 script = (8 + 12 + 10 + 12 + 10 + 12 + 12 + 16 + 14 + 10) + (8 + 12 + 10 + 12 + 10 + 16);
  const u32 after_restart = 16 + 16 + 16 + 18 + script + 16 + 10 + 10;
  const u32 per_object = 16 + 10 + 4 + 4 + 16;
  const u32 end = 8 + 10 + 16;
  EXPECT_EQ(cycle_clock - clock, start + head + restart + after_restart + per_object + end);
  EXPECT_EQ(insn_count - insns, 6u + 9 + 17 + (4 + 16 + 3) + 5 + 3);
}

TEST_F(ListWalk, PendingUnwindAbandonsTheWalk) {
  ram_word(0xFF2BBC, 0x1100);  // a second object that is never reached
  ram_word(0xFF2BBE, 0);
  ram_word(REC + 0x9C, 3);
  unwind_from = 0;  // the handler returns further up
  u32 sp = m68k_regs.a[7];
  call_direct([] { call_by_address(0x000358); });
  EXPECT_EQ(call_total, 1u);
  EXPECT_EQ(ram_word_at(REC + 0x9C), 3);  // the countdown after the handler never ran
  EXPECT_EQ(unwind_count_main, 0);
  EXPECT_EQ(m68k_regs.a[7], sp - 4);  // the return address stays for the caller that continues
}

TEST_F(ListWalk, ScriptCommandEntersItsRoutine) {
  rom_word(0x0004E8 + 6, 0x2340);  // command 3
  ram_long(0xFF8000, 0x03000000);
  m68k_regs.a[3] = 0xFF8000;
  m68k_regs.a[4] = 0x0004E8;
  m68k_regs.a[6] = REC;
  m68k_regs.d[0] = 0x12345678;
  u32 clock = cycle_clock;
  call_direct(func_0004a8);
  ASSERT_EQ(call_total, 1u);
  EXPECT_EQ(calls[0].target, 0x002340u);
  EXPECT_EQ(m68k_regs.a[1], 0x00002340u);
  EXPECT_EQ(m68k_regs.d[0], 0x12340006u);
  EXPECT_EQ(m68k_regs.a[3], 0x00FF8000u);
  EXPECT_EQ(cycle_clock - clock, 8u + 12 + 10 + 4 + 4 + 14 + 8);
}

TEST_F(ListWalk, PendingDelayLeavesTheEntryUnread) {
  ram_word(REC + 0x9C, 2);
  m68k_regs.a[3] = 0xFF8000;
  m68k_regs.a[6] = REC;
  u32 clock = cycle_clock;
  call_direct(func_0004a8);
  EXPECT_EQ(m68k_regs.a[3], 0x00FF8000u);
  EXPECT_EQ(ram_word_at(REC + 0x9C), 2);
  EXPECT_EQ(cycle_clock - clock, 8u + 12 + 10 + 12 + 10 + 16);
}

TEST_F(ListWalk, TimedEntryWithANewFrameHandsItOn) {
  ram_long(0xFF8000, 0x84030000);  // a frame other than the current one
  m68k_regs.a[3] = 0xFF8000;
  m68k_regs.a[6] = REC;
  ram_word(REC + 0x0C, 0x1234);
  u32 sp = m68k_regs.a[7];
  call_direct(func_0004a8);
  EXPECT_EQ(ram_long_at(REC + 0x00), 0x00030000u);
  EXPECT_EQ(work_ram[(REC + 0x9D) & 0xFFFF], 0x04);
  EXPECT_EQ(ram_long_at(REC + 0x94), 0xFF8004u);
  EXPECT_EQ(m68k_regs.a[3], 0x00FF8004u);  // the next entry found the delay pending
  EXPECT_EQ(m68k_regs.a[7], sp);
  EXPECT_EQ(unwind_count_main, 0);
}

}  // namespace
