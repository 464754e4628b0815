// Little-endian byte order of the program's own files and blobs.
#include "base/bytes.h"

#include <gtest/gtest.h>

namespace {

TEST(ByteOrder, LeastSignificantByteFirstAndBack) {
  u8 b[8] = {};
  put_le16(b, 0x0123);
  EXPECT_EQ(b[0], 0x23);
  EXPECT_EQ(b[1], 0x01);
  EXPECT_EQ(get_le16(b), 0x0123);
  put_le32(b, 0x01234567u);
  const u8 le32[4] = {0x67, 0x45, 0x23, 0x01};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b[i], le32[i]) << i;
  EXPECT_EQ(get_le32(b), 0x01234567u);
  put_le64(b, 0x0123456789ABCDEFull);
  const u8 le64[8] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b[i], le64[i]) << i;
  EXPECT_EQ(get_le64(b), 0x0123456789ABCDEFull);
  // High bytes read back whole (no sign spreads from a byte of 0x80 or more).
  const u8 high[8] = {0xFF, 0x80, 0xFE, 0x81, 0xFD, 0x82, 0xFC, 0x83};
  EXPECT_EQ(get_le16(high), 0x80FFu);
  EXPECT_EQ(get_le32(high), 0x81FE80FFu);
  EXPECT_EQ(get_le64(high), 0x83FC82FD81FE80FFull);
}

}  // namespace
