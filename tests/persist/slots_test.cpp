// Slot thumbnail files and the slot table scan: the file layout, which files
// count as valid thumbnails, and the slots that exist.
#include "persist/slots.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "platform/safe_file.h"
#include "tests/persist/persist_fixture.h"
#include "tests/support/file_size_limit.h"

namespace {

using namespace persist_test;

std::string source_dir;
u32 source_pixels[THUMB_PIXELS];
const char* test_directory() { return source_dir.c_str(); }
const u32* test_thumbnail() { return source_pixels; }
const slot_source_hooks test_source = {test_directory, test_thumbnail};

class Slots : public ::testing::Test {
 protected:
  void SetUp() override {
    source_dir = scratch_dir();
    for (int i = 0; i < THUMB_PIXELS; ++i) source_pixels[i] = 0xFF000000u | u32(i * 2654435761u >> 8);
    slots_set_source(&test_source);
  }
  void TearDown() override { slots_set_source(nullptr); }
  static std::string path(int slot, const char* suffix) {
    char out[SLOT_PATH_MAX];
    return slots_path(slot, suffix, out);
  }
};

TEST_F(Slots, WrittenThumbnailHasMagicAndLittleEndianPixelsAndScansValid) {
  EXPECT_EQ(path(3, ".thumb"), source_dir + "native_save_3.bin.thumb");
  slots_write_thumbnail(3);
  const std::vector<u8> bytes = read_file(path(3, ".thumb"));
  ASSERT_EQ(bytes.size(), size_t(THUMB_FILE_SIZE));
  EXPECT_EQ(std::memcmp(bytes.data(), "QTHUMB1\0", 8), 0);
  for (int i : {0, 1, 127, 128, THUMB_PIXELS - 1}) EXPECT_EQ(get32(bytes, 8 + 4 * i), source_pixels[i]) << i;

  // The write rescans: a valid thumbnail, but no save file beside it.
  EXPECT_EQ(slot_table[2].thumbnail_valid, 1u);
  EXPECT_EQ(slot_table[2].exists, 0u);
  EXPECT_EQ(std::memcmp(slot_table[2].thumbnail, source_pixels, sizeof source_pixels), 0);
  write_file(path(3, ""), {1, 2, 3});
  slots_scan();
  EXPECT_EQ(slot_table[2].exists, 1u);
  for (int j : {0, 1, 3, 8}) EXPECT_EQ(slot_table[j].exists | slot_table[j].thumbnail_valid, 0u) << j;
}

TEST_F(Slots, ThumbnailValidityByLengthAndMagic) {
  slots_write_thumbnail(1);
  const std::vector<u8> good = read_file(path(1, ".thumb"));
  struct {
    const char* name;
    size_t size;
    char magic_last;  // replaces the byte before the zero of the magic
    u32 valid;
  } cases[] = {
      {"one byte short", THUMB_FILE_SIZE - 1, '1', 0},
      {"one byte extra", THUMB_FILE_SIZE + 1, '1', 1},
      {"other version", THUMB_FILE_SIZE, '2', 0},
      {"magic only", 8, '1', 0},
      {"seven bytes", 7, '1', 0},
  };
  for (const auto& c : cases) {
    std::vector<u8> bytes = good;
    bytes.resize(c.size, 0xAB);
    if (bytes.size() > 6) bytes[6] = u8(c.magic_last);
    write_file(path(5, ".thumb"), bytes);
    slots_scan();
    EXPECT_EQ(slot_table[4].thumbnail_valid, c.valid) << c.name;
  }
}

// The edges of the slot range: the first and the last slot get their
// picture and show it; the numbers just outside write nothing.
TEST_F(Slots, FirstAndLastSlotsHaveThumbnailsAndTheirNeighboursOutsideNone) {
  const struct {
    int slot;
    bool written;
  } rows[] = {{0, false}, {1, true}, {9, true}, {10, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.slot);
    write_file(path(r.slot, ""), {u8(r.slot), 2, 3});
    slots_write_thumbnail(r.slot);
    EXPECT_EQ(exists(path(r.slot, ".thumb")), r.written);
    if (r.written) {
      const slot_entry& e = slot_table[r.slot - 1];
      EXPECT_EQ(e.exists, 1u);
      EXPECT_EQ(e.thumbnail_valid, 1u);
      EXPECT_EQ(std::memcmp(e.thumbnail, source_pixels, sizeof source_pixels), 0);
    }
  }
}

TEST_F(Slots, OutOfRangeSlotsWriteNothingAndDefaultPictureIsTransparentZero) {
  slots_write_thumbnail(0);
  slots_write_thumbnail(10);
  EXPECT_FALSE(exists(source_dir + "native_save_0.bin.thumb"));
  EXPECT_FALSE(exists(source_dir + "native_save_10.bin.thumb"));

  // Without a ring: the executable's directory and an all-zero picture.
  slots_set_source(nullptr);
  slots_write_thumbnail(1);
  const std::vector<u8> bytes = read_file(source_dir + "native_save_1.bin.thumb");
  ASSERT_EQ(bytes.size(), size_t(THUMB_FILE_SIZE));
  for (size_t i = 8; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST_F(Slots, UncreatableThumbnailIsSkippedWithALine) {
  source_dir += "missing/";
  testing::internal::CaptureStderr();
  slots_write_thumbnail(2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SAVE] thumbnail not written: " + source_dir + "native_save_2.bin.thumb: No such file or directory\n");
  EXPECT_EQ(slot_table[1].thumbnail_valid, 0u);
}

TEST_F(Slots, AFailedThumbnailWriteKeepsTheEarlierPicture) {
  slots_write_thumbnail(4);
  const std::vector<u8> earlier = read_file(path(4, ".thumb"));
  for (int i = 0; i < THUMB_PIXELS; ++i) source_pixels[i] ^= 0x00FFFFFFu;
  testing::internal::CaptureStderr();
  {
    const file_size_limit full(THUMB_FILE_SIZE / 2);
    slots_write_thumbnail(4);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SAVE] thumbnail not written: " + path(4, ".thumb") + ": File too large\n");
  EXPECT_EQ(read_file(path(4, ".thumb")), earlier);  // it used to be cut short, and the slot lost its picture
  EXPECT_EQ(slot_table[3].thumbnail_valid, 1u);
}

// A picture carries the identity of the state it was taken with: a state
// replaced without its picture (a save killed between the two writes, or a
// file written by other means) no longer shows the old picture.
TEST_F(Slots, APictureNeverShowsAnotherState) {
  write_file(path(2, ""), std::vector<u8>(1000, 0xA1));
  slots_write_thumbnail(2);
  ASSERT_EQ(slot_table[1].thumbnail_valid, 1u);
  ASSERT_EQ(read_file(path(2, ".thumb")).size(), size_t(THUMB_FILE_SIZE + THUMB_IDENTITY_SIZE));

  // A second process saves the slot's state and is killed before its picture.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    safe_file_target t;
    std::vector<u8> newer(1000, 0xB2);
    if (safe_file_at_own_path(&t, path(2, "").c_str()) == 0 &&
        safe_file_write_whole(&t, newer.data(), newer.size()) == 0)
      raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the state was not written";
  slots_scan();
  EXPECT_EQ(slot_table[1].exists, 1u);
  EXPECT_EQ(slot_table[1].thumbnail_valid, 0u) << "the old picture shows under the new state";

  // The next save's picture is shown again; a picture without a state file
  // to tie it to, and one of an older runner without the trailer, still are.
  slots_write_thumbnail(2);
  EXPECT_EQ(slot_table[1].thumbnail_valid, 1u);
  std::remove(path(2, "").c_str());
  slots_write_thumbnail(2);
  EXPECT_EQ(read_file(path(2, ".thumb")).size(), size_t(THUMB_FILE_SIZE));
  write_file(path(2, ""), {1});
  slots_scan();
  EXPECT_EQ(slot_table[1].thumbnail_valid, 1u);
}

// A pipe at a slot's file or thumbnail holds neither the scan (F7) nor a
// thumbnail write: both go on at once, and the pipe stays what it is.
TEST_F(Slots, APipeAtASlotFileOrThumbnailIsNeverWaitedOn) {
  ASSERT_EQ(mkfifo(path(3, "").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(path(4, ".thumb").c_str(), 0600), 0);
  write_file(path(4, ""), {4});
  const auto start = std::chrono::steady_clock::now();
  slots_scan();
  EXPECT_EQ(slot_table[2].exists, 0u);
  EXPECT_EQ(slot_table[3].exists, 1u);
  EXPECT_EQ(slot_table[3].thumbnail_valid, 0u);
  testing::internal::CaptureStderr();
  slots_write_thumbnail(4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SAVE] thumbnail not written: " + path(4, ".thumb") + ": Invalid argument\n");
  slots_write_thumbnail(3);  // its state is a pipe: a picture with nothing to tie it to
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  struct stat st;
  ASSERT_EQ(lstat(path(4, ".thumb").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
