// The two sides of one co-simulation run: the translated function called
// natively (on a fiber of its own, so that a run that does not return can be
// stopped at an instruction boundary and dropped), and the same entry run in
// the Tier-3 interpreter one instruction at a time, with the reference charge
// of each instruction worked out from the manual's timing and the scheme
// translated code follows (a call charged after its callee, TRAP #0 twice,
// nothing for a routine's run-off end or the main loop's closing branch).
//
// Both sides see the same machine: every write is recorded (address, size,
// value) in order through the write-watch hook, every counted access
// (address, size) in order from the core's ring of recent accesses, and
// reads of the chips and I/O ports get answers from a script of values
// seeded per state through the bus's read hook.
#pragma once

#include <string>
#include <vector>

#include "base/types.h"
#include "core/m68k_regs.h"
#include "tests/game/cosim_image.h"

struct cosim_access {
  u32 address;
  u32 value;
  u32 pc;     // interpreter side: the instruction that made it
  u32 event;  // instructions booked before it
  u8 kind;    // BUS_KIND_*
};

// How a run ended.
enum cosim_end : u32 {
  COSIM_END_RETURN = 0,      // the entry's RTS (not executed by the interpreter) or its run-off end
  COSIM_END_RTE,             // an RTE outside any trap handler
  COSIM_END_LIMIT,           // stopped at the instruction limit
  COSIM_END_ZERO_DIVIDE,     // the zero-divide handler returned (translated code leaves the routine)
  COSIM_END_ILLEGAL,         // an illegal, line-A or line-F opcode (ends the process natively)
  COSIM_END_FATAL_TRAP,      // a TRAP the core cannot enter (user mode or a bad vector)
  COSIM_END_LEFT_CODE,       // the interpreter reached an address that is no listed instruction
  COSIM_END_UNIMPLEMENTED,   // the interpreter stopped (status 1) or an untimed instruction
  COSIM_END_BAD_POINTER,     // a computed call or jump to an address that is no table entry
  COSIM_END_NATIVE_PAST,     // native: more instructions than the interpreter ran
  COSIM_END_LABEL_CONFLICT,  // a branch went to its written target, which is not where its translation goes
};
const char* cosim_end_name(u32 end);

struct cosim_result {
  u32 end = COSIM_END_RETURN;
  m68k_reg_file regs{};
  u32 return_pc = 0;  // the long at A7 after a return (the caller pops it)
  u64 insns = 0;
  u64 cycles = 0;
  std::vector<cosim_access> writes;
  // Every counted access in order: address and kind, booked to the
  // instruction that made it (interpreter side: its address); the
  // interpreter's return-address reads of RTS are left out, since translated
  // code does not make them.
  std::vector<cosim_access> accesses;
  // Per booked instruction: its cycles and a digest of D0-D7, A0-A7 and SR
  // after it (interpreter side: also its address and whether the native
  // side's registers match the 68000's at that point).
  std::vector<u32> event_cycles;
  std::vector<u32> event_digest;
  std::vector<u32> event_pc;
  std::vector<u8> event_clean;
  std::vector<m68k_reg_file> event_regs;  // only with cosim_keep_registers
  u32 halt_pc = 0;                        // where the interpreter stopped, for the unusual ends
  u32 misses = 0;                         // native dispatch misses
  bool overflow = false;                  // more writes or instructions than the records hold
};

// What a state's interpreter run found that the state must change: a
// computed call or jump to an address that is not a usable entry, with the
// memory its register was loaded from when one could be found.
struct cosim_pointer_fault {
  bool found = false;
  u32 pc = 0;      // the call or jump
  u32 target = 0;  // where it would go
  bool has_source = false;
  u32 source = 0;      // address of the read that produced the target
  u8 source_kind = 0;  // BUS_KIND_R16 (sign-extended word) or BUS_KIND_R32
};

struct cosim_run_config {
  const cosim_image* image = nullptr;
  u32 entry = 0;
  u64 script_seed = 0;  // hardware read answers
  u32 limit = 0;        // interpreter: stop at the first clean instruction at or past this count
  u32 native_stop = 0;  // native: stop after this many booked instructions (0 = run to the end)
  bool (*usable_target)(u32 address) = nullptr;
};

// Puts the machine, core and interpreter into the state the test runs in
// (real adapter records, minimal miss handling, a cycle tick after every
// instruction, the converted thread and the native side's fiber).
bool cosim_run_init();

// The entry as a computed JSR would call it: the return address pushed (not
// counted) at A7 - 4.
constexpr u32 COSIM_RETURN_ADDRESS = 0x3FFF00;
void cosim_push_return();

// The interpreter side. A fault is reported instead of running an unusable
// call or jump.
void cosim_run_interpreter(const cosim_run_config& cfg, cosim_result* out, cosim_pointer_fault* fault);

// The native side, through call_direct of the entry's function, stopped
// after `native_stop` booked instructions. A run the interpreter ended at an
// illegal opcode or a trap the core cannot enter stops at that
// instruction's charge, before the call that would end the process; one
// that ends the process earlier names itself on standard error.
void cosim_run_native(const cosim_run_config& cfg, cosim_result* out);

// The image whose code and fixture bytes ROM data never overwrites.
void cosim_set_image(const cosim_image* image);
// Random bytes skewed to 0, 1 and $FF: byte k of the result by the low 3
// bits of byte k of `pick`: 0 or 1 gives $00, 2 gives $01, 3 gives $FF, 4 to
// 7 keep byte k of `random`. All eight at once: each test leaves a 0 or 1 in
// bit 0 of its byte, which times $FF is a byte mask.
inline u64 cosim_skewed_bytes(u64 pick, u64 random) {
  constexpr u64 LOW = 0x0101010101010101ull;
  const u64 b0 = pick & LOW, b1 = (pick >> 1) & LOW, b2 = (pick >> 2) & LOW;
  const u64 one = b1 & ~b0 & ~b2, all = b1 & b0 & ~b2;
  return (random & (b2 * 0xFF)) | one | (all * 0xFF);
}

// Gives every ROM data byte (not code, not the vectors) a random value.
void cosim_rom_fill(u64 seed);
// A ROM data byte of the current state (a fixture's table or a pointer the
// state needed); cosim_rom_forget puts the bytes back.
void cosim_rom_set(u32 address, u8 value);
void cosim_rom_forget();

// A fault put into the native side's run on purpose, to show that the test
// sees it: 2 cycles more for its second instruction, bit 31 of D0 flipped
// after it, its first write recorded with bit 0 flipped, its first read
// left out (as when a read-modify-write such as CLR is rendered as a plain
// write), or bit 31 of D0 flipped in the registers the run ends with (after
// its last instruction, where a known difference of that instruction must
// not hide it).
enum cosim_fault : u32 {
  COSIM_FAULT_NONE,
  COSIM_FAULT_CYCLES,
  COSIM_FAULT_REGISTERS,
  COSIM_FAULT_WRITE,
  COSIM_FAULT_READ,
  COSIM_FAULT_END
};
extern u32 cosim_inject;

// Keeps the whole register file after every instruction (for -v traces).
extern bool cosim_keep_registers;

// Digest of D0-D7, A0-A7, the whole SR and USP.
u32 cosim_regs_digest(const m68k_reg_file& r);
