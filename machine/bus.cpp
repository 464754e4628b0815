// Address decoding of the 68000 and Z80 maps, the controller ports, the
// battery RAM window and the YM2612 Timer B status model.
#include "machine/bus.h"

#include <cstring>

#include "core/glue_state.h"
#include "machine/machine.h"
#include "machine/machine_state.h"
#include "machine/pad.h"
#include "machine/vdp.h"
#include "machine/z80.h"
#include "sound/audio_queue.h"

u8 work_ram[WORK_RAM_SIZE];
// Aligned no further than its type: a 2 MiB alignment (for large pages) puts
// it in a writable segment of its own, and valgrind then reads none of the
// program's symbols, so that profiles name every function "???".
u8 rom_image[ROM_IMAGE_SIZE];

u8 bus_code_pages[WORK_RAM_SIZE >> BUS_RAM_PAGE_SHIFT];
void (*bus_code_written)(u32 offset, u32 bytes) = nullptr;

void bus_note_ram_range(u32 offset, u32 bytes) {
  if (bytes == 0) return;
  const u32 first = (offset & 0xFFFF) >> BUS_RAM_PAGE_SHIFT;
  const u32 pages = bytes >= WORK_RAM_SIZE ? WORK_RAM_SIZE >> BUS_RAM_PAGE_SHIFT
                                           : (((offset & 0xFF) + bytes - 1) >> BUS_RAM_PAGE_SHIFT) + 1;
  for (u32 i = 0; i < pages; ++i) {
    if (bus_code_pages[(first + i) & 0xFF]) {
      bus_code_written(offset & 0xFFFF, bytes);
      return;
    }
  }
}

namespace {

constexpr u8 YM_STATUS_TIMER_A = 0x01;
constexpr u8 YM_STATUS_TIMER_B = 0x02;
constexpr u32 WRITER_PC_68000 = 0xFFFF;

// Z80 RAM as seen from the 68000: $A00000-$A0FFFF with the low 16 bits below
// $2000.
inline bool in_z80_ram(u32 a) { return (a & 0xFF0000) == 0xA00000 && (a & 0xFFFF) < 0x2000; }

// The window test against the record as it is. A record loaded from a file
// may hold a window larger than the array, or one whose end lies below its
// start (which the fast test's wrap-around would take for a hit); such bytes
// are not answered.
inline bool sram_hit(const bus_state* bus, u32 a, u32* off) {
  if (!bus_sram_may_hit(bus, a) || a > bus->sram_end) return false;
  const u32 o = a - bus->sram_start;
  if (o >= BUS_SRAM_MAX) return false;
  *off = o;
  return true;
}

// The byte after `off` inside the window; the last byte pairs with the first.
inline u32 sram_next(const bus_state* bus, u32 off) {
  const u32 n = off + 1;
  return (n < bus->sram_size && n < BUS_SRAM_MAX) ? n : 0;
}

void push_sound(u32 mc, u8 kind, u8 value, u32 writer_pc) {
  audio_write_pc = writer_pc;
  audio_queue_push(mc, kind, value);
}

// The 68000 side's YM2612 port write: the timer model first, then the queue.
void ym_write_m68k(bus_state* bus, u32 port, u8 value) {
  bus_ym_timer_write(bus, port, value, bus_m68k_abs_time());
  push_sound(bus_m68k_time(), u8(port), value, WRITER_PC_68000);
}

void pad_write(bus_state* bus, u32 p, u8 b) {
  const u8 th = b & 0x40;
  if (bus->pad_six_button[p] == 1 && bus->pad_th_level[p] != 0 && th == 0 && bus->pad_th_count[p] < 255)
    bus->pad_th_count[p] += 1;
  bus->pad_th_level[p] = th;
  bus->io_data[p] = b;
}

void io_write(bus_state* bus, u32 a, u8 b) {
  switch (a & 0x1E) {
    case 0x02: pad_write(bus, 0, b); break;
    case 0x04: pad_write(bus, 1, b); break;
    case 0x06: bus->io_data[2] = b; break;
    case 0x08: bus->io_ctrl[0] = b; break;
    case 0x0A: bus->io_ctrl[1] = b; break;
    case 0x0C: bus->io_ctrl[2] = b; break;
    default: break;  // version register and the unused offsets
  }
}

template <bool Peek> u16 read16(bus_state* bus, u32 a) {
  a &= 0xFFFFFF;
  u32 off;
  if (sram_hit(bus, a, &off)) return u16((bus->sram[off] << 8) | bus->sram[sram_next(bus, off)]);
  if (a < ROM_IMAGE_SIZE) {
    // The byte after the image's last byte is open bus.
    const u8 lo = a + 1 < ROM_IMAGE_SIZE ? rom_image[a + 1] : 0xFF;
    return u16((rom_image[a] << 8) | lo);
  }
  if (bus_is_work_ram(a)) return u16((work_ram[a & 0xFFFF] << 8) | work_ram[(a + 1) & 0xFFFF]);
  if (a >= 0xC00000 && a <= 0xC0000F) {
    vdp_state* vdp = bus->vdp;
    if (vdp == nullptr) return 0xFFFF;
    if (a <= 0xC00003) return Peek ? vdp_data_peek(vdp) : vdp_data_read(vdp);
    if (a <= 0xC00007) return Peek ? vdp_status_peek(vdp) : vdp_status_read(vdp);
    return vdp_hv_counter(vdp, machine_m68k_line_clock());
  }
  if (a < 0xA00000) return 0xFFFF;
  if (a <= 0xA0FFFF) {
    const u32 low = a & 0xFFFF;
    if (low < 0x2000) return u16((bus->z80_ram[a & 0x1FFF] << 8) | bus->z80_ram[(a + 1) & 0x1FFF]);
    if (low < 0x6000) {
      if (!Peek) bus_ym_timer_catch_up(bus, bus_m68k_abs_time());
      return u16(bus->ym_status * 0x0101);
    }
    return 0xFFFF;
  }
  if (a >= 0xA10000 && a <= 0xA1001F) return bus_io_read(bus, a);
  if (a == 0xA11100) return bus->z80_busreq ? 0x0000 : 0x0100;
  if (a == 0xA11200) return bus->z80_reset_off == 1 ? 0x0100 : 0x0000;
  return 0xFFFF;
}

}  // namespace

