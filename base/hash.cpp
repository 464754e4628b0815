#include "base/hash.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The register after `length` more bytes, by table: eight bytes a step, then
// one at a time.
u32 crc32_by_table(u32 crc, const u8* p, size_t length) {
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
  return crc;
}

#if defined(__x86_64__)

// Folding with carry-less multiplication. A 16-byte block loaded little-end
// first holds 128 message bits, the first one in bit 0; as a polynomial its
// first 64 bits (the low half) are the high part H and the rest the low part
// L. Moved D bits further on, the block is worth H * x^(D+64) + L * x^D modulo
// the CRC's polynomial, a product of at most 96 bits that is added into the
// block found there. Each power is taken modulo the polynomial and stored bit
// for bit reversed over 33 bits, the order in which the bits lie; reversed
// operands make the multiplication's product come out one power of x higher
// and the 33-bit field 31 more, so the constant for x^n is that of x^(n-32).

// x^e modulo the CRC's polynomial 0x104C11DB7, bit-reversed over 33 bits.
constexpr u64 fold_constant(u32 e) {
  u64 r = 1;
  for (u32 i = 0; i < e; ++i) {
    r <<= 1;
    if ((r >> 32) & 1) r ^= 0x104C11DB7ull;
  }
  u64 reversed = 0;
  for (u32 bit = 0; bit < 33; ++bit)
    if ((r >> bit) & 1) reversed |= 1ull << (32 - bit);
  return reversed;
}

// Four blocks fold across 512 bits a step, then into one across 128 bits.
constexpr u64 FOLD_512_HIGH = fold_constant(512 + 64 - 32);
constexpr u64 FOLD_512_LOW = fold_constant(512 - 32);
constexpr u64 FOLD_128_HIGH = fold_constant(128 + 64 - 32);
constexpr u64 FOLD_128_LOW = fold_constant(128 - 32);

__attribute__((target("pclmul,sse2"))) inline __m128i fold_block(__m128i block, __m128i constants) {
  return _mm_xor_si128(_mm_clmulepi64_si128(block, constants, 0x00), _mm_clmulepi64_si128(block, constants, 0x11));
}

// The register after the whole 16-byte blocks of at least 64 bytes; *p and
// *length move past them. The register goes into the first block's first 32
// bits; what is left of all the blocks, one block congruent to the whole,
// gives the register by table.
__attribute__((target("pclmul,sse2"))) u32 crc32_by_folding(u32 crc, const u8** p, size_t* length) {
  const u8* in = *p;
  size_t left = *length;
  auto load = [](const u8* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  __m128i x0 = _mm_xor_si128(load(in), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = load(in + 16), x2 = load(in + 32), x3 = load(in + 48);
  in += 64;
  left -= 64;
  const __m128i by_512 = _mm_set_epi64x(static_cast<long long>(FOLD_512_LOW), static_cast<long long>(FOLD_512_HIGH));
  for (; left >= 64; in += 64, left -= 64) {
    x0 = _mm_xor_si128(fold_block(x0, by_512), load(in));
    x1 = _mm_xor_si128(fold_block(x1, by_512), load(in + 16));
    x2 = _mm_xor_si128(fold_block(x2, by_512), load(in + 32));
    x3 = _mm_xor_si128(fold_block(x3, by_512), load(in + 48));
  }
  const __m128i by_128 = _mm_set_epi64x(static_cast<long long>(FOLD_128_LOW), static_cast<long long>(FOLD_128_HIGH));
  __m128i x = _mm_xor_si128(fold_block(x0, by_128), x1);
  x = _mm_xor_si128(fold_block(x, by_128), x2);
  x = _mm_xor_si128(fold_block(x, by_128), x3);
  for (; left >= 16; in += 16, left -= 16) x = _mm_xor_si128(fold_block(x, by_128), load(in));
  u8 last[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x);
  *p = in;
  *length = left;
  return crc32_by_table(0, last, sizeof last);
}

bool folding_available() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  }();
  return available;
}

#endif

}  // namespace

u32 crc32_buf(const void* data, size_t length) {
  const u8* p = static_cast<const u8*>(data);
  u32 crc = 0xFFFFFFFFu;
#if defined(__x86_64__)
  if (length >= 64 && folding_available()) crc = crc32_by_folding(crc, &p, &length);
#endif
  return ~crc32_by_table(crc, p, length);
}

u64 fnv1a64_buf(u64 hash, const void* data, size_t length) {
  const u8* p = static_cast<const u8*>(data);
  for (size_t i = 0; i < length; ++i) hash = fnv1a64_mix_u8(hash, p[i]);
  return hash;
}
