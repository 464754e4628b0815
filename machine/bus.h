// The console's address decoding for both CPUs: the 68000 memory map (ROM,
// work RAM, Z80 space, I/O ports, Z80 bus lines, battery RAM window, VDP and
// PSG ports), the Z80 memory map with its bank window onto 68000 space, the
// controller ports with the three- and six-button protocol, and the small
// YM2612 status model with Timer B that answers status reads of both CPUs.
//
// Sound-chip writes are not applied here: they are stamped in master clocks
// and appended to the chip-write queue (sound/audio_queue.h).
#pragma once

#include <cstring>

#include "base/types.h"
#include "machine/bus_state.h"

struct z80_region;  // machine/z80.h

constexpr u32 WORK_RAM_SIZE = 0x10000;  // $FF0000-$FFFFFF
// Work RAM answers anywhere from here to $FFFFFF, the address taken modulo
// 64 KiB: the console decodes only the top three address bits for it.
constexpr u32 WORK_RAM_MIRROR = 0xE00000;
constexpr u32 ROM_IMAGE_SIZE = 0x400000;  // mapped from 68000 address 0
constexpr u32 BUS_SRAM_MAX = 16384;
constexpr u32 BUS_MASTER_CLOCKS_PER_FRAME = 896040;
constexpr u32 YM_TIMER_B_TICK = 16128;  // master clocks per Timer B count

// Work RAM, byte i holding 68000 address $FF0000 + i and its mirrors
// $E00000 + i, $E10000 + i, ... (words are big-endian),
// and the ROM image, byte i holding 68000 address i. Both live outside the
// machine record; start-up fills the ROM image, the rest stays zero.
extern u8 work_ram[WORK_RAM_SIZE];
extern u8 rom_image[ROM_IMAGE_SIZE];

void bus_init(bus_state* bus, vdp_state* vdp);

// 68000 side. Every address is reduced to 24 bits first.
u16 bus_read16_slow(bus_state* bus, u32 a);
// Read hook of test harnesses, on the decoder's path only (work RAM and ROM
// answer inline without it): sees each word read there with its address and
// value and returns what the read answers. Null in the runner.
extern u16 (*bus_read_hook)(u32 address, u16 value);
u16 bus_peek16(bus_state* bus, u32 address);
u8 bus_peek8(bus_state* bus, u32 address);
// The words bus_read16 answers from plain memory, for 68000-to-VDP DMA to
// take in runs: for the even address `address`, host bytes holding the
// big-endian words bus_read16 returns from there on in work RAM (up to the
// end of its 64 KiB, which a mirror's next address wraps to) or in the ROM
// image, and how many (at most `max_words`), short of an enabled battery
// RAM window; 0 for an odd address and for anything the decoder answers.
u32 bus_dma_span(const bus_state* bus, u32 address, u32 max_words, const u8** bytes);
void bus_write16_slow(bus_state* bus, u32 a, u16 value);
void bus_write8_slow(bus_state* bus, u32 a, u8 value);

// Z80 side: memory, and I/O ports seen through the same map (B * 256 + port).
// The Z80 sees its 8 KiB of RAM twice, at $0000-$3FFF.
constexpr u32 BUS_Z80_RAM_MASK = 0x1FFF;
constexpr u32 BUS_Z80_RAM_END = 0x4000;
// Z80 RAM as the Z80's slice loop reads and writes it in place.
z80_region bus_z80_region(bus_state* bus);
u8 bus_z80_read(bus_state* bus, u16 address);
void bus_z80_write(bus_state* bus, u16 address, u8 value);

// I/O registers at $A10000-$A1001F and the controller data ports (0 or 1).
u8 bus_io_read(bus_state* bus, u32 address);
u8 bus_pad_read(bus_state* bus, u32 port);

// Battery RAM window. It answers only while a window is set and the game has
// enabled it through bit 0 of $A130F0/$A130F1.
void bus_sram_set_window(bus_state* bus, u32 start, u32 end);
void bus_sram_window_from_header(bus_state* bus);
u8* bus_sram_data(bus_state* bus);
u32 bus_sram_size(const bus_state* bus);

// YM2612 Timer B model, on absolute master-clock time.
void bus_ym_timer_catch_up(bus_state* bus, u64 now);
void bus_ym_timer_write(bus_state* bus, u32 port, u8 value, u64 now);

// The two clocks of the bus, in master clocks.
u32 bus_m68k_time();      // 68000 time within the frame
u32 bus_z80_time();       // Z80 time within the frame
u64 bus_m68k_abs_time();  // absolute 68000 time
u64 bus_z80_abs_time();   // absolute Z80 time

