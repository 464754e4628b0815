// The start of the game: console set-up and region check, the refusal
// screen, the work-RAM and VDP set-up, the first mode requests and the key
// pair dispatch, run on synthetic ROM, work RAM, VDP and Z80 through the
// real bus; the whole chain also runs on the game fiber from the adapter's
// entry hook.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/glue_miss.h"
#include "core/m68k_regs.h"
#include "machine/session.h"
#include "sound/audio_mixer.h"
#include "sound/audio_queue.h"
#include "tests/support/game_fixture.h"

using namespace game_fixture;

namespace {

// Addresses without a translation stand for the game's handlers: each one
// reached is logged and taken as a routine that returned at once.
u32 handler_calls = 0;  // misses at $05ED22, the title screen's frame handler

// The console set-up table at $056936 (the usual values of the console's
// start-up code) and region tables that accept every code.
constexpr u8 VDP_REGS[24] = {0x04, 0x14, 0x30, 0x3C, 0x07, 0x6C, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00,
                             0x81, 0x37, 0x00, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x80};
void put_setup_table() {
  u32 a = 0x056936;
  for (u16 w : {u16{0x8000}, u16{0x3FFF}, u16{0x0100}}) rom_word(a, w), a += 2;
  for (u32 l : {0x00A00000u, 0x00A11100u, 0x00A11200u, 0x00C00000u, 0x00C00004u}) rom_long(a, l), a += 4;
  for (u8 r : VDP_REGS) rom_image[a++] = r;
  rom_long(a, 0x40000080), a += 4;
  for (u32 i = 0; i < 38; ++i) rom_image[a++] = static_cast<u8>(0x31 + 3 * i);
  for (u32 l : {0x81048F02u, 0xC0000000u, 0x40000010u}) rom_long(a, l), a += 4;
  for (u8 p : {u8{0x9F}, u8{0xBF}, u8{0xDF}, u8{0xFF}}) rom_image[a++] = p;
  ASSERT_EQ(a, 0x0569A2u);
}

struct Boot : GameTest {
  void SetUp() override {
    begin({.sr = 0x2700, .log_misses = true});
    handler_calls = 0;
    stand_in[0x05ED22] = [] { handler_calls += 1; };
    put_setup_table();
    rom_image[0x1F0] = 'U';
  }
};

// ---- Reset entry ---------------------------------------------------------------------

// Cycles of the region check from the branch over the table to the jump,
// for a region value and a digit (or a letter) in the header. Each region
// value but the last is tested, its table loaded and the rest branched over.
u32 check_cycles(u32 region, bool digit) {
  const u32 pick[4] = {4 + 10 + 8 + 10, 4 + 10 + 8 + 10 + 8 + 10, 4 + 10 + 2 * (8 + 10) + 8 + 10,
                       4 + 10 + 2 * (8 + 10) + 8};
  return 10 + 16 + 16 + 18 + 16 + pick[region] + 4 + 16 + 8 + 10 + (digit ? 14 + 14 + 10 : 8) + 4 + 14 + 10 + 12;
}

// The bytes written to the security register $A14000-$A14003.
char security[5];
void watch_security(u32 a, u32 v, u32) {
  if (a >= 0xA14000 && a < 0xA14004) security[a - 0xA14000] = static_cast<char>(v);
}

TEST_F(Boot, PowerOnSetsUpTheConsole) {
  std::memset(work_ram, 0xAA, sizeof(work_ram));
  std::memset(machine.vdp.vram, 0x55, sizeof(machine.vdp.vram));
  for (auto& c : machine.vdp.cram) c = 0x0EEE;
  for (auto& v : machine.vdp.vsram) v = 0x0123;
  m68k_regs.usp = 0x1234;
  m68k_regs.d[3] = 0xDEADBEEF;
  u32 clock = cycle_clock;
  EXPECT_EQ(run_body(func_0568a8), 0x056E0Eu);

  for (u32 r = 0; r < 24; ++r) {
    u8 want = r == 1 ? 0x04 : (r == 15 ? 0x02 : VDP_REGS[r]);
    EXPECT_EQ(machine.vdp.regs[r], want) << "register " << r;
  }
  u32 nonzero = 0;
  for (u8 b : machine.vdp.vram) nonzero += b != 0;
  EXPECT_EQ(nonzero, 0u);  // the VRAM fill of zeros
  for (u16 c : machine.vdp.cram) EXPECT_EQ(c, 0);
  for (u16 v : machine.vdp.vsram) EXPECT_EQ(v, 0);
  for (u32 i = 0; i < 38; ++i) EXPECT_EQ(machine.bus.z80_ram[i], static_cast<u8>(0x31 + 3 * i));
  EXPECT_EQ(machine.bus.z80_ram[38], 0);
  EXPECT_EQ(machine.bus.z80_busreq, 0);
  EXPECT_EQ(machine.bus.z80_reset_off, 0);  // held in reset after the PSG set-up
  nonzero = 0;
  for (u8 b : work_ram) nonzero += b != 0;
  EXPECT_EQ(nonzero, 0u);

  // Registers from the cleared RAM, then the region check's own.
  EXPECT_EQ(m68k_regs.d[0], 2u);  // the test console's version byte $80
  for (u32 r : {1u, 2u, 3u, 4u, 5u}) EXPECT_EQ(m68k_regs.d[r], 0u) << "D" << r;
  EXPECT_EQ(m68k_regs.d[6], 0x1Eu);  // 'U' - $37
  EXPECT_EQ(m68k_regs.d[7], 0x1Eu);
  for (u32 r = 0; r < 6; ++r) EXPECT_EQ(m68k_regs.a[r], 0u) << "A" << r;
  EXPECT_EQ(m68k_regs.a[6], 0x00056BACu);
  EXPECT_EQ(m68k_regs.a[7], 0x00FFFF00u);
  EXPECT_EQ(m68k_regs.usp, 0u);
  EXPECT_EQ(m68k_regs.sr & 0xFF00, 0x2700);

  const u32 setup = 20 + 10 + 16 + 10 + 8 + 24 + 52                           // tests, table
                    + 12 + 8 + 10                                             // version 0: no security write
                    + 8 + 4 + 4 + 4 + 4                                       // ports
                    + 24 * (8 + 8 + 4 + 10)                                   // VDP registers
                    + 20 + 8 + 8 + 8 + (8 + 10)                               // fill, Z80 bus (granted at once)
                    + 4 + 38 * (12 + 10) + 8 + 8 + 8                          // Z80 program, reset
                    + 0x4000 * (12 + 10)                                      // work RAM
                    + 20 + 20 + 4 + 32 * (12 + 10) + 20 + 4 + 20 * (12 + 10)  // CRAM, VSRAM
                    + 4 + 4 * (16 + 10) + 8 + 132 + 16;                       // PSG, registers, SR
  EXPECT_EQ(cycle_clock - clock, setup + check_cycles(2, false));
}

// A console whose version (the low four bits of $A10001) is above 0 gets
// 'SEGA' in its security register during the set-up; version 0 gets no write.
TEST_F(Boot, PowerOnUnlocksTheVdpOfNewerConsoles) {
  const struct {
    u8 version;
    bool unlock;
  } cases[] = {{0x80, false}, {0xA0, false}, {0x81, true}, {0xAF, true}, {0x0F, true}};
  u32 locked_cycles = 0;  // of the first case
  for (const auto& c : cases) {
    SetUp();
    machine.bus.io_version = c.version;
    std::memset(security, 0, sizeof security);
    write_watch_hook = watch_security;
    u32 clock = cycle_clock;
    const u32 at = run_body(func_0568a8);
    write_watch_hook = nullptr;
    EXPECT_EQ(at, 0x056E0Eu) << std::hex << int(c.version);
    EXPECT_STREQ(security, c.unlock ? "SEGA" : "") << std::hex << int(c.version);
    EXPECT_EQ(machine.vdp.regs[12], VDP_REGS[12]) << std::hex << int(c.version);  // the set-up went on
    // Every run takes the same path but for the security write's 24 cycles.
    const u32 spent = cycle_clock - clock - check_cycles(c.version >> 6, false);
    if (c.version == 0x80) locked_cycles = spent;
    EXPECT_EQ(spent, locked_cycles + (c.unlock ? 24u : 0u)) << std::hex << int(c.version);
  }
}

TEST_F(Boot, EitherPortControlRegisterSkipsTheSetUp) {
  const struct {
    u32 port;  // index of io_ctrl
    u32 cycles;
  } cases[] = {{0, 20 + 10 + 10}, {1, 20 + 10 + 10}, {2, 20 + 10 + 16 + 10}};
  for (const auto& c : cases) {
    SetUp();
    machine.bus.io_ctrl[c.port] = 0x40;
    ram(0xFF1234) = 0x77;
    m68k_regs.d[5] = 0x11111111;
    u32 clock = cycle_clock;
    EXPECT_EQ(run_body(func_0568a8), 0x056E0Eu);
    EXPECT_EQ(ram(0xFF1234), 0x77) << c.port;
    EXPECT_EQ(machine.bus.z80_ram[0], 0) << c.port;
    EXPECT_EQ(machine.vdp.regs[12], 0) << c.port;
    EXPECT_EQ(m68k_regs.d[5], 0x11111111u) << c.port;
    EXPECT_EQ(m68k_regs.sr & 0xFF00, 0x2700) << c.port;
    EXPECT_EQ(cycle_clock - clock, c.cycles + check_cycles(2, false)) << c.port;
  }
}

TEST_F(Boot, RegionCodeIndexesTheConsolesTable) {
  const struct {
    u8 version;  // the console's version byte
    u8 header;   // first region character of the header
    u32 code;
    u32 table;
  } cases[] = {
      {0x00, '4', 4, 0x056B8C},  {0x40, 'A', 10, 0x056B9C}, {0x80, 'J', 0x13, 0x056BAC},
      {0xC0, 'E', 14, 0x056BBC}, {0xA0, 0xF4, 4, 0x056BAC}, {0x80, 0x3F, 15, 0x056BAC},
  };
  for (const auto& c : cases) {
    SetUp();
    machine.bus.io_ctrl[0] = 1;  // straight to the check
    machine.bus.io_version = c.version;
    rom_image[0x1F0] = c.header;
    // Every entry refuses except the one the code selects ('J' reads past
    // its table into the next one).
    for (u32 a = 0x056B8C; a < 0x056BCC; ++a) rom_image[a] = 1;
    rom_image[c.table + c.code] = 0;
    m68k_regs.d[7] = 0xABCDEF00;
    EXPECT_EQ(run_body(func_0568a8), 0x056E0Eu) << std::hex << int(c.header);
    EXPECT_EQ(m68k_regs.a[6], c.table) << std::hex << int(c.header);
    EXPECT_EQ(m68k_regs.d[6], c.code) << std::hex << int(c.header);
    EXPECT_EQ(m68k_regs.d[7], 0xABCDEF00u | c.code) << std::hex << int(c.header);
    EXPECT_EQ(m68k_regs.d[0], c.version >> 6u) << std::hex << int(c.header);
  }
}

// ---- The refusal screen's lines -------------------------------------------------------

void put_record(u32 a, u8 column, const char* text) {
  rom_image[a] = column;
  std::memcpy(&rom_image[a + 1], text, std::strlen(text) + 1);
}
void put_records() {
  put_record(0x056BCC, 4, "NOT FOR THIS SYSTEM");
  put_record(0x056BE9, 7, "X");
  put_record(0x056BEC, 2, "JAPAN.");
  put_record(0x056BF6, 5, "U.S.A.");
  put_record(0x056C07, 6, "EUROPE");
  put_record(0x056C15, 3, "ASIA");
}
// The tile numbers of a text on a row of the plane at $C000.
std::string plane_text(u32 row, u32 column, u32 length) {
  std::string s;
  for (u32 i = 0; i < length; ++i) s += static_cast<char>(vram_word(0xC000 + row * 128 + (column + i) * 2) + 0x20);
  return s;
}

TEST_F(Boot, PrintLineWritesTileNumbersOnItsRow) {
  put_records();
  machine.vdp.regs[15] = 2;
  m68k_regs.a[0] = 0x056BF7;
  m68k_regs.a[4] = 0xC00000;
  m68k_regs.a[5] = 0xC00004;
  m68k_regs.d[0] = 0x12345605;  // column 5
  m68k_regs.d[1] = 0xFFFF030A;  // row 10
  u32 clock = cycle_clock;
  call_direct(func_056b56);
  EXPECT_EQ(plane_text(10, 5, 6), "U.S.A.");
  EXPECT_EQ(vram_word(0xC000 + 10 * 128 + 4 * 2), 0);
  EXPECT_EQ(vram_word(0xC000 + 10 * 128 + 11 * 2), 0);
  EXPECT_EQ(vram_word(0xC000 + 10 * 128 + 5 * 2), u16{'U' - 0x20});
  EXPECT_EQ(m68k_regs.a[0], 0x056BFDu);  // on the ending 0
  EXPECT_EQ(rom_image[m68k_regs.a[0]], 0);
  EXPECT_EQ(m68k_regs.d[2], 0x40000003u + 10 * 0x800000 + 5 * 0x20000);
  EXPECT_EQ(m68k_regs.d[0], 0x12345605u);
  EXPECT_EQ(m68k_regs.d[1], 0xFFFF030Au);
  EXPECT_EQ(cycle_clock - clock,
            12u + 4 + 4 + 4 + 22 + 8 + 4 + 4 + 4 + 8 + 8 + 12 + 6 * (8 + 10 + 8 + 8 + 8 + 8 + 10) + 8 + 10 + 16);

  // An empty text sets the address and writes nothing.
  m68k_regs.a[0] = 0x056BFD;
  call_direct(func_056b56);
  EXPECT_EQ(m68k_regs.a[0], 0x056BFDu);
}

TEST_F(Boot, LineRoutinesTakeTheirRecordsAndRows) {
  put_records();
  machine.vdp.regs[15] = 2;
  m68k_regs.a[4] = 0xC00000;
  m68k_regs.a[5] = 0xC00004;
  m68k_regs.d[1] = 0x0000FFFF;  // as the font loop leaves it
  const struct {
    translated_fn fn;
    u32 row, column;
    const char* text;
  } lines[] = {{func_056b0e, 8, 4, "NOT FOR THIS SYSTEM"},
               {func_056b1e, 9, 5, "U.S.A."},
               {func_056b2c, 10, 6, "EUROPE"},
               {func_056b3a, 11, 3, "ASIA"},
               {func_056b48, 12, 7, "X"}};
  for (const auto& l : lines) {
    u32 sp = m68k_regs.a[7];
    call_direct(l.fn);
    EXPECT_EQ(m68k_regs.d[1] & 0xFF, l.row);
    EXPECT_EQ(m68k_regs.d[0] & 0xFF, l.column);
    EXPECT_EQ(plane_text(l.row, l.column, static_cast<u32>(std::strlen(l.text))), l.text);
    EXPECT_EQ(m68k_regs.a[7], sp);
  }
  EXPECT_EQ(m68k_regs.d[1], 0x0000FF0Cu);
}

// ---- Work RAM and VDP set-up -----------------------------------------------------------

// The part of $056E0E after the sound driver's start: the two DMA command
// blocks and the jump.
void expect_command_blocks() {
  const u16 block1[8] = {0x8174, 0x9340, 0x9400, 0x95C5, 0x9699, 0x977F, 0xC000, 0x0080};
  const u16 block2[8] = {0x8174, 0x9340, 0x9401, 0x9590, 0x9681, 0x977F, 0x4400, 0x0080};
  for (u32 i = 0; i < 8; ++i) {
    EXPECT_EQ(ram_word_at(0xFF000A + 2 * i), block1[i]) << i;
    EXPECT_EQ(ram_word_at(0xFF001A + 2 * i), block2[i]) << i;
  }
}

TEST_F(Boot, ColdStartClearsWorkRamAndSetsTheMarker) {
  std::memset(work_ram, 0xAA, sizeof(work_ram));
  std::memset(machine.vdp.vram, 0x55, sizeof(machine.vdp.vram));
  machine.vdp.cram[7] = 0x0222;
  machine.vdp.vsram[39] = 0x0111;
  m68k_regs.sr = 0x2700;
  EXPECT_EQ(run_body(func_056e0e), 0x054F64u);
  expect_command_blocks();
  EXPECT_EQ(ram_long_at(0xFF009A), 0x98765432u);
  EXPECT_EQ(ram(0xFF0094), 1);
  EXPECT_EQ(ram(0xFF0097), 4);
  EXPECT_EQ(ram(0xFF0098), 4);
  EXPECT_EQ(ram_word_at(0xFF0318), 0x0080);
  // Everything else of work RAM is 0.
  for (u32 a = 0; a < 0x10000; ++a) {
    bool kept = (a >= 0x000A && a < 0x002A) || a == 0x0094 || a == 0x0097 || a == 0x0098 ||
                (a >= 0x009A && a < 0x009E) || a == 0x0318 || a == 0x0319;
    // Below A7 lie the frames of the calls.
    if (!kept && (a < 0xFE00 || a >= 0xFF00) && work_ram[a] != 0) ADD_FAILURE() << "not cleared: " << std::hex << a;
  }
  // The fill cleared VRAM, then the driver start left the Z80 running.
  u32 vram_set = 0;
  for (u8 b : machine.vdp.vram) vram_set += b != 0;
  EXPECT_EQ(vram_set, 0u);
  EXPECT_EQ(machine.vdp.cram[7], 0);
  EXPECT_EQ(machine.vdp.vsram[39], 0);
  const u8 regs[] = {0x04, 0x34, 0x38, 0x00, 0x06, 0x02, 0,    0x00, 0,   0,
                     0x00, 0x00, 0x81, 0x00, 0,    0x02, 0x11, 0x00, 0x00};
  for (u32 r : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 10u, 11u, 12u, 13u, 15u, 16u, 17u, 18u})
    EXPECT_EQ(machine.vdp.regs[r], regs[r]) << "register " << r;
  EXPECT_EQ(m68k_regs.sr & 0xFF00, 0x2000);
  EXPECT_EQ(m68k_regs.a[7], 0x00FFFF00u);
  EXPECT_EQ(m68k_regs.a[2], 0x00FF0000u);
}

