// Dispatch misses and the Tier-3 floor.
#include "core/glue_miss.h"

#include <cstdio>
#include <cstdlib>

#include "core/dispatch.h"
#include "core/glue_bus.h"
#include "core/glue_peek.h"
#include "core/glue_state.h"
#include "core/glue_state_internal.h"
#include "core/m68k_interp.h"
#include "core/m68k_regs.h"
#include "core/m68k_run.h"
#include "diag/evidence.h"
#include "game/adapter.h"

// Stays -1 until the first miss settles it from the environment or the game spec; after that it is
// 0 or 1.
i32 floor_enabled = -1;
// Misses the floor declined are never tried again. Once the list is full, later declines are not
// added and are retried on every miss.
u32 floor_blacklist[FLOOR_BLACKLIST_MAX];
u32 floor_blacklist_count = 0;
// Addresses already reported to stderr. Past MISS_LIST_MAX an address is reported on every miss.
u32 logged_misses[MISS_LIST_MAX];
u32 logged_miss_count = 0;
// Plain misses already recorded as evidence.
u32 unique_misses[MISS_LIST_MAX];
u32 unique_miss_count = 0;
// Counts every miss, including those the floor handled.
u32 miss_calls = 0;
u32 last_miss_addr = 0;
u64 last_miss_frame = 0;

namespace {

constexpr const char* UNSAFE_REASON = "capsule exit_pc != native loose-A7 return";

bool list_has(const u32* list, u32 count, u32 a) {
  for (u32 i = 0; i < count; i++) {
    if (list[i] == a) return true;
  }
  return false;
}

void list_add(u32* list, u32* count, u32 max, u32 a) {
  if (*count < max) list[(*count)++] = a;
}

inline bool in_rom(u32 a, u32 limit) { return a < limit; }
inline bool in_ram(u32 a) { return a >= 0xFF0000 && a <= 0xFFFFFF; }

// A first character of 1, O, o, Y or y enables the floor, and any other value disables it. Without
// the variable, the adapter spec's default decides.
void settle_floor() {
  const char* v = std::getenv("GENESIS_FLOOR");
  if (v) {
    const char c = v[0];
    floor_enabled = (c == '1' || c == 'O' || c == 'Y' || c == 'o' || c == 'y') ? 1 : 0;
    std::fprintf(stderr, "[FLOOR] %s via GENESIS_FLOOR=%s\n", floor_enabled ? "ENABLED" : "DISABLED", v);
  } else {
    floor_enabled = adapter_spec->floor_default != 0 ? 1 : 0;
    if (floor_enabled) std::fprintf(stderr, "[FLOOR] ENABLED by game spec default\n");
  }
}

// Runs the missed routine as a capsule. True when the result was accepted.
bool try_capsule(u32 a, u32 limit) {
  // The long at A7, masked to 24 bits. A run is accepted only if it leaves at exactly this return
  // address.
  const u32 expected = glue_peek32(m68k_regs.a[7]) & 0xFFFFFF;
  u32 run = a;
  // A RAM target may be replaced by what its trampoline resolves to, but only by an even address
  // in ROM or work RAM.
  if (in_ram(a)) {
    const u32 r = glue_resolve_trampoline(a);
    if ((r & 1) == 0 && (in_rom(r, limit) || in_ram(r))) run = r;
  }
  // Zero, odd, and gap addresses are refused without blacklisting, so each later miss there is
  // refused again.
  if (run == 0 || (run & 1) || (run >= limit && run < 0xFF0000)) return false;

  // Registers are saved so that a declined run leaves them as they were.
  const m68k_reg_file saved = m68k_regs;
  u32 exit_pc = 0;
  // While this is set, glue_dispatch_miss skips the floor, so a miss inside the capsule is
  // reported and not run nested.
  glue_internal.in_floor = 1;
  const i32 status = m68k_interp_run_capsule(run, &exit_pc);
  glue_internal.in_floor = 0;

  if (status != 0) {
    m68k_regs = saved;
    list_add(floor_blacklist, &floor_blacklist_count, FLOOR_BLACKLIST_MAX, a);
    std::fprintf(stderr,
                 "[FLOOR] declined miss $%06X (ran $%06X, status %d, opcode $%04X at $%06X) \xE2\x80\x94 target not "
                 "runnable code; blacklisted\n",
                 a, run, status, m68k_interp_halt_op, m68k_interp_halt_pc);
    return false;
  }
  // On acceptance the capsule's register results stand. Coverage is noted for the miss and for
  // every target the interpreter recorded.
  if (exit_pc != 0 && (exit_pc & 1) == 0 && (in_rom(exit_pc, limit) || in_ram(exit_pc)) && exit_pc == expected) {
    glue_note_floor_coverage(a, a);
    for (u32 i = 0; i < m68k_interp_targets.count; i++) glue_note_floor_coverage(m68k_interp_targets.addr[i], a);
    evidence_flush_kind(EVIDENCE_FLOOR_COVERAGE);
    return true;
  }
  // A run that exits elsewhere is logged with its registers after the run, then undone and
  // blacklisted.
  const u32 a7 = m68k_regs.a[7] & 0xFFFFFF;
  std::fprintf(stderr,
               "[FLOOR][UNSAFE] miss $%06X (ran $%06X): %s \xE2\x80\x94 exit_pc=$%06X expected_ret=$%06X A7=$%06X "
               "frame=%llu \xE2\x80\x94 declined\n",
               a, run, UNSAFE_REASON, exit_pc, expected, a7, static_cast<unsigned long long>(frame_count));
  char note[200];
  std::snprintf(
      note, sizeof note,
      "run_at $%06X exit_pc $%06X expected_ret $%06X A7 $%06X D0 $%08X D1 $%08X A0 $%08X A1 $%08X SR $%04X: %s", run,
      exit_pc, expected, a7, m68k_regs.d[0], m68k_regs.d[1], m68k_regs.a[0], m68k_regs.a[1], m68k_regs.sr,
      UNSAFE_REASON);
  if (evidence_record(EVIDENCE_FLOOR_UNSAFE, a, frame_count, note)) evidence_flush_kind(EVIDENCE_FLOOR_UNSAFE);
  m68k_regs = saved;
  list_add(floor_blacklist, &floor_blacklist_count, FLOOR_BLACKLIST_MAX, a);
  return false;
}

}  // namespace

