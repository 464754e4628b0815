// The command line and debug.ini of the front end: the option table read into
// a run_options record, the combination rules checked after the scan, the
// --help list made from the same table, the debug.ini keys, and the small text
// rules that turn option values into modes (display, pacing) and
// memory-write-log ranges.
#pragma once
#include <cstdio>

#include "base/types.h"

constexpr u32 OPTIONS_TEXT = 512;
// The frame rates --target-fps and debug.ini's target_fps take.
constexpr i64 OPTIONS_FPS_MIN = 1;
constexpr i64 OPTIONS_FPS_MAX = 1000;

struct run_options {
  u32 frame_limit;
  u32 turbo;
  u32 benchmark_frames;
  u32 measure_frames;
  u32 runtime_uncapped;
  u32 snd_dump_frame;
  u32 snd_dump_vint;
  i32 port;
  double target_fps;  // 0: not given (--target-fps 0 too)
  const char* framelog_path;
  const char* mem_write_log_spec;
  const char* wav_path;
  const char* pacing_name;
  const char* interlace_name;
  u32 hash_frames;
  u32 hash_on_mode;
  const char* input_script_path;
  const char* exec_coverage_path;
  u32 yield_log;
  const char* widescreen_mode;
  const char* rom_path;
  // Options with an immediate effect, kept so that tests can see them.
  u32 psg_vol_div_given;
  i32 psg_vol_div;
  u32 script_start_given;
  u32 script_start_frame;
  u32 script_right_given;
  u32 script_right_frame;
  u32 fresh_evidence;
  u32 help;  // --help: list the options and end
};

// What the option scan does at once for the options whose effect is not a
// field: the PSG divisor, the fresh-evidence request and the widescreen mode
// check of the adapter's custom renderer. Null members are skipped (the
// widescreen check then refuses every mode).
struct options_actions {
  void (*set_psg_divisor)(i32 divisor);
  void (*request_fresh_evidence)();
  int (*widescreen_accepts)(const char* mode);  // 1 when the renderer takes the mode
};

// Fills `out` from argv[1..argc-1] (argv strings must outlive `out`) and
// applies the combination rules. An option that takes a value takes the next
// argument; standing last, it is ignored like an unknown argument starting
// with '-'. Numbers are read up to the first character that does not belong
// to them, text alone reading as 0; a number outside its option's range is
// ignored. Each of these prints one line on stderr naming the argument and
// what was done with it, and start-up goes on. Returns 0 when start-up may go
// on (or, with `help` set, when --help was given: nothing else is read then),
// or 2 after printing the option error of --benchmark, --measure-runtime,
// --widescreen or a combination rule.
int options_parse(run_options* out, int argc, char** argv, const options_actions* actions);
// The usage line and every option with its value and what it does, one line each.
void options_print_help(std::FILE* stream, const char* program);

// 1 when the on/off environment variable counts as on: set, not empty and not
// beginning with '0'.
int options_env_on(const char* name);

// debug.ini: "key = value" lines; the four keys the front end reads.
struct debug_ini {
  u32 present;  // the file opened
  i32 port;
  double target_fps;
  char pacing[32];
  char interlace_display[32];
};
// debug.ini is read up to DEBUG_INI_LIMIT bytes, in lines of at most
// DEBUG_INI_LINE_CHARS characters (a longer line is skipped with a line).
constexpr u64 DEBUG_INI_LIMIT = 64u << 10;
constexpr u32 DEBUG_INI_LINE_CHARS = 255;
// Reads the file at path; a missing file leaves everything empty and present
// 0, and so does a name that is no regular file (with a line). A port
// outside 0..65535 or a frame rate outside 1..1000 is refused with a line
// naming the key and leaves it not given.
void debug_ini_read(debug_ini* out, const char* path);
// The same rules over text already in memory (one line per '\n').
void debug_ini_parse_text(debug_ini* out, const char* text);

// Display mode: 0 tv, 1 raw. `name` is the option's value (null when the
// option was not given), `ini` debug.ini's value. `current` is kept for an
// empty option value. Prints the "[display]" lines.
u32 options_resolve_interlace(const char* name, const char* ini, u32 current);
// Pacing: 0 fiber, 1 accurate. Prints the "[pacing]" lines.
u32 options_resolve_pacing(const char* name, const char* ini, u32 current);
// Frame rate: option above 0, else debug.ini's above 0, else 60000/1001.
double options_resolve_fps(double option, double ini);
// Port: option when not 0, else debug.ini's when not 0, else 4490.
i32 options_resolve_port(i32 option, i32 ini);

// The memory-write-log spec "lo-hi,addr,...@frames": at most 32 ranges
// (numbers with automatic base), the frame limit after '@' (0 without).
// Returns the number of ranges.
u32 options_parse_mem_spec(const char* spec, u32* lows, u32* highs, u32 max_ranges, u32* frame_limit);
