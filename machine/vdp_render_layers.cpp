// The line renderer's layers: the background planes A and B and the window,
// each decoded into a line of layer pixels (machine/vdp_render_internal.h)
// a tile at a time: one name-table entry and one pattern row per tile, the
// pattern rows decoded once and kept until their bytes change. With AVX2 a
// line's stretches are queued and decoded together, eight tiles at a time;
// a stretch of one entry throughout is written sixteen tiles at a time, or
// left to be written as blank when it is. The scroll modes, the window
// and the chip's window bug are worked out here; the scroll a line's
// handlers change is latched for it here too.
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "machine/vdp_render_internal.h"

namespace vdp_render_detail {
namespace {

// Decodes output pixels [n0, n1) of one layer row py, the first at plane
// column px: one name-table entry and one pattern row per tile touched.
// Returns non-zero when any pixel it wrote is (bytes past n1 may count too).
template <u32 T, bool CLEAR>
u64 layer_span_t(pattern_row_cache& rows, u8* out, i32 n0, i32 n1, u32 px, u32 py, const layer_params& lp,
                 const u8* vram) {
  if (n0 >= n1) return 0;
  const u32 row_base = lp.table + (py >> T) * lp.width_cells * 2;
  const u32 row_offset = 4 * (py & ((1u << T) - 1));
  const u32 col_mask = lp.hmask >> 3;
  u32 col = px >> 3;
  const auto tile = [&]() {
    u16 word;
    std::memcpy(&word, vram + ((row_base + col * 2) & 0xFFFE), 2);
    col = (col + 1) & col_mask;
    return tile_row_pixels<T, CLEAR>(rows, vram, word, row_offset);
  };
  // Always 8 bytes a tile, pixel by pixel in memory order: the excess lands
  // in the buffer's slack or is rewritten by the next tile.
  const u32 off = px & 7;
  u64 pix = tile() >> (8 * off);
  u64 any = pix;
  std::memcpy(out + n0, &pix, 8);
  for (i32 n = n0 + i32(8 - off); n < n1; n += 8) {
    pix = tile();
    any |= pix;
    std::memcpy(out + n, &pix, 8);
  }
  return any;
}

// A constant kept in a vector register through a loop: of a constant that
// repeats one element the compiler would rather build the vector again
// from a general register at each use.
template <typename V> __attribute__((target("avx2"), always_inline)) inline V held(V v) {
  asm("" : "+x"(v));
  return v;
}

// The name-table entries of a span of `tiles` tiles from column c0 of the
// row at `row` (the address of its first entry; every row lies inside
// VRAM, its address being a multiple of its size), side by side and with
// the rest of their last group of eight behind them: straight from VRAM
// when they lie so there, else copied in order into `copy` (192 bytes) from
// the row, repeated as often as the span wraps.
__attribute__((target("avx2"))) inline const u8* span_entries(u8* copy, const u8* vram, u32 row, u32 width_cells,
                                                              u32 c0, u32 tiles) {
  const u32 groups = (tiles + 7) & ~7u;  // at most 72 entries
  if (c0 + tiles <= width_cells && row + 2 * (c0 + groups) <= 0x10000) return vram + row + 2 * c0;
  // 32-byte pieces of the row (16 entries; a row holds 32, 64 or 128) from
  // the one that holds c0 on.
  const u32 first = c0 & ~15u, row_mask = 2 * width_cells - 1;
  const u32 pieces = (2 * (c0 - first + groups) + 31) / 32;  // at most 6
  for (u32 j = 0; j < pieces; ++j)
    _mm256_store_si256(reinterpret_cast<__m256i*>(copy + 32 * j),
                       load256(vram + row + ((2 * first + 32 * j) & row_mask)));
  return copy + 2 * (c0 - first);
}

// Whether entries 8 to tiles - 1 of a span (tiles > 8) are all `first`
// (an entry in each 16-bit lane).
__attribute__((target("avx2"))) inline bool rest_of_span_is(const u8* entries, u32 tiles, __m128i first) {
  // Eight at a time, the last eight ending with the span's last entry.
  __m128i differ = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(entries + 2 * (tiles - 8))), first);
  for (u32 k = 8; k + 8 < tiles; k += 8)
    differ =
        _mm_or_si128(differ, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(entries + 2 * k)), first));
  return _mm_testz_si128(differ, differ);
}

// A stretch of one layer row for the decoder: output pixels [n0, n1) of
// `out`, the first at plane column px of plane row py.
struct layer_job {
  u8* out;
  i32 n0, n1;
  u32 px, py;
  const layer_params* lp;
};
// Room for every stretch of a line: with column scrolling a layer takes one
// for each 16-pixel column the line crosses (33 of 512 pixels), a few more
// round the window.
constexpr u32 LAYER_JOBS_MAX = 80;
// A line's stretches queued for the decoder (room for LAYER_JOBS_MAX at
// `job`), and what those decoded so far drew.
struct layer_queue {
  layer_job* job;
  u32 count;
  u32 drawn;
};

