// The VDP line renderer on small scenes built in VRAM, CRAM, VSRAM and the
// registers, comparing the colour indices it writes.
#include "machine/vdp_render.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "machine/vdp.h"
#include "machine/vdp_render_internal.h"
#include "tests/machine/vdp_fixture.h"

using namespace vdp_fixture;

namespace {

vdp_state g_vdp;

struct line {
  std::array<u8, VDP_LINE_MAX + 16> px;
  u32 width;
};

class VdpRender : public ::testing::Test {
 protected:
  vdp_state* v = &g_vdp;
  void SetUp() override { reset_scene(v); }
  void TearDown() override { reset_scene(v); }  // the switches are module state

  line render(u32 row) {
    line l;
    l.px.fill(0xEE);
    l.width = vdp_render_line(v, row, l.px.data());
    return l;
  }
  // Starts of the runs of `colour` and their lengths, as (start, length) pairs.
  static std::vector<std::pair<u32, u32>> runs(const line& l, u8 colour) {
    std::vector<std::pair<u32, u32>> out;
    for (u32 x = 0; x < l.width; ++x) {
      if (l.px[x] != colour) continue;
      if (x == 0 || l.px[x - 1] != colour) out.push_back({x, 0});
      out.back().second += 1;
    }
    return out;
  }
  using spans = std::vector<std::pair<u32, u32>>;
};

// ---- Geometry ---------------------------------------------------------------

TEST_F(VdpRender, WidthPadsAndMargins) {
  struct row {
    bool h40;
    i32 margin, min_width;
    bool black;
    u32 width, pad, inner;
  };
  const row rows[] = {
      // clang-format off
      {true, 0, 0, false, 320, 0, 320},
      {false, 0, 320, false, 320, 32, 256},  // H32 widened to 320: 32-pixel pads
      {true, 200, 0, false, 512, 0, 512},    // margin used as 96
      {false, 200, 0, true, 512, 0, 512},    // margin used as 128
      {true, -5, 0, false, 320, 0, 320},
      {false, 10, 301, true, 301, 12, 276},  // odd remainder goes to the right pad
      {true, 0, 600, true, 512, 96, 320},    // minimum width clamped to 512
      // clang-format on
  };
  v->regs[7] = 0x05;
  solid_tile(v, 1, 3);
  for (u32 r = 0; r < 32; ++r)
    for (u32 c = 0; c < 64; ++c) cell(v, PLANE_A, 64, c, r, entry(1));
  for (const row& rw : rows) {
    v->regs[12] = rw.h40 ? 0x81 : 0x00;
    vdp_set_widescreen_margin(rw.margin);
    vdp_set_min_output_width(rw.min_width);
    vdp_set_black_margins(rw.black);
    const line l = render(7);
    const u8 pad = rw.black ? VDP_COLOR_BLACK : 5;
    ASSERT_EQ(l.width, rw.width) << rw.margin << " " << rw.min_width;
    EXPECT_EQ(vdp_output_width(v), rw.width);
    spans expect_pad;
    if (rw.pad) expect_pad.push_back({0, rw.pad});
    if (rw.width > rw.pad + rw.inner) expect_pad.push_back({rw.pad + rw.inner, rw.width - rw.pad - rw.inner});
    EXPECT_EQ(runs(l, pad), expect_pad) << rw.margin << " " << rw.min_width;
    EXPECT_EQ(runs(l, 3), (spans{{rw.pad, rw.inner}}));
    EXPECT_EQ(l.px[rw.width], 0xEE);  // nothing written past W
  }
}

TEST_F(VdpRender, SpriteOriginFollowsPadAndMargin) {
  solid_tile(v, 1, 6);
  sprite(v, 0, 128, 128, 1, 1, 0, entry(1, 1));
  v->regs[12] = 0x00;  // H32
  vdp_set_min_output_width(320);
  EXPECT_EQ(runs(render(0), 0x16), (spans{{32, 8}}));
  vdp_render_sprites_only(v, 0);
  EXPECT_EQ(vdp_sprite_line_buffers().sprite_opaque[32], 1);
  EXPECT_EQ(vdp_sprite_line_buffers().sprite_opaque[31], 0);

  vdp_set_min_output_width(0);
  vdp_set_widescreen_margin(40);  // x = 0 of the active area is output pixel 40
  EXPECT_EQ(runs(render(0), 0x16), (spans{{40, 8}}));
}

TEST_F(VdpRender, DisplayOffShowsBackdropAndLeavesSpriteFlags) {
  v->regs[1] = 0x04;
  v->regs[7] = 0x09;
  v->regs[12] = 0x00;
  vdp_set_min_output_width(300);
  vdp_set_black_margins(1);
  solid_tile(v, 1, 6);
  for (u32 c = 0; c < 64; ++c) cell(v, PLANE_A, 64, c, 0, entry(1));
  sprite(v, 0, 128, 128, 1, 1, 1, entry(1));
  sprite(v, 1, 130, 128, 1, 1, 0, entry(1));  // would collide
  const line l = render(0);
  EXPECT_EQ(l.width, 300u);
  EXPECT_EQ(runs(l, VDP_COLOR_BLACK), (spans{{0, 22}, {278, 22}}));
  EXPECT_EQ(runs(l, 9), (spans{{22, 256}}));
  vdp_render_sprites_only(v, 0);
  EXPECT_EQ(v->sprite_collision, 0);
  v->regs[1] = 0x44;
  vdp_render_sprites_only(v, 0);
  EXPECT_EQ(v->sprite_collision, 1);
}

// Register 0 bit 5: the first 8 pixels of the drawn line show the backdrop,
// hiding the planes and sprites there (games set it to hide the column fine
// horizontal scrolling leaves). With margins that is the left margin's first
// 8 pixels; the pads keep the pad colour. Under shadow/highlight the blanked
// pixels show the backdrop shadowed, as a backdrop with no layer over it
// always is. Plane A is colour 3 everywhere with priority (normal intensity
// under shadow/highlight), a 16-pixel sprite of colour 0x11 starts at screen
// x 0, the backdrop is 5. (A simpler rule blanks to the plain backdrop
// under shadow/highlight too.)
TEST_F(VdpRender, LeftColumnBlank) {
  struct row {
    u8 reg0;
    bool h40, sh;
    i32 margin, min_width;
    spans backdrop;   // runs of colour 5, or of 5 + 64 under shadow/highlight
    u32 sprite_from;  // first output pixel showing the sprite
  };
  const row rows[] = {
      // clang-format off
      {0x20, true, false, 0, 0, {{0, 8}}, 8},
      {0x00, true, false, 0, 0, {}, 0},
      {0x24, true, true, 0, 0, {{0, 8}}, 8},        // shadowed backdrop
      {0x20, false, true, 0, 320, {{32, 8}}, 40},   // shadowed, after the 32-pixel pad
      {0x20, true, true, 16, 0, {{0, 8}}, 16},      // shadowed, the margin's first 8 pixels
      {0x20, false, false, 0, 320, {{32, 8}}, 40},  // after the 32-pixel pad
      {0x20, true, false, 16, 0, {{0, 8}}, 16},     // the margin's first 8 pixels
      // clang-format on
  };
  for (const row& r : rows) {
    reset_scene(v, r.h40);
    v->regs[0] = r.reg0;
    v->regs[7] = 0x05;
    if (r.sh) v->regs[12] |= 0x08;
    vdp_set_widescreen_margin(r.margin);
    vdp_set_min_output_width(r.min_width);
    vdp_set_black_margins(1);
    solid_tile(v, 1, 3);
    solid_tile(v, 2, 1);
    solid_tile(v, 3, 1);
    for (u32 rr = 0; rr < 32; ++rr)
      for (u32 c = 0; c < 64; ++c) cell(v, PLANE_A, 64, c, rr, entry(1, 0, true));
    sprite(v, 0, 128, 128, 2, 1, 0, entry(2, 1, true));
    const line l = render(0);
    EXPECT_EQ(runs(l, r.sh ? 5 + 64 : 5), r.backdrop) << int(r.reg0) << " " << r.margin << " " << r.min_width;
    const u32 sprite_start = u32(r.min_width ? (r.min_width - 256) / 2 : 0) + u32(r.margin);
    EXPECT_EQ(runs(l, 0x11), (spans{{r.sprite_from, sprite_start + 16 - r.sprite_from}})) << int(r.reg0);
  }

  // A line of nothing but the backdrop (no plane, no sprite) is shadowed
  // whole under shadow/highlight, its blanked column as well.
  for (const bool sh : {false, true}) {
    reset_scene(v);
    v->regs[0] = 0x20;
    v->regs[7] = 0x05;
    if (sh) v->regs[12] |= 0x08;
    EXPECT_EQ(runs(render(0), sh ? 5 + 64 : 5), (spans{{0, 320}})) << sh;
  }
}

// ---- Priority and shadow/highlight -----------------------------------------

// CLEAR: a high-priority tile whose pixel here is transparent.
enum layer { NONE, LOW, HIGH, CLEAR };

// One pixel at (0, 0): a sprite of colour 0x11 (or a palette-3 operator
// colour), plane A 0x22, plane B 0x33, backdrop 0x05.
inline u16 layer_entry(layer l, u32 tile, u32 palette) {
  return l == CLEAR ? entry(0, palette, true) : entry(tile, palette, l == HIGH);
}

class VdpPixel : public VdpRender {
 protected:
  u8 pixel(layer s, layer a, layer b, bool sh, u8 sprite_colour = 1, u8 sprite_palette = 1) {
    reset_scene(v);
    v->regs[7] = 0x05;
    if (sh) v->regs[12] |= 0x08;
    solid_tile(v, 1, sprite_colour);
    solid_tile(v, 2, 2);
    solid_tile(v, 3, 3);
    if (a != NONE) cell(v, PLANE_A, 64, 0, 0, layer_entry(a, 2, 2));
    if (b != NONE) cell(v, PLANE_B, 64, 0, 0, layer_entry(b, 3, 3));
    if (s != NONE) sprite(v, 0, 128, 128, 1, 1, 0, entry(1, sprite_palette, s == HIGH));
    return render(0).px[0];
  }
};

TEST_F(VdpPixel, PriorityOrder) {
  struct row {
    layer s, a, b;
    u8 colour;
  };
  const row rows[] = {
      // clang-format off
      {NONE, NONE, NONE, 0x05}, {LOW, LOW, LOW, 0x11},   {HIGH, HIGH, HIGH, 0x11},
      {LOW, HIGH, LOW, 0x22},   {LOW, LOW, HIGH, 0x33},  {LOW, HIGH, HIGH, 0x22},
      {HIGH, LOW, HIGH, 0x11},  {NONE, LOW, LOW, 0x22},  {NONE, NONE, LOW, 0x33},
      {NONE, LOW, HIGH, 0x33},  {LOW, NONE, NONE, 0x11}, {NONE, HIGH, LOW, 0x22},
      // clang-format on
      // A transparent pixel wins nothing, whatever its tile's priority.
      {LOW, CLEAR, LOW, 0x11},
      {NONE, CLEAR, LOW, 0x33},
      {NONE, LOW, CLEAR, 0x22},
      {NONE, CLEAR, CLEAR, 0x05},
  };
  for (const row& r : rows) EXPECT_EQ(pixel(r.s, r.a, r.b, false), r.colour) << r.s << r.a << r.b;
}

// Colour 14 of an ordinary sprite (palettes 0-2) is never shadowed: where
// the sprite pixel shows it keeps normal intensity, however dark the
// position; other colours and pixels of other layers follow the usual rule.
// (A simpler rule shadows it like any colour.)
TEST_F(VdpPixel, SpriteColour14IsNeverShadowed) {
  struct row {
    layer s, a, b;
    u8 sprite_colour, sprite_palette;
    bool sh;
    u8 colour;
  };
  const row rows[] = {
      // clang-format off
      {LOW, NONE, NONE, 14, 0, true, 0x0E},
      {LOW, LOW, LOW, 14, 1, true, 0x1E},
      {LOW, NONE, NONE, 14, 2, true, 0x2E},
      {HIGH, LOW, NONE, 14, 2, true, 0x2E},
      {LOW, NONE, NONE, 13, 2, true, 0x2D + 64},   // another colour is shadowed
      {LOW, NONE, NONE, 15, 1, true, 0x1F + 64},
      {LOW, LOW, HIGH, 14, 1, true, 0x33},          // plane B in front: its own rule
      {LOW, LOW, NONE, 14, 3, true, 0x22},          // palette 3: the highlight operator
      {LOW, NONE, NONE, 14, 2, false, 0x2E},
      // clang-format on
  };
  for (const row& r : rows)
    EXPECT_EQ(pixel(r.s, r.a, r.b, r.sh, r.sprite_colour, r.sprite_palette), r.colour)
        << r.s << r.a << r.b << " colour " << int(r.sprite_colour) << " palette " << int(r.sprite_palette);
}

TEST_F(VdpPixel, ShadowAndHighlight) {
  struct row {
    layer s, a, b;
    u8 sprite_colour, sprite_palette;
    u8 colour;
  };
  const row rows[] = {
      // clang-format off
      {NONE, NONE, NONE, 1, 1, 0x05 + 64},  // backdrop shadowed
      {NONE, LOW, LOW, 1, 1, 0x22 + 64},    // only low-priority layers: shadowed
      {LOW, LOW, NONE, 1, 1, 0x11 + 64},
      {NONE, HIGH, LOW, 1, 1, 0x22},        // a high-priority plane pixel is normal
      {NONE, LOW, HIGH, 1, 1, 0x33},
      {HIGH, NONE, NONE, 1, 1, 0x11},
      {LOW, NONE, HIGH, 1, 1, 0x33},
      {LOW, LOW, NONE, 14, 3, 0x22},          // highlight operator over low layers: normal
      {HIGH, HIGH, NONE, 14, 3, 0x22 + 128},  // over a high-priority layer: highlighted
      {HIGH, NONE, NONE, 14, 3, 0x05},        // operator pixels are not high-priority pixels
      {HIGH, HIGH, NONE, 15, 3, 0x22 + 64},   // shadow operator darkens even over high priority
      {LOW, LOW, NONE, 15, 3, 0x22 + 64},
      // clang-format on
      // A low-priority operator does nothing where an opaque high-priority
      // plane pixel is in front of it. (Highlighting, or shadowing, a
      // high-priority layer's pixel now takes a high-priority operator, as
      // above; a rule without the sprite's priority does it for both.)
      // clang-format off
      {LOW, HIGH, NONE, 14, 3, 0x22},
      {LOW, HIGH, NONE, 15, 3, 0x22},
      {LOW, LOW, HIGH, 15, 3, 0x33},
      {HIGH, NONE, HIGH, 14, 3, 0x33 + 128},
      {LOW, CLEAR, LOW, 14, 3, 0x33 + 128},   // a transparent pixel in front does not stop it
      // clang-format on
      // A high-priority plane tile keeps its position at normal intensity
      // also where its pixel is transparent and a lower layer shows through
      // (counting only opaque high-priority pixels shadows these).
      // clang-format off
      {NONE, CLEAR, NONE, 1, 1, 0x05},
      {NONE, NONE, CLEAR, 1, 1, 0x05},
      {NONE, CLEAR, LOW, 1, 1, 0x33},
      {NONE, LOW, CLEAR, 1, 1, 0x22},
      {LOW, CLEAR, NONE, 1, 1, 0x11},
      {LOW, CLEAR, NONE, 14, 3, 0x05 + 128},
      {LOW, CLEAR, NONE, 15, 3, 0x05 + 64},
      // clang-format on
  };
  for (const row& r : rows)
    EXPECT_EQ(pixel(r.s, r.a, r.b, true, r.sprite_colour, r.sprite_palette), r.colour)
        << r.s << r.a << r.b << " colour " << int(r.sprite_colour);
  // Without shadow/highlight the operator colours are ordinary sprite colours.
  EXPECT_EQ(pixel(LOW, LOW, NONE, false, 15, 3), 0x3F);
  // The window is layer A where it shows: its tiles' priority counts alike.
  pixel(NONE, NONE, LOW, true);
  v->regs[17] = 0x80;
  cell(v, WINDOW, 64, 0, 0, entry(0, 0, true));
  EXPECT_EQ(render(0).px[0], 0x33);
  cell(v, WINDOW, 64, 0, 0, entry(0, 0, false));
  EXPECT_EQ(render(0).px[0], 0x33 + 64);
}

// A shadow/highlight operator pixel is the first sprite pixel at its
// position like any other: sprites later in the link list do not show
// through it. (A simpler rule lets a later normal sprite show through,
// shadowed or highlighted.) Any two non-transparent sprite pixels at one
// position collide, operators included: an operator over an opaque pixel,
// an opaque pixel or an operator over an operator. (A simpler rule lets
// only a pixel meeting an earlier opaque one collide.) Two 8 x 8 sprites at
// (0, 0), sprite 0 first in the list; plane A low-priority colour 0x22 where
// present, backdrop 5; CLEAR is a transparent sprite.
TEST_F(VdpRender, OperatorPixelsHoldTheSpriteLine) {
  enum kind { HIGHLIGHT, SHADOW, NORMAL, NORMAL_HIGH, CLEAR };
  struct row {
    kind first, second;
    bool plane_a;
    u8 colour;
    bool collision;
  };
  const row rows[] = {
      // clang-format off
      {HIGHLIGHT, NORMAL, true, 0x22, true},         // A, shadowed then highlighted: normal
      {HIGHLIGHT, NORMAL_HIGH, true, 0x22, true},    // the high-priority sprite is hidden too
      {SHADOW, NORMAL, false, 0x05 + 64, true},      // the backdrop, shadowed
      {SHADOW, HIGHLIGHT, true, 0x22 + 64, true},    // the first operator only
      {HIGHLIGHT, SHADOW, true, 0x22, true},
      {SHADOW, SHADOW, true, 0x22 + 64, true},
      {NORMAL, SHADOW, false, 0x11 + 64, true},      // the drawn sprite keeps the position
      {NORMAL, HIGHLIGHT, false, 0x11 + 64, true},
      {NORMAL, NORMAL, true, 0x11 + 64, true},
      {HIGHLIGHT, CLEAR, true, 0x22, false},         // a transparent pixel meets nothing
      {CLEAR, SHADOW, true, 0x22 + 64, false},
      // clang-format on
  };
  const auto attr = [](kind k) {
    switch (k) {
      case HIGHLIGHT: return entry(2, 3);
      case SHADOW: return entry(3, 3);
      case NORMAL: return entry(1, 1);
      case CLEAR: return entry(5, 1);
      default: return entry(1, 1, true);
    }
  };
  for (const row& r : rows) {
    reset_scene(v);
    v->regs[7] = 0x05;
    v->regs[12] |= 0x08;
    solid_tile(v, 1, 1);
    solid_tile(v, 2, 14);
    solid_tile(v, 3, 15);
    solid_tile(v, 4, 2);
    if (r.plane_a) cell(v, PLANE_A, 64, 0, 0, entry(4, 2));
    sprite(v, 0, 128, 128, 1, 1, 1, attr(r.first));
    sprite(v, 1, 128, 128, 1, 1, 0, attr(r.second));
    EXPECT_EQ(render(0).px[0], r.colour) << r.first << " " << r.second;
    EXPECT_EQ(v->sprite_collision, r.collision ? 1 : 0) << r.first << " " << r.second;
  }
}

// ---- Colours ------------------------------------------------------------------

// With AVX2 a line's indices take their colours through byte tables made
// for each bank of 16 indices the line uses: lines of every number of
// banks, one to all twelve, each bank of the line's set among its pixels,
// must show the colour table's entry for every index, with a table of
// opaque colours and with one whose bank has a colour that is not.
TEST(VdpColours, LinesOfEveryNumberOfBanksShowTheTablesColours) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "the byte tables are AVX2's";
  u32 seed = 7;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  static vdp_render_detail::colour_planes planes;
  static u8 index[320];
  static u32 argb[320], lut[256];
  for (const bool opaque : {true, false})
    for (u32 k = 1; k <= vdp_render_detail::COLOUR_BANKS; ++k)
      for (u32 trial = 0; trial < 4; ++trial) {
        SCOPED_TRACE(::testing::Message() << k << " banks" << (opaque ? "" : ", one colour not opaque"));
        u32 banks = 0;
        while (u32(__builtin_popcount(banks)) < k) banks |= 1u << (next() % vdp_render_detail::COLOUR_BANKS);
        u32 set[vdp_render_detail::COLOUR_BANKS], count = 0;
        for (u32 left = banks; left != 0; left &= left - 1) set[count++] = u32(__builtin_ctz(left));
        for (u32& colour : lut) colour = next() | 0xFF000000u;
        if (!opaque) lut[16 * set[next() % k] + next() % 16] &= 0x00FFFFFFu;
        for (u32 n = 0; n < 320; ++n) index[n] = u8(16 * (n < k ? set[n] : set[next() % k]) + next() % 16);
        vdp_render_detail::colours_of_line(planes, lut, index, argb, 320, banks);
        for (u32 n = 0; n < 320; ++n) ASSERT_EQ(argb[n], lut[index[n]]) << "pixel " << n;
      }
}

