// Evidence files of dispatch misses. Four sets, one per kind, each an array of
// entries in file order with an open-addressing hash index over it, so that
// lookups and records stay constant-cost when the floor records whole call
// subtrees every frame. Files are rewritten through a fresh temporary and a
// rename (never in place: a failed rewrite keeps the earlier file) whenever
// a kind gains an entry, and all of them periodically, at shutdown and at
// process exit.
#include "diag/evidence.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/os.h"
#include "platform/safe_file.h"

#ifndef GENESIS_GAME_VERSION
#define GENESIS_GAME_VERSION "unversioned"
#endif
#ifndef GENESIS_GAME_REVISION
#define GENESIS_GAME_REVISION "unknown"
#endif
#ifndef GENESIS_ENGINE_REVISION
#define GENESIS_ENGINE_REVISION "unknown"
#endif
#ifndef GENESIS_BUILD_CONFIG
#ifdef NDEBUG
#define GENESIS_BUILD_CONFIG "release"
#else
#define GENESIS_BUILD_CONFIG "debug"
#endif
#endif

namespace {

constexpr const char* FUNCTION_SEEDS_NOTE =
    "Validate every address against disassembly before adding this file to game.discovery_files.";

evidence_set sets[EVIDENCE_KINDS] = {
    {"dispatch_misses", "dispatch_miss", "functions", "extra",
     "Dispatch misses: computed-dispatch targets that had no generated function.", FUNCTION_SEEDS_NOTE, nullptr,
     0, 0, nullptr, 0, 0, 1, 0, "", 0, 0},
    {"floor_coverage", "tier3_floor", "functions", "extra",
     "Tier-3 floor coverage: in-ROM code the interpreter floor ran (missed entry plus its call/jump subtree).",
     FUNCTION_SEEDS_NOTE, nullptr, 0, 0, nullptr, 0, 0, 1, 0, "", 0, 0},
    {"interior_label_misses", "interior_label_miss", "interior_labels", "addresses",
     "Interior-label misses: dispatch targets INSIDE an existing function.",
     "Never function seeds (seeding splits the parent); each one is a codegen gap to fix with in-function "
     "dispatch.",
     nullptr, 0, 0, nullptr, 0, 0, 1, 0, "", 0, 0},
    {"floor_unsafe", "floor_unsafe", "floor_unsafe", "addresses",
     "Floor-declined misses: the interpreter capsule did not return to the native caller (unbalanced stack or "
     "mis-decode).",
     "Root-cause each one; the miss was left as a no-op for that session.", nullptr, 0, 0, nullptr, 0, 0, 1, 0,
     "", 0, 0},
};

struct evidence_module {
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
  u32 exe_fingerprint;  // 0 until computed
  char directory[1024];  // test override; empty = the executable's directory
  std::time_t (*clock)();
};

evidence_module ev = {0, 0, 0, "game", "", "", "", 0, 0, 0, 0, 0, "", nullptr};

constexpr u32 FNV_BASIS = 0x811C9DC5u;
constexpr u32 FNV_PRIME = 0x01000193u;
constexpr u64 FLUSH_FRAMES = 600;
constexpr std::time_t FLUSH_SECONDS = 60;
constexpr u32 ADDRESS_MASK = 0xFFFFFFu;

u8 exe_chunk[64 * 1024];

std::time_t now_seconds() { return ev.clock ? ev.clock() : std::time(nullptr); }

void format_timestamp(std::time_t t, char* out, size_t size) {
  std::tm parts;
  if (gmtime_r(&t, &parts) == nullptr || std::strftime(out, size, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
    std::snprintf(out, size, "unknown");
}

// Copies src into a fixed field, cut to the field.
void copy_text(char* out, size_t size, const char* src) {
  if (size == 0) return;
  size_t n = src != nullptr ? std::strlen(src) : 0;
  if (n > size - 1) n = size - 1;
  if (n > 0) std::memcpy(out, src, n);
  out[n] = '\0';
}

// Blanks the characters that would break a comment line or the list.
void blank_specials(char* text) {
  for (char* p = text; *p != '\0'; ++p) {
    const char c = *p;
    if (c == '\n' || c == '\r' || c == '#' || c == ',' || c == '[' || c == ']') *p = ' ';
  }
}

// The directory that holds the evidence files, ending in its separator.
bool evidence_directory(char* out, size_t size) {
  if (ev.directory[0] != '\0') {
    copy_text(out, size, ev.directory);
    return std::strlen(ev.directory) < size;
  }
  char exe[1024];
  if (os_exe_path(exe, sizeof exe) <= 0) {
    copy_text(out, size, "./");
    return true;
  }
  char* slash = std::strrchr(exe, '/');
  if (slash == nullptr) {
    copy_text(out, size, "./");
    return true;
  }
  slash[1] = '\0';
  copy_text(out, size, exe);
  return std::strlen(exe) < size;
}

// "<directory><stem><suffix>"; false when the path does not fit.
bool evidence_path(const char* stem, const char* suffix, char* out, size_t size) {
  char dir[1024];
  if (!evidence_directory(dir, sizeof dir)) return false;
  const int n = std::snprintf(out, size, "%s%s%s", dir, stem, suffix);
  return n > 0 && static_cast<size_t>(n) < size;
}

// Commits a directory entry change (a rename) to disk.
void sync_directory_of(const char* path) {
  char dir[1024];
  copy_text(dir, sizeof dir, path);
  char* slash = std::strrchr(dir, '/');
  if (slash == nullptr) {
    copy_text(dir, sizeof dir, ".");
  } else if (slash == dir) {
    dir[1] = '\0';
  } else {
    *slash = '\0';
  }
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Moves a file over another (replacing it) and writes the change through.
bool move_replace(const char* from, const char* to) {
  if (std::rename(from, to) != 0) return false;
  sync_directory_of(to);
  return true;
}

bool file_exists(const char* path) { return ::access(path, F_OK) == 0; }

u32 address_hash_slot(u32 a, i32 slot_capacity) {
  u32 h = (a ^ (a >> 13)) * 0x9E3779B1u;
  return (h ^ (h >> 16)) & static_cast<u32>(slot_capacity - 1);
}

// Puts an entry index into the first empty slot of its probe sequence.
void slot_insert(u32* slots, i32 slot_capacity, u32 address, i32 index) {
  u32 s = address_hash_slot(address, slot_capacity);
  const u32 mask = static_cast<u32>(slot_capacity - 1);
  while (slots[s] != 0) s = (s + 1) & mask;
  slots[s] = static_cast<u32>(index) + 1;
}

bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// Takes the trimmed rest of a comment line into a fixed field.
void take_rest(const char* p, char* out, size_t size) {
  char buf[1024];
  copy_text(buf, sizeof buf, p);
  copy_text(out, size, evidence_trim(buf));
}

// A decimal counter of a comment line, saturating at `limit`.
u64 read_counter(const char* p, u64 limit) {
  p = skip_blanks(p);
  if (*p == '-') return 0;
  errno = 0;
  const unsigned long long v = std::strtoull(p, nullptr, 10);
  if (errno == ERANGE || v > limit) return limit;
  return static_cast<u64>(v);
}

void read_comment(const char* p, evidence_header* h) {
  p = skip_blanks(p + 1);
  if (starts_with(p, "game:")) {
    p = skip_blanks(p + 5);
    size_t n = 0;
    while (p[n] != '\0' && p[n] != ' ' && p[n] != '\t' && p[n] != '\r' && p[n] != '\n' && n < sizeof h->game - 1)
      ++n;
    std::memcpy(h->game, p, n);
    h->game[n] = '\0';
    // "id (display name)": the name is what stands between the parentheses.
    const char* open = std::strchr(p + n, '(');
    const char* close = open != nullptr ? std::strrchr(open, ')') : nullptr;
    if (close != nullptr) {
      size_t len = static_cast<size_t>(close - open - 1);
      if (len > sizeof h->display_name - 1) len = sizeof h->display_name - 1;
      std::memcpy(h->display_name, open + 1, len);
      h->display_name[len] = '\0';
    }
  } else if (starts_with(p, "build_id:")) {
    take_rest(p + 9, h->build_id, sizeof h->build_id);
  } else if (starts_with(p, "build_info:")) {
    take_rest(p + 11, h->build_info, sizeof h->build_info);
  } else if (starts_with(p, "first_updated:")) {
    take_rest(p + 14, h->first_updated, sizeof h->first_updated);
  } else if (starts_with(p, "sessions:")) {
    h->sessions = static_cast<u32>(read_counter(p + 9, 0xFFFFFFFFull));
  } else if (starts_with(p, "frames:")) {
    h->frames = read_counter(p + 7, ~0ull);
  } else if (starts_with(p, "session_frames:")) {
    h->session_frames = read_counter(p + 15, ~0ull);
  }
}

u64 add_saturating(u64 a, u64 b) { return a > ~0ull - b ? ~0ull : a + b; }

void forget_header(evidence_header* h) { std::memset(h, 0, sizeof *h); }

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
    if (e.note != nullptr)
      std::fprintf(f, "  0x%06X, # %s\n", e.address, e.note);
    else
      std::fprintf(f, "  0x%06X,\n", e.address);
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

// Replaces the file at `path` with the set's lines through a fresh
// temporary beside it: the earlier file stays whole unless the new one is
// complete and on disk. False with errno set.
bool write_replacing(const char* path, const evidence_set* set, const header_view& v) {
  safe_file_target target;
  if (safe_file_at_path(&target, path, 0) != 0) return false;
  safe_file_write w;
  std::FILE* f = safe_file_begin(&w, &target, "w");
  bool ok = f != nullptr;
  if (ok && !write_lines(f, set, v)) {
    safe_file_abort(&w);
    ok = false;
  }
  ok = ok && safe_file_commit(&w) == 0;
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
  bool ok = h.loaded && !h.unreadable && h.malformed_line == 0;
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
    ok = write_replacing(into, &merged, v) && std::remove(from) == 0;
  }
  free_scratch(&merged);
  return ok;
}

// Why a file that exists cannot be used, or null when it can.
const char* unusable(const evidence_header& h, char* why, size_t size) {
  if (h.unreadable) return "cannot be read";
  if (h.malformed_line != 0) {
    std::snprintf(why, size, "line %u is not understood", h.malformed_line);
    return why;
  }
  return nullptr;
}

void open_kind(evidence_set* set) {
  char p[1100], prev[1100], own[1100];
  char own_suffix[80];
  std::snprintf(own_suffix, sizeof own_suffix, ".%s.toml", ev.game_id);
  set->write_blocked = 0;
  const bool paths_ok = evidence_path(set->stem, ".toml", p, sizeof p) &&
                        evidence_path(set->stem, ".prev.toml", prev, sizeof prev) &&
                        evidence_path(set->stem, own_suffix, own, sizeof own);
  evidence_header h;
  forget_header(&h);
  evidence_clear(set);
  char why[64];
  bool reported = false;
  if (paths_ok) {
    evidence_read_file(p, set, &h);
    if (const char* reason = unusable(h, why, sizeof why)) {
      // Rewriting it could lose entries this reader did not see.
      std::fprintf(stderr, "[evidence] %s.toml %s; leaving it untouched and keeping this run's entries in memory\n",
                   set->stem, reason);
      reported = true;
      set->write_blocked = 1;
      evidence_clear(set);
      forget_header(&h);
    }

    // A file of another game is parked under that game's name, merged into
    // that game's parked file when there is one.
    if (h.loaded && h.game[0] != '\0' && std::strcmp(h.game, ev.game_id) != 0) {
      char other[64];
      evidence_sanitize_id(h.game, other, sizeof other);
      char parked_suffix[80];
      std::snprintf(parked_suffix, sizeof parked_suffix, ".%s.toml", other);
      char parked[1100];
      if (evidence_path(set->stem, parked_suffix, parked, sizeof parked) && move_merging(p, set, h, parked)) {
        std::fprintf(stderr, "[evidence] %s.toml belongs to %s; parked it as %s.%s.toml\n", set->stem, other,
                     set->stem, other);
      } else {
        // Overwriting it would lose another game's evidence.
        set->write_blocked = 1;
      }
      evidence_clear(set);
      forget_header(&h);
    }

    // This game's own parked file comes back, when it can be read whole.
    if (!h.loaded && !set->write_blocked && file_exists(own)) {
      evidence_read_file(own, set, &h);
      if (const char* reason = unusable(h, why, sizeof why)) {
        std::fprintf(stderr, "[evidence] %s%s %s; leaving it where it is\n", set->stem, own_suffix, reason);
        evidence_clear(set);
        forget_header(&h);
      } else {
        evidence_clear(set);
        forget_header(&h);
        if (move_replace(own, p)) evidence_read_file(p, set, &h);
      }
    }

    if (h.loaded) {
      const char* reason = nullptr;
      if (ev.fresh)
        reason = "fresh evidence requested";
      else if (h.build_id[0] == '\0')
        reason = "no build stamp (older runner)";
      else if (std::strcmp(h.build_id, ev.build_id) != 0)
        reason = "written by a different build";
      if (reason != nullptr) {
        if (set->count > 0) {
          // An existing ".prev.toml" keeps its entries: the moved ones join them.
          if (move_merging(p, set, h, prev)) {
            std::fprintf(stderr, "[evidence] %s.toml: %s (%s); moved %d entries to %s.prev.toml\n", set->stem,
                         reason, h.build_id[0] != '\0' ? h.build_id : "unstamped", set->count, set->stem);
          } else {
            set->write_blocked = 1;
          }
        }
        evidence_clear(set);
        forget_header(&h);
      }
    }
  } else {
    set->write_blocked = 1;
  }
  if (set->write_blocked && !reported)
    std::fprintf(stderr, "[evidence] %s.toml: cannot move the old file aside; leaving it untouched this run\n",
                 set->stem);

  set->sessions = h.sessions == 0xFFFFFFFFu ? h.sessions : h.sessions + 1;
  set->earlier_frames = h.frames;
  if (h.first_updated[0] != '\0')
    copy_text(set->first_updated, sizeof set->first_updated, h.first_updated);
  else
    format_timestamp(now_seconds(), set->first_updated, sizeof set->first_updated);
  set->dirty = 0;
  evidence_write_kind(set);
  if (set->count > 0)
    std::fprintf(stderr, "[evidence] %s.toml: %d entries from %u earlier session(s) of this build\n", set->stem,
                 set->count, h.sessions);
}

void evidence_atexit_flush() { evidence_flush_all(); }

}  // namespace

// ---- Helpers ------------------------------------------------------------------

u32 evidence_fnv1a(u32 hash, const u8* data, u64 length) {
  for (u64 i = 0; i < length; ++i) {
    hash ^= data[i];
    hash *= FNV_PRIME;
  }
  return hash;
}

void evidence_sanitize_id(const char* id, char* out, u32 size) {
  u32 n = 0;
  if (id != nullptr) {
    for (const char* p = id; *p != '\0' && n + 1 < size && n < 63; ++p) {
      const char c = *p;
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
        out[n++] = c;
    }
  }
  out[n] = '\0';
  if (n == 0) copy_text(out, size, "game");
}

void evidence_sanitize_note(char* text) {
  if (text != nullptr) blank_specials(text);
}

char* evidence_trim(char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  size_t n = std::strlen(text);
  while (n > 0) {
    const char c = text[n - 1];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    --n;
  }
  text[n] = '\0';
  return text;
}

const char* evidence_build_info() {
  if (!ev.build_info_ready) {
    std::snprintf(ev.build_info, sizeof ev.build_info, "game %s git %s; engine git %s; compiled %s %s; %s",
                  GENESIS_GAME_VERSION, GENESIS_GAME_REVISION, GENESIS_ENGINE_REVISION, __DATE__, __TIME__,
                  GENESIS_BUILD_CONFIG);
    blank_specials(ev.build_info);
    ev.build_info_ready = 1;
  }
  return ev.build_info;
}

const char* evidence_build_id() { return ev.build_id; }

int evidence_folder(char* out, size_t size) { return evidence_directory(out, size) ? 1 : 0; }

int evidence_file_name(const char* name) {
  const size_t n = std::strlen(name);
  for (const evidence_set& s : sets) {
    const size_t stem = std::strlen(s.stem);
    // "<stem>." then anything, ending in ".toml" (the stem's own ".toml" too).
    if (n >= stem + 5 && std::strncmp(name, s.stem, stem) == 0 && name[stem] == '.' &&
        std::strcmp(name + n - 5, ".toml") == 0)
      return 1;
  }
  return 0;
}

u32 evidence_exe_fingerprint() {
  if (ev.exe_fingerprint != 0) return ev.exe_fingerprint;
  u32 h = FNV_BASIS;
  char path[1024];
  std::FILE* f = os_exe_path(path, sizeof path) > 0 ? std::fopen(path, "rb") : nullptr;
  if (f != nullptr) {
    size_t got;
    while ((got = std::fread(exe_chunk, 1, sizeof exe_chunk, f)) > 0) h = evidence_fnv1a(h, exe_chunk, got);
    std::fclose(f);
  } else {
    std::fprintf(stderr, "[evidence] cannot read the executable for its build fingerprint; using the compile stamp\n");
    const char* info = evidence_build_info();
    h = evidence_fnv1a(h, reinterpret_cast<const u8*>(info), std::strlen(info));
  }
  if (h == 0) h = 1;
  ev.exe_fingerprint = h;
  return h;
}

// ---- The hash index ------------------------------------------------------------

evidence_set* evidence_kind_set(i32 kind) { return kind >= 0 && kind < EVIDENCE_KINDS ? &sets[kind] : nullptr; }

i32 evidence_find(const evidence_set* set, u32 address) {
  if (set->slot_capacity == 0) return -1;
  const u32 mask = static_cast<u32>(set->slot_capacity - 1);
  u32 s = address_hash_slot(address, set->slot_capacity);
  while (set->slots[s] != 0) {
    const i32 index = static_cast<i32>(set->slots[s] - 1);
    if (set->entries[index].address == address) return index;
    s = (s + 1) & mask;
  }
  return -1;
}

int evidence_add(evidence_set* set, u32 address, const char* note) {
  if (evidence_find(set, address) >= 0) return 0;
  if (set->count == set->capacity) {
    const i32 grown = set->capacity == 0 ? 64 : set->capacity * 2;
    void* p = std::realloc(set->entries, static_cast<size_t>(grown) * sizeof(evidence_entry));
    if (p == nullptr) return 0;
    set->entries = static_cast<evidence_entry*>(p);
    set->capacity = grown;
  }
  if (set->slot_capacity < 2 * set->count + 2) {
    const i32 grown = set->slot_capacity == 0 ? 256 : set->slot_capacity * 2;
    u32* slots = static_cast<u32*>(std::calloc(static_cast<size_t>(grown), sizeof(u32)));
    if (slots != nullptr) {
      for (i32 i = 0; i < set->count; ++i) slot_insert(slots, grown, set->entries[i].address, i);
      std::free(set->slots);
      set->slots = slots;
      set->slot_capacity = grown;
    }
  }
  if (set->slot_capacity < 2 * set->count + 2) return 0;
  char* copy = nullptr;
  if (note != nullptr && note[0] != '\0') {
    copy = strdup(note);
    if (copy != nullptr) blank_specials(copy);
  }
  const i32 index = set->count++;
  set->entries[index].address = address;
  set->entries[index].note = copy;
  slot_insert(set->slots, set->slot_capacity, address, index);
  return 1;
}

void evidence_clear(evidence_set* set) {
  for (i32 i = 0; i < set->count; ++i) {
    std::free(set->entries[i].note);
    set->entries[i].note = nullptr;
  }
  set->count = 0;
  if (set->slots != nullptr) std::memset(set->slots, 0, static_cast<size_t>(set->slot_capacity) * sizeof(u32));
}

// ---- Files ---------------------------------------------------------------------

namespace {

bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Reads one list number (hexadecimal after 0x, else decimal) at p. A number
// that does not fit 32 bits reads as the highest address. Returns the end,
// or null when p holds no number that ends at a separator.
const char* read_entry_number(const char* p, u32* address) {
  const bool hex = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
  const char* q = hex ? p + 2 : p;
  unsigned long long value = 0;
  bool big = false;
  const char* start = q;
  for (;; ++q) {
    const char c = *q;
    u32 digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<u32>(c - '0');
    else if (hex && c >= 'a' && c <= 'f')
      digit = static_cast<u32>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F')
      digit = static_cast<u32>(c - 'A' + 10);
    else if (c == '_' && q != start)
      continue;
    else
      break;
    value = value * (hex ? 16 : 10) + digit;
    if (value > 0xFFFFFFFFull) {
      big = true;
      value = 0;
    }
  }
  if (q == start) return nullptr;
  const char end = *q;
  if (end != '\0' && end != ' ' && end != '\t' && end != ',' && end != ']' && end != '#') return nullptr;
  *address = big ? ADDRESS_MASK : static_cast<u32>(value) & ADDRESS_MASK;
  return q;
}

// The list part of one line (after its '[' on the opening line). Entries go
// into the set; a note after '#' belongs to the last entry before it.
// Returns false for text that is no entry; clears *in_list at the ']'.
bool read_list_text(char* p, evidence_set* set, bool* in_list) {
  bool pending = false;
  u32 pending_address = 0;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    if (*p == '\0') break;
    if (*p == '#') {
      if (pending) {
        evidence_add(set, pending_address, evidence_trim(p + 1));
        pending = false;
      }
      break;
    }
    if (*p == ']') {
      *in_list = false;
      const char* rest = skip_blanks(p + 1);
      if (pending) {
        const char* note = rest[0] == '#' ? rest + 1 : nullptr;
        char buf[1024];
        copy_text(buf, sizeof buf, note != nullptr ? note : "");
        evidence_add(set, pending_address, note != nullptr ? evidence_trim(buf) : nullptr);
        pending = false;
      }
      return rest[0] == '\0' || rest[0] == '#';
    }
    u32 address;
    const char* end = read_entry_number(p, &address);
    if (end == nullptr) {
      if (pending) evidence_add(set, pending_address, nullptr);
      return false;
    }
    if (pending) evidence_add(set, pending_address, nullptr);
    pending = true;
    pending_address = address;
    p = const_cast<char*>(end);
  }
  if (pending) evidence_add(set, pending_address, nullptr);
  return true;
}

// A line outside a list: a table header "[name]", or "key = value", where a
// value starting with '[' opens a list. Returns false for anything else.
bool read_outside_line(char* t, evidence_set* set, bool* in_list) {
  if (t[0] == '[') {
    char* close = std::strchr(t, ']');
    if (close == nullptr || close == t + 1) return false;
    for (char* c = t + 1; c < close; ++c)
      if (!is_key_char(*c) && *c != '.') return false;
    const char* rest = skip_blanks(close + 1);
    return rest[0] == '\0' || rest[0] == '#';
  }
  char* k = t;
  while (is_key_char(*k)) ++k;
  if (k == t) return false;
  char* eq = const_cast<char*>(skip_blanks(k));
  if (*eq != '=') return false;
  char* value = const_cast<char*>(skip_blanks(eq + 1));
  if (*value == '\0') return false;
  if (*value == '[') {
    *in_list = true;
    return read_list_text(value + 1, set, in_list);
  }
  return true;
}

}  // namespace

void evidence_read_file(const char* path, evidence_set* set, evidence_header* header) {
  evidence_clear(set);
  forget_header(header);
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) {
    if (errno != ENOENT && file_exists(path)) header->unreadable = 1;
    return;
  }
  header->loaded = 1;
  char* line = nullptr;
  size_t line_capacity = 0;
  bool in_list = false;
  u32 number = 0;
  while (::getline(&line, &line_capacity, f) >= 0) {
    ++number;
    char* t = evidence_trim(line);
    bool understood = true;
    if (t[0] == '\0') {
      // blank
    } else if (t[0] == '#') {
      read_comment(t, header);
    } else if (in_list) {
      understood = read_list_text(t, set, &in_list);
    } else {
      understood = read_outside_line(t, set, &in_list);
    }
    if (!understood && header->malformed_line == 0) header->malformed_line = number;
  }
  if (std::ferror(f)) header->unreadable = 1;
  // A list that never closes may have lost its end.
  if (in_list && header->malformed_line == 0) header->malformed_line = number + 1;
  std::free(line);
  std::fclose(f);
}

