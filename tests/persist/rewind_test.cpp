// Rewind store (slots, eviction, dropping, ownership) and rewind ring
// (settings and clamps, capture interval, depth limit, thumbnails, stepping
// back to the exact machine on the synthetic cartridge).
#include "persist/rewind.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "persist/rewind_internal.h"
#include "persist/rewind_store.h"
#include "tests/persist/rb_fixture.h"

namespace {

// ---- Store -------------------------------------------------------------------

u8* make_blob(u8 fill, u64 size = 16) {
  // The store frees what it holds, so blobs come from malloc.
  auto* b = static_cast<u8*>(std::malloc(size));
  std::memset(b, fill, size);
  return b;
}

// Keys in slot order, 0 marks a free slot (tests use keys from 1).
std::vector<u32> slot_keys(const rewind_store* s) {
  std::vector<u32> keys;
  // Free slots show as 0, so the expected lists read slot by slot.
  for (u32 i = 0; i < s->capacity; ++i) keys.push_back(s->entries[i].in_use ? s->entries[i].key : 0);
  return keys;
}

// 0 asks for the default of 40; anything above 512 is capped at 512.
TEST(RewindStore, CapacityDefaultsAndIsCut) {
  const struct { u32 asked, got; } cases[] = {{0, 40}, {1, 1}, {4, 4}, {512, 512}, {513, 512}, {0xFFFFFFFFu, 512}};
  for (const auto& c : cases) {
    rewind_store* s = rewind_store_new(c.asked);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->capacity, c.got) << c.asked;
    EXPECT_EQ(s->used, 0u);
    EXPECT_EQ(s->next, 0u);
    for (u32 i = 0; i < s->capacity; ++i) EXPECT_EQ(s->entries[i].in_use, 0u);
    rewind_store_free(s);
  }
}

TEST(RewindStore, FullStoreEvictsTheSmallestKeyAndMovesTheCursorPastIt) {
  rewind_store* s = rewind_store_new(4);
  // Keys 1 to 4 fill slots 0 to 3, and the cursor wraps to 0.
  for (u32 k = 1; k <= 4; ++k) ASSERT_EQ(rewind_store_put(s, k, make_blob(u8(k)), 16), 1);
  EXPECT_EQ(s->used, 4u);
  EXPECT_EQ(s->next, 0u);
  // Full: key 5 evicts key 1, the smallest, from slot 0, and the cursor moves to slot 1.
  ASSERT_EQ(rewind_store_put(s, 5, make_blob(5), 16), 1);
  EXPECT_EQ(slot_keys(s), (std::vector<u32>{5, 2, 3, 4}));
  EXPECT_EQ(s->next, 1u);
  EXPECT_EQ(rewind_store_get(s, 1, nullptr), nullptr);
  // Now key 2 is the smallest, so key 6 takes slot 1 and the cursor moves to 2.
  ASSERT_EQ(rewind_store_put(s, 6, make_blob(6), 16), 1);
  EXPECT_EQ(slot_keys(s), (std::vector<u32>{5, 6, 3, 4}));
  EXPECT_EQ(s->next, 2u);
  EXPECT_EQ(s->used, 4u);

  // A store of one slot keeps only the newest.
  rewind_store* one = rewind_store_new(1);
  // With one slot, each put evicts the only key, so only 3 is left.
  for (u32 k = 1; k <= 3; ++k) ASSERT_EQ(rewind_store_put(one, k, make_blob(u8(k)), 8), 1);
  EXPECT_EQ(slot_keys(one), (std::vector<u32>{3}));
  rewind_store_free(one);
  rewind_store_free(s);
}

TEST(RewindStore, SameKeyReplacesInPlace) {
  rewind_store* s = rewind_store_new(4);
  ASSERT_EQ(rewind_store_put(s, 7, make_blob(1), 16), 1);
  ASSERT_EQ(rewind_store_put(s, 8, make_blob(2), 16), 1);
  u8* fresh = make_blob(9, 32);
  // Key 7 already exists, so the new blob takes its slot; the cursor stays at 2 and the used count
  // stays at 2.
  ASSERT_EQ(rewind_store_put(s, 7, fresh, 32), 1);  // the old blob is freed (LeakSanitizer checks)
  EXPECT_EQ(s->used, 2u);
  EXPECT_EQ(s->next, 2u);
  u64 size = 0;
  EXPECT_EQ(rewind_store_get(s, 7, &size), fresh);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(slot_keys(s), (std::vector<u32>{7, 8, 0, 0}));
  rewind_store_free(s);
}

