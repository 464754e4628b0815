// Evidence files: launches are simulated by resetting the module between
// evidence_open calls, in a temporary directory instead of the test binary's.
#include "diag/evidence.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "diag/evidence_internal.h"
#include "tests/support/device_node.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/lock_holder.h"

namespace {

// What the syncs of this program reached: files or folders.
struct sync_counts {
  u32 files;
  u32 folders;
};
sync_counts syncs = {0, 0};

void count_sync(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) ++syncs.folders;
  else ++syncs.files;
}

}  // namespace

// Every fsync and fdatasync of this test program comes here first (the
// program's own definitions win over the C library's), is counted, and is
// then made as the system call.
extern "C" int fsync(int fd) {
  count_sync(fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
  count_sync(fd);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace {

std::time_t fake_now = 1700000000;
std::time_t fake_clock() { return fake_now; }

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// What a file's list holds, in file order.
std::vector<u32> listed(const std::string& file) {
  evidence_set* set = evidence_kind_set(EVIDENCE_FLOOR_UNSAFE);  // a scratch set for reading
  evidence_header h;
  evidence_read_file(file.c_str(), set, &h);
  std::vector<u32> out;
  for (i32 i = 0; i < set->count; ++i) out.push_back(set->entries[i].address);
  evidence_clear(set);
  return out;
}

const char* const STEMS[EVIDENCE_KINDS] = {"dispatch_misses", "floor_coverage", "interior_label_misses",
                                           "floor_unsafe"};

class Evidence : public ::testing::Test {
 protected:
  std::string dir;
  std::vector<u8> rom_a{0x00, 0xFF, 0x00, 0x10, 'A'};
  std::vector<u8> rom_b{0x00, 0xFF, 0x00, 0x10, 'B'};

  void SetUp() override {
    char tmpl[] = "/tmp/evidence_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = std::string(tmpl) + "/";
    unsetenv("GENESIS_EVIDENCE_FRESH");
    evidence_reset();
    evidence_set_directory(dir.c_str());
    fake_now = 1700000000;
    evidence_set_clock(fake_clock);
  }

  void TearDown() override {
    evidence_reset();
    evidence_set_directory(nullptr);
    evidence_set_clock(nullptr);
    unsetenv("GENESIS_EVIDENCE_FRESH");
    std::filesystem::remove_all(dir);
  }

  std::string path(const std::string& name) const { return dir + name; }

  // Ends the previous "process" (its exit flush) and starts a new one; returns
  // what the opening printed.
  std::string launch(const std::vector<u8>& rom, const char* id = "my-game", const char* name = "My Game") {
    evidence_flush_all();
    evidence_reset();
    ::testing::internal::CaptureStderr();
    evidence_open(id, name, rom.data(), rom.size());
    return ::testing::internal::GetCapturedStderr();
  }

  static std::string header_value(const std::vector<std::string>& lines, const std::string& key) {
    for (const std::string& l : lines)
      if (l.rfind("# " + key + ":", 0) == 0) return l.substr(18);
    return "<missing>";
  }
};

// ---- Build stamp ----------------------------------------------------------------

TEST_F(Evidence, BuildStampDigestsTheExecutableAndTheRom) {
  EXPECT_EQ(evidence_fnv1a(0x811C9DC5u, nullptr, 0), 0x811C9DC5u);
  EXPECT_EQ(evidence_fnv1a(0x811C9DC5u, reinterpret_cast<const u8*>("a"), 1), 0xE40C292Cu);
  EXPECT_EQ(evidence_fnv1a(0x811C9DC5u, reinterpret_cast<const u8*>("foobar"), 6), 0xBF9CF968u);

  // A digest of every byte, whatever the length: eight bytes at a time and
  // the tail agree with one byte at a time.
  std::vector<u8> ramp(1000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<u8>(i * 7 + 3);
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{999}, size_t{1000}}) {
    u32 one = 0x811C9DC5u;
    for (size_t i = 0; i < n; ++i) one = evidence_fnv1a(one, &ramp[i], 1);
    EXPECT_EQ(evidence_fnv1a(0x811C9DC5u, ramp.data(), n), one) << n;
  }

  // The executable's digest, computed here independently from the file.
  std::ifstream exe("/proc/self/exe", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(exe)), std::istreambuf_iterator<char>());
  u32 h = evidence_fnv1a(0x811C9DC5u, reinterpret_cast<const u8*>(bytes.data()), bytes.size());
  if (h == 0) h = 1;

  const std::string err = launch({'a'});
  char expected[64];
  std::snprintf(expected, sizeof expected, "exe=%08x rom=e40c292c", h);
  EXPECT_STREQ(evidence_build_id(), expected);
  EXPECT_NE(err.find(std::string("[evidence] build ") + expected + " (" + evidence_build_info() +
                     "); session 1 of this build\n"),
            std::string::npos)
      << err;

  evidence_reset();
  ::testing::internal::CaptureStderr();
  evidence_open("my-game", "My Game", nullptr, 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::strstr(evidence_build_id(), " rom=811c9dc5"), nullptr) << evidence_build_id();
}

// The executable's digest is kept in build_stamp.txt with the file's
// identity and taken from there while the identity holds: a line of another
// identity, or one not in the kept form, is worked out again and replaced.
TEST_F(Evidence, BuildStampIsKeptForTheExecutableItWasWorkedOutFor) {
  evidence_forget_exe_fingerprint();
  const u32 digest = evidence_exe_fingerprint();
  std::ifstream kept_file(path("build_stamp.txt"));
  std::string line;
  ASSERT_TRUE(std::getline(kept_file, line));
  kept_file.close();
  struct stat st;
  ASSERT_EQ(stat("/proc/self/exe", &st), 0);
  char identity[200];
  std::snprintf(identity, sizeof identity, "%llu %llu %llu %llu %llu %llu %llu ", (unsigned long long)st.st_dev,
                (unsigned long long)st.st_ino, (unsigned long long)st.st_size, (unsigned long long)st.st_mtim.tv_sec,
                (unsigned long long)st.st_mtim.tv_nsec, (unsigned long long)st.st_ctim.tv_sec,
                (unsigned long long)st.st_ctim.tv_nsec);
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%08x", digest);
  EXPECT_EQ(line, std::string(identity) + stamp);

  const auto keep = [&](const std::string& text) {
    std::ofstream(path("build_stamp.txt"), std::ios::trunc) << text;
    evidence_forget_exe_fingerprint();
    return evidence_exe_fingerprint();
  };
  // Taken as kept: the executable is not read.
  EXPECT_EQ(keep(std::string(identity) + "abcdef01\n"), 0xABCDEF01u);
  // Another identity (size one more), a torn line, trailing text: worked out
  // again and kept anew.
  std::string other = identity;
  other.replace(other.find(' ', other.find(' ') + 1) + 1, std::to_string(st.st_size).size(),
                std::to_string(st.st_size + 1));
  for (const std::string& text : {other + "abcdef01\n", std::string(identity) + "abcd",
                                  std::string(identity) + "abcdef01 x\n", std::string("garbage\n"), std::string()}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(keep(text), digest);
    std::ifstream again(path("build_stamp.txt"));
    ASSERT_TRUE(std::getline(again, line));
    EXPECT_EQ(line, std::string(identity) + stamp);
  }
  evidence_forget_exe_fingerprint();
}

// The ROM's digest is kept in rom_stamp.txt for the identity of the file it
// was read from, once that file has stood unchanged for three clock seconds,
// and taken from there while the identity holds. An identity that does not
// fit the bytes, or none, is never used.
TEST_F(Evidence, RomStampIsKeptForASettledRomFile) {
  const std::string rom_file = path("rom.bin");
  write_text(rom_file, std::string(rom_a.begin(), rom_a.end()));
  const int fd = ::open(rom_file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  file_identity id;
  ASSERT_EQ(os_file_identity(fd, &id), 0);
  ::close(fd);
  const auto line_of = [](const file_identity& i) {
    char line[200];
    std::snprintf(line, sizeof line, "%llu %llu %llu %llu %llu %llu %llu ", (unsigned long long)i.device,
                  (unsigned long long)i.inode, (unsigned long long)i.size, (unsigned long long)i.mtime_s,
                  (unsigned long long)i.mtime_ns, (unsigned long long)i.ctime_s, (unsigned long long)i.ctime_ns);
    return std::string(line);
  };
  const std::string digest = "rom=a4939f43";  // FNV-1a of rom_a
  const auto open_with = [&](const file_identity* given) {
    evidence_flush_all();
    evidence_reset();
    evidence_rom_identity(given);
    ::testing::internal::CaptureStderr();
    evidence_open("my-game", "My Game", rom_a.data(), rom_a.size());
    ::testing::internal::GetCapturedStderr();
    return std::string(std::strstr(evidence_build_id(), "rom="));
  };

  // Changed less than three clock seconds ago: worked out, not kept.
  fake_now = std::time_t(id.ctime_s) + 2;
  EXPECT_EQ(open_with(&id), digest);
  EXPECT_FALSE(exists(path("rom_stamp.txt")));
  fake_now = std::time_t(id.ctime_s) + 3;
  EXPECT_EQ(open_with(&id), digest);
  EXPECT_EQ(read_text(path("rom_stamp.txt")), line_of(id) + digest.substr(4) + "\n");

  // Taken as kept, a zero digest too: the bytes are not digested.
  for (const char* kept : {"abcdef01", "00000000"}) {
    write_text(path("rom_stamp.txt"), line_of(id) + kept + "\n");
    EXPECT_EQ(open_with(&id), std::string("rom=") + kept);
  }

  // A line for another identity; the given identity of another size than the
  // bytes, or none at all (each with a line of its own): worked out.
  file_identity other = id;
  other.ctime_ns ^= 1;
  file_identity longer = id;
  longer.size += 1;
  const file_identity none{};
  const file_identity* const givens[] = {&other, &longer, &none};
  for (const file_identity* given : givens) {
    write_text(path("rom_stamp.txt"), line_of(given == &other ? id : *given) + "abcdef01\n");
    EXPECT_EQ(open_with(given), digest);
  }
}

// A stamp file that is not a regular file (a pipe here) is never waited on
// nor written into: it is ignored with one line for the start, its
// digest worked out as without it, and it stays as it was. Keeping the
// digest used to open the pipe for writing and wait there for a reader, so
// the start-up hung.
TEST_F(Evidence, AStampFileThatIsNoRegularFileIsIgnoredWithALine) {
  const std::string rom_file = path("rom.bin");
  write_text(rom_file, std::string(rom_a.begin(), rom_a.end()));
  const int rom_fd = ::open(rom_file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(rom_fd, 0);
  file_identity id;
  ASSERT_EQ(os_file_identity(rom_fd, &id), 0);
  ::close(rom_fd);
  evidence_forget_exe_fingerprint();
  const u32 digest = evidence_exe_fingerprint();
  ASSERT_EQ(unlink(path("build_stamp.txt").c_str()), 0);
  for (const char* name : {"build_stamp.txt", "rom_stamp.txt"}) ASSERT_EQ(mkfifo(path(name).c_str(), 0644), 0);
  const std::string said = path("said.txt");

  // In a child, so that a wait on a pipe ends with it, not with the test.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);
    const int out = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || dup2(out, 2) != 2) _exit(3);
    for (int k = 0; k < 2; ++k) {
      evidence_forget_exe_fingerprint();
      if (evidence_exe_fingerprint() != digest) _exit(4);
    }
    fake_now = std::time_t(id.ctime_s) + 3;  // the ROM has settled: its digest would be kept
    evidence_reset();
    evidence_rom_identity(&id);
    evidence_open("my-game", "My Game", rom_a.data(), rom_a.size());
    std::fprintf(stderr, "build %s\n", evidence_build_id());
    std::fflush(stderr);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::string err = read_text(said);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n" << err;
  ASSERT_EQ(WEXITSTATUS(status), 0) << err;
  char build[64];
  std::snprintf(build, sizeof build, "build exe=%08x rom=a4939f43\n", digest);
  EXPECT_NE(err.find(build), std::string::npos) << err;
  for (const char* name : {"build_stamp.txt", "rom_stamp.txt"}) {
    SCOPED_TRACE(name);
    const std::string line = std::string("[evidence] ") + name +
                             ": not a regular file, so it is ignored and the digest is worked out at each start\n";
    const size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "one line for the start\n" << err;
    struct stat st;
    ASSERT_EQ(lstat(path(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
}

// ---- Round trips -----------------------------------------------------------------

TEST_F(Evidence, FileLayoutAndRoundTripAcrossTwoLaunches) {
  launch(rom_a);
  // Opening writes every kind's file at once.
  for (const char* stem : STEMS) EXPECT_TRUE(exists(path(std::string(stem) + ".toml"))) << stem;
  const std::string first_stamp = "2023-11-14T22:13:20Z";

  EXPECT_EQ(evidence_record(EVIDENCE_DISPATCH_MISSES, 0x001234, 5, "sp_ret $001000"), 1);
  EXPECT_EQ(evidence_record(EVIDENCE_DISPATCH_MISSES, 0x001234, 9, "other"), 0);    // first note stays
  EXPECT_EQ(evidence_record(EVIDENCE_DISPATCH_MISSES, 0xAB005678, 6, nullptr), 1);  // low 24 bits only
  EXPECT_EQ(evidence_contains(EVIDENCE_DISPATCH_MISSES, 0x005678), 1);
  EXPECT_EQ(evidence_contains(EVIDENCE_DISPATCH_MISSES, 0x12005678), 1);
  EXPECT_EQ(evidence_record(EVIDENCE_DISPATCH_MISSES, 0x005678, 7, ""), 0);
  EXPECT_EQ(evidence_record(EVIDENCE_INTERIOR_LABEL_MISSES, 0x04FA50, 8, ""), 1);
  EXPECT_EQ(evidence_record(4, 0x100, 1, nullptr), 0);
  EXPECT_EQ(evidence_record(-1, 0x100, 1, nullptr), 0);
  EXPECT_EQ(evidence_contains(4, 0x100), 0);
  EXPECT_EQ(evidence_count(4), 0);
  EXPECT_EQ(evidence_count(EVIDENCE_DISPATCH_MISSES), 2);
  EXPECT_STREQ(evidence_note(EVIDENCE_DISPATCH_MISSES, 0x001234), "session 1 frame 5 sp_ret $001000");
  EXPECT_STREQ(evidence_note(EVIDENCE_DISPATCH_MISSES, 0x005678), "session 1 frame 6");
  evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);
  evidence_flush_kind(EVIDENCE_INTERIOR_LABEL_MISSES);
  EXPECT_FALSE(exists(path("dispatch_misses.toml.tmp")));

  for (int i = 0; i < 90; ++i) evidence_frame_tick();
  fake_now += 30;
  evidence_flush_all();

  const std::vector<std::string> lines = read_lines(path("dispatch_misses.toml"));
  const std::vector<std::string> expected = {
      "# Dispatch misses: computed-dispatch targets that had no generated function.",
      "# Validate every address against disassembly before adding this file to game.discovery_files.",
      "# Accumulates across launches of this build only; a different build",
      "# (executable or ROM) starts a fresh file and keeps the old one as",
      "# dispatch_misses.prev.toml. Each entry comment gives the session and frame it was",
      "# first seen in.",
      "#",
      "# game:           my-game (My Game)",
      std::string("# build_id:       ") + evidence_build_id(),
      std::string("# build_info:     ") + evidence_build_info(),
      "# sessions:       1",
      "# frames:         90",
      "# session_frames: 90 (latest session)",
      "# entries:        2",
      "# first_updated:  " + first_stamp,
      "# last_updated:   2023-11-14T22:13:50Z",
      "format_version = 1",
      "evidence_kind = \"dispatch_miss\"",
      "",
      "[functions]",
      "extra = [",
      "  0x001234, # session 1 frame 5 sp_ret $001000",
      "  0x005678, # session 1 frame 6",
      "]",
  };
  EXPECT_EQ(lines, expected);
  const std::vector<std::string> interior = read_lines(path("interior_label_misses.toml"));
  ASSERT_EQ(interior.size(), 23u);
  EXPECT_EQ(interior[17], "evidence_kind = \"interior_label_miss\"");
  EXPECT_EQ(interior[19], "[interior_labels]");
  EXPECT_EQ(interior[20], "addresses = [");
  EXPECT_EQ(interior[21], "  0x04FA50, # session 1 frame 8");

  // Second launch of the same build.
  fake_now += 1000;
  const std::string err = launch(rom_a);
  EXPECT_NE(err.find("[evidence] dispatch_misses.toml: 2 entries from 1 earlier session(s) of this build\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[evidence] interior_label_misses.toml: 1 entries from 1 earlier session(s) of this build\n"),
            std::string::npos);
  EXPECT_EQ(err.find("floor_coverage.toml:"), std::string::npos) << err;
  EXPECT_NE(err.find("; session 2 of this build\n"), std::string::npos) << err;
  EXPECT_EQ(evidence_count(EVIDENCE_DISPATCH_MISSES), 2);
  EXPECT_STREQ(evidence_note(EVIDENCE_DISPATCH_MISSES, 0x001234), "session 1 frame 5 sp_ret $001000");
  EXPECT_EQ(evidence_note(EVIDENCE_DISPATCH_MISSES, 0x999999), nullptr);
  EXPECT_EQ(evidence_record(EVIDENCE_DISPATCH_MISSES, 0x002000, 3, "x"), 1);
  EXPECT_STREQ(evidence_note(EVIDENCE_DISPATCH_MISSES, 0x002000), "session 2 frame 3 x");
  for (int i = 0; i < 10; ++i) evidence_frame_tick();
  evidence_flush_all();
  const std::vector<std::string> second = read_lines(path("dispatch_misses.toml"));
  EXPECT_EQ(header_value(second, "sessions"), "2");
  EXPECT_EQ(header_value(second, "frames"), "100");
  EXPECT_EQ(header_value(second, "session_frames"), "10 (latest session)");
  EXPECT_EQ(header_value(second, "first_updated"), first_stamp);
  EXPECT_EQ(header_value(second, "entries"), "3");
  EXPECT_EQ(second[second.size() - 2], "  0x002000, # session 2 frame 3 x");
  // Kinds without entries count their sessions too.
  EXPECT_EQ(header_value(read_lines(path("floor_unsafe.toml")), "sessions"), "2");
}

TEST_F(Evidence, HeaderValuesStartInColumn19) {
  launch(rom_a);
  const std::vector<std::string> lines = read_lines(path("floor_coverage.toml"));
  ASSERT_GE(lines.size(), 16u);
  for (size_t i = 7; i < 16; ++i) {
    const std::string& l = lines[i];
    ASSERT_GT(l.size(), 18u) << l;
    EXPECT_EQ(l[17], ' ') << l;
    EXPECT_NE(l[18], ' ') << l;
    EXPECT_EQ(l[l.find(':') + 1], ' ') << l;
  }
}

TEST_F(Evidence, ManyEntriesKeepTheirOrderThroughIndexGrowth) {
  launch(rom_a);
  std::vector<u32> addresses;
  for (u32 i = 0; i < 1500; ++i) addresses.push_back((i * 0x9E37u + 0x200u) & 0xFFFFFEu);
  int added = 0;
  for (u32 a : addresses) added += evidence_record(EVIDENCE_FLOOR_COVERAGE, a, 1, nullptr);
  EXPECT_EQ(added, evidence_count(EVIDENCE_FLOOR_COVERAGE));
  for (u32 a : addresses) EXPECT_EQ(evidence_contains(EVIDENCE_FLOOR_COVERAGE, a), 1);
  EXPECT_EQ(evidence_contains(EVIDENCE_FLOOR_COVERAGE, 0x000001), 0);
  evidence_flush_kind(EVIDENCE_FLOOR_COVERAGE);

  launch(rom_a);
  ASSERT_EQ(evidence_count(EVIDENCE_FLOOR_COVERAGE), added);
  const evidence_set* set = evidence_kind_set(EVIDENCE_FLOOR_COVERAGE);
  // The first occurrence of each address, in recording order.
  std::vector<u32> unique;
  for (u32 a : addresses)
    if (std::find(unique.begin(), unique.end(), a) == unique.end()) unique.push_back(a);
  ASSERT_EQ(static_cast<size_t>(set->count), unique.size());
  for (size_t i = 0; i < unique.size(); ++i) ASSERT_EQ(set->entries[i].address, unique[i]) << i;
}

// ---- Moving files aside -------------------------------------------------------------

TEST_F(Evidence, DifferentBuildMovesEntriesAside) {
  launch(rom_a);
  for (u32 a : {0x100u, 0x200u, 0x300u}) evidence_record(EVIDENCE_DISPATCH_MISSES, a, 1, nullptr);
  evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);
  const std::string old_stamp = evidence_build_id();

  const std::string err = launch(rom_b);
  EXPECT_NE(err.find("[evidence] dispatch_misses.toml: written by a different build (" + old_stamp +
                     "); moved 3 entries to dispatch_misses.prev.toml\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(evidence_count(EVIDENCE_DISPATCH_MISSES), 0);
  const std::vector<std::string> prev = read_lines(path("dispatch_misses.prev.toml"));
  EXPECT_EQ(header_value(prev, "build_id"), old_stamp);
  EXPECT_EQ(header_value(prev, "entries"), "3");
  const std::vector<std::string> fresh = read_lines(path("dispatch_misses.toml"));
  EXPECT_EQ(header_value(fresh, "sessions"), "1");
  EXPECT_EQ(header_value(fresh, "entries"), "0");
  // A kind of the other build without entries is not moved: it just restarts.
  EXPECT_FALSE(exists(path("floor_coverage.prev.toml")));
  EXPECT_EQ(header_value(read_lines(path("floor_coverage.toml")), "sessions"), "1");
  EXPECT_NE(err.find("session 1 of this build"), std::string::npos);
}

TEST_F(Evidence, UnstampedFileIsMovedAside) {
  write_text(path("floor_unsafe.toml"),
             "# game: my-game (My Game)\n# sessions: 4\nfloor_unsafe = [\n  0x000100,\n  0x000200, # a\n"
             "  0x000300,\n]\n");
  const std::string err = launch(rom_a);
  EXPECT_NE(err.find("[evidence] floor_unsafe.toml: no build stamp (older runner) (unstamped); moved 3 entries "
                     "to floor_unsafe.prev.toml\n"),
            std::string::npos)
      << err;
  EXPECT_NE(read_text(path("floor_unsafe.prev.toml")).find("0x000200, # a"), std::string::npos);
  EXPECT_EQ(evidence_count(EVIDENCE_FLOOR_UNSAFE), 0);
  EXPECT_EQ(header_value(read_lines(path("floor_unsafe.toml")), "sessions"), "1");
}

TEST_F(Evidence, FreshEvidenceMovesEveryKindWithEntries) {
  struct row {
    const char* env;  // null: evidence_request_fresh() instead
    bool moved;
  } rows[] = {{"0", false}, {"", false}, {"1", true}, {"yes", true}, {nullptr, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.env ? r.env : "(request)");
    std::filesystem::remove(path("dispatch_misses.prev.toml"));
    std::filesystem::remove(path("floor_coverage.prev.toml"));
    launch(rom_a);
    evidence_record(EVIDENCE_DISPATCH_MISSES, 0x400, 1, nullptr);
    evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);
    evidence_flush_all();
    evidence_reset();
    if (r.env != nullptr) setenv("GENESIS_EVIDENCE_FRESH", r.env, 1);
    else evidence_request_fresh();
    ::testing::internal::CaptureStderr();
    evidence_open("my-game", "My Game", rom_a.data(), rom_a.size());
    const std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("GENESIS_EVIDENCE_FRESH");
    EXPECT_EQ(exists(path("dispatch_misses.prev.toml")), r.moved) << err;
    EXPECT_EQ(evidence_count(EVIDENCE_DISPATCH_MISSES), r.moved ? 0 : 1);
    if (r.moved) {
      EXPECT_NE(err.find("dispatch_misses.toml: fresh evidence requested ("), std::string::npos) << err;
      EXPECT_FALSE(exists(path("floor_coverage.prev.toml")));  // no entries: nothing to keep
    }
  }
}

TEST_F(Evidence, AnotherGamesFileIsParkedAndOursTakenBack) {
  launch(rom_a, "my-game", "My Game");
  evidence_record(EVIDENCE_DISPATCH_MISSES, 0x1000, 1, "mine");
  evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);

  std::string err = launch(rom_a, "other", "Other Game");
  EXPECT_NE(err.find("[evidence] dispatch_misses.toml belongs to my-game; parked it as "
                     "dispatch_misses.my-game.toml\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(evidence_count(EVIDENCE_DISPATCH_MISSES), 0);
  EXPECT_TRUE(exists(path("dispatch_misses.my-game.toml")));
  EXPECT_EQ(header_value(read_lines(path("dispatch_misses.toml")), "game"), "other (Other Game)");
  EXPECT_EQ(header_value(read_lines(path("dispatch_misses.toml")), "sessions"), "1");
  evidence_record(EVIDENCE_DISPATCH_MISSES, 0x2000, 1, "theirs");
  evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);

  err = launch(rom_a, "my-game", "My Game");
  EXPECT_NE(err.find("parked it as dispatch_misses.other.toml"), std::string::npos) << err;
  EXPECT_FALSE(exists(path("dispatch_misses.my-game.toml")));
  EXPECT_EQ(evidence_count(EVIDENCE_DISPATCH_MISSES), 1);
  EXPECT_STREQ(evidence_note(EVIDENCE_DISPATCH_MISSES, 0x1000), "session 1 frame 1 mine");
  EXPECT_EQ(header_value(read_lines(path("dispatch_misses.toml")), "sessions"), "2");
  EXPECT_NE(read_text(path("dispatch_misses.other.toml")).find("theirs"), std::string::npos);

  // The taken-back file is still tested for its build.
  launch(rom_a, "other", "Other Game");
  err = launch(rom_b, "my-game", "My Game");
  EXPECT_NE(err.find("dispatch_misses.toml: written by a different build"), std::string::npos) << err;
  EXPECT_EQ(evidence_count(EVIDENCE_DISPATCH_MISSES), 0);
}

TEST_F(Evidence, ParkedNameIsSanitised) {
  write_text(path("floor_coverage.toml"), "# game: ../../evil\n# build_id: x\nextra = [\n  0x000100,\n]\n");
  const std::string err = launch(rom_a);
  EXPECT_NE(err.find("parked it as floor_coverage.evil.toml"), std::string::npos) << err;
  EXPECT_TRUE(exists(path("floor_coverage.evil.toml")));
}

TEST_F(Evidence, FileThatCannotBeMovedAsideIsLeftUntouched) {
  // The ".prev.toml" name is a non-empty directory, so the move fails.
  std::filesystem::create_directories(path("dispatch_misses.prev.toml/keep"));
  const std::string old_text = "# sessions: 2\nextra = [\n  0x000100,\n]\n";
  write_text(path("dispatch_misses.toml"), old_text);
  const std::string err = launch(rom_a);
  EXPECT_NE(err.find("dispatch_misses.toml: cannot move the old file aside"), std::string::npos) << err;
  evidence_record(EVIDENCE_DISPATCH_MISSES, 0x200, 1, nullptr);
  evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);
  evidence_flush_all();
  EXPECT_EQ(read_text(path("dispatch_misses.toml")), old_text);
  EXPECT_EQ(evidence_contains(EVIDENCE_DISPATCH_MISSES, 0x200), 1);
}

// ---- Reading and writing -------------------------------------------------------------

TEST_F(Evidence, CorruptFileReadsWhatItCan) {
  std::string text;
  text += "garbage without structure\n";
  text += "\t#   game:   some-game   (Name)\r\n";
  text += "# build_id:    exe=1 rom=2   \r\n";
  text += "# sessions: 7\n# frames: 12345678901\n# first_updated: 2020-01-01T00:00:00Z\n";
  text += "# session_frames: 99 (latest session)\n";  // not "sessions:"
  text += "0x000999,\n";                              // outside a list: ignored
  text += "[functions]\n";
  text += "extra = [\n";
  text += "  0x000100, # first   \r\n";
  text += "  0x1FF000102,\n";  // beyond 32 bits
  text += "  0X0A0104, # x # y\n";
  text += "  0x000100, # duplicate\n";
  text += "  0x01000200,\n";  // 32 bits: low 24 kept
  text += "  not an entry\n";
  text += "  # sessions: 9\n";                     // comments count inside the list too
  text += "  0x" + std::string(2000, '1') + "\n";  // over-long line: a number beyond 32 bits
  text += "]\n";
  text += "0x000777,\n";  // after the list
  text += "other = [\n0x000300\n]\n";
  text += std::string("\x01\x02\xff\xfe\n", 5);
  write_text(path("corrupt.toml"), text);

  evidence_set* set = evidence_kind_set(EVIDENCE_DISPATCH_MISSES);
  evidence_header h;
  evidence_read_file(path("corrupt.toml").c_str(), set, &h);
  EXPECT_EQ(h.loaded, 1u);
  EXPECT_STREQ(h.game, "some-game");
  EXPECT_STREQ(h.build_id, "exe=1 rom=2");
  EXPECT_EQ(h.sessions, 9u);
  EXPECT_EQ(h.frames, 12345678901ull);
  EXPECT_STREQ(h.first_updated, "2020-01-01T00:00:00Z");
  EXPECT_EQ(h.malformed_line, 1u);  // "garbage without structure"
  std::vector<std::pair<u32, std::string>> got;
  for (i32 i = 0; i < set->count; ++i)
    got.emplace_back(set->entries[i].address, set->entries[i].note ? set->entries[i].note : "<none>");
  const std::vector<std::pair<u32, std::string>> want = {
      {0x000100, "first"}, {0xFFFFFF, "<none>"}, {0x0A0104, "x   y"}, {0x000200, "<none>"}, {0x000300, "<none>"}};
  EXPECT_EQ(got, want);

  evidence_read_file(path("missing.toml").c_str(), set, &h);
  EXPECT_EQ(h.loaded, 0u);
  EXPECT_EQ(set->count, 0);
  EXPECT_EQ(h.game[0], '\0');

  // A line of no form the reader knows is skipped, with a line, and the file
  // is used: this one, of another build, moves aside whole, and the run's
  // records reach the new file.
  write_text(path("dispatch_misses.toml"), text);
  const std::string err = launch(rom_a, "some-game");
  EXPECT_NE(err.find("[evidence] dispatch_misses.toml line 1 is not understood; skipped\n"), std::string::npos) << err;
  EXPECT_EQ(evidence_record(EVIDENCE_DISPATCH_MISSES, 0x500, 1, nullptr), 1);
  evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);
  evidence_flush_all();
  EXPECT_EQ(read_text(path("dispatch_misses.prev.toml")), text);
  EXPECT_EQ(listed(path("dispatch_misses.toml")), std::vector<u32>{0x500});
}

TEST_F(Evidence, ReaderTakesEveryFormOfTheList) {
  struct row {
    const char* text;
    std::vector<std::pair<u32, std::string>> want;  // "" = no note
  } rows[] = {
      {"extra = [0x100, 0x200, 0x300]\n", {{0x100, ""}, {0x200, ""}, {0x300, ""}}},
      {"extra = [ 0x100 , 0x200 ] # the end\n", {{0x100, ""}, {0x200, "the end"}}},
      {"extra = []\n", {}},
      {"extra = [\n\n  # a comment\n  0x100, 0x200, # both\n\n  256, 4_096,\n  0x300 ]\n",
       {{0x100, ""}, {0x200, "both"}, {0x1000, ""}, {0x300, ""}}},
      {"[functions]\nextra = [ # opened\n  0x100 # no comma\n]\n# trailing comment\n\n", {{0x100, "no comma"}}},
      {"format_version = 1\nevidence_kind = \"dispatch_miss\"\n[functions]\nextra=[\n0X00ABCD,\n]\n", {{0xABCD, ""}}},
  };
  evidence_set* set = evidence_kind_set(EVIDENCE_DISPATCH_MISSES);
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    write_text(path("forms.toml"), r.text);
    evidence_header h;
    evidence_read_file(path("forms.toml").c_str(), set, &h);
    EXPECT_EQ(h.malformed_line, 0u);
    std::vector<std::pair<u32, std::string>> got;
    for (i32 i = 0; i < set->count; ++i)
      got.emplace_back(set->entries[i].address, set->entries[i].note ? set->entries[i].note : "");
    EXPECT_EQ(got, r.want);
  }
  for (const char* bad : {"extra = [\n  0x100,\n", "extra = [0x100, zero]\n", "extra = [0x10G]\n",
                          "extra = [0x100] trailing\n", "just words\n", "= [0x100]\n", "[]\n"}) {
    SCOPED_TRACE(bad);
    write_text(path("forms.toml"), bad);
    evidence_header h;
    evidence_read_file(path("forms.toml").c_str(), set, &h);
    EXPECT_NE(h.malformed_line, 0u);
  }
  evidence_clear(set);

  // A file of this build that a person rewrote as a one-line list keeps
  // its entries into the next launch.
  launch(rom_a);
  const std::string stamp = evidence_build_id();
  write_text(path("dispatch_misses.toml"),
             "# game: my-game (My Game)\n# build_id: " + stamp + "\n# sessions: 3\nextra = [0x100, 0x200]\n");
  launch(rom_a);
  EXPECT_EQ(evidence_count(EVIDENCE_DISPATCH_MISSES), 2);
  EXPECT_EQ(header_value(read_lines(path("dispatch_misses.toml")), "sessions"), "4");
}

TEST_F(Evidence, MovedEntriesJoinAnExistingPrevAndParkedFile) {
  // Build A records 0x100; build B moves it aside and records 0x200; build A
  // again moves B's file aside onto the ".prev.toml" that holds 0x100.
  launch(rom_a);
  evidence_record(EVIDENCE_DISPATCH_MISSES, 0x100, 1, "from a");
  evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);
  const std::string stamp_a = evidence_build_id();
  launch(rom_b);
  evidence_record(EVIDENCE_DISPATCH_MISSES, 0x200, 2, "from b");
  evidence_record(EVIDENCE_DISPATCH_MISSES, 0x100, 2, "again");
  evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);
  const std::string err = launch(rom_a);
  EXPECT_NE(err.find("moved 2 entries to dispatch_misses.prev.toml"), std::string::npos) << err;
  evidence_set* set = evidence_kind_set(EVIDENCE_FLOOR_UNSAFE);  // a scratch set for reading
  evidence_header h;
  evidence_read_file(path("dispatch_misses.prev.toml").c_str(), set, &h);
  ASSERT_EQ(set->count, 2);
  EXPECT_EQ(set->entries[0].address, 0x100u);
  EXPECT_STREQ(set->entries[0].note, "session 1 frame 1 from a");  // the older note stays
  EXPECT_EQ(set->entries[1].address, 0x200u);
  EXPECT_EQ(std::string(h.build_id), stamp_a);  // the older file's own header
  EXPECT_EQ(header_value(read_lines(path("dispatch_misses.prev.toml")), "entries"), "2");

  // A file of game "other" meets that game's parked file: both sets survive.
  write_text(path("floor_coverage.other.toml"), "# game: other (Other)\n# build_id: x\nextra = [0x300]\n");
  write_text(path("floor_coverage.toml"), "# game: other (Other)\n# build_id: y\nextra = [\n  0x400, # new\n]\n");
  launch(rom_a);
  evidence_read_file(path("floor_coverage.other.toml").c_str(), set, &h);
  ASSERT_EQ(set->count, 2);
  EXPECT_EQ(set->entries[0].address, 0x300u);
  EXPECT_EQ(set->entries[1].address, 0x400u);
  EXPECT_STREQ(set->entries[1].note, "new");
  EXPECT_STREQ(h.build_id, "x");
  evidence_clear(set);
}

