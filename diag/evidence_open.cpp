// Opening one kind of evidence: the kind's file read, another game's file
// parked under that game's name, this game's parked file taken back, another
// build's file moved aside, and the file rewritten for this session.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "diag/evidence_internal.h"
#include "platform/file_lock.h"

using namespace evidence_detail;

namespace {

constexpr size_t KIND_SUFFIX_MAX = 80;  // ".<game id>.toml"

// The files of one kind: its own, its ".prev.toml" sibling and this game's
// parked one.
struct kind_files {
  char own[KIND_PATH_MAX];
  char prev[KIND_PATH_MAX];
  char parked[KIND_PATH_MAX];
  char parked_suffix[KIND_SUFFIX_MAX];
};

bool name_kind_files(const evidence_set* set, kind_files* f) {
  std::snprintf(f->parked_suffix, sizeof f->parked_suffix, ".%s.toml", evidence_internal.game_id);
  return evidence_path(set->stem, ".toml", f->own, sizeof f->own) &&
         evidence_path(set->stem, ".prev.toml", f->prev, sizeof f->prev) &&
         evidence_path(set->stem, f->parked_suffix, f->parked, sizeof f->parked);
}

// What opening has found so far: the file read into the set and its header.
struct kind_opening {
  evidence_header h;
  bool reported;  // a line already says why the file is left as it is
};

void forget_file(evidence_set* set, kind_opening* o) {
  evidence_clear(set);
  forget_header(&o->h);
}

// Step 1: the kind's file. One that cannot be read whole is never
// rewritten: rewriting it could lose entries this reader did not see. A
// line of no form the reader knows is skipped, with a line.
void read_kind_file(evidence_set* set, const kind_files& f, kind_opening* o) {
  struct stat st;
  if (::stat(f.own, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) return;  // just made for its lock
  evidence_read_file(f.own, set, &o->h);
  char why[REASON_MAX];
  const char* reason = unusable(o->h, why, sizeof why);
  if (reason == nullptr && o->h.malformed_line != 0)
    std::fprintf(stderr, "[evidence] %s.toml line %u is not understood; skipped\n", set->stem, o->h.malformed_line);
  if (reason == nullptr) return;
  std::fprintf(stderr, "[evidence] %s.toml %s; leaving it untouched and keeping this run's entries in memory\n",
               set->stem, reason);
  o->reported = true;
  set->write_blocked = 1;
  forget_file(set, o);
}

// Step 2: a file of another game is parked under that game's name, merged
// into that game's parked file when there is one.
void park_other_games_file(evidence_set* set, const kind_files& f, kind_opening* o) {
  if (!o->h.loaded || o->h.game[0] == '\0' || std::strcmp(o->h.game, evidence_internal.game_id) == 0) return;
  char other[64];
  evidence_sanitize_id(o->h.game, other, sizeof other);
  char suffix[KIND_SUFFIX_MAX];
  std::snprintf(suffix, sizeof suffix, ".%s.toml", other);
  char parked[KIND_PATH_MAX];
  if (evidence_path(set->stem, suffix, parked, sizeof parked) && move_merging(f.own, set, o->h, parked)) {
    std::fprintf(stderr, "[evidence] %s.toml belongs to %s; parked it as %s.%s.toml\n", set->stem, other, set->stem,
                 other);
  } else {
    set->write_blocked = 1;  // overwriting it would lose another game's evidence
  }
  forget_file(set, o);
}

// Step 3: this game's own parked file comes back, when it can be read whole.
void take_back_parked_file(evidence_set* set, const kind_files& f, kind_opening* o) {
  if (o->h.loaded || set->write_blocked || !file_exists(f.parked)) return;
  evidence_read_file(f.parked, set, &o->h);
  char why[REASON_MAX];
  const char* reason = unusable(o->h, why, sizeof why);
  if (reason != nullptr)
    std::fprintf(stderr, "[evidence] %s%s %s; leaving it where it is\n", set->stem, f.parked_suffix, reason);
  const bool usable = reason == nullptr;
  forget_file(set, o);
  if (usable && move_replace(f.parked, f.own)) evidence_read_file(f.own, set, &o->h);
}

// Step 4: a file of another build (or with none, or with fresh evidence
// asked for) moves aside to ".prev.toml", joining the entries there.
void move_other_build_aside(evidence_set* set, const kind_files& f, kind_opening* o) {
  if (!o->h.loaded) return;
  const char* reason = nullptr;
  if (evidence_internal.fresh) reason = "fresh evidence requested";
  else if (o->h.build_id[0] == '\0') reason = "no build stamp (older runner)";
  else if (std::strcmp(o->h.build_id, evidence_internal.build_id) != 0) reason = "written by a different build";
  if (reason == nullptr) return;
  if (set->count > 0) {
    if (move_merging(f.own, set, o->h, f.prev)) {
      std::fprintf(stderr, "[evidence] %s.toml: %s (%s); moved %d entries to %s.prev.toml\n", set->stem, reason,
                   o->h.build_id[0] != '\0' ? o->h.build_id : "unstamped", set->count, set->stem);
    } else {
      set->write_blocked = 1;
    }
  }
  forget_file(set, o);
}

// Step 5: this session's counters, from the header of the file kept (none
// for a fresh one).
void start_session(evidence_set* set, const evidence_header& h) {
  set->sessions = h.sessions == 0xFFFFFFFFu ? h.sessions : h.sessions + 1;
  set->file_sessions = h.sessions;
  set->earlier_frames = h.frames;
  set->frames_counted = 0;  // frames ticked before opening count too
  if (h.first_updated[0] != '\0') copy_text(set->first_updated, sizeof set->first_updated, h.first_updated);
  else format_timestamp(now_seconds(), set->first_updated, sizeof set->first_updated);
  set->dirty = 0;
}

}  // namespace

// Opens one kind, all of it under the lock of the kind's file, so that a
// second runner opening at the same time counts its session after this one.
// The file is rewritten at once, so that it exists and shows this session.
void evidence_detail::open_kind(evidence_set* set) {
  set->write_blocked = 0;
  kind_opening o;
  forget_header(&o.h);
  o.reported = false;
  evidence_clear(set);
  kind_files f;
  file_lock lock;
  lock.fd = -1;
  lock.dir_fd = -1;
  if (name_kind_files(set, &f)) {
    struct stat st;
    lock_kind_file(set, f.own, &lock, &st);
    read_kind_file(set, f, &o);
    park_other_games_file(set, f, &o);
    take_back_parked_file(set, f, &o);
    move_other_build_aside(set, f, &o);
  } else {
    set->write_blocked = 1;
  }
  if (set->write_blocked && !o.reported)
    std::fprintf(stderr, "[evidence] %s.toml: cannot move the old file aside; leaving it untouched this run\n",
                 set->stem);
  start_session(set, o.h);
  if (o.h.loaded) mark_all_stored(set);  // read from the kind's own file, which holds them
  if (!set->write_blocked && rewrite_file(set, f.own)) set->write_failing = 0;
  else if (!set->write_blocked) report_write_failure(set);
  unlock_kind_file(&lock);
  if (set->count > 0)
    std::fprintf(stderr, "[evidence] %s.toml: %d entries from %u earlier session(s) of this build\n", set->stem,
                 set->count, o.h.sessions);
}
