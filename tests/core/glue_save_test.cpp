// The core's CPU chunk, the "sched" and "exec" rollback sections, the
// execution digest and the game fiber's stack bounds, including a snapshot
// of a live game fiber that resumes exactly where it was taken.
#include "core/glue_save.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <vector>

#include "core/dispatch.h"
#include "core/fiber.h"
#include "core/glue_bus.h"
#include "core/glue_sched.h"
#include "core/glue_state.h"
#include "core/glue_state_internal.h"
#include "core/m68k_regs.h"
#include "core/m68k_run.h"
#include "core/m68k_shape.h"
#include "game/adapter.h"
#include "machine/machine_state.h"
#include "tests/support/test_adapter.h"

namespace {

// One "sched" field: where it lives, how wide it is and the variable behind it.
struct sched_field {
  const char* name;
  u32 offset;
  u32 size;
  void (*set)(u64);
  u64 (*get)();
};

constexpr u64 mask_of(u32 size) { return size >= 8 ? ~0ull : (1ull << (8 * size)) - 1; }

// clang-format off
#define FIELD(var, off, sz)                                                                \
  sched_field {                                                                            \
    #var, off, sz, [](u64 v) { var = static_cast<std::remove_reference_t<decltype(var)>>(v); },                     \
        []() -> u64 { return static_cast<u64>(var) & mask_of(sz); }                          \
  }

// A counter that follows from the access count, behind its accessors.
#define DERIVED(name, off, setter, getter) \
  sched_field { #name, off, 4, [](u64 v) { setter(static_cast<u32>(v)); }, []() -> u64 { return getter(); } }

const sched_field sched_fields[] = {
    FIELD(frame_count, 0, 8),        FIELD(cycle_accum, 8, 4),         FIELD(cycle_threshold, 12, 4),
    FIELD(cycle_clock, 16, 4),       FIELD(clock_bias, 20, 4),         DERIVED(glue_bus_cycles_frame(), 24, glue_set_bus_cycles_frame, glue_bus_cycles_frame),
    FIELD(widescreen_margin, 28, 4), FIELD(glue_internal.sched_reserved_byte0, 32, 1), FIELD(glue_internal.sched_reserved_byte1, 33, 1),
    FIELD(glue_internal.wait_reached, 36, 4),      FIELD(glue_internal.sched_frame_word, 40, 4),   FIELD(unwind_count_main, 44, 4),
    FIELD(unwind_count_irq, 48, 4),  FIELD(glue_internal.sched_reserved_word, 56, 4), FIELD(in_side_call, 60, 4),
    FIELD(game_fiber_live, 64, 4),   FIELD(glue_internal.restart_pc, 68, 4),         FIELD(glue_internal.yield_reason, 72, 4),
    FIELD(glue_internal.divider_remainder, 76, 4), FIELD(glue_internal.cycle_divider, 80, 4),      FIELD(glue_internal.exempt_cycles, 84, 4),
    FIELD(glue_internal.irq_on_game_fiber, 88, 4), FIELD(slice_budget, 92, 4),       FIELD(glue_internal.waiting_vblank, 96, 4),
    FIELD(irq_debt, 100, 4),         FIELD(glue_internal.irq_debt_level, 104, 4),    FIELD(last_charged_clock, 108, 4),
    FIELD(in_slice, 116, 4),         FIELD(glue_internal.slice_request, 120, 4),     FIELD(glue_internal.vblank_pending, 124, 4),
    FIELD(glue_internal.deferred_irq, 128, 4),     FIELD(halt_request, 132, 4),      FIELD(halted, 136, 4),
    FIELD(spin_addr, 140, 4),        FIELD(spin_count, 144, 4),        FIELD(poll_addr, 148, 4),
    FIELD(poll_count, 152, 4),       FIELD(glue_internal.in_floor, 156, 4),          DERIVED(glue_bus_watchdog_count(), 160, glue_set_bus_watchdog_count, glue_bus_watchdog_count),
    FIELD(stack_drop, 164, 4),
};
// clang-format on

#undef FIELD
#undef DERIVED

constexpr u64 PATTERN = 0x8877665544332211ull;

u64 pattern_of(u32 size) { return PATTERN & mask_of(size); }

// Puts the core back into the state after a load of an all-zero section,
// with the usual divider and threshold.
void clear_sched_state() {
  u8 zero[SCHED_SECTION_SIZE] = {};
  ASSERT_EQ(glue_sched_section_load(zero, sizeof zero), 1);
}

void restore_defaults() {
  clear_sched_state();
  cycle_threshold = CYCLE_THRESHOLD_INITIAL;
  glue_internal.cycle_divider = 1;
}

struct SchedSection : ::testing::Test {
  void TearDown() override { restore_defaults(); }
};

TEST_F(SchedSection, EveryFieldSitsAtItsOffset) {
  // The table and the three special ranges cover the 168 bytes exactly once.
  u8 cover[SCHED_SECTION_SIZE] = {};
  for (const auto& f : sched_fields)
    for (u32 i = 0; i < f.size; ++i) cover[f.offset + i] += 1;
  for (u32 i : {34u, 35u, 52u, 53u, 54u, 55u, 112u, 113u, 114u, 115u}) cover[i] += 1;
  for (u32 i = 0; i < SCHED_SECTION_SIZE; ++i) EXPECT_EQ(cover[i], 1) << "byte " << i;

  for (const auto& f : sched_fields) {
    clear_sched_state();
    const u64 v = pattern_of(f.size);
    f.set(v);
    u8 out[SCHED_SECTION_SIZE];
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(glue_sched_section_save(out, sizeof out), SCHED_SECTION_SIZE);
    for (u32 i = 0; i < SCHED_SECTION_SIZE; ++i) {
      u8 want = (i >= f.offset && i < f.offset + f.size) ? static_cast<u8>(v >> (8 * (i - f.offset))) : 0;
      ASSERT_EQ(out[i], want) << f.name << " byte " << i;
    }
    // And back: a section holding only this field sets only this variable.
    f.set(0);
    ASSERT_EQ(glue_sched_section_load(out, sizeof out), 1);
    EXPECT_EQ(f.get(), v) << f.name;
  }
}

TEST_F(SchedSection, SizesAndRefusals) {
  EXPECT_EQ(glue_sched_section_save(nullptr, 0), SCHED_SECTION_SIZE);
  u8 small[SCHED_SECTION_SIZE];
  std::memset(small, 0xEE, sizeof small);
  frame_count = 5;
  EXPECT_EQ(glue_sched_section_save(small, SCHED_SECTION_SIZE - 1), 0u);
  for (u8 b : small) ASSERT_EQ(b, 0xEE);

  u8 good[SCHED_SECTION_SIZE + 1];
  ASSERT_EQ(glue_sched_section_save(good, sizeof good), SCHED_SECTION_SIZE);
  frame_count = 77;
  EXPECT_EQ(glue_sched_section_load(nullptr, SCHED_SECTION_SIZE), 0);
  EXPECT_EQ(glue_sched_section_load(good, SCHED_SECTION_SIZE - 1), 0);
  EXPECT_EQ(glue_sched_section_load(good, SCHED_SECTION_SIZE + 1), 0);
  EXPECT_EQ(frame_count, 77u);
  EXPECT_EQ(glue_sched_section_load(good, SCHED_SECTION_SIZE), 1);
  EXPECT_EQ(frame_count, 5u);
}

TEST_F(SchedSection, ActiveUnwindInstanceTravelsWithTheSection) {
  for (bool irq : {true, false}) {
    unwind_ptr = irq ? &unwind_count_irq : &unwind_count_main;
    unwind_count_main = 3;
    unwind_count_irq = 4;
    u8 s[SCHED_SECTION_SIZE];
    ASSERT_EQ(glue_sched_section_save(s, sizeof s), SCHED_SECTION_SIZE);
    EXPECT_EQ(s[SCHED_OFF_UNWIND_IRQ_ACTIVE], irq ? 1 : 0);
    unwind_ptr = irq ? &unwind_count_main : &unwind_count_irq;
    unwind_count_main = unwind_count_irq = 0;
    ASSERT_EQ(glue_sched_section_load(s, sizeof s), 1);
    EXPECT_EQ(unwind_ptr, irq ? &unwind_count_irq : &unwind_count_main);
    EXPECT_EQ(*unwind_ptr, irq ? 4 : 3);
  }
  // Any non-zero word at offset 52 selects the interrupt instance.
  u8 s[SCHED_SECTION_SIZE] = {};
  s[SCHED_OFF_UNWIND_IRQ_ACTIVE + 3] = 0x80;
  ASSERT_EQ(glue_sched_section_load(s, sizeof s), 1);
  EXPECT_EQ(unwind_ptr, &unwind_count_irq);
}

TEST_F(SchedSection, UnusedBytesAreZeroAndIgnored) {
  for (const auto& f : sched_fields) f.set(pattern_of(f.size));
  unwind_ptr = &unwind_count_irq;
  u8 a[SCHED_SECTION_SIZE];
  ASSERT_EQ(glue_sched_section_save(a, sizeof a), SCHED_SECTION_SIZE);
  for (u32 i : {34u, 35u, 112u, 113u, 114u, 115u}) EXPECT_EQ(a[i], 0) << i;
  u8 b[SCHED_SECTION_SIZE];
  std::memcpy(b, a, sizeof b);
  for (u32 i : {34u, 35u, 112u, 113u, 114u, 115u}) b[i] = 0xFF;
  clear_sched_state();
  ASSERT_EQ(glue_sched_section_load(b, sizeof b), 1);
  u8 c[SCHED_SECTION_SIZE];
  ASSERT_EQ(glue_sched_section_save(c, sizeof c), SCHED_SECTION_SIZE);
  EXPECT_EQ(std::memcmp(a, c, sizeof a), 0);
}

// ---- CPU chunk -------------------------------------------------------------------

struct CpuChunk : ::testing::Test {
  std::FILE* f = nullptr;
  m68k_reg_file saved_regs{};
  void SetUp() override {
    f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    saved_regs = m68k_regs;
  }
  void TearDown() override {
    if (f) std::fclose(f);
    m68k_regs = saved_regs;
    restore_defaults();
  }
  std::vector<u8> contents() {
    std::fflush(f);
    long n = std::ftell(f);
    std::vector<u8> v(static_cast<size_t>(n));
    std::rewind(f);
    EXPECT_EQ(std::fread(v.data(), 1, v.size(), f), v.size());
    std::rewind(f);
    return v;
  }
};

u32 le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

TEST_F(CpuChunk, LayoutAndRoundTrip) {
  for (u32 i = 0; i < 8; ++i) {
    m68k_regs.d[i] = 0x11110000u * (i + 1) + i;
    m68k_regs.a[i] = 0x00FF0000u + 0x100 * i;
  }
  m68k_regs.sr = 0x2714;
  m68k_regs.pad = 0;
  m68k_regs.pc = 0x054EB4;
  m68k_regs.usp = 0x00FFF000;
  frame_count = 0x0102030405060708ull;
  cycle_accum = 123456;
  cycle_threshold = 109312;
  glue_internal.vblank_pending = 1;
  const m68k_reg_file regs = m68k_regs;
  ASSERT_EQ(glue_save_cpu_chunk(f), 1);
  std::vector<u8> b = contents();
  ASSERT_EQ(b.size(), CPU_CHUNK_SIZE);
  EXPECT_EQ(le32(&b[0]), regs.d[0]);
  EXPECT_EQ(le32(&b[28]), regs.d[7]);
  EXPECT_EQ(le32(&b[60]), regs.a[7]);
  EXPECT_EQ(b[64] | (b[65] << 8), 0x2714);
  EXPECT_EQ(le32(&b[68]), 0x054EB4u);
  EXPECT_EQ(le32(&b[72]), 0x00FFF000u);
  EXPECT_EQ(le32(&b[76]), 0x05060708u);
  EXPECT_EQ(le32(&b[80]), 0x01020304u);
  EXPECT_EQ(le32(&b[84]), 123456u);
  EXPECT_EQ(le32(&b[88]), 109312u);
  EXPECT_EQ(b[92], 1);

  std::memset(&m68k_regs, 0, sizeof m68k_regs);
  frame_count = 0;
  cycle_accum = 0;
  cycle_threshold = 1;
  glue_internal.vblank_pending = 0;
  EXPECT_EQ(glue_load_cpu_chunk(f), 1);
  EXPECT_EQ(std::memcmp(&m68k_regs, &regs, sizeof regs), 0);
  EXPECT_EQ(frame_count, 0x0102030405060708ull);
  EXPECT_EQ(cycle_accum, 123456u);
  EXPECT_EQ(cycle_threshold, 109312u);
  EXPECT_EQ(glue_internal.vblank_pending, 1u);
}

TEST_F(CpuChunk, PendingByteIsAFlag) {
  struct row {
    u8 byte;
    u32 pending;
  } rows[] = {{0, 0}, {1, 1}, {2, 1}, {0xFF, 1}};
  for (const auto& r : rows) {
    std::rewind(f);
    u8 chunk[CPU_CHUNK_SIZE] = {};
    chunk[92] = r.byte;
    ASSERT_EQ(std::fwrite(chunk, 1, sizeof chunk, f), sizeof chunk);
    std::rewind(f);
    glue_internal.vblank_pending = 7;
    EXPECT_EQ(glue_load_cpu_chunk(f), static_cast<int>(r.pending)) << int(r.byte);
    EXPECT_EQ(glue_internal.vblank_pending, r.pending) << int(r.byte);
  }
}

TEST_F(CpuChunk, ShortFileLoadsTheFieldsItHolds) {
  u8 chunk[80] = {};
  chunk[0] = 0x42;  // D0
  chunk[76] = 9;    // only half of frame_count
  ASSERT_EQ(std::fwrite(chunk, 1, sizeof chunk, f), sizeof chunk);
  std::rewind(f);
  frame_count = 1234;
  cycle_accum = 55;
  EXPECT_EQ(glue_load_cpu_chunk(f), 0);
  EXPECT_EQ(m68k_regs.d[0], 0x42u);
  EXPECT_EQ(frame_count, 1234u);
  EXPECT_EQ(cycle_accum, 55u);
}

// ---- Digest ------------------------------------------------------------------------

u64 fnv_reference(u64 h, const std::vector<u32>& words) {
  for (u32 w : words)
    for (int i = 0; i < 4; ++i) {
      h ^= (w >> (8 * i)) & 0xFF;
      h *= 0x100000001B3ull;
    }
  return h;
}

struct Digest : ::testing::Test {
  void SetUp() override {
    glue_internal.yield_reason = 2;
    game_fiber_live = 1;
    glue_internal.restart_pc = 0x0568A8;
    dispatch_frame_head = nullptr;
  }
  void TearDown() override {
    dispatch_frame_head = nullptr;
    restore_defaults();
  }
};

TEST_F(Digest, WordsThenFramesInnermostFirst) {
  const u64 basis = 0xCBF29CE484222325ull;
  EXPECT_EQ(glue_digest(basis), fnv_reference(basis, {2, 1, 0x0568A8}));
  EXPECT_NE(glue_digest(basis), glue_digest(basis + 1));
  const u64 bare = glue_digest(basis);

  dispatch_frame outer{0, 0x000200, nullptr};
  dispatch_frame inner{1, 0xAB123456, &outer};  // the target is hashed as 24 bits
  dispatch_frame_head = &inner;
  const u64 two = glue_digest(basis);
  EXPECT_NE(two, bare);
  EXPECT_EQ(two, fnv_reference(basis, {2, 1, 0x0568A8, 1, 0x123456, 0, 0x000200}));

  u64 h = 77;
  glue_digest_frame(1, 0x123456, &h);
  EXPECT_EQ(h, fnv_reference(77, {1, 0x123456}));
}

// ---- Section "exec" and a live game fiber --------------------------------------------

u32 observed = 0;  // the fiber's count, copied out at each resume

// Keeps its count on the game fiber's stack, inside two dispatch frames, the
// inner one with a tail transfer pending; yields once per slice.
void counting_inner() {
  tail_call(0x123456);
  volatile u32 n = 0;
  for (;;) {
    n = n + 1;
    observed = n;
    glue_yield(YIELD_SPIN_READ, "spin-read");
  }
}
void counting_outer() { call_direct(counting_inner); }
void counting_entry() { call_direct(counting_outer); }

struct ExecSection : ::testing::Test {
  game_spec_record spec{};
  game_profile_record profile{};
  void SetUp() override {
    glue_sched_fiber = fiber_convert_thread();
    ASSERT_NE(glue_sched_fiber, nullptr);
    spec = test_game_spec;
    spec.entry = counting_entry;
    profile = test_game_profile;
    adapter_use(&spec, &profile);
    dispatch_frame_head = nullptr;
    observed = 0;
    halted = glue_internal.waiting_vblank = 0;
    irq_debt = glue_internal.irq_debt_level = 0;
  }
  void TearDown() override {
    if (game_fiber != nullptr) fiber_destroy(game_fiber);
    game_fiber = nullptr;
    game_fiber_live = 0;
    dispatch_frame_head = nullptr;
    adapter_use(&game_spec, &game_profile);
    restore_defaults();
  }
  std::vector<u8> save_exec() {
    u64 need = glue_exec_section_save(nullptr, 0);
    std::vector<u8> v(need);
    EXPECT_EQ(glue_exec_section_save(v.data(), v.size()), need);
    return v;
  }
};

TEST_F(ExecSection, WithoutAGameFiberOnlyTheHeadTravels) {
  u8* low;
  u8* top;
  EXPECT_EQ(glue_game_stack_bounds(&low, &top), -1);
  ASSERT_EQ(glue_exec_section_save(nullptr, 0), EXEC_SECTION_HEADER);
  dispatch_frame marker{0, 0, nullptr};
  dispatch_frame_head = &marker;
  u8 s[EXEC_SECTION_HEADER + 4];
  EXPECT_EQ(glue_exec_section_save(s, EXEC_SECTION_HEADER - 1), 0u);
  ASSERT_EQ(glue_exec_section_save(s, sizeof s), EXEC_SECTION_HEADER);
  u32 n;
  std::memcpy(&n, s + 8, 4);
  EXPECT_EQ(n, 0u);
  dispatch_frame_head = nullptr;
  EXPECT_EQ(glue_exec_section_load(s, EXEC_SECTION_HEADER + 1), 0);
  EXPECT_EQ(glue_exec_section_load(s, EXEC_SECTION_HEADER - 1), 0);
  EXPECT_EQ(glue_exec_section_load(nullptr, EXEC_SECTION_HEADER), 0);
  EXPECT_EQ(dispatch_frame_head, nullptr);
  EXPECT_EQ(glue_exec_section_load(s, EXEC_SECTION_HEADER), 1);
  EXPECT_EQ(dispatch_frame_head, &marker);
  // A section that carries a snapshot needs a game fiber to take it.
  u32 ten = 10;
  std::vector<u8> with(EXEC_SECTION_HEADER + ten);
  std::memcpy(with.data() + 8, &ten, 4);
  dispatch_frame_head = nullptr;
  EXPECT_EQ(glue_exec_section_load(with.data(), with.size()), 0);
  EXPECT_EQ(dispatch_frame_head, nullptr);
}

TEST_F(ExecSection, LiveFiberResumesExactlyWhereTheSnapshotWasTaken) {
  ASSERT_EQ(glue_create_game_fiber(0), 1u);
  u8* low = nullptr;
  u8* top = nullptr;
  ASSERT_EQ(glue_game_stack_bounds(&low, &top), 0);
  EXPECT_EQ(static_cast<size_t>(top - low), GAME_FIBER_STACK_BYTES);

  for (int i = 0; i < 3; ++i) glue_run_game_slice(488);
  ASSERT_EQ(observed, 3u);
  ASSERT_NE(dispatch_frame_head, nullptr);
  EXPECT_GE(reinterpret_cast<u8*>(dispatch_frame_head), low);
  EXPECT_LT(reinterpret_cast<u8*>(dispatch_frame_head), top);
  frame_count = 7;
  cycle_accum = 4321;

  const u64 need = glue_exec_section_save(nullptr, 0);
  EXPECT_EQ(need, EXEC_SECTION_HEADER + fiber_snapshot_bound(game_fiber));
  // Header, stack image from the suspended position to the top, red zone.
  EXPECT_GT(need, EXEC_SECTION_HEADER + FIBER_SNAPSHOT_HEADER + 256);
  EXPECT_EQ(glue_exec_section_save(std::vector<u8>(need - 1).data(), need - 1), 0u);
  std::vector<u8> exec = save_exec();
  u32 n;
  std::memcpy(&n, exec.data() + 8, 4);
  EXPECT_EQ(n + EXEC_SECTION_HEADER, exec.size());
  u8 sched[SCHED_SECTION_SIZE];
  ASSERT_EQ(glue_sched_section_save(sched, sizeof sched), SCHED_SECTION_SIZE);
  dispatch_frame* head = dispatch_frame_head;
  const u64 digest = glue_digest(0);
  EXPECT_EQ(digest, fnv_reference(0, {YIELD_SPIN_READ, 1, 0, 1, 0x123456, 0, 0}));

  for (int i = 0; i < 3; ++i) glue_run_game_slice(488);
  ASSERT_EQ(observed, 6u);
  frame_count = 99;
  cycle_accum = 1;
  dispatch_frame_head = nullptr;

  ASSERT_EQ(glue_exec_section_load(exec.data(), exec.size()), 1);
  ASSERT_EQ(glue_sched_section_load(sched, sizeof sched), 1);
  EXPECT_EQ(dispatch_frame_head, head);
  EXPECT_EQ(frame_count, 7u);
  EXPECT_EQ(cycle_accum, 4321u);
  EXPECT_EQ(glue_digest(0), digest);
  glue_run_game_slice(488);
  EXPECT_EQ(observed, 4u);
  glue_run_game_slice(488);
  EXPECT_EQ(observed, 5u);
  // The same snapshot again: the fiber goes back once more.
  ASSERT_EQ(glue_exec_section_load(exec.data(), exec.size()), 1);
  glue_run_game_slice(488);
  EXPECT_EQ(observed, 4u);
}

TEST_F(ExecSection, RefusedSnapshotLeavesFiberAndHeadAlone) {
  ASSERT_EQ(glue_create_game_fiber(0), 1u);
  glue_run_game_slice(488);
  glue_run_game_slice(488);
  ASSERT_EQ(observed, 2u);
  std::vector<u8> exec = save_exec();
  dispatch_frame* head = dispatch_frame_head;

  struct row {
    const char* what;
    void (*spoil)(std::vector<u8>*);
  } rows[] = {
      {"other stack bounds", [](std::vector<u8>* v) { (*v)[EXEC_SECTION_HEADER + 8] ^= 0x10; }},
      {"length that disagrees", [](std::vector<u8>* v) { v->push_back(0); }},
      {"stored length too short",
       [](std::vector<u8>* v) {
         u32 n;
         std::memcpy(&n, v->data() + 8, 4);
         n -= 1;
         std::memcpy(v->data() + 8, &n, 4);
         v->pop_back();
       }},
  };
  for (const auto& r : rows) {
    std::vector<u8> bad = exec;
    r.spoil(&bad);
    std::memset(bad.data(), 0xAB, 8);  // a head that must not be taken
    EXPECT_EQ(glue_exec_section_load(bad.data(), bad.size()), 0) << r.what;
    EXPECT_EQ(dispatch_frame_head, head) << r.what;
  }
  glue_run_game_slice(488);
  EXPECT_EQ(observed, 3u);
}

}  // namespace

// ---- Saved counters mid-slice against the plain path --------------------------------
//
// The hot paths defer the tick's and the accesses' charges and derive the bus
// counters from the access count. A game runs the same mix of instructions and
// counted accesses twice on the real scheduler, deferring and plain (every
// instruction past the threshold ticking, every access running the budget
// check), with DMA stalls, spin and mailbox yields, vertical-interrupt side
// calls, the cycle divider and accumulators below the threshold, between it
// and 255,712, above, and about to wrap; part of the stream is 68000 code in
// work RAM stepped by the interpreter, whose accesses are counted inline. At
// points inside slices (between instructions, and in the write-watch hook
// between an access's check and its write) and at each slice's end the
// "sched" section and the CPU chunk are saved, and the other counters a
// reader sees are taken: the access count, the ring position and contents,
// the instruction watchdog's count, the budget yields, and what the
// memory-write log's hook is handed. Both runs must see the same at every
// point, and the bus watchdog's count, the frame's bus cycles and the ring
// must be what counting every access gives.

namespace saved_counters {

// The plain count of the bus counters: every counted access adds 1 to the
// watchdog's count and 10 bus cycles (here as soon as it starts, even when
// its charge comes after a yield) and takes the next ring slot; a budget
// yield resets the count and a frame end the cycles.
struct bus_model {
  u32 watchdog, cycles;
  u64 yields_seen;
  u64 accesses;
  bus_ring_entry ring[BUS_RING_SIZE];
} model;

// The game waits in an access whose bus cycles come after its yield.
bool charge_pending() {
  return fiber_current() == glue_sched_fiber &&
         (glue_internal.yield_reason == YIELD_SPIN_READ || glue_internal.yield_reason == YIELD_Z80_POLL);
}

std::vector<u64> trace;  // a digest of what is seen at each point
u32 save_points = 0, model_mismatches = 0, interp_failures = 0;
u32 plain_deferring = 0;  // points at which the plain run deferred anything
FILE* chunk_file = nullptr;
u32 divider = 1;
u64 insn_base = 0, access_base = 0;  // the counts when the run started

u32 rng_state = 1;
u32 rng() {
  rng_state = rng_state * 1664525u + 1013904223u;
  return rng_state >> 8;
}

u64 fnv(u64 h, const void* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const u8*>(p)[i]) * 0x100000001B3ull;
  return h;
}

void save_point() {
  if (glue_internal.accounting_plain != 0 && glue_deferred.mode != GLUE_EXACT) plain_deferring += 1;
  glue_accounting_sync();  // what a reader inside the slice sees
  u8 s[SCHED_SECTION_SIZE];
  ASSERT_EQ(glue_sched_section_save(s, sizeof s), SCHED_SECTION_SIZE);
  std::rewind(chunk_file);
  ASSERT_EQ(glue_save_cpu_chunk(chunk_file), 1);
  std::fflush(chunk_file);
  std::rewind(chunk_file);
  u8 c[CPU_CHUNK_SIZE];
  ASSERT_EQ(std::fread(c, 1, sizeof c, chunk_file), sizeof c);
  const u64 counters[] = {bus_access_count - access_base, glue_bus_ring_index() - u32(access_base),
                          insn_count - insn_base, insn_count - insn_watchdog_base, budget_yields};
  u64 h = fnv(0xCBF29CE484222325ull, s, sizeof s);
  h = fnv(h, c, sizeof c);
  h = fnv(h, counters, sizeof counters);
  trace.push_back(h);
  save_points += 1;
  auto le = [&](u32 off) { return u32(s[off]) | u32(s[off + 1]) << 8 | u32(s[off + 2]) << 16 | u32(s[off + 3]) << 24; };
  const u32 cycles = model.cycles - (charge_pending() ? BUS_CYCLES_PER_ACCESS : 0);
  bool same = le(SCHED_OFF_BUS_WATCHDOG_COUNT) == model.watchdog && le(SCHED_OFF_BUS_CYCLES_FRAME) == cycles &&
              bus_access_count == model.accesses && glue_bus_ring_index() == u32(model.accesses);
  for (u32 i = 0; i < BUS_RING_SIZE; ++i)
    same = same && bus_ring[i].address == model.ring[i].address && bus_ring[i].kind == model.ring[i].kind;
  if (!same) model_mismatches += 1;
}

// One counted access as the model sees it, before it starts.
void count(u8 kind, u32 a) {
  model.watchdog += 1;
  model.cycles += BUS_CYCLES_PER_ACCESS;
  model.ring[model.accesses % BUS_RING_SIZE] = {a & 0xFFFFFF, kind};
  model.accesses += 1;
}

template <typename F> void access(u8 kind, u32 a, F&& f) {
  count(kind, a);
  f(a);
}

void instruction(u32 n) { glue_charge(n); }

// The scheduler's side of the plain count, after a slice and at frame ends.
void slice_done() {
  if (budget_yields != model.yields_seen) model.watchdog = 0;
  model.yields_seen = budget_yields;
}
void frame_reset() { model.cycles = charge_pending() ? BUS_CYCLES_PER_ACCESS : 0; }

// What the memory-write log prints of a write, then a save inside it.
void watch_hook(u32 a, u32 v, u32 cycle) {
  const u64 seen[] = {a, v, cycle, budget_yields};
  trace.push_back(fnv(0xCBF29CE484222325ull, seen, sizeof seen));
  if ((a & 0xF) == 0) save_point();
}

u32 ram_address() { return 0xFF0100 + (rng() & 0x3FFE); }

// A loop in work RAM whose instructions make at most one access each:
//   MOVE.W (A0)+,D0; MOVE.W D0,(A1)+; MOVE.L (A0),D1; MOVE.B D1,(A1); BRA.S
constexpr u32 CODE = 0xFF8000;
constexpr u16 code_words[] = {0x3018, 0x32C0, 0x2210, 0x1281, 0x60F6};

void put_code() {
  for (u32 i = 0; i < std::size(code_words); ++i) {
    work_ram[(CODE & 0xFFFF) + 2 * i] = u8(code_words[i] >> 8);
    work_ram[(CODE & 0xFFFF) + 2 * i + 1] = u8(code_words[i]);
  }
  m68k_interp_ram_changed();
}

// A few instructions of the loop, each as a single step or as a run of the
// forced-interpreter loop up to the next PC.
void interpreted() {
  m68k_regs.pc = CODE;
  m68k_regs.a[0] = ram_address();
  m68k_regs.a[1] = ram_address();
  for (u32 n = 1 + rng() % 40; n > 0; --n) {
    const u32 at = m68k_regs.pc & 0xFFFFFF;
    const u32 a0 = m68k_regs.a[0], a1 = m68k_regs.a[1];
    switch (at - CODE) {
      case 0: count(BUS_KIND_R16, a0); break;
      case 2: count(BUS_KIND_W16, a1); break;
      case 4: count(BUS_KIND_R32, a0); break;
      case 6: count(BUS_KIND_W8, a1); break;
      default: break;
    }
    const u32 next = at == CODE + 8 ? CODE : at + 2;
    const i32 status = rng() & 1 ? m68k_interp_step() : m68k_interp_step_until(next);
    if (status != M68K_RUN_DONE || (m68k_regs.pc & 0xFFFFFF) != next) interp_failures += 1;
    if (rng() % 4 == 0) save_point();
  }
}

// The game: a stream of instructions and accesses that never returns.
void game() {
  m68k_regs.sr = 0x2000;
  for (;;) {
    const u32 r = rng() % 100;
    if (r < 55) {
      static constexpr u32 cycles[] = {4, 4, 6, 8, 8, 10, 12, 16, 18, 20, 28, 34, 70, 150};
      instruction(cycles[rng() % 14]);
      save_point();
    } else if (r < 63) {
      access(BUS_KIND_R8, ram_address(), [](u32 a) { glue_read8(a); });
    } else if (r < 70) {
      access(BUS_KIND_R16, ram_address(), [](u32 a) { glue_read16(a); });
    } else if (r < 74) {
      access(BUS_KIND_R32, ram_address(), [](u32 a) { glue_read32(a); });
    } else if (r < 80) {
      access(BUS_KIND_W8, ram_address() | 1, [](u32 a) { glue_write8(a, u8(rng())); });
    } else if (r < 86) {
      access(BUS_KIND_W16, ram_address(), [](u32 a) { glue_write16(a, u16(rng())); });
    } else if (r < 89) {
      access(BUS_KIND_W32, ram_address(), [](u32 a) { glue_write32(a, rng()); });
    } else if (r < 92) {
      // A write that starts a DMA: the stall is added while the write runs.
      access(BUS_KIND_W16, ram_address(), [](u32 a) {
        glue_write16(a, u16(rng()));
        glue_add_unscaled_cycles(1 + rng() % 200);
      });
    } else if (r < 93) {
      for (int i = 0; i < 300; ++i) access(BUS_KIND_R16, 0xFF0040, [](u32 a) { glue_read16(a); });  // a spin yield
    } else if (r < 94) {
      access(BUS_KIND_R8, 0xA01FFF, [](u32 a) { glue_read8(a); });  // a mailbox yield
    } else if (r < 97) {
      interpreted();
    } else {
      save_point();
    }
  }
}

// The vertical-interrupt handler, on the scheduler fiber.
void vblank() {
  for (int i = 0; i < 20; ++i) {
    instruction(8);
    access(BUS_KIND_W16, 0xFF0020, [](u32 a) { glue_write16(a, u16(frame_count)); });
  }
}

u32 the_divider() { return divider; }

// Runs the game from a cold start with every counter at a fixed start.
std::vector<u64> run(u32 plain) {
  glue_internal.accounting_plain = plain;
  trace.clear();
  save_points = model_mismatches = interp_failures = plain_deferring = 0;
  rng_state = 12345;
  std::memset(work_ram, 0, sizeof work_ram);
  std::memset(&m68k_regs, 0, sizeof m68k_regs);
  put_code();
  u8 zero[SCHED_SECTION_SIZE] = {};
  EXPECT_EQ(glue_sched_section_load(zero, sizeof zero), 1);
  cycle_threshold = CYCLE_THRESHOLD_INITIAL;
  glue_internal.cycle_divider = 1;
  insn_watchdog_base = insn_count;
  budget_yields = 0;
  glue_accounting_rearm();
  model = {0, 0, budget_yields, bus_access_count, {}};
  std::memcpy(model.ring, bus_ring, sizeof bus_ring);
  insn_base = insn_count;
  access_base = bus_access_count;
  if (game_fiber != nullptr) fiber_destroy(game_fiber);
  game_fiber = nullptr;
  EXPECT_EQ(glue_create_game_fiber(0), 1u);
  // Frames by the accumulator each starts from and the divider.
  static constexpr struct {
    u32 accum;
    u32 divider;
  } frames[] = {{0, 1},      {0, 1},      {200000, 1},       {300000, 1},      {0, 3}, {200000, 3},
                {300000, 3}, {300000, 1}, {0u - 200000u, 1}, {0u - 60000u, 1}, {0, 2}};
  for (const auto& f : frames) {
    cycle_accum = f.accum;
    divider = f.divider;
    glue_accounting_rearm();
    glue_reset_bus_cycles();
    frame_reset();
    glue_clear_spin_trackers();
    for (u32 line = 0; line < 262; ++line) {
      glue_run_game_slice(488);
      slice_done();
      if (line == 224) glue_deliver_irq(6, &machine);
      save_point();
    }
    glue_end_frame();
    frame_reset();
    glue_end_frame_stats();
  }
  glue_internal.accounting_plain = 0;
  return trace;
}

}  // namespace saved_counters