namespace {

// The header values of this run's file of the kind.
header_view current_view(const evidence_set* set, const char* last_updated) {
  return {ev.game_id,
          ev.display_name,
          ev.build_id,
          evidence_build_info(),
          set->sessions,
          add_saturating(set->earlier_frames, ev.session_frames),
          ev.session_frames,
          set->first_updated,
          last_updated};
}

}  // namespace

int evidence_write_stream(std::FILE* f, const evidence_set* set, const char* last_updated) {
  return write_stream_as(f, set, current_view(set, last_updated));
}

int evidence_write_kind(evidence_set* set) {
  if (set->write_blocked) return 0;
  char target[1100];
  if (!evidence_path(set->stem, ".toml", target, sizeof target)) return 0;
  char last_updated[32];
  format_timestamp(now_seconds(), last_updated, sizeof last_updated);
  if (write_replacing(target, set, current_view(set, last_updated))) {
    set->write_failing = 0;
    return 1;
  }
  // Never written in place: a file cut short by the same failure would lose
  // the entries of earlier sessions. The kind is tried again later.
  if (!set->write_failing)
    std::fprintf(stderr, "[evidence] %s.toml: cannot be written (%s); the earlier file stays as it was\n",
                 set->stem, std::strerror(errno));
  set->write_failing = 1;
  set->dirty = 1;
  return 0;
}

