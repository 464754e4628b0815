// 68000 instruction decoder.
#include "core/m68k_decode.h"

#include <cstring>

// Reads a big-endian word. With a fetch callback it asks for the two bytes one at a time, high
// byte first. Otherwise both bytes must lie inside data, so address + 1 must be below size; if
// they don't, or there is no buffer, the result is 0xFFFF. The u64 cast keeps address 0xFFFFFFFF
// from wrapping to 0 and passing the bound. Example: data {0x4E, 0x75}, size 2, address 0 gives
// 0x4E75.
u16 m68k_decode_fetch16(const m68k_decoder* dec, u32 address) {
  if (dec->fetch) {
    return static_cast<u16>((dec->fetch(address, dec->user) << 8) | dec->fetch(address + 1, dec->user));
  }
  if (!dec->data || static_cast<u64>(address) + 1 >= dec->size) return 0xFFFF;
  return static_cast<u16>((dec->data[address] << 8) | dec->data[address + 1]);
}

// Reads a big-endian long. With a callback it is two fetch16 calls, high word then low word. From
// the buffer all four bytes must lie below size, else the whole result is 0xFFFFFFFF.
u32 m68k_decode_fetch32(const m68k_decoder* dec, u32 address) {
  if (dec->fetch) {
    return (static_cast<u32>(m68k_decode_fetch16(dec, address)) << 16) | m68k_decode_fetch16(dec, address + 2);
  }
  if (!dec->data || static_cast<u64>(address) + 3 >= dec->size) return 0xFFFFFFFFu;
  return (static_cast<u32>(dec->data[address]) << 24) | (static_cast<u32>(dec->data[address + 1]) << 16) |
         (static_cast<u32>(dec->data[address + 2]) << 8) | dec->data[address + 3];
}

