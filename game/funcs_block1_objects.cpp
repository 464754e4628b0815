// Translated functions of the game's first code block: object creation and
// start-up placement ($04FA40-$04FE28), and the object-record routines that
// place listed objects on screen, delete marked ones and run the delayed
// layout write-backs ($04FF4A-$050200).
#include "core/m68k_shape.h"
#include "game/funcs.h"

#include <initializer_list>

using namespace m68k_shape;

// $04FA40: creates an object of type D0.w; result code in D4.l. D5-D7, A3
// and A4 are saved around the map set-up and written nowhere else; A5 and
// A6 are not written. The absolute placement copies two descriptor bytes
// before the map set-up; the relative placement, placed further on, copies
// those and the other fields itself and joins the shared code at the last
// field copy.
void func_04fa40() {
  i32 drop = take_drop();
  cmp<W>(r16(0xFF0640), 55); insn(20);                   // CMPI.W #55,$FF0640
  if (br(lt())) goto alloc;                              // BLT.S alloc
  D[4] = nz<L>(1); insn(4);                              // MOVEQ #1,D4
  return rts(drop);                                      // RTS
alloc:
  w16(0xFF0640, add<W>(r16(0xFF0640), 1)); insn(20);     // ADDQ.W #1,$FF0640
  A[0] = 0xFF0642; insn(12);                             // LEA $FF0642,A0
search:
  nz<L>(r32(A[0])); insn(12);                            // TST.L (A0)
  if (br(eq())) goto found;                              // BEQ.S found
  A[0] += 0xAE; insn(8);                                 // LEA $AE(A0),A0
  if (br(true)) goto search;                             // BRA.S search
found:
  w16(A[0] + 0x10, nz<W>(D[0])); insn(12);               // MOVE.W D0,$10(A0)
  set16(D[0], add<W>(D[0], D[0])); insn(4);              // ADD.W D0,D0
  set16(D[0], add<W>(D[0], D[0])); insn(4);              // ADD.W D0,D0
  A[1] = 0x0593D4; insn(12);                             // LEA $0593D4,A1
  A[1] = r32(A[1] + sx16(D[0])); insn(18);               // MOVEA.L 0(A1,D0.W),A1
  { u32 v = r32(A[1]); A[7] -= 4; w32(A[7], nz<L>(v)); } drop -= 4; insn(20); // MOVE.L (A1),-(A7)
  set8(D[0], nz<B>(r8(A[1] + 0x1A))); insn(12);          // MOVE.B $1A(A1),D0
  D[0] = bset(D[0], 1); insn(10);                        // BSET #1,D0
  btst(D[0], 5); insn(10);                               // BTST #5,D0
  if (br(ne())) goto relative;                           // BNE.W relative
  // Absolute placement at D1, D2 with the layout offset D4.
  w16(A[0] + 0x32, nz<W>(D[1])); insn(12);               // MOVE.W D1,$32(A0)
  w16(A[0] + 0x34, nz<W>(D[2])); insn(12);               // MOVE.W D2,$34(A0)
  w16(A[0] + 0x16, nz<W>(D[4])); insn(12);               // MOVE.W D4,$16(A0)
  w8(A[0] + 0x0F, nz<B>(D[0])); insn(12);                // MOVE.B D0,$F(A0)
  w8(A[0] + 0x0E, nz<B>(r8(A[1] + 0x19))); insn(20);     // MOVE.B $19(A1),$E(A0)
  w8(A[0] + 0x21, nz<B>(r8(A[1] + 0x18))); insn(20);     // MOVE.B $18(A1),$21(A0)
  w8(A[0] + 0x40, nz<B>(r8(A[1] + 0x1B))); insn(20);     // MOVE.B $1B(A1),$40(A0)
  if (br(mi())) goto fields;                             // BMI.S fields
  cmp<L>(r32(A[1] + 0x2A), 0x051412); insn(24);          // CMPI.L #$051412,$2A(A1)
  if (br(ne())) goto fields;                             // BNE.S fields
  { const u32 regs[6] = {D[5], D[6], D[7], A[1], A[3], A[4]}; for (int i = 5; i >= 0; --i) { A[7] -= 4; w32(A[7], regs[i]); } } drop -= 24; insn(56); // MOVEM.L D5-D7/A1/A3/A4,-(A7)
  set8(D[0], nz<B>(r8(A[1] + 0x1B))); insn(12);          // MOVE.B $1B(A1),D0
  set8(D[3], nz<B>(r8(A[1] + 0x1C))); insn(12);          // MOVE.B $1C(A1),D3
  set8(D[4], nz<B>(r8(A[1] + 0x1D))); insn(12);          // MOVE.B $1D(A1),D4
  set16(D[5], nz<W>(r16(A[1] + 0x1E))); insn(12);        // MOVE.W $1E(A1),D5
  set16(D[7], nz<W>(r16(A[1] + 0x20))); insn(12);        // MOVE.W $20(A1),D7
  set16(D[6], nz<W>(r16(A[1] + 0x22))); insn(12);        // MOVE.W $22(A1),D6
  JSR_STATIC(func_051374, 0x04FAD8, 04FAD2, 051374, 20); // JSR $051374
  for (u32* r : {&D[5], &D[6], &D[7], &A[1], &A[3], &A[4]}) { *r = r32(A[7]); A[7] += 4; } drop += 24; insn(60); // MOVEM.L (A7)+,D5-D7/A1/A3/A4
  nz<L>(r32(A[0] + 0x36)); insn(16);                     // TST.L $36(A0)
  if (br(eq())) goto fail3;                              // BEQ.W fail3
fields:
  set8(D[3], nz<B>(r8(A[1] + 0x16))); insn(12);          // MOVE.B $16(A1),D3
  D[3] = bset(D[3], 0); insn(10);                        // BSET #0,D3
  w8(A[0] + 0x06, nz<B>(D[3])); insn(12);                // MOVE.B D3,6(A0)
  w8(A[0] + 0x43, nz<B>(r8(A[1] + 0x14))); insn(20);     // MOVE.B $14(A1),$43(A0)
  w16(A[0] + 0x46, nz<W>(r16(A[1] + 0x24))); insn(20);   // MOVE.W $24(A1),$46(A0)
  w16(A[0] + 0x48, nz<W>(r16(A[1] + 0x26))); insn(20);   // MOVE.W $26(A1),$48(A0)
  w32(A[0] + 0x68, nz<L>(r32(A[1] + 0x2A))); insn(28);   // MOVE.L $2A(A1),$68(A0)
  w16(A[0] + 0x7C, nz<W>(r16(A[1] + 0x28))); insn(20);   // MOVE.W $28(A1),$7C(A0)
  w32(A[0] + 0x80, nz<L>(r32(A[1] + 0x0C))); insn(28);   // MOVE.L $C(A1),$80(A0)
  w32(A[0] + 0x84, nz<L>(r32(A[1] + 0x10))); insn(28);   // MOVE.L $10(A1),$84(A0)
  w32(A[0] + 0x88, nz<L>(r32(A[1] + 0x04))); insn(28);   // MOVE.L 4(A1),$88(A0)
  w32(A[0] + 0x90, nz<L>(r32(A[1] + 0x08))); insn(28);   // MOVE.L 8(A1),$90(A0)
last_field:
  w8(A[0] + 0x9F, nz<B>(r8(A[1] + 0x15))); insn(20);     // MOVE.B $15(A1),$9F(A0)
  // The first long makes the record live: the long at B + the word at B,
  // B being the descriptor's +$08.
  A[2] = r32(A[1] + 0x08); insn(16);                     // MOVEA.L 8(A1),A2
  D[3] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D3
  set16(D[3], nz<W>(r16(A[2]))); insn(8);                // MOVE.W (A2),D3
  D[3] = nz<L>(r32(A[2] + D[3])); insn(18);              // MOVE.L 0(A2,D3.L),D3
  w32(A[0], nz<L>(D[3])); insn(12);                      // MOVE.L D3,(A0)
  A[2] = A[0]; insn(4);                                  // MOVEA.L A0,A2
  // Resource step on the descriptor's +$19 byte.
  set8(D[0], nz<B>(r8(A[1] + 0x19))); insn(12);          // MOVE.B $19(A1),D0
  w8(A[2] + 0x0E, nz<B>(D[0])); insn(12);                // MOVE.B D0,$E(A2)
  set8(D[0], nz<B>(D[0] & 0x1C)); insn(8);               // ANDI.B #$1C,D0
  if (br(eq())) goto units;                              // BEQ.S units
  btst(D[0], 4); insn(10);                               // BTST #4,D0
  if (br(eq())) goto preloaded;                          // BEQ.W preloaded
  if (br(true)) goto group;                              // BRA.S group
units:
  set8(D[0], nz<B>(r8(A[1] + 0x17))); insn(12);          // MOVE.B $17(A1),D0
  A[0] = A[2]; insn(4);                                  // MOVEA.L A2,A0
  JSR_STATIC(func_04f806, 0x04FB5E, 04FB5A, 04F806, 18);  // BSR.W $04F806
  if (br(mi())) goto fail2;                              // BMI.W fail2
group:
  set8(D[0], nz<B>(r8(A[2] + 0x0F))); insn(12);          // MOVE.B $F(A2),D0
  set8(D[0], nz<B>(D[0] & 0x24)); insn(8);               // ANDI.B #$24,D0
  if (br(ne())) goto flag;                               // BNE.S flag
  set8(D[0], nz<B>(r8(0xFF030E))); insn(16);             // MOVE.B $FF030E,D0
  cmp<B>(D[0], r8(0xFF030F)); insn(16);                  // CMP.B $FF030F,D0
  if (br(le())) goto first_group;                        // BLE.S first_group
  w8(0xFF030F, add<B>(r8(0xFF030F), 1)); insn(20);       // ADDQ.B #1,$FF030F
  w8(A[2] + 0x0F, bset(r8(A[2] + 0x0F), 0)); insn(20);   // BSET #0,$F(A2)
  if (br(true)) goto flag;                               // BRA.S flag
first_group:
  w8(0xFF030E, add<B>(r8(0xFF030E), 1)); insn(20);       // ADDQ.B #1,$FF030E
flag:
  w8(0xFF0032, bset(r8(0xFF0032), 5)); insn(24);         // BSET #5,$FF0032
  D[0] = nz<L>(pop_l()); drop += 4; insn(12);            // MOVE.L (A7)+,D0
  if (br(eq())) goto done;                               // BEQ.S done
  A[0] = D[0]; insn(4);                                  // MOVEA.L D0,A0
  D[4] = nz<L>(0); insn(4);                              // MOVEQ #0,D4
  JSR_COMPUTED(A[0], 0x04FBA0, 04FB9E, 16);              // JSR (A0)
done:
  D[4] = nz<L>(0); insn(4);                              // MOVEQ #0,D4
  return rts(drop);                                      // RTS

relative:  // placed relative to the parent at A2; +$16 = -1, no map set-up
  w16(A[0] + 0x16, 0xFFFF); ccr(CCR_N); insn(16);        // MOVE.W #-1,$16(A0)
  w16(A[0] + 0x76, nz<W>(A[2])); insn(12);               // MOVE.W A2,$76(A0)
  D[3] = 1; ccr(0); insn(4);                             // MOVEQ #1,D3
  set8(D[3], nz<B>(D[3] & r8(A[2] + 0x0F))); insn(12);   // AND.B $F(A2),D3
  set8(D[0], nz<B>(D[0] | D[3])); insn(4);               // OR.B D3,D0
  w8(A[0] + 0x0F, nz<B>(D[0])); insn(12);                // MOVE.B D0,$F(A0)
  btst(D[0], 4); insn(10);                               // BTST #4,D0
  if (br(ne())) goto offset;                             // BNE.S offset
  w16(A[0] + 0x32, nz<W>(r16(A[2] + 0x32))); insn(20);   // MOVE.W $32(A2),$32(A0)
  w16(A[0] + 0x34, nz<W>(r16(A[2] + 0x34))); insn(20);   // MOVE.W $34(A2),$34(A0)
  if (br(true)) goto relative_fields;                    // BRA.S relative_fields
offset:  // the parent's position plus the offsets in its frame data (A2)
  set16(D[1], nz<W>(r16(A[2] + 0x32))); insn(12);        // MOVE.W $32(A2),D1
  set16(D[2], nz<W>(r16(A[2] + 0x34))); insn(12);        // MOVE.W $34(A2),D2
  set8(D[4], nz<B>(r8(A[2] + 0x06))); insn(12);          // MOVE.B 6(A2),D4
  A[2] = r32(A[2]); insn(12);                            // MOVEA.L (A2),A2
  set8(D[3], nz<B>(r8(A[2] + 0x0E))); insn(12);          // MOVE.B $E(A2),D3
  ext_w(D[3]); insn(4);                                  // EXT.W D3
  btst(D[4], 3); insn(10);                               // BTST #3,D4
  if (br(eq())) goto plain_x;                            // BEQ.S plain_x
  set16(D[3], neg<W>(D[3])); insn(4);                    // NEG.W D3
plain_x:
  set16(D[1], add<W>(D[1], D[3])); insn(4);              // ADD.W D3,D1
  set8(D[3], nz<B>(r8(A[2] + 0x0F))); insn(12);          // MOVE.B $F(A2),D3
  ext_w(D[3]); insn(4);                                  // EXT.W D3
  set16(D[2], add<W>(D[2], D[3])); insn(4);              // ADD.W D3,D2
  w16(A[0] + 0x32, nz<W>(D[1])); insn(12);               // MOVE.W D1,$32(A0)
  w16(A[0] + 0x34, nz<W>(D[2])); insn(12);               // MOVE.W D2,$34(A0)
relative_fields:
  w8(A[0] + 0x0E, nz<B>(r8(A[1] + 0x19))); insn(20);     // MOVE.B $19(A1),$E(A0)
  w8(A[0] + 0x21, nz<B>(r8(A[1] + 0x18))); insn(20);     // MOVE.B $18(A1),$21(A0)
  set8(D[3], nz<B>(r8(A[1] + 0x16))); insn(12);          // MOVE.B $16(A1),D3
  D[3] = bset(D[3], 0); insn(10);                        // BSET #0,D3
  w8(A[0] + 0x06, nz<B>(D[3])); insn(12);                // MOVE.B D3,6(A0)
  w8(A[0] + 0x43, nz<B>(r8(A[1] + 0x14))); insn(20);     // MOVE.B $14(A1),$43(A0)
  w16(A[0] + 0x46, nz<W>(r16(A[1] + 0x24))); insn(20);   // MOVE.W $24(A1),$46(A0)
  w16(A[0] + 0x48, nz<W>(r16(A[1] + 0x26))); insn(20);   // MOVE.W $26(A1),$48(A0)
  w32(A[0] + 0x68, nz<L>(r32(A[1] + 0x2A))); insn(28);   // MOVE.L $2A(A1),$68(A0)
  w16(A[0] + 0x7C, nz<W>(r16(A[1] + 0x28))); insn(20);   // MOVE.W $28(A1),$7C(A0)
  w32(A[0] + 0x80, nz<L>(r32(A[1] + 0x0C))); insn(28);   // MOVE.L $C(A1),$80(A0)
  w32(A[0] + 0x84, nz<L>(r32(A[1] + 0x10))); insn(28);   // MOVE.L $10(A1),$84(A0)
  w32(A[0] + 0x88, nz<L>(r32(A[1] + 0x04))); insn(28);   // MOVE.L 4(A1),$88(A0)
  w32(A[0] + 0x90, nz<L>(r32(A[1] + 0x08))); insn(28);   // MOVE.L 8(A1),$90(A0)
  if (br(true)) goto last_field;                         // BRA.W last_field

fail2:
  D[4] = nz<L>(2); insn(4);                              // MOVEQ #2,D4
  if (br(true)) goto kill;                               // BRA.S kill
fail3:
  D[4] = nz<L>(3); insn(4);                              // MOVEQ #3,D4
kill:  // the object at A2 goes away: its layout byte takes its type
  btst(r8(A[2] + 0x0E), 5); insn(16);                    // BTST #5,$E(A2)
  if (br(ne())) goto release;                            // BNE.S release
  set16(D[0], nz<W>(r16(A[2] + 0x16))); insn(12);        // MOVE.W $16(A2),D0
  if (br(mi())) goto release;                            // BMI.S release
  cmp<W>(r16(A[2] + 0x10), 0xFF); insn(16);              // CMPI.W #$FF,$10(A2)
  if (br(gt())) goto release;                            // BGT.S release
  A[0] = r32(0xFF2E0C); insn(20);                        // MOVEA.L $FF2E0C,A0
  w8(A[0] + sx16(D[0]) + 3, nz<B>(r8(A[2] + 0x11))); insn(22); // MOVE.B $11(A2),3(A0,D0.W)
release:
  clr_mem<L>(A[2]); insn(20);                            // CLR.L (A2)
  w16(0xFF0640, sub<W>(r16(0xFF0640), 1)); insn(20);     // SUBQ.W #1,$FF0640
  A[7] += 4; drop += 4; insn(8);                         // ADDQ.L #4,A7
  return rts(drop);                                      // RTS

preloaded:  // graphics already in video memory
  JSR_STATIC(func_050846, 0x04FC86, 04FC82, 050846, 18); // BSR.W $050846
  nz<W>(D[1]); insn(4);                                  // TST.W D1
  if (br(ne())) goto group;                              // BNE.W group
  w8(A[2] + 0x0E, bclr(r8(A[2] + 0x0E), 2)); insn(20);   // BCLR #2,$E(A2)
  if (br(true)) goto units;                              // BRA.W units
}