// ---- Operations of the execution core ----------------------------------------

void evidence_open(const char* game_id, const char* display_name, const u8* rom, u64 rom_length) {
  if (ev.open) return;
  ev.open = 1;
  const char* env = std::getenv("GENESIS_EVIDENCE_FRESH");
  if (env != nullptr && env[0] != '\0' && env[0] != '0') ev.fresh = 1;

  if (game_id != nullptr && game_id[0] != '\0')
    evidence_sanitize_id(game_id, ev.game_id, sizeof ev.game_id);
  else
    copy_text(ev.game_id, sizeof ev.game_id, "game");
  copy_text(ev.display_name, sizeof ev.display_name,
            display_name != nullptr && display_name[0] != '\0' ? display_name : ev.game_id);
  blank_specials(ev.display_name);

  const u32 rom_digest = rom != nullptr ? evidence_fnv1a(FNV_BASIS, rom, rom_length) : FNV_BASIS;
  evidence_build_info();
  const u32 exe = evidence_exe_fingerprint();
  std::snprintf(ev.build_id, sizeof ev.build_id, "exe=%08x rom=%08x", exe, rom_digest);

  for (evidence_set& s : sets) open_kind(&s);

  ev.last_flush_attempt = now_seconds();
  ev.frames_at_last_flush = 0;
  if (!ev.exit_handler_registered) {
    ev.exit_handler_registered = 1;
    std::atexit(evidence_atexit_flush);
  }
  u32 highest = 0;
  for (const evidence_set& s : sets)
    if (s.sessions > highest) highest = s.sessions;
  std::fprintf(stderr, "[evidence] build %s (%s); session %u of this build\n", ev.build_id, ev.build_info, highest);
}

