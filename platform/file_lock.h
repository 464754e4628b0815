// Locks that mark a file as one runner's while it works on it: an exclusive
// flock on a file only the player's user may open, taken without ever
// waiting. A lock that is held is told apart by who holds it: a runner of
// this user holds it exclusively on a file of this user's; a shared lock,
// a lock file of another user or a holder process of another user is
// somebody else's, never a runner of ours, and the caller goes on without
// the lock.
#pragma once

#include "base/types.h"

enum file_lock_result : i32 {
  FILE_LOCK_HELD = 0,  // taken: this process holds it
  FILE_LOCK_BUSY,      // another runner of this user holds it
  FILE_LOCK_FOREIGN,   // held by somebody who is no runner of ours (see `file_lock.holder`)
  FILE_LOCK_NONE,      // no lock to be had: no folder to make it in, or no regular file at the name
};

struct file_lock {
  int fd;           // the locked file while held, else -1
  int dir_fd;       // its folder while held, else -1
  i32 owner_pid;    // the process that took it (a forked copy never removes it)
  u32 holder_uid;   // FILE_LOCK_FOREIGN: the other user's id, when known
  u32 shared;       // FILE_LOCK_FOREIGN: the holder has only a shared lock
  u32 other_owner;  // FILE_LOCK_FOREIGN: the file belongs to another user
  u32 error;        // FILE_LOCK_NONE: the system's error number for it, 0 when none
  u32 file_type;    // FILE_LOCK_NONE: the type bits (S_IFMT) of what stands at the name, 0 when unknown
  char name[256];
};

// Takes the lock on `name` in the folder `dir` (made with mode 0600 when
// absent; a file of this user's with wider permissions is narrowed to
// 0600). Never waits. With `create` 0 an absent file gives FILE_LOCK_NONE.
// The lock is known to be on the file the name holds when it returns.
file_lock_result file_lock_take(file_lock* l, const char* dir, const char* name, int create);
// Drops a held lock; with `remove` the file goes too (only while still
// held, and only when its name still holds the locked file, so that a
// runner that takes the lock at the same time never loses it).
void file_lock_release(file_lock* l, int remove);
// A few words on a foreign holder for the caller's line: "another user (uid
// N)", "a shared lock (no runner's)" and so on.
const char* file_lock_holder_text(const file_lock* l, char* out, u32 size);
// A few words on why a lock could not be had (FILE_LOCK_NONE): "it is a
// pipe or device", "it is a symbolic link", the system's reason.
const char* file_lock_failure_text(const file_lock* l, char* out, u32 size);
