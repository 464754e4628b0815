// The line renderer against a plain pixel-by-pixel reference written from the
// renderer's rules, over many random VDP states: registers, video memory,
// sprite tables and switches in every mode. The fast renderer works a tile
// row at a time and eight pixels at once; its output, its sprite buffers and
// the sprite flags must equal the reference's exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "machine/vdp.h"
#include "machine/vdp_render.h"
#include "machine/vdp_render_internal.h"

namespace {

// ---- Reference --------------------------------------------------------------

struct ref_switches {
  i32 margin, min_width;
  int black, b_diag, no_limit;
};

struct ref_sprite_line {
  u8 color[512], opaque[512], priority[512], shadow[512], highlight[512], occupied[512];
  u8 op_priority[512];  // priority of the sprite of an operator pixel
};

u16 word_at(const vdp_state* v, u32 a) { return u16(v->vram[a & 0xFFFF] << 8 | v->vram[(a + 1) & 0xFFFF]); }

u32 cells(u32 field) { return field == 1 ? 64 : field == 3 ? 128 : 32; }

bool interlace2(const vdp_state* v) { return (v->regs[12] & 6) == 6; }

struct ref_geometry {
  i32 base, m, inner, width, pad;
};

ref_geometry geometry(const vdp_state* v, const ref_switches& sw) {
  ref_geometry g;
  g.base = (v->regs[12] & 1) ? 320 : 256;
  g.m = sw.margin;
  if (g.m < 0) g.m = 0;
  if (g.m > (512 - g.base) / 2) g.m = (512 - g.base) / 2;
  g.inner = g.base + 2 * g.m;
  g.width = g.inner > sw.min_width ? g.inner : sw.min_width;
  g.pad = (g.width - g.inner) / 2;
  return g;
}

// One pixel of a name-table layer: colour, opaque, opaque with priority,
// and its tile's priority whether the pixel is opaque or not.
struct layer_pixel {
  u8 colour;
  bool opaque, priority, tile_priority;
};

layer_pixel layer_at(const vdp_state* v, u32 table, u32 width_cells, u32 px, u32 py, u32 t) {
  const u16 e = word_at(v, table + ((py >> t) * width_cells + (px >> 3)) * 2);
  const u32 mask = (1u << t) - 1;
  u32 tx = px & 7, ty = py & mask;
  if (e & 0x800) tx = 7 - tx;
  if (e & 0x1000) ty = mask - ty;
  const u8 byte = v->vram[((e & 0x7FFu) * (4u << t) + (tx >> 1) + 4 * ty) & 0xFFFF];
  const u8 p = (tx & 1) ? byte & 15 : byte >> 4;
  return {u8(((e >> 13) & 3) * 16 + p), p != 0, p != 0 && (e & 0x8000), (e & 0x8000) != 0};
}

// Whether the pass of the scanline before the current one ran out of
// sprite pixels or of sprites (only consecutive scanlines carry).
struct ref_carry {
  i32 scanline = -2;
  bool ran_out = false, before = false;
};
ref_carry g_carry;

void ref_sprites(vdp_state* v, u32 r, i32 W, i32 o, const ref_switches& sw, ref_sprite_line& S) {
  for (i32 n = 0; n < W; ++n) S.opaque[n] = S.shadow[n] = S.highlight[n] = S.occupied[n] = 0;
  const i32 scanline = i32(interlace2(v) ? r / 2 : r);
  if (scanline != g_carry.scanline) {
    g_carry.before = scanline == g_carry.scanline + 1 && g_carry.ran_out;
    g_carry.scanline = scanline;
  }
  g_carry.ran_out = false;
  if (!vdp_line_sprites_found()) return;  // the display was off while they were looked for
  const bool h40 = v->regs[12] & 1;
  const i32 per_line = h40 ? 20 : 16;
  const u32 max_entries = h40 ? 80 : 64;
  const u32 t = interlace2(v) ? 4 : 3;
  const i32 origin = interlace2(v) ? 256 : 128;
  const u32 y_mask = interlace2(v) ? 0x3FF : 0x1FF;
  i32 budget = W;
  const u32 base = ((v->regs[5] & (h40 ? 0x7E : 0xFF)) * 512u) % 65536;
  const bool sh = v->regs[12] & 8;
  const vdp_sprite_cache& copy = vdp_sprite_copy();
  bool masking = g_carry.before, masked = false;
  i32 count = 0;
  u32 link = 0;
  for (u32 visited = 0;;) {
    // Y, size and link from the chip's copy of the table, X and the
    // attribute from VRAM.
    const u8* c = copy.entry[link];
    const u32 a = base + 8 * link;
    const i32 y = (c[0] << 8 | c[1]) & i32(y_mask);
    const u8 size = c[2];
    const u32 next = c[3] & 0x7F;
    const u16 attr = word_at(v, a + 4);
    const i32 x = word_at(v, a + 6) & 0x1FF;
    const i32 h = (size & 3) + 1, w = ((size >> 2) & 3) + 1;
    const i32 top = y - origin, lines = h << t;
    const i32 row = i32(r);
    if (top <= row && row < top + lines) {
      if (++count > per_line && !sw.no_limit) {
        v->sprite_overflow = 1;
        g_carry.ran_out = true;  // out of sprites: the next line masks as after running out of pixels
        return;
      }
      // A sprite at X = 0 hides itself and the rest of the line, which
      // still count towards the limit.
      if (x == 0 && masking) masked = true;
      if (!masked) {
        if (x != 0) masking = true;
        const i32 s = (attr & 0x1000) ? top + lines - 1 - row : row - top;
        const u32 palette = (attr >> 13) & 3;
        // A budget running out inside the sprite keeps its whole cells that
        // fit, from the left.
        const i32 drawn = (sw.no_limit || budget >= 8 * w) ? 8 * w : budget / 8 * 8;
        for (i32 c = 0; c < drawn; ++c) {
          const i32 pos = x - 128 + o + c;
          if (pos < 0 || pos >= W) continue;
          const i32 cc = (attr & 0x800) ? 8 * w - 1 - c : c;
          const u32 tile = (u32((cc >> 3) * h + (s >> t)) + (attr & 0x7FFu)) & 0x7FF;
          const u8 byte = v->vram[(tile * (4u << t) + u32((cc & 7) >> 1) + 4u * u32(s & ((1 << t) - 1))) & 0xFFFF];
          const u8 p = (cc & 1) ? byte & 15 : byte >> 4;
          if (p == 0) continue;
          // An earlier pixel holds the position, an operator's as well; the
          // two collide.
          if (S.occupied[pos] || S.shadow[pos] || S.highlight[pos]) {
            v->sprite_collision = 1;
            continue;
          }
          if (sh && palette == 3 && (p == 14 || p == 15)) {
            (p == 14 ? S.highlight : S.shadow)[pos] = 1;
            S.op_priority[pos] = (attr & 0x8000) ? 1 : 0;
            continue;
          }
          S.occupied[pos] = 1;
          S.color[pos] = u8(palette * 16 + p);
          S.opaque[pos] = 1;
          S.priority[pos] = (attr & 0x8000) ? 1 : 0;
        }
        budget -= 8 * w;
        if (budget <= 0 && !sw.no_limit) {
          v->sprite_overflow = 1;
          g_carry.ran_out = true;
          return;
        }
      }
    }
    // A link past the table's last entry ends the list.
    if (next == 0 || ++visited == max_entries || next >= max_entries) return;
    link = next;
  }
}

// The vertical scroll of a plane's column at screen x (x clamped to the
// screen): the plane's 16-pixel columns start at x = h & 15, the k-th takes
// entry 2k + plane, the part left of the first takes entry 39 (plane B's
// last column) for both planes in H40 and none in H32.
u32 ref_column_scroll(const vdp_state* v, i32 x, i32 base, u32 h, u32 plane, u32 sm) {
  const i32 c = x < 0 ? 0 : x > base - 1 ? base - 1 : x;
  const i32 f = i32(h & 15);
  if (c < f) return (v->regs[12] & 1) ? v->vsram[39] & sm : 0;
  return v->vsram[2 * u32((c - f) / 16) + plane] & sm;
}

u32 ref_line(vdp_state* v, u32 r, u8* out, const ref_switches& sw, ref_sprite_line& S) {
  const ref_geometry g = geometry(v, sw);
  const u8* regs = v->regs;
  const u8 backdrop = regs[7] & 0x3F;
  const u8 pad = sw.black ? 192 : backdrop;
  for (i32 n = 0; n < g.width; ++n) out[n] = (n >= g.pad && n < g.pad + g.inner) ? backdrop : pad;
  if (!(regs[1] & 0x40)) return u32(g.width);

  const bool h40 = regs[12] & 1, il2 = interlace2(v);
  const u32 t = il2 ? 4 : 3;
  const u32 pw = cells(regs[16] & 3), ph = cells((regs[16] >> 4) & 3);
  const u32 hm = pw * 8 - 1, vm = (ph << t) - 1;
  const u32 base_a = (regs[2] & 0x38) * 1024u, base_b = (regs[4] & 7) * 8192u;
  const u32 base_w = (regs[3] & (h40 ? 0x3C : 0x3F)) * 1024u;
  const u32 ww = h40 ? 64 : 32;
  const u32 hs = (regs[13] * 1024u) % 65536;
  const u32 vline = il2 ? r / 2 : r;
  const u32 mode = regs[11] & 3;
  const u32 e = mode == 0 ? 0 : mode == 1 ? (vline & 7) : mode == 2 ? (vline & ~7u) : vline;
  const u32 hA = word_at(v, hs + 4 * e) & 0x3FF;
  const u32 hB = word_at(v, hs + 4 * (sw.b_diag ? 0 : e) + 2) & 0x3FF;
  const u32 sm = il2 ? 0x7FF : 0x3FF;
  u32 vA = v->vsram[0] & sm, vB = v->vsram[1] & sm;
  const i32 hp = (regs[17] & 0x1F) * 16;
  const u32 vp = (regs[18] & 0x1F) * 8u;
  const bool wv = (regs[18] & 0x80) ? vline >= vp : vline < vp;

  ref_sprites(v, r, g.width, g.pad + g.m, sw, S);

  for (i32 n = g.pad; n < g.pad + g.inner; ++n) {
    const i32 x = n - g.pad - g.m;
    if (regs[11] & 4) {
      vA = ref_column_scroll(v, x, g.base, hA, 0, sm);
      vB = ref_column_scroll(v, x, g.base, hB, 1, sm);
    }
    const bool wh = (regs[17] & 0x80) ? x >= hp : x < hp;
    // The window bug: right of a window on the left, plane A's first
    // hA & 15 pixels show the window's pixels from that far left.
    const i32 fine = i32(hA & 15);
    const bool bug = !wv && !(regs[17] & 0x80) && hp > 0 && x >= hp && x < hp + fine && x < g.base;
    layer_pixel A;
    if (x >= 0 && x < g.base && (wh || wv)) A = layer_at(v, base_w, ww, u32(x) & (ww * 8 - 1), r & vm, t);
    else if (bug) A = layer_at(v, base_w, ww, u32(x - fine) & (ww * 8 - 1), r & vm, t);
    else A = layer_at(v, base_a, pw, (u32(x) - hA) & hm, (r + vA) & vm, t);
    const u32 bpx = (u32(x) - hB) & hm;
    const layer_pixel B = layer_at(v, base_b, pw, bpx, (r + vB) & vm, t);
    const bool s_op = S.opaque[n], s_pr = s_op && S.priority[n];
    u32 colour;
    const bool from_sprite = s_pr || (s_op && !A.priority && !B.priority);
    if (s_pr) colour = S.color[n];
    else if (A.priority) colour = A.colour;
    else if (B.priority) colour = B.colour;
    else if (s_op) colour = S.color[n];
    else if (A.opaque) colour = A.colour;
    else if (B.opaque) colour = B.colour;
    else colour = backdrop;
    if ((regs[12] & 8) && colour < 64) {
      // A low-priority operator does nothing behind an opaque high-priority
      // plane pixel.
      const bool op_on = S.op_priority[n] || !(A.priority || B.priority);
      // A high-priority plane tile keeps normal intensity also where its
      // pixel is transparent; a shown sprite pixel of colour 14 is never
      // dark.
      const bool dark = (!(s_pr || A.tile_priority || B.tile_priority) || (S.shadow[n] && op_on)) &&
                        !(from_sprite && (colour & 15) == 14);
      if (S.highlight[n] && op_on) {
        if (!dark) colour += 128;
      } else if (dark) {
        colour += 64;
      }
    }
    if (sw.b_diag && colour <= 192 && bpx == 0) colour = 64 + (colour & 0x3F);
    // Left column blank: the backdrop as no layer covers it, shadowed under
    // shadow/highlight.
    if ((regs[0] & 0x20) && n < g.pad + 8) colour = (regs[12] & 8) ? backdrop + 64 : backdrop;
    out[n] = u8(colour);
  }
  return u32(g.width);
}

// ---- Random states ----------------------------------------------------------

struct rng {
  u64 s;
  u32 next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return u32(s >> 33);
  }
  u32 below(u32 n) { return next() % n; }
  bool chance(u32 percent) { return below(100) < percent; }
};

