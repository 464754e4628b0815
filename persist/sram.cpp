// Battery RAM file: naming, load, hash, flush rule and atomic write-back.
#include "persist/sram.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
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
#include "persist/sram_internal.h"
#include "platform/file_lock.h"
#include "platform/os.h"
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
bool exit_handler_registered = false;
// From the end of a load with battery RAM to sram_close: the exit handler
// owes the session its last write.
bool session_open = false;

// Why the session does not hold the lock.
enum class lock_result { held, runner, foreign, unlockable };

// Every end of the process through exit (main's return, an input script's
// EXIT, and the fatal ends: the watchdogs, a dispatch runaway, the strict
// stack check, a failed assertion, some of them on the game fiber) comes
// here: a session that has not ended yet gets its last write of what
// changed, then its lock is dropped. The shutdowns that write battery RAM
// themselves end the session first, so nothing is written twice.
void at_exit() {
  if (session_open) sram_flush_fatal();
  sram_close();
}

// The folder part of `path` (with its separator; "" for none) and its name.
void split_path(const char* path, char (&folder)[sizeof sram_state.path], const char** name) {
  const char* slash = std::strrchr(path, '/');
  *name = slash != nullptr ? slash + 1 : path;
  const size_t n = slash != nullptr ? size_t(slash - path) + 1 : 0;
  std::memcpy(folder, path, n);
  folder[n] = '\0';
}

