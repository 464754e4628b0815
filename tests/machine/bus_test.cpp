#include "machine/bus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/glue_state.h"
#include "machine/machine.h"
#include "machine/machine_state.h"
#include "machine/pad.h"
#include "machine/vdp.h"
#include "sound/audio_queue.h"

// Stand-in for the scheduler's stack-growth check while it is not in the
// library (a definition there takes precedence).
[[gnu::weak]] void glue_check_stack(const char*, const void*) {}

namespace {

bus_state* const bus = &machine.bus;

struct Bus : ::testing::Test {
  void SetUp() override {
    bus_init(bus, &machine.vdp);
    std::memset(work_ram, 0, sizeof(work_ram));
    std::memset(rom_image, 0, sizeof(rom_image));
    audio_queue_clear();
    cycle_clock = 0;
    clock_bias = 0;
    machine_frame = 0;
    machine_line_start = 0;
    machine_z80_offset = 0;
    machine.z80.pc = 0;
  }

  static std::vector<audio_write> drain() {
    std::vector<audio_write> out;
    audio_write w;
    while (audio_queue_pop(&w)) out.push_back(w);
    return out;
  }

  // A data-port-I write of the YM2612 from the 68000 side: register r = v.
  static void ym_reg(u8 r, u8 v) {
    bus_write8(bus, 0xA04000, r);
    bus_write8(bus, 0xA04001, v);
  }

  // The 68000 time stamp at absolute master clock t (frame and cycle clock).
  static void set_m68k_time(u64 t) {
    machine_frame = u32(t / BUS_MASTER_CLOCKS_PER_FRAME);
    const u32 in_frame = u32(t % BUS_MASTER_CLOCKS_PER_FRAME);
    cycle_clock = in_frame / 7;
    clock_bias = i32(in_frame % 7);
  }
};

TEST_F(Bus, InitState) {
  bus->z80_bank = 0x123;
  bus_init(bus, &machine.vdp);
  EXPECT_EQ(bus->vdp, &machine.vdp);
  EXPECT_EQ(bus->io_version, 0x80);
  EXPECT_EQ(bus->z80_bank, 0u);
  EXPECT_EQ(bus->z80_reset_off, 0);
  EXPECT_EQ(bus->z80_busreq, 0);
  EXPECT_EQ(bus->sram_present, 0);
  EXPECT_EQ(bus_sram_size(bus), 0u);
}

TEST_F(Bus, WordReadMap) {
  rom_image[0x000100] = 0x12;
  rom_image[0x000101] = 0x34;
  work_ram[0x0032] = 0xAB;
  work_ram[0x0033] = 0xCD;
  bus->z80_ram[0x0010] = 0x56;
  bus->z80_ram[0x0011] = 0x78;
  bus->z80_ram[0x1FFF] = 0x9A;
  bus->z80_ram[0x0000] = 0xBC;
  bus->io_ctrl[1] = 0x40;
  bus->ym_status = 0x02;
  struct Case {
    u32 address;
    u16 expected;
  } cases[] = {
      // clang-format off
      {0x000100, 0x1234},   {0xFF0032, 0xABCD},
      {0x01FF0032, 0xABCD},  // the address is reduced to 24 bits
      {0xA00010, 0x5678},                        // Z80 RAM, no bus-request check
      {0xA08010, 0xFFFF},                        // by the low 16 bits: not Z80 RAM
      {0xA01FFF, 0x9ABC},                        // wraps inside Z80 RAM
      {0xA04000, 0x0202},   {0xA02000, 0x0202}, {0xA05FFE, 0x0202},  // YM status in both bytes
      {0xA06000, 0xFFFF},   {0xA0FFFE, 0xFFFF},
      {0xA10000, 0x0080},                        // version in the low byte
      {0xA1000A, 0x0040},   {0xA10006, 0x00FF},  // port 2 control, port 3 data
      {0xA1001E, 0x0000},   {0xA10020, 0xFFFF},
      {0xA11100, 0x0100},   {0xA11200, 0x0000},
      {0x400000, 0xFFFF},   {0x9FFFFE, 0xFFFF}, {0xA12000, 0xFFFF}, {0xBFFFFE, 0xFFFF},
      {0xC00010, 0xFFFF},   {0xDFFFFE, 0xFFFF},  // work RAM starts at $E00000 (WorkRamAnswersFromE00000)
      // clang-format on
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bus_read16(bus, c.address), c.expected) << std::hex << c.address;
    EXPECT_EQ(bus_peek16(bus, c.address), c.expected) << std::hex << c.address;
  }
}

