// Save states and host saves as the front end calls them. This build has no
// state-file format yet: every request reports that save states are not
// available and changes nothing.
#pragma once
#include "core/types.h"

// 1 loaded / 0 not.
int state_load_path(const char* path);
// Non-zero when saved or queued / 0.
int state_save_path(const char* path);
// Writes the slot's thumbnail (slot 1..9) after a successful save.
void slots_write_thumbnail(int slot);
// 1/0: writes the queued host save once the core reports the game halted.
int state_save_host(const char* path);

// The queued host-save path (empty = none) and its wait counter.
struct host_save_pending_record {
  char path[512];
  u32 wait_frames;
};
extern host_save_pending_record host_save_pending;
