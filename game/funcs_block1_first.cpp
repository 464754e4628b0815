// Translated functions at the start of the game's first code block: the map
// of video-memory units that objects take their tiles from, and the
// per-frame build of the sprite table from the object list.
//
// The sprite build is a circle of entries that hand control to each other by
// tail transfer: $04F91A (or $04F944) -> $04F95C -> $04F988 -> $04F95C ...
// -> $04F980, whose RTS returns to the caller of the first one. Each
// transfer returns to the dispatcher before the next entry runs, so a frame
// with many objects does not grow the native stack.
#include "core/m68k_shape.h"
#include "game/funcs.h"

using namespace m68k_shape;

// Unit map: $FF340A remembered free run (length, first unit), $FF340C the
// mark before unit 0, $FF340D + u one byte per unit, $FF348A the mark after
// unit 124. A run of n units carries +n (free) or -n (given out) in its
// first and last byte.

// $04F7EC: the whole map becomes one free run of 125 units, nothing
// remembered.
void func_04f7ec() {
  A[0] = 0x00FF340A; insn(12);                           // LEA $FF340A,A0
  D[0] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D0
  w32(A[0], nz<L>(D[0])); A[0] += 4; insn(12);           // MOVE.L D0,(A0)+
  D[0] = 0x7D; ccr(0); insn(4);                          // MOVEQ #$7D,D0
  A[0] -= 1; w8(A[0], nz<B>(D[0])); insn(8);             // MOVE.B D0,-(A0)
  w8(A[0] - 1 + sx16(D[0]), nz<B>(D[0])); insn(14);      // MOVE.B D0,-1(A0,D0.W)
  clr_mem<B>(0xFF348A); insn(20);                        // CLR.B $FF348A
  return rts();                                          // RTS
}

