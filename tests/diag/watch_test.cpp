// Watchpoints, the memory-write log and the FM trace, over loopback; the
// log's lines are fed through the core's counted bus writes.
#include "diag/watch.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/exe_dir.h"
#include "core/glue_bus.h"
#include "core/glue_peek.h"
#include "core/glue_state.h"
#include "core/m68k_regs.h"
#include "diag/watch_internal.h"
#include "game/adapter.h"
#include "machine/bus.h"
#include "tests/diag/cmd_loopback.h"

namespace {

// Fixture for the watch and log tests. It points exe_dir at `dir` and moves into `home` before the
// loopback server starts, and TearDown undoes this in reverse.
class Watch : public CmdLoopback {
 protected:
  // The server's logs land in the current directory (`home`), not beside the
  // executable (`dir`); a path typed on the command line is relative to the
  // current directory too.
  void SetUp() override {
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_NE(mkdtemp(home), nullptr);
    std::memcpy(saved_exe_dir, exe_dir, sizeof saved_exe_dir);
    exe_dir_set_from_path((std::string(dir) + "/runner").c_str());
    // The working directory is saved so TearDown can return to it.
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(home), 0);
    CmdLoopback::SetUp();
    std::memset(work_ram, 0, sizeof work_ram);
    saved_regs = m68k_regs;
  }
  void TearDown() override {
    // The server stops before the log files are closed and removed.
    CmdLoopback::TearDown();
    // Stop whatever a test left running, then remove the files.
    mem_write_log_frame_tick();
    if (watch_internal.mem_write_log.file != nullptr) std::fclose(watch_internal.mem_write_log.file);
    // Defaulting the state structs leaves both logs inactive and without a file for the next test.
    watch_internal.mem_write_log = mem_write_log_state{};
    if (watch_internal.fm_trace.file != nullptr) std::fclose(watch_internal.fm_trace.file);
    watch_internal.fm_trace = fm_trace_state{};
    // Clearing the hook stops bus writes from reaching the write log in later tests.
    write_watch_hook = nullptr;
    m68k_regs = saved_regs;
    // access returning nonzero means no file exists at that path.
    EXPECT_NE(access(beside_exe("mem_write_log_native.log").c_str(), F_OK), 0) << "a server log beside the executable";
    EXPECT_NE(access(beside_exe("fm_trace_native.log").c_str(), F_OK), 0) << "a server log beside the executable";
    std::remove(in_home("mem_write_log_native.log").c_str());
    std::remove(in_home("fm_trace_native.log").c_str());
    // cli.log is relative, so it is removed before leaving `home`.
    std::remove("cli.log");
    EXPECT_EQ(chdir(old_cwd), 0);
    // Each rmdir only succeeds once its directory is empty.
    rmdir(dir);
    rmdir(home);
    std::memcpy(exe_dir, saved_exe_dir, sizeof saved_exe_dir);
  }
  // Reads the whole file into a string, which is empty if the file cannot be opened.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string beside_exe(const char* name) const { return std::string(dir) + "/" + name; }
  std::string in_home(const char* name) const { return std::string(home) + "/" + name; }
  // mkdtemp rewrites the X's in place, so beside_exe and in_home use the real names once SetUp has
  // run.
  char dir[32] = "/tmp/watch_test_XXXXXX";
  char home[32] = "/tmp/watch_home_XXXXXX";
  char old_cwd[4096] = {};
  char saved_exe_dir[sizeof exe_dir] = {};
  m68k_reg_file saved_regs{};
};