TEST(RewindStore, DropNewerKeepsTheCursorAndFreedSlotsAreReused) {
  rewind_store* s = rewind_store_new(8);
  for (u32 k = 1; k <= 6; ++k) ASSERT_EQ(rewind_store_put(s, k, make_blob(u8(k)), 16), 1);
  // Removes keys greater than 3 (4, 5 and 6) and returns how many it removed.
  EXPECT_EQ(rewind_store_drop_newer(s, 3), 3u);
  EXPECT_EQ(s->used, 3u);
  // Dropping does not move the cursor.
  EXPECT_EQ(s->next, 6u);
  EXPECT_EQ(slot_keys(s), (std::vector<u32>{1, 2, 3, 0, 0, 0, 0, 0}));
  // Dropped slots are cleared, not just marked free.
  for (u32 i = 3; i < 8; ++i) {
    EXPECT_EQ(s->entries[i].blob, nullptr);
    EXPECT_EQ(s->entries[i].size, 0u);
  }
  // Puts take the first free slot at or after the cursor, wrapping: 10 and 11 go to slots 6 and 7,
  // then 12 and 13 skip the used slots 0 to 2 and land in 3 and 4.
  for (u32 k = 10; k <= 13; ++k) ASSERT_EQ(rewind_store_put(s, k, make_blob(u8(k)), 16), 1);
  EXPECT_EQ(slot_keys(s), (std::vector<u32>{1, 2, 3, 12, 13, 0, 10, 11}));
  EXPECT_EQ(s->used, 7u);
  // No key is greater than 0xFFFFFFFF, so nothing is dropped.
  EXPECT_EQ(rewind_store_drop_newer(s, 0xFFFFFFFFu), 0u);

  // Clear frees every blob and resets used and next, but keeps the capacity.
  rewind_store_clear(s);
  EXPECT_EQ(s->used, 0u);
  EXPECT_EQ(s->next, 0u);
  EXPECT_EQ(slot_keys(s), std::vector<u32>(8, 0));
  EXPECT_EQ(s->capacity, 8u);
  rewind_store_free(s);
}

TEST(RewindStore, KeyExtremesAreOrdinaryUnsignedKeys) {
  rewind_store* s = rewind_store_new(2);
  ASSERT_EQ(rewind_store_put(s, 0xFFFFFFFFu, make_blob(1), 4), 1);
  ASSERT_EQ(rewind_store_put(s, 0, make_blob(2), 4), 1);
  // Keys compare as unsigned, so 0 is the smallest and is evicted from slot 1.
  ASSERT_EQ(rewind_store_put(s, 5, make_blob(3), 4), 1);  // evicts key 0, the smallest
  EXPECT_EQ(rewind_store_get(s, 0, nullptr), nullptr);
  EXPECT_NE(rewind_store_get(s, 0xFFFFFFFFu, nullptr), nullptr);
  EXPECT_EQ(rewind_store_drop_newer(s, 5), 1u);  // 0xFFFFFFFF is the newest
  // Slot 0 is now free and shows as 0; slot 1 holds key 5.
  EXPECT_EQ(slot_keys(s), (std::vector<u32>{0, 5}));
  rewind_store_free(s);
}

TEST(RewindStore, RefusalsAndNullStores) {
  rewind_store* s = rewind_store_new(2);
  u8* blob = make_blob(1);
  // Each refused put returns 0 and leaves the blob with the caller.
  EXPECT_EQ(rewind_store_put(s, 1, nullptr, 16), 0);
  EXPECT_EQ(rewind_store_put(s, 1, blob, 0), 0);
  EXPECT_EQ(rewind_store_put(nullptr, 1, blob, 16), 0);
  EXPECT_EQ(s->used, 0u);
  u64 size = 99;
  // A miss returns null and also sets the size to 0.
  EXPECT_EQ(rewind_store_get(s, 1, &size), nullptr);
  EXPECT_EQ(size, 0u);
  size = 99;
  EXPECT_EQ(rewind_store_get(nullptr, 1, &size), nullptr);
  EXPECT_EQ(size, 0u);
  // Calls on a null store do nothing and report nothing dropped.
  EXPECT_EQ(rewind_store_drop_newer(nullptr, 0), 0u);
  rewind_store_clear(nullptr);
  rewind_store_free(nullptr);
  std::free(blob);  // refused puts left it with us
  rewind_store_free(s);
}

