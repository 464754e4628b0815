// Translated functions of the game's first code block: graphics upload
// requests and hit boxes of animation frames, the preload table, and the
// map routines that place objects on the game map ($050608-$051374).
#include "core/m68k_shape.h"
#include "game/funcs.h"

using namespace m68k_shape;

// $050608: queues the upload of the frame at A0 for the object at A2 (VRAM
// offset D0) unless its flags forbid it, then rebuilds its hit boxes. The
// upload code sits behind the RTS and jumps back to the box code.
void func_050608() {
  set8(D[1], nz<B>(r8(A[2] + 0x0E))); insn(12);          // MOVE.B $E(A2),D1
  set8(D[1], nz<B>(D[1] & 0x94)); insn(8);               // ANDI.B #$94,D1
  if (br(eq())) goto upload;                             // BEQ.W upload
  btst(D[1], 7); insn(10);                               // BTST #7,D1
  if (br(ne())) goto out;                                // BNE.W out
  btst(D[1], 2); insn(10);                               // BTST #2,D1
  if (br(eq())) goto boxes;                              // BEQ.S boxes
  JSR_STATIC(func_050846, 0x050626, 050622, 050846, 18); // BSR.W $050846
boxes:
  set16(D[1], nz<W>(r16(A[2] + 0x32))); insn(12);        // MOVE.W $32(A2),D1
  w16(A[2] + 0x12, nz<W>(D[1])); insn(12);               // MOVE.W D1,$12(A2)
  set16(D[2], nz<W>(r16(A[2] + 0x34))); insn(12);        // MOVE.W $34(A2),D2
  w16(A[2] + 0x14, nz<W>(D[2])); insn(12);               // MOVE.W D2,$14(A2)
  A[0] += 6; insn(8);                                    // ADDQ.L #6,A0
  A[1] = A[2] + 0x22; insn(8);                           // LEA $22(A2),A1
  nz<L>(r32(A[0])); insn(12);                            // TST.L (A0)
  if (br(eq())) goto absent6;                            // BEQ.S absent6
  w8(A[2] + 0x0E, bset(r8(A[2] + 0x0E), 6)); insn(20);   // BSET #6,$E(A2)
  set8(D[0], nz<B>(r8(A[0]))); A[0] += 1; insn(8);       // MOVE.B (A0)+,D0
  ext_w(D[0]); insn(4);                                  // EXT.W D0
  btst(r8(A[2] + 0x06), 3); insn(16);                    // BTST #3,6(A2)
  if (br(ne())) goto mirrored6;                          // BNE.S mirrored6
  set16(D[0], add<W>(D[0], D[1])); insn(4);              // ADD.W D1,D0
  w16(A[1], nz<W>(D[0])); A[1] += 2; insn(8);            // MOVE.W D0,(A1)+
  set8(D[0], nz<B>(r8(A[0]))); A[0] += 1; insn(8);       // MOVE.B (A0)+,D0
  ext_w(D[0]); insn(4);                                  // EXT.W D0
  set16(D[0], add<W>(D[0], D[1])); insn(4);              // ADD.W D1,D0
  w16(A[1], nz<W>(D[0])); A[1] += 2; insn(8);            // MOVE.W D0,(A1)+
  if (br(true)) goto vertical6;                          // BRA.S vertical6
mirrored6:
  set16(D[0], neg<W>(D[0])); insn(4);                    // NEG.W D0
  set16(D[0], add<W>(D[0], D[1])); insn(4);              // ADD.W D1,D0
  w16(A[1] + 2, nz<W>(D[0])); insn(12);                  // MOVE.W D0,2(A1)
  set8(D[0], nz<B>(r8(A[0]))); A[0] += 1; insn(8);       // MOVE.B (A0)+,D0
  ext_w(D[0]); insn(4);                                  // EXT.W D0
  set16(D[0], neg<W>(D[0])); insn(4);                    // NEG.W D0
  set16(D[0], add<W>(D[0], D[1])); insn(4);              // ADD.W D1,D0
  w16(A[1], nz<W>(D[0])); insn(8);                       // MOVE.W D0,(A1)
  A[1] += 4; insn(8);                                    // ADDQ.L #4,A1
vertical6:
  set8(D[0], nz<B>(r8(A[0]))); A[0] += 1; insn(8);       // MOVE.B (A0)+,D0
  ext_w(D[0]); insn(4);                                  // EXT.W D0
  set16(D[0], add<W>(D[0], D[2])); insn(4);              // ADD.W D2,D0
  w16(A[1], nz<W>(D[0])); A[1] += 2; insn(8);            // MOVE.W D0,(A1)+
  set8(D[0], nz<B>(r8(A[0]))); A[0] += 1; insn(8);       // MOVE.B (A0)+,D0
  ext_w(D[0]); insn(4);                                  // EXT.W D0
  set16(D[0], add<W>(D[0], D[2])); insn(4);              // ADD.W D2,D0
  w16(A[1], nz<W>(D[0])); A[1] += 2; insn(8);            // MOVE.W D0,(A1)+
  if (br(true)) goto box0;                               // BRA.S box0
absent6:
  w8(A[2] + 0x0E, bclr(r8(A[2] + 0x0E), 6)); insn(20);   // BCLR #6,$E(A2)
  A[0] += 4; insn(8);                                    // ADDQ.L #4,A0
  A[1] += 8; insn(8);                                    // ADDQ.L #8,A1
box0:
  nz<L>(r32(A[0])); insn(12);                            // TST.L (A0)
  if (br(eq())) goto absent0;                            // BEQ.S absent0
  w8(A[2] + 0x0E, bset(r8(A[2] + 0x0E), 0)); insn(20);   // BSET #0,$E(A2)
  set8(D[0], nz<B>(r8(A[0]))); A[0] += 1; insn(8);       // MOVE.B (A0)+,D0
  ext_w(D[0]); insn(4);                                  // EXT.W D0
  btst(r8(A[2] + 0x06), 3); insn(16);                    // BTST #3,6(A2)
  if (br(ne())) goto mirrored0;                          // BNE.S mirrored0
  set16(D[0], add<W>(D[0], D[1])); insn(4);              // ADD.W D1,D0
  w16(A[1], nz<W>(D[0])); A[1] += 2; insn(8);            // MOVE.W D0,(A1)+
  set8(D[0], nz<B>(r8(A[0]))); A[0] += 1; insn(8);       // MOVE.B (A0)+,D0
  ext_w(D[0]); insn(4);                                  // EXT.W D0
  set16(D[0], add<W>(D[0], D[1])); insn(4);              // ADD.W D1,D0
  w16(A[1], nz<W>(D[0])); A[1] += 2; insn(8);            // MOVE.W D0,(A1)+
  if (br(true)) goto vertical0;                          // BRA.S vertical0
mirrored0:
  set16(D[0], neg<W>(D[0])); insn(4);                    // NEG.W D0
  set16(D[0], add<W>(D[0], D[1])); insn(4);              // ADD.W D1,D0
  w16(A[1] + 2, nz<W>(D[0])); insn(12);                  // MOVE.W D0,2(A1)
  set8(D[0], nz<B>(r8(A[0]))); A[0] += 1; insn(8);       // MOVE.B (A0)+,D0
  ext_w(D[0]); insn(4);                                  // EXT.W D0
  set16(D[0], neg<W>(D[0])); insn(4);                    // NEG.W D0
  set16(D[0], add<W>(D[0], D[1])); insn(4);              // ADD.W D1,D0
  w16(A[1], nz<W>(D[0])); insn(8);                       // MOVE.W D0,(A1)
  A[1] += 4; insn(8);                                    // ADDQ.L #4,A1
vertical0:
  set8(D[0], nz<B>(r8(A[0]))); A[0] += 1; insn(8);       // MOVE.B (A0)+,D0
  ext_w(D[0]); insn(4);                                  // EXT.W D0
  set16(D[0], add<W>(D[0], D[2])); insn(4);              // ADD.W D2,D0
  w16(A[1], nz<W>(D[0])); A[1] += 2; insn(8);            // MOVE.W D0,(A1)+
  set8(D[0], nz<B>(r8(A[0]))); A[0] += 1; insn(8);       // MOVE.B (A0)+,D0
  ext_w(D[0]); insn(4);                                  // EXT.W D0
  set16(D[0], add<W>(D[0], D[2])); insn(4);              // ADD.W D2,D0
  w16(A[1], nz<W>(D[0])); A[1] += 2; insn(8);            // MOVE.W D0,(A1)+
  if (br(true)) goto out;                                // BRA.S out
absent0:
  w8(A[2] + 0x0E, bclr(r8(A[2] + 0x0E), 0)); insn(20);   // BCLR #0,$E(A2)
  A[0] += 4; insn(8);                                    // ADDQ.L #4,A0
  A[1] += 8; insn(8);                                    // ADDQ.L #8,A1
out:
  return rts();                                          // RTS
upload:
  w8(A[2] + 0x06, bclr(r8(A[2] + 0x06), 0)); insn(20);   // BCLR #0,6(A2)
  A[1] = 0xFF2EAC; insn(12);                             // LEA $FF2EAC,A1
  set16(D[1], nz<W>(r16(A[1]))); insn(8);                // MOVE.W (A1),D1
  w16(A[1], add<W>(r16(A[1]), 1)); A[1] += 2; insn(12);  // ADDQ.W #1,(A1)+
  set16(D[1], lsl<W>(D[1], 4)); insn(14);                // LSL.W #4,D1
  A[1] += sx16(D[1]); insn(8);                           // ADDA.W D1,A1
  w16(A[1], 0x8174); A[1] += 2; ccr(CCR_N); insn(12);    // MOVE.W #$8174,(A1)+
  set16(D[2], nz<W>(r16(A[0] + 4))); insn(12);           // MOVE.W 4(A0),D2
  set16(D[2], lsr<W>(D[2], 1)); insn(8);                 // LSR.W #1,D2
  set16(D[1], nz<W>(0x9300)); insn(8);                   // MOVE.W #$9300,D1
  set8(D[1], nz<B>(D[2])); insn(4);                      // MOVE.B D2,D1
  w16(A[1], nz<W>(D[1])); A[1] += 2; insn(8);            // MOVE.W D1,(A1)+
  set16(D[2], lsr<W>(D[2], 8)); insn(22);                // LSR.W #8,D2
  set16(D[2], nz<W>(D[2] | 0x9400)); insn(8);            // ORI.W #$9400,D2
  w16(A[1], nz<W>(D[2])); A[1] += 2; insn(8);            // MOVE.W D2,(A1)+
  D[2] = nz<L>(r32(A[0])); insn(12);                     // MOVE.L (A0),D2
  D[2] = lsr<L>(D[2], 1); insn(10);                      // LSR.L #1,D2
  set16(D[1], nz<W>(0x9500)); insn(8);                   // MOVE.W #$9500,D1
  set8(D[1], nz<B>(D[2])); insn(4);                      // MOVE.B D2,D1
  w16(A[1], nz<W>(D[1])); A[1] += 2; insn(8);            // MOVE.W D1,(A1)+
  D[2] = lsr<L>(D[2], 8); insn(24);                      // LSR.L #8,D2
  set16(D[1], nz<W>(0x9600)); insn(8);                   // MOVE.W #$9600,D1
  set8(D[1], nz<B>(D[2])); insn(4);                      // MOVE.B D2,D1
  w16(A[1], nz<W>(D[1])); A[1] += 2; insn(8);            // MOVE.W D1,(A1)+
  D[2] = lsr<L>(D[2], 8); insn(24);                      // LSR.L #8,D2
  set16(D[2], nz<W>(D[2] | 0x9700)); insn(8);            // ORI.W #$9700,D2
  w16(A[1], nz<W>(D[2])); A[1] += 2; insn(8);            // MOVE.W D2,(A1)+
  set16(D[0], add<W>(D[0], r16(0xFF030C))); insn(16);    // ADD.W $FF030C,D0
  set16(D[1], nz<W>(D[0])); insn(4);                     // MOVE.W D0,D1
  set16(D[1], nz<W>(D[1] & 0x7FFF)); insn(8);            // ANDI.W #$7FFF,D1
  set16(D[1], nz<W>(D[1] | 0x4000)); insn(8);            // ORI.W #$4000,D1
  w16(A[1], nz<W>(D[1])); A[1] += 2; insn(8);            // MOVE.W D1,(A1)+
  set16(D[0], rol<W>(D[0], 2)); insn(10);                // ROL.W #2,D0
  set16(D[0], nz<W>(D[0] & 3)); insn(8);                 // ANDI.W #3,D0
  set16(D[0], nz<W>(D[0] | 0x80)); insn(8);              // ORI.W #$80,D0
  w16(A[1], nz<W>(D[0])); insn(8);                       // MOVE.W D0,(A1)
  if (br(true)) goto boxes;                              // BRA.W boxes
}

