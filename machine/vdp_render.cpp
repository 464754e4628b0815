// The VDP line renderer. It works pixel by pixel over the output line; for
// each of the window, plane A and plane B it keeps the tile row it decoded
// last, so the name table and the pattern bytes are read once per tile.
//
// Every VRAM address is taken modulo 64 KiB and the line is at most 512
// pixels, so no register value can reach outside the record or the buffers.
#include "machine/vdp_render.h"

#include <cstring>

#include "machine/vdp.h"

i32 vdp_margin = 0;
i32 vdp_min_width = 0;
int vdp_black_margins = 0;
int vdp_b_diag = 0;
int vdp_no_sprite_limit = 0;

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

// The last tile row decoded for one layer, keyed by (py, px >> 3).
struct tile_cache {
  u32 key;
  u8 pix[8];
};

void decode_tile_row(const u8* vram, u16 entry, u32 ty, u32 t, u8* out) {
  const u32 tile_mask = (1u << t) - 1;
  if (entry & 0x1000) ty = tile_mask - ty;
  const u32 addr = (((entry & 0x7FFu) * (4u << t)) & 0xFFFF) + 4 * ty;  // never wraps: a multiple of 4 plus < 64
  const u8 colour_base = u8(((entry >> 13) & 3) << 4);
  const u8 flags = (entry & 0x8000) ? (PIX_OPAQUE | PIX_PRIORITY) : PIX_OPAQUE;
  const bool hflip = entry & 0x800;
  for (u32 tx = 0; tx < 8; ++tx) {
    const u32 sx = hflip ? 7 - tx : tx;
    const u8 byte = vram[addr + (sx >> 1)];
    const u8 p = (sx & 1) ? (byte & 0x0F) : (byte >> 4);
    out[tx] = p ? u8(colour_base | p | flags) : 0;
  }
}

inline u8 layer_pixel(tile_cache& cache, const u8* vram, u32 table, u32 width_cells, u32 px, u32 py,
                      u32 t) {
  const u32 key = (py << 8) | (px >> 3);
  if (key != cache.key) {
    cache.key = key;
    const u16 entry = vram_word(vram, table + ((py >> t) * width_cells + (px >> 3)) * 2);
    decode_tile_row(vram, entry, py & ((1u << t) - 1), t, cache.pix);
  }
  return cache.pix[px & 7];
}

constexpr u32 NO_KEY = 0xFFFFFFFFu;

}  // namespace

u32 vdp_output_width(const vdp_state* vdp) { return u32(geometry(vdp).width); }

