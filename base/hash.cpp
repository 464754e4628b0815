#include "base/hash.h"

#include <libdeflate.h>

u32 crc32_buf(const void* data, size_t length) { return crc32_continue(0, data, length); }

u32 crc32_continue(u32 crc, const void* data, size_t length) {
  if (length == 0) return crc;
  return ::libdeflate_crc32(crc, data, length);
}

u64 fnv1a64_buf(u64 hash, const void* data, size_t length) {
  const u8* p = static_cast<const u8*>(data);
  for (size_t i = 0; i < length; ++i) hash = fnv1a64_mix_u8(hash, p[i]);
  return hash;
}
