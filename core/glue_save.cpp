// The core's CPU chunk, rollback sections "sched" and "exec", digest and
// game-fiber stack bounds. Every persistent field is written one by one,
// little-endian, never as a struct dump.
#include "core/glue_save.h"

#include <cstdio>
#include <cstring>

#include "base/bytes.h"
#include "base/hash.h"
#include "base/state_range.h"
#include "core/dispatch.h"
#include "core/fiber.h"
#include "core/glue_sched.h"
#include "core/glue_state.h"
#include "core/glue_state_internal.h"
#include "core/m68k_regs.h"
#include "core/m68k_run.h"

namespace {

// Signed fields travel as their 32-bit two's-complement pattern, so -1 is stored as FF FF FF FF
// and reads back as -1.
i32 get_i32(const u8* p) { return static_cast<i32>(get_le32(p)); }
void put_i32(u8* p, i32 v) { put_le32(p, static_cast<u32>(v)); }

// Eight data registers (32 bytes), eight address registers (32), SR and pad (2 each), PC and USP
// (4 each) make 76 bytes.
constexpr u64 REGS_BYTES = 76;

// Fixed layout, each field little-endian: D0-D7 from offset 0, A0-A7 from 32, SR at 64, pad at 66,
// PC at 68, USP at 72; regs_from_bytes reads back the same offsets.
void regs_to_bytes(const m68k_reg_file& r, u8* p) {
  for (int i = 0; i < 8; ++i) put_le32(p + 4 * i, r.d[i]);
  for (int i = 0; i < 8; ++i) put_le32(p + 32 + 4 * i, r.a[i]);
  put_le16(p + 64, r.sr);
  put_le16(p + 66, r.pad);
  put_le32(p + 68, r.pc);
  put_le32(p + 72, r.usp);
}

void regs_from_bytes(m68k_reg_file* r, const u8* p) {
  for (int i = 0; i < 8; ++i) r->d[i] = get_le32(p + 4 * i);
  for (int i = 0; i < 8; ++i) r->a[i] = get_le32(p + 32 + 4 * i);
  r->sr = get_le16(p + 64);
  r->pad = get_le16(p + 66);
  r->pc = get_le32(p + 68);
  r->usp = get_le32(p + 72);
}

// True only when all n bytes moved; a partial transfer counts as a failure.
bool write_all(std::FILE* f, const u8* p, size_t n) { return std::fwrite(p, 1, n, f) == n; }
bool read_all(std::FILE* f, u8* p, size_t n) { return std::fread(p, 1, n, f) == n; }

// Adapter for dispatch_frame_walk: user points at the running 64-bit hash that glue_digest threads
// through every frame.
void digest_visitor(u32 pending, u32 target, void* user) {
  glue_digest_frame(pending, target, static_cast<u64*>(user));
}

}  // namespace

// ---- CPU chunk ---------------------------------------------------------------

int glue_save_cpu_chunk(std::FILE* file) {
  // The chunk is 76 register bytes, the 8-byte frame count, the 4-byte accumulator, the 4-byte
  // threshold and one flag byte, 93 bytes in all; the tail is staged in one buffer and written
  // piece by piece.
  if (file == nullptr) return 0;
  u8 regs[REGS_BYTES];
  regs_to_bytes(m68k_regs, regs);
  u8 tail[17];
  put_le64(tail, frame_count);
  put_le32(tail + 8, cycle_accum);
  put_le32(tail + 12, cycle_threshold);
  // Any nonzero pending value is saved as 1, so the byte is always 0 or 1.
  tail[16] = glue_internal.vblank_pending != 0 ? 1 : 0;
  bool ok = write_all(file, regs, sizeof regs);
  // write_all stands left of &&, so each piece is still written after an earlier failure; ok stays
  // true only if all five writes succeeded.
  ok = write_all(file, tail, 8) && ok;
  ok = write_all(file, tail + 8, 4) && ok;
  ok = write_all(file, tail + 12, 4) && ok;
  ok = write_all(file, tail + 16, 1) && ok;
  return ok ? 1 : 0;
}

