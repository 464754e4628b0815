// Run modes of the Tier-3 68000 interpreter.
#include "core/m68k_run.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/glue_state.h"
#include "core/m68k_decode.h"
#include "core/m68k_interp.h"
#include "core/m68k_interp_bus.h"
#include "core/m68k_interp_internal.h"
#include "core/m68k_interp_wait.h"
#include "core/m68k_regs.h"
#include "machine/bus.h"

u8 m68k_interp_hook_enabled = 0;
i32 (*m68k_interp_hook)(u32 pc) = nullptr;

namespace {

enum run_mode { RUN_CAPSULE, RUN_HANDLER, RUN_RAM };

inline bool runnable(u32 pc, run_mode mode) {
  if (pc < 0x400000) return true;
  return mode != RUN_HANDLER && pc >= 0xFF0000;
}

// The end of runnable memory the chain tests after jumps.
inline u32 pc_limit_of(run_mode mode) { return mode == RUN_HANDLER ? 0x400000u : 0x1000000u; }

}  // namespace

// Recently decoded instructions, by PC (m68k_cache_entry).
//
// An entry stays while the code it was decoded from is unchanged, so a hit
// needs no look at the code: every write to work RAM through the bus that
// starts in a page holding decoded code drops the entries whose bytes it may
// change (bus_code_pages), and code that replaces the ROM image or work RAM
// wholesale says so (m68k_interp_code_changed, m68k_interp_ram_changed).
//
// The record is used in place. A run nested inside a bus access (an interrupt
// side call while a routine's instruction is half done) must not overwrite
// the entry the suspended instruction is still reading: a run that meets a
// slot it would replace whose entry is executing below it decodes into a
// record of its own instead.
namespace {

inline constexpr u32 slot_index(u32 pc) { return (pc >> 1) & (M68K_CACHE_SLOTS - 1); }

// Keys no PC looked up in slot s can have, as their bits 1-11 name the
// neighbouring slot. An entry that needs attention before it runs (an RTE,
// an uncovered ROM word, the stop address of the stepped run) is
// keyed by its PC with bit 1 flipped, so the quick test of the key (the
// loops' and the chain's) lets only plain entries through; an empty slot's
// key is odd, so it is neither.
inline constexpr u32 attention_key(u32 pc) { return pc ^ 2; }
inline constexpr u32 empty_key(u32 s) { return ((s ^ 1) << 1) | 1; }

// Whether the entry is the one decoded at pc (24 bits).
inline bool holds(const m68k_cache_entry* e, u32 pc) { return e->key == pc || e->key == attention_key(pc); }

// The stop address of the last stepped run (m68k_interp_step_until), whose
// entry needs attention so that the chain stops there; above 24 bits: none.
u32 stop_pc = 0xFFFFFFFFu;

void relink_to(m68k_cache_entry* s);

inline void update_attention(m68k_cache_entry* e, u32 pc) {
  const bool attention = e->flow == M68K_FLOW_RTE || e->uncovered || pc == stop_pc;
  e->attention = attention;
  e->key = attention ? attention_key(pc) : pc;
  relink_to(e);
}

constexpr m68k_cache_table empty_cache() {
  m68k_cache_table c{};
  for (u32 s = 0; s < M68K_CACHE_SLOTS; ++s) c.e[s].key = empty_key(s);
  return c;
}

}  // namespace

constinit m68k_cache_table m68k_cache = empty_cache();
u32 m68k_ram_code_marked = 0;

