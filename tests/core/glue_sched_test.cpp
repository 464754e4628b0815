// The scheduler headless: a stand-in frame loop of 262 lines of 488 cycles
// that raises the vertical interrupt at line 224, the real vertical-interrupt
// handler, and game routines of the translated shape on the game fiber.
#include "core/glue_sched.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/fiber.h"
#include "core/glue_state.h"
#include "core/glue_state_internal.h"
#include "core/m68k_regs.h"
#include "core/m68k_shape.h"
#include "game/adapter.h"
#include "machine/bus.h"
#include "machine/machine.h"
#include "machine/machine_state.h"
#include "tests/support/test_adapter.h"
#include "tests/support/test_core.h"

using namespace m68k_shape;

// A process that exits from the game fiber leaves the leak checker of a
// sanitizer build without the scheduler stack's roots, so everything the
// test harness holds there looks leaked. The death test that exits there
// turns the check off in its child.
namespace {
int no_leak_check_at_exit = 0;
}
extern "C" int __lsan_is_turned_off() { return no_leak_check_at_exit; }

namespace {

game_spec_record spec;
game_profile_record profile;
u32 frames_seen = 0;

void rom_long(u32 a, u32 v) {
  for (u32 i = 0; i < 4; ++i) rom_image[a + i] = static_cast<u8>(v >> (24 - 8 * i));
}

// The game's main loop in miniature: interrupts open, then a byte
// test-and-clear of bit 0 of $FF0032 (which the spin-read detector does not
// watch), one count per frame.
void test_main_loop() {
  SR = 0x2000;
  insn(16);  // MOVE #$2000,SR
wait:
  w8(0xFF0032, bclr(r8(0xFF0032), 0));
  insn(24);                 // BCLR #0,$FF0032
  if (br(eq())) goto wait;  // BEQ.S wait
  w32(0xFF0034, add<L>(r32(0xFF0034), 1));
  insn(28);  // ADDQ.L #1,$FF0034
  frames_seen += 1;
  br(true);
  goto wait;  // BRA.S wait
}

// Spends about 1,000 cycles with interrupts masked (SR $2700 from the cold
// start), then opens them and runs the main loop.
void masked_then_main_loop() {
  for (int i = 0; i < 100; ++i) {
    r8(0xFF0100);
    insn(10);
  }
  test_main_loop();
}

struct Sched : ::testing::Test {
  void SetUp() override {
    bus_init(&machine.bus, &machine.vdp);
    test_core_reset(0, 0);
    rom_long(0, 0x00FFFF00);  // initial stack pointer of the cold start
    glue_sched_fiber = fiber_convert_thread();
    test_core_reset_schedule();
    machine_line_start = machine_z80_offset = 0;
    machine.vdp.in_vblank = 0;
    frames_seen = 0;
    spec = test_game_spec;
    spec.entry = test_main_loop;
    spec.vblank = adapter_vblank_hook;
    spec.hblank = adapter_hblank_hook;
    profile = test_game_profile;
    adapter_use(&spec, &profile);
    glue_accounting_rearm();
  }
  void TearDown() override {
    if (game_fiber != nullptr) fiber_destroy(game_fiber);
    game_fiber = nullptr;
    game_fiber_live = 0;
    adapter_use(&game_spec, &game_profile);
  }
  void start() { ASSERT_EQ(glue_create_game_fiber(0), 1u); }
};

struct line_note {
  u32 line;
  u32 slice_ran;
  u32 request;
  u32 mask_after;
  u32 pending_ran;
};

// The stand-in frame loop.
void run_frame(std::vector<line_note>* notes = nullptr) {
  glue_reset_bus_cycles();
  glue_clear_spin_trackers();
  for (u32 line = 0; line < 262; ++line) {
    machine_scanline = line;
    machine_line_start = line * 3420;
    machine_z80_offset = 0;
    u64 before = insn_count;
    glue_internal.slice_request = 0;
    glue_run_game_slice(488);
    u32 mask = (m68k_regs.sr >> 8) & 7u;
    u32 ran = glue_deliver_pending_vblank(&machine);
    if (notes != nullptr) notes->push_back({line, insn_count != before, glue_internal.slice_request, mask, ran});
    if (line == 224) glue_deliver_irq(6, &machine);
  }
  glue_end_frame();
  glue_end_frame_stats();
}

TEST_F(Sched, TenFramesCountTenAndTheHandlerIsPaidAsDebt) {
  start();
  std::vector<line_note> notes;
  for (int f = 0; f < 10; ++f) run_frame(f == 3 ? &notes : nullptr);
  EXPECT_EQ(frames_seen, 10u);
  EXPECT_EQ(work_ram[0x0037], 10u);
  // BSET 24 + RTE 20 of the handler: the next slice is 44 cycles shorter.
  EXPECT_EQ(notes[225].request, 488u - 44u);
  EXPECT_EQ(notes[226].request, 488u);
  EXPECT_EQ(irq_debt, 0u);
  EXPECT_EQ(glue_internal.irq_debt_level, 0u);
}

TEST_F(Sched, DebtOfAThousandSkipsTwoSlices) {
  start();
  glue_run_game_slice(488);  // the game reaches its wait loop
  irq_debt = 1000;
  glue_internal.irq_debt_level = 6;
  const u32 expected_request[3] = {0, 0, 464};
  const u32 expected_debt[3] = {512, 24, 0};
  for (int i = 0; i < 3; ++i) {
    u64 before = insn_count;
    glue_internal.slice_request = 0;
    glue_run_game_slice(488);
    EXPECT_EQ(glue_internal.slice_request, expected_request[i]) << i;
    EXPECT_EQ(insn_count != before, i == 2) << i;
    EXPECT_EQ(irq_debt, expected_debt[i]) << i;
  }
  EXPECT_EQ(glue_internal.irq_debt_level, 0u);
  irq_debt = 488;
  glue_internal.irq_debt_level = 4;
  glue_run_game_slice(488);
  EXPECT_EQ(irq_debt, 0u);
  EXPECT_EQ(glue_internal.irq_debt_level, 0u);
}

// A line whose whole slice the interrupt debt pays gives the game no slice
// at all; a debt one cycle short leaves it a slice of one cycle, one cycle
// over is carried to the next line. Whether the game ran is read off the
// game fiber itself: a fiber that was switched to yields back with a reason.
TEST_F(Sched, DebtAtTheSliceEdgeDecidesWhetherTheGameRuns) {
  start();
  glue_run_game_slice(488);  // the game reaches its wait loop
  const struct {
    u32 debt;
    bool game_ran;
    u32 request, debt_left, level_left;
  } rows[] = {
      {487, true, 1, 0, 0},   // below the slice
      {488, false, 0, 0, 0},  // equal to it
      {489, false, 0, 1, 6},  // above it
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.debt);
    irq_debt = r.debt;
    glue_internal.irq_debt_level = 6;
    glue_internal.yield_reason = YIELD_NONE;
    glue_internal.slice_request = 0;
    const u64 before = insn_count;
    glue_run_game_slice(488);
    EXPECT_EQ(glue_internal.yield_reason != YIELD_NONE, r.game_ran);
    EXPECT_EQ(insn_count != before, r.game_ran);
    EXPECT_EQ(glue_internal.slice_request, r.request);
    EXPECT_EQ(irq_debt, r.debt_left);
    EXPECT_EQ(glue_internal.irq_debt_level, r.level_left);
  }
}

