// The mode start-up on synthetic mode records and packed data in ROM, run
// through the real bus up to its transfer to the main loop.
#include <string>

#include "core/m68k_regs.h"
#include "tests/game/decomp_stream.h"
#include "tests/support/game_fixture.h"

using namespace decomp_stream;
using namespace game_fixture;

namespace {

constexpr u32 RECORD = 0x058000;
constexpr u32 LEVEL = 0xFF2DEA;

struct ModeStart : GameTest {
  void SetUp() override {
    begin({.stack = 0x00FFFFFE, .log_misses = true});
    for (u32 n : {3u, 12u}) rom_word(0x054FEC + 2 * n, static_cast<u16>(RECORD - (0x054FEC + 2 * n)));
    rom_word(RECORD + 0x48, 0xFFFF);  // no music
    rom_image[RECORD + 0x3F] = 0x04;  // no sound command
    ram(0xFF2E36) = 0x01;             // the mode being left skips its transition
  }
};

u32 run_mode(u32 n) {
  m68k_regs.d[0] = n;
  return run_body(func_0561ac);
}

std::vector<u8> words(std::initializer_list<u16> w) {
  std::vector<u8> v;
  for (u16 x : w) v.push_back(static_cast<u8>(x >> 8)), v.push_back(static_cast<u8>(x));
  return v;
}

// A grid of w × h cells with the header words in front.
std::vector<u8> grid(u16 w, u16 h) {
  std::vector<u8> v = words({w, h});
  for (u32 i = 0; i < static_cast<u32>(w) * h; ++i) {
    std::vector<u8> c = words({static_cast<u16>(0x0100 + i)});
    v.insert(v.end(), c.begin(), c.end());
  }
  return v;
}

std::vector<u8> bytes(u32 n, u8 seed) {
  std::vector<u8> v;
  for (u32 i = 0; i < n; ++i) v.push_back(static_cast<u8>(seed + i * 5));
  return v;
}

TEST_F(ModeStart, LoadsTheWholeRecordAndEntersTheMainLoop) {
  rom_long(RECORD + 0x00, 0x060000);
  rom_bytes(0x060000, pack_literals(grid(4, 3)));
  rom_long(RECORD + 0x04, 0x061000);
  rom_bytes(0x061000, pack_literals(bytes(32, 0x10)));
  rom_long(RECORD + 0x08, 0x062000);
  rom_bytes(0x062000, pack_literals(bytes(64, 0x80)));
  rom_long(RECORD + 0x0C, 0x063000);
  rom_bytes(0x063000, pack_literals(bytes(16, 0x40)));
  rom_long(RECORD + 0x10, 0x00012345);
  rom_long(RECORD + 0x14, 0x064000);
  rom_bytes(0x064000, pack_literals(bytes(8, 0x20)));
  for (u32 i = 0; i < 4; ++i) rom_long(RECORD + 0x1C + 4 * i, 0x050001 + i);
  rom_word(RECORD + 0x2C, 0x8005);
  rom_long(RECORD + 0x2E, 0xCAFEF00D);
  rom_long(RECORD + 0x32, 0x065000);
  rom_long(RECORD + 0x3A, 0x070000);
  rom_image[RECORD + 0x3F] = 0x05;

  ram_word(0xFF002C, 9);
  ram(0xFF00A7) = 0x77;
  ram(0xFF00A8) = 0x55;
  ram(0xFF8000) = 0x55;
  ram(0xFFFF37) = 0x55;
  ram(0xFFFF38) = 0x66;
  ram(0xFF0032) = 0xFF;
  ram_long(0xFF0034, 0x12345678);
  ram_word(0xFF0048, 0xAAAA);
  ram(0xFF009E) = 1;
  std::memset(machine.vdp.vram, 0x55, sizeof(machine.vdp.vram));
  for (auto& c : machine.vdp.cram) c = 0x0EEE;
  for (auto& v : machine.vdp.vsram) v = 0x0123;

  const u32 sp = m68k_regs.a[7];
  EXPECT_EQ(run_mode(3), 0x054EB4u);
  EXPECT_EQ(m68k_regs.a[7], sp);

  // Mode numbers and the game's flags.
  EXPECT_EQ(ram_word_at(0xFF002E), 9);
  EXPECT_EQ(ram_word_at(0xFF002C), 3);
  EXPECT_EQ(ram_word_at(0xFF0030), 3);
  EXPECT_EQ(ram(0xFF0032), 0x8C);
  EXPECT_EQ(ram_long_at(0xFF0034), 0u);
  EXPECT_EQ(ram_word_at(0xFF0048), 0);
  EXPECT_EQ(ram(0xFF0067), 0xFF);
  EXPECT_EQ(ram(0xFF0090), 0xFF);
  EXPECT_EQ(ram(0xFF009E), 1);  // only mode 12 asks for the key pair dispatch
  EXPECT_EQ(ram(0xFF00A7), 0x77);
  EXPECT_EQ(ram(0xFF00A8), 0);
  EXPECT_EQ(ram(0xFF8000), 0);
  EXPECT_EQ(ram(0xFFFF37), 0);
  EXPECT_EQ(ram(0xFFFF38), 0x66);
  EXPECT_EQ(ram_word_at(0xFF0318), 4);
  EXPECT_EQ(ram_long_at(0xFF031C), 64u);
  EXPECT_EQ(ram_word_at(0xFF030C), 0x9180);

  // The level record.
  EXPECT_EQ(ram_word_at(0xFF2E06), 0x0038);
  for (u32 i = 0; i < 4; ++i) EXPECT_EQ(ram_long_at(0xFF2E1C + 4 * i), 0x050001 + i);
  EXPECT_EQ(ram_long_at(0xFF2E32), 0xCAFEF00Du);
  EXPECT_EQ(ram_word_at(0xFF2E36), 0x0005);
  EXPECT_EQ(ram_long_at(0xFF2E14), 0x00012345u);
  EXPECT_EQ(ram_long_at(0xFF2E08), 0xFF3694u);
  for (u32 i = 0; i < 16; ++i) EXPECT_EQ(ram(0xFF3694 + i), static_cast<u8>(0x40 + i * 5));
  EXPECT_EQ(ram_long_at(0xFF2E10), 0xFF36A8u);
  EXPECT_EQ(ram_word_at(0xFF36A4), 0);  // the header words replaced with 0
  EXPECT_EQ(ram_word_at(0xFF36A6), 0);
  EXPECT_EQ(ram_word_at(0xFF36A8), 0x0100);
  EXPECT_EQ(ram_word_at(0xFF2E2C), 24);
  EXPECT_EQ(ram_word_at(0xFF2E2E), 4);
  EXPECT_EQ(ram_word_at(0xFF2E30), 3);
  EXPECT_EQ(ram_word_at(0xFF2DF8), 0xFF00);  // (4 - 20) * 16
  EXPECT_EQ(ram_word_at(0xFF2DFC), 0xFF50);  // (3 - 14) * 16
  EXPECT_EQ(ram_word_at(0xFF2DFE), 8);
  EXPECT_EQ(ram_word_at(0xFF2E00), 176);
  EXPECT_EQ(ram_long_at(0xFF2E18), 0xFF36C0u);
  EXPECT_EQ(ram_word_at(0xFF36C0), 0x36A8);
  EXPECT_EQ(ram_word_at(0xFF36C2), 0x36B0);
  EXPECT_EQ(ram_word_at(0xFF36C4), 0x36B8);
  EXPECT_EQ(ram_long_at(0xFF2E0C), 0xFF36C6u);
  EXPECT_EQ(ram(0xFF36C6), 0x20);
  EXPECT_EQ(ram_long_at(0xFF2E4C), 0xFF36CEu);
  EXPECT_EQ(ram_word_at(0xFF2E38), 0);
  EXPECT_EQ(ram_word_at(0xFF2E3A), 0);
  // What the grid routine was given.
  EXPECT_EQ(ram_long_at(0xFF00B0), 0xFF36A8u);
  EXPECT_EQ(ram_long_at(0xFF00B4), 0xFF36C6u);
  EXPECT_EQ(ram_long_at(0xFF00B8), 0x00012345u);
  EXPECT_EQ(ram_long_at(0xFF00BC), 0xFF36C0u);

  // The VDP: swapped plane tables, register 11 from the record, display on;
  // memories cleared except for the two tile loads.
  EXPECT_EQ(machine.vdp.regs[1], 0x74);
  EXPECT_EQ(machine.vdp.regs[2], 0x30);
  EXPECT_EQ(machine.vdp.regs[4], 0x07);
  EXPECT_EQ(machine.vdp.regs[11], 0x05);
  EXPECT_EQ(machine.vdp.regs[12], 0x81);
  EXPECT_EQ(machine.vdp.regs[15], 0x02);
  u32 stray = 0;
  for (u32 a = 0; a < 0x10000; ++a) {
    u8 want = 0;
    if (a >= 0xCFF8 && a < 0xCFF8 + 32) want = static_cast<u8>(0x10 + (a - 0xCFF8) * 5);
    if (a >= 0x0680 && a < 0x0680 + 64) want = static_cast<u8>(0x80 + (a - 0x0680) * 5);
    stray += machine.vdp.vram[a] != want;
  }
  EXPECT_EQ(stray, 0u);
  for (u16 c : machine.vdp.cram) EXPECT_EQ(c, 0);
  for (u32 i = 0; i < 40; ++i) EXPECT_EQ(machine.vdp.vsram[i], 0);

  // The mode's routine by address, and the colour job when it is a stand-in.
  auto routine = misses_at(0x070000);
  ASSERT_EQ(routine.size(), 1u);
  EXPECT_EQ(routine[0]->d[0], 0u);
  EXPECT_EQ(routine[0]->a[5], RECORD);
  EXPECT_EQ(routine[0]->a[6], LEVEL);
  if (func_table_find(0x054E32) == nullptr) {
    auto job = misses_at(0x054E32);
    ASSERT_EQ(job.size(), 1u);
    EXPECT_EQ(job[0]->a[0], 0x065000u);
    EXPECT_EQ(job[0]->d[1], 0u);
    EXPECT_EQ(job[0]->d[2], 64u);
  }
}

TEST_F(ModeStart, ModeTwelveAsksForTheKeyPairDispatchFirst) {
  ram(0xFF009E) = 1;  // a first key without a second: both are cleared
  EXPECT_EQ(run_mode(12), 0x054EB4u);
  EXPECT_EQ(ram(0xFF009E), 0);
  EXPECT_EQ(ram_word_at(0xFF002C), 12);
  EXPECT_EQ(ram_word_at(0xFF0030), 0);  // the record does not ask for the copy
}

// No grid: no row table and no block-record table; a tile table with bit 31
// set is used in place; flag bit 7 moves the first tiles to $BFF8.
TEST_F(ModeStart, RecordWithoutGridAndWithATableInPlace) {
  rom_long(RECORD + 0x0C, 0x80063000);
  rom_long(RECORD + 0x14, 0x064000);
  rom_bytes(0x064000, pack_literals(bytes(8, 0x20)));
  rom_long(RECORD + 0x04, 0x061000);
  rom_bytes(0x061000, pack_literals(bytes(4, 0x10)));
  rom_long(RECORD + 0x08, 0x062000);
  rom_bytes(0x062000, pack_literals(bytes(4, 0x80)));
  rom_long(RECORD + 0x32, 0x065000);
  rom_long(RECORD + 0x36, 0x066000);
  rom_image[RECORD + 0x3E] = 0x80;
  EXPECT_EQ(run_mode(3), 0x054EB4u);
  EXPECT_EQ(ram_long_at(0xFF2E08), 0x00063000u);
  EXPECT_EQ(ram_long_at(0xFF2E10), 0xFF3698u);
  EXPECT_EQ(ram_long_at(0xFF2E18), 0u);
  EXPECT_EQ(ram_long_at(0xFF2E0C), 0u);
  EXPECT_EQ(ram_long_at(0xFF2E4C), 0u);
  EXPECT_EQ(ram_word_at(0xFF2E2E), 0);
  EXPECT_EQ(ram(0xFF3694), 0);
  EXPECT_EQ(ram_word_at(0xFF030C), 0x8180);
  EXPECT_EQ(ram_long_at(0xFF031C), 0u);
  EXPECT_EQ(machine.vdp.vram[0xBFF8], 0x10);
  EXPECT_EQ(machine.vdp.vram[0xCFF8], 0);
  EXPECT_EQ(machine.vdp.vram[0x0680], 0x80);
  EXPECT_EQ(machine.vdp.regs[2], 0x38);
  EXPECT_EQ(machine.vdp.regs[4], 0x06);
  if (func_table_find(0x054E32) == nullptr) {
    auto jobs = misses_at(0x054E32);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]->a[0], 0x066000u);
    EXPECT_EQ(jobs[0]->d[1], 32u);
    EXPECT_EQ(jobs[0]->d[2], 32u);
    EXPECT_EQ(jobs[1]->a[0], 0x065000u);
    EXPECT_EQ(jobs[1]->d[1], 0u);
    EXPECT_EQ(jobs[1]->d[2], 32u);
  }
}

