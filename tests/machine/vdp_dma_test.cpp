// 68000-to-VDP DMA on the console's bus: words taken in runs straight from
// ROM and work RAM leave everything as the word-by-word reads through
// bus_read16 do (no span set), for every target, increment, wrap and source,
// down to the reads that reach the bus's decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/glue_state.h"
#include "machine/bus.h"
#include "machine/machine.h"
#include "machine/machine_state.h"
#include "machine/vdp.h"
#include "machine/vdp_colour.h"

namespace {

bus_state* const bus = &machine.bus;

// Words the span handed out, so that a case shows which way its words went,
// and the reads that reached the decoder (its read hook sees them).
u32 g_direct_words = 0;
std::vector<u32> g_decoded_reads;
u16 recording_hook(u32 address, u16 value) {
  g_decoded_reads.push_back(address);
  return value;
}
u32 counting_span(void* ctx, u32 address, u32 max_words, const u8** bytes) {
  const u32 n = machine_vdp_span(ctx, address, max_words, bytes);
  g_direct_words += n;
  return n;
}

struct dma_case {
  const char* name;
  u8 code;  // access code, CD5 included
  u16 dest;
  u8 inc;
  u32 source;  // byte address
  u32 words;   // registers 20:19 (0 for 65,536)
  u32 direct;  // words taken straight from memory
  u8 reg1 = 0x14;
  bool h40 = true;
  u8 reg5 = 0x6C;  // sprite table at $D800
  enum { NO_WINDOW, WINDOW, WINDOW_BELOW_START } sram = NO_WINDOW;
};

// Everything a DMA leaves behind, then the CRAM fill after it.
struct outcome {
  std::vector<u8> record;
  std::vector<u8> sprite_entries;
  u32 sprite_writes;
  u32 clock;
  u32 stall;
  std::vector<u32> colours;
  std::vector<vdp_event> events;
  std::vector<u32> decoded_reads;
  std::vector<u16> cram_after_fill;
  std::vector<u8> fifo_after_fill;
};

std::vector<u8> bytes_of(const void* p, size_t n) {
  const u8* b = static_cast<const u8*>(p);
  return std::vector<u8>(b, b + n);
}

std::vector<u32> fields(const vdp_event& e) {
  return {e.kind, e.code, e.reason, e.vbl, e.line, e.addr, e.value, e.inc, e.len, e.src};
}

// The first offset at which two byte images differ, or -1.
long first_difference(const std::vector<u8>& a, const std::vector<u8>& b) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return long(i);
  return -1;
}

void control(u16 w) { bus_write16(bus, 0xC00004, w); }
void reg(u8 index, u8 value) { control(u16(0x8000 | index << 8 | value)); }
void set_address(u16 addr, u8 code) {
  control(u16(((code & 3) << 14) | (addr & 0x3FFF)));
  control(u16(((code & 0x3C) << 2) | (addr >> 14)));
}

