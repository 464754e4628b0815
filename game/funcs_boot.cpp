// Translated functions of the game's start: the console set-up and region
// check at the reset entry, the refusal screen's text routines, the work-RAM
// and VDP set-up with the sound-driver start, the first mode requests, and
// the dispatch on the key pair that the mode start-up calls.
#include "core/m68k_shape.h"
#include "game/funcs.h"

using namespace m68k_shape;

// ---- $0568A8: reset entry --------------------------------------------------------

// The console set-up runs only at power-on (both port-control registers read
// 0); the region check always runs. A cartridge the console's region table
// accepts continues at $056E0E; any other gets the refusal screen and stays
// in its endless loop.
void func_0568a8() {
  nz<L>(r32(0xA10008)); insn(20);                        // TST.L $A10008
  if (br(ne())) goto warm;                               // BNE.S $0568B6
  nz<W>(r16(0xA1000C)); insn(16);                        // TST.W $A1000C
warm:
  if (br(ne())) goto checks;                             // BNE.S $056934
  A[5] = 0x00056936; insn(8);                            // LEA $056936(PC),A5
  D[5] = sx16(r16(A[5])); D[6] = sx16(r16(A[5] + 2)); D[7] = sx16(r16(A[5] + 4)); A[5] += 6; insn(24); // MOVEM.W (A5)+,D5-D7
  for (u32 i = 0; i < 5; ++i) { A[i] = r32(A[5] + 4 * i); } A[5] += 20; insn(52); // MOVEM.L (A5)+,A0-A4
  // Consoles with a version above 0 lock the VDP until the security
  // register at $A14000 (A1 = $A11100 + $2F00) holds 'SEGA'.
  set8(D[0], nz<B>(r8(A[1] - 0x10FF))); insn(12);        // MOVE.B -$10FF(A1),D0
  set8(D[0], nz<B>(D[0] & 0x0F)); insn(8);               // ANDI.B #$0F,D0
  if (br(eq())) goto unlocked;                           // BEQ.S $0568D6
  w32(A[1] + 0x2F00, 0x53454741); ccr(0); insn(24);      // MOVE.L #$53454741,$2F00(A1)
unlocked:
  set16(D[0], nz<W>(r16(A[4]))); insn(8);                // MOVE.W (A4),D0
  D[0] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D0
  A[6] = D[0]; insn(4);                                  // MOVEA.L D0,A6
  USP = A[6]; insn(4);                                   // MOVE A6,USP
  D[1] = 0x17; ccr(0); insn(4);                          // MOVEQ #$17,D1
vdp_regs:
  set8(D[5], nz<B>(r8(A[5]))); A[5] += 1; insn(8);       // MOVE.B (A5)+,D5
  w16(A[4], nz<W>(D[5])); insn(8);                       // MOVE.W D5,(A4)
  set16(D[5], add<W>(D[5], D[7])); insn(4);              // ADD.W D7,D5
  if (dbf(D[1])) goto vdp_regs;                          // DBF D1,$0568E0
  w32(A[4], nz<L>(r32(A[5]))); A[5] += 4; insn(20);      // MOVE.L (A5)+,(A4)
  w16(A[3], nz<W>(D[0])); insn(8);                       // MOVE.W D0,(A3)
  w16(A[1], nz<W>(D[7])); insn(8);                       // MOVE.W D7,(A1)
  w16(A[2], nz<W>(D[7])); insn(8);                       // MOVE.W D7,(A2)
z80_wait:
  btst(r8(A[1]), D[0] & 7); insn(8);                     // BTST D0,(A1)
  if (br(ne())) goto z80_wait;                           // BNE.S $0568F2
  D[2] = 0x25; ccr(0); insn(4);                          // MOVEQ #$25,D2
z80_copy:
  w8(A[0], nz<B>(r8(A[5]))); A[5] += 1; A[0] += 1; insn(12); // MOVE.B (A5)+,(A0)+
  if (dbf(D[2])) goto z80_copy;                          // DBF D2,$0568F8
  w16(A[2], nz<W>(D[0])); insn(8);                       // MOVE.W D0,(A2)
  w16(A[1], nz<W>(D[0])); insn(8);                       // MOVE.W D0,(A1)
  w16(A[2], nz<W>(D[7])); insn(8);                       // MOVE.W D7,(A2)
ram_clear:
  A[6] -= 4; w32(A[6], nz<L>(D[0])); insn(12);           // MOVE.L D0,-(A6)
  if (dbf(D[6])) goto ram_clear;                         // DBF D6,$056904
  w32(A[4], nz<L>(r32(A[5]))); A[5] += 4; insn(20);      // MOVE.L (A5)+,(A4)
  w32(A[4], nz<L>(r32(A[5]))); A[5] += 4; insn(20);      // MOVE.L (A5)+,(A4)
  D[3] = 0x1F; ccr(0); insn(4);                          // MOVEQ #$1F,D3
cram_clear:
  w32(A[3], nz<L>(D[0])); insn(12);                      // MOVE.L D0,(A3)
  if (dbf(D[3])) goto cram_clear;                        // DBF D3,$056910
  w32(A[4], nz<L>(r32(A[5]))); A[5] += 4; insn(20);      // MOVE.L (A5)+,(A4)
  D[4] = 0x13; ccr(0); insn(4);                          // MOVEQ #$13,D4
vsram_clear:
  w32(A[3], nz<L>(D[0])); insn(12);                      // MOVE.L D0,(A3)
  if (dbf(D[4])) goto vsram_clear;                       // DBF D4,$05691A
  D[5] = 3; ccr(0); insn(4);                             // MOVEQ #3,D5
psg_init:
  w8(A[3] + 0x11, nz<B>(r8(A[5]))); A[5] += 1; insn(16); // MOVE.B (A5)+,$11(A3)
  if (dbf(D[5])) goto psg_init;                          // DBF D5,$056922
  w16(A[2], nz<W>(D[0])); insn(8);                       // MOVE.W D0,(A2)
  { const u32 p = A[6]; for (u32 i = 0; i < 15; ++i) (i < 8 ? D[i] : A[i - 8]) = r32(p + 4 * i); } insn(132); // MOVEM.L (A6),D0-A6
  SR = 0x2700; insn(16);                                 // MOVE #$2700,SR
checks:
  insn(10); goto region;                                 // BRA.S $0569A2
  // The set-up table: three words, five longs, 24 VDP register values, a
  // VDP command, 38 bytes of Z80 program, three VDP commands, 4 PSG bytes.
  // DS.B 108
region:
  nz<W>(r16(0xC00004)); insn(16);                        // TST.W $C00004

  // The console's region picks one of four 16-byte tables.
  set8(D[0], nz<B>(r8(0xA10001))); insn(16);             // MOVE.B $A10001,D0
  set8(D[0], lsr<B>(D[0], 6)); insn(18);                 // LSR.B #6,D0
  D[0] = nz<L>(D[0] & 3); insn(16);                      // ANDI.L #3,D0
  nz<B>(D[0]); insn(4);                                  // TST.B D0
  if (br(ne())) goto not_region_0;                       // BNE.S $0569C2
  A[6] = 0x00056B8C; insn(8);                            // LEA $056B8C(PC),A6
  insn(10); goto have_table;                             // BRA.W $0569E2
not_region_0:
  cmp<B>(D[0], 1); insn(8);                              // CMPI.B #1,D0
  if (br(ne())) goto not_region_1;                       // BNE.S $0569D0
  A[6] = 0x00056B9C; insn(8);                            // LEA $056B9C(PC),A6
  insn(10); goto have_table;                             // BRA.W $0569E2
not_region_1:
  cmp<B>(D[0], 2); insn(8);                              // CMPI.B #2,D0
  if (br(ne())) goto not_region_2;                       // BNE.S $0569DE
  A[6] = 0x00056BAC; insn(8);                            // LEA $056BAC(PC),A6
  insn(10); goto have_table;                             // BRA.W $0569E2
not_region_2:
  A[6] = 0x00056BBC; insn(8);                            // LEA $056BBC(PC),A6
have_table:
  // The header's region character becomes a code: a digit its low four
  // bits, a letter its value minus $37.
  D[6] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D6
  set8(D[6], nz<B>(r8(0x0001F0))); insn(16);             // MOVE.B $0001F0,D6
  cmp<B>(D[6], 0x40); insn(8);                           // CMPI.B #$40,D6
  if (br(ge())) goto letter;                             // BGE.S $0569F8
  set8(D[6], lsl<B>(D[6], 4)); insn(14);                 // LSL.B #4,D6
  set8(D[6], lsr<B>(D[6], 4)); insn(14);                 // LSR.B #4,D6
  insn(10); goto have_code;                              // BRA.W $0569FC
letter:
  set8(D[6], sub<B>(D[6], 0x37)); insn(8);               // SUBI.B #$37,D6
have_code:
  set8(D[7], nz<B>(D[6])); insn(4);                      // MOVE.B D6,D7
  nz<B>(r8(A[6] + sx16(D[6]))); insn(14);                // TST.B 0(A6,D6.W)
  if (br(ne())) goto refuse;                             // BNE.S $056A0A
  return jmp(0x056E0E, 12);                              // JMP $056E0E

refuse:
  A[4] = 0x00C00000; insn(12);                           // LEA $C00000,A4
  A[5] = 0x00C00004; insn(12);                           // LEA $C00004,A5
  w16(0xC00004, 0x8164); ccr(CCR_N); insn(20);           // MOVE.W #$8164,$C00004
  w16(0xC00004, 0x8230); ccr(CCR_N); insn(20);           // MOVE.W #$8230,$C00004
  w16(0xC00004, 0x8C81); ccr(CCR_N); insn(20);           // MOVE.W #$8C81,$C00004
  w16(0xC00004, 0x8F02); ccr(CCR_N); insn(20);           // MOVE.W #$8F02,$C00004
  w16(0xC00004, 0x9001); ccr(CCR_N); insn(20);           // MOVE.W #$9001,$C00004
  w32(A[5], 0xC0020000); ccr(CCR_N); insn(20);           // MOVE.L #$C0020000,(A5)
  w16(A[4], 0x0EEE); ccr(0); insn(12);                   // MOVE.W #$0EEE,(A4)
  w32(A[5], 0x40000000); ccr(0); insn(20);               // MOVE.L #$40000000,(A5)

  // The font, character by character and row by row: each one-bit row
  // becomes a long of eight 4-bit pixels.
  A[0] = 0x00056C36; insn(8);                            // LEA $056C36(PC),A0
  D[1] = 58; ccr(0); insn(4);                            // MOVEQ #58,D1
font_char:
  D[5] = 7; ccr(0); insn(4);                             // MOVEQ #7,D5
font_row:
  set8(D[2], nz<B>(r8(A[0]))); A[0] += 1; insn(8);       // MOVE.B (A0)+,D2
  D[3] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D3
  D[4] = 7; ccr(0); insn(4);                             // MOVEQ #7,D4
font_pixel:
  D[3] = lsl<L>(D[3], 4); insn(16);                      // LSL.L #4,D3
  set8(D[2], add<B>(D[2], D[2])); insn(4);               // ADD.B D2,D2
  if (br(cc())) goto font_blank;                         // BCC.S $056A64
  D[3] = add<L>(D[3], 1); insn(8);                       // ADDQ.L #1,D3
font_blank:
  if (dbf(D[4])) goto font_pixel;                        // DBF D4,$056A5C
  w32(A[4], nz<L>(D[3])); insn(12);                      // MOVE.L D3,(A4)
  if (dbf(D[5])) goto font_row;                          // DBF D5,$056A56
  if (dbf(D[1])) goto font_char;                         // DBF D1,$056A54

  // The lines of text that name what is wrong.
  cmp<B>(D[7], 1); insn(8);                              // CMPI.B #1,D7
  if (br(ne())) goto not_1;                              // BNE.S $056A84
  JSR_STATIC(func_056b0e, 0x056A7C, 056A78, 056B0E, 18); // BSR.W $056B0E
  JSR_STATIC(func_056b1e, 0x056A80, 056A7C, 056B1E, 18); // BSR.W $056B1E
  insn(10); goto last_line;                              // BRA.W $056AFA
not_1:
  cmp<B>(D[7], 4); insn(8);                              // CMPI.B #4,D7
  if (br(ne())) goto not_4;                              // BNE.S $056A96
  JSR_STATIC(func_056b0e, 0x056A8E, 056A8A, 056B0E, 18); // BSR.W $056B0E
  JSR_STATIC(func_056b2c, 0x056A92, 056A8E, 056B2C, 18); // BSR.W $056B2C
  insn(10); goto last_line;                              // BRA.W $056AFA
not_4:
  cmp<B>(D[7], 5); insn(8);                              // CMPI.B #5,D7
  if (br(ne())) goto not_5;                              // BNE.S $056AB0
  JSR_STATIC(func_056b0e, 0x056AA0, 056A9C, 056B0E, 18); // BSR.W $056B0E
  JSR_STATIC(func_056b2c, 0x056AA4, 056AA0, 056B2C, 18); // BSR.W $056B2C
  JSR_STATIC(func_056b48, 0x056AA8, 056AA4, 056B48, 18); // BSR.W $056B48
  JSR_STATIC(func_056b1e, 0x056AAC, 056AA8, 056B1E, 18); // BSR.W $056B1E
  insn(10); goto last_line;                              // BRA.W $056AFA
not_5:
  cmp<B>(D[7], 10); insn(8);                             // CMPI.B #10,D7
  if (br(ne())) goto not_10;                             // BNE.S $056AC2
  JSR_STATIC(func_056b0e, 0x056ABA, 056AB6, 056B0E, 18); // BSR.W $056B0E
  JSR_STATIC(func_056b3a, 0x056ABE, 056ABA, 056B3A, 18); // BSR.W $056B3A
  insn(10); goto last_line;                              // BRA.W $056AFA
not_10:
  cmp<B>(D[7], 11); insn(8);                             // CMPI.B #11,D7
  if (br(ne())) goto not_11;                             // BNE.S $056ADC
  JSR_STATIC(func_056b0e, 0x056ACC, 056AC8, 056B0E, 18); // BSR.W $056B0E
  JSR_STATIC(func_056b1e, 0x056AD0, 056ACC, 056B1E, 18); // BSR.W $056B1E
  JSR_STATIC(func_056b48, 0x056AD4, 056AD0, 056B48, 18); // BSR.W $056B48
  JSR_STATIC(func_056b3a, 0x056AD8, 056AD4, 056B3A, 18); // BSR.W $056B3A
  insn(10); goto last_line;                              // BRA.W $056AFA
not_11:
  cmp<B>(D[7], 12); insn(8);                             // CMPI.B #12,D7
  if (br(eq())) goto four_lines;                         // BEQ.S $056AEA
  cmp<B>(D[7], 14); insn(8);                             // CMPI.B #14,D7
  if (br(ne())) goto halt;                               // BNE.W $056B0C
four_lines:
  JSR_STATIC(func_056b0e, 0x056AEE, 056AEA, 056B0E, 18); // BSR.W $056B0E
  JSR_STATIC(func_056b2c, 0x056AF2, 056AEE, 056B2C, 18); // BSR.W $056B2C
  JSR_STATIC(func_056b48, 0x056AF6, 056AF2, 056B48, 18); // BSR.W $056B48
  JSR_STATIC(func_056b3a, 0x056AFA, 056AF6, 056B3A, 18); // BSR.W $056B3A
last_line:
  D[0] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D0
  A[0] = 0x00056BEC; insn(12);                           // LEA $056BEC,A0
  set8(D[0], nz<B>(r8(A[0]))); A[0] += 1; insn(8);       // MOVE.B (A0)+,D0
  set16(D[1], add<W>(D[1], 1)); insn(8);                 // ADDI.W #1,D1
  JSR_STATIC(func_056b56, 0x056B0C, 056B08, 056B56, 18); // BSR.W $056B56
halt:
  insn(10); goto halt;                                   // BRA.S $056B0C
}

