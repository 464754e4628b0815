// The object list rebuild, hit boxes and overlap test, graphics upload
// queue, preload table and map routines, run on synthetic work RAM and ROM
// data through the real bus.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/dispatch.h"
#include "core/glue_bus.h"
#include "core/m68k_regs.h"
#include "tests/game/block1_helpers.h"

namespace {

using namespace block1_helpers;

struct Lists : Block1 {};

std::vector<u32> words_at(u32 a) {
  std::vector<u32> out;
  while (g16(a) != 0) {
    out.push_back(g16(a) | 0xFF0000);
    a += 2;
  }
  return out;
}

void list_of(u32 a, std::initializer_list<u32> recs) {
  for (u32 r : recs) {
    p16(a, r & 0xFFFF);
    a += 2;
  }
  p16(a, 0);
}

TEST_F(Lists, RebuildGroupsByClassWithChildrenBehindParents) {
  // slot: class, attached parent slot (-1 none)
  struct Obj {
    i16 cls;
    int parent;
  };
  const Obj objs[] = {{0, -1}, {3, -1}, {2, -1}, {-4, -1}, {1, -1}, {7, -1}, {3, 1}, {3, 1}, {0, -1}, {2, 9}, {3, 11}};
  // Slot 9 is free (not counted), slot 11 does not exist: object 10's
  // parent is not listed and it goes first in its class group.
  u32 live = 0;
  for (u32 i = 0; i < 11; ++i) {
    if (i == 9) continue;
    p32(rec(i), 0x1000 + i);
    p16(rec(i) + 0x9E, static_cast<u16>(objs[i].cls));
    if (objs[i].parent >= 0) {
      p8(rec(i) + 0x0F, 0x20);
      p16(rec(i) + 0x76, rec(objs[i].parent) & 0xFFFF);
    }
    ++live;
  }
  p16(0xFF0640, static_cast<u16>(live));
  p8(0xFF0032, 0x20);
  call_by_address(0x050240);
  const std::vector<u32> want = {rec(10), rec(1), rec(7), rec(6), rec(5), rec(2), rec(3), rec(4), rec(0), rec(8)};
  EXPECT_EQ(words_at(0xFF2BBA), want);
  EXPECT_EQ(g8(0xFF0032), 0u);

  // With the bit clear nothing moves.
  RamSnapshot before;
  call_by_address(0x050240);
  EXPECT_TRUE(before.same());
}

TEST_F(Lists, AttachedObjectWithoutListedParentGoesFirst) {
  p16(0xFF0640, 3);
  for (u32 i = 0; i < 3; ++i) {
    p32(rec(i), 1);
    p16(rec(i) + 0x9E, 2);
  }
  p8(rec(2) + 0x0F, 0x20);
  p16(rec(2) + 0x76, 0x1234);
  p8(0xFF0032, 0x20);
  call_by_address(0x050240);
  EXPECT_EQ(words_at(0xFF2BBA), (std::vector<u32>{rec(2), rec(0), rec(1)}));
}

TEST_F(Lists, RebuildLeavesTheParentRegisterAloneWithoutAttachedObjects) {
  p16(0xFF0640, 2);
  for (u32 i = 0; i < 2; ++i) {
    p32(rec(i), 1);
    p16(rec(i) + 0x9E, static_cast<u16>(i));
  }
  p8(0xFF0032, 0x20);
  m68k_regs.d[6] = 0x66666666;
  m68k_regs.d[7] = 0x77777777;
  m68k_regs.a[6] = 0x00AAAAAA;
  call_by_address(0x050240);
  EXPECT_EQ(words_at(0xFF2BBA), (std::vector<u32>{rec(1), rec(0)}));
  // The record count runs down in D7 and the merge reads through A6; D6
  // only takes a parent word when an attached object is placed.
  EXPECT_EQ(m68k_regs.d[6], 0x66666666u);
  EXPECT_EQ(m68k_regs.d[7], 0x77770000u);
  EXPECT_EQ(m68k_regs.a[6], 0xFF2D7Cu);
}

// Box helpers: left, right, top, bottom.
void box(u32 r, u32 off, i16 l, i16 rt, i16 t, i16 b) {
  p16(r + off, static_cast<u16>(l));
  p16(r + off + 2, static_cast<u16>(rt));
  p16(r + off + 4, static_cast<u16>(t));
  p16(r + off + 6, static_cast<u16>(b));
}

TEST_F(Lists, BoxesMoveWithTheirObjects) {
  const u32 a = rec(0), b = rec(1), none = rec(2);
  p8(a + 0x0E, 0x41);
  p16(a + 0x12, 100);
  p16(a + 0x14, 50);
  p16(a + 0x32, 103);
  p16(a + 0x34, 45);
  box(a, 0x22, 0, 10, 0, 10);
  box(a, 0x2A, 20, 30, 20, 30);
  p8(b + 0x0E, 0x01);
  p16(b + 0x32, 7);
  p8(none + 0x0E, 0x00);
  p16(none + 0x32, 9);
  list_of(0xFF2BBA, {a, b, none});
  m68k_regs.d[5] = 5;
  m68k_regs.d[7] = 7;
  call_by_address(0x0503F6);
  EXPECT_EQ(g16(a + 0x22), 3u);
  EXPECT_EQ(g16(a + 0x24), 13u);
  EXPECT_EQ(g16(a + 0x26), 0xFFFBu);
  EXPECT_EQ(g16(a + 0x30), 25u);
  EXPECT_EQ(g16(a + 0x12), 103u);
  EXPECT_EQ(g16(b + 0x12), 7u);
  EXPECT_EQ(g16(none + 0x12), 0u);
  EXPECT_EQ(words_at(0xFF2D7A), (std::vector<u32>{a}));
  EXPECT_EQ(words_at(0xFF2D0A), (std::vector<u32>{a, b}));
  EXPECT_EQ(m68k_regs.d[0], 0u);
  EXPECT_EQ(m68k_regs.a[5], 0xFF2D7Au);
  EXPECT_EQ(m68k_regs.a[6], 0xFF2D0Au);
  EXPECT_EQ(m68k_regs.d[5], 5u);
  EXPECT_EQ(m68k_regs.d[7], 7u);
}

struct Hit {
  u32 q, p, d0, d1, hitter;
};
std::vector<Hit> hits;

TEST_F(Lists, OverlapTestRunsHitRoutines) {
  hits.clear();
  stand_in[0x07D000] = [] {
    hits.push_back({m68k_regs.a[6], m68k_regs.a[3], m68k_regs.d[0] & 0xFFFF, m68k_regs.d[1] & 0xFFFF, 0});
  };
  stand_in[0x07E000] = [] { hits.push_back({0, 0, 0, 0, m68k_regs.a[6]}); };
  // P: box B objects; Q: box A objects.
  const u32 p1 = rec(0), p2 = rec(1), q1 = rec(2), q2 = rec(3), q3 = rec(4);
  for (u32 r : {p1, p2}) p8(r + 0x0E, 0x01);
  for (u32 r : {q1, q2, q3}) p8(r + 0x0E, 0x40);
  box(p1, 0x2A, 0, 10, 0, 10);
  box(p2, 0x2A, 100, 110, 0, 10);
  box(q1, 0x22, 10, 20, 10, 20);   // touches p1's corner: overlaps
  box(q2, 0x22, 5, 6, 5, 6);       // inside p1, but p1 takes one hit only
  box(q3, 0x22, 111, 120, 0, 10);  // right of p2: no overlap
  p16(p1 + 0x20, 1);
  p16(p2 + 0x20, 1);
  p16(q1 + 0x20, 2);
  p16(q2 + 0x20, 2);
  p16(q3 + 0x20, 2);
  p32(q1 + 0x80, 0x07D000);
  p32(p1 + 0x84, 0x07E000);
  list_of(0xFF2BBA, {p1, p2, q1, q2, q3});
  call_by_address(0x050496);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].q, q1);
  EXPECT_EQ(hits[0].p, p1);
  EXPECT_EQ(hits[0].d0, 1u);
  EXPECT_EQ(hits[0].d1, 2u);
  EXPECT_EQ(hits[1].hitter, p1);
  EXPECT_EQ(words_at(0xFF2D7A), (std::vector<u32>{q2, q3}));  // q1 taken out
  EXPECT_EQ(m68k_regs.a[7], STACK);
}

