// Core start-up and shutdown, the environment switches of the core, the
// frame log, and the forced-interpreter driver running a small 68000 program
// from its reset vector under a stand-in frame loop.
#include "core/glue_start.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/fiber.h"
#include "core/glue_sched.h"
#include "core/glue_state.h"
#include "core/glue_state_internal.h"
#include "core/m68k_regs.h"
#include "core/m68k_run.h"
#include "game/adapter.h"
#include "machine/bus.h"
#include "machine/machine.h"
#include "machine/machine_state.h"
#include "tests/support/test_adapter.h"
#include "tests/support/test_core.h"

namespace {

// A null value unsets the variable and anything else overwrites it, so one table row can stand for
// "unset", "empty" or a given text.
void set_env(const char* name, const char* value) {
  if (value == nullptr) unsetenv(name);
  else setenv(name, value, 1);
}

// Reads the whole file in binary, 4096 bytes at a time; a file that cannot be opened gives an
// empty string, so a log that was never written compares as no lines.
std::string read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Splits on '\n' without keeping a trailing empty piece: "a\nb\n" gives {"a","b"}, while "a\n\nb"
// gives {"a","","b"} and a last line without a newline still counts.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < s.size()) {
    size_t nl = s.find('\n', at);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The process id in the name keeps test processes running side by side from sharing a file.
std::string temp_path(const char* tag) {
  return std::string(::testing::TempDir()) + "glue_start_" + tag + "_" + std::to_string(getpid());
}

// ---- Environment switches ------------------------------------------------------

TEST(CoreSwitches, ForcedInterpreterVariable) {
  // By these rows, only an unset, empty or '0'-led value reads as off: "0x1" is off, while "false"
  // and " 0" with its leading space are on.
  struct row {
    const char* value;
    u32 on;
  } rows[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"0x1", 0}, {"1", 1}, {"yes", 1}, {"false", 1}, {" 0", 1}};
  for (const auto& r : rows) {
    set_env("GENESIS_FORCE_INTERP", r.value);
    // Setting the cache back to -1 makes the next call read the variable anew; without it every
    // row would get the first row's answer.
    force_interp = -1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(glue_force_interp_enabled(), r.on) << (r.value ? r.value : "(unset)");
    // Later calls use the value read first.
    set_env("GENESIS_FORCE_INTERP", r.on ? "0" : "1");
    EXPECT_EQ(glue_force_interp_enabled(), r.on);
    std::string err = ::testing::internal::GetCapturedStderr();
    // An exact match shows the message comes once per reading, on the first call only, and only
    // when the switch is on.
    EXPECT_EQ(err, r.on ? "[FORCE_INTERP] enabled — m68k_interp drives the game\n" : "");
  }
  // Both the variable and the cache go back to unread so later tests start fresh.
  unsetenv("GENESIS_FORCE_INTERP");
  force_interp = -1;
}

TEST(CoreSwitches, WaitForVintAddress) {
  // Per these rows, hex is accepted with or without 0x in either case and is cut to 24 bits
  // ($1FF54EB4 gives $F54EB4); unset, empty or unparsable text gives 0.
  struct row {
    const char* value;
    u32 pc;
  } rows[] = {{"0x54EB4", 0x054EB4},
              {"54EB4", 0x054EB4},
              {"0X054eb4", 0x054EB4},
              {"0x1FF54EB4", 0xF54EB4},
              {nullptr, 0},
              {"", 0},
              {"zz", 0}};
  for (const auto& r : rows) {
    set_env("GENESIS_COSIM_WAITVBL_PC", r.value);
    wait_vint_pc = -1;
    EXPECT_EQ(glue_wait_vint_pc(), r.pc) << (r.value ? r.value : "(unset)");
  }
  unsetenv("GENESIS_COSIM_WAITVBL_PC");
  wait_vint_pc = -1;
}

// ---- Start-up and shutdown -------------------------------------------------------

