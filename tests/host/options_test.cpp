// The option table, the combination rules, debug.ini and the mode names.
#include "host/options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// Holds one call's outcome: rc is what options_parse returned (0 to go on, 2 for the rules that
// stop the program in the cases below), o the filled options and err the exact text it wrote to
// standard error.
struct parsed {
  int rc;
  run_options o;
  std::string err;
};

// The action callbacks below are lambdas that capture nothing, so what they record lives in these
// globals; fresh_calls is reset by each test that reads it, while last_divisor is never reset, so
// a case may only check it after a case that just set it.
i32 last_divisor = -1;
int fresh_calls = 0;

// Builds an argv with "genesis_runner" as the program name, runs options_parse with the test's
// callbacks and captures its standard error; widescreen stays null unless a test passes a renderer
// check, so every --widescreen mode fails without one.
parsed parse(std::vector<std::string> args, int (*widescreen)(const char*) = nullptr) {
  // Static so the strings outlive the call: the table checks compare o.rom_path and other char
  // pointers with STREQ after parse returns, which works only while keep still holds them. The
  // next parse call replaces keep, so pointers from an earlier result must not be read after it.
  static std::vector<std::string> keep;
  keep = std::move(args);
  keep.insert(keep.begin(), "genesis_runner");
  static std::vector<char*> argv;
  argv.clear();
  for (auto& a : keep) argv.push_back(a.data());
  // The first callback takes the PSG divisor, the second counts --fresh-evidence, the third
  // decides which widescreen modes the renderer accepts.
  const options_actions actions{[](i32 d) { last_divisor = d; }, [] { ++fresh_calls; }, widescreen};
  parsed p;
  // Stderr is captured around the one parse call only, so err holds exactly that call's lines and
  // can be compared as a whole.
  testing::internal::CaptureStderr();
  p.rc = options_parse(&p.o, int(argv.size()), argv.data(), &actions);
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

// One row of the table: the arguments after the program name, the expected return code and exact
// stderr, and an optional check of the filled options (null when only rc and text matter).
struct option_case {
  const char* name;
  std::vector<std::string> args;
  int rc;
  const char* err;  // exact stderr
  std::function<void(const run_options&)> check;
};

// Each row is parsed on its own; a rejected number leaves the field as the earlier value or its
// default, while a number with trailing text keeps its leading part.
TEST(Options, Table) {
  const std::vector<option_case> cases = {
      // clang-format off
      {"defaults", {"rom.bin"}, 0, "",
       [](const run_options& o) {
         EXPECT_STREQ(o.rom_path, "rom.bin");
         EXPECT_EQ(o.frame_limit, 0u);
         EXPECT_EQ(o.turbo, 0u);
         // A null pacing name is the option not given, unlike the empty name that "--pacing="
         // gives further down.
         EXPECT_EQ(o.pacing_name, nullptr);
       }},
      {"max frames", {"--max-frames", "10", "rom.bin"}, 0, "",
       [](const run_options& o) { EXPECT_EQ(o.frame_limit, 10u); }},
      {"numbers at their bounds", {"--max-frames", "4294967295", "--hash-frames", "0", "--port", "65535",
                                   "--target-fps", "1e2", "rom.bin"},
       0, "",
       [](const run_options& o) {
         // 4294967295 is the top of a 32-bit count and 65535 the top port, both accepted without a
         // line; "1e2" shows exponent notation reads as 100.
         EXPECT_EQ(o.frame_limit, 4294967295u);
         EXPECT_EQ(o.hash_frames, 0u);
         EXPECT_EQ(o.port, 65535);
         EXPECT_DOUBLE_EQ(o.target_fps, 100.0);
       }},
      // Numbers are read up to the first character that does not belong to
      // them, text alone reads as 0, and a number outside its option's range
      // is ignored: each with one line naming the argument and what was done.
      {"number with letters", {"--max-frames", "12abc", "rom.bin"}, 0,
       "--max-frames '12abc' read as 12 (the text after the number ignored)\n",
       [](const run_options& o) {
         // "12abc" keeps its digits, 12, and one line says the rest was dropped.
         EXPECT_EQ(o.frame_limit, 12u);
         EXPECT_STREQ(o.rom_path, "rom.bin");
       }},
      {"letters for a number", {"rom.bin", "--hash-frames", "x"}, 0, "--hash-frames 'x' read as 0 (not a number)\n",
       [](const run_options& o) { EXPECT_EQ(o.hash_frames, 0u); }},
      {"hexadecimal is read as decimal", {"--script-start", "0x10"}, 0,
       "--script-start '0x10' read as 0 (the text after the number ignored)\n",
       [](const run_options& o) {
         // The given flag is set although the value read is 0: "0x10" stops at the x after the
         // digit 0, so the flag and the frame number are separate fields.
         EXPECT_EQ(o.script_start_given, 1u);
         // Compare "count beyond 32 bits", where the rejected value leaves script_start_given at
         // 0.
         EXPECT_EQ(o.script_start_frame, 0u);
       }},
      {"blanks and a sign before the digits", {"--max-frames", " +7"}, 0, "",
       [](const run_options& o) { EXPECT_EQ(o.frame_limit, 7u); }},
      {"negative count", {"--snd-dump-frame", "-1"}, 0, "--snd-dump-frame '-1' ignored (not from 0 to 4294967295)\n",
       [](const run_options& o) { EXPECT_EQ(o.snd_dump_frame, 0u); }},
      {"count beyond 32 bits", {"--script-start", "4294967296"}, 0,
       "--script-start '4294967296' ignored (not from 0 to 4294967295)\n",
       [](const run_options& o) { EXPECT_EQ(o.script_start_given, 0u); }},
      {"count beyond 64 bits", {"--max-frames", "5", "--max-frames", "99999999999999999999999"}, 0,
       "--max-frames '99999999999999999999999' ignored (not from 0 to 4294967295)\n",
       [](const run_options& o) { EXPECT_EQ(o.frame_limit, 5u) << "an ignored value keeps the one before"; }},
      {"empty number", {"--max-frames", ""}, 0, "--max-frames '' read as 0 (not a number)\n",
       [](const run_options& o) { EXPECT_EQ(o.frame_limit, 0u); }},
      {"port beyond 16 bits", {"--port", "70000"}, 0, "--port '70000' ignored (not from 0 to 65535)\n",
       [](const run_options& o) { EXPECT_EQ(o.port, 0); }},
      {"psg divisor out of range", {"--psg-vol-div", "0"}, 0, "--psg-vol-div '0' ignored (not from 1 to 64)\n",
       [](const run_options& o) { EXPECT_EQ(o.psg_vol_div_given, 0u); }},
      {"psg divisor in part", {"--psg-vol-div", "4x"}, 0,
       "--psg-vol-div '4x' read as 4 (the text after the number ignored)\n[audio] PSG vol div = 4\n",
       [](const run_options&) { EXPECT_EQ(last_divisor, 4); }},
      {"frame rate not a number", {"--target-fps", "50", "--target-fps", "fast"}, 0,
       "--target-fps 'fast' read as 0 (not a number)\n", [](const run_options& o) { EXPECT_EQ(o.target_fps, 0.0); }},
      {"frame rate not finite", {"--target-fps", "inf"}, 0, "--target-fps 'inf' read as 0 (not a number)\n",
       [](const run_options& o) { EXPECT_EQ(o.target_fps, 0.0); }},
      {"frame rate in part", {"--target-fps", "50fps"}, 0,
       "--target-fps '50fps' read as 50 (the text after the number ignored)\n",
       [](const run_options& o) { EXPECT_DOUBLE_EQ(o.target_fps, 50.0); }},
      // A rate is used only when above 0: 0 and below are the rate not
      // given (the default pace), also after another value.
      {"frame rate zero", {"--target-fps", "0"}, 0, "",
       [](const run_options& o) { EXPECT_EQ(o.target_fps, 0.0); }},
      {"frame rate zero after another", {"--target-fps", "50", "--target-fps", "0.0"}, 0, "",
       [](const run_options& o) { EXPECT_EQ(o.target_fps, 0.0); }},
      {"frame rate negative", {"--target-fps", "50", "--target-fps", "-5"}, 0, "",
       [](const run_options& o) { EXPECT_EQ(o.target_fps, 0.0); }},
      // A rate above 0 but below 1 would hold the program in one long sleep
      // (1e-300 for ever), one above 1000 is beyond the pacer: ignored.
      {"frame rate tiny", {"--target-fps", "0.001"}, 0, "--target-fps '0.001' ignored (not from 1 to 1000)\n",
       [](const run_options& o) { EXPECT_EQ(o.target_fps, 0.0); }},
      {"frame rate tinier", {"--target-fps", "1e-300"}, 0, "--target-fps '1e-300' ignored (not from 1 to 1000)\n",
       nullptr},
      {"frame rate just below", {"--target-fps", "0.999"}, 0, "--target-fps '0.999' ignored (not from 1 to 1000)\n",
       nullptr},
      {"frame rate above", {"--target-fps", "30", "--target-fps", "1000.5"}, 0,
       "--target-fps '1000.5' ignored (not from 1 to 1000)\n",
       [](const run_options& o) { EXPECT_DOUBLE_EQ(o.target_fps, 30.0); }},
      {"frame rate overflowing", {"--target-fps", "1e999"}, 0, "--target-fps '1e999' ignored (not from 1 to 1000)\n",
       nullptr},
      {"frame rate at its bounds", {"--target-fps", "1", "--target-fps", "1000"}, 0, "",
       [](const run_options& o) { EXPECT_DOUBLE_EQ(o.target_fps, 1000.0); }},
      // An option that takes a value takes the next argument, whatever it is.
      {"option taking the next option as its value", {"--max-frames", "--turbo", "rom.bin"}, 0,
       "--max-frames '--turbo' read as 0 (not a number)\n",
       [](const run_options& o) {
         // --turbo was taken as the value of --max-frames, so it never turned turbo on and the
         // frame limit is its failed reading, 0.
         EXPECT_EQ(o.turbo, 0u);
         EXPECT_EQ(o.frame_limit, 0u);
         EXPECT_STREQ(o.rom_path, "rom.bin");
       }},
      // A value option standing last is an unknown argument: ignored.
      {"max frames last", {"rom.bin", "--max-frames"}, 0, "--max-frames at the end has no value; ignored\n",
       [](const run_options& o) {
         // The trailing option takes nothing, so the frame limit stays at its default and the
         // earlier ROM path stands.
         EXPECT_EQ(o.frame_limit, 0u);
         EXPECT_STREQ(o.rom_path, "rom.bin");
       }},
      {"path last", {"rom.bin", "--input-script"}, 0, "--input-script at the end has no value; ignored\n",
       [](const run_options& o) { EXPECT_EQ(o.input_script_path, nullptr); }},
      // Any other argument starting with '-' is ignored; the one after it is
      // an argument of its own (here the ROM path, the last one counting).
      {"unknown option", {"rom.bin", "--max-frame", "5"}, 0,
       "unknown option --max-frame ignored (--help lists the options)\n",
       [](const run_options& o) {
         // --max-frame is not --max-frames, so "5" is a plain argument and, as the last one,
         // becomes the ROM path.
         EXPECT_EQ(o.frame_limit, 0u);
         EXPECT_STREQ(o.rom_path, "5");
       }},
      {"a launcher's own flag", {"--fullscreen-launcher", "rom.bin"}, 0,
       "unknown option --fullscreen-launcher ignored (--help lists the options)\n",
       [](const run_options& o) { EXPECT_STREQ(o.rom_path, "rom.bin"); }},
      {"single dash", {"-x", "rom.bin", "-", "--"}, 0,
       "unknown option -x ignored (--help lists the options)\n"
       "unknown option - ignored (--help lists the options)\n"
       "unknown option -- ignored (--help lists the options)\n",
       [](const run_options& o) { EXPECT_STREQ(o.rom_path, "rom.bin"); }},
      // A real name with characters after it is another, unknown, option.
      {"flag with a tail", {"--turbo2", "rom.bin"}, 0, "unknown option --turbo2 ignored (--help lists the options)\n",
       [](const run_options& o) { EXPECT_EQ(o.turbo, 0u); }},
      {"option with a tail", {"--max-framesX", "5", "rom.bin"}, 0,
       "unknown option --max-framesX ignored (--help lists the options)\n",
       [](const run_options& o) {
         // The unknown --max-framesX consumes nothing, so "5" is a plain argument too, yet
         // "rom.bin" after it is the last plain one and wins.
         EXPECT_EQ(o.frame_limit, 0u);
         EXPECT_STREQ(o.rom_path, "rom.bin");
       }},
      {"one line for each", {"--foo", "--max-frames", "3x", "rom.bin", "--hash-frames", "h", "--bar", "--port"}, 0,
       "unknown option --foo ignored (--help lists the options)\n"
       "--max-frames '3x' read as 3 (the text after the number ignored)\n"
       "--hash-frames 'h' read as 0 (not a number)\n"
       "unknown option --bar ignored (--help lists the options)\n"
       "--port at the end has no value; ignored\n",
       [](const run_options& o) {
         // The run goes on through five lines of warnings: each bad argument costs only its own
         // line.
         EXPECT_EQ(o.frame_limit, 3u);
         EXPECT_STREQ(o.rom_path, "rom.bin");
       }},
      {"benchmark sets limit and turbo", {"--benchmark", "300", "r.bin"}, 0, "",
       [](const run_options& o) {
         // --benchmark sets three fields at once: its count, the frame limit to the same count and
         // turbo.
         EXPECT_EQ(o.benchmark_frames, 300u);
         EXPECT_EQ(o.frame_limit, 300u);
         EXPECT_EQ(o.turbo, 1u);
       }},
      {"benchmark overrides max frames", {"--max-frames", "5", "--benchmark", "7"}, 0, "",
       [](const run_options& o) { EXPECT_EQ(o.frame_limit, 7u); }},
      {"benchmark zero", {"--benchmark", "0"}, 2, "--benchmark requires a positive frame count\n", nullptr},
      {"benchmark negative", {"--benchmark", "-3"}, 2, "--benchmark requires a positive frame count\n", nullptr},
      {"benchmark last", {"rom.bin", "--benchmark"}, 2, "--benchmark requires a positive frame count\n", nullptr},
      {"benchmark text", {"--benchmark", "many"}, 2, "--benchmark requires a positive frame count\n", nullptr},
      {"benchmark in part", {"--benchmark", "30x"}, 0,
       "--benchmark '30x' read as 30 (the text after the number ignored)\n",
       [](const run_options& o) { EXPECT_EQ(o.frame_limit, 30u); }},
      {"measure", {"--measure-runtime", "1000000"}, 0, "",
       [](const run_options& o) {
         // --measure-runtime sets the frame limit like --benchmark but leaves turbo off, and
         // allows at most 1000000 frames.
         EXPECT_EQ(o.measure_frames, 1000000u);
         EXPECT_EQ(o.frame_limit, 1000000u);
         EXPECT_EQ(o.turbo, 0u);
       }},
      {"measure last", {"--measure-runtime"}, 2, "--measure-runtime requires a positive frame count\n", nullptr},
      {"measure zero", {"--measure-runtime", "0"}, 2, "--measure-runtime requires 1..1000000 frames\n", nullptr},
      {"measure negative", {"--measure-runtime", "-5"}, 2, "--measure-runtime requires 1..1000000 frames\n",
       nullptr},
      {"measure trailing", {"--measure-runtime", "10x"}, 2, "--measure-runtime requires 1..1000000 frames\n",
       nullptr},
      {"measure too many", {"--measure-runtime", "1000001"}, 2, "--measure-runtime requires 1..1000000 frames\n",
       nullptr},
      {"measure then turbo", {"--measure-runtime", "10", "rom.bin", "--turbo"}, 2,
       "--measure-runtime cannot combine with --benchmark, --turbo or --max-frames\n", nullptr},
      {"measure with max frames", {"--max-frames", "3", "--measure-runtime", "10"}, 2,
       "--measure-runtime cannot combine with --benchmark, --turbo or --max-frames\n", nullptr},
      {"uncapped alone", {"--runtime-uncapped"}, 2, "--runtime-uncapped requires --measure-runtime\n", nullptr},
      {"uncapped with measure", {"--runtime-uncapped", "--measure-runtime", "4"}, 0, "",
       [](const run_options& o) { EXPECT_EQ(o.runtime_uncapped, 1u); }},
      {"two roms, the last counts", {"a.bin", "--turbo", "b.bin"}, 0, "",
       [](const run_options& o) { EXPECT_STREQ(o.rom_path, "b.bin"); }},
      {"value options", {"--framelog", "f.log", "--wav", "o.wav", "--input-script", "s.txt", "--exec-coverage-out",
                         "c.txt", "--mem-write-log", "0xFF0000-0xFF00FF@60", "--target-fps", "50.5"},
       0, "",
       [](const run_options& o) {
         // Every value option keeps the pointer to its argument as given, with no copy checked
         // here.
         EXPECT_STREQ(o.framelog_path, "f.log");
         EXPECT_STREQ(o.wav_path, "o.wav");
         EXPECT_STREQ(o.input_script_path, "s.txt");
         EXPECT_STREQ(o.exec_coverage_path, "c.txt");
         EXPECT_STREQ(o.mem_write_log_spec, "0xFF0000-0xFF00FF@60");
         EXPECT_DOUBLE_EQ(o.target_fps, 50.5);
         // No plain argument stands here, so the ROM path stays null.
         EXPECT_EQ(o.rom_path, nullptr) << "option values are not ROM paths";
       }},
      {"pacing forms, last counts", {"--pacing", "accurate", "--pacing="}, 0, "",
       [](const run_options& o) { EXPECT_STREQ(o.pacing_name, ""); }},
      {"interlace forms", {"--interlace-display=raw"}, 0, "",
       [](const run_options& o) { EXPECT_STREQ(o.interlace_name, "raw"); }},
      // Accepted without effect, and without a line.
      {"flags", {"--hash-on-mode", "--yield-log", "--launcher", "--no-launcher", "--turbo"}, 0, "",
       [](const run_options& o) {
         // --launcher and --no-launcher have no field checked; only the three flags with fields
         // are checked.
         EXPECT_EQ(o.hash_on_mode, 1u);
         EXPECT_EQ(o.yield_log, 1u);
         EXPECT_EQ(o.turbo, 1u);
       }},
      {"sound dumps and script frames", {"--snd-dump-frame", "9", "--snd-dump-vint", "4", "--script-start", "30",
                                         "--script-right", "40"},
       0, "",
       [](const run_options& o) {
         // Four separate frame counters, each read into its own field.
         EXPECT_EQ(o.snd_dump_frame, 9u);
         EXPECT_EQ(o.snd_dump_vint, 4u);
         EXPECT_EQ(o.script_start_frame, 30u);
         EXPECT_EQ(o.script_right_frame, 40u);
       }},
      {"psg divisor at once", {"--psg-vol-div", "3"}, 0, "[audio] PSG vol div = 3\n",
       [](const run_options&) { EXPECT_EQ(last_divisor, 3); }},
      {"audio backend obsolete", {"--audio-backend=sdl"}, 0, "[audio] --audio-backend is obsolete (one backend)\n",
       nullptr},
      {"psg divisor at its bounds", {"--psg-vol-div", "64", "--psg-vol-div", "1"}, 0,
       "[audio] PSG vol div = 64\n[audio] PSG vol div = 1\n", [](const run_options&) { EXPECT_EQ(last_divisor, 1); }},
      {"widescreen without renderer", {"--widescreen", "fit"}, 2,
       "--widescreen requires off, fit, stage, or W:H and a custom renderer\n", nullptr},
      {"widescreen last", {"--widescreen"}, 2,
       "--widescreen requires off, fit, stage, or W:H and a custom renderer\n", nullptr},
      // clang-format on
  };
  // SCOPED_TRACE puts the row's name on any failure inside, since the rows share one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const parsed p = parse(c.args);
    // rc is 2 for the rows that end the program (benchmark, measure-runtime, uncapped and
    // widescreen rules) and 0 for all others, warnings included.
    EXPECT_EQ(p.rc, c.rc);
    EXPECT_EQ(p.err, c.err);
    // Rows with a null check test only rc and the stderr text.
    if (c.check) c.check(p.o);
  }
}

