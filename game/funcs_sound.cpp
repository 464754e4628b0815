// Translated functions of the sound-driver interface: Z80 bus request and
// release, the mailbox handshake, loading and starting the driver, and the
// command stubs that write into the command ring in Z80 RAM. Every stub opens
// with a call to the stub head $000F94, which takes the bus and builds a
// frame, and ends in the stub tail $000FCA, which releases both.
#include "core/m68k_shape.h"
#include "game/funcs.h"

using namespace m68k_shape;

// $000EF6: clears the mailbox byte with interrupts masked and the bus held.
void func_000ef6() {
  push_w(SR); insn(14);                                  // MOVE SR,-(SP)
  SR |= 0x0700; insn(20);                                // ORI #$0700,SR
  JSR_STATIC(func_000f10, 0x000F00, 000EFC, 000F10, 18); // BSR.W $000F10
  w8(0xA01B20, 0); ccr(CCR_Z); insn(20);                 // MOVE.B #$00,$A01B20
  JSR_STATIC(func_000f24, 0x000F0C, 000F08, 000F24, 18); // BSR.W $000F24
  SR = pop_w() & SR_POP_MASK; insn(16);                  // MOVE (SP)+,SR
  return rts();                                          // RTS
}

// $000F10: requests the Z80 bus and waits for the grant.
void func_000f10() {
  w16(0xA11100, 0x0100); ccr(0); insn(20);               // MOVE.W #$0100,$A11100
poll:
  btst(r8(0xA11100), 0); insn(20);                       // BTST #0,$A11100
  if (br(ne())) goto poll;                               // BNE.S $000F18
  return rts();                                          // RTS
}

// $000F24: releases the Z80 bus.
void func_000f24() {
  w16(0xA11100, 0x0000); ccr(CCR_Z); insn(20);           // MOVE.W #$0000,$A11100
  return rts();                                          // RTS
}

// $000EB8: the mailbox handshake: sets the flag and reads the answer under a
// held bus, and repeats after a short delay until the driver answers 0.
void func_000eb8() {
  push_w(SR); insn(14);                                  // MOVE SR,-(SP)
  SR |= 0x0700; insn(20);                                // ORI #$0700,SR
ask:
  w16(0xA11100, 0x0100); ccr(0); insn(20);               // MOVE.W #$0100,$A11100
poll:
  btst(r8(0xA11100), 0); insn(20);                       // BTST #0,$A11100
  if (br(ne())) goto poll;                               // BNE.S $000EC6
  w8(0xA01B20, 1); ccr(0); insn(20);                     // MOVE.B #$01,$A01B20
  set8(D[0], nz<B>(r8(0xA01B21))); insn(16);             // MOVE.B $A01B21,D0
  w16(0xA11100, 0x0000); ccr(CCR_Z); insn(20);           // MOVE.W #$0000,$A11100
  nz<B>(D[0]); insn(4);                                  // TST.B D0
  if (br(eq())) goto answered;                           // BEQ.S $000EF2
  D[0] = 0x44; ccr(0); insn(4);                          // MOVEQ #$44,D0
delay:
  if (dbf(D[0])) goto delay;                             // DBF D0,$000EEC
  insn(10); goto ask;                                    // BRA.S $000EBE
answered:
  SR = pop_w() & SR_POP_MASK; insn(16);                  // MOVE (SP)+,SR
  return rts();                                          // RTS
}