// Flag bit 6: the start position from the grid search for the first block
// marked with the word at $FF0318 (4), the camera 80 pixels up and left of
// it within the level's limits.
TEST_F(ModeStart, StartPositionAndCamera) {
  rom_image[RECORD + 0x3E] = 0x40;
  rom_long(RECORD + 0x00, 0x060000);
  rom_long(RECORD + 0x14, 0x064000);
  // Block records of four bytes, the marker in the third: block 1 carries
  // 4, block 2 carries 5, which the search must pass over. A cell word of
  // 8k names block k.
  rom_bytes(0x064000, pack_literals({0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 5, 0}));
  struct cell {
    i32 col, row;  // the cell of block 1; -1: none
    u16 x, y, cam_x, cam_y;
  };
  const cell cells[] = {
      {-1, 0, 80, 80, 0, 0},         // none found: cell (5, 5)
      {10, 3, 160, 48, 80, 0},       // y below 0 raised to 0
      {30, 25, 480, 400, 320, 256},  // lowered to the upper limits
  };
  for (const cell& c : cells) {
    SCOPED_TRACE(c.col);
    std::vector<u8> g = words({40, 30});
    for (i32 row = 0; row < 30; ++row) {
      for (i32 col = 0; col < 40; ++col) {
        u16 w = 0;
        if (row == 0 && col == 0) w = 16;  // block 2 ahead of any marked cell
        if (row == c.row && col == c.col) w = 8;
        g.push_back(static_cast<u8>(w >> 8));
        g.push_back(static_cast<u8>(w));
      }
    }
    rom_bytes(0x060000, pack_literals(g));
    ram(0xFF2E36) = 0x01;  // the previous run's mode skips the transition too
    miss_total = 0;
    EXPECT_EQ(run_mode(3), 0x054EB4u);
    EXPECT_EQ(ram_word_at(0xFF0314), c.x);
    EXPECT_EQ(ram_word_at(0xFF0316), c.y);
    EXPECT_EQ(ram_word_at(0xFF2DEA), c.cam_x);
    EXPECT_EQ(ram_word_at(0xFF2DEE), c.cam_x);
    EXPECT_EQ(ram_word_at(0xFF2DEC), c.cam_y);
    EXPECT_EQ(ram_word_at(0xFF2DF0), c.cam_y);
    EXPECT_EQ(ram_word_at(0xFF2E38), 0);
    EXPECT_EQ(ram_word_at(0xFF2E3A), 0);
    EXPECT_EQ(machine.vdp.regs[1], 0x74);
    // What the search kept of its one run: the marker it was given and the
    // cell after the one it found.
    if (c.col >= 0) {
      EXPECT_EQ(ram(0xFF0306), 4);
      EXPECT_EQ(ram_long_at(0xFF0300), ram_long_at(0xFF2E10) + 2 * static_cast<u32>(c.row * 40 + c.col) + 2);
    } else {
      EXPECT_EQ(ram(0xFF0306), 0);
    }
    EXPECT_EQ(miss_total, 0u);
  }
}