TEST_F(Sched, HeldVerticalInterruptRunsAfterTheSliceThatLowersTheMask) {
  spec.entry = masked_then_main_loop;
  start();
  std::vector<line_note> notes;
  glue_reset_bus_cycles();
  for (u32 line = 0; line < 6; ++line) {
    glue_internal.slice_request = 0;
    glue_run_game_slice(488);
    u32 mask = (m68k_regs.sr >> 8) & 7u;
    if (line == 0) {
      ASSERT_EQ(mask, 7u);  // the cold start's SR $2700
      glue_deliver_irq(6, &machine);
      EXPECT_EQ(glue_internal.vblank_pending, 1u);
      EXPECT_EQ(work_ram[0x0032] & 1, 0);
      continue;
    }
    u32 ran = glue_deliver_pending_vblank(&machine);
    notes.push_back({line, 1, glue_internal.slice_request, mask, ran});
  }
  u32 first_open = 99;
  for (const auto& n : notes) {
    if (n.mask_after < 6 && first_open == 99) first_open = n.line;
    EXPECT_EQ(n.pending_ran, n.line == first_open ? 1u : 0u) << "line " << n.line;
  }
  ASSERT_LT(first_open, 6u);
  EXPECT_GT(first_open, 0u);
  EXPECT_EQ(glue_internal.vblank_pending, 0u);
}

