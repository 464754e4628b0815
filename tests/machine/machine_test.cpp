// The frame loop without a game: Z80 slices with their carried overshoot and
// the reset line, the Z80's interrupt line, line output with and without a
// sink or a deferred renderer, the colour table and the pad latch.
#include "machine/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "machine/bus.h"
#include "machine/machine_state.h"
#include "machine/vdp.h"
#include "machine/vdp_colour.h"
#include "machine/z80.h"
#include "sound/audio_queue.h"

namespace {

// A powered-on console with no game fiber: slices and 68000 interrupts do
// nothing, so only the machine itself runs.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_init();
    machine_frame = 0;
    audio_queue_clear();
  }
  void TearDown() override { audio_queue_clear(); }

  static void load_z80(const std::vector<u8>& program, u16 at = 0) {
    std::memcpy(machine.bus.z80_ram + at, program.data(), program.size());
  }
  static void release_z80() { bus_write16(&machine.bus, 0xA11200, 0x0100); }
  static void vdp_reg(u8 index, u8 value) { vdp_control_write(&machine.vdp, u16(0x8000 | index << 8 | value)); }
};

TEST_F(MachineTest, InitBindsCallbacksAndHoldsTheZ80) {
  EXPECT_EQ(machine.vdp.dma_read, &machine_vdp_read16);
  EXPECT_EQ(machine.vdp.cram_write, &machine_cram_color);
  EXPECT_EQ(machine.bus.vdp, &machine.vdp);
  EXPECT_EQ(machine.z80.mem_read, &machine_z80_read);
  EXPECT_EQ(machine.z80.mem_write, &machine_z80_write);
  EXPECT_EQ(machine.z80.port_in, &machine_z80_port_in);
  EXPECT_EQ(machine.z80.port_out, &machine_z80_port_out);
  EXPECT_EQ(machine.z80.user, &machine.bus);
  EXPECT_EQ(machine.z80.int_data, 0xFF);
  EXPECT_EQ(machine.z80.pc, 0);
  EXPECT_EQ(machine.z80.state & 0x1F, 0);
  EXPECT_EQ(machine.bus.z80_reset_off, 0);
  EXPECT_EQ(color_lut[192], 0xFF000000u);
  EXPECT_EQ(machine.master_clock_total, 0u);
}

TEST_F(MachineTest, CramColoursAtThreeIntensities) {
  struct row {
    u16 word;
    u32 normal, shadow, highlight;
  };
  const row rows[] = {
      // clang-format off
      {0x0EEE, 0xFFFFFFFF, 0xFF828282, 0xFFFFFFFF},
      {0x0000, 0xFF000000, 0xFF000000, 0xFF828282},
      {0x000E, 0xFFFF0000, 0xFF820000, 0xFFFF8282},
      {0x0E00, 0xFF0000FF, 0xFF000082, 0xFF8282FF},
      {0x0246, 0xFF775731, 0xFF47311B, 0xFFAE9D92},  // r 3, g 2, b 1
      {0x0CA8, 0xFF92AECE, 0xFF576777, 0xFFBECEE4},  // r 4, g 5, b 6
      {0xF111, 0xFF000000, 0xFF000000, 0xFF828282},  // only bits 1-3, 5-7, 9-11 count
      // clang-format on
  };
  for (const row& r : rows) {
    machine_cram_color(nullptr, 7, r.word);
    EXPECT_EQ(color_lut[7], r.normal) << std::hex << r.word;
    EXPECT_EQ(color_lut[64 + 7], r.shadow) << std::hex << r.word;
    EXPECT_EQ(color_lut[128 + 7], r.highlight) << std::hex << r.word;
  }
  // Indices above 63 are ignored; a CRAM write through the VDP lands here.
  const u32 before = color_lut[64];
  machine_cram_color(nullptr, 64, 0x0EEE);
  EXPECT_EQ(color_lut[64], before);
  vdp_control_write(&machine.vdp, 0xC002);  // CRAM write at byte 2 = index 1
  vdp_control_write(&machine.vdp, 0x0000);
  vdp_data_write(&machine.vdp, 0x000E);
  EXPECT_EQ(color_lut[1], 0xFFFF0000u);
}

