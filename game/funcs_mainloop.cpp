// The game's main loop: one pass per frame of the game. It waits for the
// vertical-blank flag that the interrupt handler sets, counts the frame and
// calls the per-frame routines in their fixed order. It has no return of its
// own; it leaves natively only when a return further down unwinds through it.
#include "core/m68k_shape.h"
#include "game/funcs.h"

using namespace m68k_shape;

// $054EB4 (entered from the mode start-up, never returns on its own).
void func_054eb4() {
wait:
  w8(0xFF0032, bclr(r8(0xFF0032), 0)); insn(24);         // BCLR #0,$FF0032
  if (br(eq())) {                                        // BEQ.S $054EB4
    // Until the interrupt sets the flag, further turns only count: booked
    // at once up to the one that can end the slice.
    idle_byte_turns(0xFF0032, 0x01, 24 + 10, 2);
    goto wait;
  }
  w32(0xFF0034, add<L>(r32(0xFF0034), 1)); insn(28);     // ADDQ.L #1,$FF0034
  w8(0xFF0032, bchg(r8(0xFF0032), 4)); insn(24);         // BCHG #4,$FF0032
  JSR_STATIC(func_054134, 0x054ED2, 054ECC, 054134, 20); // JSR $054134
  A[0] = r32(0xFF2E24); insn(20);                        // MOVEA.L $FF2E24,A0
  JSR_COMPUTED(A[0], 0x054EDA, 054ED8, 16);              // JSR (A0)
  JSR_STATIC(func_000358, 0x054EE0, 054EDA, 000358, 20); // JSR $000358
  A[0] = r32(0xFF2E1C); insn(20);                        // MOVEA.L $FF2E1C,A0
  JSR_COMPUTED(A[0], 0x054EE8, 054EE6, 16);              // JSR (A0)
  A[0] = r32(0xFF2E20); insn(20);                        // MOVEA.L $FF2E20,A0
  JSR_COMPUTED(A[0], 0x054EF0, 054EEE, 16);              // JSR (A0)
  JSR_STATIC(func_04f91a, 0x054EF6, 054EF0, 04F91A, 20); // JSR $04F91A
  btst(r8(0xFF0032), 2); insn(20);                       // BTST #2,$FF0032
  if (br(ne())) goto bit2_set;                           // BNE.S $054F0A
  JSR_STATIC(func_050496, 0x054F06, 054F00, 050496, 20); // JSR $050496
  insn(10); goto round_robin;                            // BRA.W $054F10
bit2_set:
  JSR_STATIC(func_050240, 0x054F10, 054F0A, 050240, 20); // JSR $050240
round_robin:
  set16(D[0], nz<W>(r16(0xFF002A))); insn(16);           // MOVE.W $FF002A,D0
  set16(D[0], sub<W>(D[0], 4)); insn(4);                 // SUBQ.W #4,D0
  if (br(pl())) goto store;                              // BPL.S $054F1E
  set16(D[0], 0x0010); ccr(0); insn(8);                  // MOVE.W #$0010,D0
store:
  w16(0xFF002A, nz<W>(D[0])); insn(16);                  // MOVE.W D0,$FF002A
  A[0] = r32(0x054F50 + sx16(D[0])); insn(18);           // MOVEA.L $054F50(PC,D0.W),A0
  JSR_COMPUTED(A[0], 0x054F2A, 054F28, 16);              // JSR (A0)
  JSR_STATIC(func_053ff8, 0x054F30, 054F2A, 053FF8, 20); // JSR $053FF8
  JSR_STATIC(func_0543f4, 0x054F36, 054F30, 0543F4, 20); // JSR $0543F4
  D[0] = nz<L>(r32(0xFF0006)); insn(20);                 // MOVE.L $FF0006,D0
  if (br(eq())) goto close;                              // BEQ.S $054F42
  A[0] = D[0]; insn(4);                                  // MOVEA.L D0,A0
  JSR_COMPUTED(A[0], 0x054F42, 054F40, 16);              // JSR (A0)
close:
  // The loop's closing branch is counted as no instruction and charged
  // nothing.
  uncharged(); goto wait;                                // BRA.W $054EB4
}