// Pattern nibbles: half of them transparent, colours 14 and 15 common so
// that palette-3 sprites often carry shadow/highlight operators.
u8 nibble(rng& g) {
  const u32 k = g.below(16);
  return k < 8 ? 0 : k < 10 ? u8(14 + (k & 1)) : u8(1 + g.below(15));
}

void random_vram(vdp_state* v, rng& g) {
  for (u32 a = 0; a < 65536; ++a) v->vram[a] = u8(nibble(g) << 4 | nibble(g));
}

void put16(vdp_state* v, u32 a, u16 w) {
  v->vram[a & 0xFFFF] = u8(w >> 8);
  v->vram[(a + 1) & 0xFFFF] = u8(w);
}

// Registers, VSRAM, a hscroll table, name tables of repeated or random
// entries, and a sprite table whose sprites cross `row`.
void random_state(vdp_state* v, rng& g, u32& row) {
  u8* regs = v->regs;
  for (u32 i = 0; i < 24; ++i) regs[i] = u8(g.next());
  regs[1] = u8((g.chance(92) ? 0x40 : 0) | (g.next() & 0xBF));
  if (g.chance(50)) regs[12] &= ~0x06;  // interlace mode 2 in about a quarter of the states
  if (g.chance(40)) regs[11] &= 3;      // full-screen vertical scroll more often
  if (g.chance(50)) regs[12] &= ~0x08;  // shadow/highlight in about half
  if (g.chance(50)) regs[17] &= 0x80 | g.below(24);
  if (g.chance(50)) regs[18] &= 0x80 | g.below(31);
  if (g.chance(30)) regs[17] = regs[18] = 0;  // no window
  for (u16& w : v->vsram) w = u16(g.chance(30) ? g.below(16) : g.next() & 0x3FF);

  const bool il2 = interlace2(v), h40 = regs[12] & 1;
  row = g.chance(95) ? g.below(il2 ? 480 : 240) : g.below(1024);
  const u32 vline = il2 ? row / 2 : row;

  // The horizontal scroll entries this line can use.
  const u32 hs = regs[13] * 1024u;
  for (u32 e : {0u, vline & 7, vline & ~7u, vline}) {
    put16(v, hs + 4 * e, u16(g.next()));
    put16(v, hs + 4 * e + 2, u16(g.chance(20) ? 0 : g.next()));
  }

  // Some name tables with runs of one entry, so that cached tiles repeat;
  // some naming one blank tile everywhere (with any flags), with sprites
  // mostly off the row, so that lines show nothing but the backdrop.
  const u32 tables[] = {(regs[2] & 0x38) * 1024u, (regs[4] & 7) * 8192u, (regs[3] & (h40 ? 0x3C : 0x3F)) * 1024u};
  const bool blank = g.chance(15);
  if (blank) {
    const u32 tile = g.below(2048);
    std::memset(v->vram + (tile * 32 & 0xFFFF), 0, 32);
    std::memset(v->vram + (tile * 64 & 0xFFFF), 0, 64);  // its interlace-mode-2 size
    const u32 flags = g.chance(50) ? 0x7800 : 0xF800;    // without priority, shadow/highlight darkens them
    const bool one_entry = g.chance(50);
    for (u32 base : tables) {
      u16 e = u16((g.next() & flags) | tile);
      for (u32 i = 0; i < 8192; i += 2) {
        if (!one_entry) e = u16((g.next() & flags) | tile);
        put16(v, base + i, e);
      }
    }
  } else if (g.chance(50)) {
    for (u32 base : tables) {
      u16 e = u16(g.next());
      for (u32 i = 0; i < 4096; i += 2) {
        if (g.chance(15)) e = u16(g.next());
        put16(v, base + i, e);
      }
    }
  }

  // Sprite table: a chain (sometimes with random links, sometimes closed
  // into a loop) of sprites mostly crossing the row, some with X = 0.
  const u32 base = (regs[5] & (h40 ? 0x7E : 0xFF)) * 512u;
  const u32 count = 1 + g.below(g.chance(50) ? 24 : 90);
  const bool loop = g.chance(15);
  const u32 off_line = loop ? 90 : 10;  // percentage of sprites placed anywhere
  const u32 t = il2 ? 4 : 3;
  const i32 origin = il2 ? 256 : 128;
  for (u32 i = 0; i < count && i < 128; ++i) {
    const u32 a = base + 8 * i;
    const u32 h = g.below(4), w = g.below(4);
    i32 y = i32(row) + origin - i32(g.below(((h + 1) << t) + 4));
    if (g.chance(off_line)) y = i32(g.next());
    if (blank && g.chance(60)) y = i32(row) + origin + 70;
    const u32 last = loop ? g.below(count) : 0;
    const u32 link = (i + 1 == count) ? last : g.chance(90) ? i + 1 : g.below(g.chance(70) ? 80 : 128);
    u32 x = g.chance(5) ? 0 : 128 - 40 + g.below(440);
    if (g.chance(5)) x = g.next();
    if (g.chance(3)) x = 0x200;    // X 0 by its nine bits
    if (g.chance(10)) y ^= 0x200;  // a tenth bit, which only interlace mode 2 reads
    put16(v, a, u16(y));
    v->vram[(a + 2) & 0xFFFF] = u8(g.next() & 0xF0) | u8(w << 2 | h);
    v->vram[(a + 3) & 0xFFFF] = u8(g.next() & 0x80) | u8(link);
    put16(v, a + 4, u16(g.next()));
    put16(v, a + 6, u16(x | (g.next() & 0xFC00)));
  }

  // Sometimes few palettes (and no shadow/highlight): plane A and the
  // window in one, plane B and the backdrop in another, the sprites in a
  // third, so that lines use one to three banks of colours.
  if (g.chance(25)) {
    regs[12] &= ~0x08;
    const u16 pa = u16(g.below(4) << 13), pb = u16(g.below(4) << 13), ps = u16(g.below(4) << 13);
    regs[7] = u8((regs[7] & 0x0F) | pb >> 9);
    for (u32 t = 0; t < 3; ++t)
      for (u32 i = 0; i < 8192; i += 2)
        put16(v, tables[t] + i, u16((word_at(v, tables[t] + i) & ~0x6000) | (t == 1 ? pb : pa)));
    for (u32 i = 0; i < count && i < 128; ++i)
      put16(v, base + 8 * i + 4, u16((word_at(v, base + 8 * i + 4) & ~0x6000) | ps));
  }

  // The chip's copy of the table as writes into it left it; sometimes the
  // table is moved after that, so that the copy's Y, sizes and links meet
  // another table's X and attributes.
  vdp_sprite_copy_reload(v);
  if (g.chance(10)) regs[5] = u8(g.next());
  // The line's sprites were looked for while the display was on, mostly.
  const u8 reg1 = regs[1];
  if (g.chance(5)) regs[1] &= ~0x40;
  vdp_line_event(v, row & 0xFF);
  regs[1] = reg1;
}

