// The data movement bodies of the specialised handlers: MOVE, MOVEA, LEA
// and MOVEM (their tables are in core/m68k_interp_fast_move.cpp).
#pragma once

#include "core/m68k_interp_fast.h"
#include "core/m68k_regs.h"

namespace m68k_interp_detail {

// Internal linkage in each fast file (see core/m68k_interp_fast.h).
namespace {

template <u32 SC, u32 DI, i32 S> i32 h_move(const m68k_insn* in) {
  constexpr u32 DC = dst_classes[DI];
  const u32 v = read_op<SC, S>(in, 1, ea_reg(in)) & mask_of<S>;
  write_op<DC, S>(in, 1 + ext_words(SC, S), dst_reg(in), v);
  flags_logic(v, S);
  return done(in);
}

// MOVE with its one or two memory operands quick.
template <u32 SC, u32 DI, i32 S> bool q_move(const m68k_insn* in) {
  constexpr u32 DC = dst_classes[DI];
  const u32 rs = ea_reg(in), rd = dst_reg(in);
  if constexpr (!in_memory(DC)) {
    u32 v;
    if (!quick_source<SC, S>(in, 1, rs, &v)) [[unlikely]]
      return false;
    v &= mask_of<S>;
    write_d<S>(rd, v);
    flags_logic(v, S);
  } else {
    u32 v = 0;
    if constexpr (!in_memory(SC)) v = read_op<SC, S>(in, 1, rs) & mask_of<S>;
    quick_operand s{};
    if constexpr (in_memory(SC)) s = quick_plan<SC, S, Q_READ>(in, 1, rs);
    const quick_operand d = quick_plan<DC, S, Q_WRITE>(in, 1 + ext_words(SC, S), rd);
    bool ok = d.p != nullptr;
    if constexpr (in_memory(SC)) ok = ok && read_quick<S>(s);
    if (!ok) [[unlikely]] {
      quick_undo<DC>(d, rd);
      quick_undo<SC>(s, rs);
      return false;
    }
    if constexpr (in_memory(SC)) v = quick_read<S>(s) & mask_of<S>;
    quick_write<S>(d, v);
    flags_logic(v, S);
  }
  done(in);
  return true;
}

template <u32 SC> i32 h_lea(const m68k_insn* in) {
  A(the_reg(in)) = SC == C_IND ? A(ea_reg(in)) : address_of<SC>(in, 1, ea_reg(in));
  return done(in);
}

template <bool Q, u32 SC, i32 S> bool b_movea(const m68k_insn* in) {
  u32 v;
  if (!source<Q, SC, S>(in, 1, ea_reg(in), &v)) [[unlikely]]
    return false;
  A(the_reg(in)) = S == M68K_SZ_W ? sext16(v) : v;
  return true;
}

M68K_BODY_FORMS(movea, u32 SC M68K_COMMA i32 S, SC M68K_COMMA S)

// ---- MOVEM -------------------------------------------------------------------
//
// Register i of a mask (bit i: D0-D7, then A0-A7); the -(An) form reverses
// the mask (bit i: register 15 - i). The mask is walked bit by bit from the
// lowest set bit, the order of the accesses. The address comes from the EA
// after the mask word (words[2]).

// D0-D7 and A0-A7 lie side by side in the register file.
static_assert(offsetof(m68k_reg_file, a) == offsetof(m68k_reg_file, d) + 8 * sizeof(u32));
inline u32& movem_reg(u32 i) { return reinterpret_cast<u32*>(&m68k_regs)[i & 15]; }

// The address of a MOVEM operand of class C (no register update).
template <u32 C> [[gnu::always_inline]] inline u32 movem_address(const m68k_insn* in, u32 r) {
  if constexpr (C == C_IND || C == C_POST || C == C_PRE) return A(r);
  else return address_of<C>(in, 2, r);
}

// Registers to memory: with -(An) downwards from An (the registers' values
// before the instruction, An set at the end), else upwards from the address.
template <u32 C, i32 S> i32 h_movem_store(const m68k_insn* in) {
  constexpr u32 step = bytes_of<S>;
  const u32 an = ea_reg(in);
  u32 a = movem_address<C>(in, an);
  if constexpr (C == C_PRE) {
    u32 regs[16];
    for (u32 i = 0; i < 16; i++) regs[i] = movem_reg(i);
    for (u32 m = in->words[1]; m != 0; m &= m - 1) {
      a -= step;
      write_at<S>(a, regs[15 - static_cast<u32>(__builtin_ctz(m))]);
    }
    A(an) = a;
  } else {
    for (u32 m = in->words[1]; m != 0; m &= m - 1) {
      write_at<S>(a, movem_reg(static_cast<u32>(__builtin_ctz(m))));
      a += step;
    }
  }
  return done(in);
}

// Memory to registers (words sign-extended); with (An)+ An is set to the
// final address at the end.
template <u32 C, i32 S> i32 h_movem_load(const m68k_insn* in) {
  constexpr u32 step = bytes_of<S>;
  const u32 an = ea_reg(in);
  u32 a = movem_address<C>(in, an);
  for (u32 m = in->words[1]; m != 0; m &= m - 1) {
    movem_reg(static_cast<u32>(__builtin_ctz(m))) = S == M68K_SZ_L ? read_at<S>(a) : sext16(read_at<S>(a));
    a += step;
  }
  if constexpr (C == C_POST) A(an) = a;
  return done(in);
}

// The quick forms take the whole transfer at once when it lies in work RAM
// (a load also in the ROM image) without wrapping; none of its accesses is
// the bus watchdog's, as for any quick instruction (see m68k_chain_rebase).
// The accesses are counted and ringed one by one in the plain order and
// charged once (they share the clock).

// A quick MOVEM's transfer: the mask, its register count n, the EA's
// register, the address the EA gives and the lowest of the n * step bytes
// (24 bits).
struct movem_transfer {
  u32 mask, n, an, from, low;
};
template <u32 C, i32 S> [[gnu::always_inline]] inline movem_transfer movem_transfer_of(const m68k_insn* in) {
  movem_transfer t;
  t.mask = in->words[1];
  t.n = m68k_entry_of(in)->moved;
  t.an = ea_reg(in);
  t.from = movem_address<C>(in, t.an);
  t.low = (C == C_PRE ? t.from - t.n * bytes_of<S> : t.from) & 0xFFFFFF;
  return t;
}

template <u32 C, i32 S> bool q_movem_store(const m68k_insn* in) {
  constexpr u32 step = bytes_of<S>;
  const movem_transfer t = movem_transfer_of<C, S>(in);
  u8* p = m68k_quick::range_write_at(t.low, t.n * step);
  if (p == nullptr || t.n == 0) [[unlikely]]
    return false;
  if constexpr (C == C_PRE) {
    u32 at = t.n * step;
    for (u32 m = t.mask; m != 0; m &= m - 1) {
      at -= step;
      m68k_quick::store<step>(p + at, movem_reg(15 - static_cast<u32>(__builtin_ctz(m))));
      m68k_quick::write_books<step>(t.low + at);
    }
    A(t.an) = t.from - t.n * step;
  } else {
    u32 at = 0;
    for (u32 m = t.mask; m != 0; m &= m - 1) {
      m68k_quick::store<step>(p + at, movem_reg(static_cast<u32>(__builtin_ctz(m))));
      m68k_quick::write_books<step>(t.low + at);
      at += step;
    }
  }
  return true;
}

template <u32 C, i32 S> bool q_movem_load(const m68k_insn* in) {
  constexpr u32 step = bytes_of<S>;
  const movem_transfer t = movem_transfer_of<C, S>(in);
  const u8* p = m68k_quick::range_read_at(t.low, t.n * step);
  if (p == nullptr || t.n == 0 || !m68k_quick::track_reads<step>(t.low, t.n)) [[unlikely]]
    return false;
  u32 at = 0;
  for (u32 m = t.mask; m != 0; m &= m - 1) {
    const u32 v = m68k_quick::load<step>(p + at);
    movem_reg(static_cast<u32>(__builtin_ctz(m))) = S == M68K_SZ_L ? v : sext16(v);
    m68k_quick::read_books<step>(t.low + at);
    at += step;
  }
  if constexpr (C == C_POST) A(t.an) = t.from + t.n * step;
  return true;
}

}  // namespace

}  // namespace m68k_interp_detail