// --help lists every option of the table on a line of its own and ends the
// program at once, before any option acts.
TEST(Options, HelpListsEveryOptionAndStopsTheScan) {
  // Reset so the count below shows whether --fresh-evidence acted before --help was seen.
  fresh_calls = 0;
  // --help stands after two options that would act or warn: the empty stderr (no "read as 0" line
  // for "x", no line for --bogus) and the zero count show the whole scan was cut short before any
  // option acted.
  const parsed p = parse({"--fresh-evidence", "--max-frames", "x", "--help", "--bogus"});
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.o.help, 1u);
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(fresh_calls, 0);

  char* text = nullptr;
  size_t size = 0;
  // open_memstream gathers the help text in a growing buffer that text and size describe after
  // fclose; the buffer is then freed with free.
  std::FILE* f = open_memstream(&text, &size);
  ASSERT_NE(f, nullptr);
  options_print_help(f, "genesis_runner");
  std::fclose(f);
  const std::string help(text, size);
  std::free(text);
  // rfind with start 0 is a starts-with test: the usage line must come first.
  EXPECT_EQ(help.rfind("Usage: genesis_runner [options] <rom.bin>\n", 0), 0u) << help;
  // The 28 options the help must name, each with the placeholder it shows for its value.
  const char* every[] = {"--max-frames N",
                         "--benchmark N",
                         "--measure-runtime N",
                         "--runtime-uncapped",
                         "--turbo",
                         "--target-fps F",
                         "--pacing MODE",
                         "--interlace-display MODE",
                         "--widescreen MODE",
                         "--framelog FILE",
                         "--hash-frames N",
                         "--hash-on-mode",
                         "--snd-dump-frame N",
                         "--snd-dump-vint N",
                         "--mem-write-log SPEC",
                         "--yield-log",
                         "--exec-coverage-out FILE",
                         "--wav FILE",
                         "--psg-vol-div N",
                         "--input-script FILE",
                         "--script-start N",
                         "--script-right N",
                         "--port N",
                         "--fresh-evidence",
                         "--launcher",
                         "--no-launcher",
                         "--audio-backend=NAME",
                         "--help"};
  size_t lines = 0;
  for (char c : help) lines += c == '\n';
  // One usage line plus one line per option: 29 newlines in all, so no option may take two lines
  // and none may be unlisted.
  EXPECT_EQ(lines, 1 + std::size(every)) << help;
  for (const char* option : every) {
    SCOPED_TRACE(option);
    // Each option is looked for at the start of a line, indented by two spaces and followed by a
    // space, so "--turbo" cannot match inside another option's line.
    const size_t at = help.find(std::string("\n  ") + option + " ");
    ASSERT_NE(at, std::string::npos) << help;
    const size_t end = help.find('\n', at + 1);
    // at is the newline before the line, so end - at is 1 + 2 + the option's length + 1 + the rest
    // of the line; above length + 8 means at least 5 characters after the space, a short
    // description.
    EXPECT_GT(end - at, std::strlen(option) + 8) << "a description follows the option";
    // Every option the help names is one the scan knows.
    std::vector<std::string> args{option};
    const char* space = std::strchr(option, ' ');
    // An option shown with a placeholder is passed as its name and "1"; "--audio-backend=NAME" has
    // no space and goes in whole, as the = form.
    if (space != nullptr) args = {std::string(option, space), "1"};
    // Any line other than "unknown option" is fine here, since "1" may be out of range or not a
    // mode for some options.
    EXPECT_NE(parse(args).err.rfind("unknown option", 0), 0u);
  }
}

