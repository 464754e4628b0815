// Writing an evidence file: its text, a file replaced whole through a
// temporary, and a file moved aside into another of its kind.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/evidence_internal.h"
#include "platform/safe_file.h"

using namespace evidence_detail;

namespace {

u64 add_saturating(u64 a, u64 b) { return a > ~0ull - b ? ~0ull : a + b; }

// The lines of one file; true while the stream shows no error.
bool write_lines(std::FILE* f, const evidence_set* set, const header_view& v) {
  std::fprintf(f, "# %s\n", set->comment1);
  std::fprintf(f, "# %s\n", set->comment2);
  std::fprintf(f, "# Accumulates across launches of this build only; a different build\n");
  std::fprintf(f, "# (executable or ROM) starts a fresh file and keeps the old one as\n");
  std::fprintf(f, "# %s.prev.toml. Each entry comment gives the session and frame it was\n", set->stem);
  std::fprintf(f, "# first seen in.\n");
  std::fprintf(f, "#\n");
  std::fprintf(f, "# game:           %s (%s)\n", v.game_id, v.display_name);
  std::fprintf(f, "# build_id:       %s\n", v.build_id);
  std::fprintf(f, "# build_info:     %s\n", v.build_info);
  std::fprintf(f, "# sessions:       %u\n", v.sessions);
  std::fprintf(f, "# frames:         %llu\n", static_cast<unsigned long long>(v.frames));
  std::fprintf(f, "# session_frames: %llu (latest session)\n", static_cast<unsigned long long>(v.session_frames));
  std::fprintf(f, "# entries:        %d\n", set->count);
  std::fprintf(f, "# first_updated:  %s\n", v.first_updated);
  std::fprintf(f, "# last_updated:   %s\n", v.last_updated);
  std::fprintf(f, "format_version = 1\n");
  std::fprintf(f, "evidence_kind = \"%s\"\n", set->kind_name);
  std::fprintf(f, "\n");
  std::fprintf(f, "[%s]\n", set->table_name);
  std::fprintf(f, "%s = [\n", set->key_name);
  for (i32 i = 0; i < set->count; ++i) {
    const evidence_entry& e = set->entries[i];
    if (e.note != nullptr) std::fprintf(f, "  0x%06X, # %s\n", e.address, e.note);
    else std::fprintf(f, "  0x%06X,\n", e.address);
  }
  std::fprintf(f, "]\n");
  return std::ferror(f) == 0;
}

int write_stream_as(std::FILE* f, const evidence_set* set, const header_view& v) {
  bool ok = write_lines(f, set, v) && std::fflush(f) == 0 && std::ferror(f) == 0;
  if (ok) ::fsync(::fileno(f));
  if (std::fclose(f) != 0) ok = false;
  return ok ? 1 : 0;
}

}  // namespace

namespace evidence_detail {

// Replaces the file at `path` with the set's lines through a fresh
// temporary beside it: the earlier file stays whole unless the new one is
// complete (and on disk as far as `sync` asks). False with errno set.
bool write_replacing(const char* path, const evidence_set* set, const header_view& v, safe_file_sync sync,
                     struct stat* written) {
  safe_file_target target;
  if (safe_file_at_path(&target, path, 0) != 0) return false;
  safe_file_write w;
  std::FILE* f = safe_file_begin(&w, &target, "w");
  bool ok = f != nullptr;
  // Only the player's user may open an evidence file: its lock is taken on it.
  if (ok && ::fchmod(::fileno(f), 0600) != 0) {
    safe_file_abort(&w);
    ok = false;
  }
  if (ok && !write_lines(f, set, v)) {
    safe_file_abort(&w);
    ok = false;
  }
  // The new file's identity and length, taken before it gets its name: a
  // runner that changes it after the rename shows as a change.
  if (ok && written != nullptr && (std::fflush(f) != 0 || ::fstat(::fileno(f), written) != 0)) {
    safe_file_abort(&w);
    ok = false;
  }
  ok = ok && safe_file_commit_synced(&w, sync) == 0;
  const int err = errno;
  safe_file_close(&target);
  errno = err;
  return ok;
}

// A scratch set of the same kind, for reading a second file beside the kind's.
evidence_set scratch_of(const evidence_set* kind) {
  evidence_set s = *kind;
  s.entries = nullptr;
  s.count = 0;
  s.capacity = 0;
  s.slots = nullptr;
  s.slot_capacity = 0;
  return s;
}

void free_scratch(evidence_set* s) {
  evidence_clear(s);
  std::free(s->entries);
  std::free(s->slots);
}

// Moves the kind's file `from` (already read into `set`, header `from_h`) to
// `into`. When `into` already exists its entries are kept: the result is its
// entries followed by those of `from` it lacks, under its own header. Fails,
// leaving both files as they were, when `into` cannot be read or parsed or
// the merged file cannot be written.
bool move_merging(const char* from, const evidence_set* set, const evidence_header& from_h, const char* into) {
  if (!file_exists(into)) return move_replace(from, into);
  evidence_set merged = scratch_of(set);
  evidence_header h;
  evidence_read_file(into, &merged, &h);
  // A file of another build or game is merged into only when every line of
  // it was understood: its lines are not this build's to drop.
  bool ok = h.loaded && !h.unreadable && !h.too_large && h.malformed_line == 0;
  for (i32 i = 0; ok && i < set->count; ++i) {
    const evidence_entry& e = set->entries[i];
    if (evidence_find(&merged, e.address) < 0 && !evidence_add(&merged, e.address, e.note)) ok = false;
  }
  if (ok) {
    char last_updated[32];
    format_timestamp(now_seconds(), last_updated, sizeof last_updated);
    const header_view v = {h.game[0] != '\0' ? h.game : from_h.game,
                           h.display_name[0] != '\0' ? h.display_name : from_h.display_name,
                           h.build_id,
                           h.build_info,
                           h.sessions,
                           h.frames,
                           h.session_frames,
                           h.first_updated[0] != '\0' ? h.first_updated : last_updated,
                           last_updated};
    ok = write_replacing(into, &merged, v, merged.count > 0 ? SAFE_FILE_SYNC_ALL : SAFE_FILE_SYNC_NONE) &&
         std::remove(from) == 0;
  }
  free_scratch(&merged);
  return ok;
}

// Why a file that exists cannot be used, or null when it can.
const char* unusable(const evidence_header& h, char* why, size_t size) {
  if (h.unreadable) return "cannot be read";
  if (h.too_large) {
    std::snprintf(why, size, "is larger than the %llu MiB the reader takes",
                  static_cast<unsigned long long>(EVIDENCE_READ_MAX >> 20));
    return why;
  }
  // A line of none of the forms the reader knows (another build's, a
  // person's) is skipped: the file is used all the same.
  return nullptr;
}

// The header values of this run's file of the kind: the highest session
// count any runner wrote, and the frames of every session, this one's
// added once.
header_view current_view(const evidence_set* set, const char* last_updated) {
  return {evidence_internal.game_id,
          evidence_internal.display_name,
          evidence_internal.build_id,
          evidence_build_info(),
          set->file_sessions > set->sessions ? set->file_sessions : set->sessions,
          add_saturating(set->earlier_frames, evidence_internal.session_frames - set->frames_counted),
          evidence_internal.session_frames,
          set->first_updated,
          last_updated};
}

}  // namespace evidence_detail

int evidence_write_stream(std::FILE* f, const evidence_set* set, const char* last_updated) {
  return write_stream_as(f, set, current_view(set, last_updated));
}
