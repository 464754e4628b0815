// What the line renderer's own files share and nothing else needs: the
// register fields a line reads, its geometry, the layer pixel format and the
// decoded pattern rows, the records a line is drawn with, and the stages'
// entry points. Tests that look inside the renderer include it too.
//
// The renderer's files, by stage (each opens with its summary):
//   vdp_render.cpp          the public entry points, the line's set-up kept
//                           from line to line, and the line itself: its
//                           pads, a display that is off, a line of one
//                           colour, else the stages below in turn
//   vdp_render_sprites.cpp  the sprite pass: the link walk kept from line to
//                           line, and the line's sprite rows, a cell at a
//                           time or, with AVX2, a row at a time
//   vdp_render_layers.cpp   the background planes and the window: a tile at
//                           a time or, with AVX2, eight tiles at a time from
//                           the line's queued stretches
//   vdp_render_compose.cpp  the compositor: the priority order and
//                           shadow/highlight, and the colours of the indices
// Each stage's plain kernels and the AVX2 kernels that replace them on a CPU
// that has it (`vdp_render_internal::avx2`) lie side by side in its file.
// The stages take the records they work on: `vdp_render_internal`, what is
// kept from line to line (one instance, `vdp_render_internals`), and
// `line_state`, the line being drawn.
//
// The compositor has three versions of the priority order and
// shadow/highlight, which must give the same index for every pixel:
// - composite_pixel (below): one pixel at a time, the winner looked up in a
//   table by the pixels' opaque and priority bits. It colours a line of
//   uniform plane rows, the pixels of the plane-B diagnostic, and the last
//   pixels of a line (fewer than 16) on either path;
// - composite16 (vdp_render_compose.cpp): sixteen pixels at once in
//   portable vectors, for CPUs without AVX2 and the sixteen pixels the
//   32-pixel loops leave;
// - composite_pixels32 (vdp_render_compose.cpp): thirty-two pixels at once
//   with AVX2, in composite32 (indices, then their colours by bank) and
//   composite_colours32 (indices and colours in one pass, on lines without
//   shadow/highlight).
// Each is the rule written out again in the form its width runs fastest in
// (a table look-up; masks of whole bytes; masks read only in bit 7 by the
// byte blends), so a change to one needs the same change to the others.
// Tests that pin them to each other and to the rule:
// VdpReference.RandomStatesMatchThePixelRules in
// tests/machine/vdp_reference_test.cpp (random states in every mode against
// a plain reference of the rule, once on each path, indices and colours),
// VdpPixel.* in tests/machine/vdp_render_test.cpp (the rule's cases one
// pixel at a time) and LinesOfUniformPlaneRowsMatchTheirDrawing there (a
// line of one colour against its drawing, on both paths).
#pragma once

#include <immintrin.h>

#include <array>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstring>

#include "base/types.h"
#include "machine/vdp.h"
#include "machine/vdp_render.h"
#include "machine/vdp_state.h"

static_assert(std::endian::native == std::endian::little, "decoded tile rows are stored as little-endian words");

