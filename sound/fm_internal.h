// State of the FM glue that no other module reads: the clock remainder and
// the output filter's memory. The glue's own file and its tests include it.
#pragma once

#include "base/types.h"

struct fm_internal_state {
  u32 clock_rem;  // master clocks towards the next output frame, below 1008 between calls
  i32 x_prev[2];  // last scaled input, left and right
  i32 y_prev[2];  // last clamped output, left and right
};
extern fm_internal_state fm_internal;
