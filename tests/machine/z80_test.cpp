// Z80 core: power-on state, flag layout conversions, interrupt timing, HALT,
// prefix costs, DDCB register copies, block repeats and R counting; the
// console's inline-RAM slice loop against the callback step.
#include "machine/z80.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "machine/bus.h"
#include "machine/machine.h"
#include "machine/machine_state.h"
#include "machine/z80_wait.h"

namespace {

struct flat_bus {
  u8 mem[65536];
  u8 port_value;  // answered by every port read
  std::vector<std::pair<u8, u8>> port_writes;
  std::vector<u16> reads;  // every memory read address, in order
};

u8 flat_read(void* user, u16 a) {
  auto* b = static_cast<flat_bus*>(user);
  b->reads.push_back(a);
  return b->mem[a];
}
void flat_write(void* user, u16 a, u8 v) { static_cast<flat_bus*>(user)->mem[a] = v; }
u8 flat_in(z80_state* z, u8) { return static_cast<flat_bus*>(z->user)->port_value; }
void flat_out(z80_state* z, u8 port, u8 v) { static_cast<flat_bus*>(z->user)->port_writes.emplace_back(port, v); }

class Z80Test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(bus.mem, 0, sizeof bus.mem);
    bus.port_value = 0xFF;
    std::memset(&z, 0, sizeof z);
    z80_power_on(&z);
    z.mem_read = flat_read;
    z.mem_write = flat_write;
    z.port_in = flat_in;
    z.port_out = flat_out;
    z.user = &bus;
    z.int_data = 0xFF;  // what the machine sets after power-on
    z.sp = 0x8000;
  }
  void load(u16 at, std::initializer_list<u8> bytes) {
    for (u8 b : bytes) bus.mem[at++] = b;
  }
  // One step; returns the T-states it took.
  u32 step() {
    const u32 before = z.tstates;
    z80_step(&z);
    return z.tstates - before;
  }
  u16 peek16(u16 a) const { return static_cast<u16>(bus.mem[a] | (bus.mem[static_cast<u16>(a + 1)] << 8)); }

  flat_bus bus;
  z80_state z;
};

TEST(Z80PowerOn, SetsThePowerOnColumnAndKeepsReservedBits) {
  z80_state z;
  std::memset(&z, 0xAA, sizeof z);
  z80_power_on(&z);
  EXPECT_EQ(z.mem_read, nullptr);
  EXPECT_EQ(z.user, nullptr);
  EXPECT_EQ(z.tstates, 0u);
  EXPECT_EQ(z.pc, 0x0000);
  EXPECT_EQ(z.sp, 0xFFFF);
  EXPECT_EQ(z.ix | z.iy | z.memptr, 0);
  EXPECT_EQ(z.a, 0xFF);
  EXPECT_EQ(z.b | z.c | z.d | z.e | z.h | z.l, 0);
  EXPECT_EQ(z.a_ | z.b_ | z.c_ | z.d_ | z.e_ | z.h_ | z.l_ | z.f_ | z.i | z.r, 0);
  EXPECT_EQ(z.flags, 0xFF);
  EXPECT_EQ(z80_f_from_flags(z.flags), 0xFF);
  EXPECT_EQ(z.im, 0);
  EXPECT_EQ(z.ei_delay, 0);
  EXPECT_EQ(z.state, 0xA0);  // bits 0-4 cleared, bits 5-7 kept
  for (u8 r : z.reserved) EXPECT_EQ(r, 0xAA);
}

TEST_F(Z80Test, FlagLayoutConversionsOnPushPopAndExchange) {
  // PUSH AF with S only pushes standard F 0x80.
  z.a = 0x12;
  z.flags = Z80_FLAG_S;
  load(0, {0xF5, 0xF1, 0x08, 0x08});
  step();
  EXPECT_EQ(peek16(z.sp), 0x1280);
  // POP AF of 0x0001 sets only C.
  bus.mem[z.sp] = 0x01;
  bus.mem[z.sp + 1] = 0x00;
  step();
  EXPECT_EQ(z.a, 0x00);
  EXPECT_EQ(z.flags, Z80_FLAG_C);
  // EX AF,AF' stores F' in the standard layout; twice restores everything.
  z.a = 0x5A;
  z.flags = 0x3C;
  z.a_ = 0x77;
  z.f_ = 0x81;
  step();
  EXPECT_EQ(z.a, 0x77);
  EXPECT_EQ(z.flags, z80_flags_from_f(0x81));
  EXPECT_EQ(z.a_, 0x5A);
  EXPECT_EQ(z.f_, z80_f_from_flags(0x3C));
  step();
  EXPECT_EQ(z.a, 0x5A);
  EXPECT_EQ(z.flags, 0x3C);
  EXPECT_EQ(z.a_, 0x77);
  EXPECT_EQ(z.f_, 0x81);
}

TEST_F(Z80Test, EiDelaysAcceptanceByOneInstruction) {
  z.im = 1;
  load(0, {0xFB, 0x00, 0x00});  // EI; NOP; NOP
  z.state |= Z80_INT_PENDING;
  EXPECT_EQ(step(), 4u);  // EI: flip-flops set at its end, nothing accepted
  EXPECT_EQ(z.state & (Z80_IFF1 | Z80_IFF2), Z80_IFF1 | Z80_IFF2);
  EXPECT_EQ(z.pc, 1);
  EXPECT_EQ(step(), 4u + 13u);  // NOP, then the interrupt
  EXPECT_EQ(z.pc, 0x0038);
  EXPECT_EQ(z.memptr, 0x0038);
  EXPECT_EQ(peek16(z.sp), 0x0002);
  EXPECT_EQ(z.state & (Z80_IFF1 | Z80_IFF2 | Z80_INT_PENDING), 0);
}

TEST_F(Z80Test, EiEiEiAcceptsNothingUntilAfterTheFollowingInstruction) {
  z.im = 1;
  load(0, {0xFB, 0xFB, 0xFB, 0x00});
  z.state |= Z80_INT_PENDING;
  for (int i = 0; i < 3; ++i) {
    step();
    EXPECT_EQ(z.pc, i + 1) << "after EI " << i;
  }
  step();
  EXPECT_EQ(z.pc, 0x0038);
  EXPECT_EQ(peek16(z.sp), 0x0004);
}

TEST_F(Z80Test, InterruptLatchedWhileDisabledIsTakenWhenEnabled) {
  z.im = 1;
  load(0, {0x18, 0xFE});  // JR $ (spins)
  z.state |= Z80_INT_PENDING;
  for (int i = 0; i < 10000; ++i) step();  // many "frames" with interrupts off
  EXPECT_EQ(z.pc, 0);
  EXPECT_TRUE(z.state & Z80_INT_PENDING);
  z.state |= Z80_IFF1 | Z80_IFF2;
  EXPECT_EQ(step(), 12u + 13u);
  EXPECT_EQ(z.pc, 0x0038);
  EXPECT_FALSE(z.state & Z80_INT_PENDING);
}

TEST_F(Z80Test, HaltStaysHaltedAndCountsFourTStatesAndOneR) {
  load(0x100, {0x76});
  z.pc = 0x100;
  z.r = 0xFF;  // bit 7 kept while the low seven bits wrap
  step();
  EXPECT_TRUE(z.state & Z80_HALTED);
  EXPECT_EQ(z.pc, 0x101);
  for (int i = 0; i < 200; ++i) {
    z.tstates = 0;
    EXPECT_EQ(step(), 4u);
  }
  EXPECT_EQ(z.pc, 0x101);
  EXPECT_EQ(z.r, static_cast<u8>(0x80 | ((0x7F + 201) & 0x7F)));
  // An NMI leaves HALT and returns to the instruction after it.
  z.state |= Z80_NMI_PENDING | Z80_IFF1 | Z80_IFF2;
  EXPECT_EQ(step(), 4u + 11u);
  EXPECT_EQ(z.pc, 0x0066);
  EXPECT_EQ(z.memptr, 0x0066);
  EXPECT_EQ(peek16(z.sp), 0x101);
  EXPECT_EQ(z.state & (Z80_HALTED | Z80_IFF1 | Z80_NMI_PENDING), 0);
  EXPECT_TRUE(z.state & Z80_IFF2);
}

