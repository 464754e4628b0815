// Tier-3 interpreter: the general executor, which runs every kind, size and
// addressing mode (the reference the specialised handlers stand in for), and
// the interpreter's decoder, targets and coverage. Its operands are
// core/m68k_interp_operands.cpp; the cycle estimate of every instruction is
// core/m68k_interp_cycles.cpp.
#include "core/m68k_interp_exec.h"

#include <cstdlib>
#include <initializer_list>

#include "core/m68k_interp.h"
#include "core/m68k_interp_bus.h"
#include "core/m68k_interp_chain.h"
#include "core/m68k_interp_flags.h"
#include "core/m68k_regs.h"

using namespace m68k_interp_detail;

u32 m68k_interp_halt_pc = 0;
u16 m68k_interp_halt_op = 0;
u8 m68k_interp_unimpl = 0;
m68k_target_list m68k_interp_targets = {};
u8* m68k_interp_coverage = nullptr;

namespace {

m68k_decoder interp_decoder;
bool interp_decoder_ready = false;
bool coverage_failed = false;

void mark_coverage(u32 pc) {
  if (!m68k_interp_coverage) {
    if (coverage_failed) return;
    m68k_interp_coverage = static_cast<u8*>(std::calloc(M68K_COVERAGE_BYTES, 1));
    if (!m68k_interp_coverage) {
      coverage_failed = true;
      return;
    }
  }
  m68k_interp_coverage[pc >> 4] |= static_cast<u8>(1u << ((pc >> 1) & 7));
}

// Read-modify-write of one operand: read, compute, write back at the same
// address (the cursor is rewound to the operand's first extension word).
template <typename Op> inline void rmw(const m68k_insn* in, i32 ea, i32 sz, m68k_cursor* cur, Op op) {
  m68k_cursor start = *cur;
  const u32 v = m68k_interp_read_ea(in, ea, sz, cur, true) & size_mask(sz);
  const u32 r = op(v);
  *cur = start;
  m68k_interp_write_ea(in, ea, sz, cur, r, true);
}

}  // namespace

// ---- Fetch, targets, coverage --------------------------------------------------

u8 m68k_interp_fetch_byte(u32 address, void*) { return m68k_code_byte(address); }

const m68k_decoder* m68k_interp_decoder() {
  if (!interp_decoder_ready) {
    interp_decoder.data = m68k_code_image();
    interp_decoder.size = 0x1000000;
    interp_decoder.fetch = m68k_interp_fetch_byte;
    interp_decoder.user = nullptr;
    interp_decoder_ready = true;
  }
  return &interp_decoder;
}

u16 m68k_interp_target_hint[1024] = {};

void m68k_interp_add_target(u32 address) {
  m68k_target_list& t = m68k_interp_targets;
  u16& hint = m68k_interp_target_hint[(address >> 1) & 1023];
  for (u32 i = 0; i < t.count; i++) {
    if (t.addr[i] == address) {
      hint = static_cast<u16>(i);
      return;
    }
  }
  if (t.count < M68K_INTERP_MAX_TARGETS) {
    hint = static_cast<u16>(t.count);
    t.addr[t.count++] = address;
  }
}

void m68k_interp_note_coverage(u32 pc) { mark_coverage(pc); }

// ---- Execution -------------------------------------------------------------------
//
// The general executor, by instruction group. Each group runs the kinds it
// names for every size and addressing mode; the specialised handlers
// (core/m68k_interp_fast.cpp) stand in for it on the common cases.

