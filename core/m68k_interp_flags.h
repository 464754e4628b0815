// Condition codes of the Tier-3 interpreter: the flag bits of SR, the flags
// that moves, logic operations, compares, additions and subtractions leave
// pending and how they are settled into SR, the condition codes of Bcc, DBcc
// and Scc (read from SR or straight from what is pending), and the shifts
// and rotates, which set their flags at once. For the interpreter's own files.
#pragma once

#include "base/types.h"
#include "core/m68k_decode.h"
#include "core/m68k_regs.h"

// ---- Condition codes worked out when read -------------------------------------
//
// Moves, logic operations, tests, compares, additions and subtractions leave
// N, Z, V and C pending: while `pending` is set (1: the 32-bit d - s, a logic
// result counting as itself - 0; 2: the 32-bit d + s; the operands shifted to
// the top of 32 bits), those four bits of SR are that operation's, not what
// m68k_regs.sr holds. Likewise X, set by additions, subtractions and their
// kin, is `x` while `x_pending` is set. Whoever reads or writes SR outside
// the handlers that know this settles first (m68k_interp_settle_flags): the
// runs and steps when they return, the core before a fiber switch or a
// report (through the hook the chain installs, glue_sr_settle_hook), the
// write-watch hook, the general executor.
struct m68k_lazy_flags {
  u32 d;
  u32 s;
  u32 pending;
  u8 x;
  u8 x_pending;
};
extern m68k_lazy_flags m68k_lazy;

// The condition-code bits of a 32-bit result r with overflow v and carry c.
inline u32 m68k_nzvc_of(u32 r, u32 v, u32 c) {
  return (static_cast<u32>(r == 0) << 2) | ((r >> 31) << 3) | (v << 1) | c;
}

// N, Z, V and C of the 32-bit d - s.
inline u32 m68k_nzvc32(u32 d, u32 s) {
  u32 r;
  i32 sr;
  const u32 c = __builtin_sub_overflow(d, s, &r);
  const u32 v = __builtin_sub_overflow(static_cast<i32>(d), static_cast<i32>(s), &sr);
  return m68k_nzvc_of(r, v, c);
}

