// Dispatch misses and the floor, on the real bus, dispatch, function table
// and game adapter (ROM limit $200000, floor on by default).
#include "core/glue_miss.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "core/dispatch.h"
#include "core/glue_peek.h"
#include "core/glue_state.h"
#include "core/glue_state_internal.h"
#include "core/m68k_regs.h"
#include "diag/evidence.h"
#include "game/adapter.h"
#include "machine/bus.h"
#include "tests/support/test_adapter.h"
#include "tests/support/test_core.h"

// The scheduler's stack check, when the scheduler is not linked in.
[[gnu::weak]] void glue_check_stack(const char*, const void*) {}

namespace {

constexpr u32 STACK = 0xFFFF00;

void put(u32 address, std::initializer_list<u16> words) {
  for (u16 w : words) {
    if (address < 0x400000) {
      rom_image[address] = static_cast<u8>(w >> 8);
      rom_image[address + 1] = static_cast<u8>(w);
    } else {
      glue_poke16(address, w);
    }
    address += 2;
  }
}

bool ends_with(const char* text, const char* tail) {
  const size_t n = std::strlen(text), m = std::strlen(tail);
  return n >= m && std::strcmp(text + n - m, tail) == 0;
}

bool contains(const u32* list, u32 count, u32 a) {
  for (u32 i = 0; i < count; i++) {
    if (list[i] == a) return true;
  }
  return false;
}

class GlueMiss : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter_use(&game_spec, &game_profile);
    glue_miss_install();
    test_core_reset(0, 0x2700);
    in_slice = 0;
    glue_internal.in_floor = 0;
    floor_enabled = -1;
    logged_miss_count = 0;
    unique_miss_count = 0;
    floor_blacklist_count = 0;
    unsetenv("GENESIS_FLOOR");
  }
  void TearDown() override { unsetenv("GENESIS_FLOOR"); }

  // The translated caller's JSR: the return address on top of the stack.
  void push_return(u32 ret) {
    m68k_regs.a[7] = STACK - 4;
    glue_poke32(STACK - 4, ret);
  }

  std::string miss(u32 a) {
    ::testing::internal::CaptureStderr();
    glue_dispatch_miss(a);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(GlueMiss, FloorSwitchReadsTheFirstLetter) {
  struct row {
    const char* value;  // null: unset
    i32 on;
    const char* line;
  };
  const row rows[] = {
      {nullptr, 1, "[FLOOR] ENABLED by game spec default\n"},
      {"0", 0, "[FLOOR] DISABLED via GENESIS_FLOOR=0\n"},
      {"no", 0, "[FLOOR] DISABLED via GENESIS_FLOOR=no\n"},
      {"false", 0, "[FLOOR] DISABLED via GENESIS_FLOOR=false\n"},
      {"", 0, "[FLOOR] DISABLED via GENESIS_FLOOR=\n"},
      {"1", 1, "[FLOOR] ENABLED via GENESIS_FLOOR=1\n"},
      {"on", 1, "[FLOOR] ENABLED via GENESIS_FLOOR=on\n"},
      {"yes", 1, "[FLOOR] ENABLED via GENESIS_FLOOR=yes\n"},
      {"off", 1, "[FLOOR] ENABLED via GENESIS_FLOOR=off\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.value ? r.value : "(unset)");
    floor_enabled = -1;
    if (r.value) {
      setenv("GENESIS_FLOOR", r.value, 1);
    } else {
      unsetenv("GENESIS_FLOOR");
    }
    // $A00000 is neither ROM nor work RAM: no capsule, no report.
    EXPECT_EQ(miss(0xA00000), r.line);
    EXPECT_EQ(floor_enabled, r.on);
    EXPECT_EQ(miss(0xA00000), "");  // settled once
  }
  // Without the variable, an adapter whose default is off prints nothing.
  adapter_use(&test_game_spec, &test_game_profile);
  unsetenv("GENESIS_FLOOR");
  floor_enabled = -1;
  EXPECT_EQ(miss(0xA00000), "");
  EXPECT_EQ(floor_enabled, 0);
}

TEST_F(GlueMiss, AcceptedCapsuleKeepsItsEffectsAndRecordsCoverage) {
  // $010000: MOVEQ #7,D0 ; JSR $010010 ; RTS     $010010: ADDQ.L #1,D0 ; RTS
  put(0x010000, {0x7007, 0x4EB9, 0x0001, 0x0010, 0x4E75});
  put(0x010010, {0x5280, 0x4E75});
  push_return(0x012344);
  const u32 before = miss_calls;
  EXPECT_EQ(miss(0x010000), "[FLOOR] ENABLED by game spec default\n");
  EXPECT_EQ(miss_calls, before + 1);
  EXPECT_EQ(last_miss_addr, 0x010000u);
  EXPECT_EQ(m68k_regs.d[0], 8u);
  EXPECT_EQ(m68k_regs.a[7], STACK - 4);  // the caller pops its return address
  EXPECT_EQ(evidence_contains(EVIDENCE_FLOOR_COVERAGE, 0x010000), 1);
  ASSERT_EQ(evidence_contains(EVIDENCE_FLOOR_COVERAGE, 0x010010), 1);
  EXPECT_NE(std::strstr(evidence_note(EVIDENCE_FLOOR_COVERAGE, 0x010010), "floor_entry $010000"), nullptr);
  EXPECT_EQ(evidence_contains(EVIDENCE_DISPATCH_MISSES, 0x010000), 0);
  EXPECT_FALSE(contains(floor_blacklist, floor_blacklist_count, 0x010000));
}

TEST_F(GlueMiss, CapsuleEndingInRtrIsAccepted) {
  // $010100: MOVE.W SR,-(A7) ; MOVEQ #1,D1 ; RTR
  put(0x010100, {0x40E7, 0x7201, 0x4E77});
  push_return(0x012346);
  EXPECT_EQ(miss(0x010100), "[FLOOR] ENABLED by game spec default\n");
  EXPECT_EQ(m68k_regs.d[1], 1u);
  EXPECT_EQ(m68k_regs.a[7], STACK - 4);
  EXPECT_EQ(evidence_contains(EVIDENCE_FLOOR_COVERAGE, 0x010100), 1);
}

TEST_F(GlueMiss, CapsulePoppingItsOwnReturnIsUnsafe) {
  setenv("GENESIS_FLOOR", "1", 1);
  // $010200: MOVEQ #9,D0 ; ADDQ.L #4,A7 ; RTS
  put(0x010200, {0x7009, 0x588F, 0x4E75});
  push_return(0x012348);
  glue_poke32(STACK, 0x01234C);  // what the routine returns to instead
  m68k_regs.d[0] = 0x55;
  const std::string err = miss(0x010200);
  EXPECT_NE(err.find("[FLOOR][UNSAFE] miss $010200 (ran $010200): capsule exit_pc != native loose-A7 return "
                     "\xE2\x80\x94 exit_pc=$01234C expected_ret=$012348 A7=$FFFF00 frame="),
            std::string::npos)
      << err;
  EXPECT_EQ(m68k_regs.d[0], 0x55u);  // registers restored
  EXPECT_EQ(m68k_regs.a[7], STACK - 4);
  EXPECT_TRUE(contains(floor_blacklist, floor_blacklist_count, 0x010200));
  ASSERT_EQ(evidence_contains(EVIDENCE_FLOOR_UNSAFE, 0x010200), 1);
  EXPECT_NE(std::strstr(evidence_note(EVIDENCE_FLOOR_UNSAFE, 0x010200),
                        "run_at $010200 exit_pc $01234C expected_ret $012348 A7 $FFFF00 D0 $00000009"),
            nullptr);
  // Then it is reported as a miss; the next miss there skips the capsule.
  EXPECT_NE(err.find("miss: $010200"), std::string::npos) << err;
  m68k_regs.d[0] = 0x66;
  EXPECT_EQ(miss(0x010200), "");
  EXPECT_EQ(m68k_regs.d[0], 0x66u);
}

TEST_F(GlueMiss, DeclinedRamCapsuleIsBlacklistedAndNotReported) {
  setenv("GENESIS_FLOOR", "y", 1);
  put(0xFF2000, {0x7001, 0x4AFC});  // MOVEQ #1,D0 ; ILLEGAL
  push_return(0x012350);
  m68k_regs.d[0] = 0x77;
  const std::string err = miss(0xFF2000);
  EXPECT_EQ(err,
            "[FLOOR] ENABLED via GENESIS_FLOOR=y\n"
            "[FLOOR] declined miss $FF2000 (ran $FF2000, status 1, opcode $4AFC at $FF2002) \xE2\x80\x94 target not "
            "runnable code; blacklisted\n");
  EXPECT_EQ(m68k_regs.d[0], 0x77u);
  EXPECT_TRUE(contains(floor_blacklist, floor_blacklist_count, 0xFF2000));
  EXPECT_EQ(evidence_contains(EVIDENCE_DISPATCH_MISSES, 0xFF2000), 0);
  EXPECT_EQ(miss(0xFF2000), "");  // blacklisted: no second run
  EXPECT_EQ(m68k_regs.d[0], 0x77u);
}

TEST_F(GlueMiss, RamTrampolineRunsItsTarget) {
  setenv("GENESIS_FLOOR", "1", 1);
  put(0xFF3000, {0x4EF9, 0x0001, 0x0300});  // JMP $010300
  put(0x010300, {0x7403, 0x4E75});          // MOVEQ #3,D2 ; RTS
  push_return(0x012352);
  EXPECT_EQ(miss(0xFF3000), "[FLOOR] ENABLED via GENESIS_FLOOR=1\n");
  EXPECT_EQ(m68k_regs.d[2], 3u);
  EXPECT_EQ(evidence_contains(EVIDENCE_FLOOR_COVERAGE, 0xFF3000), 0);  // work RAM is not recorded
}

TEST_F(GlueMiss, InteriorLabelAndPlainMisses) {
  setenv("GENESIS_FLOOR", "0", 1);
  push_return(0x012354);
  const u16 saved = static_cast<u16>((rom_image[0x04FA50] << 8) | rom_image[0x04FA51]);
  put(0x04FA50, {0x4E71});
  std::string err = miss(0x04FA50);
  EXPECT_NE(err.find("[dispatch] interior-label miss: $04FA50 inside func $04FA40 at frame "), std::string::npos)
      << err;
  EXPECT_NE(err.find(" \xE2\x80\x94 likely JMP-table into uniform instruction sequence (e.g. Duff's device). "
                     "Recompiler should emit an in-function switch, not call_by_address.\n"),
            std::string::npos);
  ASSERT_EQ(evidence_contains(EVIDENCE_INTERIOR_LABEL_MISSES, 0x04FA50), 1);
  EXPECT_NE(std::strstr(evidence_note(EVIDENCE_INTERIOR_LABEL_MISSES, 0x04FA50), "in_func $04FA40"), nullptr);
  EXPECT_EQ(miss(0x04FA50), "");  // reported once

  // A branch stub at the address makes it a plain miss, which still names
  // the function it lies in.
  logged_miss_count = 0;
  put(0x04FA50, {0x6000});
  err = miss(0x04FA50);
  EXPECT_EQ(err.rfind("dispatch miss: $04FA50 (frame ", 0), 0u) << err;
  ASSERT_EQ(evidence_contains(EVIDENCE_DISPATCH_MISSES, 0x04FA50), 1);
  EXPECT_TRUE(ends_with(evidence_note(EVIDENCE_DISPATCH_MISSES, 0x04FA50), " sp_ret $012354 in_func $04FA40"));
  put(0x04FA50, {saved});

  // Below the first row.
  err = miss(0x000002);
  EXPECT_EQ(err.rfind("dispatch miss: $000002 (frame ", 0), 0u) << err;
  // Outside ROM: nothing.
  EXPECT_EQ(miss(0x300000), "");
  EXPECT_EQ(miss(0xFF4000), "");
}

TEST_F(GlueMiss, MissesPastAFunctionsExtentAreNewCode) {
  setenv("GENESIS_FLOOR", "0", 1);
  push_return(0x012358);
  // Every word of these addresses reads $4E71 (not a branch stub), so only
  // the extents decide. $100100 lies 64 KiB above $0F00E4, the last function
  // of the game's code blocks; $0F00E4 + its size is the first byte after
  // it; $04FA41 is odd inside an even function, so no instruction starts
  // there; $0F00E6 is inside.
  const u32 end_e4 = 0x0F00E4 + func_table_size[126];
  const struct {
    u32 address;
    bool interior;
  } cases[] = {{0x100100, false}, {end_e4, false}, {0x04FA41, false}, {0x0F00E6, true}};
  for (const auto& c : cases) {
    char line[64];
    std::snprintf(line, sizeof line, "$%06X", c.address);
    SCOPED_TRACE(line);
    put(c.address & ~1u, {0x4E71});
    const std::string err = miss(c.address);
    if (c.interior) {
      std::snprintf(line, sizeof line, "[dispatch] interior-label miss: $%06X inside func $0F00E4 ", c.address);
      EXPECT_NE(err.find(line), std::string::npos) << err;
      EXPECT_EQ(evidence_contains(EVIDENCE_INTERIOR_LABEL_MISSES, c.address), 1);
      EXPECT_EQ(evidence_contains(EVIDENCE_DISPATCH_MISSES, c.address), 0);
    } else {
      std::snprintf(line, sizeof line, "dispatch miss: $%06X (frame ", c.address);
      EXPECT_NE(err.find(line), std::string::npos) << err;
      EXPECT_EQ(err.find("interior-label"), std::string::npos) << err;
      EXPECT_EQ(evidence_contains(EVIDENCE_INTERIOR_LABEL_MISSES, c.address), 0);
      ASSERT_EQ(evidence_contains(EVIDENCE_DISPATCH_MISSES, c.address), 1);
      EXPECT_TRUE(ends_with(evidence_note(EVIDENCE_DISPATCH_MISSES, c.address), " sp_ret $012358"));
    }
    put(c.address & ~1u, {0x0000});
  }
}

TEST_F(GlueMiss, FullMissListPrintsAgainEveryTime) {
  setenv("GENESIS_FLOOR", "0", 1);
  push_return(0x012356);
  // Addresses above the last function's code: plain misses.
  ::testing::internal::CaptureStderr();
  for (u32 i = 0; i < 64; i++) glue_dispatch_miss(0x100000 + 2 * i);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged_miss_count, 64u);
  EXPECT_EQ(glue_unique_miss_count(), 64u);
  const u32 a65 = 0x100000 + 2 * 64;
  EXPECT_NE(miss(a65).find("dispatch miss: $100080"), std::string::npos);
  EXPECT_NE(miss(a65).find("dispatch miss: $100080"), std::string::npos);
  EXPECT_EQ(miss(0x100000), "");  // listed ones stay quiet
  EXPECT_EQ(glue_miss_count(), miss_calls);
  EXPECT_EQ(glue_interp_call_count(), 0u);
}

TEST_F(GlueMiss, DispatchRunsWorkRamCodeThroughTheInterpreter) {
  put(0xFF1000, {0x7605, 0x4E75});  // MOVEQ #5,D3 ; RTS
  push_return(0x012358);
  call_by_address(0xFF1000);
  EXPECT_EQ(m68k_regs.d[3], 5u);
  EXPECT_EQ(m68k_regs.a[7], STACK - 4);

  u32 halt_pc = 0;
  u16 halt_op = 0;
  put(0xFF1100, {0x4E72, 0x2700});  // STOP #$2700
  EXPECT_EQ(glue_interp_run_ram_code(0xFF1100, &halt_pc, &halt_op), 1);
  EXPECT_EQ(halt_pc, 0xFF1100u);
  EXPECT_EQ(halt_op, 0x4E72);
}

}  // namespace