TEST_F(Lists, SideRulesOfTheHitTest) {
  const u32 p = rec(0), q = rec(1), parent = rec(2);
  p8(p + 0x0E, 0x01);
  p8(q + 0x0E, 0x40);
  box(p, 0x2A, 0, 10, 0, 10);
  box(q, 0x22, 0, 10, 0, 10);
  const struct {
    u8 flag33;
    u16 pside, qside, parent_side;
    bool has_parent, parent_is_q;
    bool counts;
  } cases[] = {
      // clang-format off
      {0, 1, 1, 0, false, false, false},
      {0, 1, 2, 0, false, false, true},
      {0, 1, 2, 2, true, false, false},
      {0, 1, 2, 3, true, false, true},
      {1, 1, 1, 0, false, false, true},   // side-1 target counts for any P
      {1, 1, 1, 0, false, true, false},   // except its own child
      {1, 2, 2, 0, false, false, false},  // otherwise the normal rule
      // clang-format on
  };
  for (const auto& k : cases) {
    p8(0xFF0033, k.flag33);
    p16(p + 0x20, k.pside);
    p16(q + 0x20, k.qside);
    p16(parent + 0x20, k.parent_side);
    p16(p + 0x76, k.parent_is_q ? (q & 0xFFFF) : k.has_parent ? (parent & 0xFFFF) : 0);
    list_of(0xFF2BBA, {p, q});
    call_by_address(0x050496);
    EXPECT_EQ(words_at(0xFF2D7A).empty(), k.counts)
        << int(k.flag33) << " " << k.pside << " " << k.qside << " " << k.parent_side;
  }
}

