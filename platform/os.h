// Linux services the front end needs from the operating system: the
// executable's own path, replacing a file atomically with its data on disk,
// a high-resolution one-shot timer, the process's CPU time and cycles,
// clearing large buffers without touching them and bringing them in at
// once, the identity of a file, and what the system shows of a process.
#pragma once

#include <cstddef>
#include <cstdio>

#include "base/types.h"

// Writes the absolute path of the running executable into `buffer` (always
// terminated when `capacity` is not 0). Returns its length, or -1 when the
// path cannot be read or does not fit in capacity - 1 characters.
i32 os_exe_path(char* buffer, size_t capacity);

// Replaces `path` with `length` bytes of `data` so that a crash leaves either
// the old file or the new one: the bytes go to a temporary file beside the
// target, are flushed and synced, the temporary is renamed over the target
// and the directory is synced. The temporary is removed on failure.
// Returns 0 on success, -1 on failure (the target is then untouched).
i32 os_atomic_replace(const char* path, const void* data, size_t length);

// One-shot timer on the monotonic clock. `os_timer_create` returns a handle
// (>= 0) or -1. `os_timer_arm` starts it to fire once after `delay_ns`
// nanoseconds (a delay of 0 is raised to 1 ns so the timer still fires);
// returns 0 or -1. `os_timer_wait` blocks until it fires: 1 when it did,
// 0 on any failure. `os_timer_close` releases a handle (negative = none).
i32 os_timer_create();
i32 os_timer_arm(i32 timer, u64 delay_ns);
i32 os_timer_wait(i32 timer);
void os_timer_close(i32 timer);

// CPU time used by the process (user plus kernel) in nanoseconds; 0 when the
// query fails.
u64 os_process_cpu_ns();

// CPU cycles used by the process so far, counted by a hardware counter that
// is opened on first use; 0 when the platform refuses the counter.
u64 os_process_cycles();

// Sets `length` bytes at `data` to zero. The whole pages inside the range are
// handed back to the system rather than written: they read as zero and cost
// nothing until touched, so clearing a large buffer that was never written
// does not bring it into memory. For private anonymous memory only (static
// arrays, heap blocks), where a page handed back reads as zero.
void os_zero_memory(void* data, size_t length);

// Readies `length` bytes at `data`, private anonymous memory about to be
// written whole (a file read into it): the whole pages inside the range are
// brought in with one request rather than a fault each. Only a matter of
// speed, contents unchanged: where the system refuses, the pages fault in one
// by one as they would have.
void os_prefault_for_write(void* data, size_t length);

// What tells one state of a file from another: a replacement gets another
// device or inode, and every write or change of the inode sets the change
// time (which no call can set back) and mostly the size and the
// modification time.
struct file_identity {
  u64 device;
  u64 inode;
  u64 size;
  u64 mtime_s;
  u64 mtime_ns;
  u64 ctime_s;
  u64 ctime_ns;
};

// The identity of the open file `fd`: 0, or -1 (and *out all zero) when it
// cannot be read.
i32 os_file_identity(int fd, file_identity* out);
// 1 when the two identities are the same in every field.
int os_same_file_identity(const file_identity* a, const file_identity* b);
// Reads up to `length` bytes of `f` from where it stands into `buffer` and
// gives the file's identity in *identity when the file was the same before
// and after the read, else all zero: the bytes may then mix two versions of
// it. Returns the bytes read.
size_t os_read_identified(std::FILE* f, void* buffer, size_t length, file_identity* identity);

// What the system shows of a process: whether one of that id runs, its
// user, when it started and its executable. A process of another user
// shows no executable (except to root).
struct os_process_info {
  u32 exists;     // a process of that id runs (or has ended and not been waited for)
  u32 uid;        // its user, when it exists
  u64 start_ns;   // when it started, wall-clock nanoseconds since 1970, to about a second; 0 unknown
  u32 exe_known;  // 1 when its executable's path could be read
  char exe[512];  // that path, without the " (deleted)" of a file since replaced
};
// 0 with *out filled in (exists 0 for an id no process has), -1 for an id
// that cannot be a process's (0 or negative).
i32 os_process_look_up(i32 pid, os_process_info* out);
// Wall-clock nanoseconds since 1970 when this process started (taken as
// the program was loaded).
u64 os_process_started_ns();
