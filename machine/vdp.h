// The VDP's host side: control and data ports, registers, DMA, status word,
// HV counter, the per-scanline line event and the event ring.
#pragma once

#include "base/types.h"

struct vdp_state;  // machine/vdp_state.h

void vdp_reset(vdp_state* vdp);
void vdp_control_write(vdp_state* vdp, u16 word);
void vdp_data_write(vdp_state* vdp, u16 word);
u16 vdp_data_read(vdp_state* vdp);
u16 vdp_status_read(vdp_state* vdp);
// The HV counter for a read `line_clock` master clocks into the current
// line (counted from where the V counter steps, 0-3419).
u16 vdp_hv_counter(const vdp_state* vdp, u32 line_clock);
u16 vdp_data_peek(vdp_state* vdp);
u16 vdp_status_peek(vdp_state* vdp);
// The interrupts a line event reports due.
constexpr int VDP_LINE_HINT_DUE = 1;           // horizontal interrupt (level 4)
constexpr int VDP_LINE_VINT_DUE = 2;           // vertical interrupt (level 6)
int vdp_line_event(vdp_state* vdp, u32 line);  // VDP_LINE_HINT_DUE | VDP_LINE_VINT_DUE
// The 68000 has taken the vertical interrupt: its pending bit (status bit 7)
// clears here, not on a status read.
void vdp_vint_taken(vdp_state* vdp);

u32 vdp_take_dma_cycles();
u32 vdp_get_dma_cycles();
void vdp_set_dma_cycles(u32 n);

u32 vdp_active_height(const vdp_state* vdp);
u32 vdp_frame_height(const vdp_state* vdp);
int vdp_is_interlace2(const vdp_state* vdp);
const char* vdp_plane_impl_name();

void vdp_dma_start(vdp_state* vdp);  // after every second control word
void vdp_dma_68k(vdp_state* vdp);    // 68000-to-VDP transfer with its stall

// Direct access to the memory a 68000-to-VDP DMA reads: for a source address,
// host bytes holding the big-endian words that the read callback would
// return from there on, one after another, and how many of them (at most
// `max_words`; 0 where only the read callback can answer, as for ports or
// memory that is not plain). A DMA takes its words from there, in runs, while
// the record's read callback is the one the span was set for; elsewhere, and
// with no span set (null), it asks the read callback word by word.
// The DMA source callback: the big-endian word at a 68000 address.
using vdp_dma_read_fn = u16 (*)(void* ctx, u32 address);
using vdp_dma_span_fn = u32 (*)(void* ctx, u32 address, u32 max_words, const u8** bytes);
void vdp_set_dma_span(vdp_dma_read_fn read, vdp_dma_span_fn span);

// 68000 cycles owed for 68000-to-VDP DMA since the bus last took them.
extern u32 vdp_dma_stall;

// ---- Sprite table copy ------------------------------------------------------

// The chip keeps its own copy of the first four bytes (Y word, size, link)
// of each sprite table entry. VRAM writes that land in the table at the time
// they are made fill it (port writes, fills and 68000 DMA; a VRAM copy does
// not); moving the table (register 5) does not either, so the link
// walk can read Y, size and link of the old table with X and attributes of
// the new one. Like the DMA stall it lives beside the record (one VDP).
constexpr u32 VDP_SPRITE_ENTRIES = 80;  // entries the walk can reach (H40; H32 64)

struct vdp_sprite_cache {
  u8 entry[VDP_SPRITE_ENTRIES][4];  // bytes 0-3 of each entry as written
  // Writes into the table (any byte of its entries, copied or not) and
  // reloads: the renderer keeps what it derived from the table while this
  // stays the same.
  u32 writes;
};

const vdp_sprite_cache& vdp_sprite_copy();
// Fills the copy from the table in VRAM: after a load, and after tests and
// tools wrote the record directly. Counts as a write.
void vdp_sprite_copy_reload(const vdp_state* vdp);
// Whether the copy holds exactly the table's bytes in VRAM.
int vdp_sprite_copy_matches(const vdp_state* vdp);
// The table's base address: register 5 x 512, bit 0 ignored in H40.
u32 vdp_sprite_table_base(const vdp_state* vdp);

// Whether the chip found sprites for the current line: it finds a line's
// sprites during the line before, and none while the display is off, so
// the first line after the display is switched on shows none. Set at each
// line event; 1 after a reset.
int vdp_line_sprites_found();

// ---- Event ring -------------------------------------------------------------

// Kinds of logged port events.
enum : u8 {
  VDP_EV_REGISTER = 1,    // register write; code = register index
  VDP_EV_ADDRESS = 2,     // second word of an address set
  VDP_EV_DATA = 3,        // data-port write; reason 3 when it completed a fill
  VDP_EV_DMA_68K = 4,     // 68000-to-VDP DMA started; reason 2 without a read callback
  VDP_EV_FILL_ARMED = 5,  // DMA fill armed, waits for the data write
  VDP_EV_COPY = 6,        // VRAM copy performed
  VDP_EV_DMA_OFF = 7,     // DMA requested while register 1 bit 4 is clear; reason 1
};

struct vdp_event {
  u32 seq;    // sequence number
  u8 kind;    // VDP_EV_*
  u8 code;    // access code after the event, or the register index
  u8 reason;  // kind-specific
  u8 vbl;     // in_vblank at the time
  u16 line;   // line at the time
  u16 addr;   // access address (after an address set, before a data write or DMA)
  u16 value;  // word written (kinds 2, 3), register value (kind 1), else 0
  u16 inc;    // register 15 (0 for kind 1)
  u16 len;    // registers 20:19 as written, for the DMA kinds; else 0
  u32 src;    // DMA source: byte address (kinds 4, 7), VRAM source (kind 6), else 0
};

constexpr u32 VDP_EVENT_RING = 16384;  // a power of two
constexpr u32 VDP_EVENT_MASK = VDP_EVENT_RING - 1;

// Event i of the sequence lives at index i & VDP_EVENT_MASK; an entry is valid
// for sequence number i only while its stored seq equals i.
extern vdp_event vdp_event_log[VDP_EVENT_RING];
extern u32 vdp_event_seq;  // sequence number of the next event, never reset
