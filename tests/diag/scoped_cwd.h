// A test's stay in another current directory, for the commands that open
// their files relative to it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

// Makes `dir` the current directory for its lifetime, then returns to the
// one before.
struct scoped_cwd {
  explicit scoped_cwd(const char* dir) : old(getcwd(nullptr, 0)) { EXPECT_EQ(chdir(dir), 0) << dir; }
  ~scoped_cwd() {
    if (old != nullptr && chdir(old) != 0) ADD_FAILURE() << "cannot return to " << old;
    std::free(old);
  }
  scoped_cwd(const scoped_cwd&) = delete;
  scoped_cwd& operator=(const scoped_cwd&) = delete;
  char* old;
};