// $04F806: gives the record at A0 a run of D0.b units: the remembered run
// when it fits (exactly, or split with the rest remembered), otherwise the
// first free run long enough from unit 0. Stores the first tile in +$04 and
// the video-memory offset in +$0C, D0.w = the offset, N clear; without a
// run long enough +$04 = $FFFF and N set.
void func_04f806() {
  A[1] = 0x00FF340A; insn(12);                           // LEA $FF340A,A1
  cmp<B>(D[0], r8(A[1])); insn(8);                       // CMP.B (A1),D0
  if (br(eq())) goto exact;                              // BEQ.S exact
  if (br(lt())) goto split;                              // BLT.S split
  clr_mem<W>(A[1]); insn(12);                            // CLR.W (A1)
  D[1] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D1
  D[2] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D2
walk:
  set8(D[2], nz<B>(r8(A[1] + 3 + sx16(D[1])))); insn(14); // MOVE.B 3(A1,D1.W),D2
  if (br(eq())) goto fail;                               // BEQ.S fail
  if (br(pl())) goto free_run;                           // BPL.S free_run
  set8(D[2], neg<B>(D[2])); insn(4);                     // NEG.B D2
  set16(D[1], add<W>(D[1], D[2])); insn(4);              // ADD.W D2,D1
  insn(10); goto walk;                                   // BRA.S walk
free_run:
  cmp<B>(D[2], D[0]); insn(4);                           // CMP.B D0,D2
  if (br(ge())) goto take;                               // BGE.S take
  set16(D[1], add<W>(D[1], D[2])); insn(4);              // ADD.W D2,D1
  insn(10); goto walk;                                   // BRA.S walk
fail:
  w16(A[0] + 0x04, 0xFFFF); ccr(CCR_N); insn(16);        // MOVE.W #$FFFF,4(A0)
  return rts();                                          // RTS

take:  // D1.w = u, D2.w = b (free length), D0.b = n
  ext_w(D[0]); insn(4);                                  // EXT.W D0
  set16(D[0], neg<W>(D[0])); insn(4);                    // NEG.W D0
  w8(A[1] + 3 + sx16(D[1]), nz<B>(D[0])); insn(14);      // MOVE.B D0,3(A1,D1.W)
  set16(D[1], sub<W>(D[1], D[0])); insn(4);              // SUB.W D0,D1
  w8(A[1] + 2 + sx16(D[1]), nz<B>(D[0])); insn(14);      // MOVE.B D0,2(A1,D1.W)
  set16(D[2], add<W>(D[2], D[0])); insn(4);              // ADD.W D0,D2
  if (br(eq())) goto taken;                              // BEQ.S taken
  w8(A[1] + 3 + sx16(D[1]), nz<B>(D[2])); insn(14);      // MOVE.B D2,3(A1,D1.W)
  w8(A[1], nz<B>(D[2])); insn(8);                        // MOVE.B D2,(A1)
  w8(A[1] + 1, nz<B>(D[1])); insn(12);                   // MOVE.B D1,1(A1)
  set16(D[1], add<W>(D[1], D[2])); insn(4);              // ADD.W D2,D1
  w8(A[1] + 2 + sx16(D[1]), nz<B>(D[2])); insn(14);      // MOVE.B D2,2(A1,D1.W)
  set16(D[1], sub<W>(D[1], D[2])); insn(4);              // SUB.W D2,D1
taken:
  set16(D[0], add<W>(D[0], D[1])); insn(4);              // ADD.W D1,D0
  insn(10); goto place;                                  // BRA.S place

exact:  // the remembered run, whose last byte is found with D0.w whole
  D[1] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D1
  set8(D[1], nz<B>(r8(A[1] + 1))); insn(12);             // MOVE.B 1(A1),D1
  clr_mem<W>(A[1]); insn(12);                            // CLR.W (A1)
  set16(D[2], nz<W>(D[0])); insn(4);                     // MOVE.W D0,D2
  set8(D[0], neg<B>(D[0])); insn(4);                     // NEG.B D0
  w8(A[1] + 3 + sx16(D[1]), nz<B>(D[0])); insn(14);      // MOVE.B D0,3(A1,D1.W)
  set16(D[2], add<W>(D[2], D[1])); insn(4);              // ADD.W D1,D2
  w8(A[1] + 2 + sx16(D[2]), nz<B>(D[0])); insn(14);      // MOVE.B D0,2(A1,D2.W)
  set16(D[0], nz<W>(D[1])); insn(4);                     // MOVE.W D1,D0

place:  // D0.w = u
  set16(D[0], add<W>(D[0], D[0])); insn(4);              // ADD.W D0,D0
  set16(D[0], add<W>(D[0], D[0])); insn(4);              // ADD.W D0,D0
  w16(A[0] + 0x04, nz<W>(D[0])); insn(12);               // MOVE.W D0,4(A0)
  set16(D[0], lsl<W>(D[0], 5)); insn(16);                // LSL.W #5,D0
  w16(A[0] + 0x0C, nz<W>(D[0])); insn(12);               // MOVE.W D0,$C(A0)
  return rts();                                          // RTS

split:  // n < L: the front of the remembered run, the rest remembered
  D[1] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D1
  set8(D[1], nz<B>(r8(A[1] + 1))); insn(12);             // MOVE.B 1(A1),D1
  D[2] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D2
  set8(D[2], nz<B>(r8(A[1]))); insn(8);                  // MOVE.B (A1),D2
  ext_w(D[0]); insn(4);                                  // EXT.W D0
  set16(D[0], neg<W>(D[0])); insn(4);                    // NEG.W D0
  w8(A[1] + 3 + sx16(D[1]), nz<B>(D[0])); insn(14);      // MOVE.B D0,3(A1,D1.W)
  set16(D[1], sub<W>(D[1], D[0])); insn(4);              // SUB.W D0,D1
  w8(A[1] + 2 + sx16(D[1]), nz<B>(D[0])); insn(14);      // MOVE.B D0,2(A1,D1.W)
  set16(D[2], add<W>(D[2], D[0])); insn(4);              // ADD.W D0,D2
  w8(A[1] + 3 + sx16(D[1]), nz<B>(D[2])); insn(14);      // MOVE.B D2,3(A1,D1.W)
  set16(D[1], add<W>(D[1], D[2])); insn(4);              // ADD.W D2,D1
  w8(A[1] + 2 + sx16(D[1]), nz<B>(D[2])); insn(14);      // MOVE.B D2,2(A1,D1.W)
  set16(D[1], sub<W>(D[1], D[2])); insn(4);              // SUB.W D2,D1
  set16(D[0], add<W>(D[0], D[1])); insn(4);              // ADD.W D1,D0
  set16(D[0], add<W>(D[0], D[0])); insn(4);              // ADD.W D0,D0
  set16(D[0], add<W>(D[0], D[0])); insn(4);              // ADD.W D0,D0
  w16(A[0] + 0x04, nz<W>(D[0])); insn(12);               // MOVE.W D0,4(A0)
  set16(D[0], lsl<W>(D[0], 5)); insn(16);                // LSL.W #5,D0
  w16(A[0] + 0x0C, nz<W>(D[0])); insn(12);               // MOVE.W D0,$C(A0)
  A[0] = A[1]; insn(4);                                  // MOVEA.L A1,A0
  clr_mem<W>(A[0]); insn(12);                            // CLR.W (A0)
  w8(A[0], nz<B>(D[2])); A[0] += 1; insn(8);             // MOVE.B D2,(A0)+
  w8(A[0], nz<B>(D[1])); insn(8);                        // MOVE.B D1,(A0)
  return rts();                                          // RTS
}

