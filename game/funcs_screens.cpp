// Translated functions of the title and attract screens: the per-frame
// routines that watch the screen timer and the pads and leave their screen
// for the next mode by TRAP #1 (the mode number in D0), the attract
// sequencer installed as the frame handler, and the title menu with its
// falling objects and its setting-table choice.
#include "core/m68k_shape.h"
#include "game/funcs.h"

using namespace m68k_shape;

// The random-number and colour-buffer routines are translated in other
// files. Referenced weakly so that this file links on its own; while one is
// absent its call goes by address, so that the dispatch-miss handling runs it.
void func_05418e() __attribute__((weak));
void func_054d8c() __attribute__((weak));

namespace {

inline bool call_static_or_by_address(translated_fn fn, u32 address, u32 ret, const char* text, u32 cycles) {
  return fn != nullptr ? call_static(fn, ret, text, cycles) : call_computed(address, ret, text, cycles);
}

}  // namespace

// JSR to a routine translated in another file, which may be absent.
#define JSR_STATIC_ELSEWHERE(fn, address, ret, site, target, cycles) \
  if (call_static_or_by_address(fn, address, ret, M68K_JSR_TEXT(site, target), cycles)) return

// ---- $05EC9E: press a button -----------------------------------------------------

// Start on pad 1 sets up the players and starts mode 12; any other button
// moves between modes 4 and 5. Both stop the attract sequencer.
void func_05ec9e() {
  nz<W>(r16(0xFF2E7A)); insn(16);                        // TST.W $FF2E7A
  if (br(ne())) goto done;                               // BNE.S $05ECC2
  nz<B>(r8(0xFF0309)); insn(16);                         // TST.B $FF0309
  if (br(eq())) goto done;                               // BEQ.S $05ECC2
  btst(r8(0xFF0308), 7); insn(20);                       // BTST #7,$FF0308
  if (br(ne())) goto start;                              // BNE.W $05ECE4
  nz<B>(r8(0xFF0308)); insn(16);                         // TST.B $FF0308
  if (br(ne())) goto other;                              // BNE.S $05ECC4
done:
  return rts();                                          // RTS
other:
  w32(0xFF0006, 0); ccr(CCR_Z); insn(28);                // MOVE.L #0,$FF0006
  cmp<W>(r16(0xFF002C), 4); insn(20);                    // CMPI.W #4,$FF002C
  if (br(eq())) goto to_5;                               // BEQ.S $05ECDE
  set16(D[0], 4); ccr(0); insn(8);                       // MOVE.W #4,D0
  return trap_leave(1, 0x05ECDE);                        // TRAP #1
to_5:
  set16(D[0], 5); ccr(0); insn(8);                       // MOVE.W #5,D0
  return trap_leave(1, 0x05ECE4);                        // TRAP #1
start:
  set16(D[0], 0x0102); ccr(0); insn(8);                  // MOVE.W #$0102,D0
  set16(D[1], 0x0103); ccr(0); insn(8);                  // MOVE.W #$0103,D1
  cmp<W>(r16(0xFF002C), 4); insn(20);                    // CMPI.W #4,$FF002C
  if (br(eq())) goto types;                              // BEQ.S $05ECF8
  { const u32 t = D[0]; D[0] = D[1]; D[1] = t; } insn(6); // EXG D0,D1
types:
  w16(0xFF0058, nz<W>(D[0])); insn(16);                  // MOVE.W D0,$FF0058
  nz<W>(r16(0xFF007E)); insn(16);                        // TST.W $FF007E
  if (br(ne())) goto stop;                               // BNE.S $05ED0C
  w16(0xFF007E, nz<W>(D[1])); insn(16);                  // MOVE.W D1,$FF007E
stop:
  w32(0xFF0006, 0); ccr(CCR_Z); insn(28);                // MOVE.L #0,$FF0006
  D[0] = 12; ccr(0); insn(4);                            // MOVEQ #12,D0
  w16(0xFF002E, nz<W>(D[0])); insn(16);                  // MOVE.W D0,$FF002E
  return trap_leave(1, 0x05ED20);                        // TRAP #1
}

