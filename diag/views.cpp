// Machine views and the inspection commands of the debug command server.
#include "diag/views.h"

#include <cstdio>
#include <cstring>

#include "core/glue_bus.h"
#include "core/glue_miss.h"
#include "core/glue_peek.h"
#include "core/glue_state.h"
#include "core/m68k_regs.h"
#include "diag/cmd_json.h"
#include "diag/cmd_path.h"
#include "diag/cmd_reply.h"
#include "diag/crash_report.h"
#include "machine/bus.h"
#include "machine/machine_state.h"
#include "machine/vdp.h"

namespace {

// Caps the size of read_memory, read_ram and read_vram requests; the hex buffers of 2 * 4096 + 1
// bytes and the replies of 2 * 4096 + 128 bytes are sized from it.
constexpr u32 READ_SIZE_MAX = 4096;
// read_vram and dump_vram check addr (or offset) plus size against this, and dump_vram uses it as
// its default size.
constexpr u32 VRAM_SIZE = 65536;
constexpr u32 Z80_RAM_SIZE = 8192;
// vdp_events never returns more than the ring holds, so a larger count is clamped to this.
constexpr u32 VDP_EVENT_LIMIT = VDP_EVENT_RING;
// At most this many trail addresses are fetched from the crash report.
constexpr u32 TRAIL_MAX = 64;
// Size of the whole crash_trail reply; entries that would not fit, with room for the closing "]}"
// and NUL, end the list early.
constexpr u32 TRAIL_REPLY_LIMIT = 10368;
// An entry whose formatted text reaches this many characters ends the list.
constexpr u32 TRAIL_ENTRY_LIMIT = 192;

// Indexed by one nibble, so byte 0x3A becomes '3' then 'A'.
const char UPPER_HEX[] = "0123456789ABCDEF";

// The big views live here rather than on the stack: a vdp_state or
// z80_state request copies the whole machine memory into them.
cmd_vdp_snapshot vdp_view;
// Both views are shared by every request and refilled by each vdp_state or z80_state call before
// its reply is built.
cmd_z80_snapshot z80_view;

// Value of one hexadecimal digit, or -1.
int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  // The -1 is what stops the digit scans in cmd_request_addr and write_memory, e.g. 'G' or a NUL.
  return -1;
}

// Reads "size" (default given) and checks it against 1..4096.
bool request_size(i32 id, const cmd_json_doc* doc, i32 fallback, u32* out) {
  // An absent "size" takes the fallback (16 or 32 from the callers); on false the error reply is
  // already sent, so callers just return.
  const i32 size = cmd_json_find_int(doc, "size", fallback);
  if (size < 1 || size > i32(READ_SIZE_MAX)) {
    cmd_reply_error(id, "size must be 1-4096");
    return false;
  }
  *out = u32(size);
  return true;
}

// Upper-case hex of n bytes fetched one by one; out holds 2n + 1 bytes.
template <typename Fetch> void upper_hex(char* out, u32 n, Fetch fetch) {
  // fetch is called once per byte, k running from 0 to n - 1, and each byte gives two digits, high
  // nibble first.
  for (u32 k = 0; k < n; ++k) {
    const u8 b = fetch(k);
    out[2 * k] = UPPER_HEX[b >> 4];
    out[2 * k + 1] = UPPER_HEX[b & 15];
  }
  out[2 * n] = '\0';
}

// Sends a built reply; a buffer that could not grow is answered with an
// error instead of a cut line.
void send_buf(i32 id, json_buf* buf, bool ok) {
  // The buffer is freed in both branches, so callers must not use it after this call.
  if (ok && buf->text != nullptr) cmd_send_line(buf->text);
  else cmd_reply_error(id, "out of memory for the reply");
  json_buf_free(buf);
}

// Appends the quoted hex string; false when the buffer could not grow.
bool append_hex(json_buf* buf, const u8* bytes, u32 count) {
  // A complete append adds two hex digits per byte plus the two quotes, e.g. 8192 bytes of Z80 RAM
  // add 16386 characters; any shorter growth means the buffer failed.
  const u32 before = buf->length;
  json_buf_append_hex(buf, bytes, count);
  return buf->length == before + 2 * count + 2;
}

