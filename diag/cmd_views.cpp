// The machine views and their JSON builders.
#include "diag/cmd_views.h"

#include <cstring>

#include "core/glue_state.h"
#include "diag/cmd_json.h"
#include "machine/bus.h"
#include "machine/machine_state.h"

// Clearing first also zeroes any padding, so every byte of the struct is defined before the fields
// are filled.
void cmd_snapshot_m68k(cmd_m68k_snapshot* out) {
  std::memset(out, 0, sizeof *out);
  for (int k = 0; k < 8; ++k) {
    out->d[k] = m68k_regs.d[k];
    out->a[k] = m68k_regs.a[k];
  }
  out->usp = m68k_regs.usp;
  out->pc = m68k_regs.pc;
  const u16 sr = m68k_regs.sr;
  out->sr = sr;
  // The 68000 SR layout: condition codes in bits 0 to 4, supervisor in bit 13, the interrupt mask
  // in bits 8 to 10 (0 to 7).
  out->c = u8(sr & 1);
  out->v = u8((sr >> 1) & 1);
  out->z = u8((sr >> 2) & 1);
  out->n = u8((sr >> 3) & 1);
  out->x = u8((sr >> 4) & 1);
  out->s = u8((sr >> 13) & 1);
  out->imask = u8((sr >> 8) & 7);
}

namespace {

// The live flag byte holds F with its bit order reversed.
u8 reverse_bits(u8 v) {
  u8 r = 0;
  for (int k = 0; k < 8; ++k)
    if (v & (1u << k)) r = u8(r | (0x80u >> k));
  return r;
}

}  // namespace

void cmd_snapshot_z80(cmd_z80_snapshot* out) {
  std::memset(out, 0, sizeof *out);
  const z80_state& z = machine.z80;
  out->a = z.a;
  // The live flag byte is stored bit-reversed, so it is reversed back here; the shadow F' is
  // copied as is.
  out->f = reverse_bits(z.flags);
  out->b = z.b;
  out->c = z.c;
  out->d = z.d;
  out->e = z.e;
  out->h = z.h;
  out->l = z.l;
  out->a_ = z.a_;
  out->f_ = z.f_;
  out->b_ = z.b_;
  out->c_ = z.c_;
  out->d_ = z.d_;
  out->e_ = z.e_;
  out->h_ = z.h_;
  out->l_ = z.l_;
  // IX and IY are stored as 16-bit values and split into high and low bytes.
  out->ixh = u8(z.ix >> 8);
  out->ixl = u8(z.ix);
  out->iyh = u8(z.iy >> 8);
  out->iyl = u8(z.iy);
  out->i = z.i;
  out->r = z.r;
  out->sp = z.sp;
  out->pc = z.pc;
  out->iff = (z.state & Z80_IFF1) ? 1 : 0;
  out->irq_pending = (z.state & Z80_INT_PENDING) ? 1 : 0;
  std::memcpy(out->ram, machine.bus.z80_ram, sizeof out->ram);
  out->bus_requested = machine.bus.z80_busreq ? 1 : 0;
  // The live flag records reset released, so it is inverted to report reset held.
  out->reset_held = machine.bus.z80_reset_off ? 0 : 1;
  // Only the low 9 bits of the bank register are kept, giving 0 to 0x1FF.
  out->bank = u16(machine.bus.z80_bank & 0x1FF);
}

void cmd_snapshot_vdp(cmd_vdp_snapshot* out) {
  std::memset(out, 0, sizeof *out);
  const vdp_state& v = machine.vdp;
  const u8* r = v.regs;
  // Each table base is a masked register field shifted into place; for example r[2] = 0x30 gives
  // 0x30 << 10 = 0xC000.
  out->plane_a = u32(r[2] & 0x38) << 10;
  out->plane_b = u32(r[4] & 0x07) << 13;
  out->window = u32(r[3] & 0x3E) << 10;
  out->sprite_table = u32(r[5] & 0x7F) << 9;
  out->hscroll = u32(r[13] & 0x3F) << 10;
  out->access_addr = v.access_addr;
  out->access_code = v.access_code;
  out->increment = r[15];
  out->display = (r[1] >> 6) & 1;
  out->vint = (r[1] >> 5) & 1;
  out->hint = (r[0] >> 4) & 1;
  // Either bit 0x81 of register 12 counts as the wide mode.
  out->h40 = (r[12] & 0x81) != 0 ? 1 : 0;
  out->v30 = (r[1] >> 3) & 1;
  out->shadow_hl = (r[12] >> 3) & 1;
  out->bg_color = r[7] & 0x3F;
  out->hint_int = r[10];
  static const u8 w_shift[4] = {5, 6, 6, 7};
  static const u8 h_mask[4] = {31, 63, 63, 127};
  // The two-bit fields index small tables; field value 1 or 2 both give shift 6 or mask 63.
  out->plane_w_shift = w_shift[r[16] & 3];
  out->plane_h_mask = h_mask[(r[16] >> 4) & 3];
  out->hscroll_mask = r[11] & 3;
  out->vscroll_mode = (r[11] >> 2) & 1;
  out->in_vblank = v.in_vblank;
  out->dma = (r[1] >> 4) & 1;
  // The top two bits of register 23 are the mode (0 to 3), and only its low 7 bits go into the
  // source; for example 0x81 gives mode 2 and source high byte 0x01.
  out->dma_mode = r[23] >> 6;
  // Register 20 is the high byte of the length and register 19 the low byte.
  out->dma_len = u16(r[20] << 8 | r[19]);
  out->dma_src = u32(r[23] & 0x7F) << 16 | u32(r[22]) << 8 | r[21];
  std::memcpy(out->vram, v.vram, sizeof out->vram);
  std::memcpy(out->cram, v.cram, sizeof out->cram);
  std::memcpy(out->vsram, v.vsram, sizeof v.vsram);
}

