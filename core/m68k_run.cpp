// Run modes of the Tier-3 68000 interpreter.
#include "core/m68k_run.h"

#include "core/glue_state.h"
#include "core/m68k_decode.h"
#include "core/m68k_interp.h"
#include "core/m68k_interp_bus.h"

u64 m68k_interp_steps = 0;
u8 m68k_interp_hook_enabled = 0;
i32 (*m68k_interp_hook)(u32 pc) = nullptr;

namespace {

enum run_mode { RUN_CAPSULE, RUN_HANDLER, RUN_RAM };

inline bool runnable(u32 pc, run_mode mode) {
  if (pc < 0x400000) return true;
  return mode != RUN_HANDLER && pc >= 0xFF0000;
}

// Recently decoded instructions, by PC. An entry is used only while the code
// words it was decoded from are still in memory, so code that changes (work
// RAM, a reloaded ROM image) is decoded again. The record is copied out: a
// run nested inside a bus access may reuse the slot.
constexpr u32 DECODE_CACHE_SLOTS = 2048;
m68k_insn decode_cache[DECODE_CACHE_SLOTS];

inline u16 code_word(u32 a) {
  return static_cast<u16>((m68k_code_byte(a) << 8) | m68k_code_byte(a + 1));
}

inline void decode_at(const m68k_decoder* dec, u32 pc, m68k_insn* out) {
  m68k_insn& e = decode_cache[(pc >> 1) & (DECODE_CACHE_SLOTS - 1)];
  if (e.word_count > 0 && static_cast<u32>(e.pc) == pc) {
    bool same = true;
    for (i32 i = 0; i < e.word_count; i++) {
      if (code_word(pc + 2 * static_cast<u32>(i)) != e.words[i]) {
        same = false;
        break;
      }
    }
    if (same) {
      *out = e;
      return;
    }
  }
  m68k_decode(dec, pc, &e);
  *out = e;
}

inline bool hook_ran(u32 pc) { return m68k_interp_hook_enabled && m68k_interp_hook && m68k_interp_hook(pc) != 0; }

// Accounting of one interpreted instruction, as translated code does it.
inline void charge(const m68k_insn* in) {
  const i32 n = m68k_interp_cycles(in);
  glue_charge(n < 0 ? 4u : static_cast<u32>(n));
}

inline i32 unimplemented(const m68k_insn* in) {
  m68k_interp_halt_pc = static_cast<u32>(in->pc);
  m68k_interp_halt_op = in->words[0];
  return M68K_RUN_UNIMPL;
}

i32 run(run_mode mode, u32 pc, u32* exit_pc) {
  m68k_interp_steps = 0;
  m68k_regs.pc = pc & 0xFFFFFF;
  m68k_interp_targets.count = 0;
  if (exit_pc) *exit_pc = 0;
  i32 depth = 0;
  const m68k_decoder* dec = m68k_interp_decoder();
  for (;;) {
    const u32 at = m68k_regs.pc & 0xFFFFFF;
    m68k_regs.pc = at;
    if (!runnable(at, mode)) {
      m68k_interp_halt_pc = at;
      return M68K_RUN_NOT_RUNNABLE;
    }
    if (hook_ran(at)) {
      // The hook ran the routine at this PC: take its return.
      if (depth == 0) {
        if (exit_pc) *exit_pc = m68k_bus_read32(m68k_regs.a[7]) & 0xFFFFFF;
        return M68K_RUN_DONE;
      }
      m68k_regs.pc = m68k_bus_read32(m68k_regs.a[7]);
      m68k_regs.a[7] += 4;
      depth--;
      continue;
    }
    m68k_insn in;
    decode_at(dec, at, &in);
    if (mode == RUN_HANDLER) {
      if (depth == 0 && in.kind == M68K_RTE) return M68K_RUN_DONE;
    } else {
      if (depth == 0 && in.kind == M68K_RTS) {
        if (exit_pc) *exit_pc = m68k_bus_read32(m68k_regs.a[7]) & 0xFFFFFF;
        return M68K_RUN_DONE;
      }
      if (depth == 0 && in.kind == M68K_RTR) {
        // Pop the condition codes, leaving A7 at the return address like an
        // RTS would, so the caller's check sees the slot the exit came from.
        const u16 ccr = m68k_bus_read16(m68k_regs.a[7]);
        m68k_regs.sr = static_cast<u16>((m68k_regs.sr & ~0x1F) | (ccr & 0x1F));
        m68k_regs.a[7] += 2;
        if (exit_pc) *exit_pc = m68k_bus_read32(m68k_regs.a[7]) & 0xFFFFFF;
        return M68K_RUN_DONE;
      }
      if (mode == RUN_RAM && in.kind == M68K_RTE) {
        // The RAM code returns from an exception: drop the return addresses of
        // the calls this run made; the translated code that entered it unwinds.
        m68k_regs.a[7] += 4u * static_cast<u32>(depth);
        *unwind_ptr = 1;
        charge(&in);
        if (exit_pc) *exit_pc = 0;
        return M68K_RUN_DONE;
      }
    }
    m68k_interp_unimpl = 0;
    u32 next = 0;
    const i32 status = m68k_interp_execute(&in, &next);
    if (status != 0) return status;
    if (m68k_interp_unimpl) return unimplemented(&in);
    m68k_regs.pc = next;
    charge(&in);  // may yield; the PC is taken from the register file again
    switch (in.kind) {
      case M68K_JSR:
      case M68K_BSR: depth++; break;
      case M68K_RTS:
      case M68K_RTR: depth--; break;
      default: break;
    }
    if (++m68k_interp_steps > M68K_RUN_STEP_LIMIT) {
      m68k_interp_halt_pc = m68k_regs.pc & 0xFFFFFF;
      return M68K_RUN_LIMIT;
    }
  }
}

}  // namespace

i32 m68k_interp_run_capsule(u32 pc, u32* exit_pc) { return run(RUN_CAPSULE, pc, exit_pc); }

i32 m68k_interp_run_handler(u32 pc) { return run(RUN_HANDLER, pc, nullptr); }

i32 m68k_interp_run_ram(u32 pc, u32* exit_pc) { return run(RUN_RAM, pc, exit_pc); }

i32 m68k_interp_step() {
  const u32 at = m68k_regs.pc & 0xFFFFFF;
  m68k_regs.pc = at;
  if (!runnable(at, RUN_CAPSULE)) {
    m68k_interp_halt_pc = at;
    return M68K_RUN_NOT_RUNNABLE;
  }
  if (hook_ran(at)) {
    m68k_regs.pc = m68k_bus_read32(m68k_regs.a[7]);
    m68k_regs.a[7] += 4;
    return M68K_RUN_DONE;
  }
  m68k_insn in;
  decode_at(m68k_interp_decoder(), at, &in);
  m68k_interp_unimpl = 0;
  u32 next = 0;
  const i32 status = m68k_interp_execute(&in, &next);
  if (status != 0) return status;
  if (m68k_interp_unimpl) return unimplemented(&in);
  m68k_regs.pc = next;
  charge(&in);
  return M68K_RUN_DONE;
}

i32 m68k_interp_dump_coverage(FILE* out) {
  if (!m68k_interp_coverage) return -1;
  i32 written = 0;
  for (u32 byte = 0; byte < M68K_COVERAGE_BYTES; byte++) {
    const u8 bits = m68k_interp_coverage[byte];
    if (!bits) continue;
    for (u32 b = 0; b < 8; b++) {
      if (bits & (1u << b)) {
        std::fprintf(out, "%06X\n", (byte << 4) | (b << 1));
        written++;
      }
    }
  }
  return written;
}