// ---- $05ED22: the attract sequencer ------------------------------------------------

// Runs every frame through the frame handler $FF0006. Each time the screen
// timer runs out it starts the next mode of the table at $05ED82; the
// table's zero word, or Start from the fourth step on, ends the sequence
// at $054F7A.
void func_05ed22() {
  cmp<B>(r8(0xFF0095), 4); insn(20);                     // CMPI.B #4,$FF0095
  if (br(lt())) goto count;                              // BLT.S $05ED40
  btst(r8(0xFF0308), 7); insn(20);                       // BTST #7,$FF0308
  if (br(ne())) goto end;                                // BNE.S $05ED66
  btst(r8(0xFF030A), 7); insn(20);                       // BTST #7,$FF030A
  if (br(ne())) goto end;                                // BNE.S $05ED66
count:
  w16(0xFF0000, sub<W>(r16(0xFF0000), 1)); insn(20);     // SUBQ.W #1,$FF0000
  if (br(pl())) goto done;                               // BPL.S $05ED80
  w8(0xFF0095, add<B>(r8(0xFF0095), 1)); insn(20);       // ADDQ.B #1,$FF0095
  set8(D[0], nz<B>(r8(0xFF0095))); insn(16);             // MOVE.B $FF0095,D0
  set16(D[0], nz<W>(D[0] & 0x00FF)); insn(8);            // ANDI.W #$00FF,D0
  set16(D[0], add<W>(D[0], D[0])); insn(4);              // ADD.W D0,D0
  A[0] = 0x0005ED82; insn(8);                            // LEA $05ED82(PC),A0
  set16(D[0], nz<W>(r16(A[0] + sx16(D[0])))); insn(14);  // MOVE.W 0(A0,D0.W),D0
  if (br(eq())) goto end;                                // BEQ.S $05ED66
  return trap_leave(1, 0x05ED66);                        // TRAP #1
end:
  D[0] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D0
  w32(0xFF0006, nz<L>(D[0])); insn(20);                  // MOVE.L D0,$FF0006
  w8(0xFF0095, nz<B>(D[0])); insn(16);                   // MOVE.B D0,$FF0095
  w16(0xFF0000, nz<W>(D[0])); insn(16);                  // MOVE.W D0,$FF0000
  return jmp(0x054F7A, 12);                              // JMP $054F7A
done:
  return rts();                                          // RTS
}

// ---- $05EF98: the title menu --------------------------------------------------------