// ---- Uploads and boxes of animation frames --------------------------------------

TEST_F(Lists, FrameUploadQueuesTheDmaWords) {
  const u32 d = 0x062000, o = rec(0);
  p32(d, 0x0123457);       // source, odd
  p16(d + 4, 0x0201);      // odd length
  p32(d + 6, 0xF808FC04);  // box A: x0 -8, x1 8, y0 -4, y1 4
  p32(d + 10, 0);          // box B absent
  p16(0xFF030C, 0x9180);
  p16(0xFF2EAC, 2);
  p8(o + 0x06, 0x01);
  p8(o + 0x0E, 0x01);
  box(o, 0x2A, 1, 2, 3, 4);
  p16(o + 0x32, 0x0100);
  p16(o + 0x34, 0x0080);
  m68k_regs.a[0] = d;
  m68k_regs.a[2] = o;
  m68k_regs.d[0] = 0x0E80;
  m68k_regs.d[3] = 0x33;
  call_by_address(0x050608);
  const u32 e = 0xFF2EAE + 32;
  const u32 src = 0x0123457 >> 1;
  const u32 vram = 0x0E80 + 0x9180;
  const u32 want[8] = {0x8174,
                       0x9300 | (0x100 & 0xFF),
                       0x9400 | (0x100 >> 8),
                       0x9500 | (src & 0xFF),
                       0x9600 | ((src >> 8) & 0xFF),
                       0x9700 | (src >> 16),
                       (vram & 0x7FFF) | 0x4000,
                       (vram >> 14) | 0x80};
  for (u32 i = 0; i < 8; ++i) EXPECT_EQ(g16(e + 2 * i), want[i]) << i;
  EXPECT_EQ(g16(0xFF2EAC), 3u);
  EXPECT_EQ(g8(o + 0x06), 0u);
  EXPECT_EQ(g8(o + 0x0E), 0x40u);
  EXPECT_EQ(g16(o + 0x22), 0x00F8u);
  EXPECT_EQ(g16(o + 0x24), 0x0108u);
  EXPECT_EQ(g16(o + 0x26), 0x007Cu);
  EXPECT_EQ(g16(o + 0x28), 0x0084u);
  EXPECT_EQ(g16(o + 0x2A), 1u);  // absent box keeps its words
  EXPECT_EQ(g16(o + 0x12), 0x0100u);
  EXPECT_EQ(m68k_regs.d[3], 0x33u);
}

