// Tier-3 interpreter: the handler of each decoded record (a specialised one
// from the tables of core/m68k_interp_fast_*.cpp and of this file, or the
// general executor's group), and m68k_interp_execute, one instruction
// through its handler. The handlers' names are explained in
// core/m68k_interp_internal.h.
#include "core/m68k_interp_fast.h"

#include <initializer_list>

#include "core/m68k_interp_fast_alu.h"
#include "core/m68k_interp_fast_extended.h"
#include "core/m68k_interp_fast_flow.h"
#include "core/m68k_interp_fast_move.h"
#include "core/m68k_regs.h"

using namespace m68k_interp_detail;

namespace {

// The immediate is stored as the whole long, so all 32 bits of Dn are replaced, and N and Z come
// from that long. The body reaches no memory and cannot fail.
i32 h_moveq(const m68k_insn* in) {
  D(the_reg(in)) = in->imm;
  flags_logic(in->imm, M68K_SZ_L);
  return done(in);
}

// The return address is the instruction's own address plus its length: a BSR at $1000 of length 4
// pushes $1004. A7 is lowered before the write, so the long lands at the new A7. Returning 0 with
// the PC register already at the target hands control to the branch.
i32 h_bsr(const m68k_insn* in) {
  m68k_interp_note_target(static_cast<u32>(in->target));
  A(7) -= 4;
  m68k_bus_write32(A(7), static_cast<u32>(in->pc) + static_cast<u32>(in->length));
  m68k_regs.pc = static_cast<u32>(in->target);
  return 0;
}

// Quick form of BSR. The host bytes at A7 - 4 are checked before anything changes, so a false
// answer leaves A7, the PC and the noted targets as they were, and the plain form can run instead.
bool q_bsr(const m68k_insn* in) {
  u8* p = quick_push_at();
  if (p == nullptr) [[unlikely]]
    return false;
  m68k_interp_note_target(static_cast<u32>(in->target));
  quick_push(p, static_cast<u32>(in->pc) + static_cast<u32>(in->length));
  m68k_regs.pc = static_cast<u32>(in->target);
  return true;
}

// The long at A7 is read before A7 rises by 4, the same order as the quick form uses.
i32 h_rts(const m68k_insn*) {
  m68k_regs.pc = m68k_bus_read32(A(7));
  A(7) += 4;
  return 0;
}

// The stack address is cut to 24 bits only for the host lookup, while A7 itself rises by 4
// unmasked, as in h_rts. Both tests come before any change, so false means nothing was done.
bool q_rts(const m68k_insn*) {
  const u32 sp = A(7) & 0xFFFFFF;
  const u8* p = m68k_quick::read_at<4>(sp);
  if (p == nullptr || !m68k_quick::track_read<4>(sp)) [[unlikely]]
    return false;
  m68k_quick::read_books<4>(sp);
  m68k_regs.pc = m68k_quick::load<4>(p);
  A(7) += 4;
  return true;
}

// Scc <ea>: 0xFF when the condition holds, else 0x00, written without a read.
template <bool Q, u32 COND, u32 DI> bool b_scc(const m68k_insn* in) {
  // The condition is evaluated before the destination address is worked out, so an (An)+ or -(An)
  // update cannot come first. The extension words of the destination start at words[1].
  constexpr u32 DC = dst_classes[DI];
  const u32 r = ea_reg(in);
  const u32 v = cond_now(COND) ? 0xFFu : 0x00u;
  // On the quick path the write is planned first. The plan already moves (An)+ or -(An), so a
  // missing host byte must undo that update before answering false.
  if constexpr (Q && in_memory(DC)) {
    const quick_operand d = quick_plan<DC, M68K_SZ_B, Q_WRITE>(in, 1, r);
    if (d.p == nullptr) [[unlikely]] {
      quick_undo<DC>(d, r);
      return false;
    }
    quick_write<M68K_SZ_B>(d, v);
  } else {
    write_op<DC, M68K_SZ_B>(in, 1, r, v);
  }
  return true;
}
// The plain form always reports 0, because b_scc without Q never answers false.
template <u32 COND, u32 DI> i32 h_scc(const m68k_insn* in) { return b_scc<false, COND, DI>(in) ? 0 : 1; }
template <u32 COND, u32 DI> bool q_scc(const m68k_insn* in) { return b_scc<true, COND, DI>(in); }

i32 h_nop(const m68k_insn* in) { return done(in); }

// Only the low word of Dn changes. For example, D0 = $12345680 sign-extends $80 to $FF80, and D0
// becomes $1234FF80 with N set.
i32 h_ext_w(const m68k_insn* in) {
  const u32 v = sext8(D(the_reg(in))) & 0xFFFF;
  write_d<M68K_SZ_W>(the_reg(in), v);
  flags_logic(v, M68K_SZ_W);
  return done(in);
}

// The low word is sign-extended into all 32 bits: $00008001 becomes $FFFF8001.
i32 h_ext_l(const m68k_insn* in) {
  u32& d = D(the_reg(in));
  d = sext16(d);
  flags_logic(d, M68K_SZ_L);
  return done(in);
}

// The two halves trade places: $12345678 becomes $56781234. The flags come from the whole long.
i32 h_swap(const m68k_insn* in) {
  u32& d = D(the_reg(in));
  d = (d << 16) | (d >> 16);
  flags_logic(d, M68K_SZ_L);
  return done(in);
}

// EXG of two data registers (F = $140), two address registers ($148) or a
// data register and an address register ($188): Rx in bits 11-9, Ry in 2-0.
template <u32 F> i32 h_exg(const m68k_insn* in) {
  // Rx is the register numbered by the_reg and Ry the one in the low three bits of the opcode.
  // Only $0148 makes Rx an address register, and only $0140 makes Ry a data register, so $0188
  // pairs Dx with Ay.
  const u32 rx = the_reg(in), ry = in->words[0] & 7u;
  u32& x = F == 0x0148 ? A(rx) : D(rx);
  u32& y = F == 0x0140 ? D(ry) : A(ry);
  const u32 t = x;
  x = y;
  y = t;
  return done(in);
}

// ABCD SBCD Dy,Dx.
template <bool ADD> i32 h_bcd_d(const m68k_insn* in) {
  const u32 rx = the_reg(in), ry = ea_reg(in);
  // Only the low byte of Dx takes the result of bcd_op on the two low bytes. The upper 24 bits are
  // kept.
  write_d<M68K_SZ_B>(rx, bcd_op<ADD>(D(rx) & 0xFF, D(ry) & 0xFF));
  return done(in);
}

// NOT NEG Dn.
template <bool NEG, i32 S> i32 h_not_neg_d(const m68k_insn* in) {
  const u32 reg = ea_reg(in);
  const u32 v = D(reg) & mask_of<S>;
  // NEG subtracts from zero within the size mask: a byte of $01 gives $FF. Its flags are those of
  // 0 - v, while NOT takes logic flags from its complemented result.
  const u32 r = (NEG ? 0u - v : ~v) & mask_of<S>;
  if constexpr (NEG) flags_sub(0, v, S);
  else flags_logic(r, S);
  write_d<S>(reg, r);
  return done(in);
}

// A BRA that stays in its area: its entry's next PC is the target.
i32 h_bra_staying(const m68k_insn* in) { return done(in); }

template <u32... SC> constexpr arr<H, C_COUNT> mul_row(bool s, std::integer_sequence<u32, SC...>) {
  // There is one handler per source class. The quick form is used only where the class is in
  // memory. Both rows are built, and s picks the signed one.
  return s ? arr<H, C_COUNT>{&threaded_quick<h_mul<true, SC>, &q_mul<true, SC>, in_memory(SC)>...}
           : arr<H, C_COUNT>{&threaded_quick<h_mul<false, SC>, &q_mul<false, SC>, in_memory(SC)>...};
}
constexpr arr<H, C_COUNT> mulu_table = mul_row(false, seq_src{});
constexpr arr<H, C_COUNT> muls_table = mul_row(true, seq_src{});

// Column 0 is condition T, which select also uses for a BRA that leaves its area.
template <u32... C> constexpr arr<H, 16> bcc_row(std::integer_sequence<u32, C...>) {
  return {&threaded<h_bcc<C>, true>...};
}
template <u32... C> constexpr arr<H, 16> dbcc_row(std::integer_sequence<u32, C...>) {
  return {&threaded<h_dbcc<C>, true>...};
}
constexpr arr<H, 16> bcc_table = bcc_row(std::make_integer_sequence<u32, 16>{});
// Bcc and DBcc by condition whose target stays in its area.
template <u32... C> constexpr arr<H, 16> bcc_near_row(std::integer_sequence<u32, C...>) { return {&t_bcc_near<C>...}; }
template <u32... C> constexpr arr<H, 16> dbcc_near_row(std::integer_sequence<u32, C...>) {
  return {&t_dbcc_near<C>...};
}
constexpr arr<H, 16> bcc_near_table = bcc_near_row(std::make_integer_sequence<u32, 16>{});
constexpr arr<H, 16> dbcc_near_table = dbcc_near_row(std::make_integer_sequence<u32, 16>{});
// Bcc by condition whose target lies within one instruction before it: the
// branch back of what may be a wait loop (t_bcc_back).
template <u32... C> constexpr arr<H, 16> bcc_back_row(std::integer_sequence<u32, C...>) { return {&t_bcc_back<C>...}; }
constexpr arr<H, 16> bcc_back_table = bcc_back_row(std::make_integer_sequence<u32, 16>{});
inline bool wait_branch(const m68k_insn* in) {
  // The target must lie strictly before the branch and at most M68K_MAX_INSN_BYTES back. For
  // example, a branch at $1006 to $1000 (6 bytes back) is a wait-loop candidate.
  return in->target < in->pc && in->pc - in->target <= static_cast<i32>(M68K_MAX_INSN_BYTES);
}

// Scc by condition and destination index.
template <u32 C, u32... DI> constexpr arr<H, 8> scc_row(std::integer_sequence<u32, DI...>) {
  // Each destination index gets the quick form only if dst_classes puts it in memory. Index 0, the
  // data register, runs plain.
  return {&threaded_quick<h_scc<C, DI>, &q_scc<C, DI>, in_memory(dst_classes[DI])>...};
}
template <u32... C> constexpr arr<arr<H, 8>, 16> scc_rows(std::integer_sequence<u32, C...>) {
  return {scc_row<C>(seq_dst{})...};
}
// The table is indexed [condition][destination index], with the condition taken from bits 11-8 of
// the opcode.
constexpr arr<arr<H, 8>, 16> scc_table = scc_rows(std::make_integer_sequence<u32, 16>{});
constexpr arr<H, 16> dbcc_table = dbcc_row(std::make_integer_sequence<u32, 16>{});

// DIVU and DIVS by source class: a register or an immediate divisor runs on
// the chain's counters, a memory one quick or, when its read needs more,
// with them written back.
template <bool SIGNED, u32... SC> constexpr arr<H, C_COUNT> div_row(std::integer_sequence<u32, SC...>) {
  // The table has a column for An, but select never picks it, because it rejects an
  // address-register divisor.
  return {
      (in_memory(SC) ? &threaded_quick<h_div<SIGNED, SC>, &q_div<SIGNED, SC>, true> : &threaded<h_div<SIGNED, SC>>)...};
}
constexpr arr<H, C_COUNT> divu_table = div_row<false>(seq_src{});
constexpr arr<H, C_COUNT> divs_table = div_row<true>(seq_src{});

// BTST BCHG BCLR BSET on a data register by kind and bit-number form.
template <u32 K> constexpr arr<H, 2> bit_d_kind() {
  return {&threaded<h_bit_d<K, false>>, &threaded<h_bit_d<K, true>>};
}
// select indexes these rows by in->kind - M68K_BTST, so they must follow kind order from BTST to
// BSET.
constexpr arr<arr<H, 2>, 4> bit_d_table = {bit_d_kind<M68K_BTST>(), bit_d_kind<M68K_BCHG>(), bit_d_kind<M68K_BCLR>(),
                                           bit_d_kind<M68K_BSET>()};

// NOT and NEG of a data register by size.
template <bool NEG> constexpr arr<H, 3> not_neg_d_row() {
  // The table is indexed by size, byte to long, as select indexes it with sz after checking the
  // size range.
  return {&threaded<h_not_neg_d<NEG, M68K_SZ_B>>, &threaded<h_not_neg_d<NEG, M68K_SZ_W>>,
          &threaded<h_not_neg_d<NEG, M68K_SZ_L>>};
}
constexpr arr<H, 3> not_d_table = not_neg_d_row<false>();
constexpr arr<H, 3> neg_d_table = not_neg_d_row<true>();

// Shift kinds LSL..ROXR in kind order, by size and count (0: in a register,
// else the immediate count 1-8).
using shift_counts = arr<H, 9>;
template <u32 K, i32 S, u32... N> constexpr shift_counts shift_size(std::integer_sequence<u32, N...>) {
  // Count 0 takes the count from a register. Counts 1 to 8 are the immediate shift counts.
  return {&threaded<h_shift<K, S, N>>...};
}
template <u32 K> constexpr arr<shift_counts, 3> shift_kind() {
  constexpr auto counts = std::make_integer_sequence<u32, 9>{};
  return {shift_size<K, 0>(counts), shift_size<K, 1>(counts), shift_size<K, 2>(counts)};
}
template <u32... K> constexpr arr<arr<shift_counts, 3>, 8> shift_rows(std::integer_sequence<u32, K...>) {
  // Rows follow kind order from M68K_LSL, because select indexes them by in->kind - M68K_LSL.
  return {shift_kind<M68K_LSL + K>()...};
}
constexpr arr<arr<shift_counts, 3>, 8> shift_table = shift_rows(std::make_integer_sequence<u32, 8>{});

// Control addressing classes of LEA, JSR and JMP.
inline H control_handler(u32 c, H ind, H d16, H idx, H absw, H absl, H pcd, H pcx) {
  // Any class that is not a control class gets null, so LEA, JSR and JMP with that class go to the
  // general executor.
  switch (c) {
    case C_IND: return ind;
    case C_D16: return d16;
    case C_IDX: return idx;
    case C_ABSW: return absw;
    case C_ABSL: return absl;
    case C_PCD: return pcd;
    case C_PCX: return pcx;
    default: return nullptr;
  }
}
template <template <u32> class F> H control_of(u32 c) {
  return control_handler(c, F<C_IND>::f, F<C_D16>::f, F<C_IDX>::f, F<C_ABSW>::f, F<C_ABSL>::f, F<C_PCD>::f,
                         F<C_PCX>::f);
}
template <u32 C> struct lea_of { static constexpr H f = &threaded<h_lea<C>>; };
template <u32 C> struct jsr_of {
  // A JSR is wrapped as a call around the quick form, whose memory access is the return-address
  // push.
  static constexpr H f = &threaded_call<&threaded_quick<h_jump<true, C>, &q_jump<C>, true, true>>;
};
template <u32 C> struct jmp_of { static constexpr H f = &threaded<h_jump<false, C>, true>; };
// JSR and JMP to a decoded target that stays in its area.
template <u32 C> struct jsr_near_of {
  static constexpr H f = &threaded_call<&threaded_quick<h_jump<true, C>, &q_jump<C>, true, M68K_NEXT_TARGET>>;
};
template <u32 C> struct jmp_near_of { static constexpr H f = &threaded<h_jump<false, C>, M68K_NEXT_TARGET>; };

// The specialised handler of a record, or null for the general executor.

H select(const m68k_insn* in) {
  // The extended kinds (CMPM, ADDX, SUBX, the memory forms) are tried first. When a case below
  // breaks out, the result is null and the general executor runs the record.
  if (const H h = select_extended(in)) return h;
  const i32 sz = in->size;
  const bool sized = sz >= M68K_SZ_B && sz <= M68K_SZ_L;
  const u32 src = ea_class(in->ea);
  // With no single EA field (ea < 0), dst stays -1, and every case that needs a destination falls
  // through to null.
  const i32 dst = in->ea >= 0 ? dst_index(src) : -1;  // the single EA as a destination
  const u16 op = in->words[0];
  switch (in->kind) {
    case M68K_MOVE: {
      // MOVE takes its destination from dst_ea, not from the single EA.
      const i32 di = dst_index(ea_class(static_cast<i32>(in->dst_ea)));
      if (sized && src < C_COUNT && di >= 0) return move_table[sz][src][di];
      break;
    }
    case M68K_MOVEA:
      if (sized && src < C_COUNT) return movea_table[sz][src];
      break;
    case M68K_MOVEQ: return &threaded<h_moveq>;
    case M68K_ADD:
    case M68K_SUB:
    case M68K_AND:
    case M68K_OR: {
      if (!sized) break;
      // Bit 8 set means Dn is the source and the EA is written. For example, ADD.W D0,(A1) takes
      // the _ea tables, while ADD.W (A1),D0 takes the _d tables.
      const bool to_ea = (op & 0x0100) != 0;
      const u32 k = in->kind;
      if (!to_ea && src < C_COUNT) {
        return (k == M68K_ADD   ? add_d_table
                : k == M68K_SUB ? sub_d_table
                : k == M68K_AND ? and_d_table
                                : or_d_table)[sz][src];
      }
      if (to_ea && dst >= 0) {
        return (k == M68K_ADD   ? add_ea_table
                : k == M68K_SUB ? sub_ea_table
                : k == M68K_AND ? and_ea_table
                                : or_ea_table)[sz][dst];
      }
      break;
    }
    case M68K_EOR:
      if (sized && dst >= 0) return eor_ea_table[sz][dst];
      break;
    case M68K_CMP:
      if (sized && src < C_COUNT) return cmp_d_table[sz][src];
      break;
    case M68K_ADDA:
    case M68K_SUBA:
    case M68K_CMPA:
      if (sized && src < C_COUNT) {
        return (in->kind == M68K_ADDA ? adda_table : in->kind == M68K_SUBA ? suba_table : cmpa_table)[sz][src];
      }
      break;
    case M68K_ADDQ:
    case M68K_SUBQ:
      // A quick add or subtract to An has one handler for every size. The destination-index tables
      // have no An column anyway.
      if (src == C_A) return in->kind == M68K_ADDQ ? &threaded<h_quick_a<true>> : &threaded<h_quick_a<false>>;
      if (sized && dst >= 0) return (in->kind == M68K_ADDQ ? addq_table : subq_table)[sz][dst];
      break;
    case M68K_ORI:
    case M68K_ANDI:
    case M68K_EORI:
    case M68K_ADDI:
    case M68K_SUBI:
      if (sized && dst >= 0) {
        switch (in->kind) {
          case M68K_ORI: return ori_table[sz][dst];
          case M68K_ANDI: return andi_table[sz][dst];
          case M68K_EORI: return eori_table[sz][dst];
          case M68K_ADDI: return addi_table[sz][dst];
          default: return subi_table[sz][dst];
        }
      }
      break;
    case M68K_CMPI:
      if (sized && src < C_COUNT) return cmpi_table[sz][src];
      break;
    case M68K_TST:
      if (sized && src < C_COUNT) return tst_table[sz][src];
      break;
    case M68K_CLR:
      if (sized && dst >= 0) return clr_table[sz][dst];
      break;
    case M68K_MULU:
    case M68K_MULS:
      // There is no size check here. A source class inside the table range is enough.
      if (src < C_COUNT) return (in->kind == M68K_MULU ? mulu_table : muls_table)[src];
      break;
    case M68K_DIVU:
    case M68K_DIVS:
      if (src != C_A && src < C_COUNT) return (in->kind == M68K_DIVU ? divu_table : divs_table)[src];
      break;
    // Any EXT whose size is not word takes the long handler.
    case M68K_EXT: return sz == M68K_SZ_W ? &threaded<h_ext_w> : &threaded<h_ext_l>;
    case M68K_SWAP: return &threaded<h_swap>;
    case M68K_EXG:
      // Bits 8-3 of the opcode choose the pair. Any value other than $0140 or $0148 gets the
      // data-and-address handler.
      switch (op & 0x01F8) {
        case 0x0140: return &threaded<h_exg<0x0140>>;
        case 0x0148: return &threaded<h_exg<0x0148>>;
        default: return &threaded<h_exg<0x0188>>;
      }
    case M68K_BTST:
    case M68K_BCHG:
    case M68K_BCLR:
    case M68K_BSET:
      // Only a data-register destination has a specialised handler. The column is 1 when the
      // record has a register field (reg >= 0), else 0.
      if (src == C_D) return bit_d_table[in->kind - M68K_BTST][in->reg >= 0 ? 1 : 0];
      break;
    case M68K_ABCD:
    case M68K_SBCD:
      if (!in->memory_form) return in->kind == M68K_ABCD ? &threaded<h_bcd_d<true>> : &threaded<h_bcd_d<false>>;
      break;
    case M68K_NOT:
    case M68K_NEG:
      if (sized && src == C_D) return (in->kind == M68K_NOT ? not_d_table : neg_d_table)[sz];
      break;
    case M68K_LSL:
    case M68K_LSR:
    case M68K_ASL:
    case M68K_ASR:
    case M68K_ROL:
    case M68K_ROR:
    case M68K_ROXL:
    case M68K_ROXR:
      // A register count (ea >= 0) uses column 0. An immediate count must be 1 to 8 and indexes
      // its own column. Any other immediate value leaves the record to the general executor.
      if (!in->memory_shift && sized && (in->ea >= 0 || in->imm - 1 < 8)) {
        return shift_table[in->kind - M68K_LSL][sz][in->ea >= 0 ? 0 : in->imm];
      }
      break;
    case M68K_BRA: return m68k_branch_stays(in) ? &threaded<h_bra_staying, M68K_NEXT_BRANCH> : bcc_table[0];
    case M68K_BCC:
      // A branch leaving its area takes the plain table. Otherwise a short backward branch gets
      // the wait-loop handler, and any other branch gets the near one.
      if (!m68k_target_stays(in)) return bcc_table[(op >> 8) & 15];
      return (wait_branch(in) ? bcc_back_table : bcc_near_table)[(op >> 8) & 15];
    case M68K_DBCC: return (m68k_target_stays(in) ? dbcc_near_table : dbcc_table)[(op >> 8) & 15];
    case M68K_BSR:
      // A target that stays in its area is followed with M68K_NEXT_TARGET instead of the plain
      // setting.
      if (m68k_target_stays(in)) return &threaded_call<&threaded_quick<h_bsr, &q_bsr, true, M68K_NEXT_TARGET>>;
      return &threaded_call<&threaded_quick<h_bsr, &q_bsr, true, true>>;
    case M68K_LEA:
      if (H h = control_of<lea_of>(src)) return h;
      break;
    case M68K_JSR:
      if (H h = m68k_target_stays(in) ? control_of<jsr_near_of>(src) : control_of<jsr_of>(src)) return h;
      break;
    case M68K_JMP:
      if (H h = m68k_target_stays(in) ? control_of<jmp_near_of>(src) : control_of<jmp_of>(src)) return h;
      break;
    case M68K_RTS: return &threaded_return<&threaded_quick<h_rts, &q_rts, true, true>>;
    case M68K_SCC:
      // Scc to An has no destination index, so it falls through to null.
      if (dst >= 0) return scc_table[(op >> 8) & 15][dst];
      break;
    case M68K_MOVEM:
      // Bit 10 of the opcode indexes the direction row. A null entry for a class MOVEM cannot use
      // falls through to the general executor.
      if ((sz == M68K_SZ_W || sz == M68K_SZ_L) && src < C_COUNT) {
        if (H h = movem_table[(op & 0x0400) ? 1 : 0][sz == M68K_SZ_L ? 1 : 0][src]) return h;
      }
      break;
    case M68K_NOP: return &threaded<h_nop>;
    default: break;
  }
  return nullptr;
}

}  // namespace