namespace {

// Each field goes straight into its variable once it has been read in full;
// a short file stops there and the caller's next chunk notices.
int load_cpu_fields(std::FILE* file) {
  u8 regs[REGS_BYTES];
  // A short read returns 0, the same value as a cleared pending flag, so the return value alone
  // does not tell the two apart.
  if (!read_all(file, regs, sizeof regs)) return 0;
  regs_from_bytes(&m68k_regs, regs);
  u8 b[8];
  if (!read_all(file, b, 8)) return 0;
  frame_count = get_le64(b);
  if (!read_all(file, b, 4)) return 0;
  cycle_accum = get_le32(b);
  if (!read_all(file, b, 4)) return 0;
  cycle_threshold = get_le32(b);
  if (!read_all(file, b, 1)) return 0;
  glue_internal.vblank_pending = b[0] != 0 ? 1 : 0;
  // The pending flag, already normalised to 0 or 1, is what glue_load_cpu_chunk passes back.
  return static_cast<int>(glue_internal.vblank_pending);
}

// The bits of a 68000's status register: trace, supervisor, the interrupt
// mask and the five condition codes.
constexpr u16 SR_BITS = 0xA71F;

// A state file may hold what no 68000 can: those fields are brought into
// range, one line for each change, so that they do not survive into every
// later save. The accumulator is not among them: a run's grows by a frame's
// cycles every frame and wraps every 2^32, so it can hold any value.
void bring_cpu_fields_into_range() {
  glue_bring_regs_into_range();
  // Only its one value is valid: 224 scanlines of 488 cycles.
  if (cycle_threshold != CYCLE_THRESHOLD_INITIAL) {
    std::fprintf(stderr, "[state] cycle_threshold %u is not its fixed %u; loaded as %u\n", unsigned(cycle_threshold),
                 unsigned(CYCLE_THRESHOLD_INITIAL), unsigned(CYCLE_THRESHOLD_INITIAL));
    cycle_threshold = CYCLE_THRESHOLD_INITIAL;
  }
}

}  // namespace

void glue_bring_regs_into_range() {
  // Bits outside $A71F are cleared, with a [state] line for the change: an SR of $2F1F loads as
  // $271F, since $0800 is not a 68000 status bit.
  m68k_regs.sr = static_cast<u16>(state_range_bits(m68k_regs.sr, SR_BITS, 4, "SR", "a 68000"));
}

// A state load puts work RAM back too (right after this chunk in a state
// file, among the sections of a rollback load): decoded RAM code goes.
int glue_load_cpu_chunk(std::FILE* file) {
  // The range fixes run on whatever was read, even after a short read; accounting is rearmed and
  // decoded RAM code dropped only once the fields are final.
  if (file == nullptr) return 0;
  const int pending = load_cpu_fields(file);
  bring_cpu_fields_into_range();
  glue_accounting_rearm();
  m68k_interp_ram_changed();
  return pending;
}

// ---- Section "sched" -----------------------------------------------------------

