// Battery RAM file: naming, load, hash, flush rule and atomic write-back.
#include "persist/sram.h"

#include <fcntl.h>
#include <sys/file.h>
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
#include "platform/safe_file.h"

sram_state_record sram_state;

namespace {

char sram_dir[512] = "";  // empty: the executable's directory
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
int session_lock_fd = -1;  // held for the whole session

enum class lock_result { held, busy, none };

// Takes the lock "<path>.lock" that marks a battery RAM file as some
// runner's for the session. `none` when there is no lock to be had (a
// read-only folder, something other than a file at the name): the session
// then goes on without one.
lock_result take_session_lock(const char* path) {
  if (session_lock_fd >= 0) ::close(session_lock_fd);  // an earlier load's (a copy after fork stays held)
  session_lock_fd = -1;
  char lock_path[sizeof sram_state.path + 8];
  std::snprintf(lock_path, sizeof lock_path, "%s%s", path, LOCK_SUFFIX);
  constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(lock_path, O_RDWR | O_CREAT | flags, 0666);
  if (fd < 0) fd = ::open(lock_path, O_RDONLY | flags);
  if (fd < 0) return lock_result::none;
  struct stat st;
  lock_result r = lock_result::none;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
      r = lock_result::held;
    else if (errno == EWOULDBLOCK)
      r = lock_result::busy;
  }
  if (r == lock_result::held)
    session_lock_fd = fd;
  else
    ::close(fd);
  return r;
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
    std::fprintf(stderr, "[SRAM] %s is in use by another runner and no file of this session's own fits beside it; "
                 "battery RAM will not be saved this run\n", sram_state.path);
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
  choose_write_path();

  const i32 loaded = read_battery_file(data, size);
  // Only the file this session writes is ever moved aside.
  if (!writes_the_battery_file()) sram_state.keep_aside = SRAM_ASIDE_NONE;
  sram_state.last_hash = sram_hash();
  sram_state.dirty = 0;
  if (adapter_spec->on_sram_loaded != nullptr) adapter_spec->on_sram_loaded(sram_state.path, data, size, loaded);
}

namespace {

// What a kept-aside thing was, for the line that says where it went.
void describe_aside(char* out, size_t size) {
  if (sram_state.keep_aside == SRAM_ASIDE_WRONG_SIZE)
    std::snprintf(out, size, "%lld B, not the cartridge's %u B", static_cast<long long>(sram_state.wrong_length),
                  unsigned(sram_state.size));
  else if (sram_state.keep_aside == SRAM_ASIDE_FOLDER)
    std::snprintf(out, size, "a directory, not a battery RAM file");
  else
    std::snprintf(out, size, "not a battery RAM file");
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
  const char* suffix_base = sram_state.keep_aside == SRAM_ASIDE_WRONG_SIZE ? ".wrong-size" : ".set-aside";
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
    const bool kept = safe_file_at_path(&at_name, path, 0) == 0 && keep_aside(&at_name);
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

int sram_flush() {
  if (!sram_state.present || sram_state.write_path[0] == '\0') return 0;
  const u32 size = sram_state.size;
  const u8* data = bus_sram_data(&machine.bus);
  const char* path = sram_state.write_path;
  if (bus_sram_size(&machine.bus) != size) {
    std::fprintf(stderr, "[SRAM] flush refused: battery RAM is %u B, the cartridge's %u B: %s\n",
                 unsigned(bus_sram_size(&machine.bus)), unsigned(size), path);
    return 0;
  }
  const write_result r = write_battery(path, data, size, true);
  if (r != write_result::written) {
    // The temporary is gone; the previous file is intact.
    if (r == write_result::failed)
      std::fprintf(stderr, "[SRAM] atomic flush failed: %s\n", path);
    else if (r == write_result::not_opened)
      std::fprintf(stderr, "[SRAM] flush failed to open %s\n", path);
    return 0;
  }
  sram_state.dirty = 0;
  if (adapter_spec->on_sram_flush != nullptr) adapter_spec->on_sram_flush(path, data, size);
  std::fprintf(stderr, "[SRAM] flushed %zu bytes to %s\n", size_t(size), path);
  return 1;
}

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
  if (sram_flush()) return 1;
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
  const char* folders[] = {beside, home != nullptr && home[0] != '\0' ? home : nullptr, "/tmp"};
  const u8* data = bus_sram_data(&machine.bus);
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
  std::fprintf(stderr, "[SRAM] could not write %s nor a fallback beside it, in $HOME or in /tmp; this session's "
               "battery RAM is lost\n", path);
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
