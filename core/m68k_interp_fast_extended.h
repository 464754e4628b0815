// The bodies of CMPM (and its loop with a DBcc), ADDX SUBX NEGX, ABCD SBCD
// -(Ay),-(Ax), BTST BCHG BCLR BSET on memory and the one-bit memory shifts
// and rotates; the choice among their handlers (select_extended,
// core/m68k_interp_fast_modify.cpp) is the one core/m68k_interp_fast.cpp asks
// first.
#pragma once

#include "core/m68k_interp_fast.h"
#include "core/m68k_interp_fast_alu.h"  // shift_by
#include "core/m68k_regs.h"

namespace m68k_interp_detail {

// Internal linkage in each fast file (see core/m68k_interp_fast.h).
namespace {

// Whether two planned reads of one instruction can both be quick, their
// tracker steps taken when they can. Two word or long reads of one address
// take the plain path, where the second step could be the one the spin
// tracker stops at; of two different addresses the second step cannot be,
// once the first passed (a byte read's step never stops anything).
template <i32 S> [[gnu::always_inline]] inline bool reads_quick(const quick_operand& a, const quick_operand& b) {
  return a.p != nullptr && b.p != nullptr && (S == M68K_SZ_B || a.a != b.a) && read_quick<S>(a) && read_quick<S>(b);
}

// CMPM (Ay)+,(Ax)+.
template <bool Q, i32 S> bool b_cmpm(const m68k_insn* in) {
  const u32 rx = the_reg(in), ry = ea_reg(in);
  u32 s, d;
  if constexpr (Q) {
    const quick_operand qs = quick_plan<C_POST, S, Q_READ>(in, 0, ry);
    const quick_operand qd = quick_plan<C_POST, S, Q_READ>(in, 0, rx);
    if (!reads_quick<S>(qs, qd)) [[unlikely]] {
      quick_undo<C_POST>(qd, rx);
      quick_undo<C_POST>(qs, ry);
      return false;
    }
    s = quick_read<S>(qs);
    d = quick_read<S>(qd);
  } else {
    s = read_op<C_POST, S>(in, 0, ry);
    d = read_op<C_POST, S>(in, 0, rx);
  }
  flags_cmp(d & mask_of<S>, s & mask_of<S>, S);
  return true;
}

// Z as it stands, pending or not.
inline bool z_now() {
  switch (m68k_lazy.pending) {
    case LAZY_NONE: return (m68k_regs.sr & F_Z) != 0;
    case LAZY_SUB: return m68k_lazy.d == m68k_lazy.s;
    default: return m68k_lazy.d + m68k_lazy.s == 0;
  }
}

// d + s + X (ADD) or d - s - X with the flags of ADDX and SUBX, which set
// all five at once: only X and Z (which is only ever cleared) are read, so
// nothing pending needs settling. The operands are moved to the top of 32
// bits; the carry or borrow is bit 32 of the sum or difference.
template <bool ADD, i32 S> inline u32 extended_op(u32 d, u32 s) {
  constexpr u32 sh = S == M68K_SZ_B ? 24 : S == M68K_SZ_W ? 16 : 0;
  const u64 dd = d << sh, ss = s << sh, x = x_now() << sh;
  const u64 wide = ADD ? dd + ss + x : dd - ss - x;
  const u32 r = static_cast<u32>(wide);
  const u32 v = (ADD ? (dd ^ r) & (ss ^ r) : (dd ^ ss) & (dd ^ r)) >> 31 & 1;
  const u32 c = static_cast<u32>(wide >> 32) & 1;
  // Z as it stands is only looked at for a zero result.
  const bool z = r == 0 && z_now();
  const u32 f = c * (F_C | F_X) | v << 1 | (r >> 31) << 3 | static_cast<u32>(z) << 2;
  m68k_regs.sr = static_cast<u16>((m68k_regs.sr & ~0x1F) | f);
  m68k_lazy.pending = LAZY_NONE;
  m68k_lazy.x_pending = 0;
  return r >> sh;
}

// ADDX SUBX Dy,Dx.
template <bool ADD, i32 S> i32 h_addx_d(const m68k_insn* in) {
  const u32 rx = the_reg(in), ry = ea_reg(in);
  write_d<S>(rx, extended_op<ADD, S>(D(rx) & mask_of<S>, D(ry) & mask_of<S>));
  return done(in);
}

// An operation of two operands -(Ay),-(Ax) of size S (ADDX SUBX ABCD SBCD):
// both reads, then op(d, s) written at the decremented Ax.
template <bool Q, i32 S, typename Op> [[gnu::always_inline]] inline bool predecrement_pair(const m68k_insn* in, Op op) {
  const u32 rx = the_reg(in), ry = ea_reg(in);
  if constexpr (Q) {
    const quick_operand qs = quick_plan<C_PRE, S, Q_READ>(in, 0, ry);
    const quick_operand qd = quick_plan<C_PRE, S, Q_READ>(in, 0, rx);
    u8* const to = m68k_quick::write_at<bytes_of<S>>(qd.a);
    if (to == nullptr || !reads_quick<S>(qs, qd)) [[unlikely]] {
      quick_undo<C_PRE>(qd, rx);
      quick_undo<C_PRE>(qs, ry);
      return false;
    }
    const u32 s = quick_read<S>(qs) & mask_of<S>;
    const u32 d = quick_read<S>(qd) & mask_of<S>;
    const u32 r = op(d, s);
    m68k_quick::write_books<bytes_of<S>>(qd.a);
    m68k_quick::store<bytes_of<S>>(to, r);
  } else {
    const u32 s = read_op<C_PRE, S>(in, 0, ry) & mask_of<S>;
    const u32 d = read_op<C_PRE, S>(in, 0, rx) & mask_of<S>;
    write_at<S>(A(rx), op(d, s));
  }
  return true;
}

// ADDX SUBX -(Ay),-(Ax).
template <bool Q, bool ADD, i32 S> bool b_addx_m(const m68k_insn* in) {
  return predecrement_pair<Q, S>(in, [](u32 d, u32 s) { return extended_op<ADD, S>(d, s); });
}

// The decimal d + s + X (ADD) or d - s - X of two bytes with its flags
// (Z, only ever cleared, read from SR settled).
template <bool ADD> inline u32 bcd_op(u32 d, u32 s) {
  const bcd_result r = ADD ? bcd_add(d, s, x_now()) : bcd_sub(d, s, x_now());
  settle_flags();
  bcd_flags(r);
  return r.value;
}

// ABCD SBCD -(Ay),-(Ax).
template <bool Q, bool ADD> bool b_bcd_m(const m68k_insn* in) {
  return predecrement_pair<Q, M68K_SZ_B>(in, bcd_op<ADD>);
}

// NEGX <ea>: 0 - operand - X.
template <bool Q, u32 DI, i32 S> bool b_negx(const m68k_insn* in) {
  return modify<Q, dst_classes[DI], S>(in, 1, ea_reg(in), [](u32 v) { return extended_op<false, S>(0, v); });
}

// Z of a bit test, on SR settled: set when the bit is clear.
inline void bit_z(u32 v, u32 m) {
  settle_flags();
  u16& f = m68k_regs.sr;
  f = static_cast<u16>((v & m) != 0 ? (f & ~F_Z) : (f | F_Z));
}

// BTST BCHG BCLR BSET on a byte in memory of class C, the bit number (modulo
// 8) in a register or in the word before the operand's extension words.
template <bool Q, u32 K, bool REG_NUM, u32 C> bool b_bit_m(const m68k_insn* in) {
  const u32 m = 1u << ((REG_NUM ? D(the_reg(in)) : in->imm) & 7);
  constexpr u32 i = REG_NUM ? 1 : 2;
  if constexpr (K == M68K_BTST) {
    u32 v;
    if (!source<Q, C, M68K_SZ_B>(in, i, ea_reg(in), &v)) [[unlikely]]
      return false;
    bit_z(v, m);
    return true;
  } else {
    return modify<Q, C, M68K_SZ_B>(in, i, ea_reg(in), [m](u32 v) {
      bit_z(v, m);
      return (K == M68K_BCHG ? v ^ m : K == M68K_BCLR ? v & ~m : v | m) & 0xFF;
    });
  }
}

// The one-bit shifts and rotates of a word in memory of class C.
template <bool Q, u32 K, u32 C> bool b_shift_m(const m68k_insn* in) {
  return modify<Q, C, M68K_SZ_W>(in, 1, ea_reg(in), [](u32 v) { return shift_by<K, M68K_SZ_W>(v, 1); });
}

M68K_BODY_FORMS(cmpm, i32 S, S)
M68K_BODY_FORMS(addx_m, bool ADD M68K_COMMA i32 S, ADD M68K_COMMA S)
M68K_BODY_FORMS(bcd_m, bool ADD, ADD)
M68K_BODY_FORMS(negx, u32 DI M68K_COMMA i32 S, DI M68K_COMMA S)
M68K_BODY_FORMS(bit_m, u32 K M68K_COMMA bool REG_NUM M68K_COMMA u32 C, K M68K_COMMA REG_NUM M68K_COMMA C)
M68K_BODY_FORMS(shift_m, u32 K M68K_COMMA u32 C, K M68K_COMMA C)

// A CMPM (entry e) and the DBcc after it (entry d) that branches back to it,
// as the chain runs them: each turn the CMPM's two reads quick, its cost off
// the meter, DBcc's condition and count, its cost, and back to the CMPM
// without going through the handlers, until the loop ends, the meter is
// spent or a read of the CMPM needs its plain body. The entries hold their
// keys while the loop runs: its accesses only read.
//
// Nothing outside the loop looks while it runs, so it keeps the address
// registers (one when both are the same, SAME), the counter, the access
// count and the spin tracker in locals and writes them back, with the last
// CMPM's flags and charge, on its way out. Each turn's reads are those of
// CMPM's quick body: both in work RAM or the ROM image, a word or long pair
// at two addresses, the first's spin step short of the limit (the second's,
// at another address, starts a run); a byte read ends the poll tracker's run.
template <i32 S, u32 COND, bool SAME> i32 t_cmpm_dbcc(m68k_cache_entry* e, m68k_cache_entry* d, i64 meter) {
  constexpr u32 B = bytes_of<S>;
  constexpr u32 sh = 32 - 8 * B;
  const u32 rx = the_reg(&e->in), ry = ea_reg(&e->in);
  const u32 sy = ea_step(S, ry), sx = ea_step(S, rx);
  u32& counter = D(the_reg(&d->in));
  u32 ay = A(ry), ax = SAME ? ay + sy : A(rx);
  u32 n = counter;
  m68k_quick::read_run run = m68k_quick::read_run_start();
  i64 charged = 0;
  u32 s = 0, v = 0;
  bool ran = false;
  enum { ENDED, PLAIN, CMPM_SPENT, DBCC_SPENT } out;
  for (;;) {
    const u32 as = ay & 0xFFFFFF, ad = ax & 0xFFFFFF;
    const u8* const ps = m68k_quick::read_at<B>(as);
    const u8* const pd = m68k_quick::read_at<B>(ad);
    if (ps == nullptr || pd == nullptr || (B != 1 && as == ad) || !m68k_quick::read_run_pair<B>(run, as, ad))
        [[unlikely]] {
      out = PLAIN;
      break;
    }
    s = m68k_quick::load<B>(ps);
    v = m68k_quick::load<B>(pd);
    if constexpr (SAME) {
      ay += sy + sx;
      ax = ay + sy;
    } else {
      ay += sy;
      ax += sx;
    }
    ran = true;
    charged = meter;
    if (meter_spend(meter, e->cost)) [[unlikely]] {
      out = CMPM_SPENT;
      break;
    }
    if (cond_of_sub(COND, v << sh, s << sh) || (n & 0xFFFF) == 0) {
      out = ENDED;
      break;
    }
    n -= 1;
    if (meter_spend(meter, d->cost)) [[unlikely]] {
      out = DBCC_SPENT;
      break;
    }
  }
  A(ry) = ay;
  if constexpr (!SAME) A(rx) = ax;
  m68k_quick::read_run_end<B>(run, ran);
  if (ran) {
    m68k_quick::charged(charged);
    flags_cmp(v, s, S);
  }
  switch (out) {
    case PLAIN: counter = n; return threaded_plain<h_cmpm<S>>(e, meter);
    case CMPM_SPENT:
      counter = n;
      m68k_regs.pc = e->next_pc;
      return chain_budget_spent(e, meter);
    case DBCC_SPENT:
      counter = n;
      m68k_regs.pc = static_cast<u32>(d->in.target);
      return chain_budget_spent(d, meter);
    case ENDED: break;
  }
  counter = cond_of_sub(COND, v << sh, s << sh) ? n : n | 0xFFFF;
  return chain_next<M68K_NEXT_LINE>(d, meter);
}

// CMPM: the loop above when the next entry is such a DBcc, else the
// instruction on its own.
template <i32 S, bool SAME, u32... C>
constexpr arr<i32 (*)(m68k_cache_entry*, m68k_cache_entry*, i64), 16> cmpm_dbcc_row(std::integer_sequence<u32, C...>) {
  return {&t_cmpm_dbcc<S, C, SAME>...};
}
template <i32 S> i32 t_cmpm(m68k_cache_entry* e, i64 meter) {
  constexpr auto loops = cmpm_dbcc_row<S, false>(std::make_integer_sequence<u32, 16>{});
  constexpr auto same_loops = cmpm_dbcc_row<S, true>(std::make_integer_sequence<u32, 16>{});
  m68k_cache_entry* const d = e->next;
  const u32 pc = static_cast<u32>(e->in.pc);
  if (d->key == e->next_pc && d->in.kind == M68K_DBCC && d->jump == e && static_cast<u32>(d->in.target) == pc &&
      e->key == pc) [[likely]]
    return (the_reg(&e->in) == ea_reg(&e->in) ? same_loops : loops)[(d->in.words[0] >> 8) & 15](e, d, meter);
  return threaded_quick<h_cmpm<S>, &q_cmpm<S>, true>(e, meter);
}

}  // namespace

}  // namespace m68k_interp_detail
