// Translated mode start-up of the game: closes the previous mode, clears the
// machine (registers, work RAM, VRAM, CRAM, VSRAM), programs the VDP, loads
// the new mode's data from its record in ROM (packed graphics, the level
// grid, its row table and block tables, colour jobs), runs the mode's own
// set-up routines, places the start position and the camera, switches the
// display on and enters the main loop.
#include <initializer_list>

#include "core/m68k_shape.h"
#include "game/funcs.h"

using namespace m68k_shape;

// $0561AC: start of mode D0.w (entered by the jump at the end of $000258).
// A5 = the mode's record, A6 = the level record at $FF2DEA from the copy of
// the record's fields on. Never returns: ends in the main loop at $054EB4.
void func_0561ac() {
  push_w(nz<W>(D[0])); insn(8);                          // MOVE.W D0,-(SP)
  cmp<W>(D[0], 12); insn(8);                             // CMPI.W #12,D0
  if (br(ne())) goto not_12;                             // BNE.S $0561B8
  JSR_STATIC(func_05604c, 0x0561B8, 0561B4, 05604C, 18); // BSR.W $05604C
not_12:
  JSR_STATIC(func_056824, 0x0561BC, 0561B8, 056824, 18); // BSR.W $056824
  w16(0xC00004, 0x8134); ccr(CCR_N); insn(20);           // MOVE.W #$8134,$C00004

  // The mode's record: each word of the table at $054FEC is an offset from
  // its own address.
  set16(D[0], nz<W>(r16(A[7]))); insn(8);                // MOVE.W (SP),D0
  A[5] = 0x00054FEC; insn(8);                            // LEA $054FEC(PC),A5
  set16(D[0], add<W>(D[0], D[0])); insn(4);              // ADD.W D0,D0
  A[5] += sx16(D[0]); insn(8);                           // ADDA.W D0,A5
  D[1] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D1
  set16(D[1], nz<W>(r16(A[5]))); insn(8);                // MOVE.W (A5),D1
  A[5] += D[1]; insn(8);                                 // ADDA.L D1,A5
  btst(r8(A[5] + 0x3F), 2); insn(16);                    // BTST #2,$3F(A5)
  if (br(ne())) goto no_sound;                           // BNE.S $0561E2
  JSR_STATIC(func_001090, 0x0561E2, 0561DC, 001090, 20); // JSR $001090
no_sound:

  // All registers cleared, the mode number back in D0.
  D[0] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D0
  D[1] = nz<L>(D[0]); insn(4);                           // MOVE.L D0,D1
  D[2] = nz<L>(D[0]); insn(4);                           // MOVE.L D0,D2
  D[3] = nz<L>(D[0]); insn(4);                           // MOVE.L D0,D3
  D[4] = nz<L>(D[0]); insn(4);                           // MOVE.L D0,D4
  D[5] = nz<L>(D[0]); insn(4);                           // MOVE.L D0,D5
  D[6] = nz<L>(D[0]); insn(4);                           // MOVE.L D0,D6
  D[7] = nz<L>(D[0]); insn(4);                           // MOVE.L D0,D7
  A[0] = D[0]; insn(4);                                  // MOVEA.L D0,A0
  A[1] = D[0]; insn(4);                                  // MOVEA.L D0,A1
  A[2] = D[0]; insn(4);                                  // MOVEA.L D0,A2
  A[3] = D[0]; insn(4);                                  // MOVEA.L D0,A3
  A[4] = D[0]; insn(4);                                  // MOVEA.L D0,A4
  A[5] = D[0]; insn(4);                                  // MOVEA.L D0,A5
  A[6] = D[0]; insn(4);                                  // MOVEA.L D0,A6
  set16(D[0], nz<W>(pop_w())); insn(8);                  // MOVE.W (SP)+,D0
  w16(0xFF0048, 0); ccr(CCR_Z); insn(20);                 // MOVE.W #$0000,$FF0048
  w16(0xFF0052, 0); ccr(CCR_Z); insn(20);                 // MOVE.W #$0000,$FF0052
  w16(0xFF006E, 0); ccr(CCR_Z); insn(20);                 // MOVE.W #$0000,$FF006E
  w16(0xFF0078, 0); ccr(CCR_Z); insn(20);                 // MOVE.W #$0000,$FF0078

  // Work RAM $FF00A8-$FFFF37 cleared from the top down: the byte count
  // split into blocks of 128 bytes, then the rest as words.
  A[6] = 0x00FFFF38; insn(12);                           // LEA $FFFF38,A6
  set16(D[7], 0xFE90); ccr(CCR_N); insn(8);              // MOVE.W #$FE90,D7
  set16(D[6], nz<W>(D[7])); insn(4);                     // MOVE.W D7,D6
  set16(D[7], lsr<W>(D[7], 7)); insn(20);                // LSR.W #7,D7
  set16(D[7], sub<W>(D[7], 1)); insn(4);                 // SUBQ.W #1,D7
ram_clear:
  for (u32 i = 4; i-- > 0;) { A[6] -= 4; w32(A[6], A[i]); } for (u32 i = 6; i-- > 2;) { A[6] -= 4; w32(A[6], D[i]); } insn(72); // MOVEM.L D2-D5/A0-A3,-(A6)
  for (u32 i = 4; i-- > 0;) { A[6] -= 4; w32(A[6], A[i]); } for (u32 i = 6; i-- > 2;) { A[6] -= 4; w32(A[6], D[i]); } insn(72); // MOVEM.L D2-D5/A0-A3,-(A6)
  for (u32 i = 4; i-- > 0;) { A[6] -= 4; w32(A[6], A[i]); } for (u32 i = 6; i-- > 2;) { A[6] -= 4; w32(A[6], D[i]); } insn(72); // MOVEM.L D2-D5/A0-A3,-(A6)
  for (u32 i = 4; i-- > 0;) { A[6] -= 4; w32(A[6], A[i]); } for (u32 i = 6; i-- > 2;) { A[6] -= 4; w32(A[6], D[i]); } insn(72); // MOVEM.L D2-D5/A0-A3,-(A6)
  if (dbf(D[7])) goto ram_clear;                         // DBF D7,ram_clear
  set16(D[6], nz<W>(D[6] & 0x007F)); insn(8);            // ANDI.W #$007F,D6
  set16(D[6], lsr<W>(D[6], 1)); insn(8);                 // LSR.W #1,D6
  set16(D[6], sub<W>(D[6], 1)); insn(4);                 // SUBQ.W #1,D6
ram_clear_words:
  A[6] -= 2; w16(A[6], nz<W>(D[1])); insn(8);            // MOVE.W D1,-(A6)
  if (dbf(D[6])) goto ram_clear_words;                   // DBF D6,ram_clear_words

  // VRAM filled with zeros by DMA.
  A[0] = 0x00C00000; insn(12);                           // LEA $C00000,A0
  A[1] = 0x00C00004; insn(12);                           // LEA $C00004,A1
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

  // CRAM (64 words) and VSRAM (40 words) cleared.
  w32(A[1], 0xC0000000); ccr(CCR_N); insn(20);           // MOVE.L #$C0000000,(A1)
  D[1] = 15; ccr(0); insn(4);                            // MOVEQ #15,D1
cram_clear:
  w32(0xC00000, nz<L>(D[2])); insn(20);                  // MOVE.L D2,$C00000
  w32(0xC00000, nz<L>(D[2])); insn(20);                  // MOVE.L D2,$C00000
  if (dbf(D[1])) goto cram_clear;                        // DBF D1,cram_clear
  w32(A[1], 0x40000010); ccr(0); insn(20);               // MOVE.L #$40000010,(A1)
  D[1] = 9; ccr(0); insn(4);                             // MOVEQ #9,D1
vsram_clear:
  w32(0xC00000, nz<L>(D[2])); insn(20);                  // MOVE.L D2,$C00000
  w32(0xC00000, nz<L>(D[2])); insn(20);                  // MOVE.L D2,$C00000
  if (dbf(D[1])) goto vsram_clear;                       // DBF D1,vsram_clear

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

  // The game's variables of the new mode.
  clr_mem<L>(0xFF0318); insn(28);                        // CLR.L $FF0318
  clr_mem<L>(0xFF031C); insn(28);                        // CLR.L $FF031C
  w8(0xFF0032, nz<B>(r8(0xFF0032) & 0x8C)); insn(24);    // ANDI.B #$8C,$FF0032
  w8(0xFF0067, nz<B>(D[1])); insn(16);                   // MOVE.B D1,$FF0067
  w8(0xFF0068, nz<B>(D[1])); insn(16);                   // MOVE.B D1,$FF0068
  w8(0xFF0069, nz<B>(D[1])); insn(16);                   // MOVE.B D1,$FF0069
  w8(0xFF006A, nz<B>(D[1])); insn(16);                   // MOVE.B D1,$FF006A
  w8(0xFF0080, nz<B>(D[1])); insn(16);                   // MOVE.B D1,$FF0080
  w8(0xFF008D, nz<B>(D[1])); insn(16);                   // MOVE.B D1,$FF008D
  w8(0xFF008E, nz<B>(D[1])); insn(16);                   // MOVE.B D1,$FF008E
  w8(0xFF008F, nz<B>(D[1])); insn(16);                   // MOVE.B D1,$FF008F
  w8(0xFF0090, nz<B>(D[1])); insn(16);                   // MOVE.B D1,$FF0090
  set16(D[1], nz<W>(r16(0xFF002C))); insn(16);          // MOVE.W $FF002C,D1
  w16(0xFF002E, nz<W>(D[1])); insn(16);                  // MOVE.W D1,$FF002E
  w16(0xFF002C, nz<W>(D[0])); insn(16);                  // MOVE.W D0,$FF002C
  A[5] = 0x00054FEC; insn(8);                            // LEA $054FEC(PC),A5
  set16(D[1], nz<W>(r16(0xFF002C))); insn(16);          // MOVE.W $FF002C,D1
  set16(D[1], add<W>(D[1], D[1])); insn(4);              // ADD.W D1,D1
  A[5] += sx16(D[1]); insn(8);                           // ADDA.W D1,A5
  D[1] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D1
  set16(D[1], nz<W>(r16(A[5]))); insn(8);                // MOVE.W (A5),D1
  A[5] += D[1]; insn(8);                                 // ADDA.L D1,A5
  btst(r8(A[5] + 0x3F), 0); insn(16);                    // BTST #0,$3F(A5)
  if (br(eq())) goto no_copy;                            // BEQ.S no_copy
  w16(0xFF0030, nz<W>(r16(0xFF002C))); insn(28);         // MOVE.W $FF002C,$FF0030
no_copy:

  // The level record: the mode's routines, scroll and flags.
  A[6] = 0x00FF2DEA; insn(12);                           // LEA $FF2DEA,A6
  w16(A[6] + 0x1C, 0x0038); ccr(0); insn(16);            // MOVE.W #$0038,$1C(A6)
  w32(A[6] + 0x32, nz<L>(r32(A[5] + 0x1C))); insn(28);   // MOVE.L $1C(A5),$32(A6)
  w32(A[6] + 0x36, nz<L>(r32(A[5] + 0x20))); insn(28);   // MOVE.L $20(A5),$36(A6)
  w32(A[6] + 0x3A, nz<L>(r32(A[5] + 0x24))); insn(28);   // MOVE.L $24(A5),$3A(A6)
  w32(A[6] + 0x3E, nz<L>(r32(A[5] + 0x28))); insn(28);   // MOVE.L $28(A5),$3E(A6)
  clr_mem<W>(A[6] + 0x08); insn(16);                     // CLR.W $08(A6)
  clr_mem<W>(A[6] + 0x0A); insn(16);                     // CLR.W $0A(A6)
  w16(A[6] + 0x4C, nz<W>(r16(A[5] + 0x3E))); insn(20);   // MOVE.W $3E(A5),$4C(A6)
  w32(A[6] + 0x48, nz<L>(r32(A[5] + 0x2E))); insn(28);   // MOVE.L $2E(A5),$48(A6)
  w32(A[6] + 0x2A, nz<L>(r32(A[5] + 0x10))); insn(28);   // MOVE.L $10(A5),$2A(A6)
  btst(r8(A[6] + 0x4C), 5); insn(16);                    // BTST #5,$4C(A6)
  if (br(eq())) goto no_05136c;                          // BEQ.S $0563D8
  A[1] = r32(A[5] + 0x40); insn(16);                     // MOVEA.L $40(A5),A1
  JSR_STATIC(func_05136c, 0x0563D8, 0563D2, 05136C, 20); // JSR $05136C
no_05136c:

  // Plane tables (swapped by bit 15 of +$2C) and register 11.
  A[1] = 0x00C00004; insn(12);                           // LEA $C00004,A1
  w16(A[1], 0x8238); ccr(CCR_N); insn(12);               // MOVE.W #$8238,(A1)
  w16(A[1], 0x8406); ccr(CCR_N); insn(12);               // MOVE.W #$8406,(A1)
  btst(r8(A[5] + 0x2C), 7); insn(16);                    // BTST #7,$2C(A5)
  if (br(eq())) goto planes_kept;                        // BEQ.S planes_kept
  w16(A[1], 0x8230); ccr(CCR_N); insn(12);               // MOVE.W #$8230,(A1)
  w16(A[1], 0x8407); ccr(CCR_N); insn(12);               // MOVE.W #$8407,(A1)
planes_kept:
  set16(D[1], nz<W>(r16(A[5] + 0x2C))); insn(12);        // MOVE.W $2C(A5),D1
  set16(D[1], nz<W>(D[1] | 0x8B00)); insn(8);            // ORI.W #$8B00,D1
  w16(A[1], nz<W>(D[1])); insn(8);                       // MOVE.W D1,(A1)

  // The block-tile table: packed to $FF3694, or used in place.
  A[1] = 0x00FF3694; insn(12);                           // LEA $FF3694,A1
  D[1] = nz<L>(r32(A[5] + 0x0C)); insn(16);              // MOVE.L $0C(A5),D1
  if (br(eq())) goto tiles_raw;                          // BEQ.S tiles_raw
  if (br(pl())) goto tiles_packed;                       // BPL.S tiles_packed
  D[1] = bclr(D[1], 31); insn(14);                       // BCLR #31,D1
tiles_raw:
  w32(A[6] + 0x1E, nz<L>(D[1])); insn(16);               // MOVE.L D1,$1E(A6)
  insn(10); goto tiles_done;                             // BRA.S tiles_done
tiles_packed:
  w32(A[6] + 0x1E, nz<L>(A[1])); insn(16);               // MOVE.L A1,$1E(A6)
  A[0] = D[1]; insn(4);                                  // MOVEA.L D1,A0
  D[0] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D0
  JSR_STATIC(func_0566f4, 0x056424, 056420, 0566F4, 18); // BSR.W $0566F4
  D[1] = nz<L>(A[3]); insn(4);                           // MOVE.L A3,D1
  D[1] = add<L>(D[1], 1); insn(8);                       // ADDQ.L #1,D1
  set16(D[1], nz<W>(D[1] & 0xFFFE)); insn(8);            // ANDI.W #$FFFE,D1
  A[1] = D[1]; insn(4);                                  // MOVEA.L D1,A1
tiles_done:
  D[1] = nz<L>(A[1]); insn(4);                           // MOVE.L A1,D1
  D[1] = add<L>(D[1], 4); insn(8);                       // ADDQ.L #4,D1
  w32(A[6] + 0x26, nz<L>(D[1])); insn(16);               // MOVE.L D1,$26(A6)

  // The level grid, its row table and the block-record table.
  D[1] = nz<L>(r32(A[5])); insn(12);                     // MOVE.L (A5),D1
  if (br(ne())) goto grid;                               // BNE.S grid
  insn(10); goto grid_done;                              // BRA.W grid_done
grid:
  A[0] = D[1]; insn(4);                                  // MOVEA.L D1,A0
  D[0] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D0
  JSR_STATIC(func_0566f4, 0x056446, 056442, 0566F4, 18); // BSR.W $0566F4
  set16(D[0], sub<W>(D[0], 4)); insn(4);                 // SUBQ.W #4,D0
  w16(A[6] + 0x42, nz<W>(D[0])); insn(12);               // MOVE.W D0,$42(A6)
  A[0] = r32(A[6] + 0x26); insn(16);                     // MOVEA.L $26(A6),A0
  A[0] -= 4; insn(8);                                    // SUBQ.L #4,A0
  set16(D[1], nz<W>(r16(A[0]))); insn(8);                // MOVE.W (A0),D1
  clr_mem<W>(A[0]); A[0] += 2; insn(12);                 // CLR.W (A0)+
  set16(D[2], nz<W>(r16(A[0]))); insn(8);                // MOVE.W (A0),D2
  clr_mem<W>(A[0]); A[0] += 2; insn(12);                 // CLR.W (A0)+
  w16(A[6] + 0x44, nz<W>(D[1])); insn(12);               // MOVE.W D1,$44(A6)
  w16(A[6] + 0x46, nz<W>(D[2])); insn(12);               // MOVE.W D2,$46(A6)
  set16(D[3], nz<W>(D[1])); insn(4);                     // MOVE.W D1,D3
  set16(D[3], sub<W>(D[3], 20)); insn(8);                // SUBI.W #20,D3
  set16(D[3], lsl<W>(D[3], 4)); insn(14);                // LSL.W #4,D3
  w16(A[6] + 0x0E, nz<W>(D[3])); insn(12);               // MOVE.W D3,$0E(A6)
  set16(D[3], nz<W>(D[2])); insn(4);                     // MOVE.W D2,D3
  set16(D[3], sub<W>(D[3], 14)); insn(8);                // SUBI.W #14,D3
  set16(D[3], lsl<W>(D[3], 4)); insn(14);                // LSL.W #4,D3
  w16(A[6] + 0x12, nz<W>(D[3])); insn(12);               // MOVE.W D3,$12(A6)
  D[3] = nz<L>(A[3]); insn(4);                           // MOVE.L A3,D3
  D[3] = add<L>(D[3], 1); insn(8);                       // ADDQ.L #1,D3
  set16(D[3], nz<W>(D[3] & 0xFFFE)); insn(8);            // ANDI.W #$FFFE,D3
  w32(A[6] + 0x2E, nz<L>(D[3])); insn(16);               // MOVE.L D3,$2E(A6)
  set16(D[3], nz<W>(D[1])); insn(4);                     // MOVE.W D1,D3
  set16(D[3], add<W>(D[3], D[3])); insn(4);              // ADD.W D3,D3
  w16(A[6] + 0x14, nz<W>(D[3])); insn(12);               // MOVE.W D3,$14(A6)
  set16(D[4], nz<W>(D[3])); insn(4);                     // MOVE.W D3,D4
  D[4] = mulu(D[4], 22); insn(58);                       // MULU.W #22,D4
  w16(A[6] + 0x16, nz<W>(D[4])); insn(12);               // MOVE.W D4,$16(A6)
  A[1] = r32(A[6] + 0x2E); insn(16);                     // MOVEA.L $2E(A6),A1
  set16(D[4], nz<W>(r16(A[6] + 0x28))); insn(12);        // MOVE.W $28(A6),D4
  set16(D[5], nz<W>(D[2])); insn(4);                     // MOVE.W D2,D5
  insn(10); goto row_count;                              // BRA.S row_count
row:
  w16(A[1], nz<W>(D[4])); A[1] += 2; insn(8);            // MOVE.W D4,(A1)+
  set16(D[4], add<W>(D[4], D[3])); insn(4);              // ADD.W D3,D4
row_count:
  if (dbf(D[5])) goto row;                               // DBF D5,row
  A[0] = r32(A[5] + 0x14); insn(16);                     // MOVEA.L $14(A5),A0
  cmp<L>(A[0], 0); insn(14);                             // CMPA.L #0,A0
  if (br(eq())) goto grid_done;                          // BEQ.S grid_done
  w32(A[6] + 0x22, nz<L>(A[1])); insn(16);               // MOVE.L A1,$22(A6)
  D[0] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D0
  JSR_STATIC(func_0566f4, 0x0564C2, 0564BE, 0566F4, 18); // BSR.W $0566F4
  D[1] = nz<L>(A[3]); insn(4);                           // MOVE.L A3,D1
  D[1] = add<L>(D[1], 1); insn(8);                       // ADDQ.L #1,D1
  set16(D[1], nz<W>(D[1] & 0xFFFE)); insn(8);            // ANDI.W #$FFFE,D1
  w32(A[6] + 0x62, nz<L>(D[1])); insn(16);               // MOVE.L D1,$62(A6)
  cmp<L>(r32(A[6] + 0x62), 0x00FFFED4); insn(24);        // CMPI.L #$00FFFED4,$62(A6)
  if (br(lt())) goto grid_done;                          // BLT.S grid_done
  A[7] -= 4; w32(A[7], A[1]); A[7] -= 4; w32(A[7], A[0]); A[7] -= 4; w32(A[7], D[0]); insn(32); // MOVEM.L D0/A0-A1,-(SP)
  JSR_STATIC(func_053322, 0x0564E2, 0564DC, 053322, 20); // JSR $053322
  { const u32 p = A[7]; D[0] = r32(p); A[0] = r32(p + 4); A[1] = r32(p + 8); A[7] = p + 12; } insn(36); // MOVEM.L (SP)+,D0/A0-A1
  push_l(0x000566D4); ccr(0); insn(20);                  // MOVE.L #$000566D4,-(SP)
  trap_resume(0, 0x0564EE);                              // TRAP #0
  clr_mem<L>(A[7]); insn(20);                            // CLR.L (SP)
  A[7] += 4; insn(8);                                    // LEA 4(SP),SP
grid_done:

  // Tile data to VRAM.
  A[1] = 0x0000CFF8; insn(12);                           // MOVEA.L #$0000CFF8,A1
  w16(0xFF030C, 0x9180); ccr(CCR_N); insn(20);           // MOVE.W #$9180,$FF030C
  btst(r8(A[6] + 0x4C), 7); insn(16);                    // BTST #7,$4C(A6)
  if (br(eq())) goto tiles_at;                           // BEQ.S tiles_at
  w16(0xFF030C, 0x8180); ccr(CCR_N); insn(20);           // MOVE.W #$8180,$FF030C
  A[1] = 0x0000BFF8; insn(12);                           // MOVEA.L #$0000BFF8,A1
tiles_at:
  A[0] = r32(A[5] + 0x04); insn(16);                     // MOVEA.L $04(A5),A0
  cmp<L>(A[0], 0); insn(14);                             // CMPA.L #0,A0
  if (br(eq())) goto no_tiles_a;                         // BEQ.S $05652A
  D[0] = 1; ccr(0); insn(4);                             // MOVEQ #1,D0
  JSR_STATIC(func_0566f4, 0x05652A, 056526, 0566F4, 18); // BSR.W $0566F4
no_tiles_a:
  A[0] = r32(A[5] + 0x08); insn(16);                     // MOVEA.L $08(A5),A0
  cmp<L>(A[0], 0); insn(14);                             // CMPA.L #0,A0
  if (br(eq())) goto no_tiles_b;                         // BEQ.S no_tiles_b
  A[1] = 0x00000680; insn(12);                           // MOVEA.L #$00000680,A1
  D[0] = 1; ccr(0); insn(4);                             // MOVEQ #1,D0
  JSR_STATIC(func_0566f4, 0x056542, 05653E, 0566F4, 18); // BSR.W $0566F4
  D[1] = 0x00008000; ccr(0); insn(12);                   // MOVE.L #$00008000,D1
  btst(r8(A[6] + 0x4C), 7); insn(16);                    // BTST #7,$4C(A6)
  if (br(ne())) goto no_tiles_b;                         // BNE.S no_tiles_b
  w32(0xFF031C, nz<L>(D[0])); insn(20);                  // MOVE.L D0,$FF031C
no_tiles_b:

  // Colour jobs for the colour buffer.
  A[0] = r32(A[5] + 0x36); insn(16);                     // MOVEA.L $36(A5),A0
  cmp<L>(A[0], 0); insn(14);                             // CMPA.L #0,A0
  if (br(eq())) goto colours_whole;                      // BEQ.S colours_whole
  D[0] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D0
  D[1] = 32; ccr(0); insn(4);                            // MOVEQ #32,D1
  D[2] = 32; ccr(0); insn(4);                            // MOVEQ #32,D2
  JSR_STATIC(func_054e32, 0x05656E, 056568, 054E32, 20); // JSR $054E32
  A[0] = r32(A[5] + 0x32); insn(16);                     // MOVEA.L $32(A5),A0
  cmp<L>(A[0], 0); insn(14);                             // CMPA.L #0,A0
  if (br(eq())) goto colours_done;                       // BEQ.S $0565A0
  D[0] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D0
  D[1] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D1
  D[2] = 32; ccr(0); insn(4);                            // MOVEQ #32,D2
  JSR_STATIC(func_054e32, 0x056586, 056580, 054E32, 20); // JSR $054E32
  insn(10); goto colours_done;                           // BRA.S $0565A0
colours_whole:
  A[0] = r32(A[5] + 0x32); insn(16);                     // MOVEA.L $32(A5),A0
  cmp<L>(A[0], 0); insn(14);                             // CMPA.L #0,A0
  if (br(eq())) goto colours_done;                       // BEQ.S $0565A0
  D[0] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D0
  D[1] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D1
  D[2] = 64; ccr(0); insn(4);                            // MOVEQ #64,D2
  JSR_STATIC(func_054e32, 0x0565A0, 05659A, 054E32, 20); // JSR $054E32
colours_done:
  JSR_STATIC(func_04f7ec, 0x0565A6, 0565A0, 04F7EC, 20); // JSR $04F7EC

  // The mode's own set-up routines.
  w16(0xFF0318, 4); ccr(0); insn(20);                    // MOVE.W #$0004,$FF0318
  A[0] = r32(A[5] + 0x3A); insn(16);                     // MOVEA.L $3A(A5),A0
  cmp<L>(A[0], 0); insn(14);                             // CMPA.L #0,A0
  if (br(eq())) goto no_routine;                         // BEQ.S $0565BE
  D[0] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D0
  JSR_COMPUTED(A[0], 0x0565BE, 0565BC, 16);              // JSR (A0)
no_routine:
  A[4] = r32(A[5] + 0x44); insn(16);                     // MOVEA.L $44(A5),A4
  cmp<L>(A[4], 0); insn(14);                             // CMPA.L #0,A4
  if (br(eq())) goto no_050802;                          // BEQ.S $0565D0
  JSR_STATIC(func_050802, 0x0565D0, 0565CA, 050802, 20); // JSR $050802
no_050802:
  btst(r8(0xFF0033), 4); insn(20);                       // BTST #4,$FF0033
  if (br(ne())) goto no_music;                           // BNE.S no_music
  set16(D[1], nz<W>(r16(A[5] + 0x48))); insn(12);        // MOVE.W $48(A5),D1
  if (br(mi())) goto no_music;                           // BMI.S no_music
  A[7] -= 4; w32(A[7], A[6]); A[7] -= 4; w32(A[7], A[5]); insn(24); // MOVEM.L A5-A6,-(SP)
  ext_l(D[1]); insn(4);                                  // EXT.L D1
  push_l(nz<L>(D[1])); insn(12);                         // MOVE.L D1,-(SP)
  JSR_STATIC(func_001052, 0x0565EE, 0565E8, 001052, 20); // JSR $001052
  A[7] += 4; insn(8);                                    // ADDQ.L #4,SP
  { const u32 p = A[7]; A[5] = r32(p); A[6] = r32(p + 4); A[7] = p + 8; insn(28); } // MOVEM.L (SP)+,A5-A6
no_music:

  // The grid's picture.
  A[1] = r32(A[6] + 0x26); insn(16);                     // MOVEA.L $26(A6),A1
  A[2] = r32(A[6] + 0x22); insn(16);                     // MOVEA.L $22(A6),A2
  A[3] = r32(A[6] + 0x2A); insn(16);                     // MOVEA.L $2A(A6),A3
  A[4] = r32(A[6] + 0x2E); insn(16);                     // MOVEA.L $2E(A6),A4
  set16(D[0], nz<W>(r16(A[6] + 0x14))); insn(12);        // MOVE.W $14(A6),D0
  set16(D[1], nz<W>(r16(A[6] + 0x44))); insn(12);        // MOVE.W $44(A6),D1
  set16(D[1], lsl<W>(D[1], 4)); insn(14);                // LSL.W #4,D1
  set16(D[2], nz<W>(r16(A[6] + 0x46))); insn(12);        // MOVE.W $46(A6),D2
  set16(D[2], lsl<W>(D[2], 4)); insn(14);                // LSL.W #4,D2
  JSR_STATIC(func_0508c8, 0x05661A, 056614, 0508C8, 20); // JSR $0508C8

  // The start position and the camera.
  btst(r8(A[6] + 0x4C), 6); insn(16);                    // BTST #6,$4C(A6)
  if (br(eq())) goto no_start;                           // BEQ.S no_start
  set16(D[0], nz<W>(r16(0xFF0318))); insn(16);           // MOVE.W $FF0318,D0
  JSR_STATIC(func_05430c, 0x05662E, 056628, 05430C, 20); // JSR $05430C
  nz<W>(D[1]); insn(4);                                  // TST.W D1
  if (br(pl())) goto start_found;                        // BPL.S start_found
  D[1] = 5; ccr(0); insn(4);                             // MOVEQ #5,D1
  D[2] = 5; ccr(0); insn(4);                             // MOVEQ #5,D2
start_found:
  set16(D[1], lsl<W>(D[1], 4)); insn(14);                // LSL.W #4,D1
  set16(D[2], lsl<W>(D[2], 4)); insn(14);                // LSL.W #4,D2
  w16(A[6] + 0x4E, nz<W>(D[1])); insn(12);               // MOVE.W D1,$4E(A6)
  w16(0xFF0314, nz<W>(D[1])); insn(16);                  // MOVE.W D1,$FF0314
  w16(A[6] + 0x50, nz<W>(D[2])); insn(12);               // MOVE.W D2,$50(A6)
  w16(0xFF0316, nz<W>(D[2])); insn(16);                  // MOVE.W D2,$FF0316
  set16(D[1], sub<W>(D[1], 80)); insn(8);                // SUBI.W #80,D1
  if (br(pl())) goto x_positive;                         // BPL.S x_positive
  D[1] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D1
x_positive:
  cmp<W>(D[1], r16(A[6] + 0x0C)); insn(12);              // CMP.W $0C(A6),D1
  if (br(ge())) goto x_above_min;                        // BGE.S x_above_min
  set16(D[1], nz<W>(r16(A[6] + 0x0C))); insn(12);        // MOVE.W $0C(A6),D1
x_above_min:
  cmp<W>(D[1], r16(A[6] + 0x0E)); insn(12);              // CMP.W $0E(A6),D1
  if (br(le())) goto x_below_max;                        // BLE.S x_below_max
  set16(D[1], nz<W>(r16(A[6] + 0x0E))); insn(12);        // MOVE.W $0E(A6),D1
x_below_max:
  set16(D[2], sub<W>(D[2], 80)); insn(8);                // SUBI.W #80,D2
  if (br(pl())) goto y_positive;                         // BPL.S y_positive
  D[2] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D2
y_positive:
  cmp<W>(D[2], r16(A[6] + 0x10)); insn(12);              // CMP.W $10(A6),D2
  if (br(ge())) goto y_above_min;                        // BGE.S y_above_min
  set16(D[2], nz<W>(r16(A[6] + 0x10))); insn(12);        // MOVE.W $10(A6),D2
y_above_min:
  cmp<W>(D[2], r16(A[6] + 0x12)); insn(12);              // CMP.W $12(A6),D2
  if (br(le())) goto y_below_max;                        // BLE.S y_below_max
  set16(D[2], nz<W>(r16(A[6] + 0x12))); insn(12);        // MOVE.W $12(A6),D2
y_below_max:
  w16(A[6] + 0x04, nz<W>(D[1])); insn(12);               // MOVE.W D1,$04(A6)
  w16(A[6], nz<W>(D[1])); insn(8);                       // MOVE.W D1,(A6)
  w16(A[6] + 0x06, nz<W>(D[2])); insn(12);               // MOVE.W D2,$06(A6)
  w16(A[6] + 0x02, nz<W>(D[2])); insn(12);               // MOVE.W D2,$02(A6)
  JSR_STATIC(func_04fc96, 0x05669A, 056694, 04FC96, 20); // JSR $04FC96
  JSR_STATIC(func_067fa4, 0x0566A0, 05669A, 067FA4, 20); // JSR $067FA4
no_start:
  clr_mem<W>(A[6] + 0x4E); insn(16);                     // CLR.W $4E(A6)
  clr_mem<W>(A[6] + 0x50); insn(16);                     // CLR.W $50(A6)
  btst(r8(A[6] + 0x4C), 5); insn(16);                    // BTST #5,$4C(A6)
  if (br(eq())) goto display_on;                         // BEQ.S $0566B6
  JSR_STATIC(func_053276, 0x0566B6, 0566B0, 053276, 20); // JSR $053276
display_on:
  w16(0xC00004, 0x8174); ccr(CCR_N); insn(20);           // MOVE.W #$8174,$C00004
  D[0] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D0
  w32(0xFF0034, nz<L>(D[0])); insn(20);                  // MOVE.L D0,$FF0034
  w8(0xFF0032, bclr(r8(0xFF0032), 0)); insn(24);         // BCLR #0,$FF0032
  return jmp(0x054EB4, 12);                              // JMP $054EB4
}
