// The line renderer's compositor: the priority order and shadow/highlight of
// the sprite line and the two layer lines, sixteen pixels at once in
// portable vectors or thirty-two with AVX2, the last few one at a time
// (composite_pixel, machine/vdp_render_internal.h, which also says where
// else the rule is written); and the colours of the indices through the
// colour table: for sixteen pixels by a look-up each, for thirty-two by
// byte shuffles of the table split by bank, on lines without
// shadow/highlight in the same pass as the indices. The vector paths use
// no gathers (slow on some CPUs): loads, inserts and byte shuffles
// instead.
#include <immintrin.h>

#include <array>
#include <cstring>
#include <utility>

#include "machine/vdp_render_internal.h"

namespace vdp_render_detail {
namespace {

// Sixteen pixels side by side; comparisons give 0 or -1 (all bits) per byte.
using pixels16 = signed char __attribute__((vector_size(16)));
using upixels16 = unsigned char __attribute__((vector_size(16)));

// Each byte shifted left by one (bit 7 dropped), without signed overflow.
inline pixels16 doubled(pixels16 x) {
  const upixels16 u = reinterpret_cast<upixels16>(x);
  return reinterpret_cast<pixels16>(u + u);
}

inline pixels16 load16(const u8* p) {
  pixels16 v;
  std::memcpy(&v, p, 16);
  return v;
}

// The priority order (and shadow/highlight when SH) for sixteen pixels at
// once: returns the number of pixels done (a multiple of 16).
template <bool SH> i32 composite16(const vdp_render_internal& rs, u8* out, i32 n0, i32 n1, u8 backdrop) {
  const line_buffers lines = line_buffers_of(rs);
  const pixels16 zero = {};
  const pixels16 backdrop16 = zero + static_cast<signed char>(backdrop);
  i32 n = n0;
  for (; n + 16 <= n1; n += 16) {
    const pixels16 s = load16(lines.sprites + n), a = load16(lines.a + n), b = load16(lines.b + n);
    // Doubling a pixel moves its opaque bit (6) to bit 7, where its priority
    // is: both set is an opaque pixel with priority.
    const pixels16 s2 = doubled(s), a2 = doubled(a), b2 = doubled(b);
    const pixels16 s_o = s2 < zero, a_o = a2 < zero, b_o = b2 < zero;
    const pixels16 s_hi = (s & s2) < zero, a_hi = (a & a2) < zero, b_hi = (b & b2) < zero;
    // Upwards: plane B over the backdrop, layer A over that unless B has
    // priority and A not, the sprite over that unless a layer has priority
    // and the sprite not.
    pixels16 colour = (b & b_o) | (backdrop16 & ~b_o);
    const pixels16 take_a = a_hi | (a_o & ~b_hi);
    colour = (a & take_a) | (colour & ~take_a);
    const pixels16 take_s = s_hi | (s_o & ~(a_hi | b_hi));
    colour = ((s & take_s) | (colour & ~take_s)) & 0x3F;
    if constexpr (SH) {
      // An operator pixel (held, not opaque; bit 0 set for shadow) acts
      // unless its sprite has low priority and an opaque high-priority plane
      // pixel is in front of it.
      const pixels16 op = (s != zero) & ~s_o & ((s < zero) | ~(a_hi | b_hi));
      const pixels16 odd = (s & 1) != zero;
      const pixels16 shadow = op & odd, light = op & ~odd;
      // Dark unless an opaque high-priority sprite pixel or a high-priority
      // plane tile, opaque here or not, is at the position; a shown sprite
      // pixel of colour 14 (palettes 0-2: palette 3's is an operator) is
      // never dark.
      const pixels16 colour14 = take_s & ((s & 0x4F) == 0x4E);
      const pixels16 dark = (~(s_hi | ((a | b) < zero)) | shadow) & ~colour14;
      colour |= (light & ~dark & static_cast<signed char>(0x80)) | (~light & dark & 0x40);
    }
    std::memcpy(out + n, &colour, 16);
  }
  return n - n0;
}

__attribute__((target("avx2"))) void make_colour_bank(colour_planes& cp, const u32* lut, u32 b) {
  const u32* colours = lut + 16 * b;
  std::memcpy(cp.kept + 16 * b, colours, 16 * sizeof(u32));
  // Bytes of four colours grouped by their position: b0 b0 b0 b0 b1 ...
  const __m128i group = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  __m128i q[4];
  for (u32 i = 0; i < 4; ++i)
    q[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(colours + 4 * i)), group);
  // A 4 x 4 transpose of 32-bit groups: plane k holds byte k of colours 0-15.
  const __m128i t0 = _mm_unpacklo_epi32(q[0], q[1]), t1 = _mm_unpackhi_epi32(q[0], q[1]);
  const __m128i t2 = _mm_unpacklo_epi32(q[2], q[3]), t3 = _mm_unpackhi_epi32(q[2], q[3]);
  const __m128i p[4] = {_mm_unpacklo_epi64(t0, t2), _mm_unpackhi_epi64(t0, t2), _mm_unpacklo_epi64(t1, t3),
                        _mm_unpackhi_epi64(t1, t3)};
  for (u32 k = 0; k < 4; ++k)
    _mm256_store_si256(reinterpret_cast<__m256i*>(cp.plane[b][k]), _mm256_broadcastsi128_si256(p[k]));
  bool opaque = true;
  for (u32 i = 0; i < 16; ++i) opaque = opaque && (colours[i] >> 24) == 0xFF;
  cp.opaque = u16(opaque ? cp.opaque | 1u << b : cp.opaque & ~(1u << b));
  cp.made = u16(cp.made | 1u << b);
}

}  // namespace

