// Shared pieces of the fuzz programs: the input handed to a loader as a file
// path without touching any filesystem (an anonymous memory file reached
// through /proc/self/fd), and the synthetic cartridge booted headless with a
// saved start state that each run goes back to, so that every input meets
// the same machine.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "persist/state_file.h"
#include "tests/fixtures/cart_harness.h"

namespace fuzz {

struct memory_file {
  int fd;
  char path[64];
};

// Opens an anonymous memory file; its path stays valid for the process.
inline memory_file memory_file_open(const char* name) {
  memory_file m;
  m.fd = memfd_create(name, MFD_CLOEXEC);
  if (m.fd < 0) {
    std::perror("[fuzz] memfd_create");
    std::abort();
  }
  std::snprintf(m.path, sizeof m.path, "/proc/self/fd/%d", m.fd);
  return m;
}

// Replaces the memory file's bytes; returns its path.
inline const char* memory_file_fill(const memory_file* m, const uint8_t* data, size_t size) {
  if (ftruncate(m->fd, 0) != 0) std::abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(m->fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  return m->path;
}

// The fuzz input as a file: one memory file reused for every run.
inline const char* input_path(const uint8_t* data, size_t size) {
  static const memory_file input = memory_file_open("fuzz-input");
  return memory_file_fill(&input, data, size);
}

// The input opened for reading as a stream, positioned at its start.
inline std::FILE* input_stream(const uint8_t* data, size_t size) { return std::fopen(input_path(data, size), "rb"); }

// The cartridge's machine after five ticks, written once as a machine stream.
inline const memory_file& start_state() {
  static const memory_file state = [] {
    memory_file m = memory_file_open("fuzz-start-state");
    if (!cart::boot()) {
      std::fprintf(stderr, "[fuzz] cannot boot the cartridge %s\n", GENESIS_CART_PATH);
      std::abort();
    }
    cart::run_ticks(5);
    std::FILE* f = std::fopen(m.path, "wb");
    if (f == nullptr || !state_stream_write(f, nullptr) || std::fclose(f) != 0) {
      std::fprintf(stderr, "[fuzz] cannot write the start state\n");
      std::abort();
    }
    return m;
  }();
  return state;
}

// Boots the cartridge on the first call; every call puts the running machine
// back to the start state.
inline void machine_start() {
  const memory_file& state = start_state();
  std::FILE* f = std::fopen(state.path, "rb");
  if (f == nullptr || !state_stream_read(f)) {
    std::fprintf(stderr, "[fuzz] cannot restore the start state\n");
    std::abort();
  }
  std::fclose(f);
}

}  // namespace fuzz