TEST_F(Lists, FrameFlagsAndMirroredBoxes) {
  const u32 d = 0x062000, o = rec(0);
  p32(d + 6, 0x00100000);   // box A: x0 0, x1 16
  p32(d + 10, 0xF8080000);  // box B: x0 -8, x1 8
  p16(o + 0x32, 0x0100);
  // Bit 7: nothing at all.
  p8(o + 0x0E, 0x80);
  RamSnapshot before;
  m68k_regs.a[0] = d;
  m68k_regs.a[2] = o;
  Counters c;
  call_by_address(0x050608);
  EXPECT_TRUE(before.same());
  // MOVE.B, ANDI.B, BEQ.W, BTST, BNE.W, RTS.
  EXPECT_EQ(c.insns(), 6u);
  EXPECT_EQ(c.cycles(), 12u + 8 + 10 + 10 + 10 + 16);
  // Bit 4: no upload, boxes rebuilt, mirrored.
  p8(o + 0x0E, 0x10);
  p8(o + 0x06, 0x09);
  m68k_regs.a[0] = d;
  call_by_address(0x050608);
  EXPECT_EQ(g16(0xFF2EAC), 0u);
  EXPECT_EQ(g8(o + 0x06), 0x09u);
  EXPECT_EQ(g8(o + 0x0E), 0x51u);
  EXPECT_EQ(g16(o + 0x22), 0x00F0u);
  EXPECT_EQ(g16(o + 0x24), 0x0100u);
  EXPECT_EQ(g16(o + 0x2A), 0x00F8u);
  EXPECT_EQ(g16(o + 0x2C), 0x0108u);
}

TEST_F(Lists, PlainUploadUsesTheObjectBase) {
  const u32 d = 0x062000;
  p32(d, 0x00020000);
  p16(d + 4, 0x0040);
  for (u8 flag : {u8{0x00}, u8{0x80}}) {
    p8(0xFF2E36, flag);
    p16(0xFF2EAC, 0);
    m68k_regs.a[0] = d;
    m68k_regs.d[0] = 0x0080;
    m68k_regs.d[6] = 6;
    Counters c;
    call_by_address(0x050790);
    const u32 vram = flag ? 0x8200u : 0x9200u;
    EXPECT_EQ(g16(0xFF2EAE + 12), (vram & 0x7FFF) | 0x4000);
    EXPECT_EQ(g16(0xFF2EAE + 14), (vram >> 14) | 0x80);
    EXPECT_EQ(g16(0xFF2EAE + 2), 0x9320u);
    EXPECT_EQ(g16(0xFF2EAC), 1u);
    EXPECT_EQ(m68k_regs.a[0], d);
    EXPECT_EQ(m68k_regs.d[6], 6u);
    // Queue slot 5, the eight words 1 + 8 + 12 + 3 (+1) + 8, RTS 1.
    EXPECT_EQ(c.insns(), 5u + 21u + 3u + (flag ? 1u : 0u) + 8u + 1u);
    // 66 to take the slot and write $8174, 78 for the length words, 126
    // for the source words, 38 (+8) for the base, 62 for the address
    // words, 16 for the RTS.
    EXPECT_EQ(c.cycles(), 386u + (flag ? 8u : 0u));
  }
}