namespace vdp_render_detail {

// ---- Register fields --------------------------------------------------------
// The register bits the renderer reads, by name (regs is the record's
// register file).

inline bool left_column_blanked(const u8* regs) { return regs[0] & 0x20; }  // register 0 bit 5
inline bool display_enabled(const u8* regs) { return regs[1] & 0x40; }      // register 1 bit 6
inline u32 plane_a_base(const u8* regs) { return u32(regs[2] & 0x38) * 1024; }
// H40 ignores register 3 bit 1 as well: its window table is 4 KiB.
inline u32 window_base(const u8* regs, bool h40) { return u32(regs[3] & (h40 ? 0x3C : 0x3F)) * 1024; }
inline u32 plane_b_base(const u8* regs) { return u32(regs[4] & 0x07) * 8192; }
inline u8 backdrop_index(const u8* regs) { return regs[7] & 0x3F; }
inline u32 hscroll_mode(const u8* regs) { return regs[11] & 3; }  // whole screen, mode 1, strips, lines
inline bool column_vscroll(const u8* regs) { return regs[11] & 0x04; }
inline bool h40_mode(const u8* regs) { return regs[12] & 0x01; }
inline bool interlace2_mode(const u8* regs) { return (regs[12] & 0x06) == 0x06; }
inline bool shadow_highlight_mode(const u8* regs) { return regs[12] & 0x08; }
// The bits of register 12 that shape the sprite table: H40 and interlace.
inline u32 sprite_mode_bits(const u8* regs) { return regs[12] & 0x07; }
inline u32 hscroll_table_base(const u8* regs) { return (u32(regs[13]) * 1024) & 0xFFFF; }
// Register 16's plane width (bits 0-1) and height (bits 4-5) fields.
inline u32 plane_width_field(const u8* regs) { return regs[16] & 3; }
inline u32 plane_height_field(const u8* regs) { return (regs[16] >> 4) & 3; }
// The window's horizontal split in pixels and whether it covers the right
// of it (register 17); its vertical split in lines and whether it covers
// what lies below (register 18).
inline i32 window_h_split(const u8* regs) { return (regs[17] & 0x1F) * 16; }
inline bool window_right(const u8* regs) { return regs[17] & 0x80; }
inline u32 window_v_split(const u8* regs) { return (regs[18] & 0x1F) * 8u; }
inline bool window_down(const u8* regs) { return regs[18] & 0x80; }

// ---- Geometry ---------------------------------------------------------------

struct line_geometry {
  i32 base;   // active width: 320 (H40) or 256
  i32 m;      // margin per side actually used
  i32 inner;  // base + 2m
  i32 width;  // W
  i32 pad;    // left pad d
};

inline line_geometry geometry(const vdp_state* vdp) {
  line_geometry g;
  g.base = h40_mode(vdp->regs) ? 320 : 256;
  const i32 max_margin = (i32(VDP_LINE_MAX) - g.base) / 2;
  g.m = vdp_margin < 0 ? 0 : (vdp_margin > max_margin ? max_margin : vdp_margin);
  g.inner = g.base + 2 * g.m;
  i32 min_width = vdp_min_width > i32(VDP_LINE_MAX) ? i32(VDP_LINE_MAX) : vdp_min_width;
  g.width = g.inner > min_width ? g.inner : min_width;
  g.pad = (g.width - g.inner) / 2;
  return g;
}

// ---- VRAM and pattern rows --------------------------------------------------

inline u16 vram_word(const u8* vram, u32 a) {
  a &= 0xFFFF;
  return u16(vram[a] << 8 | vram[(a + 1) & 0xFFFF]);
}

// Plane or window size in cells from a two-bit field of register 16.
inline u32 plane_cells(u32 field) { return field == 1 ? 64 : (field == 3 ? 128 : 32); }

inline u32 load32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}

__attribute__((target("avx2"))) inline __m256i load256(const u8* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Each 8-byte group's bytes in reverse order: horizontally flipped cells.
__attribute__((target("avx2"))) inline __m256i reverse_cells(__m256i x) {
  const __m256i rev = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15,
                                       14, 13, 12, 11, 10, 9, 8);
  return _mm256_shuffle_epi8(x, rev);
}

// A decoded layer pixel: bits 0-5 palette * 16 + colour, bit 6 opaque, bit 7
// its tile's priority: on opaque pixels, and under shadow/highlight (whose
// intensity reads it there) on transparent ones too. Other transparent
// pixels are 0.
constexpr u8 PIX_OPAQUE = 0x40;
constexpr u8 PIX_PRIORITY = 0x80;

// Eight pixels of one pattern row from its four bytes (row[0] in the low
// byte of `raw`), left pixel in the lowest byte, PIX_OPAQUE set on the opaque
// ones. Nibble i of `x` becomes pixel i: pixel 0 is the high nibble of
// row[0], so the two nibbles of each byte trade places before the spread.
inline u64 decode_pattern_row(u32 raw) {
  const u32 x = ((raw >> 4) & 0x0F0F0F0Fu) | ((raw & 0x0F0F0F0Fu) << 4);
  u64 y = x;
  y = (y | y << 16) & 0x0000FFFF0000FFFFull;
  y = (y | y << 8) & 0x00FF00FF00FF00FFull;
  y = (y | y << 4) & 0x0F0F0F0F0F0F0F0Full;
  // Values are below 16, so adding 15 to each byte carries into bit 4
  // exactly for the opaque ones.
  const u64 ones = ((y + 0x0F0F0F0F0F0F0F0Full) >> 4) & 0x0101010101010101ull;
  return y | ones * PIX_OPAQUE;
}

// Decoded pattern rows, one per four bytes of VRAM, each with the four bytes
// it was decoded from. A row is decoded again only when its bytes differ
// from the kept ones, so whatever wrote VRAM (ports, DMA, loads, tests and
// tools writing the record) is noticed, and one table serves every record.
// All zero at start, which is a correct entry: blank bytes, blank row.
struct pattern_row_cache {
  u32 raw[65536 / 4];
  u64 pix[65536 / 4];
};