// Every option that takes a value, standing last, is ignored with its line
// and leaves the run as it would be without it; the three with rules of
// their own end the program with their messages instead (in the table).
TEST(Options, EveryValueOptionStandingLastIsIgnored) {
  // The 16 options that take their value from the next argument; --benchmark, --measure-runtime
  // and --widescreen are left out as their rules stop the program.
  const char* const value_options[] = {
      "--max-frames",        "--framelog",      "--port",         "--target-fps",
      "--snd-dump-frame",    "--snd-dump-vint", "--psg-vol-div",  "--script-start",
      "--script-right",      "--mem-write-log", "--wav",          "--pacing",
      "--interlace-display", "--hash-frames",   "--input-script", "--exec-coverage-out"};
  // The baseline: the options exactly as they are with the ROM path alone.
  const parsed plain = parse({"rom.bin"});
  for (const char* option : value_options) {
    SCOPED_TRACE(option);
    const parsed p = parse({"rom.bin", option});
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.err, std::string(option) + " at the end has no value; ignored\n");
    EXPECT_STREQ(p.o.rom_path, "rom.bin");
    run_options same = p.o;
    // The ROM path pointer is the one field that differs between two parse calls, since each call
    // has its own strings; copying it over leaves only the option's effect to show.
    same.rom_path = plain.o.rom_path;
    // memcmp compares every byte of the two structures, so any field the trailing option had
    // touched would show.
    EXPECT_EQ(std::memcmp(&same, &plain.o, sizeof same), 0) << "nothing of the option is taken";
  }
}