TEST_F(Lists, PreloadListAndLookups) {
  // Two frames of 200 and 128 bytes from a fresh unit map; the allocator
  // (or its stand-in) hands out consecutive units from unit 0.
  p32(0x063000, 0x064000);
  p32(0x063004, 0x065000);
  p32(0x063008, 0);
  p16(0x064004, 200);
  p16(0x065004, 128);
  p16(0xFF030C, 0x9180);
  fresh_unit_map();
  std::vector<u32> asked;
  u32 next_unit = 0;
  stand_in[0x04F806] = [&] {
    u32 n = m68k_regs.d[0] & 0xFF;
    u32 u = next_unit;
    next_unit += n;
    asked.push_back(n);
    p16(m68k_regs.a[0] + 4, 4 * u);
    p16(m68k_regs.a[0] + 0x0C, 128 * u);
    m68k_regs.d[0] = (m68k_regs.d[0] & 0xFFFF0000) | (128 * u);
    m68k_regs.sr &= ~0x08;
  };
  m68k_regs.a[4] = 0x063000;
  call_by_address(0x050802);
  if (!translated(0x04F806)) {
    EXPECT_EQ(asked, (std::vector<u32>{2, 1}));
  }
  EXPECT_EQ(g32(0xFF3348), 0x064000u);
  EXPECT_EQ(g16(0xFF334C), 0u);
  EXPECT_EQ(g32(0xFF3350), 0x065000u);
  EXPECT_EQ(g16(0xFF3354), 8u);
  EXPECT_EQ(g16(0xFF3356), 256u);
  EXPECT_EQ(g32(0xFF3358), 0u);
  EXPECT_EQ(g16(0xFF2EAC), 2u);
  EXPECT_EQ(g16(0xFF2EAE + 16 + 12), ((0x9180 + 256) & 0x7FFF) | 0x4000);
  EXPECT_EQ(m68k_regs.a[4], 0x06300Cu);
  EXPECT_EQ(m68k_regs.a[3], 0xFF3358u);
  EXPECT_EQ(m68k_regs.a[2], 0xFF0642u);

  // Lookup by the low word of the frame address: the first match wins.
  p32(0xFF3358, 0x075000);  // same low word as the second entry
  p16(0xFF335C, 99);
  p32(0xFF3360, 0);
  const u32 o = rec(1);
  p32(o, 0x0A5000);
  p8(o + 0x06, 0x01);
  m68k_regs.a[2] = o;
  call_by_address(0x050846);
  EXPECT_EQ(g16(o + 0x04), 8u);
  EXPECT_EQ(g16(o + 0x0C), 256u);
  EXPECT_EQ(g8(o + 0x06), 0u);
  EXPECT_EQ(m68k_regs.d[0], 8u);
  // No match: nothing changes.
  p32(o, 0x0A5002);
  p8(o + 0x06, 0x01);
  call_by_address(0x050846);
  EXPECT_EQ(g8(o + 0x06), 0x01u);
  EXPECT_EQ(m68k_regs.d[0], 8u);
  EXPECT_EQ(m68k_regs.d[1] & 0xFFFF, 0u);
}

// The number of dispatch frames open when the allocator writes the tile
// number of the work record.
u32 frames_at_tile_write;

TEST_F(Lists, PreloadCallsTheAllocatorDirectly) {
  p32(0x063000, 0x064000);
  p32(0x063004, 0);
  p16(0x064004, 0x80);
  fresh_unit_map();
  frames_at_tile_write = 0;
  write_watch_hook = [](u32 address, u32, u32) {
    if (address == 0xFF0646 && frames_at_tile_write == 0) {
      dispatch_frame_walk([](u32, u32, void* n) { ++*static_cast<u32*>(n); }, &frames_at_tile_write);
    }
  };
  m68k_regs.a[4] = 0x063000;
  call_by_address(0x050802);
  write_watch_hook = nullptr;
  // The test's own call and the static call: no table dispatch between.
  EXPECT_EQ(frames_at_tile_write, 2u);
  EXPECT_EQ(g32(0xFF3348), 0x064000u);
  EXPECT_EQ(g16(0xFF2EAC), 1u);
  EXPECT_EQ(miss_unanswered, 0u);
}