// Moves bit k to bit 7 - k, e.g. 0x01 becomes 0x80 and 0x03 becomes 0xC0; the reported F is the
// stored flags byte in reversed order.
u8 reverse_bits(u8 v) {
  u8 r = 0;
  for (int k = 0; k < 8; ++k)
    if (v & (1u << k)) r = u8(r | (0x80u >> k));
  return r;
}

}  // namespace

// ---- Views ---------------------------------------------------------------------

void cmd_snapshot_m68k(cmd_m68k_snapshot* out) {
  // Clearing first keeps padding and any unset field at zero.
  std::memset(out, 0, sizeof *out);
  for (int k = 0; k < 8; ++k) {
    out->d[k] = m68k_regs.d[k];
    out->a[k] = m68k_regs.a[k];
  }
  out->usp = m68k_regs.usp;
  out->pc = m68k_regs.pc;
  // SR is read once so every flag below comes from the same value, e.g. 0x2704 gives s = 1, imask
  // = 7, z = 1 and the other flags 0.
  const u16 sr = m68k_regs.sr;
  out->sr = sr;
  out->c = sr & 1;
  out->v = (sr >> 1) & 1;
  out->z = (sr >> 2) & 1;
  out->n = (sr >> 3) & 1;
  out->x = (sr >> 4) & 1;
  out->s = (sr >> 13) & 1;
  out->imask = (sr >> 8) & 7;
}

void cmd_snapshot_z80(cmd_z80_snapshot* out) {
  std::memset(out, 0, sizeof *out);
  const z80_state& z = machine.z80;
  out->a = z.a;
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
  // IX and IY are split into bytes, e.g. IX 0x1234 gives IXH 0x12 and IXL 0x34.
  out->ixh = u8(z.ix >> 8);
  out->ixl = u8(z.ix);
  out->iyh = u8(z.iy >> 8);
  out->iyl = u8(z.iy);
  out->i = z.i;
  out->r = z.r;
  out->sp = z.sp;
  out->pc = z.pc;
  out->iff = (z.state & Z80_IFF1) != 0;
  out->irq_pending = (z.state & Z80_INT_PENDING) != 0;
  // Copies the full 8192 bytes of Z80 RAM into the view.
  std::memcpy(out->ram, machine.bus.z80_ram, sizeof out->ram);
  out->bus_requested = machine.bus.z80_busreq != 0;
  // A zero z80_reset_off is reported as reset held.
  out->reset_held = machine.bus.z80_reset_off == 0;
  // Only the low 9 bits are kept, e.g. 0x3FF reports as 0x1FF.
  out->bank = u16(machine.bus.z80_bank & 0x1FF);
}

void cmd_snapshot_vdp(cmd_vdp_snapshot* out) {
  std::memset(out, 0, sizeof *out);
  const vdp_state& v = machine.vdp;
  const u8* r = v.regs;
  // Table addresses come from register bits shifted into place, e.g. r[2] = 0x30 gives 0xC000 and
  // r[4] = 0x07 gives 0xE000.
  out->plane_a = u32(r[2] & 0x38) << 10;
  out->plane_b = u32(r[4] & 0x07) << 13;
  // e.g. r[3] = 0x2C gives 0xB000, r[5] = 0x78 gives 0xF000 and r[13] = 0x3F gives 0xFC00.
  out->window = u32(r[3] & 0x3E) << 10;
  out->sprite_table = u32(r[5] & 0x7F) << 9;
  out->hscroll = u32(r[13] & 0x3F) << 10;
  out->access_addr = v.access_addr;
  out->access_code = v.access_code;
  out->increment = r[15];
  out->display = (r[1] >> 6) & 1;
  out->vint = (r[1] >> 5) & 1;
  out->hint = (r[0] >> 4) & 1;
  // h40 is set when either bit 0 or bit 7 of register 12 is set.
  out->h40 = (r[12] & 0x81) != 0;
  out->v30 = (r[1] >> 3) & 1;
  out->shadow_hl = (r[12] >> 3) & 1;
  out->bg_color = r[7] & 0x3F;
  out->hint_int = r[10];
  // The two-bit size codes of register 16 map through these tables, code 1 and code 2 alike, e.g.
  // r[16] = 0x11 gives shift 6 and mask 63.
  static const u8 w_shift[4] = {5, 6, 6, 7};
  static const u8 h_mask[4] = {31, 63, 63, 127};
  out->plane_w_shift = w_shift[r[16] & 3];
  out->plane_h_mask = h_mask[(r[16] >> 4) & 3];
  out->hscroll_mask = r[11] & 3;
  out->vscroll_mode = (r[11] >> 2) & 1;
  out->in_vblank = v.in_vblank;
  out->dma = (r[1] >> 4) & 1;
  // dma_mode is the top two bits of register 23.
  out->dma_mode = r[23] >> 6;
  // Length is register 20 over register 19, e.g. 0x12 and 0x34 give 0x1234.
  out->dma_len = u16((r[20] << 8) | r[19]);
  // Source joins the low 7 bits of register 23 with registers 22 and 21, e.g. 0x7F, 0xFF, 0xFF
  // give 0x7FFFFF.
  out->dma_src = (u32(r[23] & 0x7F) << 16) | (u32(r[22]) << 8) | r[21];
  std::memcpy(out->vram, v.vram, sizeof out->vram);
  std::memcpy(out->cram, v.cram, sizeof out->cram);
  std::memcpy(out->vsram, v.vsram, sizeof v.vsram);  // entries 40-63 stay 0
}

