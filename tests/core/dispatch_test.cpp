#include "core/dispatch.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/glue_state.h"
#include "core/m68k_regs.h"
#include "game/adapter.h"
#include "game/funcs.h"
#include "machine/bus.h"
#include "machine/machine_state.h"
#include "tests/support/test_adapter.h"
#include "tests/support/test_core.h"

namespace {

// Test targets reached through the adapter's miss hook: address -> routine.
struct test_target {
  u32 address;
  void (*fn)();
};
test_target targets[8];
u32 target_count = 0;
u32 run_log[16];
u32 run_log_count = 0;

void log_run(u32 a) {
  if (run_log_count < 16) run_log[run_log_count] = a;
  run_log_count += 1;
}

i32 test_miss_hook(u32 address) {
  for (u32 i = 0; i < target_count; ++i) {
    if (targets[i].address == address) {
      targets[i].fn();
      return 1;
    }
  }
  return 0;
}

void add_target(u32 address, void (*fn)()) { targets[target_count++] = {address, fn}; }

game_spec_record spec_with_hook() {
  game_spec_record s = test_game_spec;
  s.dispatch_miss = test_miss_hook;
  return s;
}
game_spec_record hooked_spec;

struct Dispatch : ::testing::Test {
  void SetUp() override {
    bus_init(&machine.bus, &machine.vdp);
    test_core_reset(0x00FFFF00, 0x2700);
    hooked_spec = spec_with_hook();
    adapter_use(&hooked_spec, &test_game_profile);
    target_count = 0;
    run_log_count = 0;
    dispatch_minimal_last = 0;
    glue_ram_code_runner = nullptr;
    last_unrunnable_ram = 0;
    in_slice = 0;
  }
  void TearDown() override { adapter_use(&game_spec, &game_profile); }
};

void put_word(u32 a, u16 w) {
  work_ram[a & 0xFFFF] = static_cast<u8>(w >> 8);
  work_ram[(a + 1) & 0xFFFF] = static_cast<u8>(w);
}

TEST_F(Dispatch, TableIsStrictlyAscendingWithKnownRows) {
  ASSERT_EQ(func_table_count(), 128u);
  for (u32 i = 1; i < 128; ++i) EXPECT_LT(func_table[i - 1].address, func_table[i].address) << "row " << i;
  EXPECT_EQ(func_table_address(0), 0x000003u);
  EXPECT_EQ(func_table_address(37), 0x04D20Fu);
  EXPECT_EQ(func_table_address(65), 0x051374u);
  EXPECT_EQ(func_table_address(66), 0x052FAEu);
  EXPECT_EQ(func_table_address(123), 0x0CDAF4u);
  EXPECT_EQ(func_table_address(127), 0x17B83Eu);
  EXPECT_EQ(func_table_address(128), 0u);
  EXPECT_EQ(func_table_address(-1), 0u);
  EXPECT_EQ(func_table[2].fn, func_00020a);
  EXPECT_EQ(func_table[3].fn, func_00020a);
  EXPECT_EQ(func_table[37].fn, func_04d20f);
  EXPECT_EQ(func_table[123].fn, func_04d20f);
}

TEST_F(Dispatch, RowHitRunsItsFunctionOnce) {
  u64 insns = insn_count;
  u32 clock = cycle_clock;
  call_by_address(0x000F24);  // MOVE.W #0,$A11100; RTS
  EXPECT_EQ(insn_count - insns, 2u);
  EXPECT_EQ(cycle_clock - clock, 36u);
  EXPECT_EQ(dispatch_minimal_misses, 0u);
  EXPECT_EQ(dispatch_frame_head, nullptr);
}

TEST_F(Dispatch, SharedRowAndUpperBitsOfTheAddress) {
  u64 insns = insn_count;
  call_by_address(0xFF00020C);  // masked to $00020C, row 3: func_00020a (RTE)
  EXPECT_EQ(insn_count - insns, 1u);
  EXPECT_EQ(unwind_count_main, 1);
  EXPECT_EQ(m68k_regs.a[7], 0x00FFFF06u);
}

TEST_F(Dispatch, OddRowsAreFoundByTheirExactAddress) {
  u64 insns = insn_count;
  u32 clock = cycle_clock;
  call_by_address(0x04D20F);  // the empty function
  EXPECT_EQ(insn_count, insns);
  EXPECT_EQ(cycle_clock, clock);
  EXPECT_EQ(dispatch_minimal_misses, 0u);
  // A row without a translation yet (if any is left) is a miss.
  for (u32 i = 0; i < func_table_count(); ++i) {
    if (func_table[i].fn != nullptr) continue;
    call_by_address(func_table[i].address);
    EXPECT_EQ(dispatch_minimal_misses, 1u);
    EXPECT_EQ(dispatch_minimal_last, func_table[i].address);
    EXPECT_EQ(insn_count, insns);
    break;
  }
}

TEST_F(Dispatch, OddRowWithLineFOpcodeAborts) {
  EXPECT_DEATH(call_by_address(0x000003), "\\[ILLEGAL\\] m68k trap vec=11 pc=000003 opcode=FE00");
}

TEST_F(Dispatch, MissesBetweenAndAboveRowsGoToTheMissHandling) {
  call_by_address(0x000F12);
  EXPECT_EQ(dispatch_minimal_last, 0x000F12u);
  call_by_address(0x17B840);
  EXPECT_EQ(dispatch_minimal_last, 0x17B840u);
  call_by_address(0x000002);
  EXPECT_EQ(dispatch_minimal_last, 0x000002u);
  EXPECT_EQ(dispatch_minimal_misses, 3u);
}

void stub_fn() {}
void stub_other() {}

TEST(FuncExtent, AnAddressIsInsideOnlyStrictlyWithinItsRowsCode) {
  // A small table with the shapes of the game's: an odd entry, a row that
  // shares its function with the next one, an empty function, a row without
  // a translation, and a last function far below the top of ROM.
  const func_table_row rows[] = {
      // clang-format off
      {0x000003, stub_fn},    // 0: odd entry, 6 bytes
      {0x000100, stub_fn},    // 1: 8 bytes, the same code again at row 2
      {0x000104, stub_fn},    // 2
      {0x000200, stub_other}, // 3: 20 bytes
      {0x001001, stub_fn},    // 4: the empty function
      {0x002000, nullptr},    // 5: no translation yet
      {0x0F00E4, stub_other}, // 6: 10 bytes
      // clang-format on
  };
  const u32 sizes[] = {6, 8, 4, 20, 0, 16, 10};
  const u32 count = sizeof rows / sizeof rows[0];
  const struct {
    u32 address;
    i32 row;
  } cases[] = {
      // clang-format off
      {0x000000, -1}, {0x000002, -1},  // below the first row
      {0x000003, -1},                  // an entry is not inside its function
      {0x000005, 0},  {0x000007, 0},   // the odd function's instruction starts
      {0x000004, -1}, {0x000008, -1},  // other parity; past its 6 bytes
      {0x000009, -1},
      {0x000102, 1},  {0x000101, -1},  // even function, odd address
      {0x000104, -1},                  // the next row's own entry
      {0x000106, 2},                   // the later of two overlapping rows
      {0x000108, -1},                  // row 2 ends there
      {0x000212, 3},  {0x000214, -1},  // last word inside, then entry + size
      {0x000FFE, -1},
      {0x001001, -1}, {0x001003, -1},  // the empty function covers nothing
      {0x002004, -1},                  // untranslated: nothing to be inside
      {0x0F00EC, 6},  {0x0F00EE, -1},
      {0x100100, -1},                  // far above the last function
      // clang-format on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(func_extent_row(rows, sizes, count, c.address), c.row) << std::hex << c.address;
  }
  EXPECT_EQ(func_extent_row(rows, sizes, 0, 0x000005), -1);
}

TEST_F(Dispatch, GameTableExtents) {
  // The empty function covers nothing, every translated function covers
  // code, and rows of one function cover the same code.
  for (u32 i = 0; i < FUNC_TABLE_ROWS; ++i) {
    if (func_table[i].fn == func_04d20f) {
      EXPECT_EQ(func_table_size[i], 0u) << "row " << i;
    } else {
      EXPECT_GT(func_table_size[i], 0u) << "row " << i;
    }
    for (u32 j = 0; j < i; ++j) {
      if (func_table[j].fn == func_table[i].fn) {
        EXPECT_EQ(func_table_size[j], func_table_size[i]) << i << " " << j;
      }
    }
  }
  EXPECT_EQ(func_table_extent(127), func_table_size[127]);
  EXPECT_EQ(func_table_extent(128), 0u);
  EXPECT_EQ(func_table_extent(-1), 0u);

  // $100100 lies far above the last function of the game's code blocks
  // ($0F00E4): no function holds it. $000F12 lies inside $000F10.
  EXPECT_EQ(func_table_containing(0x100100), -1);
  EXPECT_EQ(func_table_containing(0x0F00E4 + func_table_size[126]), -1);
  EXPECT_EQ(func_table_containing(0x0F00E6), 126);
  EXPECT_EQ(func_table_containing(0x000F12), 12);
  // $05EF98's listing ends at $05F20C, but its code runs on to the TRAP #1
  // whose return address is $05F25E: $05F230 (in its confirmation) and the
  // TRAP at $05F25C are inside it.
  EXPECT_EQ(func_table_containing(0x05F230), 104);
  EXPECT_EQ(func_table_containing(0x05F25C), 104);
  EXPECT_EQ(func_table_containing(0x05F25E), -1);
  EXPECT_EQ(func_table_containing(0xFF000F12), 12);  // masked to 24 bits
  EXPECT_EQ(func_table_containing(0x000F10), -1);
  EXPECT_EQ(func_table_containing(0x04D211), -1);
}

TEST_F(Dispatch, AdapterMissHookComesBeforeTheCoreMissHandling) {
  add_target(0x000B00, [] { log_run(0xB00); });
  call_by_address(0x000B00);
  EXPECT_EQ(run_log_count, 1u);
  EXPECT_EQ(dispatch_minimal_misses, 0u);
}

TEST_F(Dispatch, Trampolines) {
  // JMP $04FA42.L
  put_word(0xFF1000, 0x4EF9);
  put_word(0xFF1002, 0x0004);
  put_word(0xFF1004, 0xFA42);
  EXPECT_EQ(glue_resolve_trampoline(0xFF1000), 0x04FA42u);
  call_by_address(0xFF1000);  // no row at $04FA42: miss there
  EXPECT_EQ(dispatch_minimal_last, 0x04FA42u);

  // JSR $F000.W sign-extends to $FFF000, which is resolved again.
  put_word(0xFF2000, 0x4EB8);
  put_word(0xFF2002, 0xF000);
  put_word(0xFFF000, 0x4EF9);
  put_word(0xFFF002, 0x0000);
  put_word(0xFFF004, 0x0F24);
  EXPECT_EQ(glue_resolve_trampoline(0xFF2000), 0x000F24u);
  // A positive word stays in low memory.
  put_word(0xFF2100, 0x4EF8);
  put_word(0xFF2102, 0x0258);
  EXPECT_EQ(glue_resolve_trampoline(0xFF2100), 0x000258u);

  // A chain of five stops after four hops, at the fourth target.
  for (u32 i = 0; i < 5; ++i) {
    u32 a = 0xFF3000 + i * 0x10;
    put_word(a, 0x4EF9);
    put_word(a + 2, 0x00FF);
    put_word(a + 4, static_cast<u16>(0x3010 + i * 0x10));
  }
  EXPECT_EQ(glue_resolve_trampoline(0xFF3000), 0xFF3040u);

  // A trampoline to itself stops at once; other words are no trampoline.
  put_word(0xFF4000, 0x4EF9);
  put_word(0xFF4002, 0x00FF);
  put_word(0xFF4004, 0x4000);
  EXPECT_EQ(glue_resolve_trampoline(0xFF4000), 0xFF4000u);
  EXPECT_EQ(glue_resolve_trampoline(0xFF5000), 0xFF5000u);
  EXPECT_EQ(glue_resolve_trampoline(0x04FA40), 0x04FA40u);
}

TEST_F(Dispatch, TailCallsRunInTheOwningLoop) {
  add_target(0x00000A, [] {
    log_run(0xA);
    tail_call(0x00000B);
  });
  add_target(0x00000B, [] { log_run(0xB); });
  add_target(0x00000C, [] {
    log_run(0xC);
    tail_call(0x00000A);
    tail_call(0x00000B);  // overwrites the first
  });
  call_by_address(0x00000A);
  ASSERT_EQ(run_log_count, 2u);
  EXPECT_EQ(run_log[0], 0xAu);
  EXPECT_EQ(run_log[1], 0xBu);

  run_log_count = 0;
  call_by_address(0x00000C);
  ASSERT_EQ(run_log_count, 2u);
  EXPECT_EQ(run_log[0], 0xCu);
  EXPECT_EQ(run_log[1], 0xBu);

  // call_direct runs the transfer of its function in its own frame.
  run_log_count = 0;
  call_direct([] {
    log_run(0x1);
    tail_call(0x00000B);
  });
  ASSERT_EQ(run_log_count, 2u);
  EXPECT_EQ(run_log[1], 0xBu);
  EXPECT_EQ(dispatch_frame_head, nullptr);
}

TEST_F(Dispatch, UnwindEndsTheLoopAndDropsThePendingTransfer) {
  add_target(0x00000D, [] {
    log_run(0xD);
    tail_call(0x00000B);
    *unwind_ptr = 1;
  });
  add_target(0x00000B, [] { log_run(0xB); });
  call_by_address(0x00000D);
  EXPECT_EQ(run_log_count, 1u);
  EXPECT_EQ(unwind_count_main, 1);
  unwind_count_main = 0;
  call_direct([] { tail_call(0x00000D); });
  EXPECT_EQ(run_log_count, 2u);  // $D ran, its transfer to $B did not
}

struct walk_record {
  u32 n;
  u32 pending[4];
  u32 target[4];
};

TEST_F(Dispatch, FrameWalkVisitsInnermostFirst) {
  static walk_record rec;
  rec.n = 0;
  add_target(0x00000E, [] {
    tail_call(0x000123);  // pending in the innermost frame
    dispatch_frame_walk(
        [](u32 pending, u32 target, void* user) {
          auto* r = static_cast<walk_record*>(user);
          if (r->n < 4) {
            r->pending[r->n] = pending;
            r->target[r->n] = target;
          }
          r->n += 1;
        },
        &rec);
    dispatch_frame_head->pending = 0;
  });
  call_direct([] { call_by_address(0x00000E); });
  ASSERT_EQ(rec.n, 2u);
  EXPECT_EQ(rec.pending[0], 1u);
  EXPECT_EQ(rec.target[0], 0x000123u);
  EXPECT_EQ(rec.pending[1], 0u);
  EXPECT_EQ(rec.target[1], 0u);
  EXPECT_EQ(dispatch_frame_head, nullptr);
}

u32 chain_left = 0;
void chain_step() {
  if (chain_left == 0) return;
  chain_left -= 1;
  tail_call(0x000100);
}

TEST_F(Dispatch, RunawayLimitUnderCallByAddress) {
  add_target(0x000100, chain_step);
  chain_left = 999999;
  call_by_address(0x000100);
  EXPECT_EQ(chain_left, 0u);
  chain_left = 1000000;
  EXPECT_EXIT(call_by_address(0x000100), ::testing::ExitedWithCode(2), "recompiled tail-dispatch runaway at \\$000100");
}

TEST_F(Dispatch, RunawayLimitUnderCallDirectIsOneHigher) {
  add_target(0x000100, chain_step);
  chain_left = 1000000;
  call_direct(chain_step);
  EXPECT_EQ(chain_left, 0u);
  chain_left = 1000001;
  EXPECT_EXIT(call_direct(chain_step), ::testing::ExitedWithCode(2), "runaway at \\$000100");
}

TEST_F(Dispatch, TailCallWithoutFrameExits) {
  EXPECT_EXIT(tail_call(0x12345678), ::testing::ExitedWithCode(2),
              "recompiled tail call without dispatch frame at \\$345678");
}

int ram_status = 0;
u32 ram_runs = 0;
int ram_runner(u32, u32* halt_pc, u16* halt_op) {
  ram_runs += 1;
  *halt_pc = 0xFF2002;
  *halt_op = 0x4AFC;
  return ram_status;
}

TEST_F(Dispatch, WorkRamCodeGoesToTheInterpreterHook) {
  call_by_address(0xFF2000);  // no interpreter installed: a miss
  EXPECT_EQ(dispatch_minimal_last, 0xFF2000u);
  glue_ram_code_runner = ram_runner;
  ram_status = 0;
  ram_runs = 0;
  call_by_address(0xFF2000);
  EXPECT_EQ(ram_runs, 1u);
  EXPECT_EQ(dispatch_minimal_misses, 1u);
  call_by_address(0x000F24);  // ROM code never reaches the interpreter
  EXPECT_EQ(ram_runs, 1u);

  ram_status = 2;
  put_word(0xFF2000, 0x1234);
  ::testing::internal::CaptureStderr();
  call_by_address(0xFF2000);
  call_by_address(0xFF2000);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[dispatch][RAM] unrunnable RAM code $FF2000 status=2 words=1234 0000 0000 0000 "
            "bad_pc=$FF2002 bad_op=$4AFC\n");
  EXPECT_EQ(dispatch_minimal_misses, 3u);
}

}  // namespace