TEST_F(Z80Test, InterruptModes) {
  // IM 2: the vector is read at I x 256 + data byte.
  z.im = 2;
  z.i = 0x12;
  bus.mem[0x12FF] = 0x34;
  bus.mem[0x1300] = 0x56;
  z.state |= Z80_IFF1 | Z80_IFF2 | Z80_INT_PENDING;
  bus.reads.clear();
  EXPECT_EQ(step(), 4u + 19u);
  EXPECT_EQ(z.pc, 0x5634);
  EXPECT_EQ(z.memptr, 0x5634);
  EXPECT_EQ(peek16(z.sp), 0x0001);
  ASSERT_EQ(bus.reads.size(), 3u);
  EXPECT_EQ(bus.reads[1], 0x12FF);
  EXPECT_EQ(bus.reads[2], 0x1300);

  // IM 0 with the data byte 0xFF runs RST 38h: 22 T-states, R + 2.
  SetUp();
  z.pc = 0x200;
  z.state |= Z80_IFF1 | Z80_INT_PENDING;
  z.tstates = 0;
  step();  // NOP at 0x200, then the interrupt
  EXPECT_EQ(z.tstates, 4u + 22u);
  EXPECT_EQ(z.r, 3);
  EXPECT_EQ(z.pc, 0x0038);
  EXPECT_EQ(peek16(z.sp), 0x201);

  // An impossible mode from a loaded state is reported and consumed.
  SetUp();
  z.im = 3;
  z.state |= Z80_IFF1 | Z80_INT_PENDING;
  testing::internal::CaptureStderr();
  step();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unsupported interrupt mode 3\n");
  EXPECT_EQ(z.pc, 1);
  EXPECT_EQ(z.state & (Z80_IFF1 | Z80_INT_PENDING), 0);
}

// ---- Arithmetic flags against their definition ---------------------------------

// The add-with-carry every 8-bit add, subtract, compare, increment, decrement
// and negate is defined by, in the standard F layout: S Z Y X of the result,
// H = carry out of bit 3, P/V = signed overflow, N = 0, C = carry out.
struct adc_result {
  u8 value;
  u8 f;
};
adc_result ref_add(u8 a, u8 b, unsigned carry) {
  const unsigned r = a + b + carry;
  const u8 v = static_cast<u8>(r);
  const bool h = ((a & 0x0F) + (b & 0x0F) + carry) > 0x0F;
  const bool pv = ((a ^ v) & (b ^ v) & 0x80) != 0;
  const u8 f =
      static_cast<u8>((v & 0xA8) | (v == 0 ? 0x40 : 0) | (h ? 0x10 : 0) | (pv ? 0x04 : 0) | (r > 0xFF ? 0x01 : 0));
  return {v, f};
}
// a - b - borrow: the core on (a, NOT b, NOT borrow), H and C inverted, N set.
adc_result ref_sub(u8 a, u8 b, unsigned borrow) {
  adc_result r = ref_add(a, static_cast<u8>(~b), borrow ^ 1u);
  r.f = static_cast<u8>((r.f ^ 0x11) | 0x02);
  return r;
}

class Z80Arithmetic : public Z80Test {
 protected:
  // Runs `code` at address 0 from the given A, B and F (standard layout) and
  // returns A and F.
  adc_result run(std::initializer_list<u8> code, u8 a, u8 b, u8 f) {
    load(0, code);
    z.pc = 0;
    z.a = a;
    z.b = b;
    z.flags = z80_flags_from_f(f);
    bus.reads.clear();
    step();
    return {z.a, z80_f_from_flags(z.flags)};
  }
};

TEST_F(Z80Arithmetic, EightBitFlagsFollowTheAddWithCarry) {
  u32 failures = 0;
  auto check = [&](const char* what, int a, int b, int c, adc_result got, adc_result want) {
    if (got.value == want.value && got.f == want.f) return;
    if (++failures <= 8)
      ADD_FAILURE() << what << " a=" << a << " b=" << b << " carry=" << c << ": got " << int(got.value) << "/"
                    << int(got.f) << ", want " << int(want.value) << "/" << int(want.f);
  };
  for (int a = 0; a < 256; ++a) {
    for (int c = 0; c < 2; ++c) {
      const u8 f = static_cast<u8>(c ? 0xFF : 0xFE);  // every other flag set, to show which are kept
      const adc_result inc = ref_add(static_cast<u8>(a), 1, 0);
      check("INC A", a, 0, c, run({0x3C}, u8(a), 0, f), {inc.value, static_cast<u8>((inc.f & ~0x01) | c)});
      adc_result dec = ref_add(static_cast<u8>(a), 0xFE, 1);
      dec.f = static_cast<u8>(((dec.f ^ 0x10) | 0x02) & ~0x01);
      check("DEC A", a, 0, c, run({0x3D}, u8(a), 0, f), {dec.value, static_cast<u8>(dec.f | c)});
      check("NEG", a, 0, c, run({0xED, 0x44}, u8(a), 0, f), ref_sub(0, static_cast<u8>(a), 0));
      for (int b = 0; b < 256; ++b) {
        const u8 ua = static_cast<u8>(a), ub = static_cast<u8>(b);
        check("ADD A,B", a, b, c, run({0x80}, ua, ub, f), ref_add(ua, ub, 0));
        check("ADC A,B", a, b, c, run({0x88}, ua, ub, f), ref_add(ua, ub, c));
        check("SUB B", a, b, c, run({0x90}, ua, ub, f), ref_sub(ua, ub, 0));
        check("SBC A,B", a, b, c, run({0x98}, ua, ub, f), ref_sub(ua, ub, c));
        adc_result cp = ref_sub(ua, ub, 0);  // Y and X from the operand; A unchanged
        cp = {ua, static_cast<u8>((cp.f & ~0x28) | (ub & 0x28))};
        check("CP B", a, b, c, run({0xB8}, ua, ub, f), cp);
      }
    }
  }
  EXPECT_EQ(failures, 0u);
}

// ADD, ADC and SBC HL,BC as two 8-bit core operations (low bytes, then high
// bytes with the carry): every pair of high bytes with a few low bytes.
TEST_F(Z80Arithmetic, SixteenBitFlagsFollowTheTwoByteDefinition) {
  u32 failures = 0;
  const u8 lows[][2] = {{0x00, 0x00}, {0xFF, 0x01}, {0x80, 0x80}, {0x7F, 0x00}};
  for (int xh = 0; xh < 256; ++xh) {
    for (int yh = 0; yh < 256; ++yh) {
      for (const auto& lo : lows) {
        for (int c = 0; c < 2; ++c) {
          const u16 x = static_cast<u16>((xh << 8) | lo[0]), y = static_cast<u16>((yh << 8) | lo[1]);
          const u8 f = static_cast<u8>(c ? 0xFF : 0xFE);
          struct form {
            const char* what;
            std::initializer_list<u8> code;
            bool sub, with_carry;
          };
          for (const form& op : {form{"ADD HL,BC", {0x09}, false, false}, form{"ADC HL,BC", {0xED, 0x4A}, false, true},
                                 form{"SBC HL,BC", {0xED, 0x42}, true, true}}) {
            const unsigned cin = op.with_carry ? unsigned(c) : 0;
            const adc_result l = op.sub ? ref_sub(lo[0], lo[1], cin) : ref_add(lo[0], lo[1], cin);
            const adc_result h = op.sub ? ref_sub(u8(xh), u8(yh), l.f & 1) : ref_add(u8(xh), u8(yh), l.f & 1);
            const u16 r = static_cast<u16>((h.value << 8) | l.value);
            u8 want;
            if (op.with_carry)  // Z of the whole result, S from bit 15, P/V the high-byte overflow
              want = static_cast<u8>((h.f & ~0x40) | (r == 0 ? 0x40 : 0));
            else  // H, C, Y, X from the high byte; S, Z, P/V kept; N = 0
              want = static_cast<u8>((f & 0xC4) | (h.f & 0x39));
            load(0, op.code);
            z.pc = 0;
            z.h = static_cast<u8>(x >> 8);
            z.l = static_cast<u8>(x);
            z.b = static_cast<u8>(y >> 8);
            z.c = static_cast<u8>(y);
            z.flags = z80_flags_from_f(f);
            bus.reads.clear();
            step();
            const u16 got = static_cast<u16>((z.h << 8) | z.l);
            const u8 got_f = z80_f_from_flags(z.flags);
            if ((got != r || got_f != want || z.memptr != u16(x + 1)) && ++failures <= 8)
              ADD_FAILURE() << op.what << " " << x << "+" << y << " carry " << c << ": got " << got << "/" << int(got_f)
                            << ", want " << r << "/" << int(want);
          }
        }
      }
    }
  }
  EXPECT_EQ(failures, 0u);
}