TEST_F(Evidence, UnusableFilesStayByteIdentical) {
  // A kind's file that is a directory, and a ".prev.toml" or parked file
  // that cannot be parsed: nothing is moved or rewritten.
  std::filesystem::create_directories(path("floor_unsafe.toml"));
  const std::string bad_prev = "extra = [0x100, what]\n";
  const std::string moving = "# game: my-game (My Game)\n# build_id: other\nextra = [\n  0x200,\n]\n";
  write_text(path("dispatch_misses.prev.toml"), bad_prev);
  write_text(path("dispatch_misses.toml"), moving);
  const std::string bad_parked = "# game: x\nextra = [\n";
  const std::string foreign = "# game: x (X)\n# build_id: z\nextra = [0x300]\n";
  write_text(path("floor_coverage.x.toml"), bad_parked);
  write_text(path("floor_coverage.toml"), foreign);
  const std::string err = launch(rom_a);
  EXPECT_NE(err.find("[evidence] floor_unsafe.toml cannot be read; leaving it untouched"), std::string::npos) << err;
  EXPECT_NE(err.find("dispatch_misses.toml: cannot move the old file aside"), std::string::npos) << err;
  EXPECT_NE(err.find("floor_coverage.toml: cannot move the old file aside"), std::string::npos) << err;
  for (i32 kind : {EVIDENCE_DISPATCH_MISSES, EVIDENCE_FLOOR_COVERAGE, EVIDENCE_FLOOR_UNSAFE}) {
    EXPECT_EQ(evidence_record(kind, 0x700, 1, nullptr), 1);
    evidence_flush_kind(kind);
  }
  evidence_flush_all();
  EXPECT_EQ(read_text(path("dispatch_misses.prev.toml")), bad_prev);
  EXPECT_EQ(read_text(path("dispatch_misses.toml")), moving);
  EXPECT_EQ(read_text(path("floor_coverage.x.toml")), bad_parked);
  EXPECT_EQ(read_text(path("floor_coverage.toml")), foreign);
  EXPECT_TRUE(std::filesystem::is_directory(path("floor_unsafe.toml")));
}