// The decoded row at `addr` (a multiple of 4 below 64 KiB), unflipped.
inline u64 pattern_row(pattern_row_cache& rows, const u8* vram, u32 addr) {
  const u32 raw = load32(vram + addr);
  const u32 i = addr >> 2;
  if (rows.raw[i] != raw) {
    rows.raw[i] = raw;
    rows.pix[i] = decode_pattern_row(raw);
  }
  return rows.pix[i];
}

// Eight pixels of one pattern row, pixel 0 in the lowest byte: opaque pixels
// carry the bits `opaque` (palette * 16 [| PIX_PRIORITY]), and every pixel
// the bytes `all`.
inline u64 decode_row(pattern_row_cache& rows, const u8* vram, u32 addr, bool hflip, u8 opaque, u64 all) {
  if (load32(vram + addr) == 0) return all;  // blank rows are common: no lookup
  u64 c = pattern_row(rows, vram, addr);
  if (hflip) c = __builtin_bswap64(c);
  return c | ((c >> 6) & 0x0101010101010101ull) * opaque | all;
}

// A name-table entry's pixel bits by its top three bits (priority,
// palette): palette * 16 | PIX_PRIORITY when set for its opaque pixels, and
// the priority bit in every byte for all of them.
struct entry_flag_table {
  u8 opaque[8];
  u64 all[8];
  constexpr entry_flag_table() : opaque(), all() {
    for (u32 i = 0; i < 8; ++i) {
      opaque[i] = u8((i & 3) << 4 | ((i & 4) ? PIX_PRIORITY : 0));
      all[i] = (i & 4) ? PIX_PRIORITY * 0x0101010101010101ull : 0;
    }
  }
};
inline constexpr entry_flag_table ENTRY_FLAGS;

// One layer's geometry for a line.
struct layer_params {
  u32 table;            // name-table base
  u32 width_cells;      // row stride of the name table
  u32 hmask;            // horizontal pixel mask
  bool clear_priority;  // transparent pixels carry their tile's priority too
};

// The eight layer pixels of the name-table entry `word` (as read from
// VRAM, big-endian) on the tile row `row_offset` bytes into its tile.
// T is 3 (8-line tiles) or 4 (16-line tiles of interlace mode 2); CLEAR
// puts the priority on transparent pixels as well.
template <u32 T, bool CLEAR>
inline u64 tile_row_pixels(pattern_row_cache& rows, const u8* vram, u16 word, u32 row_offset) {
  constexpr u32 TILE_MASK = (1u << T) - 1;
  // Tile number times tile size modulo 64 KiB, straight from the entry.
  constexpr u32 TILE_ADDR_MASK = 0x10000u - (4u << T);
  const u32 entry = __builtin_bswap16(word);
  const u32 vflip = (entry & 0x1000) ? 4 * TILE_MASK : 0;
  const u32 addr = ((entry << (T + 2)) & TILE_ADDR_MASK) + (row_offset ^ vflip);  // never wraps
  const u32 top = entry >> 13;
  return decode_row(rows, vram, addr, entry & 0x800, ENTRY_FLAGS.opaque[top], CLEAR ? ENTRY_FLAGS.all[top] : 0);
}

// ---- What a line is drawn with, kept from line to line ------------------------

// What a line's drawing takes from the registers and the switches, worked
// out again only when one of them changed: most frames keep them from their
// first line to their last.
struct line_setup {
  // The key: the registers the line reads (the others masked to 0) and the
  // switches it was made with.
  u64 regs_key[3];
  i32 margin, min_width;
  int black_margins, b_diag;
  bool valid;

  line_geometry g;
  i32 inner_end;  // g.pad + g.inner
  u8 backdrop;    // register 7's index
  u8 pad_colour;  // the pads' index
  u8 bare;        // the backdrop as it shows where no layer covers it
  bool display;   // register 1 bit 6
  bool h40, il2, sh, column_scroll, left_blank;
  // One vertical scroll for the line's whole width and no plane-B
  // diagnostic: a line whose plane rows are uniform is one colour.
  bool uniform_lines;
  u32 t;       // 3, or 4 in interlace mode 2
  u32 vm, sm;  // plane row mask, vertical scroll mask
  layer_params plane_a, plane_b, window;
  u32 hscroll_mode, hscroll_table;
  u32 window_v_split;
  bool window_down;
  // The window's interval [wl, wr) of the active area on lines outside its
  // vertical band (on lines inside it, the whole area).
  i32 window_l, window_r;
};

// A line's scroll values taken before its interrupt handlers ran: its
// horizontal scroll and all of VSRAM.
struct scroll_latch {
  const vdp_state* vdp = nullptr;  // null while nothing is latched
  u32 line;
  u32 h_a, h_b;
  u16 vsram[40];
};

