// State of the FM shadow that no other module reads: the tracker and the
// two switches fm_shadow_arm sets. The shadow's own file and its tests
// include it.
#pragma once

#include "sound/fm_shadow.h"

struct fm_shadow_internal_state {
  fm_shadow_tracker trk;
  bool armed;
  bool ladder_free;
};
extern fm_shadow_internal_state fm_shadow_internal;