TEST_F(Boot, WarmStartKeepsRamOutsideTheListedVariables) {
  std::memset(work_ram, 0xAA, sizeof(work_ram));
  ram_long(0xFF009A, 0x98765432);
  ram(0xFF0032) = 0xFF;
  ram(0xFF0033) = 0xFF;
  ram(0xFF0094) = 3;
  EXPECT_EQ(run_body(func_056e0e), 0x054F64u);
  expect_command_blocks();
  EXPECT_EQ(ram(0xFF0032), 0x00);
  EXPECT_EQ(ram(0xFF0033), 0x31);
  EXPECT_EQ(ram_long_at(0xFF009A), 0x98765432u);
  EXPECT_EQ(ram(0xFF0094), 3);
  EXPECT_EQ(ram(0xFF0097), 0xAA);
  EXPECT_EQ(ram(0xFF0098), 0xAA);
  for (u32 a = 0xFF0000; a < 0xFF00A8; ++a) {
    bool cleared = a < 0xFF000A || (a >= 0xFF002A && a < 0xFF0032) || (a >= 0xFF0034 && a < 0xFF0048) ||
                   (a >= 0xFF0048 && a <= 0xFF006C) || (a >= 0xFF006E && a <= 0xFF0092) || a == 0xFF0095 ||
                   a == 0xFF0096;
    bool kept = a == 0xFF006D || a == 0xFF0093 || a == 0xFF0094 || a == 0xFF0097 || a == 0xFF0098 ||
                (a >= 0xFF009E && a < 0xFF00A8);
    if (cleared) {
      EXPECT_EQ(ram(a), 0) << std::hex << a;
    }
    if (kept) {
      EXPECT_EQ(ram(a), a == 0xFF0094 ? 3 : 0xAA) << std::hex << a;
    }
  }
  EXPECT_EQ(ram(0xFF00A8), 0xAA);
  EXPECT_EQ(ram(0xFFFFFC), 0xAA);
}

