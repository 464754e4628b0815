// Translated functions at the game's lowest ROM addresses: the interrupt
// handlers entered by the adapter's hooks, the handler and restart stubs
// reached only by address, the odd entry that decodes as a line-F opcode,
// and the per-frame object-list walk with its script reader.
#include "core/m68k_shape.h"
#include "game/funcs.h"

using namespace m68k_shape;

// $000003: the word there is $FE00, a line-F opcode.
void func_000003() {
  // A line-F opcode.
  illegal(0x000003, 0xFE00);                             // DC.W $FE00
}

// $000200: the vertical-interrupt handler.
void func_000200() {
  w8(0xFF0032, bset(r8(0xFF0032), 0)); insn(24);         // BSET #0,$FF0032
  return rte();                                          // RTE
}

// $00020A and $00020C: the horizontal-interrupt handler.
void func_00020a() {
  return rte();                                          // RTE
}

// $00020E: bumps the mode number and asks for it through TRAP #1.
void func_00020e() {
  set16(D[0], nz<W>(r16(0xFF002C))); insn(16);           // MOVE.W $FF002C,D0
  set16(D[0], add<W>(D[0], 1)); insn(4);                 // ADDQ.W #1,D0
  return trap_leave(1, 0x000218);                        // TRAP #1
}

// $000218: reloads the initial stack pointer and returns into the reset
// address it pushed.
void func_000218() {
  i32 drop = take_drop();
  A[7] = r32(0x000000); insn(16);                        // MOVEA.L ($0000).W,A7
  push_l(nz<L>(r32(0x000004))); drop -= 4; insn(24);     // MOVE.L ($0004).W,-(A7)
  return rts(drop);                                      // RTS
}

// $000222: pushes a return address, traps, then idles for ever (the game
// fiber leaves it only when the core suspends it at a tick). It never
// returns, so its drop count is taken but never used.
void func_000222() {
  take_drop();
  push_l(0x0000022E); insn(20);                          // PEA ($00022E).L
  trap_resume(0, 0x00022A);                              // TRAP #0
  for (;;) {
    insn(4);                                             // NOP
    insn(10);                                            // BRA.S $00022A
  }
}

// $000258: supervisor mode with interrupts open, a fresh stack, then the
// mode start-up.
void func_000258() {
  SR = 0x2000; insn(16);                                 // MOVE #$2000,SR
  A[7] = 0x00FFFFFE; insn(12);                           // MOVEA.L #$00FFFFFE,A7
  return jmp(0x0561AC, 12);                              // JMP $0561AC
}