// Makes again each bank among `banks` whose colours are not the kept ones.
__attribute__((target("avx2"))) void refresh_colour_banks(colour_planes& cp, const u32* lut, u32 banks) {
  for (u32 left = banks & cp.made; left != 0; left &= left - 1) {
    const u32 b = u32(__builtin_ctz(left));
    const __m256i* live = reinterpret_cast<const __m256i*>(lut + 16 * b);
    const __m256i* kept = reinterpret_cast<const __m256i*>(cp.kept + 16 * b);
    const __m256i diff = _mm256_or_si256(_mm256_xor_si256(_mm256_loadu_si256(live), _mm256_load_si256(kept)),
                                         _mm256_xor_si256(_mm256_loadu_si256(live + 1), _mm256_load_si256(kept + 1)));
    if (!_mm256_testz_si256(diff, diff)) make_colour_bank(cp, lut, b);
  }
  for (u32 left = banks & ~u32(cp.made); left != 0; left &= left - 1)
    make_colour_bank(cp, lut, u32(__builtin_ctz(left)));
}

namespace {

__attribute__((target("avx2"))) inline __m256i plane_table(const colour_planes& cp, u32 b, u32 k) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(cp.plane[b][k]));
}

// The 32 indices at `index` in the order store_colours32 takes them: the
// 4-byte groups 0, 2, 4, 6 in the low half and 1, 3, 5, 7 in the high one.
__attribute__((target("avx2"))) inline __m256i load_indices32(const u8* index) {
  return _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(index)),
                                     _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
}

// The four bytes of 32 colours, byte k of colour i at p[k][i], side by side
// into argb[0, 32), the colours in the order of load_indices32: the
// in-lane unpacks then leave colours 8j to 8j + 7 in their j-th vector.
// The last step of both: bytes 0 and 1 of each colour paired in t0 (low
// halves) and t1, bytes 2 and 3 in t2 and t3, into whole colours.
__attribute__((target("avx2"), always_inline)) inline void store_byte_pairs32(__m256i t0, __m256i t1, __m256i t2,
                                                                              __m256i t3, u32* argb) {
  __m256i* out = reinterpret_cast<__m256i*>(argb);
  _mm256_storeu_si256(out, _mm256_unpacklo_epi16(t0, t2));
  _mm256_storeu_si256(out + 1, _mm256_unpackhi_epi16(t0, t2));
  _mm256_storeu_si256(out + 2, _mm256_unpacklo_epi16(t1, t3));
  _mm256_storeu_si256(out + 3, _mm256_unpackhi_epi16(t1, t3));
}

