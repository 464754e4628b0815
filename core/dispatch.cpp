// Dispatch loops, the function table search and work-RAM trampolines.
#include "core/dispatch.h"

#include <cstdio>
#include <cstdlib>

#include "core/glue_state.h"
#include "game/adapter.h"
#include "machine/bus.h"

// Runs 68000 code by address. call_by_address and call_direct each push a dispatch frame on the
// native stack and loop over passes. A pass follows work-RAM trampolines, tries the installed
// RAM-code runner, then the translated function found by bisecting the ascending table, then the
// adapter's miss hook, and finally glue_miss_handler. tail_call only records a target in the
// innermost frame, and the loop that owns it runs that target after the current function returns.
// Each loop restores the previous head before it returns, so frames unwind in stack order.
dispatch_frame* dispatch_frame_head = nullptr;
// Address of the last failed work-RAM run that was reported; a repeated failure at the same
// address prints nothing more.
u32 last_unrunnable_ram = 0;

ram_code_runner_fn glue_ram_code_runner = nullptr;
dispatch_miss_fn glue_miss_handler = dispatch_miss_minimal;

u32 dispatch_minimal_misses = 0;
u32 dispatch_minimal_last = 0;

void dispatch_miss_minimal(u32 address) {
  dispatch_minimal_misses += 1;
  dispatch_minimal_last = address;
}

u32 func_table_count() { return FUNC_TABLE_ROWS; }

u32 func_table_address(i32 row) {
  u32 i = static_cast<u32>(row);
  if (i >= FUNC_TABLE_ROWS) return 0;
  return static_cast<u32>(func_table[i].address);
}

u32 func_table_extent(i32 row) {
  u32 i = static_cast<u32>(row);
  if (i >= FUNC_TABLE_ROWS) return 0;
  return func_table_size[i];
}

