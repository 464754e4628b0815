// The threaded chain of the Tier-3 interpreter as its handlers use it: after
// an instruction's body, the count and cycle charge against the chain's
// budget and the hand-over to the next cached entry's handler, or the way
// back to the loop that entered the chain. The handler templates here
// (threaded, threaded_plain, threaded_quick) make up the handler tables of
// core/m68k_interp_fast.cpp; the ways out of the fast path, and entering and
// leaving the chain, are in core/m68k_interp_chain.cpp.
//
// Every handler is a body followed by the dispatch of the next instruction:
// the count, the cycle charge against the chain's budget, and, for a plain
// cached entry at the new PC, a jump to its handler. Anything else (a miss,
// an entry that needs attention, the count or the budget spent) writes the
// chain's counters back and goes back to the loop that entered the chain,
// which looks at the PC register.
//
// Handlers whose instruction reaches memory have a quick body beside the
// plain one: it works out every address of the instruction first and, when
// each access is to work RAM or the ROM image with nothing to do but its
// bookkeeping (see m68k_quick in core/m68k_interp_bus.h), does the
// instruction with those; otherwise, before any effect, it hands the whole
// instruction to the plain body. The plain bodies and the general executor
// run with the counters written back (their accesses may yield, tick or
// report), charge their instruction as the core does, and work the chain's
// counters out again before handing over.
#pragma once

#include "base/types.h"
#include "core/m68k_decode.h"
#include "core/m68k_interp_bus.h"
#include "core/m68k_interp_internal.h"
#include "core/m68k_regs.h"

// insn_count and cycle_accum from the chain's counters.
inline void m68k_chain_sync() { m68k_core::sync(m68k_chain); }

