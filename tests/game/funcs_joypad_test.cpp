// The joypad, pause and per-frame VDP routines run on synthetic pads, work
// RAM, ROM, VDP and Z80 RAM through the real bus: held and changed bytes,
// Start-only mode and the demo stream, the frame's VDP commands and DMA
// queue under the driver's mailbox, the random table, the grid search with
// its zero-divisor exit, the pause check, and on the game fiber the pause
// loop with its darkened and restored palette.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/glue_miss.h"
#include "core/glue_peek.h"
#include "core/m68k_regs.h"
#include "machine/session.h"
#include "sound/audio_mixer.h"
#include "sound/audio_queue.h"
#include "tests/support/game_fixture.h"

using namespace game_fixture;

namespace {

// Pad word bits (pressed = 1): Up, Down, Left, Right, B, C, A, Start.
constexpr u16 UP = 0x01, DOWN = 0x02, LEFT = 0x04, RIGHT = 0x08, B = 0x10, A = 0x40, START = 0x80;

struct Joypad : GameTest {
  void SetUp() override { begin({.log_misses = true}); }
  void read_pads(u16 pad1, u16 pad2) {
    machine.bus.pad_buttons[0] = pad1;
    machine.bus.pad_buttons[1] = pad2;
    const u32 sp = m68k_regs.a[7];
    call_direct(func_053ff8);
    EXPECT_EQ(m68k_regs.a[7], sp);
    EXPECT_EQ(machine.bus.z80_busreq, 0);  // released again
  }
};

// ---- Joypad read ------------------------------------------------------------------

TEST_F(Joypad, HeldAndChangedBytesFrameByFrame) {
  const struct {
    u16 pad1, pad2;
    u8 held1, changed1, held2, changed2;
    const char* what;
  } frames[] = {
      {0, 0, 0x00, 0x00, 0x00, 0x00, "idle"},
      {START | A, 0, 0xC0, 0xC0, 0x00, 0x00, "Start and A pressed"},
      {START | A, RIGHT, 0xC0, 0x00, 0x08, 0x08, "held"},
      {0, RIGHT | B, 0x00, 0xC0, 0x18, 0x10, "released"},
      {UP | DOWN, LEFT | RIGHT, 0x00, 0xC0, 0x18, 0x10, "opposite directions keep the bytes"},
      {UP | DOWN | B, LEFT | RIGHT | A, 0x13, 0x13, 0x4C, 0x54, "with another button they are stored"},
  };
  for (const auto& f : frames) {
    read_pads(f.pad1, f.pad2);
    EXPECT_EQ(ram(0xFF0308), f.held1) << f.what;
    EXPECT_EQ(ram(0xFF0309), f.changed1) << f.what;
    EXPECT_EQ(ram(0xFF030A), f.held2) << f.what;
    EXPECT_EQ(ram(0xFF030B), f.changed2) << f.what;
  }
  // Each port went through one TH low/high cycle per call and ends high.
  EXPECT_EQ(machine.bus.io_ctrl[0], 0x40);
  EXPECT_EQ(machine.bus.io_ctrl[1], 0x40);
  EXPECT_EQ(machine.bus.io_data[0] & 0x40, 0x40);
  EXPECT_EQ(machine.bus.io_data[1] & 0x40, 0x40);
}

TEST_F(Joypad, StartOnlyModeStoresTheRawStartLevel) {
  ram(0xFF0032) = 0x02;
  read_pads(A | B, START);
  EXPECT_EQ(ram(0xFF0308), 0x80);  // Start up
  EXPECT_EQ(ram(0xFF0309), 0x80);
  EXPECT_EQ(ram(0xFF030A), 0x00);  // Start held
  EXPECT_EQ(ram(0xFF030B), 0x00);
  read_pads(START, START);
  EXPECT_EQ(ram(0xFF0308), 0x00);
  EXPECT_EQ(ram(0xFF0309), 0x80);
}

TEST_F(Joypad, DemoStreamPlaysAndEnds) {
  constexpr u32 STREAM = 0xFF5000;
  const u8 bytes[] = {0x00, 0x00, 0x08, 0x00, 0x48, 0x80, 0x48, 0x80, 0xFF, 0x00};
  std::memcpy(&ram(STREAM), bytes, sizeof bytes);
  ram_long(0xFF0002, STREAM);
  ram_long(0xFF3660, 2);
  ram(0xFF0032) = 0x04;
  ram_word(0xFF0000, 0x1234);
  const u8 want[3][4] = {{0x08, 0x08, 0x00, 0x00}, {0x48, 0x40, 0x80, 0x80}, {0x48, 0x00, 0x80, 0x00}};
  for (u32 f = 0; f < 3; ++f) {
    read_pads(0, 0);
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(ram(0xFF0308 + i), want[f][i]) << f << " byte " << i;
    EXPECT_EQ(ram_long_at(0xFF3660), 4 + 2 * f);
  }
  read_pads(0, 0);  // the end mark
  EXPECT_EQ(ram(0xFF0308), 0);
  EXPECT_EQ(ram(0xFF030A), 0);
  EXPECT_EQ(ram_word_at(0xFF0000), 0);
  EXPECT_EQ(ram(0xFF0032), 0x00);
  EXPECT_EQ(ram(0xFF0033), 0x00);

  // A button on a real pad ends the demo at once; the pad keeps its bytes.
  for (u16 pad2 : {u16{0}, u16{B}}) {
    ram(0xFF0032) = 0x04;
    ram(0xFF0033) = 0;
    ram_long(0xFF3660, 2);
    read_pads(pad2 == 0 ? A : 0, pad2);
    EXPECT_EQ(ram(0xFF0032), 0x00) << pad2;
    EXPECT_EQ(ram(0xFF0033), 0x04) << pad2;
    EXPECT_EQ(ram(0xFF0308), pad2 == 0 ? 0x40 : 0x00) << pad2;
    EXPECT_EQ(ram(0xFF030A), pad2) << pad2;
    EXPECT_EQ(ram_long_at(0xFF3660), 4u) << pad2;
  }
}

// ---- Per-frame VDP work ---------------------------------------------------------------

TEST_F(Joypad, FrameVdpWorkSendsBlocksAndEmptiesTheQueue) {
  const u16 frame_block[8] = {0x8174, 0x8F02, 0x8C81, 0x8B03, 0x8710, 0x8A12, 0x8D3F, 0x9011};
  const u16 colour_block[8] = {0x8174, 0x8230, 0x8407, 0x8578, 0x8900, 0x8E00, 0x8334, 0x9201};
  for (u32 i = 0; i < 8; ++i) ram_word(0xFF001A + 2 * i, frame_block[i]);
  for (u32 i = 0; i < 8; ++i) ram_word(0xFF000A + 2 * i, colour_block[i]);
  // Two queued DMA commands: 4 words from $FF4000 to VRAM $1000, 2 words
  // from $FF4010 to VRAM $C002.
  const u16 cmds[2][8] = {{0x8174, 0x9304, 0x9400, 0x9500, 0x96A0, 0x977F, 0x5000, 0x0080},
                          {0x8174, 0x9302, 0x9400, 0x9508, 0x96A0, 0x977F, 0x4002, 0x0083}};
  ram_word(0xFF2EAC, 2);
  for (u32 c = 0; c < 2; ++c)
    for (u32 i = 0; i < 8; ++i) ram_word(0xFF2EAE + 16 * c + 2 * i, cmds[c][i]);
  for (u32 i = 0; i < 12; ++i) ram_word(0xFF4000 + 2 * i, static_cast<u16>(0x1110 * (i + 1)));

  for (bool colour : {false, true}) {
    ram(0xFF0032) = colour ? 0x41 : 0x01;
    machine.vdp.regs[2] = 0;
    machine.bus.z80_ram[0x1B20] = 0x77;
    const u32 sp = m68k_regs.a[7];
    call_by_address(0x054134);  // its transfer to $000EF6 returns here
    EXPECT_EQ(m68k_regs.a[7], sp);
    EXPECT_EQ(miss_total, 0u);
    for (u32 i = 1; i < 8; ++i) EXPECT_EQ(machine.vdp.regs[(frame_block[i] >> 8) & 0x1F], frame_block[i] & 0xFF);
    EXPECT_EQ(machine.vdp.regs[2], colour ? 0x30 : 0x00);
    if (colour) {
      EXPECT_EQ(machine.vdp.regs[18], 0x01);
    }
    EXPECT_EQ(ram(0xFF0032), 0x01);             // bit 6 cleared
    EXPECT_EQ(machine.bus.z80_ram[0x1B20], 0);  // the mailbox set, then cleared
    EXPECT_EQ(machine.bus.z80_busreq, 0);
  }
  EXPECT_EQ(ram_word_at(0xFF2EAC), 0);
  for (u32 i = 0; i < 4; ++i) EXPECT_EQ(vram_word(0x1000 + 2 * i), 0x1110 * (i + 1)) << i;
  EXPECT_EQ(vram_word(0xC002), 0x9990);
  EXPECT_EQ(vram_word(0xC004), 0xAAA0);
}

// The counted accesses of the last call that touched the control port or
// the given work-RAM range, in order (the ring keeps the last 64).
struct access {
  u32 address;
  u8 kind;
  bool operator==(const access&) const = default;
};
std::vector<access> accesses_since(u32 start, u32 lo, u32 hi) {
  std::vector<access> out;
  const u32 n = glue_bus_ring_index() - start;
  EXPECT_LE(n, BUS_RING_SIZE) << "the ring lost accesses";
  for (u32 i = glue_bus_ring_index() - std::min(n, BUS_RING_SIZE); i != glue_bus_ring_index(); ++i) {
    const bus_ring_entry& e = bus_ring[i % BUS_RING_SIZE];
    if (e.address == 0xC00004 || (e.address >= lo && e.address < hi)) out.push_back({e.address, e.kind});
  }
  return out;
}
// Eight control-port words from `base`: three longs, then two words, each
// read from work RAM right before it is written to the port.
void expect_block(std::vector<access>* want, u32 base) {
  const u32 offset[5] = {0, 4, 8, 12, 14};
  for (u32 i = 0; i < 5; ++i) {
    const bool is_long = i < 3;
    want->push_back({base + offset[i], is_long ? BUS_KIND_R32 : BUS_KIND_R16});
    want->push_back({0xC00004, is_long ? BUS_KIND_W32 : BUS_KIND_W16});
  }
}

TEST_F(Joypad, FrameVdpWorkSendsEachBlockAsThreeLongsAndTwoWords) {
  // The three blocks: the frame's, the colour command and one queued DMA
  // command of 4 words from $FF4000 to VRAM $1000.
  const u16 cmd[8] = {0x8174, 0x9304, 0x9400, 0x9500, 0x96A0, 0x977F, 0x5000, 0x0080};
  for (u32 i = 0; i < 8; ++i) {
    ram_word(0xFF001A + 2 * i, i == 0 ? 0x8174 : static_cast<u16>(0x8F02));
    ram_word(0xFF000A + 2 * i, i == 0 ? 0x8174 : static_cast<u16>(0x8F02));
    ram_word(0xFF2EAE + 2 * i, cmd[i]);
  }
  for (u32 i = 0; i < 4; ++i) ram_word(0xFF4000 + 2 * i, static_cast<u16>(0x1234 + i));
  ram_word(0xFF2EAC, 1);
  ram(0xFF0032) = 0x40;

  const u32 start = glue_bus_ring_index();
  call_by_address(0x054134);
  std::vector<access> want;
  expect_block(&want, 0xFF001A);
  want.push_back({0xFF0032, BUS_KIND_R8});  // BCLR #6: bit 6 was set
  want.push_back({0xFF0032, BUS_KIND_W8});
  expect_block(&want, 0xFF000A);
  // The count word: read, then cleared (read and write).
  want.push_back({0xFF2EAC, BUS_KIND_R16});
  want.push_back({0xFF2EAC, BUS_KIND_R16});
  want.push_back({0xFF2EAC, BUS_KIND_W16});
  expect_block(&want, 0xFF2EAE);
  const std::vector<access> got = accesses_since(start, 0xFF000A, 0xFF2EBE);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].address, want[i].address) << i;
    EXPECT_EQ(got[i].kind, want[i].kind) << i;
  }
  // The command word of the DMA went out on its own and started the copy.
  for (u32 i = 0; i < 4; ++i) EXPECT_EQ(vram_word(0x1000 + 2 * i), 0x1234 + i) << i;
}

