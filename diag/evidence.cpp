// Evidence files of dispatch misses. Four sets, one per kind, each an array of
// entries in file order with an open-addressing hash index over it, so that
// lookups and records stay constant-cost when the floor records whole call
// subtrees every frame. Files are rewritten through a fresh temporary and a
// rename (never in place: a failed rewrite keeps the earlier file) whenever
// a kind gains an entry, and all of them periodically, at shutdown and at
// process exit. A write syncs only what a crash would otherwise lose: new
// entries, and the bytes of a rewrite that carries entries on (so that the
// name never leads to a torn file); header counters alone are not worth a
// disk flush.
#include "diag/evidence.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file_lock.h"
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
    // clang-format off
    {"dispatch_misses", "dispatch_miss", "functions", "extra",
     "Dispatch misses: computed-dispatch targets that had no generated function.", FUNCTION_SEEDS_NOTE, nullptr,
     0, 0, nullptr, 0, 0, 1, 0, "", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"floor_coverage", "tier3_floor", "functions", "extra",
     "Tier-3 floor coverage: in-ROM code the interpreter floor ran (missed entry plus its call/jump subtree).",
     FUNCTION_SEEDS_NOTE, nullptr, 0, 0, nullptr, 0, 0, 1, 0, "", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"interior_label_misses", "interior_label_miss", "interior_labels", "addresses",
     "Interior-label misses: dispatch targets INSIDE an existing function.",
     "Never function seeds (seeding splits the parent); each one is a codegen gap to fix with in-function "
     "dispatch.",
     nullptr, 0, 0, nullptr, 0, 0, 1, 0, "", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"floor_unsafe", "floor_unsafe", "floor_unsafe", "addresses",
     "Floor-declined misses: the interpreter capsule did not return to the native caller (unbalanced stack or "
     "mis-decode).",
     "Root-cause each one; the miss was left as a no-op for that session.", nullptr, 0, 0, nullptr, 0, 0, 1, 0,
     "", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    // clang-format on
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
  u32 exe_fingerprint;         // 0 until computed
  file_identity rom_identity;  // of the file the opening's ROM bytes are, or all zero
  char directory[1024];        // test override; empty = the executable's directory
  std::time_t (*clock)();
};

evidence_module ev = {0, 0, 0, "game", "", "", "", 0, 0, 0, 0, 0, {}, "", nullptr};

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

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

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
    while (p[n] != '\0' && p[n] != ' ' && p[n] != '\t' && p[n] != '\r' && p[n] != '\n' && n < sizeof h->game - 1) ++n;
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

// Replaces the file at `path` with the set's lines through a fresh
// temporary beside it: the earlier file stays whole unless the new one is
// complete (and on disk as far as `sync` asks). False with errno set.
bool write_replacing(const char* path, const evidence_set* set, const header_view& v, safe_file_sync sync,
                     struct stat* written = nullptr) {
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

void evidence_atexit_flush() { evidence_flush_all(); }

}  // namespace

// ---- Helpers ------------------------------------------------------------------