// A block-record table that reaches $FFFED4 is reported through $053322 and
// TRAP #0, whose handler finds the long $0566D4 above its frame; the routine
// then clears and drops that long and goes on.
TEST_F(ModeStart, OversizedBlockTableRaisesTrapZero) {
  rom_long(RECORD + 0x0C, 0x80063000);
  rom_long(RECORD + 0x00, 0x060000);
  rom_bytes(0x060000, pack_literals(grid(4, 3)));
  rom_long(RECORD + 0x14, 0x064000);
  packer big;
  big.lit(0);
  for (u32 i = 0; i < 3015; ++i) big.ref(1, 15);  // 51,256 zero bytes
  rom_bytes(0x064000, big.end());
  rom_long(0x80, 0x07B000);  // the TRAP #0 vector
  static u32 marker = 0;
  marker = 0;
  stand_in[0x07B000] = [] {
    marker = ram_long_at(m68k_regs.a[7] + 6);  // above the exception frame
    m68k_regs.sr = ram_word_at(m68k_regs.a[7]);
    m68k_regs.pc = ram_long_at(m68k_regs.a[7] + 2);
    m68k_regs.a[7] += 6;
    *unwind_ptr = 1;  // its RTE
  };
  const u32 sp = m68k_regs.a[7];
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_mode(3), 0x054EB4u);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[TRAP] vec=32 return=0564EE"), std::string::npos) << err;
  EXPECT_EQ(ram_long_at(0xFF2E0C), 0xFF36B6u);
  EXPECT_EQ(ram_long_at(0xFF2E4C), 0xFFFEEEu);
  if (func_table_find(0x053322) == nullptr) {
    auto report = misses_at(0x053322);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0]->a[7], sp - 16);  // D0, A0 and A1 saved, then the return address
  }
  EXPECT_EQ(marker, 0x000566D4u);
  EXPECT_EQ(m68k_regs.a[7], sp);
  EXPECT_EQ(unwind_count_main, 0);
}

}  // namespace