namespace {

// Appends one extension word at *pos. The record holds 8 words; the longest
// 68000 instruction takes 5, so the guard only protects against misuse.
inline u16 take_word(const m68k_decoder* dec, u32* pos, m68k_insn* insn) {
  // pos advances by 2 even when the record is full, so the instruction's length stays right.
  u16 w = m68k_decode_fetch16(dec, *pos);
  if (insn->word_count < 8) insn->words[insn->word_count++] = w;
  *pos += 2;
  return w;
}

// The high word must be taken first: each take advances pos and appends in stream order.
inline u32 take_long(const m68k_decoder* dec, u32* pos, m68k_insn* insn) {
  u32 hi = take_word(dec, pos, insn);
  u32 lo = take_word(dec, pos, insn);
  return (hi << 16) | lo;
}

// For example, sign16(0xFFFC) is -4 and sign8(0xFE) is -2; higher bits of the argument are
// ignored.
inline i32 sign16(u32 v) { return static_cast<i16>(static_cast<u16>(v)); }
inline i32 sign8(u32 v) { return static_cast<i8>(static_cast<u8>(v)); }

// Size of bits 7-6 (byte, word, long; 3 is returned as is).
inline i32 size_bits(u16 op) { return (op >> 6) & 3; }

// The order of the tests matters. MOVEP (bit 8 set, bits 5-3 = 001) also has bit 8 set, so it must
// be caught before the dynamic bit operations. Its ea is rewritten as mode 5 with register r,
// d16(An), so later stages treat the displacement like any d16(An) operand.
void decode_line0(const m68k_decoder* dec, u32* pos, m68k_insn* in, u16 op) {
  const u32 mode = (op >> 3) & 7, r = op & 7;
  const u32 sub = (op >> 9) & 7;
  static constexpr u32 bit_kinds[4] = {M68K_BTST, M68K_BCHG, M68K_BCLR, M68K_BSET};
  if ((op & 0x0138) == 0x0108) {
    in->kind = M68K_MOVEP;
    in->reg = static_cast<i32>(sub);
    in->size = (op & 0x40) ? M68K_SZ_L : M68K_SZ_W;
    in->ea = static_cast<i32>(5 * 8 + r);
    take_word(dec, pos, in);  // the displacement, which is the d16(An) word
    return;
  }
  // Dynamic bit operation: bits 7-6 pick BTST/BCHG/BCLR/BSET and sub is the data register holding
  // the bit number. SZ_NONE makes a #imm operand take a single word.
  if (op & 0x0100) {
    in->kind = bit_kinds[(op >> 6) & 3];
    in->reg = static_cast<i32>(sub);
    in->size = M68K_SZ_NONE;
    m68k_decode_ea_ext(dec, pos, in, mode, r, M68K_SZ_NONE);
    return;
  }
  // Static bit operation (0x08xx): the bit number is the low byte of the first extension word, and
  // reg = -1 marks that no register supplies it. The EA's own extension words follow that word.
  if (sub == 4) {
    in->kind = bit_kinds[(op >> 6) & 3];
    in->imm = take_word(dec, pos, in) & 0xFF;
    in->reg = -1;
    in->size = M68K_SZ_NONE;
    m68k_decode_ea_ext(dec, pos, in, mode, r, M68K_SZ_B);
    return;
  }
  const i32 sz = size_bits(op);
  // Size 3 in the immediate group is invalid; one extension word is still consumed, giving a
  // length of 4.
  if (sz == 3) {
    in->kind = M68K_INVALID;
    in->size = M68K_SZ_W;
    take_word(dec, pos, in);
    return;
  }
  // An ea field of 0x3C (mode 7, register 4) with sub 0, 1 or 5 selects ORI/ANDI/EORI to CCR (byte
  // size) or to SR (word size). The zero entries in the two tables can't be reached because of the
  // sub test.
  if ((op & 0x3F) == 0x3C && sz != M68K_SZ_L && (sub == 0 || sub == 1 || sub == 5)) {
    // The immediate is the operand itself: one word, nothing else.
    static constexpr u32 ccr_kinds[8] = {M68K_ORI_CCR, M68K_ANDI_CCR, 0, 0, 0, M68K_EORI_CCR, 0, 0};
    static constexpr u32 sr_kinds[8] = {M68K_ORI_SR, M68K_ANDI_SR, 0, 0, 0, M68K_EORI_SR, 0, 0};
    const u16 w = take_word(dec, pos, in);
    if (sz == M68K_SZ_B) {
      in->kind = ccr_kinds[sub];
      in->size = M68K_SZ_B;
      in->imm = w & 0xFF;
    } else {
      in->kind = sr_kinds[sub];
      in->size = M68K_SZ_W;
      in->imm = w;
    }
    return;
  }
  // sub 4 was taken by the static bit operations and sub 7 is invalid. The immediate comes before
  // the EA's extension words in the stream, so it is taken first. A byte immediate still occupies
  // a full word, and only its low byte is kept.
  static constexpr u32 imm_kinds[8] = {M68K_ORI,     M68K_ANDI, M68K_SUBI, M68K_ADDI,
                                       M68K_INVALID, M68K_EORI, M68K_CMPI, M68K_INVALID};
  in->kind = imm_kinds[sub];
  in->size = sz;
  if (sz == M68K_SZ_L) {
    in->imm = take_long(dec, pos, in);
  } else {
    const u16 w = take_word(dec, pos, in);
    in->imm = sz == M68K_SZ_B ? (w & 0xFFu) : w;
  }
  m68k_decode_ea_ext(dec, pos, in, mode, r, sz);
}

void decode_move(const m68k_decoder* dec, u32* pos, m68k_insn* in, u16 op) {
  const u32 line = op >> 12;
  in->size = line == 1 ? M68K_SZ_B : line == 2 ? M68K_SZ_L : M68K_SZ_W;
  const u32 dmode = (op >> 6) & 7, dreg = (op >> 9) & 7;
  in->dst_ea = dmode * 8 + dreg;
  if (dmode == 1) {
    in->kind = M68K_MOVEA;
    in->reg = static_cast<i32>(dreg);
  } else {
    in->kind = M68K_MOVE;
  }
  m68k_decode_ea_ext(dec, pos, in, (op >> 3) & 7, op & 7, in->size);
  m68k_decode_ea_ext(dec, pos, in, dmode, dreg, in->size);
}

// Exact opcodes are tested before masked patterns, and the pattern order matters where ranges
// overlap. 0x4AFC lies inside the TST/TAS range. EXT and MOVEM are told apart by mode 0. SWAP
// (0x4840-0x4847) is tested before PEA's hi10 0x4840.
void decode_line4(const m68k_decoder* dec, u32* pos, m68k_insn* in, u16 op) {
  const u32 mode = (op >> 3) & 7, r = op & 7;
  auto ea_words = [&](i32 size) { m68k_decode_ea_ext(dec, pos, in, mode, r, size); };
  if (op == 0x4AFC) {
    in->kind = M68K_ILLEGAL;
    return;
  }
  switch (op) {
    case 0x4E70: in->kind = M68K_RESET; return;
    case 0x4E71: in->kind = M68K_NOP; return;
    case 0x4E72:
      in->kind = M68K_STOP;
      in->imm = take_word(dec, pos, in);
      return;
    case 0x4E73: in->kind = M68K_RTE; return;
    case 0x4E75: in->kind = M68K_RTS; return;
    case 0x4E76: in->kind = M68K_TRAPV; return;
    case 0x4E77: in->kind = M68K_RTR; return;
    case 0x4E7A:
    case 0x4E7B:
      in->kind = M68K_MOVEC;
      in->size = M68K_SZ_L;
      take_word(dec, pos, in);
      return;
    default: break;
  }
  const u32 hi10 = op & 0xFFC0;
  // Absolute short, absolute long and d16(PC) targets are resolved here. For d16(PC) the base is
  // at, the address of the extension word. Example: JSR d16(PC) at 0x1000 with word 0x0010 gives
  // at = 0x1002 and target 0x1012. Other modes only consume their words: size L applies to mode 7
  // registers 4 and up, and SZ_NONE to the rest.
  if (hi10 == 0x4EC0 || hi10 == 0x4E80) {
    in->kind = hi10 == 0x4EC0 ? M68K_JMP : M68K_JSR;
    in->size = M68K_SZ_NONE;
    const u32 at = *pos;
    if (mode == 7 && r == 0) {
      in->target = sign16(take_word(dec, pos, in));
      in->has_target = 1;
    } else if (mode == 7 && r == 1) {
      in->target = static_cast<i32>(take_long(dec, pos, in));
      in->has_target = 1;
    } else if (mode == 7 && r == 2) {
      in->target = static_cast<i32>(at + static_cast<u32>(sign16(take_word(dec, pos, in))));
      in->has_target = 1;
    } else {
      ea_words(mode == 7 && r >= 4 ? M68K_SZ_L : M68K_SZ_NONE);
    }
    return;
  }
  if ((op & 0xF1C0) == 0x41C0) {
    in->kind = M68K_LEA;
    in->size = M68K_SZ_L;
    in->reg = (op >> 9) & 7;
    ea_words(M68K_SZ_L);
    return;
  }
  if ((op & 0xF1C0) == 0x4180) {
    in->kind = M68K_CHK;
    in->size = M68K_SZ_W;
    in->reg = (op >> 9) & 7;
    ea_words(M68K_SZ_W);
    return;
  }
  if ((op & 0xFFF0) == 0x4E40) {
    in->kind = M68K_TRAP;
    in->imm = op & 0xF;
    return;
  }
  if ((op & 0xFFF8) == 0x4E50) {
    in->kind = M68K_LINK;
    in->size = M68K_SZ_W;
    in->reg = r;
    in->imm = take_word(dec, pos, in);
    return;
  }
  if ((op & 0xFFF8) == 0x4E58) {
    in->kind = M68K_UNLK;
    in->reg = r;
    return;
  }
  if ((op & 0xFFF0) == 0x4E60) {
    in->kind = M68K_MOVE_USP;
    in->size = M68K_SZ_L;
    in->reg = r;
    return;
  }
  if (hi10 == 0x44C0 || hi10 == 0x46C0 || hi10 == 0x40C0 || hi10 == 0x42C0) {
    // 0x40C0 is MOVE from SR, 0x42C0 from CCR, 0x44C0 to CCR and 0x46C0 to SR; from_form marks the
    // two "from" forms.
    in->kind = (hi10 == 0x46C0 || hi10 == 0x40C0) ? M68K_MOVE_SR : M68K_MOVE_CCR;
    in->from_form = (hi10 == 0x40C0 || hi10 == 0x42C0) ? 1 : 0;
    in->size = M68K_SZ_W;
    ea_words(M68K_SZ_W);
    return;
  }
  // Bit 6 selects long. With mode 0 the opcode is taken as EXT; otherwise it is MOVEM, whose
  // register mask word comes before the EA's extension words.
  if ((op >= 0x4880 && op <= 0x48FF) || (op >= 0x4C80 && op <= 0x4CFF)) {
    in->size = (op & 0x40) ? M68K_SZ_L : M68K_SZ_W;
    if (mode == 0) {
      in->kind = M68K_EXT;
      in->reg = r;
      return;
    }
    in->kind = M68K_MOVEM;
    take_word(dec, pos, in);  // register mask
    ea_words(in->size);
    return;
  }
  if (hi10 == 0x4AC0) {
    in->kind = M68K_TAS;
    in->size = M68K_SZ_B;
    ea_words(M68K_SZ_B);
    return;
  }
  if ((op & 0xFF00) == 0x4A00) {  // size 3 is TAS, taken above
    in->kind = M68K_TST;
    in->size = size_bits(op);
    ea_words(in->size);
    return;
  }
  if (hi10 == 0x4800) {
    in->kind = M68K_NBCD;
    in->size = M68K_SZ_B;
    ea_words(M68K_SZ_B);
    return;
  }
  if ((op & 0xFFF8) == 0x4840) {
    in->kind = M68K_SWAP;
    in->size = M68K_SZ_W;
    in->reg = r;
    return;
  }
  if (hi10 == 0x4840) {
    in->kind = M68K_PEA;
    in->size = M68K_SZ_L;
    ea_words(M68K_SZ_L);
    return;
  }
  // NEGX, CLR, NEG, NOT. Bit 11 must be clear: $4C00-$4C7F and $4E00-$4E3F
  // are not these operations.
  const i32 sz = size_bits(op);
  // After the earlier patterns, only these four high bytes name an operation. Size 3 or any other
  // high byte is invalid, with SZ_NONE, yet the EA's extension words are still consumed.
  switch (op & 0xFF00) {
    case 0x4000: in->kind = M68K_NEGX; break;
    case 0x4200: in->kind = M68K_CLR; break;
    case 0x4400: in->kind = M68K_NEG; break;
    case 0x4600: in->kind = M68K_NOT; break;
    default: in->kind = M68K_INVALID; break;
  }
  if (sz == 3 || in->kind == M68K_INVALID) {
    in->kind = M68K_INVALID;
    in->size = M68K_SZ_NONE;
  } else {
    in->size = sz;
  }
  ea_words(in->size);
}

void decode_line5(const m68k_decoder* dec, u32* pos, m68k_insn* in, u16 op) {
  const u32 mode = (op >> 3) & 7, r = op & 7;
  const i32 sz = size_bits(op);
  // Size 3 is DBcc when the mode is 1, otherwise Scc. The DBcc base is the extension word's
  // address, pc + 2. Example: a displacement of 0xFFFE at 0x2000 targets 0x2000.
  if (sz == 3) {
    if ((op & 0x00F8) == 0x00C8) {
      in->kind = M68K_DBCC;
      in->reg = r;
      in->size = M68K_SZ_W;
      const u32 at = *pos;
      in->target = static_cast<i32>(at + static_cast<u32>(sign16(take_word(dec, pos, in))));
      in->has_target = 1;
      return;
    }
    in->kind = M68K_SCC;
    in->size = M68K_SZ_B;
    m68k_decode_ea_ext(dec, pos, in, mode, r, M68K_SZ_B);
    return;
  }
  in->kind = (op & 0x0100) ? M68K_SUBQ : M68K_ADDQ;
  const u32 q = (op >> 9) & 7;
  // A count field of 0 means 8. An address-register destination (mode 1) is recorded as long.
  in->imm = q ? q : 8;
  in->size = mode == 1 ? M68K_SZ_L : sz;
  m68k_decode_ea_ext(dec, pos, in, mode, r, in->size);
}

void decode_line6(const m68k_decoder* dec, u32* pos, m68k_insn* in, u16 op) {
  const u32 cond = (op >> 8) & 0xF;
  // Bits 11-8: 0 is BRA, 1 is BSR, anything else a conditional branch.
  in->kind = cond == 0 ? M68K_BRA : cond == 1 ? M68K_BSR : M68K_BCC;
  in->size = M68K_SZ_NONE;
  const u32 d = op & 0xFF;
  i32 disp;
  if (d == 0) {
    disp = sign16(take_word(dec, pos, in));
  } else {
    // A byte of $FF is the 68020's long form; on the 68000 it is -1.
    disp = sign8(d);
  }
  // Both forms use pc + 2 as the base. Examples: BRA.S at 0x100 with byte 0x10 targets 0x112; a
  // word displacement of 0xFFF0 at 0x100 targets 0xF2.
  in->target = static_cast<i32>(static_cast<u32>(in->pc) + 2u + static_cast<u32>(disp));
  in->has_target = 1;
}

void decode_addsub(const m68k_decoder* dec, u32* pos, m68k_insn* in, u16 op, bool add) {
  const u32 mode = (op >> 3) & 7, r = op & 7;
  const i32 sz = size_bits(op);
  in->reg = (op >> 9) & 7;
  // Size 3 is ADDA/SUBA, with bit 8 selecting long. Bit 8 set with mode 0 or 1 is ADDX/SUBX: ea
  // holds the source register, memory_form is 1 for the predecrement form, and there are no
  // extension words. Otherwise ADD/SUB keeps its direction bit in the opcode.
  if (sz == 3) {
    in->kind = add ? M68K_ADDA : M68K_SUBA;
    in->size = (op & 0x0100) ? M68K_SZ_L : M68K_SZ_W;
  } else if ((op & 0x0100) && mode <= 1) {
    in->kind = add ? M68K_ADDX : M68K_SUBX;
    in->size = sz;
    in->ea = static_cast<i32>(r);
    in->memory_form = (op >> 3) & 1;
    return;
  } else {
    in->kind = add ? M68K_ADD : M68K_SUB;
    in->size = sz;
  }
  m68k_decode_ea_ext(dec, pos, in, mode, r, in->size);
}

void decode_lineB(const m68k_decoder* dec, u32* pos, m68k_insn* in, u16 op) {
  const u32 mode = (op >> 3) & 7, r = op & 7;
  const i32 sz = size_bits(op);
  in->reg = (op >> 9) & 7;
  // Size 3 is CMPA, bit 8 clear is CMP, and bit 8 with mode 1 is CMPM (postincrement registers, no
  // extension words); anything else is EOR.
  if (sz == 3) {
    in->kind = M68K_CMPA;
    in->size = (op & 0x0100) ? M68K_SZ_L : M68K_SZ_W;
  } else if (!(op & 0x0100)) {
    in->kind = M68K_CMP;
    in->size = sz;
  } else if (mode == 1) {
    in->kind = M68K_CMPM;
    in->size = sz;
    in->ea = static_cast<i32>(r);
    return;
  } else {
    in->kind = M68K_EOR;
    in->size = sz;
  }
  m68k_decode_ea_ext(dec, pos, in, mode, r, in->size);
}

void decode_line8C(const m68k_decoder* dec, u32* pos, m68k_insn* in, u16 op) {
  const u32 mode = (op >> 3) & 7, r = op & 7;
  const bool is_c = (op >> 12) == 0xC;
  in->reg = (op >> 9) & 7;
  if ((op & 0xF0C0) == 0x80C0 || (op & 0xF0C0) == 0xC0C0) {
    if (is_c) {
      in->kind = (op & 0x0100) ? M68K_MULS : M68K_MULU;
    } else {
      in->kind = (op & 0x0100) ? M68K_DIVS : M68K_DIVU;
    }
    in->size = M68K_SZ_W;
    m68k_decode_ea_ext(dec, pos, in, mode, r, M68K_SZ_W);
    return;
  }
  // Bit 8 set with bits 7-4 clear is ABCD/SBCD. ea holds the source register and memory_form
  // selects -(Ay),-(Ax).
  if ((op & 0x01F0) == 0x0100) {
    in->kind = is_c ? M68K_ABCD : M68K_SBCD;
    in->size = M68K_SZ_B;
    in->ea = static_cast<i32>(r);
    in->memory_form = (op >> 3) & 1;
    return;
  }
  if (is_c) {
    const u32 f = op & 0x01F8;
    // The three EXG forms pair data/data, address/address and data/address registers. Both
    // registers stay in the opcode, and no EA words follow.
    if (f == 0x0140 || f == 0x0148 || f == 0x0188) {
      in->kind = M68K_EXG;
      in->size = M68K_SZ_L;
      return;
    }
  }
  in->kind = is_c ? M68K_AND : M68K_OR;
  in->size = size_bits(op);
  m68k_decode_ea_ext(dec, pos, in, mode, r, in->size);
}

void decode_lineE(const m68k_decoder* dec, u32* pos, m68k_insn* in, u16 op) {
  static constexpr u32 right_kinds[4] = {M68K_ASR, M68K_LSR, M68K_ROXR, M68K_ROR};
  static constexpr u32 left_kinds[4] = {M68K_ASL, M68K_LSL, M68K_ROXL, M68K_ROL};
  const bool left = (op & 0x0100) != 0;
  const i32 sz = size_bits(op);
  // Size 3 is a memory shift by one of a word, typed by bits 10-9. The register forms take the
  // type from bits 4-3. When bit 5 is set the count register goes in ea; otherwise imm holds the
  // count, with 0 meaning 8, and ea = -1. Example: 0xE348 is LSL.W #1,D0.
  if (sz == 3) {
    const u32 type = (op >> 9) & 3;
    in->kind = left ? left_kinds[type] : right_kinds[type];
    in->size = M68K_SZ_W;
    in->memory_shift = 1;
    m68k_decode_ea_ext(dec, pos, in, (op >> 3) & 7, op & 7, M68K_SZ_W);
    return;
  }
  const u32 type = (op >> 3) & 3;
  in->kind = left ? left_kinds[type] : right_kinds[type];
  in->size = sz;
  in->reg = op & 7;
  const u32 c = (op >> 9) & 7;
  if (op & 0x20) {
    in->ea = static_cast<i32>(c);
    in->imm = 0;
  } else {
    in->imm = c ? c : 8;
    in->ea = -1;
  }
}

}  // namespace

