// Counted bus entry points of translated code and the interpreter, and the
// return-address push (the uncounted tool peeks and pokes are
// core/glue_peek.h).
//
// The six counted entry points are inline (below the bookkeeping state):
// translated code passes mostly constant addresses, so the port tests and the
// map decode of work RAM and ROM fold away at each site. The rare parts (the
// bus-request and mailbox bytes, the spin yield, the I/O log, the write-watch
// hook) are out of line.
//
// The bookkeeping of a counted access (the access count with the bus
// watchdog's test, the ring entry, the spin-read and Z80-poll trackers, the
// bus-cycle charge and budget check, the write-watch hook) is written in three
// forms, which must leave the same state after every access:
// - the entry points below, for translated code and the interpreter's
//   special addresses (the Z80 area, the I/O ports);
// - the interpreter's inline copy, m68k_bus_read8 ... m68k_bus_write32 and
//   m68k_bus_modify32 in core/m68k_interp_bus.h, built on the steps of
//   glue_bus_detail below;
// - the interpreter's quick path, m68k_quick in the same header, which
//   counts and rings an access and steps its tracker itself, and leaves the
//   watchdog's test and the budget check to the chain, which admits a
//   stretch of quick accesses only when neither can fire in it.
// Tests that pin them to each other: tests/core/m68k_interp_bus_test.cpp
// (the inline copy against the entry points, access by access, every
// bookkeeping field compared), QuickAccessesMatchThePlainPath and
// BusWatchdogStopsQuickAccessesAtItsExactCount in
// tests/core/m68k_interp_test.cpp (the quick path against the plain one,
// and the watchdog's exact access), and tests/core/glue_bus_test.cpp (the
// entry points' own rules). A change to one form needs the same change to
// the others.
#pragma once

#include <cstring>

#include "base/types.h"
#include "core/glue_state.h"
#include "machine/bus.h"

void glue_push32(u32 return_address);
void glue_spin_check(u32 address, u32 is_write);
void glue_dump_bus_ring();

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
static_assert(sizeof(bus_ring_entry) == 8 && offsetof(bus_ring_entry, kind) == 4);

constexpr u32 BUS_RING_SIZE = 64;
constexpr u32 SPIN_READ_LIMIT = 256;
constexpr u32 Z80_POLL_LIMIT = 256;
constexpr u32 IO_LOG_MAX_LINES = 200;

// The last 64 counted accesses; entry i lives in slot i mod 64 (the ring
// position, glue_bus_ring_index, is the access count).
extern bus_ring_entry bus_ring[BUS_RING_SIZE];

// I/O-port log of the debug server's io_log command.
extern u32 io_log_enabled;
extern u32 io_log_lines;

// Memory-write log hook: called once per written byte, most significant first.
using write_watch_fn = void (*)(u32 address, u32 value, u32 cycle);
extern write_watch_fn write_watch_hook;

// The game's stack top, written by the adapter set-up: JSR pushes with A7
// above it push at it instead (0 = no clamp).
extern u32 glue_stack_top;

// ---- Counted entry points ----------------------------------------------------------

constexpr u32 BUS_ADDR_Z80_BUSREQ = 0xA11100;
constexpr u32 BUS_ADDR_MAILBOX_0 = 0xA01FFD;
constexpr u32 BUS_ADDR_MAILBOX_1 = 0xA01FFF;

// Out-of-line parts of the entry points.
u8 glue_read8_port(u32 a);  // the rest of glue_read8 for $A11100, $A01FFD and $A01FFF
void glue_spin_yield();
void glue_io_log_line(const char* format, u32 a, u8 value);
void glue_watch_bytes(u32 a, u32 value, u32 count);  // the hook for count bytes of value, most significant first

