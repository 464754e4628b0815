// The interpreter's wait loops: the turns of a read and a branch back that
// can change nothing but the counts, booked at once (see
// core/m68k_interp_wait.h).
#include "core/m68k_interp_wait.h"

#include <cstdlib>
#include <cstring>

#include "core/glue_bus.h"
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
  // The turns' reads: their count, the ring's last entries, the tracker.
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
  const i64 turn = static_cast<i64>(c->cost + b->cost);
  // The last turn's read is charged at the clock of its start.
  m68k_quick::charged(after - static_cast<i64>(k - 1) * turn);
  return meter - static_cast<i64>(k) * turn;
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
  }
  return chain_branch(b, c, to, meter);
}

void m68k_interp_set_wait_shortcut(int on) { m68k_wait_shortcut_on = on != 0 ? 1 : 0; }
int m68k_interp_wait_shortcut() { return m68k_wait_shortcut_on; }
