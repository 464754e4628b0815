// The machine chunk, the rollback section "machine" and the state digest, on
// the synthetic cartridge: round trips, refused inputs, re-binding, and the
// same digest from two processes.
#include "machine/machine_save.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/glue_sched.h"
#include "core/glue_state.h"
#include "core/m68k_regs.h"
#include "machine/machine.h"
#include "machine/machine_state.h"
#include "machine/vdp.h"
#include "machine/vdp_colour.h"
#include "machine/vdp_render.h"
#include "sound/audio_queue.h"
#include "sound/fm.h"
#include "sound/psg.h"
#include "tests/fixtures/cart_harness.h"

extern char** environ;

namespace {

constexpr size_t RECORD = sizeof(machine_state);

// True for the two 40-byte spans of the machine record that the tests treat as host pointers.
// Those spans are rebound on load and written as zeros in the section, so byte comparisons skip
// them.
bool pointer_byte(size_t i) { return (i >= 65792 && i < 65832) || (i >= 90488 && i < 90528); }

// Writes the chunk to a temporary file and reads it back. The chunk's size is taken from ftell,
// because after the save the file position sits at the end of what was written.
std::vector<u8> save_chunk() {
  std::FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(machine_save_file(f), 1);
  std::vector<u8> bytes(size_t(std::ftell(f)));
  std::rewind(f);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
  return bytes;
}

// An empty vector writes nothing, so the loader sees an empty file; ShortFilesAreRefused relies on
// this for its zero-length case.
int load_chunk(const std::vector<u8>& bytes) {
  std::FILE* f = std::tmpfile();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  const int ok = machine_load_file(f);
  std::fclose(f);
  return ok;
}

// Raw bytes of the live global machine record, used to show that a refused load left every byte as
// it was.
std::vector<u8> live_record() {
  std::vector<u8> bytes(RECORD);
  std::memcpy(bytes.data(), &machine, RECORD);
  return bytes;
}

// Copies the value in host byte order through memcpy, so unaligned offsets inside the chunk are
// fine.
template <typename T> void put(std::vector<u8>& bytes, size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Each test starts from a freshly booted cartridge run for five ticks. Tests that save at once
// therefore see machine_frame equal to 5.
class MachineState : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cart::boot());
    cart::run_ticks(5);
  }
};

TEST_F(MachineState, ChunkRoundTrip) {
  const std::vector<u8> a = save_chunk();
  ASSERT_EQ(a.size(), MACHINE_CHUNK_SIZE);
  state_digest_parts at_save;
  state_digest(&at_save);

  // Three more ticks take the frame to 8, so the load must bring the counter back to 5 for the
  // next check to pass.
  cart::run_ticks(3);  // the machine moves on
  ASSERT_EQ(load_chunk(a), 1);
  EXPECT_EQ(machine_frame, 5u);
  const std::vector<u8> b = save_chunk();
  ASSERT_EQ(b.size(), a.size());
  // Every byte outside the pointer spans must come back exactly as it was saved.
  for (size_t i = 0; i < a.size(); ++i) {
    if (!pointer_byte(i)) {
      ASSERT_EQ(a[i], b[i]) << "byte " << i;
    }
  }

  state_digest_parts loaded;
  state_digest(&loaded);
  EXPECT_EQ(loaded.vdp, at_save.vdp);
  EXPECT_EQ(loaded.bus, at_save.bus);
  EXPECT_EQ(loaded.z80, at_save.z80);
  EXPECT_EQ(loaded.z80_ram, at_save.z80_ram);

  // Bound again: the machine keeps running the cartridge.
  EXPECT_EQ(machine.bus.vdp, &machine.vdp);
  EXPECT_EQ(machine.z80.user, &machine.bus);
  EXPECT_EQ(machine.vdp.dma_read, &machine_vdp_read16);
  EXPECT_EQ(machine.vdp.cram_write, &machine_cram_color);
  // Two more ticks from the loaded frame 5 give 7, showing the scheduler continues from the
  // restored counter.
  cart::run_ticks(2);
  EXPECT_EQ(machine_frame, 7u);
}