// ---- First mode requests ---------------------------------------------------------------

constexpr u32 TRAP_HANDLER = 0x012000;

TEST_F(Boot, FirstModeRequestSetsTheHandlerAndTraps) {
  rom_long(0x84, TRAP_HANDLER);
  ram(0xFF0095) = 0x55;
  m68k_regs.sr = 0x2000;
  m68k_regs.d[0] = 0xAAAA0000;
  u32 clock = cycle_clock;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_body(func_054f64), 0xFFFFFFFFu);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[TRAP] vec=33 return=054F7A handler=012000 sp=00FFFF00\n", 0), 0u) << err;
  ASSERT_EQ(miss_total, 1u);
  EXPECT_EQ(misses[0].address, TRAP_HANDLER);
  EXPECT_EQ(ram_long_at(0xFF0006), 0x0005ED22u);
  EXPECT_EQ(ram(0xFF0095), 0);
  EXPECT_EQ(m68k_regs.d[0], 0xAAAA0034u);
  EXPECT_EQ(cycle_clock - clock, 28u + 20 + 8 + 34);
  // The trap's frame stays on the stack: the handler never returned by RTE.
  EXPECT_EQ(m68k_regs.a[7], 0x00FFFEFAu);
  EXPECT_EQ(ram_long_at(0xFFFEFC), 0x054F7Au);
}