// ---- Clocks -------------------------------------------------------------------

u32 bus_m68k_time() { return cycle_clock * 7u + u32(clock_bias); }
u32 bus_z80_time() { return machine_line_start + machine_z80_offset; }
u64 bus_m68k_abs_time() { return u64(machine_frame) * BUS_MASTER_CLOCKS_PER_FRAME + bus_m68k_time(); }
u64 bus_z80_abs_time() { return u64(machine_frame) * BUS_MASTER_CLOCKS_PER_FRAME + bus_z80_time(); }

// ---- Set-up -----------------------------------------------------------------

void bus_init(bus_state* bus, vdp_state* vdp) {
  std::memset(bus, 0, sizeof(*bus));
  bus->vdp = vdp;
  bus->io_version = 0x80;
}

// ---- 68000 side -------------------------------------------------------------

u16 (*bus_read_hook)(u32 address, u16 value) = nullptr;

u16 bus_read16_slow(bus_state* bus, u32 a) {
  const u16 v = read16<false>(bus, a);
  if (bus_read_hook) [[unlikely]]
    return bus_read_hook(a & 0xFFFFFF, v);
  return v;
}

u16 bus_peek16(bus_state* bus, u32 address) { return read16<true>(bus, address); }

u8 bus_peek8(bus_state* bus, u32 address) {
  const u32 a = address & 0xFFFFFF;
  if (in_z80_ram(a)) return bus->z80_ram[a & 0x1FFF];
  u32 off;
  if (sram_hit(bus, a, &off)) return bus->sram[off];
  const u16 w = bus_peek16(bus, a & ~1u);
  return (a & 1) ? u8(w) : u8(w >> 8);
}