// Lower-bound bisection: lo ends at the first row whose address is at least t. With rows $200 and
// $400 and t = $300, lo ends at 1, and the equality test rejects it.
translated_fn func_table_find(u32 t) {
  u32 lo = 0, hi = FUNC_TABLE_ROWS;
  while (lo < hi) {
    u32 mid = lo + (hi - lo) / 2;
    if (func_table[mid].address >= t) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (lo < FUNC_TABLE_ROWS && func_table[lo].address == t) return func_table[lo].fn;
  return nullptr;
}

i32 func_extent_row(const func_table_row* rows, const u32* sizes, u32 count, u32 a) {
  if (count == 0 || rows[0].address > a) return -1;
  // mid rounds up, so lo = mid always moves; lo ends at the last row at or below a, which the
  // first test guarantees exists.
  u32 lo = 0, hi = count - 1;
  while (lo < hi) {
    u32 mid = lo + (hi - lo + 1) / 2;
    if (rows[mid].address > a) {
      hi = mid - 1;
    } else {
      lo = mid;
    }
  }
  const u64 entry = rows[lo].address;
  // With entry $1000 and size $40: $1000 is the entry itself, $1040 lies outside, and $1003 fails
  // the parity test below. $1002 returns the row.
  if (rows[lo].fn == nullptr || entry == a || a - entry >= sizes[lo]) return -1;
  if (((a ^ entry) & 1u) != 0) return -1;
  return static_cast<i32>(lo);
}

i32 func_table_containing(u32 address) {
  return func_extent_row(func_table, func_table_size, FUNC_TABLE_ROWS, address & 0xFFFFFFu);
}

dispatch_frame* dispatch_frame_head_get() { return dispatch_frame_head; }
void dispatch_frame_head_set(dispatch_frame* frame) { dispatch_frame_head = frame; }

void dispatch_frame_walk(dispatch_frame_visitor visitor, void* user) {
  for (dispatch_frame* f = dispatch_frame_head; f != nullptr; f = f->prev) {
    visitor(f->pending, f->target, user);
  }
}

// Work RAM read directly, without bus bookkeeping; offsets wrap inside the
// 64 KiB of work RAM.
static u16 ram_word(u32 offset) {
  return static_cast<u16>((work_ram[offset & 0xFFFFu] << 8) | work_ram[(offset + 1) & 0xFFFFu]);
}

u32 glue_resolve_trampoline(u32 a) {
  a &= 0xFFFFFFu;
  // The hop limit ends cycles of stubs that jump to each other. A hop happens only while the
  // address is in work RAM and holds an absolute JMP or JSR.
  for (u32 hop = 0; hop < TRAMPOLINE_HOP_LIMIT; ++hop) {
    if (a < 0xFF0000u) break;
    u32 off = a & 0xFFFFu;
    u16 w = ram_word(off);
    u32 next;
    if (w == 0x4EF9 || w == 0x4EB9) {  // JMP / JSR (xxx).L
      // Only the low byte of the high word is kept, giving a 24-bit address.
      next = (static_cast<u32>(ram_word(off + 2) & 0xFFu) << 16) | ram_word(off + 4);
    } else if (w == 0x4EF8 || w == 0x4EB8) {  // JMP / JSR (xxx).W
      u16 s = ram_word(off + 2);
      // Short form is sign-extended: $8000..$FFFF become $FF8000..$FFFFFF, lower values stay in
      // low memory.
      next = (s & 0x8000u) ? (0xFF0000u | s) : s;
    } else {
      break;
    }
    if (next == a) break;
    a = next;
  }
  return a;
}

u32 glue_run_ram_code(u32 a) {
  a &= 0xFFFFFFu;
  // Result 1 means the code ran; 0 lets dispatch_pass go on with the table lookup.
  if (a < 0xFF0000u || glue_ram_code_runner == nullptr) return 0;
  u32 halt_pc = 0;
  u16 halt_op = 0;
  int status = glue_ram_code_runner(a, &halt_pc, &halt_op);
  if (status == 0) return 1;
  if (a != last_unrunnable_ram) {
    last_unrunnable_ram = a;
    u32 off = a & 0xFFFFu;
    std::fprintf(stderr,
                 "[dispatch][RAM] unrunnable RAM code $%06X status=%d words=%04X %04X %04X %04X "
                 "bad_pc=$%06X bad_op=$%04X\n",
                 a, status, ram_word(off), ram_word(off + 2), ram_word(off + 4), ram_word(off + 6), halt_pc, halt_op);
  }
  return 0;
}

// One dispatch pass for target t.
static inline void dispatch_pass(u32 t) {
  // Trampolines and interpreted code live in work RAM only.
  if (t >= 0xFF0000u) {
    t = glue_resolve_trampoline(t);
    // When the RAM run fails, the resolved address still reaches the table, so a stub that jumps
    // into ROM finds the ROM translation.
    if (glue_run_ram_code(t)) return;
  }
  translated_fn fn = func_table_find(t);
  if (fn != nullptr) {
    fn();
    return;
  }
  const game_spec_record* spec = adapter_spec;
  // A nonzero result from the adapter means it took the miss, and the default handler is skipped.
  if (spec->dispatch_miss != nullptr && spec->dispatch_miss(t) != 0) return;
  glue_miss_handler(t);
}

[[noreturn]] static void dispatch_runaway(u32 target) {
  std::fprintf(stderr, "recompiled tail-dispatch runaway at $%06X\n", target);
  std::exit(2);
}

void call_by_address(u32 address) {
  dispatch_frame frame;
  frame.prev = dispatch_frame_head;
  frame.target = address & 0xFFFFFFu;
  frame.pending = 0;
  dispatch_frame_head = &frame;
  u32 passes = 0;
  for (;;) {
    // Clearing before each pass makes a pass that records no tail transfer end the loop.
    frame.pending = 0;
    u32 t = frame.target;
    dispatch_pass(t);
    if (*unwind_ptr != 0) break;
    if (++passes > DISPATCH_PASS_LIMIT) dispatch_runaway(t);
    if (frame.pending == 0) break;
  }
  dispatch_frame_head = frame.prev;
}

void call_direct(translated_fn fn) {
  if (fn == nullptr) return;
  dispatch_frame frame;
  frame.prev = dispatch_frame_head;
  frame.target = 0;
  frame.pending = 0;
  dispatch_frame_head = &frame;
  // fn runs first, so a transfer it recorded becomes the loop's first pending target.
  fn();
  u32 passes = 0;
  // A function that returns with an unwind pending has ended its 68000
  // routine further up: a transfer it recorded as well is not run.
  while (frame.pending != 0 && *unwind_ptr == 0) {
    u32 t = frame.target;
    frame.pending = 0;
    dispatch_pass(t);
    if (*unwind_ptr != 0) break;
    if (++passes > DISPATCH_PASS_LIMIT) dispatch_runaway(t);
  }
  dispatch_frame_head = frame.prev;
}

void tail_call(u32 address) {
  u32 t = address & 0xFFFFFFu;
  dispatch_frame* f = dispatch_frame_head;
  // Without a frame no loop would ever run the recorded target, so the process ends.
  if (f == nullptr) {
    std::fprintf(stderr, "recompiled tail call without dispatch frame at $%06X\n", t);
    std::exit(2);
  }
  f->target = t;
  f->pending = 1;
}
