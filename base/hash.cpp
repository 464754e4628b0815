#include "base/hash.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

// Eight tables of the reflected polynomial: table k gives the CRC of a byte
// followed by k zero bytes, so eight bytes are folded in one step.
using crc_tables = std::array<std::array<u32, 256>, 8>;

constexpr crc_tables make_crc_tables() {
  crc_tables t{};
  for (u32 n = 0; n < 256; ++n) {
    u32 c = n;
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    t[0][n] = c;
  }
  for (u32 n = 0; n < 256; ++n)
    for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  return t;
}

constexpr crc_tables CRC_TABLES = make_crc_tables();

}  // namespace

u32 crc32_buf(const void* data, size_t length) {
  const u8* p = static_cast<const u8*>(data);
  u32 crc = 0xFFFFFFFFu;
  for (; length >= 8; p += 8, length -= 8) {
    u32 lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    if constexpr (std::endian::native == std::endian::big) {
      lo = __builtin_bswap32(lo);
      hi = __builtin_bswap32(hi);
    }
    lo ^= crc;
    crc = CRC_TABLES[7][lo & 0xFF] ^ CRC_TABLES[6][(lo >> 8) & 0xFF] ^ CRC_TABLES[5][(lo >> 16) & 0xFF] ^
          CRC_TABLES[4][lo >> 24] ^ CRC_TABLES[3][hi & 0xFF] ^ CRC_TABLES[2][(hi >> 8) & 0xFF] ^
          CRC_TABLES[1][(hi >> 16) & 0xFF] ^ CRC_TABLES[0][hi >> 24];
  }
  for (; length > 0; ++p, --length) crc = (crc >> 8) ^ CRC_TABLES[0][(crc ^ *p) & 0xFF];
  return ~crc;
}

u64 fnv1a64_buf(u64 hash, const void* data, size_t length) {
  const u8* p = static_cast<const u8*>(data);
  for (size_t i = 0; i < length; ++i) hash = fnv1a64_mix_u8(hash, p[i]);
  return hash;
}
