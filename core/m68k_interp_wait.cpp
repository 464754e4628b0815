// The interpreter's wait loops: the turns of a read and a branch back that
// can change nothing but the counts, booked at once (see
// core/m68k_interp_wait.h).
#include "core/m68k_interp_wait.h"

#include <cstdlib>
#include <cstring>

#include "core/glue_bus.h"
#include "core/glue_sched.h"
#include "core/glue_state_internal.h"
#include "core/glue_state.h"
#include "core/m68k_interp_bus.h"
#include "core/m68k_interp_chain.h"
#include "core/m68k_interp_flags.h"
#include "core/m68k_regs.h"

namespace {

using namespace m68k_interp_detail;

u8 shortcut_at_start() {
  const char* v = std::getenv("GENESIS_INTERP_NO_WAIT_SHORTCUT");
  return v == nullptr || v[0] == '\0' || v[0] == '0' ? 1 : 0;
}

// The 24-bit address the read of c makes (m68k_wait_read_of gives its
// forms); the extension words of an address follow CMPI's immediate and
// BTST's bit number.
u32 read_address(const m68k_cache_entry* c) {
  const m68k_insn* in = &c->in;
  u32 i = 1;
  if (in->kind == M68K_CMPI) i = in->size == M68K_SZ_L ? 3 : 2;
  else if (in->kind == M68K_BTST && in->reg < 0) i = 2;
  u32 a;
  switch (in->ea >> 3) {
    case 2: a = m68k_regs.a[c->ea_r]; break;
    case 5: a = m68k_regs.a[c->ea_r] + sext16(in->words[i]); break;
    default: a = in->ea == 070 ? sext16(in->words[i]) : (u32{in->words[i]} << 16) | in->words[i + 1]; break;
  }
  return a & 0xFFFFFF;
}

// The flags the read of c leaves when it finds v (the size's bytes), as its
// handler sets them.
void read_flags(const m68k_cache_entry* c, u32 v) {
  const m68k_insn* in = &c->in;
  const i32 sz = in->size;
  if (in->kind == M68K_BTST) {
    // Z on SR settled: set when the bit is clear.
    const u32 bit = (in->reg < 0 ? in->imm : m68k_regs.d[c->reg_r]) & 7;
    settle_flags();
    m68k_regs.sr = static_cast<u16>((v >> bit) & 1 ? m68k_regs.sr & ~F_Z : m68k_regs.sr | F_Z);
  } else if (in->kind == M68K_TST) {
    flags_logic(v, sz);
  } else if (in->kind == M68K_CMPI) {
    flags_cmp(v, in->imm, sz);
  } else {
    flags_cmp(m68k_regs.d[c->reg_r] & size_mask(sz), v, sz);
  }
}

// A ring's worth of entries of the last wait's read, copied into the ring in
// at most two pieces (its end and its start).
bus_ring_entry pattern[BUS_RING_SIZE];

void fill_ring(u32 slot, u32 n, u32 a, u8 kind) {
  if (pattern[0].address != a || pattern[0].kind != kind) {
    const u64 entry = u64{a} | u64{kind} << 32;
    for (bus_ring_entry& p : pattern) std::memcpy(&p, &entry, sizeof entry);
  }
  std::memcpy(&bus_ring[slot], pattern, n * sizeof(bus_ring_entry));
}

// The bookkeeping of k >= 1 reads of a, the spin tracker's run there at
// spun reads before them: their count, the ring's last entries, the tracker.
template <u32 BYTES> void book_reads(u32 a, u32 k, u32 spun) {
  constexpr u8 kind = BYTES == 1 ? BUS_KIND_R8 : BYTES == 2 ? BUS_KIND_R16 : BUS_KIND_R32;
  const u64 end = bus_access_count + k;
  const u32 n = k < BUS_RING_SIZE ? k : BUS_RING_SIZE;
  const u32 slot = static_cast<u32>(end - n) & (BUS_RING_SIZE - 1);
  const u32 head = BUS_RING_SIZE - slot < n ? BUS_RING_SIZE - slot : n;
  fill_ring(slot, head, a, kind);
  fill_ring(0, n - head, a, kind);
  bus_access_count = end;
  if constexpr (BYTES == 1) glue_track(&glue_poll, 0, 0);
  else glue_track(&glue_spin, a, spun + k);
}

template <u32 BYTES> i64 turns(const m68k_cache_entry* b, const m68k_cache_entry* c, i64 meter) {
  // The meter after this branch: when that spends it, the chain ends here.
  const i64 after = meter - static_cast<i64>(b->cost);
  if (after < 0) return meter;
  const u32 a = read_address(c);
  const u8* p = m68k_quick::read_at<BYTES>(a);
  if (p == nullptr) return meter;
  // Every turn but the one that spends the meter (each instruction's cost
  // has one in its low word, which never borrows from the budget)...
  u32 k = static_cast<u32>((after >> 32) / (c->cycles + b->cycles));
  // ... whose read the spin tracker lets through (word and long reads of
  // one address count up to its limit)...
  u32 spun = 0;
  if constexpr (BYTES != 1) {
    spun = a == spin_addr ? spin_count : 0;
    if (static_cast<i32>(spun) < 0 || static_cast<i32>(spun) >= static_cast<i32>(SPIN_READ_LIMIT)) return meter;
    if (SPIN_READ_LIMIT - spun < k) k = SPIN_READ_LIMIT - spun;
  }
  // ... and short of the access the bus watchdog stops at.
  const u32 by_watchdog = glue_bus_watchdog_at - static_cast<u32>(bus_access_count) - 1;
  if (by_watchdog < k) k = by_watchdog;
  if (k == 0) return meter;
  // The read finds what it found: the branch must go back again.
  const m68k_lazy_flags before = m68k_lazy;
  const u16 sr = m68k_regs.sr;
  read_flags(c, m68k_quick::load<BYTES>(p));
  const u32 cond = (b->in.words[0] >> 8) & 15;
  if (!cond_now(cond)) {
    m68k_lazy = before;
    m68k_regs.sr = sr;
    return meter;
  }
  book_reads<BYTES>(a, k, spun);
  const i64 turn = static_cast<i64>(c->cost + b->cost);
  // The last turn's read is charged at the clock of its start.
  m68k_quick::charged(after - static_cast<i64>(k - 1) * turn);
  return meter - static_cast<i64>(k) * turn;
}

// The read of c done as its handler's quick body does it, at the meter as
// that handler holds it before its own cost; false, with nothing changed,
// when the quick body would leave it to the plain one.
template <u32 BYTES> bool quick_read(const m68k_cache_entry* c, i64 meter) {
  const u32 a = read_address(c);
  const u8* p = m68k_quick::read_at<BYTES>(a);
  if (p == nullptr || !m68k_quick::track_read<BYTES>(a)) return false;
  read_flags(c, m68k_quick::load<BYTES>(p));
  m68k_quick::read_books<BYTES>(a);
  m68k_quick::charged(meter);
  return true;
}

// The wait the game fiber is parked in: its read and its branch with their
// handlers as they were when it yielded in the branch.
struct parked_wait {
  m68k_cache_entry* c;
  m68k_cache_entry* b;
  m68k_thread c_run, b_run;
};
parked_wait parked = {nullptr, nullptr, nullptr, nullptr};
u8 park_on = 1;

// A slice of the parked wait booked in one step, as the fiber would run it
// from the PC register (the read, or the branch after it): entering the
// chain there (its rebase), every instruction up to the one that reaches the
// slice's cycles, the tick that finds the budget spent and the yield's own
// steps. 0, with nothing but the chain's counters changed, when the slice
// is not that.
template <u32 BYTES> u32 park_slice(const m68k_cache_entry* c, m68k_cache_entry* b, bool at_branch) {
  m68k_chain_state& ch = m68k_chain;
  const glue_deferred_state& d = glue_deferred;
  const i32 budget = static_cast<i32>(d.tick_at - cycle_accum);
  if (d.mode != GLUE_TICKS_DEFERRED || budget <= 0 || static_cast<i32>(d.slice_end - cycle_clock) != budget ||
      d.check_at != d.slice_end)
    return 0;
  const u32 n = static_cast<u32>(budget);
  const u32 turn = u32{c->cycles} + b->cycles;
  // The accumulator must not wrap before the tick (the last instruction
  // ends less than a turn past it).
  const u32 to_wrap = 0u - cycle_accum;
  if (to_wrap != 0 && to_wrap <= n + turn) return 0;
  ch.left = M68K_CHAIN_SPAN;
  ch.executing = at_branch ? b : const_cast<m68k_cache_entry*>(c);
  m68k_chain_rebase();
  const i64 meter = ch.meter;
  if (ch.quick_ram == 0xFFFFFFFFu || (meter >> 32) + 1 != budget) return 0;
  // The m instructions up to the one that reaches n cycles (s of them), the
  // first the branch or the read; r of them reads.
  const u32 first = at_branch ? b->cycles : c->cycles;
  const u32 pairs = (n - 1) / turn;
  const bool odd = pairs * turn + first >= n;
  const u32 m = 2 * pairs + (odd ? 1 : 2);
  const u32 s = odd ? pairs * turn + first : (pairs + 1) * turn;
  const u32 r = at_branch ? m / 2 : (m + 1) / 2;
  const bool last_read = odd != at_branch;
  const u32 cond = (b->in.words[0] >> 8) & 15;
  if (at_branch && !cond_now(cond)) return 0;
  u32 a = 0, spun = 0;
  if (r != 0) {
    a = read_address(c);
    const u8* p = m68k_quick::read_at<BYTES>(a);
    if (p == nullptr) return 0;
    if constexpr (BYTES != 1) {
      spun = a == spin_addr ? spin_count : 0;
      if (static_cast<i32>(spun) < 0 || spun + r > SPIN_READ_LIMIT) return 0;
    }
    const m68k_lazy_flags before = m68k_lazy;
    const u16 sr = m68k_regs.sr;
    read_flags(c, m68k_quick::load<BYTES>(p));
    if (!cond_now(cond)) {
      m68k_lazy = before;
      m68k_regs.sr = sr;
      return 0;
    }
    // The last read is charged at the clock of its start.
    const u32 j = last_read ? m : m - 1;  // its place
    const u32 q = (j - 1) / 2;
    const u32 cycles_before = q * turn + ((j - 1) & 1 ? first : 0);
    ch.charged = meter - static_cast<i64>((u64{cycles_before} << 32) + (j - 1));
    book_reads<BYTES>(a, r, spun);
  }
  ch.meter = meter - static_cast<i64>((u64{s} << 32) + m);
  m68k_chain_sync();
  m68k_regs.pc = static_cast<u32>(last_read ? b->in.pc : c->in.pc);
  // The tick: the flags settled, the charges deferred up to it made, the
  // budget spent; then the yield (whose stack check finds the fiber where it
  // was at the last one).
  settle_flags();
  last_charged_clock = cycle_clock;
  glue_internal.exempt_cycles = 0;
  slice_budget = static_cast<i32>(d.slice_end - cycle_clock);
  glue_deferred.mode = GLUE_EXACT;
  budget_yields += 1;
  glue_set_bus_watchdog_count(0);
  glue_internal.yield_reason = YIELD_BUDGET;
  return 1;
}

u32 parked_slice() {
  m68k_cache_entry* const c = parked.c;
  m68k_cache_entry* const b = parked.b;
  const u32 c_pc = static_cast<u32>(c->in.pc), b_pc = static_cast<u32>(b->in.pc);
  if ((m68k_wait_shortcut_on & park_on) == 0 || glue_internal.yield_reason != YIELD_BUDGET ||
      m68k_chain.mode != M68K_CHAIN_STEP || m68k_chain.suspended_count != 0)
    return 0;
  // Both still cached as they were, linked to each other.
  if (c->key != c_pc || b->key != b_pc || c->run != parked.c_run || b->run != parked.b_run || c->line != b ||
      b->jump != c || static_cast<u32>(b->in.target) != c_pc || c->wait_read == 0)
    return 0;
  const u32 pc = m68k_regs.pc;
  if (pc != c_pc && pc != b_pc) return 0;
  switch (c->in.size) {
    case M68K_SZ_NONE:
    case M68K_SZ_B: return park_slice<1>(c, b, pc == b_pc);
    case M68K_SZ_W: return park_slice<2>(c, b, pc == b_pc);
    default: return park_slice<4>(c, b, pc == b_pc);
  }
}

}  // namespace