// Always copies 65536 bytes, so the caller's buffer must hold that many.
void cmd_snapshot_wram(u8* out65536) { std::memcpy(out65536, work_ram, 65536); }

// Walks the list one comma-separated entry at a time and compares whole entries only; for example
// "vram,cram" with "cram" fails on "vram" (length 4, different bytes), then matches the entry
// after the comma. An empty entry, such as one left by a trailing comma, matches an empty token.
int cmd_list_has(const char* list, const char* token) {
  if (list == nullptr) return 0;
  const size_t n = std::strlen(token);
  const char* p = list;
  for (;;) {
    const char* comma = std::strchr(p, ',');
    const size_t len = comma != nullptr ? size_t(comma - p) : std::strlen(p);
    if (len == n && std::memcmp(p, token, n) == 0) return 1;
    if (comma == nullptr) return 0;
    p = comma + 1;
  }
}

void json_buf_z80(json_buf* buf, const cmd_z80_snapshot* z, int with_ram) {
  // No leading comma is written, so the caller joins this object to what comes before it.
  json_buf_printf(buf,
                  "\"z80\":{\"A\":%u,\"F\":%u,\"B\":%u,\"C\":%u,\"D\":%u,\"E\":%u,\"H\":%u,\"L\":%u,\"Ap\":%u,\"Fp\":%u,"
                  "\"Bp\":%u,\"Cp\":%u,\"Dp\":%u,\"Ep\":%u,\"Hp\":%u,\"Lp\":%u,\"IXH\":%u,\"IXL\":%u,\"IYH\":%u,"
                  "\"IYL\":%u,\"I\":%u,\"R\":%u,\"SP\":%u,\"PC\":%u,\"iff\":%u,\"irq_pending\":%u,"
                  "\"bus_requested\":%u,\"reset_held\":%u,\"bank\":%u",
                  z->a, z->f, z->b, z->c, z->d, z->e, z->h, z->l, z->a_, z->f_, z->b_, z->c_, z->d_, z->e_, z->h_,
                  z->l_, z->ixh, z->ixl, z->iyh, z->iyl, z->i, z->r, z->sp, z->pc, z->iff, z->irq_pending,
                  z->bus_requested, z->reset_held, z->bank);
  if (with_ram) {
    json_buf_printf(buf, ",\"ram\":");
    json_buf_append_hex(buf, z->ram, sizeof z->ram);
  }
  // Closed after the optional RAM so that the RAM stays inside the "z80" object.
  json_buf_printf(buf, "}");
}

void json_buf_vdp(json_buf* buf, const cmd_vdp_snapshot* v, const char* include) {
  json_buf_printf(buf,
                  "\"vdp\":{\"plane_a\":%u,\"plane_b\":%u,\"window\":%u,\"sprite_table\":%u,\"hscroll\":%u,"
                  "\"access_addr\":%u,\"access_code\":%u,\"increment\":%u,\"display\":%u,\"vint\":%u,\"hint\":%u,"
                  "\"h40\":%u,\"v30\":%u,\"shadow_hl\":%u,\"bg_color\":%u,\"hint_int\":%u,\"plane_w_shift\":%u,"
                  "\"plane_h_mask\":%u,\"hscroll_mask\":%u,\"vscroll_mode\":%u,\"in_vblank\":%u,\"dma\":%u,"
                  "\"dma_mode\":%u,\"dma_len\":%u,\"dma_src\":%u",
                  v->plane_a, v->plane_b, v->window, v->sprite_table, v->hscroll, v->access_addr, v->access_code,
                  v->increment, v->display, v->vint, v->hint, v->h40, v->v30, v->shadow_hl, v->bg_color, v->hint_int,
                  v->plane_w_shift, v->plane_h_mask, v->hscroll_mask, v->vscroll_mode, v->in_vblank, v->dma,
                  v->dma_mode, v->dma_len, v->dma_src);
  // A null include list matches nothing, so only the register fields are printed; the three
  // sections follow this fixed order whatever the list's order.
  if (cmd_list_has(include, "vram")) {
    json_buf_printf(buf, ",\"vram\":");
    json_buf_append_hex(buf, v->vram, sizeof v->vram);
  }
  if (cmd_list_has(include, "cram")) {
    json_buf_printf(buf, ",\"cram\":[");
    // CRAM and VSRAM are printed as decimal arrays of 64 words, with a comma before every word
    // except the first.
    for (int k = 0; k < 64; ++k) json_buf_printf(buf, "%s%u", k ? "," : "", v->cram[k]);
    json_buf_printf(buf, "]");
  }
  if (cmd_list_has(include, "vsram")) {
    json_buf_printf(buf, ",\"vsram\":[");
    for (int k = 0; k < 64; ++k) json_buf_printf(buf, "%s%u", k ? "," : "", v->vsram[k]);
    json_buf_printf(buf, "]");
  }
  json_buf_printf(buf, "}");
}
