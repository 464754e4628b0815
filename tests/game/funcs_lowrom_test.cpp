// The low-ROM stubs and the adapter records of this game.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/dispatch.h"
#include "core/glue_bus.h"
#include "core/glue_state.h"
#include "game/adapter.h"
#include "game/funcs.h"
#include "machine/bus.h"

namespace {

u32 transfer_target = 0;
u32 transfer_drop = 0;

game_spec_record catching_spec() {
  game_spec_record s = test_game_spec;
  s.dispatch_miss = [](u32 a) -> i32 {
    transfer_target = a;
    transfer_drop = static_cast<u32>(stack_drop);
    return 1;
  };
  return s;
}
game_spec_record spec;

struct LowRom : ::testing::Test {
  void SetUp() override {
    bus_init(&machine.bus, &machine.vdp);
    std::memset(work_ram, 0, sizeof(work_ram));
    std::memset(rom_image, 0, sizeof(rom_image));
    std::memset(&m68k_regs, 0, sizeof(m68k_regs));
    spec = catching_spec();
    adapter_use(&spec, &test_game_profile);
    m68k_regs.a[7] = 0x00FFFF00;
    m68k_regs.sr = 0x2700;
    unwind_count_main = unwind_count_irq = 0;
    unwind_ptr = &unwind_count_main;
    stack_drop = 0;
    dispatch_frame_head = nullptr;
    transfer_target = 0;
  }
  void TearDown() override { adapter_use(&game_spec, &game_profile); }
};

void rom_long(u32 a, u32 v) {
  for (u32 i = 0; i < 4; ++i) rom_image[a + i] = static_cast<u8>(v >> (24 - 8 * i));
}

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
  call_by_address(0x000258);
  EXPECT_EQ(transfer_target, 0x0561ACu);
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

}  // namespace