u32 evidence_fnv1a(u32 hash, const u8* data, u64 length) {
  // Eight steps a turn: the digest is one chain of multiplies, and the loop's
  // own count and test would otherwise cost as much as the steps.
  u64 i = 0;
  for (; i + 8 <= length; i += 8) {
    const u8* p = data + i;
    hash = (hash ^ p[0]) * FNV_PRIME;
    hash = (hash ^ p[1]) * FNV_PRIME;
    hash = (hash ^ p[2]) * FNV_PRIME;
    hash = (hash ^ p[3]) * FNV_PRIME;
    hash = (hash ^ p[4]) * FNV_PRIME;
    hash = (hash ^ p[5]) * FNV_PRIME;
    hash = (hash ^ p[6]) * FNV_PRIME;
    hash = (hash ^ p[7]) * FNV_PRIME;
  }
  for (; i < length; ++i) hash = (hash ^ data[i]) * FNV_PRIME;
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

namespace {

// Working a digest out reads the whole file, which costs more than the rest
// of the start-up. build_stamp.txt (the executable's) and rom_stamp.txt (the
// ROM's) beside the evidence files keep a digest with the identity of the
// file it was worked out for (device, inode, size, modification and change
// times, to the nanosecond): a rebuild or any write gives the file a new
// identity or new times, so a line that matches them all is that file's.
// Losing a stamp file costs only the work again, so it is replaced without
// syncing.

// A stamp file that is not a regular file (a pipe, a device, a folder) is
// never waited on, read or written: it is ignored, with one line for each
// such stem at a start.
const char* const STAMP_STEMS[] = {"build_stamp", "rom_stamp"};
u32 stamp_unusable_said[sizeof STAMP_STEMS / sizeof STAMP_STEMS[0]];

bool stamp_file_usable(const char* stem, const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0 || S_ISREG(st.st_mode)) return true;
  for (size_t k = 0; k < sizeof STAMP_STEMS / sizeof STAMP_STEMS[0]; ++k)
    if (std::strcmp(stem, STAMP_STEMS[k]) == 0 && !stamp_unusable_said[k]) {
      stamp_unusable_said[k] = 1;
      std::fprintf(stderr,
                   "[evidence] %s.txt: not a regular file, so it is ignored and the digest is worked out at each "
                   "start\n",
                   stem);
    }
  return false;
}

// The digest kept in "<stem>.txt" for a file of identity `id`: true with
// *stamp set, false when the file holds none for it.
bool kept_stamp(const char* stem, const file_identity& id, u32* stamp) {
  char path[1024];
  if (!evidence_path(stem, ".txt", path, sizeof path) || !stamp_file_usable(stem, path)) return false;
  u64 length = 0;
  std::FILE* f = safe_file_open_regular(path, "r", &length);
  if (f == nullptr) return false;
  char line[256];
  const bool got = length < sizeof line && std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!got) return false;
  unsigned long long kept[7];
  unsigned value = 0;
  int end = 0;
  if (std::sscanf(line, "%llu %llu %llu %llu %llu %llu %llu %8x%n", &kept[0], &kept[1], &kept[2], &kept[3], &kept[4],
                  &kept[5], &kept[6], &value, &end) != 8 ||
      std::strcmp(line + end, "\n") != 0)
    return false;
  const file_identity found{kept[0], kept[1], kept[2], kept[3], kept[4], kept[5], kept[6]};
  if (!os_same_file_identity(&found, &id)) return false;
  *stamp = value;
  return true;
}

void keep_stamp(const char* stem, const file_identity& id, u32 stamp) {
  char path[1024];
  if (!evidence_path(stem, ".txt", path, sizeof path)) return;
  char line[256];
  const int n = std::snprintf(line, sizeof line, "%llu %llu %llu %llu %llu %llu %llu %08x\n",
                              static_cast<unsigned long long>(id.device), static_cast<unsigned long long>(id.inode),
                              static_cast<unsigned long long>(id.size), static_cast<unsigned long long>(id.mtime_s),
                              static_cast<unsigned long long>(id.mtime_ns), static_cast<unsigned long long>(id.ctime_s),
                              static_cast<unsigned long long>(id.ctime_ns), stamp);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof line || !stamp_file_usable(stem, path)) return;
  // Only a regular file is replaced there (one that became something else
  // since is refused, not opened).
  safe_file_target target;
  if (safe_file_at_own_path(&target, path) != 0) return;
  safe_file_write w;
  std::FILE* f = safe_file_begin(&w, &target, "w");
  if (f != nullptr) {
    if (std::fputs(line, f) < 0) safe_file_abort(&w);
    else safe_file_commit_synced(&w, SAFE_FILE_SYNC_NONE);
  }
  safe_file_close(&target);
}

// The ROM, unlike the running executable, can be written while it is read,
// and a file system's clock may leave two changes within one of its ticks
// with the same times (FAT keeps two-second times). So its digest is kept
// only when the identity held from before the read to after it, and when its
// last change lies at least ROM_SETTLED_SECONDS of whole clock seconds back:
// any later change then gets change times of its own.
constexpr std::time_t ROM_SETTLED_SECONDS = 3;

u32 rom_digest(const u8* rom, u64 length) {
  if (rom == nullptr) return FNV_BASIS;
  const file_identity& id = ev.rom_identity;
  const bool known = length != 0 && id.size == length;
  u32 h = 0;
  if (known && kept_stamp("rom_stamp", id, &h)) return h;
  h = evidence_fnv1a(FNV_BASIS, rom, length);
  if (known && now_seconds() - static_cast<std::time_t>(id.ctime_s) >= ROM_SETTLED_SECONDS)
    keep_stamp("rom_stamp", id, h);
  return h;
}

}  // namespace

