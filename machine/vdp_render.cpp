// The VDP line renderer. Each layer (window, plane A, plane B) is decoded into
// a line of pixels a tile at a time: one name-table entry and one pattern row
// per tile, the pattern rows decoded once and kept until their bytes change;
// the sprite pass finds the line's sprites in the sprite table's link walk,
// kept from line to line while nothing writes into the table, and draws
// each sprite's row into a packed line of its own; then the compositor
// resolves 16 or 32 pixels at once by the priority order and
// shadow/highlight, and can map them to colours in the same call. The
// vector paths use no gathers (slow on some CPUs): loads, inserts and byte
// shuffles instead.
//
// Every VRAM address is taken modulo 64 KiB and the line is at most 512
// pixels, so no register value can reach outside the record or the buffers.
#include "machine/vdp_render.h"

#include <bit>
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <immintrin.h>

#include "machine/vdp.h"
#include "machine/vdp_render_internal.h"

i32 vdp_margin = 0;
i32 vdp_min_width = 0;
int vdp_black_margins = 0;
int vdp_b_diag = 0;
int vdp_no_sprite_limit = 0;
vdp_render_internal vdp_render_internals{(__builtin_cpu_init(), __builtin_cpu_supports("avx2") ? 1 : 0)};

namespace {

// ---- Register fields ------------------------------------------------------------
// The register bits the renderer reads, by name (regs is the record's
// register file).

inline bool left_column_blanked(const u8* regs) { return regs[0] & 0x20; }  // register 0 bit 5
inline bool display_enabled(const u8* regs) { return regs[1] & 0x40; }      // register 1 bit 6
inline u32 plane_a_base(const u8* regs) { return u32(regs[2] & 0x38) * 1024; }
// H40 ignores register 3 bit 1 as well: its window table is 4 KiB.
inline u32 window_base(const u8* regs, bool h40) { return u32(regs[3] & (h40 ? 0x3C : 0x3F)) * 1024; }
inline u32 plane_b_base(const u8* regs) { return u32(regs[4] & 0x07) * 8192; }
inline u8 backdrop_index(const u8* regs) { return regs[7] & 0x3F; }
inline u32 hscroll_mode(const u8* regs) { return regs[11] & 3; }  // whole screen, mode 1, strips, lines
inline bool column_vscroll(const u8* regs) { return regs[11] & 0x04; }
inline bool h40_mode(const u8* regs) { return regs[12] & 0x01; }
inline bool interlace2_mode(const u8* regs) { return (regs[12] & 0x06) == 0x06; }
inline bool shadow_highlight_mode(const u8* regs) { return regs[12] & 0x08; }
// The bits of register 12 that shape the sprite table: H40 and interlace.
inline u32 sprite_mode_bits(const u8* regs) { return regs[12] & 0x07; }
inline u32 hscroll_table_base(const u8* regs) { return (u32(regs[13]) * 1024) & 0xFFFF; }
// Register 16's plane width (bits 0-1) and height (bits 4-5) fields.
inline u32 plane_width_field(const u8* regs) { return regs[16] & 3; }
inline u32 plane_height_field(const u8* regs) { return (regs[16] >> 4) & 3; }
// The window's horizontal split in pixels and whether it covers the right
// of it (register 17); its vertical split in lines and whether it covers
// what lies below (register 18).
inline i32 window_h_split(const u8* regs) { return (regs[17] & 0x1F) * 16; }
inline bool window_right(const u8* regs) { return regs[17] & 0x80; }
inline u32 window_v_split(const u8* regs) { return (regs[18] & 0x1F) * 8u; }
inline bool window_down(const u8* regs) { return regs[18] & 0x80; }

struct line_geometry {
  i32 base;   // active width: 320 (H40) or 256
  i32 m;      // margin per side actually used
  i32 inner;  // base + 2m
  i32 width;  // W
  i32 pad;    // left pad d
};

line_geometry geometry(const vdp_state* vdp) {
  line_geometry g;
  g.base = h40_mode(vdp->regs) ? 320 : 256;
  const i32 max_margin = (i32(VDP_LINE_MAX) - g.base) / 2;
  g.m = vdp_margin < 0 ? 0 : (vdp_margin > max_margin ? max_margin : vdp_margin);
  g.inner = g.base + 2 * g.m;
  i32 min_width = vdp_min_width > i32(VDP_LINE_MAX) ? i32(VDP_LINE_MAX) : vdp_min_width;
  g.width = g.inner > min_width ? g.inner : min_width;
  g.pad = (g.width - g.inner) / 2;
  return g;
}

inline u16 vram_word(const u8* vram, u32 a) {
  a &= 0xFFFF;
  return u16(vram[a] << 8 | vram[(a + 1) & 0xFFFF]);
}

// Plane or window size in cells from a two-bit field of register 16.
inline u32 plane_cells(u32 field) { return field == 1 ? 64 : (field == 3 ? 128 : 32); }

// A decoded layer pixel: bits 0-5 palette * 16 + colour, bit 6 opaque, bit 7
// its tile's priority: on opaque pixels, and under shadow/highlight (whose
// intensity reads it there) on transparent ones too. Other transparent
// pixels are 0.
constexpr u8 PIX_OPAQUE = 0x40;
constexpr u8 PIX_PRIORITY = 0x80;

inline u32 load32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}

// Eight pixels of one pattern row from its four bytes (row[0] in the low
// byte of `raw`), left pixel in the lowest byte, PIX_OPAQUE set on the opaque
// ones. Nibble i of `x` becomes pixel i: pixel 0 is the high nibble of
// row[0], so the two nibbles of each byte trade places before the spread.
inline u64 decode_pattern_row(u32 raw) {
  const u32 x = ((raw >> 4) & 0x0F0F0F0Fu) | ((raw & 0x0F0F0F0Fu) << 4);
  u64 y = x;
  y = (y | y << 16) & 0x0000FFFF0000FFFFull;
  y = (y | y << 8) & 0x00FF00FF00FF00FFull;
  y = (y | y << 4) & 0x0F0F0F0F0F0F0F0Full;
  // Values are below 16, so adding 15 to each byte carries into bit 4
  // exactly for the opaque ones.
  const u64 ones = ((y + 0x0F0F0F0F0F0F0F0Full) >> 4) & 0x0101010101010101ull;
  return y | ones * PIX_OPAQUE;
}

// Decoded pattern rows, one per four bytes of VRAM, each with the four bytes
// it was decoded from. A row is decoded again only when its bytes differ
// from the kept ones, so whatever wrote VRAM (ports, DMA, loads, tests and
// tools writing the record) is noticed, and one table serves every record.
// All zero at start, which is a correct entry: blank bytes, blank row.
struct pattern_row_cache {
  u32 raw[65536 / 4];
  u64 pix[65536 / 4];
};
pattern_row_cache pattern_rows;

// The decoded row at `addr` (a multiple of 4 below 64 KiB), unflipped.
inline u64 pattern_row(const u8* vram, u32 addr) {
  const u32 raw = load32(vram + addr);
  const u32 i = addr >> 2;
  if (pattern_rows.raw[i] != raw) {
    pattern_rows.raw[i] = raw;
    pattern_rows.pix[i] = decode_pattern_row(raw);
  }
  return pattern_rows.pix[i];
}

// Eight pixels of one pattern row, pixel 0 in the lowest byte: opaque pixels
// carry the bits `opaque` (palette * 16 [| PIX_PRIORITY]), and every pixel
// the bytes `all`.
inline u64 decode_row(const u8* vram, u32 addr, bool hflip, u8 opaque, u64 all) {
  if (load32(vram + addr) == 0) return all;  // blank rows are common: no lookup
  u64 c = pattern_row(vram, addr);
  if (hflip) c = __builtin_bswap64(c);
  return c | ((c >> 6) & 0x0101010101010101ull) * opaque | all;
}

// A name-table entry's pixel bits by its top three bits (priority,
// palette): palette * 16 | PIX_PRIORITY when set for its opaque pixels, and
// the priority bit in every byte for all of them.
struct entry_flag_table {
  u8 opaque[8];
  u64 all[8];
  constexpr entry_flag_table() : opaque(), all() {
    for (u32 i = 0; i < 8; ++i) {
      opaque[i] = u8((i & 3) << 4 | ((i & 4) ? PIX_PRIORITY : 0));
      all[i] = (i & 4) ? PIX_PRIORITY * 0x0101010101010101ull : 0;
    }
  }
};
constexpr entry_flag_table ENTRY_FLAGS;

// One layer's geometry for a line.
struct layer_params {
  u32 table;            // name-table base
  u32 width_cells;      // row stride of the name table
  u32 hmask;            // horizontal pixel mask
  bool clear_priority;  // transparent pixels carry their tile's priority too
};

// The eight layer pixels of the name-table entry `word` (as read from
// VRAM, big-endian) on the tile row `row_offset` bytes into its tile.
// T is 3 (8-line tiles) or 4 (16-line tiles of interlace mode 2); CLEAR
// puts the priority on transparent pixels as well.
template <u32 T, bool CLEAR> inline u64 tile_row_pixels(const u8* vram, u16 word, u32 row_offset) {
  constexpr u32 TILE_MASK = (1u << T) - 1;
  // Tile number times tile size modulo 64 KiB, straight from the entry.
  constexpr u32 TILE_ADDR_MASK = 0x10000u - (4u << T);
  const u32 entry = __builtin_bswap16(word);
  const u32 vflip = (entry & 0x1000) ? 4 * TILE_MASK : 0;
  const u32 addr = ((entry << (T + 2)) & TILE_ADDR_MASK) + (row_offset ^ vflip);  // never wraps
  const u32 top = entry >> 13;
  return decode_row(vram, addr, entry & 0x800, ENTRY_FLAGS.opaque[top], CLEAR ? ENTRY_FLAGS.all[top] : 0);
}