// The specialised handler is preferred. Any record without one gets its group's handler from the
// general executor.
m68k_thread m68k_interp_thread(const m68k_insn* in) {
  if (const H h = select(in)) return h;
  return group_handler(in);
}

i32 m68k_interp_execute(const m68k_insn* in, u32* next_pc) {
  const u32 pc = static_cast<u32>(in->pc) & 0xFFFFFF;
  // Coverage is noted only for 24-bit PCs below $400000.
  if (pc < 0x400000) m68k_interp_note_coverage(pc);
  const m68k_thread h = select(in);
  if (h == nullptr) {
    // Flags are settled on both sides of the generic call, so it starts from SR as the handlers
    // left it, and what it leaves is settled too.
    m68k_interp_settle_flags();
    const i32 status = execute_generic(in, next_pc);
    m68k_interp_settle_flags();
    return status;
  }
  // The handler of one instruction, not charged; it leaves the next PC in the
  // PC register, which this call keeps.
  m68k_cache_entry one{};
  // A one-off local entry runs the handler on a copy of the record. It costs nothing against the
  // meter, and no chain steps follow it (left = 0).
  one.in = *in;
  one.cost = m68k_cost_of(0);  // one off the count: the meter has nothing to spend
  m68k_entry_prepare(&one);
  // The PC register is saved here and restored on both return paths. The caller learns the next PC
  // only through next_pc.
  const u32 saved = m68k_regs.pc;
  const m68k_chain_saved chain = m68k_chain_enter(M68K_CHAIN_EXECUTE, 0x1000000);
  m68k_chain.left = 0;
  m68k_chain.executing = &one;
  m68k_chain_rebase();
  *next_pc = static_cast<u32>(in->pc) + static_cast<u32>(in->length);
  const i32 status = h(&one, m68k_chain.meter);
  m68k_chain_leave(chain);
  m68k_interp_settle_flags();
  if (status == M68K_CHAIN_EXIT) {
    *next_pc = m68k_regs.pc;
    m68k_regs.pc = saved;
    return 0;
  }
  m68k_regs.pc = saved;
  return status;
}