// ---- $056B0E-$056B56: the refusal screen's lines ------------------------------

// The first line, on row 8.
void func_056b0e() {
  set8(D[1], 8); ccr(0); insn(8);                        // MOVE.B #8,D1
  A[0] = 0x00056BCC; insn(8);                            // LEA $056BCC(PC),A0
  set8(D[0], nz<B>(r8(A[0]))); A[0] += 1; insn(8);       // MOVE.B (A0)+,D0
  JSR_STATIC(func_056b56, 0x056B1C, 056B18, 056B56, 18); // BSR.W $056B56
  return rts();                                          // RTS
}

// The other lines, each on the row after the previous one.
void func_056b1e() {
  A[0] = 0x00056BF6; insn(8);                            // LEA $056BF6(PC),A0
  set8(D[0], nz<B>(r8(A[0]))); A[0] += 1; insn(8);       // MOVE.B (A0)+,D0
  set16(D[1], add<W>(D[1], 1)); insn(4);                 // ADDQ.W #1,D1
  JSR_STATIC(func_056b56, 0x056B2A, 056B26, 056B56, 18); // BSR.W $056B56
  return rts();                                          // RTS
}

void func_056b2c() {
  A[0] = 0x00056C07; insn(8);                            // LEA $056C07(PC),A0
  set8(D[0], nz<B>(r8(A[0]))); A[0] += 1; insn(8);       // MOVE.B (A0)+,D0
  set16(D[1], add<W>(D[1], 1)); insn(4);                 // ADDQ.W #1,D1
  JSR_STATIC(func_056b56, 0x056B38, 056B34, 056B56, 18); // BSR.W $056B56
  return rts();                                          // RTS
}

