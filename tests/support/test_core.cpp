/*
 * Resets the execution core's globals so each test starts as a fresh process would, and runs test
 * bodies on a game fiber. The reset functions clear memory, registers and scheduler state.
 * test_core_boot_game_fiber builds or restarts the game fiber. GameRun::go switches into its own
 * fiber until the body finishes, collecting each yield reason.
 */
#include "tests/support/test_core.h"

#include <cstring>

#include "core/dispatch.h"
#include "core/fiber.h"
#include "core/glue_sched.h"
#include "core/glue_state.h"
#include "core/glue_state_internal.h"
#include "core/m68k_regs.h"
#include "machine/bus.h"
#include "sound/audio_mixer.h"
#include "sound/audio_queue.h"

void test_core_reset(u32 stack, u16 sr) {
  std::memset(work_ram, 0, sizeof work_ram);
  std::memset(rom_image, 0, sizeof rom_image);
  m68k_regs = {};
  m68k_regs.a[7] = stack;
  m68k_regs.sr = sr;
  unwind_count_main = unwind_count_irq = 0;
  // Points the active unwind count at the main context's count, so unwinds are counted there.
  unwind_ptr = &unwind_count_main;
  stack_drop = 0;
  dispatch_frame_head = nullptr;
  dispatch_minimal_misses = 0;
  glue_set_bus_watchdog_count(0);
}

void test_core_reset_schedule() {
  cycle_accum = 0;
  cycle_clock = 0;
  cycle_threshold = CYCLE_THRESHOLD_INITIAL;
  clock_bias = 0;
  frame_count = 0;
  glue_internal.wait_reached = 0;
  in_slice = in_side_call = glue_internal.irq_on_game_fiber = 0;
  irq_debt = glue_internal.irq_debt_level = 0;
  glue_internal.vblank_pending = glue_internal.waiting_vblank = glue_internal.deferred_irq = 0;
  halted = halt_request = 0;
  stack_base_mark = nullptr;
  stack_reported = 0;
  glue_accounting_rearm();
}

bool test_core_boot_game_fiber() {
  audio_queue_clear();
  audio_reset();
  glue_internal.vblank_pending = 0;
  glue_internal.deferred_irq = 0;
  frame_count = 0;
  // The thread is converted only on the first call; later boots reuse that scheduler fiber.
  if (glue_sched_fiber == nullptr) {
    glue_sched_fiber = fiber_convert_thread();
    if (glue_sched_fiber == nullptr) return false;
  }
  if (game_fiber == nullptr) {
    if (!glue_create_game_fiber(0)) return false;
  } else {
    glue_restart_game_fiber(0);
  }
  return game_fiber_live == 1;
}

namespace {

void game_run_entry(void* arg) {
  auto* run = static_cast<GameRun*>(arg);
  run->body();
  run->done = true;
  // The entry must never return, so a finished fiber keeps switching back to the scheduler until
  // go() destroys it.
  for (;;) fiber_switch(glue_sched_fiber);
}

}  // namespace

std::vector<u32> GameRun::go() {
  std::vector<u32> reasons;
  glue_sched_fiber = fiber_convert_thread();
  fiber* game = fiber_create(stack_bytes, 0, game_run_entry, this);
  made = game != nullptr;
  if (!made) return reasons;
  in_slice = 1;
  glue_accounting_rearm();
  while (!done) {
    // Cleared before each switch, so a recorded reason is the one set by this yield.
    glue_internal.yield_reason = YIELD_NONE;
    fiber_switch(game);
    // The final switch-back after the body ends is not a yield and is not recorded.
    if (done) break;
    reasons.push_back(glue_internal.yield_reason);
    if (on_yield) on_yield();
  }
  in_slice = 0;
  fiber_destroy(game);
  return reasons;
}
