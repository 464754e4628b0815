// The CRAM colour rule and the colour table.
#include "machine/vdp_colour.h"

u32 color_lut[256];

namespace {

inline u32 argb_of(const u8* level, u32 r, u32 g, u32 b) {
  return 0xFF000000u | (u32(level[r]) << 16) | (u32(level[g]) << 8) | u32(level[b]);
}

}  // namespace

void vdp_colour_set(u32 index, u16 word) {
  if (index > 63) return;
  // Each component is a 3-bit CRAM level: word 0x0EEE gives r = g = b = 7.
  const u32 r = (word >> 1) & 7, g = (word >> 5) & 7, b = (word >> 9) & 7;
  color_lut[index] = argb_of(VDP_LEVELS.v[VDP_NORMAL], r, g, b);
  // The shadowed and highlighted copies sit 64 and 128 entries on, matching the colour index's
  // bands.
  color_lut[64 + index] = argb_of(VDP_LEVELS.v[VDP_SHADOWED], r, g, b);
  color_lut[128 + index] = argb_of(VDP_LEVELS.v[VDP_HIGHLIGHTED], r, g, b);
}

void vdp_colour_rebuild(const u16* cram) {
  // `cram` must hold at least 64 words.
  for (u32 i = 0; i < 64; ++i) vdp_colour_set(i, cram[i]);
}