// ---- Ring --------------------------------------------------------------------

constexpr int W = 320, H = 224, STRIDE = 336;

// A picture whose every pixel names its position, alpha 0.
std::vector<u32> picture(u32 salt = 0) {
  // The stride of 336 is wider than the 320-pixel width, so padding columns exist that a thumbnail
  // must not sample.
  std::vector<u32> p(size_t(STRIDE) * H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < STRIDE; ++x) p[size_t(y) * STRIDE + x] = (u32(y) << 12 | u32(x)) ^ salt;
  return p;
}

// State of the fake menu: whether it is open and how often it was closed.
int menu_is_open_flag = 0;
int menu_close_calls = 0;
int hook_is_open() { return menu_is_open_flag; }
void hook_close() {
  menu_is_open_flag = 0;
  ++menu_close_calls;
}

struct RewindRing : rbtest::Cart {
  std::vector<u32> pic = picture();

  void SetUp() override {
    rbtest::Cart::SetUp();
    // The variables are cleared so that the settings come only from rewind_init's arguments unless
    // a test sets them.
    for (const char* v : {"VORNIC_REWIND", "VORNIC_REWIND_DEPTH", "VORNIC_REWIND_INTERVAL"}) unsetenv(v);
    menu_is_open_flag = 0;
    menu_close_calls = 0;
    const rewind_menu_hooks hooks{hook_is_open, hook_close};
    rewind_set_menu_hooks(&hooks);
  }
  void TearDown() override {
    // Shutdown prints a summary line, which is swallowed here.
    testing::internal::CaptureStderr();
    rewind_shutdown();
    testing::internal::GetCapturedStderr();
    rewind_set_menu_hooks(nullptr);
    for (const char* v : {"VORNIC_REWIND", "VORNIC_REWIND_DEPTH", "VORNIC_REWIND_INTERVAL"}) unsetenv(v);
    rbtest::Cart::TearDown();
  }

  static std::string init(const char* dir, int enabled, int depth, int interval) {
    testing::internal::CaptureStderr();
    rewind_init(dir, enabled, depth, interval);
    return testing::internal::GetCapturedStderr();
  }
  static void quiet_shutdown() {
    testing::internal::CaptureStderr();
    rewind_shutdown();
    testing::internal::GetCapturedStderr();
  }
  std::string capture() {
    testing::internal::CaptureStderr();
    rewind_capture(pic.data(), STRIDE, W, H);
    return testing::internal::GetCapturedStderr();
  }
  // One emulated frame, then a capture.
  std::string frame() {
    cart::run_ticks(1);
    return capture();
  }
};

std::vector<u32> ring_ids() {
  std::vector<u32> ids;
  // Index 0 is the newest entry, so ids come newest first.
  for (int s = 0; s < rewind_ring.filled; ++s) ids.push_back(rewind_entry(s)->id);
  return ids;
}

TEST_F(RewindRing, SlotDirectoryTooLongIsRefusedNeverCut) {
  // 511 characters is the longest directory accepted; one more is refused whole and leaves the
  // directory empty.
  const std::string fits = "/" + std::string(509, 'd') + "/";  // 511 characters
  EXPECT_EQ(init(fits.c_str(), 0, 4, 1), "");
  EXPECT_EQ(std::string(rewind_directory()), fits);
  const std::string longer = "/" + std::string(510, 'd') + "/";
  EXPECT_EQ(init(longer.c_str(), 0, 4, 1), "[rewind] slot directory longer than 511 bytes, refused: " + longer + "\n");
  EXPECT_STREQ(rewind_directory(), "");
}