// A handler that pushes at the top of work RAM and changes registers before
// running the real one; it also records what the side call set up.
struct handler_view {
  i32 clock_bias;
  u32 in_side_call;
  u8 in_vblank;
  bool irq_unwind;
  u32 a7;
} seen;

void pushing_vblank() {
  seen = {clock_bias, in_side_call, machine.vdp.in_vblank, unwind_ptr == &unwind_count_irq, A[7]};
  A[7] -= 4;
  w32(A[7], nz<L>(0x11223344));
  insn(12);  // MOVE.L D1,-(A7)
  D[0] = 0xDEAD0000;
  call_by_address(0x000200);
}

TEST_F(Sched, SideCallRestoresRegistersAndStackBytesButKeepsTheFlag) {
  spec.vblank = pushing_vblank;
  start();
  glue_run_game_slice(488);
  for (u32 i = 0; i < 4; ++i) work_ram[0xFFFC + i] = static_cast<u8>(0xA0 + i);
  m68k_reg_file before = m68k_regs;
  unwind_count_main = 3;  // kept across the side call, like stack_drop
  stack_drop = 8;
  cycle_clock = 1000;
  machine_line_start = 100 * 3420;
  machine_z80_offset = 150;
  glue_deliver_irq(6, &machine);
  EXPECT_EQ(seen.clock_bias, static_cast<i32>(100 * 3420 + 150 - 7000));
  EXPECT_EQ(seen.in_side_call, 1u);
  EXPECT_EQ(seen.in_vblank, 1u);
  EXPECT_TRUE(seen.irq_unwind);
  EXPECT_EQ(seen.a7, 0u);
  for (u32 i = 0; i < 4; ++i) EXPECT_EQ(work_ram[0xFFFC + i], 0xA0 + i);
  EXPECT_EQ(std::memcmp(&before, &m68k_regs, sizeof before), 0);
  EXPECT_EQ(work_ram[0x0032] & 1, 1);
  EXPECT_EQ(unwind_count_main, 3);
  EXPECT_EQ(stack_drop, 8);
  EXPECT_EQ(unwind_ptr, &unwind_count_main);
  EXPECT_EQ(clock_bias, 0);
  EXPECT_EQ(in_side_call, 0u);
  EXPECT_EQ(machine.vdp.in_vblank, 0u);
  EXPECT_EQ(irq_debt, 12u + 24u + 20u);
  EXPECT_EQ(glue_internal.irq_debt_level, 6u);
  unwind_count_main = 0;
  stack_drop = 0;
}

TEST_F(Sched, MaskedAndNestedRequests) {
  start();
  glue_run_game_slice(488);  // the loop has opened the mask
  static u32 hblank_runs;
  hblank_runs = 0;
  spec.hblank = [] {
    hblank_runs += 1;
    insn(20);
  };
  m68k_regs.sr = 0x2400;
  glue_deliver_irq(4, &machine);  // lost under mask 4
  EXPECT_EQ(hblank_runs, 0u);
  EXPECT_EQ(glue_internal.vblank_pending, 0u);
  m68k_regs.sr = 0x2300;
  glue_deliver_irq(4, &machine);
  EXPECT_EQ(hblank_runs, 1u);
  EXPECT_EQ(irq_debt, 20u);
  EXPECT_EQ(glue_internal.irq_debt_level, 4u);

  glue_internal.irq_on_game_fiber = 1;  // a deferred handler is running on the game fiber
  glue_deliver_irq(6, &machine);
  EXPECT_EQ(glue_internal.vblank_pending, 1u);
  EXPECT_EQ(work_ram[0x0032] & 1, 0);
  glue_deliver_irq(4, &machine);
  EXPECT_EQ(hblank_runs, 1u);
  glue_internal.irq_on_game_fiber = 0;
  EXPECT_EQ(glue_deliver_pending_vblank(&machine), 1u);
  EXPECT_EQ(work_ram[0x0032] & 1, 1);
  EXPECT_EQ(glue_vblank_pending(), 0u);

  // Interleaved delivery: a forced-interpreter wait takes the handler on
  // the game fiber instead of a side call.
  work_ram[0x0032] = 0;
  interleave_irq = 1;
  glue_internal.waiting_vblank = 1;
  glue_deliver_irq(6, &machine);
  EXPECT_EQ(glue_internal.deferred_irq, 6u);
  EXPECT_EQ(glue_internal.waiting_vblank, 0u);
  EXPECT_EQ(work_ram[0x0032] & 1, 0);
  interleave_irq = 0;
  glue_internal.deferred_irq = 0;

  game_fiber_live = 0;
  glue_deliver_irq(6, &machine);
  EXPECT_EQ(glue_internal.vblank_pending, 0u);
  game_fiber_live = 1;
}

