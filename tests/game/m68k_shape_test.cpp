// The code shape of translated functions: flags, accounting, calls with the
// stack check, unwinding, traps, the zero divisor and memory access counts.
#include "core/m68k_shape.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "game/adapter.h"
#include "game/funcs.h"
#include "machine/bus.h"
#include "machine/machine_state.h"
#include "tests/support/test_adapter.h"
#include "tests/support/test_core.h"

using namespace m68k_shape;

namespace {

// Each test starts from a reset core whose A7 is $00FFFF00 and SR $2700 (later tests rely on both
// without setting them) and runs under the test adapter. The strict-stack variable is cleared
// before and after, so a test that sets it cannot change how the next one's calls behave. TearDown
// puts the game's adapter back.
struct Shape : ::testing::Test {
  void SetUp() override {
    bus_init(&machine.bus, &machine.vdp);
    test_core_reset(0x00FFFF00, 0x2700);
    adapter_use(&test_game_spec, &test_game_profile);
    unsetenv("GENESIS_STRICT_JSR_STACK");
  }
  void TearDown() override {
    unsetenv("GENESIS_STRICT_JSR_STACK");
    adapter_use(&game_spec, &game_profile);
  }
};

// Stores v big-endian at a, as the 68000 reads it: v = $0000020A at $80 gives the bytes 00 00 02
// 0A. The tests use it to point exception vectors at a handler, e.g. $80 for TRAP #0 (vector 32)
// and $14 for a zero divisor (vector 5).
void rom_long(u32 a, u32 v) {
  rom_image[a] = static_cast<u8>(v >> 24);
  rom_image[a + 1] = static_cast<u8>(v >> 16);
  rom_image[a + 2] = static_cast<u8>(v >> 8);
  rom_image[a + 3] = static_cast<u8>(v);
}

// ---- Flags -----------------------------------------------------------------

struct flag_case {
  const char* what;
  // ORed onto $2700, so a case can preset flags such as X and check whether the operation keeps
  // them.
  u16 sr_before;
  u32 (*op)();
  u32 result;
  u16 ccr_after;
};

TEST_F(Shape, ConditionCodesOfTheArithmeticKinds) {
  const flag_case cases[] = {
      // clang-format off
      {"ADD.B $7F+1 overflows", 0, [] { return add<B>(0x7F, 1); }, 0x80, CCR_N | CCR_V},
      {"ADD.L carry out", 0, [] { return add<L>(0xFFFFFFFFu, 1); }, 0, CCR_Z | CCR_C | CCR_X},
      {"ADD.W ignores high bits", 0, [] { return add<W>(0x1234FFFFu, 1); }, 0, CCR_Z | CCR_C | CCR_X},
      {"SUB.W 0-1 borrows", 0, [] { return sub<W>(0, 1); }, 0xFFFF, CCR_N | CCR_C | CCR_X},
      {"SUB.B $80-1 overflows", 0, [] { return sub<B>(0x80, 1); }, 0x7F, CCR_V},
      {"CMP.W equal keeps X", CCR_X, [] { cmp<W>(0x5555, 0x5555); return 0u; }, 0, CCR_X | CCR_Z},
      {"CMP.L borrow", 0, [] { cmp<L>(1, 2); return 0u; }, 0, CCR_N | CCR_C},
      // clang-format on
      {"MOVE.L negative keeps X", CCR_X | CCR_C | CCR_V, [] { return nz<L>(0x80000000u); }, 0x80000000u, CCR_X | CCR_N},
      {"LSR.B #1 shifts bit 0 into C and X", 0, [] { return lsr<B>(0x81, 1); }, 0x40, CCR_C | CCR_X},
      {"LSL.L #8", 0, [] { return lsl<L>(0x01000080u, 8); }, 0x00008000u, CCR_C | CCR_X},
      {"ASL.B #1 sign change sets V", 0, [] { return asl<B>(0x40, 1); }, 0x80, CCR_N | CCR_V},
      {"ASL.B #2 of $30 sets V", 0, [] { return asl<B>(0x30, 2); }, 0xC0, CCR_N | CCR_V},
      {"ASL.W #1 of $C000 keeps V clear", 0, [] { return asl<W>(0xC000, 1); }, 0x8000, CCR_N | CCR_C | CCR_X},
      {"ASR.W #1 keeps the sign", 0, [] { return asr<W>(0x8000, 1); }, 0xC000, CCR_N},
      {"ROL.B #1 keeps X", CCR_X, [] { return rol<B>(0x81, 1); }, 0x03, CCR_X | CCR_C},
      {"ROR.W #4", 0, [] { return ror<W>(0x000F, 4); }, 0xF000, CCR_N | CCR_C},
      {"ROXL.B #1 takes X in", CCR_X, [] { return roxl<B>(0x80, 1); }, 0x01, CCR_C | CCR_X},
      {"shift by 0 clears C, keeps X", CCR_X | CCR_C, [] { return lsl<W>(0x1234, 0); }, 0x1234, CCR_X},
      {"ADDX.B zero result keeps Z", CCR_Z | CCR_X, [] { return addx<B>(0xFF, 0); }, 0x00, CCR_Z | CCR_C | CCR_X},
      {"SUBX.B non-zero clears Z", CCR_Z | CCR_X, [] { return subx<B>(0x00, 0x01); }, 0xFE, CCR_N | CCR_C | CCR_X},
      {"NEG.B of 0", CCR_X, [] { return neg<B>(0); }, 0, CCR_Z},
      {"MULU.W", CCR_C, [] { return mulu(0xFFFF, 0xFFFF); }, 0xFFFE0001u, CCR_N},
      {"MULS.W", 0, [] { return muls(0xFFFF, 3); }, 0xFFFFFFFDu, CCR_N},
  };
  // SR is reset for every case, so no flag carries over from the case before. The low five bits
  // (XNZVC) must equal ccr_after exactly, and the system byte must stay $27. For example, ADD.B
  // $7F+1 gives $80: the sign bit sets N, signed overflow sets V, and no carry leaves C and X
  // clear.
  for (const auto& c : cases) {
    SR = static_cast<u16>(0x2700 | c.sr_before);
    EXPECT_EQ(c.op(), c.result) << c.what;
    EXPECT_EQ(SR & 0x1F, c.ccr_after) << c.what;
    EXPECT_EQ(SR & 0xFF00, 0x2700) << c.what;
  }
}

// set8 and set16 replace only the low byte or word of the register. ext_w sign-extends the low
// byte into the low word and leaves the upper word alone.
TEST_F(Shape, SizedRegisterWritesAndBitTests) {
  D[0] = 0x12345678;
  set8(D[0], 0xAB);
  EXPECT_EQ(D[0], 0x123456ABu);
  set16(D[0], 0xCDEF);
  EXPECT_EQ(D[0], 0x1234CDEFu);
  EXPECT_EQ(sx16(0x8000), 0xFFFF8000u);
  EXPECT_EQ(sx8(0x7F), 0x7Fu);
  ext_w(D[0]);  // $EF -> $FFEF
  EXPECT_EQ(D[0], 0x1234FFEFu);
  EXPECT_TRUE(fn());
  swap(D[0]);
  EXPECT_EQ(D[0], 0xFFEF1234u);
  // With SR cleared, Z after bset and bclr shows only the tested bit's old value.
  SR = 0;
  EXPECT_EQ(bset(0x00, 0), 0x01u);
  EXPECT_TRUE(eq());  // the bit was 0
  EXPECT_EQ(bclr(0x01, 0), 0x00u);
  EXPECT_TRUE(ne());
  u32 counter = 0x00010001;
  // dbf decrements only the low word and reports true until that word wraps to $FFFF. The upper
  // word $0001 is never touched.
  EXPECT_TRUE(dbf(counter));
  EXPECT_EQ(counter, 0x00010000u);
  EXPECT_FALSE(dbf(counter));  // the word runs out to $FFFF
  EXPECT_EQ(counter, 0x0001FFFFu);
}

// 100003 / 10 gives quotient 10000 in the low word and remainder 3 in the high word. $00100000 / 1
// would need a quotient above 16 bits, so D1 is left unchanged and N and V report the overflow.
TEST_F(Shape, DivideStoresQuotientAndRemainderOrFlagsOverflow) {
  D[1] = 100003;
  EXPECT_FALSE(divu(D[1], 10, 0));
  EXPECT_EQ(D[1], (3u << 16) | 10000u);
  EXPECT_EQ(SR & 0x0F, 0);
  D[1] = 0x00100000;
  EXPECT_FALSE(divu(D[1], 1, 0));
  EXPECT_EQ(D[1], 0x00100000u);
  EXPECT_EQ(SR & 0x0F, CCR_N | CCR_V);
}

// ---- Instructions of the worked examples ------------------------------------

TEST_F(Shape, BusRequestPollBooksTheBranchOnTheFallingOutPass) {
  u64 insns = insn_count;
  u32 clock = cycle_clock;
  u32 accum = cycle_accum;
  call_direct(func_000f10);
  // MOVE.W 20, BTST 20, BNE 10 (not taken: the bus grants at once), RTS 16.
  EXPECT_EQ(insn_count - insns, 4u);
  // The clock and the accumulator both advance by the same 66.
  EXPECT_EQ(cycle_clock - clock, 66u);
  EXPECT_EQ(cycle_accum - accum, 66u);
  // The poll leaves the Z80 bus requested.
  EXPECT_EQ(machine.bus.z80_busreq, 1u);
}

TEST_F(Shape, MailboxClearUnderHeldBus) {
  // C is preset so the restored SR can be told apart from one the routine built itself.
  SR = 0x2000 | CCR_C;
  machine.bus.z80_ram[0x1B20] = 0x55;
  u64 insns = insn_count;
  u32 clock = cycle_clock;
  call_direct(func_000ef6);
  EXPECT_EQ(machine.bus.z80_ram[0x1B20], 0u);
  EXPECT_EQ(machine.bus.z80_busreq, 0u);
  EXPECT_EQ(SR, 0x2000 | CCR_C);  // popped back, through the $A71F mask
  EXPECT_EQ(A[7], 0x00FFFF00u);
  EXPECT_EQ(insn_count - insns, 13u);
  // A7 is back at its reset value, so every push in the routine was popped.
  EXPECT_EQ(cycle_clock - clock, 224u);
}

// ---- Calls ---------------------------------------------------------------------

u32 callee_mode = 0;  // 0 RTS only, 1 pops its return address, 2 leaves A7 elsewhere
u32 after_call_runs = 0;

// Mode 2 leaves A7 8 below the slot where the return address was pushed. That is neither the slot
// nor slot + 4, which is what the strict check treats as a mismatch.
void callee() {
  if (callee_mode == 1) A[7] += 4;
  if (callee_mode == 2) A[7] -= 8;
  return rts();
}

void caller() {
  // The arguments are the pushed return address, the call site, the target and the cycle cost. The
  // strict-check message below prints the site and target as $001000 -> $002000.
  JSR_STATIC(callee, 0x001004, 001000, 002000, 18);
  after_call_runs += 1;
  return rts();
}

// The call pushes $001004 at $FFFEFC. In modes 0 and 1 A7 ends at $FFFF00: either the call pops
// the return address or the callee already did. In mode 2 the callee leaves A7 at $FFFEF4, and the
// call's pop of 4 ends it at $FFFEF8. The cycles are 18 for the JSR plus two RTS at 16 each.
TEST_F(Shape, CallPopsTheReturnAddressUnlessTheCalleeDid) {
  const struct {
    u32 mode;
    u32 a7_after;
  } cases[] = {{0, 0x00FFFF00u}, {1, 0x00FFFF00u}, {2, 0x00FFFEF8u}};
  for (const auto& c : cases) {
    A[7] = 0x00FFFF00;
    callee_mode = c.mode;
    after_call_runs = 0;
    u32 clock = cycle_clock;
    call_direct(caller);
    EXPECT_EQ(A[7], c.a7_after) << "mode " << c.mode;
    EXPECT_EQ(after_call_runs, 1u);
    EXPECT_EQ(cycle_clock - clock, 16u + 18u + 16u);
    EXPECT_EQ(work_ram[0xFEFC], 0x00);
    EXPECT_EQ(work_ram[0xFEFF], 0x04);  // the pushed return address $001004
  }
}

TEST_F(Shape, StrictStackCheckEndsTheProcessEvenWithAnEmptyValue) {
  callee_mode = 2;
  // An empty value is enough to turn the check on.
  setenv("GENESIS_STRICT_JSR_STACK", "", 1);
  EXPECT_EXIT(call_direct(caller), ::testing::ExitedWithCode(3),
              "JSR stack mismatch at \\$001000 -> \\$002000: pre=\\$00FFFF00 slot=\\$00FFFEFC post=\\$00FFFEF4");
  // EXPECT_EXIT runs the call in a child process, so this run starts from the parent's state.
  callee_mode = 1;  // slot + 4 is no mismatch
  A[7] = 0x00FFFF00;
  call_direct(caller);
  EXPECT_EQ(A[7], 0x00FFFF00u);
}

TEST_F(Shape, ComputedCallDispatchesAndCarriesTheDynamicText) {
  A[7] = 0x00FFFF00;
  call_direct([] {
    JSR_COMPUTED(0xFF000F24, 0x00037E, 00037C, 16);  // the upper byte is masked by dispatch
    return rts();
  });
  EXPECT_EQ(A[7], 0x00FFFF00u);
  EXPECT_EQ(machine.bus.z80_busreq, 0u);

  static game_spec_record spec;
  spec = test_game_spec;
  // Addresses with no known routine go to dispatch_miss. This one moves A7 down 8 to force a
  // mismatch in the computed call.
  spec.dispatch_miss = [](u32) -> i32 {
    A[7] -= 8;
    return 1;
  };
  adapter_use(&spec, &test_game_profile);
  setenv("GENESIS_STRICT_JSR_STACK", "1", 1);
  EXPECT_EXIT(call_direct([] { JSR_COMPUTED(0x000F12, 0x00037E, 00037C, 16); }), ::testing::ExitedWithCode(3),
              "dynamic JSR stack mismatch at \\$00037C: pre=\\$00FFFF00 slot=\\$00FFFEFC post=\\$00FFFEF4");
}

// Three frames above an RTS that discarded two return addresses.
u32 marks = 0;
// take_drop yields the drop count pending for this routine. Each ADDQ #4,A7 discards one long and
// adds 4 to the count. rts(8) turns the 8 into an unwind of 8 / 4 = 2 frames.
void inner_drops_two() {
  i32 drop = take_drop();
  A[7] += 4;
  drop += 4;
  insn(8);  // ADDQ.L #4,A7
  A[7] += 4;
  drop += 4;
  insn(8);  // ADDQ.L #4,A7
  return rts(drop);
}
void middle() {
  JSR_STATIC(inner_drops_two, 0x003006, 003002, 004000, 18);
  marks |= 1;
  return rts();
}
void outer() {
  JSR_STATIC(middle, 0x002006, 002002, 003000, 18);
  marks |= 2;
  return rts();
}
void top() {
  JSR_STATIC(outer, 0x001006, 001002, 002000, 18);
  marks |= 4;
}

// Called alone, the two unwinds have no frames to pass through, so they stay in unwind_count_main.
TEST_F(Shape, DropCountOfEightUnwindsTwoFrames) {
  A[7] = 0x00FFFF00;
  call_direct(inner_drops_two);  // called alone: the RTS sets the count
  EXPECT_EQ(unwind_count_main, 2);
  EXPECT_EQ(stack_drop, 0);
  unwind_count_main = 0;

  A[7] = 0x00FFFF00;
  marks = 0;
  u32 clock = cycle_clock;
  call_direct(top);
  // The unwind of two frames skips the rest of middle and outer, RTS included. Only top's code
  // after its call runs.
  EXPECT_EQ(marks, 4u);  // middle and outer were abandoned, top continued
  EXPECT_EQ(unwind_count_main, 0);
  EXPECT_EQ(A[7], 0x00FFFF00u);
  // 8 + 8 + 16 of the inner routine and 18 for each of the three calls.
  EXPECT_EQ(cycle_clock - clock, 32u + 3u * 18u);
}

TEST_F(Shape, StackDropBecomesAnUnwindAtRts) {
  // A drop of 12 bytes becomes 12 / 4 = 3 unwinds, and the count is consumed.
  stack_drop = 12;
  call_direct([] { return rts(); });
  EXPECT_EQ(unwind_count_main, 3);
  EXPECT_EQ(stack_drop, 0);
  unwind_count_main = 0;
  // A tail transfer hands a function's drop count on to its target.
  static i32 seen;
  static game_spec_record spec;
  spec = test_game_spec;
  spec.dispatch_miss = [](u32) -> i32 {
    seen = stack_drop;
    return 1;
  };
  adapter_use(&spec, &test_game_profile);
  // jmp passes the drop of 4 along, and dispatch_miss observes it in stack_drop at the target
  // $000B00.
  call_direct([] {
    i32 drop = take_drop();
    drop += 4;
    return jmp(0x000B00, 10, drop);
  });
  EXPECT_EQ(seen, 4);
}

TEST_F(Shape, RteLoadsSrWhileMoveFromStackMasksIt) {
  // The frame at $FF8000 holds SR $FFFF, followed by the return address $00000042 at $FF8002 to
  // $FF8005.
  A[7] = 0x00FF8000;
  work_ram[0x8000] = 0xFF;
  work_ram[0x8001] = 0xFF;
  work_ram[0x8005] = 0x42;
  call_direct(func_00020a);
  // RTE loads all 16 bits of SR, pops 6 bytes and leaves the routine through one unwind.
  EXPECT_EQ(SR, 0xFFFF);
  EXPECT_EQ(PC, 0x00000042u);
  EXPECT_EQ(A[7], 0x00FF8006u);
  EXPECT_EQ(unwind_count_main, 1);
  unwind_count_main = 0;
  A[7] = 0x00FF8000;
  // The same word popped through SR_POP_MASK gives $A71F, so the mask keeps only the bits shown in
  // that value.
  SR = static_cast<u16>(r16(A[7]) & SR_POP_MASK);
  A[7] += 2;
  insn(16);
  EXPECT_EQ(SR, 0xA71F);
}

TEST_F(Shape, TrapZeroIsChargedTwiceAndTrapOneOnce) {
  rom_long(0x80, 0x0000020A);  // TRAP #0 -> RTE
  rom_long(0x84, 0x0000020A);  // TRAP #1 -> RTE
  A[7] = 0x00FFFF00;
  u64 insns = insn_count;
  u32 clock = cycle_clock;
  ::testing::internal::CaptureStderr();
  static u32 went_on;
  went_on = 0;
  // trap_resume runs the handler and then continues at the next statement, as went_on shows.
  call_direct([] {
    trap_resume(0, 0x001234);
    went_on = 1;
  });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(went_on, 1u);
  // 68 and 2 of the TRAP itself, 20 and 1 of the handler's RTE.
  EXPECT_EQ(cycle_clock - clock, 68u + 20u);
  EXPECT_EQ(insn_count - insns, 2u + 1u);
  EXPECT_EQ(A[7], 0x00FFFF00u);
  // The handler's RTE restores both SR and A7.
  EXPECT_EQ(SR, 0x2700);
  EXPECT_EQ(unwind_count_main, 0);
  EXPECT_EQ(err,
            "[TRAP] vec=32 return=001234 handler=00020A sp=00FFFF00\n"
            "[TRAP] vec=32 RTE resume=001234 sp=00FFFF00\n");

  insns = insn_count;
  clock = cycle_clock;
  went_on = 0;
  ::testing::internal::CaptureStderr();
  // trap_leave leaves the function after the handler. TRAP #1 books one instruction and 34 cycles,
  // and the RTE books another instruction and 20 cycles.
  call_direct([] { return trap_leave(1, 0x000218); });
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(cycle_clock - clock, 34u + 20u);
  EXPECT_EQ(insn_count - insns, 1u + 1u);
}

TEST_F(Shape, ZeroDivisorBooksNothingAndReturnsAfterTheHandler) {
  rom_long(0x14, 0x0000020A);
  D[0] = 1234;
  SR = 0x2700 | CCR_C | CCR_Z;
  u64 insns = insn_count;
  u32 clock = cycle_clock;
  static u32 went_on;
  went_on = 0;
  ::testing::internal::CaptureStderr();
  call_direct([] {
    // A zero divisor makes divu return true after the vector-5 handler, so the caller leaves
    // without running the rest of the function. D0 keeps its old value.
    if (divu(D[0], 0, 0x000102)) return;
    insn(140);
    went_on = 1;
  });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(went_on, 0u);
  EXPECT_EQ(D[0], 1234u);
  EXPECT_EQ(cycle_clock - clock, 20u);  // the handler's RTE only
  EXPECT_EQ(insn_count - insns, 1u);
  EXPECT_NE(err.find("[TRAP] vec=5 return=000102 handler=00020A"), std::string::npos);
  // The frame pushed SR with C cleared, Z kept.
  EXPECT_EQ(SR, 0x2700 | CCR_Z);
}

TEST_F(Shape, ImpossibleTrapsAndIllegalOpcodesAbort) {
  // A handler at an odd address cannot be entered and aborts the process.
  rom_long(0x80, 0x00000001);
  EXPECT_DEATH(trap_leave(0, 0x000100), "\\[ILLEGAL\\] m68k trap vec=32 pc=000100 opcode=0000");
  rom_long(0x80, 0x0000020A);
  // With an even handler, user mode still aborts the process.
  SR = 0x0000;  // user mode
  EXPECT_DEATH(trap_leave(0, 0x000100), "trap vec=32 pc=000100 opcode=0000");
  const struct {
    u16 op;
    const char* line;
  } cases[] = {{0xA000, "vec=10 pc=000200 opcode=A000"},
               {0xF123, "vec=11 pc=000200 opcode=F123"},
               {0x4AFC, "vec=4 pc=000200 opcode=4AFC"},
               {0x4AFB, "vec=4 pc=000200 opcode=4AFB"}};
  for (const auto& c : cases) EXPECT_DEATH(illegal(0x000200, c.op), c.line);
}

TEST_F(Shape, ClearReadsFirstWhileMoveOnlyWrites) {
  u64 accesses = bus_access_count;
  // The index taken before an access is where that access is recorded; later entries follow at
  // successive indexes modulo BUS_RING_SIZE.
  u32 ring = glue_bus_ring_index();
  work_ram[0x0100] = 0x77;
  clr_mem<B>(0xFF0100);
  insn(20);  // CLR.B $FF0100
  // CLR.B reads the byte before writing zero, giving two accesses (R8, then W8). MOVE.B #0 only
  // writes.
  EXPECT_EQ(bus_access_count - accesses, 2u);
  EXPECT_EQ(bus_ring[ring % BUS_RING_SIZE].kind, BUS_KIND_R8);
  EXPECT_EQ(bus_ring[(ring + 1) % BUS_RING_SIZE].kind, BUS_KIND_W8);
  EXPECT_EQ(work_ram[0x0100], 0u);
  EXPECT_EQ(SR & 0x0F, CCR_Z);
  accesses = bus_access_count;
  ring = glue_bus_ring_index();
  w8(0xFF0100, 0);
  ccr(CCR_Z);
  insn(20);  // MOVE.B #$00,$FF0100
  EXPECT_EQ(bus_access_count - accesses, 1u);
  EXPECT_EQ(bus_ring[ring % BUS_RING_SIZE].kind, BUS_KIND_W8);
}

TEST_F(Shape, CallWithContinuationRunsTheContinuationByAddress) {
  // A head that pops its return address, builds a frame and pushes it again.
  static u32 cont_runs;
  cont_runs = 0;
  static game_spec_record spec;
  spec = test_game_spec;
  // Only the continuation address $0110A0 is handled. Any other address returns 0 from this hook.
  spec.dispatch_miss = [](u32 a) -> i32 {
    if (a != 0x0110A0) return 0;
    cont_runs += 1;
    A[7] += 4;        // the tail pops the frame word...
    *unwind_ptr = 2;  // ...and returns to the stub's caller
    return 1;
  };
  adapter_use(&spec, &test_game_profile);
  A[7] = 0x00FFFF00;
  u32 clock = cycle_clock;
  call_direct([] {
    // The head's net drop is 0: +4 for popping its return address, then -4 for pushing it back
    // above the frame.
    return call_with_continuation(
        [] {
          i32 drop = take_drop();
          u32 ret = r32(A[7]);
          A[7] += 4;
          drop += 4;
          insn(12);  // MOVEA.L (SP)+,A0
          A[7] -= 4;
          w32(A[7], 0xCAFEF00D);
          insn(12);  // frame
          A[7] -= 4;
          w32(A[7], ret);
          drop -= 4;
          insn(12);  // MOVE.L A0,-(SP)
          return rts(drop);
        },
        0x0110A0);
  });
  EXPECT_EQ(cont_runs, 1u);
  EXPECT_EQ(unwind_count_main, 0);
  EXPECT_EQ(A[7], 0x00FFFF00u);
  // 36 for the head's three instructions at 12 each, 16 for its RTS and 18 more; A7 ends where it
  // began once the continuation pops the frame.
  EXPECT_EQ(cycle_clock - clock, 36u + 16u + 18u);
}

}  // namespace
