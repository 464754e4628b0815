// State of the core that no other folder reads: kept out of core/glue_state.h
// and reached through this header by the core's own files and their tests.
#pragma once

#include "base/types.h"

struct glue_state_internal {
  // Words of the "sched" section that nothing but that section uses.
  u8 sched_reserved_byte0;
  u8 sched_reserved_byte1;
  u32 sched_frame_word;  // cleared at each frame end and by a restart
  u32 sched_reserved_word;
  // Test seam: with 1 the core never defers (every instruction past the
  // threshold runs the cycle tick and every access the whole budget check),
  // so a run can be compared with the plain path.
  u32 accounting_plain;
};
extern glue_state_internal glue_internal;
