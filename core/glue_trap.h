// Exceptions raised by translated code and by the interpreter: TRAP #n, TRAPV,
// CHK and a zero divisor enter the game's own handler through the ROM's vector
// table; ILLEGAL, line-A and line-F opcodes, and traps that cannot be taken,
// end the process, after a line and the last write of battery RAM that
// changed.
#pragma once

#include "base/types.h"
#include "core/m68k_regs.h"

// Vector 32 + n for TRAP #n, 5 for a zero divisor. PC holds the address of
// the instruction after the one that trapped. Enters the handler
// (glue_trap_enter) and runs it as a call, for translated code.
void glue_trap(u8 vector);
// The entry alone: reads the vector, prints the trap line, ends the process
// on a trap that cannot be taken (in user mode, or through a vector of 0 or
// an odd address), pushes the exception frame of PC and SR and leaves PC at
// the handler with the handler's SR (glue_trap_frame); returns the handler.
// The interpreter goes on there itself.
u32 glue_trap_enter(u8 vector);
[[noreturn]] void glue_illegal(u32 pc, u16 opcode);
[[noreturn]] void glue_fatal_trap(u32 vector, u32 pc, u32 opcode);

// The 68000's exception frame, through the writes W32 and W16: the return
// address, then the status register s, below A7 (the only stack pointer);
// then PC = the handler, and SR = s with both trace bits cleared and
// supervisor set, the interrupt mask and the condition codes kept.
template <void (*W32)(u32, u32), void (*W16)(u32, u16)> inline void glue_trap_frame(u32 ret, u16 s, u32 handler) {
  m68k_reg_file& r = m68k_regs;
  r.a[7] -= 4;
  W32(r.a[7], ret);
  r.a[7] -= 2;
  W16(r.a[7], s);
  r.pc = handler;
  r.sr = static_cast<u16>((s & 0x1FFFu) | 0x2000u);
}