// The VSRAM line v of `vdp` is drawn with: as latched for it, or the
// current one.
inline const u16* line_vsram(const scroll_latch& latched, const vdp_state* vdp, u32 v) {
  return latched.vdp == vdp && latched.line == v ? latched.vsram : vdp->vsram;
}

// One entry visited by the link walk, with what drawing it needs.
struct sprite_visit {
  // For each cell column, left to right on the screen (the last column's
  // first when flipped), the VRAM address of the pattern row it shows on
  // line L, modulo 64 KiB, less 4 L (plus 4 L when vertically flipped).
  // Row s of the sprite lies 4 s bytes after its row 0: the tiles of a
  // column follow each other and 2^t rows of 4 bytes fill a tile, so that
  // is the tile number plus s >> t, wrapped at 11 bits, times the tile
  // size, plus row s & (2^t - 1). Columns past the width are never shown.
  alignas(16) u32 cell_row[4];
  i16 x;      // X - 128
  i16 start;  // the output pixel of its left edge, x + the x offset it was placed for (sprite_walk)
  u8 cells;   // width in cells
  u8 flags;   // opaque pixels' bits: palette * 16 | PIX_OPAQUE | PIX_PRIORITY if set
  u8 bits;    // SPRITE_HFLIP, SPRITE_VFLIP, SPRITE_PALETTE3, SPRITE_AT_X0, SPRITE_WHOLE
  u8 step;    // 16 when vertically flipped, else 0: the byte offset of its row step (see sprite_pass_avx2)
  u8 clip;    // 32 - 8 * cells: where in SPRITE_CLIP the mask of its width starts
  u8 pixels;  // 8 * cells
};
constexpr u8 SPRITE_HFLIP = 1, SPRITE_VFLIP = 2, SPRITE_PALETTE3 = 4, SPRITE_AT_X0 = 8;
// Its rows lie wholly on the line it was placed for: 0 <= start and start +
// 8 cells <= the width.
constexpr u8 SPRITE_WHOLE = 16;

// The link walk of the sprite table, kept from one pass to the next: the
// entries it visits, in order, with the lines each covers. The walk takes
// each entry's Y, size and link from the chip's copy of the table
// (machine/vdp.h) and its X and attribute from VRAM. It stays valid while
// the table's base and mode, the record and the copy's count of writes into
// the table (which every VRAM store into the table and every reload
// advances) stay the same; a line then finds its sprites with a few vector
// comparisons instead of following the links.
constexpr u32 SPRITE_VISITS = VDP_SPRITE_ENTRIES;  // the most entries one walk visits (H40)
constexpr u32 SPRITE_VISIT_ROOM = (SPRITE_VISITS + 31) / 32 * 32;
struct sprite_walk {
  u32 key = 0;                  // table base | H40 << 16 | interlace mode 2 << 17; ~0 = no walk yet
  u32 regs_key = 0;             // the register bits the key is made from (sprite_regs_key)
  const u8* vram = nullptr;     // the record walked
  u32 writes = 0;               // the copy's write count at the walk
  u32 count = 0;                // entries visited
  i32 lowest_top, highest_end;  // the lines some visit covers lie between
  // First line and one past the last, by 32 visits at a time; unused
  // visits (to the end of the last 32) cover no line.
  alignas(32) i16 top[SPRITE_VISIT_ROOM];
  alignas(32) i16 end[SPRITE_VISIT_ROOM];
  u32 at_x0[SPRITE_VISIT_ROOM / 32];  // bit i: visit 32 q + i has X = 0
  // The x offset and line width the visits' starts and SPRITE_WHOLE were
  // worked out for (INT32_MIN: none yet).
  i32 placed_offset = 0, placed_width = 0;
  sprite_visit visit[SPRITE_VISITS];
};

// Whether the pass for one scanline ran out of sprite pixels or of sprites
// (more than the line's limit), carried to the next scanline (where a
// sprite at X = 0 then masks from the first sprite on): the scanline of
// the latest pass, whether it ran out, and what the scanline before it
// left. Only consecutive scanlines carry, so a frame's first line starts
// afresh.
struct masking_carry {
  i32 scanline = 0;
  bool ran_out = false;
  bool before = false;
};

// What the sprite pass keeps from line to line.
struct sprite_state {
  sprite_walk walk;
  masking_carry carry;
  // The bytes of the sprite line the last pass may have left non-zero,
  // [lo, hi): the next pass clears only those. A pass that draws anything
  // marks its whole width (one clear of the line costs less than keeping
  // the bounds of every sprite).
  i32 dirty_lo = 0, dirty_hi = 0;
  // The chip's copy of the table (every line reads its count of writes).
  const vdp_sprite_cache* copy = nullptr;
};

