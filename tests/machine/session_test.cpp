// Session ticks on the synthetic cartridge, run by the real core: the order
// of a frame's work, frame counting, the picture, sound from the Z80's chip
// writes, the sink and hook rules and the pad latch.
#include "machine/session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/glue_bus.h"
#include "core/glue_miss.h"
#include "core/glue_state.h"
#include "core/m68k_shape.h"
#include "machine/bus.h"
#include "machine/machine_state.h"
#include "machine/vdp.h"
#include "tests/fixtures/cart_harness.h"
#include "tests/support/temp_dir.h"

namespace {

class SessionCart : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cart::boot()); }
};

TEST_F(SessionCart, TicksRunTheCartridgeFrameByFrame) {
  const u32 ticks_before = session_tick_count();
  for (u32 n = 1; n <= 12; ++n) {
    ASSERT_EQ(session_tick(nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(machine.master_clock_total, n * 896040u);
    EXPECT_EQ(machine_frame, n);
    EXPECT_EQ(frame_count, u64(n));
    EXPECT_EQ(machine.vdp.line, 261);
    // Init enables the vertical interrupt during frame 0, whose handler lets
    // the main loop call the per-frame routine once per frame from then on.
    EXPECT_EQ(cart::ram32(cart::FRAMES), n);
  }
  EXPECT_EQ(session_tick_count(), ticks_before + 12);
  EXPECT_EQ(cart::ram32(cart::MARKER), cart::MARKER_VALUE);
  EXPECT_EQ(floor_blacklist_count, 0u) << "no capsule of the cartridge was declined";
}

// Hook order within a tick, and the interrupts of the 262 lines in order.
struct order_log {
  std::vector<std::string> events;
  u32 irqs_at_begin = 0;
  u32 frame_at_begin = 0;
  u32 frame_at_post = 0;
  u64 core_frame_at_post = 0;
  u32 rows = 0;
};

void order_begin(void* context) {
  auto* log = static_cast<order_log*>(context);
  log->events.push_back("begin");
  log->irqs_at_begin = cart::irq_count;
  log->frame_at_begin = machine_frame;
}

int order_post(void* context) {
  auto* log = static_cast<order_log*>(context);
  log->events.push_back("post");
  log->frame_at_post = machine_frame;
  log->core_frame_at_post = frame_count;
  return 1;
}

void count_rows(void* user, u32, const u32*, u32) { static_cast<order_log*>(user)->rows += 1; }

TEST_F(SessionCart, OneTickRunsTheLinesAndInterruptsInOrder) {
  cart::run_ticks(1);
  // Horizontal interrupt every 16 lines, allowed by the mask the program
  // set; the counter takes the new period in the next vertical blank.
  vdp_control_write(&machine.vdp, 0x8014);
  vdp_control_write(&machine.vdp, 0x8A0F);
  cart::run_ticks(1);
  cart::irq_count = 0;
  order_log log;
  const session_hooks hooks{order_begin, count_rows, &log, order_post, &log, nullptr};
  ASSERT_EQ(session_tick(nullptr, nullptr, &hooks), 1);

  ASSERT_EQ(log.events, (std::vector<std::string>{"begin", "post"}));
  EXPECT_EQ(log.irqs_at_begin, 0u);
  EXPECT_EQ(log.frame_at_begin, 2u);
  EXPECT_EQ(log.frame_at_post, 3u);
  EXPECT_EQ(log.core_frame_at_post, 2u);  // the core's frame closes after post
  EXPECT_EQ(frame_count, 3u);
  EXPECT_EQ(log.rows, 224u);

  std::vector<u32> hint_lines;
  u32 vint_line = 0, vints = 0;
  for (u32 i = 0; i < cart::irq_count; ++i) {
    const cart::irq_record& r = cart::irq_log[i];
    EXPECT_EQ(r.frame, 2u);
    // Handlers are stamped from the machine's position: the line's start
    // plus the offset the Z80 slice left.
    EXPECT_GE(r.master_cycle, r.scanline * 3420);
    EXPECT_LT(r.master_cycle, r.scanline * 3420 + 3420);
    if (r.level == 4) {
      EXPECT_EQ(vints, 0u) << "horizontal interrupt after the vertical one";
      hint_lines.push_back(r.scanline);
    } else {
      vints += 1;
      vint_line = r.scanline;
    }
  }
  EXPECT_EQ(vints, 1u);
  EXPECT_EQ(vint_line, 224u);
  ASSERT_EQ(hint_lines.size(), 14u);  // lines 15, 31, ..., 223
  for (u32 i = 0; i < hint_lines.size(); ++i) EXPECT_EQ(hint_lines[i], 15 + 16 * i);
  EXPECT_EQ(cart::ram32(cart::FRAMES), 3u);
}

// With register 10 = 0 the horizontal interrupt comes on every active line
// and on line 224, the first line below them, where it is taken before the
// vertical interrupt of the same line: 225 a frame.
TEST_F(SessionCart, EveryLineInterruptAlsoComesOnLine224) {
  cart::run_ticks(1);
  vdp_control_write(&machine.vdp, 0x8014);
  vdp_control_write(&machine.vdp, 0x8A00);
  cart::run_ticks(1);  // the counter takes the new period in this frame's blank lines
  cart::irq_count = 0;
  cart::run_ticks(1);
  std::vector<u32> hint_lines;
  u32 vint_index = 0;
  for (u32 i = 0; i < cart::irq_count; ++i) {
    if (cart::irq_log[i].level == 4) hint_lines.push_back(cart::irq_log[i].scanline);
    else vint_index = i;
  }
  ASSERT_EQ(hint_lines.size(), 225u);
  for (u32 i = 0; i < 225; ++i) EXPECT_EQ(hint_lines[i], i);
  EXPECT_EQ(cart::irq_log[vint_index].scanline, 224u);
  EXPECT_EQ(vint_index, 225u);  // after all 225 horizontal ones
}

// The picture of the cartridge, compared as colour-index rows.
struct picture {
  std::vector<std::vector<u8>> rows = std::vector<std::vector<u8>>(224);
  std::vector<u32> argb_row0;
};

int take_all(void*) { return 1; }

void put_vram(u32 address, std::initializer_list<u8> bytes) {
  for (u8 b : bytes) machine.vdp.vram[address++ & 0xFFFF] = b;
}

void take_indices(void* user, machine_state*, u32 row, u32, machine_fetch_fn fetch, line_request* request) {
  auto* pic = static_cast<picture*>(user);
  const u32* argb = fetch(request);
  pic->rows[row].assign(request->indices, request->indices + request->count);
  if (row == 0) pic->argb_row0.assign(argb, argb + request->count);
}

void unused_sink(void*, u32, const u32*, u32) {}

TEST_F(SessionCart, RenderedRowsShowTilesAndSprites) {
  cart::run_ticks(2);
  picture pic;
  const line_renderer_ops ops{take_all, take_indices, nullptr};
  const session_hooks hooks{nullptr, unused_sink, &pic, nullptr, nullptr, &ops};
  ASSERT_EQ(session_tick(nullptr, nullptr, &hooks), 1);

  auto expected_row = [](u32 y) {
    std::vector<u8> row(cart::WIDTH, 0);
    if (y < 8)
      for (u32 x = 0; x < 32; ++x) row[x] = cart::TILE1_COLOR;
    if (y >= 8 && y < 16)
      for (u32 x : {0u, 1u, 2u, 3u, 8u, 9u, 10u, 11u}) row[x] = cart::TILE2_COLOR;
    if (y >= 16 && y < 24)
      for (u32 x = 64; x < 72; ++x) row[x] = cart::TILE1_COLOR;
    if (y >= cart::SPRITE0_Y && y < cart::SPRITE0_Y + 8)
      for (u32 x = 0; x < 7; ++x) row[cart::SPRITE0_X + x] = cart::SPRITE_COLOR;
    if (y >= cart::SPRITE1_Y && y < cart::SPRITE1_Y + 8)
      for (u32 x = 0; x < 7; ++x) row[cart::SPRITE1_X + x] = cart::SPRITE_COLOR;
    return row;
  };
  for (u32 y = 0; y < 224; ++y) ASSERT_EQ(pic.rows[y], expected_row(y)) << "row " << y;
  ASSERT_EQ(pic.argb_row0.size(), cart::WIDTH);
  EXPECT_EQ(pic.argb_row0[0], 0xFFFF0000u);   // palette 0 colour 1: red
  EXPECT_EQ(pic.argb_row0[40], 0xFF000000u);  // backdrop: black
}

// Raster effects: a horizontal-interrupt handler on lines 3, 7, 11, ...
// advances a value by one each time. The chip has drawn a line by the time
// that line's interrupt is taken, so scroll written by the handler,
// horizontal or vertical, either plane's, in full-screen or column mode,
// shows from the next line on: line L shows the count of handlers on lines
// before L. (Drawing the line after its handlers, as the frame loop
// otherwise does, shows it one line early.) A backdrop colour written by
// the handler still shows on the handler's own line, the next one drawn.
// Pixel 0 of each row is checked: the plane that shows is tile 4 (colour
// 1 + x, for the horizontal scroll), tile 5 (colour 1 + y, for the vertical
// scroll) or transparent (for the backdrop), the other plane transparent.
// In column mode pixel 0 lies in the first column, or with plane A's
// horizontal scroll at 4 in the partial column, which takes VSRAM entry 39
// in H40.
struct raster_case {
  const char* name;
  u8 reg11;
  u16 tile;
  u32 plane;     // the plane the tile fills
  u16 scroll_a;  // plane A's horizontal scroll
  void (*write)(u32 k);
  u8 (*colour)(u32 row, u32 before, u32 through);  // before / through: handlers on lines < row / <= row
};

u32 raster_count = 0;
std::vector<u32> raster_lines;
void (*raster_write)(u32 k) = nullptr;

void raster_hook() {
  raster_count += 1;
  raster_lines.push_back(machine_scanline);
  raster_write(raster_count);
}

void port_address(u16 code, u16 addr) {
  vdp_control_write(&machine.vdp, u16(((code & 3) << 14) | (addr & 0x3FFF)));
  vdp_control_write(&machine.vdp, u16(((code & 0x3C) << 2) | (addr >> 14)));
}

// Writes k into VSRAM at byte address A.
template <u16 A> void vsram_word(u32 k) {
  port_address(0x05, A);
  vdp_data_write(&machine.vdp, u16(k));
}

TEST_F(SessionCart, RasterWritesOfTheHorizontalHandler) {
  const auto vertical = [](u32 row, u32 before, u32) { return u8(1 + ((row + before) & 7)); };
  const raster_case cases[] = {
      {"plane A horizontal scroll", 0x00, 4, cart::PLANE_A, 0,
       [](u32 k) {
         port_address(0x01, 0xFC00);  // entry 0 of the scroll table, plane A
         vdp_data_write(&machine.vdp, u16(k));
       },
       [](u32, u32 before, u32) { return u8(1 + ((0 - before) & 7)); }},
      {"plane A vertical scroll", 0x00, 5, cart::PLANE_A, 0, vsram_word<0>, vertical},
      {"plane B vertical scroll", 0x00, 5, cart::PLANE_B, 0, vsram_word<2>, vertical},
      {"plane A column scroll", 0x04, 5, cart::PLANE_A, 0, vsram_word<0>, vertical},
      {"plane B column scroll", 0x04, 5, cart::PLANE_B, 0, vsram_word<2>, vertical},
      {"plane A partial column", 0x04, 5, cart::PLANE_A, 4, vsram_word<0x4E>, vertical},
      {"backdrop", 0x00, 0, cart::PLANE_A, 0, [](u32 k) { vdp_control_write(&machine.vdp, u16(0x8700 | (k & 0x3F))); },
       [](u32, u32, u32 through) { return u8(through & 0x3F); }},
  };
  cart::run_ticks(2);
  cart::spec.hblank = raster_hook;
  raster_write = [](u32) {};
  for (u32 y = 0; y < 8; ++y) {
    put_vram(0x80 + 4 * y, {0x12, 0x34, 0x56, 0x78});  // tile 4: colour 1 + x
    const u8 c = u8((1 + y) * 0x11);
    put_vram(0xA0 + 4 * y, {c, c, c, c});  // tile 5: colour 1 + y
  }
  vdp_control_write(&machine.vdp, 0x8014);  // horizontal interrupt on
  vdp_control_write(&machine.vdp, 0x8A03);  // every fourth line
  for (const raster_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(machine.vdp.vram + cart::PLANE_A, 0, 0x1000);
    std::memset(machine.vdp.vram + cart::PLANE_B, 0, 0x1000);
    for (u32 i = 0; i < 64 * 32; ++i) {
      machine.vdp.vram[c.plane + 2 * i] = u8(c.tile >> 8);
      machine.vdp.vram[c.plane + 2 * i + 1] = u8(c.tile);
    }
    port_address(0x01, 0xFC00);
    vdp_data_write(&machine.vdp, c.scroll_a);
    vdp_control_write(&machine.vdp, u16(0x8B00 | c.reg11));
    cart::run_ticks(1);  // the counter takes the period in this frame's blank lines
    raster_write = c.write;
    c.write(0);
    raster_count = 0;
    raster_lines.clear();
    picture pic;
    const line_renderer_ops ops{take_all, take_indices, nullptr};
    const session_hooks hooks{nullptr, unused_sink, &pic, nullptr, nullptr, &ops};
    ASSERT_EQ(session_tick(nullptr, nullptr, &hooks), 1);
    raster_write = [](u32) {};
    c.write(0);
    ASSERT_EQ(raster_lines.size(), 56u);
    EXPECT_EQ(raster_lines[0], 3u);
    EXPECT_EQ(raster_lines.back(), 223u);
    for (u32 row = 0; row < 224; ++row) {
      u32 before = 0, through = 0;
      for (u32 line : raster_lines) {
        before += line < row;
        through += line <= row;
      }
      const u8 expected = c.colour(row, before, through);
      if (pic.rows[row].at(0) != expected) {
        ADD_FAILURE() << "row " << row << ": colour " << int(pic.rows[row][0]) << ", expected " << int(expected);
        break;
      }
    }
  }
  cart::spec.hblank = cart::hblank_hook;
}

// The HV counter as the 68000 reads it: the H count of the read's place in
// its line, from the line's start where the V counter steps ($A5 in H40,
// $85 in H32). The game reads it every 20 cycles (140 master clocks) with
// interrupts masked, so each line's slice takes 25 reads from its start; an
// interrupt handler (the Z80 held, so that its side call starts at the
// line's start) reads it on its own clock the same way.
struct hv_read {
  u32 scanline;
  u16 hv;
};
hv_read hv_log[8192];  // a frame of the game's reads
u32 hv_count = 0;

// The read may give the CPU back first (its slice spent): the line is the
// one the read is made in.
void hv_read_now() {
  const u16 hv = glue_read16(0xC00008);
  if (hv_count < 8192) hv_log[hv_count++] = {machine_scanline, hv};
}

void hv_reading_entry() {
  for (;;) {
    hv_read_now();
    m68k_shape::r16(0xFF0000);  // another address between, for the spin-read detector
    m68k_shape::insn(20);
  }
}

void hv_reading_handler() {
  for (u32 k = 0; k < 5; ++k) {
    hv_read_now();
    m68k_shape::insn(20);
  }
}

TEST_F(SessionCart, HvCounterFollowsTheReadsPlaceInItsLine) {
  const u8 h40[25] = {0xA5, 0xAD, 0xB6, 0xEC, 0xF5, 0xFD, 0x06, 0x0F, 0x17, 0x20, 0x28, 0x31, 0x3A,
                      0x42, 0x4B, 0x53, 0x5C, 0x65, 0x6D, 0x76, 0x7E, 0x87, 0x90, 0x98, 0xA1};
  const u8 h32[25] = {0x85, 0x8C, 0x93, 0xEF, 0xF6, 0xFD, 0x04, 0x0B, 0x12, 0x19, 0x20, 0x27, 0x2E,
                      0x35, 0x3C, 0x43, 0x4A, 0x51, 0x58, 0x5F, 0x66, 0x6D, 0x74, 0x7B, 0x82};
  for (const bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "H40" : "H32");
    cart::spec.entry = hv_reading_entry;
    ASSERT_TRUE(cart::power_on(cart::load_image()));
    vdp_control_write(&machine.vdp, wide ? 0x8C81 : 0x8C00);
    cart::run_ticks(1);
    hv_count = 0;
    cart::run_ticks(1);
    const u8* expected = wide ? h40 : h32;
    u32 lines_checked = 0;
    for (u32 line = 1; line < 230; ++line) {
      std::vector<u16> reads;
      for (u32 i = 0; i < hv_count; ++i)
        if (hv_log[i].scanline == line) reads.push_back(hv_log[i].hv);
      ASSERT_EQ(reads.size(), 25u) << "line " << line;
      for (u32 k = 0; k < 25; ++k)
        ASSERT_EQ(reads[k], u16(line << 8 | expected[k])) << "line " << line << " read " << k;
      lines_checked += 1;
    }
    EXPECT_EQ(lines_checked, 229u);

    // The handlers of every fourth line.
    cart::spec.entry = cart::entry_hook;
    cart::spec.hblank = hv_reading_handler;
    ASSERT_TRUE(cart::power_on(cart::load_image()));
    cart::run_ticks(2);
    // After the cartridge's start-up: the width, and the Z80 held.
    vdp_control_write(&machine.vdp, wide ? 0x8C81 : 0x8C00);
    bus_write16(&machine.bus, 0xA11100, 0x0100);
    vdp_control_write(&machine.vdp, 0x8014);
    vdp_control_write(&machine.vdp, 0x8A03);
    cart::run_ticks(1);
    hv_count = 0;
    cart::run_ticks(1);
    ASSERT_EQ(hv_count, 56u * 5);
    for (u32 i = 0; i < hv_count; ++i)
      ASSERT_EQ(hv_log[i].hv, u16(hv_log[i].scanline << 8 | expected[i % 5])) << "read " << i;
    cart::spec.hblank = cart::hblank_hook;
  }
}

u64 nonzero(const i16* p, u64 n) {
  u64 c = 0;
  for (u64 i = 0; i < n; ++i) c += p[i] != 0;
  return c;
}

TEST_F(SessionCart, Z80ChipWritesReachTheMixer) {
  static fm_frame fm[4096];
  static i16 psg[16384];
  u64 fm_count = 0, psg_count = 0;
  const audio_sink sink{fm, 4096, &fm_count, psg, 16384, &psg_count};
  u64 fm_total = 0, psg_total = 0, fm_loud = 0, psg_loud = 0;
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(session_tick(nullptr, &sink, nullptr), 1);
    EXPECT_EQ(psg_count, 3732u);
    EXPECT_GE(fm_count, 888u);
    EXPECT_LE(fm_count, 889u);
    fm_total += fm_count;
    psg_total += psg_count;
    if (i >= 2) {
      fm_loud += nonzero(&fm[0].left, fm_count * 2);
      psg_loud += nonzero(psg, psg_count);
    }
  }
  EXPECT_EQ(machine.bus.z80_ram[cart::Z80_DONE], 0x55);
  EXPECT_GT(fm_loud, 1000u);
  EXPECT_GT(psg_loud, 1000u);
  // The Z80 also takes its vertical interrupt once per frame.
  EXPECT_GE(machine.bus.z80_ram[cart::Z80_IRQ_COUNT], 4);
  EXPECT_LE(machine.bus.z80_ram[cart::Z80_IRQ_COUNT], 6);
}

