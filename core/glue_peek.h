// 68000 memory access for tools (input scripts, the debug server, the front
// end's dumps): reads and writes through the memory map without the counted
// accesses' bookkeeping (no watchdog, ring, trackers or budget check), never
// yielding. Work RAM and Z80 RAM are written directly; a write to work RAM
// still tells the decode cache about code it changes.
#pragma once

#include "base/types.h"

u8 glue_peek8(u32 address);
u16 glue_peek16(u32 address);
u32 glue_peek32(u32 address);
void glue_poke8(u32 address, u8 value);
void glue_poke16(u32 address, u16 value);
void glue_poke32(u32 address, u32 value);
