// Translated joypad, pause and per-frame VDP routines: the pad read with
// the demo playback, the VDP work that opens every frame (register blocks
// and the DMA queue, bracketed by the sound driver's mailbox), the pause
// check and the pause loop with its darkened palette, the wait-and-send of
// the colour command, the table-driven random numbers and the search of the
// level grid for a marked block.
#include "core/m68k_shape.h"
#include "game/funcs.h"

using namespace m68k_shape;

// ---- $053FF8: joypad read and demo playback --------------------------------------

// Both ports go through one TH low/high cycle under a held Z80 bus, so only
// the three-button answers are read. A0 points at port 1's data byte (port
// 2's at 2(A0), the control bytes at 6(A0) and 8(A0)), A1 at the pad bytes.
void func_053ff8() {
  w16(0xA11100, 0x0100); ccr(0); insn(20);               // MOVE.W #$0100,$A11100
  D[6] = nz<L>(0); insn(4);                              // MOVEQ #0,D6
z80_wait:
  btst(r8(0xA11100), D[6] & 7); insn(16);                // BTST D6,$A11100
  if (br(ne())) goto z80_wait;                           // BNE.S z80_wait
  set8(D[7], nz<B>(r8(0xFF0032))); insn(16);             // MOVE.B $FF0032,D7
  A[0] = 0x00A10003; insn(12);                           // LEA $A10003,A0
  D[5] = nz<L>(0x40); insn(4);                           // MOVEQ #$40,D5
  w8(A[0] + 6, nz<B>(D[5])); insn(12);                   // MOVE.B D5,6(A0)
  w8(A[0], nz<B>(D[6])); insn(8);                        // MOVE.B D6,(A0)
  w8(A[0] + 8, nz<B>(D[5])); insn(12);                   // MOVE.B D5,8(A0)
  w8(A[0] + 2, nz<B>(D[6])); insn(12);                   // MOVE.B D6,2(A0)
  set8(D[0], nz<B>(r8(A[0]))); insn(8);                  // MOVE.B (A0),D0
  w8(A[0], nz<B>(D[5])); insn(8);                        // MOVE.B D5,(A0)
  set8(D[1], nz<B>(r8(A[0] + 2))); insn(12);             // MOVE.B 2(A0),D1
  w8(A[0] + 2, nz<B>(D[5])); insn(12);                   // MOVE.B D5,2(A0)
  set8(D[2], nz<B>(r8(A[0]))); insn(8);                  // MOVE.B (A0),D2
  set8(D[3], nz<B>(r8(A[0] + 2))); insn(12);             // MOVE.B 2(A0),D3
  w16(0xA11100, 0x0000); ccr(CCR_Z); insn(20);           // MOVE.W #$0000,$A11100

  A[1] = 0x00FF0308; insn(12);                           // LEA $FF0308,A1
  btst(D[7], 1); insn(10);                               // BTST #1,D7
  if (br(eq())) goto three_button;                       // BEQ.S three_button
  // Start-only pads: the raw, active-low Start level of the TH-low read.
  set8(D[0], lsl<B>(D[0], 2)); insn(10);                 // LSL.B #2,D0
  set8(D[0], nz<B>(D[0] & 0x80)); insn(8);               // ANDI.B #$80,D0
  set8(D[4], nz<B>(r8(A[1]))); insn(8);                  // MOVE.B (A1),D4
  set8(D[4], nz<B>(D[4] ^ D[0])); insn(4);               // EOR.B D0,D4
  w8(A[1], nz<B>(D[0])); insn(8);                        // MOVE.B D0,(A1)
  w8(A[1] + 1, nz<B>(D[4])); insn(12);                   // MOVE.B D4,1(A1)
  set8(D[1], lsl<B>(D[1], 2)); insn(10);                 // LSL.B #2,D1
  set8(D[1], nz<B>(D[1] & 0x80)); insn(8);               // ANDI.B #$80,D1
  set8(D[4], nz<B>(r8(A[1] + 2))); insn(12);             // MOVE.B 2(A1),D4
  set8(D[4], nz<B>(D[4] ^ D[1])); insn(4);               // EOR.B D1,D4
  w8(A[1] + 2, nz<B>(D[1])); insn(12);                   // MOVE.B D1,2(A1)
  w8(A[1] + 3, nz<B>(D[4])); insn(12);                   // MOVE.B D4,3(A1)
  insn(10); goto demo;                                   // BRA.S demo
three_button:
  // Three-button pads from the TH-low and TH-high reads; both opposite
  // directions and nothing else keep the previous bytes.
  set8(D[0], lsl<B>(D[0], 2)); insn(10);                 // LSL.B #2,D0
  set8(D[0], nz<B>(D[0] & 0xC0)); insn(8);               // ANDI.B #$C0,D0
  set8(D[2], nz<B>(D[2] & 0x3F)); insn(8);               // ANDI.B #$3F,D2
  set8(D[0], nz<B>(D[0] | D[2])); insn(4);               // OR.B D2,D0
  set8(D[0], nz<B>(~D[0])); insn(4);                     // NOT.B D0
  cmp<B>(D[0], 0x03); insn(8);                           // CMPI.B #$03,D0
  if (br(eq())) goto pad2_three;                         // BEQ.S pad2_three
  cmp<B>(D[0], 0x0C); insn(8);                           // CMPI.B #$0C,D0
  if (br(eq())) goto pad2_three;                         // BEQ.S pad2_three
  set8(D[4], nz<B>(r8(A[1]))); insn(8);                  // MOVE.B (A1),D4
  set8(D[4], nz<B>(D[4] ^ D[0])); insn(4);               // EOR.B D0,D4
  w8(A[1], nz<B>(D[0])); insn(8);                        // MOVE.B D0,(A1)
  w8(A[1] + 1, nz<B>(D[4])); insn(12);                   // MOVE.B D4,1(A1)
pad2_three:
  set8(D[1], lsl<B>(D[1], 2)); insn(10);                 // LSL.B #2,D1
  set8(D[1], nz<B>(D[1] & 0xC0)); insn(8);               // ANDI.B #$C0,D1
  set8(D[3], nz<B>(D[3] & 0x3F)); insn(8);               // ANDI.B #$3F,D3
  set8(D[1], nz<B>(D[1] | D[3])); insn(4);               // OR.B D3,D1
  set8(D[1], nz<B>(~D[1])); insn(4);                     // NOT.B D1
  cmp<B>(D[1], 0x03); insn(8);                           // CMPI.B #$03,D1
  if (br(eq())) goto demo;                               // BEQ.S demo
  cmp<B>(D[1], 0x0C); insn(8);                           // CMPI.B #$0C,D1
  if (br(eq())) goto demo;                               // BEQ.S demo
  set8(D[4], nz<B>(r8(A[1] + 2))); insn(12);             // MOVE.B 2(A1),D4
  set8(D[4], nz<B>(D[4] ^ D[1])); insn(4);               // EOR.B D1,D4
  w8(A[1] + 2, nz<B>(D[1])); insn(12);                   // MOVE.B D1,2(A1)
  w8(A[1] + 3, nz<B>(D[4])); insn(12);                   // MOVE.B D4,3(A1)

demo:
  btst(D[7], 2); insn(10);                               // BTST #2,D7
  if (br(eq())) goto done;                               // BEQ.S done
  A[0] = r32(0xFF0002); insn(20);                        // MOVEA.L $FF0002,A0
  A[0] += r32(0xFF3660); insn(22);                       // ADDA.L $FF3660,A0
  w32(0xFF3660, add<L>(r32(0xFF3660), 2)); insn(28);     // ADDQ.L #2,$FF3660
  nz<B>(r8(A[1])); insn(8);                              // TST.B (A1)
  if (br(ne())) goto real_pad;                           // BNE.S real_pad
  nz<B>(r8(A[1] + 2)); insn(12);                         // TST.B 2(A1)
  if (br(ne())) goto real_pad;                           // BNE.S real_pad
  set8(D[0], nz<B>(r8(A[0] - 2))); insn(12);             // MOVE.B -2(A0),D0
  set8(D[1], nz<B>(r8(A[0] - 1))); insn(12);             // MOVE.B -1(A0),D1
  set8(D[2], nz<B>(r8(A[0]))); insn(8);                  // MOVE.B (A0),D2
  cmp<B>(D[2], 0xFF); insn(8);                           // CMPI.B #$FF,D2
  if (br(ne())) goto play;                               // BNE.S play
  // The stream's end.
  w8(A[1], 0x00); ccr(CCR_Z); insn(12);                  // MOVE.B #$00,(A1)
  w8(A[1] + 2, 0x00); ccr(CCR_Z); insn(16);              // MOVE.B #$00,2(A1)
  clr_mem<W>(0xFF0000); insn(20);                        // CLR.W $FF0000
  w8(0xFF0032, bclr(r8(0xFF0032), 2)); insn(24);         // BCLR #2,$FF0032
  return rts();                                          // RTS
play:
  set8(D[3], nz<B>(r8(A[0] + 1))); insn(12);             // MOVE.B 1(A0),D3
  w8(A[1], nz<B>(D[2])); insn(8);                        // MOVE.B D2,(A1)
  set8(D[0], nz<B>(D[0] ^ D[2])); insn(4);               // EOR.B D2,D0
  w8(A[1] + 1, nz<B>(D[0])); insn(12);                   // MOVE.B D0,1(A1)
  w8(A[1] + 2, nz<B>(D[3])); insn(12);                   // MOVE.B D3,2(A1)
  set8(D[1], nz<B>(D[1] ^ D[3])); insn(4);               // EOR.B D3,D1
  w8(A[1] + 3, nz<B>(D[1])); insn(12);                   // MOVE.B D1,3(A1)
  return rts();                                          // RTS
real_pad:
  // A button on a real pad ends the demo.
  w8(0xFF0033, bset(r8(0xFF0033), 2)); insn(24);         // BSET #2,$FF0033
  w8(0xFF0032, bclr(r8(0xFF0032), 2)); insn(24);         // BCLR #2,$FF0032
done:
  return rts();                                          // RTS
}