TEST_F(MachineState, ChunkLoadRebindsAndRebuildsColours) {
  std::vector<u8> chunk = save_chunk();
  // Host pointers from another process are garbage; the frame counter's
  // high word is dropped.
  for (size_t i = 0; i < RECORD; ++i)
    if (pointer_byte(i)) chunk[i] = 0xA5;
  // The chunk's trailer starts right after the record with the frame counter as a u64. Low word 5
  // and high word 1 must load as frame 5, because only the low 32 bits are kept.
  put<u64>(chunk, RECORD, 0x100000005ull);
  // CRAM begins at record offset 65536 with two bytes per entry, so entry 9 lives at 65554.
  put<u16>(chunk, 65536 + 2 * 9, 0x0E00);  // CRAM entry 9: blue
  // Clearing the first 192 table entries means any non-zero value seen after the load was
  // recomputed by it. The table is three banks of 64 entries.
  std::fill(color_lut, color_lut + 192, 0u);
  ASSERT_EQ(load_chunk(chunk), 1);
  EXPECT_EQ(machine_frame, 5u);
  // 0x0E00 gives full-intensity opaque blue in the first bank, and the dimmer 0x82 blue at the
  // same index of the second bank.
  EXPECT_EQ(color_lut[9], 0xFF0000FFu);
  EXPECT_EQ(color_lut[64 + 9], 0xFF000082u);
  // Entry 1 is rebuilt from the cartridge's own CRAM contents, not left at the cleared zero.
  EXPECT_EQ(color_lut[1], 0xFFFF0000u);
  // Index 192 lies past the cleared range and is expected to hold opaque black.
  EXPECT_EQ(color_lut[192], 0xFF000000u);
  EXPECT_EQ(machine.bus.vdp, &machine.vdp);
  EXPECT_EQ(machine.z80.mem_read, &machine_z80_read);
  EXPECT_EQ(machine.z80.port_out, &machine_z80_port_out);
  EXPECT_EQ(machine.z80.user, &machine.bus);
  EXPECT_EQ(machine.vdp.dma_read, &machine_vdp_read16);
  // Context pointers come from the live machine rather than the file, and here they are null.
  EXPECT_EQ(machine.vdp.dma_read_ctx, nullptr);  // live contexts kept
  EXPECT_EQ(machine.vdp.cram_write_ctx, nullptr);
  cart::run_ticks(1);
}

// A file from outside is checked before it reaches the machine: a bad SRAM
// window or bank register refuses the load and leaves the machine as it was.
// The VDP's copy of the sprite table (Y, size, link of each entry) is not
// in the record: both loaders fill it from the loaded table in VRAM. The
// digest takes it in only where it is more than that table (the table was
// moved and not written since), so a machine still showing a moved table's
// old entries differs from one showing the table, and one whose copy
// matches keeps the digest it had. The moves: entry 3's Y written through
// the ports (into VRAM and the copy), then the table moved by 1 KiB.
TEST_F(MachineState, SpriteTableCopyIsFilledOnLoadAndDigestedWhereItDiffers) {
  vdp_state& v = machine.vdp;
  // The test starts with the VDP's sprite copy in agreement with the table in VRAM.
  ASSERT_EQ(vdp_sprite_copy_matches(&v), 1);
  const u8 reg5 = v.regs[5];
  const u32 base = vdp_sprite_table_base(&v);
  const u64 saved = state_digest(nullptr);
  const std::vector<u8> chunk = save_chunk();
  std::vector<u8> section(MACHINE_SECTION_SIZE);
  ASSERT_EQ(machine_section_save(section.data(), section.size()), MACHINE_SECTION_SIZE);
  // Sets a VRAM write at entry 3's Y word and writes 0x0155 there. Each entry is 8 bytes, so entry
  // 3 sits at base + 24. The first control word carries code bits and address bits 0 to 13, the
  // second the bits above. Flipping bit 1 of register 5 then moves the table base by 1 KiB.
  const auto write_and_move = [&] {
    vdp_control_write(&v, u16(0x4000 | ((base + 24) & 0x3FFF)));
    vdp_control_write(&v, u16((base + 24) >> 14));
    vdp_data_write(&v, 0x0155);
    v.regs[5] = u8(reg5 ^ 0x02);
  };

  write_and_move();
  // The port write updates the copy too: byte 1 of entry 3 holds the low byte 0x55.
  EXPECT_EQ(vdp_sprite_copy().entry[3][1], 0x55);
  // After the move the copy still holds the old table's entries, so it no longer matches the table
  // now in VRAM.
  EXPECT_EQ(vdp_sprite_copy_matches(&v), 0);
  const u64 old_copy = state_digest(nullptr);
  // Refilling the copy from the moved table changes the digest, because the stale entries it had
  // been taking in are gone.
  vdp_sprite_copy_reload(&v);  // the same record with a copy of the moved table
  EXPECT_EQ(vdp_sprite_copy_matches(&v), 1);
  EXPECT_NE(state_digest(nullptr), old_copy);

  // Both the file loader and the section restore must undo the write and move. Each must also
  // refill the copy and give back the digest taken at save time.
  for (bool use_section : {false, true}) {
    write_and_move();
    ASSERT_EQ(use_section ? machine_section_restore(section.data(), section.size()) : load_chunk(chunk), 1);
    EXPECT_EQ(machine.vdp.regs[5], reg5) << use_section;
    EXPECT_EQ(vdp_sprite_copy_matches(&machine.vdp), 1) << use_section;
    EXPECT_EQ(std::memcmp(vdp_sprite_copy().entry[3], machine.vdp.vram + base + 24, 4), 0) << use_section;
    EXPECT_EQ(state_digest(nullptr), saved) << use_section;
  }
}