TEST_F(Bus, Peek8HalvesAndDirectBytes) {
  rom_image[0x200] = 0x11;
  rom_image[0x201] = 0x22;
  bus->z80_ram[0x0123] = 0x33;
  EXPECT_EQ(bus_peek8(bus, 0x000200), 0x11);
  EXPECT_EQ(bus_peek8(bus, 0x000201), 0x22);
  EXPECT_EQ(bus_peek8(bus, 0xA00123), 0x33);
  EXPECT_EQ(bus_peek8(bus, 0xA10001), 0x80);
  EXPECT_EQ(bus_peek8(bus, 0xA10000), 0x00);
}

TEST_F(Bus, RomTopWordStaysInsideTheImage) {
  rom_image[ROM_IMAGE_SIZE - 2] = 0x5A;
  rom_image[ROM_IMAGE_SIZE - 1] = 0xA5;
  EXPECT_EQ(bus_read16(bus, 0x3FFFFE), 0x5AA5);
  EXPECT_EQ(bus_read16(bus, 0x3FFFFF), 0xA5FF);  // the byte past the image reads as open bus
  EXPECT_EQ(bus_peek16(bus, 0x3FFFFF), 0xA5FF);
}

TEST_F(Bus, WorkRamWordWrapsAtTheTop) {
  bus_write16(bus, 0xFFFFFF, 0xABCD);
  EXPECT_EQ(work_ram[0xFFFF], 0xAB);
  EXPECT_EQ(work_ram[0x0000], 0xCD);
  EXPECT_EQ(bus_read16(bus, 0xFFFFFF), 0xABCD);
  bus_write8(bus, 0x12FF0010, 0x77);  // reduced to 24 bits
  EXPECT_EQ(work_ram[0x0010], 0x77);
}

// Work RAM answers anywhere in $E00000-$FFFFFF, the address taken modulo
// 64 KiB, for every width and path: the inline ones, the decoder's, the
// peeks; below $E00000 nothing does. A word or long running past the end of
// a 64 KiB block goes on at the start of work RAM (a long's second word is
// the word at address + 2). (A simpler map has work RAM at $FF0000 only.)
TEST_F(Bus, WorkRamAnswersFromE00000) {
  struct Case {
    u32 address;
    i32 offset;  // work RAM offset reached, -1 for none
  } cases[] = {
      {0xE00000, 0x0000}, {0xE00101, 0x0101}, {0xE0FFFE, 0xFFFE}, {0xEF1234, 0x1234}, {0xF00100, 0x0100},
      {0xFE0010, 0x0010}, {0xFEFFFC, 0xFFFC}, {0xFEFFFF, 0xFFFF}, {0xFF4000, 0x4000}, {0x12E00020, 0x0020},
      {0xDFFF00, -1},     {0xC00020, -1},     {0x900000, -1},
  };
  const auto pattern = [](u32 i) { return u8(i * 7 ^ i >> 8); };
  const auto word = [&](i32 o) { return u16(pattern(u32(o) & 0xFFFF) << 8 | pattern(u32(o + 1) & 0xFFFF)); };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address);
    for (u32 i = 0; i < WORK_RAM_SIZE; ++i) work_ram[i] = pattern(i);
    const bool ram = c.offset >= 0;
    const i32 o = c.offset;
    const u16 w = ram ? word(o) : 0xFFFF;
    EXPECT_EQ(bus_read16(bus, c.address), w);
    EXPECT_EQ(bus_read16_slow(bus, c.address), w);
    EXPECT_EQ(bus_peek16(bus, c.address), w);
    EXPECT_EQ(bus_peek8(bus, c.address), ram ? pattern(u32(o)) : 0xFF);
    EXPECT_EQ(bus_read32(bus, c.address), ram ? u32(w) << 16 | word(o + 2) : 0xFFFFFFFFu);

    // Writes: each width, through the inline and the decoder's paths.
    std::vector<u8> want(work_ram, work_ram + WORK_RAM_SIZE);
    const auto put = [&](i32 at, u8 b) {
      if (ram) want[u32(at) & 0xFFFF] = b;
    };
    bus_write16(bus, c.address, 0xA1B2);
    put(o, 0xA1);
    put(o + 1, 0xB2);
    bus_write32(bus, c.address + 0x10, 0xC3D4E5F6);
    put(o + 0x10, 0xC3);
    put(o + 0x11, 0xD4);
    put(o + 0x12, 0xE5);
    put(o + 0x13, 0xF6);
    bus_write8(bus, c.address + 0x20, 0x17);
    put(o + 0x20, 0x17);
    bus_write16_slow(bus, c.address + 0x30, 0x2839);
    put(o + 0x30, 0x28);
    put(o + 0x31, 0x39);
    bus_write8_slow(bus, c.address + 0x40, 0x4A);
    put(o + 0x40, 0x4A);
    EXPECT_TRUE(std::memcmp(work_ram, want.data(), WORK_RAM_SIZE) == 0);
  }
}