// $050790: queues one upload entry for the frame at A0 to VRAM offset D0
// above the object graphics base.
void func_050790() {
  A[1] = 0xFF2EAC; insn(12);                             // LEA $FF2EAC,A1
  set16(D[1], nz<W>(r16(A[1]))); insn(8);                // MOVE.W (A1),D1
  w16(A[1], add<W>(r16(A[1]), 1)); A[1] += 2; insn(12);  // ADDQ.W #1,(A1)+
  set16(D[1], lsl<W>(D[1], 4)); insn(14);                // LSL.W #4,D1
  A[1] += sx16(D[1]); insn(8);                           // ADDA.W D1,A1
  w16(A[1], 0x8174); A[1] += 2; ccr(CCR_N); insn(12);    // MOVE.W #$8174,(A1)+
  set16(D[2], nz<W>(r16(A[0] + 4))); insn(12);           // MOVE.W 4(A0),D2
  set16(D[2], lsr<W>(D[2], 1)); insn(8);                 // LSR.W #1,D2
  set16(D[1], nz<W>(0x9300)); insn(8);                   // MOVE.W #$9300,D1
  set8(D[1], nz<B>(D[2])); insn(4);                      // MOVE.B D2,D1
  w16(A[1], nz<W>(D[1])); A[1] += 2; insn(8);            // MOVE.W D1,(A1)+
  set16(D[2], lsr<W>(D[2], 8)); insn(22);                // LSR.W #8,D2
  set16(D[2], nz<W>(D[2] | 0x9400)); insn(8);            // ORI.W #$9400,D2
  w16(A[1], nz<W>(D[2])); A[1] += 2; insn(8);            // MOVE.W D2,(A1)+
  D[2] = nz<L>(r32(A[0])); insn(12);                     // MOVE.L (A0),D2
  D[2] = lsr<L>(D[2], 1); insn(10);                      // LSR.L #1,D2
  set16(D[1], nz<W>(0x9500)); insn(8);                   // MOVE.W #$9500,D1
  set8(D[1], nz<B>(D[2])); insn(4);                      // MOVE.B D2,D1
  w16(A[1], nz<W>(D[1])); A[1] += 2; insn(8);            // MOVE.W D1,(A1)+
  D[2] = lsr<L>(D[2], 8); insn(24);                      // LSR.L #8,D2
  set16(D[1], nz<W>(0x9600)); insn(8);                   // MOVE.W #$9600,D1
  set8(D[1], nz<B>(D[2])); insn(4);                      // MOVE.B D2,D1
  w16(A[1], nz<W>(D[1])); A[1] += 2; insn(8);            // MOVE.W D1,(A1)+
  D[2] = lsr<L>(D[2], 8); insn(24);                      // LSR.L #8,D2
  set16(D[2], nz<W>(D[2] | 0x9700)); insn(8);            // ORI.W #$9700,D2
  w16(A[1], nz<W>(D[2])); A[1] += 2; insn(8);            // MOVE.W D2,(A1)+
  set16(D[0], add<W>(D[0], 0x9180)); insn(8);            // ADDI.W #$9180,D0
  btst(r8(0xFF2E36), 7); insn(20);                       // BTST #7,$FF2E36
  if (br(eq())) goto base;                               // BEQ.S base
  set16(D[0], sub<W>(D[0], 0x1000)); insn(8);            // SUBI.W #$1000,D0
base:
  set16(D[1], nz<W>(D[0])); insn(4);                     // MOVE.W D0,D1
  set16(D[1], nz<W>(D[1] & 0x7FFF)); insn(8);            // ANDI.W #$7FFF,D1
  set16(D[1], nz<W>(D[1] | 0x4000)); insn(8);            // ORI.W #$4000,D1
  w16(A[1], nz<W>(D[1])); A[1] += 2; insn(8);            // MOVE.W D1,(A1)+
  set16(D[0], rol<W>(D[0], 2)); insn(10);                // ROL.W #2,D0
  set16(D[0], nz<W>(D[0] & 3)); insn(8);                 // ANDI.W #3,D0
  set16(D[0], nz<W>(D[0] | 0x80)); insn(8);              // ORI.W #$80,D0
  w16(A[1], nz<W>(D[0])); insn(8);                       // MOVE.W D0,(A1)
  return rts();                                          // RTS
}