TEST_F(Lists, FixedGraphicsFollowTheTopAncestor) {
  // Chain o -> a1 -> a2 -> a3 -> a4 -> a5: the walk stops after four hops.
  const u32 o = rec(0);
  u32 chain[6];
  for (u32 i = 0; i < 6; ++i) chain[i] = rec(i);
  for (u32 i = 0; i < 5; ++i) p16(chain[i] + 0x76, chain[i + 1] & 0xFFFF);
  p8(o + 0x0E, 0x08);
  const struct {
    u32 slot;
    u16 tile, off;
  } cases[] = {{4, 0xFFDD, 0xFBA0}, {5, 0xFFF2, 0xFE40}, {3, 0xFFF2, 0xFE40}};
  for (const auto& k : cases) {
    for (u32 i = 0; i < 6; ++i) p16(chain[i] + 0x10, 0);
    p16(chain[k.slot] + 0x10, 0x0102);
    m68k_regs.a[2] = o;
    call_by_address(0x050846);
    EXPECT_EQ(g16(o + 0x04), k.tile) << k.slot;
    EXPECT_EQ(g16(o + 0x0C), k.off) << k.slot;
    EXPECT_EQ(m68k_regs.d[0] & 0xFFFF, k.off);
  }
}

// ---- The map -------------------------------------------------------------------

void map_context() {
  p16(0xFF2E2E, 4);  // 4 × 3 cells
  p16(0xFF2E30, 3);
  m68k_regs.d[0] = 0xABCD1234;
  m68k_regs.a[1] = 0x11111111;
  m68k_regs.a[2] = 0x00FF5000;  // blocks
  m68k_regs.a[3] = 0x00066000;  // ground heights
  m68k_regs.a[4] = 0x00FF6000;  // rows
  call_by_address(0x0508C8);
}

TEST_F(Lists, MapContextAndCellProbe) {
  p8(0xFF02C8, 0x55);
  map_context();
  EXPECT_EQ(g32(0xFF00AC), 0x1234u);
  EXPECT_EQ(g32(0xFF00B0), 0x11111111u);
  EXPECT_EQ(g16(0xFF00C0), 64u);
  EXPECT_EQ(g16(0xFF00C2), 48u);
  EXPECT_EQ(g8(0xFF02C8), 0u);
  EXPECT_EQ(g32(0xFF00C4), 0x00008000u);
  EXPECT_EQ(g32(0xFF02C4), 0x08008800u);
  EXPECT_EQ(g16(0xFF02C8), 0u);

  // Row 2 starts at cell table $6100; cell (1, 2) holds block offset $20
  // (doubled), block +0 = $30 (a byte offset of $0C: pair 3 = $30),
  // attribute 7.
  p16(0xFF6000 + 4, 0x6100);
  p16(0xFF6100 + 2, 0x0040);
  p16(0xFF5020, 0x0030);
  p8(0xFF5022, 0x07);
  const u32 probe = 0xFF7000;
  m68k_regs.a[0] = probe;
  m68k_regs.d[0] = 1;
  m68k_regs.d[1] = 0x0017;  // x 23: cell 1, column 7
  m68k_regs.d[2] = 0x0025;  // y 37: row 2
  call_by_address(0x050952);
  EXPECT_EQ(g16(probe), 0x17u);
  EXPECT_EQ(g16(probe + 2), 0x25u);
  EXPECT_EQ(g16(0xFF02C6), 0x25u);
  EXPECT_EQ(g32(probe + 4), 0xFF6102u);
  EXPECT_EQ(g32(probe + 8), 0x066000u + 0x30 + 7);
  EXPECT_EQ(g8(probe + 0x0C), 7u);
  EXPECT_EQ(m68k_regs.d[1], 7u);
  EXPECT_EQ(m68k_regs.a[0], probe);

  const struct {
    u16 mode, x, y;
    u32 cell;
  } edges[] = {{0, 0xFFFF, 0x10, 0}, {0, 64, 0x10, 0}, {0, 0x10, 48, 0}, {2, 0xFFFF, 0xFFFF, 2}, {3, 5, 5, 2}};
  for (const auto& k : edges) {
    p32(probe + 8, 0xDEAD);
    p8(probe + 0x0C, 0x99);
    m68k_regs.d[0] = k.mode;
    m68k_regs.d[1] = k.x;
    m68k_regs.d[2] = k.y;
    m68k_regs.d[4] = 0x12345678;
    Counters c;
    call_by_address(0x050952);
    if (k.cell == 2) {
      // MOVEM.W 16, MOVE.W to $FF02C6 16, ANDI.W 8, CMPI.W 8, BCS 10,
      // MOVEQ 4, MOVE.L 16, CLR.W 4, RTS 16.
      EXPECT_EQ(c.cycles(), 98u);
    }
    EXPECT_EQ(g32(probe + 4), k.cell) << k.mode << " " << k.x << " " << k.y;
    EXPECT_EQ(g32(probe + 8), k.cell == 2 ? 0xDEADu : 0x066000u);
    EXPECT_EQ(g8(probe + 0x0C), k.cell == 2 ? 0x99u : 0u);
    EXPECT_EQ(m68k_regs.d[4], 0x12340000u);
  }
}