// Once per frame with A6 on the title work record: falling objects every
// fourth frame, the menu's redraw, Up and Down on either pad moving between
// the three entries, the blink of entry 0, and Start on entry 0 confirming.
void func_05ef98() {
  i32 drop = take_drop();
  w16(A[6] + 172, sub<W>(r16(A[6] + 172), 1)); insn(16); // SUBQ.W #1,172(A6)
  if (br(pl())) goto redraw;                             // BPL.W redraw
  w16(A[6] + 172, 3); ccr(0); insn(16);                  // MOVE.W #3,172(A6)
  // Each object: D2 loaded first (the random routine leaves it), then
  // D1 = $23 + a random byte, then the second random byte added to D2.
  set16(D[2], 0x0037); ccr(0); insn(8);                  // MOVE.W #$0037,D2
  JSR_STATIC_ELSEWHERE(func_05418e, 0x05418E, 0x05EFB0, 05EFAA, 05418E, 20); // JSR $05418E
  set16(D[1], nz<W>(D[0])); insn(4);                     // MOVE.W D0,D1
  set16(D[1], add<W>(D[1], 0x23)); insn(8);              // ADDI.W #$23,D1
  JSR_STATIC_ELSEWHERE(func_05418e, 0x05418E, 0x05EFBC, 05EFB6, 05418E, 20); // JSR $05418E
  set16(D[0], nz<W>(D[0] & 0x3F)); insn(8);              // ANDI.W #$3F,D0
  set16(D[2], add<W>(D[2], D[0])); insn(4);              // ADD.W D0,D2
  set16(D[0], 0x0131); ccr(0); insn(8);                  // MOVE.W #$0131,D0
  JSR_STATIC(func_04fa40, 0x05EFCC, 05EFC6, 04FA40, 20); // JSR $04FA40
  nz<W>(D[4]); insn(4);                                  // TST.W D4
  if (br(ne())) goto redraw;                             // BNE.W redraw
  set16(D[2], 0x0037); ccr(0); insn(8);                  // MOVE.W #$0037,D2
  JSR_STATIC_ELSEWHERE(func_05418e, 0x05418E, 0x05EFDC, 05EFD6, 05418E, 20); // JSR $05418E
  set16(D[1], nz<W>(D[0])); insn(4);                     // MOVE.W D0,D1
  set16(D[1], add<W>(D[1], 0x23)); insn(8);              // ADDI.W #$23,D1
  JSR_STATIC_ELSEWHERE(func_05418e, 0x05418E, 0x05EFE8, 05EFE2, 05418E, 20); // JSR $05418E
  set16(D[0], nz<W>(D[0] & 0x3F)); insn(8);              // ANDI.W #$3F,D0
  set16(D[2], add<W>(D[2], D[0])); insn(4);              // ADD.W D0,D2
  set16(D[0], 0x0131); ccr(0); insn(8);                  // MOVE.W #$0131,D0
  JSR_STATIC(func_04fa40, 0x05EFF8, 05EFF2, 04FA40, 20); // JSR $04FA40
  nz<W>(D[4]); insn(4);                                  // TST.W D4
  if (br(ne())) goto redraw;                             // BNE.W redraw
  set16(D[2], 0x008C); ccr(0); insn(8);                  // MOVE.W #$008C,D2
  JSR_STATIC_ELSEWHERE(func_05418e, 0x05418E, 0x05F008, 05F002, 05418E, 20); // JSR $05418E
  set16(D[1], nz<W>(D[0])); insn(4);                     // MOVE.W D0,D1
  set16(D[1], add<W>(D[1], 0x23)); insn(8);              // ADDI.W #$23,D1
  set16(D[0], 0x0131); ccr(0); insn(8);                  // MOVE.W #$0131,D0
  JSR_STATIC(func_04fa40, 0x05F018, 05F012, 04FA40, 20); // JSR $04FA40
  nz<W>(D[4]); insn(4);                                  // TST.W D4
  if (br(ne())) goto redraw;                             // BNE.W redraw
  set16(D[2], 0x0094); ccr(0); insn(8);                  // MOVE.W #$0094,D2
  JSR_STATIC_ELSEWHERE(func_05418e, 0x05418E, 0x05F028, 05F022, 05418E, 20); // JSR $05418E
  set16(D[1], nz<W>(D[0])); insn(4);                     // MOVE.W D0,D1
  set16(D[1], add<W>(D[1], 0x23)); insn(8);              // ADDI.W #$23,D1
  set16(D[0], 0x0131); ccr(0); insn(8);                  // MOVE.W #$0131,D0
  JSR_STATIC(func_04fa40, 0x05F038, 05F032, 04FA40, 20); // JSR $04FA40
redraw:
  nz<W>(r16(A[6] + 166)); insn(12);                      // TST.W 166(A6)
  if (br(eq())) goto input;                              // BEQ.S input
  clr_mem<W>(A[6] + 166); insn(16);                      // CLR.W 166(A6)
  A[0] = 0x00054772; insn(12);                           // LEA $054772,A0
  D[1] = 0x31; ccr(0); insn(4);                          // MOVEQ #$31,D1
  D[2] = 3; ccr(0); insn(4);                             // MOVEQ #3,D2
  JSR_STATIC_ELSEWHERE(func_054d8c, 0x054D8C, 0x05F052, 05F04C, 054D8C, 20); // JSR $054D8C
input:
  set8(D[0], nz<B>(r8(0xFF0309))); insn(16);             // MOVE.B $FF0309,D0
  set8(D[0], nz<B>(D[0] & 3)); insn(8);                  // ANDI.B #3,D0
  if (br(eq())) goto pad2;                               // BEQ.S pad2
  set8(D[0], nz<B>(r8(0xFF0308))); insn(16);             // MOVE.B $FF0308,D0
  set8(D[0], nz<B>(D[0] & 3)); insn(8);                  // ANDI.B #3,D0
  if (br(ne())) goto move;                               // BNE.W move
pad2:
  set8(D[0], nz<B>(r8(0xFF030B))); insn(16);             // MOVE.B $FF030B,D0
  set8(D[0], nz<B>(D[0] & 3)); insn(8);                  // ANDI.B #3,D0
  if (br(eq())) goto no_move;                            // BEQ.S no_move
  set8(D[0], nz<B>(r8(0xFF030A))); insn(16);             // MOVE.B $FF030A,D0
  set8(D[0], nz<B>(D[0] & 3)); insn(8);                  // ANDI.B #3,D0
  if (br(ne())) goto move;                               // BNE.W move
no_move:
  nz<W>(r16(A[6] + 160)); insn(12);                      // TST.W 160(A6)
  if (br(eq())) goto entry0;                             // BEQ.S entry0
  w8(A[6] + 6, bclr(r8(A[6] + 6), 2)); insn(20);         // BCLR #2,6(A6)
  return rts(drop);                                      // RTS
entry0:
  btst(r8(0xFF0308), 7); insn(20);                       // BTST #7,$FF0308
  if (br(ne())) goto confirm;                            // BNE.W confirm
  btst(r8(0xFF030A), 7); insn(20);                       // BTST #7,$FF030A
  if (br(ne())) goto confirm;                            // BNE.W confirm
  w16(A[6] + 164, sub<W>(r16(A[6] + 164), 1)); insn(16); // SUBQ.W #1,164(A6)
  if (br(pl())) goto blink_done;                         // BPL.S blink_done
  w16(A[6] + 164, 18); ccr(0); insn(16);                 // MOVE.W #18,164(A6)
  w8(A[6] + 6, bchg(r8(A[6] + 6), 2)); insn(20);         // BCHG #2,6(A6)
blink_done:
  return rts(drop);                                      // RTS

move:
  w16(0xFF0000, 600); ccr(0); insn(20);                  // MOVE.W #600,$FF0000
  btst(D[0], 0); insn(10);                               // BTST #0,D0
  if (br(eq())) goto down;                               // BEQ.S down
  w16(A[6] + 160, sub<W>(r16(A[6] + 160), 1)); insn(16); // SUBQ.W #1,160(A6)
  insn(10); goto select;                                 // BRA.S select
down:
  w16(A[6] + 160, add<W>(r16(A[6] + 160), 1)); insn(16); // ADDQ.W #1,160(A6)
select:
  cmp<W>(r16(A[6] + 160), 1); insn(16);                  // CMPI.W #1,160(A6)
  if (br(gt())) goto entry2;                             // BGT.W entry2
  if (br(eq())) goto entry1;                             // BEQ.W entry1

  // Entry 0 (also for a value below 0).
  nz<W>(r16(A[6] + 160)); insn(12);                      // TST.W 160(A6)
  if (br(ne())) goto entry0_quiet;                       // BNE.S entry0_quiet
  btst(r8(0xFF0033), 5); insn(20);                       // BTST #5,$FF0033
  if (br(ne())) goto entry0_quiet;                       // BNE.S entry0_quiet
  push_l(0x1F); ccr(0); drop -= 4; insn(20);             // MOVE.L #$1F,-(A7)
  JSR_STATIC(func_001052, 0x05F14C, 05F146, 001052, 20); // JSR $001052
  A[7] += 4; drop += 4; insn(8);                         // ADDQ.L #4,A7
entry0_quiet:
  w8(A[6] + 6, bclr(r8(A[6] + 6), 2)); insn(20);         // BCLR #2,6(A6)
  w16(A[6] + 160, 0); ccr(CCR_Z); insn(16);              // MOVE.W #0,160(A6)
  A[0] = 0x0005476C; insn(12);                           // LEA $05476C,A0
  D[1] = 0x31; ccr(0); insn(4);                          // MOVEQ #$31,D1
  D[2] = 3; ccr(0); insn(4);                             // MOVEQ #3,D2
  JSR_STATIC_ELSEWHERE(func_054d8c, 0x054D8C, 0x05F16A, 05F164, 054D8C, 20); // JSR $054D8C
  w16(A[6] + 164, 250); ccr(0); insn(16);                // MOVE.W #250,164(A6)
  return rts(drop);                                      // RTS

entry1:
  cmp<W>(r16(A[6] + 160), 1); insn(16);                  // CMPI.W #1,160(A6)
  if (br(ne())) goto entry1_quiet;                       // BNE.W entry1_quiet
  btst(r8(0xFF0033), 5); insn(20);                       // BTST #5,$FF0033
  if (br(ne())) goto entry1_quiet;                       // BNE.S entry1_quiet
  push_l(0x1F); ccr(0); drop -= 4; insn(20);             // MOVE.L #$1F,-(A7)
  JSR_STATIC(func_001052, 0x05F192, 05F18C, 001052, 20); // JSR $001052
  A[7] += 4; drop += 4; insn(8);                         // ADDQ.L #4,A7
entry1_quiet:
  A[0] = 0x00054772; insn(12);                           // LEA $054772,A0
  D[1] = 0x31; ccr(0); insn(4);                          // MOVEQ #$31,D1
  D[2] = 3; ccr(0); insn(4);                             // MOVEQ #3,D2
  JSR_STATIC_ELSEWHERE(func_054d8c, 0x054D8C, 0x05F1A4, 05F19E, 054D8C, 20); // JSR $054D8C
  w16(A[6] + 160, 1); ccr(0); insn(16);                  // MOVE.W #1,160(A6)
  w16(A[6] + 164, 250); ccr(0); insn(16);                // MOVE.W #250,164(A6)
  return rts(drop);                                      // RTS

entry2:
  cmp<W>(r16(A[6] + 160), 2); insn(16);                  // CMPI.W #2,160(A6)
  if (br(ne())) goto entry2_quiet;                       // BNE.W entry2_quiet
  btst(r8(0xFF0033), 5); insn(20);                       // BTST #5,$FF0033
  if (br(ne())) goto entry2_quiet;                       // BNE.S entry2_quiet
  push_l(0x1F); ccr(0); drop -= 4; insn(20);             // MOVE.L #$1F,-(A7)
  JSR_STATIC(func_001052, 0x05F1D2, 05F1CC, 001052, 20); // JSR $001052
  A[7] += 4; drop += 4; insn(8);                         // ADDQ.L #4,A7
entry2_quiet:
  w8(A[6] + 6, bclr(r8(A[6] + 6), 2)); insn(20);         // BCLR #2,6(A6)
  A[0] = 0x00054778; insn(12);                           // LEA $054778,A0
  D[1] = 0x31; ccr(0); insn(4);                          // MOVEQ #$31,D1
  D[2] = 3; ccr(0); insn(4);                             // MOVEQ #3,D2
  JSR_STATIC_ELSEWHERE(func_054d8c, 0x054D8C, 0x05F1EA, 05F1E4, 054D8C, 20); // JSR $054D8C
  w16(A[6] + 160, 2); ccr(0); insn(16);                  // MOVE.W #2,160(A6)
  w16(A[6] + 164, 250); ccr(0); insn(16);                // MOVE.W #250,164(A6)
  return rts(drop);                                      // RTS

confirm:
  w16(0xFF0058, 0x0102); ccr(0); insn(20);               // MOVE.W #$0102,$FF0058
  w16(0xFF007E, 0); ccr(CCR_Z); insn(20);                // MOVE.W #0,$FF007E
  w8(0xFF0032, bclr(r8(0xFF0032), 2)); insn(24);         // BCLR #2,$FF0032
  w8(0xFF0033, bclr(r8(0xFF0033), 2)); insn(24);         // BCLR #2,$FF0033
  w32(0xFF0006, 0); ccr(CCR_Z); insn(28);                // MOVE.L #0,$FF0006
  JSR_STATIC(func_05f26a, 0x05F22E, 05F22A, 05F26A, 18); // BSR.W $05F26A
  w8(0xFF0066, nz<B>(D[0])); insn(16);                   // MOVE.B D0,$FF0066
  w8(0xFF008C, 0); ccr(CCR_Z); insn(20);                 // MOVE.B #0,$FF008C
  JSR_STATIC(func_001090, 0x05F242, 05F23C, 001090, 20); // JSR $001090
  btst(r8(0xFF0033), 5); insn(20);                       // BTST #5,$FF0033
  if (br(ne())) goto confirmed;                          // BNE.S confirmed
  push_l(6); ccr(0); drop -= 4; insn(20);                // MOVE.L #6,-(A7)
  JSR_STATIC(func_001052, 0x05F258, 05F252, 001052, 20); // JSR $001052
  A[7] += 4; drop += 4; insn(8);                         // ADDQ.L #4,A7
confirmed:
  D[0] = 4; ccr(0); insn(4);                             // MOVEQ #4,D0
  return trap_leave(1, 0x05F25E);                        // TRAP #1
}