// $04FC96: creates the objects of the record pair at $FF0048 and $FF006E
// at the spawn position of A6.
void func_04fc96() {
  cmp<B>(r8(0xFF0094), 1); insn(20);                     // CMPI.B #1,$FF0094
  if (br(eq())) goto middle;                             // BEQ.S middle
  if (br(lt())) goto low;                                // BLT.S low
  w32(0xFF003C, 0x059388); ccr(0); insn(28);             // MOVE.L #$059388,$FF003C
  if (br(true)) goto first;                              // BRA.S first
low:
  w32(0xFF003C, 0x0592F0); ccr(0); insn(28);             // MOVE.L #$0592F0,$FF003C
  if (br(true)) goto first;                              // BRA.S first
middle:
  w32(0xFF003C, 0x05933C); ccr(0); insn(28);             // MOVE.L #$05933C,$FF003C
first:
  clr_mem<W>(0xFF0052); insn(20);                        // CLR.W $FF0052
  set16(D[0], nz<W>(r16(0xFF0058))); insn(16);           // MOVE.W $FF0058,D0
  if (br(eq())) goto second;                             // BEQ.S second
  clr_mem<W>(0xFF005C); insn(20);                        // CLR.W $FF005C
  cmp<B>(r8(0xFF0066), 0xFF); insn(20);                  // CMPI.B #$FF,$FF0066
  if (br(eq())) goto second;                             // BEQ.S second
  set16(D[1], nz<W>(r16(A[6] + 0x4E))); insn(12);        // MOVE.W $4E(A6),D1
  set16(D[2], nz<W>(r16(A[6] + 0x50))); insn(12);        // MOVE.W $50(A6),D2
  D[4] = nz<L>(0xFFFFFFFF); insn(4);                     // MOVEQ #-1,D4
  JSR_STATIC(func_04fa40, 0x04FCF0, 04FCEC, 04FA40, 18); // BSR.W $04FA40
  nz<L>(D[4]); insn(4);                                  // TST.L D4
  if (br(ne())) return tail_call(0x04FE28);              // BNE.W $04FE28
  A[0] = 0xFF0048; insn(12);                             // LEA $FF0048,A0
  D[0] = nz<L>(0); insn(4);                              // MOVEQ #0,D0
  set8(D[0], nz<B>(r8(0xFF0097))); insn(16);             // MOVE.B $FF0097,D0
  JSR_STATIC(func_04fd64, 0x04FD08, 04FD04, 04FD64, 18); // BSR.W $04FD64
  JSR_STATIC(func_04fdd6, 0x04FD0C, 04FD08, 04FDD6, 18); // BSR.W $04FDD6
second:
  clr_mem<W>(0xFF0078); insn(20);                        // CLR.W $FF0078
  set16(D[0], nz<W>(r16(0xFF007E))); insn(16);           // MOVE.W $FF007E,D0
  if (br(eq())) goto out;                                // BEQ.S out
  cmp<B>(r8(0xFF008C), 0xFF); insn(20);                  // CMPI.B #$FF,$FF008C
  if (br(eq())) goto out;                                // BEQ.S out
  clr_mem<W>(0xFF0082); insn(20);                        // CLR.W $FF0082
  set16(D[1], nz<W>(r16(A[6] + 0x4E))); insn(12);        // MOVE.W $4E(A6),D1
  set16(D[1], add<W>(D[1], 0x2D)); insn(8);              // ADDI.W #$2D,D1
  set16(D[2], nz<W>(r16(A[6] + 0x50))); insn(12);        // MOVE.W $50(A6),D2
  D[4] = nz<L>(0xFFFFFFFF); insn(4);                     // MOVEQ #-1,D4
  JSR_STATIC(func_04fa40, 0x04FD3C, 04FD38, 04FA40, 18); // BSR.W $04FA40
  nz<L>(D[4]); insn(4);                                  // TST.L D4
  if (br(ne())) return tail_call(0x04FE28);              // BNE.W $04FE28
  A[0] = 0xFF006E; insn(12);                             // LEA $FF006E,A0
  D[0] = nz<L>(0); insn(4);                              // MOVEQ #0,D0
  set8(D[0], nz<B>(r8(0xFF0098))); insn(16);             // MOVE.B $FF0098,D0
  JSR_STATIC(func_04fd64, 0x04FD54, 04FD50, 04FD64, 18); // BSR.W $04FD64
  JSR_STATIC(func_04fdd6, 0x04FD58, 04FD54, 04FDD6, 18); // BSR.W $04FDD6
  clr_mem<L>(0xFF031C); insn(28);                        // CLR.L $FF031C
out:
  return rts();                                          // RTS
}