// A 68000-to-VDP DMA whose source wraps inside its 128 KiB block from
// $FFFFFE to $FE0000 reads on in work RAM: its first word there.
TEST_F(Bus, DmaSourceWrapsIntoTheWorkRamMirror) {
  vdp_reset(&machine.vdp);
  machine.vdp.dma_read = machine_vdp_read16;
  for (u32 i = 0; i < WORK_RAM_SIZE; ++i) work_ram[i] = u8(i ^ i >> 8);
  const u16 setup[] = {0x8114, 0x8F02, 0x9304, 0x9400, 0x95FE, 0x96FF, 0x977F, 0x4000, 0x0080};
  for (u16 w : setup) bus_write16(bus, 0xC00004, w);  // source $FFFFFC, 4 words to VRAM $0000
  const u8 want[] = {work_ram[0xFFFC], work_ram[0xFFFD], work_ram[0xFFFE], work_ram[0xFFFF],
                     work_ram[0x0000], work_ram[0x0001], work_ram[0x0002], work_ram[0x0003]};
  EXPECT_EQ(std::vector<u8>(machine.vdp.vram, machine.vdp.vram + 8), std::vector<u8>(want, want + 8));
  vdp_take_dma_cycles();
  vdp_reset(&machine.vdp);
}

TEST_F(Bus, RomWritesAreIgnored) {
  bus_write16(bus, 0x000100, 0x1234);
  bus_write8(bus, 0x000101, 0x56);
  EXPECT_EQ(bus_read16(bus, 0x000100), 0x0000);
}

TEST_F(Bus, Z80RamFromThe68000Side) {
  bus_write16(bus, 0xA00010, 0xABCD);  // the high byte only, nothing at +1
  EXPECT_EQ(bus->z80_ram[0x0010], 0xAB);
  EXPECT_EQ(bus->z80_ram[0x0011], 0x00);
  bus_write8(bus, 0xA00011, 0xEF);
  EXPECT_EQ(bus->z80_ram[0x0011], 0xEF);
  bus_write8(bus, 0xA0A011, 0x42);  // low 16 bits $A011: not Z80 RAM, ignored
  EXPECT_EQ(bus->z80_ram[0x0011], 0xEF);
  bus_write16(bus, 0xA03000, 0x1111);  // $2000-$5FFF outside the YM ports: ignored
  EXPECT_TRUE(drain().empty());
}

TEST_F(Bus, SoundChipWritesFromThe68000) {
  cycle_clock = 1000;
  clock_bias = 5;
  const u32 t = 7005;
  bus_write16(bus, 0xA04000, 0x1234);  // word: the low byte goes to the chip
  bus_write8(bus, 0xA04003, 0x99);
  bus_write16(bus, 0xC00012, 0xAA9F);  // PSG: low byte
  bus_write8(bus, 0xC00011, 0x8E);
  bus_write8(bus, 0xC00013, 0x7D);  // other PSG bytes reach it as a word
  bus_write8(bus, 0xC00018, 0x11);  // past the PSG: ignored
  const auto w = drain();
  ASSERT_EQ(w.size(), 5u);
  const u8 kinds[] = {0, 3, 4, 4, 4};
  const u8 values[] = {0x34, 0x99, 0x9F, 0x8E, 0x7D};
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(w[i].mc, t);
    EXPECT_EQ(w[i].kind, kinds[i]);
    EXPECT_EQ(w[i].value, values[i]);
  }
  EXPECT_EQ(audio_write_pc, 0xFFFFu);
  EXPECT_EQ(bus->ym_addr_latch[0], 0x34);
}

TEST_F(Bus, Z80BusRequestReadBack) {
  bus_write16(bus, 0xA11100, 0x0100);
  EXPECT_EQ(bus_read16(bus, 0xA11100), 0x0000);
  bus_write16(bus, 0xA11100, 0x0000);
  EXPECT_EQ(bus_read16(bus, 0xA11100), 0x0100);
  bus_write8(bus, 0xA11101, 0x01);  // a byte at either half sets it from its bit 0
  EXPECT_EQ(bus->z80_busreq, 1);
  bus_write8(bus, 0xA11100, 0x00);
  EXPECT_EQ(bus->z80_busreq, 0);
}

TEST_F(Bus, ResetLineAndPendingReset) {
  struct Step {
    u16 value;
    u8 reset_off;
    u8 pending;
  } steps[] = {
      {0x0000, 0, 0},  // already held at power-on: nothing pending
      {0x0100, 1, 0},  // released
      {0x0000, 0, 1},  // released to held: pending
      {0x0000, 0, 1},  // held again: unchanged
  };
  for (const Step& s : steps) {
    bus_write16(bus, 0xA11200, s.value);
    EXPECT_EQ(bus->z80_reset_off, s.reset_off);
    EXPECT_EQ(bus->z80_reset_pending, s.pending);
    EXPECT_EQ(bus_read16(bus, 0xA11200), s.reset_off ? 0x0100 : 0x0000);
  }
  bus->z80_reset_pending = 0;  // the frame loop carried it out
  bus_write16(bus, 0xA11200, 0x0000);
  EXPECT_EQ(bus->z80_reset_pending, 0);
}

