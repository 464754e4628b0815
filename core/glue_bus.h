// Counted bus entry points of translated code and the interpreter, the
// return-address push, and the uncounted tool peeks and pokes.
#pragma once

#include "core/types.h"

u8 glue_read8(u32 address);
u16 glue_read16(u32 address);
u32 glue_read32(u32 address);
void glue_write8(u32 address, u8 value);
void glue_write16(u32 address, u16 value);
void glue_write32(u32 address, u32 value);
void glue_push32(u32 return_address);
void glue_spin_check(u32 address, u32 is_write);
void glue_dump_bus_ring();

u8 glue_peek8(u32 address);
u16 glue_peek16(u32 address);
u32 glue_peek32(u32 address);
void glue_poke8(u32 address, u8 value);
void glue_poke16(u32 address, u16 value);
void glue_poke32(u32 address, u32 value);
