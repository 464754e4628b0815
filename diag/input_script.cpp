#include "diag/input_script.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/m68k_regs.h"
#include "diag/crash_report.h"
#include "platform/safe_file.h"

input_script_state input_script;
input_script_directive input_script_directives[INPUT_SCRIPT_MAX_DIRECTIVES];

namespace {

constexpr u32 KEYWORD_SIZE = 64;  // keyword of at most 63 characters + NUL

// What a keyword takes as arguments.
enum arg_shape : u8 {
  SHAPE_COUNT,         // WAIT n
  SHAPE_BUTTON,        // HOLD button
  SHAPE_OPT_BUTTON,    // RELEASE [button]
  SHAPE_BUTTON_COUNT,  // PRESS button n
  SHAPE_ADDR_VALUE,    // memory directives, hexadecimal
  SHAPE_PATH,          // file directives with a required path
  SHAPE_OPT_PATH,      // SCREENSHOT [path]
  SHAPE_OPT_CODE,      // EXIT [code]
};

struct keyword_row {
  const char* name;
  u32 op;
  arg_shape shape;
};

constexpr keyword_row keyword_table[] = {
    {"WAIT", INPUT_SCRIPT_WAIT, SHAPE_COUNT},
    {"HOLD", INPUT_SCRIPT_HOLD, SHAPE_BUTTON},
    {"RELEASE", INPUT_SCRIPT_RELEASE, SHAPE_OPT_BUTTON},
    {"PRESS", INPUT_SCRIPT_PRESS, SHAPE_BUTTON_COUNT},
    {"ASSERT_RAM8", INPUT_SCRIPT_ASSERT_RAM8, SHAPE_ADDR_VALUE},
    {"WAIT_RAM8", INPUT_SCRIPT_WAIT_RAM8, SHAPE_ADDR_VALUE},
    {"ASSERT_RAM16", INPUT_SCRIPT_ASSERT_RAM16, SHAPE_ADDR_VALUE},
    {"WAIT_RAM16", INPUT_SCRIPT_WAIT_RAM16, SHAPE_ADDR_VALUE},
    {"WRITE_RAM8", INPUT_SCRIPT_WRITE_RAM8, SHAPE_ADDR_VALUE},
    {"WRITE_RAM16", INPUT_SCRIPT_WRITE_RAM16, SHAPE_ADDR_VALUE},
    {"WRITE_RAM32", INPUT_SCRIPT_WRITE_RAM32, SHAPE_ADDR_VALUE},
    {"SCREENSHOT", INPUT_SCRIPT_SCREENSHOT, SHAPE_OPT_PATH},
    {"SAVE_STATE", INPUT_SCRIPT_SAVE_STATE, SHAPE_PATH},
    {"LOAD_STATE", INPUT_SCRIPT_LOAD_STATE, SHAPE_PATH},
    {"DUMP_RAM", INPUT_SCRIPT_DUMP_RAM, SHAPE_PATH},
    {"DUMP_VRAM", INPUT_SCRIPT_DUMP_VRAM, SHAPE_PATH},
    {"EXIT", INPUT_SCRIPT_EXIT, SHAPE_OPT_CODE},
};

struct button_row {
  const char* name;
  u8 bit;
};

constexpr button_row button_table[] = {
    {"UP", 0x01}, {"DOWN", 0x02}, {"LEFT", 0x04}, {"RIGHT", 0x08},
    {"B", 0x10},  {"C", 0x20},    {"A", 0x40},    {"START", 0x80},
};

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Copies the next white-space-separated word starting at *pos into out (size
// bytes). Returns 0 at the end of the text, 1 for a word that fits, -1 for a
// word too long for out (*pos is moved past it either way).
int next_word(const char* text, u32 length, u32* pos, char* out, u32 size) {
  u32 p = *pos;
  while (p < length && is_space(text[p])) ++p;
  if (p >= length) {
    *pos = p;
    return 0;
  }
  u32 start = p;
  while (p < length && !is_space(text[p])) ++p;
  *pos = p;
  u32 n = p - start;
  if (n + 1 > size) return -1;
  std::memcpy(out, text + start, n);
  out[n] = '\0';
  return 1;
}

// An unsigned 32-bit number in `base` (0: automatic). A magnitude beyond 32
// bits saturates at 0xFFFFFFFF instead of wrapping into some other number; a
// leading '-' negates in 32 bits, as the C conversion does.
u32 parse_u32(const char* s, int base) {
  while (is_space(*s)) ++s;
  const bool negative = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  if (*s == '-' || *s == '+') return 0;  // a second sign is no number
  errno = 0;
  const unsigned long long v = std::strtoull(s, nullptr, base);
  if (errno == ERANGE || v > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  return negative ? 0u - static_cast<u32>(v) : static_cast<u32>(v);
}

// Why a count, exit code or address was refused.
enum number_check : u8 { NUMBER_OK, NUMBER_NEGATIVE, NUMBER_TOO_LARGE };

// A number that must fit `limit` as it is written, never saturated or
// wrapped into another: `base` 0 for counts and exit codes (decimal, "0x"
// hexadecimal or octal after a leading 0), 16 for addresses. Text that is
// not a number reads as 0.
number_check read_number(const char* s, int base, u32 limit, u32* out) {
  *out = 0;
  while (is_space(*s)) ++s;
  const bool negative = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  if (*s == '-' || *s == '+') return NUMBER_OK;  // a second sign is no number
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s, &end, base);
  if (end == s) return NUMBER_OK;
  if (negative && v != 0) return NUMBER_NEGATIVE;
  if (errno == ERANGE || v > limit) return NUMBER_TOO_LARGE;
  *out = static_cast<u32>(v);
  return NUMBER_OK;
}

// The reason line of a refused number, or null when it was accepted.
const char* count_refusal(number_check c) {
  if (c == NUMBER_NEGATIVE) return "a count cannot be negative";
  if (c == NUMBER_TOO_LARGE) return "count too large (at most 4294967295)";
  return nullptr;
}

// Values of the memory directives: always hexadecimal, with or without
// "0x"; anything else (a '$' prefix included) reads as 0. Only their low 8,
// 16 or 32 bits are used.
u32 parse_hex(const char* s) { return parse_u32(s, 16); }

void copy_path(char* dst, const char* src) { std::snprintf(dst, INPUT_SCRIPT_PATH_SIZE, "%s", src); }

int take_request(u32 kind, char* buffer, u32 size) {
  char* slot = input_script.pending[kind];
  if (slot[0] == '\0') return 0;
  if (buffer != nullptr && size != 0) std::snprintf(buffer, size, "%s", slot);
  slot[0] = '\0';
  return 1;
}

const char* op_name(u32 op) {
  for (const keyword_row& row : keyword_table)
    if (row.op == op) return row.name;
  return "?";
}

u32 request_kind(u32 op) {
  switch (op) {
    case INPUT_SCRIPT_SCREENSHOT: return INPUT_SCRIPT_REQ_SCREENSHOT;
    case INPUT_SCRIPT_SAVE_STATE: return INPUT_SCRIPT_REQ_SAVE_STATE;
    case INPUT_SCRIPT_LOAD_STATE: return INPUT_SCRIPT_REQ_LOAD_STATE;
    case INPUT_SCRIPT_DUMP_RAM: return INPUT_SCRIPT_REQ_DUMP_RAM;
    default: return INPUT_SCRIPT_REQ_DUMP_VRAM;
  }
}

// Sets (release_at != 0: a timed hold) or clears the bits of one player and
// their timed releases.
void set_release_frames(u32 player, u8 mask, u64 release_at) {
  for (u32 b = 0; b < 8; ++b)
    if (mask & (1u << b)) input_script.release_frame[player][b] = release_at;
}

[[noreturn]] void assertion_failed(const input_script_directive& d, u32 expected, u32 got, u64 frame) {
  char reason[160];
  if (d.op == INPUT_SCRIPT_ASSERT_RAM8)
    std::snprintf(reason, sizeof reason, "input_script line %d: ASSERT_RAM8 $%06X expected $%02X got $%02X",
                  static_cast<int>(d.line), d.subject, expected, got);
  else
    std::snprintf(reason, sizeof reason, "input_script line %d: ASSERT_RAM16 $%06X expected $%04X got $%04X",
                  static_cast<int>(d.line), d.subject, expected, got);
  crash_report_write(reason, &m68k_regs, d.subject, 0, frame);
  std::fflush(stderr);
  std::exit(3);
}

}  // namespace

int input_script_parse_button(const char* name, u8* mask) {
  if (name == nullptr) return 0;
  for (const button_row& row : button_table) {
    if (strcasecmp(name, row.name) == 0) {
      if (mask != nullptr) *mask = row.bit;
      return 1;
    }
  }
  return 0;
}

int input_script_parse_line(const char* text, u32 line) {
  if (text == nullptr) return 1;

  // Cut at the first '#', then trim both ends.
  u32 end = 0;
  while (text[end] != '\0' && text[end] != '#') ++end;
  u32 begin = 0;
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  if (begin == end) return 1;
  const char* body = text + begin;
  const u32 length = end - begin;

  if (input_script.count >= INPUT_SCRIPT_MAX_DIRECTIVES) {
    std::fprintf(stderr, "input_script: too many directives (>%d)\n", INPUT_SCRIPT_MAX_DIRECTIVES);
    return 0;
  }

  // Up to three words: the keyword and two arguments; further words are ignored.
  char keyword[KEYWORD_SIZE];
  char arg1[INPUT_SCRIPT_PATH_SIZE];
  char arg2[INPUT_SCRIPT_PATH_SIZE];
  u32 pos = 0;
  int words = 0;
  bool too_long = false;
  char* slots[3] = {keyword, arg1, arg2};
  const u32 sizes[3] = {KEYWORD_SIZE, INPUT_SCRIPT_PATH_SIZE, INPUT_SCRIPT_PATH_SIZE};
  for (int w = 0; w < 3; ++w) {
    int r = next_word(body, length, &pos, slots[w], sizes[w]);
    if (r == 0) break;
    if (r < 0) too_long = true;
    ++words;
  }
  bool ok = !too_long;
  const char* why = nullptr;  // a number's refusal, said after the parse error
  input_script_directive d{};
  d.line = line;
  const keyword_row* row = nullptr;
  if (ok) {
    if (strcasecmp(keyword, "PLAYER") == 0) {
      if (words == 2 && arg1[0] >= '1' && arg1[0] <= '6' && arg1[1] == '\0') {
        input_script.current_player = arg1[0] - '1';
        input_script.driven[input_script.current_player] = 1;
        return 1;
      }
      ok = false;
    } else {
      for (const keyword_row& k : keyword_table)
        if (strcasecmp(keyword, k.name) == 0) row = &k;
      ok = row != nullptr;
    }
  }

  if (ok) {
    const u32 player = static_cast<u32>(input_script.current_player);
    d.op = row->op;
    switch (row->shape) {
      case SHAPE_COUNT:
        ok = words >= 2;
        if (ok) why = count_refusal(read_number(arg1, 0, 0xFFFFFFFFu, &d.subject));
        break;
      case SHAPE_BUTTON:
        ok = words >= 2 && input_script_parse_button(arg1, &d.mask);
        d.subject = player;
        break;
      case SHAPE_OPT_BUTTON:
        d.subject = player;
        d.mask = 0xFF;
        if (words >= 2) ok = input_script_parse_button(arg1, &d.mask);
        break;
      case SHAPE_BUTTON_COUNT:
        ok = words >= 3 && input_script_parse_button(arg1, &d.mask);
        d.subject = player;
        if (ok) why = count_refusal(read_number(arg2, 0, 0xFFFFFFFFu, &d.operand));
        break;
      case SHAPE_ADDR_VALUE:
        ok = words >= 3;
        if (ok) {
          if (read_number(arg1, 16, 0xFFFFFFu, &d.subject) != NUMBER_OK) why = "address must fit 24 bits (0 to FFFFFF)";
          d.operand = parse_hex(arg2);
        }
        break;
      case SHAPE_PATH:
        ok = words >= 2;
        if (ok) copy_path(d.path, arg1);
        break;
      case SHAPE_OPT_PATH: copy_path(d.path, words >= 2 ? arg1 : "screenshot.png"); break;
      case SHAPE_OPT_CODE:
        if (words >= 2 && read_number(arg1, 0, 255, &d.subject) != NUMBER_OK) why = "exit code must be 0-255";
        break;
    }
    if (why != nullptr) ok = false;
    if (ok && (d.op == INPUT_SCRIPT_HOLD || d.op == INPUT_SCRIPT_PRESS)) input_script.driven[player] = 1;
  }

  if (!ok) {
    std::fprintf(stderr, "input_script: parse error at line %d: %.*s\n", static_cast<int>(line),
                 static_cast<int>(length), body);
    if (why != nullptr) std::fprintf(stderr, "input_script: line %d: %s\n", static_cast<int>(line), why);
    return 0;
  }
  input_script_directives[input_script.count++] = d;
  return 1;
}

int input_script_load(const char* path) {
  std::memset(&input_script, 0, sizeof input_script);
  input_script.current_player = 0;
  if (path == nullptr) return 0;

  // Only a regular file: a pipe or a device at the name is refused at once
  // instead of holding or flooding the start-up.
  u64 size = 0;
  std::FILE* fp = safe_file_open_regular(path, "r", &size);
  if (fp == nullptr) {
    std::fprintf(stderr, "input_script: cannot open '%s'\n", path);
    if (errno != ENOENT) std::fprintf(stderr, "input_script: '%s': %s\n", path, std::strerror(errno));
    return 0;
  }
  if (size > INPUT_SCRIPT_FILE_LIMIT) {
    std::fprintf(stderr, "input_script: '%s' is larger than %u bytes; not loaded\n", path,
                 unsigned(INPUT_SCRIPT_FILE_LIMIT));
    std::fclose(fp);
    return 0;
  }
  // One line is one line however long it is: a line past the reader's 255
  // characters is a parse error of its own number, never split into pieces
  // whose tails would run as directives. A CR right before the line feed is
  // part of the line end; one anywhere else is a parse error, since on a
  // terminal it hides what comes before it ("EXIT 42<CR># a comment" shows
  // as the comment).
  char piece[INPUT_SCRIPT_PIECE_CHARS + 2];
  u64 budget = INPUT_SCRIPT_FILE_LIMIT;
  u32 cut = 0;
  u32 line = 0;
  while (u64 taken = safe_file_read_line(fp, piece, sizeof piece, budget, &cut)) {
    budget -= taken;
    ++line;
    size_t length = std::strlen(piece);
    // The line's bytes, NULs included, without its line feed (a line that
    // reached the end of the file has none): a CR after a NUL hides as well.
    const bool line_feed = !std::feof(fp);
    size_t bytes = size_t(taken) - (line_feed ? 1 : 0);
    if (bytes > sizeof piece - 1) bytes = sizeof piece - 1;
    if (line_feed && bytes > 0 && piece[bytes - 1] == '\r') {
      piece[--bytes] = '\0';
      if (length > bytes) length = bytes;
    }
    if (cut || length > INPUT_SCRIPT_PIECE_CHARS) {
      std::fprintf(stderr, "input_script: parse error at line %d: line longer than %u characters\n",
                   static_cast<int>(line), unsigned(INPUT_SCRIPT_PIECE_CHARS));
      std::fclose(fp);
      return 0;
    }
    if (std::memchr(piece, '\r', bytes) != nullptr) {
      std::fprintf(stderr, "input_script: parse error at line %d: carriage return inside the line\n",
                   static_cast<int>(line));
      std::fclose(fp);
      return 0;
    }
    if (!input_script_parse_line(piece, line)) {
      std::fclose(fp);
      return 0;
    }
  }
  // A read error part-way, or a file that grew past the bound while it was
  // read, must not leave a truncated script running.
  const bool failed = std::ferror(fp) != 0 || (budget == 0 && std::fgetc(fp) != EOF);
  std::fclose(fp);
  if (failed) {
    std::fprintf(stderr, "input_script: cannot read '%s'\n", path);
    return 0;
  }
  input_script.active = 1;
  std::fprintf(stderr, "input_script: loaded %d directives from %s\n", input_script.count, path);
  return 1;
}

void input_script_step(u64 frame, u8 (*read8)(u32), u16 (*read16)(u32), void (*write8)(u32, u8),
                       void (*write16)(u32, u16), void (*write32)(u32, u32)) {
  input_script_state& s = input_script;
  if (!s.active) return;
  const unsigned long long f = frame;

  for (u32 b = 0; b < 8; ++b) {
    for (u32 p = 0; p < static_cast<u32>(INPUT_SCRIPT_PLAYERS); ++p) {
      u64& at = s.release_frame[p][b];
      if (at != 0 && at <= frame) {
        s.held[p] = static_cast<u8>(s.held[p] & ~(1u << b));
        at = 0;
      }
    }
  }
  if (frame < s.resume_frame) return;

  while (s.index >= 0 && s.index < s.count && s.index < INPUT_SCRIPT_MAX_DIRECTIVES) {
    const input_script_directive& d = input_script_directives[s.index];
    const u32 player = d.subject < static_cast<u32>(INPUT_SCRIPT_PLAYERS) ? d.subject : 0;
    switch (d.op) {
      case INPUT_SCRIPT_WAIT:
        ++s.index;
        s.resume_frame = frame + d.subject;
        if (frame < s.resume_frame) return;
        continue;
      case INPUT_SCRIPT_HOLD:
        s.held[player] |= d.mask;
        set_release_frames(player, d.mask, 0);
        break;
      case INPUT_SCRIPT_RELEASE:
        s.held[player] = static_cast<u8>(s.held[player] & ~d.mask);
        set_release_frames(player, d.mask, 0);
        break;
      case INPUT_SCRIPT_PRESS:
        if (d.operand > 0) {
          s.held[player] |= d.mask;
          set_release_frames(player, d.mask, frame + d.operand);
        } else {
          s.held[player] = static_cast<u8>(s.held[player] & ~d.mask);
          set_release_frames(player, d.mask, 0);
        }
        break;
      case INPUT_SCRIPT_ASSERT_RAM8:
      case INPUT_SCRIPT_ASSERT_RAM16:
      case INPUT_SCRIPT_WAIT_RAM8:
      case INPUT_SCRIPT_WAIT_RAM16: {
        const bool wide = d.op == INPUT_SCRIPT_ASSERT_RAM16 || d.op == INPUT_SCRIPT_WAIT_RAM16;
        const u32 expected = wide ? (d.operand & 0xFFFFu) : (d.operand & 0xFFu);
        u32 got = 0;
        if (wide) {
          if (read16 != nullptr) got = read16(d.subject);
        } else {
          if (read8 != nullptr) got = read8(d.subject);
        }
        if (got == expected) break;
        if (d.op == INPUT_SCRIPT_ASSERT_RAM8 || d.op == INPUT_SCRIPT_ASSERT_RAM16)
          assertion_failed(d, expected, got, frame);
        return;  // a wait: read again in the next step
      }
      case INPUT_SCRIPT_WRITE_RAM8:
        if (write8 != nullptr) write8(d.subject, static_cast<u8>(d.operand));
        std::fprintf(stderr, "[input_script] WRITE_RAM8 at frame %llu ($%06X=$%02X)\n", f, d.subject,
                     d.operand & 0xFFu);
        break;
      case INPUT_SCRIPT_WRITE_RAM16:
        if (write16 != nullptr) write16(d.subject, static_cast<u16>(d.operand));
        std::fprintf(stderr, "[input_script] WRITE_RAM16 at frame %llu ($%06X=$%04X)\n", f, d.subject,
                     d.operand & 0xFFFFu);
        break;
      case INPUT_SCRIPT_WRITE_RAM32:
        if (write32 != nullptr) write32(d.subject, d.operand);
        std::fprintf(stderr, "[input_script] WRITE_RAM32 at frame %llu ($%06X=$%08X)\n", f, d.subject, d.operand);
        break;
      case INPUT_SCRIPT_SCREENSHOT:
      case INPUT_SCRIPT_SAVE_STATE:
      case INPUT_SCRIPT_LOAD_STATE:
      case INPUT_SCRIPT_DUMP_RAM:
      case INPUT_SCRIPT_DUMP_VRAM:
        copy_path(s.pending[request_kind(d.op)], d.path);
        std::fprintf(stderr, "[input_script] %s requested at frame %llu (path=%s)\n", op_name(d.op), f,
                     s.pending[request_kind(d.op)]);
        break;
      case INPUT_SCRIPT_EXIT:
        // The largest code an i32 holds stands for every larger one; the
        // process keeps its low byte (255).
        s.exit_code = d.subject > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<i32>(d.subject);
        s.exit_flag = 1;
        std::fprintf(stderr, "[input_script] EXIT %d at frame %llu\n", s.exit_code, f);
        ++s.index;
        return;
      default: break;  // not produced by the parser; skipped
    }
    ++s.index;
  }
}

int input_script_take_save_state(char* buffer, u32 size) {
  return take_request(INPUT_SCRIPT_REQ_SAVE_STATE, buffer, size);
}
int input_script_take_load_state(char* buffer, u32 size) {
  return take_request(INPUT_SCRIPT_REQ_LOAD_STATE, buffer, size);
}
int input_script_take_dump_ram(char* buffer, u32 size) { return take_request(INPUT_SCRIPT_REQ_DUMP_RAM, buffer, size); }
int input_script_take_dump_vram(char* buffer, u32 size) {
  return take_request(INPUT_SCRIPT_REQ_DUMP_VRAM, buffer, size);
}
int input_script_take_screenshot(char* buffer, u32 size) {
  return take_request(INPUT_SCRIPT_REQ_SCREENSHOT, buffer, size);
}

int input_script_exit_requested() { return input_script.exit_flag ? 1 : 0; }
int input_script_exit_code() { return input_script.exit_code; }
int input_script_active() { return input_script.active ? 1 : 0; }

u8 input_script_held_buttons(i32 player) {
  if (!input_script.active || player < 0 || player >= INPUT_SCRIPT_PLAYERS) return 0;
  return input_script.held[player];
}

int input_script_drives_player(i32 player) {
  if (!input_script.active || player < 0 || player >= INPUT_SCRIPT_PLAYERS) return 0;
  return input_script.driven[player] ? 1 : 0;
}