void func_056b3a() {
  A[0] = 0x00056C15; insn(8);                            // LEA $056C15(PC),A0
  set8(D[0], nz<B>(r8(A[0]))); A[0] += 1; insn(8);       // MOVE.B (A0)+,D0
  set16(D[1], add<W>(D[1], 1)); insn(4);                 // ADDQ.W #1,D1
  JSR_STATIC(func_056b56, 0x056B46, 056B42, 056B56, 18); // BSR.W $056B56
  return rts();                                          // RTS
}

void func_056b48() {
  A[0] = 0x00056BE9; insn(8);                            // LEA $056BE9(PC),A0
  set8(D[0], nz<B>(r8(A[0]))); A[0] += 1; insn(8);       // MOVE.B (A0)+,D0
  set16(D[1], add<W>(D[1], 1)); insn(4);                 // ADDQ.W #1,D1
  JSR_STATIC(func_056b56, 0x056B54, 056B50, 056B56, 18); // BSR.W $056B56
  return rts();                                          // RTS
}

// Prints the text at A0 from column D0.b of row D1.b of the plane at $C000
// (64 cells a row), one font tile per character; A0 stops on the ending 0.
void func_056b56() {
  D[2] = 0x40000003; ccr(0); insn(12);                   // MOVE.L #$40000003,D2
  D[3] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D3
  set8(D[3], nz<B>(D[1])); insn(4);                      // MOVE.B D1,D3
  swap(D[3]); insn(4);                                   // SWAP D3
  D[3] = lsl<L>(D[3], 7); insn(22);                      // LSL.L #7,D3
  D[2] = add<L>(D[2], D[3]); insn(8);                    // ADD.L D3,D2
  D[3] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D3
  set8(D[3], nz<B>(D[0])); insn(4);                      // MOVE.B D0,D3
  swap(D[3]); insn(4);                                   // SWAP D3
  D[3] = add<L>(D[3], D[3]); insn(8);                    // ADD.L D3,D3
  D[2] = add<L>(D[2], D[3]); insn(8);                    // ADD.L D3,D2
  w32(A[5], nz<L>(D[2])); insn(12);                      // MOVE.L D2,(A5)
next:
  nz<B>(r8(A[0])); insn(8);                              // TST.B (A0)
  if (br(eq())) goto done;                               // BEQ.S done
  set8(D[3], nz<B>(r8(A[0]))); A[0] += 1; insn(8);       // MOVE.B (A0)+,D3
  set8(D[3], sub<B>(D[3], 0x20)); insn(8);               // SUBI.B #$20,D3
  set16(D[3], nz<W>(D[3] & 0x00FF)); insn(8);            // ANDI.W #$00FF,D3
  w16(A[4], nz<W>(D[3])); insn(8);                       // MOVE.W D3,(A4)
  insn(10); goto next;                                   // BRA.S next
done:
  return rts();                                          // RTS
}