// A game of the test's own on the game fiber, with its vertical-interrupt
// handler (and cycle divider), the scheduler state cleared.
struct OwnGame : ::testing::Test {
  game_spec_record spec{};
  game_profile_record profile{};
  void use(void (*entry)(), void (*vblank)(), u32 (*divider)()) {
    glue_sched_fiber = fiber_convert_thread();
    spec = test_game_spec;
    spec.entry = entry;
    spec.vblank = vblank;
    spec.cycle_divider = divider;
    profile = test_game_profile;
    adapter_use(&spec, &profile);
    halted = glue_internal.waiting_vblank = 0;
    irq_debt = glue_internal.irq_debt_level = 0;
  }
  void TearDown() override {
    if (game_fiber != nullptr) fiber_destroy(game_fiber);
    game_fiber = nullptr;
    game_fiber_live = 0;
    adapter_use(&game_spec, &game_profile);
    restore_defaults();
  }
};

struct SavedCounters : OwnGame {
  void SetUp() override {
    use(saved_counters::game, saved_counters::vblank, saved_counters::the_divider);
    saved_counters::chunk_file = std::tmpfile();
    ASSERT_NE(saved_counters::chunk_file, nullptr);
    write_watch_hook = saved_counters::watch_hook;
  }
  void TearDown() override {
    write_watch_hook = nullptr;
    std::fclose(saved_counters::chunk_file);
    OwnGame::TearDown();
  }
};