// $04FD64: links the record at A0 with its new object at A2 and sets the
// record's fields from the ROM tables.
void func_04fd64() {
  D[1] = nz<L>(5); insn(4);                              // MOVEQ #5,D1
  cmp<W>(r16(A[0] + 0x10), 0x0102); insn(16);            // CMPI.W #$0102,$10(A0)
  if (br(ne())) goto store;                              // BNE.S store
  D[1] = nz<L>(0); insn(4);                              // MOVEQ #0,D1
store:
  w8(A[0] + 0x24, nz<B>(D[1])); insn(12);                // MOVE.B D1,$24(A0)
  w8(A[0], bset(r8(A[0]), 0)); insn(16);                 // BSET #0,(A0)
  w8(A[0], bclr(r8(A[0]), 1)); insn(16);                 // BCLR #1,(A0)
  w16(A[0] + 0x0A, nz<W>(A[2])); insn(12);               // MOVE.W A2,$A(A0)
  w16(A[2] + 0x7A, nz<W>(A[0])); insn(12);               // MOVE.W A0,$7A(A2)
  cmp<W>(D[0], 6); insn(8);                              // CMPI.W #6,D0
  if (br(le())) goto index;                              // BLE.S index
  D[0] = nz<L>(6); insn(4);                              // MOVEQ #6,D0
index:
  set16(D[0], add<W>(D[0], D[0])); insn(4);              // ADD.W D0,D0
  set16(D[0], add<W>(D[0], D[0])); insn(4);              // ADD.W D0,D0
  A[1] = 0x05F95A; insn(12);                             // LEA $05F95A,A1
  w32(A[0] + 0x1A, nz<L>(r32(A[1] + sx16(D[0])))); insn(30); // MOVE.L 0(A1,D0.W),$1A(A0)
  set8(D[1], nz<B>(r8(A[0] + 0x24))); insn(12);          // MOVE.B $24(A0),D1
  cmp<B>(D[1], r8(A[0] + 0x23)); insn(12);               // CMP.B $23(A0),D1
  if (br(eq())) goto params;                             // BEQ.S params
  nz<W>(r16(A[0] + 0x0C)); insn(12);                     // TST.W $C(A0)
  if (br(ne())) goto out;                                // BNE.S out
  w8(A[0] + 0x23, nz<B>(D[1])); insn(12);                // MOVE.B D1,$23(A0)
params:
  A[1] = r32(0xFF003C); insn(20);                        // MOVEA.L $FF003C,A1
  D[1] = nz<L>(0); insn(4);                              // MOVEQ #0,D1
  set8(D[1], nz<B>(r8(A[1] + 1))); insn(12);             // MOVE.B 1(A1),D1
  w16(A[2] + 0x7C, nz<W>(D[1])); insn(12);               // MOVE.W D1,$7C(A2)
  set16(D[1], nz<W>(r16(A[1] + 2))); insn(12);           // MOVE.W 2(A1),D1
  cmp<W>(D[1], r16(A[0] + 0x0C)); insn(12);              // CMP.W $C(A0),D1
  if (br(le())) goto out;                                // BLE.S out
  w16(A[0] + 0x0C, nz<W>(D[1])); insn(12);               // MOVE.W D1,$C(A0)
out:
  return rts();                                          // RTS
}

