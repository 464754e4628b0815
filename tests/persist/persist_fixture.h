// Shared pieces of the persistence tests: a scratch directory that stands in
// for the executable's directory, whole-file reads and writes, and the state
// digest without its chip-write-queue part (which a successful own-file load
// empties by design).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/exe_dir.h"
#include "machine/machine_save.h"
#include "tests/support/temp_dir.h"

namespace persist_test {

// A fresh directory with a trailing '/', made the executable's directory.
inline std::string scratch_dir() {
  const std::string d = test_temp::make_dir("persist_test");
  EXPECT_FALSE(d.empty());
  std::string dir = (d.empty() ? std::string("/tmp") : d) + "/";
  exe_dir_set_from_path((dir + "runner").c_str());
  return dir;
}

// A real directory under `base` (with its trailing '/') whose path with the
// trailing '/' is exactly `length` characters long, made of nested parts of
// at most 200 characters each.
inline std::string long_dir(const std::string& base, size_t length) {
  std::string dir = base;
  while (dir.size() < length) {
    size_t part = length - dir.size() - 1;  // leave room for the '/'
    if (part > 200) part = 200;
    if (length - dir.size() - 1 - part == 1) part -= 1;  // never leave a one-character step
    dir += std::string(part == 0 ? 1 : part, 'd') + "/";
    mkdir(dir.c_str(), 0755);
  }
  EXPECT_EQ(dir.size(), length);
  return dir;
}

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline std::vector<u8> read_file(const std::string& path) {
  std::vector<u8> bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  int c;
  while ((c = std::fgetc(f)) != EOF) bytes.push_back(u8(c));
  std::fclose(f);
  return bytes;
}

inline void write_file(const std::string& path, const std::vector<u8>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  std::fclose(f);
}

// Every digest part but the chip-write queue, folded into one comparable list.
inline std::vector<u64> machine_parts() {
  state_digest_parts p;
  state_digest(&p);
  return {p.cpu, p.timing, p.work_ram, p.z80, p.z80_ram, p.bus, p.vdp, p.fm, p.psg};
}

inline u32 get32(const std::vector<u8>& b, size_t at) {
  return u32(b[at]) | u32(b[at + 1]) << 8 | u32(b[at + 2]) << 16 | u32(b[at + 3]) << 24;
}

inline void put32(std::vector<u8>& b, size_t at, u32 v) {
  for (int i = 0; i < 4; ++i) b[at + i] = u8(v >> (8 * i));
}

}  // namespace persist_test
