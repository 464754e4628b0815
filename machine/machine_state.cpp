// The one emulated console record.
#include "machine/machine_state.h"

machine_state machine;

u32 machine_frame = 0;
u32 machine_scanline = 0;
u32 machine_line_start = 0;
u32 machine_z80_offset = 0;

u32 machine_master_cycle() { return machine_line_start + machine_z80_offset; }