// $000358: the per-frame walk of the object list. For each listed record
// (A6) it runs the script machinery (a restart through the offset tables,
// or the current handler with the script countdown) and then the record's
// own per-frame routine. Bit 2 of $FF0032 selects one of two copies of the
// walk that differ in when the script part runs.
void func_000358() {
  A[5] = 0x00FF2BBA; insn(12);                           // LEA $FF2BBA,A5
  A[4] = 0x000004E8; insn(8);                            // LEA ($04E8).W,A4
  D[7] = nz<L>(A[5]); insn(4);                           // MOVE.L A5,D7
  btst(r8(0xFF0032), 2); insn(20);                       // BTST #2,$FF0032
  if (br(eq())) goto walk_a;                             // BEQ.W $000408

  // Walk B: the script part runs only when bits 0 and 2 of +$0F are clear.
  insn(10); goto head_b;                                 // BRA.S $00037E
next_b:
  D[0] = nz<L>(r32(A[6] + 0x68)); insn(16);              // MOVE.L $68(A6),D0
  if (br(eq())) goto head_b;                             // BEQ.S $00037E
  A[0] = A[6]; insn(4);                                  // MOVEA.L A6,A0
  A[1] = D[0]; insn(4);                                  // MOVEA.L D0,A1
  JSR_COMPUTED(A[1], 0x00037E, 00037C, 16);              // JSR (A1)
head_b:
  set16(D[7], nz<W>(r16(A[5]))); A[5] += 2; insn(8);     // MOVE.W (A5)+,D7
  if (br(eq())) goto done;                               // BEQ.W $0004A6
  A[6] = D[7]; insn(4);                                  // MOVEA.L D7,A6
  set8(D[5], nz<B>(r8(A[6] + 0x0F))); insn(12);          // MOVE.B $F(A6),D5
  set8(D[4], nz<B>(D[5])); insn(4);                      // MOVE.B D5,D4
  set8(D[4], nz<B>(D[4] & 0x05)); insn(8);               // ANDI.B #5,D4
  if (br(ne())) goto next_b;                             // BNE.S $000372
  btst(D[5], 1); insn(10);                               // BTST #1,D5
  if (br(ne())) goto restart_b;                          // BNE.S $0003B2
  A[0] = r32(A[6] + 0x8C); insn(16);                     // MOVEA.L $8C(A6),A0
  JSR_COMPUTED(A[0], 0x00039E, 00039C, 16);              // JSR (A0)
  w16(A[6] + 0x9C, sub<W>(r16(A[6] + 0x9C), 1)); insn(16); // SUBQ.W #1,$9C(A6)
  if (br(ne())) goto next_b;                             // BNE.S $000372
  A[3] = r32(A[6] + 0x94); insn(16);                     // MOVEA.L $94(A6),A3
  JSR_STATIC(func_0004a8, 0x0003AC, 0003A8, 0004A8, 18); // JSR ($04A8).W
  w32(A[6] + 0x94, nz<L>(A[3])); insn(16);               // MOVE.L A3,$94(A6)
to_next_b:
  insn(10); goto next_b;                                 // BRA.S $000372
restart_b:
  w8(A[6] + 0x0F, bclr(r8(A[6] + 0x0F), 1)); insn(20);   // BCLR #1,$F(A6)
  D[0] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D0
  w16(A[6] + 0x9C, nz<W>(D[0])); insn(12);               // MOVE.W D0,$9C(A6)
  w16(A[6] + 0x1A, nz<W>(r16(A[6] + 0x1C))); insn(20);   // MOVE.W $1C(A6),$1A(A6)
  w16(A[6] + 0x1C, nz<W>(r16(A[6] + 0x18))); insn(20);   // MOVE.W $18(A6),$1C(A6)
  set16(D[0], nz<W>(r16(A[6] + 0x1E))); insn(12);        // MOVE.W $1E(A6),D0
  w16(A[6] + 0x18, nz<W>(D[0])); insn(12);               // MOVE.W D0,$18(A6)
  set16(D[0], add<W>(D[0], D[0])); insn(4);              // ADD.W D0,D0
  D[1] = nz<L>(D[0]); insn(4);                           // MOVE.L D0,D1
  A[0] = r32(A[6] + 0x88); insn(16);                     // MOVEA.L $88(A6),A0
  set16(D[1], add<W>(D[1], r16(A[0] + sx16(D[0])))); insn(14); // ADD.W 0(A0,D0.W),D1
  A[0] += D[1]; insn(8);                                 // ADDA.L D1,A0
  w32(A[6] + 0x8C, nz<L>(A[0])); insn(16);               // MOVE.L A0,$8C(A6)
  A[3] = r32(A[6] + 0x90); insn(16);                     // MOVEA.L $90(A6),A3
  set16(D[0], add<W>(D[0], r16(A[3] + sx16(D[0])))); insn(14); // ADD.W 0(A3,D0.W),D0
  A[3] += D[0]; insn(8);                                 // ADDA.L D0,A3
  w32(A[6] + 0x98, nz<L>(A[3])); insn(16);               // MOVE.L A3,$98(A6)
  JSR_COMPUTED(A[0], 0x0003F4, 0003F2, 16);              // JSR (A0)
  A[3] = r32(A[6] + 0x98); insn(16);                     // MOVEA.L $98(A6),A3
  w16(A[6] + 0x9C, 0); ccr(CCR_Z); insn(16);             // MOVE.W #$0000,$9C(A6)
  JSR_STATIC(func_0004a8, 0x000402, 0003FE, 0004A8, 18); // JSR ($04A8).W
  w32(A[6] + 0x94, nz<L>(A[3])); insn(16);               // MOVE.L A3,$94(A6)
  // $000372 is out of a short branch's reach from here: the walk goes back
  // through the short branch above, which books its own 10 cycles.
  insn(10); goto to_next_b;                              // BRA.S $0003B0

  // Walk A: the script part runs when bit 2 of +$0F is set, or else when
  // bit 0 is clear.
walk_a:
  insn(10); goto head_a;                                 // BRA.S $000416
next_a:
  D[0] = nz<L>(r32(A[6] + 0x68)); insn(16);              // MOVE.L $68(A6),D0
  if (br(eq())) goto head_a;                             // BEQ.S $000416
  A[0] = A[6]; insn(4);                                  // MOVEA.L A6,A0
  A[1] = D[0]; insn(4);                                  // MOVEA.L D0,A1
  JSR_COMPUTED(A[1], 0x000416, 000414, 16);              // JSR (A1)
head_a:
  set16(D[7], nz<W>(r16(A[5]))); A[5] += 2; insn(8);     // MOVE.W (A5)+,D7
  if (br(eq())) goto done;                               // BEQ.W $0004A6
  A[6] = D[7]; insn(4);                                  // MOVEA.L D7,A6
  set8(D[5], nz<B>(r8(A[6] + 0x0F))); insn(12);          // MOVE.B $F(A6),D5
  btst(D[5], 2); insn(10);                               // BTST #2,D5
  if (br(ne())) goto script_a;                           // BNE.S $00042E
  btst(D[5], 0); insn(10);                               // BTST #0,D5
  if (br(ne())) goto next_a;                             // BNE.S $00040A
script_a:
  btst(D[5], 1); insn(10);                               // BTST #1,D5
  if (br(ne())) goto restart_a;                          // BNE.S $00044E
  A[0] = r32(A[6] + 0x8C); insn(16);                     // MOVEA.L $8C(A6),A0
  JSR_COMPUTED(A[0], 0x00043A, 000438, 16);              // JSR (A0)
  w16(A[6] + 0x9C, sub<W>(r16(A[6] + 0x9C), 1)); insn(16); // SUBQ.W #1,$9C(A6)
  if (br(ne())) goto next_a;                             // BNE.S $00040A
  A[3] = r32(A[6] + 0x94); insn(16);                     // MOVEA.L $94(A6),A3
  JSR_STATIC(func_0004a8, 0x000448, 000444, 0004A8, 18); // JSR ($04A8).W
  w32(A[6] + 0x94, nz<L>(A[3])); insn(16);               // MOVE.L A3,$94(A6)
  insn(10); goto next_a;                                 // BRA.S $00040A
restart_a:
  w8(A[6] + 0x0F, bclr(r8(A[6] + 0x0F), 1)); insn(20);   // BCLR #1,$F(A6)
  D[0] = 0; ccr(CCR_Z); insn(4);                         // MOVEQ #0,D0
  w16(A[6] + 0x9C, nz<W>(D[0])); insn(12);               // MOVE.W D0,$9C(A6)
  w16(A[6] + 0x1A, nz<W>(r16(A[6] + 0x1C))); insn(20);   // MOVE.W $1C(A6),$1A(A6)
  w16(A[6] + 0x1C, nz<W>(r16(A[6] + 0x18))); insn(20);   // MOVE.W $18(A6),$1C(A6)
  set16(D[0], nz<W>(r16(A[6] + 0x1E))); insn(12);        // MOVE.W $1E(A6),D0
  w16(A[6] + 0x18, nz<W>(D[0])); insn(12);               // MOVE.W D0,$18(A6)
  set16(D[0], add<W>(D[0], D[0])); insn(4);              // ADD.W D0,D0
  D[1] = nz<L>(D[0]); insn(4);                           // MOVE.L D0,D1
  A[0] = r32(A[6] + 0x88); insn(16);                     // MOVEA.L $88(A6),A0
  set16(D[1], add<W>(D[1], r16(A[0] + sx16(D[0])))); insn(14); // ADD.W 0(A0,D0.W),D1
  A[0] += D[1]; insn(8);                                 // ADDA.L D1,A0
  w32(A[6] + 0x8C, nz<L>(A[0])); insn(16);               // MOVE.L A0,$8C(A6)
  A[3] = r32(A[6] + 0x90); insn(16);                     // MOVEA.L $90(A6),A3
  set16(D[0], add<W>(D[0], r16(A[3] + sx16(D[0])))); insn(14); // ADD.W 0(A3,D0.W),D0
  A[3] += D[0]; insn(8);                                 // ADDA.L D0,A3
  w32(A[6] + 0x98, nz<L>(A[3])); insn(16);               // MOVE.L A3,$98(A6)
  JSR_COMPUTED(A[0], 0x000490, 00048E, 16);              // JSR (A0)
  A[3] = r32(A[6] + 0x98); insn(16);                     // MOVEA.L $98(A6),A3
  w16(A[6] + 0x9C, 0); ccr(CCR_Z); insn(16);             // MOVE.W #$0000,$9C(A6)
  JSR_STATIC(func_0004a8, 0x00049E, 00049A, 0004A8, 18); // JSR ($04A8).W
  w32(A[6] + 0x94, nz<L>(A[3])); insn(16);               // MOVE.L A3,$94(A6)
  insn(10); goto next_a;                                 // BRA.W $00040A

done:
  return rts();                                          // RTS
}

