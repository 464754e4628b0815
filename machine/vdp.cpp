// The VDP's host side: the control and data ports, the register file, the
// three DMA operations, the status word and HV counter, the line event that
// raises the horizontal and vertical interrupts, and the ring of port events.
//
// Every index into the record's arrays is masked or range-checked, so no
// value the game writes (register, address, DMA length or source) can reach
// outside `vdp_state`.
#include "machine/vdp.h"

#include <algorithm>
#include <cstring>

#include "machine/bus.h"
#include "machine/vdp_state.h"

u32 vdp_dma_stall = 0;
vdp_event vdp_event_log[VDP_EVENT_RING];
u32 vdp_event_seq = 0;

namespace {

vdp_sprite_cache sprite_copy{};
int sprites_found = 1;

// The direct view of the DMA's source memory, and the read callback it
// stands for.
vdp_dma_read_fn span_read = nullptr;
vdp_dma_span_fn span_of = nullptr;

inline u32 dma_length(const vdp_state* vdp) { return u32(vdp->regs[20]) << 8 | vdp->regs[19]; }

// DMA source as a 68000 byte address (register 23 bits 0-6 are bits 17-23).
inline u32 dma_source(const vdp_state* vdp) {
  return ((u32(vdp->regs[23] & 0x7F) << 16) | (u32(vdp->regs[22]) << 8) | vdp->regs[21]) * 2;
}

void log_event(const vdp_state* vdp, u8 kind, u8 code, u8 reason, u16 value, u16 inc, u16 len, u32 src) {
  vdp_event& e = vdp_event_log[vdp_event_seq & VDP_EVENT_MASK];
  e.seq = vdp_event_seq;
  e.kind = kind;
  e.code = code;
  e.reason = reason;
  e.vbl = vdp->in_vblank;
  e.line = vdp->line;
  e.addr = vdp->access_addr;
  e.value = value;
  e.inc = inc;
  e.len = len;
  e.src = src;
  vdp_event_seq += 1;
}

// The sprite table's bytes in VRAM: [base, base + bytes), never across the
// end of VRAM (the base is a multiple of 512, or of 1024 in H40).
struct sprite_table {
  u32 base, bytes;
};

inline sprite_table sprite_table_of(const vdp_state* vdp) {
  return {vdp_sprite_table_base(vdp), (vdp->regs[12] & 1) ? VDP_SPRITE_ENTRIES * 8 : 64 * 8};
}

// Every byte the ports and DMA store into VRAM goes through here: one that
// lands in the sprite table counts as a write into it, and one of an
// entry's first four bytes also goes to the chip's copy, unless it comes
// from a VRAM copy (TO_COPY false), which the chip's copy does not see.
template <bool TO_COPY = true> inline void vram_store(vdp_state* vdp, const sprite_table& t, u32 a, u8 b) {
  vdp->vram[a] = b;
  const u32 offset = (a - t.base) & 0xFFFF;
  if (offset < t.bytes) {
    sprite_copy.writes += 1;
    if (TO_COPY && (offset & 4) == 0) sprite_copy.entry[offset >> 3][offset & 3] = b;
  }
}

// A VRAM word write: at an odd address the two bytes land swapped.
inline void vram_write_word(vdp_state* vdp, u16 a, u16 w) {
  const sprite_table t = sprite_table_of(vdp);
  const u32 e = a & 0xFFFEu;
  const u8 hi = u8(w >> 8);
  const u8 lo = u8(w);
  vram_store(vdp, t, e, (a & 1) ? lo : hi);
  vram_store(vdp, t, e + 1, (a & 1) ? hi : lo);
}

// Read codes (VRAM, VSRAM, CRAM and the byte-wide VRAM read): writes made
// while one is set store nothing.
inline bool read_code(u8 access_code) { return (access_code & 3) == 0; }

inline void cram_store(vdp_state* vdp, u16 a, u16 w) {
  const u32 index = (a >> 1) & 63;
  const u16 value = w & 0x0EEE;
  vdp->cram[index] = value;
  if (vdp->cram_write) vdp->cram_write(vdp->cram_write_ctx, index, value);
}

// VSRAM's address is taken modulo $80: of each $80 bytes the 40 entries
// fill the first $50, and the rest holds nothing.
inline u32 vsram_index(u16 a) { return (a & 0x7Fu) >> 1; }

// VSRAM keeps 11 bits (interlace mode 2 scrolls by all of them).
inline void vsram_store(vdp_state* vdp, u16 a, u16 w) {
  if (vsram_index(a) < 40) vdp->vsram[vsram_index(a)] = w & 0x07FF;
}

// Stores one word by the access code, as the data port and 68000 DMA do.
inline void store_word(vdp_state* vdp, u16 a, u16 w) {
  switch (vdp->access_code & 0xF) {
    case 3: cram_store(vdp, a, w); break;
    case 5: vsram_store(vdp, a, w); break;
    default:
      if (!read_code(vdp->access_code)) vram_write_word(vdp, a, w);
      break;
  }
}

u16 read_word(const vdp_state* vdp) {
  const u16 a = vdp->access_addr;
  switch (vdp->access_code & 0xF) {
    case 4: return vsram_index(a) < 40 ? vdp->vsram[vsram_index(a)] : 0;
    case 8: return vdp->cram[(a >> 1) & 63];
    case 0xC:  // byte-wide VRAM read: the byte at a ^ 1 in the low half
      return vdp->vram[a ^ 1];
    default: {
      const u32 e = a & 0xFFFEu;
      return u16(vdp->vram[e] << 8 | vdp->vram[e + 1]);
    }
  }
}

// Interlace modes 1 and 2 (register 12 bits 1-2 = 01 or 11; 10 is no
// interlace).
inline bool interlaced(const vdp_state* vdp) { return (vdp->regs[12] & 0x02) != 0; }

// The VBlank bit also shows while the display is disabled.
u16 status_word(const vdp_state* vdp) {
  u16 s = 0x3600;
  if (vdp->vint_pending) s |= 0x80;
  if (vdp->sprite_overflow) s |= 0x40;
  if (vdp->sprite_collision) s |= 0x20;
  if (vdp->odd_field && interlaced(vdp)) s |= 0x10;
  if (vdp->in_vblank || !(vdp->regs[1] & 0x40)) s |= 0x08;
  if (vdp->hblank_toggle) s |= 0x04;
  if (vdp->dma_busy) s |= 0x02;
  return s;
}

// Word i of the write FIFO's older words (0 the newest of them, 2 the
// oldest), and a word entering the FIFO: every data-port write and every
// word of a 68000-to-VDP DMA goes through it; a VRAM copy and the further
// writes of a fill do not.
inline u16 fifo_word(const vdp_state* vdp, u32 i) {
  return u16(vdp->fifo_words[2 * i] | vdp->fifo_words[2 * i + 1] << 8);
}
inline void fifo_push(vdp_state* vdp, u16 w) {
  std::memmove(vdp->fifo_words + 2, vdp->fifo_words, 4);
  vdp->fifo_words[0] = u8(w);
  vdp->fifo_words[1] = u8(w >> 8);
}

// A fill's n further writes after the written word w itself: the memory its
// code selects, stepping by the increment; VRAM takes w's high byte at
// a ^ 1, CRAM and VSRAM the word `oldest` (the FIFO's oldest, written three
// writes before w, which the fill reads back); after a read code nothing.
u16 fill(vdp_state* vdp, u16 a, u16 w, u16 oldest, u32 n) {
  const u16 inc = vdp->regs[15];
  const u8 code = vdp->access_code & 0xF;
  if (code == 3) {
    for (u32 i = 0; i < n; ++i, a = u16(a + inc)) cram_store(vdp, a, oldest);
  } else if (code == 5) {
    for (u32 i = 0; i < n; ++i, a = u16(a + inc)) vsram_store(vdp, a, oldest);
  } else if (read_code(code)) {
    a = u16(a + n * inc);
  } else {
    const sprite_table t = sprite_table_of(vdp);
    const u8 hi = u8(w >> 8);
    for (u32 i = 0; i < n; ++i, a = u16(a + inc)) vram_store(vdp, t, a ^ 1u, hi);
  }
  return a;
}

}  // namespace

