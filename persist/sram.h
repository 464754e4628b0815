// Battery RAM of the cartridge, kept in a file beside the executable: loaded
// once at start-up, hashed every frame by the front end's flush rule, and
// written back atomically once it has been unchanged for 30 frames. Without
// battery RAM (an empty SRAM window) nothing is named, read or written.
#pragma once
#include "base/types.h"

constexpr u32 SRAM_QUIET_FRAMES = 30;

struct sram_state_record {
  u32 present;      // the cartridge has battery RAM (set by sram_load, never cleared)
  u64 last_hash;    // hash remembered by the load and the flush rule
  u32 dirty;        // changed since the last load or write
  u32 change_frame; // host frame of the last change seen
  char path[512];   // the battery-RAM file
  u32 size;         // battery RAM bytes, fixed by sram_load for the whole run
  u32 keep_aside;   // the file found at start-up had the wrong size: keep it before writing
  i64 wrong_length; // that file's length
};

extern sram_state_record sram_state;

// Directory (with its trailing separator) that holds the battery-RAM file;
// the executable's directory until set.
void sram_set_directory(const char* dir);
// When the cartridge has battery RAM: names the file (the adapter's name
// when it gives a non-empty one, else the ROM file's base name with its
// last extension replaced by ".srm"), loads it when its length matches the
// battery RAM (else starts fresh), remembers the hash and clears dirty.
// An adapter name with a separator or ':', or "." or "..", or 256 bytes or
// longer ends the process with exit code 1. A file path longer than 511
// bytes is refused with a message, never cut: battery RAM is then neither
// read nor written this run.
void sram_load(const char* rom_path);
// Writes the battery RAM through a fresh temporary beside the file, flushed
// and committed to disk before it replaces the file (a link the player made
// at the file's name is written through to the file it names). Returns 1
// when written and clean; 0 without battery RAM or on failure (the
// temporary is removed, the previous file is untouched, dirty stays set).
// A file of the wrong size found at start-up is first moved aside as
// "<file>.wrong-size" (".wrong-size.1", ... when that name is taken), with a
// line; when it cannot be moved, nothing is written. The file always has
// the size fixed at start-up: when the machine's window no longer has that
// size, the flush is refused with a line and nothing is written.
int sram_flush();
// FNV-1a 64 of the battery-RAM bytes (the offset basis without any).
u64 sram_hash();
// The front end's flush rule, once per completed host frame (not in
// benchmark runs): a changed hash marks battery RAM dirty at `frame`; a
// dirty battery RAM unchanged for 30 frames is flushed (and retried every
// following frame while the flush fails).
void sram_frame_tick(u32 frame);