// $000F2E: loads the driver: holds the Z80 out of reset, takes its bus,
// copies the driver image from ROM into Z80 RAM and clears the rest of it.
// The bus stays requested.
void func_000f2e() {
  i32 drop = take_drop();
  push_l(nz<L>(A[1])); drop -= 4; insn(12);              // MOVE.L A1,-(SP)
  push_w(SR); insn(14);                                  // MOVE SR,-(SP)
  SR |= 0x0700; insn(20);                                // ORI #$0700,SR
  w16(0xA11200, 0x0100); ccr(0); insn(20);               // MOVE.W #$0100,$A11200
  JSR_STATIC(func_000f10, 0x000F40, 000F3E, 000F10, 18); // BSR.S $000F10
  A[0] = 0x0000117C; insn(8);                            // LEA ($117C).W,A0
  A[1] = 0x00002A02; insn(8);                            // LEA ($2A02).W,A1
  D[0] = nz<L>(A[1]); insn(4);                           // MOVE.L A1,D0
  D[0] = sub<L>(D[0], A[0]); insn(8);                    // SUB.L A0,D0
  set16(D[0], sub<W>(D[0], 1)); insn(4);                 // SUBQ.W #1,D0
  A[1] = 0x00A00000; insn(12);                           // LEA $A00000,A1
copy:
  w8(A[1], nz<B>(r8(A[0]))); A[0] += 1; A[1] += 1; insn(12); // MOVE.B (A0)+,(A1)+
  if (dbf(D[0])) goto copy;                              // DBF D0,$000F54
clear:
  w8(A[1], 0); A[1] += 1; ccr(CCR_Z); insn(12);          // MOVE.B #$00,(A1)+
  cmp<L>(A[1], 0x00A02000); insn(14);                    // CMPA.L #$A02000,A1
  if (br(ne())) goto clear;                              // BNE.S $000F5A
  SR = pop_w() & SR_POP_MASK; insn(16);                  // MOVE (SP)+,SR
  A[1] = pop_l(); drop += 4; insn(12);                   // MOVEA.L (SP)+,A1
  return rts(drop);                                      // RTS
}

// $000F6C: the reset pulse: holds the Z80 in reset for a short delay, then
// releases its bus and its reset line.
void func_000f6c() {
  push_w(SR); insn(14);                                  // MOVE SR,-(SP)
  SR |= 0x0700; insn(20);                                // ORI #$0700,SR
  w16(0xA11200, 0x0000); ccr(CCR_Z); insn(20);           // MOVE.W #$0000,$A11200
  D[0] = 15; ccr(0); insn(4);                            // MOVEQ #15,D0
wait:
  D[0] = sub<L>(D[0], 1); insn(8);                       // SUBQ.L #1,D0
  if (br(ne())) goto wait;                               // BNE.S $000F7C
  w16(0xA11100, 0x0000); ccr(CCR_Z); insn(20);           // MOVE.W #$0000,$A11100
  w16(0xA11200, 0x0100); ccr(0); insn(20);               // MOVE.W #$0100,$A11200
  SR = pop_w() & SR_POP_MASK; insn(16);                  // MOVE (SP)+,SR
  return rts();                                          // RTS
}

// $000F94: the stub head. Takes its return address (the stub's
// continuation) off the stack, builds the frame old A6, D1/A1, SR under
// LINK, pushes the continuation again, masks interrupts, takes the Z80 bus
// and reads the ring index into D1. The stub's call with continuation then
// enters the continuation.
void func_000f94() {
  i32 drop = take_drop();
  A[0] = pop_l(); drop += 4; insn(12);                   // MOVEA.L (SP)+,A0
  push_l(A[6]); A[6] = A[7]; insn(16);                   // LINK A6,#0
  push_l(A[1]); push_l(D[1]); drop -= 8; insn(24);       // MOVEM.L D1/A1,-(SP)
  push_w(SR); insn(14);                                  // MOVE SR,-(SP)
  push_l(nz<L>(A[0])); drop -= 4; insn(12);              // MOVE.L A0,-(SP)
  A[0] = 0x00A00036; insn(12);                           // LEA $A00036,A0
  A[1] = 0x00A01B40; insn(12);                           // LEA $A01B40,A1
  SR |= 0x0700; insn(20);                                // ORI #$0700,SR
  w16(0xA11100, 0x0100); ccr(0); insn(20);               // MOVE.W #$0100,$A11100
poll:
  btst(r8(0xA11100), 0); insn(20);                       // BTST #0,$A11100
  if (br(ne())) goto poll;                               // BNE.S $000FBA
  set8(D[1], nz<B>(r8(A[0]))); insn(8);                  // MOVE.B (A0),D1
  ext_w(D[1]); insn(4);                                  // EXT.W D1
  return rts(drop);                                      // RTS
}

// $000FCA: the stub tail: releases the bus, restores SR, D1 and A1 and
// unlinks the head's frame; its RTS returns past the stub.
void func_000fca() {
  i32 drop = take_drop();
  w16(0xA11100, 0x0000); ccr(CCR_Z); insn(20);           // MOVE.W #$0000,$A11100
  SR = pop_w() & SR_POP_MASK; insn(16);                  // MOVE (SP)+,SR
  D[1] = pop_l(); A[1] = pop_l(); drop += 8; insn(28);   // MOVEM.L (SP)+,D1/A1
  A[7] = A[6]; A[6] = pop_l(); insn(12);                 // UNLK A6
  return rts(drop);                                      // RTS
}