// $050802: uploads each frame of the list at A4 once and records where it
// went in the preload table at $FF3348.
void func_050802() {
  A[3] = 0xFF3348; insn(12);                             // LEA $FF3348,A3
  A[2] = 0xFF0642; insn(12);                             // LEA $FF0642,A2
next:
  D[0] = nz<L>(r32(A[4])); A[4] += 4; insn(12);          // MOVE.L (A4)+,D0
  if (br(eq())) goto end;                                // BEQ.S end
  w32(A[3], nz<L>(D[0])); insn(12);                      // MOVE.L D0,(A3)
  A[0] = D[0]; insn(4);                                  // MOVEA.L D0,A0
  set16(D[0], nz<W>(r16(A[0] + 4))); insn(12);           // MOVE.W 4(A0),D0
  set16(D[0], add<W>(D[0], 0x7F)); insn(8);              // ADDI.W #$7F,D0
  set16(D[0], lsr<W>(D[0], 7)); insn(20);                // LSR.W #7,D0
  A[0] = A[2]; insn(4);                                  // MOVEA.L A2,A0
  JSR_STATIC(func_04f806, 0x050826, 050822, 04F806, 18); // BSR.W $04F806
  w16(A[3] + 4, nz<W>(r16(A[2] + 0x04))); insn(20);      // MOVE.W 4(A2),4(A3)
  set16(D[0], nz<W>(r16(A[2] + 0x0C))); insn(12);        // MOVE.W $C(A2),D0
  w16(A[3] + 6, nz<W>(D[0])); insn(12);                  // MOVE.W D0,6(A3)
  A[0] = r32(A[3]); insn(12);                            // MOVEA.L (A3),A0
  JSR_STATIC(func_050608, 0x05083A, 050836, 050608, 18); // BSR.W $050608
  A[3] += 8; insn(8);                                    // ADDQ.L #8,A3
  if (br(true)) goto next;                               // BRA.S next
end:
  w32(A[3], nz<L>(D[0])); insn(12);                      // MOVE.L D0,(A3)
  return rts();                                          // RTS
}