// ---- Scrolling and plane geometry ---------------------------------------------

TEST_F(VdpRender, HorizontalScrollModes) {
  solid_tile(v, 1, 1);
  solid_tile(v, 2, 2);
  for (u32 r = 0; r < 32; ++r) {
    cell(v, PLANE_A, 64, 2, r, entry(1));
    cell(v, PLANE_B, 64, 20, r, entry(2));
  }
  for (u32 i = 0; i < 240; ++i) hscroll(v, i, u16(i + 1), u16(2 * i + 3));
  struct row {
    u8 mode;
    u32 row;
    u32 entry;
  };
  // Mode 1 reads entry v & 7: the first eight entries repeat down the
  // screen (reading line v's own entry, as mode 3 does, is not what the
  // chip shows).
  const row rows[] = {{0, 0, 0},  {0, 13, 0},  {2, 5, 0},   {2, 13, 8},  {2, 16, 16},  {1, 7, 7},
                      {1, 13, 5}, {1, 200, 0}, {1, 223, 7}, {3, 13, 13}, {3, 200, 200}};
  for (const row& r : rows) {
    v->regs[11] = r.mode;
    const line l = render(r.row);
    EXPECT_EQ(runs(l, 1), (spans{{16 + r.entry + 1, 8}})) << int(r.mode) << " " << r.row;
    EXPECT_EQ(runs(l, 2), (spans{{(160 + 2 * r.entry + 3) % 512, 8}})) << int(r.mode) << " " << r.row;
  }
  // Plane-B diagnostic: B takes entry 0, and its wrap column is shown shadowed.
  v->regs[11] = 3;
  vdp_set_plane_b_diag(1);
  const line l = render(13);
  EXPECT_EQ(runs(l, 1), (spans{{30, 8}}));
  EXPECT_EQ(runs(l, 2), (spans{{163, 8}}));
  EXPECT_EQ(l.px[3], 64);  // px of B is 0 at x = 3: backdrop 0 marked
}