// $000FDC: writes the command marker $FF into the ring, then the byte in D0.
void func_000fdc() {
  w8(A[1] + sx16(D[1]), 0xFF); ccr(CCR_N); insn(18);     // MOVE.B #$FF,0(A1,D1.W)
  set8(D[1], add<B>(D[1], 1)); insn(4);                  // ADDQ.B #1,D1
  set8(D[1], nz<B>(D[1] & 0x3F)); insn(8);               // ANDI.B #$3F,D1
  return fall_into(0x000FE8);
}

// $000FE8: writes D0.b into the ring and stores the advanced index.
void func_000fe8() {
  w8(A[1] + sx16(D[1]), nz<B>(D[0])); insn(14);          // MOVE.B D0,0(A1,D1.W)
  set8(D[1], add<B>(D[1], 1)); insn(4);                  // ADDQ.B #1,D1
  set8(D[1], nz<B>(D[1] & 0x3F)); insn(8);               // ANDI.B #$3F,D1
  w8(A[0], nz<B>(D[1])); insn(8);                        // MOVE.B D1,(A0)
  return rts();                                          // RTS
}

// The stubs: each opens with the head and goes on in its continuation, the
// next entry, which writes the command and ends in the tail. A stub that
// takes an argument finds it at 8(A6), pushed by its caller.

// $000FF6: one byte, the argument's low byte.
void func_000ff6() {
  call_with_continuation(func_000f94, 0x000FF8);         // BSR.S $000F94
}

void func_000ff8() {
  D[0] = nz<L>(r32(A[6] + 8)); insn(16);                 // MOVE.L 8(A6),D0
  JSR_STATIC(func_000fe8, 0x000FFE, 000FFC, 000FE8, 18); // BSR.S $000FE8
  return jmp(0x000FCA, 10);                              // BRA.W $000FCA
}

// $001002: three bytes, the argument's low 24 bits from the lowest byte up.
void func_001002() {
  call_with_continuation(func_000f94, 0x001004);         // BSR.S $000F94
}

void func_001004() {
  D[0] = nz<L>(r32(A[6] + 8)); insn(16);                 // MOVE.L 8(A6),D0
  JSR_STATIC(func_000fe8, 0x00100A, 001008, 000FE8, 18); // BSR.S $000FE8
  D[0] = asr<L>(D[0], 8); insn(24);                      // ASR.L #8,D0
  JSR_STATIC(func_000fe8, 0x00100E, 00100C, 000FE8, 18); // BSR.S $000FE8
  D[0] = asr<L>(D[0], 8); insn(24);                      // ASR.L #8,D0
  JSR_STATIC(func_000fe8, 0x001012, 001010, 000FE8, 18); // BSR.S $000FE8
  return jmp(0x000FCA, 10);                              // BRA.W $000FCA
}

// $001016: starts the driver: loads it, pulses the reset, then sends the
// start-up commands. UNLK drops the six pushed arguments.
void func_001016() {
  i32 drop = take_drop();
  push_l(A[6]); A[6] = A[7]; insn(16);                   // LINK A6,#0
  JSR_STATIC(func_000f2e, 0x00101E, 00101A, 000F2E, 18); // BSR.W $000F2E
  JSR_STATIC(func_000f6c, 0x001022, 00101E, 000F6C, 18); // BSR.W $000F6C
  D[0] = 0xFFFFFFFF; ccr(CCR_N); insn(4);                // MOVEQ #-1,D0
  push_l(nz<L>(D[0])); drop -= 4; insn(12);              // MOVE.L D0,-(SP)
  JSR_STATIC(func_000ff6, 0x001028, 001026, 000FF6, 18); // BSR.S $000FF6
  D[0] = 11; ccr(0); insn(4);                            // MOVEQ #11,D0
  push_l(nz<L>(D[0])); drop -= 4; insn(12);              // MOVE.L D0,-(SP)
  JSR_STATIC(func_000ff6, 0x00102E, 00102C, 000FF6, 18); // BSR.S $000FF6
  push_l(0x00002A02); ccr(0); drop -= 4; insn(20);       // MOVE.L #$00002A02,-(SP)
  JSR_STATIC(func_001002, 0x001036, 001034, 001002, 18); // BSR.S $001002
  push_l(0x00003859); ccr(0); drop -= 4; insn(20);       // MOVE.L #$00003859,-(SP)
  JSR_STATIC(func_001002, 0x00103E, 00103C, 001002, 18); // BSR.S $001002
  push_l(0x0000387A); ccr(0); drop -= 4; insn(20);       // MOVE.L #$0000387A,-(SP)
  JSR_STATIC(func_001002, 0x001046, 001044, 001002, 18); // BSR.S $001002
  push_l(0x0000DB72); ccr(0); drop -= 4; insn(20);       // MOVE.L #$0000DB72,-(SP)
  JSR_STATIC(func_001002, 0x00104E, 00104C, 001002, 18); // BSR.S $001002
  A[7] = A[6]; A[6] = pop_l(); insn(12);                 // UNLK A6
  return rts(drop);                                      // RTS
}