// $050846: gives the object at A2 the tile number and VRAM offset of
// graphics already in video memory (fixed ones, or a preloaded frame).
void func_050846() {
  btst(r8(A[2] + 0x0E), 3); insn(16);                    // BTST #3,$E(A2)
  if (br(eq())) goto table;                              // BEQ.S table
  D[1] = nz<L>(0x00FF0000); insn(12);                    // MOVE.L #$00FF0000,D1
  set16(D[1], nz<W>(r16(A[2] + 0x76))); insn(12);        // MOVE.W $76(A2),D1
  A[1] = D[1]; insn(4);                                  // MOVEA.L D1,A1
  D[2] = nz<L>(2); insn(4);                              // MOVEQ #2,D2
up:
  set16(D[1], nz<W>(r16(A[1] + 0x76))); insn(12);        // MOVE.W $76(A1),D1
  if (br(eq())) goto top;                                // BEQ.S top
  A[1] = D[1]; insn(4);                                  // MOVEA.L D1,A1
  if (dbf(D[2])) goto up;                                // DBF D2,up
top:
  set16(D[0], nz<W>(0xFE40)); insn(8);                   // MOVE.W #$FE40,D0
  set16(D[1], nz<W>(0xFFF2)); insn(8);                   // MOVE.W #$FFF2,D1
  cmp<W>(r16(A[1] + 0x10), 0x0102); insn(16);            // CMPI.W #$0102,$10(A1)
  if (br(ne())) goto fixed;                              // BNE.S fixed
  set16(D[0], nz<W>(0xFBA0)); insn(8);                   // MOVE.W #$FBA0,D0
  set16(D[1], nz<W>(0xFFDD)); insn(8);                   // MOVE.W #$FFDD,D1
fixed:
  w16(A[2] + 0x0C, nz<W>(D[0])); insn(12);               // MOVE.W D0,$C(A2)
  w16(A[2] + 0x04, nz<W>(D[1])); insn(12);               // MOVE.W D1,4(A2)
  return rts();                                          // RTS
table:
  D[2] = nz<L>(r32(A[2])); insn(12);                     // MOVE.L (A2),D2
  A[1] = 0xFF3348; insn(12);                             // LEA $FF3348,A1
search:
  D[1] = nz<L>(r32(A[1])); insn(12);                     // MOVE.L (A1),D1
  if (br(eq())) goto none;                               // BEQ.S none
  cmp<W>(D[2], D[1]); insn(4);                           // CMP.W D1,D2
  if (br(eq())) goto found;                              // BEQ.S found
  A[1] += 8; insn(8);                                    // ADDQ.L #8,A1
  if (br(true)) goto search;                             // BRA.S search
found:
  w16(A[2] + 0x0C, nz<W>(r16(A[1] + 6))); insn(20);      // MOVE.W 6(A1),$C(A2)
  w16(A[2] + 0x04, nz<W>(r16(A[1] + 4))); insn(20);      // MOVE.W 4(A1),4(A2)
  w8(A[2] + 0x06, bclr(r8(A[2] + 0x06), 0)); insn(20);   // BCLR #0,6(A2)
none:
  D[0] = nz<L>(8); insn(4);                              // MOVEQ #8,D0
  return rts();                                          // RTS
}