namespace m68k_interp_detail {

// ---- Ways out of the fast path (core/m68k_interp_chain.cpp) ----------------------

// After a plain body, the chain's count is spent: the instruction is charged
// (unless it ran for m68k_interp_execute) and the loop takes over.
i32 chain_count_spent(const m68k_cache_entry* e);
// The chain's meter (as the handlers hold it) is spent by the instruction of
// e (charged, unless it ran for m68k_interp_execute): the tick when the
// accumulator reached tick_at, else the loop works the budget out again.
i32 chain_budget_spent(const m68k_cache_entry* e, i64 meter);
// Back to the loop with the counters written back from the meter.
i32 chain_leave_to_loop(i64 meter);
// After a plain body (counts in the core's variables): the exact charge,
// then the chain's counters from them and the hand-over.
template <u32 JUMPS> i32 chain_next_exact(m68k_cache_entry* e);
// The instruction of e raised `vector` (its body said so; counts in the
// core's variables): the exception's entry, whose accesses are counted and
// may yield, then the charge as after a plain body and the hand-over to the
// handler.
i32 chain_exception(m68k_cache_entry* e, u32 vector);

// ---- Hand-over -------------------------------------------------------------------

// Where a handler's instruction goes on (JUMPS): the next in line, anywhere,
// its decoded target, which stays in its area (the entry's jump), or a
// staying BRA's target (the entry's next).
enum : u32 { M68K_NEXT_LINE = 0, M68K_NEXT_ANY = 1, M68K_NEXT_TARGET = 2, M68K_NEXT_BRANCH = 3 };

// Whether the instruction goes on at the entry's next_pc.
constexpr bool m68k_goes_to_next_pc(u32 jumps) { return jumps == M68K_NEXT_LINE || jumps == M68K_NEXT_BRANCH; }

// The next instruction's handler when its entry is a plain cached one, with
// the PC tested against the end of runnable memory first when it may be
// anywhere. Straight-line code goes on through the entry's line, which the
// decode cache keeps (m68k_line_miss when the next in line is not such an
// entry); a staying BRA finds its target's slot in its next, a jump to its
// decoded target in its `jump`.
//
// Straight-line handlers on the fast path leave the PC register behind:
// the instruction after them writes it when it needs it (a plain body, a
// branch, a stop), and every way back to the loop writes it first.
template <u32 JUMPS, bool LIVE> [[gnu::always_inline]] inline i32 hand_over(const m68k_cache_entry* e, i64 meter) {
  if constexpr (JUMPS == M68K_NEXT_LINE) {
    // The handler taken first (the empty statement pins it in a register),
    // so that the next entry is loaded straight into the argument's.
    m68k_thread run = e->line_run;
    asm("" : "+r"(run));
    return run(e->line, meter);
  }
  const u32 pc = JUMPS == M68K_NEXT_BRANCH ? e->next_pc : m68k_regs.pc;
  m68k_cache_entry* next;
  if constexpr (JUMPS == M68K_NEXT_ANY) {
    if (pc >= m68k_chain.pc_limit) [[unlikely]]
      return LIVE ? chain_leave_to_loop(meter) : M68K_CHAIN_EXIT;
    next = m68k_slot_of(pc);
  } else if constexpr (JUMPS == M68K_NEXT_TARGET) {
    next = e->jump;
  } else {
    next = e->next;
  }
  if (next->key != pc) [[unlikely]] {
    if constexpr (JUMPS == M68K_NEXT_BRANCH) m68k_regs.pc = pc;
    return LIVE ? chain_leave_to_loop(meter) : M68K_CHAIN_EXIT;
  }
  return next->run(next, meter);
}

// Takes an instruction's cost off the chain's meter: true when that spends
// it. While handlers hand over to each other the meter is their second
// argument, in a register; every way out of them writes it back to
// m68k_chain.meter first, and every way in passes it on from there.
[[gnu::always_inline]] inline bool meter_spend(i64& meter, u64 cost) {
  meter -= static_cast<i64>(cost);
  return meter < 0;
}

// After the instruction of e, which went on as JUMPS says (straight-line
// code cannot run from ROM into work RAM).
template <u32 JUMPS> [[gnu::always_inline]] inline i32 chain_next(m68k_cache_entry* e, i64 meter) {
  if (meter_spend(meter, e->cost)) [[unlikely]] {
    if constexpr (m68k_goes_to_next_pc(JUMPS)) m68k_regs.pc = e->next_pc;
    return chain_budget_spent(e, meter);
  }
  return hand_over<JUMPS, true>(e, meter);
}

// After a branch of e that went to `pc`, its target (with next its entry's
// jump).
[[gnu::always_inline]] inline i32 chain_branch(m68k_cache_entry* e, m68k_cache_entry* next, u32 pc, i64 meter) {
  m68k_regs.pc = pc;
  if (meter_spend(meter, e->cost)) [[unlikely]]
    return chain_budget_spent(e, meter);
  if (next->key != pc) [[unlikely]]
    return chain_leave_to_loop(meter);
  return next->run(next, meter);
}

// ---- Handlers ----------------------------------------------------------------------

// The body of a handler: runs one instruction, sets the PC register to the
// next PC when it completed; 0, or 1 when not executed, or M68K_EXCEPTION
// and the vector of an exception it raised (for the handler to enter).
using m68k_body = i32 (*)(const m68k_insn* in);
// A quick body: false when it did nothing, the instruction being one for
// the plain body.
using m68k_quick_body = bool (*)(const m68k_insn* in);

// The bodies of straight-line instructions leave the PC register to their
// handler (see hand_over). They run on the chain's counters: nothing they do
// can yield, tick or report. An instruction not executed stops with the PC
// register at it and the counters written back.
template <m68k_body BODY, u32 JUMPS = M68K_NEXT_LINE> i32 threaded(m68k_cache_entry* e, i64 meter) {
  if (const i32 status = BODY(&e->in); status != 0) [[unlikely]] {
    m68k_chain.meter = meter;
    m68k_chain_sync();
    if (status >= M68K_EXCEPTION) return chain_exception(e, static_cast<u32>(status - M68K_EXCEPTION));
    m68k_regs.pc = static_cast<u32>(e->in.pc);
    return 1;
  }
  return chain_next<JUMPS>(e, meter);
}

// A plain body with the counts in the core's variables and the PC register
// at its instruction; the entry is the one executing while its accesses may
// run other code (see m68k_chain_state).
template <m68k_body BODY, u32 JUMPS = M68K_NEXT_LINE>
[[gnu::noinline]] i32 threaded_plain(m68k_cache_entry* e, i64 meter) {
  m68k_chain.meter = meter;
  m68k_chain_sync();
  m68k_regs.pc = static_cast<u32>(e->in.pc);
  m68k_chain.executing = e;
  if (const i32 status = BODY(&e->in); status != 0) [[unlikely]]
    return status >= M68K_EXCEPTION ? chain_exception(e, static_cast<u32>(status - M68K_EXCEPTION)) : 1;
  if constexpr (m68k_goes_to_next_pc(JUMPS)) m68k_regs.pc = e->next_pc;
  return chain_next_exact<JUMPS>(e);
}

// A handler whose instruction may reach memory (MEMORY) in front of its
// plain body; with JUMPS both bodies set the PC register themselves. A quick
// body that did its instruction made its accesses, which share the charge
// of the instruction's clock (see m68k_quick::charged).
template <m68k_body BODY, m68k_quick_body QUICK, bool MEMORY, u32 JUMPS = M68K_NEXT_LINE>
i32 threaded_quick(m68k_cache_entry* e, i64 meter) {
  if constexpr (!MEMORY) {
    (void)QUICK;
    return threaded<BODY, JUMPS>(e, meter);
  } else {
    if (!QUICK(&e->in)) [[unlikely]]
      return threaded_plain<BODY, JUMPS>(e, meter);
    m68k_quick::charged(meter);
    return chain_next<JUMPS>(e, meter);
  }
}

// Calls and returns around their handler H: the run's depth (see
// m68k_chain_state). A return at depth 0 is left to the loop, with the PC
// register at it.
template <m68k_thread H> i32 threaded_call(m68k_cache_entry* e, i64 meter) {
  m68k_chain.depth++;
  return H(e, meter);
}
template <m68k_thread H> i32 threaded_return(m68k_cache_entry* e, i64 meter) {
  if (m68k_chain.depth == 0) [[unlikely]] {
    m68k_regs.pc = static_cast<u32>(e->in.pc);
    return chain_leave_to_loop(meter);
  }
  m68k_chain.depth--;
  return H(e, meter);
}

}  // namespace m68k_interp_detail
