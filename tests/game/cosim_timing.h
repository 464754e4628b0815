// The reference charge of one 68000 instruction for the co-simulation test:
// the MC68000 user's manual's execution time for the instruction, its size
// and its addressing modes (effective-address time included), and the fixed
// choices translated code makes where the chip's time depends on the data or
// on the branch taken.
//
// The Tier-3 interpreter has a cycle figure of its own (an estimate); this
// one is independent of it, so that the test can hold translated code to the
// manual's counts.
#pragma once

#include "base/types.h"
#include "core/m68k_decode.h"
#include "core/m68k_regs.h"

enum cosim_timing_mode : u32 {
  // What the chip takes for these operands: the data-dependent times of
  // Bcc, DBcc, Scc, shifts by a register count, MULU and MULS, DIVU, and the
  // bit operations on a data register.
  COSIM_TIMING_CHIP = 0,
  // What translated code is charged: as the chip, except every Bcc, BRA and
  // DBcc 10, DIVU 140 + EA, MULU 54 + EA and a byte shifted by a register
  // count 14.
  COSIM_TIMING_TRANSLATED = 1,
};

// What the instruction's time depends on besides its words: the registers
// (SR, the count or bit-number register, the DBcc counter, DIVU's dividend)
// before it runs, and the word operand of MULU, MULS and DIVU when it comes
// from memory.
struct cosim_timing_input {
  const m68k_reg_file* regs = nullptr;
  u32 operand = 0;  // word source of MULU, MULS, DIVU, DIVS
  bool has_operand = false;
};

// Cycles of the instruction, or -1 for an instruction whose time is not
// defined here: exceptions (TRAP, CHK that traps, ILLEGAL, line A and F,
// privilege violations), DIVS, STOP and the invalid opcodes. DIVU by zero
// and an overflowing DIVU are timed as the chip does them.
i32 cosim_manual_cycles(const m68k_insn& in, const cosim_timing_input& input, cosim_timing_mode mode);

// The effective-address calculation time of an EA field (mode * 8 + register)
// for a byte or word (long = false) or a long operand.
i32 cosim_ea_cycles(u32 ea, bool long_size);

// The 68000 condition codes (0 T, 1 F, 2 HI ... 15 LE) on an SR value.
bool cosim_condition(u32 cond, u16 sr);
