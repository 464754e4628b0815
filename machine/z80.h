// Z80 CPU core: an interpreter of the complete Z80 instruction set
// (unprefixed, CB, ED, DD/FD and DDCB/FDCB, undocumented opcodes included)
// over the `z80_state` record, and the slice loop that runs it for a system
// around it. The core knows nothing of that system: it reaches memory and I/O
// through the four callbacks in its record and, in the slice loop, reads and
// writes the RAM region it is handed in place. T-states are counted per
// instruction from the published timings.
//
// The live flags are kept bit-reversed in `z80_state::flags` (S in bit 0
// through C in bit 7); F' is kept in the standard F layout.
#pragma once

#include <cstddef>

#include "base/types.h"

// ---- The record ---------------------------------------------------------------

struct z80_state;
using z80_mem_read_fn = u8 (*)(void* user, u16 address);
using z80_mem_write_fn = void (*)(void* user, u16 address, u8 value);
using z80_port_in_fn = u8 (*)(z80_state* z80, u8 port);
using z80_port_out_fn = void (*)(z80_state* z80, u8 port, u8 value);

// State bits of `z80_state::state`.
enum : u8 {
  Z80_IFF1 = 0x01,
  Z80_IFF2 = 0x02,
  Z80_HALTED = 0x04,
  Z80_INT_PENDING = 0x08,
  Z80_NMI_PENDING = 0x10,
};

// Bits of the live flag byte, which holds the Z80's F register bit-reversed
// (S in bit 0 through C in bit 7).
enum : u8 {
  Z80_FLAG_S = 0x01,
  Z80_FLAG_Z = 0x02,
  Z80_FLAG_Y = 0x04,
  Z80_FLAG_H = 0x08,
  Z80_FLAG_X = 0x10,
  Z80_FLAG_PV = 0x20,
  Z80_FLAG_N = 0x40,
  Z80_FLAG_C = 0x80,
};

// 80 bytes, stored byte for byte in save states: the layout is a file format.
struct z80_state {
  z80_mem_read_fn mem_read;
  z80_mem_write_fn mem_write;
  z80_port_in_fn port_in;
  z80_port_out_fn port_out;
  void* user;
  u32 tstates;
  u16 pc;
  u16 sp;
  u16 ix;
  u16 iy;
  u16 memptr;
  u8 a, b, c, d, e, h, l;
  u8 a_, b_, c_, d_, e_, h_, l_;
  u8 f_;  // alternate flags, standard F layout
  u8 i;
  u8 r;
  u8 flags;  // live flags, reversed layout
  u8 ei_delay;
  u8 im;
  u8 int_data;
  u8 state;
  u8 reserved[4];
};
static_assert(sizeof(z80_state) == 80);
static_assert(offsetof(z80_state, user) == 32);
static_assert(offsetof(z80_state, tstates) == 40);
static_assert(offsetof(z80_state, pc) == 44);
static_assert(offsetof(z80_state, sp) == 46);
static_assert(offsetof(z80_state, ix) == 48);
static_assert(offsetof(z80_state, iy) == 50);
static_assert(offsetof(z80_state, memptr) == 52);
static_assert(offsetof(z80_state, a) == 54);
static_assert(offsetof(z80_state, l) == 60);
static_assert(offsetof(z80_state, a_) == 61);
static_assert(offsetof(z80_state, l_) == 67);
static_assert(offsetof(z80_state, f_) == 68);
static_assert(offsetof(z80_state, i) == 69);
static_assert(offsetof(z80_state, r) == 70);
static_assert(offsetof(z80_state, flags) == 71);
static_assert(offsetof(z80_state, ei_delay) == 72);
static_assert(offsetof(z80_state, im) == 73);
static_assert(offsetof(z80_state, int_data) == 74);
static_assert(offsetof(z80_state, state) == 75);
static_assert(offsetof(z80_state, reserved) == 76);

// ---- The core -------------------------------------------------------------------

// Power-on state: callbacks and user pointer cleared, every register 0
// except SP = 0xFFFF, A = 0xFF and all flags set; state bits 0-4 cleared
// (bits 5-7 and the reserved bytes are left alone).
void z80_power_on(z80_state* z80);

// Executes one instruction (a 4 T-state NOP while halted), then handles the
// EI delay, a pending NMI and a pending maskable interrupt. The T-state
// counter tells what it cost.
void z80_step(z80_state* z80);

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

// ---- The slice loop ---------------------------------------------------------------

// The RAM a system hands the slice loop to read and write in place: every
// address below `end` is RAM, address a at base[a & mask], so that mask + 1
// bytes (a power of two, at most `end`) repeat up to `end`. The record's
// callbacks must answer those addresses the same way (the loop's steps on the
// record go through them); every other address goes through the callbacks.
struct z80_region {
  u8* base;
  u32 mask;
  u32 end;
};

// Steps from T-state t of a slice until t reaches `end`, with `ram` read and
// written in place and everything else through the callbacks. Whenever a
// callback runs, *clock holds t × clock_div of the instruction that made the
// access (a system can stamp the Z80's writes with it), and at the end that
// of the last instruction. Returns the T-state reached, at or past `end`.
// The turns of waits in the region run at once where the wait detector
// allows (machine/z80_wait.h), with the same state after every slice.
u32 z80_run_console(z80_state* z80, const z80_region* ram, u32 t, u32 end, u32* clock, u32 clock_div);