class VdpDma : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (u32 i = 0; i < ROM_IMAGE_SIZE; ++i) rom_image[i] = u8(i * 7 ^ i >> 9 ^ i >> 17);
  }
  static void TearDownTestSuite() {
    std::memset(rom_image, 0, sizeof rom_image);
    machine_init();
  }

  static outcome run(const dma_case& c, bool direct) {
    machine_init();
    machine_rebuild_colors();
    vdp_set_dma_span(machine_vdp_read16, direct ? counting_span : nullptr);
    g_direct_words = 0;
    g_decoded_reads.clear();
    cycle_clock = 0;
    for (u32 i = 0; i < WORK_RAM_SIZE; ++i) work_ram[i] = u8(i * 13 ^ i >> 8 ^ 0x3C);
    for (u32 i = 0; i < sizeof bus->z80_ram; ++i) bus->z80_ram[i] = u8(i * 5 + 1);
    if (c.sram != dma_case::NO_WINDOW) {
      bus_sram_set_window(bus, 0x210000, 0x21003F);
      for (u32 i = 0; i < BUS_SRAM_MAX; ++i) bus->sram[i] = u8(0xC0 ^ i);
      bus_write16(bus, 0xA130F0, 1);
      if (c.sram == dma_case::WINDOW_BELOW_START) {
        bus->sram_start = 0x300000;
        bus->sram_end = 0x100000;
      }
    }
    vdp_state* v = &machine.vdp;
    for (u32 i = 0; i < sizeof v->vram; ++i) v->vram[i] = u8(i ^ i >> 8 ^ 0x5A);
    reg(1, c.reg1);
    reg(5, c.reg5);
    reg(12, c.h40 ? 0x81 : 0x00);
    vdp_sprite_copy_reload(v);
    // VRAM then changes under the chip's copy of the sprite table, as a VRAM
    // copy leaves it, so that a byte taken into the copy that the transfer
    // did not store shows.
    for (u32 i = 0; i < sizeof v->vram; ++i) v->vram[i] ^= 0xFF;
    // Three words in the write FIFO before the DMA, into VSRAM entries that
    // do not exist.
    reg(15, 2);
    set_address(0x60, 0x05);
    for (u16 w : {0x1111, 0x2222, 0x3333}) bus_write16(bus, 0xC00000, w);
    reg(15, c.inc);
    reg(19, u8(c.words));
    reg(20, u8(c.words >> 8));
    const u32 w = c.source >> 1;
    reg(21, u8(w));
    reg(22, u8(w >> 8));
    reg(23, u8(w >> 16 & 0x7F));

    const u32 writes = vdp_sprite_copy().writes;
    const u32 seq = vdp_event_seq;
    bus_read_hook = recording_hook;
    set_address(c.dest, c.code);
    bus_read_hook = nullptr;

    outcome o;
    o.record = bytes_of(v, sizeof *v);
    o.sprite_entries = bytes_of(vdp_sprite_copy().entry, sizeof vdp_sprite_copy().entry);
    o.sprite_writes = vdp_sprite_copy().writes - writes;
    o.decoded_reads = g_decoded_reads;
    o.clock = cycle_clock;
    o.stall = vdp_get_dma_cycles();
    o.colours.assign(color_lut, color_lut + 192);
    for (u32 s = seq; s != vdp_event_seq; ++s) o.events.push_back(vdp_event_log[s & VDP_EVENT_MASK]);
    // A CRAM fill after it repeats the word three writes back.
    reg(15, 2);
    reg(19, 3);
    reg(20, 0);
    reg(23, 0x80);
    set_address(0x0040, 0x23);
    bus_write16(bus, 0xC00000, 0x0ACE);
    o.cram_after_fill.assign(v->cram, v->cram + 64);
    o.fifo_after_fill = bytes_of(v->fifo_words, sizeof v->fifo_words);
    return o;
  }
};

