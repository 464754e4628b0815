// The console's colours: the CRAM colour rule, which gives each CRAM word
// its colour at normal intensity, shadowed and highlighted, on the steps of
// the colour output's ladder, and the colour table `color_lut` that holds
// those colours by the line renderer's colour index. The VDP hands every
// CRAM write to the rule (through the CRAM-write callback the machine binds,
// machine_cram_color); the frame loop hands the table to the renderer; the
// front end's colour models read the ladder.
#pragma once

#include "base/types.h"

// The colour output's 15 steps. A component at CRAM level c (0-7) comes
// out at step 2c at normal intensity, at step c shadowed and at step 7 + c
// highlighted: highlight level 0 is shadow level 7.
constexpr u32 VDP_LADDER_STEPS = 15;
inline constexpr u8 vdp_ladder_levels[VDP_LADDER_STEPS] = {0,   27,  49,  71,  87,  103, 119, 130,
                                                           146, 157, 174, 190, 206, 228, 255};

// The intensities, in the order of the colour index's bands of 64.
enum : u32 { VDP_NORMAL = 0, VDP_SHADOWED = 1, VDP_HIGHLIGHTED = 2 };

constexpr u32 vdp_ladder_step(u32 intensity, u32 level) {
  return intensity == VDP_NORMAL ? 2 * level : (intensity == VDP_HIGHLIGHTED ? 7 + level : level);
}

// Each intensity's eight component levels, by CRAM level.
struct vdp_level_rows {
  u8 v[3][8];
  constexpr vdp_level_rows() : v() {
    for (u32 i = 0; i < 3; ++i)
      for (u32 c = 0; c < 8; ++c) v[i][c] = vdp_ladder_levels[vdp_ladder_step(i, c)];
  }
};
inline constexpr vdp_level_rows VDP_LEVELS;

// The colour index of opaque black (the pads with black margins).
constexpr u8 VDP_COLOR_BLACK = 192;

// ARGB (0xAARRGGBB) colour of each colour index: 64 x intensity + CRAM
// index for 0-191 (0-63 the CRAM colours, 64-127 shadowed, 128-191
// highlighted), VDP_COLOR_BLACK opaque black; 193-255 stay 0.
extern u32 color_lut[256];

// The CRAM rule: color_lut's entries of CRAM index `index` at the three
// intensities from its CRAM word (only bits 1-3, 5-7 and 9-11, the levels
// of red, green and blue, count). Indices above 63 change nothing.
void vdp_colour_set(u32 index, u16 word);
// color_lut 0-191 from the 64 words of `cram`.
void vdp_colour_rebuild(const u16* cram);