// What the layers of one line are decoded with: the record's VRAM, the
// decoded pattern rows and the line's blank stretches, the plane row
// (output row), the tile height 2^t, the plane row and vertical scroll
// masks, the active width, the partial column's vertical scroll, and the
// stretches queued for the decoder.
struct layer_line {
  const u8* vram;
  pattern_row_cache* rows;
  blank_spans* blanks;
  u32 row, t, vm, sm;
  i32 base;
  u32 partial;
  layer_queue q;
};

// Decodes each stretch of `jobs` in order, eight tiles at a time: their
// name-table entries by one load and then their pattern rows (one, when
// the eight entries name one and the same pattern row), 64 pixels decoded
// side by side. A stretch whose entries are all the same is written 16
// tiles at a time, or, when its row is blank, noted in `blanks` and not
// written. The first tile of a stretch is written whole from pixel n0 -
// (px & 7) on, and the bytes it puts before n0 (into the stretch before,
// or the buffer's front slack) are put back; past n1 up to 134 bytes land
// in the back slack or are rewritten by the next stretch. Returns non-zero
// when any pixel written is (bytes past n1 may count too).
//
// The eight tiles of a group sit in the 32-bit lanes of a vector as tiles
// 0, 1, 4 and 5, then 2, 3, 6 and 7, so that unpacking the high and low
// nibbles of their pattern rows leaves the 64 pixels in order, tiles 0-3
// in one vector and 4-7 in the other.
struct layer_group_consts {
  __m256i entry_bytes;   // each entry high byte first in a lane of its own, in the lane order above
  __m256i flag_table;    // opaque pixels' bits by an entry's top three bits (priority, palette)
  __m256i spread_a;      // a lane's low byte to the 8 pixels of its tile: tiles 0-3
  __m256i spread_b;      // tiles 4-7
  __m256i low;           // 0x0F in every byte
  __m128i flip_bits;     // entry bits 11 and 12 of each word as it lies in VRAM
  __m128i pattern_bits;  // entry bits 0-12 of each word as it lies in VRAM
};

// The decoder's constants, held in vector registers through its loops.
__attribute__((target("avx2"), always_inline)) inline layer_group_consts group_consts() {
  return {
      _mm256_setr_epi8(1, 0, -1, -1, 3, 2, -1, -1, 9, 8, -1, -1, 11, 10, -1, -1, 5, 4, -1, -1, 7, 6, -1, -1, 13, 12, -1,
                       -1, 15, 14, -1, -1),
      _mm256_setr_epi8(PIX_OPAQUE, 0x10 | PIX_OPAQUE, 0x20 | PIX_OPAQUE, 0x30 | PIX_OPAQUE, char(0x80 | PIX_OPAQUE),
                       char(0x90 | PIX_OPAQUE), char(0xA0 | PIX_OPAQUE), char(0xB0 | PIX_OPAQUE), 0, 0, 0, 0, 0, 0, 0,
                       0, PIX_OPAQUE, 0x10 | PIX_OPAQUE, 0x20 | PIX_OPAQUE, 0x30 | PIX_OPAQUE, char(0x80 | PIX_OPAQUE),
                       char(0x90 | PIX_OPAQUE), char(0xA0 | PIX_OPAQUE), char(0xB0 | PIX_OPAQUE), 0, 0, 0, 0, 0, 0, 0,
                       0),
      _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 4, 4, 4, 4, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 4, 4, 4, 4, 4, 4),
      _mm256_setr_epi8(8, 8, 8, 8, 8, 8, 8, 8, 12, 12, 12, 12, 12, 12, 12, 12, 8, 8, 8, 8, 8, 8, 8, 8, 12, 12, 12, 12,
                       12, 12, 12, 12),
      held(_mm256_set1_epi8(0x0F)),
      held(_mm_set1_epi16(0x0018)),
      held(_mm_set1_epi16(short(0xFF1F)))};
}

