// Reference charges of 68000 instructions (see cosim_timing.h).
#include "tests/game/cosim_timing.h"

#include "core/m68k_interp.h"
#include "core/m68k_regs.h"

namespace {

constexpr u32 MODE_DN = 0, MODE_AN = 1, MODE_IND = 2, MODE_POST = 3, MODE_PRE = 4, MODE_D16 = 5, MODE_IDX = 6,
              MODE_7 = 7;
constexpr u32 R7_ABS_W = 0, R7_ABS_L = 1, R7_PC_D16 = 2, R7_PC_IDX = 3, R7_IMM = 4;

// An EA field is mode * 8 + register; for example $39 is mode 7, register 1, which is abs.L.
inline u32 mode_of(u32 ea) { return (ea >> 3) & 7; }
inline u32 reg_of(u32 ea) { return ea & 7; }
// Dn and An direct are the only modes without a memory operand; to_memory below is the negation of
// this test.
inline bool is_reg(u32 ea) { return mode_of(ea) <= MODE_AN; }
inline bool is_imm(u32 ea) { return mode_of(ea) == MODE_7 && reg_of(ea) == R7_IMM; }

// Times of the control addressing modes, indexed (An), d16(An), d8(An,Xn),
// abs.W, abs.L, d16(PC), d8(PC,Xn); -1 for the others.
struct control_times {
  i32 ind, d16, idx, abs_w, abs_l, pc_d16, pc_idx;
};

// The -1 returned for Dn, An, (An)+, -(An) and immediate is passed on by callers as "not timed",
// except that MOVEM handles (An)+ and -(An) before it gets here.
i32 control_time(u32 ea, const control_times& t) {
  switch (mode_of(ea)) {
    case MODE_IND: return t.ind;
    case MODE_D16: return t.d16;
    case MODE_IDX: return t.idx;
    case MODE_7:
      switch (reg_of(ea)) {
        case R7_ABS_W: return t.abs_w;
        case R7_ABS_L: return t.abs_l;
        case R7_PC_D16: return t.pc_d16;
        case R7_PC_IDX: return t.pc_idx;
        default: return -1;
      }
    default: return -1;
  }
}

// These are whole instruction times with the EA calculation already included, so callers add
// nothing to them.
constexpr control_times JMP_TIMES{8, 10, 14, 10, 12, 10, 14};
constexpr control_times JSR_TIMES{16, 18, 22, 18, 20, 18, 22};
constexpr control_times LEA_TIMES{4, 8, 12, 8, 12, 8, 12};
constexpr control_times PEA_TIMES{12, 16, 20, 16, 20, 16, 20};
// MOVEM base times before the 4 (word) or 8 (long) per register.
constexpr control_times MOVEM_TO_REGS{12, 16, 18, 16, 20, 16, 18};
// MOVEM to memory has no PC-relative forms, so those slots are -1.
constexpr control_times MOVEM_TO_MEM{8, 12, 14, 12, 16, -1, -1};

// MOVE's destination time: the EA time, except that -(An) costs what (An)
// costs.
i32 move_destination(u32 ea, bool l) {
  // For example, MOVE.L D0,-(A1) costs 4 + 0 + 8 = 12, not 4 + 0 + 10.
  if (mode_of(ea) == MODE_PRE) return l ? 8 : 4;
  return cosim_ea_cycles(ea, l);
}

// Times of DIVU on the chip, without the effective address: the quotient is
// formed in 16 steps of shift and conditional subtract, and each step costs
// more when it does not subtract.
i32 divu_cycles(u32 dividend, u32 divisor) {
  // The quotient cannot fit in 16 bits when the dividend's high word is at least the divisor. For
  // example, $00050000 / 5 takes 10 cycles.
  if ((dividend >> 16) >= divisor) return 10;  // overflow, found at once
  // The count is kept in units of two cycles and doubled on return. A step whose top bit was set
  // adds nothing. A clear-top step adds 2, or 1 if it subtracts. Dividend 0, divisor 1 gives 38 +
  // 15 * 2 = 68, so 136 cycles.
  i32 half_cycles = 38;
  // Aligning the divisor with the high word makes each compare act on the partial remainder. When
  // the top bit was shifted out, the remainder exceeds 32 bits, so the subtraction is
  // unconditional and the u32 wrap gives the right value.
  const u32 shifted_divisor = divisor << 16;
  for (int i = 0; i < 15; i++) {
    const bool top_set = (dividend & 0x80000000u) != 0;
    dividend <<= 1;
    if (top_set) {
      dividend -= shifted_divisor;
    } else {
      half_cycles += 2;
      if (dividend >= shifted_divisor) {
        dividend -= shifted_divisor;
        half_cycles -= 1;
      }
    }
  }
  return 2 * half_cycles;
}

// MULU: 38 plus 2 per set bit of the source; MULS: 38 plus 2 per change
// between neighbouring bits of the source with a 0 appended below it.
i32 mulu_cycles(u32 source) { return 38 + 2 * __builtin_popcount(source & 0xFFFF); }
i32 muls_cycles(u32 source) {
  // The appended 0 bit turns a source ending in 1 into a change. For example, source $0001 gives v
  // = $0002 and v ^ (v >> 1) = $0003, two changes, so 42 cycles. MULU of $FFFF is 38 + 32 = 70.
  const u32 v = (source & 0xFFFF) << 1;
  return 38 + 2 * __builtin_popcount((v ^ (v >> 1)) & 0xFFFF);
}

// Register shifts: the count is the immediate 1-8 or the register's value
// modulo 64.
i32 shift_count(const m68k_insn& in, const m68k_reg_file& r) {
  // A negative ea marks the immediate-count form. For example, a register count of D1 = 65 is
  // taken as 1, so LSL.W costs 6 + 2 = 8.
  if (in.ea < 0) return static_cast<i32>(in.imm);
  return static_cast<i32>(r.d[in.ea & 7] & 63);
}

// The bit number of a bit operation on a data register: the immediate or
// the register, modulo 32.
u32 bit_number(const m68k_insn& in, const m68k_reg_file& r) {
  // A negative reg marks the static (immediate) bit number.
  if (in.reg < 0) return in.imm & 31;
  return r.d[in.reg & 7] & 31;
}

}  // namespace

