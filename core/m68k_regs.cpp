// The 68000 register file, all zero at start.
#include "core/m68k_regs.h"

m68k_reg_file m68k_regs;
