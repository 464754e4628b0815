/*
 * Exercises the fiber API end to end: creating fibers with page-rounded stacks, switching between
 * the converted thread and a created fiber, saving and loading stack snapshots, resetting a fiber
 * to a new entry, and the aborts and faults on misuse. Each test converts the calling thread
 * first, because every entry here yields back to that thread record. Snapshot tests read and forge
 * the header at fixed offsets: magic at 0, version at 4, stack start at 24, length at 32, context
 * size at 40 and saved stack pointer at 48.
 */
#include "core/fiber.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

// Called before fibers are created so the thread is converted; the tests rely on repeated calls
// returning the same record, as the fiber_current check shows.
fiber* thread_fiber() { return fiber_convert_thread(); }

// Lives outside the fiber's stack, so loading a snapshot rolls back the fiber's local but not
// steps or locals_seen; the index steps & 7 wraps after 8 steps.
struct counter_ctx {
  int steps = 0;
  int locals_seen[8] = {};
};

// Counts up, yielding after each step; keeps a stack local that changes on
// every step so a restored snapshot shows the old value again.
void counting_entry(void* arg) {
  auto* c = static_cast<counter_ctx*>(arg);
  volatile int local = 1000;
  for (;;) {
    c->locals_seen[c->steps & 7] = local;
    c->steps += 1;
    local = local + 1;
    fiber_switch(thread_fiber());
  }
}

void idle_entry(void*) {
  for (;;) fiber_switch(thread_fiber());
}

TEST(Fiber, StackSizesRoundUp) {
  thread_fiber();
  long page = sysconf(_SC_PAGESIZE);
  ASSERT_EQ(page, 4096) << "the size cases assume 4 KiB pages";
  // A small request is raised to 32 KiB, a larger minimum wins over the request, and sizes round
  // up to whole pages: 40000 becomes 40960 (10 pages) and a 50000 minimum becomes 53248 (13
  // pages).
  struct {
    size_t asked, minimum, stack;
  } cases[] = {
      {4096, 0, 32 * 1024},
      {32u << 20, 32u << 20, 32u << 20},
      {40000, 0, 40960},
      {1000, 50000, 53248},
  };
  for (auto& c : cases) {
    fiber* f = fiber_create(c.asked, c.minimum, idle_entry, nullptr);
    ASSERT_NE(f, nullptr);
    u8 *low, *top;
    ASSERT_EQ(fiber_stack_bounds(f, &low, &top), 0);
    EXPECT_EQ(static_cast<size_t>(top - low), c.stack) << c.asked;
    fiber_destroy(f);
  }
}

TEST(Fiber, BoundsOfTheThreadRecordAreRefused) {
  EXPECT_EQ(fiber_stack_bounds(thread_fiber(), nullptr, nullptr), -1);
  EXPECT_EQ(fiber_stack_bounds(nullptr, nullptr, nullptr), -1);
}

TEST(Fiber, SwitchRunsAndReturns) {
  thread_fiber();
  counter_ctx c;
  fiber* f = fiber_create(64 * 1024, 0, counting_entry, &c);
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 5; ++i) fiber_switch(f);
  EXPECT_EQ(c.steps, 5);
  // Step n records local 1000 + n before incrementing it, so the fifth switch stores 1004 at index
  // 4.
  EXPECT_EQ(c.locals_seen[4], 1004);
  EXPECT_EQ(fiber_current(), thread_fiber());
  fiber_switch(thread_fiber());  // to the running fiber: returns at once
  EXPECT_EQ(c.steps, 5);
  fiber_destroy(f);
}

TEST(Fiber, SnapshotRepeatsTheContinuation) {
  thread_fiber();
  counter_ctx c;
  fiber* f = fiber_create(64 * 1024, 0, counting_entry, &c);
  ASSERT_NE(f, nullptr);
  fiber_switch(f);
  fiber_switch(f);  // suspended after step 2, local = 1002
  size_t bound = fiber_snapshot_bound(f);
  ASSERT_GT(bound, FIBER_SNAPSHOT_HEADER);
  std::vector<u8> snap(bound);
  // A buffer one byte short of the bound writes nothing and returns 0; an exact-size buffer
  // returns the bound as the bytes written.
  ASSERT_EQ(fiber_snapshot_save(f, snap.data(), snap.size() - 1), 0u);
  ASSERT_EQ(fiber_snapshot_save(f, snap.data(), snap.size()), bound);

  fiber_switch(f);
  fiber_switch(f);
  EXPECT_EQ(c.steps, 4);
  EXPECT_EQ(c.locals_seen[3], 1003);

  // The fiber's stack returns to its state after step 2 while c keeps steps = 4, so the next step
  // writes the restored local 1002 at index 4 instead of 1004.
  ASSERT_EQ(fiber_snapshot_load(f, snap.data(), snap.size()), 0);
  fiber_switch(f);
  EXPECT_EQ(c.steps, 5);
  EXPECT_EQ(c.locals_seen[4], 1002) << "the restored stack local continues from the snapshot";
  fiber_destroy(f);
}

