// Translated functions of the players' status display: the build at the
// start of a mode (display records from a ROM layout, their first pictures
// queued for VRAM, the first sprite entries), and the per-frame chain that
// updates each present player's picture, gauge and three-digit number,
// queueing a picture only when it changed.
#include "core/m68k_shape.h"
#include "game/funcs.h"

using namespace m68k_shape;

namespace {

constexpr u32 P1 = 0x00FF0048;  // player records
constexpr u32 P2 = 0x00FF006E;
constexpr u32 LIST = 0x00FF2BA4;     // display list
constexpr u32 SPRITES = 0x00FF0320;  // sprite buffer

}  // namespace

// ---- $067FA4: build the display ---------------------------------------------------

// Lays the records out from the layout table while the VRAM budget of $0B00
// bytes lasts, queues each record's first picture (an animated player
// picture starts on frame 7), ends the list and turns it into sprites. The
// animated pictures are set up out of line, behind the RTS.
void func_067fa4() {
  i32 drop = take_drop();
  A[4] = LIST; insn(12);                                 // LEA $FF2BA4,A4
  A[2] = 0x00FF05A0; insn(12);                           // LEA $FF05A0,A2
  A[3] = 0x000682DA; insn(8);                            // LEA $0682DA(PC),A3
  nz<W>(r16(0xFF007E)); insn(16);                        // TST.W $FF007E
  if (br(ne())) goto budget;                             // BNE.S budget
  A[3] = 0x00068354; insn(8);                            // LEA $068354(PC),A3
budget:
  set16(D[7], 0x0B00); ccr(0); insn(8);                  // MOVE.W #$0B00,D7
entry:
  nz<W>(r16(A[3])); insn(8);                             // TST.W (A3)
  if (br(eq())) goto finish;                             // BEQ.W finish
  w16(A[4], nz<W>(A[2])); A[4] += 2; insn(8);            // MOVE.W A2,(A4)+
  set16(D[0], nz<W>(D[7])); insn(4);                     // MOVE.W D7,D0
  set16(D[0], neg<W>(D[0])); insn(4);                    // NEG.W D0
  w16(A[2] + 12, nz<W>(D[0])); insn(12);                 // MOVE.W D0,12(A2)
  set16(D[1], nz<W>(D[7])); insn(4);                     // MOVE.W D7,D1
  set16(D[1], lsr<W>(D[1], 5)); insn(16);                // LSR.W #5,D1
  set16(D[1], neg<W>(D[1])); insn(4);                    // NEG.W D1
  w16(A[2] + 4, nz<W>(D[1])); insn(12);                  // MOVE.W D1,4(A2)
  // Entry +8 and +10 go over as one long, then +6.
  w32(A[2] + 8, nz<L>(r32(A[3] + 8))); insn(28);         // MOVE.L 8(A3),8(A2)
  w16(A[2] + 6, nz<W>(r16(A[3] + 6))); insn(20);         // MOVE.W 6(A3),6(A2)
  D[3] = nz<L>(r32(A[3] + 2)); insn(16);                 // MOVE.L 2(A3),D3
  if (br(mi())) goto animated;                           // BMI.W animated
picture:
  w32(A[2], nz<L>(D[3])); insn(12);                      // MOVE.L D3,(A2)
  A[0] = D[3]; insn(4);                                  // MOVEA.L D3,A0
  set16(D[0], nz<W>(r16(A[2] + 12))); insn(12);          // MOVE.W 12(A2),D0
  JSR_STATIC(func_050790, 0x068000, 067FFA, 050790, 20); // JSR $050790
  set16(D[7], sub<W>(D[7], r16(A[3]))); insn(8);         // SUB.W (A3),D7
  if (br(mi())) goto finish;                             // BMI.S finish
  A[3] += 12; insn(8);                                   // LEA 12(A3),A3
  A[2] += 16; insn(8);                                   // LEA 16(A2),A2
  insn(10); goto entry;                                  // BRA.S entry
finish:
  w16(A[4], 0); ccr(CCR_Z); insn(12);                    // MOVE.W #0,(A4)
  push_l(nz<L>(A[6])); drop -= 4; insn(12);              // MOVE.L A6,-(A7)
  A[6] = LIST; insn(12);                                 // LEA $FF2BA4,A6
  A[0] = SPRITES; insn(12);                              // LEA $FF0320,A0
  D[6] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D6
  JSR_STATIC(func_04f944, 0x068028, 068022, 04F944, 20); // JSR $04F944
  w8(A[0] - 5, nz<B>(D[6])); insn(12);                   // MOVE.B D6,-5(A0)
  w8(0xFF0310, nz<B>(D[6])); insn(16);                   // MOVE.B D6,$FF0310
  A[6] = pop_l(); drop += 4; insn(12);                   // MOVEA.L (A7)+,A6
  return rts(drop);                                      // RTS

  // An animated player picture (-1 player 1, -2 player 2) starts on frame 7
  // of the player's animation table.
animated:
  cmp<L>(D[3], 0xFFFFFFFEu); insn(14);                   // CMPI.L #-2,D3
  if (br(ne())) goto player_1;                           // BNE.S player_1
  A[1] = P2; insn(12);                                   // LEA $FF006E,A1
  insn(10); goto start_frame;                            // BRA.S start_frame
player_1:
  A[1] = P1; insn(12);                                   // LEA $FF0048,A1
start_frame:
  w8(A[1] + 33, 2); ccr(0); insn(16);                    // MOVE.B #2,33(A1)
  w8(A[1] + 34, 7); ccr(0); insn(16);                    // MOVE.B #7,34(A1)
  cmp<W>(r16(A[1] + 16), 0x0102); insn(16);              // CMPI.W #$0102,16(A1)
  if (br(ne())) goto other_frames;                       // BNE.S other_frames
  A[0] = 0x00068392; insn(8);                            // LEA $068392(PC),A0
  insn(10); goto frames;                                 // BRA.S frames
other_frames:
  A[0] = 0x000683B2; insn(8);                            // LEA $0683B2(PC),A0
frames:
  D[3] = nz<L>(r32(A[0] + 28)); insn(16);                // MOVE.L 28(A0),D3
  insn(10); goto picture;                                // BRA.S picture
}

