#include "platform/os.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/os_internal.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  return names;
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/os_test_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
};

TEST(OsExePath, NamesThisProgram) {
  char buf[4096];
  const i32 n = os_exe_path(buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(size_t(n), std::strlen(buf));
  EXPECT_EQ(buf[0], '/');
  const std::string path(buf);
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "test_platform_os_test");
  // Too small a buffer is a failure, never a cut path.
  char small[8];
  EXPECT_EQ(os_exe_path(small, sizeof small), -1);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(os_exe_path(buf, size_t(n)), -1);
  EXPECT_EQ(os_exe_path(buf, size_t(n) + 1), n);
  EXPECT_EQ(os_exe_path(nullptr, 0), -1);
}

TEST(OsAtomicReplace, CreatesReplacesAndLeavesNoTemporary) {
  TempDir tmp;
  const std::string target = tmp.path + "/settings.ini";
  ASSERT_EQ(os_atomic_replace(target.c_str(), "first", 5), 0);
  EXPECT_EQ(read_file(target), "first");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  std::string big(300000, 'x');
  big[12345] = 'y';
  ASSERT_EQ(os_atomic_replace(target.c_str(), big.data(), big.size()), 0);
  EXPECT_EQ(read_file(target), big);
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a replaced file keeps its mode";

  ASSERT_EQ(os_atomic_replace(target.c_str(), nullptr, 0), 0);
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(list_dir(tmp.path), std::vector<std::string>{"settings.ini"});
}

TEST(OsAtomicReplace, FailureLeavesTheTargetAlone) {
  TempDir tmp;
  EXPECT_EQ(os_atomic_replace((tmp.path + "/missing/x.bin").c_str(), "a", 1), -1);
  EXPECT_EQ(os_atomic_replace("", "a", 1), -1);
  EXPECT_EQ(os_atomic_replace(nullptr, "a", 1), -1);
  EXPECT_EQ(os_atomic_replace((tmp.path + "/x").c_str(), nullptr, 4), -1);
  // A directory in the target's place cannot be replaced by a file.
  const std::string dir = tmp.path + "/dir";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  EXPECT_EQ(os_atomic_replace(dir.c_str(), "a", 1), -1);
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(list_dir(tmp.path), std::vector<std::string>{"dir"}) << "temporary removed";
}

TEST(OsTimer, FiresOnceArmed) {
  const i32 t = os_timer_create();
  ASSERT_GE(t, 0);
  timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  ASSERT_EQ(os_timer_arm(t, 2000000), 0);  // 2 ms
  EXPECT_EQ(os_timer_wait(t), 1);
  clock_gettime(CLOCK_MONOTONIC, &b);
  const i64 elapsed_ns = (b.tv_sec - a.tv_sec) * 1000000000ll + (b.tv_nsec - a.tv_nsec);
  EXPECT_GE(elapsed_ns, 2000000);    // never early; no upper bound on a busy machine
  ASSERT_EQ(os_timer_arm(t, 0), 0);  // still fires
  EXPECT_EQ(os_timer_wait(t), 1);
  os_timer_close(t);
  EXPECT_EQ(os_timer_arm(-1, 1000), -1);
  EXPECT_EQ(os_timer_wait(-1), 0);
  os_timer_close(-1);  // harmless
}

TEST(OsProcessTime, CpuTimeAndCyclesGrowWithWork) {
  const u64 cpu0 = os_process_cpu_ns();
  const u64 cyc0 = os_process_cycles();
  volatile u64 sink = 0;
  for (u64 i = 0; i < 20000000; ++i) sink = sink + i * i;
  const u64 cpu1 = os_process_cpu_ns();
  const u64 cyc1 = os_process_cycles();
  EXPECT_GT(cpu1, cpu0);
  // Without a hardware counter (containers, strict perf settings) both read 0.
  if (cyc0 != 0 || cyc1 != 0) {
    EXPECT_GT(cyc1, cyc0);
  }
}

// Whole pages are handed back, the ends written: every byte of the range
// reads zero, none outside it changes, wherever the range starts and ends.
u8 zero_target[8 * 4096 + 64];