namespace m68k_interp_detail {

enum : u16 { F_C = 0x01, F_V = 0x02, F_Z = 0x04, F_N = 0x08, F_X = 0x10 };
constexpr u16 SR_MASK = 0xA71F;

// ---- Operand sizes ---------------------------------------------------------------

inline u32 size_mask(i32 sz) { return sz == M68K_SZ_B ? 0xFFu : sz == M68K_SZ_W ? 0xFFFFu : 0xFFFFFFFFu; }
inline u32 size_msb(i32 sz) { return sz == M68K_SZ_B ? 0x80u : sz == M68K_SZ_W ? 0x8000u : 0x80000000u; }
inline u32 size_bits(i32 sz) { return sz == M68K_SZ_B ? 8u : sz == M68K_SZ_W ? 16u : 32u; }
inline u32 sext8(u32 v) { return static_cast<u32>(static_cast<i32>(static_cast<i8>(static_cast<u8>(v)))); }
inline u32 sext16(u32 v) { return static_cast<u32>(static_cast<i32>(static_cast<i16>(static_cast<u16>(v)))); }
inline u32 sext(u32 v, i32 sz) { return sz == M68K_SZ_B ? sext8(v) : sz == M68K_SZ_W ? sext16(v) : v; }

// ---- Flags -----------------------------------------------------------------

// The flag bits are computed without branches: each is the operand size's
// top bit of an expression, shifted into place.
inline u32 top_bit(u32 x, i32 sz) { return (x >> (size_bits(sz) - 1)) & 1; }

inline u16 nz_bits(u32 res, i32 sz) {
  return static_cast<u16>((static_cast<u32>((res & size_mask(sz)) == 0) << 2) | (top_bit(res, sz) << 3));
}

// The condition codes are worked out the way the host's carry and overflow
// give them: the operands moved to the top of 32 bits. N, Z, V and C are left
// pending (m68k_lazy) as a subtraction d - s (moves, logic results against
// 0, compares, subtractions) or an addition d + s; X, which add and subtract
// set to their carry, is set at once.
enum : u32 { LAZY_NONE = 0, LAZY_SUB = 1, LAZY_ADD = 2 };

inline void flags_pending(u32 d, u32 s, u32 kind) {
  m68k_lazy.d = d;
  m68k_lazy.s = s;
  m68k_lazy.pending = kind;
}

inline void set_x(u32 x) {
  m68k_lazy.x = static_cast<u8>(x);
  m68k_lazy.x_pending = 1;
}

// X as it stands, pending or not.
inline u32 x_now() { return m68k_lazy.x_pending ? m68k_lazy.x : (m68k_regs.sr >> 4) & 1u; }

// N and Z of the result, V = C = 0.
inline void flags_logic(u32 res, i32 sz) { flags_pending(res << (32 - size_bits(sz)), 0, LAZY_SUB); }

inline void flags_add(u32 d, u32 s, i32 sz) {
  const u32 sh = 32 - size_bits(sz);
  const u32 dd = d << sh, ss = s << sh;
  set_x(dd + ss < dd);
  flags_pending(dd, ss, LAZY_ADD);
}

inline void flags_sub(u32 d, u32 s, i32 sz) {
  const u32 sh = 32 - size_bits(sz);
  const u32 dd = d << sh, ss = s << sh;
  set_x(dd < ss);
  flags_pending(dd, ss, LAZY_SUB);
}

// X is kept.
inline void flags_cmp(u32 d, u32 s, i32 sz) {
  const u32 sh = 32 - size_bits(sz);
  flags_pending(d << sh, s << sh, LAZY_SUB);
}

inline u16 sub_vc(u32 d, u32 s, u32 r, i32 sz) {
  const u32 v = top_bit((s ^ d) & (r ^ d), sz);
  const u32 c = top_bit((s & ~d) | (r & ~d) | (s & r), sz);
  return static_cast<u16>((v << 1) | c);
}

// N, Z, V and C of the 32-bit d + s.
inline u32 add_nzvc32(u32 d, u32 s) {
  u32 r;
  i32 sr;
  const u32 c = __builtin_add_overflow(d, s, &r);
  const u32 v = __builtin_add_overflow(static_cast<i32>(d), static_cast<i32>(s), &sr);
  return m68k_nzvc_of(r, v, c);
}

// N, Z, V and C of what is pending (pending not LAZY_NONE).
inline u32 pending_nzvc() {
  return m68k_lazy.pending == LAZY_SUB ? m68k_nzvc32(m68k_lazy.d, m68k_lazy.s) : add_nzvc32(m68k_lazy.d, m68k_lazy.s);
}

// ADDX, SUBX, NEGX, and the BCD operations: Z is only ever cleared.
inline void flags_extended(u16 vc_bits, u32 res, i32 sz) {
  u16 sr = m68k_regs.sr;
  const bool keep_z = (res & size_mask(sz)) == 0 && (sr & F_Z);
  u16 f = static_cast<u16>(vc_bits & (F_V | F_C));
  if (f & F_C) f |= F_X;
  if (res & size_msb(sz)) f |= F_N;
  if (keep_z) f |= F_Z;
  m68k_regs.sr = static_cast<u16>((sr & ~0x1F) | f);
  m68k_lazy.pending = LAZY_NONE;
  m68k_lazy.x_pending = 0;
}

inline u32 x_bit() { return x_now(); }

// Condition code `cond` (0-15) against the status register `sr`. N != V is
// N moved onto V and the two compared in one bit.
[[gnu::always_inline]] inline bool cond_holds(u32 cond, u16 sr) {
  const bool c = sr & F_C, v = sr & F_V, z = sr & F_Z, n = sr & F_N;
  const bool nv = ((sr >> 2) ^ sr) & F_V;
  switch (cond & 15) {
    case 0: return true;
    case 1: return false;
    case 2: return !c && !z;
    case 3: return c || z;
    case 4: return !c;
    case 5: return c;
    case 6: return !z;
    case 7: return z;
    case 8: return !v;
    case 9: return v;
    case 10: return !n;
    case 11: return n;
    case 12: return !nv;
    case 13: return nv;
    case 14: return !z && !nv;
    default: return z || nv;
  }
}

// Condition code `cond` of the 32-bit subtraction d - s, straight from the
// operands.
[[gnu::always_inline]] inline bool cond_of_sub(u32 cond, u32 d, u32 s) {
  const i32 sd = static_cast<i32>(d), ss = static_cast<i32>(s);
  i32 r;
  switch (cond & 15) {
    case 0: return true;
    case 1: return false;
    case 2: return d > s;
    case 3: return d <= s;
    case 4: return d >= s;
    case 5: return d < s;
    case 6: return d != s;
    case 7: return d == s;
    case 8: return !__builtin_sub_overflow(sd, ss, &r);
    case 9: return __builtin_sub_overflow(sd, ss, &r);
    case 10: return static_cast<i32>(d - s) >= 0;
    case 11: return static_cast<i32>(d - s) < 0;
    case 12: return sd >= ss;
    case 13: return sd < ss;
    case 14: return sd > ss;
    default: return sd <= ss;
  }
}

// Condition code `cond` of the 32-bit addition d + s, straight from the
// operands. C is a sum that wraps below d (written so, the host's own carry
// serves and the branch follows the addition). The sum taken in 64 bits
// gives the rest: unsigned, "C clear, Z clear" is a sum from 1 to $FFFFFFFF;
// signed, N != V is a negative sum, and "Z clear, N == V" a positive one (a
// signed sum of -2^32 is the only other one that leaves a zero result).
[[gnu::always_inline]] inline bool cond_of_add(u32 cond, u32 d, u32 s) {
  const u64 us = static_cast<u64>(d) + s;
  const i64 ss = static_cast<i64>(static_cast<i32>(d)) + static_cast<i32>(s);
  i32 r;
  switch (cond & 15) {
    case 0: return true;
    case 1: return false;
    case 2: return us - 1 < 0xFFFFFFFFu;
    case 3: return us - 1 >= 0xFFFFFFFFu;
    case 4: return d + s >= d;
    case 5: return d + s < d;
    case 6: return d + s != 0;
    case 7: return d + s == 0;
    case 8: return !__builtin_add_overflow(static_cast<i32>(d), static_cast<i32>(s), &r);
    case 9: return __builtin_add_overflow(static_cast<i32>(d), static_cast<i32>(s), &r);
    case 10: return static_cast<i32>(d + s) >= 0;
    case 11: return static_cast<i32>(d + s) < 0;
    case 12: return ss >= 0;
    case 13: return ss < 0;
    case 14: return ss > 0;
    default: return ss <= 0;
  }
}

// Condition code `cond` with whatever is pending, for a handler that only
// tests it. A subtraction (compares, moves, tests, logic) is the common case,
// so it is tested first.
[[gnu::always_inline]] inline bool cond_now(u32 cond) {
  if (m68k_lazy.pending == LAZY_SUB) return cond_of_sub(cond, m68k_lazy.d, m68k_lazy.s);
  if (m68k_lazy.pending == LAZY_ADD) return cond_of_add(cond, m68k_lazy.d, m68k_lazy.s);
  return cond_holds(cond, m68k_regs.sr);
}

// ---- Shifts ------------------------------------------------------------------

// Shifts or rotates v (already masked) by n; sets the flags; returns the result.
// Inlined everywhere, so a constant kind leaves only its own case.
[[gnu::always_inline]] inline u32 do_shift(u32 kind, u32 v, u32 n, i32 sz) {
  const u32 w = size_bits(sz);
  const u32 mask = size_mask(sz);
  const u32 msb = size_msb(sz);
  u16 sr = m68k_regs.sr;
  u32 res = v;
  bool c = false;
  bool x = x_now() != 0;
  bool v_flag = false;
  if (n == 0) {
    c = (kind == M68K_ROXL || kind == M68K_ROXR) ? x : false;
  } else {
    switch (kind) {
      case M68K_LSL:
      case M68K_ASL:
        if (n < w) {
          res = (v << n) & mask;
          c = (v >> (w - n)) & 1;
        } else {
          res = 0;
          c = n == w ? (v & 1) : false;
        }
        x = c;
        if (kind == M68K_ASL) {
          if (n >= w) {
            v_flag = v != 0;
          } else {
            // The top n + 1 bits must all be equal for the sign to survive.
            const u32 top = (mask >> (w - n - 1)) << (w - n - 1) & mask;
            const u32 t = v & top;
            v_flag = t != 0 && t != top;
          }
        }
        break;
      case M68K_LSR:
        if (n < w) {
          res = v >> n;
          c = (v >> (n - 1)) & 1;
        } else {
          res = 0;
          c = n == w ? ((v & msb) != 0) : false;
        }
        x = c;
        break;
      case M68K_ASR: {
        const bool neg = (v & msb) != 0;
        if (n < w) {
          res = v >> n;
          if (neg) res |= (mask << (w - n)) & mask;
          c = (v >> (n - 1)) & 1;
        } else {
          res = neg ? mask : 0;
          c = neg;
        }
        x = c;
        break;
      }
      case M68K_ROL: {
        const u32 r = n % w;
        res = r ? (((v << r) | (v >> (w - r))) & mask) : v;
        c = res & 1;
        break;
      }
      case M68K_ROR: {
        const u32 r = n % w;
        res = r ? (((v >> r) | (v << (w - r))) & mask) : v;
        c = (res & msb) != 0;
        break;
      }
      case M68K_ROXL:
      case M68K_ROXR: {
        u32 r = n % (w + 1);
        if (kind == M68K_ROXR && r) r = w + 1 - r;  // right by r = left by w+1-r
        if (r) {
          const u64 full = (static_cast<u64>(x) << w) | v;
          const u64 fmask = (static_cast<u64>(1) << (w + 1)) - 1;
          const u64 rot = ((full << r) | (full >> (w + 1 - r))) & fmask;
          res = static_cast<u32>(rot) & mask;
          x = (rot >> w) & 1;
        }
        c = x;
        break;
      }
      default: break;
    }
  }
  u16 f = nz_bits(res, sz);
  if (c) f |= F_C;
  if (v_flag) f |= F_V;
  if (x) f |= F_X;
  m68k_regs.sr = static_cast<u16>((sr & ~0x1F) | f);
  m68k_lazy.pending = LAZY_NONE;
  m68k_lazy.x_pending = 0;
  return res;
}

// ---- BCD -------------------------------------------------------------------

// Decimal add and subtract as the 68000 does them, also for digits above 9.
// Add: the low digit is corrected by 6 when it exceeds 9, the high digit by
// $60 (with carry) when the sum passes $9F. Subtract: 6 when the low digit
// borrowed, $60 when the binary difference borrowed; the borrow is set when
// either the binary difference or the corrected one is negative. The
// overflow comes from the correction: set when it turns bit 7 of the binary
// sum from 0 to 1, or bit 7 of the binary difference from 1 to 0.
struct bcd_result {
  u32 value;  // the result byte
  bool carry;
  bool overflow;
};

inline bcd_result bcd_add(u32 d, u32 s, u32 xin) {
  const u32 lo = (d & 0x0F) + (s & 0x0F) + xin;
  const u32 bin = (d & 0xF0) + (s & 0xF0) + lo;
  u32 res = bin;
  if (lo > 9) res += 6;
  const bool carry = res > 0x9F;
  if (carry) res += 0x60;
  return {res & 0xFF, carry, (~bin & res & 0x80) != 0};
}

inline bcd_result bcd_sub(u32 d, u32 s, u32 xin) {
  const i32 lo = static_cast<i32>(d & 0x0F) - static_cast<i32>(s & 0x0F) - static_cast<i32>(xin);
  const i32 bin = static_cast<i32>(d) - static_cast<i32>(s) - static_cast<i32>(xin);
  i32 res = bin;
  if (lo < 0) res -= 6;
  if (bin < 0) res -= 0x60;
  return {static_cast<u32>(res) & 0xFF, bin < 0 || res < 0, (bin & ~res & 0x80) != 0};
}

// X and C the carry, N bit 7, Z cleared by a non-zero result (kept
// otherwise), V the overflow.
inline void bcd_flags(const bcd_result& r) {
  u16 sr = m68k_regs.sr;
  u16 f = 0;
  if (r.carry) f |= F_C | F_X;
  if (r.overflow) f |= F_V;
  if (r.value & 0x80) f |= F_N;
  if (r.value == 0 && (sr & F_Z)) f |= F_Z;
  m68k_regs.sr = static_cast<u16>((sr & ~0x1F) | f);
  m68k_lazy.pending = LAZY_NONE;
  m68k_lazy.x_pending = 0;
}

// Works out what is pending into SR: m68k_interp_settle_flags, inline for
// the chain's tick.
inline void settle_flags() {
  if (m68k_lazy.x_pending) {
    m68k_regs.sr = static_cast<u16>((m68k_regs.sr & ~F_X) | (m68k_lazy.x << 4));
    m68k_lazy.x_pending = 0;
  }
  if (m68k_lazy.pending == LAZY_NONE) return;
  m68k_regs.sr = static_cast<u16>((m68k_regs.sr & ~0x0F) | pending_nzvc());
  m68k_lazy.pending = LAZY_NONE;
}

}  // namespace m68k_interp_detail
