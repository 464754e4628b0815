// The sound-driver interface: driver load and reset pulse, the mailbox
// handshake and the command stubs writing into the ring in Z80 RAM, run
// through the real bus.
#include <gtest/gtest.h>

#include <cstring>

#include "core/glue_peek.h"
#include "core/m68k_regs.h"
#include "tests/support/game_fixture.h"

using namespace game_fixture;

namespace {

u8* z80_ram() { return machine.bus.z80_ram; }

// The bus alone.
struct Sound : GameTest {
  void SetUp() override { begin({.whole_machine = false}); }

  // A caller's JSR: the argument long (when given) and the return address
  // on the 68000 stack, then the stub by address.
  static void call_stub(u32 address, bool with_argument, u32 argument) {
    if (with_argument) {
      m68k_regs.a[7] -= 4;
      glue_poke32(m68k_regs.a[7], argument);
    }
    m68k_regs.a[7] -= 4;
    glue_poke32(m68k_regs.a[7], 0x00123456);
    call_by_address(address);
  }
};

// Cycles of the pieces every stub call runs.
constexpr u32 HEAD = 12 + 16 + 24 + 14 + 12 + 12 + 12 + 20 + 20 + 20 + 10 + 8 + 4 + 16;
constexpr u32 TAIL = 20 + 16 + 28 + 12 + 16;
constexpr u32 RING_BYTE = 14 + 4 + 8 + 8 + 16;  // $000FE8
constexpr u32 MARKER = 18 + 4 + 8;              // $000FDC before it runs into $000FE8

TEST_F(Sound, DriverLoadCopiesTheImageAndClearsTheRest) {
  for (u32 a = 0x117C; a < 0x2A02; ++a) rom_image[a] = static_cast<u8>(a * 7 + 1);
  std::memset(z80_ram(), 0xAA, 0x2000);
  m68k_regs.a[1] = 0x12345678;
  m68k_regs.sr = 0x2004;  // Z set before: the pushed SR keeps the MOVE.L A1 flags
  u32 sp = m68k_regs.a[7];
  u32 clock = cycle_clock;
  call_by_address(0x000F2E);
  for (u32 i = 0; i < 0x1886; ++i) ASSERT_EQ(z80_ram()[i], static_cast<u8>((0x117C + i) * 7 + 1)) << i;
  for (u32 i = 0x1886; i < 0x2000; ++i) ASSERT_EQ(z80_ram()[i], 0) << i;
  EXPECT_EQ(machine.bus.z80_busreq, 1);  // still requested
  EXPECT_EQ(machine.bus.z80_reset_off, 1);
  EXPECT_EQ(m68k_regs.a[1], 0x12345678u);
  EXPECT_EQ(m68k_regs.a[0], 0x2A02u);
  EXPECT_EQ(m68k_regs.d[0] & 0xFFFF, 0xFFFFu);
  EXPECT_EQ(m68k_regs.a[7], sp);
  EXPECT_EQ(m68k_regs.sr, 0x2000);  // N and Z of A1 as pushed
  EXPECT_EQ(unwind_count_main, 0);
  const u32 request = 20 + 20 + 10 + 16;
  EXPECT_EQ(cycle_clock - clock, 12u + 14 + 20 + 20 + request + 18 + 8 + 8 + 4 + 8 + 4 + 12 + 0x1886 * (12 + 10) +
                                     (0x2000 - 0x1886) * (12 + 14 + 10) + 16 + 12 + 16);

  // The reset pulse then releases the bus together with the reset line.
  clock = cycle_clock;
  call_by_address(0x000F6C);
  EXPECT_EQ(machine.bus.z80_busreq, 0);
  EXPECT_EQ(machine.bus.z80_reset_off, 1);
  EXPECT_EQ(machine.bus.z80_reset_pending, 1);
  EXPECT_EQ(m68k_regs.d[0], 0u);
  EXPECT_EQ(m68k_regs.a[7], sp);
  EXPECT_EQ(cycle_clock - clock, 14u + 20 + 20 + 4 + 15 * 18 + 20 + 20 + 16 + 16);
}

TEST_F(Sound, MailboxAnsweredAtOnceWritesTheFlagOnce) {
  z80_ram()[0x1B21] = 0;
  u32 sp = m68k_regs.a[7];
  u64 accesses = bus_access_count;
  u32 clock = cycle_clock;
  m68k_regs.d[0] = 0xABCDEF12;
  call_by_address(0x000EB8);
  EXPECT_EQ(z80_ram()[0x1B20], 1);
  EXPECT_EQ(machine.bus.z80_busreq, 0);
  EXPECT_EQ(m68k_regs.d[0], 0xABCDEF00u);
  EXPECT_EQ(m68k_regs.sr, 0x2000);
  EXPECT_EQ(m68k_regs.a[7], sp);
  // SR push, bus request, one poll, flag, answer, release, SR pop.
  EXPECT_EQ(bus_access_count - accesses, 7u);
  EXPECT_EQ(cycle_clock - clock, 14u + 20 + 20 + 20 + 10 + 20 + 16 + 20 + 4 + 10 + 16 + 16);

  // Clearing the mailbox under a held bus.
  call_by_address(0x000EF6);
  EXPECT_EQ(z80_ram()[0x1B20], 0);
  EXPECT_EQ(machine.bus.z80_busreq, 0);
}

TEST_F(Sound, OneByteCommandWrapsTheRing) {
  z80_ram()[0x0036] = 63;
  m68k_regs.d[1] = 0x11112222;
  m68k_regs.a[1] = 0x33334444;
  m68k_regs.a[6] = 0x55556666;
  m68k_regs.d[0] = 0;
  m68k_regs.sr = 0x2008;
  u32 sp = m68k_regs.a[7];
  u32 clock = cycle_clock;
  call_stub(0x000FF6, true, 0xCAFE0042);
  EXPECT_EQ(z80_ram()[0x1B7F], 0x42);
  EXPECT_EQ(z80_ram()[0x1B40], 0x00);
  EXPECT_EQ(z80_ram()[0x0036], 0);
  // The stub returns to its caller's slot with its registers restored.
  EXPECT_EQ(m68k_regs.a[7], sp - 8);
  EXPECT_EQ(m68k_regs.d[1], 0x11112222u);
  EXPECT_EQ(m68k_regs.a[1], 0x33334444u);
  EXPECT_EQ(m68k_regs.a[6], 0x55556666u);
  EXPECT_EQ(m68k_regs.d[0], 0xCAFE0042u);
  EXPECT_EQ(m68k_regs.sr, 0x2008);
  EXPECT_EQ(machine.bus.z80_busreq, 0);
  EXPECT_EQ(unwind_count_main, 0);
  EXPECT_EQ(cycle_clock - clock, HEAD + 18 + 16 + 18 + RING_BYTE + 10 + TAIL);
}

TEST_F(Sound, CodedCommandsWriteTheMarkerAndTheCode) {
  const struct {
    u32 stub;
    bool argument;
    u8 code;
    u32 cycles;  // the continuation's own
    u32 ret;     // the return address its last ring-writer BSR pushed
  } stubs[] = {
      // The four-byte BSRs to $000FDC (a two-byte one cannot reach it).
      {0x001074, false, 0x0C, 4 + MARKER + RING_BYTE + 18 + 10, 0x00107E},
      {0x001082, false, 0x0D, 4 + MARKER + RING_BYTE + 18 + 10, 0x00108C},
      {0x001090, false, 0x16, 4 + MARKER + RING_BYTE + 18 + 10, 0x00109A},
      {0x001052, true, 0x10, 4 + MARKER + RING_BYTE + 18 + 16 + RING_BYTE + 18 + 10, 0x001060},
      {0x001064, true, 0x12, 4 + 10 + MARKER + RING_BYTE + 18 + 16 + RING_BYTE + 18 + 10, 0x001060},
  };
  for (const auto& s : stubs) {
    SetUp();
    z80_ram()[0x0036] = 63;
    u32 sp = m68k_regs.a[7];
    u32 clock = cycle_clock;
    call_stub(s.stub, s.argument, 0x000000A5);
    EXPECT_EQ(z80_ram()[0x1B7F], 0xFF) << std::hex << s.stub;
    EXPECT_EQ(z80_ram()[0x1B40], s.code) << std::hex << s.stub;
    EXPECT_EQ(z80_ram()[0x1B41], s.argument ? 0xA5 : 0x00) << std::hex << s.stub;
    EXPECT_EQ(z80_ram()[0x0036], s.argument ? 2 : 1) << std::hex << s.stub;
    EXPECT_EQ(m68k_regs.a[7], sp - (s.argument ? 8u : 4u)) << std::hex << s.stub;
    EXPECT_EQ(unwind_count_main, 0) << std::hex << s.stub;
    EXPECT_EQ(cycle_clock - clock, HEAD + 18 + s.cycles + TAIL) << std::hex << s.stub;
    // The continuation runs with the head's frame (old A6, D1/A1, SR: 14
    // bytes) below the caller's return address; its BSRs push just below.
    const u32 caller_slot = sp - (s.argument ? 8u : 4u);
    EXPECT_EQ(glue_peek32(caller_slot - 14 - 4), s.ret) << std::hex << s.stub;
  }
}

TEST_F(Sound, StubWithoutArgumentReadsWhateverLiesAboveTheReturnAddress) {
  u32 sp = m68k_regs.a[7];
  glue_poke32(sp, 0x00000077);  // no argument pushed: the caller's own stack
  call_stub(0x000FF6, false, 0);
  EXPECT_EQ(z80_ram()[0x1B40], 0x77);
  EXPECT_EQ(m68k_regs.a[7], sp - 4);
}

TEST_F(Sound, DriverStartSendsTheStartUpCommands) {
  for (u32 a = 0x117C; a < 0x2A02; ++a) rom_image[a] = 0x5A;
  rom_image[0x117C + 0x36] = 60;  // the ring index the image brings
  m68k_regs.a[6] = 0x00FF8000;
  m68k_regs.d[1] = 0x0BADF00D;
  u32 sp = m68k_regs.a[7];
  call_stub(0x001016, false, 0);
  const u8 expected[14] = {0xFF, 0x0B, 0x02, 0x2A, 0x00, 0x59, 0x38, 0x00, 0x7A, 0x38, 0x00, 0x72, 0xDB, 0x00};
  for (u32 i = 0; i < 14; ++i) EXPECT_EQ(z80_ram()[0x1B40 + (60 + i) % 64], expected[i]) << i;
  EXPECT_EQ(z80_ram()[0x0036], (60 + 14) % 64);
  EXPECT_EQ(z80_ram()[0x1B40 + 59], 0);
  EXPECT_EQ(z80_ram()[0x1B40 + 10], 0);
  EXPECT_EQ(m68k_regs.a[7], sp - 4);
  EXPECT_EQ(m68k_regs.a[6], 0x00FF8000u);
  EXPECT_EQ(m68k_regs.d[1], 0x0BADF00Du);
  EXPECT_EQ(machine.bus.z80_busreq, 0);
  EXPECT_EQ(machine.bus.z80_reset_off, 1);
  EXPECT_EQ(unwind_count_main, 0);
  EXPECT_EQ(stack_drop, 0);
}

TEST_F(Sound, StrayOddEntryTouchesOnlyItsRegisters) {
  for (u32 i = 0; i < 8; ++i) m68k_regs.d[i] = 0x10 << i;
  for (u32 i = 0; i < 7; ++i) m68k_regs.a[i] = 0x1000 + i;
  m68k_regs.sr = 0x2700;
  m68k_reg_file before = m68k_regs;
  u64 accesses = bus_access_count;
  call_by_address(0x020017);
  EXPECT_EQ(bus_access_count, accesses);
  EXPECT_EQ(unwind_count_main, 0);
  EXPECT_EQ(m68k_regs.d[6], 0x7Du);
  for (u32 i : {1u, 5u, 7u}) EXPECT_EQ(m68k_regs.d[i], before.d[i]) << i;
  for (u32 i = 0; i < 8; ++i) EXPECT_EQ(m68k_regs.a[i], before.a[i]) << i;
  EXPECT_EQ(m68k_regs.sr & 0xFF00, 0x2700);
}

}  // namespace