namespace glue_bus_detail {

// The ring entry of access number `index` (counted from 0), in one store
// (its padding bytes are written as zero). Every form of the bookkeeping
// writes the ring through it.
inline void ring_put(u64 index, u32 a, u8 kind) {
  const u64 entry = u64{a} | u64{kind} << 32;
  std::memcpy(&bus_ring[index & (BUS_RING_SIZE - 1)], &entry, sizeof entry);
}

// Steps every counted access takes first: the watchdog, which counts the
// access (and with it its bus cycles), then the ring.
inline void prologue(u32 a, u8 kind, u32 is_write) {
  glue_bus_watchdog(a, is_write);
  ring_put(bus_access_count - 1, a, kind);
}

// The access's bus cycles follow from the count; what is left is the check.
inline void charge_and_check() { glue_access_check(); }

// Busy-wait detection on word and long reads (the read side of
// glue_spin_check).
inline void spin_track_read(u32 a) {
  if (in_side_call == 1) [[unlikely]] {
    spin_addr = 0;
    spin_count = 0;
    return;
  }
  if (a == spin_addr) {
    spin_count += 1;
    if (i32(spin_count) > i32(SPIN_READ_LIMIT)) [[unlikely]]
      glue_spin_yield();
    return;
  }
  glue_track(&glue_spin, a, 1);
}

inline bool io_log_wanted(u32 a) {
  return a - 0xA10000 <= 0x1F && io_log_enabled != 0 && io_log_lines < IO_LOG_MAX_LINES;
}

// The write-watch hook over the bytes of one write.
inline void watch(u32 a, u32 value, u32 count) {
  if (write_watch_hook != nullptr) [[unlikely]]
    glue_watch_bytes(a, value, count);
}

inline u8 byte_of(u16 w, u32 a) { return (a & 1) ? u8(w) : u8(w >> 8); }

}  // namespace glue_bus_detail

inline u8 glue_read8(u32 address) {
  using namespace glue_bus_detail;
  const u32 a = address & 0xFFFFFF;
  prologue(a, BUS_KIND_R8, 0);
  if (a == BUS_ADDR_Z80_BUSREQ || a == BUS_ADDR_MAILBOX_0 || a == BUS_ADDR_MAILBOX_1) [[unlikely]]
    return glue_read8_port(a);
  poll_addr = 0;
  poll_count = 0;
  charge_and_check();
  const u8 b = byte_of(bus_read16(machine_bus(), a & ~1u), a);
  if (io_log_wanted(a)) [[unlikely]]
    glue_io_log_line("[IO-R] $%06X => 0x%02X (vblk=%d frame=%llu)\n", a, b);
  return b;
}

inline u16 glue_read16(u32 address) {
  using namespace glue_bus_detail;
  const u32 a = address & 0xFFFFFF;
  prologue(a, BUS_KIND_R16, 0);
  if (a == BUS_ADDR_Z80_BUSREQ) [[unlikely]] {
    // Read before the budget check, outside the spin tracker.
    const u16 v = bus_read16(machine_bus(), a);
    charge_and_check();
    return v;
  }
  spin_track_read(a);
  charge_and_check();
  return bus_read16(machine_bus(), a);
}

inline u32 glue_read32(u32 address) {
  using namespace glue_bus_detail;
  const u32 a = address & 0xFFFFFF;
  prologue(a, BUS_KIND_R32, 0);
  spin_track_read(a);
  charge_and_check();
  const u32 hi = bus_read16(machine_bus(), a);
  const u32 lo = bus_read16(machine_bus(), a + 2);
  return (hi << 16) | lo;
}

inline void glue_write8(u32 address, u8 value) {
  using namespace glue_bus_detail;
  const u32 a = address & 0xFFFFFF;
  prologue(a, BUS_KIND_W8, 1);
  if (io_log_wanted(a)) [[unlikely]]
    glue_io_log_line("[IO-W] $%06X <= 0x%02X (vblk=%d frame=%llu)\n", a, value);
  charge_and_check();
  watch(a, value, 1);
  bus_write8(machine_bus(), a, value);
}

inline void glue_write16(u32 address, u16 value) {
  using namespace glue_bus_detail;
  const u32 a = address & 0xFFFFFF;
  prologue(a, BUS_KIND_W16, 1);
  charge_and_check();
  watch(a, value, 2);
  bus_write16(machine_bus(), a, value);
}

inline void glue_write32(u32 address, u32 value) {
  using namespace glue_bus_detail;
  const u32 a = address & 0xFFFFFF;
  prologue(a, BUS_KIND_W32, 1);
  charge_and_check();
  watch(a, value, 4);
  bus_write16(machine_bus(), a, u16(value >> 16));
  bus_write16(machine_bus(), a + 2, u16(value));
}

// ---- Idle turns of a wait loop ----------------------------------------------------

// The turns of a wait loop that reads the work-RAM byte at `address` and
// writes it back unchanged (a bit test-and-clear of bits in `clear_mask` that
// are clear), both accesses at the turn's start, followed by `insns`
// instructions of `cycles` cycles in all (each at least one cycle). While the
// byte stays as it is every further turn only moves the counters, so this
// books at once as many whole turns as meet no budget check, cycle tick, bus
// watchdog, write-watch hook or watched code page, exactly as running them
// would, and returns their number (0 when the byte has a bit of the mask set
// or the game is not in a charging slice). The caller runs the next turn
// itself, the one in which something can happen.
u32 glue_idle_byte_turns(u32 address, u8 clear_mask, u32 cycles, u32 insns);