TEST_F(Boot, StartRecordFollowsTheStartByte) {
  const struct {
    u8 start;
    u32 record;
    u8 mode;
    u32 cycles;
  } cases[] = {{1, 0x05933C, 1, 20 + 10 + 28 + 20},
               {0, 0x0592F0, 2, 20 + 10 + 10 + 28 + 20 + 10},
               {0x80, 0x0592F0, 2, 20 + 10 + 10 + 28 + 20 + 10},
               {2, 0x059388, 0, 20 + 10 + 10 + 28 + 20 + 10}};
  for (const auto& c : cases) {
    SetUp();
    rom_long(0x84, TRAP_HANDLER);
    rom_image[c.record] = static_cast<u8>(0x40 + c.mode);
    ram(0xFF0094) = c.start;
    m68k_regs.sr = 0x2000;
    m68k_regs.d[0] = 0xFFFFFFFF;
    u32 clock = cycle_clock;
    ::testing::internal::CaptureStderr();
    run_body(func_054f7a);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("return=054FEC"), std::string::npos);
    EXPECT_EQ(ram_long_at(0xFF003C), c.record) << int(c.start);
    EXPECT_EQ(ram(0xFF0096), c.mode) << int(c.start);
    EXPECT_EQ(ram_word_at(0xFF0058), 0x0102);
    EXPECT_EQ(ram_word_at(0xFF007E), 0x0103);
    EXPECT_EQ(ram(0xFF0066), 0x40 + c.mode);
    EXPECT_EQ(ram(0xFF008C), 0x40 + c.mode);
    EXPECT_EQ(m68k_regs.a[0], c.record);
    EXPECT_EQ(m68k_regs.a[1], 0x00FF006Eu);
    EXPECT_EQ(m68k_regs.d[0], 10u);
    EXPECT_EQ(cycle_clock - clock, c.cycles + 20 + 8 + 12 + 16 + 12 + 12 + 16 + 12 + 4 + 34) << int(c.start);
  }
}