TEST_F(Evidence, HeaderCountersSaturate) {
  launch(rom_a);
  const std::string stamp = evidence_build_id();
  struct row {
    const char* sessions;
    const char* frames;
    const char* want_sessions;
    const char* want_frames;
  } rows[] = {
      {"4294967295", "18446744073709551615", "4294967295", "18446744073709551615"},
      {"99999999999", "99999999999999999999999", "4294967295", "18446744073709551615"},
      {"-5", "-1", "1", "0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.sessions);
    evidence_flush_all();
    evidence_reset();
    write_text(path("dispatch_misses.toml"), "# game: my-game (My Game)\n# build_id: " + stamp + "\n# sessions: " +
                                                 r.sessions + "\n# frames: " + r.frames + "\nextra = [\n]\n");
    evidence_open("my-game", "My Game", rom_a.data(), rom_a.size());
    for (int i = 0; i < 5; ++i) evidence_frame_tick();
    evidence_flush_all();
    const std::vector<std::string> lines = read_lines(path("dispatch_misses.toml"));
    EXPECT_EQ(header_value(lines, "sessions"), r.want_sessions);
    EXPECT_EQ(header_value(lines, "frames"), std::string(r.want_frames) == "0" ? "5" : r.want_frames);
  }
}

TEST_F(Evidence, NamesAndNotesAreSanitised) {
  struct row {
    const char* id;
    const char* name;
    const char* line;
  } rows[] = {
      {"my game!*", "Foo, [Bar]", "# game:           mygame (Foo   Bar )"},
      {"!!! ..", nullptr, "# game:           game (game)"},
      {nullptr, "", "# game:           game (game)"},
      {"A-b_9", "Line\nbreak#x", "# game:           A-b_9 (Line break x)"},
      {"", "Named", "# game:           game (Named)"},
  };
  for (const row& r : rows) {
    launch(rom_a, r.id, r.name);
    EXPECT_EQ(read_lines(path("dispatch_misses.toml"))[7], r.line) << (r.id ? r.id : "(null)");
    std::filesystem::remove(path("dispatch_misses.toml"));
  }
  char id[80];
  evidence_sanitize_id(std::string(100, 'x').c_str(), id, sizeof id);
  EXPECT_EQ(std::strlen(id), 63u);

  launch(rom_a);
  EXPECT_EQ(evidence_record(EVIDENCE_FLOOR_UNSAFE, 0x300, 2, "a,b[c]d#e\rf\ng"), 1);
  EXPECT_STREQ(evidence_note(EVIDENCE_FLOOR_UNSAFE, 0x300), "session 1 frame 2 a b c d e f g");
  const std::string long_note(400, 'n');
  EXPECT_EQ(evidence_record(EVIDENCE_FLOOR_UNSAFE, 0x302, 2, long_note.c_str()), 1);
  EXPECT_EQ(std::strlen(evidence_note(EVIDENCE_FLOOR_UNSAFE, 0x302)), 255u);
  evidence_flush_kind(EVIDENCE_FLOOR_UNSAFE);
  launch(rom_a);
  EXPECT_STREQ(evidence_note(EVIDENCE_FLOOR_UNSAFE, 0x300), "session 1 frame 2 a b c d e f g");
  EXPECT_EQ(evidence_count(EVIDENCE_FLOOR_UNSAFE), 2);

  char text[] = "x\ny#z,[]\r";
  evidence_sanitize_note(text);
  EXPECT_STREQ(text, "x y z    ");
  char padded[] = " \t mid dle \t\r\n";
  EXPECT_STREQ(evidence_trim(padded), "mid dle");
}

TEST_F(Evidence, AFailedRewriteKeepsTheEarlierFileByteForByteAndSaysSo) {
  launch(rom_a);
  evidence_record(EVIDENCE_DISPATCH_MISSES, 0x1000, 1, nullptr);
  evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);
  const std::string earlier = read_text(path("dispatch_misses.toml"));
  // A link planted at the name the temporary used to have, and a folder at
  // another kind's: neither may change where the rewrite goes.
  write_text(path("victim.txt"), "someone else's file");
  ASSERT_EQ(symlink(path("victim.txt").c_str(), path("dispatch_misses.toml.tmp").c_str()), 0);
  std::filesystem::create_directories(path("floor_coverage.toml.tmp"));
  const auto names = [this] {
    std::vector<std::string> all;
    for (const auto& e : std::filesystem::directory_iterator(dir)) all.push_back(e.path().filename().string());
    std::sort(all.begin(), all.end());
    return all;
  };
  const std::vector<std::string> before = names();

  evidence_record(EVIDENCE_DISPATCH_MISSES, 0x2000, 2, nullptr);
  ::testing::internal::CaptureStderr();
  {
    const file_size_limit full(earlier.size() / 2);  // the disk fills during the rewrite
    evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);
    evidence_flush_all();  // said once, not at every try
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[evidence] dispatch_misses.toml: cannot be written (File too large); the earlier file stays as it "
            "was\n[evidence] floor_coverage.toml: cannot be written (File too large); the earlier file stays "
            "as it was\n[evidence] interior_label_misses.toml: cannot be written (File too large); the earlier "
            "file stays as it was\n[evidence] floor_unsafe.toml: cannot be written (File too large); the "
            "earlier file stays as it was\n");
  EXPECT_EQ(read_text(path("dispatch_misses.toml")), earlier);
  EXPECT_EQ(read_text(path("victim.txt")), "someone else's file");
  EXPECT_EQ(names(), before) << "no temporary left behind";

  // The entry was not lost: the next flush with room writes it.
  evidence_flush_all();
  EXPECT_NE(read_text(path("dispatch_misses.toml")).find("  0x002000, # session 1 frame 2\n]\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_symlink(path("dispatch_misses.toml.tmp")));
}

TEST_F(Evidence, FlushesOnlyWhenSomethingChanged) {
  launch(rom_a);
  evidence_flush_all();  // nothing changed since opening
  const std::string before = read_text(path("dispatch_misses.toml"));
  fake_now += 100;
  evidence_flush_all();
  EXPECT_EQ(read_text(path("dispatch_misses.toml")), before);
  evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);  // clean: no write
  EXPECT_EQ(read_text(path("dispatch_misses.toml")), before);
  // While closed nothing is written.
  evidence_reset();
  std::filesystem::remove(path("dispatch_misses.toml"));
  evidence_record(EVIDENCE_DISPATCH_MISSES, 0x100, 1, nullptr);
  evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);
  evidence_flush_all();
  EXPECT_FALSE(exists(path("dispatch_misses.toml")));
}

