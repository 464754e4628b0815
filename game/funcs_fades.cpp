// The game's colour handling: colours loaded into the colour buffer, the
// queue of colour fade jobs (at most four), the per-frame step of every fade
// job through the ROM's colour curves, and, while no fade runs, the colour
// cycles that rotate colours in place or feed them from a sequence. Also
// the single RTS that several entries of the ROM share.
#include "core/m68k_shape.h"
#include "game/funcs.h"

using namespace m68k_shape;

namespace {

// Work RAM of the colour handling.
constexpr u32 COLOUR_BUFFER = 0xFF338A;  // 64 words, CRAM format
constexpr u32 FRAME_FLAGS = 0xFF0032;    // bit 6: upload the colour buffer
constexpr u32 FADE_COUNT = 0xFF2E7A;     // pending fade jobs, 0-4
constexpr u32 FADE_JOBS = 0xFF2E7C;      // 12-byte jobs
constexpr u32 CYCLE_COUNT = 0xFF2E50;    // colour-cycle records
constexpr u32 CYCLE_LIST = 0xFF2E52;     // 10-byte records
// ROM tables read at run time.
constexpr u32 CURVE_TABLE = 0x054C0C;    // one long per fade step 0-11
constexpr u32 RANDOM_SOURCE = 0x054CDE;  // bytes used as random countdowns

// MOVEM.L D0-D1/A0-A1,-(A7): A1 at the highest address, D0 at the lowest.
inline void push_d0_d1_a0_a1() {
  A[7] -= 16;
  w32(A[7] + 12, A[1]);
  w32(A[7] + 8, A[0]);
  w32(A[7] + 4, D[1]);
  w32(A[7], D[0]);
  insn(40);
}

// MOVEM.L (A7)+,D0-D1/A0-A1: from the lowest address up.
inline void pop_d0_d1_a0_a1() {
  D[0] = r32(A[7]);
  D[1] = r32(A[7] + 4);
  A[0] = r32(A[7] + 8);
  A[1] = r32(A[7] + 12);
  A[7] += 16;
  insn(44);
}

}  // namespace

// $054560, also $056822, $059A48, $066B28, $066C62 and $068296: a bare RTS.
void func_054560() {
  rts();                                                 // RTS
}

