// The Z80's instruction bodies: the unprefixed, CB, ED, DD/FD and DDCB/FDCB
// tables over a context C, which says how the bodies reach memory and ports,
// count T-states and hand the prefixed tables on. For the core's own files
// (machine/z80_internal.h lists them); the two contexts are the record's
// (machine/z80.cpp) and the slice loop's live registers
// (machine/z80_slice.cpp). A context provides, as static members:
//   regs                     the register file (see machine/z80_ops.h)
//   read, write, in, out     the memory and port accesses of an instruction
//   imm8                     the byte at PC, PC moved past it
//   cost (z, t)              T-states beyond the table's count of the
//                            instruction, or a prefixed table's count
//   table_cost (z, t)        the unprefixed table's count of the opcode
//   watch (z)                0x80 when branches back are to be reported
//                            (AFTER_LOOP, AFTER_JP_LOOP, AFTER_WAIT,
//                            AFTER_BACK), else 0: a backward displacement
//                            ANDed with it is not 0 only then
//   record (z)               the record behind the registers, for the fields
//                            they do not hold (alternates, I, interrupt state)
//   cb (z, op), index (z, op, x), ed (z, op), index_cb (z, op, ea)
//                            the prefixed tables as the unprefixed table
//                            reaches them; index and ed return the after code
// The bodies report what breaks a wait in the region (a read or write of R)
// through z80_wait_break (machine/z80_wait.h), whichever context runs them.
#pragma once

#include <cstdio>

#include "base/types.h"
#include "machine/z80_internal.h"
#include "machine/z80_ops.h"
#include "machine/z80_wait.h"