// The caller's buffer must hold CMD_WRAM_SIZE bytes.
void cmd_snapshot_wram(u8* out) { std::memcpy(out, work_ram, CMD_WRAM_SIZE); }

// ---- JSON builders ---------------------------------------------------------------

int json_buf_z80(json_buf* buf, const cmd_z80_snapshot* z, int with_ram) {
  // A negative json_buf_printf result marks a failed append; ok carries the first failure through
  // the rest.
  bool ok = json_buf_printf(buf,
                            "\"z80\":{\"A\":%u,\"F\":%u,\"B\":%u,\"C\":%u,\"D\":%u,\"E\":%u,\"H\":%u,\"L\":%u,"
                            "\"Ap\":%u,\"Fp\":%u,\"Bp\":%u,\"Cp\":%u,\"Dp\":%u,\"Ep\":%u,\"Hp\":%u,\"Lp\":%u,"
                            "\"IXH\":%u,\"IXL\":%u,\"IYH\":%u,\"IYL\":%u,\"I\":%u,\"R\":%u,\"SP\":%u,\"PC\":%u,"
                            "\"iff\":%u,\"irq_pending\":%u,\"bus_requested\":%u,\"reset_held\":%u,\"bank\":%u",
                            z->a, z->f, z->b, z->c, z->d, z->e, z->h, z->l, z->a_, z->f_, z->b_, z->c_, z->d_, z->e_,
                            z->h_, z->l_, z->ixh, z->ixl, z->iyh, z->iyl, z->i, z->r, z->sp, z->pc, z->iff,
                            z->irq_pending, z->bus_requested, z->reset_held, z->bank) >= 0;
  // The short-circuit skips the RAM once anything has failed, so the text is simply left
  // incomplete and 0 is returned.
  if (with_ram) ok = ok && json_buf_printf(buf, ",\"ram\":") >= 0 && append_hex(buf, z->ram, sizeof z->ram);
  return ok && json_buf_printf(buf, "}") >= 0;
}