// ---- $05F26A: the setting table ------------------------------------------------------

// Chooses the ROM table for the setting byte $FF0094 and returns it in A0
// with its first byte in D0.b.
void func_05f26a() {
  cmp<B>(r8(0xFF0094), 1); insn(20);                     // CMPI.B #1,$FF0094
  if (br(eq())) goto one;                                // BEQ.S one
  if (br(gt())) goto above;                              // BGT.S above
  w8(0xFF0096, 3); ccr(0); insn(20);                     // MOVE.B #3,$FF0096
  w32(0xFF003C, 0x000592F0); ccr(0); insn(28);           // MOVE.L #$000592F0,$FF003C
  insn(10); goto chosen;                                 // BRA.S chosen
above:
  w8(0xFF0096, 1); ccr(0); insn(20);                     // MOVE.B #1,$FF0096
  w32(0xFF003C, 0x00059388); ccr(0); insn(28);           // MOVE.L #$00059388,$FF003C
  insn(10); goto chosen;                                 // BRA.S chosen
one:
  w8(0xFF0096, 2); ccr(0); insn(20);                     // MOVE.B #2,$FF0096
  w32(0xFF003C, 0x0005933C); ccr(0); insn(28);           // MOVE.L #$0005933C,$FF003C
chosen:
  A[0] = r32(0xFF003C); insn(20);                        // MOVEA.L $FF003C,A0
  set8(D[0], nz<B>(r8(A[0]))); insn(8);                  // MOVE.B (A0),D0
  return rts();                                          // RTS
}