// Eight tiles, whose entries (as they lie in VRAM) are `stored`, on the tile rows
// `row_offset` (in the lanes' order) into lo and hi: FLIPS when any is
// flipped, SAME when unflipped and naming one pattern row. SKIP_BLANK
// returns at once with zeros where all eight rows are blank (and without
// priority under CLEAR); it returns 0 then, else 1.
template <u32 T, bool CLEAR, bool FLIPS, bool SAME, bool SKIP_BLANK = true>
__attribute__((target("avx2"), always_inline)) inline u32 decode_group(const u8* vram, __m128i stored,
                                                                       __m256i row_offset, const layer_group_consts& c,
                                                                       __m256i& lo, __m256i& hi) {
  constexpr u32 TILE_MASK = (1u << T) - 1;
  const __m256i e = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(stored), c.entry_bytes);
  // Tile number times tile size modulo 64 KiB (the 16-bit shift drops the
  // entry's top bits), plus the tile row, counted from the bottom when
  // vertically flipped (never wraps).
  __m256i row_addr = _mm256_slli_epi16(e, T + 2);
  if constexpr (FLIPS) {
    const __m256i vflip = _mm256_srai_epi32(_mm256_slli_epi32(e, 19), 31);
    row_offset = _mm256_xor_si256(row_offset, _mm256_and_si256(vflip, _mm256_set1_epi32(int(4 * TILE_MASK))));
  }
  row_addr = _mm256_add_epi32(row_addr, row_offset);
  __m256i rows;
  if constexpr (SAME) {
    // Unflipped, one pattern row for all eight.
    rows = _mm256_set1_epi32(int(load32(vram + u32(_mm256_cvtsi256_si32(row_addr)))));
  } else {
    // The eight pattern rows one by one (a gather is slow on some CPUs).
    const __m128i at_a = _mm256_castsi256_si128(row_addr), at_b = _mm256_extracti128_si256(row_addr, 1);
    __m128i rows_a = _mm_cvtsi32_si128(int(load32(vram + u32(_mm_cvtsi128_si32(at_a)))));
    __m128i rows_b = _mm_cvtsi32_si128(int(load32(vram + u32(_mm_cvtsi128_si32(at_b)))));
    rows_a = _mm_insert_epi32(rows_a, int(load32(vram + u32(_mm_extract_epi32(at_a, 1)))), 1);
    rows_b = _mm_insert_epi32(rows_b, int(load32(vram + u32(_mm_extract_epi32(at_b, 1)))), 1);
    rows_a = _mm_insert_epi32(rows_a, int(load32(vram + u32(_mm_extract_epi32(at_a, 2)))), 2);
    rows_b = _mm_insert_epi32(rows_b, int(load32(vram + u32(_mm_extract_epi32(at_b, 2)))), 2);
    rows_a = _mm_insert_epi32(rows_a, int(load32(vram + u32(_mm_extract_epi32(at_a, 3)))), 3);
    rows_b = _mm_insert_epi32(rows_b, int(load32(vram + u32(_mm_extract_epi32(at_b, 3)))), 3);
    rows = _mm256_inserti128_si256(_mm256_castsi128_si256(rows_a), rows_b, 1);
  }
  if constexpr (SKIP_BLANK) {
    if (_mm256_testz_si256(rows, rows) && (!CLEAR || _mm256_testz_si256(e, _mm256_set1_epi32(0x8000)))) {
      lo = hi = _mm256_setzero_si256();  // blank rows: nothing to decode
      return 0;
    }
  }
  // Each tile's flags in the low byte of its lane, then in its 8 pixels.
  const __m256i f = _mm256_shuffle_epi8(c.flag_table, _mm256_srli_epi32(e, 13));
  __m256i fa = _mm256_shuffle_epi8(f, c.spread_a), fb = _mm256_shuffle_epi8(f, c.spread_b);
  const __m256i left = _mm256_and_si256(_mm256_srli_epi16(rows, 4), c.low), right = _mm256_and_si256(rows, c.low);
  __m256i a = _mm256_unpacklo_epi8(left, right), b = _mm256_unpackhi_epi8(left, right);
  if constexpr (FLIPS) {
    const __m256i hflip = _mm256_srai_epi32(_mm256_slli_epi32(e, 20), 31);
    a = _mm256_blendv_epi8(a, reverse_cells(a), _mm256_shuffle_epi8(hflip, c.spread_a));
    b = _mm256_blendv_epi8(b, reverse_cells(b), _mm256_shuffle_epi8(hflip, c.spread_b));
  }
  // Nibbles are 0 to 15, never negative: the sign op keeps the flags where
  // the nibble is not 0 and clears them where it is.
  a = _mm256_or_si256(a, _mm256_sign_epi8(fa, a));
  b = _mm256_or_si256(b, _mm256_sign_epi8(fb, b));
  if constexpr (CLEAR) {
    const __m256i priority = _mm256_set1_epi8(char(PIX_PRIORITY));
    a = _mm256_or_si256(a, _mm256_and_si256(fa, priority));
    b = _mm256_or_si256(b, _mm256_and_si256(fb, priority));
  }
  lo = a;
  hi = b;
  return 1;
}

// Eight entries by their flips and whether they name one pattern row.
template <u32 T, bool CLEAR>
__attribute__((target("avx2"), always_inline)) inline u32 decode_group_of(const u8* vram, __m128i stored,
                                                                          __m256i row_offset,
                                                                          const layer_group_consts& c, __m256i& lo,
                                                                          __m256i& hi) {
  // Eight naming one pattern row (tile number and vertical flip, entry bits
  // 0-12, as the words lie in VRAM), unflipped: one load.
  const __m128i named = _mm_and_si128(stored, c.pattern_bits);
  const bool same = _mm_movemask_epi8(_mm_cmpeq_epi16(named, _mm_broadcastw_epi16(named))) == 0xFFFF;
  if (!_mm_testz_si128(stored, c.flip_bits))
    return decode_group<T, CLEAR, true, false>(vram, stored, row_offset, c, lo, hi);
  return same ? decode_group<T, CLEAR, false, true>(vram, stored, row_offset, c, lo, hi)
              : decode_group<T, CLEAR, false, false>(vram, stored, row_offset, c, lo, hi);
}