// $04FDD6: reserves space from the running offset $FF031C for the object
// at A2 of the record at A0.
void func_04fdd6() {
  D[4] = nz<L>(r32(0xFF031C)); insn(20);                 // MOVE.L $FF031C,D4
  if (br(eq())) goto out;                                // BEQ.S out
  nz<W>(r16(A[0] + 0x10)); insn(12);                     // TST.W $10(A0)
  if (br(eq())) goto out;                                // BEQ.S out
  set16(D[0], nz<W>(r16(A[0] + 0x10))); insn(12);        // MOVE.W $10(A0),D0
  set16(D[0], add<W>(D[0], D[0])); insn(4);              // ADD.W D0,D0
  set16(D[0], add<W>(D[0], D[0])); insn(4);              // ADD.W D0,D0
  A[1] = 0x0593D4; insn(12);                             // LEA $0593D4,A1
  A[1] = r32(A[1] + sx16(D[0])); insn(18);               // MOVEA.L 0(A1,D0.W),A1
  D[1] = nz<L>(0); insn(4);                              // MOVEQ #0,D1
  set8(D[1], nz<B>(r8(A[1] + 0x17))); insn(12);          // MOVE.B $17(A1),D1
  set16(D[1], lsl<W>(D[1], 7)); insn(20);                // LSL.W #7,D1
  D[1] = add<L>(D[1], D[4]); insn(8);                    // ADD.L D4,D1
  cmp<L>(D[1], 0x8000); insn(14);                        // CMPI.L #$8000,D1
  if (br(gt())) goto out;                                // BGT.S out
  w32(0xFF031C, nz<L>(D[1])); insn(20);                  // MOVE.L D1,$FF031C
  A[0] = A[2]; insn(4);                                  // MOVEA.L A2,A0
  JSR_STATIC(func_04f8d8, 0x04FE14, 04FE10, 04F8D8, 18);  // BSR.W $04F8D8
  D[4] = sub<L>(D[4], 0x8B00); insn(16);                 // SUBI.L #$8B00,D4
  w16(A[2] + 0x0C, nz<W>(D[4])); insn(12);               // MOVE.W D4,$C(A2)
  set16(D[4], asr<W>(D[4], 5)); insn(16);                // ASR.W #5,D4
  w16(A[2] + 0x04, nz<W>(D[4])); insn(12);               // MOVE.W D4,4(A2)
out:
  return rts();                                          // RTS
}

