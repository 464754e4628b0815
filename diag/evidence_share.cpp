// Writing a kind's file beside other runners of the same folder: every
// change under the file's lock, after merging in what another runner added
// since, new entries appended in place of the list's closing line, the whole
// file rewritten when that cannot be done.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/evidence_internal.h"
#include "platform/file_lock.h"
#include "platform/safe_file.h"

using namespace evidence_detail;

namespace {

constexpr char LIST_CLOSE[] = "]\n";
constexpr u64 LIST_CLOSE_LEN = sizeof LIST_CLOSE - 1;
constexpr size_t KIND_FOLDER_MAX = 1100;

// A runner of ours holds a kind's file only while it writes it: its lock
// is tried again for this long before going on without it.
constexpr int OURS_RETRY_MS = 200;
constexpr int OURS_RETRY_STEP_MS = 2;

i32 kind_index(const evidence_set* set) { return static_cast<i32>(set - evidence_sets); }

bool read_exact_at(int fd, char* out, u64 length, u64 at) {
  u64 done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(at + done));
    if (n <= 0) return false;
    done += static_cast<u64>(n);
  }
  return true;
}

bool write_exact_at(int fd, const char* data, u64 length, u64 at) {
  u64 done = 0;
  while (done < length) {
    const ssize_t n = ::pwrite(fd, data + done, length - done, static_cast<off_t>(at + done));
    if (n <= 0) return false;
    done += static_cast<u64>(n);
  }
  return true;
}

// Whether the file's last bytes are the list's closing line.
bool ends_with_list_close(int fd, u64 size) {
  char tail[LIST_CLOSE_LEN];
  return size >= LIST_CLOSE_LEN && read_exact_at(fd, tail, LIST_CLOSE_LEN, size - LIST_CLOSE_LEN) &&
         std::memcmp(tail, LIST_CLOSE, LIST_CLOSE_LEN) == 0;
}

void remember_file(evidence_set* set, const struct stat& st) {
  set->file_dev = static_cast<u64>(st.st_dev);
  set->file_ino = static_cast<u64>(st.st_ino);
  set->file_end = static_cast<u64>(st.st_size);
}

bool same_file(const evidence_set* set, const struct stat& st) {
  return set->file_end != 0 && set->file_dev == static_cast<u64>(st.st_dev) &&
         set->file_ino == static_cast<u64>(st.st_ino);
}

// Takes the entries of `from` (read from the kind's file) into the set as
// stored ones: the file holds them already.
void merge_stored(evidence_set* set, const evidence_set* from) {
  for (i32 i = 0; i < from->count; ++i) {
    const evidence_entry& e = from->entries[i];
    i32 at = evidence_find(set, e.address);
    if (at < 0 && evidence_add(set, e.address, e.note)) at = set->count - 1;
    if (at >= 0) set->entries[at].stored = 1;
  }
}

// The lines another runner appended since this one last wrote: from this
// runner's closing line to the end, entry lines and a closing line. False
// when the tail is anything else.
bool merge_appended(evidence_set* set, int fd, u64 size) {
  const u64 from = set->file_end - LIST_CLOSE_LEN;
  const u64 length = size - from;
  if (length > EVIDENCE_READ_MAX) return false;
  char* text = static_cast<char*>(std::malloc(length + 1));
  if (text == nullptr) return false;
  bool ok = read_exact_at(fd, text, length, from);
  text[ok ? length : 0] = '\0';
  evidence_set appended = scratch_of(set);
  bool in_list = true;
  for (char* line = text; ok && *line != '\0';) {
    char* end = std::strchr(line, '\n');
    if (end == nullptr) {
      ok = false;  // the last line has no end
      break;
    }
    *end = '\0';
    char* t = evidence_trim(line);
    line = end + 1;
    if (t[0] == '\0' || t[0] == '#') continue;
    ok = in_list && read_list_text(t, &appended, &in_list);
  }
  ok = ok && !in_list;
  if (ok) merge_stored(set, &appended);
  free_scratch(&appended);
  std::free(text);
  return ok;
}

enum class file_sync { append, rewrite, blocked };