// ---- $056E0E: work RAM and VDP set-up --------------------------------------------

// A warm start (the start marker in place) clears only the game's own
// variables below $FF00A8; a cold start clears all of work RAM and sets the
// marker. Then the VDP is cleared and set up, interrupts open, the sound
// driver starts, and the two standing DMA command blocks are built.
void func_056e0e() {
  w16(0xC00004, 0x8134); ccr(CCR_N); insn(20);           // MOVE.W #$8134,$C00004
  A[0] = 0x00C00000; insn(12);                           // LEA $C00000,A0
  A[1] = 0x00C00004; insn(12);                           // LEA $C00004,A1
  w16(A[1], 0x8F02); ccr(CCR_N); insn(12);               // MOVE.W #$8F02,(A1)
  w32(A[1], 0x44000000); ccr(0); insn(20);               // MOVE.L #$44000000,(A1)
  w16(A[0], 0); ccr(CCR_Z); insn(12);                    // MOVE.W #$0000,(A0)
  w16(A[0], 0); ccr(CCR_Z); insn(12);                    // MOVE.W #$0000,(A0)
  w16(A[0], 0); ccr(CCR_Z); insn(12);                    // MOVE.W #$0000,(A0)
  w16(A[0], 0); ccr(CCR_Z); insn(12);                    // MOVE.W #$0000,(A0)
  D[0] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D0
  D[1] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D1
  D[2] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D2
  D[3] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D3
  D[4] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D4
  D[5] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D5
  D[6] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D6
  A[0] = D[0]; insn(4);                                  // MOVEA.L D0,A0
  cmp<L>(r32(0xFF009A), 0x98765432); insn(28);           // CMPI.L #$98765432,$FF009A
  if (br(ne())) goto cold;                               // BNE.S cold

  // Warm start: the game's variables only.
  w16(0xFF0000, nz<W>(D[0])); insn(16);                  // MOVE.W D0,$FF0000
  w32(0xFF0002, nz<L>(D[0])); insn(20);                  // MOVE.L D0,$FF0002
  w32(0xFF0006, nz<L>(D[0])); insn(20);                  // MOVE.L D0,$FF0006
  w16(0xFF002A, nz<W>(D[0])); insn(16);                  // MOVE.W D0,$FF002A
  w16(0xFF002E, nz<W>(D[0])); insn(16);                  // MOVE.W D0,$FF002E
  w16(0xFF002C, nz<W>(D[0])); insn(16);                  // MOVE.W D0,$FF002C
  w16(0xFF0030, nz<W>(D[0])); insn(16);                  // MOVE.W D0,$FF0030
  w32(0xFF0034, nz<L>(D[0])); insn(20);                  // MOVE.L D0,$FF0034
  w32(0xFF0038, nz<L>(D[0])); insn(20);                  // MOVE.L D0,$FF0038
  w32(0xFF003C, nz<L>(D[0])); insn(20);                  // MOVE.L D0,$FF003C
  w32(0xFF0040, nz<L>(D[0])); insn(20);                  // MOVE.L D0,$FF0040
  w32(0xFF0044, nz<L>(D[0])); insn(20);                  // MOVE.L D0,$FF0044
  w8(0xFF0095, nz<B>(D[0])); insn(16);                   // MOVE.B D0,$FF0095
  w8(0xFF0096, nz<B>(D[0])); insn(16);                   // MOVE.B D0,$FF0096
  A[2] = 0x00FF0048; insn(12);                           // LEA $FF0048,A2
  D[7] = 36; ccr(0); insn(4);                            // MOVEQ #36,D7
warm_a:
  w8(A[2], nz<B>(D[0])); A[2] += 1; insn(8);             // MOVE.B D0,(A2)+
  if (dbf(D[7])) goto warm_a;                            // DBF D7,warm_a
  A[2] = 0x00FF006E; insn(12);                           // LEA $FF006E,A2
  D[7] = 36; ccr(0); insn(4);                            // MOVEQ #36,D7
warm_b:
  w8(A[2], nz<B>(D[0])); A[2] += 1; insn(8);             // MOVE.B D0,(A2)+
  if (dbf(D[7])) goto warm_b;                            // DBF D7,warm_b
  w16(0xFF0032, nz<W>(r16(0xFF0032) & 0x0031)); insn(24); // ANDI.W #$0031,$FF0032
  insn(10); goto vdp_clear;                              // BRA.W vdp_clear

  // Cold start: all of work RAM, the defaults and the start marker.
cold:
  A[2] = 0x01000000; insn(12);                           // LEA $01000000,A2
  set16(D[7], 0x07FF); ccr(0); insn(8);                  // MOVE.W #$07FF,D7
cold_clear:
  for (u32 i = 8; i-- > 0;) { A[2] -= 4; w32(A[2], i == 7 ? A[0] : D[i]); } insn(72); // MOVEM.L D0-D6/A0,-(A2)
  if (dbf(D[7])) goto cold_clear;                        // DBF D7,cold_clear
  w8(0xFF0094, 1); ccr(0); insn(20);                     // MOVE.B #1,$FF0094
  w8(0xFF0097, 4); ccr(0); insn(20);                     // MOVE.B #4,$FF0097
  w8(0xFF0098, 4); ccr(0); insn(20);                     // MOVE.B #4,$FF0098
  w32(0xFF009A, 0x98765432); ccr(CCR_N); insn(28);       // MOVE.L #$98765432,$FF009A

  // VRAM filled with zeros by DMA, then CRAM and VSRAM cleared.
vdp_clear:
  w16(A[1], 0x8114); ccr(CCR_N); insn(12);               // MOVE.W #$8114,(A1)
  w16(A[1], 0x8F01); ccr(CCR_N); insn(12);               // MOVE.W #$8F01,(A1)
  w16(A[1], 0x93FF); ccr(CCR_N); insn(12);               // MOVE.W #$93FF,(A1)
  w16(A[1], 0x94FF); ccr(CCR_N); insn(12);               // MOVE.W #$94FF,(A1)
  w16(A[1], 0x9780); ccr(CCR_N); insn(12);               // MOVE.W #$9780,(A1)
  w16(A[1], 0x4000); ccr(0); insn(12);                   // MOVE.W #$4000,(A1)
  w16(0xFF0318, 0x0080); ccr(0); insn(20);               // MOVE.W #$0080,$FF0318
  w16(A[1], nz<W>(r16(0xFF0318))); insn(20);             // MOVE.W $FF0318,(A1)
  w16(0xC00000, 0); ccr(CCR_Z); insn(20);                // MOVE.W #$0000,$C00000
fill_wait:
  set16(D[7], nz<W>(r16(A[1]))); insn(8);                // MOVE.W (A1),D7
  btst(D[7], 1); insn(10);                               // BTST #1,D7
  if (br(ne())) goto fill_wait;                          // BNE.S fill_wait
  w16(A[1], 0x8F02); ccr(CCR_N); insn(12);               // MOVE.W #$8F02,(A1)
  w32(A[1], 0xC0000000); ccr(CCR_N); insn(20);           // MOVE.L #$C0000000,(A1)
  D[7] = 15; ccr(0); insn(4);                            // MOVEQ #15,D7
cram_clear:
  w32(0xC00000, nz<L>(D[0])); insn(20);                  // MOVE.L D0,$C00000
  w32(0xC00000, nz<L>(D[0])); insn(20);                  // MOVE.L D0,$C00000
  if (dbf(D[7])) goto cram_clear;                        // DBF D7,cram_clear
  w32(A[1], 0x40000010); ccr(0); insn(20);               // MOVE.L #$40000010,(A1)
  D[7] = 9; ccr(0); insn(4);                             // MOVEQ #9,D7
vsram_clear:
  w32(0xC00000, nz<L>(D[0])); insn(20);                  // MOVE.L D0,$C00000
  w32(0xC00000, nz<L>(D[0])); insn(20);                  // MOVE.L D0,$C00000
  if (dbf(D[7])) goto vsram_clear;                       // DBF D7,vsram_clear

  // The VDP's registers.
  w16(A[1], 0x8004); ccr(CCR_N); insn(12);               // MOVE.W #$8004,(A1)
  w16(A[1], 0x8134); ccr(CCR_N); insn(12);               // MOVE.W #$8134,(A1)
  w16(A[1], 0x8238); ccr(CCR_N); insn(12);               // MOVE.W #$8238,(A1)
  w16(A[1], 0x8300); ccr(CCR_N); insn(12);               // MOVE.W #$8300,(A1)
  w16(A[1], 0x8406); ccr(CCR_N); insn(12);               // MOVE.W #$8406,(A1)
  w16(A[1], 0x8502); ccr(CCR_N); insn(12);               // MOVE.W #$8502,(A1)
  w16(A[1], 0x8700); ccr(CCR_N); insn(12);               // MOVE.W #$8700,(A1)
  w16(A[1], 0x8A00); ccr(CCR_N); insn(12);               // MOVE.W #$8A00,(A1)
  w16(A[1], 0x8B00); ccr(CCR_N); insn(12);               // MOVE.W #$8B00,(A1)
  w16(A[1], 0x8C81); ccr(CCR_N); insn(12);               // MOVE.W #$8C81,(A1)
  w16(A[1], 0x8D00); ccr(CCR_N); insn(12);               // MOVE.W #$8D00,(A1)
  w16(A[1], 0x8F02); ccr(CCR_N); insn(12);               // MOVE.W #$8F02,(A1)
  w16(A[1], 0x9011); ccr(CCR_N); insn(12);               // MOVE.W #$9011,(A1)
  w16(A[1], 0x9100); ccr(CCR_N); insn(12);               // MOVE.W #$9100,(A1)
  w16(A[1], 0x9200); ccr(CCR_N); insn(12);               // MOVE.W #$9200,(A1)
  SR = 0x2000; insn(16);                                 // MOVE #$2000,SR
  JSR_STATIC(func_001016, 0x056FB8, 056FB2, 001016, 20); // JSR $001016

  // Display on and a DMA of the colour buffer to CRAM; then the DMA of the
  // sprite buffer to VRAM $0400. The source registers take the buffer's
  // address in words.
  A[0] = 0x00FF000A; insn(12);                           // LEA $FF000A,A0
  w16(A[0], 0x8174); A[0] += 2; ccr(CCR_N); insn(12);    // MOVE.W #$8174,(A0)+
  w16(A[0], 0x9340); A[0] += 2; ccr(CCR_N); insn(12);    // MOVE.W #$9340,(A0)+
  w16(A[0], 0x9400); A[0] += 2; ccr(CCR_N); insn(12);    // MOVE.W #$9400,(A0)+
  D[0] = 0x00FF338A; ccr(0); insn(12);                   // MOVE.L #$00FF338A,D0
  D[0] = lsr<L>(D[0], 1); insn(10);                      // LSR.L #1,D0
  w8(A[0], 0x95); A[0] += 1; ccr(CCR_N); insn(12);       // MOVE.B #$95,(A0)+
  w8(A[0], nz<B>(D[0])); A[0] += 1; insn(8);             // MOVE.B D0,(A0)+
  D[0] = lsr<L>(D[0], 8); insn(24);                      // LSR.L #8,D0
  w8(A[0], 0x96); A[0] += 1; ccr(CCR_N); insn(12);       // MOVE.B #$96,(A0)+
  w8(A[0], nz<B>(D[0])); A[0] += 1; insn(8);             // MOVE.B D0,(A0)+
  w16(A[0], 0x977F); A[0] += 2; ccr(CCR_N); insn(12);    // MOVE.W #$977F,(A0)+
  w16(A[0], 0xC000); A[0] += 2; ccr(CCR_N); insn(12);    // MOVE.W #$C000,(A0)+
  w16(A[0], 0x0080); A[0] += 2; ccr(0); insn(12);        // MOVE.W #$0080,(A0)+
  w16(A[0], 0x8174); A[0] += 2; ccr(CCR_N); insn(12);    // MOVE.W #$8174,(A0)+
  w16(A[0], 0x9340); A[0] += 2; ccr(CCR_N); insn(12);    // MOVE.W #$9340,(A0)+
  w16(A[0], 0x9401); A[0] += 2; ccr(CCR_N); insn(12);    // MOVE.W #$9401,(A0)+
  D[0] = 0x00FF0320; ccr(0); insn(12);                   // MOVE.L #$00FF0320,D0
  D[0] = lsr<L>(D[0], 1); insn(10);                      // LSR.L #1,D0
  w8(A[0], 0x95); A[0] += 1; ccr(CCR_N); insn(12);       // MOVE.B #$95,(A0)+
  w8(A[0], nz<B>(D[0])); A[0] += 1; insn(8);             // MOVE.B D0,(A0)+
  D[0] = lsr<L>(D[0], 8); insn(24);                      // LSR.L #8,D0
  w8(A[0], 0x96); A[0] += 1; ccr(CCR_N); insn(12);       // MOVE.B #$96,(A0)+
  w8(A[0], nz<B>(D[0])); A[0] += 1; insn(8);             // MOVE.B D0,(A0)+
  w16(A[0], 0x977F); A[0] += 2; ccr(CCR_N); insn(12);    // MOVE.W #$977F,(A0)+
  w16(A[0], 0x4400); A[0] += 2; ccr(0); insn(12);        // MOVE.W #$4400,(A0)+
  w16(A[0], 0x0080); A[0] += 2; ccr(0); insn(12);        // MOVE.W #$0080,(A0)+
  return jmp(0x054F64, 12);                              // JMP $054F64
}

