// The one emulated console record and the machine's place in the frame.
#include "machine/machine_state.h"

#include "core/glue_state.h"
#include "machine/machine.h"

machine_state machine;

u32 machine_frame = 0;
u32 machine_scanline = 0;
u32 machine_line_start = 0;
u32 machine_z80_offset = 0;

u32 machine_m68k_line_origin = 0;

u32 machine_master_cycle() { return machine_line_start + machine_z80_offset; }

u32 machine_m68k_line_clock() {
  const u32 at = in_side_call ? cycle_clock * MACHINE_M68K_CLOCK_DIV + u32(clock_bias) - machine_line_start
                              : (cycle_clock - machine_m68k_line_origin) * MACHINE_M68K_CLOCK_DIV;
  return at % MACHINE_LINE_CLOCKS;
}
