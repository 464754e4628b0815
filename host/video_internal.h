// Widescreen state of the video module that no other module reads: the
// request, the cells per side, the margin colour, the plane-B diagnostic and
// the previous frame's margin. Other modules set it through
// video_widescreen_configure, video_set_widescreen_request and
// video_debug_set_mode; host/video.cpp and its tests include this header.
#pragma once

#include "base/types.h"

struct video_state_internal {
  int widescreen_request;      // margins asked for (settings, environment, debug server)
  i32 widescreen_cells;        // cells of 8 pixels per side
  int widescreen_bars_black;   // 1: margins in black, 0: in the backdrop colour
  int plane_b_diag;            // plane-B diagnostic of the line renderer
  u32 widescreen_prev_margin;  // the previous frame's margin
};
extern video_state_internal video_internal;
