// Where a file is read or written, and how it is written safely: a target is
// an open folder and a name in it, found either by the usual rules for the
// paths the player types (following links) or confined beneath a base folder
// for names that come from outside (no symbolic link on any part, never
// outside the base). Writes go to a fresh temporary beside the target,
// created exclusively under a short unique name, and replace the target only
// once complete and on disk; reads open only regular files and never wait on
// a pipe.
#pragma once

#include <cstddef>
#include <cstdio>

#include "base/types.h"

constexpr u32 SAFE_FILE_NAME_MAX = 255;  // longest file name a folder holds
constexpr u32 SAFE_FILE_SHOWN_MAX = 511;

struct safe_file_target {
  int dir_fd;                           // the folder holding the file, -1 when none
  u32 confined;                         // 1: never follow a link at the name itself
  char name[SAFE_FILE_NAME_MAX + 1];    // the file's name in that folder
  char shown[SAFE_FILE_SHOWN_MAX + 1];  // the path as messages print it
};

// Why a confined name was refused; SAFE_FILE_OK when it was accepted.
enum safe_file_result : i32 {
  SAFE_FILE_OK = 0,
  SAFE_FILE_LINK,         // a part of the path, or the file itself, is a symbolic link
  SAFE_FILE_OUTSIDE,      // the path leads out of the base folder
  SAFE_FILE_NO_FOLDER,    // a folder on the way does not exist or is no folder
  SAFE_FILE_NOT_REGULAR,  // the name exists and is not a regular file
  SAFE_FILE_NOT_A_NAME,   // the path ends in a separator, "." or ".."
  SAFE_FILE_FAILED,       // the base folder cannot be opened, or another system error
};

// The target `path` names by the usual rules: relative to the current
// folder unless absolute, every link followed. With follow_link, a link at
// the name itself is followed too (to its final target, even one that does
// not exist yet), so that a write replaces the file the link points at and
// the link stays. Returns 0, or -1 with errno set (the target is then
// empty). Messages show `path`.
i32 safe_file_at_path(safe_file_target* t, const char* path, int follow_link);
// The target of `relative` beneath the folder `base`: resolved without
// following any symbolic link and never leaving `base`; the name itself may
// be absent or a regular file. Messages show `shown`.
safe_file_result safe_file_beneath(safe_file_target* t, const char* base, const char* relative, const char* shown);
// Closes the target's folder (harmless on an empty or closed target).
void safe_file_close(safe_file_target* t);
// A second target for the same file, with a folder of its own. 0 or -1.
i32 safe_file_copy(safe_file_target* into, const safe_file_target* from);
// Whether the folder holds an entry of that name (a dangling link counts).
int safe_file_exists(const safe_file_target* t);

// Opens the target for reading ("rb" or "r"). A confined target: only a
// regular file, never through a link, without waiting on a pipe or device.
// Null with errno set otherwise.
std::FILE* safe_file_open_read(const safe_file_target* t, const char* mode);
// Opens a file the program reads by a fixed or player-chosen name (links
// followed) for reading, only when it is a regular file: a pipe, device or
// folder at the name is refused at once (errno EINVAL, EISDIR), never
// waited on. With `size` not null it receives the file's size at the open,
// so that a reader can refuse or stop at a bound of its own.
std::FILE* safe_file_open_regular(const char* path, const char* mode, u64* size);
// Reads one line of text, up to and with its line feed, taking at most
// `budget` bytes from the file: its first size - 1 bytes go into `line`
// (NUL-terminated, the line feed dropped) and the rest of a longer line is
// read and dropped, with *cut set to 1 (else 0). A line is never split into
// two. Returns the bytes taken, 0 at the end of the file (or of the budget).
u64 safe_file_read_line(std::FILE* f, char* line, u32 size, u64 budget, u32* cut);
// The system's reason of the file failure just seen, for the failure lines
// of saves, dumps and captures: errno's text ("Permission denied", "No space
// left on device", "Read-only file system"); a failure that set none (a
// short write can) reads as an input/output error.
const char* safe_file_reason();
// Steps over a UTF-8 byte-order mark at the start of a text file just
// opened for reading (as Windows editors write one), so that the first line
// reads as if it were not there; anything else is left to be read (the file
// goes back to its start). Returns the bytes stepped over, 3 or 0.
u32 safe_file_skip_bom(std::FILE* f);
// Opens a file written as it grows (a log) by a fixed or player-chosen name
// (links followed) for writing, created or emptied, without ever waiting:
// a pipe without a reader is refused at once (errno ENXIO), a folder too.
// "w" stream, or null with errno set.
std::FILE* safe_file_open_log(const char* path);
// Opens the target for a stream written as it grows (logs, captures):
// created or emptied; a confined target only as a regular file and never
// through a link, nor when the file it opened has a second name (a hard
// link) or is not the folder's own (safe_file_in_folder). A descriptor, or
// -1 with errno set.
int safe_file_open_stream(const safe_file_target* t);
// Whether the open file `fd` is the folder's own file `name`, checked after
// opening it, before anything is written into it: a regular file with no
// other name (one link), on the folder's file system, that the folder's
// entry `name` still holds. 0, or -1 with errno EMLINK (a second name: a
// hard link that may lead anywhere), EXDEV (another file system: mounted
// over the name) or ESTALE (the name holds another file now).
i32 safe_file_in_folder(int fd, int dir_fd, const char* name);

