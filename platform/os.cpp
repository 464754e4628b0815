/*
 * Wraps Linux calls and /proc reads for the rest of the program, each function reporting failure
 * as -1 or 0 rather than errno. The timer functions form one lifecycle on a timerfd handle:
 * create, arm, wait (repeatable), close. Some state is shared at file scope: the perf counter
 * descriptor is opened on the first os_process_cycles call, the process start time is taken during
 * static initialisation, and the boot time is read once. os_read_identified runs the os_internal
 * hook between its two identity snapshots.
 */
#include "platform/os.h"

#include "platform/os_internal.h"
#include "platform/safe_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <signal.h>
#include <unistd.h>

// The hook starts null, so os_read_identified skips it unless a test sets it.
os_state_internal os_internal = {nullptr};

i32 os_exe_path(char* buffer, size_t capacity) {
  if (capacity == 0) return -1;
  buffer[0] = '\0';
  ssize_t n = readlink("/proc/self/exe", buffer, capacity);
  // readlink does not terminate; a result that fills the buffer may be cut.
  if (n < 0 || size_t(n) >= capacity) {
    buffer[0] = '\0';
    return -1;
  }
  buffer[n] = '\0';
  return i32(n);
}

i32 os_atomic_replace(const char* path, const void* data, size_t length) {
  if (!path || !path[0] || (length > 0 && !data)) return -1;
  safe_file_target target;
  // With follow_link 0, a symlink at `path` is itself replaced by the rename rather than its
  // target. Both failure codes of safe_file_write_whole (-1, -2) collapse to -1, and the folder
  // descriptor is closed either way.
  if (safe_file_at_path(&target, path, 0) != 0) return -1;
  const i32 result = safe_file_write_whole(&target, data, length) == 0 ? 0 : -1;
  safe_file_close(&target);
  return result;
}

i32 os_timer_create() {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  return fd < 0 ? -1 : i32(fd);
}

i32 os_timer_arm(i32 timer, u64 delay_ns) {
  if (timer < 0) return -1;
  // it_interval stays zero, so the timer fires once and is not rearmed. A delay of 1,500,000,000
  // ns becomes tv_sec 1 and tv_nsec 500,000,000.
  if (delay_ns == 0) delay_ns = 1;  // an all-zero value would disarm it
  itimerspec spec{};
  spec.it_value.tv_sec = time_t(delay_ns / 1000000000u);
  spec.it_value.tv_nsec = long(delay_ns % 1000000000u);
  // Flags 0 make the delay relative to now, not an absolute clock time.
  return timerfd_settime(timer, 0, &spec, nullptr) == 0 ? 0 : -1;
}

i32 os_timer_wait(i32 timer) {
  if (timer < 0) return 0;
  u64 expirations = 0;
  for (;;) {
    // A blocking read on a timerfd waits for expiry and yields the expiration count as a u64. A
    // signal restarts the wait; any other error or short read gives 0.
    ssize_t n = read(timer, &expirations, sizeof expirations);
    if (n == ssize_t(sizeof expirations)) return expirations > 0 ? 1 : 0;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

void os_timer_close(i32 timer) {
  if (timer >= 0) close(timer);
}

u64 os_process_cpu_ns() {
  timespec ts;
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
  return u64(ts.tv_sec) * 1000000000u + u64(ts.tv_nsec);
}

namespace {
int cycle_counter_fd = -1;
bool cycle_counter_tried = false;
}  // namespace

u64 os_process_cycles() {
  // Only the first call tries to open the counter; a refusal is remembered, so later calls return
  // 0 without asking again.
  if (!cycle_counter_tried) {
    cycle_counter_tried = true;
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_CPU_CYCLES;
    attr.exclude_kernel = 1;  // allowed without privileges on most systems
    attr.exclude_hv = 1;
    attr.inherit = 1;  // threads started later count too
    // pid 0 with cpu -1 counts this process on whichever CPU it runs.
    long fd = syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
    cycle_counter_fd = fd < 0 ? -1 : int(fd);
  }
  if (cycle_counter_fd < 0) return 0;
  u64 value = 0;
  if (read(cycle_counter_fd, &value, sizeof value) != ssize_t(sizeof value)) return 0;
  return value;
}

namespace {

// The whole pages inside [begin, end): from *first to *last, empty when
// *first >= *last.
void whole_pages(u8* begin, u8* end, u8** first, u8** last) {
  const long page_size = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, hence the 4096 fallback. With page 0x1000, begin 0x1010 and end
  // 0x3020 give first 0x2000 and last 0x3000: one whole page.
  const uintptr_t page = page_size > 0 ? uintptr_t(page_size) : 4096u;
  *first = reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1));
  *last = reinterpret_cast<u8*>(reinterpret_cast<uintptr_t>(end) & ~(page - 1));
}

}  // namespace

void os_zero_memory(void* data, size_t length) {
  u8* const begin = static_cast<u8*>(data);
  u8* const end = begin + length;
  u8 *first, *last;
  whole_pages(begin, end, &first, &last);
  // MADV_DONTNEED drops private anonymous pages, so the next read finds zero-filled pages. Without
  // a whole page, or when madvise fails, the whole range is written instead.
  if (first >= last || madvise(first, size_t(last - first), MADV_DONTNEED) != 0) {
    std::memset(begin, 0, length);
    return;
  }
  // Only the partial pages at either end still need writing.
  std::memset(begin, 0, size_t(first - begin));
  std::memset(last, 0, size_t(end - last));
}