// $04FE28: a creation failed at start-up: raises TRAP #0 with a marker
// long on the stack, then discards it.
void func_04fe28() {
  i32 drop = take_drop();
  push_l(0x0004FE38); drop -= 4; insn(20);               // PEA ($04FE38).L
  trap_resume(0, 0x04FE30);                              // TRAP #0
  clr_mem<L>(A[7]); A[7] += 4; drop += 4; insn(20);      // CLR.L (A7)+
  return rts(drop);                                      // RTS
}

// $04FF4A: screen coordinates and visibility of every listed object;
// objects outside their window are marked for deletion.
void func_04ff4a() {
  A[5] = 0xFF2BBA; insn(12);                             // LEA $FF2BBA,A5
  set16(D[4], nz<W>(r16(0xFF2DEE))); insn(16);           // MOVE.W $FF2DEE,D4
  set16(D[4], sub<W>(D[4], 0x80)); insn(8);              // SUBI.W #$80,D4
  set16(D[5], nz<W>(r16(0xFF2DF0))); insn(16);           // MOVE.W $FF2DF0,D5
  set16(D[5], sub<W>(D[5], 0x80)); insn(8);              // SUBI.W #$80,D5
  set16(D[1], nz<W>(0x1DF)); insn(8);                    // MOVE.W #$1DF,D1
  set16(D[2], nz<W>(0x17F)); insn(8);                    // MOVE.W #$17F,D2
  D[6] = nz<L>(0xFFFFFFB8); insn(4);                     // MOVEQ #-72,D6
  A[3] = 0x287; insn(8);                                 // MOVEA.W #$287,A3
  A[2] = 0x22D; insn(8);                                 // MOVEA.W #$22D,A2
  D[7] = nz<L>(0xFFFFFFFE); insn(4);                     // MOVEQ #-2,D7
  A[4] = 0x1E1; insn(8);                                 // MOVEA.W #$1E1,A4
  A[6] = 0x60; insn(8);                                  // MOVEA.W #$60,A6
  D[3] = nz<L>(0x00FF0000); insn(12);                    // MOVE.L #$00FF0000,D3
next:
  set16(D[3], nz<W>(r16(A[5]))); A[5] += 2; insn(8);     // MOVE.W (A5)+,D3
  if (br(eq())) goto done;                               // BEQ.W done
  A[0] = D[3]; insn(4);                                  // MOVEA.L D3,A0
  set16(D[0], nz<W>(r16(A[0] + 0x0E))); insn(12);        // MOVE.W $E(A0),D0
  set16(D[0], nz<W>(D[0] & 0x2020)); insn(8);            // ANDI.W #$2020,D0
  if (br(ne())) goto tied;                               // BNE.W tied
  cmp<W>(r16(A[0] + 0x20), 5); insn(16);                 // CMPI.W #5,$20(A0)
  if (br(eq())) goto fixed_window;                       // BEQ.S fixed_window
  set16(D[0], nz<W>(r16(A[0] + 0x32))); insn(12);        // MOVE.W $32(A0),D0
  set16(D[0], sub<W>(D[0], D[4])); insn(4);              // SUB.W D4,D0
  cmp<W>(D[0], A[2]); insn(4);                           // CMP.W A2,D0
  if (br(cs())) goto shown_x;                            // BCS.S shown_x
  cmp<W>(D[0], A[3]); insn(4);                           // CMP.W A3,D0
  if (br(ls())) goto partial_x;                          // BLS.S partial_x
  cmp<W>(D[0], D[6]); insn(4);                           // CMP.W D6,D0
  if (br(hi())) goto partial_x;                          // BHI.S partial_x
  if (br(true)) goto off;                                // BRA.S off
shown_x:
  w16(A[0] + 0x0A, nz<W>(D[0])); insn(12);               // MOVE.W D0,$A(A0)
  set16(D[0], nz<W>(r16(A[0] + 0x34))); insn(12);        // MOVE.W $34(A0),D0
  set16(D[0], sub<W>(D[0], D[5])); insn(4);              // SUB.W D5,D0
  cmp<W>(D[0], A[4]); insn(4);                           // CMP.W A4,D0
  if (br(ls())) goto shown;                              // BLS.S shown
  cmp<W>(D[0], D[7]); insn(4);                           // CMP.W D7,D0
  if (br(hi())) goto shown;                              // BHI.S shown
  if (br(true)) goto off;                                // BRA.S off
shown:
  w16(A[0] + 0x08, nz<W>(D[0])); insn(12);               // MOVE.W D0,8(A0)
  w8(A[0] + 0x06, bclr(r8(A[0] + 0x06), 1)); insn(20);   // BCLR #1,6(A0)
  if (br(true)) goto next;                               // BRA.S next
partial_x:
  w8(A[0] + 0x06, bset(r8(A[0] + 0x06), 1)); insn(20);   // BSET #1,6(A0)
  w16(A[0] + 0x0A, nz<W>(D[0])); insn(12);               // MOVE.W D0,$A(A0)
  set16(D[0], nz<W>(r16(A[0] + 0x34))); insn(12);        // MOVE.W $34(A0),D0
  set16(D[0], sub<W>(D[0], D[5])); insn(4);              // SUB.W D5,D0
  cmp<W>(D[0], A[4]); insn(4);                           // CMP.W A4,D0
  if (br(ls())) goto next;                               // BLS.S next
  cmp<W>(D[0], D[7]); insn(4);                           // CMP.W D7,D0
  if (br(hi())) goto next;                               // BHI.S next
off:
  w8(A[0] + 0x06, bset(r8(A[0] + 0x06), 1)); insn(20);   // BSET #1,6(A0)
  btst(r8(A[0] + 0x0F), 3); insn(16);                    // BTST #3,$F(A0)
  if (br(ne())) goto next;                               // BNE.S next
  w8(0xFF0033, bset(r8(0xFF0033), 1)); insn(24);         // BSET #1,$FF0033
  w8(A[0] + 0x0E, bset(r8(A[0] + 0x0E), 7)); insn(20);   // BSET #7,$E(A0)
  if (br(true)) goto next;                               // BRA.W next
fixed_window:
  set16(D[0], nz<W>(r16(A[0] + 0x32))); insn(12);        // MOVE.W $32(A0),D0
  set16(D[0], sub<W>(D[0], D[4])); insn(4);              // SUB.W D4,D0
  cmp<W>(D[0], A[6]); insn(4);                           // CMP.W A6,D0
  if (br(lt())) goto off;                                // BLT.S off
  cmp<W>(D[0], D[1]); insn(4);                           // CMP.W D1,D0
  if (br(hi())) goto off;                                // BHI.S off
  w16(A[0] + 0x0A, nz<W>(D[0])); insn(12);               // MOVE.W D0,$A(A0)
  set16(D[0], nz<W>(r16(A[0] + 0x34))); insn(12);        // MOVE.W $34(A0),D0
  set16(D[0], sub<W>(D[0], D[5])); insn(4);              // SUB.W D5,D0
  cmp<W>(D[0], A[6]); insn(4);                           // CMP.W A6,D0
  if (br(lt())) goto off;                                // BLT.S off
  cmp<W>(D[0], D[2]); insn(4);                           // CMP.W D2,D0
  if (br(hi())) goto off;                                // BHI.S off
  w16(A[0] + 0x08, nz<W>(D[0])); insn(12);               // MOVE.W D0,8(A0)
  w8(A[0] + 0x06, bclr(r8(A[0] + 0x06), 1)); insn(20);   // BCLR #1,6(A0)
  if (br(true)) goto next;                               // BRA.W next
tied:
  btst(D[0], 13); insn(10);                              // BTST #13,D0
  if (br(ne())) goto locked;                             // BNE.S locked
  set16(D[3], nz<W>(r16(A[0] + 0x76))); insn(12);        // MOVE.W $76(A0),D3
  A[1] = D[3]; insn(4);                                  // MOVEA.L D3,A1
  set8(D[0], nz<B>(r8(A[1] + 0x06))); insn(12);          // MOVE.B 6(A1),D0
  set8(D[0], nz<B>(D[0] & 0x8E)); insn(8);               // ANDI.B #$8E,D0
  set8(D[3], nz<B>(r8(A[0] + 0x06))); insn(12);          // MOVE.B 6(A0),D3
  set8(D[3], nz<B>(D[3] & 0x71)); insn(8);               // ANDI.B #$71,D3
  set8(D[0], nz<B>(D[0] | D[3])); insn(4);               // OR.B D3,D0
  w8(A[0] + 0x06, nz<B>(D[0])); insn(12);                // MOVE.B D0,6(A0)
  set16(D[0], nz<W>(r16(A[0] + 0x32))); insn(12);        // MOVE.W $32(A0),D0
  set16(D[0], sub<W>(D[0], D[4])); insn(4);              // SUB.W D4,D0
  w16(A[0] + 0x0A, nz<W>(D[0])); insn(12);               // MOVE.W D0,$A(A0)
  set16(D[0], nz<W>(r16(A[0] + 0x34))); insn(12);        // MOVE.W $34(A0),D0
  set16(D[0], sub<W>(D[0], D[5])); insn(4);              // SUB.W D5,D0
  w16(A[0] + 0x08, nz<W>(D[0])); insn(12);               // MOVE.W D0,8(A0)
  if (br(true)) goto next;                               // BRA.W next
locked:
  btst(D[0], 5); insn(10);                               // BTST #5,D0
  if (br(ne())) goto both;                               // BNE.S both
  set16(D[0], nz<W>(r16(A[0] + 0x0A))); insn(12);        // MOVE.W $A(A0),D0
  set16(D[0], add<W>(D[0], D[4])); insn(4);              // ADD.W D4,D0
  w16(A[0] + 0x32, nz<W>(D[0])); insn(12);               // MOVE.W D0,$32(A0)
  set16(D[0], nz<W>(r16(A[0] + 0x08))); insn(12);        // MOVE.W 8(A0),D0
  set16(D[0], add<W>(D[0], D[5])); insn(4);              // ADD.W D5,D0
  w16(A[0] + 0x34, nz<W>(D[0])); insn(12);               // MOVE.W D0,$34(A0)
  if (br(true)) goto next;                               // BRA.W next
both:
  set16(D[3], nz<W>(r16(A[0] + 0x76))); insn(12);        // MOVE.W $76(A0),D3
  A[1] = D[3]; insn(4);                                  // MOVEA.L D3,A1
  set8(D[0], nz<B>(r8(A[1] + 0x06))); insn(12);          // MOVE.B 6(A1),D0
  set8(D[0], nz<B>(D[0] & 0x8E)); insn(8);               // ANDI.B #$8E,D0
  set8(D[3], nz<B>(r8(A[0] + 0x06))); insn(12);          // MOVE.B 6(A0),D3
  set8(D[3], nz<B>(D[3] & 0x71)); insn(8);               // ANDI.B #$71,D3
  set8(D[0], nz<B>(D[0] | D[3])); insn(4);               // OR.B D3,D0
  w8(A[0] + 0x06, nz<B>(D[0])); insn(12);                // MOVE.B D0,6(A0)
  set16(D[0], nz<W>(r16(A[1] + 0x0A))); insn(12);        // MOVE.W $A(A1),D0
  w16(A[1] + 0x0A, nz<W>(D[0])); insn(12);               // MOVE.W D0,$A(A1)
  set16(D[0], add<W>(D[0], D[4])); insn(4);              // ADD.W D4,D0
  w16(A[0] + 0x32, nz<W>(D[0])); insn(12);               // MOVE.W D0,$32(A0)
  set16(D[0], nz<W>(r16(A[1] + 0x08))); insn(12);        // MOVE.W 8(A1),D0
  w16(A[1] + 0x08, nz<W>(D[0])); insn(12);               // MOVE.W D0,8(A1)
  set16(D[0], add<W>(D[0], D[5])); insn(4);              // ADD.W D5,D0
  w16(A[0] + 0x34, nz<W>(D[0])); insn(12);               // MOVE.W D0,$34(A0)
  if (br(true)) goto next;                               // BRA.W next
done:
  return rts();                                          // RTS
}