TEST_F(MachineState, InconsistentRecordIsRefused) {
  const std::vector<u8> good = save_chunk();
  // The bus record begins at offset 65824 of the machine record; the SRAM window and bank register
  // fields are offsets inside it.
  constexpr size_t bus = 65824;
  constexpr size_t start = bus + 24644, end = bus + 24648, size = bus + 24652, present = bus + 24656,
                   enabled = bus + 24657, bank = bus + 8200;
  struct window {
    const char* what;
    u32 s, e, n;
    u8 present, enabled;
    u32 bank;
    int accepted;
  };
  // A valid window is even-aligned, at most 16 KiB, and satisfies end = start + size - 1. For
  // example 0x200000 + 0x4000 - 1 = 0x203FFF. Both flags must be 0 or 1, and an absent window must
  // be all zeros.
  const window cases[] = {
      {"valid window", 0x200000, 0x203FFF, 0x4000, 1, 1, 0, 1},
      {"no window", 0, 0, 0, 0, 0, 0, 1},
      {"size zero", 0x200000, 0x200000, 0, 1, 0, 0, 0},
      {"larger than 16 KiB", 0x200000, 0x204000, 0x4001, 1, 1, 0, 0},
      {"size and end disagree", 0x200000, 0x2001FF, 0x4000, 1, 1, 0, 0},
      {"end before start", 0x200000, 0x1FFFFF, 0x4000, 1, 1, 0, 0},
      {"odd start", 0x200001, 0x200100, 0x100, 1, 1, 0, 0},
      {"huge span wrapping", 0xFFFFFFF0, 0x0000000F, 0x20, 1, 1, 0, 0},
      {"present flag 2", 0x200000, 0x203FFF, 0x4000, 2, 1, 0, 0},
      {"enabled flag 3", 0x200000, 0x203FFF, 0x4000, 1, 3, 0, 0},
      {"bank register past 9 bits", 0, 0, 0, 0, 0, 512, 0},
  };
  for (const window& c : cases) {
    std::vector<u8> chunk = good;
    put<u32>(chunk, start, c.s);
    put<u32>(chunk, end, c.e);
    put<u32>(chunk, size, c.n);
    chunk[present] = c.present;
    chunk[enabled] = c.enabled;
    put<u32>(chunk, bank, c.bank);
    // The trailer frame is set to 99 and the live frame to 5. An accepted load shows 99, while a
    // refused one must leave 5.
    put<u64>(chunk, RECORD, 99);
    machine_frame = 5;
    const std::vector<u8> before = live_record();
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_chunk(chunk), c.accepted) << c.what;
    // The captured diagnostics are discarded so refusals do not clutter the test output.
    testing::internal::GetCapturedStderr();
    if (c.accepted) {
      EXPECT_EQ(machine_frame, 99u) << c.what;
      // Reloading the good chunk puts the machine back before the next case.
      ASSERT_EQ(load_chunk(good), 1);
    } else {
      EXPECT_EQ(live_record(), before) << c.what;
      EXPECT_EQ(machine_frame, 5u) << c.what;
      // A zero-length section is refused on every refused path.
      EXPECT_EQ(machine_section_restore(chunk.data(), 0), 0);
    }
  }
}