// ---- $068078-$068298: the per-frame chain -------------------------------------------

// Player 1: updated when it has an object; otherwise its five list entries
// are skipped. Either way the chain goes on with player 2 at $068096.
void func_068078() {
  A[6] = LIST; insn(12);                                 // LEA $FF2BA4,A6
  D[5] = 15; ccr(0); insn(4);                            // MOVEQ #15,D5
  A[4] = P1; insn(12);                                   // LEA $FF0048,A4
  D[7] = nz<L>(A[4]); insn(4);                           // MOVE.L A4,D7
  set16(D[7], nz<W>(r16(A[4] + 10))); insn(12);          // MOVE.W 10(A4),D7
  if (br(eq())) return tail_call(0x068298);              // BEQ.W $068298
  A[5] = D[7]; insn(4);                                  // MOVEA.L D7,A5
  JSR_STATIC(func_0680b0, 0x068096, 068092, 0680B0, 18); // BSR.W $0680B0
  fall_into(0x068096);                                   // $068096
}

// Player 2, when there is one and it has an object.
void func_068096() {
  A[4] = P2; insn(12);                                   // LEA $FF006E,A4
  nz<W>(r16(A[4] + 16)); insn(12);                       // TST.W 16(A4)
  if (br(eq())) return tail_call(0x068296);              // BEQ.W $068296
  D[7] = nz<L>(A[4]); insn(4);                           // MOVE.L A4,D7
  set16(D[7], nz<W>(r16(A[4] + 10))); insn(12);          // MOVE.W 10(A4),D7
  if (br(eq())) return tail_call(0x068296);              // BEQ.W $068296
  A[5] = D[7]; insn(4);                                  // MOVEA.L D7,A5
  fall_into(0x0680B0);                                   // $0680B0
}