// Cost and R increment of single instructions from a zeroed machine.
struct cost_case {
  const char* what;
  std::vector<u8> code;
  u32 tstates;
  u8 r;
  u16 pc;
};

TEST_F(Z80Test, InstructionCostsAndRefreshCounts) {
  const cost_case cases[] = {
      {"DD 00 (prefix as no-op)", {0xDD, 0x00}, 8, 2, 2},
      {"DD DD 21 nn nn", {0xDD, 0xDD, 0x21, 0x34, 0x12}, 18, 3, 5},
      {"DD 64 (LD IXH,IXH)", {0xDD, 0x64}, 8, 2, 2},
      {"DD CB d 06 (RLC (IX+d))", {0xDD, 0xCB, 0x05, 0x06}, 23, 2, 4},
      {"FD CB d 46 (BIT 0,(IY+d))", {0xFD, 0xCB, 0x05, 0x46}, 20, 2, 4},
      {"CB 06 (RLC (HL))", {0xCB, 0x06}, 15, 2, 2},
      {"CB 46 (BIT 0,(HL))", {0xCB, 0x46}, 12, 2, 2},
      {"DD 46 d (LD B,(IX+d))", {0xDD, 0x46, 0x01}, 19, 2, 3},
      {"DD 34 d (INC (IX+d))", {0xDD, 0x34, 0x01}, 23, 2, 3},
      {"DD ED 44 (NEG after a void prefix)", {0xDD, 0xED, 0x44}, 12, 3, 3},
      {"CALL NZ taken", {0xC4, 0x00, 0x10}, 17, 1, 0x1000},
      {"RET Z not taken", {0xC8}, 5, 1, 1},
      {"DJNZ taken", {0x10, 0xFE}, 13, 1, 0},
  };
  for (const cost_case& c : cases) {
    SetUp();
    z.flags = 0;  // NZ, NC
    z.b = 2;
    for (size_t i = 0; i < c.code.size(); ++i) bus.mem[i] = c.code[i];
    EXPECT_EQ(step(), c.tstates) << c.what;
    EXPECT_EQ(z.r, c.r) << c.what;
    EXPECT_EQ(z.pc, c.pc) << c.what;
  }
}

TEST_F(Z80Test, DdPrefixRunsNonIndexOpcodesUnchanged) {
  load(0, {0xDD, 0xDD, 0x21, 0x34, 0x12, 0xDD, 0x64});
  z.h = 0x11;
  z.l = 0x22;
  step();
  EXPECT_EQ(z.ix, 0x1234);
  EXPECT_EQ(z.h, 0x11);
  const z80_state before = z;
  step();  // DD 64 changes nothing but PC, R and the T-states
  EXPECT_EQ(z.ix, before.ix);
  EXPECT_EQ(z.flags, before.flags);
  EXPECT_EQ(z.h, 0x11);
}

TEST_F(Z80Test, IndexedBitOperationsWriteMemoryAndRegisters) {
  z.ix = 0x27FB;  // IX + 5 = 0x2800: bit 13 set, bit 11 set
  bus.mem[0x2800] = 0x81;
  z.b = 0x55;
  load(0, {0xDD, 0xCB, 0x05, 0x06,    // RLC (IX+5): memory only
           0xDD, 0xCB, 0x05, 0x00,    // RLC (IX+5),B: memory and B
           0xDD, 0xCB, 0x05, 0x46});  // BIT 0,(IX+5)
  step();
  EXPECT_EQ(bus.mem[0x2800], 0x03);
  EXPECT_EQ(z.b, 0x55);
  EXPECT_EQ(z.memptr, 0x2800);
  step();
  EXPECT_EQ(bus.mem[0x2800], 0x06);
  EXPECT_EQ(z.b, 0x06);
  z.flags = 0;
  step();
  // Bit 0 of 0x06 is clear: Z and P/V set, H set; Y and X from 0x28.
  EXPECT_EQ(z.flags, Z80_FLAG_Z | Z80_FLAG_PV | Z80_FLAG_H | Z80_FLAG_Y | Z80_FLAG_X);
  z.ix = 0x0000;
  bus.mem[5] = 0x06;
  z.pc = 8;
  z.flags = 0;
  step();  // now the address 0x0005 has neither bit 13 nor bit 11
  EXPECT_EQ(z.flags, Z80_FLAG_Z | Z80_FLAG_PV | Z80_FLAG_H);
}

TEST_F(Z80Test, BlockRepeatsCostFiveMorePerRepeat) {
  // LDIR with BC = 3.
  load(0x100, {0xED, 0xB0});
  z.pc = 0x100;
  z.h = 0x20, z.l = 0x00;
  z.d = 0x30, z.e = 0x00;
  z.b = 0, z.c = 3;
  load(0x2000, {1, 2, 3});
  const u32 expect[] = {21, 21, 16};
  for (u32 t : expect) EXPECT_EQ(step(), t);
  EXPECT_EQ(z.pc, 0x102);
  EXPECT_EQ(bus.mem[0x3000] + bus.mem[0x3001] + bus.mem[0x3002], 6);
  EXPECT_EQ(z.b | z.c, 0);

  // OTDR with B = 2: the port sees the bytes at HL, HL-1.
  SetUp();
  load(0x100, {0xED, 0xBB});
  z.pc = 0x100;
  z.b = 2;
  z.c = 0x7F;
  z.h = 0x20, z.l = 0x01;
  load(0x2000, {0xA0, 0xA1});
  EXPECT_EQ(step(), 21u);
  EXPECT_EQ(z.pc, 0x100);
  EXPECT_EQ(step(), 16u);
  EXPECT_EQ(z.pc, 0x102);
  ASSERT_EQ(bus.port_writes.size(), 2u);
  EXPECT_EQ(bus.port_writes[0], std::make_pair(u8{0x7F}, u8{0xA1}));
  EXPECT_EQ(bus.port_writes[1], std::make_pair(u8{0x7F}, u8{0xA0}));
  EXPECT_TRUE(z.flags & Z80_FLAG_Z);
  EXPECT_EQ(z.memptr, 0x007F - 2);  // B x 256 + C - 2 with B = 0
}

TEST_F(Z80Test, UndefinedEdOpcodesReportAndCostEight) {
  load(0, {0xED, 0x77, 0xED, 0x00, 0xED, 0x4E});
  z.im = 2;
  testing::internal::CaptureStderr();
  EXPECT_EQ(step(), 8u);
  EXPECT_EQ(step(), 8u);
  EXPECT_EQ(step(), 8u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "unknown ED opcode: 77\nunknown ED opcode: 00\nunknown ED opcode: 4E\n");
  EXPECT_EQ(z.im, 2);
  EXPECT_EQ(z.r, 6);
}