TEST(OsZeroMemory, ClearsExactlyTheRange) {
  struct range_case {
    size_t begin, length;
  };
  const range_case cases[] = {
      {100, 3 * 4096 + 50},  // unaligned both ends, whole pages inside
      {4096, 2 * 4096},      // pages exactly (if the array is page-aligned)
      {10, 20},              // inside one page
      {4000, 200},           // across one page boundary, no whole page
      {7, 0},                // nothing
      {0, sizeof zero_target},
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.begin << "+" << c.length);
    std::memset(zero_target, 0xAB, sizeof zero_target);
    os_zero_memory(zero_target + c.begin, c.length);
    for (size_t i = 0; i < sizeof zero_target; ++i) {
      const bool inside = i >= c.begin && i < c.begin + c.length;
      if (zero_target[i] != (inside ? 0 : 0xAB)) {
        ADD_FAILURE() << "byte " << i << " is " << int(zero_target[i]);
        break;
      }
    }
  }
}

// A private anonymous mapping of `pages` pages that nothing has touched yet,
// and which of its pages are in memory.
struct page_map {
  size_t page;
  size_t pages;
  u8* block;
};

page_map map_untouched(size_t pages) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(map, MAP_FAILED);
  u8* block = map != MAP_FAILED ? static_cast<u8*>(map) : nullptr;
  // A huge page would bring in more than the pages an operation reaches.
  if (block != nullptr) madvise(block, pages * page, MADV_NOHUGEPAGE);
  return page_map{page, pages, block};
}

std::vector<bool> resident(const page_map& m) {
  std::vector<unsigned char> in(m.pages);
  EXPECT_EQ(mincore(m.block, m.pages * m.page, in.data()), 0);
  std::vector<bool> out(m.pages);
  for (size_t i = 0; i < m.pages; ++i) out[i] = (in[i] & 1) != 0;
  return out;
}

size_t count_resident(const page_map& m) {
  const std::vector<bool> in = resident(m);
  return size_t(std::count(in.begin(), in.end(), true));
}

// Clearing memory that nothing wrote leaves it out of memory, and pages that
// were written are handed back rather than written again.
TEST(OsZeroMemory, LeavesWholePagesUntouched) {
  const page_map m = map_untouched(64);
  ASSERT_NE(m.block, nullptr);
  os_zero_memory(m.block, m.pages * m.page);
  EXPECT_EQ(count_resident(m), 0u);
  std::memset(m.block, 0x5A, 8 * m.page);
  EXPECT_EQ(count_resident(m), 8u);
  os_zero_memory(m.block + 1, m.pages * m.page - 2);
  EXPECT_EQ(count_resident(m), 2u);  // the pages of the two end bytes
  EXPECT_EQ(m.block[0], 0x5A);
  EXPECT_EQ(m.block[1], 0);
  EXPECT_EQ(m.block[4 * m.page], 0);
  munmap(m.block, m.pages * m.page);
}

// Bringing a range in at once: every whole page of it is in memory after,
// nothing outside it is touched, and what it held stays.
TEST(OsPrefaultForWrite, BringsInTheWholePagesOfTheRange) {
  const page_map m = map_untouched(1024);
  ASSERT_NE(m.block, nullptr);
  m.block[10 * m.page + 5] = 0x77;
  os_prefault_for_write(m.block + 10 * m.page + 1, 900 * m.page);
  const std::vector<bool> in = resident(m);
  for (size_t i = 0; i < m.pages; ++i) {
    const bool whole_inside = i >= 11 && i < 910;
    EXPECT_EQ(in[i], whole_inside || i == 10) << "page " << i;
  }
  EXPECT_EQ(m.block[10 * m.page + 5], 0x77);
  EXPECT_EQ(m.block[500 * m.page], 0);
  munmap(m.block, m.pages * m.page);
}

