// Object creation, start-up placement, screen placement, deletion and the
// delayed layout write-backs, run on synthetic work RAM and ROM data
// through the real bus.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/glue_bus.h"
#include "core/glue_state.h"
#include "core/m68k_regs.h"
#include "game/adapter.h"
#include "game/funcs.h"
#include "machine/bus.h"
#include "tests/game/block1_helpers.h"

namespace {

using namespace block1_helpers;

struct Objects : Block1 {};

// A descriptor for type `type` at ROM address `d`, with its first-long
// source B at d + $40 (word W = 4, long at B + 4 = `first`).
void descriptor(u32 type, u32 d, u32 first) {
  p32(0x0593D4 + 4 * type, d);
  for (u32 i = 0; i < 0x30; ++i) p8(d + i, 0);
  p32(d + 0x08, d + 0x40);
  p16(d + 0x40, 4);
  p32(d + 0x44, first);
}

TEST_F(Objects, FullTableReportsWithoutWriting) {
  p16(0xFF0640, 55);
  RamSnapshot before;
  Counters c;
  m68k_regs.d[4] = 0x12345678;
  call_by_address(0x04FA40);
  EXPECT_EQ(m68k_regs.d[4], 1u);
  EXPECT_TRUE(before.same());
  EXPECT_EQ(c.cycles(), 20u + 10u + 4u + 16u);
  EXPECT_EQ(c.insns(), 4u);
  EXPECT_EQ(m68k_regs.a[7], STACK);
}

TEST_F(Objects, AbsolutePlacementFillsTheNextFreeRecord) {
  // 54 live objects, the free record lies between live ones.
  p16(0xFF0640, 54);
  for (u32 i = 0; i < 55; ++i)
    if (i != 7) p32(rec(i), 0x00012345);
  descriptor(3, 0x060000, 0x00076543);
  p8(0x060000 + 0x1A, 0x40);  // absolute, bit 1 set by the routine
  p8(0x060000 + 0x1B, 0x80);  // negative: no map set-up
  p8(0x060000 + 0x19, 0x10);  // bit 4: no resource step
  p8(0x060000 + 0x16, 0x20);
  p8(0x060000 + 0x18, 0x33);
  p8(0x060000 + 0x14, 0x44);
  p8(0x060000 + 0x15, 0x55);
  p16(0x060000 + 0x24, 0x1111);
  p16(0x060000 + 0x26, 0x2222);
  p16(0x060000 + 0x28, 0x3333);
  p32(0x060000 + 0x2A, 0x0ABCDE);
  p32(0x060000 + 0x0C, 0x0C0C0C);
  p32(0x060000 + 0x10, 0x101010);
  p32(0x060000 + 0x04, 0x040404);
  p8(0xFF030E, 3);
  p8(0xFF030F, 2);
  m68k_regs.d[0] = 3;
  m68k_regs.d[1] = 0x0120;
  m68k_regs.d[2] = 0x0098;
  m68k_regs.d[4] = 0x0040;
  call_by_address(0x04FA40);
  const u32 r = rec(7);
  EXPECT_EQ(m68k_regs.d[4], 0u);
  EXPECT_EQ(m68k_regs.a[2], r);
  EXPECT_EQ(g16(0xFF0640), 55u);
  EXPECT_EQ(g32(r), 0x00076543u);
  EXPECT_EQ(g16(r + 0x10), 3u);
  EXPECT_EQ(g16(r + 0x32), 0x0120u);
  EXPECT_EQ(g16(r + 0x34), 0x0098u);
  EXPECT_EQ(g16(r + 0x16), 0x0040u);
  EXPECT_EQ(g8(r + 0x0F), 0x43u);  // +$1A | 2, then group bit 0 (3 > 2)
  EXPECT_EQ(g8(r + 0x40), 0x80u);
  EXPECT_EQ(g8(r + 0x06), 0x21u);
  EXPECT_EQ(g8(r + 0x0E), 0x10u);
  EXPECT_EQ(g8(r + 0x21), 0x33u);
  EXPECT_EQ(g8(r + 0x43), 0x44u);
  EXPECT_EQ(g8(r + 0x9F), 0x55u);
  EXPECT_EQ(g16(r + 0x46), 0x1111u);
  EXPECT_EQ(g16(r + 0x48), 0x2222u);
  EXPECT_EQ(g16(r + 0x7C), 0x3333u);
  EXPECT_EQ(g32(r + 0x68), 0x0ABCDEu);
  EXPECT_EQ(g32(r + 0x80), 0x0C0C0Cu);
  EXPECT_EQ(g32(r + 0x84), 0x101010u);
  EXPECT_EQ(g32(r + 0x88), 0x040404u);
  EXPECT_EQ(g32(r + 0x90), 0x060040u);
  EXPECT_EQ(g8(0xFF030E), 3u);
  EXPECT_EQ(g8(0xFF030F), 3u);
  EXPECT_EQ(g8(0xFF0032), 0x20u);
  EXPECT_EQ(miss_unanswered, 0u);  // no set-up routine: its long is zero
  EXPECT_EQ(m68k_regs.a[7], STACK);
}

TEST_F(Objects, SetUpRoutineRunsWithTheNewRecord) {
  descriptor(1, 0x060000, 0x00070000);
  p32(0x060000, 0x07A000);  // set-up routine
  p8(0x060000 + 0x19, 0x10);
  u32 seen_a0 = 0, seen_a2 = 0, seen_d4 = 1;
  stand_in[0x07A000] = [&] {
    seen_a0 = m68k_regs.a[0];
    seen_a2 = m68k_regs.a[2];
    seen_d4 = m68k_regs.d[4];
    m68k_regs.d[4] = 0x99;
  };
  m68k_regs.d[0] = 1;
  call_by_address(0x04FA40);
  EXPECT_EQ(seen_a0, 0x07A000u);
  EXPECT_EQ(seen_a2, rec(0));
  EXPECT_EQ(seen_d4, 0u);
  EXPECT_EQ(m68k_regs.d[4], 0u);
  EXPECT_EQ(g8(0xFF030E), 1u);  // equal counters: the first group
  EXPECT_EQ(m68k_regs.a[7], STACK);
}

TEST_F(Objects, RelativePlacementMirrorsTheOffset) {
  descriptor(2, 0x060000, 0x00070000);
  p8(0x060000 + 0x1A, 0x30);  // relative, offset from the parent's frame
  p8(0x060000 + 0x19, 0x10);
  const u32 parent = rec(3);
  p32(parent, 0x061000);  // parent's frame: dx at +$0E, dy at +$0F
  p8(0x061000 + 0x0E, 0x10);
  p8(0x061000 + 0x0F, 0xF8);
  p16(parent + 0x32, 0x0200);
  p16(parent + 0x34, 0x0100);
  p16(parent + 0x0E, 0x0001);
  p16(0xFF0640, 1);
  for (u8 mirror : {u8{0}, u8{8}}) {
    p8(parent + 0x06, mirror);
    p32(rec(0), 0);
    m68k_regs.d[0] = 2;
    m68k_regs.a[2] = parent;
    call_by_address(0x04FA40);
    EXPECT_EQ(m68k_regs.d[4], 0u);
    const u32 r = rec(0);
    EXPECT_EQ(g16(r + 0x32), mirror ? 0x01F0u : 0x0210u);
    EXPECT_EQ(g16(r + 0x34), 0x00F8u);
    EXPECT_EQ(g16(r + 0x16), 0xFFFFu);
    EXPECT_EQ(g16(r + 0x76), parent & 0xFFFF);
    EXPECT_EQ(g8(r + 0x0F) & 0x33, 0x33u);  // parent's group bit ORed in
  }
}

// Callers keep D5-D7 and A3-A6 across a creation (the grid builder draws
// its remaining cells from A3 and A4 after spawning a block's object).
TEST_F(Objects, CreationKeepsTheCallersRegisters) {
  descriptor(2, 0x060000, 0x00070000);
  p8(0x060000 + 0x19, 0x10);  // no resource step
  const u32 parent = rec(3);
  p32(parent, 0x061000);
  p16(parent + 0x32, 0x0200);
  p16(parent + 0x34, 0x0100);
  const u8 placements[] = {0x00, 0x20, 0x30};  // absolute, relative copy, relative offset
  for (u8 placement : placements) {
    SCOPED_TRACE(testing::Message() << "byte +$1A " << int(placement));
    p8(0x060000 + 0x1A, placement);
    p16(0xFF0640, 0);
    p32(rec(0), 0);
    m68k_regs.d[0] = 2;
    m68k_regs.a[2] = parent;
    const u32 kept[] = {0x55555555, 0x66666666, 0x77777777, 0x00FF3333, 0x00FF4444, 0x00FF5555, 0x00FF6666};
    m68k_regs.d[5] = kept[0];
    m68k_regs.d[6] = kept[1];
    m68k_regs.d[7] = kept[2];
    for (u32 i = 0; i < 4; ++i) m68k_regs.a[3 + i] = kept[3 + i];
    call_by_address(0x04FA40);
    EXPECT_EQ(m68k_regs.d[4], 0u);
    EXPECT_EQ(m68k_regs.d[5], kept[0]);
    EXPECT_EQ(m68k_regs.d[6], kept[1]);
    EXPECT_EQ(m68k_regs.d[7], kept[2]);
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(m68k_regs.a[3 + i], kept[3 + i]) << "A" << 3 + i;
    EXPECT_EQ(m68k_regs.a[7], STACK);
  }
}

TEST_F(Objects, FailedUnitRequestDeletesTheNewObject) {
  descriptor(0x12, 0x060000, 0x00070000);
  p8(0x060000 + 0x19, 0x00);  // resource step: ask for units
  p8(0x060000 + 0x17, 6);
  p32(0xFF2E0C, 0xFF4000);
  u32 asked = 0, asked_for = 0;
  stand_in[0x04F806] = [&] {
    asked = m68k_regs.d[0] & 0xFF;
    asked_for = m68k_regs.a[0];
    m68k_regs.sr |= 0x08;  // no run long enough: N set
  };
  p16(0xFF0640, 4);
  for (u32 i = 0; i < 4; ++i) p32(rec(i), 1);
  p8(0xFF340D, 0xFB);  // the whole map given out: -125
  p8(0xFF3489, 0xFB);
  m68k_regs.d[0] = 0x12;
  m68k_regs.d[4] = 0x0010;
  call_by_address(0x04FA40);
  if (!translated(0x04F806)) {
    EXPECT_EQ(asked, 6u);
    EXPECT_EQ(asked_for, rec(4));
  }
  EXPECT_EQ(m68k_regs.d[4], 2u);
  EXPECT_EQ(g32(rec(4)), 0u);
  EXPECT_EQ(g16(0xFF0640), 4u);
  EXPECT_EQ(g8(0xFF4000 + 0x10 + 3), 0x12u);  // the layout byte takes the type
  EXPECT_EQ(g8(0xFF0032), 0u);
  EXPECT_EQ(m68k_regs.a[7], STACK);
}

TEST_F(Objects, MapObjectOutsideTheMapDeletesTheParent) {
  // Descriptor naming $051412: the map set-up runs; outside the map the
  // probe leaves +$36 zero and the object at A2 goes away instead.
  descriptor(5, 0x060000, 0x00070000);
  p8(0x060000 + 0x1A, 0x00);
  p8(0x060000 + 0x1B, 0x00);  // probe mode 0, no snap
  p32(0x060000 + 0x2A, 0x051412);
  p8(0x060000 + 0x1C, 0x0C);
  p8(0x060000 + 0x1D, 0x0D);
  p16(0x060000 + 0x1E, 0x1E1E);
  p16(0x060000 + 0x20, 0x2020);
  p16(0x060000 + 0x22, 0x2222);
  p16(0xFF00C0, 0x100);  // map limits
  p16(0xFF00C2, 0x100);
  p32(0xFF00B8, 0x070000);
  const u32 parent = rec(9);
  p32(parent, 0x1234);
  p16(parent + 0x16, 0xFFFF);  // no layout write-back
  p16(0xFF0640, 1);
  m68k_regs.d[0] = 5;
  m68k_regs.d[1] = 0x0200;  // beyond the X limit
  m68k_regs.d[2] = 0x0010;
  m68k_regs.d[4] = 0xFFFF;
  m68k_regs.d[5] = 0x55;
  m68k_regs.a[2] = parent;
  call_by_address(0x04FA40);
  const u32 r = rec(0);
  EXPECT_EQ(m68k_regs.d[4], 3u);
  EXPECT_EQ(m68k_regs.d[5], 0x55u);  // saved around the set-up
  EXPECT_EQ(g32(parent), 0u);
  EXPECT_EQ(g32(r), 0u);  // never made live
  EXPECT_EQ(g16(0xFF0640), 1u);
  EXPECT_EQ(g8(r + 0x44), 0x0Cu);
  EXPECT_EQ(g16(r + 0x62), 0x1E1Eu);
  EXPECT_EQ(g16(r + 0x60), 0x2020u);
  EXPECT_EQ(g32(r + 0x3A), 0x070000u);
  EXPECT_EQ(g32(r + 0x68), 0x051412u);
  EXPECT_EQ(m68k_regs.a[7], STACK);

  // Inside the map the object is created.
  p32(parent, 0x1234);
  p32(0xFF00BC, 0xFF5000);  // row table
  p32(0xFF00B4, 0xFF6000);  // block table
  m68k_regs.d[0] = 5;
  m68k_regs.d[1] = 0x0020;
  m68k_regs.a[2] = parent;
  call_by_address(0x04FA40);
  EXPECT_EQ(m68k_regs.d[4], 0u);
  EXPECT_NE(g32(r + 0x36), 0u);
  EXPECT_EQ(g32(r), 0x00070000u);
  EXPECT_EQ(g32(r + 0x4E), 0x2000u);
}

// ---- Start-up placement ------------------------------------------------------

void startup_records() {
  descriptor(7, 0x060000, 0x00070000);
  p8(0x060000 + 0x19, 0x10);
  p8(0x060000 + 0x17, 2);  // 2 × 128 bytes for the reservation
  p16(0xFF0058, 7);
  p16(0xFF007E, 7);
  p8(0xFF0066, 0);
  p8(0xFF008C, 0);
  p16(0xFF0052, 0xAAAA);
  p16(0xFF005C, 0xBBBB);
  p16(0xFF0078, 0xCCCC);
  p16(0xFF0082, 0xDDDD);
  p8(0xFF0097, 2);
  p8(0xFF0098, 9);  // above 6: the last table entry
  for (u32 i = 0; i <= 6; ++i) p32(0x05F95A + 4 * i, 0x100 + i);
  for (u32 b : {0x0592F0u, 0x05933Cu, 0x059388u}) {
    p8(b + 1, static_cast<u8>(b));
    p16(b + 2, 0x0010);
  }
  m68k_regs.a[6] = 0xFF2DEA;
  p16(0xFF2E38, 0x0100);
  p16(0xFF2E3A, 0x0080);
}

TEST_F(Objects, StartUpCreatesAndCompletesBothRecords) {
  startup_records();
  p32(0xFF031C, 0x7000);
  u32 freed = 0;
  stand_in[0x04F8D8] = [&] { ++freed; };
  p8(0xFF0094, 0);
  call_by_address(0x04FC96);
  if (!translated(0x04F8D8)) {
    EXPECT_EQ(freed, 2u);
  }
  EXPECT_EQ(g16(0xFF005C), 0u);
  EXPECT_EQ(g16(0xFF0082), 0u);
  EXPECT_EQ(g16(0xFF0640), 2u);
  const u32 o1 = rec(0), o2 = rec(1);
  EXPECT_EQ(g16(o1 + 0x32), 0x0100u);
  EXPECT_EQ(g16(o2 + 0x32), 0x012Du);
  EXPECT_EQ(g16(o2 + 0x34), 0x0080u);
  EXPECT_EQ(g16(0xFF0048 + 0x0A), o1 & 0xFFFF);
  EXPECT_EQ(g16(0xFF006E + 0x0A), o2 & 0xFFFF);
  EXPECT_EQ(g16(o1 + 0x7A), 0x0048u);
  EXPECT_EQ(g16(o2 + 0x7A), 0x006Eu);
  EXPECT_EQ(g32(0xFF0048 + 0x1A), 0x102u);
  EXPECT_EQ(g32(0xFF006E + 0x1A), 0x106u);
  EXPECT_EQ(g8(0xFF0048) & 3, 1u);
  EXPECT_EQ(g16(o1 + 0x7C), 0x00F0u);  // parameter block byte +1
  // Reservations: $7000 then $7100; offsets minus $8B00, tiles >> 5.
  EXPECT_EQ(g16(o1 + 0x0C), 0xE500u);
  EXPECT_EQ(g16(o1 + 0x04), 0xFF28u);
  EXPECT_EQ(g16(o2 + 0x0C), 0xE600u);
  EXPECT_EQ(g32(0xFF031C), 0u);  // cleared after the second record
  EXPECT_EQ(m68k_regs.a[7], STACK);
}

TEST_F(Objects, ParameterBlockFollowsTheSelectionByte) {
  const struct {
    u8 sel;
    u32 block;
  } blocks[] = {{0, 0x0592F0}, {0x80, 0x0592F0}, {1, 0x05933C}, {2, 0x059388}, {0x7F, 0x059388}};
  for (const auto& b : blocks) {
    p8(0xFF0094, b.sel);
    m68k_regs.d[0] = 0x12345678;
    call_by_address(0x04FC96);  // no types: nothing created
    EXPECT_EQ(g32(0xFF003C), b.block) << int(b.sel);
    EXPECT_EQ(m68k_regs.d[0], 0x12340000u);  // each type word loaded once into D0.w
  }
  EXPECT_EQ(g16(0xFF0640), 0u);
}

TEST_F(Objects, StartUpSkipsRecordsIndependently) {
  startup_records();
  p32(0xFF031C, 0x7000);
  p16(0xFF0058, 0);  // first record: no type
  call_by_address(0x04FC96);
  EXPECT_EQ(g16(0xFF005C), 0xBBBBu);  // not cleared without a type
  EXPECT_EQ(g16(0xFF0640), 1u);
  EXPECT_EQ(g16(0xFF006E + 0x0A), rec(0) & 0xFFFF);
  EXPECT_EQ(g32(0xFF031C), 0u);

  startup_records();
  std::memset(&work_ram[0x0642], 0, 0xAE * 2);
  p16(0xFF0640, 0);
  p32(0xFF031C, 0x7000);
  p8(0xFF008C, 0xFF);  // second record skipped
  call_by_address(0x04FC96);
  EXPECT_EQ(g16(0xFF0082), 0xDDDDu);  // tested before being cleared
  EXPECT_EQ(g16(0xFF0078), 0u);       // the record's +$0A, cleared first
  EXPECT_EQ(g32(0xFF031C), 0x7100u);  // not cleared
}

TEST_F(Objects, FailedStartUpCreationRaisesTrapZero) {
  startup_records();
  p16(0xFF0640, 55);    // full: the first creation fails
  p32(0x80, 0x07B000);  // TRAP #0 vector
  m68k_regs.sr = 0x2700;
  u32 marker = 0;
  stand_in[0x07B000] = [&] {
    marker = g32(m68k_regs.a[7] + 6);  // above the exception frame
    m68k_regs.sr = static_cast<u16>(g16(m68k_regs.a[7]));
    m68k_regs.pc = g32(m68k_regs.a[7] + 2);
    m68k_regs.a[7] += 6;
    *unwind_ptr = 1;  // its RTE
  };
  ::testing::internal::CaptureStderr();
  call_by_address(0x04FC96);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(marker, 0x0004FE38u);
  EXPECT_NE(err.find("[TRAP] vec=32 return=04FE30"), std::string::npos);
  EXPECT_EQ(g32(STACK - 4), 0u);  // cleared by CLR.L (A7)+
  EXPECT_EQ(m68k_regs.a[7], STACK);
  EXPECT_EQ(g16(0xFF0640), 55u);
  EXPECT_EQ(*unwind_ptr, 0);
}

TEST_F(Objects, TrapStubBooksTheTrapTwice) {
  p32(0x80, 0x07B000);
  u32 handler_sr = 0;
  stand_in[0x07B000] = [&] {
    handler_sr = g16(m68k_regs.a[7]);
    m68k_regs.sr = static_cast<u16>(g16(m68k_regs.a[7]));
    m68k_regs.a[7] += 6;
    *unwind_ptr = 1;
  };
  ::testing::internal::CaptureStderr();
  m68k_regs.sr = 0x270F;  // N Z V C set before the push
  Counters c;
  call_by_address(0x04FE28);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(handler_sr, 0x270Fu);         // PEA changes no flag
  EXPECT_EQ(m68k_regs.sr & 0x0F, 0x04u);  // CLR.L (A7)+: Z alone
  EXPECT_EQ(c.cycles(), 20u + 34u + 34u + 20u + 16u);
  EXPECT_EQ(c.insns(), 5u);
  EXPECT_EQ(m68k_regs.a[7], STACK);
}

TEST_F(Objects, RecordCompletionCycleCount) {
  const u32 r = 0xFF0048, o = rec(0);
  p16(r + 0x10, 7);
  p8(r + 0x23, 5);  // equal to the new +$24: parameter step
  p16(r + 0x0C, 0x0020);
  p32(0xFF003C, 0x0592F0);
  p8(0x0592F0 + 1, 0x42);
  p16(0x0592F0 + 2, 0x0018);  // not above +$0C: kept
  p32(0x05F95A + 12, 0xCAFE);
  m68k_regs.a[0] = r;
  m68k_regs.a[2] = o;
  m68k_regs.d[0] = 3;
  Counters c;
  call_by_address(0x04FD64);
  EXPECT_EQ(c.cycles(), 298u);
  EXPECT_EQ(c.insns(), 25u);
  EXPECT_EQ(g8(r + 0x24), 5u);
  EXPECT_EQ(g32(r + 0x1A), 0xCAFEu);
  EXPECT_EQ(g16(r + 0x0C), 0x0020u);
  EXPECT_EQ(g16(o + 0x7C), 0x42u);

  // +$24 differs from +$23 and +$0C is set: nothing after the table step.
  p16(r + 0x10, 0x0102);
  p16(o + 0x7C, 0);
  call_by_address(0x04FD64);
  EXPECT_EQ(g8(r + 0x24), 0u);
  EXPECT_EQ(g8(r + 0x23), 5u);
  EXPECT_EQ(g16(o + 0x7C), 0u);
  // ... and with +$0C zero, +$23 follows and the block raises +$0C.
  p16(r + 0x0C, 0);
  call_by_address(0x04FD64);
  EXPECT_EQ(g8(r + 0x23), 0u);
  EXPECT_EQ(g16(r + 0x0C), 0x0018u);
}

TEST_F(Objects, ReservationEndsAtTheWindowLimit) {
  descriptor(4, 0x060000, 0);
  p8(0x060000 + 0x17, 1);
  const struct {
    u32 offset;
    bool taken;
  } cases[] = {{0x7F80, true}, {0x7F81, false}, {0, false}};
  for (const auto& k : cases) {
    p32(0xFF031C, k.offset);
    p16(0xFF0048 + 0x10, 4);
    p16(rec(0) + 0x0C, 0x1111);
    m68k_regs.a[0] = 0xFF0048;
    m68k_regs.a[2] = rec(0);
    call_by_address(0x04FDD6);
    EXPECT_EQ(g32(0xFF031C), k.taken ? k.offset + 0x80 : k.offset) << std::hex << k.offset;
    EXPECT_EQ(g16(rec(0) + 0x0C), k.taken ? ((k.offset - 0x8B00) & 0xFFFF) : 0x1111u);
  }

  // A reservation taken for an object without units: the give-back returns
  // at once (LEA, MOVE.W, BMI, RTS).
  p32(0xFF031C, 0x1000);
  p16(rec(0) + 0x04, 0xFFFF);
  m68k_regs.a[0] = 0xFF0048;
  m68k_regs.a[2] = rec(0);
  Counters c;
  call_by_address(0x04FDD6);
  EXPECT_EQ(g16(rec(0) + 0x0C), 0x8500u);  // $1000 - $8B00
  EXPECT_EQ(g16(rec(0) + 0x04), 0xFC28u);  // shifted right arithmetically by 5
  const u32 test_and_load = 20 + 10 + 12 + 10 + 12;
  const u32 descriptor_size = 4 + 4 + 12 + 18 + 4 + 12 + 20 + 8 + 14 + 10;
  const u32 store_and_call = 20 + 4 + 18 + (12 + 12 + 10 + 16);
  const u32 offsets = 16 + 12 + 16 + 12 + 16;
  EXPECT_EQ(c.cycles(), test_and_load + descriptor_size + store_and_call + offsets);
  EXPECT_EQ(c.insns(), 5u + 10 + 3 + 4 + 5);
}

// ---- Screen placement ----------------------------------------------------------

void list_of(std::initializer_list<u32> recs) {
  u32 a = 0xFF2BBA;
  for (u32 r : recs) {
    p16(a, r & 0xFFFF);
    a += 2;
  }
  p16(a, 0);
}

TEST_F(Objects, ScreenWindowsAndDeletionMarks) {
  p16(0xFF2DEE, 0x1080);  // ox = $1000
  p16(0xFF2DF0, 0x0880);  // oy = $0800
  const struct {
    u16 cls, dx, dy;
    u8 flags0f;
    bool hidden, marked;
    u16 want_y;
  } cases[] = {
      // clang-format off
      {0, 0x22C, 0x1E1, 0, false, false, 0x1E1},
      {0, 0x000, 0xFFFF, 0, false, false, 0xFFFF},
      {0, 0x22D, 0x010, 0, true, false, 0x7777},
      {0, 0xFFB9, 0x010, 0, true, false, 0x7777},
      {0, 0xFFB8, 0x010, 0, true, true, 0x7777},
      {0, 0x288, 0x010, 0, true, true, 0x7777},
      {0, 0x100, 0xFFFE, 0, true, true, 0x7777},
      {0, 0x288, 0x010, 0x08, true, false, 0x7777},
      {5, 0x060, 0x17F, 0, false, false, 0x17F},
      {5, 0x05F, 0x010, 0, true, true, 0x7777},
      {5, 0x1E0, 0x010, 0, true, true, 0x7777},
      // clang-format on
  };
  for (const auto& k : cases) {
    const u32 r = rec(2);
    p16(r + 0x20, k.cls);
    p16(r + 0x32, static_cast<u16>(0x1000 + k.dx));
    p16(r + 0x34, static_cast<u16>(0x0800 + k.dy));
    p16(r + 0x08, 0x7777);
    p16(r + 0x0E, 0);
    p8(r + 0x0F, k.flags0f);
    p8(r + 0x06, 0x02);
    p8(0xFF0033, 0);
    list_of({r});
    call_by_address(0x04FF4A);
    SCOPED_TRACE(testing::Message() << "class " << k.cls << " dx " << std::hex << k.dx << " dy " << k.dy);
    EXPECT_EQ((g8(r + 0x06) & 2) != 0, k.hidden);
    EXPECT_EQ((g8(r + 0x0E) & 0x80) != 0, k.marked);
    EXPECT_EQ((g8(0xFF0033) & 2) != 0, k.marked);
    EXPECT_EQ(g16(r + 0x08), k.want_y);
  }
  EXPECT_EQ(m68k_regs.d[1] & 0xFFFF, 0x1DFu);
  EXPECT_EQ(m68k_regs.d[2] & 0xFFFF, 0x17Fu);
  EXPECT_EQ(m68k_regs.d[4] & 0xFFFF, 0x1000u);
  EXPECT_EQ(m68k_regs.d[5] & 0xFFFF, 0x0800u);
  EXPECT_EQ(m68k_regs.d[6], 0xFFFFFFB8u);
  EXPECT_EQ(m68k_regs.d[7], 0xFFFFFFFEu);
  EXPECT_EQ(m68k_regs.a[2], 0x22Du);
  EXPECT_EQ(m68k_regs.a[3], 0x287u);
  EXPECT_EQ(m68k_regs.a[4], 0x1E1u);
  EXPECT_EQ(m68k_regs.a[6], 0x60u);
  EXPECT_EQ(m68k_regs.a[5], 0xFF2BBEu);
}

TEST_F(Objects, AttachedAndScreenLockedObjects) {
  p16(0xFF2DEE, 0x0180);  // ox = $100
  p16(0xFF2DF0, 0x0100);  // oy = $80
  const u32 parent = rec(0), att = rec(1), locked = rec(2), both = rec(3);
  p8(parent + 0x06, 0xFF);
  p16(parent + 0x0A, 0x0040);
  p16(parent + 0x08, 0x0030);
  p16(att + 0x0E, 0x0020);
  p16(att + 0x76, parent & 0xFFFF);
  p8(att + 0x06, 0x00);
  p16(att + 0x32, 0x0150);
  p16(att + 0x34, 0x0090);
  p16(locked + 0x0E, 0x2000);
  p16(locked + 0x0A, 0x0010);
  p16(locked + 0x08, 0x0020);
  p16(both + 0x0E, 0x2020);
  p16(both + 0x76, parent & 0xFFFF);
  p8(both + 0x06, 0x71);
  list_of({att, locked, both});
  call_by_address(0x04FF4A);
  EXPECT_EQ(g8(att + 0x06), 0x8Eu);
  EXPECT_EQ(g16(att + 0x0A), 0x0050u);
  EXPECT_EQ(g16(att + 0x08), 0x0010u);
  EXPECT_EQ(g16(locked + 0x32), 0x0110u);
  EXPECT_EQ(g16(locked + 0x34), 0x00A0u);
  EXPECT_EQ(g8(both + 0x06), 0xFFu);
  EXPECT_EQ(g16(both + 0x32), 0x0140u);
  EXPECT_EQ(g16(both + 0x34), 0x00B0u);
  EXPECT_EQ(g8(0xFF0033), 0u);  // never marked
  EXPECT_EQ(g16(parent + 0x0A), 0x0040u);
}

// ---- Deletion and write-backs --------------------------------------------------

TEST_F(Objects, DeletionCompactsTheListAndWritesBack) {
  p32(0xFF2E0C, 0xFF4000);
  p16(0xFF0640, 4);
  const u32 keep1 = rec(0), now = rec(1), later = rec(2), keep2 = rec(3);
  for (u32 r : {keep1, now, later, keep2}) p32(r, 0x5555);
  // Deleted at once into the layout table, group 1, routine 2, no units back.
  p8(now + 0x0E, 0x90);  // marked, bit 12 of the word
  p16(now + 0x10, 0x0021);
  p16(now + 0x16, 0x0008);
  p8(now + 0x0F, 0x01);
  p8(now + 0x43, 2);
  p32(0x059A24 + 8, 0x07C000);
  u32 routine_a0 = 0, routine_d0 = 0;
  stand_in[0x07C000] = [&] {
    routine_a0 = m68k_regs.a[0];
    routine_d0 = m68k_regs.d[0] & 0xFFFF;
    m68k_regs.a[0] = 0;
  };
  // Delayed write-back, group 0, its units given back.
  p8(later + 0x0E, 0x82);  // marked, bit 9 of the word
  p16(later + 0x10, 0x0033);
  p16(later + 0x16, 0x0010);
  p16(later + 0x18, 0x1234);
  p16(later + 0xAC, 0x1234);
  p8(later + 0x41, 0x77);
  p16(0xFF360E, 1);
  p32(0xFF3610, 0x01020304);  // first entry taken
  p8(0xFF030E, 5);
  p8(0xFF030F, 5);
  u32 freed = 0;
  stand_in[0x04F8D8] = [&] { freed = m68k_regs.a[0]; };
  p8(0xFF0033, 0x02);
  list_of({keep1, now, later, keep2});
  call_by_address(0x0500DA);
  EXPECT_EQ(routine_a0, now);
  EXPECT_EQ(routine_d0, 8u);
  EXPECT_EQ(g8(0xFF4000 + 8 + 3), 0x21u);
  EXPECT_EQ(g16(now + 0x04), 0xFFFFu);
  if (!translated(0x04F8D8)) {
    EXPECT_EQ(freed, later);
  }
  EXPECT_EQ(g16(0xFF360E), 2u);
  EXPECT_EQ(g32(0xFF3614), 0x5A330010u);
  EXPECT_EQ(g8(0xFF030E), 4u);
  EXPECT_EQ(g8(0xFF030F), 4u);
  EXPECT_EQ(g32(now), 0u);
  EXPECT_EQ(g32(later), 0u);
  EXPECT_EQ(g16(later + 0x18), 0u);
  EXPECT_EQ(g16(later + 0xAC), 0u);
  EXPECT_EQ(g8(later + 0x41), 0u);
  EXPECT_EQ(g8(later + 0x0E), 0x02u);
  EXPECT_EQ(g16(0xFF2BBA), keep1 & 0xFFFF);
  EXPECT_EQ(g16(0xFF2BBC), keep2 & 0xFFFF);
  EXPECT_EQ(g16(0xFF2BBE), 0u);
  EXPECT_EQ(g16(0xFF0640), 2u);
  EXPECT_EQ(g8(0xFF0033), 0u);
  EXPECT_EQ(m68k_regs.a[7], STACK);
}

TEST_F(Objects, DeletionPassWithoutMarks) {
  p16(0xFF0640, 2);
  list_of({rec(0), rec(1)});
  p8(0xFF0033, 0);
  RamSnapshot before;
  call_by_address(0x0500DA);  // flag clear: nothing at all
  EXPECT_TRUE(before.same());
  p8(0xFF0033, 0x02);
  call_by_address(0x0500DA);
  EXPECT_EQ(g8(0xFF0033), 0x02u);  // set again: nothing deleted
  EXPECT_EQ(g16(0xFF0640), 2u);
  EXPECT_EQ(g16(0xFF2BBA), rec(0) & 0xFFFF);
  EXPECT_EQ(g16(0xFF2BBC), rec(1) & 0xFFFF);

  // The only object deleted leaves an empty list; a full pending list
  // writes back at once.
  p16(rec(0) + 0x0E, 0x8200);
  p16(rec(0) + 0x10, 0x0044);
  p16(rec(0) + 0x16, 0x0000);
  p16(0xFF360E, 20);
  p32(0xFF2E0C, 0xFF4000);
  p16(0xFF0640, 1);
  list_of({rec(0)});
  call_by_address(0x0500DA);
  EXPECT_EQ(g16(0xFF2BBA), 0u);
  EXPECT_EQ(g16(0xFF0640), 0u);
  EXPECT_EQ(g8(0xFF4003), 0x44u);
  EXPECT_EQ(g16(0xFF360E), 20u);
}

TEST_F(Objects, DeletionCycleCount) {
  // One marked object without write-back, outside the group counters,
  // without units: every branch of the deletion takes its shortest way.
  const u32 r = rec(0);
  p16(0xFF0640, 1);
  p32(r, 0x5555);
  p16(r + 0x0E, 0x8044);  // marked, no write-back (bit 6), no group counter (bit 2)
  p16(r + 0x04, 0xFFFF);  // the give-back returns at once
  p8(0xFF0033, 0x02);
  list_of({r});
  Counters c;
  call_by_address(0x0500DA);
  EXPECT_EQ(g16(0xFF0640), 0u);
  const u32 start = 24 + 10 + 12 + 4 + 4 + 12;
  const u32 take = 8 + 10 + 4 + 20 + 10;
  const u32 deletion = (4 + 4 + 12 + 10) + (12 + 10 + 10) + (12 + 8 + 10) + (20 + 16 + 14 * 16);
  const u32 units = 8 + 10 + 18 + (12 + 12 + 10 + 16) + 10;
  const u32 end = (8 + 10) + (8 + 4 + 10 + 20 + 16);
  EXPECT_EQ(c.cycles(), start + take + deletion + units + end);
  EXPECT_EQ(c.insns(), 6u + 5 + (4 + 3 + 3 + 16) + (2 + 1 + 4 + 1) + (2 + 5));
}

TEST_F(Objects, PendingWriteBacksCountDown) {
  p32(0xFF2E0C, 0xFF4000);
  p16(0xFF360E, 2);
  p32(0xFF3610, 0x01110004);  // expires now
  p32(0xFF3614, 0);
  p32(0xFF3618, 0x01220008);  // third place: not visited
  Counters c;
  call_by_address(0x050200);
  // Set-up with the branch into the DBF, two visits, the DBF that ends.
  EXPECT_EQ(c.cycles(), 68u + 156u + (12u + 10u + 8u + 10u) + 10u + 16u);
  EXPECT_EQ(g8(0xFF4007), 0x11u);
  EXPECT_EQ(g32(0xFF3610), 0u);
  EXPECT_EQ(g16(0xFF360E), 1u);
  EXPECT_EQ(g32(0xFF3618), 0x01220008u);

  // A fresh entry is written back on the 90th visit; bit 4 skips a frame.
  p16(0xFF360E, 1);
  p32(0xFF3610, 0x5A550002);
  for (int i = 1; i <= 90; ++i) {
    p8(0xFF0032, 0x10);
    call_by_address(0x050200);
    p8(0xFF0032, 0x00);
    call_by_address(0x050200);
    EXPECT_EQ(g8(0xFF4005), i == 90 ? 0x55u : 0u) << i;
  }
  EXPECT_EQ(g16(0xFF360E), 0u);
}

// ---- Static calls of the unit-map routines ---------------------------------------

// While the unit map is written, whether a dispatch frame names the
// allocator's addresses: a frame with that target means the call went
// through the table search instead of straight to the function.
u32 map_writes = 0;
bool searched = false;
void watch_map(u32 a, u32, u32) {
  if (a < 0xFF340A || a > 0xFF348A) return;
  map_writes += 1;
  dispatch_frame_walk(
      [](u32, u32 target, void*) {
        if (target == 0x04F806 || target == 0x04F8D8) searched = true;
      },
      nullptr);
}

// Gives the record r a run of n units; true when none was long enough.
bool take_units_for(u32 r, u32 n) {
  m68k_regs.a[0] = r;
  m68k_regs.d[0] = n;
  call_direct(func_04f806);
  return (m68k_regs.sr & 0x08) != 0;
}

TEST_F(Objects, StaticCallsOfTheUnitMapRoutinesSkipTheTable) {
  struct Watch {
    Watch() {
      map_writes = 0;
      searched = false;
      write_watch_hook = watch_map;
    }
    ~Watch() { write_watch_hook = nullptr; }
  };
  {
    SCOPED_TRACE("creation at $04FB5A");
    fresh_unit_map();
    descriptor(1, 0x060000, 0x00070000);
    p8(0x060000 + 0x17, 4);  // resource step: four units
    m68k_regs.d[0] = 1;
    Watch w;
    call_by_address(0x04FA40);
    EXPECT_EQ(m68k_regs.d[4], 0u);
    EXPECT_GT(map_writes, 0u);
    EXPECT_FALSE(searched);
  }
  {
    SCOPED_TRACE("reservation at $04FE10");
    descriptor(4, 0x060000, 0);
    p8(0x060000 + 0x17, 1);
    p32(0xFF031C, 0x1000);
    p16(0xFF0048 + 0x10, 4);
    p16(rec(0) + 0x04, 0);  // the four units taken above go back
    m68k_regs.a[0] = 0xFF0048;
    m68k_regs.a[2] = rec(0);
    Watch w;
    call_by_address(0x04FDD6);
    EXPECT_GT(map_writes, 0u);
    EXPECT_FALSE(searched);
  }
  {
    SCOPED_TRACE("deletion at $0501D6");
    ASSERT_FALSE(take_units_for(rec(1), 2));
    p16(0xFF0640, 1);
    p32(rec(1), 0x5555);
    p8(rec(1) + 0x0E, 0x80);  // marked, units to give back
    p16(rec(1) + 0x16, 0xFFFF);
    p8(0xFF0033, 0x02);
    list_of({rec(1)});
    Watch w;
    call_by_address(0x0500DA);
    EXPECT_EQ(g16(0xFF0640), 0u);
    EXPECT_GT(map_writes, 0u);
    EXPECT_FALSE(searched);
  }
}

}  // namespace
