#include "platform/os.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

}  // namespace