__attribute__((target("avx2"), always_inline)) inline void store_group(u8* dst, __m256i lo, __m256i hi) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), lo);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), hi);
}

// Whether each 16 bytes of [p, end) (a multiple of 16) are the 16 before
// them.
__attribute__((target("avx2"), always_inline)) inline bool entries_repeat(const u8* p, const u8* end) {
  for (; p + 32 <= end; p += 32) {
    const __m256i d = _mm256_xor_si256(load256(p), load256(p - 16));
    if (!_mm256_testz_si256(d, d)) return false;
  }
  if (p == end) return true;
  const __m128i d = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 16)));
  return _mm_testz_si128(d, d);
}

template <u32 T, bool CLEAR>
__attribute__((target("avx2"), noinline)) u32 decode_layer_jobs_avx2(const layer_job* jobs, u32 count, const u8* vram,
                                                                     pattern_row_cache& rows, blank_spans& blanks) {
  constexpr u32 TILE_MASK = (1u << T) - 1;
  const layer_group_consts c = group_consts();
  u32 drawn = 0;
  for (const layer_job* job = jobs; job != jobs + count; ++job) {
    const i32 n0 = job->n0, n1 = job->n1;
    if (n0 >= n1) continue;
    const layer_params& lp = *job->lp;
    const u32 px = job->px, py = job->py;
    const u32 off = px & 7;
    const u32 tiles = u32(n1 - n0 + i32(off) + 7) / 8;  // at most 65
    alignas(32) u8 copy[192];
    const u8* entries = span_entries(copy, vram, (lp.table + (py >> T) * lp.width_cells * 2) & 0xFFFF, lp.width_cells,
                                     (px >> 3) & (lp.width_cells - 1), tiles);
    const u32 tile_row = 4 * (py & TILE_MASK);
    u8* const out = job->out;
    u64 before;
    std::memcpy(&before, out + n0 - 8, 8);
    u8* dst = out + n0 - off;
    // A stretch of more than eight tiles whose entries are all the same.
    if (tiles > 8) {
      const __m128i stored = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entries));
      const __m128i first = _mm_broadcastw_epi16(stored);
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(stored, first)) == 0xFFFF && rest_of_span_is(entries, tiles, first)) {
        const u64 pix = tile_row_pixels<T, CLEAR>(rows, vram, u16(_mm_cvtsi128_si32(stored)), tile_row);
        if (pix == 0 && blanks.count < BLANK_SPANS_MAX) {
          // Nothing written: put down when the line is drawn.
          blanks.out[blanks.count] = out;
          blanks.n0[blanks.count] = n0;
          blanks.n1[blanks.count] = n1;
          ++blanks.count;
          continue;
        }
        const __m256i run = _mm256_set1_epi64x(i64(pix));
        for (u32 j = 0; j < tiles; j += 16)
          for (u32 q = 0; q < 4; ++q) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 8 * j + 32 * q), run);
        drawn |= pix != 0;
        std::memcpy(out + n0 - 8, &before, 8);
        continue;
      }
    }
    const __m256i row_offset = _mm256_set1_epi32(int(tile_row));
    const u8* const end = entries + 16 * ((tiles + 7) / 8);
    // The first group, then the others: all as the first when they name its
    // entries again and again (a plane's repeating pattern), else each
    // decoded unless its entries are those of the group before.
    __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entries));
    __m256i lo, hi;
    drawn |= decode_group_of<T, CLEAR>(vram, last, row_offset, c, lo, hi);
    store_group(dst, lo, hi);
    entries += 16;
    dst += 64;
    if (entries_repeat(entries, end)) {
      for (; entries < end; entries += 16, dst += 64) store_group(dst, lo, hi);
    } else {
      for (; entries < end; entries += 16, dst += 64) {
        const __m128i stored = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entries));
        const __m128i changed = _mm_xor_si128(stored, last);
        if (!_mm_testz_si128(changed, changed)) {
          last = stored;
          drawn |= decode_group_of<T, CLEAR>(vram, stored, row_offset, c, lo, hi);
        }
        store_group(dst, lo, hi);
      }
    }
    std::memcpy(out + n0 - 8, &before, 8);
  }
  return drawn;
}

// Decodes the stretches queued so far.
template <bool CLEAR> __attribute__((target("avx2"))) inline void flush_layer_jobs(layer_line& ll) {
  layer_queue& q = ll.q;
  q.drawn |= ll.t == 3 ? decode_layer_jobs_avx2<3, CLEAR>(q.job, q.count, ll.vram, *ll.rows, *ll.blanks)
                       : decode_layer_jobs_avx2<4, CLEAR>(q.job, q.count, ll.vram, *ll.rows, *ll.blanks);
  q.count = 0;
}