// ---- Random numbers -----------------------------------------------------------------

TEST_F(Joypad, RandomBytesFollowTheTable) {
  for (u32 i = 0; i < 256; ++i) rom_image[0x0541A2 + i] = static_cast<u8>(i * 7 + 3);
  ram(0xFF0312) = 0xFD;
  for (u32 n = 0; n < 256; ++n) {
    m68k_regs.d[0] = 0xFFFFFFFF;
    const u32 clock = cycle_clock;
    call_direct(func_05418e);
    const u8 counter = static_cast<u8>(0xFE + n);
    ASSERT_EQ(m68k_regs.d[0], static_cast<u8>(counter * 7 + 3)) << n;
    ASSERT_EQ(cycle_clock - clock, 4u + 20 + 16 + 14 + 16);
  }
  EXPECT_EQ(ram(0xFF0312), 0xFD);
}

// ---- Grid search ----------------------------------------------------------------------

// A grid of 4 rows of 10 cells at $FF8000; cell words 8 * (cell index), block
// records at $FF0800 + cell word / 2.
struct Search : Joypad {
  void SetUp() override {
    Joypad::SetUp();
    for (u32 i = 0; i < 40; ++i) ram_word(0xFF8000 + 2 * i, static_cast<u16>(8 * i));
    ram_long(0xFF2E10, 0xFF8000);
    ram_long(0xFF2E0C, 0xFF0800);
    ram_word(0xFF2E2C, 80 - 4);
    ram_word(0xFF2DFE, 20);
  }
  void mark(u32 cell, u8 marker) { ram(0xFF0800 + 4 * cell + 2) = marker; }
};