TEST_F(MachineState, ShortFilesAreRefused) {
  const std::vector<u8> good = save_chunk();
  const std::vector<u8> before = live_record();
  // Each length stops short of a full chunk. RECORD + 7 ends one byte before the u64 frame word is
  // complete.
  for (size_t n : {size_t(0), size_t(100), RECORD, RECORD + 7}) {
    EXPECT_EQ(load_chunk(std::vector<u8>(good.begin(), good.begin() + long(n))), 0) << n;
    EXPECT_EQ(live_record(), before) << n;
  }
  // Null files are refused by both the loader and the saver.
  EXPECT_EQ(machine_load_file(nullptr), 0);
  EXPECT_EQ(machine_save_file(nullptr), 0);
}

TEST_F(MachineState, SectionSizeAndCapacity) {
  // A null buffer with zero capacity only asks for the size, which is 90600 bytes.
  EXPECT_EQ(machine_section_save(nullptr, 0), 90600u);
  std::vector<u8> small(90599, 0xCD);
  // A buffer one byte short is refused without writing to it, as the unchanged 0xCD fill shows.
  EXPECT_EQ(machine_section_save(small.data(), small.size()), 0u);
  EXPECT_EQ(small, std::vector<u8>(90599, 0xCD));
  std::vector<u8> section(90600, 0xCD);
  EXPECT_EQ(machine_section_save(section.data(), section.size()), 90600u);
  for (size_t i = 0; i < RECORD; ++i) {
    if (pointer_byte(i)) {
      ASSERT_EQ(section[i], 0) << i;
    }
  }
  // The section's trailer holds six 32-bit words: the frame counter, a zero high word, the
  // scanline, the DMA stall cycles, and two more words. A later test shows the fifth word is the
  // sprite-limit switch.
  u32 words[6];
  std::memcpy(words, section.data() + RECORD, sizeof words);
  EXPECT_EQ(words[0], machine_frame);
  EXPECT_EQ(words[1], 0u);
  EXPECT_EQ(words[2], machine_scanline);
  EXPECT_EQ(words[3], vdp_get_dma_cycles());
  EXPECT_EQ(words[4], 0u);
  EXPECT_EQ(words[5], 0u);
  // Restore accepts only a non-null buffer of exactly 90600 bytes.
  EXPECT_EQ(machine_section_restore(nullptr, 90600), 0);
  EXPECT_EQ(machine_section_restore(section.data(), 90599), 0);
  EXPECT_EQ(machine_section_restore(section.data(), 90601), 0);
}

u16 other_read(void*, u32) { return 0; }

TEST_F(MachineState, SectionRestoreKeepsTheLiveVdpCallbacks) {
  std::vector<u8> section(90600);
  ASSERT_EQ(machine_section_save(section.data(), section.size()), 90600u);
  const std::vector<u8> saved_record = live_record();
  cart::run_ticks(3);

  // The running machine's VDP callbacks are its own business.
  int marker = 0;
  machine.vdp.dma_read = other_read;
  machine.vdp.dma_read_ctx = &marker;
  // These writes edit the section's trailer words and CRAM entry 4 before restoring.
  put<u32>(section, RECORD + 8, 17);         // scanline
  put<u32>(section, RECORD + 12, 40);        // DMA stall
  put<u32>(section, RECORD + 16, 3);         // sprite limit off
  put<u16>(section, 65536 + 2 * 4, 0x00E0);  // CRAM entry 4: green
  ASSERT_EQ(machine_section_restore(section.data(), section.size()), 1);

  // The DMA reader and its context keep the values set just before the restore. Every other
  // pointer is rebound to the machine's own handlers.
  EXPECT_EQ(machine.vdp.dma_read, &other_read);
  EXPECT_EQ(machine.vdp.dma_read_ctx, &marker);
  EXPECT_EQ(machine.vdp.cram_write, &machine_cram_color);
  EXPECT_EQ(machine.bus.vdp, &machine.vdp);
  EXPECT_EQ(machine.z80.mem_write, &machine_z80_write);
  EXPECT_EQ(machine.z80.user, &machine.bus);
  // The frame returns to 5, the value at save time, undoing the three ticks run after it.
  EXPECT_EQ(machine_frame, 5u);
  EXPECT_EQ(machine_scanline, 17u);
  EXPECT_EQ(vdp_get_dma_cycles(), 40u);
  // The stored value 3 is read as a plain on/off switch, so any non-zero value turns it on.
  EXPECT_EQ(vdp_sprite_limit_off(), 1);
  EXPECT_EQ(color_lut[4], 0xFF00FF00u);
  // Writing each CRAM entry through the colour handler again leaves the table unchanged. This
  // shows restore rebuilt all 64 first-bank entries from the restored CRAM.
  for (u32 i = 0; i < 64; ++i) {
    const u32 lut = color_lut[i];
    machine_cram_color(nullptr, i, machine.vdp.cram[i]);
    EXPECT_EQ(color_lut[i], lut) << i;
  }
  const std::vector<u8> restored = live_record();
  for (size_t i = 0; i < RECORD; ++i) {
    // Bytes 65544 and 65545 are CRAM entry 4, edited above, so they differ from the saved record
    // by design.
    if (!pointer_byte(i) && i != 65536 + 8 && i != 65536 + 9) {
      ASSERT_EQ(restored[i], saved_record[i]) << i;
    }
  }

  // These settings outlive the fixture, so they are put back to defaults for the tests that
  // follow.
  machine.vdp.dma_read = machine_vdp_read16;
  machine.vdp.dma_read_ctx = nullptr;
  vdp_set_dma_cycles(0);
  vdp_set_sprite_limit_off(0);
}

