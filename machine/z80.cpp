// Z80 CPU core. One switch per opcode table, each also folded into a handler
// per opcode that dispatch goes through; flags from byte tables; memory and
// ports through the record's callbacks, the console's Z80 RAM inline and its
// NOP slides through RAM in one go.
#include "machine/z80.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#define Z80_INLINE static inline __attribute__((always_inline))
#define Z80_INLINE_MEMBER inline __attribute__((always_inline))

namespace {

// Bits of the live (reversed) flag byte.
constexpr u8 FS = Z80_FLAG_S;
constexpr u8 FZ = Z80_FLAG_Z;
constexpr u8 FY = Z80_FLAG_Y;
constexpr u8 FH = Z80_FLAG_H;
constexpr u8 FX = Z80_FLAG_X;
constexpr u8 FP = Z80_FLAG_PV;
constexpr u8 FN = Z80_FLAG_N;
constexpr u8 FC = Z80_FLAG_C;

struct flag_tables {
  u8 yx[256];      // Y and X from bits 5 and 3 of a value
  u8 szyx[256];    // S, Z, Y, X of a result
  u8 szyxp[256];   // the same plus P/V = even parity
  u8 rev[256];     // bit reversal (live flags <-> standard F)
  u8 r_next[256];  // R after one opcode fetch: the low seven bits count, bit 7 stays
  u8 events[256];  // by state bits: 1 when a step must look at them (NMI, or IFF1 with a request)
  u8 inc[256];     // INC's flags but C by its result: S Z Y X, H, P/V = overflow
  u8 dec[256];     // DEC's flags but C by its result, N set
  // H, P/V and C of an addition (N clear) and of a subtraction (N set) by
  // bits 4-8 of a ^ b ^ result, which hold the carries (borrows) into bits
  // 4, 5, 6, 7 and out of bit 7: H is the one into bit 4, C the one out of
  // bit 7, and the signed overflow is the one into bit 7 differing from the
  // one out of it.
  u8 add_hvc[32];
  u8 sub_hvcn[32];
};

constexpr flag_tables make_flag_tables() {
  flag_tables t{};
  for (int v = 0; v < 256; ++v) {
    u8 yx = static_cast<u8>(((v & 0x20) ? FY : 0) | ((v & 0x08) ? FX : 0));
    u8 sz = static_cast<u8>(((v & 0x80) ? FS : 0) | (v == 0 ? FZ : 0));
    int bits = 0;
    for (int b = 0; b < 8; ++b) bits += (v >> b) & 1;
    t.yx[v] = yx;
    t.szyx[v] = static_cast<u8>(sz | yx);
    t.szyxp[v] = static_cast<u8>(sz | yx | ((bits & 1) ? 0 : FP));
    u8 r = 0;
    for (int b = 0; b < 8; ++b)
      if (v & (1 << b)) r = static_cast<u8>(r | (0x80 >> b));
    t.rev[v] = r;
    t.r_next[v] = static_cast<u8>((v & 0x80) | ((v + 1) & 0x7F));
    const bool nmi = (v & Z80_NMI_PENDING) != 0;
    const bool irq = (v & (Z80_IFF1 | Z80_INT_PENDING)) == (Z80_IFF1 | Z80_INT_PENDING);
    t.events[v] = (nmi || irq) ? 1 : 0;
    t.inc[v] = static_cast<u8>(t.szyx[v] | ((v & 0x0F) == 0x00 ? FH : 0) | (v == 0x80 ? FP : 0));
    t.dec[v] = static_cast<u8>(t.szyx[v] | ((v & 0x0F) == 0x0F ? FH : 0) | (v == 0x7F ? FP : 0) | FN);
  }
  for (int i = 0; i < 32; ++i) {
    const u8 hvc =
        static_cast<u8>(((i & 0x01) ? FH : 0) | ((((i >> 3) ^ (i >> 4)) & 1) ? FP : 0) | ((i & 0x10) ? FC : 0));
    t.add_hvc[i] = hvc;
    t.sub_hvcn[i] = static_cast<u8>(hvc | FN);
  }
  return t;
}

constexpr flag_tables FT = make_flag_tables();
static_assert(FT.rev[0x01] == 0x80 && FT.rev[0x80] == 0x01 && FT.rev[0x28] == 0x14);

// T-states of the unprefixed opcodes (conditional forms at their not-taken
// count; the prefixes 0, their tables hold their own counts).
// clang-format off
constexpr u8 T_MAIN[256] = {
    //  0   1   2   3   4   5   6   7   8   9   A   B   C   D   E   F
    4,  10, 7,  6,  4,  4,  7,  4,  4,  11, 7,  6,  4,  4,  7,  4,   // 0
    8,  10, 7,  6,  4,  4,  7,  4,  12, 11, 7,  6,  4,  4,  7,  4,   // 1
    7,  10, 16, 6,  4,  4,  7,  4,  7,  11, 16, 6,  4,  4,  7,  4,   // 2
    7,  10, 13, 6,  11, 11, 10, 4,  7,  11, 13, 6,  4,  4,  7,  4,   // 3
    4,  4,  4,  4,  4,  4,  7,  4,  4,  4,  4,  4,  4,  4,  7,  4,   // 4
    4,  4,  4,  4,  4,  4,  7,  4,  4,  4,  4,  4,  4,  4,  7,  4,   // 5
    4,  4,  4,  4,  4,  4,  7,  4,  4,  4,  4,  4,  4,  4,  7,  4,   // 6
    7,  7,  7,  7,  7,  7,  4,  7,  4,  4,  4,  4,  4,  4,  7,  4,   // 7
    4,  4,  4,  4,  4,  4,  7,  4,  4,  4,  4,  4,  4,  4,  7,  4,   // 8
    4,  4,  4,  4,  4,  4,  7,  4,  4,  4,  4,  4,  4,  4,  7,  4,   // 9
    4,  4,  4,  4,  4,  4,  7,  4,  4,  4,  4,  4,  4,  4,  7,  4,   // A
    4,  4,  4,  4,  4,  4,  7,  4,  4,  4,  4,  4,  4,  4,  7,  4,   // B
    5,  10, 10, 10, 10, 11, 7,  11, 5,  10, 10, 0,  10, 17, 7,  11,  // C
    5,  10, 10, 11, 10, 11, 7,  11, 5,  4,  10, 11, 10, 0,  7,  11,  // D
    5,  10, 10, 19, 10, 11, 7,  11, 5,  4,  10, 4,  10, 0,  7,  11,  // E
    5,  10, 10, 4,  10, 11, 7,  11, 5,  6,  10, 4,  10, 0,  7,  11,  // F
};

// T-states of the ED opcodes, prefix included; block instructions at their
// non-repeating count; 8 for every undefined opcode.
constexpr u8 T_ED[256] = {
    //  0   1   2   3   4   5   6   7   8   9   A   B   C   D   E   F
    8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,   // 0
    8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,   // 1
    8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,   // 2
    8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,   // 3
    12, 12, 15, 20, 8,  14, 8,  9,  12, 12, 15, 20, 8,  14, 8,  9,   // 4
    12, 12, 15, 20, 8,  14, 8,  9,  12, 12, 15, 20, 8,  14, 8,  9,   // 5
    12, 12, 15, 20, 8,  14, 8,  18, 12, 12, 15, 20, 8,  14, 8,  18,  // 6
    12, 12, 15, 20, 8,  14, 8,  8,  12, 12, 15, 20, 8,  14, 8,  8,   // 7
    8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,   // 8
    8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,   // 9
    16, 16, 16, 16, 8,  8,  8,  8,  16, 16, 16, 16, 8,  8,  8,  8,   // A
    16, 16, 16, 16, 8,  8,  8,  8,  16, 16, 16, 16, 8,  8,  8,  8,   // B
    8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,   // C
    8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,   // D
    8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,   // E
    8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,   // F
};

// T-states of the DD/FD opcodes with an index form, prefix included; 0 for
// CB (its table adds the count); 4 for every other opcode, which runs as the
// unprefixed instruction and adds that instruction's own count.
constexpr u8 T_INDEX[256] = {
    //  0   1   2   3   4   5   6   7   8   9   A   B   C   D   E   F
    4,  4,  4,  4,  4,  4,  4,  4,  4,  15, 4,  4,  4,  4,  4,  4,   // 0
    4,  4,  4,  4,  4,  4,  4,  4,  4,  15, 4,  4,  4,  4,  4,  4,   // 1
    4,  14, 20, 10, 8,  8,  11, 4,  4,  15, 20, 10, 8,  8,  11, 4,   // 2
    4,  4,  4,  4,  23, 23, 19, 4,  4,  15, 4,  4,  4,  4,  4,  4,   // 3
    4,  4,  4,  4,  8,  8,  19, 4,  4,  4,  4,  4,  8,  8,  19, 4,   // 4
    4,  4,  4,  4,  8,  8,  19, 4,  4,  4,  4,  4,  8,  8,  19, 4,   // 5
    8,  8,  8,  8,  8,  8,  19, 8,  8,  8,  8,  8,  8,  8,  19, 8,   // 6
    19, 19, 19, 19, 19, 19, 4,  19, 4,  4,  4,  4,  8,  8,  19, 4,   // 7
    4,  4,  4,  4,  8,  8,  19, 4,  4,  4,  4,  4,  8,  8,  19, 4,   // 8
    4,  4,  4,  4,  8,  8,  19, 4,  4,  4,  4,  4,  8,  8,  19, 4,   // 9
    4,  4,  4,  4,  8,  8,  19, 4,  4,  4,  4,  4,  8,  8,  19, 4,   // A
    4,  4,  4,  4,  8,  8,  19, 4,  4,  4,  4,  4,  8,  8,  19, 4,   // B
    4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  0,  4,  4,  4,  4,   // C
    4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,   // D
    4,  14, 4,  23, 4,  15, 4,  4,  4,  8,  4,  4,  4,  4,  4,  4,   // E
    4,  4,  4,  4,  4,  4,  4,  4,  4,  10, 4,  4,  4,  4,  4,  4,   // F
};
// clang-format on

// ---- Memory policies ------------------------------------------------------------

// Every access through the record's callbacks.
struct callback_mem {
  static constexpr bool skips_delay_loops = false;
  Z80_INLINE u8 read(z80_state* z, u16 a) { return z->mem_read(z->user, a); }
  Z80_INLINE void write(z80_state* z, u16 a, u8 v) { z->mem_write(z->user, a, v); }
  Z80_INLINE u8 in(z80_state* z, u8 port) { return z->port_in(z, port); }
  Z80_INLINE void out(z80_state* z, u8 port, u8 v) { z->port_out(z, port, v); }
};

// The clock of the console's slice loop. The bus reads the Z80's time (the
// clock, t x div master clocks into the line) only from inside the
// callbacks, so the loop keeps the T-state counter at the start of the step
// here and writes the clock just before each call and at the end of the
// slice: the bus sees what it would see with the clock written before every
// instruction. `base` is the slice position at a T-state counter of 0.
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
  // A count of what the slice has done that a wait in RAM must not:
  // accesses through the callbacks (ports, the bank, the sound chips),
  // writes to Z80 RAM, and reads or writes of R (see spin_loop). It only
  // grows, so one count taken twice tells whether any of them came between.
  u32 marks;
};
console_slice slice;

