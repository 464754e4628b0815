// Flattened views of the 68000, the Z80 and the VDP, taken while the machine
// is at rest, and the two JSON builders that print the Z80 and VDP views.
// The debug server's live inspection and its frame history share them.
#pragma once
#include "core/types.h"

struct json_buf;

struct cmd_m68k_snapshot {
  u32 d[8];
  u32 a[8];
  u32 usp;
  u32 pc;
  u16 sr;
  u8 c, v, z, n, x, s;
  u8 imask;
};

struct cmd_z80_snapshot {
  u8 a, f, b, c, d, e, h, l;  // f in the standard Z80 layout
  u8 a_, f_, b_, c_, d_, e_, h_, l_;
  u8 ixh, ixl, iyh, iyl, i, r;
  u16 sp, pc;
  u8 iff;
  u8 irq_pending;
  u8 ram[8192];
  u8 bus_requested;
  u8 reset_held;
  u16 bank;
};

struct cmd_vdp_snapshot {
  u32 plane_a, plane_b, window, sprite_table, hscroll;
  u32 access_addr;
  u16 access_code;
  u8 increment, display, vint, hint, h40, v30, shadow_hl, bg_color, hint_int;
  u8 plane_w_shift, plane_h_mask;
  u8 hscroll_mask, vscroll_mode, in_vblank, dma, dma_mode;
  u16 dma_len;
  u32 dma_src;
  u8 vram[65536];
  u16 cram[64];
  u16 vsram[64];  // 40 VSRAM words, then zeros
};

// Each clears its target and fills it from the live machine.
void cmd_snapshot_m68k(cmd_m68k_snapshot* out);
void cmd_snapshot_z80(cmd_z80_snapshot* out);
void cmd_snapshot_vdp(cmd_vdp_snapshot* out);
void cmd_snapshot_wram(u8* out65536);

// 1 when the comma-separated list (no blanks) holds token as a whole entry.
int cmd_list_has(const char* list, const char* token);

// Appends "z80":{...}, with the RAM as lower-case hex when with_ram is set.
void json_buf_z80(json_buf* buf, const cmd_z80_snapshot* z, int with_ram);
// Appends "vdp":{...}; the include list (null: none) selects vram, cram and
// vsram, always printed in that order.
void json_buf_vdp(json_buf* buf, const cmd_vdp_snapshot* v, const char* include);
