// Z80 CPU core on its record: every access through the record's callbacks,
// one handler per opcode of each table (its table's body folded onto that
// opcode) for dispatch to go through, the step with the EI delay and the
// interrupts, power-on.
#include "machine/z80.h"

#include <array>
#include <cstdio>
#include <utility>

#include "machine/z80_exec.h"
#include "machine/z80_internal.h"
#include "machine/z80_ops.h"

namespace {

using namespace z80_detail;

// The record as the bodies' context: every access through its callbacks,
// T-states counted on it at once, no branch reported, the prefixed tables
// through their handlers (defined below).
struct record_ctx {
  using regs = z80_state;
  Z80_INLINE u8 read(z80_state* z, u16 a) { return z->mem_read(z->user, a); }
  Z80_INLINE void write(z80_state* z, u16 a, u8 v) { z->mem_write(z->user, a, v); }
  Z80_INLINE u8 in(z80_state* z, u8 port) { return z->port_in(z, port); }
  Z80_INLINE void out(z80_state* z, u8 port, u8 v) { z->port_out(z, port, v); }
  Z80_INLINE u8 imm8(z80_state* z) {
    u8 v = read(z, z->pc);
    z->pc = static_cast<u16>(z->pc + 1);
    return v;
  }
  Z80_INLINE void cost(z80_state* z, u32 t) { z->tstates += t; }
  Z80_INLINE void table_cost(z80_state* z, u32 t) { z->tstates += t; }
  Z80_INLINE u8 watch(const z80_state*) { return 0; }
  Z80_INLINE z80_state* record(z80_state* z) { return z; }
  // Every prefixed instruction ends its step with the step checks.
  static void cb(z80_state* z, u8 op);
  static void index_cb(z80_state* z, u8 op, u16 ea);
  static u8 index(z80_state* z, u8 op, u16& x);
  static u8 ed(z80_state* z, u8 op);
};

using exec = z80_exec<record_ctx>;

// One handler per opcode of each table, so that each pays only for the
// registers its own instruction needs.
using handler = void (*)(z80_state*);
using index_handler = void (*)(z80_state*, u16&);
using index_cb_handler = void (*)(z80_state*, u16);

template <u8 OP> void main_op(z80_state* z) { exec::run_main_body(z, OP); }
template <std::size_t... I> constexpr std::array<handler, 256> main_handlers(std::index_sequence<I...>) {
  return {{&main_op<static_cast<u8>(I)>...}};
}
constexpr std::array<handler, 256> MAIN = main_handlers(std::make_index_sequence<256>{});

Z80_INLINE void run_main(z80_state* z, u8 op) { MAIN[op](z); }

// An opcode without an index form after DD or FD: the prefix was a 4
// T-state no-op and the opcode runs unprefixed (its fetch already counted
// in R).
Z80_INLINE void unindexed(z80_state* z, u8 op) {
  exec::cost(z, 4);
  run_main(z, op);
}

template <u8 OP> void cb_op(z80_state* z) { exec::run_cb_body(z, OP); }
template <u8 OP> void ed_op(z80_state* z) { exec::run_ed_body(z, OP); }
template <u8 OP> void index_op(z80_state* z, u16& x) {
  if constexpr (has_index_form(OP)) exec::run_index_body(z, OP, x);
  else unindexed(z, OP);
}
template <u8 OP> void index_cb_op(z80_state* z, u16 ea) { exec::run_index_cb_body(z, OP, ea); }
template <std::size_t... I> constexpr std::array<handler, 256> cb_handlers(std::index_sequence<I...>) {
  return {{&cb_op<static_cast<u8>(I)>...}};
}
template <std::size_t... I> constexpr std::array<handler, 256> ed_handlers(std::index_sequence<I...>) {
  return {{&ed_op<static_cast<u8>(I)>...}};
}
template <std::size_t... I> constexpr std::array<index_handler, 256> index_handlers(std::index_sequence<I...>) {
  return {{&index_op<static_cast<u8>(I)>...}};
}
template <std::size_t... I> constexpr std::array<index_cb_handler, 256> index_cb_handlers(std::index_sequence<I...>) {
  return {{&index_cb_op<static_cast<u8>(I)>...}};
}
constexpr std::array<handler, 256> CB = cb_handlers(std::make_index_sequence<256>{});
constexpr std::array<handler, 256> ED = ed_handlers(std::make_index_sequence<256>{});
constexpr std::array<index_handler, 256> INDEX = index_handlers(std::make_index_sequence<256>{});
constexpr std::array<index_cb_handler, 256> INDEX_CB = index_cb_handlers(std::make_index_sequence<256>{});

inline void exec_main(z80_state* z, u8 opcode) {
  inc_r(z);
  run_main(z, opcode);
}
inline void exec_cb(z80_state* z, u8 op) {
  inc_r(z);
  CB[op](z);
}
inline void exec_index(z80_state* z, u8 op, u16& x) {
  inc_r(z);
  INDEX[op](z, x);
}
inline void exec_ed(z80_state* z, u8 op) {
  inc_r(z);
  ED[op](z);
}
inline void exec_index_cb(z80_state* z, u8 op, u16 ea) { INDEX_CB[op](z, ea); }

inline void record_ctx::cb(z80_state* z, u8 op) { exec_cb(z, op); }
inline void record_ctx::index_cb(z80_state* z, u8 op, u16 ea) { exec_index_cb(z, op, ea); }
inline u8 record_ctx::index(z80_state* z, u8 op, u16& x) {
  exec_index(z, op, x);
  return AFTER_CHECKS;
}
inline u8 record_ctx::ed(z80_state* z, u8 op) {
  exec_ed(z, op);
  return AFTER_CHECKS;
}

// ---- The step -------------------------------------------------------------------

inline void interrupt_push(z80_state* z, u16 target) {
  exec::push16(z, z->pc);
  z->pc = target;
  z->memptr = target;
}

// The rare part of a step: EI delay, NMI and maskable interrupt.
__attribute__((noinline)) void step_events(z80_state* z) {
  if (z->ei_delay) {
    if (--z->ei_delay == 0) z->state |= Z80_IFF1 | Z80_IFF2;
    return;
  }
  if (z->state & Z80_NMI_PENDING) {
    z->tstates += 11;
    z->state &= static_cast<u8>(~(Z80_IFF1 | Z80_HALTED | Z80_NMI_PENDING));
    inc_r(z);
    interrupt_push(z, 0x0066);
    return;
  }
  if ((z->state & (Z80_IFF1 | Z80_INT_PENDING)) != (Z80_IFF1 | Z80_INT_PENDING)) return;
  z->state &= static_cast<u8>(~(Z80_IFF1 | Z80_IFF2 | Z80_HALTED | Z80_INT_PENDING));
  inc_r(z);
  switch (z->im) {
    case 0:
      z->tstates += 11;
      exec_main(z, z->int_data);
      break;
    case 1:
      z->tstates += 13;
      interrupt_push(z, 0x0038);
      break;
    case 2: {
      z->tstates += 19;
      const u16 vector = exec::rd16(z, pair(z->i, z->int_data));
      interrupt_push(z, vector);
      break;
    }
    default: std::fprintf(stderr, "unsupported interrupt mode %d\n", z->im); break;
  }
}

// The end of a step: anything for step_events to do? A latched interrupt
// request counts only while IFF1 is set: a sound driver that runs with
// interrupts disabled keeps the request latched for the rest of the frame
// without paying for the call on every instruction.
Z80_INLINE void step_tail(z80_state* z) {
  if (z->ei_delay | FT.events[z->state]) step_events(z);
}

Z80_INLINE void step(z80_state* z) {
  u8 op = 0x00;  // a halted step is a NOP that leaves PC alone
  if (!(z->state & Z80_HALTED)) op = exec::imm8(z);
  inc_r(z);
  run_main(z, op);
  step_tail(z);
}

}  // namespace

