/*
 * Tests the 68000 instruction decoder against small flat byte images. Each table case writes
 * big-endian words at 0x1000, decodes them there, and checks the kind, operand size, byte length,
 * register, PC and first word. Further cases cover branch and jump targets, the operand fields
 * (immediates, effective addresses, memory and from forms), and the fetch helpers on a flat image,
 * on a byte callback and on neither. The last case decodes every 16-bit opcode and keeps each
 * result within the length and kind limits.
 */
#include "core/m68k_decode.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace {

// A flat code image holding the given words at address 0x1000.
struct image {
  // 0x2000 zero bytes, so any extension word the decoder reads past the given words is 0 and every
  // fetch stays inside the image.
  std::vector<u8> bytes = std::vector<u8>(0x2000, 0);
  m68k_decoder dec{};
  image(std::initializer_list<u16> words) {
    u32 a = 0x1000;
    for (u16 w : words) {
      // Big-endian, high byte first: 0x4E75 becomes bytes[0x1000] = 0x4E and bytes[0x1001] = 0x75.
      bytes[a] = static_cast<u8>(w >> 8);
      bytes[a + 1] = static_cast<u8>(w);
      a += 2;
    }
    // dec points into this object's own vector. It stays valid only while the image lives and its
    // vector is not resized.
    dec.data = bytes.data();
    dec.size = static_cast<u32>(bytes.size());
  }
  m68k_insn decode() {
    m68k_insn in;
    // A failed decode is recorded as a test failure, but `in` is still returned, so the caller's
    // later checks also run and report.
    EXPECT_TRUE(m68k_decode(&dec, 0x1000, &in));
    return in;
  }
};

// One expected decode. reg is -1 where the decoder is expected to report no register; length is in
// bytes.
struct decode_case {
  const char* what;
  std::initializer_list<u16> words;
  u32 kind;
  i32 size;
  i32 length;
  i32 reg;
};

