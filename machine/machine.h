// The emulated console as one unit: construction of the machine record with
// the callbacks between its members bound, and the frame loop that runs 262
// scanlines interleaving the 68000 (on the game fiber), the Z80, interrupts
// and line output in the colours of machine/vdp_colour.h.
#pragma once

#include "base/types.h"

struct machine_state;  // machine/machine_state.h
struct z80_state;      // machine/z80.h

constexpr u32 MACHINE_LINES = 262;
constexpr u32 MACHINE_LINE_CLOCKS = 3420;     // master clocks per scanline
constexpr u32 MACHINE_FRAME_CLOCKS = 896040;  // 262 x 3420
constexpr u32 MACHINE_M68K_SLICE = 488;       // 68000 cycles per scanline
constexpr u32 MACHINE_Z80_SLICE = 228;        // Z80 T-states per scanline
constexpr u32 MACHINE_Z80_CLOCK_DIV = 15;     // master clocks per Z80 T-state
constexpr u32 MACHINE_M68K_CLOCK_DIV = 7;     // master clocks per 68000 cycle
constexpr u32 MACHINE_LINE_BUFFER = 512;      // widest output line

// The machine's place in the frame, module state outside the record.
extern u32 machine_frame;       // frames completed since start-up
extern u32 machine_scanline;    // scanline being run (0-261)
extern u32 machine_line_start;  // master clock at which the current line began
extern u32 machine_z80_offset;  // master clocks from the line start to the Z80 instruction
// cycle_clock where the current line began for the 68000: at the start of
// the line's game slice, less the interrupt debt the slice pays first.
extern u32 machine_m68k_line_origin;

// The Z80's position in the frame in master clocks: the start of the current
// line plus the clocks into the line's Z80 slice. Z80 sound-chip writes are
// stamped with it, and interrupt side calls place their handlers' bus
// accesses at it.
u32 machine_master_cycle();
// Where in the current line a 68000 bus access falls, in master clocks from
// the line's start (0-3419): in the game slice by the cycles since the
// line's origin, in an interrupt side call by the handler's place, which
// clock_bias sets from the line's position. Past the line's end (a slice's
// last instruction running over, a long handler) it counts on from the
// start again.
u32 machine_m68k_line_clock();

// The per-row request the frame loop hands to a line renderer. `count` and
// `fetched` are filled in by machine_fetch_line.
struct line_request {
  machine_state* machine;
  u32 row;
  u32 count;
  u32 fetched;
  u8* indices;
  u32* argb;
};

using machine_fetch_fn = const u32* (*)(line_request* request);
using machine_line_sink_fn = void (*)(void* user, u32 row, const u32* pixels, u32 count);

// Optional deferred line renderer of the caller (the front end's custom
// renderer): asked for every visible row whether it wants the row; when it
// does, it gets the fetch function and decides itself whether to fetch.
// `line_target`, when given, names where a row the sink is handed may be
// composed in its colours straight away (room for MACHINE_LINE_BUFFER
// pixels), so that the sink need not copy it there; null for a row keeps
// the frame loop's own buffer.
struct line_renderer_ops {
  int (*available)(void* user);
  void (*render_line)(void* user, machine_state* machine, u32 row, u32 width, machine_fetch_fn fetch,
                      line_request* request);
  u32* (*line_target)(void* user, u32 row);
};

void machine_init();
void machine_run_frame(machine_line_sink_fn sink, void* user, const line_renderer_ops* ops);
const u32* machine_fetch_line(line_request* request);

// The CRAM-write callback machine_init binds: the CRAM colour rule
// (vdp_colour_set), which sets color_lut's entries of the index.
void machine_cram_color(void* context, u32 index, u16 word);
void machine_set_pad(u32 port, u16 pad_word);
void machine_set_pad_six_button(u32 port, u32 flag);
u16 machine_z80_pc();

// Callbacks between the members of the record.
u16 machine_vdp_read16(void* context, u32 address);
// The memory machine_vdp_read16 reads, seen directly (bus_dma_span).
u32 machine_vdp_span(void* context, u32 address, u32 max_words, const u8** bytes);
u8 machine_z80_read(void* user, u16 address);
void machine_z80_write(void* user, u16 address, u8 value);
u8 machine_z80_port_in(z80_state* z80, u8 port);
void machine_z80_port_out(z80_state* z80, u8 port, u8 value);

// Re-binding after a load: the bus's VDP pointer, the Z80 callbacks and user
// pointer, then color_lut 0-191 rebuilt from CRAM (entry 192 is kept). The
// VDP's own callbacks are the caller's business.
void machine_rebind();
void machine_rebuild_colors();