// $054B4E: one frame of colour effects. Every pending fade job counts down
// and, when due, takes its next step: the source colours pass through the
// step's curve into the destination. Finished jobs are removed. Without
// fade jobs the colour cycles advance instead.
void func_054b4e() {
  set16(D[0], nz<W>(r16(FADE_COUNT))); insn(16);         // MOVE.W $FF2E7A,D0
  A[1] = FADE_JOBS; insn(12);                            // LEA $FF2E7C,A1
  if (br(eq())) goto cycles;                             // BEQ.W cycles
  w8(FRAME_FLAGS, bset(r8(FRAME_FLAGS), 6)); insn(24);   // BSET #6,$FF0032
  insn(10); goto fade_test;                              // BRA.W fade_test
fade_job:
  w8(A[1] + 9, sub<B>(r8(A[1] + 9), 1)); insn(16);       // SUBQ.B #1,9(A1)
  if (br(pl())) goto fade_next;                          // BPL.S fade_next
  w8(A[1] + 9, nz<B>(r8(A[1] + 8))); insn(20);           // MOVE.B 8(A1),9(A1)
  A[0] = r32(A[1]); insn(12);                            // MOVEA.L (A1),A0
  D[3] = nz<L>(A[1]); insn(4);                           // MOVE.L A1,D3
  set16(D[3], nz<W>(r16(A[1] + 4))); insn(12);           // MOVE.W 4(A1),D3
  A[2] = D[3]; insn(4);                                  // MOVEA.L D3,A2
  set16(D[1], nz<W>(r16(A[1] + 6))); insn(12);           // MOVE.W 6(A1),D1
  nz<B>(r8(A[1] + 10)); insn(12);                        // TST.B 10(A1)
  if (br(pl())) goto count_up;                           // BPL.S count_up
  w8(A[1] + 11, sub<B>(r8(A[1] + 11), 1)); insn(16);     // SUBQ.B #1,11(A1)
  if (br(mi())) goto fade_done;                          // BMI.S fade_done
  D[2] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D2
  set8(D[2], nz<B>(r8(A[1] + 11))); insn(12);            // MOVE.B 11(A1),D2
  insn(10); goto apply;                                  // BRA.S apply
count_up:
  set16(D[2], nz<W>(r16(A[1] + 10))); insn(12);          // MOVE.W 10(A1),D2
  set16(D[2], add<W>(D[2], 1)); insn(4);                 // ADDQ.W #1,D2
  w16(A[1] + 10, nz<W>(D[2])); insn(12);                 // MOVE.W D2,10(A1)
  cmp<W>(D[2], 12); insn(8);                             // CMPI.W #12,D2
  if (br(ge())) goto fade_done;                          // BGE.S fade_done
apply:
  set16(D[2], add<W>(D[2], D[2])); insn(4);              // ADD.W D2,D2
  set16(D[2], add<W>(D[2], D[2])); insn(4);              // ADD.W D2,D2
  A[3] = CURVE_TABLE; insn(8);                           // LEA $054C0C(PC),A3
  A[3] = r32(A[3] + sx16(D[2])); insn(18);               // MOVEA.L 0(A3,D2.W),A3
colour:
  set16(D[4], nz<W>(r16(A[0]))); A[0] += 2; insn(8);     // MOVE.W (A0)+,D4
  set16(D[4], lsr<W>(D[4], 1)); insn(8);                 // LSR.W #1,D4
  D[6] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D6
  set16(D[5], nz<W>(D[4])); insn(4);                     // MOVE.W D4,D5
  set16(D[5], lsr<W>(D[5], 8)); insn(22);                // LSR.W #8,D5
  set16(D[5], nz<W>(D[5] & 7)); insn(8);                 // ANDI.W #7,D5
  set8(D[6], nz<B>(r8(A[3] + sx16(D[5])))); insn(14);    // MOVE.B 0(A3,D5.W),D6
  set16(D[6], lsl<W>(D[6], 8)); insn(22);                // LSL.W #8,D6
  set16(D[5], nz<W>(D[4])); insn(4);                     // MOVE.W D4,D5
  set16(D[5], nz<W>(D[5] & 7)); insn(8);                 // ANDI.W #7,D5
  set8(D[6], add<B>(D[6], r8(A[3] + sx16(D[5])))); insn(14); // ADD.B 0(A3,D5.W),D6
  set16(D[5], nz<W>(D[4])); insn(4);                     // MOVE.W D4,D5
  set16(D[5], lsr<W>(D[5], 4)); insn(14);                // LSR.W #4,D5
  set16(D[5], nz<W>(D[5] & 7)); insn(8);                 // ANDI.W #7,D5
  D[7] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D7
  set8(D[7], nz<B>(r8(A[3] + sx16(D[5])))); insn(14);    // MOVE.B 0(A3,D5.W),D7
  set16(D[7], lsl<W>(D[7], 4)); insn(14);                // LSL.W #4,D7
  set16(D[6], add<W>(D[6], D[7])); insn(4);              // ADD.W D7,D6
  set16(D[6], lsl<W>(D[6], 1)); insn(8);                 // LSL.W #1,D6
  w16(A[2], nz<W>(D[6])); A[2] += 2; insn(8);            // MOVE.W D6,(A2)+
  if (dbf(D[1])) goto colour;                            // DBF D1,colour
fade_next:
  A[1] += 12; insn(8);                                   // LEA 12(A1),A1
fade_test:
  if (dbf(D[0])) goto fade_job;                          // DBF D0,fade_job
  rts();                                                 // RTS
  return;
fade_done:
  // The job moves out of the list and the next one into this place, so the
  // loop goes on at the same A1.
  push_d0_d1_a0_a1();                                    // MOVEM.L D0-D1/A0-A1,-(A7)
  A[0] = r32(A[1]); insn(12);                            // MOVEA.L (A1),A0
  JSR_STATIC(func_054e7c, 0x054C00, 054BFC, 054E7C, 18); // JSR $054E7C(PC)
  pop_d0_d1_a0_a1();                                     // MOVEM.L (A7)+,D0-D1/A0-A1
  if (dbf(D[0])) goto fade_job;                          // DBF D0,fade_job
  rts();                                                 // RTS
  return;

  // The curve table (twelve longs, read from the ROM image) lies between the
  // fades and the colour cycles, on a long boundary.
  // DS.B 2
  // DS.B 48
cycles:
  set16(D[0], nz<W>(r16(CYCLE_COUNT))); insn(16);        // MOVE.W $FF2E50,D0
  A[1] = CYCLE_LIST; insn(12);                           // LEA $FF2E52,A1
  if (br(eq())) goto cycles_end;                         // BEQ.W cycles_end
  w8(FRAME_FLAGS, bset(r8(FRAME_FLAGS), 6)); insn(24);   // BSET #6,$FF0032
  set16(D[0], sub<W>(D[0], 1)); insn(4);                 // SUBQ.W #1,D0
cycle:
  w8(A[1] + 9, sub<B>(r8(A[1] + 9), 1)); insn(16);       // SUBQ.B #1,9(A1)
  if (br(pl())) goto cycle_next;                         // BPL.W cycle_next
  A[0] = r32(A[1]); insn(12);                            // MOVEA.L (A1),A0
  set8(D[5], nz<B>(r8(A[0] + 3))); insn(12);             // MOVE.B 3(A0),D5
  btst(D[5], 1); insn(10);                               // BTST #1,D5
  if (br(ne())) goto random_countdown;                   // BNE.S random_countdown
  w8(A[1] + 9, nz<B>(r8(A[1] + 8))); insn(20);           // MOVE.B 8(A1),9(A1)
  insn(10); goto reloaded;                               // BRA.S reloaded
random_countdown:
  set16(D[1], nz<W>(r16(0xFF0036))); insn(16);           // MOVE.W $FF0036,D1
  set16(D[1], nz<W>(D[1] & 0x3FFF)); insn(8);            // ANDI.W #$3FFF,D1
  set16(D[1], add<W>(D[1], r16(0xFF2DEE))); insn(16);    // ADD.W $FF2DEE,D1
  set8(D[1], nz<B>(r8(RANDOM_SOURCE + sx16(D[1])))); insn(14); // MOVE.B $054CDE(PC,D1.W),D1
  set8(D[1], nz<B>(D[1] & 0x0E)); insn(8);               // ANDI.B #$0E,D1
  w8(A[1] + 9, nz<B>(D[1])); insn(12);                   // MOVE.B D1,9(A1)
reloaded:
  D[2] = nz<L>(A[1]); insn(4);                           // MOVE.L A1,D2
  set16(D[2], nz<W>(r16(A[1] + 4))); insn(12);           // MOVE.W 4(A1),D2
  A[2] = D[2]; insn(4);                                  // MOVEA.L D2,A2
  D[3] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D3
  set8(D[3], nz<B>(r8(A[0] + 1))); insn(12);             // MOVE.B 1(A0),D3
  nz<B>(D[5]); insn(4);                                  // TST.B D5
  if (br(mi())) goto sequence;                           // BMI.S sequence
  // Rotate mode: n colours turn one place; the word at A2 wraps around.
  set16(D[3], sub<W>(D[3], 2)); insn(4);                 // SUBQ.W #2,D3
  if (br(mi())) goto cycle_next;                         // BMI.S cycle_next
  set16(D[4], nz<W>(r16(A[2]))); insn(8);                // MOVE.W (A2),D4
  btst(D[5], 0); insn(10);                               // BTST #0,D5
  if (br(ne())) goto rotate_down;                        // BNE.S rotate_down
rotate_up:
  A[2] -= 2; w16(A[2] + 2, nz<W>(r16(A[2]))); insn(18);  // MOVE.W -(A2),2(A2)
  if (dbf(D[3])) goto rotate_up;                         // DBF D3,rotate_up
  w16(A[2], nz<W>(D[4])); insn(8);                       // MOVE.W D4,(A2)
  insn(10); goto cycle_next;                             // BRA.S cycle_next
rotate_down:
  w16(A[2], nz<W>(r16(A[2] + 2))); A[2] += 2; insn(16);  // MOVE.W 2(A2),(A2)+
  if (dbf(D[3])) goto rotate_down;                       // DBF D3,rotate_down
  w16(A[2], nz<W>(D[4])); insn(8);                       // MOVE.W D4,(A2)
  insn(10); goto cycle_next;                             // BRA.S cycle_next
sequence:
  // Sequence mode: n colours from the sequence, starting at the phase.
  set16(D[6], nz<W>(r16(A[1] + 6))); insn(12);           // MOVE.W 6(A1),D6
  D[7] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D7
  set8(D[7], nz<B>(r8(A[0] + 2))); insn(12);             // MOVE.B 2(A0),D7
  set16(D[7], add<W>(D[7], D[7])); insn(4);              // ADD.W D7,D7
  A[3] = A[0] + 4; insn(8);                              // LEA 4(A0),A3
  A[0] = A[3] + sx16(D[6]); insn(12);                    // LEA 0(A3,D6.W),A0
  set16(D[4], nz<W>(D[7])); insn(4);                     // MOVE.W D7,D4
  set16(D[4], sub<W>(D[4], D[6])); insn(4);              // SUB.W D6,D4
  set16(D[3], sub<W>(D[3], 1)); insn(4);                 // SUBQ.W #1,D3
  if (br(mi())) goto phase;                              // BMI.S phase
seq_word:
  btst(D[5], 0); insn(10);                               // BTST #0,D5
  if (br(ne())) goto seq_down;                           // BNE.S seq_down
  w16(A[2], nz<W>(r16(A[0]))); A[0] += 2; A[2] += 2; insn(12); // MOVE.W (A0)+,(A2)+
  insn(10); goto seq_left;                               // BRA.S seq_left
seq_down:
  { const u32 v = r16(A[0]); A[0] += 2; A[2] -= 2; w16(A[2], nz<W>(v)); } insn(12); // MOVE.W (A0)+,-(A2)
seq_left:
  set16(D[4], sub<W>(D[4], 2)); insn(4);                 // SUBQ.W #2,D4
  if (br(ne())) goto seq_more;                           // BNE.S seq_more
  A[0] = A[3]; insn(4);                                  // MOVEA.L A3,A0
  set16(D[4], nz<W>(D[7])); insn(4);                     // MOVE.W D7,D4
seq_more:
  if (dbf(D[3])) goto seq_word;                          // DBF D3,seq_word
phase:
  w16(A[1] + 6, add<W>(r16(A[1] + 6), 2)); insn(16);     // ADDQ.W #2,6(A1)
  cmp<W>(D[7], r16(A[1] + 6)); insn(12);                 // CMP.W 6(A1),D7
  if (br(gt())) goto cycle_next;                         // BGT.S cycle_next
  clr_mem<W>(A[1] + 6); insn(16);                        // CLR.W 6(A1)
cycle_next:
  A[1] += 10; insn(8);                                   // LEA 10(A1),A1
  if (dbf(D[0])) goto cycle;                             // DBF D0,cycle
cycles_end:
  rts();                                                 // RTS
}