// Decodes output pixels [n0, n1) of one layer row py, the first at plane
// column px: one name-table entry and one pattern row per tile touched.
// Returns non-zero when any pixel it wrote is (bytes past n1 may count too).
template <u32 T, bool CLEAR>
u64 layer_span_t(u8* out, i32 n0, i32 n1, u32 px, u32 py, const layer_params& lp, const u8* vram) {
  if (n0 >= n1) return 0;
  const u32 row_base = lp.table + (py >> T) * lp.width_cells * 2;
  const u32 row_offset = 4 * (py & ((1u << T) - 1));
  const u32 col_mask = lp.hmask >> 3;
  u32 col = px >> 3;
  const auto tile = [&]() {
    u16 word;
    std::memcpy(&word, vram + ((row_base + col * 2) & 0xFFFE), 2);
    col = (col + 1) & col_mask;
    return tile_row_pixels<T, CLEAR>(vram, word, row_offset);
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

// 32 pixel nibbles, left pixel first, from four pattern rows (16 bytes).
__attribute__((target("avx2"))) inline __m256i nibbles32(__m128i rows) {
  const __m256i w = _mm256_cvtepu8_epi16(rows);
  return _mm256_or_si256(_mm256_srli_epi16(w, 4), _mm256_and_si256(_mm256_slli_epi16(w, 8), _mm256_set1_epi16(0x0F00)));
}

// Each 8-byte group's bytes in reverse order: horizontally flipped cells.
__attribute__((target("avx2"))) inline __m256i reverse_cells(__m256i x) {
  const __m256i rev = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15,
                                       14, 13, 12, 11, 10, 9, 8);
  return _mm256_shuffle_epi8(x, rev);
}

// Layer pixels of four tiles from their nibbles: each tile's flags (bytes
// of opaque pixels' bits) and flip (all ones when flipped) are taken from
// the lanes `spread` names, one per 4 bytes of the 8 of its pixels. With
// FLIPS clear no tile is flipped.
template <bool CLEAR, bool FLIPS>
__attribute__((target("avx2"))) inline __m256i layer_pixels(__m256i nib, __m256i flags, __m256i flip, __m256i spread) {
  const __m256i f = _mm256_permutevar8x32_epi32(flags, spread);
  if constexpr (FLIPS) nib = _mm256_blendv_epi8(nib, reverse_cells(nib), _mm256_permutevar8x32_epi32(flip, spread));
  // Nibbles are 0 to 15, never negative: the sign op keeps f where the
  // nibble is not 0 and clears it where it is.
  __m256i p = _mm256_or_si256(nib, _mm256_sign_epi8(f, nib));
  if constexpr (CLEAR) p = _mm256_or_si256(p, _mm256_and_si256(f, _mm256_set1_epi8(char(PIX_PRIORITY))));
  return p;
}

// The 64 layer pixels of eight tiles from their pattern rows (tiles 0-3 in
// the low half of `rows`, 4-7 in the high half), their entries' flags and
// flips (one tile a 32-bit lane), left pixel first. Unpacking the high and
// low nibbles puts tiles 0, 1, 4 and 5 in one vector and 2, 3, 6 and 7 in
// the other; the flags are spread to match and the halves put in order at
// the end.
template <bool CLEAR, bool FLIPS>
__attribute__((target("avx2"))) inline void layer_pixels64(__m256i rows, __m256i flags, __m256i flip, __m256i& lo,
                                                           __m256i& hi) {
  const __m256i low = _mm256_set1_epi8(0x0F);
  const __m256i left = _mm256_and_si256(_mm256_srli_epi16(rows, 4), low), right = _mm256_and_si256(rows, low);
  const __m256i a = layer_pixels<CLEAR, FLIPS>(_mm256_unpacklo_epi8(left, right), flags, flip,
                                               _mm256_setr_epi32(0, 0, 1, 1, 4, 4, 5, 5));
  const __m256i b = layer_pixels<CLEAR, FLIPS>(_mm256_unpackhi_epi8(left, right), flags, flip,
                                               _mm256_setr_epi32(2, 2, 3, 3, 6, 6, 7, 7));
  lo = _mm256_permute2x128_si256(a, b, 0x20);
  hi = _mm256_permute2x128_si256(a, b, 0x31);
}

// A constant kept in a vector register through a loop: of a constant that
// repeats one element the compiler would rather build the vector again
// from a general register at each use.
template <typename V> __attribute__((target("avx2"), always_inline)) inline V held(V v) {
  asm("" : "+x"(v));
  return v;
}

__attribute__((target("avx2"))) inline __m256i load256(const u8* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Stretches of a layer line found blank (every pixel 0) and not yet
// written: most lines that have them show nothing but the backdrop, and
// those need no layer pixels at all. The line writes them before it
// composites.
constexpr u32 BLANK_SPANS_MAX = 96;
struct blank_spans {
  u32 count;
  u8* out[BLANK_SPANS_MAX];
  i32 n0[BLANK_SPANS_MAX], n1[BLANK_SPANS_MAX];
};
blank_spans blanks{0, {}, {}, {}};

// Puts the blank stretches into their layer lines.
inline void write_blank_spans() {
  for (u32 i = 0; i < blanks.count; ++i)
    std::memset(blanks.out[i] + blanks.n0[i], 0, size_t(blanks.n1[i] - blanks.n0[i]));
  blanks.count = 0;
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

template <u32 T, bool CLEAR, bool FLIPS, bool SAME>
__attribute__((target("avx2"), always_inline)) inline u32 decode_group(const u8* vram, const u8* entries,
                                                                       __m256i row_offset, const layer_group_consts& c,
                                                                       __m256i& lo, __m256i& hi) {
  constexpr u32 TILE_MASK = (1u << T) - 1;
  const __m256i e = _mm256_shuffle_epi8(
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(entries))), c.entry_bytes);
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
  if (_mm256_testz_si256(rows, rows) && (!CLEAR || _mm256_testz_si256(e, _mm256_set1_epi32(0x8000)))) {
    lo = hi = _mm256_setzero_si256();  // blank rows: nothing to decode
    return 0;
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
__attribute__((target("avx2"), always_inline)) inline u32 decode_group_of(const u8* vram, const u8* entries,
                                                                          __m128i stored, __m256i row_offset,
                                                                          const layer_group_consts& c, __m256i& lo,
                                                                          __m256i& hi) {
  // Eight naming one pattern row (tile number and vertical flip, entry bits
  // 0-12, as the words lie in VRAM), unflipped: one load.
  const __m128i named = _mm_and_si128(stored, c.pattern_bits);
  const bool same = _mm_movemask_epi8(_mm_cmpeq_epi16(named, _mm_broadcastw_epi16(named))) == 0xFFFF;
  if (!_mm_testz_si128(stored, c.flip_bits))
    return decode_group<T, CLEAR, true, false>(vram, entries, row_offset, c, lo, hi);
  return same ? decode_group<T, CLEAR, false, true>(vram, entries, row_offset, c, lo, hi)
              : decode_group<T, CLEAR, false, false>(vram, entries, row_offset, c, lo, hi);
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
__attribute__((target("avx2"), noinline)) u32 decode_layer_jobs_avx2(const layer_job* jobs, u32 count, const u8* vram) {
  constexpr u32 TILE_MASK = (1u << T) - 1;
  const layer_group_consts c{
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
        const u64 pix = tile_row_pixels<T, CLEAR>(vram, u16(_mm_cvtsi128_si32(stored)), tile_row);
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
    drawn |= decode_group_of<T, CLEAR>(vram, entries, last, row_offset, c, lo, hi);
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
          drawn |= decode_group_of<T, CLEAR>(vram, entries, stored, row_offset, c, lo, hi);
        }
        store_group(dst, lo, hi);
      }
    }
    std::memcpy(out + n0 - 8, &before, 8);
  }
  return drawn;
}

// Decodes the stretches queued so far.
template <bool CLEAR>
__attribute__((target("avx2"))) inline void flush_layer_jobs(layer_queue& q, const u8* vram, u32 t) {
  q.drawn |= t == 3 ? decode_layer_jobs_avx2<3, CLEAR>(q.job, q.count, vram)
                    : decode_layer_jobs_avx2<4, CLEAR>(q.job, q.count, vram);
  q.count = 0;
}

// A layer span by its priority rule and the tile height 2^t: WIDE queues
// it for decode_layer_jobs_avx2 (and returns 0; the line asks what the
// queue drew once it is decoded), else decodes it a tile at a time.
template <bool WIDE, bool CLEAR>
__attribute__((always_inline)) inline u64 layer_span_by(u8* out, i32 n0, i32 n1, u32 px, u32 py, const layer_params& lp,
                                                        const u8* vram, u32 t, layer_queue& q) {
  if (n0 >= n1) return 0;
  if constexpr (WIDE) {
    if (q.count == LAYER_JOBS_MAX) flush_layer_jobs<CLEAR>(q, vram, t);
    q.job[q.count++] = {out, n0, n1, px, py, &lp};
    return 0;
  } else {
    return t == 3 ? layer_span_t<3, CLEAR>(out, n0, n1, px, py, lp, vram)
                  : layer_span_t<4, CLEAR>(out, n0, n1, px, py, lp, vram);
  }
}

template <bool WIDE>
__attribute__((always_inline)) inline u64 layer_span(u8* out, i32 n0, i32 n1, u32 px, u32 py, const layer_params& lp,
                                                     const u8* vram, u32 t, layer_queue& q) {
  return lp.clear_priority ? layer_span_by<WIDE, true>(out, n0, n1, px, py, lp, vram, t, q)
                           : layer_span_by<WIDE, false>(out, n0, n1, px, py, lp, vram, t, q);
}

// The sprite pass's pixels packed like layer pixels, for the compositor; an
// operator pixel holds its position with its colour (0x3E highlight, 0x3F
// shadow), its sprite's priority and PIX_OPAQUE clear. The line has 32
// bytes of slack on each side, so that a sprite row of 32 pixels can be
// read and written whole at any position a visible pixel of it can have.
constexpr i32 SPRITE_SLACK = 32;
alignas(32) u8 sprite_line_store[SPRITE_SLACK + VDP_LINE_MAX + SPRITE_SLACK];
u8* const sprite_line = sprite_line_store + SPRITE_SLACK;
// The decoded layers, with 8 bytes of slack in front and 136 behind for the
// spans' whole tiles.
constexpr i32 LAYER_FRONT = 8, LAYER_BACK = 136;
alignas(32) u8 layer_a_store[LAYER_FRONT + VDP_LINE_MAX + LAYER_BACK];
alignas(32) u8 layer_b_store[LAYER_FRONT + VDP_LINE_MAX + LAYER_BACK];
u8* const layer_a = layer_a_store + LAYER_FRONT;
u8* const layer_b = layer_b_store + LAYER_FRONT;

// Which pixel wins, by the two top bits (bit 0 opaque, bit 1 priority) of
// the sprite, layer A and layer B pixels: 0 sprite, 1 layer A, 2 plane B,
// 3 backdrop. Only opaque pixels take part.
constexpr u8 pick(u32 key) {
  const u32 s = key & 3, a = (key >> 2) & 3, b = (key >> 4) & 3;
  if (s == 3) return 0;
  if (a == 3) return 1;
  if (b == 3) return 2;
  if (s & 1) return 0;
  if (a & 1) return 1;
  if (b & 1) return 2;
  return 3;
}
struct pick_table {
  u8 v[64];
  constexpr pick_table() : v() {
    for (u32 i = 0; i < 64; ++i) v[i] = pick(i);
  }
};
constexpr pick_table PICK;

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
template <bool SH> i32 composite16(u8* out, i32 n0, i32 n1, u8 backdrop) {
  const pixels16 zero = {};
  const pixels16 backdrop16 = zero + static_cast<signed char>(backdrop);
  i32 n = n0;
  for (; n + 16 <= n1; n += 16) {
    const pixels16 s = load16(sprite_line + n), a = load16(layer_a + n), b = load16(layer_b + n);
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

// The colour table split for byte shuffles: for each bank of 16 indices
// (index >> 4, palette and intensity; 12 banks hold every index a
// composited pixel can have, 0-191) each of the four bytes of its 16
// colours as a 16-byte table, repeated in both halves of a vector. A line
// makes a bank it uses again when the table's colours of the bank are not
// the ones it was made from (CRAM writes change the machine's table between
// lines).
constexpr u32 COLOUR_BANKS = 12;
struct colour_planes {
  alignas(32) u8 plane[COLOUR_BANKS][4][32];
  alignas(32) u32 kept[COLOUR_BANKS * 16];
  u16 made;             // bit b: bank b made
  u16 opaque;           // bit b: the 16 colours of bank b have the top byte 0xFF (the machine's do)
  u16 last_line_banks;  // the banks the last line's pixels used
};
colour_planes planes{{}, {}, 0, 0, 0};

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

// Any number of banks: for each 32 indices the banks among them one by one.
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

// The colours of a line's `count` indices (a multiple of 32) through
// `planes`, made current from `lut` for the banks the line uses, by how
// many there are.
__attribute__((target("avx2"))) void colours_of_line(colour_planes& cp, const u32* lut, const u8* index, u32* argb,
                                                     i32 count, u32 banks) {
  if (count <= 0) return;
  refresh_colour_banks(cp, lut, banks);
  const u32 k = u32(__builtin_popcount(banks));
  if ((banks & ~u32(cp.opaque)) == 0 && k <= 4) {
    if (k == 1) return colours_of_banks<1, true>(cp, index, argb, count, banks);
    if (k == 2) return colours_of_banks<2, true>(cp, index, argb, count, banks);
    if (k == 3) return colours_of_banks<3, true>(cp, index, argb, count, banks);
    return colours_of_banks<4, true>(cp, index, argb, count, banks);
  }
  if (k == 2) return colours_of_banks<2, false>(cp, index, argb, count, banks);
  colours_of_any_banks(cp, index, argb, count);
}

// The same for thirty-two pixels at once with 256-bit vectors: the masks
// only use bit 7 of each byte, which is all that the byte blend reads.
template <bool SH>
__attribute__((target("avx2"), always_inline)) inline __m256i composite_pixels32(i32 n, __m256i backdrop32) {
  // As composite16: the opaque bit shifted up to bit 7, and with the
  // priority there, opaque with priority. B over the backdrop, A over
  // that, the sprite on top, each layer loaded as it is needed (fewer
  // values live at once). Without shadow/highlight a transparent layer
  // pixel is 0 and an opaque one is above any backdrop index (PIX_OPAQUE
  // set): the larger of the two is B's.
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(layer_b + n));
  const __m256i b_o = _mm256_slli_epi16(b, 1), b_hi = _mm256_and_si256(b, b_o);
  __m256i colour = SH ? _mm256_blendv_epi8(backdrop32, b, b_o) : _mm256_max_epu8(b, backdrop32);
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(layer_a + n));
  const __m256i a_o = _mm256_slli_epi16(a, 1), a_hi = _mm256_and_si256(a, a_o);
  colour = _mm256_blendv_epi8(colour, a, _mm256_or_si256(a_hi, _mm256_andnot_si256(b_hi, a_o)));
  const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sprite_line + n));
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

