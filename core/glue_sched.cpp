// The game fiber, game slices, interrupt delivery and the game fiber's
// stack watch.
#include "core/glue_sched.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/dispatch.h"
#include "core/fiber.h"
#include "core/glue_bus.h"
#include "core/glue_peek.h"
#include "core/glue_state.h"
#include "core/glue_state_internal.h"
#include "core/m68k_regs.h"
#include "diag/crash_report.h"
#include "game/adapter.h"
#include "machine/bus.h"
#include "machine/machine.h"
#include "machine/machine_state.h"
#include "machine/vdp.h"

fiber* game_fiber = nullptr;
i32 interleave_irq = -1;
u8* stack_base_mark = nullptr;
size_t stack_reported = 0;

u32 (*sched_force_interp_enabled)() = nullptr;
void (*sched_force_interp_run)(u32 reset_pc) = nullptr;
void (*sched_interp_run_handler)(u32 handler) = nullptr;
u32 (*sched_parked_slice)() = nullptr;

static bool force_interp_on() { return sched_force_interp_enabled != nullptr && sched_force_interp_enabled() != 0; }

static void game_fiber_body(void*) { glue_game_fiber_entry(); }

[[noreturn]] static void park() {
  for (;;) {
    glue_internal.yield_reason = YIELD_PARKED;
    fiber_switch(glue_sched_fiber);
  }
}

u32 glue_create_game_fiber(u32 pc) {
  glue_internal.restart_pc = pc & 0xFFFFFFu;
  game_fiber = fiber_create(GAME_FIBER_STACK_BYTES, GAME_FIBER_STACK_BYTES, game_fiber_body, nullptr);
  if (game_fiber == nullptr) {
    std::fprintf(stderr, "glue: fiber_create failed\n");
    glue_internal.restart_pc = 0;
    game_fiber_live = 0;
    return 0;
  }
  game_fiber_live = 1;
  return 1;
}

void glue_game_fiber_entry() {
  glue_accounting_rearm();  // the game's first slice starts here
  u32 pc = glue_internal.restart_pc;
  stack_base_mark = static_cast<u8*>(__builtin_frame_address(0));
  stack_reported = 0;
  if (pc != 0) {
    glue_internal.restart_pc = 0;
    m68k_regs.a[7] = adapter_profile->stack_top;
    call_by_address(pc & 0xFFFFFFu);
    u32 dispatcher = adapter_spec->resume_dispatcher;
    if (dispatcher != 0) {
      std::fprintf(stderr, "[GAME] %s resume loop returned at $%06X; continuing at dispatcher $%06X\n",
                   adapter_fiber_id(), pc & 0xFFFFFFu, dispatcher & 0xFFFFFFu);
      call_by_address(dispatcher & 0xFFFFFFu);
    }
    std::fprintf(stderr, "[GAME] %s resume/dispatch returned unexpectedly!\n", adapter_fiber_id());
    park();
  }
  m68k_regs.a[7] = glue_peek32(0);
  m68k_regs.sr = 0x2700;
  if (force_interp_on() && sched_force_interp_run != nullptr) {
    u32 reset_pc = glue_read32(4) & 0xFFFFFFu;
    std::fprintf(stderr, "[FORCE_INTERP] driving from reset PC $%06X\n", reset_pc);
    sched_force_interp_run(reset_pc);
  } else {
    adapter_spec->entry();
    std::fprintf(stderr, "[GAME] %s entry point returned unexpectedly!\n", adapter_fiber_id());
  }
  park();
}

void glue_run_game_slice(u32 n) {
  if (halted != 0 || game_fiber_live == 0 || game_fiber == nullptr || glue_internal.waiting_vblank != 0) return;
  // Interrupt handlers' cycles are paid first.
  if (irq_debt >= n) {
    irq_debt -= n;
    if (irq_debt == 0) glue_internal.irq_debt_level = 0;
    return;
  }
  if (irq_debt != 0) {
    n -= irq_debt;
    irq_debt = 0;
    glue_internal.irq_debt_level = 0;
  }
  glue_internal.slice_request = n;
  glue_accounting_slice_start(n, adapter_cycle_divider());
  if (sched_parked_slice == nullptr || sched_parked_slice() == 0) fiber_switch(game_fiber);
  // What the game deferred stays a safe bound: outside a slice a tick only
  // runs the watchdog, whose base moves on here.
  insn_watchdog_base = insn_count;
  in_slice = 0;
}

// What an interrupt handler may change that delivery puts back.
struct irq_saved_state {
  m68k_reg_file regs;
  i32 stack_drop;
  u32 ram_base;
  u8 ram[IRQ_SAVED_RAM_BYTES];
};

