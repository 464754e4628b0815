// The interpreter on the real counted bus: code in the ROM image or work RAM,
// the stack in work RAM.
#include "core/m68k_interp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/fiber.h"
#include "core/glue_miss.h"
#include "core/glue_peek.h"
#include "core/glue_save.h"
#include "core/glue_sched.h"
#include "core/glue_state.h"
#include "core/glue_state_internal.h"
#include "core/glue_trap.h"
#include "core/m68k_interp_bus.h"
#include "core/m68k_interp_exec.h"  // execute_generic
#include "core/m68k_interp_flags.h"
#include "core/m68k_interp_internal.h"
#include "core/m68k_interp_wait.h"
#include "core/m68k_regs.h"
#include "core/m68k_run.h"
#include "game/adapter.h"
#include "machine/bus.h"
#include "tests/support/test_adapter.h"
#include "tests/support/test_core.h"

// The scheduler's stack check, when the scheduler is not linked in.
[[gnu::weak]] void glue_check_stack(const char*, const void*) {}

namespace {

enum : u16 { C = 0x01, V = 0x02, Z = 0x04, N = 0x08, X = 0x10 };

constexpr u32 STACK = 0xFFFF00;

// Code in work RAM goes through the pokes, which the decode cache sees; code
// in the ROM image is written as a loader writes it, and said so.
void put(u32 address, std::initializer_list<u16> words) {
  for (u16 w : words) {
    glue_poke16(address, w);
    if (address < 0x400000) {
      rom_image[address] = static_cast<u8>(w >> 8);
      rom_image[address + 1] = static_cast<u8>(w);
      m68k_interp_code_changed();
    }
    address += 2;
  }
}

u32 ram32(u32 address) { return glue_peek32(address); }

// D0-D7 and A0-A7 of two register files alike.
void expect_same_registers(const m68k_reg_file& got, const m68k_reg_file& want) {
  for (u32 i = 0; i < 8; i++) {
    EXPECT_EQ(got.d[i], want.d[i]) << "D" << i;
    EXPECT_EQ(got.a[i], want.a[i]) << "A" << i;
  }
}

// Exception handlers in ROM: vector v (5, 6, 7, 32-47) leads to a stub at
// handler_of(v) that keeps what it sees: MOVE SR,D4; MOVEA.W #v,A2; BRA.W to
// the rest, shared: MOVE.W (A7),D5 (the stacked SR); MOVE.L 2(A7),D6 (the
// stacked PC); ADDQ.L #1,D7 (the entries); RTE.
constexpr u32 HANDLERS = 0x3800;
constexpr u32 handler_of(u32 vector) { return 0x3000 + 16 * vector; }
void put_exception_handlers() {
  put(HANDLERS, {0x3A17, 0x2C2F, 0x0002, 0x5287, 0x4E73});
  std::vector<u32> vectors{5, 6, 7};
  for (u32 v = 32; v < 48; v++) vectors.push_back(v);
  for (const u32 v : vectors) {
    const u32 h = handler_of(v);
    put(v * 4, {0, static_cast<u16>(h)});
    put(h, {0x40C4, 0x347C, static_cast<u16>(v), 0x6000, static_cast<u16>(HANDLERS - h - 8)});
  }
}

class M68kInterp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(work_ram, 0, 0x10000);
    std::memset(rom_image, 0, 0x10000);
    m68k_interp_code_changed();
    m68k_regs = {};
    m68k_regs.a[7] = STACK;
    m68k_regs.sr = 0x2700;
    cycle_accum = 0;
    cycle_clock = 0;
    cycle_threshold = CYCLE_THRESHOLD_INITIAL;
    in_slice = 0;
    in_side_call = 0;
    *unwind_ptr = 0;
    glue_accounting_rearm();
  }
  void TearDown() override { *unwind_ptr = 0; }

  // Runs the one instruction at pc.
  i32 step_at(u32 pc) {
    m68k_regs.pc = pc;
    return m68k_interp_step();
  }
};

// Must be the first case of this program: nothing has been interpreted in ROM.
TEST_F(M68kInterp, CoverageDumpWithoutBitmapWritesNothing) {
  if (m68k_interp_coverage) GTEST_SKIP() << "another case interpreted ROM code first";
  put(0xFF1000, {0x4E71});
  EXPECT_EQ(step_at(0xFF1000), 0);  // work RAM is not covered
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(m68k_interp_dump_coverage(f), -1);
  EXPECT_EQ(std::ftell(f), 0);
  std::fclose(f);
}

TEST_F(M68kInterp, CoverageRecordsExecutedRomWords) {
  put(0x1000, {0x7001, 0x4E71, 0x4E75});  // MOVEQ #1,D0; NOP; RTS
  m68k_regs.a[7] -= 4;
  glue_poke32(m68k_regs.a[7], 0x2000);
  u32 exit_pc = 0;
  EXPECT_EQ(m68k_interp_run_capsule(0x1000, &exit_pc), 0);
  ASSERT_NE(m68k_interp_coverage, nullptr);
  char buf[4096] = {};
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const i32 n = m68k_interp_dump_coverage(f);
  std::rewind(f);
  const size_t len = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[len] = 0;
  EXPECT_GE(n, 2);
  EXPECT_NE(std::strstr(buf, "001000\n001002\n"), nullptr);
  EXPECT_EQ(std::strstr(buf, "001004\n"), nullptr);  // the final RTS is not executed
}

TEST_F(M68kInterp, PostIncrementStepsAndA7StaysEven) {
  m68k_regs.a[0] = 0xFF2000;
  put(0xFF1000, {0x1EC0, 0x1018});  // MOVE.B D0,(A7)+ ; MOVE.B (A0)+,D0
  EXPECT_EQ(step_at(0xFF1000), 0);
  EXPECT_EQ(m68k_regs.a[7], STACK + 2);
  EXPECT_EQ(step_at(0xFF1002), 0);
  EXPECT_EQ(m68k_regs.a[0], 0xFF2001u);
}

TEST_F(M68kInterp, AddqToAddressRegisterIsLongAndKeepsFlags) {
  m68k_regs.a[0] = 0x0000FFFF;
  m68k_regs.sr = 0x2700 | N | C;
  put(0xFF1000, {0x5248});  // ADDQ.W #1,A0
  EXPECT_EQ(step_at(0xFF1000), 0);
  EXPECT_EQ(m68k_regs.a[0], 0x00010000u);
  EXPECT_EQ(m68k_regs.sr, 0x2700 | N | C);
}

TEST_F(M68kInterp, NegxOfZeroDependsOnX) {
  put(0xFF1000, {0x4000});  // NEGX.B D0
  m68k_regs.d[0] = 0x12345600;
  m68k_regs.sr = 0x2700 | X | Z;
  EXPECT_EQ(step_at(0xFF1000), 0);
  EXPECT_EQ(m68k_regs.d[0], 0x123456FFu);
  EXPECT_EQ(m68k_regs.sr & 0x1F, X | N | C);  // Z cleared by the non-zero result

  m68k_regs.d[0] = 0x12345600;
  m68k_regs.sr = 0x2700 | Z;
  EXPECT_EQ(step_at(0xFF1000), 0);
  EXPECT_EQ(m68k_regs.d[0], 0x12345600u);
  EXPECT_EQ(m68k_regs.sr & 0x1F, Z);  // Z unchanged, C = X = 0
}

TEST_F(M68kInterp, DivideByZeroTrapsAndOverflowKeepsRegister) {
  put_exception_handlers();
  put(0xFF1000, {0x80FC, 0x0000});  // DIVU #0,D0
  m68k_regs.d[0] = 100;
  EXPECT_EQ(step_at(0xFF1000), 0);
  EXPECT_EQ(m68k_regs.pc, handler_of(5));
  EXPECT_EQ(m68k_regs.a[7], STACK - 6);
  EXPECT_EQ(ram32(STACK - 4), 0xFF1004u);
  EXPECT_EQ(m68k_regs.d[0], 100u);

  put(0xFF1010, {0x80FC, 0x0001});  // DIVU #1,D0
  m68k_regs.d[0] = 0x00010000;
  EXPECT_EQ(step_at(0xFF1010), 0);
  EXPECT_EQ(m68k_regs.d[0], 0x00010000u);
  EXPECT_EQ(m68k_regs.sr & 0x0F, N | V);

  put(0xFF1020, {0x81FC, 0xFFFD});  // DIVS #-3,D0: -7 / -3 = 2 remainder -1
  m68k_regs.d[0] = static_cast<u32>(-7);
  EXPECT_EQ(step_at(0xFF1020), 0);
  EXPECT_EQ(m68k_regs.d[0], 0xFFFF0002u);
}

TEST_F(M68kInterp, LongShiftCounts) {
  put(0xFF1000, {0xE3A8});  // LSL.L D1,D0
  m68k_regs.d[0] = 0xFFFFFFFF;
  m68k_regs.d[1] = 33;
  m68k_regs.sr = 0x2700 | X;
  EXPECT_EQ(step_at(0xFF1000), 0);
  EXPECT_EQ(m68k_regs.d[0], 0u);
  EXPECT_EQ(m68k_regs.sr & 0x1F, Z);  // C = X = 0

  m68k_regs.d[0] = 0x80000001;
  m68k_regs.d[1] = 64;  // acts as a count of 0
  m68k_regs.sr = 0x2700 | X | C;
  EXPECT_EQ(step_at(0xFF1000), 0);
  EXPECT_EQ(m68k_regs.d[0], 0x80000001u);
  EXPECT_EQ(m68k_regs.sr & 0x1F, X | N);

  m68k_regs.d[0] = 0x80000001;
  m68k_regs.d[1] = 32;  // exactly the width: C = X = bit 0
  m68k_regs.sr = 0x2700;
  EXPECT_EQ(step_at(0xFF1000), 0);
  EXPECT_EQ(m68k_regs.d[0], 0u);
  EXPECT_EQ(m68k_regs.sr & 0x1F, X | Z | C);
}

TEST_F(M68kInterp, ReturnsRestoreOnlyTheirBits) {
  put(0xFF1000, {0x4E77});  // RTR
  m68k_regs.a[7] = STACK - 6;
  glue_poke16(STACK - 6, 0x00FF);
  glue_poke32(STACK - 4, 0x001234);
  m68k_regs.sr = 0x2700;
  EXPECT_EQ(step_at(0xFF1000), 0);
  EXPECT_EQ(m68k_regs.sr, 0x271F);
  EXPECT_EQ(m68k_regs.pc, 0x1234u);
  EXPECT_EQ(m68k_regs.a[7], STACK);

  put(0xFF1010, {0x4E73});  // RTE
  m68k_regs.a[7] = STACK - 6;
  glue_poke16(STACK - 6, 0xFFFF);
  EXPECT_EQ(step_at(0xFF1010), 0);
  EXPECT_EQ(m68k_regs.sr, 0xA71F);
  EXPECT_EQ(m68k_regs.a[7], STACK);
}

TEST_F(M68kInterp, TargetListKeepsFirst512DistinctTargets) {
  // JSR (A0) with 600 different targets, each executed twice.
  put(0xFF1000, {0x4E90});
  m68k_interp_targets.count = 0;
  for (int round = 0; round < 2; round++) {
    for (u32 i = 0; i < 600; i++) {
      m68k_regs.a[0] = 0x010000 + 2 * i;
      m68k_regs.a[7] = STACK;
      ASSERT_EQ(step_at(0xFF1000), 0);
      ASSERT_EQ(m68k_regs.pc, 0x010000 + 2 * i);
    }
  }
  ASSERT_EQ(m68k_interp_targets.count, 512u);
  EXPECT_EQ(m68k_interp_targets.addr[0], 0x010000u);
  EXPECT_EQ(m68k_interp_targets.addr[511], 0x010000u + 2 * 511);
}

TEST_F(M68kInterp, WritesTheExecutorDoesNotPerformStop) {
  put(0xFF1000, {0x3040});  // MOVE.W D0,A0 is MOVEA and runs
  m68k_regs.d[0] = 0x8000;
  EXPECT_EQ(step_at(0xFF1000), 0);
  EXPECT_EQ(m68k_regs.a[0], 0xFFFF8000u);

  const u16 stops[] = {0xE2C8, 0x4AC8};  // LSR.W A0 (memory shift on An), TAS A0
  for (u16 op : stops) {
    SCOPED_TRACE(op);
    put(0xFF1010, {op});
    m68k_regs.a[0] = 0x1234;
    EXPECT_EQ(step_at(0xFF1010), 1);
    EXPECT_EQ(m68k_interp_halt_pc, 0xFF1010u);
    EXPECT_EQ(m68k_interp_halt_op, op);
    EXPECT_EQ(m68k_regs.a[0], 0x1234u);
  }
  const u16 never[] = {0x4E72, 0x4E70, 0x4AFC, 0xA123, 0xF123, 0x0108};  // STOP RESET ILLEGAL line A/F MOVEP
  for (u16 op : never) {
    SCOPED_TRACE(op);
    put(0xFF1020, {op, 0x2000});
    EXPECT_EQ(step_at(0xFF1020), 1);
    EXPECT_EQ(m68k_interp_halt_pc, 0xFF1020u);
    EXPECT_EQ(m68k_interp_halt_op, op);
  }
}

TEST_F(M68kInterp, UnlkA7EndsAtTheValueRead) {
  put(0xFF1000, {0x4E5F});  // UNLK A7
  glue_poke32(STACK, 0xFF8000);
  EXPECT_EQ(step_at(0xFF1000), 0);
  EXPECT_EQ(m68k_regs.a[7], 0xFF8000u);
}

TEST_F(M68kInterp, ReadModifyWriteAddressesTheOperandOnce) {
  m68k_regs.a[0] = 0xFF2000;
  m68k_regs.a[1] = 0xFF2010;
  m68k_regs.d[0] = 0x0101;
  glue_poke16(0xFF2004, 0x1000);
  glue_poke16(0xFF200E, 0x2000);
  glue_poke16(0xFF2000, 0x00F0);
  put(0xFF1000, {0x0668, 0x0022, 0x0004});  // ADDI.W #$22,4(A0)
  EXPECT_EQ(step_at(0xFF1000), 0);
  EXPECT_EQ(glue_peek16(0xFF2004), 0x1022);
  put(0xFF1010, {0xD161});  // ADD.W D0,-(A1)
  EXPECT_EQ(step_at(0xFF1010), 0);
  EXPECT_EQ(m68k_regs.a[1], 0xFF200Eu);
  EXPECT_EQ(glue_peek16(0xFF200E), 0x2101);
  put(0xFF1020, {0x4658});  // NOT.W (A0)+
  EXPECT_EQ(step_at(0xFF1020), 0);
  EXPECT_EQ(m68k_regs.a[0], 0xFF2002u);
  EXPECT_EQ(glue_peek16(0xFF2000), 0xFF0F);
  put(0xFF1030, {0x08E8, 0x0003, 0x0002});  // BSET #3,2(A0) -> byte at $FF2004
  EXPECT_EQ(step_at(0xFF1030), 0);
  EXPECT_EQ(glue_peek16(0xFF2004), 0x1822);
  EXPECT_EQ(m68k_regs.sr & Z, Z);
}

TEST_F(M68kInterp, MovemPredecrementStoresOldAddressRegister) {
  m68k_regs.d[0] = 0x11111111;
  m68k_regs.a[6] = 0x66666666;
  put(0xFF1000, {0x48E7, 0x8003});  // MOVEM.L D0/A6-A7,-(A7)
  EXPECT_EQ(step_at(0xFF1000), 0);
  EXPECT_EQ(m68k_regs.a[7], STACK - 12);
  EXPECT_EQ(ram32(STACK - 12), 0x11111111u);
  EXPECT_EQ(ram32(STACK - 8), 0x66666666u);
  EXPECT_EQ(ram32(STACK - 4), STACK);  // A7 as it was before the instruction

  m68k_regs.d[0] = 0;
  m68k_regs.a[6] = 0;
  put(0xFF1010, {0x4C9F, 0x4001});  // MOVEM.W (A7)+,D0/A6
  EXPECT_EQ(step_at(0xFF1010), 0);
  EXPECT_EQ(m68k_regs.d[0], 0x00001111u);  // words are sign-extended
  EXPECT_EQ(m68k_regs.a[6], 0x00001111u);
  EXPECT_EQ(m68k_regs.a[7], STACK - 8);
}

TEST_F(M68kInterp, PcRelativeOperandAndCountedAccesses) {
  put(0x1000, {0x303A, 0x0010});  // MOVE.W $10(PC),D0 reads $1012
  put(0x1012, {0xBEEF});
  const u64 before = insn_count;
  const u32 clock_before = cycle_clock;
  EXPECT_EQ(step_at(0x1000), 0);
  EXPECT_EQ(m68k_regs.d[0], 0xBEEFu);
  EXPECT_EQ(m68k_regs.pc, 0x1004u);
  EXPECT_EQ(insn_count, before + 1);
  EXPECT_EQ(cycle_clock - clock_before, 12u);  // E 8 + 4
}

// An instruction that stops in the middle of a threaded run stops it there
// with the instructions before it, and only those, counted and charged.
// A routine at $FF1100: MOVEQ #5,D1 ; `second` ; `stop` ; MOVEQ #1,D3 ; RTS,
// run threaded twice (the second time all of it decoded before, so that the
// chain runs through): it stops at `stop` with the counts of the two
// instructions before it.
void expect_threaded_stop(u16 second, u16 stop, u32 cycles, u32 d1) {
  put(0xFF1100, {0x7205, second, stop, 0x7601, 0x4E75});
  for (u32 run = 0; run < 2; run++) {
    m68k_regs.d[3] = 0;
    const u32 clock = cycle_clock;
    const u64 insns = insn_count;
    EXPECT_EQ(m68k_interp_run_capsule(0xFF1100, nullptr), 1);
    EXPECT_EQ(m68k_interp_halt_pc, 0xFF1104u);
    EXPECT_EQ(m68k_interp_halt_op, stop);
    EXPECT_EQ(insn_count - insns, 2u);
    EXPECT_EQ(cycle_clock - clock, cycles);
    EXPECT_EQ(m68k_regs.d[1], d1);
    EXPECT_EQ(m68k_regs.d[3], 0u);
  }
}

// A zero divisor met in the middle of a threaded run takes its exception
// there, and the run goes on in the handler and after its return: every
// instruction, the divide and the handler's among them, counted and charged
// once. MOVEQ #5,D1 ; MOVEQ #0,D2 ; `div` ; MOVEQ #1,D3 ; RTS at $FF1100,
// run twice (the second time from the decoded entries), the handler an RTE.
TEST_F(M68kInterp, ZeroDivisorInAThreadedRunTrapsWithItsCounts) {
  put(0x0014, {0x0000, 0x3000});
  put(0x3000, {0x4E73});
  for (const u16 div : {0x82C2, 0x83C2}) {  // DIVU D2,D1 ; DIVS D2,D1
    SCOPED_TRACE(div);
    put(0xFF1100, {0x7205, 0x7400, div, 0x7601, 0x4E75});
    for (u32 run = 0; run < 2; run++) {
      m68k_regs.d[3] = 0;
      m68k_regs.a[7] = STACK - 4;
      const u32 clock = cycle_clock;
      const u64 insns = insn_count;
      EXPECT_EQ(m68k_interp_run_capsule(0xFF1100, nullptr), 0);
      EXPECT_EQ(insn_count - insns, 5u);
      EXPECT_EQ(cycle_clock - clock, 4 + 4 + (div == 0x82C2 ? 140 : 150) + 20 + 4u);
      EXPECT_EQ(m68k_regs.d[1], 5u);
      EXPECT_EQ(m68k_regs.d[3], 1u);
      EXPECT_EQ(m68k_regs.a[7], STACK - 4);
    }
  }
}