void vdp_reset(vdp_state* vdp) {
  std::memset(static_cast<void*>(vdp), 0, sizeof(vdp_state));
  vdp->regs[15] = 2;
  vdp_dma_stall = 0;
  std::memset(sprite_copy.entry, 0, sizeof sprite_copy.entry);
  sprite_copy.writes += 1;
  sprites_found = 1;
}

void vdp_control_write(vdp_state* vdp, u16 w) {
  if (vdp->ctrl_pending) {
    // Second word: bits 4-7 become CD2-CD5, bits 0-1 the address bits 14-15.
    vdp->access_code = u8((vdp->access_code & 3) | ((w >> 2) & 0x3C));
    vdp->access_addr = u16((vdp->access_addr & 0x3FFF) | ((w & 3) << 14));
    vdp->ctrl_pending = 0;
    log_event(vdp, VDP_EV_ADDRESS, vdp->access_code, 0, w, vdp->regs[15], 0, 0);
    vdp_dma_start(vdp);
    return;
  }
  if ((w & 0xC000) == 0x8000) {
    const u8 index = u8((w >> 8) & 0x1F);
    const u8 value = u8(w & 0xFF);
    if (index < 24) vdp->regs[index] = value;
    log_event(vdp, VDP_EV_REGISTER, index, 0, value, 0, 0, 0);
    vdp->access_code = 0;
    return;
  }
  vdp->access_code = u8((vdp->access_code & 0x3C) | (w >> 14));
  vdp->access_addr = u16((vdp->access_addr & 0xC000) | (w & 0x3FFF));
  vdp->ctrl_pending = 1;
}