TEST_F(Z80Test, LdRaThenLdArCountsSevenBitsOfR) {
  load(0, {0x3E, 0x7F, 0xED, 0x4F, 0xED, 0x5F});  // LD A,7Fh; LD R,A; LD A,R
  step();
  step();
  EXPECT_EQ(z.r, 0x7F);
  step();
  EXPECT_EQ(z.a, 0x01);
  EXPECT_EQ(z.r, 0x01);
  // LD R,A writes all eight bits; bit 7 then stays through the counting.
  load(6, {0x3E, 0xFF, 0xED, 0x4F, 0xED, 0x5F});
  step();
  step();
  step();
  EXPECT_EQ(z.a, 0x81);
}

TEST_F(Z80Test, MemptrOfImmediatePortForms) {
  // n = 0xFF sets bit 8 of MEMPTR instead of carrying into A's byte.
  load(0, {0xDB, 0xFF, 0xD3, 0xFF, 0xDB, 0x10});
  z.a = 0x13;
  bus.port_value = 0x34;
  step();
  EXPECT_EQ(z.memptr, 0x1300);  // 0x1300 | 0x100, not 0x13FF + 1
  EXPECT_EQ(z.a, 0x34);
  step();
  EXPECT_EQ(z.memptr, 0x3500);  // 0x3400 | 0x100
  step();
  EXPECT_EQ(z.memptr, 0x3411);
}

TEST_F(Z80Test, CpirStopAddsOneMoreToMemptr) {
  load(0x100, {0xED, 0xB1});
  z.pc = 0x100;
  z.a = 0x42;
  z.h = 0x20, z.l = 0x00;
  z.b = 0, z.c = 5;
  load(0x2000, {0x00, 0x42});
  z.memptr = 0x1000;
  step();  // no match: repeats
  EXPECT_EQ(z.pc, 0x100);
  EXPECT_EQ(z.memptr, 0x101);
  step();  // match: stops
  EXPECT_EQ(z.pc, 0x102);
  EXPECT_EQ(z.memptr, 0x103);
  EXPECT_TRUE(z.flags & Z80_FLAG_Z);
  EXPECT_EQ(z.c, 3);
}

TEST_F(Z80Test, RetiLeavesIff1AndRetnCopiesIff2) {
  load(0, {0xED, 0x4D, 0xED, 0x45});
  bus.mem[0x8000] = 0x02;
  bus.mem[0x8001] = 0x00;
  bus.mem[0x7FFE] = 0x34;
  bus.mem[0x7FFF] = 0x12;
  z.sp = 0x8000;
  z.state = Z80_IFF2;
  step();  // RETI
  EXPECT_EQ(z.pc, 0x0002);
  EXPECT_EQ(z.state & Z80_IFF1, 0);
  z.sp = 0x7FFE;
  step();  // RETN
  EXPECT_EQ(z.pc, 0x1234);
  EXPECT_EQ(z.memptr, 0x1234);
  EXPECT_TRUE(z.state & Z80_IFF1);
}

// ---- The console's slice loop --------------------------------------------------

// A program over the console's Z80 map: RAM through its $2000 mirror, the
// bank register, YM status and a banked 68000 read (callbacks), then EI and
// HALT with an IM 1 handler that writes RAM and returns.
constexpr u8 CONSOLE_PROGRAM[] = {
    0xF3,              // 0000 DI
    0x21, 0x00, 0x3F,  // 0001 LD HL,$3F00      (mirror of $1F00)
    0x36, 0x5A,        // 0004 LD (HL),$5A
    0x3A, 0x00, 0x1F,  // 0006 LD A,($1F00)
    0x32, 0x00, 0x60,  // 0009 LD ($6000),A     bank register
    0x3A, 0x00, 0x40,  // 000C LD A,($4000)     YM status
    0x3A, 0x00, 0x80,  // 000F LD A,($8000)     banked 68000 read
    0x32, 0x01, 0x1F,  // 0012 LD ($1F01),A
    0x34,              // 0015 INC (HL)
    0x00,              // 0016 NOP
    0xFB,              // 0017 EI
    0x00,              // 0018 NOP
    0x76,              // 0019 HALT
    0x18, 0xFE,        // 001A JR $
};
constexpr u8 CONSOLE_HANDLER[] = {
    0x3E, 0x77,        // 0038 LD A,$77
    0x32, 0x02, 0x1F,  // 003A LD ($1F02),A
    0xFB,              // 003D EI
    0xED, 0x4D,        // 003E RETI
};

// Sound-chip writes from every kind of access, each to be stamped at the
// start of its own step: a store, an OUT through B x 256 + n, OTIR's repeats
// (ports $0311, $0211, $0111: Z80 RAM through the port map), DD and ED forms,
// and, after EI, the interrupt's push onto a stack in the YM2612's range.
constexpr u8 STAMP_PROGRAM[] = {
    0x3E, 0x9F,              // 0000 LD A,$9F
    0x32, 0x11, 0x7F,        // 0002 LD ($7F11),A    PSG
    0x06, 0x7F,              // 0005 LD B,$7F
    0xD3, 0x11,              // 0007 OUT ($11),A     PSG through $7F11
    0x0E, 0x11,              // 0009 LD C,$11
    0xED, 0x79,              // 000B OUT (C),A       PSG
    0x21, 0x00, 0x10,        // 000D LD HL,$1000
    0x06, 0x03,              // 0010 LD B,3
    0xED, 0xB3,              // 0012 OTIR
    0xDD, 0x21, 0x11, 0x7F,  // 0014 LD IX,$7F11
    0xDD, 0x77, 0x00,        // 0018 LD (IX+0),A     PSG
    0xED, 0x78,              // 001B IN A,(C)        port $0011: Z80 RAM
    0x31, 0x04, 0x40,        // 001D LD SP,$4004
    0xFB,                    // 0020 EI
    0x00,                    // 0021 NOP             the interrupt pushes PC to $4003/$4002
    0x18, 0xFE,              // 0022 JR $
};
constexpr u8 STAMP_HANDLER[] = {0x18, 0xFE};  // 0038 JR $

// DD and FD before opcodes that have no index form (wasted prefixes, which
// leave the opcode unprefixed) making sound writes, round and round.
constexpr u8 WASTED_PREFIX_PROGRAM[] = {
    0x3E, 0x9F,              // 0000 LD A,$9F
    0x06, 0x7F,              // 0002 LD B,$7F
    0xDD, 0x32, 0x11, 0x7F,  // 0004 LD ($7F11),A   PSG
    0xFD, 0xD3, 0x11,        // 0008 OUT ($11),A    PSG through $7F11
    0xDD, 0x00,              // 000B NOP
    0x18, 0xF5,              // 000D JR $0004
};

// NOP slides through a cleared RAM: from $0F80 into the three $A5 bytes at
// $1000 (AND L) and on; and from $3F00, the mirror of $1F00, into the
// YM2612's range at $4000, whose status bytes run as opcodes through the
// callbacks. Their handlers at $0038 are NOPs too.
constexpr u8 SLIDE_RAM_PROGRAM[] = {0xC3, 0x80, 0x0F};     // 0000 JP $0F80
constexpr u8 SLIDE_MIRROR_PROGRAM[] = {0xC3, 0x00, 0x3F};  // 0000 JP $3F00
constexpr u8 SLIDE_HANDLER[] = {0x00};