// Records of the general executor that reach no memory run on the chain's
// counters; one that stops in a threaded run leaves the counts of the
// instructions before it, an ADDX of registers among them.
TEST_F(M68kInterp, GeneralExecutorStopInAThreadedRunKeepsItsCounts) {
  for (const u16 op : {0x4AC8, 0x4808, 0x40C8}) {  // TAS A0 ; NBCD A0 ; MOVE SR,A0
    SCOPED_TRACE(op);
    expect_threaded_stop(0xD381, op, 12, 10);  // after ADDX.L D1,D1
  }
}

TEST_F(M68kInterp, CycleEstimates) {
  struct row {
    std::initializer_list<u16> words;
    i32 cycles;
  };
  const row rows[] = {
      // clang-format off
      {{0x2010}, 12},              // MOVE.L (A0),D0: 8 + 0 + 4
      {{0x23C0, 0x00FF, 0x0000}, 20},  // MOVE.L D0,abs.L: 0 + 16 + 4
      {{0x7001}, 4},               // MOVEQ
      {{0x4EB9, 0, 0x1000}, 30},   // JSR abs.L: 12 + 18
      {{0x6100, 0x0010}, 18},      // BSR
      {{0x6604}, 10},              // BNE
      {{0x51C8, 0xFFFE}, 12},      // DBF
      {{0x4E75}, 16},              // RTS
      {{0x4E73}, 20},              // RTE
      {{0x48E7, 0xC0C0}, 54},      // MOVEM.L 4 regs,-(A7): 10 + 8 x 4 + 12
      {{0x41D0}, 8},               // LEA (A0),A0: E of a long (An) = 8
      {{0x4850}, 20},              // PEA (A0)
      {{0x4A80}, 6},               // TST.L D0
      {{0x0680, 0, 1}, 16},        // ADDI.L
      {{0x0C40, 1}, 8},            // CMPI.W
      {{0xD090}, 14},              // ADD.L (A0),D0: 8 + 6
      {{0xD0C0}, 8},               // ADDA.W D0,A0
      {{0x5280}, 8},               // ADDQ.L
      {{0xE388}, 10},              // LSL.L #1,D0: 8 + 2
      {{0xE1A8}, 16},              // LSL.L D0,D0
      {{0xC0C1}, 70},              // MULU
      {{0x81C1}, 150},             // DIVS
      {{0x80C1}, 140},             // DIVU
      {{0x4E70}, 132},             // RESET
      {{0x4E40}, 34},              // TRAP
      {{0x4AD0}, 4},               // TAS
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(*r.words.begin());
    std::vector<u8> bytes(16, 0);
    size_t i = 0;
    for (u16 w : r.words) {
      bytes[i++] = static_cast<u8>(w >> 8);
      bytes[i++] = static_cast<u8>(w);
    }
    m68k_decoder dec{bytes.data(), static_cast<u32>(bytes.size()), nullptr, nullptr};
    m68k_insn in;
    m68k_decode(&dec, 0, &in);
    EXPECT_EQ(m68k_interp_cycles(&in), r.cycles);
  }
  EXPECT_EQ(m68k_interp_ea_cycles(0x27, M68K_SZ_W), 6);   // -(A7)
  EXPECT_EQ(m68k_interp_ea_cycles(0x3B, M68K_SZ_L), 14);  // d8(PC,Xn)
  EXPECT_EQ(m68k_interp_ea_cycles(0x3D, M68K_SZ_L), 0);
}

// ---- Run modes -------------------------------------------------------------------

TEST_F(M68kInterp, RoutineStartingWithRtsExecutesNothing) {
  put(0x2000, {0x4E75});
  m68k_regs.a[7] = STACK - 4;
  glue_poke32(STACK - 4, 0x00ABCDEF);
  const u64 before = insn_count;
  u32 exit_pc = 0;
  EXPECT_EQ(m68k_interp_run_capsule(0x2000, &exit_pc), 0);
  EXPECT_EQ(exit_pc, 0xABCDEFu);
  EXPECT_EQ(m68k_regs.a[7], STACK - 4);
  EXPECT_EQ(insn_count, before);
  EXPECT_EQ(m68k_interp_steps(), 0u);
}

// A call inside the routine returns inside the run, by RTS or by RTR (each
// takes the run's depth back down), and the routine's own RTS ends it. In
// work RAM, where no entry needs attention for coverage.
TEST_F(M68kInterp, NestedCallReturnsInsideTheRun) {
  const struct {
    const char* name;
    std::initializer_list<u16> sub;  // at $FF1010
    u32 steps;
  } rows[] = {
      {"Rts", {0x7205, 0x4E75}, 4},          // MOVEQ #5,D1 ; RTS
      {"Rtr", {0x40E7, 0x7205, 0x4E77}, 5},  // MOVE SR,-(A7) ; MOVEQ #5,D1 ; RTR
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // $FF1000: BSR.W $FF1010 ; ADDQ.L #1,D0 ; RTS
    put(0xFF1000, {0x6100, 0x000E, 0x5280, 0x4E75});
    put(0xFF1010, row.sub);
    m68k_regs.d[0] = m68k_regs.d[1] = 0;
    m68k_regs.a[7] = STACK - 4;
    glue_poke32(STACK - 4, 0x003000);
    u32 exit_pc = 0;
    EXPECT_EQ(m68k_interp_run_capsule(0xFF1000, &exit_pc), 0);
    EXPECT_EQ(exit_pc, 0x3000u);
    EXPECT_EQ(m68k_regs.d[0], 1u);
    EXPECT_EQ(m68k_regs.d[1], 5u);
    EXPECT_EQ(m68k_regs.a[7], STACK - 4);
    EXPECT_EQ(m68k_interp_steps(), row.steps);
    ASSERT_EQ(m68k_interp_targets.count, 1u);
    EXPECT_EQ(m68k_interp_targets.addr[0], 0xFF1010u);
  }
}

TEST_F(M68kInterp, CapsuleEndingInRtrLeavesA7AtTheReturnAddress) {
  put(0x2000, {0x4E77});  // RTR
  m68k_regs.a[7] = STACK - 6;
  glue_poke16(STACK - 6, 0x0015);
  glue_poke32(STACK - 4, 0x004000);
  m68k_regs.sr = 0x2700;
  u32 exit_pc = 0;
  EXPECT_EQ(m68k_interp_run_capsule(0x2000, &exit_pc), 0);
  EXPECT_EQ(exit_pc, 0x4000u);
  EXPECT_EQ(m68k_regs.a[7], STACK - 4);
  EXPECT_EQ(ram32(m68k_regs.a[7]), exit_pc);
  EXPECT_EQ(m68k_regs.sr, 0x2715);
}

TEST_F(M68kInterp, LeavingRunnableMemory) {
  put(0x2000, {0x4EF9, 0x0040, 0x0000});  // JMP $400000
  u32 exit_pc = 0;
  EXPECT_EQ(m68k_interp_run_capsule(0x2000, &exit_pc), 3);
  EXPECT_EQ(m68k_interp_halt_pc, 0x400000u);
  EXPECT_EQ(m68k_regs.pc, 0x400000u);

  put(0x2010, {0x4EF9, 0x00FF, 0x1000});  // JMP $FF1000: work RAM is not a handler's
  EXPECT_EQ(m68k_interp_run_handler(0x2010), 3);
  EXPECT_EQ(m68k_interp_halt_pc, 0xFF1000u);
  EXPECT_EQ(m68k_interp_run_handler(0xFF1000), 3);

  m68k_regs.pc = 0x500000;
  EXPECT_EQ(m68k_interp_step(), 3);
  EXPECT_EQ(m68k_interp_halt_pc, 0x500000u);
}

TEST_F(M68kInterp, HandlerRunsUntilItsRte) {
  // $2000: JSR $2010 ; RTE     $2010: MOVEQ #7,D2 ; RTS
  put(0x2000, {0x4EB9, 0x0000, 0x2010, 0x4E73});
  put(0x2010, {0x7407, 0x4E75});
  EXPECT_EQ(m68k_interp_run_handler(0x2000), 0);
  EXPECT_EQ(m68k_regs.d[2], 7u);
  EXPECT_EQ(m68k_regs.a[7], STACK);
  EXPECT_EQ(m68k_regs.pc, 0x2006u);
}

TEST_F(M68kInterp, RamCodeRteTwoCallsDeep) {
  // $FF1000: BSR.W $FF1010     $FF1010: BSR.W $FF1020     $FF1020: RTE
  put(0xFF1000, {0x6100, 0x000E});
  put(0xFF1010, {0x6100, 0x000E});
  put(0xFF1020, {0x4E73});
  const u32 a7 = m68k_regs.a[7];
  const u64 before = insn_count;
  u32 exit_pc = 0xDEAD;
  EXPECT_EQ(m68k_interp_run_ram(0xFF1000, &exit_pc), 0);
  EXPECT_EQ(exit_pc, 0u);
  EXPECT_EQ(m68k_regs.a[7], a7);  // two pushes dropped: A7 rose by 8 from the RTE
  EXPECT_EQ(*unwind_ptr, 1);
  EXPECT_EQ(insn_count, before + 3);  // the RTE is charged
}

// Steps until a PC: the instruction there is not run; a step that fails
// ends the steps with its status, and a PC outside runnable memory with 3.
TEST_F(M68kInterp, StepsUntilAPcOrAFailingStep) {
  struct row {
    const char* name;
    std::vector<u16> code;  // at $FF1000
    u32 stop;
    i32 status;
    u32 pc, d0;  // the PC register and D0 after
  } rows[] = {
      {"StopsBeforeThePc", {0x7001, 0x7002, 0x7003}, 0xFF1004, 0, 0xFF1004, 2},
      {"StopAtTheStart", {0x7001}, 0xFF1000, 0, 0xFF1000, 0},
      {"FailingStep", {0x7001, 0x4AFC, 0x7003}, 0xFF1006, 1, 0xFF1002, 1},
      {"LeavingRunnableMemory", {0x7001, 0x4EF9, 0x0040, 0x0000}, ~0u, 3, 0x400000, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    u32 a = 0xFF1000;
    for (u16 w : r.code) {
      put(a, {w});
      a += 2;
    }
    m68k_regs.pc = 0xFF1000;
    m68k_regs.d[0] = 0;
    EXPECT_EQ(m68k_interp_step_until(r.stop), r.status);
    EXPECT_EQ(m68k_regs.pc, r.pc);
    EXPECT_EQ(m68k_regs.d[0], r.d0);
    if (r.status != 0) {
      EXPECT_EQ(m68k_interp_halt_pc, r.pc);
    }
  }
}

// Calls, returns and ROM words not yet covered are cached under keys of
// their own, which no empty slot may share: code low in ROM, run and stepped
// from an emptied cache, twice (the second time from the cached entries).
TEST_F(M68kInterp, LowRomCallsRunFromAnEmptiedCache) {
  // $0100: BSR.S $0106 ; ADDQ.L #1,D0 ; RTS     $0106: MOVEQ #5,D1 ; RTS
  put(0x0100, {0x6104, 0x5280, 0x4E75, 0x7205, 0x4E75});
  for (bool stepped : {false, true}) {
    SCOPED_TRACE(stepped ? "stepped" : "run");
    m68k_interp_code_changed();
    for (int pass = 0; pass < 2; ++pass) {
      m68k_regs.d[0] = m68k_regs.d[1] = 0;
      m68k_regs.a[7] = STACK - 4;
      glue_poke32(STACK - 4, 0x003000);
      if (stepped) {
        m68k_regs.pc = 0x0100;
        EXPECT_EQ(m68k_interp_step_until(0x0104), 0);
        EXPECT_EQ(m68k_regs.a[7], STACK - 4);
      } else {
        u32 exit_pc = 0;
        EXPECT_EQ(m68k_interp_run_capsule(0x0100, &exit_pc), 0);
        EXPECT_EQ(exit_pc, 0x3000u);
      }
      EXPECT_EQ(m68k_regs.d[0], 1u);
      EXPECT_EQ(m68k_regs.d[1], 5u);
    }
  }
}

// A routine that never returns stops once its 50,000,001st instruction has
// run: a branch to itself, which the chain runs in full spans, and a loop of
// calls and returns, whose chains end at every call and return, so that the
// steps left reach exactly 0 at the end of one of them.
TEST_F(M68kInterp, RunawayRoutineStopsAfterTheLimit) {
  cycle_threshold = 0xFFFFFFFF;  // keep the cycle tick (and its watchdog) out of the way
  glue_accounting_rearm();
  const struct {
    const char* name;
    std::initializer_list<u16> code;  // at $2000
    u32 start, halt;
  } rows[] = {
      {"BranchToItself", {0x60FE}, 0x2000, 0x2000},  // BRA.S *
      // $2000: BSR.S $2006 ; $2002: BRA.S $2000 ; NOP ; $2006: RTS. From the
      // BRA the counts of the chains are 1, 1, 2, 1, 2, ...; the last
      // instruction is an RTS.
      {"CallsAndReturns", {0x6104, 0x60FC, 0x4E71, 0x4E75}, 0x2002, 0x2002},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    put(0x2000, row.code);
    m68k_regs.a[7] = STACK;
    // The bus watchdog too: its count set where its limit is 2^32 accesses away.
    glue_set_bus_watchdog_count(BUS_WATCHDOG_LIMIT + 1);
    u32 exit_pc = 0;
    EXPECT_EQ(m68k_interp_run_capsule(row.start, &exit_pc), 2);
    glue_set_bus_watchdog_count(0);
    EXPECT_EQ(m68k_interp_steps(), M68K_RUN_STEP_LIMIT + 1);
    EXPECT_EQ(m68k_interp_halt_pc, row.halt);
  }
  cycle_accum = 0;
}

// A BRA that stays in ROM or in work RAM goes on inside the chain; one that
// leaves its area stops where the run's memory ends, or (past $FFFFFF) runs
// on at the wrapped 24-bit address. Each branch is taken many times, so the
// chain meets it as a cached entry.
TEST_F(M68kInterp, BranchesLeavingTheirAreaStopOrWrap) {
  const struct {
    const char* name;
    u32 at;
    std::initializer_list<u16> code;
    i32 status;
    u32 halt_pc;  // for status 3
  } rows[] = {
      // DBF D0 to the BRA back to it; when D0 runs out, the BRA out.
      {"ROM loop, then off its end", 0x3FFFF0, {0x51C8, 0x0004, 0x601A, 0x60F8}, 3, 0x400010},
      {"work RAM loop, then below it", 0xFF0000, {0x51C8, 0x0004, 0x60EA, 0x60F8}, 3, 0xFEFFF0},
      {"work RAM loop, then past $FFFFFF", 0xFFFFF0, {0x51C8, 0x0006, 0x6000, 0x0020, 0x60F6}, 0, 0},
  };
  put(0x000016, {0x4E75});  // RTS where $1000016 wraps to
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    put(row.at, row.code);
    m68k_regs.a[7] = STACK - 4;
    glue_poke32(STACK - 4, 0x000300);
    m68k_regs.d[0] = 40;
    u32 exit_pc = 0;
    EXPECT_EQ(m68k_interp_run_capsule(row.at, &exit_pc), row.status);
    if (row.status == 3) EXPECT_EQ(m68k_interp_halt_pc, row.halt_pc);
    else EXPECT_EQ(exit_pc, 0x000300u);
    EXPECT_EQ(m68k_regs.d[0] & 0xFFFF, 0xFFFFu);
  }
}

TEST_F(M68kInterp, RewrittenCodeIsDecodedAgain) {
  u32 exit_pc = 0;
  m68k_regs.a[7] = STACK - 4;
  put(0xFF1000, {0x303C, 0x0001, 0x4E75});  // MOVE.W #1,D0 ; RTS
  EXPECT_EQ(m68k_interp_run_capsule(0xFF1000, &exit_pc), 0);
  EXPECT_EQ(m68k_regs.d[0], 1u);
  put(0xFF1002, {0x0002});  // only the immediate word changes
  EXPECT_EQ(m68k_interp_run_capsule(0xFF1000, &exit_pc), 0);
  EXPECT_EQ(m68k_regs.d[0], 2u);
  put(0xFF1000, {0x7005, 0x4E71});  // MOVEQ #5,D0 ; NOP ; RTS
  EXPECT_EQ(m68k_interp_run_capsule(0xFF1000, &exit_pc), 0);
  EXPECT_EQ(m68k_regs.d[0], 5u);
}

// Code changed between runs, or by the run itself, wherever the cached
// instruction lies: in work RAM, in the ROM image, near the end of work RAM
// (where the cache compares word by word), and in the last word of a 10-byte
// instruction.
TEST_F(M68kInterp, ChangedCodeIsDecodedAgainWherever) {
  struct change {
    const char* name;
    u32 pc;                 // the routine; it ends with RTS
    std::vector<u16> code;  // the first version
    u32 at;                 // then this word is rewritten
    u16 word;
    u32 check;  // D0, or the long at this work-RAM address
    u32 before, after;
    u32 width = 2;  // of the write: a word, or (1) its low byte alone
  };
  const change cases[] = {
      {"WorkRam", 0xFF1000, {0x303C, 0x0001, 0x4E75}, 0xFF1002, 0x0002, 0, 1, 2},
      {"RomImage", 0x002000, {0x303C, 0x0001, 0x4E75}, 0x002002, 0x0003, 0, 1, 3},
      {"EndOfWorkRam", 0xFFFFF8, {0x303C, 0x0001, 0x4E75}, 0xFFFFFA, 0x0004, 0, 1, 4},
      {"EndOfRomImage", 0x3FFFF8, {0x303C, 0x0001, 0x4E75}, 0x3FFFFA, 0x0005, 0, 1, 5},
      // MOVE.L #$11223344,$FF8000 ; RTS, then the address's low word moves it.
      {"TailOfATenByteInstruction",
       0xFF1000,
       {0x23FC, 0x1122, 0x3344, 0x00FF, 0x8000, 0x4E75},
       0xFF1008,
       0x8004,
       0xFF8004,
       0,
       0x11223344},
      // The same, its last byte alone written: 9 bytes after the start.
      {"LastByteOfATenByteInstruction",
       0xFF1000,
       {0x23FC, 0x1122, 0x3344, 0x00FF, 0x8000, 0x4E75},
       0xFF1009,
       0x04,
       0xFF8004,
       0,
       0x11223344,
       1},
  };
  for (const change& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(work_ram, 0, 0xF000);  // keep the stack
    m68k_interp_ram_changed();
    u32 a = c.pc;
    for (u16 w : c.code) {
      put(a, {w});
      a += 2;
    }
    auto result = [&] { return c.check == 0 ? m68k_regs.d[0] & 0xFFFF : ram32(c.check); };
    u32 exit_pc = 0;
    m68k_regs.a[7] = STACK - 4;
    m68k_regs.d[0] = 0;
    ASSERT_EQ(m68k_interp_run_capsule(c.pc, &exit_pc), 0);
    EXPECT_EQ(result(), c.before);
    if (c.at < 0x400000) {
      rom_image[c.at] = static_cast<u8>(c.word >> 8);  // the image alone, as a loader writes it
      rom_image[c.at + 1] = static_cast<u8>(c.word);
      m68k_interp_code_changed();
    } else if (c.width == 1) {
      glue_poke8(c.at, static_cast<u8>(c.word));
    } else {
      put(c.at, {c.word});
    }
    ASSERT_EQ(m68k_interp_run_capsule(c.pc, &exit_pc), 0);
    EXPECT_EQ(result(), c.after);
  }
  std::memset(rom_image + 0x3FFFF0, 0, 0x10);
}