// What composite_colours32 returns when the banks it was asked for are not
// made from the colour table as it is now or not all opaque (nothing done
// either way), or when some pixel's bank is not among them.
constexpr u32 BANKS_STALE = 1u << 16, BANKS_NOT_OPAQUE = 1u << 17, BANKS_EXCEEDED = 1u << 18;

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
__attribute__((target("avx2"), noinline)) u32 composite_colours32(u8* out, u32* argb, const u32* lut, i32 n0, i32 n1,
                                                                  u8 backdrop) {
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
  for (i32 n = n0; n + 32 <= n1; n += 32) {
    const __m256i colour = composite_pixels32<false>(n, backdrop32);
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

// The banks of `count` indices (a multiple of 32) without shadow/highlight.
__attribute__((target("avx2"))) u32 banks_of_indices(const u8* index, i32 count) {
  banks_seen seen{_mm256_setzero_si256(), _mm256_setzero_si256()};
  for (i32 n = 0; n < count; n += 32) note_banks<false>(seen, load256(index + n));
  return banks_of(seen);
}

using composite_colours_fn = u32 (*)(u8*, u32*, const u32*, i32, i32, u8);
template <u32... B>
constexpr std::array<composite_colours_fn, 16> composite_colours_table(std::integer_sequence<u32, B...>) {
  return {nullptr, &composite_colours32<B + 1>...};
}
// By the banks the line is expected to use (1-15).
constexpr std::array<composite_colours_fn, 16> COMPOSITE_COLOURS =
    composite_colours_table(std::make_integer_sequence<u32, 15>());

// Composites [n0, n1) 32 pixels at a time and gives them their colours in
// the same pass, for lines without shadow/highlight, when the banks the
// line before used are opaque (the colours looked up again when the line
// used others): returns the number of pixels done (a multiple of 32), 0
// when it leaves the line to composite32.
__attribute__((target("avx2"))) inline i32 composite_colours(u8* out, u32* argb, const u32* lut, i32 n0, i32 n1,
                                                             u8 backdrop) {
  const i32 done = (n1 - n0) & ~31;
  const u32 expected = planes.last_line_banks & 0xF;
  if (done <= 0 || expected == 0) return 0;
  u32 used = COMPOSITE_COLOURS[expected](out, argb, lut, n0, n1, backdrop);
  if (used == BANKS_STALE) {
    refresh_colour_banks(planes, lut, expected);
    used = COMPOSITE_COLOURS[expected](out, argb, lut, n0, n1, backdrop);
  }
  if (used == BANKS_NOT_OPAQUE) return 0;
  if (used == BANKS_EXCEEDED) {
    // Their colours again with the banks the line did use.
    used = banks_of_indices(out + n0, done);
    colours_of_line(planes, lut, out + n0, argb + n0, done, used);
  }
  planes.last_line_banks = u16(used);
  return done;
}

// Composites [n0, n1) 32 pixels at a time for CPUs with AVX2 only
// (`vdp_render_internals.avx2`) and, when RGB, gives them their colours by
// byte shuffles (`planes`, made from `lut`) in a pass of their own with the
// banks the pixels were seen to use. Returns the number of pixels done (a
// multiple of 32).
template <bool SH, bool RGB>
__attribute__((target("avx2"))) i32 composite32(u8* out, u32* argb, const u32* lut, i32 n0, i32 n1, u8 backdrop) {
  const i32 done = (n1 - n0) & ~31;
  if (done <= 0) return 0;
  const __m256i backdrop32 = _mm256_set1_epi8(static_cast<char>(backdrop));
  banks_seen seen{_mm256_setzero_si256(), _mm256_setzero_si256()};
  for (i32 n = n0; n + 32 <= n1; n += 32) {
    const __m256i colour = composite_pixels32<SH>(n, backdrop32);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), colour);
    if constexpr (RGB) note_banks<SH>(seen, colour);
  }
  if constexpr (RGB) {
    const u32 used = banks_of(seen);
    planes.last_line_banks = u16(used);
    colours_of_line(planes, lut, out + n0, argb + n0, done, used);
  }
  return done;
}

// The colour index of one pixel from its sprite, layer A and plane B pixels
// by the priority order (and shadow/highlight when SH).
template <bool SH> inline u8 composite_pixel(u32 s, u32 a, u32 b, u8 backdrop) {
  const u32 key = (s >> 6) | (a >> 6) << 2 | (b >> 6) << 4;
  const u32 candidates = s | a << 8 | b << 16 | u32(backdrop) << 24;
  const u32 pick = PICK.v[key];
  u8 colour = u8((candidates >> (8 * pick)) & 0x3F);
  if constexpr (SH) {
    constexpr u32 HIGH = PIX_OPAQUE | PIX_PRIORITY;
    const bool s_hi = (s & HIGH) == HIGH;
    const bool front = (a & HIGH) == HIGH || (b & HIGH) == HIGH;
    const bool op = s != 0 && !(s & PIX_OPAQUE) && ((s & PIX_PRIORITY) || !front);
    const bool colour14 = pick == 0 && (s & 0x4F) == 0x4E;
    const bool dark = (!(s_hi || ((a | b) & PIX_PRIORITY)) || (op && (s & 1))) && !colour14;
    if (op && !(s & 1)) {
      if (!dark) colour = u8(colour + 128);
    } else if (dark) {
      colour = u8(colour + 64);
    }
  }
  return colour;
}

// Resolves output pixels [n0, n1) into colour indices in `out` and, when
// RGB, their colours through `lut` into `argb`.
template <bool SH, bool DIAG, bool RGB, bool WIDE>
__attribute__((noinline)) void composite(u8* out, u32* argb, const u32* lut, i32 n0, i32 n1, u8 backdrop,
                                         u32 b_first_px, u32 b_hmask) {
  i32 n = n0;
  if constexpr (!DIAG) {
    if constexpr (WIDE) n += composite32<SH, RGB>(out, argb, lut, n0, n1, backdrop);
    for (i32 end = n1 - n >= 16 ? n + composite16<SH>(out, n, n1, backdrop) : n; n < end; n += 16) {
      if constexpr (RGB) {
        // Colours of the sixteen indices just made, while they are at hand.
        for (i32 i = 0; i < 16; ++i) argb[n + i] = lut[out[n + i]];
      }
    }
  }
  for (; n < n1; ++n) {
    u8 colour = composite_pixel<SH>(sprite_line[n], layer_a[n], layer_b[n], backdrop);
    if constexpr (DIAG) {
      // Plane B's column 0: where its scrolled image wraps.
      if (((b_first_px + u32(n - n0)) & b_hmask) == 0) colour = u8(64 + (colour & 0x3F));
    }
    out[n] = colour;
    if constexpr (RGB) argb[n] = lut[colour];
  }
}

static_assert(std::endian::native == std::endian::little, "decoded tile rows are stored as little-endian words");

}  // namespace

u32 vdp_output_width(const vdp_state* vdp) { return u32(geometry(vdp).width); }