TEST_F(Watch, SlotsStoreTheAddressAsGiven) {
  // The reply shows the low 16 bits, 0xF604, but unwatch must be given the address as typed,
  // 0xFFF604.
  EXPECT_EQ(ask(R"({"id":1,"cmd":"watch","addr":"0xFFF604"})"), R"({"id":1,"ok":true,"slot":0,"addr":"0xF604"})");
  EXPECT_EQ(ask(R"({"id":2,"cmd":"unwatch","addr":"0xF604"})"),
            R"({"id":2,"ok":false,"error":"watchpoint not found"})");
  EXPECT_EQ(ask(R"({"id":3,"cmd":"unwatch","addr":"0xFFF604"})"), R"({"id":3,"ok":true,"cleared":"0xF604"})");
  // 16774660 is 0xFFF604 as a number, and it is refused: watch only takes hex strings.
  EXPECT_EQ(ask(R"({"id":4,"cmd":"watch","addr":16774660})"), R"({"id":4,"ok":false,"error":"missing addr"})");
  // The same address may fill all eight slots.
  for (int k = 0; k < 8; ++k)
    EXPECT_EQ(ask(R"({"id":5,"cmd":"watch","addr":"FF0000"})"),
              R"({"id":5,"ok":true,"slot":)" + std::to_string(k) + R"(,"addr":"0x0000"})");
  EXPECT_EQ(ask(R"({"id":6,"cmd":"watch","addr":"FF0001"})"),
            R"({"id":6,"ok":false,"error":"all 8 watchpoint slots full"})");
  // Clearing one slot frees exactly that slot for the next watch.
  EXPECT_EQ(ask(R"({"id":7,"cmd":"unwatch","addr":"FF0000"})"), R"({"id":7,"ok":true,"cleared":"0x0000"})");
  EXPECT_EQ(ask(R"({"id":8,"cmd":"watch","addr":"FF0002"})"), R"({"id":8,"ok":true,"slot":0,"addr":"0x0002"})");
}

// Watching records the current byte (5) as the baseline for later notices.
TEST_F(Watch, ChangedBytesSendNoticesAtThePoll) {
  work_ram[0x0010] = 5;
  ask(R"({"id":1,"cmd":"watch","addr":"FF0010"})");
  ask(R"({"id":2,"cmd":"watch","addr":"FF0010"})");  // two slots, two notices per change
  ask(R"({"id":3,"cmd":"watch","addr":"FF0020"})");
  EXPECT_TRUE(silent(3));
  // A change and its undo between two polls leaves no trace.
  work_ram[0x0020] = 9;
  work_ram[0x0020] = 0;
  EXPECT_TRUE(silent(2));
  // Several changes between polls give one notice with the values before and after.
  frame_ring_capture(77);
  work_ram[0x0010] = 6;
  work_ram[0x0010] = 7;
  const std::vector<std::string> got = lines(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"({"watchpoint":{"addr":"0x0010","old":5,"new":7,"frame":77}})");
  // The duplicate slot gives an identical second notice.
  EXPECT_EQ(got[1], got[0]);
  // The baseline moves to 7, so the next poll stays quiet.
  EXPECT_TRUE(silent(2));
  // The notices of a poll come before that poll's replies.
  work_ram[0x0020] = 1;
  send_text("{\"id\":9,\"cmd\":\"ping\"}\n");
  const std::vector<std::string> two = lines(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], R"({"watchpoint":{"addr":"0x0020","old":0,"new":1,"frame":77}})");
  EXPECT_EQ(two[1], R"({"id":9,"ok":true,"frame":77})");
}