// ---- $054134: per-frame VDP work ------------------------------------------------

// The frame's command block, the colour command when asked for, then the
// queued DMA commands, all while the sound driver is held off through its
// mailbox; the transfer to $000EF6 releases it and returns to the caller.
// Each block of eight control-port words goes out as three longs and then
// two words, so the command word that starts a DMA is a word write of its
// own.
void func_054134() {
  JSR_STATIC(func_000eb8, 0x05413A, 054134, 000EB8, 20); // JSR $000EB8
  A[5] = 0x00C00004; insn(12);                           // LEA $C00004,A5
  A[0] = 0x00FF001A; insn(12);                           // LEA $FF001A,A0
  w32(A[5], nz<L>(r32(A[0]))); A[0] += 4; insn(20);      // MOVE.L (A0)+,(A5)
  w32(A[5], nz<L>(r32(A[0]))); A[0] += 4; insn(20);      // MOVE.L (A0)+,(A5)
  w32(A[5], nz<L>(r32(A[0]))); A[0] += 4; insn(20);      // MOVE.L (A0)+,(A5)
  w16(A[5], nz<W>(r16(A[0]))); A[0] += 2; insn(12);      // MOVE.W (A0)+,(A5)
  w16(A[5], nz<W>(r16(A[0]))); A[0] += 2; insn(12);      // MOVE.W (A0)+,(A5)
  w8(0xFF0032, bclr(r8(0xFF0032), 6)); insn(24);         // BCLR #6,$FF0032
  if (br(eq())) goto queue;                              // BEQ.S queue
  A[0] = 0x00FF000A; insn(12);                           // LEA $FF000A,A0
  w32(A[5], nz<L>(r32(A[0]))); A[0] += 4; insn(20);      // MOVE.L (A0)+,(A5)
  w32(A[5], nz<L>(r32(A[0]))); A[0] += 4; insn(20);      // MOVE.L (A0)+,(A5)
  w32(A[5], nz<L>(r32(A[0]))); A[0] += 4; insn(20);      // MOVE.L (A0)+,(A5)
  w16(A[5], nz<W>(r16(A[0]))); A[0] += 2; insn(12);      // MOVE.W (A0)+,(A5)
  w16(A[5], nz<W>(r16(A[0]))); A[0] += 2; insn(12);      // MOVE.W (A0)+,(A5)
queue:
  A[0] = 0x00FF2EAC; insn(12);                           // LEA $FF2EAC,A0
  set16(D[0], nz<W>(r16(A[0]))); A[0] += 2; insn(8);     // MOVE.W (A0)+,D0
  if (br(eq())) goto release;                            // BEQ.S release
  clr_mem<W>(A[0] - 2); insn(16);                        // CLR.W -2(A0)
  set16(D[0], sub<W>(D[0], 1)); insn(4);                 // SUBQ.W #1,D0
command:
  w32(A[5], nz<L>(r32(A[0]))); A[0] += 4; insn(20);      // MOVE.L (A0)+,(A5)
  w32(A[5], nz<L>(r32(A[0]))); A[0] += 4; insn(20);      // MOVE.L (A0)+,(A5)
  w32(A[5], nz<L>(r32(A[0]))); A[0] += 4; insn(20);      // MOVE.L (A0)+,(A5)
  w16(A[5], nz<W>(r16(A[0]))); A[0] += 2; insn(12);      // MOVE.W (A0)+,(A5)
  w16(A[5], nz<W>(r16(A[0]))); A[0] += 2; insn(12);      // MOVE.W (A0)+,(A5)
  if (dbf(D[0])) goto command;                           // DBF D0,command
release:
  return jmp(0x000EF6, 12);                              // JMP $000EF6
}

