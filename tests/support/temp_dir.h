// Temporary folders for tests. Each is made under /tmp with a name that
// says which test program made it, and removed with everything in it when
// the test program ends, so a run of the suite leaves nothing behind. A
// child a death test forks leaves them alone when it exits: they are its
// parent's, which goes on looking at what the child wrote there.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace test_temp {

struct registry {
  std::vector<std::string> dirs;
  pid_t maker = getpid();
  ~registry() {
    if (getpid() != maker) return;
    for (const std::string& d : dirs) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  }
};

inline registry& made() {
  static registry r;
  return r;
}

// A fresh folder "/tmp/<prefix>_XXXXXX" (no trailing '/'), or "" when it
// cannot be made.
inline std::string make_dir(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return std::string();
  made().dirs.emplace_back(buf.data());
  return made().dirs.back();
}

}  // namespace test_temp
