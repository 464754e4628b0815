// What the interpreter reaches outside itself: the memory of its data
// accesses and instruction bytes, the quick accesses of its handlers, and
// the core's counters as its threaded chain keeps them: the counted bus
// accesses (the entry points' work done inline, see below), the ROM image
// and work RAM, and the core's instruction and cycle counters. The calls are
// inline: no indirection on the hot path. (The vector runner,
// tests/core/m68k_vectors.cpp, runs these same accesses over a flat memory
// behind the bus's test hooks.)
#pragma once

#include <cstring>

#include "base/types.h"
#include "core/glue_bus.h"
#include "core/glue_state.h"
#include "core/glue_trap.h"
#include "core/m68k_interp.h"           // m68k_interp_settle_flags
#include "core/m68k_interp_internal.h"  // m68k_chain_state
#include "machine/bus.h"                // work_ram, rom_image, the inline ROM / work RAM paths
#include "machine/machine_state.h"

// The counted accesses of the interpreter, with glue_read8 ... glue_write32's
// bookkeeping done inline in the same order (watchdog, access ring, spin and
// poll trackers, bus-cycle charge and budget check, write-watch hook), and the
// memory reached through the bus's own inline ROM / work RAM paths. Addresses
// whose accesses have rules of their own (the Z80 area with its bus-request
// line and mailbox, the I/O ports with their log) take the out-of-line entry
// points.
namespace m68k_bus_detail {

constexpr u32 Z80_BUSREQ = 0xA11100;

inline bool special(u32 a) { return a - 0xA00000 < 0x20000; }

// The watchdog and the access ring: the entry points' own first steps.
inline void prologue(u32 a, u8 kind, u32 is_write) { glue_bus_detail::prologue(a, kind, is_write); }

// The spin tracker of word and long reads.
[[gnu::always_inline]] inline void spin_read(u32 a) { glue_bus_detail::spin_track_read(a); }

inline bool charge() { return glue_access_check(); }

// The write-watch hook over the `count` bytes of one write; the hook sees SR
// whole.
inline void watch(u32 a, u32 value, u32 count) {
  if (write_watch_hook != nullptr) [[unlikely]] {
    m68k_interp_settle_flags();
    glue_watch_bytes(a, value, count);
  }
}

}  // namespace m68k_bus_detail

[[gnu::always_inline]] inline u8 m68k_bus_read8(u32 address) {
  namespace d = m68k_bus_detail;
  const u32 a = address & 0xFFFFFF;
  if (d::special(a)) [[unlikely]]
    return glue_read8(a);
  d::prologue(a, BUS_KIND_R8, 0);
  poll_addr = 0;
  poll_count = 0;
  d::charge();
  const u16 w = bus_read16(&machine.bus, a & ~1u);
  return (a & 1) ? static_cast<u8>(w) : static_cast<u8>(w >> 8);
}

[[gnu::always_inline]] inline u16 m68k_bus_read16(u32 address) {
  namespace d = m68k_bus_detail;
  const u32 a = address & 0xFFFFFF;
  if (a == d::Z80_BUSREQ) [[unlikely]]
    return glue_read16(a);
  d::prologue(a, BUS_KIND_R16, 0);
  d::spin_read(a);
  d::charge();
  return bus_read16(&machine.bus, a);
}

[[gnu::always_inline]] inline u32 m68k_bus_read32(u32 address) {
  namespace d = m68k_bus_detail;
  const u32 a = address & 0xFFFFFF;
  d::prologue(a, BUS_KIND_R32, 0);
  d::spin_read(a);
  d::charge();
  return bus_read32(&machine.bus, a);
}

[[gnu::always_inline]] inline void m68k_bus_write8(u32 address, u8 v) {
  namespace d = m68k_bus_detail;
  const u32 a = address & 0xFFFFFF;
  if (d::special(a)) [[unlikely]] {
    glue_write8(a, v);
    return;
  }
  d::prologue(a, BUS_KIND_W8, 1);
  d::charge();
  d::watch(a, v, 1);
  bus_write8(&machine.bus, a, v);
}

