// Crash reports and the symbol table behind their addresses.
#include "diag/crash_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/m68k_regs.h"
#include "machine/bus.h"  // work_ram
#include "platform/safe_file.h"

namespace {

struct symbol_table {
  crash_symbol* symbols;
  i32 count;
  i32 capacity;
};

struct execution_trail {
  u32 ring[64];
  u32 index;  // where the next address goes
  u32 total;  // transitions ever recorded
};

symbol_table table = {nullptr, 0, 0};
execution_trail trail = {{}, 0, 0};

constexpr const char* RULE = "=========================================================================\n";
constexpr u32 TRAIL_SIZE = 64;
// The symbol file is read up to this many bytes and symbols, with a line
// when it holds more.
constexpr u64 SYMBOL_FILE_LIMIT = 64u << 20;
constexpr i32 SYMBOL_COUNT_LIMIT = 1 << 20;
constexpr u32 LOOKUP_REACH = 256;
constexpr u32 FORMAT_REACH = 512;
constexpr u32 STACK_SCAN_BYTES = 256;
constexpr int STACK_SCAN_LINES = 12;
// Room for a formatted address with the longest name a symbol line can
// hold (lines are read 511 characters at a time) and its distance.
constexpr size_t ADDR_TEXT_SIZE = 600;

void free_table() {
  for (i32 i = 0; i < table.count; ++i) std::free(table.symbols[i].name);
  std::free(table.symbols);
  table = {nullptr, 0, 0};
}

// The last symbol at or below the address, or null.
const crash_symbol* symbol_below(u32 address) {
  i32 lo = 0, hi = table.count;  // first symbol above the address
  while (lo < hi) {
    const i32 mid = lo + (hi - lo) / 2;
    if (table.symbols[mid].address <= address) lo = mid + 1;
    else hi = mid;
  }
  return lo > 0 ? &table.symbols[lo - 1] : nullptr;
}

// Adds one symbol; false when memory ran out.
bool append_symbol(u32 address, const char* name, size_t length) {
  if (table.count == table.capacity) {
    const i32 grown = table.capacity == 0 ? 1024 : table.capacity * 2;
    void* p = std::realloc(table.symbols, static_cast<size_t>(grown) * sizeof(crash_symbol));
    if (p == nullptr) return false;
    table.symbols = static_cast<crash_symbol*>(p);
    table.capacity = grown;
  }
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return false;
  std::memcpy(copy, name, length);
  copy[length] = '\0';
  table.symbols[table.count++] = {address, copy};
  return true;
}

// One line of the symbol file; false when memory ran out.
bool read_symbol_line(char* line) {
  char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '#' || *p == '\r' || *p == '\n' || *p == '\0') return true;
  if (std::strncmp(p, "addr,", 5) == 0 || std::strncmp(p, "address,", 8) == 0) return true;
  char* comma = std::strchr(p, ',');
  if (comma == nullptr) return true;
  *comma = '\0';
  const u32 address = static_cast<u32>(std::strtoul(p, nullptr, 16));
  if (address == 0 && p[0] != '0') return true;
  char* name = comma + 1;
  char* end = std::strchr(name, ',');
  size_t length = end != nullptr ? static_cast<size_t>(end - name) : std::strlen(name);
  while (length > 0) {
    const char c = name[length - 1];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    --length;
  }
  if (length == 0) return true;
  return append_symbol(address, name, length);
}

u32 read_stack_long(u32 offset) {
  return (static_cast<u32>(work_ram[offset]) << 24) | (static_cast<u32>(work_ram[offset + 1]) << 16) |
         (static_cast<u32>(work_ram[offset + 2]) << 8) | static_cast<u32>(work_ram[offset + 3]);
}

void print_stack_walk(std::FILE* out, const m68k_reg_file* regs) {
  std::fprintf(out, "\n  Stack walk (A7=$%06X, scanning for return addresses):\n", regs->a[7] & 0xFFFFFFu);
  const u32 base = regs->a[7] & 0xFFFFu;
  int printed = 0;
  for (u32 offset = 0; offset < STACK_SCAN_BYTES && printed < STACK_SCAN_LINES; offset += 2) {
    if (base + offset + 4 > WORK_RAM_SIZE) break;
    const u32 value = read_stack_long(base + offset);
    if (value == 0 || value == 0xFFFFFFFFu || (value & 1u) != 0) continue;
    const u32 target = value & 0xFFFFFFu;
    if (target < 0x000200u || target > 0x3FFFFFu) continue;
    char name[ADDR_TEXT_SIZE];
    crash_report_format_addr(name, sizeof name, target);
    std::fprintf(out, "    [SP+$%03X] %s\n", offset, name);
    ++printed;
  }
  if (printed == 0) std::fprintf(out, "    (no plausible return addresses found in top 256 bytes)\n");
}