namespace {

m68k_cache_entry* const decode_cache = m68k_cache.e;

// Every entry's line (see m68k_cache_entry) follows the key of the slot of its
// next_pc: whatever changes a key relinks the entries whose next that slot is
// (relink_to). Those lie in the five slots before it, as an instruction has at
// most 10 bytes, but for a staying BRA, whose line is always the miss. A
// record decoded on the side (not in a slot) keeps the miss too.
inline bool in_cache(const m68k_cache_entry* e) {
  return reinterpret_cast<uintptr_t>(e) - reinterpret_cast<uintptr_t>(decode_cache) < sizeof m68k_cache.e;
}

inline void link_line(m68k_cache_entry* r) {
  m68k_cache_entry* const n = r->next;
  if (n != nullptr && n->key == r->next_pc && !m68k_branch_stays(&r->in)) {
    r->line_run = n->run;
    r->line = n;
  } else {
    r->line_run = m68k_line_miss;
    r->line = r;
  }
}

void relink_to(m68k_cache_entry* s) {
  if (!in_cache(s)) return;
  const u32 i = static_cast<u32>(s - decode_cache);
  for (u32 k = 1; k <= M68K_MAX_INSN_BYTES / 2; ++k) {
    m68k_cache_entry* const r = &decode_cache[(i - k) & (M68K_CACHE_SLOTS - 1)];
    if (r->next == s) link_line(r);
  }
}

void relink_all() {
  for (u32 s = 0; s < M68K_CACHE_SLOTS; ++s) link_line(&decode_cache[s]);
}

inline void drop(m68k_cache_entry* e) {
  e->key = empty_key(static_cast<u32>(e - decode_cache));
  relink_to(e);
}

// Drops the entries whose code may include work-RAM offsets [begin, end):
// those that start up to 9 bytes before (an instruction has at most 10), but
// not below work RAM (the code that runs past $FFFFFF is ROM).
void drop_ram_code(u32 begin, u32 end) {
  const u32 from = begin >= M68K_MAX_INSN_BYTES - 1 ? begin - (M68K_MAX_INSN_BYTES - 1) : 0;
  for (u32 pc = 0xFF0000 + from; pc < 0xFF0000 + end; ++pc) {
    m68k_cache_entry* e = &decode_cache[slot_index(pc)];
    if (holds(e, pc)) drop(e);
  }
}

// A write of `bytes` bytes at work-RAM offset `offset`, wrapping at the end
// of work RAM as the bus does.
void ram_code_written(u32 offset, u32 bytes) {
  const u32 n = bytes < WORK_RAM_SIZE ? bytes : WORK_RAM_SIZE;
  const u32 end = offset + n;
  drop_ram_code(offset, end < WORK_RAM_SIZE ? end : WORK_RAM_SIZE);
  if (end > WORK_RAM_SIZE) drop_ram_code(0, end - WORK_RAM_SIZE);
}

// Marks the work-RAM pages an entry's code lies in, and the page before the
// first (a write that starts there may run over into it).
void mark_ram_pages(u32 pc, u32 length) {
  bus_code_written = ram_code_written;
  m68k_ram_code_marked = 1;
  const u32 first = (pc & 0xFFFF) >> BUS_RAM_PAGE_SHIFT;
  u32 last_byte = pc + length - 1;
  if (last_byte > 0xFFFFFF) last_byte = 0xFFFFFF;  // beyond it the code is ROM
  const u32 last = (last_byte & 0xFFFF) >> BUS_RAM_PAGE_SHIFT;
  bus_code_pages[(first - 1) & 0xFF] = 1;
  for (u32 p = first; p <= last; ++p) bus_code_pages[p] = 1;
}

void fill(m68k_cache_entry* e, const m68k_decoder* dec, u32 pc) {
  m68k_decode(dec, pc, &e->in);
  e->run = m68k_interp_thread(&e->in);
  const i32 n = m68k_interp_cycles(&e->in);
  e->cycles = static_cast<u16>(n < 0 ? 4 : n);
  e->cost = m68k_cost_of(e->cycles);
  m68k_entry_prepare(e);
  e->in_rom = pc < 0x400000;
  e->uncovered = e->in_rom;
  switch (e->in.kind) {
    case M68K_JSR:
    case M68K_BSR: e->flow = M68K_FLOW_CALL; break;
    case M68K_RTS:
    case M68K_RTR: e->flow = M68K_FLOW_RETURN; break;
    case M68K_RTE: e->flow = M68K_FLOW_RTE; break;
    default: e->flow = M68K_FLOW_NONE; break;
  }
  update_attention(e, pc);
  if (in_cache(e)) link_line(e);
  if (pc >= 0xFF0000) mark_ram_pages(pc, static_cast<u32>(e->in.length));
}

// Whether the entry's instruction is executing in a run or step that the
// current one is nested in.
bool suspended_below(const m68k_cache_entry* e) {
  const m68k_chain_state& c = m68k_chain;
  if (c.suspended_count > M68K_CHAIN_NESTING) return true;
  for (u32 i = 0; i < c.suspended_count; i++) {
    if (c.suspended[i] == e) return true;
  }
  return false;
}

// The entry for the instruction at pc (24 bits) when the quick check
// failed: the cached one, else decoded anew into its slot, or into *spare
// while that slot's entry is executing below.
[[gnu::noinline]] m68k_cache_entry* lookup_slow(u32 pc, m68k_cache_entry* spare) {
  m68k_cache_entry* e = &decode_cache[slot_index(pc)];
  if (holds(e, pc)) return e;
  m68k_cache_entry* out = suspended_below(e) ? spare : e;
  fill(out, m68k_interp_decoder(), pc);
  return out;
}

// The adapter's interpreter hook is asked only while its switch is on (it is
// off in this runner): read once per run.
inline bool hook_wanted() { return m68k_interp_hook_enabled && m68k_interp_hook; }
inline bool hook_ran(u32 pc) {
  m68k_interp_settle_flags();
  return m68k_interp_hook(pc) != 0;
}

// Marks the instruction's ROM word covered; an entry needs it only once.
inline void cover(m68k_cache_entry* e) {
  const u32 pc = static_cast<u32>(e->in.pc);
  if (u8* map = m68k_interp_coverage) [[likely]]
    map[pc >> 4] |= static_cast<u8>(1u << ((pc >> 1) & 7));
  else m68k_interp_note_coverage(pc);
  e->uncovered = 0;
  update_attention(e, pc);
}

// Runs the entry's instruction and the chain after it (coverage marked by
// the caller): M68K_CHAIN_EXIT with the next PC in the PC register, else the
// run's status (halt PC and opcode recorded).
inline i32 enter(m68k_cache_entry* e) {
  m68k_chain.executing = e;
  m68k_chain_rebase();
  return e->run(e, m68k_chain.meter);
}

// The loop of a run: it looks at each PC the chain leaves to it, takes the
// run's end (its last return, an RTE) and uncovered ROM words, and enters
// the chain again; the handlers of calls and returns keep the run's depth
// (m68k_chain.depth, counted from M68K_DEPTH_OPEN in the exception-handler
// run, whose returns do not end it). With HOOK the adapter's interpreter
// hook is asked before every instruction, so the chain runs one instruction
// at a time and every one takes the slow path.
template <run_mode MODE, bool HOOK> i32 run_loop(u32* exit_pc) {
  i64& depth = m68k_chain.depth;
  constexpr i64 base = MODE == RUN_HANDLER ? M68K_DEPTH_OPEN : 0;
  m68k_cache_entry spare;
  for (;;) {
    // The quick path: a cached plain entry for the PC as it stands, which
    // makes it a 24-bit PC in runnable memory (any run's for a routine or RAM
    // code; the handler run also wants ROM).
    u32 at = m68k_regs.pc;
    m68k_cache_entry* e = m68k_slot_of(at);
    bool hit = !HOOK && e->key == at;
    if constexpr (MODE == RUN_HANDLER) hit = hit && e->in_rom;
    if (!hit) [[unlikely]] {
      // A cached entry that needs attention is as good as a plain one.
      bool cached = !HOOK && e->key == attention_key(at);
      if constexpr (MODE == RUN_HANDLER) cached = cached && e->in_rom;
      if (!cached) {
        at &= 0xFFFFFF;
        m68k_regs.pc = at;
        if (!runnable(at, MODE)) {
          m68k_interp_halt_pc = at;
          return M68K_RUN_NOT_RUNNABLE;
        }
        if (HOOK && hook_ran(at)) {
          // The hook ran the routine at this PC: take its return.
          if (depth == base) {
            if (exit_pc) *exit_pc = m68k_bus_read32(m68k_regs.a[7]) & 0xFFFFFF;
            return M68K_RUN_DONE;
          }
          m68k_regs.pc = m68k_bus_read32(m68k_regs.a[7]);
          m68k_regs.a[7] += 4;
          depth--;
          continue;
        }
        e = lookup_slow(at, &spare);
      }
    }
    if constexpr (MODE != RUN_HANDLER) {
      // A return at depth 0: the run's end, not executed (nor covered).
      if (e->flow == M68K_FLOW_RETURN && depth == 0) [[unlikely]] {
        if (e->in.kind == M68K_RTR) {
          // Pop the condition codes, leaving A7 at the return address like an
          // RTS would, so the caller's check sees the slot the exit came from.
          const u16 ccr = m68k_bus_read16(m68k_regs.a[7]);
          m68k_interp_settle_flags();
          m68k_regs.sr = static_cast<u16>((m68k_regs.sr & ~0x1F) | (ccr & 0x1F));
          m68k_regs.a[7] += 2;
        }
        if (exit_pc) *exit_pc = m68k_bus_read32(m68k_regs.a[7]) & 0xFFFFFF;
        return M68K_RUN_DONE;
      }
    }
    if (e->attention) [[unlikely]] {
      // An RTE (the run's end, unless it returns from an exception the run
      // took), or a ROM word not yet marked covered.
      if (e->flow == M68K_FLOW_RTE) {
        if (m68k_chain.exceptions != 0) {
          m68k_chain.exceptions--;
        } else if constexpr (MODE == RUN_HANDLER) {
          if (depth == base) return M68K_RUN_DONE;
        } else if constexpr (MODE == RUN_RAM) {
          // The RAM code returns from an exception: drop the return addresses of
          // the calls this run made; the translated code that entered it unwinds.
          m68k_regs.a[7] += 4u * static_cast<u32>(depth);
          *unwind_ptr = 1;
          glue_charge(e->cycles);
          if (exit_pc) *exit_pc = 0;
          return M68K_RUN_DONE;
        }
      }
      if (e->uncovered) cover(e);
    }
    if constexpr (HOOK) {
      m68k_chain.left = 0;
      if (const i32 status = enter(e); status != M68K_CHAIN_EXIT) [[unlikely]]
        return status;
      if (--m68k_interp_steps_left < 0) [[unlikely]] {
        m68k_interp_halt_pc = m68k_regs.pc & 0xFFFFFF;
        return M68K_RUN_LIMIT;
      }
    } else {
      m68k_chain_arm_run();
      const i32 status = enter(e);
      m68k_interp_steps_left = m68k_chain.left + m68k_chain.run_rest;
      if (status != M68K_CHAIN_EXIT) [[unlikely]]
        return status;
      if (m68k_interp_steps_left < 0) [[unlikely]] {
        m68k_interp_halt_pc = m68k_regs.pc & 0xFFFFFF;
        return M68K_RUN_LIMIT;
      }
    }
  }
}

template <run_mode MODE> i32 run(u32 pc, u32* exit_pc) {
  const m68k_chain_saved saved = m68k_chain_enter(M68K_CHAIN_RUN, pc_limit_of(MODE));
  m68k_chain.depth = MODE == RUN_HANDLER ? M68K_DEPTH_OPEN : 0;  // run_loop's base
  m68k_interp_steps_left = static_cast<i64>(M68K_RUN_STEP_LIMIT);
  m68k_regs.pc = pc & 0xFFFFFF;
  m68k_interp_targets.count = 0;
  if (exit_pc) *exit_pc = 0;
  const i32 status = hook_wanted() ? run_loop<MODE, true>(exit_pc) : run_loop<MODE, false>(exit_pc);
  m68k_chain_leave(saved);
  m68k_interp_settle_flags();
  return status;
}

}  // namespace