ref_switches random_switches(rng& g) {
  ref_switches sw;
  sw.margin = g.chance(40) ? 0 : i32(g.below(160)) - 10;
  sw.min_width = g.chance(50) ? 0 : i32(g.below(513));
  sw.black = g.chance(50);
  sw.b_diag = g.chance(15);
  sw.no_limit = g.chance(25);
  return sw;
}

void apply(const ref_switches& sw) {
  vdp_set_widescreen_margin(sw.margin);
  vdp_set_min_output_width(sw.min_width);
  vdp_set_black_margins(sw.black);
  vdp_set_plane_b_diag(sw.b_diag);
  vdp_set_sprite_limit_off(sw.no_limit);
}

vdp_state g_fast, g_ref;
ref_sprite_line g_sprites;

// The public sprite buffers of the last pass against the reference's, for W
// pixels; colour and priority matter only where a sprite pixel was drawn.
::testing::AssertionResult same_sprites(i32 W) {
  const vdp_sprite_buffers& b = vdp_sprite_line_buffers();
  for (i32 n = 0; n < W; ++n) {
    const bool same = b.sprite_opaque[n] == g_sprites.opaque[n] && b.sprite_shadow_op[n] == g_sprites.shadow[n] &&
                      b.sprite_highlight_op[n] == g_sprites.highlight[n] &&
                      b.sprite_occupied[n] == g_sprites.occupied[n] &&
                      (!g_sprites.opaque[n] ||
                       (b.sprite_color[n] == g_sprites.color[n] && b.sprite_priority[n] == g_sprites.priority[n]));
    if (!same) return ::testing::AssertionFailure() << "sprite buffers differ at pixel " << n;
  }
  return ::testing::AssertionSuccess();
}