// Depth is held between 4 and 240 and interval between 1 and 60. Setting the rewind variable to
// text that reads as 0 ("0", "0x") turns rewind off, while "off" or "" do not. A depth or interval
// variable overrides the argument unless it is empty; its numeric prefix is used, "abc" reads as 0
// and is raised to 4, and "99999999999" is cut to 240.
TEST_F(RewindRing, SettingsEnvironmentAndClamps) {
  const struct {
    const char *rewind, *depth_env, *interval_env;
    int depth, interval;
    bool on;
    int want_depth, want_interval;
  } cases[] = {
      // clang-format off
      {nullptr, nullptr, nullptr, 60, 6, true, 60, 6},
      {nullptr, nullptr, nullptr, 0, 0, true, 4, 1},
      {nullptr, nullptr, nullptr, 3, -1, true, 4, 1},
      {nullptr, nullptr, nullptr, -7, 61, true, 4, 60},
      {nullptr, nullptr, nullptr, 241, 60, true, 240, 60},
      {"0", nullptr, nullptr, 10, 2, false, 10, 2},
      {"0x", nullptr, nullptr, 10, 2, false, 10, 2},
      {"off", nullptr, nullptr, 10, 2, true, 10, 2},
      {"", nullptr, nullptr, 10, 2, true, 10, 2},
      {nullptr, "", "", 10, 2, true, 10, 2},
      {nullptr, "abc", nullptr, 10, 2, true, 4, 2},
      {nullptr, "12x", "7", 10, 2, true, 12, 7},
      {nullptr, "99999999999", "0", 10, 2, true, 240, 1},
      // clang-format on
  };
  for (const auto& c : cases) {
    const auto set = [](const char* name, const char* v) {
      if (v != nullptr) setenv(name, v, 1);
      else unsetenv(name);
    };
    set("VORNIC_REWIND", c.rewind);
    set("VORNIC_REWIND_DEPTH", c.depth_env);
    set("VORNIC_REWIND_INTERVAL", c.interval_env);
    // Shuts down first so that each case starts from a stopped ring.
    quiet_shutdown();
    const std::string err = init("/games/", 1, c.depth, c.interval);
    const std::string what = std::to_string(c.depth) + "/" + std::to_string(c.interval);
    EXPECT_EQ(rewind_ring.depth, c.want_depth) << what;
    EXPECT_EQ(rewind_ring.interval, c.want_interval) << what;
    EXPECT_EQ(rewind_ring.store != nullptr, c.on) << what;
    EXPECT_STREQ(rewind_ring.directory, "/games/");
    if (c.on) {
      char line[96];
      // Seconds covered = interval * depth / 60; for example, 6 * 60 / 60 gives 6.0.
      std::snprintf(line, sizeof line, "[rewind] %d snapshots, interval %d (%.1f seconds)\n", c.want_depth,
                    c.want_interval, c.want_interval * c.want_depth / 60.0);
      EXPECT_EQ(err, line);
      // The store holds one slot per snapshot of depth.
      EXPECT_EQ(rewind_ring.store->capacity, u32(c.want_depth));
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(rewind_ring.ring, nullptr);
    }
  }
  unsetenv("VORNIC_REWIND");
  unsetenv("VORNIC_REWIND_DEPTH");
  unsetenv("VORNIC_REWIND_INTERVAL");

  // Off by the caller; a directory longer than 511 bytes is refused, never
  // cut; null is empty.
  quiet_shutdown();
  EXPECT_EQ(init(std::string(600, 'd').c_str(), 0, 60, 6),
            "[rewind] slot directory longer than 511 bytes, refused: " + std::string(600, 'd') + "\n");
  EXPECT_EQ(rewind_ring.store, nullptr);
  EXPECT_STREQ(rewind_ring.directory, "");
  init(nullptr, 0, 60, 6);
  EXPECT_STREQ(rewind_ring.directory, "");

  // A running ring is dropped with its message when started again.
  init("", 1, 4, 1);
  capture();
  const std::string err = init("", 1, 8, 2);
  // rfind with position 0 only matches at the start, so this checks that the shutdown line comes
  // first.
  EXPECT_EQ(err.rfind("[rewind] shutdown: 1 snapshots retained\n", 0), 0u) << err;
  EXPECT_EQ(rewind_ring.filled, 0);
  EXPECT_EQ(rewind_ring.last_id, 0u);
}

