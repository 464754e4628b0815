// The one emulated console record and the machine's place in the frame.
#include "machine/machine_state.h"

#include "core/glue_state.h"

machine_state machine;

u32 machine_frame = 0;
u32 machine_scanline = 0;
u32 machine_line_start = 0;
u32 machine_z80_offset = 0;

u32 machine_m68k_line_origin = 0;

u32 machine_master_cycle() { return machine_line_start + machine_z80_offset; }

u32 machine_m68k_line_clock() {
  constexpr u32 LINE_CLOCKS = 3420;
  constexpr u32 CLOCKS_PER_CYCLE = 7;
  const u32 at = in_side_call ? cycle_clock * CLOCKS_PER_CYCLE + u32(clock_bias) - machine_line_start
                              : (cycle_clock - machine_m68k_line_origin) * CLOCKS_PER_CYCLE;
  return at % LINE_CLOCKS;
}
