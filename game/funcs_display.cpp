// Translated display routines: one row of 16x16 blocks of the level grid
// drawn into the plane name table (spawning the objects its blocks carry),
// the redraw of every visible row at a mode start, the first line's scroll
// values, and the list of running tile animations turned into commands of
// the per-frame DMA queue.
#include "core/m68k_shape.h"
#include "game/funcs.h"

using namespace m68k_shape;

// ---- $052FAE: draw one grid row ---------------------------------------------------

// In: A1 = level record ($FF2DEA), D0 = address of the grid row, D1 = its
// cell row, $FF0318 = grid row + 1. Writes the top cells of the row's blocks,
// then the bottom cells, each cell row wrapping once to column 0; the bottom
// walk also spawns the objects the drawn blocks carry. The walk state lives
// in D5-D7 and A3-A6, which the spawn routine preserves.
void func_052fae() {
  i32 drop = take_drop();
  // Margin and first pixel column.
  D[2] = nz<L>(64); insn(4);                             // MOVEQ #64,D2
  set16(D[3], nz<W>(r16(A[1] + 4))); insn(12);           // MOVE.W 4(A1),D3
  set16(D[3], nz<W>(D[3] & 0xFFF0)); insn(8);            // ANDI.W #$FFF0,D3
  set16(D[4], nz<W>(D[3])); insn(4);                     // MOVE.W D3,D4
  set16(D[4], sub<W>(D[4], r16(A[1] + 0x0C))); insn(12); // SUB.W $C(A1),D4
  set16(D[4], sub<W>(D[4], D[2])); insn(4);              // SUB.W D2,D4
  if (br(pl())) goto left_ok;                            // BPL.S left_ok
  set16(D[2], add<W>(D[2], D[4])); insn(4);              // ADD.W D4,D2
left_ok:
  set16(D[4], nz<W>(D[3])); insn(4);                     // MOVE.W D3,D4
  set16(D[4], sub<W>(D[4], D[2])); insn(4);              // SUB.W D2,D4
  w16(0xFF031C, nz<W>(D[4])); insn(16);                  // MOVE.W D4,$FF031C
  A[6] = sx16(D[4]); insn(4);                            // MOVEA.W D4,A6
  set16(D[6], nz<W>(D[4])); insn(4);                     // MOVE.W D4,D6
  set16(D[6], lsr<W>(D[6], 3)); insn(12);                // LSR.W #3,D6
  A[2] = D[0]; insn(4);                                  // MOVEA.L D0,A2
  A[2] += sx16(D[6]); insn(8);                           // ADDA.W D6,A2

  // Width in blocks.
  set16(D[5], 384); ccr(0); insn(8);                     // MOVE.W #384,D5
  set16(D[5], add<W>(D[5], D[2])); insn(4);              // ADD.W D2,D5
  set16(D[4], nz<W>(r16(A[1] + 0x0E))); insn(12);        // MOVE.W $E(A1),D4
  set16(D[4], sub<W>(D[4], D[2])); insn(4);              // SUB.W D2,D4
  set16(D[4], sub<W>(D[4], D[3])); insn(4);              // SUB.W D3,D4
  if (br(pl())) goto right_ok;                           // BPL.S right_ok
  set16(D[5], add<W>(D[5], D[4])); insn(4);              // ADD.W D4,D5
right_ok:
  set16(D[5], lsr<W>(D[5], 4)); insn(14);                // LSR.W #4,D5
  set16(D[5], sub<W>(D[5], 1)); insn(4);                 // SUBQ.W #1,D5

  // Name-table addresses: row start in D7, first column in D3, cells
  // before the wrap in D0.
  D[4] = nz<L>(0x3F); insn(4);                           // MOVEQ #$3F,D4
  set16(D[1], nz<W>(D[1] & D[4])); insn(4);              // AND.W D4,D1
  set16(D[1], lsl<W>(D[1], 7)); insn(20);                // LSL.W #7,D1
  set16(D[1], nz<W>(D[1] | 0x6000)); insn(8);            // ORI.W #$6000,D1
  set16(D[7], nz<W>(D[1])); insn(4);                     // MOVE.W D1,D7
  set16(D[6], nz<W>(D[6] & D[4])); insn(4);              // AND.W D4,D6
  D[0] = nz<L>(64); insn(4);                             // MOVEQ #64,D0
  set16(D[0], sub<W>(D[0], D[6])); insn(4);              // SUB.W D6,D0
  set16(D[6], add<W>(D[6], D[6])); insn(4);              // ADD.W D6,D6
  set16(D[3], nz<W>(D[1])); insn(4);                     // MOVE.W D1,D3
  set16(D[3], add<W>(D[3], D[6])); insn(4);              // ADD.W D6,D3
  set16(D[2], nz<W>(D[5])); insn(4);                     // MOVE.W D5,D2

  // The data port in A5, the control port at 4(A5).
  A[5] = 0x00C00000; insn(12);                           // LEA $C00000,A5
  w16(A[5] + 4, 0x8F02); ccr(CCR_N); insn(16);           // MOVE.W #$8F02,4(A5)
  w16(A[5] + 4, nz<W>(D[3])); insn(12);                  // MOVE.W D3,4(A5)
  w16(A[5] + 4, 0x0003); ccr(0); insn(16);               // MOVE.W #$0003,4(A5)

  // Top cells.
  set16(D[6], nz<W>(D[0])); insn(4);                     // MOVE.W D0,D6
  A[3] = A[2]; insn(4);                                  // MOVEA.L A2,A3
  A[0] = 0x00008000; insn(12);                           // MOVEA.L #$8000,A0
  A[4] = r32(A[1] + 0x1E); insn(16);                     // MOVEA.L $1E(A1),A4
  A[4] += A[0]; insn(8);                                 // ADDA.L A0,A4
top:
  set16(D[6], sub<W>(D[6], 2)); insn(4);                 // SUBQ.W #2,D6
  if (br(pl())) goto top_cell;                           // BPL.S top_cell
  w16(A[5] + 4, nz<W>(D[7])); insn(12);                  // MOVE.W D7,4(A5)
  w16(A[5] + 4, 0x0003); ccr(0); insn(16);               // MOVE.W #$0003,4(A5)
  D[6] = nz<L>(100); insn(4);                            // MOVEQ #100,D6
top_cell:
  set16(D[4], nz<W>(r16(A[3]))); A[3] += 2; insn(8);     // MOVE.W (A3)+,D4
  set16(D[4], sub<W>(D[4], A[0])); insn(4);              // SUB.W A0,D4
  w32(A[5], nz<L>(r32(A[4] + sx16(D[4])))); insn(26);    // MOVE.L 0(A4,D4.W),(A5)
  if (dbf(D[5])) goto top;                               // DBF D5,top

  // Bottom cells: the next cell row.
  set16(D[3], add<W>(D[3], 0x80)); insn(8);              // ADDI.W #$80,D3
  set16(D[7], add<W>(D[7], 0x80)); insn(8);              // ADDI.W #$80,D7
  w16(A[5] + 4, nz<W>(D[3])); insn(12);                  // MOVE.W D3,4(A5)
  w16(A[5] + 4, 0x0003); ccr(0); insn(16);               // MOVE.W #$0003,4(A5)
  set16(D[6], nz<W>(D[0])); insn(4);                     // MOVE.W D0,D6
  set16(D[5], nz<W>(D[2])); insn(4);                     // MOVE.W D2,D5
  A[3] = A[2]; insn(4);                                  // MOVEA.L A2,A3
bottom:
  set16(D[6], sub<W>(D[6], 2)); insn(4);                 // SUBQ.W #2,D6
  if (br(pl())) goto bottom_cell;                        // BPL.S bottom_cell
  w16(A[5] + 4, nz<W>(D[7])); insn(12);                  // MOVE.W D7,4(A5)
  w16(A[5] + 4, 0x0003); ccr(0); insn(16);               // MOVE.W #$0003,4(A5)
  D[6] = nz<L>(100); insn(4);                            // MOVEQ #100,D6
bottom_cell:
  set16(D[4], nz<W>(r16(A[3]))); A[3] += 2; insn(8);     // MOVE.W (A3)+,D4
  set16(D[4], sub<W>(D[4], A[0])); insn(4);              // SUB.W A0,D4
  w32(A[5], nz<L>(r32(A[4] + sx16(D[4]) + 4))); insn(26); // MOVE.L 4(A4,D4.W),(A5)
  // The object the block carries, once.
  set16(D[4], add<W>(D[4], A[0])); insn(4);              // ADD.W A0,D4
  set16(D[4], lsr<W>(D[4], 1)); insn(8);                 // LSR.W #1,D4
  A[2] = r32(0xFF2E0C); insn(20);                        // MOVEA.L $FF2E0C,A2
  set16(D[0], nz<W>(r16(A[2] + sx16(D[4]) + 2))); insn(14); // MOVE.W 2(A2,D4.W),D0
  if (br(eq())) goto next_block;                         // BEQ.S next_block
  set16(D[0], nz<W>(D[0] & 0xFF)); insn(8);              // ANDI.W #$FF,D0
  if (br(eq())) goto next_block;                         // BEQ.S next_block
  clr_mem<B>(A[2] + sx16(D[4]) + 3); insn(18);           // CLR.B 3(A2,D4.W)
  set16(D[1], nz<W>(A[6])); insn(4);                     // MOVE.W A6,D1
  set16(D[2], nz<W>(r16(0xFF0318))); insn(16);           // MOVE.W $FF0318,D2
  set16(D[2], lsl<W>(D[2], 4)); insn(14);                // LSL.W #4,D2
  push_l(nz<L>(D[4])); drop -= 4; insn(12);              // MOVE.L D4,-(A7)
  JSR_STATIC(func_04fa40, 0x0530A6, 0530A0, 04FA40, 20); // JSR $04FA40
  D[4] = nz<L>(pop_l()); drop += 4; insn(12);            // MOVE.L (A7)+,D4
  A[0] = 0x00008000; insn(12);                           // MOVEA.L #$8000,A0
next_block:
  A[6] += 16; insn(8);                                   // LEA 16(A6),A6
  if (dbf(D[5])) goto bottom;                            // DBF D5,bottom
  return rts(drop);                                      // RTS
}