__attribute__((target("avx2"))) inline void store_colours32(__m256i p0, __m256i p1, __m256i p2, __m256i p3, u32* argb) {
  store_byte_pairs32(_mm256_unpacklo_epi8(p0, p1), _mm256_unpackhi_epi8(p0, p1), _mm256_unpacklo_epi8(p2, p3),
                     _mm256_unpackhi_epi8(p2, p3), argb);
}

// store_colours32 with the top bytes 0xFF, taken from memory by the
// unpacks themselves so that no register holds them (the fused compositor
// needs all it has).
alignas(32) constexpr u8 ALL_ONES[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
__attribute__((target("avx2"), always_inline)) inline void store_opaque_colours32(__m256i p0, __m256i p1, __m256i p2,
                                                                                  u32* argb) {
  __m256i t2, t3;
  asm("vpunpcklbw %1, %2, %0" : "=x"(t2) : "m"(ALL_ONES), "x"(p2));
  asm("vpunpckhbw %1, %2, %0" : "=x"(t3) : "m"(ALL_ONES), "x"(p2));
  store_byte_pairs32(_mm256_unpacklo_epi8(p0, p1), _mm256_unpackhi_epi8(p0, p1), t2, t3, argb);
}

// The byte tables of the K banks that are the set bits of `banks` (three
// planes with OPAQUE, the top byte being 0xFF for all), and each bank's
// number in every byte, for colours32.
template <u32 K, bool OPAQUE> struct bank_tables {
  static constexpr u32 PLANES = OPAQUE ? 3 : 4;
  __m256i table[K][PLANES], bank_value[K];
};

template <u32 K, bool OPAQUE>
__attribute__((target("avx2"), always_inline)) inline void load_bank_tables(bank_tables<K, OPAQUE>& bt,
                                                                            const colour_planes& cp, u32 banks) {
  for (u32 j = 0; j < K; ++j, banks &= banks - 1) {
    const u32 b = u32(__builtin_ctz(banks));
    bt.bank_value[j] = _mm256_set1_epi8(char(b));
    for (u32 k = 0; k < bt.PLANES; ++k) bt.table[j][k] = plane_table(cp, b, k);
  }
}

// The colours of 32 indices `c` in the order of load_indices32, each in one
// of the banks of `bt`, into argb[0, 32): for each bank its byte tables
// looked up by the indices' low four bits and kept where the bank is
// theirs.
template <u32 K, bool OPAQUE>
__attribute__((target("avx2"), always_inline)) inline void colours32(const bank_tables<K, OPAQUE>& bt, __m256i c,
                                                                     u32* argb) {
  const __m256i low = _mm256_set1_epi8(0x0F);
  const __m256i lo = _mm256_and_si256(c, low);
  __m256i p[4];
  for (u32 k = 0; k < bt.PLANES; ++k) p[k] = _mm256_shuffle_epi8(bt.table[0][k], lo);
  if constexpr (OPAQUE) p[3] = _mm256_set1_epi8(char(0xFF));
  if constexpr (K > 1) {
    const __m256i bank = _mm256_and_si256(_mm256_srli_epi16(c, 4), low);
    for (u32 j = 1; j < K; ++j) {
      const __m256i mine = _mm256_cmpeq_epi8(bank, bt.bank_value[j]);
      for (u32 k = 0; k < bt.PLANES; ++k)
        p[k] = _mm256_blendv_epi8(p[k], _mm256_shuffle_epi8(bt.table[j][k], lo), mine);
    }
  }
  store_colours32(p[0], p[1], p[2], p[3], argb);
}

// The colours of `count` indices (a multiple of 32, each below 192) whose
// banks are the K set bits of `banks`, into argb.
template <u32 K, bool OPAQUE>
__attribute__((target("avx2"))) void colours_of_banks(const colour_planes& cp, const u8* index, u32* argb, i32 count,
                                                      u32 banks) {
  bank_tables<K, OPAQUE> bt;
  load_bank_tables(bt, cp, banks);
  for (i32 n = 0; n < count; n += 32) colours32(bt, load_indices32(index + n), argb + n);
}

// colours_of_banks by the number of opaque banks, 1 to 12 (all there are):
// each of the line's banks a fixed step for every 32 indices. Looking for
// the banks of each 32 instead (colours_of_any_banks) makes a chain from
// the vector unit back to the tables for every bank found, which on lines
// whose banks vary from one 32 pixels to the next (columns at vertical
// scrolls of their own under shadow/highlight) took a fifth of a frame.
using colours_fn = void (*)(const colour_planes&, const u8*, u32*, i32, u32);
template <u32... K>
constexpr std::array<colours_fn, COLOUR_BANKS + 1> opaque_colours(std::integer_sequence<u32, K...>) {
  return {nullptr, &colours_of_banks<K + 1, true>...};
}
constexpr std::array<colours_fn, COLOUR_BANKS + 1> OPAQUE_COLOURS =
    opaque_colours(std::make_integer_sequence<u32, COLOUR_BANKS>());

// Any number of banks, opaque or not: for each 32 indices the banks among
// them one by one.
__attribute__((target("avx2"))) void colours_of_any_banks(const colour_planes& cp, const u8* index, u32* argb,
                                                          i32 count) {
  const __m256i low = _mm256_set1_epi8(0x0F);
  for (i32 n = 0; n < count; n += 32) {
    const __m256i c = load_indices32(index + n);
    const __m256i lo = _mm256_and_si256(c, low);
    const __m256i bank = _mm256_and_si256(_mm256_srli_epi16(c, 4), low);
    alignas(32) u8 banks[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(banks), bank);
    u32 b = banks[0];
    __m256i p[4];
    for (u32 k = 0; k < 4; ++k) p[k] = _mm256_shuffle_epi8(plane_table(cp, b, k), lo);
    u32 left = ~u32(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bank, _mm256_set1_epi8(char(b)))));
    while (left != 0) {
      b = banks[__builtin_ctz(left)];
      const __m256i mine = _mm256_cmpeq_epi8(bank, _mm256_set1_epi8(char(b)));
      left &= ~u32(_mm256_movemask_epi8(mine));
      for (u32 k = 0; k < 4; ++k) p[k] = _mm256_blendv_epi8(p[k], _mm256_shuffle_epi8(plane_table(cp, b, k), lo), mine);
    }
    store_colours32(p[0], p[1], p[2], p[3], argb + n);
  }
}

