// The general executor of the Tier-3 interpreter as the interpreter's other
// files use it: the register and operand helpers it shares with the
// specialised handlers, the handlers of its groups (for the records that
// have no specialised handler), and the executor itself.
#pragma once

#include <bit>
#include <cstring>

#include "base/types.h"
#include "core/m68k_decode.h"
#include "core/m68k_interp.h"
#include "core/m68k_interp_flags.h"
#include "core/m68k_interp_internal.h"  // m68k_thread
#include "core/m68k_regs.h"

namespace m68k_interp_detail {

inline u32& D(u32 r) { return m68k_regs.d[r & 7]; }
inline u32& A(u32 r) { return m68k_regs.a[r & 7]; }

// Step of (An)+ and -(An): a byte access through A7 keeps it even.
inline u32 ea_step(i32 sz, u32 r) {
  if (sz == M68K_SZ_L) return 4;
  if (sz == M68K_SZ_W) return 2;
  return (r & 7) == 7 ? 2 : 1;
}

// The long held in words[i] and words[i + 1], high word first, in one load.
inline u32 words32(const m68k_insn* in, u32 i) {
  u32 pair;
  std::memcpy(&pair, &in->words[i], sizeof pair);
  return std::rotl(pair, 16);
}

inline u32 brief_ext(u16 ext) {
  u32 x = (ext & 0x8000) ? A((ext >> 12) & 7) : D((ext >> 12) & 7);
  if (!(ext & 0x0800)) x = sext16(x);
  return sext8(ext) + x;
}

inline i32 not_executed(const m68k_insn* in) {
  m68k_interp_halt_pc = static_cast<u32>(in->pc);
  m68k_interp_halt_op = in->words[0];
  return 1;
}

// Enters the handler of exception `vector` raised by an instruction whose
// next PC is `next`: SR settled, the frame of `next` and SR (the core's
// entry, core/glue_trap.h), the run's count of exceptions (m68k_chain_state)
// one up; the PC register is left at the handler, which is returned.
u32 take_exception(u32 next, u32 vector);

// A zero divisor of DIVU or DIVS: C cleared, N, Z and V (which the 68000
// leaves undefined) kept, and the divide-by-zero exception.
inline i32 zero_divisor() {
  settle_flags();
  m68k_regs.sr = static_cast<u16>(m68k_regs.sr & ~F_C);
  return M68K_EXCEPTION + 5;
}

// The handler of the general executor's group for a record that has no
// specialised one: the group's body in front of the chain's dispatch, on
// the chain's counters when the record reaches no memory (registers and
// immediates only), else as a plain body.
m68k_thread group_handler(const m68k_insn* in);

// Every kind, size and addressing mode: the reference executor that the
// specialised handlers stand in for on the common cases (the next PC as
// m68k_interp_execute gives it).
i32 execute_generic(const m68k_insn* in, u32* next_pc);

}  // namespace m68k_interp_detail