TEST_F(VdpDma, WordsInRunsLeaveWhatWordByWordLeaves) {
  const dma_case cases[] = {
      // clang-format off
      {"ROM to VRAM, increment 2", 0x21, 0x2000, 2, 0x020000, 0x900, 0x900},
      {"work RAM over the sprite table and past it", 0x21, 0xD780, 2, 0xFF1000, 0x180, 0x180},
      {"H32 table at the end of VRAM, the run over the end", 0x21, 0xFF00, 2, 0x000400, 0x100, 0x100, 0x14, false, 0x7F},
      {"display on, H32: the stall", 0x21, 0x2000, 2, 0x020000, 0x400, 0x400, 0x54, false},
      {"from the middle of one sprite entry's first four bytes to another's", 0x21, 0xD812, 2, 0x000200, 8, 8},
      {"odd address: bytes swapped", 0x21, 0x3001, 2, 0x000200, 64, 64},
      {"odd address into the sprite table", 0x21, 0xD805, 2, 0xFF0100, 40, 40},
      {"increment 0", 0x21, 0x4000, 0, 0x000300, 16, 16},
      {"increment 1 over the sprite table", 0x21, 0xD7F0, 1, 0x000300, 300, 300},
      {"increment 3 from an odd address", 0x21, 0x4001, 3, 0x000300, 40, 40},
      {"increment $80, a column", 0x21, 0xC002, 0x80, 0xFF2000, 28, 28},
      {"increment $FF, round VRAM", 0x21, 0x1000, 0xFF, 0x000300, 300, 300},
      {"VRAM destination wraps", 0x21, 0xFF00, 2, 0x001000, 0x200, 0x200},
      {"ROM source wraps in its 128 KiB block", 0x21, 0x5000, 2, 0x03FFF0, 32, 32},
      {"the last words of ROM, then its block's first", 0x21, 0x5000, 2, 0x3FFFF0, 16, 16},
      {"work RAM's last words, then $FE0000", 0x21, 0x5000, 2, 0xFFFFF8, 16, 16},
      {"$FEFFF8 on to $FF0000", 0x21, 0x5000, 2, 0xFEFFF8, 16, 16},
      {"work RAM through the mirror at $E00000", 0x21, 0x5000, 2, 0xE01234, 100, 100},
      {"length 0: 65,536 words from ROM", 0x21, 0x0000, 2, 0x100000, 0, 65536},
      {"length 0 from work RAM, odd address", 0x21, 0x0001, 2, 0xFF8000, 0, 65536},
      {"length $FFFF, increment 1", 0x21, 0x0000, 1, 0x140000, 0xFFFF, 0xFFFF},
      {"one word: two words from before stay in the FIFO", 0x21, 0x6000, 2, 0x000500, 1, 1},
      {"two words", 0x21, 0x6000, 2, 0x000500, 2, 2},
      {"CRAM past entry 63", 0x23, 0x0070, 2, 0x000600, 20, 20},
      {"CRAM, increment 4, from work RAM", 0x23, 0x0002, 4, 0xFF0200, 24, 24},
      {"CRAM, length 0", 0x23, 0x0000, 2, 0x000600, 0, 65536},
      {"VSRAM past entry 39", 0x25, 0x0040, 2, 0x000700, 30, 30},
      {"VSRAM, increment 3", 0x25, 0x0001, 3, 0xFF0300, 50, 50},
      {"a read code stores nothing", 0x20, 0x2000, 2, 0x000800, 64, 64},
      {"code 9 writes VRAM", 0x29, 0x2000, 2, 0x000800, 64, 64},
      {"Z80 RAM: word by word", 0x21, 0x2000, 2, 0xA00100, 50, 0},
      {"open bus past ROM: word by word", 0x21, 0x2000, 2, 0x400000, 10, 0},
      {"battery RAM window inside the run", 0x21, 0x2000, 2, 0x20FFC0, 96, 64, 0x14, true, 0x6C, dma_case::WINDOW},
      {"starting inside the window", 0x21, 0x2000, 2, 0x210020, 48, 32, 0x14, true, 0x6C, dma_case::WINDOW},
      {"a window whose end lies below its start", 0x21, 0x2000, 2, 0x000100, 20, 0, 0x14, true, 0x6C,
       dma_case::WINDOW_BELOW_START},
      // clang-format on
  };
  for (const dma_case& c : cases) {
    const outcome plain = run(c, false);
    const outcome runs = run(c, true);
    EXPECT_EQ(g_direct_words, c.direct) << c.name;
    EXPECT_EQ(first_difference(runs.record, plain.record), -1) << c.name;
    EXPECT_EQ(runs.sprite_entries, plain.sprite_entries) << c.name;
    EXPECT_EQ(runs.sprite_writes, plain.sprite_writes) << c.name;
    EXPECT_EQ(runs.decoded_reads, plain.decoded_reads) << c.name;
    EXPECT_EQ(runs.clock, plain.clock) << c.name;
    EXPECT_EQ(runs.stall, plain.stall) << c.name;
    EXPECT_EQ(runs.colours, plain.colours) << c.name;
    ASSERT_EQ(runs.events.size(), plain.events.size()) << c.name;
    for (size_t i = 0; i < runs.events.size(); ++i)
      EXPECT_EQ(fields(runs.events[i]), fields(plain.events[i])) << c.name;
    EXPECT_EQ(runs.cram_after_fill, plain.cram_after_fill) << c.name;
    EXPECT_EQ(runs.fifo_after_fill, plain.fifo_after_fill) << c.name;
  }
}

}  // namespace