TEST(M68kDecode, KindsSizesLengthsAndRegisters) {
  // Some rows pin down choices that are easy to get wrong. ADDQ.W to An decodes as long; line A
  // and line F decode as ILLEGAL; $4C00, $4E00 and MOVEQ with bit 8 set decode as INVALID with
  // length 2; $00C0 is INVALID yet still takes its extension word (length 4).
  const decode_case cases[] = {
      {"RTS", {0x4E75}, M68K_RTS, M68K_SZ_NONE, 2, -1},
      {"ILLEGAL", {0x4AFC}, M68K_ILLEGAL, M68K_SZ_NONE, 2, -1},
      {"line A", {0xA000}, M68K_ILLEGAL, M68K_SZ_NONE, 2, -1},
      {"line F", {0xF000}, M68K_ILLEGAL, M68K_SZ_NONE, 2, -1},
      {"ADDQ.L #8,A0", {0x5088}, M68K_ADDQ, M68K_SZ_L, 2, -1},
      {"ADDQ.W #8,A0 acts on all of A0", {0x5048}, M68K_ADDQ, M68K_SZ_L, 2, -1},
      {"BTST #n,abs.L", {0x0839, 0x0003, 0x00FF, 0x0000}, M68K_BTST, M68K_SZ_NONE, 8, -1},
      {"BTST D1,(A0)", {0x0310}, M68K_BTST, M68K_SZ_NONE, 2, 1},
      {"MOVE USP,A0 has no EA words", {0x4E68}, M68K_MOVE_USP, M68K_SZ_L, 2, 0},
      {"MOVEQ #$28,D0", {0x7028}, M68K_MOVEQ, M68K_SZ_L, 2, 0},
      {"LSL.L D2,D0 (register shift)", {0xE5A8}, M68K_LSL, M68K_SZ_L, 2, 0},
      {"MOVE.L #imm,abs.L", {0x23FC, 0x1234, 0x5678, 0x00FF, 0x0000}, M68K_MOVE, M68K_SZ_L, 10, -1},
      {"MOVE.W D0,A0 is MOVEA", {0x3040}, M68K_MOVEA, M68K_SZ_W, 2, 0},
      {"ORI #1,CCR", {0x003C, 0x0001}, M68K_ORI_CCR, M68K_SZ_B, 4, -1},
      {"ANDI #$2700,SR", {0x027C, 0x2700}, M68K_ANDI_SR, M68K_SZ_W, 4, -1},
      {"ADDI.L #imm,d16(A1)", {0x06A9, 0, 1, 0x10}, M68K_ADDI, M68K_SZ_L, 8, -1},
      {"STOP #$2000", {0x4E72, 0x2000}, M68K_STOP, M68K_SZ_NONE, 4, -1},
      {"NOP", {0x4E71}, M68K_NOP, M68K_SZ_NONE, 2, -1},
      {"RTE", {0x4E73}, M68K_RTE, M68K_SZ_NONE, 2, -1},
      {"RTR", {0x4E77}, M68K_RTR, M68K_SZ_NONE, 2, -1},
      {"MOVEC", {0x4E7A, 0x0801}, M68K_MOVEC, M68K_SZ_L, 4, -1},
      {"MOVEM.L D0-D7,-(A7)", {0x48E7, 0xFF00}, M68K_MOVEM, M68K_SZ_L, 4, -1},
      {"MOVEM.W abs.L,D0", {0x4CB9, 0x0001, 0x00FF, 0x0000}, M68K_MOVEM, M68K_SZ_W, 8, -1},
      {"EXT.W D3", {0x4883}, M68K_EXT, M68K_SZ_W, 2, 3},
      {"EXT.L D3", {0x48C3}, M68K_EXT, M68K_SZ_L, 2, 3},
      {"SWAP D5", {0x4845}, M68K_SWAP, M68K_SZ_W, 2, 5},
      {"PEA d16(A0)", {0x4868, 0x0004}, M68K_PEA, M68K_SZ_L, 4, -1},
      {"LEA d16(PC),A2", {0x45FA, 0x0010}, M68K_LEA, M68K_SZ_L, 4, 2},
      {"LINK A6,#-8", {0x4E56, 0xFFF8}, M68K_LINK, M68K_SZ_W, 4, 6},
      {"UNLK A6", {0x4E5E}, M68K_UNLK, M68K_SZ_NONE, 2, 6},
      {"TRAP #3", {0x4E43}, M68K_TRAP, M68K_SZ_NONE, 2, -1},
      {"TAS (A0)", {0x4AD0}, M68K_TAS, M68K_SZ_B, 2, -1},
      {"TST.L abs.W", {0x4AB8, 0x1234}, M68K_TST, M68K_SZ_L, 4, -1},
      {"CLR.W D0", {0x4240}, M68K_CLR, M68K_SZ_W, 2, -1},
      {"NEGX.B (A0)+", {0x4018}, M68K_NEGX, M68K_SZ_B, 2, -1},
      {"NOT.L D1", {0x4681}, M68K_NOT, M68K_SZ_L, 2, -1},
      {"$4C00 is not NEG", {0x4C00, 0x0000}, M68K_INVALID, M68K_SZ_NONE, 2, -1},
      {"$4C7F is not NEG", {0x4C7F, 0x0000}, M68K_INVALID, M68K_SZ_NONE, 2, -1},
      {"$4E00 is not NOT", {0x4E00}, M68K_INVALID, M68K_SZ_NONE, 2, -1},
      {"$4E3F is not NOT", {0x4E3F}, M68K_INVALID, M68K_SZ_NONE, 2, -1},
      {"MOVE to SR", {0x46FC, 0x2700}, M68K_MOVE_SR, M68K_SZ_W, 4, -1},
      {"MOVE from SR", {0x40C0}, M68K_MOVE_SR, M68K_SZ_W, 2, -1},
      {"MOVE to CCR", {0x44C0}, M68K_MOVE_CCR, M68K_SZ_W, 2, -1},
      {"NBCD D0", {0x4800}, M68K_NBCD, M68K_SZ_B, 2, -1},
      {"CHK.W (A0),D1", {0x4390}, M68K_CHK, M68K_SZ_W, 2, 1},
      {"Scc (abs.L)", {0x57F9, 0x00FF, 0x0000}, M68K_SCC, M68K_SZ_B, 6, -1},
      {"DBF D2", {0x51CA, 0xFFFE}, M68K_DBCC, M68K_SZ_W, 4, 2},
      {"SUBQ.B #1,D0", {0x5300}, M68K_SUBQ, M68K_SZ_B, 2, -1},
      {"MOVEQ with bit 8 set", {0x7100}, M68K_INVALID, M68K_SZ_L, 2, 0},
      {"DIVU.W #imm,D1", {0x82FC, 0x0003}, M68K_DIVU, M68K_SZ_W, 4, 1},
      {"DIVS.W D0,D1", {0x83C0}, M68K_DIVS, M68K_SZ_W, 2, 1},
      {"SBCD -(A1),-(A2)", {0x8509}, M68K_SBCD, M68K_SZ_B, 2, 2},
      {"OR.W D0,(A1)", {0x8151}, M68K_OR, M68K_SZ_W, 2, 0},
      {"SUBA.L D0,A1", {0x93C0}, M68K_SUBA, M68K_SZ_L, 2, 1},
      {"ADDA.W #imm,A1", {0xD2FC, 0x0010}, M68K_ADDA, M68K_SZ_W, 4, 1},
      {"ADDX.L D1,D2", {0xD581}, M68K_ADDX, M68K_SZ_L, 2, 2},
      {"SUB.L (A0),D3", {0x9690}, M68K_SUB, M68K_SZ_L, 2, 3},
      {"CMP.W D0,D1", {0xB240}, M68K_CMP, M68K_SZ_W, 2, 1},
      {"CMPA.L #imm,A1", {0xB3FC, 0x0001, 0x0000}, M68K_CMPA, M68K_SZ_L, 6, 1},
      {"CMPM.B (A0)+,(A1)+", {0xB308}, M68K_CMPM, M68K_SZ_B, 2, 1},
      {"EOR.W D1,D0", {0xB340}, M68K_EOR, M68K_SZ_W, 2, 1},
      {"MULU D0,D1", {0xC2C0}, M68K_MULU, M68K_SZ_W, 2, 1},
      {"MULS D0,D1", {0xC3C0}, M68K_MULS, M68K_SZ_W, 2, 1},
      {"ABCD D0,D1", {0xC300}, M68K_ABCD, M68K_SZ_B, 2, 1},
      {"EXG D1,A2", {0xC38A}, M68K_EXG, M68K_SZ_L, 2, 1},
      {"AND.B d8(A0,D1),D2", {0xC430, 0x1004}, M68K_AND, M68K_SZ_B, 4, 2},
      {"LSR.W (A0) memory shift", {0xE2D0}, M68K_LSR, M68K_SZ_W, 2, -1},
      {"ROXL.B #1,D7", {0xE317}, M68K_ROXL, M68K_SZ_B, 2, 7},
      {"$00C0 (size 3 in line 0)", {0x00C0, 0x1234}, M68K_INVALID, M68K_SZ_W, 4, -1},
      {"MOVEP.L d16(A1),D0", {0x0149, 0x0010}, M68K_MOVEP, M68K_SZ_L, 4, 0},
  };
  for (const decode_case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh image for each case, so no case sees the words of another.
    image img(c.words);
    const m68k_insn in = img.decode();
    EXPECT_EQ(in.kind, c.kind);
    EXPECT_EQ(in.size, c.size);
    EXPECT_EQ(in.length, c.length);
    // word_count counts 16-bit words and length counts bytes; the two must agree.
    EXPECT_EQ(in.word_count * 2, in.length);
    EXPECT_EQ(in.reg, c.reg);
    EXPECT_EQ(in.pc, 0x1000);
    // words[0] holds the opcode word itself.
    EXPECT_EQ(in.words[0], *c.words.begin());
  }
}