// The OR of a vector's 32 bytes.
__attribute__((target("avx2"))) inline u32 or_of_bytes(__m256i v) {
  __m128i x = _mm_or_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_or_si128(x, _mm_srli_si128(x, 8));
  u64 w = u64(_mm_cvtsi128_si64(x));
  w |= w >> 32;
  w |= w >> 16;
  w |= w >> 8;
  return u32(w & 0xFF);
}

}  // namespace

// The colours of a line's `count` indices (a multiple of 32) through
// `planes`, made current from `lut` for the banks the line uses, by how
// many there are and whether they are opaque.
__attribute__((target("avx2"))) void colours_of_line(colour_planes& cp, const u32* lut, const u8* index, u32* argb,
                                                     i32 count, u32 banks) {
  if (count <= 0) return;
  refresh_colour_banks(cp, lut, banks);
  const u32 k = u32(__builtin_popcount(banks));
  if ((banks & ~u32(cp.opaque)) == 0) return OPAQUE_COLOURS[k](cp, index, argb, count, banks);
  if (k == 2) return colours_of_banks<2, false>(cp, index, argb, count, banks);
  colours_of_any_banks(cp, index, argb, count);
}

namespace {

// The same for thirty-two pixels at once with 256-bit vectors: the masks
// only use bit 7 of each byte, which is all that the byte blend reads.
template <bool SH>
__attribute__((target("avx2"), always_inline)) inline __m256i composite_pixels32(const line_buffers& lines, i32 n,
                                                                                 __m256i backdrop32) {
  // As composite16: the opaque bit shifted up to bit 7, and with the
  // priority there, opaque with priority. B over the backdrop, A over
  // that, the sprite on top, each layer loaded as it is needed (fewer
  // values live at once). Without shadow/highlight a transparent layer
  // pixel is 0 and an opaque one is above any backdrop index (PIX_OPAQUE
  // set): the larger of the two is B's.
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lines.b + n));
  const __m256i b_o = _mm256_slli_epi16(b, 1), b_hi = _mm256_and_si256(b, b_o);
  __m256i colour = SH ? _mm256_blendv_epi8(backdrop32, b, b_o) : _mm256_max_epu8(b, backdrop32);
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lines.a + n));
  const __m256i a_o = _mm256_slli_epi16(a, 1), a_hi = _mm256_and_si256(a, a_o);
  colour = _mm256_blendv_epi8(colour, a, _mm256_or_si256(a_hi, _mm256_andnot_si256(b_hi, a_o)));
  const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lines.sprites + n));
  const __m256i s_o = _mm256_slli_epi16(s, 1), s_hi = _mm256_and_si256(s, s_o);
  const __m256i take_s = _mm256_or_si256(s_hi, _mm256_andnot_si256(_mm256_or_si256(a_hi, b_hi), s_o));
  colour = _mm256_and_si256(_mm256_blendv_epi8(colour, s, take_s), _mm256_set1_epi8(0x3F));
  if constexpr (SH) {
    // As composite16: a sprite pixel that is held but not opaque is an
    // operator, idle when its sprite has low priority behind an opaque
    // high-priority plane pixel; bit 0 (shifted up) tells shadow from
    // highlight.
    const __m256i zero = _mm256_setzero_si256(), bit7 = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i idle = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(s, zero), s_o),
                                         _mm256_andnot_si256(s, _mm256_or_si256(a_hi, b_hi)));
    const __m256i op = _mm256_andnot_si256(idle, bit7);
    const __m256i odd = _mm256_slli_epi16(s, 7);
    const __m256i shadow = _mm256_and_si256(op, odd), light = _mm256_andnot_si256(odd, op);
    // Bit 7 of a | b is a plane tile's priority, opaque or not; a shown
    // sprite pixel of colour 14 is never dark.
    const __m256i lit = _mm256_or_si256(s_hi, _mm256_or_si256(a, b));
    const __m256i colour14 = _mm256_and_si256(
        take_s, _mm256_cmpeq_epi8(_mm256_and_si256(s, _mm256_set1_epi8(0x4F)), _mm256_set1_epi8(0x4E)));
    const __m256i dark = _mm256_andnot_si256(colour14, _mm256_or_si256(_mm256_andnot_si256(lit, bit7), shadow));
    // +128 where highlighted and not dark, +64 where dark and not highlighted.
    const __m256i up = _mm256_and_si256(_mm256_andnot_si256(dark, light), bit7);
    const __m256i down = _mm256_srli_epi16(_mm256_and_si256(_mm256_andnot_si256(light, dark), bit7), 1);
    colour = _mm256_or_si256(colour, _mm256_or_si256(up, down));
  }
  return colour;
}