// A layer span by its priority rule: WIDE queues it for
// decode_layer_jobs_avx2 (and returns 0; the line asks what the queue drew
// once it is decoded), else decodes it a tile at a time.
template <bool WIDE, bool CLEAR>
__attribute__((always_inline)) inline u64 layer_span_by(layer_line& ll, u8* out, i32 n0, i32 n1, u32 px, u32 py,
                                                        const layer_params& lp) {
  if (n0 >= n1) return 0;
  if constexpr (WIDE) {
    layer_queue& q = ll.q;
    if (q.count == LAYER_JOBS_MAX) flush_layer_jobs<CLEAR>(ll);
    q.job[q.count++] = {out, n0, n1, px, py, &lp};
    return 0;
  } else {
    return ll.t == 3 ? layer_span_t<3, CLEAR>(*ll.rows, out, n0, n1, px, py, lp, ll.vram)
                     : layer_span_t<4, CLEAR>(*ll.rows, out, n0, n1, px, py, lp, ll.vram);
  }
}

template <bool WIDE>
__attribute__((always_inline)) inline u64 layer_span(layer_line& ll, u8* out, i32 n0, i32 n1, u32 px, u32 py,
                                                     const layer_params& lp) {
  return lp.clear_priority ? layer_span_by<WIDE, true>(ll, out, n0, n1, px, py, lp)
                           : layer_span_by<WIDE, false>(ll, out, n0, n1, px, py, lp);
}

// Puts the blank stretches into their layer lines.
inline void write_blank_spans(blank_spans& blanks) {
  for (u32 i = 0; i < blanks.count; ++i)
    std::memset(blanks.out[i] + blanks.n0[i], 0, size_t(blanks.n1[i] - blanks.n0[i]));
  blanks.count = 0;
}

// A plane's stretch of the line: output pixels [n0, n1) of `out`, whose
// screen x starts at x0, with the horizontal scroll h, and either one
// vertical scroll v for the whole line or, when `column_vsram` (the line's
// VSRAM) is given, one per column: column k's is entry 2k + plane, plane
// being 0 for plane A and 1 for plane B.
struct plane_stretch {
  u8* out;
  i32 n0, n1, x0;
  u32 h, v;
  const u16* column_vsram;
  u32 plane;
  const layer_params* lp;
};

// A column-scrolled stretch on the 256-bit path. The columns start at
// x = h & 15 (see plane_line), so every column's left edge is a tile's and
// a column is two tiles, whose entries are a pair of the name table's (an
// even cell and the next): a 32-bit word inside its row. The stretch is
// decoded column by column, four at a time: eight tiles from four entry
// pairs, each pair on its own plane row. Left of column 0 and right of
// the last the plane's pairs go on with the vertical scroll of the partial
// column (or with no fine scroll column 0's) and of the last column: k
// counts columns from the one at x = h & 15, so column k's left edge is at
// x = (h & 15) + 16k for any k, and one table holds each column's scroll
// for k from COLUMN_K0 on.
constexpr i32 COLUMN_K0 = -12, COLUMN_SCROLLS = 40;  // k from -12 to 27 (a line reaches from -9 to 26)
struct column_stretch {
  const u8* vram;
  const u32* scroll;  // column k's vertical scroll at scroll[k - COLUMN_K0]
  u32 row, vm;
  u32 table, row_shift;  // the name table, and its row's bytes as a shift
  u32 pair0, pair_mask;  // the name-table pair of column 0, pairs in a row - 1
  u8* column0;           // where column 0's left edge is in the line
};

// Decodes columns [g0, g1) (g0 a multiple of 4) four at a time, 64 pixels
// from each group's left edge. Returns non-zero when any pixel written is.
template <u32 T, bool CLEAR>
__attribute__((target("avx2"), noinline)) u32 decode_columns_avx2(const column_stretch& cs, i32 g0, i32 g1) {
  constexpr u32 TILE_MASK = (1u << T) - 1;
  const layer_group_consts c = group_consts();
  const u8* const vram = cs.vram;
  const u32* const scroll = cs.scroll - COLUMN_K0;
  u8* const column0 = cs.column0;
  const __m128i row = _mm_set1_epi32(i32(cs.row)), vm = _mm_set1_epi32(i32(cs.vm));
  const __m128i table = _mm_set1_epi32(i32(cs.table)), in_vram = _mm_set1_epi32(0xFFFF);
  const __m128i pair_mask = _mm_set1_epi32(i32(cs.pair_mask)), tile_mask = _mm_set1_epi32(i32(TILE_MASK));
  const __m128i shift = _mm_cvtsi32_si128(i32(cs.row_shift));
  const __m128i pair0 = _mm_add_epi32(_mm_set1_epi32(i32(cs.pair0)), _mm_setr_epi32(0, 1, 2, 3));
  // A column's row offset for both its tiles, in the lanes' order of the
  // eight tiles (0, 1, 4, 5, 2, 3, 6, 7): columns 0, 0, 2, 2, 1, 1, 3, 3.
  const __m256i lanes = _mm256_setr_epi32(0, 0, 2, 2, 1, 1, 3, 3);
  __m256i drawn = _mm256_setzero_si256();
  for (i32 g = g0; g < g1; g += 4) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(scroll + g));
    const __m128i py = _mm_and_si128(_mm_add_epi32(row, v), vm);
    const __m128i row_at = _mm_and_si128(_mm_add_epi32(table, _mm_sll_epi32(_mm_srli_epi32(py, T), shift)), in_vram);
    const __m128i pair = _mm_and_si128(_mm_add_epi32(pair0, _mm_set1_epi32(g)), pair_mask);
    const __m128i at = _mm_add_epi32(row_at, _mm_slli_epi32(pair, 2));
    __m128i stored = _mm_cvtsi32_si128(i32(load32(vram + u32(_mm_cvtsi128_si32(at)))));
    stored = _mm_insert_epi32(stored, i32(load32(vram + u32(_mm_extract_epi32(at, 1)))), 1);
    stored = _mm_insert_epi32(stored, i32(load32(vram + u32(_mm_extract_epi32(at, 2)))), 2);
    stored = _mm_insert_epi32(stored, i32(load32(vram + u32(_mm_extract_epi32(at, 3)))), 3);
    const __m256i row_offset =
        _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(_mm_slli_epi32(_mm_and_si128(py, tile_mask), 2)), lanes);
    __m256i lo, hi;
    // Every group decoded: which are blank follows the picture from column
    // to column, a branch on it the processor mostly guesses wrong.
    if (_mm_testz_si128(stored, c.flip_bits))
      decode_group<T, CLEAR, false, false, false>(vram, stored, row_offset, c, lo, hi);
    else decode_group<T, CLEAR, true, false, false>(vram, stored, row_offset, c, lo, hi);
    drawn = _mm256_or_si256(drawn, _mm256_or_si256(lo, hi));
    store_group(column0 + 16 * g, lo, hi);
  }
  return !_mm256_testz_si256(drawn, drawn);
}

