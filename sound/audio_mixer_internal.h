// State of the mixer that no other module reads: the switches of
// GENESIS_MIXER_NO_SPREAD, _NO_PAIRGUARD, _NO_LEFTOVER and _NO_CLAMP. The
// mixer's own file and its tests include it.
#pragma once

#include "base/types.h"

// Read from the environment on the first rendered frame.
struct audio_mixer_toggles {
  u8 no_spread;
  u8 no_pairguard;
  u8 no_leftover;
  u8 no_clamp;  // only reported
  u8 read;
};
extern audio_mixer_toggles audio_toggles;
