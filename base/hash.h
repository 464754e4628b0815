// Checksums and digests every floor shares: the standard CRC-32 and FNV-1a 64
// (the determinism digests), whose multi-byte values are fed least
// significant byte first.
#pragma once

#include <cstddef>

#include "base/types.h"

constexpr u64 FNV1A64_OFFSET_BASIS = 0xCBF29CE484222325ull;
constexpr u64 FNV1A64_PRIME = 0x100000001B3ull;

// The standard CRC-32 (reflected polynomial 0xEDB88320, initial value and
// final value inverted): 64 bytes a step by carry-less multiplication where
// the processor has it (x86-64 with PCLMULQDQ), eight bytes a step by table
// for the rest and elsewhere.
u32 crc32_buf(const void* data, size_t length);

// One FNV-1a-64 step per byte of `value`, least significant byte first.
constexpr u64 fnv1a64_mix_u8(u64 hash, u8 value) { return (hash ^ value) * FNV1A64_PRIME; }
constexpr u64 fnv1a64_mix_u16(u64 hash, u16 value) {
  return fnv1a64_mix_u8(fnv1a64_mix_u8(hash, u8(value)), u8(value >> 8));
}
constexpr u64 fnv1a64_mix_u32(u64 hash, u32 value) {
  return fnv1a64_mix_u16(fnv1a64_mix_u16(hash, u16(value)), u16(value >> 16));
}
constexpr u64 fnv1a64_mix_u64(u64 hash, u64 value) {
  return fnv1a64_mix_u32(fnv1a64_mix_u32(hash, u32(value)), u32(value >> 32));
}

// FNV-1a-64 steps over a byte buffer, starting from `hash`.
u64 fnv1a64_buf(u64 hash, const void* data, size_t length);
