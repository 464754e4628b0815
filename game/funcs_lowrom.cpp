// Translated functions at the game's lowest ROM addresses: the interrupt
// handlers entered by the adapter's hooks, the handler and restart stubs
// reached only by address, and the odd entry that decodes as a line-F opcode.
#include "core/m68k_shape.h"
#include "game/funcs.h"

using namespace m68k_shape;

// $000003: the word there is $FE00, a line-F opcode.
void func_000003() {
  illegal(0x000003, 0xFE00);                             // DC.W $FE00 (line F)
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