// Cached RAM code is dropped by the writes that reach it other than through
// a counted access of the run: a word written from the end of the page
// before, one that wraps from the end of work RAM to its start, a Z80 write
// through the bank window, and work RAM put back by a state load.
TEST_F(M68kInterp, RamCodeChangedByAnyWriterIsDecodedAgain) {
  struct writer {
    const char* name;
    u32 pc;  // MOVEQ #1,D0 ; RTS there, then the write makes it MOVEQ #1,D1
    void (*write)();
  };
  const writer writers[] = {
      {"WordFromThePageBefore", 0xFF1100, [] { glue_write16(0xFF10FF, 0x0072); }},
      {"WordWrappingAtTheEnd", 0xFF0000, [] { glue_write16(0xFFFFFF, 0x0072); }},
      {"Z80BankWindow", 0xFF8000,
       [] {
         machine.bus.z80_bank = 0x1FF;  // $FF8000-$FFFFFF
         bus_z80_write(&machine.bus, 0x8000, 0x72);
       }},
      {"StateLoad", 0xFF1200,
       [] {
         // The CPU chunk, then work RAM, as a state file holds them.
         FILE* f = std::tmpfile();
         ASSERT_NE(f, nullptr);
         ASSERT_EQ(glue_save_cpu_chunk(f), 1);
         std::rewind(f);
         glue_load_cpu_chunk(f);
         std::fclose(f);
         work_ram[0x1200] = 0x72;
       }},
  };
  for (const writer& w : writers) {
    SCOPED_TRACE(w.name);
    put(w.pc, {0x7001, 0x4E75});
    u32 exit_pc = 0;
    m68k_regs.a[7] = STACK - 4;
    m68k_regs.d[0] = m68k_regs.d[1] = 0;
    ASSERT_EQ(m68k_interp_run_capsule(w.pc, &exit_pc), 0);
    ASSERT_EQ(m68k_regs.d[0], 1u);
    w.write();
    m68k_regs.a[7] = STACK - 4;
    ASSERT_EQ(m68k_interp_run_capsule(w.pc, &exit_pc), 0);
    EXPECT_EQ(m68k_regs.d[1], 1u);
    put(w.pc, {0x0000, 0x0000});
  }
}

// A routine that rewrites an instruction it has already run, then runs it
// again in the same run.
TEST_F(M68kInterp, CodeRewrittenByTheRunItselfIsDecodedAgain) {
  put(0xFF1000, {
                    0x303C, 0x0001,                  // MOVE.W #1,D0
                    0x4A41,                          // TST.W D1
                    0x660C,                          // BNE.S $FF1014
                    0x7201,                          // MOVEQ #1,D1
                    0x33FC, 0x0009, 0x00FF, 0x1002,  // MOVE.W #9,$FF1002
                    0x60EC,                          // BRA.S $FF1000
                    0x4E75,                          // RTS
                });
  u32 exit_pc = 0;
  m68k_regs.a[7] = STACK - 4;
  EXPECT_EQ(m68k_interp_run_capsule(0xFF1000, &exit_pc), 0);
  EXPECT_EQ(m68k_regs.d[0], 9u);
  EXPECT_EQ(m68k_interp_steps(), 9u);
}

// A run nested inside a bus access of another (as an interrupt side call may
// be) whose code shares the decode-cache slot of the instruction the outer
// run is still executing, or of the one after it, which the outer run has
// cached and handed over to in the round before: the outer instruction
// finishes as decoded and the run goes on with its own next instruction.
u32 nested_runs = 0;
u32 nested_pc = 0;
void run_nested_handler(u32, u32, u32) {
  if (nested_runs++ != 0) return;
  const m68k_reg_file saved = m68k_regs;
  EXPECT_EQ(m68k_interp_run_handler(nested_pc), 0);
  EXPECT_EQ(m68k_regs.d[2], 0x12345678u);
  m68k_regs = saved;
}

TEST_F(M68kInterp, NestedRunLeavesTheOuterRunOnItsCode) {
  const struct {
    const char* name;
    u32 nested_pc;
  } rows[] = {
      {"SlotOfTheExecutingInstruction", 0x3000},  // the slot of $2000
      {"SlotOfTheNextInstruction", 0x3002},       // the slot of $2002
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    put(0x2000, {0x3080,                         // MOVE.W D0,(A0): the write runs the nested handler
                 0x7203,                         // MOVEQ #3,D1
                 0x4E75});                       // RTS
    put(row.nested_pc, {0x243C, 0x1234, 0x5678,  // MOVE.L #$12345678,D2
                        0x4E73});                // RTE
    nested_pc = row.nested_pc;
    m68k_regs.a[0] = 0xFF8000;
    m68k_regs.d[0] = 0xBEEF;
    m68k_regs.a[7] = STACK - 4;
    // Round 0 without the nested run: the outer entries cached.
    for (u32 round = 0; round < 3; round++) {
      SCOPED_TRACE(round);
      nested_runs = 0;
      m68k_regs.d[1] = m68k_regs.d[2] = 0;
      write_watch_hook = round == 0 ? nullptr : run_nested_handler;
      u32 exit_pc = 0;
      const i32 status = m68k_interp_run_capsule(0x2000, &exit_pc);
      write_watch_hook = nullptr;
      EXPECT_EQ(status, 0);
      // The MOVE.W and the MOVEQ, and the nested run's MOVE.L (the runs share
      // the count, which the nested one starts again).
      EXPECT_EQ(m68k_interp_steps(), round == 0 ? 2u : 3u);
      EXPECT_EQ(nested_runs, round == 0 ? 0u : 2u);  // one call per byte written
      EXPECT_EQ(m68k_regs.d[1], 3u);
      EXPECT_EQ(m68k_regs.d[2], 0u);
      EXPECT_EQ(glue_peek16(0xFF8000), 0xBEEF);
    }
  }
}

TEST_F(M68kInterp, UnimplementedInstructionEndsTheRun) {
  put(0x2000, {0x7001, 0x4AFC});  // MOVEQ #1,D0 ; ILLEGAL
  u32 exit_pc = 0;
  EXPECT_EQ(m68k_interp_run_capsule(0x2000, &exit_pc), 1);
  EXPECT_EQ(m68k_interp_halt_pc, 0x2002u);
  EXPECT_EQ(m68k_interp_halt_op, 0x4AFC);
  EXPECT_EQ(m68k_regs.d[0], 1u);  // earlier effects stay
}

// ---- Exceptions ------------------------------------------------------------------

// TRAP #n, TRAPV, CHK and a zero divisor take their exception: the frame of
// the next instruction's PC and SR, the handler of their vector run with S
// set and the trace bit clear, and after its RTE the code goes on with the
// next instruction; TRAPV with V clear, and CHK in range, take none. Each
// row as `insn` ; ADDQ.W #1,A3 ; RTS in ROM at $2000: run as a routine (from
// an emptied cache and again from the decoded entries), with the plain path,
// in single steps and in steps until the RTS; then the instruction alone through
// m68k_interp_execute and through the general executor, which leave the
// frame and give the handler as the next PC. CHK clears Z, V and C, sets N
// from the sign of Dn; a zero divisor clears C.
TEST_F(M68kInterp, ExceptionsEnterTheirHandlers) {
  put_exception_handlers();
  constexpr u32 CODE = 0x2000, DATA = 0xFF6000, RET = 0x000200;
  const struct {
    const char* name;
    std::initializer_list<u16> words;
    u32 d0, d1;
    u16 data;  // the word at A0 (DATA)
    u16 sr;
    u32 vector;    // 0: none
    u16 sr_after;  // SR after the instruction: the one stacked when it trapped
    u32 a0_after = DATA;
  } rows[] = {
      {"TRAP #0", {0x4E40}, 0, 0, 0, 0x2715, 32, 0x2715},
      {"TRAP #15", {0x4E4F}, 0, 0, 0, 0x2000, 47, 0x2000},
      {"TRAP #1 traced", {0x4E41}, 0, 0, 0, 0xA71F, 33, 0xA71F},
      {"TRAPV V set", {0x4E76}, 0, 0, 0, 0x2702, 7, 0x2702},
      {"TRAPV V clear", {0x4E76}, 0, 0, 0, 0x271D, 0, 0x271D},
      {"CHK D1,D0 below 0", {0x4181}, 0x1234FFFF, 100, 0, 0x271F, 6, 0x2718},
      {"CHK D1,D0 above", {0x4181}, 101, 100, 0, 0x271F, 6, 0x2710},
      {"CHK D1,D0 at the bound", {0x4181}, 100, 100, 0, 0x271F, 0, 0x2710},
      {"CHK D1,D0 in range", {0x4181}, 0xFFFF0032, 100, 0, 0x270F, 0, 0x2700},
      {"CHK D1,D0 at 0", {0x4181}, 0, 100, 0, 0x271F, 0, 0x2710},
      {"CHK D1,D0 above a negative bound", {0x4181}, 5, 0xFFFB, 0, 0x2700, 6, 0x2700},
      {"CHK #100,D0 below 0", {0x41BC, 0x0064}, 0x8000, 0, 0, 0x2700, 6, 0x2708},
      {"CHK (A0),D0 at the bound", {0x4190}, 0x7FFF, 0, 0x7FFF, 0x2704, 0, 0x2700},
      {"DIVU D1,D0 by 0", {0x80C1}, 0x55, 0x12340000, 0, 0x271F, 5, 0x271E},
      {"DIVS #0,D0", {0x81FC, 0x0000}, 0x55, 0, 0, 0x2701, 5, 0x2700},
      {"DIVU (A0)+,D0 by 0", {0x80D8}, 0x55, 0, 0, 0x270B, 5, 0x270A, DATA + 2},
      {"DIVS -(A0),D0 by 0", {0x81E0}, 0x55, 0, 0, 0x2705, 5, 0x2704, DATA - 2},
  };
  for (const auto& row : rows) {
    std::vector<u16> code(row.words);
    const u32 next = CODE + 2 * static_cast<u32>(code.size());
    code.insert(code.end(), {0x524B, 0x4E75});  // ADDQ.W #1,A3 ; RTS
    for (u32 i = 0; i < code.size(); i++) put(CODE + 2 * i, {code[i]});
    const u16 handler_sr = static_cast<u16>((row.sr_after & 0x1FFF) | 0x2000);
    char line[64];
    std::snprintf(line, sizeof line, "[TRAP] vec=%u return=%06X handler=%06X", row.vector, next,
                  handler_of(row.vector));
    enum { RUN, RUN_AGAIN, PLAIN, STEPPED, STEPS_UNTIL, EXECUTE, GENERAL };
    const struct {
      const char* name;
      int how;
    } ways[] = {{"run", RUN},         {"run again", RUN_AGAIN},     {"plain", PLAIN},
                {"stepped", STEPPED}, {"steps until", STEPS_UNTIL}, {"execute", EXECUTE},
                {"general", GENERAL}};
    for (const auto& way : ways) {
      SCOPED_TRACE(testing::Message() << row.name << ", " << way.name);
      if (way.how == RUN) m68k_interp_code_changed();
      m68k_regs = {};
      m68k_regs.d[0] = row.d0;
      m68k_regs.d[1] = row.d1;
      m68k_regs.a[2] = 0xEE;
      m68k_regs.a[0] = DATA;
      m68k_regs.a[7] = STACK - 4;
      m68k_regs.sr = row.sr;
      glue_poke32(STACK - 4, RET);
      glue_poke16(DATA - 2, row.data);
      glue_poke16(DATA, row.data);
      const bool alone = way.how == EXECUTE || way.how == GENERAL;
      ::testing::internal::CaptureStderr();
      i32 status = 0;
      u32 exit_pc = 0, next_pc = 0;
      if (way.how == STEPPED || way.how == STEPS_UNTIL) {
        m68k_regs.pc = CODE;
        if (way.how == STEPS_UNTIL) {
          status = m68k_interp_step_until(next + 2);  // as the forced-interpreter driver steps
        } else {
          while (status == 0 && (m68k_regs.pc & 0xFFFFFF) != next + 2) status = m68k_interp_step();
        }
        exit_pc = ram32(m68k_regs.a[7]);
      } else if (alone) {
        m68k_insn in;
        m68k_decode(m68k_interp_decoder(), CODE, &in);
        m68k_regs.pc = 0x123456;
        status = way.how == EXECUTE ? m68k_interp_execute(&in, &next_pc)
                                    : m68k_interp_detail::execute_generic(&in, &next_pc);
        m68k_interp_settle_flags();
        EXPECT_EQ(m68k_regs.pc, 0x123456u);
      } else {
        m68k_chain_quick_off = way.how == PLAIN ? 1 : 0;
        status = m68k_interp_run_capsule(CODE, &exit_pc);
        m68k_chain_quick_off = 0;
      }
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_EQ(status, 0);
      EXPECT_EQ(err.find(line) != std::string::npos, row.vector != 0) << err;
      EXPECT_EQ(m68k_regs.d[0], row.d0);
      EXPECT_EQ(m68k_regs.a[0], row.a0_after);
      if (alone) {
        // The instruction alone: the frame on the stack, the handler next.
        EXPECT_EQ(next_pc, row.vector ? handler_of(row.vector) : next);
        EXPECT_EQ(m68k_regs.a[7], row.vector ? STACK - 10 : STACK - 4);
        EXPECT_EQ(m68k_regs.sr, row.vector ? handler_sr : row.sr_after);
        if (row.vector) {
          EXPECT_EQ(glue_peek16(STACK - 10), row.sr_after);
          EXPECT_EQ(ram32(STACK - 8), next);
        }
        continue;
      }
      // The whole routine: what the handler saw, and the way back.
      EXPECT_EQ(exit_pc, RET);
      EXPECT_EQ(m68k_regs.d[7], row.vector ? 1u : 0u);
      EXPECT_EQ(m68k_regs.a[2], row.vector ? row.vector : 0xEEu);
      if (row.vector) {
        EXPECT_EQ(m68k_regs.d[4] & 0xFFFF, handler_sr);
        EXPECT_EQ(m68k_regs.d[5] & 0xFFFF, row.sr_after);
        EXPECT_EQ(m68k_regs.d[6], next);
      }
      EXPECT_EQ(m68k_regs.a[3], 1u);  // the instruction after it ran once
      EXPECT_EQ(m68k_regs.a[7], STACK - 4);
      EXPECT_EQ(m68k_regs.sr, row.sr_after);
    }
  }
}

// The RTE of a handler entered from an exception-handler run or a RAM-code
// run returns into that run, where an RTE of the run's own ends it.
TEST_F(M68kInterp, ExceptionHandlersReturnIntoTheRunThatTookThem) {
  put_exception_handlers();
  put(0x2400, {0x4E41, 0x524B, 0x4E73});    // TRAP #1 ; ADDQ.W #1,A3 ; RTE
  put(0xFF1200, {0x4E41, 0x524B, 0x4E75});  // the same with RTS
  put(0xFF1300, {0x4E41, 0x524B, 0x4E73});  // and with RTE
  for (const u32 pc : {0x2400u, 0xFF1200u, 0xFF1300u}) {
    SCOPED_TRACE(testing::Message() << std::hex << pc);
    m68k_regs.a[3] = 0;
    m68k_regs.d[7] = 0;
    m68k_regs.a[7] = STACK - 4;
    glue_poke32(STACK - 4, 0x000200);
    *unwind_ptr = 0;
    u32 exit_pc = 0xDEAD;
    ::testing::internal::CaptureStderr();
    const i32 status = pc == 0x2400 ? m68k_interp_run_handler(pc) : m68k_interp_run_ram(pc, &exit_pc);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(m68k_regs.d[7], 1u);
    EXPECT_EQ(m68k_regs.a[3], 1u);
    EXPECT_EQ(m68k_regs.a[7], STACK - 4);
    if (pc == 0xFF1200) {
      EXPECT_EQ(exit_pc, 0x000200u);
    }
    EXPECT_EQ(*unwind_ptr, pc == 0xFF1300 ? 1 : 0);  // only the run's own RTE ends a RAM run so
  }
}

// An exception that cannot be taken ends the process as for translated
// code: in user mode, or through a vector of 0 or an odd address.
using M68kInterpDeathTest = M68kInterp;
TEST_F(M68kInterpDeathTest, ExceptionsThatCannotBeTakenEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  put_exception_handlers();
  put(0x0088, {0x0000, 0x0000});  // TRAP #2: 0
  put(0x008C, {0x0000, 0x3001});  // TRAP #3: odd
  const struct {
    u16 op;
    u16 sr;
    const char* line;
  } rows[] = {
      {0x4E40, 0x0700, "\\[ILLEGAL\\] m68k trap vec=32 pc=002002 opcode=0000"},
      {0x4E42, 0x2700, "\\[ILLEGAL\\] m68k trap vec=34 pc=002002 opcode=0000"},
      {0x4E43, 0x2700, "\\[ILLEGAL\\] m68k trap vec=35 pc=002002 opcode=0000"},
  };
  for (const auto& row : rows) {
    put(0x2000, {row.op, 0x4E75});
    m68k_regs.sr = row.sr;
    EXPECT_DEATH(m68k_interp_run_capsule(0x2000, nullptr), row.line);
  }
}

// ---- The threaded run against single steps ----------------------------------
//
// Random straight-line code (with forward branches over one instruction) run
// once as a routine, where the handlers hand over to each other and condition
// codes stay pending from one to the next, and once one m68k_interp_step at a
// time, where every step ends with SR worked out: registers, SR, memory,
// cycles and instruction counts must agree.

struct rng {
  u64 s;
  u32 next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<u32>(s >> 16);
  }
  u32 below(u32 n) { return next() % n; }
};

constexpr u32 RANDOM_CODE = 0xFF2000;
constexpr u32 RANDOM_DATA = 0xFF6000;  // A0, A1 and A2 point here
constexpr u32 RANDOM_DATA_BYTES = 0x400;