TEST_F(MachineTest, FrameAdvancesClocksAndCounters) {
  machine_run_frame(nullptr, nullptr, nullptr);
  EXPECT_EQ(machine.master_clock_total, 896040u);
  EXPECT_EQ(machine_frame, 1u);
  EXPECT_EQ(machine_scanline, 261u);
  EXPECT_EQ(machine_line_start, 261u * 3420);
  EXPECT_EQ(machine.vdp.line, 261);
  machine_run_frame(nullptr, nullptr, nullptr);
  EXPECT_EQ(machine.master_clock_total, 2u * 896040);
  EXPECT_EQ(machine_frame, 2u);
}

// ld a,$9F (7 T) and 56 NOPs end line 0's slice at 231 T-states, 3 past 228;
// the next instruction, ld ($7F11),a, then runs at t = 3 of line 1 and its
// PSG write is stamped there.
TEST_F(MachineTest, Z80OvershootStartsTheNextSlice) {
  std::vector<u8> program = {0x3E, 0x9F};
  program.insert(program.end(), 56, 0x00);
  program.insert(program.end(), {0x32, 0x11, 0x7F, 0x18, 0xFE});  // ld ($7F11),a ; jr $
  load_z80(program);
  release_z80();
  machine_run_frame(nullptr, nullptr, nullptr);

  audio_write w;
  ASSERT_EQ(audio_queue_pop(&w), 1);
  EXPECT_EQ(w.kind, 4);
  EXPECT_EQ(w.value, 0x9F);
  EXPECT_EQ(w.mc, 3420u + 3 * 15);
  EXPECT_EQ(audio_queue_pop(&w), 0);

  // jr $ (12 T) from t = 16 on line 1 overshoots by 4 on every later line.
  EXPECT_EQ(machine.z80_cycle_carry, 4u);
  // The carry and the Z80 survive frames on which it is held.
  const u16 pc = machine.z80.pc;
  bus_write16(&machine.bus, 0xA11100, 0x0100);
  machine_run_frame(nullptr, nullptr, nullptr);
  EXPECT_EQ(machine.z80_cycle_carry, 4u);
  EXPECT_EQ(machine.z80.pc, pc);
  EXPECT_EQ(machine_z80_offset, 0u);
  EXPECT_EQ(machine_master_cycle(), 261u * 3420);
}

TEST_F(MachineTest, MasterCycleFollowsTheZ80InsideTheSlice) {
  load_z80({0x18, 0xFE});  // jr $: 12 T per step, 19 steps per line
  release_z80();
  machine_run_frame(nullptr, nullptr, nullptr);
  // The last instruction of line 261 started at t = 216 (a carry of 0).
  EXPECT_EQ(machine.z80_cycle_carry, 0u);
  EXPECT_EQ(machine_z80_offset, 216u * 15);
  EXPECT_EQ(machine_master_cycle(), 261u * 3420 + 216 * 15);
}