TEST_F(MachineState, DigestCoversWhatItShould) {
  state_digest_parts p0;
  const u64 d0 = state_digest(&p0);
  // Asking for the parts does not change the combined value.
  EXPECT_EQ(state_digest(nullptr), d0);

  machine.bus.ym_timer_b_value ^= 0x5A;  // timer fields are not hashed
  machine.bus.ym_timer_b_next += 123;
  EXPECT_EQ(state_digest(nullptr), d0);

  // SRAM counts inside the window only.
  machine.bus.sram_present = 1;
  machine.bus.sram_start = 0x200000;
  machine.bus.sram_end = 0x2000FF;
  machine.bus.sram_size = 0x100;
  state_digest_parts p1;
  const u64 d1 = state_digest(&p1);
  EXPECT_NE(d1, d0);
  // SRAM offset 0x200 lies beyond the 0x100-byte window, so flipping it leaves the digest alone.
  // Offset 0x10 lies inside it and moves only the bus part.
  machine.bus.sram[0x200] ^= 1;
  EXPECT_EQ(state_digest(nullptr), d1);
  machine.bus.sram[0x10] ^= 1;
  state_digest_parts p2;
  EXPECT_NE(state_digest(&p2), d1);
  EXPECT_NE(p2.bus, p1.bus);
  EXPECT_EQ(p2.vdp, p1.vdp);
  EXPECT_EQ(p2.work_ram, p1.work_ram);

  // One byte of VRAM moves only the VDP part; PC is not hashed.
  machine.vdp.vram[0x1234] ^= 0xFF;
  m68k_regs.pc ^= 0x100;
  state_digest_parts p3;
  state_digest(&p3);
  EXPECT_NE(p3.vdp, p2.vdp);
  EXPECT_EQ(p3.cpu, p2.cpu);
  EXPECT_EQ(p3.bus, p2.bus);
  EXPECT_EQ(p3.z80, p2.z80);
  // A data register, unlike PC, does move the CPU part.
  m68k_regs.d[3] ^= 1;
  EXPECT_NE(state_digest(&p3), d1);
  EXPECT_NE(p3.cpu, p2.cpu);
}