// $0004A8: reads the script of the record at A6 from A3. A timed entry sets
// the delay and, when it names another frame, hands the frame to the upload
// routine; a pending delay ends the read; a command byte enters its routine
// through the word table at A4.
void func_0004a8() {
next:
  set8(D[0], nz<B>(r8(A[3]))); insn(8);                  // MOVE.B (A3),D0
  D[0] = bclr(D[0], 7); insn(12);                        // BCLR #7,D0
  if (br(ne())) goto timed;                              // BNE.S $0004BA
  ext_w(D[0]); insn(4);                                  // EXT.W D0
  set16(D[0], add<W>(D[0], D[0])); insn(4);              // ADD.W D0,D0
  A[1] = sx16(r16(A[4] + sx16(D[0]))); insn(14);         // MOVEA.W 0(A4,D0.W),A1
  return jmp(A[1], 8);                                   // JMP (A1)
timed:
  nz<W>(r16(A[6] + 0x9C)); insn(12);                     // TST.W $9C(A6)
  if (br(gt())) goto done;                               // BGT.S $0004E6
  w8(A[6] + 0x9D, nz<B>(D[0])); insn(12);                // MOVE.B D0,$9D(A6)
  D[1] = nz<L>(r32(A[3])); A[3] += 4; insn(12);          // MOVE.L (A3)+,D1
  D[1] = nz<L>(D[1] & 0x00FFFFFF); insn(16);             // ANDI.L #$00FFFFFF,D1
  cmp<L>(D[1], r32(A[6])); insn(14);                     // CMP.L (A6),D1
  if (br(eq())) goto next;                               // BEQ.S $0004A8
  w32(A[6], nz<L>(D[1])); insn(12);                      // MOVE.L D1,(A6)
  w32(A[6] + 0x94, nz<L>(A[3])); insn(16);               // MOVE.L A3,$94(A6)
  A[0] = D[1]; insn(4);                                  // MOVEA.L D1,A0
  set16(D[0], nz<W>(r16(A[6] + 0x0C))); insn(12);        // MOVE.W $C(A6),D0
  A[2] = A[6]; insn(4);                                  // MOVEA.L A6,A2
  JSR_STATIC(func_050608, 0x0004E4, 0004DE, 050608, 20); // JSR $050608
  insn(10); goto next;                                   // BRA.S $0004A8
done:
  return rts();                                          // RTS
}