TEST(Fiber, SnapshotBoundOfAFiberOneKibBelowItsTop) {
  thread_fiber();
  fiber* f = fiber_create(64 * 1024, 0, idle_entry, nullptr);
  ASSERT_NE(f, nullptr);
  fiber_switch(f);
  size_t bound = fiber_snapshot_bound(f);
  std::vector<u8> snap(bound);
  ASSERT_EQ(fiber_snapshot_save(f, snap.data(), bound), bound);
  u8 *low, *top;
  fiber_stack_bounds(f, &low, &top);

  // A hand-made image whose saved stack pointer is 1 KiB below the top.
  u64 sp = reinterpret_cast<u64>(top) - 1024;
  // start + length = sp - 256 + 1280 = top, so the image ends exactly at the stack top; a shorter
  // span is refused with -4. After loading, the bound is 320 plus the length: 1600.
  u64 start = sp - 256, length = 1024 + 256;
  std::vector<u8> forged(FIBER_SNAPSHOT_HEADER + length, 0);
  std::memcpy(forged.data(), snap.data(), FIBER_SNAPSHOT_HEADER);
  std::memcpy(forged.data() + 24, &start, 8);
  std::memcpy(forged.data() + 32, &length, 8);
  std::memcpy(forged.data() + 48, &sp, 8);
  // The genuine image, reloaded at the end so the fiber resumes in idle_entry instead of from the
  // zero-filled forged stack.
  std::vector<u8> keep(snap);
  ASSERT_EQ(fiber_snapshot_load(f, forged.data(), forged.size()), 0);
  EXPECT_EQ(fiber_snapshot_bound(f), 320u + 1024u + 256u);

  // Saved 100 bytes above stack low: the image starts at stack low.
  u64 sp_low = reinterpret_cast<u64>(low) + 100;
  // With the saved pointer just above low, the image spans the whole stack from low to top, so the
  // bound becomes 320 plus the full stack size.
  u64 len_low = static_cast<u64>(top - low);
  std::vector<u8> deep(FIBER_SNAPSHOT_HEADER + len_low, 0);
  std::memcpy(deep.data(), snap.data(), FIBER_SNAPSHOT_HEADER);
  u64 low64 = reinterpret_cast<u64>(low);
  std::memcpy(deep.data() + 24, &low64, 8);
  std::memcpy(deep.data() + 32, &len_low, 8);
  std::memcpy(deep.data() + 48, &sp_low, 8);
  ASSERT_EQ(fiber_snapshot_load(f, deep.data(), deep.size()), 0);
  EXPECT_EQ(fiber_snapshot_bound(f), len_low + 320u);

  // Put the real continuation back so the fiber can run on.
  ASSERT_EQ(fiber_snapshot_load(f, keep.data(), keep.size()), 0);
  fiber_switch(f);
  fiber_destroy(f);
}

TEST(Fiber, SnapshotLoadErrors) {
  thread_fiber();
  fiber* a = fiber_create(64 * 1024, 0, idle_entry, nullptr);
  fiber* b = fiber_create(64 * 1024, 0, idle_entry, nullptr);
  // Both fibers run once, so each is suspended with a saved context before a's snapshot is taken.
  fiber_switch(a);
  fiber_switch(b);
  std::vector<u8> snap(fiber_snapshot_bound(a));
  ASSERT_EQ(fiber_snapshot_save(a, snap.data(), snap.size()), snap.size());

  // Codes: -1 for a null buffer or the thread record; -2 for a short buffer or a size, magic,
  // version or context-size field that disagrees; -3 when the saved range lies outside the
  // target's stack; -4 when start + length stops short of the top.
  EXPECT_EQ(fiber_snapshot_load(a, nullptr, snap.size()), -1);
  EXPECT_EQ(fiber_snapshot_load(thread_fiber(), snap.data(), snap.size()), -1);
  EXPECT_EQ(fiber_snapshot_load(a, snap.data(), 100), -2);
  EXPECT_EQ(fiber_snapshot_load(a, snap.data(), snap.size() - 8), -2) << "length field disagrees";
  std::vector<u8> bad = snap;
  bad[0] ^= 1;
  EXPECT_EQ(fiber_snapshot_load(a, bad.data(), bad.size()), -2) << "magic";
  bad = snap;
  bad[4] = 2;
  EXPECT_EQ(fiber_snapshot_load(a, bad.data(), bad.size()), -2) << "version";
  bad = snap;
  bad[40] = 0;
  EXPECT_EQ(fiber_snapshot_load(a, bad.data(), bad.size()), -2) << "context size";
  EXPECT_EQ(fiber_snapshot_load(b, snap.data(), snap.size()), -3) << "another fiber's stack";
  bad = snap;
  u64 start;
  std::memcpy(&start, bad.data() + 24, 8);
  start += 16;
  std::memcpy(bad.data() + 24, &start, 8);
  EXPECT_EQ(fiber_snapshot_load(a, bad.data(), bad.size()), -4) << "start + length short of the top";

  EXPECT_EQ(fiber_snapshot_load(a, snap.data(), snap.size()), 0);
  fiber_switch(a);
  fiber_destroy(a);
  fiber_destroy(b);
}

