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

// Every length and start agrees with the CRC worked out bit by bit: below
// and across the 64 bytes from which whole blocks fold, with every tail
// after them, and from every alignment of the first byte.
TEST(Checksums, Crc32AgreesWithTheBitwiseDefinition) {
  const auto bitwise = [](const u8* p, size_t n) {
    u32 crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
      crc ^= p[i];
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  };
  std::vector<u8> bytes((1u << 20) + 64);
  u32 state = 0x12345678u;
  for (u8& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<u8>(state >> 24);
  }
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {size_t{4095}, size_t{4096}, size_t{4097}, size_t{65536 + 13}, size_t{1u << 20}})
    lengths.push_back(n);
  for (size_t start = 0; start < 16; ++start) {
    for (size_t n : lengths) {
      if (start != 0 && n > 300 && n != 4097) continue;  // of the long ones, 4097 from every start
      const u8* p = bytes.data() + start;
      ASSERT_EQ(crc32_buf(p, n), bitwise(p, n)) << "start " << start << " length " << n;
    }
  }
  // All ones and all zeros, whose blocks fold to nothing or to everything.
  for (const u8 fill : {u8{0x00}, u8{0xFF}}) {
    const std::vector<u8> same(1000, fill);
    EXPECT_EQ(crc32_buf(same.data(), same.size()), bitwise(same.data(), same.size())) << int(fill);
  }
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
