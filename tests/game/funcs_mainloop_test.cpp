// The game's main loop, run on synthetic work RAM and ROM through the real
// bus: the order of its per-frame calls, its cycles, the round-robin index,
// the optional frame handler, and on the game fiber its wait for the
// vertical interrupt.
#include <gtest/gtest.h>

#include <vector>

#include "core/glue_miss.h"
#include "core/glue_peek.h"
#include "core/m68k_regs.h"
#include "core/m68k_shape.h"
#include "machine/session.h"
#include "sound/audio_mixer.h"
#include "sound/audio_queue.h"
#include "tests/game/link_spy.h"
#include "tests/support/game_fixture.h"

using namespace game_fixture;

namespace {

// The mode's three routines, the five round-robin routines and the frame
// handler: addresses without a translation.
constexpr u32 MODE1 = 0x012100, MODE2 = 0x012200, MODE3 = 0x012300;
constexpr u32 ROBIN = 0x013000;  // + 0x10 * n for the pointer at $054F50 + 4n
constexpr u32 HANDLER = 0x012400;

// A call the loop made: a dispatch miss, or one of its static callees (the
// link wraps them for this program and the spies below log them). `cycles`
// is what a static callee spent, its tail transfers included.
struct call_record {
  u32 target, clock, ret, cycles;
};
std::vector<call_record> calls;
u32 stop_at = 0;     // the call that returns with an unwind (ends the loop)
u32 stop_after = 1;  // ... on its n-th occurrence
u32 rearm_at = 0;    // the call that sets the VBlank flag again
u32 stop_seen = 0;

i32 log_call(u32 a) {
  calls.push_back({a, cycle_clock, glue_peek32(m68k_regs.a[7]), 0});
  if (a == rearm_at) glue_poke8(0xFF0032, static_cast<u8>(glue_peek8(0xFF0032) | 1));
  if (a == stop_at && ++stop_seen == stop_after) *unwind_ptr = 1;
  return 1;
}

struct MainLoop : GameTest {
  void SetUp() override {
    begin({});
    spec.dispatch_miss = log_call;
    adapter_use(&spec, &test_game_profile);
    calls.clear();
    stop_at = HANDLER;
    stop_after = 1;
    rearm_at = 0;
    stop_seen = 0;
    for (u32 i = 0; i < 5; ++i) rom_long(0x054F50 + 4 * i, ROBIN + 0x10 * i);
    ram_long(0xFF2E24, MODE1);
    ram_long(0xFF2E1C, MODE2);
    ram_long(0xFF2E20, MODE3);
    ram_long(0xFF0006, HANDLER);
    ram(0xFF0032) = 0x01;  // the VBlank flag is already set
    ram_word(0xFF002A, 8);
  }
};

std::vector<u32> targets() {
  std::vector<u32> t;
  for (const auto& c : calls) t.push_back(c.target);
  return t;
}
const call_record* find(u32 target) {
  for (const auto& c : calls)
    if (c.target == target) return &c;
  return nullptr;
}

// The spies log a static callee like a miss and run it with its tail
// transfers; only the outermost call counts its cycles.
u32 spy_depth = 0;
void spied(u32 target, translated_fn routine) {
  const size_t at = calls.size();
  calls.push_back({target, cycle_clock, glue_peek32(m68k_regs.a[7]), 0});
  const u32 before = cycle_clock;
  spy_depth += 1;
  call_direct(routine);
  spy_depth -= 1;
  if (spy_depth == 0) calls[at].cycles = cycle_clock - before;
}

}  // namespace

LINK_SPY(func_054134);
LINK_SPY(func_000358);
LINK_SPY(func_04f91a);
LINK_SPY(func_050496);
LINK_SPY(func_050240);
LINK_SPY(func_053ff8);
LINK_SPY(func_0543f4);
void func_054134_spy() { spied(0x054134, func_054134_real); }
void func_000358_spy() { spied(0x000358, func_000358_real); }
void func_04f91a_spy() { spied(0x04F91A, func_04f91a_real); }
void func_050496_spy() { spied(0x050496, func_050496_real); }
void func_050240_spy() { spied(0x050240, func_050240_real); }
void func_053ff8_spy() { spied(0x053FF8, func_053ff8_real); }
void func_0543f4_spy() { spied(0x0543F4, func_0543f4_real); }