u32 evidence_exe_fingerprint() {
  if (ev.exe_fingerprint != 0) return ev.exe_fingerprint;
  u32 h = FNV_BASIS;
  char path[1024];
  std::FILE* f = os_exe_path(path, sizeof path) > 0 ? std::fopen(path, "rb") : nullptr;
  if (f != nullptr) {
    file_identity id;
    const bool known = os_file_identity(::fileno(f), &id) == 0;
    u32 kept = 0;
    if (known && kept_stamp("build_stamp", id, &kept) && kept != 0) {
      h = kept;
    } else {
      size_t got;
      while ((got = std::fread(exe_chunk, 1, sizeof exe_chunk, f)) > 0) h = evidence_fnv1a(h, exe_chunk, got);
      if (h == 0) h = 1;
      if (known && !std::ferror(f)) keep_stamp("build_stamp", id, h);
    }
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

void evidence_rom_identity(const file_identity* identity) { ev.rom_identity = *identity; }

void evidence_forget_exe_fingerprint() { ev.exe_fingerprint = 0; }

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
  set->entries[index].stored = 0;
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
  set->stored_upto = 0;
  set->file_end = 0;  // what the file holds is no longer known
  set->synced_dev = 0;
  set->synced_ino = 0;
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
    if (c >= '0' && c <= '9') digit = static_cast<u32>(c - '0');
    else if (hex && c >= 'a' && c <= 'f') digit = static_cast<u32>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F') digit = static_cast<u32>(c - 'A' + 10);
    else if (c == '_' && q != start) continue;
    else break;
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
  u64 size = 0;
  std::FILE* f = safe_file_open_regular(path, "r", &size);
  if (f == nullptr) {
    if (errno != ENOENT && file_exists(path)) header->unreadable = 1;
    return;
  }
  header->loaded = 1;
  if (size > EVIDENCE_READ_MAX) {
    header->too_large = 1;
    std::fclose(f);
    return;
  }
  char* line = nullptr;
  size_t line_capacity = 0;
  bool in_list = false;
  u32 number = 0;
  u64 taken = 0;
  ssize_t got;
  while ((got = ::getline(&line, &line_capacity, f)) >= 0) {
    taken += static_cast<u64>(got);
    if (taken > EVIDENCE_READ_MAX) {
      // It grew while read: what is left is not taken.
      header->too_large = 1;
      break;
    }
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

// The header values of this run's file of the kind: the highest session
// count any runner wrote, and the frames of every session, this one's
// added once.
header_view current_view(const evidence_set* set, const char* last_updated) {
  return {ev.game_id,
          ev.display_name,
          ev.build_id,
          evidence_build_info(),
          set->file_sessions > set->sessions ? set->file_sessions : set->sessions,
          add_saturating(set->earlier_frames, ev.session_frames - set->frames_counted),
          ev.session_frames,
          set->first_updated,
          last_updated};
}

// ---- Sharing a file with other runners -----------------------------------------

constexpr char LIST_CLOSE[] = "]\n";
constexpr u64 LIST_CLOSE_LEN = sizeof LIST_CLOSE - 1;
constexpr size_t KIND_FOLDER_MAX = 1100;

// A runner of ours holds a kind's file only while it writes it: its lock
// is tried again for this long before going on without it.
constexpr int OURS_RETRY_MS = 200;
constexpr int OURS_RETRY_STEP_MS = 2;

// Set once a kind's line about a lock of somebody else's has been printed.
u32 foreign_lock_said[EVIDENCE_KINDS];

i32 kind_index(const evidence_set* set) { return static_cast<i32>(set - sets); }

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
  if (r == FILE_LOCK_FOREIGN && !foreign_lock_said[kind_index(set)]) {
    foreign_lock_said[kind_index(set)] = 1;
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
  const bool ours = h.loaded && unusable(h, why, sizeof why) == nullptr && std::strcmp(h.game, ev.game_id) == 0 &&
                    std::strcmp(h.build_id, ev.build_id) == 0;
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

void mark_all_stored(evidence_set* set) {
  for (i32 i = set->stored_upto; i < set->count; ++i) set->entries[i].stored = 1;
  set->stored_upto = set->count;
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
  set->frames_counted = ev.session_frames;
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

enum class write_how { append, rewrite };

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

}  // namespace

int evidence_write_stream(std::FILE* f, const evidence_set* set, const char* last_updated) {
  return write_stream_as(f, set, current_view(set, last_updated));
}

int evidence_write_kind(evidence_set* set) { return write_kind_shared(set, write_how::rewrite); }

// ---- Opening one kind ------------------------------------------------------------

namespace {

constexpr size_t KIND_PATH_MAX = 1100;  // the folder (at most 1023) and a name
constexpr size_t KIND_SUFFIX_MAX = 80;  // ".<game id>.toml"
constexpr size_t REASON_MAX = 64;

// The files of one kind: its own, its ".prev.toml" sibling and this game's
// parked one.
struct kind_files {
  char own[KIND_PATH_MAX];
  char prev[KIND_PATH_MAX];
  char parked[KIND_PATH_MAX];
  char parked_suffix[KIND_SUFFIX_MAX];
};

bool name_kind_files(const evidence_set* set, kind_files* f) {
  std::snprintf(f->parked_suffix, sizeof f->parked_suffix, ".%s.toml", ev.game_id);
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
  if (!o->h.loaded || o->h.game[0] == '\0' || std::strcmp(o->h.game, ev.game_id) == 0) return;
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
  if (ev.fresh) reason = "fresh evidence requested";
  else if (o->h.build_id[0] == '\0') reason = "no build stamp (older runner)";
  else if (std::strcmp(o->h.build_id, ev.build_id) != 0) reason = "written by a different build";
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

// Opens one kind, all of it under the lock of the kind's file, so that a
// second runner opening at the same time counts its session after this one.
// The file is rewritten at once, so that it exists and shows this session.
void open_kind(evidence_set* set) {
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

}  // namespace

// ---- Operations of the execution core ----------------------------------------

void evidence_open(const char* game_id, const char* display_name, const u8* rom_bytes, u64 rom_length) {
  if (ev.open) return;
  ev.open = 1;
  const char* env = std::getenv("GENESIS_EVIDENCE_FRESH");
  if (env != nullptr && env[0] != '\0' && env[0] != '0') ev.fresh = 1;

  if (game_id != nullptr && game_id[0] != '\0') evidence_sanitize_id(game_id, ev.game_id, sizeof ev.game_id);
  else copy_text(ev.game_id, sizeof ev.game_id, "game");
  copy_text(ev.display_name, sizeof ev.display_name,
            display_name != nullptr && display_name[0] != '\0' ? display_name : ev.game_id);
  blank_specials(ev.display_name);

  const u32 rom = rom_digest(rom_bytes, rom_length);
  evidence_build_info();
  const u32 exe = evidence_exe_fingerprint();
  std::snprintf(ev.build_id, sizeof ev.build_id, "exe=%08x rom=%08x", exe, rom);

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
  write_kind_shared(set, write_how::append);
}

namespace {

// Every kind's file, for its frame counts: rewritten whole, except, on the
// periodic flush, a file too large for that, which only gets its new
// entries (its header follows at the end of the session).
void flush_every_kind(bool periodic) {
  if (!ev.open) return;
  ev.last_flush_attempt = now_seconds();
  bool changed = false;
  for (const evidence_set& s : sets) changed = changed || s.dirty != 0 || s.header_stale != 0;
  if (!changed && ev.session_frames == ev.frames_at_last_flush) return;
  ev.frames_at_last_flush = ev.session_frames;
  for (evidence_set& s : sets) {
    s.dirty = 0;
    const bool large = s.file_end > EVIDENCE_PERIODIC_REWRITE_MAX;
    write_kind_shared(&s, periodic && large ? write_how::append : write_how::rewrite);
  }
}

}  // namespace

void evidence_flush_all() { flush_every_kind(false); }

void evidence_frame_tick() {
  ev.session_frames += 1;
  if (ev.open && ev.session_frames % FLUSH_FRAMES == 0 && now_seconds() - ev.last_flush_attempt >= FLUSH_SECONDS)
    flush_every_kind(true);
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
    s.file_sessions = 0;
    s.frames_counted = 0;
    s.header_stale = 0;
  }
  std::memset(foreign_lock_said, 0, sizeof foreign_lock_said);
  std::memset(stamp_unusable_said, 0, sizeof stamp_unusable_said);
  ev.open = 0;
  ev.fresh = 0;
  copy_text(ev.game_id, sizeof ev.game_id, "game");
  ev.display_name[0] = '\0';
  ev.build_id[0] = '\0';
  ev.session_frames = 0;
  ev.frames_at_last_flush = 0;
  ev.last_flush_attempt = 0;
  ev.rom_identity = file_identity{};
}
