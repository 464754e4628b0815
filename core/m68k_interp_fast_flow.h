// The program-flow bodies of the specialised handlers: Bcc, DBcc (also as
// handlers of their own when the target stays in its area), JSR and JMP.
#pragma once

#include "core/m68k_interp_fast.h"
#include "core/m68k_interp_wait.h"
#include "core/m68k_regs.h"

namespace m68k_interp_detail {

// Internal linkage in each fast file (see core/m68k_interp_fast.h).
namespace {

template <u32 COND> i32 h_bcc(const m68k_insn* in) {
  m68k_regs.pc =
      cond_now(COND) ? static_cast<u32>(in->target) : static_cast<u32>(in->pc) + static_cast<u32>(in->length);
  return 0;
}

// The counter is the register's low word: a nonzero one is decremented
// (no borrow can reach the high word) and the loop goes on; a zero one wraps
// to $FFFF and the loop ends.
template <u32 COND> i32 h_dbcc(const m68k_insn* in) {
  if (!cond_now(COND)) {
    u32& d = D(the_reg(in));
    if ((d & 0xFFFF) != 0) {
      d -= 1;
      m68k_regs.pc = static_cast<u32>(in->target);
      return 0;
    }
    d |= 0xFFFF;
  }
  m68k_regs.pc = static_cast<u32>(in->pc) + static_cast<u32>(in->length);
  return 0;
}

// Bcc and DBcc whose target stays in its area, as handlers: on to the
// target's slot, or to the next in line as straight-line code goes.
template <u32 COND> i32 t_bcc_near(m68k_cache_entry* e, i64 meter) {
  if (cond_now(COND)) return chain_branch(e, e->jump, static_cast<u32>(e->in.target), meter);
  return chain_next<M68K_NEXT_LINE>(e, meter);
}

// A Bcc a few bytes back, whose target may be a wait loop's read just before
// it: a branch back to such a read goes on through m68k_wait_branch.
template <u32 COND> i32 t_bcc_back(m68k_cache_entry* e, i64 meter) {
  if (!cond_now(COND)) return chain_next<M68K_NEXT_LINE>(e, meter);
  m68k_cache_entry* const c = e->jump;
  if ((c->wait_read & m68k_wait_shortcut_on) != 0) [[unlikely]]
    return m68k_wait_branch(e, meter);
  return chain_branch(e, c, static_cast<u32>(e->in.target), meter);
}

template <u32 COND> i32 t_dbcc_near(m68k_cache_entry* e, i64 meter) {
  if (!cond_now(COND)) {
    u32& d = D(the_reg(&e->in));
    if ((d & 0xFFFF) != 0) {
      d -= 1;
      return chain_branch(e, e->jump, static_cast<u32>(e->in.target), meter);
    }
    d |= 0xFFFF;
  }
  return chain_next<M68K_NEXT_LINE>(e, meter);
}

template <u32 SC> [[gnu::always_inline]] inline u32 jump_target(const m68k_insn* in) {
  return SC == C_IND ? A(ea_reg(in)) : address_of<SC>(in, 1, ea_reg(in));
}

template <bool CALL, u32 SC> i32 h_jump(const m68k_insn* in) {
  const u32 t = jump_target<SC>(in);
  m68k_interp_note_target(t);
  if constexpr (CALL) {
    A(7) -= 4;
    m68k_bus_write32(A(7), static_cast<u32>(in->pc) + static_cast<u32>(in->length));
  }
  m68k_regs.pc = t;
  return 0;
}

// JSR with its push quick.
template <u32 SC> bool q_jump(const m68k_insn* in) {
  const u32 t = jump_target<SC>(in);
  u8* p = quick_push_at();
  if (p == nullptr) [[unlikely]]
    return false;
  m68k_interp_note_target(t);
  quick_push(p, static_cast<u32>(in->pc) + static_cast<u32>(in->length));
  m68k_regs.pc = t;
  return true;
}

}  // namespace

}  // namespace m68k_interp_detail
