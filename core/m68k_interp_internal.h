// What the interpreter's own files share and nothing else needs: the decode
// cache entry and the state of the threaded chain between handlers. Tests
// that look inside the interpreter include it too.
//
// The interpreter's own files, by concern (each opens with its summary):
//   m68k_interp_flags.h/.cpp  flags and conditions: pending condition codes,
//                             their settling into SR, Bcc/DBcc/Scc conditions
//   m68k_interp_exec.h/.cpp   the general executor: every kind, size and
//                             addressing mode; the decoder, targets, coverage
//   m68k_interp_operands.cpp  the general executor's operands by addressing
//                             mode
//   m68k_interp_cycles.cpp    the cycle estimate of every instruction
//   m68k_interp_chain.h/.cpp  the threaded chain: entering and leaving it,
//                             syncing and rebasing its counters, the ways out
//   m68k_interp_fast.h        the specialised handlers' common ground: the
//                             addressing-mode classes, plain and quick
//                             operands, the two forms of a body, the tables
//   m68k_interp_fast_move.h   bodies of data movement: MOVE MOVEA LEA MOVEM
//   m68k_interp_fast_alu.h    bodies of arithmetic and logic, multiply and
//                             divide, bit operations and shifts of a register
//   m68k_interp_fast_flow.h   bodies of branches, DBcc, jumps and calls
//   m68k_interp_fast_extended.h  bodies of CMPM (with its DBcc loop), ADDX
//                             SUBX NEGX, and the decimal and bit operations
//                             and shifts in memory
//   m68k_interp_fast_*.cpp    their tables (move, read, modify: three files
//                             that compile side by side), and in
//                             m68k_interp_fast.cpp the choice of a handler
//   m68k_interp_wait.h/.cpp   wait loops (a read and a branch back to it):
//                             their quiet turns booked at once
//   m68k_interp_bus.h         what the interpreter reaches of the core: memory,
//                             the quick accesses, the counters
//   m68k_run.h/.cpp           the run modes and the decode cache
//
// The handlers' names, by prefix:
//   h_       a plain body: one instruction through the counted accesses;
//            0 done, 1 not executed (h_group, core/m68k_interp_exec.cpp,
//            makes a general-executor group one)
//   q_       a quick body: the same instruction with quick accesses of work
//            RAM and the ROM image; false, with nothing done, when one of its
//            accesses needs the plain path
//   b_       the body template behind an h_ and a q_ pair (M68K_BODY_FORMS)
//   t_       a handler of its own (not a body in a threaded_* frame): Bcc and
//            DBcc to a target in their area, CMPM with its DBcc loop
//   threaded, threaded_plain, threaded_quick (core/m68k_interp_chain.h)
//            a handler: a body followed by the chain's dispatch of the next
//            instruction; threaded_quick tries the q_ body first
//   *_table  the handlers of one kind by size and addressing-mode class
#pragma once

#include <cstddef>

#include "base/types.h"
#include "core/m68k_decode.h"

// ---- Decode cache ------------------------------------------------------------

struct m68k_cache_entry;

// The longest 68000 instruction, in bytes.
constexpr u32 M68K_MAX_INSN_BYTES = 10;

// A handler: runs the entry's instruction, then (threaded) the instructions
// after it for as long as each is a plain cached entry and the chain's
// count lasts, with the chain's meter (m68k_chain_state) handed from one to
// the next. Returns M68K_CHAIN_EXIT when the PC register holds the next
// instruction for the loop to look at, or 1 when an instruction was not
// executed (halt PC and opcode recorded); either way with the meter written
// back.
using m68k_thread = i32 (*)(m68k_cache_entry* e, i64 meter);
constexpr i32 M68K_CHAIN_EXIT = -1;

// What a handler's body or a general-executor group returns for an
// instruction that raises exception v (TRAP #n, TRAPV, CHK, a zero divisor)
// once it has made what the 68000 makes of it before the exception (operand
// reads, flags): M68K_EXCEPTION + v. Whatever ran the body enters the handler
// (m68k_interp_detail::take_exception) and goes on there.
constexpr i32 M68K_EXCEPTION = 0x100;