TEST_F(Evidence, SyncsOnlyWhatACrashWouldLose) {
  // A write whose loss would cost entries reaches the disk, rename and all;
  // a rewrite that only moves header counters on is synced no further than
  // keeping the entries it carries. Starts and ends with nothing new sync
  // nothing at all.
  const struct {
    const char* step;
    std::function<void()> run;
    sync_counts expect;
  } steps[] = {
      {"first start, empty folder", [this] { launch(rom_a); }, {0, 0}},
      {"end of that session", [] { evidence_flush_all(); }, {0, 0}},
      {"second start, nothing recorded", [this] { launch(rom_a); }, {0, 0}},
      // Appended in place: its bytes, and the folder, since the file's name
      // came from a rename that was not synced.
      {"a new entry",
       [] {
         evidence_record(EVIDENCE_DISPATCH_MISSES, 0x1000, 5, nullptr);
         evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);
       },
       {1, 1}},
      {"another new entry",
       [] {
         evidence_record(EVIDENCE_DISPATCH_MISSES, 0x1002, 6, nullptr);
         evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);
       },
       {1, 0}},
      {"end of that session, its entries on disk", [] { evidence_flush_all(); }, {1, 0}},
      {"next start keeps them", [this] { launch(rom_a); }, {1, 0}},
      {"an entry only the rewrite writes",
       [] {
         evidence_record(EVIDENCE_DISPATCH_MISSES, 0x1004, 7, nullptr);
         evidence_flush_all();
       },
       {1, 1}},
      {"another build moves them aside", [this] { launch(rom_b); }, {0, 1}},
  };
  for (const auto& k : steps) {
    syncs = {0, 0};
    k.run();
    EXPECT_EQ(syncs.files, k.expect.files) << k.step;
    EXPECT_EQ(syncs.folders, k.expect.folders) << k.step;
  }
  EXPECT_EQ(listed(path("dispatch_misses.prev.toml")), (std::vector<u32>{0x1000, 0x1002, 0x1004}));
}