template <bool CLEAR>
__attribute__((target("avx2"))) inline u64 column_stretch_by(layer_line& ll, const plane_stretch& p) {
  const layer_params& lp = *p.lp;
  const i32 fine = i32(p.h & 15);
  const bool h40 = ll.base == 320;
  // Each column's vertical scroll: VSRAM entries 2k + plane for columns 0
  // to 19 (15 in H32) in lanes, read as pairs of words.
  const u16* const vsram = p.column_vsram;
  const u32 sm = ll.sm;
  const __m256i sm8 = _mm256_set1_epi32(i32(sm));
  const __m128i plane = _mm_cvtsi32_si128(i32(16 * p.plane));  // the high words for plane B
  const __m256i k0_7 = _mm256_and_si256(_mm256_srl_epi32(load256(reinterpret_cast<const u8*>(vsram)), plane), sm8);
  const __m256i k8_15 =
      _mm256_and_si256(_mm256_srl_epi32(load256(reinterpret_cast<const u8*>(vsram + 16)), plane), sm8);
  const u32 v_left = (fine > 0 ? ll.partial : vsram[p.plane]) & sm;
  const u32 v_last = vsram[(h40 ? 38 : 30) + p.plane] & sm;
  const __m256i left8 = _mm256_set1_epi32(i32(v_left)), last8 = _mm256_set1_epi32(i32(v_last));
  const __m256i k16_23 =
      h40 ? _mm256_blend_epi32(
                _mm256_and_si256(
                    _mm256_srl_epi32(
                        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(vsram + 32))), plane),
                    sm8),
                last8, 0xF0)
          : last8;
  // One plane row for the whole stretch, and wider: one span.
  const __m256i differ = _mm256_or_si256(_mm256_or_si256(_mm256_xor_si256(k0_7, left8), _mm256_xor_si256(k8_15, left8)),
                                         _mm256_xor_si256(k16_23, left8));
  if (_mm256_testz_si256(differ, differ))
    return layer_span_by<true, CLEAR>(ll, p.out, p.n0, p.n1, (u32(p.x0) - p.h) & lp.hmask, (ll.row + v_left) & ll.vm,
                                      lp);
  alignas(32) u32 scroll[COLUMN_SCROLLS];
  _mm256_store_si256(reinterpret_cast<__m256i*>(scroll), left8);
  _mm_store_si128(reinterpret_cast<__m128i*>(scroll + 8), _mm256_castsi256_si128(left8));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(scroll + 12), k0_7);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(scroll + 20), k8_15);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(scroll + 28), k16_23);
  _mm_store_si128(reinterpret_cast<__m128i*>(scroll + 36), _mm256_castsi256_si128(last8));
  // The columns of the stretch's first and last pixels.
  const i32 k_first = (p.x0 - fine) >> 4, k_last = (p.x0 + (p.n1 - p.n0) - 1 - fine) >> 4;
  const column_stretch cs{ll.vram,
                          scroll,
                          ll.row,
                          ll.vm,
                          lp.table,
                          u32(std::countr_zero(lp.width_cells)) + 1,
                          ((u32(fine) - p.h) & lp.hmask) >> 4,
                          lp.hmask >> 4,
                          p.out + (p.n0 - p.x0) + fine};
  // What is queued writes into this stretch: decoded first. The first group
  // of columns starts up to 63 pixels before the stretch: those are put
  // back.
  if (ll.q.count > 0) flush_layer_jobs<CLEAR>(ll);
  u8* const before = p.out + p.n0 - 64;
  const __m256i before_lo = load256(before), before_hi = load256(before + 32);
  const u32 any = ll.t == 3 ? decode_columns_avx2<3, CLEAR>(cs, k_first & ~3, k_last + 1)
                            : decode_columns_avx2<4, CLEAR>(cs, k_first & ~3, k_last + 1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(before), before_lo);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(before + 32), before_hi);
  return any;
}