// One decoded instruction with what running it needs besides the record: its
// handler and its cycle count (which depends on nothing but the words), and
// what follows from the record for the handlers (m68k_entry_prepare).
struct alignas(128) m68k_cache_entry {
  m68k_insn in;
  // The register numbers 0-7 of the record's ea, reg and dst_ea fields, and
  // the count of registers a MOVEM moves (else 0).
  u8 ea_r, reg_r, dst_r, moved;
  m68k_thread run;
  u32 key;  // the 24-bit PC, or its attention key (see m68k_run.cpp)
  u16 cycles;
  u8 wait_read;            // the instruction can be a wait loop's read (m68k_wait_read_of)
  u64 cost;                // what the instruction takes off the chain's meter (m68k_cost_of)
  u8 flow;                 // M68K_FLOW_*
  u8 in_rom;               // pc below $400000
  u8 uncovered;            // a ROM word not yet marked covered
  u8 attention;            // an RTE, uncovered, or the stop address of the stepped run
  u32 next_pc;             // pc + length, or a staying BRA's target (m68k_next_pc_of)
  m68k_cache_entry* next;  // the slot of next_pc
  m68k_cache_entry* jump;  // the slot of a decoded target that stays in its area (m68k_target_stays), else null
  // The hand-over to the next in line, kept by the decode cache (see
  // m68k_run.cpp): while the slot of next_pc holds it as a plain entry, that
  // entry and its handler; else this entry and m68k_line_miss. A staying BRA
  // and an entry outside the cache always have the miss.
  m68k_thread line_run;
  m68k_cache_entry* line;
};
static_assert(sizeof(m68k_cache_entry) == 128);

// The hand-over of an entry whose next in line is not cached as a plain
// entry: back to the loop with the PC register at next_pc.
i32 m68k_line_miss(m68k_cache_entry* e, i64 meter);

enum : u8 { M68K_FLOW_NONE = 0, M68K_FLOW_CALL = 1, M68K_FLOW_RETURN = 2, M68K_FLOW_RTE = 3 };

// Every instruction takes at least this many cycles (m68k_interp_cycles);
// the chain's meter relies on it.
constexpr u32 M68K_MIN_INSN_CYCLES = 4;
// An instruction of n cycles on the chain's meter: n off its budget (the
// high word), one off its instruction count (the low word).
constexpr u64 m68k_cost_of(u32 cycles) { return (u64{cycles} << 32) + 1; }

constexpr u32 M68K_CACHE_SLOTS = 2048;
struct m68k_cache_table {
  m68k_cache_entry e[M68K_CACHE_SLOTS];
};
extern m68k_cache_table m68k_cache;

// The slot of (pc >> 1) mod the slot count, as a byte offset.
inline m68k_cache_entry* m68k_slot_of(u32 pc) {
  return reinterpret_cast<m68k_cache_entry*>(reinterpret_cast<char*>(m68k_cache.e) +
                                             ((pc << 6) & ((M68K_CACHE_SLOTS - 1) << 7)));
}

// A decoded target in the instruction's own area (ROM to ROM, or work RAM to
// work RAM): no run mode's end of runnable memory stops a jump there, so the
// handler goes on to the target's slot as straight-line code does to the
// next (the entry's `jump`). (A run that must not leave ROM never enters
// work RAM.)
inline bool m68k_target_stays(const m68k_insn* in) {
  if (!in->has_target) return false;
  const u32 pc = static_cast<u32>(in->pc), to = static_cast<u32>(in->target);
  if (pc < 0x400000) return to < 0x400000;
  return pc - 0xFF0000 < 0x10000 && to - 0xFF0000 < 0x10000;
}

// A BRA whose target stays: its handler goes on as straight-line code does,
// to its entry's next_pc and next, which hold the target.
inline bool m68k_branch_stays(const m68k_insn* in) { return in->kind == M68K_BRA && m68k_target_stays(in); }