class VdpReference : public ::testing::Test {
 protected:
  void TearDown() override {
    apply({0, 0, 0, 0, 0});
    vdp_set_avx2(1);  // back to what the CPU allows
  }
};

// Once with the 16-pixel compositor and once with the 32-pixel one (the
// same again on a CPU without AVX2). Each line is also rendered to colours
// through a random colour table.
TEST_F(VdpReference, RandomStatesMatchThePixelRules) {
  for (int wide = 0; wide < 2; ++wide) {
    SCOPED_TRACE(wide ? "32-pixel compositor" : "16-pixel compositor");
    vdp_set_avx2(wide);
    rng g{12345};
    // A colour table of random colours, some banks of 16 (palette and
    // intensity) opaque as the machine's are; entries and whole banks change
    // between lines, as CRAM writes change the machine's.
    u32 lut[256];
    const auto random_bank = [&](u32 b) {
      const u32 alpha = g.chance(85) ? 0xFF000000u : 0;
      for (u32 i = 16 * b; i < 16 * b + 16; ++i) lut[i] = g.next() | alpha;
    };
    for (u32 b = 0; b < 16; ++b) random_bank(b);
    u8 fast[512 + 8], ref[512], fast_rgb[512 + 8];
    u32 argb[512 + 8];
    static vdp_state rgb_state;
    u32 checked_pixels = 0, overflowed = 0, collided = 0, backdrop_only = 0, moved = 0;
    for (int iteration = 0; iteration < 3000; ++iteration) {
      if (iteration % 60 == 0) random_vram(&g_ref, g);
      u32 row = 0;
      random_state(&g_ref, g, row);
      g_ref.sprite_overflow = g_ref.sprite_collision = 0;
      const ref_switches sw = random_switches(g);
      apply(sw);
      std::memcpy(static_cast<void*>(&g_fast), &g_ref, sizeof(vdp_state));

      std::memset(fast, 0xEE, sizeof fast);
      const u32 wf = vdp_render_line(&g_fast, row, fast);
      const u32 wr = ref_line(&g_ref, row, ref, sw, g_sprites);
      ASSERT_EQ(wf, wr) << "iteration " << iteration;
      ASSERT_EQ(fast[wf], 0xEE) << "iteration " << iteration;
      for (u32 n = 0; n < wr; ++n)
        ASSERT_EQ(fast[n], ref[n]) << "iteration " << iteration << " row " << row << " pixel " << n;
      ASSERT_EQ(g_fast.sprite_overflow, g_ref.sprite_overflow) << "iteration " << iteration;
      ASSERT_EQ(g_fast.sprite_collision, g_ref.sprite_collision) << "iteration " << iteration;
      if (g_ref.regs[1] & 0x40) {
        ASSERT_TRUE(same_sprites(i32(wr))) << "iteration " << iteration;
      }

      // The sprite pass alone, as run for rows nobody looks at.
      g_fast.sprite_overflow = g_fast.sprite_collision = 0;
      g_ref.sprite_overflow = g_ref.sprite_collision = 0;
      vdp_render_sprites_only(&g_fast, row);
      if (g_ref.regs[1] & 0x40) {
        const ref_geometry geo = geometry(&g_ref, sw);
        ref_sprites(&g_ref, row, geo.width, (geo.width - geo.base) / 2, sw, g_sprites);
        ASSERT_TRUE(same_sprites(geo.width)) << "iteration " << iteration;
      }
      ASSERT_EQ(g_fast.sprite_overflow, g_ref.sprite_overflow) << "iteration " << iteration;
      ASSERT_EQ(g_fast.sprite_collision, g_ref.sprite_collision) << "iteration " << iteration;

      // Indices and colours in one pass: the same indices, each colour the
      // table's entry for its index, nothing written past W.
      if (g.chance(30)) lut[g.below(192)] = g.next() | (g.chance(50) ? 0xFF000000u : 0);
      if (g.chance(10)) random_bank(g.below(12));
      std::memcpy(static_cast<void*>(&rgb_state), &g_fast, sizeof(vdp_state));
      std::memset(fast_rgb, 0xEE, sizeof fast_rgb);
      std::fill(std::begin(argb), std::end(argb), 0xDEADBEEFu);
      ASSERT_EQ(vdp_render_line_argb(&rgb_state, row, fast_rgb, argb, lut), wr) << "iteration " << iteration;
      ASSERT_EQ(argb[wr], 0xDEADBEEFu) << "iteration " << iteration;
      for (u32 n = 0; n < wr; ++n) {
        ASSERT_EQ(fast_rgb[n], ref[n]) << "iteration " << iteration << " pixel " << n;
        ASSERT_EQ(argb[n], lut[ref[n]]) << "iteration " << iteration << " pixel " << n;
      }

      checked_pixels += wr;
      moved += !vdp_sprite_copy_matches(&g_ref);
      const u8 plain = u8((g_ref.regs[7] & 0x3F) + ((g_ref.regs[12] & 8) ? 64 : 0));
      backdrop_only +=
          (g_ref.regs[1] & 0x40) && std::all_of(ref + geometry(&g_ref, sw).pad + 8,
                                                ref + geometry(&g_ref, sw).pad + 256, [&](u8 c) { return c == plain; });
      overflowed += g_ref.sprite_overflow;
      collided += g_ref.sprite_collision;

      // The renderer keeps the sprite table's link walk between lines and
      // checks it against the table: one word written through the port
      // anywhere in the table (or nothing), then a nearby row (the next one
      // at times, which carries a line that ran out of sprite pixels or of
      // sprites), must give the reference's line.
      if (g.chance(70)) {
        const u32 base = (g_ref.regs[5] & ((g_ref.regs[12] & 1) ? 0x7E : 0xFF)) * 512u;
        const u32 a = (base + g.below(1024)) & 0xFFFF;
        vdp_control_write(&g_ref, u16(0x4000 | (a & 0x3FFF)));
        vdp_control_write(&g_ref, u16(a >> 14));
        vdp_data_write(&g_ref, u16(g.next()));
      }
      const u32 near = row + g.below(8);
      g_ref.sprite_overflow = g_ref.sprite_collision = 0;
      std::memcpy(static_cast<void*>(&g_fast), &g_ref, sizeof(vdp_state));
      ASSERT_EQ(vdp_render_line(&g_fast, near, fast), ref_line(&g_ref, near, ref, sw, g_sprites));
      for (u32 n = 0; n < wr; ++n)
        ASSERT_EQ(fast[n], ref[n]) << "iteration " << iteration << " row " << near << " pixel " << n;
      ASSERT_EQ(g_fast.sprite_overflow, g_ref.sprite_overflow) << "iteration " << iteration;
      ASSERT_EQ(g_fast.sprite_collision, g_ref.sprite_collision) << "iteration " << iteration;
    }
    // The random states reach the paths that matter.
    EXPECT_GT(checked_pixels, 3000u * 256);
    EXPECT_GT(overflowed, 100u);
    EXPECT_GT(collided, 700u);  // fewer since links past the table end the walk
    EXPECT_GT(backdrop_only, 40u);
    EXPECT_GT(moved, 200u);  // the copy held another table's entries
  }
}

}  // namespace
