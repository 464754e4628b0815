// Battery RAM files: naming, load of a matching file only, the 30-quiet-frame
// flush rule and what a failed flush leaves behind.
#include "persist/sram.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "game/adapter.h"
#include "machine/bus.h"
#include "machine/machine.h"
#include "tests/file_size_limit.h"
#include "tests/persist/persist_fixture.h"
#include "tests/support/test_adapter.h"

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
      {"/roms/Game.bin", nullptr, "Game.srm"},
      {"/roms/v1.2/game", nullptr, "game.srm"},           // a dot only in the directory
      {"/roms/a.b.bin", nullptr, "a.b.srm"},              // only the last extension goes
      {"C:\\roms\\win.md", nullptr, "win.srm"},
      {"/x\\y/z\\last.gen", nullptr, "last.srm"},         // whichever separator comes later
      {"bare", nullptr, "bare.srm"},
      {"/roms/Game.bin", "", "Game.srm"},                  // empty: the default name
      {"/roms/Game.bin", "custom.sav", "custom.sav"},
      {"/roms/Game.bin", "..sav", "..sav"},
  };
  for (const auto& c : cases) {
    chosen_name = c.adapter;
    quiet_load(c.rom);
    EXPECT_EQ(std::string(sram_state.path), dir + c.name) << c.rom;
  }
}

TEST_F(BatteryRam, InvalidAdapterNameEndsTheProgram) {
  for (const char* bad : {"../x.srm", "..", ".", "a/b", "a\\b", "c:x"}) {
    chosen_name = bad;
    EXPECT_EXIT(sram_load("/roms/g.bin"), ::testing::ExitedWithCode(1), "\\[SRAM\\] invalid game-selected save filename")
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

TEST_F(BatteryRam, FailedFlushesKeepThePreviousFileAndStayDirty) {
  const std::string saves = dir + "saves/";
  ASSERT_EQ(mkdir(saves.c_str(), 0755), 0);
  sram_set_directory(saves.c_str());
  const std::vector<u8> previous(size, 0x42);
  write_file(saves + "g.srm", previous);
  quiet_load("/roms/g.bin");
  data[0] = 0x99;

  // The temporary file cannot be created (its folder is gone for a while):
  // retried on every following frame.
  ASSERT_EQ(rename(saves.c_str(), (dir + "away").c_str()), 0);
  testing::internal::CaptureStderr();
  for (u32 frame = 1; frame <= 33; ++frame) sram_frame_tick(frame);
  std::string err = testing::internal::GetCapturedStderr();
  const std::string open_failed = "[SRAM] flush failed to open " + saves + "g.srm\n";
  EXPECT_EQ(err, open_failed + open_failed + open_failed);  // frames 31, 32, 33
  EXPECT_EQ(sram_state.dirty, 1u);
  ASSERT_EQ(rename((dir + "away").c_str(), saves.c_str()), 0);
  EXPECT_EQ(read_file(saves + "g.srm"), previous);
  EXPECT_EQ(flushes, 0);

  // The disk fills during the write: the previous file stays whole and the
  // temporary is removed.
  testing::internal::CaptureStderr();
  {
    const file_size_limit full(size / 2);
    EXPECT_EQ(sram_flush(), 0);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SRAM] atomic flush failed: " + saves + "g.srm\n");
  EXPECT_EQ(read_file(saves + "g.srm"), previous);
  EXPECT_EQ(entries(saves), std::vector<std::string>{"g.srm"});

  // The move fails (a folder in the file's place): the temporary is removed too.
  std::remove((saves + "g.srm").c_str());
  ASSERT_EQ(mkdir((saves + "g.srm").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((saves + "g.srm/keep").c_str(), 0755), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sram_flush(), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[SRAM] atomic flush failed: " + saves + "g.srm\n");
  EXPECT_EQ(sram_state.dirty, 1u);
  EXPECT_EQ(entries(saves), std::vector<std::string>{"g.srm"});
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
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[SRAM] kept " + dir + "g.srm (" + std::to_string(length) + " B, not the cartridge's 4096 B) aside as " +
                  aside + "\n[SRAM] flushed 4096 bytes to " + dir + "g.srm\n");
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
  for (u32 frame = 1; frame <= 31; ++frame) sram_frame_tick(frame);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SRAM] flush refused: battery RAM is 2048 B, the cartridge's 4096 B: " + dir + "g.srm\n");
  EXPECT_EQ(read_file(dir + "g.srm"), previous);
  EXPECT_FALSE(exists(dir + "g.srm.tmp"));
  EXPECT_EQ(sram_state.dirty, 1u);
  EXPECT_EQ(flushes, 0);
}

TEST_F(BatteryRam, ADirectoryIsNoBatteryRamFile) {
  ASSERT_EQ(mkdir((dir + "g.srm").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "g.srm/keep").c_str(), 0755), 0);
  std::memset(data, 0x11, size);
  quiet_load("/roms/g.bin");
  EXPECT_EQ(log, "[SRAM] IGNORING " + dir + "g.srm \u2014 it is a directory, not a battery RAM file; starting fresh\n");
  EXPECT_EQ(data[0], 0x11);
  EXPECT_EQ(loaded_flag, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sram_flush(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SRAM] atomic flush failed: " + dir + "g.srm\n");
  EXPECT_TRUE(exists(dir + "g.srm/keep"));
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

}  // namespace