// $0508C8: stores the map context for the cell probe.
void func_0508c8() {
  D[0] = nz<L>(D[0] & 0xFFFF); insn(16);                 // ANDI.L #$FFFF,D0
  w32(0xFF00AC, nz<L>(D[0])); insn(20);                  // MOVE.L D0,$FF00AC
  w32(0xFF00B0, nz<L>(A[1])); insn(20);                  // MOVE.L A1,$FF00B0
  w32(0xFF00B4, nz<L>(A[2])); insn(20);                  // MOVE.L A2,$FF00B4
  w32(0xFF00B8, nz<L>(A[3])); insn(20);                  // MOVE.L A3,$FF00B8
  w32(0xFF00BC, nz<L>(A[4])); insn(20);                  // MOVE.L A4,$FF00BC
  clr_mem<B>(0xFF02C8); insn(20);                        // CLR.B $FF02C8
  A[1] = 0xFF00C4; insn(12);                             // LEA $FF00C4,A1
  D[0] = nz<L>(0); insn(4);                              // MOVEQ #0,D0
  set16(D[1], nz<W>(128)); insn(8);                      // MOVE.W #128,D1
pairs:
  w16(A[1], nz<W>(D[0])); A[1] += 2; insn(8);            // MOVE.W D0,(A1)+
  set16(D[2], nz<W>(D[0])); insn(4);                     // MOVE.W D0,D2
  set16(D[2], nz<W>(D[2] | 0x8000)); insn(8);            // ORI.W #$8000,D2
  w16(A[1], nz<W>(D[2])); A[1] += 2; insn(8);            // MOVE.W D2,(A1)+
  set16(D[0], add<W>(D[0], 0x10)); insn(8);              // ADDI.W #$10,D0
  if (dbf(D[1])) goto pairs;                             // DBF D1,pairs
  set16(D[0], nz<W>(r16(0xFF2E2E))); insn(16);           // MOVE.W $FF2E2E,D0
  set16(D[0], lsl<W>(D[0], 4)); insn(14);                // LSL.W #4,D0
  w16(0xFF00C0, nz<W>(D[0])); insn(16);                  // MOVE.W D0,$FF00C0
  set16(D[0], nz<W>(r16(0xFF2E30))); insn(16);           // MOVE.W $FF2E30,D0
  set16(D[0], lsl<W>(D[0], 4)); insn(14);                // LSL.W #4,D0
  w16(0xFF00C2, nz<W>(D[0])); insn(16);                  // MOVE.W D0,$FF00C2
  return rts();                                          // RTS
}