namespace m68k_interp_detail {

namespace {

// A group's instruction: the record and what its cases read of it. A group
// returns 0 when done (next holding the next PC) or 1 when not executed.
struct exec_args {
  const m68k_insn* in;
  u32 next;  // pc + length; branches, jumps and returns overwrite it
  m68k_cursor cur;
  u16 op;
  i32 sz;
  i32 ea;
  u32 mode;  // of ea
  u32 reg;   // the decoded register, 0-7
};

inline exec_args exec_args_of(const m68k_insn* in) {
  const u32 pc = static_cast<u32>(in->pc);
  return exec_args{in,     pc + static_cast<u32>(in->length),   m68k_cursor{in, 1, 2},        in->words[0], in->size,
                   in->ea, (static_cast<u32>(in->ea) >> 3) & 7, static_cast<u32>(in->reg) & 7};
}

using exec_group = i32 (*)(exec_args& x);

// The names each group's cases use.
#define M68K_EXEC_LOCALS(x)                      \
  [[maybe_unused]] const m68k_insn* in = (x).in; \
  [[maybe_unused]] u32& next = (x).next;         \
  [[maybe_unused]] m68k_cursor& cur = (x).cur;   \
  [[maybe_unused]] const u16 op = (x).op;        \
  [[maybe_unused]] const i32 sz = (x).sz;        \
  [[maybe_unused]] const i32 ea = (x).ea;        \
  [[maybe_unused]] const u32 mode = (x).mode;    \
  [[maybe_unused]] const u32 reg = (x).reg;      \
  [[maybe_unused]] u16& sr = m68k_regs.sr

// Moves and register shuffles: MOVE MOVEA MOVEQ LEA PEA EXT SWAP EXG.
i32 exec_moves(exec_args& x) {
  M68K_EXEC_LOCALS(x);
  switch (in->kind) {
    case M68K_MOVE: {
      const u32 v = m68k_interp_read_ea(in, ea, sz, &cur, false) & size_mask(sz);
      m68k_interp_write_ea(in, static_cast<i32>(in->dst_ea), sz, &cur, v, false);
      flags_logic(v, sz);
      break;
    }
    case M68K_MOVEA: {
      u32 v = m68k_interp_read_ea(in, ea, sz, &cur, false);
      A(reg) = sz == M68K_SZ_W ? sext16(v) : v;
      break;
    }
    case M68K_MOVEQ:
      D(reg) = in->imm;
      flags_logic(in->imm, M68K_SZ_L);
      break;
    case M68K_LEA: A(reg) = m68k_interp_control_ea(ea, &cur); break;
    case M68K_PEA: {
      const u32 a = m68k_interp_control_ea(ea, &cur);
      if (m68k_interp_unimpl) break;
      A(7) -= 4;
      m68k_bus_write32(A(7), a);
      break;
    }
    case M68K_EXT:
      if (sz == M68K_SZ_W) {
        const u32 v = sext8(D(reg)) & 0xFFFF;
        m68k_interp_write_dreg(reg, v, M68K_SZ_W);
        flags_logic(v, M68K_SZ_W);
      } else {
        D(reg) = sext16(D(reg));
        flags_logic(D(reg), M68K_SZ_L);
      }
      break;
    case M68K_SWAP: {
      const u32 v = D(reg);
      D(reg) = (v << 16) | (v >> 16);
      flags_logic(D(reg), M68K_SZ_L);
      break;
    }
    case M68K_EXG: {
      const u32 rx = (op >> 9) & 7, ry = op & 7;
      const u32 f = op & 0x01F8;
      u32* px = f == 0x0148 ? &A(rx) : &D(rx);
      u32* py = f == 0x0140 ? &D(ry) : &A(ry);
      const u32 t = *px;
      *px = *py;
      *py = t;
      break;
    }
    default: break;
  }
  return 0;
}

// One-operand operations: TST CLR NOT NEG NEGX.
i32 exec_unary(exec_args& x) {
  M68K_EXEC_LOCALS(x);
  switch (in->kind) {
    case M68K_TST: flags_logic(m68k_interp_read_ea(in, ea, sz, &cur, false), sz); break;
    case M68K_CLR:
      rmw(in, ea, sz, &cur, [](u32) { return 0u; });
      sr = static_cast<u16>((sr & ~0x0F) | F_Z);
      break;
    case M68K_NOT:
      rmw(in, ea, sz, &cur, [sz](u32 v) {
        const u32 r = ~v & size_mask(sz);
        flags_logic(r, sz);
        return r;
      });
      break;
    case M68K_NEG:
      rmw(in, ea, sz, &cur, [sz](u32 v) {
        const u32 r = (0u - v) & size_mask(sz);
        flags_sub(0, v, sz);
        return r;
      });
      break;
    case M68K_NEGX:
      rmw(in, ea, sz, &cur, [sz](u32 v) {
        const u32 r = (0u - v - x_bit()) & size_mask(sz);
        flags_extended(sub_vc(0, v, r, sz), r, sz);
        return r;
      });
      break;
    default: break;
  }
  return 0;
}

// Two-operand arithmetic and logic, register, memory, quick and immediate
// forms: ADD SUB AND OR EOR CMP CMPA ADDA SUBA ADDQ SUBQ ORI ANDI EORI ADDI
// SUBI CMPI.
i32 exec_arith(exec_args& x) {
  M68K_EXEC_LOCALS(x);
  switch (in->kind) {
    case M68K_ADD:
    case M68K_SUB: {
      const bool add = in->kind == M68K_ADD;
      if (op & 0x0100) {
        const u32 s = D(reg) & size_mask(sz);
        rmw(in, ea, sz, &cur, [=](u32 d) {
          const u32 r = (add ? d + s : d - s) & size_mask(sz);
          if (add) flags_add(d, s, sz);
          else flags_sub(d, s, sz);
          return r;
        });
      } else {
        const u32 s = m68k_interp_read_ea(in, ea, sz, &cur, false) & size_mask(sz);
        const u32 d = D(reg) & size_mask(sz);
        const u32 r = (add ? d + s : d - s) & size_mask(sz);
        if (add) flags_add(d, s, sz);
        else flags_sub(d, s, sz);
        m68k_interp_write_dreg(reg, r, sz);
      }
      break;
    }
    case M68K_AND:
    case M68K_OR: {
      const bool is_and = in->kind == M68K_AND;
      if (op & 0x0100) {
        const u32 s = D(reg);
        rmw(in, ea, sz, &cur, [=](u32 d) {
          const u32 r = (is_and ? d & s : d | s) & size_mask(sz);
          flags_logic(r, sz);
          return r;
        });
      } else {
        const u32 s = m68k_interp_read_ea(in, ea, sz, &cur, false);
        const u32 d = D(reg);
        const u32 r = (is_and ? d & s : d | s) & size_mask(sz);
        flags_logic(r, sz);
        m68k_interp_write_dreg(reg, r, sz);
      }
      break;
    }
    case M68K_EOR: {
      const u32 s = D(reg);
      rmw(in, ea, sz, &cur, [=](u32 d) {
        const u32 r = (d ^ s) & size_mask(sz);
        flags_logic(r, sz);
        return r;
      });
      break;
    }
    case M68K_CMP: {
      const u32 s = m68k_interp_read_ea(in, ea, sz, &cur, false) & size_mask(sz);
      const u32 d = D(reg) & size_mask(sz);
      flags_cmp(d, s, sz);
      break;
    }
    case M68K_CMPA: {
      const u32 s = sext(m68k_interp_read_ea(in, ea, sz, &cur, false), sz);
      const u32 d = A(reg);
      flags_cmp(d, s, M68K_SZ_L);
      break;
    }
    case M68K_ADDA:
    case M68K_SUBA: {
      const u32 s = sext(m68k_interp_read_ea(in, ea, sz, &cur, false), sz);
      A(reg) = in->kind == M68K_ADDA ? A(reg) + s : A(reg) - s;
      break;
    }
    case M68K_ADDQ:
    case M68K_SUBQ: {
      const bool add = in->kind == M68K_ADDQ;
      const u32 s = in->imm;
      if (mode == 1) {
        A(ea) = add ? A(ea) + s : A(ea) - s;
        break;
      }
      rmw(in, ea, sz, &cur, [=](u32 d) {
        const u32 r = (add ? d + s : d - s) & size_mask(sz);
        if (add) flags_add(d, s, sz);
        else flags_sub(d, s, sz);
        return r;
      });
      break;
    }
    case M68K_ORI:
    case M68K_ANDI:
    case M68K_EORI:
    case M68K_ADDI:
    case M68K_SUBI: {
      const u32 s = m68k_interp_fetch_imm(&cur, sz);
      const u32 k = in->kind;
      rmw(in, ea, sz, &cur, [=](u32 d) {
        const u32 mask = size_mask(sz);
        u32 r;
        switch (k) {
          case M68K_ORI:
            r = (d | s) & mask;
            flags_logic(r, sz);
            break;
          case M68K_ANDI:
            r = (d & s) & mask;
            flags_logic(r, sz);
            break;
          case M68K_EORI:
            r = (d ^ s) & mask;
            flags_logic(r, sz);
            break;
          case M68K_ADDI:
            r = (d + s) & mask;
            flags_add(d, s, sz);
            break;
          default:
            r = (d - s) & mask;
            flags_sub(d, s, sz);
            break;
        }
        return r;
      });
      break;
    }
    case M68K_CMPI: {
      const u32 s = m68k_interp_fetch_imm(&cur, sz);
      const u32 d = m68k_interp_read_ea(in, ea, sz, &cur, false) & size_mask(sz);
      flags_cmp(d, s, sz);
      break;
    }
    default: break;
  }
  return 0;
}

// Operations with X in and out, and the decimal ones: ADDX SUBX CMPM ABCD
// SBCD NBCD.
i32 exec_extended(exec_args& x) {
  M68K_EXEC_LOCALS(x);
  switch (in->kind) {
    case M68K_ADDX:
    case M68K_SUBX: {
      const bool add = in->kind == M68K_ADDX;
      const u32 rx = reg, ry = static_cast<u32>(ea) & 7;
      const u32 mask = size_mask(sz);
      u32 s, d;
      if (in->memory_form) {
        A(ry) -= ea_step(sz, ry);
        s = m68k_interp_read_sized(sz, A(ry)) & mask;
        A(rx) -= ea_step(sz, rx);
        d = m68k_interp_read_sized(sz, A(rx)) & mask;
      } else {
        s = D(ry) & mask;
        d = D(rx) & mask;
      }
      const u32 r = (add ? d + s + x_bit() : d - s - x_bit()) & mask;
      u16 vc;
      if (add) {
        vc = 0;
        if (((s ^ r) & (d ^ r)) & size_msb(sz)) vc |= F_V;
        if (((s & d) | (~r & (s | d))) & size_msb(sz)) vc |= F_C;
      } else {
        vc = sub_vc(d, s, r, sz);
      }
      flags_extended(vc, r, sz);
      if (in->memory_form) {
        m68k_bus_write_sized(sz, A(rx), r);
      } else {
        m68k_interp_write_dreg(rx, r, sz);
      }
      break;
    }
    case M68K_CMPM: {
      const u32 rx = reg, ry = static_cast<u32>(ea) & 7;
      const u32 mask = size_mask(sz);
      const u32 ay = A(ry);
      A(ry) = ay + ea_step(sz, ry);
      const u32 s = m68k_interp_read_sized(sz, ay) & mask;
      const u32 ax = A(rx);
      A(rx) = ax + ea_step(sz, rx);
      const u32 d = m68k_interp_read_sized(sz, ax) & mask;
      flags_cmp(d, s, sz);
      break;
    }
    case M68K_ABCD:
    case M68K_SBCD: {
      const u32 rx = reg, ry = static_cast<u32>(ea) & 7;
      u32 s, d;
      if (in->memory_form) {
        A(ry) -= ea_step(M68K_SZ_B, ry);
        s = m68k_bus_read8(A(ry));
        A(rx) -= ea_step(M68K_SZ_B, rx);
        d = m68k_bus_read8(A(rx));
      } else {
        s = D(ry) & 0xFF;
        d = D(rx) & 0xFF;
      }
      const bcd_result r = in->kind == M68K_ABCD ? bcd_add(d, s, x_bit()) : bcd_sub(d, s, x_bit());
      bcd_flags(r);
      if (in->memory_form) {
        m68k_bus_write8(A(rx), static_cast<u8>(r.value));
      } else {
        m68k_interp_write_dreg(rx, r.value, M68K_SZ_B);
      }
      break;
    }
    case M68K_NBCD:
      rmw(in, ea, M68K_SZ_B, &cur, [](u32 v) {
        const bcd_result r = bcd_sub(0, v, x_bit());
        bcd_flags(r);
        return r.value;
      });
      break;
    default: break;
  }
  return 0;
}

// MULU MULS DIVU DIVS (a zero divisor raises its exception).
i32 exec_muldiv(exec_args& x) {
  M68K_EXEC_LOCALS(x);
  switch (in->kind) {
    case M68K_MULU:
    case M68K_MULS: {
      const u32 s = m68k_interp_read_ea(in, ea, M68K_SZ_W, &cur, false) & 0xFFFF;
      const u32 d = D(reg) & 0xFFFF;
      u32 r;
      if (in->kind == M68K_MULU) {
        r = s * d;
      } else {
        r = static_cast<u32>(static_cast<i32>(static_cast<i16>(s)) * static_cast<i32>(static_cast<i16>(d)));
      }
      D(reg) = r;
      flags_logic(r, M68K_SZ_L);
      break;
    }
    case M68K_DIVU:
    case M68K_DIVS: {
      const u32 s = m68k_interp_read_ea(in, ea, M68K_SZ_W, &cur, false) & 0xFFFF;
      if (s == 0) return zero_divisor();
      const u32 d = D(reg);
      i64 q, rem;
      bool overflow;
      if (in->kind == M68K_DIVU) {
        q = d / s;
        rem = d % s;
        overflow = q > 0xFFFF;
      } else {
        const i64 dd = static_cast<i32>(d), ds = static_cast<i16>(s);
        q = dd / ds;
        rem = dd % ds;
        overflow = q < -32768 || q > 32767;
      }
      if (overflow) {
        sr = static_cast<u16>((sr & ~0x0F) | F_N | F_V);
      } else {
        D(reg) = (static_cast<u32>(rem & 0xFFFF) << 16) | static_cast<u32>(q & 0xFFFF);
        flags_logic(static_cast<u32>(q), M68K_SZ_W);
      }
      break;
    }
    default: break;
  }
  return 0;
}

// Register and memory shifts and rotates.
i32 exec_shifts(exec_args& x) {
  M68K_EXEC_LOCALS(x);
  switch (in->kind) {
    case M68K_LSL:
    case M68K_LSR:
    case M68K_ASL:
    case M68K_ASR:
    case M68K_ROL:
    case M68K_ROR:
    case M68K_ROXL:
    case M68K_ROXR:
      if (in->memory_shift) {
        const u32 k = in->kind;
        rmw(in, ea, M68K_SZ_W, &cur, [k](u32 v) { return do_shift(k, v, 1, M68K_SZ_W); });
      } else {
        const u32 n = ea >= 0 ? (D(static_cast<u32>(ea)) & 63) : in->imm;
        const u32 r = do_shift(in->kind, D(reg) & size_mask(sz), n, sz);
        m68k_interp_write_dreg(reg, r, sz);
      }
      break;
    default: break;
  }
  return 0;
}

// Bit tests and changes, Scc and TAS.
i32 exec_bits(exec_args& x) {
  M68K_EXEC_LOCALS(x);
  switch (in->kind) {
    case M68K_BTST:
    case M68K_BCHG:
    case M68K_BCLR:
    case M68K_BSET: {
      // Static forms carry their bit-number word first.
      if (in->reg < 0) cur = m68k_cursor{in, 2, 4};
      const u32 num = in->reg >= 0 ? D(reg) : in->imm;
      const u32 k = in->kind;
      auto apply = [k](u32 v, u32 bit) {
        const u32 m = 1u << bit;
        u16& f = m68k_regs.sr;
        f = static_cast<u16>((v & m) ? (f & ~F_Z) : (f | F_Z));
        switch (k) {
          case M68K_BCHG: return v ^ m;
          case M68K_BCLR: return v & ~m;
          case M68K_BSET: return v | m;
          default: return v;
        }
      };
      if (mode == 0) {
        D(ea) = apply(D(ea), num & 31);
      } else if (k == M68K_BTST) {
        apply(m68k_interp_read_ea(in, ea, M68K_SZ_B, &cur, false) & 0xFF, num & 7);
      } else {
        rmw(in, ea, M68K_SZ_B, &cur, [&](u32 v) { return apply(v, num & 7) & 0xFF; });
      }
      break;
    }
    case M68K_SCC:
      m68k_interp_write_ea(in, ea, M68K_SZ_B, &cur, cond_holds((op >> 8) & 15, sr) ? 0xFF : 0x00, false);
      break;
    case M68K_TAS:
      rmw(in, ea, M68K_SZ_B, &cur, [](u32 v) {
        flags_logic(v, M68K_SZ_B);
        return v | 0x80;
      });
      break;
    default: break;
  }
  return 0;
}

// Branches, calls, returns and stack frames: BRA Bcc BSR DBcc JSR JMP RTS
// RTE RTR LINK UNLK.
i32 exec_flow(exec_args& x) {
  M68K_EXEC_LOCALS(x);
  switch (in->kind) {
    case M68K_BRA: next = static_cast<u32>(in->target); break;
    case M68K_BCC:
      if (cond_holds((op >> 8) & 15, sr)) next = static_cast<u32>(in->target);
      break;
    case M68K_BSR:
      m68k_interp_note_target(static_cast<u32>(in->target));
      A(7) -= 4;
      m68k_bus_write32(A(7), next);
      next = static_cast<u32>(in->target);
      break;
    case M68K_DBCC:
      if (!cond_holds((op >> 8) & 15, sr)) {
        const u32 low = (D(reg) - 1) & 0xFFFF;
        D(reg) = (D(reg) & 0xFFFF0000u) | low;
        if (low != 0xFFFF) next = static_cast<u32>(in->target);
      }
      break;
    case M68K_JSR: {
      const u32 t = m68k_interp_control_ea(ea, &cur);
      if (m68k_interp_unimpl) break;
      m68k_interp_note_target(t);
      A(7) -= 4;
      m68k_bus_write32(A(7), next);
      next = t;
      break;
    }
    case M68K_JMP: {
      const u32 t = m68k_interp_control_ea(ea, &cur);
      if (m68k_interp_unimpl) break;
      m68k_interp_note_target(t);
      next = t;
      break;
    }
    case M68K_RTS:
      next = m68k_bus_read32(A(7));
      A(7) += 4;
      break;
    case M68K_RTE:
      sr = static_cast<u16>(m68k_bus_read16(A(7)) & SR_MASK);
      A(7) += 2;
      next = m68k_bus_read32(A(7));
      A(7) += 4;
      break;
    case M68K_RTR: {
      const u16 ccr = m68k_bus_read16(A(7));
      sr = static_cast<u16>((sr & ~0x1F) | (ccr & 0x1F));
      A(7) += 2;
      next = m68k_bus_read32(A(7));
      A(7) += 4;
      break;
    }
    case M68K_LINK: {
      // The value pushed is An before the instruction, also for LINK A7.
      const u32 old = A(reg);
      A(7) -= 4;
      m68k_bus_write32(A(7), old);
      A(reg) = A(7);
      A(7) += sext16(in->imm);
      break;
    }
    case M68K_UNLK: {
      const u32 frame = A(reg);
      const u32 v = m68k_bus_read32(frame);
      A(7) = frame + 4;
      A(reg) = v;
      break;
    }
    default: break;
  }
  return 0;
}

// MOVEM in both directions.
i32 exec_movem(exec_args& x) {
  M68K_EXEC_LOCALS(x);
  switch (in->kind) {
    case M68K_MOVEM: {
      const u16 mask = in->words[1];
      cur = m68k_cursor{in, 2, 4};
      const u32 step = sz == M68K_SZ_L ? 4 : 2;
      const u32 an = static_cast<u32>(ea) & 7;
      if (op & 0x0400) {  // memory to registers
        u32 a = mode == 3 ? A(an) : m68k_interp_control_ea(ea, &cur);
        if (m68k_interp_unimpl) break;
        for (u32 i = 0; i < 16; i++) {
          if (!(mask & (1u << i))) continue;
          const u32 v = sz == M68K_SZ_L ? m68k_bus_read32(a) : sext16(m68k_bus_read16(a));
          if (i < 8) D(i) = v;
          else A(i - 8) = v;
          a += step;
        }
        if (mode == 3) A(an) = a;
      } else if (mode == 4) {  // registers to memory, predecrement: mask reversed
        u32 a = A(an);
        u32 regs[16];
        for (u32 i = 0; i < 8; i++) {
          regs[i] = D(i);
          regs[8 + i] = A(i);
        }
        for (u32 i = 0; i < 16; i++) {
          if (!(mask & (1u << i))) continue;
          a -= step;
          m68k_bus_write_sized(sz, a, regs[15 - i]);
        }
        A(an) = a;
      } else {
        u32 a = m68k_interp_control_ea(ea, &cur);
        if (m68k_interp_unimpl) break;
        for (u32 i = 0; i < 16; i++) {
          if (!(mask & (1u << i))) continue;
          m68k_bus_write_sized(sz, a, i < 8 ? D(i) : A(i - 8));
          a += step;
        }
      }
      break;
    }
    default: break;
  }
  return 0;
}

// The status register and USP: MOVE to and from SR and CCR, MOVE USP, the
// immediate operations on SR and CCR, and NOP.
i32 exec_status(exec_args& x) {
  M68K_EXEC_LOCALS(x);
  switch (in->kind) {
    case M68K_MOVE_SR:
      if (in->from_form) {
        m68k_interp_write_ea(in, ea, M68K_SZ_W, &cur, sr, false);
      } else {
        sr = static_cast<u16>(m68k_interp_read_ea(in, ea, M68K_SZ_W, &cur, false) & SR_MASK);
      }
      break;
    case M68K_MOVE_CCR:
      if (in->from_form) {
        m68k_interp_write_ea(in, ea, M68K_SZ_W, &cur, sr & 0x1F, false);
      } else {
        const u32 v = m68k_interp_read_ea(in, ea, M68K_SZ_W, &cur, false);
        sr = static_cast<u16>((sr & ~0x1F) | (v & 0x1F));
      }
      break;
    case M68K_MOVE_USP:
      if (op & 0x08) {
        A(reg) = m68k_regs.usp;
      } else {
        m68k_regs.usp = A(reg);
      }
      break;
    case M68K_ORI_SR: sr = static_cast<u16>((sr | in->imm) & SR_MASK); break;
    case M68K_ANDI_SR: sr = static_cast<u16>((sr & in->imm) & SR_MASK); break;
    case M68K_EORI_SR: sr = static_cast<u16>((sr ^ in->imm) & SR_MASK); break;
    case M68K_ORI_CCR: sr = static_cast<u16>(sr | (in->imm & 0x1F)); break;
    case M68K_ANDI_CCR: sr = static_cast<u16>(sr & (0xFFE0 | (in->imm & 0x1F))); break;
    case M68K_EORI_CCR: sr = static_cast<u16>(sr ^ (in->imm & 0x1F)); break;
    case M68K_NOP: break;
    default: break;
  }
  return 0;
}

// The instructions that raise an exception of their own: TRAP #n always
// (vector 32 + n), TRAPV when V is set (7), CHK when the word of Dn is below
// 0 or above the bound (6). CHK sets N from the sign of Dn and clears Z, V
// and C, as the 68000 does (where its manual calls N in range and Z, V and C
// undefined).
i32 exec_exceptions(exec_args& x) {
  M68K_EXEC_LOCALS(x);
  switch (in->kind) {
    case M68K_TRAP: return M68K_EXCEPTION + 32 + static_cast<i32>(in->imm & 15);
    case M68K_TRAPV: return (sr & F_V) ? M68K_EXCEPTION + 7 : 0;
    case M68K_CHK: {
      const i16 bound = static_cast<i16>(m68k_interp_read_ea(in, ea, M68K_SZ_W, &cur, false));
      const i16 v = static_cast<i16>(D(reg));
      sr = static_cast<u16>((sr & ~0x0F) | (v < 0 ? F_N : 0));
      return v < 0 || v > bound ? M68K_EXCEPTION + 6 : 0;
    }
    default: break;
  }
  return 0;
}

#undef M68K_EXEC_LOCALS

// Not executed by this interpreter: STOP RESET MOVEP MOVEC ILLEGAL, line A
// and F, and kind 0.
i32 exec_none(exec_args& x) { return not_executed(x.in); }

// The group of each kind.
struct exec_group_table {
  exec_group g[M68K_KIND_COUNT];
  constexpr exec_group_table() : g{} {
    for (auto& e : g) e = &exec_none;
    // clang-format off
    for (u32 k : {M68K_MOVE, M68K_MOVEA, M68K_MOVEQ, M68K_LEA, M68K_PEA, M68K_EXT, M68K_SWAP, M68K_EXG}) g[k] = &exec_moves;
    for (u32 k : {M68K_TST, M68K_CLR, M68K_NOT, M68K_NEG, M68K_NEGX}) g[k] = &exec_unary;
    for (u32 k : {M68K_ADD, M68K_SUB, M68K_AND, M68K_OR, M68K_EOR, M68K_CMP, M68K_CMPA, M68K_ADDA, M68K_SUBA, M68K_ADDQ, M68K_SUBQ, M68K_ORI, M68K_ANDI, M68K_EORI, M68K_ADDI, M68K_SUBI, M68K_CMPI}) g[k] = &exec_arith;
    for (u32 k : {M68K_ADDX, M68K_SUBX, M68K_CMPM, M68K_ABCD, M68K_SBCD, M68K_NBCD}) g[k] = &exec_extended;
    for (u32 k : {M68K_MULU, M68K_MULS, M68K_DIVU, M68K_DIVS}) g[k] = &exec_muldiv;
    for (u32 k : {M68K_LSL, M68K_LSR, M68K_ASL, M68K_ASR, M68K_ROL, M68K_ROR, M68K_ROXL, M68K_ROXR}) g[k] = &exec_shifts;
    for (u32 k : {M68K_BTST, M68K_BCHG, M68K_BCLR, M68K_BSET, M68K_SCC, M68K_TAS}) g[k] = &exec_bits;
    for (u32 k : {M68K_BRA, M68K_BCC, M68K_BSR, M68K_DBCC, M68K_JSR, M68K_JMP, M68K_RTS, M68K_RTE, M68K_RTR, M68K_LINK, M68K_UNLK}) g[k] = &exec_flow;
    for (u32 k : {M68K_MOVEM}) g[k] = &exec_movem;
    for (u32 k : {M68K_MOVE_SR, M68K_MOVE_CCR, M68K_MOVE_USP, M68K_ORI_SR, M68K_ANDI_SR, M68K_EORI_SR, M68K_ORI_CCR, M68K_ANDI_CCR, M68K_EORI_CCR, M68K_NOP}) g[k] = &exec_status;
    for (u32 k : {M68K_TRAP, M68K_TRAPV, M68K_CHK}) g[k] = &exec_exceptions;
  }
};
constexpr exec_group_table exec_groups;
// clang-format on

inline exec_group group_of(u32 kind) { return kind < M68K_KIND_COUNT ? exec_groups.g[kind] : &exec_none; }

// A group of the general executor as a handler body: the PC register is set
// only when the instruction completed, an operand write it did not perform
// ends the run like an instruction it does not execute, and an exception is
// the handler's to enter. The groups read and write SR as a whole, so the
// pending condition codes are worked out first.
template <exec_group G> i32 h_group(const m68k_insn* in) {
  settle_flags();
  m68k_interp_unimpl = 0;
  exec_args x = exec_args_of(in);
  if (const i32 status = G(x); status != 0) return status;
  if (m68k_interp_unimpl) return not_executed(in);
  m68k_regs.pc = x.next;
  return 0;
}

// Whether the record's operands are registers and immediates only, for the
// kinds whose only memory accesses are those of their operands (an
// exception's entry is made by the handler, outside the body).
bool reaches_no_memory(const m68k_insn* in) {
  const auto plain_operand = [](i32 ea) { return ea >= 0 && (((ea >> 3) & 7) <= 1 || ea == 0x3C); };
  if (in->kind - M68K_LSL <= M68K_ROXR - M68K_LSL) return !in->memory_shift;  // the shifts and rotates
  switch (in->kind) {
    case M68K_MOVEQ:
    case M68K_EXT:
    case M68K_SWAP:
    case M68K_EXG:
    case M68K_LEA:
    case M68K_BRA:
    case M68K_BCC:
    case M68K_DBCC:
    case M68K_JMP:
    case M68K_ORI_SR:
    case M68K_ANDI_SR:
    case M68K_EORI_SR:
    case M68K_ORI_CCR:
    case M68K_ANDI_CCR:
    case M68K_EORI_CCR:
    case M68K_MOVE_USP:
    case M68K_NOP:
    case M68K_TRAP:
    case M68K_TRAPV: return true;
    case M68K_ADDX:
    case M68K_SUBX:
    case M68K_ABCD:
    case M68K_SBCD: return !in->memory_form;
    case M68K_MOVE:
    case M68K_MOVEA: return plain_operand(in->ea) && plain_operand(static_cast<i32>(in->dst_ea));
    case M68K_TST:
    case M68K_CLR:
    case M68K_NOT:
    case M68K_NEG:
    case M68K_NEGX:
    case M68K_NBCD:
    case M68K_ADD:
    case M68K_SUB:
    case M68K_AND:
    case M68K_OR:
    case M68K_EOR:
    case M68K_CMP:
    case M68K_CMPA:
    case M68K_ADDA:
    case M68K_SUBA:
    case M68K_ADDQ:
    case M68K_SUBQ:
    case M68K_ORI:
    case M68K_ANDI:
    case M68K_EORI:
    case M68K_ADDI:
    case M68K_SUBI:
    case M68K_CMPI:
    case M68K_MULU:
    case M68K_MULS:
    case M68K_DIVU:
    case M68K_DIVS:
    case M68K_BTST:
    case M68K_BCHG:
    case M68K_BCLR:
    case M68K_BSET:
    case M68K_SCC:
    case M68K_TAS:
    case M68K_MOVE_SR:
    case M68K_MOVE_CCR:
    case M68K_CHK: return plain_operand(in->ea);
    default: return false;
  }
}

// A group's handler: for a record that reaches no memory (live) the body
// runs on the chain's counters, as nothing it does can yield, tick or
// report; otherwise as a plain body.
template <exec_group G> m68k_thread group_thread(bool live) {
  return live ? &threaded<h_group<G>, true> : &threaded_plain<h_group<G>, true>;
}

}  // namespace

m68k_thread group_handler(const m68k_insn* in) {
  const u32 kind = in->kind;
  // Calls and returns keep the run's depth.
  if (kind == M68K_JSR || kind == M68K_BSR) return &threaded_call<&threaded_plain<h_group<exec_flow>, true>>;
  if (kind == M68K_RTS || kind == M68K_RTR) return &threaded_return<&threaded_plain<h_group<exec_flow>, true>>;
  const exec_group g = group_of(kind);
  const bool live = reaches_no_memory(in);
  if (g == &exec_moves) return group_thread<exec_moves>(live);
  if (g == &exec_unary) return group_thread<exec_unary>(live);
  if (g == &exec_arith) return group_thread<exec_arith>(live);
  if (g == &exec_extended) return group_thread<exec_extended>(live);
  if (g == &exec_muldiv) return group_thread<exec_muldiv>(live);
  if (g == &exec_shifts) return group_thread<exec_shifts>(live);
  if (g == &exec_bits) return group_thread<exec_bits>(live);
  if (g == &exec_flow) return group_thread<exec_flow>(live);
  if (g == &exec_movem) return &threaded_plain<h_group<exec_movem>, true>;
  if (g == &exec_status) return group_thread<exec_status>(live);
  if (g == &exec_exceptions) return group_thread<exec_exceptions>(live);
  return &threaded_plain<h_group<exec_none>, true>;
}

u32 take_exception(u32 next, u32 vector) {
  settle_flags();
  m68k_regs.pc = next;
  m68k_core::enter_exception(vector);
  m68k_chain.exceptions++;
  return m68k_regs.pc;
}

i32 execute_generic(const m68k_insn* in, u32* next_pc) {
  exec_args x = exec_args_of(in);
  *next_pc = x.next;
  i32 status = group_of(in->kind)(x);
  if (status >= M68K_EXCEPTION) {
    // The handler is the next PC; the PC register stays as it was.
    const u32 pc = m68k_regs.pc;
    x.next = take_exception(x.next, static_cast<u32>(status - M68K_EXCEPTION));
    m68k_regs.pc = pc;
    status = 0;
  }
  if (status != 0) return status;
  *next_pc = x.next;
  return 0;
}

}  // namespace m68k_interp_detail