u32 bus_dma_span(const bus_state* bus, u32 address, u32 max_words, const u8** bytes) {
  const u32 a = address & 0xFFFFFF;
  if (a & 1) return 0;
  u32 end;  // one past the last byte bus_read16 takes from the same memory
  if (bus_is_work_ram(a)) {
    *bytes = &work_ram[a & 0xFFFF];
    end = (a | 0xFFFF) + 1;
  } else if (a < ROM_IMAGE_SIZE) {
    *bytes = &rom_image[a];
    end = ROM_IMAGE_SIZE;
  } else {
    return 0;
  }
  // Words whose address the window's test takes go to the decoder, as
  // bus_read16 sends them. The test takes the addresses from the window's
  // start on that are not past its end, and, for a window loaded with its
  // end below its start, those up to its end too: a run from an address
  // the test does not take stops short of the start (an even address: the
  // window is set from one).
  if ((bus->sram_enabled & bus->sram_present) != 0) {
    if (bus_sram_may_hit(bus, a)) return 0;
    if (bus->sram_start > a && bus->sram_start < end) end = bus->sram_start;
  }
  const u32 words = (end - a) >> 1;
  return words < max_words ? words : max_words;
}

void bus_write16_slow(bus_state* bus, u32 a, u16 v) {
  a &= 0xFFFFFF;
  const u8 hi = u8(v >> 8);
  const u8 lo = u8(v);
  if (bus_is_work_ram(a)) {
    bus_note_ram_write(a, 2);
    work_ram[a & 0xFFFF] = hi;
    work_ram[(a + 1) & 0xFFFF] = lo;
    return;
  }
  u32 off;
  if (sram_hit(bus, a, &off)) {
    bus->sram[off] = hi;
    bus->sram[sram_next(bus, off)] = lo;
    return;
  }
  if (a == 0xA130F0) {
    bus->sram_enabled = v & 1;
    return;
  }
  if (a < ROM_IMAGE_SIZE) return;
  if (a >= 0xC00000 && a <= 0xC0000F) {
    vdp_state* vdp = bus->vdp;
    if (vdp == nullptr) return;
    if (a <= 0xC00003) vdp_data_write(vdp, v);
    else if (a <= 0xC00007) vdp_control_write(vdp, v);
    const u32 n = vdp_take_dma_cycles();
    if (n != 0) glue_add_unscaled_cycles(n);
    return;
  }
  if (a >= 0xC00010 && a <= 0xC00017) {
    push_sound(bus_m68k_time(), AUDIO_WRITE_PSG, lo, WRITER_PC_68000);
    return;
  }
  if (a >= 0xC00018 || a < 0xA00000) return;  // $C00018-$FEFFFF, $400000-$9FFFFF
  if (a <= 0xA0FFFF) {
    if ((a & 0xFFFF) < 0x2000) bus->z80_ram[a & 0x1FFF] = hi;  // the Z80 side is 8 bits wide: the high byte only
    else if (a >= 0xA04000 && a <= 0xA04003) ym_write_m68k(bus, a & 3, lo);
    return;
  }
  if (a >= 0xA10000 && a <= 0xA1001F) {
    io_write(bus, a, lo);
    return;
  }
  if (a == 0xA11100) {
    bus->z80_busreq = hi & 1;
    return;
  }
  if (a == 0xA11200) {
    const u8 released = hi & 1;
    if (bus->z80_reset_off == 1 && released == 0) bus->z80_reset_pending = 1;
    bus->z80_reset_off = released;
    return;
  }
}

void bus_write8_slow(bus_state* bus, u32 a, u8 b) {
  a &= 0xFFFFFF;
  if (bus_is_work_ram(a)) {
    bus_note_ram_write(a, 1);
    work_ram[a & 0xFFFF] = b;
    return;
  }
  if (a >= 0xA00000 && a <= 0xA0FFFF) {
    if ((a & 0xFFFF) < 0x2000) bus->z80_ram[a & 0x1FFF] = b;
    else if (a >= 0xA04000 && a <= 0xA04003) ym_write_m68k(bus, a & 3, b);
    return;
  }
  if (a == 0xC00011) {
    push_sound(bus_m68k_time(), AUDIO_WRITE_PSG, b, WRITER_PC_68000);
    return;
  }
  u32 off;
  if (sram_hit(bus, a, &off)) {
    bus->sram[off] = b;
    return;
  }
  if (a == 0xA130F0 || a == 0xA130F1) {
    bus->sram_enabled = b & 1;
    return;
  }
  bus_write16(bus, a & ~1u, u16(b * 0x0101));
}