// Decodes a plane's stretch. Per column, the columns are the plane's own
// 16-pixel columns where the horizontal scroll h puts them, so they start
// at x = h & 15: the k-th from there takes entry 2k, and the part of a
// column that fine scrolling leaves at the left edge takes the line's
// partial scroll (see partial_column_scroll). The margins take the column
// at the screen's nearest edge.
template <bool WIDE> __attribute__((always_inline)) inline u64 plane_line(layer_line& ll, const plane_stretch& p) {
  const layer_params& lp = *p.lp;
  if (!p.column_vsram)
    return layer_span<WIDE>(ll, p.out, p.n0, p.n1, (u32(p.x0) - p.h) & lp.hmask, (ll.row + p.v) & ll.vm, lp);
  if constexpr (WIDE) {
    if (p.n0 >= p.n1) return 0;
    return lp.clear_priority ? column_stretch_by<true>(ll, p) : column_stretch_by<false>(ll, p);
  }
  const i32 fine = i32(p.h & 15);
  const i32 base = ll.base;
  u64 any = 0;
  for (i32 n = p.n0; n < p.n1;) {
    const i32 x = p.x0 + (n - p.n0);
    const i32 c = x < 0 ? 0 : (x >= base ? base - 1 : x);
    const i32 k = c < fine ? -1 : (c - fine) >> 4;  // at most 19 in H40, 15 in H32
    const i32 column_end = fine + 16 * (k + 1);
    const i32 end = column_end >= base ? p.n1 : std::min(p.n1, n + (column_end - x));
    const u32 vk = (k < 0 ? ll.partial : p.column_vsram[2 * k + p.plane]) & ll.sm;
    any |= layer_span<WIDE>(ll, p.out, n, end, (u32(x) - p.h) & lp.hmask, (ll.row + vk) & ll.vm, lp);
    n = end;
  }
  return any;
}

// The vertical scroll of the partial column at the left edge, for both
// planes: in H40 the value of plane B's last column (VSRAM entry 39), which
// the chip fetched last; in H32 none.
inline u32 partial_column_scroll(const u16* vsram, bool h40) { return h40 ? vsram[39] : 0; }

// The horizontal scroll of planes A and B (10 bits each) for line v by the
// scroll mode and table: whole screen, per 8-line strip, per line, or (mode
// 1) by the first eight lines' entries repeating down the screen.
inline void hscroll_from_table(const u8* vram, u32 mode, u32 table, bool b_diag, u32 v, u32& h_a, u32& h_b) {
  u32 entry = 0;
  switch (mode) {
    case 0: entry = 0; break;
    case 1: entry = v & 7; break;
    case 2: entry = v & ~7u; break;
    default: entry = v; break;
  }
  if (!b_diag) {
    // Both words of the entry at once (an entry lies at a multiple of 4).
    const u32 both = __builtin_bswap32(load32(vram + ((table + 4 * entry) & 0xFFFC)));
    h_a = (both >> 16) & 0x3FF;
    h_b = both & 0x3FF;
    return;
  }
  h_a = vram_word(vram, table + 4 * entry) & 0x3FF;
  h_b = vram_word(vram, table + 2) & 0x3FF;
}

// Copies n bytes, 1 to 16, between places that do not overlap.
inline void copy_short(u8* dst, const u8* src, i32 n) {
  const auto copy = [&]<typename W>(W) {
    W head, tail;
    std::memcpy(&head, src, sizeof(W));
    std::memcpy(&tail, src + n - i32(sizeof(W)), sizeof(W));
    std::memcpy(dst, &head, sizeof(W));
    std::memcpy(dst + n - i32(sizeof(W)), &tail, sizeof(W));
  };
  if (n >= 8) copy(u64{});
  else if (n >= 4) copy(u32{});
  else if (n >= 2) copy(u16{});
  else *dst = *src;
}