// Latched scroll values hold for the rows of their scanline of their record
// only, until released; everything else reads the current values. Plane A
// shows tile 1 at column 2 (x 16-23), so its horizontal scroll moves it.
TEST_F(VdpRender, LatchedScrollHoldsForItsLineOnly) {
  static vdp_state other;
  solid_tile(v, 1, 1);
  solid_tile(v, 1, 1, true);  // for interlace mode 2 (8 x 8 tiles 2 and 3)
  for (u32 r = 0; r < 32; ++r) cell(v, PLANE_A, 64, 2, r, entry(1));
  v->regs[11] = 0x03;  // per-line scroll
  hscroll(v, 2, 4, 0);
  vdp_latch_scroll(v, 2);
  hscroll(v, 2, 9, 0);
  hscroll(v, 3, 9, 0);
  std::memcpy(static_cast<void*>(&other), v, sizeof other);
  EXPECT_EQ(runs(render(2), 1), (spans{{20, 8}}));  // the latched 4
  EXPECT_EQ(runs(render(3), 1), (spans{{25, 8}}));
  line l;
  l.width = vdp_render_line(&other, 2, l.px.data());
  EXPECT_EQ(runs(l, 1), (spans{{25, 8}}));
  // Interlace mode 2: both rows of scanline 2.
  v->regs[12] = 0x87;
  EXPECT_EQ(runs(render(4), 1), (spans{{20, 8}}));
  EXPECT_EQ(runs(render(5), 1), (spans{{20, 8}}));
  EXPECT_EQ(runs(render(6), 1), (spans{{25, 8}}));
  v->regs[12] = 0x81;
  vdp_release_scroll();
  EXPECT_EQ(runs(render(2), 1), (spans{{25, 8}}));

  // The vertical scroll is latched with it: VSRAM written after the latch
  // shows on the next line, not on the latched one, in full-screen and in
  // column mode, and in the partial column (entry 39) too. Plane A's cell
  // row 1 alone holds tile 1 (at `column`), so a scroll of 8 brings it to
  // rows 0 and 1 (row 1 shows cell row 0 without it).
  struct row {
    const char* name;
    u8 reg11;
    u16 h;        // plane A's horizontal scroll
    u32 column;   // of the tile
    u32 entry;    // the VSRAM entry written
    spans shown;  // its pixels once the scroll applies
  };
  const row rows[] = {
      {"full screen", 0x00, 0, 2, 0, {{16, 8}}},
      {"column mode", 0x04, 0, 2, 2, {{16, 8}}},
      {"partial column", 0x04, 4, 63, 39, {{0, 4}}},
  };
  for (const row& r : rows) {
    reset_scene(v);
    solid_tile(v, 1, 1);
    v->regs[11] = r.reg11;
    hscroll(v, 0, r.h, 0);
    cell(v, PLANE_A, 64, r.column, 1, entry(1));
    vdp_latch_scroll(v, 0);
    v->vsram[r.entry] = 8;
    EXPECT_TRUE(runs(render(0), 1).empty()) << r.name;
    EXPECT_EQ(runs(render(1), 1), r.shown) << r.name;
    vdp_release_scroll();
    EXPECT_EQ(runs(render(0), 1), r.shown) << r.name;
  }
}

TEST_F(VdpRender, VerticalScrollFullAndPerColumn) {
  solid_tile(v, 1, 1);
  for (u32 c = 0; c < 64; ++c) cell(v, PLANE_A, 64, c, 3, entry(1));
  v->vsram[0] = 8;
  for (u32 r = 14; r < 26; ++r) {
    const bool lit = r >= 16 && r < 24;
    EXPECT_EQ(render(r).px[100], lit ? 1 : 0) << r;
  }

  // Per 16-pixel column: column k takes VSRAM entry 2k for plane A, 2k + 1
  // for B; the margins use the nearest active column.
  reset_scene(v);
  v->regs[11] = 0x04;
  solid_tile(v, 1, 1);
  solid_tile(v, 2, 2);
  for (u32 c = 0; c < 64; ++c) {
    cell(v, PLANE_A, 64, c, 1, entry(1));
    cell(v, PLANE_B, 64, c, 2, entry(2));
  }
  v->vsram[2] = 8;    // A, column 1
  v->vsram[38] = 8;   // A, column 19 (and the right margin)
  v->vsram[11] = 16;  // B, column 5
  vdp_set_widescreen_margin(16);
  const line l = render(0);
  EXPECT_EQ(runs(l, 1), (spans{{16 + 16, 16}, {16 + 304, 32}}));
  EXPECT_EQ(runs(l, 2), (spans{{16 + 80, 16}}));
}

// Per-column vertical scroll follows the plane's own 16-pixel columns where
// the horizontal scroll h puts them: the columns start at x = h & 15, the
// k-th from there takes VSRAM entry 2k (plane A) or 2k + 1 (plane B), and the
// part of a column that fine scrolling leaves at the left edge takes entry
// 39 for both planes in H40 (plane B's last column of the line, the chip's
// last fetch) and no vertical scroll in H32; the margins take the column at
// the nearest screen edge. (A simpler rule uses fixed
// screen columns x / 16.) The plane's cell row j shows colour j + 1 of
// palette j / 15 across the whole plane, and VSRAM entry i scrolls by 8
// (i + 1) lines, so row 0 shows which entry a pixel took.
TEST_F(VdpRender, VerticalScrollPerColumnFollowsThePlane) {
  struct row {
    bool h40;
    bool plane_b;
    u16 h;
    i32 margin;
    i32 x;      // screen x
    i32 entry;  // VSRAM entry used, -1 for none
  };
  const row rows[] = {
      // clang-format off
      {true, false, 0, 0, 0, 0},      {true, false, 0, 0, 15, 0},    {true, false, 0, 0, 16, 2},
      {true, false, 0, 0, 319, 38},   {true, false, 5, 0, 0, 39},    {true, false, 5, 0, 4, 39},
      {true, false, 5, 0, 5, 0},      {true, false, 5, 0, 20, 0},    {true, false, 5, 0, 21, 2},
      {true, false, 5, 0, 318, 38},   {true, false, 0x3F3, 0, 2, 39}, {true, false, 0x3F3, 0, 3, 0},
      {false, false, 5, 0, 2, -1},    {false, false, 5, 0, 5, 0},    {false, false, 5, 0, 255, 30},
      {false, false, 0, 0, 255, 30},  {true, true, 7, 0, 3, 39},     {true, true, 7, 0, 7, 1},
      {true, true, 7, 0, 40, 5},      {true, false, 5, 16, -10, 39}, {true, false, 0, 16, -10, 0},
      {true, false, 5, 16, 330, 38},  {true, true, 5, 16, -10, 39},  {false, true, 5, 0, 4, -1},
      {true, false, 15, 0, 14, 39},   {true, true, 15, 0, 14, 39},   {true, false, 15, 0, 15, 0},
      // clang-format on
  };
  for (const row& r : rows) {
    reset_scene(v, r.h40);
    v->regs[11] = 0x04;
    vdp_set_widescreen_margin(r.margin);
    for (u32 j = 0; j < 32; ++j) {
      solid_tile(v, 1 + j % 15, u8(1 + j % 15));
      for (u32 c = 0; c < 64; ++c) cell(v, r.plane_b ? PLANE_B : PLANE_A, 64, c, j, entry(1 + j % 15, j / 15));
    }
    for (u32 i = 0; i < 40; ++i) v->vsram[i] = u16(8 * (i + 1));
    hscroll(v, 0, r.plane_b ? 0 : r.h, r.plane_b ? r.h : 0);
    const line l = render(0);
    const u32 j = r.entry < 0 ? 0 : (u32(r.entry) + 1) % 32;
    EXPECT_EQ(l.px[u32(r.x + r.margin)], (j / 15) * 16 + 1 + j % 15)
        << (r.h40 ? "H40" : "H32") << (r.plane_b ? " B" : " A") << " h " << r.h << " x " << r.x;
  }
}