// $054D8C: copies D2.w colours from A0 into the colour buffer from colour
// index D1.w and asks for the upload.
void func_054d8c() {
  set16(D[1], add<W>(D[1], D[1])); insn(4);              // ADD.W D1,D1
  A[1] = COLOUR_BUFFER; insn(12);                        // LEA $FF338A,A1
  A[1] += sx16(D[1]); insn(8);                           // ADDA.W D1,A1
  set16(D[2], sub<W>(D[2], 1)); insn(4);                 // SUBQ.W #1,D2
copy:
  w16(A[1], nz<W>(r16(A[0]))); A[0] += 2; A[1] += 2; insn(12); // MOVE.W (A0)+,(A1)+
  if (dbf(D[2])) goto copy;                              // DBF D2,copy
  w8(FRAME_FLAGS, bset(r8(FRAME_FLAGS), 6)); insn(24);   // BSET #6,$FF0032
  rts();                                                 // RTS
}

// $054E32: queues a fade job of D2.w colours from A0 onto the buffer from
// colour index D1.w, stepping every D0.b + 1 frames; a negative D2.w fades
// down instead of up. A full queue (four jobs) takes nothing.
void func_054e32() {
  A[1] = FADE_COUNT; insn(12);                           // LEA $FF2E7A,A1
  set16(D[3], nz<W>(r16(A[1]))); insn(8);                // MOVE.W (A1),D3
  cmp<W>(D[3], 4); insn(8);                              // CMPI.W #4,D3
  if (br(ge())) goto done;                               // BGE.S done
  // The count goes up by one and A1 moves on to the first job.
  w16(A[1], add<W>(r16(A[1]), 1)); A[1] += 2; insn(12);  // ADDQ.W #1,(A1)+
  set16(D[4], nz<W>(D[3])); insn(4);                     // MOVE.W D3,D4
  set16(D[4], add<W>(D[4], D[4])); insn(4);              // ADD.W D4,D4
  set16(D[4], add<W>(D[4], D[3])); insn(4);              // ADD.W D3,D4
  set16(D[4], add<W>(D[4], D[4])); insn(4);              // ADD.W D4,D4
  set16(D[4], add<W>(D[4], D[4])); insn(4);              // ADD.W D4,D4
  A[1] += sx16(D[4]); insn(8);                           // ADDA.W D4,A1
  w32(A[1], nz<L>(A[0])); insn(12);                      // MOVE.L A0,(A1)
  set16(D[1], add<W>(D[1], D[1])); insn(4);              // ADD.W D1,D1
  set16(D[1], add<W>(D[1], COLOUR_BUFFER & 0xFFFF)); insn(8); // ADDI.W #$338A,D1
  w16(A[1] + 4, nz<W>(D[1])); insn(12);                  // MOVE.W D1,4(A1)
  nz<W>(D[2]); insn(4);                                  // TST.W D2
  if (br(pl())) goto up;                                 // BPL.S up
  set16(D[2], neg<W>(D[2])); insn(4);                    // NEG.W D2
  w16(A[1] + 10, nz<W>(0xFF0C)); insn(16);               // MOVE.W #$FF0C,10(A1)
  insn(10); goto common;                                 // BRA.S common
up:
  clr_mem<W>(A[1] + 10); insn(16);                       // CLR.W 10(A1)
common:
  set16(D[2], sub<W>(D[2], 1)); insn(4);                 // SUBQ.W #1,D2
  w16(A[1] + 6, nz<W>(D[2])); insn(12);                  // MOVE.W D2,6(A1)
  w8(A[1] + 8, nz<B>(D[0])); insn(12);                   // MOVE.B D0,8(A1)
  w8(A[1] + 9, nz<B>(D[0])); insn(12);                   // MOVE.B D0,9(A1)
done:
  rts();                                                 // RTS
}