TEST_F(Bus, IoRegisters) {
  bus_write8(bus, 0xA10009, 0x40);
  bus_write8(bus, 0xA1000B, 0x41);
  bus_write16(bus, 0xA1000C, 0x0042);
  bus_write8(bus, 0xA10007, 0x55);
  bus_write8(bus, 0xA10001, 0x00);  // version: read-only
  EXPECT_EQ(bus_io_read(bus, 0xA10008), 0x40);
  EXPECT_EQ(bus_io_read(bus, 0xA1000A), 0x41);
  EXPECT_EQ(bus_io_read(bus, 0xA1000C), 0x42);
  EXPECT_EQ(bus->io_data[2], 0x55);
  EXPECT_EQ(bus_io_read(bus, 0xA10006), 0xFF);
  EXPECT_EQ(bus_io_read(bus, 0xA10000), 0x80);
  for (u32 off = 0x0E; off <= 0x1E; off += 2) EXPECT_EQ(bus_io_read(bus, 0xA10000 + off), 0);
}

TEST_F(Bus, ThreeButtonPad) {
  struct Case {
    u16 buttons;
    u8 th;
    u8 expected;
  } cases[] = {
      {0, 0x40, 0x7F},
      {0, 0x00, 0x33},
      {PAD_UP | PAD_C, 0x40, 0x40 | 0x1E},
      {PAD_RIGHT | PAD_B, 0x40, 0x40 | 0x27},
      {PAD_A, 0x00, 0x23},
      {PAD_START | PAD_DOWN, 0x00, 0x11},
      {PAD_LEFT | PAD_RIGHT | PAD_X | PAD_MODE, 0x00, 0x33},  // left/right and the extra buttons never show at TH low
  };
  for (const Case& c : cases) {
    bus->pad_buttons[0] = c.buttons;
    bus_write8(bus, 0xA10003, c.th);
    EXPECT_EQ(bus_pad_read(bus, 0), c.expected) << std::hex << c.buttons << " th " << int(c.th);
    EXPECT_EQ(bus_read16(bus, 0xA10002), c.expected);
  }
  EXPECT_EQ(bus_pad_read(bus, 2), 0xFF);  // no such port
}

TEST_F(Bus, SixButtonPadPhases) {
  const u32 p = 1;
  bus->pad_six_button[p] = 1;
  bus->pad_buttons[p] = PAD_X | PAD_Z | PAD_START | PAD_C;
  // What machine_set_pad does before each frame.
  auto new_frame = [&] {
    bus->pad_th_count[p] = 0;
    bus->pad_th_level[p] = bus->io_data[p] & 0x40;
  };
  bus_write8(bus, 0xA10005, 0x40);
  new_frame();
  struct Step {
    u8 th;
    u8 expected;
  } steps[] = {
      // clang-format off
      {0x00, 0x03 | 0x10},  // edge 1: three-button TH low (A released, Start pressed)
      {0x40, 0x40 | 0x1F},  // TH high: B released, C pressed
      {0x00, 0x13},         // edge 2
      {0x40, 0x5F},
      {0x00, 0x10},         // edge 3: A and Start, bits 0-3 low
      {0x40, 0x5A},         // Z, X pressed (bits 0, 2 low), Y, Mode and B released, C pressed
      {0x00, 0x1F},         // edge 4
      {0x40, 0x5A},
      // clang-format on
  };
  for (const Step& s : steps) {
    bus_write8(bus, 0xA10005, s.th);
    EXPECT_EQ(bus_pad_read(bus, p), s.expected) << "th " << int(s.th) << " count " << int(bus->pad_th_count[p]);
  }
  new_frame();  // the next frame starts at phase 0 again
  EXPECT_EQ(bus_pad_read(bus, p), 0x5F);
  // A three-button pad never counts edges.
  bus->pad_six_button[0] = 0;
  bus_write8(bus, 0xA10003, 0x40);
  bus_write8(bus, 0xA10003, 0x00);
  EXPECT_EQ(bus->pad_th_count[0], 0);
}