// Every field of the machine record that the digest reads moves its own part
// and no other: the Z80 record, the VDP, the bus, Z80 RAM and the rest of the
// record (the Z80 cycle carry and the master-clock total, in the timing
// part), one field changed at a time from the same state.
TEST_F(MachineState, EachHashedFieldMovesItsOwnPart) {
  using part = u64 state_digest_parts::*;
  // One test case: the name used in traces, the digest part it should move, and how it changes the
  // record.
  struct flip {
    const char* field;
    part moves;
    void (*change)(machine_state& m);
  };
  const part Z80 = &state_digest_parts::z80, VDP = &state_digest_parts::vdp, BUS = &state_digest_parts::bus;
  const part Z80_RAM = &state_digest_parts::z80_ram, TIMING = &state_digest_parts::timing;
  const flip flips[] = {
      {"z80.tstates", Z80, [](machine_state& m) { m.z80.tstates ^= 1; }},
      {"z80.pc", Z80, [](machine_state& m) { m.z80.pc ^= 1; }},
      {"z80.sp", Z80, [](machine_state& m) { m.z80.sp ^= 1; }},
      {"z80.ix", Z80, [](machine_state& m) { m.z80.ix ^= 1; }},
      {"z80.iy", Z80, [](machine_state& m) { m.z80.iy ^= 1; }},
      {"z80.memptr", Z80, [](machine_state& m) { m.z80.memptr ^= 1; }},
      {"z80.a", Z80, [](machine_state& m) { m.z80.a ^= 1; }},
      {"z80.b", Z80, [](machine_state& m) { m.z80.b ^= 1; }},
      {"z80.c", Z80, [](machine_state& m) { m.z80.c ^= 1; }},
      {"z80.d", Z80, [](machine_state& m) { m.z80.d ^= 1; }},
      {"z80.e", Z80, [](machine_state& m) { m.z80.e ^= 1; }},
      {"z80.h", Z80, [](machine_state& m) { m.z80.h ^= 1; }},
      {"z80.l", Z80, [](machine_state& m) { m.z80.l ^= 1; }},
      {"z80.a_", Z80, [](machine_state& m) { m.z80.a_ ^= 1; }},
      {"z80.b_", Z80, [](machine_state& m) { m.z80.b_ ^= 1; }},
      {"z80.c_", Z80, [](machine_state& m) { m.z80.c_ ^= 1; }},
      {"z80.d_", Z80, [](machine_state& m) { m.z80.d_ ^= 1; }},
      {"z80.e_", Z80, [](machine_state& m) { m.z80.e_ ^= 1; }},
      {"z80.h_", Z80, [](machine_state& m) { m.z80.h_ ^= 1; }},
      {"z80.l_", Z80, [](machine_state& m) { m.z80.l_ ^= 1; }},
      {"z80.f_", Z80, [](machine_state& m) { m.z80.f_ ^= 1; }},
      {"z80.i", Z80, [](machine_state& m) { m.z80.i ^= 1; }},
      {"z80.r", Z80, [](machine_state& m) { m.z80.r ^= 1; }},
      {"z80.flags", Z80, [](machine_state& m) { m.z80.flags ^= Z80_FLAG_C; }},
      {"z80.ei_delay", Z80, [](machine_state& m) { m.z80.ei_delay ^= 1; }},
      {"z80.im", Z80, [](machine_state& m) { m.z80.im ^= 1; }},
      {"z80.int_data", Z80, [](machine_state& m) { m.z80.int_data ^= 1; }},
      {"z80 IFF1", Z80, [](machine_state& m) { m.z80.state ^= Z80_IFF1; }},
      {"z80 IFF2", Z80, [](machine_state& m) { m.z80.state ^= Z80_IFF2; }},
      {"z80 halted", Z80, [](machine_state& m) { m.z80.state ^= Z80_HALTED; }},
      {"z80 interrupt pending", Z80, [](machine_state& m) { m.z80.state ^= Z80_INT_PENDING; }},
      {"z80 NMI pending", Z80, [](machine_state& m) { m.z80.state ^= Z80_NMI_PENDING; }},
      {"vdp.vram", VDP, [](machine_state& m) { m.vdp.vram[0xFFFF] ^= 1; }},
      {"vdp.cram", VDP, [](machine_state& m) { m.vdp.cram[63] ^= 0x100; }},
      {"vdp.vsram", VDP, [](machine_state& m) { m.vdp.vsram[39] ^= 0x100; }},
      {"vdp.regs", VDP, [](machine_state& m) { m.vdp.regs[23] ^= 1; }},
      {"vdp.ctrl_pending", VDP, [](machine_state& m) { m.vdp.ctrl_pending ^= 1; }},
      {"vdp.access_code", VDP, [](machine_state& m) { m.vdp.access_code ^= 1; }},
      {"vdp.access_addr", VDP, [](machine_state& m) { m.vdp.access_addr ^= 0x100; }},
      {"vdp.odd_field", VDP, [](machine_state& m) { m.vdp.odd_field ^= 1; }},
      {"vdp.in_vblank", VDP, [](machine_state& m) { m.vdp.in_vblank ^= 1; }},
      {"vdp.hblank_toggle", VDP, [](machine_state& m) { m.vdp.hblank_toggle ^= 1; }},
      {"vdp.dma_busy", VDP, [](machine_state& m) { m.vdp.dma_busy ^= 1; }},
      {"vdp.sprite_overflow", VDP, [](machine_state& m) { m.vdp.sprite_overflow ^= 1; }},
      {"vdp.sprite_collision", VDP, [](machine_state& m) { m.vdp.sprite_collision ^= 1; }},
      {"vdp.vint_pending", VDP, [](machine_state& m) { m.vdp.vint_pending ^= 1; }},
      {"vdp.hint_counter", VDP, [](machine_state& m) { m.vdp.hint_counter ^= 0x100; }},
      {"vdp.line", VDP, [](machine_state& m) { m.vdp.line ^= 0x100; }},
      {"vdp.fill_pending", VDP, [](machine_state& m) { m.vdp.fill_pending ^= 1; }},
      {"bus.z80_bank", BUS, [](machine_state& m) { m.bus.z80_bank ^= 0x100; }},
      {"bus.reserved", BUS, [](machine_state& m) { m.bus.reserved ^= 1; }},
      {"bus.z80_busreq", BUS, [](machine_state& m) { m.bus.z80_busreq ^= 1; }},
      {"bus.z80_reset_off", BUS, [](machine_state& m) { m.bus.z80_reset_off ^= 1; }},
      {"bus.z80_reset_pending", BUS, [](machine_state& m) { m.bus.z80_reset_pending ^= 1; }},
      {"bus.pad_buttons[0]", BUS, [](machine_state& m) { m.bus.pad_buttons[0] ^= 0x800; }},
      {"bus.pad_buttons[1]", BUS, [](machine_state& m) { m.bus.pad_buttons[1] ^= 0x800; }},
      {"bus.pad_six_button", BUS, [](machine_state& m) { m.bus.pad_six_button[1] ^= 1; }},
      {"bus.pad_th_count", BUS, [](machine_state& m) { m.bus.pad_th_count[1] ^= 1; }},
      {"bus.pad_th_level", BUS, [](machine_state& m) { m.bus.pad_th_level[1] ^= 1; }},
      {"bus.io_data", BUS, [](machine_state& m) { m.bus.io_data[2] ^= 1; }},
      {"bus.io_ctrl", BUS, [](machine_state& m) { m.bus.io_ctrl[2] ^= 1; }},
      {"bus.io_version", BUS, [](machine_state& m) { m.bus.io_version ^= 1; }},
      {"bus.sram_start", BUS, [](machine_state& m) { m.bus.sram_start ^= 0x100; }},
      {"bus.sram_end", BUS, [](machine_state& m) { m.bus.sram_end ^= 0x100; }},
      {"bus.sram_size", BUS, [](machine_state& m) { m.bus.sram_size ^= 0x10000; }},  // above 16 KiB: no bytes
      {"bus.sram_present", BUS, [](machine_state& m) { m.bus.sram_present ^= 1; }},
      {"bus.sram_enabled", BUS, [](machine_state& m) { m.bus.sram_enabled ^= 1; }},
      {"bus.z80_ram", Z80_RAM, [](machine_state& m) { m.bus.z80_ram[0x1FFF] ^= 1; }},
      {"z80_cycle_carry", TIMING, [](machine_state& m) { m.z80_cycle_carry ^= 1; }},
      {"master_clock_total", TIMING, [](machine_state& m) { m.master_clock_total ^= 0x10000; }},
  };
  const part parts[] = {
      &state_digest_parts::cpu, &state_digest_parts::timing, &state_digest_parts::work_ram,   Z80, Z80_RAM, BUS, VDP,
      &state_digest_parts::fm,  &state_digest_parts::psg,    &state_digest_parts::audio_queue};
  state_digest_parts base;
  state_digest(&base);
  // The copy is static to keep the roughly 90 KB record off the stack.
  static machine_state saved;
  for (const flip& f : flips) {
    SCOPED_TRACE(f.field);
    // The record is saved, changed, hashed and restored before checking, so every flip starts from
    // the same state.
    saved = machine;
    f.change(machine);
    state_digest_parts changed;
    state_digest(&changed);
    machine = saved;
    // For each of the ten parts, exactly the named part must differ from the base digest.
    for (part p : parts) EXPECT_EQ(changed.*p != base.*p, p == f.moves);
  }
  state_digest_parts after;
  state_digest(&after);
  // After all restores the parts must equal the base byte for byte, proving the loop left no
  // trace.
  EXPECT_EQ(std::memcmp(&after, &base, sizeof base), 0);
}