// Lines with per-column vertical scroll, drawn on the 256-bit path (which
// gathers a line's columns and decodes them together) and on the plain path
// (a column at a time): the two must match pixel for pixel. Every tile row
// differs from every other, entries vary in tile, palette, priority and
// flips cell by cell, and VSRAM puts the columns at one offset for all, at
// offsets of their own, in neighbours that agree, or all at one but the
// last (or the last four), so a column drawn from the wrong offset, cell or
// row, a partial column's scroll or a seam between columns shows. Plane A lies at $8000 so that a plane 128 wide
// meets no other table.
TEST_F(VdpRender, ColumnScrolledLinesMatchOnBothPaths) {
  enum offsets { ONE_FOR_ALL, EACH_OWN, IN_PAIRS, PAST_THE_PLANE, LAST_FOUR_OWN, ONLY_THE_LAST };
  struct column_case {
    const char* what;
    offsets vsram = EACH_OWN;
    u16 h_a = 0, h_b = 0;
    bool h40 = true;
    u8 reg16 = 0x01;
    u8 reg17 = 0, reg18 = 0;
    bool sh = false, il2 = false, line_scroll = false;
    i32 margin = 0, min_width = 0;
  };
  const column_case cases[] = {
      {.what = "one offset for every column", .vsram = ONE_FOR_ALL},
      {.what = "an offset for each column"},
      {.what = "neighbours at equal offsets", .vsram = IN_PAIRS, .h_a = 3, .h_b = 0x3FA},
      {.what = "columns 16 to 19 at offsets of their own", .vsram = LAST_FOUR_OWN},
      {.what = "one offset but the last column's, fine scroll", .vsram = ONLY_THE_LAST, .h_a = 6, .h_b = 9},
      {.what = "partial column, H40", .h_a = 5, .h_b = 11},
      {.what = "partial column of 15, H40", .h_a = 15, .h_b = 0x3F1},
      {.what = "scrolled by whole columns", .h_a = 16 * 5, .h_b = 0x3E0},
      {.what = "partial column, H32", .h_a = 5, .h_b = 9, .h40 = false},
      {.what = "H32, no fine scroll", .h_a = 32, .h_b = 0, .h40 = false},
      {.what = "offsets past the plane's height", .vsram = PAST_THE_PLANE, .h_a = 7, .h_b = 2},
      {.what = "plane 32 wide", .h_a = 0x1F5, .h_b = 3, .reg16 = 0x00},
      {.what = "plane 128 wide", .h_a = 0x2F9, .h_b = 0x101, .reg16 = 0x03},
      {.what = "plane 32 wide, 64 tall", .h_a = 6, .h_b = 0x3F7, .reg16 = 0x10},
      {.what = "window on the left, fine scroll", .h_a = 5, .h_b = 4, .reg17 = 0x05},
      {.what = "window on the left, wider fine scroll than it", .h_a = 13, .h_b = 4, .reg17 = 0x01},
      {.what = "window on the left, plane A resuming 48 pixels into four columns", .h_a = 5, .h_b = 7, .reg17 = 0x03},
      {.what = "window on the right", .h_a = 9, .h_b = 1, .reg17 = 0x8B},
      {.what = "window above line 8", .h_a = 9, .h_b = 1, .reg18 = 0x01},
      {.what = "window beside it, H32", .h_a = 10, .h_b = 12, .h40 = false, .reg17 = 0x83},
      {.what = "priority under shadow/highlight", .h_a = 6, .h_b = 13, .sh = true},
      {.what = "interlace mode 2", .h_a = 4, .h_b = 0x3FD, .il2 = true},
      {.what = "a scroll for every line", .h_a = 3, .h_b = 8, .line_scroll = true},
      {.what = "margins", .h_a = 5, .h_b = 0, .margin = 40},
      {.what = "margins, no fine scroll", .h_a = 0, .h_b = 16, .margin = 24},
      {.what = "widest margins, H32", .h_a = 7, .h_b = 2, .h40 = false, .margin = 128},
      {.what = "widest margins, H40", .h_a = 11, .h_b = 0, .margin = 128},
      {.what = "pads", .h_a = 1, .h_b = 14, .h40 = false, .min_width = 320},
      {.what = "margins beside a window", .h_a = 5, .h_b = 3, .reg17 = 0x04, .margin = 16},
      {.what = "a margin narrower than the partial column, beside a window",
       .h_a = 13,
       .h_b = 3,
       .reg17 = 0x04,
       .margin = 8},
  };
  for (const column_case& c : cases) {
    reset_scene(v, c.h40);
    v->regs[2] = 0x20;  // plane A at $8000
    v->regs[11] = c.line_scroll ? 0x07 : 0x04;
    v->regs[16] = c.reg16;
    v->regs[17] = c.reg17;
    v->regs[18] = c.reg18;
    if (c.sh) v->regs[12] |= 0x08;
    if (c.il2) v->regs[12] |= 0x06;
    vdp_set_widescreen_margin(c.margin);
    vdp_set_min_output_width(c.min_width);
    // Pattern bytes from $0020 on, none two alike nearby, about one pixel
    // in eight transparent.
    for (u32 a = 0x20; a < 0x2000; ++a) {
      const u32 h = a * 2654435761u >> 13;
      const u8 hi = (h & 7) == 0 ? 0 : u8(1 + (h >> 3) % 15), lo = (h & 0x70) == 0 ? 0 : u8(1 + (h >> 7) % 15);
      v->vram[a] = u8(hi << 4 | lo);
    }
    const u32 width = vdp_render_detail::plane_cells(c.reg16 & 3),
              height = vdp_render_detail::plane_cells((c.reg16 >> 4) & 3);
    const auto name = [](u32 col, u32 row, u32 salt) {
      return entry(1 + (col * 7 + row * 3 + salt) % 47, (col + row) % 4, (col * 3 + row + salt) % 4 == 0, col % 5 == 2,
                   row % 3 == 1);
    };
    for (u32 row = 0; row < height; ++row)
      for (u32 col = 0; col < width; ++col) {
        cell(v, 0x8000, width, col, row, name(col, row, 0));
        cell(v, PLANE_B, width, col, row, name(col, row, 11));
      }
    for (u32 row = 0; row < 32; ++row)
      for (u32 col = 0; col < 64; ++col) cell(v, WINDOW, 64, col, row, name(col, row, 23));
    for (u32 i = 0; i < 40; ++i) {
      switch (c.vsram) {
        case ONE_FOR_ALL: v->vsram[i] = 37; break;
        case EACH_OWN: v->vsram[i] = u16((i * 53 + 11) & 0x3FF); break;
        case IN_PAIRS: v->vsram[i] = u16((i / 4) * 19 + (i & 1) * 5); break;
        case PAST_THE_PLANE: v->vsram[i] = u16(0x3FF - i * 37); break;
        case LAST_FOUR_OWN: v->vsram[i] = u16(i < 32 ? 37 : i * 29); break;
        case ONLY_THE_LAST: v->vsram[i] = u16(i < 39 ? 37 : 90); break;
      }
    }
    for (u32 l = 0; l < 240; ++l)
      hscroll(v, l, u16(c.h_a + (c.line_scroll ? l * 5 : 0)), u16(c.h_b + (c.line_scroll ? l * 3 : 0)));
    for (const u32 scanline : {0u, 1u, 7u, 8u, 100u, 223u}) {
      const u32 row = c.il2 ? 2 * scanline + (scanline & 1) : scanline;
      SCOPED_TRACE(::testing::Message() << c.what << ", row " << row);
      // The 256-bit path first, so that what it leaves unwritten holds
      // another line's pixels, not these.
      vdp_set_avx2(1);
      const line wide = render(row);
      vdp_set_avx2(0);
      const line plain = render(row);
      ASSERT_EQ(plain.width, wide.width);
      EXPECT_EQ(std::memcmp(plain.px.data(), wide.px.data(), plain.width), 0);
    }
  }
  vdp_set_avx2(1);
}

TEST_F(VdpRender, PlaneSizes) {
  struct row {
    u8 reg16;
    u16 h_a, v_a;
    u32 offset;  // byte offset of the marker cell in plane A's table
    spans seen;  // on row 0
  };
  const row rows[] = {
      // clang-format off
      {0x00, 0, 0, 0, {{0, 8}, {256, 8}}},  // 32 wide: repeats every 256 pixels
      {0x02, 0, 0, 0, {{0, 8}, {256, 8}}},  // the invalid value 2 is 32 as well
      {0x01, 0, 0, 0, {{0, 8}}},
      {0x01, 0, 0, 128, {}},               // 64 wide: offset 128 is row 1
      {0x03, 512, 0, 128, {{0, 8}}},       // 128 wide: offset 128 is column 64
      {0x00, 0, 256, 0, {{0, 8}, {256, 8}}},  // 32 tall: row 256 wraps to 0
      {0x11, 0, 256, 32 * 128, {{0, 8}}},   // 64 tall: row 256 is cell row 32
      {0x30, 0, 256, 32 * 64, {{0, 8}, {256, 8}}},  // 128 tall, 32 wide: row 256 is cell row 32
      // clang-format on
  };
  solid_tile(v, 1, 1);
  for (const row& r : rows) {
    std::memset(v->vram + PLANE_A, 0, 0x2000);
    put16(v, PLANE_A + r.offset, entry(1));
    v->regs[16] = r.reg16;
    hscroll(v, 0, r.h_a, 0);
    v->vsram[0] = r.v_a;
    EXPECT_EQ(runs(render(0), 1), r.seen) << int(r.reg16) << " " << r.offset;
  }
}

TEST_F(VdpRender, Window) {
  struct row {
    u8 reg17, reg18;
    u32 row;
    spans window;  // in active-area columns
  };
  const row rows[] = {
      // clang-format off
      {0x80, 0x00, 0, {{0, 320}}},   // whole active line
      {0x02, 0x00, 0, {{0, 32}}},    // left of x = 32
      {0x82, 0x00, 0, {{32, 288}}},  // right of x = 32
      {0x00, 0x02, 8, {{0, 320}}},   // above line 16
      {0x00, 0x02, 20, {}},
      {0x00, 0x82, 20, {{0, 320}}},  // from line 16 down
      {0x00, 0x82, 8, {}},
      {0x00, 0x00, 0, {}},
      // clang-format on
  };
  solid_tile(v, 1, 3);
  solid_tile(v, 2, 4);
  for (u32 r = 0; r < 32; ++r)
    for (u32 c = 0; c < 64; ++c) {
      cell(v, PLANE_A, 64, c, r, entry(1));
      cell(v, WINDOW, 64, c, r, entry(2));
    }
  v->regs[3] = 0x2D;  // bit 0 is ignored in H40
  for (const row& r : rows) {
    v->regs[17] = r.reg17;
    v->regs[18] = r.reg18;
    EXPECT_EQ(runs(render(r.row), 4), r.window) << int(r.reg17) << " " << int(r.reg18);
  }
  // The margins show plane A beside a full-width window.
  v->regs[17] = 0x80;
  v->regs[18] = 0x00;
  vdp_set_widescreen_margin(24);
  const line l = render(0);
  EXPECT_EQ(runs(l, 4), (spans{{24, 320}}));
  EXPECT_EQ(runs(l, 3), (spans{{0, 24}, {344, 24}}));
}

// The chip's window bug: right of a window that covers the left side, the
// first f = (plane A's horizontal scroll & 15) pixels of plane A repeat the
// window's pixels from f pixels further left. Window pixel x shows colour
// (x % 8) + 1 in palette (x / 8) % 4; plane A is colour 15 of palette 0
// everywhere. (A simpler rule shows plane A there.)
TEST_F(VdpRender, WindowLeftEdgeFetchWithFineScroll) {
  struct row {
    u8 reg17, reg18;
    u16 h;
    i32 x;
    i32 window_x;  // the window pixel shown, -1 for plane A
  };
  // clang-format off
  const row rows[] = {
      {0x04, 0x00, 5, 63, 63},  {0x04, 0x00, 5, 64, 59},   {0x04, 0x00, 5, 68, 63},   {0x04, 0x00, 5, 69, -1},
      {0x04, 0x00, 0, 64, -1},  {0x04, 0x00, 0x3F3, 64, 61}, {0x04, 0x00, 0x3F3, 67, -1}, {0x04, 0x00, 16, 64, -1},
      {0x13, 0x00, 15, 304, 289}, {0x13, 0x00, 15, 318, 303}, {0x14, 0x00, 15, 319, 319},  // window to x 320: no plane A
      {0x84, 0x00, 5, 63, -1},  {0x84, 0x00, 5, 64, 64},   // a window on the right
      {0x04, 0x80, 5, 64, 64},  // the window covers the whole line
  };
  // clang-format on
  for (const row& r : rows) {
    reset_scene(v);
    v->regs[17] = r.reg17;
    v->regs[18] = r.reg18;
    for (u32 y = 0; y < 8; ++y)
      for (u32 x = 0; x < 8; ++x) tile_pixel(v, 1, x, y, u8(x + 1));
    solid_tile(v, 2, 15);
    for (u32 rr = 0; rr < 32; ++rr)
      for (u32 c = 0; c < 64; ++c) {
        cell(v, WINDOW, 64, c, rr, entry(1, c % 4));
        cell(v, PLANE_A, 64, c, rr, entry(2));
      }
    hscroll(v, 0, r.h, 0);
    const u8 want = r.window_x < 0 ? 0x0F : u8((r.window_x / 8) % 4 * 16 + r.window_x % 8 + 1);
    EXPECT_EQ(render(0).px[u32(r.x)], want) << int(r.reg17) << " h " << r.h << " x " << r.x;
  }
}