// ---- I/O ports ----------------------------------------------------------------

// A data-port read shows the buttons active low, bit 6 echoing TH: with TH
// high Up, Down, Left, Right, B, C in bits 0-5 (after three TH edges on a
// six-button pad Z, Y, X, Mode in bits 0-3 instead); with TH low Up and Down
// in bits 0-1, 2-3 reading 0, A and Start in bits 4-5 (after three edges
// bits 0-3 read 0, after four 1).
u8 bus_pad_read(bus_state* bus, u32 port) {
  if (port > 1) return 0xFF;
  const pad_word pressed = bus->pad_buttons[port];
  const auto released = [pressed](u16 button, u8 bit) { return u8((pressed & button) != 0 ? 0 : bit); };
  const bool th_high = (bus->io_data[port] & 0x40) != 0;
  const u32 n = bus->pad_th_count[port];
  const bool six = bus->pad_six_button[port] == 1;
  if (th_high) {
    const u8 b_c = u8(released(PAD_B, 0x10) | released(PAD_C, 0x20));
    if (six && n >= 3)
      return u8(0x40 | released(PAD_Z, 0x01) | released(PAD_Y, 0x02) | released(PAD_X, 0x04) |
                released(PAD_MODE, 0x08) | b_c);
    return u8(0x40 | released(PAD_UP, 0x01) | released(PAD_DOWN, 0x02) | released(PAD_LEFT, 0x04) |
              released(PAD_RIGHT, 0x08) | b_c);
  }
  const u8 a_start = u8(released(PAD_A, 0x10) | released(PAD_START, 0x20));
  if (six && n == 3) return a_start;
  if (six && n >= 4) return u8(a_start | 0x0F);
  return u8(released(PAD_UP, 0x01) | released(PAD_DOWN, 0x02) | a_start);
}

u8 bus_io_read(bus_state* bus, u32 address) {
  switch (address & 0x1E) {
    case 0x00: return bus->io_version;
    case 0x02: return bus_pad_read(bus, 0);
    case 0x04: return bus_pad_read(bus, 1);
    case 0x06: return 0xFF;  // port 3 has no device
    case 0x08: return bus->io_ctrl[0];
    case 0x0A: return bus->io_ctrl[1];
    case 0x0C: return bus->io_ctrl[2];
    default: return 0;
  }
}

// ---- Z80 side -------------------------------------------------------------------

namespace {
inline u32 z80_bank_address(const bus_state* bus, u16 z) {
  return ((u32(z) - 0x8000) + bus->z80_bank * 0x8000u) & 0xFFFFFF;
}
}  // namespace

z80_region bus_z80_region(bus_state* bus) { return {bus->z80_ram, BUS_Z80_RAM_MASK, BUS_Z80_RAM_END}; }

u8 bus_z80_read(bus_state* bus, u16 z) {
  if (z < BUS_Z80_RAM_END) return bus->z80_ram[z & BUS_Z80_RAM_MASK];
  if (z < 0x6000) {
    bus_ym_timer_catch_up(bus, bus_z80_abs_time());
    return bus->ym_status;
  }
  if (z < 0x8000) return 0xFF;
  const u32 a = z80_bank_address(bus, z);
  if (in_z80_ram(a)) return bus->z80_ram[a & 0x1FFF];
  u32 off;
  if (sram_hit(bus, a, &off)) return bus->sram[off];
  const u16 w = bus_read16(bus, a & ~1u);
  return (a & 1) ? u8(w) : u8(w >> 8);
}

