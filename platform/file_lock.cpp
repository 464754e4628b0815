// Locks taken without waiting, and who holds one that is busy.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/safe_file.h"

namespace {

constexpr int TAKE_TRIES = 8;  // replacements of the file met in a row before giving up

void empty_lock(file_lock* l) {
  l->fd = -1;
  l->dir_fd = -1;
  l->owner_pid = 0;
  l->holder_uid = 0;
  l->shared = 0;
  l->other_owner = 0;
  l->error = 0;
  l->file_type = 0;
  l->name[0] = '\0';
}

// The user of a process that holds a lock on the file `ino`, from the
// kernel's list of locks; prefers a holder of another user than `self`.
// False when no holder of it is listed with a process that can be looked up.
bool listed_holder_uid(u64 ino, u32 self, u32* uid) {
  std::FILE* f = std::fopen("/proc/locks", "re");
  if (f == nullptr) return false;
  bool found = false;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strstr(line, "->") != nullptr) continue;  // a waiter, not a holder
    char kind[16];
    int pid = 0;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%llu", kind, &pid, &major, &minor, &inode) != 5) continue;
    if (std::strcmp(kind, "FLOCK") != 0 || inode != ino || pid <= 0) continue;
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/%d", pid);
    struct stat st;
    if (::stat(proc, &st) != 0) continue;
    *uid = u32(st.st_uid);
    found = true;
    if (*uid != self) break;
  }
  std::fclose(f);
  return found;
}

// Opens the lock file without following a link or waiting on a pipe; made
// with 0600 when absent and `create` is set. -1 with errno set.
int open_lock_file(int dir_fd, const char* name, int create) {
  constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(dir_fd, name, O_RDWR | flags);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::openat(dir_fd, name, O_RDONLY | flags);
  if (fd < 0 && errno == ENOENT && create) fd = ::openat(dir_fd, name, O_RDWR | O_CREAT | O_EXCL | flags, 0600);
  return fd;
}

// Says what holds a busy lock: somebody else, or a runner of this user.
file_lock_result classify_busy(file_lock* l, int fd, const struct stat& st) {
  const u32 self = u32(::geteuid());
  if (u32(st.st_uid) != self) {
    l->other_owner = 1;
    l->holder_uid = u32(st.st_uid);
    return FILE_LOCK_FOREIGN;
  }
  // A runner of ours always locks exclusively: a shared lock is somebody
  // reading, or somebody in the way.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    l->shared = 1;
    u32 uid = self;
    if (listed_holder_uid(u64(st.st_ino), self, &uid)) l->holder_uid = uid;
    return FILE_LOCK_FOREIGN;
  }
  u32 uid = self;
  if (listed_holder_uid(u64(st.st_ino), self, &uid) && uid != self) {
    l->holder_uid = uid;
    return FILE_LOCK_FOREIGN;
  }
  return FILE_LOCK_BUSY;
}

}  // namespace

file_lock_result file_lock_take(file_lock* l, const char* dir, const char* name, int create) {
  empty_lock(l);
  if (dir == nullptr || name == nullptr || std::strlen(name) >= sizeof l->name) return FILE_LOCK_NONE;
  const int dir_fd = ::open(dir[0] != '\0' ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    l->error = u32(errno);
    return FILE_LOCK_NONE;
  }
  file_lock_result r = FILE_LOCK_NONE;
  for (int attempt = 0; attempt < TAKE_TRIES; ++attempt) {
    const int fd = open_lock_file(dir_fd, name, create);
    if (fd < 0) {
      l->error = u32(errno);
      struct stat at_name;
      if (::fstatat(dir_fd, name, &at_name, AT_SYMLINK_NOFOLLOW) == 0) l->file_type = u32(at_name.st_mode & S_IFMT);
      if (errno == EEXIST) continue;  // made meanwhile by another runner
      break;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || safe_file_in_folder(fd, dir_fd, name) != 0) {
      l->error = S_ISREG(st.st_mode) ? u32(errno) : u32(EINVAL);
      l->file_type = u32(st.st_mode & S_IFMT);
      const bool replaced = errno == ESTALE;
      ::close(fd);
      if (replaced) continue;
      break;  // a second name (it may be anybody's file) or no file: not ours to lock
    }
    // Only the player's user opens it: an earlier runner's file is narrowed.
    if (u32(st.st_uid) == u32(::geteuid()) && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      l->error = errno == EWOULDBLOCK ? 0 : u32(errno);
      r = errno == EWOULDBLOCK ? classify_busy(l, fd, st) : FILE_LOCK_NONE;
      ::close(fd);
      break;
    }
    if (safe_file_in_folder(fd, dir_fd, name) != 0) {
      ::close(fd);  // removed or replaced by its last holder meanwhile
      continue;
    }
    l->fd = fd;
    l->dir_fd = dir_fd;
    l->owner_pid = i32(::getpid());
    std::memcpy(l->name, name, std::strlen(name) + 1);
    return FILE_LOCK_HELD;
  }
  ::close(dir_fd);
  return r;
}

void file_lock_release(file_lock* l, int remove) {
  if (l->fd < 0) return;
  // A copy of the descriptor in a forked child holds the same lock: only
  // the process that took it removes the file.
  if (remove && l->owner_pid == i32(::getpid()) && safe_file_in_folder(l->fd, l->dir_fd, l->name) == 0)
    ::unlinkat(l->dir_fd, l->name, 0);
  ::close(l->fd);
  ::close(l->dir_fd);
  l->fd = -1;
  l->dir_fd = -1;
}

const char* file_lock_holder_text(const file_lock* l, char* out, u32 size) {
  if (l->other_owner) std::snprintf(out, size, "its file belongs to another user (uid %u)", unsigned(l->holder_uid));
  else if (l->holder_uid != u32(::geteuid()))
    std::snprintf(out, size, "another user (uid %u) holds it", unsigned(l->holder_uid));
  else std::snprintf(out, size, "a shared lock holds it, which no runner takes");
  return out;
}

const char* file_lock_failure_text(const file_lock* l, char* out, u32 size) {
  const u32 type = l->file_type;
  if (type == S_IFIFO || type == S_IFCHR || type == S_IFBLK || type == S_IFSOCK)
    std::snprintf(out, size, "it is a pipe or device, not a lock file");
  else if (type == S_IFLNK) std::snprintf(out, size, "it is a symbolic link");
  else if (type == S_IFDIR) std::snprintf(out, size, "it is a directory");
  else if (l->error == EMLINK) std::snprintf(out, size, "it has a second name (a hard link)");
  else if (l->error != 0) std::snprintf(out, size, "%s", std::strerror(int(l->error)));
  else std::snprintf(out, size, "it cannot be locked");
  return out;
}