int json_buf_vdp(json_buf* buf, const cmd_vdp_snapshot* v, const char* include) {
  bool ok =
      json_buf_printf(buf,
                      "\"vdp\":{\"plane_a\":%u,\"plane_b\":%u,\"window\":%u,\"sprite_table\":%u,\"hscroll\":%u,"
                      "\"access_addr\":%u,\"access_code\":%u,\"increment\":%u,\"display\":%u,\"vint\":%u,\"hint\":%u,"
                      "\"h40\":%u,\"v30\":%u,\"shadow_hl\":%u,\"bg_color\":%u,\"hint_int\":%u,\"plane_w_shift\":%u,"
                      "\"plane_h_mask\":%u,\"hscroll_mask\":%u,\"vscroll_mode\":%u,\"in_vblank\":%u,\"dma\":%u,"
                      "\"dma_mode\":%u,\"dma_len\":%u,\"dma_src\":%u",
                      v->plane_a, v->plane_b, v->window, v->sprite_table, v->hscroll, v->access_addr, v->access_code,
                      v->increment, v->display, v->vint, v->hint, v->h40, v->v30, v->shadow_hl, v->bg_color,
                      v->hint_int, v->plane_w_shift, v->plane_h_mask, v->hscroll_mask, v->vscroll_mode, v->in_vblank,
                      v->dma, v->dma_mode, v->dma_len, v->dma_src) >= 0;
  if (cmd_json_list_has(include, "vram"))
    ok = ok && json_buf_printf(buf, ",\"vram\":") >= 0 && append_hex(buf, v->vram, sizeof v->vram);
  if (cmd_json_list_has(include, "cram")) {
    ok = ok && json_buf_printf(buf, ",\"cram\":[") >= 0;
    // The loop stops at the first failed append; only the first value goes without a leading
    // comma.
    for (u32 k = 0; k < 64 && ok; ++k) ok = json_buf_printf(buf, "%s%u", k ? "," : "", v->cram[k]) >= 0;
    ok = ok && json_buf_printf(buf, "]") >= 0;
  }
  if (cmd_json_list_has(include, "vsram")) {
    ok = ok && json_buf_printf(buf, ",\"vsram\":[") >= 0;
    for (u32 k = 0; k < 64 && ok; ++k) ok = json_buf_printf(buf, "%s%u", k ? "," : "", v->vsram[k]) >= 0;
    ok = ok && json_buf_printf(buf, "]") >= 0;
  }
  return ok && json_buf_printf(buf, "}") >= 0;
}

// ---- Request readers -------------------------------------------------------------

bool cmd_request_addr(const cmd_json_doc* doc, u32* out) {
  // Holds at most 31 characters plus NUL.
  char text[32];
  if (cmd_json_find_string(doc, "addr", text, sizeof text) == nullptr) return false;
  const char* p = text;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  u32 v = 0;
  // Digits shift in from the right and the top ones fall out of the u32, e.g. "123456789" yields
  // 0x23456789.
  for (int d; (d = hex_digit(*p)) >= 0; ++p) v = (v << 4) | u32(d);
  *out = v;
  return true;
}

// ---- Commands --------------------------------------------------------------------

void cmd_get_registers(i32 id, const cmd_json_doc*, u32) {
  cmd_m68k_snapshot s;
  cmd_snapshot_m68k(&s);
  char reply[768];
  // All registers are printed in decimal; the fixed buffer fits the longest values.
  std::snprintf(reply, sizeof reply,
                "{\"id\":%d,\"ok\":true,\"D0\":%u,\"D1\":%u,\"D2\":%u,\"D3\":%u,\"D4\":%u,\"D5\":%u,\"D6\":%u,"
                "\"D7\":%u,\"A0\":%u,\"A1\":%u,\"A2\":%u,\"A3\":%u,\"A4\":%u,\"A5\":%u,\"A6\":%u,\"A7\":%u,"
                "\"PC\":%u,\"SR\":%u,\"USP\":%u,\"C\":%d,\"V\":%d,\"Z\":%d,\"N\":%d,\"X\":%d,\"S\":%d,\"imask\":%d}",
                id, s.d[0], s.d[1], s.d[2], s.d[3], s.d[4], s.d[5], s.d[6], s.d[7], s.a[0], s.a[1], s.a[2], s.a[3],
                s.a[4], s.a[5], s.a[6], s.a[7], s.pc, unsigned(s.sr), s.usp, s.c, s.v, s.z, s.n, s.x, s.s, s.imask);
  cmd_send_line(reply);
}

void cmd_vblank_info(i32 id, const cmd_json_doc*, u32) {
  char reply[192];
  // imask here is read from the live SR rather than from a snapshot.
  std::snprintf(reply, sizeof reply,
                "{\"id\":%d,\"ok\":true,\"cycle_accum\":%u,\"threshold\":%u,\"imask\":%d,\"frame_count\":%llu}", id,
                cycle_accum, cycle_threshold, (m68k_regs.sr >> 8) & 7, static_cast<unsigned long long>(frame_count));
  cmd_send_line(reply);
}

