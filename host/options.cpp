// Option table, combination rules, debug.ini and the mode names.
#include "host/options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "platform/safe_file.h"

namespace {

// Decimal integer read the lenient way: leading blanks and a sign allowed,
// reading stops at the first other character, no number reads as 0.
i64 read_int(const char* text) {
  if (text == nullptr) return 0;
  return std::strtoll(text, nullptr, 10);
}

u32 read_u32(const char* text) { return u32(u64(read_int(text))); }

// --measure-runtime's value: only digits, 1..1000000.
int read_measure_count(const char* text, u32* out) {
  if (text == nullptr || text[0] == '\0') return 0;
  u64 v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + u64(*p - '0');
    if (v > 1000000) return 0;
  }
  if (v < 1) return 0;
  *out = u32(v);
  return 1;
}

int option_error(const char* message) {
  std::fputs(message, stderr);
  return 2;
}

// A decimal integer written whole (an optional '-', then digits only) within
// [min, max]. 1 with *out set.
int read_strict_int(const char* text, i64 min, i64 max, i64* out) {
  if (text == nullptr) return 0;
  const char* p = text;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (*p == '\0') return 0;
  i64 v = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + (*p - '0');
    if (v > max + 1) return 0;  // far enough to be out of range, never overflowing
  }
  if (negative) v = -v;
  if (v < min || v > max) return 0;
  *out = v;
  return 1;
}

// A finite decimal number written whole.
int read_strict_real(const char* text, double* out) {
  if (text == nullptr || text[0] == '\0') return 0;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v)) return 0;
  *out = v;
  return 1;
}

// ---- Numbers on the command line ---------------------------------------------
//
// An option's number is read without refusing anything: reading stops at the
// first character that does not belong to the number and text that does not
// start with one reads as 0. What was read is reported, so that a typo does
// not go unseen.

enum number_read : u8 {
  NUMBER_WHOLE,    // the whole text is the number
  NUMBER_PART,     // a number followed by other text, which is ignored
  NUMBER_TEXT,     // no number at the start: 0
  NUMBER_OUTSIDE,  // a number too large for any field (it is outside every range)
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer: blanks, an optional sign, digits.
number_read read_lenient_int(const char* text, i64* out) {
  *out = 0;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text) return NUMBER_TEXT;
  if (errno == ERANGE) return NUMBER_OUTSIDE;
  *out = v;
  return *end == '\0' ? NUMBER_WHOLE : NUMBER_PART;
}

// A decimal number: blanks, an optional sign, digits with an optional
// fraction, an optional exponent. Nothing else counts as a number (no
// "inf", "nan" or hexadecimal).
number_read read_lenient_real(const char* text, double* out) {
  *out = 0.0;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const char* start = p;
  if (*p == '+' || *p == '-') ++p;
  const char* digits = p;
  while (is_digit(*p)) ++p;
  bool any = p > digits;
  if (*p == '.') {
    const char* fraction = ++p;
    while (is_digit(*p)) ++p;
    any = any || p > fraction;
  }
  if (!any) return NUMBER_TEXT;
  if (*p == 'e' || *p == 'E') {
    const char* q = p + 1;
    if (*q == '+' || *q == '-') ++q;
    if (is_digit(*q)) {
      while (is_digit(*q)) ++q;
      p = q;
    }
  }
  char number[64];
  const size_t n = size_t(p - start);
  if (n >= sizeof number) return NUMBER_OUTSIDE;
  std::memcpy(number, start, n);
  number[n] = '\0';
  const double v = std::strtod(number, nullptr);
  if (!std::isfinite(v)) return NUMBER_OUTSIDE;
  *out = v;
  return *p == '\0' ? NUMBER_WHOLE : NUMBER_PART;
}

// The line of a number read in part or as 0 from text; nothing for a whole
// one.
template <typename T> void report_read(const char* option, const char* value, number_read how, T read) {
  if (how == NUMBER_PART) {
    std::fprintf(stderr, "%s '%s' read as ", option, value);
    if constexpr (std::is_floating_point_v<T>) std::fprintf(stderr, "%g", read);
    else std::fprintf(stderr, "%lld", static_cast<long long>(read));
    std::fputs(" (the text after the number ignored)\n", stderr);
  } else if (how == NUMBER_TEXT) {
    std::fprintf(stderr, "%s '%s' read as 0 (not a number)\n", option, value);
  }
}