TEST_F(Search, MarkedCellsAreFoundInTurn) {
  mark(7, 0x33);
  mark(23, 0x33);
  mark(12, 0x44);
  m68k_regs.d[0] = 0x33;
  call_direct(func_05430c);
  EXPECT_EQ(m68k_regs.d[1] & 0xFFFF, 7u);
  EXPECT_EQ(m68k_regs.d[2] & 0xFFFF, 0u);
  EXPECT_EQ(ram_long_at(0xFF0300), 0xFF8000u + 16);
  m68k_regs.d[0] = 0;
  call_direct(func_05430c);
  EXPECT_EQ(m68k_regs.d[1] & 0xFFFF, 3u);
  EXPECT_EQ(m68k_regs.d[2] & 0xFFFF, 2u);
  m68k_regs.d[0] = 0;
  call_direct(func_05430c);
  EXPECT_EQ(m68k_regs.d[1] & 0xFFFF, 0xFFFFu);
  // The search covers the grid's length minus 4 bytes: the last two cells
  // are never tested.
  mark(38, 0x55);
  m68k_regs.d[0] = 0x55;
  call_direct(func_05430c);
  EXPECT_EQ(m68k_regs.d[1] & 0xFFFF, 0xFFFFu);
  mark(37, 0x55);
  call_direct(func_05430c);
  EXPECT_EQ(m68k_regs.d[1] & 0xFFFF, 7u);
  EXPECT_EQ(m68k_regs.d[2] & 0xFFFF, 3u);
}

