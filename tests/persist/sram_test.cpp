// Battery RAM files: naming, load of a matching file only, the 30-quiet-frame
// flush rule and what a failed flush leaves behind.
#include "persist/sram.h"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/glue_state.h"
#include "core/glue_state_internal.h"
#include "core/m68k_shape.h"
#include "game/adapter.h"
#include "machine/bus.h"
#include "machine/machine.h"
#include "machine/machine_state.h"
#include "persist/sram_internal.h"
#include "tests/persist/persist_fixture.h"
#include "tests/support/device_node.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/lock_holder.h"
#include "tests/support/test_adapter.h"
#include "tests/support/test_core.h"

namespace {

using namespace persist_test;

// The names in a folder, sorted.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

game_spec_record spec;
const char* chosen_name = nullptr;
const char* pick_name() { return chosen_name; }
int flushes = 0;
int loaded_flag = -1;
void on_flush(const char*, const u8*, u32) { ++flushes; }
void on_loaded(const char*, const u8*, u32, i32 loaded) { loaded_flag = loaded; }

class BatteryRam : public ::testing::Test {
 protected:
  void SetUp() override {
    spec = test_game_spec;
    spec.sram_file_name = pick_name;
    spec.on_sram_flush = on_flush;
    spec.on_sram_loaded = on_loaded;
    adapter_use(&spec, &test_game_profile);
    chosen_name = nullptr;
    flushes = 0;
    loaded_flag = -1;
    dir = scratch_dir();
    sram_set_directory("");  // the executable's directory
    // The search for images other sessions left stays in the scratch folder.
    sram_set_temp_folder(dir.c_str());
    setenv("HOME", dir.c_str(), 1);
    machine_init();
    bus_sram_set_window(&machine.bus, 0x200000, 0x200FFF);
    size = bus_sram_size(&machine.bus);
    ASSERT_EQ(size, 0x1000u);
    data = bus_sram_data(&machine.bus);
  }
  void quiet_load(const char* rom) {
    testing::internal::CaptureStderr();
    sram_load(rom);
    log = testing::internal::GetCapturedStderr();
  }
  // The name a fallback of the battery RAM file `path` gets.
  static std::string fallback_of(const std::string& path) {
    char base[256];
    sram_fallback_base_of(path.c_str(), base, sizeof base);
    return base;
  }
  std::string dir, log;
  u32 size = 0;
  u8* data = nullptr;
};

TEST_F(BatteryRam, FileNames) {
  const struct {
    const char* rom;
    const char* adapter;
    const char* name;
  } cases[] = {
      // clang-format off
      {"/roms/Game.bin", nullptr, "Game.srm"},
      {"/roms/v1.2/game", nullptr, "game.srm"},           // a dot only in the directory
      {"/roms/a.b.bin", nullptr, "a.b.srm"},              // only the last extension goes
      {"C:\\roms\\win.md", nullptr, "win.srm"},
      {"/x\\y/z\\last.gen", nullptr, "last.srm"},         // whichever separator comes later
      {"bare", nullptr, "bare.srm"},
      {"/roms/Game.bin", "", "Game.srm"},                  // empty: the default name
      {"/roms/Game.bin", "custom.sav", "custom.sav"},
      {"/roms/Game.bin", "..sav", "..sav"},
      // clang-format on
  };
  for (const auto& c : cases) {
    chosen_name = c.adapter;
    quiet_load(c.rom);
    EXPECT_EQ(std::string(sram_state.path), dir + c.name) << c.rom;
  }

  // The files of its own in that folder: the file and those set aside from
  // it, a second runner's among them.
  chosen_name = nullptr;
  quiet_load("/roms/Game.bin");
  const struct {
    const char* name;
    int own;
  } names[] = {
      // clang-format off
      {"Game.srm", 1},        {"Game.srm.tmp", 1},  {"Game.srm.runner-4242", 1}, {"Game.srm.runner-4242-2", 1},
      {"Game.srm.bad.1", 1},  {"Game.srmx", 0},     {"Game.sr", 0},              {"Other.srm", 0},
      {"native_save_1.bin", 0},
      // clang-format on
  };
  for (const auto& n : names) EXPECT_EQ(sram_own_file_name(n.name), n.own) << n.name;
}

TEST_F(BatteryRam, InvalidAdapterNameEndsTheProgram) {
  for (const char* bad : {"../x.srm", "..", ".", "a/b", "a\\b", "c:x"}) {
    chosen_name = bad;
    EXPECT_EXIT(sram_load("/roms/g.bin"), ::testing::ExitedWithCode(1),
                "\\[SRAM\\] invalid game-selected save filename")
        << bad;
  }
  const std::string too_long(256, 'n');
  chosen_name = too_long.c_str();
  EXPECT_EXIT(sram_load("/roms/g.bin"), ::testing::ExitedWithCode(1), "invalid game-selected");
}

TEST_F(BatteryRam, LoadsOnlyAFileOfTheWindowsSize) {
  quiet_load("/roms/g.bin");
  EXPECT_EQ(log, "[SRAM] no save file yet (" + dir + "g.srm) \u2014 starting fresh\n");
  EXPECT_EQ(loaded_flag, 0);

  for (const long delta : {-1L, 1L}) {
    const std::vector<u8> other(size_t(long(size) + delta), 0x77);
    write_file(dir + "g.srm", other);
    std::memset(data, 0x11, size);
    quiet_load("/roms/g.bin");
    EXPECT_EQ(log, "[SRAM] IGNORING " + dir + "g.srm \u2014 file " + std::to_string(other.size()) +
                       " B != cart SRAM 4096 B (truncated/oversized/foreign); starting fresh\n");
    EXPECT_EQ(data[0], 0x11);
    EXPECT_EQ(read_file(dir + "g.srm"), other) << "an ignored file stays as it is";
    EXPECT_EQ(loaded_flag, 0);
  }

  std::vector<u8> saved(size);
  for (u32 i = 0; i < size; ++i) saved[i] = u8(i * 7);
  write_file(dir + "g.srm", saved);
  quiet_load("/roms/g.bin");
  EXPECT_EQ(log, "[SRAM] loaded 4096/4096 bytes from " + dir + "g.srm\n");
  EXPECT_EQ(std::memcmp(data, saved.data(), size), 0);
  EXPECT_EQ(loaded_flag, 1);
  EXPECT_EQ(sram_state.last_hash, sram_hash());
  EXPECT_EQ(sram_state.dirty, 0u);
}

TEST_F(BatteryRam, WrittenOnceAfterThirtyQuietFrames) {
  quiet_load("/roms/g.bin");
  testing::internal::CaptureStderr();
  for (u32 frame = 1; frame <= 200; ++frame) {
    if (frame == 100) data[5] = 1;
    if (frame == 110) data[6] = 2;
    sram_frame_tick(frame);
    if (frame == 139) {
      EXPECT_EQ(flushes, 0);
    }
    if (frame == 140) {
      EXPECT_EQ(flushes, 1);
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(err, "[SRAM] flushed 4096 bytes to " + dir + "g.srm\n");
  EXPECT_EQ(sram_state.dirty, 0u);
  const std::vector<u8> file = read_file(dir + "g.srm");
  ASSERT_EQ(file.size(), size);
  EXPECT_EQ(file[5], 1);
  EXPECT_EQ(file[6], 2);
  EXPECT_FALSE(exists(dir + "g.srm.tmp"));
}

// The fatal ends of the program that go through exit, from the game fiber
// where they run (the watchdogs, a tail call without a dispatch frame, the
// strict stack check), write battery RAM that changed since its last write,
// the change of the frame they end in too: the file holds the play
// afterwards. They used to drop only the lock, and the play since the last
// quiet flush was lost. Under --benchmark, where the front end's rule does
// not watch battery RAM, nothing is written.
TEST_F(BatteryRam, FatalEndsWriteWhatChanged) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const struct {
    const char* name;
    void (*end)();
    int code;
    const char* line;
  } cases[] = {
      {"instruction watchdog",
       [] {
         insn_watchdog_base = insn_count - INSN_WATCHDOG_LIMIT;
         glue_insn_watchdog();
       },
       2, "instruction watchdog: 20000000 native insns without yielding"},
      {"bus watchdog",
       [] {
         glue_set_bus_watchdog_count(BUS_WATCHDOG_LIMIT - 1);
         glue_bus_watchdog(0xFF0000, 0);
       },
       2, "watchdog: 10000000 bus accesses without yield"},
      {"tail call without a dispatch frame", [] { tail_call(0x001234); }, 2,
       "recompiled tail call without dispatch frame at \\$001234"},
      {"strict stack check",
       [] {
         setenv("GENESIS_STRICT_JSR_STACK", "", 1);
         m68k_shape::stack_mismatch("JSR stack mismatch %X %X %X\n", 1, 2, 3);
       },
       3, "JSR stack mismatch 1 2 3"},
  };
  quiet_load("/roms/g.bin");
  const std::string file = dir + "g.srm";
  // The game saves, then the end comes, in one frame.
  const auto run = [&](void (*end)()) {
    ASSERT_EQ(chdir(dir.c_str()), 0);  // the crash report's last_error.log
    GameRun game;
    game.body = [&] {
      data[5] = 0x5A;
      end();
    };
    game.go();
  };
  sram_state.watched = 1;
  for (const auto& c : cases) {
    std::remove(file.c_str());
    EXPECT_EXIT(run(c.end), testing::ExitedWithCode(c.code),
                std::string(c.line) + "(.|\n)*\\[SRAM\\] flushed 4096 bytes to [^\n]*g\\.srm\n$")
        << c.name;
    const std::vector<u8> bytes = read_file(file);
    ASSERT_EQ(bytes.size(), size) << c.name;
    EXPECT_EQ(bytes[5], 0x5A) << c.name;
  }
  sram_state.watched = 0;
  std::remove(file.c_str());
  EXPECT_EXIT(run(cases[0].end), testing::ExitedWithCode(2), "instruction watchdog");
  EXPECT_FALSE(exists(file));
  sram_close();
}

TEST_F(BatteryRam, FailedFlushesKeepThePreviousFileAndStayDirty) {
  const std::string saves = dir + "saves/";
  ASSERT_EQ(mkdir(saves.c_str(), 0755), 0);
  sram_set_directory(saves.c_str());
  const std::vector<u8> previous(size, 0x42);
  write_file(saves + "g.srm", previous);
  quiet_load("/roms/g.bin");
  data[0] = 0x99;

  // The temporary file cannot be created (its folder is gone for a while):
  // retried on every following frame, said once (a run used to print a line
  // for every frame), and said again when a flush succeeds.
  ASSERT_EQ(rename(saves.c_str(), (dir + "away").c_str()), 0);
  testing::internal::CaptureStderr();
  for (u32 frame = 1; frame <= 100; ++frame) sram_frame_tick(frame);
  std::string err = testing::internal::GetCapturedStderr();
  const std::string open_failed = "[SRAM] flush failed to open " + saves + "g.srm: No such file or directory\n";
  const std::string retrying =
      "[SRAM] retrying every frame without repeating this; the next success or the end of "
      "the session says how it went\n";
  EXPECT_EQ(err, open_failed + retrying);  // frame 31; frames 32 to 100 tried quietly
  EXPECT_EQ(sram_state.dirty, 1u);
  ASSERT_EQ(rename((dir + "away").c_str(), saves.c_str()), 0);
  EXPECT_EQ(read_file(saves + "g.srm"), previous);
  EXPECT_EQ(flushes, 0);
  testing::internal::CaptureStderr();
  sram_frame_tick(101);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SRAM] flushed 4096 bytes to " + saves + "g.srm\n");
  EXPECT_EQ(sram_state.dirty, 0u);
  EXPECT_EQ(read_file(saves + "g.srm")[0], 0x99);
  write_file(saves + "g.srm", previous);
  sram_state.dirty = 1;  // a later change

  // The disk fills during the write: the previous file stays whole and the
  // temporary is removed.
  testing::internal::CaptureStderr();
  {
    const file_size_limit full(size / 2);
    EXPECT_EQ(sram_flush(), 0);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SRAM] atomic flush failed: " + saves + "g.srm: File too large\n" + retrying);
  EXPECT_EQ(read_file(saves + "g.srm"), previous);
  EXPECT_EQ(entries(saves), (std::vector<std::string>{"g.srm", "g.srm.lock"}));

  // The move fails (a folder in the file's place): the temporary is removed too.
  std::remove((saves + "g.srm").c_str());
  ASSERT_EQ(mkdir((saves + "g.srm").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((saves + "g.srm/keep").c_str(), 0755), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sram_flush(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "said already";
  sram_state.failing = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sram_flush(), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[SRAM] atomic flush failed: " + saves + "g.srm: Is a directory\n" + retrying);
  EXPECT_EQ(sram_state.dirty, 1u);
  EXPECT_EQ(entries(saves), (std::vector<std::string>{"g.srm", "g.srm.lock"}));
  EXPECT_TRUE(exists(saves + "g.srm/keep"));
  sram_set_directory("");
}

TEST_F(BatteryRam, AFileOfTheWrongSizeIsKeptAsideBeforeTheFirstWrite) {
  // Sizes from a truncated save or another tool: each is moved aside under
  // a name that says why, never over an earlier one, and said so.
  const std::vector<u8> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
  write_file(dir + "g.srm.wrong-size", earlier);
  u32 kept = 0;
  for (const size_t length : {size_t(0), size_t(1), size_t(size - 1), size_t(size + 1), size_t(1) << 20}) {
    SCOPED_TRACE(length);
    const std::vector<u8> foreign(length, u8(0x30 + kept));
    write_file(dir + "g.srm", foreign);
    quiet_load("/roms/g.bin");
    data[0] = 0x99;
    const std::string aside = "g.srm.wrong-size." + std::to_string(++kept);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sram_flush(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SRAM] kept " + dir + "g.srm (" + std::to_string(length) +
                                                          " B, not the cartridge's 4096 B) aside as " + aside +
                                                          "\n[SRAM] flushed 4096 bytes to " + dir + "g.srm\n");
    EXPECT_EQ(read_file(dir + aside), foreign);
    EXPECT_EQ(read_file(dir + "g.srm").size(), size);
    // Only once: the next flush just writes.
    testing::internal::CaptureStderr();
    EXPECT_EQ(sram_flush(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SRAM] flushed 4096 bytes to " + dir + "g.srm\n");
  }
  EXPECT_EQ(read_file(dir + "g.srm.wrong-size"), earlier);
}

TEST_F(BatteryRam, APlayersLinkedFileIsWrittenThroughAndTheLinkStays) {
  const std::string saves = dir + "cloud/";
  ASSERT_EQ(mkdir(saves.c_str(), 0755), 0);
  const std::vector<u8> previous(size, 0x42);
  write_file(saves + "game.srm", previous);
  ASSERT_EQ(symlink("cloud/game.srm", (dir + "g.srm").c_str()), 0);
  quiet_load("/roms/g.bin");
  EXPECT_EQ(log, "[SRAM] loaded 4096/4096 bytes from " + dir + "g.srm\n");
  data[0] = 0x99;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sram_flush(), 1);
  testing::internal::GetCapturedStderr();
  struct stat st;
  ASSERT_EQ(lstat((dir + "g.srm").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was turned into a regular file";
  const std::vector<u8> written = read_file(saves + "game.srm");
  ASSERT_EQ(written.size(), size);
  EXPECT_EQ(written[0], 0x99);
  EXPECT_EQ(entries(saves), std::vector<std::string>{"game.srm"});
}

TEST_F(BatteryRam, FlushWritesOnlyTheStartUpSize) {
  const std::vector<u8> previous(size, 0x42);
  write_file(dir + "g.srm", previous);
  quiet_load("/roms/g.bin");
  data[0] = 0x99;
  // The window shrinks behind the battery RAM's back: nothing is written.
  machine.bus.sram_end = machine.bus.sram_start + 0x7FF;
  machine.bus.sram_size = 0x800;
  testing::internal::CaptureStderr();
  for (u32 frame = 1; frame <= 40; ++frame) sram_frame_tick(frame);
  const std::string refused = "[SRAM] flush refused: battery RAM is 2048 B, the cartridge's 4096 B: " + dir + "g.srm\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            refused +
                "[SRAM] retrying every frame without repeating this; the next success or the end of the session "
                "says how it went\n");
  // The end of the session says it once more.
  sram_state.dirty = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sram_flush_final(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), refused);
  EXPECT_EQ(read_file(dir + "g.srm"), previous);
  EXPECT_FALSE(exists(dir + "g.srm.tmp"));
  EXPECT_EQ(sram_state.dirty, 1u);
  EXPECT_EQ(flushes, 0);
}

// A folder, a pipe or a link to a device at the battery RAM file's name:
// start-up is never held, nothing there is read, and the first flush moves
// it aside (like a file of the wrong size) and writes the battery RAM.
TEST_F(BatteryRam, AFolderPipeOrDeviceAtTheFileIsSetAsideBeforeTheFirstWrite) {
  const struct {
    const char* what;
    void (*make)(const std::string& path);
    const char* load_line;
    const char* kept_as;
  } rows[] = {
      {"folder",
       [](const std::string& path) {
         ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
         ASSERT_EQ(mkdir((path + "/keep").c_str(), 0755), 0);
       },
       "it is a directory, not a battery RAM file", "a directory, not a battery RAM file"},
      {"pipe", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       "it is a pipe or device, not a battery RAM file", "not a battery RAM file"},
      {"device",
       [](const std::string& path) {
         ASSERT_TRUE(test_device::make_zero(path + ".device"));
         ASSERT_EQ(symlink((path + ".device").c_str(), path.c_str()), 0);
       },
       "it is a pipe or device, not a battery RAM file", "not a battery RAM file"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    dir = scratch_dir();
    r.make(dir + "g.srm");
    std::memset(data, 0x11, size);
    const auto start = std::chrono::steady_clock::now();
    quiet_load("/roms/g.bin");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(log, "[SRAM] IGNORING " + dir + "g.srm \u2014 " + r.load_line + "; starting fresh\n");
    EXPECT_EQ(data[0], 0x11);
    EXPECT_EQ(loaded_flag, 0);
    data[0] = 0x99;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sram_flush(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SRAM] kept " + dir + "g.srm (" + r.kept_as +
                                                          ") aside as g.srm.set-aside\n[SRAM] flushed 4096 bytes to " +
                                                          dir + "g.srm\n");
    const std::vector<u8> written = read_file(dir + "g.srm");
    ASSERT_EQ(written.size(), size);
    EXPECT_EQ(written[0], 0x99);
    struct stat st;
    ASSERT_EQ(lstat((dir + "g.srm.set-aside").c_str(), &st), 0);
    // A link is moved as the link: what it points at stays where it is.
    if (std::string(r.what) == "device") {
      ASSERT_EQ(lstat((dir + "g.srm.device").c_str(), &st), 0);
      EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device behind the link was moved";
    }
  }
}

// Two runners on one battery RAM file: the second says so at start, loads
// the player's file, and keeps its own battery RAM in a file of its own; the
// first runner's file only ever holds the first runner's saves.
TEST_F(BatteryRam, ASecondRunnerKeepsItsBatteryRamInAFileOfItsOwn) {
  const std::vector<u8> saved(size, 0x42);
  write_file(dir + "g.srm", saved);
  quiet_load("/roms/g.bin");  // the first runner: this process
  ASSERT_EQ(log, "[SRAM] loaded 4096/4096 bytes from " + dir + "g.srm\n");
  std::memset(data, 0xA1, size);
  testing::internal::CaptureStderr();
  ASSERT_EQ(sram_flush(), 1);
  testing::internal::GetCapturedStderr();

  const std::string child_log = dir + "second.log";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The second runner: another process on the same folder.
    std::FILE* err = std::freopen(child_log.c_str(), "w", stderr);
    if (err == nullptr) _exit(9);
    sram_load("/roms/g.bin");
    const bool saw_first = data[0] == 0xA1;
    std::memset(data, 0xB2, size);
    const int flushed = sram_flush();
    std::fprintf(stderr, "write_path=%s\n", sram_state.write_path);
    std::fflush(stderr);
    _exit(saw_first && flushed == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string own = dir + "g.srm.runner-" + std::to_string(child);
  const std::vector<u8> text = read_file(child_log);
  const std::string err(text.begin(), text.end());
  EXPECT_EQ(err, "[SRAM] " + dir + "g.srm is in use by another runner; this session keeps its battery RAM in " + own +
                     "\n[SRAM] loaded 4096/4096 bytes from " + dir + "g.srm\n[SRAM] flushed 4096 bytes to " + own +
                     "\nwrite_path=" + own + "\n");
  EXPECT_EQ(read_file(dir + "g.srm"), std::vector<u8>(size, 0xA1)) << "the second runner wrote over the first's";
  EXPECT_EQ(read_file(own), std::vector<u8>(size, 0xB2));

  // The first runner goes on writing its own file.
  std::memset(data, 0xA3, size);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sram_flush(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SRAM] flushed 4096 bytes to " + dir + "g.srm\n");
  EXPECT_EQ(read_file(own), std::vector<u8>(size, 0xB2));
}

// At the end of a session battery RAM that cannot be written where it
// belongs goes to a fallback file whose path is said: beside the file, else
// in $HOME, else in /tmp. Each case runs in a child process with a folder
// of its own mounted for it (a read-only one, a full one), since the tests
// run as root, for whom permission bits stop nothing.
TEST_F(BatteryRam, AtExitUnwritableBatteryRamGoesToAFallbackFile) {
  struct row {
    const char* what;
    bool read_only;      // the battery RAM's folder is mounted read-only
    bool folder;         // a folder stands at the file's name
    bool full;           // the folder's file system is full
    bool home_writable;  // else $HOME is inside the blocked folder
  } rows[] = {
      {"read-only folder", true, false, false, true},
      {"folder in the way in a read-only folder", true, true, false, true},
      {"full disk", false, false, true, true},
      {"full disk, $HOME there too", false, false, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string base = scratch_dir();
    const std::string mnt = base + "mnt/", home = base + "home/", out = base + "child.log";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (std::freopen(out.c_str(), "w", stderr) == nullptr) _exit(9);
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16k") != 0)
        _exit(77);  // no mount namespace here
      sram_set_directory(mnt.c_str());
      sram_set_temp_folder("/tmp");
      if (r.folder) mkdir((mnt + "g.srm").c_str(), 0755);
      else write_file(mnt + "g.srm", std::vector<u8>(size, 0x42));
      setenv("HOME", r.home_writable ? home.c_str() : mnt.c_str(), 1);
      if (r.read_only && mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) _exit(8);
      sram_load("/roms/g.bin");
      if (r.full) {
        std::FILE* filler = std::fopen((mnt + "filler").c_str(), "wb");  // as much as fits
        static const u8 zeros[1024] = {};
        while (filler != nullptr && std::fwrite(zeros, 1, sizeof zeros, filler) == sizeof zeros &&
               std::fflush(filler) == 0) {
        }
        if (filler != nullptr) std::fclose(filler);
      }
      std::memset(data, 0xC3, size);
      sram_state.dirty = 1;
      const int saved = sram_flush_final();
      std::fflush(stderr);
      _exit(saved == 1 && sram_state.dirty == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for the test";
    const std::vector<u8> text = read_file(out);
    const std::string err(text.begin(), text.end());
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    // A folder that cannot hold the lock sends the session to a file of its own.
    const std::string wrote = r.read_only ? "g.srm.runner-" + std::to_string(child) : "g.srm";
    const std::string lead = "[SRAM] could not write " + mnt + wrote + "; this session's battery RAM is saved in ";
    const size_t at = err.find(lead);
    ASSERT_NE(at, std::string::npos) << err;
    const std::string fallback = err.substr(at + lead.size(), err.find(" instead\n", at) - at - lead.size());
    if (r.home_writable) EXPECT_EQ(fallback, home + fallback_of(mnt + "g.srm"));
    else EXPECT_EQ(fallback.rfind("/tmp/" + fallback_of(mnt + "g.srm"), 0), 0u) << fallback;
    EXPECT_EQ(read_file(fallback), std::vector<u8>(size, 0xC3));
    if (!r.home_writable) std::remove(fallback.c_str());
  }
  sram_set_directory("");
}

// A file path that does not fit is refused once at start-up; battery RAM is
// then neither read nor written, and the file a cut would name is untouched.
TEST_F(BatteryRam, PathTooLongIsRefusedNeverCut) {
  const std::string install = long_dir(dir, 496);
  sram_set_directory(install.c_str());
  chosen_name = "a_game_selected_name.srm";  // 24 characters: 520 in all
  const std::string cut = (install + chosen_name).substr(0, 511);
  const std::vector<u8> previous(size, 0x42);
  write_file(cut, previous);
  std::memset(data, 0x11, size);
  quiet_load("/roms/g.bin");
  EXPECT_EQ(log, "[SRAM] path longer than 511 bytes, refused: " + install + chosen_name +
                     "\n[SRAM] battery RAM will not be loaded or saved this run\n");
  EXPECT_EQ(sram_state.present, 0u);
  EXPECT_EQ(data[0], 0x11);
  data[0] = 0x12;
  testing::internal::CaptureStderr();
  for (u32 frame = 1; frame <= 40; ++frame) sram_frame_tick(frame);
  EXPECT_EQ(sram_flush(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file(cut), previous);
  EXPECT_FALSE(exists(cut + ".tmp"));

  // A directory too long to hold is refused when given.
  const std::string deeper = long_dir(install, 520);
  testing::internal::CaptureStderr();
  sram_set_directory(deeper.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SRAM] path longer than 511 bytes, refused: " + deeper + "\n");
  chosen_name = nullptr;
  quiet_load("/roms/g.bin");
  EXPECT_EQ(log, "[SRAM] battery RAM will not be loaded or saved this run\n");
  EXPECT_EQ(sram_state.present, 0u);
  sram_set_directory("");
}

TEST_F(BatteryRam, NothingWithoutBatteryRam) {
  machine_init();
  bus_sram_set_window(&machine.bus, 0, 0);
  ASSERT_EQ(bus_sram_size(&machine.bus), 0u);
  testing::internal::CaptureStderr();
  sram_load("/roms/g.bin");
  for (u32 frame = 1; frame <= 40; ++frame) sram_frame_tick(frame);
  EXPECT_EQ(sram_flush(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(sram_state.present, 0u);
  EXPECT_EQ(loaded_flag, -1);
  EXPECT_FALSE(exists(dir + "g.srm"));
  EXPECT_EQ(sram_hash(), 0xCBF29CE484222325ull);
}

// ---- Images other sessions left, and the session's lock ---------------------------

// Gives a file a modification time `seconds` ago.
void set_age(const std::string& path, long seconds) {
  timespec t[2];
  clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= seconds;
  t[1] = t[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

// The id of a process that has ended.
pid_t ended_pid() {
  const pid_t p = fork();
  if (p == 0) _exit(0);
  waitpid(p, nullptr, 0);
  return p;
}

// A lone start looks beside the file, in $HOME and in the temporary folder
// for what other sessions left (second runners' files, fallbacks), loads
// the newest image and names the others; its first write keeps the file's
// older image aside and removes the file it started from. Five runs sharing
// a folder used to leave side files that every later start ignored.
TEST_F(BatteryRam, ALoneStartLoadsTheNewestImageOthersLeft) {
  const pid_t gone = ended_pid();
  const std::string side = "g.srm.runner-" + std::to_string(gone);
  for (const char* newest : {"side", "beside", "home", "temp", "own"}) {
    SCOPED_TRACE(newest);
    dir = scratch_dir();
    const std::string home = dir + "home/", temp = dir + "temp/";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(temp.c_str(), 0755), 0);
    setenv("HOME", home.c_str(), 1);
    sram_set_temp_folder(temp.c_str());
    const struct {
      const char* key;
      std::string path;
      u8 byte;
    } files[] = {
        {"own", dir + "g.srm", 0x10},
        {"side", dir + side, 0x20},
        {"beside", dir + "g.srm.unsaved", 0x30},
        {"home", home + fallback_of(dir + "g.srm") + ".1", 0x40},
        {"temp", temp + fallback_of(dir + "g.srm"), 0x50},
    };
    std::string newest_path;
    u8 newest_byte = 0;
    long age = 500;
    for (const auto& f : files) {
      write_file(f.path, std::vector<u8>(size, f.byte));
      set_age(f.path, std::strcmp(f.key, newest) == 0 ? 5 : (age -= 50));
      if (std::strcmp(f.key, newest) == 0) {
        newest_path = f.path;
        newest_byte = f.byte;
      }
    }
    // Not images of this session's: a live runner's (another process of this
    // program, whose file came after it started), and one of another size.
    const pid_t runner = fork();
    if (runner == 0) {
      pause();
      _exit(0);
    }
    ASSERT_GT(runner, 0);
    const std::string live = dir + "g.srm.runner-" + std::to_string(runner);
    write_file(live, std::vector<u8>(size, 0x60));
    write_file(dir + side + "-1", std::vector<u8>(size - 1, 0x70));
    write_file(dir + "g.srm.older", std::vector<u8>(size, 0x80));  // kept aside earlier: not offered
    set_age(dir + "g.srm.older", 1);
    const std::string planted = temp + "g.srm.unsaved.7";  // another user's, in a folder open to all
    const bool planting = geteuid() == 0;                  // only root gives a file away
    if (planting) {
      write_file(planted, std::vector<u8>(size, 0x90));
      set_age(planted, 0);
      ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    }

    quiet_load("/roms/g.bin");
    EXPECT_EQ(data[0], newest_byte) << log;
    EXPECT_EQ(loaded_flag, 1);
    const bool own = std::strcmp(newest, "own") == 0;
    if (own) {
      EXPECT_NE(log.find("[SRAM] loaded 4096/4096 bytes from " + dir + "g.srm\n"), std::string::npos) << log;
    } else {
      EXPECT_NE(
          log.find("[SRAM] loaded 4096/4096 bytes from " + newest_path +
                   ", the newest battery RAM image of this game; this session goes on with it in " + dir + "g.srm\n"),
          std::string::npos)
          << log;
    }
    if (!own) {
      EXPECT_NE(log.find("[SRAM] the older image in " + dir +
                         "g.srm is moved aside before this session's first write "
                         "there\n"),
                std::string::npos)
          << log;
    }
    for (const auto& f : files) {
      if (f.path == newest_path || (!own && std::strcmp(f.key, "own") == 0)) continue;
      EXPECT_NE(log.find("[SRAM] an older battery RAM image of this game is kept in " + f.path + "\n"),
                std::string::npos)
          << f.path << "\n"
          << log;
    }
    EXPECT_NE(log.find("[SRAM] " + live + " belongs to a runner still running (pid " + std::to_string(runner) +
                       "); left to it\n"),
              std::string::npos)
        << log;
    kill(runner, SIGKILL);
    waitpid(runner, nullptr, 0);
    EXPECT_NE(log.find("[SRAM] " + dir + side +
                       "-1 is not a battery RAM image of this cartridge (4095 B, not 4096 "
                       "B); left as it is\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("g.srm.older is"), std::string::npos) << log;
    if (planting) {
      EXPECT_NE(log.find("[SRAM] " + planted + " belongs to another user (uid 65534); not loaded\n"), std::string::npos)
          << log;
    }

    data[1] = 0x77;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sram_flush(), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    std::vector<u8> expected(size, newest_byte);
    expected[1] = 0x77;
    EXPECT_EQ(read_file(dir + "g.srm"), expected);
    if (!own) {
      EXPECT_EQ(err, "[SRAM] kept " + dir +
                         "g.srm (an older image than the one loaded) aside as g.srm.older.1\n"
                         "[SRAM] flushed 4096 bytes to " +
                         dir + "g.srm\n[SRAM] removed " + newest_path + ": its battery RAM goes on in " + dir +
                         "g.srm\n");
      EXPECT_EQ(read_file(dir + "g.srm.older.1"), std::vector<u8>(size, 0x10));
      EXPECT_FALSE(exists(newest_path));
    } else {
      EXPECT_EQ(err, "[SRAM] flushed 4096 bytes to " + dir + "g.srm\n");
    }
    // The next start goes on from the file itself.
    sram_close();
    std::memset(data, 0, size);
    quiet_load("/roms/g.bin");
    EXPECT_EQ(data[1], 0x77) << log;
    EXPECT_EQ(log.find("the newest battery RAM image"), std::string::npos) << log;
    sram_close();
  }
}

// A session that started from a fallback and still cannot write where the
// battery RAM belongs keeps its play in that fallback, not in a new one
// beside it (a second "g.srm.unsaved.1" used to follow the first).
TEST_F(BatteryRam, AtExitTheFallbackItStartedFromHoldsThePlay) {
  const std::string saves = dir + "saves/", home = dir + "home/";
  ASSERT_EQ(mkdir(saves.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  setenv("HOME", home.c_str(), 1);
  sram_set_directory(saves.c_str());
  write_file(saves + "g.srm", std::vector<u8>(size, 0x42));
  set_age(saves + "g.srm", 100);
  const std::string fallback = home + fallback_of(saves + "g.srm");
  write_file(fallback, std::vector<u8>(size, 0x43));
  quiet_load("/roms/g.bin");
  ASSERT_EQ(data[0], 0x43) << log;
  ASSERT_EQ(rename(saves.c_str(), (dir + "away").c_str()), 0);
  data[0] = 0x44;
  sram_state.dirty = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sram_flush_final(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SRAM] flush failed to open " + saves + "g.srm: No such file or directory\n[SRAM] could not write " +
                saves + "g.srm; this session's battery RAM is saved in " + fallback + " instead\n");
  std::vector<u8> played(size, 0x43);
  played[0] = 0x44;
  EXPECT_EQ(read_file(fallback), played);
  EXPECT_FALSE(exists(fallback + ".1"));
  ASSERT_EQ(rename((dir + "away").c_str(), saves.c_str()), 0);
  sram_close();
  sram_set_directory("");
}

// Another window of the player's on the same folder, in a process of its
// own running as `uid`: it loads, plays (fills battery RAM with `byte`) and
// flushes, and with `hold` stays until finish() lets it end. Its lines go
// to `log`.
struct other_window {
  pid_t pid = -1;
  int go[2] = {-1, -1};
  std::string log;
  bool start(const std::string& log_path, uid_t uid, u8 byte, bool hold) {
    log = log_path;
    write_file(log, {});
    chmod(log.c_str(), 0666);
    int ready[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      close(ready[0]);
      close(go[1]);
      if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(4);
      if (std::freopen(log.c_str(), "w", stderr) == nullptr) _exit(9);
      sram_load("/roms/g.bin");
      std::memset(bus_sram_data(&machine.bus), byte, bus_sram_size(&machine.bus));
      const int flushed = sram_flush();
      std::fflush(stderr);
      char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(6);
      if (hold && read(go[0], &c, 1) < 0) _exit(7);
      sram_close();
      _exit(flushed == 1 ? 0 : 1);
    }
    close(ready[1]);
    close(go[0]);
    char c = 0;
    const bool started = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return started;
  }
  int finish() {
    close(go[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string text() const {
    const std::vector<u8> t = read_file(log);
    return std::string(t.begin(), t.end());
  }
};

// A lock that cannot be taken (a pipe or a link to nowhere at its name, a
// lock file of root's, left by a run under sudo, that only root may open)
// or that is held by somebody who is no runner of ours (a shared lock,
// another user's lock, a lock file of another user's) is taken as another
// runner's: each of two windows on the folder says why in one line and
// keeps its play in a file of its own, the player's alone, so both plays
// are kept (both used to write the battery RAM file, the second over the
// first's play); once the lock can be had, a lone start offers both back.
TEST_F(BatteryRam, ALockThatCannotBeTakenOrIsNoRunnersKeepsBothWindowsPlays) {
  const auto make_fifo = [](const std::string& lock) { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); };
  const auto make_link = [](const std::string& lock) { ASSERT_EQ(symlink("nowhere", lock.c_str()), 0); };
  const auto make_file = [](const std::string& lock) { write_file(lock, {}); };
  const struct {
    const char* what;
    uid_t windows;  // the user both windows run as
    void (*make)(const std::string& lock);
    mode_t mode;       // of a lock file made
    uid_t file_owner;  // of a lock file made
    int holder_how;    // LOCK_SH or LOCK_EX by a holder, 0 for none
    uid_t holder_uid;
    bool foreign;  // held, but not by a runner
    const char* said;
  } rows[] = {
      {"a pipe at its name", 0, make_fifo, 0, 0, 0, 0, false, "it is a pipe or device, not a lock file"},
      {"a link to nowhere at its name", 0, make_link, 0, 0, 0, 0, false, "it is a symbolic link"},
      {"a lock file of root's only root may open", 65534, make_file, 0600, 0, 0, 0, false, "Permission denied"},
      {"a shared lock", 0, make_file, 0600, 0, LOCK_SH, 0, true, "a shared lock holds it, which no runner takes"},
      {"another user's lock", 0, make_file, 0644, 0, LOCK_EX, 65534, true, "another user (uid 65534) holds it"},
      {"a lock file of another user's", 0, make_file, 0600, 65534, LOCK_EX, 65534, true,
       "its file belongs to another user (uid 65534)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const bool other_user = r.windows != 0 || r.file_owner != 0 || r.holder_uid != 0;
    if (other_user && geteuid() != 0) continue;  // only root acts as another user
    dir = scratch_dir();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string shared = dir + "shared/";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
    }
    sram_set_directory(shared.c_str());
    sram_set_temp_folder(shared.c_str());
    setenv("HOME", shared.c_str(), 1);
    const std::string battery = shared + "g.srm", lock = battery + ".lock";
    write_file(battery, std::vector<u8>(size, 0x42));
    if (r.windows != 0) {
      ASSERT_EQ(chown(battery.c_str(), r.windows, r.windows), 0);
    }
    set_age(battery, 100);
    r.make(lock);
    if (r.mode != 0) {
      ASSERT_EQ(chmod(lock.c_str(), r.mode), 0);
      ASSERT_EQ(chown(lock.c_str(), r.file_owner, r.file_owner), 0);
    }
    std::vector<std::unique_ptr<lock_holder>> holder;
    if (r.holder_how != 0) {
      holder.push_back(std::make_unique<lock_holder>(lock, r.holder_uid, r.holder_how, 20));
      if (holder.back()->no_user) GTEST_SKIP() << "cannot change to uid 65534 here";
      ASSERT_TRUE(holder.back()->held);
    }

    other_window first, second;
    ASSERT_TRUE(first.start(dir + "first.log", r.windows, 0xA1, true)) << first.text();
    ASSERT_TRUE(second.start(dir + "second.log", r.windows, 0xB2, false)) << second.text();
    EXPECT_EQ(second.finish(), 0) << second.text();
    EXPECT_EQ(first.finish(), 0) << first.text();
    holder.clear();
    const std::string side1 = battery + ".runner-" + std::to_string(first.pid);
    const std::string side2 = battery + ".runner-" + std::to_string(second.pid);
    EXPECT_EQ(read_file(battery), std::vector<u8>(size, 0x42)) << "a window wrote the battery RAM file";
    EXPECT_EQ(read_file(side1), std::vector<u8>(size, 0xA1));
    EXPECT_EQ(read_file(side2), std::vector<u8>(size, 0xB2));
    const std::string why =
        lock + (r.foreign ? " is locked, but not by a runner (" : " cannot be taken (") + r.said + ")";
    for (const auto* w : {&first, &second}) {
      const std::string side = w == &first ? side1 : side2;
      EXPECT_NE(w->text().find("[SRAM] " + why + "; this session keeps its battery RAM in " + side +
                               " instead, as when another runner holds it\n"),
                std::string::npos)
          << w->text();
      struct stat st;
      ASSERT_EQ(stat(side.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_NE(second.text().find("[SRAM] " + side1 + " belongs to a runner still running (pid " +
                                 std::to_string(first.pid) + "); left to it\n"),
              std::string::npos)
        << second.text();
    if (r.mode == 0644) {
      struct stat st;
      ASSERT_EQ(stat(lock.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << "an earlier runner's lock file is narrowed to its user";
    }

    // Once the lock can be had, a lone start goes on with the newer play and
    // keeps the older one where it is.
    ASSERT_EQ(unlink(lock.c_str()), 0);
    set_age(side1, 10);
    other_window lone;
    ASSERT_TRUE(lone.start(dir + "lone.log", r.windows, 0xC3, false)) << lone.text();
    EXPECT_EQ(lone.finish(), 0) << lone.text();
    EXPECT_NE(lone.text().find("[SRAM] loaded 4096/4096 bytes from " + side2 +
                               ", the newest battery RAM image of this game; this session goes on with it in " +
                               battery + "\n"),
              std::string::npos)
        << lone.text();
    EXPECT_NE(lone.text().find("[SRAM] an older battery RAM image of this game is kept in " + side1 + "\n"),
              std::string::npos)
        << lone.text();
    EXPECT_EQ(read_file(battery), std::vector<u8>(size, 0xC3));
    EXPECT_EQ(read_file(battery + ".older"), std::vector<u8>(size, 0x42));
    EXPECT_EQ(read_file(side1), std::vector<u8>(size, 0xA1));
    EXPECT_FALSE(exists(side2));
  }
  sram_set_directory("");
}

// The lock file goes with the session that holds it, and only then: never
// from a forked copy of the process, nor when its name holds another
// runner's file by then (it stayed after every run).
TEST_F(BatteryRam, TheLockFileGoesOnlyWithItsHolder) {
  const std::string lock = dir + "g.srm.lock";
  quiet_load("/roms/g.bin");
  ASSERT_TRUE(exists(lock));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sram_close();
    _exit(0);
  }
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(exists(lock)) << "a forked copy removed the lock file";
  // Another runner's file in its place by now.
  write_file(dir + "other", {});
  ASSERT_EQ(rename((dir + "other").c_str(), lock.c_str()), 0);
  sram_close();
  EXPECT_TRUE(exists(lock)) << "another runner's lock file was removed";
  std::remove(lock.c_str());
  quiet_load("/roms/g.bin");
  ASSERT_TRUE(exists(lock));
  sram_close();
  EXPECT_FALSE(exists(lock));
  sram_close();  // harmless twice
}

// ---- Fallbacks and side files, by whose they are ------------------------------------

// Two installs with ROMs of the same name share $HOME: the fallback one
// writes there holds its own battery RAM file's tag, so the other never
// loads it (it used to, moving its own file aside and removing the
// fallback, so that the first install's next start lost its play).
TEST_F(BatteryRam, TwoInstallsSharingARomNameKeepToTheirOwnFallbacks) {
  const std::string home = dir + "home/", a = dir + "a/", b = dir + "b/";
  for (const std::string& d : {home, a, b}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  setenv("HOME", home.c_str(), 1);
  write_file(a + "g.srm", std::vector<u8>(size, 0x10));
  write_file(b + "g.srm", std::vector<u8>(size, 0x20));
  set_age(a + "g.srm", 100);
  set_age(b + "g.srm", 50);

  // Install A cannot write its folder at the end: its play goes to $HOME.
  sram_set_directory(a.c_str());
  quiet_load("/roms/g.bin");
  std::memset(data, 0xA1, size);
  sram_state.dirty = 1;
  ASSERT_EQ(rename(a.c_str(), (dir + "away").c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sram_flush_final(), 1);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(rename((dir + "away").c_str(), a.c_str()), 0);
  sram_close();
  const std::string fallback = home + fallback_of(a + "g.srm");
  ASSERT_EQ(read_file(fallback), std::vector<u8>(size, 0xA1));
  EXPECT_NE(fallback_of(a + "g.srm"), fallback_of(b + "g.srm"));

  // Install B goes on with its own file and leaves A's fallback alone.
  sram_set_directory(b.c_str());
  quiet_load("/roms/g.bin");
  EXPECT_EQ(data[0], 0x20) << log;
  EXPECT_EQ(log, "[SRAM] loaded 4096/4096 bytes from " + b + "g.srm\n");
  data[1] = 0xB2;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sram_flush(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SRAM] flushed 4096 bytes to " + b + "g.srm\n");
  sram_close();
  EXPECT_EQ(read_file(fallback), std::vector<u8>(size, 0xA1));

  // Install A's next start takes its play back.
  sram_set_directory(a.c_str());
  quiet_load("/roms/g.bin");
  EXPECT_EQ(data[0], 0xA1) << log;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sram_flush(), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[SRAM] removed " + fallback), std::string::npos);
  EXPECT_EQ(read_file(a + "g.srm"), std::vector<u8>(size, 0xA1));
  sram_close();
  sram_set_directory("");
}

// An older runner's fallback ("<name>.unsaved", ".unsaved.N") does not say
// whose it is. Beside the battery RAM file it is that file's, offered back
// and removed as before; in $HOME or /tmp it is still offered back, but
// stays where it is once the session's play is in the file, since it may
// hold another install's play.
TEST_F(BatteryRam, AnOlderRunnersFallbackIsOfferedBackAndKeptWhenItMayBeAnotherInstalls) {
  const std::string home = dir + "home/", saves = dir + "saves/";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(saves.c_str(), 0755), 0);
  setenv("HOME", home.c_str(), 1);
  sram_set_directory(saves.c_str());
  const struct {
    std::string path;
    bool removed;
  } rows[] = {{saves + "g.srm.unsaved", true}, {home + "g.srm.unsaved.2", false}, {dir + "g.srm.unsaved", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    write_file(saves + "g.srm", std::vector<u8>(size, 0x10));
    set_age(saves + "g.srm", 100);
    write_file(r.path, std::vector<u8>(size, 0x30));
    quiet_load("/roms/g.bin");
    EXPECT_EQ(data[0], 0x30) << log;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sram_flush(), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    if (r.removed) {
      EXPECT_NE(err.find("[SRAM] removed " + r.path + ": its battery RAM goes on in " + saves + "g.srm\n"),
                std::string::npos)
          << err;
    } else {
      EXPECT_NE(err.find("[SRAM] " + r.path +
                         " stays where it is: a fallback of an older runner does not say which battery RAM file it "
                         "was for\n"),
                std::string::npos)
          << err;
    }
    EXPECT_EQ(exists(r.path), !r.removed);
    std::remove(r.path.c_str());
    sram_close();
  }
  sram_set_directory("");
}

// Whether the runner of a side file may still run, from what the system
// shows of the process of its pid: never by the pid alone.
TEST(SideFileWriter, AliveOnlyWhenTheProcessCanBeItsRunner) {
  const timespec written{1700000000, 500};
  const u64 at = 1700000000ull * 1000000000ull + 500;
  const struct {
    const char* what;
    u32 exists;
    u64 start_ns;
    u32 exe_known;
    const char* exe;
    bool alive;
  } rows[] = {
      {"no process of that id", 0, 0, 0, "", false},
      {"started before the last write", 1, at - 1000000000ull, 1, "/opt/x/genesis_runner", true},
      {"started within the start time's second", 1, at + 2000000000ull, 1, "/opt/x/genesis_runner", true},
      {"started after the last write", 1, at + 2000000001ull, 1, "/opt/x/genesis_runner", false},
      {"another program", 1, at - 1000000000ull, 1, "/usr/sbin/cron", false},
      {"a program of the same name elsewhere", 1, at - 1000000000ull, 1, "/home/p/other/genesis_runner", true},
      {"its program cannot be seen (another user's)", 1, at - 1000000000ull, 0, "", true},
      {"its start cannot be told", 1, 0, 1, "/opt/x/genesis_runner", true},
  };
  for (const auto& r : rows) {
    os_process_info p{};
    p.exists = r.exists;
    p.start_ns = r.start_ns;
    p.exe_known = r.exe_known;
    std::snprintf(p.exe, sizeof p.exe, "%s", r.exe);
    EXPECT_EQ(sram_side_writer_alive(&p, written, "genesis_runner"), r.alive) << r.what;
  }
}

// A side file whose pid a process has that cannot be its runner (one that
// started after the file was last written, one of another program) is
// offered back; a runner of this program that still runs keeps its own,
// and so does a process of another user's, which is not taken for dead
// (the side file used to be left to any process that had the pid).
TEST_F(BatteryRam, ASideFileIsLeftOnlyToAProcessThatCanBeItsRunner) {
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  const struct {
    const char* what;
    int kind;      // 0 this program, 1 another program, 2 this program as another user
    long age;      // of the side file, seconds
    uid_t reader;  // the user of the session that looks
    bool left;
  } rows[] = {
      {"a process started after the file was last written", 0, 3600, 0, false},
      {"a process of another program", 1, 0, 0, false},
      {"a runner still running", 0, 0, 0, true},
      {"a runner of another user's", 2, 0, 0, true},
      {"a process of another user whose program cannot be seen", 1, 0, 65534, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if ((r.kind == 2 || r.reader != 0) && geteuid() != 0) continue;  // only root acts as another user
    dir = scratch_dir();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string folder = dir + "f/";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    if (r.reader != 0) {
      ASSERT_EQ(chown(folder.c_str(), r.reader, r.reader), 0);
    }
    sram_set_directory(folder.c_str());
    sram_set_temp_folder(folder.c_str());
    setenv("HOME", folder.c_str(), 1);
    // The process the side file's name gives, started before the file was written.
    const pid_t process = fork();
    ASSERT_GE(process, 0);
    if (process == 0) {
      if (r.kind == 1) execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      if (r.kind == 2 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(4);
      pause();
      _exit(0);
    }
    for (int k = 0; k < 500 && r.kind == 1; ++k) {  // until it runs the other program
      os_process_info p;
      if (os_process_look_up(i32(process), &p) == 0 && std::strstr(p.exe, "sleep") != nullptr) break;
      usleep(2000);
    }
    const std::string battery = folder + "g.srm", side = battery + ".runner-" + std::to_string(process);
    write_file(battery, std::vector<u8>(size, 0x10));
    set_age(battery, 7200);
    write_file(side, std::vector<u8>(size, 0x20));
    if (r.age != 0) set_age(side, r.age);
    std::string seen;
    u8 loaded = 0;
    if (r.reader == 0) {
      quiet_load("/roms/g.bin");
      seen = log;
      loaded = data[0];
      sram_close();
    } else {
      ASSERT_EQ(chown(battery.c_str(), r.reader, r.reader), 0);
      ASSERT_EQ(chown(side.c_str(), r.reader, r.reader), 0);
      other_window reader;
      ASSERT_TRUE(reader.start(dir + "reader.log", r.reader, 0x77, false)) << reader.text();
      EXPECT_EQ(reader.finish(), 0);
      seen = reader.text();
      loaded = exists(battery + ".older") ? 0x20 : 0x10;  // the battery RAM file's image kept aside for the side file's
    }
    kill(process, SIGKILL);
    waitpid(process, nullptr, 0);
    EXPECT_EQ(loaded, r.left ? 0x10 : 0x20) << seen;
    EXPECT_EQ(seen.find(" belongs to a runner still running (pid " + std::to_string(process) + "); left to it\n") !=
                  std::string::npos,
              r.left)
        << seen;
  }
  sram_set_directory("");
}

// Side files and fallbacks are the player's alone: written 0600 whatever
// the umask (a fallback in /tmp used to be written 0666 under umask 000,
// and another user's rewrite of it was loaded at the next start), and only
// a regular file of the player's own that nobody else may write and that
// has no second name is loaded.
TEST_F(BatteryRam, SideFilesAndFallbacksAreThePlayersAlone) {
  const std::string home = dir + "home/", saves = dir + "saves/";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(saves.c_str(), 0755), 0);
  setenv("HOME", home.c_str(), 1);
  sram_set_directory(saves.c_str());
  const mode_t was = umask(0);
  write_file(saves + "g.srm", std::vector<u8>(size, 0x10));
  set_age(saves + "g.srm", 100);
  quiet_load("/roms/g.bin");
  std::memset(data, 0xA1, size);
  sram_state.dirty = 1;
  ASSERT_EQ(rename(saves.c_str(), (dir + "away").c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sram_flush_final(), 1);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(rename((dir + "away").c_str(), saves.c_str()), 0);
  sram_close();
  const std::string fallback = home + fallback_of(saves + "g.srm");
  struct stat st;
  ASSERT_EQ(stat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the fallback";
  std::remove(fallback.c_str());

  // A session kept from the file (a pipe at the lock's name) writes its own
  // file the same way.
  ASSERT_EQ(mkfifo((saves + "g.srm.lock").c_str(), 0600), 0);
  quiet_load("/roms/g.bin");
  ASSERT_STRNE(sram_state.write_path, sram_state.path);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sram_flush(), 1);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(stat(sram_state.write_path, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the side file";
  std::remove(sram_state.write_path);
  std::remove((saves + "g.srm.lock").c_str());
  umask(was);

  const struct {
    const char* what;
    mode_t mode;
    bool second_name;
    const char* said;  // null: loaded
  } rows[] = {
      {"open to all", 0666, false, "can be written by other users (mode 0666)"},
      {"its group may write it", 0660, false, "can be written by other users (mode 0660)"},
      {"others may write it", 0602, false, "can be written by other users (mode 0602)"},
      {"a second name", 0600, true, "has 2 names (hard links), so it may be anybody's"},
      {"others may read it", 0644, false, nullptr},
      {"the player's alone", 0600, false, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    write_file(fallback, std::vector<u8>(size, 0x30));
    ASSERT_EQ(chmod(fallback.c_str(), r.mode), 0);
    if (r.second_name) {
      ASSERT_EQ(link(fallback.c_str(), (dir + "elsewhere").c_str()), 0);
    }
    quiet_load("/roms/g.bin");
    if (r.said != nullptr) {
      EXPECT_EQ(data[0], 0x10) << log;
      EXPECT_NE(log.find("[SRAM] " + fallback + " " + r.said + "; not loaded\n"), std::string::npos) << log;
    } else {
      EXPECT_EQ(data[0], 0x30) << log;
    }
    sram_close();
    std::remove(fallback.c_str());
    std::remove((dir + "elsewhere").c_str());
  }
  sram_set_directory("");
}

// Which image a start takes, with the files' times set to the nanosecond:
// a fallback or side file only when it is newer than the battery RAM file
// (an equal time, as after "cp -p" or on a file system with coarse times,
// is not newer), and only a name that is one (".unsaved.1x", "_unsaved",
// ".unsavedx" and another install's tag are not). Each one that is not
// taken leaves the battery RAM file where it is.
TEST_F(BatteryRam, WhichImageAStartTakes) {
  const pid_t gone = ended_pid();
  const std::string tagged = fallback_of(dir + "g.srm");
  const std::string other = tagged.substr(0, tagged.size() - 16) + "0123456789abcdef";
  const struct {
    std::string name;
    long ns;  // its time after the battery RAM file's
    bool taken;
  } rows[] = {
      {tagged, 0, false},
      {tagged, 1, true},
      {tagged, -1, false},
      {tagged + ".3", 1, true},
      {"g.srm.unsaved", 1, true},
      {"g.srm.unsaved.2", 1, true},
      {"g.srm.runner-" + std::to_string(gone), 0, false},
      {"g.srm.runner-" + std::to_string(gone), 1, true},
      {"g.srm.unsaved.1x", 1000000000, false},
      {"g.srm_unsaved", 1000000000, false},
      {"g.srm.unsavedx", 1000000000, false},
      {tagged + "x", 1000000000, false},
      {tagged + ".1x", 1000000000, false},
      {other, 1000000000, false},
      {"g.srm.runner-" + std::to_string(gone) + "x", 1000000000, false},
  };
  const timespec own_time{1700000000, 500000000};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name + " " + std::to_string(r.ns));
    write_file(dir + "g.srm", std::vector<u8>(size, 0x10));
    write_file(dir + r.name, std::vector<u8>(size, 0x30));
    timespec times[2] = {own_time, own_time};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + "g.srm").c_str(), times, 0), 0);
    times[0].tv_nsec += r.ns % 1000000000;
    times[0].tv_sec += r.ns / 1000000000;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + r.name).c_str(), times, 0), 0);
    quiet_load("/roms/g.bin");
    EXPECT_EQ(data[0], r.taken ? 0x30 : 0x10) << log;
    const bool offered = r.ns <= 0 && r.name.find("x") == std::string::npos && r.name != other;
    if (!r.taken) {
      EXPECT_EQ(log.find(r.name + ","), std::string::npos) << log;
      EXPECT_EQ(log.find("kept in " + dir + r.name + "\n") != std::string::npos, offered) << log;
    }
    data[1] = 0x77;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sram_flush(), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(exists(dir + "g.srm.older"), r.taken);
    sram_close();
    std::remove((dir + r.name).c_str());
    std::remove((dir + "g.srm.older").c_str());
  }
}

// When the older image cannot be kept aside (every ".older" name is taken),
// nothing is written over it: the flush fails, says why, and battery RAM
// stays dirty (the write used to go ahead and lose the older image).
TEST_F(BatteryRam, NothingIsWrittenWhenTheOlderImageCannotBeKeptAside) {
  write_file(dir + "g.srm", std::vector<u8>(size, 0x10));
  set_age(dir + "g.srm", 100);
  write_file(dir + fallback_of(dir + "g.srm"), std::vector<u8>(size, 0x30));
  write_file(dir + "g.srm.older", {});
  for (int n = 1; n < 1000; ++n) write_file(dir + "g.srm.older." + std::to_string(n), {});
  quiet_load("/roms/g.bin");
  ASSERT_EQ(data[0], 0x30) << log;
  data[1] = 0x77;
  sram_state.dirty = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sram_flush(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[SRAM] cannot move " + dir +
                     "g.srm (an older image than the one loaded) aside: File exists; battery RAM not written over "
                     "it\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(read_file(dir + "g.srm"), std::vector<u8>(size, 0x10));
  EXPECT_TRUE(exists(dir + fallback_of(dir + "g.srm")));
  EXPECT_EQ(sram_state.dirty, 1u);
  sram_close();
}

// The temporaries killed writes of fallbacks left in $HOME and in /tmp go
// at the next start (only beside the program were they swept); another
// name's, and one written after this start, stay.
TEST_F(BatteryRam, StaleTemporariesOfFallbacksAreSwept) {
  const std::string home = dir + "home/", temp = dir + "temp/";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(temp.c_str(), 0755), 0);
  setenv("HOME", home.c_str(), 1);
  sram_set_temp_folder(temp.c_str());
  const std::string stale[] = {home + fallback_of(dir + "g.srm") + ".ab12cd.tmp", temp + "g.srm.unsaved.3.zz0011.tmp",
                               home + "g.srm.unsaved-0123456789abcdef.k3x9a0.tmp"};
  const std::string kept[] = {home + "notes.ab12cd.tmp", temp + "h.srm.unsaved.ab12cd.tmp"};
  for (const std::string& f : stale) {
    write_file(f, {'x'});
    set_age(f, 3600);
  }
  for (const std::string& f : kept) {
    write_file(f, {'x'});
    set_age(f, 3600);
  }
  const std::string recent = temp + fallback_of(dir + "g.srm") + ".qq1234.tmp";
  write_file(recent, {'x'});
  quiet_load("/roms/g.bin");
  for (const std::string& f : stale) {
    EXPECT_FALSE(exists(f)) << f;
    EXPECT_NE(log.find("[files] removed stale temporary " + f + " (1 B"), std::string::npos) << log;
  }
  for (const std::string& f : kept) EXPECT_TRUE(exists(f)) << f;
  EXPECT_TRUE(exists(recent));
  sram_close();
}

}  // namespace