// Counts and records the miss, tries the floor when it is enabled and not already running, then
// reports ROM misses once each.
void glue_dispatch_miss(u32 a) {
  miss_calls += 1;
  last_miss_addr = a;
  last_miss_frame = frame_count;
  if (floor_enabled < 0) settle_floor();
  const u32 limit = adapter_code_limit();

  if (floor_enabled == 1 && glue_internal.in_floor == 0 && !list_has(floor_blacklist, floor_blacklist_count, a)) {
    if (try_capsule(a, limit)) return;
  }

  if (a >= limit) return;  // misses outside ROM are never reported

  // Interior-label test: a target strictly inside the code of a translated
  // function, unless the word there heads a branch stub (BRA.W). Past the
  // function's extent the address starts code of its own: a plain miss.
  const i32 row = func_table_containing(a);
  const u32 parent = row >= 0 ? func_table_address(row) : 0;
  // Interior-label test. The word is read through the counted glue_read16, so the test itself is
  // booked as a bus access.
  if (row >= 0 && glue_read16(a) != 0x6000) {
    if (list_has(logged_misses, logged_miss_count, a)) return;
    list_add(logged_misses, &logged_miss_count, MISS_LIST_MAX, a);
    std::fprintf(stderr,
                 "[dispatch] interior-label miss: $%06X inside func $%06X at frame %llu \xE2\x80\x94 likely JMP-table "
                 "into uniform instruction sequence (e.g. Duff's device). Recompiler should emit an in-function "
                 "switch, not call_by_address.\n",
                 a, parent, static_cast<unsigned long long>(frame_count));
    char note[32];
    std::snprintf(note, sizeof note, "in_func $%06X", parent);
    if (evidence_record(EVIDENCE_INTERIOR_LABEL_MISSES, a, frame_count, note)) {
      evidence_flush_kind(EVIDENCE_INTERIOR_LABEL_MISSES);
    }
    return;
  }

  // Plain miss; a branch stub inside a function names that function.
  if (list_has(logged_misses, logged_miss_count, a)) return;
  std::fprintf(stderr, "dispatch miss: $%06X (frame %llu)\n", a, static_cast<unsigned long long>(frame_count));
  list_add(logged_misses, &logged_miss_count, MISS_LIST_MAX, a);
  if (list_has(unique_misses, unique_miss_count, a)) return;
  list_add(unique_misses, &unique_miss_count, MISS_LIST_MAX, a);
  const u32 sp = m68k_regs.a[7];
  // The return address is read as two uncounted words at A7, masked to 24 bits.
  const u32 ret = ((static_cast<u32>(glue_peek16(sp & 0xFFFFFF)) << 16) | glue_peek16((sp + 2) & 0xFFFFFF)) & 0xFFFFFF;
  char note[48];
  if (row >= 0) {
    std::snprintf(note, sizeof note, "sp_ret $%06X in_func $%06X", ret, parent);
  } else {
    std::snprintf(note, sizeof note, "sp_ret $%06X", ret);
  }
  if (evidence_record(EVIDENCE_DISPATCH_MISSES, a, frame_count, note)) evidence_flush_kind(EVIDENCE_DISPATCH_MISSES);
}

void glue_note_floor_coverage(u32 t, u32 miss) {
  t &= 0xFFFFFF;
  // Notes only code addresses, and each one once. The note names the miss when the covered address
  // differs from it.
  if (t >= adapter_code_limit() || evidence_contains(EVIDENCE_FLOOR_COVERAGE, t)) return;
  char note[48] = "";
  if ((miss & 0xFFFFFF) != t) std::snprintf(note, sizeof note, "floor_entry $%06X", miss & 0xFFFFFF);
  evidence_record(EVIDENCE_FLOOR_COVERAGE, t, frame_count, note);
}

i32 glue_interp_hook(u32 pc) {
  // Returns 0 when the adapter supplies no hook.
  if (!adapter_spec || !adapter_spec->interp_hook) return 0;
  return adapter_spec->interp_hook(pc);
}

u32 glue_evidence_shutdown() {
  evidence_flush_all();
  // Flushes every kind of evidence, then reports how many dispatch misses were recorded.
  return static_cast<u32>(evidence_count(EVIDENCE_DISPATCH_MISSES));
}

u32 glue_miss_count() { return miss_calls; }
u32 glue_unique_miss_count() { return unique_miss_count; }
u32 glue_interp_call_count() { return 0; }

// Runs RAM code in the interpreter and copies out where and on which opcode it halted, for each
// non-null pointer.
int glue_interp_run_ram_code(u32 address, u32* halt_pc, u16* halt_op) {
  const i32 status = m68k_interp_run_ram(address, nullptr);
  if (halt_pc) *halt_pc = m68k_interp_halt_pc;
  if (halt_op) *halt_op = m68k_interp_halt_op;
  return status;
}

// Wires the miss handler, the RAM-code runner and the interpreter hook; until this runs, none of
// them is reached.
void glue_miss_install() {
  glue_miss_handler = glue_dispatch_miss;
  glue_ram_code_runner = glue_interp_run_ram_code;
  m68k_interp_hook = glue_interp_hook;
}