// ---- Key pair dispatch -------------------------------------------------------------------

void put_pair_row(u32 row, u32 first, u32 second, u32 target) {
  rom_long(0x0560F4 + 12 * row, first);
  rom_long(0x0560F4 + 12 * row + 4, second);
  rom_long(0x0560F4 + 12 * row + 8, target);
}

TEST_F(Boot, KeyPairFindsItsRowOrClearsTheKeys) {
  put_pair_row(0, 1, 2, 0x012100);
  put_pair_row(1, 2, 1, 0x012200);
  put_pair_row(2, 2, 3, 0x012300);
  const struct {
    u32 first, second;
    u32 target;  // 0xFFFFFFFF: no transfer, keys cleared
    u32 cycles;
  } cases[] = {
      {2, 3, 0x012300,
       20 + 20 + 10 + 8 + 4 + (12 + 10 + 14 + 10 + 8 + 10) + (12 + 10 + 14 + 10 + 18 + 10 + 8 + 10) +
           (12 + 10 + 14 + 10 + 18 + 10) + 16 + 8},
      {1, 2, 0x012100, 20 + 20 + 10 + 8 + 4 + (12 + 10 + 14 + 10 + 18 + 10) + 16 + 8},
      {2, 9, 0xFFFFFFFF,
       20 + 20 + 10 + 8 + 4 + 3 * 0 + (12 + 10 + 14 + 10 + 8 + 10) + 2 * (12 + 10 + 14 + 10 + 18 + 10 + 8 + 10) +
           (12 + 10) + 4 + 20 + 20 + 16},
      {5, 0, 0xFFFFFFFF, 20 + 20 + 10 + 4 + 20 + 20 + 16},  // no second key: the table is not read
  };
  for (const auto& c : cases) {
    ram_long(0xFF009E, c.first);
    ram_long(0xFF00A2, c.second);
    u64 accesses = bus_access_count;
    u32 clock = cycle_clock;
    EXPECT_EQ(run_body(func_05604c), c.target) << c.first << "," << c.second;
    EXPECT_EQ(cycle_clock - clock, c.cycles) << c.first << "," << c.second;
    if (c.target == 0xFFFFFFFFu) {
      EXPECT_EQ(ram_long_at(0xFF009E), 0u);
      EXPECT_EQ(ram_long_at(0xFF00A2), 0u);
      EXPECT_EQ(m68k_regs.d[0], 0u);
    } else {
      EXPECT_EQ(ram_long_at(0xFF009E), c.first);
      EXPECT_EQ(m68k_regs.a[0], c.target);
    }
    if (c.second == 0) {
      EXPECT_EQ(bus_access_count - accesses, 4u);
    }
  }
}

