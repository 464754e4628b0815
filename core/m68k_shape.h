// The shape of translated 68000 code: the helpers a translated function is
// written in, so that each 68000 instruction is one short line of C++ with
// its effect, its condition codes and its accounting, and no decoding at run
// time. Include it in translated code only and bring the names in with
// `using namespace m68k_shape;`.
//
// A line per instruction, in program order, for example:
//
//   push_w(SR); insn(14);                                  // MOVE SR,-(SP)
//   w8(0xA01B20, 0); ccr(CCR_Z); insn(20);                 // MOVE.B #$00,$A01B20
//   set16(D[0], add<W>(D[0], 1)); insn(4);                 // ADDQ.W #1,D0
//   if (br(ne())) goto poll;                               // BNE poll
//   JSR_STATIC(func_000f10, 0x000F00, 000EFC, 000F10, 18); // BSR $000F10
//   return rts();                                          // RTS
//
// Rules the helpers carry:
// - Flags are computed right after the operation and stored in SR.
// - `insn(n)` books one instruction of n cycles after its effect and calls
//   the cycle tick past the threshold; a tick or any bus access may suspend
//   the game fiber, so registers are always re-read from `m68k_regs`.
// - Every memory operand is one counted bus access of its size.
// - Calls check the 68000 stack after the callee (strict mode exits with 3),
//   consume a pending unwind one native frame at a time, and book the call's
//   cycles after the callee's.
#pragma once

#include "core/dispatch.h"
#include "core/glue_bus.h"
#include "core/glue_state.h"
#include "core/glue_trap.h"
#include "core/m68k_regs.h"

