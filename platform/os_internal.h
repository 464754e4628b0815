// State of the platform module that only its own files and its tests use.
#pragma once

#include <cstdio>

struct os_state_internal {
  // Test seam: called in os_read_identified between the identity taken
  // before the read and the read itself, where a change by somebody else
  // would fall.
  void (*during_identified_read)(std::FILE* f);
};
extern os_state_internal os_internal;