// The line's layers once its sprite pass has run: layer B, then layer A,
// plane A outside the window interval (WIDE queues their stretches to
// decode them together, with 256-bit vectors).
template <bool WIDE> __attribute__((always_inline)) inline void render_layers_t(vdp_render_internal& rs) {
  line_state& ls = rs.line;
  const line_setup& s = rs.setup;
  const line_geometry& g = s.g;
  const i32 inner_end = s.inner_end;
  const vdp_state* vdp = ls.vdp;
  const u8* vram = vdp->vram;
  const u32 row = ls.row;
  const u32 v = s.il2 ? row / 2 : row;
  const u16* vsram = line_vsram(rs.latched, vdp, v);
  const i32 wl = ls.wl, wr = ls.wr;
  const u32 sm = s.sm;
  u8* const a_line = layer_a(rs);
  u8* const b_line = layer_b(rs);

  // Horizontal scroll: as latched for this line before its handlers ran,
  // or the current one.
  u32 h_a, h_b;
  if (rs.latched.vdp == vdp && rs.latched.line == v) {
    h_a = rs.latched.h_a;
    h_b = rs.latched.h_b;
  } else {
    hscroll_from_table(vram, s.hscroll_mode, s.hscroll_table, s.b_diag != 0, v, h_a, h_b);
  }

  layer_job jobs[LAYER_JOBS_MAX];
  layer_line ll{
      vram,        &rs.pattern_rows, &ls.blanks, row, s.t, s.vm, sm, g.base, partial_column_scroll(vsram, s.h40),
      {jobs, 0, 0}};
  const i32 x0 = -g.m;  // screen x of output pixel g.pad
  const u16* columns = s.column_scroll ? vsram : nullptr;
  const u32 v_a = vsram[0] & sm, v_b = vsram[1] & sm;
  u64 drawn = plane_line<WIDE>(ll, {b_line, g.pad, inner_end, x0, h_b, v_b, columns, 1, &s.plane_b});
  const i32 nwl = g.pad + g.m + wl;
  const i32 nwr = g.pad + g.m + wr;
  if (wl < wr) {
    drawn |= plane_line<WIDE>(ll, {a_line, g.pad, nwl, x0, h_a, v_a, columns, 0, &s.plane_a});
    drawn |= layer_span<WIDE>(ll, a_line, nwl, nwr, u32(wl) & s.window.hmask, row & s.vm, s.window);
    // The chip's window bug: right of a window on the left, the first
    // h & 15 pixels of a finely scrolled plane A show the window's pixels
    // from that many pixels further left: those the window span has just
    // put there when it is that wide (copied once the spans are decoded).
    const i32 fine = i32(h_a & 15);
    const i32 bug = (wl == 0 && wr < g.base) ? std::min(fine, g.base - wr) : 0;
    if (bug > 0) {
      if (wr - wl >= fine) ls.window_bug = {nwr, fine, bug};
      else drawn |= layer_span<WIDE>(ll, a_line, nwr, nwr + bug, u32(wr - fine) & s.window.hmask, row & s.vm, s.window);
    }
    drawn |= plane_line<WIDE>(ll, {a_line, nwr + bug, inner_end, wr + bug, h_a, v_a, columns, 0, &s.plane_a});
  } else {
    drawn |= plane_line<WIDE>(ll, {a_line, g.pad, inner_end, x0, h_a, v_a, columns, 0, &s.plane_a});
  }

  if constexpr (WIDE) {
    if (s.sh) flush_layer_jobs<true>(ll);
    else flush_layer_jobs<false>(ll);
    drawn |= ll.q.drawn;
  }

  ls.b_first_px = (u32(x0) - h_b) & s.plane_b.hmask;
  // Nothing on the line but the backdrop (every layer pixel transparent and
  // without priority, no sprite pixel inside). The plane-B diagnostic marks
  // columns, so it takes the full path.
  // A fill then, shadowed everywhere under shadow/highlight.
  const sprite_state& ss = rs.sprites;
  if (drawn == 0 && !s.b_diag && (ss.dirty_hi <= g.pad || ss.dirty_lo >= inner_end)) {
    fill_run<WIDE>(ls.out, ls.argb, ls.lut, g.pad, inner_end, s.bare);
    return;
  }
  write_blank_spans(ls.blanks);
  if (ls.window_bug.count > 0) {
    // Window pixels, which `drawn` counted already.
    copy_short(a_line + ls.window_bug.at, a_line + ls.window_bug.at - ls.window_bug.back, ls.window_bug.count);
    ls.window_bug.count = 0;
  }
  composite_line<WIDE>(rs);
}

}  // namespace

// Everything the layers call is folded in (the big loops excepted), so that
// the AVX2 helpers inline too.
__attribute__((target("avx2"), flatten, noinline)) void render_layers_avx2(vdp_render_internal& rs) {
  render_layers_t<true>(the_record(rs));
}

__attribute__((noinline)) void render_layers_plain(vdp_render_internal& rs) { render_layers_t<false>(rs); }

}  // namespace vdp_render_detail

using namespace vdp_render_detail;

void vdp_latch_scroll(const vdp_state* vdp, u32 line) {
  scroll_latch& latched = vdp_render_internals.latched;
  latched.vdp = vdp;
  latched.line = line;
  hscroll_from_table(vdp->vram, hscroll_mode(vdp->regs), hscroll_table_base(vdp->regs), vdp_b_diag != 0, line,
                     latched.h_a, latched.h_b);
  std::memcpy(latched.vsram, vdp->vsram, sizeof latched.vsram);
}

void vdp_release_scroll() { vdp_render_internals.latched.vdp = nullptr; }