void report_outside(const char* option, const char* value, long long min, long long max) {
  std::fprintf(stderr, "%s '%s' ignored (not from %lld to %lld)\n", option, value, min, max);
}

// ---- The option table ------------------------------------------------------------

enum option_kind : u8 {
  OPTION_FLAG,             // sets `count` to 1
  OPTION_COUNT,            // a number within [min, max] into `count`
  OPTION_INT,              // a number within [min, max] into `integer`
  OPTION_REAL,             // a finite number within [min, max] into `real`, or 0: not given
  OPTION_TEXT,             // the value as it is into `text`
  OPTION_SPECIAL,          // `special` reads the value (null when it is missing)
  OPTION_OBSOLETE_PREFIX,  // the name alone or name=anything: accepted, `special` speaks
};

struct option_row {
  const char* name;
  const char* value;  // the value's name in the help, null for an option without one
  option_kind kind;
  u32 run_options::*count;
  i32 run_options::*integer;
  double run_options::*real;
  const char* run_options::*text;
  i64 min, max;
  u8 equals_form;  // also written name=VALUE
  // OPTION_SPECIAL's reader, else what the option does at once after its
  // value is stored (may be null). 0, or 2 after printing the option error.
  int (*special)(run_options* o, const char* value, const options_actions* actions);
  const char* help;
};

int set_benchmark(run_options* o, const char* value, const options_actions*) {
  // A missing value or one that reads as 0 is refused, and so is a negative
  // count, which would otherwise wrap to billions of frames.
  i64 n = 0;
  const number_read how = value != nullptr ? read_lenient_int(value, &n) : NUMBER_TEXT;
  if (value == nullptr || how == NUMBER_TEXT || how == NUMBER_OUTSIDE || n < 1 || n > 0xFFFFFFFFll)
    return option_error("--benchmark requires a positive frame count\n");
  report_read("--benchmark", value, how, n);
  o->benchmark_frames = u32(n);
  return 0;
}

int set_measure(run_options* o, const char* value, const options_actions*) {
  if (value == nullptr) return option_error("--measure-runtime requires a positive frame count\n");
  if (!read_measure_count(value, &o->measure_frames))
    return option_error("--measure-runtime requires 1..1000000 frames\n");
  return 0;
}

int set_widescreen(run_options* o, const char* value, const options_actions* actions) {
  if (value == nullptr || actions == nullptr || actions->widescreen_accepts == nullptr ||
      !actions->widescreen_accepts(value))
    return option_error("--widescreen requires off, fit, stage, or W:H and a custom renderer\n");
  o->widescreen_mode = value;
  return 0;
}

int after_psg_divisor(run_options* o, const char*, const options_actions* actions) {
  o->psg_vol_div_given = 1;
  if (actions != nullptr && actions->set_psg_divisor != nullptr) actions->set_psg_divisor(o->psg_vol_div);
  std::fprintf(stderr, "[audio] PSG vol div = %d\n", o->psg_vol_div);
  return 0;
}

int after_script_start(run_options* o, const char*, const options_actions*) {
  o->script_start_given = 1;
  return 0;
}

int after_script_right(run_options* o, const char*, const options_actions*) {
  o->script_right_given = 1;
  return 0;
}

int after_fresh_evidence(run_options*, const char*, const options_actions* actions) {
  if (actions != nullptr && actions->request_fresh_evidence != nullptr) actions->request_fresh_evidence();
  return 0;
}

int audio_backend_obsolete(run_options*, const char*, const options_actions*) {
  std::fputs("[audio] --audio-backend is obsolete (one backend)\n", stderr);
  return 0;
}

constexpr i64 U32_MAX = 0xFFFFFFFFll;