u8 m68k_wait_shortcut_on = shortcut_at_start();

[[gnu::noinline]] i32 m68k_wait_branch(m68k_cache_entry* b, i64 meter) {
  m68k_cache_entry* const c = b->jump;
  const u32 to = static_cast<u32>(b->in.target);
  if (c->key == to && c->line == b) {
    switch (c->in.size) {
      case M68K_SZ_NONE:  // BTST of a byte
      case M68K_SZ_B: meter = turns<1>(b, c, meter); break;
      case M68K_SZ_W: meter = turns<2>(b, c, meter); break;
      default: meter = turns<4>(b, c, meter); break;
    }
    // When this branch or the read after it spends the meter, the game
    // fiber yields in it: then the scheduler may book the next slices of
    // the wait itself. Only in the run of steps at the top (m68k_interp_step_until,
    // whose chain has a count to spend; a single step has none), which goes
    // on stepping from the PC register once resumed.
    if (park_on != 0 && m68k_chain.mode == M68K_CHAIN_STEP && m68k_chain.suspended_count == 0 && m68k_chain.left > 0 &&
        meter < static_cast<i64>(b->cost + c->cost)) {
      parked = {c, b, c->run, b->run};
      i32 status = 1;
      bool done = true;
      sched_parked_slice = parked_slice;
      if (meter < static_cast<i64>(b->cost)) {
        status = chain_branch(b, c, to, meter);
      } else {
        // The read as its quick body does it, then its spent meter.
        m68k_regs.pc = to;
        const i64 after = meter - static_cast<i64>(b->cost);
        switch (c->in.size) {
          case M68K_SZ_NONE:
          case M68K_SZ_B: done = quick_read<1>(c, after); break;
          case M68K_SZ_W: done = quick_read<2>(c, after); break;
          default: done = quick_read<4>(c, after); break;
        }
        if (done) {
          m68k_regs.pc = c->next_pc;
          status = chain_budget_spent(c, after - static_cast<i64>(c->cost));
        }
      }
      sched_parked_slice = nullptr;
      if (done) return status;
    }
  }
  return chain_branch(b, c, to, meter);
}

void m68k_wait_forget_park() { sched_parked_slice = nullptr; }
void m68k_interp_set_parked_waits(int on) { park_on = on != 0 ? 1 : 0; }

void m68k_interp_set_wait_shortcut(int on) { m68k_wait_shortcut_on = on != 0 ? 1 : 0; }
int m68k_interp_wait_shortcut() { return m68k_wait_shortcut_on; }