// The pass's start, set before any line: no walk, nothing placed, and no
// scanline passed. (The record starts all zero, so that it takes no room
// in the executable; these are the values that are not.)
inline void sprite_state_start(sprite_state& ss, const vdp_sprite_cache* copy) {
  ss.walk.key = ss.walk.regs_key = ~0u;
  ss.walk.placed_offset = ss.walk.placed_width = INT32_MIN;
  ss.carry.scanline = -2;
  ss.copy = copy;
}

// The colour table split for byte shuffles: for each bank of 16 indices
// (index >> 4, palette and intensity; 12 banks hold every index a
// composited pixel can have, 0-191) each of the four bytes of its 16
// colours as a 16-byte table, repeated in both halves of a vector. A line
// makes a bank it uses again when the table's colours of the bank are not
// the ones it was made from (CRAM writes change the machine's table between
// lines).
constexpr u32 COLOUR_BANKS = 12;
struct colour_planes {
  alignas(32) u8 plane[COLOUR_BANKS][4][32];
  alignas(32) u32 kept[COLOUR_BANKS * 16];
  u16 made = 0;             // bit b: bank b made
  u16 opaque = 0;           // bit b: the 16 colours of bank b have the top byte 0xFF (the machine's do)
  u16 last_line_banks = 0;  // the banks the last line's pixels used
};

// The sprite pass's pixels packed like layer pixels, for the compositor; an
// operator pixel holds its position with its colour (0x3E highlight, 0x3F
// shadow), its sprite's priority and PIX_OPAQUE clear. The line has 32
// bytes of slack on each side, so that a sprite row of 32 pixels can be
// read and written whole at any position a visible pixel of it can have.
constexpr i32 SPRITE_SLACK = 32;
// The decoded layers, with slack for the spans' whole tiles: 72 bytes in
// front (a column-scrolled stretch's first columns start up to 63 pixels
// before it, 8 mod 32 like the back's) and 136 behind.
constexpr i32 LAYER_FRONT = 72, LAYER_BACK = 136;

// ---- The line being drawn -----------------------------------------------------

// Stretches of a layer line found blank (every pixel 0) and not yet
// written: most lines that have them show nothing but the backdrop, and
// those need no layer pixels at all. The line writes them before it
// composites.
constexpr u32 BLANK_SPANS_MAX = 96;
struct blank_spans {
  u32 count;
  u8* out[BLANK_SPANS_MAX];
  i32 n0[BLANK_SPANS_MAX], n1[BLANK_SPANS_MAX];
};

// The window bug's pixels of the line, copied into layer A once its spans
// are decoded: `count` bytes at `at` from `back` bytes further left.
struct window_bug_copy {
  i32 at, back, count;
};

// The line being drawn, handed from stage to stage with the record (whose
// set-up the line has made current): what it is drawn from and into, and
// what the layers leave the compositor.
struct line_state {
  vdp_state* vdp;
  u32 row;     // output row
  i32 wl, wr;  // the window's interval of the active area
  u8* out;     // colour indices, W of them
  u32* argb;   // their colours through `lut`, or null for indices only
  const u32* lut;
  // Left by the layers: plane B's column at the line's first inner pixel
  // (for the plane-B diagnostic), the blank stretches not yet written and
  // the window bug's copy.
  u32 b_first_px;
  blank_spans blanks;
  window_bug_copy window_bug;
};

}  // namespace vdp_render_detail