TEST_F(RewindRing, SnapshotsAtTheIntervalAndTheSizeLineOncePerReset) {
  init("", 1, 60, 6);
  // With interval 6, frames 1 to 5 only count; the sixth takes snapshot id 1 and resets the
  // counter.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(frame(), "") << i;
  EXPECT_EQ(rewind_ring.last_id, 0u);
  EXPECT_EQ(rewind_ring.frames_since, 5);
  const std::string first = frame();
  ASSERT_EQ(rewind_ring.last_id, 1u);
  EXPECT_EQ(rewind_ring.filled, 1);
  EXPECT_EQ(rewind_ring.frames_since, 0);
  u64 size = 0;
  ASSERT_NE(rewind_store_get(rewind_ring.store, 1, &size), nullptr);
  char line[128];
  // Full-ring estimate: depth 60 times the snapshot size, in MiB.
  std::snprintf(line, sizeof line, "[rewind] snapshot size %zu bytes; full ring about %.1f MiB\n", size_t(size),
                60.0 * double(size) / 1048576.0);
  EXPECT_EQ(first, line);
  // A single snapshot is not enough to open the menu; two are.
  EXPECT_EQ(rewind_can_open(), 0);

  for (int i = 1; i <= 6; ++i) EXPECT_EQ(frame(), "");
  EXPECT_EQ(rewind_ring.last_id, 2u);
  EXPECT_EQ(rewind_can_open(), 1);

  // After a reset the ring is empty, ids restart at 1 and the line comes again.
  frame();
  rewind_reset();
  EXPECT_EQ(rewind_ring.filled, 0);
  EXPECT_EQ(rewind_ring.last_id, 0u);
  EXPECT_EQ(rewind_ring.frames_since, 0);
  EXPECT_EQ(rewind_ring.write_index, 0);
  EXPECT_EQ(rewind_ring.store->used, 0u);
  EXPECT_EQ(rewind_can_open(), 0);
  // An empty ring refuses even the newest selection.
  EXPECT_EQ(rewind_restore(0), 0);
  for (int i = 1; i <= 5; ++i) frame();
  EXPECT_NE(frame().find("[rewind] snapshot size "), std::string::npos);
  EXPECT_EQ(rewind_ring.last_id, 1u);
  EXPECT_EQ(ring_ids(), (std::vector<u32>{1}));
}

TEST_F(RewindRing, DepthLimitKeepsTheNewestAndBoundsMemory) {
  init("", 1, 4, 1);
  u64 largest = 0;
  for (int i = 0; i < 10; ++i) {
    frame();
    u64 size = 0;
    ASSERT_NE(rewind_store_get(rewind_ring.store, rewind_ring.last_id, &size), nullptr);
    if (size > largest) largest = size;
    EXPECT_LE(rewind_ring.store->used, 4u);
  }
  EXPECT_EQ(rewind_ring.filled, 4);
  // Depth 4 keeps ids 10 to 7, newest first; ids 1 to 6 were evicted.
  EXPECT_EQ(ring_ids(), (std::vector<u32>{10, 9, 8, 7}));
  EXPECT_EQ(rewind_entry(4), nullptr);
  EXPECT_EQ(rewind_entry(-1), nullptr);
  EXPECT_EQ(rewind_filled(), 4);
  EXPECT_EQ(rewind_entry_thumbnail(3), rewind_entry(3)->thumbnail);
  EXPECT_EQ(rewind_entry_thumbnail(4), nullptr);
  // The store holds exactly the ring's blobs, nothing older.
  u64 held = 0;
  for (u32 i = 0; i < rewind_ring.store->capacity; ++i) {
    const rewind_store_entry& e = rewind_ring.store->entries[i];
    ASSERT_EQ(e.in_use, 1u);
    EXPECT_GE(e.key, 7u);
    held += e.size;
  }
  // The memory held is bounded by depth times the largest snapshot.
  EXPECT_LE(held, 4 * largest);
  for (u32 id = 1; id <= 6; ++id) EXPECT_EQ(rewind_store_get(rewind_ring.store, id, nullptr), nullptr);
}