// $04F8D8: takes back the run of the record at A0 (unless +$04 is
// negative), joins it with a free run on either side and remembers the
// joined run; +$04 becomes $FFFF.
void func_04f8d8() {
  A[1] = 0x00FF340A; insn(12);                           // LEA $FF340A,A1
  set16(D[2], nz<W>(r16(A[0] + 0x04))); insn(12);        // MOVE.W 4(A0),D2
  if (br(mi())) goto done;                               // BMI.S done
  D[0] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D0
  D[1] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D1
  set16(D[2], lsr<W>(D[2], 2)); insn(10);                // LSR.W #2,D2
  w16(A[0] + 0x04, 0xFFFF); ccr(CCR_N); insn(16);        // MOVE.W #$FFFF,4(A0)
  A[0] = A[1]; insn(4);                                  // MOVEA.L A1,A0
  set8(D[0], nz<B>(r8(A[0] + 3 + sx16(D[2])))); insn(14); // MOVE.B 3(A0,D2.W),D0
  set8(D[0], neg<B>(D[0])); insn(4);                     // NEG.B D0
  set8(D[1], nz<B>(r8(A[0] + 2 + sx16(D[2])))); insn(14); // MOVE.B 2(A0,D2.W),D1
  if (br(mi())) goto after_before;                       // BMI.S after_before
  set8(D[0], add<B>(D[0], D[1])); insn(4);               // ADD.B D1,D0
  set16(D[2], sub<W>(D[2], D[1])); insn(4);              // SUB.W D1,D2
after_before:
  A[1] += sx16(D[2]); insn(8);                           // ADDA.W D2,A1
  set8(D[1], nz<B>(r8(A[1] + 3 + sx16(D[0])))); insn(14); // MOVE.B 3(A1,D0.W),D1
  if (br(mi())) goto joined;                             // BMI.S joined
  set8(D[0], add<B>(D[0], D[1])); insn(4);               // ADD.B D1,D0
joined:
  w8(A[1] + 3, nz<B>(D[0])); insn(12);                   // MOVE.B D0,3(A1)
  w8(A[1] + 2 + sx16(D[0]), nz<B>(D[0])); insn(14);      // MOVE.B D0,2(A1,D0.W)
  w8(A[0], nz<B>(D[0])); A[0] += 1; insn(8);             // MOVE.B D0,(A0)+
  w8(A[0], nz<B>(D[2])); insn(8);                        // MOVE.B D2,(A0)
done:
  return rts();                                          // RTS
}

// Sprite table: 8-byte entries from $FF0320 (y word, size byte, link byte,
// attribute word, x word), at most 80; D6 counts the entries, A0 points at
// the next one to fill.

// $04F91A: runs the two list routines, then starts the build at the first
// free entry (byte $FF0310) over the object list at $FF2BBA.
void func_04f91a() {
  JSR_STATIC(func_0500da, 0x04F91E, 04F91A, 0500DA, 18); // BSR.W $0500DA
  JSR_STATIC(func_04ff4a, 0x04F922, 04F91E, 04FF4A, 18); // BSR.W $04FF4A
  D[0] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D0
  set8(D[0], nz<B>(r8(0xFF0310))); insn(16);             // MOVE.B $FF0310,D0
  set16(D[6], nz<W>(D[0])); insn(4);                     // MOVE.W D0,D6
  set16(D[0], lsl<W>(D[0], 3)); insn(12);                // LSL.W #3,D0
  A[0] = 0x00FF0320; insn(12);                           // LEA $FF0320,A0
  A[0] += sx16(D[0]); insn(8);                           // ADDA.W D0,A0
  w8(A[0] - 5, nz<B>(D[6])); insn(12);                   // MOVE.B D6,-5(A0)
  A[6] = 0x00FF2BBA; insn(12);                           // LEA $FF2BBA,A6
  nz<W>(r16(A[6])); insn(8);                             // TST.W (A6)
  if (br(eq())) return tail_call(0x04F980);              // BEQ.S $04F980
  return fall_into(0x04F944);
}

