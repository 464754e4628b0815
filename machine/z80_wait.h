// The wait detector of the Z80's slice loop: waits in the RAM region whose
// turns can run at once, because nothing but their count or the slice's end
// can end them, with the state after every slice what stepping them would
// leave:
//   DJNZ $, JR $, JP $                  a branch to itself
//   DEC rr; LD A,r; OR r; JR NZ / JP NZ  a counted delay loop back to the DEC
//   any other branch back               a turn that repeats the last one
//                                       exactly (a poll of a byte in RAM)
// The slice loop (machine/z80_slice.cpp) reports the branches that went back
// and hands the Z80 over; the Z80 core and the slice loop report what breaks
// a wait through one call, z80_wait_break: an access through the callbacks
// (ports, the bank, the sound chips), a write to the region, a read or write
// of R (LD A,R, LD R,A). Nothing else changes the region while a slice runs.
//
// The shortcuts are on unless GENESIS_Z80_NO_WAIT_SHORTCUT is on at start-up
// (set, not empty and not beginning with '0'), so that what they save can be
// measured; the state after every slice is the same either way.
#pragma once

#include <cstddef>

#include "base/types.h"
#include "machine/z80.h"
#include "machine/z80_internal.h"

// Where the last branch back found the Z80 (valid 1): the place and the
// count of breaks then; then also (valid 2) the T-state counter, R and the
// registers from PC to the state byte with R cleared, to compare the next
// turn with. Forgotten at the start of every slice.
struct z80_wait_probe {
  u8 valid;
  u16 pc;
  u32 t;
  u8 r;
  u32 marks;
  u8 regs[offsetof(z80_state, state) + 1 - offsetof(z80_state, pc)];
};

// The delay loop the detector last ran (its DEC's address and its turn's
// T-states): a slice that ended inside one of its turns starts the next
// inside it. Only a hint: z80_wait_resume takes it up only when the loop's
// bytes are still there.
struct z80_wait_delay_place {
  u16 pc;
  u8 turn;
  u8 valid;
};

struct z80_wait_state {
  // What the slice has done that breaks a wait (z80_wait_break). It only
  // grows, so one count taken twice tells whether any came between.
  u32 marks;
  bool shortcuts;
  u8 watch;  // 0x80 while the shortcuts are on, else 0 (the bodies' `watch`)
  z80_wait_probe probe;
  z80_wait_delay_place delay_seen;
};
extern z80_wait_state z80_waits;

// The one call through which an instruction or an access breaks a wait.
__attribute__((always_inline)) inline void z80_wait_break() { ++z80_waits.marks; }

// A new slice: no probe, no breaks.
inline void z80_wait_slice_begin() {
  z80_waits.marks = 0;
  z80_waits.probe.valid = 0;
}

// Whether a branch back to pc leaves nothing to compare, as outside the
// region or after a turn that moved the place (another place, or a break
// since the last), noting the place then. The slice loop asks this before
// it hands its live registers over for z80_wait_after_branch, which the
// loops of a driver at work would make it do on every turn.
__attribute__((always_inline)) inline bool z80_wait_moved(u64 pc, const z80_region* ram) {
  z80_wait_probe& probe = z80_waits.probe;
  if (pc >= ram->end) {
    probe.valid = 0;
    return true;
  }
  if (probe.valid != 0 && probe.pc == pc && probe.marks == z80_waits.marks) return false;
  probe.valid = 1;
  probe.pc = static_cast<u16>(pc);
  probe.marks = z80_waits.marks;
  return true;
}

// The waits a branch back can have gone back to, each on the record as the
// step left it, from PC: the turns that go back again and end before
// `limit` run at once; the slice loop steps the rest. Each returns the
// T-state counter, and leaves everything as it was when PC holds no such
// wait.
//
// A branch to itself (the bodies' AFTER_WAIT): it makes no access through
// the callbacks, so nothing but its count (or the slice's end) ends it:
//   DJNZ $       13 T-states a turn while B counts down
//   JR $, JP $   12 and 10 T-states a turn, until the slice ends
inline u32 z80_wait_self(z80_state* z, const z80_region* ram, u32 limit) {
  const u16 pc = z->pc;
  if (u32{pc} + 3 > ram->end) return z->tstates;
  const u8 op = ram->base[pc & ram->mask];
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
  z->r = z80_detail::r_after(z->r, turns);
  return z->tstates;
}
// A delay loop (DEC rr; LD A,r; OR r; JR NZ or JP NZ back to the DEC: the
// bodies' AFTER_LOOP and AFTER_JP_LOOP), which only its count ends: when
// its count ends inside the turn that reaches `limit`, that turn's steps up
// to the one that does, with *step_start at that step's start.
u32 z80_wait_delay_jr(z80_state* z80, const z80_region* ram, u32 limit, u32* step_start);
u32 z80_wait_delay_jp(z80_state* z80, const z80_region* ram, u32 limit, u32* step_start);
// Any other branch back (AFTER_BACK): a turn that repeats the last one
// exactly, with no break between (a poll of a byte in RAM).
u32 z80_wait_repeat(z80_state* z80, const z80_region* ram, u32 limit);

// After a branch back that the bodies reported with `after`
// (machine/z80_internal.h), the wait it went back to.
inline u32 z80_wait_after_branch(z80_state* z80, const z80_region* ram, u32 limit, u8 after, u32* step_start) {
  switch (after) {
    case z80_detail::AFTER_LOOP: return z80_wait_delay_jr(z80, ram, limit, step_start);
    case z80_detail::AFTER_JP_LOOP: return z80_wait_delay_jp(z80, ram, limit, step_start);
    case z80_detail::AFTER_WAIT: return z80_wait_self(z80, ram, limit);
    default: return z80_wait_repeat(z80, ram, limit);
  }
}

// A slice that starts on DJNZ $ or JR $ in the region, with nothing for the
// step checks to do: when every turn up to `limit` goes back (for DJNZ,
// while B is above their count), they all run at once and *step_start is
// the last one's start. Returns whether they did, which ends the slice.
bool z80_wait_start(z80_state* z80, const z80_region* ram, u32 limit, u32* step_start);

// A slice that starts inside the delay loop a slice last ran, with nothing
// for the step checks to do: the rest of that turn at once, then its further
// turns, leaving everything as stepping would; nothing when the loop's
// bytes are not there any more or its branch does not go back. Returns the
// T-state counter.
u32 z80_wait_resume(z80_state* z80, const z80_region* ram, u32 limit, u32* step_start);

void z80_wait_set_shortcuts(int on);
int z80_wait_shortcuts();