// The long form costs 4 more wherever the operand is in memory or is an immediate. Mode 7
// registers 5-7 are not valid addressing modes and cost 0.
i32 cosim_ea_cycles(u32 ea, bool l) {
  switch (mode_of(ea)) {
    case MODE_DN:
    case MODE_AN: return 0;
    case MODE_IND:
    case MODE_POST: return l ? 8 : 4;
    case MODE_PRE: return l ? 10 : 6;
    case MODE_D16: return l ? 12 : 8;
    case MODE_IDX: return l ? 14 : 10;
    default:
      switch (reg_of(ea)) {
        case R7_ABS_W: return l ? 12 : 8;
        case R7_ABS_L: return l ? 16 : 12;
        case R7_PC_D16: return l ? 12 : 8;
        case R7_PC_IDX: return l ? 14 : 10;
        case R7_IMM: return l ? 8 : 4;
        default: return 0;
      }
  }
}

bool cosim_condition(u32 cond, u16 sr) { return m68k_cond_holds(cond, sr); }

i32 cosim_manual_cycles(const m68k_insn& in, const cosim_timing_input& input, cosim_timing_mode mode) {
  // Without a register file, every register and SR read as zero, so the condition-dependent cases
  // are timed as for SR = 0.
  static const m68k_reg_file zero_regs{};
  const m68k_reg_file& r = input.regs != nullptr ? *input.regs : zero_regs;
  const bool translated = mode == COSIM_TIMING_TRANSLATED;
  const u16 op = in.words[0];
  // Instructions without an EA carry a negative ea. It masks to 63 (mode 7, register 7), whose EA
  // time is 0.
  const u32 ea = static_cast<u32>(in.ea) & 63;
  const bool l = in.size == M68K_SZ_L;
  const i32 e = cosim_ea_cycles(ea, l);
  const bool to_memory = !is_reg(ea);

  switch (in.kind) {
    case M68K_MOVE:
    // For example, MOVE.W (A0),D1 costs 4 + 4 + 0 = 8.
    case M68K_MOVEA: return 4 + e + move_destination(in.dst_ea & 63, l);
    case M68K_MOVEQ:
    case M68K_NOP:
    case M68K_EXT:
    case M68K_SWAP:
    case M68K_MOVE_USP: return 4;
    case M68K_EXG: return 6;
    case M68K_LINK: return 16;
    case M68K_UNLK: return 12;
    case M68K_RTS: return 16;
    case M68K_RTE:
    case M68K_RTR: return 20;
    case M68K_RESET: return 132;
    // With V set, TRAPV takes the trap, which is an exception and so is left untimed.
    case M68K_TRAPV: return (r.sr & 2) ? -1 : 4;

    case M68K_LEA: return control_time(ea, LEA_TIMES);
    case M68K_PEA: return control_time(ea, PEA_TIMES);
    case M68K_JMP: return control_time(ea, JMP_TIMES);
    case M68K_JSR: return control_time(ea, JSR_TIMES);
    case M68K_BSR: return 18;
    case M68K_BRA: return 10;
    case M68K_BCC: {
      if (translated) return 10;
      if (cosim_condition((op >> 8) & 15, r.sr)) return 10;
      // On a Bcc not taken, a byte displacement of 0 means a word displacement follows and costs
      // 12; a short displacement costs 8.
      return (op & 0xFF) == 0 ? 12 : 8;
    }
    case M68K_DBCC: {
      if (translated) return 10;
      // If the condition is true, DBcc falls through without counting (12). Otherwise a counter
      // low word of 0 expires to -1 and falls through (14), and any other value branches back
      // (10).
      if (cosim_condition((op >> 8) & 15, r.sr)) return 12;
      return (r.d[in.reg & 7] & 0xFFFF) == 0 ? 14 : 10;
    }
    case M68K_SCC:
      if (to_memory) return 8 + cosim_ea_cycles(ea, false);
      return cosim_condition((op >> 8) & 15, r.sr) ? 6 : 4;

    case M68K_MOVEM: {
      // The extension word is the register mask, and bit 10 of the opcode gives the direction. For
      // example, MOVEM.L D0-D3,-(A7) costs 8 + 8 * 4 = 40.
      const u32 n = static_cast<u32>(__builtin_popcount(in.words[1]));
      const bool to_regs = (op & 0x0400) != 0;
      const i32 base = mode_of(ea) == MODE_POST  ? 12
                       : mode_of(ea) == MODE_PRE ? 8
                                                 : control_time(ea, to_regs ? MOVEM_TO_REGS : MOVEM_TO_MEM);
      if (base < 0) return -1;
      return base + static_cast<i32>((l ? 8 : 4) * n);
    }

    case M68K_TST: return 4 + e;
    case M68K_CLR:
    case M68K_NEG:
    case M68K_NEGX:
    case M68K_NOT:
      // A memory destination is read, changed and written back.
      if (to_memory) return (l ? 12 : 8) + e;
      return l ? 6 : 4;
    case M68K_NBCD: return to_memory ? 8 + e : 6;
    case M68K_TAS: return to_memory ? 10 + e : 4;

    case M68K_ORI:
    case M68K_ANDI:
    case M68K_SUBI:
    case M68K_ADDI:
    case M68K_EORI:
      if (to_memory) return (l ? 20 : 12) + e;
      return l ? 16 : 8;
    case M68K_CMPI:
      if (to_memory) return (l ? 12 : 8) + e;
      // CMPI.L to a data register costs 14.
      return l ? 14 : 8;
    case M68K_ADDQ:
    case M68K_SUBQ:
      // An address-register destination costs 8 for both word and long, since the whole register
      // is always changed.
      if (mode_of(ea) == MODE_AN) return 8;
      if (to_memory) return (l ? 12 : 8) + e;
      return l ? 8 : 4;
    case M68K_ORI_CCR:
    case M68K_ANDI_CCR:
    case M68K_EORI_CCR:
    case M68K_ORI_SR:
    case M68K_ANDI_SR:
    case M68K_EORI_SR: return 20;

    case M68K_ADD:
    case M68K_SUB:
    case M68K_AND:
    case M68K_OR: {
      // Bit 8 of the opcode selects the Dn,<ea> form with the memory destination. Long forms from
      // a register or an immediate cost 2 more. For example, ADD.L #1,D0 costs 6 + 8 + 2 = 16.
      if (op & 0x0100) return (l ? 12 : 8) + e;  // Dn,<ea>: memory destination
      if (!l) return 4 + e;
      return 6 + e + ((is_reg(ea) || is_imm(ea)) ? 2 : 0);
    }
    case M68K_EOR:
      if (to_memory) return (l ? 12 : 8) + e;
      return l ? 8 : 4;
    case M68K_CMP: return (l ? 6 : 4) + e;
    case M68K_ADDA:
    case M68K_SUBA:
      if (!l) return 8 + e;
      return 6 + e + ((is_reg(ea) || is_imm(ea)) ? 2 : 0);
    case M68K_CMPA: return 6 + e;
    case M68K_ADDX:
    case M68K_SUBX:
      // memory_form is the -(Ay),-(Ax) encoding.
      if (in.memory_form) return l ? 30 : 18;
      return l ? 8 : 4;
    case M68K_ABCD:
    case M68K_SBCD: return in.memory_form ? 18 : 6;
    case M68K_CMPM: return l ? 20 : 12;
    case M68K_MOVEP: return l ? 24 : 16;

    case M68K_LSL:
    case M68K_LSR:
    case M68K_ASL:
    case M68K_ASR:
    case M68K_ROL:
    case M68K_ROR:
    case M68K_ROXL:
    case M68K_ROXR: {
      if (in.memory_shift) return 8 + cosim_ea_cycles(ea, false);
      if (translated && in.ea >= 0 && in.size == M68K_SZ_B) return 14;
      // For example, LSL.W with a count of 3 in a register costs 6 + 2 * 3 = 12.
      return (l ? 8 : 6) + 2 * shift_count(in, r);
    }

    case M68K_BTST:
      if (in.reg >= 0) {
        if (is_imm(ea)) return 10;  // BTST Dn,#imm
        return to_memory ? 4 + cosim_ea_cycles(ea, false) : 6;
      }
      // The static form reads an extension word for its bit number, which costs 4 more than the
      // dynamic form.
      return to_memory ? 8 + cosim_ea_cycles(ea, false) : 10;
    case M68K_BCHG:
    case M68K_BSET:
    case M68K_BCLR: {
      const i32 clr = in.kind == M68K_BCLR ? 2 : 0;
      if (to_memory) return (in.reg >= 0 ? 8 : 12) + cosim_ea_cycles(ea, false);
      // Bit numbers 0-15 are 2 cycles faster. For example, BSET D1,D0 costs 8 for bit 20 and 6 for
      // bit 3, and BCLR #20,D0 costs 12 + 2 = 14.
      const i32 low_bit = bit_number(in, r) < 16 ? 2 : 0;
      return (in.reg >= 0 ? 8 : 12) + clr - low_bit;
    }

    case M68K_MOVE_SR:
    case M68K_MOVE_CCR:
      if (in.from_form) {
        if (in.kind == M68K_MOVE_CCR) return -1;  // not a 68000 instruction
        return to_memory ? 8 + cosim_ea_cycles(ea, false) : 6;
      }
      // A move to SR or CCR reads a word source, so this is 12 plus the word EA time.
      return 12 + cosim_ea_cycles(ea, false);

    case M68K_MULU: {
      const i32 ew = cosim_ea_cycles(ea, false);
      if (translated) return 54 + ew;
      // A memory source whose word is unknown cannot be timed.
      if (!input.has_operand && !is_reg(ea) && !is_imm(ea)) return -1;
      // An immediate source is the first extension word.
      const u32 s = is_reg(ea) ? r.d[reg_of(ea)] : is_imm(ea) ? in.words[1] : input.operand;
      return mulu_cycles(s) + ew;
    }
    case M68K_MULS: {
      const i32 ew = cosim_ea_cycles(ea, false);
      if (!input.has_operand && !is_reg(ea) && !is_imm(ea)) return -1;
      const u32 s = is_reg(ea) ? r.d[reg_of(ea)] : is_imm(ea) ? in.words[1] : input.operand;
      return muls_cycles(s) + ew;
    }
    case M68K_DIVU: {
      const i32 ew = cosim_ea_cycles(ea, false);
      const bool known = is_reg(ea) || is_imm(ea) || input.has_operand;
      const u32 s = is_reg(ea) ? r.d[reg_of(ea)] : is_imm(ea) ? in.words[1] : input.operand;
      // A zero divisor is untimed in both modes, so this check comes before the translated mode's
      // fixed figure.
      if (known && (s & 0xFFFF) == 0) return -1;  // the zero-divide exception
      if (translated) return 140 + ew;
      if (!known) return -1;
      // The dividend is the full 32 bits of the destination register before the instruction.
      return divu_cycles(r.d[in.reg & 7], s & 0xFFFF) + ew;
    }

    default: return -1;  // TRAP, ILLEGAL, CHK, STOP, DIVS, MOVEC, invalid
  }
}
