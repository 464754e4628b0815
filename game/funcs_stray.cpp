// Entries far above the game's code blocks. They are data bytes that only a
// computed call handed exactly their address runs as code; each translation
// follows those bytes as the 68000 would, charging the cycles booked for
// them. Three end after their last instruction with no return of their own
// (the calling site's return rule then applies), one transfers to another,
// and one loops until an illegal opcode stops the process.
#include "core/m68k_shape.h"
#include "game/funcs.h"

using namespace m68k_shape;

namespace {

// The immediate that the loop of $0ED6FC adds to A3 each pass. Its value is
// not recorded with what is known of these bytes; 0 stands in for it.
constexpr u32 ED6FC_A3_STEP = 0x00000000;

}  // namespace

// $092805 (an odd address): tests only, then sets N. Each test is an OR of a
// zero immediate (8 cycles): the register stays, N and Z come from it.
void func_092805() {
  nz<B>(D[0]); insn(8);                                  // ORI.B #$00,D0
  nz<B>(D[0]); insn(8);                                  // ORI.B #$00,D0
  nz<B>(D[0]); insn(8);                                  // ORI.B #$00,D0
  nz<B>(D[0]); insn(8);                                  // ORI.B #$00,D0
  nz<B>(D[0]); insn(8);                                  // ORI.B #$00,D0
  nz<B>(D[0]); insn(8);                                  // ORI.B #$00,D0
  nz<B>(D[0]); insn(8);                                  // ORI.B #$00,D0
  nz<B>(D[0]); insn(8);                                  // ORI.B #$00,D0
  nz<B>(D[3]); insn(8);                                  // ORI.B #$00,D3
  // The rendering keeps X, which a MOVE to CCR would clear.
  ccr(CCR_N); insn(12);                                  // MOVE #$08,CCR
}

// $0ED6FC: a few memory operations, registers loaded from the vector table,
// and a loop that only ends when the byte at $FFC135 masks D0 to zero;
// after it the bytes run into a line-A opcode.
void func_0ed6fc() {
  w16(A[0] + A[3] + 0x40, nz<W>(r16(A[3] + sx16(A[5]) - 127))); insn(24); // MOVE.W -127(A3,A5.W),$40(A0,A3.L)
  set8(D[0], asl<B>(D[0], D[5] & 63)); insn(14);         // ASL.B D5,D0
  w8(A[1], add<B>(r8(A[1]), D[3])); insn(12);            // ADD.B D3,(A1)
  w32(A[4], nz<L>(r32(A[4]) ^ D[6])); insn(20);          // EOR.L D6,(A4)
  { u32 w[7]; for (u32 i = 0; i < 7; ++i) w[i] = sx16(r16(2 * i)); D[0] = w[0]; D[1] = w[1]; D[5] = w[2]; D[7] = w[3]; A[2] = w[4]; A[5] = w[5]; A[7] = w[6]; } insn(40); // MOVEM.W ($0000).W,D0-D1/D5/D7/A2/A5/A7
  w16(A[1] + 0x9F3, add<W>(r16(A[1] + 0x9F3), 4)); insn(16); // ADDQ.W #4,$9F3(A1)
  A[0] = A[4]; insn(4);                                  // MOVEA.L A4,A0
  // The word of a NEGX.L of A7, which the 68000 does not have; rendered as
  // that negation.
  A[7] = negx<L>(A[7]); insn(6);                         // DC.W $408F
  insn(10); goto head;                                   // BRA.S head
again:
  D[1] = bset(D[1], D[5] & 31); insn(8);                 // BSET D5,D1
head:
  if (br(eq())) goto shift;                              // BEQ.S shift
  // A test of D0 by an OR of a zero word; the AND after it sets the flags
  // again.
  nz<W>(D[0]); insn(8);                                  // ORI.W #$0000,D0
  D[6] = nz<L>(D[6] & D[0]); insn(8);                    // AND.L D0,D6
  if (br(vs())) goto behind_v;                           // BVS.S behind_v
shift:
  set16(D[6], asr<W>(D[6], D[1] & 63)); insn(14);        // ASR.W D1,D6
  A[7] -= 2; set16(D[5], nz<W>(r16(A[7]))); insn(10);    // MOVE.W -(A7),D5
  A[3] += ED6FC_A3_STEP; insn(16);                       // ADDA.L #$00000000,A3
  // The word of a SUB.B from A4, which the 68000 does not have; rendered as
  // that subtraction.
  set8(D[5], sub<B>(D[5], A[4])); insn(4);               // DC.W $9A0C
  set8(D[0], nz<B>(D[0] & r8(0xFFC135))); insn(12);      // AND.B $C135.W,D0
  if (br(ne())) goto again;                              // BNE.S again
  // Past the loop the bytes keep touching memory through the address
  // registers until they reach a line-A opcode.
  w16(A[2], nz<W>(A[5])); insn(8);                       // MOVE.W A5,(A2)
  w8(A[1], nz<B>(r8(A[7] + sx16(D[4]) - 13))); insn(18); // MOVE.B -13(A7,D4.W),(A1)
  A[6] -= 2; A[0] = sx16(r16(A[6])); insn(10);           // MOVEA.W -(A6),A0
  illegal(0x0ED7FB, 0xAA0D);                             // DC.W $AA0D
  // The block behind the never-taken branch on V, elsewhere in the bytes,
  // ends at the line-A opcode $A358 at $0ED70B.
behind_v:
  illegal(0x0ED70B, 0xA358);                             // DC.W $A358
}


