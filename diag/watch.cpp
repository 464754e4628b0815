// Watchpoints, the memory-write log and the FM trace.
#include "diag/watch.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/glue_bus.h"
#include "core/glue_state.h"
#include "core/m68k_regs.h"
#include "diag/cmd_json.h"
#include "diag/cmd_path.h"
#include "diag/cmd_reply.h"
#include "diag/views.h"
#include "diag/watch_internal.h"
#include "game/adapter.h"
#include "machine/bus.h"

// The shared record of both logs starts zeroed, so at start neither log is active and both file
// pointers are null.
watch_internal_state watch_internal = {};

namespace {

// Eight byte watchpoints: cmd_watch fills the first free slot and watch_scan checks them in slot
// order.
watchpoint_slot watch_slots[WATCH_SLOT_COUNT];
// The two logs under their short names (bound at compile time: no indirection).
constexpr mem_write_log_state& mem_write_log = watch_internal.mem_write_log;
constexpr fm_trace_state& fm_trace = watch_internal.fm_trace;

// The log names are fixed in the current directory: a client's request decides whether a log is
// written, never where.
const char MEM_LOG_FILE[] = "mem_write_log_native.log";
const char FM_TRACE_FILE[] = "fm_trace_native.log";

// Opens a log the server writes itself, in the current directory and
// confined to it like every file a client's request writes there: never
// through a link planted at its name, never a pipe. Null when it cannot be
// opened.
std::FILE* open_server_log(const char* name, cmd_path_use use) {
  safe_file_target target;
  // Any non-null result from cmd_path_open_in is taken as a refusal, and no file is opened.
  if (cmd_path_open_in(CMD_PATH_CURRENT_DIR, name, use, 0, &target) != nullptr) return nullptr;
  const int fd = safe_file_open_stream(&target);
  // The target is released as soon as the descriptor has been taken from it; only fd is used after
  // this.
  safe_file_close(&target);
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  // If fdopen fails, the descriptor is closed here, so it is not left open with no stream owning
  // it.
  if (f == nullptr && fd >= 0) ::close(fd);
  return f;
}

// These limits apply when a request gives no frames, or a value of zero or less. For example,
// "frames":-5 arms the memory log for 600 frames.
constexpr i32 MEM_LOG_DEFAULT_FRAMES = 600;
constexpr i32 FM_TRACE_DEFAULT_FRAMES = 300;

// Reads a big-endian 32-bit value from work RAM, wrapping each byte index to 16 bits. For example,
// address 0xFFFFFE reads bytes 0xFFFE, 0xFFFF, 0x0000 and 0x0001.
u32 wram_long(u32 address) {
  const u32 o = address & 0xFFFF;
  return (u32(work_ram[o]) << 24) | (u32(work_ram[(o + 1) & 0xFFFF]) << 16) | (u32(work_ram[(o + 2) & 0xFFFF]) << 8) |
         work_ram[(o + 3) & 0xFFFF];
}

// Clearing write_watch_hook stops the core from calling mem_write_log_hook. The state is reset
// even when no file is open, so this can run before every arming.
void mem_log_close() {
  if (mem_write_log.file != nullptr) std::fclose(mem_write_log.file);
  mem_write_log.file = nullptr;
  mem_write_log.active = 0;
  write_watch_hook = nullptr;
}

void mem_log_write_header() {
  std::FILE* f = mem_write_log.file;
  // The column order matches the fprintf in mem_write_log_hook.
  std::fputs("# wall_frame internal_frame game_mode address value a7 ret0 ret1 ret2 ret3 target_cycle yield\n", f);
  std::fputs("# watching:", f);
  for (i32 k = 0; k < mem_write_log.range_count; ++k) {
    // A range whose bounds are equal prints as one address; any other range prints as lo-hi.
    if (mem_write_log.range_lo[k] == mem_write_log.range_hi[k]) std::fprintf(f, " 0x%06X", mem_write_log.range_lo[k]);
    else std::fprintf(f, " 0x%06X-0x%06X", mem_write_log.range_lo[k], mem_write_log.range_hi[k]);
  }
  std::fputs("\n", f);
}

void fm_trace_close() {
  if (fm_trace.file != nullptr) std::fclose(fm_trace.file);
  fm_trace.file = nullptr;
  fm_trace.active = 0;
}

// The "action" of memory_write_log and fm_trace: 0 query, 1 on, 2 off, -1 other.
int request_action(const cmd_json_doc* doc) {
  char action[16];
  // A request with no action string found is treated as a query.
  if (cmd_json_find_string(doc, "action", action, sizeof action) == nullptr) return 0;
  if (std::strcmp(action, "on") == 0) return 1;
  if (std::strcmp(action, "off") == 0) return 2;
  // Any other word, such as "start", gives -1, and the caller replies with an error.
  return -1;
}

// Reads the elements of the "addrs" array into single-address ranges.
// Numbers are taken in C notation (a JSON number is decimal; a string such
// as "0xFF0010" may carry hexadecimal or octal); anything else is skipped.
// The range list is emptied first.
void read_addrs(const char* s, u32 n) {
  // The list is emptied even if nothing parses, so an array with no usable element leaves
  // range_count at 0.
  mem_write_log.range_count = 0;
  // The text must begin with the array's '['.
  u32 i = 1;  // past '['
  // Parsing stops at 32 ranges, and any further elements are ignored.
  while (i < n && mem_write_log.range_count < i32(MEM_WRITE_LOG_MAX_RANGES)) {
    const char ch = s[i];
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == ',') {
      ++i;
      continue;
    }
    if (ch == ']') break;
    char number[40];
    u32 len = 0;
    bool take = false;
    if (ch == '"') {
      ++i;
      while (i < n && s[i] != '"') {
        // Characters beyond 39 are dropped, which keeps room for the terminator, so an overlong
        // number is cut short.
        if (len + 1 < sizeof number) number[len++] = s[i];
        ++i;
      }
      // Steps past the closing quote, so the next pass starts at the separator.
      ++i;  // closing quote
      take = true;
    } else if (ch == '[' || ch == '{') {  // a nested element: skip it whole
      // Brackets and braces are counted until the element's own closing bracket brings the depth
      // back to zero. Brackets inside strings are not counted.
      u32 depth = 0;
      bool in_string = false;
      for (; i < n; ++i) {
        const char c = s[i];
        if (in_string) {
          // A backslash skips the escaped character, so \" does not end the string.
          if (c == '\\') ++i;
          else if (c == '"') in_string = false;
        } else if (c == '"') {
          in_string = true;
        } else if (c == '[' || c == '{') {
          ++depth;
        } else if (c == ']' || c == '}') {
          if (--depth == 0) {
            ++i;
            break;
          }
        }
      }
    } else {
      // Bare tokens count as numbers only if they start with a digit or '-'. Words such as true or
      // null are read over and skipped.
      take = (ch >= '0' && ch <= '9') || ch == '-';
      while (i < n && s[i] != ',' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') {
        if (len + 1 < sizeof number) number[len++] = s[i];
        ++i;
      }
    }
    if (!take) continue;
    number[len] = '\0';
    char* end = nullptr;
    // Base 0 reads "0x" as hexadecimal and a leading 0 as octal, so "010" gives 8. strtoul also
    // negates a leading '-': "-1" becomes all ones, which the mask below turns into 0xFFFFFF.
    const unsigned long v = std::strtoul(number, &end, 0);
    // Only a token with no digits at all is refused; trailing text is ignored, so "12ab" gives 12.
    if (end == number) continue;  // no digits
    const i32 k = mem_write_log.range_count++;
    // Each address is masked to 24 bits and stored as a one-address range: "0x1FF0010" becomes
    // 0xFF0010..0xFF0010.
    mem_write_log.range_lo[k] = mem_write_log.range_hi[k] = u32(v) & 0xFFFFFF;
  }
}

}  // namespace