// ---- $053276: display on and redraw of the visible grid ------------------------------

namespace {

// MOVEM.L D1/D2/A1,-(A7): the highest register first, at the highest address.
void push_d1_d2_a1() {
  A[7] -= 12;
  w32(A[7] + 8, A[1]);
  w32(A[7] + 4, D[2]);
  w32(A[7], D[1]);
}
// MOVEM.L (A7)+,D1/D2/A1: D1 first, from the lowest address upward.
void pop_d1_d2_a1() {
  D[1] = r32(A[7]);
  D[2] = r32(A[7] + 4);
  A[1] = r32(A[7] + 8);
  A[7] += 12;
}

}  // namespace

// Rows in 16-pixel units: four above and four below the fourteen on screen,
// fewer where the camera's limits cut them off.
void func_053276() {
  i32 drop = take_drop();
  w16(0xC00004, 0x8174); ccr(CCR_N); insn(20);           // MOVE.W #$8174,$C00004
  clr_mem<W>(0xFF0318); insn(20);                        // CLR.W $FF0318
  clr_mem<W>(0xFF031C); insn(20);                        // CLR.W $FF031C
  A[1] = 0x00FF2DEA; insn(12);                           // LEA $FF2DEA,A1
  set16(D[0], nz<W>(r16(A[1] + 6))); insn(12);           // MOVE.W 6(A1),D0
  set16(D[0], lsr<W>(D[0], 4)); insn(14);                // LSR.W #4,D0
  set16(D[1], nz<W>(r16(A[1] + 0x10))); insn(12);        // MOVE.W $10(A1),D1
  set16(D[1], lsr<W>(D[1], 4)); insn(14);                // LSR.W #4,D1
  set16(D[2], nz<W>(r16(A[1] + 0x12))); insn(12);        // MOVE.W $12(A1),D2
  set16(D[2], lsr<W>(D[2], 4)); insn(14);                // LSR.W #4,D2
  D[3] = nz<L>(4); insn(4);                              // MOVEQ #4,D3
  set16(D[4], nz<W>(D[0])); insn(4);                     // MOVE.W D0,D4
  set16(D[4], sub<W>(D[4], D[1])); insn(4);              // SUB.W D1,D4
  set16(D[4], sub<W>(D[4], 4)); insn(4);                 // SUBQ.W #4,D4
  if (br(pl())) goto above_ok;                           // BPL.S above_ok
  set16(D[3], add<W>(D[3], D[4])); insn(4);              // ADD.W D4,D3
above_ok:
  D[4] = nz<L>(4); insn(4);                              // MOVEQ #4,D4
  set16(D[2], sub<W>(D[2], D[0])); insn(4);              // SUB.W D0,D2
  set16(D[2], sub<W>(D[2], 4)); insn(4);                 // SUBQ.W #4,D2
  if (br(pl())) goto below_ok;                           // BPL.S below_ok
  set16(D[4], add<W>(D[4], D[2])); insn(4);              // ADD.W D2,D4
below_ok:
  set16(D[0], sub<W>(D[0], D[3])); insn(4);              // SUB.W D3,D0
  set16(D[1], nz<W>(D[0])); insn(4);                     // MOVE.W D0,D1
  D[2] = nz<L>(13); insn(4);                             // MOVEQ #13,D2
  set16(D[2], add<W>(D[2], D[3])); insn(4);              // ADD.W D3,D2
  set16(D[2], add<W>(D[2], D[4])); insn(4);              // ADD.W D4,D2
row:
  push_d1_d2_a1(); drop -= 12; insn(32);                 // MOVEM.L D1/D2/A1,-(A7)
  set16(D[0], nz<W>(D[1])); insn(4);                     // MOVE.W D1,D0
  set16(D[0], add<W>(D[0], 1)); insn(4);                 // ADDQ.W #1,D0
  w16(0xFF0318, nz<W>(D[0])); insn(16);                  // MOVE.W D0,$FF0318
  A[2] = r32(A[1] + 0x2E); insn(16);                     // MOVEA.L $2E(A1),A2
  set16(D[3], nz<W>(D[1])); insn(4);                     // MOVE.W D1,D3
  set16(D[3], add<W>(D[3], D[3])); insn(4);              // ADD.W D3,D3
  // The row's address: the high word $00FF of the level record's address,
  // the low word from the row table.
  D[0] = nz<L>(A[1]); insn(4);                           // MOVE.L A1,D0
  set16(D[0], nz<W>(r16(A[2] + sx16(D[3])))); insn(14);  // MOVE.W 0(A2,D3.W),D0
  set16(D[1], add<W>(D[1], D[1])); insn(4);              // ADD.W D1,D1
  JSR_STATIC(func_052fae, 0x0532E4, 0532E0, 052FAE, 18); // BSR.W $052FAE
  pop_d1_d2_a1(); drop += 12; insn(36);                  // MOVEM.L (A7)+,D1/D2/A1
  set16(D[1], add<W>(D[1], 1)); insn(4);                 // ADDQ.W #1,D1
  if (dbf(D[2])) goto row;                               // DBF D2,row
  return rts(drop);                                      // RTS
}

