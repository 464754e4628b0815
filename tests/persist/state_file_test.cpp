// Own-format save states on the synthetic cartridge: the file layout, exact
// restore of the machine, refused files leaving the running machine as it
// was, path resolution, the adapter's refusal and its resume address.
#include "persist/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/exe_dir.h"
#include "core/glue_save.h"
#include "core/m68k_regs.h"
#include "diag/cmd_path.h"
#include "host/dumps.h"
#include "machine/bus.h"
#include "machine/machine.h"
#include "machine/machine_state.h"
#include "persist/overlay.h"
#include "persist/sram.h"
#include "sound/audio_queue.h"
#include "tests/fixtures/cart_harness.h"
#include "tests/persist/persist_fixture.h"
#include "tests/support/device_node.h"
#include "tests/support/file_size_limit.h"

namespace {

using namespace persist_test;

constexpr size_t MAGIC = 8, CPU = 93, RAM = 65536, MACHINE = 90584, PSG = 52;

class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cart::boot());
    dir = scratch_dir();
    cart::run_ticks(5);
  }
  // The whole observable machine: digest parts, the queue and the scheduling state.
  struct snapshot {
    std::vector<u64> parts;
    u64 queue;
    std::vector<u8> sched;
  };
  static snapshot take() {
    snapshot s{machine_parts(), audio_queue_digest(), std::vector<u8>(SCHED_SECTION_SIZE)};
    glue_sched_section_save(s.sched.data(), s.sched.size());
    return s;
  }
  static void expect_same(const snapshot& a, const snapshot& b) {
    EXPECT_EQ(a.parts, b.parts);
    EXPECT_EQ(a.queue, b.queue);
    EXPECT_EQ(a.sched, b.sched);
  }
  std::string dir;
};