// ---- Watchpoints -----------------------------------------------------------------

void watch_clear_all() { std::memset(watch_slots, 0, sizeof watch_slots); }

void watch_scan(u32 last_frame) {
  // Only values that differ at scan time are reported. A byte that changes and changes back
  // between two scans gives no notice.
  for (watchpoint_slot& w : watch_slots) {
    if (!w.active) continue;
    const u8 now = work_ram[w.addr & 0xFFFF];
    if (now == w.old) continue;
    char notice[160];
    std::snprintf(notice, sizeof notice, "{\"watchpoint\":{\"addr\":\"0x%04X\",\"old\":%u,\"new\":%u,\"frame\":%u}}",
                  w.addr & 0xFFFF, unsigned(w.old), unsigned(now), last_frame);
    cmd_send_line(notice);
    // The new value becomes the baseline, so each change is reported once.
    w.old = now;
  }
}

void cmd_watch(i32 id, const cmd_json_doc* doc, u32) {
  u32 addr;
  if (!cmd_request_addr(doc, &addr)) return cmd_reply_error(id, "missing addr");
  // There is no duplicate check, so one address can occupy several slots.
  for (u32 k = 0; k < WATCH_SLOT_COUNT; ++k) {
    watchpoint_slot& w = watch_slots[k];
    if (w.active) continue;
    w.addr = addr;
    // The baseline is taken now, so the first scan reports only changes made after this command.
    w.old = work_ram[addr & 0xFFFF];
    w.active = 1;
    char reply[128];
    std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%04X\"}", id, i32(k),
                  addr & 0xFFFF);
    return cmd_send_line(reply);
  }
  cmd_reply_error(id, "all 8 watchpoint slots full");
}