namespace {

// ---- Sprites ------------------------------------------------------------------

// The bytes of `sprite_line` the last pass may have left non-zero, [lo, hi):
// the next pass clears only those. A pass that draws anything marks its
// whole width (one clear of the line costs less than keeping the bounds of
// every sprite).
i32 sprite_dirty_lo = 0, sprite_dirty_hi = 0;

// One entry visited by the link walk, with what drawing it needs.
struct sprite_visit {
  // For each cell column, left to right on the screen (the last column's
  // first when flipped), the VRAM address of the pattern row it shows on
  // line L, modulo 64 KiB, less 4 L (plus 4 L when vertically flipped).
  // Row s of the sprite lies 4 s bytes after its row 0: the tiles of a
  // column follow each other and 2^t rows of 4 bytes fill a tile, so that
  // is the tile number plus s >> t, wrapped at 11 bits, times the tile
  // size, plus row s & (2^t - 1). Columns past the width are never shown.
  alignas(16) u32 cell_row[4];
  i16 x;      // X - 128
  i16 start;  // the output pixel of its left edge, x + the x offset it was placed for (sprite_walk)
  u8 cells;   // width in cells
  u8 flags;   // opaque pixels' bits: palette * 16 | PIX_OPAQUE | PIX_PRIORITY if set
  u8 bits;    // SPRITE_HFLIP, SPRITE_VFLIP, SPRITE_PALETTE3, SPRITE_AT_X0, SPRITE_WHOLE
  u8 step;    // 16 when vertically flipped, else 0: the byte offset of its row step (see sprite_pass_avx2)
  u8 clip;    // 32 - 8 * cells: where in SPRITE_CLIP the mask of its width starts
  u8 pixels;  // 8 * cells
};
constexpr u8 SPRITE_HFLIP = 1, SPRITE_VFLIP = 2, SPRITE_PALETTE3 = 4, SPRITE_AT_X0 = 8;
// Its rows lie wholly on the line it was placed for: 0 <= start and start +
// 8 cells <= the width.
constexpr u8 SPRITE_WHOLE = 16;

// The link walk of the sprite table, kept from one pass to the next: the
// entries it visits, in order, with the lines each covers. The walk takes
// each entry's Y, size and link from the chip's copy of the table
// (machine/vdp.h) and its X and attribute from VRAM. It stays valid while
// the table's base and mode, the record and the copy's count of writes into
// the table (which every VRAM store into the table and every reload
// advances) stay the same; a line then finds its sprites with a few vector
// comparisons instead of following the links.
constexpr u32 SPRITE_VISITS = VDP_SPRITE_ENTRIES;  // the most entries one walk visits (H40)
constexpr u32 SPRITE_VISIT_ROOM = (SPRITE_VISITS + 31) / 32 * 32;
struct sprite_walk {
  u32 key;                      // table base | H40 << 16 | interlace mode 2 << 17; ~0 = no walk yet
  u32 regs_key;                 // the register bits the key is made from (sprite_regs_key)
  const u8* vram;               // the record walked
  u32 writes;                   // the copy's write count at the walk
  u32 count;                    // entries visited
  i32 lowest_top, highest_end;  // the lines some visit covers lie between
  // First line and one past the last, by 32 visits at a time; unused
  // visits (to the end of the last 32) cover no line.
  alignas(32) i16 top[SPRITE_VISIT_ROOM];
  alignas(32) i16 end[SPRITE_VISIT_ROOM];
  u32 at_x0[SPRITE_VISIT_ROOM / 32];  // bit i: visit 32 q + i has X = 0
  // The x offset and line width the visits' starts and SPRITE_WHOLE were
  // worked out for (INT32_MIN: none yet).
  i32 placed_offset, placed_width;
  sprite_visit visit[SPRITE_VISITS];
};
sprite_walk walk{~0u, ~0u, nullptr, 0, 0, 0, 0, {}, {}, {}, INT32_MIN, INT32_MIN, {}};

// The chip's copy of the table, looked up once: every line reads its count.
const vdp_sprite_cache& sprite_copy = vdp_sprite_copy();

// Register 5 and the mode bits of register 12 (H40, interlace): equal ones
// make an equal key, so a line checks them instead of working the key out.
inline u32 sprite_regs_key(const u8* regs) { return u32(regs[5]) | sprite_mode_bits(regs) << 8; }

inline bool walk_still_valid(const sprite_walk& w, const u8* vram, u32 regs_key) {
  return w.regs_key == regs_key && w.vram == vram && w.writes == sprite_copy.writes;
}

void walk_sprite_table(sprite_walk& w, const u8* vram, u32 key, u32 regs_key) {
  const u32 table = key & 0xFFFF;
  const bool h40 = key & 0x10000, il2 = key & 0x20000;
  const u32 max_entries = h40 ? 80 : 64;
  const i32 origin = il2 ? 256 : 128;
  const u32 y_mask = il2 ? 0x3FF : 0x1FF;  // nine bits, ten in interlace mode 2
  const u32 t = il2 ? 4 : 3;
  const vdp_sprite_cache& copy = sprite_copy;
  w.key = key;
  w.regs_key = regs_key;
  w.vram = vram;
  w.writes = copy.writes;
  w.count = 0;
  w.lowest_top = INT32_MAX;
  w.highest_end = INT32_MIN;
  w.placed_offset = w.placed_width = INT32_MIN;
  std::memset(w.at_x0, 0, sizeof w.at_x0);
  u32 link = 0;
  for (;;) {
    const u8* c = copy.entry[link];
    const u8* p = vram + table + 8 * link;  // link < 80: inside the table
    const i32 top = i32((c[0] << 8 | c[1]) & y_mask) - origin;
    const u32 hc = (c[2] & 3) + 1, wc = ((c[2] >> 2) & 3) + 1;
    const u32 attr = u32(p[4] << 8 | p[5]);
    const i32 x = (p[6] << 8 | p[7]) & 0x1FF;
    const bool hflip = attr & 0x800;
    const u32 palette = (attr >> 13) & 3;
    const u32 lines = hc << t;
    w.top[w.count] = i16(top);
    w.end[w.count] = i16(top + i32(lines));
    w.lowest_top = std::min(w.lowest_top, top);
    w.highest_end = std::max(w.highest_end, top + i32(lines));
    sprite_visit& v = w.visit[w.count];
    // Tiles run down each column of the sprite first.
    const u32 first = (hflip ? (wc - 1) * hc : 0) + (attr & 0x7FF);
    const u32 step = hflip ? 0u - hc : hc;
    // Row s of the sprite, shown on line top + s (top + lines - 1 - s when
    // flipped), lies 4 s bytes after row 0.
    const u32 line_step = (attr & 0x1000) ? 4 * u32(top + i32(lines) - 1) : 0u - 4 * u32(top);
    for (u32 k = 0; k < 4; ++k) v.cell_row[k] = ((first + k * step) << (t + 2)) + line_step;
    v.x = i16(x - 128);
    v.cells = u8(wc);
    v.clip = u8(32 - 8 * wc);
    v.pixels = u8(8 * wc);
    v.flags = u8(palette << 4 | PIX_OPAQUE | ((attr & 0x8000) ? PIX_PRIORITY : 0));
    v.bits = u8((hflip ? SPRITE_HFLIP : 0) | ((attr & 0x1000) ? SPRITE_VFLIP : 0) |
                (palette == 3 ? SPRITE_PALETTE3 : 0) | (x == 0 ? SPRITE_AT_X0 : 0));
    v.step = (attr & 0x1000) ? 16 : 0;
    v.start = 0;
    if (x == 0) w.at_x0[w.count / 32] |= 1u << (w.count % 32);
    const u32 next = c[3] & 0x7F;
    // A link past the table's last entry ends the list like a link of 0.
    if (++w.count == max_entries || next == 0 || next >= max_entries) break;
    link = next;
  }
  for (u32 i = w.count; i < SPRITE_VISIT_ROOM; ++i) {
    w.top[i] = INT16_MAX;
    w.end[i] = INT16_MIN;
  }
}

// Bit i set: visit 16 g + i of the walk covers line r.
inline u32 visits_on_line(const sprite_walk& w, u32 g, i16 r) {
  const __m128i rv = _mm_set1_epi16(r);
  const auto covers = [&](u32 i) {
    const __m128i top = _mm_load_si128(reinterpret_cast<const __m128i*>(w.top + i));
    const __m128i end = _mm_load_si128(reinterpret_cast<const __m128i*>(w.end + i));
    return _mm_andnot_si128(_mm_cmpgt_epi16(top, rv), _mm_cmpgt_epi16(end, rv));
  };
  return u32(_mm_movemask_epi8(_mm_packs_epi16(covers(16 * g), covers(16 * g + 8))));
}

// One row of a sprite as the pass draws it: `cells` cells, cell k from the
// pattern row at (cell_row[k] + row_step) mod 64 KiB (row_step is 4 L, or
// -4 L when flipped, on line L); columns [lo, hi) of the row land at
// dst[lo, hi). Opaque pixels carry `flags`; with `operators`, colours 14
// and 15 are held without PIX_OPAQUE. A position already held keeps its
// pixel, and meeting it there collides, whether either pixel is an
// operator or not.
struct sprite_row {
  const u32* cell_row;
  u32 row_step, cells, lo, hi;
  u8 flags;
  bool hflip, operators;
};

// The pattern row of cell k (a multiple of 4 below 64 KiB).
inline u32 sprite_cell_row(const sprite_row& sr, u32 k) { return (sr.cell_row[k] + sr.row_step) & 0xFFFF; }

// Eight pixels of a sprite cell (nibbles with PIX_OPAQUE on the non-zero
// ones, left pixel lowest) into dst[0..7] where `clip` has 0xFF; returns
// non-zero on a collision.
inline u64 draw_sprite_cell(u8* dst, u64 pix, u64 clip, u8 flags, bool operators) {
  constexpr u64 ONES = 0x0101010101010101ull;
  const u64 drawn = pix & clip & (PIX_OPAQUE * ONES);
  if (drawn == 0) return 0;
  u64 held;
  std::memcpy(&held, dst, 8);
  // Every held byte is non-zero in bit 6 (opaque) or bit 5 (an operator's
  // palette 3).
  const u64 taken = (held | held << 1) & (PIX_OPAQUE * ONES);
  const u64 write = drawn & ~taken;
  u64 value = pix | flags * ONES;
  if (operators) value &= ~((((pix & 0x0F * ONES) + 0x02 * ONES) & 0x10 * ONES) << 2);  // colours 14, 15
  held |= value & (write >> 6) * 0xFF;
  std::memcpy(dst, &held, 8);
  return taken & drawn;  // held pixels met
}

// A cell at a time, through the decoded pattern rows.
inline bool draw_sprite_row_scalar(u8* dst, const u8* vram, const sprite_row& sr) {
  u64 collided = 0;
  for (u32 j = 0; j < sr.cells; ++j) {
    const u32 c0 = 8 * j;
    if (c0 + 8 <= sr.lo || c0 >= sr.hi) continue;
    const u32 addr = sprite_cell_row(sr, j);
    if (load32(vram + addr) == 0) continue;
    u64 pix = pattern_row(vram, addr);
    if (sr.hflip) pix = __builtin_bswap64(pix);
    u64 clip = ~0ull;
    if (c0 < sr.lo) clip <<= 8 * (sr.lo - c0);
    if (c0 + 8 > sr.hi) clip &= ~0ull >> 8 * (c0 + 8 - sr.hi);
    collided |= draw_sprite_cell(dst + c0, pix, clip, sr.flags, sr.operators);
  }
  return collided != 0;
}

// 32 bytes of 0xFF, then 32 of 0: the 32 bytes from 32 - k on have 0xFF
// in their first k (k from 0 to 32).
struct sprite_clip_table {
  alignas(32) u8 v[64];
  constexpr sprite_clip_table() : v() {
    for (u32 i = 0; i < 32; ++i) v[i] = 0xFF;
  }
};
constexpr sprite_clip_table SPRITE_CLIP;

// What one pass needs besides the record.
struct sprite_pass_params {
  u32 row;
  i32 width, x_offset;
  i32 per_line;
  bool sh, no_limit;
  bool masking;  // a sprite at X = 0 masks from the line's first sprite on
};

// What a pass found besides its pixels.
struct sprite_pass_result {
  bool collided;
  bool ran_out;  // the pixel budget was used up, or more sprites than the limit met the line
  bool drew;     // some sprite row reached the line's pixels
};

// The sprites of the line in list order, until the list or a limit ends
// the pass, a cell at a time. (Everything is copied into locals first:
// stores into the line may alias anything.)
sprite_pass_result sprite_pass_plain(vdp_state* vdp, const sprite_pass_params& pp) {
  const sprite_walk& w = walk;
  // Every sprite's lines lie below line 1024.
  if (pp.row >= 1024) return {false, false, false};
  const u8* vram = vdp->vram;
  const i16 r = i16(pp.row);
  const i32 width = pp.width, x_offset = pp.x_offset;
  const u32 count = w.count;
  // Without the limits, neither the count nor the budget (at most 80
  // sprites of 32 pixels come off it) ever runs out.
  const i32 per_line = pp.no_limit ? INT32_MAX : pp.per_line;
  i32 budget = pp.no_limit ? INT32_MAX : width;
  // What a row adds to its cells' addresses, unflipped and flipped.
  const u32 row_steps[2] = {4 * u32(r), 0u - 4 * u32(r)};
  const u8 operator_bits = pp.sh ? SPRITE_PALETTE3 : 0;
  bool drew = false;
  i32 on_line = 0;
  bool collided = false;
  bool overflow = false, ran_out = false;
  bool masking = pp.masking;
  for (u32 g = 0; 16 * g < count; ++g) {
    u32 hits = visits_on_line(w, g, r);
    for (; hits != 0; hits &= hits - 1) {
      const sprite_visit& v = w.visit[16 * g + u32(__builtin_ctz(hits))];
      if (++on_line > per_line) {
        overflow = ran_out = true;
        break;
      }
      // Sprite masking: a sprite at X = 0 hides itself and the rest of the
      // line once a sprite at another X came before it on the line (or the
      // line before ran out of pixels or of sprites). The hidden sprites
      // still count towards the line's limit.
      if (v.bits & SPRITE_AT_X0) {
        if (masking) {
          i32 rest = __builtin_popcount(hits & (hits - 1));
          for (u32 later = g + 1; 16 * later < count; ++later) rest += __builtin_popcount(visits_on_line(w, later, r));
          if (rest > per_line - on_line) overflow = ran_out = true;
          break;
        }
      } else {
        masking = true;
      }

      const i32 start = v.x + x_offset;
      const i32 width_px = 8 * v.cells;
      // When the pixel budget runs out inside this sprite, only its cells
      // that still fit are drawn, from its left edge on the screen: the
      // sprite is clipped where the budget ends as it is at the line's end.
      const i32 hi = std::min(budget < width_px ? budget / 8 * 8 : width_px, width - start);
      const i32 lo = std::max(0, -start);
      if (lo < hi) {
        const sprite_row sr{v.cell_row,
                            row_steps[(v.bits & SPRITE_VFLIP) != 0],
                            v.cells,
                            u32(lo),
                            u32(hi),
                            v.flags,
                            (v.bits & SPRITE_HFLIP) != 0,
                            (v.bits & operator_bits) != 0};
        collided |= draw_sprite_row_scalar(sprite_line + start, vram, sr);
        drew = true;
      }
      budget -= width_px;
      if (budget <= 0) {
        overflow = ran_out = true;
        break;
      }
    }
    if (hits != 0) break;  // the pass stopped at a sprite
  }
  if (overflow) vdp->sprite_overflow = 1;
  return {collided, ran_out, drew};
}

// One row of visit `v` with 256-bit vectors: its four pattern rows at the
// cell addresses plus the line's row step (steps[0] unflipped, steps[1]
// flipped, picked by v.step), 32 pixels, drawn where `inside` has 0xFF.
// Marks in `collisions` the drawn pixels that meet held ones.
__attribute__((target("avx2"))) inline void draw_visit_row_avx2(u8* dst, const u8* vram, const sprite_visit& v,
                                                                const __m128i* steps, __m256i inside, bool operators,
                                                                __m256i& collisions) {
  const __m128i step = _mm_load_si128(reinterpret_cast<const __m128i*>(reinterpret_cast<const u8*>(steps) + v.step));
  // The low 16 bits of each sum are the address modulo 64 KiB.
  const __m128i addr = _mm_add_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(v.cell_row)), step);
  __m128i rows = _mm_cvtsi32_si128(int(load32(vram + u32(_mm_extract_epi16(addr, 0)))));
  rows = _mm_insert_epi32(rows, int(load32(vram + u32(_mm_extract_epi16(addr, 2)))), 1);
  rows = _mm_insert_epi32(rows, int(load32(vram + u32(_mm_extract_epi16(addr, 4)))), 2);
  rows = _mm_insert_epi32(rows, int(load32(vram + u32(_mm_extract_epi16(addr, 6)))), 3);
  if (_mm_testz_si128(rows, rows)) return;
  __m256i pix = nibbles32(rows);
  if (v.bits & SPRITE_HFLIP) pix = reverse_cells(pix);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i drawn = _mm256_andnot_si256(_mm256_cmpeq_epi8(pix, zero), inside);
  const __m256i held = load256(dst);
  const __m256i free = _mm256_cmpeq_epi8(held, zero);
  collisions = _mm256_or_si256(collisions, _mm256_andnot_si256(free, drawn));
  __m256i value = _mm256_or_si256(pix, _mm256_set1_epi8(char(v.flags)));
  if (operators)
    value = _mm256_andnot_si256(
        _mm256_and_si256(_mm256_cmpgt_epi8(pix, _mm256_set1_epi8(13)), _mm256_set1_epi8(PIX_OPAQUE)), value);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_blendv_epi8(held, value, _mm256_and_si256(drawn, free)));
}