TEST_F(MachineState, DigestPartsHaveTheirForms) {
  // The timing part by hand: FNV-1a 64 of five little-endian words.
  auto fnv = [](const std::vector<u32>& words) {
    u64 h = 0xCBF29CE484222325ull;
    for (u32 w : words)
      for (int i = 0; i < 4; ++i) {
        h ^= u8(w >> (8 * i));
        h *= 0x100000001B3ull;
      }
    return h;
  };
  state_digest_parts p;
  const u64 all = state_digest(&p);
  // clock_bias is cut to 32 bits before hashing; the five words go in this order.
  EXPECT_EQ(p.timing, fnv({cycle_clock, u32(clock_bias), glue_vblank_pending(), machine.master_clock_total,
                           machine.z80_cycle_carry}));
  EXPECT_EQ(p.fm, fm_digest());
  EXPECT_EQ(p.psg, psg_digest());
  EXPECT_EQ(p.audio_queue, audio_queue_digest());
  // The combined digest is FNV-1a over the ten parts' eight bytes each, in this order, so
  // reordering the parts changes it.
  u64 h = 0xCBF29CE484222325ull;
  for (u64 v : {p.cpu, p.timing, p.work_ram, p.z80, p.z80_ram, p.bus, p.vdp, p.fm, p.psg, p.audio_queue})
    for (int i = 0; i < 8; ++i) {
      h ^= u8(v >> (8 * i));
      h *= 0x100000001B3ull;
    }
  EXPECT_EQ(all, h);
}