namespace m68k_shape {

// ---- Registers ---------------------------------------------------------------

inline u32 (&D)[8] = m68k_regs.d;
inline u32 (&A)[8] = m68k_regs.a;
inline u16& SR = m68k_regs.sr;
inline u32& PC = m68k_regs.pc;
inline u32& USP = m68k_regs.usp;

// Condition-code bits of SR.
constexpr u16 CCR_C = 0x01;
constexpr u16 CCR_V = 0x02;
constexpr u16 CCR_Z = 0x04;
constexpr u16 CCR_N = 0x08;
constexpr u16 CCR_X = 0x10;
// Bits MOVE (SP)+,SR keeps of the popped word.
constexpr u16 SR_POP_MASK = 0xA71F;

// Operand sizes in bytes.
constexpr int B = 1;
constexpr int W = 2;
constexpr int L = 4;

template <int S> constexpr u32 size_mask = S == 1 ? 0xFFu : (S == 2 ? 0xFFFFu : 0xFFFFFFFFu);
template <int S> constexpr u32 size_sign = S == 1 ? 0x80u : (S == 2 ? 0x8000u : 0x80000000u);
template <int S> constexpr u32 size_bits = S * 8;

// Byte and word results written to a data register keep its other bits.
inline void set8(u32& r, u32 v) { r = (r & 0xFFFFFF00u) | (v & 0xFFu); }
inline void set16(u32& r, u32 v) { r = (r & 0xFFFF0000u) | (v & 0xFFFFu); }
template <int S> inline void set(u32& r, u32 v) { r = (r & ~size_mask<S>) | (v & size_mask<S>); }
inline u32 sx8(u32 v) { return static_cast<u32>(static_cast<i32>(static_cast<i8>(static_cast<u8>(v)))); }
inline u32 sx16(u32 v) { return static_cast<u32>(static_cast<i32>(static_cast<i16>(static_cast<u16>(v)))); }

// ---- Accounting ------------------------------------------------------------

// One executed instruction of n cycles (after its effect and flags).
inline void insn(u32 n) { glue_charge(n); }
// An instruction the translation deliberately neither counts nor charges
// (the branch that closes the main loop): it marks the line as the
// instruction's rendering.
inline void uncharged() {}
// The turns that follow one of a wait loop on a work-RAM flag byte (a bit
// test-and-clear of `mask` and the branch back, `cycles` cycles and `insns`
// instructions a turn): while the bits stay clear they are booked at once,
// up to the turn in which a check can end the slice (glue_idle_byte_turns).
inline void idle_byte_turns(u32 a, u8 mask, u32 cycles, u32 insns) { glue_idle_byte_turns(a, mask, cycles, insns); }

// ---- Memory (counted bus accesses) -----------------------------------------

inline u32 r8(u32 a) { return glue_read8(a); }
inline u32 r16(u32 a) { return glue_read16(a); }
inline u32 r32(u32 a) { return glue_read32(a); }
inline void w8(u32 a, u32 v) { glue_write8(a, static_cast<u8>(v)); }
inline void w16(u32 a, u32 v) { glue_write16(a, static_cast<u16>(v)); }
inline void w32(u32 a, u32 v) { glue_write32(a, v); }

// Stack traffic through A7 (predecrement before the write, postincrement
// after the read). A memory source given as argument is read first.
inline void push_l(u32 v) {
  A[7] -= 4;
  glue_write32(A[7], v);
}
inline void push_w(u32 v) {
  A[7] -= 2;
  glue_write16(A[7], static_cast<u16>(v));
}
inline u32 pop_l() {
  u32 v = glue_read32(A[7]);
  A[7] += 4;
  return v;
}
inline u32 pop_w() {
  u32 v = glue_read16(A[7]);
  A[7] += 2;
  return v;
}

template <int S> inline u32 rd(u32 a) {
  if constexpr (S == 1) return glue_read8(a);
  if constexpr (S == 2) return glue_read16(a);
  if constexpr (S == 4) return glue_read32(a);
}
template <int S> inline void wr(u32 a, u32 v) {
  if constexpr (S == 1) glue_write8(a, static_cast<u8>(v));
  if constexpr (S == 2) glue_write16(a, static_cast<u16>(v));
  if constexpr (S == 4) glue_write32(a, v);
}

// ---- Condition codes -------------------------------------------------------

// N, Z, V and C set to constants known at translation time; X kept.
inline void ccr(u16 nzvc) { SR = static_cast<u16>((SR & 0xFFF0u) | (nzvc & 0x0Fu)); }

inline u16 nz_bits(u32 r, u32 sign) {
  u16 f = 0;
  if (r == 0) f |= CCR_Z;
  if (r & sign) f |= CCR_N;
  return f;
}

// MOVE, MOVEQ, TST, AND, OR, EOR, NOT, SWAP, EXT: N and Z from the result,
// V and C cleared, X kept. Returns the result at its size.
template <int S> inline u32 nz(u32 v) {
  v &= size_mask<S>;
  ccr(nz_bits(v, size_sign<S>));
  return v;
}

// ADD, ADDQ, ADDI (not to an address register): X N Z V C, X = C.
template <int S> inline u32 add(u32 d, u32 s) {
  d &= size_mask<S>;
  s &= size_mask<S>;
  u64 wide = static_cast<u64>(d) + s;
  u32 r = static_cast<u32>(wide) & size_mask<S>;
  u16 f = nz_bits(r, size_sign<S>);
  if (wide > size_mask<S>) f |= CCR_C | CCR_X;
  if ((~(d ^ s) & (d ^ r)) & size_sign<S>) f |= CCR_V;
  SR = static_cast<u16>((SR & 0xFFE0u) | f);
  return r;
}

// SUB, SUBQ, SUBI (not to an address register): d - s with X N Z V C.
template <int S> inline u32 sub(u32 d, u32 s) {
  d &= size_mask<S>;
  s &= size_mask<S>;
  u32 r = (d - s) & size_mask<S>;
  u16 f = nz_bits(r, size_sign<S>);
  if (s > d) f |= CCR_C | CCR_X;
  if (((d ^ s) & (d ^ r)) & size_sign<S>) f |= CCR_V;
  SR = static_cast<u16>((SR & 0xFFE0u) | f);
  return r;
}

// CMP, CMPI, CMPM, CMPA (CMPA compares 32 bits): N Z V C of d - s, X kept.
template <int S> inline void cmp(u32 d, u32 s) {
  d &= size_mask<S>;
  s &= size_mask<S>;
  u32 r = (d - s) & size_mask<S>;
  u16 f = nz_bits(r, size_sign<S>);
  if (s > d) f |= CCR_C;
  if (((d ^ s) & (d ^ r)) & size_sign<S>) f |= CCR_V;
  ccr(f);
}

// NEG: 0 - v.
template <int S> inline u32 neg(u32 v) { return sub<S>(0, v); }

// ADDX, SUBX, NEGX: with X as carry in; Z is cleared by a non-zero result
// and otherwise kept.
template <int S> inline u32 addx(u32 d, u32 s) {
  d &= size_mask<S>;
  s &= size_mask<S>;
  u32 x = (SR & CCR_X) ? 1u : 0u;
  u64 wide = static_cast<u64>(d) + s + x;
  u32 r = static_cast<u32>(wide) & size_mask<S>;
  u16 f = static_cast<u16>(SR & CCR_Z);
  if (r != 0) f = 0;
  if (r & size_sign<S>) f |= CCR_N;
  if (wide > size_mask<S>) f |= CCR_C | CCR_X;
  if ((~(d ^ s) & (d ^ r)) & size_sign<S>) f |= CCR_V;
  SR = static_cast<u16>((SR & 0xFFE0u) | f);
  return r;
}
template <int S> inline u32 subx(u32 d, u32 s) {
  d &= size_mask<S>;
  s &= size_mask<S>;
  u32 x = (SR & CCR_X) ? 1u : 0u;
  u32 r = (d - s - x) & size_mask<S>;
  u16 f = static_cast<u16>(SR & CCR_Z);
  if (r != 0) f = 0;
  if (r & size_sign<S>) f |= CCR_N;
  if (static_cast<u64>(s) + x > d) f |= CCR_C | CCR_X;
  if (((d ^ s) & (d ^ r)) & size_sign<S>) f |= CCR_V;
  SR = static_cast<u16>((SR & 0xFFE0u) | f);
  return r;
}
template <int S> inline u32 negx(u32 v) { return subx<S>(0, v); }

// CLR of a data register: Z set, N V C cleared.
template <int S> inline void clr(u32& r) {
  set<S>(r, 0);
  ccr(CCR_Z);
}
// CLR of memory: reads the operand once, then writes zero, as the 68000 does.
template <int S> inline void clr_mem(u32 a) {
  rd<S>(a);
  wr<S>(a, 0);
  ccr(CCR_Z);
}

// EXT.W, EXT.L, SWAP of a data register.
inline void ext_w(u32& r) { set16(r, nz<W>(sx8(r))); }
inline void ext_l(u32& r) { r = nz<L>(sx16(r)); }
inline void swap(u32& r) { r = nz<L>((r << 16) | (r >> 16)); }

// BTST, BSET, BCLR, BCHG: only Z changes (set when the tested bit was 0).
// The bit number is taken modulo 32 (callers pass it modulo 8 for memory).
inline u32 btst(u32 v, u32 n) {
  n &= 31u;
  SR = ((v >> n) & 1u) ? static_cast<u16>(SR & ~CCR_Z) : static_cast<u16>(SR | CCR_Z);
  return v;
}
inline u32 bset(u32 v, u32 n) { return btst(v, n) | (1u << (n & 31u)); }
inline u32 bclr(u32 v, u32 n) { return btst(v, n) & ~(1u << (n & 31u)); }
inline u32 bchg(u32 v, u32 n) { return btst(v, n) ^ (1u << (n & 31u)); }

// MULU.W, MULS.W: 32-bit product, N Z from it, V C cleared.
inline u32 mulu(u32 d, u32 s) { return nz<L>((d & 0xFFFFu) * (s & 0xFFFFu)); }
inline u32 muls(u32 d, u32 s) {
  i32 p = static_cast<i32>(static_cast<i16>(static_cast<u16>(d))) * static_cast<i16>(static_cast<u16>(s));
  return nz<L>(static_cast<u32>(p));
}

// DIVU.W with the zero test first. A zero divisor clears C, sets PC to the
// next instruction and enters the trap: returns true, and the translated
// function returns natively without booking the divide. Otherwise the
// quotient and remainder are stored (or, on overflow, N and V set and the
// register kept) and false is returned; the caller books the divide.
inline bool divu(u32& r, u32 divisor, u32 next_pc) {
  divisor &= 0xFFFFu;
  if (divisor == 0) {
    SR = static_cast<u16>(SR & ~CCR_C);
    PC = next_pc;
    glue_trap(5);
    return true;
  }
  u32 q = r / divisor;
  if (q > 0xFFFFu) {
    ccr(CCR_N | CCR_V);
    return false;
  }
  u32 rem = r % divisor;
  r = (rem << 16) | q;
  ccr(nz_bits(q, 0x8000u));
  return false;
}

// ---- Shifts and rotates (count 0-63; immediate counts are 1-8) --------------

template <int S> inline u32 lsl(u32 v, u32 n) {
  v &= size_mask<S>;
  n &= 63u;
  if (n == 0) return nz<S>(v);
  u32 out = n <= size_bits<S> ? (v >> (size_bits<S> - n)) & 1u : 0u;
  u32 r = n >= size_bits<S> ? 0u : (v << n) & size_mask<S>;
  u16 f = nz_bits(r, size_sign<S>);
  if (out) f |= CCR_C | CCR_X;
  SR = static_cast<u16>((SR & 0xFFE0u) | f);
  return r;
}
template <int S> inline u32 lsr(u32 v, u32 n) {
  v &= size_mask<S>;
  n &= 63u;
  if (n == 0) return nz<S>(v);
  u32 out = n <= size_bits<S> ? (v >> (n - 1)) & 1u : 0u;
  u32 r = n >= size_bits<S> ? 0u : v >> n;
  u16 f = nz_bits(r, size_sign<S>);
  if (out) f |= CCR_C | CCR_X;
  SR = static_cast<u16>((SR & 0xFFE0u) | f);
  return r;
}
template <int S> inline u32 asr(u32 v, u32 n) {
  v &= size_mask<S>;
  n &= 63u;
  if (n == 0) return nz<S>(v);
  bool neg_in = (v & size_sign<S>) != 0;
  u32 out, r;
  if (n >= size_bits<S>) {
    out = neg_in ? 1u : 0u;
    r = neg_in ? size_mask<S> : 0u;
  } else {
    out = (v >> (n - 1)) & 1u;
    r = v >> n;
    if (neg_in) r |= size_mask<S> & ~(size_mask<S> >> n);
  }
  u16 f = nz_bits(r, size_sign<S>);
  if (out) f |= CCR_C | CCR_X;
  SR = static_cast<u16>((SR & 0xFFE0u) | f);
  return r;
}
template <int S> inline u32 asl(u32 v, u32 n) {
  v &= size_mask<S>;
  n &= 63u;
  if (n == 0) return nz<S>(v);
  bool overflow;
  if (n >= size_bits<S>) {
    overflow = v != 0;
  } else {
    // The sign bit changes at some step unless the top n + 1 bits are equal.
    u32 top = n + 1 >= size_bits<S> ? size_mask<S> : size_mask<S> & ~(size_mask<S> >> (n + 1));
    u32 t = v & top;
    overflow = t != 0 && t != top;
  }
  u32 r = lsl<S>(v, n);
  if (overflow) SR = static_cast<u16>(SR | CCR_V);
  return r;
}
template <int S> inline u32 rol(u32 v, u32 n) {
  v &= size_mask<S>;
  n &= 63u;
  if (n == 0) return nz<S>(v);
  u32 k = n % size_bits<S>;
  u32 r = k == 0 ? v : ((v << k) | (v >> (size_bits<S> - k))) & size_mask<S>;
  u16 f = static_cast<u16>(SR & CCR_X);
  f |= nz_bits(r, size_sign<S>);
  if (r & 1u) f |= CCR_C;
  SR = static_cast<u16>((SR & 0xFFE0u) | f);
  return r;
}
template <int S> inline u32 ror(u32 v, u32 n) {
  v &= size_mask<S>;
  n &= 63u;
  if (n == 0) return nz<S>(v);
  u32 k = n % size_bits<S>;
  u32 r = k == 0 ? v : ((v >> k) | (v << (size_bits<S> - k))) & size_mask<S>;
  u16 f = static_cast<u16>(SR & CCR_X);
  f |= nz_bits(r, size_sign<S>);
  if (r & size_sign<S>) f |= CCR_C;
  SR = static_cast<u16>((SR & 0xFFE0u) | f);
  return r;
}
template <int S> inline u32 roxl(u32 v, u32 n) {
  v &= size_mask<S>;
  n &= 63u;
  u32 x = (SR & CCR_X) ? 1u : 0u;
  for (u32 i = 0; i < n; ++i) {
    u32 out = (v & size_sign<S>) ? 1u : 0u;
    v = ((v << 1) | x) & size_mask<S>;
    x = out;
  }
  u16 f = nz_bits(v, size_sign<S>);
  if (x) f |= CCR_C | CCR_X;
  SR = static_cast<u16>((SR & 0xFFE0u) | f);
  return v;
}
template <int S> inline u32 roxr(u32 v, u32 n) {
  v &= size_mask<S>;
  n &= 63u;
  u32 x = (SR & CCR_X) ? 1u : 0u;
  for (u32 i = 0; i < n; ++i) {
    u32 out = v & 1u;
    v = (v >> 1) | (x ? size_sign<S> : 0u);
    x = out;
  }
  u16 f = nz_bits(v, size_sign<S>);
  if (x) f |= CCR_C | CCR_X;
  SR = static_cast<u16>((SR & 0xFFE0u) | f);
  return v;
}

// ---- Branch conditions (read the stored SR bits) ----------------------------

inline bool fc() { return (SR & CCR_C) != 0; }
inline bool fv() { return (SR & CCR_V) != 0; }
inline bool fz() { return (SR & CCR_Z) != 0; }
inline bool fn() { return (SR & CCR_N) != 0; }
inline bool hi() { return !fc() && !fz(); }
inline bool ls() { return fc() || fz(); }
inline bool cc() { return !fc(); }
inline bool cs() { return fc(); }
inline bool ne() { return !fz(); }
inline bool eq() { return fz(); }
inline bool vc() { return !fv(); }
inline bool vs() { return fv(); }
inline bool pl() { return !fn(); }
inline bool mi() { return fn(); }
inline bool ge() { return fn() == fv(); }
inline bool lt() { return fn() != fv(); }
inline bool gt() { return !fz() && fn() == fv(); }
inline bool le() { return fz() || fn() != fv(); }

// A Bcc or BRA inside the function: the condition is taken from SR first,
// then the branch books its 10 cycles whether it is taken or not.
inline bool br(bool taken) {
  insn(10);
  return taken;
}

// DBF Dn: decrements the low word, books 10 cycles, and answers whether the
// branch is taken (the word did not become $FFFF).
inline bool dbf(u32& r) {
  u32 w = (r - 1u) & 0xFFFFu;
  set16(r, w);
  insn(10);
  return w != 0xFFFFu;
}
// DBcc Dn with condition cond: a true condition falls through at once.
inline bool dbcc(bool cond, u32& r) {
  if (cond) {
    insn(10);
    return false;
  }
  return dbf(r);
}

// ---- Calls, returns and transfers -----------------------------------------

// A static JSR or BSR to a known translated function, and a computed JSR.
// Return true when a pending unwind ends the calling function: it must then
// return natively at once (the macros below do).
bool call_static(translated_fn target, u32 return_address, const char* mismatch_text, u32 cycles);
bool call_computed(u32 target, u32 return_address, const char* mismatch_text, u32 cycles);

// A BSR to a stub head that hands its return address back (call with
// continuation); the calling function returns natively right after it.
void call_with_continuation(translated_fn head, u32 continuation);

// Takes the function's drop count from stack_drop (functions that push or
// pop longs on the 68000 stack outside their calls keep one).
inline i32 take_drop() {
  i32 d = stack_drop;
  stack_drop = 0;
  return d;
}

// RTS of a function that works on stack_drop itself.
inline void rts() {
  if (stack_drop >= 4) {
    *unwind_ptr = stack_drop / 4;
    stack_drop = 0;
  }
  insn(16);
}
// RTS of a function that keeps a drop count.
inline void rts(i32 drop) {
  if (drop >= 4) {
    *unwind_ptr = drop / 4;
    insn(16);
    return;
  }
  rts();
}

// RTE: SR (unmasked) and PC popped, 20 cycles, then an unwind count of 1.
inline void rte() {
  SR = static_cast<u16>(r16(A[7]));
  A[7] += 2;
  PC = r32(A[7]);
  A[7] += 4;
  insn(20);
  *unwind_ptr = 1;
}

// JMP, BRA or a taken Bcc to another entry: its cycles, then the transfer
// (the function returns natively right after).
inline void jmp(u32 target, u32 cycles) {
  insn(cycles);
  tail_call(target);
}
inline void jmp(u32 target, u32 cycles, i32 drop) {
  insn(cycles);
  stack_drop += drop;
  tail_call(target);
}
// Straight-line code running into the next entry: no cycles of its own.
inline void fall_into(u32 target) { tail_call(target); }
inline void fall_into(u32 target, i32 drop) {
  stack_drop += drop;
  tail_call(target);
}

// TRAP #n whose handler returns to the next instruction: 34 cycles before
// and 34 again after the handler; the function goes on.
inline void trap_resume(u32 n, u32 next_pc) {
  insn(34);
  PC = next_pc;
  glue_trap(static_cast<u8>(32 + n));
  insn(34);
}
// TRAP #n after which the function returns natively.
inline void trap_leave(u32 n, u32 next_pc) {
  insn(34);
  PC = next_pc;
  glue_trap(static_cast<u8>(32 + n));
}

// ILLEGAL, line-A and line-F opcodes: one instruction of 34 cycles, then
// the fatal exception.
[[noreturn]] inline void illegal(u32 pc, u16 opcode) {
  insn(34);
  glue_illegal(pc, opcode);
}

// Stop the process when GENESIS_STRICT_JSR_STACK is present (any value).
void stack_mismatch(const char* text, u32 pre, u32 slot, u32 post);

}  // namespace m68k_shape

// The constant mismatch texts of call sites: site and target are written as
// six upper-case hexadecimal digits (e.g. 000EFC).
#define M68K_JSR_TEXT(site, target) \
  "JSR stack mismatch at $" #site " -> $" #target ": pre=$%08X slot=$%08X post=$%08X\n"
#define M68K_DYN_JSR_TEXT(site) "dynamic JSR stack mismatch at $" #site ": pre=$%08X slot=$%08X post=$%08X\n"

// JSR/BSR to a translated function: JSR_STATIC(func_000f10, 0x000F00, 000EFC, 000F10, 18).
#define JSR_STATIC(fn, ret, site, target, cycles) \
  if (m68k_shape::call_static(fn, ret, M68K_JSR_TEXT(site, target), cycles)) return
// JSR through a computed address: JSR_COMPUTED(A[0], 0x00039E, 00039C, 16).
#define JSR_COMPUTED(address, ret, site, cycles) \
  if (m68k_shape::call_computed(address, ret, M68K_DYN_JSR_TEXT(site), cycles)) return
