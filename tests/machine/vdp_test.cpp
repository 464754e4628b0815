// VDP ports, registers, DMA, status, line events and the event ring.
#include "machine/vdp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "machine/vdp_state.h"

namespace {

vdp_state g_vdp;

// 68000 memory as the DMA sees it: each read returns a word derived from its
// address and is recorded.
struct dma_source_log {
  std::vector<u32> addresses;
};
dma_source_log g_reads;

u16 recording_read(void*, u32 address) {
  g_reads.addresses.push_back(address);
  return u16(address ^ 0xA5C3);
}

struct cram_call {
  u32 index;
  u16 value;
};
std::vector<cram_call> g_cram_calls;
void recording_cram(void*, u32 index, u16 value) { g_cram_calls.push_back({index, value}); }

class Vdp : public ::testing::Test {
 protected:
  vdp_state* v = &g_vdp;
  void SetUp() override {
    vdp_reset(v);
    g_reads.addresses.clear();
    g_cram_calls.clear();
  }
  // Sets the access address and code through the control port.
  void address(u16 addr, u8 code) {
    vdp_control_write(v, u16(((code & 3) << 14) | (addr & 0x3FFF)));
    vdp_control_write(v, u16(((code & 0x3C) << 2) | (addr >> 14)));
  }
  void reg(u8 index, u8 value) { vdp_control_write(v, u16(0x8000 | (index << 8) | value)); }
  const vdp_event& last_event() { return vdp_event_log[(vdp_event_seq - 1) & VDP_EVENT_MASK]; }
  u16 vram_word(u32 a) { return u16(v->vram[a] << 8 | v->vram[a + 1]); }
};

TEST_F(Vdp, ResetZeroesTheRecordAndSetsIncrementTwo) {
  v->vram[100] = 7;
  v->cram_write = recording_cram;
  v->sprite_overflow = 1;
  vdp_set_dma_cycles(55);
  vdp_reset(v);
  EXPECT_EQ(v->vram[100], 0);
  EXPECT_EQ(v->cram_write, nullptr);
  EXPECT_EQ(v->sprite_overflow, 0);
  EXPECT_EQ(v->regs[15], 2);
  EXPECT_EQ(vdp_get_dma_cycles(), 0u);
}

TEST_F(Vdp, RegisterWriteVersusSecondWord) {
  v->regs[15] = 4;
  v->access_code = 0x21;
  vdp_control_write(v, 0x8F02);
  EXPECT_EQ(v->regs[15], 2);
  EXPECT_EQ(v->access_code, 0);
  EXPECT_EQ(v->ctrl_pending, 0);
  EXPECT_EQ(last_event().kind, VDP_EV_REGISTER);
  EXPECT_EQ(last_event().code, 15);
  EXPECT_EQ(last_event().value, 2);

  // After a first word, the same pattern completes the address set instead.
  v->regs[15] = 4;
  vdp_control_write(v, 0x4000);
  EXPECT_EQ(v->ctrl_pending, 1);
  vdp_control_write(v, 0x8F02);
  EXPECT_EQ(v->regs[15], 4);
  EXPECT_EQ(v->ctrl_pending, 0);
  EXPECT_EQ(v->access_addr, 0x8000);
  EXPECT_EQ(v->access_code, 0x01);
  EXPECT_EQ(last_event().kind, VDP_EV_ADDRESS);
  EXPECT_EQ(last_event().value, 0x8F02);
  EXPECT_EQ(last_event().addr, 0x8000);
}

TEST_F(Vdp, RegisterIndicesAbove23AreDroppedButLogged) {
  u8 before[24];
  std::memcpy(before, v->regs, sizeof before);
  for (u16 index = 24; index < 32; ++index) {
    vdp_control_write(v, u16(0x8000 | (index << 8) | 0x5A));
    EXPECT_EQ(last_event().code, index);
  }
  EXPECT_EQ(std::memcmp(before, v->regs, sizeof before), 0);
}

TEST_F(Vdp, DataWritesByTarget) {
  // VRAM: an odd address stores the bytes swapped.
  address(0x1000, 1);
  vdp_data_write(v, 0x1234);
  address(0x2001, 1);
  vdp_data_write(v, 0x1234);
  EXPECT_EQ(vram_word(0x1000), 0x1234);
  EXPECT_EQ(vram_word(0x2000), 0x3412);
  EXPECT_EQ(v->access_addr, 0x2003);

  // CRAM: masked, index wraps at 64 entries, the callback sees each write.
  v->cram_write = recording_cram;
  address(0x0082, 3);  // entry 65 -> 1
  vdp_data_write(v, 0xFFFF);
  EXPECT_EQ(v->cram[1], 0x0EEE);
  ASSERT_EQ(g_cram_calls.size(), 1u);
  EXPECT_EQ(g_cram_calls[0].index, 1u);
  EXPECT_EQ(g_cram_calls[0].value, 0x0EEE);

  // VSRAM: 40 entries; writes at 80 and above are dropped, reads there give 0.
  address(78, 5);
  u8 regs_before[24];
  std::memcpy(regs_before, v->regs, sizeof regs_before);
  vdp_data_write(v, 0xFFFF);
  vdp_data_write(v, 0x0123);  // address 80: dropped
  vdp_data_write(v, 0x0123);  // address 82: dropped
  EXPECT_EQ(v->vsram[39], 0x07FF);
  EXPECT_EQ(std::memcmp(regs_before, v->regs, sizeof regs_before), 0);  // the bytes after VSRAM
  address(78, 4);
  EXPECT_EQ(vdp_data_read(v), 0x07FF);
  EXPECT_EQ(vdp_data_peek(v), 0);
  EXPECT_EQ(vdp_data_read(v), 0);

  // The address wraps at 16 bits.
  address(0xFFFF, 1);
  vdp_data_write(v, 0xABCD);
  EXPECT_EQ(vram_word(0xFFFE), 0xCDAB);
  EXPECT_EQ(v->access_addr, 0x0001);
}

// VSRAM's address is taken modulo $80: $80 and $82 are entries 0 and 1 again.
// Of each $80, the 40 entries fill $00-$4F; writes to $50-$7F are dropped
// and reads there give 0. (A simpler rule drops every write from $50 on.)
TEST_F(Vdp, VsramAddressWrapsAt80) {
  struct row {
    u16 addr;
    int entry;  // the entry a write lands in, -1 for none
  };
  const row rows[] = {{0x4E, 39}, {0x50, -1}, {0x7E, -1}, {0x80, 0}, {0x82, 1}, {0xCE, 39}, {0xFE, -1}};
  for (const row& r : rows) {
    vdp_reset(v);
    for (u32 i = 0; i < 40; ++i) v->vsram[i] = u16(0x100 + i);
    address(r.addr, 5);
    vdp_data_write(v, 0x0777);
    for (u32 i = 0; i < 40; ++i)
      ASSERT_EQ(v->vsram[i], int(i) == r.entry ? 0x0777 : 0x100 + i) << std::hex << r.addr << " entry " << i;
    address(r.addr, 4);
    const u16 expected = r.entry < 0 ? 0 : 0x0777;
    EXPECT_EQ(vdp_data_peek(v), expected) << std::hex << r.addr;
    EXPECT_EQ(vdp_data_read(v), expected) << std::hex << r.addr;
  }
  // 68000 DMA steps on through $80 into entry 0.
  v->dma_read = recording_read;
  reg(1, 0x14);
  reg(19, 2);
  address(0x7E, 0x25);
  EXPECT_EQ(v->vsram[0], (0x0002 ^ 0xA5C3) & 0x7FF);
}

TEST_F(Vdp, DataReadsAndPeeks) {
  v->vram[0x300] = 0x12;
  v->vram[0x301] = 0x34;
  v->cram[5] = 0x0246;
  address(0x301, 0);  // odd: the word at the even address
  EXPECT_EQ(vdp_data_peek(v), 0x1234);
  EXPECT_EQ(v->access_addr, 0x301);
  EXPECT_EQ(vdp_data_read(v), 0x1234);
  EXPECT_EQ(v->access_addr, 0x303);
  address(10, 8);
  EXPECT_EQ(vdp_data_read(v), 0x0246);
  vdp_control_write(v, 0x0000);  // a pending first word is dropped by a read
  EXPECT_EQ(v->ctrl_pending, 1);
  vdp_data_read(v);
  EXPECT_EQ(v->ctrl_pending, 0);
}

TEST_F(Vdp, DmaFrom68kIntoVram) {
  v->dma_read = recording_read;
  reg(1, 0x54);  // display and DMA on
  reg(19, 3);
  reg(20, 0);
  reg(21, 0x00);
  reg(22, 0x80);
  reg(23, 0x00);  // source $010000
  const u32 seq = vdp_event_seq;
  vdp_control_write(v, 0x4000);
  vdp_control_write(v, 0x0083);
  ASSERT_EQ(vdp_event_seq, seq + 2);
  const vdp_event& e = vdp_event_log[(seq + 1) & VDP_EVENT_MASK];
  EXPECT_EQ(e.kind, VDP_EV_DMA_68K);
  EXPECT_EQ(e.reason, 0);
  EXPECT_EQ(e.code, 0x21);
  EXPECT_EQ(e.addr, 0xC000);
  EXPECT_EQ(e.len, 3);
  EXPECT_EQ(e.src, 0x10000u);
  EXPECT_EQ(e.inc, 2);
  EXPECT_EQ(g_reads.addresses, (std::vector<u32>{0x10000, 0x10002, 0x10004}));
  EXPECT_EQ(vram_word(0xC000), (0x10000 ^ 0xA5C3) & 0xFFFF);
  EXPECT_EQ(vram_word(0xC004), (0x10004 ^ 0xA5C3) & 0xFFFF);
  EXPECT_EQ(v->access_addr, 0xC006);
  EXPECT_EQ(v->dma_busy, 0);
  // The DMA registers are left as they were.
  EXPECT_EQ(v->regs[19], 3);
  EXPECT_EQ(v->regs[21], 0);
  EXPECT_GT(vdp_take_dma_cycles(), 0u);
  EXPECT_EQ(vdp_take_dma_cycles(), 0u);
}

TEST_F(Vdp, DmaIntoCramCallsTheCallbackAndVsramIsBounded) {
  v->dma_read = recording_read;
  v->cram_write = recording_cram;
  reg(1, 0x14);
  reg(19, 2);
  address(0x007E, 0x23);  // CRAM write + DMA at entry 63, then entry 0
  ASSERT_EQ(g_cram_calls.size(), 2u);
  EXPECT_EQ(g_cram_calls[0].index, 63u);
  EXPECT_EQ(g_cram_calls[1].index, 0u);
  EXPECT_EQ(v->cram[63], 0xA5C3 & 0x0EEE);
  reg(19, 8);
  address(76, 0x25);                        // VSRAM: the last two entries, then dropped
  EXPECT_EQ(v->vsram[38], 0xA5C3 & 0x7FF);  // the word read from address 0
  EXPECT_EQ(v->access_addr, 76 + 16);
}

TEST_F(Vdp, DmaWithoutCallbackOrWhileDisabled) {
  reg(1, 0x54);
  reg(19, 0x10);
  address(0x0000, 0x21);
  EXPECT_EQ(last_event().kind, VDP_EV_DMA_68K);
  EXPECT_EQ(last_event().reason, 2);
  EXPECT_EQ(vdp_take_dma_cycles(), 0u);

  v->dma_read = recording_read;
  reg(1, 0x44);  // DMA disabled
  address(0x0000, 0x21);
  EXPECT_EQ(last_event().kind, VDP_EV_DMA_OFF);
  EXPECT_EQ(last_event().reason, 1);
  EXPECT_EQ(last_event().len, 0x10);
  EXPECT_EQ(v->access_code, 0x21);
  EXPECT_TRUE(g_reads.addresses.empty());
  EXPECT_EQ(vdp_take_dma_cycles(), 0u);
}

TEST_F(Vdp, DmaStallByWidthAndPhase) {
  struct row {
    bool h40, vblank, display;
    u32 words;
    u32 cycles;
  };
  const row rows[] = {
      // clang-format off
      {true, false, true, 0x1000, 111047},  // 4096 * 488 / 18
      {true, true, true, 0x1000, 9750},     // 4096 * 488 / 205
      {false, false, true, 0x1000, 124928},  // / 16
      {false, true, true, 0x1000, 12041},    // / 166
      {true, false, false, 0x1000, 9750},    // display off counts as blank
      {true, false, true, 0, 1776753},       // length 0 is 65,536 words
      {true, false, true, 1, 27},
      // clang-format on
  };
  v->dma_read = recording_read;
  for (const row& r : rows) {
    reg(1, r.display ? 0x54 : 0x14);
    reg(12, r.h40 ? 0x81 : 0x00);
    reg(19, u8(r.words));
    reg(20, u8(r.words >> 8));
    v->in_vblank = r.vblank;
    address(0x0000, 0x21);
    EXPECT_EQ(vdp_take_dma_cycles(), r.cycles) << r.h40 << r.vblank << r.display << " " << r.words;
  }
}

TEST_F(Vdp, DmaSourceStaysInsideIts128KBlock) {
  v->dma_read = recording_read;
  reg(1, 0x14);
  // Source $1FFFFE, the last word of a 2 MiB ROM: wraps to $1E0000.
  reg(21, 0xFF);
  reg(22, 0xFF);
  reg(23, 0x0F);
  reg(19, 3);
  address(0x0000, 0x21);
  EXPECT_EQ(g_reads.addresses, (std::vector<u32>{0x1FFFFE, 0x1E0000, 0x1E0002}));
  EXPECT_EQ(last_event().src, 0x1FFFFEu);

  // The largest source and length 0 (65,536 words): every read stays in
  // $FE0000-$FFFFFF, and the destination wraps inside VRAM.
  g_reads.addresses.clear();
  reg(23, 0x7F);
  reg(19, 0);
  reg(20, 0);
  address(0xFFFE, 0x21);
  ASSERT_EQ(g_reads.addresses.size(), 65536u);
  for (u32 a : g_reads.addresses) {
    ASSERT_GE(a, 0xFE0000u);
    ASSERT_LE(a, 0xFFFFFEu);
  }
  EXPECT_EQ(g_reads.addresses[1], 0xFE0000u);
  EXPECT_EQ(v->access_addr, 0xFFFE);
}

TEST_F(Vdp, FillWritesTheWordThenHighBytes) {
  reg(1, 0x14);
  reg(15, 1);
  reg(19, 4);
  reg(23, 0x80);
  address(0x0100, 0x21);
  EXPECT_EQ(last_event().kind, VDP_EV_FILL_ARMED);
  EXPECT_EQ(v->fill_pending, 1);
  vdp_data_write(v, 0xAB12);
  EXPECT_EQ(last_event().kind, VDP_EV_DATA);
  EXPECT_EQ(last_event().reason, 3);
  EXPECT_EQ(v->fill_pending, 0);
  // Word at $100, then bytes at $101^1, $102^1, $103^1, $104^1.
  const u8 expect[] = {0xAB, 0x12, 0xAB, 0xAB, 0x00, 0xAB, 0x00};
  for (u32 i = 0; i < sizeof expect; ++i) EXPECT_EQ(v->vram[0x100 + i], expect[i]) << i;
  EXPECT_EQ(v->access_addr, 0x105);
  EXPECT_EQ(vdp_take_dma_cycles(), 0u);
  // The next write is a plain one.
  vdp_data_write(v, 0x5566);
  EXPECT_EQ(last_event().reason, 0);
}

TEST_F(Vdp, FillAndCopyOfLengthZeroCoverVramOnceAndStayInside) {
  // A fill of length 0 writes 65,536 bytes: with increment 1 all of VRAM.
  reg(1, 0x14);
  reg(15, 1);
  reg(23, 0x80);
  address(0x0000, 0x21);
  vdp_data_write(v, 0x7700);
  for (u32 a = 0; a < 65536; ++a) ASSERT_EQ(v->vram[a], 0x77) << a;
  EXPECT_EQ(v->access_addr, 0x0001);

  // A copy of length 0 moves 65,536 bytes, source and destination wrapping.
  for (u32 a = 0; a < 65536; ++a) v->vram[a] = u8(a);
  reg(15, 0xFF);  // large increment: the destination still wraps at 16 bits
  reg(21, 0x00);
  reg(22, 0x00);
  reg(23, 0xC0);
  address(0x0000, 0x31);
  EXPECT_EQ(last_event().kind, VDP_EV_COPY);
  EXPECT_EQ(v->access_addr, u16(65536u * 0xFF));
  EXPECT_EQ(vdp_take_dma_cycles(), 0u);
}

// A fill fills the memory its code selects: VRAM takes the word's high
// byte at a ^ 1 after the word itself, CRAM and VSRAM the whole word at the
// first entry and the write FIFO's oldest word after it (zero here, after a
// reset: see CramAndVsramFillsRepeatTheOldestFifoWord), VRAM untouched; a
// VRAM copy moves bytes with the low address bit
// swapped on both sides, destination (d + k * inc) ^ 1 from source (s + k) ^ 1.
// (A simpler rule fills VRAM whatever the code and copies without the swap.)
TEST_F(Vdp, FillAndCopyByCode) {
  struct row {
    const char* name;
    u8 mode;  // register 23 bits 6-7
    u8 code;
    u16 dest;
    u8 inc, len;
    std::vector<u8> vram_at_300;           // VRAM $300-$307 afterwards (before: $10 + i at $200 + i)
    std::vector<u32> cram_set, vsram_set;  // entries holding the fill word afterwards
    u16 addr_after;
  };
  const std::vector<u8> untouched(8, 0);
  const row rows[] = {
      // clang-format off
      {"VRAM fill", 0x80, 0x21, 0x301, 1, 3, {0x12, 0xAB, 0xAB, 0xAB, 0x00, 0xAB, 0, 0}, {}, {}, 0x305},
      {"CRAM fill", 0x80, 0x23, 0x002, 2, 2, untouched, {1}, {}, 0x008},
      {"VSRAM fill", 0x80, 0x25, 0x000, 2, 3, untouched, {}, {0}, 0x008},
      {"VSRAM fill past entry 39", 0x80, 0x25, 0x04C, 2, 3, untouched, {}, {38}, 0x054},
      {"copy to an odd address", 0xC0, 0x30, 0x301, 1, 3, {0x10, 0x00, 0x12, 0x13, 0, 0, 0, 0}, {}, {}, 0x304},
      {"copy to an even address", 0xC0, 0x30, 0x300, 2, 4, {0x00, 0x10, 0x00, 0x13, 0x00, 0x12, 0x00, 0x15}, {}, {},
       // clang-format on
       0x308},
  };
  for (const row& r : rows) {
    vdp_reset(v);
    for (u32 i = 0; i < 8; ++i) v->vram[0x200 + i] = u8(0x10 + i);
    reg(1, 0x14);
    reg(15, r.inc);
    reg(19, r.len);
    reg(21, 0x01);
    reg(22, 0x02);  // copy source $0201
    reg(23, r.mode);
    address(r.dest, r.code);
    if (r.mode == 0x80) vdp_data_write(v, 0xAB12);
    EXPECT_EQ(std::vector<u8>(v->vram + 0x300, v->vram + 0x308), r.vram_at_300) << r.name;
    for (u32 i = 0; i < 64; ++i) {
      const bool set = std::find(r.cram_set.begin(), r.cram_set.end(), i) != r.cram_set.end();
      EXPECT_EQ(v->cram[i], set ? 0x0A02 : 0) << r.name << " CRAM " << i;
    }
    for (u32 i = 0; i < 40; ++i) {
      const bool set = std::find(r.vsram_set.begin(), r.vsram_set.end(), i) != r.vsram_set.end();
      EXPECT_EQ(v->vsram[i], set ? 0x0312 : 0) << r.name << " VSRAM " << i;
    }
    EXPECT_EQ(v->access_addr, r.addr_after) << r.name;
    if (r.mode == 0x80 && r.code != 0x21) {
      for (u32 a = 0; a < 65536; ++a)
        ASSERT_EQ(v->vram[a], a >= 0x200 && a < 0x208 ? 0x10 + (a - 0x200) : 0) << r.name << " " << a;
    }
  }
}

// A fill of CRAM or VSRAM stores the fill's data word at the first entry and
// then, at every later one, the word written to the data port three writes
// before it: the oldest of the chip's four-word write FIFO, which the fill
// reads back while the data word is still the newest. Writes before the
// fill go to CRAM entries 40-45 (or are dropped after a read code), which
// the fill does not reach; the FIFO holds zeros after a reset. A VRAM fill
// takes the data word's high byte as before. (A simpler rule stores the data
// word at every entry.)
TEST_F(Vdp, CramAndVsramFillsRepeatTheOldestFifoWord) {
  struct row {
    const char* name;
    u8 code;                   // fill target
    std::vector<u16> before;   // data-port writes before the fill, in order
    u8 before_code;            // the code they are written with
    u16 data;                  // the fill's data word
    std::vector<u16> entries;  // CRAM 0-3 or VSRAM 0-3 afterwards
  };
  const row rows[] = {
      {"CRAM, three words before", 0x23, {0x0AAC, 0x0222, 0x0444}, 0x03, 0x0E0E, {0x0E0E, 0x0AAC, 0x0AAC, 0x0AAC}},
      {"CRAM, four words before",
       0x23,
       {0x0666, 0x0AAC, 0x0222, 0x0444},
       0x03,
       0x0E0E,
       {0x0E0E, 0x0AAC, 0x0AAC, 0x0AAC}},
      {"CRAM, two words before: the reset's zero", 0x23, {0x0222, 0x0444}, 0x03, 0x0E0E, {0x0E0E, 0, 0, 0}},
      {"CRAM, words dropped after a read code count",
       0x23,
       {0x0AAC, 0x0222, 0x0444},
       0x08,
       0x0E0E,
       {0x0E0E, 0x0AAC, 0x0AAC, 0x0AAC}},
      {"CRAM keeps its 9 colour bits", 0x23, {0xFFFF, 0, 0}, 0x03, 0x0002, {0x0002, 0x0EEE, 0x0EEE, 0x0EEE}},
      {"VSRAM, 11 bits", 0x25, {0xFFFF, 0x0010, 0x0020}, 0x03, 0x0123, {0x0123, 0x07FF, 0x07FF, 0x07FF}},
  };
  for (const row& r : rows) {
    vdp_reset(v);
    reg(1, 0x14);
    reg(15, 2);
    address(80, r.before_code);  // CRAM entry 40 on
    for (u16 w : r.before) vdp_data_write(v, w);
    reg(19, 3);
    reg(23, 0x80);
    address(0, r.code);
    vdp_data_write(v, r.data);
    const u16* mem = r.code == 0x23 ? v->cram : v->vsram;
    EXPECT_EQ(std::vector<u16>(mem, mem + 4), r.entries) << r.name;
    EXPECT_EQ(v->access_addr, 8) << r.name;
    for (u32 i = 4; i < 40; ++i) ASSERT_EQ(mem[i], 0) << r.name << " " << i;  // past the fill
    const u16* other = r.code == 0x23 ? v->vsram : v->cram;
    for (u32 i = 0; i < 4; ++i) ASSERT_EQ(other[i], 0) << r.name << " " << i;
  }

  // Two fills in a row: the second's FIFO holds the first's data word and
  // the writes around it; it repeats the one three writes back.
  vdp_reset(v);
  reg(1, 0x14);
  reg(15, 2);
  reg(19, 1);
  reg(23, 0x80);
  address(80, 0x03);
  vdp_data_write(v, 0x0222);
  vdp_data_write(v, 0x0444);
  address(0, 0x23);
  vdp_data_write(v, 0x0666);  // fills CRAM 0 with it, CRAM 1 with the reset's 0
  address(90, 0x03);
  vdp_data_write(v, 0x0888);
  address(8, 0x23);
  vdp_data_write(v, 0x0AAA);  // FIFO 0x0444, 0x0666, 0x0888, 0x0AAA
  EXPECT_EQ(std::vector<u16>(v->cram, v->cram + 6), (std::vector<u16>{0x0666, 0, 0, 0, 0x0AAA, 0x0444}));

  // VRAM fills are unchanged by what was written before.
  vdp_reset(v);
  reg(1, 0x14);
  reg(15, 1);
  address(80, 0x03);
  for (u16 w : {0x0AAC, 0x0222, 0x0444}) vdp_data_write(v, w);
  reg(19, 2);
  reg(23, 0x80);
  address(0x100, 0x21);
  vdp_data_write(v, 0xAB12);
  EXPECT_EQ(std::vector<u8>(v->vram + 0x100, v->vram + 0x104), (std::vector<u8>{0xAB, 0x12, 0x00, 0xAB}));
}

// The words of a 68000-to-VDP DMA pass through the write FIFO as the data
// port's do, and so does a fill's data word; a VRAM copy and a fill's
// further writes do not. A CRAM fill made after them (three entries from
// CRAM $42, data $0E0E) stores, from its second entry on, the word three
// writes before its data word. Words written through the port first:
// $0111, $0222, $0333; a DMA's words are its source words, which
// recording_read makes from their addresses. (A simpler rule keeps the
// FIFO to the data port's words.)
TEST_F(Vdp, CramFillAfterDmaRepeatsWhatTheFifoHolds) {
  enum step { DMA4, DMA2, DMA_CRAM3, VRAM_FILL, COPY };
  constexpr u16 SOURCE = 0xA5C3;  // recording_read's word for the source at $000000
  const auto dma_word = [](u32 i) { return u16((2 * i) ^ SOURCE); };
  struct row {
    const char* name;
    std::vector<step> steps;
    u16 repeated;  // CRAM entries 34-36 afterwards
  };
  const row rows[] = {
      {"after a DMA: its second word of four", {DMA4}, u16(dma_word(1) & 0x0EEE)},
      {"a copy after it changes nothing", {VRAM_FILL, DMA4, COPY}, u16(dma_word(1) & 0x0EEE)},
      {"a VRAM fill after it: the DMA's third word", {DMA4, VRAM_FILL}, u16(dma_word(2) & 0x0EEE)},
      {"a DMA of two words: the last port word before", {DMA2}, 0x0222},
      {"a DMA into CRAM", {DMA_CRAM3}, u16(dma_word(0) & 0x0EEE)},
      {"fills and copies only: the port words and fill words", {VRAM_FILL, COPY, VRAM_FILL}, 0x0222 & 0x0EEE},
  };
  for (const row& r : rows) {
    vdp_reset(v);
    v->dma_read = recording_read;
    reg(1, 0x14);
    reg(15, 2);
    address(0x1000, 0x01);
    for (u16 w : {0x0111, 0x0222, 0x0333}) vdp_data_write(v, w);
    for (step st : r.steps) {
      reg(21, 0);
      reg(22, 0);
      switch (st) {
        case DMA4:
        case DMA2:
        case DMA_CRAM3:
          reg(19, st == DMA4 ? 4 : st == DMA2 ? 2 : 3);
          reg(23, 0x00);
          address(st == DMA_CRAM3 ? 0x0060 : 0x2000, st == DMA_CRAM3 ? 0x23 : 0x21);
          break;
        case VRAM_FILL:
          reg(19, 8);
          reg(23, 0x80);
          address(0x3000, 0x21);
          vdp_data_write(v, 0x0EAA);
          break;
        case COPY:
          reg(19, 8);
          reg(23, 0xC0);
          address(0x4000, 0x30);
          break;
      }
    }
    reg(19, 3);
    reg(23, 0x80);
    address(0x0042, 0x23);
    vdp_data_write(v, 0x0E0E);
    EXPECT_EQ(v->cram[33], 0x0E0E) << r.name;
    for (u32 i = 34; i <= 36; ++i) EXPECT_EQ(v->cram[i], r.repeated) << r.name << " entry " << i;
    EXPECT_EQ(v->cram[37], 0) << r.name;
  }
}

// Writes made while a read code is set (VRAM, VSRAM, CRAM and the byte-wide
// VRAM read) store nothing anywhere, a fill armed with one included; the
// address still steps. Write codes store as before, and the other codes
// still write VRAM.
TEST_F(Vdp, DataWritesAfterAReadCodeAreDropped) {
  struct row {
    u8 code;
    bool fill;
    u16 vram_word;  // at $0400 afterwards
  };
  const row rows[] = {
      {0x00, false, 0}, {0x04, false, 0},      {0x08, false, 0},      {0x0C, false, 0},
      {0x20, true, 0},  {0x01, false, 0x5A3C}, {0x09, false, 0x5A3C}, {0x21, true, 0x5A3C},
  };
  for (const row& r : rows) {
    vdp_reset(v);
    v->cram_write = recording_cram;
    g_cram_calls.clear();
    reg(1, 0x14);
    reg(15, 2);
    reg(19, 4);
    reg(23, 0x80);
    address(0x0400, r.code);
    EXPECT_EQ(v->fill_pending, r.fill ? 1 : 0) << int(r.code);
    vdp_data_write(v, 0x5A3C);
    EXPECT_EQ(vram_word(0x400), r.vram_word) << int(r.code);
    EXPECT_EQ(v->access_addr, r.fill ? 0x40A : 0x402) << int(r.code);
    EXPECT_EQ(v->fill_pending, 0) << int(r.code);
    u32 nonzero = 0;
    for (u32 a = 0; a < 65536; ++a) nonzero += v->vram[a] != 0;
    EXPECT_EQ(nonzero, r.vram_word ? (r.fill ? 6u : 2u) : 0u) << int(r.code);
    for (u16 w : v->vsram) EXPECT_EQ(w, 0) << int(r.code);
    EXPECT_TRUE(g_cram_calls.empty()) << int(r.code);
  }
}

// VSRAM keeps the 11 bits interlace mode 2 scrolls by, whatever writes it;
// the byte-wide VRAM read code (CD3-CD0 = 1100) gives the byte at the
// address XOR 1 in the low byte.
TEST_F(Vdp, VsramElevenBitsAndTheByteWideRead) {
  v->vram[0x0500] = 0x12;
  v->vram[0x0501] = 0x34;
  struct row {
    const char* name;
    u8 read_code;
    u16 addr;
    u16 value;
  };
  const row rows[] = {
      {"VSRAM written by the port", 0x04, 0x10, 0x07FF},
      {"VSRAM written by a fill", 0x04, 0x20, 0x06EF},
      {"VSRAM written by 68000 DMA", 0x04, 0x30, 0xA5C3 & 0x7FF},
      {"byte read at an even address", 0x0C, 0x0500, 0x0034},
      {"byte read at an odd address", 0x0C, 0x0501, 0x0012},
      {"word read at an odd address", 0x00, 0x0501, 0x1234},
  };
  address(0x10, 0x05);
  vdp_data_write(v, 0xFFFF);
  reg(1, 0x14);
  reg(19, 1);
  reg(23, 0x80);
  address(0x20, 0x25);
  vdp_data_write(v, 0xFEEF);
  v->dma_read = recording_read;
  reg(23, 0x00);
  address(0x30, 0x25);
  for (const row& r : rows) {
    address(r.addr, r.read_code);
    EXPECT_EQ(vdp_data_peek(v), r.value) << r.name;
    EXPECT_EQ(vdp_data_read(v), r.value) << r.name;
  }
}

// The chip's copy of the sprite table takes the VRAM bytes that land in an
// entry's first four bytes (Y, size, link) of the table at the time of the
// write, by port writes, fills and 68000 DMA; a VRAM copy, writes elsewhere
// and moving the table leave it. Every byte landing anywhere in the table's
// entries counts as a write, the copy's included.
// The table is at $D800 (register 5 = $6C): 80 entries in H40, 64 in H32.
TEST_F(Vdp, SpriteTableCopyFollowsWritesIntoTheTable) {
  enum path { PORT, FILL, COPY, COPY_OVER, DMA, MOVE };
  struct row {
    const char* name;
    bool h40;
    path how;
    u16 addr;
    u32 entry;
    std::vector<u8> bytes;  // the entry's copy afterwards
    u32 counted;            // writes counted
  };
  const row rows[] = {
      {"Y word", true, PORT, 0xD808, 1, {0x12, 0x34, 0, 0}, 2},
      {"size and link", true, PORT, 0xD80A, 1, {0, 0, 0x12, 0x34}, 2},
      {"odd address: bytes swapped", true, PORT, 0xD809, 1, {0x34, 0x12, 0, 0}, 2},
      {"attribute: counted, not copied", true, PORT, 0xD80C, 1, {0, 0, 0, 0}, 2},
      {"entry 79", true, PORT, 0xDA78, 79, {0x12, 0x34, 0, 0}, 2},
      {"past entry 79", true, PORT, 0xDA80, 79, {0, 0, 0, 0}, 0},
      {"before the table", true, PORT, 0xD7FE, 0, {0, 0, 0, 0}, 0},
      {"H32 entry 63", false, PORT, 0xD9F8, 63, {0x12, 0x34, 0, 0}, 2},
      {"H32 past entry 63", false, PORT, 0xDA00, 64, {0, 0, 0, 0}, 0},  // not in H32's table
      {"fill", true, FILL, 0xD810, 2, {0x12, 0x34, 0x00, 0x12}, 4},
      {"VRAM copy: counted, not copied", true, COPY, 0xD818, 3, {0, 0, 0, 0}, 4},
      {"VRAM copy over a written entry keeps it", true, COPY_OVER, 0xD818, 3, {0x12, 0x34, 0, 0}, 6},
      {"68000 DMA", true, DMA, 0xD820, 4, {0xA5, 0xE3, 0xA5, 0xE1}, 4},
      {"the table moved after the write", true, MOVE, 0xD808, 1, {0x12, 0x34, 0, 0}, 2},
  };
  for (const row& r : rows) {
    vdp_reset(v);
    v->dma_read = recording_read;
    for (u32 i = 0; i < 8; ++i) v->vram[0x100 + i] = u8(0xA0 + i);
    reg(1, 0x14);
    reg(5, 0x6C);
    reg(12, r.h40 ? 0x81 : 0x00);
    reg(15, 2);
    const u32 before = vdp_sprite_copy().writes;
    switch (r.how) {
      case PORT:
      case MOVE:
        address(r.addr, 0x01);
        vdp_data_write(v, 0x1234);
        if (r.how == MOVE) {
          reg(5, 0x6E);  // $DC00: its bytes are not copied in
          v->vram[0xDC08] = 0x77;
        }
        break;
      case FILL:
        reg(15, 1);
        reg(19, 2);
        reg(23, 0x80);
        address(r.addr, 0x21);
        vdp_data_write(v, 0x1234);
        break;
      case COPY_OVER:
        address(r.addr, 0x01);
        vdp_data_write(v, 0x1234);
        [[fallthrough]];
      case COPY:
        reg(15, 1);
        reg(19, 4);
        reg(21, 0x01);
        reg(22, 0x01);  // source $0101
        reg(23, 0xC0);
        address(r.addr, 0x30);
        break;
      case DMA:
        reg(19, 2);
        reg(21, 0x10);
        reg(22, 0x00);
        reg(23, 0x00);
        address(r.addr, 0x21);
        break;
    }
    const u8* e = vdp_sprite_copy().entry[r.entry];
    EXPECT_EQ(std::vector<u8>(e, e + 4), r.bytes) << r.name;
    EXPECT_EQ(vdp_sprite_copy().writes - before, r.counted) << r.name;
  }
  // A reload takes the table as it is in VRAM, and counts.
  const u32 before = vdp_sprite_copy().writes;
  v->vram[0xDC08] = 0x77;
  vdp_sprite_copy_reload(v);
  EXPECT_EQ(vdp_sprite_copy().entry[1][0], 0x77);
  EXPECT_EQ(vdp_sprite_copy_matches(v), 1);
  EXPECT_NE(vdp_sprite_copy().writes, before);
}

TEST_F(Vdp, StatusToggleFlagsAndHvCounter) {
  v->regs[1] = 0x40;  // display on: the VBlank bit shows only in the blank
  v->line = 0xA5;
  const u16 s1 = vdp_status_read(v);
  const u16 hv1 = vdp_hv_counter(v, 0);
  const u16 s2 = vdp_status_read(v);
  const u16 hv2 = vdp_hv_counter(v, 0);
  EXPECT_EQ(s1 & 0xFFFB, 0x3600);
  EXPECT_NE(s1 & 4, s2 & 4);
  // The HV counter is the count at the read's place in the line, whatever
  // the status reads between.
  EXPECT_EQ(hv1, hv2);
  EXPECT_EQ(hv1 >> 8, 0xA5);
}

// The V counter (the HV counter's high byte) counts the line, but in the
// 224-line mode it jumps from $EA back to $E5, so lines 235-261 read $E5-$FF
// (bit 8 of the chip's 9-bit count set); the 240-line mode counts on
// without the jump ($00-$FF, then $00-$05). In interlace mode 1 bit 0 holds
// bit 8 of the count; in interlace mode 2 the byte is the count shifted
// left by one with bit 8 in bit 0. (A simpler rule gives the line's low
// 8 bits in every mode.)
TEST_F(Vdp, VCounterOverAFrame) {
  struct row {
    const char* name;
    u8 reg1, reg12;
    std::vector<std::pair<u32, u8>> samples;  // line, V counter
  };
  const row rows[] = {
      {"224 lines",
       0x00,
       0x00,
       {{0, 0x00}, {1, 0x01}, {0xE0, 0xE0}, {234, 0xEA}, {235, 0xE5}, {236, 0xE6}, {255, 0xF9}, {261, 0xFF}}},
      {"224 lines, the undefined interlace setting", 0x00, 0x04, {{1, 0x01}, {234, 0xEA}, {235, 0xE5}, {261, 0xFF}}},
      {"240 lines", 0x08, 0x00, {{1, 0x01}, {234, 0xEA}, {235, 0xEB}, {255, 0xFF}, {256, 0x00}, {261, 0x05}}},
      {"interlace mode 1",
       0x00,
       0x02,
       {{0, 0x00}, {1, 0x00}, {2, 0x02}, {0x81, 0x80}, {234, 0xEA}, {235, 0xE5}, {236, 0xE7}, {261, 0xFF}}},
      {"interlace mode 1, H40", 0x00, 0x83, {{1, 0x00}, {235, 0xE5}, {236, 0xE7}}},
      {"interlace mode 2",
       0x00,
       0x06,
       {{0, 0x00}, {1, 0x02}, {127, 0xFE}, {128, 0x00}, {234, 0xD4}, {235, 0xCB}, {236, 0xCD}, {261, 0xFF}}},
      {"interlace mode 2, 240 lines", 0x08, 0x06, {{128, 0x00}, {255, 0xFE}, {256, 0x01}, {261, 0x0B}}},
  };
  for (const row& r : rows) {
    vdp_reset(v);
    v->regs[1] = r.reg1;
    v->regs[12] = r.reg12;
    u8 counts[262];
    for (u32 line = 0; line < 262; ++line) {
      vdp_line_event(v, line);
      counts[line] = u8(vdp_hv_counter(v, 0) >> 8);
    }
    for (const auto& [line, count] : r.samples) EXPECT_EQ(counts[line], count) << r.name << " line " << line;
    if (r.reg12 == 0x00 && r.reg1 == 0x00) {
      // The whole frame: $00-$EA, then $E5-$FF.
      for (u32 line = 0; line < 262; ++line) ASSERT_EQ(counts[line], line <= 0xEA ? line : line - 235 + 0xE5) << line;
    }
  }
}

// Status bit 4, the odd field, changes once a frame, at its first line, in
// either interlace mode and stays 0 outside interlace (also after an
// interlaced frame left it set). (A simpler rule never sets it.)
TEST_F(Vdp, OddFieldBitChangesEveryInterlacedFrame) {
  struct row {
    const char* name;
    u8 reg12;
    u32 changes;  // in 16 frames
  };
  const row rows[] = {
      {"no interlace", 0x00, 0},           {"interlace mode 1", 0x02, 16},     {"interlace mode 2", 0x06, 16},
      {"interlace mode 2, H40", 0x87, 16}, {"the undefined setting", 0x04, 0},
  };
  for (const row& r : rows) {
    vdp_reset(v);
    v->regs[12] = r.reg12;
    u32 changes = 0, odd_frames = 0;
    u16 before = vdp_status_peek(v) & 0x10;
    EXPECT_EQ(before, 0) << r.name;
    for (u32 frame = 0; frame < 16; ++frame) {
      for (u32 line = 0; line < 262; ++line) {
        vdp_line_event(v, line);
        const u16 bit = vdp_status_read(v) & 0x10;
        if (bit != before) {
          EXPECT_EQ(line, 0u) << r.name;
          changes += 1;
        }
        before = bit;
      }
      odd_frames += before != 0;
    }
    EXPECT_EQ(changes, r.changes) << r.name;
    EXPECT_EQ(odd_frames, r.changes / 2) << r.name;
  }
  // Interlace switched off: the bit reads 0 at once.
  vdp_reset(v);
  v->regs[12] = 0x02;
  vdp_line_event(v, 0);
  ASSERT_EQ(vdp_status_peek(v) & 0x10, 0x10);
  v->regs[12] = 0x00;
  EXPECT_EQ(vdp_status_peek(v) & 0x10, 0);
  vdp_line_event(v, 0);
  v->regs[12] = 0x02;
  EXPECT_EQ(vdp_status_peek(v) & 0x10, 0);
}

// The H counter (the HV counter's low byte) at a place in the line, in
// master clocks from the line's start, where the V counter steps: H40
// there reads $A5 and counts 420 pixel positions evenly over the line's
// 3,420 clocks, two to a step, through $B6, then $E4-$FF and $00 to $A4;
// H32 reads $85 and counts a pixel every 10 clocks through $93, then
// $E9-$FF and $00 to $84.
// (A simpler rule leaves the low byte 0 but for bit 7.)
TEST_F(Vdp, HCounterAcrossTheLine) {
  struct row {
    u32 clock;
    u8 h40, h32;
  };
  const row rows[] = {
      // clang-format off
      {0, 0xA5, 0x85},    {16, 0xA5, 0x85},   {17, 0xA6, 0x85},   {284, 0xB6, 0x93},
      {285, 0xE4, 0x93},  {299, 0xE5, 0x93},  {300, 0xE5, 0xE9},  {732, 0xFF, 0xFE},
      {733, 0x00, 0xFE},  {759, 0x01, 0xFF},  {760, 0x01, 0x00},  {1710, 0x3C, 0x2F},
      {3400, 0xA3, 0x84}, {3419, 0xA4, 0x84},
      // clang-format on
  };
  v->line = 10;
  for (const row& r : rows) {
    v->regs[12] = 0x81;
    EXPECT_EQ(vdp_hv_counter(v, r.clock), 0x0A00 | r.h40) << "H40 clock " << r.clock;
    v->regs[12] = 0x00;
    EXPECT_EQ(vdp_hv_counter(v, r.clock), 0x0A00 | r.h32) << "H32 clock " << r.clock;
  }
}

// The status flags as the 68000 reads them: overflow (bit 6) and collision
// (bit 5) are returned once and cleared by that read; the vertical
// interrupt's pending bit (7) stays across reads until the 68000 takes the
// interrupt; the VBlank bit (3) is set in the blank and whenever the
// display is disabled. The peek changes nothing. (A simpler rule keeps
// overflow and collision for ever, clears bit 7 on a read and shows bit 3
// only in the blank.) Bit 2, the HBlank toggle, is left out.
TEST_F(Vdp, StatusFlagsAsThe68000ReadsThem) {
  struct row {
    const char* name;
    u8 reg1;
    u8 in_vblank, vint, overflow, collision;
    bool taken;  // the 68000 takes the vertical interrupt after the first read
    u16 first, second;
  };
  const row rows[] = {
      {"nothing, display on", 0x40, 0, 0, 0, 0, false, 0x3600, 0x3600},
      {"display disabled", 0x00, 0, 0, 0, 0, false, 0x3608, 0x3608},
      {"in the blank", 0x40, 1, 0, 0, 0, false, 0x3608, 0x3608},
      {"overflow", 0x40, 0, 0, 1, 0, false, 0x3640, 0x3600},
      {"collision", 0x40, 0, 0, 0, 1, false, 0x3620, 0x3600},
      {"pending, not taken", 0x40, 1, 1, 0, 0, false, 0x3688, 0x3688},
      {"pending, then taken", 0x40, 1, 1, 0, 0, true, 0x3688, 0x3608},
      {"everything", 0x00, 0, 1, 1, 1, false, 0x36E8, 0x3688},
  };
  for (const row& r : rows) {
    vdp_reset(v);
    v->regs[1] = r.reg1;
    v->in_vblank = r.in_vblank;
    v->vint_pending = r.vint;
    v->sprite_overflow = r.overflow;
    v->sprite_collision = r.collision;
    v->ctrl_pending = 1;
    EXPECT_EQ(vdp_status_peek(v) & 0xFFFB, r.first) << r.name;
    EXPECT_EQ(vdp_status_peek(v) & 0xFFFB, r.first) << r.name;
    EXPECT_EQ(vdp_status_read(v) & 0xFFFB, r.first) << r.name;
    EXPECT_EQ(v->ctrl_pending, 0) << r.name;
    if (r.taken) vdp_vint_taken(v);
    EXPECT_EQ(vdp_status_read(v) & 0xFFFB, r.second) << r.name;
  }
  // The line event below the active area raises bit 7; reads leave it.
  vdp_reset(v);
  v->regs[1] = 0x60;
  EXPECT_EQ(vdp_line_event(v, 224), 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(vdp_status_read(v) & 0x80, 0x80) << i;
}

// The counter counts down on every active line and on the first line below
// the active area (224, or 240 in the taller mode), then is reloaded from
// register 10 on each later line. With register 10 = 0 an interrupt thus
// comes on every active line and on that one line more: 225 (241) a frame.
// (Counting only the active lines, as a simpler model would, gives 224 and
// misses the interrupt on line 224 that the chip raises.)
TEST_F(Vdp, HorizontalInterruptCounter) {
  struct row {
    u8 reg10;
    bool tall;
    std::vector<u32> first_lines;  // second frame's first interrupt lines
    u32 count, last;               // second frame's number of interrupts and last line
  };
  const row rows[] = {
      // clang-format off
      {0, false, {0, 1, 2, 3}, 225, 224},  {0, true, {0, 1, 2, 3}, 241, 240},
      {3, false, {3, 7, 11, 15}, 56, 223}, {4, false, {4, 9, 14, 19}, 45, 224},
      {10, false, {10, 21, 32, 43}, 20, 219}, {224, false, {224}, 1, 224},
      {240, true, {240}, 1, 240},           {225, false, {}, 0, 0},
      // clang-format on
  };
  for (const row& r : rows) {
    vdp_reset(v);
    v->regs[0] = 0x10;
    v->regs[1] = r.tall ? 0x08 : 0x00;
    v->regs[10] = r.reg10;
    std::vector<u32> lines[2];
    for (int frame = 0; frame < 2; ++frame)
      for (u32 line = 0; line < 262; ++line)
        if (vdp_line_event(v, line) & 1) lines[frame].push_back(line);
    const std::vector<u32>& second = lines[1];
    const size_t n = std::min<size_t>(second.size(), r.first_lines.size());
    EXPECT_EQ(std::vector<u32>(second.begin(), second.begin() + long(n)), r.first_lines) << int(r.reg10);
    EXPECT_EQ(second.size(), r.count) << int(r.reg10) << " tall " << r.tall;
    if (!second.empty()) {
      EXPECT_EQ(second.back(), r.last) << int(r.reg10) << " tall " << r.tall;
    }
    EXPECT_EQ(v->hint_counter, r.reg10);  // reloaded on the blank lines
  }
  // Horizontal interrupts disabled: the counter runs, nothing is reported.
  v->regs[0] = 0;
  for (u32 line = 0; line < 262; ++line) EXPECT_EQ(vdp_line_event(v, line) & 1, 0);
}

TEST_F(Vdp, VerticalBlankAndInterrupt) {
  for (bool tall : {false, true}) {
    vdp_reset(v);
    v->regs[1] = tall ? 0x68 : 0x60;
    const u32 h = tall ? 240 : 224;
    EXPECT_EQ(vdp_active_height(v), h);
    for (u32 line = 0; line < 262; ++line) {
      const int due = vdp_line_event(v, line);
      EXPECT_EQ((due & 2) != 0, line == h) << line;
      EXPECT_EQ(v->in_vblank, line >= h ? 1 : 0) << line;
      EXPECT_EQ(v->line, line);
    }
    EXPECT_EQ(v->vint_pending, 1);
    vdp_line_event(v, 0);
    EXPECT_EQ(v->in_vblank, 0);
  }
  // Vertical interrupt disabled: the flags still change, no report.
  vdp_reset(v);
  EXPECT_EQ(vdp_line_event(v, 224), 0);
  EXPECT_EQ(v->vint_pending, 1);
}

TEST_F(Vdp, FrameHeightAndInterlace) {
  v->regs[12] = 0x02;
  EXPECT_EQ(vdp_is_interlace2(v), 0);
  EXPECT_EQ(vdp_frame_height(v), 224u);
  v->regs[12] = 0x06;
  v->regs[1] = 0x08;
  EXPECT_EQ(vdp_is_interlace2(v), 1);
  EXPECT_EQ(vdp_frame_height(v), 480u);
  EXPECT_STREQ(vdp_plane_impl_name(), "SCALAR");
}

TEST_F(Vdp, EventRingSequenceAndFields) {
  v->line = 77;
  v->in_vblank = 1;
  address(0x1234, 1);
  vdp_data_write(v, 0xBEEF);
  const vdp_event& e = last_event();
  EXPECT_EQ(e.seq, vdp_event_seq - 1);
  EXPECT_EQ(e.kind, VDP_EV_DATA);
  EXPECT_EQ(e.line, 77);
  EXPECT_EQ(e.vbl, 1);
  EXPECT_EQ(e.addr, 0x1234);  // before the write
  EXPECT_EQ(e.value, 0xBEEF);
  EXPECT_EQ(e.inc, 2);
  EXPECT_EQ(e.len, 0);

  // The ring keeps the newest 16,384 events; an overwritten slot carries the
  // newer sequence number.
  const u32 first = vdp_event_seq;
  for (u32 i = 0; i <= VDP_EVENT_RING; ++i) reg(7, u8(i));
  EXPECT_EQ(vdp_event_seq, first + VDP_EVENT_RING + 1);
  const vdp_event& slot = vdp_event_log[first & VDP_EVENT_MASK];
  EXPECT_EQ(slot.seq, first + VDP_EVENT_RING);
  EXPECT_EQ(slot.value, u8(VDP_EVENT_RING));
  EXPECT_EQ(slot.inc, 0);
  // vdp_reset does not restart the sequence.
  vdp_reset(v);
  EXPECT_EQ(vdp_event_seq, first + VDP_EVENT_RING + 1);
}

// Arbitrary port traffic never leaves the record (checked under the
// sanitizers) and after every step keeps what the ports promise: colour and
// scroll words masked, the access code in 6 bits, no half-done control pair
// or DMA flag left set, the CRAM callback only for stored entries, DMA reads
// at even 24-bit addresses inside one 128 KiB block, line events reporting
// only their two interrupt bits.
TEST_F(Vdp, RandomPortTrafficStaysInBounds) {
  v->dma_read = recording_read;
  v->cram_write = recording_cram;
  u32 seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return u16(seed >> 15);
  };
  u32 dma_reads = 0;
  for (int i = 0; i < 4000; ++i) {
    SCOPED_TRACE(i);
    const u16 w = next();
    int line_result = 0;
    switch (next() % 4) {
      case 0: vdp_control_write(v, w); break;
      case 1: vdp_data_write(v, w); break;
      case 2: vdp_data_read(v); break;
      default: line_result = vdp_line_event(v, w % 262); break;
    }
    ASSERT_EQ(line_result & ~3, 0);
    for (u16 c : v->cram) ASSERT_EQ(c & ~0x0EEE, 0);
    for (u16 s : v->vsram) ASSERT_EQ(s & ~0x07FF, 0);
    ASSERT_LE(v->access_code, 0x3F);
    ASSERT_LE(v->ctrl_pending, 1);
    ASSERT_LE(v->fill_pending, 1);
    ASSERT_EQ(v->dma_busy, 0);
    for (const cram_call& c : g_cram_calls) {
      ASSERT_LT(c.index, 64u);
      ASSERT_EQ(c.value & ~0x0EEE, 0);
    }
    for (u32 a : g_reads.addresses) {
      ASSERT_EQ(a & 1, 0u);
      ASSERT_LT(a, 0x1000000u);
      ASSERT_EQ(a & 0xFE0000, g_reads.addresses.front() & 0xFE0000);
    }
    dma_reads += u32(g_reads.addresses.size());
    g_reads.addresses.clear();
    g_cram_calls.clear();
  }
  vdp_take_dma_cycles();
  EXPECT_GT(dma_reads, 0u);  // the traffic did start 68000-to-VDP transfers
}

}  // namespace
