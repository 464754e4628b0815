// The specialised handlers of the Tier-3 interpreter, what their bodies
// share: addressing-mode classes, plain and quick operands, the two forms of
// a body, and the handler tables that the fast files build (each file
// instantiates the handlers of its own tables; core/m68k_interp_fast.cpp
// picks one for each decoded record). The bodies, by concern, are in the
// headers core/m68k_interp_fast_*.h; the handlers' names are explained in
// core/m68k_interp_internal.h. For the interpreter's fast files alone.
#pragma once

#include <array>
#include <utility>

#include "base/types.h"
#include "core/m68k_decode.h"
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

}  // namespace

// A body template b_fn<Q, ...> answers false only when quick (Q) and the
// instruction is one for the plain path (nothing done); h_fn and q_fn name
// its two forms. M68K_COMMA separates the template parameters in the
// macro's arguments.
#define M68K_BODY_FORMS(fn, params, args)                                                       \
  template <params> i32 h_##fn(const m68k_insn* in) { return b_##fn<false, args>(in) ? 0 : 1; } \
  template <params> bool q_##fn(const m68k_insn* in) { return b_##fn<true, args>(in); }
#define M68K_COMMA ,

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
// core/m68k_interp_fast_read.cpp: an operation with a source operand, and
// CMPM by size
extern const source_handlers add_d_table, sub_d_table, and_d_table, or_d_table, cmp_d_table, adda_table, suba_table,
    cmpa_table, tst_table, cmpi_table;
extern const arr<H, 3> cmpm_table;
// core/m68k_interp_fast_modify.cpp: a read-modify-write of a destination
extern const destination_handlers add_ea_table, sub_ea_table, and_ea_table, or_ea_table, eor_ea_table, ori_table,
    andi_table, eori_table, addi_table, subi_table, addq_table, subq_table, clr_table, negx_table;
// The handler of a CMPM, ADDX, SUBX, ABCD, SBCD, NEGX, bit operation on
// memory or memory shift record (core/m68k_interp_fast_modify.cpp), or null.
H select_extended(const m68k_insn* in);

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