// Releasing the reset after holding it: the next slice starts at PC 0 with
// interrupts off and interrupt mode 0, whatever the Z80 was doing.
TEST_F(MachineTest, ReleasingTheZ80ResetRestartsIt) {
  load_z80({0x3E, 0xAA, 0x32, 0x10, 0x1F, 0x18, 0xFE});  // ld a,$AA ; ld ($1F10),a ; jr $
  load_z80({0x18, 0xFE}, 0x1234);
  release_z80();
  machine.z80.pc = 0x1234;
  machine.z80.im = 2;
  machine.z80.ei_delay = 1;
  machine.z80.int_data = 0x00;
  machine.z80.state |= Z80_IFF1 | Z80_IFF2 | Z80_HALTED;
  machine.z80.b = 0x42;

  bus_write16(&machine.bus, 0xA11200, 0x0000);  // hold: reset pending
  EXPECT_EQ(machine.bus.z80_reset_pending, 1);
  machine_run_frame(nullptr, nullptr, nullptr);  // held: nothing runs, the reset waits
  EXPECT_EQ(machine.bus.z80_reset_pending, 1);
  EXPECT_EQ(machine.z80.pc, 0x1234);

  release_z80();
  machine_run_frame(nullptr, nullptr, nullptr);
  EXPECT_EQ(machine.bus.z80_reset_pending, 0);
  EXPECT_EQ(machine.bus.z80_ram[0x1F10], 0xAA);
  EXPECT_EQ(machine.z80.im, 0);
  EXPECT_EQ(machine.z80.int_data, 0xFF);
  EXPECT_EQ(machine.z80.state & (Z80_IFF1 | Z80_IFF2 | Z80_HALTED), 0);
  EXPECT_EQ(machine.z80.b, 0x42);  // other registers keep their values
  EXPECT_GE(machine.z80.pc, 5);
  EXPECT_LE(machine.z80.pc, 6);
}

TEST_F(MachineTest, HoldingAnAlreadyHeldResetChangesNothing) {
  bus_write16(&machine.bus, 0xA11200, 0x0000);
  EXPECT_EQ(machine.bus.z80_reset_pending, 0);
  machine.z80.pc = 0x0100;
  release_z80();
  load_z80({0x18, 0xFE}, 0x0100);
  machine_run_frame(nullptr, nullptr, nullptr);
  EXPECT_EQ(machine.z80.pc, 0x0100);  // no reset: it kept its PC
}

// The Z80's interrupt is raised with the 68000's vertical interrupt, so only
// while register 1 enables it; the Z80 keeps the request until it accepts it.
TEST_F(MachineTest, Z80InterruptOnlyWithTheVerticalInterruptEnabled) {
  for (const u8 reg1 : {u8(0x44), u8(0x64)}) {
    SetUp();
    vdp_reg(1, reg1);
    machine_run_frame(nullptr, nullptr, nullptr);  // the Z80 is held in reset
    EXPECT_EQ((machine.z80.state & Z80_INT_PENDING) != 0, (reg1 & 0x20) != 0) << int(reg1);
  }
  // A running Z80 with interrupts on accepts it (IM 1: RST 38h counts at $1F00).
  SetUp();
  vdp_reg(1, 0x64);
  load_z80({0xED, 0x56, 0xFB, 0x18, 0xFE});                    // im 1 ; ei ; jr $
  load_z80({0x21, 0x00, 0x1F, 0x34, 0xFB, 0xED, 0x4D}, 0x38);  // ld hl,$1F00 ; inc (hl) ; ei ; reti
  release_z80();
  for (int i = 0; i < 3; ++i) machine_run_frame(nullptr, nullptr, nullptr);
  EXPECT_EQ(machine.bus.z80_ram[0x1F00], 3);
}

struct row_log {
  std::vector<u32> rows;
  u32 count = 0;
  u32 first_pixel = 0;
};

void log_row(void* user, u32 row, const u32* pixels, u32 count) {
  auto* log = static_cast<row_log*>(user);
  if (log->rows.empty()) log->first_pixel = pixels[0];
  log->rows.push_back(row);
  log->count = count;
}

TEST_F(MachineTest, SinkReceivesEveryVisibleRow) {
  struct mode {
    u8 reg1, reg12;
    u32 rows, width;
  };
  const mode modes[] = {
      {0x44, 0x81, 224, 320},  // 28 rows, 40 columns
      {0x4C, 0x81, 240, 320},  // 30 rows
      {0x44, 0x00, 224, 256},  // 32 columns
      {0x44, 0x87, 448, 320},  // interlace mode 2: rows 2L and 2L + 1
      {0x4C, 0x87, 480, 320},
  };
  for (const mode& m : modes) {
    SetUp();
    vdp_reg(1, m.reg1);
    vdp_reg(12, m.reg12);
    row_log log;
    machine_run_frame(log_row, &log, nullptr);
    ASSERT_EQ(log.rows.size(), m.rows) << int(m.reg1) << " " << int(m.reg12);
    for (u32 i = 0; i < m.rows; ++i) ASSERT_EQ(log.rows[i], i);
    EXPECT_EQ(log.count, m.width);
  }
}