void cmd_unwatch(i32 id, const cmd_json_doc* doc, u32) {
  u32 addr;
  if (!cmd_request_addr(doc, &addr)) return cmd_reply_error(id, "missing addr");
  for (watchpoint_slot& w : watch_slots) {
    // Addresses must match exactly as given, so 0xFF0010 and 0x0010 are separate watchpoints even
    // though they read the same byte. Only the first match is cleared.
    if (!w.active || w.addr != addr) continue;
    w.active = 0;
    char reply[128];
    std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":true,\"cleared\":\"0x%04X\"}", id, addr & 0xFFFF);
    return cmd_send_line(reply);
  }
  cmd_reply_error(id, "watchpoint not found");
}

// ---- Memory-write log --------------------------------------------------------------

void mem_write_log_hook(u32 address, u32 value, u32 cycle) {
  std::FILE* f = mem_write_log.file;
  // A null file means the log is not armed, and each write is ignored.
  if (f == nullptr) return;
  const u32 a = address & 0xFFFFFF;
  i32 k = 0;
  while (k < mem_write_log.range_count && !(mem_write_log.range_lo[k] <= a && a <= mem_write_log.range_hi[k])) ++k;
  if (k == mem_write_log.range_count) return;
  const game_profile_record* prof = adapter_profile;
  // Without a game profile, the frame counter and the game mode are both read at work-RAM offset
  // 0.
  const u32 internal = wram_long(prof != nullptr ? prof->frame_counter_addr : 0);
  const u32 mode = work_ram[(prof != nullptr ? prof->game_mode_addr : 0) & 0xFFFF];
  // A7 and the four longs at A7, A7+4, A7+8 and A7+12 are logged for the ret0 to ret3 columns,
  // each masked to 24 bits.
  const u32 a7 = m68k_regs.a[7];
  // The first column is frames_logged, the number of host frames since arming.
  std::fprintf(f, "%d %u %u 0x%06X 0x%02X 0x%06X 0x%06X 0x%06X 0x%06X 0x%06X %u %llu \n", mem_write_log.frames_logged,
               internal, mode, a, value & 0xFF, a7 & 0xFFFFFF, wram_long(a7) & 0xFFFFFF, wram_long(a7 + 4) & 0xFFFFFF,
               wram_long(a7 + 8) & 0xFFFFFF, wram_long(a7 + 12) & 0xFFFFFF, cycle,
               static_cast<unsigned long long>(budget_yields));
}

