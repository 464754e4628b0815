// Run modes of the Tier-3 68000 interpreter.
#include "core/m68k_run.h"

#include <cstring>

#include "core/glue_state.h"
#include "core/m68k_decode.h"
#include "core/m68k_interp.h"
#include "core/m68k_interp_bus.h"
#include "machine/bus.h"

u64 m68k_interp_steps = 0;
u8 m68k_interp_hook_enabled = 0;
i32 (*m68k_interp_hook)(u32 pc) = nullptr;

namespace {

enum run_mode { RUN_CAPSULE, RUN_HANDLER, RUN_RAM };

inline bool runnable(u32 pc, run_mode mode) {
  if (pc < 0x400000) return true;
  return mode != RUN_HANDLER && pc >= 0xFF0000;
}

// Recently decoded instructions, by PC, with what running one needs besides
// the record: its handler, its cycle count (which depends on nothing but the
// instruction words) and a copy of its code bytes to validate it with.
//
// An entry is used only while the code it was decoded from is unchanged, so
// code that changes (work RAM, a reloaded ROM image) is decoded again,
// whoever wrote it: a masked 64-bit and a 16-bit compare against the code
// bytes in host memory, where the instruction words are not fetched or
// assembled again. Entries too close to the end of work RAM or the ROM image
// for those loads compare their words one by one.
//
// The record is used in place. A run nested inside a bus access (an interrupt
// side call while a routine's instruction is half done) must not overwrite
// the entry the suspended instruction is still reading: entries are pinned
// while they execute, and a run that meets a pinned slot it would replace
// decodes into a record of its own instead.
struct alignas(128) decode_entry {
  m68k_insn in;
  m68k_handler run;
  const u8* host;  // the code bytes in work RAM or the ROM image
  u64 code;        // the first 8 code bytes as loaded from host, masked
  u64 code_mask;   // the bytes of the instruction among them
  u64 key;         // pc + 1; 0 for an empty slot
  u32 cycles;
  u32 pins;        // executions in progress
  u16 code_tail;   // bytes 8-9 of a 10-byte instruction, masked
  u16 tail_mask;
  i8 depth_step;   // +1 for JSR and BSR, -1 for RTS and RTR
  u8 flow;         // FLOW_*
  u8 in_rom;       // pc below $400000: marks coverage
  u8 attention;    // flow, in_rom or tail_mask set: the loop looks closer
};
static_assert(sizeof(decode_entry) == 128);

enum : u8 { FLOW_NONE = 0, FLOW_CALL = 1, FLOW_RETURN = 2, FLOW_RTE = 3 };

constexpr u32 DECODE_CACHE_SLOTS = 2048;
decode_entry decode_cache[DECODE_CACHE_SLOTS];

// What the host pointer of an entry whose code is too close to the end of its
// array points at: its masked compare never matches (code is 1), so it is
// checked word by word.
constexpr u8 no_code[16] = {};

inline u16 code_word(u32 a) {
  return static_cast<u16>((m68k_code_byte(a) << 8) | m68k_code_byte(a + 1));
}

inline u64 load64(const u8* p) {
  u64 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline u16 load16(const u8* p) {
  u16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Host address of the code at pc when the next 16 bytes lie in the same
// array, else null.
inline const u8* host_code(u32 pc) {
  if (pc > 0xFEFFFF) return (pc & 0xFFFF) + 16 <= WORK_RAM_SIZE ? &work_ram[pc & 0xFFFF] : nullptr;
  return pc + 16 <= ROM_IMAGE_SIZE ? &rom_image[pc] : nullptr;
}

// The first 8 code bytes unchanged; same_tail checks the rest of a 10-byte
// instruction.
inline bool same_head(const decode_entry& e) { return ((load64(e.host) ^ e.code) & e.code_mask) == 0; }
inline bool same_tail(const decode_entry& e) {
  return static_cast<u16>((load16(e.host + 8) ^ e.code_tail) & e.tail_mask) == 0;
}
inline bool same_code(const decode_entry& e) { return same_head(e) && (e.tail_mask == 0 || same_tail(e)); }

void fill(decode_entry* e, const m68k_decoder* dec, u32 pc) {
  m68k_decode(dec, pc, &e->in);
  e->run = m68k_interp_handler(&e->in);
  const i32 n = m68k_interp_cycles(&e->in);
  e->cycles = n < 0 ? 4u : static_cast<u32>(n);
  e->key = u64{pc} + 1;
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
  if (const u8* host = host_code(pc)) {
    u8 bytes[10] = {};
    std::memset(bytes, 0xFF, static_cast<size_t>(e->in.length < 10 ? e->in.length : 10));
    std::memcpy(&e->code_mask, bytes, 8);
    std::memcpy(&e->tail_mask, bytes + 8, 2);
    e->host = host;
    e->code = load64(host) & e->code_mask;
    e->code_tail = static_cast<u16>(load16(host + 8) & e->tail_mask);
  } else {
    e->host = no_code;
    e->code = 1;
    e->code_mask = ~u64{0};
    e->code_tail = 0;
    e->tail_mask = 0;
  }
  e->attention = e->flow != FLOW_NONE || e->in_rom || e->tail_mask != 0;
}

inline bool same_words(const decode_entry& e, u32 pc) {
  for (i32 i = 0; i < e.in.word_count; i++) {
    if (code_word(pc + 2 * static_cast<u32>(i)) != e.in.words[i]) return false;
  }
  return true;
}

// The entry for the instruction at pc (24 bits) when the loop's quick check
// failed: the cached one while its code is unchanged (compared word by word
// near the end of an array), else decoded anew into its slot, or into *spare
// while that slot is executing.
[[gnu::noinline]] decode_entry* lookup_slow(const m68k_decoder* dec, u32 pc, decode_entry* spare) {
  decode_entry* e = &decode_cache[(pc >> 1) & (DECODE_CACHE_SLOTS - 1)];
  if (e->key == u64{pc} + 1 && (e->host != no_code ? same_code(*e) : same_words(*e, pc))) return e;
  decode_entry* out = e->pins == 0 ? e : spare;
  fill(out, dec, pc);
  return out;
}

inline bool hook_ran(u32 pc) { return m68k_interp_hook_enabled && m68k_interp_hook && m68k_interp_hook(pc) != 0; }

inline void mark(const decode_entry* e) {
  const u32 pc = static_cast<u32>(e->in.pc);
  if (u8* map = m68k_interp_coverage) [[likely]]
    map[pc >> 4] |= static_cast<u8>(1u << ((pc >> 1) & 7));
  else
    m68k_interp_note_coverage(pc);
}

// Executes one instruction (its coverage is marked by the caller): 0 done
// (the handler has set the PC register to the next PC), else the run's status
// (halt PC and opcode recorded).
inline i32 execute(decode_entry* e) {
  e->pins += 1;
  const i32 status = e->run(&e->in, &m68k_regs.pc);
  e->pins -= 1;
  return status;
}

template <run_mode MODE>
i32 run(u32 pc, u32* exit_pc) {
  m68k_interp_steps = 0;
  m68k_regs.pc = pc & 0xFFFFFF;
  m68k_interp_targets.count = 0;
  if (exit_pc) *exit_pc = 0;
  i32 depth = 0;
  const m68k_decoder* dec = m68k_interp_decoder();
  decode_entry spare;
  for (;;) {
    // The quick path: a cached entry for the PC as it stands, which makes it a
    // 24-bit PC in runnable memory (any run's for a routine or RAM code; the
    // handler run checks ROM below), with its code unchanged.
    u32 at = m68k_regs.pc;
    // The slot of (at >> 1) mod the slot count, as a byte offset.
    decode_entry* e = reinterpret_cast<decode_entry*>(reinterpret_cast<char*>(decode_cache) +
                                                      ((at << 6) & ((DECODE_CACHE_SLOTS - 1) << 7)));
    bool hit = e->key == u64{at} + 1;
    if constexpr (MODE == RUN_HANDLER) hit = hit && e->in_rom;
    if (!hit) [[unlikely]] {
      at &= 0xFFFFFF;
      m68k_regs.pc = at;
      if (!runnable(at, MODE)) {
        m68k_interp_halt_pc = at;
        return M68K_RUN_NOT_RUNNABLE;
      }
    }
    if (hook_ran(at)) [[unlikely]] {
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
    if (!hit || !same_head(*e)) [[unlikely]]
      e = lookup_slow(dec, at, &spare);
    if (e->attention) [[unlikely]] {
      if (e->tail_mask != 0 && !same_tail(*e)) e = lookup_slow(dec, at, &spare);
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
          glue_charge(e->cycles);
          if (exit_pc) *exit_pc = 0;
          return M68K_RUN_DONE;
        }
      }
      if (e->in_rom) mark(e);
    }
    // Read before the instruction runs: once it is done the entry is no
    // longer pinned, and a run nested in the cycle tick may reuse the slot.
    const u32 cycles = e->cycles;
    const i32 depth_step = e->depth_step;
    if (const i32 status = execute(e); status != 0) [[unlikely]]
      return status;
    glue_charge(cycles);  // may yield; the PC is taken from the register file again
    depth += depth_step;
    if (++m68k_interp_steps > M68K_RUN_STEP_LIMIT) [[unlikely]] {
      m68k_interp_halt_pc = m68k_regs.pc & 0xFFFFFF;
      return M68K_RUN_LIMIT;
    }
  }
}

}  // namespace

i32 m68k_interp_run_capsule(u32 pc, u32* exit_pc) { return run<RUN_CAPSULE>(pc, exit_pc); }

i32 m68k_interp_run_handler(u32 pc) { return run<RUN_HANDLER>(pc, nullptr); }

i32 m68k_interp_run_ram(u32 pc, u32* exit_pc) { return run<RUN_RAM>(pc, exit_pc); }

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
  decode_entry spare;
  decode_entry* e = &decode_cache[(at >> 1) & (DECODE_CACHE_SLOTS - 1)];
  if (e->key != u64{at} + 1 || !same_code(*e)) e = lookup_slow(m68k_interp_decoder(), at, &spare);
  if (e->in_rom) mark(e);
  const u32 cycles = e->cycles;
  if (const i32 status = execute(e); status != 0) return status;
  glue_charge(cycles);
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