// Delay loops (DEC rr; LD A,r; OR r; JR NZ back) on each pair and in both
// orders, several slices long, one of a single turn and two near misses that
// test one byte of the counter (LD A,B / OR B, LD A,C / OR C); PSG writes
// after them see the clock and R.
constexpr u8 DELAY_PROGRAM[] = {
    0x01, 0x23, 0x00,  // 0000 LD BC,$0023    35 turns
    0x0B,              // 0003 DEC BC
    0x78,              // 0004 LD A,B
    0xB1,              // 0005 OR C
    0x20, 0xFB,        // 0006 JR NZ,$0003
    0x32, 0x11, 0x7F,  // 0008 LD ($7F11),A   PSG
    0x11, 0x02, 0x01,  // 000B LD DE,$0102    258 turns
    0x1B,              // 000E DEC DE
    0x7B,              // 000F LD A,E
    0xB2,              // 0010 OR D
    0x20, 0xFB,        // 0011 JR NZ,$000E
    0x32, 0x11, 0x7F,  // 0013 LD ($7F11),A
    0x21, 0x01, 0x00,  // 0016 LD HL,$0001    one turn
    0x2B,              // 0019 DEC HL
    0x7C,              // 001A LD A,H
    0xB5,              // 001B OR L
    0x20, 0xFB,        // 001C JR NZ,$0019
    0x01, 0x40, 0x01,  // 001E LD BC,$0140    OR B: ends when B is 0
    0x0B,              // 0021 DEC BC
    0x78,              // 0022 LD A,B
    0xB0,              // 0023 OR B
    0x20, 0xFB,        // 0024 JR NZ,$0021
    0x01, 0x40, 0x01,  // 0026 LD BC,$0140    OR C after LD A,C: ends when C is 0
    0x0B,              // 0029 DEC BC
    0x79,              // 002A LD A,C
    0xB1,              // 002B OR C
    0x20, 0xFB,        // 002C JR NZ,$0029
    0xED, 0x5F,        // 002E LD A,R
    0x32, 0x11, 0x7F,  // 0030 LD ($7F11),A
    0x18, 0xCB,        // 0033 JR $0000
};
constexpr u8 DELAY_HANDLER[] = {0xFB, 0xED, 0x4D};  // 0038 EI; RETI
// A delay loop in the last bytes of the mirror ($3FFB-$3FFF, RAM $1FFB),
// which then runs on into the YM2612's range.
constexpr u8 DELAY_TOP_PROGRAM[] = {
    0x11, 0x00, 0x01,  // 0000 LD DE,$0100
    0xC3, 0xFB, 0x3F,  // 0003 JP $3FFB
};
constexpr u8 DELAY_TOP[] = {0x1B, 0x7A, 0xB3, 0x20, 0xFB};  // DEC DE; LD A,D; OR E; JR NZ,$3FFB

// Other waits in RAM: DJNZ $ over 5 turns and over 256 (B = 0), a delay loop
// closed by JP NZ, then JR $ until the slices end; PSG writes after each
// see the clock and R.
constexpr u8 WAIT_PROGRAM[] = {
    0x06, 0x05,        // 0000 LD B,5
    0x10, 0xFE,        // 0002 DJNZ $
    0x32, 0x11, 0x7F,  // 0004 LD ($7F11),A
    0x06, 0x00,        // 0007 LD B,0       256 turns
    0x10, 0xFE,        // 0009 DJNZ $
    0x32, 0x11, 0x7F,  // 000B LD ($7F11),A
    0x11, 0x03, 0x01,  // 000E LD DE,$0103  259 turns
    0x1B,              // 0011 DEC DE
    0x7B,              // 0012 LD A,E
    0xB2,              // 0013 OR D
    0xC2, 0x11, 0x00,  // 0014 JP NZ,$0011
    0xED, 0x5F,        // 0017 LD A,R
    0x32, 0x11, 0x7F,  // 0019 LD ($7F11),A
    0x18, 0xFE,        // 001C JR $
};
// JR $ and JP $, each left only by an interrupt whose handler returns two
// bytes further on (past JR $; onto the high byte, a NOP, of JP $).
constexpr u8 SPIN_PROGRAM[] = {
    0x18, 0xFE,        // 0000 JR $
    0xED, 0x5F,        // 0002 LD A,R
    0x32, 0x11, 0x7F,  // 0004 LD ($7F11),A
    0xC3, 0x07, 0x00,  // 0007 JP $
    0x32, 0x11, 0x7F,  // 000A LD ($7F11),A
    0x18, 0xF1,        // 000D JR $0000
};
constexpr u8 SPIN_HANDLER[] = {0xE1, 0x23, 0x23, 0xE5, 0xFB, 0xED, 0x4D};  // POP HL; INC HL x2; PUSH HL; EI; RETI
// Polls of a flag in RAM that the interrupt handler sets, each clearing it
// and writing the PSG when it finds it set: a plain one, then one whose
// turns take one of two lengths by R (which the turns must not be taken
// for repeats of each other). The handler leaves interrupts off, so after
// the first interrupt the second poll goes on for ever.
constexpr u8 POLL_PROGRAM[] = {
    0x3A, 0x00, 0x1F,  // 0000 LD A,($1F00)
    0xB7,              // 0003 OR A
    0x28, 0xFA,        // 0004 JR Z,$0000
    0xAF,              // 0006 XOR A
    0x32, 0x00, 0x1F,  // 0007 LD ($1F00),A
    0x32, 0x11, 0x7F,  // 000A LD ($7F11),A
    0xED, 0x5F,        // 000D LD A,R
    0xE6, 0x01,        // 000F AND 1
    0x28, 0x02,        // 0011 JR Z,$0015
    0x00, 0x00,        // 0013 NOP; NOP
    0x3A, 0x00, 0x1F,  // 0015 LD A,($1F00)
    0xB7,              // 0018 OR A
    0x28, 0xF2,        // 0019 JR Z,$000D
    0x18, 0xE3,        // 001B JR $0000
};
constexpr u8 POLL_HANDLER[] = {0xF5, 0x3E, 0x01, 0x32, 0x00, 0x1F, 0xF1, 0xED, 0x4D};  // the flag set; RETI

// DJNZ $ in the last bytes of the mirror ($3FFD), which then runs on into
// the YM2612's range.
constexpr u8 DJNZ_TOP_PROGRAM[] = {
    0x06, 0x30,        // 0000 LD B,$30
    0xC3, 0xFD, 0x3F,  // 0002 JP $3FFD
};
constexpr u8 DJNZ_TOP[] = {0x10, 0xFE, 0x00};  // DJNZ $; NOP

