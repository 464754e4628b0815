// The interpreter's inline counted accesses against the bus entry points they
// stand in for: from the same state, each access must answer the same value
// and leave the same bookkeeping (watchdog, access ring, spin and poll
// trackers, bus cycles, slice budget, write-watch calls) and memory.
#include "core/m68k_interp_bus.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "core/glue_bus.h"
#include "core/glue_peek.h"
#include "core/glue_state.h"
#include "core/glue_state_internal.h"
#include "machine/bus.h"
#include "sound/audio_queue.h"

// A weak, empty stack check lets this test link on its own; a strong definition elsewhere in the
// link replaces it.
[[gnu::weak]] void glue_check_stack(const char*, const void*) {}

namespace {

// RMW32 is a long read-modify-write (ADDQ.L #value to memory, say): the
// entry points' read and write against the interpreter's one call.
enum op_kind { R8, R16, R32, W8, W16, W32, RMW32 };

struct access {
  op_kind kind;
  u32 address;
  // The RMW32 value is added to the long that was read; the read kinds ignore it.
  u32 value;  // written by the write kinds, added by RMW32
};

struct watched_byte {
  u32 address, value, cycle;
};
// Write-watch calls, in order, recorded by record_watch. reset clears them, and take copies them
// into each snapshot.
std::vector<watched_byte> watched;
void record_watch(u32 address, u32 value, u32 cycle) { watched.push_back({address, value, cycle}); }

// Everything an access may change.
struct snapshot {
  std::vector<u32> results;
  bus_ring_entry ring[BUS_RING_SIZE];
  u32 ring_index, watchdog, cycles_frame, spin_a, spin_n, poll_a, poll_n, last_clock, exempt;
  u64 accesses, yields;
  i32 budget;
  std::vector<watched_byte> watch;
  std::vector<u8> ram;
};

struct start_state {
  u32 in_side_call;
  u32 spin_addr;
  i32 budget;
  bool sram;   // battery RAM window over $200000-$20FFFF, enabled
  bool watch;  // a write-watch hook installed
};

// Puts both paths in exactly the same starting state. Known byte patterns are placed at the top 64
// bytes of work RAM (where long accesses wrap), at work RAM and ROM offset 0x1000, and at ROM
// 0x200000 under the battery RAM window.
void reset(const start_state& s) {
  bus_init(&machine.bus, &machine.vdp);
  audio_queue_clear();
  std::memset(work_ram, 0, sizeof work_ram);
  std::memset(rom_image, 0, 0x400000);
  for (u32 i = 0; i < 0x40; i++) {
    work_ram[0xFFC0 + i] = static_cast<u8>(0xA0 + i);
    work_ram[0x1000 + i] = static_cast<u8>(0x10 + i);
    rom_image[0x1000 + i] = static_cast<u8>(0x30 + i);
    rom_image[0x200000 + i] = static_cast<u8>(0x50 + i);
  }
  if (s.sram) {
    bus_sram_set_window(&machine.bus, 0x200000, 0x20FFFF);
    // The window is set first, then enabled by the byte written at $A130F1, as start_state.sram
    // describes.
    glue_poke8(0xA130F1, 1);
  }
  std::memset(bus_ring, 0, sizeof bus_ring);
  // Counters start at fixed non-zero values, so a path that resets a counter, instead of moving it
  // on, shows up as a difference.
  bus_access_count = 100;
  glue_set_bus_watchdog_count(7);
  glue_set_bus_cycles_frame(30);
  spin_addr = s.spin_addr;
  spin_count = 3;
  poll_addr = 0xA01FFD;
  poll_count = 2;
  in_slice = 1;
  in_side_call = s.in_side_call;
  glue_internal.cycle_divider = 1;
  cycle_clock = 5000;
  last_charged_clock = 4000;
  glue_internal.exempt_cycles = 9;
  slice_budget = s.budget;
  budget_yields = 0;
  glue_sched_fiber = nullptr;
  watched.clear();
  // With the hook null, no write-watch calls are made, and watched stays empty for both paths.
  write_watch_hook = s.watch ? record_watch : nullptr;
  glue_accounting_rearm();
}

snapshot take(std::vector<u32> results) {
  // Called before any counter is copied, so both snapshots read the counters at the same point.
  glue_accounting_sync();
  snapshot s;
  s.results = std::move(results);
  std::memcpy(s.ring, bus_ring, sizeof bus_ring);
  s.ring_index = glue_bus_ring_index();
  s.watchdog = glue_bus_watchdog_count();
  s.cycles_frame = glue_bus_cycles_frame();
  s.spin_a = spin_addr;
  s.spin_n = spin_count;
  s.poll_a = poll_addr;
  s.poll_n = poll_count;
  s.last_clock = last_charged_clock;
  s.exempt = glue_internal.exempt_cycles;
  s.accesses = bus_access_count;
  s.budget = slice_budget;
  s.yields = budget_yields;
  s.watch = watched;
  s.ram.assign(work_ram, work_ram + sizeof work_ram);
  return s;
}

u32 run_inline(const access& a) {
  switch (a.kind) {
    case R8: return m68k_bus_read8(a.address);
    case R16: return m68k_bus_read16(a.address);
    case R32: return m68k_bus_read32(a.address);
    case W8: m68k_bus_write8(a.address, static_cast<u8>(a.value)); return 0;
    case W16: m68k_bus_write16(a.address, static_cast<u16>(a.value)); return 0;
    case W32: m68k_bus_write32(a.address, a.value); return 0;
    // The inline path makes one modify call. The second lambda keeps the long it is given in
    // `read` and returns it plus the value, so the result compares with the entry points' separate
    // read.
    case RMW32: {
      u32 read = 0;
      m68k_bus_modify32(
          a.address, [&a] { return a.address; }, [&](u32 v) { return (read = v) + a.value; });
      return read;
    }
  }
  return 0;
}

u32 run_entry_point(const access& a) {
  switch (a.kind) {
    case R8: return glue_read8(a.address);
    case R16: return glue_read16(a.address);
    case R32: return glue_read32(a.address);
    case W8: glue_write8(a.address, static_cast<u8>(a.value)); return 0;
    case W16: glue_write16(a.address, static_cast<u16>(a.value)); return 0;
    case W32: glue_write32(a.address, a.value); return 0;
    case RMW32: {
      // The entry-point path for RMW32: a glue_read32, then a glue_write32 of the sum, returning
      // the value read.
      const u32 read = glue_read32(a.address);
      glue_write32(a.address, read + a.value);
      return read;
    }
  }
  return 0;
}

struct bus_case {
  const char* name;
  start_state start;
  std::vector<access> accesses;
};

// Lets gtest print a failing parameter by its case name.
void PrintTo(const bus_case& c, std::ostream* os) { *os << c.name; }

// No side call, spin tracker at address 0, a budget that cannot run out, no battery RAM window and
// no write-watch hook.
constexpr start_state PLAIN{0, 0, INT_MAX, false, false};

class M68kInterpBus : public ::testing::TestWithParam<bus_case> {
 protected:
  // Puts the shared globals back, so later suites do not run inside a slice, a side call or a
  // watch.
  void TearDown() override {
    in_slice = 0;
    in_side_call = 0;
    write_watch_hook = nullptr;
    bus_init(&machine.bus, &machine.vdp);
  }
};

TEST_P(M68kInterpBus, SameAsTheEntryPoints) {
  const bus_case& c = GetParam();
  snapshot want, got;
  {
    // The entry points run first and give the expected snapshot. The inline accesses then run from
    // an identical reset, and their snapshot must match.
    reset(c.start);
    std::vector<u32> r;
    for (const access& a : c.accesses) r.push_back(run_entry_point(a));
    want = take(r);
  }
  {
    reset(c.start);
    std::vector<u32> r;
    for (const access& a : c.accesses) r.push_back(run_inline(a));
    got = take(r);
  }
  EXPECT_EQ(got.results, want.results);
  EXPECT_EQ(got.ring_index, want.ring_index);
  // Ring slots are compared by address and kind only, over the whole ring.
  for (u32 i = 0; i < BUS_RING_SIZE; i++) {
    EXPECT_EQ(got.ring[i].address, want.ring[i].address) << "ring slot " << i;
    EXPECT_EQ(got.ring[i].kind, want.ring[i].kind) << "ring slot " << i;
  }
  EXPECT_EQ(got.accesses, want.accesses);
  EXPECT_EQ(got.watchdog, want.watchdog);
  EXPECT_EQ(got.cycles_frame, want.cycles_frame);
  EXPECT_EQ(got.spin_a, want.spin_a);
  EXPECT_EQ(got.spin_n, want.spin_n);
  EXPECT_EQ(got.poll_a, want.poll_a);
  EXPECT_EQ(got.poll_n, want.poll_n);
  EXPECT_EQ(got.last_clock, want.last_clock);
  EXPECT_EQ(got.exempt, want.exempt);
  EXPECT_EQ(got.budget, want.budget);
  EXPECT_EQ(got.yields, want.yields);
  // The counts must match before the loop indexes both vectors.
  ASSERT_EQ(got.watch.size(), want.watch.size());
  for (size_t i = 0; i < got.watch.size(); i++) {
    EXPECT_EQ(got.watch[i].address, want.watch[i].address);
    EXPECT_EQ(got.watch[i].value, want.watch[i].value);
    EXPECT_EQ(got.watch[i].cycle, want.watch[i].cycle);
  }
  EXPECT_TRUE(got.ram == want.ram);
}

const bus_case bus_cases[] = {
    {"WorkRamEveryKind",
     PLAIN,
     {{R8, 0xFF1001, 0},
      {R16, 0xFF1002, 0},
      {R32, 0xFF1004, 0},
      {W8, 0xFF1011, 0x5A},
      {W16, 0xFF1012, 0x1234},
      {W32, 0xFF1014, 0x89ABCDEF}}},
    {"AddressesAbove24BitsAndOddWords",
     PLAIN,
     {{R16, 0x12FF1003, 0}, {R32, 0xFFFF1001, 0}, {W16, 0x01FF1021, 0xBEEF}, {R8, 0x80FF1020, 0}}},
    {"LongAccessesWrapAtTheTopOfWorkRam", PLAIN, {{R32, 0xFFFFFE, 0}, {W32, 0xFFFFFE, 0x11223344}}},
    {"WorkRamMirror",
     PLAIN,
     // clang-format off
     {{R8, 0xE01001, 0}, {R16, 0xEF1002, 0}, {R32, 0xFE1004, 0}, {W8, 0xE01011, 0x5A}, {W16, 0xF01012, 0x1234},
      {W32, 0xFE1014, 0x89ABCDEF}, {R32, 0xEFFFFE, 0}, {W32, 0xFEFFFE, 0x11223344}, {RMW32, 0xE01004, 1},
      {RMW32, 0xEFFFFE, 2}, {R16, 0xDFFFFE, 0}, {W16, 0xDFFFFE, 0x5555}}},
    {"RomAndItsLastWord", PLAIN, {{R8, 0x001000, 0}, {R16, 0x001002, 0}, {R32, 0x3FFFFE, 0}, {W16, 0x001000, 7}}},
    // clang-format on
    {"SpinTrackerCountsRepeatedReads",
     PLAIN,
     {{R16, 0xFF1000, 0}, {R16, 0xFF1000, 0}, {R32, 0xFF1000, 0}, {R8, 0xFF1000, 0}, {R16, 0xFF1000, 0}}},
    {"SpinTrackerStartsAtTheTrackedAddress", {0, 0xFF1000, INT_MAX, false, false}, {{R16, 0xFF1000, 0}}},
    {"SideCallClearsTheSpinTracker", {1, 0xFF1000, INT_MAX, false, false}, {{R16, 0xFF1000, 0}, {R32, 0xFF1004, 0}}},
    {"BatteryRamWindowOverRom",
     {0, 0, INT_MAX, true, false},
     {{W8, 0x200001, 0x77}, {R8, 0x200001, 0}, {R16, 0x200000, 0}, {R32, 0x1FFFFE, 0}}},
    {"Z80AreaAndBusRequestLine",
     PLAIN,
     {{R16, 0xA11100, 0}, {R8, 0xA11100, 0}, {W8, 0xA11100, 1}, {R8, 0xA00010, 0}, {W16, 0xA00010, 0x4321}}},
    {"IoPorts", PLAIN, {{R8, 0xA10001, 0}, {W8, 0xA10009, 0x40}, {R16, 0xA10002, 0}}},
    {"WriteWatchSeesEveryByte",
     // clang-format off
     {0, 0, INT_MAX, false, true},
     {{W8, 0xFF1001, 0x12}, {W16, 0xFF1002, 0x3456}, {W32, 0xFFFFFE, 0x789ABCDE}}},
    {"BudgetChargedOnceAndSpent", {0, 0, 500, false, false}, {{R16, 0xFF1000, 0}, {W16, 0xFF1002, 1}, {R8, 0xFF1003, 0}}},
    // clang-format on
    {"LongReadModifyWrites",
     PLAIN,
     {{RMW32, 0xFF1004, 1},
      {RMW32, 0xFF1004, 0xFFFFFFFF},
      {RMW32, 0xFFFFFC, 5},
      {RMW32, 0xFFFFFE, 7},
      {RMW32, 0x12FF1001, 3},
      {RMW32, 0x001000, 2}}},
    {"LongReadModifyWritesWatchedSpentAndInSideCalls",
     {1, 0xFF1000, 500, true, true},
     {{RMW32, 0xFF1000, 1}, {RMW32, 0xFF1000, 2}, {RMW32, 0xFFFFFE, 3}, {RMW32, 0x200000, 4}}},
    {"LongReadModifyWritesSpinAndSpend",
     {0, 0xFF1000, 500, false, false},
     {{RMW32, 0xFF1000, 1}, {RMW32, 0xFF1000, 2}, {RMW32, 0xFF1008, 3}}},
};

// Each generated test takes its case's name, so every name must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Accesses, M68kInterpBus, ::testing::ValuesIn(bus_cases),
                         [](const ::testing::TestParamInfo<bus_case>& info) { return info.param.name; });

}  // namespace