// Notes the banks of 32 indices (bank b as bit b of a 16-bit pair: banks
// 8-11, the highlighted colours, only under shadow/highlight).
struct banks_seen {
  __m256i lo, hi;
};
template <bool SH>
__attribute__((target("avx2"), always_inline)) inline void note_banks(banks_seen& seen, __m256i colour) {
  const __m256i bank_bit_lo = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, char(128), 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8,
                                               16, 32, 64, char(128), 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i bank_bit_hi =
      _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 0, 0, 0, 0);
  const __m256i bank = _mm256_and_si256(_mm256_srli_epi16(colour, 4), _mm256_set1_epi8(0x0F));
  seen.lo = _mm256_or_si256(seen.lo, _mm256_shuffle_epi8(bank_bit_lo, bank));
  if constexpr (SH) seen.hi = _mm256_or_si256(seen.hi, _mm256_shuffle_epi8(bank_bit_hi, bank));
}

__attribute__((target("avx2"))) inline u32 banks_of(const banks_seen& seen) {
  return or_of_bytes(seen.lo) | or_of_bytes(seen.hi) << 8;
}

// A byte of the colours of 32 indices `c` below 64 (banks 0-3, the
// shuffles reading their low four bits) through the byte tables `t` of the
// banks in BANKS: bits 4 and 5 of an index, shifted up to bit 7 in `bit4`
// and `bit5`, pick the bank where the line has more than one to pick from.
// _mm256_blendv_epi8 (b where bit 7 of the mask byte is set, else a) as the
// one instruction it is: with a mask that several blends share, the
// compiler would first widen it to whole bytes by a compare.
__attribute__((target("avx2"), always_inline)) inline __m256i blend_by_bit7(__m256i a, __m256i b, __m256i mask) {
  __m256i r;
  asm("vpblendvb %3, %2, %1, %0" : "=x"(r) : "x"(a), "x"(b), "x"(mask));
  return r;
}