TEST_F(Search, ZeroRowLengthTakesTheDivideTrap) {
  ram_word(0xFF2DFE, 0);
  rom_long(5 * 4, 0x012000);  // the game's vector-5 handler: untranslated
  mark(5, 0x33);
  ram_long(0xFF0300, 0x12345678);
  m68k_regs.d[0] = 0x33;
  m68k_regs.d[2] = 0xCAFEBABE;
  const u32 sp = m68k_regs.a[7];
  ::testing::internal::CaptureStderr();
  call_direct(func_05430c);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(miss_total, 1u);
  EXPECT_EQ(misses[0].address, 0x012000u);
  EXPECT_EQ(ram_long_at(0xFF0300), 0x12345678u);
  EXPECT_EQ(ram_word_at(0xFF0304), 38u - 1 - 5);
  EXPECT_EQ(ram(0xFF0306), 0x33);
  EXPECT_EQ(m68k_regs.d[1], 10u);  // the byte offset of the cell
  EXPECT_EQ(m68k_regs.d[2], 0xCAFEBABEu);
  EXPECT_EQ(m68k_regs.sr & 1, 0);
  // The exception frame the handler did not take down: PC after the DIVU.
  EXPECT_EQ(m68k_regs.a[7], sp - 6);
  EXPECT_EQ(glue_peek32(sp - 4), 0x054362u);
}

