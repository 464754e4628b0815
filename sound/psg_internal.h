// State of the PSG that no other module reads: the live chip record, the
// clock remainder and the attenuation table. The PSG's own file and its
// tests include it.
#pragma once

#include "base/types.h"
#include "sound/psg.h"

struct psg_internal_state {
  psg_state chip;
  u32 clock_rem;  // master clocks towards the next sample, below 240 between calls
  // How many times the chip has worked out the samples it owed in one go
  // (never reset): what tests of the cost of a write count.
  u64 catch_ups;
};
extern psg_internal_state psg_internal;

// Output level of one channel by attenuation (about 2 dB per step).
extern const i16 psg_atten_table[16];