// One two-byte instruction: register arithmetic and logic of every size
// (kept pending), shifts, X users and SR writers of the general executor,
// memory reads, writes and read-modify-writes through A0-A2 (among them the
// extended arithmetic, bit operations and shifts in memory).
u16 random_insn(rng* r) {
  const u16 n = static_cast<u16>(r->below(8)), m = static_cast<u16>(r->below(8));
  const u16 sz = static_cast<u16>(r->below(3));
  const u16 q = static_cast<u16>(r->below(8));
  const u16 an = static_cast<u16>(r->below(3)), am = static_cast<u16>(r->below(3));
  switch (r->below(30)) {
    case 0: return static_cast<u16>(0x7000 | n << 9 | r->below(256));                   // MOVEQ
    case 1: return static_cast<u16>(0xD000 | n << 9 | sz << 6 | m);                     // ADD Dm,Dn
    case 2: return static_cast<u16>(0x9000 | n << 9 | sz << 6 | m);                     // SUB Dm,Dn
    case 3: return static_cast<u16>(0xB000 | n << 9 | sz << 6 | m);                     // CMP Dm,Dn
    case 4: return static_cast<u16>(0xC000 | n << 9 | sz << 6 | m);                     // AND Dm,Dn
    case 5: return static_cast<u16>(0x8000 | n << 9 | sz << 6 | m);                     // OR Dm,Dn
    case 6: return static_cast<u16>(0xB100 | m << 9 | sz << 6 | n);                     // EOR Dm,Dn
    case 7: return static_cast<u16>(0x3000 | n << 9 | m);                               // MOVE.W Dm,Dn
    case 8: return static_cast<u16>(0x5000 | q << 9 | r->below(2) << 8 | sz << 6 | n);  // ADDQ SUBQ
    case 9: return static_cast<u16>(0xE000 | q << 9 | r->below(2) << 8 | sz << 6 | r->below(4) << 3 | n);  // shifts
    case 10: return static_cast<u16>(0xD100 | n << 9 | sz << 6 | m);                                       // ADDX Dm,Dn
    case 11: return static_cast<u16>(0x50C0 | r->below(16) << 8 | n);                                      // Scc Dn
    case 12: return static_cast<u16>(0x44C0 | n);                                           // MOVE Dn,CCR
    case 13: return static_cast<u16>(0x30C0 | n);                                           // MOVE.W Dn,(A0)+
    case 14: return static_cast<u16>(0x3019 | n << 9);                                      // MOVE.W (A1)+,Dn
    case 15: return static_cast<u16>(0xD152 | n << 9);                                      // ADD.W Dn,(A2)
    case 16: return static_cast<u16>(0x4880 | r->below(2) << 6 | n);                        // EXT.W EXT.L
    case 17: return static_cast<u16>(r->below(2) ? 0x4840 | n : 0xC140 | n << 9 | m);       // SWAP, EXG Dn,Dm
    case 18: return static_cast<u16>(0x0100 | m << 9 | r->below(4) << 6 | n);               // BTST..BSET Dm,Dn
    case 19: return static_cast<u16>(0xC0C0 | r->below(2) << 8 | n << 9 | m);               // MULU MULS Dm,Dn
    case 20: return static_cast<u16>(0x8100 | r->below(2) << 14 | n << 9 | m);              // SBCD ABCD Dm,Dn
    case 21: return static_cast<u16>(0xB108 | r->below(3) << 9 | sz << 6 | r->below(3));    // CMPM (Am)+,(An)+
    case 22: return static_cast<u16>(0x4400 | r->below(2) << 9 | sz << 6 | n);              // NEG NOT Dn
    case 23: return static_cast<u16>(0x9100 | n << 9 | sz << 6 | m);                        // SUBX Dm,Dn
    case 24: return static_cast<u16>(0x4000 | sz << 6 | n);                                 // NEGX Dn
    case 25: return static_cast<u16>(0x9108 | r->below(2) << 14 | an << 9 | sz << 6 | am);  // SUBX ADDX -(Am),-(An)
    case 26: return static_cast<u16>(0x4010 | sz << 6 | r->below(3) << 3 | an);             // NEGX (An) (An)+ -(An)
    case 27: return static_cast<u16>(0x0110 | m << 9 | r->below(4) << 6 | r->below(3) << 3 | an);  // BTST..BSET Dm,<ea>
    case 28: return static_cast<u16>(0xE0D0 | r->below(8) << 8 | r->below(3) << 3 | an);           // memory shifts
    default: return static_cast<u16>(0x4A00 | sz << 6 | n);                                        // TST Dn
  }
}

struct run_result {
  m68k_reg_file regs;
  u8 data[RANDOM_DATA_BYTES];
  u32 cycles;
  u64 insns;
};

TEST_F(M68kInterp, ThreadedRunMatchesSingleSteps) {
  rng r{0x9E3779B97F4A7C15ull};
  for (u32 round = 0; round < 300; round++) {
    SCOPED_TRACE(round);
    // The code: random instructions, some behind a Bcc.S over the next one.
    std::vector<u16> code;
    const u32 length = 8 + r.below(56);
    while (code.size() < length) {
      if (r.below(12) == 0) {
        // DIVU DIVS #d,Dn (d not 0), often overflowing; no Bcc.S skips its two words
        code.push_back(static_cast<u16>(0x80FC | r.below(2) << 8 | r.below(8) << 9));
        code.push_back(static_cast<u16>(1 + r.below(0xFFFF)));
        continue;
      }
      if (r.below(5) == 0) code.push_back(static_cast<u16>(0x6002 | r.below(14) << 8 | 0x0200));  // Bcc.S +2
      code.push_back(random_insn(&r));
    }
    const u32 rts_pc = RANDOM_CODE + 2 * static_cast<u32>(code.size());
    for (u32 i = 0; i < code.size(); i++) glue_poke16(RANDOM_CODE + 2 * i, code[i]);
    glue_poke16(rts_pc, 0x4E75);

    m68k_reg_file start{};
    for (u32& d : start.d) d = r.next() ^ (r.next() << 16);
    start.a[0] = RANDOM_DATA;
    start.a[1] = RANDOM_DATA + 0x100;
    start.a[2] = RANDOM_DATA + 0x300;
    start.a[7] = STACK - 4;
    start.sr = static_cast<u16>(0x2700 | r.below(32));
    u8 data[RANDOM_DATA_BYTES];
    for (u8& b : data) b = static_cast<u8>(r.next());

    auto run = [&](bool stepped) {
      insn_watchdog_base = insn_count;  // earlier cases ran long routines
      glue_accounting_rearm();
      m68k_regs = start;
      std::memcpy(&work_ram[RANDOM_DATA & 0xFFFF], data, sizeof data);
      // Below the data, where -(An) reaches from A0, the same for both runs.
      std::memset(&work_ram[(RANDOM_DATA & 0xFFFF) - 0x100], 0x5A, 0x100);
      glue_poke32(STACK - 4, 0x000200);
      const u32 clock = cycle_clock;
      const u64 insns = insn_count;
      if (stepped) {
        m68k_regs.pc = RANDOM_CODE;
        while ((m68k_regs.pc & 0xFFFFFF) != rts_pc) {
          if (m68k_interp_step() != 0) break;
        }
      } else {
        u32 exit_pc = 0;
        EXPECT_EQ(m68k_interp_run_capsule(RANDOM_CODE, &exit_pc), 0);
        EXPECT_EQ(exit_pc, 0x000200u);
        m68k_regs.pc = rts_pc;
      }
      run_result out{};
      out.regs = m68k_regs;
      std::memcpy(out.data, &work_ram[RANDOM_DATA & 0xFFFF], sizeof out.data);
      out.cycles = cycle_clock - clock;
      out.insns = insn_count - insns;
      return out;
    };
    const run_result threaded = run(false);
    const run_result stepped = run(true);
    expect_same_registers(threaded.regs, stepped.regs);
    EXPECT_EQ(threaded.regs.sr, stepped.regs.sr);
    EXPECT_EQ(threaded.regs.pc & 0xFFFFFF, stepped.regs.pc & 0xFFFFFF);
    EXPECT_EQ(std::memcmp(threaded.data, stepped.data, sizeof threaded.data), 0);
    EXPECT_EQ(threaded.cycles, stepped.cycles);
    EXPECT_EQ(threaded.insns, stepped.insns);
    if (HasFailure()) break;
  }
}

// ---- Quick accesses against the plain path ------------------------------------
//
// Random code of memory instructions run twice from the same state, once
// with the quick accesses and once with the test seam sending every one down
// the plain path: registers, SR, memory, cycles, instructions and every piece
// of the accesses' bookkeeping (count, ring, spin and poll trackers, the
// clock of the last charge, the budget and its yields) must agree. The
// operands cover every addressing class and size of the handlers with quick
// bodies: work RAM (A0-A2), the ROM image (A3, read; a write there takes the
// plain path), the I/O area (A4), the last bytes of work RAM where words wrap
// (A5), and a page holding decoded code (A6, whose writes drop entries); A2
// and A6 reach work RAM through its mirror below $FF0000 in some runs. The
// slice's budget runs out in the middle of some runs, and the spin tracker
// starts near its limit on an address the code reads.

constexpr u32 QUICK_CODE = 0xFF3000;
constexpr u32 QUICK_DATA = 0xFF6000;
constexpr u32 QUICK_DATA_BYTES = 0x800;
constexpr u32 QUICK_NOP = 0xFF3F40;  // decoded code beyond the random code, where A6 points
// The return address: A7.W is the index of the indexed modes (+$4FFC).
constexpr u32 QUICK_STACK = 0xFF5000;

// One instruction (with its extension words) of the quick bodies' kinds.
void quick_insn(rng* r, std::vector<u16>* code) {
  const u16 sz = static_cast<u16>(r->below(3));
  const u16 move_size = sz == 0 ? 1 : sz == 1 ? 3 : 2;  // MOVE's size field
  const u16 n = static_cast<u16>(r->below(8));
  // A memory effective address through A0-A6 (mode 2-6) or absolute /
  // PC-relative, with its extension words.
  std::vector<u16> ext;
  // Indexed modes take A7.W as the index: work RAM from A0-A2, A6 and PC,
  // the ROM image from A3 and A5. Writes stay off the I/O area (A4).
  auto ea = [&](bool writable) -> u16 {
    ext.clear();
    static constexpr u16 writable_regs[6] = {0, 1, 2, 3, 5, 6};
    const u16 reg = writable ? writable_regs[r->below(6)] : static_cast<u16>(r->below(7));
    switch (r->below(writable ? 7 : 9)) {
      case 0: return static_cast<u16>(2 << 3 | reg);
      case 1: return static_cast<u16>(3 << 3 | reg);
      case 2: return static_cast<u16>(4 << 3 | reg);
      case 3: ext.push_back(static_cast<u16>(r->below(64) - 32)); return static_cast<u16>(5 << 3 | reg);
      case 4:
        ext.push_back(static_cast<u16>(0xF000 | ((r->below(32) - 16) & 0xFF)));
        return static_cast<u16>(6 << 3 | reg);
      case 5: ext.push_back(static_cast<u16>(0x8000 + r->below(0x40) * 2)); return 0x38;  // (xxx).W: $FF8000
      case 6:
        ext.push_back(0x00FF);
        ext.push_back(static_cast<u16>(0x6000 + r->below(0x40) * 2));
        return 0x39;                                                       // (xxx).L: $FF6000
      case 7: ext.push_back(static_cast<u16>(r->below(32))); return 0x3A;  // d16(PC)
      default: ext.push_back(static_cast<u16>(0xF000 | (r->below(16) & 0xFF))); return 0x3B;
    }
  };
  auto emit = [&](u16 op, std::initializer_list<std::vector<u16>> parts) {
    code->push_back(op);
    for (const auto& p : parts) code->insert(code->end(), p.begin(), p.end());
  };
  auto imm = [&]() {
    std::vector<u16> v{static_cast<u16>(r->next())};
    if (sz == 2) v.push_back(static_cast<u16>(r->next()));
    else if (sz == 0) v[0] &= 0xFF;
    return v;
  };
  switch (r->below(17)) {
    case 0: {  // MOVE <ea>,<ea> (either side memory or both)
      const u16 s = ea(false);
      const std::vector<u16> se = ext;
      const u16 d = r->below(4) == 0 ? static_cast<u16>(n) : ea(true);
      const std::vector<u16> de = (d & 0x38) ? ext : std::vector<u16>{};
      const u16 dst = static_cast<u16>(((d & 7) << 9) | ((d >> 3) << 6));
      emit(static_cast<u16>(move_size << 12 | dst | s), {se, de});
      break;
    }
    case 1: {  // MOVE Dn,<ea>
      const u16 d = ea(true);
      emit(static_cast<u16>(move_size << 12 | ((d & 7) << 9) | ((d >> 3) << 6) | n), {ext});
      break;
    }
    case 2: {  // MOVEA.W/L <ea>,A7, then A7 put back (the other address registers keep their areas)
      const u16 s = ea(false);
      emit(static_cast<u16>((sz == 2 ? 2 : 3) << 12 | 7 << 9 | 1 << 6 | s), {ext});
      code->push_back(0x2E7C);  // MOVEA.L #STACK-4,A7
      code->push_back(static_cast<u16>((QUICK_STACK - 4) >> 16));
      code->push_back(static_cast<u16>(QUICK_STACK - 4));
      break;
    }
    case 3: {  // ADD SUB AND OR CMP <ea>,Dn
      const u16 ops[5] = {0xD000, 0x9000, 0xC000, 0x8000, 0xB000};
      const u16 s = ea(false);
      emit(static_cast<u16>(ops[r->below(5)] | n << 9 | sz << 6 | s), {ext});
      break;
    }
    case 4: {  // ADD SUB AND OR EOR Dn,<ea>
      const u16 ops[5] = {0xD100, 0x9100, 0xC100, 0x8100, 0xB100};
      const u16 d = ea(true);
      emit(static_cast<u16>(ops[r->below(5)] | n << 9 | sz << 6 | d), {ext});
      break;
    }
    case 5: {  // ORI ANDI SUBI ADDI EORI #imm,<ea>
      const u16 ops[5] = {0x0000, 0x0200, 0x0400, 0x0600, 0x0A00};
      const u16 d = ea(true);
      const std::vector<u16> de = ext;
      emit(static_cast<u16>(ops[r->below(5)] | sz << 6 | d), {imm(), de});
      break;
    }
    case 6: {  // CMPI #imm,<ea>
      const u16 s = ea(false);
      const std::vector<u16> se = ext;
      emit(static_cast<u16>(0x0C00 | sz << 6 | s), {imm(), se});
      break;
    }
    case 7: {  // ADDQ SUBQ #q,<ea>
      const u16 d = ea(true);
      emit(static_cast<u16>(0x5000 | r->below(8) << 9 | r->below(2) << 8 | sz << 6 | d), {ext});
      break;
    }
    case 8: {  // ADDA SUBA CMPA.W/L <ea>,A7 (A7 put back after)
      const u16 ops[3] = {0xD0C0, 0x90C0, 0xB0C0};
      const u16 s = ea(false);
      emit(static_cast<u16>(ops[r->below(3)] | 7 << 9 | (sz == 2 ? 0x100 : 0) | s), {ext});
      code->push_back(0x2E7C);
      code->push_back(static_cast<u16>((QUICK_STACK - 4) >> 16));
      code->push_back(static_cast<u16>(QUICK_STACK - 4));
      break;
    }
    case 9: {  // TST <ea>
      const u16 s = ea(false);
      emit(static_cast<u16>(0x4A00 | sz << 6 | s), {ext});
      break;
    }
    case 10: {  // CLR <ea>
      const u16 d = ea(true);
      emit(static_cast<u16>(0x4200 | sz << 6 | d), {ext});
      break;
    }
    case 11: {  // MULU MULS <ea>,Dn
      const u16 s = ea(false);
      emit(static_cast<u16>((r->below(2) ? 0xC0C0 : 0xC1C0) | n << 9 | s), {ext});
      break;
    }
    case 12:  // CMPM (Ay)+,(Ax)+
      code->push_back(static_cast<u16>(0xB108 | r->below(7) << 9 | sz << 6 | r->below(7)));
      break;
    case 13: {  // ADDX SUBX -(Ay),-(Ax), Ax off the I/O area
      static constexpr u16 writable[6] = {0, 1, 2, 3, 5, 6};
      code->push_back(
          static_cast<u16>((r->below(2) ? 0xD108 : 0x9108) | writable[r->below(6)] << 9 | sz << 6 | r->below(7)));
      break;
    }
    case 14: {  // NEGX <ea>
      const u16 d = ea(true);
      emit(static_cast<u16>(0x4000 | sz << 6 | d), {ext});
      break;
    }
    case 15: {  // BTST BCHG BCLR BSET Dn or #n,<ea> (BTST reads any memory operand)
      const u16 k = static_cast<u16>(r->below(4));
      const u16 e = ea(k != 0);
      if (r->below(2)) emit(static_cast<u16>(0x0100 | n << 9 | k << 6 | e), {ext});
      else emit(static_cast<u16>(0x0800 | k << 6 | e), {{static_cast<u16>(r->below(256))}, ext});
      break;
    }
    default: {  // ASL ASR LSL LSR ROL ROR ROXL ROXR <ea>
      const u16 d = ea(true);
      emit(static_cast<u16>(0xE0C0 | r->below(4) << 9 | r->below(2) << 8 | d), {ext});
      break;
    }
  }
}

// The trackers, the access count and the budget yields after every
// instruction of a traced run (the tick hook with a threshold of 0 runs after
// each one): the final state alone would hide them, as the closing RTS
// restarts the spin tracker.
struct quick_step {
  glue_tracker spin, poll;
  u64 accesses;
  u64 yields;
  bool operator==(const quick_step& o) const {
    return spin.addr == o.spin.addr && spin.count == o.spin.count && poll.addr == o.poll.addr &&
           poll.count == o.poll.count && accesses == o.accesses && yields == o.yields;
  }
};
std::vector<quick_step>* quick_steps = nullptr;
u64 quick_yield_base = 0;
void record_quick_step() {
  quick_steps->push_back({glue_spin, glue_poll, bus_access_count, budget_yields - quick_yield_base});
}

struct quick_result {
  m68k_reg_file regs;
  std::vector<u8> ram;
  bool nop_cached;
  u32 cycles;
  u64 insns;
  u64 accesses;
  bus_ring_entry ring[BUS_RING_SIZE];
  glue_tracker spin, poll;
  u32 last_charged;
  i32 budget;
  u64 yields;
  std::vector<quick_step> steps;
};