namespace {

TEST_F(MainLoop, OneFrameCallsTheRoutinesInOrder) {
  for (bool bit2 : {false, true}) {
    SetUp();
    if (bit2) ram(0xFF0032) |= 0x04;
    ram_long(0xFF0034, 0x0000FFFF);
    const u32 sp = m68k_regs.a[7];
    const u32 start = cycle_clock;
    call_by_address(0x054EB4);

    const u32 picked = bit2 ? 0x050240 : 0x050496;
    const std::vector<u32> want = {0x054134, MODE1,    0x000358, MODE2,
                                   MODE3,    0x04F91A, picked,   ROBIN + 0x10,  // index 8 - 4 = 4
                                   0x053FF8, 0x0543F4, HANDLER};
    ASSERT_EQ(targets(), want) << "bit 2 " << bit2;

    // Return addresses of the calls.
    EXPECT_EQ(find(0x054134)->ret, 0x054ED2u);
    EXPECT_EQ(find(MODE1)->ret, 0x054EDAu);
    EXPECT_EQ(find(0x000358)->ret, 0x054EE0u);
    EXPECT_EQ(find(MODE2)->ret, 0x054EE8u);
    EXPECT_EQ(find(MODE3)->ret, 0x054EF0u);
    EXPECT_EQ(find(0x04F91A)->ret, 0x054EF6u);
    EXPECT_EQ(find(picked)->ret, bit2 ? 0x054F10u : 0x054F06u);
    EXPECT_EQ(find(ROBIN + 0x10)->ret, 0x054F2Au);
    EXPECT_EQ(find(0x053FF8)->ret, 0x054F30u);
    EXPECT_EQ(find(0x0543F4)->ret, 0x054F36u);
    EXPECT_EQ(find(HANDLER)->ret, 0x054F42u);
    const call_record* pause = find(0x0543F4);
    EXPECT_EQ(find(HANDLER)->clock - pause->clock - pause->cycles, 20u + 20 + 10 + 4);
    EXPECT_EQ(find(MODE3)->clock - find(MODE2)->clock, 16u + 20);

    EXPECT_EQ(ram_long_at(0xFF0034), 0x00010000u);
    EXPECT_EQ(ram(0xFF0032), bit2 ? 0x14 : 0x10);
    EXPECT_EQ(ram_word_at(0xFF002A), 4);
    EXPECT_EQ(m68k_regs.a[0], HANDLER);
    EXPECT_EQ(m68k_regs.d[0], HANDLER);
    EXPECT_EQ(m68k_regs.a[7], sp - 4);  // the handler's return address, left by the unwind
    EXPECT_EQ(unwind_count_main, 0);

    // The whole frame is the loop's own charges plus what its static callees
    // spent; the computed calls are misses that cost nothing.
    u32 callees = 0;
    for (const auto& c : calls) callees += c.cycles;
    const u32 own = 24 + 10 + 28 + 24 + 20                 // wait, count, toggle, VDP routine
                    + 20 + 16 + 20 + 20 + 16 + 20 + 16     // mode routine, list walk, mode routines
                    + 20 + 20 + 10 + 20 + (bit2 ? 0 : 10)  // sprites, bit 2, one of two
                    + 16 + 4 + 10 + 16 + 18 + 16           // round robin
                    + 20 + 20 + 20 + 10 + 4 + 16;          // joypad, pause, handler
    EXPECT_EQ(cycle_clock - start, own + callees) << "bit 2 " << bit2;
    EXPECT_EQ(find(0x054134)->clock - start, 24u + 10 + 28 + 24);
  }
}

TEST_F(MainLoop, RoundRobinIndexWrapsToSixteen) {
  const struct {
    u16 before, after;
    u32 cycles_extra;  // the MOVE.W #$0010 of a wrap
  } cases[] = {{16, 12, 0}, {8, 4, 0}, {4, 0, 0}, {0, 16, 8}, {0xFFFC, 16, 8}};
  for (const auto& c : cases) {
    SetUp();
    stop_at = ROBIN + 0x10 * (c.after / 4);
    ram_word(0xFF002A, c.before);
    call_by_address(0x054EB4);
    EXPECT_EQ(ram_word_at(0xFF002A), c.after) << c.before;
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().target, ROBIN + 0x10 * (c.after / 4)) << c.before;
    EXPECT_EQ(m68k_regs.d[0] & 0xFFFF, c.after);
  }
  // Five frames call the five routines in turn, the one at $054F60 first
  // after index 0.
  SetUp();
  ram_word(0xFF002A, 0);
  rearm_at = HANDLER;
  stop_after = 6;
  call_by_address(0x054EB4);
  std::vector<u32> robin;
  for (u32 t : targets())
    if (t >= ROBIN && t < ROBIN + 0x50) robin.push_back((t - ROBIN) / 0x10);
  EXPECT_EQ(robin, (std::vector<u32>{4, 3, 2, 1, 0, 4}));
  EXPECT_EQ(ram_long_at(0xFF0034), 6u);
  EXPECT_EQ(ram(0xFF0032) & 0x10, 0);  // toggled six times
}