// Only counts and appends extension words; their meaning is left to the record's users. Modes 5
// and 6, and mode 7 registers 0, 2 and 3, take one word. Absolute long takes two. An immediate
// takes two for long and one otherwise. Modes 0-4 and mode 7 registers 5-7 take none.
void m68k_decode_ea_ext(const m68k_decoder* dec, u32* pos, m68k_insn* insn, u32 mode, u32 reg, i32 size) {
  switch (mode & 7) {
    case 5:
    case 6: take_word(dec, pos, insn); break;
    case 7:
      switch (reg & 7) {
        case 0:
        case 2:
        case 3: take_word(dec, pos, insn); break;
        case 1: take_long(dec, pos, insn); break;
        case 4:
          if (size == M68K_SZ_L) {
            take_long(dec, pos, insn);
          } else {
            take_word(dec, pos, insn);
          }
          break;
        default: break;
      }
      break;
    default: break;
  }
}

bool m68k_decode(const m68k_decoder* dec, u32 pc, m68k_insn* out) {
  if (!out) return false;
  std::memset(out, 0, sizeof(*out));
  out->pc = static_cast<i32>(pc);
  out->reg = -1;
  out->size = M68K_SZ_NONE;
  const u16 op = m68k_decode_fetch16(dec, pc);
  out->words[0] = op;
  out->word_count = 1;
  out->ea = op & 0x3F;
  u32 pos = pc + 2;
  switch (op >> 12) {
    case 0x0: decode_line0(dec, &pos, out, op); break;
    case 0x1:
    case 0x2:
    case 0x3: decode_move(dec, &pos, out, op); break;
    case 0x4: decode_line4(dec, &pos, out, op); break;
    case 0x5: decode_line5(dec, &pos, out, op); break;
    case 0x6: decode_line6(dec, &pos, out, op); break;
    case 0x7:
      out->kind = (op & 0x0100) ? M68K_INVALID : M68K_MOVEQ;
      out->reg = (op >> 9) & 7;
      out->imm = static_cast<u32>(sign8(op & 0xFF));
      out->size = M68K_SZ_L;
      break;
    case 0x8:
    case 0xC: decode_line8C(dec, &pos, out, op); break;
    case 0x9: decode_addsub(dec, &pos, out, op, false); break;
    case 0xD: decode_addsub(dec, &pos, out, op, true); break;
    case 0xB: decode_lineB(dec, &pos, out, op); break;
    case 0xE: decode_lineE(dec, &pos, out, op); break;
    default:  // line A, line F
      out->kind = M68K_ILLEGAL;
      break;
  }
  out->length = static_cast<i32>(pos - pc);
  return true;
}