TEST_F(StateFile, SlotFileRoundTripRestoresTheMachineExactly) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(state_save_path("native_save_1.bin"), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[SAVE] saved " + dir + "native_save_1.bin\n");
  const std::vector<u64> at_save = machine_parts();
  const std::vector<u8> file = read_file(dir + "native_save_1.bin");
  EXPECT_FALSE(exists(dir + "native_save_1.bin.tmp"));

  // Layout: magic, CPU chunk, RAM, machine chunk, FM chunk (L + 24), PSG chunk.
  ASSERT_GT(file.size(), MAGIC + CPU + RAM + MACHINE + 4);
  EXPECT_EQ(std::memcmp(file.data(), "QXOWNS2\0", 8), 0);
  EXPECT_EQ(std::memcmp(file.data() + MAGIC + CPU, work_ram, RAM), 0);
  const u32 fm_len = get32(file, MAGIC + CPU + RAM + MACHINE);
  EXPECT_EQ(file.size(), 156297u + fm_len);

  // Two saves with no frame between them are byte-identical.
  testing::internal::CaptureStderr();
  ASSERT_EQ(state_save_path("native_save_2.bin"), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(dir + "native_save_2.bin"), file);

  cart::run_ticks(4);
  ASSERT_NE(machine_parts(), at_save);
  // A chip write still queued from before the load belongs to the machine
  // the load replaces.
  audio_queue_push(1000, AUDIO_WRITE_PSG, 0x9F);
  testing::internal::CaptureStderr();
  ASSERT_EQ(state_load_path("native_save_1.bin"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[LOAD] loaded " + dir + "native_save_1.bin\n");
  EXPECT_EQ(machine_parts(), at_save);
  audio_write left;
  EXPECT_EQ(audio_queue_pop(&left), 0) << "a load empties the chip-write queue";

  // The loaded machine runs on.
  cart::run_ticks(2);
  EXPECT_EQ(cart::ram32(cart::MARKER), cart::MARKER_VALUE);
}

TEST_F(StateFile, RefusedFilesLeaveTheRunningMachineAsItWas) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(state_save_path("good.bin"), 1);
  testing::internal::GetCapturedStderr();
  const std::vector<u8> good = read_file(dir + "good.bin");
  const size_t fm_at = MAGIC + CPU + RAM + MACHINE;
  const size_t psg_at = good.size() - PSG;
  cart::run_ticks(3);

  struct variant {
    const char* name;
    std::vector<u8> bytes;
    const char* message;  // before the path
  };
  const char* truncated = "[LOAD] failed/truncated ";
  const char* foreign = "[LOAD] ";
  auto cut = [&](size_t n) { return std::vector<u8>(good.begin(), good.begin() + long(n)); };
  std::vector<u8> extra = good;
  extra.push_back(0);
  std::vector<u8> huge_fm = good;
  put32(huge_fm, fm_at, 1048577);
  std::vector<u8> bad_sram = good;  // machine chunk: SRAM window larger than the battery RAM
  put32(bad_sram, MAGIC + CPU + RAM + 65824 + 24652, 0x10000);
  bad_sram[MAGIC + CPU + RAM + 65824 + 24656] = 1;
  std::vector<u8> host_magic = good;
  std::memcpy(host_magic.data(), "QXHOST2\0", 8);
  const std::vector<variant> cases = {
      {"seven bytes", cut(7), foreign},
      {"other magic", host_magic, foreign},
      {"magic only", cut(MAGIC), truncated},
      {"inside the CPU chunk", cut(MAGIC + 50), truncated},
      {"inside work RAM", cut(MAGIC + CPU + 1000), truncated},
      {"inside the machine chunk", cut(MAGIC + CPU + RAM + 70000), truncated},
      {"inside the FM chunk", cut(fm_at + 100), truncated},
      {"inside the PSG chunk", cut(psg_at + 10), truncated},
      {"one byte short", cut(good.size() - 1), truncated},
      {"one byte extra", extra, truncated},
      {"FM state too long", huge_fm, truncated},
      {"inconsistent machine record", bad_sram, truncated},
  };
  for (const variant& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir + "bad.bin", c.bytes);
    const snapshot before = take();
    testing::internal::CaptureStderr();
    EXPECT_EQ(state_load_path("bad.bin"), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.message == foreign)
      EXPECT_NE(err.find("[LOAD] " + dir + "bad.bin is not an own-backend save (old format?)\n"), std::string::npos)
          << err;
    else EXPECT_NE(err.find(std::string(truncated) + dir + "bad.bin\n"), std::string::npos) << err;
    expect_same(before, take());
  }

  testing::internal::CaptureStderr();
  EXPECT_EQ(state_load_path("absent.bin"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[LOAD] empty/missing " + dir + "absent.bin\n");
}

TEST_F(StateFile, FailedSaveKeepsThePreviousFile) {
  // The temporary file cannot be created: the directory does not exist.
  testing::internal::CaptureStderr();
  EXPECT_EQ(state_save_path("missing/slot.bin"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SAVE] failed to open " + dir + "missing/slot.bin: No such file or directory\n");

  // The move fails (the target is a directory): the target is untouched and
  // no temporary file is left behind.
  ASSERT_EQ(mkdir((dir + "slot.bin").c_str(), 0755), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(state_save_path("slot.bin"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SAVE] failed while writing " + dir + "slot.bin: Is a directory\n");
  EXPECT_FALSE(exists(dir + "slot.bin.tmp"));
  struct stat st;
  ASSERT_EQ(stat((dir + "slot.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(StateFile, SavesUseFreshTemporariesAndWriteThroughAPlayersLink) {
  const auto names = [this](const std::string& folder) {
    std::vector<std::string> all;
    for (const auto& e : std::filesystem::directory_iterator(folder)) all.push_back(e.path().filename().string());
    std::sort(all.begin(), all.end());
    return all;
  };
  // A link planted at the name the temporary used to have redirects nothing.
  const std::vector<u8> victim = {'v', 'i', 'c', 't', 'i', 'm'};
  write_file(dir + "victim", victim);
  ASSERT_EQ(symlink((dir + "victim").c_str(), (dir + "slot.bin.tmp").c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(state_save_path("slot.bin"), 1);
  // A name as long as a folder allows (its temporary used to be too long).
  const std::string longest(255, 'n');
  EXPECT_EQ(state_save_path(longest.c_str()), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(dir + "victim"), victim);
  const std::vector<u8> saved = read_file(dir + "slot.bin");
  EXPECT_EQ(saved.size(), read_file(dir + longest).size());
  EXPECT_EQ(names(dir), (std::vector<std::string>{longest, "slot.bin", "slot.bin.tmp", "victim"}));

  // A full disk: the earlier save stays byte for byte, no temporary is left.
  testing::internal::CaptureStderr();
  {
    const file_size_limit full(4096);
    EXPECT_EQ(state_save_path("slot.bin"), 0);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SAVE] failed while writing " + dir + "slot.bin: File too large\n");
  EXPECT_EQ(read_file(dir + "slot.bin"), saved);
  EXPECT_EQ(names(dir), (std::vector<std::string>{longest, "slot.bin", "slot.bin.tmp", "victim"}));

  // A slot the player linked to another folder stays a link: its file there
  // is replaced, and loads from it.
  ASSERT_EQ(mkdir((dir + "saves").c_str(), 0755), 0);
  ASSERT_EQ(symlink("saves/three.bin", (dir + "native_save_3.bin").c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(state_save_path("native_save_3.bin"), 1);
  EXPECT_EQ(state_load_path("native_save_3.bin"), 1);
  testing::internal::GetCapturedStderr();
  struct stat st;
  ASSERT_EQ(lstat((dir + "native_save_3.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(names(dir + "saves"), std::vector<std::string>{"three.bin"});
}

// F1 and Shift+F1 on a slot whose file is a pipe, or a link to a device:
// refused at once (neither read from nor written into), the machine and
// the pipe as they were.
TEST_F(StateFile, APipeOrDeviceAtASlotIsRefusedAtOnce) {
  ASSERT_EQ(mkfifo((dir + "native_save_1.bin").c_str(), 0600), 0);
  ASSERT_TRUE(test_device::make_zero(dir + "zero"));
  ASSERT_EQ(symlink("zero", (dir + "native_save_2.bin").c_str()), 0);
  const snapshot before = take();
  const auto start = std::chrono::steady_clock::now();
  for (const char* slot : {"native_save_1.bin", "native_save_2.bin"}) {
    SCOPED_TRACE(slot);
    testing::internal::CaptureStderr();
    EXPECT_EQ(state_load_path(slot), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[LOAD] empty/missing " + dir + slot + "\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(state_save_path(slot), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SAVE] failed to open " + dir + slot + ": Invalid argument\n");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  expect_same(before, take());
  struct stat st;
  ASSERT_EQ(lstat((dir + "native_save_1.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(lstat((dir + "native_save_2.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(StatePath, RelativePathsJoinTheExecutableDirectory) {
  exe_dir_set_from_path("/opt/runner/bin/genesis");
  const struct {
    const char* given;
    const char* resolved;
  } cases[] = {
      {"native_save_3.bin", "/opt/runner/bin/native_save_3.bin"},
      {"", "/opt/runner/bin/"},
      {"sub/x.bin", "/opt/runner/bin/sub/x.bin"},
      {"3:x.bin", "/opt/runner/bin/3:x.bin"},  // a digit and a colon is no drive
      {"/tmp/x.bin", "/tmp/x.bin"},
      {"\\share\\x.bin", "\\share\\x.bin"},
      {"C:x.bin", "C:x.bin"},
      {"z:\\x.bin", "z:\\x.bin"},
  };
  for (const auto& c : cases) {
    char buffer[STATE_PATH_MAX];
    EXPECT_STREQ(state_resolve_path(c.given, buffer), c.resolved) << c.given;
  }
  // A result longer than 511 characters is refused, joined or given; 511 fits.
  char buffer[STATE_PATH_MAX];
  const size_t head = std::strlen(exe_dir);
  EXPECT_EQ(std::strlen(state_resolve_path(std::string(511 - head, 'a').c_str(), buffer)), 511u);
  EXPECT_EQ(state_resolve_path(std::string(512 - head, 'a').c_str(), buffer), nullptr);
  const std::string absolute = "/" + std::string(511, 'a');
  EXPECT_EQ(state_resolve_path(absolute.c_str(), buffer), nullptr);
  const std::string fits = absolute.substr(0, 511);
  EXPECT_EQ(state_resolve_path(fits.c_str(), buffer), fits.c_str()) << "used as given";
}

// An install folder of 495 characters: every own file joined to it is
// refused with one line and nothing is written, not even under the name a
// cut would give; a file already there under that name stays as it was.
TEST_F(StateFile, JoinsTooLongForTheirBufferAreRefusedNeverCut) {
  const std::string install = long_dir(dir, 496);  // 495 characters and the '/'
  exe_dir_set_from_path((install + "runner").c_str());
  ASSERT_STREQ(exe_dir, install.c_str());
  const std::vector<u8> previous = {'k', 'e', 'e', 'p'};
  const struct {
    const char* tag;
    int (*write)(const char*);
  } writers[] = {
      // clang-format off
      {"[SAVE]", state_save_path},
      {"[LOAD]", state_load_path},
      {"[RAMDUMP]", ramdump_write},
      {"[VRAMDUMP]", vramdump_write},
      {"[SCREENSHOT]", screenshot_write},
      // clang-format on
  };
  const snapshot before = take();
  for (const auto& w : writers) {
    const std::string name = "native_save_1.bin";
    const std::string cut = (install + name).substr(0, 511);
    write_file(cut, previous);
    testing::internal::CaptureStderr();
    EXPECT_EQ(w.write(name.c_str()), 0) << w.tag;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(w.tag) + " path longer than 511 bytes, refused: " + install + name + "\n");
    EXPECT_EQ(read_file(cut), previous) << w.tag;
    EXPECT_FALSE(exists(install + name)) << w.tag;
    EXPECT_FALSE(exists(cut + ".tmp")) << w.tag;
  }
  // An absolute path that does not fit is refused too.
  const std::string absolute = install + std::string(20, 'z');
  testing::internal::CaptureStderr();
  EXPECT_EQ(state_save_path(absolute.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SAVE] path longer than 511 bytes, refused: " + absolute + "\n");
  expect_same(before, take());

  // A name that fits exactly still works.
  const std::string fits(511 - install.size(), 'f');
  testing::internal::CaptureStderr();
  EXPECT_EQ(state_save_path(fits.c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SAVE] saved " + install + fits + "\n");
}

// A session whose cartridge has 16 KiB of battery RAM loads states made with
// other windows: the state loads, the cartridge's window and bytes stay, and
// the next flush writes the whole 16 KiB. A state of the same window brings
// its own battery RAM bytes, as always.
TEST_F(StateFile, LoadKeepsTheCartridgesBatteryRam) {
  sram_set_directory("");
  struct window {
    u8 present;
    u32 start, end;
  };
  const window cart_window = {1, 0x200000, 0x203FFF};
  auto set_window = [](const window& w) {
    machine.bus.sram_present = w.present;
    machine.bus.sram_start = w.present ? w.start : 0;
    machine.bus.sram_end = w.present ? w.end : 0;
    machine.bus.sram_size = w.present ? w.end - w.start + 1 : 0;
  };
  const struct {
    window state;
    const char* line;  // the load's battery-RAM line, "" for none
  } cases[] = {
      {{0, 0, 0},
       "[state] battery RAM window of the state (none) differs from the cartridge's "
       "($200000-$203FFF); keeping the cartridge's battery RAM\n"},
      {{1, 0x200000, 0x201FFF},
       "[state] battery RAM window of the state ($200000-$201FFF) differs from the "
       "cartridge's ($200000-$203FFF); keeping the cartridge's battery RAM\n"},
      {{1, 0x300000, 0x303FFF},
       "[state] battery RAM window of the state ($300000-$303FFF) differs from the "
       "cartridge's ($200000-$203FFF); keeping the cartridge's battery RAM\n"},
      {cart_window, ""},
  };
  std::vector<u8> saves(16384);
  for (size_t i = 0; i < saves.size(); ++i) saves[i] = u8(i * 13 + 1);
  for (const auto& c : cases) {
    // The state, made with its own window and battery RAM bytes.
    set_window(c.state);
    std::memset(machine.bus.sram, 0xEE, sizeof machine.bus.sram);
    const u32 state_d0 = m68k_regs.d[0] ^= 0x5A5A;
    testing::internal::CaptureStderr();
    ASSERT_EQ(state_save_path("other.bin"), 1);
    testing::internal::GetCapturedStderr();

    // The session: 16 KiB of battery RAM loaded from its file.
    set_window(cart_window);
    write_file(dir + "g.srm", saves);
    testing::internal::CaptureStderr();
    sram_load("/roms/g.bin");
    ASSERT_EQ(testing::internal::GetCapturedStderr(), "[SRAM] loaded 16384/16384 bytes from " + dir + "g.srm\n");
    m68k_regs.d[0] ^= 0xFFFF;

    testing::internal::CaptureStderr();
    ASSERT_EQ(state_load_path("other.bin"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line + ("[LOAD] loaded " + dir + "other.bin\n"));
    EXPECT_EQ(m68k_regs.d[0], state_d0) << "the rest of the state loads";
    EXPECT_EQ(bus_sram_size(&machine.bus), 16384u);
    EXPECT_EQ(machine.bus.sram_start, 0x200000u);
    const bool same =
        c.state.present == cart_window.present && c.state.start == cart_window.start && c.state.end == cart_window.end;
    const std::vector<u8> expected = same ? std::vector<u8>(16384, 0xEE) : saves;
    EXPECT_EQ(std::memcmp(machine.bus.sram, expected.data(), expected.size()), 0) << c.line;

    testing::internal::CaptureStderr();
    EXPECT_EQ(sram_flush(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SRAM] flushed 16384 bytes to " + dir + "g.srm\n");
    EXPECT_EQ(read_file(dir + "g.srm"), expected) << c.line;
  }
}

const char* busy_reason() { return "menu open"; }
int loaded_calls = 0;
void count_loaded() { ++loaded_calls; }

TEST_F(StateFile, AdapterRefusalAndResumeAddress) {
  cart::spec.state_unavailable_reason = busy_reason;
  testing::internal::CaptureStderr();
  EXPECT_EQ(state_save_path("r.bin"), 0);
  EXPECT_EQ(state_load_path("r.bin"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[SAVE] unavailable: menu open\n[LOAD] unavailable: menu open\n");
  EXPECT_FALSE(exists(dir + "r.bin"));

  cart::spec.state_unavailable_reason = nullptr;
  cart::spec.resume_address = cart::MAIN_LOOP;
  cart::spec.on_state_loaded = count_loaded;
  loaded_calls = 0;
  testing::internal::CaptureStderr();
  ASSERT_EQ(state_save_path("r.bin"), 1);
  ASSERT_EQ(state_load_path("r.bin"), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  const size_t restart = err.find("[fiber] restarted game fiber at $000604\n");
  const size_t loaded = err.find("[LOAD] loaded " + dir + "r.bin\n");
  ASSERT_NE(restart, std::string::npos) << err;
  ASSERT_NE(loaded, std::string::npos) << err;
  EXPECT_LT(restart, loaded);
  EXPECT_EQ(loaded_calls, 1);

  // A failed load calls no hook.
  write_file(dir + "r.bin", {'Q'});
  testing::internal::CaptureStderr();
  EXPECT_EQ(state_load_path("r.bin"), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(loaded_calls, 1);
  cart::spec.resume_address = 0;
  cart::spec.on_state_loaded = nullptr;
}

}  // namespace

namespace {

// Where each field lies in an own save file.
constexpr size_t FILE_SR = MAGIC + 64, FILE_ACCUM = MAGIC + 84, FILE_THRESHOLD = MAGIC + 88;
constexpr size_t FILE_MACHINE = MAGIC + CPU + RAM;
constexpr size_t FILE_Z80_IM = FILE_MACHINE + 90561, FILE_BUSREQ = FILE_MACHINE + 74032,
                 FILE_RESET = FILE_MACHINE + 74033, FILE_RESET_PENDING = FILE_MACHINE + 74034,
                 FILE_Z80_CARRY = FILE_MACHINE + 90568, FILE_Z80_EI_DELAY = FILE_MACHINE + 90560,
                 FILE_Z80_INT_DATA = FILE_MACHINE + 90562, FILE_Z80_STATE = FILE_MACHINE + 90563;
constexpr size_t FILE_VDP_CTRL_PENDING = FILE_MACHINE + 65768, FILE_VDP_VBLANK = FILE_MACHINE + 65773,
                 FILE_VDP_HBLANK = FILE_MACHINE + 65774, FILE_VDP_DMA_BUSY = FILE_MACHINE + 65775,
                 FILE_VDP_OVERFLOW = FILE_MACHINE + 65776, FILE_VDP_COLLISION = FILE_MACHINE + 65777,
                 FILE_VDP_VINT = FILE_MACHINE + 65778, FILE_VDP_HINT_COUNTER = FILE_MACHINE + 65780,
                 FILE_VDP_FILL = FILE_MACHINE + 65784, FILE_VDP_ODD_FIELD = FILE_MACHINE + 65772;
constexpr size_t FILE_FM = FILE_MACHINE + MACHINE;

// The ways a state file reaches the machine: F1 and the pad, the SAVE
// STATES menu, an input script's LOAD_STATE, the debug server's load_state.
int load_by_key(const char* name) { return state_load_path(name); }
int load_by_menu(const char*) {
  if (!slots_overlay_open()) return 0;
  const int ok = rewind_overlay_confirm();  // slot 1 is selected on opening
  rewind_overlay_close();
  return ok;
}
int load_by_script(const char* name) {
  return cmd_path_serve_script("LOAD_STATE", name, CMD_PATH_READ, 0, state_load_target);
}
int load_by_server(const char* name) {
  safe_file_target t;
  if (cmd_path_open(name, CMD_PATH_READ, 0, &t) != nullptr) return 0;
  const int ok = state_load_target(&t);
  safe_file_close(&t);
  return ok;
}

}  // namespace

// Every "[state]" line of a load's output, in order.
std::string state_lines(const std::string& err) {
  std::string lines;
  for (size_t at = err.find("[state]"); at != std::string::npos; at = err.find("[state]", at + 1)) {
    const size_t end = err.find('\n', at);
    lines += err.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  return lines;
}

// Values no console holds are brought into range on every load path, one
// line each; a state of today's layout with possible values loads as it is.
// What a field holds after the load is read back from a save made at once.
TEST_F(StateFile, ImpossibleValuesAreBroughtIntoRangeOnEveryLoadPath) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(state_save_path("native_save_1.bin"), 1);
  testing::internal::GetCapturedStderr();
  const std::vector<u8> good = read_file(dir + "native_save_1.bin");
  ASSERT_EQ(get32(good, FILE_THRESHOLD), 109312u);
  // The FM chunk's glue fields follow its chip state; the PSG chunk ends the file.
  const size_t fm_glue = FILE_FM + 4 + get32(good, FILE_FM);
  const size_t fm_clock = fm_glue, fm_x_left = fm_glue + 4, fm_x_right = fm_glue + 8, fm_y_left = fm_glue + 12,
               fm_y_right = fm_glue + 16;
  const size_t psg = good.size() - PSG;
  ASSERT_EQ(fm_glue + 20, psg);
  struct row {
    const char* what;
    size_t at;
    u32 bytes;  // 1, 2 or 4
    u32 value;
    u32 loaded;
    const char* line;  // null: loads as it is, without a line
  } rows[] = {
      {"SR with every bit", FILE_SR, 2, 0xFFFF, 0xA71F, "[state] SR $FFFF has bits a 68000 lacks; loaded as $A71F\n"},
      {"SR of a 68000", FILE_SR, 2, 0xA71F, 0xA71F, nullptr},
      {"SR one bit beyond", FILE_SR, 2, 0x2800, 0x2000, "[state] SR $2800 has bits a 68000 lacks; loaded as $2000\n"},
      {"cycle_threshold 0", FILE_THRESHOLD, 4, 0, 109312,
       "[state] cycle_threshold 0 is not its fixed 109312; loaded as 109312\n"},
      {"cycle_threshold all ones", FILE_THRESHOLD, 4, 0xFFFFFFFF, 109312,
       "[state] cycle_threshold 4294967295 is not its fixed 109312; loaded as 109312\n"},
      {"cycle_threshold one above", FILE_THRESHOLD, 4, 109313, 109312,
       "[state] cycle_threshold 109313 is not its fixed 109312; loaded as 109312\n"},
      // The accumulator of a run grows by about a frame's cycles every frame
      // and wraps every 2^32 cycles (some nine minutes of play): it can hold
      // any value, the last before its wrap included.
      // clang-format off
      {"cycle_accum before its wrap", FILE_ACCUM, 4, 0xFFFFFFFF, 0xFFFFFFFF, nullptr},
      {"interrupt mode 255", FILE_Z80_IM, 1, 255, 1, "[state] Z80 interrupt mode 255 is not 0-2; loaded as 1\n"},
      {"interrupt mode 3", FILE_Z80_IM, 1, 3, 1, "[state] Z80 interrupt mode 3 is not 0-2; loaded as 1\n"},
      {"interrupt mode 2", FILE_Z80_IM, 1, 2, 2, nullptr},
      {"bus request $FF", FILE_BUSREQ, 1, 0xFF, 1, "[state] Z80 bus request byte $FF is not 0 or 1; loaded as 1\n"},
      {"reset $FF", FILE_RESET, 1, 0xFF, 1, "[state] Z80 reset byte $FF is not 0 or 1; loaded as 1\n"},
      {"reset pending 2", FILE_RESET_PENDING, 1, 2, 1, "[state] Z80 reset pending byte $02 is not 0 or 1; loaded as 1\n"},
      {"reset 1", FILE_RESET, 1, 1, 1, nullptr},
      // clang-format on
      {"Z80 carry $FFFFFF00", FILE_Z80_CARRY, 4, 0xFFFFFF00, 0,
       "[state] Z80 cycle carry 4294967040 is a frame or more; loaded as 0\n"},
      {"Z80 carry of a frame", FILE_Z80_CARRY, 4, 59736, 0,
       "[state] Z80 cycle carry 59736 is a frame or more; loaded as 0\n"},
      {"Z80 carry within a frame", FILE_Z80_CARRY, 4, 59735, 59735, nullptr},
      {"Z80 state bits all set", FILE_Z80_STATE, 1, 0xFF, 0x1F,
       "[state] Z80 state byte $FF has bits a Z80 lacks; loaded as $1F\n"},
      {"Z80 state bits reserved only", FILE_Z80_STATE, 1, 0xE0, 0x00,
       "[state] Z80 state byte $E0 has bits a Z80 lacks; loaded as $00\n"},
      {"Z80 state bits defined", FILE_Z80_STATE, 1, 0x1B, 0x1B, nullptr},
      {"Z80 EI delay 255", FILE_Z80_EI_DELAY, 1, 255, 1, "[state] Z80 EI delay 255 is not 0 or 1; loaded as 1\n"},
      {"Z80 EI delay 1", FILE_Z80_EI_DELAY, 1, 1, 1, nullptr},
      {"Z80 interrupt data $00", FILE_Z80_INT_DATA, 1, 0x00, 0xFF,
       "[state] Z80 interrupt data byte $00 is not the bus's $FF; loaded as $FF\n"},
      {"Z80 interrupt data $76", FILE_Z80_INT_DATA, 1, 0x76, 0xFF,
       "[state] Z80 interrupt data byte $76 is not the bus's $FF; loaded as $FF\n"},
      {"VDP control pending $FF", FILE_VDP_CTRL_PENDING, 1, 0xFF, 1,
       "[state] VDP control pending byte $FF is not 0 or 1; loaded as 1\n"},
      {"VDP vertical blank $02", FILE_VDP_VBLANK, 1, 2, 1,
       "[state] VDP vertical blank byte $02 is not 0 or 1; loaded as 1\n"},
      {"VDP H-blank toggle $FF", FILE_VDP_HBLANK, 1, 0xFF, 1,
       "[state] VDP H-blank toggle byte $FF is not 0 or 1; loaded as 1\n"},
      {"VDP H-blank toggle 1", FILE_VDP_HBLANK, 1, 1, 1, nullptr},
      {"VDP DMA busy $80", FILE_VDP_DMA_BUSY, 1, 0x80, 1, "[state] VDP DMA busy byte $80 is not 0 or 1; loaded as 1\n"},
      {"VDP sprite overflow $FF", FILE_VDP_OVERFLOW, 1, 0xFF, 1,
       "[state] VDP sprite overflow byte $FF is not 0 or 1; loaded as 1\n"},
      {"VDP sprite collision $FF", FILE_VDP_COLLISION, 1, 0xFF, 1,
       "[state] VDP sprite collision byte $FF is not 0 or 1; loaded as 1\n"},
      {"VDP V-interrupt pending $FF", FILE_VDP_VINT, 1, 0xFF, 1,
       "[state] VDP V-interrupt pending byte $FF is not 0 or 1; loaded as 1\n"},
      {"VDP fill pending $FF", FILE_VDP_FILL, 1, 0xFF, 1,
       "[state] VDP fill pending byte $FF is not 0 or 1; loaded as 1\n"},
      {"VDP odd field $02", FILE_VDP_ODD_FIELD, 1, 2, 1, "[state] VDP odd field byte $02 is not 0 or 1; loaded as 1\n"},
      {"VDP odd field 1", FILE_VDP_ODD_FIELD, 1, 1, 1, nullptr},
      {"VDP H-interrupt counter 256", FILE_VDP_HINT_COUNTER, 2, 256, 255,
       "[state] VDP H-interrupt counter 256 is not 0 to 255; loaded as 255\n"},
      {"VDP H-interrupt counter 255", FILE_VDP_HINT_COUNTER, 2, 255, 255, nullptr},
      {"FM clock remainder of a sample", fm_clock, 4, 1008, 0,
       "[state] FM clock remainder 1008 is a sample or more; loaded as 0\n"},
      {"FM clock remainder all ones", fm_clock, 4, 0xFFFFFFFF, 0,
       "[state] FM clock remainder 4294967295 is a sample or more; loaded as 0\n"},
      {"FM clock remainder within a sample", fm_clock, 4, 1007, 1007, nullptr},
      {"FM filter input left too high", fm_x_left, 4, 32768, 32767,
       "[state] FM filter input left 32768 is not -32768 to 32767; loaded as 32767\n"},
      {"FM filter input right most negative", fm_x_right, 4, 0x80000000, u32(-32768),
       "[state] FM filter input right -2147483648 is not -32768 to 32767; loaded as -32768\n"},
      {"FM filter output left too low", fm_y_left, 4, u32(-32769), u32(-32768),
       "[state] FM filter output left -32769 is not -32768 to 32767; loaded as -32768\n"},
      {"FM filter output right too high", fm_y_right, 4, 0x7FFFFFFF, 32767,
       "[state] FM filter output right 2147483647 is not -32768 to 32767; loaded as 32767\n"},
      {"FM filter output at its bound", fm_y_right, 4, u32(-32768), u32(-32768), nullptr},
      {"PSG clock remainder of a sample", psg + 48, 4, 240, 0,
       "[state] PSG clock remainder 240 is a sample or more; loaded as 0\n"},
      {"PSG clock remainder all ones", psg + 48, 4, 0xFFFFFFFF, 0,
       "[state] PSG clock remainder 4294967295 is a sample or more; loaded as 0\n"},
      {"PSG clock remainder within a sample", psg + 48, 4, 239, 239, nullptr},
      {"PSG tone 0 period of 16 bits", psg + 0, 2, 0xFFFF, 0x3FF,
       "[state] PSG tone 0 period $FFFF has bits a PSG lacks; loaded as $03FF\n"},
      {"PSG tone 2 period bit 10", psg + 4, 2, 0x400, 0,
       "[state] PSG tone 2 period $0400 has bits a PSG lacks; loaded as $0000\n"},
      {"PSG tone 1 counter too high", psg + 12, 4, 0x7FFFFFFF, 1023,
       "[state] PSG tone 1 counter 2147483647 is not 1 to 1023; loaded as 1023\n"},
      // clang-format off
      {"PSG tone 0 counter 0", psg + 8, 4, 0, 1, "[state] PSG tone 0 counter 0 is not 1 to 1023; loaded as 1\n"},
      {"PSG tone 0 counter 1023", psg + 8, 4, 1023, 1023, nullptr},
      {"PSG tone 2 output $FF", psg + 22, 1, 0xFF, 1, "[state] PSG tone 2 output byte $FF is not 0 or 1; loaded as 1\n"},
      // clang-format on
      {"PSG noise attenuation $1F", psg + 26, 1, 0x1F, 0x0F,
       "[state] PSG noise attenuation $1F has bits a PSG lacks; loaded as $0F\n"},
      {"PSG tone 0 attenuation $10", psg + 23, 1, 0x10, 0x00,
       "[state] PSG tone 0 attenuation $10 has bits a PSG lacks; loaded as $00\n"},
      {"PSG noise register $FF", psg + 27, 1, 0xFF, 0x07,
       "[state] PSG noise register $FF has bits a PSG lacks; loaded as $07\n"},
      {"PSG noise counter negative", psg + 28, 4, u32(-5), 1,
       "[state] PSG noise counter -5 is not 1 to 1023; loaded as 1\n"},
      {"PSG noise counter too high", psg + 28, 4, 1024, 1023,
       "[state] PSG noise counter 1024 is not 1 to 1023; loaded as 1023\n"},
      {"PSG noise shift register 0", psg + 32, 2, 0, 0x8000,
       "[state] PSG noise shift register $0000 is never 0; loaded as $8000\n"},
      {"PSG noise shift register 1", psg + 32, 2, 1, 1, nullptr},
      {"PSG noise toggle $FF", psg + 34, 1, 0xFF, 1, "[state] PSG noise toggle byte $FF is not 0 or 1; loaded as 1\n"},
      {"PSG noise output $02", psg + 35, 1, 2, 1, "[state] PSG noise output byte $02 is not 0 or 1; loaded as 1\n"},
      {"PSG latched register $F8", psg + 36, 1, 0xF8, 0,
       "[state] PSG latched register $F8 has bits a PSG lacks; loaded as $00\n"},
      {"PSG filter output too high", psg + 40, 4, 40000, 32767,
       "[state] PSG filter output 40000 is not -32768 to 32767; loaded as 32767\n"},
      {"PSG filter input too low", psg + 44, 4, u32(-32765), u32(-32764),
       "[state] PSG filter input -32765 is not -32764 to 32764; loaded as -32764\n"},
      {"PSG filter input at its bound", psg + 44, 4, 32764, 32764, nullptr},
  };
  const auto field = [](const std::vector<u8>& b, size_t at, u32 bytes) {
    u32 v = 0;
    for (u32 i = 0; i < bytes; ++i) v |= u32(b[at + i]) << (8 * i);
    return v;
  };
  const struct {
    const char* name;
    int (*load)(const char*);
  } paths[] = {{"F1", load_by_key}, {"menu", load_by_menu}, {"script", load_by_script}, {"server", load_by_server}};
  for (const auto& p : paths) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(p.name) + ": " + r.what);
      std::vector<u8> bytes = good;
      for (u32 i = 0; i < r.bytes; ++i) bytes[r.at + i] = u8(r.value >> (8 * i));
      write_file(dir + "native_save_1.bin", bytes);
      testing::internal::CaptureStderr();
      EXPECT_EQ(p.load("native_save_1.bin"), 1);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(state_lines(err), r.line != nullptr ? r.line : "") << err;
      EXPECT_NE(err.find("[LOAD] loaded " + dir + "native_save_1.bin\n"), std::string::npos) << err;
      testing::internal::CaptureStderr();
      ASSERT_EQ(state_save_path("loaded.bin"), 1);
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(field(read_file(dir + "loaded.bin"), r.at, r.bytes), r.loaded);
    }
  }

  // What was brought into range is what later saves hold.
  std::vector<u8> bytes = good;
  bytes[FILE_Z80_IM] = 200;
  put32(bytes, FILE_THRESHOLD, 7);
  write_file(dir + "odd.bin", bytes);
  testing::internal::CaptureStderr();
  ASSERT_EQ(state_load_path("odd.bin"), 1);
  ASSERT_EQ(state_save_path("again.bin"), 1);
  testing::internal::GetCapturedStderr();
  const std::vector<u8> again = read_file(dir + "again.bin");
  EXPECT_EQ(again[FILE_Z80_IM], 1);
  EXPECT_EQ(get32(again, FILE_THRESHOLD), 109312u);
}
