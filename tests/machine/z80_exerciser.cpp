// Runs a CP/M Z80 exerciser program (zexdoc.com, zexall.com) on the Z80 core
// and prints what it prints. Exit status 0 only when the program ran to its
// end and no test group reported an error.
//
//   z80_exerciser PROGRAM.com
#include <chrono>
#include <cstdio>
#include <memory>

#include "tests/machine/z80_cpm.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: z80_exerciser PROGRAM.com\n");
    return 2;
  }
  auto m = std::make_unique<cpm_machine>();
  if (!cpm_load(m.get(), argv[1], stdout)) {
    std::fprintf(stderr, "z80_exerciser: cannot load %s\n", argv[1]);
    return 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const u64 kLimit = 200'000'000'000ull;  // far beyond a full run
  cpm_run(m.get(), kLimit);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("\n");
  std::fflush(stdout);
  std::fprintf(stderr, "z80_exerciser: %llu T-states in %.1f s (%.0f MHz emulated), %u error(s)%s\n",
               static_cast<unsigned long long>(m->tstates), s, s > 0 ? m->tstates / s / 1e6 : 0.0,
               m->errors, m->done ? "" : ", did not finish");
  return (m->done && m->errors == 0) ? 0 : 1;
}