void bus_z80_write(bus_state* bus, u16 z, u8 b) {
  if (z < BUS_Z80_RAM_END) {
    bus->z80_ram[z & BUS_Z80_RAM_MASK] = b;
    return;
  }
  if (z < 0x6000) {
    const u32 port = z & 3;
    bus_ym_timer_write(bus, port, b, bus_z80_abs_time());
    push_sound(bus_z80_time(), u8(port), b, machine.z80.pc);
    return;
  }
  if (z < 0x6100) {
    // Bank register: one bit per write, shifted in from bit 8 downwards.
    bus->z80_bank = ((u32(b) << 8) | (bus->z80_bank >> 1)) & 0x1FF;
    return;
  }
  if (z == 0x7F11) {
    push_sound(bus_z80_time(), AUDIO_WRITE_PSG, b, machine.z80.pc);
    return;
  }
  if (z < 0x8000) return;
  bus_write8(bus, z80_bank_address(bus, z), b);
}

// ---- Battery RAM window ---------------------------------------------------------

namespace {
void set_window(bus_state* bus, u32 start, u32 end) {
  start &= ~1u;
  if (end <= start || end - start + 1 > BUS_SRAM_MAX) return;
  bus->sram_start = start;
  bus->sram_end = end;
  bus->sram_size = end - start + 1;
  bus->sram_present = 1;
}

u32 rom_be32(u32 at) {
  return (u32(rom_image[at]) << 24) | (u32(rom_image[at + 1]) << 16) | (u32(rom_image[at + 2]) << 8) |
         u32(rom_image[at + 3]);
}
}  // namespace

void bus_sram_set_window(bus_state* bus, u32 start, u32 end) {
  if (bus->sram_present == 1 || start == 0) return;
  set_window(bus, start, end);
}

void bus_sram_window_from_header(bus_state* bus) {
  if (rom_image[0x1B0] != 'R' || rom_image[0x1B1] != 'A') return;
  set_window(bus, rom_be32(0x1B4), rom_be32(0x1B8));
}

u8* bus_sram_data(bus_state* bus) { return bus->sram; }

u32 bus_sram_size(const bus_state* bus) {
  if (bus->sram_present == 0) return 0;
  return bus->sram_size <= BUS_SRAM_MAX ? bus->sram_size : BUS_SRAM_MAX;
}

// ---- YM2612 Timer B ---------------------------------------------------------------

void bus_ym_timer_catch_up(bus_state* bus, u64 now) {
  const u64 period = bus->ym_timer_b_period;
  if (bus->ym_timer_b_running != 1 || period == 0 || now < bus->ym_timer_b_next) return;
  if (bus->ym_timer_ctrl & 0x08) bus->ym_status |= YM_STATUS_TIMER_B;
  // Every overflow missed since the last access raises the flag once; the
  // next one is the first point of the grid after now.
  bus->ym_timer_b_next += ((now - bus->ym_timer_b_next) / period + 1) * period;
}

void bus_ym_timer_write(bus_state* bus, u32 port, u8 v, u64 now) {
  port &= 3;
  bus_ym_timer_catch_up(bus, now);
  if ((port & 1) == 0) {
    bus->ym_addr_latch[port >> 1] = v;
    return;
  }
  if (port == 3) return;  // part II registers hold no timers
  switch (bus->ym_addr_latch[0]) {
    case 0x26:
      // A running count is not rescheduled: the new period applies after the
      // overflow already due.
      bus->ym_timer_b_value = v;
      bus->ym_timer_b_period = u64(256 - v) * YM_TIMER_B_TICK;
      break;
    case 0x27:
      if (v & 0x10) bus->ym_status &= u8(~YM_STATUS_TIMER_A);
      if (v & 0x20) bus->ym_status &= u8(~YM_STATUS_TIMER_B);
      bus->ym_timer_ctrl = v;
      if (v & 0x02) {
        if (bus->ym_timer_b_period == 0) bus->ym_timer_b_period = u64(256 - bus->ym_timer_b_value) * YM_TIMER_B_TICK;
        bus->ym_timer_b_running = 1;
        bus->ym_timer_b_next = now + bus->ym_timer_b_period;
      } else {
        bus->ym_timer_b_running = 0;
      }
      break;
    default: break;
  }
}
