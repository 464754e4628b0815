#include "core/glue_bus.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/glue_peek.h"
#include "core/glue_state.h"
#include "core/glue_state_internal.h"
#include "core/m68k_regs.h"
#include "machine/bus.h"
#include "machine/machine_state.h"
#include "sound/audio_queue.h"
#include "tests/support/test_core.h"

// Stand-in for the scheduler's stack-growth check while it is not in the
// library (a definition there takes precedence).
[[gnu::weak]] void glue_check_stack(const char*, const void*) {}

namespace {

bus_state* const bus = &machine.bus;

struct GlueBus : ::testing::Test {
  void SetUp() override {
    bus_init(bus, &machine.vdp);
    std::memset(work_ram, 0, sizeof(work_ram));
    std::memset(rom_image, 0, sizeof(rom_image));
    audio_queue_clear();
    in_slice = 0;
    in_side_call = 0;
    slice_budget = INT_MAX;
    cycle_clock = 0;
    last_charged_clock = 0;
    clock_bias = 0;
    spin_addr = spin_count = poll_addr = poll_count = 0;
    glue_set_bus_watchdog_count(0);
    glue_set_bus_cycles_frame(0);
    write_watch_hook = nullptr;
    io_log_enabled = 0;
    io_log_lines = 0;
    glue_stack_top = 0;
    std::memset(&m68k_regs, 0, sizeof(m68k_regs));
    glue_accounting_rearm();
  }
  void TearDown() override {
    in_slice = 0;
    write_watch_hook = nullptr;
    glue_sched_fiber = nullptr;
  }
};

TEST_F(GlueBus, SpinReadYieldsOnThe257thReadAndRestarts) {
  std::vector<int> yielded_at;
  int reads = 0;
  GameRun run;
  run.body = [&] {
    for (int i = 0; i < 600; ++i) {
      glue_read16(0xFF0032);
      ++reads;
      // Byte reads and writes neither count nor break the run.
      glue_read8(0xFF0032);
      glue_write16(0xFF0100, u16(i));
    }
  };
  run.on_yield = [&] { yielded_at.push_back(reads + 1); };
  const auto reasons = run.go();
  EXPECT_TRUE(run.made);
  EXPECT_EQ(yielded_at, (std::vector<int>{257, 514}));
  EXPECT_EQ(reasons, (std::vector<u32>{YIELD_SPIN_READ, YIELD_SPIN_READ}));
  // Spin yields do not reset the bus watchdog: 600 * 3 accesses.
  EXPECT_EQ(glue_bus_watchdog_count(), 1800u);
}

TEST_F(GlueBus, SpinRunsAreBrokenByOtherAddressesAndSideCalls) {
  int yields = 0;
  GameRun run;
  run.body = [&] {
    for (int i = 0; i < 256; ++i) glue_read32(0xFF0040);  // long reads take part
    glue_read16(0xFF0042);                                // a new run
    for (int i = 0; i < 256; ++i) glue_read16(0xFF0040);
    in_side_call = 1;
    glue_read16(0xFF0040);  // clears the tracker
    in_side_call = 0;
    for (int i = 0; i < 256; ++i) glue_read16(0xFF0040);
    for (int i = 0; i < 300; ++i) glue_read16(0xA11100);  // the bus-request port is not watched
  };
  run.on_yield = [&] { ++yields; };
  run.go();
  EXPECT_TRUE(run.made);
  EXPECT_EQ(yields, 0);
  EXPECT_EQ(spin_addr, 0xFF0040u);
  EXPECT_EQ(spin_count, 256u);
}

TEST_F(GlueBus, SpinYieldWithoutSchedulerJustRestartsTheCount) {
  for (int i = 0; i < 257; ++i) glue_read16(0xFF0032);
  EXPECT_EQ(spin_count, 0u);
  glue_spin_check(0xFF0032, 1);
  EXPECT_EQ(spin_addr, 0u);
}

TEST_F(GlueBus, MailboxPollYieldsThenReadsAndGivesUpAfter256) {
  std::vector<u8> answers;
  int yields = 0;
  u32 charged_after_cut = 0;
  GameRun run;
  run.body = [&] {
    for (int i = 0; i < 300; ++i) {
      if (i == 256) charged_after_cut = glue_bus_cycles_frame();
      answers.push_back(glue_read8(0xA01FFF));
    }
    charged_after_cut = glue_bus_cycles_frame() - charged_after_cut;
  };
  // The Z80 answers while the game waits; the read sees it.
  run.on_yield = [&] {
    ++yields;
    bus->z80_ram[0x1FFF] = yields == 256 ? 0x99 : u8(yields);
  };
  const auto reasons = run.go();
  EXPECT_TRUE(run.made);
  ASSERT_EQ(reasons.size(), 256u);
  for (u32 r : reasons) EXPECT_EQ(r, YIELD_Z80_POLL);
  ASSERT_EQ(answers.size(), 300u);
  EXPECT_EQ(answers[0], 1);
  EXPECT_EQ(answers[254], 255);
  EXPECT_EQ(answers[255], 0x99);
  for (int i = 256; i < 300; ++i) EXPECT_EQ(answers[i], 0) << i;
  EXPECT_EQ(charged_after_cut, 0u);  // nothing read or charged past the cut-off
}

TEST_F(GlueBus, MailboxPollOutsideASliceOrInASideCall) {
  bus->z80_ram[0x1FFD] = 0x42;
  EXPECT_EQ(glue_read8(0xA01FFD), 0);  // no slice
  in_slice = 1;
  in_side_call = 1;
  EXPECT_EQ(glue_read8(0xA01FFD), 0);
  EXPECT_EQ(glue_bus_cycles_frame(), 0u);
  EXPECT_EQ(poll_count, 0u);
  in_slice = 0;
  in_side_call = 0;
  // Other byte reads break the poll run; $A11100 gives the high byte.
  poll_addr = 0xA01FFF;
  poll_count = 7;
  EXPECT_EQ(glue_read8(0xA11100), 0x01);
  EXPECT_EQ(poll_count, 0u);
  bus->z80_busreq = 1;
  EXPECT_EQ(glue_read8(0xA11101), 0x00);
  EXPECT_EQ(glue_bus_cycles_frame(), 20u);
}

TEST_F(GlueBus, BudgetCheckComesAfterTheBusRequestReadAndBeforeOthers) {
  // Every access spends the slice's budget; the scheduler changes the
  // machine while the game waits.
  work_ram[0x0010] = 0x11;
  u16 busreq_word = 0, ram_word = 0;
  u8 ram_seen_during_yield = 0xEE;
  GameRun run;
  auto spend = [] {
    slice_budget = 5;
    last_charged_clock = cycle_clock;
    cycle_clock += 10;
    glue_accounting_rearm();
  };
  run.body = [&] {
    spend();
    busreq_word = glue_read16(0xA11100);
    spend();
    ram_word = glue_read16(0xFF0010);
    spend();
    glue_write8(0xFF0020, 0x77);
  };
  int step = 0;
  run.on_yield = [&] {
    ++step;
    slice_budget = INT_MAX;
    if (step == 1) bus->z80_busreq = 1;
    if (step == 2) work_ram[0x0010] = 0x22;
    if (step == 3) ram_seen_during_yield = work_ram[0x0020];
  };
  const auto reasons = run.go();
  EXPECT_TRUE(run.made);
  EXPECT_EQ(reasons, (std::vector<u32>{YIELD_BUDGET, YIELD_BUDGET, YIELD_BUDGET}));
  EXPECT_EQ(busreq_word, 0x0100);  // read before the yield
  EXPECT_EQ(ram_word, 0x2200);     // read after it
  EXPECT_EQ(ram_seen_during_yield, 0x00);
  EXPECT_EQ(work_ram[0x0020], 0x77);
}

TEST_F(GlueBus, WidthsChargesAndByteOrder) {
  glue_write32(0xFF0100, 0x11223344);
  EXPECT_EQ(work_ram[0x0100], 0x11);
  EXPECT_EQ(work_ram[0x0103], 0x44);
  EXPECT_EQ(glue_read32(0xFF0100), 0x11223344u);
  EXPECT_EQ(glue_read16(0xFF0102), 0x3344);
  EXPECT_EQ(glue_read8(0xFF0101), 0x22);
  glue_write16(0xFF0104, 0xA1B2);
  glue_write8(0xFF0106, 0xC3);
  EXPECT_EQ(glue_read32(0xFF0104), 0xA1B2C300u);
  // A long read at the top of the address space wraps to the start of ROM.
  rom_image[0] = 0x4E;
  rom_image[1] = 0x71;
  work_ram[0xFFFE] = 0x12;
  work_ram[0xFFFF] = 0x34;
  EXPECT_EQ(glue_read32(0xFFFFFE), 0x12344E71u);
  EXPECT_EQ(glue_bus_cycles_frame(), 8u * 10);
  EXPECT_EQ(glue_bus_watchdog_count(), 8u);
}

// The counted entry points reach work RAM through its mirror at
// $E00000-$FEFFFF as at $FF0000, at the same cost: one watchdog count and
// 10 bus cycles an access, a long one included.
TEST_F(GlueBus, WorkRamMirrorCostsWhatWorkRamCosts) {
  for (const u32 base : {0xFF0000u, 0xE00000u, 0xEA0000u, 0xFE0000u}) {
    SCOPED_TRACE(testing::Message() << std::hex << base);
    std::memset(work_ram, 0, sizeof work_ram);
    glue_set_bus_watchdog_count(0);
    glue_set_bus_cycles_frame(0);
    glue_write32(base + 0x0100, 0x11223344);
    glue_write16(base + 0x0104, 0xA1B2);
    glue_write8(base + 0x0106, 0xC3);
    EXPECT_EQ(work_ram[0x0100], 0x11);
    EXPECT_EQ(work_ram[0x0106], 0xC3);
    EXPECT_EQ(glue_read32(base + 0x0100), 0x11223344u);
    EXPECT_EQ(glue_read16(base + 0x0104), 0xA1B2);
    EXPECT_EQ(glue_read8(base + 0x0106), 0xC3);
    // The last word of the block pairs with the first byte of work RAM.
    work_ram[0xFFFF] = 0x5A;
    work_ram[0x0000] = 0x6B;
    EXPECT_EQ(glue_read16(base + 0xFFFF), 0x5A6B);
    EXPECT_EQ(glue_bus_cycles_frame(), 7u * 10);
    EXPECT_EQ(glue_bus_watchdog_count(), 7u);
    EXPECT_EQ(glue_peek16(base + 0x0104), 0xA1B2);
    glue_poke16(base + 0x0200, 0x7788);
    glue_poke8(base + 0x0202, 0x99);
    EXPECT_EQ(work_ram[0x0200], 0x77);
    EXPECT_EQ(work_ram[0x0202], 0x99);
  }
}

TEST_F(GlueBus, WriteWatchHookSeesEveryByteMostSignificantFirst) {
  struct Call {
    u32 address, value, cycle;
    u8 memory_then;
    bool operator==(const Call&) const = default;
  };
  static std::vector<Call> calls;
  calls.clear();
  write_watch_hook = [](u32 a, u32 v, u32 c) { calls.push_back({a, v, c, work_ram[a & 0xFFFF]}); };
  cycle_clock = 1234;
  glue_write32(0xFF0100, 0x11223344);
  EXPECT_EQ(calls, (std::vector<Call>{{0xFF0100, 0x11, 1234, 0},
                                      {0xFF0101, 0x22, 1234, 0},
                                      {0xFF0102, 0x33, 1234, 0},
                                      {0xFF0103, 0x44, 1234, 0}}));  // called before the write
  EXPECT_EQ(glue_peek16(0xFF0100), 0x1122);
  EXPECT_EQ(glue_peek16(0xFF0102), 0x3344);
  calls.clear();
  glue_write16(0x01FF0200, 0xABCD);
  glue_write8(0xFF0300, 0xEF);
  EXPECT_EQ(calls,
            (std::vector<Call>{{0xFF0200, 0xAB, 1234, 0}, {0xFF0201, 0xCD, 1234, 0}, {0xFF0300, 0xEF, 1234, 0}}));
  // A hook that removes itself is not called again within the same write.
  calls.clear();
  write_watch_hook = [](u32 a, u32 v, u32 c) {
    calls.push_back({a, v, c, 0});
    write_watch_hook = nullptr;
  };
  glue_write32(0xFF0400, 0x01020304);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(glue_peek32(0xFF0400), 0x01020304u);
}

TEST_F(GlueBus, Push32AndTheStackTopClamp) {
  struct Case {
    u32 top, a7, expected_a7;
  } cases[] = {
      // clang-format off
      {0xFFFFFE, 0x1000000, 0xFFFFFA},    // above the top: pushed at the top
      {0xFFFFFE, 0xFF8000, 0xFF7FFC},     // below: unchanged
      {0xFFFFFE, 0xFFFFFE, 0xFFFFFA},
      {0, 0x1000000, 0x0FFFFFC},          // no clamp without a top
      {0xFFFFFE, 0x00000000, 0xFFFFFFFC},  // interrupt stack based at 0: wraps into work RAM
      {0xFFFFFE, 0xFFFFFFFC, 0xFFFFFFF8},  // and the nested push stays below the outer one
      // clang-format on
  };
  for (const Case& c : cases) {
    glue_stack_top = c.top;
    m68k_regs.a[7] = c.a7;
    glue_push32(0xAB012345);
    EXPECT_EQ(m68k_regs.a[7], c.expected_a7) << std::hex << c.top << " " << c.a7;
    EXPECT_EQ(glue_peek32(c.expected_a7), 0x00012345u);  // 24 bits of return address
  }
}

TEST_F(GlueBus, PeeksAndPokes) {
  glue_poke16(0xFFFFFF, 0xABCD);
  EXPECT_EQ(work_ram[0xFFFF], 0xAB);
  EXPECT_EQ(work_ram[0x0000], 0xCD);
  glue_poke16(0xA00010, 0xABCD);
  EXPECT_EQ(bus->z80_ram[0x0010], 0xAB);
  EXPECT_EQ(bus->z80_ram[0x0011], 0x00);
  glue_poke8(0xA01FFF, 0x5A);
  EXPECT_EQ(bus->z80_ram[0x1FFF], 0x5A);
  EXPECT_EQ(glue_peek8(0xA01FFF), 0x5A);
  glue_poke32(0xFFFFFE, 0x01020304);  // the second word goes to $000000 (ROM): ignored
  EXPECT_EQ(glue_peek16(0xFFFFFE), 0x0102);
  EXPECT_EQ(glue_peek16(0x000000), 0x0000);
  glue_poke8(0xA10003, 0x40);  // anything else goes through the bus write
  EXPECT_EQ(bus->io_data[0], 0x40);
  glue_poke16(0xA11100, 0x0100);
  EXPECT_EQ(bus->z80_busreq, 1);
  // No bookkeeping at all.
  EXPECT_EQ(glue_bus_watchdog_count(), 0u);
  EXPECT_EQ(glue_bus_cycles_frame(), 0u);
}

TEST_F(GlueBus, BusRingDump) {
  const u64 base = bus_access_count;
  const u32 index = glue_bus_ring_index();
  auto dump = [] {
    testing::internal::CaptureStderr();
    glue_dump_bus_ring();
    return testing::internal::GetCapturedStderr();
  };
  if (base == 0) {
    glue_read8(0xFF0001);
    glue_write16(0x12FF0002, 1);
    glue_read32(0xFF0004);
    EXPECT_EQ(dump(),
              "\n  Bus ring (last 3 of 3 accesses):\n"
              "    [ 0] R8 $FF0001\n"
              "    [ 1] W16 $FF0002\n"
              "    [ 2] R32 $FF0004\n");
  }
  // After 100 more accesses the last 64 are shown, oldest first.
  const u64 start = bus_access_count;
  for (u32 i = 0; i < 100; ++i) {
    if (i % 2) glue_write8(0xFF0000 + i, 0);
    else glue_read16(0xFF0000 + i);
  }
  std::string expected = "\n  Bus ring (last 64 of " + std::to_string(start + 100) + " accesses):\n";
  for (u32 i = 36; i < 100; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "    [%2u] %s $%06X\n", i - 36, i % 2 ? "W8" : "R16", 0xFF0000 + i);
    expected += line;
  }
  EXPECT_EQ(dump(), expected);
  EXPECT_EQ(glue_bus_ring_index() - index, u32(bus_access_count - base));
  // An entry of an unknown kind prints "??".
  bus_ring[(glue_bus_ring_index() - 1) % BUS_RING_SIZE].kind = 9;
  EXPECT_NE(dump().find("    [63] ?? $FF0063\n"), std::string::npos);
}

TEST_F(GlueBus, IoLog) {
  frame_count = 12;
  bus->pad_buttons[0] = 0x0001;
  testing::internal::CaptureStderr();
  glue_read8(0xA10003);  // off: nothing
  io_log_enabled = 1;
  in_side_call = 1;
  glue_write8(0xA10003, 0x40);
  in_side_call = 0;
  glue_read8(0xA10003);
  glue_read8(0xA10020);  // outside the I/O registers
  glue_read8(0xFF0000);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[IO-W] $A10003 <= 0x40 (vblk=1 frame=12)\n"
            "[IO-R] $A10003 => 0x7E (vblk=0 frame=12)\n");
  EXPECT_EQ(io_log_lines, 2u);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 300; ++i) glue_read8(0xA10001);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(io_log_lines, 200u);
  size_t lines = 0;
  for (char ch : err) lines += ch == '\n';
  EXPECT_EQ(lines, 198u);
}

}  // namespace