// Table bases by width: in H40 the window base ignores register 3 bit 1
// ((reg3 & 0x3C) x 0x400) and the sprite table base register 5 bit 0
// ((reg5 & 0x7E) x 0x200); H32 uses bits 1-5 and all of register 5. A
// window cell at each candidate base and a sprite at each candidate table
// show which base was read.
TEST_F(VdpRender, TableBaseMasksByWidth) {
  struct row {
    bool h40;
    u8 reg3, reg5;
    u8 window_colour, sprite_colour;
  };
  const row rows[] = {
      // clang-format off
      {true, 0x2E, 0x6D, 1, 4},   // $B000 and $D800, not $B800 and $DA00
      {true, 0x2C, 0x6C, 1, 4},
      {false, 0x2E, 0x6D, 2, 5},  // $B800 and $DA00
      {false, 0x2D, 0x6C, 3, 4},  // $B400 and $D800
      // clang-format on
  };
  for (const row& r : rows) {
    reset_scene(v, r.h40);
    v->regs[3] = r.reg3;
    v->regs[5] = r.reg5;
    v->regs[17] = 0x80;  // window over the whole line
    for (u8 t = 1; t <= 5; ++t) solid_tile(v, t, t);
    put16(v, 0xB000, entry(1));
    put16(v, 0xB800, entry(2));
    put16(v, 0xB400, entry(3));
    sprite(v, 0, 128 + 16, 128, 1, 1, 0, entry(4));
    std::memcpy(v->vram + 0xDA00, v->vram + 0xD800, 8);
    put16(v, 0xDA04, entry(5));
    table_written(v);
    const line l = render(0);
    EXPECT_EQ(l.px[0], r.window_colour) << r.h40 << " " << int(r.reg3);
    EXPECT_EQ(l.px[16], r.sprite_colour) << r.h40 << " " << int(r.reg5);
  }
}

TEST_F(VdpRender, TileFlipsAndPaletteInPlanes) {
  for (u32 y = 0; y < 8; ++y)
    for (u32 x = 0; x < 8; ++x) tile_pixel(v, 1, x, y, u8(x == 0 ? 1 + y : 0));
  cell(v, PLANE_A, 64, 0, 0, entry(1, 2));
  cell(v, PLANE_A, 64, 1, 0, entry(1, 2, false, true));
  cell(v, PLANE_A, 64, 2, 0, entry(1, 2, false, false, true));
  const line l2 = render(2);
  EXPECT_EQ(l2.px[0], 0x23);       // plain: column 0, row 2
  EXPECT_EQ(l2.px[8 + 7], 0x23);   // horizontal flip: column 7
  EXPECT_EQ(l2.px[16 + 0], 0x26);  // vertical flip: row 5
  EXPECT_EQ(l2.px[1], 0);
}

// ---- Sprites -------------------------------------------------------------------

TEST_F(VdpRender, SpritesPerLineLimit) {
  struct row {
    bool h40;
    u32 count;
    bool no_limit;
    u32 drawn;
    bool overflow;
  };
  const row rows[] = {
      {true, 20, false, 20, false},  {true, 21, false, 20, true},  {true, 21, true, 21, false},
      {false, 16, false, 16, false}, {false, 17, false, 16, true}, {false, 17, true, 17, false},
  };
  for (const row& r : rows) {
    reset_scene(v, r.h40);
    vdp_set_sprite_limit_off(r.no_limit);
    solid_tile(v, 1, 1);
    for (u32 i = 0; i < r.count; ++i) sprite(v, i, 128 + 8 * i, 128, 1, 1, i + 1 < r.count ? i + 1 : 0, entry(1, 1));
    const line l = render(3);
    EXPECT_EQ(runs(l, 0x11), (spans{{0, 8 * r.drawn}})) << r.h40 << " " << r.count;
    EXPECT_EQ(v->sprite_overflow, r.overflow ? 1 : 0) << r.h40 << " " << r.count;
    // A line the sprites do not cross counts none of them.
    v->sprite_overflow = 0;
    render(8);
    EXPECT_EQ(v->sprite_overflow, 0);
  }
}

TEST_F(VdpRender, SpriteDotBudget) {
  for (u32 t = 1; t <= 4; ++t) solid_tile(v, t, 1);  // the four cells of a 32-pixel sprite
  solid_tile(v, 5, 2);
  // Ten 32-pixel sprites fill the 320-pixel budget: all drawn, overflow set.
  for (u32 i = 0; i < 10; ++i) sprite(v, i, 128 + 32 * i, 128, 4, 1, i + 1, entry(1, 1));
  sprite(v, 10, 128, 128, 1, 1, 0, entry(5, 2));
  line l = render(0);
  EXPECT_EQ(runs(l, 0x11), (spans{{0, 320}}));
  EXPECT_EQ(v->sprite_overflow, 1);
  EXPECT_EQ(v->sprite_collision, 0);  // the eleventh was never drawn

  // The budget counts sprites off the screen as well: the eleventh, on
  // screen, is dropped.
  for (u32 i = 0; i < 10; ++i) sprite(v, i, 500, 128, 4, 1, i + 1, entry(1, 1));
  sprite(v, 10, 200, 128, 1, 1, 0, entry(5, 2));
  v->sprite_overflow = 0;
  EXPECT_EQ(runs(render(0), 0x22), spans{});
  EXPECT_EQ(v->sprite_overflow, 1);
  vdp_set_sprite_limit_off(1);
  v->sprite_overflow = 0;
  EXPECT_EQ(runs(render(0), 0x22), (spans{{72, 8}}));
  EXPECT_EQ(v->sprite_overflow, 0);
}

// When the budget runs out inside a sprite, only the sprite's 8-pixel cells
// that still fit are drawn, counted from its left edge on the screen (with a
// horizontal flip those show the sprite's last pattern cells); the flag is
// set and later sprites are not drawn. Off-screen 32-pixel sprites use up
// all but `left` pixels of the budget, then a 32-pixel sprite of cells
// coloured 1, 2, 3, 4 (as stored) starts at screen x 100.
TEST_F(VdpRender, SpriteBudgetCutsAtCells) {
  struct row {
    bool h40;
    i32 min_width;  // the budget is the line's width
    u32 left;       // budget left for the cut sprite
    bool hflip, no_limit;
    std::vector<u8> cells;  // colours of the cells drawn, left to right
  };
  const row rows[] = {
      {true, 0, 16, false, false, {1, 2}},
      {true, 0, 16, true, false, {4, 3}},
      {false, 0, 24, false, false, {1, 2, 3}},
      {false, 301, 13, false, false, {1}},  // H32 lines widened to 301: a budget of 301
      {false, 303, 7, false, false, {}},    // no whole cell fits
      {true, 0, 16, false, true, {1, 2, 3, 4}},
  };
  for (const row& r : rows) {
    reset_scene(v, r.h40);
    vdp_set_min_output_width(r.min_width);
    vdp_set_sprite_limit_off(r.no_limit);
    for (u8 t = 1; t <= 4; ++t) solid_tile(v, t, t);
    solid_tile(v, 5, 6);
    const i32 budget = r.min_width ? r.min_width : (r.h40 ? 320 : 256);
    i32 used = 0;
    u32 i = 0;
    for (; budget - used - i32(r.left) >= 32; ++i, used += 32) sprite(v, i, 500, 128, 4, 1, i + 1, entry(5));
    for (; budget - used > i32(r.left); ++i, used += 8) sprite(v, i, 500, 128, 1, 1, i + 1, entry(5));
    sprite(v, i, 128 + 100, 128, 4, 1, i + 1, entry(1, 1, false, r.hflip));
    sprite(v, i + 1, 128 + 200, 128, 1, 1, 0, entry(5, 1));  // after the budget
    v->sprite_overflow = 0;
    const line l = render(0);
    const u32 pad = r.min_width ? u32(r.min_width - 256) / 2 : 0;
    std::vector<u8> seen;
    for (u32 c = 0; c < 4; ++c)
      if (l.px[pad + 100 + 8 * c] != 0) seen.push_back(l.px[pad + 100 + 8 * c] & 15);
    EXPECT_EQ(seen, r.cells) << r.h40 << " left " << r.left << " hflip " << r.hflip;
    EXPECT_EQ(l.px[pad + 200], r.no_limit ? 0x16 : 0) << r.left;
    EXPECT_EQ(v->sprite_overflow, r.no_limit ? 0 : 1) << r.left;
  }
}

