// The VDP line renderer: turns the VDP record into one output line of colour
// indices (0-63 a CRAM entry, +64 shadowed, +128 highlighted, 192 opaque
// black: the indices of color_lut, machine/vdp_colour.h) with planes A and
// B, the window, sprites, the priority order, shadow/highlight, interlace
// mode 2 and optional widescreen margins.
#pragma once

#include "base/types.h"
#include "machine/vdp_colour.h"

struct vdp_state;  // machine/vdp_state.h

constexpr u32 VDP_LINE_MAX = 512;  // widest output line

// Switches, set once per frame by the front end through the setters.
extern i32 vdp_margin;           // widescreen pixels per side (clamped when used)
extern i32 vdp_min_width;        // minimum output width, 0-512
extern int vdp_black_margins;    // pads in opaque black instead of the backdrop
extern int vdp_b_diag;           // plane-B diagnostic: per-line B scroll from entry 0, wrap column marked
extern int vdp_no_sprite_limit;  // per-line sprite limit and dot budget off

// Sprite line buffers, indexed by output pixel: what the last sprite pass
// drew. Colour and priority are valid where a pixel is opaque.
struct vdp_sprite_buffers {
  u8 sprite_color[VDP_LINE_MAX];  // palette * 16 + colour, valid where opaque
  u8 sprite_priority[VDP_LINE_MAX];
  u8 sprite_opaque[VDP_LINE_MAX];
  u8 sprite_shadow_op[VDP_LINE_MAX];
  u8 sprite_highlight_op[VDP_LINE_MAX];
  u8 sprite_occupied[VDP_LINE_MAX];
};
// The buffers of the last sprite pass, unpacked from the pass's own line at
// each call (for tests and tools; the compositor reads the packed line).
const vdp_sprite_buffers& vdp_sprite_line_buffers();

// Renders output row `row` (2 x scanline + field in interlace mode 2) into
// `out` and returns the line's width W (at most 512).
u32 vdp_render_line(vdp_state* vdp, u32 row, u8* out);
// The same line, and in the same pass each index's colour `lut`[index] into
// `argb` (W entries).
u32 vdp_render_line_argb(vdp_state* vdp, u32 row, u8* out, u32* argb, const u32* lut);
// The sprite pass alone, for W pixels with sprite X 128 at output pixel `x_offset`.
void vdp_render_sprites(vdp_state* vdp, u32 row, u32 width, i32 x_offset);
// The sprite pass a drawn line would run, so that the overflow and collision
// flags advance on lines nobody looks at; nothing while the display is off.
void vdp_render_sprites_only(vdp_state* vdp, u32 row);
u32 vdp_output_width(const vdp_state* vdp);

// The chip has drawn a line by the time that line's horizontal interrupt
// is taken, so scroll the handler writes (the horizontal scroll table's
// entry, VSRAM) first shows on the next line. The frame loop latches
// scanline `line`'s horizontal scroll values and VSRAM of `vdp` before
// running its handlers; until the release, rows of that scanline are drawn
// with them.
void vdp_latch_scroll(const vdp_state* vdp, u32 line);
void vdp_release_scroll();

void vdp_set_widescreen_margin(i32 pixels);
void vdp_set_min_output_width(i32 pixels);
void vdp_set_black_margins(int flag);
void vdp_set_plane_b_diag(int flag);
void vdp_set_sprite_limit_off(int flag);
int vdp_sprite_limit_off();