// The visits' starts and SPRITE_WHOLE for sprite X 128 at output pixel
// `x_offset` on a line of `width` pixels.
inline void place_visits(sprite_walk& w, i32 x_offset, i32 width) {
  if (w.placed_offset == x_offset && w.placed_width == width) return;
  w.placed_offset = x_offset;
  w.placed_width = width;
  for (u32 i = 0; i < w.count; ++i) {
    sprite_visit& v = w.visit[i];
    const i32 start = v.x + x_offset;  // -128 .. 895
    v.start = i16(start);
    const bool whole = start >= 0 && start + 8 * v.cells <= width;
    v.bits = u8((v.bits & ~SPRITE_WHOLE) | (whole ? SPRITE_WHOLE : 0));
  }
}

// Bit i set: visit 32 q + i of the walk covers line r (256-bit compares).
__attribute__((target("avx2"))) inline __m256i visits_covering(const sprite_walk& w, u32 i, __m256i r) {
  const __m256i top = _mm256_load_si256(reinterpret_cast<const __m256i*>(w.top + i));
  const __m256i end = _mm256_load_si256(reinterpret_cast<const __m256i*>(w.end + i));
  return _mm256_andnot_si256(_mm256_cmpgt_epi16(top, r), _mm256_cmpgt_epi16(end, r));
}
__attribute__((target("avx2"))) inline u32 visits_on_line32(const sprite_walk& w, u32 q, __m256i r) {
  // The pack takes 8 words of each half of both in turn: put the halves in order.
  const __m256i packed = _mm256_packs_epi16(visits_covering(w, 32 * q, r), visits_covering(w, 32 * q + 16, r));
  return u32(_mm256_movemask_epi8(_mm256_permute4x64_epi64(packed, 0xD8)));
}

// The pixels of a row clipped by the line's ends or by the budget, as in
// sprite_pass_plain, into `inside`: false when none is left.
__attribute__((target("avx2"), always_inline)) inline bool clipped_row_avx2(const sprite_visit& v, i32 width,
                                                                            i32 budget, __m256i& inside) {
  const i32 start = v.start, width_px = 8 * v.cells;
  const i32 hi = std::min(budget < width_px ? budget / 8 * 8 : width_px, width - start);
  const i32 lo = std::max(0, -start);
  if (lo >= hi) return false;
  inside = _mm256_andnot_si256(load256(SPRITE_CLIP.v + 32 - lo), load256(SPRITE_CLIP.v + 32 - hi));
  return true;
}

// The sprites of the line in list order by the rules of sprite_pass_plain,
// drawn a row at a time with 256-bit vectors: a sprite whose row lies
// wholly on the line and inside the budget (the common case) takes it
// without working out a clip, and without X0 (no sprite at X = 0 on the
// line) there is no masking to look for, nor operators without SH
// (shadow/highlight). Returns whether the line ran out of sprites or of
// pixels.
template <bool X0, bool SH>
__attribute__((target("avx2"), always_inline)) inline bool sprites_of_line_avx2(const sprite_walk& w, const u32* hits,
                                                                                u32 blocks, const u8* vram,
                                                                                const __m128i* steps, i32 width,
                                                                                i32 left, i32 budget, bool masking,
                                                                                __m256i& collisions) {
  for (u32 q = 0; q < blocks; ++q) {
    const sprite_visit* block = w.visit + 32 * q;
    // The block's address and the bit's number as they are, so that the
    // compiler does not fold the block back into the index nor widen the
    // number it counts (h is never 0 here, so TZCNT and BSF agree).
    asm("" : "+r"(block));
    for (u64 h = hits[q]; h != 0; h &= h - 1) {
      u64 i;
      asm("tzcnt %1, %0" : "=r"(i) : "r"(h));
      const sprite_visit& v = block[i];
      if (--left < 0) return true;
      const u8 bits = v.bits;
      if constexpr (X0) {
        // Sprite masking, as in sprite_pass_plain: the line runs out when
        // more sprites follow than it may still take.
        if (bits & SPRITE_AT_X0) {
          if (masking) {
            i32 rest = __builtin_popcountll(h & (h - 1));
            for (u32 later = q + 1; later < blocks; ++later) rest += __builtin_popcount(hits[later]);
            return rest > left;
          }
        } else {
          masking = true;
        }
      }
      const i32 width_px = v.pixels;
      const bool operators = SH && (bits & SPRITE_PALETTE3);
      // A whole row that leaves some of the budget needs no clip and cannot
      // end the line.
      if ((bits & SPRITE_WHOLE) && budget > width_px) [[likely]] {
        draw_visit_row_avx2(sprite_line + v.start, vram, v, steps, load256(SPRITE_CLIP.v + v.clip), operators,
                            collisions);
        budget -= width_px;
        continue;
      }
      __m256i inside;
      if (clipped_row_avx2(v, width, budget, inside))
        draw_visit_row_avx2(sprite_line + v.start, vram, v, steps, inside, operators, collisions);
      budget -= width_px;
      if (budget <= 0) return true;
    }
  }
  return false;
}