void vdp_data_write(vdp_state* vdp, u16 w) {
  vdp->ctrl_pending = 0;
  const u16 inc = vdp->regs[15];
  log_event(vdp, VDP_EV_DATA, vdp->access_code, vdp->fill_pending ? 3 : 0, w, inc, 0, 0);
  const u16 oldest = fifo_word(vdp, 2);
  fifo_push(vdp, w);
  u16 a = vdp->access_addr;
  store_word(vdp, a, w);
  a = u16(a + inc);
  if (vdp->fill_pending) {
    u32 n = dma_length(vdp);
    if (n == 0) n = 65536;
    a = fill(vdp, a, w, oldest, n);
    vdp->fill_pending = 0;
  }
  vdp->access_addr = a;
}

u16 vdp_data_read(vdp_state* vdp) {
  vdp->ctrl_pending = 0;
  const u16 w = read_word(vdp);
  vdp->access_addr = u16(vdp->access_addr + vdp->regs[15]);
  return w;
}

u16 vdp_data_peek(vdp_state* vdp) { return read_word(vdp); }

// Overflow and collision clear once a read has returned them; the vertical
// interrupt's pending bit stays until the 68000 takes the interrupt.
u16 vdp_status_read(vdp_state* vdp) {
  const u16 s = status_word(vdp);
  vdp->ctrl_pending = 0;
  vdp->sprite_overflow = 0;
  vdp->sprite_collision = 0;
  vdp->hblank_toggle ^= 1;
  return s;
}

void vdp_vint_taken(vdp_state* vdp) { vdp->vint_pending = 0; }

u16 vdp_status_peek(vdp_state* vdp) { return status_word(vdp); }