// The renderer's state kept from line to line, one instance: the caches of
// what a line is drawn from (the set-up, the decoded pattern rows, the
// sprite walk, the colour banks), the scroll latched for a line, and the
// line buffers the stages hand each other.
struct alignas(4096) vdp_render_internal {
  // 1 while the kernels use 256-bit vectors, which they do from the start
  // on a CPU with AVX2; both ways give the same pixels.
  int avx2 = 0;
  vdp_render_detail::line_setup setup{};
  vdp_render_detail::scroll_latch latched{};
  // The line being drawn.
  vdp_render_detail::line_state line{};
  // The line buffers, all three in the upper half of the record's first
  // 4 KiB page. A vector load or store that straddles two pages costs
  // several times one that does not, and a load issued soon after a store
  // whose address has the same low 12 bits (the same place in another
  // page) waits for that store: the compositor's loads from these buffers
  // follow its stores of the line's indices and colours, which fill the
  // first 512 bytes and 2 KiB of a caller's buffers that start a page. The
  // stages make hundreds of such accesses on each line: in bench_vdp a
  // layer line across a page boundary made a frame 4-7% slower.
  alignas(2048) u8
      sprite_line_store[vdp_render_detail::SPRITE_SLACK + VDP_LINE_MAX + vdp_render_detail::SPRITE_SLACK]{};
  alignas(32) u8 layer_a_store[vdp_render_detail::LAYER_FRONT + VDP_LINE_MAX + vdp_render_detail::LAYER_BACK]{};
  alignas(32) u8 layer_b_store[vdp_render_detail::LAYER_FRONT + VDP_LINE_MAX + vdp_render_detail::LAYER_BACK]{};
  vdp_render_detail::sprite_state sprites{};
  vdp_render_detail::colour_planes planes{};
  vdp_render_detail::pattern_row_cache pattern_rows{};
};
static_assert(offsetof(vdp_render_internal, sprite_line_store) == 2048 &&
                  offsetof(vdp_render_internal, layer_b_store) + sizeof(vdp_render_internal::layer_b_store) <= 4096,
              "the line buffers lie in the upper half of one page");
extern vdp_render_internal vdp_render_internals;

// Test seam: stores 1 for a non-zero flag when the CPU has AVX2, else 0 (for
// tests of both paths).
void vdp_set_avx2(int flag);

namespace vdp_render_detail {

// A stage's record, said to be the module's one: the compiler then reaches
// its members at their fixed addresses instead of holding the record's
// address in a register, which the layers' loops need for themselves (a
// dozen instructions a line). Only the record the stages are handed by the
// line, `vdp_render_internals`, may be given.
inline vdp_render_internal& the_record(vdp_render_internal& rs) {
  if (&rs != &vdp_render_internals) __builtin_unreachable();
  return rs;
}

// The line buffers of the record: the sprite line (pixel 0 past its front
// slack) and layers A (the window or plane A) and B.
inline u8* sprite_line(vdp_render_internal& rs) { return rs.sprite_line_store + SPRITE_SLACK; }
inline u8* layer_a(vdp_render_internal& rs) { return rs.layer_a_store + LAYER_FRONT; }
inline u8* layer_b(vdp_render_internal& rs) { return rs.layer_b_store + LAYER_FRONT; }
inline const u8* sprite_line(const vdp_render_internal& rs) { return rs.sprite_line_store + SPRITE_SLACK; }
inline const u8* layer_a(const vdp_render_internal& rs) { return rs.layer_a_store + LAYER_FRONT; }
inline const u8* layer_b(const vdp_render_internal& rs) { return rs.layer_b_store + LAYER_FRONT; }

// The three lines the compositor reads.
struct line_buffers {
  const u8* sprites;
  const u8* a;
  const u8* b;
};
inline line_buffers line_buffers_of(const vdp_render_internal& rs) {
  return {sprite_line(rs), layer_a(rs), layer_b(rs)};
}

// ---- Sprites (vdp_render_sprites.cpp; the pass is vdp_render_sprites) ------

// Register 5 and the mode bits of register 12 (H40, interlace): equal ones
// make an equal key, so a line checks them instead of working the key out.
inline u32 sprite_regs_key(const u8* regs) { return u32(regs[5]) | sprite_mode_bits(regs) << 8; }

inline bool walk_still_valid(const sprite_state& ss, const u8* vram, u32 regs_key) {
  const sprite_walk& w = ss.walk;
  return w.regs_key == regs_key && w.vram == vram && w.writes == ss.copy->writes;
}

inline u32 scanline_of(const u8* regs, u32 row) { return interlace2_mode(regs) ? row >> 1 : row; }

// Starts a pass on `scanline`: whether the scanline before ran out.
inline bool carry_begin(masking_carry& carry, u32 scanline) {
  if (i32(scanline) != carry.scanline) {
    carry.before = i32(scanline) == carry.scanline + 1 && carry.ran_out;
    carry.scanline = i32(scanline);
  }
  return carry.before;
}

// Whether the sprite pass has nothing to do on the row: nothing of the last
// pass to clear, and no sprites found for the line or none of the walk's
// (still valid) on the row.
inline bool sprite_pass_idle(const sprite_state& ss, const vdp_state* vdp, u32 row) {
  return ss.dirty_lo >= ss.dirty_hi &&
         (!vdp_line_sprites_found() || (walk_still_valid(ss, vdp->vram, sprite_regs_key(vdp->regs)) &&
                                        (i32(row) < ss.walk.lowest_top || i32(row) >= ss.walk.highest_end)));
}

// ---- Fills --------------------------------------------------------------------

// out[0, n) = index and, when `argb` is given, argb[0, n) = colour, for n
// of at least 32: 32 bytes a store, the last store overlapping the one
// before.
__attribute__((target("avx2"))) inline void fill_vectors(u8* dst, i32 bytes, __m256i v) {
  __m256i* p = reinterpret_cast<__m256i*>(dst);
  i32 i = 0;
  for (; i + 256 <= bytes; i += 256, p += 8)
    for (i32 q = 0; q < 8; ++q) _mm256_storeu_si256(p + q, v);
  for (; i + 32 <= bytes; i += 32) _mm256_storeu_si256(p++, v);
  if (i < bytes) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + bytes - 32), v);
}

