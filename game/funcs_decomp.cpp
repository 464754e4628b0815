// Translated functions that serve the mode start-up: the decompressor of the
// game's packed graphics and grids with its window flush and its end, and
// the colour transition that closes the previous mode.
#include "core/m68k_shape.h"
#include "game/funcs.h"

using namespace m68k_shape;

// ---- $0566F4: decompressor --------------------------------------------------------

// A0 = packed stream, A1 = destination, D0.w = 0 for work RAM, else VRAM.
// The stream is read bit by bit (flag 1: a literal byte; flag 0: a 12-bit
// window position and a 4-bit count, position 0 ends it). Output goes
// through the 4 KiB window at $FFEF38, flushed to the destination whenever
// it is full and once more at the end.
void func_0566f4() {
  A[3] = A[1]; insn(4);                                  // MOVEA.L A1,A3
  A[1] = 0x00FFEF38; insn(12);                           // LEA $FFEF38,A1
  A[2] = A[1]; insn(4);                                  // MOVEA.L A1,A2
  set16(D[7], nz<W>(D[0])); insn(4);                     // MOVE.W D0,D7
  D[0] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D0
  D[1] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D1
  D[3] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D3
  D[5] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D5
  set16(D[4], 0x1000); ccr(0); insn(8);                  // MOVE.W #$1000,D4
  D[2] = 7; ccr(0); insn(4);                             // MOVEQ #7,D2
next:
  set8(D[6], nz<B>(r8(A[0]))); A[0] += 1; insn(8);       // MOVE.B (A0)+,D6
  btst(D[6], D[2] & 31); insn(6);                        // BTST D2,D6
  if (br(eq())) goto reference;                          // BEQ.W $056736

  // Literal: the eight bits after the flag.
  D[3] = 8; ccr(0); insn(4);                             // MOVEQ #8,D3
  set8(D[3], sub<B>(D[3], D[2])); insn(4);               // SUB.B D2,D3
  set8(D[1], nz<B>(D[6])); insn(4);                      // MOVE.B D6,D1
  set8(D[1], lsl<B>(D[1], D[3])); insn(14);              // LSL.B D3,D1
  set8(D[3], nz<B>(r8(A[0]))); insn(8);                  // MOVE.B (A0),D3
  set8(D[3], lsr<B>(D[3], D[2])); insn(14);              // LSR.B D2,D3
  set8(D[1], nz<B>(D[1] | D[3])); insn(4);               // OR.B D3,D1
  w8(A[1], nz<B>(D[1])); A[1] += 1; insn(8);             // MOVE.B D1,(A1)+
  set16(D[4], sub<W>(D[4], 1)); insn(4);                 // SUBQ.W #1,D4
  if (br(ne())) goto literal_kept;                       // BNE.S $05672C
  JSR_STATIC(func_05678a, 0x05672C, 05672A, 05678A, 18); // BSR.S $05678A
literal_kept:
  set8(D[2], sub<B>(D[2], 1)); insn(4);                  // SUBQ.B #1,D2
  if (br(pl())) goto next;                               // BPL.S $05670E
  A[0] += 1; insn(8);                                    // ADDQ.L #1,A0
  D[2] = 7; ccr(0); insn(4);                             // MOVEQ #7,D2
  insn(10); goto next;                                   // BRA.S $05670E

  // Reference: two 8-bit fields, position and count.
reference:
  D[3] = 8; ccr(0); insn(4);                             // MOVEQ #8,D3
  set8(D[3], sub<B>(D[3], D[2])); insn(4);               // SUB.B D2,D3
  set8(D[0], nz<B>(D[6])); insn(4);                      // MOVE.B D6,D0
  set8(D[0], lsl<B>(D[0], D[3])); insn(14);              // LSL.B D3,D0
  set8(D[1], nz<B>(r8(A[0]))); insn(8);                  // MOVE.B (A0),D1
  set8(D[1], lsr<B>(D[1], D[2])); insn(14);              // LSR.B D2,D1
  set8(D[0], nz<B>(D[0] | D[1])); insn(4);               // OR.B D1,D0
  set8(D[6], nz<B>(r8(A[0]))); A[0] += 1; insn(8);       // MOVE.B (A0)+,D6
  set8(D[6], lsl<B>(D[6], D[3])); insn(14);              // LSL.B D3,D6
  set8(D[1], nz<B>(r8(A[0]))); insn(8);                  // MOVE.B (A0),D1
  set8(D[1], lsr<B>(D[1], D[2])); insn(14);              // LSR.B D2,D1
  set8(D[6], nz<B>(D[6] | D[1])); insn(4);               // OR.B D1,D6
  set8(D[2], sub<B>(D[2], 1)); insn(4);                  // SUBQ.B #1,D2
  if (br(pl())) goto have_fields;                        // BPL.S $056756
  A[0] += 1; insn(8);                                    // ADDQ.L #1,A0
  D[2] = 7; ccr(0); insn(4);                             // MOVEQ #7,D2
have_fields:
  set16(D[0], nz<W>(D[0] & 0x00FF)); insn(8);            // ANDI.W #$00FF,D0
  set16(D[0], lsl<W>(D[0], 4)); insn(14);                // LSL.W #4,D0
  set8(D[1], nz<B>(D[6])); insn(4);                      // MOVE.B D6,D1
  set8(D[1], lsr<B>(D[1], 4)); insn(14);                 // LSR.B #4,D1
  set8(D[0], nz<B>(D[0] | D[1])); insn(4);               // OR.B D1,D0
  set16(D[3], nz<W>(D[0])); insn(4);                     // MOVE.W D0,D3
  if (br(eq())) return tail_call(0x05681C);              // BEQ.W $05681C
  set16(D[3], sub<W>(D[3], 1)); insn(4);                 // SUBQ.W #1,D3
  set16(D[6], nz<W>(D[6] & 0x000F)); insn(8);            // ANDI.W #$000F,D6
  set16(D[6], add<W>(D[6], 1)); insn(4);                 // ADDQ.W #1,D6
copy:
  set8(D[1], nz<B>(r8(A[2] + sx16(D[3])))); insn(14);    // MOVE.B 0(A2,D3.W),D1
  w8(A[1], nz<B>(D[1])); A[1] += 1; insn(8);             // MOVE.B D1,(A1)+
  set16(D[3], add<W>(D[3], 1)); insn(4);                 // ADDQ.W #1,D3
  set16(D[3], nz<W>(D[3] & 0x0FFF)); insn(8);            // ANDI.W #$0FFF,D3
  set16(D[4], sub<W>(D[4], 1)); insn(4);                 // SUBQ.W #1,D4
  if (br(ne())) goto copy_kept;                          // BNE.W $056784
  JSR_STATIC(func_05678a, 0x056784, 056782, 05678A, 18); // BSR.S $05678A
copy_kept:
  if (dbf(D[6])) goto copy;                              // DBF D6,$056770
  insn(10); goto next;                                   // BRA.S $05670E
}