// $054E7C: removes the first fade job whose source is A0; the later jobs
// move one place down.
void func_054e7c() {
  A[1] = FADE_JOBS; insn(12);                            // LEA $FF2E7C,A1
  set16(D[0], nz<W>(r16(A[1] - 2))); insn(12);           // MOVE.W -2(A1),D0
  if (br(eq())) goto done;                               // BEQ.S done
  set16(D[1], nz<W>(D[0])); insn(4);                     // MOVE.W D0,D1
  set16(D[1], sub<W>(D[1], 1)); insn(4);                 // SUBQ.W #1,D1
find:
  cmp<L>(A[0], r32(A[1])); insn(14);                     // CMPA.L (A1),A0
  if (br(eq())) goto found;                              // BEQ.S found
  A[1] += 12; insn(8);                                   // LEA 12(A1),A1
  if (dbf(D[1])) goto find;                              // DBF D1,find
  rts();                                                 // RTS
  return;
found:
  w16(FADE_COUNT, sub<W>(r16(FADE_COUNT), 1)); insn(20); // SUBQ.W #1,$FF2E7A
  insn(10); goto move_next;                              // BRA.S move_next
move_job:
  w32(A[1], nz<L>(r32(A[1] + 12))); A[1] += 4; insn(24); // MOVE.L 12(A1),(A1)+
  w32(A[1], nz<L>(r32(A[1] + 12))); A[1] += 4; insn(24); // MOVE.L 12(A1),(A1)+
  w32(A[1], nz<L>(r32(A[1] + 12))); A[1] += 4; insn(24); // MOVE.L 12(A1),(A1)+
move_next:
  if (dbf(D[1])) goto move_job;                          // DBF D1,move_job
done:
  rts();                                                 // RTS
}
