// Z80 CPU core: an interpreter of the complete Z80 instruction set
// (unprefixed, CB, ED, DD/FD and DDCB/FDCB, undocumented opcodes included)
// over the `z80_state` record. Memory and I/O are reached only through the
// four callbacks in the record; T-states are counted per instruction from
// the published timings.
//
// The live flags are kept bit-reversed in `z80_state::flags` (S in bit 0
// through C in bit 7); F' is kept in the standard F layout.
#pragma once

#include "base/types.h"
#include "machine/machine_state.h"

// Power-on state: callbacks and user pointer cleared, every register 0
// except SP = 0xFFFF, A = 0xFF and all flags set; state bits 0-4 cleared
// (bits 5-7 and the reserved bytes are left alone).
void z80_power_on(z80_state* z80);

// Executes one instruction (a 4 T-state NOP while halted), then handles the
// EI delay, a pending NMI and a pending maskable interrupt. The T-state
// counter tells what it cost.
void z80_step(z80_state* z80);
// Steps of the console's Z80, whose `user` is the console bus (machine.bus),
// from T-state t of a slice until t reaches `end`: Z80 RAM at $0000-$3FFF is
// read and written inline, in machine.bus's Z80 RAM, every other address
// through the callbacks, which must map that range onto the same RAM (as
// machine_z80_read and machine_z80_write do). Whenever a callback runs, *clock holds t × clock_div
// of the instruction that made the access (the bus stamps the Z80's sound
// writes with it), and at the end that of the last instruction. Returns the
// T-state reached, at or past `end`.
u32 z80_run_console(z80_state* z80, u32 t, u32 end, u32* clock, u32 clock_div);
// Whether z80_run_console runs the turns of a wait in Z80 RAM at once (a
// DJNZ $, a JR $ or JP $, a counted delay loop closed by JR NZ or JP NZ, any
// loop whose turns repeat without a port, bank, sound-chip or R access or a
// write) instead of step by step; on unless GENESIS_Z80_NO_WAIT_SHORTCUT is
// on at start-up. The state after each slice is the same either way.
void z80_set_wait_shortcuts(int on);
int z80_wait_shortcuts();

// One unprefixed opcode whose byte has already been fetched (PC points past
// it). Adds its T-states and one R increment.
void z80_exec_main(z80_state* z80, u8 opcode);
// The CB and ED tables (the opcode byte after the prefix).
void z80_exec_cb(z80_state* z80, u8 opcode);
void z80_exec_ed(z80_state* z80, u8 opcode);
// The DD and FD tables on the given index register (`z80->ix` or `z80->iy`).
void z80_exec_index(z80_state* z80, u8 opcode, u16& index);
// The DDCB and FDCB table on the effective address (index + displacement).
void z80_exec_index_cb(z80_state* z80, u8 opcode, u16 address);

// Conversions between the live flag byte and the standard F layout (the
// same bit reversal both ways).
u8 z80_f_from_flags(u8 flags);
u8 z80_flags_from_f(u8 f);
