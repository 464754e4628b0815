// What the Z80 core's own files share and nothing else needs: the flag and
// T-state tables, what an instruction reports to the loop that runs it, and
// the record core's entries that the slice loop hands its rare steps to.
// Tests that look inside the core include it too.
//
// The core's files, by concern (each opens with its summary):
//   z80.h             the record, the core's and the slice loop's interface
//   z80_internal.h    the tables and the after codes (this file)
//   z80_ops.h         registers, conditions and the ALU on a register file
//   z80_exec.h        the instruction bodies of every table over a context:
//                     how they reach memory, count T-states and hand the
//                     prefixed tables on
//   z80.cpp           the record's context (everything through the
//                     callbacks), its handler per opcode, the step with its
//                     interrupts, power-on
//   z80_slice.cpp     the slice loop: live registers, the region in place,
//                     the clock, NOP slides and halted steps at once
//   z80_wait.h/.cpp   the wait detector: the waits in the region whose turns
//                     run at once, and z80_wait_break, the one call through
//                     which an instruction or an access breaks a wait
// The bodies are compiled twice: for the record (z80_step, the vectors, the
// exercisers, the slice loop's rare steps) and for the slice loop's live
// registers.
#pragma once

#include "base/types.h"
#include "machine/z80.h"

#define Z80_INLINE static inline __attribute__((always_inline))
#define Z80_INLINE_MEMBER inline __attribute__((always_inline))

