// Dispatch by 68000 address: calls of translated functions, tail transfers
// between entries, the function table search, work-RAM trampolines and the
// hand-over of untranslated addresses to the miss handling.
//
// A tail transfer only records its target in the innermost dispatch frame;
// the loop that owns that frame runs it after the current function has
// returned natively, so chains of jumps run in constant native stack. The
// loops stop as soon as a 68000 return has to unwind native frames (the
// active unwind count, through `unwind_ptr`).
#pragma once

#include "base/types.h"

// A translated function: one 68000 entry point, no arguments, no result.
using translated_fn = void (*)();

// One row of the function table: a 24-bit 68000 entry address and its
// translated function (null: no translation yet, treated as absent).
struct func_table_row {
  u64 address;
  translated_fn fn;
};

constexpr u32 FUNC_TABLE_ROWS = 128;

// The game's function table, strictly ascending by address (game/func_table.cpp).
extern const func_table_row func_table[FUNC_TABLE_ROWS];

// The extent of each row's function: the bytes of 68000 code from the row's
// entry address that its translation covers, so its code is [entry, entry +
// size); 0 for the empty function (game/func_table.cpp, beside the table).
extern const u32 func_table_size[FUNC_TABLE_ROWS];

// A dispatch frame lives on the native stack of each running
// `call_by_address` and `call_direct`.
struct dispatch_frame {
  u32 pending;  // 1 while a tail transfer waits to be run
  u32 target;   // 24-bit 68000 address of that transfer
  dispatch_frame* prev;
};

extern dispatch_frame* dispatch_frame_head;  // innermost frame, null when none

// Limit of dispatch passes of one loop before the process is ended.
constexpr u32 DISPATCH_PASS_LIMIT = 1000000;
// Hops followed through work-RAM trampolines.
constexpr u32 TRAMPOLINE_HOP_LIMIT = 4;

void call_by_address(u32 address);
void call_direct(translated_fn fn);
void tail_call(u32 address);

u32 func_table_count();
u32 func_table_address(i32 row);
// The size of a row's code; 0 for a row index outside the table.
u32 func_table_extent(i32 row);
// The translated function of exactly this address, or null (bisection).
translated_fn func_table_find(u32 address);

// The row of the translated function whose code holds `address` past its
// entry, or -1. The candidate is the last row at or below the address
// (bisection over `count` rows ascending by address); it holds the address
// when its function is translated, entry < address < entry + size, and the
// address has the entry's alignment: the instructions of one function all
// start at its entry's parity, so an address of the other parity is no
// label inside it. Runs only for dispatch misses.
i32 func_extent_row(const func_table_row* rows, const u32* sizes, u32 count, u32 address);
// The same over the game's table.
i32 func_table_containing(u32 address);

dispatch_frame* dispatch_frame_head_get();
void dispatch_frame_head_set(dispatch_frame* frame);
using dispatch_frame_visitor = void (*)(u32 pending, u32 target, void* user);
void dispatch_frame_walk(dispatch_frame_visitor visitor, void* user);

u32 glue_resolve_trampoline(u32 address);
u32 glue_run_ram_code(u32 address);

extern u32 last_unrunnable_ram;

// ---- Hook points filled in at core start-up ---------------------------------
//
// The Tier-3 interpreter's run of code in work RAM: returns its status (0 =
// ran to its return) and, for a failed run, where it stopped. Null: no
// interpreter is installed and work-RAM code is not run (the pass goes on to
// the table and the miss handling).
using ram_code_runner_fn = int (*)(u32 address, u32* halt_pc, u16* halt_op);
extern ram_code_runner_fn glue_ram_code_runner;

// The handling of an address that has no translated function and that the
// adapter did not take. Defaults to `dispatch_miss_minimal`.
using dispatch_miss_fn = void (*)(u32 address);
extern dispatch_miss_fn glue_miss_handler;

// The least miss handling: counts the miss and returns, so the missed
// routine acts as one that returned at once.
void dispatch_miss_minimal(u32 address);
extern u32 dispatch_minimal_misses;  // misses counted by dispatch_miss_minimal
extern u32 dispatch_minimal_last;    // address of the last one
