// Runs a CP/M Z80 exerciser program (zexdoc.com, zexall.com) on the Z80 core
// and prints what it prints. Exit status 0 only when the program ran to its
// end and no test group reported an error.
//
//   z80_exerciser PROGRAM.com [T-STATES]
//
// With a T-state count the run stops once that many T-states have run (the
// cost scripts measure a fixed stretch of the program that way); it then
// succeeds when no group has reported an error so far.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tests/machine/z80_cpm.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: z80_exerciser PROGRAM.com [T-STATES]\n");
    return 2;
  }
  u64 limit = 200'000'000'000ull;  // far beyond a full run
  if (argc == 3) {
    char* end = nullptr;
    limit = std::strtoull(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || limit == 0) {
      std::fprintf(stderr, "z80_exerciser: bad T-state count '%s'\n", argv[2]);
      return 2;
    }
  }
  auto m = std::make_unique<cpm_machine>();
  if (!cpm_load(m.get(), argv[1], stdout)) {
    std::fprintf(stderr, "z80_exerciser: cannot load %s\n", argv[1]);
    return 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  cpm_run(m.get(), limit);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("\n");
  std::fflush(stdout);
  const bool stopped = !m->done && argc == 3 && m->tstates >= limit;
  std::fprintf(stderr, "z80_exerciser: %llu T-states in %.1f s (%.0f MHz emulated), %u error(s)%s\n",
               static_cast<unsigned long long>(m->tstates), s, s > 0 ? m->tstates / s / 1e6 : 0.0, m->errors,
               m->done   ? ""
               : stopped ? ", stopped at the T-state count"
                         : ", did not finish");
  return ((m->done || stopped) && m->errors == 0) ? 0 : 1;
}