// The whole file read again (another runner rewrote it): its entries are
// merged in and its header counters taken. Whether this runner may append
// to it, must rewrite it (empty, or not ending in the list's closing line)
// or must leave it (no longer this build's or game's, or unusable).
file_sync merge_whole_file(evidence_set* set, const char* path, int fd, const struct stat& st) {
  if (st.st_size == 0) return file_sync::rewrite;
  evidence_set file = scratch_of(set);
  evidence_header h;
  evidence_read_file(path, &file, &h);
  char why[64];
  const bool ours = h.loaded && unusable(h, why, sizeof why) == nullptr &&
                    std::strcmp(h.game, evidence_internal.game_id) == 0 &&
                    std::strcmp(h.build_id, evidence_internal.build_id) == 0;
  if (ours) {
    merge_stored(set, &file);
    if (h.sessions > set->file_sessions) set->file_sessions = h.sessions;
    set->earlier_frames = h.frames;
  }
  free_scratch(&file);
  if (!ours) return file_sync::blocked;
  remember_file(set, st);
  return ends_with_list_close(fd, static_cast<u64>(st.st_size)) ? file_sync::append : file_sync::rewrite;
}

// Brings the set up to date with its file, under the file's lock.
file_sync sync_with_file(evidence_set* set, const char* path, int fd, const struct stat& st) {
  const u64 size = static_cast<u64>(st.st_size);
  if (same_file(set, st) && set->file_end >= LIST_CLOSE_LEN) {
    if (size == set->file_end && ends_with_list_close(fd, size)) return file_sync::append;
    if (size > set->file_end && ends_with_list_close(fd, size) && merge_appended(set, fd, size)) {
      set->file_end = size;
      return file_sync::append;
    }
  }
  return merge_whole_file(set, path, fd, st);
}

// The entry lines not in the file yet, and the closing line after them.
char* unstored_lines(const evidence_set* set, u64* length) {
  u64 need = LIST_CLOSE_LEN + 1;
  for (i32 i = set->stored_upto; i < set->count; ++i) {
    const evidence_entry& e = set->entries[i];
    if (!e.stored) need += 16 + (e.note != nullptr ? std::strlen(e.note) : 0);
  }
  char* text = static_cast<char*>(std::malloc(need));
  if (text == nullptr) return nullptr;
  u64 n = 0;
  for (i32 i = set->stored_upto; i < set->count; ++i) {
    const evidence_entry& e = set->entries[i];
    if (e.stored) continue;
    const int w = e.note != nullptr ? std::snprintf(text + n, need - n, "  0x%06X, # %s\n", e.address, e.note)
                                    : std::snprintf(text + n, need - n, "  0x%06X,\n", e.address);
    n += static_cast<u64>(w);
  }
  std::memcpy(text + n, LIST_CLOSE, LIST_CLOSE_LEN);
  *length = n + LIST_CLOSE_LEN;
  return text;
}

// Appends the entries not in the file yet in place of its closing line,
// then the closing line again, and commits them to disk: the cost is that
// of the new lines, whatever the file's size. A write that fails puts the
// closing line back, so the file is as it was.
bool append_unstored(evidence_set* set, int fd, const char* path) {
  u64 length = 0;
  char* text = unstored_lines(set, &length);
  if (text == nullptr) return false;
  bool ok = true;
  if (length > LIST_CLOSE_LEN) {
    const u64 at = set->file_end - LIST_CLOSE_LEN;
    ok = write_exact_at(fd, text, length, at) && ::fdatasync(fd) == 0;
    if (!ok) {
      const int err = errno;
      struct stat now;
      write_exact_at(fd, LIST_CLOSE, LIST_CLOSE_LEN, at);
      if (::fstat(fd, &now) == 0 && static_cast<u64>(now.st_size) != set->file_end)
        ::ftruncate(fd, static_cast<off_t>(set->file_end));
      ::fdatasync(fd);
      errno = err;
    } else {
      set->file_end = at + length;
      if (set->synced_dev != set->file_dev || set->synced_ino != set->file_ino) {
        sync_directory_of(path);
        set->synced_dev = set->file_dev;
        set->synced_ino = set->file_ino;
      }
    }
  }
  std::free(text);
  if (ok && length > LIST_CLOSE_LEN) set->header_stale = 1;
  if (ok) mark_all_stored(set);
  return ok;
}

// What a rewrite must make durable. Without entries a lost rewrite loses
// only header counters: nothing is synced. When the file it replaces holds
// every entry already, the new bytes are synced before the rename (so the
// name never leads to a torn file) but the rename is not: a crash that
// undoes it leaves the same entries under the old header. Only new entries
// need both.
safe_file_sync rewrite_sync(const evidence_set* set) {
  if (set->count == 0) return SAFE_FILE_SYNC_NONE;
  for (i32 i = 0; i < set->count; ++i)
    if (!set->entries[i].stored) return SAFE_FILE_SYNC_ALL;
  return SAFE_FILE_SYNC_CONTENTS;
}

}  // namespace