// ---- Pause check -----------------------------------------------------------------------

TEST_F(Joypad, PauseCheckPicksAnEnabledPadWithANewStart) {
  const struct {
    u16 flags;    // the word at $FF0032
    u8 en1, en2;  // $FF0048, $FF006E
    u8 p1[2], p2[2];
    u32 target, pushed;
    const char* what;
  } cases[] = {
      {0x0000, 1, 1, {0x80, 0x80}, {0, 0}, 0x054478, 0xFF0308, "pad 1"},
      {0x0000, 1, 1, {0x80, 0x00}, {0, 0}, 0x054560, 0, "Start held, not new"},
      {0x0000, 0, 1, {0x80, 0x80}, {0, 0}, 0x054560, 0, "pad 1 not enabled"},
      {0x0000, 0, 1, {0x80, 0x80}, {0x80, 0x80}, 0x054478, 0xFF030A, "then pad 2 can"},
      {0x0800, 1, 1, {0x80, 0x80}, {0x80, 0x80}, 0x054560, 0, "bit 3 blocks"},
      {0x0400, 1, 1, {0x80, 0x80}, {0x80, 0x80}, 0x054560, 0, "demo blocks"},
      {0x0004, 1, 1, {0x80, 0x80}, {0x80, 0x80}, 0x054560, 0, "demo ended by a pad blocks"},
      {0x0242, 1, 1, {0x80, 0x80}, {0, 0}, 0x054478, 0xFF0308, "other flags do not"},
  };
  for (const auto& c : cases) {
    SetUp();
    ram_word(0xFF0032, c.flags);
    ram(0xFF0048) = c.en1;
    ram(0xFF006E) = c.en2;
    ram(0xFF0308) = c.p1[0];
    ram(0xFF0309) = c.p1[1];
    ram(0xFF030A) = c.p2[0];
    ram(0xFF030B) = c.p2[1];
    const u32 sp = m68k_regs.a[7];
    EXPECT_EQ(run_body(func_0543f4), c.target) << c.what;
    if (c.pushed != 0) {
      EXPECT_EQ(m68k_regs.a[7], sp - 4) << c.what;
      EXPECT_EQ(ram_long_at(sp - 4), c.pushed) << c.what;
      EXPECT_EQ(stack_drop, -4) << c.what;
    } else {
      EXPECT_EQ(m68k_regs.a[7], sp) << c.what;
      EXPECT_EQ(stack_drop, 0) << c.what;
    }
  }
}

