// Save states: the running console saved to a file and loaded back.
//
// The machine goes through one byte stream of five chunks, each written and
// read by the subsystem that owns it: the CPU chunk (93 bytes), work RAM
// (65,536), the machine chunk (90,584), the FM chunk (L + 24) and the PSG
// chunk (52). Without host-save hooks in the game adapter a state file is
// the 8-byte magic "QXOWNS2\0" followed by the stream and nothing else; with
// them the same paths hold host saves (persist/host_save.h). The stream
// itself is persist/state_stream.h.
#pragma once

#include <cstdio>

#include "base/types.h"
#include "persist/host_save.h"
#include "persist/state_stream.h"
#include "platform/safe_file.h"

constexpr u32 STATE_PATH_MAX = 512;  // resolved relative paths, terminator included

extern const char STATE_OWN_MAGIC[8];

// 1 when the state was written (or, with host-save hooks, the save queued),
// else 0. Relative paths are joined to the executable's directory; a link
// the player made at the file's name is written through to its file. The
// file is replaced only once the new one is complete and on disk.
int state_save_path(const char* path);
// 1 when a state was loaded into the running machine, else 0. A file that is
// refused after reading began leaves the machine exactly as it was. Only a
// regular file is read (a pipe is refused at once).
int state_load_path(const char* path);
// The same for a target already resolved (a debug client's or an input
// script's name, confined to the executable's directory).
int state_save_target(const safe_file_target* target);
int state_load_target(const safe_file_target* target);

// The path a save-state request names: absolute paths ('/' or '\' first, or
// an ASCII letter and ':') as they are, anything else joined to the
// executable's directory in `buffer`. A result longer than 511 characters
// is refused, never cut: null.
const char* state_resolve_path(const char* path, char buffer[STATE_PATH_MAX]);

// Writes the slot's thumbnail (slot 1..9) after a successful save.
void slots_write_thumbnail(int slot);
