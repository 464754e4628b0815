// Tier-3 interpreter: the cycle estimate of every instruction, from the rule
// of its kind and the effective-address calculation times of its operands.
#include "core/m68k_interp.h"

#include <initializer_list>

#include "core/m68k_decode.h"
#include "core/m68k_interp_internal.h"  // M68K_MIN_INSN_CYCLES

namespace {

// Effective-address calculation times by EA field: [0] byte or word, [1] long.
struct ea_time_table {
  // Indexed as [size][ea], where ea is the 6-bit mode-and-register field.
  u8 t[2][64];
  constexpr ea_time_table() : t{} {
    // Modes 0 and 1 (register direct) cost nothing. Mode 7 is looked up by its register field
    // instead. For example, ea 0x29 (mode 5, register 1) gives 8 for byte or word and 12 for long,
    // and ea 0x3C gives 4 and 8.
    constexpr u8 mode_bw[7] = {0, 0, 4, 4, 6, 8, 10}, mode_l[7] = {0, 0, 8, 8, 10, 12, 14};
    constexpr u8 m7_bw[8] = {8, 12, 8, 10, 4, 0, 0, 0}, m7_l[8] = {12, 16, 12, 14, 8, 0, 0, 0};
    for (u32 ea = 0; ea < 64; ea++) {
      const u32 mode = ea >> 3, r = ea & 7;
      t[0][ea] = mode < 7 ? mode_bw[mode] : m7_bw[r];
      t[1][ea] = mode < 7 ? mode_l[mode] : m7_l[r];
    }
  }
};
// Built at compile time, so every lookup is a plain index.
constexpr ea_time_table ea_times;

// Cycle rule of each kind: byte-or-word and long base, plus E and/or D, or
// a rule of its own.
enum : u8 { CY_E = 1, CY_D = 2, CY_MOVEM = 4, CY_LEA = 8, CY_SHIFT = 16 };
// Base cycles for byte-or-word and for long. The flags add effective-address time or select a rule
// of the kind's own.
struct cycle_rule {
  u8 bw, l, flags;
};
struct cycle_rule_table {
  cycle_rule r[M68K_KIND_COUNT];
  constexpr cycle_rule_table() : r{} {
    // Any kind not set below keeps 4 cycles with no extras.
    for (auto& x : r) x = {4, 4, 0};
    auto set = [this](u32 k, u8 bw, u8 l, u8 f) { r[k] = {bw, l, f}; };
    for (u32 k : {M68K_MOVE, M68K_INVALID, M68K_MOVEC, M68K_ORI_CCR, M68K_ORI_SR, M68K_ANDI_CCR, M68K_ANDI_SR,
                  M68K_EORI_CCR, M68K_EORI_SR, M68K_CMPM}) {
      set(k, 4, 4, CY_E | CY_D);
    }
    set(M68K_JSR, 18, 18, CY_E);
    set(M68K_BSR, 18, 18, 0);
    set(M68K_JMP, 10, 10, CY_E);
    set(M68K_CHK, 10, 10, CY_E);
    set(M68K_BRA, 10, 10, 0);
    set(M68K_BCC, 10, 10, 0);
    set(M68K_DBCC, 12, 12, 0);
    set(M68K_UNLK, 12, 12, 0);
    set(M68K_RTS, 16, 16, 0);
    set(M68K_LINK, 16, 16, 0);
    set(M68K_RTE, 20, 20, 0);
    set(M68K_RTR, 20, 20, 0);
    set(M68K_TRAP, 34, 34, 0);
    set(M68K_ILLEGAL, 34, 34, 0);
    set(M68K_MOVEA, 4, 4, CY_E);
    set(M68K_MOVEM, 8, 12, CY_E | CY_MOVEM);
    set(M68K_LEA, 0, 0, CY_E | CY_LEA);
    set(M68K_PEA, 12, 12, CY_E);
    set(M68K_MOVE_CCR, 12, 12, CY_E);
    for (u32 k : {M68K_TST, M68K_CLR, M68K_NEG, M68K_NEGX, M68K_NOT}) set(k, 4, 6, 0);
    for (u32 k : {M68K_ORI, M68K_ANDI, M68K_SUBI, M68K_ADDI, M68K_EORI}) set(k, 8, 16, 0);
    set(M68K_CMPI, 8, 14, 0);
    for (u32 k : {M68K_ADD, M68K_SUB, M68K_AND, M68K_OR, M68K_EOR, M68K_CMP}) set(k, 4, 6, CY_E);
    for (u32 k : {M68K_ADDA, M68K_SUBA, M68K_CMPA}) set(k, 8, 6, CY_E);
    for (u32 k : {M68K_ADDQ, M68K_SUBQ, M68K_ADDX, M68K_SUBX}) set(k, 4, 8, 0);
    // Relies on LSL through ROXR being contiguous kind numbers.
    for (u32 k = M68K_LSL; k <= M68K_ROXR; k++) set(k, 6, 8, CY_SHIFT);
    for (u32 k : {M68K_SCC, M68K_NBCD, M68K_MOVE_SR, M68K_ABCD, M68K_SBCD, M68K_EXG, M68K_BTST}) set(k, 6, 6, 0);
    set(M68K_MULS, 70, 70, 0);
    set(M68K_MULU, 70, 70, 0);
    set(M68K_DIVS, 150, 150, 0);
    set(M68K_DIVU, 140, 140, 0);
    for (u32 k : {M68K_BCHG, M68K_BCLR, M68K_BSET}) set(k, 8, 8, 0);
    set(M68K_MOVEP, 16, 24, 0);
    set(M68K_TAS, 4, 4, 0);
    set(M68K_RESET, 132, 132, 0);
  }
};
constexpr cycle_rule_table cycle_rules;

// Every rule gives at least M68K_MIN_INSN_CYCLES (LEA's own rule gives 4
// for an address without calculation time, and the time otherwise).
constexpr bool rules_reach_the_minimum() {
  for (const cycle_rule& x : cycle_rules.r) {
    // LEA is skipped because its base is 0; its result comes from the table or the fixed 4
    // instead.
    if ((x.flags & CY_LEA) == 0 && (x.bw < M68K_MIN_INSN_CYCLES || x.l < M68K_MIN_INSN_CYCLES)) return false;
  }
  for (u32 ea = 0; ea < 64; ea++) {
    // Nonzero byte-or-word times must reach the minimum on their own, since LEA can return one
    // directly.
    if (ea_times.t[0][ea] != 0 && ea_times.t[0][ea] < M68K_MIN_INSN_CYCLES) return false;
  }
  return true;
}
static_assert(rules_reach_the_minimum());

}  // namespace