TEST_F(Evidence, FrameTickFlushesEvery600FramesAfter60Seconds) {
  launch(rom_a);
  for (int i = 0; i < 599; ++i) evidence_frame_tick();
  fake_now += 59;
  evidence_frame_tick();  // frame 600, within 60 seconds of opening
  for (const char* stem : STEMS)
    EXPECT_EQ(header_value(read_lines(path(std::string(stem) + ".toml")), "session_frames"), "0 (latest session)");
  fake_now += 1;
  for (int i = 0; i < 599; ++i) evidence_frame_tick();
  for (const char* stem : STEMS)
    EXPECT_EQ(header_value(read_lines(path(std::string(stem) + ".toml")), "session_frames"), "0 (latest session)");
  evidence_frame_tick();  // frame 1200, 60 seconds after the last attempt
  for (const char* stem : STEMS) {
    const std::vector<std::string> lines = read_lines(path(std::string(stem) + ".toml"));
    EXPECT_EQ(header_value(lines, "session_frames"), "1200 (latest session)") << stem;
    EXPECT_EQ(header_value(lines, "last_updated"), "2023-11-14T22:14:20Z") << stem;
  }
}

TEST_F(Evidence, ExitHandlerFlushes) {
  EXPECT_EXIT(
      {
        evidence_open("my-game", "My Game", rom_a.data(), rom_a.size());
        evidence_record(EVIDENCE_DISPATCH_MISSES, 0x6000, 3, nullptr);  // not flushed
        for (int i = 0; i < 42; ++i) evidence_frame_tick();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::vector<std::string> lines = read_lines(path("dispatch_misses.toml"));
  EXPECT_EQ(header_value(lines, "frames"), "42");
  EXPECT_EQ(header_value(lines, "entries"), "1");
  EXPECT_EQ(header_value(read_lines(path("floor_unsafe.toml")), "frames"), "42");
}

namespace {

// One runner of a pair: a child process that waits for the parent's word
// before each step, and says when it is done with it.
struct runner {
  pid_t pid = -1;
  int to_child[2] = {-1, -1};
  int from_child[2] = {-1, -1};

  template <typename Steps> void start(Steps steps) {
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::freopen("/dev/null", "w", stderr);
      steps(*this);
      _exit(0);
    }
  }
  // In the child: waits for the word, runs a step, says it is done.
  template <typename Step> void step(Step s) {
    char c;
    if (read(to_child[0], &c, 1) != 1) _exit(3);
    s();
    if (write(from_child[1], "d", 1) != 1) _exit(4);
  }
  // In the parent: one step of the child, waited for.
  void go() {
    char c = 'g';
    ASSERT_EQ(write(to_child[1], &c, 1), 1);
    ASSERT_EQ(read(from_child[0], &c, 1), 1);
  }
  void wait_end() {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
  }
};

// Bytes this process has written and read through system calls so far.
std::pair<u64, u64> io_counters() {
  std::ifstream in("/proc/self/io");
  u64 wchar = 0, rchar = 0;
  for (std::string key; in >> key;) {
    u64 v = 0;
    in >> v;
    if (key == "wchar:") wchar = v;
    if (key == "rchar:") rchar = v;
  }
  return {wchar, rchar};
}

}  // namespace

// Two runners on one folder, their steps interleaved: each one's entries and
// sessions end up in the file, whichever writes last.
TEST_F(Evidence, TwoRunnersOnOneFolderLoseNothing) {
  // Open; then per write step its frames, its entries and a write; then the exit.
  const auto steps = [this](std::vector<std::vector<u32>> writes, int frames) {
    return [this, writes, frames](runner& r) {
      r.step([this] {
        evidence_reset();
        evidence_set_directory(dir.c_str());
        evidence_open("my-game", "My Game", rom_a.data(), rom_a.size());
      });
      for (const std::vector<u32>& addresses : writes)
        r.step([&addresses, frames] {
          for (int i = 0; i < frames; ++i) evidence_frame_tick();
          for (const u32 address : addresses) evidence_record(EVIDENCE_DISPATCH_MISSES, address, 1, nullptr);
          evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);
        });
      r.step([] { evidence_flush_all(); });  // what the exit handler does
    };
  };
  runner a, b;
  a.start(steps({{0x100}}, 5));
  b.start(steps({{0x200}}, 7));
  a.go();  // A opens: session 1
  b.go();  // B opens while A runs: session 2
  a.go();  // A records and writes
  b.go();  // B records and writes
  a.go();  // A ends
  b.go();  // B ends, last
  a.wait_end();
  b.wait_end();
  const std::vector<std::string> lines = read_lines(path("dispatch_misses.toml"));
  EXPECT_EQ(header_value(lines, "sessions"), "2");
  EXPECT_EQ(header_value(lines, "frames"), "12");
  EXPECT_EQ(header_value(lines, "entries"), "2");
  std::vector<u32> got = listed(path("dispatch_misses.toml"));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<u32>{0x100, 0x200}));
  EXPECT_EQ(header_value(read_lines(path("floor_unsafe.toml")), "sessions"), "2");

  // The same steps with the other runner ending last.
  launch(rom_a);  // session 3
  evidence_reset();
  runner c, d;
  c.start(steps({{0x300}}, 1));
  d.start(steps({{0x400}}, 1));
  c.go();
  d.go();
  d.go();
  c.go();
  d.go();
  c.go();
  c.wait_end();
  d.wait_end();
  got = listed(path("dispatch_misses.toml"));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<u32>{0x100, 0x200, 0x300, 0x400}));
  EXPECT_EQ(header_value(read_lines(path("dispatch_misses.toml")), "sessions"), "5");

  // Both meet one address: F writes an entry, E appends the address after
  // it, and F, meeting the address too, finds it among what E appended: it
  // does not write it again, then or with its next entry.
  launch(rom_a);
  evidence_reset();
  runner e, f;
  e.start(steps({{0x500}}, 1));
  f.start(steps({{0x600}, {0x500, 0x700}}, 1));
  e.go();
  f.go();
  f.go();  // F writes 0x600
  e.go();  // E appends 0x500
  f.go();  // F meets 0x500, then 0x700
  const std::vector<std::string> shared = read_lines(path("dispatch_misses.toml"));
  EXPECT_EQ(std::count_if(shared.begin(), shared.end(),
                          [](const std::string& l) { return l.find("0x000500") != std::string::npos; }),
            1);
  e.go();
  f.go();
  e.wait_end();
  f.wait_end();
  got = listed(path("dispatch_misses.toml"));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<u32>{0x100, 0x200, 0x300, 0x400, 0x500, 0x600, 0x700}));
}