// The VDP's vertical-interrupt pending bit (status bit 7) clears when the
// 68000 takes the interrupt by a side call, and stays while the mask holds
// the interrupt back.
TEST_F(Sched, TakingTheVerticalInterruptClearsItsPendingBit) {
  spec.vblank = [] { insn(20); };
  start();
  glue_run_game_slice(488);  // the loop has opened the mask
  machine.vdp.vint_pending = 1;
  m68k_regs.sr = 0x2600;
  glue_deliver_irq(6, &machine);
  EXPECT_EQ(machine.vdp.vint_pending, 1);
  m68k_regs.sr = 0x2000;
  EXPECT_EQ(glue_deliver_pending_vblank(&machine), 1u);
  EXPECT_EQ(machine.vdp.vint_pending, 0);
  machine.vdp.vint_pending = 1;
  glue_deliver_irq(6, &machine);
  EXPECT_EQ(machine.vdp.vint_pending, 0);
  // On the game fiber: DeliveryOnTheGameFiberBooksNoDebt.
}

TEST_F(Sched, DeliveryOnTheGameFiberBooksNoDebt) {
  static u32 level_seen;
  spec.vblank = [] {
    level_seen = (SR >> 8) & 7u;
    call_by_address(0x000200);
  };
  spec.entry = [] {
    SR = 0x2000;
    A[7] = 0x00FF9000;
    glue_deliver_irq_on_game_fiber(6, &machine);
    for (;;) {
      r8(0xFF0100);
      insn(100);
    }
  };
  machine.vdp.vint_pending = 1;
  start();
  glue_run_game_slice(488);
  EXPECT_EQ(level_seen, 6u);
  EXPECT_EQ(work_ram[0x0032] & 1, 1);
  EXPECT_EQ(machine.vdp.vint_pending, 0);  // taken: the VDP's pending bit clears
  EXPECT_EQ(irq_debt, 0u);
  EXPECT_EQ(m68k_regs.sr, 0x2000);
  EXPECT_EQ(m68k_regs.a[7], 0x00FF9000u);
  EXPECT_EQ(glue_internal.irq_on_game_fiber, 0u);
}

// Grows the game fiber's native stack to about `target` bytes, then spends
// the slice so the budget check yields down there.
size_t grow_target = 0;
void grow(u32 depth) {
  volatile u8 pad[16384];
  pad[0] = static_cast<u8>(depth);
  size_t used = static_cast<size_t>(stack_base_mark - static_cast<u8*>(__builtin_frame_address(0)));
  if (used < grow_target) {
    grow(depth + 1);
  } else {
    insn(600);
    r8(0xFF0100);  // the budget is spent: yields here
  }
  pad[1] = pad[0];
}

void growing_entry() {
  grow_target = 1300000;
  grow(0);
  grow_target = 2600000;
  grow(0);
  for (;;) {
    insn(600);
    r8(0xFF0100);
  }
}

std::vector<size_t> stack_reports(const std::string& err) {
  std::vector<size_t> used;
  size_t pos = 0;
  while ((pos = err.find("[STACK] reason=cycle-budget used=", pos)) != std::string::npos) {
    pos += 33;
    used.push_back(std::strtoull(err.c_str() + pos, nullptr, 10));
  }
  return used;
}

TEST_F(Sched, StackReportsAtEachMebibyte) {
  spec.entry = growing_entry;
  start();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 6; ++i) glue_run_game_slice(488);
  std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<size_t> used = stack_reports(err);
  ASSERT_EQ(used.size(), 2u) << err;
  EXPECT_GE(used[0], 1048576u);
  EXPECT_LT(used[0], 2097152u);
  EXPECT_GE(used[1], 2097152u);
  EXPECT_NE(err.find("frame=" + std::to_string(frame_count) + " a7=FFFF00 vblank_service=0"), std::string::npos);
}

TEST_F(Sched, StackRunawayEndsTheProcess) {
  spec.entry = [] {
    grow_target = 29400000;
    grow(0);
  };
  start();
  EXPECT_EXIT(
      {
        no_leak_check_at_exit = 1;
        glue_run_game_slice(488);
      },
      ::testing::ExitedWithCode(2), "game fiber stack runaway: [0-9]+ bytes used at cycle-budget");
}