__attribute__((target("avx2"))) inline void fill_avx2(u8* out, u32* argb, i32 n, u8 index, u32 colour) {
  fill_vectors(out, n, _mm256_set1_epi8(char(index)));
  if (argb) fill_vectors(reinterpret_cast<u8*>(argb), 4 * n, _mm256_set1_epi32(int(colour)));
}

// Fills out[n0, n1) with one index and, when `argb` is given, its colour;
// WIDE with 256-bit stores from 32 pixels on.
template <bool WIDE>
__attribute__((always_inline)) inline void fill_run(u8* out, u32* argb, const u32* lut, i32 n0, i32 n1, u8 index) {
  if (n0 >= n1) return;
  if constexpr (WIDE) {
    if (n1 - n0 >= 32) {
      fill_avx2(out + n0, argb ? argb + n0 : nullptr, n1 - n0, index, argb ? lut[index] : 0);
      return;
    }
  }
  std::memset(out + n0, index, size_t(n1 - n0));
  if (argb) std::fill(argb + n0, argb + n1, lut[index]);
}

// ---- Layers (vdp_render_layers.cpp) -------------------------------------------

// Decodes the line's layer B and layer A (the window on [wl, wr), plane A
// elsewhere) into the record's layer lines once its sprite pass has run,
// and hands the line to the compositor (composite_line); a line that shows
// nothing but the backdrop (every layer pixel transparent and without
// priority, no sprite pixel inside, no plane-B diagnostic) is filled with
// the bare backdrop instead.
void render_layers_plain(vdp_render_internal& rs);
void render_layers_avx2(vdp_render_internal& rs);

// ---- Compositor (vdp_render_compose.cpp) --------------------------------------

// Which pixel wins, by the two top bits (bit 0 opaque, bit 1 priority) of
// the sprite, layer A and layer B pixels: 0 sprite, 1 layer A, 2 plane B,
// 3 backdrop. Only opaque pixels take part.
constexpr u8 pick(u32 key) {
  const u32 s = key & 3, a = (key >> 2) & 3, b = (key >> 4) & 3;
  if (s == 3) return 0;
  if (a == 3) return 1;
  if (b == 3) return 2;
  if (s & 1) return 0;
  if (a & 1) return 1;
  if (b & 1) return 2;
  return 3;
}
struct pick_table {
  u8 v[64];
  constexpr pick_table() : v() {
    for (u32 i = 0; i < 64; ++i) v[i] = pick(i);
  }
};
inline constexpr pick_table PICK;

// The colour index of one pixel from its sprite, layer A and plane B pixels
// by the priority order (and shadow/highlight when SH).
template <bool SH> inline u8 composite_pixel(u32 s, u32 a, u32 b, u8 backdrop) {
  const u32 key = (s >> 6) | (a >> 6) << 2 | (b >> 6) << 4;
  const u32 candidates = s | a << 8 | b << 16 | u32(backdrop) << 24;
  const u32 pick = PICK.v[key];
  u8 colour = u8((candidates >> (8 * pick)) & 0x3F);
  if constexpr (SH) {
    constexpr u32 HIGH = PIX_OPAQUE | PIX_PRIORITY;
    const bool s_hi = (s & HIGH) == HIGH;
    const bool front = (a & HIGH) == HIGH || (b & HIGH) == HIGH;
    const bool op = s != 0 && !(s & PIX_OPAQUE) && ((s & PIX_PRIORITY) || !front);
    const bool colour14 = pick == 0 && (s & 0x4F) == 0x4E;
    const bool dark = (!(s_hi || ((a | b) & PIX_PRIORITY)) || (op && (s & 1))) && !colour14;
    if (op && !(s & 1)) {
      if (!dark) colour = u8(colour + 128);
    } else if (dark) {
      colour = u8(colour + 64);
    }
  }
  return colour;
}