// From banks b and b + 1 of BANKS (bit 4 picking one when both are there).
template <u32 BANKS, u32 B>
__attribute__((target("avx2"), always_inline)) inline __m256i bank_pair(const __m256i* t, __m256i c, __m256i bit4) {
  constexpr bool first = (BANKS >> B & 1) != 0, second = (BANKS >> (B + 1) & 1) != 0;
  if constexpr (first && second)
    return blend_by_bit7(_mm256_shuffle_epi8(t[B], c), _mm256_shuffle_epi8(t[B + 1], c), bit4);
  else if constexpr (first) return _mm256_shuffle_epi8(t[B], c);
  else return _mm256_shuffle_epi8(t[B + 1], c);
}

template <u32 BANKS>
__attribute__((target("avx2"), always_inline)) inline __m256i bank_byte(const __m256i* t, __m256i c, __m256i bit4,
                                                                        __m256i bit5) {
  if constexpr ((BANKS & 3) != 0 && (BANKS & 12) != 0)
    return blend_by_bit7(bank_pair<BANKS, 0>(t, c, bit4), bank_pair<BANKS, 2>(t, c, bit4), bit5);
  else if constexpr ((BANKS & 3) != 0) return bank_pair<BANKS, 0>(t, c, bit4);
  else return bank_pair<BANKS, 2>(t, c, bit4);
}

// Marks in bit 7 of `bad` the pixels whose bank (bits 5 and 4 of the index,
// in bit 7 of bit5 and bit4) is not among BANKS, or clears bit 7 of `good`
// for them, whichever takes fewer operations.
template <u32 BANKS>
__attribute__((target("avx2"), always_inline)) inline void check_banks(__m256i bit4, __m256i bit5, __m256i& bad,
                                                                       __m256i& good) {
  if constexpr (BANKS == 1) bad = _mm256_or_si256(bad, _mm256_or_si256(bit4, bit5));
  else if constexpr (BANKS == 2) good = _mm256_and_si256(good, _mm256_andnot_si256(bit5, bit4));
  else if constexpr (BANKS == 4) good = _mm256_and_si256(good, _mm256_andnot_si256(bit4, bit5));
  else if constexpr (BANKS == 8) good = _mm256_and_si256(good, _mm256_and_si256(bit4, bit5));
  else if constexpr (BANKS == 3) bad = _mm256_or_si256(bad, bit5);
  else if constexpr (BANKS == 12) good = _mm256_and_si256(good, bit5);
  else if constexpr (BANKS == 5) bad = _mm256_or_si256(bad, bit4);
  else if constexpr (BANKS == 10) good = _mm256_and_si256(good, bit4);
  else if constexpr (BANKS == 6) good = _mm256_and_si256(good, _mm256_xor_si256(bit4, bit5));
  else if constexpr (BANKS == 9) bad = _mm256_or_si256(bad, _mm256_xor_si256(bit4, bit5));
  else if constexpr (BANKS == 7) bad = _mm256_or_si256(bad, _mm256_and_si256(bit4, bit5));
  else if constexpr (BANKS == 11) bad = _mm256_or_si256(bad, _mm256_andnot_si256(bit4, bit5));
  else if constexpr (BANKS == 13) bad = _mm256_or_si256(bad, _mm256_andnot_si256(bit5, bit4));
  else if constexpr (BANKS == 14) good = _mm256_and_si256(good, _mm256_or_si256(bit4, bit5));
}