// $0500DA: deletes the objects marked for deletion and compacts the list.
void func_0500da() {
  w8(0xFF0033, bclr(r8(0xFF0033), 1)); insn(24);         // BCLR #1,$FF0033
  if (br(ne())) goto work;                               // BNE.S work
  return rts();                                          // RTS
work:
  A[5] = 0xFF2BBA; insn(12);                             // LEA $FF2BBA,A5
  A[4] = A[5]; insn(4);                                  // MOVEA.L A5,A4
  D[5] = nz<L>(0); insn(4);                              // MOVEQ #0,D5
  D[3] = nz<L>(0x00FF0000); insn(12);                    // MOVE.L #$00FF0000,D3
next:
  set16(D[3], nz<W>(r16(A[5]))); A[5] += 2; insn(8);     // MOVE.W (A5)+,D3
  if (br(eq())) goto end;                                // BEQ.W end
  A[0] = D[3]; insn(4);                                  // MOVEA.L D3,A0
  w8(A[0] + 0x0E, bclr(r8(A[0] + 0x0E), 7)); insn(20);   // BCLR #7,$E(A0)
  if (br(ne())) goto remove;                             // BNE.S remove
  w16(A[4], nz<W>(D[3])); A[4] += 2; insn(8);            // MOVE.W D3,(A4)+
  if (br(true)) goto next;                               // BRA.S next
remove:
  set16(D[5], add<W>(D[5], 1)); insn(4);                 // ADDQ.W #1,D5
  D[0] = nz<L>(0); insn(4);                              // MOVEQ #0,D0
  set8(D[0], nz<B>(r8(A[0] + 0x43))); insn(12);          // MOVE.B $43(A0),D0
  if (br(eq())) goto write_back;                         // BEQ.S write_back
  set16(D[0], lsl<W>(D[0], 2)); insn(10);                // LSL.W #2,D0
  A[1] = 0x059A24; insn(12);                             // LEA $059A24,A1
  A[1] = r32(A[1] + sx16(D[0])); insn(18);               // MOVEA.L 0(A1,D0.W),A1
  JSR_COMPUTED(A[1], 0x050122, 050120, 16);              // JSR (A1)
  A[0] = D[3]; insn(4);                                  // MOVEA.L D3,A0
write_back:
  set16(D[0], nz<W>(r16(A[0] + 0x0E))); insn(12);        // MOVE.W $E(A0),D0
  btst(D[0], 6); insn(10);                               // BTST #6,D0
  if (br(ne())) goto groups;                             // BNE.S groups
  set16(D[1], nz<W>(r16(A[0] + 0x16))); insn(12);        // MOVE.W $16(A0),D1
  if (br(mi())) goto groups;                             // BMI.S groups
  btst(D[0], 9); insn(10);                               // BTST #9,D0
  if (br(eq())) goto at_once;                            // BEQ.S at_once
  cmp<W>(r16(0xFF360E), 20); insn(20);                   // CMPI.W #20,$FF360E
  if (br(ge())) goto at_once;                            // BGE.S at_once
  w16(0xFF360E, add<W>(r16(0xFF360E), 1)); insn(20);     // ADDQ.W #1,$FF360E
  A[1] = 0xFF3610; insn(12);                             // LEA $FF3610,A1
find:
  nz<L>(r32(A[1])); A[1] += 4; insn(12);                 // TST.L (A1)+
  if (br(ne())) goto find;                               // BNE.S find
  A[1] -= 4; insn(8);                                    // SUBQ.L #4,A1
  w8(A[1], 0x5A); ccr(0); insn(12);                      // MOVE.B #$5A,(A1)
  w8(A[1] + 1, nz<B>(r8(A[0] + 0x11))); insn(20);        // MOVE.B $11(A0),1(A1)
  w16(A[1] + 2, nz<W>(D[1])); insn(12);                  // MOVE.W D1,2(A1)
  if (br(true)) goto groups;                             // BRA.S groups
at_once:
  A[1] = r32(0xFF2E0C); insn(20);                        // MOVEA.L $FF2E0C,A1
  w8(A[1] + sx16(D[1]) + 3, nz<B>(r8(A[0] + 0x11))); insn(22); // MOVE.B $11(A0),3(A1,D1.W)
groups:  // D0.w keeps the flag word +$0E for the unit test at the end
  set8(D[1], nz<B>(r8(A[0] + 0x0F))); insn(12);          // MOVE.B $F(A0),D1
  set8(D[1], nz<B>(D[1] & 0x24)); insn(8);               // ANDI.B #$24,D1
  if (br(ne())) goto clear;                              // BNE.S clear
  btst(r8(A[0] + 0x0F), 0); insn(16);                    // BTST #0,$F(A0)
  if (br(eq())) goto group0;                             // BEQ.S group0
  w8(0xFF030F, sub<B>(r8(0xFF030F), 1)); insn(20);       // SUBQ.B #1,$FF030F
  if (br(true)) goto clear;                              // BRA.S clear
group0:
  w8(0xFF030E, sub<B>(r8(0xFF030E), 1)); insn(20);       // SUBQ.B #1,$FF030E
clear:
  clr_mem<L>(A[0]); insn(20);                            // CLR.L (A0)
  clr_mem<B>(A[0] + 0x41); insn(16);                     // CLR.B $41(A0)
  clr_mem<W>(A[0] + 0x18); insn(16);                     // CLR.W $18(A0)
  clr_mem<W>(A[0] + 0x1C); insn(16);                     // CLR.W $1C(A0)
  clr_mem<W>(A[0] + 0x1E); insn(16);                     // CLR.W $1E(A0)
  clr_mem<W>(A[0] + 0x76); insn(16);                     // CLR.W $76(A0)
  clr_mem<W>(A[0] + 0x78); insn(16);                     // CLR.W $78(A0)
  clr_mem<W>(A[0] + 0x5E); insn(16);                     // CLR.W $5E(A0)
  clr_mem<W>(A[0] + 0xA0); insn(16);                     // CLR.W $A0(A0)
  clr_mem<W>(A[0] + 0xA2); insn(16);                     // CLR.W $A2(A0)
  clr_mem<W>(A[0] + 0xA4); insn(16);                     // CLR.W $A4(A0)
  clr_mem<W>(A[0] + 0xA6); insn(16);                     // CLR.W $A6(A0)
  clr_mem<W>(A[0] + 0xA8); insn(16);                     // CLR.W $A8(A0)
  clr_mem<W>(A[0] + 0xAA); insn(16);                     // CLR.W $AA(A0)
  clr_mem<W>(A[0] + 0xAC); insn(16);                     // CLR.W $AC(A0)
  clr_mem<W>(A[0] + 0x7A); insn(16);                     // CLR.W $7A(A0)
  set16(D[0], nz<W>(D[0] & 0x1400)); insn(8);            // ANDI.W #$1400,D0
  if (br(ne())) goto no_units;                           // BNE.S no_units
  JSR_STATIC(func_04f8d8, 0x0501DA, 0501D6, 04F8D8, 18);  // BSR.W $04F8D8
  if (br(true)) goto next;                               // BRA.W next
no_units:
  w16(A[0] + 0x04, 0xFFFF); ccr(CCR_N); insn(16);        // MOVE.W #-1,4(A0)
  if (br(true)) goto next;                               // BRA.W next
end:
  w16(A[4], nz<W>(D[3])); insn(8);                       // MOVE.W D3,(A4)
  nz<W>(D[5]); insn(4);                                  // TST.W D5
  if (br(ne())) goto count;                              // BNE.S count
  w8(0xFF0033, bset(r8(0xFF0033), 1)); insn(24);         // BSET #1,$FF0033
  return rts();                                          // RTS
count:
  w16(0xFF0640, sub<W>(r16(0xFF0640), D[5])); insn(20);  // SUB.W D5,$FF0640
  return rts();                                          // RTS
}

