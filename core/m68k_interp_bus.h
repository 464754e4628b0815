// The memory the interpreter's source reaches: data accesses and instruction
// bytes. In the runner these are the counted bus entry points and the ROM
// image / work RAM. Compiled with M68K_FLAT_BUS (the single-instruction vector
// runner only) they are a flat 16 MiB memory whose byte writes are logged.
// Either way the calls are inline: no indirection on the hot path.
#pragma once

#include "core/types.h"

#ifdef M68K_FLAT_BUS

extern u8 m68k_flat_mem[0x1000000];
// Addresses of the bytes written, in order; the runner sizes and resets it.
extern u32 m68k_flat_write_log[256];
extern u32 m68k_flat_write_count;

inline u8 m68k_bus_read8(u32 a) { return m68k_flat_mem[a & 0xFFFFFF]; }
inline u16 m68k_bus_read16(u32 a) {
  return static_cast<u16>((m68k_flat_mem[a & 0xFFFFFF] << 8) | m68k_flat_mem[(a + 1) & 0xFFFFFF]);
}
inline u32 m68k_bus_read32(u32 a) {
  return (static_cast<u32>(m68k_bus_read16(a)) << 16) | m68k_bus_read16(a + 2);
}
inline void m68k_bus_write8(u32 a, u8 v) {
  a &= 0xFFFFFF;
  m68k_flat_mem[a] = v;
  if (m68k_flat_write_count < 256) m68k_flat_write_log[m68k_flat_write_count] = a;
  m68k_flat_write_count++;
}
inline void m68k_bus_write16(u32 a, u16 v) {
  m68k_bus_write8(a, static_cast<u8>(v >> 8));
  m68k_bus_write8(a + 1, static_cast<u8>(v));
}
inline void m68k_bus_write32(u32 a, u32 v) {
  m68k_bus_write16(a, static_cast<u16>(v >> 16));
  m68k_bus_write16(a + 2, static_cast<u16>(v));
}
inline u8 m68k_code_byte(u32 a) { return m68k_flat_mem[a & 0xFFFFFF]; }

#else

#include "core/glue_bus.h"
#include "machine/bus.h"  // work_ram, rom_image

inline u8 m68k_bus_read8(u32 a) { return glue_read8(a); }
inline u16 m68k_bus_read16(u32 a) { return glue_read16(a); }
inline u32 m68k_bus_read32(u32 a) { return glue_read32(a); }
inline void m68k_bus_write8(u32 a, u8 v) { glue_write8(a, v); }
inline void m68k_bus_write16(u32 a, u16 v) { glue_write16(a, v); }
inline void m68k_bus_write32(u32 a, u32 v) { glue_write32(a, v); }
inline u8 m68k_code_byte(u32 a) {
  a &= 0xFFFFFF;
  if (a > 0xFEFFFF) return work_ram[a & 0xFFFF];
  if (a >= 0x400000) return 0xFF;
  return rom_image[a];
}

#endif
