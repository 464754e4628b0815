// Battery RAM file: naming, load, hash, flush rule and atomic write-back.
#include "persist/sram.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/exe_dir.h"
#include "base/hash.h"
#include "game/adapter.h"
#include "machine/bus.h"
#include "machine/machine_state.h"
#include "platform/file_lock.h"
#include "platform/safe_file.h"

sram_state_record sram_state;

namespace {

char sram_dir[512] = "";        // empty: the executable's directory
bool sram_dir_refused = false;  // the directory last given did not fit

const char* directory() { return sram_dir[0] != '\0' ? sram_dir : exe_dir; }

// Appends `text` to the terminated text in `out` (capacity `size`), cutting
// it so the result stays below `size` bytes.
void append(char* out, size_t size, const char* text) {
  size_t n = std::strlen(out);
  while (*text != '\0' && n + 1 < size) out[n++] = *text++;
  out[n] = '\0';
}

// The default name: the ROM path's base name (cut to 255 bytes) with its
// last extension replaced by ".srm", at most 255 bytes.
void default_name(const char* rom_path, char out[256]) {
  const char* base = rom_path;
  for (const char* p = rom_path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  out[0] = '\0';
  append(out, 256, base);
  char* dot = std::strrchr(out, '.');
  if (dot != nullptr) *dot = '\0';
  append(out, 256, ".srm");
}

bool valid_adapter_name(const char* name) {
  if (std::strlen(name) >= 256) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strpbrk(name, "/\\:") == nullptr;
}

// ---- The session's lock ----------------------------------------------------------

constexpr const char* LOCK_SUFFIX = ".lock";
file_lock session_lock = {-1, -1, 0, 0, 0, 0, 0, 0, ""};  // held for the whole session
bool close_registered = false;

enum class lock_result { held, busy, none };

void close_at_exit() { sram_close(); }

// The folder part of `path` (with its separator; "" for none) and its name.
void split_path(const char* path, char (&folder)[sizeof sram_state.path], const char** name) {
  const char* slash = std::strrchr(path, '/');
  *name = slash != nullptr ? slash + 1 : path;
  const size_t n = slash != nullptr ? size_t(slash - path) + 1 : 0;
  std::memcpy(folder, path, n);
  folder[n] = '\0';
}

// Takes the lock "<path>.lock" that marks a battery RAM file as some
// runner's for the session, without waiting. `none` when there is no lock
// to be had (a read-only folder, something other than a file at the name)
// or somebody who is no runner of ours holds it (said once): the session
// then goes on without one, as the file's only runner.
lock_result take_session_lock(const char* path) {
  file_lock_release(&session_lock, 0);  // an earlier load's (a copy after fork stays held)
  char folder[sizeof sram_state.path];
  const char* name = nullptr;
  split_path(path, folder, &name);
  char lock_name[SAFE_FILE_NAME_MAX + 1];
  const int n = std::snprintf(lock_name, sizeof lock_name, "%s%s", name, LOCK_SUFFIX);
  if (n < 0 || size_t(n) >= sizeof lock_name) return lock_result::none;
  const file_lock_result r = file_lock_take(&session_lock, folder, lock_name, 1);
  if (r == FILE_LOCK_HELD) {
    if (!close_registered) std::atexit(close_at_exit);
    close_registered = true;
    return lock_result::held;
  }
  if (r == FILE_LOCK_BUSY) return lock_result::busy;
  if (r == FILE_LOCK_FOREIGN) {
    char why[96];
    std::fprintf(stderr,
                 "[SRAM] %s%s is locked, but not by a runner (%s); this session keeps its battery RAM in %s "
                 "all the same\n",
                 path, LOCK_SUFFIX, file_lock_holder_text(&session_lock, why, sizeof why), path);
  }
  return lock_result::none;
}

// The file of a second runner's own: "<path>.runner-<pid>" beside the
// first's, numbered on when an earlier one of that name is there. False
// when no such name fits.
bool choose_own_file(const char* path, char (&out)[sizeof sram_state.path]) {
  const unsigned pid = unsigned(::getpid());
  for (u32 n = 0; n < 100; ++n) {
    const int len = n == 0 ? std::snprintf(out, sizeof out, "%s.runner-%u", path, pid)
                           : std::snprintf(out, sizeof out, "%s.runner-%u-%u", path, pid, unsigned(n));
    if (len < 0 || size_t(len) >= sizeof out) return false;
    struct stat st;
    if (::lstat(out, &st) != 0 && errno == ENOENT) return true;
  }
  return false;
}

// Decides where this session writes, after the lock: the battery RAM file,
// or a file of its own when another runner holds that one.
void choose_write_path() {
  std::memcpy(sram_state.write_path, sram_state.path, sizeof sram_state.path);
  if (take_session_lock(sram_state.path) != lock_result::busy) return;
  char own[sizeof sram_state.path];
  if (!choose_own_file(sram_state.path, own)) {
    std::fprintf(stderr,
                 "[SRAM] %s is in use by another runner and no file of this session's own fits beside it; "
                 "battery RAM will not be saved this run\n",
                 sram_state.path);
    sram_state.write_path[0] = '\0';
    return;
  }
  std::memcpy(sram_state.write_path, own, sizeof own);
  std::fprintf(stderr, "[SRAM] %s is in use by another runner; this session keeps its battery RAM in %s\n",
               sram_state.path, sram_state.write_path);
}

bool writes_the_battery_file() { return std::strcmp(sram_state.write_path, sram_state.path) == 0; }

// Reads the battery RAM file at start-up. 1 when every byte came; what
// stands in the way of a later write is noted to be moved aside first.
i32 read_battery_file(u8* data, u32 size) {
  const char* path = sram_state.path;
  u64 length = 0;
  std::FILE* f = safe_file_open_regular(path, "rb", &length);
  if (f == nullptr) {
    const int err = errno;
    if (err == ENOENT) {
      std::fprintf(stderr, "[SRAM] no save file yet (%s) \u2014 starting fresh\n", path);
      return 0;
    }
    // Never written over: whatever it is, it may be somebody's.
    sram_state.keep_aside = err == EISDIR ? SRAM_ASIDE_FOLDER : SRAM_ASIDE_ODD;
    if (err == EISDIR)
      std::fprintf(stderr, "[SRAM] IGNORING %s \u2014 it is a directory, not a battery RAM file; starting fresh\n",
                   path);
    else if (err == EINVAL)
      std::fprintf(stderr, "[SRAM] IGNORING %s \u2014 it is a pipe or device, not a battery RAM file; starting fresh\n",
                   path);
    else
      std::fprintf(stderr, "[SRAM] IGNORING %s \u2014 it cannot be read (%s); starting fresh\n", path,
                   std::strerror(err));
    return 0;
  }
  i32 loaded = 0;
  if (length != u64(size)) {
    sram_state.keep_aside = SRAM_ASIDE_WRONG_SIZE;  // moved out of the way before the first write
    sram_state.wrong_length = i64(length);
    std::fprintf(stderr,
                 "[SRAM] IGNORING %s \u2014 file %ld B != cart SRAM %zu B (truncated/oversized/foreign); "
                 "starting fresh\n",
                 path, long(length), size_t(size));
  } else {
    const size_t got = std::fread(data, 1, size, f);
    loaded = got == size;
    std::fprintf(stderr, "[SRAM] loaded %zu/%zu bytes from %s\n", got, size_t(size), path);
  }
  std::fclose(f);
  return loaded;
}

// ---- Images other sessions left ----------------------------------------------------

char temp_folder[512] = "/tmp";

// A battery RAM image of the right size found beside the file or among the
// fallbacks.
struct left_image {
  char path[sizeof sram_state.path];
  timespec mtime;
  u64 dev;
  u64 ino;
};
constexpr u32 LEFT_IMAGES_MAX = 64;
left_image left_images[LEFT_IMAGES_MAX];
u32 left_count = 0;

enum class left_kind { none, runner, unsaved };

bool digits_to_end(const char* p) {
  if (*p < '0' || *p > '9') return false;
  while (*p >= '0' && *p <= '9') ++p;
  return *p == '\0';
}

// What the part of a name after "<file>." says: a second runner's file
// "runner-<pid>" or "runner-<pid>-<n>" (its pid in *pid), a fallback
// "unsaved" or "unsaved.<n>", or something else.
left_kind kind_of_suffix(const char* suffix, unsigned long* pid) {
  if (std::strcmp(suffix, "unsaved") == 0) return left_kind::unsaved;
  if (std::strncmp(suffix, "unsaved.", 8) == 0 && digits_to_end(suffix + 8)) return left_kind::unsaved;
  if (std::strncmp(suffix, "runner-", 7) != 0) return left_kind::none;
  char* end = nullptr;
  const char* p = suffix + 7;
  if (*p < '0' || *p > '9') return left_kind::none;
  *pid = std::strtoul(p, &end, 10);
  if (*end == '\0' || (*end == '-' && digits_to_end(end + 1))) return left_kind::runner;
  return left_kind::none;
}

bool runner_alive(unsigned long pid) {
  return pid != 0 && pid != unsigned(::getpid()) && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Notes `entry` in `folder` when it is a regular file holding an image of
// `size` bytes not noted yet (the battery RAM file itself is `own`).
void note_left_image(const char* folder, const char* entry, u32 size, const struct stat* own) {
  char path[sizeof sram_state.path];
  const char* sep = folder[0] != '\0' && folder[std::strlen(folder) - 1] != '/' ? "/" : "";
  const int n = std::snprintf(path, sizeof path, "%s%s%s", folder, sep, entry);
  struct stat st;
  if (n < 0 || size_t(n) >= sizeof path || ::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (own != nullptr && st.st_dev == own->st_dev && st.st_ino == own->st_ino) return;
  for (u32 k = 0; k < left_count; ++k)
    if (left_images[k].dev == u64(st.st_dev) && left_images[k].ino == u64(st.st_ino)) return;
  if (st.st_uid != ::geteuid()) {
    // /tmp and a shared folder take anybody's files: only the player's own count.
    std::fprintf(stderr, "[SRAM] %s belongs to another user (uid %u); not loaded\n", path, unsigned(st.st_uid));
    return;
  }
  if (st.st_size != off_t(size)) {
    std::fprintf(stderr, "[SRAM] %s is not a battery RAM image of this cartridge (%lld B, not %u B); left as it is\n",
                 path, static_cast<long long>(st.st_size), unsigned(size));
    return;
  }
  if (left_count == LEFT_IMAGES_MAX) return;
  left_image& im = left_images[left_count++];
  std::memcpy(im.path, path, size_t(n) + 1);
  im.mtime = st.st_mtim;
  im.dev = u64(st.st_dev);
  im.ino = u64(st.st_ino);
}

// Notes the images of the file `name` in `folder`: the fallbacks, and with
// `runners` the files of second runners that no longer run.
void scan_for_left_images(const char* folder, const char* name, u32 size, bool runners, const struct stat* own) {
  DIR* d = ::opendir(folder[0] != '\0' ? folder : ".");
  if (d == nullptr) return;
  const size_t n = std::strlen(name);
  while (const dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, name, n) != 0 || e->d_name[n] != '.') continue;
    unsigned long pid = 0;
    const left_kind kind = kind_of_suffix(e->d_name + n + 1, &pid);
    if (kind == left_kind::none || (kind == left_kind::runner && !runners)) continue;
    if (kind == left_kind::runner && runner_alive(pid)) {
      std::fprintf(stderr, "[SRAM] %s%s belongs to a runner still running (pid %lu); left to it\n", folder, e->d_name,
                   pid);
      continue;
    }
    note_left_image(folder, e->d_name, size, own);
  }
  ::closedir(d);
}

// Whether `folder` is one already searched (the same folder by its identity).
bool same_folder(const char* folder, const struct stat* earlier, u32 count, struct stat* out) {
  if (::stat(folder[0] != '\0' ? folder : ".", out) != 0) return true;  // nothing to search there
  for (u32 k = 0; k < count; ++k)
    if (earlier[k].st_dev == out->st_dev && earlier[k].st_ino == out->st_ino) return true;
  return false;
}

// Reads a whole image of `size` bytes from `path` into `data`; 1 when every byte came.
i32 read_image(const char* path, u8* data, u32 size) {
  u64 length = 0;
  std::FILE* f = safe_file_open_regular(path, "rb", &length);
  if (f == nullptr) return 0;
  const bool ok = length == u64(size) && std::fread(data, 1, size, f) == size;
  std::fclose(f);
  return ok ? 1 : 0;
}

// A lone session's load: the newest of the battery RAM file's image and
// the images second runners and fallbacks left. 1 when a whole image came.
i32 load_newest_image(u8* data, u32 size) {
  left_count = 0;
  char folder[sizeof sram_state.path];
  const char* name = nullptr;
  split_path(sram_state.path, folder, &name);
  struct stat own = {};
  const bool has_own = ::stat(sram_state.path, &own) == 0;
  const bool own_image = has_own && S_ISREG(own.st_mode) && own.st_size == off_t(size);

  struct stat searched[3];
  u32 searched_count = 0;
  const char* home = std::getenv("HOME");
  const char* folders[] = {folder, home != nullptr && home[0] != '\0' ? home : nullptr, temp_folder};
  for (u32 k = 0; k < 3; ++k) {
    if (folders[k] == nullptr || same_folder(folders[k], searched, searched_count, &searched[searched_count])) continue;
    ++searched_count;
    scan_for_left_images(folders[k], name, size, k == 0, has_own ? &own : nullptr);
  }

  i32 newest = -1;
  for (u32 k = 0; k < left_count; ++k) {
    const timespec& against = newest >= 0 ? left_images[newest].mtime : own.st_mtim;
    if ((newest < 0 && !own_image) || later(left_images[k].mtime, against)) newest = i32(k);
  }
  i32 loaded = 0;
  if (newest >= 0 && !own_image && has_own) read_battery_file(data, size);  // says what is in the way
  if (newest >= 0 && read_image(left_images[newest].path, data, size)) {
    loaded = 1;
    std::memcpy(sram_state.loaded_from, left_images[newest].path, sizeof sram_state.loaded_from);
    std::fprintf(stderr,
                 "[SRAM] loaded %zu/%zu bytes from %s, the newest battery RAM image of this game; this "
                 "session goes on with it in %s\n",
                 size_t(size), size_t(size), sram_state.loaded_from, sram_state.path);
    if (own_image) {
      sram_state.keep_aside = SRAM_ASIDE_OLDER;
      std::fprintf(stderr, "[SRAM] the older image in %s is moved aside before this session's first write there\n",
                   sram_state.path);
    }
  } else {
    if (newest >= 0)
      std::fprintf(stderr, "[SRAM] cannot read %s (%s); not loaded\n", left_images[newest].path, std::strerror(errno));
    newest = -1;
    if (own_image || !has_own || sram_state.keep_aside == SRAM_ASIDE_NONE) loaded = read_battery_file(data, size);
  }
  for (u32 k = 0; k < left_count; ++k)
    if (i32(k) != newest)
      std::fprintf(stderr, "[SRAM] an older battery RAM image of this game is kept in %s\n", left_images[k].path);
  return loaded;
}

}  // namespace

void sram_set_directory(const char* dir) {
  if (dir == nullptr) dir = "";
  if (std::strlen(dir) >= sizeof sram_dir) {
    // Never cut: the file is not named until a directory that fits is set.
    path_report_too_long("[SRAM]", dir, nullptr);
    sram_dir_refused = true;
    return;
  }
  sram_dir_refused = false;
  std::memcpy(sram_dir, dir, std::strlen(dir) + 1);
}

u64 sram_hash() {
  const u32 n = bus_sram_size(&machine.bus);
  const u8* data = bus_sram_data(&machine.bus);
  if (data == nullptr) return FNV1A64_OFFSET_BASIS;
  return fnv1a64_buf(FNV1A64_OFFSET_BASIS, data, n);
}

void sram_load(const char* rom_path) {
  const u32 size = bus_sram_size(&machine.bus);
  u8* data = bus_sram_data(&machine.bus);
  if (size == 0 || data == nullptr) {
    // No battery RAM: no file is named, read or written for this machine.
    sram_state.present = 0;
    sram_state.dirty = 0;
    sram_state.path[0] = '\0';
    sram_state.write_path[0] = '\0';
    return;
  }
  sram_state.present = 1;
  sram_state.size = size;
  sram_state.keep_aside = 0;
  sram_state.wrong_length = 0;

  char name[256];
  default_name(rom_path != nullptr ? rom_path : "", name);
  const char* chosen = adapter_spec->sram_file_name != nullptr ? adapter_spec->sram_file_name() : nullptr;
  if (chosen != nullptr && chosen[0] != '\0') {
    if (!valid_adapter_name(chosen)) {
      std::fputs("[SRAM] invalid game-selected save filename\n", stderr);
      std::exit(1);
    }
    name[0] = '\0';
    append(name, sizeof name, chosen);
  }
  const char* dir = directory();
  if (sram_dir_refused || std::strlen(dir) + std::strlen(name) > sizeof sram_state.path - 1) {
    // A cut path would name some other file: battery RAM is neither read
    // nor written this run, and says so once.
    if (!sram_dir_refused) path_report_too_long("[SRAM]", dir, name);
    std::fputs("[SRAM] battery RAM will not be loaded or saved this run\n", stderr);
    sram_state.present = 0;
    sram_state.dirty = 0;
    sram_state.path[0] = '\0';
    sram_state.write_path[0] = '\0';
    return;
  }
  sram_state.path[0] = '\0';
  append(sram_state.path, sizeof sram_state.path, dir);
  append(sram_state.path, sizeof sram_state.path, name);
  sram_state.loaded_from[0] = '\0';
  sram_state.failing = 0;
  choose_write_path();

  // A second runner starts from the file; a lone one from the newest image.
  const i32 loaded = writes_the_battery_file() ? load_newest_image(data, size) : read_battery_file(data, size);
  // Only the file this session writes is ever moved aside.
  if (!writes_the_battery_file()) sram_state.keep_aside = SRAM_ASIDE_NONE;
  sram_state.last_hash = sram_hash();
  sram_state.dirty = 0;
  if (adapter_spec->on_sram_loaded != nullptr) adapter_spec->on_sram_loaded(sram_state.path, data, size, loaded);
}

namespace {

// Set while a flush that failed before fails again: its lines are not repeated.
bool quiet_failures = false;

// What a kept-aside thing was, for the line that says where it went.
void describe_aside(char* out, size_t size) {
  if (sram_state.keep_aside == SRAM_ASIDE_WRONG_SIZE)
    std::snprintf(out, size, "%lld B, not the cartridge's %u B", static_cast<long long>(sram_state.wrong_length),
                  unsigned(sram_state.size));
  else if (sram_state.keep_aside == SRAM_ASIDE_FOLDER) std::snprintf(out, size, "a directory, not a battery RAM file");
  else if (sram_state.keep_aside == SRAM_ASIDE_OLDER) std::snprintf(out, size, "an older image than the one loaded");
  else std::snprintf(out, size, "not a battery RAM file");
}

// Moves what stood at the battery RAM file's name at start-up out of the
// way under "<name>.wrong-size" or "<name>.set-aside" (".1", ".2", ... on
// when an earlier one is there), so that the first write cannot destroy it.
// True when nothing stands in the way of the write any more.
bool keep_aside(const safe_file_target* target) {
  if (sram_state.keep_aside == SRAM_ASIDE_NONE) return true;
  if (!safe_file_exists(target)) {
    sram_state.keep_aside = SRAM_ASIDE_NONE;  // gone meanwhile: nothing left to keep
    return true;
  }
  const char* suffix_base = sram_state.keep_aside == SRAM_ASIDE_WRONG_SIZE ? ".wrong-size"
                            : sram_state.keep_aside == SRAM_ASIDE_OLDER    ? ".older"
                                                                           : ".set-aside";
  char what[80];
  describe_aside(what, sizeof what);
  for (u32 n = 0; n < 1000; ++n) {
    char suffix[32];
    if (n == 0) std::snprintf(suffix, sizeof suffix, "%s", suffix_base);
    else std::snprintf(suffix, sizeof suffix, "%s.%u", suffix_base, unsigned(n));
    const size_t room = SAFE_FILE_NAME_MAX - std::strlen(suffix);
    char aside[SAFE_FILE_NAME_MAX + 1];
    std::snprintf(aside, sizeof aside, "%.*s%s", int(room), target->name, suffix);
    if (safe_file_move_aside(target, aside) == 0) {
      sram_state.keep_aside = SRAM_ASIDE_NONE;
      std::fprintf(stderr, "[SRAM] kept %s (%s) aside as %s\n", sram_state.path, what, aside);
      return true;
    }
    if (errno != EEXIST) break;
  }
  if (!quiet_failures)
    std::fprintf(stderr, "[SRAM] cannot move %s (%s) aside: %s; battery RAM not written over it\n", sram_state.path,
                 what, std::strerror(errno));
  return false;
}

enum class write_result { written, not_opened, failed, blocked };

// Writes the battery RAM bytes to `path` through a fresh temporary that
// replaces the file only once complete and on disk. `blocked`: what stood
// at the name could not be moved aside (said already).
write_result write_battery(const char* path, const u8* data, u32 size, bool move_aside) {
  // A link the player made at the file's name is written through: the
  // file it points at is replaced, and the link stays.
  if (move_aside && sram_state.keep_aside != SRAM_ASIDE_NONE) {
    // What stands at the name itself moves, a link as the link: never the
    // file or device it points at, which may lie anywhere.
    safe_file_target at_name;
    if (safe_file_at_path(&at_name, path, 0) != 0) return write_result::not_opened;  // no folder to write in
    const bool kept = keep_aside(&at_name);
    safe_file_close(&at_name);
    if (!kept) return write_result::blocked;
  }
  safe_file_target target;
  safe_file_write w;
  std::FILE* f = nullptr;
  if (safe_file_at_own_path(&target, path) == 0) f = safe_file_begin(&w, &target, "wb");
  if (f == nullptr) {
    safe_file_close(&target);
    return write_result::not_opened;
  }
  bool ok = data != nullptr && std::fwrite(data, 1, size, f) == size;
  if (!ok) safe_file_abort(&w);
  ok = ok && safe_file_commit(&w) == 0;
  safe_file_close(&target);
  return ok ? write_result::written : write_result::failed;
}

}  // namespace

namespace {

// The image this session started from, once the battery RAM file holds its
// play: nothing of it is lost with the file.
void remove_loaded_from() {
  if (sram_state.loaded_from[0] == '\0' || !writes_the_battery_file()) return;
  struct stat st;
  if (::lstat(sram_state.loaded_from, &st) == 0 && S_ISREG(st.st_mode) && ::unlink(sram_state.loaded_from) == 0)
    std::fprintf(stderr, "[SRAM] removed %s: its battery RAM goes on in %s\n", sram_state.loaded_from, sram_state.path);
  sram_state.loaded_from[0] = '\0';
}

// One write of the battery RAM to the session's file. A failure is said
// when `always_say` is set or the previous flush did not fail; a flush that
// keeps failing is quiet until one succeeds.
int flush_battery(bool always_say) {
  if (!sram_state.present || sram_state.write_path[0] == '\0') return 0;
  const u32 size = sram_state.size;
  const u8* data = bus_sram_data(&machine.bus);
  const char* path = sram_state.write_path;
  const bool say = always_say || !sram_state.failing;
  bool failed = false;
  if (bus_sram_size(&machine.bus) != size) {
    if (say)
      std::fprintf(stderr, "[SRAM] flush refused: battery RAM is %u B, the cartridge's %u B: %s\n",
                   unsigned(bus_sram_size(&machine.bus)), unsigned(size), path);
    failed = true;
  } else {
    quiet_failures = !say;
    const write_result r = write_battery(path, data, size, true);
    quiet_failures = false;
    // On failure the temporary is gone; the previous file is intact.
    failed = r != write_result::written;
    if (say && r == write_result::failed) std::fprintf(stderr, "[SRAM] atomic flush failed: %s\n", path);
    else if (say && r == write_result::not_opened) std::fprintf(stderr, "[SRAM] flush failed to open %s\n", path);
  }
  if (failed) {
    if (say && !always_say)
      std::fputs(
          "[SRAM] retrying every frame without repeating this; the next success or the end of the session "
          "says how it went\n",
          stderr);
    sram_state.failing = 1;
    return 0;
  }
  sram_state.failing = 0;
  sram_state.dirty = 0;
  if (adapter_spec->on_sram_flush != nullptr) adapter_spec->on_sram_flush(path, data, size);
  std::fprintf(stderr, "[SRAM] flushed %zu bytes to %s\n", size_t(size), path);
  remove_loaded_from();
  return 1;
}

}  // namespace

int sram_flush() { return flush_battery(false); }

namespace {

// A free name "<folder>/<name>.unsaved" (".unsaved.1", ... when taken).
bool free_fallback_name(const char* folder, const char* name, char (&out)[sizeof sram_state.path]) {
  const char* sep = folder[0] != '\0' && folder[std::strlen(folder) - 1] == '/' ? "" : "/";
  for (u32 n = 0; n < 100; ++n) {
    const int len = n == 0 ? std::snprintf(out, sizeof out, "%s%s%s.unsaved", folder, sep, name)
                           : std::snprintf(out, sizeof out, "%s%s%s.unsaved.%u", folder, sep, name, unsigned(n));
    if (len < 0 || size_t(len) >= sizeof out) return false;
    struct stat st;
    if (::lstat(out, &st) != 0 && errno == ENOENT) return true;
  }
  return false;
}

}  // namespace

int sram_flush_final() {
  if (!sram_state.present || !sram_state.dirty) return 0;
  if (flush_battery(true)) return 1;
  if (sram_state.write_path[0] == '\0' || bus_sram_size(&machine.bus) != sram_state.size) return 0;
  // Beside the file first (only its name may be blocked), then the player's
  // home folder (kept across restarts), then /tmp (almost always writable,
  // but may be emptied when the machine restarts).
  const char* path = sram_state.write_path;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  char beside[sizeof sram_state.path] = ".";
  if (slash != nullptr) std::snprintf(beside, sizeof beside, "%.*s", int(slash - path + 1), path);
  const char* home = std::getenv("HOME");
  const char* folders[] = {beside, home != nullptr && home[0] != '\0' ? home : nullptr, temp_folder};
  const u8* data = bus_sram_data(&machine.bus);
  // The fallback this session started from holds its play again, rather
  // than a new one beside it.
  const char* started = sram_state.loaded_from;
  const bool from_fallback = started[0] != '\0' && std::strstr(started, ".unsaved") != nullptr;
  if (from_fallback && write_battery(started, data, sram_state.size, false) == write_result::written) {
    sram_state.dirty = 0;
    std::fprintf(stderr, "[SRAM] could not write %s; this session's battery RAM is saved in %s instead\n", path,
                 started);
    return 1;
  }
  for (const char* folder : folders) {
    char fallback[sizeof sram_state.path];
    if (folder == nullptr || !free_fallback_name(folder, name, fallback) ||
        write_battery(fallback, data, sram_state.size, false) != write_result::written)
      continue;
    sram_state.dirty = 0;
    std::fprintf(stderr, "[SRAM] could not write %s; this session's battery RAM is saved in %s instead\n", path,
                 fallback);
    return 1;
  }
  std::fprintf(stderr,
               "[SRAM] could not write %s nor a fallback beside it, in $HOME or in /tmp; this session's "
               "battery RAM is lost\n",
               path);
  return 0;
}

void sram_frame_tick(u32 frame) {
  if (!sram_state.present) return;
  const u64 h = sram_hash();
  if (h != sram_state.last_hash) {
    sram_state.last_hash = h;
    sram_state.change_frame = frame;
    sram_state.dirty = 1;
  }
  if (sram_state.dirty && frame - sram_state.change_frame >= SRAM_QUIET_FRAMES) sram_flush();
}

int sram_own_file_name(const char* name) {
  if (!sram_state.present || sram_state.path[0] == '\0') return 0;
  const char* slash = std::strrchr(sram_state.path, '/');
  const char* own = slash != nullptr ? slash + 1 : sram_state.path;
  const size_t len = std::strlen(own);
  return std::strncmp(name, own, len) == 0 && (name[len] == '\0' || name[len] == '.') ? 1 : 0;
}

void sram_close() { file_lock_release(&session_lock, 1); }

void sram_set_temp_folder(const char* dir) {
  const char* d = dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
  if (std::strlen(d) < sizeof temp_folder) std::memcpy(temp_folder, d, std::strlen(d) + 1);
}