// One player's five records: A4 the player, A5 its object, A6 the list
// cursor, D5 the digit mask 15, D7 with $00FF in its high word.
void func_0680b0() {
  // The picture: a new value restarts the animation on the value picture;
  // otherwise the animation steps every third frame through frames 7 to 0,
  // frame 3 showing the value.
  set16(D[7], nz<W>(r16(A[6]))); A[6] += 2; insn(8);     // MOVE.W (A6)+,D7
  A[2] = D[7]; insn(4);                                  // MOVEA.L D7,A2
  set8(D[0], nz<B>(r8(A[4] + 30))); insn(12);            // MOVE.B 30(A4),D0
  cmp<B>(D[0], r8(A[4] + 31)); insn(12);                 // CMP.B 31(A4),D0
  if (br(eq())) goto same;                               // BEQ.S same
  w8(A[4] + 31, nz<B>(D[0])); insn(12);                  // MOVE.B D0,31(A4)
  w8(A[4] + 33, 50); ccr(0); insn(16);                   // MOVE.B #50,33(A4)
  w8(A[4] + 34, 3); ccr(0); insn(16);                    // MOVE.B #3,34(A4)
  insn(10); goto value;                                  // BRA.W value
same:
  nz<B>(r8(A[4])); insn(8);                              // TST.B (A4)
  if (br(eq())) goto gauge;                              // BEQ.W gauge
  w8(A[4] + 33, sub<B>(r8(A[4] + 33), 1)); insn(16);     // SUBQ.B #1,33(A4)
  if (br(pl())) goto gauge;                              // BPL.W gauge
  w8(A[4] + 33, 2); ccr(0); insn(16);                    // MOVE.B #2,33(A4)
  w8(A[4] + 34, sub<B>(r8(A[4] + 34), 1)); insn(16);     // SUBQ.B #1,34(A4)
  if (br(pl())) goto frame;                              // BPL.S frame
  w8(A[4] + 34, 7); ccr(0); insn(16);                    // MOVE.B #7,34(A4)
  w8(A[4] + 33, 10); ccr(0); insn(16);                   // MOVE.B #10,33(A4)
frame:
  D[0] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D0
  set8(D[0], nz<B>(r8(A[4] + 34))); insn(12);            // MOVE.B 34(A4),D0
  cmp<B>(D[0], 3); insn(8);                              // CMPI.B #3,D0
  if (br(eq())) goto value;                              // BEQ.W value
  set16(D[0], lsl<W>(D[0], 2)); insn(10);                // LSL.W #2,D0
  cmp<W>(r16(A[4] + 16), 0x0102); insn(16);              // CMPI.W #$0102,16(A4)
  if (br(ne())) goto other_frames;                       // BNE.S other_frames
  A[0] = 0x00068392; insn(8);                            // LEA $068392(PC),A0
  insn(10); goto frame_table;                            // BRA.S frame_table
other_frames:
  A[0] = 0x000683B2; insn(8);                            // LEA $0683B2(PC),A0
frame_table:
  A[0] = r32(A[0] + sx16(D[0])); insn(18);               // MOVEA.L 0(A0,D0.W),A0
  insn(10); goto place;                                  // BRA.W place
value:
  w8(A[4] + 33, add<B>(r8(A[4] + 33), 8)); insn(16);     // ADDQ.B #8,33(A4)
  D[0] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D0
  set8(D[0], nz<B>(r8(A[4] + 30))); insn(12);            // MOVE.B 30(A4),D0
  cmp<W>(D[0], 9); insn(8);                              // CMPI.W #9,D0
  if (br(le())) goto value_ok;                           // BLE.S value_ok
  D[0] = 9; ccr(0); insn(4);                             // MOVEQ #9,D0
value_ok:
  set16(D[0], lsl<W>(D[0], 2)); insn(10);                // LSL.W #2,D0
  cmp<W>(r16(A[4] + 16), 0x0102); insn(16);              // CMPI.W #$0102,16(A4)
  if (br(ne())) goto other_values;                       // BNE.S other_values
  A[0] = 0x000684AE; insn(8);                            // LEA $0684AE(PC),A0
  insn(10); goto value_table;                            // BRA.S value_table
other_values:
  A[0] = 0x00068486; insn(8);                            // LEA $068486(PC),A0
value_table:
  A[0] = r32(A[0] + sx16(D[0])); insn(18);               // MOVEA.L 0(A0,D0.W),A0
  cmp<L>(A[0], r32(A[2])); insn(14);                     // CMPA.L (A2),A0
  if (br(eq())) goto gauge;                              // BEQ.W gauge
place:
  cmp<L>(A[4], P1); insn(14);                            // CMPA.L #$00FF0048,A4
  if (br(ne())) goto place_2;                            // BNE.S place_2
  A[1] = SPRITES + 2; insn(12);                          // LEA $FF0322,A1
  set16(D[1], 0x00BE); ccr(0); insn(8);                  // MOVE.W #$00BE,D1
  insn(10); goto placed;                                 // BRA.S placed
place_2:
  A[1] = SPRITES + 50; insn(12);                         // LEA $FF0352,A1
  set16(D[1], 0x01C6); ccr(0); insn(8);                  // MOVE.W #$01C6,D1
placed:
  w8(A[1], nz<B>(r8(A[0] + 19))); insn(16);              // MOVE.B 19(A0),(A1)
  set8(D[2], nz<B>(r8(A[0] + 21))); insn(12);            // MOVE.B 21(A0),D2
  ext_w(D[2]); insn(4);                                  // EXT.W D2
  set16(D[1], add<W>(D[1], D[2])); insn(4);              // ADD.W D2,D1
  w16(A[1] + 4, nz<W>(D[1])); insn(12);                  // MOVE.W D1,4(A1)
  w32(A[2], nz<L>(A[0])); insn(12);                      // MOVE.L A0,(A2)
  set16(D[0], nz<W>(r16(A[2] + 12))); insn(12);          // MOVE.W 12(A2),D0
  JSR_STATIC(func_050790, 0x06818C, 068186, 050790, 20); // JSR $050790

  // The gauge: level 1 blinks (the two sprite bytes toggle every fifth
  // frame), level 0 or below shows picture 14. At level 1 the index is the
  // zero already in D0.
gauge:
  set16(D[7], nz<W>(r16(A[6]))); A[6] += 2; insn(8);     // MOVE.W (A6)+,D7
  A[2] = D[7]; insn(4);                                  // MOVEA.L D7,A2
  set16(D[0], nz<W>(r16(A[5] + 124))); insn(12);         // MOVE.W 124(A5),D0
  set16(D[0], sub<W>(D[0], 1)); insn(4);                 // SUBQ.W #1,D0
  if (br(gt())) goto gauge_picture;                      // BGT.S gauge_picture
  if (br(eq())) goto gauge_blink;                        // BEQ.S gauge_blink
  D[0] = 14; ccr(0); insn(4);                            // MOVEQ #14,D0
  insn(10); goto gauge_picture;                          // BRA.S gauge_picture
gauge_blink:
  w16(A[2] + 14, add<W>(r16(A[2] + 14), 1)); insn(16);   // ADDQ.W #1,14(A2)
  cmp<W>(r16(A[2] + 14), 4); insn(16);                   // CMPI.W #4,14(A2)
  if (br(le())) goto gauge_picture;                      // BLE.S gauge_picture
  w16(A[2] + 14, 0); ccr(CCR_Z); insn(16);               // MOVE.W #0,14(A2)
  cmp<L>(A[4], P1); insn(14);                            // CMPA.L #$00FF0048,A4
  if (br(ne())) goto blink_2;                            // BNE.S blink_2
  w8(SPRITES + 8, bchg(r8(SPRITES + 8), 0)); insn(24);   // BCHG #0,$FF0328
  w8(SPRITES + 16, bchg(r8(SPRITES + 16), 0)); insn(24); // BCHG #0,$FF0330
  insn(10); goto gauge_picture;                          // BRA.S gauge_picture
blink_2:
  w8(SPRITES + 56, bchg(r8(SPRITES + 56), 0)); insn(24); // BCHG #0,$FF0358
  w8(SPRITES + 64, bchg(r8(SPRITES + 64), 0)); insn(24); // BCHG #0,$FF0360
gauge_picture:
  set16(D[0], lsl<W>(D[0], 2)); insn(10);                // LSL.W #2,D0
  A[0] = 0x000683D2; insn(8);                            // LEA $0683D2(PC),A0
  A[0] = r32(A[0] + sx16(D[0])); insn(18);               // MOVEA.L 0(A0,D0.W),A0
  cmp<L>(A[0], r32(A[2])); insn(14);                     // CMPA.L (A2),A0
  if (br(eq())) goto digits;                             // BEQ.S digits
  w32(A[2], nz<L>(A[0])); insn(12);                      // MOVE.L A0,(A2)
  cmp<L>(A[4], P1); insn(14);                            // CMPA.L #$00FF0048,A4
  if (br(ne())) goto steady_2;                           // BNE.S steady_2
  w8(SPRITES + 8, bclr(r8(SPRITES + 8), 0)); insn(24);   // BCLR #0,$FF0328
  w8(SPRITES + 16, bclr(r8(SPRITES + 16), 0)); insn(24); // BCLR #0,$FF0330
  insn(10); goto steady;                                 // BRA.S steady
steady_2:
  w8(SPRITES + 56, bclr(r8(SPRITES + 56), 0)); insn(24); // BCLR #0,$FF0358
  w8(SPRITES + 64, bclr(r8(SPRITES + 64), 0)); insn(24); // BCLR #0,$FF0360
steady:
  set16(D[0], nz<W>(r16(A[2] + 12))); insn(12);          // MOVE.W 12(A2),D0
  JSR_STATIC(func_050790, 0x06821E, 068218, 050790, 20); // JSR $050790

  // The number: hundreds, tens and units of the decimal digits. The
  // hundreds record is taken before the conversion, which leaves D7 and A2.
digits:
  set16(D[7], nz<W>(r16(A[6]))); A[6] += 2; insn(8);     // MOVE.W (A6)+,D7
  A[2] = D[7]; insn(4);                                  // MOVEA.L D7,A2
  set16(D[0], nz<W>(r16(A[4] + 12))); insn(12);          // MOVE.W 12(A4),D0
  JSR_STATIC(func_0682a2, 0x06822A, 068226, 0682A2, 18); // BSR.W $0682A2
  set16(D[6], nz<W>(D[0])); insn(4);                     // MOVE.W D0,D6
  set16(D[0], lsr<W>(D[0], 8)); insn(22);                // LSR.W #8,D0
  set16(D[0], nz<W>(D[0] & D[5])); insn(4);              // AND.W D5,D0
  set16(D[0], add<W>(D[0], D[0])); insn(4);              // ADD.W D0,D0
  set16(D[0], add<W>(D[0], D[0])); insn(4);              // ADD.W D0,D0
  A[0] = 0x0006840E; insn(8);                            // LEA $06840E(PC),A0
  A[0] = r32(A[0] + sx16(D[0])); insn(18);               // MOVEA.L 0(A0,D0.W),A0
  cmp<L>(A[0], r32(A[2])); insn(14);                     // CMPA.L (A2),A0
  if (br(eq())) goto tens;                               // BEQ.S tens
  w32(A[2], nz<L>(A[0])); insn(12);                      // MOVE.L A0,(A2)
  set16(D[0], nz<W>(r16(A[2] + 12))); insn(12);          // MOVE.W 12(A2),D0
  JSR_STATIC(func_050790, 0x06824C, 068246, 050790, 20); // JSR $050790
tens:
  set16(D[7], nz<W>(r16(A[6]))); A[6] += 2; insn(8);     // MOVE.W (A6)+,D7
  A[2] = D[7]; insn(4);                                  // MOVEA.L D7,A2
  set16(D[0], nz<W>(D[6])); insn(4);                     // MOVE.W D6,D0
  set16(D[0], lsr<W>(D[0], 4)); insn(14);                // LSR.W #4,D0
  set16(D[0], nz<W>(D[0] & D[5])); insn(4);              // AND.W D5,D0
  set16(D[0], add<W>(D[0], D[0])); insn(4);              // ADD.W D0,D0
  set16(D[0], add<W>(D[0], D[0])); insn(4);              // ADD.W D0,D0
  A[0] = 0x00068436; insn(8);                            // LEA $068436(PC),A0
  A[0] = r32(A[0] + sx16(D[0])); insn(18);               // MOVEA.L 0(A0,D0.W),A0
  cmp<L>(A[0], r32(A[2])); insn(14);                     // CMPA.L (A2),A0
  if (br(eq())) goto units;                              // BEQ.S units
  w32(A[2], nz<L>(A[0])); insn(12);                      // MOVE.L A0,(A2)
  set16(D[0], nz<W>(r16(A[2] + 12))); insn(12);          // MOVE.W 12(A2),D0
  JSR_STATIC(func_050790, 0x068272, 06826C, 050790, 20); // JSR $050790
units:
  set16(D[7], nz<W>(r16(A[6]))); A[6] += 2; insn(8);     // MOVE.W (A6)+,D7
  A[2] = D[7]; insn(4);                                  // MOVEA.L D7,A2
  set16(D[0], nz<W>(D[6])); insn(4);                     // MOVE.W D6,D0
  set16(D[0], nz<W>(D[0] & D[5])); insn(4);              // AND.W D5,D0
  set16(D[0], add<W>(D[0], D[0])); insn(4);              // ADD.W D0,D0
  set16(D[0], add<W>(D[0], D[0])); insn(4);              // ADD.W D0,D0
  A[0] = 0x0006845E; insn(8);                            // LEA $06845E(PC),A0
  A[0] = r32(A[0] + sx16(D[0])); insn(18);               // MOVEA.L 0(A0,D0.W),A0
  cmp<L>(A[0], r32(A[2])); insn(14);                     // CMPA.L (A2),A0
  if (br(eq())) return tail_call(0x068296);              // BEQ.S $068296
  w32(A[2], nz<L>(A[0])); insn(12);                      // MOVE.L A0,(A2)
  set16(D[0], nz<W>(r16(A[2] + 12))); insn(12);          // MOVE.W 12(A2),D0
  JSR_STATIC(func_050790, 0x068296, 068290, 050790, 20); // JSR $050790
  fall_into(0x068296);                                   // $068296
}

