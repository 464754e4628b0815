// A bare CP/M machine for running Z80 exerciser programs (zexdoc, zexall):
// flat 64 KiB of memory, the program at 0x0100, the BDOS console functions
// trapped at 0x0005, a jump to 0x0000 (warm boot) or BDOS function 0 ends
// the run. Shared by the exerciser runner and the benchmark.
#pragma once

#include <cstdio>
#include <cstring>

#include "machine/z80.h"

struct cpm_machine {
  u8 mem[65536];
  z80_state z80;
  u64 tstates;  // T-states run so far
  bool done;    // the program has ended
  FILE* echo;   // where console output goes (null: nowhere)
  u32 errors;   // times "ERROR" was printed
  u32 match;    // progress of the "ERROR" match
};

inline u8 cpm_read(void* user, u16 a) { return static_cast<cpm_machine*>(user)->mem[a]; }
inline void cpm_write(void* user, u16 a, u8 v) { static_cast<cpm_machine*>(user)->mem[a] = v; }
inline u8 cpm_port_in(z80_state*, u8) { return 0xFF; }
inline void cpm_port_out(z80_state*, u8, u8) {}

inline void cpm_putc(cpm_machine* m, char c) {
  if (m->echo) std::fputc(c, m->echo);
  static const char kError[] = "ERROR";
  if (c == kError[m->match]) {
    if (++m->match == 5) {
      ++m->errors;
      m->match = 0;
    }
  } else {
    m->match = (c == 'E') ? 1 : 0;
  }
}

// Powers the CPU on with the flat memory behind its callbacks.
inline void cpm_power_on(cpm_machine* m) {
  z80_power_on(&m->z80);
  m->z80.mem_read = cpm_read;
  m->z80.mem_write = cpm_write;
  m->z80.port_in = cpm_port_in;
  m->z80.port_out = cpm_port_out;
  m->z80.user = m;
}

// Loads a .com file and resets the CPU; false when the file cannot be read
// or does not fit.
inline bool cpm_load(cpm_machine* m, const char* path, FILE* echo) {
  std::memset(m->mem, 0, sizeof m->mem);
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  const size_t n = std::fread(m->mem + 0x100, 1, 0xF000 - 0x100, f);
  const bool eof = std::fgetc(f) == EOF;
  std::fclose(f);
  if (n == 0 || !eof) return false;
  m->mem[0x0000] = 0x76;  // HALT (the run ends before it executes)
  m->mem[0x0005] = 0xC9;  // RET back from the trapped BDOS call
  m->mem[0x0006] = 0x00;  // top of the program area, read as the stack top
  m->mem[0x0007] = 0xF0;
  cpm_power_on(m);
  m->z80.pc = 0x0100;
  m->z80.sp = 0xF000;
  m->tstates = 0;
  m->done = false;
  m->echo = echo;
  m->errors = 0;
  m->match = 0;
  return true;
}

inline void cpm_bdos(cpm_machine* m) {
  z80_state& z = m->z80;
  switch (z.c) {
    case 0: m->done = true; break;
    case 2: cpm_putc(m, static_cast<char>(z.e)); break;
    case 9: {
      u16 a = static_cast<u16>((z.d << 8) | z.e);
      for (u32 n = 0; n < 65536 && m->mem[a] != '$'; ++n, a = static_cast<u16>(a + 1))
        cpm_putc(m, static_cast<char>(m->mem[a]));
      break;
    }
    default: break;
  }
}

// Runs until the program ends or at least `budget` more T-states have run.
inline void cpm_run(cpm_machine* m, u64 budget) {
  z80_state* z = &m->z80;
  const u64 stop = m->tstates + budget;
  while (!m->done && m->tstates < stop) {
    z->tstates = 0;
    u64 left = stop - m->tstates;
    const u32 chunk = left < 1000000 ? static_cast<u32>(left) : 1000000u;
    while (z->tstates < chunk) {
      if (z->pc <= 0x0005) [[unlikely]] {
        if (z->pc == 0x0000) {
          m->done = true;
          break;
        }
        if (z->pc == 0x0005) {
          cpm_bdos(m);
          if (m->done) break;
        }
      }
      z80_step(z);
    }
    m->tstates += z->tstates;
  }
  if (m->echo) std::fflush(m->echo);
}