// Work-RAM pages (256 bytes each) that hold decoded 68000 code, and who to
// tell when a write starts in one: the interpreter's decode cache marks the
// pages of what it decodes (and the page before, for writes that run over
// into a page) and drops what the write may change. Every write to work RAM
// through the bus calls bus_note_ram_write first.
constexpr u32 BUS_RAM_PAGE_SHIFT = 8;
extern u8 bus_code_pages[WORK_RAM_SIZE >> BUS_RAM_PAGE_SHIFT];
extern void (*bus_code_written)(u32 offset, u32 bytes);
[[gnu::always_inline]] inline void bus_note_ram_write(u32 a, u32 bytes) {
  if (bus_code_pages[(a & 0xFFFF) >> BUS_RAM_PAGE_SHIFT]) [[unlikely]]
    bus_code_written(a & 0xFFFF, bytes);
}
// The same for work RAM written other than through the bus: `bytes` bytes
// from work-RAM offset `offset`, wrapping at the end.
void bus_note_ram_range(u32 offset, u32 bytes);

// ---- Fast paths -------------------------------------------------------------
// Work RAM and ROM answer inline; everything else (including any address
// inside an enabled battery RAM window, which comes first in the decode
// order) goes to the full decoder.

inline bool bus_sram_may_hit(const bus_state* bus, u32 a) {
  return (bus->sram_enabled & bus->sram_present) != 0 && a - bus->sram_start <= bus->sram_end - bus->sram_start;
}

// A big-endian word of host memory.
inline u16 bus_load_be16(const u8* p) {
  u16 w;
  std::memcpy(&w, p, sizeof w);
  return __builtin_bswap16(w);
}

// Whether the 24-bit address a lies in work RAM or one of its mirrors.
inline bool bus_is_work_ram(u32 a) { return a >= WORK_RAM_MIRROR; }

[[gnu::always_inline]] inline u16 bus_read16(bus_state* bus, u32 address) {
  const u32 a = address & 0xFFFFFF;
  if (!bus_sram_may_hit(bus, a)) [[likely]] {
    if (bus_is_work_ram(a)) {
      // The word at the last byte of work RAM wraps to its first.
      if ((a & 0xFFFF) != 0xFFFF) [[likely]]
        return bus_load_be16(&work_ram[a & 0xFFFF]);
      return u16((work_ram[0xFFFF] << 8) | work_ram[0]);
    }
    if (a < ROM_IMAGE_SIZE - 1) return bus_load_be16(&rom_image[a]);
  }
  return bus_read16_slow(bus, a);
}

[[gnu::always_inline]] inline void bus_write16(bus_state* bus, u32 address, u16 value) {
  const u32 a = address & 0xFFFFFF;
  if (bus_is_work_ram(a)) {
    bus_note_ram_write(a, 2);
    work_ram[a & 0xFFFF] = u8(value >> 8);
    work_ram[(a + 1) & 0xFFFF] = u8(value);
    return;
  }
  bus_write16_slow(bus, a, value);
}

// A long access: the two word accesses, at a and a + 2, in that order. Inside
// work RAM or a mirror, short of its last three bytes (where the second word
// wraps), with no battery RAM window enabled (read) or no decoded code on
// the pages touched (write), that is one load or store.
inline bool bus_long_in_ram(u32 a) { return bus_is_work_ram(a) && (a & 0xFFFF) <= 0xFFFC; }
// True when the long read at the 24-bit address a is that one load.
inline bool bus_read32_is_ram(const bus_state* bus, u32 a) {
  return bus_long_in_ram(a) && (bus->sram_enabled & bus->sram_present) == 0;
}
// The long read of work RAM at the 24-bit address a (bus_read32_is_ram).
inline u32 bus_load_ram32(u32 a) {
  u32 l;
  std::memcpy(&l, &work_ram[a & 0xFFFF], sizeof l);
  return __builtin_bswap32(l);
}

[[gnu::always_inline]] inline u32 bus_read32(bus_state* bus, u32 address) {
  const u32 a = address & 0xFFFFFF;
  if (bus_read32_is_ram(bus, a)) [[likely]]
    return bus_load_ram32(a);
  const u32 hi = bus_read16(bus, a);
  return (hi << 16) | bus_read16(bus, a + 2);
}

[[gnu::always_inline]] inline void bus_write32(bus_state* bus, u32 address, u32 value) {
  const u32 a = address & 0xFFFFFF;
  if (bus_long_in_ram(a)) [[likely]] {
    const u32 o = a & 0xFFFF;
    if ((bus_code_pages[o >> BUS_RAM_PAGE_SHIFT] | bus_code_pages[(o + 2) >> BUS_RAM_PAGE_SHIFT]) == 0) [[likely]] {
      const u32 l = __builtin_bswap32(value);
      std::memcpy(&work_ram[o], &l, sizeof l);
      return;
    }
  }
  bus_write16(bus, a, u16(value >> 16));
  bus_write16(bus, a + 2, u16(value));
}

[[gnu::always_inline]] inline void bus_write8(bus_state* bus, u32 address, u8 value) {
  const u32 a = address & 0xFFFFFF;
  if (bus_is_work_ram(a)) {
    bus_note_ram_write(a, 1);
    work_ram[a & 0xFFFF] = value;
    return;
  }
  bus_write8_slow(bus, a, value);
}
