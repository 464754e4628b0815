// State of the rewind ring that no other module reads. The ring's own file
// and its tests include it; everyone else goes through persist/rewind.h.
#pragma once

#include "base/types.h"
#include "persist/rewind.h"
#include "persist/rewind_store.h"

// The ring's module state.
struct rewind_ring_state {
  rewind_store* store;                 // null while rewind is off
  rewind_ring_entry* ring;             // depth entries, null while rewind is off
  int depth;                           // 4 to 240; 0 after shutdown
  int interval;                        // host frames per snapshot, 1 to 60
  int filled;                          // valid ring entries, 0 to depth
  int write_index;                     // where the next snapshot goes
  int frames_since;                    // captures since the last snapshot
  u32 last_id;                         // newest snapshot id; 0 when none since start or reset
  u32 thumbnail[REWIND_THUMB_PIXELS];  // the current thumbnail, zero until the first capture
  char directory[REWIND_DIR_MAX + 1];  // the slot files' directory, with its trailing separator
};
extern rewind_ring_state rewind_ring;