TEST(Options, WidescreenNeedsTheRendererToAcceptTheMode) {
  // A lambda that captures nothing converts to the plain function pointer parse expects; it
  // accepts "fit" only.
  auto accepts_fit = [](const char* m) { return std::strcmp(m, "fit") == 0 ? 1 : 0; };
  parsed ok = parse({"--widescreen", "fit"}, accepts_fit);
  EXPECT_EQ(ok.rc, 0);
  EXPECT_STREQ(ok.o.widescreen_mode, "fit");
  // A mode the renderer rejects stops the program with 2.
  EXPECT_EQ(parse({"--widescreen", "wide"}, accepts_fit).rc, 2);
}

TEST(Options, FreshEvidenceAndYieldLogEnvironment) {
  fresh_calls = 0;
  EXPECT_EQ(parse({"--fresh-evidence"}).rc, 0);
  EXPECT_EQ(fresh_calls, 1);
  setenv("GENESIS_YIELD_LOG", "0", 1);
  // GENESIS_YIELD_LOG set to "0" leaves the yield log off, any other value such as a path turns it
  // on.
  EXPECT_EQ(parse({}).o.yield_log, 0u);
  setenv("GENESIS_YIELD_LOG", "/tmp/y.log", 1);
  EXPECT_EQ(parse({}).o.yield_log, 1u);
  // Unset so no later test sees the variable.
  unsetenv("GENESIS_YIELD_LOG");
}