// $050952: stores the point (D1, D2) in the probe record at A0 and looks
// up the map cell under it (probe mode in D0).
void func_050952() {
  w16(A[0], D[1]); w16(A[0] + 2, D[2]); insn(16);        // MOVEM.W D1-D2,(A0)
  w16(0xFF02C6, nz<W>(D[2])); insn(16);                  // MOVE.W D2,$FF02C6
  set16(D[0], nz<W>(D[0] & 3)); insn(8);                 // ANDI.W #3,D0
  cmp<W>(D[0], 2); insn(8);                              // CMPI.W #2,D0
  if (br(cs())) goto probe;                              // BCS.S probe
  D[0] = nz<L>(2); insn(4);                              // MOVEQ #2,D0
  w32(A[0] + 4, nz<L>(D[0])); insn(16);                  // MOVE.L D0,4(A0)
  clr<W>(D[4]); insn(4);                                 // CLR.W D4
  return rts();                                          // RTS
probe:
  nz<W>(D[1]); insn(4);                                  // TST.W D1
  if (br(mi())) goto outside;                            // BMI.S outside
  cmp<W>(D[1], r16(0xFF00C0)); insn(16);                 // CMP.W $FF00C0,D1
  if (br(ge())) goto outside;                            // BGE.S outside
  nz<W>(D[2]); insn(4);                                  // TST.W D2
  if (br(mi())) goto outside;                            // BMI.S outside
  cmp<W>(D[2], r16(0xFF00C2)); insn(16);                 // CMP.W $FF00C2,D2
  if (br(ge())) goto outside;                            // BGE.S outside
  A[1] = r32(0xFF00BC); insn(20);                        // MOVEA.L $FF00BC,A1
  set16(D[3], nz<W>(D[2])); insn(4);                     // MOVE.W D2,D3
  set16(D[3], lsr<W>(D[3], 3)); insn(12);                // LSR.W #3,D3
  set16(D[3], nz<W>(D[3] & 0xFFFE)); insn(8);            // ANDI.W #$FFFE,D3
  set16(D[4], nz<W>(r16(A[1] + sx16(D[3])))); insn(14);  // MOVE.W 0(A1,D3.W),D4
  set16(D[3], nz<W>(D[1])); insn(4);                     // MOVE.W D1,D3
  set16(D[3], lsr<W>(D[3], 3)); insn(12);                // LSR.W #3,D3
  set16(D[3], nz<W>(D[3] & 0xFFFE)); insn(8);            // ANDI.W #$FFFE,D3
  set16(D[4], add<W>(D[4], D[3])); insn(4);              // ADD.W D3,D4
  D[3] = nz<L>(A[1]); insn(4);                           // MOVE.L A1,D3
  set16(D[3], nz<W>(D[4])); insn(4);                     // MOVE.W D4,D3
  A[2] = D[3]; insn(4);                                  // MOVEA.L D3,A2
  D[0] = nz<L>(0); insn(4);                              // MOVEQ #0,D0
  set16(D[0], nz<W>(r16(A[2]))); insn(8);                // MOVE.W (A2),D0
  set16(D[0], lsr<W>(D[0], 1)); insn(8);                 // LSR.W #1,D0
  A[3] = r32(0xFF00B4); insn(20);                        // MOVEA.L $FF00B4,A3
  A[3] += D[0]; insn(8);                                 // ADDA.L D0,A3
  set16(D[0], nz<W>(r16(A[3]))); insn(8);                // MOVE.W (A3),D0
  set16(D[0], lsr<W>(D[0], 2)); insn(10);                // LSR.W #2,D0
  A[1] = 0xFF00C4; insn(12);                             // LEA $FF00C4,A1
  set16(D[0], nz<W>(r16(A[1] + sx16(D[0])))); insn(14);  // MOVE.W 0(A1,D0.W),D0
  A[1] = r32(0xFF00B8); insn(20);                        // MOVEA.L $FF00B8,A1
  A[1] += D[0]; insn(8);                                 // ADDA.L D0,A1
  set16(D[1], nz<W>(D[1] & 15)); insn(8);                // ANDI.W #15,D1
  A[1] += sx16(D[1]); insn(8);                           // ADDA.W D1,A1
  w32(A[0] + 4, nz<L>(A[2])); insn(16);                  // MOVE.L A2,4(A0)
  w32(A[0] + 8, nz<L>(A[1])); insn(16);                  // MOVE.L A1,8(A0)
  w8(A[0] + 0x0C, nz<B>(r8(A[3] + 2))); insn(20);        // MOVE.B 2(A3),$C(A0)
  return rts();                                          // RTS
outside:
  D[0] = nz<L>(0); insn(4);                              // MOVEQ #0,D0
  w32(A[0] + 4, nz<L>(D[0])); insn(16);                  // MOVE.L D0,4(A0)
  w32(A[0] + 8, nz<L>(r32(0xFF00B8))); insn(32);         // MOVE.L $FF00B8,8(A0)
  w8(A[0] + 0x0C, nz<B>(D[0])); insn(12);                // MOVE.B D0,$C(A0)
  clr<W>(D[4]); insn(4);                                 // CLR.W D4
  return rts();                                          // RTS
}

