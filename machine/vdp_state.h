// The VDP's record, `vdp_state`: the member `vdp` of the machine record
// (machine/machine_state.h), stored byte for byte with it in save states and
// in the rollback section "machine", so its size and every offset below are
// part of those file formats and are pinned here. The callbacks and their
// contexts are host values: stored as they are, ignored and bound again on
// every load.
#pragma once

#include <cstddef>

#include "base/types.h"
#include "machine/vdp.h"  // vdp_dma_read_fn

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