TEST_F(SavedCounters, MidSliceSavesMatchThePlainPath) {
  using namespace saved_counters;
  const std::vector<u64> plain = run(1);
  const u32 plain_points = save_points;
  EXPECT_EQ(model_mismatches, 0u) << "plain run";
  EXPECT_EQ(interp_failures, 0u) << "plain run";
  EXPECT_EQ(plain_deferring, 0u);
  const std::vector<u64> deferred = run(0);
  EXPECT_EQ(model_mismatches, 0u) << "deferring run";
  EXPECT_EQ(interp_failures, 0u) << "deferring run";
  EXPECT_GT(plain_points, 50000u);
  ASSERT_EQ(save_points, plain_points);
  ASSERT_EQ(deferred.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(deferred[i], plain[i]) << "save point " << i;
}

// ---- The idle turns of a wait loop --------------------------------------------------
//
// A game that waits like the main loop (BCLR #0 of a flag byte, BEQ back) for
// the vertical-interrupt handler to set the flag, then does a frame's work.
// Run once with the turns booked at once and once on the plain path (which
// books none), both must leave the same counters, ring and state after every
// slice and at every write the write-watch hook sees.
namespace idle_wait {

constexpr u32 FLAG = 0xFF0032;
u64 booked = 0;       // turns the wait loop booked at once
u32 work_writes = 0;  // writes of the frame's work, varying its length

void game() {
  using namespace m68k_shape;
  m68k_regs.sr = 0x2000;
  for (;;) {
  wait:
    w8(FLAG, bclr(r8(FLAG), 0));
    insn(24);
    if (br(eq())) {
      booked += glue_idle_byte_turns(FLAG, 0x01, 24 + 10, 2);
      goto wait;
    }
    for (u32 i = 0, n = 1 + saved_counters::rng() % 120; i < n; ++i) {
      glue_write16(0xFF0100 + 2 * (work_writes++ & 0xFF), u16(i));
      insn(4 + 2 * (i % 7));
    }
  }
}

void vblank() {
  glue_write8(FLAG, u8(glue_read8(FLAG) | 1));
  glue_charge(20);
}

void watch_hook(u32 a, u32 v, u32 cycle) {
  const u64 seen[] = {a, v, cycle, bus_access_count, insn_count};
  saved_counters::trace.push_back(saved_counters::fnv(0xCBF29CE484222325ull, seen, sizeof seen));
}

// The state after a slice: the "sched" section, the counters, the ring and
// the flag.
void slice_point() {
  using namespace saved_counters;
  glue_accounting_sync();
  u8 s[SCHED_SECTION_SIZE];
  ASSERT_EQ(glue_sched_section_save(s, sizeof s), SCHED_SECTION_SIZE);
  const u64 counters[] = {bus_access_count, insn_count, budget_yields, work_ram[FLAG & 0xFFFF], m68k_regs.sr};
  u64 h = fnv(0xCBF29CE484222325ull, s, sizeof s);
  h = fnv(h, counters, sizeof counters);
  trace.push_back(fnv(h, bus_ring, sizeof bus_ring));
}

std::vector<u64> run(u32 plain) {
  using namespace saved_counters;
  glue_internal.accounting_plain = plain;
  trace.clear();
  booked = 0;
  work_writes = 0;
  rng_state = 777;
  std::memset(work_ram, 0, sizeof work_ram);
  std::memset(&m68k_regs, 0, sizeof m68k_regs);
  std::memset(bus_ring, 0, sizeof bus_ring);
  restore_defaults();
  budget_yields = 0;
  bus_access_count = 1000003;  // the ring's slots as well as the counts the same in both runs
  insn_count = 5000000;
  glue_set_bus_watchdog_count(0);
  insn_watchdog_base = insn_count;
  glue_accounting_rearm();
  if (game_fiber != nullptr) fiber_destroy(game_fiber);
  game_fiber = nullptr;
  EXPECT_EQ(glue_create_game_fiber(0), 1u);
  // Frames by the accumulator each starts from, whether the interrupt is
  // masked (the wait then fills the frame) and whether the memory-write log
  // watches the writes (the turns then run one by one).
  static constexpr struct {
    u32 accum;
    bool masked, watched;
  } frames[] = {{0, false, false},          {200000, false, false},     {300000, false, false},
                {300000, true, false},      {300000, false, true},      {0u - 200000u, false, false},
                {0u - 60000u, true, false}, {0u - 9000u, false, false}, {400000, false, false}};
  for (const auto& f : frames) {
    cycle_accum = f.accum;
    write_watch_hook = f.watched ? watch_hook : nullptr;
    glue_accounting_rearm();
    glue_reset_bus_cycles();
    glue_clear_spin_trackers();
    for (u32 line = 0; line < 262; ++line) {
      // Slices of varying length, so that the wait meets the end of a
      // slice at every point of its turn.
      glue_run_game_slice(440 + (line * 7 % 48) * 2 + (line & 1));
      if (line == 224) {
        const u16 sr = m68k_regs.sr;
        if (f.masked) m68k_regs.sr = 0x2700;
        glue_deliver_irq(6, &machine);
        m68k_regs.sr = sr;
      }
      slice_point();
    }
    glue_end_frame();
    glue_end_frame_stats();
  }
  write_watch_hook = nullptr;
  glue_internal.accounting_plain = 0;
  return trace;
}

}  // namespace idle_wait

struct IdleWait : OwnGame {
  void SetUp() override { use(idle_wait::game, idle_wait::vblank, nullptr); }
};

TEST_F(IdleWait, BookedTurnsMatchThePlainPath) {
  const std::vector<u64> plain = idle_wait::run(1);
  EXPECT_EQ(idle_wait::booked, 0u);
  const std::vector<u64> booked = idle_wait::run(0);
  EXPECT_GT(idle_wait::booked, 9u * 200 * 10);  // most turns of the waits
  ASSERT_EQ(booked.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(booked[i], plain[i]) << "point " << i;
}

// The turns are booked only while the flag's bit is clear, in a charging
// slice, with no hook to call and no code page to note.
TEST_F(IdleWait, NothingIsBookedWhereATurnCouldDoMore) {
  restore_defaults();
  cycle_accum = 300000;
  glue_accounting_slice_start(488, 1);
  work_ram[idle_wait::FLAG & 0xFFFF] = 0x10;
  const u64 accesses = bus_access_count;
  EXPECT_EQ(glue_idle_byte_turns(idle_wait::FLAG, 0x01, 34, 2), 14u);  // (488 - 1) / 34 turns end before the budget
  EXPECT_EQ(bus_access_count - accesses, 28u);
  EXPECT_EQ(work_ram[idle_wait::FLAG & 0xFFFF], 0x10);
  work_ram[idle_wait::FLAG & 0xFFFF] = 0x11;
  glue_accounting_slice_start(488, 1);
  EXPECT_EQ(glue_idle_byte_turns(idle_wait::FLAG, 0x01, 34, 2), 0u);
  work_ram[idle_wait::FLAG & 0xFFFF] = 0x10;
  write_watch_hook = idle_wait::watch_hook;
  EXPECT_EQ(glue_idle_byte_turns(idle_wait::FLAG, 0x01, 34, 2), 0u);
  write_watch_hook = nullptr;
  bus_code_pages[(idle_wait::FLAG & 0xFFFF) >> BUS_RAM_PAGE_SHIFT] = 1;
  EXPECT_EQ(glue_idle_byte_turns(idle_wait::FLAG, 0x01, 34, 2), 0u);
  bus_code_pages[(idle_wait::FLAG & 0xFFFF) >> BUS_RAM_PAGE_SHIFT] = 0;
  in_side_call = 1;
  EXPECT_EQ(glue_idle_byte_turns(idle_wait::FLAG, 0x01, 34, 2), 0u);
  in_side_call = 0;
  EXPECT_EQ(glue_idle_byte_turns(0xA10003, 0x01, 34, 2), 0u);
  glue_set_bus_watchdog_count(BUS_WATCHDOG_LIMIT - 6);  // the sixth access would fire
  EXPECT_EQ(glue_idle_byte_turns(idle_wait::FLAG, 0x01, 34, 2), 2u);
  in_slice = 0;
}