TEST_F(Watch, MemoryWriteLogCommandAndLines) {
  struct row {
    const char* request;
    const char* reply;
  };
  // A missing or non-array addrs, or an array with no numeric entries (true and [1] are skipped),
  // is refused. A request without action is a status query that carries no ok field.
  const row refusals[] = {
      {R"({"id":1,"cmd":"memory_write_log","action":"start"})",
       R"({"id":1,"ok":false,"error":"action must be on or off"})"},
      {R"({"id":1,"cmd":"memory_write_log","action":"on"})", R"({"id":1,"ok":false,"error":"missing addrs array"})"},
      {R"({"id":1,"cmd":"memory_write_log","action":"on","addrs":16711680})",
       R"({"id":1,"ok":false,"error":"addrs must be an array"})"},
      {R"({"id":1,"cmd":"memory_write_log","action":"on","addrs":[]})", R"({"id":1,"ok":false,"error":"addrs empty"})"},
      {R"({"id":1,"cmd":"memory_write_log","action":"on","addrs":[true,[1]]})",
       R"({"id":1,"ok":false,"error":"addrs empty"})"},
      {R"({"id":1,"cmd":"memory_write_log"})", R"({"id":1,"active":false,"frames":0,"addrs":0})"},
  };
  for (const row& r : refusals) EXPECT_EQ(ask(r.request), r.reply) << r.request;
  // No refused request arms the write hook.
  EXPECT_EQ(write_watch_hook, nullptr);

  // Numbers and hex strings both work here. 33554433 is 0x2000001, which the header lists masked
  // to 24 bits as 0x000001.
  EXPECT_EQ(
      ask(R"({"id":2,"cmd":"memory_write_log","action":"on","addrs":[16711680, "0xFF0010", 33554433],"frames":2})"),
      R"({"id":2,"ok":true,"file":"mem_write_log_native.log","max_frames":2,"addrs":3})");
  EXPECT_NE(write_watch_hook, nullptr);
  // The game's frame counter and mode come from the adapter profile.
  const game_spec_record* spec = adapter_spec;
  const game_profile_record* prof = adapter_profile;
  game_profile_record custom = *prof;
  custom.frame_counter_addr = 0xFFFE20;
  custom.game_mode_addr = 0xFFF600;
  adapter_use(spec, &custom);
  const u32 fc = custom.frame_counter_addr, gm = custom.game_mode_addr;
  // The counter bytes 00 00 01 02 read as 0x102 = 258 in the internal_frame column, and game mode
  // 0x0C is 12.
  work_ram[fc & 0xFFFF] = 0;
  work_ram[(fc + 1) & 0xFFFF] = 0;
  work_ram[(fc + 2) & 0xFFFF] = 1;
  work_ram[(fc + 3) & 0xFFFF] = 2;
  work_ram[gm & 0xFFFF] = 0x0C;
  m68k_regs.a[7] = 0x12FFFE00;  // only the low 24 bits are shown; stack read from work RAM
  // The first four stack longs, each cut to 24 bits, become ret0..ret3: 0xAA001234 gives 0x001234,
  // then 0x000040, 0xFF0010 and 0.
  const u8 stack[16] = {0xAA, 0x00, 0x12, 0x34, 0, 0, 0, 0x40, 0, 0xFF, 0x00, 0x10, 0, 0, 0, 0};
  std::memcpy(work_ram + 0xFE00, stack, sizeof stack);
  const u64 yields = budget_yields;
  // budget_yields and cycle_clock fill the yield and target_cycle columns and are saved, then
  // restored.
  budget_yields = 5000000000ULL;
  const u32 clock = cycle_clock;
  cycle_clock = 1234;
  // The long write puts 0x11, 0x22, 0x33 and 0x44 at $FF000E..$FF0011, so only 0x33 is logged.
  glue_write32(0xFF000E, 0x11223344);  // bytes at $FF000E..$FF0011: only $FF0010 is watched
  glue_poke8(0xFF0000, 0x99);          // tool pokes are not logged
  glue_write8(0x1000001, 0x55);        // $000001 wraps in and is watched ($2000001 masked)
  cycle_clock = clock;
  budget_yields = yields;
  adapter_use(spec, prof);
  // No frame has been ticked yet, so frames is 0 and wall_frame is 0 in the lines.
  EXPECT_EQ(ask(R"({"id":3,"cmd":"memory_write_log"})"), R"({"id":3,"active":true,"frames":0,"addrs":3})");
  mem_write_log_frame_tick();
  mem_write_log_frame_tick();  // the second host frame ends the log
  EXPECT_EQ(write_watch_hook, nullptr);
  EXPECT_EQ(ask(R"({"id":4,"cmd":"memory_write_log"})"), R"({"id":4,"active":false,"frames":2,"addrs":3})");
  const std::string text = slurp(in_home("mem_write_log_native.log"));
  const std::string head =
      "# wall_frame internal_frame game_mode address value a7 ret0 ret1 ret2 ret3 target_cycle yield\n"
      "# watching: 0xFF0000 0xFF0010 0x000001\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  // Each line ends with a space after the yield column.
  std::string want =
      "0 258 12 0xFF0010 0x33 0xFFFE00 0x001234 0x000040 0xFF0010 0x000000 1234 5000000000 \n"
      "0 258 12 0x000001 0x55 0xFFFE00 0x001234 0x000040 0xFF0010 0x000000 1234 5000000000 \n";
  EXPECT_EQ(text.substr(head.size()), want);
  // Stopping a log that ended is answered too.
  EXPECT_EQ(ask(R"({"id":5,"cmd":"memory_write_log","action":"off"})"), R"({"id":5,"ok":true})");
}

TEST_F(Watch, LongWriteLogsOnlyTheWatchedByte) {
  // 16711681 is 0xFF0001, the second byte of the long written next.
  ask(R"({"id":1,"cmd":"memory_write_log","action":"on","addrs":[16711681]})");
  // Only 0xB2, the byte landing at $FF0001, is logged.
  glue_write32(0xFF0000, 0xA1B2C3D4);
  ask(R"({"id":2,"cmd":"memory_write_log","action":"off"})");
  EXPECT_EQ(write_watch_hook, nullptr);
  glue_write8(0xFF0001, 0x00);  // after the stop: not logged
  std::istringstream in(slurp(in_home("mem_write_log_native.log")));
  std::string line;
  std::vector<std::string> data;
  // Header lines start with '#' and are skipped.
  while (std::getline(in, line))
    if (line[0] != '#') data.push_back(line);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_NE(data[0].find(" 0xFF0001 0xB2 "), std::string::npos) << data[0];
}