// Both stubs print fixed lines to stderr naming the build option.
TEST_F(MachineState, TraceDumpersReportUnavailable) {
  testing::internal::CaptureStderr();
  snd_trace_unavailable("x");
  snd_z80_dump_unavailable(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SND] trace not compiled in (build with GEN_DEV_TRACE=ON)\n"
            "[SND] z80 dump not compiled in (build with GEN_DEV_TRACE=ON)\n");
}

// ---- Two processes ---------------------------------------------------------

// Runs machine_state_child (GENESIS_STATE_CHILD), a fresh process, and
// returns what it wrote to `out`; empty when it failed.
std::string run_child(const std::string& out) {
  // posix_spawn takes non-const char pointers, so the program path and the output path are held in
  // writable storage.
  char exe[] = GENESIS_STATE_CHILD;
  std::string path = out;
  char* argv[] = {exe, path.data(), nullptr};
  pid_t pid;
  // environ passes this process's environment to the child.
  if (posix_spawn(&pid, exe, nullptr, nullptr, argv, environ) != 0) return "";
  int status = 0;
  waitpid(pid, &status, 0);
  // A failed spawn, a signal, or a non-zero exit status all give an empty result, which then fails
  // the size check.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  std::FILE* f = std::fopen(out.c_str(), "rb");
  if (f == nullptr) return "";
  std::string bytes;
  char buffer[8192];
  size_t k;
  while ((k = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, k);
  std::fclose(f);
  std::remove(out.c_str());
  return bytes;
}

TEST(MachineStateProcesses, TwoProcessesAgree) {
  // The process id in the name keeps concurrent test runs from sharing files.
  const std::string base = "/tmp/frame_state_" + std::to_string(getpid());
  const std::string a = run_child(base + ".a");
  const std::string b = run_child(base + ".b");
  // 17 bytes of digest line (16 hex digits and a newline) followed by the 90600-byte section.
  ASSERT_EQ(a.size(), 17u + 90600u);
  ASSERT_EQ(b.size(), a.size());
  // The digest lines are compared first for a clearer message, then the whole files, section
  // included.
  EXPECT_EQ(a.substr(0, 17), b.substr(0, 17)) << "state digests differ";
  EXPECT_TRUE(a == b) << "rollback sections differ";
}

}  // namespace