// The PC that follows the instruction whenever it completes without a jump
// of its own: the next one in memory, or a staying BRA's target.
inline u32 m68k_next_pc_of(const m68k_insn* in) {
  return m68k_branch_stays(in) ? static_cast<u32>(in->target) : static_cast<u32>(in->pc) + static_cast<u32>(in->length);
}

// Whether the instruction is one a wait loop polls with: CMP <ea>,Dn,
// CMPI #imm,<ea>, TST <ea> or BTST (a bit number immediate or in Dn) of
// memory at an absolute address, (An) or d16(An). It reads its operand and
// sets flags from it, and changes nothing else (see core/m68k_interp_wait.h).
inline bool m68k_wait_read_of(const m68k_insn* in) {
  if (in->kind == M68K_BTST) {
    if (in->size != M68K_SZ_NONE) return false;
  } else if (in->kind != M68K_CMP && in->kind != M68K_CMPI && in->kind != M68K_TST) {
    return false;
  } else if (in->size != M68K_SZ_B && in->size != M68K_SZ_W && in->size != M68K_SZ_L) {
    return false;
  }
  const i32 mode = in->ea >> 3;
  return mode == 2 || mode == 5 || in->ea == 070 || in->ea == 071;
}

// The fields of an entry that follow from its record.
inline void m68k_entry_prepare(m68k_cache_entry* e) {
  const m68k_insn* in = &e->in;
  e->ea_r = static_cast<u8>(in->ea & 7);
  e->reg_r = static_cast<u8>(in->reg & 7);
  e->dst_r = static_cast<u8>(in->dst_ea & 7);
  e->moved = static_cast<u8>(in->kind == M68K_MOVEM ? __builtin_popcount(in->words[1]) : 0);
  e->wait_read = m68k_wait_read_of(in) ? 1 : 0;
  e->next_pc = m68k_next_pc_of(in);
  e->next = m68k_slot_of(e->next_pc);
  e->jump = m68k_target_stays(in) ? m68k_slot_of(static_cast<u32>(in->target)) : nullptr;
  e->line_run = m68k_line_miss;
  e->line = e;
}

// The entry whose record a handler's body runs.
inline const m68k_cache_entry* m68k_entry_of(const m68k_insn* in) {
  return reinterpret_cast<const m68k_cache_entry*>(in);
}
static_assert(offsetof(m68k_cache_entry, in) == 0);

// 1 while some work-RAM page is marked as holding decoded code
// (bus_code_pages): set with the first mark, cleared with all of them. While
// it is 0 a quick write need not look its pages up.
extern u32 m68k_ram_code_marked;

// The handler of a decoded record (the same set for every run mode).
m68k_thread m68k_interp_thread(const m68k_insn* in);