// Sprite masking: a sprite at X = 0 hides itself and every later sprite on
// its line only when a sprite at another X came before it on the line, or
// when the line before ran out of sprite pixels. X and Y are 9-bit fields
// (Y 10 bits in interlace mode 2): an X field of $200 is X = 0, $2B0 is
// X 176, screen x 48. (A simpler rule masks at any X = 0 sprite but the line's
// first and reads 10-bit fields.) The line before runs out of pixels or of
// sprites alike: the line after one that found more sprites than the limit
// (20 in H40, 16 in H32) masks as after one whose sprites used up the
// pixels. (A simpler rule carries only the pixels running out.) The sprites
// are 8 x 8, sprite i in colour 0x11 + i, on row 8 unless their Y says
// otherwise; with `before` off-screen sprites on rows 0-7 come first in the
// list (ten 32-pixel ones to use up the pixels, or 8-pixel ones one past the
// limit or just at it) and row 7 is drawn just before row 8.
TEST_F(VdpRender, SpriteMaskingAtXZero) {
  struct sprite_at {
    u16 x, y;
  };
  enum line_before { NOTHING, PIXELS_RUN_OUT, PAST_THE_COUNT, AT_THE_COUNT };
  struct row {
    const char* name;
    std::vector<sprite_at> sprites;
    line_before before;
    spans seen;  // (start, colour) of each 8-pixel sprite drawn on row 8
    bool h40 = true;
  };
  const row rows[] = {
      {"X 0 after another X masks", {{140, 136}, {0, 136}, {200, 136}}, NOTHING, {{12, 0x11}}},
      {"X 0 first does not", {{0, 136}, {200, 136}}, NOTHING, {{72, 0x12}}},
      {"X 0 after X 0 does not", {{0, 136}, {0, 136}, {200, 136}}, NOTHING, {{72, 0x13}}},
      {"masks from the first after a line that ran out", {{0, 136}, {200, 136}}, PIXELS_RUN_OUT, {}},
      {"a line that did not run out", {{140, 136}, {200, 136}}, PIXELS_RUN_OUT, {{12, 0x11}, {72, 0x12}}},
      {"masks from the first after 21 sprites", {{0, 136}, {200, 136}}, PAST_THE_COUNT, {}},
      {"not after 20 sprites", {{0, 136}, {200, 136}}, AT_THE_COUNT, {{72, 0x12}}},
      {"H32: masks from the first after 17 sprites", {{0, 136}, {200, 136}}, PAST_THE_COUNT, {}, false},
      {"H32: not after 16 sprites", {{0, 136}, {200, 136}}, AT_THE_COUNT, {{72, 0x12}}, false},
      {"X field $200 is X 0", {{140, 136}, {0x200, 136}, {200, 136}}, NOTHING, {{12, 0x11}}},
      {"X field $2B0 is X 176", {{0x2B0, 136}, {200, 136}}, NOTHING, {{48, 0x11}, {72, 0x12}}},
      {"Y field $288 is Y 136", {{140, 0x288}, {200, 136}}, NOTHING, {{12, 0x11}, {72, 0x12}}},
      {"an X 0 sprite off the line does not mask",
       {{140, 136}, {0, 200}, {200, 136}},
       NOTHING,
       {{12, 0x11}, {72, 0x13}}},
  };
  for (const row& r : rows) {
    reset_scene(v, r.h40);
    for (u32 t = 1; t <= 8; ++t) solid_tile(v, t, u8(t));
    solid_tile(v, 9, 0);
    const u32 limit = r.h40 ? 20 : 16;
    u32 i = 0;
    if (r.before == PIXELS_RUN_OUT)
      for (; i < 10; ++i) sprite(v, i, 500, 128, 4, 1, i + 1, entry(9));
    if (r.before == PAST_THE_COUNT || r.before == AT_THE_COUNT)
      for (const u32 n = r.before == PAST_THE_COUNT ? limit + 1 : limit; i < n; ++i)
        sprite(v, i, 500, 128, 1, 1, i + 1, entry(9));
    for (u32 k = 0; k < r.sprites.size(); ++k, ++i)
      sprite(v, i, r.sprites[k].x, r.sprites[k].y, 1, 1, k + 1 < r.sprites.size() ? i + 1 : 0, entry(1 + k, 1));
    v->sprite_overflow = 0;
    render(r.before != NOTHING ? 7 : 6);
    EXPECT_EQ(v->sprite_overflow, r.before == PIXELS_RUN_OUT || r.before == PAST_THE_COUNT ? 1 : 0) << r.name;
    const line l = render(8);
    spans seen;
    for (u32 x = 0; x < l.width; ++x)
      if (l.px[x] != 0 && (x == 0 || l.px[x - 1] != l.px[x])) seen.push_back({x, l.px[x]});
    EXPECT_EQ(seen, r.seen) << r.name;
  }
  // As the first sprite an X 0 sprite is drawn like any other; in H32 a
  // 128-pixel margin reaches it.
  reset_scene(v, false);
  solid_tile(v, 2, 2);
  solid_tile(v, 3, 3);
  vdp_set_widescreen_margin(128);
  sprite(v, 0, 0, 128, 1, 1, 1, entry(2, 1));
  sprite(v, 1, 200, 128, 1, 1, 0, entry(3, 1));
  const line l = render(0);
  EXPECT_EQ(runs(l, 0x12), (spans{{0, 8}}));
  EXPECT_EQ(runs(l, 0x13), (spans{{200, 8}}));
}

// A masked line still counts its sprites: with more than the limit (20 in
// H40, 16 in H32) on it, it overflows, and masks the line after it as any
// line that ran out does. A band of rows 8-15 holds an X 0 sprite first
// and `behind` sprites after it (8 x 8, side by side from x 0); with
// `before`, row 7 holds one sprite more than the limit (off the screen).
// Without an overflowing line before it the band's first row draws the
// sprites up to the limit and masks the next, and from there each masked
// row masks the next one; a band of exactly the limit never overflows, so
// a masked row does not carry. Both sprite passes, plain and 256-bit.
// (A simpler rule stops counting at the mask:
// a masked row never overflows, so every other row shows the sprites.)
TEST_F(VdpRender, AMaskedLineWithTooManySpritesMasksTheNext) {
  struct row {
    const char* name;
    bool h40, before;
    u32 behind;                 // sprites after the X 0 one
    std::vector<u32> drawn;     // sprites drawn on rows 8-15
    std::vector<u8> overflows;  // the flag after each of rows 8-15
  };
  const std::vector<u8> all(8, 1), none(8, 0);
  const row rows[] = {
      {"H40 after an overflow", true, true, 21, std::vector<u32>(8, 0), all},
      {"H40", true, false, 21, {19, 0, 0, 0, 0, 0, 0, 0}, all},
      {"H40 at the limit after an overflow", true, true, 19, {0, 19, 19, 19, 19, 19, 19, 19}, none},
      {"H40 at the limit", true, false, 19, std::vector<u32>(8, 19), none},
      {"H32 after an overflow", false, true, 17, std::vector<u32>(8, 0), all},
      {"H32", false, false, 17, {15, 0, 0, 0, 0, 0, 0, 0}, all},
      {"H32 at the limit after an overflow", false, true, 15, {0, 15, 15, 15, 15, 15, 15, 15}, none},
  };
  for (const int wide : {0, 1}) {
    vdp_set_avx2(wide);
    for (const row& r : rows) {
      reset_scene(v, r.h40);
      solid_tile(v, 1, 1);
      solid_tile(v, 2, 2);
      const u32 limit = r.h40 ? 20 : 16;
      u32 i = 0;
      if (r.before)
        for (; i < limit + 1; ++i) sprite(v, i, 500, 128, 1, 1, i + 1, entry(2, 1));
      sprite(v, i, 0, 128 + 8, 1, 1, i + 1, entry(1, 1));
      ++i;
      for (u32 k = 0; k < r.behind; ++k, ++i)
        sprite(v, i, 128 + 8 * k, 128 + 8, 1, 1, k + 1 < r.behind ? i + 1 : 0, entry(1, 1));
      render(7);
      std::vector<u32> drawn;
      std::vector<u8> overflows;
      for (u32 y = 8; y < 16; ++y) {
        v->sprite_overflow = 0;
        const spans seen = runs(render(y), 0x11);
        drawn.push_back(seen.empty() ? 0 : seen[0].second / 8);
        overflows.push_back(v->sprite_overflow);
      }
      EXPECT_EQ(drawn, r.drawn) << r.name << (wide ? ", 256-bit pass" : "");
      EXPECT_EQ(overflows, r.overflows) << r.name << (wide ? ", 256-bit pass" : "");
    }
  }
  vdp_set_avx2(1);
}

// The chip finds a line's sprites during the line before, and none while
// the display is off: the first line after the display is switched on shows
// no sprites (and sets no flag), the next ones do. The line event records
// the display state the line's sprites were looked for in. Two overlapping
// sprites on rows 0-7.
TEST_F(VdpRender, NoSpritesOnTheFirstLineAfterTheDisplayIsSwitchedOn) {
  struct row {
    u8 reg1_at_event, reg1_at_render;
    bool sprites;
  };
  const row rows[] = {
      // clang-format off
      {0x44, 0x44, true},
      {0x04, 0x44, false},
      {0x44, 0x04, false},  // the display off: the backdrop only
      // clang-format on
  };
  for (const row& r : rows) {
    reset_scene(v);
    solid_tile(v, 1, 1);
    sprite(v, 0, 128 + 16, 128, 1, 1, 1, entry(1, 1));
    sprite(v, 1, 128 + 20, 128, 1, 1, 0, entry(1, 1));
    v->regs[1] = r.reg1_at_event;
    vdp_line_event(v, 3);
    v->regs[1] = r.reg1_at_render;
    EXPECT_EQ(runs(render(3), 0x11), r.sprites ? (spans{{16, 12}}) : spans{}) << int(r.reg1_at_event);
    EXPECT_EQ(v->sprite_collision, r.sprites ? 1 : 0) << int(r.reg1_at_event);
    v->sprite_collision = 0;
    vdp_render_sprites_only(v, 3);
    EXPECT_EQ(v->sprite_collision, r.sprites ? 1 : 0) << int(r.reg1_at_event);
    // The next line's sprites were looked for with the display as it is now.
    vdp_line_event(v, 4);
    EXPECT_EQ(runs(render(4), 0x11), (r.reg1_at_render & 0x40) ? (spans{{16, 12}}) : spans{}) << int(r.reg1_at_event);
  }
}

TEST_F(VdpRender, SpriteCollisionEarlierSpriteWins) {
  solid_tile(v, 1, 1);
  solid_tile(v, 2, 2);
  sprite(v, 0, 128, 128, 1, 1, 1, entry(1, 1));
  sprite(v, 1, 136, 128, 1, 1, 0, entry(2, 2));  // touching, not overlapping
  render(0);
  EXPECT_EQ(v->sprite_collision, 0);
  put16(v, SPRITES + 8 + 6, 132);
  table_written(v);
  const line l = render(0);
  EXPECT_EQ(runs(l, 0x11), (spans{{0, 8}}));
  EXPECT_EQ(runs(l, 0x22), (spans{{8, 4}}));
  EXPECT_EQ(v->sprite_collision, 1);
  // The flag stays set on later lines without a collision.
  render(50);
  EXPECT_EQ(v->sprite_collision, 1);

  // Operator pixels and collisions: OperatorPixelsHoldTheSpriteLine.
}

TEST_F(VdpRender, SpriteCellOrderAndFlips) {
  // A 2 x 2 sprite: tiles run down each column first.
  for (u32 t = 0; t < 4; ++t) solid_tile(v, 8 + t, u8(1 + t));
  struct row {
    bool hflip, vflip;
    u32 row;
    u8 left, right;
  };
  const row rows[] = {
      {false, false, 0, 1, 3}, {false, false, 8, 2, 4}, {true, false, 0, 3, 1},
      {false, true, 0, 2, 4},  {true, true, 15, 3, 1},
  };
  for (const row& r : rows) {
    sprite(v, 0, 128, 128, 2, 2, 0, entry(8, 1, false, r.hflip, r.vflip));
    const line l = render(r.row);
    EXPECT_EQ(l.px[0], 0x10 + r.left) << r.hflip << r.vflip << r.row;
    EXPECT_EQ(l.px[15], 0x10 + r.right) << r.hflip << r.vflip << r.row;
  }
  // Pixel order inside a flipped sprite row.
  reset_scene(v);
  for (u32 x = 0; x < 8; ++x) tile_pixel(v, 1, x, 0, u8(x + 1));
  sprite(v, 0, 128, 128, 1, 1, 0, entry(1, 0, false, true));
  const line l = render(0);
  for (u32 x = 0; x < 8; ++x) EXPECT_EQ(l.px[x], 8 - x);
}

