// The record layouts of the emulated console. `machine_state` is stored byte
// for byte in save states and in the rollback section "machine", so every
// size and offset below is part of those file formats and is pinned here.
// Pointer fields are host values: stored as they are, ignored and bound
// again on every load.
#pragma once

#include "base/types.h"
#include "machine/z80.h"

// ---- VDP ------------------------------------------------------------------

using vdp_dma_read_fn = u16 (*)(void* ctx, u32 address);
using vdp_cram_write_fn = void (*)(void* ctx, u32 index, u16 value);

struct vdp_state {
  u8 vram[65536];
  u16 cram[64];
  u16 vsram[40];
  u8 regs[24];
  u8 ctrl_pending;
  u8 access_code;
  u16 access_addr;
  // 1 while the field shown is the odd one: changes at the first line of
  // every interlaced frame, and status bit 4 shows it in interlace.
  u8 odd_field;
  u8 in_vblank;
  u8 hblank_toggle;
  u8 dma_busy;
  u8 sprite_overflow;
  u8 sprite_collision;
  u8 vint_pending;
  u8 reserved0;
  u16 hint_counter;
  u16 line;
  u8 fill_pending;
  // The three words that entered the write FIFO before the latest (words
  // written to the data port and words of 68000-to-VDP DMA), newest first,
  // each little-endian: with the latest, the chip's four-word write FIFO,
  // whose oldest word a CRAM or VSRAM fill repeats. Zero after a reset and
  // in states stored before it was kept.
  u8 fifo_words[6];
  u8 reserved1;
  vdp_dma_read_fn dma_read;
  void* dma_read_ctx;
  vdp_cram_write_fn cram_write;
  void* cram_write_ctx;
};
static_assert(sizeof(vdp_state) == 65824);
static_assert(offsetof(vdp_state, cram) == 65536);
static_assert(offsetof(vdp_state, vsram) == 65664);
static_assert(offsetof(vdp_state, regs) == 65744);
static_assert(offsetof(vdp_state, ctrl_pending) == 65768);
static_assert(offsetof(vdp_state, access_code) == 65769);
static_assert(offsetof(vdp_state, access_addr) == 65770);
static_assert(offsetof(vdp_state, odd_field) == 65772);
static_assert(offsetof(vdp_state, in_vblank) == 65773);
static_assert(offsetof(vdp_state, hblank_toggle) == 65774);
static_assert(offsetof(vdp_state, dma_busy) == 65775);
static_assert(offsetof(vdp_state, sprite_overflow) == 65776);
static_assert(offsetof(vdp_state, sprite_collision) == 65777);
static_assert(offsetof(vdp_state, vint_pending) == 65778);
static_assert(offsetof(vdp_state, hint_counter) == 65780);
static_assert(offsetof(vdp_state, line) == 65782);
static_assert(offsetof(vdp_state, fill_pending) == 65784);
static_assert(offsetof(vdp_state, fifo_words) == 65785);
static_assert(offsetof(vdp_state, dma_read) == 65792);
static_assert(offsetof(vdp_state, dma_read_ctx) == 65800);
static_assert(offsetof(vdp_state, cram_write) == 65808);
static_assert(offsetof(vdp_state, cram_write_ctx) == 65816);

// ---- Bus (68000 and Z80 memory maps, I/O, YM2612 timer, battery RAM) ------

struct bus_state {
  vdp_state* vdp;
  u8 z80_ram[8192];
  u32 z80_bank;  // 9 significant bits
  u32 reserved;
  u8 z80_busreq;
  u8 z80_reset_off;
  u8 z80_reset_pending;
  u8 ym_addr_latch[2];
  u8 ym_timer_b_value;
  u8 ym_timer_ctrl;
  u8 ym_status;
  u8 ym_timer_b_running;
  u8 reserved1[7];
  u64 ym_timer_b_next;
  u64 ym_timer_b_period;
  u16 pad_buttons[2];
  u8 pad_six_button[2];
  u8 pad_th_count[2];
  u8 pad_th_level[2];
  u8 io_data[3];
  u8 io_ctrl[3];
  u8 io_version;
  u8 sram[16384];
  u8 reserved2[3];
  u32 sram_start;
  u32 sram_end;
  u32 sram_size;
  u8 sram_present;
  u8 sram_enabled;
  u8 reserved3[6];
};
static_assert(sizeof(bus_state) == 24664);
static_assert(offsetof(bus_state, z80_ram) == 8);
static_assert(offsetof(bus_state, z80_bank) == 8200);
static_assert(offsetof(bus_state, reserved) == 8204);
static_assert(offsetof(bus_state, z80_busreq) == 8208);
static_assert(offsetof(bus_state, z80_reset_off) == 8209);
static_assert(offsetof(bus_state, z80_reset_pending) == 8210);
static_assert(offsetof(bus_state, ym_addr_latch) == 8211);
static_assert(offsetof(bus_state, ym_timer_b_value) == 8213);
static_assert(offsetof(bus_state, ym_timer_ctrl) == 8214);
static_assert(offsetof(bus_state, ym_status) == 8215);
static_assert(offsetof(bus_state, ym_timer_b_running) == 8216);
static_assert(offsetof(bus_state, ym_timer_b_next) == 8224);
static_assert(offsetof(bus_state, ym_timer_b_period) == 8232);
static_assert(offsetof(bus_state, pad_buttons) == 8240);
static_assert(offsetof(bus_state, pad_six_button) == 8244);
static_assert(offsetof(bus_state, pad_th_count) == 8246);
static_assert(offsetof(bus_state, pad_th_level) == 8248);
static_assert(offsetof(bus_state, io_data) == 8250);
static_assert(offsetof(bus_state, io_ctrl) == 8253);
static_assert(offsetof(bus_state, io_version) == 8256);
static_assert(offsetof(bus_state, sram) == 8257);
static_assert(offsetof(bus_state, sram_start) == 24644);
static_assert(offsetof(bus_state, sram_end) == 24648);
static_assert(offsetof(bus_state, sram_size) == 24652);
static_assert(offsetof(bus_state, sram_present) == 24656);
static_assert(offsetof(bus_state, sram_enabled) == 24657);

// ---- Z80 ------------------------------------------------------------------

// `z80_state` is the core's own record, in machine/z80.h.

// ---- The whole console ----------------------------------------------------

struct machine_state {
  vdp_state vdp;
  bus_state bus;
  z80_state z80;
  u32 z80_cycle_carry;
  u32 master_clock_total;
};
static_assert(sizeof(machine_state) == 90576);
static_assert(offsetof(machine_state, bus) == 65824);
static_assert(offsetof(machine_state, bus) + offsetof(bus_state, z80_ram) == 65832);
static_assert(offsetof(machine_state, bus) + offsetof(bus_state, sram) == 74081);
static_assert(offsetof(machine_state, bus) + offsetof(bus_state, sram_start) == 90468);
static_assert(offsetof(machine_state, z80) == 90488);
static_assert(offsetof(machine_state, z80) + offsetof(z80_state, tstates) == 90528);
static_assert(offsetof(machine_state, z80) + offsetof(z80_state, flags) == 90559);
static_assert(offsetof(machine_state, z80_cycle_carry) == 90568);
static_assert(offsetof(machine_state, master_clock_total) == 90572);

// The one static instance of the console.
extern machine_state machine;
