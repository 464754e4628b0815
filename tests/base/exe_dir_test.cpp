// The executable's directory, the joins to it and the rule for paths taken
// as given.
#include "base/exe_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(ExeDir, CutAfterLastSeparator) {
  char saved[512];
  std::memcpy(saved, exe_dir, sizeof saved);
  struct Case {
    const char* path;
    const char* dir;
  } cases[] = {
      {"/opt/game/runner", "/opt/game/"},
      {"C:\\Games\\runner.exe", "C:\\Games\\"},
      {"a/b\\c", "a/b\\"},
      {"a\\b/c", "a\\b/"},
      {"runner", "./"},
      {"", "./"},
      {"/runner", "/"},
  };
  for (const Case& c : cases) {
    exe_dir_set_from_path(c.path);
    EXPECT_STREQ(exe_dir, c.dir) << c.path;
  }
  exe_dir_set_from_path("/x/");
  EXPECT_STREQ(exe_dir_path("settings.ini"), "/x/settings.ini");
  EXPECT_STREQ(exe_dir_path(nullptr), "/x/");
  EXPECT_EQ(exe_dir_path("a"), shared_path_buffer);
  // A join longer than 511 characters is refused, never cut; 511 fits.
  EXPECT_EQ(exe_dir_path(std::string(511 - 3, 'n').c_str()), shared_path_buffer);
  EXPECT_EQ(std::strlen(shared_path_buffer), 511u);
  EXPECT_EQ(exe_dir_path(std::string(511 - 2, 'n').c_str()), nullptr);
  EXPECT_STREQ(shared_path_buffer, "");

  // A directory longer than 511 characters is not cut into another one.
  const std::string deep = "/" + std::string(300, 'a') + "/" + std::string(300, 'b') + "/runner";
  testing::internal::CaptureStderr();
  EXPECT_EQ(exe_dir_set_from_path(deep.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[path] executable's directory is longer than 511 bytes, using ./ instead: " +
                deep.substr(0, deep.size() - 6) + "\n");
  EXPECT_STREQ(exe_dir, "./");
  std::memcpy(exe_dir, saved, sizeof saved);
}

TEST(ExeDir, AbsolutePathsAreTakenAsGiven) {
  const struct {
    const char* path;
    bool absolute;
  } rows[] = {
      // clang-format off
      {"/save.bin", true}, {"\\save.bin", true}, {"C:save.bin", true}, {"z:\\x", true},
      {"save.bin", false}, {"", false},          {"1:save.bin", false}, {"./save.bin", false},
      {":save.bin", false},
      // clang-format on
  };
  for (const auto& r : rows) EXPECT_EQ(path_is_absolute(r.path), r.absolute) << r.path;
}

}  // namespace