TEST_F(VdpRender, SpriteLinkWalk) {
  solid_tile(v, 1, 1);
  // A cycle 1 -> 2 -> 1 off this line: the walk ends at the table limit.
  sprite(v, 0, 128, 300, 1, 1, 1, entry(1, 1));
  sprite(v, 1, 128, 300, 1, 1, 2, entry(1, 1));
  sprite(v, 2, 128, 300, 1, 1, 1, entry(1, 1));
  EXPECT_EQ(runs(render(0), 0x11), spans{});
  EXPECT_EQ(v->sprite_overflow, 0);

  // The walk follows the links, not the table order.
  sprite(v, 0, 128, 300, 1, 1, 5, entry(1, 1));
  sprite(v, 5, 128 + 40, 128, 1, 1, 3, entry(1, 1));
  sprite(v, 3, 128 + 80, 128, 1, 1, 0, entry(1, 1));
  EXPECT_EQ(runs(render(0), 0x11), (spans{{40, 8}, {80, 8}}));

  // A chain of 64 entries off the line, then one on it: the 65th entry is
  // within the 80 of H40 but past the 64 of H32.
  for (bool h40 : {true, false}) {
    reset_scene(v, h40);
    solid_tile(v, 1, 1);
    for (u32 i = 0; i < 64; ++i) sprite(v, i, 128, 300, 1, 1, i + 1, entry(1, 1));
    sprite(v, 64, 128 + 8, 128, 1, 1, 0, entry(1, 1));
    EXPECT_EQ(runs(render(0), 0x11), h40 ? (spans{{8, 8}}) : spans{}) << h40;
  }

  // The same table, untouched, under another mode is walked again: in H32
  // the walk ends before that 65th entry, and in interlace mode 2 its Y of
  // 128 lies above the screen (origin 256).
  for (const u8 mode : {u8(0x00), u8(0x87)}) {
    reset_scene(v, true);
    solid_tile(v, 1, 1);
    for (u32 i = 0; i < 64; ++i) sprite(v, i, 128, 300, 1, 1, i + 1, entry(1, 1));
    sprite(v, 64, 128 + 8, 128, 1, 1, 0, entry(1, 1));
    EXPECT_EQ(runs(render(0), 0x11), (spans{{8, 8}}));
    v->regs[12] = mode;
    EXPECT_EQ(runs(render(0), 0x11), spans{}) << "register 12 " << int(mode);
  }

  // Another record with the same registers, the same copy and the same count
  // of table writes is walked again: its own X shows, not the walk's.
  reset_scene(v, true);
  solid_tile(v, 1, 1);
  sprite(v, 0, 128 + 8, 128, 1, 1, 0, entry(1, 1));
  EXPECT_EQ(runs(render(0), 0x11), (spans{{8, 8}}));
  static vdp_state other;
  other = *v;
  put16(&other, SPRITES + 6, 128 + 48);
  vdp_state* const own = v;
  v = &other;
  EXPECT_EQ(runs(render(0), 0x11), (spans{{48, 8}})) << "another record";
  v = own;
  EXPECT_EQ(runs(render(0), 0x11), (spans{{8, 8}}));
}

// A link at or past the table's end (80 entries in H40, 64 in H32) ends the
// walk like a link of 0; link bit 7 is ignored. Entry 0 (off the line) links
// to the entry tried, which is on the line at screen x 40 and links on to
// entry 3 at x 80; the H32 table at $FE00 is the last of VRAM. (A simpler
// rule follows any 7-bit link, reading entries past the table.)
TEST_F(VdpRender, SpriteLinksPastTheTableEndTheList) {
  struct row {
    bool h40;
    u8 reg5;
    u32 link;
    spans seen;
  };
  const row rows[] = {
      {true, 0x6C, 79, {{40, 8}, {80, 8}}},
      {true, 0x6C, 80, {}},
      {true, 0x6C, 127, {}},
      {true, 0x6C, 0x85, {{40, 8}, {80, 8}}},  // entry 5
      {false, 0x6C, 63, {{40, 8}, {80, 8}}},
      {false, 0x6C, 64, {}},
      {false, 0x7F, 63, {{40, 8}, {80, 8}}},
      {false, 0x7F, 127, {}},
  };
  for (const row& r : rows) {
    reset_scene(v, r.h40);
    v->regs[5] = r.reg5;
    solid_tile(v, 1, 1);
    const u32 base = r.reg5 * 512u & 0xFFFF;
    const u32 target = r.link & 0x7F;
    const auto put = [&](u32 i, u32 x, u32 y, u32 link) {
      const u32 a = (base + 8 * i) & 0xFFFF;
      put16(v, a, u16(y));
      v->vram[(a + 2) & 0xFFFF] = 0;
      v->vram[(a + 3) & 0xFFFF] = u8(link);
      put16(v, a + 4, entry(1, 1));
      put16(v, a + 6, u16(x));
    };
    put(0, 128, 300, r.link);
    put(target, 128 + 40, 128, 3);
    put(3, 128 + 80, 128, 0);
    table_written(v);
    EXPECT_EQ(runs(render(0), 0x11), r.seen) << r.h40 << " link " << r.link;
  }
}

// The walk reads each entry's Y, size and link from the chip's copy of the
// table, which VRAM writes into the table fill when they are made, and X and
// the attribute from VRAM. Table A at $D800 is written through the ports:
// entry 0 on rows 0-7 in cell width 1, linking to entry 1 on rows 16-23.
// Table B at $DC00 was written while register 5 still named A, with other
// Y, size and links and other X and tiles. (A simpler rule reads all of an
// entry from VRAM, so a moved table shows B's sprites at B's rows.)
TEST_F(VdpRender, SpritesReadYSizeAndLinkFromTheCopy) {
  struct row {
    const char* name;
    bool move;          // register 5 moved to table B
    bool rewrite;       // B's entry 0 Y, size and link written again through the ports after the move
    bool reload;        // the copy filled from VRAM (as a state load does)
    bool vram_copy;     // B's first two entries copied over A's by a VRAM copy instead of a move
    spans row0, row16;  // (start, colour) of what shows on rows 0 and 16
  };
  const row rows[] = {
      // clang-format off
      {"table A", false, false, false, false, {{16, 0x11}}, {{48, 0x12}}},
      {"moved: A's Y, size, links with B's X, tiles", true, false, false, false, {{100, 0x13}}, {{200, 0x14}}},
      {"moved, B's entry 0 rewritten", true, true, false, false, {}, {{100, 0x13}, {108, 0x14}}},
      {"moved, then a reload", true, false, true, false, {}, {{100, 0x13}, {108, 0x14}}},
      {"B copied over A: A's Y, size, links with B's X, tiles", false, false, false, true, {{100, 0x13}},
       {{200, 0x14}}},
      {"B copied over A, then a reload", false, false, true, true, {}, {{100, 0x13}, {108, 0x14}}},
      // clang-format on
  };
  for (const row& r : rows) {
    reset_scene(v);
    v->regs[15] = 2;
    for (u32 t = 1; t <= 4; ++t) solid_tile(v, t, u8(t));
    const auto entry_words = [&](u32 at, u16 y, u8 size, u8 link, u16 attr, u16 x) {
      port_write16(v, at, y);
      port_write16(v, at + 2, u16(size << 8 | link));
      port_write16(v, at + 4, attr);
      port_write16(v, at + 6, x);
    };
    entry_words(0xD800, 128, 0x00, 1, entry(1, 1), 128 + 16);
    entry_words(0xD808, 128 + 16, 0x00, 0, entry(2, 1), 128 + 48);
    // Table B: entry 0 on rows 16-23, two cells wide, linking to entry 2.
    entry_words(0xDC00, 128 + 16, 0x04, 2, entry(3, 1), 128 + 100);
    entry_words(0xDC08, 128 + 40, 0x00, 0, entry(4, 1), 128 + 200);
    entry_words(0xDC10, 300, 0x00, 0, entry(4, 1), 128 + 250);
    if (r.move) v->regs[5] = 0x6E;
    if (r.rewrite) {
      port_write16(v, 0xDC00, 128 + 16);
      port_write16(v, 0xDC02, 0x0402);
    }
    if (r.vram_copy) {
      // 16 bytes from $DC00 to $D800 through the control port.
      v->regs[1] |= 0x10;
      v->regs[15] = 1;
      v->regs[19] = 16;
      v->regs[20] = 0;
      v->regs[21] = 0x00;
      v->regs[22] = 0xDC;
      v->regs[23] = 0xC0;
      vdp_control_write(v, 0x1800);
      vdp_control_write(v, 0x00C3);
      v->regs[15] = 2;
    }
    if (r.reload) vdp_sprite_copy_reload(v);
    for (u32 row_index : {0u, 16u}) {
      const line l = render(row_index);
      spans seen;
      for (u32 x = 0; x < l.width; ++x)
        if (l.px[x] != 0 && (x == 0 || l.px[x - 1] != l.px[x])) seen.push_back({x, l.px[x]});
      EXPECT_EQ(seen, row_index == 0 ? r.row0 : r.row16) << r.name << " row " << row_index;
    }
  }
}

TEST_F(VdpRender, Interlace2RowsShareTheScrollEntry) {
  v->regs[12] = 0x87;  // H40, interlace mode 2
  v->regs[11] = 0x03;  // per-line scroll
  for (u32 y = 0; y < 16; ++y)
    for (u32 x = 0; x < 8; ++x) tile_pixel(v, 1, x, y, u8(y % 15 + 1), true);
  for (u32 r = 0; r < 32; ++r) cell(v, PLANE_A, 64, 2, r, entry(1));
  for (u32 i = 0; i < 240; ++i) hscroll(v, i, u16(i), 0);
  // Rows 10 and 11 are both line 5: scroll entry 5, tile rows 10 and 11.
  EXPECT_EQ(runs(render(10), 11), (spans{{21, 8}}));
  EXPECT_EQ(runs(render(11), 12), (spans{{21, 8}}));
  EXPECT_EQ(runs(render(12), 13), (spans{{22, 8}}));
  // Vertical scroll counts in output rows: 16 moves one tall cell.
  v->vsram[0] = 16 + 3;
  EXPECT_EQ(runs(render(0), 4), (spans{{16, 8}}));

  // Sprites: Y origin 256, cells 16 rows tall.
  solid_tile(v, 2, 7, true);
  sprite(v, 0, 128 + 100, 256 + 10, 1, 1, 0, entry(2, 1));
  EXPECT_EQ(runs(render(9), 0x17), spans{});
  EXPECT_EQ(runs(render(10), 0x17), (spans{{100, 8}}));
  EXPECT_EQ(runs(render(25), 0x17), (spans{{100, 8}}));
  EXPECT_EQ(runs(render(26), 0x17), spans{});
}

// ---- Decoded pattern rows -------------------------------------------------------

u16 dma_word(void*, u32) { return 0x9ABC; }

