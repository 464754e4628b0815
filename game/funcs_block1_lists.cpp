// Translated functions of the game's first code block: the object list
// rebuild by display class ($050240), and the hit-box update and overlap
// test run on alternate frames ($0503F6, $050496).
#include "core/m68k_shape.h"
#include "game/funcs.h"

#include <utility>

using namespace m68k_shape;

// $050240: rebuilds the object list at $FF2BBA when bit 5 of $FF0032 asks
// for it: grouped by display class, attached objects behind their parents.
// D1-D4 count the class lists that A1-A4 fill, A5 gathers the attached
// objects, D7 counts the in-use records down and A6 walks the lists that
// are searched and merged.
void func_050240() {
  w8(0xFF0032, bclr(r8(0xFF0032), 5)); insn(24);         // BCLR #5,$FF0032
  if (br(ne())) goto rebuild;                            // BNE.S rebuild
  return rts();                                          // RTS
rebuild:
  A[1] = 0xFF2BBA; insn(12);                             // LEA $FF2BBA,A1
  A[2] = 0xFF2C9A; insn(12);                             // LEA $FF2C9A,A2
  A[3] = 0xFF2D0A; insn(12);                             // LEA $FF2D0A,A3
  A[4] = 0xFF2D7A; insn(12);                             // LEA $FF2D7A,A4
  A[5] = 0xFF2C2A; insn(12);                             // LEA $FF2C2A,A5
  D[1] = nz<L>(0); insn(4);                              // MOVEQ #0,D1
  D[2] = nz<L>(0); insn(4);                              // MOVEQ #0,D2
  D[3] = nz<L>(0); insn(4);                              // MOVEQ #0,D3
  D[4] = nz<L>(0); insn(4);                              // MOVEQ #0,D4
  set16(D[7], nz<W>(r16(0xFF0640))); insn(16);           // MOVE.W $FF0640,D7
  if (br(eq())) goto scanned;                            // BEQ.S scanned
  A[0] = 0xFF0642; insn(12);                             // LEA $FF0642,A0
scan:
  nz<L>(r32(A[0])); insn(12);                            // TST.L (A0)
  if (br(eq())) goto step;                               // BEQ.S step
  btst(r8(A[0] + 0x0F), 5); insn(16);                    // BTST #5,$F(A0)
  if (br(eq())) goto by_class;                           // BEQ.S by_class
  w16(A[5], nz<W>(A[0])); A[5] += 2; insn(8);            // MOVE.W A0,(A5)+
  if (br(true)) goto counted;                            // BRA.S counted
by_class:
  set16(D[0], nz<W>(r16(A[0] + 0x9E))); insn(12);        // MOVE.W $9E(A0),D0
  if (br(eq())) goto class0;                             // BEQ.S class0
  cmp<W>(D[0], 2); insn(8);                              // CMPI.W #2,D0
  if (br(eq())) goto class2;                             // BEQ.S class2
  if (br(lt())) goto class_low;                          // BLT.S class_low
  w16(A[1], nz<W>(A[0])); A[1] += 2; insn(8);            // MOVE.W A0,(A1)+
  set16(D[1], add<W>(D[1], 1)); insn(4);                 // ADDQ.W #1,D1
  if (br(true)) goto counted;                            // BRA.S counted
class2:
  w16(A[2], nz<W>(A[0])); A[2] += 2; insn(8);            // MOVE.W A0,(A2)+
  set16(D[2], add<W>(D[2], 1)); insn(4);                 // ADDQ.W #1,D2
  if (br(true)) goto counted;                            // BRA.S counted
class_low:
  w16(A[3], nz<W>(A[0])); A[3] += 2; insn(8);            // MOVE.W A0,(A3)+
  set16(D[3], add<W>(D[3], 1)); insn(4);                 // ADDQ.W #1,D3
  if (br(true)) goto counted;                            // BRA.S counted
class0:
  w16(A[4], nz<W>(A[0])); A[4] += 2; insn(8);            // MOVE.W A0,(A4)+
  set16(D[4], add<W>(D[4], 1)); insn(4);                 // ADDQ.W #1,D4
counted:
  set16(D[7], sub<W>(D[7], 1)); insn(4);                 // SUBQ.W #1,D7
  if (br(eq())) goto scanned;                            // BEQ.S scanned
step:
  A[0] += 0xAE; insn(8);                                 // LEA $AE(A0),A0
  if (br(true)) goto scan;                               // BRA.S scan
scanned:
  clr_mem<W>(A[5]); insn(12);                            // CLR.W (A5)
  A[5] = 0xFF2C2A; insn(12);                             // LEA $FF2C2A,A5
  D[5] = nz<L>(0x00FF0000); insn(12);                    // MOVE.L #$00FF0000,D5
attached:
  set16(D[5], nz<W>(r16(A[5]))); A[5] += 2; insn(8);     // MOVE.W (A5)+,D5
  if (br(eq())) goto merge;                              // BEQ.W merge
  A[0] = D[5]; insn(4);                                  // MOVEA.L D5,A0
  set16(D[0], nz<W>(r16(A[0] + 0x9E))); insn(12);        // MOVE.W $9E(A0),D0
  if (br(eq())) goto into0;                              // BEQ.W into0
  cmp<W>(D[0], 2); insn(8);                              // CMPI.W #2,D0
  if (br(eq())) goto into2;                              // BEQ.S into2
  if (br(lt())) goto into_low;                           // BLT.S into_low
  nz<W>(D[1]); insn(4);                                  // TST.W D1
  if (br(eq())) goto append_1;                           // BEQ.S append_1
  set16(D[6], nz<W>(r16(A[0] + 0x76))); insn(12);        // MOVE.W $76(A0),D6
  if (br(eq())) goto append_1;                           // BEQ.S append_1
  A[6] = A[1]; insn(4);                                  // MOVEA.L A1,A6
  set16(D[7], nz<W>(D[1])); insn(4);                     // MOVE.W D1,D7
  set16(D[7], sub<W>(D[7], 1)); insn(4);                 // SUBQ.W #1,D7
search_1:
  A[6] -= 2; set16(D[0], nz<W>(r16(A[6]))); insn(10);    // MOVE.W -(A6),D0
  cmp<W>(D[0], D[6]); insn(4);                           // CMP.W D6,D0
  if (br(eq())) goto behind_1;                           // BEQ.S behind_1
  w16(A[6] + 2, nz<W>(D[0])); insn(12);                  // MOVE.W D0,2(A6)
  if (dbf(D[7])) goto search_1;                          // DBF D7,search_1
  w16(A[6], nz<W>(D[5])); insn(8);                       // MOVE.W D5,(A6)
  if (br(true)) goto grow_1;                             // BRA.S grow_1
behind_1:
  w16(A[6] + 2, nz<W>(D[5])); insn(12);                  // MOVE.W D5,2(A6)
grow_1:
  A[1] += 2; insn(8);                                    // ADDQ.L #2,A1
  set16(D[1], add<W>(D[1], 1)); insn(4);                 // ADDQ.W #1,D1
  if (br(true)) goto attached;                           // BRA.S attached
append_1:
  w16(A[1], nz<W>(D[5])); A[1] += 2; insn(8);            // MOVE.W D5,(A1)+
  set16(D[1], add<W>(D[1], 1)); insn(4);                 // ADDQ.W #1,D1
  if (br(true)) goto attached;                           // BRA.S attached
into2:
  nz<W>(D[2]); insn(4);                                  // TST.W D2
  if (br(eq())) goto append_2;                           // BEQ.S append_2
  set16(D[6], nz<W>(r16(A[0] + 0x76))); insn(12);        // MOVE.W $76(A0),D6
  if (br(eq())) goto append_2;                           // BEQ.S append_2
  A[6] = A[2]; insn(4);                                  // MOVEA.L A2,A6
  set16(D[7], nz<W>(D[2])); insn(4);                     // MOVE.W D2,D7
  set16(D[7], sub<W>(D[7], 1)); insn(4);                 // SUBQ.W #1,D7
search_2:
  A[6] -= 2; set16(D[0], nz<W>(r16(A[6]))); insn(10);    // MOVE.W -(A6),D0
  cmp<W>(D[0], D[6]); insn(4);                           // CMP.W D6,D0
  if (br(eq())) goto behind_2;                           // BEQ.S behind_2
  w16(A[6] + 2, nz<W>(D[0])); insn(12);                  // MOVE.W D0,2(A6)
  if (dbf(D[7])) goto search_2;                          // DBF D7,search_2
  w16(A[6], nz<W>(D[5])); insn(8);                       // MOVE.W D5,(A6)
  if (br(true)) goto grow_2;                             // BRA.S grow_2
behind_2:
  w16(A[6] + 2, nz<W>(D[5])); insn(12);                  // MOVE.W D5,2(A6)
grow_2:
  A[2] += 2; insn(8);                                    // ADDQ.L #2,A2
  set16(D[2], add<W>(D[2], 1)); insn(4);                 // ADDQ.W #1,D2
  if (br(true)) goto attached;                           // BRA.S attached
append_2:
  w16(A[2], nz<W>(D[5])); A[2] += 2; insn(8);            // MOVE.W D5,(A2)+
  set16(D[2], add<W>(D[2], 1)); insn(4);                 // ADDQ.W #1,D2
  if (br(true)) goto attached;                           // BRA.S attached
into_low:
  nz<W>(D[3]); insn(4);                                  // TST.W D3
  if (br(eq())) goto append_3;                           // BEQ.S append_3
  set16(D[6], nz<W>(r16(A[0] + 0x76))); insn(12);        // MOVE.W $76(A0),D6
  if (br(eq())) goto append_3;                           // BEQ.S append_3
  A[6] = A[3]; insn(4);                                  // MOVEA.L A3,A6
  set16(D[7], nz<W>(D[3])); insn(4);                     // MOVE.W D3,D7
  set16(D[7], sub<W>(D[7], 1)); insn(4);                 // SUBQ.W #1,D7
search_3:
  A[6] -= 2; set16(D[0], nz<W>(r16(A[6]))); insn(10);    // MOVE.W -(A6),D0
  cmp<W>(D[0], D[6]); insn(4);                           // CMP.W D6,D0
  if (br(eq())) goto behind_3;                           // BEQ.S behind_3
  w16(A[6] + 2, nz<W>(D[0])); insn(12);                  // MOVE.W D0,2(A6)
  if (dbf(D[7])) goto search_3;                          // DBF D7,search_3
  w16(A[6], nz<W>(D[5])); insn(8);                       // MOVE.W D5,(A6)
  if (br(true)) goto grow_3;                             // BRA.S grow_3
behind_3:
  w16(A[6] + 2, nz<W>(D[5])); insn(12);                  // MOVE.W D5,2(A6)
grow_3:
  A[3] += 2; insn(8);                                    // ADDQ.L #2,A3
  set16(D[3], add<W>(D[3], 1)); insn(4);                 // ADDQ.W #1,D3
  if (br(true)) goto attached;                           // BRA.W attached
append_3:
  w16(A[3], nz<W>(D[5])); A[3] += 2; insn(8);            // MOVE.W D5,(A3)+
  set16(D[3], add<W>(D[3], 1)); insn(4);                 // ADDQ.W #1,D3
  if (br(true)) goto attached;                           // BRA.W attached
into0:
  nz<W>(D[4]); insn(4);                                  // TST.W D4
  if (br(eq())) goto append_4;                           // BEQ.S append_4
  set16(D[6], nz<W>(r16(A[0] + 0x76))); insn(12);        // MOVE.W $76(A0),D6
  if (br(eq())) goto append_4;                           // BEQ.S append_4
  A[6] = A[4]; insn(4);                                  // MOVEA.L A4,A6
  set16(D[7], nz<W>(D[4])); insn(4);                     // MOVE.W D4,D7
  set16(D[7], sub<W>(D[7], 1)); insn(4);                 // SUBQ.W #1,D7
search_4:
  A[6] -= 2; set16(D[0], nz<W>(r16(A[6]))); insn(10);    // MOVE.W -(A6),D0
  cmp<W>(D[0], D[6]); insn(4);                           // CMP.W D6,D0
  if (br(eq())) goto behind_4;                           // BEQ.S behind_4
  w16(A[6] + 2, nz<W>(D[0])); insn(12);                  // MOVE.W D0,2(A6)
  if (dbf(D[7])) goto search_4;                          // DBF D7,search_4
  w16(A[6], nz<W>(D[5])); insn(8);                       // MOVE.W D5,(A6)
  if (br(true)) goto grow_4;                             // BRA.S grow_4
behind_4:
  w16(A[6] + 2, nz<W>(D[5])); insn(12);                  // MOVE.W D5,2(A6)
grow_4:
  A[4] += 2; insn(8);                                    // ADDQ.L #2,A4
  set16(D[4], add<W>(D[4], 1)); insn(4);                 // ADDQ.W #1,D4
  if (br(true)) goto attached;                           // BRA.W attached
append_4:
  w16(A[4], nz<W>(D[5])); A[4] += 2; insn(8);            // MOVE.W D5,(A4)+
  set16(D[4], add<W>(D[4], 1)); insn(4);                 // ADDQ.W #1,D4
  if (br(true)) goto attached;                           // BRA.W attached
merge:
  A[6] = 0xFF2C9A; insn(12);                             // LEA $FF2C9A,A6
  if (br(true)) goto test_2;                             // BRA.S test_2
copy_2:
  w16(A[1], nz<W>(r16(A[6]))); A[6] += 2; A[1] += 2; insn(12); // MOVE.W (A6)+,(A1)+
test_2:
  if (dbf(D[2])) goto copy_2;                            // DBF D2,copy_2
  A[6] = 0xFF2D0A; insn(12);                             // LEA $FF2D0A,A6
  if (br(true)) goto test_3;                             // BRA.S test_3
copy_3:
  w16(A[1], nz<W>(r16(A[6]))); A[6] += 2; A[1] += 2; insn(12); // MOVE.W (A6)+,(A1)+
test_3:
  if (dbf(D[3])) goto copy_3;                            // DBF D3,copy_3
  A[6] = 0xFF2D7A; insn(12);                             // LEA $FF2D7A,A6
  if (br(true)) goto test_4;                             // BRA.S test_4
copy_4:
  w16(A[1], nz<W>(r16(A[6]))); A[6] += 2; A[1] += 2; insn(12); // MOVE.W (A6)+,(A1)+
test_4:
  if (dbf(D[4])) goto copy_4;                            // DBF D4,copy_4
  clr_mem<W>(A[1]); insn(12);                            // CLR.W (A1)
  return rts();                                          // RTS
}