// Each button pressed alone clears its own bit of each read of a six-button
// pad's frame, and no other: TH high and low before three TH edges (as a
// three-button pad reads), after three (X, Y, Z, Mode with TH high; A and
// Start alone with TH low) and after four (bits 0-3 set with TH low).
TEST_F(Bus, EachButtonShowsInItsOwnBitOfEachRead) {
  struct Button {
    u16 bit;
    u8 high, low, extra_high, third_low;  // the port bit it clears in each read, 0 for none
  } buttons[] = {
      // clang-format off
      {PAD_UP,    0x01, 0x01, 0x00, 0x00},
      {PAD_DOWN,  0x02, 0x02, 0x00, 0x00},
      {PAD_LEFT,  0x04, 0x00, 0x00, 0x00},
      {PAD_RIGHT, 0x08, 0x00, 0x00, 0x00},
      {PAD_B,     0x10, 0x00, 0x10, 0x00},
      {PAD_C,     0x20, 0x00, 0x20, 0x00},
      {PAD_A,     0x00, 0x10, 0x00, 0x10},
      {PAD_START, 0x00, 0x20, 0x00, 0x20},
      {PAD_X,     0x00, 0x00, 0x04, 0x00},
      {PAD_Y,     0x00, 0x00, 0x02, 0x00},
      {PAD_Z,     0x00, 0x00, 0x01, 0x00},
      {PAD_MODE,  0x00, 0x00, 0x08, 0x00},
      // clang-format on
  };
  bus->pad_six_button[0] = 1;
  for (const Button& b : buttons) {
    SCOPED_TRACE(::testing::Message() << "pad_word bit " << std::hex << b.bit);
    bus->pad_buttons[0] = b.bit;
    bus_write8(bus, 0xA10003, 0x40);
    bus->pad_th_count[0] = 0;
    bus->pad_th_level[0] = 0x40;
    u8 reads[8];
    for (int i = 0; i < 4; ++i) {  // low, high after 1, 2, 3 edges; then low after 4
      bus_write8(bus, 0xA10003, 0x00);
      reads[2 * i] = bus_pad_read(bus, 0);
      bus_write8(bus, 0xA10003, 0x40);
      reads[2 * i + 1] = bus_pad_read(bus, 0);
    }
    EXPECT_EQ(reads[0], 0x33 & ~b.low);        // TH low, one edge
    EXPECT_EQ(reads[1], 0x7F & ~b.high);       // TH high
    EXPECT_EQ(reads[4], 0x30 & ~b.third_low);  // TH low, three edges
    EXPECT_EQ(reads[5], 0x7F & ~b.extra_high);
    EXPECT_EQ(reads[6], 0x3F & ~b.third_low);  // TH low, four edges: bits 0-3 set
    EXPECT_EQ(reads[7], 0x7F & ~b.extra_high);
  }
}

TEST_F(Bus, SixButtonEdgeCountSaturates) {
  bus->pad_six_button[0] = 1;
  for (int i = 0; i < 300; ++i) {
    bus_write8(bus, 0xA10003, 0x40);
    bus_write8(bus, 0xA10003, 0x00);
  }
  EXPECT_EQ(bus->pad_th_count[0], 255);
}

TEST_F(Bus, Z80BankRegisterAndWindow) {
  const u8 bits[] = {1, 0, 1, 1, 0, 0, 0, 0, 0};
  for (u8 b : bits) bus_z80_write(bus, 0x6000, b);
  EXPECT_EQ(bus->z80_bank, 0x00Du);
  // Any address in $6000-$60FF shifts; only bit 0 counts.
  for (int i = 0; i < 9; ++i) bus_z80_write(bus, 0x60FF, 0xFF);
  EXPECT_EQ(bus->z80_bank, 0x1FFu);  // window at $FF8000: work RAM
  work_ram[0x8001] = 0x66;
  EXPECT_EQ(bus_z80_read(bus, 0x8001), 0x66);
  bus_z80_write(bus, 0x8002, 0x44);
  EXPECT_EQ(work_ram[0x8002], 0x44);
  // Bank 0: ROM from $000000; the window reaches odd bytes as word halves.
  for (int i = 0; i < 9; ++i) bus_z80_write(bus, 0x6000, 0);
  rom_image[0x7FFF] = 0x21;
  EXPECT_EQ(bus_z80_read(bus, 0xFFFF), 0x21);
  // Bank $140 = $A00000: Z80 RAM through the window; $18 << 15 = $C00000 region: the PSG.
  bus->z80_bank = 0x140;
  bus->z80_ram[0x0005] = 0x5C;
  EXPECT_EQ(bus_z80_read(bus, 0x8005), 0x5C);
  bus->z80_bank = 0x180;  // $C00000
  machine.z80.pc = 0x1234;
  bus_z80_write(bus, 0x8011, 0x9F);
  const auto w = drain();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].kind, 4);
  EXPECT_EQ(w[0].value, 0x9F);
  EXPECT_EQ(audio_write_pc, 0xFFFFu);  // a 68000-side write
}