// $04F944: the width/height tables (A5), the tile base of sprites (D7) and
// the high word of record addresses (D0, from A6).
void func_04f944() {
  A[5] = 0x0004FA2A; insn(8);                            // LEA $04FA2A(PC),A5
  set16(D[7], nz<W>(0x048C)); insn(8);                   // MOVE.W #$048C,D7
  btst(r8(0xFF2E36), 5); insn(20);                       // BTST #5,$FF2E36
  if (br(eq())) goto base;                               // BEQ.S $04F95A
  set16(D[7], sub<W>(D[7], 0x80)); insn(8);              // SUBI.W #$80,D7
base:
  D[0] = nz<L>(A[6]); insn(4);                           // MOVE.L A6,D0
  return fall_into(0x04F95C);
}

// $04F95C: the next listed object that is drawn: frame data A2, tile base
// D5, attribute bits D2, y A3, x A4, pieces minus 1 in D4.
void func_04f95c() {
next:
  set16(D[0], nz<W>(r16(A[6]))); A[6] += 2; insn(8);     // MOVE.W (A6)+,D0
  if (br(eq())) return tail_call(0x04F980);              // BEQ.S $04F980
  A[1] = D[0]; insn(4);                                  // MOVEA.L D0,A1
  A[2] = r32(A[1]); A[1] += 4; insn(12);                 // MOVEA.L (A1)+,A2
  set16(D[5], nz<W>(r16(A[1]))); A[1] += 2; insn(8);     // MOVE.W (A1)+,D5
  set16(D[2], nz<W>(r16(A[1]))); A[1] += 2; insn(8);     // MOVE.W (A1)+,D2
  A[3] = sx16(r16(A[1])); A[1] += 2; insn(8);            // MOVEA.W (A1)+,A3
  A[4] = sx16(r16(A[1])); A[1] += 2; insn(8);            // MOVEA.W (A1)+,A4
  set16(D[4], nz<W>(D[2])); insn(4);                     // MOVE.W D2,D4
  set16(D[4], nz<W>(D[4] & 0x0700)); insn(8);            // ANDI.W #$0700,D4
  if (br(eq())) goto next;                               // BEQ.S $04F95C
  A[2] += 0x10; insn(12);                                // ADDA.W #$10,A2
  set16(D[4], nz<W>(r16(A[2]))); A[2] += 2; insn(8);     // MOVE.W (A2)+,D4
  set16(D[5], add<W>(D[5], D[7])); insn(4);              // ADD.W D7,D5
  return jmp(0x04F988, 10);                              // BRA.S $04F988
}

// $04F980: ends the link chain at the last entry written.
void func_04f980() {
  w8(A[0] - 5, 0); ccr(CCR_Z); insn(16);                 // MOVE.B #$00,-5(A0)
  return rts();                                          // RTS
}