// Composites 32 pixels at a time and looks their colours up in the same
// pass, for lines without shadow/highlight (indices below 64) whose pixels
// are expected to use the banks BANKS (0-3), which must be current for
// `lut` and opaque. Returns the banks the pixels used when BANKS holds all
// four (the expectation can only shrink then), else BANKS, or
// BANKS_EXCEEDED when a pixel's bank is not among them.
template <u32 BANKS>
__attribute__((target("avx2"), noinline)) u32 composite_colours32(vdp_render_internal& rs, u8* out, u32* argb,
                                                                  const u32* lut, i32 n0, i32 n1, u8 backdrop) {
  const colour_planes& planes = rs.planes;
  const line_buffers lines = line_buffers_of(rs);
  // The banks as they were made, unless a colour changed since.
  __m256i diff = _mm256_setzero_si256();
  for (u32 b = 0; b < 4; ++b)
    if (BANKS & 1u << b)
      for (u32 h = 0; h < 2; ++h)
        diff =
            _mm256_or_si256(diff, _mm256_xor_si256(load256(reinterpret_cast<const u8*>(lut + 16 * b + 8 * h)),
                                                   load256(reinterpret_cast<const u8*>(planes.kept + 16 * b + 8 * h))));
  if ((planes.made & BANKS) != BANKS || !_mm256_testz_si256(diff, diff)) return BANKS_STALE;
  if ((planes.opaque & BANKS) != BANKS) return BANKS_NOT_OPAQUE;
  __m256i table[3][4];
  for (u32 b = 0; b < 4; ++b)
    for (u32 k = 0; k < 3; ++k)
      if (BANKS & 1u << b) table[k][b] = plane_table(planes, b, k);
  const __m256i backdrop32 = _mm256_set1_epi8(static_cast<char>(backdrop));
  const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  banks_seen seen{_mm256_setzero_si256(), _mm256_setzero_si256()};
  __m256i bad = _mm256_setzero_si256(), good = _mm256_set1_epi8(-1);
  for (i32 n = n0, end = n0 + ((n1 - n0) & ~31); n < end; n += 32) {
    const __m256i colour = composite_pixels32<false>(lines, n, backdrop32);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), colour);
    if constexpr (BANKS == 15) note_banks<false>(seen, colour);
    const __m256i c = _mm256_permutevar8x32_epi32(colour, order);
    const __m256i bit4 = _mm256_slli_epi16(c, 3), bit5 = _mm256_slli_epi16(c, 2);
    check_banks<BANKS>(bit4, bit5, bad, good);
    store_opaque_colours32(bank_byte<BANKS>(table[0], c, bit4, bit5), bank_byte<BANKS>(table[1], c, bit4, bit5),
                           bank_byte<BANKS>(table[2], c, bit4, bit5), argb + n);
  }
  if constexpr (BANKS == 15) return banks_of(seen);
  return _mm256_movemask_epi8(bad) == 0 && _mm256_movemask_epi8(good) == -1 ? BANKS : BANKS_EXCEEDED;
}

}  // namespace

// The banks of `count` indices (a multiple of 32) without shadow/highlight.
__attribute__((target("avx2"))) u32 banks_of_indices(const u8* index, i32 count) {
  banks_seen seen{_mm256_setzero_si256(), _mm256_setzero_si256()};
  for (i32 n = 0; n < count; n += 32) note_banks<false>(seen, load256(index + n));
  return banks_of(seen);
}

namespace {

template <u32... B>
constexpr std::array<composite_colours_fn, 16> composite_colours_table(std::integer_sequence<u32, B...>) {
  return {nullptr, &composite_colours32<B + 1>...};
}
}  // namespace

extern const std::array<composite_colours_fn, 16> COMPOSITE_COLOURS =
    composite_colours_table(std::make_integer_sequence<u32, 15>());