// ---- Chain state -------------------------------------------------------------
//
// `left` is what the chain may still run: every handler counts its
// instruction off and goes back to its loop when the count goes below 0, so a
// chain is at most M68K_CHAIN_SPAN instructions long (its native stack stays
// flat even where a compiler does not turn the handlers' last calls into
// jumps). The routine runs (M68K_CHAIN_RUN) keep their step count as
// left + run_rest, written back to m68k_interp_steps_left when the chain
// ends; a single step sets left to 0, a stepped run to the span; for
// m68k_interp_execute (M68K_CHAIN_EXECUTE) the one instruction is not
// charged. `pc_limit` is the end of runnable memory, tested after jumps
// (straight-line code cannot reach work RAM from ROM). `executing` is the
// entry whose instruction runs a plain body (the only ones whose accesses
// can run other code); a run nested inside a bus access does not overwrite
// the entries found executing below it (`suspended`).
//
// While handlers hand over to each other, the instruction count, the clock
// and cycle_accum are not written: each instruction takes its cost off
// `meter`, whose high word is the budget (the cycles the chain may still
// spend, spent when below 0) and whose low word counts down the
// instructions from M68K_METER_COUNT. The handlers hand the meter to each
// other as an argument; every way out of their fast paths stores it here and
// writes the counters back (m68k_chain_sync, core/m68k_interp_chain.h):
// `left` is the count less those instructions, insn_count is
// insn_end - left, cycle_clock is clock_end - budget and cycle_accum is
// cycle_clock + accum_offset; a chain entered or resumed works them out
// again (m68k_chain_rebase).
// The budget is what the chain may spend before the next cycle tick or, in a
// slice, before an access reaches the clock of the exact budget check, and
// no more than lets it run `left` instructions (each takes at least
// M68K_MIN_INSN_CYCLES), so that the one test of the meter's sign ends the
// chain for either;
// Whether the accesses of this stretch of the chain may take the quick path
// (see m68k_quick in core/m68k_interp_bus.h) is in the bounds of its work RAM
// and ROM tests, `quick_ram` and `quick_rom`, which no address passes when
// they may not. Their charge
// notes the budget at the access in `charged`: while `charging` (in a slice,
// outside a side call) last_charged_clock is clock_end - the high word of
// `charged`.
//
// `depth` is the call depth of a routine run: calls (JSR, BSR) add 1 and
// returns (RTS, RTR) take 1 off as they run, so the chain goes through
// them; a return met at depth 0 is the run's last, which the chain leaves
// to the loop without running it. The run modes without such an end (the
// exception-handler run, the steps, m68k_interp_execute) count from
// M68K_DEPTH_OPEN, which no return brings down to 0.
//
// `exceptions` counts the exceptions the run's instructions took (TRAP,
// TRAPV, CHK, a zero divisor) whose handlers have not yet returned: the run
// goes on in the handler, and an RTE while the count is above 0 is that
// handler's return, which runs like any instruction and takes one off,
// where otherwise an RTE ends the exception-handler and RAM-code runs.
enum : u32 { M68K_CHAIN_RUN = 0, M68K_CHAIN_STEP = 1, M68K_CHAIN_EXECUTE = 2 };
constexpr i64 M68K_CHAIN_SPAN = 4096;
// The low word of the meter at a rebase: far above the instructions one
// stretch can run, so that it never borrows from the budget.
constexpr u32 M68K_METER_COUNT = 0x80000000u;
constexpr i64 M68K_DEPTH_OPEN = i64{1} << 62;
// The most counted accesses one instruction with a quick body makes (a
// MOVEM of all 16 registers).
constexpr u32 M68K_QUICK_ACCESSES = 16;
constexpr u32 M68K_CHAIN_NESTING = 8;
struct m68k_chain_state {
  i64 left;
  i64 meter;
  u32 quick_ram;  // the lowest address of work RAM (its mirror) when quick, else above 24 bits
  u32 quick_rom;  // the end of the ROM image when quick, else 0
  u64 insn_end;
  u32 accum_offset;
  u32 clock_end;
  u32 charging;
  i64 charged;
  i64 run_rest;
  i64 depth;
  u32 pc_limit;
  u32 mode;
  m68k_cache_entry* executing;
  m68k_cache_entry* suspended[M68K_CHAIN_NESTING];
  u32 suspended_count;  // may exceed M68K_CHAIN_NESTING: then every slot counts as suspended
  u32 exceptions;
};
extern m68k_chain_state m68k_chain;

// Test seam: with 1 no access takes the quick path, so that a run can be
// compared with the plain one.
extern u32 m68k_chain_quick_off;

// The chain's counters, budget and quick bounds from the accounting as it is.
void m68k_chain_rebase();

// What a run or a step takes over from the code it is nested in, and gives
// back: a routine run below it goes on with the step count this one left.
struct m68k_chain_saved {
  i64 left;
  i64 run_rest;
  i64 depth;
  u32 pc_limit;
  u32 mode;
  m68k_cache_entry* executing;
  u32 exceptions;
};
m68k_chain_saved m68k_chain_enter(u32 mode, u32 pc_limit);
void m68k_chain_leave(const m68k_chain_saved& saved);
// A routine run's next chain: left and run_rest from m68k_interp_steps_left.
void m68k_chain_arm_run();
