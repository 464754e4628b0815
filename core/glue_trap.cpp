// Exception entry through the ROM's vector table, and the fatal exceptions.
#include "core/glue_trap.h"

#include <cstdio>
#include <cstdlib>

#include "core/dispatch.h"
#include "core/glue_bus.h"
#include "core/glue_state.h"
#include "core/m68k_regs.h"
#include "persist/sram.h"

u32 glue_trap_enter(u8 vector) {
  const m68k_reg_file& r = m68k_regs;
  const u32 ret = r.pc & 0xFFFFFFu;
  const u16 s = r.sr;
  const u32 handler = glue_read32(static_cast<u32>(vector) * 4u) & 0xFFFFFFu;
  std::fprintf(stderr, "[TRAP] vec=%u return=%06X handler=%06X sp=%08X\n", static_cast<unsigned>(vector), ret, handler,
               r.a[7]);
  if ((s & 0x2000u) == 0 || handler == 0 || (handler & 1u) != 0) glue_fatal_trap(vector, ret, 0);
  glue_trap_frame<glue_write32, glue_write16>(ret, s, handler);
  return handler;
}

void glue_trap(u8 vector) {
  call_by_address(glue_trap_enter(vector));
  // The handler's RTE ends its dispatch with an unwind count of 1.
  if (*unwind_ptr != 0) {
    *unwind_ptr = 0;
    std::fprintf(stderr, "[TRAP] vec=%u RTE resume=%06X sp=%08X\n", static_cast<unsigned>(vector),
                 m68k_regs.pc & 0xFFFFFFu, m68k_regs.a[7]);
  }
}

void glue_illegal(u32 pc, u16 opcode) {
  u32 vector = 4;
  if (opcode == 0x4AFC) {
    vector = 4;
  } else if ((opcode >> 12) == 0xA) {
    vector = 10;
  } else if ((opcode >> 12) == 0xF) {
    vector = 11;
  }
  glue_fatal_trap(vector, pc, opcode);
}

void glue_fatal_trap(u32 vector, u32 pc, u32 opcode) {
  std::fprintf(stderr, "[ILLEGAL] m68k trap vec=%u pc=%06X opcode=%04X — abort\n", vector, pc, opcode);
  std::fflush(stderr);
  // The play the battery RAM holds since its last write outlives the game's
  // code: it is written (or kept in a fallback) before the end, which skips
  // the exit handler that does it at the other fatal ends.
  sram_flush_fatal();
  std::fflush(stderr);
  std::abort();
}