TEST(M68kDecode, BranchAndJumpTargets) {
  {
    image img({0x6000, 0x0010});
    m68k_insn in = img.decode();
    EXPECT_EQ(in.kind, M68K_BRA);
    // A 16-bit displacement is relative to the word after the opcode: 0x1002 + 0x10 = 0x1012. The
    // displacement word makes the length 4.
    EXPECT_EQ(in.target, 0x1012);
    EXPECT_EQ(in.has_target, 1);
    EXPECT_EQ(in.length, 4);
  }
  {
    image img({0x60FE});
    m68k_insn in = img.decode();
    // 0xFE is the 8-bit displacement -2: 0x1002 - 2 = 0x1000.
    EXPECT_EQ(in.target, 0x1000);  // a branch to itself
    EXPECT_EQ(in.length, 2);
  }
  {
    // $FF is the displacement -1 on the 68000, not a 32-bit displacement.
    image img({0x61FF, 0x1111, 0x2222});
    m68k_insn in = img.decode();
    EXPECT_EQ(in.kind, M68K_BSR);
    EXPECT_EQ(in.target, 0x1001);
    // Length stays 2 because no extension word is taken; the 0x1111 and 0x2222 words are not part
    // of the instruction.
    EXPECT_EQ(in.length, 2);
  }
  {
    image img({0x6700, 0xFF00});
    m68k_insn in = img.decode();
    EXPECT_EQ(in.kind, M68K_BCC);
    // 0xFF00 is -256: 0x1002 - 0x100 = 0xF02.
    EXPECT_EQ(in.target, 0x1002 - 0x100);
  }
  {
    image img({0x4EB9, 0x0001, 0x2345});
    m68k_insn in = img.decode();
    EXPECT_EQ(in.kind, M68K_JSR);
    EXPECT_EQ(in.target, 0x12345);
    EXPECT_EQ(in.has_target, 1);
    // The absolute long target is assembled from the two extension words 0x0001 and 0x2345. The
    // length is 6 bytes.
    EXPECT_EQ(in.length, 6);
  }
  {
    image img({0x4E90});
    m68k_insn in = img.decode();
    EXPECT_EQ(in.kind, M68K_JSR);
    // JSR (A0) depends on a register, so no target can be known at decode time.
    EXPECT_EQ(in.has_target, 0);
    EXPECT_EQ(in.length, 2);
  }
  {
    image img({0x4EF8, 0x8000});  // JMP abs.W sign-extends
    m68k_insn in = img.decode();
    EXPECT_EQ(in.kind, M68K_JMP);
    // The cast is needed because target is signed: 0x8000 extends to 0xFFFF8000.
    EXPECT_EQ(static_cast<u32>(in.target), 0xFFFF8000u);
  }
  {
    image img({0x4EBA, 0x0100});  // JSR d16(PC): relative to the displacement word
    m68k_insn in = img.decode();
    EXPECT_EQ(in.target, 0x1102);
  }
  {
    image img({0x51C8, 0xFFFC});  // DBF D0 back to pc - 2
    m68k_insn in = img.decode();
    // 0xFFFC is -4 from 0x1002, giving 0xFFE. The counter register, D0, comes back in reg.
    EXPECT_EQ(in.target, 0x1002 - 4);
    EXPECT_EQ(in.reg, 0);
  }
}