// $0503F6: moves the valid hit boxes of the listed objects with them and
// builds the box-A list at $FF2D7A and the box-B list at $FF2D0A.
void func_0503f6() {
  A[0] = 0xFF2BBA; insn(12);                             // LEA $FF2BBA,A0
  A[5] = 0xFF2D7A; insn(12);                             // LEA $FF2D7A,A5
  A[6] = 0xFF2D0A; insn(12);                             // LEA $FF2D0A,A6
  A[3] = A[5]; insn(4);                                  // MOVEA.L A5,A3
  A[4] = A[6]; insn(4);                                  // MOVEA.L A6,A4
  D[0] = nz<L>(0x00FF0000); insn(12);                    // MOVE.L #$00FF0000,D0
next:
  set16(D[0], nz<W>(r16(A[0]))); A[0] += 2; insn(8);     // MOVE.W (A0)+,D0
  if (br(eq())) goto end;                                // BEQ.S end
  A[1] = D[0]; insn(4);                                  // MOVEA.L D0,A1
  set8(D[1], nz<B>(r8(A[1] + 0x0E))); insn(12);          // MOVE.B $E(A1),D1
  set8(D[1], nz<B>(D[1] & 0x41)); insn(8);               // ANDI.B #$41,D1
  if (br(eq())) goto next;                               // BEQ.S next
  set16(D[2], nz<W>(r16(A[1] + 0x32))); insn(12);        // MOVE.W $32(A1),D2
  set16(D[3], nz<W>(D[2])); insn(4);                     // MOVE.W D2,D3
  set16(D[2], sub<W>(D[2], r16(A[1] + 0x12))); insn(12); // SUB.W $12(A1),D2
  w16(A[1] + 0x12, nz<W>(D[3])); insn(12);               // MOVE.W D3,$12(A1)
  set16(D[3], nz<W>(r16(A[1] + 0x34))); insn(12);        // MOVE.W $34(A1),D3
  set16(D[4], nz<W>(D[3])); insn(4);                     // MOVE.W D3,D4
  set16(D[3], sub<W>(D[3], r16(A[1] + 0x14))); insn(12); // SUB.W $14(A1),D3
  w16(A[1] + 0x14, nz<W>(D[4])); insn(12);               // MOVE.W D4,$14(A1)
  btst(D[1], 6); insn(10);                               // BTST #6,D1
  if (br(eq())) goto box_b;                              // BEQ.S box_b
  w16(A[3], nz<W>(D[0])); A[3] += 2; insn(8);            // MOVE.W D0,(A3)+
  w16(A[1] + 0x22, add<W>(r16(A[1] + 0x22), D[2])); insn(16); // ADD.W D2,$22(A1)
  w16(A[1] + 0x24, add<W>(r16(A[1] + 0x24), D[2])); insn(16); // ADD.W D2,$24(A1)
  w16(A[1] + 0x26, add<W>(r16(A[1] + 0x26), D[3])); insn(16); // ADD.W D3,$26(A1)
  w16(A[1] + 0x28, add<W>(r16(A[1] + 0x28), D[3])); insn(16); // ADD.W D3,$28(A1)
box_b:
  btst(D[1], 0); insn(10);                               // BTST #0,D1
  if (br(eq())) goto next;                               // BEQ.S next
  w16(A[4], nz<W>(D[0])); A[4] += 2; insn(8);            // MOVE.W D0,(A4)+
  w16(A[1] + 0x2A, add<W>(r16(A[1] + 0x2A), D[2])); insn(16); // ADD.W D2,$2A(A1)
  w16(A[1] + 0x2C, add<W>(r16(A[1] + 0x2C), D[2])); insn(16); // ADD.W D2,$2C(A1)
  w16(A[1] + 0x2E, add<W>(r16(A[1] + 0x2E), D[3])); insn(16); // ADD.W D3,$2E(A1)
  w16(A[1] + 0x30, add<W>(r16(A[1] + 0x30), D[3])); insn(16); // ADD.W D3,$30(A1)
  if (br(true)) goto next;                               // BRA.S next
end:
  w16(A[3], nz<W>(D[0])); insn(8);                       // MOVE.W D0,(A3)
  w16(A[4], nz<W>(D[0])); insn(8);                       // MOVE.W D0,(A4)
  D[0] = nz<L>(0); insn(4);                              // MOVEQ #0,D0
  return rts();                                          // RTS
}