// The identity read with a file's bytes stands for them only when nothing
// changed the file between the identity and the end of the read: a change
// made during the read (the step in between stands for it) leaves none.
std::string changed_file;
void (*change_during_read)() = nullptr;
void run_change(std::FILE*) {
  if (change_during_read != nullptr) change_during_read();
}

TEST(OsReadIdentified, AFileChangedDuringTheReadHasNoIdentity) {
  TempDir tmp;
  changed_file = tmp.path + "/rom.bin";
  const struct {
    const char* what;
    void (*change)();
    bool kept;
  } rows[] = {
      {"nothing changes", nullptr, true},
      {"a byte rewritten in place",
       [] {
         const int fd = open(changed_file.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, "Z", 1, 3), 1);
         close(fd);
       },
       false},
      {"grown", [] { std::ofstream(changed_file, std::ios::app) << "more"; }, false},
  };
  os_internal.during_identified_read = run_change;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    { std::ofstream(changed_file, std::ios::trunc) << "abcdefgh"; }
    // Written an hour ago: a write now gives it another time, however
    // coarse the file system's clock.
    timespec old[2];
    clock_gettime(CLOCK_REALTIME, &old[0]);
    old[0].tv_sec -= 3600;
    old[1] = old[0];
    ASSERT_EQ(utimensat(AT_FDCWD, changed_file.c_str(), old, 0), 0);
    std::FILE* f = std::fopen(changed_file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    file_identity before{};
    ASSERT_EQ(os_file_identity(fileno(f), &before), 0);
    change_during_read = r.change;
    char bytes[8];
    file_identity id;
    std::memset(&id, 0x55, sizeof id);
    EXPECT_EQ(os_read_identified(f, bytes, sizeof bytes, &id), sizeof bytes);
    std::fclose(f);
    if (r.kept) {
      EXPECT_TRUE(os_same_file_identity(&id, &before));
    } else {
      const file_identity none{};
      EXPECT_TRUE(os_same_file_identity(&id, &none));
    }
  }
  os_internal.during_identified_read = nullptr;
  change_during_read = nullptr;
}

// A process's user, start and executable, as a side file's reader needs
// them to tell its writer from another process that has its id now.
TEST(OsProcessLookUp, TellsUserStartAndExecutable) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const u64 now_ns = u64(now.tv_sec) * 1000000000ull + u64(now.tv_nsec);
  os_process_info self;
  ASSERT_EQ(os_process_look_up(i32(getpid()), &self), 0);
  EXPECT_EQ(self.exists, 1u);
  EXPECT_EQ(self.uid, u32(geteuid()));
  EXPECT_EQ(self.exe_known, 1u);
  const std::string exe(self.exe);
  EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "test_platform_os_test");
  // Known to a second or so, from the boot time in whole seconds.
  EXPECT_GT(self.start_ns, 0u);
  EXPECT_LE(self.start_ns, now_ns + 2000000000ull);
  EXPECT_LE(self.start_ns, os_process_started_ns() + 2000000000ull);
  EXPECT_GE(self.start_ns + 2000000000ull, os_process_started_ns());
  EXPECT_LE(os_process_started_ns(), now_ns);

  // Another program, started after this one.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  os_process_info other{};
  for (int k = 0; k < 500; ++k) {  // until the child has become the other program
    ASSERT_EQ(os_process_look_up(i32(child), &other), 0);
    if (other.exe_known && std::strstr(other.exe, "sleep") != nullptr) break;
    usleep(2000);
  }
  EXPECT_EQ(other.exists, 1u);
  const std::string other_exe(other.exe);
  EXPECT_EQ(other_exe.substr(other_exe.rfind('/') + 1), "sleep");
  EXPECT_GE(other.start_ns + 1000000000ull, self.start_ns);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  // One that has ended.
  os_process_info gone;
  ASSERT_EQ(os_process_look_up(i32(child), &gone), 0);
  EXPECT_EQ(gone.exists, 0u);
  EXPECT_EQ(gone.exe_known, 0u);
  EXPECT_EQ(os_process_look_up(0, &gone), -1);
  EXPECT_EQ(os_process_look_up(-5, &gone), -1);
}

}  // namespace
