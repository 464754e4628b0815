#include "core/glue_state.h"

#include <gtest/gtest.h>

#include "core/fiber.h"
#include "core/glue_state_internal.h"
#include "tests/support/test_core.h"

namespace {

// A game that runs 4-cycle instructions for ever.
void busy_game(void*) {
  for (;;) {
    glue_charge(4);
  }
}

// The accounting as a fresh process has it, before each test and again
// after it: outside a slice and any side call, divider 1 with no remainder,
// no exempt cycles, no budget, no charge yet, no yield, no scheduler fiber
// (a yield is then no switch), the watchdogs counting from now.
class GlueAccounting : public ::testing::Test {
 protected:
  void SetUp() override { start_state(); }
  void TearDown() override { start_state(); }
  static void start_state() {
    test_core_reset_schedule();
    glue_internal.cycle_divider = 1;
    glue_internal.divider_remainder = 0;
    glue_internal.exempt_cycles = 0;
    slice_budget = 0;
    last_charged_clock = 0;
    glue_internal.yield_reason = YIELD_NONE;
    glue_sched_fiber = nullptr;
    insn_watchdog_base = insn_count;
    glue_set_bus_watchdog_count(0);
    glue_accounting_rearm();
  }
};
using GlueWatchdogDeathTest = GlueAccounting;

struct slice_env {
  fiber* game;
  slice_env() {
    glue_sched_fiber = fiber_convert_thread();
    game = fiber_create(256 * 1024, 0, busy_game, nullptr);
    cycle_accum = CYCLE_BUDGET_CHECK_FROM;  // every tick runs the budget check
  }
  ~slice_env() { fiber_destroy(game); }
  // One slice as the scheduler hands it out.
  u64 run_slice(i32 budget) {
    u64 before = insn_count;
    in_slice = 1;
    slice_budget += budget;
    last_charged_clock = cycle_clock;
    glue_accounting_rearm();
    fiber_switch(game);
    in_slice = 0;
    return insn_count - before;
  }
};

TEST_F(GlueAccounting, DividerStretchesTheSlice) {
  slice_env env;
  struct {
    u32 divider;
    u64 insns;  // 4-cycle instructions run by a 488-cycle slice
  } cases[] = {{1, 122}, {3, 366}};
  for (auto& c : cases) {
    glue_internal.cycle_divider = c.divider;
    slice_budget = 0;
    u32 before = cycle_clock;
    // The instruction that spends the budget is the last one of the slice.
    EXPECT_EQ(env.run_slice(488), c.insns) << "divider " << c.divider;
    EXPECT_EQ(glue_internal.yield_reason, YIELD_BUDGET);
    EXPECT_EQ(cycle_clock - before, 488u);
  }
}

TEST_F(GlueAccounting, DividerRemainderIsCarried) {
  glue_internal.cycle_divider = 3;
  in_slice = 1;
  slice_budget = 1000;
  cycle_clock = last_charged_clock = 100;
  cycle_clock += 7;         // 7 / 3 = 2 rem 1
  glue_accounting_rearm();  // after the direct writes
  glue_budget_check();
  EXPECT_EQ(cycle_clock, 102u);
  EXPECT_EQ(glue_internal.divider_remainder, 1u);
  cycle_clock += 5;         // (5 + 1) / 3 = 2 rem 0
  glue_accounting_rearm();  // after the direct writes
  glue_budget_check();
  EXPECT_EQ(cycle_clock, 104u);
  EXPECT_EQ(glue_internal.divider_remainder, 0u);
  EXPECT_EQ(slice_budget, 996);
}

// A slice handed out keeps the divider's remainder only while the divider
// stays the same, and starts from a clean charge.
TEST_F(GlueAccounting, SliceStartKeepsTheRemainderOnlyForTheSameDivider) {
  struct {
    u32 before, after, remainder;
  } cases[] = {{3, 3, 2}, {3, 2, 0}, {1, 3, 0}};
  for (auto& c : cases) {
    glue_internal.cycle_divider = c.before;
    glue_internal.divider_remainder = 2;
    in_slice = 0;
    glue_internal.exempt_cycles = 9;
    cycle_clock = 500;
    last_charged_clock = 100;
    insn_count = 77;
    insn_watchdog_base = 0;
    glue_accounting_slice_start(488, c.after);
    EXPECT_EQ(glue_internal.divider_remainder, c.remainder) << c.before << " to " << c.after;
    EXPECT_EQ(glue_internal.cycle_divider, c.after);
    EXPECT_EQ(in_slice, 1u);
    EXPECT_EQ(slice_budget, 488);
    EXPECT_EQ(last_charged_clock, 500u);
    EXPECT_EQ(glue_internal.exempt_cycles, 0u);
    EXPECT_EQ(insn_watchdog_base, 77u);
  }
}

TEST_F(GlueAccounting, DmaStallCyclesAreNotDivided) {
  glue_internal.cycle_divider = 2;
  in_slice = 1;
  slice_budget = 1000;
  glue_add_unscaled_cycles(100);
  EXPECT_EQ(cycle_clock, 100u);
  glue_accounting_rearm();  // after the direct writes
  glue_budget_check();
  EXPECT_EQ(cycle_clock, 100u);
  EXPECT_EQ(slice_budget, 900);
  EXPECT_EQ(glue_internal.exempt_cycles, 0u);
}

TEST_F(GlueAccounting, ExactlySpentBudgetYields) {
  glue_sched_fiber = fiber_convert_thread();  // a yield on the thread itself returns at once
  struct {
    i32 budget;
    bool yields;
  } cases[] = {{10, true}, {11, false}, {3, true}};
  for (auto& c : cases) {
    in_slice = 1;
    glue_internal.yield_reason = YIELD_NONE;
    slice_budget = c.budget;
    cycle_clock = last_charged_clock = 500;
    cycle_clock += 10;
    u64 before = budget_yields;
    glue_accounting_rearm();  // after the direct writes
    glue_budget_check();
    EXPECT_EQ(glue_internal.yield_reason == YIELD_BUDGET, c.yields) << c.budget;
    EXPECT_EQ(budget_yields - before, c.yields ? 1u : 0u);
  }
}

TEST_F(GlueAccounting, NoBudgetCheckOutsideASliceOrInASideCall) {
  glue_sched_fiber = fiber_convert_thread();
  for (u32 side : {0u, 1u}) {
    in_slice = side ? 1 : 0;
    in_side_call = side;
    slice_budget = 1;
    cycle_clock = last_charged_clock = 0;
    cycle_clock += 50;
    glue_accounting_rearm();  // after the direct writes
    glue_budget_check();
    EXPECT_EQ(slice_budget, 1);
  }
}

// A check whose clock has not moved forward since the last charge (the access
// right after a tick, or the first one after the frame's clock restarted at
// 0) charges nothing, with or without the divider, and clears the exempt
// cycles; it yields only on a budget already spent. Outside a slice (any
// in_slice but 1) or in a side call nothing changes at all.
TEST_F(GlueAccounting, CheckWithoutNewCyclesChargesNothing) {
  glue_sched_fiber = fiber_convert_thread();
  struct {
    u32 in_slice, in_side_call, divider;
    i32 budget;
    u32 clock, last;
    bool checked, yields;
  } cases[] = {
      // clang-format off
      {1, 0, 1, 5, 700, 700, true, false},  {1, 0, 1, 0, 700, 700, true, true},
      {1, 0, 3, -2, 700, 700, true, true},  {1, 0, 3, 5, 700, 700, true, false},
      {1, 0, 1, 5, 100, 700, true, false},  {1, 0, 3, 0, 100, 700, true, true},
      {2, 0, 1, 0, 700, 700, false, false}, {1, 1, 1, 0, 700, 700, false, false},
      // clang-format on
  };
  for (const auto& c : cases) {
    in_slice = c.in_slice;
    in_side_call = c.in_side_call;
    glue_internal.cycle_divider = c.divider;
    glue_internal.divider_remainder = 2;
    glue_internal.exempt_cycles = 9;
    slice_budget = c.budget;
    cycle_clock = c.clock;
    last_charged_clock = c.last;
    glue_internal.yield_reason = YIELD_NONE;
    const u64 before = budget_yields;
    glue_accounting_rearm();  // after the direct writes
    glue_budget_check();
    SCOPED_TRACE(testing::Message() << "in_slice " << c.in_slice << " side " << c.in_side_call << " divider "
                                    << c.divider << " budget " << c.budget << " clock " << c.clock);
    EXPECT_EQ(slice_budget, c.budget);
    EXPECT_EQ(cycle_clock, c.clock);
    EXPECT_EQ(glue_internal.divider_remainder, 2u);
    EXPECT_EQ(last_charged_clock, c.checked ? c.clock : c.last);
    EXPECT_EQ(glue_internal.exempt_cycles, c.checked ? 0u : 9u);
    EXPECT_EQ(budget_yields - before, c.yields ? 1u : 0u);
    EXPECT_EQ(glue_internal.yield_reason, c.yields ? YIELD_BUDGET : YIELD_NONE);
  }
}

TEST_F(GlueAccounting, TickBelowTheCheckThresholdRunsOnlyTheWatchdog) {
  glue_sched_fiber = fiber_convert_thread();
  in_slice = 1;
  slice_budget = 1;
  cycle_accum = CYCLE_BUDGET_CHECK_FROM - 1;
  cycle_clock += 10;
  glue_accounting_rearm();  // after the direct writes
  glue_cycle_tick();
  EXPECT_EQ(slice_budget, 1);
  cycle_accum = CYCLE_BUDGET_CHECK_FROM;
  glue_accounting_rearm();  // after the direct writes
  glue_cycle_tick();
  EXPECT_EQ(slice_budget, -9);
}

TEST_F(GlueAccounting, AccumulatorWrapsBelowTheThreshold) {
  cycle_accum = 0xFFFFFFFEu;
  u64 before = insn_count;
  glue_charge(4);
  EXPECT_EQ(cycle_accum, 2u);
  EXPECT_EQ(insn_count, before + 1);
}

TEST_F(GlueAccounting, EndOfFrame) {
  cycle_accum = 5;
  cycle_clock = 1234;
  glue_set_bus_cycles_frame(77);
  u64 frames = frame_count;
  glue_end_frame();
  glue_end_frame_stats();
  EXPECT_EQ(frame_count, frames + 1);
  EXPECT_EQ(glue_bus_cycles_frame(), 0u);
  EXPECT_EQ(cycle_accum, cycle_threshold);
  EXPECT_EQ(cycle_clock, 0u);
}

TEST_F(GlueAccounting, HaltRequests) {
  halted = 1;
  glue_request_halt(1);
  EXPECT_EQ(halt_request, 1u);
  EXPECT_EQ(glue_is_halted(), 1u);
  glue_request_halt(0);
  EXPECT_EQ(halt_request, 0u);
  EXPECT_EQ(glue_is_halted(), 0u);
}

TEST_F(GlueWatchdogDeathTest, InstructionWatchdogFiresAtItsExactCount) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  insn_watchdog_base = 1000;
  insn_count = 1000 + INSN_WATCHDOG_LIMIT - 1;
  glue_insn_watchdog();  // 19,999,999: nothing happens
  EXPECT_EXIT(
      {
        insn_count += 1;
        glue_insn_watchdog();
      },
      testing::ExitedWithCode(2),
      "\\[OWN-DIAG\\] cpuPC=\\$000000 z80pc=\\$0000 z80_run=0 busreq=0 reset_off=0 bank=\\$000 nz_z80ram=0 "
      "ram_F00D=\\$00 ram_F00A=\\$0000(.|\n)*instruction watchdog: 20000000 native insns without yielding");
}

