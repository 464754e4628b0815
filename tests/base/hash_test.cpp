// The checksums every floor shares: CRC-32 and FNV-1a 64.
#include "base/hash.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Checksums, Crc32KnownValues) {
  EXPECT_EQ(crc32_buf("abc", 3), 0x352441C2u);
  EXPECT_EQ(crc32_buf(nullptr, 0), 0u);
  EXPECT_EQ(crc32_buf("123456789", 9), 0xCBF43926u);
}

// Every byte of the values differs, so a value fed in another byte order
// gives another digest; the reference steps one byte at a time.
TEST(Checksums, FnvMixIsBytewiseLeastSignificantFirst) {
  const u8 bytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  std::vector<u64> after;
  u64 h = FNV1A64_OFFSET_BASIS;
  for (const u8 b : bytes) {
    h = (h ^ b) * FNV1A64_PRIME;
    after.push_back(h);
  }
  EXPECT_EQ(fnv1a64_mix_u8(FNV1A64_OFFSET_BASIS, 0x01), after[0]);
  EXPECT_EQ(fnv1a64_mix_u16(FNV1A64_OFFSET_BASIS, 0x2301), after[1]);
  EXPECT_EQ(fnv1a64_mix_u32(FNV1A64_OFFSET_BASIS, 0x67452301), after[3]);
  EXPECT_EQ(fnv1a64_mix_u64(FNV1A64_OFFSET_BASIS, 0xEFCDAB8967452301ull), after[7]);
  EXPECT_EQ(fnv1a64_buf(FNV1A64_OFFSET_BASIS, bytes, sizeof bytes), after[7]);
  EXPECT_NE(fnv1a64_mix_u64(FNV1A64_OFFSET_BASIS, 0x0123456789ABCDEFull), after[7]);
  // A digest goes on from the hash it is given.
  EXPECT_EQ(fnv1a64_buf(after[3], bytes + 4, 4), after[7]);
  EXPECT_EQ(fnv1a64_mix_u32(after[3], 0xEFCDAB89), after[7]);
  // Published FNV-1a 64 values, and nothing fed.
  EXPECT_EQ(fnv1a64_buf(FNV1A64_OFFSET_BASIS, "a", 1), 0xAF63DC4C8601EC8Cull);
  EXPECT_EQ(fnv1a64_buf(FNV1A64_OFFSET_BASIS, "foobar", 6), 0x85944171F73967E8ull);
  EXPECT_EQ(fnv1a64_buf(FNV1A64_OFFSET_BASIS, nullptr, 0), FNV1A64_OFFSET_BASIS);
}

}  // namespace