TEST_F(MainLoop, NoHandlerGoesStraightBackToTheWait) {
  ram_long(0xFF0006, 0);
  stop_at = MODE1;
  stop_after = 2;  // the second frame's first mode routine
  rearm_at = ROBIN + 0x10;
  call_by_address(0x054EB4);
  EXPECT_EQ(find(HANDLER), nullptr);
  EXPECT_EQ(ram_long_at(0xFF0034), 2u);
  EXPECT_EQ(ram(0xFF0032) & 0x01, 0);
  EXPECT_EQ(m68k_regs.d[0], 0u);  // the handler long just read
  // The unwind leaves the return address for the caller that continues.
  EXPECT_EQ(m68k_regs.a[7], 0x00FFFEFCu);
}

// ---- On the game fiber -------------------------------------------------------------

// Entry of the test program: interrupts open and vertical interrupts on,
// then the loop.
u16 entry_sr = 0x2000;
void entry_hook() {
  m68k_regs.sr = entry_sr;
  glue_write16(0xC00004, 0x8164);
  call_by_address(0x054EB4);
}

game_spec_record fiber_spec;

bool boot_fiber() {
  fiber_spec = spec;
  fiber_spec.entry = entry_hook;
  fiber_spec.vblank = adapter_vblank_hook;
  fiber_spec.hblank = adapter_hblank_hook;
  adapter_use(&fiber_spec, &game_profile);
  glue_miss_install();
  rom_long(0x000000, 0x00FFFE00);
  return test_core_boot_game_fiber();
}

TEST_F(MainLoop, OnTheGameFiberEachVerticalInterruptRunsOnePass) {
  ram(0xFF0032) = 0;
  stop_at = 0;
  entry_sr = 0x2000;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(boot_fiber());
  for (u32 frame = 1; frame <= 6; ++frame) {
    session_tick(nullptr, nullptr, nullptr);
    // The interrupt at the frame's vertical blank ends that frame's wait.
    EXPECT_EQ(ram_long_at(0xFF0034), frame) << frame;
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(game_fiber_live, 1u);
  u32 handlers = 0;
  for (u32 t : targets()) handlers += t == HANDLER;
  EXPECT_EQ(handlers, 6u);
  EXPECT_EQ(ram(0xFF0032) & 0x11, 0);
  EXPECT_EQ(ram_word_at(0xFF002A), 4);  // from 8: 4, 0, 16, 12, 8, 4
}

TEST_F(MainLoop, OnTheGameFiberMaskedInterruptsKeepItWaiting) {
  ram(0xFF0032) = 0;
  stop_at = 0;
  entry_sr = 0x2700;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(boot_fiber());
  u64 insns = insn_count;
  for (u32 frame = 0; frame < 3; ++frame) session_tick(nullptr, nullptr, nullptr);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(game_fiber_live, 1u);
  EXPECT_EQ(ram_long_at(0xFF0034), 0u);
  EXPECT_TRUE(calls.empty());
  EXPECT_GT(insn_count - insns, 3u * 2000);  // the wait kept running: two instructions a pass
  entry_sr = 0x2000;
}

}  // namespace
