// The wait detector of the Z80's slice loop: the turns of waits in the RAM
// region at once, on the record, with everything left as stepping them would.
#include "machine/z80_wait.h"

#include <cstdlib>
#include <cstring>

#include "machine/z80_internal.h"
#include "machine/z80_ops.h"

namespace {

using namespace z80_detail;

// The shortcuts as GENESIS_Z80_NO_WAIT_SHORTCUT leaves them at start-up.
z80_wait_state initial_waits() {
  const char* v = std::getenv("GENESIS_Z80_NO_WAIT_SHORTCUT");
  z80_wait_state w{};
  w.shortcuts = v == nullptr || v[0] == '\0' || v[0] == '0';
  w.watch = w.shortcuts ? 0x80 : 0;
  return w;
}

}  // namespace

z80_wait_state z80_waits = initial_waits();

void z80_wait_set_shortcuts(int on) {
  z80_waits.shortcuts = on != 0;
  z80_waits.watch = z80_waits.shortcuts ? 0x80 : 0;
}
int z80_wait_shortcuts() { return z80_waits.shortcuts ? 1 : 0; }

// Any other wait that a branch has gone back to: when the Z80 comes back to
// the same place with every register (R aside) as it was the last time, with
// no break in between (z80_wait_break), and all within this slice (nothing
// else changes the region while the slice runs), each further turn repeats
// that one exactly, as long as the slice lasts: such a wait (a poll of a
// byte in RAM, say) runs every turn that ends before `limit` at once; the
// slice loop steps the rest. Otherwise this is where the next comparison
// starts from. A turn with a break (as the loops of a driver at work make,
// each time they go back) moves that place without taking the registers:
// they are taken at the first return after a turn without any, and compared
// at the next. Returns the T-state counter.
u32 z80_wait_repeat(z80_state* z, const z80_region* ram, u32 limit) {
  z80_wait_probe& probe = z80_waits.probe;
  if (z80_wait_moved(z->pc, ram)) return z->tstates;
  u8 regs[sizeof probe.regs];
  std::memcpy(regs, &z->pc, sizeof regs);
  regs[offsetof(z80_state, r) - offsetof(z80_state, pc)] = 0;
  if (probe.valid == 2 && std::memcmp(regs, probe.regs, sizeof regs) == 0) {
    const u32 turn = z->tstates - probe.t;
    const u32 turns = (limit - 1 - z->tstates) / turn;
    const u32 fetches = static_cast<u32>(z->r - probe.r) & 0x7F;
    z->tstates += turn * turns;
    z->r = r_after(z->r, fetches * turns);
    probe.valid = 0;
    return z->tstates;
  }
  probe.valid = 2;
  probe.t = z->tstates;
  probe.r = z->r;
  std::memcpy(probe.regs, regs, sizeof regs);
  return z->tstates;
}