void cmd_read_memory(i32 id, const cmd_json_doc* doc, u32) {
  u32 addr, size;
  if (!cmd_request_addr(doc, &addr)) return cmd_reply_error(id, "missing addr");
  if (!request_size(id, doc, 16, &size)) return;
  // glue_peek8 is called with addr + k, which may run past 24 bits; only the echoed addr is masked
  // to 0xFFFFFF.
  char hex[2 * READ_SIZE_MAX + 1];
  upper_hex(hex, size, [addr](u32 k) { return glue_peek8(addr + k); });
  char reply[2 * READ_SIZE_MAX + 128];
  std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%06X\",\"size\":%d,\"hex\":\"%s\"}", id,
                addr & 0xFFFFFF, i32(size), hex);
  cmd_send_line(reply);
}

void cmd_write_memory(i32 id, const cmd_json_doc* doc, u32) {
  u32 addr;
  if (!cmd_request_addr(doc, &addr)) return cmd_reply_error(id, "missing addr");
  // The "hex" string is copied here and decoded two characters at a time.
  char hex[8192];  // at most 8,191 characters are used
  if (cmd_json_find_string(doc, "hex", hex, sizeof hex) == nullptr) return cmd_reply_error(id, "missing hex data");
  // An odd trailing character is ignored, e.g. "ABC" writes one byte, 0xAB.
  const u32 pairs = u32(std::strlen(hex)) / 2;
  for (u32 k = 0; k < pairs; ++k) {
    // A pair reads as hexadecimal up to its first non-hex character.
    const int hi = hex_digit(hex[2 * k]);
    u32 v = 0;
    if (hi >= 0) {
      v = u32(hi);
      const int lo = hex_digit(hex[2 * k + 1]);
      if (lo >= 0) v = (v << 4) | u32(lo);
    }
    glue_poke8(addr + k, u8(v));
  }
  char reply[96];
  // bytes_written is the pair count, whether or not each pair was valid hex.
  std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":true,\"bytes_written\":%d}", id, i32(pairs));
  cmd_send_line(reply);
}

void cmd_read_ram(i32 id, const cmd_json_doc* doc, u32) {
  u32 addr, size;
  if (!cmd_request_addr(doc, &addr)) return cmd_reply_error(id, "missing addr");
  if (!request_size(id, doc, 16, &size)) return;
  // Only the low 16 bits select work RAM, e.g. addr 0xFF1234 reads from offset 0x1234.
  const u32 offset = addr & 0xFFFF;
  char hex[2 * READ_SIZE_MAX + 1];
  // Reads wrap within the 64 KB, e.g. offset 0xFFF0 with size 32 reads 0xFFF0 to 0xFFFF and then
  // 0x0000 to 0x000F.
  upper_hex(hex, size, [offset](u32 k) { return work_ram[(offset + k) & 0xFFFF]; });
  char reply[2 * READ_SIZE_MAX + 128];
  std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%04X\",\"size\":%d,\"hex\":\"%s\"}", id,
                offset, i32(size), hex);
  cmd_send_line(reply);
}

void cmd_read_vram(i32 id, const cmd_json_doc* doc, u32) {
  u32 addr, size;
  if (!cmd_request_addr(doc, &addr)) return cmd_reply_error(id, "missing addr");
  if (!request_size(id, doc, 32, &size)) return;
  // The sum is taken in 64 bits so a huge addr cannot wrap; e.g. 0xFFF0 + 32 = 0x10010 is refused.
  if (u64(addr) + size > VRAM_SIZE) return cmd_reply_error(id, "addr+size exceeds 64KB VRAM");
  char hex[2 * READ_SIZE_MAX + 1];
  upper_hex(hex, size, [addr](u32 k) { return machine.vdp.vram[addr + k]; });
  char reply[2 * READ_SIZE_MAX + 128];
  std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%04X\",\"size\":%d,\"hex\":\"%s\"}", id, addr,
                i32(size), hex);
  cmd_send_line(reply);
}

void cmd_read_cram(i32 id, const cmd_json_doc*, u32) {
  char hex[64 * 4 + 1];
  // Each entry gives four digits; the NUL each snprintf writes is overwritten by the next entry,
  // and the last one ends the string.
  for (u32 k = 0; k < 64; ++k) std::snprintf(hex + 4 * k, 5, "%04X", unsigned(machine.vdp.cram[k]));
  char reply[384];
  std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":true,\"entries\":64,\"hex\":\"%s\"}", id, hex);
  cmd_send_line(reply);
}