namespace z80_detail {

// Bits of the live (reversed) flag byte.
constexpr u8 FS = Z80_FLAG_S;
constexpr u8 FZ = Z80_FLAG_Z;
constexpr u8 FY = Z80_FLAG_Y;
constexpr u8 FH = Z80_FLAG_H;
constexpr u8 FX = Z80_FLAG_X;
constexpr u8 FP = Z80_FLAG_PV;
constexpr u8 FN = Z80_FLAG_N;
constexpr u8 FC = Z80_FLAG_C;

struct flag_tables {
  u8 yx[256];      // Y and X from bits 5 and 3 of a value
  u8 szyx[256];    // S, Z, Y, X of a result
  u8 szyxp[256];   // the same plus P/V = even parity
  u8 rev[256];     // bit reversal (live flags <-> standard F)
  u8 r_next[256];  // R after one opcode fetch: the low seven bits count, bit 7 stays
  u8 events[256];  // by state bits: 1 when a step must look at them (NMI, or IFF1 with a request)
  u8 inc[256];     // INC's flags but C by its result: S Z Y X, H, P/V = overflow
  u8 dec[256];     // DEC's flags but C by its result, N set
  // H, P/V and C of an addition (N clear) and of a subtraction (N set) by
  // bits 4-8 of a ^ b ^ result, which hold the carries (borrows) into bits
  // 4, 5, 6, 7 and out of bit 7: H is the one into bit 4, C the one out of
  // bit 7, and the signed overflow is the one into bit 7 differing from the
  // one out of it.
  u8 add_hvc[32];
  u8 sub_hvcn[32];
};

constexpr flag_tables make_flag_tables() {
  flag_tables t{};
  for (int v = 0; v < 256; ++v) {
    u8 yx = static_cast<u8>(((v & 0x20) ? FY : 0) | ((v & 0x08) ? FX : 0));
    u8 sz = static_cast<u8>(((v & 0x80) ? FS : 0) | (v == 0 ? FZ : 0));
    int bits = 0;
    for (int b = 0; b < 8; ++b) bits += (v >> b) & 1;
    t.yx[v] = yx;
    t.szyx[v] = static_cast<u8>(sz | yx);
    t.szyxp[v] = static_cast<u8>(sz | yx | ((bits & 1) ? 0 : FP));
    u8 r = 0;
    for (int b = 0; b < 8; ++b)
      if (v & (1 << b)) r = static_cast<u8>(r | (0x80 >> b));
    t.rev[v] = r;
    t.r_next[v] = static_cast<u8>((v & 0x80) | ((v + 1) & 0x7F));
    const bool nmi = (v & Z80_NMI_PENDING) != 0;
    const bool irq = (v & (Z80_IFF1 | Z80_INT_PENDING)) == (Z80_IFF1 | Z80_INT_PENDING);
    t.events[v] = (nmi || irq) ? 1 : 0;
    t.inc[v] = static_cast<u8>(t.szyx[v] | ((v & 0x0F) == 0x00 ? FH : 0) | (v == 0x80 ? FP : 0));
    t.dec[v] = static_cast<u8>(t.szyx[v] | ((v & 0x0F) == 0x0F ? FH : 0) | (v == 0x7F ? FP : 0) | FN);
  }
  for (int i = 0; i < 32; ++i) {
    const u8 hvc =
        static_cast<u8>(((i & 0x01) ? FH : 0) | ((((i >> 3) ^ (i >> 4)) & 1) ? FP : 0) | ((i & 0x10) ? FC : 0));
    t.add_hvc[i] = hvc;
    t.sub_hvcn[i] = static_cast<u8>(hvc | FN);
  }
  return t;
}

inline constexpr flag_tables FT = make_flag_tables();
static_assert(FT.rev[0x01] == 0x80 && FT.rev[0x80] == 0x01 && FT.rev[0x28] == 0x14);

// T-states of the unprefixed opcodes (conditional forms at their not-taken
// count; the prefixes 0, their tables hold their own counts).
// clang-format off
inline constexpr u8 T_MAIN[256] = {
    //  0   1   2   3   4   5   6   7   8   9   A   B   C   D   E   F
    4,  10, 7,  6,  4,  4,  7,  4,  4,  11, 7,  6,  4,  4,  7,  4,   // 0
    8,  10, 7,  6,  4,  4,  7,  4,  12, 11, 7,  6,  4,  4,  7,  4,   // 1
    7,  10, 16, 6,  4,  4,  7,  4,  7,  11, 16, 6,  4,  4,  7,  4,   // 2
    7,  10, 13, 6,  11, 11, 10, 4,  7,  11, 13, 6,  4,  4,  7,  4,   // 3
    4,  4,  4,  4,  4,  4,  7,  4,  4,  4,  4,  4,  4,  4,  7,  4,   // 4
    4,  4,  4,  4,  4,  4,  7,  4,  4,  4,  4,  4,  4,  4,  7,  4,   // 5
    4,  4,  4,  4,  4,  4,  7,  4,  4,  4,  4,  4,  4,  4,  7,  4,   // 6
    7,  7,  7,  7,  7,  7,  4,  7,  4,  4,  4,  4,  4,  4,  7,  4,   // 7
    4,  4,  4,  4,  4,  4,  7,  4,  4,  4,  4,  4,  4,  4,  7,  4,   // 8
    4,  4,  4,  4,  4,  4,  7,  4,  4,  4,  4,  4,  4,  4,  7,  4,   // 9
    4,  4,  4,  4,  4,  4,  7,  4,  4,  4,  4,  4,  4,  4,  7,  4,   // A
    4,  4,  4,  4,  4,  4,  7,  4,  4,  4,  4,  4,  4,  4,  7,  4,   // B
    5,  10, 10, 10, 10, 11, 7,  11, 5,  10, 10, 0,  10, 17, 7,  11,  // C
    5,  10, 10, 11, 10, 11, 7,  11, 5,  4,  10, 11, 10, 0,  7,  11,  // D
    5,  10, 10, 19, 10, 11, 7,  11, 5,  4,  10, 4,  10, 0,  7,  11,  // E
    5,  10, 10, 4,  10, 11, 7,  11, 5,  6,  10, 4,  10, 0,  7,  11,  // F
};

// T-states of the ED opcodes, prefix included; block instructions at their
// non-repeating count; 8 for every undefined opcode.
inline constexpr u8 T_ED[256] = {
    //  0   1   2   3   4   5   6   7   8   9   A   B   C   D   E   F
    8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,   // 0
    8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,   // 1
    8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,   // 2
    8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,   // 3
    12, 12, 15, 20, 8,  14, 8,  9,  12, 12, 15, 20, 8,  14, 8,  9,   // 4
    12, 12, 15, 20, 8,  14, 8,  9,  12, 12, 15, 20, 8,  14, 8,  9,   // 5
    12, 12, 15, 20, 8,  14, 8,  18, 12, 12, 15, 20, 8,  14, 8,  18,  // 6
    12, 12, 15, 20, 8,  14, 8,  8,  12, 12, 15, 20, 8,  14, 8,  8,   // 7
    8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,   // 8
    8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,   // 9
    16, 16, 16, 16, 8,  8,  8,  8,  16, 16, 16, 16, 8,  8,  8,  8,   // A
    16, 16, 16, 16, 8,  8,  8,  8,  16, 16, 16, 16, 8,  8,  8,  8,   // B
    8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,   // C
    8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,   // D
    8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,   // E
    8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,  8,   // F
};

// T-states of the DD/FD opcodes with an index form, prefix included; 0 for
// CB (its table adds the count); 4 for every other opcode, which runs as the
// unprefixed instruction and adds that instruction's own count.
inline constexpr u8 T_INDEX[256] = {
    //  0   1   2   3   4   5   6   7   8   9   A   B   C   D   E   F
    4,  4,  4,  4,  4,  4,  4,  4,  4,  15, 4,  4,  4,  4,  4,  4,   // 0
    4,  4,  4,  4,  4,  4,  4,  4,  4,  15, 4,  4,  4,  4,  4,  4,   // 1
    4,  14, 20, 10, 8,  8,  11, 4,  4,  15, 20, 10, 8,  8,  11, 4,   // 2
    4,  4,  4,  4,  23, 23, 19, 4,  4,  15, 4,  4,  4,  4,  4,  4,   // 3
    4,  4,  4,  4,  8,  8,  19, 4,  4,  4,  4,  4,  8,  8,  19, 4,   // 4
    4,  4,  4,  4,  8,  8,  19, 4,  4,  4,  4,  4,  8,  8,  19, 4,   // 5
    8,  8,  8,  8,  8,  8,  19, 8,  8,  8,  8,  8,  8,  8,  19, 8,   // 6
    19, 19, 19, 19, 19, 19, 4,  19, 4,  4,  4,  4,  8,  8,  19, 4,   // 7
    4,  4,  4,  4,  8,  8,  19, 4,  4,  4,  4,  4,  8,  8,  19, 4,   // 8
    4,  4,  4,  4,  8,  8,  19, 4,  4,  4,  4,  4,  8,  8,  19, 4,   // 9
    4,  4,  4,  4,  8,  8,  19, 4,  4,  4,  4,  4,  8,  8,  19, 4,   // A
    4,  4,  4,  4,  8,  8,  19, 4,  4,  4,  4,  4,  8,  8,  19, 4,   // B
    4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  0,  4,  4,  4,  4,   // C
    4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,   // D
    4,  14, 4,  23, 4,  15, 4,  4,  4,  8,  4,  4,  4,  4,  4,  4,   // E
    4,  4,  4,  4,  4,  4,  4,  4,  4,  10, 4,  4,  4,  4,  4,  4,   // F
};
// clang-format on

// Whether DD or FD before this opcode forms an indexed instruction: the
// others run as the unprefixed opcode after a 4 T-state prefix.
constexpr bool has_index_form(u8 op) { return T_INDEX[op] != 4; }

// What an instruction of the unprefixed table reports to the loop that runs
// it (the record's step ignores it): nothing; that it may have changed what
// the step checks look at (the halted bit, the EI delay, the interrupt
// flip-flops: only HALT, EI and the prefixes can, whose tables hold RETN and
// run unprefixed opcodes too); a NOP; a JR NZ back five bytes or a JP NZ
// back six (a delay loop's shape); a DJNZ, JR or JP that went to itself; any
// other branch back. The branches are reported only where the context's
// `watch` asks for them (see z80_exec.h).
enum : u8 {
  AFTER_NOTHING = 0,
  AFTER_CHECKS = 1,
  AFTER_NOP = 2,
  AFTER_LOOP = 3,
  AFTER_JP_LOOP = 4,
  AFTER_WAIT = 5,
  AFTER_BACK = 6
};

// R after n more opcode fetches: the low seven bits count, bit 7 stays.
Z80_INLINE u8 r_after(u8 r, u32 n) { return static_cast<u8>((r & 0x80) | ((r + n) & 0x7F)); }

}  // namespace z80_detail

// The end of a step of the record's core after its instruction: the EI
// delay, a pending NMI and a pending maskable interrupt (z80_step's own end).
void z80_finish_step(z80_state* z80);
