// 68000 instruction decoder: turns the instruction at one address into an
// m68k_insn record (operation kind, size, effective-address fields, register,
// immediate, branch target and every instruction word fetched). The Tier-3
// interpreter executes and costs instructions only from that record.
//
// Code bytes come through a fetch callback, or from a flat image when no
// callback is set, so the decoder knows nothing of the memory map.
#pragma once

#include "base/types.h"

using m68k_fetch_fn = u8 (*)(u32 address, void* user);

struct m68k_decoder {
  const u8* data;       // flat code image, used when fetch is null
  u32 size;             // bytes in data
  m68k_fetch_fn fetch;  // byte fetch; when set, data and size are not used
  void* user;           // passed to fetch
};

// Operation kinds. The ones marked "stop" are decoded but not executed.
enum m68k_kind : u32 {
  M68K_INVALID = 0,  // stop
  M68K_MOVE = 1,
  M68K_MOVEQ = 2,
  M68K_JSR = 3,
  M68K_BSR = 4,
  M68K_JMP = 5,
  M68K_BRA = 6,
  M68K_BCC = 7,
  M68K_DBCC = 8,
  M68K_RTS = 9,
  M68K_RTE = 10,
  M68K_NOP = 11,
  M68K_STOP = 12,  // stop
  M68K_TRAP = 13,
  M68K_MOVEA = 14,
  M68K_MOVEM = 15,
  M68K_LEA = 16,
  M68K_PEA = 17,
  M68K_TST = 18,
  M68K_CLR = 19,
  M68K_NEG = 20,
  M68K_NEGX = 21,
  M68K_NOT = 22,
  M68K_EXT = 23,
  M68K_SWAP = 24,
  M68K_ORI = 25,
  M68K_ANDI = 26,
  M68K_SUBI = 27,
  M68K_ADDI = 28,
  M68K_EORI = 29,
  M68K_CMPI = 30,
  M68K_ADD = 31,
  M68K_ADDA = 32,
  M68K_ADDQ = 33,
  M68K_SUB = 34,
  M68K_SUBA = 35,
  M68K_SUBQ = 36,
  M68K_AND = 37,
  M68K_OR = 38,
  M68K_EOR = 39,
  M68K_CMP = 40,
  M68K_CMPA = 41,
  M68K_LSL = 42,
  M68K_LSR = 43,
  M68K_ASL = 44,
  M68K_ASR = 45,
  M68K_ROL = 46,
  M68K_ROR = 47,
  M68K_ROXL = 48,
  M68K_ROXR = 49,
  M68K_SCC = 50,
  M68K_LINK = 51,
  M68K_UNLK = 52,
  M68K_MULS = 53,
  M68K_MULU = 54,
  M68K_DIVS = 55,
  M68K_DIVU = 56,
  M68K_ABCD = 57,
  M68K_SBCD = 58,
  M68K_BTST = 59,
  M68K_BCHG = 60,
  M68K_BCLR = 61,
  M68K_BSET = 62,
  M68K_MOVEP = 63,  // stop
  M68K_CHK = 64,
  M68K_NBCD = 65,
  M68K_TAS = 66,
  M68K_MOVE_USP = 67,
  M68K_MOVE_SR = 68,   // to or from SR
  M68K_MOVE_CCR = 69,  // to or from CCR
  M68K_MOVEC = 70,     // stop
  M68K_EXG = 71,
  M68K_ADDX = 72,
  M68K_SUBX = 73,
  M68K_ORI_CCR = 74,
  M68K_ORI_SR = 75,
  M68K_ANDI_CCR = 76,
  M68K_ANDI_SR = 77,
  M68K_EORI_CCR = 78,
  M68K_EORI_SR = 79,
  M68K_CMPM = 80,
  M68K_RTR = 81,
  M68K_RESET = 82,  // stop
  M68K_TRAPV = 83,
  M68K_ILLEGAL = 84,  // ILLEGAL, line A, line F: stop
  M68K_KIND_COUNT = 85,
};

// Operand sizes.
enum : i32 { M68K_SZ_NONE = -1, M68K_SZ_B = 0, M68K_SZ_W = 1, M68K_SZ_L = 2 };

// One decoded instruction.
struct m68k_insn {
  i32 pc;          // address of the opcode word
  u32 kind;        // m68k_kind
  i32 size;        // M68K_SZ_*
  u16 words[8];    // opcode word, then every extension word in fetch order
  i32 word_count;  // entries used in words (at least 1)
  i32 length;      // bytes (2 x word_count)
  i32 ea;          // source / single EA field (mode*8+reg); source register for
                   // ABCD SBCD ADDX SUBX CMPM; count register of register
                   // shifts or -1 for an immediate count
  u32 dst_ea;      // destination EA of MOVE and MOVEA, 0 otherwise
  i32 reg;         // register the kind needs, -1 when none
  u32 imm;         // immediate operand (see the decoder)
  i32 target;      // branch or jump target when known
  u8 has_target;
  u8 from_form;     // MOVE from SR / CCR
  u8 memory_form;   // -(Ay),-(Ax) form of ABCD SBCD ADDX SUBX
  u8 memory_shift;  // one-bit memory shift or rotate
};

// Decodes the instruction at pc into out. False only when out is null; an
// opcode that is not recognised decodes as kind 0 or 84.
bool m68k_decode(const m68k_decoder* dec, u32 pc, m68k_insn* out);

u16 m68k_decode_fetch16(const m68k_decoder* dec, u32 address);
u32 m68k_decode_fetch32(const m68k_decoder* dec, u32 address);

// Appends the extension words of one effective address (mode, reg) of the
// given size at *pos, advancing *pos by 2 per word.
void m68k_decode_ea_ext(const m68k_decoder* dec, u32* pos, m68k_insn* insn, u32 mode, u32 reg, i32 size);