// The pass of sprite_pass_plain with 256-bit vectors.
__attribute__((target("avx2"))) sprite_pass_result sprite_pass_avx2(vdp_state* vdp, const sprite_pass_params& pp) {
  if (pp.row >= 1024) return {false, false, false};
  sprite_walk& w = walk;
  place_visits(w, pp.x_offset, pp.width);
  const u32 blocks = (w.count + 31) / 32;
  const __m256i r = _mm256_set1_epi16(i16(pp.row));
  u32 hits[SPRITE_VISIT_ROOM / 32], any = 0, x0 = 0;
  for (u32 q = 0; q < blocks; ++q) {
    hits[q] = visits_on_line32(w, q, r);
    any |= hits[q];
    x0 |= hits[q] & w.at_x0[q];
  }
  // Without the limits, neither the count nor the budget ever runs out.
  const i32 left = pp.no_limit ? INT32_MAX : pp.per_line;  // sprites the line may take
  const i32 budget = pp.no_limit ? INT32_MAX : pp.width;
  const __m128i steps[2] = {_mm_set1_epi32(int(4 * pp.row)), _mm_set1_epi32(int(0u - 4 * pp.row))};
  __m256i collisions = _mm256_setzero_si256();
  bool ran_out;
  if (x0 != 0) {
    ran_out = pp.sh ? sprites_of_line_avx2<true, true>(w, hits, blocks, vdp->vram, steps, pp.width, left, budget,
                                                       pp.masking, collisions)
                    : sprites_of_line_avx2<true, false>(w, hits, blocks, vdp->vram, steps, pp.width, left, budget,
                                                        pp.masking, collisions);
  } else {
    ran_out = pp.sh ? sprites_of_line_avx2<false, true>(w, hits, blocks, vdp->vram, steps, pp.width, left, budget,
                                                        pp.masking, collisions)
                    : sprites_of_line_avx2<false, false>(w, hits, blocks, vdp->vram, steps, pp.width, left, budget,
                                                         pp.masking, collisions);
  }
  if (ran_out) vdp->sprite_overflow = 1;
  // Some sprite met the line: its pixels (if any reached it) are cleared
  // before the next pass.
  return {!_mm256_testz_si256(collisions, collisions), ran_out, any != 0};
}

// What a walk is made from: the table base | H40 << 16 | interlace mode 2
// << 17.
inline u32 sprite_walk_key(const vdp_state* vdp) {
  const bool h40 = h40_mode(vdp->regs);
  const bool il2 = interlace2_mode(vdp->regs);
  return vdp_sprite_table_base(vdp) | u32(h40) << 16 | u32(il2) << 17;
}

// Whether the pass for one scanline ran out of sprite pixels or of sprites
// (more than the line's limit), carried to the next scanline (where a
// sprite at X = 0 then masks from the first sprite on): the scanline of
// the latest pass, whether it ran out, and what
// the scanline before it left. Only consecutive scanlines carry, so a
// frame's first line starts afresh.
struct masking_carry {
  i32 scanline;
  bool ran_out;
  bool before;
};
masking_carry carry{-2, false, false};

inline u32 scanline_of(const u8* regs, u32 row) { return interlace2_mode(regs) ? row >> 1 : row; }

// Starts a pass on `scanline`: whether the scanline before ran out.
inline bool carry_begin(u32 scanline) {
  if (i32(scanline) != carry.scanline) {
    carry.before = i32(scanline) == carry.scanline + 1 && carry.ran_out;
    carry.scanline = i32(scanline);
  }
  return carry.before;
}

// Whether the sprite pass has nothing to do on the row: nothing of the last
// pass to clear, and no sprites found for the line or none of the walk's
// (still valid) on the row.
inline bool sprite_pass_idle(const vdp_state* vdp, u32 row) {
  return sprite_dirty_lo >= sprite_dirty_hi &&
         (!vdp_line_sprites_found() || (walk_still_valid(walk, vdp->vram, sprite_regs_key(vdp->regs)) &&
                                        (i32(row) < walk.lowest_top || i32(row) >= walk.highest_end)));
}

// The sprite pass for W pixels with sprite X 128 at output pixel
// `x_offset`: the line cleared, the walk checked or made again, and the
// pass itself unless no sprites were found for the line or no sprite of the
// walk reaches the row.
template <bool WIDE>
__attribute__((always_inline)) inline void sprites_for_line(vdp_state* vdp, u32 row, u32 width, i32 x_offset) {
  if (width > VDP_LINE_MAX) width = VDP_LINE_MAX;
  if (sprite_dirty_lo < sprite_dirty_hi) {
    std::memset(sprite_line + sprite_dirty_lo, 0, size_t(sprite_dirty_hi - sprite_dirty_lo));
    sprite_dirty_lo = i32(VDP_LINE_MAX);
    sprite_dirty_hi = 0;
  }
  const u8* regs = vdp->regs;
  const bool masking = carry_begin(scanline_of(regs, row));
  carry.ran_out = false;
  if (!vdp_line_sprites_found()) return;
  const bool h40 = h40_mode(regs);
  const u32 regs_key = sprite_regs_key(regs);
  if (!walk_still_valid(walk, vdp->vram, regs_key)) walk_sprite_table(walk, vdp->vram, sprite_walk_key(vdp), regs_key);
  if (i32(row) < walk.lowest_top || i32(row) >= walk.highest_end) return;
  const sprite_pass_params pp{
      row, i32(width), x_offset, h40 ? 20 : 16, shadow_highlight_mode(regs), vdp_no_sprite_limit != 0, masking};
  const sprite_pass_result result = WIDE ? sprite_pass_avx2(vdp, pp) : sprite_pass_plain(vdp, pp);
  if (result.collided) vdp->sprite_collision = 1;
  carry.ran_out = result.ran_out;
  if (result.drew) {
    sprite_dirty_lo = 0;
    sprite_dirty_hi = i32(width);
  }
}

__attribute__((target("avx2"))) void sprites_for_line_avx2(vdp_state* vdp, u32 row, u32 width, i32 x_offset) {
  sprites_for_line<true>(vdp, row, width, x_offset);
}

// Out of line too, so that the pass below only picks one.
__attribute__((noinline)) void sprites_for_line_plain(vdp_state* vdp, u32 row, u32 width, i32 x_offset) {
  sprites_for_line<false>(vdp, row, width, x_offset);
}

}  // namespace

// Out of line, so that profiles show the sprite pass on its own.
__attribute__((noinline)) void vdp_render_sprites(vdp_state* vdp, u32 row, u32 width, i32 x_offset) {
  if (vdp_render_internals.avx2) sprites_for_line_avx2(vdp, row, width, x_offset);
  else sprites_for_line_plain(vdp, row, width, x_offset);
}

const vdp_sprite_buffers& vdp_sprite_line_buffers() {
  static vdp_sprite_buffers b;
  for (u32 n = 0; n < VDP_LINE_MAX; ++n) {
    const u8 s = sprite_line[n];
    const bool opaque = s & PIX_OPAQUE, op = s != 0 && !opaque;
    b.sprite_color[n] = opaque ? s & 0x3F : 0;
    b.sprite_priority[n] = opaque ? s >> 7 : 0;
    b.sprite_opaque[n] = b.sprite_occupied[n] = opaque;
    b.sprite_shadow_op[n] = op && (s & 1);
    b.sprite_highlight_op[n] = op && !(s & 1);
  }
  return b;
}

void vdp_render_sprites_only(vdp_state* vdp, u32 row) {
  if (!display_enabled(vdp->regs)) return;
  const line_geometry g = geometry(vdp);
  vdp_render_sprites(vdp, row, u32(g.width), (g.width - g.base) / 2);
}