// Loops of other forms, at the top of RAM ($1F99-$1FFF, which the program
// at $0000 jumps to), each followed by a PSG write that shows the clock and
// A or R: DJNZ over a body that reads RAM, DJNZ over a body that reads B,
// DEC C closed by JR NZ, INC E counting up to 0 closed by JP NZ, a counter
// in RAM, a pair counting up, a count whose turns read the YM2612's status
// (callbacks), one whose turns carry C from one to the next (ADC), a poll
// of RAM entered at its branch with Z set while its flag is set, and a poll
// of RAM that never ends.
constexpr u8 LOOP_FORMS_PROGRAM[] = {0xC3, 0x99, 0x1F};  // 0000 JP $1F99
constexpr u8 LOOP_FORMS[] = {
    0x06, 0x30,        // 1F99 LD B,$30
    0x00,              // 1F9B NOP
    0x7E,              // 1F9C LD A,(HL)
    0x10, 0xFC,        // 1F9D DJNZ $1F9B
    0x32, 0x11, 0x7F,  // 1F9F LD ($7F11),A
    0x06, 0x20,        // 1FA2 LD B,$20
    0x78,              // 1FA4 LD A,B
    0x81,              // 1FA5 ADD A,C
    0x10, 0xFC,        // 1FA6 DJNZ $1FA4
    0x32, 0x11, 0x7F,  // 1FA8 LD ($7F11),A
    0x0E, 0x40,        // 1FAB LD C,$40
    0x0D,              // 1FAD DEC C
    0x20, 0xFD,        // 1FAE JR NZ,$1FAD
    0xED, 0x5F,        // 1FB0 LD A,R
    0x32, 0x11, 0x7F,  // 1FB2 LD ($7F11),A
    0x1E, 0xF0,        // 1FB5 LD E,$F0
    0x1C,              // 1FB7 INC E
    0xC2, 0xB7, 0x1F,  // 1FB8 JP NZ,$1FB7
    0x21, 0x00, 0x1F,  // 1FBB LD HL,$1F00
    0x36, 0x50,        // 1FBE LD (HL),$50
    0x35,              // 1FC0 DEC (HL)
    0x20, 0xFD,        // 1FC1 JR NZ,$1FC0
    0x21, 0xF0, 0xFF,  // 1FC3 LD HL,$FFF0
    0x23,              // 1FC6 INC HL
    0x7D,              // 1FC7 LD A,L
    0xB4,              // 1FC8 OR H
    0x20, 0xFB,        // 1FC9 JR NZ,$1FC6
    0xED, 0x5F,        // 1FCB LD A,R
    0x32, 0x11, 0x7F,  // 1FCD LD ($7F11),A
    0x21, 0x00, 0x40,  // 1FD0 LD HL,$4000
    0x0E, 0x10,        // 1FD3 LD C,$10
    0x7E,              // 1FD5 LD A,(HL)
    0x0D,              // 1FD6 DEC C
    0x20, 0xFC,        // 1FD7 JR NZ,$1FD5
    0x0E, 0x30,        // 1FD9 LD C,$30
    0xCE, 0x00,        // 1FDB ADC A,0
    0x0D,              // 1FDD DEC C
    0x20, 0xFB,        // 1FDE JR NZ,$1FDB
    0x32, 0x11, 0x7F,  // 1FE0 LD ($7F11),A
    0x3E, 0x01,        // 1FE3 LD A,1
    0x32, 0x02, 0x1F,  // 1FE5 LD ($1F02),A
    0xAF,              // 1FE8 XOR A
    0x18, 0x04,        // 1FE9 JR $1FEF
    0x3A, 0x02, 0x1F,  // 1FEB LD A,($1F02)
    0xB7,              // 1FEE OR A
    0x28, 0xFA,        // 1FEF JR Z,$1FEB
    0xED, 0x5F,        // 1FF1 LD A,R
    0x32, 0x11, 0x7F,  // 1FF3 LD ($7F11),A
    0x3A, 0x01, 0x1F,  // 1FF6 LD A,($1F01)
    0xE6, 0x80,        // 1FF9 AND $80
    0x28, 0xF9,        // 1FFB JR Z,$1FF6
    0xC3, 0x00, 0x00,  // 1FFD JP 0
};

// An access the Z80 made through its callbacks (Z80 RAM answered inline by
// the console's loop is left out), with the clock the bus saw.
struct access {
  char kind;  // 'r' 'w' memory, 'i' 'o' port
  u16 address;
  u8 value;
  u32 clock;
  bool operator==(const access&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const access& a) {
    return os << a.kind << " $" << std::hex << a.address << " = " << int(a.value) << std::dec << " at " << a.clock;
  }
};
std::vector<access> accesses;

// Logs an access and passes its value on.
u8 note_access(char kind, u16 address, u8 value) {
  accesses.push_back({kind, address, value, machine_z80_offset});
  return value;
}
u8 log_access(char kind, u16 address, u8 value) {
  const bool port = kind == 'i' || kind == 'o';
  return port || address >= 0x4000 ? note_access(kind, address, value) : value;
}
u8 logged_read(void* user, u16 a) { return log_access('r', a, machine_z80_read(user, a)); }
void logged_write(void* user, u16 a, u8 v) { machine_z80_write(user, a, log_access('w', a, v)); }
u8 logged_in(z80_state* z, u8 port) { return log_access('i', port, machine_z80_port_in(z, port)); }
void logged_out(z80_state* z, u8 port, u8 v) { machine_z80_port_out(z, port, log_access('o', port, v)); }

struct console_program {
  const u8* code;
  u32 size;
  const u8* handler;
  u32 handler_size;
  const u8* top = nullptr;  // placed at the end of Z80 RAM
  u32 top_size = 0;
  const u8* far = nullptr;  // placed at the end of the address space (own_memory only)
  u32 far_size = 0;
};
constexpr console_program CONSOLE{CONSOLE_PROGRAM, sizeof CONSOLE_PROGRAM, CONSOLE_HANDLER, sizeof CONSOLE_HANDLER};
constexpr console_program STAMPS{STAMP_PROGRAM, sizeof STAMP_PROGRAM, STAMP_HANDLER, sizeof STAMP_HANDLER};
constexpr console_program WASTED_PREFIXES{WASTED_PREFIX_PROGRAM, sizeof WASTED_PREFIX_PROGRAM, STAMP_HANDLER,
                                          sizeof STAMP_HANDLER};
constexpr console_program SLIDE_RAM{SLIDE_RAM_PROGRAM, sizeof SLIDE_RAM_PROGRAM, SLIDE_HANDLER, sizeof SLIDE_HANDLER};
constexpr console_program SLIDE_MIRROR{SLIDE_MIRROR_PROGRAM, sizeof SLIDE_MIRROR_PROGRAM, SLIDE_HANDLER,
                                       sizeof SLIDE_HANDLER};
constexpr console_program DELAY{DELAY_PROGRAM, sizeof DELAY_PROGRAM, DELAY_HANDLER, sizeof DELAY_HANDLER};
constexpr console_program DELAY_AT_TOP{DELAY_TOP_PROGRAM, sizeof DELAY_TOP_PROGRAM, SLIDE_HANDLER, sizeof SLIDE_HANDLER,
                                       DELAY_TOP,         sizeof DELAY_TOP};

constexpr console_program WAITS{WAIT_PROGRAM, sizeof WAIT_PROGRAM, DELAY_HANDLER, sizeof DELAY_HANDLER};
constexpr console_program SPINS{SPIN_PROGRAM, sizeof SPIN_PROGRAM, SPIN_HANDLER, sizeof SPIN_HANDLER};
constexpr console_program POLLS{POLL_PROGRAM, sizeof POLL_PROGRAM, POLL_HANDLER, sizeof POLL_HANDLER};
constexpr console_program DJNZ_AT_TOP{DJNZ_TOP_PROGRAM, sizeof DJNZ_TOP_PROGRAM, SLIDE_HANDLER, sizeof SLIDE_HANDLER,
                                      DJNZ_TOP,         sizeof DJNZ_TOP};
constexpr console_program LOOPS{LOOP_FORMS_PROGRAM, sizeof LOOP_FORMS_PROGRAM, DELAY_HANDLER, sizeof DELAY_HANDLER,
                                LOOP_FORMS,         sizeof LOOP_FORMS};

// A RAM region of the test's own in place of the console's: mask + 1 bytes
// repeated up to `end`, and a flat memory of the test's own above it, whose
// accesses are logged (as are ports, whose reads answer the port number
// with B mixed in).
struct own_map {
  const char* name;
  u32 mask;
  u32 end;
};
struct own_memory {
  u8 ram[0x10000];
  u8 above[0x10000];
  const own_map* map;
};
own_memory own;

u8 own_read(void*, u16 a) {
  if (a < own.map->end) return own.ram[a & own.map->mask];
  return note_access('r', a, own.above[a]);
}
void own_write(void*, u16 a, u8 v) {
  if (a < own.map->end) own.ram[a & own.map->mask] = v;
  else own.above[a] = note_access('w', a, v);
}
u8 own_in(z80_state* z, u8 port) { return note_access('i', port, static_cast<u8>(port ^ z->b)); }
void own_out(z80_state*, u8 port, u8 v) { note_access('o', port, v); }

struct console_run {
  z80_state z;
  std::vector<u8> ram;    // the region's bytes
  std::vector<u8> above;  // own_memory's flat memory
  u32 bank;
  std::vector<u32> ends;    // T-state reached at each slice end
  std::vector<u32> clocks;  // the clock the last instruction of each slice saw
  std::vector<access> accesses;
};