// ---- The whole chain on the game fiber ---------------------------------------------------

game_spec_record fiber_spec;

// Power-on with the adapter's own entry and interrupt hooks.
bool boot_fiber() {
  fiber_spec = spec;
  fiber_spec.entry = adapter_entry_hook;
  fiber_spec.vblank = adapter_vblank_hook;
  fiber_spec.hblank = adapter_hblank_hook;
  adapter_use(&fiber_spec, &game_profile);
  glue_miss_install();
  rom_long(0x000000, 0x00FFFE00);
  rom_long(0x000004, 0x000568A8);
  return test_core_boot_game_fiber();
}
void run_frames(u32 n) {
  for (u32 i = 0; i < n; ++i) session_tick(nullptr, nullptr, nullptr);
}

TEST_F(Boot, RefusedCartridgeShowsTheRefusalScreenForGood) {
  put_records();
  rom_image[0x1F0] = '5';
  rom_image[0x056BAC + 5] = 1;  // the test console's region refuses code 5
  for (u32 i = 0; i < 59 * 8; ++i) rom_image[0x056C36 + i] = static_cast<u8>(i * 37 + 1);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(boot_fiber());
  run_frames(8);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(game_fiber_live, 1u);
  EXPECT_EQ(miss_total, 0u);
  EXPECT_EQ(machine.vdp.regs[1], 0x64);
  EXPECT_EQ(machine.vdp.regs[12], 0x81);
  EXPECT_EQ(machine.vdp.cram[1], 0x0EEE);
  // Tile n holds character $20 + n: one long of 4-bit pixels per font row.
  for (u32 i : {0u, 1u, 8u * 33 + 5, 59u * 8 - 1}) {
    const u8 row = static_cast<u8>(i * 37 + 1);
    u32 want = 0;
    for (u32 b = 0; b < 8; ++b) want = want << 4 | ((row >> (7 - b)) & 1);
    EXPECT_EQ(vram_long(4 * i), want) << i;
  }
  EXPECT_EQ(vram_long(59 * 32), 0u);
  EXPECT_EQ(plane_text(8, 4, 19), "NOT FOR THIS SYSTEM");
  EXPECT_EQ(plane_text(9, 6, 6), "EUROPE");
  EXPECT_EQ(plane_text(10, 7, 1), "X");
  EXPECT_EQ(plane_text(11, 5, 6), "U.S.A.");
  EXPECT_EQ(plane_text(12, 2, 6), "JAPAN.");
  EXPECT_EQ(vram_word(0xC000 + 13 * 128 + 2 * 2), 0);
  // Nothing of the game ran: the start-up's marker is not set.
  EXPECT_NE(ram_long_at(0xFF009A), 0x98765432u);
}

