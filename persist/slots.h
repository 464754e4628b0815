// The nine save slots as the SAVE STATES menu shows them: which slot files
// exist, and the small picture kept beside each one.
//
// A slot's thumbnail lives in "<slot file>.thumb": the 8-byte magic
// "QTHUMB1\0" followed by 128 x 90 little-endian 0xAARRGGBB pixels, row by row
// from the top (46,088 bytes; a reader ignores anything after them). It is
// written from the current thumbnail of the rewind ring after every save of
// the slot. After the pixels it carries the identity of the slot file it was
// made for: the tag "QTHSTAT1", that file's length and its FNV-1a 64, both
// u64 little-endian (24 bytes). A picture whose identity is not that of the
// slot file beside it belongs to another state (a save whose picture never
// came, killed in between, or a file written by other means) and is not
// shown; one without the trailer (from an older runner) is recognised by
// magic and length only.
#pragma once

#include "base/types.h"

constexpr int SLOT_COUNT = 9;
constexpr int THUMB_WIDTH = 128;
constexpr int THUMB_HEIGHT = 90;
constexpr int THUMB_PIXELS = THUMB_WIDTH * THUMB_HEIGHT;
constexpr int THUMB_FILE_SIZE = 8 + THUMB_PIXELS * 4;
constexpr int THUMB_IDENTITY_SIZE = 24;  // tag, slot file length, slot file FNV-1a 64
constexpr int SLOT_PATH_MAX = 640;

extern const char SLOT_THUMB_MAGIC[8];
extern const char SLOT_THUMB_IDENTITY_TAG[8];

struct slot_entry {
  u32 exists;           // the save file opened for reading at the last scan (a regular file)
  u32 thumbnail_valid;  // the thumbnail file was read completely and correctly, and is the save file's
  u32 thumbnail[THUMB_PIXELS];
};

// Index = slot number - 1.
extern slot_entry slot_table[SLOT_COUNT];

// Where the slot files live and which picture a thumbnail write stores. The
// rewind ring provides both by default (the directory falls back to the
// executable's while the ring has none); tests put a stand-in here.
struct slot_source_hooks {
  const char* (*directory)();         // with its trailing separator
  const u32* (*current_thumbnail)();  // THUMB_PIXELS ARGB pixels
};
// Null restores the defaults.
void slots_set_source(const slot_source_hooks* hooks);

// The slot file's own name, "native_save_<slot>.bin", into `out` (any slot
// number fits); the front end's hotkeys save and load it by this name.
constexpr int SLOT_NAME_MAX = 32;
const char* slots_file_name(int slot, char out[SLOT_NAME_MAX]);
// "<directory><slot file name><suffix>" into `out` (SLOT_PATH_MAX bytes);
// null (never a cut name) when it does not fit.
const char* slots_path(int slot, const char* suffix, char out[SLOT_PATH_MAX]);

// Refreshes the slot table for slots 1 to 9. Only regular files count: a
// pipe or device at a slot's name is neither waited on nor read.
void slots_scan();
// Slot 1..9: writes that slot's thumbnail file from the current thumbnail,
// with the identity of the slot file as it is now, then rescans. Any other
// number does nothing. The file is replaced whole or not at all (a link the
// player made at its name is written through; a pipe or device there is
// refused); a failed write keeps the earlier file and says so in one line.
void slots_write_thumbnail(int slot);
// 1 when `name` is a slot file's or a thumbnail's name ("native_save_<n>.bin"
// or "native_save_<n>.bin.thumb", n from 1 to 9).
int slots_own_file_name(const char* name);