TEST_F(RewindRing, SteppingBackRestoresTheExactMachine) {
  init("", 1, 4, 1);
  std::map<u32, rb_digest> at;
  for (int i = 0; i < 10; ++i) {
    frame();
    // With interval 1 every frame makes a snapshot, so each id maps to the machine's digest at
    // that frame.
    at[rewind_ring.last_id] = rbtest::digest_now();
  }
  ASSERT_NE(at[8].combined, at[10].combined);

  // Selection 0: the newest again, nothing dropped.
  cart::run_ticks(3);
  const int write_before = rewind_ring.write_index;
  // Selection 0 reloads the newest (id 10) even after three more ticks, and drops nothing.
  ASSERT_EQ(rewind_restore(0), 1);
  EXPECT_TRUE(rbtest::digest_equal(rbtest::digest_now(), at[10]));
  EXPECT_EQ(rewind_ring.filled, 4);
  EXPECT_EQ(rewind_ring.write_index, write_before);
  EXPECT_EQ(rewind_ring.store->used, 4u);

  // Selection 2 of ids 7 to 10 loads id 8 and drops 9 and 10.
  const int id9_index = int(rewind_entry(1) - rewind_ring.ring);
  cart::run_ticks(2);
  // The menu is marked open, so the restore must close it through the hook exactly once.
  menu_is_open_flag = 1;
  menu_close_calls = 0;
  ASSERT_EQ(rewind_restore(2), 1);
  EXPECT_EQ(menu_close_calls, 1);
  EXPECT_TRUE(rbtest::digest_equal(rbtest::digest_now(), at[8]));
  EXPECT_EQ(rewind_ring.filled, 2);
  // last_id goes back to 8, so the next snapshot is numbered 9 again.
  EXPECT_EQ(rewind_ring.last_id, 8u);
  EXPECT_EQ(rewind_ring.frames_since, 0);
  EXPECT_EQ(ring_ids(), (std::vector<u32>{8, 7}));
  EXPECT_EQ(rewind_ring.store->used, 2u);
  EXPECT_EQ(rewind_store_get(rewind_ring.store, 9, nullptr), nullptr);
  EXPECT_EQ(rewind_store_get(rewind_ring.store, 10, nullptr), nullptr);
  EXPECT_EQ(rewind_ring.write_index, id9_index);

  // The game continues from there exactly as it did the first time.
  frame();
  // Replaying from id 8 reproduces the digest first recorded at id 9, which shows the restore was
  // exact.
  EXPECT_TRUE(rbtest::digest_equal(rbtest::digest_now(), at[9]));
  EXPECT_EQ(rewind_ring.last_id, 9u);
  EXPECT_EQ(int(rewind_entry(0) - rewind_ring.ring), id9_index);
  EXPECT_EQ(ring_ids(), (std::vector<u32>{9, 8, 7}));
  frame();
  EXPECT_TRUE(rbtest::digest_equal(rbtest::digest_now(), at[10]));
}

