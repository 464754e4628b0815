// Counted bus entry points of translated code and the interpreter: watchdog,
// access ring, bus-cycle charge, budget check, spin-read and Z80-poll yields,
// I/O log and write-watch hook around the 68000 memory map. Also the
// return-address push and the uncounted tool peeks and pokes.
#include "core/glue_bus.h"

#include <cstdio>

#include "core/glue_state.h"
#include "machine/bus.h"
#include "machine/machine_state.h"

bus_ring_entry bus_ring[BUS_RING_SIZE];
u32 bus_ring_index = 0;
u64 bus_access_count = 0;

u32 io_log_enabled = 0;
u32 io_log_lines = 0;

write_watch_fn write_watch_hook = nullptr;

u32 glue_stack_top = 0;

namespace {

constexpr u32 ADDR_Z80_BUSREQ = 0xA11100;
constexpr u32 ADDR_MAILBOX_0 = 0xA01FFD;
constexpr u32 ADDR_MAILBOX_1 = 0xA01FFF;

inline bus_state* the_bus() { return &machine.bus; }

// Steps every counted access takes first: the watchdog, then the ring.
inline void prologue(u32 a, u8 kind, u32 is_write) {
  glue_bus_watchdog(a, is_write);
  bus_access_count += 1;
  bus_ring_entry& e = bus_ring[bus_ring_index & (BUS_RING_SIZE - 1)];
  e.address = a;
  e.kind = kind;
  bus_ring_index += 1;
}

inline void charge_and_check() {
  bus_cycles_frame += BUS_CYCLES_PER_ACCESS;
  glue_budget_check();
}

[[gnu::noinline]] void spin_yield() {
  glue_yield(YIELD_SPIN_READ, "spin-read");
  spin_count = 0;
}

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
      spin_yield();
    return;
  }
  spin_addr = a;
  spin_count = 1;
}

inline bool io_log_wanted(u32 a) {
  return io_log_enabled != 0 && a - 0xA10000 <= 0x1F && io_log_lines < IO_LOG_MAX_LINES;
}

[[gnu::noinline]] void io_log_line(const char* format, u32 a, u8 value) {
  std::fprintf(stderr, format, unsigned(a), unsigned(value), int(in_side_call),
               static_cast<unsigned long long>(frame_count));
  io_log_lines += 1;
}

// The write-watch hook, looked up anew for each byte (a hook may remove
// itself while it runs).
inline void watch(u32 a, u32 value) {
  if (write_watch_fn hook = write_watch_hook) [[unlikely]]
    hook(a & 0xFFFFFF, value, cycle_clock);
}

inline u8 byte_of(u16 w, u32 a) { return (a & 1) ? u8(w) : u8(w >> 8); }

const char* kind_name(u8 kind) {
  static const char* const names[] = {"R8", "R16", "R32", "W8", "W16", "W32"};
  return kind < 6 ? names[kind] : "??";
}

}  // namespace

// ---- Reads ------------------------------------------------------------------

u8 glue_read8(u32 address) {
  const u32 a = address & 0xFFFFFF;
  prologue(a, BUS_KIND_R8, 0);
  if (a == ADDR_Z80_BUSREQ) {
    const u16 v = bus_read16(the_bus(), ADDR_Z80_BUSREQ);
    bus_cycles_frame += BUS_CYCLES_PER_ACCESS;
    poll_addr = 0;
    poll_count = 0;
    glue_budget_check();
    return u8(v >> 8);
  }
  if (a == ADDR_MAILBOX_0 || a == ADDR_MAILBOX_1) {
    // Z80 mailbox poll: give the Z80 time to answer before reading.
    if (in_slice == 0 || in_side_call == 1) return 0;
    if (a == poll_addr) {
      poll_count += 1;
      if (i32(poll_count) > i32(Z80_POLL_LIMIT)) return 0;
    } else {
      poll_addr = a;
      poll_count = 1;
    }
    glue_yield(YIELD_Z80_POLL, "z80-poll");
  } else {
    poll_addr = 0;
    poll_count = 0;
  }
  charge_and_check();
  const u8 b = byte_of(bus_read16(the_bus(), a & ~1u), a);
  if (io_log_wanted(a)) [[unlikely]]
    io_log_line("[IO-R] $%06X => 0x%02X (vblk=%d frame=%llu)\n", a, b);
  return b;
}

u16 glue_read16(u32 address) {
  const u32 a = address & 0xFFFFFF;
  prologue(a, BUS_KIND_R16, 0);
  if (a == ADDR_Z80_BUSREQ) [[unlikely]] {
    // Read before the budget check, outside the spin tracker.
    const u16 v = bus_read16(the_bus(), a);
    charge_and_check();
    return v;
  }
  spin_track_read(a);
  charge_and_check();
  return bus_read16(the_bus(), a);
}

