// ROM load and identity check, path rules, the benchmark line and the
// battery-RAM file.
#include "host/app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/hash.h"
#include "host/bench_line.h"
#include "machine/bus.h"
#include "machine/machine.h"
#include "machine/machine_state.h"
#include "persist/sram.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_adapter.h"

namespace {

std::string temp_dir() {
  const std::string d = test_temp::make_dir("app_test");
  return !d.empty() ? d + "/" : std::string("/tmp/");
}

void write_file(const std::string& path, const std::vector<u8>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

struct load_result {
  int rc;
  std::string err;
  u32 size;
};

load_result load_and_check(const std::string& path, const game_spec_record& spec) {
  load_result r{};
  u8* data = nullptr;
  testing::internal::CaptureStderr();
  r.rc = app_load_rom(path.c_str(), &data, &r.size);
  if (r.rc == 0) r.rc = app_check_rom_identity(&spec, data, r.size);
  r.err = testing::internal::GetCapturedStderr();
  std::free(data);
  return r;
}

TEST(RomIdentity, MessagesAndExitCodes) {
  const std::string dir = temp_dir();
  std::vector<u8> image(0x200000, 0);
  for (size_t i = 0; i < image.size(); ++i) image[i] = u8(i * 7);
  write_file(dir + "good.bin", image);
  write_file(dir + "half.bin", std::vector<u8>(0x100000, 0));
  write_file(dir + "empty.bin", {});
  std::vector<u8> changed = image;
  changed[0x1234] ^= 1;
  write_file(dir + "changed.bin", changed);

  game_spec_record spec = test_game_spec;
  spec.display_name = "Test Game";
  spec.rom_size = 0x200000;
  spec.rom_crc32 = crc32_buf(image.data(), image.size());

  load_result ok = load_and_check(dir + "good.bin", spec);
  EXPECT_EQ(ok.rc, 0);
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(ok.size, 0x200000u);

  load_result missing = load_and_check(dir + "nothing.bin", spec);
  EXPECT_EQ(missing.rc, 1);
  EXPECT_EQ(missing.err, "fopen: " + dir + "nothing.bin: No such file or directory\n");

  // A directory opens for reading on Linux: it is named as one, not sized.
  for (const std::string& folder : {dir, dir + "."}) {
    load_result d = load_and_check(folder, spec);
    EXPECT_EQ(d.rc, 1);
    EXPECT_EQ(d.err, "ROM path is a directory, not a ROM file: " + folder + "\n");
    EXPECT_EQ(d.size, 0u);
  }

  load_result empty = load_and_check(dir + "empty.bin", spec);
  EXPECT_EQ(empty.rc, 1);
  EXPECT_EQ(empty.err, "ROM size out of range: 0 bytes\n");

  // The size is checked before any CRC is computed.
  load_result half = load_and_check(dir + "half.bin", spec);
  EXPECT_EQ(half.rc, 1);
  EXPECT_EQ(half.err,
            "ROM identity mismatch for Test Game: size=1048576, expected=2097152. Refusing to execute "
            "address-specific recompiled code.\n");

  char expected[256];
  std::snprintf(expected, sizeof expected,
                "ROM identity mismatch for Test Game: CRC32=%08X, expected=%08X. Refusing to execute "
                "address-specific recompiled code.\n",
                crc32_buf(changed.data(), changed.size()), spec.rom_crc32);
  load_result bad = load_and_check(dir + "changed.bin", spec);
  EXPECT_EQ(bad.rc, 1);
  EXPECT_EQ(bad.err, expected);

  // Without a name the messages say "game"; with both checks off any size runs.
  game_spec_record unnamed = spec;
  unnamed.display_name = nullptr;
  EXPECT_NE(load_and_check(dir + "half.bin", unnamed).err.find("mismatch for game: size="), std::string::npos);
  game_spec_record unchecked = test_game_spec;
  EXPECT_EQ(load_and_check(dir + "half.bin", unchecked).rc, 0);
}

// A pipe or a link to /dev/zero at the ROM's name is refused at once: a pipe
// used to hold the start-up in its open.
TEST(RomIdentity, PipesAndDevicesAreNoRom) {
  const std::string dir = temp_dir();
  const std::string fifo = dir + "pipe.bin", zero = dir + "zero.bin";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  for (const std::string& odd : {fifo, zero}) {
    const auto start = std::chrono::steady_clock::now();
    load_result r = load_and_check(odd, test_game_spec);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "ROM path is not a regular file: " + odd + "\n");
  }
}

// Start-up reads the image straight into the core's copy when it fits; a
// larger one still loads whole, into a buffer of its own. Either way the
// file's identity comes with it, for the evidence stamp.
TEST(RomIdentity, LoadsIntoTheGivenBufferWhenTheFileFits) {
  const std::string dir = temp_dir();
  std::vector<u8> image(0x3000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = u8(i * 13 + 1);
  write_file(dir + "rom.bin", image);
  file_identity file{};
  const int fd = open((dir + "rom.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(os_file_identity(fd, &file), 0);
  close(fd);
  std::vector<u8> into(0x4000, 0xEE);
  struct fit_case {
    u32 capacity;
    bool in_place;
  };
  for (const fit_case& c : {fit_case{0x4000, true}, fit_case{0x3000, true}, fit_case{0x2FFF, false}}) {
    SCOPED_TRACE(c.capacity);
    std::fill(into.begin(), into.end(), 0xEE);
    u8* data = nullptr;
    u32 size = 0;
    file_identity identity{};
    ASSERT_EQ(app_load_rom_into((dir + "rom.bin").c_str(), into.data(), c.capacity, &data, &size, &identity), 0);
    EXPECT_EQ(size, image.size());
    EXPECT_TRUE(os_same_file_identity(&identity, &file));
    EXPECT_EQ(data == into.data(), c.in_place);
    EXPECT_EQ(std::memcmp(data, image.data(), image.size()), 0);
    EXPECT_EQ(into[c.in_place ? 0x3000 : 0], 0xEE);  // nothing past the image, or nothing at all
    if (data != into.data()) std::free(data);
  }
  u8* data = into.data();
  u32 size = 7;
  file_identity identity = file;
  testing::internal::CaptureStderr();
  EXPECT_EQ(app_load_rom_into((dir + "none.bin").c_str(), into.data(), 0x4000, &data, &size, &identity), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(identity.size, 0u);
  EXPECT_EQ(identity.inode, 0u);
}

TEST(Paths, ExecutableDirectoryAndSymbols) {
  struct path_case {
    const char* path;
    const char* dir;
    const char* symbols;
  };
  const path_case cases[] = {
      {"/opt/game/genesis_runner", "/opt/game/", "/opt/game/annotations_from_disasm.csv"},
      {"genesis_runner", "./", "annotations_from_disasm.csv"},
      {"C:\\games/x\\runner.exe", "C:\\games/x\\", "C:\\games/x\\annotations_from_disasm.csv"},
      {"/runner", "/", "/annotations_from_disasm.csv"},
  };
  for (const auto& c : cases) {
    char out[640];
    app_dir_of(c.path, out, 512);
    EXPECT_STREQ(out, c.dir) << c.path;
    EXPECT_EQ(app_symbol_path(c.path, out, sizeof out), 1);
    EXPECT_STREQ(out, c.symbols) << c.path;
  }
  // A symbol path that does not fit is refused, never cut into another name.
  const std::string deep = "/" + std::string(620, 'r') + "/rom.bin";
  char out[640];
  EXPECT_EQ(app_symbol_path(deep.c_str(), out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  const std::string fits = "/" + std::string(639 - 29, 'r') + "/rom.bin";  // 639 characters joined
  EXPECT_EQ(app_symbol_path(fits.c_str(), out, sizeof out), 1);
  EXPECT_EQ(std::strlen(out), 639u);
}

TEST(BenchLine, KeysInOrderAndFigures) {
  bench_report r{};
  r.game = "QUORL";
  r.frames = 600;
  r.seconds = 2.0;
  r.cpu_seconds = 1.5;
  r.cpu_cycles = 3000000;
  r.state_fnv1a64 = 0x0123456789ABCDEFull;
  r.audio_state_fnv1a64 = 0xFull;
  r.vdp_plane_impl = "SCALAR";
  r.host_wait_native = 0;
  r.rb_digest_impl = "xxh64";
  r.workload_scope = bench_workload_scope(0, 0);
  r.requested_frames = 600;
  char line[1024];
  bench_line_format(line, sizeof line, &r);
  EXPECT_STREQ(line,
               "VORNIC_BENCHMARK {\"game\":\"QUORL\",\"frames\":600,\"seconds\":2.000000000,\"fps\":300.000,"
               "\"ms_per_frame\":3.333333,\"cpu_seconds\":1.500000000,\"cpu_fps\":400.000,\"cpu_cycles\":3000000,"
               "\"cycles_per_frame\":5000.000,\"state_fnv1a64\":\"0123456789ABCDEF\","
               "\"audio_state_fnv1a64\":\"000000000000000F\",\"vdp_plane_impl\":\"SCALAR\","
               "\"host_wait_native\":false,\"rb_digest_impl\":\"xxh64\",\"workload_scope\":\"uncapped-core\","
               "\"requested_frames\":600,\"complete\":true,\"audio_flushes\":0,\"mixed_fm_frames\":0,"
               "\"mixed_psg_frames\":0,\"audio_pushed_frames\":0,\"audio_overflow_drops\":0}\n");

  // Zero frames and zero times give zeros, never a division by zero; an
  // incomplete run says so.
  r.frames = 0;
  r.seconds = 0.0;
  r.cpu_seconds = 0.0;
  r.host_wait_native = 1;
  r.workload_scope = bench_workload_scope(600, 1);
  bench_line_format(line, sizeof line, &r);
  const std::string s = line;
  EXPECT_NE(s.find("\"fps\":0.000,\"ms_per_frame\":0.000000"), std::string::npos);
  EXPECT_NE(s.find("\"cpu_fps\":0.000"), std::string::npos);
  EXPECT_NE(s.find("\"cycles_per_frame\":0.000"), std::string::npos);
  EXPECT_NE(s.find("\"host_wait_native\":true"), std::string::npos);
  EXPECT_NE(s.find("\"workload_scope\":\"uncapped-runtime\""), std::string::npos);
  EXPECT_NE(s.find("\"complete\":false"), std::string::npos);
  EXPECT_STREQ(bench_workload_scope(600, 0), "paced-runtime");
}

TEST(BenchLine, ProcessTimesAdvance) {
  const double t0 = bench_process_cpu_seconds();
  volatile u64 spin = 0;
  for (u64 i = 0; i < 20000000; ++i) spin = spin + i;
  EXPECT_GT(bench_process_cpu_seconds(), t0);
  bench_process_cycles();  // 0 where the counter is unavailable; never fails
}

volatile sig_atomic_t terminate_heard = 0;
void on_terminate(int) { terminate_heard = 1; }

// SIGHUP (the terminal went away) is passed on as SIGTERM, which the
// program ends on as after a window's close, its battery RAM written; it
// used to end the program at once. A write to a reader that has gone or
// past the file-size limit fails instead of ending it. In a process of its
// own, whose signal handling it may change.
TEST(Signals, AHangupEndsTheProgramAsATerminateDoes) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        std::signal(SIGTERM, on_terminate);
        app_install_signal_handlers();
        raise(SIGHUP);
        if (terminate_heard == 0) _exit(1);
        raise(SIGPIPE);
        raise(SIGXFSZ);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(BatteryRam, LoadFlushRoundTripBesideTheExecutable) {
  const std::string dir = temp_dir();
  adapter_use(&test_game_spec, &test_game_profile);
  machine_init();
  bus_sram_set_window(&machine.bus, 0x200000, 0x201FFF);
  const u32 size = bus_sram_size(&machine.bus);
  ASSERT_GT(size, 0u);
  u8* data = bus_sram_data(&machine.bus);

  sram_set_directory(dir.c_str());
  testing::internal::CaptureStderr();
  sram_load("/roms/some game.bin");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(sram_state.path), dir + "some game.srm");
  EXPECT_EQ(sram_state.present, 1u);
  EXPECT_EQ(sram_state.dirty, 0u);
  EXPECT_EQ(sram_state.last_hash, sram_hash());

  for (u32 i = 0; i < size; ++i) data[i] = u8(i ^ 0x5A);
  const u64 written_hash = sram_hash();
  EXPECT_NE(written_hash, sram_state.last_hash);
  sram_state.dirty = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sram_flush(), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(sram_state.dirty, 0u);
  EXPECT_NE(access((dir + "some game.srm.tmp").c_str(), F_OK), 0) << "no temporary file left behind";

  std::memset(data, 0, size);
  testing::internal::CaptureStderr();
  sram_load("/roms/some game.bin");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(sram_hash(), written_hash);
  EXPECT_EQ(sram_state.last_hash, written_hash);

  // A file of another size is not loaded.
  std::FILE* f = std::fopen((dir + "some game.srm").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("short", f);
  std::fclose(f);
  std::memset(data, 0x11, size);
  const u64 before = sram_hash();
  testing::internal::CaptureStderr();
  sram_load("/roms/some game.bin");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[SRAM]"), std::string::npos);
  EXPECT_EQ(sram_hash(), before);

  // Without battery RAM nothing is written.
  machine_init();
  bus_sram_set_window(&machine.bus, 0, 0);
  if (bus_sram_size(&machine.bus) == 0) {
    sram_load("x.bin");
    EXPECT_EQ(sram_state.present, 0u);
    EXPECT_EQ(sram_flush(), 0);
  }
}

}  // namespace
