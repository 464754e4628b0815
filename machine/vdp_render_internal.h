// State of the line renderer that no other module reads: kept out of
// machine/vdp_render.h and reached through this header by the renderer and
// its tests.
#pragma once

struct vdp_render_internal {
  // 1 while the compositor uses 256-bit vectors, which it does from the
  // start on a CPU with AVX2; both ways give the same pixels.
  int avx2;
};
extern vdp_render_internal vdp_render_internals;

// Test seam: stores 1 for a non-zero flag when the CPU has AVX2, else 0 (for
// tests of both compositors).
void vdp_set_avx2(int flag);