namespace {

// The chip's 9-bit V count of the current line: in the 224-line mode it runs
// $000-$0EA, then jumps to $1E5 and runs on to $1FF (lines 235-261); the
// 240-line mode counts the line without a jump.
inline u32 v_count(const vdp_state* vdp) {
  constexpr u32 LAST_BEFORE_JUMP = 0xEA, JUMP_TO = 0x1E5;
  const u32 line = vdp->line;
  if ((vdp->regs[1] & 0x08) || line <= LAST_BEFORE_JUMP) return line & 0x1FF;
  return (line - (LAST_BEFORE_JUMP + 1) + JUMP_TO) & 0x1FF;
}

// The V counter byte: the count's low 8 bits; in interlace mode 1 with
// bit 8 in bit 0, in interlace mode 2 the count doubled with bit 8 in
// bit 0.
inline u8 v_counter(const vdp_state* vdp) {
  const u32 count = v_count(vdp);
  const u32 bit8 = count >> 8;
  switch (vdp->regs[12] & 0x06) {
    case 0x02: return u8((count & 0xFE) | bit8);
    case 0x06: return u8((count << 1) | bit8);
    default: return u8(count);
  }
}

// The chip's 9-bit H count (pixel position) `clock` master clocks into the
// line, counted from where the V counter steps: H40 from $14A to $16C,
// then $1C9-$1FF and $000-$149, 420 positions over the line's 3,420 clocks
// (the chip's pixel clock slows during horizontal sync; they are taken as
// even here); H32 from $10A to $127, then $1D2-$1FF and $000-$109, one
// position every 10 clocks.
struct h_sequence {
  u32 start, end_first, resume;  // the count runs start..end_first, then resume..$1FF, then $000 on
  u32 positions;
};
constexpr h_sequence H40_COUNT{0x14A, 0x16C, 0x1C9, 420};
constexpr h_sequence H32_COUNT{0x10A, 0x127, 0x1D2, 342};
constexpr u32 LINE_CLOCKS = 3420;

inline u32 h_count(const h_sequence& h, u32 clock) {
  const u32 p = clock % LINE_CLOCKS * h.positions / LINE_CLOCKS;
  const u32 first = h.end_first + 1 - h.start;
  const u32 second = 0x200 - h.resume;
  if (p < first) return h.start + p;
  if (p < first + second) return h.resume + (p - first);
  return p - first - second;
}

}  // namespace

// The low byte is bits 8-1 of the H count.
u16 vdp_hv_counter(const vdp_state* vdp, u32 line_clock) {
  const u32 h = h_count((vdp->regs[12] & 1) ? H40_COUNT : H32_COUNT, line_clock);
  return u16(v_counter(vdp) << 8 | (h >> 1));
}

void vdp_dma_start(vdp_state* vdp) {
  if (!(vdp->access_code & 0x20)) return;
  const u16 len = u16(dma_length(vdp));
  const u8 mode = vdp->regs[23] & 0xC0;
  if (!(vdp->regs[1] & 0x10)) {
    log_event(vdp, VDP_EV_DMA_OFF, vdp->access_code, 1, 0, vdp->regs[15], len, dma_source(vdp));
    return;
  }
  if (!(mode & 0x80)) {
    log_event(vdp, VDP_EV_DMA_68K, vdp->access_code, vdp->dma_read ? 0 : 2, 0, vdp->regs[15], len, dma_source(vdp));
    vdp->dma_busy = 1;
    vdp_dma_68k(vdp);
    vdp->dma_busy = 0;
    return;
  }
  if (mode == 0x80) {
    log_event(vdp, VDP_EV_FILL_ARMED, vdp->access_code, 0, 0, vdp->regs[15], len, 0);
    vdp->fill_pending = 1;
    return;
  }
  // VRAM copy: bytes, the low address bit swapped on both sides (as the
  // fill stores), no DMA time, and the chip's copy of the sprite table left
  // as it is.
  u16 s = u16(vdp->regs[22] << 8 | vdp->regs[21]);
  log_event(vdp, VDP_EV_COPY, vdp->access_code, 0, 0, vdp->regs[15], len, s);
  vdp->dma_busy = 1;
  const u32 n = len ? len : 65536;
  const u16 inc = vdp->regs[15];
  const sprite_table t = sprite_table_of(vdp);
  u16 a = vdp->access_addr;
  for (u32 i = 0; i < n; ++i) {
    vram_store<false>(vdp, t, a ^ 1u, vdp->vram[s ^ 1u]);
    s = u16(s + 1);
    a = u16(a + inc);
  }
  vdp->access_addr = a;
  vdp->dma_busy = 0;
}