// Whether the console's slice loop runs the turns of its waits in RAM at
// once (see wait_loop). GENESIS_Z80_NO_WAIT_SHORTCUT, read once at start-up,
// turns that off (set, not empty and not beginning with '0'), so that what
// the shortcut saves can be measured; the state after every slice is the
// same either way.
bool wait_shortcuts_from_env() {
  const char* v = std::getenv("GENESIS_Z80_NO_WAIT_SHORTCUT");
  return v == nullptr || v[0] == '\0' || v[0] == '0';
}
bool wait_shortcuts = wait_shortcuts_from_env();
// 0x80 while they are on, else 0 (see watch_mask).
u8 wait_watch = wait_shortcuts ? 0x80 : 0;

// Where spin_loop last found the Z80 after a branch back: the place and the
// slice's count of what a wait must not do (valid 1), then also the T-state
// counter, R and the registers from PC to the state byte with R cleared
// (valid 2). Forgotten at the start of every slice.
struct spin_probe {
  u8 valid;
  u16 pc;
  u32 t;
  u8 r;
  u32 marks;
  u8 regs[offsetof(z80_state, state) + 1 - offsetof(z80_state, pc)];
};
spin_probe probe;

// The delay loop delay_loop last ran (its DEC's address and its turn's
// T-states): a slice that ended inside one of its turns starts the next
// inside it. Only a hint: delay_resume takes it up only when the loop's
// bytes are still there.
struct delay_place {
  u16 pc;
  u8 turn;
  u8 valid;
};
delay_place delay_seen;

// ---- The console loop's live registers --------------------------------------------

// The console slice loop's T-state counter, which also counts the opcode
// fetches not yet counted in R: its high half is the T-state counter less
// the limit the loop runs to (negative until the limit is reached), its low
// half the fetches, so that an instruction's fetch and cost are one addition
// and the limit is a test of the sign. The loop runs at most LIVE_SPAN
// T-states to one limit, which keeps either half from running into the
// other.
constexpr u32 LIVE_SPAN = 0x4000;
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