// ---- $05418E: random numbers ----------------------------------------------------

// The next byte of the 256-byte table after the table below the routine.
void func_05418e() {
  D[0] = nz<L>(0); insn(4);                              // MOVEQ #0,D0
  w8(0xFF0312, add<B>(r8(0xFF0312), 1)); insn(20);       // ADDQ.B #1,$FF0312
  set8(D[0], nz<B>(r8(0xFF0312))); insn(16);             // MOVE.B $FF0312,D0
  set8(D[0], nz<B>(r8(0x0541A2 + sx16(D[0])))); insn(14); // MOVE.B $0541A2(PC,D0.W),D0
  return rts();                                          // RTS
}

// ---- $05430C: grid search for a marked block --------------------------------------

// D0.b = marker (0 continues the last search). Returns the cell's column in
// D1.w and its row in D2.w, or D1.w = $FFFF once the grid runs out. The
// grid and its lengths come from the level record (A1), the block-record
// table is held in A2 for the walk.
void func_05430c() {
  A[1] = 0x00FF2DEA; insn(12);                           // LEA $FF2DEA,A1
  A[2] = r32(A[1] + 0x22); insn(16);                     // MOVEA.L $22(A1),A2
  nz<B>(D[0]); insn(4);                                  // TST.B D0
  if (br(eq())) goto resume;                             // BEQ.S resume
  A[0] = r32(A[1] + 0x26); insn(16);                     // MOVEA.L $26(A1),A0
  set16(D[1], nz<W>(r16(A[1] + 0x42))); insn(12);        // MOVE.W $42(A1),D1
  set16(D[1], lsr<W>(D[1], 1)); insn(8);                 // LSR.W #1,D1
  insn(10); goto test;                                   // BRA.S test
resume:
  A[0] = r32(0xFF0300); insn(20);                        // MOVEA.L $FF0300,A0
  set16(D[1], nz<W>(r16(0xFF0304))); insn(16);           // MOVE.W $FF0304,D1
  set8(D[0], nz<B>(r8(0xFF0306))); insn(16);             // MOVE.B $FF0306,D0
  insn(10); goto test;                                   // BRA.S test
cell:
  set16(D[3], nz<W>(r16(A[0]))); insn(8);                // MOVE.W (A0),D3
  set16(D[3], lsr<W>(D[3], 1)); insn(8);                 // LSR.W #1,D3
  cmp<B>(D[0], r8(A[2] + sx16(D[3]) + 2)); insn(14);     // CMP.B 2(A2,D3.W),D0
  if (br(eq())) goto found;                              // BEQ.S found
  A[0] += 2; insn(8);                                    // ADDQ.L #2,A0
test:
  if (dbf(D[1])) goto cell;                              // DBF D1,cell
  return rts();                                          // RTS
found:
  w16(0xFF0304, nz<W>(D[1])); insn(16);                  // MOVE.W D1,$FF0304
  w8(0xFF0306, nz<B>(D[0])); insn(16);                   // MOVE.B D0,$FF0306
  D[1] = nz<L>(A[0]); insn(4);                           // MOVE.L A0,D1
  D[1] = sub<L>(D[1], r32(A[1] + 0x26)); insn(18);       // SUB.L $26(A1),D1
  if (divu(D[1], r16(A[1] + 0x14), 0x054362)) { return; } insn(148); // DIVU $14(A1),D1
  set16(D[2], nz<W>(D[1])); insn(4);                     // MOVE.W D1,D2
  swap(D[1]); insn(4);                                   // SWAP D1
  set16(D[1], lsr<W>(D[1], 1)); insn(8);                 // LSR.W #1,D1
  A[0] += 2; insn(8);                                    // ADDQ.L #2,A0
  w32(0xFF0300, nz<L>(A[0])); insn(20);                  // MOVE.L A0,$FF0300
  return rts();                                          // RTS
}