TEST_F(MachineTest, SinkGetsColoursThroughTheTable) {
  vdp_reg(1, 0x44);
  vdp_reg(12, 0x81);
  vdp_reg(7, 0x03);  // backdrop: palette 0 colour 3
  machine_cram_color(nullptr, 3, 0x00E0);
  row_log log;
  machine_run_frame(log_row, &log, nullptr);
  EXPECT_EQ(log.first_pixel, 0xFF00FF00u);
}

struct deferred_log {
  u32 asked = 0;
  u32 rendered = 0;
  u32 width = 0;
  bool fetch = false;
  u32 fetched_count = 0;
  const u32* first = nullptr;
  const u32* second = nullptr;
};

int deferred_available(void* user) {
  static_cast<deferred_log*>(user)->asked += 1;
  return 1;
}

void deferred_render(void* user, machine_state* m, u32, u32 width, machine_fetch_fn fetch, line_request* request) {
  auto* log = static_cast<deferred_log*>(user);
  EXPECT_EQ(m, &machine);
  log->rendered += 1;
  log->width = width;
  if (log->fetch) {
    log->first = fetch(request);
    request->indices[0] = 0x3F;  // a second fetch must not render again
    log->second = fetch(request);
    log->fetched_count = request->count;
  }
}

void no_sink(void*, u32, const u32*, u32) { ADD_FAILURE() << "the sink must not be called"; }

TEST_F(MachineTest, DeferredRendererTakesTheRows) {
  vdp_reg(1, 0x44);
  vdp_reg(12, 0x81);
  const line_renderer_ops ops{deferred_available, deferred_render, nullptr};
  deferred_log log;
  machine_run_frame(no_sink, &log, &ops);
  EXPECT_EQ(log.asked, 224u);
  EXPECT_EQ(log.rendered, 224u);
  EXPECT_EQ(log.width, 320u);
  EXPECT_EQ(log.first, nullptr);  // it did not fetch

  log = deferred_log{};
  log.fetch = true;
  machine_run_frame(no_sink, &log, &ops);
  EXPECT_NE(log.first, nullptr);
  EXPECT_EQ(log.first, log.second);
  EXPECT_EQ(log.fetched_count, 320u);
}

// Rows of a frame buffer the frame loop composes into, as the sink sees them.
struct target_log {
  std::vector<u32> frame = std::vector<u32>(224 * 512, 0);
  u32 own = 0;     // rows handed over in the loop's own buffer
  u32 inside = 0;  // rows handed over in their place in `frame`
  std::vector<u32> copied = std::vector<u32>(224 * 512, 0);
};

u32* frame_row(void* user, u32 row) {
  auto* log = static_cast<target_log*>(user);
  return row < 224 ? log->frame.data() + 512 * row : nullptr;
}

void check_row(void* user, u32 row, const u32* pixels, u32 count) {
  auto* log = static_cast<target_log*>(user);
  if (pixels == log->frame.data() + 512 * row) log->inside += 1;
  else log->own += 1;
  std::memcpy(log->copied.data() + 512 * row, pixels, count * sizeof(u32));
}

TEST_F(MachineTest, RowsAreComposedWhereTheCallerWantsThem) {
  vdp_reg(1, 0x44);
  vdp_reg(12, 0x81);
  vdp_reg(7, 0x02);
  machine_cram_color(nullptr, 2, 0x000E);
  target_log plain;
  machine_run_frame(check_row, &plain, nullptr);
  EXPECT_EQ(plain.own, 224u);

  const line_renderer_ops ops{nullptr, nullptr, frame_row};
  target_log direct;
  machine_run_frame(check_row, &direct, &ops);
  EXPECT_EQ(direct.inside, 224u);
  EXPECT_EQ(direct.own, 0u);
  EXPECT_EQ(direct.copied, plain.copied);
  EXPECT_EQ(direct.frame[100 * 512 + 5], color_lut[2]);
}