int mem_write_log_arm_cli(const u32* lows, const u32* highs, u32 count, u32 frame_limit, const char* path) {
  // A count of 0 or above 32 is refused, as is any null pointer.
  if (count < 1 || count > MEM_WRITE_LOG_MAX_RANGES || lows == nullptr || highs == nullptr || path == nullptr) return 0;
  // Any earlier log is closed first, so a failed open leaves no log running.
  mem_log_close();
  mem_write_log.file = safe_file_open_log(path);
  if (mem_write_log.file == nullptr) return 0;
  for (u32 k = 0; k < count; ++k) {
    u32 lo = lows[k] & 0xFFFFFF, hi = highs[k] & 0xFFFFFF;
    // Reversed bounds are swapped, so 0xFF0020..0xFF0010 becomes 0xFF0010..0xFF0020, keeping the
    // hook's lo <= a <= hi test valid.
    if (lo > hi) {
      const u32 t = lo;
      lo = hi;
      hi = t;
    }
    mem_write_log.range_lo[k] = lo;
    mem_write_log.range_hi[k] = hi;
  }
  mem_write_log.range_count = i32(count);
  mem_log_write_header();
  mem_write_log.active = 1;
  mem_write_log.frames_logged = 0;
  // A limit of 0, or one above the i32 range, means no limit.
  mem_write_log.max_frames = frame_limit > 0 && frame_limit <= 0x7FFFFFFF ? i32(frame_limit) : 0;
  // The hook is installed last, once the file, the ranges and the header are in place.
  write_watch_hook = mem_write_log_hook;
  std::fprintf(stderr, "[MEM-WRITE-LOG] Started (CLI): %s (%d addrs, %d frames)\n", path, i32(count), i32(frame_limit));
  return 1;
}

void mem_write_log_frame_tick() {
  if (!mem_write_log.active) return;
  mem_write_log.frames_logged += 1;
  // The count is checked after the increment, so with a limit of 600 the log closes on the 600th
  // tick.
  if (mem_write_log.max_frames > 0 && mem_write_log.frames_logged >= mem_write_log.max_frames) {
    mem_log_close();
    // mem_log_close leaves frames_logged as it was, so the count printed here is the final one.
    std::fprintf(stderr, "[MEM-WRITE-LOG] Captured %d frames\n", mem_write_log.frames_logged);
  }
}