namespace {

// Decodes a plane into `out` for output pixels [n0, n1) whose screen x starts
// at x0: with one vertical scroll for the whole line, or per column when
// `column_vsram` is given (VSRAM from plane A's or B's first entry). The
// columns are the plane's own 16-pixel columns where the horizontal scroll
// h puts them, so they start at x = h & 15: the k-th from there takes entry
// 2k, and the part of a column that fine scrolling leaves at the left edge
// takes `partial` (see partial_column_scroll). The margins take the column
// at the screen's nearest edge.
template <bool WIDE>
__attribute__((always_inline)) inline u64 plane_line(u8* out, i32 n0, i32 n1, i32 x0, u32 h, u32 row, u32 v, u32 vm,
                                                     const u16* column_vsram, u32 sm, i32 base, u32 partial,
                                                     const layer_params& lp, const u8* vram, u32 t, layer_queue& q) {
  if (!column_vsram) return layer_span<WIDE>(out, n0, n1, (u32(x0) - h) & lp.hmask, (row + v) & vm, lp, vram, t, q);
  const i32 fine = i32(h & 15);
  u64 any = 0;
  for (i32 n = n0; n < n1;) {
    const i32 x = x0 + (n - n0);
    const i32 c = x < 0 ? 0 : (x >= base ? base - 1 : x);
    const i32 k = c < fine ? -1 : (c - fine) >> 4;  // at most 19 in H40, 15 in H32
    const i32 column_end = fine + 16 * (k + 1);
    const i32 end = column_end >= base ? n1 : std::min(n1, n + (column_end - x));
    const u32 vk = (k < 0 ? partial : column_vsram[2 * k]) & sm;
    any |= layer_span<WIDE>(out, n, end, (u32(x) - h) & lp.hmask, (row + vk) & vm, lp, vram, t, q);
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

inline void hscroll_values(const vdp_state* vdp, u32 v, u32& h_a, u32& h_b) {
  hscroll_from_table(vdp->vram, hscroll_mode(vdp->regs), hscroll_table_base(vdp->regs), vdp_b_diag != 0, v, h_a, h_b);
}

// A line's scroll values taken before its interrupt handlers ran: its
// horizontal scroll and all of VSRAM.
struct scroll_latch {
  const vdp_state* vdp;  // null while nothing is latched
  u32 line;
  u32 h_a, h_b;
  u16 vsram[40];
};
scroll_latch latched;

// The VSRAM line v of `vdp` is drawn with: as latched for it, or the
// current one.
inline const u16* line_vsram(const vdp_state* vdp, u32 v) {
  return latched.vdp == vdp && latched.line == v ? latched.vsram : vdp->vsram;
}

// out[0, n) = index and, when `argb` is given, argb[0, n) = colour, for n
// of at least 32: 32 bytes a store, the last store overlapping the one
// before.
__attribute__((target("avx2"))) inline void fill_vectors(u8* dst, i32 bytes, __m256i v) {
  __m256i* p = reinterpret_cast<__m256i*>(dst);
  i32 i = 0;
  for (; i + 256 <= bytes; i += 256, p += 8)
    for (i32 q = 0; q < 8; ++q) _mm256_storeu_si256(p + q, v);
  for (; i + 32 <= bytes; i += 32) _mm256_storeu_si256(p++, v);
  if (i < bytes) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + bytes - 32), v);
}

__attribute__((target("avx2"))) inline void fill_avx2(u8* out, u32* argb, i32 n, u8 index, u32 colour) {
  fill_vectors(out, n, _mm256_set1_epi8(char(index)));
  if (argb) fill_vectors(reinterpret_cast<u8*>(argb), 4 * n, _mm256_set1_epi32(int(colour)));
}

// Fills out[n0, n1) with one index and, when `argb` is given, its colour;
// WIDE with 256-bit stores from 32 pixels on.
template <bool WIDE>
__attribute__((always_inline)) inline void fill_run(u8* out, u32* argb, const u32* lut, i32 n0, i32 n1, u8 index) {
  if (n0 >= n1) return;
  if constexpr (WIDE) {
    if (n1 - n0 >= 32) {
      fill_avx2(out + n0, argb ? argb + n0 : nullptr, n1 - n0, index, argb ? lut[index] : 0);
      return;
    }
  }
  std::memset(out + n0, index, size_t(n1 - n0));
  if (argb) std::fill(argb + n0, argb + n1, lut[index]);
}

// What a line's drawing takes from the registers and the switches, worked
// out again only when one of them changed: most frames keep them from their
// first line to their last.
struct line_setup {
  // The key: the registers the line reads (the others masked to 0) and the
  // switches it was made with.
  u64 regs_key[3];
  i32 margin, min_width;
  int black_margins, b_diag;
  bool valid;

