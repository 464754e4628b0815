// The arithmetic and logic bodies of the specialised handlers: ADD SUB AND
// OR EOR CMP in their register and memory forms, the immediate and quick
// operations, ADDA SUBA CMPA, TST, CLR, MULU MULS, DIVU DIVS, the bit
// operations on a data register and the register shifts and rotates.
#pragma once

#include "core/m68k_interp_fast.h"
#include "core/m68k_regs.h"

namespace m68k_interp_detail {

// Internal linkage in each fast file (see core/m68k_interp_fast.h).
namespace {

// <ea> op Dn -> Dn (ADD, SUB, AND, OR) and CMP <ea>,Dn.
template <bool Q, u32 OP, u32 SC, i32 S> bool b_alu_to_d(const m68k_insn* in) {
  const u32 reg = the_reg(in);
  u32 s;
  if (!source<Q, SC, S>(in, 1, ea_reg(in), &s)) [[unlikely]]
    return false;
  if constexpr (OP == OP_AND || OP == OP_OR) {
    write_d<S>(reg, alu<OP, S>(D(reg), s));
  } else {
    const u32 r = alu<OP, S>(D(reg) & mask_of<S>, s & mask_of<S>);
    if constexpr (OP != OP_CMP) write_d<S>(reg, r);
  }
  return true;
}

// Dn op <ea> -> <ea> (ADD, SUB, AND, OR, EOR).
template <bool Q, u32 OP, u32 DI, i32 S> bool b_alu_to_ea(const m68k_insn* in) {
  const u32 s = (OP == OP_ADD || OP == OP_SUB) ? D(the_reg(in)) & mask_of<S> : D(the_reg(in));
  return modify<Q, dst_classes[DI], S>(in, 1, ea_reg(in), [s](u32 d) { return alu<OP, S>(d, s); });
}

// ORI ANDI EORI ADDI SUBI #imm,<ea>.
template <bool Q, u32 OP, u32 DI, i32 S> bool b_imm_to_ea(const m68k_insn* in) {
  const u32 s = in->imm;
  return modify<Q, dst_classes[DI], S>(in, 1 + ext_words(C_IMM, S), ea_reg(in),
                                       [s](u32 d) { return alu<OP, S>(d, s); });
}

template <bool Q, u32 SC, i32 S> bool b_cmpi(const m68k_insn* in) {
  u32 d;
  if (!source<Q, SC, S>(in, 1 + ext_words(C_IMM, S), ea_reg(in), &d)) [[unlikely]]
    return false;
  alu<OP_CMP, S>(d & mask_of<S>, in->imm);
  return true;
}

template <bool Q, bool ADD, u32 DI, i32 S> bool b_quick(const m68k_insn* in) {
  const u32 s = in->imm;
  return modify<Q, dst_classes[DI], S>(in, 1, ea_reg(in),
                                       [s](u32 d) { return alu < ADD ? OP_ADD : OP_SUB, S > (d, s); });
}

template <bool ADD> i32 h_quick_a(const m68k_insn* in) {
  u32& a = A(ea_reg(in));
  a = ADD ? a + in->imm : a - in->imm;
  return done(in);
}

// ADDA SUBA CMPA.
template <bool Q, u32 OP, u32 SC, i32 S> bool b_alu_a(const m68k_insn* in) {
  u32 v;
  if (!source<Q, SC, S>(in, 1, ea_reg(in), &v)) [[unlikely]]
    return false;
  const u32 s = sext(v, S);
  u32& a = A(the_reg(in));
  if constexpr (OP == OP_CMP) flags_cmp(a, s, M68K_SZ_L);
  else a = OP == OP_ADD ? a + s : a - s;
  return true;
}

template <bool Q, u32 SC, i32 S> bool b_tst(const m68k_insn* in) {
  u32 v;
  if (!source<Q, SC, S>(in, 1, ea_reg(in), &v)) [[unlikely]]
    return false;
  flags_logic(v, S);
  return true;
}

template <bool Q, u32 DI, i32 S> bool b_clr(const m68k_insn* in) {
  if (!modify<Q, dst_classes[DI], S>(in, 1, ea_reg(in), [](u32) { return 0u; })) [[unlikely]]
    return false;
  flags_logic(0, S);
  return true;
}

template <bool Q, bool SIGNED, u32 SC> bool b_mul(const m68k_insn* in) {
  u32 v;
  if (!source<Q, SC, M68K_SZ_W>(in, 1, ea_reg(in), &v)) [[unlikely]]
    return false;
  const u32 s = v & 0xFFFF;
  const u32 reg = the_reg(in);
  const u32 d = D(reg) & 0xFFFF;
  const u32 r =
      SIGNED ? static_cast<u32>(static_cast<i32>(static_cast<i16>(s)) * static_cast<i32>(static_cast<i16>(d))) : s * d;
  D(reg) = r;
  flags_logic(r, M68K_SZ_L);
  return true;
}

M68K_BODY_FORMS(alu_to_d, u32 OP M68K_COMMA u32 SC M68K_COMMA i32 S, OP M68K_COMMA SC M68K_COMMA S)
M68K_BODY_FORMS(alu_to_ea, u32 OP M68K_COMMA u32 DI M68K_COMMA i32 S, OP M68K_COMMA DI M68K_COMMA S)
M68K_BODY_FORMS(imm_to_ea, u32 OP M68K_COMMA u32 DI M68K_COMMA i32 S, OP M68K_COMMA DI M68K_COMMA S)
M68K_BODY_FORMS(cmpi, u32 SC M68K_COMMA i32 S, SC M68K_COMMA S)
M68K_BODY_FORMS(quick, bool ADD M68K_COMMA u32 DI M68K_COMMA i32 S, ADD M68K_COMMA DI M68K_COMMA S)
M68K_BODY_FORMS(alu_a, u32 OP M68K_COMMA u32 SC M68K_COMMA i32 S, OP M68K_COMMA SC M68K_COMMA S)
M68K_BODY_FORMS(tst, u32 SC M68K_COMMA i32 S, SC M68K_COMMA S)
M68K_BODY_FORMS(clr, u32 DI M68K_COMMA i32 S, DI M68K_COMMA S)
M68K_BODY_FORMS(mul, bool SIGNED M68K_COMMA u32 SC, SIGNED M68K_COMMA SC)

// The flags of a shift or rotate of result r (masked) with carry c and
// overflow vf: N and Z from r, V = vf, C = c, and X = c with SET_X, else kept
// (pending or not).
template <i32 S, bool SET_X> [[gnu::always_inline]] inline void shift_flags(u32 r, u32 c, u32 vf = 0) {
  const u32 f = static_cast<u32>(r == 0) << 2 | (r >> (8 * bytes_of<S> - 1)) << 3 | vf << 1 | c;
  if constexpr (SET_X) {
    m68k_regs.sr = static_cast<u16>((m68k_regs.sr & ~0x1F) | f | c << 4);
    m68k_lazy.x_pending = 0;
  } else {
    m68k_regs.sr = static_cast<u16>((m68k_regs.sr & ~0x0F) | f);
  }
  m68k_lazy.pending = LAZY_NONE;
}

// The shift or rotate of kind K of v (masked) by n (0-63), with its flags as
// do_shift sets them, worked out for the kind and size alone.
template <u32 K, i32 S> [[gnu::always_inline]] inline u32 shift_by(u32 v, u32 n) {
  constexpr u32 w = 8 * bytes_of<S>, mask = mask_of<S>;
  if constexpr (K == M68K_ROL || K == M68K_ROR) {
    const u32 k = n % w;
    const u32 r = k == 0 ? v : (K == M68K_ROL ? (v << k | v >> (w - k)) : (v >> k | v << (w - k))) & mask;
    shift_flags<S, false>(r, n == 0 ? 0 : K == M68K_ROL ? r & 1 : r >> (w - 1));
    return r;
  } else if constexpr (K == M68K_ROXL || K == M68K_ROXR) {
    // A rotate through X over w + 1 bits, right by k being left by w + 1 - k;
    // X and C are the bit that ends up in X (X itself for no rotate).
    const u32 x = x_now();
    u32 k = n % (w + 1);
    if (K == M68K_ROXR && k != 0) k = w + 1 - k;
    u32 r = v, c = x;
    if (k != 0) {
      const u64 full = u64{x} << w | v;
      const u64 rot = (full << k | full >> (w + 1 - k)) & ((u64{1} << (w + 1)) - 1);
      r = static_cast<u32>(rot) & mask;
      c = static_cast<u32>(rot >> w) & 1;
    }
    shift_flags<S, true>(r, c);
    return r;
  } else {
    if (n == 0) {
      shift_flags<S, false>(v, 0);
      return v;
    }
    u32 r, c, vf = 0;
    if (n < w) {
      if constexpr (K == M68K_LSL || K == M68K_ASL) {
        r = (v << n) & mask, c = (v >> (w - n)) & 1;
        if constexpr (K == M68K_ASL) {
          // The sign survives when the top n + 1 bits are all equal.
          const u32 top = (mask >> (w - n - 1)) << (w - n - 1) & mask, t = v & top;
          vf = t != 0 && t != top;
        }
      } else if constexpr (K == M68K_LSR) {
        r = v >> n, c = (v >> (n - 1)) & 1;
      } else {
        r = static_cast<u32>(static_cast<i32>(sext(v, S)) >> n) & mask, c = (v >> (n - 1)) & 1;
      }
    } else {
      const u32 top = v >> (w - 1);
      r = K == M68K_ASR ? (top != 0 ? mask : 0) : 0;
      c = K == M68K_LSL || K == M68K_ASL ? (n == w ? v & 1 : 0) : K == M68K_LSR ? (n == w ? top : 0) : top;
      if constexpr (K == M68K_ASL) vf = v != 0;
    }
    shift_flags<S, true>(r, c, vf);
    return r;
  }
}

// Register shifts and rotates: N the immediate count (1-8), or 0 for a
// count in a register. With the kind, size and count constants the shift
// comes down to the one case that applies.
template <u32 K, i32 S, u32 N> i32 h_shift(const m68k_insn* in) {
  const u32 n = N == 0 ? (D(ea_reg(in)) & 63) : N;
  const u32 reg = the_reg(in);
  write_d<S>(reg, shift_by<K, S>(D(reg) & mask_of<S>, n));
  return done(in);
}

// Dn divided by the word s (not 0), as DIVU or DIVS.
template <bool SIGNED> [[gnu::always_inline]] inline void divide_into(u32 reg, u32 s) {
  const u32 d = D(reg);
  u32 q, rem;
  bool overflow;
  if constexpr (SIGNED) {
    const i64 dd = static_cast<i32>(d), ds = static_cast<i16>(s);
    const i64 sq = dd / ds;
    q = static_cast<u32>(sq);
    rem = static_cast<u32>(dd % ds);
    overflow = sq < -32768 || sq > 32767;
  } else {
    q = d / s;
    rem = d % s;
    overflow = q > 0xFFFF;
  }
  if (overflow) [[unlikely]] {
    settle_flags();
    m68k_regs.sr = static_cast<u16>((m68k_regs.sr & ~0x0F) | F_N | F_V);
  } else {
    D(reg) = (rem << 16) | (q & 0xFFFF);
    flags_logic(q, M68K_SZ_W);
  }
}

// DIVU DIVS <ea>,Dn.
template <bool SIGNED, u32 SC> i32 h_div(const m68k_insn* in) {
  const u32 s = read_op<SC, M68K_SZ_W>(in, 1, ea_reg(in)) & 0xFFFF;
  if (s == 0) [[unlikely]]
    return zero_divisor();
  divide_into<SIGNED>(the_reg(in), s);
  return done(in);
}

// The same with a quick read of a divisor in memory; a zero divisor, whose
// exception makes accesses of its own, is one for the plain body.
template <bool SIGNED, u32 SC> bool q_div(const m68k_insn* in) {
  const u32 r = ea_reg(in);
  const quick_operand q = quick_plan<SC, M68K_SZ_W, Q_READ>(in, 1, r);
  if (q.p == nullptr || m68k_quick::load<2>(q.p) == 0 || !read_quick<M68K_SZ_W>(q)) [[unlikely]] {
    quick_undo<SC>(q, r);
    return false;
  }
  divide_into<SIGNED>(the_reg(in), quick_read<M68K_SZ_W>(q));
  return true;
}

// BTST BCHG BCLR BSET on a data register, the bit number immediate or in a
// register (modulo 32); only Z changes.
template <u32 K, bool REG_NUM> i32 h_bit_d(const m68k_insn* in) {
  const u32 num = REG_NUM ? D(the_reg(in)) : in->imm;
  const u32 m = 1u << (num & 31);
  u32& d = D(ea_reg(in));
  settle_flags();
  u16& f = m68k_regs.sr;
  f = static_cast<u16>((d & m) ? (f & ~F_Z) : (f | F_Z));
  if constexpr (K == M68K_BCHG) d ^= m;
  else if constexpr (K == M68K_BCLR) d &= ~m;
  else if constexpr (K == M68K_BSET) d |= m;
  return done(in);
}

}  // namespace

}  // namespace m68k_interp_detail