// Address pairs are ranges, swapped when low is above high. 0x1A00000 masks to the single address
// 0xA00000.
TEST_F(Watch, CommandLineArmingSwapsBoundsAndHasNoLimitAtZero) {
  const u32 lows[2] = {0xFF0010, 0x1A00000};
  const u32 highs[2] = {0xFF0000, 0x1A00000};
  // A count of 0, a count of 33 and an unopenable path are all refused with 0 and leave the hook
  // unset.
  EXPECT_EQ(mem_write_log_arm_cli(lows, highs, 0, 0, "cli.log"), 0);
  EXPECT_EQ(mem_write_log_arm_cli(lows, highs, 33, 0, "cli.log"), 0);
  EXPECT_EQ(mem_write_log_arm_cli(lows, highs, 1, 0, "/nonexistent-dir/cli.log"), 0);
  EXPECT_EQ(write_watch_hook, nullptr);
  // A frame limit of 0 arms the log with no frame limit, so it stays active after 1000 ticks.
  ASSERT_EQ(mem_write_log_arm_cli(lows, highs, 2, 0, "cli.log"), 1);
  // The word write logs both bytes, $FF0008 = 0x01 and $FF0009 = 0x02, inside the inclusive range.
  glue_write16(0xFF0008, 0x0102);
  glue_write8(0xFF0011, 0x03);  // just above the range
  for (int k = 0; k < 1000; ++k) mem_write_log_frame_tick();
  EXPECT_EQ(watch_internal.mem_write_log.active, 1);
  // This line carries wall_frame 1000, the number of ticks so far.
  glue_write8(0xA00000, 0x04);  // the single address $A00000
  // The file is still open, so it is flushed before being read.
  std::fflush(watch_internal.mem_write_log.file);
  const std::string text = slurp("cli.log");
  EXPECT_NE(text.find("# watching: 0xFF0000-0xFF0010 0xA00000\n"), std::string::npos);
  EXPECT_NE(text.find("\n0 0 0 0xFF0008 0x01 "), std::string::npos);
  EXPECT_NE(text.find("\n0 0 0 0xFF0009 0x02 "), std::string::npos);
  EXPECT_EQ(text.find("0xFF0011 0x03"), std::string::npos);
  EXPECT_NE(text.find("\n1000 0 0 0xA00000 0x04 "), std::string::npos);
}

// The trace starts at the captured frame 41, with a default limit of 300 frames, and its file
// holds only the header.
TEST_F(Watch, FmTraceHeaderAndFrameLimit) {
  frame_ring_capture(41);
  EXPECT_EQ(ask(R"({"id":1,"cmd":"fm_trace","action":"on"})"),
            R"({"id":1,"ok":true,"file":"fm_trace_native.log","max_frames":300,"start_frame":41})");
  EXPECT_EQ(slurp(in_home("fm_trace_native.log")), "# frame master_cycle address value a7 ret0 ret1 ret2 ret3\n");
  // Turning the trace on again while it runs is accepted and takes the new limit of 2.
  EXPECT_NE(ask(R"({"id":2,"cmd":"fm_trace","action":"on","frames":2})").find("\"max_frames\":2,"), std::string::npos);
  fm_trace_frame_tick();
  EXPECT_EQ(ask(R"({"id":3,"cmd":"fm_trace"})"), R"({"id":3,"active":true,"frames":1})");
  fm_trace_frame_tick();
  // The second tick reaches the limit and ends the trace.
  EXPECT_EQ(ask(R"({"id":4,"cmd":"fm_trace"})"), R"({"id":4,"active":false,"frames":2})");
  EXPECT_EQ(ask(R"({"id":5,"cmd":"fm_trace","action":"off"})"), R"({"id":5,"ok":true})");
  // A numeric action is treated like no action, a status query, while an unknown string is
  // refused.
  EXPECT_EQ(ask(R"({"id":6,"cmd":"fm_trace","action":7})"), R"({"id":6,"active":false,"frames":2})");
  EXPECT_EQ(ask(R"({"id":6,"cmd":"fm_trace","action":"go"})"),
            R"({"id":6,"ok":false,"error":"action must be on or off"})");
}

}  // namespace