// ---- $053322: first-line scroll values ------------------------------------------------

// The first horizontal-scroll pair (plane A negated, plane B) and the first
// vertical-scroll pair.
void func_053322() {
  w32(0xC00004, 0x40000000); ccr(0); insn(28);           // MOVE.L #$40000000,$C00004
  set16(D[0], nz<W>(r16(0xFF2DEE))); insn(16);           // MOVE.W $FF2DEE,D0
  set16(D[0], neg<W>(D[0])); insn(4);                    // NEG.W D0
  w16(0xC00000, nz<W>(D[0])); insn(16);                  // MOVE.W D0,$C00000
  w16(0xC00000, nz<W>(r16(0xFF2DF2))); insn(28);         // MOVE.W $FF2DF2,$C00000
  w32(0xC00004, 0x40000010); ccr(0); insn(28);           // MOVE.L #$40000010,$C00004
  w16(0xC00000, nz<W>(r16(0xFF2DF0))); insn(28);         // MOVE.W $FF2DF0,$C00000
  w16(0xC00000, nz<W>(r16(0xFF2DF4))); insn(28);         // MOVE.W $FF2DF4,$C00000
  return rts();                                          // RTS
}

// ---- $0536CE: remove one animation ---------------------------------------------------

// In: A0 = the script address of the entry to remove. The later entries
// move down by one; the former last slot keeps its contents.
void func_0536ce() {
  D[1] = nz<L>(A[0]); insn(4);                           // MOVE.L A0,D1
  A[1] = 0x00FF331E; insn(12);                           // LEA $FF331E,A1
  set16(D[0], nz<W>(r16(A[1]))); A[1] += 2; insn(8);     // MOVE.W (A1)+,D0
  if (br(eq())) goto done;                               // BEQ.S done
  set16(D[0], sub<W>(D[0], 1)); insn(4);                 // SUBQ.W #1,D0
find:
  cmp<L>(D[1], r32(A[1])); insn(14);                     // CMP.L (A1),D1
  if (br(eq())) goto found;                              // BEQ.S found
  A[1] += 6; insn(8);                                    // ADDQ.L #6,A1
  if (dbf(D[0])) goto find;                              // DBF D0,find
done:
  return rts();                                          // RTS
found:
  w16(0xFF331E, sub<W>(r16(0xFF331E), 1)); insn(20);     // SUBQ.W #1,$FF331E
  insn(10); goto test;                                   // BRA.S test
shift:
  { u32 v = nz<L>(r32(A[1] + 6)); w32(A[1], v); A[1] += 4; } insn(24); // MOVE.L 6(A1),(A1)+
  { u32 v = nz<W>(r16(A[1] + 6)); w16(A[1], v); A[1] += 2; } insn(16); // MOVE.W 6(A1),(A1)+
test:
  if (dbf(D[0])) goto shift;                             // DBF D0,shift
  return rts();                                          // RTS
}

