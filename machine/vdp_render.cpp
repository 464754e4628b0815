// The VDP line renderer. Each layer (window, plane A, plane B) is decoded into
// a line of pixels a tile at a time: one name-table entry and one pattern row
// per tile, the pattern rows decoded once and kept until their bytes change;
// the sprite pass fills its own line buffers; then the compositor resolves
// 16 or 32 pixels at once by the priority order and shadow/highlight, and
// can map them to colours in the same pass.
//
// Every VRAM address is taken modulo 64 KiB and the line is at most 512
// pixels, so no register value can reach outside the record or the buffers.
#include "machine/vdp_render.h"

#include <bit>
#include <algorithm>
#include <cstring>
#include <immintrin.h>

#include "machine/vdp.h"

i32 vdp_margin = 0;
i32 vdp_min_width = 0;
int vdp_black_margins = 0;
int vdp_b_diag = 0;
int vdp_no_sprite_limit = 0;
int vdp_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") ? 1 : 0);

vdp_sprite_buffers vdp_sprites;

namespace {

struct line_geometry {
  i32 base;   // active width: 320 (H40) or 256
  i32 m;      // margin per side actually used
  i32 inner;  // base + 2m
  i32 width;  // W
  i32 pad;    // left pad d
};

line_geometry geometry(const vdp_state* vdp) {
  line_geometry g;
  g.base = (vdp->regs[12] & 1) ? 320 : 256;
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
// opaque with priority. Transparent pixels are 0.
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

// Eight pixels of one pattern row, pixel 0 in the lowest byte; opaque pixels
// carry `flags` (palette * 16 | PIX_OPAQUE [| PIX_PRIORITY]), transparent
// ones are 0.
inline u64 decode_row(const u8* vram, u32 addr, bool hflip, u8 flags) {
  if (load32(vram + addr) == 0) return 0;  // blank rows are common: no lookup, no flags
  u64 c = pattern_row(vram, addr);
  if (hflip) c = __builtin_bswap64(c);
  return c | ((c >> 6) & 0x0101010101010101ull) * (flags & ~PIX_OPAQUE);
}

// The pixel flags of a name-table entry by its top three bits (priority,
// palette): palette * 16 | PIX_PRIORITY when set.
struct entry_flag_table {
  u8 v[8];
  constexpr entry_flag_table() : v() {
    for (u32 i = 0; i < 8; ++i) v[i] = u8((i & 3) << 4 | ((i & 4) ? PIX_PRIORITY : 0));
  }
};
constexpr entry_flag_table ENTRY_FLAGS;

// One layer's geometry for a line.
struct layer_params {
  u32 table;        // name-table base
  u32 width_cells;  // row stride of the name table
  u32 hmask;        // horizontal pixel mask
};

// Decodes output pixels [n0, n1) of one layer row py, the first at plane
// column px: one name-table entry and one pattern row per tile touched.
// T is 3 (8-line tiles) or 4 (16-line tiles of interlace mode 2).
template <u32 T>
void layer_span_t(u8* out, i32 n0, i32 n1, u32 px, u32 py, const layer_params& lp, const u8* vram) {
  if (n0 >= n1) return;
  constexpr u32 TILE_MASK = (1u << T) - 1;
  // Tile number times tile size modulo 64 KiB, straight from the entry.
  constexpr u32 TILE_ADDR_MASK = 0x10000u - (4u << T);
  const u32 row_base = lp.table + (py >> T) * lp.width_cells * 2;
  const u32 row_offset = 4 * (py & TILE_MASK);
  const u32 col_mask = lp.hmask >> 3;
  u32 col = px >> 3;
  const auto tile = [&]() {
    u16 word;
    std::memcpy(&word, vram + ((row_base + col * 2) & 0xFFFE), 2);
    const u32 entry = __builtin_bswap16(word);
    const u32 vflip = (entry & 0x1000) ? 4 * TILE_MASK : 0;
    const u32 addr = ((entry << (T + 2)) & TILE_ADDR_MASK) + (row_offset ^ vflip);  // never wraps
    const u8 flags = ENTRY_FLAGS.v[entry >> 13];
    col = (col + 1) & col_mask;
    return decode_row(vram, addr, entry & 0x800, flags);
  };
  // Always 8 bytes a tile, pixel by pixel in memory order: the excess lands
  // in the buffer's slack or is rewritten by the next tile.
  const u32 off = px & 7;
  u64 pix = tile() >> (8 * off);
  std::memcpy(out + n0, &pix, 8);
  for (i32 n = n0 + i32(8 - off); n < n1; n += 8) {
    pix = tile();
    std::memcpy(out + n, &pix, 8);
  }
}

inline void layer_span(u8* out, i32 n0, i32 n1, u32 px, u32 py, const layer_params& lp, const u8* vram, u32 t) {
  if (t == 3)
    layer_span_t<3>(out, n0, n1, px, py, lp, vram);
  else
    layer_span_t<4>(out, n0, n1, px, py, lp, vram);
}

// The sprite pass's pixels packed like layer pixels, for the compositor; an
// operator pixel holds its position with its colour (0x3E highlight, 0x3F
// shadow) and PIX_OPAQUE clear.
u8 sprite_line[VDP_LINE_MAX];
u8 layer_a[VDP_LINE_MAX + 8];
u8 layer_b[VDP_LINE_MAX + 8];

// Which pixel wins, by the two top bits (opaque, priority) of the sprite,
// layer A and layer B pixels: 0 sprite, 1 layer A, 2 plane B, 3 backdrop.
constexpr u8 pick(u32 key) {
  const u32 s = key & 3, a = (key >> 2) & 3, b = (key >> 4) & 3;
  if (s == 3) return 0;
  if (a == 3) return 1;
  if (b == 3) return 2;
  if (s) return 0;
  if (a) return 1;
  if (b) return 2;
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

inline pixels16 load16(const u8* p) {
  pixels16 v;
  std::memcpy(&v, p, 16);
  return v;
}

// The priority order (and shadow/highlight when SH) for sixteen pixels at
// once: returns the number of pixels done (a multiple of 16).
template <bool SH>
i32 composite16(u8* out, i32 n0, i32 n1, u8 backdrop) {
  const vdp_sprite_buffers& sb = vdp_sprites;
  const pixels16 zero = {};
  const pixels16 backdrop16 = zero + static_cast<signed char>(backdrop);
  i32 n = n0;
  for (; n + 16 <= n1; n += 16) {
    const pixels16 s = load16(sprite_line + n), a = load16(layer_a + n), b = load16(layer_b + n);
    // Transparent pixels are 0, and a pixel with priority has bit 7 set.
    const pixels16 s_hi = s < zero, a_hi = a < zero, b_hi = b < zero;
    // Upwards: plane B over the backdrop, layer A over that unless B has
    // priority and A not, the sprite over that unless a layer has priority
    // and the sprite not.
    pixels16 colour = b | (backdrop16 & (b == zero));
    const pixels16 take_a = a_hi | ~((a == zero) | b_hi);
    colour = (a & take_a) | (colour & ~take_a);
    const pixels16 no_hi = ~(s_hi | a_hi | b_hi);
    const pixels16 take_s = s_hi | (no_hi & ((s & PIX_OPAQUE) != zero));
    colour = ((s & take_s) | (colour & ~take_s)) & 0x3F;
    if constexpr (SH) {
      const pixels16 dark = no_hi | (load16(sb.sprite_shadow_op + n) != zero);
      const pixels16 light = load16(sb.sprite_highlight_op + n) != zero;
      colour |= (light & ~dark & static_cast<signed char>(0x80)) | (~light & dark & 0x40);
    }
    std::memcpy(out + n, &colour, 16);
  }
  return n - n0;
}

// The same for thirty-two pixels at once with 256-bit vectors, and the
// colours of each 32 through one gather per eight: for CPUs with AVX2 only
// (`vdp_avx2`).
template <bool SH, bool RGB>
__attribute__((target("avx2"))) i32 composite32(u8* out, u32* argb, const u32* lut, i32 n0, i32 n1,
                                                u8 backdrop) {
  const vdp_sprite_buffers& sb = vdp_sprites;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i backdrop32 = _mm256_set1_epi8(static_cast<char>(backdrop));
  i32 n = n0;
  for (; n + 32 <= n1; n += 32) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sprite_line + n)), a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(layer_a + n)), b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(layer_b + n));
    const __m256i s_hi = _mm256_cmpgt_epi8(zero, s), a_hi = _mm256_cmpgt_epi8(zero, a),
                  b_hi = _mm256_cmpgt_epi8(zero, b);
    const __m256i any_hi = _mm256_or_si256(s_hi, _mm256_or_si256(a_hi, b_hi));
    // As composite16: B over the backdrop, A over that, the sprite on top.
    __m256i colour = _mm256_or_si256(b, _mm256_and_si256(backdrop32, _mm256_cmpeq_epi8(b, zero)));
    const __m256i keep_a = _mm256_andnot_si256(a_hi, _mm256_or_si256(_mm256_cmpeq_epi8(a, zero), b_hi));
    colour = _mm256_blendv_epi8(a, colour, keep_a);
    const __m256i s_clear = _mm256_cmpeq_epi8(_mm256_and_si256(s, _mm256_set1_epi8(PIX_OPAQUE)), zero);
    const __m256i keep_s = _mm256_andnot_si256(s_hi, _mm256_or_si256(s_clear, any_hi));
    colour = _mm256_and_si256(_mm256_blendv_epi8(s, colour, keep_s), _mm256_set1_epi8(0x3F));
    if constexpr (SH) {
      const __m256i dark = _mm256_or_si256(_mm256_cmpeq_epi8(any_hi, zero),
                                           _mm256_xor_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sb.sprite_shadow_op + n)), zero),
                                                            _mm256_set1_epi8(-1)));
      const __m256i plain = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sb.sprite_highlight_op + n)), zero);
      const __m256i add = _mm256_or_si256(
          _mm256_and_si256(_mm256_andnot_si256(_mm256_or_si256(plain, dark), _mm256_set1_epi8(-1)),
                           _mm256_set1_epi8(static_cast<char>(0x80))),
          _mm256_and_si256(_mm256_and_si256(plain, dark), _mm256_set1_epi8(0x40)));
      colour = _mm256_or_si256(colour, add);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), colour);
    if constexpr (RGB) {
      const __m128i lo = _mm256_castsi256_si128(colour), hi = _mm256_extracti128_si256(colour, 1);
      const __m128i quarters[4] = {lo, _mm_srli_si128(lo, 8), hi, _mm_srli_si128(hi, 8)};
      for (u32 q = 0; q < 4; ++q) {
        const __m256i colours = _mm256_i32gather_epi32(reinterpret_cast<const int*>(lut),
                                                       _mm256_cvtepu8_epi32(quarters[q]), 4);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(argb + n + 8 * q), colours);
      }
    }
  }
  return n - n0;
}