// Powers the console on with the program in Z80 RAM and runs `slices`
// slices of 228 T-states, raising the interrupt line after each (as the
// frame loop does at the vertical interrupt). The reference runs the callback
// step one instruction at a time, writing the clock before each; the other
// the console's slice loop. `between`, when given, runs after each slice
// with the slice's number. With `map`, the Z80's memory is own_memory in
// that shape instead of the console's, whose RAM is then all HALTs.
console_run run_console(const console_program& p, u8 initial_state, u32 slices, bool console_loop,
                        void (*between)(u32 slice) = nullptr, const own_map* map = nullptr) {
  machine_init();
  z80_state* z = &machine.z80;
  z80_region ram = bus_z80_region(&machine.bus);
  if (map == nullptr) {
    std::memcpy(machine.bus.z80_ram, p.code, p.size);
    std::memcpy(machine.bus.z80_ram + 0x38, p.handler, p.handler_size);
    if (p.top) std::memcpy(machine.bus.z80_ram + sizeof machine.bus.z80_ram - p.top_size, p.top, p.top_size);
    std::memset(machine.bus.z80_ram + 0x1000, 0xA5, 3);  // what OTIR sends
    z->mem_read = logged_read;
    z->mem_write = logged_write;
    z->port_in = logged_in;
    z->port_out = logged_out;
  } else {
    std::memset(machine.bus.z80_ram, 0x76, sizeof machine.bus.z80_ram);
    std::memset(&own, 0, sizeof own);
    own.map = map;
    const auto place = [](u32 at, const u8* bytes, u32 n) {
      for (u32 i = 0; i < n; ++i) own_write(nullptr, static_cast<u16>(at + i), bytes[i]);
    };
    const u8 otir[3] = {0xA5, 0xA5, 0xA5};
    place(0x1000, otir, 3);
    place(0, p.code, p.size);
    place(0x38, p.handler, p.handler_size);
    if (p.top) place(0x2000 - p.top_size, p.top, p.top_size);
    if (p.far) place(0x10000 - p.far_size, p.far, p.far_size);
    z->mem_read = own_read;
    z->mem_write = own_write;
    z->port_in = own_in;
    z->port_out = own_out;
    ram = {own.ram, map->mask, map->end};
  }
  z->im = 1;
  z->sp = 0x2000;
  z->state |= initial_state;
  accesses.clear();
  console_run out{};
  u32 carry = 0;
  for (u32 i = 0; i < slices; ++i) {
    z->tstates = 0;
    u32 t = carry;
    if (console_loop) {
      t = z80_run_console(z, &ram, t, MACHINE_Z80_SLICE, &machine_z80_offset, MACHINE_Z80_CLOCK_DIV);
    } else {
      u32 prev = 0;
      while (t < MACHINE_Z80_SLICE) {
        machine_z80_offset = t * MACHINE_Z80_CLOCK_DIV;
        z80_step(z);
        t += z->tstates - prev;
        prev = z->tstates;
      }
    }
    out.ends.push_back(t);
    out.clocks.push_back(machine_z80_offset);
    carry = t - MACHINE_Z80_SLICE;
    z->state |= Z80_INT_PENDING;
    if (between != nullptr) between(i);
  }
  out.z = *z;
  if (map == nullptr) {
    out.ram.assign(machine.bus.z80_ram, machine.bus.z80_ram + sizeof machine.bus.z80_ram);
  } else {
    out.ram.assign(own.ram, own.ram + map->mask + 1);
    out.above.assign(own.above, own.above + sizeof own.above);
  }
  out.bank = machine.bus.z80_bank;
  out.accesses = accesses;
  return out;
}

// Each program from each way of starting.
struct start {
  const char* name;
  const console_program* program;
  u8 state;
  u32 slices;
};
const start STARTS[] = {
    {"nothing pending", &CONSOLE, 0, 4},
    {"request latched with interrupts off", &CONSOLE, Z80_INT_PENDING, 4},
    {"request with interrupts on", &CONSOLE, Z80_INT_PENDING | Z80_IFF1 | Z80_IFF2, 4},
    {"NMI pending", &CONSOLE, Z80_NMI_PENDING, 4},
    {"halted, request latched", &CONSOLE, Z80_HALTED | Z80_INT_PENDING, 4},
    {"halted, nothing pending", &CONSOLE, Z80_HALTED, 4},
    {"sound writes of every kind", &STAMPS, Z80_INT_PENDING, 4},
    {"sound writes after wasted prefixes", &WASTED_PREFIXES, Z80_INT_PENDING, 12},
    {"NOP slide into other opcodes", &SLIDE_RAM, Z80_INT_PENDING, 12},
    {"NOP slide, interrupts on", &SLIDE_RAM, Z80_INT_PENDING | Z80_IFF1 | Z80_IFF2, 12},
    {"NOP slide through the mirror into the YM2612", &SLIDE_MIRROR, Z80_INT_PENDING, 12},
    {"delay loops", &DELAY, 0, 60},
    {"delay loops, request latched with interrupts off", &DELAY, Z80_INT_PENDING, 60},
    {"delay loops, an interrupt every slice", &DELAY, Z80_INT_PENDING | Z80_IFF1 | Z80_IFF2, 60},
    {"delay loop at the top of the mirror", &DELAY_AT_TOP, 0, 40},
    {"DJNZ $, JP NZ delay loop, JR $", &WAITS, 0, 60},
    {"DJNZ $, JP NZ delay loop, JR $, an interrupt every slice", &WAITS, Z80_INT_PENDING | Z80_IFF1 | Z80_IFF2, 60},
    {"JR $ and JP $ for ever", &SPINS, 0, 12},
    {"JR $ and JP $ left by interrupts", &SPINS, Z80_INT_PENDING | Z80_IFF1 | Z80_IFF2, 40},
    {"DJNZ $ at the top of the mirror", &DJNZ_AT_TOP, 0, 12},
    {"polls of RAM for ever", &POLLS, 0, 12},
    {"polls of RAM, request latched with interrupts off", &POLLS, Z80_INT_PENDING, 12},
    {"a poll of RAM ended by an interrupt, then one whose turns follow R", &POLLS,
     Z80_INT_PENDING | Z80_IFF1 | Z80_IFF2, 12},
    {"loops of other forms", &LOOPS, 0, 200},
    {"loops of other forms, request latched with interrupts off", &LOOPS, Z80_INT_PENDING, 200},
    {"loops of other forms, an interrupt every slice", &LOOPS, Z80_INT_PENDING | Z80_IFF1 | Z80_IFF2, 400},
};

// The slice loop against the callback step from one start, with its wait
// shortcuts and without them.
void expect_slice_loop_matches(const start& s, const own_map* map = nullptr) {
  for (int shortcuts : {1, 0}) {
    SCOPED_TRACE(std::string(s.name) + (shortcuts ? "" : ", wait shortcuts off"));
    const console_run ref = run_console(*s.program, s.state, s.slices, false, nullptr, map);
    z80_wait_set_shortcuts(shortcuts);
    const console_run got = run_console(*s.program, s.state, s.slices, true, nullptr, map);
    z80_wait_set_shortcuts(1);
    EXPECT_EQ(std::memcmp(&got.z, &ref.z, sizeof ref.z), 0);
    EXPECT_EQ(got.z.pc, ref.z.pc);
    EXPECT_EQ(got.z.r, ref.z.r);
    EXPECT_EQ(got.z.state, ref.z.state);
    EXPECT_EQ(got.ram, ref.ram);
    EXPECT_EQ(got.above, ref.above);
    EXPECT_EQ(got.bank, ref.bank);
    EXPECT_EQ(got.ends, ref.ends);
    EXPECT_EQ(got.clocks, ref.clocks);
    EXPECT_EQ(got.accesses, ref.accesses);
  }
}

