// Rollback digest on the synthetic cartridge: which bytes feed which part,
// the fold into the combined value, part names and single-byte sensitivity.
#include "persist/rb_digest.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>

#include "base/hash.h"
#include "core/glue_save.h"
#include "core/m68k_regs.h"
#include "machine/bus.h"
#include "machine/machine_state.h"
#include "machine/session.h"
#include "tests/persist/rb_fixture.h"

namespace {

using rbtest::digest_now;
using RbDigest = rbtest::Cart;

// Rebuilds the combined value independently of the library: FNV-1a over each part's eight bytes,
// lowest byte first, parts in index order, so a change to either order in the fold makes the
// comparison below fail.
u64 fnv_fold(const u64* parts) {
  u64 h = FNV1A64_OFFSET_BASIS;
  for (int i = 0; i < RB_PART_COUNT; ++i)
    for (int b = 0; b < 8; ++b) h = (h ^ u8(parts[i] >> (8 * b))) * FNV1A64_PRIME;
  return h;
}

// Which parts differ between two digests, as a bit mask.
u32 differing(const rb_digest& a, const rb_digest& b) {
  // Bit i is set when part i differs; for example, a change only in the cpu part gives exactly 1u
  // << RB_PART_CPU.
  u32 mask = 0;
  for (int i = 0; i < RB_PART_COUNT; ++i)
    if (a.part[i] != b.part[i]) mask |= 1u << i;
  return mask;
}

// Saves a blob, locates every section in it, hashes each byte range with XXH64 and checks that
// each digest part equals the hash of the range that should feed it.
TEST_F(RbDigest, PartsComeFromTheirSectionsInIdOrder) {
  const std::vector<u8> blob = rbtest::save_blob();
  const rb_digest d = digest_now();
  u64 off[RB_SECTION_COUNT], len[RB_SECTION_COUNT];
  // rb_blob_walk returns 1 for a well-formed blob and fills each section's offset and length; the
  // ASSERT stops the test before off and len are read if the walk fails.
  ASSERT_EQ(rb_blob_walk(blob.data(), blob.size(), off, len), 1);
  // Every part is XXH64 over a byte range, seeded with the FNV-1a offset basis rather than zero,
  // so an unseeded hash would not match.
  auto section = [&](u32 s, u64 from, u64 n) { return XXH64(blob.data() + off[s] + from, n, FNV1A64_OFFSET_BASIS); };

  u64 want[RB_PART_COUNT];
  // The exec part does not come from the blob; it is glue_digest with the same seed.
  want[RB_PART_EXEC] = glue_digest(FNV1A64_OFFSET_BASIS);
  want[RB_PART_CPU] = section(RB_SEC_CPU, 0, len[RB_SEC_CPU]);
  want[RB_PART_SCHED] = section(RB_SEC_SCHED, 0, len[RB_SEC_SCHED]);
  want[RB_PART_RAM] = section(RB_SEC_RAM, 0, len[RB_SEC_RAM]);
  // The machine section is split three ways: bytes 0 to 65823 feed vdp, the next 24664 (65824 to
  // 90487) feed bus, and the rest feed z80, which is 90600 - 90488 = 112 bytes given the length
  // checked below.
  want[RB_PART_VDP] = section(RB_SEC_MACHINE, 0, 65824);
  want[RB_PART_BUS] = section(RB_SEC_MACHINE, 65824, 24664);
  want[RB_PART_Z80] = section(RB_SEC_MACHINE, 90488, len[RB_SEC_MACHINE] - 90488);
  want[RB_PART_FM] = section(RB_SEC_FM, 0, len[RB_SEC_FM]);
  want[RB_PART_PSG] = section(RB_SEC_PSG, 0, len[RB_SEC_PSG]);
  want[RB_PART_EVQ] = section(RB_SEC_EVQ, 0, len[RB_SEC_EVQ]);
  want[RB_PART_INPUT] = section(RB_SEC_INPUT, 0, len[RB_SEC_INPUT]);
  want[RB_PART_GAME] = XXH64(nullptr, 0, FNV1A64_OFFSET_BASIS);  // no adapter hook: zero bytes
  for (int i = 0; i < RB_PART_COUNT; ++i) EXPECT_EQ(d.part[i], want[i]) << rb_part_name(i);
  // Folding want rather than d.part checks the combined value and the parts together: a wrong fold
  // and a wrong part cannot cancel out.
  EXPECT_EQ(d.combined, fnv_fold(want));
  // Host pointers are stored as zero, so the digest of the machine section
  // does not depend on where memory lies; the section really is the record's.
  EXPECT_EQ(len[RB_SEC_MACHINE], 90600u);
  // The ram section is work RAM copied byte for byte, all 65536 bytes.
  EXPECT_EQ(0, std::memcmp(blob.data() + off[RB_SEC_RAM], work_ram, 65536));
}

TEST_F(RbDigest, RepeatedDigestsAgreeAndOneByteMovesOnlyItsPart) {
  const rb_digest a = digest_now();
  // An all-zero digest would also compare equal to a second all-zero one, so this rules out a
  // digest that was never filled.
  EXPECT_FALSE(rbtest::digest_zero(a));
  EXPECT_TRUE(rbtest::digest_equal(a, digest_now()));

  // One case: a byte to flip and the mask of the parts that flip alone should change.
  struct poke {
    const char* what;
    u8* byte;
    u32 parts;
  };
  // Z80 RAM is expected to move the bus part, not z80, because it lies within the bus range of the
  // machine section.
  const poke cases[] = {
      {"work RAM", &work_ram[0x1234], 1u << RB_PART_RAM},
      {"VRAM", &machine.vdp.vram[0x100], 1u << RB_PART_VDP},
      {"Z80 RAM", &machine.bus.z80_ram[0x10], 1u << RB_PART_BUS},
      {"register D3", reinterpret_cast<u8*>(&m68k_regs.d[3]), 1u << RB_PART_CPU},
      {"latched input", reinterpret_cast<u8*>(&session_latched_input()->pad[0]), 1u << RB_PART_INPUT},
  };
  // Each byte is flipped back before the checks run, so a failed case leaves the state unchanged
  // for the cases after it.
  for (const poke& p : cases) {
    *p.byte ^= 0x5A;
    const rb_digest b = digest_now();
    *p.byte ^= 0x5A;
    // The mask must match exactly, so a byte that leaks into a second part fails the case.
    EXPECT_EQ(differing(a, b), p.parts) << p.what;
    EXPECT_NE(a.combined, b.combined) << p.what;
  }
  // XOR with 0x5A twice restores every byte, so the digest must again equal the first one.
  EXPECT_TRUE(rbtest::digest_equal(a, digest_now()));
}

TEST_F(RbDigest, TheGameMovingOnChangesTheDigest) {
  const rb_digest a = digest_now();
  cart::run_ticks(1);
  const rb_digest b = digest_now();
  EXPECT_NE(a.combined, b.combined);
  EXPECT_NE(a.part[RB_PART_RAM], b.part[RB_PART_RAM]);
  // The input record carries the tick count in its last four bytes, so one tick moves this part
  // even when no pad changes.
  EXPECT_NE(a.part[RB_PART_INPUT], b.part[RB_PART_INPUT]);  // the tick count
}

TEST(RbDigestNames, PartNamesAndDifferenceLists) {
  const char* names[] = {"exec", "cpu", "sched", "ram", "vdp", "bus", "z80", "fm", "psg", "evq", "input", "game"};
  for (int i = 0; i < RB_PART_COUNT; ++i) EXPECT_STREQ(rb_part_name(i), names[i]);
  // Indices outside 0 to 11 on either side give "?".
  EXPECT_STREQ(rb_part_name(12), "?");
  EXPECT_STREQ(rb_part_name(-1), "?");
  EXPECT_STREQ(rb_digest_impl_name(), "XXH64-v0.8.3");

  // Both digests start zeroed, so exactly the three parts set below differ.
  rb_digest a{}, b{};
  b.part[RB_PART_CPU] = 1;
  b.part[RB_PART_Z80] = 1;
  b.part[RB_PART_GAME] = 1;
  char out[256];
  // Differing parts are named in index order and joined by commas.
  rb_digest_diff_names(&a, &b, out, sizeof out);
  EXPECT_STREQ(out, "cpu,z80,game");
  char small[6];
  // A 6-byte buffer holds five characters and the terminator, so the list is cut to "cpu,z".
  rb_digest_diff_names(&a, &b, small, sizeof small);
  EXPECT_STREQ(small, "cpu,z");
  // Identical digests give an empty string, not an unchanged buffer.
  rb_digest_diff_names(&a, &a, out, sizeof out);
  EXPECT_STREQ(out, "");
}

// Checks each section's contract: a null, zero-size save returns the record size; a save into too
// small a buffer returns 0 and writes nothing; a load accepts only non-null data of exactly the
// record's length.
TEST(RbDigestSections, SizesAndExactLengths) {
  struct sec {
    const char* name;
    rb_save_fn save;
    rb_load_fn load;
    u64 size;
  };
  const sec cases[] = {{"cpu", rb_cpu_save, rb_cpu_load, 76},
                       {"ram", rb_ram_save, rb_ram_load, 65536},
                       {"input", rb_input_save, rb_input_load, 24}};
  for (const sec& s : cases) {
    EXPECT_EQ(s.save(nullptr, 0), s.size) << s.name;
    // One spare byte, and a 0xEE fill that shows whether a refused save wrote anything.
    std::vector<u8> buf(s.size + 1, 0xEE);
    EXPECT_EQ(s.save(buf.data(), s.size - 1), 0u) << s.name;
    EXPECT_EQ(buf[0], 0xEE) << s.name;
    ASSERT_EQ(s.save(buf.data(), buf.size()), s.size) << s.name;
    EXPECT_EQ(s.load(buf.data(), s.size - 1), 0) << s.name;
    // A longer buffer is refused too, because the length must be exact and not merely enough.
    EXPECT_EQ(s.load(buf.data(), s.size + 1), 0) << s.name;
    EXPECT_EQ(s.load(nullptr, s.size), 0) << s.name;
    EXPECT_EQ(s.load(buf.data(), s.size), 1) << s.name;
  }
}

TEST(RbDigestSections, CpuAndInputFieldsTravelLittleEndian) {
  // m68k_regs is global and shared with other tests, so it is restored at the end.
  const m68k_reg_file saved = m68k_regs;
  m68k_regs.d[0] = 0x11223344;
  m68k_regs.a[7] = 0x00FFFE00;
  m68k_regs.sr = 0x2704;
  m68k_regs.pc = 0x00054EB4;
  m68k_regs.usp = 0xCAFEBABE;
  u8 cpu[76];
  ASSERT_EQ(rb_cpu_save(cpu, sizeof cpu), 76u);
  // D0 = 0x11223344 lies in bytes 0 to 3 with its low byte first: 0x44 then, at byte 3, 0x11.
  EXPECT_EQ(cpu[0], 0x44);
  EXPECT_EQ(cpu[3], 0x11);
  // A7 sits at 60 to 63 (32 + 7 * 4) and SR at 64 to 65; PC starts at 68 and USP ends at byte 75,
  // the last of the 76.
  EXPECT_EQ(cpu[60], 0x00);
  EXPECT_EQ(cpu[61], 0xFE);
  EXPECT_EQ(cpu[64], 0x04);
  EXPECT_EQ(cpu[65], 0x27);
  EXPECT_EQ(cpu[68], 0xB4);
  EXPECT_EQ(cpu[75], 0xCA);
  // The registers are zeroed so that the values read back can only come from the load.
  std::memset(&m68k_regs, 0, sizeof m68k_regs);
  ASSERT_EQ(rb_cpu_load(cpu, sizeof cpu), 1);
  EXPECT_EQ(m68k_regs.d[0], 0x11223344u);
  EXPECT_EQ(m68k_regs.usp, 0xCAFEBABEu);
  EXPECT_EQ(m68k_regs.sr, 0x2704);
  m68k_regs = saved;

  // The latched input and the tick count are session globals, so both are saved here and put back
  // at the end.
  const frame_input was = *session_latched_input();
  const u32 ticks_was = session_tick_count();
  frame_input in{};
  in.pad[1] = 0x0180;
  in.six_button[1] = 1;
  in.connected = 0x21;
  session_set_latched_input(&in);
  session_set_tick_count(0x01020304);
  u8 rec[24];
  ASSERT_EQ(rb_input_save(rec, sizeof rec), 24u);
  // pad[1] = 0x0180 is stored at bytes 2 and 3, six_button[1] at byte 13, connected at byte 16,
  // and the tick count 0x01020304 at bytes 20 to 23, all low byte first.
  const u8 want[24] = {0, 0, 0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x21, 0, 0, 0, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(rec, want, 24), 0);
  session_set_latched_input(&was);
  // Different input and tick values are set before the load, so the checks below prove that the
  // load wrote them.
  session_set_tick_count(7);
  ASSERT_EQ(rb_input_load(rec, sizeof rec), 1);
  EXPECT_EQ(session_latched_input()->pad[1], 0x0180);
  EXPECT_EQ(session_latched_input()->connected, 0x21u);
  EXPECT_EQ(session_tick_count(), 0x01020304u);
  session_set_latched_input(&was);
  session_set_tick_count(ticks_was);
}

}  // namespace