[[gnu::always_inline]] inline void m68k_bus_write16(u32 address, u16 v) {
  namespace d = m68k_bus_detail;
  const u32 a = address & 0xFFFFFF;
  d::prologue(a, BUS_KIND_W16, 1);
  d::charge();
  d::watch(a, v, 2);
  bus_write16(&machine.bus, a, v);
}

[[gnu::always_inline]] inline void m68k_bus_write32(u32 address, u32 v) {
  namespace d = m68k_bus_detail;
  const u32 a = address & 0xFFFFFF;
  d::prologue(a, BUS_KIND_W32, 1);
  d::charge();
  d::watch(a, v, 4);
  bus_write32(&machine.bus, a, v);
}

// A write of size M68K_SZ_B, M68K_SZ_W or M68K_SZ_L (the general executor's).
inline void m68k_bus_write_sized(i32 size, u32 address, u32 v) {
  if (size == M68K_SZ_B) {
    m68k_bus_write8(address, static_cast<u8>(v));
  } else if (size == M68K_SZ_W) {
    m68k_bus_write16(address, static_cast<u16>(v));
  } else {
    m68k_bus_write32(address, v);
  }
}

// A long read-modify-write: m68k_bus_read32 at `address`, op of the value
// read (after the read, so its flags follow it), target() (after op),
// and m68k_bus_write32 of op's result there. When the read was one load of
// work RAM and its budget check had nothing to spend, nothing up to the write
// moves the slice flags, cycle_clock or check_at, so the write's budget check
// would repeat that check to the same effect and is left out.
template <typename At, typename Op>
[[gnu::always_inline]] inline void m68k_bus_modify32(u32 address, At target, Op op) {
  namespace d = m68k_bus_detail;
  const u32 a = address & 0xFFFFFF;
  d::prologue(a, BUS_KIND_R32, 0);
  d::spin_read(a);
  const bool quick = d::charge();
  if (quick && bus_read32_is_ram(&machine.bus, a)) [[likely]] {
    const u32 v = op(bus_load_ram32(a));
    const u32 w = target() & 0xFFFFFF;
    d::prologue(w, BUS_KIND_W32, 1);
    d::watch(w, v, 4);
    bus_write32(&machine.bus, w, v);
    return;
  }
  const u32 v = op(bus_read32(&machine.bus, a));
  m68k_bus_write32(target(), v);
}