TEST(Z80Console, SliceLoopMatchesTheCallbackStep) {
  ASSERT_TRUE(z80_wait_shortcuts());
  for (const start& s : STARTS) expect_slice_loop_matches(s);
  // The programs did what they say: RAM through the mirror, the handler ran;
  // each sound write reached the bus at its own instruction's start.
  const console_run run = run_console(CONSOLE, Z80_INT_PENDING, 4, true);
  EXPECT_EQ(run.ram[0x1F00], 0x5B);  // $5A stored through $3F00, then INC (HL)
  EXPECT_EQ(run.ram[0x1F02], 0x77);
  const console_run stamps = run_console(STAMPS, Z80_INT_PENDING, 4, true);
  const std::vector<access> want = {
      // clang-format off
      {'w', 0x7F11, 0x9F, 7 * 15},                 // LD ($7F11),A after LD A,n (7)
      {'o', 0x11, 0x9F, 27 * 15},                  // OUT ($11),A after 13 + 7
      {'o', 0x11, 0x9F, 45 * 15},                  // OUT (C),A after 11 + 7
      {'o', 0x11, 0xA5, 74 * 15},                  // OTIR: 12 + 10 + 7
      {'o', 0x11, 0xA5, 95 * 15},                  //   + 21
      {'o', 0x11, 0xA5, 116 * 15},                 //   + 21
      {'w', 0x7F11, 0x9F, 146 * 15},               // LD (IX+0),A after 16 + 14
      {'i', 0x11, 0x03, 165 * 15},                 // IN A,(C) after 19 (B = 0: RAM at $0011)
      {'w', 0x4002, 0x22, 191 * 15},               // the interrupt after NOP: 12 + 10 + 4
      {'w', 0x4003, 0x00, 191 * 15},
      // clang-format on
  };
  EXPECT_EQ(stamps.accesses, want);
}

// The slice loop on a region of the test's own, of other sizes and ends,
// with the console's RAM all HALTs: it reads and writes only the memory it
// is handed and goes where the callback step over that memory goes. One
// more program runs over the end of the address space, LD BC,nn at $FFFF
// taking its operand from $0000 and $0001.
constexpr u8 WRAP_PROGRAM[] = {
    0x00, 0x00,        // 0000 NOP; NOP   (the operand of LD BC,nn at $FFFF)
    0xC3, 0xFF, 0xFF,  // 0002 JP $FFFF
};
constexpr u8 WRAP_FAR[] = {0x01};  // FFFF LD BC,nn
constexpr console_program WRAP{WRAP_PROGRAM, sizeof WRAP_PROGRAM, SLIDE_HANDLER, sizeof SLIDE_HANDLER, nullptr, 0,
                               WRAP_FAR,     sizeof WRAP_FAR};

TEST(Z80Console, SliceLoopRunsOnTheRegionItIsHanded) {
  const own_map maps[] = {
      {"8 KiB twice up to $4000", 0x1FFF, 0x4000},
      {"8 KiB once", 0x1FFF, 0x2000},
      {"8 KiB four times up to $8000", 0x1FFF, 0x8000},
      {"16 KiB once", 0x3FFF, 0x4000},
      {"the whole 64 KiB", 0xFFFF, 0x10000},
      {"1 KiB sixteen times up to $4000", 0x3FF, 0x4000},
      {"the whole 64 KiB up to $3F05, inside a run of eight zeros", 0xFFFF, 0x3F05},
  };
  const start wraps[] = {
      {"over the end of the address space", &WRAP, 0, 8},
      {"over the end of the address space, an interrupt every slice", &WRAP, Z80_INT_PENDING | Z80_IFF1 | Z80_IFF2, 8},
  };
  ASSERT_TRUE(z80_wait_shortcuts());
  for (const own_map& m : maps) {
    SCOPED_TRACE(m.name);
    for (const start& s : STARTS) expect_slice_loop_matches(s, &m);
    for (const start& s : wraps) expect_slice_loop_matches(s, &m);
    const u8* console_ram = machine.bus.z80_ram;
    EXPECT_EQ(std::count(console_ram, console_ram + sizeof machine.bus.z80_ram, 0x76), 0x2000);
  }
}

// DJNZ $ from each count of B up to 47 and from 0 (256 turns), so that slices
// start on it at every count near its end, and JR $ after it.
TEST(Z80Console, DjnzWaitFromEveryCountAcrossSlices) {
  ASSERT_TRUE(z80_wait_shortcuts());
  for (u32 n = 0; n < 48; ++n) {
    SCOPED_TRACE("B = " + std::to_string(n));
    const u8 program[] = {
        0x06, static_cast<u8>(n),  // 0000 LD B,n
        0x10, 0xFE,                // 0002 DJNZ $
        0x32, 0x11,
        0x7F,        // 0004 LD ($7F11),A
        0x18, 0xFE,  // 0007 JR $
    };
    const console_program p{program, sizeof program, SLIDE_HANDLER, sizeof SLIDE_HANDLER};
    const console_run ref = run_console(p, 0, 16, false);
    const console_run got = run_console(p, 0, 16, true);
    EXPECT_EQ(std::memcmp(&got.z, &ref.z, sizeof ref.z), 0);
    EXPECT_EQ(got.ends, ref.ends);
    EXPECT_EQ(got.clocks, ref.clocks);
    EXPECT_EQ(got.accesses, ref.accesses);
  }
}

// A slice that starts inside a delay loop takes up the loop where the last
// one left it only as the loop and the registers now are: each change below,
// made between two slices (at four slices in a row, so at each step of a
// turn), leaves the slice loop where the callback step goes.
u32 edit_slice = 0;
void (*edit)() = nullptr;
void edit_between(u32 slice) {
  if (slice == edit_slice) edit();
}

TEST(Z80Console, DelayLoopTakenUpAfterChangesBetweenSlices) {
  struct change {
    const char* name;
    const console_program* program;
    u32 first_slice;
    void (*apply)();
  };
  // DELAY's loop on DE runs at $000E from slice 4 on, WAITS' JP NZ loop at
  // $0011 from slice 3 on.
  const change changes[] = {
      {"nothing", &DELAY, 6, [] {}},
      {"OR D replaced by OR E", &DELAY, 6, [] { machine.bus.z80_ram[0x10] = 0xB3; }},
      {"JR NZ retargeted onto LD A,E", &DELAY, 6, [] { machine.bus.z80_ram[0x12] = 0xFC; }},
      {"the counter at its last turn", &DELAY, 6,
       [] {
         machine.z80.d = 0;
         machine.z80.e = 1;
       }},
      {"the counter at zero", &DELAY, 6,
       [] {
         machine.z80.d = 0;
         machine.z80.e = 0;
       }},
      {"A changed", &DELAY, 6, [] { machine.z80.a ^= 0x40; }},
      {"Z flipped", &DELAY, 6, [] { machine.z80.flags ^= Z80_FLAG_Z; }},
      {"PC moved back to the program's start", &DELAY, 6, [] { machine.z80.pc = 0; }},
      {"nothing, JP NZ loop", &WAITS, 5, [] {}},
      {"JP NZ retargeted", &WAITS, 5, [] { machine.bus.z80_ram[0x15] = 0x12; }},
      {"JP NZ loop, the counter at its last turn", &WAITS, 5,
       [] {
         machine.z80.d = 0;
         machine.z80.e = 1;
       }},
      {"JP NZ loop, Z flipped", &WAITS, 5, [] { machine.z80.flags ^= Z80_FLAG_Z; }},
  };
  ASSERT_TRUE(z80_wait_shortcuts());
  for (const change& c : changes)
    for (u32 k = 0; k < 4; ++k) {
      SCOPED_TRACE(std::string(c.name) + " after slice " + std::to_string(c.first_slice + k));
      edit_slice = c.first_slice + k;
      edit = c.apply;
      const console_run ref = run_console(*c.program, 0, 16, false, edit_between);
      const console_run got = run_console(*c.program, 0, 16, true, edit_between);
      EXPECT_EQ(std::memcmp(&got.z, &ref.z, sizeof ref.z), 0);
      EXPECT_EQ(got.ram, ref.ram);
      EXPECT_EQ(got.ends, ref.ends);
      EXPECT_EQ(got.clocks, ref.clocks);
      EXPECT_EQ(got.accesses, ref.accesses);
    }
}

}  // namespace
