// Tier-3 interpreter: the handler tables of the read-modify-writes of a
// destination (ADD SUB AND OR EOR to memory, the immediate operations, ADDQ
// SUBQ, CLR, NEGX), by size and destination class; those of ADDX SUBX, the
// bit operations on memory and the memory shifts, and the choice among them,
// CMPM's and those of ABCD SBCD -(Ay),-(Ax).
#include "core/m68k_interp_fast.h"

#include "core/m68k_interp_fast_alu.h"
#include "core/m68k_interp_fast_extended.h"

namespace m68k_interp_detail {

M68K_DST_TABLE(add_ea_table, alu_to_ea, OP_ADD, DI, S);
M68K_DST_TABLE(sub_ea_table, alu_to_ea, OP_SUB, DI, S);
M68K_DST_TABLE(and_ea_table, alu_to_ea, OP_AND, DI, S);
M68K_DST_TABLE(or_ea_table, alu_to_ea, OP_OR, DI, S);
M68K_DST_TABLE(eor_ea_table, alu_to_ea, OP_EOR, DI, S);
M68K_DST_TABLE(ori_table, imm_to_ea, OP_OR, DI, S);
M68K_DST_TABLE(andi_table, imm_to_ea, OP_AND, DI, S);
M68K_DST_TABLE(eori_table, imm_to_ea, OP_EOR, DI, S);
M68K_DST_TABLE(addi_table, imm_to_ea, OP_ADD, DI, S);
M68K_DST_TABLE(subi_table, imm_to_ea, OP_SUB, DI, S);
M68K_DST_TABLE(addq_table, quick, true, DI, S);
M68K_DST_TABLE(subq_table, quick, false, DI, S);
M68K_DST_TABLE(clr_table, clr, DI, S);
M68K_DST_TABLE(negx_table, negx, DI, S);

namespace {

// ADDX SUBX by form (Dy,Dx or -(Ay),-(Ax)) and size.
template <bool ADD, i32... S> constexpr arr<arr<H, 3>, 2> addx_forms(std::integer_sequence<i32, S...>) {
  return {arr<H, 3>{&threaded<h_addx_d<ADD, S>>...},
          arr<H, 3>{&threaded_quick<h_addx_m<ADD, S>, &q_addx_m<ADD, S>, true>...}};
}
constexpr arr<arr<H, 3>, 2> addx_table = addx_forms<true>(std::make_integer_sequence<i32, 3>{});
constexpr arr<arr<H, 3>, 2> subx_table = addx_forms<false>(std::make_integer_sequence<i32, 3>{});

// Classes a bit operation of kind K may have in memory (BTST also reads
// PC-relative operands), and those of a memory shift.
constexpr bool bit_class(u32 k, u32 c) { return in_memory(c) && (k == M68K_BTST || c < C_PCD); }
constexpr bool shift_class(u32 c) { return in_memory(c) && c < C_PCD; }

template <u32 K, bool REG_NUM, u32 C> constexpr H bit_m_of() {
  if constexpr (bit_class(K, C)) return &threaded_quick<h_bit_m<K, REG_NUM, C>, &q_bit_m<K, REG_NUM, C>, true>;
  else return nullptr;
}
template <u32 K, u32... C> constexpr arr<arr<H, C_COUNT>, 2> bit_m_kind(std::integer_sequence<u32, C...>) {
  return {arr<H, C_COUNT>{bit_m_of<K, false, C>()...}, arr<H, C_COUNT>{bit_m_of<K, true, C>()...}};
}
// [kind - BTST][bit number in a register][class]
constexpr arr<arr<arr<H, C_COUNT>, 2>, 4> bit_m_table = {
    bit_m_kind<M68K_BTST>(seq_src{}), bit_m_kind<M68K_BCHG>(seq_src{}), bit_m_kind<M68K_BCLR>(seq_src{}),
    bit_m_kind<M68K_BSET>(seq_src{})};

template <u32 K, u32 C> constexpr H shift_m_of() {
  if constexpr (shift_class(C)) return &threaded_quick<h_shift_m<K, C>, &q_shift_m<K, C>, true>;
  else return nullptr;
}
template <u32 K, u32... C> constexpr arr<H, C_COUNT> shift_m_kind(std::integer_sequence<u32, C...>) {
  return {shift_m_of<K, C>()...};
}
template <u32... K> constexpr arr<arr<H, C_COUNT>, 8> shift_m_rows(std::integer_sequence<u32, K...>) {
  return {shift_m_kind<M68K_LSL + K>(seq_src{})...};
}
// [kind - LSL][class]
constexpr arr<arr<H, C_COUNT>, 8> shift_m_table = shift_m_rows(std::make_integer_sequence<u32, 8>{});

}  // namespace

H select_extended(const m68k_insn* in) {
  const i32 sz = in->size;
  const bool sized = sz >= M68K_SZ_B && sz <= M68K_SZ_L;
  const u32 c = in->ea >= 0 ? ea_class(in->ea) : C_COUNT;
  if (in->kind - M68K_LSL <= M68K_ROXR - M68K_LSL) {
    return in->memory_shift && c < C_COUNT ? shift_m_table[in->kind - M68K_LSL][c] : nullptr;
  }
  switch (in->kind) {
    case M68K_CMPM: return sized ? cmpm_table[sz] : nullptr;
    case M68K_ADDX:
    case M68K_SUBX:
      if (!sized) return nullptr;
      return (in->kind == M68K_ADDX ? addx_table : subx_table)[in->memory_form ? 1 : 0][sz];
    case M68K_ABCD: return in->memory_form ? &threaded_quick<h_bcd_m<true>, &q_bcd_m<true>, true> : nullptr;
    case M68K_SBCD: return in->memory_form ? &threaded_quick<h_bcd_m<false>, &q_bcd_m<false>, true> : nullptr;
    case M68K_NEGX: {
      const i32 di = c < C_COUNT ? dst_index(c) : -1;
      return sized && di >= 0 ? negx_table[sz][di] : nullptr;
    }
    case M68K_BTST:
    case M68K_BCHG:
    case M68K_BCLR:
    case M68K_BSET: return c < C_COUNT ? bit_m_table[in->kind - M68K_BTST][in->reg >= 0 ? 1 : 0][c] : nullptr;
    default: return nullptr;
  }
}

}  // namespace m68k_interp_detail
