// Slot thumbnail files and the slot table scan: the file layout, which files
// count as valid thumbnails, and the slots that exist.
#include "persist/slots.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/file_size_limit.h"
#include "tests/persist/persist_fixture.h"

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

}  // namespace