// ---- Quick accesses -------------------------------------------------------------
//
// While the chain lets its accesses be quick (no write-watch hook, no battery
// RAM window enabled, no side call, the exact budget check out of the
// stretch's reach: see m68k_core::rebase below; otherwise the *_at functions
// find no address in work RAM or the ROM image), an access of those
// that neither reaches the bus watchdog's limit, nor a spin yield, nor
// (written) a page holding decoded code, changes nothing but its count, its
// ring entry, the spin or poll tracker, the clock of the charge and the
// bytes. A handler tests every access of its instruction first (the *_at
// functions answer null when the access needs more) and does the instruction
// with these only when all pass.
namespace m68k_quick {

// The host bytes of a read of `bytes` bytes at the 24-bit address a (work
// RAM or a mirror of it, or the ROM image), or null.
template <u32 BYTES> [[gnu::always_inline]] inline const u8* read_at(u32 a) {
  const u32 o = a & 0xFFFF;
  if (a >= m68k_chain.quick_ram && o <= WORK_RAM_SIZE - BYTES) [[likely]]
    return &work_ram[o];
  if (a + BYTES <= m68k_chain.quick_rom) return &rom_image[a];
  return nullptr;
}

// The same for a write: work RAM only, on pages without decoded code.
template <u32 BYTES> [[gnu::always_inline]] inline u8* write_at(u32 a) {
  const u32 o = a & 0xFFFF;
  if (a < m68k_chain.quick_ram || o > WORK_RAM_SIZE - BYTES) [[unlikely]]
    return nullptr;
  if (m68k_ram_code_marked != 0) [[unlikely]] {
    u32 code = bus_code_pages[o >> BUS_RAM_PAGE_SHIFT];
    if constexpr (BYTES == 4) code |= bus_code_pages[(o + 2) >> BUS_RAM_PAGE_SHIFT];
    if (code != 0) return nullptr;
  }
  return &work_ram[o];
}

// The host bytes of `bytes` bytes (at least 1) from the 24-bit address a,
// all in one block of work RAM (or a mirror) or in the ROM image, for the
// reads of one instruction, or null.
[[gnu::always_inline]] inline const u8* range_read_at(u32 a, u32 bytes) {
  const u32 o = a & 0xFFFF;
  if (a >= m68k_chain.quick_ram && o + bytes <= WORK_RAM_SIZE) [[likely]]
    return &work_ram[o];
  if (a + bytes <= m68k_chain.quick_rom) return &rom_image[a];
  return nullptr;
}

// The same for the writes of one instruction, at most one page long: work
// RAM only, on pages without decoded code.
[[gnu::always_inline]] inline u8* range_write_at(u32 a, u32 bytes) {
  const u32 o = a & 0xFFFF;
  if (a < m68k_chain.quick_ram || o + bytes > WORK_RAM_SIZE || bytes == 0) [[unlikely]]
    return nullptr;
  if (m68k_ram_code_marked != 0) [[unlikely]] {
    if ((bus_code_pages[o >> BUS_RAM_PAGE_SHIFT] | bus_code_pages[(o + bytes - 1) >> BUS_RAM_PAGE_SHIFT]) != 0)
      return nullptr;
  }
  return &work_ram[o];
}

// None of the next k accesses is the one the bus watchdog stops at. The
// chain tests it once for a stretch of quick instructions (see
// m68k_chain_rebase), each of which makes at most M68K_QUICK_ACCESSES.
[[gnu::always_inline]] inline bool watchdog_clear(u32 k) {
  return glue_bus_watchdog_at - static_cast<u32>(bus_access_count) - 1 >= k;
}

// The tracker step of a read of `bytes` bytes at a, the last test of a quick
// access: a byte read ends the poll tracker's run, a word or long read moves
// the spin tracker on (outside a side call: quick accesses are). False,
// with nothing changed, when the read would make the spin tracker yield
// (which the plain path does).
template <u32 BYTES> [[gnu::always_inline]] inline bool track_read(u32 a) {
  if constexpr (BYTES == 1) {
    glue_track(&glue_poll, 0, 0);
  } else if (a == spin_addr) {
    const u32 n = spin_count + 1;
    if (static_cast<i32>(n) > static_cast<i32>(SPIN_READ_LIMIT)) [[unlikely]]
      return false;
    spin_count = n;
  } else {
    glue_track(&glue_spin, a, 1);
  }
  return true;
}

// The tracker steps of n >= 1 word or long reads upwards from a (as
// track_read): each read after the first is of a new address, which starts
// a run of its own.
template <u32 BYTES> [[gnu::always_inline]] inline bool track_reads(u32 a, u32 n) {
  static_assert(BYTES != 1, "byte reads step the poll tracker");
  if (!track_read<BYTES>(a)) return false;
  if (n > 1) glue_track(&glue_spin, a + (n - 1) * BYTES, 1);
  return true;
}

// The bookkeeping of a run of quick reads kept in locals while nothing
// outside looks (see t_cmpm_dbcc): the access count and the spin tracker,
// written back at its end.
struct read_run {
  u64 count;
  u32 spin_addr, spin_count;
};
[[gnu::always_inline]] inline read_run read_run_start() { return {bus_access_count, spin_addr, spin_count}; }

// Two reads of `bytes` bytes, at a and then at b (for a word or long at
// another address than a): their tracker steps and ring entries. False, with
// nothing changed, when the first would make the spin tracker yield.
template <u32 BYTES> [[gnu::always_inline]] inline bool read_run_pair(read_run& r, u32 a, u32 b) {
  if constexpr (BYTES != 1) {
    if (a == r.spin_addr && static_cast<i32>(r.spin_count + 1) > static_cast<i32>(SPIN_READ_LIMIT)) [[unlikely]]
      return false;
    r.spin_addr = b;
    r.spin_count = 1;
  }
  constexpr u8 kind = BYTES == 1 ? BUS_KIND_R8 : BYTES == 2 ? BUS_KIND_R16 : BUS_KIND_R32;
  glue_bus_detail::ring_put(r.count, a, kind);
  glue_bus_detail::ring_put(r.count + 1, b, kind);
  r.count += 2;
  return true;
}

// The end of the run, which made reads when `ran`: a byte read ends the poll
// tracker's run.
template <u32 BYTES> [[gnu::always_inline]] inline void read_run_end(const read_run& r, bool ran) {
  bus_access_count = r.count;
  if (!ran) return;
  if constexpr (BYTES != 1) glue_track(&glue_spin, r.spin_addr, r.spin_count);
  else glue_track(&glue_poll, 0, 0);
}

// The count and the ring entry of one access.
[[gnu::always_inline]] inline void count(u32 a, u8 kind) {
  const u64 n = bus_access_count;
  bus_access_count = n + 1;
  glue_bus_detail::ring_put(n, a, kind);
}

// The charge of a quick instruction's accesses, all at the clock of its
// start, where the meter (as the handlers hold it) is `meter`: in a slice,
// outside a side call, the clock of the last charge is the clock; the chain
// notes its budget at the accesses, from which both follow (see
// m68k_chain_state). The handler notes it once its quick body has done the
// instruction.
[[gnu::always_inline]] inline void charged(i64 meter) { m68k_chain.charged = meter; }

// Bookkeeping of a read or a write of `bytes` bytes (a read's after its
// tracker step), but for the charge.
template <u32 BYTES> [[gnu::always_inline]] inline void read_books(u32 a) {
  count(a, BYTES == 1 ? BUS_KIND_R8 : BYTES == 2 ? BUS_KIND_R16 : BUS_KIND_R32);
}

template <u32 BYTES> [[gnu::always_inline]] inline void write_books(u32 a) {
  count(a, BYTES == 1 ? BUS_KIND_W8 : BYTES == 2 ? BUS_KIND_W16 : BUS_KIND_W32);
}

}  // namespace m68k_quick