// The console's slice loop runs instructions back to back on a register file
// that keeps PC, the T-state counter (a live_clock), A and the flags in
// locals, which the compiler holds in host registers instead of storing and
// reloading them around every instruction. SP, IX, IY, MEMPTR, B to L and R
// stay in the record, reached through references, and so does the rest
// (the alternates, I, the interrupt state: record()). The locals go back
// into the record whenever the loop hands the Z80 to the record's own core
// (waits, interrupts, rare prefixed opcodes) and at the end of the slice;
// a call through the callbacks finds PC there, which is all of them that
// the console's callbacks read (the bus stamps the Z80's sound writes with
// it; the I/O address's high byte, B, is there anyway).
struct console_regs {
  z80_state* rec;
  u8* ram;  // machine.bus.z80_ram, held in a host register (launder)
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

// The record behind either register file: its fields that the live one
// does not reach.
Z80_INLINE z80_state* record(z80_state* z) { return z; }
Z80_INLINE z80_state* record(console_regs* z) { return z->rec; }

// R after n more opcode fetches: the low seven bits count, bit 7 stays.
Z80_INLINE u8 r_after(u8 r, u32 n) { return static_cast<u8>((r & 0x80) | ((r + n) & 0x7F)); }

// The live registers for a run to `limit`, from the record.
Z80_INLINE console_regs live_regs(z80_state* z, u32 limit) {
  console_regs live{z,        launder(machine.bus.z80_ram),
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

// The console's Z80: `user` is the console bus, machine.bus, whose 8 KiB of
// Z80 RAM fill $0000-$3FFF twice. Those addresses (every opcode fetch of a
// sound driver and most of its data) are answered here without a call,
// exactly as the bus's own Z80 map answers them; the rest goes through the
// callbacks, with the clock at the start of the instruction that makes the
// call and PC as that instruction has left it so far. The RAM is
// reached at its fixed place rather than through `user`, which every store
// into the RAM would make the step reload.
struct console_mem {
  static constexpr bool skips_delay_loops = true;
  Z80_INLINE void stamp() {
    *slice.clock = (slice.base + slice.step_start) * slice.div;
    ++slice.marks;
  }
  Z80_INLINE u8* ram_of(z80_state*) { return machine.bus.z80_ram; }
  Z80_INLINE u8* ram_of(console_regs* z) { return z->ram; }
  Z80_INLINE z80_state* before_call(z80_state* z) {
    stamp();
    return z;
  }
  Z80_INLINE z80_state* before_call(console_regs* z) {
    slice.step_start = z->tstates.at(z->limit);  // not moved yet (see console_regs::extra)
    stamp();
    z->rec->pc = z->pc;
    return z->rec;
  }
  template <class Z> Z80_INLINE u8 read(Z* z, u16 a) {
    if (a < 0x4000) [[likely]]
      return ram_of(z)[a & 0x1FFF];
    z80_state* rec = before_call(z);
    return rec->mem_read(rec->user, a);
  }
  template <class Z> Z80_INLINE void write(Z* z, u16 a, u8 v) {
    if (a < 0x4000) [[likely]] {
      ram_of(z)[a & 0x1FFF] = v;
      ++slice.marks;
      return;
    }
    z80_state* rec = before_call(z);
    rec->mem_write(rec->user, a, v);
  }
  template <class Z> Z80_INLINE u8 in(Z* z, u8 port) {
    z80_state* rec = before_call(z);
    return rec->port_in(rec, port);
  }
  template <class Z> Z80_INLINE void out(Z* z, u8 port, u8 v) {
    z80_state* rec = before_call(z);
    rec->port_out(rec, port, v);
  }
  // How many of the next `most` opcode bytes from `pc` on are zeros in Z80
  // RAM (a NOP slide, as a cleared RAM runs): up to the first other byte or
  // $4000, eight bytes at a time where they lie within one copy of the RAM.
  __attribute__((noinline)) static u32 zero_run(u16 pc, u32 most) {
    const u8* ram = machine.bus.z80_ram;
    u32 n = 0;
    while (n < most && pc + n < 0x4000) {
      const u32 i = (pc + n) & 0x1FFF;
      if (most - n >= 8 && i + 8 <= 0x2000) {
        u64 w;
        std::memcpy(&w, ram + i, 8);
        if (w == 0) {
          n += 8;
          continue;
        }
      }
      if (ram[i] != 0) break;
      ++n;
    }
    return n;
  }
};

// The interpreter over one memory policy and one register file: the record
// itself, or the console slice loop's live copy of its hot part.
template <class M, class Z = z80_state> struct core {
  // The console slice loop's instance, on its live registers, which leaves
  // what it does not run itself to the record's instance.
  static constexpr bool LIVE = std::is_same_v<Z, console_regs>;
  using record_core = core<M, z80_state>;

  // ---- Bus access ------------------------------------------------------------

  Z80_INLINE u8 rd(Z* z, u16 a) { return M::read(z, a); }
  // T-states an instruction takes beyond its table's count, or a prefixed
  // table's count: on the record at once, on the live registers after the
  // body (their `extra`).
  Z80_INLINE void cost(Z* z, u32 t) {
    if constexpr (LIVE) z->extra += t;
    else z->tstates += t;
  }
  Z80_INLINE void wr(Z* z, u16 a, u8 v) { M::write(z, a, v); }
  Z80_INLINE u8 port_in(Z* z, u8 port) { return M::in(z, port); }
  Z80_INLINE void port_out(Z* z, u8 port, u8 v) { M::out(z, port, v); }

  Z80_INLINE u8 imm8(Z* z) {
    if constexpr (LIVE) {  // the first copy of Z80 RAM, where code runs, at the slice loop's shortest
      if (z->pc < 0x2000) [[likely]]
        return z->ram[z->pc++];
    }
    u8 v = rd(z, z->pc);
    z->pc = static_cast<u16>(z->pc + 1);
    return v;
  }
  Z80_INLINE u16 imm16(Z* z) {
    u8 lo = imm8(z);
    u8 hi = imm8(z);
    return static_cast<u16>(lo | (hi << 8));
  }
  Z80_INLINE u16 rd16(Z* z, u16 a) {
    u8 lo = rd(z, a);
    u8 hi = rd(z, static_cast<u16>(a + 1));
    return static_cast<u16>(lo | (hi << 8));
  }
  Z80_INLINE void wr16(Z* z, u16 a, u16 v) {
    wr(z, a, static_cast<u8>(v));
    wr(z, static_cast<u16>(a + 1), static_cast<u8>(v >> 8));
  }
  Z80_INLINE void push16(Z* z, u16 v) {
    z->sp = static_cast<u16>(z->sp - 2);
    wr16(z, z->sp, v);
  }
  Z80_INLINE u16 pop16(Z* z) {
    u16 v = rd16(z, z->sp);
    z->sp = static_cast<u16>(z->sp + 2);
    return v;
  }
  // Signed displacement byte at PC added to an index register.
  Z80_INLINE u16 index_addr(Z* z, u16 index) {
    i8 d = static_cast<i8>(imm8(z));
    u16 ea = static_cast<u16>(index + d);
    z->memptr = ea;
    return ea;
  }

  // ---- Registers ---------------------------------------------------------------

  Z80_INLINE u16 pair(u8 hi, u8 lo) { return static_cast<u16>((hi << 8) | lo); }
  Z80_INLINE u16 get_bc(const Z* z) { return pair(z->b, z->c); }
  Z80_INLINE u16 get_de(const Z* z) { return pair(z->d, z->e); }
  Z80_INLINE u16 get_hl(const Z* z) { return pair(z->h, z->l); }
  Z80_INLINE void set_bc(Z* z, u16 v) {
    z->b = static_cast<u8>(v >> 8);
    z->c = static_cast<u8>(v);
  }
  Z80_INLINE void set_de(Z* z, u16 v) {
    z->d = static_cast<u8>(v >> 8);
    z->e = static_cast<u8>(v);
  }
  Z80_INLINE void set_hl(Z* z, u16 v) {
    z->h = static_cast<u8>(v >> 8);
    z->l = static_cast<u8>(v);
  }
  Z80_INLINE u8 hi8(u16 v) { return static_cast<u8>(v >> 8); }
  Z80_INLINE u8 lo8(u16 v) { return static_cast<u8>(v); }
  Z80_INLINE void set_hi8(u16& r, u8 v) { r = static_cast<u16>((r & 0x00FF) | (v << 8)); }
  Z80_INLINE void set_lo8(u16& r, u8 v) { r = static_cast<u16>((r & 0xFF00) | v); }

  // 8-bit register by its 3-bit code (B C D E H L - A); 6, (HL), is handled
  // by the callers.
  Z80_INLINE u8 reg8(const Z* z, int code) {
    switch (code) {
      case 0: return z->b;
      case 1: return z->c;
      case 2: return z->d;
      case 3: return z->e;
      case 4: return z->h;
      case 5: return z->l;
      default: return z->a;
    }
  }
  Z80_INLINE void set_reg8(Z* z, int code, u8 v) {
    switch (code) {
      case 0: z->b = v; break;
      case 1: z->c = v; break;
      case 2: z->d = v; break;
      case 3: z->e = v; break;
      case 4: z->h = v; break;
      case 5: z->l = v; break;
      default: z->a = v; break;
    }
  }
  // The same with H and L replaced by the halves of an index register.
  Z80_INLINE u8 reg8x(const Z* z, int code, u16 index) {
    if (code == 4) return hi8(index);
    if (code == 5) return lo8(index);
    return reg8(z, code);
  }
  Z80_INLINE void set_reg8x(Z* z, int code, u16& index, u8 v) {
    if (code == 4) set_hi8(index, v);
    else if (code == 5) set_lo8(index, v);
    else set_reg8(z, code, v);
  }

  Z80_INLINE void inc_r(Z* z) { z->r = FT.r_next[z->r]; }

  Z80_INLINE bool condition(const Z* z, int cc) {
    const u8 f = z->flags;
    switch (cc) {
      case 0: return !(f & FZ);
      case 1: return (f & FZ) != 0;
      case 2: return !(f & FC);
      case 3: return (f & FC) != 0;
      case 4: return !(f & FP);
      case 5: return (f & FP) != 0;
      case 6: return !(f & FS);
      default: return (f & FS) != 0;
    }
  }

  // ---- Arithmetic ----------------------------------------------------------------

  // Every 8-bit add, subtract, compare, increment, decrement and negate is an
  // add-with-carry: S Z Y X from the result, H = carry out of bit 3, P/V =
  // signed overflow, N = 0, C = carry out of bit 7; a subtraction is that on
  // NOT b and NOT borrow with H and C inverted and N set, which makes H, P/V and
  // C the borrows of a - b - borrow. Both read the carries off a ^ b ^ result.
  Z80_INLINE u8 add8(u8 a, u8 b, unsigned carry, u8& f) {
    const unsigned r = a + b + carry;
    f = static_cast<u8>(FT.szyx[r & 0xFF] | FT.add_hvc[(a ^ b ^ r) >> 4]);
    return static_cast<u8>(r);
  }
  Z80_INLINE u8 sub8(u8 a, u8 b, unsigned borrow, u8& f) {
    const unsigned r = a - b - borrow;
    f = static_cast<u8>(FT.szyx[r & 0xFF] | FT.sub_hvcn[((a ^ b ^ r) >> 4) & 0x1F]);
    return static_cast<u8>(r);
  }

  Z80_INLINE void alu(Z* z, int op, u8 v) {
    const u8 a = z->a;
    u8 f;
    switch (op) {
      case 0: z->a = add8(a, v, 0, f); break;
      case 1: z->a = add8(a, v, z->flags >> 7, f); break;
      case 2: z->a = sub8(a, v, 0, f); break;
      case 3: z->a = sub8(a, v, z->flags >> 7, f); break;
      case 4:
        z->a = a & v;
        f = static_cast<u8>(FT.szyxp[z->a] | FH);
        break;
      case 5:
        z->a = a ^ v;
        f = FT.szyxp[z->a];
        break;
      case 6:
        z->a = a | v;
        f = FT.szyxp[z->a];
        break;
      default: {  // CP: Y and X from the operand
        const unsigned r = a - v;
        f = static_cast<u8>((FT.szyx[r & 0xFF] & (FS | FZ)) | FT.yx[v] | FT.sub_hvcn[((a ^ v ^ r) >> 4) & 0x1F]);
        break;
      }
    }
    z->flags = f;
  }

  // INC and DEC keep C.
  Z80_INLINE u8 inc8(Z* z, u8 v) {
    const u8 r = static_cast<u8>(v + 1);
    z->flags = static_cast<u8>(FT.inc[r] | (z->flags & FC));
    return r;
  }
  Z80_INLINE u8 dec8(Z* z, u8 v) {
    const u8 r = static_cast<u8>(v - 1);
    z->flags = static_cast<u8>(FT.dec[r] | (z->flags & FC));
    return r;
  }

  // 16-bit additions, defined as two 8-bit core operations (low bytes, then
  // high bytes with the carry): H, C, Y and X are those of the high byte, so H
  // is the carry into bit 12 and C the one out of bit 15. MEMPTR = first
  // operand + 1.
  Z80_INLINE u16 add16(Z* z, u16 x, u16 y) {
    z->memptr = static_cast<u16>(x + 1);
    const unsigned r = x + y;
    z->flags = static_cast<u8>((z->flags & (FS | FZ | FP)) | FT.yx[(r >> 8) & 0xFF] | (((x ^ y ^ r) >> 9) & FH) |
                               ((r >> 9) & FC));
    return static_cast<u16>(r);
  }
  // ADC and SBC HL: S from bit 15, Z from the whole result, H, P/V and C from
  // the carries (borrows) into bits 12 and 15 and out of bit 15.
  Z80_INLINE u16 adc16(Z* z, u16 x, u16 y) {
    z->memptr = static_cast<u16>(x + 1);
    const unsigned r = x + y + (z->flags >> 7);
    z->flags = static_cast<u8>((FT.szyx[(r >> 8) & 0xFF] & ~FZ) | ((r & 0xFFFF) == 0 ? FZ : 0) |
                               FT.add_hvc[(x ^ y ^ r) >> 12]);
    return static_cast<u16>(r);
  }
  Z80_INLINE u16 sbc16(Z* z, u16 x, u16 y) {
    z->memptr = static_cast<u16>(x + 1);
    const unsigned r = x - y - (z->flags >> 7);
    z->flags = static_cast<u8>((FT.szyx[(r >> 8) & 0xFF] & ~FZ) | ((r & 0xFFFF) == 0 ? FZ : 0) |
                               FT.sub_hvcn[((x ^ y ^ r) >> 12) & 0x1F]);
    return static_cast<u16>(r);
  }

  // CB rotates and shifts by bits 5-3 of the opcode.
  Z80_INLINE u8 shift_op(Z* z, int op, u8 v) {
    unsigned c;
    u8 r;
    switch (op) {
      // clang-format off
      case 0: c = v >> 7; r = static_cast<u8>((v << 1) | c); break;                 // RLC
      case 1: c = v & 1u; r = static_cast<u8>((v >> 1) | (c << 7)); break;          // RRC
      case 2: c = v >> 7; r = static_cast<u8>((v << 1) | (z->flags >> 7)); break;   // RL
      case 3: c = v & 1u; r = static_cast<u8>((v >> 1) | (z->flags & FC)); break;   // RR
      case 4: c = v >> 7; r = static_cast<u8>(v << 1); break;                       // SLA
      case 5: c = v & 1u; r = static_cast<u8>((v >> 1) | (v & 0x80)); break;        // SRA
      case 6: c = v >> 7; r = static_cast<u8>((v << 1) | 1); break;                 // SLL
      default: c = v & 1u; r = static_cast<u8>(v >> 1); break;                      // SRL
        // clang-format on
    }
    z->flags = static_cast<u8>(FT.szyxp[r] | (c ? FC : 0));
    return r;
  }

  // BIT b: Y and X come from `yx_source` (the register, or the high byte of
  // MEMPTR or of the effective address).
  Z80_INLINE void bit_op(Z* z, int b, u8 v, u8 yx_source) {
    const unsigned t = v & (1u << b);
    z->flags =
        static_cast<u8>((z->flags & FC) | FH | (t ? 0 : (FZ | FP)) | ((b == 7 && t) ? FS : 0) | FT.yx[yx_source]);
  }

  // Rotate, shift, RES or SET of a CB-table opcode outside the BIT range.
  Z80_INLINE u8 cb_modify(Z* z, u8 op, u8 v) {
    const int y = (op >> 3) & 7;
    if (op < 0x40) return shift_op(z, y, v);
    if (op < 0xC0) return static_cast<u8>(v & ~(1u << y));
    return static_cast<u8>(v | (1u << y));
  }

  Z80_INLINE void daa(Z* z) {
    const u8 a = z->a;
    const u8 f = z->flags;
    u8 corr = 0;
    u8 carry = 0;
    if ((a & 0x0F) > 9 || (f & FH)) corr |= 0x06;
    if (a > 0x99 || (f & FC)) {
      corr |= 0x60;
      carry = FC;
    }
    u8 h, r;
    if (f & FN) {
      h = ((f & FH) && (a & 0x0F) < 6) ? FH : 0;
      r = static_cast<u8>(a - corr);
    } else {
      h = ((a & 0x0F) > 9) ? FH : 0;
      r = static_cast<u8>(a + corr);
    }
    z->a = r;
    z->flags = static_cast<u8>(FT.szyxp[r] | h | (f & FN) | carry);
  }

  // ---- Block instructions ----------------------------------------------------------

  Z80_INLINE void block_ld(Z* z, int dir) {
    u16 hl = get_hl(z), de = get_de(z);
    const u8 v = rd(z, hl);
    wr(z, de, v);
    set_hl(z, static_cast<u16>(hl + dir));
    set_de(z, static_cast<u16>(de + dir));
    const u16 bc = static_cast<u16>(get_bc(z) - 1);
    set_bc(z, bc);
    const u8 n = static_cast<u8>(z->a + v);
    z->flags = static_cast<u8>((z->flags & (FS | FZ | FC)) | (bc ? FP : 0) | ((n << 1) & (FY | FX)));
  }

  Z80_INLINE void block_cp(Z* z, int dir) {
    const u16 hl = get_hl(z);
    const u8 v = rd(z, hl);
    u8 f;
    const u8 res = sub8(z->a, v, 0, f);
    set_hl(z, static_cast<u16>(hl + dir));
    const u16 bc = static_cast<u16>(get_bc(z) - 1);
    set_bc(z, bc);
    const u8 n = static_cast<u8>(res - ((f & FH) ? 1 : 0));
    z->flags = static_cast<u8>((f & (FS | FZ | FH)) | FN | (z->flags & FC) | (bc ? FP : 0) | ((n << 1) & (FY | FX)));
    z->memptr = static_cast<u16>(z->memptr + dir);
  }

  // INI/IND/OUTI/OUTD flags and MEMPTR after B's decrement.
  Z80_INLINE void block_io_finish(Z* z, int dir) {
    z->b = static_cast<u8>(z->b - 1);
    z->flags = static_cast<u8>((z->flags & ~FZ) | (z->b == 0 ? FZ : 0) | FN);
    z->memptr = static_cast<u16>(get_bc(z) + (dir > 0 ? 1 : -2));
  }

  Z80_INLINE void block_in(Z* z, int dir) {
    const u8 v = port_in(z, z->c);
    const u16 hl = get_hl(z);
    wr(z, hl, v);
    set_hl(z, static_cast<u16>(hl + dir));
    block_io_finish(z, dir);
  }

  Z80_INLINE void block_out(Z* z, int dir) {
    const u16 hl = get_hl(z);
    const u8 v = rd(z, hl);
    port_out(z, z->c, v);
    set_hl(z, static_cast<u16>(hl + dir));
    block_io_finish(z, dir);
  }

  // A repeating block instruction runs again: PC back onto it, 5 T-states more.
  Z80_INLINE void block_repeat(Z* z) {
    z->pc = static_cast<u16>(z->pc - 2);
    cost(z, 5);
  }

  // ---- Unprefixed table ----------------------------------------------------------------

// clang-format off
#define Z80_LD_ROW(DST)                                  \
  case 0x40 + (DST) * 8 + 0: set_reg8(z, DST, z->b); break; \
  case 0x40 + (DST) * 8 + 1: set_reg8(z, DST, z->c); break; \
  case 0x40 + (DST) * 8 + 2: set_reg8(z, DST, z->d); break; \
  case 0x40 + (DST) * 8 + 3: set_reg8(z, DST, z->e); break; \
  case 0x40 + (DST) * 8 + 4: set_reg8(z, DST, z->h); break; \
  case 0x40 + (DST) * 8 + 5: set_reg8(z, DST, z->l); break; \
  case 0x40 + (DST) * 8 + 6: set_reg8(z, DST, rd(z, get_hl(z))); break; \
  case 0x40 + (DST) * 8 + 7: set_reg8(z, DST, z->a); break;

#define Z80_LD_MEM(SRC) \
  case 0x70 + (SRC): wr(z, get_hl(z), reg8(z, SRC)); break;

#define Z80_ALU_ROW(OP)                              \
  case 0x80 + (OP) * 8 + 0: alu(z, OP, z->b); break; \
  case 0x80 + (OP) * 8 + 1: alu(z, OP, z->c); break; \
  case 0x80 + (OP) * 8 + 2: alu(z, OP, z->d); break; \
  case 0x80 + (OP) * 8 + 3: alu(z, OP, z->e); break; \
  case 0x80 + (OP) * 8 + 4: alu(z, OP, z->h); break; \
  case 0x80 + (OP) * 8 + 5: alu(z, OP, z->l); break; \
  case 0x80 + (OP) * 8 + 6: alu(z, OP, rd(z, get_hl(z))); break; \
  case 0x80 + (OP) * 8 + 7: alu(z, OP, z->a); break;

#define Z80_COND_ROW(CC)                                   \
  case 0xC0 + (CC) * 8: /* RET cc */                       \
    if (condition(z, CC)) {                                \
      z->pc = pop16(z);                                    \
      z->memptr = z->pc;                                   \
      cost(z, 6);                                          \
    }                                                      \
    break;                                                 \
  case 0xC2 + (CC) * 8: { /* JP cc,nn */                   \
    const u16 nn = imm16(z);                               \
    z->memptr = nn;                                        \
    if (condition(z, CC)) {                                \
      /* a JP NZ back to the DEC of a delay loop */        \
      const bool loop = CC == 0 && nn == u16(z->pc - 6);   \
      const bool back = u32(nn) + 3 < z->pc;               \
      z->pc = nn;                                          \
      if (watch_mask(z) && loop) return AFTER_JP_LOOP; \
      if (watch_mask(z) && back) return AFTER_BACK; \
    }                                                      \
    break;                                                 \
  }                                                        \
  case 0xC4 + (CC) * 8: { /* CALL cc,nn */                 \
    const u16 nn = imm16(z);                               \
    z->memptr = nn;                                        \
    if (condition(z, CC)) {                                \
      push16(z, z->pc);                                    \
      z->pc = nn;                                          \
      cost(z, 7);                                          \
    }                                                      \
    break;                                                 \
  }                                                        \
  case 0xC7 + (CC) * 8: /* RST */                          \
    push16(z, z->pc);                                      \
    z->pc = (CC) * 8;                                      \
    z->memptr = z->pc;                                     \
    break;
  // clang-format on

  // Returns the displacement byte.
  Z80_INLINE u8 jr(Z* z, bool taken) {
    const u8 d = imm8(z);
    if (taken) {
      z->pc = static_cast<u16>(z->pc + static_cast<i8>(d));
      z->memptr = z->pc;
      cost(z, 5);
    }
    return d;
  }

  // One handler per unprefixed opcode, the table's switch folded onto its
  // case: a step dispatches through them, so that each pays only for the
  // registers its own instruction needs.
  using handler = void (*)(Z*);
  template <u8 OP> static void main_op(Z* z) { run_main_body(z, OP); }
  template <std::size_t... I> static constexpr std::array<handler, 256> main_handlers(std::index_sequence<I...>) {
    return {{&main_op<static_cast<u8>(I)>...}};
  }
  static constexpr std::array<handler, 256> MAIN = main_handlers(std::make_index_sequence<256>{});

  Z80_INLINE void run_main(Z* z, u8 op) { MAIN[op](z); }

  // What the console's slice loop (run) has to do after an instruction of the
  // unprefixed table: nothing; look at the halted bit, the EI delay and the
  // interrupt flip-flops, which only HALT, EI and the prefixes can change
  // (their tables hold RETN and run unprefixed opcodes too); or run the rest
  // of a NOP slide; or look for a delay loop where a JR NZ went back five
  // bytes or a JP NZ six; or run a DJNZ, JR or JP that has gone to itself
  // (see wait_loop); or look for a wait where any other branch went back
  // (see spin_loop).
  enum : u8 {
    AFTER_NOTHING = 0,
    AFTER_CHECKS = 1,
    AFTER_NOP = 2,
    AFTER_LOOP = 3,
    AFTER_JP_LOOP = 4,
    AFTER_WAIT = 5,
    AFTER_BACK = 6
  };

  // 0x80 when a branch back tells the slice loop to look for a wait there
  // (only on the live registers, while the wait shortcuts are on), else 0:
  // a backward displacement ANDed with it is not 0 only then.
  Z80_INLINE u8 watch_mask(const Z*) {
    if constexpr (LIVE) return wait_watch;
    return 0;
  }

  // JR cc (not NZ): what the slice loop does after it.
  Z80_INLINE u8 back_jr(Z* z, bool taken) {
    const u8 d = jr(z, taken);
    return taken && (d & watch_mask(z)) ? AFTER_BACK : AFTER_NOTHING;
  }

  // The unprefixed table; returns what the slice loop has to do.
  Z80_INLINE u8 run_main_body(Z* z, u8 op) {
    if constexpr (!LIVE) z->tstates += T_MAIN[op];  // the live registers' handlers count it
    switch (op) {
      case 0x00: return AFTER_NOP;
      case 0x01: set_bc(z, imm16(z)); break;
      case 0x02: {
        const u16 a = get_bc(z);
        wr(z, a, z->a);
        z->memptr = static_cast<u16>((z->a << 8) | ((a + 1) & 0xFF));
        break;
      }
      case 0x03: set_bc(z, static_cast<u16>(get_bc(z) + 1)); break;
      case 0x04: z->b = inc8(z, z->b); break;
      case 0x05: z->b = dec8(z, z->b); break;
      case 0x06: z->b = imm8(z); break;
      case 0x07: {  // RLCA
        const u8 c = z->a >> 7;
        z->a = static_cast<u8>((z->a << 1) | c);
        z->flags = static_cast<u8>((z->flags & (FS | FZ | FP)) | FT.yx[z->a] | (c ? FC : 0));
        break;
      }
      case 0x08: {  // EX AF,AF'
        z80_state* rec = record(z);
        const u8 a = z->a;
        z->a = rec->a_;
        rec->a_ = a;
        const u8 f = FT.rev[rec->f_];
        rec->f_ = FT.rev[z->flags];
        z->flags = f;
        break;
      }
      case 0x09: set_hl(z, add16(z, get_hl(z), get_bc(z))); break;
      case 0x0A: {
        const u16 a = get_bc(z);
        z->a = rd(z, a);
        z->memptr = static_cast<u16>(a + 1);
        break;
      }
      case 0x0B: set_bc(z, static_cast<u16>(get_bc(z) - 1)); break;
      case 0x0C: z->c = inc8(z, z->c); break;
      case 0x0D: z->c = dec8(z, z->c); break;
      case 0x0E: z->c = imm8(z); break;
      case 0x0F: {  // RRCA
        const u8 c = z->a & 1;
        z->a = static_cast<u8>((z->a >> 1) | (c << 7));
        z->flags = static_cast<u8>((z->flags & (FS | FZ | FP)) | FT.yx[z->a] | (c ? FC : 0));
        break;
      }
      case 0x10:  // DJNZ
        z->b = static_cast<u8>(z->b - 1);
        if (const u8 d = jr(z, z->b != 0); z->b != 0 && (d & watch_mask(z)))
          return d == 0xFE ? AFTER_WAIT : AFTER_BACK;  // DJNZ $, or back
        break;
      case 0x11: set_de(z, imm16(z)); break;
      case 0x12: {
        const u16 a = get_de(z);
        wr(z, a, z->a);
        z->memptr = static_cast<u16>((z->a << 8) | ((a + 1) & 0xFF));
        break;
      }
      case 0x13: set_de(z, static_cast<u16>(get_de(z) + 1)); break;
      case 0x14: z->d = inc8(z, z->d); break;
      case 0x15: z->d = dec8(z, z->d); break;
      case 0x16: z->d = imm8(z); break;
      case 0x17: {  // RLA
        const u8 c = z->a >> 7;
        z->a = static_cast<u8>((z->a << 1) | (z->flags >> 7));
        z->flags = static_cast<u8>((z->flags & (FS | FZ | FP)) | FT.yx[z->a] | (c ? FC : 0));
        break;
      }
      case 0x18: {  // JR e (its 12 T-states are in the table)
        const i8 d = static_cast<i8>(imm8(z));
        z->pc = static_cast<u16>(z->pc + d);
        z->memptr = z->pc;
        if (static_cast<u8>(d) & watch_mask(z)) return d == -2 ? AFTER_WAIT : AFTER_BACK;  // JR $, or back
        break;
      }
      case 0x19: set_hl(z, add16(z, get_hl(z), get_de(z))); break;
      case 0x1A: {
        const u16 a = get_de(z);
        z->a = rd(z, a);
        z->memptr = static_cast<u16>(a + 1);
        break;
      }
      case 0x1B: set_de(z, static_cast<u16>(get_de(z) - 1)); break;
      case 0x1C: z->e = inc8(z, z->e); break;
      case 0x1D: z->e = dec8(z, z->e); break;
      case 0x1E: z->e = imm8(z); break;
      case 0x1F: {  // RRA
        const u8 c = z->a & 1;
        z->a = static_cast<u8>((z->a >> 1) | (z->flags & FC));
        z->flags = static_cast<u8>((z->flags & (FS | FZ | FP)) | FT.yx[z->a] | (c ? FC : 0));
        break;
      }
      case 0x20: {
        const bool taken = !(z->flags & FZ);
        if (const u8 d = jr(z, taken); taken && (d & watch_mask(z))) return d == 0xFB ? AFTER_LOOP : AFTER_BACK;
        break;
      }
      case 0x21: set_hl(z, imm16(z)); break;
      case 0x22: {
        const u16 nn = imm16(z);
        wr16(z, nn, get_hl(z));
        z->memptr = static_cast<u16>(nn + 1);
        break;
      }
      case 0x23: set_hl(z, static_cast<u16>(get_hl(z) + 1)); break;
      case 0x24: z->h = inc8(z, z->h); break;
      case 0x25: z->h = dec8(z, z->h); break;
      case 0x26: z->h = imm8(z); break;
      case 0x27: daa(z); break;
      case 0x28: return back_jr(z, (z->flags & FZ) != 0);
      case 0x29: {
        const u16 hl = get_hl(z);
        set_hl(z, add16(z, hl, hl));
        break;
      }
      case 0x2A: {
        const u16 nn = imm16(z);
        set_hl(z, rd16(z, nn));
        z->memptr = static_cast<u16>(nn + 1);
        break;
      }
      case 0x2B: set_hl(z, static_cast<u16>(get_hl(z) - 1)); break;
      case 0x2C: z->l = inc8(z, z->l); break;
      case 0x2D: z->l = dec8(z, z->l); break;
      case 0x2E: z->l = imm8(z); break;
      case 0x2F:  // CPL
        z->a = static_cast<u8>(~z->a);
        z->flags = static_cast<u8>((z->flags & (FS | FZ | FP | FC)) | FH | FN | FT.yx[z->a]);
        break;
      case 0x30: return back_jr(z, !(z->flags & FC));
      case 0x31: z->sp = imm16(z); break;
      case 0x32: {
        const u16 nn = imm16(z);
        wr(z, nn, z->a);
        z->memptr = static_cast<u16>((z->a << 8) | ((nn + 1) & 0xFF));
        break;
      }
      case 0x33: z->sp = static_cast<u16>(z->sp + 1); break;
      case 0x34: {
        const u16 a = get_hl(z);
        wr(z, a, inc8(z, rd(z, a)));
        break;
      }
      case 0x35: {
        const u16 a = get_hl(z);
        wr(z, a, dec8(z, rd(z, a)));
        break;
      }
      case 0x36: {
        const u8 n = imm8(z);
        wr(z, get_hl(z), n);
        break;
      }
      case 0x37:  // SCF
        z->flags = static_cast<u8>((z->flags & (FS | FZ | FP)) | FC | FT.yx[z->a]);
        break;
      case 0x38: return back_jr(z, (z->flags & FC) != 0);
      case 0x39: set_hl(z, add16(z, get_hl(z), z->sp)); break;
      case 0x3A: {
        const u16 nn = imm16(z);
        z->a = rd(z, nn);
        z->memptr = static_cast<u16>(nn + 1);
        break;
      }
      case 0x3B: z->sp = static_cast<u16>(z->sp - 1); break;
      case 0x3C: z->a = inc8(z, z->a); break;
      case 0x3D: z->a = dec8(z, z->a); break;
      case 0x3E: z->a = imm8(z); break;
      case 0x3F:  // CCF
        z->flags = static_cast<u8>((z->flags & (FS | FZ | FP)) | ((z->flags & FC) ? FH : FC) | FT.yx[z->a]);
        break;

        // clang-format off
      Z80_LD_ROW(0)
      Z80_LD_ROW(1)
      Z80_LD_ROW(2)
      Z80_LD_ROW(3)
      Z80_LD_ROW(4)
      Z80_LD_ROW(5)
      Z80_LD_MEM(0)
      Z80_LD_MEM(1)
      Z80_LD_MEM(2)
      Z80_LD_MEM(3)
      Z80_LD_MEM(4)
      Z80_LD_MEM(5)
      case 0x76: record(z)->state |= Z80_HALTED; return AFTER_CHECKS;  // HALT: PC already points past it
      Z80_LD_MEM(7)
      Z80_LD_ROW(7)

      Z80_ALU_ROW(0)
      Z80_ALU_ROW(1)
      Z80_ALU_ROW(2)
      Z80_ALU_ROW(3)
      Z80_ALU_ROW(4)
      Z80_ALU_ROW(5)
      Z80_ALU_ROW(6)
      Z80_ALU_ROW(7)

      Z80_COND_ROW(0)
      Z80_COND_ROW(1)
      Z80_COND_ROW(2)
      Z80_COND_ROW(3)
      Z80_COND_ROW(4)
      Z80_COND_ROW(5)
      Z80_COND_ROW(6)
      Z80_COND_ROW(7)
        // clang-format on

      case 0xC1: set_bc(z, pop16(z)); break;
      case 0xD1: set_de(z, pop16(z)); break;
      case 0xE1: set_hl(z, pop16(z)); break;
      case 0xF1: {  // POP AF: the popped low byte is standard F
        const u16 v = pop16(z);
        z->a = hi8(v);
        z->flags = FT.rev[lo8(v)];
        break;
      }
      case 0xC5: push16(z, get_bc(z)); break;
      case 0xD5: push16(z, get_de(z)); break;
      case 0xE5: push16(z, get_hl(z)); break;
      case 0xF5: push16(z, pair(z->a, FT.rev[z->flags])); break;

      case 0xC6: alu(z, 0, imm8(z)); break;
      case 0xCE: alu(z, 1, imm8(z)); break;
      case 0xD6: alu(z, 2, imm8(z)); break;
      case 0xDE: alu(z, 3, imm8(z)); break;
      case 0xE6: alu(z, 4, imm8(z)); break;
      case 0xEE: alu(z, 5, imm8(z)); break;
      case 0xF6: alu(z, 6, imm8(z)); break;
      case 0xFE: alu(z, 7, imm8(z)); break;

      case 0xC3: {
        const u16 nn = imm16(z);
        const u16 at = static_cast<u16>(z->pc - 3);
        z->pc = nn;
        z->memptr = nn;
        if (watch_mask(z) && nn <= at) return nn == at ? AFTER_WAIT : AFTER_BACK;  // JP $, or back
        break;
      }
      case 0xC9:
        z->pc = pop16(z);
        z->memptr = z->pc;
        break;
      case 0xCB: cb(z, imm8(z)); break;
      case 0xCD: {
        const u16 nn = imm16(z);
        z->memptr = nn;
        push16(z, z->pc);
        z->pc = nn;
        break;
      }
      case 0xD3: {  // OUT (n),A
        const u8 n = imm8(z);
        port_out(z, n, z->a);
        z->memptr = static_cast<u16>((z->a << 8) | (n + 1));
        break;
      }
      case 0xD9: {  // EXX
        z80_state* rec = record(z);
        u8 t;
        // clang-format off
        t = z->b; z->b = rec->b_; rec->b_ = t;
        t = z->c; z->c = rec->c_; rec->c_ = t;
        t = z->d; z->d = rec->d_; rec->d_ = t;
        t = z->e; z->e = rec->e_; rec->e_ = t;
        t = z->h; z->h = rec->h_; rec->h_ = t;
        t = z->l; z->l = rec->l_; rec->l_ = t;
        // clang-format on
        break;
      }
      case 0xDB: {  // IN A,(n)
        const u8 n = imm8(z);
        z->memptr = static_cast<u16>((z->a << 8) | (n + 1));
        z->a = port_in(z, n);
        break;
      }
      case 0xDD: return index(z, imm8(z), z->ix);
      case 0xE3: {  // EX (SP),HL
        const u16 v = rd16(z, z->sp);
        wr16(z, z->sp, get_hl(z));
        set_hl(z, v);
        z->memptr = v;
        break;
      }
      case 0xE9: z->pc = get_hl(z); break;  // JP (HL): MEMPTR unchanged
      case 0xEB: {                          // EX DE,HL
        u8 t;
        // clang-format off
        t = z->d; z->d = z->h; z->h = t;
        t = z->e; z->e = z->l; z->l = t;
        // clang-format on
        break;
      }
      case 0xED: return ed(z, imm8(z));
      case 0xF3: record(z)->state &= static_cast<u8>(~(Z80_IFF1 | Z80_IFF2)); break;  // DI
      case 0xF9: z->sp = get_hl(z); break;
      case 0xFB: record(z)->ei_delay = 1; return AFTER_CHECKS;  // EI
      case 0xFD: return index(z, imm8(z), z->iy);
    }
    return AFTER_NOTHING;
  }

#undef Z80_LD_ROW
#undef Z80_LD_MEM
#undef Z80_ALU_ROW
#undef Z80_COND_ROW

  static void interrupt_push(Z* z, u16 target) {
    push16(z, z->pc);
    z->pc = target;
    z->memptr = target;
  }

  // The rare part of a step: EI delay, NMI and maskable interrupt.
  __attribute__((noinline)) static void step_events(Z* z) {
    if (z->ei_delay) {
      if (--z->ei_delay == 0) z->state |= Z80_IFF1 | Z80_IFF2;
      return;
    }
    if (z->state & Z80_NMI_PENDING) {
      z->tstates += 11;
      z->state &= static_cast<u8>(~(Z80_IFF1 | Z80_HALTED | Z80_NMI_PENDING));
      inc_r(z);
      interrupt_push(z, 0x0066);
      return;
    }
    if ((z->state & (Z80_IFF1 | Z80_INT_PENDING)) != (Z80_IFF1 | Z80_INT_PENDING)) return;
    z->state &= static_cast<u8>(~(Z80_IFF1 | Z80_IFF2 | Z80_HALTED | Z80_INT_PENDING));
    inc_r(z);
    switch (z->im) {
      case 0:
        z->tstates += 11;
        exec_main(z, z->int_data);
        break;
      case 1:
        z->tstates += 13;
        interrupt_push(z, 0x0038);
        break;
      case 2: {
        z->tstates += 19;
        const u16 vector = rd16(z, pair(z->i, z->int_data));
        interrupt_push(z, vector);
        break;
      }
      default: std::fprintf(stderr, "unsupported interrupt mode %d\n", z->im); break;
    }
  }

  Z80_INLINE void step(Z* z) {
    u8 op = 0x00;  // a halted step is a NOP that leaves PC alone
    if (!(z->state & Z80_HALTED)) op = imm8(z);
    inc_r(z);
    run_main(z, op);
    step_tail(z);
  }

  // The end of a step: anything for step_events to do? A latched interrupt
  // request counts only while IFF1 is set: a sound driver that runs with
  // interrupts disabled keeps the request latched for the rest of the frame
  // without paying for the call on every instruction.
  Z80_INLINE void step_tail(Z* z) {
    if (z->ei_delay | FT.events[z->state]) step_events(z);
  }

  // The number of 4 T-state steps from `now` that reach `limit`.
  Z80_INLINE u32 nops_to(u32 now, u32 limit) { return (limit - now + 3) / 4; }

  // n NOPs (or halted steps) at once, PC moved by the caller: their T-states
  // and R's count; returns the T-state counter.
  Z80_INLINE void run_nops(Z* z, u32 n) {
    z->tstates += 4 * n;
    z->r = r_after(z->r, n);
  }

  // The zero bytes in RAM from PC on, up to the slice's end at `limit`, as
  // NOPs, from T-state `now`.
  Z80_INLINE void slide(Z* z, u32 now, u32 limit) {
    const u32 n = M::zero_run(z->pc, nops_to(now, limit));
    z->pc = static_cast<u16>(z->pc + n);
    run_nops(z, n);
  }

  // Waits in RAM that a branch to itself has just gone back to, at PC: they
  // make no access through the callbacks, so nothing but their count (or
  // the slice's end) can end them, and their turns run at once:
  //   DJNZ $       13 T-states a turn while B counts down
  //   JR $, JP $   12 and 10 T-states a turn, until the slice ends
  // The turns run at once are those that go back again and end before
  // `limit`; the slice loop steps the rest. Returns the T-state counter.
  __attribute__((noinline)) static u32 wait_loop(Z* z, u32 limit) {
    const u16 pc = z->pc;
    if (pc > 0x3FFD) return z->tstates;
    const u8 op = rd(z, pc);
    u32 turns;
    if (op == 0x10) {
      turns = (limit - 1 - z->tstates) / 13;
      if (turns > z->b - 1u) turns = z->b - 1u;  // B is not 0: the DJNZ went back
      z->b = static_cast<u8>(z->b - turns);
      z->tstates += 13 * turns;
    } else if (op == 0x18) {
      turns = (limit - 1 - z->tstates) / 12;
      z->tstates += 12 * turns;
    } else {
      turns = (limit - 1 - z->tstates) / 10;
      z->tstates += 10 * turns;
    }
    z->r = static_cast<u8>((z->r & 0x80) | ((z->r + turns) & 0x7F));
    return z->tstates;
  }

  // A slice that starts on DJNZ $ or JR $ in RAM (PC below $4000), with
  // nothing for the step checks to do: when every turn up to the slice's end
  // at `limit` goes back (for DJNZ, while B is above their count), they all
  // run at once, each the same as the last (B one less, R one more, MEMPTR
  // at the wait). Returns whether they did, which ends the slice.
  __attribute__((noinline)) static bool wait_start(Z* z, u32 limit) {
    const u16 pc = z->pc;
    const u8* ram = machine.bus.z80_ram;
    const u8 op = ram[pc & 0x1FFF];
    if (pc == 0x3FFF || ram[(pc + 1) & 0x1FFF] != 0xFE) return false;
    const u32 turn = op == 0x10 ? 13 : 12;
    const u32 turns = (limit - z->tstates + turn - 1) / turn;
    if (op == 0x10) {
      if (turns > ((z->b - 1u) & 0xFF)) return false;  // B 0 counts 256 turns
      z->b = static_cast<u8>(z->b - turns);
    }
    z->tstates += turn * turns;
    z->r = r_after(z->r, turns);
    z->memptr = pc;
    slice.step_start = z->tstates - turn;
    return true;
  }

  // The part of spin_loop that needs no register but PC: whether the turn
  // back to pc leaves nothing to compare, as outside RAM or after a turn
  // that moved the place (another place, or an access through the
  // callbacks, a RAM write or a use of R since the last), noting the place
  // then. The live slice loop asks it before it hands its registers over,
  // which the loops of a driver at work would make it do on every turn.
  Z80_INLINE bool spin_moved(u64 pc) {
    if (pc >= 0x4000) {
      probe.valid = 0;
      return true;
    }
    if (probe.valid != 0 && probe.pc == pc && probe.marks == slice.marks) return false;
    probe.valid = 1;
    probe.pc = static_cast<u16>(pc);
    probe.marks = slice.marks;
    return true;
  }

  // Any other wait in RAM that a branch has gone back to: when the Z80
  // comes back to the same place with every register (R aside) as it was
  // the last time, having made no access through the callbacks, no write to
  // Z80 RAM and no use of R in between, and all within this slice (nothing
  // else changes Z80 RAM while the slice runs), each further turn repeats
  // that one exactly, as long as the slice lasts: such a wait (a poll of a
  // byte in RAM, say) runs every turn that ends before `limit` at once; the
  // slice loop steps the rest. Otherwise this is where the next comparison
  // starts from. A turn that made one of those accesses or writes (as the
  // loops of a driver at work do, each time they go back) moves that place
  // without taking the registers: they are taken at the first return after
  // a turn without any, and compared at the next. Returns the T-state
  // counter.
  __attribute__((noinline)) static u32 spin_loop(Z* z, u32 limit) {
    if (spin_moved(z->pc)) return z->tstates;
    u8 regs[sizeof probe.regs];
    std::memcpy(regs, &z->pc, sizeof regs);
    regs[offsetof(z80_state, r) - offsetof(z80_state, pc)] = 0;
    if (probe.valid == 2 && std::memcmp(regs, probe.regs, sizeof regs) == 0) {
      const u32 turn = z->tstates - probe.t;
      const u32 turns = (limit - 1 - z->tstates) / turn;
      const u32 fetches = static_cast<u32>(z->r - probe.r) & 0x7F;
      z->tstates += turn * turns;
      z->r = static_cast<u8>((z->r & 0x80) | ((z->r + fetches * turns) & 0x7F));
      probe.valid = 0;
      return z->tstates;
    }
    probe.valid = 2;
    probe.t = z->tstates;
    probe.r = z->r;
    std::memcpy(probe.regs, regs, sizeof regs);
    return z->tstates;
  }

  // A delay loop in RAM at pc:
  //   DEC rr; LD A,hi; OR lo (or LD A,lo; OR hi); JR NZ or JP NZ back to the DEC
  // on BC, DE or HL (TURN 26 with JR NZ, 24 with JP NZ), TURN T-states and
  // four opcode fetches a turn. `pair` points at the pair's high register in
  // the record (its low one follows); null when the bytes at pc are no such
  // loop (the branch itself is checked only with `branch`).
  struct delay_match {
    u8* pair;
    bool hi_first;
  };
  template <u32 TURN> Z80_INLINE delay_match match_delay(Z* z, u16 pc, bool branch) {
    static_assert(
        offsetof(z80_state, c) == offsetof(z80_state, b) + 1 && offsetof(z80_state, d) == offsetof(z80_state, b) + 2 &&
        offsetof(z80_state, h) == offsetof(z80_state, b) + 4 && offsetof(z80_state, l) == offsetof(z80_state, b) + 5);
    if (pc > (TURN == 26 ? 0x3FFB : 0x3FFA)) return {nullptr, false};
    const u8* ram = machine.bus.z80_ram;
    const auto at = [&](u32 k) { return ram[(pc + k) & 0x1FFF]; };
    const u8 dec = at(0);
    const u8 ld = at(1);
    const u8 alu_op = at(2);
    const int code = dec >> 3 & 6;  // the pair's high register: B, D or H
    if ((dec & 0xCF) != 0x0B || code == 6) return {nullptr, false};
    const bool hi_first = ld == (0x78 | code) && alu_op == (0xB1 | code);
    const bool lo_first = ld == (0x79 | code) && alu_op == (0xB0 | code);
    if (!hi_first && !lo_first) return {nullptr, false};
    if (branch && (TURN == 24 ? at(3) != 0xC2 || at(4) != lo8(pc) || at(5) != hi8(pc) : at(3) != 0x20 || at(4) != 0xFB))
      return {nullptr, false};
    return {reinterpret_cast<u8*>(z) + offsetof(z80_state, b) + code, hi_first};
  }

  // The turns of the delay loop at PC that its branch has just gone back to,
  // from T-state t with the pair at `left` and `fetches` opcode fetches not
  // yet in R (the record's T-state counter, pair and R are written at the
  // end). It makes no access through the callbacks, so nothing but the count
  // can end it: runs at once every turn that goes back again and ends before
  // `limit`, then, when the slice ends inside the next turn, that turn's
  // steps up to the one that reaches `limit`, leaving PC, the clock's step
  // start and the registers where the steps would; returns the T-state
  // counter.
  template <u32 TURN> Z80_INLINE u32 delay_turns(Z* z, u32 limit, delay_match m, u16 left, u32 t, u32 fetches) {
    const u16 pc = z->pc;
    const u32 by_time = (limit - 1 - t) / TURN;
    const u32 turns = by_time < static_cast<u16>(left - 1) ? by_time : static_cast<u16>(left - 1);
    left = static_cast<u16>(left - turns);
    if (turns) {
      // OR: A and the flags the last turn leaves
      z->a = static_cast<u8>(hi8(left) | lo8(left));
      z->flags = FT.szyxp[z->a];
    }
    t += TURN * turns;
    fetches += 4 * turns;
    // Where the steps of a turn end: DEC, LD, OR, the branch taken.
    static constexpr u8 ENDS[5] = {0, 6, 10, 14, TURN};
    const u32 rest = limit - t;
    const u32 steps = rest <= 6 ? 1 : rest <= 10 ? 2 : rest <= 14 ? 3 : 4;
    if (turns == by_time && (steps < 4 || left != 1)) {
      left = static_cast<u16>(left - 1);
      if (steps >= 2) z->a = m.hi_first ? hi8(left) : lo8(left);
      if (steps >= 3) {
        z->a = static_cast<u8>(z->a | (m.hi_first ? lo8(left) : hi8(left)));
        z->flags = FT.szyxp[z->a];
      }
      if (steps < 4) z->pc = static_cast<u16>(pc + steps);
      slice.step_start = t + ENDS[steps - 1];
      t += ENDS[steps];
      fetches += steps;
    }
    m.pair[0] = hi8(left);
    m.pair[1] = lo8(left);
    z->r = static_cast<u8>((z->r & 0x80) | ((z->r + fetches) & 0x7F));
    z->tstates = t;
    delay_seen = {pc, static_cast<u8>(TURN), 1};
    return t;
  }

  // The turns of a delay loop that a JR NZ (TURN 26) or a JP NZ (TURN 24)
  // has just gone back to (see delay_turns); nothing when the bytes at PC
  // are no delay loop. Returns the T-state counter.
  template <u32 TURN> __attribute__((noinline)) static u32 delay_loop(Z* z, u32 limit) {
    const delay_match m = match_delay<TURN>(z, z->pc, false);
    if (m.pair == nullptr) return z->tstates;
    return delay_turns<TURN>(z, limit, m, pair(m.pair[0], m.pair[1]), z->tstates, 0);
  }

  // A slice that starts at PC inside the delay loop delay_loop last ran, at
  // step s of a turn (0 at the DEC, 3 at the branch), with nothing for the
  // step checks to do: the rest of that turn at once, on the registers as
  // they are, then its further turns (delay_turns), leaving everything as
  // stepping would. Only when the loop's bytes are still in place, the rest
  // of the turn starts before `limit` and its branch goes back; otherwise
  // nothing changes. Returns the T-state counter.
  template <u32 TURN> Z80_INLINE u32 delay_resume_at(Z* z, u32 limit, u16 pc0, u32 s) {
    const u32 now = z->tstates;
    const delay_match m = match_delay<TURN>(z, pc0, true);
    if (m.pair == nullptr) return now;
    // Where the steps of a turn start: DEC, LD, OR, the branch.
    static constexpr u8 STARTS[4] = {0, 6, 10, 14};
    const u32 branch_at = now + STARTS[3] - STARTS[s];
    if (branch_at >= limit) return now;
    u16 left = pair(m.pair[0], m.pair[1]);
    if (s == 0) left = static_cast<u16>(left - 1);
    u8 a = z->a;
    u8 f = z->flags;
    if (s <= 1) a = m.hi_first ? hi8(left) : lo8(left);
    if (s <= 2) {
      a = static_cast<u8>(a | (m.hi_first ? lo8(left) : hi8(left)));
      f = FT.szyxp[a];
    }
    if (f & FZ) return now;  // the branch falls through: stepped
    z->a = a;
    z->flags = f;
    z->pc = pc0;
    z->memptr = pc0;
    slice.step_start = branch_at;
    const u32 t = branch_at + (TURN == 24 ? 10 : 12);
    if (t < limit) return delay_turns<TURN>(z, limit, m, left, t, 4 - s);
    m.pair[0] = hi8(left);
    m.pair[1] = lo8(left);
    z->r = static_cast<u8>((z->r & 0x80) | ((z->r + 4 - s) & 0x7F));
    z->tstates = t;
    return t;
  }
  Z80_INLINE u32 delay_resume(Z* z, u32 limit) {
    const u16 pc0 = delay_seen.pc;
    const u32 s = static_cast<u16>(z->pc - pc0);
    if (s > 3) return z->tstates;
    return delay_seen.turn == 24 ? delay_resume_at<24>(z, limit, pc0, s) : delay_resume_at<26>(z, limit, pc0, s);
  }

  // Console steps until the T-state counter reaches `limit`; returns the
  // counter. While the Z80 is not halted, no EI delay runs and nothing is
  // pending that it would accept, instructions run back to back without those
  // checks, until one that can change them (run_main_body says which) has run
  // and ended its step. A NOP slide through RAM runs at once up to its last
  // zero byte or the slice's end, and so do the steps of a halted Z80 that
  // nothing can wake before the slice ends (no NOP and no halted step makes an
  // access through the callbacks). The steps run on the live registers
  // (run_live), LIVE_SPAN T-states at a time at the most, but for a slice
  // that starts halted or in a NOP slide with nothing for the step checks
  // to do (a driver that waits halted for its interrupt, a cleared RAM):
  // those steps run on the record at once.
  static u32 run(z80_state* z, u32 limit) {
    u32 now = z->tstates;
    bool checked = false;
    if (!(z->ei_delay | FT.events[z->state])) {
      if (z->state & Z80_HALTED) {
        run_nops(z, nops_to(now, limit));
        slice.step_start = z->tstates - 4;  // the last one's start
        return z->tstates;
      }
      checked = true;
      if (z->pc < 0x4000) {
        const u8 op = machine.bus.z80_ram[z->pc & 0x1FFF];
        if (op == 0) {
          slide(z, now, limit);
          now = z->tstates;
          slice.step_start = now - 4;
        } else if ((op & 0xF7) == 0x10 && wait_shortcuts && wait_start(z, limit)) {  // DJNZ or JR
          return z->tstates;
        }
      }
    }
    while (now < limit) {
      now = core<M, console_regs>::run_live(z, limit - now > LIVE_SPAN ? now + LIVE_SPAN : limit, checked);
      checked = false;
    }
    return now;
  }

  static constexpr bool early_fetch(u8 op) { return op == 0xDD || op == 0xED || op == 0xFD; }
  static constexpr bool keeps_start(u8 op) { return op == 0xDD || op == 0xFD; }

  // The steps of run on the live registers; returns the T-state counter,
  // with the record brought up to date. Each opcode's handler is the table's
  // body folded onto it in place, as the handler functions are (each adds its
  // own T-states and knows what follows it), and ends in its own dispatch of
  // the next opcode.
  static u32 run_live(z80_state* rec, u32 limit, bool checked) {
    Z live = live_regs(rec, limit);
    Z* z = &live;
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
    // The next opcode: from the first copy of Z80 RAM in place, from its
    // mirror or through the callbacks out of line.
#define Z80_FETCH                                   \
  if (z->pc >= 0x2000) [[unlikely]] goto fetch_far; \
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
    after = run_main_body(z, static_cast<u8>(0x##N));                          \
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
      record_core::step(rec);
      take_back(z);
      goto checks;
    }
    Z80_DISPATCH
    Z80_OPS(Z80_HANDLER)
#undef Z80_HANDLER
#undef Z80_OPS
#undef Z80_OPS16
  fetch_far:
    op = imm8(z);
    goto* HANDLERS[op];
  after_call:
    if (after == AFTER_CHECKS) {
      put_back(z);
      record_core::step_tail(rec);
      take_back(z);
      goto checks;
    }
    if (after == AFTER_NOP) {
      if (!z->tstates.reached() && z->pc < 0x4000) slide(z, z->tstates.at(limit), limit);
      if (z->tstates.reached()) {
        slice.live_start = z->tstates.v - (4 << 16);  // the last NOP's start
        goto done;
      }
    } else if (!z->tstates.reached()) {
      if (after == AFTER_BACK && record_core::spin_moved(z->pc)) {
        Z80_DISPATCH
      }
      put_back(z);
      if (after == AFTER_LOOP) record_core::template delay_loop<26>(rec, limit);
      else if (after == AFTER_JP_LOOP) record_core::template delay_loop<24>(rec, limit);
      else if (after == AFTER_WAIT) record_core::wait_loop(rec, limit);
      else record_core::spin_loop(rec, limit);
      take_back(z);
    }
    Z80_DISPATCH
#undef Z80_DISPATCH
#undef Z80_FETCH
  done:
    put_back(z);
    return rec->tstates;
  }

  static void exec_main(Z* z, u8 opcode) {
    inc_r(z);
    run_main(z, opcode);
  }

  // The prefixed tables as one handler per opcode, each its table's body
  // folded onto one opcode, as the unprefixed table is.
  using index_handler = void (*)(Z*, u16&);
  using index_cb_handler = void (*)(Z*, u16);
  template <u8 OP> static void cb_op(Z* z) { run_cb_body(z, OP); }
  template <u8 OP> static void ed_op(Z* z) { run_ed_body(z, OP); }
  template <u8 OP> static void index_op(Z* z, u16& x) { run_index_body(z, OP, x); }
  template <u8 OP> static void index_cb_op(Z* z, u16 ea) { run_index_cb_body(z, OP, ea); }
  template <std::size_t... I> static constexpr std::array<handler, 256> cb_handlers(std::index_sequence<I...>) {
    return {{&cb_op<static_cast<u8>(I)>...}};
  }
  template <std::size_t... I> static constexpr std::array<handler, 256> ed_handlers(std::index_sequence<I...>) {
    return {{&ed_op<static_cast<u8>(I)>...}};
  }
  template <std::size_t... I>
  static constexpr std::array<index_handler, 256> index_handlers(std::index_sequence<I...>) {
    return {{&index_op<static_cast<u8>(I)>...}};
  }
  template <std::size_t... I>
  static constexpr std::array<index_cb_handler, 256> index_cb_handlers(std::index_sequence<I...>) {
    return {{&index_cb_op<static_cast<u8>(I)>...}};
  }
  static constexpr std::array<handler, 256> CB = cb_handlers(std::make_index_sequence<256>{});
  static constexpr std::array<handler, 256> ED = ed_handlers(std::make_index_sequence<256>{});
  static constexpr std::array<index_handler, 256> INDEX = index_handlers(std::make_index_sequence<256>{});
  static constexpr std::array<index_cb_handler, 256> INDEX_CB = index_cb_handlers(std::make_index_sequence<256>{});

  static void exec_cb(Z* z, u8 op) {
    inc_r(z);
    CB[op](z);
  }

  static void exec_index(Z* z, u8 op, u16& x) {
    inc_r(z);
    INDEX[op](z, x);
  }

  static void exec_ed(Z* z, u8 op) {
    inc_r(z);
    ED[op](z);
  }

  static void exec_index_cb(Z* z, u8 op, u16 ea) { INDEX_CB[op](z, ea); }

  // The prefixes as the unprefixed table reaches them, with what the slice
  // loop has to do after them. The record's instance goes through the
  // handler tables and looks at the step checks after every prefixed
  // instruction. The live registers run the CB, DDCB/FDCB and ED tables and
  // the index forms of DD/FD in place (the handlers would take their
  // address); only RETN and RETI can change what the step checks look at.
  // An opcode without an index form after DD or FD (a prefix that code
  // hardly ever wastes) runs on the record.
  Z80_INLINE void cb(Z* z, u8 op) {
    if constexpr (LIVE) {
      inc_r(z);
      run_cb_body(z, op);
    } else {
      exec_cb(z, op);
    }
  }
  Z80_INLINE void index_cb(Z* z, u8 op, u16 ea) {
    if constexpr (LIVE) run_index_cb_body(z, op, ea);
    else exec_index_cb(z, op, ea);
  }
  Z80_INLINE u8 index(Z* z, u8 op, u16& x) {
    if constexpr (LIVE) {
      inc_r(z);
      if (T_INDEX[op] == 4) [[unlikely]] {
        put_back(z);
        record_core::unindexed(z->rec, op);
        take_back(z);
        return AFTER_CHECKS;
      }
      run_index_body(z, op, x);
      return AFTER_NOTHING;
    } else {
      exec_index(z, op, x);
      return AFTER_CHECKS;
    }
  }
  Z80_INLINE u8 ed(Z* z, u8 op) {
    if constexpr (LIVE) {
      z->r = r_after(z->r, z->tstates.take_fetches());  // LD A,R reads it
      inc_r(z);
      run_ed_body(z, op);
      return (op & 0xC7) == 0x45 ? AFTER_CHECKS : AFTER_NOTHING;
    } else {
      exec_ed(z, op);
      return AFTER_CHECKS;
    }
  }

  Z80_INLINE void run_cb_body(Z* z, u8 op) {
    const int x = op & 7;
    const int y = (op >> 3) & 7;
    const bool is_bit = (op & 0xC0) == 0x40;
    if (x == 6) {
      const u16 a = get_hl(z);
      const u8 v = rd(z, a);
      if (is_bit) {
        bit_op(z, y, v, hi8(z->memptr));
        cost(z, 12);
      } else {
        wr(z, a, cb_modify(z, op, v));
        cost(z, 15);
      }
      return;
    }
    cost(z, 8);
    const u8 v = reg8(z, x);
    if (is_bit) bit_op(z, y, v, v);
    else set_reg8(z, x, cb_modify(z, op, v));
  }

  Z80_INLINE void run_index_cb_body(Z* z, u8 op, u16 ea) {
    z->memptr = ea;
    const u8 v = rd(z, ea);
    if ((op & 0xC0) == 0x40) {
      bit_op(z, (op >> 3) & 7, v, hi8(ea));
      cost(z, 20);
      return;
    }
    const u8 r = cb_modify(z, op, v);
    wr(z, ea, r);
    if ((op & 7) != 6) set_reg8(z, op & 7, r);
    cost(z, 23);
  }

  // An opcode without an index form after DD or FD: the prefix was a 4
  // T-state no-op and the opcode runs unprefixed (its fetch already counted
  // in R).
  Z80_INLINE void unindexed(Z* z, u8 op) {
    cost(z, 4);
    run_main(z, op);
  }

  Z80_INLINE void run_index_body(Z* z, u8 op, u16& x) {
    const u8 t = T_INDEX[op];
    if (t == 4) {
      if constexpr (!LIVE) unindexed(z, op);  // the live registers leave these to the record (see index)
      return;
    }
    cost(z, t);
    switch (op) {
      case 0x09: x = add16(z, x, get_bc(z)); break;
      case 0x19: x = add16(z, x, get_de(z)); break;
      case 0x29: x = add16(z, x, x); break;
      case 0x39: x = add16(z, x, z->sp); break;
      case 0x21: x = imm16(z); break;
      case 0x22: {
        const u16 nn = imm16(z);
        wr16(z, nn, x);
        z->memptr = static_cast<u16>(nn + 1);
        break;
      }
      case 0x2A: {
        const u16 nn = imm16(z);
        x = rd16(z, nn);
        z->memptr = static_cast<u16>(nn + 1);
        break;
      }
      case 0x23: x = static_cast<u16>(x + 1); break;
      case 0x2B: x = static_cast<u16>(x - 1); break;
      case 0x24: set_hi8(x, inc8(z, hi8(x))); break;
      case 0x25: set_hi8(x, dec8(z, hi8(x))); break;
      case 0x26: set_hi8(x, imm8(z)); break;
      case 0x2C: set_lo8(x, inc8(z, lo8(x))); break;
      case 0x2D: set_lo8(x, dec8(z, lo8(x))); break;
      case 0x2E: set_lo8(x, imm8(z)); break;
      case 0x34: {
        const u16 ea = index_addr(z, x);
        wr(z, ea, inc8(z, rd(z, ea)));
        break;
      }
      case 0x35: {
        const u16 ea = index_addr(z, x);
        wr(z, ea, dec8(z, rd(z, ea)));
        break;
      }
      case 0x36: {
        const u16 ea = index_addr(z, x);
        wr(z, ea, imm8(z));
        break;
      }
      case 0xCB: {
        const u16 ea = index_addr(z, x);
        index_cb(z, imm8(z), ea);
        break;
      }
      case 0xE1: x = pop16(z); break;
      case 0xE3: {
        const u16 v = rd16(z, z->sp);
        wr16(z, z->sp, x);
        x = v;
        z->memptr = v;
        break;
      }
      case 0xE5: push16(z, x); break;
      case 0xE9:
        z->pc = x;
        z->memptr = x;
        break;
      case 0xF9: z->sp = x; break;
      default: {
        const int dst = (op >> 3) & 7;
        const int src = op & 7;
        if (op < 0x80) {  // LD in 0x40-0x7F
          if (src == 6) {
            set_reg8(z, dst, rd(z, index_addr(z, x)));
          } else if (dst == 6) {
            const u16 ea = index_addr(z, x);
            wr(z, ea, reg8(z, src));
          } else {
            set_reg8x(z, dst, x, reg8x(z, src, x));
          }
        } else {  // ALU in 0x80-0xBF
          const u8 v = (src == 6) ? rd(z, index_addr(z, x)) : reg8x(z, src, x);
          alu(z, dst, v);
        }
        break;
      }
    }
  }

  Z80_INLINE void run_ed_body(Z* z, u8 op) {
    cost(z, T_ED[op]);
    if (op >= 0x40 && op < 0x80) {
      const int y = (op >> 3) & 7;
      switch (op & 7) {
        case 0: {  // IN r,(C); ED 70 sets the flags only
          if (op == 0x78) z->memptr = static_cast<u16>(get_bc(z) + 1);
          const u8 v = port_in(z, z->c);
          z->flags = static_cast<u8>((z->flags & (FC | FY | FX)) | (FT.szyxp[v] & (FS | FZ | FP)));
          if (y != 6) set_reg8(z, y, v);
          return;
        }
        case 1:  // OUT (C),r; ED 71 writes 0
          port_out(z, z->c, y == 6 ? 0 : reg8(z, y));
          if (op == 0x79) z->memptr = static_cast<u16>(get_bc(z) + 1);
          return;
        case 2: {  // SBC HL,rr / ADC HL,rr
          u16 rr;
          switch (y >> 1) {
            case 0: rr = get_bc(z); break;
            case 1: rr = get_de(z); break;
            case 2: rr = get_hl(z); break;
            default: rr = z->sp; break;
          }
          set_hl(z, (y & 1) ? adc16(z, get_hl(z), rr) : sbc16(z, get_hl(z), rr));
          return;
        }
        case 3: {  // LD (nn),rr / LD rr,(nn)
          const u16 nn = imm16(z);
          z->memptr = static_cast<u16>(nn + 1);
          if (y & 1) {
            const u16 v = rd16(z, nn);
            switch (y >> 1) {
              case 0: set_bc(z, v); break;
              case 1: set_de(z, v); break;
              case 2: set_hl(z, v); break;
              default: z->sp = v; break;
            }
          } else {
            u16 v;
            switch (y >> 1) {
              case 0: v = get_bc(z); break;
              case 1: v = get_de(z); break;
              case 2: v = get_hl(z); break;
              default: v = z->sp; break;
            }
            wr16(z, nn, v);
          }
          return;
        }
        case 4: {  // NEG and its duplicates
          u8 f;
          z->a = sub8(0, z->a, 0, f);
          z->flags = f;
          return;
        }
        case 5:  // RETN and its duplicates; ED 4D is RETI
          if (op != 0x4D) {
            z80_state* rec = record(z);
            rec->state = static_cast<u8>((rec->state & ~Z80_IFF1) | ((rec->state & Z80_IFF2) ? Z80_IFF1 : 0));
          }
          z->pc = pop16(z);
          z->memptr = z->pc;
          return;
        case 6:  // IM 0/1/2 and duplicates; ED 4E and 6E are undefined
          if (op == 0x4E || op == 0x6E) break;
          record(z)->im = static_cast<u8>((y & 3) == 2 ? 1 : (y & 3) == 3 ? 2 : 0);
          return;
        default:  // 7: LD I,A  LD R,A  LD A,I  LD A,R  RRD  RLD
          switch (op) {
            case 0x47: record(z)->i = z->a; return;
            case 0x4F:
              if constexpr (M::skips_delay_loops) ++slice.marks;
              z->r = z->a;
              return;
            case 0x57:
            case 0x5F: {
              if constexpr (M::skips_delay_loops) slice.marks += op == 0x5F;
              z->a = (op == 0x57) ? record(z)->i : z->r;
              z->flags = static_cast<u8>((z->flags & (FC | FY | FX)) | (FT.szyx[z->a] & (FS | FZ)) |
                                         ((record(z)->state & Z80_IFF2) ? FP : 0));
              return;
            }
            case 0x67:
            case 0x6F: {
              const u16 hl = get_hl(z);
              const u8 v = rd(z, hl);
              u8 nv;
              if (op == 0x67) {  // RRD
                nv = static_cast<u8>((z->a << 4) | (v >> 4));
                z->a = static_cast<u8>((z->a & 0xF0) | (v & 0x0F));
              } else {  // RLD
                nv = static_cast<u8>((v << 4) | (z->a & 0x0F));
                z->a = static_cast<u8>((z->a & 0xF0) | (v >> 4));
              }
              wr(z, hl, nv);
              z->memptr = static_cast<u16>(hl + 1);
              z->flags = static_cast<u8>(FT.szyxp[z->a] | (z->flags & FC));
              return;
            }
            default: break;  // ED 77, ED 7F
          }
          break;
      }
    } else {
      switch (op) {
        case 0xA0: block_ld(z, 1); return;
        case 0xA8: block_ld(z, -1); return;
        case 0xB0:
        case 0xB8:
          block_ld(z, op == 0xB0 ? 1 : -1);
          if (z->flags & FP) {
            block_repeat(z);
            z->memptr = static_cast<u16>(z->pc + 1);
          }
          return;
        case 0xA1: block_cp(z, 1); return;
        case 0xA9: block_cp(z, -1); return;
        case 0xB1:
        case 0xB9:
          block_cp(z, op == 0xB1 ? 1 : -1);
          if ((z->flags & (FP | FZ)) == FP) {
            block_repeat(z);
            z->memptr = static_cast<u16>(z->pc + 1);
          } else {
            z->memptr = static_cast<u16>(z->memptr + 1);
          }
          return;
        case 0xA2: block_in(z, 1); return;
        case 0xAA: block_in(z, -1); return;
        case 0xB2:
        case 0xBA:
          block_in(z, op == 0xB2 ? 1 : -1);
          if (z->b) block_repeat(z);
          return;
        case 0xA3: block_out(z, 1); return;
        case 0xAB: block_out(z, -1); return;
        case 0xB3:
        case 0xBB:
          block_out(z, op == 0xB3 ? 1 : -1);
          if (z->b) block_repeat(z);
          return;
        default: break;
      }
    }
    std::fprintf(stderr, "unknown ED opcode: %02X\n", op);
  }

};  // struct core

}  // namespace

// ---- Public entry points -------------------------------------------------------------

void z80_power_on(z80_state* z) {
  z->mem_read = nullptr;
  z->mem_write = nullptr;
  z->port_in = nullptr;
  z->port_out = nullptr;
  z->user = nullptr;
  z->tstates = 0;
  z->pc = 0x0000;
  z->sp = 0xFFFF;
  z->ix = 0;
  z->iy = 0;
  z->memptr = 0;
  z->a = 0xFF;
  z->b = z->c = z->d = z->e = z->h = z->l = 0;
  z->a_ = z->b_ = z->c_ = z->d_ = z->e_ = z->h_ = z->l_ = 0;
  z->f_ = 0;
  z->i = 0;
  z->r = 0;
  z->flags = 0xFF;
  z->ei_delay = 0;
  z->im = 0;
  z->int_data = 0;
  z->state &= static_cast<u8>(~(Z80_IFF1 | Z80_IFF2 | Z80_HALTED | Z80_INT_PENDING | Z80_NMI_PENDING));
}

void z80_step(z80_state* z) { core<callback_mem>::step(z); }

void z80_set_wait_shortcuts(int on) {
  wait_shortcuts = on != 0;
  wait_watch = wait_shortcuts ? 0x80 : 0;
}
int z80_wait_shortcuts() { return wait_shortcuts ? 1 : 0; }

namespace {
// The slice loop once a delay loop has run: a slice that starts inside the
// delay loop the last one ended in takes it up first.
__attribute__((noinline)) u32 run_after_delay(z80_state* z, u32 limit) {
  u32 now = z->tstates;
  if (wait_shortcuts && ((z->state & Z80_HALTED) | z->ei_delay | FT.events[z->state]) == 0)
    now = core<console_mem>::delay_resume(z, limit);
  return now < limit ? core<console_mem>::run(z, limit) : now;
}
}  // namespace

u32 z80_run_console(z80_state* z, u32 t, u32 end, u32* clock, u32 clock_div) {
  if (t >= end) return t;
  // t moves with the record's T-state counter: t = base + tstates.
  const u32 base = t - z->tstates;
  slice = {clock, clock_div, base, z->tstates, 0, 0};
  probe.valid = 0;
  const u32 limit = end - base;
  const u32 now = delay_seen.valid ? run_after_delay(z, limit) : core<console_mem>::run(z, limit);
  console_mem::stamp();  // the clock stays at the last instruction's start
  return base + now;
}

void z80_exec_main(z80_state* z, u8 opcode) { core<callback_mem>::exec_main(z, opcode); }
void z80_exec_cb(z80_state* z, u8 opcode) { core<callback_mem>::exec_cb(z, opcode); }
void z80_exec_ed(z80_state* z, u8 opcode) { core<callback_mem>::exec_ed(z, opcode); }
void z80_exec_index(z80_state* z, u8 opcode, u16& index) { core<callback_mem>::exec_index(z, opcode, index); }
void z80_exec_index_cb(z80_state* z, u8 opcode, u16 address) { core<callback_mem>::exec_index_cb(z, opcode, address); }

u8 z80_f_from_flags(u8 flags) { return FT.rev[flags]; }
u8 z80_flags_from_f(u8 f) { return FT.rev[f]; }