// $050496: moves the hit boxes, then tests every box B against the box-A
// list and runs the hit routines of the first counted pair of each box B.
void func_050496() {
  JSR_STATIC(func_0503f6, 0x05049A, 050496, 0503F6, 18); // BSR.W $0503F6
  A[4] = A[6]; insn(4);                                  // MOVEA.L A6,A4
  set16(D[7], nz<W>(r16(0xFF0032))); insn(16);           // MOVE.W $FF0032,D7
  D[0] = nz<L>(0x00FF0000); insn(12);                    // MOVE.L #$00FF0000,D0
  D[6] = nz<L>(0x00FF0000); insn(12);                    // MOVE.L #$00FF0000,D6
outer:
  set16(D[0], nz<W>(r16(A[4]))); A[4] += 2; insn(8);     // MOVE.W (A4)+,D0
  if (br(eq())) goto done;                               // BEQ.W done
  A[3] = D[0]; insn(4);                                  // MOVEA.L D0,A3
  set16(D[2], nz<W>(r16(A[3] + 0x2A))); insn(12);        // MOVE.W $2A(A3),D2
  set16(D[3], nz<W>(r16(A[3] + 0x2C))); insn(12);        // MOVE.W $2C(A3),D3
  set16(D[4], nz<W>(r16(A[3] + 0x2E))); insn(12);        // MOVE.W $2E(A3),D4
  set16(D[5], nz<W>(r16(A[3] + 0x30))); insn(12);        // MOVE.W $30(A3),D5
  A[2] = A[5]; insn(4);                                  // MOVEA.L A5,A2
inner:
  set16(D[6], nz<W>(r16(A[2]))); A[2] += 2; insn(8);     // MOVE.W (A2)+,D6
  if (br(eq())) goto outer;                              // BEQ.S outer
  A[6] = D[6]; insn(4);                                  // MOVEA.L D6,A6
  cmp<W>(D[3], r16(A[6] + 0x22)); insn(12);              // CMP.W $22(A6),D3
  if (br(lt())) goto inner;                              // BLT.S inner
  cmp<W>(D[2], r16(A[6] + 0x24)); insn(12);              // CMP.W $24(A6),D2
  if (br(gt())) goto inner;                              // BGT.S inner
  cmp<W>(D[5], r16(A[6] + 0x26)); insn(12);              // CMP.W $26(A6),D5
  if (br(lt())) goto inner;                              // BLT.S inner
  cmp<W>(D[4], r16(A[6] + 0x28)); insn(12);              // CMP.W $28(A6),D4
  if (br(gt())) goto inner;                              // BGT.S inner
  set16(D[1], nz<W>(r16(A[6] + 0x20))); insn(12);        // MOVE.W $20(A6),D1
  btst(D[7], 0); insn(10);                               // BTST #0,D7
  if (br(eq())) goto by_side;                            // BEQ.S by_side
  cmp<W>(D[1], 1); insn(8);                              // CMPI.W #1,D1
  if (br(ne())) goto by_side;                            // BNE.S by_side
  cmp<W>(D[6], r16(A[3] + 0x76)); insn(12);              // CMP.W $76(A3),D6
  if (br(ne())) goto hit;                                // BNE.S hit
  if (br(true)) goto inner;                              // BRA.S inner
by_side:
  cmp<W>(D[1], r16(A[3] + 0x20)); insn(12);              // CMP.W $20(A3),D1
  if (br(eq())) goto inner;                              // BEQ.S inner
  set16(D[0], nz<W>(r16(A[3] + 0x76))); insn(12);        // MOVE.W $76(A3),D0
  if (br(eq())) goto hit;                                // BEQ.S hit
  A[1] = D[0]; insn(4);                                  // MOVEA.L D0,A1
  cmp<W>(D[1], r16(A[1] + 0x20)); insn(12);              // CMP.W $20(A1),D1
  if (br(eq())) goto inner;                              // BEQ.S inner
hit:
  A[1] = A[2] - 2; insn(8);                              // LEA -2(A2),A1
take_out:
  w16(A[1], nz<W>(r16(A[1] + 2))); A[1] += 2; insn(16);  // MOVE.W 2(A1),(A1)+
  if (br(ne())) goto take_out;                           // BNE.S take_out
  set16(D[0], nz<W>(r16(A[3] + 0x20))); insn(12);        // MOVE.W $20(A3),D0
  D[2] = nz<L>(r32(A[6] + 0x80)); insn(16);              // MOVE.L $80(A6),D2
  if (br(eq())) goto second;                             // BEQ.S second
  A[1] = D[2]; insn(4);                                  // MOVEA.L D2,A1
  JSR_COMPUTED(A[1], 0x05052A, 050528, 16);              // JSR (A1)
second:
  std::swap(A[3], A[6]); insn(6);                        // EXG A3,A6
  D[2] = nz<L>(r32(A[6] + 0x84)); insn(16);              // MOVE.L $84(A6),D2
  if (br(eq())) goto outer;                              // BEQ.W outer
  A[1] = D[2]; insn(4);                                  // MOVEA.L D2,A1
  JSR_COMPUTED(A[1], 0x050538, 050536, 16);              // JSR (A1)
  if (br(true)) goto outer;                              // BRA.W outer
done:
  return rts();                                          // RTS
}
