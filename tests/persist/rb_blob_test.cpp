// Rollback snapshot blob on the synthetic cartridge: layout, round trips that
// resume the live game fiber exactly, refused blobs, capacity limits, the
// adapter's game section and the negative control.
#include "persist/rb_blob.h"

#include <gtest/gtest.h>

#include <cstring>

#include "machine/bus.h"
#include "machine/session.h"
#include "sound/audio_queue.h"
#include "tests/persist/rb_fixture.h"

namespace {

using rbtest::Cart;
using rbtest::digest_now;
using rbtest::save_blob;

using RbBlob = Cart;

// The blob starts with the four bytes "QXB1" and a section count, then holds each section as a u32
// length followed by that many bytes. Walking from offset 8 and adding 4 plus each length must
// land exactly on the blob's end.
TEST_F(RbBlob, LayoutIsMagicCountAndTenLengthPrefixedSections) {
  const std::vector<u8> blob = save_blob();
  ASSERT_GE(blob.size(), 8u);
  EXPECT_EQ(std::memcmp(blob.data(), "QXB1", 4), 0);
  EXPECT_EQ(rbtest::get_u32(blob, 4), RB_SECTION_COUNT);
  // Expected lengths in rb_sections order: exec, cpu, sched, ram, machine, fm, psg, evq, input,
  // game. A 0 means this test does not pin that section's size, and the loop below compares only
  // the nonzero entries.
  const u64 fixed[RB_SECTION_COUNT] = {0, 76, 168, 65536, 90600, 0, 0, 0, 24, 0};
  u64 at = 8;
  for (u32 i = 0; i < RB_SECTION_COUNT; ++i) {
    const u32 n = rbtest::get_u32(blob, at);
    if (fixed[i] != 0) {
      EXPECT_EQ(n, fixed[i]) << rb_sections[i].name;
    }
    at += 4 + n;
  }
  EXPECT_EQ(at, blob.size());
  // Finds ram's length prefix by skipping the header (8), then exec's prefix and data, cpu's
  // prefix and 76 bytes, and sched's prefix and 168 bytes.
  EXPECT_EQ(rbtest::get_u32(blob, 8 + 4 + rbtest::get_u32(blob, 8) + 4 + 76 + 4 + 168), 65536u);
  // The live fiber's snapshot travels in exec; the test adapter has no game state.
  EXPECT_GT(rbtest::get_u32(blob, 8), 12u);
  // Game is the last section, so with no game hooks its empty data leaves its own zero length
  // prefix as the final four bytes.
  EXPECT_EQ(rbtest::get_u32(blob, blob.size() - 4), 0u);
  const char* names[] = {"exec", "cpu", "sched", "ram", "machine", "fm", "psg", "evq", "input", "game"};
  for (u32 i = 0; i < RB_SECTION_COUNT; ++i) EXPECT_STREQ(rb_sections[i].name, names[i]);
}

// Saves, runs five ticks to get a different state, restores, and runs the same five ticks again.
// Matching digests and work RAM after the replay show that the restored fiber resumes where it was
// saved.
TEST_F(RbBlob, RestoreGivesTheSameDigestAndTheGameContinuesIdentically) {
  const std::vector<u8> blob = save_blob();
  const rb_digest at_save = digest_now();
  const u32 frames_at_save = cart::ram32(cart::FRAMES);

  cart::run_ticks(5);
  const rb_digest live = digest_now();
  const std::vector<u8> ram_live(work_ram, work_ram + sizeof work_ram);
  ASSERT_GT(cart::ram32(cart::FRAMES), frames_at_save);  // the game ran
  ASSERT_NE(live.combined, at_save.combined);

  ASSERT_EQ(rb_state_load(blob.data(), blob.size()), 1);
  EXPECT_TRUE(rbtest::digest_equal(digest_now(), at_save));
  EXPECT_EQ(cart::ram32(cart::FRAMES), frames_at_save);
  cart::run_ticks(5);
  EXPECT_TRUE(rbtest::digest_equal(digest_now(), live));
  EXPECT_EQ(std::memcmp(work_ram, ram_live.data(), ram_live.size()), 0);

  // Also into a game fiber that was restarted cold in the meantime.
  ASSERT_TRUE(cart::boot());
  // This time the load goes into a fiber that was booted cold and has run two ticks, not into the
  // one the blob came from.
  cart::run_ticks(2);
  ASSERT_EQ(rb_state_load(blob.data(), blob.size()), 1);
  EXPECT_TRUE(rbtest::digest_equal(digest_now(), at_save));
  cart::run_ticks(5);
  EXPECT_TRUE(rbtest::digest_equal(digest_now(), live));
}

// The state is moved two ticks past the blob before the mutations, so a partial load would change
// the digest.
TEST_F(RbBlob, MalformedBlobsAreRefusedAndChangeNothing) {
  const std::vector<u8> blob = save_blob();
  cart::run_ticks(2);
  const rb_digest before = digest_now();

  struct mutation {
    const char* what;
    void (*apply)(std::vector<u8>&);
  };
  // Covers a trailing byte or a missing byte (the walk must end at the exact size), a bad magic,
  // counts one below and one above ten, a first length that overruns, and headers cut to eight,
  // seven or zero bytes.
  const mutation cases[] = {
      {"one byte appended", [](std::vector<u8>& b) { b.push_back(0); }},
      {"last byte removed", [](std::vector<u8>& b) { b.pop_back(); }},
      {"bad magic", [](std::vector<u8>& b) { b[3] = '2'; }},
      {"count 9", [](std::vector<u8>& b) { rbtest::put_u32(b, 4, 9); }},
      {"count 11", [](std::vector<u8>& b) { rbtest::put_u32(b, 4, 11); }},
      {"first length past the end", [](std::vector<u8>& b) { rbtest::put_u32(b, 8, u32(b.size())); }},
      {"header only", [](std::vector<u8>& b) { b.resize(8); }},
      {"seven bytes", [](std::vector<u8>& b) { b.resize(7); }},
      {"empty", [](std::vector<u8>& b) { b.clear(); }},
  };
  for (const mutation& m : cases) {
    std::vector<u8> bad = blob;
    m.apply(bad);
    testing::internal::CaptureStderr();
    EXPECT_EQ(rb_state_load(bad.data(), bad.size()), 0) << m.what;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[rb_state] load: malformed blob (" + std::to_string(bad.size()) + " bytes)\n") << m.what;
    EXPECT_TRUE(rbtest::digest_equal(digest_now(), before)) << m.what;
  }
  testing::internal::CaptureStderr();
  // A null pointer with a nonzero length is reported the same way, with the length given.
  EXPECT_EQ(rb_state_load(nullptr, 100), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[rb_state] load: malformed blob (100 bytes)\n");
}

TEST_F(RbBlob, RejectedSectionStopsTheLoadAfterTheEarlierOnes) {
  // Two queued chip writes give the evq section entries, so its length and entry bytes can be
  // checked below.
  audio_queue_push(100, 4, 0x9F);  // two pending chip writes
  audio_queue_push(200, 0, 0x28);
  const std::vector<u8> blob = save_blob();
  const std::vector<u8> ram_at_save(work_ram, work_ram + sizeof work_ram);
  u64 off[RB_SECTION_COUNT], len[RB_SECTION_COUNT];
  ASSERT_EQ(rb_blob_walk(blob.data(), blob.size(), off, len), 1);

  // A stored length of 0 for the input section, which is never empty: its
  // loader refuses, ram (earlier) is back, nothing later is touched.
  std::vector<u8> bad(blob.begin(), blob.begin() + i64(off[RB_SEC_INPUT] - 4));
  // The splice keeps everything up to input's length prefix, writes a zero length, and resumes at
  // game's prefix. The section count stays consistent, and only input's loader sees bad data.
  bad.insert(bad.end(), {0, 0, 0, 0});
  bad.insert(bad.end(), blob.begin() + i64(off[RB_SEC_GAME] - 4), blob.end());
  cart::run_ticks(3);
  // Taken after three more ticks. The refused load must leave this count as it is.
  const u32 ticks_now = session_tick_count();
  testing::internal::CaptureStderr();
  EXPECT_EQ(rb_state_load(bad.data(), bad.size()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[rb_state] load: section input rejected (0 bytes)\n");
  EXPECT_EQ(std::memcmp(work_ram, ram_at_save.data(), ram_at_save.size()), 0);
  EXPECT_EQ(session_tick_count(), ticks_now);

  // A section whose data its loader refuses: an evq entry with kind 5.
  ASSERT_EQ(len[RB_SEC_EVQ], 4u + 16u);
  {
    std::vector<u8> bad_kind = blob;
    // Skips evq's data start plus four and four more, and sets the byte that the test's own note
    // calls the first entry's kind.
    bad_kind[off[RB_SEC_EVQ] + 4 + 4] = 5;
    testing::internal::CaptureStderr();
    EXPECT_EQ(rb_state_load(bad_kind.data(), bad_kind.size()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[rb_state] load: section evq rejected (" + std::to_string(len[RB_SEC_EVQ]) + " bytes)\n");
  }
  // The unmodified blob still loads after both refusals.
  ASSERT_EQ(rb_state_load(blob.data(), blob.size()), 1);
}

// Capacities one byte short, seven (less than the header), eight (the header alone), and a null
// buffer all return 0 without writing to stderr. Only the full rb_state_size succeeds and returns
// that size.
TEST_F(RbBlob, SaveNeedsTheWholeSizeAndFailsQuietly) {
  const u64 size = rb_state_size();
  std::vector<u8> buffer(size);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rb_state_save(buffer.data(), size - 1), 0u);
  EXPECT_EQ(rb_state_save(buffer.data(), 7), 0u);
  EXPECT_EQ(rb_state_save(buffer.data(), 8), 0u);
  EXPECT_EQ(rb_state_save(nullptr, size), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(rb_state_save(buffer.data(), size), size);
}

// ---- The adapter's game section -------------------------------------------------

u8 game_bytes[5] = {1, 2, 3, 4, 5};
// When set, game_save fails on a real save but still answers a null-buffer size query.
int game_save_fails = 0;

// A null buffer asks for the size (5). Otherwise the capacity must hold all five bytes.
u32 game_save(u8* buffer, u32 capacity) {
  if (buffer == nullptr) return sizeof game_bytes;
  if (capacity < sizeof game_bytes || game_save_fails) return 0;
  std::memcpy(buffer, game_bytes, sizeof game_bytes);
  return sizeof game_bytes;
}

// Accepts exactly five bytes and refuses any other length, including 0.
i32 game_load(const u8* data, u32 length) {
  if (length != sizeof game_bytes) return 0;
  std::memcpy(game_bytes, data, sizeof game_bytes);
  return 1;
}

TEST_F(RbBlob, GameSectionGoesThroughTheAdapterHooks) {
  // Without hooks: stored empty, skipped on load, and only length 0 accepted.
  EXPECT_EQ(rb_game_save(nullptr, 0), 0u);
  EXPECT_EQ(rb_game_load(nullptr, 0), 1);
  const u8 one = 0;
  EXPECT_EQ(rb_game_load(&one, 1), 0);

  game_spec_record spec = cart::spec;
  spec.rb_game_save = game_save;
  spec.rb_game_load = game_load;
  adapter_use(&spec, &cart::profile);
  const std::vector<u8> blob = save_blob();
  // The game section is last, so its length prefix and five data bytes occupy the final nine
  // bytes, and the blob ends with game_bytes[4], which is 5.
  EXPECT_EQ(rbtest::get_u32(blob, blob.size() - 9), 5u);
  EXPECT_EQ(blob.back(), 5);
  // Changes the game bytes after the save so that the load visibly puts back the saved value 1.
  game_bytes[0] = 99;
  EXPECT_EQ(rb_state_load(blob.data(), blob.size()), 1);
  EXPECT_EQ(game_bytes[0], 1);

  // A failing game hook makes the whole save return 0 and name the failed section.
  game_save_fails = 1;
  std::vector<u8> buffer(rb_state_size());
  testing::internal::CaptureStderr();
  EXPECT_EQ(rb_state_save(buffer.data(), buffer.size()), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[rb_state] save: section game failed\n");
  game_save_fails = 0;
  // Puts back the cartridge's own spec so later tests see no game hooks.
  adapter_use(&cart::spec, &cart::profile);
}

TEST_F(RbBlob, NegativeControlLeavesItsSectionLiveAndAnnouncesOnce) {
  const std::vector<u8> blob = save_blob();
  const std::vector<u8> ram_at_save(work_ram, work_ram + sizeof work_ram);
  const u32 tick_at_save = session_tick_count();
  cart::run_ticks(3);
  const std::vector<u8> ram_live(work_ram, work_ram + sizeof work_ram);
  ASSERT_NE(ram_live, ram_at_save);

  // With "ram" skipped, work RAM stays as the live game left it, while the other sections, such as
  // the tick count, come back. The announcement appears on the first load only.
  rb_state_set_negative_control("ram");
  testing::internal::CaptureStderr();
  EXPECT_EQ(rb_state_load(blob.data(), blob.size()), 1);
  EXPECT_EQ(rb_state_load(blob.data(), blob.size()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[rb_state] NEGATIVE CONTROL: section 'ram' is not restored\n");
  EXPECT_EQ(std::memcmp(work_ram, ram_live.data(), ram_live.size()), 0);
  EXPECT_EQ(session_tick_count(), tick_at_save);  // everything else came back

  // The name matches exactly.
  rb_state_set_negative_control("RAM");
  testing::internal::CaptureStderr();
  EXPECT_EQ(rb_state_load(blob.data(), blob.size()), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::memcmp(work_ram, ram_at_save.data(), ram_at_save.size()), 0);
}

TEST(RbBlobEnv, NegativeControlIsReadFromTheEnvironmentOnTheFirstLoad) {
  // Each child is a fresh run of this test alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("GENESIS_RB_NEGCTL_SKIP", "psg", 1);
        std::vector<u8> junk(3);
        rb_state_load(junk.data(), junk.size());
        rb_state_load(junk.data(), junk.size());
        std::exit(0);
      },
      testing::ExitedWithCode(0), "NEGATIVE CONTROL: section 'psg' is not restored\n\\[rb_state\\] load: malformed");
  // An empty value turns the control off. The anchored pattern allows only the malformed-blob
  // line, with no announcement.
  EXPECT_EXIT(
      {
        setenv("GENESIS_RB_NEGCTL_SKIP", "", 1);
        std::vector<u8> junk(3);
        rb_state_load(junk.data(), junk.size());
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^\\[rb_state\\] load: malformed blob \\(3 bytes\\)\n$");
}

}  // namespace
