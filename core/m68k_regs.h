// The one 68000 register file, shared by translated code, the interpreter,
// interrupt delivery, save states, rollback, the debug server and crash
// reports. A7 is the only stack pointer. Save states store its 76 bytes raw,
// in the layout pinned below.
#pragma once

#include <cstddef>

#include "base/types.h"

struct m68k_reg_file {
  u32 d[8];
  u32 a[8];
  u16 sr;
  u16 pad;
  u32 pc;
  u32 usp;
};
static_assert(sizeof(m68k_reg_file) == 76, "m68k_regs is stored raw as 76 bytes");
static_assert(offsetof(m68k_reg_file, a) == 32);
static_assert(offsetof(m68k_reg_file, sr) == 64);
static_assert(offsetof(m68k_reg_file, pc) == 68);
static_assert(offsetof(m68k_reg_file, usp) == 72);

extern m68k_reg_file m68k_regs;
