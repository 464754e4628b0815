// What the evidence module's own files share and nothing else needs: the
// record of one kind and what reading a file found, the module's state, and
// the helpers more than one of its files uses. Its tests and its fuzz
// program include it too.
//
// The module's files, by concern:
//   evidence.cpp        the module's state, its texts and paths, the hash
//                       index, and the operations of the execution core
//   evidence_stamp.cpp  the build stamp: the executable's and the ROM's
//                       digests, and the stamp files that keep them
//   evidence_read.cpp   reading a file: its header comments and its list
//   evidence_write.cpp  a file's text, replacing a file whole, and moving
//                       one aside into another
//   evidence_share.cpp  writing beside other runners: the kind file's lock,
//                       what another runner added merged in, appends
//   evidence_open.cpp   opening one kind: parking another game's file,
//                       taking this game's back, moving another build's aside
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <ctime>

#include "base/types.h"
#include "diag/evidence.h"
#include "platform/file_lock.h"
#include "platform/os.h"
#include "platform/safe_file.h"

// ---- A kind's record, and what reading a file found ------------------------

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

// ---- The module's state ------------------------------------------------------

struct evidence_state_internal {
  u32 open;
  u32 fresh;
  u32 exit_handler_registered;
  char game_id[64];
  char display_name[128];
  char build_id[64];
  char build_info[256];
  u32 build_info_ready;
  u64 session_frames;
  u64 frames_at_last_flush;
  std::time_t last_flush_attempt;
  u32 exe_fingerprint;         // 0 until computed
  file_identity rom_identity;  // of the file the opening's ROM bytes are, or all zero
  char directory[1024];        // test override; empty = the executable's directory
  std::time_t (*clock)();
  // Set once the line about a stamp file that is no regular file has been
  // printed (build_stamp, rom_stamp), and a kind's line about a lock of
  // somebody else's.
  u32 stamp_unusable_said[2];
  u32 foreign_lock_said[EVIDENCE_KINDS];
};
extern evidence_state_internal evidence_internal;

// The four kinds, in kind order.
extern evidence_set evidence_sets[EVIDENCE_KINDS];

// ---- Shared by the module's files ----------------------------------------------

namespace evidence_detail {

constexpr u32 FNV_BASIS = 0x811C9DC5u;
constexpr u32 FNV_PRIME = 0x01000193u;
constexpr u32 ADDRESS_MASK = 0xFFFFFFu;
constexpr size_t KIND_PATH_MAX = 1100;  // the folder (at most 1023) and a name
constexpr size_t REASON_MAX = 64;

// Texts and paths (evidence.cpp).
std::time_t now_seconds();
void format_timestamp(std::time_t t, char* out, size_t size);
// Copies src into a fixed field, cut to the field.
void copy_text(char* out, size_t size, const char* src);
// Blanks the characters that would break a comment line or the list.
void blank_specials(char* text);
// The directory that holds the evidence files, ending in its separator.
bool evidence_directory(char* out, size_t size);
// "<directory><stem><suffix>"; false when the path does not fit.
bool evidence_path(const char* stem, const char* suffix, char* out, size_t size);
// Commits a directory entry change (a rename) to disk.
void sync_directory_of(const char* path);
// Moves a file over another (replacing it) and writes the change through.
bool move_replace(const char* from, const char* to);
bool file_exists(const char* path);

// The ROM bytes' digest, from rom_stamp.txt where it holds it (evidence_stamp.cpp).
u32 rom_digest(const u8* rom, u64 length);

// Reading (evidence_read.cpp).
void forget_header(evidence_header* h);
// The list part of one line (after its '[' on the opening line). Entries go
// into the set; a note after '#' belongs to the last entry before it.
// Returns false for text that is no entry; clears *in_list at the ']'.
bool read_list_text(char* p, evidence_set* set, bool* in_list);

// Writing one file (evidence_write.cpp).
// The header values one written file shows.
struct header_view {
  const char* game_id;
  const char* display_name;
  const char* build_id;
  const char* build_info;
  u32 sessions;
  u64 frames;
  u64 session_frames;
  const char* first_updated;
  const char* last_updated;
};
// The header values of this run's file of the kind.
header_view current_view(const evidence_set* set, const char* last_updated);
// Replaces the file at `path` with the set's lines through a fresh
// temporary beside it: the earlier file stays whole unless the new one is
// complete (and on disk as far as `sync` asks). False with errno set.
bool write_replacing(const char* path, const evidence_set* set, const header_view& v, safe_file_sync sync,
                     struct stat* written = nullptr);
// A scratch set of the same kind, for reading a second file beside the kind's.
evidence_set scratch_of(const evidence_set* kind);
void free_scratch(evidence_set* s);
// Moves the kind's file `from` (already read into `set`, header `from_h`) to
// `into`, keeping the entries `into` holds already.
bool move_merging(const char* from, const evidence_set* set, const evidence_header& from_h, const char* into);
// Why a file that exists cannot be used, or null when it can.
const char* unusable(const evidence_header& h, char* why, size_t size);

// Writing beside other runners (evidence_share.cpp).
// The kind's file, opened and locked exclusively, never waiting on anybody;
// -1 when no lock can be had (the caller goes on without one).
int lock_kind_file(evidence_set* set, const char* path, file_lock* lock, struct stat* st);
void unlock_kind_file(file_lock* lock);
void mark_all_stored(evidence_set* set);
// Rewrites the kind's file whole from the set (the caller holds its lock).
bool rewrite_file(evidence_set* set, const char* path);
// The one line of a write that failed; the kind stays dirty.
void report_write_failure(evidence_set* set);
enum class write_how { append, rewrite };
// One write of the kind's file under its lock. 1 when written.
int write_kind_shared(evidence_set* set, write_how how);

// Opening one kind, under its file's lock (evidence_open.cpp).
void open_kind(evidence_set* set);

}  // namespace evidence_detail