void cmd_read_vsram(i32 id, const cmd_json_doc*, u32) {
  char reply[512];
  int n = std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":true,\"vsram\":[", id);
  for (u32 k = 0; k < 64; ++k) {
    // Entries 40 to 63 are reported as 0.
    const unsigned v = k < 40 ? machine.vdp.vsram[k] : 0;
    n += std::snprintf(reply + n, sizeof reply - size_t(n), "%s%u", k ? "," : "", v);
  }
  std::snprintf(reply + n, sizeof reply - size_t(n), "]}");
  cmd_send_line(reply);
}

void cmd_dump_vram(i32 id, const cmd_json_doc* doc, u32) {
  char path[256];
  // Without a "path" the dump goes to vram_dump.bin; any refusal text from the path check becomes
  // the error message.
  const char* refusal = cmd_path_read(doc, "vram_dump.bin", 255, CMD_PATH_CURRENT_DIR, path);
  if (refusal != nullptr) return cmd_reply_error(id, refusal);
  const i32 offset = cmd_json_find_int(doc, "offset", 0);
  const i32 size = cmd_json_find_int(doc, "size", i32(VRAM_SIZE));
  // Checked in 64 bits; e.g. offset 0x8000 with size 0x8000 passes, with size 0x8001 is refused,
  // and size 0 is accepted.
  if (offset < 0 || size < 0 || i64(offset) + size > i64(VRAM_SIZE))
    return cmd_reply_error(id, "offset+size exceeds 64KB VRAM");
  // In the current directory, confined to it, and replaced only by a
  // complete dump: a failed write keeps the earlier file.
  safe_file_target target;
  refusal = cmd_path_open_in(CMD_PATH_CURRENT_DIR, path, CMD_PATH_WRITE_DUMP, u64(size), &target);
  if (refusal != nullptr) return cmd_reply_error(id, refusal);
  const i32 written = safe_file_write_whole(&target, machine.vdp.vram + offset, size_t(size));
  safe_file_close(&target);
  // -1 means the file could not be opened; any other nonzero result means the write failed.
  if (written == -1) return cmd_reply_error(id, "cannot open file");
  if (written != 0) return cmd_reply_error(id, "cannot write file");
  char escaped[512];
  // The path is escaped to at most 511 characters before going into the JSON reply.
  cmd_json_escape(escaped, 511, path);
  char reply[640];
  std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"offset\":%d,\"size\":%d}", id, escaped,
                offset, size);
  cmd_send_line(reply);
}

void cmd_vdp_state(i32 id, const cmd_json_doc* doc, u32) {
  char include[64];
  // list stays null when "include" is absent or not a string, and is passed on as it is.
  const char* list = cmd_json_find_string(doc, "include", include, sizeof include);
  cmd_snapshot_vdp(&vdp_view);
  json_buf buf;
  if (!json_buf_init(&buf)) return cmd_reply_error(id, "out of memory for the reply");
  bool ok = json_buf_printf(&buf, "{\"id\":%d,\"ok\":true,", id) >= 0;
  // The VDP object is appended after "{id,ok," and the last "}" closes the outer object.
  ok = ok && json_buf_vdp(&buf, &vdp_view, list) && json_buf_printf(&buf, "}") >= 0;
  send_buf(id, &buf, ok);
}