// What a line takes from the registers and the switches is worked out once
// and kept while they stay the same: a register or switch changed between
// two lines must show on the second exactly as on a line drawn from
// nothing kept. The demonstration scene with pads in the backdrop colour
// and plane B scrolled to a row that a taller plane puts elsewhere; each
// case changes one register or switch, and the line must change too.
TEST_F(VdpRender, RegistersAndSwitchesChangedBetweenLinesShowOnTheNext) {
  struct change {
    const char* what;
    int reg;  // -1: a switch
    u8 value;
    i32 margin, min_width;
    int black, diag;
  };
  // clang-format off
  const change cases[] = {
      {"left column blank", 0, 0x20, 0, 336, 0, 0},
      {"display off", 1, 0x04, 0, 336, 0, 0},
      {"plane A base", 2, 0x28, 0, 336, 0, 0},
      {"window base", 3, 0x30, 0, 336, 0, 0},
      {"plane B base", 4, 0x06, 0, 336, 0, 0},
      {"backdrop", 7, 0x05, 0, 336, 0, 0},
      {"scroll modes", 11, 0x00, 0, 336, 0, 0},
      {"H32", 12, 0x00, 0, 336, 0, 0},
      {"shadow/highlight", 12, 0x89, 0, 336, 0, 0},
      {"interlace mode 2", 12, 0x87, 0, 336, 0, 0},
      {"scroll table", 13, 0x36, 0, 336, 0, 0},
      {"plane size", 16, 0x31, 0, 336, 0, 0},
      {"window right", 17, 0x85, 0, 336, 0, 0},
      {"window band", 18, 0x1F, 0, 336, 0, 0},
      {"margin", -1, 0, 16, 336, 0, 0},
      {"minimum width", -1, 0, 0, 400, 0, 0},
      {"black pads", -1, 0, 0, 336, 1, 0},
      {"plane-B diagnostic", -1, 0, 0, 336, 0, 1},
  };
  // clang-format on
  for (int wide = 0; wide < 2; ++wide) {
    vdp_set_avx2(wide);
    for (const change& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << (wide ? " (AVX2)" : " (plain)"));
      demo_scene(v);
      v->vsram[1] = 0x1F0;
      vdp_set_min_output_width(336);
      const line before = render(50);
      if (c.reg >= 0) v->regs[c.reg] = c.value;
      vdp_set_widescreen_margin(c.margin);
      vdp_set_min_output_width(c.min_width);
      vdp_set_black_margins(c.black);
      vdp_set_plane_b_diag(c.diag);
      const line next = render(50);
      // The same state again after a line of another (a margin no case
      // uses): drawn from nothing kept.
      vdp_set_widescreen_margin(24);
      render(50);
      vdp_set_widescreen_margin(c.margin);
      const line fresh = render(50);
      ASSERT_EQ(next.width, fresh.width);
      EXPECT_EQ(0, std::memcmp(next.px.data(), fresh.px.data(), next.width));
      EXPECT_TRUE(next.width != before.width || std::memcmp(next.px.data(), before.px.data(), next.width) != 0);
    }
  }
  vdp_set_avx2(1);
}

// Decoded pattern rows are kept between lines: a row rewritten after it was
// drawn must show its new pixels, whatever wrote it. Tile 1 (colour 3) sits
// at plane A's first cell; each case rewrites its first row (VRAM $0020).
TEST_F(VdpRender, RewrittenPatternRowsShowTheirNewPixels) {
  struct write_path {
    const char* name;
    void (*write)(vdp_state*);
  };
  // Control words for an access code and address.
  static const auto address = [](vdp_state* w, u8 code, u16 addr) {
    vdp_control_write(w, u16(((code & 3) << 14) | (addr & 0x3FFF)));
    vdp_control_write(w, u16(((code & 0x3C) << 2) | (addr >> 14)));
  };
  static const auto reg = [](vdp_state* w, u8 index, u8 value) {
    vdp_control_write(w, u16(0x8000 | (index << 8) | value));
  };
  const write_path paths[] = {
      {"record", [](vdp_state* w) { put16(w, 0x20, 0x1234); }},
      {"data port",
       [](vdp_state* w) {
         address(w, 0x01, 0x20);
         vdp_data_write(w, 0x5678);
         vdp_data_write(w, 0x9A00);
       }},
      {"fill",
       [](vdp_state* w) {
         reg(w, 15, 1);
         reg(w, 19, 3);
         reg(w, 20, 0);
         reg(w, 23, 0x80);
         address(w, 0x21, 0x20);
         vdp_data_write(w, 0x4500);
       }},
      {"copy",
       [](vdp_state* w) {
         solid_tile(w, 2, 7);
         reg(w, 15, 1);
         reg(w, 19, 2);
         reg(w, 20, 0);
         reg(w, 21, 0x40);
         reg(w, 22, 0);
         reg(w, 23, 0xC0);
         address(w, 0x21, 0x21);
       }},
      {"68000 transfer",
       [](vdp_state* w) {
         w->dma_read = dma_word;
         reg(w, 15, 2);
         reg(w, 19, 2);
         reg(w, 20, 0);
         reg(w, 21, 0);
         reg(w, 22, 0);
         reg(w, 23, 0);
         address(w, 0x21, 0x20);
       }},
  };
  for (const write_path& path : paths) {
    reset_scene(v);
    v->regs[1] |= 0x10;  // DMA on
    solid_tile(v, 1, 3);
    cell(v, PLANE_A, 64, 0, 0, entry(1));
    const line before = render(0);
    for (u32 x = 0; x < 8; ++x) ASSERT_EQ(before.px[x], 3) << path.name;
    path.write(v);
    ASSERT_NE(std::memcmp(v->vram + 0x20, "\x33\x33\x33\x33", 4), 0) << path.name;
    const line after = render(0);
    for (u32 x = 0; x < 8; ++x) {
      const u8 byte = v->vram[0x20 + x / 2];
      EXPECT_EQ(after.px[x], (x & 1) ? byte & 15 : byte >> 4) << path.name << " pixel " << x;
    }
    EXPECT_EQ(render(1).px[0], 3) << path.name;  // the tile's second row is untouched
  }
}

// Arbitrary registers, video memory and switches keep every access inside
// the record and the 512-pixel buffers (checked under the sanitizers).
// A line on which every name-table entry of each plane's row is the same
// may be drawn as one colour. Each case draws such a line, then the same
// picture with every other entry naming a second tile of the same pattern
// (which no shortcut may take): the two lines must match. Pattern rows
// differ in colour row by row (one of them transparent), so a wrong row, a
// flip, a scroll, a priority or shadow/highlight shows. A case with a split
// has the entries from that column on name the other plane's tile: the row
// is not uniform past its first entries (a status bar whose right half
// differs from its left), and must not be drawn as one colour. Both the
// plain and the 256-bit paths.
TEST_F(VdpRender, LinesOfUniformPlaneRowsMatchTheirDrawing) {
  struct uniform_case {
    const char* what;
    bool sh, il2, tall_plane;
    u16 a, b;  // entries of planes A and B (tile 1 or 2 and their settings)
    u16 vs_a, vs_b;
    u32 row;
    u32 split = 0;  // from this column on (when not 0) the entries name tile 1 for 2 and 2 for 1
  };
  const uniform_case cases[] = {
      {"plain", false, false, false, entry(1, 1), entry(2, 2), 0, 0, 10},
      {"A transparent row", false, false, false, entry(1, 1), entry(2, 2), 0, 0, 3},
      {"priorities", false, false, false, entry(1, 1), entry(2, 2, true), 5, 9, 20},
      {"flips", false, false, false, entry(1, 3, false, true, true), entry(2, 0, false, false, true), 0, 2, 7},
      {"shadow/highlight", true, false, false, entry(1, 1), entry(2, 2), 0, 0, 12},
      {"shadow/highlight, A high", true, false, false, entry(1, 1, true), entry(2, 2), 0, 0, 12},
      {"shadow/highlight, B high", true, false, false, entry(1, 1), entry(2, 2, true), 0, 0, 11},
      {"shadow/highlight, on row 3", true, false, false, entry(1, 1), entry(2, 2, true), 0, 0, 3},
      {"scrolled past the plane's height", false, false, false, entry(1, 1), entry(2, 2), 0x3F0, 0x123, 100},
      {"plane 32 x 64", false, false, true, entry(1, 1, true), entry(2, 2), 200, 40, 150},
      {"interlace mode 2", false, true, false, entry(1, 1), entry(2, 2, false, false, true), 7, 19, 301},
      {"right of the first 16 entries, plane 64 wide", false, false, false, entry(1, 1), entry(2, 2), 0, 0, 10, 16},
      {"right of the first 16 entries, plane 32 wide", false, false, true, entry(1, 1), entry(2, 2), 0, 0, 10, 16},
  };
  for (const int wide : {0, 1}) {
    vdp_set_avx2(wide);
    for (const uniform_case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << (wide ? " (AVX2)" : " (plain)"));
      reset_scene(v);
      if (c.sh) v->regs[12] |= 0x08;
      if (c.il2) v->regs[12] |= 0x06;
      if (c.tall_plane) v->regs[16] = 0x10;
      const u32 width = c.tall_plane ? 32 : 64, height = c.tall_plane ? 64 : 32;
      // Tiles 1 and 3 alike, 2 and 4 alike, each row one colour.
      const u32 rows = c.il2 ? 16 : 8;
      for (u32 y = 0; y < rows; ++y)
        for (u32 x = 0; x < 8; ++x) {
          const u8 ca = y == 3 ? 0 : u8(1 + y), cb = u8(15 - y);
          tile_pixel(v, 1, x, y, ca, c.il2);
          tile_pixel(v, 3, x, y, ca, c.il2);
          tile_pixel(v, 2, x, y, cb, c.il2);
          tile_pixel(v, 4, x, y, cb, c.il2);
        }
      v->vsram[0] = c.vs_a;
      v->vsram[1] = c.vs_b;
      const auto fill = [&](bool alternate) {
        for (u32 r = 0; r < height; ++r)
          for (u32 col = 0; col < width; ++col) {
            const u16 other = alternate && (col & 1) ? 2 : 0;
            const u16 swap = c.split != 0 && col >= c.split ? 3 : 0;  // tile 1 <-> 2
            cell(v, PLANE_A, width, col, r, u16((c.a ^ swap) + other));
            cell(v, PLANE_B, width, col, r, u16((c.b ^ swap) + other));
          }
      };
      fill(false);
      const line uniform = render(c.row);
      fill(true);
      const line drawn = render(c.row);
      ASSERT_EQ(uniform.width, drawn.width);
      EXPECT_EQ(std::memcmp(uniform.px.data(), drawn.px.data(), drawn.width), 0);
    }
  }
  vdp_set_avx2(1);
}

TEST_F(VdpRender, RandomStateStaysInBounds) {
  u32 seed = 99;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (u32 i = 0; i < 65536; ++i) v->vram[i] = u8(next());
  for (u16& w : v->vsram) w = u16(next() & 0x3FF);
  std::array<u8, VDP_LINE_MAX + 16> out;
  for (int iteration = 0; iteration < 400; ++iteration) {
    for (u8& r : v->regs) r = u8(next());
    v->regs[1] |= 0x40;
    vdp_set_widescreen_margin(i32(next() % 700) - 100);
    vdp_set_min_output_width(i32(next() % 700) - 100);
    vdp_set_black_margins(next() & 1);
    vdp_set_plane_b_diag(next() & 1);
    vdp_set_sprite_limit_off(next() & 1);
    out.fill(0xEE);
    const u32 row = next() % 480;
    const u32 w = vdp_render_line(v, row, out.data());
    ASSERT_LE(w, VDP_LINE_MAX);
    for (u32 x = 0; x < w; ++x) ASSERT_LE(out[x], VDP_COLOR_BLACK);
    ASSERT_EQ(out[w], 0xEE);
    vdp_render_sprites_only(v, row);
  }
}

}  // namespace
