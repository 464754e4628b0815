// Rollback self-test on the synthetic cartridge: a clean pass that leaves the
// machine as it was, and planted faults (a section the load leaves live, a
// section that writes state another section owns).
#include "persist/rb_selftest.h"

#include <gtest/gtest.h>

#include <string>

#include "core/m68k_regs.h"
#include "sound/audio_queue.h"
#include "tests/persist/rb_fixture.h"

namespace {

using RbSelftest = rbtest::Cart;

// The key ends in a space, so a name cannot match a longer section name that starts with it.
// Returns the line without its newline, or "" when it is absent.
std::string line_of(const std::string& out, const std::string& name) {
  const std::string key = "[rb_selftest] " + name + " ";
  const size_t at = out.find(key);
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

TEST_F(RbSelftest, PassesOnTheRunningMachineAndLeavesItAsItWas) {
  // A pending chip write makes the evq section non-empty (len=12), so its flip is exercised.
  audio_queue_push(300, 4, 0x90);  // one pending chip write, so evq is tested too
  const rb_digest before = rbtest::digest_now();
  testing::internal::CaptureStderr();
  EXPECT_EQ(rb_selftest(), 0);
  const std::string out = testing::internal::GetCapturedStderr();
  // The self-test restores everything it changes, so the digest matches the one taken before it.
  EXPECT_TRUE(rbtest::digest_equal(rbtest::digest_now(), before));

  EXPECT_TRUE(has(line_of(out, "exec"), "skipped (no mutable byte: host addresses or empty)")) << out;
  // The exact line also fixes the column padding of the report.
  EXPECT_EQ(line_of(out, "game"), "[rb_selftest] game     len=0       skipped (empty)");
  // RAM is flipped at its middle byte, 65536 / 2 = 32768.
  EXPECT_EQ(line_of(out, "ram"),
            "[rb_selftest] ram      len=65536   flip@32768  load=1 changed=1 leaked=0 restored=1 OK");
  EXPECT_EQ(line_of(out, "machine"),
            "[rb_selftest] machine  len=90600   flip@256    load=1 changed=1 leaked=0 restored=1 OK");
  for (const char* name : {"cpu", "sched", "fm", "psg", "evq", "input"})
    EXPECT_TRUE(has(line_of(out, name), "load=1 changed=1 leaked=0 restored=1 OK")) << name << "\n" << out;
  EXPECT_TRUE(has(line_of(out, "psg"), "flip@0 ")) << out;
  EXPECT_TRUE(has(line_of(out, "evq"), "len=12      flip@4 ")) << out;
  EXPECT_TRUE(has(out, "[rb_selftest] PASS (0 failure(s))\n")) << out;

  // The machine goes on running normally afterwards.
  cart::run_ticks(2);
}

TEST_F(RbSelftest, SectionLeftLiveByTheNegativeControlFails) {
  rb_state_set_negative_control("ram");
  testing::internal::CaptureStderr();
  // Exactly one failure: only ram misbehaves.
  EXPECT_EQ(rb_selftest(), 1);
  const std::string out = testing::internal::GetCapturedStderr();
  // With ram left live, the load is accepted but the flipped byte never reaches the machine, so
  // changed=0.
  EXPECT_TRUE(has(line_of(out, "ram"), "load=1 changed=0 leaked=0 restored=1 FAIL")) << out;
  EXPECT_TRUE(has(line_of(out, "cpu"), " OK")) << out;
  EXPECT_TRUE(has(out, "[rb_selftest] FAIL (1 failure(s))\n")) << out;
}

// A game section that also stores D7, which the cpu section owns.
u32 game_save_d7(u8* buffer, u32 capacity) {
  // A null buffer is a size query: four bytes.
  if (buffer == nullptr) return 4;
  if (capacity < 4) return 0;
  for (int i = 0; i < 4; ++i) buffer[i] = u8(m68k_regs.d[7] >> (8 * i));
  return 4;
}

i32 game_load_d7(const u8* data, u32 length) {
  if (length != 4) return 0;
  // Reads D7 back low byte first, overwriting a register that the cpu section also stores, so
  // flipping a game byte shows up in cpu too (leaked=1).
  m68k_regs.d[7] = u32(data[0]) | u32(data[1]) << 8 | u32(data[2]) << 16 | u32(data[3]) << 24;
  return 1;
}

TEST_F(RbSelftest, SectionWhoseBytesReachAnotherPartLeaks) {
  game_spec_record spec = cart::spec;
  spec.rb_game_save = game_save_d7;
  spec.rb_game_load = game_load_d7;
  adapter_use(&spec, &cart::profile);
  testing::internal::CaptureStderr();
  const int failures = rb_selftest();
  const std::string out = testing::internal::GetCapturedStderr();
  // The original spec is put back before the checks, so a failed check cannot leave the D7 hooks
  // installed.
  adapter_use(&cart::spec, &cart::profile);
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(line_of(out, "game"),
            "[rb_selftest] game     len=4       flip@2      load=1 changed=1 leaked=1 restored=1 FAIL");
}

// -1 means the section gets no flip. For cpu, ram, game and input the offset is half the length
// rounded down (76 to 38, 5 to 2), while evq, fm, psg and machine have their own offsets or
// minimum lengths (evq 8 gets none, 12 gets 4).
TEST(RbSelftestFlip, OffsetsPerSection) {
  struct row {
    u32 section;
    u64 length;
    i64 flip;
  };
  const row rows[] = {
      // clang-format off
      {RB_SEC_EXEC, 4000, -1}, {RB_SEC_EVQ, 8, -1},  {RB_SEC_EVQ, 12, 4},     {RB_SEC_FM, 16, -1},
      {RB_SEC_FM, 900, 9},     {RB_SEC_PSG, 56, 0},  {RB_SEC_MACHINE, 90600, 256},
      {RB_SEC_CPU, 76, 38},    {RB_SEC_RAM, 65536, 32768}, {RB_SEC_GAME, 5, 2}, {RB_SEC_INPUT, 24, 12},
      // clang-format on
  };
  for (const row& r : rows) EXPECT_EQ(rb_selftest_flip_offset(r.section, r.length), r.flip) << r.section;
}

}  // namespace