TEST(DebugIni, KeysTrimmingAndOverrides) {
  debug_ini ini;
  // Zeroed first; the test relies on parse_text to fill only the keys it finds.
  std::memset(&ini, 0, sizeof ini);
  // Shows the text rules: a line without '=' is skipped, spaces, tabs and a trailing CR around key
  // and value are trimmed, an unknown key is passed over, and a repeated key keeps its last value.
  debug_ini_parse_text(&ini,
                       "# comment without equals\n"
                       "  port \t=  5000 \t\r\n"
                       "target_fps=50\n"
                       "pacing = accurate\r\n"
                       "interlace_display=\traw  \n"
                       "unknown=1\n"
                       "port=5001\n");
  EXPECT_EQ(ini.port, 5001) << "a later line overrides";
  EXPECT_DOUBLE_EQ(ini.target_fps, 50.0);
  EXPECT_STREQ(ini.pacing, "accurate");
  EXPECT_STREQ(ini.interlace_display, "raw");

  debug_ini missing;
  // missing is not zeroed, so the zeros checked below show that debug_ini_read fills the structure
  // itself when the file is absent.
  debug_ini_read(&missing, "/nonexistent/debug.ini");
  EXPECT_EQ(missing.present, 0u);
  EXPECT_EQ(missing.port, 0);
}

