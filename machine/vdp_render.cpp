// The VDP line renderer: turns the VDP record into one output line of colour
// indices, and its colours through a colour table in the same pass. This
// file holds the public entry points and the line itself: the set-up it
// takes from the registers and the switches, kept while they stay the same;
// the pads, a display that is off and a line of one colour, filled; else
// the stages in turn, each in a file of its own over
// machine/vdp_render_internal.h (which lists them): the sprite pass, the
// layers, the compositor.
//
// Every VRAM address is taken modulo 64 KiB and the line is at most 512
// pixels, so no register value can reach outside the record or the buffers.
#include "machine/vdp_render.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "machine/vdp.h"
#include "machine/vdp_render_internal.h"

i32 vdp_margin = 0;
i32 vdp_min_width = 0;
int vdp_black_margins = 0;
int vdp_b_diag = 0;
int vdp_no_sprite_limit = 0;
constinit vdp_render_internal vdp_render_internals;

using namespace vdp_render_detail;

namespace {

// The kernels' width by the CPU, and the sprite pass's start with the
// chip's copy of the sprite table the walk reads, set before any line.
[[maybe_unused]] const bool render_state_ready = [] {
  __builtin_cpu_init();
  vdp_render_internals.avx2 = __builtin_cpu_supports("avx2") ? 1 : 0;
  sprite_state_start(vdp_render_internals.sprites, &vdp_sprite_copy());
  return true;
}();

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
inline const line_setup& current_setup(line_setup& setup, const vdp_state* vdp) {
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
__attribute__((always_inline)) inline bool uniform_plane_row(pattern_row_cache& rows, const u8* vram,
                                                             const layer_params& lp, u32 py, u32 t, u8& pixel) {
  const u8* entries = vram + ((lp.table + (py >> t) * lp.width_cells * 2) & 0xFFFF);
  if (!words_repeat<WIDE>(entries, 2 * lp.width_cells)) return false;
  u16 word;
  std::memcpy(&word, entries, 2);
  const u32 row_offset = 4 * (py & ((1u << t) - 1));
  u64 pix;
  if (lp.clear_priority)
    pix = t == 3 ? tile_row_pixels<3, true>(rows, vram, word, row_offset)
                 : tile_row_pixels<4, true>(rows, vram, word, row_offset);
  else
    pix = t == 3 ? tile_row_pixels<3, false>(rows, vram, word, row_offset)
                 : tile_row_pixels<4, false>(rows, vram, word, row_offset);
  pixel = u8(pix);
  return pix == (pix & 0xFF) * 0x0101010101010101ull;
}

// The line into colour indices and, when `argb` is given, into colours
// through `lut` in the same pass; WIDE with 256-bit vectors. Lines of one
// colour are filled here; the others go through the stages.
template <bool WIDE>
__attribute__((always_inline)) inline u32 render_line_t(vdp_render_internal& rs, vdp_state* vdp, u32 row, u8* out,
                                                        u32* argb, const u32* lut) {
  const line_setup& s = current_setup(rs.setup, vdp);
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
  const u16* vsram = line_vsram(rs.latched, vdp, v);

  // Window region: one interval [wl, wr) of the active area.
  const bool wv = s.window_down ? v >= s.window_v_split : v < s.window_v_split;
  const i32 wl = wv ? 0 : s.window_l;
  const i32 wr = wv ? g.base : s.window_r;

  // Most rows of most frames meet no sprite: the call is skipped then.
  if (sprite_pass_idle(rs.sprites, vdp, row)) {
    carry_begin(rs.sprites.carry, s.il2 ? row >> 1 : row);
    rs.sprites.carry.ran_out = false;
  } else {
    vdp_render_sprites(vdp, row, u32(g.width), g.pad + g.m);
  }

  // A line whose planes are uniform, without sprite pixels and without the
  // window (the quiet lines of most frames: an empty picture, a cleared
  // screen, a plane of one colour) is one colour: no layer is decoded.
  u8 a = 0, b = 0;
  if (s.uniform_lines && wl >= wr && rs.sprites.dirty_lo >= rs.sprites.dirty_hi &&
      uniform_plane_row<WIDE>(rs.pattern_rows, vram, s.plane_b, (row + (vsram[1] & sm)) & vm, t, b) &&
      uniform_plane_row<WIDE>(rs.pattern_rows, vram, s.plane_a, (row + (vsram[0] & sm)) & vm, t, a)) {
    const u8 colour = s.sh ? composite_pixel<true>(0, a, b, s.backdrop) : composite_pixel<false>(0, a, b, s.backdrop);
    fill_run<WIDE>(out, argb, lut, g.pad, inner_end, colour);
  } else {
    line_state& ls = rs.line;
    ls.vdp = vdp;
    ls.row = row;
    ls.wl = wl;
    ls.wr = wr;
    ls.out = out;
    ls.argb = argb;
    ls.lut = lut;
    ls.blanks.count = 0;
    ls.window_bug.count = 0;
    if constexpr (WIDE) render_layers_avx2(rs);
    else render_layers_plain(rs);
  }
  // Register 0 bit 5 blanks the line's first 8 pixels to the bare backdrop
  // (games hide the column fine horizontal scrolling leaves); with margins
  // those are the left margin's first 8.
  if (s.left_blank) fill_run<WIDE>(out, argb, lut, g.pad, g.pad + 8, s.bare);
  return u32(g.width);
}

__attribute__((target("avx2"), flatten)) u32 render_line_avx2(vdp_render_internal& rs, vdp_state* vdp, u32 row, u8* out,
                                                              u32* argb, const u32* lut) {
  return render_line_t<true>(rs, vdp, row, out, argb, lut);
}

u32 render_line_plain(vdp_render_internal& rs, vdp_state* vdp, u32 row, u8* out, u32* argb, const u32* lut) {
  return render_line_t<false>(rs, vdp, row, out, argb, lut);
}

u32 render_line(vdp_state* vdp, u32 row, u8* out, u32* argb, const u32* lut) {
  vdp_render_internal& rs = vdp_render_internals;
  return rs.avx2 ? render_line_avx2(rs, vdp, row, out, argb, lut) : render_line_plain(rs, vdp, row, out, argb, lut);
}

}  // namespace

u32 vdp_render_line(vdp_state* vdp, u32 row, u8* out) { return render_line(vdp, row, out, nullptr, nullptr); }

u32 vdp_render_line_argb(vdp_state* vdp, u32 row, u8* out, u32* argb, const u32* lut) {
  return render_line(vdp, row, out, argb, lut);
}

u32 vdp_output_width(const vdp_state* vdp) { return u32(geometry(vdp).width); }

void vdp_set_widescreen_margin(i32 pixels) { vdp_margin = pixels; }
void vdp_set_min_output_width(i32 pixels) {
  vdp_min_width = pixels < 0 ? 0 : (pixels > i32(VDP_LINE_MAX) ? i32(VDP_LINE_MAX) : pixels);
}
void vdp_set_black_margins(int flag) { vdp_black_margins = flag ? 1 : 0; }
void vdp_set_plane_b_diag(int flag) { vdp_b_diag = flag; }
void vdp_set_sprite_limit_off(int flag) { vdp_no_sprite_limit = flag ? 1 : 0; }
int vdp_sprite_limit_off() { return vdp_no_sprite_limit; }
void vdp_set_avx2(int flag) { vdp_render_internals.avx2 = flag && __builtin_cpu_supports("avx2") ? 1 : 0; }