namespace {

// A delay loop at pc:
//   DEC rr; LD A,hi; OR lo (or LD A,lo; OR hi); JR NZ or JP NZ back to the DEC
// on BC, DE or HL (TURN 26 with JR NZ, 24 with JP NZ), TURN T-states and
// four opcode fetches a turn. `pair` points at the pair's high register in
// the record (its low one follows); null when the bytes at pc are no such
// loop in the region (the branch itself is checked only with `branch`).
struct delay_match {
  u8* pair;
  bool hi_first;
};
template <u32 TURN> delay_match match_delay(z80_state* z, const z80_region* ram, u16 pc, bool branch) {
  static_assert(
      offsetof(z80_state, c) == offsetof(z80_state, b) + 1 && offsetof(z80_state, d) == offsetof(z80_state, b) + 2 &&
      offsetof(z80_state, h) == offsetof(z80_state, b) + 4 && offsetof(z80_state, l) == offsetof(z80_state, b) + 5);
  if (u32{pc} + (TURN == 26 ? 5 : 6) > ram->end) return {nullptr, false};
  const auto at = [&](u32 k) { return ram->base[(pc + k) & ram->mask]; };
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
// steps up to the one that reaches `limit`, leaving PC, *step_start and the
// registers where the steps would; returns the T-state counter.
template <u32 TURN>
u32 delay_turns(z80_state* z, u32 limit, delay_match m, u16 left, u32 t, u32 fetches, u32* step_start) {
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
    *step_start = t + ENDS[steps - 1];
    t += ENDS[steps];
    fetches += steps;
  }
  m.pair[0] = hi8(left);
  m.pair[1] = lo8(left);
  z->r = r_after(z->r, fetches);
  z->tstates = t;
  z80_waits.delay_seen = {pc, static_cast<u8>(TURN), 1};
  return t;
}

// delay_turns out of line, for a branch back that has just gone back to a
// delay loop: a branch back to anything else costs only the match.
template <u32 TURN>
__attribute__((noinline)) u32 delay_turns_apart(z80_state* z, u32 limit, delay_match m, u16 left, u32 t, u32 fetches,
                                                u32* step_start) {
  return delay_turns<TURN>(z, limit, m, left, t, fetches, step_start);
}

// The turns of a delay loop that a JR NZ (TURN 26) or a JP NZ (TURN 24)
// has just gone back to (see delay_turns); nothing when the bytes at PC
// are no delay loop. Returns the T-state counter.
template <u32 TURN> u32 delay_loop(z80_state* z, const z80_region* ram, u32 limit, u32* step_start) {
  const delay_match m = match_delay<TURN>(z, ram, z->pc, false);
  if (m.pair == nullptr) return z->tstates;
  return delay_turns_apart<TURN>(z, limit, m, pair(m.pair[0], m.pair[1]), z->tstates, 0, step_start);
}

// A slice that starts at PC inside the delay loop delay_loop last ran, at
// step s of a turn (0 at the DEC, 3 at the branch): the rest of that turn at
// once, on the registers as they are, then its further turns (delay_turns),
// leaving everything as stepping would. Only when the loop's bytes are still
// in place, the rest of the turn starts before `limit` and its branch goes
// back; otherwise nothing changes. Returns the T-state counter.
template <u32 TURN>
u32 delay_resume_at(z80_state* z, const z80_region* ram, u32 limit, u16 pc0, u32 s, u32* step_start) {
  const u32 now = z->tstates;
  const delay_match m = match_delay<TURN>(z, ram, pc0, true);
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
  *step_start = branch_at;
  const u32 t = branch_at + (TURN == 24 ? 10 : 12);
  if (t < limit) return delay_turns<TURN>(z, limit, m, left, t, 4 - s, step_start);
  m.pair[0] = hi8(left);
  m.pair[1] = lo8(left);
  z->r = r_after(z->r, 4 - s);
  z->tstates = t;
  return t;
}

}  // namespace

u32 z80_wait_delay_jr(z80_state* z, const z80_region* ram, u32 limit, u32* step_start) {
  return delay_loop<26>(z, ram, limit, step_start);
}
u32 z80_wait_delay_jp(z80_state* z, const z80_region* ram, u32 limit, u32* step_start) {
  return delay_loop<24>(z, ram, limit, step_start);
}

bool z80_wait_start(z80_state* z, const z80_region* ram, u32 limit, u32* step_start) {
  const u16 pc = z->pc;
  const u8 op = ram->base[pc & ram->mask];
  if (u32{pc} + 1 >= ram->end || ram->base[(pc + 1) & ram->mask] != 0xFE) return false;
  const u32 turn = op == 0x10 ? 13 : 12;
  const u32 turns = (limit - z->tstates + turn - 1) / turn;
  if (op == 0x10) {
    if (turns > ((z->b - 1u) & 0xFF)) return false;  // B 0 counts 256 turns
    z->b = static_cast<u8>(z->b - turns);
  }
  z->tstates += turn * turns;
  z->r = r_after(z->r, turns);
  z->memptr = pc;
  *step_start = z->tstates - turn;
  return true;
}

u32 z80_wait_resume(z80_state* z, const z80_region* ram, u32 limit, u32* step_start) {
  const z80_wait_delay_place seen = z80_waits.delay_seen;
  const u16 pc0 = seen.pc;
  const u32 s = static_cast<u16>(z->pc - pc0);
  if (s > 3) return z->tstates;
  return seen.turn == 24 ? delay_resume_at<24>(z, ram, limit, pc0, s, step_start)
                         : delay_resume_at<26>(z, ram, limit, pc0, s, step_start);
}