TEST_F(Sched, ReturningEntryParksTheFiber) {
  spec.entry = [] { insn(4); };
  spec.game_id = "TEST-ID";
  start();
  ::testing::internal::CaptureStderr();
  glue_run_game_slice(488);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[GAME] TEST-ID entry point returned unexpectedly!\n");
  EXPECT_EQ(glue_internal.yield_reason, YIELD_PARKED);
  EXPECT_EQ(m68k_regs.sr, 0x2700);
  EXPECT_EQ(m68k_regs.a[7], 0x00FFFF00u);
  u64 before = insn_count;
  glue_run_game_slice(488);
  EXPECT_EQ(glue_internal.yield_reason, YIELD_PARKED);
  EXPECT_EQ(insn_count, before);
  EXPECT_EQ(in_slice, 0u);
}

TEST_F(Sched, NoSliceWhileHaltedOrWaiting) {
  start();
  halted = 1;
  glue_run_game_slice(488);
  EXPECT_EQ(stack_base_mark, nullptr);  // the fiber never ran
  halted = 0;
  glue_internal.waiting_vblank = 1;
  glue_run_game_slice(488);
  EXPECT_EQ(stack_base_mark, nullptr);
  glue_internal.waiting_vblank = 0;
  glue_run_game_slice(488);
  EXPECT_NE(stack_base_mark, nullptr);
}

u32 restart_a7 = 0;
u32 restart_frames = 0;
void restarted_routine() {
  restart_a7 = A[7];
  restart_frames = 0;
  for (dispatch_frame* f = dispatch_frame_head; f != nullptr; f = f->prev) restart_frames += 1;
  for (;;) {
    insn(600);
    r8(0xFF0100);
  }
}