TEST_F(MachineTest, FetchRendersARequestOnce) {
  vdp_reg(1, 0x44);
  vdp_reg(12, 0x81);
  vdp_reg(7, 0x02);
  machine_cram_color(nullptr, 2, 0x000E);
  u8 indices[512];
  u32 argb[512];
  line_request request{&machine, 10, 0, 0, indices, argb};
  const u32* first = machine_fetch_line(&request);
  EXPECT_EQ(request.fetched, 1u);
  EXPECT_EQ(request.count, 320u);
  EXPECT_EQ(first[0], 0xFFFF0000u);
  machine_cram_color(nullptr, 2, 0x00E0);
  argb[0] = 0;
  const u32* second = machine_fetch_line(&request);
  EXPECT_EQ(second, first);
  EXPECT_EQ(second[0], 0u);  // not rendered or converted again
}

// Without a sink the sprite pass still runs on every visible line, so the
// overflow flag rises as with a picture: 21 sprites on one line in H40.
TEST_F(MachineTest, HeadlessFrameAdvancesSpriteFlags) {
  vdp_reg(1, 0x44);
  vdp_reg(12, 0x81);
  vdp_reg(5, 0x78);  // sprite table at $F000
  for (u32 i = 0; i < 21; ++i) {
    const u32 e = 0xF000 + i * 8;
    const u16 words[4] = {u16(128 + 20), u16(i + 1 < 21 ? i + 1 : 0), 0x0001, u16(128 + i * 8)};
    for (u32 k = 0; k < 4; ++k) {
      machine.vdp.vram[e + k * 2] = u8(words[k] >> 8);
      machine.vdp.vram[e + k * 2 + 1] = u8(words[k]);
    }
  }
  vdp_sprite_copy_reload(&machine.vdp);  // the table was written into the record, not through the ports
  machine_run_frame(nullptr, nullptr, nullptr);
  EXPECT_EQ(machine.vdp.sprite_overflow, 1);
}

TEST_F(MachineTest, PadLatch) {
  machine.bus.io_data[0] = 0x40;
  machine.bus.io_data[1] = 0x00;
  machine.bus.pad_th_count[0] = 7;
  machine.bus.pad_th_count[1] = 3;
  machine_set_pad(0, 0x0123);
  machine_set_pad(1, 0x0456);
  machine_set_pad(2, 0x0789);  // ignored
  EXPECT_EQ(machine.bus.pad_buttons[0], 0x0123);
  EXPECT_EQ(machine.bus.pad_buttons[1], 0x0456);
  EXPECT_EQ(machine.bus.pad_th_count[0], 0);
  EXPECT_EQ(machine.bus.pad_th_count[1], 0);
  EXPECT_EQ(machine.bus.pad_th_level[0], 0x40);
  EXPECT_EQ(machine.bus.pad_th_level[1], 0x00);
  machine_set_pad_six_button(1, 5);
  machine_set_pad_six_button(3, 1);  // ignored
  EXPECT_EQ(machine.bus.pad_six_button[1], 1);
  machine_set_pad_six_button(1, 0);
  EXPECT_EQ(machine.bus.pad_six_button[1], 0);
  EXPECT_EQ(machine.bus.pad_six_button[0], 0);
}

TEST_F(MachineTest, Z80PortsSeeTheMapThroughB) {
  machine.z80.b = 0x7F;
  machine_z80_port_out(&machine.z80, 0x11, 0x9F);  // $7F11: the PSG
  audio_write w;
  ASSERT_EQ(audio_queue_pop(&w), 1);
  EXPECT_EQ(w.kind, 4);
  EXPECT_EQ(w.value, 0x9F);
  machine.bus.z80_ram[0x0305] = 0x5A;
  machine.z80.b = 0x03;
  EXPECT_EQ(machine_z80_port_in(&machine.z80, 0x05), 0x5A);
}

}  // namespace