option_row flag(const char* name, u32 run_options::*field, const char* help,
                int (*after)(run_options*, const char*, const options_actions*) = nullptr) {
  return {name, nullptr, OPTION_FLAG, field, nullptr, nullptr, nullptr, 0, 0, 0, after, help};
}
option_row count(const char* name, u32 run_options::*field, const char* help,
                 int (*after)(run_options*, const char*, const options_actions*) = nullptr) {
  return {name, "N", OPTION_COUNT, field, nullptr, nullptr, nullptr, 0, U32_MAX, 0, after, help};
}
option_row text(const char* name, const char* value, const char* run_options::*field, const char* help,
                u8 equals_form = 0) {
  return {name, value, OPTION_TEXT, nullptr, nullptr, nullptr, field, 0, 0, equals_form, nullptr, help};
}
option_row special(const char* name, const char* value, option_kind kind,
                   int (*reader)(run_options*, const char*, const options_actions*), const char* help) {
  return {name, value, kind, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, reader, help};
}
option_row integer(const char* name, i32 run_options::*field, i64 min, i64 max, const char* help,
                   int (*after)(run_options*, const char*, const options_actions*) = nullptr) {
  return {name, "N", OPTION_INT, nullptr, field, nullptr, nullptr, min, max, 0, after, help};
}

// Every option, in the order --help lists them.
const option_row option_table[] = {
    count("--max-frames", &run_options::frame_limit, "stop after N emulated frames (0: no limit)"),
    special("--benchmark", "N", OPTION_SPECIAL, set_benchmark,
            "N frames unpaced in a hidden window without sound, then the benchmark line"),
    special("--measure-runtime", "N", OPTION_SPECIAL, set_measure,
            "N paced frames (1..1000000) with sound, then the benchmark line"),
    flag("--runtime-uncapped", &run_options::runtime_uncapped, "with --measure-runtime: no vsync, no pacer"),
    flag("--turbo", &run_options::turbo, "fast-forward the whole run"),
    {"--target-fps", "F", OPTION_REAL, nullptr, nullptr, &run_options::target_fps, nullptr, OPTIONS_FPS_MIN,
     OPTIONS_FPS_MAX, 0, nullptr, "frames per second, 1 to 1000 (0 or below, or none: 59.94)"},
    text("--pacing", "MODE", &run_options::pacing_name, "fiber (default) or accurate; also --pacing=MODE", 1),
    text("--interlace-display", "MODE", &run_options::interlace_name,
         "tv (default) or raw; also --interlace-display=MODE", 1),
    special("--widescreen", "MODE", OPTION_SPECIAL, set_widescreen,
            "mode of the game adapter's own renderer (this game has none)"),
    text("--framelog", "FILE", &run_options::framelog_path, "write one line per frame to FILE"),
    count("--hash-frames", &run_options::hash_frames, "an [FBHASH] line every N frames (0: none)"),
    flag("--hash-on-mode", &run_options::hash_on_mode, "a [MODEHASH] line at every game-mode change"),
    count("--snd-dump-frame", &run_options::snd_dump_frame, "ask for the sound-trace dumps at frame N"),
    count("--snd-dump-vint", &run_options::snd_dump_vint, "ask for the chip trace at game frame count N"),
    text("--mem-write-log", "SPEC", &run_options::mem_write_log_spec,
         "log writes to the ranges lo-hi,addr,... (at most 32); ...@N: for N frames"),
    flag("--yield-log", &run_options::yield_log, "write the yield log (yield_log_native.log)"),
    text("--exec-coverage-out", "FILE", &run_options::exec_coverage_path,
         "write the executed 68000 addresses to FILE at exit"),
    text("--wav", "FILE", &run_options::wav_path, "capture the sound into FILE"),
    integer("--psg-vol-div", &run_options::psg_vol_div, 1, 64, "PSG volume divisor (1..64)", after_psg_divisor),
    text("--input-script", "FILE", &run_options::input_script_path, "drive the pads from the script FILE"),
    count("--script-start", &run_options::script_start_frame, "press Start at frame N, then A at N+700, +750, +800",
          after_script_start),
    count("--script-right", &run_options::script_right_frame, "hold Right from frame N on", after_script_right),
    integer("--port", &run_options::port, 0, 65535, "debug server port (default 4490; it runs with a debug.ini)"),
    flag("--fresh-evidence", &run_options::fresh_evidence, "move earlier evidence entries aside, start anew",
         after_fresh_evidence),
    special("--launcher", nullptr, OPTION_SPECIAL, nullptr, "accepted, no effect"),
    special("--no-launcher", nullptr, OPTION_SPECIAL, nullptr, "accepted, no effect"),
    special("--audio-backend", "NAME", OPTION_OBSOLETE_PREFIX, audio_backend_obsolete,
            "accepted, no effect (there is one sound backend)"),
    flag("--help", &run_options::help, "this list"),
};

