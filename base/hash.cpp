#include "base/hash.h"

u32 crc32_buf(const void* data, size_t length) {
  const u8* p = static_cast<const u8*>(data);
  u32 crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

u64 fnv1a64_buf(u64 hash, const void* data, size_t length) {
  const u8* p = static_cast<const u8*>(data);
  for (size_t i = 0; i < length; ++i) hash = fnv1a64_mix_u8(hash, p[i]);
  return hash;
}