// A runner writes its file only with the file to itself: while another
// runner of ours holds its exclusive lock, the write waits a little (never
// for long), and goes on once the file is let go.
TEST_F(Evidence, AWriteWaitsWhileAnotherRunnerHoldsTheFile) {
  launch(rom_a);
  evidence_record(EVIDENCE_DISPATCH_MISSES, 0x100, 1, nullptr);
  evidence_flush_all();
  runner r;
  r.start([this](runner& self) {
    self.step([this] {
      evidence_reset();
      evidence_set_directory(dir.c_str());
      evidence_open("my-game", "My Game", rom_a.data(), rom_a.size());
    });
    self.step([] {
      evidence_record(EVIDENCE_DISPATCH_MISSES, 0x200, 1, nullptr);
      evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);
    });
  });
  r.go();
  const int held = open(path("dispatch_misses.toml").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  char c = 'g';
  ASSERT_EQ(write(r.to_child[1], &c, 1), 1);
  pollfd done{r.from_child[0], POLLIN, 0};
  EXPECT_EQ(poll(&done, 1, 100), 0) << "the write went ahead while the file was held";
  close(held);
  ASSERT_EQ(read(r.from_child[0], &c, 1), 1);
  r.wait_end();
  std::vector<u32> got = listed(path("dispatch_misses.toml"));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<u32>{0x100, 0x200}));
}