void cmd_vdp_events(i32 id, const cmd_json_doc* doc, u32) {
  const i32 count = cmd_json_find_int(doc, "count", 256);
  const i32 kind = cmd_json_find_int(doc, "kind", 0);
  // count is clamped to 1..ring size, e.g. 0 becomes 1; kind 0 matches every kind.
  const u32 limit = count < 1 ? 1u : count > i32(VDP_EVENT_LIMIT) ? VDP_EVENT_LIMIT : u32(count);
  const u32 end = vdp_event_seq;
  // Only the newest ring-size sequence numbers can still be in the log, e.g. end = ring + 5 gives
  // first = 5, while a log not yet full starts at 0.
  const u32 span = end < VDP_EVENT_RING ? end : VDP_EVENT_RING;
  const u32 first = end - span;
  auto matches_at = [kind](u32 j) {
    const vdp_event& e = vdp_event_log[j & VDP_EVENT_MASK];
    // A slot whose seq differs from j has been overwritten or never written, so it is not counted.
    return e.seq == j && (kind == 0 || i32(e.kind) == kind);
  };
  u32 matches = 0;
  for (u32 j = first; j != end; ++j) matches += matches_at(j) ? 1 : 0;
  // The oldest matches are skipped so the newest ones fill the limit, e.g. 300 matches with limit
  // 256 skip 44.
  u32 skip = matches > limit ? matches - limit : 0;
  json_buf buf;
  if (!json_buf_init(&buf)) return cmd_reply_error(id, "out of memory for the reply");
  bool ok =
      json_buf_printf(&buf, "{\"id\":%d,\"ok\":true,\"seq_end\":%u,\"matches\":%u,\"events\":[", id, end, matches) >= 0;
  i32 emitted = 0;
  // The second pass walks the same range in the same order, so the skip lines up with the count
  // above.
  for (u32 j = first; j != end && ok; ++j) {
    if (!matches_at(j)) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    const vdp_event& e = vdp_event_log[j & VDP_EVENT_MASK];
    ok = json_buf_printf(&buf,
                         "%s{\"seq\":%u,\"kind\":%u,\"code\":%u,\"reason\":%u,\"vbl\":%u,\"line\":%u,\"addr\":%u,"
                         "\"value\":%u,\"inc\":%u,\"len\":%u,\"src\":%u}",
                         emitted ? "," : "", e.seq, e.kind, e.code, e.reason, e.vbl, e.line, e.addr, e.value, e.inc,
                         e.len, e.src) >= 0;
    ++emitted;
  }
  ok = ok && json_buf_printf(&buf, "],\"emitted\":%d}", emitted) >= 0;
  send_buf(id, &buf, ok);
}

void cmd_z80_state(i32 id, const cmd_json_doc* doc, u32) {
  // Any nonzero include_ram adds the RAM as a hex string.
  const i32 with_ram = cmd_json_find_int(doc, "include_ram", 0);
  cmd_snapshot_z80(&z80_view);
  json_buf buf;
  if (!json_buf_init(&buf)) return cmd_reply_error(id, "out of memory for the reply");
  bool ok = json_buf_printf(&buf, "{\"id\":%d,\"ok\":true,", id) >= 0;
  ok = ok && json_buf_z80(&buf, &z80_view, with_ram != 0) && json_buf_printf(&buf, "}") >= 0;
  send_buf(id, &buf, ok);
}

void cmd_read_z80_ram(i32 id, const cmd_json_doc* doc, u32) {
  const i32 addr = cmd_json_find_int(doc, "addr", 0);
  const i32 len = cmd_json_find_int(doc, "len", 16);
  // Checked in 64 bits; e.g. addr 8000 with len 200 reaches 8200 and is refused, while len 0
  // returns an empty string.
  if (addr < 0 || len < 0 || i64(addr) + len > i64(Z80_RAM_SIZE))
    return cmd_reply_error(id, "addr/len out of Z80 RAM range");
  json_buf buf;
  if (!json_buf_init(&buf)) return cmd_reply_error(id, "out of memory for the reply");
  bool ok = json_buf_printf(&buf, "{\"id\":%d,\"ok\":true,\"addr\":%d,\"len\":%d,\"data\":", id, addr, len) >= 0;
  ok = ok && append_hex(&buf, machine.bus.z80_ram + addr, u32(len)) && json_buf_printf(&buf, "}") >= 0;
  send_buf(id, &buf, ok);
}