// ---- $05678A: window flush ---------------------------------------------------------

// Moves the k bytes in the window to the destination (words to work RAM, a
// DMA to VRAM) and starts the window afresh; an empty window returns at once.
void func_05678a() {
  set16(D[1], 0x1000); ccr(0); insn(8);                  // MOVE.W #$1000,D1
  set16(D[1], sub<W>(D[1], D[4])); insn(4);              // SUB.W D4,D1
  // The shared RTS lies 144 bytes on, beyond the reach of a short branch.
  if (br(eq())) return tail_call(0x056822);              // BEQ.W $056822
  set16(D[5], add<W>(D[5], D[1])); insn(4);              // ADD.W D1,D5
  A[1] = A[2]; insn(4);                                  // MOVEA.L A2,A1
  nz<W>(D[7]); insn(4);                                  // TST.W D7
  if (br(ne())) goto vram;                               // BNE.S $0567A8
  set16(D[1], lsr<W>(D[1], 1)); insn(8);                 // LSR.W #1,D1
  set16(D[1], sub<W>(D[1], 1)); insn(4);                 // SUBQ.W #1,D1
words:
  w16(A[3], nz<W>(r16(A[1]))); A[1] += 2; A[3] += 2; insn(12); // MOVE.W (A1)+,(A3)+
  if (dbf(D[1])) goto words;                             // DBF D1,$0567A0
  insn(10); goto done;                                   // BRA.S $056806

vram:
  A[4] = 0x00C00004; insn(12);                           // LEA $C00004,A4
  w16(A[4], 0x8134); ccr(CCR_N); insn(12);               // MOVE.W #$8134,(A4)
  set16(D[1], lsr<W>(D[1], 1)); insn(8);                 // LSR.W #1,D1
  set16(D[0], 0x9300); ccr(CCR_N); insn(8);              // MOVE.W #$9300,D0
  set8(D[0], nz<B>(D[1])); insn(4);                      // MOVE.B D1,D0
  w16(A[4], nz<W>(D[0])); insn(8);                       // MOVE.W D0,(A4)
  set16(D[0], nz<W>(D[1])); insn(4);                     // MOVE.W D1,D0
  set16(D[0], lsr<W>(D[0], 8)); insn(22);                // LSR.W #8,D0
  set16(D[0], nz<W>(D[0] | 0x9400)); insn(8);            // ORI.W #$9400,D0
  w16(A[4], nz<W>(D[0])); insn(8);                       // MOVE.W D0,(A4)
  D[0] = nz<L>(A[2]); insn(4);                           // MOVE.L A2,D0
  D[0] = lsr<L>(D[0], 1); insn(10);                      // LSR.L #1,D0
  set16(D[1], 0x9500); ccr(CCR_N); insn(8);              // MOVE.W #$9500,D1
  set8(D[1], nz<B>(D[0])); insn(4);                      // MOVE.B D0,D1
  w16(A[4], nz<W>(D[1])); insn(8);                       // MOVE.W D1,(A4)
  D[0] = lsr<L>(D[0], 8); insn(24);                      // LSR.L #8,D0
  set16(D[1], 0x9600); ccr(CCR_N); insn(8);              // MOVE.W #$9600,D1
  set8(D[1], nz<B>(D[0])); insn(4);                      // MOVE.B D0,D1
  w16(A[4], nz<W>(D[1])); insn(8);                       // MOVE.W D1,(A4)
  D[0] = lsr<L>(D[0], 8); insn(24);                      // LSR.L #8,D0
  set8(D[0], nz<B>(D[0] & 0x7F)); insn(8);               // ANDI.B #$7F,D0
  set16(D[1], 0x9700); ccr(CCR_N); insn(8);              // MOVE.W #$9700,D1
  set8(D[1], nz<B>(D[0])); insn(4);                      // MOVE.B D0,D1
  w16(A[4], nz<W>(D[1])); insn(8);                       // MOVE.W D1,(A4)
  set16(D[0], nz<W>(A[3])); insn(4);                     // MOVE.W A3,D0
  set16(D[0], nz<W>(D[0] & 0x3FFF)); insn(8);            // ANDI.W #$3FFF,D0
  set16(D[0], nz<W>(D[0] | 0x4000)); insn(8);            // ORI.W #$4000,D0
  w16(A[4], nz<W>(D[0])); insn(8);                       // MOVE.W D0,(A4)
  D[0] = nz<L>(A[3]); insn(4);                           // MOVE.L A3,D0
  D[0] = lsl<L>(D[0], 2); insn(12);                      // LSL.L #2,D0
  swap(D[0]); insn(4);                                   // SWAP D0
  set16(D[0], nz<W>(D[0] | 0x0080)); insn(8);            // ORI.W #$0080,D0
  w16(A[4], nz<W>(D[0])); insn(8);                       // MOVE.W D0,(A4)
  A[3] += 0x1000; insn(12);                              // ADDA.W #$1000,A3
done:
  D[1] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D1
  set16(D[4], 0x1000); ccr(0); insn(8);                  // MOVE.W #$1000,D4
  A[1] = A[2]; insn(4);                                  // MOVEA.L A2,A1
  return rts();                                          // RTS
}

