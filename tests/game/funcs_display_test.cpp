// The display routines run on a synthetic level (grid, block tables, row
// table) and animation list through the real bus and VDP: where the name
// table words land (margins, the single wrap of a cell row), the objects
// the drawn blocks spawn once, the full redraw's rows, the first line's
// scroll values, and the DMA commands the animation step queues.
#include <gtest/gtest.h>

#include <cstring>

#include "core/m68k_regs.h"
#include "tests/support/game_fixture.h"

using namespace game_fixture;

namespace {

// The level: 30 grid rows of 64 blocks at $FF8000; block j of row R has the
// cell word 8 * (64R + j). The block-tile table in ROM gives each block the
// four name-table words 4b + corner (b = cell / 8); the block records live
// in work RAM.
constexpr u32 GRID = 0xFF8000, ROW_BYTES = 128, TILES = 0x100000, RECORDS = 0xFF0800, ROWS = 0xFF7000;
u16 cell_of(u32 row, u32 col) { return static_cast<u16>(8 * (64 * row + col)); }

struct Display : GameTest {
  void SetUp() override {
    begin({});
    std::memset(machine.vdp.vram, 0x55, sizeof(machine.vdp.vram));
    for (u32 r = 0; r < 30; ++r) {
      ram_word(ROWS + 2 * r, static_cast<u16>(GRID + ROW_BYTES * r));
      for (u32 c = 0; c < 64; ++c) ram_word(GRID + ROW_BYTES * r + 2 * c, cell_of(r, c));
    }
    for (u32 b = 0; b < 30 * 64; ++b)
      for (u32 k = 0; k < 4; ++k) rom_word(TILES + 8 * b + 2 * k, static_cast<u16>(4 * b + k));
    ram_long(0xFF2E08, TILES);
    ram_long(0xFF2E0C, RECORDS);
    ram_long(0xFF2E18, ROWS);
    ram_word(0xFF2DF6, 0);       // lower x limit
    ram_word(0xFF2DF8, 0x0800);  // upper x limit
    ram_word(0xFF2DFA, 0);       // lower y limit
    ram_word(0xFF2DFC, 0x0400);  // upper y limit
    ram_word(0xFF0640, 55);      // the object table is full: a spawn returns at once
  }
};

// Name-table cells of grid row R drawn from pixel column p with n blocks:
// block i lands at cell column (p / 8 + 2i) mod 64 of cell rows 2R and 2R + 1.
void expect_row(u32 row, u32 p, u32 n, const char* what) {
  const u32 r = (2 * row) & 0x3F;
  for (u32 i = 0; i < n; ++i) {
    const u32 col = (p / 8 + 2 * i) & 0x3F;
    const u32 b = cell_of(row, p / 16 + i) / 8;
    const u32 top = 0xE000 + r * 128 + 2 * col, bottom = top + 128;
    ASSERT_EQ(vram_word(top), 4 * b) << what << " block " << i;
    ASSERT_EQ(vram_word(top + 2), 4 * b + 1) << what << " block " << i;
    ASSERT_EQ(vram_word(bottom), 4 * b + 2) << what << " block " << i;
    ASSERT_EQ(vram_word(bottom + 2), 4 * b + 3) << what << " block " << i;
  }
  // The cells after the last block are untouched.
  const u32 col = (p / 8 + 2 * n) & 0x3F;
  if (2 * n < 64) {
    EXPECT_EQ(vram_word(0xE000 + r * 128 + 2 * col), 0x5555) << what;
  }
}

void draw_row(u32 row) {
  m68k_regs.a[1] = 0x00FF2DEA;
  m68k_regs.d[0] = 0x00FF0000 | ((GRID + ROW_BYTES * row) & 0xFFFF);
  m68k_regs.d[1] = 2 * row;
  ram_word(0xFF0318, static_cast<u16>(row + 1));
  call_direct(func_052fae);
}

TEST_F(Display, RowMarginsAndTheSingleWrap) {
  const struct {
    u16 camera_x, lower, upper;
    u32 p, n;
    const char* what;
  } cases[] = {
      {0x0140, 0, 0x0800, 0x0100, 28, "open level, wraps after column 63"},
      {0x0147, 0, 0x0800, 0x0100, 28, "camera x rounded down to 16"},
      {0x0220, 0, 0x0800, 0x01E0, 28, "start column 60"},
      {0x0160, 0x0140, 0x0800, 0x0140, 26, "near the lower limit: narrower by 32"},
      {0x0140, 0, 0x0140, 0x0100, 24, "near the upper limit"},
  };
  for (const auto& c : cases) {
    SetUp();
    ram_word(0xFF2DEE, c.camera_x);
    ram_word(0xFF2DF6, c.lower);
    ram_word(0xFF2DF8, c.upper);
    const u32 sp = m68k_regs.a[7];
    draw_row(5);
    expect_row(5, c.p, c.n, c.what);
    EXPECT_EQ(ram_word_at(0xFF031C), c.p) << c.what;
    EXPECT_EQ(m68k_regs.d[5] & 0xFFFF, 0xFFFFu) << c.what;
    EXPECT_EQ(m68k_regs.a[0], 0x8000u) << c.what;
    EXPECT_EQ(m68k_regs.a[7], sp) << c.what;
    EXPECT_EQ(machine.vdp.regs[15], 2) << c.what;
  }
}

TEST_F(Display, BlocksSpawnTheirObjectsOnce) {
  ram_word(0xFF2DEE, 0x0140);  // blocks 16..43 of the row
  const u32 row = 3, last = 43;
  auto record = [&](u32 col) { return RECORDS + cell_of(row, col) / 2; };
  ram_word(record(20) + 2, 0x0700);    // marker only: spawns nothing
  ram_word(record(last) + 2, 0x0312);  // marker 3, object type $12

  u32 clock = cycle_clock;
  draw_row(row);
  const u32 first = cycle_clock - clock;
  EXPECT_EQ(ram_word_at(record(last) + 2), 0x0300);  // the type byte is cleared
  EXPECT_EQ(ram_word_at(record(20) + 2), 0x0700);
  // The spawn's arguments, left in the registers by the last block.
  EXPECT_EQ(m68k_regs.d[0], 0x12u);
  EXPECT_EQ(m68k_regs.d[1] & 0xFFFF, 16u * last);
  EXPECT_EQ(m68k_regs.d[2] & 0xFFFF, 16u * (row + 1));
  EXPECT_EQ(m68k_regs.d[4], cell_of(row, last) / 2u);  // saved around the call
  EXPECT_EQ(m68k_regs.a[0], 0x8000u);

  clock = cycle_clock;
  draw_row(row);
  const u32 second = cycle_clock - clock;
  // The spawn path: CLR.B, MOVE.W, MOVE.W, LSL.W, MOVE.L, JSR with the
  // callee's full-table return (CMPI, BLT, MOVEQ, RTS), MOVE.L, MOVEA.L.
  EXPECT_EQ(first - second, 18u + 4 + 16 + 14 + 12 + 20 + (20 + 10 + 4 + 16) + 12 + 12);
  expect_row(row, 0x100, 28, "second draw");
}

TEST_F(Display, ASpawnedObjectLeavesTheRestOfTheRowIntact) {
  // Room in the object table: the creation runs in full and must hand back
  // the row pointers it was called with.
  ram_word(0xFF0640, 0);
  const u32 d = 0x060000;
  ram_word(0xFF2DEE, 0x0140);  // blocks 16..43 of the row
  rom_word(0x0593D4 + 4 * 0x12, static_cast<u16>(d >> 16));
  rom_word(0x0593D4 + 4 * 0x12 + 2, static_cast<u16>(d));
  rom_word(d + 0x08, static_cast<u16>((d + 0x40) >> 16));
  rom_word(d + 0x0A, static_cast<u16>(d + 0x40));
  rom_word(d + 0x40, 4);  // first long at B + 4
  rom_word(d + 0x44, 0x0007);
  rom_image[d + 0x19] = 0x10;  // no video-memory units
  const u32 row = 3;
  ram_word(RECORDS + cell_of(row, 20) / 2 + 2, 0x0312);  // block 20 spawns type $12
  draw_row(row);
  EXPECT_EQ(ram_word_at(0xFF0640), 1u);
  EXPECT_EQ(ram_long_at(0xFF0642), 0x00070000u);  // the object was created
  expect_row(row, 0x100, 28, "cells after the spawning block");
}

TEST_F(Display, FullRedrawDrawsTheVisibleRows) {
  const struct {
    u16 y, bottom;
    u32 first, count;
  } cases[] = {{10 * 16, 28 * 16, 6, 22}, {1 * 16 + 5, 28 * 16, 0, 19}, {12 * 16, 14 * 16, 8, 20}};
  for (const auto& c : cases) {
    SetUp();
    ram_word(0xFF2DFC, c.bottom);
    ram_word(0xFF2DF0, c.y);
    ram_word(0xFF2DEE, 0x0140);
    machine.vdp.regs[1] = 0;
    m68k_regs.d[1] = 0x11111111;
    const u32 sp = m68k_regs.a[7];
    call_direct(func_053276);
    EXPECT_EQ(machine.vdp.regs[1], 0x74);
    for (u32 r = c.first; r < c.first + c.count; ++r) expect_row(r, 0x100, 28, "redraw");
    if (c.first > 0) {
      EXPECT_EQ(vram_word(0xE000 + 2 * (c.first - 1) * 128 + 0x40), 0x5555) << c.y;
    }
    EXPECT_EQ(vram_word(0xE000 + 2 * (c.first + c.count) * 128 + 0x40), 0x5555) << c.y;
    EXPECT_EQ(ram_word_at(0xFF0318), c.first + c.count);
    EXPECT_EQ(ram_word_at(0xFF031C), 0x0100);
    EXPECT_EQ(m68k_regs.d[2] & 0xFFFF, 0xFFFFu);
    EXPECT_EQ(m68k_regs.d[1] & 0xFFFF, c.first + c.count);  // restored, then stepped
    EXPECT_EQ(m68k_regs.a[1], 0x00FF2DEAu);
    EXPECT_EQ(m68k_regs.a[7], sp);
  }
}

TEST_F(Display, FirstLineScrollValues) {
  glue_write16(0xC00004, 0x8F02);
  ram_word(0xFF2DEE, 0x0123);
  ram_word(0xFF2DF0, 0x0045);
  ram_word(0xFF2DF2, 0x0067);
  ram_word(0xFF2DF4, 0x0089);
  const u64 insns = insn_count;
  const u32 clock = cycle_clock;
  call_direct(func_053322);
  EXPECT_EQ(vram_word(0), 0xFEDD);  // plane A negated
  EXPECT_EQ(vram_word(2), 0x0067);
  EXPECT_EQ(machine.vdp.vsram[0], 0x0045);
  EXPECT_EQ(machine.vdp.vsram[1], 0x0089);
  EXPECT_EQ(insn_count - insns, 9u);
  EXPECT_EQ(cycle_clock - clock, 28u + 16 + 4 + 16 + 28 + 28 + 28 + 28 + 16);
}

// ---- Animations ---------------------------------------------------------------------

constexpr u32 LIST = 0xFF331E, QUEUE = 0xFF2EAC;
constexpr u32 SCRIPT_A = 0xFF5000, SCRIPT_B = 0xFF5100, FRAMES = 0xFF5200, SOURCE = 0x00123456;

// A script of three frames; frame f copies $80 bytes from SOURCE + $100f + $20
// to VRAM $C000 + $40f.
void put_script(u32 at, u8 duration, u8 frames_and_flag) {
  ram_long(at, FRAMES);
  ram_long(at + 4, SOURCE);
  ram(at + 8) = duration;
  ram(at + 9) = frames_and_flag;
  for (u32 f = 0; f < 3; ++f) {
    ram_word(FRAMES + 6 * f, static_cast<u16>(0x100 * f + 0x20));
    ram_word(FRAMES + 6 * f + 2, static_cast<u16>(0xC000 + 0x40 * f));
    ram_word(FRAMES + 6 * f + 4, 0x80);
  }
}
void put_entry(u32 slot, u32 script, u8 timer, u8 index) {
  ram_long(LIST + 2 + 6 * slot, script);
  ram(LIST + 2 + 6 * slot + 4) = timer;
  ram(LIST + 2 + 6 * slot + 5) = index;
}
void expect_command(u32 n, u32 frame) {
  const u32 src = (SOURCE + 0x100 * frame + 0x20) / 2, dest = 0xC000 + 0x40 * frame;
  const u16 want[8] = {0x8174,
                       0x9340,
                       0x9400,
                       static_cast<u16>(0x9500 | (src & 0xFF)),
                       static_cast<u16>(0x9600 | ((src >> 8) & 0xFF)),
                       static_cast<u16>(0x9700 | ((src >> 16) & 0xFF)),
                       static_cast<u16>((dest & 0x7FFF) | 0x4000),
                       static_cast<u16>((dest >> 14) | 0x80)};
  for (u32 w = 0; w < 8; ++w) EXPECT_EQ(ram_word_at(QUEUE + 2 + 16 * n + 2 * w), want[w]) << n << " word " << w;
}

TEST_F(Display, LoopingAndPlayOnceAnimations) {
  // Looping: frames 0, 1, 2, 0, 1, 2; the index reads 1, 2, 3, 1, 2, 3.
  put_script(SCRIPT_A, 1, 3);
  ram_word(LIST, 1);
  put_entry(0, SCRIPT_A, 1, 0);
  const u32 frames[6] = {0, 1, 2, 0, 1, 2};
  for (u32 step = 0; step < 6; ++step) {
    call_direct(func_053700);
    EXPECT_EQ(ram(LIST + 2 + 5), frames[step] + 1) << step;
    EXPECT_EQ(ram(LIST + 2 + 4), 1) << step;  // reloaded
  }
  ASSERT_EQ(ram_word_at(QUEUE), 6);
  for (u32 step = 0; step < 6; ++step) expect_command(step, frames[step]);

  // Play-once: three frames, removed at the fourth step without queueing.
  SetUp();
  put_script(SCRIPT_A, 1, 0x83);
  ram_word(LIST, 1);
  put_entry(0, SCRIPT_A, 1, 0);
  for (u32 step = 0; step < 4; ++step) call_direct(func_053700);
  EXPECT_EQ(ram_word_at(QUEUE), 3);
  for (u32 f = 0; f < 3; ++f) expect_command(f, f);
  EXPECT_EQ(ram_word_at(LIST), 0);
}

TEST_F(Display, TimersCountDownAndARemovalSkipsTheNextEntry) {
  put_script(SCRIPT_A, 1, 0x83);
  put_script(SCRIPT_B, 4, 3);
  ram_word(LIST, 2);
  put_entry(0, SCRIPT_A, 1, 3);  // past its last frame: removed now
  put_entry(1, SCRIPT_B, 2, 0);
  const u32 sp = m68k_regs.a[7];
  call_direct(func_053700);
  EXPECT_EQ(ram_word_at(LIST), 1);
  EXPECT_EQ(ram_word_at(QUEUE), 0);
  // B moved into slot 0 and was not stepped; its stale copy behind the end
  // was visited once.
  EXPECT_EQ(ram_long_at(LIST + 2), SCRIPT_B);
  EXPECT_EQ(ram(LIST + 2 + 4), 2);
  EXPECT_EQ(ram_long_at(LIST + 8), SCRIPT_B);
  EXPECT_EQ(ram(LIST + 8 + 4), 1);
  EXPECT_EQ(m68k_regs.a[7], sp);

  // The next call steps B: its timer reaches 0, it is reloaded from +8 and
  // frame 0 is queued.
  ram(LIST + 2 + 4) = 1;
  call_direct(func_053700);
  EXPECT_EQ(ram(LIST + 2 + 4), 4);
  EXPECT_EQ(ram(LIST + 2 + 5), 1);
  ASSERT_EQ(ram_word_at(QUEUE), 1);
  expect_command(0, 0);

  // An empty list queues nothing.
  ram_word(LIST, 0);
  const u32 clock = cycle_clock;
  call_direct(func_053700);
  EXPECT_EQ(ram_word_at(QUEUE), 1);
  EXPECT_EQ(cycle_clock - clock, 12u + 8 + 10 + 16);
}

TEST_F(Display, RemoveOneAnimation) {
  ram_word(LIST, 3);
  put_entry(0, 0x00010000, 1, 1);
  put_entry(1, 0x00020000, 2, 2);
  put_entry(2, 0x00030000, 3, 3);
  m68k_regs.a[0] = 0x00020000;
  call_direct(func_0536ce);
  EXPECT_EQ(ram_word_at(LIST), 2);
  EXPECT_EQ(ram_long_at(LIST + 2), 0x00010000u);
  EXPECT_EQ(ram_long_at(LIST + 8), 0x00030000u);
  EXPECT_EQ(ram_word_at(LIST + 8 + 4), 0x0303);
  EXPECT_EQ(ram_long_at(LIST + 14), 0x00030000u);  // the former last slot keeps its contents
  EXPECT_EQ(m68k_regs.d[1], 0x00020000u);

  // A key not in the list, and an empty list, change nothing.
  for (u16 count : {u16{2}, u16{0}}) {
    ram_word(LIST, count);
    u8 before[20];
    std::memcpy(before, &ram(LIST), sizeof before);
    m68k_regs.a[0] = 0x00040000;
    call_direct(func_0536ce);
    EXPECT_EQ(std::memcmp(before, &ram(LIST), sizeof before), 0) << count;
  }
}

}  // namespace
