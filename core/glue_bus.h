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

// ---- Bookkeeping state of the counted accesses --------------------------------

// Kinds of the bus ring's entries.
enum : u8 {
  BUS_KIND_R8 = 0,
  BUS_KIND_R16 = 1,
  BUS_KIND_R32 = 2,
  BUS_KIND_W8 = 3,
  BUS_KIND_W16 = 4,
  BUS_KIND_W32 = 5,
};

struct bus_ring_entry {
  u32 address;  // 24 bits
  u8 kind;
};

constexpr u32 BUS_RING_SIZE = 64;
constexpr u32 BUS_CYCLES_PER_ACCESS = 10;
constexpr u32 SPIN_READ_LIMIT = 256;
constexpr u32 Z80_POLL_LIMIT = 256;
constexpr u32 IO_LOG_MAX_LINES = 200;

// The last 64 counted accesses; entry i lives in slot i mod 64.
extern bus_ring_entry bus_ring[BUS_RING_SIZE];
extern u32 bus_ring_index;
extern u64 bus_access_count;  // a long access counts once

// I/O-port log of the debug server's io_log command.
extern u32 io_log_enabled;
extern u32 io_log_lines;

// Memory-write log hook: called once per written byte, most significant first.
using write_watch_fn = void (*)(u32 address, u32 value, u32 cycle);
extern write_watch_fn write_watch_hook;

// The game's stack top, written by the adapter set-up: JSR pushes with A7
// above it push at it instead (0 = no clamp).
extern u32 glue_stack_top;