TEST_F(RewindRing, RefusedRestoresChangeNothing) {
  init("", 1, 4, 1);
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(rewind_restore(-1), 0);
  // With three entries, only selections 0 to 2 are valid.
  EXPECT_EQ(rewind_restore(3), 0);

  // A blob the loader refuses: the ring and the store stay as they were.
  const u32 oldest = rewind_entry(2)->id;
  // Replaces the oldest entry's blob with 64 bytes of 0x55, which the loader rejects as malformed.
  ASSERT_EQ(rewind_store_put(rewind_ring.store, oldest, make_blob(0x55, 64), 64), 1);
  const rb_digest live = rbtest::digest_now();
  menu_close_calls = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(rewind_restore(2), 0);
  // On failure the menu stays open and the live machine is untouched.
  EXPECT_EQ(menu_close_calls, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[rb_state] load: malformed blob (64 bytes)"), std::string::npos) << err;
  EXPECT_TRUE(rbtest::digest_equal(rbtest::digest_now(), live));
  EXPECT_EQ(rewind_ring.filled, 3);
  EXPECT_EQ(rewind_ring.last_id, 3u);
  EXPECT_EQ(rewind_ring.store->used, 3u);

  // A blob missing from the store.
  rewind_store_drop_newer(rewind_ring.store, 2);
  EXPECT_EQ(rewind_restore(0), 0);
  EXPECT_EQ(rewind_ring.filled, 3);

  // With rewind off nothing can be restored.
  init("", 0, 4, 1);
  EXPECT_EQ(rewind_restore(0), 0);
  EXPECT_EQ(rewind_entry(0), nullptr);
  EXPECT_EQ(rewind_can_open(), 0);
  EXPECT_EQ(rewind_filled(), 0);
}

// A snapshot put back holds only what a console can: a stored blob whose
// fields were changed afterwards is brought into range as a state file is,
// one "[state]" line each, and an unchanged one restores without a line.
TEST_F(RewindRing, RestoredSnapshotsBringImpossibleValuesIntoRange) {
  init("", 1, 4, 1);
  frame();
  const u32 id = rewind_entry(0)->id;
  u64 size = 0;
  const u8* stored = rewind_store_get(rewind_ring.store, id, &size);
  ASSERT_NE(stored, nullptr);
  const std::vector<u8> good(stored, stored + size);
  u64 at[RB_SECTION_COUNT], len[RB_SECTION_COUNT];
  ASSERT_EQ(rb_blob_walk(good.data(), good.size(), at, len), 1);
  // Section indices as this test uses them.
  enum { CPU = 1, MACHINE = 4, FM = 5, PSG = 6 };
  // The FM section starts with a 32-bit length; the fields checked here begin after it and the
  // bytes it counts.
  const u64 fm_glue = 4 + rbtest::get_u32(good, at[FM]);
  struct row {
    const char* what;
    int section;
    u64 offset;
    u32 bytes;
    u32 value;
    u32 loaded;
    const char* line;
  } rows[] = {
      {"SR of a 68000", CPU, 64, 2, 0x2000, 0x2000, ""},
      {"SR", CPU, 64, 2, 0xFFFF, 0xA71F, "[state] SR $FFFF has bits a 68000 lacks; loaded as $A71F\n"},
      {"Z80 state bits", MACHINE, 90563, 1, 0xFF, 0x1F,
       "[state] Z80 state byte $FF has bits a Z80 lacks; loaded as $1F\n"},
      {"Z80 interrupt mode", MACHINE, 90561, 1, 255, 1, "[state] Z80 interrupt mode 255 is not 0-2; loaded as 1\n"},
      {"Z80 cycle carry", MACHINE, 90568, 4, 59736, 0,
       "[state] Z80 cycle carry 59736 is a frame or more; loaded as 0\n"},
      {"VDP H-blank toggle", MACHINE, 65774, 1, 0xFF, 1,
       "[state] VDP H-blank toggle byte $FF is not 0 or 1; loaded as 1\n"},
      {"FM clock remainder", FM, fm_glue, 4, 1008, 0,
       "[state] FM clock remainder 1008 is a sample or more; loaded as 0\n"},
      {"FM filter output", FM, fm_glue + 12, 4, 0x7FFFFFFF, 32767,
       "[state] FM filter output left 2147483647 is not -32768 to 32767; loaded as 32767\n"},
      {"PSG clock remainder", PSG, 48, 4, 240, 0, "[state] PSG clock remainder 240 is a sample or more; loaded as 0\n"},
      {"PSG tone counter", PSG, 12, 4, 0x7FFFFFFF, 1023,
       "[state] PSG tone 1 counter 2147483647 is not 1 to 1023; loaded as 1023\n"},
  };
  // For each row: patch one field of a copy of the good blob, low byte first; store the copy under
  // the same id; restore it; then save again and read the field back.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<u8> blob = good;
    const u64 field = at[r.section] + r.offset;
    for (u32 i = 0; i < r.bytes; ++i) blob[field + i] = u8(r.value >> (8 * i));
    u8* copy = make_blob(0, blob.size());
    std::memcpy(copy, blob.data(), blob.size());
    ASSERT_EQ(rewind_store_put(rewind_ring.store, id, copy, blob.size()), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(rewind_restore(0), 1);
    // An in-range value (the first row) must restore silently; others give exactly one line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.line);
    const std::vector<u8> now = rbtest::save_blob();
    u64 now_at[RB_SECTION_COUNT];
    ASSERT_EQ(rb_blob_walk(now.data(), now.size(), now_at, nullptr), 1);
    u32 v = 0;
    for (u32 i = 0; i < r.bytes; ++i) v |= u32(now[now_at[r.section] + r.offset + i]) << (8 * i);
    // The value the machine holds after loading, as written by a fresh save.
    EXPECT_EQ(v, r.loaded);
  }
}

TEST_F(RewindRing, ThumbnailIsNearestPixelWithOpaqueAlpha) {
  init("", 0, 4, 1);  // rewind off: the thumbnail is still made
  capture();
  for (int y = 0; y < REWIND_THUMB_H; ++y)
    for (int x = 0; x < REWIND_THUMB_W; ++x) {
      // Nearest pixel: thumbnail x maps to x * 320 / 128 and y to y * 224 / 90, so the padding
      // columns are never sampled; alpha is forced to 0xFF.
      const u32 want = pic[size_t(y * H / 90) * STRIDE + size_t(x * W / 128)] | 0xFF000000u;
      ASSERT_EQ(rewind_ring.thumbnail[y * REWIND_THUMB_W + x], want) << x << "," << y;
    }

  // A tiny picture is stretched: every thumbnail pixel comes from it.
  const u32 tiny[2] = {0x00112233u, 0x80445566u};
  // A 2-by-1 picture: columns 0 to 63 map to pixel 0 (63 * 2 / 128 = 0) and 64 to 127 to pixel 1,
  // on every row.
  rewind_capture(tiny, 2, 2, 1);
  EXPECT_EQ(rewind_ring.thumbnail[0], 0xFF112233u);
  EXPECT_EQ(rewind_ring.thumbnail[127], 0xFF445566u);
  EXPECT_EQ(rewind_ring.thumbnail[89 * 128 + 63], 0xFF112233u);
  EXPECT_EQ(rewind_ring.thumbnail[89 * 128 + 64], 0xFF445566u);

  // The ring entry keeps the thumbnail of its snapshot.
  init("", 1, 4, 1);
  pic = picture(0x00ABCDEFu);
  capture();
  ASSERT_EQ(rewind_ring.filled, 1);
  EXPECT_EQ(std::memcmp(rewind_entry(0)->thumbnail, rewind_ring.thumbnail, sizeof rewind_ring.thumbnail), 0);
  // Pixel (0,0) is 0 XOR 0x00ABCDEF, made opaque.
  EXPECT_EQ(rewind_entry(0)->thumbnail[0], 0xFFABCDEFu);
}

TEST_F(RewindRing, IgnoredCapturesChangeNeitherThumbnailNorCount) {
  // With interval 3, the first capture counts 1 and the calls below must be ignored.
  init("", 1, 4, 3);
  menu_close_calls = 0;
  capture();
  std::vector<u32> thumb(rewind_ring.thumbnail, rewind_ring.thumbnail + REWIND_THUMB_PIXELS);
  const std::vector<u32> other = picture(0x00FFFFFFu);
  // A null picture, a stride below the width, a zero or negative size, and an open menu each make
  // a capture ignored: no count and no thumbnail change.
  rewind_capture(nullptr, STRIDE, W, H);
  rewind_capture(other.data(), W - 1, W, H);
  rewind_capture(other.data(), STRIDE, 0, H);
  rewind_capture(other.data(), STRIDE, W, 0);
  rewind_capture(other.data(), STRIDE, -1, H);
  menu_is_open_flag = 1;
  rewind_capture(other.data(), STRIDE, W, H);
  EXPECT_EQ(rewind_ring.frames_since, 1);
  EXPECT_EQ(std::memcmp(thumb.data(), rewind_ring.thumbnail, sizeof rewind_ring.thumbnail), 0);

  // Shutdown closes the menu and reports what it held.
  capture();
  menu_is_open_flag = 0;
  capture();
  capture();
  ASSERT_EQ(rewind_ring.filled, 1);
  testing::internal::CaptureStderr();
  rewind_shutdown();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[rewind] shutdown: 1 snapshots retained\n");
  // By the time shutdown returns, the close hook has run exactly once.
  EXPECT_EQ(menu_close_calls, 1);
  EXPECT_EQ(rewind_ring.depth, 0);
  EXPECT_EQ(rewind_ring.filled, 0);
  EXPECT_EQ(rewind_ring.store, nullptr);
  // Shut down: no message, captures only refresh the thumbnail.
  testing::internal::CaptureStderr();
  // A second shutdown prints nothing, and later captures refresh only the thumbnail, so last_id
  // stays 1.
  rewind_shutdown();
  rewind_capture(pic.data(), STRIDE, W, H);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(rewind_ring.last_id, 1u);
}

}  // namespace