TEST_F(Bus, Z80OwnMap) {
  bus->z80_ram[0x0100] = 0x77;
  EXPECT_EQ(bus_z80_read(bus, 0x2100), 0x77);  // the 8 KiB appear twice
  bus_z80_write(bus, 0x3FFF, 0x12);
  EXPECT_EQ(bus->z80_ram[0x1FFF], 0x12);
  EXPECT_EQ(bus_z80_read(bus, 0x6000), 0xFF);
  EXPECT_EQ(bus_z80_read(bus, 0x7FFF), 0xFF);
  bus->ym_status = 0x02;
  EXPECT_EQ(bus_z80_read(bus, 0x4000), 0x02);
  EXPECT_EQ(bus_z80_read(bus, 0x5FFF), 0x02);

  machine_line_start = 3420 * 10;
  machine_z80_offset = 150;
  machine.z80.pc = 0x0ABC;
  bus_z80_write(bus, 0x4002, 0x2B);
  bus_z80_write(bus, 0x5003, 0x80);
  bus_z80_write(bus, 0x7F11, 0x9F);
  bus_z80_write(bus, 0x7F10, 0x01);  // ignored
  const auto w = drain();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].kind, 2);
  EXPECT_EQ(w[1].kind, 3);
  EXPECT_EQ(w[2].kind, 4);
  for (const auto& e : w) EXPECT_EQ(e.mc, 3420u * 10 + 150);
  EXPECT_EQ(audio_write_pc, 0x0ABCu);
  EXPECT_EQ(bus->ym_addr_latch[1], 0x2B);
}

TEST_F(Bus, SramWindow) {
  rom_image[0x200000] = 0xAA;
  rom_image[0x200001] = 0xBB;
  bus_sram_set_window(bus, 0x200001, 0x203FFF);  // start loses bit 0
  ASSERT_EQ(bus->sram_present, 1);
  EXPECT_EQ(bus->sram_start, 0x200000u);
  EXPECT_EQ(bus_sram_size(bus), 0x4000u);
  EXPECT_EQ(bus_sram_data(bus), bus->sram);

  // Present but not enabled: the normal map answers.
  bus_write16(bus, 0x200000, 0x1234);
  EXPECT_EQ(bus_read16(bus, 0x200000), 0xAABB);
  EXPECT_EQ(bus->sram[0], 0);

  bus_write8(bus, 0xA130F1, 1);
  bus->sram[0] = 0x5E;
  bus->sram[0x3FFF] = 0xE5;
  EXPECT_EQ(bus_read16(bus, 0x203FFF), 0xE55E);  // the last byte pairs with the first
  EXPECT_EQ(bus_peek8(bus, 0x203FFF), 0xE5);
  bus_write16(bus, 0x203FFF, 0x0102);
  EXPECT_EQ(bus->sram[0x3FFF], 0x01);
  EXPECT_EQ(bus->sram[0], 0x02);
  bus_write8(bus, 0x200010, 0x33);
  EXPECT_EQ(bus->sram[0x10], 0x33);
  EXPECT_EQ(bus_read16(bus, 0x204000), 0x0000);  // past the window: ROM

  bus_write16(bus, 0xA130F0, 0x0000);  // hidden again, the bytes stay
  EXPECT_EQ(bus_read16(bus, 0x200000), 0xAABB);
  EXPECT_EQ(bus->sram[0x10], 0x33);

  // A loaded record whose window ends below its start holds no address.
  bus->sram_enabled = 1;
  bus->sram_end = 0x1FFFFF;
  EXPECT_EQ(bus_read16(bus, 0x200000), 0xAABB);
  EXPECT_EQ(bus_peek8(bus, 0x200010), 0x00);
  bus_write8(bus, 0x200010, 0x44);
  EXPECT_EQ(bus->sram[0x10], 0x33);
}

TEST_F(Bus, SramWindowRequests) {
  struct Case {
    u32 start, end;
    bool accepted;
    u32 size;
  } cases[] = {
      // clang-format off
      {0, 0x3FFF, false, 0},              // start 0: no window
      {0x200000, 0x200000, false, 0},     // end must lie past start
      {0x200000, 0x1FFFFF, false, 0},
      {0x200000, 0x204000, false, 0},     // 16,385 bytes
      {0x200000, 0x203FFF, true, 16384},
      {0x200001, 0x200002, true, 3},      // start 0x200000
      {0x3F0000, 0x3F0001, true, 2},
      // clang-format on
  };
  for (const Case& c : cases) {
    bus_init(bus, &machine.vdp);
    bus_sram_set_window(bus, c.start, c.end);
    EXPECT_EQ(bus->sram_present, c.accepted ? 1 : 0) << std::hex << c.start << "-" << c.end;
    EXPECT_EQ(bus_sram_size(bus), c.size);
  }
  // A window already set is kept.
  bus_sram_set_window(bus, 0x200000, 0x2003FF);
  EXPECT_EQ(bus->sram_start, 0x3F0000u);
}