TEST_F(Sched, RestartDiscardsTheSuspendedChain) {
  spec.dispatch_miss = [](u32 a) -> i32 {
    if (a == 0x000B00) restarted_routine();
    if (a == 0x000C00) {
      call_by_address(0x000C04);  // nested dispatch frames, then a wait
    }
    if (a == 0x000C04) {
      for (;;) {
        insn(600);
        r8(0xFF0100);
      }
    }
    return 1;
  };
  spec.entry = [] { call_by_address(0x000C00); };
  start();
  glue_run_game_slice(488);
  ASSERT_NE(dispatch_frame_head, nullptr);
  stack_drop = 12;
  cycle_accum = 5000;
  static u32 abandoned;
  abandoned = 0;
  glue_fiber_abandon_hook = [] { abandoned += 1; };
  ::testing::internal::CaptureStderr();
  glue_restart_game_fiber(0xFF000B00);
  glue_fiber_abandon_hook = nullptr;
  EXPECT_EQ(abandoned, 1u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[fiber] restarted game fiber at $000B00\n");
  EXPECT_EQ(dispatch_frame_head, nullptr);
  EXPECT_EQ(stack_drop, 0);
  EXPECT_EQ(cycle_accum, 0u);
  EXPECT_EQ(game_fiber_live, 1u);
  glue_run_game_slice(488);
  EXPECT_EQ(restart_a7, 0x00FFFFFEu);
  EXPECT_EQ(restart_frames, 1u);
}

// A tail chain that holds a dropped return address: $000C00 calls $000E00,
// which pops that return address and jumps on to $000E10 (the drop of 4
// travels in stack_drop), which waits there.
void calls_the_chain() {
  JSR_COMPUTED(0x000E00, 0x000C06, 000C00, 16);  // JSR $000E00
  return rts();                                  // RTS
}
void pops_and_jumps() {
  A[7] += 4;
  insn(8);                      // ADDQ.L #4,A7
  return jmp(0x000E10, 12, 4);  // JMP $000E10
}
[[noreturn]] void waits() {
  for (;;) {
    insn(600);
    r8(0xFF0100);
  }
}
// The restart target returns at once; the resume dispatcher then calls a
// routine once per pass.
void resume_routine() {
  D[0] = 0;
  insn(4);       // MOVEQ #0,D0
  return rts();  // RTS
}
u32 dispatcher_passes = 0;
void resume_dispatcher() {
  for (;;) {
    JSR_COMPUTED(0x000B30, 0x000B26, 000B20, 16);  // JSR $000B30
    dispatcher_passes += 1;
    insn(600);
    r8(0xFF0100);
  }
}
void leaf_routine() { return rts(); }  // RTS

TEST_F(Sched, RestartInsideATailChainStartsWithoutItsDroppedReturn) {
  spec.dispatch_miss = [](u32 a) -> i32 {
    if (a == 0x000C00) calls_the_chain();
    if (a == 0x000E00) pops_and_jumps();
    if (a == 0x000E10) waits();
    if (a == 0x000B10) resume_routine();
    if (a == 0x000B20) resume_dispatcher();
    if (a == 0x000B30) leaf_routine();
    return 1;
  };
  spec.entry = [] { call_by_address(0x000C00); };
  spec.resume_dispatcher = 0x000B20;
  start();
  glue_run_game_slice(488);
  ASSERT_EQ(stack_drop, 4);  // the suspended chain's dropped return address

  // The drop belonged to the discarded chain. Carried into the restarted
  // game, the first RTS there (the resume routine's) would turn it into an
  // unwind, and the dispatcher would end at its first call's return and
  // park the game.
  dispatcher_passes = 0;
  ::testing::internal::CaptureStderr();
  glue_restart_game_fiber(0x000B10);
  for (int i = 0; i < 4; ++i) glue_run_game_slice(488);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("resume loop returned at $000B10; continuing at dispatcher $000B20\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("returned unexpectedly"), std::string::npos) << err;
  EXPECT_EQ(glue_internal.yield_reason, YIELD_BUDGET);
  EXPECT_GE(dispatcher_passes, 4u);
  EXPECT_EQ(unwind_count_main, 0);
  EXPECT_EQ(stack_drop, 0);
}

TEST_F(Sched, TrapStubIdlesForEverAfterItsTrap) {
  rom_long(0x80, 0x0000020A);  // TRAP #0 -> RTE
  start();
  glue_run_game_slice(488);
  ::testing::internal::CaptureStderr();
  glue_restart_game_fiber(0x000222);
  for (int i = 0; i < 3; ++i) {
    glue_run_game_slice(488);
    EXPECT_EQ(glue_internal.yield_reason, YIELD_BUDGET);
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[TRAP] vec=32 return=00022A handler=00020A sp=00FFFFFA\n"), std::string::npos);
  EXPECT_NE(err.find("[TRAP] vec=32 RTE resume=00022A sp=00FFFFFA\n"), std::string::npos);
  EXPECT_EQ(m68k_regs.a[7], 0x00FFFFFAu);  // the pushed long stays
}

}  // namespace

// A slice handed out past 255,712 cycles defers its ticks: it still ends at
// the instruction that spends the budget, and when the accumulator wraps in
// it the ticks (and their charges) stop there, as they do one by one.
u32 deferred_insns = 0;
bool deferred_measuring = false;
TEST_F(Sched, DeferredSliceEndsAtTheBudgetAndStopsChargingAtTheWrap) {
  struct row {
    const char* name;
    u32 accum;
    u32 insns;  // 4-cycle instructions the slice runs
  } rows[] = {
      {"past the check point", 300000, 122},
      // 10 instructions reach the wrap: 9 charge, the 10th ends at 0 and does
      // not tick; the slice runs on until its access sees the budget spent.
      {"wrapping", 0u - 40u, 200},
  };
  spec.entry = [] {
    for (;;) {
      ++deferred_insns;
      insn(4);
      if (deferred_measuring && deferred_insns == 200) {
        glue_accounting_sync();  // what a reader inside the slice sees
        ASSERT_EQ(last_charged_clock, 36u);
        ASSERT_EQ(slice_budget, 452);
        r8(0xFF0100);  // the access charges all of it
      }
    }
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (game_fiber != nullptr) fiber_destroy(game_fiber);
    game_fiber = nullptr;
    start();
    cycle_accum = 300000;
    deferred_measuring = false;
    glue_accounting_rearm();
    glue_run_game_slice(488);  // the game is started: it now resumes where it yielded
    cycle_accum = r.accum;
    cycle_clock = 0;
    deferred_insns = 0;
    deferred_measuring = true;
    glue_accounting_rearm();
    const u64 yields = budget_yields;
    glue_run_game_slice(488);
    EXPECT_EQ(deferred_insns, r.insns);
    EXPECT_EQ(budget_yields, yields + 1);
    EXPECT_EQ(cycle_clock, 4 * r.insns);
  }
}