// Numbers of debug.ini: a port outside 0..65535 (4294971786 used to wrap to
// 4490 without a word) or a frame rate outside 1..1000 (1e-9 used to freeze
// the program) keeps the key not given, with a line naming it.
TEST(DebugIni, NumbersOutOfRangeKeepTheDefault) {
  struct row {
    const char* text;
    i32 port;
    double fps;
    const char* err;
  };
  // Unlike the command line, which keeps the digits of "12abc", debug.ini rejects a value with
  // trailing text ("50x") outright; a rejected line after a good one keeps the good value (5000),
  // and 1 and 29.97 lie inside the range.
  const row rows[] = {
      {"port=4294971786\n", 0, 0.0,
       "[config] debug.ini port = '4294971786' is not a port from 0 to 65535; the default stays\n"},
      {"port=70000\n", 0, 0.0, "[config] debug.ini port = '70000' is not a port from 0 to 65535; the default stays\n"},
      {"port=-1\n", 0, 0.0, "[config] debug.ini port = '-1' is not a port from 0 to 65535; the default stays\n"},
      {"port=50x\n", 0, 0.0, "[config] debug.ini port = '50x' is not a port from 0 to 65535; the default stays\n"},
      {"port=5000\nport=x\n", 5000, 0.0,
       "[config] debug.ini port = 'x' is not a port from 0 to 65535; the default stays\n"},
      {"port=65535\n", 65535, 0.0, ""},
      {"target_fps=1e-9\n", 0, 0.0,
       "[config] debug.ini target_fps = '1e-9' is not a frame rate from 1 to 1000; the default stays\n"},
      {"target_fps=0\n", 0, 0.0,
       "[config] debug.ini target_fps = '0' is not a frame rate from 1 to 1000; the default stays\n"},
      {"target_fps=1001\n", 0, 0.0,
       "[config] debug.ini target_fps = '1001' is not a frame rate from 1 to 1000; the default stays\n"},
      {"target_fps=fast\n", 0, 0.0,
       "[config] debug.ini target_fps = 'fast' is not a frame rate from 1 to 1000; the default stays\n"},
      {"target_fps=1\n", 0, 1.0, ""},
      {"target_fps=29.97\n", 0, 29.97, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    debug_ini ini;
    // Zeroed for each row so a value cannot carry over from the row before.
    std::memset(&ini, 0, sizeof ini);
    testing::internal::CaptureStderr();
    debug_ini_parse_text(&ini, r.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err);
    EXPECT_EQ(ini.port, r.port);
    EXPECT_DOUBLE_EQ(ini.target_fps, r.fps);
  }
}

// Writes text to name in a directory from test_temp::make_dir and returns the path; binary mode
// keeps CR and other bytes as given.
std::string write_temp(const std::string& name, const std::string& text) {
  const std::string dir = test_temp::make_dir("options_test");
  const std::string path = dir + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return path;
}

// A line longer than the reader's 255 characters is one line: skipped with a
// line, its tail never read as a key of its own (a comment's tail port=N
// used to set the port).
TEST(DebugIni, ALongLineIsSkippedWhole) {
  const std::string comment = "#" + std::string(254, 'c') + "port=5000\n";
  const std::string value = "pacing=accurate" + std::string(250, ' ') + "port=6000\n";
  const std::string exact = "interlace_display=raw" + std::string(255 - 21, ' ') + "\n";  // 255 characters
  const std::string path = write_temp("debug.ini", comment + value + exact + "target_fps=50\n");
  debug_ini ini;
  testing::internal::CaptureStderr();
  // ini is not zeroed here either; debug_ini_read sets every field itself.
  debug_ini_read(&ini, path.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[config] debug.ini line 1 is longer than 255 characters; skipped\n"
            "[config] debug.ini line 2 is longer than 255 characters; skipped\n");
  EXPECT_EQ(ini.present, 1u);
  EXPECT_EQ(ini.port, 0);
  EXPECT_STREQ(ini.pacing, "");
  EXPECT_STREQ(ini.interlace_display, "raw");
  EXPECT_DOUBLE_EQ(ini.target_fps, 50.0);
}

// A byte-order mark at the start of debug.ini (a Windows editor's) and CR LF
// line ends read as if they were not there: the mark used to make the first
// key another one.
TEST(DebugIni, AByteOrderMarkAndCrLfLineEndsReadAsClean) {
  // The three bytes before port and the CR LF ends must leave port and pacing read as if the file
  // had neither, with no line to stderr.
  const std::string path = write_temp("debug.ini", "\xEF\xBB\xBFport=5000\r\npacing=accurate\r\n");
  debug_ini ini;
  testing::internal::CaptureStderr();
  debug_ini_read(&ini, path.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ini.present, 1u);
  EXPECT_EQ(ini.port, 5000);
  EXPECT_STREQ(ini.pacing, "accurate");
}

// debug.ini is read up to its size bound and no further: a key on the
// line that starts right after the bound is not reached.
TEST(DebugIni, ReadingStopsAtTheSizeBound) {
  // Comment lines of 200 bytes, the last one shorter, up to the bound.
  std::string text = "target_fps=50\n";
  // After the 14-byte first line, lines of 200 bytes ('#', 198 c's, newline) fill up to the bound;
  // if the bound is 65536, 65522 bytes remain, 327 full lines and a last of 122. A remainder below
  // 2 would make length - 2 wrap.
  while (text.size() < DEBUG_INI_LIMIT) {
    const size_t length = std::min<size_t>(200, DEBUG_INI_LIMIT - text.size());
    text += '#';
    text.append(length - 2, 'c');
    text += '\n';
  }
  // The file then ends exactly at the bound, so "port=5000" starts on the first byte past it.
  ASSERT_EQ(text.size(), DEBUG_INI_LIMIT);
  const std::string path = write_temp("debug.ini", text + "port=5000\n");
  debug_ini ini;
  testing::internal::CaptureStderr();
  debug_ini_read(&ini, path.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[config] " + path + " is larger than 65536 bytes; reading stops there\n");
  EXPECT_EQ(ini.present, 1u);
  EXPECT_DOUBLE_EQ(ini.target_fps, 50.0);
  // target_fps before the bound is read; port after it stays 0.
  EXPECT_EQ(ini.port, 0);
}

// A pipe or a link to /dev/zero at debug.ini is refused at once, with a
// line, and turns no server on (a pipe used to hold the start-up).
TEST(DebugIni, PipesAndDevicesAreRefusedAtOnce) {
  const std::string dir = test_temp::make_dir("options_test");
  const std::string fifo = dir + "/fifo.ini", zero = dir + "/zero.ini";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO with no writer would block a plain open for reading, and /dev/zero never ends, so the
  // 5-second check catches a reader that waits or reads on.
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  for (const std::string& odd : {fifo, zero}) {
    SCOPED_TRACE(odd);
    debug_ini ini;
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    debug_ini_read(&ini, odd.c_str());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ini.present, 0u);
    // The refusal line starts with the path and the reason in parentheses, and somewhere it says
    // no debug server will run.
    EXPECT_EQ(err.rfind("[config] " + odd + " is not a readable file (", 0), 0u) << err;
    EXPECT_NE(err.find("; no debug server\n"), std::string::npos) << err;
  }
}

TEST(DebugIni, PrecedenceOfPortAndFrameRate) {
  // 0 stands for not given: the command-line value wins over the debug.ini value, which wins over
  // the default 4490.
  EXPECT_EQ(options_resolve_port(0, 0), 4490);
  EXPECT_EQ(options_resolve_port(0, 5000), 5000);
  EXPECT_EQ(options_resolve_port(6000, 5000), 6000);
  // The same order for the frame rate, whose default is 60000/1001, about 59.94 frames a second.
  EXPECT_DOUBLE_EQ(options_resolve_fps(0.0, 0.0), 60000.0 / 1001.0);
  EXPECT_DOUBLE_EQ(options_resolve_fps(0.0, 50.0), 50.0);
  EXPECT_DOUBLE_EQ(options_resolve_fps(30.0, 50.0), 30.0);
}

TEST(Modes, InterlaceAndPacingNames) {
  struct mode_case {
    const char* option;
    const char* ini;
    u32 expect;
    const char* err;
  };
  // Each row gives the command-line name (null when not given), the debug.ini name, the expected
  // mode and the exact stderr; the ini name is used only when the option is null, and the ini name
  // "expanded" gives raw (1).
  const mode_case interlace[] = {
      {nullptr, "", 0, "[display] interlace_display=tv\n"},
      {nullptr, "expanded", 1, "[display] interlace_display=raw\n"},
      {"squash", "raw", 0, "[display] interlace_display=tv\n"},
      {"", "raw", 0, "[display] interlace_display=tv\n"},  // empty option keeps the mode, ini not consulted
      {"wide", "", 0,
       "[display] unknown interlace_display=wide (use tv|raw); using tv\n"
       "[display] interlace_display=tv\n"},
  };
  // Rows of this loop share no SCOPED_TRACE, so a failure is known only by its values.
  for (const auto& c : interlace) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(options_resolve_interlace(c.option, c.ini, 0), c.expect);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
  }
  // Unlike interlace, an empty pacing option is an unknown mode: one warning line, then the
  // compiled default fiber, with the ini's accurate not consulted.
  const mode_case pacing[] = {
      {nullptr, "", 0, "[pacing] mode=fiber\n"},
      {nullptr, "accurate", 1, "[pacing] mode=accurate\n"},
      {"fiber", "accurate", 0, "[pacing] mode=fiber\n"},
      {"", "accurate", 0, "[pacing] unknown mode '' \xE2\x80\x94 using compiled default\n[pacing] mode=fiber\n"},
  };
  for (const auto& c : pacing) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(options_resolve_pacing(c.option, c.ini, 0), c.expect);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
  }
}