// Rounds of random code from `insn` (one instruction or a unit of them per
// call) run quick and plain, everything compared.
void quick_path_matches_plain(u64 seed, void (*insn)(rng*, std::vector<u16>*)) {
  rng r{seed};
  const u64 access_base = bus_access_count;
  for (u32 round = 0; round < 400; round++) {
    SCOPED_TRACE(round);
    std::vector<u16> code;
    const u32 length = 4 + r.below(24);
    for (u32 i = 0; i < length; i++) {
      const size_t from = code.size();
      insn(&r, &code);
      // Now and then the same instruction again, as a loop would: reads of
      // one address in a row, which the spin tracker counts.
      const std::vector<u16> one(code.begin() + static_cast<std::ptrdiff_t>(from), code.end());
      for (u32 again = r.below(4) == 0 ? 1 + r.below(3) : 0; again > 0; again--)
        code.insert(code.end(), one.begin(), one.end());
    }
    const u32 rts_pc = QUICK_CODE + 2 * static_cast<u32>(code.size());
    ASSERT_LT(rts_pc, QUICK_NOP - 0x100);
    for (u32 i = 0; i < code.size(); i++) glue_poke16(QUICK_CODE + 2 * i, code[i]);
    glue_poke16(rts_pc, 0x4E75);

    m68k_reg_file start{};
    for (u32& d : start.d) d = r.next() ^ (r.next() << 16);
    start.a[0] = QUICK_DATA + 0x40;
    start.a[1] = QUICK_DATA + 0x200 + r.below(2);  // odd now and then
    // Work RAM at $FF0000, or one of its mirrors from $E00000 on (chosen by
    // the round, so the random code stays what it was).
    u32 mirror = round;
    const auto mirrored = [&](u32 a) {
      const u32 block = mirror % 32;
      mirror = mirror / 2 + 7;
      return a - 0x10000 * block;
    };
    start.a[2] = mirrored(QUICK_DATA + 0x600);
    start.a[3] = 0x000100 + 2 * r.below(8);
    start.a[4] = 0xA10000 + 2 * r.below(8);
    start.a[5] = 0xFFFFF8 + r.below(8);
    start.a[6] = mirrored(QUICK_NOP);
    start.a[7] = QUICK_STACK - 4;
    start.sr = static_cast<u16>(0x2700 | r.below(32));
    u8 data[QUICK_DATA_BYTES];
    for (u8& b : data) b = static_cast<u8>(r.next());
    u8 rom[0x200];
    for (u8& b : rom) b = static_cast<u8>(r.next());
    const bool slice = r.below(2) == 0;
    const i32 budget = static_cast<i32>(20 + r.below(600));
    const u32 spin_at = start.a[r.below(3)];
    const bool traced = r.below(4) == 0;
    // Both runs start from one accumulator: from 255,712 cycles on the ticks
    // charge the budget too, so a run that starts below it and one that
    // starts above would yield at different points. Every fourth round
    // starts a little below, so that the ticks begin to charge within it.
    const u32 accum = round % 4 == 1 ? CYCLE_BUDGET_CHECK_FROM - 1 - (round * 37) % 600 : cycle_accum;
    // Every eighth round runs as an interrupt side call, in which word and
    // long reads clear the spin tracker instead of moving it on (chosen by
    // the round, so the random code stays what it was).
    const bool side = round % 8 == 6;

    auto run = [&](bool plain) {
      std::memcpy(rom_image, rom, sizeof rom);
      std::memset(work_ram, 0, 0x10000);
      m68k_interp_code_changed();
      for (u32 i = 0; i < code.size(); i++) glue_poke16(QUICK_CODE + 2 * i, code[i]);
      glue_poke16(rts_pc, 0x4E75);
      std::memcpy(&work_ram[QUICK_DATA & 0xFFFF], data, sizeof data);
      std::memset(&work_ram[0xFFF0], 0x5A, 16);
      std::memset(&work_ram[(QUICK_NOP & 0xFFFF) - 0x40], 0xA5, 0x100);
      // Decoded code where A6 points: a NOP stepped there, dropped from the
      // decode cache by the writes that reach it.
      glue_poke16(QUICK_NOP, 0x4E71);
      m68k_regs.pc = QUICK_NOP;
      m68k_interp_step();
      m68k_regs = start;
      glue_poke32(QUICK_STACK - 4, 0x000200);
      insn_watchdog_base = insn_count;
      bus_access_count = access_base;
      std::memset(bus_ring, 0, sizeof bus_ring);
      glue_set_bus_watchdog_count(0);
      glue_track(&glue_spin, spin_at, SPIN_READ_LIMIT - 1);
      glue_track(&glue_poll, 0x1234, 5);
      in_slice = slice ? 1 : 0;
      in_side_call = side ? 1 : 0;
      slice_budget = budget;
      last_charged_clock = cycle_clock;
      cycle_accum = accum;
      const u64 yields = budget_yields;
      quick_yield_base = yields;
      std::vector<quick_step> steps;
      if (traced) {
        quick_steps = &steps;
        glue_tick_hook = record_quick_step;
        cycle_threshold = 0;
      }
      glue_accounting_rearm();
      m68k_chain_quick_off = plain ? 1 : 0;
      const u32 clock = cycle_clock;
      const u64 insns = insn_count;
      const u64 accesses = bus_access_count;
      u32 exit_pc = 0;
      EXPECT_EQ(m68k_interp_run_capsule(QUICK_CODE, &exit_pc), 0);
      EXPECT_EQ(exit_pc, 0x000200u);
      m68k_chain_quick_off = 0;
      glue_tick_hook = nullptr;
      cycle_threshold = CYCLE_THRESHOLD_INITIAL;
      glue_accounting_sync();
      quick_result out{};
      out.steps = steps;
      out.regs = m68k_regs;
      out.ram.assign(work_ram, work_ram + 0x10000);
      out.nop_cached = m68k_slot_of(QUICK_NOP)->key == QUICK_NOP;
      out.cycles = cycle_clock - clock;
      out.insns = insn_count - insns;
      out.accesses = bus_access_count - accesses;
      std::memcpy(out.ring, bus_ring, sizeof out.ring);
      out.spin = glue_spin;
      out.poll = glue_poll;
      out.last_charged = last_charged_clock - clock;
      out.budget = slice_budget;
      out.yields = budget_yields - yields;
      in_slice = 0;
      in_side_call = 0;
      glue_accounting_rearm();
      return out;
    };
    const quick_result plain = run(true);
    const quick_result quick = run(false);
    expect_same_registers(quick.regs, plain.regs);
    EXPECT_EQ(quick.regs.sr, plain.regs.sr);
    EXPECT_TRUE(quick.ram == plain.ram);
    EXPECT_EQ(quick.nop_cached, plain.nop_cached);
    EXPECT_EQ(quick.cycles, plain.cycles);
    EXPECT_EQ(quick.insns, plain.insns);
    EXPECT_EQ(quick.accesses, plain.accesses);
    for (u32 i = 0; i < BUS_RING_SIZE; i++) {
      EXPECT_EQ(quick.ring[i].address, plain.ring[i].address) << "ring " << i;
      EXPECT_EQ(quick.ring[i].kind, plain.ring[i].kind) << "ring " << i;
    }
    EXPECT_EQ(quick.spin.addr, plain.spin.addr);
    EXPECT_EQ(quick.spin.count, plain.spin.count);
    EXPECT_EQ(quick.poll.addr, plain.poll.addr);
    EXPECT_EQ(quick.poll.count, plain.poll.count);
    EXPECT_EQ(quick.last_charged, plain.last_charged);
    EXPECT_EQ(quick.budget, plain.budget);
    EXPECT_EQ(quick.yields, plain.yields);
    EXPECT_EQ(quick.steps.size(), plain.steps.size());
    EXPECT_TRUE(quick.steps == plain.steps);
    if (testing::Test::HasFailure()) break;
  }
}

// A restart of the game fiber abandons the runs the interpreter was in on
// its stack (a power-on or a state load while an instruction executes): the
// restart hook drops them. An inherited run would mark its instruction as
// executing for good, and every later lookup of it would decode it anew on
// the side instead of caching it.
TEST_F(M68kInterp, FiberRestartDropsTheAbandonedRuns) {
  // ADDQ.L #1,$FF6000; RTS, stepped to the RTS.
  put(0xFF1200, {0x52B9, 0x00FF, 0x6000, 0x4E75});
  m68k_regs.pc = 0xFF1200;
  ASSERT_EQ(m68k_interp_step_until(0xFF1206), M68K_RUN_DONE);
  m68k_cache_entry* const entry = m68k_slot_of(0xFF1200);
  // As when the old fiber stopped within that instruction.
  m68k_chain.executing = entry;
  m68k_interp_code_changed();
  ASSERT_NE(glue_fiber_abandon_hook, nullptr);
  glue_fiber_abandon_hook();
  EXPECT_EQ(m68k_chain.executing, nullptr);
  EXPECT_EQ(m68k_chain.suspended_count, 0u);
  m68k_regs.pc = 0xFF1200;
  ASSERT_EQ(m68k_interp_step_until(0xFF1206), M68K_RUN_DONE);
  EXPECT_EQ(m68k_chain.suspended_count, 0u);
  EXPECT_EQ(entry->key, 0xFF1200u);  // cached again, not decoded on the side
}

TEST_F(M68kInterp, QuickAccessesMatchThePlainPath) { quick_path_matches_plain(0x2545F4914F6CDD1Dull, quick_insn); }

// MOVEM, calls and returns, and Scc among the instructions above. MOVEM
// stores any registers through every class (the ROM image, the end of work
// RAM and the page of decoded code take the plain path); loads fill data
// registers only, so that the address registers keep their areas, apart
// from a push of any registers to the stack that a pop undoes. The calls
// (BSR, JSR d16(PC)) go to an RTS just past them, which returns to a BRA.S
// over it.
void quick_flow_insn(rng* r, std::vector<u16>* code) {
  const u16 l = static_cast<u16>(r->below(2));  // MOVEM's size bit
  std::vector<u16> ext;
  auto movem_ea = [&](bool load) -> u16 {
    ext.clear();
    static constexpr u16 store_regs[6] = {0, 1, 2, 3, 5, 6};
    const u16 reg = load ? static_cast<u16>(r->below(7)) : store_regs[r->below(6)];
    switch (r->below(load ? 8 : 7)) {
      case 0: return static_cast<u16>(2 << 3 | reg);
      case 1: return static_cast<u16>((load ? 3 : 4) << 3 | reg);
      case 2: ext.push_back(static_cast<u16>(r->below(64) - 32)); return static_cast<u16>(5 << 3 | reg);
      case 3:
        ext.push_back(static_cast<u16>(0xF000 | ((r->below(32) - 16) & 0xFF)));
        return static_cast<u16>(6 << 3 | reg);
      case 4: ext.push_back(static_cast<u16>(0x8000 + r->below(0x40) * 2)); return 0x38;
      case 5:
        ext.push_back(0x00FF);
        ext.push_back(static_cast<u16>(0x6000 + r->below(0x40) * 2));
        return 0x39;
      case 6:
        if (load) {
          ext.push_back(static_cast<u16>(r->below(32)));
          return 0x3A;
        }
        return static_cast<u16>(4 << 3 | reg);
      default: ext.push_back(static_cast<u16>(0xF000 | (r->below(16) & 0xFF))); return 0x3B;
    }
  };
  auto emit = [&](u16 op, u16 mask) {
    code->push_back(op);
    code->push_back(mask);
    code->insert(code->end(), ext.begin(), ext.end());
  };
  switch (r->below(7)) {
    case 0: {  // MOVEM registers to memory
      const u16 e = movem_ea(false);
      emit(static_cast<u16>(0x4880 | l << 6 | e), static_cast<u16>(r->next()));
      break;
    }
    case 1: {  // MOVEM memory to data registers
      const u16 e = movem_ea(true);
      emit(static_cast<u16>(0x4C80 | l << 6 | e), static_cast<u16>(r->below(256)));
      break;
    }
    case 2: {  // MOVEM.L push of any registers but A7, an Scc, the pop
      const u16 mask = static_cast<u16>(r->below(0x8000));
      u16 reversed = 0;
      for (u32 i = 0; i < 16; i++) reversed = static_cast<u16>(reversed | ((mask >> i) & 1) << (15 - i));
      code->insert(code->end(), {0x48E7, reversed});
      code->push_back(static_cast<u16>(0x50C0 | r->below(16) << 8 | r->below(8)));  // Scc Dn
      code->insert(code->end(), {0x4CDF, mask});
      break;
    }
    case 3:  // BSR.S to the RTS, BRA.S over it
      code->insert(code->end(), {0x6102, 0x6002, 0x4E75});
      break;
    case 4:  // JSR d16(PC) to the RTS, BRA.S over it
      code->insert(code->end(), {0x4EBA, 0x0004, 0x6002, 0x4E75});
      break;
    case 5: {  // Scc to a data register or memory
      const u16 cond = static_cast<u16>(r->below(16) << 8);
      if (r->below(3) == 0) {
        code->push_back(static_cast<u16>(0x50C0 | cond | r->below(8)));
      } else {
        const u16 e = movem_ea(false);
        code->push_back(static_cast<u16>(0x50C0 | cond | e));
        code->insert(code->end(), ext.begin(), ext.end());
      }
      break;
    }
    default: quick_insn(r, code); break;
  }
}

TEST_F(M68kInterp, QuickMovemCallsAndSccMatchThePlainPath) {
  quick_path_matches_plain(0x9FB21C651E98DF25ull, quick_flow_insn);
}

// Compare loops among the instructions above: a count into a data register,
// then CMPM (Ay)+,(Ax)+ and a DBcc of that register back to it, which the
// chain runs as one loop. Every size and condition, operands anywhere the
// address registers point (the I/O area and the ROM image, the end of work
// RAM, from which the reads run on into the ROM image), loops that end by
// their condition or their count, and slices whose budget runs out in them.
void quick_compare_loop_insn(rng* r, std::vector<u16>* code) {
  if (r->below(3) != 0) {
    quick_insn(r, code);
    return;
  }
  const u16 n = static_cast<u16>(r->below(8));
  code->push_back(static_cast<u16>(0x7000 | n << 9 | r->below(40)));  // MOVEQ #k,Dn
  code->push_back(static_cast<u16>(0xB108 | r->below(7) << 9 | r->below(3) << 6 | r->below(7)));
  code->insert(code->end(), {static_cast<u16>(0x50C8 | r->below(16) << 8 | n), 0xFFFC});  // DBcc Dn,CMPM
}

TEST_F(M68kInterp, QuickCompareLoopsMatchThePlainPath) {
  quick_path_matches_plain(0xC2B2AE3D27D4EB4Full, quick_compare_loop_insn);
}

// The same with A7 for one or both registers of the CMPM (a byte step of 2):
// A7 exchanged around the loop with an address register the CMPM does not
// use, so that the stack stays where it is.
void quick_compare_loop_a7_insn(rng* r, std::vector<u16>* code) {
  if (r->below(2) != 0) {
    quick_compare_loop_insn(r, code);
    return;
  }
  const u16 n = static_cast<u16>(r->below(8));
  const u16 other = static_cast<u16>(r->below(8));  // 7: CMPM (A7)+,(A7)+
  const bool a7_first = r->below(2) != 0;
  const u16 y = a7_first ? 7 : other, x = a7_first ? other : 7;
  const u16 exg = static_cast<u16>(0xC148 | (other == 0 ? 1 : 0) << 9 | 7);  // EXG Ap,A7
  code->insert(code->end(), {exg,
                             static_cast<u16>(0x7000 | n << 9 | r->below(40)),          // MOVEQ #k,Dn
                             static_cast<u16>(0xB108 | x << 9 | r->below(3) << 6 | y),  // CMPM (Ay)+,(Ax)+
                             static_cast<u16>(0x50C8 | r->below(16) << 8 | n), 0xFFFC,  // DBcc Dn,CMPM
                             exg});
}

TEST_F(M68kInterp, QuickCompareLoopsThroughA7MatchThePlainPath) {
  quick_path_matches_plain(0x2545F4914F6CDD1Dull, quick_compare_loop_a7_insn);
}

// A compare loop whose first read finds the spin tracker at its limit for
// that address yields there, as the plain path does, and one short of it
// does not: the yields, with the accesses counted and A0 at each, and what
// the loop leaves, quick and plain alike; byte reads never yield.
TEST_F(M68kInterp, CompareLoopYieldsForTheSpinTrackerAsPlainReads) {
  const struct {
    const char* name;
    u16 cmpm;
    u32 spin_count;
    u32 yields;
  } rows[] = {
      {"CMPM.W at the limit", 0xB348, SPIN_READ_LIMIT, 1},     // CMPM.W (A0)+,(A1)+
      {"CMPM.L at the limit", 0xB388, SPIN_READ_LIMIT, 1},     // CMPM.L (A0)+,(A1)+
      {"CMPM.W short of it", 0xB348, SPIN_READ_LIMIT - 1, 0},  //
      {"CMPM.B at the limit", 0xB308, SPIN_READ_LIMIT, 0},     // CMPM.B (A0)+,(A1)+
  };
  constexpr u32 CODE = 0xFF3000, DATA = 0xFF6000;
  struct outcome {
    std::vector<u32> reasons;
    std::vector<u64> accesses;
    std::vector<u32> a0;
    m68k_reg_file regs;
    glue_tracker spin;
    u64 counted;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    put(CODE, {row.cmpm, 0x51C8, 0xFFFC, 0x4E75});  // CMPM ; DBF D0,CMPM ; RTS
    auto run = [&](bool plain) {
      outcome out{};
      // Once before, so that the loop's entries are cached and linked.
      m68k_interp_code_changed();
      m68k_regs.a[7] = STACK - 4;
      glue_poke32(STACK - 4, 0x000200);
      EXPECT_EQ(m68k_interp_run_capsule(CODE, nullptr), 0);
      m68k_regs = {};
      m68k_regs.sr = 0x2700;
      m68k_regs.d[0] = 9;
      m68k_regs.a[0] = DATA;
      m68k_regs.a[1] = DATA + 0x100;
      m68k_regs.a[7] = STACK - 4;
      glue_poke32(STACK - 4, 0x000200);
      glue_track(&glue_spin, DATA, row.spin_count);
      slice_budget = 100000;
      last_charged_clock = cycle_clock;
      const u64 base = bus_access_count;
      m68k_chain_quick_off = plain ? 1 : 0;
      GameRun game;
      game.body = [&] {
        u32 exit_pc = 0;
        EXPECT_EQ(m68k_interp_run_capsule(CODE, &exit_pc), 0);
        EXPECT_EQ(exit_pc, 0x000200u);
      };
      game.on_yield = [&] {
        out.accesses.push_back(bus_access_count - base);
        out.a0.push_back(m68k_regs.a[0]);
      };
      out.reasons = game.go();
      EXPECT_TRUE(game.made);
      m68k_chain_quick_off = 0;
      glue_sched_fiber = nullptr;
      out.regs = m68k_regs;
      out.spin = glue_spin;
      out.counted = bus_access_count - base;
      return out;
    };
    const outcome plain = run(true);
    const outcome quick = run(false);
    EXPECT_EQ(plain.reasons, std::vector<u32>(row.yields, YIELD_SPIN_READ));
    EXPECT_EQ(quick.reasons, plain.reasons);
    EXPECT_EQ(quick.accesses, plain.accesses);
    EXPECT_EQ(quick.a0, plain.a0);
    expect_same_registers(quick.regs, plain.regs);
    EXPECT_EQ(quick.spin.addr, plain.spin.addr);
    EXPECT_EQ(quick.spin.count, plain.spin.count);
    EXPECT_EQ(quick.counted, plain.counted);
  }
}

// DIVU and DIVS by a word of work RAM among the instructions above (A0-A2,
// A6), made odd first so that no divisor is 0: ORI.W #1 at the word, then
// the divide through (An), (An)+, -(An) or d16(An).
void quick_divide_insn(rng* r, std::vector<u16>* code) {
  if (r->below(2) != 0) {
    quick_insn(r, code);
    return;
  }
  static constexpr u16 regs[4] = {0, 1, 2, 6};
  const u16 a = regs[r->below(4)];
  const u16 div = static_cast<u16>((r->below(2) ? 0x80C0 : 0x81C0) | r->below(8) << 9 | a);
  const u16 disp = static_cast<u16>(r->below(32) * 2 - 32);
  switch (r->below(4)) {
    case 0: code->insert(code->end(), {static_cast<u16>(0x0050 | a), 1, static_cast<u16>(div | 2 << 3)}); break;
    case 1: code->insert(code->end(), {static_cast<u16>(0x0050 | a), 1, static_cast<u16>(div | 3 << 3)}); break;
    case 2: code->insert(code->end(), {static_cast<u16>(0x0068 | a), 1, 0xFFFE, static_cast<u16>(div | 4 << 3)}); break;
    default:
      code->insert(code->end(), {static_cast<u16>(0x0068 | a), 1, disp, static_cast<u16>(div | 5 << 3), disp});
      break;
  }
}

TEST_F(M68kInterp, QuickDividesMatchThePlainPath) {
  quick_path_matches_plain(0x94D049BB133111EBull, quick_divide_insn);
}