u64 glue_sched_section_save(u8* buffer, u64 capacity) {
  // A null buffer asks for the size; a buffer under 168 bytes gets 0 and is left untouched.
  if (buffer == nullptr) return SCHED_SECTION_SIZE;
  if (capacity < SCHED_SECTION_SIZE) return 0;
  glue_accounting_sync();  // a save from inside a slice sees the charges made so far
  u8* p = buffer;
  // Zeroing the whole section first leaves the unused bytes at offsets 34-35 and 112-115 as zero,
  // since no field is written there.
  std::memset(p, 0, SCHED_SECTION_SIZE);
  put_le64(p + SCHED_OFF_FRAME_COUNT, frame_count);
  put_le32(p + SCHED_OFF_CYCLE_ACCUM, cycle_accum);
  put_le32(p + SCHED_OFF_CYCLE_THRESHOLD, cycle_threshold);
  put_le32(p + SCHED_OFF_CYCLE_CLOCK, cycle_clock);
  put_i32(p + SCHED_OFF_CLOCK_BIAS, clock_bias);
  // The bus's frame cycle count and watchdog count are read through accessors here and restored
  // through the matching setters on load.
  put_le32(p + SCHED_OFF_BUS_CYCLES_FRAME, glue_bus_cycles_frame());
  put_le32(p + SCHED_OFF_WIDESCREEN_MARGIN, widescreen_margin);
  p[SCHED_OFF_RESERVED_BYTE0] = glue_internal.sched_reserved_byte0;
  p[SCHED_OFF_RESERVED_BYTE1] = glue_internal.sched_reserved_byte1;
  put_le32(p + SCHED_OFF_WAIT_REACHED, glue_internal.wait_reached);
  put_le32(p + SCHED_OFF_FRAME_WORD, glue_internal.sched_frame_word);
  put_i32(p + SCHED_OFF_UNWIND_MAIN, unwind_count_main);
  put_i32(p + SCHED_OFF_UNWIND_IRQ, unwind_count_irq);
  // The unwind pointer is stored as a flag, 1 when it points at the interrupt counter; load turns
  // the flag back into one of the two counters' addresses.
  put_le32(p + SCHED_OFF_UNWIND_IRQ_ACTIVE, unwind_ptr == &unwind_count_irq ? 1u : 0u);
  put_le32(p + SCHED_OFF_RESERVED_WORD, glue_internal.sched_reserved_word);
  put_le32(p + SCHED_OFF_IN_SIDE_CALL, in_side_call);
  put_le32(p + SCHED_OFF_GAME_FIBER_LIVE, game_fiber_live);
  put_le32(p + SCHED_OFF_RESTART_PC, glue_internal.restart_pc);
  put_le32(p + SCHED_OFF_YIELD_REASON, glue_internal.yield_reason);
  put_le32(p + SCHED_OFF_DIVIDER_REMAINDER, glue_internal.divider_remainder);
  put_le32(p + SCHED_OFF_CYCLE_DIVIDER, glue_internal.cycle_divider);
  put_le32(p + SCHED_OFF_EXEMPT_CYCLES, glue_internal.exempt_cycles);
  put_le32(p + SCHED_OFF_IRQ_ON_GAME_FIBER, glue_internal.irq_on_game_fiber);
  put_i32(p + SCHED_OFF_SLICE_BUDGET, slice_budget);
  put_le32(p + SCHED_OFF_WAITING_VBLANK, glue_internal.waiting_vblank);
  put_le32(p + SCHED_OFF_IRQ_DEBT, irq_debt);
  put_le32(p + SCHED_OFF_IRQ_DEBT_LEVEL, glue_internal.irq_debt_level);
  put_le32(p + SCHED_OFF_LAST_CHARGED_CLOCK, last_charged_clock);
  put_le32(p + SCHED_OFF_IN_SLICE, in_slice);
  put_le32(p + SCHED_OFF_SLICE_REQUEST, glue_internal.slice_request);
  put_le32(p + SCHED_OFF_VBLANK_PENDING, glue_internal.vblank_pending);
  put_le32(p + SCHED_OFF_DEFERRED_IRQ, glue_internal.deferred_irq);
  put_le32(p + SCHED_OFF_HALT_REQUEST, halt_request);
  put_le32(p + SCHED_OFF_HALTED, halted);
  put_le32(p + SCHED_OFF_SPIN_ADDR, spin_addr);
  put_le32(p + SCHED_OFF_SPIN_COUNT, spin_count);
  put_le32(p + SCHED_OFF_POLL_ADDR, poll_addr);
  put_le32(p + SCHED_OFF_POLL_COUNT, poll_count);
  put_le32(p + SCHED_OFF_IN_FLOOR, glue_internal.in_floor);
  put_le32(p + SCHED_OFF_BUS_WATCHDOG_COUNT, glue_bus_watchdog_count());
  put_i32(p + SCHED_OFF_STACK_DROP, stack_drop);
  return SCHED_SECTION_SIZE;
}

