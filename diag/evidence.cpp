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
//
// This file holds the module's state, its texts and paths, the hash index
// and the operations of the execution core; evidence_internal.h lists the
// other files and what each does.
#include "diag/evidence.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "diag/evidence_internal.h"
#include "platform/os.h"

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

using namespace evidence_detail;

namespace {

constexpr const char* FUNCTION_SEEDS_NOTE =
    "Validate every address against disassembly before adding this file to game.discovery_files.";

}  // namespace

evidence_set evidence_sets[EVIDENCE_KINDS] = {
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

evidence_state_internal evidence_internal = {0, 0, 0, "game", "", "", "", 0, 0, 0, 0, 0, {}, "", nullptr, {}, {}};

namespace {

constexpr u64 FLUSH_FRAMES = 600;
constexpr std::time_t FLUSH_SECONDS = 60;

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

void evidence_atexit_flush() { evidence_flush_all(); }

}  // namespace

// ---- Texts and paths -------------------------------------------------------------

namespace evidence_detail {

std::time_t now_seconds() { return evidence_internal.clock ? evidence_internal.clock() : std::time(nullptr); }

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
  if (evidence_internal.directory[0] != '\0') {
    copy_text(out, size, evidence_internal.directory);
    return std::strlen(evidence_internal.directory) < size;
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

}  // namespace evidence_detail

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
  if (!evidence_internal.build_info_ready) {
    std::snprintf(evidence_internal.build_info, sizeof evidence_internal.build_info,
                  "game %s git %s; engine git %s; compiled %s %s; %s", GENESIS_GAME_VERSION, GENESIS_GAME_REVISION,
                  GENESIS_ENGINE_REVISION, __DATE__, __TIME__, GENESIS_BUILD_CONFIG);
    blank_specials(evidence_internal.build_info);
    evidence_internal.build_info_ready = 1;
  }
  return evidence_internal.build_info;
}

const char* evidence_build_id() { return evidence_internal.build_id; }

int evidence_folder(char* out, size_t size) { return evidence_directory(out, size) ? 1 : 0; }

int evidence_file_name(const char* name) {
  const size_t n = std::strlen(name);
  for (const evidence_set& s : evidence_sets) {
    const size_t stem = std::strlen(s.stem);
    // "<stem>." then anything, ending in ".toml" (the stem's own ".toml" too).
    if (n >= stem + 5 && std::strncmp(name, s.stem, stem) == 0 && name[stem] == '.' &&
        std::strcmp(name + n - 5, ".toml") == 0)
      return 1;
  }
  return 0;
}

const char* evidence_stem(i32 kind) {
  const evidence_set* set = evidence_kind_set(kind);
  return set != nullptr ? set->stem : nullptr;
}

// ---- The hash index ------------------------------------------------------------

evidence_set* evidence_kind_set(i32 kind) {
  return kind >= 0 && kind < EVIDENCE_KINDS ? &evidence_sets[kind] : nullptr;
}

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

// ---- Operations of the execution core ----------------------------------------

void evidence_open(const char* game_id, const char* display_name, const u8* rom_bytes, u64 rom_length) {
  if (evidence_internal.open) return;
  evidence_internal.open = 1;
  const char* env = std::getenv("GENESIS_EVIDENCE_FRESH");
  if (env != nullptr && env[0] != '\0' && env[0] != '0') evidence_internal.fresh = 1;

  if (game_id != nullptr && game_id[0] != '\0')
    evidence_sanitize_id(game_id, evidence_internal.game_id, sizeof evidence_internal.game_id);
  else copy_text(evidence_internal.game_id, sizeof evidence_internal.game_id, "game");
  copy_text(evidence_internal.display_name, sizeof evidence_internal.display_name,
            display_name != nullptr && display_name[0] != '\0' ? display_name : evidence_internal.game_id);
  blank_specials(evidence_internal.display_name);

  const u32 rom = rom_digest(rom_bytes, rom_length);
  evidence_build_info();
  const u32 exe = evidence_exe_fingerprint();
  std::snprintf(evidence_internal.build_id, sizeof evidence_internal.build_id, "exe=%08x rom=%08x", exe, rom);

  for (evidence_set& s : evidence_sets) open_kind(&s);

  evidence_internal.last_flush_attempt = now_seconds();
  evidence_internal.frames_at_last_flush = 0;
  if (!evidence_internal.exit_handler_registered) {
    evidence_internal.exit_handler_registered = 1;
    std::atexit(evidence_atexit_flush);
  }
  u32 highest = 0;
  for (const evidence_set& s : evidence_sets)
    if (s.sessions > highest) highest = s.sessions;
  std::fprintf(stderr, "[evidence] build %s (%s); session %u of this build\n", evidence_internal.build_id,
               evidence_internal.build_info, highest);
}

void evidence_request_fresh() {
  if (!evidence_internal.open) evidence_internal.fresh = 1;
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
  if (!evidence_internal.open || set == nullptr || !set->dirty) return;
  set->dirty = 0;
  write_kind_shared(set, write_how::append);
}

namespace {

// Every kind's file, for its frame counts: rewritten whole, except, on the
// periodic flush, a file too large for that, which only gets its new
// entries (its header follows at the end of the session).
void flush_every_kind(bool periodic) {
  if (!evidence_internal.open) return;
  evidence_internal.last_flush_attempt = now_seconds();
  bool changed = false;
  for (const evidence_set& s : evidence_sets) changed = changed || s.dirty != 0 || s.header_stale != 0;
  if (!changed && evidence_internal.session_frames == evidence_internal.frames_at_last_flush) return;
  evidence_internal.frames_at_last_flush = evidence_internal.session_frames;
  for (evidence_set& s : evidence_sets) {
    s.dirty = 0;
    const bool large = s.file_end > EVIDENCE_PERIODIC_REWRITE_MAX;
    write_kind_shared(&s, periodic && large ? write_how::append : write_how::rewrite);
  }
}

}  // namespace

void evidence_flush_all() { flush_every_kind(false); }

void evidence_frame_tick() {
  evidence_internal.session_frames += 1;
  if (evidence_internal.open && evidence_internal.session_frames % FLUSH_FRAMES == 0 &&
      now_seconds() - evidence_internal.last_flush_attempt >= FLUSH_SECONDS)
    flush_every_kind(true);
}

// ---- Test seams ----------------------------------------------------------------

void evidence_set_directory(const char* dir) {
  copy_text(evidence_internal.directory, sizeof evidence_internal.directory, dir);
}

void evidence_set_clock(std::time_t (*clock)()) { evidence_internal.clock = clock; }

void evidence_reset() {
  for (evidence_set& s : evidence_sets) {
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
  std::memset(evidence_internal.foreign_lock_said, 0, sizeof evidence_internal.foreign_lock_said);
  std::memset(evidence_internal.stamp_unusable_said, 0, sizeof evidence_internal.stamp_unusable_said);
  evidence_internal.open = 0;
  evidence_internal.fresh = 0;
  copy_text(evidence_internal.game_id, sizeof evidence_internal.game_id, "game");
  evidence_internal.display_name[0] = '\0';
  evidence_internal.build_id[0] = '\0';
  evidence_internal.session_frames = 0;
  evidence_internal.frames_at_last_flush = 0;
  evidence_internal.last_flush_attempt = 0;
  evidence_internal.rom_identity = file_identity{};
}