// Past the threshold outside a slice the ticks are skipped while the
// watchdog is out of reach; it still fires at its exact count, whatever the
// instructions cost and however many ran before the threshold.
TEST_F(GlueWatchdogDeathTest, InstructionWatchdogFiresAtItsExactCountWhenTicksAreSkipped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (u32 cycles : {4u, 150u}) {
    EXPECT_EXIT(
        {
          cycle_accum = cycle_threshold - 1000;
          insn_watchdog_base = insn_count - 12345;
          glue_accounting_rearm();
          for (;;) glue_charge(cycles);
        },
        testing::ExitedWithCode(2), "instruction watchdog: 20000000 native insns without yielding")
        << cycles;
  }
}

// Deferring starts only from a charge's state (the clock of the last charge
// is the clock): set directly to anything else, the variables read back as
// they were written until an instruction or access charges.
TEST_F(GlueAccounting, RearmTakesTheVariablesAsWritten) {
  in_slice = 1;
  cycle_accum = CYCLE_BUDGET_CHECK_FROM + 100;
  cycle_clock = 900;
  last_charged_clock = 700;
  slice_budget = 400;
  glue_accounting_rearm();
  glue_accounting_sync();
  EXPECT_EQ(last_charged_clock, 700u);
  EXPECT_EQ(slice_budget, 400);
  glue_charge(8);  // charges 208: 192 left
  glue_accounting_sync();
  EXPECT_EQ(last_charged_clock, 908u);
  EXPECT_EQ(slice_budget, 192);
  glue_charge(8);  // deferred from here on
  glue_charge(8);
  glue_accounting_sync();
  EXPECT_EQ(last_charged_clock, 924u);
  EXPECT_EQ(slice_budget, 176);
}

TEST_F(GlueWatchdogDeathTest, BusWatchdogFiresOnTheTenMillionthAccess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  glue_set_bus_watchdog_count(BUS_WATCHDOG_LIMIT - 2);
  glue_bus_watchdog(0xFF0000, 0);  // the 9,999,999th
  EXPECT_EQ(glue_bus_watchdog_count(), BUS_WATCHDOG_LIMIT - 1);
  EXPECT_EXIT(glue_bus_watchdog(0xC00004, 1), testing::ExitedWithCode(2),
              "watchdog: 10000000 bus accesses without yield(.|\n)*Last access: WRITE \\$C00004");
}

}  // namespace