TEST_F(Bus, SramWindowFromHeader) {
  auto put32 = [](u32 at, u32 v) {
    for (int i = 0; i < 4; ++i) rom_image[at + i] = u8(v >> (24 - 8 * i));
  };
  put32(0x1B4, 0x200001);
  put32(0x1B8, 0x2001FF);
  bus_sram_window_from_header(bus);
  EXPECT_EQ(bus->sram_present, 0);  // no "RA" mark
  rom_image[0x1B0] = 'R';
  rom_image[0x1B1] = 'A';
  bus_sram_set_window(bus, 0x300000, 0x3000FF);  // an adapter window set before...
  bus_sram_window_from_header(bus);              // ...does not stop the header's
  EXPECT_EQ(bus->sram_start, 0x200000u);
  EXPECT_EQ(bus->sram_end, 0x2001FFu);
  EXPECT_EQ(bus_sram_size(bus), 0x200u);
  bus_sram_set_window(bus, 0x300000, 0x3000FF);  // and the header's wins afterwards
  EXPECT_EQ(bus->sram_start, 0x200000u);
}

TEST_F(Bus, TimerBPeriods) {
  struct Case {
    u8 value;
    u64 period;
  } cases[] = {{0xFF, 16128}, {0x00, 4128768}, {0xC8, 56 * 16128}};
  for (const Case& c : cases) {
    bus_init(bus, &machine.vdp);
    bus_ym_timer_write(bus, 0, 0x26, 0);
    bus_ym_timer_write(bus, 1, c.value, 0);
    EXPECT_EQ(bus->ym_timer_b_period, c.period);
    EXPECT_EQ(bus->ym_timer_b_value, c.value);
  }
}

TEST_F(Bus, TimerBOverflowGrid) {
  const u64 T = 3'000'000'000ull;  // beyond 32 bits of master clocks
  const u64 P = 56 * 16128;
  bus_ym_timer_write(bus, 0, 0x26, 0);
  bus_ym_timer_write(bus, 1, 0xC8, 0);
  bus_ym_timer_write(bus, 0, 0x27, T);
  bus_ym_timer_write(bus, 1, 0x0A, T);  // load and enable Timer B's flag
  EXPECT_EQ(bus->ym_timer_b_next, T + P);

  bus_ym_timer_catch_up(bus, T + P - 1);
  EXPECT_EQ(bus->ym_status & 2, 0);
  bus_ym_timer_catch_up(bus, T + P);
  EXPECT_EQ(bus->ym_status & 2, 2);
  EXPECT_EQ(bus->ym_timer_b_next, T + 2 * P);

  // Clear the flag, keep counting (bit 1 set again: the count restarts).
  bus_ym_timer_write(bus, 1, 0x2A, T + P);
  EXPECT_EQ(bus->ym_status & 2, 0);
  EXPECT_EQ(bus->ym_timer_b_running, 1);
  EXPECT_EQ(bus->ym_timer_b_next, T + 2 * P);
  // Missed overflows raise the flag once and land on the grid.
  bus_ym_timer_catch_up(bus, T + P + 5 * P + P / 2);
  EXPECT_EQ(bus->ym_status, 2);
  EXPECT_EQ(bus->ym_timer_b_next, T + 7 * P);

  // Clearing with bit 1 clear stops the timer.
  bus_ym_timer_write(bus, 1, 0x20, T + 7 * P - 10);
  EXPECT_EQ(bus->ym_status, 0);
  EXPECT_EQ(bus->ym_timer_b_running, 0);
  bus_ym_timer_catch_up(bus, T + 100 * P);
  EXPECT_EQ(bus->ym_status, 0);
}

TEST_F(Bus, TimerBFromAFiveAndHalfPeriodGap) {
  const u64 T = 1000;
  const u64 P = 16128;
  bus_ym_timer_write(bus, 0, 0x26, 0);
  bus_ym_timer_write(bus, 1, 0xFF, 0);
  bus_ym_timer_write(bus, 0, 0x27, T);
  bus_ym_timer_write(bus, 1, 0x0A, T);
  bus_ym_timer_catch_up(bus, T + 5 * P + P / 2);
  EXPECT_EQ(bus->ym_status, 2);
  EXPECT_EQ(bus->ym_timer_b_next, T + 6 * P);
}

TEST_F(Bus, TimerBFlagGateAndPartTwo) {
  const u64 P = 16128;
  bus_ym_timer_write(bus, 0, 0x26, 0);
  bus_ym_timer_write(bus, 1, 0xFF, 0);
  bus_ym_timer_write(bus, 0, 0x27, 0);
  bus_ym_timer_write(bus, 1, 0x02, 0);  // runs without its flag enable
  bus_ym_timer_catch_up(bus, 3 * P);
  EXPECT_EQ(bus->ym_status, 0);
  EXPECT_EQ(bus->ym_timer_b_next, 4 * P);  // still rescheduled

  // Part II's data port never reaches the model, whatever its latch holds.
  bus_ym_timer_write(bus, 2, 0x27, 4 * P);
  bus_ym_timer_write(bus, 3, 0x00, 4 * P);
  bus_ym_timer_write(bus, 2, 0x26, 4 * P);
  bus_ym_timer_write(bus, 3, 0x00, 4 * P);
  EXPECT_EQ(bus->ym_timer_b_running, 1);
  EXPECT_EQ(bus->ym_timer_b_period, P);
  EXPECT_EQ(bus->ym_timer_ctrl, 0x02);

  // Timer A's flag is only ever cleared.
  bus->ym_status = 0x03;
  bus_ym_timer_write(bus, 1, 0x12, 4 * P);
  EXPECT_EQ(bus->ym_status, 0x02);
}

