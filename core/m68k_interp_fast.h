// The specialised handlers of the Tier-3 interpreter: their plain and quick
// bodies, by kind, operand size and addressing-mode class, and the handler
// tables that the fast files build from them (each file instantiates the
// handlers of its own tables; core/m68k_interp_fast.cpp picks one for each
// decoded record). For the interpreter's fast files alone.
//
// The handlers' names, by prefix:
//   h_       a plain body: one instruction through the counted accesses;
//            0 done, 1 not executed (h_group, core/m68k_interp_exec.cpp,
//            makes a general-executor group one)
//   q_       a quick body: the same instruction with quick accesses of work
//            RAM and the ROM image; false, with nothing done, when one of its
//            accesses needs the plain path
//   b_       the body template behind an h_ and a q_ pair (M68K_BODY_FORMS)
//   threaded, threaded_plain, threaded_quick (core/m68k_interp_chain.h)
//            a handler: a body followed by the chain's dispatch of the next
//            instruction; threaded_quick tries the q_ body first
//   *_table  the handlers of one kind by size and addressing-mode class
#pragma once

#include <array>
#include <utility>

#include "base/types.h"
#include "core/glue_state.h"  // m68k_regs
#include "core/m68k_decode.h"
#include "core/m68k_interp.h"
#include "core/m68k_interp_bus.h"
#include "core/m68k_interp_chain.h"
#include "core/m68k_interp_exec.h"
#include "core/m68k_interp_flags.h"
#include "core/m68k_interp_internal.h"