// $0509FA: moves the probed point at A0 down to the ground line of its
// cell; D0 = 1 and D2 = the distance when there is ground.
void func_0509fa() {
  set16(D[1], nz<W>(r16(A[0]))); insn(8);                // MOVE.W (A0),D1
  set16(D[2], nz<W>(r16(A[0] + 2))); insn(12);           // MOVE.W 2(A0),D2
  A[1] = r32(A[0] + 8); insn(16);                        // MOVEA.L 8(A0),A1
  set8(D[0], nz<B>(r8(A[1]))); insn(8);                  // MOVE.B (A1),D0
  if (br(eq())) goto out;                                // BEQ.S out
  set16(D[3], nz<W>(D[2])); insn(4);                     // MOVE.W D2,D3
  set8(D[3], nz<B>(D[3] & 0xF0)); insn(8);               // ANDI.B #$F0,D3
  set8(D[3], add<B>(D[3], D[0])); insn(4);               // ADD.B D0,D3
  set8(D[3], sub<B>(D[3], 1)); insn(4);                  // SUBQ.B #1,D3
  w16(A[0] + 2, nz<W>(D[3])); insn(12);                  // MOVE.W D3,2(A0)
  set16(D[3], sub<W>(D[3], D[2])); insn(4);              // SUB.W D2,D3
  set16(D[2], nz<W>(D[3])); insn(4);                     // MOVE.W D3,D2
  set16(D[0], nz<W>(1)); insn(8);                        // MOVE.W #1,D0
out:
  return rts();                                          // RTS
}