TEST_F(Boot, AcceptedCartridgeRunsTheChainToTheMainLoop) {
  // The mode request's handler stands in for the mode start-up: it enters
  // the main loop; the loop's routines are the logged stand-ins.
  rom_long(0x84, 0x054EB4);
  for (u32 i = 0; i < 5; ++i) rom_long(0x054F50 + 4 * i, 0x013000 + 0x10 * i);
  // The frame handler is the attract sequencer: with the screen timer at 0
  // (and so negative from then on) it takes one step of its table every
  // frame, each a mode request that enters the loop again.
  for (u32 step = 1; step <= 16; ++step) rom_word(0x05ED82 + 2 * step, 0x0020);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(boot_fiber());
  run_frames(12);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[TRAP] vec=33 return=054F7A handler=054EB4"), std::string::npos) << err;
  EXPECT_EQ(game_fiber_live, 1u);
  EXPECT_EQ(ram_long_at(0xFF009A), 0x98765432u);
  EXPECT_EQ(ram_long_at(0xFF0006), 0x0005ED22u);
  EXPECT_EQ(m68k_regs.sr & 0x0700, 0);
  // Each VBlank since the interrupts opened ran one pass of the loop.
  const u32 passes = ram_long_at(0xFF0034);
  EXPECT_GE(passes, 8u);
  EXPECT_LE(passes, 10u);
  // The last pass may still be on its way to the handler; each call of the
  // sequencer took one step.
  const u32 sequencer_calls = ram(0xFF0095);
  EXPECT_GE(handler_calls + sequencer_calls + 1, passes);
  EXPECT_LE(handler_calls + sequencer_calls, passes);
  EXPECT_EQ(ram(0xFF0032) & 0x10, (passes & 1) ? 0x10 : 0);
}

}  // namespace