inline u8 m68k_code_byte(u32 a) {
  a &= 0xFFFFFF;
  if (a > 0xFEFFFF) return work_ram[a & 0xFFFF];
  if (a >= 0x400000) return 0xFF;
  return rom_image[a];
}
// The bytes the decoder may read directly: the ROM image.
inline const u8* m68k_code_image() { return rom_image; }

// ---- The core's counters as the chain keeps them ----------------------------
//
// (see m68k_chain_state in core/m68k_interp_internal.h)
namespace m68k_core {

// The chain's count, insn_count, the clock, cycle_accum and the clock of the
// last charge from the chain's meter (see m68k_chain_state).
inline void sync(m68k_chain_state& c) {
  const u32 ran = M68K_METER_COUNT - static_cast<u32>(c.meter);
  c.meter += ran;
  c.left -= ran;
  insn_count = c.insn_end - static_cast<u64>(c.left);
  const u32 clock = c.clock_end - static_cast<u32>(c.meter >> 32);
  cycle_clock = clock;
  cycle_accum = clock + c.accum_offset;
  if (c.charging != 0) last_charged_clock = c.clock_end - static_cast<u32>(c.charged >> 32);
}

// The chain's counters from the accounting as it is, and what its next
// stretch may do. The budget runs to the first of: the cycle tick (the
// accumulator reaching tick_at), and in a slice the clock of the exact budget
// check, which no quick access may reach. Quick accesses also want no
// write-watch hook (it sees every write), no battery RAM window (it comes
// first in the map), no side call (its word and long reads clear the spin
// tracker, a case the quick tracker step leaves out) and the test seam off.
inline void rebase(m68k_chain_state& c) {
  c.insn_end = insn_count + static_cast<u64>(c.left);
  c.accum_offset = cycle_accum - cycle_clock;
  // Spent when below 0: one cycle short of the distance.
  i32 budget = static_cast<i32>(glue_deferred.tick_at - cycle_accum);
  bool quick = write_watch_hook == nullptr && (machine.bus.sram_enabled & machine.bus.sram_present) == 0 &&
               m68k_chain_quick_off == 0 && in_side_call != 1;
  const bool charging = glue_slice_charging();
  if (charging) {
    const i32 to_check = static_cast<i32>(glue_deferred.check_at - cycle_clock);
    if (to_check <= 0) quick = false;
    else if (to_check < budget) budget = to_check;
  }
  // No access of the stretch (at most M68K_QUICK_ACCESSES for each of its
  // left + 1 instructions) may be the one the bus watchdog stops at: the
  // quick accesses leave that test out.
  quick = quick && m68k_quick::watchdog_clear(M68K_QUICK_ACCESSES * static_cast<u32>(c.left + 1));
  // Spent below 0; at most what lets the chain run left instructions.
  i64 spend = budget > 0 ? budget - 1 : -1;
  const i64 most = static_cast<i64>(M68K_MIN_INSN_CYCLES) * c.left - 1;
  if (most < spend) spend = most;
  c.meter = static_cast<i64>(static_cast<u64>(spend) << 32) + M68K_METER_COUNT;
  c.clock_end = cycle_clock + static_cast<u32>(spend);
  c.charging = charging;
  c.charged = static_cast<i64>(static_cast<u64>(c.clock_end - last_charged_clock) << 32);
  c.quick_ram = quick ? WORK_RAM_MIRROR : 0xFFFFFFFFu;
  c.quick_rom = quick ? ROM_IMAGE_SIZE : 0;
}

// Whether the accumulator has reached the exact cycle tick.
inline bool tick_due() { return static_cast<i32>(cycle_accum - glue_deferred.tick_at) >= 0; }
// An instruction's cycles on the clock and the accumulator, after a sync;
// whether its tick is due.
inline bool charge(u32 n) {
  cycle_clock += n;
  cycle_accum += n;
  return tick_due();
}
// An instruction counted and charged as the core does it; whether its tick
// is due.
inline bool book(u32 n) {
  glue_book(n);
  return tick_due();
}
// The exact tick after an instruction of n cycles (SR settled first).
inline void tick_after(u32 n) { glue_cycle_tick_after(n); }
// The core settles SR through the interpreter before it hands the CPU away
// or reports the registers.
inline void attach() {
  glue_sr_settle_hook = m68k_interp_settle_flags;
  glue_fiber_abandon_hook = m68k_interp_abandon_runs;
}
// Exception `vector` of the instruction whose next PC the PC register holds
// (SR settled): the core's entry, which leaves the PC register at the
// handler.
inline void enter_exception(u32 vector) { glue_trap_enter(static_cast<u8>(vector)); }

}  // namespace m68k_core

// Big-endian loads and stores of host bytes.
namespace m68k_quick {

template <u32 BYTES> [[gnu::always_inline]] inline u32 load(const u8* p) {
  if constexpr (BYTES == 1) {
    return *p;
  } else if constexpr (BYTES == 2) {
    u16 w;
    std::memcpy(&w, p, sizeof w);
    return __builtin_bswap16(w);
  } else {
    u32 l;
    std::memcpy(&l, p, sizeof l);
    return __builtin_bswap32(l);
  }
}

template <u32 BYTES> [[gnu::always_inline]] inline void store(u8* p, u32 v) {
  if constexpr (BYTES == 1) {
    *p = static_cast<u8>(v);
  } else if constexpr (BYTES == 2) {
    const u16 w = __builtin_bswap16(static_cast<u16>(v));
    std::memcpy(p, &w, sizeof w);
  } else {
    const u32 l = __builtin_bswap32(v);
    std::memcpy(p, &l, sizeof l);
  }
}

}  // namespace m68k_quick
