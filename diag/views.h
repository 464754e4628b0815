// Flattened views of the 68000, the Z80 and the VDP for the debug command
// server, their JSON builders, and the inspection commands that read (and,
// for write_memory and read_joypad_port, poke) the live machine.
//
// The views are taken between emulated frames, while the machine is at rest.
// Reads go through the side-effect-free peeks; writes through the pokes, so
// nothing here is counted, yields or reaches the write-watch hook.
#pragma once

#include "base/types.h"

struct cmd_json_doc;
struct json_buf;

struct cmd_m68k_snapshot {
  u32 d[8];
  u32 a[8];
  u32 usp;
  u32 pc;
  u16 sr;
  u8 c, v, z, n, x;  // SR bits 0-4
  u8 s;              // SR bit 13
  u8 imask;          // SR bits 8-10
};

struct cmd_z80_snapshot {
  u8 a, f, b, c, d, e, h, l;  // f in the standard Z80 flag layout
  u8 a_, f_, b_, c_, d_, e_, h_, l_;
  u8 ixh, ixl, iyh, iyl, i, r;
  u16 sp, pc;
  u8 iff;          // IFF1
  u8 irq_pending;  // interrupt-pending bit
  u8 ram[8192];
  u8 bus_requested;  // the 68000's Z80 bus request line
  u8 reset_held;     // 1 while the 68000 holds the Z80 in reset
  u16 bank;          // 9-bit bank register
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
  u16 vsram[64];  // 40 VSRAM words, then 24 zeros
};

constexpr u32 CMD_WRAM_SIZE = 65536;

// Each clears the target and fills it from the live machine.
void cmd_snapshot_m68k(cmd_m68k_snapshot* out);
void cmd_snapshot_z80(cmd_z80_snapshot* out);
void cmd_snapshot_vdp(cmd_vdp_snapshot* out);
void cmd_snapshot_wram(u8* out);  // CMD_WRAM_SIZE bytes, $FF0000 first

// Append "\"z80\":{...}" and "\"vdp\":{...}". The VDP include list is
// comma-separated without blanks; the tokens vram, cram and vsram add those
// memories (always in that order). Both return 1, or 0 when the buffer
// could not grow and the text is incomplete.
int json_buf_z80(json_buf* buf, const cmd_z80_snapshot* z80, int with_ram);
int json_buf_vdp(json_buf* buf, const cmd_vdp_snapshot* vdp, const char* include);

// The "addr" request string: at most 31 characters, an optional 0x/0X, then
// hexadecimal digits up to the first other character (none gives 0). False
// when "addr" is absent or not a string.
bool cmd_request_addr(const cmd_json_doc* doc, u32* out);

// The inspection commands, called by the dispatch with the request's id,
// its parsed line and the newest captured frame number. Each sends its own
// reply.
using diag_command_fn = void (*)(i32 id, const cmd_json_doc* doc, u32 last_frame);

void cmd_get_registers(i32 id, const cmd_json_doc* doc, u32 last_frame);
void cmd_vblank_info(i32 id, const cmd_json_doc* doc, u32 last_frame);
void cmd_read_memory(i32 id, const cmd_json_doc* doc, u32 last_frame);
void cmd_write_memory(i32 id, const cmd_json_doc* doc, u32 last_frame);
void cmd_read_ram(i32 id, const cmd_json_doc* doc, u32 last_frame);
void cmd_read_vram(i32 id, const cmd_json_doc* doc, u32 last_frame);
void cmd_read_cram(i32 id, const cmd_json_doc* doc, u32 last_frame);
void cmd_read_vsram(i32 id, const cmd_json_doc* doc, u32 last_frame);
void cmd_dump_vram(i32 id, const cmd_json_doc* doc, u32 last_frame);
void cmd_vdp_state(i32 id, const cmd_json_doc* doc, u32 last_frame);
void cmd_vdp_events(i32 id, const cmd_json_doc* doc, u32 last_frame);
void cmd_z80_state(i32 id, const cmd_json_doc* doc, u32 last_frame);
void cmd_read_z80_ram(i32 id, const cmd_json_doc* doc, u32 last_frame);
void cmd_read_joypad_port(i32 id, const cmd_json_doc* doc, u32 last_frame);
void cmd_dispatch_miss_info(i32 id, const cmd_json_doc* doc, u32 last_frame);
void cmd_crash_trail(i32 id, const cmd_json_doc* doc, u32 last_frame);
void cmd_io_log(i32 id, const cmd_json_doc* doc, u32 last_frame);