// The row of argument `a`; for name=VALUE forms *inline_value points at VALUE.
const option_row* find_option(const char* a, const char** inline_value) {
  *inline_value = nullptr;
  for (const option_row& row : option_table) {
    const size_t n = std::strlen(row.name);
    if (std::strncmp(a, row.name, n) != 0) continue;
    if (a[n] == '\0') return &row;
    if (a[n] == '=' && (row.equals_form || row.kind == OPTION_OBSOLETE_PREFIX)) {
      *inline_value = a + n + 1;
      return &row;
    }
  }
  return nullptr;
}

// A finite decimal number written whole within [min, max].
int read_real_in(const char* text, double min, double max, double* out) {
  double v = 0.0;
  if (!read_strict_real(text, &v) || !(v >= min && v <= max)) return 0;
  *out = v;
  return 1;
}

// Reads a number option's value into its field. A number outside the
// option's range is ignored (the field keeps what it had): 0, or 1 when the
// value was taken.
int take_number(const option_row* row, run_options* o, const char* value) {
  if (row->kind == OPTION_REAL) {
    double v = 0.0;
    const number_read how = read_lenient_real(value, &v);
    // Used only when above 0: 0 and below are the rate not given.
    if (how != NUMBER_OUTSIDE && v <= 0.0) {
      report_read(row->name, value, how, v);
      o->*row->real = 0.0;
      return 1;
    }
    if (how == NUMBER_OUTSIDE || v < double(row->min) || v > double(row->max)) {
      report_outside(row->name, value, row->min, row->max);
      return 0;
    }
    report_read(row->name, value, how, v);
    o->*row->real = v;
    return 1;
  }
  i64 n = 0;
  const number_read how = read_lenient_int(value, &n);
  if (how == NUMBER_OUTSIDE || n < row->min || n > row->max) {
    report_outside(row->name, value, row->min, row->max);
    return 0;
  }
  report_read(row->name, value, how, n);
  if (row->kind == OPTION_COUNT) o->*row->count = u32(n);
  else o->*row->integer = i32(n);
  return 1;
}

int apply_option(const option_row* row, run_options* o, const char* value, const options_actions* actions) {
  switch (row->kind) {
    case OPTION_FLAG: o->*row->count = 1; break;
    case OPTION_COUNT:
    case OPTION_INT:
    case OPTION_REAL:
      if (!take_number(row, o, value)) return 0;
      break;
    case OPTION_TEXT: o->*row->text = value; break;
    case OPTION_SPECIAL:
    case OPTION_OBSOLETE_PREFIX: break;
  }
  return row->special != nullptr ? row->special(o, value, actions) : 0;
}

void copy_trimmed(char* out, u32 size, const char* begin, const char* end) {
  u32 n = u32(end - begin);
  if (n > size - 1) n = size - 1;
  std::memcpy(out, begin, n);
  out[n] = '\0';
}

int is_blank(char c) { return c == ' ' || c == '\t'; }

// The value of a numeric key that breaks its rule: one line naming the key,
// and the key stays as it was (not given).
void debug_ini_bad_value(const char* key, const char* value, const char* rule) {
  std::fprintf(stderr, "[config] debug.ini %s = '%s' is not %s; the default stays\n", key, value, rule);
}