i32 m68k_interp_run_capsule(u32 pc, u32* exit_pc) { return run<RUN_CAPSULE>(pc, exit_pc); }

i32 m68k_interp_run_handler(u32 pc) { return run<RUN_HANDLER>(pc, nullptr); }

i32 m68k_interp_run_ram(u32 pc, u32* exit_pc) { return run<RUN_RAM>(pc, exit_pc); }

namespace {

// The stepped run's stop address: its entry, cached or decoded later, needs
// attention; the previous one's no longer does.
void set_stop_pc(u32 pc) {
  if (pc == stop_pc) return;
  const u32 old = stop_pc;
  stop_pc = pc;
  for (u32 at : {old, pc}) {
    m68k_cache_entry* e = &decode_cache[slot_index(at)];
    if (at <= 0xFFFFFF && holds(e, at)) update_attention(e, at);
  }
}

// One step from the PC register as it stands (a 24-bit PC unless it misses)
// with the chain's count as set by the caller: the slow path of a miss (the
// range test, the hook, the decode; a record decoded on the side lives here
// while it runs), the coverage of an entry that needs it, then the chain.
// M68K_RUN_DONE when the chain ended with the next PC in the register.
template <bool HOOK> [[gnu::always_inline]] inline i32 step_from(u32 at) {
  m68k_cache_entry* e = m68k_slot_of(at);
  if (HOOK || e->key != at) [[unlikely]] {
    if (HOOK || e->key != attention_key(at)) {
      at &= 0xFFFFFF;
      m68k_regs.pc = at;
      if (!runnable(at, RUN_CAPSULE)) {
        m68k_interp_halt_pc = at;
        return M68K_RUN_NOT_RUNNABLE;
      }
      if (HOOK && hook_ran(at)) {
        m68k_regs.pc = m68k_bus_read32(m68k_regs.a[7]);
        m68k_regs.a[7] += 4;
        return M68K_RUN_DONE;
      }
      m68k_cache_entry spare;
      e = lookup_slow(at, &spare);
      if (e->uncovered) cover(e);
      const i32 status = enter(e);
      return status == M68K_CHAIN_EXIT ? M68K_RUN_DONE : status;
    }
    // A cached entry that needs attention: here only a ROM word to mark.
    if (e->uncovered) cover(e);
  }
  const i32 status = enter(e);
  return status == M68K_CHAIN_EXIT ? M68K_RUN_DONE : status;
}

template <bool HOOK> i32 steps_until(u32 stop) {
  for (;;) {
    const u32 at = m68k_regs.pc;
    if ((at & 0xFFFFFF) == stop) return M68K_RUN_DONE;
    // With the hook every instruction goes back to this loop.
    m68k_chain.left = HOOK ? 0 : M68K_CHAIN_SPAN;
    if (const i32 status = step_from<HOOK>(at); status != M68K_RUN_DONE) return status;
  }
}

}  // namespace