int glue_sched_section_load(const u8* buffer, u64 size) {
  // Size is checked before any field is touched, so a refused load changes nothing; each field
  // then comes back from the offset its save used.
  if (buffer == nullptr || size != SCHED_SECTION_SIZE) return 0;
  const u8* p = buffer;
  frame_count = get_le64(p + SCHED_OFF_FRAME_COUNT);
  cycle_accum = get_le32(p + SCHED_OFF_CYCLE_ACCUM);
  cycle_threshold = get_le32(p + SCHED_OFF_CYCLE_THRESHOLD);
  cycle_clock = get_le32(p + SCHED_OFF_CYCLE_CLOCK);
  clock_bias = get_i32(p + SCHED_OFF_CLOCK_BIAS);
  glue_set_bus_cycles_frame(get_le32(p + SCHED_OFF_BUS_CYCLES_FRAME));
  widescreen_margin = get_le32(p + SCHED_OFF_WIDESCREEN_MARGIN);
  glue_internal.sched_reserved_byte0 = p[SCHED_OFF_RESERVED_BYTE0];
  glue_internal.sched_reserved_byte1 = p[SCHED_OFF_RESERVED_BYTE1];
  glue_internal.wait_reached = get_le32(p + SCHED_OFF_WAIT_REACHED);
  glue_internal.sched_frame_word = get_le32(p + SCHED_OFF_FRAME_WORD);
  unwind_count_main = get_i32(p + SCHED_OFF_UNWIND_MAIN);
  unwind_count_irq = get_i32(p + SCHED_OFF_UNWIND_IRQ);
  // Any nonzero flag selects the interrupt counter, matching the 0 or 1 the save writes.
  unwind_ptr = get_le32(p + SCHED_OFF_UNWIND_IRQ_ACTIVE) != 0 ? &unwind_count_irq : &unwind_count_main;
  glue_internal.sched_reserved_word = get_le32(p + SCHED_OFF_RESERVED_WORD);
  in_side_call = get_le32(p + SCHED_OFF_IN_SIDE_CALL);
  game_fiber_live = get_le32(p + SCHED_OFF_GAME_FIBER_LIVE);
  glue_internal.restart_pc = get_le32(p + SCHED_OFF_RESTART_PC);
  glue_internal.yield_reason = get_le32(p + SCHED_OFF_YIELD_REASON);
  glue_internal.divider_remainder = get_le32(p + SCHED_OFF_DIVIDER_REMAINDER);
  glue_internal.cycle_divider = get_le32(p + SCHED_OFF_CYCLE_DIVIDER);
  glue_internal.exempt_cycles = get_le32(p + SCHED_OFF_EXEMPT_CYCLES);
  glue_internal.irq_on_game_fiber = get_le32(p + SCHED_OFF_IRQ_ON_GAME_FIBER);
  slice_budget = get_i32(p + SCHED_OFF_SLICE_BUDGET);
  glue_internal.waiting_vblank = get_le32(p + SCHED_OFF_WAITING_VBLANK);
  irq_debt = get_le32(p + SCHED_OFF_IRQ_DEBT);
  glue_internal.irq_debt_level = get_le32(p + SCHED_OFF_IRQ_DEBT_LEVEL);
  last_charged_clock = get_le32(p + SCHED_OFF_LAST_CHARGED_CLOCK);
  in_slice = get_le32(p + SCHED_OFF_IN_SLICE);
  glue_internal.slice_request = get_le32(p + SCHED_OFF_SLICE_REQUEST);
  glue_internal.vblank_pending = get_le32(p + SCHED_OFF_VBLANK_PENDING);
  glue_internal.deferred_irq = get_le32(p + SCHED_OFF_DEFERRED_IRQ);
  halt_request = get_le32(p + SCHED_OFF_HALT_REQUEST);
  halted = get_le32(p + SCHED_OFF_HALTED);
  spin_addr = get_le32(p + SCHED_OFF_SPIN_ADDR);
  spin_count = get_le32(p + SCHED_OFF_SPIN_COUNT);
  poll_addr = get_le32(p + SCHED_OFF_POLL_ADDR);
  poll_count = get_le32(p + SCHED_OFF_POLL_COUNT);
  glue_internal.in_floor = get_le32(p + SCHED_OFF_IN_FLOOR);
  glue_set_bus_watchdog_count(get_le32(p + SCHED_OFF_BUS_WATCHDOG_COUNT));
  stack_drop = get_i32(p + SCHED_OFF_STACK_DROP);
  // The same closing steps as the CPU chunk load, taken after every field is in place.
  glue_accounting_rearm();
  m68k_interp_ram_changed();
  return 1;
}