// Resolves the line's pixels [n0, inner end) from the record's sprite and
// layer lines into colour indices in `ls.out` and, when RGB, their colours
// through `ls.lut` into `ls.argb`; WIDE with 256-bit vectors where it can.
template <bool SH, bool DIAG, bool RGB, bool WIDE> void composite(vdp_render_internal& rs, i32 n0);

// The colour planes' banks among `banks` made again where their colours
// are not the table's; the banks of `count` indices (a multiple of 32)
// without shadow/highlight; the colours of a line's `count` indices (a
// multiple of 32, each below 192) whose banks are `banks`, the planes made
// current for them first.
__attribute__((target("avx2"))) void refresh_colour_banks(colour_planes& cp, const u32* lut, u32 banks);
__attribute__((target("avx2"))) u32 banks_of_indices(const u8* index, i32 count);
__attribute__((target("avx2"))) void colours_of_line(colour_planes& cp, const u32* lut, const u8* index, u32* argb,
                                                     i32 count, u32 banks);

// The fused passes, composite_colours32 by the banks the line is expected
// to use (1-15): composite [n0, n1) 32 pixels at a time and give them
// their colours in the same pass, for lines without shadow/highlight whose
// pixels use only those banks, which must be made from the table as it is
// and opaque. Each returns the banks the pixels used when it was asked for
// all four (the expectation can only shrink then), else the ones asked
// for, or one of the following, having done nothing (the first two) or
// having found a pixel of another bank.
constexpr u32 BANKS_STALE = 1u << 16, BANKS_NOT_OPAQUE = 1u << 17, BANKS_EXCEEDED = 1u << 18;
using composite_colours_fn = u32 (*)(vdp_render_internal&, u8*, u32*, const u32*, i32, i32, u8);
extern const std::array<composite_colours_fn, 16> COMPOSITE_COLOURS;

// For lines without shadow/highlight on the AVX2 path: composites pixels
// from n0 on 32 at a time and gives them their colours in the same pass,
// when the banks the line before used are opaque (the colours looked up
// again when the line used others). Returns the number of pixels done (a
// multiple of 32), 0 when it leaves the line to composite. Inline in the
// line, which calls it for most lines the frame loop draws.
__attribute__((target("avx2"))) inline i32 composite_colours(vdp_render_internal& rs, i32 n0) {
  const line_state& ls = rs.line;
  u8* const out = ls.out;
  u32* const argb = ls.argb;
  const u32* const lut = ls.lut;
  const i32 n1 = rs.setup.inner_end;
  const u8 backdrop = rs.setup.backdrop;
  colour_planes& planes = rs.planes;
  const i32 done = (n1 - n0) & ~31;
  const u32 expected = planes.last_line_banks & 0xF;
  if (done <= 0 || expected == 0) return 0;
  u32 used = COMPOSITE_COLOURS[expected](rs, out, argb, lut, n0, n1, backdrop);
  if (used == BANKS_STALE) {
    refresh_colour_banks(planes, lut, expected);
    used = COMPOSITE_COLOURS[expected](rs, out, argb, lut, n0, n1, backdrop);
  }
  if (used == BANKS_NOT_OPAQUE) return 0;
  if (used == BANKS_EXCEEDED) {
    // Their colours again with the banks the line did use.
    used = banks_of_indices(out + n0, done);
    colours_of_line(planes, lut, out + n0, argb + n0, done, used);
  }
  planes.last_line_banks = u16(used);
  return done;
}

// The compositor for the line's inner pixels, by its modes: the fused
// passes first where they can take the line, the rest by composite.
template <bool WIDE> __attribute__((always_inline)) inline void composite_line(vdp_render_internal& rs) {
  const line_state& ls = rs.line;
  const line_setup& s = rs.setup;
  const i32 inner_end = s.inner_end;
  // Pixels before n0 composited (and given their colours) already.
  i32 n0 = s.g.pad;
  if constexpr (WIDE) {
    if (ls.argb && !s.sh && !s.b_diag) n0 += composite_colours(rs, n0);
  }
  if (n0 >= inner_end) return;
  const auto run = [&]<bool SH, bool DIAG>() {
    if (ls.argb) composite<SH, DIAG, true, WIDE>(rs, n0);
    else composite<SH, DIAG, false, WIDE>(rs, n0);
  };
  if (s.b_diag) {
    if (s.sh) run.template operator()<true, true>();
    else run.template operator()<false, true>();
  } else {
    if (s.sh) run.template operator()<true, false>();
    else run.template operator()<false, false>();
  }
}

}  // namespace vdp_render_detail