void os_prefault_for_write(void* data, size_t length) {
  u8* const begin = static_cast<u8*>(data);
  u8 *first, *last;
  whole_pages(begin, begin + length, &first, &last);
  // Any failure is ignored; the contents are the same either way.
  if (first < last) madvise(first, size_t(last - first), MADV_POPULATE_WRITE);
}

i32 os_file_identity(int fd, file_identity* out) {
  *out = file_identity{};
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  out->device = u64(st.st_dev);
  out->inode = u64(st.st_ino);
  out->size = u64(st.st_size);
  out->mtime_s = u64(st.st_mtim.tv_sec);
  out->mtime_ns = u64(st.st_mtim.tv_nsec);
  out->ctime_s = u64(st.st_ctim.tv_sec);
  out->ctime_ns = u64(st.st_ctim.tv_nsec);
  return 0;
}

int os_same_file_identity(const file_identity* a, const file_identity* b) {
  return a->device == b->device && a->inode == b->inode && a->size == b->size && a->mtime_s == b->mtime_s &&
         a->mtime_ns == b->mtime_ns && a->ctime_s == b->ctime_s && a->ctime_ns == b->ctime_ns;
}

// Any failure to snapshot either side, or a difference between the snapshots, yields an all-zero
// identity. `got` may be short of `length` at end of file or on error.
size_t os_read_identified(std::FILE* f, void* buffer, size_t length, file_identity* identity) {
  file_identity before, after;
  const bool before_known = os_file_identity(fileno(f), &before) == 0;
  if (os_internal.during_identified_read != nullptr) os_internal.during_identified_read(f);
  const size_t got = std::fread(buffer, 1, length, f);
  const bool same = before_known && os_file_identity(fileno(f), &after) == 0 && os_same_file_identity(&before, &after);
  *identity = same ? before : file_identity{};
  return got;
}

namespace {

constexpr u64 NS_PER_SECOND = 1000000000ull;

u64 realtime_ns() {
  timespec t{};
  // On failure `t` stays zero, so the result is 0.
  clock_gettime(CLOCK_REALTIME, &t);
  return u64(t.tv_sec) * NS_PER_SECOND + u64(t.tv_nsec);
}

// Taken as the program is loaded, before main.
const u64 process_started_ns = realtime_ns();

// The boot time in whole seconds since 1970 ("btime" of /proc/stat), 0 when
// unknown; read once.
u64 boot_seconds() {
  static u64 cached = 0;
  static bool read = false;
  if (read) return cached;
  // The flag is set before the open, so a failed read is not retried and 0 stays cached.
  read = true;
  std::FILE* f = std::fopen("/proc/stat", "re");
  if (f == nullptr) return 0;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long b = 0;
    if (std::sscanf(line, "btime %llu", &b) == 1) {
      cached = u64(b);
      break;
    }
  }
  std::fclose(f);
  return cached;
}

// The start of process `pid` in clock ticks since boot (field 22 of its
// stat line, counted after the command name, which may hold anything).
bool start_ticks(i32 pid, u64* ticks, int* err) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) {
    *err = errno;
    return false;
  }
  char line[1024];
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  // The last ')' is used because the command name itself may contain ')'. After it, the loop
  // leaves `p` at the space before field 22.
  const char* p = got ? std::strrchr(line, ')') : nullptr;
  if (p == nullptr) {
    *err = EIO;
    return false;
  }
  ++p;
  // Fields 3 to 21 come before the start time.
  for (int field = 3; field <= 21; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
  }
  char* end = nullptr;
  // strtoull skips the leading space. end == p means no digits, for example a line cut at 1023
  // characters.
  const unsigned long long v = std::strtoull(p, &end, 10);
  if (end == p) {
    *err = EIO;
    return false;
  }
  *ticks = u64(v);
  return true;
}

}  // namespace

u64 os_process_started_ns() { return process_started_ns; }

i32 os_process_look_up(i32 pid, os_process_info* out) {
  std::memset(out, 0, sizeof *out);
  if (pid <= 0) return -1;
  u64 ticks = 0;
  int err = 0;
  // `err` holds the fopen errno, or EIO for an unparsable line. Only ENOENT counts as no process
  // without trying the signal test.
  if (!start_ticks(pid, &ticks, &err)) {
    // Without /proc to read (hidden processes), the signal test still
    // tells whether one of that id runs.
    out->exists = err != ENOENT && (::kill(pid, 0) == 0 || errno == EPERM) ? 1 : 0;
    return 0;
  }
  out->exists = 1;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d", int(pid));
  struct stat st;
  if (::stat(path, &st) == 0) out->uid = u32(st.st_uid);
  const long hz = sysconf(_SC_CLK_TCK);
  const u64 boot = boot_seconds();
  // With hz 100 and ticks 250, the start is boot + 2,500,000,000 ns. The start is only as exact as
  // one tick plus the whole-second btime.
  if (hz > 0 && boot != 0) out->start_ns = boot * NS_PER_SECOND + ticks * NS_PER_SECOND / u64(hz);
  std::snprintf(path, sizeof path, "/proc/%d/exe", int(pid));
  // At most 511 bytes are read, so exe[n] stays inside the array.
  const ssize_t n = ::readlink(path, out->exe, sizeof out->exe - 1);
  if (n > 0) {
    out->exe[n] = '\0';
    constexpr char deleted[] = " (deleted)";
    const size_t len = size_t(n), tail = sizeof deleted - 1;
    // "/bin/x (deleted)" becomes "/bin/x". A path that is only the suffix is left as is, since len
    // must exceed tail.
    if (len > tail && std::strcmp(out->exe + len - tail, deleted) == 0) out->exe[len - tail] = '\0';
    out->exe_known = 1;
  } else {
    out->exe[0] = '\0';
  }
  return 0;
}
