// The two sides of a co-simulation run (see cosim_run.h).
#include "tests/game/cosim_run.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/dispatch.h"
#include "core/fiber.h"
#include "core/glue_bus.h"
#include "core/glue_peek.h"
#include "core/glue_state.h"
#include "core/glue_trap.h"
#include "core/m68k_decode.h"
#include "core/m68k_interp.h"
#include "core/m68k_regs.h"
#include "core/m68k_run.h"
#include "game/adapter.h"
#include "machine/bus.h"
#include "machine/machine.h"
#include "sound/audio_mixer.h"
#include "sound/audio_queue.h"
#include "tests/game/cosim_timing.h"

bool cosim_keep_registers = false;
u32 cosim_inject = COSIM_FAULT_NONE;

namespace {

// The main loop's closing branch: translated code neither counts nor
// charges it.
constexpr u32 MAIN_LOOP_CLOSING_BRANCH = 0x054F42;

constexpr u32 MAX_RECORDS = 1u << 20;
constexpr u32 MAX_EVENTS = 1u << 21;
constexpr size_t NATIVE_STACK_BYTES = 8u << 20;

// ---- Records of the running side --------------------------------------------

cosim_access records[MAX_RECORDS];
u32 record_count = 0;
bool record_overflow = false;

// Every counted access in order (address and kind; no values), taken from
// the core's ring of the last 64 accesses after each instruction, long
// before the ring comes round.
cosim_access accesses[MAX_RECORDS];
u32 access_count = 0;
u32 ring_taken = 0;  // ring position up to which the ring has been taken
bool access_overflow = false;

u32 ev_cycles[MAX_EVENTS];
u32 ev_digest[MAX_EVENTS];
u32 ev_pc[MAX_EVENTS];
u8 ev_clean[MAX_EVENTS];
u32 event_count = 0;
std::vector<m68k_reg_file> ev_regs;

// ---- Scripted answers of the chips and I/O ports --------------------------------

// At most SCRIPT_ENTRIES addresses keep a read count per run; the open
// table has four times as many slots, so that a lookup stays short.
constexpr u32 SCRIPT_ENTRIES = 4096;
constexpr u32 SCRIPT_SLOTS = 4 * SCRIPT_ENTRIES;
struct script_slot {
  u32 address;
  u32 reads;
  bool used;
};
script_slot script[SCRIPT_SLOTS];
u32 script_taken[SCRIPT_ENTRIES];  // the slots in use, to clear them for the next run
u32 script_taken_count = 0;
u64 script_seed = 0;

u64 mix(u64 x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The k-th word read of a chip or port address: zero half of the time (a
// granted bus, an idle DMA, an answered mailbox), else random, so that
// every wait on a bit ends soon.
u16 scripted(u32 a) {
  u32 i = (a * 2654435761u) & (SCRIPT_SLOTS - 1);
  while (script[i].used && script[i].address != a) i = (i + 1) & (SCRIPT_SLOTS - 1);
  script_slot& s = script[i];
  u64 h;
  if (!s.used && script_taken_count == SCRIPT_ENTRIES) {
    h = mix(script_seed ^ (u64(a) << 20) ^ 0xFFFFFFFFull);  // every entry taken: answers by address
  } else {
    if (!s.used) {
      script_taken[script_taken_count++] = i;
      s.used = true;
      s.address = a;
      s.reads = 0;
    }
    h = mix(script_seed ^ (u64(a) << 20) ^ s.reads++);
  }
  return (h & 1) ? 0 : u16(h >> 32);
}

u16 on_slow_read(u32 a, u16 value) { return (a >= 0xA00000 && a < 0xFF0000) ? scripted(a) : value; }

// ---- ROM data ------------------------------------------------------------------

const cosim_image* image = nullptr;
std::vector<std::pair<u32, u8>> state_rom;  // fixture bytes of the state and what they replaced

// ---- Writes, one record per access ------------------------------------------------
//
// The write-watch hook sees each written byte, most significant first; the
// bytes of one access share the count of accesses made so far.

bool interp_side = false;
u64 record_access = 0;

void on_write_byte(u32 a, u32 value, u32) {
  if (record_count > 0 && record_access == bus_access_count) {
    cosim_access& r = records[record_count - 1];
    r.value = (r.value << 8) | (value & 0xFF);
    r.kind = r.kind == BUS_KIND_W8 ? BUS_KIND_W16 : BUS_KIND_W32;
    return;
  }
  record_access = bus_access_count;
  if (record_count < MAX_RECORDS) {
    records[record_count++] = {a, value & 0xFF, interp_side ? (m68k_regs.pc & 0xFFFFFF) : 0u, event_count, BUS_KIND_W8};
  } else {
    record_overflow = true;
  }
}

// The accesses made since the last call, booked to instruction `pc` (0 on
// the native side) with `event` instructions before it.
void take_accesses(u32 pc, u32 event) {
  const u32 n = glue_bus_ring_index() - ring_taken;
  if (n > BUS_RING_SIZE) access_overflow = true;
  for (u32 i = n > BUS_RING_SIZE ? n - BUS_RING_SIZE : 0; i < n; i++) {
    const bus_ring_entry& e = bus_ring[(glue_bus_ring_index() - n + i) & (BUS_RING_SIZE - 1)];
    if (access_count < MAX_RECORDS) {
      accesses[access_count++] = {e.address, 0, pc, event, e.kind};
    } else {
      access_overflow = true;
    }
  }
  ring_taken = glue_bus_ring_index();
}

void start_records(const cosim_run_config& cfg, bool interpreter) {
  record_count = 0;
  record_overflow = false;
  access_count = 0;
  access_overflow = false;
  ring_taken = glue_bus_ring_index();
  event_count = 0;
  ev_regs.clear();
  record_access = ~0ull;
  for (u32 k = 0; k < script_taken_count; k++) script[script_taken[k]].used = false;
  script_taken_count = 0;
  script_seed = cfg.script_seed;
  interp_side = interpreter;
  image = cfg.image;
  write_watch_hook = on_write_byte;
  bus_read_hook = on_slow_read;
  glue_set_bus_watchdog_count(0);
  insn_watchdog_base = insn_count;
  cycle_accum = 0;
  cycle_threshold = 0;  // a tick after every instruction
  in_slice = 0;
  in_side_call = 0;
  stack_drop = 0;
  unwind_count_main = unwind_count_irq = 0;
  unwind_ptr = &unwind_count_main;
  dispatch_frame_head = nullptr;
  glue_accounting_rearm();
}

void copy_records(cosim_result* out) {
  const u32 n = event_count < MAX_EVENTS ? event_count : MAX_EVENTS;
  out->writes.assign(records, records + record_count);
  out->accesses.assign(accesses, accesses + access_count);
  out->event_cycles.assign(ev_cycles, ev_cycles + n);
  out->event_digest.assign(ev_digest, ev_digest + n);
  out->overflow = record_overflow || access_overflow || event_count > MAX_EVENTS;
  out->event_regs = ev_regs;
}

inline void event(u32 pc, u32 cycles, bool clean) {
  if (event_count < MAX_EVENTS) {
    ev_cycles[event_count] = cycles;
    ev_pc[event_count] = pc;
    ev_clean[event_count] = clean ? 1 : 0;
    ev_digest[event_count] = 0;
  }
  event_count++;
}

// The registers after a step, for the instructions it booked.
inline void digest_events_from(u32 first) {
  const u32 d = cosim_regs_digest(m68k_regs);
  for (u32 k = first; k < event_count && k < MAX_EVENTS; k++) ev_digest[k] = d;
  if (cosim_keep_registers) ev_regs.resize(event_count, m68k_regs);
}

// ---- The interpreter side -------------------------------------------------------

enum frame_kind : u8 { FRAME_CALL, FRAME_TRAP0, FRAME_TRAP, FRAME_ZERO_DIVIDE };

// A return address or exception frame that the interpreted code pushed and
// whose charge (the call's, or TRAP #0's second) comes when it is popped.
struct frame {
  u32 slot;  // A7 after the push
  u32 cycles;
  u32 pc;  // the instruction that pushed it
  frame_kind kind;
};

// The exception entry exactly as the core makes it for translated code, with
// the return address given. False when the core would end the process
// instead.
bool enter_trap(u32 vector, u32 return_pc) {
  const u16 s = m68k_regs.sr;
  const u32 handler = glue_read32(vector * 4) & 0xFFFFFF;
  if ((s & 0x2000) == 0 || handler == 0 || (handler & 1) != 0) return false;
  glue_trap_frame<glue_write32, glue_write16>(return_pc & 0xFFFFFF, s, handler);
  return true;
}

bool computed_target(const m68k_insn& in, u32* target) {
  if (in.has_target) return false;
  m68k_cursor cur{&in, 1, 2};
  *target = m68k_interp_control_ea(in.ea, &cur);
  return true;
}

// The memory a bad target was loaded from: the latest word or long read in
// the core's ring of recent accesses whose memory still holds it.
void find_source(u32 target, cosim_pointer_fault* fault) {
  const u32 n = bus_access_count < BUS_RING_SIZE ? u32(bus_access_count) : BUS_RING_SIZE;
  for (u32 k = 1; k <= n; k++) {
    const bus_ring_entry& e = bus_ring[(glue_bus_ring_index() - k) & (BUS_RING_SIZE - 1)];
    const bool long_match = e.kind == BUS_KIND_R32 && glue_peek32(e.address) == target;
    const bool word_match = e.kind == BUS_KIND_R16 && u32(i32(i16(glue_peek16(e.address)))) == target;
    if (long_match || word_match) {
      fault->has_source = true;
      fault->source = e.address;
      fault->source_kind = e.kind;
      return;
    }
  }
}

// Pops the frames a return took: the one whose slot it popped and every
// frame inside it; when it popped no frame's slot (a routine that put a
// return address back on a stack it rebuilt), the innermost call frame.
// Each popped frame books its charge; the native side's registers match
// the 68000's after the last one only when the return went past its slot.
void pop_frames(std::vector<frame>* frames, u32 popped_slot, frame_kind want) {
  size_t k = frames->size();
  while (k > 0 && (*frames)[k - 1].slot != popped_slot) k--;
  if (k == 0) {
    k = frames->size();
    while (k > 0 && (*frames)[k - 1].kind != want) k--;
    if (k == 0) return;
  }
  while (frames->size() >= k) {
    const frame f = frames->back();
    frames->pop_back();
    const bool last = frames->size() < k;
    event(f.pc, f.cycles, last && m68k_regs.a[7] > f.slot);
  }
}

bool has_frame(const std::vector<frame>& frames, u32 slot, frame_kind kind) {
  for (const frame& f : frames)
    if (f.slot == slot && f.kind == kind) return true;
  return false;
}

// Translated code returns without reading the return address (the caller
// pops it), so the reference leaves out the read of an RTS (or RTR) at
// `slot`; except where it returns from a call with continuation, whose
// translation reads the long back to see whether the stub head handed it.
void drop_return_read(const std::vector<frame>& frames, u32 slot) {
  // The frame the return pops, as pop_frames finds it.
  size_t k = frames.size();
  while (k > 0 && frames[k - 1].slot != slot) k--;
  if (k == 0) {
    k = frames.size();
    while (k > 0 && frames[k - 1].kind != FRAME_CALL) k--;
  }
  if (k > 0) {
    const cosim_routine* r = nullptr;
    const listing_insn* call = cosim_image_insn_at(*image, frames[k - 1].pc, &r);
    if (call != nullptr && call->continuation) return;
  }
  slot &= 0xFFFFFF;
  if (access_count > 0 && accesses[access_count - 1].kind == BUS_KIND_R32 && accesses[access_count - 1].address == slot)
    access_count--;
}

}  // namespace

const char* cosim_end_name(u32 end) {
  switch (end) {
    case COSIM_END_RETURN: return "returned";
    case COSIM_END_RTE: return "returned from exception";
    case COSIM_END_LIMIT: return "stopped at the instruction limit";
    case COSIM_END_ZERO_DIVIDE: return "zero divide";
    case COSIM_END_ILLEGAL: return "illegal opcode";
    case COSIM_END_FATAL_TRAP: return "trap the core cannot enter";
    case COSIM_END_LEFT_CODE: return "left the listed code";
    case COSIM_END_UNIMPLEMENTED: return "instruction the interpreter or the reference does not run";
    case COSIM_END_BAD_POINTER: return "computed transfer to no entry";
    case COSIM_END_NATIVE_PAST: return "ran past the interpreter's end";
    case COSIM_END_LABEL_CONFLICT: return "branch to its written target, not to its translation's label";
    default: return "?";
  }
}

u32 cosim_regs_digest(const m68k_reg_file& r) {
  u32 h = 2166136261u;
  auto word = [&h](u32 v) {
    h ^= v;
    h *= 16777619u;
  };
  for (u32 v : r.d) word(v);
  for (u32 v : r.a) word(v);
  word(r.sr);
  word(r.usp);
  return h;
}

void cosim_rom_fill(u64 seed) {
  // ROM data: often 0, 1 or $FF, else any byte.
  u64 x = seed | 1;
  const std::vector<u8>& kept = image->protected_bits;
  for (u32 b = 0; b < ROM_IMAGE_SIZE; b += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const u32 protect = (b >> 3) < kept.size() ? kept[b >> 3] : 0;  // the 8 bytes' bits
    if (protect == 0xFF) continue;
    u64 keep = 0;  // a byte mask of the protected bytes
    for (u32 k = 0; protect != 0 && k < 8; k++)
      if ((protect >> k) & 1) keep |= 0xFFull << (8 * k);
    u64 old;
    std::memcpy(&old, &rom_image[b], 8);
    const u64 v = (old & keep) | (cosim_skewed_bytes(mix(x), x) & ~keep);
    std::memcpy(&rom_image[b], &v, 8);
  }
  m68k_interp_code_changed();
}

void cosim_rom_set(u32 address, u8 value) {
  const u32 b = address & 0xFFFFFF;
  if (b >= ROM_IMAGE_SIZE || cosim_bit(image->protected_bits, b)) return;
  state_rom.emplace_back(b, rom_image[b]);
  rom_image[b] = value;
}

void cosim_rom_forget() {
  for (size_t k = state_rom.size(); k-- > 0;) rom_image[state_rom[k].first] = state_rom[k].second;
  state_rom.clear();
  m68k_interp_code_changed();
}

void cosim_push_return() {
  m68k_regs.a[7] -= 4;
  glue_poke32(m68k_regs.a[7], COSIM_RETURN_ADDRESS);
}

// A result as new, its lists emptied but keeping their memory, so that a
// result used for state after state allocates nothing.
void reset_result(cosim_result* out) {
  cosim_result fresh;
  auto keep = [](auto& from, auto& to) {
    to = std::move(from);
    to.clear();
  };
  keep(out->writes, fresh.writes);
  keep(out->accesses, fresh.accesses);
  keep(out->event_cycles, fresh.event_cycles);
  keep(out->event_digest, fresh.event_digest);
  keep(out->event_pc, fresh.event_pc);
  keep(out->event_clean, fresh.event_clean);
  keep(out->event_regs, fresh.event_regs);
  *out = std::move(fresh);
}

void cosim_run_interpreter(const cosim_run_config& cfg, cosim_result* out, cosim_pointer_fault* fault) {
  reset_result(out);
  start_records(cfg, true);
  *fault = cosim_pointer_fault{};
  std::vector<frame> frames;
  m68k_regs.pc = cfg.entry;
  const m68k_decoder* dec = m68k_interp_decoder();
  u32 end = COSIM_END_LIMIT;
  u32 last_pc = cfg.entry, last_event = 0;
  for (;;) {
    take_accesses(last_pc, last_event);  // a trap entry's, whatever the step left
    const u32 pc = m68k_regs.pc & 0xFFFFFF;
    m68k_regs.pc = pc;
    if (pc >= ROM_IMAGE_SIZE || !cosim_bit(image->insn_bits, pc) ||
        (cosim_bit(image->row_bits, pc) && !cosim_bit(image->placed_row_bits, pc))) {
      out->halt_pc = pc;
      end = COSIM_END_LEFT_CODE;
      break;
    }
    m68k_insn in;
    m68k_decode(dec, pc, &in);
    const m68k_reg_file before = m68k_regs;
    const u32 next = pc + u32(in.length);
    const u32 first_event = event_count;
    last_pc = pc;
    last_event = first_event;
    bool stop = false;

    if ((in.kind == M68K_RTS || in.kind == M68K_RTR) && frames.empty()) {
      // The entry's own return: left for the caller, as translated code does.
      if (!cosim_image_added_return(*image, pc)) event(pc, 16, true);
      digest_events_from(first_event);
      end = COSIM_END_RETURN;
      break;
    }
    if (in.kind == M68K_TRAP) {
      event(pc, 34, false);
      const auto pushed = image->pushed_returns.find(pc);
      if (!enter_trap(32 + in.imm, pushed != image->pushed_returns.end() ? pushed->second : next)) {
        out->halt_pc = pc;
        end = COSIM_END_FATAL_TRAP;
        break;
      }
      frames.push_back({m68k_regs.a[7], 34, pc, in.imm == 0 ? FRAME_TRAP0 : FRAME_TRAP});
    } else if (in.kind == M68K_ILLEGAL) {
      event(pc, 34, true);
      digest_events_from(first_event);
      out->halt_pc = pc;
      end = COSIM_END_ILLEGAL;
      break;
    } else {
      u32 target = 0;
      if ((in.kind == M68K_JSR || in.kind == M68K_JMP) && computed_target(in, &target) &&
          !(cfg.usable_target != nullptr && cfg.usable_target(target & 0xFFFFFF))) {
        fault->found = true;
        fault->pc = pc;
        fault->target = target;
        find_source(target, fault);
        out->halt_pc = pc;
        end = COSIM_END_BAD_POINTER;
        break;
      }
      const i32 status = m68k_interp_step();
      take_accesses(pc, first_event);
      if (status == M68K_RUN_DONE && (in.kind == M68K_RTS || in.kind == M68K_RTR))
        drop_return_read(frames, (in.kind == M68K_RTR ? before.a[7] + 2 : before.a[7]));
      if (status == M68K_RUN_DONE && in.kind == M68K_DIVU && (m68k_regs.pc & 0xFFFFFF) != next) {
        // A zero divisor: the interpreter cleared C and entered the handler
        // with the next instruction as its return, as the core does for
        // translated code, which books nothing for it.
        frames.push_back({m68k_regs.a[7], 0, pc, FRAME_ZERO_DIVIDE});
      } else if (status != M68K_RUN_DONE) {
        out->halt_pc = pc;
        end = COSIM_END_UNIMPLEMENTED;
        break;
      } else {
        const cosim_timing_input input{&before, 0, false};
        const i32 charge = cosim_manual_cycles(in, input, COSIM_TIMING_TRANSLATED);
        if (charge < 0) {
          out->halt_pc = pc;
          end = COSIM_END_UNIMPLEMENTED;
          break;
        }
        switch (in.kind) {
          case M68K_JSR:
          case M68K_BSR: {
            frames.push_back({m68k_regs.a[7], u32(charge), pc, FRAME_CALL});
            // A call whose translation pushes its own return address: the
            // stack (and the record of the push) holds that address, as on
            // the native side.
            const auto pushed = image->pushed_returns.find(pc);
            if (pushed != image->pushed_returns.end()) {
              glue_poke32(m68k_regs.a[7], pushed->second);
              if (record_count > 0 && records[record_count - 1].address == (m68k_regs.a[7] & 0xFFFFFF) &&
                  records[record_count - 1].kind == BUS_KIND_W32)
                records[record_count - 1].value = pushed->second;
            }
            break;
          }
          case M68K_RTS:
          case M68K_RTR: {
            const u32 popped = in.kind == M68K_RTR ? before.a[7] + 2 : before.a[7];
            if (!cosim_image_added_return(*image, pc)) event(pc, u32(charge), false);
            pop_frames(&frames, popped, FRAME_CALL);
            break;
          }
          case M68K_RTE: {
            event(pc, u32(charge), true);
            if (has_frame(frames, before.a[7], FRAME_TRAP0)) {
              pop_frames(&frames, before.a[7], FRAME_TRAP0);
            } else if (has_frame(frames, before.a[7], FRAME_ZERO_DIVIDE)) {
              end = COSIM_END_ZERO_DIVIDE;
              stop = true;
            } else if (has_frame(frames, before.a[7], FRAME_TRAP)) {
              pop_frames(&frames, before.a[7], FRAME_TRAP);
            } else {
              end = COSIM_END_RTE;
              stop = true;
            }
            break;
          }
          default:
            if (pc != MAIN_LOOP_CLOSING_BRANCH) event(pc, u32(charge), true);
            break;
        }
      }
    }
    // A return or computed transfer to such a pushed address goes on where
    // the listing continues after that call.
    const bool from_data = in.kind == M68K_RTS || in.kind == M68K_RTR || in.kind == M68K_RTE ||
                           ((in.kind == M68K_JMP || in.kind == M68K_JSR) && !in.has_target);
    if (from_data) {
      const auto resume = image->resume_at.find(m68k_regs.pc & 0xFFFFFF);
      if (resume != image->resume_at.end()) m68k_regs.pc = resume->second;
    }
    digest_events_from(first_event);
    if (stop) break;
    if (in.has_target && (m68k_regs.pc & 0xFFFFFF) == (u32(in.target) & 0xFFFFFF) && image->label_conflicts.count(pc)) {
      out->halt_pc = pc;
      end = COSIM_END_LABEL_CONFLICT;
      break;
    }
    if ((m68k_regs.pc & 0xFFFFFF) == COSIM_RETURN_ADDRESS) {
      // A return further up than the entry's caller took the pushed return
      // address; leave it on the stack as the entry's own return would.
      m68k_regs.a[7] -= 4;
      end = COSIM_END_RETURN;
      break;
    }
    if (event_count >= cfg.limit && event_count > 0 && ev_clean[event_count - 1]) {
      end = COSIM_END_LIMIT;
      break;
    }
  }
  take_accesses(last_pc, last_event);
  u64 cycles = 0;
  for (u32 k = 0; k < event_count && k < MAX_EVENTS; k++) cycles += ev_cycles[k];
  write_watch_hook = nullptr;
  bus_read_hook = nullptr;
  out->end = end;
  out->regs = m68k_regs;
  out->return_pc = glue_peek32(m68k_regs.a[7]) & 0xFFFFFF;
  out->insns = event_count;
  out->cycles = cycles;
  copy_records(out);
  out->event_pc.assign(ev_pc, ev_pc + out->event_cycles.size());
  out->event_clean.assign(ev_clean, ev_clean + out->event_cycles.size());
}

// ---- The native side -------------------------------------------------------------

namespace {

fiber* main_fiber = nullptr;
fiber* native_fiber = nullptr;
translated_fn native_fn = nullptr;
u32 native_stop = 0;
u64 native_insn_base = 0;
bool native_stopped = false;
bool native_done = false;

// After every booked instruction: its cycles and registers, and the stop.
void on_native_tick() {
  if (event_count == 1 && cosim_inject == COSIM_FAULT_CYCLES) cycle_accum += 2;
  if (event_count == 1 && cosim_inject == COSIM_FAULT_REGISTERS) m68k_regs.d[0] ^= 0x80000000u;
  take_accesses(0, event_count);
  if (event_count < MAX_EVENTS) {
    ev_cycles[event_count] = cycle_accum;  // made into a difference below
    ev_digest[event_count] = cosim_regs_digest(m68k_regs);
  }
  if (cosim_keep_registers) ev_regs.push_back(m68k_regs);
  event_count++;
  cycle_accum = 0;
  if (native_stop != 0 && event_count >= native_stop) {
    native_stopped = true;
    fiber_switch(main_fiber);
  }
}

void native_body(void*) {
  for (;;) {
    call_direct(native_fn);
    native_done = true;
    fiber_switch(main_fiber);
  }
}

void finish_native(cosim_result* out, u32 misses_before) {
  take_accesses(0, event_count);
  glue_tick_hook = nullptr;
  write_watch_hook = nullptr;
  bus_read_hook = nullptr;
  out->end = native_stopped ? COSIM_END_LIMIT : COSIM_END_RETURN;
  out->regs = m68k_regs;
  if (cosim_inject == COSIM_FAULT_END) out->regs.d[0] ^= 0x80000000u;
  out->return_pc = glue_peek32(m68k_regs.a[7]) & 0xFFFFFF;
  out->insns = insn_count - native_insn_base;
  u64 cycles = 0;
  for (u32 k = 0; k < event_count && k < MAX_EVENTS; k++) cycles += ev_cycles[k];
  out->cycles = cycles;
  out->misses = dispatch_minimal_misses - misses_before;
  out->halt_pc = dispatch_minimal_last;
  copy_records(out);
  if (cosim_inject == COSIM_FAULT_WRITE && !out->writes.empty()) out->writes[0].value ^= 1;
  if (cosim_inject == COSIM_FAULT_READ) {
    auto read = std::find_if(out->accesses.begin(), out->accesses.end(),
                             [](const cosim_access& a) { return a.kind <= BUS_KIND_R32; });
    if (read != out->accesses.end()) out->accesses.erase(read);
  }
  // Whatever the dropped run left in the dispatch chain and the unwind
  // bookkeeping goes with its fiber.
  dispatch_frame_head = nullptr;
  stack_drop = 0;
  unwind_count_main = unwind_count_irq = 0;
  unwind_ptr = &unwind_count_main;
}

void run_native_here(const cosim_run_config& cfg) {
  start_records(cfg, false);
  native_fn = func_table_find(cfg.entry);
  native_stop = cfg.native_stop;
  native_stopped = false;
  native_done = false;
  native_insn_base = insn_count;
  glue_tick_hook = on_native_tick;
  glue_accounting_rearm();
  fiber_switch(native_fiber);
  if (native_stopped) fiber_reset(native_fiber, native_body, nullptr);
}

// The line printed when a native run ends the process after all: its
// translated code reached an illegal opcode or a fatal trap before the
// instruction at which the interpreter's run stopped (the native run stops
// at that instruction's charge, before the call that would end the
// process). Written by the SIGABRT handler, so it is made beforehand.
char abort_note[128];

void on_abort(int) {
  const ssize_t ignored = write(2, abort_note, std::strlen(abort_note));
  (void)ignored;
  signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
}

}  // namespace

void cosim_run_native(const cosim_run_config& cfg, cosim_result* out) {
  reset_result(out);
  std::snprintf(abort_note, sizeof abort_note,
                "[cosim] the native run of $%06X (script seed 0x%016llX) ended the process early\n", cfg.entry,
                static_cast<unsigned long long>(cfg.script_seed));
  const u32 misses_before = dispatch_minimal_misses;
  run_native_here(cfg);
  finish_native(out, misses_before);
}

void cosim_set_image(const cosim_image* im) { image = im; }

bool cosim_run_init() {
  adapter_use(&game_spec, &game_profile);
  glue_miss_handler = dispatch_miss_minimal;
  glue_ram_code_runner = nullptr;
  glue_sched_fiber = nullptr;  // yields of spin reads and mailbox polls do nothing
  machine_init();
  audio_queue_clear();
  audio_reset();
  if (main_fiber == nullptr) main_fiber = fiber_convert_thread();
  if (main_fiber == nullptr) return false;
  if (native_fiber == nullptr)
    native_fiber = fiber_create(NATIVE_STACK_BYTES, NATIVE_STACK_BYTES, native_body, nullptr);
  signal(SIGABRT, on_abort);
  return native_fiber != nullptr;
}
