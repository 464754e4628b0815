// Battery RAM of the cartridge, kept in a file beside the executable: loaded
// once at start-up, hashed every frame by the front end's flush rule, and
// written back atomically when it changed.
#pragma once
#include "core/types.h"

struct sram_state_record {
  u32 present;      // the cartridge has battery RAM
  u64 last_hash;    // hash remembered by the load and the flush rule
  u32 dirty;        // changed since the last write
  u32 change_frame; // frame of the last change seen
  char path[1024];  // the battery-RAM file
};

extern sram_state_record sram_state;

// Directory (with its trailing separator) that holds the battery-RAM file;
// "./" until set.
void sram_set_directory(const char* dir);
// When the cartridge has battery RAM: loads the file of matching size into
// the bus's battery RAM (or starts fresh), remembers the hash, clears dirty.
// The file is the adapter's name when it gives one, else the ROM file's base
// name with ".srm", in the directory above.
void sram_load(const char* rom_path);
// Writes the battery RAM atomically; clears dirty on success. Returns 1 when
// written, 0 on failure or without battery RAM.
int sram_flush();
// FNV-1a 64 of the battery-RAM bytes (the offset basis without any).
u64 sram_hash();