namespace z80_detail {

// Every member is a static function of the context C over its register file Z, so the same bodies
// serve both contexts. Memory, ports and T-states go only through C, and the fields Z lacks
// (alternates, I, flip-flops, IM, halt) go through C::record. Flags are read and written in the
// reversed layout of z->flags. Only the main body returns an after code; the CB, DDCB and ED
// bodies return nothing, and for the index body that is left to C::index.
template <class C> struct z80_exec {
  using Z = typename C::regs;

  // ---- Bus access ------------------------------------------------------------

  Z80_INLINE u8 rd(Z* z, u16 a) { return C::read(z, a); }
  // Charges T-states through C; the record's context adds them to tstates at once, the same way it
  // handles table_cost.
  Z80_INLINE void cost(Z* z, u32 t) { C::cost(z, t); }
  Z80_INLINE void wr(Z* z, u16 a, u8 v) { C::write(z, a, v); }
  Z80_INLINE u8 port_in(Z* z, u8 port) { return C::in(z, port); }
  Z80_INLINE void port_out(Z* z, u8 port, u8 v) { C::out(z, port, v); }
  Z80_INLINE u8 imm8(Z* z) { return C::imm8(z); }
  // Little-endian operand, low byte first: the bytes 34 12 give 0x1234, and PC ends two bytes
  // further on.
  Z80_INLINE u16 imm16(Z* z) {
    u8 lo = imm8(z);
    u8 hi = imm8(z);
    return static_cast<u16>(lo | (hi << 8));
  }
  // Low byte at a, high byte at a + 1, read in that order. The address wraps at 16 bits, so a word
  // at 0xFFFF takes its high byte from 0x0000.
  Z80_INLINE u16 rd16(Z* z, u16 a) {
    u8 lo = rd(z, a);
    u8 hi = rd(z, static_cast<u16>(a + 1));
    return static_cast<u16>(lo | (hi << 8));
  }
  // Writes the low byte first, then the high byte at a + 1, wrapping the same way as rd16.
  Z80_INLINE void wr16(Z* z, u16 a, u16 v) {
    wr(z, a, static_cast<u8>(v));
    wr(z, static_cast<u16>(a + 1), static_cast<u8>(v >> 8));
  }
  // SP drops by two before the store, so the low byte lands at the new SP and the high byte just
  // above it; SP 0x0000 wraps to 0xFFFE.
  Z80_INLINE void push16(Z* z, u16 v) {
    z->sp = static_cast<u16>(z->sp - 2);
    wr16(z, z->sp, v);
  }
  // The inverse of push16: the word is read at SP before SP rises by two.
  Z80_INLINE u16 pop16(Z* z) {
    u16 v = rd16(z, z->sp);
    z->sp = static_cast<u16>(z->sp + 2);
    return v;
  }
  // Signed displacement byte at PC added to an index register.
  Z80_INLINE u16 index_addr(Z* z, u16 index) {
    // The byte is sign-extended: FE is -2, so IX = 0x1000 gives 0x0FFE, and the sum wraps at 16
    // bits. The effective address also becomes MEMPTR.
    i8 d = static_cast<i8>(imm8(z));
    u16 ea = static_cast<u16>(index + d);
    z->memptr = ea;
    return ea;
  }

  // ---- Block instructions ----------------------------------------------------------

  Z80_INLINE void block_ld(Z* z, int dir) {
    // LDI (dir +1) or LDD (dir -1): one byte is copied from (HL) to (DE), both pointers step, and
    // BC is decremented with wrap, so BC = 0 becomes 0xFFFF and P/V comes out set. P/V is set
    // exactly when BC is not 0 afterwards. S, Z and C are kept; H and N are cleared. Y and X come
    // from n = A + byte: its bits 1 and 3, shifted left one, land on bits 2 and 4, where the
    // reversed layout keeps Y and X. A = 0x10 with byte 0x0A gives n = 0x1A, so both are set.
    u16 hl = get_hl(z), de = get_de(z);
    const u8 v = rd(z, hl);
    wr(z, de, v);
    set_hl(z, static_cast<u16>(hl + dir));
    set_de(z, static_cast<u16>(de + dir));
    const u16 bc = static_cast<u16>(get_bc(z) - 1);
    set_bc(z, bc);
    const u8 n = static_cast<u8>(z->a + v);
    z->flags = static_cast<u8>((z->flags & (FS | FZ | FC)) | (bc ? FP : 0) | ((n << 1) & (FY | FX)));
  }

  // CPI or CPD: A is compared with (HL) through sub8, and the result is kept only for the flags.
  // S, Z and H come from sub8, N is set, C stays as it was before the instruction, and P/V tells
  // whether BC is not 0 after its decrement. Y and X come from the result less 1 when H is set: A
  // = 0x10 and (HL) = 0x01 give 0x0F, and with a half borrow n = 0x0E, whose bits 1 and 3 are both
  // set. MEMPTR steps in HL's direction.
  Z80_INLINE void block_cp(Z* z, int dir) {
    const u16 hl = get_hl(z);
    const u8 v = rd(z, hl);
    u8 f;
    const u8 res = sub8(z->a, v, 0, f);
    set_hl(z, static_cast<u16>(hl + dir));
    const u16 bc = static_cast<u16>(get_bc(z) - 1);
    set_bc(z, bc);
    const u8 n = static_cast<u8>(res - ((f & FH) ? 1 : 0));
    z->flags = static_cast<u8>((f & (FS | FZ | FH)) | FN | (z->flags & FC) | (bc ? FP : 0) | ((n << 1) & (FY | FX)));
    z->memptr = static_cast<u16>(z->memptr + dir);
  }

  // INI/IND/OUTI/OUTD flags and MEMPTR after B's decrement.
  Z80_INLINE void block_io_finish(Z* z, int dir) {
    // B wraps, so 0 becomes 0xFF. Z is set only when B reaches 0, N is always set, and every other
    // flag is kept. MEMPTR comes from BC after the decrement: B = 2, C = 0x10 leaves BC = 0x0110,
    // giving MEMPTR 0x0111 forward and 0x010E backward.
    z->b = static_cast<u8>(z->b - 1);
    z->flags = static_cast<u8>((z->flags & ~FZ) | (z->b == 0 ? FZ : 0) | FN);
    z->memptr = static_cast<u16>(get_bc(z) + (dir > 0 ? 1 : -2));
  }

  Z80_INLINE void block_in(Z* z, int dir) {
    // INI/IND: the port number is C alone. The byte read is stored at the old HL, then HL steps
    // and B counts down.
    const u8 v = port_in(z, z->c);
    const u16 hl = get_hl(z);
    wr(z, hl, v);
    set_hl(z, static_cast<u16>(hl + dir));
    block_io_finish(z, dir);
  }

  Z80_INLINE void block_out(Z* z, int dir) {
    // OUTI/OUTD: (HL) is read before the port write, then HL steps. B counts down only after the
    // byte has gone out.
    const u16 hl = get_hl(z);
    const u8 v = rd(z, hl);
    port_out(z, z->c, v);
    set_hl(z, static_cast<u16>(hl + dir));
    block_io_finish(z, dir);
  }

  // A repeating block instruction runs again: PC back onto it, 5 T-states more.
  Z80_INLINE void block_repeat(Z* z) {
    // PC was left past the two bytes of the ED instruction, so subtracting 2 points it back at the
    // prefix and the next step fetches the same instruction: an LDIR at 0x8000 leaves PC at
    // 0x8002, and this returns it to 0x8000. The 5 T-states come on top of the table's count.
    z->pc = static_cast<u16>(z->pc - 2);
    cost(z, 5);
  }

  // ---- Unprefixed table ----------------------------------------------------------------

// clang-format off
#define Z80_LD_ROW(DST)                                  \
  case 0x40 + (DST) * 8 + 0: set_reg8(z, DST, z->b); break; \
  case 0x40 + (DST) * 8 + 1: set_reg8(z, DST, z->c); break; \
  case 0x40 + (DST) * 8 + 2: set_reg8(z, DST, z->d); break; \
  case 0x40 + (DST) * 8 + 3: set_reg8(z, DST, z->e); break; \
  case 0x40 + (DST) * 8 + 4: set_reg8(z, DST, z->h); break; \
  case 0x40 + (DST) * 8 + 5: set_reg8(z, DST, z->l); break; \
  case 0x40 + (DST) * 8 + 6: set_reg8(z, DST, rd(z, get_hl(z))); break; \
  case 0x40 + (DST) * 8 + 7: set_reg8(z, DST, z->a); break;

// LD (HL),r for r in 0-5 and 7. Row 0x70-0x77 gets no Z80_LD_ROW(6) because 0x76, where r would be
// (HL), is HALT and is handled on its own.
#define Z80_LD_MEM(SRC) \
  case 0x70 + (SRC): wr(z, get_hl(z), reg8(z, SRC)); break;

// OP is the opcode's bits 3-5 and picks alu's operation; the immediate forms 0xC6-0xFE pass the
// same numbers. Column 6 reads its operand at (HL).
#define Z80_ALU_ROW(OP)                              \
  case 0x80 + (OP) * 8 + 0: alu(z, OP, z->b); break; \
  case 0x80 + (OP) * 8 + 1: alu(z, OP, z->c); break; \
  case 0x80 + (OP) * 8 + 2: alu(z, OP, z->d); break; \
  case 0x80 + (OP) * 8 + 3: alu(z, OP, z->e); break; \
  case 0x80 + (OP) * 8 + 4: alu(z, OP, z->h); break; \
  case 0x80 + (OP) * 8 + 5: alu(z, OP, z->l); break; \
  case 0x80 + (OP) * 8 + 6: alu(z, OP, rd(z, get_hl(z))); break; \
  case 0x80 + (OP) * 8 + 7: alu(z, OP, z->a); break;

// CC is the opcode's bits 3-5, tested by condition. A taken RET cc adds 6 T-states and a taken
// CALL cc adds 7. JP cc sets MEMPTR to nn whether taken or not. With the JP's three bytes at PC -
// 3, a JP NZ to PC - 6 closes a loop of three bytes plus the JP, for example a JP at 0x1003 to
// 0x1000. Any target before the JP itself counts as back; the sum goes through u32 so a target
// near 0xFFFF cannot wrap. Both cases are reported only when C::watch is nonzero. RST jumps to CC
// × 8: 0xC7 to 0, 0xFF to 0x38.
#define Z80_COND_ROW(CC)                                   \
  case 0xC0 + (CC) * 8: /* RET cc */                       \
    if (condition(z, CC)) {                                \
      z->pc = pop16(z);                                    \
      z->memptr = z->pc;                                   \
      cost(z, 6);                                          \
    }                                                      \
    break;                                                 \
  case 0xC2 + (CC) * 8: { /* JP cc,nn */                   \
    const u16 nn = imm16(z);                               \
    z->memptr = nn;                                        \
    if (condition(z, CC)) {                                \
      /* a JP NZ back to the DEC of a delay loop */        \
      const bool loop = CC == 0 && nn == u16(z->pc - 6);   \
      const bool back = u32(nn) + 3 < z->pc;               \
      z->pc = nn;                                          \
      if (C::watch(z) && loop) return AFTER_JP_LOOP; \
      if (C::watch(z) && back) return AFTER_BACK; \
    }                                                      \
    break;                                                 \
  }                                                        \
  case 0xC4 + (CC) * 8: { /* CALL cc,nn */                 \
    const u16 nn = imm16(z);                               \
    z->memptr = nn;                                        \
    if (condition(z, CC)) {                                \
      push16(z, z->pc);                                    \
      z->pc = nn;                                          \
      cost(z, 7);                                          \
    }                                                      \
    break;                                                 \
  }                                                        \
  case 0xC7 + (CC) * 8: /* RST */                          \
    push16(z, z->pc);                                      \
    z->pc = (CC) * 8;                                      \
    z->memptr = z->pc;                                     \
    break;
  // clang-format on

  // Returns the displacement byte.
  Z80_INLINE u8 jr(Z* z, bool taken) {
    // The displacement is read either way, so PC passes it even when the branch is not taken. A
    // taken branch is relative to the address after the JR: a JR at 0x2000 with FE lands on 0x2000
    // itself. Only a taken branch moves MEMPTR and adds 5 T-states. The raw byte is returned so
    // callers can test its sign bit against C::watch.
    const u8 d = imm8(z);
    if (taken) {
      z->pc = static_cast<u16>(z->pc + static_cast<i8>(d));
      z->memptr = z->pc;
      cost(z, 5);
    }
    return d;
  }

  // JR cc (not NZ), reporting a branch back.
  Z80_INLINE u8 back_jr(Z* z, bool taken) {
    // d & C::watch is nonzero only when watch is 0x80 and d's sign bit is set, that is, for a
    // taken branch backwards. JR Z, JR NC and JR C therefore report only a branch back, never a
    // loop or a wait.
    const u8 d = jr(z, taken);
    return taken && (d & C::watch(z)) ? AFTER_BACK : AFTER_NOTHING;
  }

  // The unprefixed table; returns the instruction's after code.
  Z80_INLINE u8 run_main_body(Z* z, u8 op) {
    // The table's count for the opcode is charged before any access; instructions that take longer
    // add the rest through cost. Opcodes that break out of the switch end with AFTER_NOTHING. The
    // DD, FD and ED prefixes return whatever C::index or C::ed returns, while CB always ends with
    // AFTER_NOTHING.
    C::table_cost(z, T_MAIN[op]);
    switch (op) {
      // NOP reports AFTER_NOP rather than AFTER_NOTHING. The record's halted step runs opcode 0,
      // so it lands here too.
      case 0x00: return AFTER_NOP;
      case 0x01: set_bc(z, imm16(z)); break;
      case 0x02: {
        const u16 a = get_bc(z);
        wr(z, a, z->a);
        // MEMPTR takes A as its high byte and the low byte of address + 1 as its low byte, with no
        // carry into the high byte: A = 0x12 and BC = 0x40FF give 0x1200.
        z->memptr = static_cast<u16>((z->a << 8) | ((a + 1) & 0xFF));
        break;
      }
      case 0x03: set_bc(z, static_cast<u16>(get_bc(z) + 1)); break;
      case 0x04: z->b = inc8(z, z->b); break;
      case 0x05: z->b = dec8(z, z->b); break;
      case 0x06: z->b = imm8(z); break;
      case 0x07: {  // RLCA
        // Bit 7 goes both to bit 0 and to carry: 0x81 becomes 0x03 with C set. S, Z and P/V are
        // kept, H and N are cleared, and Y and X are taken from the new A.
        const u8 c = z->a >> 7;
        z->a = static_cast<u8>((z->a << 1) | c);
        z->flags = static_cast<u8>((z->flags & (FS | FZ | FP)) | FT.yx[z->a] | (c ? FC : 0));
        break;
      }
      case 0x08: {  // EX AF,AF'
        // F' is stored in the standard layout and the live flags in the reversed one, so each side
        // goes through FT.rev on its way across. The alternates live only in the record, which
        // C::record returns whichever context runs.
        z80_state* rec = C::record(z);
        const u8 a = z->a;
        z->a = rec->a_;
        rec->a_ = a;
        const u8 f = FT.rev[rec->f_];
        rec->f_ = FT.rev[z->flags];
        z->flags = f;
        break;
      }
      case 0x09: set_hl(z, add16(z, get_hl(z), get_bc(z))); break;
      case 0x0A: {
        const u16 a = get_bc(z);
        z->a = rd(z, a);
        z->memptr = static_cast<u16>(a + 1);
        break;
      }
      case 0x0B: set_bc(z, static_cast<u16>(get_bc(z) - 1)); break;
      case 0x0C: z->c = inc8(z, z->c); break;
      case 0x0D: z->c = dec8(z, z->c); break;
      case 0x0E: z->c = imm8(z); break;
      case 0x0F: {  // RRCA
        const u8 c = z->a & 1;
        z->a = static_cast<u8>((z->a >> 1) | (c << 7));
        z->flags = static_cast<u8>((z->flags & (FS | FZ | FP)) | FT.yx[z->a] | (c ? FC : 0));
        break;
      }
      // B drops without touching the flags, and the branch is taken while B is not 0: B = 1 falls
      // through with B = 0. A taken FE displacement jumps onto the DJNZ itself and is reported as
      // a wait; any other backward one is reported as AFTER_BACK.
      case 0x10:  // DJNZ
        z->b = static_cast<u8>(z->b - 1);
        if (const u8 d = jr(z, z->b != 0); z->b != 0 && (d & C::watch(z)))
          return d == 0xFE ? AFTER_WAIT : AFTER_BACK;  // DJNZ $, or back
        break;
      case 0x11: set_de(z, imm16(z)); break;
      case 0x12: {
        const u16 a = get_de(z);
        wr(z, a, z->a);
        z->memptr = static_cast<u16>((z->a << 8) | ((a + 1) & 0xFF));
        break;
      }
      case 0x13: set_de(z, static_cast<u16>(get_de(z) + 1)); break;
      case 0x14: z->d = inc8(z, z->d); break;
      case 0x15: z->d = dec8(z, z->d); break;
      case 0x16: z->d = imm8(z); break;
      case 0x17: {  // RLA
        const u8 c = z->a >> 7;
        // The old carry is bit 7 of the reversed flags, so flags >> 7 is 0 or 1 and enters bit 0:
        // A = 0x80 with carry set becomes 0x01, again with carry set.
        z->a = static_cast<u8>((z->a << 1) | (z->flags >> 7));
        z->flags = static_cast<u8>((z->flags & (FS | FZ | FP)) | FT.yx[z->a] | (c ? FC : 0));
        break;
      }
      case 0x18: {  // JR e (its 12 T-states are in the table)
        // d = -2 is a JR onto itself, reported as a wait. Any other backward displacement is
        // reported as a branch back, and forward jumps report nothing.
        const i8 d = static_cast<i8>(imm8(z));
        z->pc = static_cast<u16>(z->pc + d);
        z->memptr = z->pc;
        if (static_cast<u8>(d) & C::watch(z)) return d == -2 ? AFTER_WAIT : AFTER_BACK;  // JR $, or back
        break;
      }
      case 0x19: set_hl(z, add16(z, get_hl(z), get_de(z))); break;
      case 0x1A: {
        const u16 a = get_de(z);
        z->a = rd(z, a);
        z->memptr = static_cast<u16>(a + 1);
        break;
      }
      case 0x1B: set_de(z, static_cast<u16>(get_de(z) - 1)); break;
      case 0x1C: z->e = inc8(z, z->e); break;
      case 0x1D: z->e = dec8(z, z->e); break;
      case 0x1E: z->e = imm8(z); break;
      case 0x1F: {  // RRA
        const u8 c = z->a & 1;
        // Carry is bit 7 of the reversed flags, the very bit RRA fills, so flags & FC drops into
        // place unshifted: A = 0x01 with carry clear becomes 0x00 with carry set.
        z->a = static_cast<u8>((z->a >> 1) | (z->flags & FC));
        z->flags = static_cast<u8>((z->flags & (FS | FZ | FP)) | FT.yx[z->a] | (c ? FC : 0));
        break;
      }
      case 0x20: {
        const bool taken = !(z->flags & FZ);
        // A taken JR NZ with FB (-5) goes 5 bytes back from the address after it, 3 bytes before
        // the JR itself: a JR at 0x3003 goes to 0x3000. That is reported as AFTER_LOOP, matching
        // JP NZ's three-byte loop; other backward targets are reported as AFTER_BACK.
        if (const u8 d = jr(z, taken); taken && (d & C::watch(z))) return d == 0xFB ? AFTER_LOOP : AFTER_BACK;
        break;
      }
      case 0x21: set_hl(z, imm16(z)); break;
      case 0x22: {
        const u16 nn = imm16(z);
        wr16(z, nn, get_hl(z));
        z->memptr = static_cast<u16>(nn + 1);
        break;
      }
      case 0x23: set_hl(z, static_cast<u16>(get_hl(z) + 1)); break;
      case 0x24: z->h = inc8(z, z->h); break;
      case 0x25: z->h = dec8(z, z->h); break;
      case 0x26: z->h = imm8(z); break;
      case 0x27: daa(z); break;
      case 0x28: return back_jr(z, (z->flags & FZ) != 0);
      case 0x29: {
        const u16 hl = get_hl(z);
        set_hl(z, add16(z, hl, hl));
        break;
      }
      case 0x2A: {
        const u16 nn = imm16(z);
        set_hl(z, rd16(z, nn));
        z->memptr = static_cast<u16>(nn + 1);
        break;
      }
      case 0x2B: set_hl(z, static_cast<u16>(get_hl(z) - 1)); break;
      case 0x2C: z->l = inc8(z, z->l); break;
      case 0x2D: z->l = dec8(z, z->l); break;
      case 0x2E: z->l = imm8(z); break;
      case 0x2F:  // CPL
        // CPL sets H and N. S, Z, P/V and C are kept, and Y and X come from the new A.
        z->a = static_cast<u8>(~z->a);
        z->flags = static_cast<u8>((z->flags & (FS | FZ | FP | FC)) | FH | FN | FT.yx[z->a]);
        break;
      case 0x30: return back_jr(z, !(z->flags & FC));
      case 0x31: z->sp = imm16(z); break;
      case 0x32: {
        const u16 nn = imm16(z);
        wr(z, nn, z->a);
        // Same MEMPTR rule as LD (BC),A: A in the high byte, and the low byte of nn + 1 in the low
        // byte.
        z->memptr = static_cast<u16>((z->a << 8) | ((nn + 1) & 0xFF));
        break;
      }
      case 0x33: z->sp = static_cast<u16>(z->sp + 1); break;
      case 0x34: {
        // The address is taken once, so (HL) is read, changed by inc8 and written back to the same
        // place; DEC (HL) below works the same way.
        const u16 a = get_hl(z);
        wr(z, a, inc8(z, rd(z, a)));
        break;
      }
      case 0x35: {
        const u16 a = get_hl(z);
        wr(z, a, dec8(z, rd(z, a)));
        break;
      }
      case 0x36: {
        const u8 n = imm8(z);
        wr(z, get_hl(z), n);
        break;
      }
      case 0x37:  // SCF
        // SCF sets C, clears H and N, keeps S, Z and P/V, and takes Y and X from A.
        z->flags = static_cast<u8>((z->flags & (FS | FZ | FP)) | FC | FT.yx[z->a]);
        break;
      case 0x38: return back_jr(z, (z->flags & FC) != 0);
      case 0x39: set_hl(z, add16(z, get_hl(z), z->sp)); break;
      case 0x3A: {
        const u16 nn = imm16(z);
        z->a = rd(z, nn);
        z->memptr = static_cast<u16>(nn + 1);
        break;
      }
      case 0x3B: z->sp = static_cast<u16>(z->sp - 1); break;
      case 0x3C: z->a = inc8(z, z->a); break;
      case 0x3D: z->a = dec8(z, z->a); break;
      case 0x3E: z->a = imm8(z); break;
      case 0x3F:  // CCF
        // CCF moves the old carry into H and inverts C: with carry set the result has H set and C
        // clear; with carry clear, C is set and H is clear.
        z->flags = static_cast<u8>((z->flags & (FS | FZ | FP)) | ((z->flags & FC) ? FH : FC) | FT.yx[z->a]);
        break;

        // clang-format off
      Z80_LD_ROW(0)
      Z80_LD_ROW(1)
      Z80_LD_ROW(2)
      Z80_LD_ROW(3)
      Z80_LD_ROW(4)
      Z80_LD_ROW(5)
      Z80_LD_MEM(0)
      Z80_LD_MEM(1)
      Z80_LD_MEM(2)
      Z80_LD_MEM(3)
      Z80_LD_MEM(4)
      Z80_LD_MEM(5)
      case 0x76: C::record(z)->state |= Z80_HALTED; return AFTER_CHECKS;  // HALT: PC already points past it
      Z80_LD_MEM(7)
      Z80_LD_ROW(7)

      Z80_ALU_ROW(0)
      Z80_ALU_ROW(1)
      Z80_ALU_ROW(2)
      Z80_ALU_ROW(3)
      Z80_ALU_ROW(4)
      Z80_ALU_ROW(5)
      Z80_ALU_ROW(6)
      Z80_ALU_ROW(7)

      Z80_COND_ROW(0)
      Z80_COND_ROW(1)
      Z80_COND_ROW(2)
      Z80_COND_ROW(3)
      Z80_COND_ROW(4)
      Z80_COND_ROW(5)
      Z80_COND_ROW(6)
      Z80_COND_ROW(7)
        // clang-format on

      case 0xC1: set_bc(z, pop16(z)); break;
      case 0xD1: set_de(z, pop16(z)); break;
      case 0xE1: set_hl(z, pop16(z)); break;
      case 0xF1: {  // POP AF: the popped low byte is standard F
        const u16 v = pop16(z);
        z->a = hi8(v);
        z->flags = FT.rev[lo8(v)];
        break;
      }
      case 0xC5: push16(z, get_bc(z)); break;
      case 0xD5: push16(z, get_de(z)); break;
      case 0xE5: push16(z, get_hl(z)); break;
      // PUSH AF converts the live flags to the standard layout first, so the stack, and POP AF
      // after it, always see standard F.
      case 0xF5: push16(z, pair(z->a, FT.rev[z->flags])); break;

      // The immediate forms pass the same operation numbers as the register rows: 0xC6 uses row 0
      // and 0xFE uses row 7.
      case 0xC6: alu(z, 0, imm8(z)); break;
      case 0xCE: alu(z, 1, imm8(z)); break;
      case 0xD6: alu(z, 2, imm8(z)); break;
      case 0xDE: alu(z, 3, imm8(z)); break;
      case 0xE6: alu(z, 4, imm8(z)); break;
      case 0xEE: alu(z, 5, imm8(z)); break;
      case 0xF6: alu(z, 6, imm8(z)); break;
      case 0xFE: alu(z, 7, imm8(z)); break;

      case 0xC3: {
        const u16 nn = imm16(z);
        // at is the JP's own address, since PC has already passed its three bytes. A target equal
        // to it is a JP onto itself, reported as a wait; a lower target is a branch back; forward
        // jumps report nothing.
        const u16 at = static_cast<u16>(z->pc - 3);
        z->pc = nn;
        z->memptr = nn;
        if (C::watch(z) && nn <= at) return nn == at ? AFTER_WAIT : AFTER_BACK;  // JP $, or back
        break;
      }
      case 0xC9:
        z->pc = pop16(z);
        z->memptr = z->pc;
        break;
      // The CB opcode byte is fetched here and handed to C::cb; this body then returns
      // AFTER_NOTHING whatever the CB table did.
      case 0xCB: C::cb(z, imm8(z)); break;
      case 0xCD: {
        const u16 nn = imm16(z);
        z->memptr = nn;
        // PC already points past the operand, so the pushed return address is that of the
        // instruction after the CALL.
        push16(z, z->pc);
        z->pc = nn;
        break;
      }
      case 0xD3: {  // OUT (n),A
        // The port number is n alone; A is the data written.
        const u8 n = imm8(z);
        port_out(z, n, z->a);
        z->memptr = static_cast<u16>((z->a << 8) | (n + 1));
        break;
      }
      case 0xD9: {  // EXX
        // EXX swaps BC, DE and HL with their alternates in the record, byte by byte; A, F and
        // their alternates stay as they are.
        z80_state* rec = C::record(z);
        u8 t;
        // clang-format off
        t = z->b; z->b = rec->b_; rec->b_ = t;
        t = z->c; z->c = rec->c_; rec->c_ = t;
        t = z->d; z->d = rec->d_; rec->d_ = t;
        t = z->e; z->e = rec->e_; rec->e_ = t;
        t = z->h; z->h = rec->h_; rec->h_ = t;
        t = z->l; z->l = rec->l_; rec->l_ = t;
        // clang-format on
        break;
      }
      case 0xDB: {  // IN A,(n)
        const u8 n = imm8(z);
        // MEMPTR is built from A before the port read replaces it.
        z->memptr = static_cast<u16>((z->a << 8) | (n + 1));
        z->a = port_in(z, n);
        break;
      }
      // The opcode after DD is fetched here and IX is passed by reference, so the index table
      // reads and writes IX itself; FD does the same with IY.
      case 0xDD: return C::index(z, imm8(z), z->ix);
      case 0xE3: {  // EX (SP),HL
        // Both stack bytes are read before either is written, so the old word survives into HL.
        const u16 v = rd16(z, z->sp);
        wr16(z, z->sp, get_hl(z));
        set_hl(z, v);
        z->memptr = v;
        break;
      }
      case 0xE9: z->pc = get_hl(z); break;  // JP (HL): MEMPTR unchanged
      case 0xEB: {                          // EX DE,HL
        u8 t;
        // clang-format off
        t = z->d; z->d = z->h; z->h = t;
        t = z->e; z->e = z->l; z->l = t;
        // clang-format on
        break;
      }
      case 0xED: return C::ed(z, imm8(z));
      // DI clears both flip-flops at once, with no delay.
      case 0xF3: C::record(z)->state &= static_cast<u8>(~(Z80_IFF1 | Z80_IFF2)); break;  // DI
      case 0xF9: z->sp = get_hl(z); break;
      // EI sets no flip-flop itself. The record's step_events counts ei_delay down to 0 at the end
      // of this same step and sets IFF1 and IFF2 then, returning before the interrupt checks, so
      // an interrupt can be taken only after the next instruction. AFTER_CHECKS makes the context
      // run those end-of-step checks.
      case 0xFB: C::record(z)->ei_delay = 1; return AFTER_CHECKS;  // EI
      case 0xFD: return C::index(z, imm8(z), z->iy);
    }
    return AFTER_NOTHING;
  }

#undef Z80_LD_ROW
#undef Z80_LD_MEM
#undef Z80_ALU_ROW
#undef Z80_COND_ROW

  Z80_INLINE void run_cb_body(Z* z, u8 op) {
    // x is the register column (6 for (HL)) and y the bit that BIT tests; 0x40-0x7F are BIT. CB 46
    // gives x = 6, y = 0.
    const int x = op & 7;
    const int y = (op >> 3) & 7;
    const bool is_bit = (op & 0xC0) == 0x40;
    // The (HL) forms cost 12 for BIT and 15 for a read-modify-write; the register forms cost 8.
    // BIT on (HL) hands bit_op MEMPTR's high byte as its fourth argument, while a register BIT
    // hands the value itself. The other opcodes rewrite the operand with cb_modify's result, given
    // the whole opcode.
    if (x == 6) {
      const u16 a = get_hl(z);
      const u8 v = rd(z, a);
      if (is_bit) {
        bit_op(z, y, v, hi8(z->memptr));
        cost(z, 12);
      } else {
        wr(z, a, cb_modify(z, op, v));
        cost(z, 15);
      }
      return;
    }
    cost(z, 8);
    const u8 v = reg8(z, x);
    if (is_bit) bit_op(z, y, v, v);
    else set_reg8(z, x, cb_modify(z, op, v));
  }

  // ea is index + displacement, computed before this opcode byte because DDCB puts the
  // displacement first. BIT costs 20 and takes its fourth bit_op argument from ea's high byte.
  // Every other opcode costs 23, writes cb_modify's result back to ea and, when its column is not
  // 6, copies it into that register too: DD CB d 00 leaves the result both at (IX+d) and in B.
  Z80_INLINE void run_index_cb_body(Z* z, u8 op, u16 ea) {
    z->memptr = ea;
    const u8 v = rd(z, ea);
    if ((op & 0xC0) == 0x40) {
      bit_op(z, (op >> 3) & 7, v, hi8(ea));
      cost(z, 20);
      return;
    }
    const u8 r = cb_modify(z, op, v);
    wr(z, ea, r);
    if ((op & 7) != 6) set_reg8(z, op & 7, r);
    cost(z, 23);
  }

  // The DD and FD table on an opcode with an index form (has_index_form):
  // the context runs the others as unprefixed opcodes.
  Z80_INLINE void run_index_body(Z* z, u8 op, u16& x) {
    // T_INDEX's count is charged first. x refers to IX or IY itself, so every write to it lands in
    // that register, and its high and low halves are reached through set_hi8 and set_lo8.
    cost(z, T_INDEX[op]);
    switch (op) {
      case 0x09: x = add16(z, x, get_bc(z)); break;
      case 0x19: x = add16(z, x, get_de(z)); break;
      case 0x29: x = add16(z, x, x); break;
      case 0x39: x = add16(z, x, z->sp); break;
      case 0x21: x = imm16(z); break;
      case 0x22: {
        const u16 nn = imm16(z);
        wr16(z, nn, x);
        z->memptr = static_cast<u16>(nn + 1);
        break;
      }
      case 0x2A: {
        const u16 nn = imm16(z);
        x = rd16(z, nn);
        z->memptr = static_cast<u16>(nn + 1);
        break;
      }
      case 0x23: x = static_cast<u16>(x + 1); break;
      case 0x2B: x = static_cast<u16>(x - 1); break;
      case 0x24: set_hi8(x, inc8(z, hi8(x))); break;
      case 0x25: set_hi8(x, dec8(z, hi8(x))); break;
      case 0x26: set_hi8(x, imm8(z)); break;
      case 0x2C: set_lo8(x, inc8(z, lo8(x))); break;
      case 0x2D: set_lo8(x, dec8(z, lo8(x))); break;
      case 0x2E: set_lo8(x, imm8(z)); break;
      case 0x34: {
        const u16 ea = index_addr(z, x);
        wr(z, ea, inc8(z, rd(z, ea)));
        break;
      }
      case 0x35: {
        const u16 ea = index_addr(z, x);
        wr(z, ea, dec8(z, rd(z, ea)));
        break;
      }
      case 0x36: {
        // The displacement comes before n in the instruction, so ea is computed first; reversing
        // the two would take n as the displacement.
        const u16 ea = index_addr(z, x);
        wr(z, ea, imm8(z));
        break;
      }
      case 0xCB: {
        // DD CB d op: the displacement precedes the opcode byte, so ea is formed before imm8
        // fetches the opcode for C::index_cb.
        const u16 ea = index_addr(z, x);
        C::index_cb(z, imm8(z), ea);
        break;
      }
      case 0xE1: x = pop16(z); break;
      case 0xE3: {
        const u16 v = rd16(z, z->sp);
        wr16(z, z->sp, x);
        x = v;
        z->memptr = v;
        break;
      }
      case 0xE5: push16(z, x); break;
      case 0xE9:
        z->pc = x;
        z->memptr = x;
        break;
      case 0xF9: z->sp = x; break;
      default: {
        // Every other opcode here is an LD in 0x40-0x7F or an ALU operation in 0x80-0xBF, decoded
        // as dst = bits 3-5 and src = bits 0-2. An (IX+d) operand goes with reg8 and set_reg8,
        // which are not handed x, so DD 66 loads H itself. The pure register forms go through
        // reg8x and set_reg8x, which are handed x. For ALU opcodes, dst is the operation number.
        const int dst = (op >> 3) & 7;
        const int src = op & 7;
        if (op < 0x80) {  // LD in 0x40-0x7F
          if (src == 6) {
            set_reg8(z, dst, rd(z, index_addr(z, x)));
          } else if (dst == 6) {
            const u16 ea = index_addr(z, x);
            wr(z, ea, reg8(z, src));
          } else {
            set_reg8x(z, dst, x, reg8x(z, src, x));
          }
        } else {  // ALU in 0x80-0xBF
          const u8 v = (src == 6) ? rd(z, index_addr(z, x)) : reg8x(z, src, x);
          alu(z, dst, v);
        }
        break;
      }
    }
  }

  Z80_INLINE void run_ed_body(Z* z, u8 op) {
    // T_ED's count is charged before decoding. 0x40-0x7F decode on bits 0-2 with y = bits 3-5, and
    // 0xA0-0xBB are the block instructions. Anything else, along with ED 4E, 6E, 77 and 7F, drops
    // to the message at the end, having changed nothing here but the T-states.
    cost(z, T_ED[op]);
    if (op >= 0x40 && op < 0x80) {
      const int y = (op >> 3) & 7;
      switch (op & 7) {
        case 0: {  // IN r,(C); ED 70 sets the flags only
          // The port number is C alone. C, Y and X are kept, S, Z and P/V come from the byte read,
          // and H and N are cleared. Only ED 78 updates MEMPTR, to BC + 1, taken before the read.
          if (op == 0x78) z->memptr = static_cast<u16>(get_bc(z) + 1);
          const u8 v = port_in(z, z->c);
          z->flags = static_cast<u8>((z->flags & (FC | FY | FX)) | (FT.szyxp[v] & (FS | FZ | FP)));
          if (y != 6) set_reg8(z, y, v);
          return;
        }
        case 1:  // OUT (C),r; ED 71 writes 0
          // Only ED 79 sets MEMPTR, to BC + 1.
          port_out(z, z->c, y == 6 ? 0 : reg8(z, y));
          if (op == 0x79) z->memptr = static_cast<u16>(get_bc(z) + 1);
          return;
        case 2: {  // SBC HL,rr / ADC HL,rr
          // y >> 1 picks BC, DE, HL or SP, and y's low bit picks ADC over SBC: ED 42 (y = 0) is
          // SBC HL,BC and ED 7A (y = 7) is ADC HL,SP.
          u16 rr;
          switch (y >> 1) {
            case 0: rr = get_bc(z); break;
            case 1: rr = get_de(z); break;
            case 2: rr = get_hl(z); break;
            default: rr = z->sp; break;
          }
          set_hl(z, (y & 1) ? adc16(z, get_hl(z), rr) : sbc16(z, get_hl(z), rr));
          return;
        }
        case 3: {  // LD (nn),rr / LD rr,(nn)
          // The same pair choice by y >> 1; odd y loads the pair from nn and even y stores it
          // there: ED 43 stores BC, ED 4B loads it. MEMPTR is nn + 1 either way.
          const u16 nn = imm16(z);
          z->memptr = static_cast<u16>(nn + 1);
          if (y & 1) {
            const u16 v = rd16(z, nn);
            switch (y >> 1) {
              case 0: set_bc(z, v); break;
              case 1: set_de(z, v); break;
              case 2: set_hl(z, v); break;
              default: z->sp = v; break;
            }
          } else {
            u16 v;
            switch (y >> 1) {
              case 0: v = get_bc(z); break;
              case 1: v = get_de(z); break;
              case 2: v = get_hl(z); break;
              default: v = z->sp; break;
            }
            wr16(z, nn, v);
          }
          return;
        }
        case 4: {  // NEG and its duplicates
          // NEG is 0 - A through sub8 with no carry in, and every flag is taken from sub8.
          u8 f;
          z->a = sub8(0, z->a, 0, f);
          z->flags = f;
          return;
        }
        case 5:  // RETN and its duplicates; ED 4D is RETI
          // RETN copies IFF2 into IFF1, restoring the state an NMI saved when step_events cleared
          // IFF1 alone. RETI leaves the flip-flops as they are.
          if (op != 0x4D) {
            z80_state* rec = C::record(z);
            rec->state = static_cast<u8>((rec->state & ~Z80_IFF1) | ((rec->state & Z80_IFF2) ? Z80_IFF1 : 0));
          }
          z->pc = pop16(z);
          z->memptr = z->pc;
          return;
        case 6:  // IM 0/1/2 and duplicates; ED 4E and 6E are undefined
          // ED 4E and 6E leave IM as it was and are reported below. y & 3 maps 0 and 1 to mode 0,
          // 2 to mode 1 and 3 to mode 2: ED 46 gives 0, ED 56 and 76 give 1, and ED 5E and 7E give
          // 2.
          if (op == 0x4E || op == 0x6E) break;
          C::record(z)->im = static_cast<u8>((y & 3) == 2 ? 1 : (y & 3) == 3 ? 2 : 0);
          return;
        default:  // 7: LD I,A  LD R,A  LD A,I  LD A,R  RRD  RLD
          switch (op) {
            case 0x47: C::record(z)->i = z->a; return;
            case 0x4F:
              // Writing R breaks a wait in the region, so z80_wait_break is told before R changes.
              z80_wait_break();
              z->r = z->a;
              return;
            case 0x57:
            case 0x5F: {
              // Only LD A,R reads R, so only it breaks a wait. Both copy IFF2 into P/V, take S and
              // Z from the new A, keep C, Y and X, and clear H and N.
              if (op == 0x5F) z80_wait_break();
              z->a = (op == 0x57) ? C::record(z)->i : z->r;
              z->flags = static_cast<u8>((z->flags & (FC | FY | FX)) | (FT.szyx[z->a] & (FS | FZ)) |
                                         ((C::record(z)->state & Z80_IFF2) ? FP : 0));
              return;
            }
            case 0x67:
            case 0x6F: {
              // RRD moves A's low nibble into the high nibble of (HL), whose high nibble moves
              // down and whose low nibble enters A; RLD turns the other way. With A = 0x12 and
              // (HL) = 0x34, RRD leaves (HL) = 0x23 and A = 0x14, while RLD leaves (HL) = 0x42 and
              // A = 0x13. The flags come from the new A, with carry kept.
              const u16 hl = get_hl(z);
              const u8 v = rd(z, hl);
              u8 nv;
              if (op == 0x67) {  // RRD
                nv = static_cast<u8>((z->a << 4) | (v >> 4));
                z->a = static_cast<u8>((z->a & 0xF0) | (v & 0x0F));
              } else {  // RLD
                nv = static_cast<u8>((v << 4) | (z->a & 0x0F));
                z->a = static_cast<u8>((z->a & 0xF0) | (v >> 4));
              }
              wr(z, hl, nv);
              z->memptr = static_cast<u16>(hl + 1);
              z->flags = static_cast<u8>(FT.szyxp[z->a] | (z->flags & FC));
              return;
            }
            default: break;  // ED 77, ED 7F
          }
          break;
      }
    } else {
      switch (op) {
        case 0xA0: block_ld(z, 1); return;
        case 0xA8: block_ld(z, -1); return;
        case 0xB0:
        case 0xB8:
          // LDIR and LDDR repeat while P/V says BC is not 0 after the transfer, so BC = 1 copies
          // one byte and stops. On a repeat, MEMPTR becomes the instruction's address + 1.
          block_ld(z, op == 0xB0 ? 1 : -1);
          if (z->flags & FP) {
            block_repeat(z);
            z->memptr = static_cast<u16>(z->pc + 1);
          }
          return;
        case 0xA1: block_cp(z, 1); return;
        case 0xA9: block_cp(z, -1); return;
        case 0xB1:
        case 0xB9:
          // CPIR and CPDR repeat only while BC is not 0 and no match has set Z. On a repeat,
          // MEMPTR is the instruction's address + 1; otherwise it gets one more added on top of
          // block_cp's step.
          block_cp(z, op == 0xB1 ? 1 : -1);
          if ((z->flags & (FP | FZ)) == FP) {
            block_repeat(z);
            z->memptr = static_cast<u16>(z->pc + 1);
          } else {
            z->memptr = static_cast<u16>(z->memptr + 1);
          }
          return;
        case 0xA2: block_in(z, 1); return;
        case 0xAA: block_in(z, -1); return;
        case 0xB2:
        case 0xBA:
          // INIR, INDR, OTIR and OTDR repeat while B is not 0 after its decrement; a repeat leaves
          // MEMPTR as block_io_finish set it.
          block_in(z, op == 0xB2 ? 1 : -1);
          if (z->b) block_repeat(z);
          return;
        case 0xA3: block_out(z, 1); return;
        case 0xAB: block_out(z, -1); return;
        case 0xB3:
        case 0xBB:
          block_out(z, op == 0xB3 ? 1 : -1);
          if (z->b) block_repeat(z);
          return;
        default: break;
      }
    }
    // This returns normally, so execution goes on at the byte after the opcode.
    std::fprintf(stderr, "unknown ED opcode: %02X\n", op);
  }
};

}  // namespace z80_detail