// $0F00BE: an address built from A0's low word, one byte read below it,
// and D4 ORed into D1.
void func_0f00be() {
  // The words of an ORI.W to A0, which the 68000 does not have; rendered as
  // that OR, zero-extended.
  A[0] = nz<W>(A[0] | 0x4268); insn(8);                  // DC.W $0048,$4268
  A[0] -= 1; set8(D[1], nz<B>(r8(A[0]))); insn(10);      // MOVE.B -(A0),D1
  D[1] = nz<L>(D[1] | D[4]); insn(12);                   // OR.L D4,D1
}

// $0F00E4: a byte copy, A2 pushed, a byte cleared, then on to $0F00BE with
// the pushed long left on the stack.
void func_0f00e4() {
  i32 drop = take_drop();
  w8(A[0], nz<B>(r8(A[1]))); A[1] += 1; insn(12);        // MOVE.B (A1)+,(A0)
  push_l(nz<L>(A[2])); drop -= 4; insn(12);              // MOVE.L A2,-(A7)
  clr_mem<B>(A[1]); insn(12);                            // CLR.B (A1)
  // The word of a byte MOVE from A2, which the 68000 does not have; rendered
  // as that move.
  set8(D[4], nz<B>(A[2])); insn(4);                      // DC.W $180A
  // V is always clear here.
  if (br(vc())) {                                        // BVC.S $0F00BE
    stack_drop += drop;
    tail_call(0x0F00BE);
    return;
  }
  // The bytes behind the branch are never reached.
  stack_drop += drop;
}

// $17B83E: a test (an OR of zero), an OR, and a byte and a long copied
// below A0.
void func_17b83e() {
  nz<B>(D[0]); insn(8);                                  // ORI.B #$00,D0
  set8(D[1], nz<B>(D[1] | 0x11)); insn(8);               // ORI.B #$11,D1
  { const u32 v = r8(A[3] + sx16(D[2]) + 0x21); A[0] -= 1; w8(A[0], nz<B>(v)); } insn(18); // MOVE.B $21(A3,D2.W),-(A0)
  { const u32 v = r32(A[3] + sx16(D[3]) + 0x22); A[0] -= 4; w32(A[0], nz<L>(v)); } insn(26); // MOVE.L $22(A3,D3.W),-(A0)
}
