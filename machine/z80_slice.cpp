// The Z80's slice loop: instructions back to back on live registers, the RAM
// region the system hands it read and written in place, the clock written
// for every callback, NOP slides and halted steps at once, and the waits in
// the region handed to the wait detector (machine/z80_wait.h). What the live
// registers do not run themselves (the step checks, a wasted prefix, every
// step of a region smaller than their window) the record's core runs, with
// the slice's callbacks in place of the record's.
#include <algorithm>
#include <cstring>

#include "machine/z80.h"
#include "machine/z80_exec.h"
#include "machine/z80_internal.h"
#include "machine/z80_ops.h"
#include "machine/z80_wait.h"

namespace {

using namespace z80_detail;

// The record's callbacks, as the slice found them.
struct callbacks {
  z80_mem_read_fn mem_read;
  z80_mem_write_fn mem_write;
  z80_port_in_fn port_in;
  z80_port_out_fn port_out;
};

// The slice being run. The system reads the Z80's time (the clock, t x div
// master clocks into the line) only from inside the callbacks, so the loop
// keeps the T-state counter at the start of the step here and writes the
// clock just before each call and at the end of the slice: the callbacks see
// what they would see with the clock written before every instruction.
// `base` is the slice position at a T-state counter of 0.
struct console_slice {
  u32* clock;
  u32 div;
  u32 base;
  u32 step_start;
  // The step start on the live registers' clock (live_clock), which
  // run_live writes only where it leaves its handlers (to the record's core
  // or the slice's end): a callback from a handler takes its step's start
  // from the live clock itself.
  u32 live_start;
  z80_region ram;
  callbacks calls;  // the record's own, while its core runs with the slice's (on_record)
};
console_slice slice;

// The clock at the step's start, for a callback; a callback breaks a wait.
Z80_INLINE void stamp() {
  *slice.clock = (slice.base + slice.step_start) * slice.div;
  z80_wait_break();
}

// ---- The live registers ------------------------------------------------------

// The slice loop's T-state counter, which also counts the opcode fetches not
// yet counted in R: its high half is the T-state counter less the limit the
// loop runs to (negative until the limit is reached), its low half the
// fetches, so that an instruction's fetch and cost are one addition and the
// limit is a test of the sign. The loop runs at most LIVE_SPAN T-states to
// one limit, which keeps either half from running into the other.
constexpr u32 LIVE_SPAN = 0x4000;

// The addresses the live registers answer from the region at once, with no
// look at its mask or end (one test against a constant): its first 8 KiB,
// where a sound driver runs and keeps its data. The rest of the region goes
// by its mask and end; a region that does not cover the window (mask below
// $1FFF or end below $2000) runs on the record's core (run_stepped).
constexpr u32 LIVE_WINDOW = 0x2000;
struct live_clock {
  u32 v;
  Z80_INLINE_MEMBER void operator+=(u32 t) { v += t << 16; }
  Z80_INLINE_MEMBER void fetch() { v += 1; }
  Z80_INLINE_MEMBER bool reached() const { return static_cast<i32>(v) >= 0; }
  // The T-state counter, by the limit.
  Z80_INLINE_MEMBER u32 at(u32 limit) const { return limit + static_cast<u32>(static_cast<i32>(v) >> 16); }
  // The fetches, which it then forgets.
  Z80_INLINE_MEMBER u32 take_fetches() {
    const u32 n = v & 0xFFFF;
    v -= n;
    return n;
  }
};
Z80_INLINE live_clock live_clock_at(u32 t, u32 limit) { return {(t - limit) << 16}; }

// A pointer the compiler cannot see through, so that it keeps it in a
// register instead of forming the address again at every use.
template <class T> Z80_INLINE T* launder(T* p) {
  asm("" : "+r"(p));
  return p;
}

// The clock less step, worked out from the clock as it stands: the compiler
// is not to keep the clock as it was before the step was added for this (see
// run_live).
Z80_INLINE u32 undo(live_clock& clock, u32 step) {
  asm("" : "+r"(clock.v));
  return clock.v - step;
}

// The register file of the slice loop, which keeps PC, the T-state counter
// (a live_clock), A and the flags in locals, which the compiler holds in host
// registers instead of storing and reloading them around every instruction.
// SP, IX, IY, MEMPTR, B to L and R stay in the record, reached through
// references, and so does the rest (the alternates, I, the interrupt state:
// live_ctx::record). The locals go back into the record whenever the loop
// hands the Z80 to the record's core (waits, interrupts, wasted prefixes) and
// at the end of the slice; a call through the callbacks finds PC there,
// which is all of them that a system's callbacks read besides B (the console
// stamps the Z80's sound writes with it; B is there anyway).
struct console_regs {
  z80_state* rec;
  u8* ram;  // the region's base, held in a host register (launder)
  u32 limit;
  live_clock tstates;
  u64 pc;  // below $10000 like the record's (64 bits: an index as it stands)
  u8 a, flags;
  // The instruction's T-states beyond its table's count (a branch taken,
  // a block instruction repeating) or, for a prefixed one, its table's
  // count: the clock moves only after the body (see run_live), so that it
  // still holds the instruction's start when a callback is made.
  u32 extra;
  u16 &sp, &ix, &iy, &memptr;
  u8 &b, &c, &d, &e, &h, &l, &r;
};

// The live registers for a run to `limit`, from the record.
Z80_INLINE console_regs live_regs(z80_state* z, u32 limit) {
  console_regs live{z,        launder(slice.ram.base),
                    limit,    live_clock_at(z->tstates, limit),
                    z->pc,    z->a,
                    z->flags, 0,
                    z->sp,    z->ix,
                    z->iy,    z->memptr,
                    z->b,     z->c,
                    z->d,     z->e,
                    z->h,     z->l,
                    z->r};
  return live;
}

// The locals into the record, R with the fetches not yet counted.
Z80_INLINE void put_back(console_regs* z) {
  z80_state* rec = z->rec;
  rec->tstates = z->tstates.at(z->limit);
  rec->pc = z->pc;
  rec->a = z->a;
  rec->flags = z->flags;
  rec->r = r_after(rec->r, z->tstates.take_fetches());
  slice.step_start = live_clock{slice.live_start}.at(z->limit);
}

// The locals from the record again, after the record's core has run.
Z80_INLINE void take_back(console_regs* z) {
  const z80_state* rec = z->rec;
  z->tstates = live_clock_at(rec->tstates, z->limit);
  z->pc = rec->pc;
  z->a = rec->a;
  z->flags = rec->flags;
  slice.live_start = live_clock_at(slice.step_start, z->limit).v;
}

// ---- The record's core inside the slice ---------------------------------------

// The record's callbacks while its core runs a step of the slice: the region
// in place, as the live registers reach it, and every other access stamped
// and passed on to the record's own callbacks.
u8 slice_read(void* user, u16 a) {
  if (a < slice.ram.end) return slice.ram.base[a & slice.ram.mask];
  stamp();
  return slice.calls.mem_read(user, a);
}
void slice_write(void* user, u16 a, u8 v) {
  if (a < slice.ram.end) {
    slice.ram.base[a & slice.ram.mask] = v;
    z80_wait_break();
    return;
  }
  stamp();
  slice.calls.mem_write(user, a, v);
}
u8 slice_in(z80_state* z, u8 port) {
  stamp();
  return slice.calls.port_in(z, port);
}
void slice_out(z80_state* z, u8 port, u8 v) {
  stamp();
  slice.calls.port_out(z, port, v);
}

// `run` (the record) on the record with the slice's callbacks in place of
// its own, which it gets back afterwards. The slice's step start is the step's.
template <class F> __attribute__((noinline)) void on_record(z80_state* rec, F run) {
  slice.calls = {rec->mem_read, rec->mem_write, rec->port_in, rec->port_out};
  rec->mem_read = slice_read;
  rec->mem_write = slice_write;
  rec->port_in = slice_in;
  rec->port_out = slice_out;
  run(rec);
  rec->mem_read = slice.calls.mem_read;
  rec->mem_write = slice.calls.mem_write;
  rec->port_in = slice.calls.port_in;
  rec->port_out = slice.calls.port_out;
}

// ---- The live registers as the bodies' context --------------------------------

// The region in place (every opcode fetch of a sound driver and most of its
// data), without a call; the rest through the callbacks, with the clock at
// the start of the instruction that makes the call and PC as that
// instruction has left it so far.
struct live_ctx {
  using regs = console_regs;
  Z80_INLINE z80_state* before_call(console_regs* z) {
    slice.step_start = z->tstates.at(z->limit);  // not moved yet (see console_regs::extra)
    stamp();
    z->rec->pc = z->pc;
    return z->rec;
  }
  Z80_INLINE u8 read(console_regs* z, u16 a) {
    if (a < LIVE_WINDOW) [[likely]]
      return z->ram[a];
    return read_beyond(z, a);
  }
  // A read beyond the window: the rest of the region, else the callbacks.
  Z80_INLINE u8 read_beyond(console_regs* z, u16 a) {
    if (a < slice.ram.end) return z->ram[a & slice.ram.mask];
    return read_call(z, a);
  }
  // A read beyond the region, through the callbacks.
  Z80_INLINE u8 read_call(console_regs* z, u16 a) {
    z80_state* rec = before_call(z);
    return rec->mem_read(rec->user, a);
  }
  Z80_INLINE void write(console_regs* z, u16 a, u8 v) {
    if (a < LIVE_WINDOW) [[likely]] {
      z->ram[a] = v;
      z80_wait_break();
      return;
    }
    if (a < slice.ram.end) {
      z->ram[a & slice.ram.mask] = v;
      z80_wait_break();
      return;
    }
    z80_state* rec = before_call(z);
    rec->mem_write(rec->user, a, v);
  }
  Z80_INLINE u8 in(console_regs* z, u8 port) {
    z80_state* rec = before_call(z);
    return rec->port_in(rec, port);
  }
  Z80_INLINE void out(console_regs* z, u8 port, u8 v) {
    z80_state* rec = before_call(z);
    rec->port_out(rec, port, v);
  }
  Z80_INLINE u8 imm8(console_regs* z) {
    if (z->pc < LIVE_WINDOW) [[likely]]
      return z->ram[z->pc++];
    u8 v = read_beyond(z, static_cast<u16>(z->pc));
    z->pc = static_cast<u16>(z->pc + 1);
    return v;
  }
  // An opcode from beyond the region, through the callbacks.
  Z80_INLINE u8 imm8_call(console_regs* z) {
    u8 v = read_call(z, static_cast<u16>(z->pc));
    z->pc = static_cast<u16>(z->pc + 1);
    return v;
  }
  // After the body, with the fetch (see run_live).
  Z80_INLINE void cost(console_regs* z, u32 t) { z->extra += t; }
  Z80_INLINE void table_cost(console_regs*, u32) {}
  Z80_INLINE u8 watch(const console_regs*) { return z80_waits.watch; }
  Z80_INLINE z80_state* record(console_regs* z) { return z->rec; }
  // The prefixed tables in place, but for an opcode without an index form
  // after DD or FD (a prefix that code hardly ever wastes), which runs on the
  // record; only RETN and RETI among them can change what the step checks
  // look at.
  Z80_INLINE void cb(console_regs* z, u8 op) {
    inc_r(z);
    z80_exec<live_ctx>::run_cb_body(z, op);
  }
  Z80_INLINE void index_cb(console_regs* z, u8 op, u16 ea) { z80_exec<live_ctx>::run_index_cb_body(z, op, ea); }
  Z80_INLINE u8 index(console_regs* z, u8 op, u16& x) {
    if (!has_index_form(op)) [[unlikely]] {
      put_back(z);
      on_record(z->rec, [op](z80_state* rec) { z80_exec_index(rec, op, rec->ix); });
      take_back(z);
      return AFTER_CHECKS;
    }
    inc_r(z);
    z80_exec<live_ctx>::run_index_body(z, op, x);
    return AFTER_NOTHING;
  }
  Z80_INLINE u8 ed(console_regs* z, u8 op) {
    z->r = r_after(z->r, z->tstates.take_fetches());  // LD A,R reads it
    inc_r(z);
    z80_exec<live_ctx>::run_ed_body(z, op);
    return (op & 0xC7) == 0x45 ? AFTER_CHECKS : AFTER_NOTHING;
  }
};

using live_exec = z80_exec<live_ctx>;

// ---- NOPs and halted steps --------------------------------------------------------

// The number of 4 T-state steps from `now` that reach `limit`.
Z80_INLINE u32 nops_to(u32 now, u32 limit) { return (limit - now + 3) / 4; }

// n NOPs (or halted steps) at once, PC moved by the caller: their T-states
// and R's count.
template <class Z> Z80_INLINE void run_nops(Z* z, u32 n) {
  z->tstates += 4 * n;
  z->r = r_after(z->r, n);
}

// How many of the next `most` opcode bytes from `pc` on are zeros in the
// region (a NOP slide, as a cleared RAM runs): up to the first other byte or
// the region's end, eight bytes at a time where they lie within one copy.
__attribute__((noinline)) u32 zero_run(u16 pc, u32 most) {
  const z80_region& ram = slice.ram;
  u32 n = 0;
  while (n < most && pc + n < ram.end) {
    const u32 i = (pc + n) & ram.mask;
    const u8* p = ram.base + i;
    // The rest of this copy, up to the region's end and `most`.
    const u32 span = std::min({most - n, ram.mask + 1 - i, ram.end - (pc + n)});
    u32 k = 0;
    for (u64 w; span - k >= 8 && (std::memcpy(&w, p + k, 8), w == 0);) k += 8;
    while (k < span && p[k] == 0) ++k;
    n += k;
    if (k < span) break;
  }
  return n;
}

// The zero bytes from PC on, up to the slice's end at `limit`, as NOPs,
// from T-state `now`.
template <class Z> Z80_INLINE void slide(Z* z, u32 now, u32 limit) {
  const u32 n = zero_run(static_cast<u16>(z->pc), nops_to(now, limit));
  z->pc = static_cast<u16>(z->pc + n);
  run_nops(z, n);
}

// ---- The loop ---------------------------------------------------------------------------

constexpr bool early_fetch(u8 op) { return op == 0xDD || op == 0xED || op == 0xFD; }
constexpr bool keeps_start(u8 op) { return op == 0xDD || op == 0xFD; }

// The steps to `limit` one at a time on the record's core, for a region that
// does not cover the live registers' window; returns the T-state counter.
__attribute__((noinline)) u32 run_stepped(z80_state* z, u32 limit) {
  on_record(z, [limit](z80_state* rec) {
    while (rec->tstates < limit) {
      slice.step_start = rec->tstates;
      z80_step(rec);
    }
  });
  return z->tstates;
}

// The steps of run on the live registers (on the record's core for a region
// that does not cover their window); returns the T-state counter, with the
// record brought up to date. Each opcode's handler is the table's
// body folded onto it in place, as the record's handler functions are (each
// adds its own T-states and knows what follows it), and ends in its own
// dispatch of the next opcode.
u32 run_live(z80_state* rec, u32 limit, bool checked) {
  if (slice.ram.mask < LIVE_WINDOW - 1 || slice.ram.end < LIVE_WINDOW) [[unlikely]]
    return run_stepped(rec, limit);
  console_regs live = live_regs(rec, limit);
  console_regs* z = &live;
  u8 op, after;
  u32 step;
  // clang-format off
#define Z80_OPS16(X, H) \
  X(H##0) X(H##1) X(H##2) X(H##3) X(H##4) X(H##5) X(H##6) X(H##7) \
  X(H##8) X(H##9) X(H##A) X(H##B) X(H##C) X(H##D) X(H##E) X(H##F)
#define Z80_OPS(X) \
  Z80_OPS16(X, 0) Z80_OPS16(X, 1) Z80_OPS16(X, 2) Z80_OPS16(X, 3) \
  Z80_OPS16(X, 4) Z80_OPS16(X, 5) Z80_OPS16(X, 6) Z80_OPS16(X, 7) \
  Z80_OPS16(X, 8) Z80_OPS16(X, 9) Z80_OPS16(X, A) Z80_OPS16(X, B) \
  Z80_OPS16(X, C) Z80_OPS16(X, D) Z80_OPS16(X, E) Z80_OPS16(X, F)
#define Z80_LABEL(N) &&op_##N,
  static const void* const HANDLERS[256] = {Z80_OPS(Z80_LABEL)};
#undef Z80_LABEL
  // The next opcode: from the window in place, from the rest of the region
  // or through the callbacks out of line.
#define Z80_FETCH                                   \
  if (z->pc >= LIVE_WINDOW) [[unlikely]] goto fetch_far; \
  op = z->ram[z->pc++];                             \
  goto* HANDLERS[op];
#define Z80_DISPATCH                   \
  if (z->tstates.reached()) goto done; \
  Z80_FETCH
  // Each handler counts its opcode's fetch and T-states after its body in
  // one addition, whose sign it then tests; the prefixes whose tables read
  // R (ED) or hand the Z80 to the record (DD, FD) count their fetch first.
  // The step's start, which the record's core and the end of the slice
  // want, is that addition undone, but after DD or FD (whose body may have
  // run the record's core): there it is kept before the body.
#define Z80_HANDLER(N)                                                         \
  op_##N:                                                                      \
    if constexpr (early_fetch(0x##N)) z->tstates.fetch();                      \
    if constexpr (keeps_start(0x##N)) slice.live_start = z->tstates.v;         \
    z->extra = 0;                                                              \
    after = live_exec::run_main_body(z, static_cast<u8>(0x##N));               \
    step = ((T_MAIN[0x##N] + z->extra) << 16) + (early_fetch(0x##N) ? 0 : 1); \
    z->tstates.v += step;                                                      \
    if (after != AFTER_NOTHING) {                                              \
      if constexpr (!keeps_start(0x##N)) slice.live_start = undo(z->tstates, step); \
      goto after_call;                                                         \
    }                                                                          \
    if (z->tstates.reached()) {                                                \
      if constexpr (!keeps_start(0x##N)) slice.live_start = undo(z->tstates, step); \
      goto done;                                                               \
    }                                                                          \
    Z80_FETCH
  // clang-format on
  if (checked) {
    Z80_FETCH
  }
// The step checks: the steps of a halted Z80 that nothing wakes at once,
// any other step that has them to do on the record.
checks:
  if (z->tstates.reached()) goto done;
  if ((rec->state & Z80_HALTED) | rec->ei_delay | FT.events[rec->state]) [[unlikely]] {
    slice.live_start = z->tstates.v;
    if (!(rec->ei_delay | FT.events[rec->state])) {
      run_nops(z, nops_to(z->tstates.at(limit), limit));
      slice.live_start = z->tstates.v - (4 << 16);  // the last one's start
      goto done;
    }
    put_back(z);
    on_record(rec, z80_step);
    take_back(z);
    goto checks;
  }
  Z80_DISPATCH
  Z80_OPS(Z80_HANDLER)
#undef Z80_HANDLER
#undef Z80_OPS
#undef Z80_OPS16
fetch_far:
  op = live_ctx::imm8(z);
  goto* HANDLERS[op];
fetch_call:
  op = live_ctx::imm8_call(z);
  goto* HANDLERS[op];
after_call:
  if (after == AFTER_CHECKS) {
    put_back(z);
    if (rec->ei_delay | FT.events[rec->state]) on_record(rec, z80_finish_step);
    take_back(z);
    goto checks;
  }
  if (after == AFTER_NOP) {
    if (!z->tstates.reached()) {
      if (z->pc >= slice.ram.end) goto fetch_call;  // NOPs from the callbacks, one at a time
      slide(z, z->tstates.at(limit), limit);
    }
    if (z->tstates.reached()) {
      slice.live_start = z->tstates.v - (4 << 16);  // the last NOP's start
      goto done;
    }
  } else if (!z->tstates.reached()) {
    if (after == AFTER_BACK && z80_wait_moved(z->pc, &slice.ram)) {
      Z80_DISPATCH
    }
    put_back(z);
    z80_wait_after_branch(rec, &slice.ram, limit, after, &slice.step_start);
    take_back(z);
  }
  Z80_DISPATCH
#undef Z80_DISPATCH
#undef Z80_FETCH
done:
  put_back(z);
  return rec->tstates;
}

// Steps until the T-state counter reaches `limit`; returns the counter.
// While the Z80 is not halted, no EI delay runs and nothing is pending that
// it would accept, instructions run back to back without those checks,
// until one that can change them (its after code says which) has run and
// ended its step. A NOP slide through the region runs at once up to its last
// zero byte or the slice's end, and so do the steps of a halted Z80 that
// nothing can wake before the slice ends (no NOP and no halted step makes an
// access through the callbacks). The steps run on the live registers
// (run_live), LIVE_SPAN T-states at a time at the most, but for a slice
// that starts halted or in a NOP slide with nothing for the step checks
// to do (a driver that waits halted for its interrupt, a cleared RAM):
// those steps run on the record at once.
Z80_INLINE u32 run(z80_state* z, u32 limit) {
  u32 now = z->tstates;
  bool checked = false;
  if (!(z->ei_delay | FT.events[z->state])) {
    if (z->state & Z80_HALTED) {
      run_nops(z, nops_to(now, limit));
      slice.step_start = z->tstates - 4;  // the last one's start
      return z->tstates;
    }
    checked = true;
    if (z->pc < slice.ram.end) {
      const u8 op = slice.ram.base[z->pc & slice.ram.mask];
      if (op == 0) {
        slide(z, now, limit);
        now = z->tstates;
        slice.step_start = now - 4;
      } else if ((op & 0xF7) == 0x10 && z80_waits.shortcuts &&
                 z80_wait_start(z, &slice.ram, limit, &slice.step_start)) {  // DJNZ or JR
        return z->tstates;
      }
    }
  }
  while (now < limit) {
    now = run_live(z, limit - now > LIVE_SPAN ? now + LIVE_SPAN : limit, checked);
    checked = false;
  }
  return now;
}

// The slice loop once a delay loop has run: a slice that starts inside the
// delay loop the last one ended in takes it up first (in line: a driver that
// counts a delay takes it up at nearly every slice), the rest of the slice
// through run out of line (run_apart).
__attribute__((noinline)) u32 run_apart(z80_state* z, u32 limit) { return run(z, limit); }
Z80_INLINE u32 run_after_delay(z80_state* z, u32 limit) {
  u32 now = z->tstates;
  if (z80_waits.shortcuts && ((z->state & Z80_HALTED) | z->ei_delay | FT.events[z->state]) == 0)
    now = z80_wait_resume(z, &slice.ram, limit, &slice.step_start);
  return now < limit ? run_apart(z, limit) : now;
}

// The region into the slice, through two 64-bit registers. The compiler
// would copy it in one vector store, and the slice's first reads of its
// fields come right after: a vector store reaches those integer reads
// later than integer stores do, which a slice that runs a few instructions
// (a wait's turns at once) feels in its time.
Z80_INLINE void keep_region(const z80_region* ram) {
  static_assert(sizeof(z80_region) == 16);
  u64 w[2];
  std::memcpy(w, ram, sizeof w);
  asm("" : "+r"(w[0]), "+r"(w[1]));
  std::memcpy(&slice.ram, w, sizeof w);
}

}  // namespace

u32 z80_run_console(z80_state* z, const z80_region* ram, u32 t, u32 end, u32* clock, u32 clock_div) {
  if (t >= end) return t;
  // t moves with the record's T-state counter: t = base + tstates.
  const u32 base = t - z->tstates;
  slice.clock = clock;
  slice.div = clock_div;
  slice.base = base;
  slice.step_start = z->tstates;
  keep_region(ram);
  z80_wait_slice_begin();
  const u32 limit = end - base;
  const u32 now = z80_waits.delay_seen.valid ? run_after_delay(z, limit) : run(z, limit);
  stamp();  // the clock stays at the last instruction's start
  return base + now;
}
