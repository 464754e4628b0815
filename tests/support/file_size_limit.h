// A full disk for one scope: the process may not make any file larger than
// `bytes` (RLIMIT_FSIZE), so a write that would grow one past that fails
// with EFBIG, as a write to a full disk fails with ENOSPC. Needs no rights
// and touches no other process.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

struct file_size_limit {
  explicit file_size_limit(rlim_t bytes) {
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    old_handler = std::signal(SIGXFSZ, SIG_IGN);  // a failed write, not a killed process
    rlimit small = saved;
    small.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  ~file_size_limit() {
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
  }
  file_size_limit(const file_size_limit&) = delete;
  file_size_limit& operator=(const file_size_limit&) = delete;
  rlimit saved;
  void (*old_handler)(int);
};