void print_trail(std::FILE* out) {
  u32 addresses[TRAIL_SIZE];
  u32 total = 0;
  const u32 n = crash_report_trail(addresses, TRAIL_SIZE, &total);
  if (n == 0) {
    std::fprintf(out, "\n  Recent execution trail: (empty \xE2\x80\x94 rdb_on_block hooks not firing;\n");
    std::fprintf(out, "                            regen with --reverse-debug to populate)\n");
    return;
  }
  std::fprintf(out, "\n  Recent execution trail (last %u of %u block transitions):\n", n, total);
  for (u32 i = 0; i < n; ++i) {
    char name[ADDR_TEXT_SIZE];
    crash_report_format_addr(name, sizeof name, addresses[i]);
    std::fprintf(out, "    [%2u] %s\n", i, name);
  }
}

}  // namespace

int crash_report_symbol_cmp(const void* a, const void* b) {
  const u32 x = static_cast<const crash_symbol*>(a)->address;
  const u32 y = static_cast<const crash_symbol*>(b)->address;
  return x < y ? -1 : (x > y ? 1 : 0);
}

i32 crash_report_load_symbols(const char* path) {
  if (path == nullptr) return 0;
  // Only a regular file: a pipe or a device at the name (a link to
  // /dev/zero among them) is refused at once, the earlier table kept.
  std::FILE* f = safe_file_open_regular(path, "r", nullptr);
  if (f == nullptr) {
    if (errno != ENOENT && errno != ENOTDIR)
      std::fprintf(stderr, "[crash_report] symbol file %s not read: %s\n", path, std::strerror(errno));
    return 0;
  }
  free_table();
  // A line longer than the buffer is one line all the same: its first 511
  // characters are read and the rest dropped (it holds further columns).
  char line[512];
  u64 budget = SYMBOL_FILE_LIMIT;
  u32 cut = 0;
  bool stopped = false;
  while (u64 taken = safe_file_read_line(f, line, sizeof line, budget, &cut)) {
    budget -= taken;
    if (table.count >= SYMBOL_COUNT_LIMIT || !read_symbol_line(line)) {
      stopped = table.count >= SYMBOL_COUNT_LIMIT;
      break;
    }
  }
  if (budget == 0 && std::fgetc(f) != EOF) stopped = true;
  std::fclose(f);
  if (stopped)
    std::fprintf(stderr, "[crash_report] symbol file %s: reading stopped at %u bytes or %u symbols\n", path,
                 unsigned(SYMBOL_FILE_LIMIT), unsigned(SYMBOL_COUNT_LIMIT));
  if (table.count > 1)
    std::qsort(table.symbols, static_cast<size_t>(table.count), sizeof(crash_symbol), crash_report_symbol_cmp);
  return table.count;
}

i32 crash_report_symbol_count() { return table.count; }

const char* crash_report_symbol_at(u32 address) {
  const crash_symbol* s = symbol_below(address);
  if (s == nullptr || address - s->address > LOOKUP_REACH) return nullptr;
  return s->name;
}

int crash_report_format_addr(char* buffer, size_t size, u32 address) {
  if (buffer == nullptr || size == 0) return 0;
  const crash_symbol* s = symbol_below(address);
  const bool named = s != nullptr && address - s->address <= FORMAT_REACH;
  int n;
  if (!named) {
    n = std::snprintf(buffer, size, "$%06X", address);
  } else {
    char head[16], distance[16] = "";
    const int head_length = std::snprintf(head, sizeof head, "$%06X ", address);
    if (address != s->address) std::snprintf(distance, sizeof distance, "+%u", address - s->address);
    const size_t name_length = std::strlen(s->name);
    const size_t tail = std::strlen(distance);
    const size_t room = size - 1;  // characters the buffer takes
    if (size_t(head_length) + name_length + tail <= room || size_t(head_length) + tail + 3 >= room) {
      n = std::snprintf(buffer, size, "%s%s%s", head, s->name, distance);
    } else {
      // A name too long for the buffer is cut and marked "...", so that the
      // distance, which tells where in the routine the address lies, stays.
      size_t keep = room - size_t(head_length) - tail - 3;
      while (keep > 0 && (static_cast<u8>(s->name[keep]) & 0xC0) == 0x80) --keep;  // whole UTF-8 characters
      n = std::snprintf(buffer, size, "%s%.*s...%s", head, static_cast<int>(keep), s->name, distance);
    }
  }
  if (n < 0) return 0;
  return static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1);
}