// The edges of the divides, each row with the divisor in memory (A0) through
// the handler's quick body and its plain one, through the general executor,
// and in a register (D1): a quotient of exactly $FFFF (DIVU) or -32768
// (DIVS) fits, one past it overflows (N and V set, Z and C clear, D0 kept),
// and a zero divisor, which the quick body hands on, takes its exception
// (C cleared, the handler next, D0 kept).
TEST_F(M68kInterp, DivideEdgesAgreeOnEveryPath) {
  put_exception_handlers();
  constexpr u32 CODE = 0xFF1000, DATA = 0xFF6000;
  const struct {
    const char* name;
    bool is_signed;
    u32 d0;
    u16 divisor;
    u32 result;  // D0 after
    u16 flags;   // N Z V C after, from SR $2700 | X | Z | C
  } rows[] = {
      {"DIVU to $FFFF", false, 0x0002FFFD, 3, 0x0000FFFF, N},
      {"DIVU to $FFFF remainder 6", false, 0x0006FFFF, 7, 0x0006FFFF, N},
      {"DIVU to $FFFF by 1", false, 0x0000FFFF, 1, 0x0000FFFF, N},
      {"DIVU to $10000", false, 0x00030000, 3, 0x00030000, N | V},
      {"DIVU by 0", false, 0x00030000, 0, 0x00030000, Z},
      {"DIVS to -32768", true, 0xFFFE8000, 3, 0x00008000, N},
      {"DIVS to -32768 by -3", true, 0x00018000, 0xFFFD, 0x00008000, N},
      {"DIVS to -32768 remainder -1", true, 0xFFFE7FFF, 3, 0xFFFF8000, N},
      {"DIVS to -32769", true, 0xFFFE7FFD, 3, 0xFFFE7FFD, N | V},
      {"DIVS to 32767", true, 0x00017FFD, 3, 0x00007FFF, 0},
      {"DIVS to 32768", true, 0x00018000, 3, 0x00018000, N | V},
      {"DIVS $80000000 by -1", true, 0x80000000, 0xFFFF, 0x80000000, N | V},
      {"DIVS by 0", true, 0xFFFE8000, 0, 0xFFFE8000, Z},
  };
  for (const auto& row : rows) {
    for (const char* way : {"quick", "plain", "general", "register"}) {
      SCOPED_TRACE(testing::Message() << row.name << ", " << way);
      const bool reg = way[0] == 'r';
      put(CODE, {static_cast<u16>((row.is_signed ? 0x81C0 : 0x80C0) | (reg ? 0x01 : 0x10))});  // DIVx D1 or (A0),D0
      m68k_insn in;
      m68k_decode(m68k_interp_decoder(), CODE, &in);
      m68k_regs = {};
      m68k_regs.d[0] = row.d0;
      m68k_regs.d[1] = 0xABCD0000u | row.divisor;
      m68k_regs.a[0] = DATA;
      m68k_regs.a[7] = STACK;
      m68k_regs.sr = 0x2700 | X | Z | C;
      glue_poke16(DATA, row.divisor);
      u32 next = 0;
      ::testing::internal::CaptureStderr();
      m68k_chain_quick_off = way[0] == 'p' ? 1 : 0;
      const i32 status =
          way[0] == 'g' ? m68k_interp_detail::execute_generic(&in, &next) : m68k_interp_execute(&in, &next);
      m68k_chain_quick_off = 0;
      ::testing::internal::GetCapturedStderr();
      m68k_interp_settle_flags();
      ASSERT_EQ(status, 0);
      EXPECT_EQ(m68k_regs.d[0], row.result);
      if (row.divisor == 0) {
        EXPECT_EQ(next, handler_of(5));
        EXPECT_EQ(m68k_regs.a[7], STACK - 6);
        EXPECT_EQ(glue_peek16(STACK - 6), 0x2700 | X | row.flags);  // the SR stacked
      } else {
        EXPECT_EQ(next, CODE + 2);
        EXPECT_EQ(m68k_regs.sr, 0x2700 | X | row.flags);
      }
    }
  }
}

// The bus watchdog stops a loop of quick accesses at its exact access, with
// or without the quick path, whether its limit lies within the chain's first
// stretch of instructions or beyond it: the access named last and the number
// counted before it.
struct watchdog_row {
  u32 k;  // the access that reaches the limit, counted from 1
  const char* last;
  bool stepped = false;  // the first instruction alone: a stretch of one, whose last access is the k-th
};
void expect_watchdog_stops(std::initializer_list<u16> loop, std::initializer_list<watchdog_row> rows) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  put(0xFF3000, loop);
  for (const auto& row : rows) {
    for (u32 plain : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << "access " << row.k << (plain ? " plain" : " quick")
                                      << (row.stepped ? " stepped" : ""));
      const unsigned long long counted = bus_access_count + row.k - 1;
      const std::string want =
          "watchdog: 10000000 bus accesses without yield(.|\n)*Last access: " + std::string(row.last) +
          "(.|\n)*Bus ring \\(last " + std::to_string(counted < 64 ? counted : 64) + " of " + std::to_string(counted) +
          " accesses\\)";
      EXPECT_EXIT(
          {
            glue_set_bus_watchdog_count(BUS_WATCHDOG_LIMIT - row.k);
            m68k_chain_quick_off = plain;
            u32 exit_pc = 0;
            if (row.stepped) {
              m68k_regs.pc = 0xFF3000;
              m68k_interp_step();
            } else {
              m68k_interp_run_capsule(0xFF3000, &exit_pc);
            }
          },
          testing::ExitedWithCode(2), want);
    }
  }
}

// ---- The specialised handlers against the general executor -------------------
//
// One instruction run from the same registers, flags and memory through its
// handler (m68k_interp_execute, with the quick accesses and with the plain
// path) and through the general executor, over a table of operand values in
// the data registers and in memory: registers, SR, the next PC, memory and
// the accesses made must agree.

TEST_F(M68kInterp, HandlersMatchTheGeneralExecutor) {
  constexpr u32 CODE = 0xFF1000, DATA = 0xFF6000;
  const struct {
    const char* name;
    std::initializer_list<u16> words;
  } rows[] = {
      {"CMPM.B (A0)+,(A1)+", {0xB308}},
      {"CMPM.W (A1)+,(A1)+", {0xB349}},
      {"CMPM.L (A0)+,(A1)+", {0xB388}},
      {"CMPM.B (A7)+,(A7)+", {0xBF0F}},
      {"ADDX.B D0,D1", {0xD300}},
      {"ADDX.W D0,D1", {0xD340}},
      {"ADDX.L D0,D1", {0xD380}},
      {"SUBX.B D0,D1", {0x9300}},
      {"SUBX.W D1,D0", {0x9141}},
      {"SUBX.L D0,D1", {0x9380}},
      {"ADDX.B -(A0),-(A1)", {0xD308}},
      {"ADDX.W -(A0),-(A1)", {0xD348}},
      {"ADDX.L -(A0),-(A1)", {0xD388}},
      {"SUBX.B -(A7),-(A7)", {0x9F0F}},
      {"SUBX.W -(A1),-(A1)", {0x9349}},
      {"SUBX.L -(A0),-(A1)", {0x9388}},
      {"EXG D0,D1", {0xC141}},
      {"EXG A0,A1", {0xC149}},
      {"EXG D1,A0", {0xC388}},
      {"ABCD D0,D1", {0xC300}},
      {"SBCD D1,D0", {0x8101}},
      {"ABCD -(A0),-(A1)", {0xC308}},
      {"ABCD -(A1),-(A1)", {0xC309}},
      {"SBCD -(A7),-(A7)", {0x8F0F}},
      {"SBCD -(A1),-(A0)", {0x8109}},
      {"NEGX.B D0", {0x4000}},
      {"NEGX.W D1", {0x4041}},
      {"NEGX.L D0", {0x4080}},
      {"NEGX.B 5(A0)", {0x4028, 0x0005}},
      {"NEGX.W (A0)+", {0x4058}},
      {"NEGX.L -(A1)", {0x40A1}},
      {"BTST D1,(A0)", {0x0310}},
      {"BTST #11,2(A1)", {0x0829, 0x000B, 0x0002}},
      {"BTST D0,16(PC)", {0x013A, 0x0010}},
      {"BCHG D1,(A0)+", {0x0358}},
      {"BCLR #7,-(A1)", {0x08A1, 0x0007}},
      {"BSET D0,($FF6010).L", {0x01F9, 0x00FF, 0x6010}},
      {"BSET #0,2(A0,D1.W)", {0x08F0, 0x0000, 0x1002}},
      {"ASL.W (A0)", {0xE1D0}},
      {"ASR.W (A0)+", {0xE0D8}},
      {"LSL.W -(A1)", {0xE3E1}},
      {"LSR.W 2(A0)", {0xE2E8, 0x0002}},
      {"ROXL.W (A0)", {0xE5D0}},
      {"ROXR.W ($FF6020).L", {0xE4F9, 0x00FF, 0x6020}},
      {"ROL.W (A1)", {0xE7D1}},
      {"ROR.W -(A0)", {0xE6E0}},
      {"SCS D0", {0x55C0}},
      {"SGT D1", {0x5EC1}},
      {"SLS D0", {0x53C0}},
  };
  const u32 values[] = {0,          1,          0x7F,       0x80,       0xFF,       0x100,
                        0x7FFF,     0x8000,     0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000,
                        0xFFFFFFFF, 0x12345678, 0x9ABCDEF0, 0x00FF00FF, 0xFF00FF00, 0x80008000};
  const u16 flag_sets[] = {0, X, Z, X | Z, N | V | C, X | N | Z | V | C};
  struct outcome {
    m68k_reg_file regs;
    u32 next;
    i32 status;
    u8 data[0x80];
    u64 accesses;
    bus_ring_entry ring[4];
  };
  for (const auto& row : rows) {
    put(CODE, row.words);
    m68k_insn in;
    m68k_decode(m68k_interp_decoder(), CODE, &in);
    for (const u32 v : values) {
      for (const u32 w : {0x00000000u, 0x00000001u, 0x0000FFFFu, 0x80000000u, 0xFFFFFFFFu, 0x00000017u}) {
        for (const u16 flags : flag_sets) {
          SCOPED_TRACE(testing::Message() << row.name << " v=" << std::hex << v << " w=" << w << " flags=" << flags);
          auto run = [&](int way) {
            m68k_regs = {};
            m68k_regs.d[0] = v;
            m68k_regs.d[1] = w;
            m68k_regs.a[0] = DATA + 0x20;
            m68k_regs.a[1] = DATA + 0x40;
            m68k_regs.a[7] = DATA + 0x60;
            m68k_regs.sr = static_cast<u16>(0x2700 | flags);
            m68k_regs.pc = CODE;
            for (u32 i = 0; i < 0x80; i += 8) {
              glue_poke32(DATA + i, v);
              glue_poke32(DATA + i + 4, w ^ (i * 0x01010101u));
            }
            const u64 accesses = bus_access_count;
            outcome out{};
            m68k_chain_quick_off = way == 1 ? 1 : 0;
            if (way == 2) {
              out.status = m68k_interp_detail::execute_generic(&in, &out.next);
              m68k_interp_settle_flags();
            } else {
              out.status = m68k_interp_execute(&in, &out.next);
            }
            m68k_chain_quick_off = 0;
            out.regs = m68k_regs;
            for (u32 i = 0; i < 0x80; i++) out.data[i] = glue_peek8(DATA + i);
            out.accesses = bus_access_count - accesses;
            for (u32 i = 0; i < 4; i++) out.ring[i] = bus_ring[(bus_access_count - 1 - i) % BUS_RING_SIZE];
            return out;
          };
          const outcome general = run(2);
          for (int way : {0, 1}) {
            SCOPED_TRACE(way == 0 ? "quick" : "plain");
            const outcome h = run(way);
            EXPECT_EQ(h.status, general.status);
            EXPECT_EQ(h.next, general.next);
            expect_same_registers(h.regs, general.regs);
            EXPECT_EQ(h.regs.sr, general.regs.sr);
            EXPECT_EQ(std::memcmp(h.data, general.data, sizeof h.data), 0);
            EXPECT_EQ(h.accesses, general.accesses);
            for (u32 i = 0; i < 4 && i < general.accesses; i++) {
              EXPECT_EQ(h.ring[i].address, general.ring[i].address) << "ring " << i;
              EXPECT_EQ(h.ring[i].kind, general.ring[i].kind) << "ring " << i;
            }
          }
          if (HasFailure()) return;
        }
      }
    }
    // After SUB.L D2,D3 (D3 = 0), whose X and Z stay pending in a threaded
    // run and are the opposite of SR's, against single steps, which settle
    // them: a handler must read X and Z as they stand. (The rows through A7
    // would move the run's return address.)
    if (std::strstr(row.name, "A7") != nullptr) continue;
    std::vector<u16> code{0x9682};
    code.insert(code.end(), row.words.begin(), row.words.end());
    code.push_back(0x4E75);
    for (u32 i = 0; i < code.size(); i++) glue_poke16(CODE + 2 * i, code[i]);
    const u32 rts_pc = CODE + 2 * static_cast<u32>(code.size()) - 2;
    for (const u32 v : values) {
      for (const u32 borrow : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << row.name << " after SUB v=" << std::hex << v << " borrow=" << borrow);
        auto run = [&](bool stepped) {
          m68k_regs = {};
          m68k_regs.d[0] = v;
          m68k_regs.d[1] = ~v & 0xFFFF007Fu;  // as an index, within the data
          m68k_regs.d[2] = borrow;
          m68k_regs.a[0] = DATA + 0x20;
          m68k_regs.a[1] = DATA + 0x40;
          m68k_regs.a[7] = STACK - 4;
          m68k_regs.sr = static_cast<u16>(0x2700 | (borrow ? Z : X));
          glue_poke32(STACK - 4, 0x000200);
          for (u32 i = 0; i < 0x100; i += 4) glue_poke32(DATA + i, i & 4 ? ~v : v);
          if (stepped) {
            m68k_regs.pc = CODE;
            while ((m68k_regs.pc & 0xFFFFFF) != rts_pc) {
              if (m68k_interp_step() != 0) break;
            }
          } else {
            u32 exit_pc = 0;
            EXPECT_EQ(m68k_interp_run_capsule(CODE, &exit_pc), 0);
            m68k_regs.pc = rts_pc;
          }
          outcome out{};
          out.regs = m68k_regs;
          for (u32 i = 0; i < 0x80; i++) out.data[i] = glue_peek8(DATA + i);
          return out;
        };
        const outcome threaded = run(false);
        const outcome stepped = run(true);
        EXPECT_EQ(std::memcmp(&threaded.regs, &stepped.regs, sizeof threaded.regs), 0)
            << "SR " << threaded.regs.sr << " against " << stepped.regs.sr;
        EXPECT_EQ(std::memcmp(threaded.data, stepped.data, sizeof threaded.data), 0);
        if (HasFailure()) return;
      }
    }
  }
}

// An instruction whose two reads are of one address, with the spin tracker
// one read short of its limit there: the second read yields, quick path or
// not, and the tracker starts again.
// ---- Wait loops --------------------------------------------------------------
//
// A read of memory and a branch back to it, as a game waits for its
// vertical interrupt, run in slices on a game fiber: the value changes
// between two slices, as an interrupt handler, DMA or the Z80 would change
// it. The turns booked at once, the turns run one by one through the quick
// accesses and the plain path must leave the same state at every yield and
// at the end.

struct wait_snapshot {
  u32 reason;
  m68k_reg_file regs;
  u32 clock, accum, last_charged, watchdog;
  i32 budget;
  u64 insns, accesses;
  glue_tracker spin, poll;
  bus_ring_entry ring[BUS_RING_SIZE];
};

wait_snapshot wait_snapshot_now(u32 reason) {
  wait_snapshot s{};
  s.reason = reason;
  s.regs = m68k_regs;
  s.clock = cycle_clock;
  s.accum = cycle_accum;
  s.last_charged = last_charged_clock;
  s.watchdog = glue_bus_watchdog_count();
  s.budget = slice_budget;
  s.insns = insn_count;
  s.accesses = bus_access_count;
  s.spin = glue_spin;
  s.poll = glue_poll;
  std::memcpy(s.ring, bus_ring, sizeof s.ring);
  return s;
}

void expect_same_snapshot(const wait_snapshot& got, const wait_snapshot& want) {
  EXPECT_EQ(got.reason, want.reason);
  expect_same_registers(got.regs, want.regs);
  EXPECT_EQ(got.regs.sr, want.regs.sr);
  EXPECT_EQ(got.regs.pc, want.regs.pc);
  EXPECT_EQ(got.clock, want.clock);
  EXPECT_EQ(got.accum, want.accum);
  EXPECT_EQ(got.last_charged, want.last_charged);
  EXPECT_EQ(got.watchdog, want.watchdog);
  EXPECT_EQ(got.budget, want.budget);
  EXPECT_EQ(got.insns, want.insns);
  EXPECT_EQ(got.accesses, want.accesses);
  EXPECT_EQ(got.spin.addr, want.spin.addr);
  EXPECT_EQ(got.spin.count, want.spin.count);
  EXPECT_EQ(got.poll.addr, want.poll.addr);
  EXPECT_EQ(got.poll.count, want.poll.count);
  for (u32 i = 0; i < BUS_RING_SIZE; i++) {
    EXPECT_EQ(got.ring[i].address, want.ring[i].address) << "ring " << i;
    EXPECT_EQ(got.ring[i].kind, want.ring[i].kind) << "ring " << i;
  }
}