void debug_ini_line(debug_ini* out, const char* line, const char* line_end) {
  const char* eq = static_cast<const char*>(std::memchr(line, '=', size_t(line_end - line)));
  if (eq == nullptr) return;
  const char* kb = line;
  const char* ke = eq;
  while (kb < ke && is_blank(*kb)) ++kb;
  while (ke > kb && is_blank(ke[-1])) --ke;
  const char* vb = eq + 1;
  const char* ve = line_end;
  while (vb < ve && is_blank(*vb)) ++vb;
  while (ve > vb && (is_blank(ve[-1]) || ve[-1] == '\r' || ve[-1] == '\n')) --ve;
  char key[64];
  char value[256];
  copy_trimmed(key, sizeof key, kb, ke);
  copy_trimmed(value, sizeof value, vb, ve);
  if (std::strcmp(key, "port") == 0) {
    // 0 counts as not given; a number that does not fit is never wrapped.
    i64 port = 0;
    if (read_strict_int(value, 0, 65535, &port)) out->port = i32(port);
    else debug_ini_bad_value(key, value, "a port from 0 to 65535");
  } else if (std::strcmp(key, "target_fps") == 0) {
    if (!read_real_in(value, OPTIONS_FPS_MIN, OPTIONS_FPS_MAX, &out->target_fps))
      debug_ini_bad_value(key, value, "a frame rate from 1 to 1000");
  } else if (std::strcmp(key, "pacing") == 0) {
    copy_trimmed(out->pacing, sizeof out->pacing, value, value + std::strlen(value));
  } else if (std::strcmp(key, "interlace_display") == 0) {
    copy_trimmed(out->interlace_display, sizeof out->interlace_display, value, value + std::strlen(value));
  }
}

}  // namespace

int options_env_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

int options_parse(run_options* out, int argc, char** argv, const options_actions* actions) {
  std::memset(out, 0, sizeof *out);
  out->yield_log = u32(options_env_on("GENESIS_YIELD_LOG"));
  // --help anywhere lists the options and nothing else happens.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      out->help = 1;
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      out->rom_path = a;  // the last one counts
      continue;
    }
    const char* inline_value = nullptr;
    const option_row* row = find_option(a, &inline_value);
    if (row == nullptr) {
      std::fprintf(stderr, "unknown option %s ignored (--help lists the options)\n", a);
      continue;
    }
    const char* value = inline_value;
    if (row->value != nullptr && value == nullptr && row->kind != OPTION_OBSOLETE_PREFIX) {
      if (i + 1 < argc) {
        value = argv[++i];
      } else if (row->kind != OPTION_SPECIAL) {
        // Standing last, it is an argument like any unknown one.
        std::fprintf(stderr, "%s at the end has no value; ignored\n", row->name);
        continue;
      }
    }
    const int rc = apply_option(row, out, value, actions);
    if (rc != 0) return rc;
  }
  if (out->runtime_uncapped && out->measure_frames == 0)
    return option_error("--runtime-uncapped requires --measure-runtime\n");
  if (out->measure_frames != 0) {
    if (out->benchmark_frames != 0 || out->turbo != 0 || out->frame_limit != 0)
      return option_error("--measure-runtime cannot combine with --benchmark, --turbo or --max-frames\n");
    out->frame_limit = out->measure_frames;
  } else if (out->benchmark_frames != 0) {
    out->frame_limit = out->benchmark_frames;
    out->turbo = 1;
  }
  return 0;
}

void options_print_help(std::FILE* stream, const char* program) {
  std::fprintf(stream, "Usage: %s [options] <rom.bin>\n", program);
  for (const option_row& row : option_table) {
    char left[40];
    if (row.kind == OPTION_OBSOLETE_PREFIX) std::snprintf(left, sizeof left, "%s=%s", row.name, row.value);
    else
      std::snprintf(left, sizeof left, "%s%s%s", row.name, row.value != nullptr ? " " : "",
                    row.value != nullptr ? row.value : "");
    std::fprintf(stream, "  %-26s %s\n", left, row.help);
  }
}

void debug_ini_parse_text(debug_ini* out, const char* text) {
  const char* p = text;
  while (*p != '\0') {
    const char* end = std::strchr(p, '\n');
    if (end == nullptr) end = p + std::strlen(p);
    debug_ini_line(out, p, end);
    p = *end == '\n' ? end + 1 : end;
  }
}