namespace m68k_interp_detail {

// ---- Specialised handlers ----------------------------------------------------
//
// The common instructions get handlers of their own, one per kind, operand
// size and addressing-mode class, so that the size masks, the extension-word
// positions and the addressing arithmetic are constants. Each does exactly
// what execute_generic does for the same record, in the same order of
// register updates and bus accesses.

// The bodies have internal linkage in each fast file, as the handlers built
// from them do.
namespace {

// Addressing-mode classes: modes 0-6, then mode 7 registers 0-4.
enum : u32 {
  C_D = 0,
  C_A = 1,
  C_IND = 2,
  C_POST = 3,
  C_PRE = 4,
  C_D16 = 5,
  C_IDX = 6,
  C_ABSW = 7,
  C_ABSL = 8,
  C_PCD = 9,
  C_PCX = 10,
  C_IMM = 11,
  C_COUNT = 12,
};

inline u32 ea_class(i32 ea) {
  const u32 mode = (static_cast<u32>(ea) >> 3) & 7, r = static_cast<u32>(ea) & 7;
  if (mode < 7) return mode;
  return r <= 4 ? 7 + r : C_COUNT;
}

// Extension words of one operand of class C and size S.
constexpr u32 ext_words(u32 c, i32 s) {
  if (c == C_ABSL) return 2;
  if (c == C_IMM) return s == M68K_SZ_L ? 2 : 1;
  return c >= C_D16 ? 1 : 0;
}

template <i32 S> constexpr u32 mask_of = S == M68K_SZ_B ? 0xFFu : S == M68K_SZ_W ? 0xFFFFu : 0xFFFFFFFFu;

template <i32 S> [[gnu::always_inline]] inline u32 read_at(u32 a) {
  if constexpr (S == M68K_SZ_L) return m68k_bus_read32(a);
  else if constexpr (S == M68K_SZ_W) return m68k_bus_read16(a);
  else return m68k_bus_read8(a);
}

template <i32 S> [[gnu::always_inline]] inline void write_at(u32 a, u32 v) {
  if constexpr (S == M68K_SZ_L) m68k_bus_write32(a, v);
  else if constexpr (S == M68K_SZ_W) m68k_bus_write16(a, static_cast<u16>(v));
  else m68k_bus_write8(a, static_cast<u8>(v));
}

template <i32 S> [[gnu::always_inline]] inline void write_d(u32 r, u32 v) {
  u32& d = D(r);
  if constexpr (S == M68K_SZ_B) d = (d & 0xFFFFFF00u) | (v & 0xFFu);
  else if constexpr (S == M68K_SZ_W) d = (d & 0xFFFF0000u) | (v & 0xFFFFu);
  else d = v;
}

// Address of a memory operand of classes d16(An) to d8(PC,Xn) whose first
// extension word is words[i].
template <u32 C> [[gnu::always_inline]] inline u32 address_of(const m68k_insn* in, u32 i, u32 r) {
  if constexpr (C == C_D16) return A(r) + sext16(in->words[i]);
  else if constexpr (C == C_IDX) return A(r) + brief_ext(in->words[i]);
  else if constexpr (C == C_ABSW) return sext16(in->words[i]);
  else if constexpr (C == C_ABSL) return words32(in, i);
  else if constexpr (C == C_PCD) return static_cast<u32>(in->pc) + 2 * i + sext16(in->words[i]);
  else if constexpr (C == C_PCX) return static_cast<u32>(in->pc) + 2 * i + brief_ext(in->words[i]);
  else return 0;
}

// Address of a memory operand of class C and size S that is read, with the
// register update of (An)+ and -(An); the read of a read-modify-write leaves
// (An)+ for the write to advance.
template <u32 C, i32 S, bool RMW> [[gnu::always_inline]] inline u32 read_address(const m68k_insn* in, u32 i, u32 r) {
  if constexpr (C == C_IND) return A(r);
  else if constexpr (C == C_POST) {
    const u32 a = A(r);
    if constexpr (!RMW) A(r) = a + ea_step(S, r);
    return a;
  } else if constexpr (C == C_PRE) {
    A(r) -= ea_step(S, r);
    return A(r);
  } else {
    return address_of<C>(in, i, r);
  }
}

// The same for a memory operand that is written; the write of a
// read-modify-write keeps the -(An) of its read.
template <u32 C, i32 S, bool RMW> [[gnu::always_inline]] inline u32 write_address(const m68k_insn* in, u32 i, u32 r) {
  if constexpr (C == C_IND) return A(r);
  else if constexpr (C == C_POST) {
    const u32 a = A(r);
    A(r) = a + ea_step(S, r);
    return a;
  } else if constexpr (C == C_PRE) {
    if constexpr (!RMW) A(r) -= ea_step(S, r);
    return A(r);
  } else {
    return address_of<C>(in, i, r);
  }
}

// Operand read of class C and size S (extension words from words[i]).
template <u32 C, i32 S, bool RMW = false> [[gnu::always_inline]] inline u32 read_op(const m68k_insn* in, u32 i, u32 r) {
  if constexpr (C == C_D) return D(r);
  else if constexpr (C == C_A) return A(r);
  else if constexpr (C == C_IMM) {
    if constexpr (S == M68K_SZ_L) return words32(in, i);
    else if constexpr (S == M68K_SZ_B) return in->words[i] & 0xFFu;
    else return in->words[i];
  } else {
    return read_at<S>(read_address<C, S, RMW>(in, i, r));
  }
}

// Operand write of class C (a data register or memory; never An, PC-relative
// or immediate, which the generic executor handles).
template <u32 C, i32 S, bool RMW = false>
[[gnu::always_inline]] inline void write_op(const m68k_insn* in, u32 i, u32 r, u32 v) {
  static_assert(C != C_A && C < C_PCD, "not a writable class");
  if constexpr (C == C_D) write_d<S>(r, v);
  else write_at<S>(write_address<C, S, RMW>(in, i, r), v);
}

// Read-modify-write of the operand whose first extension word is words[i]; a
// long in memory is the bus's read-modify-write.
template <u32 C, i32 S, typename Op>
[[gnu::always_inline]] inline void rmw_op(const m68k_insn* in, u32 i, u32 r, Op op) {
  if constexpr (S == M68K_SZ_L && C != C_D) {
    m68k_bus_modify32(
        read_address<C, S, true>(in, i, r), [in, i, r] { return write_address<C, S, true>(in, i, r); }, op);
  } else {
    const u32 v = read_op<C, S, true>(in, i, r) & mask_of<S>;
    write_op<C, S, true>(in, i, r, op(v));
  }
}

// The register numbers of the record's ea, reg and dst_ea fields, from its
// entry (the bodies run entries' records).
inline u32 reg_number(u8 r) {
  if (r > 7) __builtin_unreachable();
  return r;
}
inline u32 ea_reg(const m68k_insn* in) { return reg_number(m68k_entry_of(in)->ea_r); }
inline u32 the_reg(const m68k_insn* in) { return reg_number(m68k_entry_of(in)->reg_r); }
inline u32 dst_reg(const m68k_insn* in) { return reg_number(m68k_entry_of(in)->dst_r); }
// An instruction done: the handler around the body moves the PC register on
// to the next one (the entry's next_pc).
inline i32 done(const m68k_insn*) { return 0; }

// The classes a destination may have in the handlers: D, then memory.
constexpr u32 dst_classes[8] = {C_D, C_IND, C_POST, C_PRE, C_D16, C_IDX, C_ABSW, C_ABSL};
constexpr i32 dst_index(u32 c) {
  for (i32 i = 0; i < 8; i++) {
    if (dst_classes[i] == c) return i;
  }
  return -1;
}

// Arithmetic and logic operations of the two-operand handlers.
enum : u32 { OP_ADD, OP_SUB, OP_AND, OP_OR, OP_EOR, OP_CMP, OP_COUNT };

template <u32 OP, i32 S> inline u32 alu(u32 d, u32 s) {
  constexpr u32 m = mask_of<S>;
  if constexpr (OP == OP_ADD) {
    const u32 r = (d + s) & m;
    flags_add(d, s, S);
    return r;
  } else if constexpr (OP == OP_SUB) {
    const u32 r = (d - s) & m;
    flags_sub(d, s, S);
    return r;
  } else if constexpr (OP == OP_CMP) {
    flags_cmp(d, s, S);
    return d;
  } else {
    const u32 r = (OP == OP_AND ? d & s : OP == OP_OR ? d | s : d ^ s) & m;
    flags_logic(r, S);
    return r;
  }
}

// ---- Quick operands ----------------------------------------------------------
//
// A quick body works out every memory operand's address first (with the
// register update of (An)+ and -(An) as the plain body leaves it), then
// tests the accesses: when one needs more than the quick path gives, the
// register updates are undone and the body answers false before anything
// else changed. Register values are read in the plain body's order with
// respect to those updates.

constexpr bool in_memory(u32 c) { return c >= C_IND && c <= C_PCX; }
constexpr bool moves_reg(u32 c) { return c == C_POST || c == C_PRE; }

template <i32 S> constexpr u32 bytes_of = S == M68K_SZ_B ? 1u : S == M68K_SZ_W ? 2u : 4u;

enum : u32 { Q_READ, Q_WRITE, Q_MODIFY };

// A memory operand of class C: its 24-bit address, the host bytes (null when
// not quick), and the address register value before its update.
struct quick_operand {
  u32 a;
  u32 old;
  u8* p;
};

template <u32 C, i32 S, u32 ROLE>
[[gnu::always_inline]] inline quick_operand quick_plan(const m68k_insn* in, u32 i, u32 r) {
  quick_operand q{};
  if constexpr (moves_reg(C)) q.old = A(r);
  u32 a;
  if constexpr (ROLE == Q_READ) {
    a = read_address<C, S, false>(in, i, r);
  } else if constexpr (ROLE == Q_WRITE) {
    a = write_address<C, S, false>(in, i, r);
  } else {
    a = read_address<C, S, true>(in, i, r);
    (void)write_address<C, S, true>(in, i, r);
  }
  q.a = a & 0xFFFFFF;
  if constexpr (ROLE == Q_READ) q.p = const_cast<u8*>(m68k_quick::read_at<bytes_of<S>>(q.a));
  else q.p = m68k_quick::write_at<bytes_of<S>>(q.a);
  return q;
}

template <u32 C> [[gnu::always_inline]] inline void quick_undo(const quick_operand& q, u32 r) {
  if constexpr (moves_reg(C)) A(r) = q.old;
}

// Whether the planned read can be quick, its tracker step taken when it can
// (the last test of an instruction's accesses: nothing else changed when
// false).
template <i32 S> [[gnu::always_inline]] inline bool read_quick(const quick_operand& q) {
  return q.p != nullptr && m68k_quick::track_read<bytes_of<S>>(q.a);
}

template <i32 S> [[gnu::always_inline]] inline u32 quick_read(const quick_operand& q) {
  m68k_quick::read_books<bytes_of<S>>(q.a);
  return m68k_quick::load<bytes_of<S>>(q.p);
}

template <i32 S> [[gnu::always_inline]] inline void quick_write(const quick_operand& q, u32 v) {
  m68k_quick::write_books<bytes_of<S>>(q.a);
  m68k_quick::store<bytes_of<S>>(q.p, v);
}

// The return-address push of a call (JSR, BSR): the host bytes of the long
// at A7 - 4 when the write can be quick, else null; then the push itself.
[[gnu::always_inline]] inline u8* quick_push_at() { return m68k_quick::write_at<4>((A(7) - 4) & 0xFFFFFF); }
[[gnu::always_inline]] inline void quick_push(u8* p, u32 v) {
  A(7) -= 4;
  m68k_quick::write_books<4>(A(7) & 0xFFFFFF);
  m68k_quick::store<4>(p, v);
}

// The source operand of class C for a body that reads one: quick when in
// memory (false when it cannot be), else as the plain body reads it.
template <u32 C, i32 S> [[gnu::always_inline]] inline bool quick_source(const m68k_insn* in, u32 i, u32 r, u32* v) {
  if constexpr (in_memory(C)) {
    const quick_operand q = quick_plan<C, S, Q_READ>(in, i, r);
    if (!read_quick<S>(q)) [[unlikely]] {
      quick_undo<C>(q, r);
      return false;
    }
    *v = quick_read<S>(q);
  } else {
    *v = read_op<C, S>(in, i, r);
  }
  return true;
}

// Read-modify-write of a destination of class C with op.
template <u32 C, i32 S, typename Op>
[[gnu::always_inline]] inline bool quick_modify(const m68k_insn* in, u32 i, u32 r, Op op) {
  if constexpr (in_memory(C)) {
    const quick_operand q = quick_plan<C, S, Q_MODIFY>(in, i, r);
    if (!read_quick<S>(q)) [[unlikely]] {
      quick_undo<C>(q, r);
      return false;
    }
    const u32 v = quick_read<S>(q) & mask_of<S>;
    quick_write<S>(q, op(v));
  } else {
    rmw_op<C, S>(in, i, r, op);
  }
  return true;
}

// The source operand of a body, quick (Q) or through the bus.
template <bool Q, u32 C, i32 S> [[gnu::always_inline]] inline bool source(const m68k_insn* in, u32 i, u32 r, u32* v) {
  if constexpr (Q) return quick_source<C, S>(in, i, r, v);
  *v = read_op<C, S>(in, i, r);
  return true;
}

// Read-modify-write of a body's destination, quick (Q) or through the bus.
template <bool Q, u32 C, i32 S, typename Op>
[[gnu::always_inline]] inline bool modify(const m68k_insn* in, u32 i, u32 r, Op op) {
  if constexpr (Q) return quick_modify<C, S>(in, i, r, op);
  rmw_op<C, S>(in, i, r, op);
  return true;
}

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

// The bodies below answer false only when quick (Q) and the instruction is
// one for the plain path (nothing done); h_ and q_ name their two forms.
#define M68K_BODY_FORMS(fn, params, args)                                                       \
  template <params> i32 h_##fn(const m68k_insn* in) { return b_##fn<false, args>(in) ? 0 : 1; } \
  template <params> bool q_##fn(const m68k_insn* in) { return b_##fn<true, args>(in); }

template <bool Q, u32 SC, i32 S> bool b_movea(const m68k_insn* in) {
  u32 v;
  if (!source<Q, SC, S>(in, 1, ea_reg(in), &v)) [[unlikely]]
    return false;
  A(the_reg(in)) = S == M68K_SZ_W ? sext16(v) : v;
  return true;
}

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

#define M68K_COMMA ,
M68K_BODY_FORMS(movea, u32 SC M68K_COMMA i32 S, SC M68K_COMMA S)
M68K_BODY_FORMS(alu_to_d, u32 OP M68K_COMMA u32 SC M68K_COMMA i32 S, OP M68K_COMMA SC M68K_COMMA S)
M68K_BODY_FORMS(alu_to_ea, u32 OP M68K_COMMA u32 DI M68K_COMMA i32 S, OP M68K_COMMA DI M68K_COMMA S)
M68K_BODY_FORMS(imm_to_ea, u32 OP M68K_COMMA u32 DI M68K_COMMA i32 S, OP M68K_COMMA DI M68K_COMMA S)
M68K_BODY_FORMS(cmpi, u32 SC M68K_COMMA i32 S, SC M68K_COMMA S)
M68K_BODY_FORMS(quick, bool ADD M68K_COMMA u32 DI M68K_COMMA i32 S, ADD M68K_COMMA DI M68K_COMMA S)
M68K_BODY_FORMS(alu_a, u32 OP M68K_COMMA u32 SC M68K_COMMA i32 S, OP M68K_COMMA SC M68K_COMMA S)
M68K_BODY_FORMS(tst, u32 SC M68K_COMMA i32 S, SC M68K_COMMA S)
M68K_BODY_FORMS(clr, u32 DI M68K_COMMA i32 S, DI M68K_COMMA S)
M68K_BODY_FORMS(mul, bool SIGNED M68K_COMMA u32 SC, SIGNED M68K_COMMA SC)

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

// ---- Handler tables ---------------------------------------------------------

template <typename T, size_t N> using arr = std::array<T, N>;
using H = m68k_thread;
using seq_src = std::make_integer_sequence<u32, C_COUNT>;
using seq_dst = std::make_integer_sequence<u32, 8>;
// [size][source class][destination index]
using move_handlers = arr<arr<arr<H, 8>, C_COUNT>, 3>;
// [size][source class]
using source_handlers = arr<arr<H, C_COUNT>, 3>;
// [size][destination index]
using destination_handlers = arr<arr<H, 8>, 3>;

// [to registers][long][class]: null where the class is not one of MOVEM's
using movem_handlers = arr<arr<arr<H, C_COUNT>, 2>, 2>;

// core/m68k_interp_fast_move.cpp
extern const move_handlers move_table;
extern const source_handlers movea_table;
extern const movem_handlers movem_table;
// core/m68k_interp_fast_read.cpp: an operation with a source operand
extern const source_handlers add_d_table, sub_d_table, and_d_table, or_d_table, cmp_d_table, adda_table, suba_table,
    cmpa_table, tst_table, cmpi_table;
// core/m68k_interp_fast_modify.cpp: a read-modify-write of a destination
extern const destination_handlers add_ea_table, sub_ea_table, and_ea_table, or_ea_table, eor_ea_table, ori_table,
    andi_table, eori_table, addi_table, subi_table, addq_table, subq_table, clr_table;

// Tables indexed [size][source class] of a handler template.
#define M68K_SRC_TABLE(name, fn, ...)                                                                    \
  template <i32 S, u32... SC> constexpr arr<H, C_COUNT> name##_size(std::integer_sequence<u32, SC...>) { \
    return {&threaded_quick<h_##fn<__VA_ARGS__>, &q_##fn<__VA_ARGS__>, in_memory(SC)>...};               \
  }                                                                                                      \
  const source_handlers name = {name##_size<0>(seq_src{}), name##_size<1>(seq_src{}), name##_size<2>(seq_src{})}
// Tables indexed [size][destination index] of a handler template.
#define M68K_DST_TABLE(name, fn, ...)                                                                   \
  template <i32 S, u32... DI> constexpr arr<H, 8> name##_size(std::integer_sequence<u32, DI...>) {      \
    return {&threaded_quick<h_##fn<__VA_ARGS__>, &q_##fn<__VA_ARGS__>, in_memory(dst_classes[DI])>...}; \
  }                                                                                                     \
  const destination_handlers name = {name##_size<0>(seq_dst{}), name##_size<1>(seq_dst{}), name##_size<2>(seq_dst{})}

}  // namespace m68k_interp_detail

// ---- Compares in memory, extended arithmetic, bit operations and shifts -----
//
// CMPM, ADDX SUBX NEGX, BTST BCHG BCLR BSET on memory and the one-bit memory
// shifts and rotates: their bodies, and the choice among their handlers (core/m68k_interp_fast_modify.cpp), which
// core/m68k_interp_fast.cpp asks first.

namespace m68k_interp_detail {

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
#undef M68K_COMMA
#undef M68K_BODY_FORMS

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

// core/m68k_interp_fast_read.cpp: CMPM by size
extern const arr<H, 3> cmpm_table;
// core/m68k_interp_fast_modify.cpp: NEGX by size and destination index
extern const destination_handlers negx_table;

// The handler of a CMPM, ADDX, SUBX, ABCD, SBCD, NEGX, bit operation on
// memory or memory shift record (core/m68k_interp_fast_modify.cpp), or null.
H select_extended(const m68k_insn* in);

}  // namespace m68k_interp_detail