u32 crash_report_trail(u32* out, u32 capacity, u32* total) {
  u32 n = trail.total < TRAIL_SIZE ? trail.total : TRAIL_SIZE;
  if (capacity < n) n = capacity;
  if (out != nullptr)
    for (u32 i = 0; i < n; ++i) out[i] = trail.ring[(trail.index + TRAIL_SIZE - n + i) % TRAIL_SIZE];
  if (total != nullptr) *total = trail.total;
  return out != nullptr ? n : 0;
}

void crash_report_trail_push(u32 address) {
  trail.ring[trail.index] = address;
  trail.index = (trail.index + 1) % TRAIL_SIZE;
  trail.total += 1;
}

void crash_report_print(std::FILE* out, const char* reason, const m68k_reg_file* regs, u32 last_address, i32 is_write,
                        u64 frame) {
  std::fprintf(out, "\n");
  std::fputs(RULE, out);
  std::fprintf(out, "  CRASH REPORT  frame=%llu  reason: %s\n", static_cast<unsigned long long>(frame),
               reason != nullptr ? reason : "(unspecified)");
  std::fputs(RULE, out);
  std::fprintf(out, "  Last access: %s $%06X\n", is_write ? "WRITE" : "READ", last_address);
  if (regs != nullptr) {
    const u32* d = regs->d;
    const u32* a = regs->a;
    std::fprintf(out, "\n  Registers:\n");
    std::fprintf(out, "    D0=$%08X D1=$%08X D2=$%08X D3=$%08X\n", d[0], d[1], d[2], d[3]);
    std::fprintf(out, "    D4=$%08X D5=$%08X D6=$%08X D7=$%08X\n", d[4], d[5], d[6], d[7]);
    std::fprintf(out, "    A0=$%08X A1=$%08X A2=$%08X A3=$%08X\n", a[0], a[1], a[2], a[3]);
    std::fprintf(out, "    A4=$%08X A5=$%08X A6=$%08X A7=$%08X (SP)\n", a[4], a[5], a[6], a[7]);
    std::fprintf(out, "    SR=$%04X\n", regs->sr);
    print_stack_walk(out, regs);
  }
  print_trail(out);
  std::fprintf(out, "\n  Symbol table: %d entries loaded%s\n", table.count,
               table.count == 0 ? "  (call crash_report_load_symbols at startup)" : "");
  std::fputs(RULE, out);
}

namespace {

// last_error.log in the current directory, opened for appending only as a
// regular file: a pipe at the name must not hold a process that is about to
// end (the report is then on standard error only).
std::FILE* open_crash_log() {
  const int fd = ::open("last_error.log", O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat st;
  const int flags = ::fcntl(fd, F_GETFL);
  std::FILE* log = nullptr;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
    log = ::fdopen(fd, "a");
  if (log == nullptr) ::close(fd);
  return log;
}

}  // namespace

void crash_report_write(const char* reason, const m68k_reg_file* regs, u32 last_address, i32 is_write, u64 frame) {
  crash_report_print(stderr, reason, regs, last_address, is_write, frame);
  std::fflush(stderr);
  std::FILE* log = open_crash_log();
  if (log == nullptr) return;
  char stamp[64];
  const std::time_t now = std::time(nullptr);
  std::tm parts;
  if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &parts) == nullptr ||
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts) == 0)
    std::snprintf(stamp, sizeof stamp, "(no time)");
  std::fprintf(log, "\n\n========== crash @ %s ==========\n", stamp);
  crash_report_print(log, reason, regs, last_address, is_write, frame);
  std::fclose(log);
}