TEST_F(Lists, GroundSnapAndPointerStore) {
  const u32 probe = 0xFF7000;
  p16(probe, 0x40);
  p16(probe + 2, 0x0125);
  p32(probe + 8, 0x066010);
  const struct {
    u8 h;
    u16 y;
  } cases[] = {{1, 0x0120}, {16, 0x012F}, {0, 0x0125}};
  for (const auto& k : cases) {
    p16(probe + 2, 0x0125);
    p8(0x066010, k.h);
    m68k_regs.a[0] = probe;
    m68k_regs.d[0] = 0xFFFF;
    Counters c;
    call_by_address(0x0509FA);
    EXPECT_EQ(g16(probe + 2), k.y);
    EXPECT_EQ(m68k_regs.d[1] & 0xFFFF, 0x40u);
    if (k.h) {
      EXPECT_EQ(m68k_regs.d[0] & 0xFFFF, 1u);
      EXPECT_EQ(m68k_regs.d[2] & 0xFFFF, static_cast<u32>(k.y - 0x125) & 0xFFFF);
      EXPECT_EQ(c.cycles(), 118u);
    } else {
      EXPECT_EQ(m68k_regs.d[0] & 0xFF, 0u);
      EXPECT_EQ(m68k_regs.d[2] & 0xFFFF, 0x125u);
    }
  }

  m68k_regs.a[1] = 0x00ABCDEF;
  Counters c;
  call_by_address(0x05136C);
  EXPECT_EQ(g32(0xFF02DA), 0x00ABCDEFu);
  EXPECT_EQ(c.cycles(), 36u);
}

TEST_F(Lists, MapObjectSetUpSnapsToTheGround) {
  map_context();
  p16(0xFF6000 + 0, 0x6100);
  p16(0xFF6100, 0x0000);
  p16(0xFF5000, 0x0010);  // pair 1: heights from +$10
  p8(0x066000 + 0x10 + 5, 4);
  const u32 o = rec(0);
  p8(o + 0x41, 0x80);
  m68k_regs.a[0] = o;
  m68k_regs.d[0] = 0x20;  // mode 0, snap
  m68k_regs.d[1] = 5;
  m68k_regs.d[2] = 9;
  m68k_regs.d[3] = 0x33;
  m68k_regs.d[4] = 0x44;
  m68k_regs.d[5] = 0x5555;
  m68k_regs.d[6] = 0x6666;
  m68k_regs.d[7] = 0x7777;
  call_by_address(0x051374);
  EXPECT_EQ(m68k_regs.a[0], o);
  EXPECT_EQ(g8(o + 0x40), 0x20u);
  EXPECT_EQ(g8(o + 0x44), 0x33u);
  EXPECT_EQ(g8(o + 0x45), 0x44u);
  EXPECT_EQ(g16(o + 0x62), 0x5555u);
  EXPECT_EQ(g16(o + 0x64), 0x6666u);
  EXPECT_EQ(g16(o + 0x60), 0x7777u);
  EXPECT_EQ(g16(o + 0x32), 5u);
  EXPECT_EQ(g16(o + 0x34), 3u);  // snapped: top row + h - 1
  EXPECT_EQ(g32(o + 0x36), 0xFF6100u);
  EXPECT_EQ(g8(o + 0x41), 0x80u);  // set, then cleared by the snap
  EXPECT_EQ(g32(o + 0x4E), 5u * 256);
  EXPECT_EQ(g32(o + 0x52), 3u * 256);
  EXPECT_EQ(g32(o + 0x68), 0x051412u);
  EXPECT_EQ(m68k_regs.a[7], STACK);
}

}  // namespace