static void save_for_handler(irq_saved_state* s) {
  s->regs = m68k_regs;
  s->stack_drop = stack_drop;
  stack_drop = 0;
  s->ram_base = adapter_profile->interrupt_stack_base;
  for (u32 i = 0; i < IRQ_SAVED_RAM_BYTES; ++i) {
    s->ram[i] = work_ram[(s->ram_base - IRQ_SAVED_RAM_BYTES + i) & 0xFFFFu];
  }
}

static void restore_after_handler(const irq_saved_state* s) {
  bus_note_ram_range(s->ram_base - IRQ_SAVED_RAM_BYTES, IRQ_SAVED_RAM_BYTES);
  for (u32 i = 0; i < IRQ_SAVED_RAM_BYTES; ++i) {
    work_ram[(s->ram_base - IRQ_SAVED_RAM_BYTES + i) & 0xFFFFu] = s->ram[i];
  }
  m68k_regs = s->regs;
  stack_drop = s->stack_drop;
}

static void run_handler(u32 level) {
  if (force_interp_on() && sched_interp_run_handler != nullptr) {
    u32 handler = glue_read32(level == 4 ? 0x70u : 0x78u) & 0xFFFFFFu;
    sched_interp_run_handler(handler);
    return;
  }
  void (*hook)() = level == 6 ? adapter_spec->vblank : adapter_spec->hblank;
  if (hook != nullptr) hook();
}

// The side call on the scheduler fiber while the game fiber is suspended.
// The main unwind count is left as it is, like stack_drop, so an RTS whose
// tick yielded right after setting it still completes its unwind.
static void side_call(u32 level, machine_state* m) {
  irq_saved_state saved;
  save_for_handler(&saved);
  i32 saved_bias = clock_bias;
  u32 c = cycle_clock * 7u;
  in_side_call = 1;
  m68k_regs.a[7] = saved.ram_base;
  clock_bias = static_cast<i32>(machine_master_cycle() - c);
  unwind_ptr = &unwind_count_irq;
  *unwind_ptr = 0;
  u8 saved_vblank = 0;
  if (level == 6 && m != nullptr) {
    vdp_vint_taken(&m->vdp);
    saved_vblank = m->vdp.in_vblank;
    m->vdp.in_vblank = 1;
  }
  u32 start = cycle_clock;
  run_handler(level);
  irq_debt += cycle_clock - start;
  if (irq_debt != 0) {
    if (level == 4) {
      if (glue_internal.irq_debt_level < 4) glue_internal.irq_debt_level = 4;
    } else {
      glue_internal.irq_debt_level = 6;
    }
  }
  clock_bias = saved_bias;
  if (level == 6 && m != nullptr) m->vdp.in_vblank = saved_vblank;
  unwind_ptr = &unwind_count_main;
  in_side_call = 0;
  restore_after_handler(&saved);
  if (level == 6) glue_internal.waiting_vblank = 0;
}

void glue_vblank_side_call(machine_state* m) { side_call(6, m); }

static bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

void glue_deliver_irq(u32 level, machine_state* m) {
  if (game_fiber_live == 0) return;
  if (glue_internal.irq_on_game_fiber != 0) {
    // A deferred handler is running on the game fiber: a vertical interrupt
    // waits for it, a horizontal one is dropped.
    if (level == 6) glue_internal.vblank_pending = 1;
    return;
  }
  u32 mask = (m68k_regs.sr >> 8) & 7u;
  if (level == 6) {
    if (mask >= 6) {
      glue_internal.vblank_pending = 1;
      return;
    }
    glue_internal.vblank_pending = 0;
    if (interleave_irq < 0) interleave_irq = env_on("GENESIS_INTERLEAVE_IRQ") ? 1 : 0;
    if (interleave_irq == 1 && glue_internal.waiting_vblank != 0) {
      glue_internal.waiting_vblank = 0;
      glue_internal.deferred_irq = 6;
      return;
    }
    glue_vblank_side_call(m);
  } else if (level == 4) {
    if (mask >= 4) return;  // lost: nothing remembers a held horizontal interrupt
    side_call(4, m);
  }
}

u32 glue_deliver_pending_vblank(machine_state* m) {
  if (glue_internal.vblank_pending == 1 && game_fiber_live == 1 && ((m68k_regs.sr >> 8) & 7u) < 6) {
    glue_internal.vblank_pending = 0;
    glue_vblank_side_call(m);
    return 1;
  }
  return 0;
}

