// Evidence of dispatch misses: 68000 addresses the translated code did not
// cover as expected, kept per kind for the translator's next run.
//
// Each kind lives in its own TOML-shaped file beside the executable
// (dispatch_misses.toml, floor_coverage.toml, interior_label_misses.toml,
// floor_unsafe.toml). The files accumulate across launches of the same build
// (a stamp of the executable and the ROM); a file of another build is moved
// to "<stem>.prev.toml", a file of another game is parked as
// "<stem>.<game>.toml" and this game's parked file is taken back.
//
// Several runners may share the folder: every change to a kind's file is
// made under an exclusive lock on that file (flock, taken without waiting;
// the files are the player's user's alone, mode 0600), after merging what
// another runner added since, so that no entry and no session is lost. A
// lock of somebody who is no runner of ours is said once and the write goes
// on without it. A
// new entry is appended in place (its line goes before the list's closing
// "]", which keeps the file what the translator reads), so that its cost
// does not grow with the file; the whole file, header included, is
// rewritten when a session opens and ends, and by the periodic flush while
// the file is small.
#pragma once

#include <cstddef>
#include <ctime>

#include "base/types.h"
#include "platform/os.h"

enum : i32 {
  EVIDENCE_DISPATCH_MISSES = 0,
  EVIDENCE_FLOOR_COVERAGE = 1,
  EVIDENCE_INTERIOR_LABEL_MISSES = 2,
  EVIDENCE_FLOOR_UNSAFE = 3,
  EVIDENCE_KINDS = 4,
};

void evidence_open(const char* game_id, const char* display_name, const u8* rom, u64 rom_length);
// The identity of the file whose whole content the ROM bytes of the coming
// evidence_open are, the same before and after they were read: the ROM's
// digest is then taken from rom_stamp.txt beside the evidence files when that
// holds it for this identity, and kept there once the file has stood
// unchanged for a few seconds. An identity of another size than the bytes
// (all zero: none) is not used.
void evidence_rom_identity(const file_identity* identity);
void evidence_request_fresh();
int evidence_record(i32 kind, u32 address, u64 frame, const char* note);
int evidence_contains(i32 kind, u32 address);
i32 evidence_count(i32 kind);
void evidence_flush_kind(i32 kind);
void evidence_flush_all();
void evidence_frame_tick();

// The note recorded with an address (null when absent); for tools and tests.
const char* evidence_note(i32 kind, u32 address);

// The file stem of a kind (0-3), as "dispatch_misses"; null for a kind out
// of range.
const char* evidence_stem(i32 kind);
// The folder of the evidence files, ending in its separator; 0 when it does
// not fit in `size`.
int evidence_folder(char* out, size_t size);
// 1 when `name` is one the evidence files have or get: "<stem>.toml",
// "<stem>.prev.toml" or a parked "<stem>.<game>.toml" of any kind.
int evidence_file_name(const char* name);

// ---- Test seams ---------------------------------------------------------------

// Directory (ending in '/') that holds the evidence files instead of the
// executable's directory; null restores the executable's directory.
void evidence_set_directory(const char* dir);
// Wall clock in seconds used by the flush policy and the timestamps; null
// restores std::time.
void evidence_set_clock(std::time_t (*clock)());
// Forgets everything opened and recorded, as if the process started again
// (the exit handler stays registered; it does nothing while closed).
void evidence_reset();