namespace {

// Composites [n0, n1) 32 pixels at a time for CPUs with AVX2 only
// (`vdp_render_internal::avx2`) and, when RGB, gives them their colours by
// byte shuffles (the record's colour planes, made from `lut`) in a pass of
// their own with the banks the pixels were seen to use. Returns the number
// of pixels done (a multiple of 32).
template <bool SH, bool RGB>
__attribute__((target("avx2"))) i32 composite32(vdp_render_internal& rs, u8* out, u32* argb, const u32* lut, i32 n0,
                                                i32 n1, u8 backdrop) {
  const i32 done = (n1 - n0) & ~31;
  if (done <= 0) return 0;
  const __m256i backdrop32 = _mm256_set1_epi8(static_cast<char>(backdrop));
  const line_buffers lines = line_buffers_of(rs);
  banks_seen seen{_mm256_setzero_si256(), _mm256_setzero_si256()};
  for (i32 n = n0, end = n0 + done; n < end; n += 32) {
    const __m256i colour = composite_pixels32<SH>(lines, n, backdrop32);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), colour);
    if constexpr (RGB) note_banks<SH>(seen, colour);
  }
  if constexpr (RGB) {
    const u32 used = banks_of(seen);
    rs.planes.last_line_banks = u16(used);
    colours_of_line(rs.planes, lut, out + n0, argb + n0, done, used);
  }
  return done;
}

}  // namespace

template <bool SH, bool DIAG, bool RGB, bool WIDE>
__attribute__((noinline)) void composite(vdp_render_internal& rs, i32 n0) {
  const line_state& ls = rs.line;
  // Copied first: stores into the line may alias anything.
  u8* const out = ls.out;
  u32* const argb = ls.argb;
  const u32* const lut = ls.lut;
  const i32 n1 = rs.setup.inner_end;
  const u8 backdrop = rs.setup.backdrop;
  const u32 b_first_px = ls.b_first_px, b_hmask = rs.setup.plane_b.hmask;
  const u8* const sprites = sprite_line(rs);
  const u8* const a_line = layer_a(rs);
  const u8* const b_line = layer_b(rs);
  i32 n = n0;
  if constexpr (!DIAG) {
    if constexpr (WIDE) n += composite32<SH, RGB>(rs, out, argb, lut, n0, n1, backdrop);
    for (i32 end = n1 - n >= 16 ? n + composite16<SH>(rs, out, n, n1, backdrop) : n; n < end; n += 16) {
      if constexpr (RGB) {
        // Colours of the sixteen indices just made, while they are at hand.
        for (i32 i = 0; i < 16; ++i) argb[n + i] = lut[out[n + i]];
      }
    }
  }
  for (; n < n1; ++n) {
    u8 colour = composite_pixel<SH>(sprites[n], a_line[n], b_line[n], backdrop);
    if constexpr (DIAG) {
      // Plane B's column 0: where its scrolled image wraps.
      if (((b_first_px + u32(n - n0)) & b_hmask) == 0) colour = u8(64 + (colour & 0x3F));
    }
    out[n] = colour;
    if constexpr (RGB) argb[n] = lut[colour];
  }
}

template void composite<false, false, false, false>(vdp_render_internal&, i32);
template void composite<false, false, false, true>(vdp_render_internal&, i32);
template void composite<false, false, true, false>(vdp_render_internal&, i32);
template void composite<false, false, true, true>(vdp_render_internal&, i32);
template void composite<false, true, false, false>(vdp_render_internal&, i32);
template void composite<false, true, false, true>(vdp_render_internal&, i32);
template void composite<false, true, true, false>(vdp_render_internal&, i32);
template void composite<false, true, true, true>(vdp_render_internal&, i32);
template void composite<true, false, false, false>(vdp_render_internal&, i32);
template void composite<true, false, false, true>(vdp_render_internal&, i32);
template void composite<true, false, true, false>(vdp_render_internal&, i32);
template void composite<true, false, true, true>(vdp_render_internal&, i32);
template void composite<true, true, false, false>(vdp_render_internal&, i32);
template void composite<true, true, false, true>(vdp_render_internal&, i32);
template void composite<true, true, true, false>(vdp_render_internal&, i32);
template void composite<true, true, true, true>(vdp_render_internal&, i32);

}  // namespace vdp_render_detail