// ---- $0543F4: pause check ---------------------------------------------------------

// An enabled pad whose Start was just pressed pauses: its pad address is
// pushed for the pause loop.
void func_0543f4() {
  i32 drop = take_drop();
  set16(D[0], nz<W>(r16(0xFF0032))); insn(16);           // MOVE.W $FF0032,D0
  set16(D[0], nz<W>(D[0] & 0x0C04)); insn(8);            // ANDI.W #$0C04,D0
  if (br(ne())) { stack_drop += drop; return tail_call(0x054560); } // BNE.W $054560
  btst(r8(0xFF0048), 0); insn(20);                       // BTST #0,$FF0048
  if (br(eq())) goto pad2;                               // BEQ.S pad2
  btst(r8(0xFF0308), 7); insn(20);                       // BTST #7,$FF0308
  if (br(eq())) goto pad2;                               // BEQ.S pad2
  btst(r8(0xFF0309), 7); insn(20);                       // BTST #7,$FF0309
  if (br(eq())) goto pad2;                               // BEQ.S pad2
  push_l(0x00FF0308); drop -= 4; insn(20);               // PEA $FF0308
  return jmp(0x054478, 10, drop);                        // BRA.W $054478
pad2:
  btst(r8(0xFF006E), 0); insn(20);                       // BTST #0,$FF006E
  if (br(eq())) { stack_drop += drop; return tail_call(0x054560); } // BEQ.W $054560
  btst(r8(0xFF030A), 7); insn(20);                       // BTST #7,$FF030A
  if (br(eq())) { stack_drop += drop; return tail_call(0x054560); } // BEQ.W $054560
  btst(r8(0xFF030B), 7); insn(20);                       // BTST #7,$FF030B
  if (br(eq())) { stack_drop += drop; return tail_call(0x054560); } // BEQ.W $054560
  push_l(0x00FF030A); drop -= 4; insn(20);               // PEA $FF030A
  return jmp(0x054478, 10, drop);                        // BRA.W $054478
}