// A pipe or a link to a device at an evidence file never holds start-up:
// the file is left as it is, and the run keeps its entries in memory.
TEST_F(Evidence, APipeOrDeviceAtAFileIsNeverWaitedOnOrRead) {
  ASSERT_EQ(mkfifo(path("dispatch_misses.toml").c_str(), 0600), 0);
  ASSERT_TRUE(test_device::make_zero(path("zero")));
  ASSERT_EQ(symlink(path("zero").c_str(), path("floor_coverage.toml").c_str()), 0);
  const auto start = std::chrono::steady_clock::now();
  const std::string err = launch(rom_a);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(err.find("[evidence] dispatch_misses.toml cannot be read; leaving it untouched"), std::string::npos) << err;
  EXPECT_NE(err.find("[evidence] floor_coverage.toml cannot be read; leaving it untouched"), std::string::npos) << err;
  EXPECT_EQ(evidence_record(EVIDENCE_DISPATCH_MISSES, 0x100, 1, nullptr), 1);
  evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);
  evidence_flush_all();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  struct stat st;
  ASSERT_EQ(lstat(path("dispatch_misses.toml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(std::filesystem::is_symlink(path("floor_coverage.toml")));

  // A regular file larger than the reader takes is not read, and says so.
  std::filesystem::remove(path("dispatch_misses.toml"));
  {
    std::ofstream big(path("dispatch_misses.toml"), std::ios::binary);
    big.seekp(std::streamoff(EVIDENCE_READ_MAX));
    big.put('\n');
  }
  const std::string again = launch(rom_a);
  EXPECT_NE(again.find("[evidence] dispatch_misses.toml is larger than the 64 MiB the reader takes; leaving it "
                       "untouched"),
            std::string::npos)
      << again;
  EXPECT_EQ(std::filesystem::file_size(path("dispatch_misses.toml")), EVIDENCE_READ_MAX + 1);

  // One of exactly that size is read: its entries are this run's.
  std::filesystem::remove(path("dispatch_misses.toml"));
  launch(rom_a);
  evidence_record(EVIDENCE_DISPATCH_MISSES, 0x2468, 1, nullptr);
  evidence_flush_all();
  const u64 written = std::filesystem::file_size(path("dispatch_misses.toml"));
  ASSERT_LT(written + 2, EVIDENCE_READ_MAX);
  {
    // Comment lines of 4 KiB, the last one up to twice that.
    std::string padding;
    padding.reserve(EVIDENCE_READ_MAX - written);
    for (u64 left = EVIDENCE_READ_MAX - written; left > 0;) {
      const u64 n = left > 8192 ? 4096 : left;
      padding += '#';
      padding.append(n - 2, 'x');
      padding += '\n';
      left -= n;
    }
    std::ofstream pad(path("dispatch_misses.toml"), std::ios::binary | std::ios::app);
    pad << padding;
  }
  ASSERT_EQ(std::filesystem::file_size(path("dispatch_misses.toml")), EVIDENCE_READ_MAX);
  const std::string at_limit = launch(rom_a);
  EXPECT_EQ(at_limit.find("larger than"), std::string::npos) << at_limit;
  const evidence_set* misses = evidence_kind_set(EVIDENCE_DISPATCH_MISSES);
  ASSERT_EQ(misses->count, 1);
  EXPECT_EQ(misses->entries[0].address, 0x2468u);
}

// A new entry costs the same whatever the file's size: with 400,000 entries
// in the file, ten new ones write and read a few kilobytes, not the file ten
// times. The file stays what the translator reads, and an entry written is
// on disk at once (a runner killed right after keeps it).
TEST_F(Evidence, NewEntriesCostTheSameWhateverTheFilesSize) {
  launch(rom_a);
  std::string text = "# game:           my-game (My Game)\n# build_id:       " + std::string(evidence_build_id()) +
                     "\n# sessions:       1\nformat_version = 1\nevidence_kind = \"dispatch_miss\"\n\n[functions]\n"
                     "extra = [\n";
  constexpr u32 ENTRIES = 400000;
  char line[64];
  for (u32 i = 0; i < ENTRIES; ++i) {
    std::snprintf(line, sizeof line, "  0x%06X, # session 1 frame %u\n", i * 2, i);
    text += line;
  }
  text += "]\n";
  write_text(path("dispatch_misses.toml"), text);
  launch(rom_a);
  ASSERT_EQ(evidence_count(EVIDENCE_DISPATCH_MISSES), i32(ENTRIES));
  const u64 file_size = std::filesystem::file_size(path("dispatch_misses.toml"));
  ASSERT_GT(file_size, 12u << 20);

  const auto before = io_counters();
  for (u32 k = 0; k < 10; ++k) {
    ASSERT_EQ(evidence_record(EVIDENCE_DISPATCH_MISSES, 2 * k + 1, 100 + k, "new"), 1);
    evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);
  }
  const auto after = io_counters();
  EXPECT_LT(after.first - before.first, 4096u) << "bytes written for ten entries";
  EXPECT_LT(after.second - before.second, 64u * 1024) << "bytes read for ten entries";

  // A runner killed right after recording keeps its entry.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    evidence_record(EVIDENCE_DISPATCH_MISSES, 0xFFFFFE, 7, "last");
    evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  const std::vector<std::string> lines = read_lines(path("dispatch_misses.toml"));
  ASSERT_GT(lines.size(), 12u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "format_version = 1"), lines.end());
  EXPECT_EQ(lines.back(), "]");
  EXPECT_EQ(lines[lines.size() - 2], "  0xFFFFFE, # session 2 frame 7 last");
  EXPECT_EQ(lines[lines.size() - 3], "  0x000013, # session 2 frame 109 new");
  // The next session reads every entry, and its end rewrites the header.
  launch(rom_a);
  EXPECT_EQ(evidence_count(EVIDENCE_DISPATCH_MISSES), i32(ENTRIES + 11));
  EXPECT_STREQ(evidence_note(EVIDENCE_DISPATCH_MISSES, 0xFFFFFE), "session 2 frame 7 last");
  evidence_flush_all();
  EXPECT_EQ(header_value(read_lines(path("dispatch_misses.toml")), "entries"), std::to_string(ENTRIES + 11));
}

