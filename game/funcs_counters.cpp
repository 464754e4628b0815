// Small routines that the game reaches only through pointers in its data: a
// countdown that sends a sound command when it runs out, a mode-flag clear,
// a counter of another record, a register save around a dropped argument,
// and a plain counter decrement.
#include "core/m68k_shape.h"
#include "game/funcs.h"

using namespace m68k_shape;

namespace {

// MOVEM.L D5-D7,-(SP): D7 at the highest address; the stack pointer is
// lowered after the writes and the charge.
inline void push_d5_d7() {
  w32(A[7] - 4, D[7]);
  w32(A[7] - 8, D[6]);
  w32(A[7] - 12, D[5]);
  insn(32);
  A[7] -= 12;
}

// MOVEM.L (SP)+,D5-D7: D5 from the lowest address; the stack pointer is
// raised after the reads and the charge.
inline void pop_d5_d7() {
  D[5] = r32(A[7]);
  D[6] = r32(A[7] + 4);
  D[7] = r32(A[7] + 8);
  insn(36);
  A[7] += 12;
}

}  // namespace

// $06864E: countdown of the sound cue; at zero sends command $12 with $49.
void func_06864e() {
  w16(0xFF3686, sub<W>(r16(0xFF3686), 1)); insn(20);     // SUBQ.W #1,$FF3686
  if (br(ne())) goto done;                               // BNE.S $068670
  push_l(nz<L>(A[3])); insn(12);                         // MOVE.L A3,-(SP)
  push_d5_d7();                                          // MOVEM.L D5-D7,-(SP)
  push_l(nz<L>(0x00000049)); insn(20);                   // MOVE.L #$00000049,-(SP)
  JSR_STATIC(func_001064, 0x068668, 068662, 001064, 20); // JSR $001064
  A[7] += 4; insn(8);                                    // ADDQ.L #4,SP
  pop_d5_d7();                                           // MOVEM.L (SP)+,D5-D7
  A[3] = pop_l(); insn(12);                              // MOVEA.L (SP)+,A3
done:
  rts();                                                 // RTS
}

// $069928: clears bit 1 of the mode flags' low byte.
void func_069928() {
  w8(0xFF2E37, bclr(r8(0xFF2E37), 1)); insn(24);         // BCLR #1,$FF2E37
  rts();                                                 // RTS
}

// $069E98: decrements the word +162 of the record whose address low word
// is at +118 of the record at A0 (the high word is whatever D7 held).
void func_069e98() {
  set16(D[0], nz<W>(D[7])); insn(4);                     // MOVE.W D7,D0
  set16(D[7], nz<W>(r16(A[0] + 118))); insn(12);         // MOVE.W 118(A0),D7
  A[1] = D[7]; insn(4);                                  // MOVEA.L D7,A1
  w16(A[1] + 162, sub<W>(r16(A[1] + 162), 1)); insn(16); // SUBQ.W #1,162(A1)
  set16(D[7], nz<W>(D[0])); insn(4);                     // MOVE.W D0,D7
  rts();                                                 // RTS
}

// $06A336: with the word +24 of A2's record zero, saves registers around a
// pushed long that is dropped again at once.
void func_06a336() {
  nz<W>(r16(A[2] + 24)); insn(12);                       // TST.W 24(A2)
  if (br(ne())) goto done;                               // BNE.S $06A350
  push_l(nz<L>(A[3])); insn(12);                         // MOVE.L A3,-(SP)
  push_d5_d7();                                          // MOVEM.L D5-D7,-(SP)
  push_l(nz<L>(0x00000041)); insn(20);                   // MOVE.L #$00000041,-(SP)
  A[7] += 4; insn(8);                                    // ADDQ.L #4,SP
  pop_d5_d7();                                           // MOVEM.L (SP)+,D5-D7
  A[3] = pop_l(); insn(12);                              // MOVEA.L (SP)+,A3
done:
  rts();                                                 // RTS
}

// $06A6C8: decrements the counter word $FF368C.
void func_06a6c8() {
  w16(0xFF368C, sub<W>(r16(0xFF368C), 1)); insn(20);     // SUBQ.W #1,$FF368C
  rts();                                                 // RTS
}