// Player 1 without an object: its five list entries are passed over.
void func_068298() {
  A[6] += 10; insn(16);                                  // ADDA.L #10,A6
  return jmp(0x068096, 10);                              // BRA.W $068096
}

// D0.w as decimal digits, one per nibble (the thousands in the top one);
// a negative word comes back unchanged.
void func_0682a2() {
  D[1] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D1
  set16(D[2], 1000); ccr(0); insn(8);                    // MOVE.W #1000,D2
  set16(D[3], 0x1000); ccr(0); insn(8);                  // MOVE.W #$1000,D3
thousands:
  cmp<W>(D[0], D[2]); insn(4);                           // CMP.W D2,D0
  if (br(lt())) goto hundreds_start;                     // BLT.S hundreds_start
  set16(D[1], add<W>(D[1], D[3])); insn(4);              // ADD.W D3,D1
  set16(D[0], sub<W>(D[0], D[2])); insn(4);              // SUB.W D2,D0
  insn(10); goto thousands;                              // BRA.S thousands
hundreds_start:
  D[2] = 100; ccr(0); insn(4);                           // MOVEQ #100,D2
  set16(D[3], 0x0100); ccr(0); insn(8);                  // MOVE.W #$0100,D3
hundreds:
  cmp<W>(D[0], D[2]); insn(4);                           // CMP.W D2,D0
  if (br(lt())) goto tens_start;                         // BLT.S tens_start
  set16(D[1], add<W>(D[1], D[3])); insn(4);              // ADD.W D3,D1
  set16(D[0], sub<W>(D[0], D[2])); insn(4);              // SUB.W D2,D0
  insn(10); goto hundreds;                               // BRA.S hundreds
tens_start:
  D[2] = 10; ccr(0); insn(4);                            // MOVEQ #10,D2
  D[3] = 0x10; ccr(0); insn(4);                          // MOVEQ #$10,D3
tens:
  cmp<W>(D[0], D[2]); insn(4);                           // CMP.W D2,D0
  if (br(lt())) goto units;                              // BLT.S units
  set16(D[1], add<W>(D[1], D[3])); insn(4);              // ADD.W D3,D1
  set16(D[0], sub<W>(D[0], D[2])); insn(4);              // SUB.W D2,D0
  insn(10); goto tens;                                   // BRA.S tens
units:
  set16(D[0], add<W>(D[0], D[1])); insn(4);              // ADD.W D1,D0
  return rts();                                          // RTS
}