// ---- Locks and other runners' files ---------------------------------------------

// A line another runner's build writes and this one does not know is
// skipped, so this run's entries are merged into the file it rewrote: they
// used to stay in memory and reach no file.
TEST_F(Evidence, AnotherRunnersUnknownLineIsSkippedAndThisRunsEntriesMerged) {
  launch(rom_a);
  EXPECT_EQ(evidence_record(EVIDENCE_DISPATCH_MISSES, 0x100, 1, nullptr), 1);
  evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);
  // The other runner rewrites the file (a new one renamed over it) with an
  // entry of its own and a line of a later format.
  std::string text = read_text(path("dispatch_misses.toml"));
  const size_t at = text.find("format_version");
  ASSERT_NE(at, std::string::npos);
  text.insert(at, "@@ a line of a later build\n");
  text.insert(text.rfind("]"), "  0x000300, # the other runner's\n");
  write_text(path("other.tmp"), text);
  ASSERT_EQ(rename(path("other.tmp").c_str(), path("dispatch_misses.toml").c_str()), 0);

  EXPECT_EQ(evidence_record(EVIDENCE_DISPATCH_MISSES, 0x200, 2, nullptr), 1);
  ::testing::internal::CaptureStderr();
  evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);
  evidence_flush_all();  // the exit's
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("keeping this run's entries in memory"), std::string::npos) << err;
  std::vector<u32> got = listed(path("dispatch_misses.toml"));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<u32>{0x100, 0x200, 0x300}));
}

// Evidence files are the player's user's alone (mode 0600: their locks are
// taken on them). A lock that is not a runner's of ours (a shared one;
// another user's, on a file an earlier runner left open to everybody)
// never holds the opening or a record: it is said once and the files are
// written without it. Start-up used to wait for as long as it was held.
TEST_F(Evidence, ALockOfSomebodyElseNeverHoldsTheRunAndIsSaidOnce) {
  launch(rom_a);
  for (const char* stem : STEMS) {
    struct stat st;
    ASSERT_EQ(stat(path(std::string(stem) + ".toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << stem;
  }
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  const struct {
    const char* what;
    uid_t uid;
    int how;
    const char* said;
  } rows[] = {
      {"shared lock", 0, LOCK_SH, "a shared lock holds it, which no runner takes"},
      {"another user's lock", 65534, LOCK_EX, "another user (uid 65534) holds it"},
  };
  u32 address = 0x1000;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.uid != 0 && geteuid() != 0) GTEST_SKIP() << "needs root to hold a lock as another user";
    const std::string file = path("dispatch_misses.toml");
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);  // as an earlier runner left it
    const lock_holder holder(file, r.uid, r.how, 4);
    if (holder.no_user) GTEST_SKIP() << "cannot change to uid 65534 here";
    ASSERT_TRUE(holder.held);
    const auto start = std::chrono::steady_clock::now();
    const std::string err = launch(rom_a);
    const std::string line = "[evidence] dispatch_misses.toml is locked, but not by a runner (" + std::string(r.said) +
                             "); going on without its lock\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    ::testing::internal::CaptureStderr();
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(evidence_record(EVIDENCE_DISPATCH_MISSES, ++address, 1, nullptr), 1);
      evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);
    }
    evidence_flush_all();
    const std::string later = ::testing::internal::GetCapturedStderr();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(later.find("is locked"), std::string::npos) << "said once: " << later;
    EXPECT_EQ(listed(file).size(), size_t(address - 0x1000));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// A kind's file replaced by a second name of a file elsewhere (a hard link)
// is never written through: the new entry goes into a file of the folder's
// own, and the file elsewhere stays as it was (an entry used to be appended
// to it).
TEST_F(Evidence, AHardLinkAtAFileNeverLeadsAWriteElsewhere) {
  launch(rom_a);
  std::filesystem::create_directories(path("elsewhere"));
  const std::string victim = path("elsewhere/victim.toml");
  write_text(victim, read_text(path("dispatch_misses.toml")));
  const std::string before = read_text(victim);
  ASSERT_EQ(unlink(path("dispatch_misses.toml").c_str()), 0);
  ASSERT_EQ(link(victim.c_str(), path("dispatch_misses.toml").c_str()), 0);
  EXPECT_EQ(evidence_record(EVIDENCE_DISPATCH_MISSES, 0x400, 1, nullptr), 1);
  evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);
  evidence_flush_all();
  EXPECT_EQ(read_text(victim), before);
  EXPECT_EQ(listed(path("dispatch_misses.toml")), std::vector<u32>{0x400});
  struct stat st;
  ASSERT_EQ(stat(path("dispatch_misses.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

}  // namespace