  line_geometry g;
  i32 inner_end;  // g.pad + g.inner
  u8 backdrop;    // register 7's index
  u8 pad_colour;  // the pads' index
  u8 bare;        // the backdrop as it shows where no layer covers it
  bool display;   // register 1 bit 6
  bool h40, il2, sh, column_scroll, left_blank;
  // One vertical scroll for the line's whole width and no plane-B
  // diagnostic: a line whose plane rows are uniform is one colour.
  bool uniform_lines;
  u32 t;       // 3, or 4 in interlace mode 2
  u32 vm, sm;  // plane row mask, vertical scroll mask
  layer_params plane_a, plane_b, window;
  u32 hscroll_mode, hscroll_table;
  u32 window_v_split;
  bool window_down;
  // The window's interval [wl, wr) of the active area on lines outside its
  // vertical band (on lines inside it, the whole area).
  i32 window_l, window_r;
};
line_setup setup{};

// The registers a line reads (the rest, the DMA registers among them,
// change without changing lines), as a mask over the 24 register bytes
// read as three little-endian words.
constexpr u8 LINE_REGS[] = {0, 1, 2, 3, 4, 7, 11, 12, 13, 16, 17, 18};
struct setup_regs_mask {
  u64 word[3];
  constexpr setup_regs_mask() : word() {
    for (const u8 r : LINE_REGS) word[r / 8] |= u64(0xFF) << (8 * (r % 8));
  }
};
constexpr setup_regs_mask SETUP_REGS_MASK;

inline void setup_regs_key(const u8* regs, u64* key) {
  for (u32 i = 0; i < 3; ++i) {
    u64 w;
    std::memcpy(&w, regs + 8 * i, 8);
    key[i] = w & SETUP_REGS_MASK.word[i];
  }
}

void make_setup(line_setup& s, const vdp_state* vdp, const u64* key) {
  const u8* regs = vdp->regs;
  std::memcpy(s.regs_key, key, sizeof s.regs_key);
  s.margin = vdp_margin;
  s.min_width = vdp_min_width;
  s.black_margins = vdp_black_margins;
  s.b_diag = vdp_b_diag;
  s.valid = true;

  s.g = geometry(vdp);
  s.inner_end = s.g.pad + s.g.inner;
  s.backdrop = backdrop_index(regs);
  s.pad_colour = vdp_black_margins ? VDP_COLOR_BLACK : s.backdrop;
  s.display = display_enabled(regs);
  s.h40 = h40_mode(regs);
  s.il2 = interlace2_mode(regs);
  s.sh = shadow_highlight_mode(regs);
  s.bare = s.sh ? u8(s.backdrop + 64) : s.backdrop;
  s.column_scroll = column_vscroll(regs);
  s.left_blank = left_column_blanked(regs);
  s.t = s.il2 ? 4 : 3;
  s.uniform_lines = !s.column_scroll && !vdp_b_diag;

  const u32 plane_w = plane_cells(plane_width_field(regs));
  const u32 plane_h = plane_cells(plane_height_field(regs));
  const u32 hm = plane_w * 8 - 1;
  s.vm = (plane_h << s.t) - 1;
  s.sm = s.il2 ? 0x7FF : 0x3FF;
  s.plane_a = {plane_a_base(regs), plane_w, hm, s.sh};
  s.plane_b = {plane_b_base(regs), plane_w, hm, s.sh};
  const u32 window_cells = s.h40 ? 64 : 32;
  s.window = {window_base(regs, s.h40), window_cells, window_cells * 8 - 1, s.sh};
  s.hscroll_mode = hscroll_mode(regs);
  s.hscroll_table = hscroll_table_base(regs);

  s.window_v_split = window_v_split(regs);
  s.window_down = window_down(regs);
  const i32 hp = window_h_split(regs), base = s.g.base;
  if (window_right(regs)) {
    s.window_l = hp < base ? hp : base;
    s.window_r = base;
  } else {
    s.window_l = 0;
    s.window_r = hp < base ? hp : base;
  }
}

// The set-up for the record's registers and the switches as they are now.
inline const line_setup& current_setup(const vdp_state* vdp) {
  u64 key[3];
  setup_regs_key(vdp->regs, key);
  if (!setup.valid ||
      ((key[0] ^ setup.regs_key[0]) | (key[1] ^ setup.regs_key[1]) | (key[2] ^ setup.regs_key[2])) != 0 ||
      setup.margin != vdp_margin || setup.min_width != vdp_min_width || setup.black_margins != vdp_black_margins ||
      setup.b_diag != vdp_b_diag)
    make_setup(setup, vdp, key);
  return setup;
}

// Whether the `bytes` bytes at `p` (64, 128 or 256) are one 16-bit word
// repeated. The first 32 bytes decide alone for most rows that are not.
__attribute__((target("avx2"))) inline bool words_repeat_avx2(const u8* p, u32 bytes) {
  const __m256i first = _mm256_set1_epi16(i16(p[0] | p[1] << 8));
  __m256i differ = _mm256_xor_si256(load256(p), first);
  if (!_mm256_testz_si256(differ, differ)) return false;
  for (u32 i = 32; i < bytes; i += 32) differ = _mm256_or_si256(differ, _mm256_xor_si256(load256(p + i), first));
  return _mm256_testz_si256(differ, differ);
}

template <bool WIDE> __attribute__((always_inline)) inline bool words_repeat(const u8* p, u32 bytes) {
  if constexpr (WIDE) return words_repeat_avx2(p, bytes);
  u16 w;
  std::memcpy(&w, p, 2);
  const u64 first = w * 0x0001000100010001ull;
  u64 differ = 0;
  for (u32 i = 0; i < bytes; i += 8) {
    u64 q;
    std::memcpy(&q, p + i, 8);
    differ |= q ^ first;
  }
  return differ == 0;
}

// Whether every pixel plane row py of `lp` can put on a line is the same
// layer pixel, and if so that pixel: every entry of the name-table row is
// the same (a row lies inside VRAM, its address being a multiple of its
// size), and the pattern row it names has one colour.
template <bool WIDE>
__attribute__((always_inline)) inline bool uniform_plane_row(const u8* vram, const layer_params& lp, u32 py, u32 t,
                                                             u8& pixel) {
  const u8* entries = vram + ((lp.table + (py >> t) * lp.width_cells * 2) & 0xFFFF);
  if (!words_repeat<WIDE>(entries, 2 * lp.width_cells)) return false;
  u16 word;
  std::memcpy(&word, entries, 2);
  const u32 row_offset = 4 * (py & ((1u << t) - 1));
  u64 pix;
  if (lp.clear_priority)
    pix = t == 3 ? tile_row_pixels<3, true>(vram, word, row_offset) : tile_row_pixels<4, true>(vram, word, row_offset);
  else
    pix =
        t == 3 ? tile_row_pixels<3, false>(vram, word, row_offset) : tile_row_pixels<4, false>(vram, word, row_offset);
  pixel = u8(pix);
  return pix == (pix & 0xFF) * 0x0101010101010101ull;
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

// The window bug's pixels of the line, copied into layer A once its spans
// are decoded: `count` bytes at `at` from `back` bytes further left.
struct window_bug_copy {
  i32 at, back, count;
};
window_bug_copy window_bug{0, 0, 0};

// The line's layers and their compositing once its sprite pass has run:
// the window on [wl, wr) of the active area; WIDE with 256-bit vectors.
template <bool WIDE>
__attribute__((always_inline)) inline void render_layers_t(vdp_state* vdp, u32 row, u8* out, u32* argb, const u32* lut,
                                                           i32 wl, i32 wr) {
  const line_setup& s = setup;
  const line_geometry& g = s.g;
  const i32 inner_end = s.inner_end;
  const u8* vram = vdp->vram;
  const u32 t = s.t;
  const u32 vm = s.vm, sm = s.sm;
  const u32 v = s.il2 ? row / 2 : row;
  const u16* vsram = line_vsram(vdp, v);

  // Horizontal scroll: as latched for this line before its handlers ran,
  // or the current one.
  u32 h_a, h_b;
  if (latched.vdp == vdp && latched.line == v) {
    h_a = latched.h_a;
    h_b = latched.h_b;
  } else {
    hscroll_from_table(vram, s.hscroll_mode, s.hscroll_table, s.b_diag != 0, v, h_a, h_b);
  }

  // Layer B, then layer A: plane A outside the window interval (WIDE
  // queues their stretches to decode them together).
  layer_job jobs[LAYER_JOBS_MAX];
  layer_queue q{jobs, 0, 0};
  const i32 x0 = -g.m;  // screen x of output pixel g.pad
  const u16* column_a = s.column_scroll ? vsram : nullptr;
  const u16* column_b = s.column_scroll ? vsram + 1 : nullptr;
  const u32 partial = partial_column_scroll(vsram, s.h40);
  u64 drawn = plane_line<WIDE>(layer_b, g.pad, inner_end, x0, h_b, row, vsram[1] & sm, vm, column_b, sm, g.base,
                               partial, s.plane_b, vram, t, q);
  const i32 nwl = g.pad + g.m + wl;
  const i32 nwr = g.pad + g.m + wr;
  if (wl < wr) {
    drawn |= plane_line<WIDE>(layer_a, g.pad, nwl, x0, h_a, row, vsram[0] & sm, vm, column_a, sm, g.base, partial,
                              s.plane_a, vram, t, q);
    drawn |= layer_span<WIDE>(layer_a, nwl, nwr, u32(wl) & s.window.hmask, row & vm, s.window, vram, t, q);
    // The chip's window bug: right of a window on the left, the first
    // h & 15 pixels of a finely scrolled plane A show the window's pixels
    // from that many pixels further left: those the window span has just
    // put there when it is that wide (copied once the spans are decoded).
    const i32 fine = i32(h_a & 15);
    const i32 bug = (wl == 0 && wr < g.base) ? std::min(fine, g.base - wr) : 0;
    if (bug > 0) {
      if (wr - wl >= fine) window_bug = {nwr, fine, bug};
      else
        drawn |=
            layer_span<WIDE>(layer_a, nwr, nwr + bug, u32(wr - fine) & s.window.hmask, row & vm, s.window, vram, t, q);
    }
    drawn |= plane_line<WIDE>(layer_a, nwr + bug, inner_end, wr + bug, h_a, row, vsram[0] & sm, vm, column_a, sm,
                              g.base, partial, s.plane_a, vram, t, q);
  } else {
    drawn |= plane_line<WIDE>(layer_a, g.pad, inner_end, x0, h_a, row, vsram[0] & sm, vm, column_a, sm, g.base, partial,
                              s.plane_a, vram, t, q);
  }

  if constexpr (WIDE) {
    if (s.sh) flush_layer_jobs<true>(q, vram, t);
    else flush_layer_jobs<false>(q, vram, t);
    drawn |= q.drawn;
  }

  // Nothing on the line but the backdrop (every layer pixel transparent and
  // without priority, no sprite pixel inside): a fill, shadowed everywhere
  // under shadow/highlight. The plane-B diagnostic marks columns, so it
  // takes the full path.
  const bool backdrop_only = drawn == 0 && !s.b_diag && (sprite_dirty_hi <= g.pad || sprite_dirty_lo >= inner_end);
  const u32 hm = s.plane_b.hmask;
  const u32 b_first_px = (u32(x0) - h_b) & hm;
  const u8 backdrop = s.backdrop;
  // Pixels before n0 composited (and given their colours) already.
  i32 n0 = g.pad;
  const auto run = [&]<bool SH, bool DIAG>() {
    if (argb) composite<SH, DIAG, true, WIDE>(out, argb, lut, n0, inner_end, backdrop, b_first_px, hm);
    else composite<SH, DIAG, false, WIDE>(out, argb, lut, n0, inner_end, backdrop, b_first_px, hm);
  };
  if (backdrop_only) {
    blanks.count = 0;
    window_bug.count = 0;
    fill_run<WIDE>(out, argb, lut, g.pad, inner_end, s.bare);
    return;
  }
  write_blank_spans();
  if (window_bug.count > 0) {
    // Window pixels, which `drawn` counted already.
    copy_short(layer_a + window_bug.at, layer_a + window_bug.at - window_bug.back, window_bug.count);
    window_bug.count = 0;
  }
  if constexpr (WIDE) {
    if (argb && !s.sh && !s.b_diag) n0 += composite_colours(out, argb, lut, n0, inner_end, backdrop);
  }
  if (n0 < inner_end) {
    if (s.b_diag) {
      if (s.sh) run.template operator()<true, true>();
      else run.template operator()<false, true>();
    } else {
      if (s.sh) run.template operator()<true, false>();
      else run.template operator()<false, false>();
    }
  }
}

// Everything the layers call is folded in (the big loops excepted), so that
// the AVX2 helpers inline too.
__attribute__((target("avx2"), flatten, noinline)) void render_layers_avx2(vdp_state* vdp, u32 row, u8* out, u32* argb,
                                                                           const u32* lut, i32 wl, i32 wr) {
  render_layers_t<true>(vdp, row, out, argb, lut, wl, wr);
}

__attribute__((noinline)) void render_layers_plain(vdp_state* vdp, u32 row, u8* out, u32* argb, const u32* lut, i32 wl,
                                                   i32 wr) {
  render_layers_t<false>(vdp, row, out, argb, lut, wl, wr);
}

// The line into colour indices and, when `argb` is given, into colours
// through `lut` in the same pass; WIDE with 256-bit vectors. Lines of one
// colour are filled here, the others drawn by render_layers_t.
template <bool WIDE>
__attribute__((always_inline)) inline u32 render_line_t(vdp_state* vdp, u32 row, u8* out, u32* argb, const u32* lut) {
  const line_setup& s = current_setup(vdp);
  const line_geometry& g = s.g;
  const i32 inner_end = s.inner_end;

  if (g.width > g.inner) {  // pads on either side (the right one may be the only one)
    fill_run<WIDE>(out, argb, lut, 0, g.pad, s.pad_colour);
    fill_run<WIDE>(out, argb, lut, inner_end, g.width, s.pad_colour);
  }
  if (!s.display) {
    fill_run<WIDE>(out, argb, lut, g.pad, inner_end, s.backdrop);
    return u32(g.width);
  }

  const u8* vram = vdp->vram;
  const u32 t = s.t;
  const u32 vm = s.vm, sm = s.sm;
  const u32 v = s.il2 ? row / 2 : row;
  const u16* vsram = line_vsram(vdp, v);

  // Window region: one interval [wl, wr) of the active area.
  const bool wv = s.window_down ? v >= s.window_v_split : v < s.window_v_split;
  const i32 wl = wv ? 0 : s.window_l;
  const i32 wr = wv ? g.base : s.window_r;

  // Most rows of most frames meet no sprite: the call is skipped then.
  if (sprite_pass_idle(vdp, row)) {
    carry_begin(s.il2 ? row >> 1 : row);
    carry.ran_out = false;
  } else {
    vdp_render_sprites(vdp, row, u32(g.width), g.pad + g.m);
  }

  // A line whose planes are uniform, without sprite pixels and without the
  // window (the quiet lines of most frames: an empty picture, a cleared
  // screen, a plane of one colour) is one colour: no layer is decoded.
  u8 a = 0, b = 0;
  if (s.uniform_lines && wl >= wr && sprite_dirty_lo >= sprite_dirty_hi &&
      uniform_plane_row<WIDE>(vram, s.plane_b, (row + (vsram[1] & sm)) & vm, t, b) &&
      uniform_plane_row<WIDE>(vram, s.plane_a, (row + (vsram[0] & sm)) & vm, t, a)) {
    const u8 colour = s.sh ? composite_pixel<true>(0, a, b, s.backdrop) : composite_pixel<false>(0, a, b, s.backdrop);
    fill_run<WIDE>(out, argb, lut, g.pad, inner_end, colour);
  } else if constexpr (WIDE) {
    render_layers_avx2(vdp, row, out, argb, lut, wl, wr);
  } else {
    render_layers_plain(vdp, row, out, argb, lut, wl, wr);
  }
  // Register 0 bit 5 blanks the line's first 8 pixels to the bare backdrop
  // (games hide the column fine horizontal scrolling leaves); with margins
  // those are the left margin's first 8.
  if (s.left_blank) fill_run<WIDE>(out, argb, lut, g.pad, g.pad + 8, s.bare);
  return u32(g.width);
}

__attribute__((target("avx2"), flatten)) u32 render_line_avx2(vdp_state* vdp, u32 row, u8* out, u32* argb,
                                                              const u32* lut) {
  return render_line_t<true>(vdp, row, out, argb, lut);
}

u32 render_line_plain(vdp_state* vdp, u32 row, u8* out, u32* argb, const u32* lut) {
  return render_line_t<false>(vdp, row, out, argb, lut);
}

u32 render_line(vdp_state* vdp, u32 row, u8* out, u32* argb, const u32* lut) {
  return vdp_render_internals.avx2 ? render_line_avx2(vdp, row, out, argb, lut)
                                   : render_line_plain(vdp, row, out, argb, lut);
}

}  // namespace

u32 vdp_render_line(vdp_state* vdp, u32 row, u8* out) { return render_line(vdp, row, out, nullptr, nullptr); }

u32 vdp_render_line_argb(vdp_state* vdp, u32 row, u8* out, u32* argb, const u32* lut) {
  return render_line(vdp, row, out, argb, lut);
}

void vdp_latch_scroll(const vdp_state* vdp, u32 line) {
  latched.vdp = vdp;
  latched.line = line;
  hscroll_values(vdp, line, latched.h_a, latched.h_b);
  std::memcpy(latched.vsram, vdp->vsram, sizeof latched.vsram);
}

void vdp_release_scroll() { latched.vdp = nullptr; }

void vdp_set_widescreen_margin(i32 pixels) { vdp_margin = pixels; }
void vdp_set_min_output_width(i32 pixels) {
  vdp_min_width = pixels < 0 ? 0 : (pixels > i32(VDP_LINE_MAX) ? i32(VDP_LINE_MAX) : pixels);
}
void vdp_set_black_margins(int flag) { vdp_black_margins = flag ? 1 : 0; }
void vdp_set_plane_b_diag(int flag) { vdp_b_diag = flag; }
void vdp_set_sprite_limit_off(int flag) { vdp_no_sprite_limit = flag ? 1 : 0; }
int vdp_sprite_limit_off() { return vdp_no_sprite_limit; }
void vdp_set_avx2(int flag) { vdp_render_internals.avx2 = flag && __builtin_cpu_supports("avx2") ? 1 : 0; }