void debug_ini_read(debug_ini* out, const char* path) {
  std::memset(out, 0, sizeof *out);
  if (path == nullptr) return;
  // Only a regular file counts: a pipe or a device at the name is refused at
  // once (and turns no server on) instead of holding the start-up.
  u64 size = 0;
  std::FILE* f = safe_file_open_regular(path, "r", &size);
  if (f == nullptr) {
    if (errno != ENOENT)
      std::fprintf(stderr, "[config] %s is not a readable file (%s); no debug server\n", path, std::strerror(errno));
    return;
  }
  out->present = 1;
  if (size > DEBUG_INI_LIMIT)
    std::fprintf(stderr, "[config] %s is larger than %u bytes; reading stops there\n", path, unsigned(DEBUG_INI_LIMIT));
  // A line longer than the reader's 255 characters is one line all the same:
  // skipped whole, so that its tail can never set a key.
  char line[DEBUG_INI_LINE_CHARS + 1];
  u64 budget = DEBUG_INI_LIMIT - safe_file_skip_bom(f);
  u32 cut = 0;
  u32 number = 0;
  while (u64 taken = safe_file_read_line(f, line, sizeof line, budget, &cut)) {
    budget -= taken;
    ++number;
    if (cut) {
      std::fprintf(stderr, "[config] debug.ini line %u is longer than %u characters; skipped\n", number,
                   unsigned(DEBUG_INI_LINE_CHARS));
      continue;
    }
    debug_ini_line(out, line, line + std::strlen(line));
  }
  std::fclose(f);
}

u32 options_resolve_interlace(const char* name, const char* ini, u32 current) {
  const char* chosen = name;
  if (chosen == nullptr && ini != nullptr && ini[0] != '\0') chosen = ini;
  u32 mode = current;
  if (chosen != nullptr && chosen[0] != '\0') {
    if (std::strcmp(chosen, "tv") == 0 || std::strcmp(chosen, "original") == 0 || std::strcmp(chosen, "squash") == 0) {
      mode = 0;
    } else if (std::strcmp(chosen, "raw") == 0 || std::strcmp(chosen, "full") == 0 ||
               std::strcmp(chosen, "expanded") == 0) {
      mode = 1;
    } else {
      std::fprintf(stderr, "[display] unknown interlace_display=%s (use tv|raw); using tv\n", chosen);
      mode = 0;
    }
  }
  std::fprintf(stderr, "[display] interlace_display=%s\n", mode ? "raw" : "tv");
  return mode;
}

u32 options_resolve_pacing(const char* name, const char* ini, u32 current) {
  const char* chosen = name;
  if (chosen == nullptr && ini != nullptr && ini[0] != '\0') chosen = ini;
  u32 mode = current;
  if (chosen != nullptr) {
    if (std::strcmp(chosen, "accurate") == 0) {
      mode = 1;
    } else if (std::strcmp(chosen, "fiber") == 0) {
      mode = 0;
    } else {
      std::fprintf(stderr, "[pacing] unknown mode '%s' \xE2\x80\x94 using compiled default\n", chosen);
    }
  }
  std::fprintf(stderr, "[pacing] mode=%s\n", mode ? "accurate" : "fiber");
  return mode;
}

double options_resolve_fps(double option, double ini) {
  if (option > 0.0) return option;
  if (ini > 0.0) return ini;
  return 60000.0 / 1001.0;
}

i32 options_resolve_port(i32 option, i32 ini) {
  if (option != 0) return option;
  if (ini != 0) return ini;
  return 4490;
}

u32 options_parse_mem_spec(const char* spec, u32* lows, u32* highs, u32 max_ranges, u32* frame_limit) {
  // Read in place: 32 ranges of full 24-bit bounds are far longer than any
  // fixed copy would be.
  if (spec == nullptr) spec = "";
  *frame_limit = 0;
  const char* at = std::strchr(spec, '@');
  const char* stop = at != nullptr ? at : spec + std::strlen(spec);
  if (at != nullptr) *frame_limit = read_u32(at + 1);
  u32 count = 0;
  const char* p = spec;
  while (p < stop && count < max_ranges) {
    const char* comma = static_cast<const char*>(std::memchr(p, ',', size_t(stop - p)));
    const char* end = comma != nullptr ? comma : stop;
    if (end > p) {
      // Neither ',' nor '@' can be part of a number, so strtoul stops at the
      // end of the range even though the text goes on.
      const u32 lo = u32(std::strtoul(p, nullptr, 0));
      u32 hi = lo;
      const char* dash = static_cast<const char*>(std::memchr(p, '-', size_t(end - p)));
      if (dash != nullptr) hi = u32(std::strtoul(dash + 1, nullptr, 0));
      lows[count] = lo;
      highs[count] = hi;
      ++count;
    }
    if (comma == nullptr) break;
    p = comma + 1;
  }
  return count;
}
