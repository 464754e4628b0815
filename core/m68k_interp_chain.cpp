// Tier-3 interpreter: the threaded chain's state, entering and leaving it
// around a run or a step, working its counters out again (rebase), and the
// ways out of the handlers' fast paths.
#include "core/m68k_interp_chain.h"

#include "core/m68k_interp.h"
#include "core/m68k_interp_exec.h"  // take_exception
#include "core/m68k_interp_flags.h"
#include "core/m68k_regs.h"
#include "core/m68k_run.h"

// The starting state is the one m68k_interp_abandon_runs restores: run mode, open depth, a PC
// limit at the end of the 24-bit space (0x1000000) and no entry executing.
m68k_chain_state m68k_chain = {
    0, 0, 0xFFFFFFFFu, 0, 0, 0, 0, 0, 0, 0, M68K_DEPTH_OPEN, 0x1000000, M68K_CHAIN_RUN, nullptr, {}, 0, 0};
u32 m68k_chain_quick_off = 0;
// The steps still to run; m68k_chain_arm_run splits them into the chain's left and run_rest.
i64 m68k_interp_steps_left = static_cast<i64>(M68K_RUN_STEP_LIMIT);

namespace m68k_interp_detail {

namespace {

// The cycle charge past tick_at: the tick sees SR as it is.
[[gnu::noinline]] i32 chain_tick(u32 n) {
  settle_flags();
  m68k_core::tick_after(n);
  return M68K_CHAIN_EXIT;
}

}  // namespace

// In execute mode the instruction is neither counted nor charged; otherwise it is booked exactly,
// and a due tick is taken before leaving.
[[gnu::noinline]] i32 chain_count_spent(const m68k_cache_entry* e) {
  if (m68k_chain.mode == M68K_CHAIN_EXECUTE) return M68K_CHAIN_EXIT;
  const u32 n = e->cycles;
  if (m68k_core::book(n)) [[unlikely]]
    return chain_tick(n);
  return M68K_CHAIN_EXIT;
}

[[gnu::noinline]] i32 chain_budget_spent(const m68k_cache_entry* e, i64 meter) {
  m68k_chain.meter = meter;
  // Adding the cost back undoes the spend, so the sync counts nothing for this instruction; left
  // at -1 ends the chain's count.
  if (m68k_chain.mode == M68K_CHAIN_EXECUTE) {
    m68k_chain.meter += static_cast<i64>(e->cost);  // not counted nor charged
    m68k_chain_sync();
    m68k_chain.left = -1;
    return M68K_CHAIN_EXIT;
  }
  m68k_chain_sync();
  if (m68k_core::tick_due()) return chain_tick(e->cycles);
  return M68K_CHAIN_EXIT;
}

[[gnu::noinline]] i32 chain_leave_to_loop(i64 meter) {
  m68k_chain.meter = meter;
  m68k_chain_sync();
  return M68K_CHAIN_EXIT;
}

// Counters are already in the core's variables here, so the hand-over runs with LIVE false: a miss
// exits without writing the meter back. The rebase works the meter out again from the booked
// count.
template <u32 JUMPS> [[gnu::noinline]] i32 chain_next_exact(m68k_cache_entry* e) {
  if (--m68k_chain.left < 0) [[unlikely]]
    return chain_count_spent(e);
  const u32 n = e->cycles;
  if (m68k_core::book(n)) [[unlikely]]
    return chain_tick(n);
  m68k_chain_rebase();
  return hand_over<JUMPS, false>(e, m68k_chain.meter);
}
template i32 chain_next_exact<M68K_NEXT_LINE>(m68k_cache_entry* e);
template i32 chain_next_exact<M68K_NEXT_ANY>(m68k_cache_entry* e);
template i32 chain_next_exact<M68K_NEXT_TARGET>(m68k_cache_entry* e);
template i32 chain_next_exact<M68K_NEXT_BRANCH>(m68k_cache_entry* e);

[[gnu::noinline]] i32 chain_exception(m68k_cache_entry* e, u32 vector) {
  m68k_chain.executing = e;
  // The exception is entered with the PC after the instruction (its pc plus its length), then
  // charged as after a plain body.
  take_exception(static_cast<u32>(e->in.pc) + static_cast<u32>(e->in.length), vector);
  return chain_next_exact<M68K_NEXT_ANY>(e);
}

}  // namespace m68k_interp_detail

i32 m68k_line_miss(m68k_cache_entry* e, i64 meter) {
  // Straight-line handlers leave the PC register behind, so it must be written before the loop
  // looks at it.
  m68k_regs.pc = e->next_pc;
  return m68k_interp_detail::chain_leave_to_loop(meter);
}

m68k_chain_saved m68k_chain_enter(u32 mode, u32 pc_limit) {
  m68k_interp_settle_flags();
  m68k_core::attach();
  m68k_chain_state& c = m68k_chain;
  const m68k_chain_saved saved{c.left, c.run_rest, c.depth, c.pc_limit, c.mode, c.executing, c.exceptions};
  if (c.executing != nullptr) {
    // The count rises even past M68K_CHAIN_NESTING, with only the first entries stored, so
    // m68k_chain_leave's decrement stays matched.
    if (c.suspended_count < M68K_CHAIN_NESTING) c.suspended[c.suspended_count] = c.executing;
    c.suspended_count++;
  }
  c.mode = mode;
  c.pc_limit = pc_limit;
  c.left = 0;
  c.run_rest = 0;
  c.depth = M68K_DEPTH_OPEN;
  c.executing = nullptr;
  c.exceptions = 0;
  return saved;
}

void m68k_interp_abandon_runs() {
  m68k_chain_state& c = m68k_chain;
  c.mode = M68K_CHAIN_RUN;
  c.pc_limit = 0x1000000;
  c.left = 0;
  c.run_rest = 0;
  c.depth = M68K_DEPTH_OPEN;
  c.executing = nullptr;
  // Unlike m68k_chain_leave, this drops every suspended entry.
  c.suspended_count = 0;
  c.exceptions = 0;
}

void m68k_chain_leave(const m68k_chain_saved& saved) {
  m68k_chain_state& c = m68k_chain;
  if (saved.executing != nullptr) c.suspended_count--;
  c.mode = saved.mode;
  c.pc_limit = saved.pc_limit;
  c.executing = saved.executing;
  c.depth = saved.depth;
  c.exceptions = saved.exceptions;
  // A run is re-armed from the steps left rather than restored.
  if (saved.mode == M68K_CHAIN_RUN) {
    m68k_chain_arm_run();
  } else {
    c.left = saved.left;
    c.run_rest = saved.run_rest;
  }
}

// Out of line: every plain body and every entry into the chain ends here.
[[gnu::noinline]] void m68k_chain_rebase() { m68k_core::rebase(m68k_chain); }

void m68k_chain_arm_run() {
  const i64 steps = m68k_interp_steps_left;
  // With fewer steps than the span, all of them go to left and run_rest is 0.
  m68k_chain.left = steps < M68K_CHAIN_SPAN ? steps : M68K_CHAIN_SPAN;
  m68k_chain.run_rest = steps - m68k_chain.left;
}