// $04F988: one sprite entry per piece of the object's frame; pieces off the
// visible window (y $60-$17F, x $60-$1DF) are dropped.
void func_04f988() {
piece:
  set16(D[6], add<W>(D[6], 1)); insn(4);                 // ADDQ.W #1,D6
  cmp<W>(D[6], 0x50); insn(8);                           // CMPI.W #$50,D6
  if (br(gt())) return tail_call(0x04F980);              // BGT.S $04F980
  set8(D[0], nz<B>(r8(A[2]))); A[2] += 1; insn(8);       // MOVE.B (A2)+,D0
  ext_w(D[0]); insn(4);                                  // EXT.W D0
  btst(D[2], 12); insn(10);                              // BTST #12,D2
  if (br(eq())) goto y_plain;                            // BEQ.S y_plain
  set16(D[0], neg<W>(D[0])); insn(4);                    // NEG.W D0
  set8(D[1], nz<B>(r8(A[2]))); insn(8);                  // MOVE.B (A2),D1
  set16(D[1], nz<W>(D[1] & 0x0003)); insn(8);            // ANDI.W #3,D1
  set16(D[1], add<W>(D[1], D[1])); insn(4);              // ADD.W D1,D1
  set16(D[0], sub<W>(D[0], r16(A[5] + 0x0E + sx16(D[1])))); insn(14); // SUB.W $E(A5,D1.W),D0
y_plain:
  set16(D[0], add<W>(D[0], A[3])); insn(4);              // ADD.W A3,D0
  cmp<W>(D[0], 0x017F); insn(8);                         // CMPI.W #$17F,D0
  if (br(gt())) goto y_drop;                             // BGT.S y_drop
  cmp<W>(D[0], 0x0060); insn(8);                         // CMPI.W #$60,D0
  if (br(lt())) goto y_drop;                             // BLT.S y_drop
  w16(A[0], nz<W>(D[0])); A[0] += 2; insn(8);            // MOVE.W D0,(A0)+
  w8(A[0], nz<B>(r8(A[2]))); A[2] += 1; A[0] += 1; insn(12); // MOVE.B (A2)+,(A0)+
  w8(A[0], nz<B>(D[6])); A[0] += 1; insn(8);             // MOVE.B D6,(A0)+
  set16(D[0], nz<W>(D[2])); insn(4);                     // MOVE.W D2,D0
  set8(D[0], nz<B>(r8(A[2]))); A[2] += 1; insn(8);       // MOVE.B (A2)+,D0
  set16(D[0], add<W>(D[0], D[5])); insn(4);              // ADD.W D5,D0
  w16(A[0], nz<W>(D[0])); A[0] += 2; insn(8);            // MOVE.W D0,(A0)+
  set8(D[0], nz<B>(r8(A[2]))); A[2] += 1; insn(8);       // MOVE.B (A2)+,D0
  ext_w(D[0]); insn(4);                                  // EXT.W D0
  btst(D[2], 11); insn(10);                              // BTST #11,D2
  if (br(eq())) goto x_plain;                            // BEQ.S x_plain
  set16(D[0], neg<W>(D[0])); insn(4);                    // NEG.W D0
  set16(D[0], add<W>(D[0], A[4])); insn(4);              // ADD.W A4,D0
  set8(D[1], nz<B>(r8(A[2] - 3))); insn(12);             // MOVE.B -3(A2),D1
  set16(D[1], nz<W>(D[1] & 0x000C)); insn(8);            // ANDI.W #$C,D1
  set16(D[0], sub<W>(D[0], r16(A[5] + sx16(D[1])))); insn(14); // SUB.W 0(A5,D1.W),D0
  set16(D[0], add<W>(D[0], 1)); insn(4);                 // ADDQ.W #1,D0
  insn(10); goto x_check;                                // BRA.S x_check
x_plain:
  set16(D[0], add<W>(D[0], A[4])); insn(4);              // ADD.W A4,D0
x_check:
  cmp<W>(D[0], 0x01DF); insn(8);                         // CMPI.W #$1DF,D0
  if (br(gt())) goto x_drop;                             // BGT.S x_drop
  cmp<W>(D[0], 0x0060); insn(8);                         // CMPI.W #$60,D0
  if (br(lt())) goto x_drop;                             // BLT.S x_drop
  w16(A[0], nz<W>(D[0])); A[0] += 2; insn(8);            // MOVE.W D0,(A0)+
next_piece:
  if (dbf(D[4])) goto piece;                             // DBF D4,$04F988
  return jmp(0x04F95C, 10);                              // BRA.W $04F95C
x_drop:
  A[0] -= 6; insn(8);                                    // SUBQ.W #6,A0
  set16(D[6], sub<W>(D[6], 1)); insn(4);                 // SUBQ.W #1,D6
  insn(10); goto next_piece;                             // BRA.S next_piece
y_drop:
  A[2] += 3; insn(8);                                    // ADDQ.W #3,A2
  set16(D[6], sub<W>(D[6], 1)); insn(4);                 // SUBQ.W #1,D6
  insn(10); goto next_piece;                             // BRA.S next_piece
}