// Any size but long uses the byte-or-word column. The mask keeps every ea, negative ones included,
// inside the 64 entries.
i32 m68k_interp_ea_cycles(i32 ea, i32 size) { return ea_times.t[size == M68K_SZ_L ? 1 : 0][static_cast<u32>(ea) & 63]; }

i32 m68k_interp_cycles(const m68k_insn* in) {
  // An out-of-range kind is costed by INVALID's rule: 4 plus both operand times.
  const u32 kind = in->kind < M68K_KIND_COUNT ? in->kind : M68K_INVALID;
  const cycle_rule& rule = cycle_rules.r[kind];
  const u32 l = in->size == M68K_SZ_L ? 1 : 0;
  i32 n = l ? rule.l : rule.bw;
  // A rule without flags is its size base alone, e.g. MULU 70.
  if (!rule.flags) return n;
  const i32 e = (rule.flags & CY_E) ? ea_times.t[l][static_cast<u32>(in->ea) & 63] : 0;
  // LEA ignores its base: for example, (A0) gives 4 and d16(A0) gives 8.
  if (rule.flags & CY_LEA) return e ? e : 4;
  n += e;
  // For MOVE.W (A0),(A1) this gives 4 + 4 + 4 = 12.
  if (rule.flags & CY_D) n += ea_times.t[l][in->dst_ea & 63];
  if (rule.flags & CY_MOVEM) {
    // The register mask is the second word. With no second word the count is 0. MOVEM.L of 3
    // registers to (A0) gives 12 + 8 + 3×8 = 44.
    const i32 regs = __builtin_popcount(in->word_count > 1 ? in->words[1] : 0u);
    n += (l ? 8 : 4) * regs;
  }
  if (rule.flags & CY_SHIFT) {
    const u16 op = in->words[0];
    // A count held in a register gets a fixed 14 or 16, whatever its value.
    if (op & 0x20) return l ? 16 : 14;
    // A count field of 0 means 8, so LSL.W #3 gives 6 + 6 = 12 and LSL.W #8 gives 6 + 16 = 22.
    const i32 c = (op >> 9) & 7 ? (op >> 9) & 7 : 8;
    n += 2 * c;
  }
  return n;
}
