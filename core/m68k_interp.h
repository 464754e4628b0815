// Tier-3 68000 interpreter: execution of one decoded instruction on the
// shared register file m68k_regs, its cycle estimate, and the interpreter's
// result state (halt PC and opcode, call and jump targets, ROM coverage).
//
// Every data access goes through the core's counted bus entry points
// (glue_read8 ... glue_write32); instruction words are fetched uncounted
// from the ROM image and work RAM. The run loops are in core/m68k_run.h.
#pragma once

#include "base/types.h"
#include "core/m68k_decode.h"

// Where the last Tier-3 run stopped.
extern u32 m68k_interp_halt_pc;
extern u16 m68k_interp_halt_op;
// Raised by an operand write the executor does not perform; the run loop
// clears it before each instruction and tests it after.
extern u8 m68k_interp_unimpl;

constexpr u32 M68K_INTERP_MAX_TARGETS = 512;
// Unique 24-bit JSR, JMP and BSR targets of the current run.
struct m68k_target_list {
  u32 addr[M68K_INTERP_MAX_TARGETS];
  u32 count;
};
extern m68k_target_list m68k_interp_targets;
// Where each target was last found or put in the list, by its address's low
// bits: a hint, believed only when the list holds the address there (the
// list may be emptied at any time), else the list is searched.
extern u16 m68k_interp_target_hint[1024];

// One bit per 16-bit word below $400000 (bit (address >> 1) & 7 of byte
// address >> 4); null until the first instruction interpreted in ROM.
constexpr u32 M68K_COVERAGE_BYTES = 0x40000;
extern u8* m68k_interp_coverage;

// Reader of the extension words of one instruction, in fetch order.
struct m68k_cursor {
  const m68k_insn* insn;
  i32 index;   // next unread entry of insn->words
  u32 offset;  // byte offset of that word from insn->pc
};

// Executes one instruction. *next_pc is pc + length before the operation;
// branches, jumps and returns overwrite it. 0 done, 1 not executed (halt PC
// and opcode recorded). An instruction that raises an exception (TRAP,
// TRAPV, CHK, a zero divisor) is done with its frame pushed and the handler
// as *next_pc.
i32 m68k_interp_execute(const m68k_insn* insn, u32* next_pc);

// Works out the condition codes that the handlers left pending into SR. The
// runs and steps do it before they return; the core does it before the game
// fiber gives the CPU away and before a crash report reads the registers.
void m68k_interp_settle_flags();

// Forgets the runs and the executing instruction of a game fiber whose stack
// is abandoned (the game fiber's restart hook): the chain starts from no run.
void m68k_interp_abandon_runs();
// Sets the coverage bit of a ROM PC, allocating the bitmap on first use.
void m68k_interp_note_coverage(u32 pc);

i32 m68k_interp_cycles(const m68k_insn* insn);
i32 m68k_interp_ea_cycles(i32 ea, i32 size);

u32 m68k_interp_read_ea(const m68k_insn* insn, i32 ea, i32 size, m68k_cursor* cur, bool rmw);
void m68k_interp_write_ea(const m68k_insn* insn, i32 ea, i32 size, m68k_cursor* cur, u32 value, bool rmw);
void m68k_interp_write_dreg(u32 reg, u32 value, i32 size);
u32 m68k_interp_read_sized(i32 size, u32 address);
u32 m68k_interp_control_ea(i32 ea, m68k_cursor* cur);
u32 m68k_interp_fetch_imm(m68k_cursor* cur, i32 size);

// The decoder's fetch: work RAM above $FEFFFF, $FF from $400000 to $FEFFFF,
// the ROM image below $400000. Not counted.
u8 m68k_interp_fetch_byte(u32 address, void* user);
// The interpreter's decoder context, filled on first use.
const m68k_decoder* m68k_interp_decoder();

// Adds a target to the list unless it is there or the list is full.
void m68k_interp_add_target(u32 address);
inline void m68k_interp_note_target(u32 address) {
  address &= 0xFFFFFF;
  const u32 hint = m68k_interp_target_hint[(address >> 1) & 1023];
  if (hint < m68k_interp_targets.count && m68k_interp_targets.addr[hint] == address) return;
  m68k_interp_add_target(address);
}
bool m68k_interp_cond(u32 cond);
// Whether condition code `cond` (bits 11-8 of a Bcc, DBcc or Scc) holds for
// the status register `sr`.
bool m68k_cond_holds(u32 cond, u16 sr);