// ---- $054F64, $054F7A: the first mode requests -----------------------------------

// The title screen's per-frame handler, then mode $34 through TRAP #1.
void func_054f64() {
  w32(0xFF0006, 0x0005ED22); ccr(0); insn(28);           // MOVE.L #$0005ED22,$FF0006
  clr_mem<B>(0xFF0095); insn(20);                        // CLR.B $FF0095
  set16(D[0], 0x0034); ccr(0); insn(8);                  // MOVE.W #$0034,D0
  return trap_leave(1, 0x054F7A);                        // TRAP #1
}

// Picks the start-up record by the byte at $FF0094, copies its first byte
// into the two player records, then mode 10 through TRAP #1.
void func_054f7a() {
  cmp<B>(r8(0xFF0094), 1); insn(20);                     // CMPI.B #1,$FF0094
  if (br(eq())) goto one;                                // BEQ.S one
  if (br(lt())) goto below;                              // BLT.S below
  w32(0xFF003C, 0x00059388); ccr(0); insn(28);           // MOVE.L #$00059388,$FF003C
  w8(0xFF0096, 0); ccr(CCR_Z); insn(20);                 // MOVE.B #0,$FF0096
  insn(10); goto chosen;                                 // BRA.S chosen
below:
  w32(0xFF003C, 0x000592F0); ccr(0); insn(28);           // MOVE.L #$000592F0,$FF003C
  w8(0xFF0096, 2); ccr(0); insn(20);                     // MOVE.B #2,$FF0096
  insn(10); goto chosen;                                 // BRA.S chosen
one:
  w32(0xFF003C, 0x0005933C); ccr(0); insn(28);           // MOVE.L #$0005933C,$FF003C
  w8(0xFF0096, 1); ccr(0); insn(20);                     // MOVE.B #1,$FF0096
chosen:
  A[0] = r32(0xFF003C); insn(20);                        // MOVEA.L $FF003C,A0
  set8(D[0], nz<B>(r8(A[0]))); insn(8);                  // MOVE.B (A0),D0
  A[1] = 0x00FF0048; insn(12);                           // LEA $FF0048,A1
  w16(A[1] + 0x10, 0x0102); ccr(0); insn(16);            // MOVE.W #$0102,$10(A1)
  w8(A[1] + 0x1E, nz<B>(D[0])); insn(12);                // MOVE.B D0,$1E(A1)
  A[1] = 0x00FF006E; insn(12);                           // LEA $FF006E,A1
  w16(A[1] + 0x10, 0x0103); ccr(0); insn(16);            // MOVE.W #$0103,$10(A1)
  w8(A[1] + 0x1E, nz<B>(D[0])); insn(12);                // MOVE.B D0,$1E(A1)
  D[0] = 10; ccr(0); insn(4);                            // MOVEQ #10,D0
  return trap_leave(1, 0x054FEC);                        // TRAP #1
}