TEST_F(SessionCart, SinkWithoutAPsgBufferIsIgnored) {
  static fm_frame fm[4096];
  u64 fm_count = 777, psg_count = 777;
  const audio_sink sink{fm, 4096, &fm_count, nullptr, 16384, &psg_count};
  ASSERT_EQ(session_tick(nullptr, &sink, nullptr), 1);
  EXPECT_EQ(fm_count, 777u);
  EXPECT_EQ(psg_count, 777u);
  // Null count pointers are fine.
  static i16 psg[16384];
  const audio_sink quiet{fm, 4096, nullptr, psg, 16384, nullptr};
  EXPECT_EQ(session_tick(nullptr, &quiet, nullptr), 1);
}

int veto(void*) { return 0; }

TEST_F(SessionCart, PostVetoLeavesTheFrameOpen) {
  cart::run_ticks(2);
  const u32 ticks = session_tick_count();
  const session_hooks hooks{nullptr, nullptr, nullptr, veto, nullptr, nullptr};
  EXPECT_EQ(session_tick(nullptr, nullptr, &hooks), 0);
  EXPECT_EQ(session_tick_count(), ticks);
  EXPECT_EQ(frame_count, 2u);    // not closed
  EXPECT_EQ(machine_frame, 3u);  // but the machine ran it
  EXPECT_EQ(session_tick(nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(session_tick_count(), ticks + 1);
  EXPECT_EQ(frame_count, 3u);
  EXPECT_EQ(machine_frame, 4u);
}

TEST_F(SessionCart, InputIsLatchedIntoThePortsEveryFrame) {
  frame_input in{};
  in.pad[0] = 0x0FFF;
  in.pad[1] = 0x0010;
  in.extra_pad[3] = 0x1234;
  in.six_button[0] = 1;
  in.six_button[1] = 0;
  in.reserved[0] = 0xAA;
  in.reserved[1] = 0x55;
  in.connected = 0x3F;
  ASSERT_EQ(session_tick(&in, nullptr, nullptr), 1);
  EXPECT_EQ(machine.bus.pad_buttons[0], 0x0FFF);
  EXPECT_EQ(machine.bus.pad_buttons[1], 0x0010);
  EXPECT_EQ(machine.bus.pad_six_button[0], 1);
  EXPECT_EQ(machine.bus.pad_six_button[1], 0);
  const frame_input* latched = session_latched_input();
  EXPECT_EQ(latched->extra_pad[3], 0x1234);
  EXPECT_EQ(latched->connected, 0x3Fu);
  EXPECT_EQ(latched->reserved[0], 0);  // the record is hashed: padding is zero
  EXPECT_EQ(latched->reserved[1], 0);

  // A null input keeps the record; the six-button phase restarts each frame.
  machine.bus.pad_th_count[0] = 9;
  machine.bus.pad_buttons[0] = 0;
  ASSERT_EQ(session_tick(nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(machine.bus.pad_buttons[0], 0x0FFF);
  EXPECT_EQ(machine.bus.pad_th_count[0], 0);

  frame_input other{};
  other.pad[0] = 0x0001;
  other.reserved[0] = 1;
  session_set_latched_input(&other);
  session_set_latched_input(nullptr);
  EXPECT_EQ(session_latched_input()->pad[0], 0x0001);
  EXPECT_EQ(session_latched_input()->reserved[0], 0);
  session_set_tick_count(41);
  EXPECT_EQ(session_tick_count(), 41u);
}

int begins = 0;
void count_begin() { begins += 1; }

TEST_F(SessionCart, HookFunctions) {
  EXPECT_EQ(session_post_continue(nullptr), 1);
  session_begin_frame(nullptr);  // no video layer registered: nothing happens
  session_set_video_begin(count_begin);
  session_begin_frame(nullptr);
  session_begin_frame_extra(nullptr);
  EXPECT_EQ(begins, 2);
  session_set_video_begin(nullptr);
}

// GENESIS_AUDIO_PREDRC dumps the rendered frames of normal ticks as raw i16.
TEST_F(SessionCart, PredrcDumpsTheMixerOutput) {
  const std::string dir = test_temp::make_dir("predrc");
  ASSERT_FALSE(dir.empty());
  const std::string prefix = dir + "/dump";
  setenv("GENESIS_AUDIO_PREDRC", prefix.c_str(), 1);
  static fm_frame fm[4096];
  static i16 psg[16384];
  u64 fm_count = 0, psg_count = 0, fm_sum = 0, psg_sum = 0;
  const audio_sink sink{fm, 4096, &fm_count, psg, 16384, &psg_count};
  const session_hooks hooks{nullptr, nullptr, nullptr, session_post_drain_audio, nullptr, nullptr};
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(session_tick(nullptr, &sink, &hooks), 1);
    fm_sum += fm_count;
    psg_sum += psg_count;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("GENESIS_AUDIO_PREDRC");
  EXPECT_NE(err.find("[PREDRC] dumping pre-resample mixer output to " + prefix + ".{fm,psg}.s16\n"), std::string::npos);
  auto size_of = [](const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return -1L;
    std::fseek(f, 0, SEEK_END);
    const long n = std::ftell(f);
    std::fclose(f);
    return n;
  };
  std::fflush(nullptr);
  EXPECT_EQ(size_of(prefix + ".fm.s16"), long(fm_sum * 4));
  EXPECT_EQ(size_of(prefix + ".psg.s16"), long(psg_sum * 2));
  std::remove((prefix + ".fm.s16").c_str());
  std::remove((prefix + ".psg.s16").c_str());
}

}  // namespace