// $050200: counts down the pending layout write-backs and performs those
// that expire (only on frames with bit 4 of $FF0032 clear).
void func_050200() {
  btst(r8(0xFF0032), 4); insn(20);                       // BTST #4,$FF0032
  if (br(ne())) goto out;                                // BNE.S out
  set16(D[0], nz<W>(r16(0xFF360E))); insn(16);           // MOVE.W $FF360E,D0
  A[0] = 0xFF3610; insn(12);                             // LEA $FF3610,A0
  insn(10); goto count;                                  // BRA.S count
entry:
  nz<L>(r32(A[0])); insn(12);                            // TST.L (A0)
  if (br(eq())) goto skip;                               // BEQ.S skip
  w8(A[0], sub<B>(r8(A[0]), 1)); insn(12);               // SUBQ.B #1,(A0)
  if (br(ne())) goto skip;                               // BNE.S skip
  set16(D[1], nz<W>(r16(A[0] + 2))); insn(12);           // MOVE.W 2(A0),D1
  A[1] = r32(0xFF2E0C); insn(20);                        // MOVEA.L $FF2E0C,A1
  w8(A[1] + sx16(D[1]) + 3, nz<B>(r8(A[0] + 1))); insn(22); // MOVE.B 1(A0),3(A1,D1.W)
  w16(0xFF360E, sub<W>(r16(0xFF360E), 1)); insn(20);     // SUBQ.W #1,$FF360E
  clr_mem<L>(A[0]); insn(20);                            // CLR.L (A0)
skip:
  A[0] += 4; insn(8);                                    // ADDQ.L #4,A0
count:  // the count's n entries: the DBF runs n + 1 times
  if (dbf(D[0])) goto entry;                             // DBF D0,entry
out:
  return rts();                                          // RTS
}