TEST(MemWriteLogSpec, RangesAndFrameLimit) {
  u32 lo[32];
  u32 hi[32];
  u32 frames = 99;
  // The spec holds a hex range, an empty item that is skipped, and the decimal 16711936 (0xFF0100)
  // as one address; "@120" is the frame limit. Two ranges are returned.
  ASSERT_EQ(options_parse_mem_spec("0xFF0000-0xFF00FF,,16711936@120", lo, hi, 32, &frames), 2u);
  EXPECT_EQ(lo[0], 0xFF0000u);
  EXPECT_EQ(hi[0], 0xFF00FFu);
  EXPECT_EQ(lo[1], 16711936u);
  EXPECT_EQ(hi[1], 16711936u);
  EXPECT_EQ(frames, 120u);
  // An empty spec gives no ranges and resets frames to 0 from the 120 before.
  EXPECT_EQ(options_parse_mem_spec("", lo, hi, 32, &frames), 0u);
  EXPECT_EQ(frames, 0u);
  std::string many;
  for (int i = 0; i < 40; ++i) many += std::to_string(i) + ",";
  // 40 items, but the arrays hold 32, so reading stops at 32.
  EXPECT_EQ(options_parse_mem_spec(many.c_str(), lo, hi, 32, &frames), 32u);

  // 32 ranges with full bounds (580 characters) and a frame limit:
  // every range and the limit are read, none is cut off.
  std::string wide;
  for (u32 i = 0; i < 32; ++i) {
    char range[40];
    const u32 base = 0xFF0000u + i * 0x100;
    // Each range "0xFFxx00-0xFFxxFF" is 17 characters, with a comma before all but the first: 32 ×
    // 17 + 31 = 575, and "@4000" makes 580.
    std::snprintf(range, sizeof range, "%s0x%06X-0x%06X", i ? "," : "", base, base + 0xFF);
    wide += range;
  }
  wide += "@4000";
  ASSERT_EQ(wide.size(), 580u);
  ASSERT_EQ(options_parse_mem_spec(wide.c_str(), lo, hi, 32, &frames), 32u);
  // The last range starts at 0xFF0000 + 31 × 0x100 = 0xFF1F00 and ends 0xFF bytes later.
  EXPECT_EQ(lo[31], 0xFF1F00u);
  EXPECT_EQ(hi[31], 0xFF1FFFu);
  EXPECT_EQ(frames, 4000u);
}

}  // namespace