TEST_F(M68kInterp, WaitLoopsBookedAtOnceMatchTheTurnsRunOneByOne) {
  constexpr u32 ROM_CODE = 0x002000, RAM_CODE = 0xFF3000, AT = 0xFF6000;
  struct row {
    const char* name;
    u32 pc;
    std::vector<u16> code;  // ends in RTS
    u32 size;               // bytes of the value at AT
    u32 before, after;      // the value while it waits, and the one that ends the wait
    u32 at = AT;            // the value's address
    u32 spin_at = 0;        // where the spin tracker's run starts (0: at)
  };
  const row rows[] = {
      // CMP.W (AT).L,D0; BEQ.S to it; RTS (D0 holds the value it had)
      {"CMP.W abs.l, BEQ", ROM_CODE, {0xB079, 0x00FF, 0x6000, 0x67F8, 0x4E75}, 2, 0x1234, 0x1235},
      // CMP.B ($8000).W,D1; BEQ.S (the word's address is $FF8000)
      {"CMP.B abs.w, BEQ", ROM_CODE, {0xB238, 0x8000, 0x67FA, 0x4E75}, 1, 0x12, 0x80, 0xFF8000},
      // CMP.L (A0),D2; BNE.S: until the long equals D2
      {"CMP.L (A0), BNE", ROM_CODE, {0xB490, 0x66FC, 0x4E75}, 4, 0x0BADF00D, 0x89ABCDEF},
      // TST.B (AT).L; BEQ.S: until the flag is set
      {"TST.B abs.l, BEQ", ROM_CODE, {0x4A39, 0x00FF, 0x6000, 0x67F8, 0x4E75}, 1, 0, 1},
      // TST.W 2(A1); BEQ.S, A1 two below AT
      {"TST.W d16(A1), BEQ", ROM_CODE, {0x4A69, 0x0002, 0x67FA, 0x4E75}, 2, 0, 0x8000},
      // TST.L (AT).L; BPL.S: until the top bit is set
      {"TST.L abs.l, BPL", ROM_CODE, {0x4AB9, 0x00FF, 0x6000, 0x6AF8, 0x4E75}, 4, 0x7FFFFFFF, 0x80000000},
      // CMPI.W #5,(AT).L; BNE.S: until it is 5
      {"CMPI.W abs.l, BNE", ROM_CODE, {0x0C79, 0x0005, 0x00FF, 0x6000, 0x66F6, 0x4E75}, 2, 4, 5},
      // CMPI.L #$12345678,(A0); BCS.S: while the long is below it
      {"CMPI.L (A0), BCS", ROM_CODE, {0x0C90, 0x1234, 0x5678, 0x65F8, 0x4E75}, 4, 0x12345677, 0x12345678},
      // BTST #3,(AT).L; BEQ.S: until bit 3 is set
      {"BTST #n abs.l, BEQ", ROM_CODE, {0x0839, 0x0003, 0x00FF, 0x6000, 0x67F6, 0x4E75}, 1, 0xF7, 0x08},
      // BTST D4,2(A1); BNE.S: while bit 1 (D4 = 9) is set
      {"BTST Dn d16(A1), BNE", ROM_CODE, {0x0929, 0x0002, 0x66FA, 0x4E75}, 1, 0x02, 0xFD},
      // BRA.S to the BEQ.S of TST.B (AT).L; BEQ.S: the branch taken first on
      // the flags the run starts with (Z set).
      {"entered at the branch", ROM_CODE, {0x6006, 0x4A39, 0x00FF, 0x6000, 0x67F8, 0x4E75}, 1, 0, 1},
      // The same with TST.W, the spin tracker's run at another address.
      {"entered at the branch, W", ROM_CODE, {0x6006, 0x4A79, 0x00FF, 0x6000, 0x67F8, 0x4E75}, 2, 0, 1, AT, AT + 0x40},
      // MOVEQ #0,D5; BRA.S to the BEQ.S of BTST #3,(AT).L; BEQ.S: the branch
      // taken first on flags the MOVEQ left pending.
      {"entered at the branch, BTST",
       ROM_CODE,
       {0x7A00, 0x6008, 0x0839, 0x0003, 0x00FF, 0x6000, 0x67F6, 0x4E75},
       1,
       0,
       0x08},
      // CMPI.L #$12345678,(AT).L; BNE.S: the longest read.
      {"CMPI.L abs.l, BNE", ROM_CODE, {0x0CB9, 0x1234, 0x5678, 0x00FF, 0x6000, 0x66F4, 0x4E75}, 4, 0, 0x12345678},
      // The first row's loop in work RAM.
      {"CMP.W abs.l in work RAM", RAM_CODE, {0xB079, 0x00FF, 0x6000, 0x67F8, 0x4E75}, 2, 7, 0},
      // TST.W (A0)+; BEQ.S: each turn reads the next word, not a wait.
      {"TST.W (A0)+, BEQ", ROM_CODE, {0x4A58, 0x67FC, 0x4E75}, 2, 0, 0},
      // TST.W (A0); NOP; BEQ.S: the read is not the instruction before the branch.
      {"TST.W (A0), NOP, BEQ", ROM_CODE, {0x4A50, 0x4E71, 0x67FA, 0x4E75}, 2, 0, 3},
      // MOVE.W D3,(A2); TST.W (A0); BEQ.S to the MOVE: a store in the loop.
      {"with a store", ROM_CODE, {0x3483, 0x4A50, 0x67FA, 0x4E75}, 2, 0, 9},
  };
  auto poke = [](const row& r, u32 v) {
    if (r.size == 1) glue_poke8(r.at, static_cast<u8>(v));
    else if (r.size == 2) glue_poke16(r.at, static_cast<u16>(v));
    else glue_poke32(r.at, v);
  };
  // At $008000, where the address $8000.W would land unextended, a byte that
  // would make that row wait too.
  put(0x008000, {0x1200});
  const u64 access_base = bus_access_count;
  for (const row& r : rows) {
    for (u32 i = 0; i < r.code.size(); i++) put(r.pc + 2 * i, {r.code[i]});
    for (const u32 slice : {97u, 488u, 3001u}) {
      for (const u32 accum : {0u, CYCLE_BUDGET_CHECK_FROM + 1000}) {
        for (const u32 change_at : {0u, 2u, 7u}) {
          for (const u32 spun : {0u, SPIN_READ_LIMIT - 3}) {
            SCOPED_TRACE(testing::Message() << r.name << ", slices of " << slice << ", accum " << accum
                                            << ", changed at yield " << change_at << ", spin count " << spun);
            auto run = [&](u32 path) {
              std::vector<wait_snapshot> out;
              std::memset(&work_ram[AT & 0xFFFF], 0, 0x100);
              work_ram[r.at & 0xFFFF] = 0;
              glue_poke16(AT + 0xF0, 0xFFFF);  // where the walk of (A0)+ ends
              poke(r, r.before);
              auto start = [&] {
                m68k_regs = {};
                m68k_regs.sr = 0x2704;
                m68k_regs.d[0] = 0x1234;
                m68k_regs.d[1] = 0x12;
                m68k_regs.d[2] = 0x89ABCDEF;
                m68k_regs.d[3] = 0x5555;
                m68k_regs.d[4] = 9;
                m68k_regs.a[0] = AT;
                m68k_regs.a[1] = AT - 2;
                m68k_regs.a[2] = AT + 0x80;
                m68k_regs.a[7] = STACK - 4;
                glue_poke32(STACK - 4, 0x000200);
              };
              // Once with the value that ends the wait (outside a slice), so
              // that the loop's entries are cached and linked from the start.
              poke(r, r.after);
              start();
              EXPECT_EQ(m68k_interp_run_capsule(r.pc, nullptr), 0);
              poke(r, r.before);
              start();
              insn_count = 0;
              insn_watchdog_base = 0;
              bus_access_count = access_base;
              std::memset(bus_ring, 0, sizeof bus_ring);
              glue_set_bus_watchdog_count(0);
              glue_track(&glue_spin, r.spin_at != 0 ? r.spin_at : r.at, spun);
              glue_track(&glue_poll, 0x1234, 5);
              cycle_clock = 1000;
              cycle_accum = accum;
              last_charged_clock = cycle_clock;
              slice_budget = static_cast<i32>(slice);
              m68k_interp_set_wait_shortcut(path == 0);
              m68k_chain_quick_off = path == 2 ? 1 : 0;
              GameRun game;
              // The plain path's chain goes on across the yields: a whole
              // chain of frames where the handlers' last calls stay calls.
              game.stack_bytes = 16 << 20;
              game.body = [&] {
                u32 exit_pc = 0;
                EXPECT_EQ(m68k_interp_run_capsule(r.pc, &exit_pc), 0);
                EXPECT_EQ(exit_pc, 0x000200u);
              };
              game.on_yield = [&] {
                out.push_back(wait_snapshot_now(glue_internal.yield_reason));
                if (out.size() == change_at + 1 || out.size() > 200) poke(r, r.after);
                glue_accounting_slice_start(slice, 1);
              };
              game.go();
              EXPECT_TRUE(game.made);
              glue_sched_fiber = nullptr;
              m68k_chain_quick_off = 0;
              m68k_interp_set_wait_shortcut(1);
              glue_accounting_sync();
              out.push_back(wait_snapshot_now(0));
              return out;
            };
            const std::vector<wait_snapshot> booked = run(0), quick = run(1), plain = run(2);
            EXPECT_LT(quick.size(), 200u);
            ASSERT_EQ(booked.size(), quick.size());
            ASSERT_EQ(plain.size(), quick.size());
            for (size_t i = 0; i < quick.size(); i++) {
              SCOPED_TRACE(testing::Message() << "yield " << i);
              expect_same_snapshot(booked[i], quick[i]);
              expect_same_snapshot(plain[i], quick[i]);
            }
            if (testing::Test::HasFailure()) return;
          }
        }
      }
    }
  }
}

// The forced interpreter's stepped run on the game fiber, sliced by the
// scheduler line by line, in a wait loop that ends now and then (the value
// it reads changed between two slices) and goes on through the vertical
// interrupt: the slices the scheduler books while the fiber is parked in the
// wait leave after every slice what the fiber's own stepping leaves, with
// the wait's turns booked at once or run one by one.
namespace parked_wait {

u32 start_pc = 0;
u32 irq_counter_at = 0;

void stepped_entry() {
  m68k_regs.sr = 0x2000;
  m68k_regs.pc = start_pc;
  while (m68k_interp_step_until(~0u) == M68K_RUN_DONE) {
  }
}

// A handler of 40 cycles that counts, and changes registers that delivery
// puts back.
void counting_vblank() {
  glue_poke16(irq_counter_at, static_cast<u16>(glue_peek16(irq_counter_at) + 1));
  m68k_regs.d[0] ^= 0xFFFF;
  m68k_regs.sr = 0x2715;
  glue_charge(40);
}

struct slice_state {
  wait_snapshot core;
  u64 yields, watchdog_base;
  u32 in_slice;
  glue_deferred_state deferred;
  i64 left, meter, charged;
  u64 insn_end;
  u32 accum_offset, clock_end;
};

slice_state slice_state_now() {
  slice_state s{};
  s.core = wait_snapshot_now(glue_internal.yield_reason);
  s.yields = budget_yields;
  s.watchdog_base = insn_watchdog_base;
  s.in_slice = in_slice;
  s.deferred = glue_deferred;
  s.left = m68k_chain.left;
  s.meter = m68k_chain.meter;
  s.charged = m68k_chain.charged;
  s.insn_end = m68k_chain.insn_end;
  s.accum_offset = m68k_chain.accum_offset;
  s.clock_end = m68k_chain.clock_end;
  return s;
}

void expect_same_slice_state(const slice_state& got, const slice_state& want) {
  expect_same_snapshot(got.core, want.core);
  EXPECT_EQ(got.yields, want.yields);
  EXPECT_EQ(got.watchdog_base, want.watchdog_base);
  EXPECT_EQ(got.in_slice, want.in_slice);
  EXPECT_EQ(got.deferred.tick_at, want.deferred.tick_at);
  EXPECT_EQ(got.deferred.check_at, want.deferred.check_at);
  EXPECT_EQ(got.deferred.slice_end, want.deferred.slice_end);
  EXPECT_EQ(got.deferred.mode, want.deferred.mode);
  EXPECT_EQ(got.left, want.left);
  EXPECT_EQ(got.meter, want.meter);
  EXPECT_EQ(got.charged, want.charged);
  EXPECT_EQ(got.insn_end, want.insn_end);
  EXPECT_EQ(got.accum_offset, want.accum_offset);
  EXPECT_EQ(got.clock_end, want.clock_end);
}

}  // namespace parked_wait

TEST_F(M68kInterp, ParkedWaitSlicesMatchTheFiberRunningThem) {
  using namespace parked_wait;
  constexpr u32 ROM_CODE = 0x002000, AT = 0xFF6000;
  struct row {
    const char* name;
    std::vector<u16> wait;  // the read and the branch back to it
    u32 size;               // bytes of the value at AT
    u32 before, after;      // the value while it waits, and one that ends the wait
    u32 other;              // another value it waits on, which sets other flags
  };
  const row rows[] = {
      {"CMP.W abs.l, BEQ", {0xB079, 0x00FF, 0x6000, 0x67F8}, 2, 0x1234, 0x1235, 0x1234},
      {"CMPI.W abs.l, BNE", {0x0C79, 0x0005, 0x00FF, 0x6000, 0x66F6}, 2, 4, 5, 0x8000},
      {"CMP.L (A0), BNE", {0xB490, 0x66FC}, 4, 0x0BADF00D, 0x89ABCDEF, 0x00000001},
      {"TST.B abs.l, BEQ", {0x4A39, 0x00FF, 0x6000, 0x67F8}, 1, 0, 1, 0},
      {"TST.W d16(A1), BEQ", {0x4A69, 0x0002, 0x67FA}, 2, 0, 0x8000, 0},
      {"CMPI.L (A0), BCS", {0x0C90, 0x1234, 0x5678, 0x65F8}, 4, 0x12345677, 0x12345678, 0x80000000},
      {"BTST #n abs.l, BEQ", {0x0839, 0x0003, 0x00FF, 0x6000, 0x67F6}, 1, 0xF7, 0x08, 0x00},
      {"BTST Dn d16(A1), BNE", {0x0929, 0x0002, 0x66FA}, 1, 0x02, 0xFD, 0xFF},
  };
  game_spec_record spec = test_game_spec;
  spec.entry = stepped_entry;
  spec.vblank = counting_vblank;
  game_profile_record profile = test_game_profile;
  profile.stack_top = STACK;
  start_pc = ROM_CODE;
  irq_counter_at = AT + 0x20;
  auto poke = [](const row& r, u32 v) {
    if (r.size == 1) glue_poke8(AT, static_cast<u8>(v));
    else if (r.size == 2) glue_poke16(AT, static_cast<u16>(v));
    else glue_poke32(AT, v);
  };
  for (const row& r : rows) {
    // The registers the reads use, then the wait, a count of its ends and a
    // branch back: MOVE.L #$89ABCDEF,D2; MOVEQ #$12,D1; MOVEQ #9,D4; LEA
    // (AT).L,A0; LEA (AT-2).L,A1; MOVE.W #$1234,D0; wait; ADDQ.W #1,(AT+$10).L;
    // BRA to the wait.
    std::vector<u16> code = {0x243C, 0x89AB, 0xCDEF, 0x7212, 0x7809, 0x41F9, 0x00FF,
                             0x6000, 0x43F9, 0x00FF, 0x5FFE, 0x303C, 0x1234};
    const u32 wait_pc = ROM_CODE + 2 * static_cast<u32>(code.size());
    code.insert(code.end(), r.wait.begin(), r.wait.end());
    for (const u16 w : {0x5279, 0x00FF, 0x6010}) code.push_back(w);
    const u32 bra_pc = ROM_CODE + 2 * static_cast<u32>(code.size());
    code.push_back(0x6000);
    code.push_back(static_cast<u16>(wait_pc - (bra_pc + 2)));
    for (const u32 slice : {488u, 131u, 97u, 13u}) {
      for (const u32 period : {7u, 60u}) {
        SCOPED_TRACE(testing::Message() << r.name << ", slices of " << slice << ", the wait ends every " << period
                                        << " lines");
        u32 parked_slices = 0;
        auto run = [&](u32 path) {
          std::vector<slice_state> out;
          test_core_reset(STACK, 0x2700);
          put(0, {static_cast<u16>(STACK >> 16), static_cast<u16>(STACK)});  // the cold start's stack
          for (u32 i = 0; i < code.size(); i++) put(ROM_CODE + 2 * i, {code[i]});
          poke(r, r.before);
          test_core_reset_schedule();
          cycle_accum = CYCLE_BUDGET_CHECK_FROM;  // every slice is charged
          glue_accounting_rearm();
          bus_access_count = 0;
          std::memset(bus_ring, 0, sizeof bus_ring);
          insn_count = 0;
          insn_watchdog_base = 0;
          budget_yields = 0;
          m68k_interp_abandon_runs();
          m68k_interp_code_changed();
          adapter_use(&spec, &profile);
          glue_sched_fiber = fiber_convert_thread();
          m68k_interp_set_wait_shortcut(path != 2);
          m68k_interp_set_parked_waits(path == 0);
          m68k_chain_quick_off = path == 3 ? 1 : 0;
          EXPECT_EQ(glue_create_game_fiber(0), 1u);
          u32 line = 0;
          for (u32 frame = 0; frame < 4; frame++) {
            glue_reset_bus_cycles();
            glue_clear_spin_trackers();
            for (u32 l = 0; l < 262; l++, line++) {
              poke(r, line % period == period - 1 ? r.after : line % 3 == 1 ? r.other : r.before);
              glue_run_game_slice(slice);
              if (sched_parked_slice != nullptr) parked_slices += path == 0;
              out.push_back(slice_state_now());
              glue_deliver_pending_vblank(&machine);
              if (l == 224) glue_deliver_irq(6, &machine);
            }
            glue_end_frame();
            glue_end_frame_stats();
          }
          fiber_destroy(game_fiber);
          game_fiber = nullptr;
          game_fiber_live = 0;
          sched_parked_slice = nullptr;
          glue_sched_fiber = nullptr;
          m68k_chain_quick_off = 0;
          m68k_interp_set_wait_shortcut(1);
          m68k_interp_set_parked_waits(1);
          adapter_use(&game_spec, &game_profile);
          return out;
        };
        const std::vector<slice_state> parked = run(0), booked = run(1), one_by_one = run(2), plain = run(3);
        // Most slices of the wait are booked by the scheduler.
        EXPECT_GT(parked_slices, 262u);
        ASSERT_EQ(parked.size(), booked.size());
        for (size_t i = 0; i < parked.size(); i++) {
          SCOPED_TRACE(testing::Message() << "slice " << i);
          expect_same_slice_state(parked[i], booked[i]);
          expect_same_snapshot(one_by_one[i].core, booked[i].core);
          expect_same_snapshot(plain[i].core, booked[i].core);
          if (testing::Test::HasFailure()) return;
        }
        EXPECT_GT(glue_peek16(AT + 0x10), 0u);  // the wait ended
        EXPECT_EQ(glue_peek16(AT + 0x20), 4u);  // four interrupts taken
      }
    }
  }
}

// A park outlives neither work RAM replaced wholesale (a state load, which
// may bring back a fiber suspended elsewhere) nor a restart of the fiber.
TEST_F(M68kInterp, StateLoadsAndRestartsForgetAParkedWait) {
  using namespace parked_wait;
  game_spec_record spec = test_game_spec;
  spec.entry = stepped_entry;
  game_profile_record profile = test_game_profile;
  profile.stack_top = STACK;
  start_pc = 0x002000;
  test_core_reset(STACK, 0x2700);
  put(0, {static_cast<u16>(STACK >> 16), static_cast<u16>(STACK)});
  put(0x002000, {0x4A79, 0x00FF, 0x6000, 0x67F8});  // TST.W (AT).L; BEQ.S: waits on a zero word
  test_core_reset_schedule();
  cycle_accum = CYCLE_BUDGET_CHECK_FROM;
  glue_accounting_rearm();
  glue_clear_spin_trackers();
  m68k_interp_abandon_runs();
  adapter_use(&spec, &profile);
  glue_sched_fiber = fiber_convert_thread();
  ASSERT_EQ(glue_create_game_fiber(0), 1u);
  auto park = [] {
    for (u32 i = 0; i < 8 && sched_parked_slice == nullptr; i++) glue_run_game_slice(488);
  };
  park();
  EXPECT_NE(sched_parked_slice, nullptr);
  m68k_interp_ram_changed();
  EXPECT_EQ(sched_parked_slice, nullptr);
  park();
  EXPECT_NE(sched_parked_slice, nullptr);
  glue_restart_game_fiber(0);
  EXPECT_EQ(sched_parked_slice, nullptr);
  fiber_destroy(game_fiber);
  game_fiber = nullptr;
  game_fiber_live = 0;
  glue_sched_fiber = nullptr;
  adapter_use(&game_spec, &game_profile);
}

TEST_F(M68kInterp, TwoReadsOfOneAddressYieldAtTheSpinLimit) {
  constexpr u32 AT = 0xFF6100;
  for (const u16 op : {0xB348, 0xB388, 0xD348, 0x9388}) {  // CMPM.W, CMPM.L; ADDX.W, SUBX.L -(A0),-(A1)
    // -(An) reads start one step above the address.
    const u32 above = (op & 0xF000) == 0xB000 ? 0 : (op & 0x0080) ? 4 : 2;
    put(0xFF1100, {op, 0x4E75});
    for (u32 plain : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << std::hex << op << (plain ? " plain" : " quick"));
      insn_watchdog_base = insn_count;
      m68k_regs.a[0] = m68k_regs.a[1] = AT + above;
      m68k_regs.a[7] = STACK - 4;
      glue_poke32(STACK - 4, 0x000200);
      in_slice = 1;
      slice_budget = 100000;
      last_charged_clock = cycle_clock;
      glue_accounting_rearm();
      glue_track(&glue_spin, AT, SPIN_READ_LIMIT - 1);
      const u64 yields = budget_yields;
      m68k_chain_quick_off = plain;
      EXPECT_EQ(m68k_interp_run_capsule(0xFF1100, nullptr), 0);
      m68k_chain_quick_off = 0;
      in_slice = 0;
      glue_accounting_rearm();
      EXPECT_EQ(glue_spin.addr, AT);
      EXPECT_EQ(glue_spin.count, 0u);
      EXPECT_EQ(budget_yields, yields);
    }
  }
}

TEST_F(M68kInterpDeathTest, BusWatchdogStopsQuickAccessesAtItsExactCount) {
  // ADDQ.L #1,($FF6000).L; ADDQ.L #1,($FF6004).L; BRA.S to the first.
  expect_watchdog_stops({0x52B9, 0x00FF, 0x6000, 0x52B9, 0x00FF, 0x6004, 0x60F2}, {{1, "READ \\$FF6000"},
                                                                                   {2, "WRITE \\$FF6000"},
                                                                                   {3, "READ \\$FF6004"},
                                                                                   {4, "WRITE \\$FF6004"},
                                                                                   {9000, "WRITE \\$FF6004"},
                                                                                   {9001, "READ \\$FF6000"},
                                                                                   {2, "WRITE \\$FF6000", true}});
}

// The same for MOVEM, whose accesses outnumber those the chain allows for
// any other instruction, beside an instruction that counts on that
// allowance.
TEST_F(M68kInterpDeathTest, BusWatchdogStopsQuickMovemAtItsExactCount) {
  // MOVEM.L ($FF6000).L,D0-D7; ADDQ.L #1,($FF6100).L; BRA.S to the first.
  expect_watchdog_stops({0x4CF9, 0x00FF, 0x00FF, 0x6000, 0x52B9, 0x00FF, 0x6100, 0x60F0},
                        {{1, "READ \\$FF6000"},
                         {8, "READ \\$FF601C"},
                         {9, "READ \\$FF6100"},
                         {10, "WRITE \\$FF6100"},
                         {9001, "READ \\$FF6000"},
                         {9009, "READ \\$FF6100"},
                         {9010, "WRITE \\$FF6100"},
                         {2, "READ \\$FF6004", true}});
}