void cmd_read_joypad_port(i32 id, const cmd_json_doc*, u32) {
  bus_state& bus = machine.bus;
  // The latch, TH level and TH edge count are saved first because the probe's writes and reads
  // change them.
  const u8 latch = bus.io_data[0];
  const u8 th = bus.pad_th_level[0];
  const u8 edges = bus.pad_th_count[0];
  // TH low, then TH high, with a read in each phase.
  glue_poke8(0xA10003, 0x00);
  const u8 phase0 = glue_peek8(0xA10003);
  glue_poke8(0xA10003, 0x40);
  const u8 phase1 = glue_peek8(0xA10003);
  bus.io_data[0] = latch;  // the probe leaves no trace in the port
  bus.pad_th_level[0] = th;
  bus.pad_th_count[0] = edges;
  // Bits 4-5 of phase0 land in bits 6-7 and the low 6 bits come from phase1, e.g. phase0 0x33 and
  // phase1 0x7F give 0xFF.
  const u8 combined = u8(((phase0 >> 4) << 6) | (phase1 & 0x3F));
  // Inverted, so a line read as 0 reports as a 1 bit, e.g. 0xFF gives 0x00.
  const u8 buttons = u8(~combined);
  char reply[256];
  std::snprintf(reply, sizeof reply,
                "{\"id\":%d,\"ok\":true,\"phase0_raw\":\"0x%02X\",\"phase1_raw\":\"0x%02X\",\"combined\":\"0x%02X\","
                "\"buttons\":\"0x%02X\",\"F604_held\":\"0x%02X\",\"F605_press\":\"0x%02X\"}",
                id, phase0, phase1, combined, buttons, work_ram[0xF604], work_ram[0xF605]);
  cmd_send_line(reply);
}

void cmd_dispatch_miss_info(i32 id, const cmd_json_doc*, u32) {
  // The list is capped at MISS_LIST_MAX entries, while count reports the full glue_miss_count
  // total.
  const u32 n = logged_miss_count < MISS_LIST_MAX ? logged_miss_count : MISS_LIST_MAX;
  char reply[1024];
  int len =
      std::snprintf(reply, sizeof reply,
                    "{\"id\":%d,\"ok\":true,\"count\":%u,\"unique_count\":%d,\"last_addr\":%u,\"last_frame\":%llu,"
                    "\"unique\":[",
                    id, glue_miss_count(), i32(n), last_miss_addr, static_cast<unsigned long long>(last_miss_frame));
  for (u32 k = 0; k < n; ++k)
    len += std::snprintf(reply + len, sizeof reply - size_t(len), "%s%u", k ? "," : "", logged_misses[k]);
  std::snprintf(reply + len, sizeof reply - size_t(len), "]}");
  cmd_send_line(reply);
}

void cmd_crash_trail(i32 id, const cmd_json_doc*, u32) {
  u32 addresses[TRAIL_MAX];
  u32 total = 0;
  // n entries were filled; total is reported separately and may be larger.
  const u32 n = crash_report_trail(addresses, TRAIL_MAX, &total);
  char reply[TRAIL_REPLY_LIMIT];
  size_t len =
      size_t(std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":true,\"total\":%u,\"blocks\":[", id, total));
  for (u32 k = 0; k < n && k < TRAIL_MAX; ++k) {
    const char* name = crash_report_symbol_at(addresses[k]);
    char escaped[256];
    // A missing symbol becomes an empty name; names are escaped into at most 120 characters.
    cmd_json_escape(escaped, 120, name != nullptr ? name : "");
    char entry[TRAIL_ENTRY_LIMIT + 64];
    // The address is masked to 24 bits and printed as six hex digits.
    const int m = std::snprintf(entry, sizeof entry, "%s{\"addr\":\"%06X\",\"name\":\"%s\"}", k ? "," : "",
                                addresses[k] & 0xFFFFFF, escaped);
    if (m < 0 || m >= int(TRAIL_ENTRY_LIMIT)) break;
    // The + 3 keeps room for the closing "]}" and its NUL.
    if (len + size_t(m) + 3 > sizeof reply) break;
    std::memcpy(reply + len, entry, size_t(m));
    len += size_t(m);
  }
  // Copies "]}" with its NUL, ending the reply even when the list stopped early.
  std::memcpy(reply + len, "]}", 3);
  cmd_send_line(reply);
}

void cmd_io_log(i32 id, const cmd_json_doc* doc, u32) {
  // Without "enable" (the -1 default) this only reports; any value of 0 or more sets the switch
  // and resets the line count, e.g. enable 5 turns it on.
  const i32 enable = cmd_json_find_int(doc, "enable", -1);
  if (enable >= 0) {
    io_log_enabled = enable != 0 ? 1 : 0;
    io_log_lines = 0;
  }
  char reply[96];
  std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":true,\"enabled\":%d,\"logged\":%d}", id, i32(io_log_enabled),
                i32(io_log_lines));
  cmd_send_line(reply);
}
