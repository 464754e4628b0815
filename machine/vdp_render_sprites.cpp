// The line renderer's sprite pass: finds the line's sprites in the sprite
// table's link walk, kept from line to line while nothing writes into the
// table, and draws each sprite's row into the sprite line in list order,
// with the chip's limits (sprites per line, the pixel budget), sprite
// masking at X = 0, collisions and shadow/highlight operators: a cell at a
// time through the decoded pattern rows, or with AVX2 a row of up to 32
// pixels at a time. The flags it sets are the record's sprite overflow and
// collision.
#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "machine/vdp_render_internal.h"

namespace vdp_render_detail {
namespace {

// 32 pixel nibbles, left pixel first, from four pattern rows (16 bytes).
__attribute__((target("avx2"))) inline __m256i nibbles32(__m128i rows) {
  const __m256i w = _mm256_cvtepu8_epi16(rows);
  return _mm256_or_si256(_mm256_srli_epi16(w, 4), _mm256_and_si256(_mm256_slli_epi16(w, 8), _mm256_set1_epi16(0x0F00)));
}

void walk_sprite_table(sprite_state& ss, const u8* vram, u32 key, u32 regs_key) {
  sprite_walk& w = ss.walk;
  const u32 table = key & 0xFFFF;
  const bool h40 = key & 0x10000, il2 = key & 0x20000;
  const u32 max_entries = h40 ? 80 : 64;
  const i32 origin = il2 ? 256 : 128;
  const u32 y_mask = il2 ? 0x3FF : 0x1FF;  // nine bits, ten in interlace mode 2
  const u32 t = il2 ? 4 : 3;
  const vdp_sprite_cache& copy = *ss.copy;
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
inline bool draw_sprite_row_scalar(pattern_row_cache& rows, u8* dst, const u8* vram, const sprite_row& sr) {
  u64 collided = 0;
  for (u32 j = 0; j < sr.cells; ++j) {
    const u32 c0 = 8 * j;
    if (c0 + 8 <= sr.lo || c0 >= sr.hi) continue;
    const u32 addr = sprite_cell_row(sr, j);
    if (load32(vram + addr) == 0) continue;
    u64 pix = pattern_row(rows, vram, addr);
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
sprite_pass_result sprite_pass_plain(vdp_render_internal& rs, vdp_state* vdp, const sprite_pass_params& pp) {
  const sprite_walk& w = rs.sprites.walk;
  pattern_row_cache& rows = rs.pattern_rows;
  u8* const line = sprite_line(rs);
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
        collided |= draw_sprite_row_scalar(rows, line + start, vram, sr);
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
__attribute__((target("avx2"), always_inline)) inline bool sprites_of_line_avx2(u8* line, const sprite_walk& w,
                                                                                const u32* hits, u32 blocks,
                                                                                const u8* vram, const __m128i* steps,
                                                                                i32 width, i32 left, i32 budget,
                                                                                bool masking, __m256i& collisions) {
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
        draw_visit_row_avx2(line + v.start, vram, v, steps, load256(SPRITE_CLIP.v + v.clip), operators, collisions);
        budget -= width_px;
        continue;
      }
      __m256i inside;
      if (clipped_row_avx2(v, width, budget, inside))
        draw_visit_row_avx2(line + v.start, vram, v, steps, inside, operators, collisions);
      budget -= width_px;
      if (budget <= 0) return true;
    }
  }
  return false;
}

// The pass of sprite_pass_plain with 256-bit vectors.
__attribute__((target("avx2"))) sprite_pass_result sprite_pass_avx2(vdp_render_internal& rs, vdp_state* vdp,
                                                                    const sprite_pass_params& pp) {
  if (pp.row >= 1024) return {false, false, false};
  sprite_walk& w = rs.sprites.walk;
  u8* const line = sprite_line(rs);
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
    ran_out = pp.sh ? sprites_of_line_avx2<true, true>(line, w, hits, blocks, vdp->vram, steps, pp.width, left, budget,
                                                       pp.masking, collisions)
                    : sprites_of_line_avx2<true, false>(line, w, hits, blocks, vdp->vram, steps, pp.width, left, budget,
                                                        pp.masking, collisions);
  } else {
    ran_out = pp.sh ? sprites_of_line_avx2<false, true>(line, w, hits, blocks, vdp->vram, steps, pp.width, left, budget,
                                                        pp.masking, collisions)
                    : sprites_of_line_avx2<false, false>(line, w, hits, blocks, vdp->vram, steps, pp.width, left,
                                                         budget, pp.masking, collisions);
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

// The sprite pass for W pixels with sprite X 128 at output pixel
// `x_offset`: the line cleared, the walk checked or made again, and the
// pass itself unless no sprites were found for the line or no sprite of the
// walk reaches the row.
template <bool WIDE>
__attribute__((always_inline)) inline void sprites_for_line(vdp_render_internal& rs, vdp_state* vdp, u32 row, u32 width,
                                                            i32 x_offset) {
  sprite_state& ss = rs.sprites;
  if (width > VDP_LINE_MAX) width = VDP_LINE_MAX;
  if (ss.dirty_lo < ss.dirty_hi) {
    std::memset(sprite_line(rs) + ss.dirty_lo, 0, size_t(ss.dirty_hi - ss.dirty_lo));
    ss.dirty_lo = i32(VDP_LINE_MAX);
    ss.dirty_hi = 0;
  }
  const u8* regs = vdp->regs;
  const bool masking = carry_begin(ss.carry, scanline_of(regs, row));
  ss.carry.ran_out = false;
  if (!vdp_line_sprites_found()) return;
  const bool h40 = h40_mode(regs);
  const u32 regs_key = sprite_regs_key(regs);
  if (!walk_still_valid(ss, vdp->vram, regs_key)) walk_sprite_table(ss, vdp->vram, sprite_walk_key(vdp), regs_key);
  if (i32(row) < ss.walk.lowest_top || i32(row) >= ss.walk.highest_end) return;
  const sprite_pass_params pp{
      row, i32(width), x_offset, h40 ? 20 : 16, shadow_highlight_mode(regs), vdp_no_sprite_limit != 0, masking};
  const sprite_pass_result result = WIDE ? sprite_pass_avx2(rs, vdp, pp) : sprite_pass_plain(rs, vdp, pp);
  if (result.collided) vdp->sprite_collision = 1;
  ss.carry.ran_out = result.ran_out;
  if (result.drew) {
    ss.dirty_lo = 0;
    ss.dirty_hi = i32(width);
  }
}

__attribute__((target("avx2"))) void sprites_for_line_avx2(vdp_render_internal& rs, vdp_state* vdp, u32 row, u32 width,
                                                           i32 x_offset) {
  sprites_for_line<true>(rs, vdp, row, width, x_offset);
}

// Out of line too, so that the pass below only picks one.
__attribute__((noinline)) void sprites_for_line_plain(vdp_render_internal& rs, vdp_state* vdp, u32 row, u32 width,
                                                      i32 x_offset) {
  sprites_for_line<false>(rs, vdp, row, width, x_offset);
}

}  // namespace
}  // namespace vdp_render_detail

using namespace vdp_render_detail;

// Out of line, so that profiles show the sprite pass on its own.
__attribute__((noinline)) void vdp_render_sprites(vdp_state* vdp, u32 row, u32 width, i32 x_offset) {
  vdp_render_internal& rs = vdp_render_internals;
  if (rs.avx2) sprites_for_line_avx2(rs, vdp, row, width, x_offset);
  else sprites_for_line_plain(rs, vdp, row, width, x_offset);
}

const vdp_sprite_buffers& vdp_sprite_line_buffers() {
  static vdp_sprite_buffers b;
  const u8* const line = sprite_line(vdp_render_internals);
  for (u32 n = 0; n < VDP_LINE_MAX; ++n) {
    const u8 s = line[n];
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