// A wait loop's turns booked at once stop where the turns run one by one do.
TEST_F(M68kInterpDeathTest, BusWatchdogStopsAWaitLoopAtItsExactCount) {
  // TST.B ($FF6000).L; BEQ.S to it (the byte stays 0).
  expect_watchdog_stops(
      {0x4A39, 0x00FF, 0x6000, 0x67F8},
      {{1, "READ \\$FF6000"}, {2, "READ \\$FF6000"}, {5000, "READ \\$FF6000"}, {70001, "READ \\$FF6000"}});
}

// A single step is a stretch of one instruction: its accesses are quick only
// when the watchdog's access lies beyond the most one instruction makes, which
// a MOVEM of all 16 registers reaches with its last read.
TEST_F(M68kInterpDeathTest, BusWatchdogStopsAStepAtTheLastAccessOfItsMargin) {
  // MOVEM.L ($FF6000).L,D0-D7/A0-A7; BRA.S to it.
  expect_watchdog_stops({0x4CF9, 0xFFFF, 0x00FF, 0x6000, 0x60F6},
                        {{16, "READ \\$FF603C", true}, {16, "READ \\$FF603C"}});
}

// ---- Edges of the tables ------------------------------------------------------

// ABCD, SBCD and NBCD with digits above 9, register forms: the results and X,
// N, Z, C of the 68000 (V has a test of its own below).
TEST_F(M68kInterp, DecimalOperationsOnDigitsAboveNine) {
  const struct {
    const char* name;
    u16 op;  // D1 <- D1 op D0 (ABCD, SBCD); D1 <- 0 - D1 (NBCD)
    u8 dst, src;
    u16 sr_in;
    u8 result;
    u16 xnzc_out;
  } rows[] = {
      {"ABCD F4+CA+X", 0xC300, 0xF4, 0xCA, 0x271E, 0x25, X | C},  // Z cleared, a carry
      {"ABCD 8A+A5", 0xC300, 0x8A, 0xA5, 0x2307, 0x95, X | N | C},
      {"ABCD FC+FC", 0xC300, 0xFC, 0xFC, 0x2005, 0x5E, X | C},
      {"ABCD 0B+BD", 0xC300, 0x0B, 0xBD, 0x2204, 0x2E, X | C},
      {"ABCD 4F+4A", 0xC300, 0x4F, 0x4A, 0x2704, 0x9F, N},  // exactly $9F after the low digit: no carry
      {"SBCD D8-F9-X", 0x8300, 0xD8, 0xF9, 0x241C, 0x78, X | C},
      {"SBCD 0C-FE-X", 0x8300, 0x0C, 0xFE, 0x2710, 0xA7, X | N | C},
      {"SBCD AA-9A", 0x8300, 0xAA, 0x9A, 0x260A, 0x10, 0},
      {"SBCD DB-7F-X", 0x8300, 0xDB, 0x7F, 0x2611, 0x55, 0},
      {"NBCD D5", 0x4801, 0xD5, 0x00, 0x240D, 0xC5, X | N | C},
      {"NBCD 1F-X", 0x4801, 0x1F, 0x00, 0x2418, 0x7A, X | C},
      {"NBCD F9", 0x4801, 0xF9, 0x00, 0x250E, 0xA1, X | N | C},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    put(0xFF1000, {row.op});
    m68k_regs.d[0] = 0x12345600u | row.src;
    m68k_regs.d[1] = 0xABCDEF00u | row.dst;
    m68k_regs.sr = row.sr_in;
    ASSERT_EQ(step_at(0xFF1000), 0);
    EXPECT_EQ(m68k_regs.d[1], 0xABCDEF00u | row.result);
    EXPECT_EQ(m68k_regs.sr & (X | N | Z | C), row.xnzc_out);
    EXPECT_EQ(m68k_regs.sr & 0xFF00, row.sr_in & 0xFF00);
  }
}

// V of ABCD, SBCD and NBCD comes from the decimal correction: set when it
// turns bit 7 of the binary sum from 0 to 1 (ABCD), or of the binary
// difference from 1 to 0 (SBCD, NBCD). Each row in the register form and
// in memory (-(A0),-(A1), or (A1) for NBCD), through the handlers with the
// quick accesses and with the plain path, and through the general executor,
// from SR with N, Z, V and C set: the result byte and all five flags.
TEST_F(M68kInterp, DecimalOverflowComesFromTheCorrection) {
  enum : u32 { ADD, SUB, NEG };
  const struct {
    const char* name;
    u32 op;
    u8 dst, src;  // dst op src (ABCD, SBCD), 0 - dst (NBCD)
    u16 x;
    u8 result;
    u16 flags;
  } rows[] = {
      {"ABCD 79+01", ADD, 0x79, 0x01, 0, 0x80, N | V},
      {"ABCD 79+00+X", ADD, 0x79, 0x00, X, 0x80, N | V},
      {"ABCD 64+16", ADD, 0x64, 0x16, 0, 0x80, N | V},
      {"ABCD 3F+3F+X", ADD, 0x3F, 0x3F, X, 0x85, N | V},  // digits above 9
      {"ABCD 45+45", ADD, 0x45, 0x45, 0, 0x90, N},        // bit 7 set before the correction
      {"ABCD 50+30", ADD, 0x50, 0x30, 0, 0x80, N},        // no correction
      {"ABCD 99+01", ADD, 0x99, 0x01, 0, 0x00, X | Z | C},
      {"ABCD 7F+7F", ADD, 0x7F, 0x7F, 0, 0x64, X | C},
      {"SBCD 10-40", SUB, 0x10, 0x40, 0, 0x70, X | V | C},
      {"SBCD 10-39-X", SUB, 0x10, 0x39, X, 0x70, X | V | C},
      {"SBCD 00-50", SUB, 0x00, 0x50, 0, 0x50, X | V | C},
      {"SBCD 91-0F", SUB, 0x91, 0x0F, 0, 0x7C, V},  // the low digit's correction alone
      {"SBCD 80-01", SUB, 0x80, 0x01, 0, 0x79, 0},  // bit 7 cleared before the correction
      {"SBCD 00-01", SUB, 0x00, 0x01, 0, 0x99, X | N | C},
      {"SBCD 99-99-X", SUB, 0x99, 0x99, X, 0x99, X | N | C},
      {"NBCD 7A", NEG, 0x7A, 0, 0, 0x20, X | V | C},
      {"NBCD 79-X", NEG, 0x79, 0, X, 0x20, X | V | C},
      {"NBCD 80", NEG, 0x80, 0, 0, 0x20, X | V | C},
      {"NBCD 01", NEG, 0x01, 0, 0, 0x99, X | N | C},
      {"NBCD 00", NEG, 0x00, 0, 0, 0x00, Z},
      {"NBCD 00-X", NEG, 0x00, 0, X, 0x99, X | N | C},
      {"NBCD 20", NEG, 0x20, 0, 0, 0x80, X | N | C},
  };
  constexpr u32 CODE = 0xFF1000, SRC = 0xFF6001, DST = 0xFF6011;
  for (const auto& row : rows) {
    for (const bool memory : {false, true}) {
      // ABCD SBCD D0,D1 or -(A0),-(A1); NBCD D1 or (A1).
      const u16 op = row.op == NEG ? (memory ? 0x4811 : 0x4801)
                                   : static_cast<u16>((row.op == ADD ? 0xC300 : 0x8300) | (memory ? 0x0008 : 0));
      put(CODE, {op});
      m68k_insn in;
      m68k_decode(m68k_interp_decoder(), CODE, &in);
      for (const char* way : {"quick", "plain", "general"}) {
        SCOPED_TRACE(testing::Message() << row.name << (memory ? " memory " : " register ") << way);
        m68k_regs.d[0] = 0x12345600u | row.src;
        m68k_regs.d[1] = 0xABCDEF00u | row.dst;
        m68k_regs.a[0] = SRC + 1;
        m68k_regs.a[1] = row.op == NEG ? DST : DST + 1;
        glue_poke8(SRC, row.src);
        glue_poke8(DST, row.dst);
        m68k_regs.sr = static_cast<u16>(0x2700 | N | Z | V | C | row.x);
        u32 next = 0;
        m68k_chain_quick_off = way[0] == 'p' ? 1 : 0;
        const i32 status =
            way[0] == 'g' ? m68k_interp_detail::execute_generic(&in, &next) : m68k_interp_execute(&in, &next);
        m68k_chain_quick_off = 0;
        m68k_interp_settle_flags();
        ASSERT_EQ(status, 0);
        EXPECT_EQ(memory ? glue_peek8(DST) : m68k_regs.d[1], memory ? row.result : 0xABCDEF00u | row.result);
        EXPECT_EQ(m68k_regs.sr, 0x2700 | row.flags);
      }
    }
  }
}

// Bcc right after a compare or an addition, in one chain, so that the
// condition is read from the flags still pending: every condition but T and
// F (BRA and BSR) against the flags the operation sets.
TEST_F(M68kInterp, BranchConditionsOfPendingFlags) {
  static const char* const names[16] = {"T",  "F",  "HI", "LS", "CC", "CS", "NE", "EQ",
                                        "VC", "VS", "PL", "MI", "GE", "LT", "GT", "LE"};
  // Whether a list of names separated by blanks holds the name.
  auto listed = [](const char* list, const char* name) {
    const size_t n = std::strlen(name);
    for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
      if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == 0)) return true;
    }
    return false;
  };
  const struct {
    const char* name;
    u16 op;  // CMP.L D1,D0 or ADD.L D1,D0
    u32 d0, d1;
    const char* taken;
  } rows[] = {
      {"CmpEqual", 0xB081, 5, 5, "LS CC EQ VC PL GE LE"},
      {"CmpBelow", 0xB081, 3, 5, "LS CS NE VC MI LT LE"},
      {"CmpAbove", 0xB081, 5, 3, "HI CC NE VC PL GE GT"},
      {"CmpOverflow", 0xB081, 0x80000000, 1, "HI CC NE VS PL LT LE"},
      {"CmpNegative", 0xB081, 0xFFFFFFFF, 1, "HI CC NE VC MI LT LE"},
      {"AddOverflow", 0xD081, 0x7FFFFFFF, 1, "HI CC NE VS MI GE GT"},
  };
  for (const auto& row : rows) {
    for (u32 cond = 2; cond < 16; cond++) {
      SCOPED_TRACE(testing::Message() << row.name << " B" << names[cond]);
      // op ; Bcc.S over the next ; MOVEQ #1,D2 ; RTS
      put(0xFF1000, {row.op, static_cast<u16>(0x6002 | cond << 8), 0x7401, 0x4E75});
      m68k_regs.d[0] = row.d0;
      m68k_regs.d[1] = row.d1;
      m68k_regs.d[2] = 0;
      m68k_regs.a[7] = STACK - 4;
      glue_poke32(STACK - 4, 0x003000);
      u32 exit_pc = 0;
      ASSERT_EQ(m68k_interp_run_capsule(0xFF1000, &exit_pc), 0);
      EXPECT_EQ(m68k_regs.d[2] == 0, listed(row.taken, names[cond]));
    }
  }
}

// DBcc right after an addition, in one chain: a condition that holds leaves
// the counter alone; otherwise the low word counts down, and from zero wraps
// to $FFFF (the high word kept) and the loop ends.
TEST_F(M68kInterp, DbccCountsTheLowWordOnly) {
  const struct {
    const char* name;
    u16 op;      // DBcc D0
    u32 d3, d1;  // ADD.L D1,D3 in front
    u32 d0, d0_after;
    bool loops;
  } rows[] = {
      {"DbfWraps", 0x51C8, 0, 0, 0x12340000, 0x1234FFFF, false},
      {"DbfCounts", 0x51C8, 0, 0, 0x56780001, 0x56780000, true},
      {"DbfFromFFFF", 0x51C8, 0, 0, 0x0000FFFF, 0x0000FFFE, true},
      {"DbtKeeps", 0x50C8, 0, 0, 0x00000000, 0x00000000, false},
      {"DbhiCarryAndZero", 0x52C8, 0xFFFFFFFF, 1, 5, 4, true},
      {"DblsCarryAndZero", 0x53C8, 0xFFFFFFFF, 1, 5, 5, false},
      {"DbgtOverflow", 0x5EC8, 0x7FFFFFFF, 1, 5, 5, false},
      {"DbleOverflow", 0x5FC8, 0x7FFFFFFF, 1, 0x9ABC0000, 0x9ABCFFFF, false},
      {"DbleZeroOfOverflow", 0x5FC8, 0x80000000, 0x80000000, 7, 7, false},
      {"DbgtZeroOfOverflow", 0x5EC8, 0x80000000, 0x80000000, 7, 6, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // ADD.L D1,D3 ; DBcc D0 over the next ; MOVEQ #1,D2 ; RTS
    put(0xFF1000, {0xD681, row.op, 0x0004, 0x7401, 0x4E75});
    m68k_regs.d[0] = row.d0;
    m68k_regs.d[1] = row.d1;
    m68k_regs.d[2] = 0;
    m68k_regs.d[3] = row.d3;
    m68k_regs.a[7] = STACK - 4;
    glue_poke32(STACK - 4, 0x003000);
    u32 exit_pc = 0;
    ASSERT_EQ(m68k_interp_run_capsule(0xFF1000, &exit_pc), 0);
    EXPECT_EQ(m68k_regs.d[0], row.d0_after);
    EXPECT_EQ(m68k_regs.d[2] == 0, row.loops);
  }
}

// Every condition read straight from the pending operands (a subtraction,
// which compares, moves, tests and logic results leave, or an addition)
// against the same condition of the settled N, Z, V and C, worked out here in
// 64 bits, over operands at the carry, overflow and zero edges (the sized
// operations' operands already stand at the top of 32 bits). With nothing
// pending the condition is SR's own.
TEST_F(M68kInterp, ConditionsOfPendingFlagsMatchTheSettledFlags) {
  using namespace m68k_interp_detail;
  // The conditions as the 68000 defines them on N, Z, V and C.
  auto holds = [](u32 cond, bool n, bool z, bool v, bool c) {
    const bool table[16] = {true, false, !c && !z, c || z, !c,     c,      !z,           z,
                            !v,   v,     !n,       n,      n == v, n != v, !z && n == v, z || n != v};
    return table[cond];
  };
  static const u32 edges[] = {0,          1,          2,          0x3FFFFFFF, 0x40000000, 0x7FFFFFFE, 0x7FFFFFFF,
                              0x80000000, 0x80000001, 0xBFFFFFFF, 0xC0000000, 0xFFFFFFFE, 0xFFFFFFFF};
  for (const u32 kind : {u32{LAZY_SUB}, u32{LAZY_ADD}}) {
    for (const u32 d : edges) {
      for (const u32 s : edges) {
        const bool add = kind == LAZY_ADD;
        const u32 r = add ? d + s : d - s;
        const i64 wide =
            add ? i64{static_cast<i32>(d)} + static_cast<i32>(s) : i64{static_cast<i32>(d)} - static_cast<i32>(s);
        const bool n = r >> 31, z = r == 0;
        const bool c = add ? u64{d} + s > 0xFFFFFFFFu : d < s;
        const bool v = wide != static_cast<i32>(r);
        const u16 settled = static_cast<u16>(0x2700 | n << 3 | z << 2 | v << 1 | c);
        for (u32 cond = 0; cond < 16; cond++) {
          SCOPED_TRACE(testing::Message()
                       << (add ? "add " : "sub ") << std::hex << d << ", " << s << " cond " << std::dec << cond);
          m68k_regs.sr = 0x2700 | (~settled & 0x0F);  // what is pending must win over SR
          flags_pending(d, s, kind);
          EXPECT_EQ(cond_now(cond), holds(cond, n, z, v, c));
          settle_flags();
          EXPECT_EQ(m68k_regs.sr, settled);
          EXPECT_EQ(cond_now(cond), holds(cond, n, z, v, c));
          EXPECT_EQ(cond_holds(cond, settled), holds(cond, n, z, v, c));
        }
      }
    }
  }
}

// Reads at the end of the ROM image with the quick accesses and with the
// plain path: the byte, word and long inside the image are its own; a long
// whose second word lies past it reads that word as $FFFF, as the bus
// answers there.
TEST_F(M68kInterp, ReadsAtTheEndOfTheRomImage) {
  for (u32 i = 0; i < 6; i++) rom_image[0x3FFFFA + i] = static_cast<u8>(0xA1 + i);
  m68k_interp_code_changed();
  const struct {
    const char* name;
    u16 op;  // MOVE.<size> (address).L,D0
    u32 address;
    u32 d0;
  } rows[] = {
      {"ByteAtTheEnd", 0x1039, 0x3FFFFF, 0xA6},
      {"WordAtTheEnd", 0x3039, 0x3FFFFE, 0xA5A6},
      {"LongAtTheEnd", 0x2039, 0x3FFFFC, 0xA3A4A5A6},
      {"LongAcrossTheEnd", 0x2039, 0x3FFFFE, 0xA5A6FFFF},
  };
  for (const auto& row : rows) {
    for (u32 plain : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << row.name << (plain ? " plain" : " quick"));
      put(0xFF1000, {row.op, static_cast<u16>(row.address >> 16), static_cast<u16>(row.address), 0x4E75});
      m68k_regs.d[0] = 0;
      m68k_regs.a[7] = STACK - 4;
      m68k_chain_quick_off = plain;
      u32 exit_pc = 0;
      EXPECT_EQ(m68k_interp_run_capsule(0xFF1000, &exit_pc), 0);
      m68k_chain_quick_off = 0;
      EXPECT_EQ(m68k_regs.d[0], row.d0);
    }
  }
  std::memset(rom_image + 0x3FFFFA, 0, 6);
  m68k_interp_code_changed();
}

// A TRAP taken with the trace bit set (SR $A71F): the frame holds SR as it
// was, the handler runs with the trace bit clear and supervisor set, the
// interrupt mask and condition codes kept ($271F).
TEST_F(M68kInterp, TrapWithTheTraceBitSetPushesSrAndClearsTrace) {
  // The handler, in work RAM: MOVE SR,D0; MOVE.W (A7),D1; MOVE.L 2(A7),D2; RTE.
  put(0xFF3000, {0x40C0, 0x3217, 0x242F, 0x0002, 0x4E73});
  rom_image[0x80] = 0x00;
  rom_image[0x81] = 0xFF;
  rom_image[0x82] = 0x30;
  rom_image[0x83] = 0x00;
  m68k_regs.sr = 0xA71F;
  m68k_regs.pc = 0x001234;
  const ram_code_runner_fn runner = glue_ram_code_runner;
  glue_ram_code_runner = glue_interp_run_ram_code;  // dispatch runs work-RAM code in the interpreter
  ::testing::internal::CaptureStderr();
  glue_trap(32);
  const std::string err = ::testing::internal::GetCapturedStderr();
  glue_ram_code_runner = runner;
  EXPECT_EQ(m68k_regs.d[0] & 0xFFFF, 0x271Fu);  // the SR the handler ran with
  EXPECT_EQ(m68k_regs.d[1] & 0xFFFF, 0xA71Fu);  // the SR in the frame
  EXPECT_EQ(m68k_regs.d[2], 0x001234u);         // the return address in the frame
  EXPECT_NE(err.find("[TRAP] vec=32 return=001234 handler=FF3000 sp=00FFFF00"), std::string::npos);
}

}  // namespace