std::string beside_executable(const char* name) {
  // readlink does not terminate its result, so one byte is kept back for the '\0'; a failed call
  // gives an empty path, which the caller asserts against.
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  exe[n] = '\0';
  std::string s(exe);
  return s.substr(0, s.rfind('/') + 1) + name;
}

// A stale log beside the executable must be gone after start-up, and only the first CORE_ROM_BYTES
// of a five-MiB image reach the core's copy.
TEST(CoreStartup, InitCopiesAtMostFourMiBAndShutdownUndoesTheFibers) {
  const std::string stale = beside_executable("interp_fallbacks.log");
  ASSERT_FALSE(stale.empty());
  std::FILE* f = std::fopen(stale.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("old\n", f);
  std::fclose(f);

  std::vector<u8> rom(5u << 20);
  // Adding i >> 20 makes each mebibyte's pattern differ, so a copy taken from the wrong offset
  // would not match: byte 0 is 0 but byte 1 << 20 is 1.
  for (size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<u8>(i * 7 + (i >> 20));
  std::memset(rom_image, 0, ROM_IMAGE_SIZE);
  ::testing::internal::CaptureStderr();
  glue_init(rom.data(), static_cast<u32>(rom.size()));
  std::string err = ::testing::internal::GetCapturedStderr();

  // access returns nonzero once the file no longer exists.
  EXPECT_NE(access(stale.c_str(), F_OK), 0) << "interp_fallbacks.log still there";
  EXPECT_EQ(std::memcmp(rom_image, rom.data(), CORE_ROM_BYTES), 0);
  EXPECT_NE(err.find("[fiber] game stack 33554432 bytes (engine-owned, committed, guard page)\n"), std::string::npos)
      << err;
  EXPECT_NE(glue_sched_fiber, nullptr);
  EXPECT_NE(game_fiber, nullptr);
  EXPECT_EQ(game_fiber_live, 1u);
  EXPECT_EQ(glue_internal.restart_pc, 0u);  // a cold start on the first slice
  EXPECT_EQ(glue_internal.frame_log_hook, &glue_frame_log_line);
  EXPECT_EQ(sched_force_interp_run, &glue_force_interp_run);

  glue_shutdown();
  EXPECT_EQ(game_fiber, nullptr);
  EXPECT_EQ(glue_sched_fiber, nullptr);
  EXPECT_EQ(game_fiber_live, 0u);
  // No slice runs after shutdown.
  u64 before = insn_count;
  glue_run_game_slice(488);
  EXPECT_EQ(insn_count, before);
  EXPECT_EQ(in_slice, 0u);

  // A shorter image leaves the rest of the core's copy zero; a missing file
  // to delete is no error.
  std::memset(rom_image, 0xCC, ROM_IMAGE_SIZE);
  const u8 small[6] = {1, 2, 3, 4, 5, 6};
  ::testing::internal::CaptureStderr();
  glue_init(small, sizeof small);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::memcmp(rom_image, small, sizeof small), 0);
  EXPECT_EQ(rom_image[6], 0);
  EXPECT_EQ(rom_image[ROM_IMAGE_SIZE - 1], 0);
  glue_shutdown();
  // Leaves the image zeroed for tests that follow.
  std::memset(rom_image, 0, ROM_IMAGE_SIZE);
}

// The front end reads the file straight into the core's copy: handed that
// copy, start-up keeps its bytes and still clears the rest.
TEST(CoreStartup, InitKeepsAnImageAlreadyInTheCoresCopy) {
  std::memset(rom_image, 0xCC, ROM_IMAGE_SIZE);
  // An odd length, one byte past 2 MiB, with source and destination the same buffer.
  for (u32 i = 0; i < 0x200001; ++i) rom_image[i] = static_cast<u8>(i * 5 + 3);
  ::testing::internal::CaptureStderr();
  glue_init(rom_image, 0x200001);
  ::testing::internal::GetCapturedStderr();
  u32 wrong = 0;
  // Counts every byte that differs: below the length the pattern must stay, and from the length on
  // each byte must be 0.
  for (u32 i = 0; i < ROM_IMAGE_SIZE; ++i) wrong += rom_image[i] != (i < 0x200001 ? static_cast<u8>(i * 5 + 3) : 0);
  EXPECT_EQ(wrong, 0u);
  glue_shutdown();
  std::memset(rom_image, 0, ROM_IMAGE_SIZE);
}

// ---- Frame log --------------------------------------------------------------------

struct FrameLog : ::testing::Test {
  std::string path = temp_path("framelog");
  game_profile_record profile{};
  u64 saved_frames = 0;
  void SetUp() override {
    saved_frames = frame_count;
    std::memset(work_ram, 0, sizeof work_ram);
    profile = test_game_profile;
    // The frame counter sits in the last two bytes of work RAM, so its long read wraps to offsets
    // 0 and 1: DE AD then BE EF gives fcnt=DEADBEEF.
    profile.game_mode_addr = 0xFFF600;
    profile.vblank_flag_offset = 0xF62A;
    profile.frame_counter_addr = 0xFFFFFE;  // wraps within work RAM
    profile.object0_addr = 0xFFB000;
    adapter_use(&test_game_spec, &profile);
    // The expected line below reads these bytes back as mode=0C, vbl=01, cnt=1234, scrl=ABCD,
    // plc=0007 and obj0=01/80.
    work_ram[0xF600] = 0x0C;
    work_ram[0xF62A] = 0x01;
    work_ram[0xF628] = 0x12;
    work_ram[0xF629] = 0x34;
    work_ram[0xF700] = 0xAB;
    work_ram[0xF701] = 0xCD;
    work_ram[0xF680] = 0x00;
    work_ram[0xF681] = 0x07;
    work_ram[0xFFFE] = 0xDE;
    work_ram[0xFFFF] = 0xAD;
    work_ram[0x0000] = 0xBE;
    work_ram[0x0001] = 0xEF;
    work_ram[0xB000] = 0x01;
    work_ram[0xB001] = 0x80;
    // Closes any log an earlier test left open and clears the read flag, so the environment
    // variable is consulted again.
    reset_log();
  }
  void reset_log() {
    if (glue_frame_log) std::fclose(glue_frame_log);
    glue_frame_log = nullptr;
    glue_frame_log_read = 0;
  }
  void TearDown() override {
    reset_log();
    unsetenv("GENESIS_FRAME_LOG");
    std::remove(path.c_str());
    adapter_use(&game_spec, &game_profile);
    frame_count = saved_frames;
    std::memset(work_ram, 0, sizeof work_ram);
  }
};

// Seven frames are logged but five lines are expected: numbers are padded to three digits (F007),
// and frames 10000 and 123456 write nothing.
TEST_F(FrameLog, LinesForFramesUpToNineThousandNineHundredNinetyNine) {
  setenv("GENESIS_FRAME_LOG", path.c_str(), 1);
  frame_count = 0;
  glue_internal.frame_log_hook = glue_frame_log_line;
  glue_end_frame();  // the line of frame 0, then the counter advances
  EXPECT_EQ(frame_count, 1u);
  for (u64 f : {7ull, 999ull, 1000ull, 9999ull, 10000ull, 123456ull}) {
    frame_count = f;
    glue_frame_log_line();
  }
  const char* rest = " mode=0C vbl=01 cnt=1234 scrl=ABCD plc=0007 fcnt=DEADBEEF obj0=01/80";
  std::vector<std::string> want;
  for (const char* head : {"F000", "F007", "F999", "F1000", "F9999"}) want.push_back(std::string(head) + rest);
  EXPECT_EQ(lines_of(read_file(path)), want);
  glue_internal.frame_log_hook = nullptr;
}

TEST_F(FrameLog, NoVariableNoLog) {
  // A null entry unsets the variable; both it and the empty string must leave logging off.
  for (const char* v : {(const char*)nullptr, ""}) {
    set_env("GENESIS_FRAME_LOG", v);
    reset_log();
    frame_count = 0;
    glue_frame_log_line();
    EXPECT_EQ(glue_frame_log, nullptr);
    // The variable is read at the first end of frame only.
    setenv("GENESIS_FRAME_LOG", path.c_str(), 1);
    glue_frame_log_line();
    EXPECT_EQ(glue_frame_log, nullptr);
  }
  // The file is never created, even though the variable named it after the first read.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// ---- Forced-interpreter driver ------------------------------------------------------

// ROM written as a loader writes it, and said so: the interpreter's decode
// cache keeps what earlier cases decoded at the same addresses otherwise.
void rom_word(u32 a, u16 v) {
  rom_image[a] = static_cast<u8>(v >> 8);
  rom_image[a + 1] = static_cast<u8>(v);
  m68k_interp_code_changed();
}
// Big-endian like the 68000: the high word goes at the lower address.
void rom_long(u32 a, u32 v) {
  rom_word(a, static_cast<u16>(v >> 16));
  rom_word(a + 2, static_cast<u16>(v));
}

// Matches the GENESIS_COSIM_WAITVBL_PC value SetUp sets, so a JSR here is the point where the
// driver yields.
constexpr u32 WAIT_ROUTINE = 0x000400;

// Reset vector to a main loop that calls the wait routine and counts passes
// at $FF0020; the vertical-interrupt handler counts at $FF0010.
void build_main_loop_rom() {
  // Clears the whole image so nothing an earlier case wrote lies in unused addresses.
  std::memset(rom_image, 0, ROM_IMAGE_SIZE);
  rom_long(0x000000, 0x00FFFF00);  // initial A7
  rom_long(0x000004, 0x00000200);  // reset PC
  rom_long(0x000078, 0x00000300);  // level-6 autovector
  u32 a = 0x200;
  // The branch displacement $F2 is -14: the BRA sits at $210, PC reads $212, and $212 - 14 = $204,
  // the JSR labelled loop.
  for (u16 w : {0x46FC, 0x2000,          // MOVE #$2000,SR
                0x4EB9, 0x0000, 0x0400,  // loop: JSR $000400
                0x52B9, 0x00FF, 0x0020,  // ADDQ.L #1,$FF0020
                0x60F2}) {               // BRA.S loop
    rom_word(a, w);
    a += 2;
  }
  a = 0x300;
  for (u16 w : {0x52B9, 0x00FF, 0x0010,  // ADDQ.L #1,$FF0010
                0x4E73}) {               // RTE
    rom_word(a, w);
    a += 2;
  }
  rom_word(WAIT_ROUTINE, 0x60FE);  // BRA.S * (never run: the driver takes its return)
}

// Big-endian long from a work-RAM offset; off + 3 must still lie inside work RAM.
u32 ram_long(u32 off) {
  return (static_cast<u32>(work_ram[off]) << 24) | (work_ram[off + 1] << 16) | (work_ram[off + 2] << 8) |
         work_ram[off + 3];
}

u32 halt_hook_answer = 0;
// Lets a test choose what the halt hook answers through halt_hook_answer.
i32 test_halt_hook() { return static_cast<i32>(halt_hook_answer); }

struct ForcedInterp : ::testing::Test {
  game_spec_record spec{};
  game_profile_record profile{};
  std::string yield_path = temp_path("yieldlog");

  void SetUp() override {
    bus_init(&machine.bus, &machine.vdp);
    test_core_reset(0, 0);
    build_main_loop_rom();
    glue_install_hooks();
    // Both switches are set and their caches reset below, so the driver reads them on first use.
    setenv("GENESIS_FORCE_INTERP", "1", 1);
    setenv("GENESIS_COSIM_WAITVBL_PC", "0x400", 1);
    force_interp = -1;
    wait_vint_pc = -1;
    interleave_irq = 0;
    glue_sched_fiber = fiber_convert_thread();
    test_core_reset_schedule();
    machine_line_start = machine_z80_offset = 0;
    spec = test_game_spec;
    profile = test_game_profile;
    // The counter is the main loop's pass count, so the yield log's count column equals passes
    // made.
    profile.frame_counter_addr = 0xFF0020;
    profile.vblank_flag_offset = 0x0013;  // low byte of the handler's count long
    adapter_use(&spec, &profile);
    // The yield log goes to a per-process temp file that yield_lines reads back.
    glue_yield_log = std::fopen(yield_path.c_str(), "w");
    ASSERT_NE(glue_yield_log, nullptr);
    glue_pacing_accurate = 0;
    glue_accounting_rearm();
  }
  void TearDown() override {
    if (game_fiber != nullptr) fiber_destroy(game_fiber);
    game_fiber = nullptr;
    game_fiber_live = 0;
    if (glue_yield_log) std::fclose(glue_yield_log);
    glue_yield_log = nullptr;
    std::remove(yield_path.c_str());
    glue_pacing_accurate = 0;
    unsetenv("GENESIS_FORCE_INTERP");
    unsetenv("GENESIS_COSIM_WAITVBL_PC");
    force_interp = -1;
    wait_vint_pc = -1;
    interleave_irq = -1;
    halted = halt_request = 0;
    frame_count = 0;
    cycle_accum = cycle_clock = 0;
    glue_accounting_rearm();
    adapter_use(&game_spec, &game_profile);
    std::memset(rom_image, 0, ROM_IMAGE_SIZE);
  }

  // 262 lines of one slice each, the vertical interrupt at line 224, then the
  // core's end-of-frame hooks. Returns cycle_accum before the frame's end.
  u32 run_frame() {
    glue_reset_bus_cycles();
    glue_clear_spin_trackers();
    for (u32 line = 0; line < 262; ++line) {
      machine_scanline = line;
      machine_line_start = line * 3420;
      glue_run_game_slice(488);
      glue_deliver_pending_vblank(&machine);
      if (line == 224) glue_deliver_irq(6, &machine);
    }
    // Read before glue_end_frame, which runs the core's end-of-frame hooks, so the value is what
    // the frame itself left.
    u32 accum = cycle_accum;
    glue_end_frame();
    glue_end_frame_stats();
    return accum;
  }
  std::vector<std::string> yield_lines() {
    std::fflush(glue_yield_log);
    return lines_of(read_file(yield_path));
  }
};

TEST_F(ForcedInterp, MainLoopYieldsAtTheWaitPointOncePerFrame) {
  struct row {
    const char* what;
    u32 accurate;
    i32 interleave;
  } rows[] = {{"fiber pacing", 0, 0}, {"accurate pacing", 1, 0}, {"fiber, interleaved", 0, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // TEST_F runs SetUp once, so each row tears down and sets up again to start from a cold core.
    TearDown();
    SetUp();
    glue_pacing_accurate = r.accurate;
    interleave_irq = r.interleave;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(glue_create_game_fiber(0), 1u);
    std::vector<u32> accums;
    for (int f = 0; f < 4; ++f) accums.push_back(run_frame());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[FORCE_INTERP] enabled — m68k_interp drives the game\n"), std::string::npos);
    EXPECT_NE(err.find("[FORCE_INTERP] driving from reset PC $000200\n"), std::string::npos);
    EXPECT_EQ(err.find("HALT"), std::string::npos) << err;

    // One handler run and one main-loop pass per frame; waiting again.
    EXPECT_EQ(ram_long(0x0010), 4u);
    EXPECT_EQ(ram_long(0x0020), 4u);
    EXPECT_EQ(glue_internal.yield_reason, YIELD_WAIT_VINT);
    EXPECT_EQ(glue_internal.waiting_vblank, 1u);
    EXPECT_EQ(m68k_regs.pc, WAIT_ROUTINE);
    EXPECT_EQ(m68k_regs.sr, 0x2300);
    EXPECT_EQ(m68k_regs.a[7], 0x00FFFF00u - 4);  // the wait routine's return address is on the stack

    for (size_t f = 0; f < accums.size(); ++f) {
      if (r.accurate) {
        // Accurate pacing lets the accumulator grow each frame past the initial threshold; fiber
        // pacing keeps only the few cycles since the wait point.
        EXPECT_GE(accums[f], CYCLE_THRESHOLD_INITIAL) << "frame " << f;
        if (f > 0) {
          EXPECT_GT(accums[f], accums[f - 1]) << "frame " << f;
        }
      } else {
        EXPECT_LT(accums[f], 200u) << "frame " << f;  // only the cycles since the wait point
      }
    }
    // "frame cycle_acc count vblank": one line per WaitForVint point.
    std::vector<std::string> lines = yield_lines();
    // Four frames give five lines: the first wait is reached in frame 0 before any interrupt, then
    // one more per frame.
    ASSERT_EQ(lines.size(), 5u);
    for (u32 i = 0; i < lines.size(); ++i) {
      unsigned long long frame = 99;
      unsigned accum = 0, count = 99, vbl = 99;
      ASSERT_EQ(std::sscanf(lines[i].c_str(), "%llu %u %u %u", &frame, &accum, &count, &vbl), 4) << lines[i];
      EXPECT_EQ(frame, i == 0 ? 0u : i - 1u) << lines[i];
      EXPECT_EQ(count, i) << lines[i];
      // The VBlank column is work-RAM offset $13, the low byte of the handler's count, so it reads
      // i just as the pass count does.
      EXPECT_EQ(vbl, i) << lines[i];
      if (i > 0 && !r.accurate) {
        EXPECT_LT(accum, 200u) << lines[i];
      }
    }
  }
}

// The yield line reads the profile's variables through the bus at their
// 68000 addresses (the frame counter wherever it lives, the VBlank byte at
// its work-RAM offset); one the profile does not provide shows as 0, not as
// the bytes at address 0 or at work-RAM offset 0.
TEST_F(ForcedInterp, YieldLogReadsTheProfileVariablesAtTheirAddresses) {
  struct row {
    const char* what;
    u32 counter_addr;
    u16 vblank_offset;
    // The first row tells a 68000 address from a work-RAM offset: the counter comes from ROM at
    // $700, but offset $704 reads work RAM's A5, not the ROM's 5A at $704.
    u32 count, vblank;
  } rows[] = {
      {"counter in ROM", 0x000700, 0x0704, 0x12345678, 0xA5},
      {"not provided", 0, 0, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    TearDown();
    SetUp();
    rom_long(0x000700, 0x12345678);
    rom_word(0x000704, 0x5A00);
    // Seeding these offsets with A5 makes a read at the wrong place show A5 instead of the ROM
    // value or 0.
    for (u32 off : {0x0700u, 0x0704u, 0x0000u, 0x0001u, 0x0002u, 0x0003u}) work_ram[off] = 0xA5;
    profile.frame_counter_addr = r.counter_addr;
    profile.vblank_flag_offset = r.vblank_offset;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(glue_create_game_fiber(0), 1u);
    run_frame();
    run_frame();
    ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines = yield_lines();
    // Two frames give three lines, the extra one from the first wait in frame 0.
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines) {
      unsigned long long frame = 0;
      unsigned accum = 0, count = 99, vbl = 99;
      ASSERT_EQ(std::sscanf(line.c_str(), "%llu %u %u %u", &frame, &accum, &count, &vbl), 4) << line;
      EXPECT_EQ(count, r.count) << line;
      EXPECT_EQ(vbl, r.vblank) << line;
    }
  }
}

TEST_F(ForcedInterp, UnimplementedInstructionHaltsAndParks) {
  rom_word(0x200, 0x4AFC);  // ILLEGAL
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(glue_create_game_fiber(0), 1u);
  for (int i = 0; i < 3; ++i) {
    glue_run_game_slice(488);
    EXPECT_EQ(glue_internal.yield_reason, YIELD_PARKED);
  }
  run_frame();  // the console keeps running frames
  std::string err = ::testing::internal::GetCapturedStderr();
  const char* halt =
      "[FORCE_INTERP] HALT st=1 at PC=$000200 op=$4AFC — parking (unimplemented instruction: complete the "
      "interpreter)\n";
  size_t at = err.find(halt);
  ASSERT_NE(at, std::string::npos) << err;
  // One message over three slices and a frame: the parked fiber reports its halt only once.
  EXPECT_EQ(err.find(halt, at + 1), std::string::npos);
  // The parked game still lets frames end and count.
  EXPECT_EQ(frame_count, 1u);
}

TEST_F(ForcedInterp, HaltRequestParksAtTheWaitPointWhenTheHookAgrees) {
  spec.halt_hook = test_halt_hook;
  halt_hook_answer = 1;
  ASSERT_EQ(glue_create_game_fiber(0), 1u);
  run_frame();
  ASSERT_EQ(ram_long(0x0020), 1u);
  glue_request_halt(1);
  run_frame();  // the next wait point parks
  EXPECT_EQ(halted, 1u);
  const u32 passes = ram_long(0x0020);
  run_frame();
  run_frame();
  // The pass count stays put while halted, since no slice runs then.
  EXPECT_EQ(ram_long(0x0020), passes);  // no slice ran while halted
  glue_request_halt(0);
  run_frame();
  run_frame();
  // Clearing the request lets slices run again, so passes resume.
  EXPECT_GT(ram_long(0x0020), passes);
  halt_hook_answer = 0;
}

TEST_F(ForcedInterp, WaitPointInsideAnInterruptHandlerOnlyReturns) {
  struct row {
    const char* what;
    u32 side_call;
    u32 on_game_fiber;
  } rows[] = {{"side call", 1, 0}, {"deferred handler", 0, 1}};
  for (const auto& r : rows) {
    in_side_call = r.side_call;
    glue_internal.irq_on_game_fiber = r.on_game_fiber;
    m68k_regs.sr = 0x2700;
    m68k_regs.a[7] = 0x00FFF000;
    // The long on the stack at $FFF000 is the return address $054EB4; the wait point pops it,
    // leaving PC at $054EB4 and A7 four higher.
    work_ram[0xF000] = 0x00;
    work_ram[0xF001] = 0x05;
    work_ram[0xF002] = 0x4E;
    work_ram[0xF003] = 0xB4;
    m68k_regs.pc = WAIT_ROUTINE;
    glue_set_bus_watchdog_count(5);
    // An unchanged accumulator shows the wait point did no yield accounting here.
    cycle_accum = 1234;
    glue_wait_vint_point();  // on the scheduler fiber: it must not yield
    EXPECT_EQ(m68k_regs.sr, 0x2300) << r.what;
    EXPECT_EQ(m68k_regs.pc, 0x054EB4u) << r.what;
    EXPECT_EQ(m68k_regs.a[7], 0x00FFF004u) << r.what;
    EXPECT_EQ(glue_internal.waiting_vblank, 0u) << r.what;
    EXPECT_EQ(glue_internal.wait_reached, 0u) << r.what;
    EXPECT_EQ(cycle_accum, 1234u) << r.what;
  }
  in_side_call = glue_internal.irq_on_game_fiber = 0;
  // Neither row writes a yield line, since neither wait point yields.
  EXPECT_TRUE(yield_lines().empty());
}

}  // namespace