// ---- $053700: animation step ---------------------------------------------------------

// Every entry's timer counts down; at 0 it is reloaded and the next frame
// is queued as a DMA command (a play-once animation past its last frame is
// removed instead). The walk runs as many steps as the count had at the
// start.
void func_053700() {
  i32 drop = take_drop();
  A[0] = 0x00FF331E; insn(12);                           // LEA $FF331E,A0
  set16(D[7], nz<W>(r16(A[0]))); A[0] += 2; insn(8);     // MOVE.W (A0)+,D7
  if (br(eq())) goto done;                               // BEQ.W done
  set16(D[7], sub<W>(D[7], 1)); insn(4);                 // SUBQ.W #1,D7
entry:
  A[1] = r32(A[0]); insn(12);                            // MOVEA.L (A0),A1
  w8(A[0] + 4, sub<B>(r8(A[0] + 4), 1)); insn(16);       // SUBQ.B #1,4(A0)
  if (br(ne())) goto next;                               // BNE.W next
  w8(A[0] + 4, nz<B>(r8(A[1] + 8))); insn(20);           // MOVE.B 8(A1),4(A0)
  D[0] = nz<L>(0); insn(4);                              // MOVEQ #0,D0
  set8(D[0], nz<B>(r8(A[0] + 5))); insn(12);             // MOVE.B 5(A0),D0
  set8(D[1], nz<B>(r8(A[1] + 9))); insn(12);             // MOVE.B 9(A1),D1
  set8(D[2], nz<B>(D[1])); insn(4);                      // MOVE.B D1,D2
  set8(D[2], nz<B>(D[2] & 0x7F)); insn(8);               // ANDI.B #$7F,D2
  cmp<B>(D[0], D[2]); insn(4);                           // CMP.B D2,D0
  if (br(lt())) goto advance;                            // BLT.S advance
  nz<B>(D[1]); insn(4);                                  // TST.B D1
  if (br(mi())) goto remove;                             // BMI.W remove
  // A looping animation starts again: index 0, advanced to 1 below.
  D[0] = nz<L>(0); insn(4);                              // MOVEQ #0,D0
  w8(A[0] + 5, nz<B>(D[0])); insn(12);                   // MOVE.B D0,5(A0)
advance:
  w8(A[0] + 5, add<B>(r8(A[0] + 5), 1)); insn(16);       // ADDQ.B #1,5(A0)
  // Frame D0 of the frame table: 6 bytes each.
  set16(D[1], nz<W>(D[0])); insn(4);                     // MOVE.W D0,D1
  set16(D[0], add<W>(D[0], D[0])); insn(4);              // ADD.W D0,D0
  set16(D[0], add<W>(D[0], D[1])); insn(4);              // ADD.W D1,D0
  set16(D[0], add<W>(D[0], D[0])); insn(4);              // ADD.W D0,D0
  A[2] = r32(A[1]); insn(12);                            // MOVEA.L (A1),A2
  A[2] += sx16(D[0]); insn(8);                           // ADDA.W D0,A2
  D[1] = nz<L>(0); insn(4);                              // MOVEQ #0,D1
  set16(D[1], nz<W>(r16(A[2]))); A[2] += 2; insn(8);     // MOVE.W (A2)+,D1
  D[1] = add<L>(D[1], r32(A[1] + 4)); insn(18);          // ADD.L 4(A1),D1
  D[1] = lsr<L>(D[1], 1); insn(10);                      // LSR.L #1,D1
  set16(D[2], nz<W>(r16(A[2]))); A[2] += 2; insn(8);     // MOVE.W (A2)+,D2
  set16(D[3], nz<W>(r16(A[2]))); insn(8);                // MOVE.W (A2),D3
  set16(D[3], lsr<W>(D[3], 1)); insn(8);                 // LSR.W #1,D3
  A[3] = 0x00FF2EAC; insn(12);                           // LEA $FF2EAC,A3
  set16(D[4], nz<W>(r16(A[3]))); insn(8);                // MOVE.W (A3),D4
  w16(A[3], add<W>(r16(A[3]), 1)); insn(12);             // ADDQ.W #1,(A3)
  set16(D[4], lsl<W>(D[4], 4)); insn(14);                // LSL.W #4,D4
  A[3] = A[3] + 2 + sx16(D[4]); insn(12);                // LEA 2(A3,D4.W),A3
  w16(A[3], 0x8174); ccr(CCR_N); A[3] += 2; insn(12);    // MOVE.W #$8174,(A3)+
  set16(D[5], 0x9300); ccr(CCR_N); insn(8);              // MOVE.W #$9300,D5
  set8(D[5], nz<B>(D[3])); insn(4);                      // MOVE.B D3,D5
  w16(A[3], nz<W>(D[5])); A[3] += 2; insn(8);            // MOVE.W D5,(A3)+
  set16(D[5], 0x9400); ccr(CCR_N); insn(8);              // MOVE.W #$9400,D5
  set16(D[3], lsr<W>(D[3], 8)); insn(22);                // LSR.W #8,D3
  set8(D[5], nz<B>(D[3])); insn(4);                      // MOVE.B D3,D5
  w16(A[3], nz<W>(D[5])); A[3] += 2; insn(8);            // MOVE.W D5,(A3)+
  set16(D[5], 0x9500); ccr(CCR_N); insn(8);              // MOVE.W #$9500,D5
  set8(D[5], nz<B>(D[1])); insn(4);                      // MOVE.B D1,D5
  w16(A[3], nz<W>(D[5])); A[3] += 2; insn(8);            // MOVE.W D5,(A3)+
  D[1] = lsr<L>(D[1], 8); insn(24);                      // LSR.L #8,D1
  set16(D[5], 0x9600); ccr(CCR_N); insn(8);              // MOVE.W #$9600,D5
  set8(D[5], nz<B>(D[1])); insn(4);                      // MOVE.B D1,D5
  w16(A[3], nz<W>(D[5])); A[3] += 2; insn(8);            // MOVE.W D5,(A3)+
  D[1] = lsr<L>(D[1], 8); insn(24);                      // LSR.L #8,D1
  set16(D[5], 0x9700); ccr(CCR_N); insn(8);              // MOVE.W #$9700,D5
  set8(D[5], nz<B>(D[1])); insn(4);                      // MOVE.B D1,D5
  w16(A[3], nz<W>(D[5])); A[3] += 2; insn(8);            // MOVE.W D5,(A3)+
  set16(D[5], nz<W>(D[2])); insn(4);                     // MOVE.W D2,D5
  set16(D[5], nz<W>(D[5] & 0x7FFF)); insn(8);            // ANDI.W #$7FFF,D5
  set16(D[5], nz<W>(D[5] | 0x4000)); insn(8);            // ORI.W #$4000,D5
  w16(A[3], nz<W>(D[5])); A[3] += 2; insn(8);            // MOVE.W D5,(A3)+
  set16(D[2], rol<W>(D[2], 2)); insn(10);                // ROL.W #2,D2
  set16(D[2], nz<W>(D[2] & 3)); insn(8);                 // ANDI.W #3,D2
  set16(D[2], nz<W>(D[2] | 0x0080)); insn(8);            // ORI.W #$0080,D2
  w16(A[3], nz<W>(D[2])); insn(8);                       // MOVE.W D2,(A3)
next:
  A[0] += 6; insn(8);                                    // ADDQ.L #6,A0
  if (dbf(D[7])) goto entry;                             // DBF D7,entry
done:
  return rts(drop);                                      // RTS
remove:
  // A play-once animation past its last frame leaves the list; the walk
  // goes on with the next slot.
  push_l(nz<L>(A[0])); drop -= 4; insn(12);              // MOVE.L A0,-(A7)
  A[0] = A[1]; insn(4);                                  // MOVEA.L A1,A0
  JSR_STATIC(func_0536ce, 0x0537C8, 0537C4, 0536CE, 18); // BSR.W $0536CE
  A[0] = pop_l(); drop += 4; insn(12);                   // MOVEA.L (A7)+,A0
  insn(10); goto next;                                   // BRA.S next
}