TEST(M68kDecode, OperandFields) {
  {
    image img({0x0839, 0x0107, 0x00FF, 0x1234});
    m68k_insn in = img.decode();
    // The bit-number word is 0x0107; only its low byte, 7, becomes imm. words[] still keeps the
    // raw extension words.
    EXPECT_EQ(in.imm, 0x07u);  // low byte of the bit-number word
    EXPECT_EQ(in.words[1], 0x0107);
    EXPECT_EQ(in.words[3], 0x1234);
  }
  {
    image img({0x2B7C, 0xDEAD, 0xBEEF, 0x0010});  // MOVE.L #imm,d16(A5)
    m68k_insn in = img.decode();
    // ea 0x3C is mode 7, register 4 (immediate). dst_ea is mode 5, register 5, which is 45. The
    // length is 8: the opcode, two immediate words and one displacement word.
    EXPECT_EQ(in.ea, 0x3C);
    EXPECT_EQ(in.dst_ea, 5u * 8 + 5);
    EXPECT_EQ(in.length, 8);
  }
  {
    image img({0x70FF});
    EXPECT_EQ(img.decode().imm, 0xFFFFFFFFu);  // MOVEQ sign-extends
  }
  {
    image img({0xE4A9});  // LSR.L D2,D1: count register in ea
    m68k_insn in = img.decode();
    EXPECT_EQ(in.kind, M68K_LSR);
    // The register form puts the count register (D2) in ea and the shifted register (D1) in reg.
    EXPECT_EQ(in.ea, 2);
    EXPECT_EQ(in.reg, 1);
  }
  {
    image img({0xE189});  // LSL.L #8,D1: immediate count 0 encodes 8
    m68k_insn in = img.decode();
    EXPECT_EQ(in.imm, 8u);
    // ea is -1 because the count is an immediate, not a register.
    EXPECT_EQ(in.ea, -1);
  }
  {
    image img({0xD30A});  // ADDX.B -(A2),-(A1)
    m68k_insn in = img.decode();
    EXPECT_EQ(in.memory_form, 1);
    // In the memory form, the low three bits of ea hold the source register A2, and reg holds the
    // destination register A1.
    EXPECT_EQ(in.ea & 7, 2);
    EXPECT_EQ(in.reg, 1);
  }
  {
    image img({0x40C0});
    // 0x40C0 reads SR (from_form 1); 0x46C0 writes it (from_form 0).
    EXPECT_EQ(img.decode().from_form, 1);
    image img2({0x46C0});
    EXPECT_EQ(img2.decode().from_form, 0);
  }
  {
    image img({0xE7D0});  // ROL.W (A0)
    m68k_insn in = img.decode();
    EXPECT_EQ(in.kind, M68K_ROL);
    EXPECT_EQ(in.memory_shift, 1);
  }
}