// ---- $054458: wait for VBlank, send the colour command ---------------------------

void func_054458() {
wait:
  w8(0xFF0032, bclr(r8(0xFF0032), 0)); insn(24);         // BCLR #0,$FF0032
  if (br(eq())) goto wait;                               // BEQ.S wait
  A[0] = 0x00FF000A; insn(12);                           // LEA $FF000A,A0
  A[5] = 0x00C00004; insn(12);                           // LEA $C00004,A5
  w32(A[5], nz<L>(r32(A[0]))); A[0] += 4; insn(20);      // MOVE.L (A0)+,(A5)
  w32(A[5], nz<L>(r32(A[0]))); A[0] += 4; insn(20);      // MOVE.L (A0)+,(A5)
  w32(A[5], nz<L>(r32(A[0]))); A[0] += 4; insn(20);      // MOVE.L (A0)+,(A5)
  w32(A[5], nz<L>(r32(A[0]))); A[0] += 4; insn(20);      // MOVE.L (A0)+,(A5)
  return rts();                                          // RTS
}

// ---- $054478: pause loop ---------------------------------------------------------

// The pushed pad address sits on top of the 68000 stack. The palette is
// darkened through the table at $054562 (its copy kept), and the game waits
// for a Start press on either enabled pad, between releases.
void func_054478() {
  i32 drop = take_drop();
  JSR_STATIC(func_001074, 0x05447E, 054478, 001074, 20); // JSR $001074
  A[0] = 0x00FF338A; insn(12);                           // LEA $FF338A,A0
  A[1] = 0x00FF358E; insn(12);                           // LEA $FF358E,A1
  A[2] = 0x00054562; insn(8);                            // LEA $054562(PC),A2
  D[7] = nz<L>(63); insn(4);                             // MOVEQ #63,D7
  D[4] = nz<L>(7); insn(4);                              // MOVEQ #7,D4
darken:
  set16(D[0], nz<W>(r16(A[0]))); insn(8);                // MOVE.W (A0),D0
  w16(A[1], nz<W>(D[0])); A[1] += 2; insn(8);            // MOVE.W D0,(A1)+
  set16(D[0], lsr<W>(D[0], 1)); insn(8);                 // LSR.W #1,D0
  D[2] = nz<L>(0); insn(4);                              // MOVEQ #0,D2
  set16(D[1], nz<W>(D[0])); insn(4);                     // MOVE.W D0,D1
  set16(D[1], nz<W>(D[1] & D[4])); insn(4);              // AND.W D4,D1
  set8(D[2], nz<B>(r8(A[2] + sx16(D[1])))); insn(14);    // MOVE.B 0(A2,D1.W),D2
  D[3] = nz<L>(0); insn(4);                              // MOVEQ #0,D3
  set16(D[1], nz<W>(D[0])); insn(4);                     // MOVE.W D0,D1
  set16(D[1], lsr<W>(D[1], 4)); insn(14);                // LSR.W #4,D1
  set16(D[1], nz<W>(D[1] & D[4])); insn(4);              // AND.W D4,D1
  set8(D[3], nz<B>(r8(A[2] + sx16(D[1])))); insn(14);    // MOVE.B 0(A2,D1.W),D3
  set16(D[3], lsl<W>(D[3], 4)); insn(14);                // LSL.W #4,D3
  set16(D[2], nz<W>(D[2] | D[3])); insn(4);              // OR.W D3,D2
  D[3] = nz<L>(0); insn(4);                              // MOVEQ #0,D3
  set16(D[1], nz<W>(D[0])); insn(4);                     // MOVE.W D0,D1
  set16(D[1], lsr<W>(D[1], 8)); insn(22);                // LSR.W #8,D1
  set16(D[1], nz<W>(D[1] & D[4])); insn(4);              // AND.W D4,D1
  set8(D[3], nz<B>(r8(A[2] + sx16(D[1])))); insn(14);    // MOVE.B 0(A2,D1.W),D3
  set16(D[3], lsl<W>(D[3], 8)); insn(22);                // LSL.W #8,D3
  set16(D[2], nz<W>(D[2] | D[3])); insn(4);              // OR.W D3,D2
  set16(D[2], add<W>(D[2], D[2])); insn(4);              // ADD.W D2,D2
  w16(A[0], nz<W>(D[2])); A[0] += 2; insn(8);            // MOVE.W D2,(A0)+
  if (dbf(D[7])) goto darken;                            // DBF D7,darken
  JSR_STATIC(func_054458, 0x0544CC, 0544CA, 054458, 18); // BSR.S $054458

  // Start up on the pausing pad.
release1:
  w8(0xFF0032, bclr(r8(0xFF0032), 0)); insn(24);         // BCLR #0,$FF0032
  if (br(eq())) goto release1;                           // BEQ.S release1
  JSR_STATIC(func_053ff8, 0x0544DA, 0544D6, 053FF8, 18); // BSR.W $053FF8
  A[0] = r32(A[7]); insn(12);                            // MOVEA.L (A7),A0
  btst(r8(A[0]), 7); insn(12);                           // BTST #7,(A0)
  if (br(ne())) goto release1;                           // BNE.S release1

  // A Start press on either enabled pad resumes.
press:
  w8(0xFF0032, bclr(r8(0xFF0032), 0)); insn(24);         // BCLR #0,$FF0032
  if (br(eq())) goto press;                              // BEQ.S press
  JSR_STATIC(func_053ff8, 0x0544F0, 0544EC, 053FF8, 18); // BSR.W $053FF8
  btst(r8(0xFF0048), 0); insn(20);                       // BTST #0,$FF0048
  if (br(eq())) goto pad2;                               // BEQ.S pad2
  btst(r8(0xFF0308), 7); insn(20);                       // BTST #7,$FF0308
  if (br(eq())) goto pad2;                               // BEQ.S pad2
  A[0] = 0x00FF0308; insn(12);                           // LEA $FF0308,A0
  w32(A[7], nz<L>(A[0])); insn(12);                      // MOVE.L A0,(A7)
  insn(10); goto resumed;                                // BRA.S resumed
pad2:
  btst(r8(0xFF006E), 0); insn(20);                       // BTST #0,$FF006E
  if (br(eq())) goto press;                              // BEQ.S press
  btst(r8(0xFF030A), 7); insn(20);                       // BTST #7,$FF030A
  if (br(eq())) goto press;                              // BEQ.S press
  A[0] = 0x00FF030A; insn(12);                           // LEA $FF030A,A0
  w32(A[7], nz<L>(A[0])); insn(12);                      // MOVE.L A0,(A7)
resumed:

  // Start up again on that pad.
release2:
  w8(0xFF0032, bclr(r8(0xFF0032), 0)); insn(24);         // BCLR #0,$FF0032
  if (br(eq())) goto release2;                           // BEQ.S release2
  JSR_STATIC(func_053ff8, 0x054538, 054534, 053FF8, 18); // BSR.W $053FF8
  A[0] = r32(A[7]); insn(12);                            // MOVEA.L (A7),A0
  btst(r8(A[0]), 7); insn(12);                           // BTST #7,(A0)
  if (br(ne())) goto release2;                           // BNE.S release2

  A[7] += 4; drop += 4; insn(8);                         // ADDQ.L #4,A7
  JSR_STATIC(func_001082, 0x054548, 054542, 001082, 20); // JSR $001082
  A[0] = 0x00FF358E; insn(12);                           // LEA $FF358E,A0
  A[1] = 0x00FF338A; insn(12);                           // LEA $FF338A,A1
  D[7] = nz<L>(63); insn(4);                             // MOVEQ #63,D7
restore:
  w16(A[1], nz<W>(r16(A[0]))); A[0] += 2; A[1] += 2; insn(12); // MOVE.W (A0)+,(A1)+
  if (dbf(D[7])) goto restore;                           // DBF D7,restore
  JSR_STATIC(func_054458, 0x054560, 05455C, 054458, 18); // BSR.W $054458
  return fall_into(0x054560, drop);                      // into the RTS at $054560
}

