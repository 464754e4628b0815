// The Z80's registers, conditions and ALU on a register file: the record
// itself or the slice loop's live copy of its hot part (machine/z80_slice.cpp),
// either of which has the fields a, flags, b to l, sp, ix, iy, memptr and r.
// For the core's own files (machine/z80_internal.h lists them).
#pragma once

#include "base/types.h"
#include "machine/z80_internal.h"

namespace z80_detail {

// ---- Registers ---------------------------------------------------------------

Z80_INLINE u16 pair(u8 hi, u8 lo) { return static_cast<u16>((hi << 8) | lo); }
Z80_INLINE u8 hi8(u16 v) { return static_cast<u8>(v >> 8); }
Z80_INLINE u8 lo8(u16 v) { return static_cast<u8>(v); }
Z80_INLINE void set_hi8(u16& r, u8 v) { r = static_cast<u16>((r & 0x00FF) | (v << 8)); }
Z80_INLINE void set_lo8(u16& r, u8 v) { r = static_cast<u16>((r & 0xFF00) | v); }

template <class Z> Z80_INLINE u16 get_bc(const Z* z) { return pair(z->b, z->c); }
template <class Z> Z80_INLINE u16 get_de(const Z* z) { return pair(z->d, z->e); }
template <class Z> Z80_INLINE u16 get_hl(const Z* z) { return pair(z->h, z->l); }
template <class Z> Z80_INLINE void set_bc(Z* z, u16 v) {
  z->b = static_cast<u8>(v >> 8);
  z->c = static_cast<u8>(v);
}
template <class Z> Z80_INLINE void set_de(Z* z, u16 v) {
  z->d = static_cast<u8>(v >> 8);
  z->e = static_cast<u8>(v);
}
template <class Z> Z80_INLINE void set_hl(Z* z, u16 v) {
  z->h = static_cast<u8>(v >> 8);
  z->l = static_cast<u8>(v);
}

// 8-bit register by its 3-bit code (B C D E H L - A); 6, (HL), is handled
// by the callers.
template <class Z> Z80_INLINE u8 reg8(const Z* z, int code) {
  switch (code) {
    case 0: return z->b;
    case 1: return z->c;
    case 2: return z->d;
    case 3: return z->e;
    case 4: return z->h;
    case 5: return z->l;
    default: return z->a;
  }
}
template <class Z> Z80_INLINE void set_reg8(Z* z, int code, u8 v) {
  switch (code) {
    case 0: z->b = v; break;
    case 1: z->c = v; break;
    case 2: z->d = v; break;
    case 3: z->e = v; break;
    case 4: z->h = v; break;
    case 5: z->l = v; break;
    default: z->a = v; break;
  }
}
// The same with H and L replaced by the halves of an index register.
template <class Z> Z80_INLINE u8 reg8x(const Z* z, int code, u16 index) {
  if (code == 4) return hi8(index);
  if (code == 5) return lo8(index);
  return reg8(z, code);
}
template <class Z> Z80_INLINE void set_reg8x(Z* z, int code, u16& index, u8 v) {
  if (code == 4) set_hi8(index, v);
  else if (code == 5) set_lo8(index, v);
  else set_reg8(z, code, v);
}

template <class Z> Z80_INLINE void inc_r(Z* z) { z->r = FT.r_next[z->r]; }

template <class Z> Z80_INLINE bool condition(const Z* z, int cc) {
  const u8 f = z->flags;
  switch (cc) {
    case 0: return !(f & FZ);
    case 1: return (f & FZ) != 0;
    case 2: return !(f & FC);
    case 3: return (f & FC) != 0;
    case 4: return !(f & FP);
    case 5: return (f & FP) != 0;
    case 6: return !(f & FS);
    default: return (f & FS) != 0;
  }
}

// ---- Arithmetic ----------------------------------------------------------------

// Every 8-bit add, subtract, compare, increment, decrement and negate is an
// add-with-carry: S Z Y X from the result, H = carry out of bit 3, P/V =
// signed overflow, N = 0, C = carry out of bit 7; a subtraction is that on
// NOT b and NOT borrow with H and C inverted and N set, which makes H, P/V and
// C the borrows of a - b - borrow. Both read the carries off a ^ b ^ result.
Z80_INLINE u8 add8(u8 a, u8 b, unsigned carry, u8& f) {
  const unsigned r = a + b + carry;
  f = static_cast<u8>(FT.szyx[r & 0xFF] | FT.add_hvc[(a ^ b ^ r) >> 4]);
  return static_cast<u8>(r);
}
Z80_INLINE u8 sub8(u8 a, u8 b, unsigned borrow, u8& f) {
  const unsigned r = a - b - borrow;
  f = static_cast<u8>(FT.szyx[r & 0xFF] | FT.sub_hvcn[((a ^ b ^ r) >> 4) & 0x1F]);
  return static_cast<u8>(r);
}

template <class Z> Z80_INLINE void alu(Z* z, int op, u8 v) {
  const u8 a = z->a;
  u8 f;
  switch (op) {
    case 0: z->a = add8(a, v, 0, f); break;
    case 1: z->a = add8(a, v, z->flags >> 7, f); break;
    case 2: z->a = sub8(a, v, 0, f); break;
    case 3: z->a = sub8(a, v, z->flags >> 7, f); break;
    case 4:
      z->a = a & v;
      f = static_cast<u8>(FT.szyxp[z->a] | FH);
      break;
    case 5:
      z->a = a ^ v;
      f = FT.szyxp[z->a];
      break;
    case 6:
      z->a = a | v;
      f = FT.szyxp[z->a];
      break;
    default: {  // CP: Y and X from the operand
      const unsigned r = a - v;
      f = static_cast<u8>((FT.szyx[r & 0xFF] & (FS | FZ)) | FT.yx[v] | FT.sub_hvcn[((a ^ v ^ r) >> 4) & 0x1F]);
      break;
    }
  }
  z->flags = f;
}

// INC and DEC keep C.
template <class Z> Z80_INLINE u8 inc8(Z* z, u8 v) {
  const u8 r = static_cast<u8>(v + 1);
  z->flags = static_cast<u8>(FT.inc[r] | (z->flags & FC));
  return r;
}
template <class Z> Z80_INLINE u8 dec8(Z* z, u8 v) {
  const u8 r = static_cast<u8>(v - 1);
  z->flags = static_cast<u8>(FT.dec[r] | (z->flags & FC));
  return r;
}

// 16-bit additions, defined as two 8-bit core operations (low bytes, then
// high bytes with the carry): H, C, Y and X are those of the high byte, so H
// is the carry into bit 12 and C the one out of bit 15. MEMPTR = first
// operand + 1.
template <class Z> Z80_INLINE u16 add16(Z* z, u16 x, u16 y) {
  z->memptr = static_cast<u16>(x + 1);
  const unsigned r = x + y;
  z->flags = static_cast<u8>((z->flags & (FS | FZ | FP)) | FT.yx[(r >> 8) & 0xFF] | (((x ^ y ^ r) >> 9) & FH) |
                             ((r >> 9) & FC));
  return static_cast<u16>(r);
}
// ADC and SBC HL: S from bit 15, Z from the whole result, H, P/V and C from
// the carries (borrows) into bits 12 and 15 and out of bit 15.
template <class Z> Z80_INLINE u16 adc16(Z* z, u16 x, u16 y) {
  z->memptr = static_cast<u16>(x + 1);
  const unsigned r = x + y + (z->flags >> 7);
  z->flags =
      static_cast<u8>((FT.szyx[(r >> 8) & 0xFF] & ~FZ) | ((r & 0xFFFF) == 0 ? FZ : 0) | FT.add_hvc[(x ^ y ^ r) >> 12]);
  return static_cast<u16>(r);
}
template <class Z> Z80_INLINE u16 sbc16(Z* z, u16 x, u16 y) {
  z->memptr = static_cast<u16>(x + 1);
  const unsigned r = x - y - (z->flags >> 7);
  z->flags = static_cast<u8>((FT.szyx[(r >> 8) & 0xFF] & ~FZ) | ((r & 0xFFFF) == 0 ? FZ : 0) |
                             FT.sub_hvcn[((x ^ y ^ r) >> 12) & 0x1F]);
  return static_cast<u16>(r);
}

// CB rotates and shifts by bits 5-3 of the opcode.
template <class Z> Z80_INLINE u8 shift_op(Z* z, int op, u8 v) {
  unsigned c;
  u8 r;
  switch (op) {
    // clang-format off
    case 0: c = v >> 7; r = static_cast<u8>((v << 1) | c); break;                 // RLC
    case 1: c = v & 1u; r = static_cast<u8>((v >> 1) | (c << 7)); break;          // RRC
    case 2: c = v >> 7; r = static_cast<u8>((v << 1) | (z->flags >> 7)); break;   // RL
    case 3: c = v & 1u; r = static_cast<u8>((v >> 1) | (z->flags & FC)); break;   // RR
    case 4: c = v >> 7; r = static_cast<u8>(v << 1); break;                       // SLA
    case 5: c = v & 1u; r = static_cast<u8>((v >> 1) | (v & 0x80)); break;        // SRA
    case 6: c = v >> 7; r = static_cast<u8>((v << 1) | 1); break;                 // SLL
    default: c = v & 1u; r = static_cast<u8>(v >> 1); break;                      // SRL
      // clang-format on
  }
  z->flags = static_cast<u8>(FT.szyxp[r] | (c ? FC : 0));
  return r;
}

// BIT b: Y and X come from `yx_source` (the register, or the high byte of
// MEMPTR or of the effective address).
template <class Z> Z80_INLINE void bit_op(Z* z, int b, u8 v, u8 yx_source) {
  const unsigned t = v & (1u << b);
  z->flags = static_cast<u8>((z->flags & FC) | FH | (t ? 0 : (FZ | FP)) | ((b == 7 && t) ? FS : 0) | FT.yx[yx_source]);
}

// Rotate, shift, RES or SET of a CB-table opcode outside the BIT range.
template <class Z> Z80_INLINE u8 cb_modify(Z* z, u8 op, u8 v) {
  const int y = (op >> 3) & 7;
  if (op < 0x40) return shift_op(z, y, v);
  if (op < 0xC0) return static_cast<u8>(v & ~(1u << y));
  return static_cast<u8>(v | (1u << y));
}

template <class Z> Z80_INLINE void daa(Z* z) {
  const u8 a = z->a;
  const u8 f = z->flags;
  u8 corr = 0;
  u8 carry = 0;
  if ((a & 0x0F) > 9 || (f & FH)) corr |= 0x06;
  if (a > 0x99 || (f & FC)) {
    corr |= 0x60;
    carry = FC;
  }
  u8 h, r;
  if (f & FN) {
    h = ((f & FH) && (a & 0x0F) < 6) ? FH : 0;
    r = static_cast<u8>(a - corr);
  } else {
    h = ((a & 0x0F) > 9) ? FH : 0;
    r = static_cast<u8>(a + corr);
  }
  z->a = r;
  z->flags = static_cast<u8>(FT.szyxp[r] | h | (f & FN) | carry);
}

}  // namespace z80_detail