// Takes the lock "<path>.lock" that marks a battery RAM file as some
// runner's for the session, without waiting. Anything but `held` leaves
// the file to somebody else: another runner holds it, somebody who is no
// runner of ours does, or it cannot be taken at all (*why says how).
lock_result take_session_lock(const char* path, char* why, u32 why_size) {
  file_lock_release(&session_lock, 0);  // an earlier load's (a copy after fork stays held)
  char folder[sizeof sram_state.path];
  const char* name = nullptr;
  split_path(path, folder, &name);
  char lock_name[SAFE_FILE_NAME_MAX + 1];
  const int n = std::snprintf(lock_name, sizeof lock_name, "%s%s", name, LOCK_SUFFIX);
  if (n < 0 || size_t(n) >= sizeof lock_name) {
    std::snprintf(why, why_size, "%s", std::strerror(ENAMETOOLONG));
    return lock_result::unlockable;
  }
  const file_lock_result r = file_lock_take(&session_lock, folder, lock_name, 1);
  if (r == FILE_LOCK_HELD) return lock_result::held;
  if (r == FILE_LOCK_BUSY) return lock_result::runner;
  if (r == FILE_LOCK_FOREIGN) {
    file_lock_holder_text(&session_lock, why, why_size);
    return lock_result::foreign;
  }
  file_lock_failure_text(&session_lock, why, why_size);
  return lock_result::unlockable;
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

// Decides where this session writes, after the lock: the battery RAM file
// when it holds the lock, else a file of its own beside it (one line why).
void choose_write_path() {
  std::memcpy(sram_state.write_path, sram_state.path, sizeof sram_state.path);
  char why[160] = "";
  const lock_result r = take_session_lock(sram_state.path, why, sizeof why);
  sram_state.holds_lock = r == lock_result::held ? 1 : 0;
  if (r == lock_result::held) return;
  // What keeps the file from this session, for its line.
  char what[sizeof why + sizeof sram_state.path + 64];
  if (r == lock_result::runner) std::snprintf(what, sizeof what, "%s is in use by another runner", sram_state.path);
  else if (r == lock_result::foreign)
    std::snprintf(what, sizeof what, "%s%s is locked, but not by a runner (%s)", sram_state.path, LOCK_SUFFIX, why);
  else std::snprintf(what, sizeof what, "%s%s cannot be taken (%s)", sram_state.path, LOCK_SUFFIX, why);
  char own[sizeof sram_state.path];
  if (!choose_own_file(sram_state.path, own)) {
    std::fprintf(stderr,
                 "[SRAM] %s and no file of this session's own fits beside it; battery RAM will not be saved this "
                 "run\n",
                 what);
    sram_state.write_path[0] = '\0';
    return;
  }
  std::memcpy(sram_state.write_path, own, sizeof own);
  if (r == lock_result::runner)
    std::fprintf(stderr, "[SRAM] %s; this session keeps its battery RAM in %s\n", what, sram_state.write_path);
  else
    std::fprintf(stderr,
                 "[SRAM] %s; this session keeps its battery RAM in %s instead, as when another runner holds it\n", what,
                 sram_state.write_path);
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

// A fallback's name for the battery RAM file of this session, before any
// number: "<name>.unsaved-<tag>" (sram_fallback_base_of).
char fallback_base[SAFE_FILE_NAME_MAX + 1] = "";

constexpr size_t TAG_DIGITS = 16;
constexpr char UNSAVED_TAGGED[] = ".unsaved-";
// Room a fallback's name keeps for ".unsaved-<tag>" and a number ".NN".
constexpr size_t FALLBACK_STEM_MAX = SAFE_FILE_NAME_MAX - (sizeof UNSAVED_TAGGED - 1) - TAG_DIGITS - 3;
// A runner whose process started more than this after its side file was
// last written cannot have written it: the start time is known to about a
// second (the boot time in whole seconds).
constexpr u64 START_MARGIN_NS = 2000000000ull;

// A battery RAM image of the right size found beside the file or among the
// fallbacks.
struct left_image {
  char path[sizeof sram_state.path];
  timespec mtime;
  u64 dev;
  u64 ino;
  sram_left_kind kind;
};
constexpr u32 LEFT_IMAGES_MAX = 64;
left_image left_images[LEFT_IMAGES_MAX];
u32 left_count = 0;

bool digits_to_end(const char* p) {
  if (*p < '0' || *p > '9') return false;
  while (*p >= '0' && *p <= '9') ++p;
  return *p == '\0';
}

// "" or "." and a number: what follows a fallback's name.
bool number_or_nothing(const char* p) { return *p == '\0' || (*p == '.' && digits_to_end(p + 1)); }

// What the entry `entry` of a folder is for the battery RAM file `name`:
// a second runner's file "<name>.runner-<pid>" or "<name>.runner-<pid>-<n>"
// (its pid in *pid; only beside the file), a fallback made for this file,
// an older runner's fallback "<name>.unsaved" or "<name>.unsaved.<n>"
// (this file's when beside it), or nothing of it.
sram_left_kind kind_of_entry(const char* entry, const char* name, bool beside, unsigned long* pid) {
  const size_t base = std::strlen(fallback_base);
  if (base > 0 && std::strncmp(entry, fallback_base, base) == 0 && number_or_nothing(entry + base))
    return SRAM_LEFT_OURS;
  const size_t n = std::strlen(name);
  if (std::strncmp(entry, name, n) != 0 || entry[n] != '.') return SRAM_LEFT_NONE;
  const char* suffix = entry + n + 1;
  if (std::strncmp(suffix, "unsaved", 7) == 0 && number_or_nothing(suffix + 7))
    return beside ? SRAM_LEFT_OURS : SRAM_LEFT_LEGACY;
  if (!beside || std::strncmp(suffix, "runner-", 7) != 0) return SRAM_LEFT_NONE;
  char* end = nullptr;
  const char* p = suffix + 7;
  if (*p < '0' || *p > '9') return SRAM_LEFT_NONE;
  *pid = std::strtoul(p, &end, 10);
  if (*end == '\0' || (*end == '-' && digits_to_end(end + 1))) return SRAM_LEFT_RUNNER;
  return SRAM_LEFT_NONE;
}

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// This program's executable's file name ("" when it cannot be read).
const char* own_exe_name() {
  static char exe[1024] = "";
  static bool read = false;
  if (!read && os_exe_path(exe, sizeof exe) < 0) exe[0] = '\0';
  read = true;
  return base_name(exe);
}

// Whether the runner of the side file `path` (of `pid`, last written at
// `written`) may still run.
bool runner_alive(unsigned long pid, const timespec& written) {
  if (pid == 0 || pid > 0x7FFFFFFFul || pid == unsigned(::getpid())) return false;
  os_process_info p;
  if (os_process_look_up(i32(pid), &p) != 0) return false;
  return sram_side_writer_alive(&p, written, own_exe_name());
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Why an image left by another session is not the player's own to load,
// from what stands at its name, to follow the file's path; null when it
// may be loaded.
const char* not_players_own(const struct stat& st, char* out, size_t size) {
  if (!S_ISREG(st.st_mode)) std::snprintf(out, size, "is not a regular file");
  else if (st.st_uid != ::geteuid()) std::snprintf(out, size, "belongs to another user (uid %u)", unsigned(st.st_uid));
  else if ((st.st_mode & 022) != 0)
    std::snprintf(out, size, "can be written by other users (mode %04o)", unsigned(st.st_mode & 07777));
  else if (st.st_nlink != 1)
    std::snprintf(out, size, "has %u names (hard links), so it may be anybody's", unsigned(st.st_nlink));
  else return nullptr;
  return out;
}

// Notes `entry` in `folder` when it is a regular file of the player's own
// holding an image of `size` bytes not noted yet (the battery RAM file
// itself is `own`).
void note_left_image(const char* folder, const char* entry, u32 size, const struct stat* own, sram_left_kind kind,
                     const struct stat& st) {
  char path[sizeof sram_state.path];
  const char* sep = folder[0] != '\0' && folder[std::strlen(folder) - 1] != '/' ? "/" : "";
  const int n = std::snprintf(path, sizeof path, "%s%s%s", folder, sep, entry);
  if (n < 0 || size_t(n) >= sizeof path || !S_ISREG(st.st_mode)) return;
  if (own != nullptr && st.st_dev == own->st_dev && st.st_ino == own->st_ino) return;
  for (u32 k = 0; k < left_count; ++k)
    if (left_images[k].dev == u64(st.st_dev) && left_images[k].ino == u64(st.st_ino)) return;
  char why[96];
  // /tmp and a shared folder take anybody's files: only the player's own count.
  if (not_players_own(st, why, sizeof why) != nullptr) {
    std::fprintf(stderr, "[SRAM] %s %s; not loaded\n", path, why);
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
  im.kind = kind;
}

// Notes the images of the battery RAM file `name` in `folder`: the
// fallbacks, and `beside` the file the files of second runners that no
// longer run.
void scan_for_left_images(const char* folder, const char* name, u32 size, bool beside, const struct stat* own) {
  DIR* d = ::opendir(folder[0] != '\0' ? folder : ".");
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    unsigned long pid = 0;
    const sram_left_kind kind = kind_of_entry(e->d_name, name, beside, &pid);
    if (kind == SRAM_LEFT_NONE) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (kind == SRAM_LEFT_RUNNER && S_ISREG(st.st_mode) && runner_alive(pid, st.st_mtim)) {
      std::fprintf(stderr, "[SRAM] %s%s belongs to a runner still running (pid %lu); left to it\n", folder, e->d_name,
                   pid);
      continue;
    }
    note_left_image(folder, e->d_name, size, own, kind, st);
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

u8 image_buffer[16384];  // the most battery RAM a window holds

// Reads the whole image `im` of `size` bytes into `data`, when the file is
// still the one noted and the player's own; 1 when every byte came (else
// errno says why and `data` is untouched).
i32 read_image(const left_image& im, u8* data, u32 size) {
  if (size > sizeof image_buffer) {
    errno = EFBIG;
    return 0;
  }
  const int fd = ::open(im.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  char why[96];
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (u64(st.st_dev) != im.dev || u64(st.st_ino) != im.ino) err = ESTALE;  // replaced since
  else if (not_players_own(st, why, sizeof why) != nullptr) err = EPERM;
  else if (st.st_size != off_t(size)) err = EINVAL;
  u32 got = 0;
  while (err == 0 && got < size) {
    const ssize_t r = ::read(fd, image_buffer + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) err = r < 0 ? errno : EIO;
    else got += u32(r);
  }
  ::close(fd);
  if (err != 0) {
    errno = err;
    return 0;
  }
  std::memcpy(data, image_buffer, size);
  return 1;
}

// The load of every session: the newest of the battery RAM file's image and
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
  if (newest >= 0 && read_image(left_images[newest], data, size)) {
    loaded = 1;
    std::memcpy(sram_state.loaded_from, left_images[newest].path, sizeof sram_state.loaded_from);
    sram_state.loaded_kind = left_images[newest].kind;
    std::fprintf(stderr,
                 "[SRAM] loaded %zu/%zu bytes from %s, the newest battery RAM image of this game; this "
                 "session goes on with it in %s\n",
                 size_t(size), size_t(size), sram_state.loaded_from,
                 sram_state.write_path[0] != '\0' ? sram_state.write_path : sram_state.path);
    if (own_image && sram_state.holds_lock) {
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

// Whether `name` is one a fallback's temporary stands for: a fallback of
// this battery RAM file's name, for whichever install.
int fallback_file_name(const char* name) {
  const char* own = base_name(sram_state.path);
  const size_t n = std::strlen(own);
  if (std::strncmp(name, own, n) == 0 && std::strncmp(name + n, ".unsaved", 8) == 0) return 1;
  const size_t stem = std::strlen(fallback_base) - TAG_DIGITS - (sizeof UNSAVED_TAGGED - 1);
  return std::strlen(fallback_base) > TAG_DIGITS && std::strncmp(name, fallback_base, stem) == 0 &&
                 std::strncmp(name + stem, UNSAVED_TAGGED, sizeof UNSAVED_TAGGED - 1) == 0
             ? 1
             : 0;
}

// Removes the temporaries killed writes of fallbacks left in $HOME and in
// the temporary folder.
void sweep_fallback_temporaries() {
  const char* home = std::getenv("HOME");
  const char* folders[] = {home != nullptr && home[0] != '\0' ? home : nullptr, temp_folder};
  for (const char* folder : folders) {
    if (folder == nullptr) continue;
    char shown[sizeof sram_state.path];
    const size_t n = std::strlen(folder);
    std::snprintf(shown, sizeof shown, "%s%s", folder, n > 0 && folder[n - 1] == '/' ? "" : "/");
    safe_file_sweep_own_temporaries(folder, fallback_file_name, shown);
  }
}

}  // namespace

bool sram_side_writer_alive(const os_process_info* p, const timespec& written, const char* own_exe) {
  if (!p->exists) return false;
  const u64 written_ns = u64(written.tv_sec) * 1000000000ull + u64(written.tv_nsec);
  if (p->start_ns != 0 && p->start_ns > written_ns + START_MARGIN_NS) return false;  // its id was taken again
  if (p->exe_known && own_exe != nullptr && own_exe[0] != '\0' && std::strcmp(base_name(p->exe), own_exe) != 0)
    return false;  // another program
  return true;
}

void sram_fallback_base_of(const char* battery_path, char* out, size_t size) {
  char folder[sizeof sram_state.path];
  const char* name = nullptr;
  split_path(battery_path, folder, &name);
  // The folder as the system resolves it: the same file by whatever path.
  char resolved[PATH_MAX];
  char full[PATH_MAX + sizeof sram_state.path];
  if (::realpath(folder[0] != '\0' ? folder : ".", resolved) != nullptr)
    std::snprintf(full, sizeof full, "%s/%s", std::strcmp(resolved, "/") == 0 ? "" : resolved, name);
  else std::snprintf(full, sizeof full, "%s", battery_path);
  const u64 tag = fnv1a64_buf(FNV1A64_OFFSET_BASIS, full, std::strlen(full));
  std::snprintf(out, size, "%.*s%s%016llx", int(FALLBACK_STEM_MAX), name, UNSAVED_TAGGED,
                static_cast<unsigned long long>(tag));
}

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
  session_open = false;  // an earlier load's session is over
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
  sram_state.loaded_kind = SRAM_LEFT_NONE;
  sram_state.failing = 0;
  sram_fallback_base_of(sram_state.path, fallback_base, sizeof fallback_base);
  choose_write_path();
  sweep_fallback_temporaries();

  // Every session starts from the newest image: a session that does not
  // hold the lock may be the only one of the player's there is.
  const i32 loaded = load_newest_image(data, size);
  // Only the file this session writes is ever moved aside.
  if (!writes_the_battery_file()) sram_state.keep_aside = SRAM_ASIDE_NONE;
  sram_state.last_hash = sram_hash();
  sram_state.dirty = 0;
  if (!exit_handler_registered) std::atexit(at_exit);
  exit_handler_registered = true;
  session_open = true;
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

// How a write went, and the system's reason when it failed.
struct write_outcome {
  write_result result;
  int error;
};

// Writes the battery RAM bytes to `path` through a fresh temporary that
// replaces the file only once complete and on disk; with `private_file`
// the file is the player's alone (0600). `blocked`: what stood at the name
// could not be moved aside (said already).
write_outcome write_battery(const char* path, const u8* data, u32 size, bool move_aside, bool private_file) {
  // A link the player made at the file's name is written through: the
  // file it points at is replaced, and the link stays.
  if (move_aside && sram_state.keep_aside != SRAM_ASIDE_NONE) {
    // What stands at the name itself moves, a link as the link: never the
    // file or device it points at, which may lie anywhere.
    safe_file_target at_name;
    if (safe_file_at_path(&at_name, path, 0) != 0) return {write_result::not_opened, errno};  // no folder to write in
    const bool kept = keep_aside(&at_name);
    const int err = errno;
    safe_file_close(&at_name);
    if (!kept) return {write_result::blocked, err};
  }
  safe_file_target target;
  safe_file_write w;
  std::FILE* f = nullptr;
  if (safe_file_at_own_path(&target, path) == 0)
    f = private_file ? safe_file_begin_private(&w, &target, "wb") : safe_file_begin(&w, &target, "wb");
  if (f == nullptr) {
    const int err = errno;
    safe_file_close(&target);
    return {write_result::not_opened, err};
  }
  errno = 0;
  bool ok = data != nullptr && std::fwrite(data, 1, size, f) == size;
  int err = ok ? 0 : (errno != 0 ? errno : EIO);
  if (!ok) safe_file_abort(&w);
  if (ok && safe_file_commit(&w) != 0) {
    ok = false;
    err = errno;
  }
  safe_file_close(&target);
  return {ok ? write_result::written : write_result::failed, err};
}

// The image this session started from, once the battery RAM file holds its
// play: nothing of it is lost with the file. An older runner's fallback
// away from the file stays: it may hold another install's play.
void remove_loaded_from() {
  if (sram_state.loaded_from[0] == '\0' || !writes_the_battery_file()) return;
  struct stat st;
  if (sram_state.loaded_kind == SRAM_LEFT_LEGACY)
    std::fprintf(stderr,
                 "[SRAM] %s stays where it is: a fallback of an older runner does not say which battery RAM file it "
                 "was for\n",
                 sram_state.loaded_from);
  else if (::lstat(sram_state.loaded_from, &st) == 0 && S_ISREG(st.st_mode) && ::unlink(sram_state.loaded_from) == 0)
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
    // A file of this session's own is the player's alone.
    const write_outcome w = write_battery(path, data, size, true, !writes_the_battery_file());
    quiet_failures = false;
    // On failure the temporary is gone; the previous file is intact.
    failed = w.result != write_result::written;
    if (say && w.result == write_result::failed)
      std::fprintf(stderr, "[SRAM] atomic flush failed: %s: %s\n", path, std::strerror(w.error));
    else if (say && w.result == write_result::not_opened)
      std::fprintf(stderr, "[SRAM] flush failed to open %s: %s\n", path, std::strerror(w.error));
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

// Takes a free fallback name "<folder>/<base>" (".1", ... when taken) by
// making an empty file of the player's alone there, so that no other
// session ends on the same one. False with errno set when none can be had.
bool take_fallback_name(const char* folder, char (&out)[sizeof sram_state.path]) {
  const char* sep = folder[0] != '\0' && folder[std::strlen(folder) - 1] == '/' ? "" : "/";
  for (u32 n = 0; n < 100; ++n) {
    const int len = n == 0 ? std::snprintf(out, sizeof out, "%s%s%s", folder, sep, fallback_base)
                           : std::snprintf(out, sizeof out, "%s%s%s.%u", folder, sep, fallback_base, unsigned(n));
    if (len < 0 || size_t(len) >= sizeof out) {
      errno = ENAMETOOLONG;
      return false;
    }
    const int fd = ::open(out, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

// Gives a fallback name taken by take_fallback_name back, while it still
// holds the empty file made for it.
void give_back_fallback_name(const char* path) {
  struct stat st;
  if (::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(path);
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
  char beside[sizeof sram_state.path] = ".";
  if (slash != nullptr) std::snprintf(beside, sizeof beside, "%.*s", int(slash - path + 1), path);
  const char* home = std::getenv("HOME");
  const char* folders[] = {beside, home != nullptr && home[0] != '\0' ? home : nullptr, temp_folder};
  const u8* data = bus_sram_data(&machine.bus);
  // The fallback of this file that this session started from holds its
  // play again, rather than a new one beside it; only a session that holds
  // the lock writes it, since another session may have started from it too.
  const char* started = sram_state.loaded_from;
  const bool from_fallback = started[0] != '\0' && sram_state.holds_lock && sram_state.loaded_kind == SRAM_LEFT_OURS;
  if (from_fallback && write_battery(started, data, sram_state.size, false, true).result == write_result::written) {
    sram_state.dirty = 0;
    std::fprintf(stderr, "[SRAM] could not write %s; this session's battery RAM is saved in %s instead\n", path,
                 started);
    return 1;
  }
  int last_error = 0;
  for (const char* folder : folders) {
    char fallback[sizeof sram_state.path];
    if (folder == nullptr) continue;
    if (!take_fallback_name(folder, fallback)) {
      last_error = errno;
      continue;
    }
    const write_outcome w = write_battery(fallback, data, sram_state.size, false, true);
    if (w.result != write_result::written) {
      last_error = w.error;
      give_back_fallback_name(fallback);
      continue;
    }
    sram_state.dirty = 0;
    std::fprintf(stderr, "[SRAM] could not write %s; this session's battery RAM is saved in %s instead\n", path,
                 fallback);
    return 1;
  }
  std::fprintf(stderr,
               "[SRAM] could not write %s nor a fallback beside it, in $HOME or in /tmp (%s); this session's "
               "battery RAM is lost\n",
               path, std::strerror(last_error));
  return 0;
}

int sram_flush_fatal() {
  if (!sram_state.present) return 0;
  if (sram_state.watched) {
    const u64 h = sram_hash();
    if (h != sram_state.last_hash) {
      sram_state.last_hash = h;
      sram_state.dirty = 1;
    }
  }
  return sram_flush_final();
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

void sram_close() {
  session_open = false;
  file_lock_release(&session_lock, 1);
}

void sram_set_temp_folder(const char* dir) {
  const char* d = dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
  if (std::strlen(d) < sizeof temp_folder) std::memcpy(temp_folder, d, std::strlen(d) + 1);
}
