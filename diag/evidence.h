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

#include <cstdio>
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

// ---- Inside the module (exposed for its tests) ------------------------------

struct evidence_entry {
  u32 address;  // always below $1000000
  u32 stored;   // 1 once the kind's file holds it
  char* note;   // owned, or null
};

struct evidence_set {
  const char* stem;
  const char* kind_name;
  const char* table_name;
  const char* key_name;
  const char* comment1;
  const char* comment2;
  evidence_entry* entries;  // file order
  i32 count;
  i32 capacity;
  u32* slots;         // entry index + 1, 0 = empty; open addressing, linear probing
  i32 slot_capacity;  // 0 or a power of two
  u32 dirty;
  u32 sessions;        // this session's number (the one its notes give)
  u64 earlier_frames;  // the file's "frames:" value when its header was last read or written
  char first_updated[32];
  // Set when this run could not move the kind's old file aside, or could not
  // read or parse it: the old file is then left untouched and this run keeps
  // the kind's entries in memory only.
  u32 write_blocked;
  // Set while the last rewrite failed (said once on standard error until a
  // rewrite succeeds again); the kind stays dirty so that it is retried.
  u32 write_failing;
  // The file as this runner last left it, so that a change by another
  // runner shows: its identity and its length (0: not known).
  u64 file_dev;
  u64 file_ino;
  u64 file_end;
  i32 stored_upto;     // entries below this index are all in the file
  u32 file_sessions;   // the file's "sessions:" value when its header was last read or written
  u64 frames_counted;  // session frames already counted in earlier_frames
  u32 header_stale;    // entries were appended since the header was last written
  // The file whose name this runner last made durable (both 0: none): an
  // append to any other file syncs the folder too, so that its entries
  // never sit in a file whose rename a crash may undo.
  u64 synced_dev;
  u64 synced_ino;
};

struct evidence_header {
  u32 loaded;  // the file could be opened
  char game[64];
  char build_id[64];
  u32 sessions;  // saturates at its largest value
  u64 frames;    // saturates at its largest value
  char first_updated[32];
  // Kept so that a file merged into another keeps that file's own header.
  char display_name[128];
  char build_info[256];
  u64 session_frames;
  // The file exists but reading it failed (a directory, an I/O error).
  u32 unreadable;
  // The first line (1-based) that is none of the forms the reader knows, or
  // 0 when every line was understood. Such lines are skipped: the file is
  // used and rewritten without them.
  u32 malformed_line;
  // The file is larger than the reader takes (EVIDENCE_READ_MAX): it was
  // not read, or reading stopped there.
  u32 too_large;
};

// The most the reader takes of one file: far more than every address of
// the cartridge with its note, far less than memory.
constexpr u64 EVIDENCE_READ_MAX = u64(64) << 20;
// The periodic flush rewrites a file (its header's frame counts) only up to
// this size; a larger one gets its new entries appended and its header at
// the end of the session.
constexpr u64 EVIDENCE_PERIODIC_REWRITE_MAX = u64(1) << 20;

// The state of one kind (0-3), or null for a kind out of range.
evidence_set* evidence_kind_set(i32 kind);
// Reads a file into the set (emptied first). Accepts the writer's form and
// what a person may make of it: blank lines, comments anywhere, several
// entries on a line, one-line lists, decimal or hexadecimal numbers. Only a
// regular file is read (a pipe or device is never waited on), and at most
// EVIDENCE_READ_MAX bytes of it.
void evidence_read_file(const char* path, evidence_set* set, evidence_header* header);
int evidence_add(evidence_set* set, u32 address, const char* note);
i32 evidence_find(const evidence_set* set, u32 address);
void evidence_clear(evidence_set* set);
// Rewrites the kind's file whole under its lock, with what another runner
// added merged in. 1 when written.
int evidence_write_kind(evidence_set* set);
int evidence_write_stream(std::FILE* file, const evidence_set* set, const char* last_updated);
void evidence_sanitize_note(char* text);
char* evidence_trim(char* text);
// The FNV-1a digest of the executable file (of build_info when the file
// cannot be read), 1 in place of 0; computed once per process, or taken from
// build_stamp.txt beside the evidence files when that holds it for the
// executable's identity (device, inode, size and times) as it stands.
u32 evidence_exe_fingerprint();
// Test seam: the next evidence_exe_fingerprint looks for the digest again.
void evidence_forget_exe_fingerprint();
const char* evidence_build_info();
const char* evidence_build_id();
// FNV-1a 32-bit over a byte range, continuing from `hash` (0x811C9DC5 to start).
u32 evidence_fnv1a(u32 hash, const u8* data, u64 length);
// The adapter's game id reduced to A-Z a-z 0-9 '-' '_' (at most 63), else "game".
void evidence_sanitize_id(const char* id, char* out, u32 size);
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