namespace evidence_detail {

// The kind's file, opened and locked exclusively, never waiting on anybody:
// the lock is known to be on the file the name holds now, and the file is
// one only the player's user may open (a file is made, mode 0600, when
// there is none). Returns the descriptor, or -1 when no lock can be had (a
// pipe or folder at the name, a second name of another file, an
// unwritable folder, a lock of somebody who is no runner of ours, said
// once): the caller goes on without one.
int lock_kind_file(evidence_set* set, const char* path, file_lock* lock, struct stat* st) {
  char folder[KIND_FOLDER_MAX];
  copy_text(folder, sizeof folder, path);
  char* slash = std::strrchr(folder, '/');
  const char* name = slash != nullptr ? path + (slash - folder) + 1 : path;
  if (slash != nullptr) slash[1] = '\0';
  else folder[0] = '\0';
  file_lock_result r = FILE_LOCK_NONE;
  for (int waited = 0;; waited += OURS_RETRY_STEP_MS) {
    r = file_lock_take(lock, folder, name, 1);
    if (r != FILE_LOCK_BUSY || waited >= OURS_RETRY_MS) break;
    ::usleep(OURS_RETRY_STEP_MS * 1000);
  }
  if (r == FILE_LOCK_FOREIGN && !evidence_internal.foreign_lock_said[kind_index(set)]) {
    evidence_internal.foreign_lock_said[kind_index(set)] = 1;
    char why[96];
    std::fprintf(stderr, "[evidence] %s.toml is locked, but not by a runner (%s); going on without its lock\n",
                 set->stem, file_lock_holder_text(lock, why, sizeof why));
  }
  if (r != FILE_LOCK_HELD || ::fstat(lock->fd, st) != 0) {
    file_lock_release(lock, 0);
    return -1;
  }
  return lock->fd;
}

void unlock_kind_file(file_lock* lock) { file_lock_release(lock, 0); }

void mark_all_stored(evidence_set* set) {
  for (i32 i = set->stored_upto; i < set->count; ++i) set->entries[i].stored = 1;
  set->stored_upto = set->count;
}

// Rewrites the kind's file whole from the set (the caller holds its lock).
bool rewrite_file(evidence_set* set, const char* path) {
  char last_updated[32];
  format_timestamp(now_seconds(), last_updated, sizeof last_updated);
  const header_view v = current_view(set, last_updated);
  const safe_file_sync sync = rewrite_sync(set);
  struct stat written;
  if (!write_replacing(path, set, v, sync, &written)) return false;
  remember_file(set, written);
  set->synced_dev = sync == SAFE_FILE_SYNC_ALL ? static_cast<u64>(written.st_dev) : 0;
  set->synced_ino = sync == SAFE_FILE_SYNC_ALL ? static_cast<u64>(written.st_ino) : 0;
  mark_all_stored(set);
  set->header_stale = 0;
  set->file_sessions = v.sessions;
  set->earlier_frames = v.frames;
  set->frames_counted = evidence_internal.session_frames;
  return true;
}

// The one line of a write that failed (until one succeeds again); the kind
// stays dirty so that it is tried again.
void report_write_failure(evidence_set* set) {
  if (!set->write_failing)
    std::fprintf(stderr, "[evidence] %s.toml: cannot be written (%s); the earlier file stays as it was\n", set->stem,
                 std::strerror(errno));
  set->write_failing = 1;
  set->dirty = 1;
}

// One write of the kind's file under its lock: what another runner added
// merged in first, then the new entries appended, or the whole file
// rewritten. 1 when written.
int write_kind_shared(evidence_set* set, write_how how) {
  if (set->write_blocked) return 0;
  char path[1100];
  if (!evidence_path(set->stem, ".toml", path, sizeof path)) return 0;
  struct stat st;
  file_lock lock;
  const int fd = lock_kind_file(set, path, &lock, &st);
  file_sync sync = fd >= 0 ? sync_with_file(set, path, fd, st) : file_sync::rewrite;
  if (sync == file_sync::blocked) {
    std::fprintf(stderr,
                 "[evidence] %s.toml now holds another build's or game's evidence, or cannot be read; leaving "
                 "it untouched and keeping this run's entries in memory\n",
                 set->stem);
    set->write_blocked = 1;
    unlock_kind_file(&lock);
    return 0;
  }
  if (how == write_how::rewrite || fd < 0) sync = file_sync::rewrite;
  const bool ok = sync == file_sync::append ? append_unstored(set, fd, path) : rewrite_file(set, path);
  const int err = errno;
  unlock_kind_file(&lock);
  errno = err;
  if (!ok) {
    report_write_failure(set);
    return 0;
  }
  set->write_failing = 0;
  return 1;
}

}  // namespace evidence_detail

int evidence_write_kind(evidence_set* set) { return write_kind_shared(set, write_how::rewrite); }