void vdp_render_sprites(vdp_state* vdp, u32 row, u32 width, i32 x_offset) {
  if (width > VDP_LINE_MAX) width = VDP_LINE_MAX;
  vdp_sprite_buffers& sb = vdp_sprites;
  std::memset(sb.sprite_opaque, 0, width);
  std::memset(sb.sprite_shadow_op, 0, width);
  std::memset(sb.sprite_highlight_op, 0, width);
  std::memset(sb.sprite_occupied, 0, width);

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
  const u32 table = (u32(vdp->regs[5]) * 512) & 0xFFFF;
  const i64 r = row;
  const i32 w_pixels = i32(width);
  i32 budget = w_pixels;
  i32 on_line = 0;
  u32 link = 0;

  for (u32 visited = 1;; ++visited) {
    const u32 e = table + 8 * link;
    const i32 y = vram_word(vram, e) & 0x3FF;
    const u8 size = vram[(e + 2) & 0xFFFF];
    const u32 next = vram[(e + 3) & 0xFFFF] & 0x7F;
    const u16 attr = vram_word(vram, e + 4);
    const i32 x = vram_word(vram, e + 6) & 0x3FF;
    const u32 hc = (size & 3) + 1;
    const u32 wc = ((size >> 2) & 3) + 1;
    const i32 top = y - origin;
    const i32 lines = i32(hc << t);

    if (top <= r && r < top + lines) {
      ++on_line;
      if (on_line > per_line && !no_limit) {
        vdp->sprite_overflow = 1;
        return;
      }
      if (x == 0 && on_line > 1) return;  // sprite masking: hides the rest of the line

      u32 s = u32(r - top);
      if (attr & 0x1000) s = u32(lines - 1) - s;
      const u32 tile_row = s >> t;
      const u32 pixel_row = 4 * (s & tile_mask);
      const u32 first_tile = attr & 0x7FF;
      const bool hflip = attr & 0x800;
      const u8 palette = u8((attr >> 13) & 3);
      const u8 priority = (attr & 0x8000) ? 1 : 0;
      const i32 columns = i32(8 * wc);
      const i32 start = x - 128 + x_offset;
      for (i32 c = 0; c < columns; ++c) {
        const i32 pos = start + c;
        if (pos < 0 || pos >= w_pixels) continue;
        const u32 cc = hflip ? u32(columns - 1 - c) : u32(c);
        const u32 tile = ((cc >> 3) * hc + tile_row + first_tile) & 0x7FF;
        const u32 addr = (tile * (4u << t) + ((cc & 7) >> 1) + pixel_row) & 0xFFFF;
        const u8 byte = vram[addr];
        const u8 p = (cc & 1) ? (byte & 0x0F) : (byte >> 4);
        if (p == 0) continue;
        if (sb.sprite_occupied[pos]) {
          vdp->sprite_collision = 1;  // the earlier sprite in the list keeps the pixel
          continue;
        }
        if (sh && palette == 3 && p >= 14) {
          if (p == 14)
            sb.sprite_highlight_op[pos] = 1;
          else
            sb.sprite_shadow_op[pos] = 1;
          continue;
        }
        sb.sprite_occupied[pos] = 1;
        sb.sprite_color[pos] = u8(palette * 16 + p);
        sb.sprite_opaque[pos] = 1;
        sb.sprite_priority[pos] = priority;
      }

      budget -= columns;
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

u32 vdp_render_line(vdp_state* vdp, u32 row, u8* out) {
  const line_geometry g = geometry(vdp);
  const u8 backdrop = vdp->regs[7] & 0x3F;
  const u8 pad_colour = vdp_black_margins ? VDP_COLOR_BLACK : backdrop;
  const i32 inner_end = g.pad + g.inner;

  std::memset(out, pad_colour, size_t(g.pad));
  std::memset(out + inner_end, pad_colour, size_t(g.width - inner_end));
  if (!(vdp->regs[1] & 0x40)) {
    std::memset(out + g.pad, backdrop, size_t(g.inner));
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
  const u32 base_a = u32(regs[2] & 0x38) * 1024;
  const u32 base_b = u32(regs[4] & 0x07) * 8192;
  const u32 base_w = u32(regs[3] & (h40 ? 0x3E : 0x3F)) * 1024;
  const u32 hscroll_table = (u32(regs[13]) * 1024) & 0xFFFF;
  const u32 window_cells = h40 ? 64 : 32;
  const u32 window_mask = window_cells * 8 - 1;
  const u32 v = il2 ? row / 2 : row;

  // Horizontal scroll: whole screen, per 8-line strip or per line.
  u32 entry = 0;
  switch (regs[11] & 3) {
    case 0: entry = 0; break;
    case 2: entry = v & ~7u; break;
    default: entry = v; break;
  }
  const u32 h_a = vram_word(vram, hscroll_table + 4 * entry) & 0x3FF;
  const u32 h_b = vram_word(vram, hscroll_table + 4 * (vdp_b_diag ? 0 : entry) + 2) & 0x3FF;

  // Vertical scroll: whole screen or per 16-pixel column.
  const u32 sm = il2 ? 0x7FF : 0x3FF;
  const bool column_scroll = regs[11] & 0x04;
  u32 v_a = vdp->vsram[0] & sm;
  u32 v_b = vdp->vsram[1] & sm;

  // Window region.
  const i32 hp = (regs[17] & 0x1F) * 16;
  const bool window_right = regs[17] & 0x80;
  const u32 vp = (regs[18] & 0x1F) * 8u;
  const bool wv = (regs[18] & 0x80) ? v >= vp : v < vp;

  vdp_render_sprites(vdp, row, u32(g.width), g.pad + g.m);
  const vdp_sprite_buffers& sb = vdp_sprites;

  const bool sh = regs[12] & 0x08;
  const bool b_diag = vdp_b_diag != 0;
  tile_cache cache_w{NO_KEY, {}};
  tile_cache cache_a{NO_KEY, {}};
  tile_cache cache_b{NO_KEY, {}};
  const u32 window_py = row & vm;

  for (i32 n = g.pad; n < inner_end; ++n) {
    const i32 x = n - g.pad - g.m;
    if (column_scroll) {
      const i32 c = x < 0 ? 0 : (x >= g.base ? g.base - 1 : x);
      const u32 k = u32(c) >> 4;
      v_a = vdp->vsram[(2 * k) % 40] & sm;
      v_b = vdp->vsram[(2 * k + 1) % 40] & sm;
    }

    u8 a;
    const bool in_active = x >= 0 && x < g.base;
    if (in_active && (wv || (window_right ? x >= hp : x < hp))) {
      a = layer_pixel(cache_w, vram, base_w, window_cells, u32(x) & window_mask, window_py, t);
    } else {
      a = layer_pixel(cache_a, vram, base_a, plane_w, (u32(x) - h_a) & hm, (row + v_a) & vm, t);
    }
    const u32 px_b = (u32(x) - h_b) & hm;
    const u8 b = layer_pixel(cache_b, vram, base_b, plane_w, px_b, (row + v_b) & vm, t);

    const bool s_opaque = sb.sprite_opaque[n];
    const bool s_high = s_opaque && sb.sprite_priority[n];
    u8 colour;
    if (s_high)
      colour = sb.sprite_color[n];
    else if (a & PIX_PRIORITY)
      colour = a & 0x3F;
    else if (b & PIX_PRIORITY)
      colour = b & 0x3F;
    else if (s_opaque)
      colour = sb.sprite_color[n];
    else if (a)
      colour = a & 0x3F;
    else if (b)
      colour = b & 0x3F;
    else
      colour = backdrop;

    if (sh && colour < 64) {
      const bool dark = !(s_high || ((a | b) & PIX_PRIORITY)) || sb.sprite_shadow_op[n];
      if (sb.sprite_highlight_op[n]) {
        if (!dark) colour = u8(colour + 128);
      } else if (dark) {
        colour = u8(colour + 64);
      }
    }
    if (b_diag && colour <= VDP_COLOR_BLACK && px_b == 0) colour = u8(64 + (colour & 0x3F));
    out[n] = colour;
  }
  return u32(g.width);
}

void vdp_set_widescreen_margin(i32 pixels) { vdp_margin = pixels; }
void vdp_set_min_output_width(i32 pixels) {
  vdp_min_width = pixels < 0 ? 0 : (pixels > i32(VDP_LINE_MAX) ? i32(VDP_LINE_MAX) : pixels);
}
void vdp_set_black_margins(int flag) { vdp_black_margins = flag ? 1 : 0; }
void vdp_set_plane_b_diag(int flag) { vdp_b_diag = flag; }
void vdp_set_sprite_limit_off(int flag) { vdp_no_sprite_limit = flag ? 1 : 0; }
int vdp_sprite_limit_off() { return vdp_no_sprite_limit; }