// $05136C: stores A1 for the start-up code.
void func_05136c() {
  w32(0xFF02DA, nz<L>(A[1])); insn(20);                  // MOVE.L A1,$FF02DA
  return rts();                                          // RTS
}

// $051374: sets up a new object that is placed on the map. Its fields are
// zeroed with MOVE #0 (a write only), never with CLR.
void func_051374() {
  w8(A[0] + 0x40, nz<B>(D[0])); insn(12);                // MOVE.B D0,$40(A0)
  w8(A[0] + 0x44, nz<B>(D[3])); insn(12);                // MOVE.B D3,$44(A0)
  w8(A[0] + 0x45, nz<B>(D[4])); insn(12);                // MOVE.B D4,$45(A0)
  w16(A[0] + 0x62, nz<W>(D[5])); insn(12);               // MOVE.W D5,$62(A0)
  w16(A[0] + 0x64, nz<W>(D[6])); insn(12);               // MOVE.W D6,$64(A0)
  w16(A[0] + 0x60, nz<W>(D[7])); insn(12);               // MOVE.W D7,$60(A0)
  w32(A[0] + 0x6C, 0); ccr(CCR_Z); insn(24);             // MOVE.L #0,$6C(A0)
  w32(A[0] + 0x70, 0); ccr(CCR_Z); insn(24);             // MOVE.L #0,$70(A0)
  w8(A[0] + 0x41, bset(r8(A[0] + 0x41), 0)); insn(20);   // BSET #0,$41(A0)
  w16(A[0] + 0x5A, 0); ccr(CCR_Z); insn(16);             // MOVE.W #0,$5A(A0)
  A[0] += 0x32; insn(8);                                 // LEA $32(A0),A0
  set16(D[4], 0); ccr(CCR_Z); insn(8);                   // MOVE.W #0,D4
  JSR_STATIC(func_050952, 0x0513B6, 0513B0, 050952, 20); // JSR $050952
  btst(r8(A[0] + 0x0E), 5); insn(16);                    // BTST #5,$E(A0)
  if (br(eq())) goto placed;                             // BEQ.S placed
  JSR_STATIC(func_0509fa, 0x0513C4, 0513BE, 0509FA, 20); // JSR $0509FA
  w8(A[0] + 0x0F, bclr(r8(A[0] + 0x0F), 0)); insn(20);   // BCLR #0,$F(A0)
placed:
  A[0] -= 0x32; insn(8);                                 // LEA -$32(A0),A0
  w16(A[0] + 0x46, 0); ccr(CCR_Z); insn(16);             // MOVE.W #0,$46(A0)
  w16(A[0] + 0x48, 0); ccr(CCR_Z); insn(16);             // MOVE.W #0,$48(A0)
  D[0] = nz<L>(0); insn(4);                              // MOVEQ #0,D0
  set16(D[0], nz<W>(r16(A[0] + 0x32))); insn(12);        // MOVE.W $32(A0),D0
  D[0] = lsl<L>(D[0], 8); insn(24);                      // LSL.L #8,D0
  w32(A[0] + 0x4E, nz<L>(D[0])); insn(16);               // MOVE.L D0,$4E(A0)
  D[0] = nz<L>(0); insn(4);                              // MOVEQ #0,D0
  set16(D[0], nz<W>(r16(A[0] + 0x34))); insn(12);        // MOVE.W $34(A0),D0
  D[0] = lsl<L>(D[0], 8); insn(24);                      // LSL.L #8,D0
  w32(A[0] + 0x52, nz<L>(D[0])); insn(16);               // MOVE.L D0,$52(A0)
  w32(A[0] + 0x68, 0x051412); ccr(0); insn(24);          // MOVE.L #$051412,$68(A0)
  return rts();                                          // RTS
}