u32 glue_read32(u32 address) {
  const u32 a = address & 0xFFFFFF;
  prologue(a, BUS_KIND_R32, 0);
  spin_track_read(a);
  charge_and_check();
  const u32 hi = bus_read16(the_bus(), a);
  const u32 lo = bus_read16(the_bus(), a + 2);
  return (hi << 16) | lo;
}

void glue_spin_check(u32 address, u32 is_write) {
  if (is_write != 0) {
    spin_addr = 0;
    spin_count = 0;
    return;
  }
  spin_track_read(address);
}

// ---- Writes -------------------------------------------------------------------

void glue_write8(u32 address, u8 value) {
  const u32 a = address & 0xFFFFFF;
  prologue(a, BUS_KIND_W8, 1);
  if (io_log_wanted(a)) [[unlikely]]
    io_log_line("[IO-W] $%06X <= 0x%02X (vblk=%d frame=%llu)\n", a, value);
  charge_and_check();
  watch(a, value);
  bus_write8(the_bus(), a, value);
}

void glue_write16(u32 address, u16 value) {
  const u32 a = address & 0xFFFFFF;
  prologue(a, BUS_KIND_W16, 1);
  charge_and_check();
  watch(a, value >> 8);
  watch(a + 1, value & 0xFF);
  bus_write16(the_bus(), a, value);
}

void glue_write32(u32 address, u32 value) {
  const u32 a = address & 0xFFFFFF;
  prologue(a, BUS_KIND_W32, 1);
  charge_and_check();
  watch(a, value >> 24);
  watch(a + 1, (value >> 16) & 0xFF);
  watch(a + 2, (value >> 8) & 0xFF);
  watch(a + 3, value & 0xFF);
  bus_write16(the_bus(), a, u16(value >> 16));
  bus_write16(the_bus(), a + 2, u16(value));
}

// Return-address push of JSR and BSR. A7 above the stack top is pulled back
// to it, so a game whose A7 was left past the end of work RAM pushes into
// work RAM. An A7 of $FF000000 or more has wrapped below zero (an interrupt
// stack based at 0): it already addresses work RAM and is left alone.
void glue_push32(u32 return_address) {
  u32& sp = m68k_regs.a[7];
  const u32 top = glue_stack_top;
  if (top != 0 && sp > top && sp < 0xFF000000u) sp = top;
  sp -= 4;
  glue_write32(sp, return_address & 0xFFFFFF);
}

void glue_dump_bus_ring() {
  const u32 n = bus_access_count < BUS_RING_SIZE ? u32(bus_access_count) : BUS_RING_SIZE;
  std::fprintf(stderr, "\n  Bus ring (last %u of %llu accesses):\n", n,
               static_cast<unsigned long long>(bus_access_count));
  for (u32 i = 0; i < n; ++i) {
    const bus_ring_entry& e = bus_ring[(bus_ring_index - n + i) & (BUS_RING_SIZE - 1)];
    std::fprintf(stderr, "    [%2u] %s $%06X\n", i, kind_name(e.kind), unsigned(e.address));
  }
}

// ---- Tool access: no bookkeeping, never yields ----------------------------------

u8 glue_peek8(u32 address) { return bus_peek8(the_bus(), address & 0xFFFFFF); }

u16 glue_peek16(u32 address) { return bus_peek16(the_bus(), address & 0xFFFFFF); }

u32 glue_peek32(u32 address) {
  const u32 a = address & 0xFFFFFF;
  return (u32(glue_peek16(a)) << 16) | glue_peek16((a + 2) & 0xFFFFFF);
}

namespace {
inline bool z80_ram_address(u32 a) { return a >= 0xA00000 && a <= 0xA0FFFF && (a & 0xFFFF) < 0x2000; }
}  // namespace

void glue_poke8(u32 address, u8 value) {
  const u32 a = address & 0xFFFFFF;
  if (a >= 0xFF0000)
    work_ram[a & 0xFFFF] = value;
  else if (z80_ram_address(a))
    machine.bus.z80_ram[a & 0x1FFF] = value;
  else
    bus_write8(the_bus(), a, value);
}

void glue_poke16(u32 address, u16 value) {
  const u32 a = address & 0xFFFFFF;
  if (a >= 0xFF0000) {
    work_ram[a & 0xFFFF] = u8(value >> 8);
    work_ram[(a + 1) & 0xFFFF] = u8(value);
  } else if (z80_ram_address(a)) {
    machine.bus.z80_ram[a & 0x1FFF] = u8(value >> 8);
  } else {
    bus_write16(the_bus(), a, value);
  }
}

void glue_poke32(u32 address, u32 value) {
  const u32 a = address & 0xFFFFFF;
  glue_poke16(a, u16(value >> 16));
  glue_poke16((a + 2) & 0xFFFFFF, u16(value));
}