void evidence_request_fresh() {
  if (!ev.open) ev.fresh = 1;
}

int evidence_record(i32 kind, u32 address, u64 frame, const char* note) {
  evidence_set* set = evidence_kind_set(kind);
  if (set == nullptr) return 0;
  address &= ADDRESS_MASK;
  if (evidence_find(set, address) >= 0) return 0;
  char text[256];
  const bool has_note = note != nullptr && note[0] != '\0';
  std::snprintf(text, sizeof text, "session %u frame %llu%s%s", set->sessions, static_cast<unsigned long long>(frame),
                has_note ? " " : "", has_note ? note : "");
  if (!evidence_add(set, address, text)) return 0;
  set->dirty = 1;
  return 1;
}

int evidence_contains(i32 kind, u32 address) {
  const evidence_set* set = evidence_kind_set(kind);
  return set != nullptr && evidence_find(set, address & ADDRESS_MASK) >= 0 ? 1 : 0;
}

i32 evidence_count(i32 kind) {
  const evidence_set* set = evidence_kind_set(kind);
  return set != nullptr ? set->count : 0;
}

const char* evidence_note(i32 kind, u32 address) {
  const evidence_set* set = evidence_kind_set(kind);
  if (set == nullptr) return nullptr;
  const i32 i = evidence_find(set, address & ADDRESS_MASK);
  return i >= 0 ? set->entries[i].note : nullptr;
}