// Resolves output pixels [n0, n1) into colour indices in `out` and, when
// RGB, their colours through `lut` into `argb`.
template <bool SH, bool DIAG, bool RGB>
void composite(u8* out, u32* argb, const u32* lut, i32 n0, i32 n1, u8 backdrop, u32 b_first_px, u32 b_hmask) {
  const vdp_sprite_buffers& sb = vdp_sprites;
  i32 n = n0;
  if constexpr (!DIAG) {
    if (vdp_avx2) n += composite32<SH, RGB>(out, argb, lut, n0, n1, backdrop);
    for (i32 end = n + composite16<SH>(out, n, n1, backdrop); n < end; n += 16) {
      if constexpr (RGB) {
        // Colours of the sixteen indices just made, while they are at hand.
        for (i32 i = 0; i < 16; ++i) argb[n + i] = lut[out[n + i]];
      }
    }
  }
  for (; n < n1; ++n) {
    const u32 s = sprite_line[n], a = layer_a[n], b = layer_b[n];
    const u32 key = (s >> 6) | (a >> 6) << 2 | (b >> 6) << 4;
    const u32 candidates = s | a << 8 | b << 16 | u32(backdrop) << 24;
    u8 colour = u8((candidates >> (8 * PICK.v[key])) & 0x3F);
    if constexpr (SH) {
      const bool dark = !((s | a | b) & PIX_PRIORITY) || sb.sprite_shadow_op[n];
      if (sb.sprite_highlight_op[n]) {
        if (!dark) colour = u8(colour + 128);
      } else if (dark) {
        colour = u8(colour + 64);
      }
    }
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

// Replaces the bytes of dst[0..7] selected by `mask` (0xFF per byte) with
// those of `value`.
inline void store_masked(u8* dst, u64 mask, u64 value) {
  u64 old;
  std::memcpy(&old, dst, 8);
  old = (old & ~mask) | (value & mask);
  std::memcpy(dst, &old, 8);
}

}  // namespace

void vdp_render_sprites(vdp_state* vdp, u32 row, u32 width, i32 x_offset) {
  if (width > VDP_LINE_MAX) width = VDP_LINE_MAX;
  vdp_sprite_buffers& sb = vdp_sprites;
  // Clears the whole of the four cleared buffers in one go; past W they are
  // never read.
  static_assert(offsetof(vdp_sprite_buffers, sprite_occupied) ==
                offsetof(vdp_sprite_buffers, sprite_opaque) + 3 * VDP_LINE_MAX);
  std::memset(reinterpret_cast<unsigned char*>(&sb) + offsetof(vdp_sprite_buffers, sprite_opaque), 0,
              4 * VDP_LINE_MAX);
  std::memset(sprite_line, 0, width);

  const u8* vram = vdp->vram;
  const bool h40 = vdp->regs[12] & 1;
  const i32 per_line = h40 ? 20 : 16;
  const u32 max_entries = h40 ? 80 : 64;
  const bool il2 = vdp_is_interlace2(vdp);
  const u32 t = il2 ? 4 : 3;
  const u32 tile_mask = (1u << t) - 1;
  const i32 origin = il2 ? 256 : 128;
  const bool sh = vdp->regs[12] & 0x08;
  const bool no_limit = vdp_no_sprite_limit != 0;
  // H40 ignores register 5 bit 0: its table of 80 entries starts on 1 KiB.
  const u32 table = (u32(vdp->regs[5] & (h40 ? 0x7E : 0xFF)) * 512) & 0xFFFF;
  const i64 r = row;
  const i32 w_pixels = i32(width);
  i32 budget = w_pixels;
  i32 on_line = 0;
  u32 link = 0;

  for (u32 visited = 1;; ++visited) {
    // The table base is a multiple of 512, so an entry's 8 bytes never run
    // across the end of VRAM.
    const u8* p = vram + ((table + 8 * link) & 0xFFFF);
    const i32 y = (p[0] << 8 | p[1]) & 0x3FF;
    const u8 size = p[2];
    const u32 next = p[3] & 0x7F;
    const u32 hc = (size & 3) + 1;
    const i32 top = y - origin;
    const i32 lines = i32(hc << t);

    if (top <= r && r < top + lines) {
      const u16 attr = u16(p[4] << 8 | p[5]);
      const i32 x = (p[6] << 8 | p[7]) & 0x3FF;
      const u32 wc = ((size >> 2) & 3) + 1;
      ++on_line;
      if (on_line > per_line && !no_limit) {
        vdp->sprite_overflow = 1;
        return;
      }
      if (x == 0 && on_line > 1) return;  // sprite masking: hides the rest of the line

      u32 s = u32(r - top);
      if (attr & 0x1000) s = u32(lines - 1) - s;
      const u32 tile_row_index = s >> t;
      const u32 pixel_row = 4 * (s & tile_mask);
      const u32 first_tile = attr & 0x7FF;
      const bool hflip = attr & 0x800;
      const u8 palette = u8((attr >> 13) & 3);
      const u8 priority = (attr & 0x8000) ? 1 : 0;
      const u8 packed_flags = priority ? (PIX_OPAQUE | PIX_PRIORITY) : PIX_OPAQUE;
      const bool operators = sh && palette == 3;
      const i32 start = x - 128 + x_offset;

      // When the pixel budget runs out inside this sprite, only its cells
      // that still fit are drawn, from its left edge on the screen.
      u32 cells = wc;
      if (!no_limit && budget < i32(8 * wc)) cells = u32(budget) / 8;

      // One sprite cell (8 columns) at a time: tiles run down each column of
      // the sprite first.
      for (u32 j = 0; j < cells; ++j) {
        const i32 cell_start = start + i32(8 * j);
        if (cell_start + 8 <= 0 || cell_start >= w_pixels) continue;
        const u32 source_cell = hflip ? wc - 1 - j : j;
        const u32 tile = (source_cell * hc + tile_row_index + first_tile) & 0x7FF;
        const u32 addr = ((tile * (4u << t)) & 0xFFFF) + pixel_row;  // never wraps: a multiple of 32 plus < 64
        const u64 pix = decode_row(vram, addr, hflip, 0) & 0x0F0F0F0F0F0F0F0Full;
        if (pix == 0) continue;
        if (!operators && cell_start >= 0 && cell_start + 8 <= w_pixels) {
          u64 held;
          std::memcpy(&held, sprite_line + cell_start, 8);
          if (held == 0) {
            // Whole cell on the line and nothing drawn under it yet: all
            // eight pixels at once. Pixel values are below 16, so adding 15
            // to each byte carries into bit 4 exactly for the opaque ones.
            const u64 ones = ((pix + 0x0F0F0F0F0F0F0F0Full) >> 4) & 0x0101010101010101ull;
            const u64 mask = ones * 0xFF;
            store_masked(sb.sprite_color + cell_start, mask, pix | (u64(palette) << 4) * 0x0101010101010101ull);
            store_masked(sb.sprite_priority + cell_start, mask, priority ? ones : 0);
            store_masked(sb.sprite_opaque + cell_start, mask, ones);
            store_masked(sb.sprite_occupied + cell_start, mask, ones);
            store_masked(sprite_line + cell_start, mask,
                         pix | u64(u8(palette << 4) | packed_flags) * 0x0101010101010101ull);
            continue;
          }
        }
        for (u32 i = 0; i < 8; ++i) {
          const u8 p = u8(pix >> (8 * i));
          if (p == 0) continue;
          const i32 pos = cell_start + i32(i);
          if (pos < 0 || pos >= w_pixels) continue;
          // The earlier sprite in the list keeps the position, also when its
          // pixel there is an operator; only meeting a drawn pixel collides.
          if (const u8 held = sprite_line[pos]) {
            if (held & PIX_OPAQUE) vdp->sprite_collision = 1;
            continue;
          }
          if (operators && p >= 14) {
            if (p == 14)
              sb.sprite_highlight_op[pos] = 1;
            else
              sb.sprite_shadow_op[pos] = 1;
            sprite_line[pos] = u8(0x30 | p);  // held, not opaque
            continue;
          }
          const u8 colour = u8(palette * 16 + p);
          sb.sprite_occupied[pos] = 1;
          sb.sprite_color[pos] = colour;
          sb.sprite_opaque[pos] = 1;
          sb.sprite_priority[pos] = priority;
          sprite_line[pos] = colour | packed_flags;
        }
      }

      budget -= i32(8 * wc);
      if (budget <= 0 && !no_limit) {
        vdp->sprite_overflow = 1;
        return;
      }
    }
    if (next == 0 || visited >= max_entries) return;
    link = next;
  }
}

void vdp_render_sprites_only(vdp_state* vdp, u32 row) {
  if (!(vdp->regs[1] & 0x40)) return;
  const line_geometry g = geometry(vdp);
  vdp_render_sprites(vdp, row, u32(g.width), (g.width - g.base) / 2);
}

namespace {

// Decodes a plane into `out` for output pixels [n0, n1) whose screen x starts
// at x0: per 16-pixel column when `column_vsram` is given (entry 2k for plane
// A, 2k + 1 for B), else with one vertical scroll for the whole line.
void plane_line(u8* out, i32 n0, i32 n1, i32 x0, u32 h, u32 row, u32 v, u32 vm, const u16* column_vsram,
                u32 sm, i32 base, const layer_params& lp, const u8* vram, u32 t) {
  if (!column_vsram) {
    layer_span(out, n0, n1, (u32(x0) - h) & lp.hmask, (row + v) & vm, lp, vram, t);
    return;
  }
  const u32 last_column = u32(base - 1) >> 4;
  i32 n = n0;
  while (n < n1) {
    const i32 x = x0 + (n - n0);
    const i32 c = x < 0 ? 0 : (x >= base ? base - 1 : x);
    const u32 k = u32(c) >> 4;
    i32 end = k == last_column ? n1 : n + (i32(16 * (k + 1)) - x);
    if (end > n1) end = n1;
    const u32 vk = column_vsram[(2 * k) % 40] & sm;
    layer_span(out, n, end, (u32(x) - h) & lp.hmask, (row + vk) & vm, lp, vram, t);
    n = end;
  }
}


// Fills out[n0, n1) with one index and, when `argb` is given, its colour.
inline void fill_run(u8* out, u32* argb, const u32* lut, i32 n0, i32 n1, u8 index) {
  std::memset(out + n0, index, size_t(n1 - n0));
  if (argb) std::fill(argb + n0, argb + n1, lut[index]);
}

// The line into colour indices and, when `argb` is given, into colours
// through `lut` in the same pass.
u32 render_line(vdp_state* vdp, u32 row, u8* out, u32* argb, const u32* lut) {
  const line_geometry g = geometry(vdp);
  const u8 backdrop = vdp->regs[7] & 0x3F;
  const u8 pad_colour = vdp_black_margins ? VDP_COLOR_BLACK : backdrop;
  const i32 inner_end = g.pad + g.inner;

  fill_run(out, argb, lut, 0, g.pad, pad_colour);
  fill_run(out, argb, lut, inner_end, g.width, pad_colour);
  if (!(vdp->regs[1] & 0x40)) {
    fill_run(out, argb, lut, g.pad, inner_end, backdrop);
    return u32(g.width);
  }

  const u8* vram = vdp->vram;
  const u8* regs = vdp->regs;
  const bool h40 = regs[12] & 1;
  const bool il2 = vdp_is_interlace2(vdp);
  const u32 t = il2 ? 4 : 3;

  // Planes.
  const u32 plane_w = plane_cells(regs[16] & 3);
  const u32 plane_h = plane_cells((regs[16] >> 4) & 3);
  const u32 hm = plane_w * 8 - 1;
  const u32 vm = (plane_h << t) - 1;
  const layer_params plane_a{u32(regs[2] & 0x38) * 1024, plane_w, hm};
  const layer_params plane_b{u32(regs[4] & 0x07) * 8192, plane_w, hm};
  const u32 window_cells = h40 ? 64 : 32;
  // H40 ignores register 3 bit 1 as well: its window table is 4 KiB.
  const layer_params window{u32(regs[3] & (h40 ? 0x3C : 0x3F)) * 1024, window_cells,
                            window_cells * 8 - 1};
  const u32 hscroll_table = (u32(regs[13]) * 1024) & 0xFFFF;
  const u32 v = il2 ? row / 2 : row;

  // Horizontal scroll: whole screen, per 8-line strip, per line, or (mode 1)
  // by the first eight lines' entries repeating down the screen.
  u32 entry = 0;
  switch (regs[11] & 3) {
    case 0: entry = 0; break;
    case 1: entry = v & 7; break;
    case 2: entry = v & ~7u; break;
    default: entry = v; break;
  }
  const u32 h_a = vram_word(vram, hscroll_table + 4 * entry) & 0x3FF;
  const u32 h_b = vram_word(vram, hscroll_table + 4 * (vdp_b_diag ? 0 : entry) + 2) & 0x3FF;

  // Vertical scroll: whole screen or per 16-pixel column.
  const u32 sm = il2 ? 0x7FF : 0x3FF;
  const bool column_scroll = regs[11] & 0x04;

  // Window region: one interval [wl, wr) of the active area.
  const i32 hp = (regs[17] & 0x1F) * 16;
  const u32 vp = (regs[18] & 0x1F) * 8u;
  const bool wv = (regs[18] & 0x80) ? v >= vp : v < vp;
  i32 wl = 0, wr = 0;
  if (wv) {
    wr = g.base;
  } else if (regs[17] & 0x80) {
    wl = hp < g.base ? hp : g.base;
    wr = g.base;
  } else {
    wr = hp < g.base ? hp : g.base;
  }

  vdp_render_sprites(vdp, row, u32(g.width), g.pad + g.m);

  // Layer B, then layer A: plane A outside the window interval.
  const i32 x0 = -g.m;  // screen x of output pixel g.pad
  plane_line(layer_b, g.pad, inner_end, x0, h_b, row, vdp->vsram[1] & sm, vm,
             column_scroll ? vdp->vsram + 1 : nullptr, sm, g.base, plane_b, vram, t);
  const i32 nwl = g.pad + g.m + wl;
  const i32 nwr = g.pad + g.m + wr;
  if (wl < wr) {
    plane_line(layer_a, g.pad, nwl, x0, h_a, row, vdp->vsram[0] & sm, vm,
               column_scroll ? vdp->vsram : nullptr, sm, g.base, plane_a, vram, t);
    layer_span(layer_a, nwl, nwr, u32(wl) & window.hmask, row & vm, window, vram, t);
    plane_line(layer_a, nwr, inner_end, wr, h_a, row, vdp->vsram[0] & sm, vm,
               column_scroll ? vdp->vsram : nullptr, sm, g.base, plane_a, vram, t);
  } else {
    plane_line(layer_a, g.pad, inner_end, x0, h_a, row, vdp->vsram[0] & sm, vm,
               column_scroll ? vdp->vsram : nullptr, sm, g.base, plane_a, vram, t);
  }

  const bool sh = regs[12] & 0x08;
  const u32 b_first_px = (u32(x0) - h_b) & hm;
  const auto run = [&]<bool SH, bool DIAG>() {
    if (argb)
      composite<SH, DIAG, true>(out, argb, lut, g.pad, inner_end, backdrop, b_first_px, hm);
    else
      composite<SH, DIAG, false>(out, argb, lut, g.pad, inner_end, backdrop, b_first_px, hm);
  };
  if (vdp_b_diag) {
    if (sh)
      run.template operator()<true, true>();
    else
      run.template operator()<false, true>();
  } else {
    if (sh)
      run.template operator()<true, false>();
    else
      run.template operator()<false, false>();
  }
  // Register 0 bit 5 blanks the line's first 8 pixels to the backdrop (games
  // hide the column fine horizontal scrolling leaves); with margins those
  // are the left margin's first 8.
  if (regs[0] & 0x20) fill_run(out, argb, lut, g.pad, g.pad + 8, backdrop);
  return u32(g.width);
}

}  // namespace

u32 vdp_render_line(vdp_state* vdp, u32 row, u8* out) { return render_line(vdp, row, out, nullptr, nullptr); }

u32 vdp_render_line_argb(vdp_state* vdp, u32 row, u8* out, u32* argb, const u32* lut) {
  return render_line(vdp, row, out, argb, lut);
}

void vdp_set_widescreen_margin(i32 pixels) { vdp_margin = pixels; }
void vdp_set_min_output_width(i32 pixels) {
  vdp_min_width = pixels < 0 ? 0 : (pixels > i32(VDP_LINE_MAX) ? i32(VDP_LINE_MAX) : pixels);
}
void vdp_set_black_margins(int flag) { vdp_black_margins = flag ? 1 : 0; }
void vdp_set_plane_b_diag(int flag) { vdp_b_diag = flag; }
void vdp_set_sprite_limit_off(int flag) { vdp_no_sprite_limit = flag ? 1 : 0; }
int vdp_sprite_limit_off() { return vdp_no_sprite_limit; }
void vdp_set_avx2(int flag) { vdp_avx2 = flag && __builtin_cpu_supports("avx2") ? 1 : 0; }