namespace {

// Bytes [lo, hi) of VRAM (hi at most $10000) have just been stored in one
// run: those in the sprite table count as writes, and those among its
// entries' first four bytes go to the chip's copy, as vram_store does byte
// by byte.
void sprite_note_run(const vdp_state* vdp, const sprite_table& t, u32 lo, u32 hi) {
  const u32 end = t.base + t.bytes;  // the table never runs past the end of VRAM
  if (lo < t.base) lo = t.base;
  if (hi > end) hi = end;
  if (lo >= hi) return;
  sprite_copy.writes += hi - lo;
  for (u32 a = lo; a < hi;) {
    const u32 offset = a - t.base;
    const u32 in_entry = offset & 7;
    if (in_entry >= 4) {
      a += 8 - in_entry;
      continue;
    }
    const u32 n = std::min(4 - in_entry, hi - a);
    std::memcpy(&sprite_copy.entry[offset >> 3][in_entry], vdp->vram + a, n);
    a += n;
  }
}

// Stores k source words (big-endian at p) into VRAM from a on, stepping by
// inc, as k VRAM word writes would; returns the address after them.
u16 vram_run(vdp_state* vdp, u16 a, u16 inc, const u8* p, u32 k) {
  const sprite_table t = sprite_table_of(vdp);
  if (inc == 2 && (a & 1) == 0) {
    // Word after word at even addresses: the source's bytes in their order,
    // in pieces that end where VRAM wraps.
    for (u32 bytes = 2 * k; bytes != 0;) {
      const u32 piece = std::min(bytes, 0x10000u - a);
      std::memcpy(vdp->vram + a, p, piece);
      sprite_note_run(vdp, t, a, a + piece);
      p += piece;
      bytes -= piece;
      a = u16(a + piece);
    }
    return a;
  }
  for (u32 i = 0; i < k; ++i, p += 2, a = u16(a + inc)) {
    const u32 e = a & 0xFFFEu;
    const u32 odd = a & 1;
    vram_store(vdp, t, e, p[odd]);
    vram_store(vdp, t, e + 1, p[odd ^ 1]);
  }
  return a;
}

// Stores a run of k source words (big-endian at p) by the access code,
// stepping by inc, as k words of the transfer would be stored, and passes
// them through the write FIFO, which keeps the last of them.
void dma_run(vdp_state* vdp, u16 inc, const u8* p, u32 k) {
  u16 a = vdp->access_addr;
  switch (vdp->access_code & 0xF) {
    case 3:
      for (u32 i = 0; i < k; ++i, a = u16(a + inc)) cram_store(vdp, a, bus_load_be16(p + 2 * i));
      break;
    case 5:
      for (u32 i = 0; i < k; ++i, a = u16(a + inc)) vsram_store(vdp, a, bus_load_be16(p + 2 * i));
      break;
    default:
      if (read_code(vdp->access_code)) a = u16(a + k * inc);
      else a = vram_run(vdp, a, inc, p, k);
      break;
  }
  vdp->access_addr = a;
  for (u32 i = k > 3 ? k - 3 : 0; i < k; ++i) fifo_push(vdp, bus_load_be16(p + 2 * i));
}

}  // namespace

void vdp_dma_68k(vdp_state* vdp) {
  if (!vdp->dma_read) return;
  u32 n = dma_length(vdp);
  if (n == 0) n = 65536;
  u32 src = dma_source(vdp);

  // The stall is charged before the transfer: words per line depend on the
  // width and on whether the display is being drawn.
  const bool h40 = vdp->regs[12] & 1;
  const bool active = !vdp->in_vblank && (vdp->regs[1] & 0x40);
  const u64 per_line = active ? (h40 ? 18 : 16) : (h40 ? 205 : 166);
  vdp_dma_stall += u32(u64(n) * 488 / per_line);

  // Words that plain memory holds are taken in runs, each up to where the
  // source wraps inside its 128 KiB block; the rest word by word from the
  // read callback. Each word passes through the write FIFO, as a data-port
  // write's does.
  const vdp_dma_span_fn span = vdp->dma_read == span_read ? span_of : nullptr;
  const u16 inc = vdp->regs[15];
  while (n != 0) {
    if (span != nullptr) {
      const u32 to_wrap = (0x20000 - (src & 0x1FFFF)) >> 1;
      const u8* p = nullptr;
      const u32 k = span(vdp->dma_read_ctx, src, std::min(n, to_wrap), &p);
      if (k != 0) {
        dma_run(vdp, inc, p, k);
        n -= k;
        src = ((src + 2 * k) & 0x1FFFF) | (src & 0xFE0000);
        continue;
      }
    }
    const u16 w = vdp->dma_read(vdp->dma_read_ctx, src);
    fifo_push(vdp, w);
    store_word(vdp, vdp->access_addr, w);
    vdp->access_addr = u16(vdp->access_addr + inc);
    src = ((src + 2) & 0x1FFFF) | (src & 0xFE0000);  // wraps inside its 128 KiB block
    n -= 1;
  }
}

