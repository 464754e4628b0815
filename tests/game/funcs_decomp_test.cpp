// The game's decompressor (literals, window references, flushes to work RAM
// and by DMA to VRAM) and the colour transition that closes a mode, run on
// synthetic streams through the real bus.
#include <string>

#include "core/m68k_regs.h"
#include "tests/game/decomp_stream.h"
#include "tests/game/link_spy.h"
#include "tests/support/game_fixture.h"

using namespace decomp_stream;
using namespace game_fixture;

namespace {

constexpr u32 WINDOW = 0xFFEF38;
constexpr u32 STREAM = 0x010000;  // packed streams are placed in ROM

// The stack at the top of work RAM, every miss logged.
struct Decomp : GameTest {
  void SetUp() override { begin({.stack = 0x00FFFFFE, .log_misses = true}); }
};

// Decompresses the stream to dest (kind 0 = work RAM, 1 = VRAM) as a call
// from another routine would, with the tail transfers to the stream's end
// dispatched through the function table.
void decompress(const std::vector<u8>& stream, u32 dest, u32 kind) {
  rom_bytes(STREAM, stream);
  m68k_regs.a[0] = STREAM;
  m68k_regs.a[1] = dest;
  m68k_regs.d[0] = kind;
  call_direct(func_0566f4);
}

// The expected output: literals as they are, references copied byte by
// byte through a 4 KiB window that starts as work RAM holds it.
struct item {
  bool literal;
  u32 value;  // the byte, or the position
  u32 count;
};
std::vector<u8> model(const std::vector<item>& items) {
  u8 window[4096];
  for (u32 i = 0; i < 4096; ++i) window[i] = ram(WINDOW + i);
  std::vector<u8> out;
  auto put = [&](u8 b) {
    window[out.size() % 4096] = b;
    out.push_back(b);
  };
  for (const item& it : items) {
    if (it.literal) {
      put(static_cast<u8>(it.value));
      continue;
    }
    u32 i = it.value - 1;
    for (u32 k = 0; k < it.count + 2; ++k, i = (i + 1) & 0xFFF) put(window[i]);
  }
  return out;
}
std::vector<u8> pack(const std::vector<item>& items) {
  packer p;
  for (const item& it : items) it.literal ? p.lit(static_cast<u8>(it.value)) : p.ref(it.value, it.count);
  return p.end();
}

TEST_F(Decomp, SmallStreamsToWorkRam) {
  struct row {
    const char* name;
    std::vector<item> items;
    std::vector<u8> want;
  };
  const row rows[] = {
      {"end only", {}, {}},
      {"two literals", {{true, 0x41, 0}, {true, 0x42, 0}}, {0x41, 0x42}},
      {"shortest reference", {{true, 0x41, 0}, {true, 0x42, 0}, {false, 1, 0}}, {0x41, 0x42, 0x41, 0x42}},
      {"overlapping reference repeats", {{true, 0x58, 0}, {false, 1, 3}}, {0x58, 0x58, 0x58, 0x58, 0x58, 0x58}},
      {"reference from the middle",
       {{true, 1, 0}, {true, 2, 0}, {true, 3, 0}, {true, 4, 0}, {false, 2, 0}},
       {1, 2, 3, 4, 2, 3}},
      {"longest reference", {{true, 0xC3, 0}, {false, 1, 15}}, std::vector<u8>(18, 0xC3)},
      {"reference wraps to the window start", {{true, 0x5A, 0}, {false, 4095, 1}}, {0x5A, 0x61, 0x62, 0x5A}},
      {"literal after a reference",
       {{true, 0xFF, 0}, {false, 1, 0}, {true, 0x00, 0}, {true, 0x80, 0}, {true, 0x01, 0}},
       {0xFF, 0xFF, 0xFF, 0x00, 0x80, 0x01}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    ram(WINDOW + 4094) = 0x61;  // left by an earlier pass
    ram(WINDOW + 4095) = 0x62;
    for (u32 i = 0; i < 64; ++i) ram(0xFF8000 + i) = 0xEE;
    EXPECT_EQ(model(r.items), r.want);
    const u32 sp = m68k_regs.a[7];
    decompress(pack(r.items), 0xFF8000, 0);
    EXPECT_EQ(m68k_regs.d[0], r.want.size());
    EXPECT_EQ(m68k_regs.a[3], 0xFF8000u + r.want.size());
    EXPECT_EQ(m68k_regs.a[7], sp);
    for (u32 i = 0; i < r.want.size(); ++i) EXPECT_EQ(ram(0xFF8000 + i), r.want[i]) << "byte " << i;
    EXPECT_EQ(ram(0xFF8000 + r.want.size()), 0xEE);  // nothing past the output
  }
}

// Cycles of the two shortest streams, with the standard charges of every
// instruction on the paths (the fields' byte shifts by a register 14 each).
TEST_F(Decomp, CyclesOfTheShortestStreams) {
  u32 clock = cycle_clock;
  u64 count = insn_count;
  decompress(packer().end(), 0xFF8000, 0);
  // set-up 52, flag 24, reference fields 114 and 58 (with the branch),
  // the empty flush 22, the BSR 18 and MOVE.L 4.
  EXPECT_EQ(cycle_clock - clock, 292u + 2 * shared_rts_cycles());
  EXPECT_EQ(insn_count - count, 10u + 3 + 14 + 7 + 3 + 2 + (shared_rts_cycles() ? 2 : 0));
  EXPECT_EQ(m68k_regs.d[0], 0u);
  EXPECT_EQ(m68k_regs.a[3], 0xFF8000u);

  SetUp();
  clock = cycle_clock;
  decompress(pack_literals({0x12, 0x34}), 0xFF8000, 0);
  // Two literals 112 each; the flush of one word 120.
  EXPECT_EQ(cycle_clock - clock, 52u + 2 * 112 + 24 + 114 + 58 + 120 + 18 + 4 + shared_rts_cycles());
  EXPECT_EQ(ram_word_at(0xFF8000), 0x1234);
}

// A full window flushes from the decoder; the end then finds it empty.
TEST_F(Decomp, FullWindowAndReferenceAcrossAFlush) {
  std::vector<item> items;
  for (u32 i = 0; i < 4096; ++i) items.push_back({true, (i * 7 + 3) & 0xFF, 0});
  decompress(pack(items), 0xFF4000, 0);
  EXPECT_EQ(m68k_regs.d[0], 4096u);
  EXPECT_EQ(m68k_regs.a[3], 0xFF5000u);
  EXPECT_EQ(m68k_regs.a[1], WINDOW);
  EXPECT_EQ(m68k_regs.d[4] & 0xFFFF, 0x1000u);
  for (u32 i = 0; i < 4096; ++i) ASSERT_EQ(ram(0xFF4000 + i), (i * 7 + 3) & 0xFF) << i;

  // 4094 literals and a reference of four bytes: the window fills after
  // two of them; the copy goes on from the next window offset.
  SetUp();
  items.resize(4094);
  items.push_back({false, 1, 2});
  const std::vector<u8> want = model(items);
  ASSERT_EQ(want.size(), 4098u);
  decompress(pack(items), 0xFF4000, 0);
  EXPECT_EQ(m68k_regs.d[0], 4098u);
  EXPECT_EQ(m68k_regs.a[3], 0xFF4000u + 4098);
  for (u32 i = 0; i < want.size(); ++i) ASSERT_EQ(ram(0xFF4000 + i), want[i]) << i;
  EXPECT_EQ(ram(0xFF4000 + 4094), ram(0xFF4000));
  EXPECT_EQ(ram(0xFF4000 + 4097), ram(0xFF4003));
}

// VRAM kind: each flush is a DMA from the window; the first one to $CFF8
// goes with the command words $4FF8 and $0083.
TEST_F(Decomp, FlushesToVramByDma) {
  glue_write16(0xC00004, 0x8F02);
  std::vector<u8> data;
  for (u32 i = 0; i < 4100; ++i) data.push_back(static_cast<u8>(i * 13 + 1));
  decompress(pack_literals(data), 0xCFF8, 1);
  EXPECT_EQ(m68k_regs.d[0], 4100u);
  EXPECT_EQ(m68k_regs.a[3], 0xCFF8u + 0x2000);
  EXPECT_EQ(m68k_regs.a[4], 0xC00004u);
  EXPECT_EQ(machine.vdp.regs[1], 0x34);
  u32 wrong = 0;
  for (u32 i = 0; i < data.size(); ++i) wrong += machine.vdp.vram[0xCFF8 + i] != data[i];
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(machine.vdp.vram[0xCFF8 + 4100], 0);
  EXPECT_EQ(work_ram[0xFFF8], 0);  // work RAM beyond the window untouched
}

// ---- Colour transition ----------------------------------------------------------

TEST_F(Decomp, TransitionSkippedByTheLeavingModesFlag) {
  ram(0xFF2E36) = 0x01;
  ram_word(0xFF2E7A, 3);
  ram_word(0xFF358E, 0xBEEF);
  const u32 sp = m68k_regs.a[7];
  u32 clock = cycle_clock;
  call_direct(func_056824);
  EXPECT_EQ(cycle_clock - clock, 20u + 10 + 16);
  EXPECT_EQ(ram_word_at(0xFF2E7A), 3);
  EXPECT_EQ(ram_word_at(0xFF358E), 0xBEEF);
  EXPECT_EQ(m68k_regs.a[7], sp);
  EXPECT_EQ(miss_total, 0u);
}

// The real colour-job routines and per-frame routine run under spies (the
// link wraps them for this program): the job queue's spy keeps the
// registers it was given, the job runner's counts the frames, and the
// per-frame routine's raises the next frame's VBlank flag while a job is
// still pending, as the vertical interrupt would.
struct job_call {
  u32 a0, d0, d1, d2, a7;
};
std::vector<job_call> job_calls;
u32 job_frames = 0;
u32 per_frame_calls = 0;
bool spies_raise_vblank = false;

// Colour i of a buffer in CRAM format (0000 BBB0 GGG0 RRR0).
u16 colour(u32 i, u32 plus) {
  const u32 r = (i + plus) & 7, g = ((i >> 3) + plus) & 7, b = (i * 3 + plus) & 7;
  return static_cast<u16>(b << 9 | g << 5 | r << 1);
}

}  // namespace

LINK_SPY(func_054e32);
LINK_SPY(func_054b4e);
LINK_SPY(func_054134);

void func_054e32_spy() {
  job_calls.push_back({m68k_regs.a[0], m68k_regs.d[0], m68k_regs.d[1], m68k_regs.d[2], m68k_regs.a[7]});
  func_054e32_real();
}
void func_054b4e_spy() {
  job_frames += 1;
  func_054b4e_real();
}
void func_054134_spy() {
  per_frame_calls += 1;
  call_direct(func_054134_real);  // with its tail transfer to $000EF6
  if (!spies_raise_vblank) return;
  if (per_frame_calls >= 100) ram_word(0xFF2E7A, 0);  // a job that never ends: stop here
  if (ram_word_at(0xFF2E7A) != 0) ram(0xFF0032) |= 1;
}

namespace {

TEST_F(Decomp, TransitionWaitsForTheColourJobsFrameByFrame) {
  ram(0xFF2E36) = 0x80;  // only bit 0 skips
  for (u32 i = 0; i < 64; ++i) ram_word(0xFF338A + 2 * i, colour(i, 0));
  ram_word(0xFF2E50, 7);
  ram_word(0xFF2E7A, 9);
  ram(0xFF0032) = 0x01;  // the VBlank flag of the first frame
  // Curve s of the fade takes intensity i to i + s + 1 (modulo 8), so the
  // buffer tells which step was the last one.
  for (u32 s = 0; s < 12; ++s) {
    rom_long(0x054C0C + 4 * s, 0x060000 + 8 * s);
    for (u32 i = 0; i < 8; ++i) rom_image[0x060000 + 8 * s + i] = static_cast<u8>((i + s + 1) & 7);
  }
  job_calls.clear();
  job_frames = per_frame_calls = 0;
  spies_raise_vblank = true;
  const u32 sp = m68k_regs.a[7];
  call_direct(func_056824);
  spies_raise_vblank = false;

  // One job counting down from step 11, one step every third frame: steps
  // 11 to 0 on frames 3 to 36, removed on frame 39. One wait, one run of
  // each routine per frame.
  EXPECT_EQ(job_frames, 39u);
  EXPECT_EQ(per_frame_calls, 39u);
  EXPECT_EQ(ram_word_at(0xFF2E50), 0);
  EXPECT_EQ(ram_word_at(0xFF2E7A), 0);
  EXPECT_EQ(ram(0xFF0032) & 1, 0);
  for (u32 i = 0; i < 64; ++i) {
    EXPECT_EQ(ram_word_at(0xFF358E + 2 * i), colour(i, 0)) << i;  // the copy the job read
    EXPECT_EQ(ram_word_at(0xFF338A + 2 * i), colour(i, 1)) << i;  // curve 0, the last step
  }
  EXPECT_EQ(m68k_regs.a[7], sp);
  ASSERT_EQ(job_calls.size(), 1u);
  EXPECT_EQ(job_calls[0].a0, 0xFF358Eu);
  EXPECT_EQ(job_calls[0].d0, 2u);
  EXPECT_EQ(job_calls[0].d1, 0u);
  EXPECT_EQ(job_calls[0].d2, 0xFFFFFFC0u);
  EXPECT_EQ(job_calls[0].a7, sp - 4);  // called with its return address pushed
  EXPECT_EQ(miss_total, 0u);
}

}  // namespace