// $001052: $FF, $10 and the argument's low byte.
void func_001052() {
  call_with_continuation(func_000f94, 0x001056);         // BSR.W $000F94
}

void func_001056() {
  D[0] = 0x10; ccr(0); insn(4);                          // MOVEQ #$10,D0
  return fall_into(0x001058);
}

// $001058: the marker, the code in D0 and the argument's low byte.
void func_001058() {
  JSR_STATIC(func_000fdc, 0x00105A, 001058, 000FDC, 18); // BSR.S $000FDC
  D[0] = nz<L>(r32(A[6] + 8)); insn(16);                 // MOVE.L 8(A6),D0
  JSR_STATIC(func_000fe8, 0x001060, 00105E, 000FE8, 18); // BSR.S $000FE8
  return jmp(0x000FCA, 10);                              // BRA.W $000FCA
}

// $001064: $FF, $12 and the argument's low byte.
void func_001064() {
  call_with_continuation(func_000f94, 0x001068);         // BSR.W $000F94
}

void func_001068() {
  D[0] = 0x12; ccr(0); insn(4);                          // MOVEQ #$12,D0
  return jmp(0x001058, 10);                              // BRA.S $001058
}

// $001074: $FF, $0C.
void func_001074() {
  call_with_continuation(func_000f94, 0x001078);         // BSR.W $000F94
}

void func_001078() {
  D[0] = 0x0C; ccr(0); insn(4);                          // MOVEQ #$0C,D0
  JSR_STATIC(func_000fdc, 0x00107E, 00107A, 000FDC, 18); // BSR.W $000FDC
  return jmp(0x000FCA, 10);                              // BRA.W $000FCA
}

// $001082: $FF, $0D.
void func_001082() {
  call_with_continuation(func_000f94, 0x001086);         // BSR.W $000F94
}

void func_001086() {
  D[0] = 0x0D; ccr(0); insn(4);                          // MOVEQ #$0D,D0
  JSR_STATIC(func_000fdc, 0x00108C, 001088, 000FDC, 18); // BSR.W $000FDC
  return jmp(0x000FCA, 10);                              // BRA.W $000FCA
}

// $001090: $FF, $16.
void func_001090() {
  call_with_continuation(func_000f94, 0x001094);         // BSR.W $000F94
}

void func_001094() {
  D[0] = 0x16; ccr(0); insn(4);                          // MOVEQ #$16,D0
  JSR_STATIC(func_000fdc, 0x00109A, 001096, 000FDC, 18); // BSR.W $000FDC
  return jmp(0x000FCA, 10);                              // BRA.W $000FCA
}

// $020017: decoded from an odd address inside data: a straight run of
// register-only instructions that ends without a control transfer.
void func_020017() {
  D[0] = nz<L>(D[0] | D[1]); insn(8);                    // OR.L D1,D0
  D[2] = nz<L>(D[2] | D[0]); insn(8);                    // OR.L D0,D2
  D[3] = nz<L>(D[3] | D[0]); insn(8);                    // OR.L D0,D3
  D[4] = nz<L>(D[4] | D[0]); insn(8);                    // OR.L D0,D4
  nz<L>(D[0]); insn(4);                                  // TST.L D0
  D[6] = 0x7D; ccr(0); insn(4);                          // MOVEQ #$7D,D6
}