// ---- $05F682, $061D44: leave for the next mode ------------------------------------------

// A timed screen: the timer running out, or any button of either pad
// changing, starts the mode after this one.
void func_05f682() {
  w16(0xFF0000, sub<W>(r16(0xFF0000), 1)); insn(20);     // SUBQ.W #1,$FF0000
  if (br(mi())) goto next;                               // BMI.S $05F69C
  nz<B>(r8(0xFF0309)); insn(16);                         // TST.B $FF0309
  if (br(ne())) goto next;                               // BNE.S $05F69C
  nz<B>(r8(0xFF030B)); insn(16);                         // TST.B $FF030B
  if (br(ne())) goto next;                               // BNE.S $05F69C
  return rts();                                          // RTS
next:
  clr_mem<W>(0xFF0000); insn(20);                        // CLR.W $FF0000
  clr_mem<L>(0xFF0006); insn(28);                        // CLR.L $FF0006
  set16(D[0], nz<W>(r16(0xFF002C))); insn(16);           // MOVE.W $FF002C,D0
  set16(D[0], add<W>(D[0], 1)); insn(4);                 // ADDQ.W #1,D0
  return trap_leave(1, 0x05F6B2);                        // TRAP #1
}

// Starts the mode after this one at once.
void func_061d44() {
  A[0] = 0x00FF2DEA; insn(12);                           // LEA $FF2DEA,A0
  set16(D[0], nz<W>(r16(0xFF002C))); insn(16);           // MOVE.W $FF002C,D0
  set16(D[0], add<W>(D[0], 1)); insn(4);                 // ADDQ.W #1,D0
  return trap_leave(1, 0x061D54);                        // TRAP #1
}