// ---- $05604C: dispatch on the key pair ---------------------------------------------

// Looks the pair ($FF009E, $FF00A2) up in the 12-byte rows at $0560F4 and
// jumps to the address of the matching row; without a match (or without a
// second key) both keys are cleared and the routine returns with D0 = 0.
void func_05604c() {
  D[0] = nz<L>(r32(0xFF009E)); insn(20);                 // MOVE.L $FF009E,D0
  D[1] = nz<L>(r32(0xFF00A2)); insn(20);                 // MOVE.L $FF00A2,D1
  if (br(eq())) goto none;                               // BEQ.S none
  A[0] = 0x000560F4; insn(8);                            // LEA $0560F4(PC),A0
  D[2] = 12; ccr(0); insn(4);                            // MOVEQ #12,D2
row:
  nz<L>(r32(A[0])); insn(12);                            // TST.L (A0)
  if (br(eq())) goto none;                               // BEQ.S none
  cmp<L>(D[0], r32(A[0])); insn(14);                     // CMP.L (A0),D0
  if (br(ne())) goto next;                               // BNE.S next
  cmp<L>(D[1], r32(A[0] + 4)); insn(18);                 // CMP.L 4(A0),D1
  if (br(eq())) goto found;                              // BEQ.S found
next:
  A[0] += D[2]; insn(8);                                 // ADDA.L D2,A0
  insn(10); goto row;                                    // BRA.S row
found:
  A[0] = r32(A[0] + 8); insn(16);                        // MOVEA.L 8(A0),A0
  return jmp(A[0], 8);                                   // JMP (A0)
none:
  D[0] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D0
  w32(0xFF009E, nz<L>(D[0])); insn(20);                  // MOVE.L D0,$FF009E
  w32(0xFF00A2, nz<L>(D[0])); insn(20);                  // MOVE.L D0,$FF00A2
  return rts();                                          // RTS
}