// ---- Section "exec" ------------------------------------------------------------

u64 glue_exec_section_save(u8* buffer, u64 capacity) {
  // The bound is the most bytes the fiber's snapshot may take, 0 without a game fiber; a bound of
  // 65536 makes the section need 65548 bytes.
  u64 bound = game_fiber != nullptr ? fiber_snapshot_bound(game_fiber) : 0;
  u64 need = bound + EXEC_SECTION_HEADER;
  if (buffer == nullptr) return need;
  if (capacity < need) return 0;
  u64 n = 0;
  if (bound != 0) {
    // The snapshot goes after the 12-byte header; a bound of zero leaves n at 0, while a failed
    // snapshot or one too long for the 4-byte length field makes the save return 0.
    n = fiber_snapshot_save(game_fiber, buffer + EXEC_SECTION_HEADER, bound);
    if (n == 0 || n > 0xFFFFFFFFull) return 0;
  }
  // Head pointer and length are copied raw in native byte order; the pointer has meaning only in
  // the process that took it.
  u64 head = reinterpret_cast<u64>(dispatch_frame_head);
  u32 n32 = static_cast<u32>(n);
  std::memcpy(buffer, &head, 8);
  std::memcpy(buffer + 8, &n32, 4);
  // The size returned is the snapshot actually taken plus the header, which can be less than a
  // null-buffer query reported.
  return n + EXEC_SECTION_HEADER;
}

int glue_exec_section_load(const u8* buffer, u64 size) {
  // The stored length must match the buffer exactly, so an n of 4000 needs 4012 bytes; with n of 0
  // no fiber is needed and only the head is restored.
  if (buffer == nullptr || size < EXEC_SECTION_HEADER) return 0;
  u32 n;
  std::memcpy(&n, buffer + 8, 4);
  if (size != static_cast<u64>(n) + EXEC_SECTION_HEADER) return 0;
  if (n != 0) {
    if (game_fiber == nullptr) return 0;
    // A nonzero result from the fiber load refuses the section before the head is overwritten.
    if (fiber_snapshot_load(game_fiber, buffer + EXEC_SECTION_HEADER, n) != 0) return 0;
  }
  u64 head;
  std::memcpy(&head, buffer, 8);
  dispatch_frame_head = reinterpret_cast<dispatch_frame*>(head);
  m68k_interp_ram_changed();
  return 1;
}

// ---- Digest and stack bounds -----------------------------------------------------

void glue_digest_frame(u32 pending, u32 target, u64* digest) {
  *digest = fnv1a64_mix_u32(*digest, pending);
  *digest = fnv1a64_mix_u32(*digest, target & 0xFFFFFFu);
}

// The order is fixed: yield reason, live flag, restart PC, then each frame's pending word and
// target through glue_digest_frame, which masks the target to 24 bits so its top byte never
// affects the digest.
u64 glue_digest(u64 h) {
  h = fnv1a64_mix_u32(h, glue_internal.yield_reason);
  h = fnv1a64_mix_u32(h, game_fiber_live);
  h = fnv1a64_mix_u32(h, glue_internal.restart_pc);
  dispatch_frame_walk(digest_visitor, &h);
  return h;
}

// Returns 0 when fiber_stack_bounds succeeds, and -1 when there is no game fiber or it reports
// failure.
int glue_game_stack_bounds(u8** stack_low, u8** stack_top) {
  if (game_fiber == nullptr) return -1;
  return fiber_stack_bounds(game_fiber, stack_low, stack_top) == 0 ? 0 : -1;
}