void cmd_memory_write_log(i32 id, const cmd_json_doc* doc, u32) {
  const int action = request_action(doc);
  if (action < 0) return cmd_reply_error(id, "action must be on or off");
  if (action == 0) {
    char reply[128];
    // A query still reports frames and addrs from the last log after it has stopped.
    std::snprintf(reply, sizeof reply, "{\"id\":%d,\"active\":%s,\"frames\":%d,\"addrs\":%d}", id,
                  mem_write_log.active ? "true" : "false", mem_write_log.frames_logged, mem_write_log.range_count);
    return cmd_send_line(reply);
  }
  if (action == 2) {
    // Turning off with no log open still replies ok.
    mem_log_close();
    std::fprintf(stderr, "[MEM-WRITE-LOG] Stopped (%d frames)\n", mem_write_log.frames_logged);
    return cmd_reply_ok(id);
  }
  const cmd_json_member* m = cmd_json_find(doc, "addrs");
  if (m == nullptr) return cmd_reply_error(id, "missing addrs array");
  if (m->type != CMD_JSON_ARRAY) return cmd_reply_error(id, "addrs must be an array");
  // value_at is an offset into doc->text, so the array's own text is passed with its length.
  read_addrs(doc->text + m->value_at, m->value_len);
  if (mem_write_log.range_count == 0) return cmd_reply_error(id, "addrs empty");
  i32 frames = cmd_json_find_int(doc, "frames", MEM_LOG_DEFAULT_FRAMES);
  if (frames <= 0) frames = MEM_LOG_DEFAULT_FRAMES;
  // Any earlier log and its hook are closed before the new file opens; a failed open leaves
  // logging off.
  mem_log_close();
  mem_write_log.file = open_server_log(MEM_LOG_FILE, CMD_PATH_WRITE_MEM_LOG);
  if (mem_write_log.file == nullptr) return cmd_reply_error(id, "failed to open log file");
  mem_log_write_header();
  mem_write_log.frames_logged = 0;
  mem_write_log.max_frames = frames;
  mem_write_log.active = 1;
  // The hook is set only after the header is written, so no data line comes before it.
  write_watch_hook = mem_write_log_hook;
  char reply[192];
  std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"max_frames\":%d,\"addrs\":%d}", id,
                MEM_LOG_FILE, frames, mem_write_log.range_count);
  cmd_send_line(reply);
  std::fprintf(stderr, "[MEM-WRITE-LOG] Started: %s (%d addrs, %d frames)\n", MEM_LOG_FILE, mem_write_log.range_count,
               frames);
}

// ---- FM trace ----------------------------------------------------------------------

void fm_trace_frame_tick() {
  if (!fm_trace.active) return;
  fm_trace.frames_counted += 1;
  if (fm_trace.max_frames > 0 && fm_trace.frames_counted >= fm_trace.max_frames) {
    // As with the memory log, the trace closes on the tick that reaches max_frames.
    fm_trace_close();
    std::fprintf(stderr, "[FM-TRACE] Captured %d frames\n", fm_trace.frames_counted);
  }
}

void cmd_fm_trace(i32 id, const cmd_json_doc* doc, u32 last_frame) {
  const int action = request_action(doc);
  if (action < 0) return cmd_reply_error(id, "action must be on or off");
  if (action == 0) {
    char reply[96];
    std::snprintf(reply, sizeof reply, "{\"id\":%d,\"active\":%s,\"frames\":%d}", id,
                  fm_trace.active ? "true" : "false", fm_trace.frames_counted);
    return cmd_send_line(reply);
  }
  if (action == 2) {
    fm_trace_close();
    std::fprintf(stderr, "[FM-TRACE] Stopped (%d frames)\n", fm_trace.frames_counted);
    return cmd_reply_ok(id);
  }
  i32 frames = cmd_json_find_int(doc, "frames", FM_TRACE_DEFAULT_FRAMES);
  if (frames <= 0) frames = FM_TRACE_DEFAULT_FRAMES;
  fm_trace_close();
  fm_trace.file = open_server_log(FM_TRACE_FILE, CMD_PATH_WRITE_FM_TRACE);
  if (fm_trace.file == nullptr) return cmd_reply_error(id, "failed to open trace file");
  // The header is flushed at once, so the file shows it even before the trace closes.
  std::fputs("# frame master_cycle address value a7 ret0 ret1 ret2 ret3\n", fm_trace.file);
  std::fflush(fm_trace.file);
  // The dispatcher's last frame number is kept as the start and echoed in the reply.
  fm_trace.start_frame = last_frame;
  fm_trace.active = 1;
  fm_trace.max_frames = frames;
  fm_trace.frames_counted = 0;
  char reply[192];
  std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"max_frames\":%d,\"start_frame\":%llu}",
                id, FM_TRACE_FILE, frames, static_cast<unsigned long long>(fm_trace.start_frame));
  cmd_send_line(reply);
  std::fprintf(stderr, "[FM-TRACE] Started: %s (%d frames)\n", FM_TRACE_FILE, frames);
}