void entry_a(void* arg) {
  for (;;) {
    *static_cast<int*>(arg) = 1;
    fiber_switch(thread_fiber());
  }
}
void entry_b(void* arg) {
  for (;;) {
    *static_cast<int*>(arg) = 2;
    fiber_switch(thread_fiber());
  }
}

TEST(Fiber, ResetStartsAtTheNewEntryOnTheSameStack) {
  thread_fiber();
  int seen = 0;
  fiber* f = fiber_create(64 * 1024, 0, entry_a, &seen);
  u8 *low1, *top1, *low2, *top2;
  fiber_stack_bounds(f, &low1, &top1);
  fiber_switch(f);
  EXPECT_EQ(seen, 1);
  // The stack stays the same (its bounds are compared below), and the next switch starts entry_b
  // fresh instead of resuming entry_a.
  ASSERT_EQ(fiber_reset(f, entry_b, &seen), 0);
  fiber_stack_bounds(f, &low2, &top2);
  EXPECT_EQ(low1, low2);
  EXPECT_EQ(top1, top2);
  fiber_switch(f);
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(fiber_reset(f, nullptr, nullptr), -1);
  EXPECT_EQ(fiber_reset(nullptr, entry_a, nullptr), -1);
  fiber_destroy(f);
}

fiber* other_fiber = nullptr;
void jump_to_other(void*) {
  for (;;) fiber_switch(other_fiber);
}

void write_below_stack(void* arg) {
  u8* low = static_cast<u8*>(arg);
  // One byte under the stack low; the test expects this write to fault, so there must be no
  // writable memory right below the stack.
  volatile u8* p = low - 1;
  *p = 1;
  for (;;) fiber_switch(thread_fiber());
}

TEST(FiberDeathTest, WriteBelowTheStackFaults) {
  // The threadsafe style re-executes the test binary for the child, so the child converts its
  // thread and creates its fibers afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    thread_fiber();
    fiber* f = fiber_create(64 * 1024, 0, idle_entry, nullptr);
    u8* low;
    fiber_stack_bounds(f, &low, nullptr);
    // Reset lets write_below_stack receive this fiber's own low bound as its argument.
    fiber_reset(f, write_below_stack, low);
    fiber_switch(f);
  };
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer catches the fault itself and reports it before dying.
  EXPECT_DEATH(run(), "SEGV on unknown address");
#else
  EXPECT_EXIT(run(), testing::KilledBySignal(SIGSEGV), "");
#endif
}

TEST(FiberDeathTest, FiberToFiberSwitchAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // f switches straight to other_fiber, a fiber-to-fiber switch, which aborts with the message
  // below.
  EXPECT_DEATH(
      {
        thread_fiber();
        other_fiber = fiber_create(64 * 1024, 0, idle_entry, nullptr);
        fiber* f = fiber_create(64 * 1024, 0, jump_to_other, nullptr);
        fiber_switch(f);
      },
      "unsupported switch \\(only thread <-> created fiber\\)");
}

TEST(FiberDeathTest, SwitchWithoutAConvertedThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // fiber_release_thread undoes the conversion, so the first switch finds no converted thread and
  // aborts.
  EXPECT_DEATH(
      {
        fiber_release_thread();
        fiber* f = fiber_create(64 * 1024, 0, idle_entry, nullptr);
        fiber_switch(f);
      },
      "fiber_switch with an unconverted thread or invalid target");
}

}  // namespace