// One atomic replacement in progress.
struct safe_file_write {
  std::FILE* file;  // the temporary, open for writing (null when none)
  int dir_fd;       // the target's folder (borrowed from the target)
  u32 direct;       // 1: writing into the player's device or pipe itself
  char temp[SAFE_FILE_NAME_MAX + 1];
  char name[SAFE_FILE_NAME_MAX + 1];
};

// Creates the temporary beside the target (mode "wb", "w+b" or "w") under a
// new name no other file has, whatever the target's name; an existing
// target's permissions carry over; the temporary is locked (flock) until
// the write ends. A player's path that names a device or
// a pipe is written into directly instead (a confined one is refused).
// Null with errno set.
std::FILE* safe_file_begin(safe_file_write* w, const safe_file_target* t, const char* mode);
// safe_file_begin for a file only its owner may read or write: the
// temporary is made 0600 from its first moment, whatever the umask, and so
// is the file, whatever it replaces.
std::FILE* safe_file_begin_private(safe_file_write* w, const safe_file_target* t, const char* mode);
// Flushes, syncs and closes the temporary, renames it over the target and
// syncs the folder. 0, or -1 with errno of the first failure; on failure
// the temporary is removed and the target is as it was.
i32 safe_file_commit(safe_file_write* w);
// What a commit makes durable: the temporary's bytes before the rename (a
// crash then leaves the old file or the whole new one, never a torn one),
// and the rename itself (a crash then leaves the new one). A write whose
// loss would cost nothing needs neither; one that carries the old file's
// data on under a new header needs only the first.
enum safe_file_sync : u32 {
  SAFE_FILE_SYNC_NONE = 0,
  SAFE_FILE_SYNC_CONTENTS = 1,
  SAFE_FILE_SYNC_ALL = 3,  // contents and rename, as safe_file_commit does
};
// safe_file_commit with only the syncs that `sync` asks for.
i32 safe_file_commit_synced(safe_file_write* w, safe_file_sync sync);
// Gives the write up: the temporary is closed and removed.
void safe_file_abort(safe_file_write* w);
// begin, one write of `length` bytes, commit: 0; -1 when the temporary
// cannot be created, -2 when writing it or replacing the target failed
// (errno set either way).
i32 safe_file_write_whole(const safe_file_target* t, const void* data, size_t length);

// Moves the target's file to `new_name` in the same folder, never replacing
// a file of that name. 0, or -1 with errno set (EEXIST when taken).
i32 safe_file_move_aside(const safe_file_target* t, const char* new_name);

// The confined walk uses openat2 where the system has it; tests turn it off
// to run the walk of single folders that stands in for it elsewhere.
void safe_file_use_openat2(int on);

// The target of one of the program's own files at `path` (a slot, its
// thumbnail, the battery RAM file): a link the player made at the name is
// followed to its file as with safe_file_at_path, but only a regular file
// is ever read or replaced there. A pipe, device or folder at the name is
// refused at once, never waited on or written into. 0, or -1 with errno set.
i32 safe_file_at_own_path(safe_file_target* t, const char* path);

// Removes the temporaries "<name>.<6 random>.tmp" in `dir` that a write
// left when its process was killed: those of each name `is_own` accepts,
// and those whose tag carries the check this program's writes give it,
// whatever their name (a save state under a client's name), with one line
// each ("[files] removed stale temporary <shown_dir><temporary> ...").
// Only the player's own regular files last written before this process
// started go, and of those only the unlocked ones: every temporary is
// locked by its writer while it is written, so a live runner's is never
// taken. Returns how many were removed.
i32 safe_file_sweep_temporaries(const char* dir, int (*is_own)(const char* name), const char* shown_dir);
// The same for the names `is_own` accepts only (in a folder shared with
// other programs, such as $HOME or /tmp).
i32 safe_file_sweep_own_temporaries(const char* dir, int (*is_own)(const char* name), const char* shown_dir);