void vdp_set_dma_span(vdp_dma_read_fn read, vdp_dma_span_fn span) {
  span_read = read;
  span_of = span;
}

u32 vdp_take_dma_cycles() {
  const u32 n = vdp_dma_stall;
  vdp_dma_stall = 0;
  return n;
}

u32 vdp_get_dma_cycles() { return vdp_dma_stall; }
void vdp_set_dma_cycles(u32 n) { vdp_dma_stall = n; }

int vdp_line_event(vdp_state* vdp, u32 line) {
  // The chip has looked for this line's sprites during the line before.
  sprites_found = (vdp->regs[1] & 0x40) ? 1 : 0;
  vdp->line = u16(line);
  const u32 h = vdp_active_height(vdp);
  int due = 0;
  // The counter runs on the active lines and on the first line below them,
  // so with register 10 = 0 line h has its horizontal interrupt too; from
  // the next line on it is held at register 10.
  if (line <= h) {
    if (vdp->hint_counter == 0) {
      vdp->hint_counter = vdp->regs[10];
      if (vdp->regs[0] & 0x10) due |= VDP_LINE_HINT_DUE;
    } else {
      vdp->hint_counter -= 1;
    }
  } else {
    vdp->hint_counter = vdp->regs[10];
  }
  if (line == h) {
    vdp->in_vblank = 1;
    vdp->vint_pending = 1;
    if (vdp->regs[1] & 0x20) due |= VDP_LINE_VINT_DUE;
  }
  if (line == 0) {
    vdp->in_vblank = 0;
    // Each interlaced frame shows the other field.
    vdp->odd_field = interlaced(vdp) ? vdp->odd_field ^ 1 : 0;
  }
  return due;
}

u32 vdp_active_height(const vdp_state* vdp) { return (vdp->regs[1] & 0x08) ? 240 : 224; }

u32 vdp_frame_height(const vdp_state* vdp) { return vdp_active_height(vdp) << (vdp_is_interlace2(vdp) ? 1 : 0); }

int vdp_is_interlace2(const vdp_state* vdp) { return (vdp->regs[12] & 0x06) == 0x06 ? 1 : 0; }

const char* vdp_plane_impl_name() { return "SCALAR"; }

// ---- Sprite table copy ------------------------------------------------------

u32 vdp_sprite_table_base(const vdp_state* vdp) {
  // H40 ignores register 5 bit 0: its table of 80 entries starts on 1 KiB.
  return (u32(vdp->regs[5] & ((vdp->regs[12] & 1) ? 0x7E : 0x7F)) * 512) & 0xFFFF;
}

const vdp_sprite_cache& vdp_sprite_copy() { return sprite_copy; }

void vdp_sprite_copy_reload(const vdp_state* vdp) {
  const u32 base = vdp_sprite_table_base(vdp);
  for (u32 i = 0; i < VDP_SPRITE_ENTRIES; ++i)
    std::memcpy(sprite_copy.entry[i], vdp->vram + ((base + 8 * i) & 0xFFFF), 4);
  sprite_copy.writes += 1;
}

int vdp_sprite_copy_matches(const vdp_state* vdp) {
  const u32 base = vdp_sprite_table_base(vdp);
  for (u32 i = 0; i < VDP_SPRITE_ENTRIES; ++i)
    if (std::memcmp(sprite_copy.entry[i], vdp->vram + ((base + 8 * i) & 0xFFFF), 4) != 0) return 0;
  return 1;
}

int vdp_line_sprites_found() { return sprites_found; }