TEST_F(Bus, TimerBNewPeriodAppliesAfterTheDueOverflow) {
  const u64 P1 = 16128, P2 = 2 * 16128;
  bus_ym_timer_write(bus, 0, 0x26, 0);
  bus_ym_timer_write(bus, 1, 0xFF, 0);
  bus_ym_timer_write(bus, 0, 0x27, 0);
  bus_ym_timer_write(bus, 1, 0x0A, 0);
  bus_ym_timer_write(bus, 0, 0x26, 10);
  bus_ym_timer_write(bus, 1, 0xFE, 10);
  EXPECT_EQ(bus->ym_timer_b_next, P1);
  bus_ym_timer_catch_up(bus, P1);
  EXPECT_EQ(bus->ym_timer_b_next, P1 + P2);
}

TEST_F(Bus, TimerBThroughBothCpus) {
  // 68000: written through $A04000, read through $A04000 at 68000 time.
  ym_reg(0x26, 0xFF);
  ym_reg(0x27, 0x0A);  // at absolute time 0
  set_m68k_time(16128 - 1);
  EXPECT_EQ(bus_read16(bus, 0xA04000), 0x0000);
  set_m68k_time(16128);
  EXPECT_EQ(bus_peek16(bus, 0xA04000), 0x0000);  // a peek does not catch up
  EXPECT_EQ(bus_read16(bus, 0xA04000), 0x0202);
  // Z80: status at its own time, in a later frame.
  ym_reg(0x27, 0x2A);  // clear the flag, restart at 16128
  machine_frame = 1;
  machine_line_start = 0;
  machine_z80_offset = 0;
  EXPECT_EQ(bus_z80_read(bus, 0x4000), 0x02);  // 896,040 is past 16,128 + 16,128
}

// Every region answers from inside its buffer, whatever the record holds: a
// sweep of all 24-bit addresses by every access width against a record whose
// window, bank and pad fields are out of their ranges (the sanitizer build
// checks the bounds). Writes cover every region's edges.
TEST_F(Bus, EveryAddressIsBounded) {
  bus->sram_present = 1;
  bus->sram_enabled = 1;
  bus->sram_start = 0x100000;
  bus->sram_end = 0xFFFFFFFF;  // claims far more than the 16 KiB array
  bus->sram_size = 0;
  bus->z80_bank = 0xFFFFFFFF;
  bus->pad_th_count[0] = 200;
  bus->pad_six_button[0] = 1;
  u32 sum = 0;
  for (u32 a = 0; a < 0x1000000; a += 1) {
    sum += bus_peek8(bus, a);
    if ((a & 0xFF) == 0 || (a & 0xFF) == 0xFF) sum += bus_read16(bus, a) + bus_peek16(bus, a);
  }
  for (u32 z = 0; z < 0x10000; ++z) sum += bus_z80_read(bus, u16(z));
  EXPECT_NE(sum, 0u);

  const u32 edges[] = {0x000000, 0x3FFFFE, 0x3FFFFF, 0x400000, 0x9FFFFF, 0xA00000, 0xA01FFF, 0xA02000,  0xA03FFF,
                       0xA04000, 0xA04003, 0xA04004, 0xA05FFF, 0xA06000, 0xA0FFFF, 0xA10000, 0xA1001F,  0xA10020,
                       0xA110FF, 0xA11100, 0xA11101, 0xA11200, 0xA12000, 0xA130F0, 0xA130F1, 0xBFFFFF,  0xC00000,
                       0xC0000F, 0xC00010, 0xC00017, 0xC00018, 0xFEFFFF, 0xFF0000, 0xFFFFFF, 0x1000000, 0xFFFFFFFF};
  const u32 values[] = {0x0000, 0xFFFF, 0x0100, 0x8040};
  for (u32 a : edges) {
    for (u32 v : values) {
      bus_write16(bus, a, u16(v));
      bus_write8(bus, a, u8(v));
      bus_write8(bus, a + 1, u8(v >> 8));
    }
  }
  for (u32 z = 0x8000; z < 0x10000; z += 0x1FF) bus_z80_write(bus, u16(z), 0x5A);
  bus_ym_timer_write(bus, 0xFFFFFFFF, 0x27, 0);
  EXPECT_EQ(bus_pad_read(bus, 0xFFFFFFFF), 0xFF);
  drain();
}

}  // namespace
