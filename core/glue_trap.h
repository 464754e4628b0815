// Exceptions raised by translated code: TRAP #n and a zero divisor enter the
// game's own handler through the ROM's vector table; ILLEGAL, line-A and
// line-F opcodes, and traps that cannot be taken, end the process, after
// a line and the last write of battery RAM that changed.
#pragma once

#include "base/types.h"

// Vector 32 + n for TRAP #n, 5 for a zero divisor. PC holds the address of
// the instruction after the one that trapped.
void glue_trap(u8 vector);
[[noreturn]] void glue_illegal(u32 pc, u16 opcode);
[[noreturn]] void glue_fatal_trap(u32 vector, u32 pc, u32 opcode);