void glue_deliver_irq_on_game_fiber(u32 level, machine_state* m) {
  irq_saved_state saved;
  save_for_handler(&saved);
  m68k_regs.a[7] = saved.ram_base;
  m68k_regs.sr = static_cast<u16>((m68k_regs.sr & 0xF8FFu) | ((level & 7u) << 8));
  glue_accounting_settle();
  glue_internal.irq_on_game_fiber = 1;
  glue_accounting_rearm();
  u8 saved_vblank = 0;
  if (m != nullptr) {
    if (level == 6) vdp_vint_taken(&m->vdp);
    saved_vblank = m->vdp.in_vblank;
    m->vdp.in_vblank = 1;
  }
  unwind_ptr = &unwind_count_irq;
  *unwind_ptr = 0;
  run_handler(level == 6 ? 6u : 4u);
  unwind_ptr = &unwind_count_main;
  if (m != nullptr) m->vdp.in_vblank = saved_vblank;
  restore_after_handler(&saved);
  glue_accounting_settle();
  glue_internal.irq_on_game_fiber = 0;
  glue_accounting_rearm();
  glue_internal.waiting_vblank = 0;
}

u32 glue_vblank_pending() { return glue_internal.vblank_pending; }

void glue_check_stack(const char* reason, const void* position) {
  // The depth test first, on the mark alone: a position that cannot be a
  // report or a runaway (the fiber's depth short of both, a null mark, or a
  // point above the mark, as on the thread's stack) needs no more. What
  // passes is tested in full below.
  const uintptr_t at = reinterpret_cast<uintptr_t>(position);
  const uintptr_t mark = reinterpret_cast<uintptr_t>(stack_base_mark);
  const size_t report_from = stack_reported + STACK_REPORT_STEP;
  const size_t reach = report_from < STACK_RUNAWAY_BYTES ? report_from : STACK_RUNAWAY_BYTES;
  if (at >= mark || mark - at < reach) [[likely]]
    return;
  if (game_fiber == nullptr || stack_base_mark == nullptr || position == nullptr) return;
  if (fiber_current() != game_fiber) return;
  const u8* here = static_cast<const u8*>(position);
  size_t used = here < stack_base_mark ? static_cast<size_t>(stack_base_mark - here) : 0;
  bool runaway = used >= STACK_RUNAWAY_BYTES;
  if (used >= stack_reported + STACK_REPORT_STEP || runaway) {
    std::fprintf(stderr, "[STACK] reason=%s used=%zu frame=%llu a7=%06X vblank_service=%d\n", reason, used,
                 static_cast<unsigned long long>(frame_count), m68k_regs.a[7] & 0xFFFFFFu,
                 static_cast<int>(in_side_call));
    stack_reported = used;
  }
  if (runaway) {
    char text[160];
    std::snprintf(text, sizeof text, "game fiber stack runaway: %zu bytes used at %s", used, reason);
    crash_report_write(text, &m68k_regs, 0, 0, frame_count);
    std::fflush(stderr);
    std::exit(2);
  }
}

void glue_restart_game_fiber(u32 pc) {
  if (glue_sched_fiber == nullptr) return;
  if (fiber_current() != glue_sched_fiber) {
    std::fprintf(stderr, "glue: glue_restart_game_fiber called off the scheduler fiber\n");
    std::abort();
  }
  glue_internal.divider_remainder = 0;
  cycle_accum = 0;
  cycle_clock = 0;
  *unwind_ptr = 0;
  game_fiber_live = 0;
  glue_internal.waiting_vblank = 0;
  in_slice = 0;
  slice_budget = 0;
  glue_internal.exempt_cycles = 0;
  glue_internal.slice_request = 0;
  irq_debt = 0;
  glue_internal.irq_debt_level = 0;
  glue_set_bus_watchdog_count(0);
  glue_internal.wait_reached = 0;
  glue_internal.sched_frame_word = 0;
  stack_base_mark = nullptr;
  stack_reported = 0;
  glue_internal.yield_reason = 0;
  glue_internal.cycle_divider = 1;
  // The dispatch frames and any return addresses dropped by the abandoned
  // native chain lived on the discarded stack. A drop count carried over
  // would make the restarted routine's first RTS unwind calls it never made.
  dispatch_frame_head = nullptr;
  stack_drop = 0;
  // Likewise the interpreter's runs on it, and a wait it was parked in.
  if (glue_fiber_abandon_hook != nullptr) glue_fiber_abandon_hook();
  sched_parked_slice = nullptr;
  glue_accounting_rearm();
  if (game_fiber != nullptr) {
    if (fiber_reset(game_fiber, game_fiber_body, nullptr) != 0) {
      std::fprintf(stderr, "glue: game fiber reset failed\n");
      return;
    }
    game_fiber_live = 1;
    glue_internal.restart_pc = pc & 0xFFFFFFu;
  } else if (glue_create_game_fiber(pc) == 0) {
    return;
  }
  std::fprintf(stderr, "[fiber] restarted game fiber at $%06X\n", pc & 0xFFFFFFu);
}