void evidence_flush_kind(i32 kind) {
  evidence_set* set = evidence_kind_set(kind);
  if (!ev.open || set == nullptr || !set->dirty) return;
  set->dirty = 0;
  evidence_write_kind(set);
}

void evidence_flush_all() {
  if (!ev.open) return;
  ev.last_flush_attempt = now_seconds();
  bool dirty = false;
  for (const evidence_set& s : sets) dirty = dirty || s.dirty != 0;
  if (!dirty && ev.session_frames == ev.frames_at_last_flush) return;
  ev.frames_at_last_flush = ev.session_frames;
  for (evidence_set& s : sets) {
    s.dirty = 0;
    evidence_write_kind(&s);
  }
}

void evidence_frame_tick() {
  ev.session_frames += 1;
  if (ev.open && ev.session_frames % FLUSH_FRAMES == 0 && now_seconds() - ev.last_flush_attempt >= FLUSH_SECONDS)
    evidence_flush_all();
}

// ---- Test seams ----------------------------------------------------------------

void evidence_set_directory(const char* dir) { copy_text(ev.directory, sizeof ev.directory, dir); }

void evidence_set_clock(std::time_t (*clock)()) { ev.clock = clock; }

void evidence_reset() {
  for (evidence_set& s : sets) {
    evidence_clear(&s);
    s.dirty = 0;
    s.sessions = 1;
    s.earlier_frames = 0;
    s.first_updated[0] = '\0';
    s.write_blocked = 0;
    s.write_failing = 0;
  }
  ev.open = 0;
  ev.fresh = 0;
  copy_text(ev.game_id, sizeof ev.game_id, "game");
  ev.display_name[0] = '\0';
  ev.build_id[0] = '\0';
  ev.session_frames = 0;
  ev.frames_at_last_flush = 0;
  ev.last_flush_attempt = 0;
}