TEST_F(Joypad, WaitThenSendTheColourCommand) {
  glue_write16(0xC00004, 0x8F02);
  const u16 block[8] = {0x8174, 0x8230, 0x8407, 0x8578, 0x8900, 0x8E00, 0x8334, 0x9201};
  for (u32 i = 0; i < 8; ++i) ram_word(0xFF000A + 2 * i, block[i]);
  ram(0xFF0032) = 0x01;
  const u32 clock = cycle_clock;
  const u32 start = glue_bus_ring_index();
  call_direct(func_054458);
  EXPECT_EQ(ram(0xFF0032), 0x00);
  for (u32 i = 1; i < 8; ++i) EXPECT_EQ(machine.vdp.regs[(block[i] >> 8) & 0x1F], block[i] & 0xFF);
  EXPECT_EQ(cycle_clock - clock, 24u + 10 + 12 + 12 + 4 * 20 + 16);
  // Four long writes, each right after the long read of its two words.
  std::vector<access> want;
  for (u32 i = 0; i < 4; ++i) {
    want.push_back({0xFF000A + 4 * i, BUS_KIND_R32});
    want.push_back({0xC00004, BUS_KIND_W32});
  }
  EXPECT_EQ(accesses_since(start, 0xFF000A, 0xFF001A), want);
}

// ---- Pause loop on the game fiber ------------------------------------------------------

// The entry of the test program: interrupts and vertical interrupts on,
// then the pause check once Start is new on pad 1, then a parking loop.
u32 pause_returned = 0;
void pause_entry() {
  m68k_regs.sr = 0x2000;
  glue_write16(0xC00004, 0x8164);
  glue_write16(0xC00004, 0x8F02);
  ram(0xFF0308) = 0x80;
  ram(0xFF0309) = 0x80;
  m68k_regs.a[7] = 0x00FFFE00;
  glue_push32(0x054F36);
  call_by_address(0x0543F4);
  pause_returned = m68k_regs.a[7];
  for (;;) glue_charge(100);
}

game_spec_record fiber_spec;

TEST_F(Joypad, PauseLoopDarkensWaitsForStartAndRestores) {
  for (u32 i = 0; i < 64; ++i) ram_word(0xFF338A + 2 * i, static_cast<u16>((i * 0x0246) & 0x0EEE));
  const u8 table[8] = {0, 0, 1, 1, 2, 2, 3, 3};
  std::memcpy(&rom_image[0x054562], table, 8);
  ram(0xFF0048) = 1;
  ram(0xFF006E) = 1;
  pause_returned = 0;

  fiber_spec = spec;
  fiber_spec.entry = pause_entry;
  fiber_spec.vblank = adapter_vblank_hook;
  fiber_spec.hblank = adapter_hblank_hook;
  adapter_use(&fiber_spec, &game_profile);
  glue_miss_install();
  rom_long(0x000000, 0x00FFFE00);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(test_core_boot_game_fiber());

  auto frames = [](u32 n, u16 pad1, u16 pad2) {
    frame_input in{};
    in.pad[0] = pad1;
    in.pad[1] = pad2;
    in.connected = 3;
    for (u32 i = 0; i < n; ++i) session_tick(&in, nullptr, nullptr);
  };
  frames(3, START, 0);  // Start still held on the pausing pad
  EXPECT_EQ(pause_returned, 0u);
  // The palette is darkened through the table; its copy is kept.
  for (u32 i = 0; i < 64; ++i) {
    const u16 c = static_cast<u16>((i * 0x0246) & 0x0EEE);
    const u16 v = c >> 1;
    const u16 dark = static_cast<u16>((table[v & 7] | table[(v >> 4) & 7] << 4 | table[(v >> 8) & 7] << 8) << 1);
    ASSERT_EQ(ram_word_at(0xFF338A + 2 * i), dark) << i;
    ASSERT_EQ(ram_word_at(0xFF358E + 2 * i), c) << i;
  }
  frames(3, 0, 0);      // released, waiting for a press
  frames(2, 0, START);  // pad 2 resumes: waits for its release
  EXPECT_EQ(pause_returned, 0u);
  EXPECT_EQ(ram_long_at(0xFFFDF8), 0xFF030Au);  // the stacked pad address
  frames(2, 0, 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(game_fiber_live, 1u);
  // Back at the main loop's return address with the stack as before.
  EXPECT_EQ(pause_returned, 0x00FFFDFCu);
  for (u32 i = 0; i < 64; ++i) ASSERT_EQ(ram_word_at(0xFF338A + 2 * i), (i * 0x0246) & 0x0EEE) << i;
  adapter_use(&game_spec, &game_profile);
}

}  // namespace
