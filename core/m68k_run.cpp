// Run modes of the Tier-3 68000 interpreter.
#include "core/m68k_run.h"

#include <cstring>

#include "core/glue_state.h"
#include "core/m68k_decode.h"
#include "core/m68k_interp.h"
#include "core/m68k_interp_bus.h"
#include "machine/bus.h"

i64 m68k_interp_steps_left = static_cast<i64>(M68K_RUN_STEP_LIMIT);
u8 m68k_interp_hook_enabled = 0;
i32 (*m68k_interp_hook)(u32 pc) = nullptr;

namespace {

enum run_mode { RUN_CAPSULE, RUN_HANDLER, RUN_RAM };

inline bool runnable(u32 pc, run_mode mode) {
  if (pc < 0x400000) return true;
  return mode != RUN_HANDLER && pc >= 0xFF0000;
}

// Recently decoded instructions, by PC, with what running one needs besides
// the record: its handler and its cycle count (which depends on nothing but
// the instruction words).
//
// An entry stays while the code it was decoded from is unchanged, so a hit
// needs no look at the code: every write to work RAM through the bus that
// starts in a page holding decoded code drops the entries whose bytes it may
// change (bus_code_pages), and code that replaces the ROM image or work RAM
// wholesale says so (m68k_interp_code_changed, m68k_interp_ram_changed).
//
// The record is used in place. A run nested inside a bus access (an interrupt
// side call while a routine's instruction is half done) must not overwrite
// the entry the suspended instruction is still reading: entries are pinned
// while they execute, and a run that meets a pinned slot it would replace
// decodes into a record of its own instead.
struct alignas(128) decode_entry {
  m68k_insn in;
  m68k_handler run;
  u32 key;         // the 24-bit PC, or attention_key of it; see empty_key
  u32 cycles;
  u32 pins;        // executions in progress
  i8 depth_step;   // +1 for JSR and BSR, -1 for RTS and RTR
  u8 flow;         // FLOW_*
  u8 in_rom;       // pc below $400000
  u8 attention;    // flow set, or a ROM word not yet marked covered
};
static_assert(sizeof(decode_entry) == 128);

enum : u8 { FLOW_NONE = 0, FLOW_CALL = 1, FLOW_RETURN = 2, FLOW_RTE = 3 };

constexpr u32 DECODE_CACHE_SLOTS = 2048;
constexpr u32 MAX_INSN_BYTES = 10;

inline constexpr u32 slot_index(u32 pc) { return (pc >> 1) & (DECODE_CACHE_SLOTS - 1); }

// Keys no PC looked up in slot s can have, as their bits 1-11 name the
// neighbouring slot. An entry that needs attention before it runs (a call, a
// return, an uncovered ROM word) is keyed by its PC with bit 1 flipped, so
// the loops' quick test of the key lets only plain entries through; an empty
// slot's key is odd, so it is neither.
inline constexpr u32 attention_key(u32 pc) { return pc ^ 2; }
inline constexpr u32 empty_key(u32 s) { return ((s ^ 1) << 1) | 1; }

// Whether the entry is the one decoded at pc (24 bits).
inline bool holds(const decode_entry* e, u32 pc) { return e->key == pc || e->key == attention_key(pc); }

inline void set_attention(decode_entry* e, u32 pc, bool attention) {
  e->attention = attention;
  e->key = attention ? attention_key(pc) : pc;
}

struct decode_cache_slots {
  decode_entry e[DECODE_CACHE_SLOTS];
};
constexpr decode_cache_slots empty_cache() {
  decode_cache_slots c{};
  for (u32 s = 0; s < DECODE_CACHE_SLOTS; ++s) c.e[s].key = empty_key(s);
  return c;
}
constinit decode_cache_slots cache = empty_cache();
decode_entry* const decode_cache = cache.e;

// The slot of (pc >> 1) mod the slot count, as a byte offset.
inline decode_entry* slot_of(u32 pc) {
  return reinterpret_cast<decode_entry*>(reinterpret_cast<char*>(decode_cache) +
                                         ((pc << 6) & ((DECODE_CACHE_SLOTS - 1) << 7)));
}

inline void drop(decode_entry* e) { e->key = empty_key(static_cast<u32>(e - decode_cache)); }

// Drops the entries whose code may include work-RAM offsets [begin, end):
// those that start up to 9 bytes before (an instruction has at most 10), but
// not below work RAM (the code that runs past $FFFFFF is ROM).
void drop_ram_code(u32 begin, u32 end) {
  const u32 from = begin >= MAX_INSN_BYTES - 1 ? begin - (MAX_INSN_BYTES - 1) : 0;
  for (u32 pc = 0xFF0000 + from; pc < 0xFF0000 + end; ++pc) {
    decode_entry* e = &decode_cache[slot_index(pc)];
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
  const u32 first = (pc & 0xFFFF) >> BUS_RAM_PAGE_SHIFT;
  u32 last_byte = pc + length - 1;
  if (last_byte > 0xFFFFFF) last_byte = 0xFFFFFF;  // beyond it the code is ROM
  const u32 last = (last_byte & 0xFFFF) >> BUS_RAM_PAGE_SHIFT;
  bus_code_pages[(first - 1) & 0xFF] = 1;
  for (u32 p = first; p <= last; ++p) bus_code_pages[p] = 1;
}

void fill(decode_entry* e, const m68k_decoder* dec, u32 pc) {
  m68k_decode(dec, pc, &e->in);
  e->run = m68k_interp_handler(&e->in);
  const i32 n = m68k_interp_cycles(&e->in);
  e->cycles = n < 0 ? 4u : static_cast<u32>(n);
  e->pins = 0;
  e->in_rom = pc < 0x400000;
  e->depth_step = 0;
  switch (e->in.kind) {
    case M68K_JSR:
    case M68K_BSR:
      e->flow = FLOW_CALL;
      e->depth_step = 1;
      break;
    case M68K_RTS:
    case M68K_RTR:
      e->flow = FLOW_RETURN;
      e->depth_step = -1;
      break;
    case M68K_RTE: e->flow = FLOW_RTE; break;
    default: e->flow = FLOW_NONE; break;
  }
  set_attention(e, pc, e->flow != FLOW_NONE || e->in_rom);
  if (pc >= 0xFF0000) mark_ram_pages(pc, static_cast<u32>(e->in.length));
}

// The entry for the instruction at pc (24 bits) when the loop's quick check
// failed: the cached one, else decoded anew into its slot, or into *spare
// while that slot is executing.
[[gnu::noinline]] decode_entry* lookup_slow(u32 pc, decode_entry* spare) {
  decode_entry* e = &decode_cache[slot_index(pc)];
  if (holds(e, pc)) return e;
  decode_entry* out = e->pins == 0 ? e : spare;
  fill(out, m68k_interp_decoder(), pc);
  return out;
}

// The adapter's interpreter hook is asked only while its switch is on (it is
// off in this runner): read once per run.
inline bool hook_wanted() { return m68k_interp_hook_enabled && m68k_interp_hook; }
inline bool hook_ran(u32 pc) { return m68k_interp_hook(pc) != 0; }

// Marks the instruction's ROM word covered; an entry needs it only once.
inline void cover(decode_entry* e) {
  const u32 pc = static_cast<u32>(e->in.pc);
  if (u8* map = m68k_interp_coverage) [[likely]]
    map[pc >> 4] |= static_cast<u8>(1u << ((pc >> 1) & 7));
  else
    m68k_interp_note_coverage(pc);
  set_attention(e, pc, e->flow != FLOW_NONE);
}

// Executes one instruction (its coverage is marked by the caller): 0 done
// (the handler has set the PC register to the next PC), else the run's status
// (halt PC and opcode recorded).
inline i32 execute(decode_entry* e) {
  e->pins += 1;
  const i32 status = e->run(&e->in);
  e->pins -= 1;
  return status;
}

// Counts a step of the run: true when it is one more than the limit (halt
// PC recorded).
inline bool out_of_steps() {
  if (--m68k_interp_steps_left >= 0) [[likely]]
    return false;
  m68k_interp_halt_pc = m68k_regs.pc & 0xFFFFFF;
  return true;
}

// The loop of a run. With HOOK the adapter's interpreter hook is asked before
// every instruction, which takes each one through the slow path.
template <run_mode MODE, bool HOOK>
i32 run_loop(u32* exit_pc) {
  i32 depth = 0;
  decode_entry spare;
  for (;;) {
    // The quick path: a cached plain entry for the PC as it stands, which
    // makes it a 24-bit PC in runnable memory (any run's for a routine or RAM
    // code; the handler run also wants ROM).
    u32 at = m68k_regs.pc;
    decode_entry* e = slot_of(at);
    bool hit = !HOOK && e->key == at;
    if constexpr (MODE == RUN_HANDLER) hit = hit && e->in_rom;
    if (hit) [[likely]] {
      const u32 cycles = e->cycles;
      if (const i32 status = execute(e); status != 0) [[unlikely]]
        return status;
      glue_charge(cycles);
      if (out_of_steps()) [[unlikely]]
        return M68K_RUN_LIMIT;
      continue;
    }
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
        if (depth == 0) {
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
    // Read before the instruction runs: once it is done the entry is no
    // longer pinned, and a run nested in the cycle tick may reuse the slot.
    const u32 cycles = e->cycles;
    if (e->attention) [[unlikely]] {
      // A call or a return (the run's depth, its end), or a ROM word not yet
      // marked covered.
      const u8 flow = e->flow;
      if constexpr (MODE == RUN_HANDLER) {
        if (depth == 0 && flow == FLOW_RTE) return M68K_RUN_DONE;
      } else {
        if (depth == 0 && e->in.kind == M68K_RTS) {
          if (exit_pc) *exit_pc = m68k_bus_read32(m68k_regs.a[7]) & 0xFFFFFF;
          return M68K_RUN_DONE;
        }
        if (depth == 0 && e->in.kind == M68K_RTR) {
          // Pop the condition codes, leaving A7 at the return address like an
          // RTS would, so the caller's check sees the slot the exit came from.
          const u16 ccr = m68k_bus_read16(m68k_regs.a[7]);
          m68k_regs.sr = static_cast<u16>((m68k_regs.sr & ~0x1F) | (ccr & 0x1F));
          m68k_regs.a[7] += 2;
          if (exit_pc) *exit_pc = m68k_bus_read32(m68k_regs.a[7]) & 0xFFFFFF;
          return M68K_RUN_DONE;
        }
        if (MODE == RUN_RAM && flow == FLOW_RTE) {
          // The RAM code returns from an exception: drop the return addresses of
          // the calls this run made; the translated code that entered it unwinds.
          m68k_regs.a[7] += 4u * static_cast<u32>(depth);
          *unwind_ptr = 1;
          glue_charge(cycles);
          if (exit_pc) *exit_pc = 0;
          return M68K_RUN_DONE;
        }
      }
      if (e->in_rom) cover(e);
      const i32 depth_step = e->depth_step;
      if (const i32 status = execute(e); status != 0) [[unlikely]]
        return status;
      glue_charge(cycles);  // may yield; the PC is taken from the register file again
      depth += depth_step;
    } else {
      if (const i32 status = execute(e); status != 0) [[unlikely]]
        return status;
      glue_charge(cycles);
    }
    if (out_of_steps()) [[unlikely]]
      return M68K_RUN_LIMIT;
  }
}

template <run_mode MODE>
i32 run(u32 pc, u32* exit_pc) {
  m68k_interp_steps_left = static_cast<i64>(M68K_RUN_STEP_LIMIT);
  m68k_regs.pc = pc & 0xFFFFFF;
  m68k_interp_targets.count = 0;
  if (exit_pc) *exit_pc = 0;
  return hook_wanted() ? run_loop<MODE, true>(exit_pc) : run_loop<MODE, false>(exit_pc);
}

}  // namespace

i32 m68k_interp_run_capsule(u32 pc, u32* exit_pc) { return run<RUN_CAPSULE>(pc, exit_pc); }

i32 m68k_interp_run_handler(u32 pc) { return run<RUN_HANDLER>(pc, nullptr); }

i32 m68k_interp_run_ram(u32 pc, u32* exit_pc) { return run<RUN_RAM>(pc, exit_pc); }

namespace {

// A single step that missed the quick path: the range test, the hook, the
// decode, and the instruction itself (a record decoded on the side lives
// here while it runs).
[[gnu::noinline]] i32 step_slow(u32 at) {
  at &= 0xFFFFFF;
  m68k_regs.pc = at;
  if (!runnable(at, RUN_CAPSULE)) {
    m68k_interp_halt_pc = at;
    return M68K_RUN_NOT_RUNNABLE;
  }
  if (hook_wanted() && hook_ran(at)) {
    m68k_regs.pc = m68k_bus_read32(m68k_regs.a[7]);
    m68k_regs.a[7] += 4;
    return M68K_RUN_DONE;
  }
  decode_entry spare;
  decode_entry* e = lookup_slow(at, &spare);
  if (e->in_rom) cover(e);
  const u32 cycles = e->cycles;
  if (const i32 status = execute(e); status != 0) return status;
  glue_charge(cycles);
  return M68K_RUN_DONE;
}

}  // namespace

// The run loop's quick path for one instruction: a cached entry for the PC as
// it stands is a 24-bit PC in runnable memory, so the range test and the
// hook matter only on a miss.
namespace {

template <bool HOOK>
[[gnu::always_inline]] inline i32 step(u32 at) {
  decode_entry* e = slot_of(at);
  if (HOOK || e->key != at) [[unlikely]] {
    // A cached entry that needs attention: here only a ROM word to mark.
    if (HOOK || e->key != attention_key(at)) return step_slow(at);
    if (e->in_rom) cover(e);
  }
  const u32 cycles = e->cycles;
  if (const i32 status = execute(e); status != 0) [[unlikely]]
    return status;
  glue_charge(cycles);
  return M68K_RUN_DONE;
}

template <bool HOOK>
i32 steps_until(u32 stop_pc) {
  for (;;) {
    const u32 at = m68k_regs.pc;
    if ((at & 0xFFFFFF) == stop_pc) return M68K_RUN_DONE;
    if (const i32 status = step<HOOK>(at); status != M68K_RUN_DONE) return status;
  }
}

}  // namespace

i32 m68k_interp_step() {
  const u32 at = m68k_regs.pc;
  return m68k_interp_hook_enabled ? step<true>(at) : step<false>(at);
}

i32 m68k_interp_step_until(u32 stop_pc) {
  return hook_wanted() ? steps_until<true>(stop_pc) : steps_until<false>(stop_pc);
}

// An entry that is executing keeps its record; only its key goes.
void m68k_interp_code_changed() {
  for (u32 s = 0; s < DECODE_CACHE_SLOTS; ++s) decode_cache[s].key = empty_key(s);
  std::memset(bus_code_pages, 0, sizeof bus_code_pages);
}

void m68k_interp_ram_changed() {
  for (u32 s = 0; s < DECODE_CACHE_SLOTS; ++s) {
    if (decode_cache[s].key >= 0xFF0000) decode_cache[s].key = empty_key(s);
  }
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