// ---- Public entry points -------------------------------------------------------------

void z80_power_on(z80_state* z) {
  z->mem_read = nullptr;
  z->mem_write = nullptr;
  z->port_in = nullptr;
  z->port_out = nullptr;
  z->user = nullptr;
  z->tstates = 0;
  z->pc = 0x0000;
  z->sp = 0xFFFF;
  z->ix = 0;
  z->iy = 0;
  z->memptr = 0;
  z->a = 0xFF;
  z->b = z->c = z->d = z->e = z->h = z->l = 0;
  z->a_ = z->b_ = z->c_ = z->d_ = z->e_ = z->h_ = z->l_ = 0;
  z->f_ = 0;
  z->i = 0;
  z->r = 0;
  z->flags = 0xFF;
  z->ei_delay = 0;
  z->im = 0;
  z->int_data = 0;
  z->state &= static_cast<u8>(~(Z80_IFF1 | Z80_IFF2 | Z80_HALTED | Z80_INT_PENDING | Z80_NMI_PENDING));
}

void z80_step(z80_state* z) { step(z); }
void z80_finish_step(z80_state* z) { step_tail(z); }

void z80_exec_main(z80_state* z, u8 opcode) { exec_main(z, opcode); }
void z80_exec_cb(z80_state* z, u8 opcode) { exec_cb(z, opcode); }
void z80_exec_ed(z80_state* z, u8 opcode) { exec_ed(z, opcode); }
void z80_exec_index(z80_state* z, u8 opcode, u16& index) { exec_index(z, opcode, index); }
void z80_exec_index_cb(z80_state* z, u8 opcode, u16 address) { exec_index_cb(z, opcode, address); }

u8 z80_f_from_flags(u8 flags) { return FT.rev[flags]; }
u8 z80_flags_from_f(u8 f) { return FT.rev[f]; }
