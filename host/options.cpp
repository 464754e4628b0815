// Option table, combination rules, debug.ini and the mode names.
#include "host/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Decimal integer read the lenient way: leading blanks and a sign allowed,
// reading stops at the first other character, no number reads as 0.
i64 read_int(const char* text) {
  if (text == nullptr) return 0;
  return std::strtoll(text, nullptr, 10);
}

u32 read_u32(const char* text) { return u32(u64(read_int(text))); }

double read_double(const char* text) {
  if (text == nullptr) return 0.0;
  return std::strtod(text, nullptr);
}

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

int starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

void copy_trimmed(char* out, u32 size, const char* begin, const char* end) {
  u32 n = u32(end - begin);
  if (n > size - 1) n = size - 1;
  std::memcpy(out, begin, n);
  out[n] = '\0';
}

int is_blank(char c) { return c == ' ' || c == '\t'; }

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
    out->port = i32(read_int(value));
  } else if (std::strcmp(key, "target_fps") == 0) {
    out->target_fps = read_double(value);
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
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const int has_value = i + 1 < argc;
    const char* v = has_value ? argv[i + 1] : nullptr;
    if (std::strcmp(a, "--max-frames") == 0 && has_value) {
      out->frame_limit = read_u32(v);
      ++i;
    } else if (std::strcmp(a, "--runtime-uncapped") == 0) {
      out->runtime_uncapped = 1;
    } else if (std::strcmp(a, "--measure-runtime") == 0) {
      if (!has_value) return option_error("--measure-runtime requires a positive frame count\n");
      if (!read_measure_count(v, &out->measure_frames))
        return option_error("--measure-runtime requires 1..1000000 frames\n");
      ++i;
    } else if (std::strcmp(a, "--benchmark") == 0) {
      // A value that reads as 0 or below is refused: a negative count would
      // otherwise wrap to billions of frames.
      const i64 n = has_value ? read_int(v) : 0;
      if (n <= 0) return option_error("--benchmark requires a positive frame count\n");
      out->benchmark_frames = u32(u64(n));
      ++i;
    } else if (std::strcmp(a, "--framelog") == 0 && has_value) {
      out->framelog_path = v;
      ++i;
    } else if (std::strcmp(a, "--turbo") == 0) {
      out->turbo = 1;
    } else if (std::strcmp(a, "--launcher") == 0 || std::strcmp(a, "--no-launcher") == 0) {
      // Accepted for compatibility; there is no launcher.
    } else if (std::strcmp(a, "--port") == 0 && has_value) {
      out->port = i32(read_int(v));
      ++i;
    } else if (std::strcmp(a, "--target-fps") == 0 && has_value) {
      out->target_fps = read_double(v);
      ++i;
    } else if (std::strcmp(a, "--snd-dump-frame") == 0 && has_value) {
      out->snd_dump_frame = read_u32(v);
      ++i;
    } else if (std::strcmp(a, "--snd-dump-vint") == 0 && has_value) {
      out->snd_dump_vint = read_u32(v);
      ++i;
    } else if (std::strcmp(a, "--psg-vol-div") == 0 && has_value) {
      out->psg_vol_div_given = 1;
      out->psg_vol_div = i32(read_int(v));
      if (actions != nullptr && actions->set_psg_divisor != nullptr) actions->set_psg_divisor(out->psg_vol_div);
      std::fprintf(stderr, "[audio] PSG vol div = %d\n", out->psg_vol_div);
      ++i;
    } else if (std::strcmp(a, "--script-start") == 0 && has_value) {
      out->script_start_given = 1;
      out->script_start_frame = read_u32(v);
      ++i;
    } else if (std::strcmp(a, "--script-right") == 0 && has_value) {
      out->script_right_given = 1;
      out->script_right_frame = read_u32(v);
      ++i;
    } else if (std::strcmp(a, "--mem-write-log") == 0 && has_value) {
      out->mem_write_log_spec = v;
      ++i;
    } else if (std::strcmp(a, "--wav") == 0 && has_value) {
      out->wav_path = v;
      ++i;
    } else if (std::strcmp(a, "--pacing") == 0 && has_value) {
      out->pacing_name = v;
      ++i;
    } else if (starts_with(a, "--pacing=")) {
      out->pacing_name = a + 9;
    } else if (std::strcmp(a, "--interlace-display") == 0 && has_value) {
      out->interlace_name = v;
      ++i;
    } else if (starts_with(a, "--interlace-display=")) {
      out->interlace_name = a + 20;
    } else if (std::strcmp(a, "--hash-frames") == 0 && has_value) {
      out->hash_frames = read_u32(v);
      ++i;
    } else if (std::strcmp(a, "--hash-on-mode") == 0) {
      out->hash_on_mode = 1;
    } else if (std::strcmp(a, "--input-script") == 0 && has_value) {
      out->input_script_path = v;
      ++i;
    } else if (std::strcmp(a, "--exec-coverage-out") == 0 && has_value) {
      out->exec_coverage_path = v;
      ++i;
    } else if (std::strcmp(a, "--yield-log") == 0) {
      out->yield_log = 1;
    } else if (std::strcmp(a, "--fresh-evidence") == 0) {
      out->fresh_evidence = 1;
      if (actions != nullptr && actions->request_fresh_evidence != nullptr) actions->request_fresh_evidence();
    } else if (starts_with(a, "--audio-backend")) {
      std::fputs("[audio] --audio-backend is obsolete (one backend)\n", stderr);
    } else if (std::strcmp(a, "--widescreen") == 0) {
      if (!has_value || actions == nullptr || actions->widescreen_accepts == nullptr ||
          !actions->widescreen_accepts(v))
        return option_error("--widescreen requires off, fit, stage, or W:H and a custom renderer\n");
      out->widescreen_mode = v;
      ++i;
    } else if (a[0] == '-') {
      // Unknown options (and value options given last) are ignored.
    } else {
      out->rom_path = a;
    }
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
  std::FILE* f = path != nullptr ? std::fopen(path, "r") : nullptr;
  if (f == nullptr) return;
  out->present = 1;
  // Lines are taken 255 characters at a time; a longer line continues as
  // another piece, as the reader of the file always did.
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) debug_ini_line(out, line, line + std::strlen(line));
  std::fclose(f);
}

u32 options_resolve_interlace(const char* name, const char* ini, u32 current) {
  const char* chosen = name;
  if (chosen == nullptr && ini != nullptr && ini[0] != '\0') chosen = ini;
  u32 mode = current;
  if (chosen != nullptr && chosen[0] != '\0') {
    if (std::strcmp(chosen, "tv") == 0 || std::strcmp(chosen, "original") == 0 ||
        std::strcmp(chosen, "squash") == 0) {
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
