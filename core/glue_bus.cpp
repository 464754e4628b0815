// Counted bus entry points of translated code and the interpreter: watchdog,
// access ring, bus-cycle charge, budget check, spin-read and Z80-poll yields,
// I/O log and write-watch hook around the 68000 memory map. Also the
// return-address push.
#include "core/glue_bus.h"

#include <cstdio>

#include "core/glue_state.h"
#include "core/glue_state_internal.h"
#include "core/m68k_regs.h"
#include "machine/bus.h"

bus_ring_entry bus_ring[BUS_RING_SIZE];

u32 io_log_enabled = 0;
u32 io_log_lines = 0;

write_watch_fn write_watch_hook = nullptr;

u32 glue_stack_top = 0;

namespace {

const char* kind_name(u8 kind) {
  static const char* const names[] = {"R8", "R16", "R32", "W8", "W16", "W32"};
  return kind < 6 ? names[kind] : "??";
}

}  // namespace

// ---- Out-of-line parts of the counted entry points ------------------------------

namespace {

// An access counted by its prologue that charges no bus cycles after all
// (a mailbox poll answered without reading), or not until after a yield.
inline void uncharge() { glue_internal.bus_cycles_base += BUS_CYCLES_PER_ACCESS; }
inline void charge_late() { glue_internal.bus_cycles_base -= BUS_CYCLES_PER_ACCESS; }

}  // namespace

// glue_read8 after its prologue, for the bus-request port and the two Z80
// mailbox bytes.
u8 glue_read8_port(u32 a) {
  using namespace glue_bus_detail;
  if (a == BUS_ADDR_Z80_BUSREQ) {
    const u16 v = bus_read16(machine_bus(), BUS_ADDR_Z80_BUSREQ);
    poll_addr = 0;
    poll_count = 0;
    charge_and_check();
    return u8(v >> 8);
  }
  // Z80 mailbox poll: give the Z80 time to answer before reading.
  uncharge();
  if (in_slice == 0 || in_side_call == 1) return 0;
  if (a == poll_addr) {
    poll_count += 1;
    if (i32(poll_count) > i32(Z80_POLL_LIMIT)) return 0;
  } else {
    poll_addr = a;
    poll_count = 1;
  }
  glue_yield(YIELD_Z80_POLL, "z80-poll");
  charge_late();
  charge_and_check();
  return byte_of(bus_read16(machine_bus(), a & ~1u), a);
}

// The spin check comes before the read's bus cycles are charged.
void glue_spin_yield() {
  uncharge();
  glue_yield(YIELD_SPIN_READ, "spin-read");
  charge_late();
  spin_count = 0;
}

void glue_io_log_line(const char* format, u32 a, u8 value) {
  std::fprintf(stderr, format, unsigned(a), unsigned(value), int(in_side_call),
               static_cast<unsigned long long>(frame_count));
  io_log_lines += 1;
}

// The write-watch hook, looked up anew for each byte (a hook may remove
// itself while it runs), with the cycle clock read before each call.
void glue_watch_bytes(u32 a, u32 value, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    const u32 byte = (value >> (8 * (count - 1 - i))) & 0xFF;
    if (write_watch_fn hook = write_watch_hook) hook((a + i) & 0xFFFFFF, byte, cycle_clock);
  }
}

void glue_spin_check(u32 address, u32 is_write) {
  if (is_write != 0) {
    spin_addr = 0;
    spin_count = 0;
    return;
  }
  glue_bus_detail::spin_track_read(address);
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
    const bus_ring_entry& e = bus_ring[(glue_bus_ring_index() - n + i) & (BUS_RING_SIZE - 1)];
    std::fprintf(stderr, "    [%2u] %s $%06X\n", i, kind_name(e.kind), unsigned(e.address));
  }
}

// ---- Idle turns of a wait loop ----------------------------------------------------

namespace {
// Ring entries of idle turns: a read and a write of one address by turns
// (the address of the last wait booked; all zero before the first).
bus_ring_entry idle_entries[BUS_RING_SIZE + 1];
}  // namespace

u32 glue_idle_byte_turns(u32 address, u8 clear_mask, u32 cycles, u32 insns) {
  const u32 a = address & 0xFFFFFF;
  if (!glue_slice_charging() || a < 0xFF0000 || (work_ram[a & 0xFFFF] & clear_mask) != 0 ||
      write_watch_hook != nullptr || bus_code_pages[(a & 0xFFFF) >> BUS_RAM_PAGE_SHIFT] != 0 ||
      bus_sram_may_hit(machine_bus(), a))
    return 0;
  // A turn's accesses must come before the clock of the exact budget check,
  // its instructions end before the accumulator's next tick, and its two
  // accesses leave the watchdog's limit ahead (all by signed distance, as the
  // accesses and instructions compare them).
  const i32 to_check = static_cast<i32>(glue_deferred.check_at - cycle_clock);
  const i32 to_tick = static_cast<i32>(glue_deferred.tick_at - cycle_accum);
  if (to_check <= 0 || to_tick <= 0) return 0;
  u32 turns = (static_cast<u32>(to_check) - 1) / cycles + 1;
  const u32 by_tick = (static_cast<u32>(to_tick) - 1) / cycles;
  const u32 by_watchdog = (glue_bus_watchdog_at - static_cast<u32>(bus_access_count) - 1) / 2;
  if (by_tick < turns) turns = by_tick;
  if (by_watchdog < turns) turns = by_watchdog;
  if (turns == 0) return 0;

  // The last 64 of the turns' accesses in the ring, a read then a write each:
  // copied from a run of such entries, in at most two pieces (the ring's end
  // and its start).
  const u64 end = bus_access_count + 2 * u64{turns};
  const u32 n = 2 * turns < BUS_RING_SIZE ? 2 * turns : BUS_RING_SIZE;
  if (idle_entries[0].address != a) {
    for (u32 i = 0; i <= BUS_RING_SIZE; ++i) {
      const u64 entry = u64{a} | u64{(i & 1) ? BUS_KIND_W8 : BUS_KIND_R8} << 32;
      std::memcpy(&idle_entries[i], &entry, sizeof entry);
    }
  }
  const u32 slot = static_cast<u32>(end - n) & (BUS_RING_SIZE - 1);
  const u32 head = BUS_RING_SIZE - slot < n ? BUS_RING_SIZE - slot : n;
  std::memcpy(&bus_ring[slot], &idle_entries[0], head * sizeof(bus_ring_entry));
  if (n > head) std::memcpy(&bus_ring[0], &idle_entries[head & 1], (n - head) * sizeof(bus_ring_entry));
  bus_access_count = end;
  poll_addr = 0;
  poll_count = 0;
  insn_count += u64{insns} * turns;
  const u32 span = cycles * turns;
  last_charged_clock = cycle_clock + span - cycles;  // the charge of the last turn's accesses
  cycle_clock += span;
  cycle_accum += span;
  return turns;
}
