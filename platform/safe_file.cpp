// Targets, confined resolution, regular-only reads and atomic replacement.
#include "platform/safe_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifdef SYS_openat2
#include <linux/openat2.h>
#endif

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/os.h"

namespace {

constexpr int LINK_HOPS = 40;  // as many as the system itself follows
constexpr size_t PATH_BUFFER = 4096;
constexpr char TEMP_SUFFIX[] = ".tmp";
constexpr u32 TEMP_RANDOM = 6;
// "<name>.<6 random characters>.tmp" fits a folder whatever the name.
constexpr u32 TEMP_PREFIX_MAX = SAFE_FILE_NAME_MAX - 1 - TEMP_RANDOM - (sizeof TEMP_SUFFIX - 1);

bool openat2_on = true;

void empty_target(safe_file_target* t) {
  t->dir_fd = -1;
  t->confined = 0;
  t->name[0] = '\0';
  t->shown[0] = '\0';
}

void copy_shown(safe_file_target* t, const char* shown) {
  const size_t n = std::strlen(shown);
  const size_t keep = n < SAFE_FILE_SHOWN_MAX ? n : SAFE_FILE_SHOWN_MAX;
  std::memcpy(t->shown, shown, keep);
  t->shown[keep] = '\0';
}

bool is_name(const char* name) {
  return name[0] != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// Splits `path` at its last '/': the folder part into dir ("." without one,
// "/" for the root) and the rest into name. False when either does not fit.
bool split(const char* path, char (&dir)[PATH_BUFFER], char (&name)[SAFE_FILE_NAME_MAX + 1]) {
  const char* slash = std::strrchr(path, '/');
  const char* base = slash != nullptr ? slash + 1 : path;
  const size_t base_len = std::strlen(base);
  if (base_len > SAFE_FILE_NAME_MAX) return false;
  std::memcpy(name, base, base_len + 1);
  if (slash == nullptr) {
    std::memcpy(dir, ".", 2);
    return true;
  }
  const size_t dir_len = slash == path ? 1 : size_t(slash - path);
  if (dir_len >= PATH_BUFFER) return false;
  std::memcpy(dir, path, dir_len);
  dir[dir_len] = '\0';
  return true;
}

// Follows links at the name of `path` until it names no link (or nothing),
// leaving the result in `out`. False with errno set after too many hops or
// a result that does not fit.
bool follow_links(const char* path, char (&out)[PATH_BUFFER]) {
  if (std::strlen(path) >= PATH_BUFFER) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::strcpy(out, path);
  for (int hop = 0; hop < LINK_HOPS; ++hop) {
    struct stat st;
    if (::lstat(out, &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    char link[PATH_BUFFER];
    const ssize_t n = ::readlink(out, link, sizeof link - 1);
    if (n < 0) return false;
    link[n] = '\0';
    if (link[0] == '/') {
      std::memcpy(out, link, size_t(n) + 1);
      continue;
    }
    // A relative link is read from the folder that holds it.
    char* slash = std::strrchr(out, '/');
    const size_t head = slash != nullptr ? size_t(slash - out) + 1 : 0;
    if (head + size_t(n) >= PATH_BUFFER) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::memcpy(out + head, link, size_t(n) + 1);
  }
  errno = ELOOP;
  return false;
}

// What a failed step into `name` under `dir_fd` ran into.
safe_file_result classify_failed_step(int dir_fd, const char* name, int err) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return SAFE_FILE_LINK;
    if (!S_ISDIR(st.st_mode)) return SAFE_FILE_NO_FOLDER;
  } else if (errno == ENOENT || errno == ENOTDIR) {
    return SAFE_FILE_NO_FOLDER;
  }
  errno = err;
  return err == ELOOP ? SAFE_FILE_LINK : SAFE_FILE_FAILED;
}

// Opens the folders of `parent` one by one below `base_fd`, none through a
// link. `parent` holds no ".." part (the caller refused those).
safe_file_result walk_folders(int base_fd, const char* parent, int* out_fd) {
  int fd = ::fcntl(base_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return SAFE_FILE_FAILED;
  const char* p = parent;
  while (*p != '\0') {
    const char* end = std::strchr(p, '/');
    const size_t n = end != nullptr ? size_t(end - p) : std::strlen(p);
    char part[SAFE_FILE_NAME_MAX + 1];
    if (n > SAFE_FILE_NAME_MAX) {
      ::close(fd);
      errno = ENAMETOOLONG;
      return SAFE_FILE_FAILED;
    }
    std::memcpy(part, p, n);
    part[n] = '\0';
    p += n;
    if (*p == '/') ++p;
    if (n == 0 || std::strcmp(part, ".") == 0) continue;
    const int next = ::openat(fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const safe_file_result why = classify_failed_step(fd, part, errno);
      ::close(fd);
      return why;
    }
    ::close(fd);
    fd = next;
  }
  *out_fd = fd;
  return SAFE_FILE_OK;
}

// The same in one call where the system resolves beneath a folder itself.
// False when that call is not available (the caller walks instead).
bool open_folders_at_once(int base_fd, const char* parent, int* out_fd, safe_file_result* why) {
#ifdef SYS_openat2
  if (!openat2_on) return false;
  open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, base_fd, parent, &how, sizeof how);
  if (fd >= 0) {
    *out_fd = int(fd);
    *why = SAFE_FILE_OK;
    return true;
  }
  switch (errno) {
    case ENOSYS:
    case EPERM:  // a filter that forbids the call
    case E2BIG: return false;
    case ELOOP: *why = SAFE_FILE_LINK; return true;
    case EXDEV: *why = SAFE_FILE_OUTSIDE; return true;
    case ENOENT:
    case ENOTDIR: *why = SAFE_FILE_NO_FOLDER; return true;
    default: *why = SAFE_FILE_FAILED; return true;
  }
#else
  (void)base_fd;
  (void)parent;
  (void)out_fd;
  (void)why;
  return false;
#endif
}

bool has_parent_part(const char* path) {
  for (const char* p = path; *p != '\0';) {
    const char* end = std::strchr(p, '/');
    const size_t n = end != nullptr ? size_t(end - p) : std::strlen(p);
    if (n == 2 && p[0] == '.' && p[1] == '.') return true;
    p += n;
    if (*p == '/') ++p;
  }
  return false;
}

// Drops the descriptor's non-blocking flag once it is known to be a file.
bool make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// A confined target is opened with O_NONBLOCK, so that a pipe or device
// cannot hold the program, and kept only as a regular file. A path of the
// player's is opened as it is (a pipe or device the player names is theirs
// to use).
int open_regular(const safe_file_target* t, int flags) {
  if (t->dir_fd < 0) {
    errno = ENOENT;  // a target without a folder: the folder does not exist
    return -1;
  }
  if (!t->confined) return ::openat(t->dir_fd, t->name, flags | O_CLOEXEC, 0666);
  const int fd = ::openat(t->dir_fd, t->name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (S_ISDIR(st.st_mode)) err = EISDIR;
  else if (!S_ISREG(st.st_mode)) err = EINVAL;  // a pipe, socket or device
  else if (!make_blocking(fd)) err = errno;
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

u64 mix64(u64 x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

constexpr char TAG_ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr u32 TAG_BASE = sizeof TAG_ALPHABET - 1;
// Of a temporary's six characters the first four are random and the last
// two a check of them and the name before them, so that a start-up sweep
// tells the temporaries this program leaves from anybody else's files of
// the same shape (one in 1,296 of those passes the check by chance).
constexpr u32 TAG_RANDOM_PART = 4;

// The two check characters of a temporary named `prefix` "." `random` (its
// first TAG_RANDOM_PART characters).
void tag_check(const char* prefix, size_t prefix_len, const char* random, char (&check)[2]) {
  static const char salt[] = "genesis runner temporary";
  u32 h = 0x811C9DC5u;
  const auto mix = [&h](const char* p, size_t n) {
    for (size_t k = 0; k < n; ++k) h = (h ^ u8(p[k])) * 0x01000193u;
  };
  mix(salt, sizeof salt - 1);
  mix(prefix, prefix_len);
  mix(".", 1);
  mix(random, TAG_RANDOM_PART);
  h %= TAG_BASE * TAG_BASE;
  check[0] = TAG_ALPHABET[h / TAG_BASE];
  check[1] = TAG_ALPHABET[h % TAG_BASE];
}

// Six characters no earlier temporary is likely to have used, the last two
// the check of the rest and of the `prefix` they follow.
void random_tag(const char* prefix, size_t prefix_len, char (&tag)[TEMP_RANDOM + 1]) {
  static u64 counter = 0;
  u64 bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != ssize_t(sizeof bits)) {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    bits = mix64(u64(ts.tv_nsec) ^ (u64(ts.tv_sec) << 32) ^ (u64(::getpid()) << 16) ^ ++counter);
  }
  for (u32 k = 0; k < TAG_RANDOM_PART; ++k) {
    tag[k] = TAG_ALPHABET[bits % TAG_BASE];
    bits /= TAG_BASE;
  }
  char check[2];
  tag_check(prefix, prefix_len, tag, check);
  tag[TAG_RANDOM_PART] = check[0];
  tag[TAG_RANDOM_PART + 1] = check[1];
  tag[TEMP_RANDOM] = '\0';
}

// Locks a temporary just created for as long as it is written (the lock
// goes with its descriptor), so that a start-up sweep of another runner
// never takes it for the leftover of a killed one. False only when a sweep
// holds it already; a folder without locks does not stop the write.
bool hold_temporary(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK; }

}  // namespace

i32 safe_file_at_path(safe_file_target* t, const char* path, int follow_link) {
  empty_target(t);
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  char resolved[PATH_BUFFER];
  if (follow_link) {
    if (!follow_links(path, resolved)) return -1;
  } else if (std::strlen(path) < PATH_BUFFER) {
    std::strcpy(resolved, path);
  } else {
    errno = ENAMETOOLONG;
    return -1;
  }
  char dir[PATH_BUFFER];
  if (!split(resolved, dir, t->name)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (!is_name(t->name)) {
    t->name[0] = '\0';
    errno = EISDIR;
    return -1;
  }
  t->dir_fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (t->dir_fd < 0) {
    t->name[0] = '\0';
    return -1;
  }
  copy_shown(t, path);
  return 0;
}

safe_file_result safe_file_beneath(safe_file_target* t, const char* base, const char* relative, const char* shown) {
  empty_target(t);
  if (base == nullptr || relative == nullptr) return SAFE_FILE_FAILED;
  if (relative[0] == '/' || has_parent_part(relative)) return SAFE_FILE_OUTSIDE;
  char parent[PATH_BUFFER];
  char name[SAFE_FILE_NAME_MAX + 1];
  if (!split(relative, parent, name)) return SAFE_FILE_FAILED;
  if (!is_name(name)) return SAFE_FILE_NOT_A_NAME;
  const int base_fd = ::open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base_fd < 0) return SAFE_FILE_FAILED;
  int dir_fd = -1;
  safe_file_result why = SAFE_FILE_OK;
  if (!open_folders_at_once(base_fd, parent, &dir_fd, &why)) why = walk_folders(base_fd, parent, &dir_fd);
  ::close(base_fd);
  if (why != SAFE_FILE_OK) return why;
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    why = S_ISLNK(st.st_mode) ? SAFE_FILE_LINK : !S_ISREG(st.st_mode) ? SAFE_FILE_NOT_REGULAR : SAFE_FILE_OK;
  } else if (errno != ENOENT) {
    why = SAFE_FILE_FAILED;
  }
  if (why != SAFE_FILE_OK) {
    ::close(dir_fd);
    return why;
  }
  t->dir_fd = dir_fd;
  t->confined = 1;
  std::memcpy(t->name, name, sizeof name);
  copy_shown(t, shown != nullptr ? shown : relative);
  return SAFE_FILE_OK;
}

void safe_file_close(safe_file_target* t) {
  if (t->dir_fd >= 0) ::close(t->dir_fd);
  t->dir_fd = -1;
}

i32 safe_file_copy(safe_file_target* into, const safe_file_target* from) {
  *into = *from;
  into->dir_fd = from->dir_fd >= 0 ? ::fcntl(from->dir_fd, F_DUPFD_CLOEXEC, 0) : -1;
  return into->dir_fd >= 0 ? 0 : -1;
}

int safe_file_exists(const safe_file_target* t) {
  struct stat st;
  return t->dir_fd >= 0 && ::fstatat(t->dir_fd, t->name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 1 : 0;
}

std::FILE* safe_file_open_read(const safe_file_target* t, const char* mode) {
  const int fd = open_regular(t, O_RDONLY);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, mode);
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return f;
}

std::FILE* safe_file_open_regular(const char* path, const char* mode, u64* size) {
  if (size != nullptr) *size = 0;
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (S_ISDIR(st.st_mode)) err = EISDIR;
  else if (!S_ISREG(st.st_mode)) err = EINVAL;  // a pipe, socket or device
  else if (!make_blocking(fd)) err = errno;
  std::FILE* f = err == 0 ? ::fdopen(fd, mode) : nullptr;
  if (f == nullptr) {
    if (err == 0) err = errno;
    ::close(fd);
    errno = err;
    return nullptr;
  }
  if (size != nullptr) *size = u64(st.st_size);
  return f;
}

const char* safe_file_reason() { return std::strerror(errno != 0 ? errno : EIO); }

u32 safe_file_skip_bom(std::FILE* f) {
  unsigned char head[3];
  if (std::fread(head, 1, sizeof head, f) == sizeof head && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF)
    return 3;
  std::rewind(f);
  return 0;
}

u64 safe_file_read_line(std::FILE* f, char* line, u32 size, u64 budget, u32* cut) {
  *cut = 0;
  u64 taken = 0;
  u32 kept = 0;
  while (taken < budget) {
    const int c = getc_unlocked(f);
    if (c == EOF) break;
    ++taken;
    if (c == '\n') break;
    if (kept + 1 < size) line[kept++] = char(c);
    else *cut = 1;
  }
  if (size > 0) line[kept] = '\0';
  return taken;
}

std::FILE* safe_file_open_log(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* f = make_blocking(fd) ? ::fdopen(fd, "w") : nullptr;
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return f;
}

i32 safe_file_in_folder(int fd, int dir_fd, const char* name) {
  struct stat opened, folder, named;
  if (::fstat(fd, &opened) != 0 || ::fstat(dir_fd, &folder) != 0) return -1;
  if (!S_ISREG(opened.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  if (opened.st_nlink > 1) {
    errno = EMLINK;
    return -1;
  }
  if (opened.st_dev != folder.st_dev) {
    errno = EXDEV;
    return -1;
  }
  if (::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino) {
    errno = ESTALE;
    return -1;
  }
  return 0;
}

int safe_file_open_stream(const safe_file_target* t) {
  // A confined target is emptied only once it is known to be a file of the
  // folder's own: a hard link there would lead the write to a file anywhere.
  const int fd = open_regular(t, O_WRONLY | O_CREAT | (t->confined ? 0 : O_TRUNC));
  if (fd < 0) return -1;
  if (t->confined && safe_file_in_folder(fd, t->dir_fd, t->name) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (t->confined && ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

namespace {

// safe_file_begin; with `private_file` the temporary is made 0600 from its
// first moment and the file stays so, whatever it replaces.
std::FILE* begin_write(safe_file_write* w, const safe_file_target* t, const char* mode, bool private_file) {
  w->file = nullptr;
  w->dir_fd = t->dir_fd;
  w->direct = 0;
  w->temp[0] = '\0';
  std::memcpy(w->name, t->name, sizeof w->name);
  if (t->dir_fd < 0 || !is_name(t->name)) {
    errno = t->dir_fd < 0 ? ENOENT : EINVAL;  // a target without a folder: the folder does not exist
    return nullptr;
  }
  struct stat st;
  const bool exists = ::fstatat(t->dir_fd, t->name, &st, 0) == 0;
  if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // A device or pipe is written into, never replaced by a file (a path
    // of the player's such as /dev/null); a confined target never is one.
    if (t->confined) {
      errno = EINVAL;
      return nullptr;
    }
    const int fd = ::openat(t->dir_fd, t->name, O_WRONLY | O_CLOEXEC);
    w->file = fd >= 0 ? ::fdopen(fd, mode) : nullptr;
    if (w->file == nullptr && fd >= 0) ::close(fd);
    w->direct = 1;
    return w->file;
  }
  const bool replaces = exists && S_ISREG(st.st_mode);
  size_t prefix = std::strlen(t->name);
  if (prefix > TEMP_PREFIX_MAX) prefix = TEMP_PREFIX_MAX;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    char tag[TEMP_RANDOM + 1];
    random_tag(t->name, prefix, tag);
    std::memcpy(w->temp, t->name, prefix);
    w->temp[prefix] = '.';
    std::memcpy(w->temp + prefix + 1, tag, TEMP_RANDOM);
    std::memcpy(w->temp + prefix + 1 + TEMP_RANDOM, TEMP_SUFFIX, sizeof TEMP_SUFFIX);
    fd = ::openat(t->dir_fd, w->temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, private_file ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) break;
    if (fd >= 0 && !hold_temporary(fd)) {
      // A start-up sweep of another runner took it for a stale one between
      // its creation and the lock: it is the sweep's to remove.
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    w->temp[0] = '\0';
    return nullptr;
  }
  // A replaced file keeps its permissions; a new one has the usual ones
  // (a private one its owner's alone, whatever the umask).
  if (private_file) ::fchmod(fd, 0600);
  else if (replaces) ::fchmod(fd, st.st_mode & 07777);
  w->file = ::fdopen(fd, mode);
  if (w->file == nullptr) {
    const int err = errno;
    ::close(fd);
    ::unlinkat(w->dir_fd, w->temp, 0);
    w->temp[0] = '\0';
    errno = err;
  }
  return w->file;
}

}  // namespace

std::FILE* safe_file_begin(safe_file_write* w, const safe_file_target* t, const char* mode) {
  return begin_write(w, t, mode, false);
}

std::FILE* safe_file_begin_private(safe_file_write* w, const safe_file_target* t, const char* mode) {
  return begin_write(w, t, mode, true);
}

i32 safe_file_commit(safe_file_write* w) { return safe_file_commit_synced(w, SAFE_FILE_SYNC_ALL); }

i32 safe_file_commit_synced(safe_file_write* w, safe_file_sync sync) {
  if (w->file == nullptr) {
    errno = EBADF;
    return -1;
  }
  int err = 0;
  if (std::fflush(w->file) != 0) err = errno;
  else if (std::ferror(w->file)) err = EIO;
  if (err == 0 && !w->direct && (sync & SAFE_FILE_SYNC_CONTENTS) != 0 && ::fsync(::fileno(w->file)) != 0) err = errno;
  if (std::fclose(w->file) != 0 && err == 0) err = errno;
  w->file = nullptr;
  if (w->direct) {
    errno = err;
    return err == 0 ? 0 : -1;
  }
  if (err == 0 && ::renameat(w->dir_fd, w->temp, w->dir_fd, w->name) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(w->dir_fd, w->temp, 0);
    w->temp[0] = '\0';
    errno = err;
    return -1;
  }
  w->temp[0] = '\0';
  if (sync == SAFE_FILE_SYNC_ALL) ::fsync(w->dir_fd);  // the rename itself reaches the disk
  return 0;
}

void safe_file_abort(safe_file_write* w) {
  const int err = errno;
  if (w->file != nullptr) std::fclose(w->file);
  w->file = nullptr;
  if (w->temp[0] != '\0') ::unlinkat(w->dir_fd, w->temp, 0);
  w->temp[0] = '\0';
  errno = err;
}

i32 safe_file_write_whole(const safe_file_target* t, const void* data, size_t length) {
  if (length > 0 && data == nullptr) {
    errno = EINVAL;
    return -1;
  }
  safe_file_write w;
  std::FILE* f = safe_file_begin(&w, t, "wb");
  if (f == nullptr) return -1;
  if (length > 0 && std::fwrite(data, 1, length, f) != length) {
    if (errno == 0) errno = EIO;
    safe_file_abort(&w);
    return -2;
  }
  return safe_file_commit(&w) == 0 ? 0 : -2;
}

i32 safe_file_move_aside(const safe_file_target* t, const char* new_name) {
  if (t->dir_fd < 0 || new_name == nullptr || !is_name(new_name)) {
    errno = EINVAL;
    return -1;
  }
  if (::renameat2(t->dir_fd, t->name, t->dir_fd, new_name, RENAME_NOREPLACE) == 0) {
    ::fsync(t->dir_fd);
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the no-replace rename: a second name that cannot
  // exist already, then the first one dropped.
  if (::linkat(t->dir_fd, t->name, t->dir_fd, new_name, 0) != 0) return -1;
  if (::unlinkat(t->dir_fd, t->name, 0) != 0) {
    const int err = errno;
    ::unlinkat(t->dir_fd, new_name, 0);
    errno = err;
    return -1;
  }
  ::fsync(t->dir_fd);
  return 0;
}

void safe_file_use_openat2(int on) { openat2_on = on != 0; }

i32 safe_file_at_own_path(safe_file_target* t, const char* path) {
  if (safe_file_at_path(t, path, 1) != 0) return -1;
  // The name is the final one of any link chain: confined from here on, so
  // that only a regular file there is read or replaced.
  t->confined = 1;
  return 0;
}

// ---- Stale temporaries -----------------------------------------------------------

namespace {

bool is_tag_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The name a temporary "<name>.<6 random>.tmp" stands for, into `base`,
// and whether its tag carries this program's check (*marked); false for
// any other name.
bool temporary_base(const char* entry, char (&base)[SAFE_FILE_NAME_MAX + 1], bool* marked) {
  constexpr size_t tail = 1 + TEMP_RANDOM + (sizeof TEMP_SUFFIX - 1);
  const size_t n = std::strlen(entry);
  if (n <= tail || std::strcmp(entry + n - (sizeof TEMP_SUFFIX - 1), TEMP_SUFFIX) != 0) return false;
  const char* tag = entry + n - tail;
  if (tag[0] != '.') return false;
  for (u32 k = 1; k <= TEMP_RANDOM; ++k)
    if (!is_tag_char(tag[k])) return false;
  std::memcpy(base, entry, n - tail);
  base[n - tail] = '\0';
  char check[2];
  tag_check(entry, n - tail, tag + 1, check);
  *marked = tag[1 + TAG_RANDOM_PART] == check[0] && tag[2 + TAG_RANDOM_PART] == check[1];
  return true;
}

// Removes `name` from the folder when it is a regular file of the player's
// own, last written before this process started, that nobody holds: its
// writer's lock is gone with its process. True when removed.
bool remove_if_unheld(int dir_fd, const char* name, u64* size) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat held, named;
  bool removed = false;
  const auto before_this_start = [](const struct stat& st) {
    return u64(st.st_mtim.tv_sec) * 1000000000ull + u64(st.st_mtim.tv_nsec) < os_process_started_ns();
  };
  if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() && before_this_start(held) &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
    removed = ::unlinkat(dir_fd, name, 0) == 0;
    *size = u64(held.st_size);
  }
  ::close(fd);
  return removed;
}

i32 sweep(const char* dir, int (*is_own)(const char* name), const char* shown_dir, bool marked_too) {
  if (dir == nullptr || is_own == nullptr) return 0;
  const int dir_fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  const int scan_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  DIR* d = scan_fd >= 0 ? ::fdopendir(scan_fd) : nullptr;
  if (d == nullptr) {
    if (scan_fd >= 0) ::close(scan_fd);
    ::close(dir_fd);
    return 0;
  }
  i32 removed = 0;
  while (const dirent* e = ::readdir(d)) {
    char base[SAFE_FILE_NAME_MAX + 1];
    bool marked = false;
    if (!temporary_base(e->d_name, base, &marked) || !((marked && marked_too) || is_own(base))) continue;
    u64 size = 0;
    if (!remove_if_unheld(dir_fd, e->d_name, &size)) continue;
    ++removed;
    std::fprintf(stderr, "[files] removed stale temporary %s%s (%llu B, left by a save that did not finish)\n",
                 shown_dir != nullptr ? shown_dir : "", e->d_name, static_cast<unsigned long long>(size));
  }
  ::closedir(d);
  ::close(dir_fd);
  return removed;
}

}  // namespace

i32 safe_file_sweep_temporaries(const char* dir, int (*is_own)(const char* name), const char* shown_dir) {
  return sweep(dir, is_own, shown_dir, true);
}

i32 safe_file_sweep_own_temporaries(const char* dir, int (*is_own)(const char* name), const char* shown_dir) {
  return sweep(dir, is_own, shown_dir, false);
}
