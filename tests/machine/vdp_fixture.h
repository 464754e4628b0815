// Small scene builders for VDP tests, the scene picture tool and the VDP
// benchmark: tiles, name-table entries, sprites and registers written
// straight into a `vdp_state`.
#pragma once

#include <cstring>

#include "base/types.h"
#include "machine/machine_state.h"
#include "machine/vdp.h"
#include "machine/vdp_render.h"

namespace vdp_fixture {

// The addresses the scenes use (all registers below agree with them).
constexpr u32 PLANE_A = 0xC000;  // register 2 = 0x30
constexpr u32 PLANE_B = 0xE000;  // register 4 = 0x07
constexpr u32 WINDOW = 0xB000;   // register 3 = 0x2C
constexpr u32 SPRITES = 0xD800;  // register 5 = 0x6C
constexpr u32 HSCROLL = 0xDC00;  // register 13 = 0x37

inline void put16(vdp_state* vdp, u32 addr, u16 w) {
  vdp->vram[addr & 0xFFFF] = u8(w >> 8);
  vdp->vram[(addr + 1) & 0xFFFF] = u8(w);
}

inline u16 entry(u32 tile, u32 palette = 0, bool priority = false, bool hflip = false, bool vflip = false) {
  return u16((tile & 0x7FF) | (hflip ? 0x800 : 0) | (vflip ? 0x1000 : 0) | ((palette & 3) << 13) |
             (priority ? 0x8000 : 0));
}

// Display on, H40 or H32, planes 64 x 32 cells, the scene's table bases,
// backdrop colour 0, increment 2; everything else reset.
inline void reset_scene(vdp_state* vdp, bool h40 = true) {
  vdp_reset(vdp);
  vdp->regs[1] = 0x44;
  vdp->regs[2] = 0x30;
  vdp->regs[3] = 0x2C;
  vdp->regs[4] = 0x07;
  vdp->regs[5] = 0x6C;
  vdp->regs[12] = h40 ? 0x81 : 0x00;
  vdp->regs[13] = 0x37;
  vdp->regs[16] = 0x01;
  vdp_set_widescreen_margin(0);
  vdp_set_min_output_width(0);
  vdp_set_black_margins(0);
  vdp_set_plane_b_diag(0);
  vdp_set_sprite_limit_off(0);
}

// An 8 x 8 tile (or 8 x 16 with tall = true) of one colour.
inline void solid_tile(vdp_state* vdp, u32 tile, u8 colour, bool tall = false) {
  const u32 bytes = tall ? 64 : 32;
  std::memset(vdp->vram + (tile * bytes & 0xFFFF), colour * 0x11, bytes);
}

// Sets one pixel of an 8 x 8 (or 8 x 16) tile.
inline void tile_pixel(vdp_state* vdp, u32 tile, u32 x, u32 y, u8 colour, bool tall = false) {
  const u32 addr = (tile * (tall ? 64 : 32) + 4 * y + x / 2) & 0xFFFF;
  u8& b = vdp->vram[addr];
  b = (x & 1) ? u8((b & 0xF0) | colour) : u8((b & 0x0F) | (colour << 4));
}

// Name-table cell of a plane of `width` cells.
inline void cell(vdp_state* vdp, u32 base, u32 width, u32 col, u32 row, u16 e) {
  put16(vdp, base + (row * width + col) * 2, e);
}

// A VRAM word written through the ports (address set, data write) as the
// 68000 writes it, at the current increment.
inline void port_write16(vdp_state* vdp, u32 addr, u16 w) {
  vdp_control_write(vdp, u16(0x4000 | (addr & 0x3FFF)));
  vdp_control_write(vdp, u16((addr >> 14) & 3));
  vdp_data_write(vdp, w);
}

// The chip's copy of the sprite table (Y, size, link) as VRAM writes into
// the table would have left it: for scenes written into the record directly.
inline void table_written(vdp_state* vdp) { vdp_sprite_copy_reload(vdp); }

// Sprite table entry i: screen position in sprite coordinates (128 = left/top
// edge), size in cells, link, attribute word; the copy follows.
inline void sprite(vdp_state* vdp, u32 i, u32 x, u32 y, u32 w_cells, u32 h_cells, u32 link, u16 attr) {
  const u32 a = SPRITES + 8 * i;
  put16(vdp, a, u16(y));
  vdp->vram[(a + 2) & 0xFFFF] = u8(((w_cells - 1) << 2) | (h_cells - 1));
  vdp->vram[(a + 3) & 0xFFFF] = u8(link);
  put16(vdp, a + 4, attr);
  put16(vdp, a + 6, u16(x));
  table_written(vdp);
}

inline void hscroll(vdp_state* vdp, u32 entry_index, u16 a, u16 b) {
  put16(vdp, HSCROLL + 4 * entry_index, a);
  put16(vdp, HSCROLL + 4 * entry_index + 2, b);
}

// The demonstration scene of the picture tool and the benchmark: a checked
// plane B scrolled per line, a striped plane A scrolled per line the other
// way, a window of 80 pixels on the left, and 20 sprites crossing line 100.
inline void demo_scene(vdp_state* vdp) {
  reset_scene(vdp, true);
  vdp->regs[11] = 0x03;  // per-line horizontal scroll
  vdp->regs[17] = 0x05;  // window left of x = 80
  vdp->regs[7] = 0x01;
  for (u32 i = 0; i < 64; ++i) {
    const u16 c = u16(((i * 3) % 7 * 2) << 8 | ((i % 5) * 3));
    vdp->cram[i] = c & 0x0EEE;
  }
  vdp->cram[1] = 0x0400;
  for (u32 t = 1; t < 16; ++t) solid_tile(vdp, t, u8(t));
  // Tile 16: a diagonal stripe.
  for (u32 y = 0; y < 8; ++y)
    for (u32 x = 0; x < 8; ++x) tile_pixel(vdp, 16, x, y, ((x + y) & 4) ? 9 : 0);
  for (u32 row = 0; row < 32; ++row)
    for (u32 col = 0; col < 64; ++col) {
      cell(vdp, PLANE_B, 64, col, row, entry(1 + ((row + col) & 1) * 2, 1));
      cell(vdp, PLANE_A, 64, col, row, entry(16, 2, (col & 7) == 0));
      cell(vdp, WINDOW, 64, col, row, entry(5 + (row & 3), 3, true));
    }
  for (u32 line = 0; line < 240; ++line) hscroll(vdp, line, u16(line), u16(0x400 - line / 2));
  for (u32 i = 0; i < 20; ++i) {
    const u16 attr = entry(4 + (i % 10), i & 3, (i & 1) != 0);
    sprite(vdp, i, 128 + 16 * i, 128 + 90 + (i % 4) * 3, 2, 2, i + 1 < 20 ? i + 1 : 0, attr);
  }
}

// The sprites of a busy scene: 80 sprites of 4 x 4 cells in 8 rows of 10
// side by side, the rows 28 lines apart and linked in table order, so that
// 20 sprites of 32 pixels meet on lines 28-31 of every 28. Their tiles 8-23
// hold colour 6 in their six left columns (two transparent pixels a cell);
// the planes stay empty.
constexpr u32 SPRITE_ROWS_BUSY_LINE = 30;
inline void sprite_rows_scene(vdp_state* vdp) {
  reset_scene(vdp, true);
  for (u32 t = 8; t < 24; ++t)
    for (u32 y = 0; y < 8; ++y)
      for (u32 x = 0; x < 6; ++x) tile_pixel(vdp, t, x, y, 6);
  for (u32 i = 0; i < 80; ++i)
    sprite(vdp, i, 128 + 32 * (i % 10), 128 + 28 * (i / 10), 4, 4, i + 1 < 80 ? i + 1 : 0, entry(8, 2));
}

}  // namespace vdp_fixture
