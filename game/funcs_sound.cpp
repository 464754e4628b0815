// Translated functions of the sound-driver interface: Z80 bus request and
// release, and the mailbox clear under a held bus.
#include "core/m68k_shape.h"
#include "game/funcs.h"

using namespace m68k_shape;

// $000EF6: clears the mailbox byte with interrupts masked and the bus held.
void func_000ef6() {
  push_w(SR); insn(14);                                  // MOVE SR,-(SP)
  SR |= 0x0700; insn(20);                                // ORI #$0700,SR
  JSR_STATIC(func_000f10, 0x000F00, 000EFC, 000F10, 18); // BSR $000F10
  w8(0xA01B20, 0); ccr(CCR_Z); insn(20);                 // MOVE.B #$00,$A01B20
  JSR_STATIC(func_000f24, 0x000F0C, 000F08, 000F24, 18); // BSR $000F24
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
