// 68000 memory access for tools (input scripts, the debug server, the front
// end's dumps): the memory map without the counted accesses' bookkeeping,
// never yielding.
#include "core/glue_peek.h"

#include "machine/bus.h"
#include "machine/machine_state.h"

u8 glue_peek8(u32 address) { return bus_peek8(&machine.bus, address & 0xFFFFFF); }

u16 glue_peek16(u32 address) { return bus_peek16(&machine.bus, address & 0xFFFFFF); }

// Two 16-bit peeks joined high word first, keeping the 68000's big-endian order; the second
// address wraps at 24 bits, so $FFFFFE reads $FFFFFE and then $000000.
u32 glue_peek32(u32 address) {
  const u32 a = address & 0xFFFFFF;
  return (u32(glue_peek16(a)) << 16) | glue_peek16((a + 2) & 0xFFFFFF);
}

namespace {
// True only for $A00000 to $A01FFF, the first 8 KB of the 64 KB window at $A00000; those addresses
// index z80_ram by their low 13 bits.
inline bool z80_ram_address(u32 a) { return a >= 0xA00000 && a <= 0xA0FFFF && (a & 0xFFFF) < 0x2000; }
}  // namespace

void glue_poke8(u32 address, u8 value) {
  const u32 a = address & 0xFFFFFF;
  // Work RAM is indexed by the low 16 bits, and bus_note_ram_write hears of the write and its size
  // before any byte is stored.
  if (bus_is_work_ram(a)) {
    bus_note_ram_write(a, 1);
    work_ram[a & 0xFFFF] = value;
  } else if (z80_ram_address(a)) {
    machine.bus.z80_ram[a & 0x1FFF] = value;
  } else {
    bus_write8(&machine.bus, a, value);
  }
}

void glue_poke16(u32 address, u16 value) {
  const u32 a = address & 0xFFFFFF;
  if (bus_is_work_ram(a)) {
    bus_note_ram_write(a, 2);
    work_ram[a & 0xFFFF] = u8(value >> 8);
    work_ram[(a + 1) & 0xFFFF] = u8(value);
  } else if (z80_ram_address(a)) {
    machine.bus.z80_ram[a & 0x1FFF] = u8(value >> 8);
  } else {
    bus_write16(&machine.bus, a, value);
  }
}

// Two word pokes, high word first, each routed as above; the second address wraps at 24 bits like
// glue_peek32.
void glue_poke32(u32 address, u32 value) {
  const u32 a = address & 0xFFFFFF;
  glue_poke16(a, u16(value >> 16));
  glue_poke16((a + 2) & 0xFFFFFF, u16(value));
}