TEST(M68kDecode, FetchFromFlatImageAndCallback) {
  image img({0x1234, 0x5678});
  EXPECT_EQ(m68k_decode_fetch16(&img.dec, 0x1000), 0x1234);
  EXPECT_EQ(m68k_decode_fetch32(&img.dec, 0x1000), 0x12345678u);
  // Past the end of a flat image the words read as $FFFF.
  EXPECT_EQ(m68k_decode_fetch16(&img.dec, 0x1FFF), 0xFFFF);
  EXPECT_EQ(m68k_decode_fetch16(&img.dec, 0x1FFE), 0x0000);
  // A long starting at 0x1FFD also crosses the end and reads as all ones.
  EXPECT_EQ(m68k_decode_fetch32(&img.dec, 0x1FFD), 0xFFFFFFFFu);
  // At the top of the address space, the second byte's address wraps to 0; the word still reads as
  // $FFFF.
  EXPECT_EQ(m68k_decode_fetch16(&img.dec, 0xFFFFFFFF), 0xFFFF);

  m68k_decoder cb{};
  // The callback returns each byte address plus the bias: 0x20 + 0x10 = 0x30 and 0x21 + 0x10 =
  // 0x31, so the word is 0x3031 and the long is 0x30313233.
  cb.fetch = [](u32 a, void* user) -> u8 { return static_cast<u8>(a + *static_cast<u8*>(user)); };
  u8 bias = 0x10;
  cb.user = &bias;
  EXPECT_EQ(m68k_decode_fetch16(&cb, 0x20), 0x3031);
  EXPECT_EQ(m68k_decode_fetch32(&cb, 0x20), 0x30313233u);

  m68k_decoder none{};  // no data, no callback
  EXPECT_EQ(m68k_decode_fetch16(&none, 0), 0xFFFF);
  // A null output record makes the decode fail.
  EXPECT_FALSE(m68k_decode(&img.dec, 0x1000, nullptr));
}

TEST(M68kDecode, EveryOpcodeDecodesWithinLimits) {
  std::vector<u8> bytes(16, 0);
  // A 16-byte flat image with no callback and no user pointer. Only the first two bytes change per
  // opcode, so every extension word reads 0.
  m68k_decoder dec{bytes.data(), static_cast<u32>(bytes.size()), nullptr, nullptr};
  for (u32 op = 0; op < 0x10000; op++) {
    bytes[0] = static_cast<u8>(op >> 8);
    bytes[1] = static_cast<u8>(op);
    m68k_insn in;
    ASSERT_TRUE(m68k_decode(&dec, 0, &in));
    ASSERT_GE(in.length, 2) << std::hex << op;
    // Ten bytes is the opcode word plus at most four extension words.
    ASSERT_LE(in.length, 10) << std::hex << op;
    ASSERT_EQ(in.length, in.word_count * 2) << std::hex << op;
    // The kind must be below M68K_KIND_COUNT, so no opcode yields an out-of-range kind.
    ASSERT_LT(in.kind, static_cast<u32>(M68K_KIND_COUNT)) << std::hex << op;
  }
}

}  // namespace