// ---- $05681C: end of a stream ----------------------------------------------------

// The last flush; D0 = the bytes produced. Runs into the shared RTS.
void func_05681c() {
  JSR_STATIC(func_05678a, 0x056820, 05681C, 05678A, 18); // BSR.W $05678A
  D[0] = nz<L>(D[5]); insn(4);                           // MOVE.L D5,D0
  return fall_into(0x056822);                            // $056822: RTS
}

// ---- $056824: colour transition --------------------------------------------------

// Unless the mode being left skips it, fades the whole colour buffer from a
// copy of itself and waits frame by frame until no colour job is pending.
void func_056824() {
  btst(r8(0xFF2E36), 0); insn(20);                       // BTST #0,$FF2E36
  if (br(ne())) goto leave;                              // BNE.S $056886
  clr_mem<W>(0xFF2E50); insn(20);                        // CLR.W $FF2E50
  clr_mem<W>(0xFF2E7A); insn(20);                        // CLR.W $FF2E7A
  A[0] = 0x00FF338A; insn(12);                           // LEA $FF338A,A0
  A[1] = 0x00FF358E; insn(12);                           // LEA $FF358E,A1
  set16(D[0], 0x003F); ccr(0); insn(8);                  // MOVE.W #$003F,D0
copy:
  w16(A[1], nz<W>(r16(A[0]))); A[0] += 2; A[1] += 2; insn(12); // MOVE.W (A0)+,(A1)+
  if (dbf(D[0])) goto copy;                              // DBF D0,$05684A
  A[0] = 0x00FF358E; insn(12);                           // LEA $FF358E,A0
  D[0] = 2; ccr(0); insn(4);                             // MOVEQ #2,D0
  D[1] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D1
  D[2] = 0xFFFFFFC0; ccr(CCR_N); insn(4);                // MOVEQ #-64,D2
  JSR_STATIC(func_054e32, 0x056862, 05685C, 054E32, 20); // JSR $054E32
  JSR_STATIC(func_04f91a, 0x056868, 056862, 04F91A, 20); // JSR $04F91A
wait:
  w8(0xFF0032, bclr(r8(0xFF0032), 0)); insn(24);         // BCLR #0,$FF0032
  if (br(eq())) goto wait;                               // BEQ.S $056868
  JSR_STATIC(func_054b4e, 0x056878, 056872, 054B4E, 20); // JSR $054B4E
  JSR_STATIC(func_054134, 0x05687E, 056878, 054134, 20); // JSR $054134
  nz<W>(r16(0xFF2E7A)); insn(16);                        // TST.W $FF2E7A
  if (br(ne())) goto wait;                               // BNE.S $056868
leave:
  return rts();                                          // RTS
}