i32 m68k_interp_step() {
  const u32 at = m68k_regs.pc;
  const m68k_chain_saved saved = m68k_chain_enter(M68K_CHAIN_STEP, 0x1000000);
  const i32 status = m68k_interp_hook_enabled ? step_from<true>(at) : step_from<false>(at);
  m68k_chain_leave(saved);
  m68k_interp_settle_flags();
  return status;
}

i32 m68k_interp_step_until(u32 stop) {
  const m68k_chain_saved saved = m68k_chain_enter(M68K_CHAIN_STEP, 0x1000000);
  set_stop_pc(stop);
  const i32 status = hook_wanted() ? steps_until<true>(stop) : steps_until<false>(stop);
  m68k_chain_leave(saved);
  m68k_interp_settle_flags();
  return status;
}

// An entry that is executing keeps its record; only its key goes.
void m68k_interp_code_changed() {
  for (u32 s = 0; s < M68K_CACHE_SLOTS; ++s) decode_cache[s].key = empty_key(s);
  relink_all();
  std::memset(bus_code_pages, 0, sizeof bus_code_pages);
  m68k_ram_code_marked = 0;
  m68k_wait_forget_park();
}

void m68k_interp_ram_changed() {
  for (u32 s = 0; s < M68K_CACHE_SLOTS; ++s) {
    if (decode_cache[s].key >= 0xFF0000) decode_cache[s].key = empty_key(s);
  }
  relink_all();
  m68k_wait_forget_park();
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
