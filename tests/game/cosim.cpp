// Co-simulation of the translated game code against the Tier-3 interpreter.
//
// Every translated function is run from many seeded random states, twice:
// natively through call_direct, and in the interpreter from the same state
// (the whole machine put back with a rollback blob in between). The two runs
// must agree, instruction by instruction, on D0-D7, A0-A7, USP and the whole
// SR, on every bus access in order (reads and writes: address and size, and
// each write's value), on the instructions booked and the cycles charged
// (the interpreter side's charge is the manual's timing with the translation
// scheme's fixed choices), and at the end on the return address left for the
// caller. The reference follows the scheme where it reads differently from a
// 68000: translated RTS reads no return address (the caller pops it), and a
// call with continuation reads the stub head's return address back.
//
//   game_cosim [--root DIR] [--states N] [--seed S] [--func NAME] [--out FILE]
//              [--known FILE] [--jobs N] [--negative-control KIND] [-v]
//
// The functions are shared out among N worker processes (default: one per
// CPU this process may use); the report does not depend on N.
//
// Prints each mismatching state's first difference that the known list does
// not explain (MISMATCH, with the interpreter's trace around it for the first
// state of each distinct difference) or its first known one (KNOWN), the
// functions it could not cover with N usable states, then the line
// "N functions, K states: M mismatches". --out writes the differences grouped
// by function. Exit code 1 on any difference or uncovered function that the
// --known file does not list ("mismatch NAME $ADDR KIND REASON", keyed by
// the instruction and the kind of difference, "uncovered NAME REASON"), and
// on a listed entry that no longer applies; 2 on bad usage, a malformed known
// list or an unreadable listing. --negative-control plants a fault in the
// native side (see cosim_run.h) and succeeds only when every state shows it
// as its first difference.
//
// A call or TRAP whose translation pushes another return address than the
// address after its listed instruction (a routine whose listing is shorter
// than the addresses its translation keeps) pushes the translation's address
// on the interpreter side too, and a return to it goes on after the listed
// instruction; each such instruction is printed as a RETURN line.
//
// A state: random D0-D7, A0-A6 (mostly work-RAM and ROM addresses), SR flags
// and interrupt mask with the supervisor bit set, A7 a work-RAM stack, work
// RAM random (uniform, or skewed to 0, 1 and $FF) with the game's lists and
// counts kept in bounds, ROM data random per function, a per-function
// fixture where a routine needs one. A computed call or jump that would leave
// the table's entries has the memory its pointer came from rewritten to a
// short routine's entry, and the state is run again; when that cannot be
// done, both sides stop before it. Runs that do not return are stopped after
// the same number of instructions on both sides and compared there.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/glue_bus.h"
#include "core/glue_peek.h"
#include "core/m68k_regs.h"
#include "core/m68k_run.h"
#include "machine/bus.h"
#include "persist/rb_blob.h"
#include "persist/rb_digest.h"
#include "tests/game/cosim_image.h"
#include "tests/game/cosim_jobs.h"
#include "tests/game/cosim_run.h"
#include "tests/game/listing.h"

namespace {

// ---- Random numbers ------------------------------------------------------------

struct rng {
  u64 s;
  u64 next() {
    s += 0x9E3779B97F4A7C15ull;
    u64 z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  u32 u32v() { return u32(next() >> 32); }
  u32 below(u32 n) { return u32((next() >> 32) % n); }
};

// ---- Where computed calls and jumps may go ---------------------------------------
//
// A routine that follows a pointer out of random memory would wander; the
// state is changed until every computed call or jump of the run lands on one
// of these entries: short routines that return on any state. Jumps through
// word tables need entries below $8000.
const u32 POINTER_TARGETS[] = {0x000F10, 0x000F24, 0x000FE8, 0x000EF6, 0x04F7EC, 0x04F8D8, 0x04F806, 0x04F980};

std::vector<u32> pointer_pool;  // the targets whose code is in the image

bool usable_target(u32 a) {
  for (u32 t : pointer_pool)
    if (t == a) return true;
  return false;
}

u32 pick_target(rng* r, bool word_sized) {
  std::vector<u32> pool;
  for (u32 t : pointer_pool)
    if (!word_sized || t < 0x8000) pool.push_back(t);
  if (pool.empty()) return 0;
  return pool[r->below(u32(pool.size()))];
}

// ---- Per-function settings -----------------------------------------------------
//
// Everything a function needs beyond the default random state, in one table.

constexpr u32 DEFAULT_LIMIT = 4000;

struct special_case {
  const char* func;
  u32 limit;              // instructions before both sides are stopped and compared
  void (*setup)(rng* r);  // adjusts the random state (null: none)
  const char* note;
};

void ram_word(u32 a, u16 v) { glue_poke16(a, v); }

// The game's structures in work RAM keep their bounds in every state: the
// five zero-terminated object lists hold a few record addresses, and the
// counts of the object table, the upload queue, the pending write-back list
// and the colour-cycle table stay small.
void game_ram_bounds(rng* r) {
  for (u32 list = 0xFF2BBA; list <= 0xFF2D7A; list += 0x70) {
    const u32 n = r->below(4);
    for (u32 i = 0; i < n; i++) ram_word(list + 2 * i, u16(0x0642 + 0xAE * r->below(55)));
    ram_word(list + 2 * n, 0);
  }
  ram_word(0xFF0640, u16(r->below(56)));
  ram_word(0xFF2EAC, u16(r->below(8)));
  ram_word(0xFF360E, u16(r->below(21)));
  ram_word(0xFF331E, u16(r->below(5)));
}

// $05604C's key-pair rows in ROM: a few 12-byte rows (two key longs and a
// routine address), one of them sometimes matching the pair in work RAM,
// then a zero long.
void key_pair_rows(rng* r) {
  const u32 rows = 0x0560F4;
  const u32 n = r->below(4);
  const bool hit = n > 0 && r->below(2) == 0;
  const u32 key1 = glue_peek32(0xFF009E), key2 = glue_peek32(0xFF00A2);
  for (u32 i = 0; i < n; i++) {
    const bool this_one = hit && i == n - 1;
    const u32 v[3] = {this_one ? key1 : r->u32v() | 1, this_one ? key2 : r->u32v(), pick_target(r, false)};
    for (u32 k = 0; k < 12; k++) cosim_rom_set(rows + 12 * i + k, u8(v[k / 4] >> (24 - 8 * (k % 4))));
  }
  for (u32 k = 0; k < 4; k++) cosim_rom_set(rows + 12 * n + k, 0);
}

// The decompressor's output count in D0.w.
void short_output(rng* r) { m68k_regs.d[0] = (m68k_regs.d[0] & 0xFFFF0000u) | (1 + r->below(64)); }

// A copy of D2.w words.
void short_copy(rng* r) { m68k_regs.d[2] = (m68k_regs.d[2] & 0xFFFF0000u) | (1 + r->below(64)); }

const special_case SPECIAL_CASES[] = {
    {"func_054eb4", 3000, nullptr, "the main loop never returns"},
    {"func_000222", 200, nullptr, "idles for ever after its TRAP #0"},
    {"func_000f2e", 25000, nullptr, "copies the sound driver into Z80 RAM"},
    {"func_001016", 40000, nullptr, "loads and starts the sound driver"},
    {"func_05604c", DEFAULT_LIMIT, key_pair_rows, "looks the key pair up in ROM rows"},
    {"func_0566f4", 20000, short_output, "decompresses D0.w bytes"},
    {"func_054d8c", DEFAULT_LIMIT, short_copy, "copies D2.w colours"},
};

const special_case* special_for(const std::string& name) {
  for (const special_case& s : SPECIAL_CASES)
    if (name == s.func) return &s;
  return nullptr;
}

// ---- Random states -----------------------------------------------------------------

u32 random_address(rng* r) {
  const u32 k = r->below(8);
  u32 a;
  if (k < 5) {
    a = 0xFF0000 | r->below(0x10000);  // work RAM
  } else if (k < 7) {
    a = r->below(ROM_IMAGE_SIZE);  // ROM
  } else {
    a = r->u32v();
  }
  if (r->below(10) != 0) a &= ~1u;
  return a;
}

// Half of the states fill work RAM with uniform bytes; the other half with
// bytes that are often 0, 1 or $FF, so that counters run out, flags are
// clear and lists end.
void random_state(rng* r) {
  const bool skewed = r->below(2) == 0;
  for (u32 i = 0; i < 0x10000; i += 8) {
    u64 v = r->next();
    if (skewed) {
      const u64 pick = r->next();
      v = cosim_skewed_bytes(pick, v);
    }
    std::memcpy(&work_ram[i], &v, 8);
  }
  for (u32& d : m68k_regs.d) d = r->u32v();
  for (u32 i = 0; i < 7; i++) m68k_regs.a[i] = r->below(4) == 0 ? r->u32v() : random_address(r);
  m68k_regs.a[7] = (0xFFF000 + r->below(0xE00)) & ~1u;
  m68k_regs.sr = u16(0x2000 | (r->u32v() & 0x071F));
  m68k_regs.pc = 0;
  m68k_regs.usp = r->u32v();
}

// ---- Comparison ------------------------------------------------------------------

struct run_pair {
  const cosim_result* interp;
  const cosim_result* native;
};

const char* kind_name(u8 kind) {
  static const char* const names[] = {"R8", "R16", "R32", "W8", "W16", "W32"};
  return kind < 6 ? names[kind] : "??";
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  va_list ap, again;
  va_start(ap, f);
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, f, ap);
  va_end(ap);
  std::string s(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) std::vsnprintf(s.data(), s.size() + 1, f, again);
  va_end(again);
  return s;
}

// Each line of s with a prefix.
std::string prefix_lines(const std::string& s, const char* prefix) {
  std::string r;
  size_t from = 0;
  while (from < s.size()) {
    const size_t nl = s.find('\n', from);
    const size_t to = nl == std::string::npos ? s.size() : nl + 1;
    r += prefix + s.substr(from, to - from);
    from = to;
  }
  return r;
}

std::string insn_text(const cosim_image& im, u32 pc) {
  const cosim_routine* r = nullptr;
  const listing_insn* in = cosim_image_insn_at(im, pc, &r);
  if (in == nullptr) {
    if (cosim_image_added_return(im, pc)) return fmt("$%06X (end of the translated bytes)", pc);
    return fmt("$%06X", pc);
  }
  return fmt("$%06X %s (%s:%d)", pc, in->text.c_str(), in->file.c_str(), in->line);
}

// The interpreter's instructions around event k.
std::string trace_around(const cosim_image& im, const cosim_result& ir, u64 k) {
  std::string s;
  const u64 from = k >= 3 ? k - 3 : 0;
  for (u64 i = from; i <= k + 1 && i < ir.event_pc.size(); i++) {
    const cosim_routine* r = nullptr;
    const listing_insn* in = cosim_image_insn_at(im, ir.event_pc[i], &r);
    s += fmt("%s#%llu $%06X %s [%u]", i == from ? "" : " | ", static_cast<unsigned long long>(i), ir.event_pc[i],
             in != nullptr ? in->text.c_str() : "?", ir.event_cycles[i]);
  }
  return s;
}

// One difference between the two runs of a state. A known entry names a
// difference by its function, `address` and `kind`:
// - "cycles": the charge of the instruction at `address`;
// - "registers:F": the registers after it, F the fields that differ (D0-D7,
//   A0-A7, USP, and the SR bits T, S, I (the mask), X, N, Z, V, C, SR for the
//   bits a 68000 keeps zero), in that order, comma-separated;
// - "read": the bus accesses part at a read (address, size or order);
// - "write": the accesses part at a write, or a write's value differs;
// - "end:F": the registers, the return address ("return") or the PC after an
//   RTE ("PC") when both runs have ended, `address` the last instruction;
// - "path": the runs end after different instructions, or the native side
//   missed a dispatch.
struct found_difference {
  u32 address = 0;
  std::string kind;
  std::string key;   // kind and place, the same for every state that shows it
  std::string text;  // with this state's values
};

// The differences of one state: the known ones it shows, in order, and the
// first one that is not known, after which nothing more is compared.
struct difference {
  bool any = false;        // a difference that is not known
  bool registers = false;  // registers differ and the register files were not kept (a rerun keeps them)
  found_difference first;  // the difference that is not known
  std::vector<found_difference> known;
  std::string details;  // totals, the interpreter's trace
  // Further per-instruction charges that differ, up to the first difference
  // of another kind (charges do not change the path the runs take).
  std::set<std::string> later_cycles;
};

// The known differences of one function, as "$ADDR KIND".
using known_set = std::set<std::string>;

std::string site_kind(u32 address, const std::string& kind) { return fmt("$%06X %s", address, kind.c_str()); }

// The register fields in the order the kinds name them.
const char* const REGISTER_FIELDS[] = {"D0", "D1", "D2", "D3", "D4", "D5", "D6",     "D7", "A0", "A1",
                                       "A2", "A3", "A4", "A5", "A6", "A7", "USP",    "T",  "S",  "I",
                                       "X",  "N",  "Z",  "V",  "C",  "SR", "return", "PC"};
constexpr u32 FIELD_RETURN = 26, FIELD_PC = 27;

// The SR bits of each SR field (T S I X N Z V C, then the rest).
const u16 SR_FIELD_BITS[] = {0x8000, 0x2000, 0x0700, 0x0010, 0x0008, 0x0004, 0x0002, 0x0001, 0x58E0};

// Bit i set: field i differs.
u32 register_fields(const m68k_reg_file& a, const m68k_reg_file& b) {
  u32 f = 0;
  for (u32 i = 0; i < 8; i++) {
    if (a.d[i] != b.d[i]) f |= 1u << i;
    if (a.a[i] != b.a[i]) f |= 1u << (8 + i);
  }
  if (a.usp != b.usp) f |= 1u << 16;
  for (u32 i = 0; i < 9; i++)
    if ((a.sr ^ b.sr) & SR_FIELD_BITS[i]) f |= 1u << (17 + i);
  return f;
}

std::string field_list(u32 fields) {
  std::string s;
  for (u32 i = 0; i < sizeof REGISTER_FIELDS / sizeof REGISTER_FIELDS[0]; i++)
    if (fields & (1u << i)) s += (s.empty() ? "" : ",") + std::string(REGISTER_FIELDS[i]);
  return s;
}

// "F" of "registers:F" or "end:F" as field bits; false on an unknown name.
bool parse_fields(const std::string& list, bool at_end, u32* fields) {
  *fields = 0;
  size_t from = 0;
  while (from <= list.size()) {
    const size_t comma = std::min(list.find(',', from), list.size());
    const std::string name = list.substr(from, comma - from);
    u32 i = 0;
    const u32 count = at_end ? FIELD_PC + 1 : FIELD_RETURN;
    while (i < count && name != REGISTER_FIELDS[i]) i++;
    if (i == count) return false;
    *fields |= 1u << i;
    from = comma + 1;
  }
  return *fields != 0;
}

std::string regs_diff(const m68k_reg_file& native, const m68k_reg_file& reference) {
  static const char* const names[] = {"D0", "D1", "D2", "D3", "D4", "D5", "D6", "D7",
                                      "A0", "A1", "A2", "A3", "A4", "A5", "A6", "A7"};
  std::string s;
  for (u32 i = 0; i < 16; i++) {
    const u32 a = i < 8 ? reference.d[i] : reference.a[i - 8];
    const u32 b = i < 8 ? native.d[i] : native.a[i - 8];
    if (a != b) s += fmt(" %s native $%08X reference $%08X", names[i], b, a);
  }
  if (reference.usp != native.usp) s += fmt(" USP native $%08X reference $%08X", native.usp, reference.usp);
  if (reference.sr != native.sr) s += fmt(" SR native $%04X reference $%04X", native.sr, reference.sr);
  return s;
}

std::string access_text(const std::vector<cosim_access>& v, u64 i) {
  if (i >= v.size()) return "none";
  const cosim_access& a = v[i];
  if (a.kind <= BUS_KIND_R32) return fmt("%s $%06X", kind_name(a.kind), a.address);
  return fmt("%s $%06X=$%0*X", kind_name(a.kind), a.address,
             a.kind == BUS_KIND_W8    ? 2
             : a.kind == BUS_KIND_W16 ? 4
                                      : 8,
             a.value);
}

// The accesses around list index i, the one at i in brackets.
std::string accesses_around(const std::vector<cosim_access>& v, u64 i) {
  std::string s;
  for (u64 k = i >= 3 ? i - 3 : 0; k <= i + 2 && k < v.size(); k++)
    s += fmt("%s%s%s%s", s.empty() ? "" : " ", k == i ? "[" : "", access_text(v, k).c_str(), k == i ? "]" : "");
  return s.empty() ? "none" : s;
}

bool is_read(const std::vector<cosim_access>& v, u64 i) { return i < v.size() && v[i].kind <= BUS_KIND_R32; }

// The first index where two access lists part; `with_value` compares the
// values too. UINT64_MAX when they agree.
u64 first_access_difference(const std::vector<cosim_access>& a, const std::vector<cosim_access>& b, bool with_value) {
  const u64 n = std::min(a.size(), b.size());
  for (u64 i = 0; i < n; i++) {
    if (a[i].address != b[i].address || a[i].kind != b[i].kind || (with_value && a[i].value != b[i].value)) return i;
  }
  return a.size() != b.size() ? n : UINT64_MAX;
}

// The instruction an access at list index i belongs to: the event it was
// made in (the earlier of the two sides).
u64 access_event(const std::vector<cosim_access>& a, const std::vector<cosim_access>& b, u64 i) {
  if (i < a.size() && i < b.size()) return std::min(a[i].event, b[i].event);
  return i < a.size() ? a[i].event : b[i].event;
}

// Compares the two runs of a state instruction by instruction: its charge,
// the registers after it (where the native side has the 68000's), and every
// bus access in order. A known difference is noted and the comparison goes
// on: after a known charge or register difference with the next instruction
// (a register field that differs after the last compared instruction is not
// counted again at the end), after a known access difference it stops. The
// first difference that is not known ends the comparison.
difference compare(const cosim_image& im, const cosim_result& ir, const cosim_result& nr, const known_set& known) {
  difference d;
  d.details = fmt("native %llu insns %llu cycles %zu accesses, reference %llu insns %llu cycles %zu accesses (%s)",
                  static_cast<unsigned long long>(nr.insns), static_cast<unsigned long long>(nr.cycles),
                  nr.accesses.size(), static_cast<unsigned long long>(ir.insns),
                  static_cast<unsigned long long>(ir.cycles), ir.accesses.size(), cosim_end_name(ir.end));
  const u64 n = std::min(ir.event_cycles.size(), nr.event_cycles.size());
  const bool have_regs = ir.event_regs.size() >= n && nr.event_regs.size() >= n;
  const auto pc_of = [&](u64 k) { return k < ir.event_pc.size() ? ir.event_pc[k] : ir.halt_pc; };
  u64 cycles_from = 0, regs_from = 0;
  u64 unknown_at = UINT64_MAX, path_ends = n;  // the first difference that is not known; where the paths may part
  u32 carried = 0;                             // fields of a known register difference after the last clean instruction
  bool stopped = false;
  auto note = [&](found_difference f, u64 event) {
    f.key = f.kind + " " + f.key;
    if (known.count(site_kind(f.address, f.kind))) {
      d.known.push_back(f);
      return true;
    }
    d.any = true;
    d.first = f;
    d.details += "\n    trace: " + trace_around(im, ir, event);
    unknown_at = event;
    return false;
  };
  for (;;) {
    u64 at_cycles = UINT64_MAX, at_regs = UINT64_MAX;
    for (u64 k = cycles_from; k < n && at_cycles == UINT64_MAX; k++)
      if (ir.event_cycles[k] != nr.event_cycles[k]) at_cycles = k;
    for (u64 k = regs_from; k < n && at_regs == UINT64_MAX; k++) {
      if (!ir.event_clean[k]) continue;
      if (ir.event_digest[k] != nr.event_digest[k]) {
        at_regs = k;
      } else {
        carried = 0;
      }
    }
    const u64 access_index = first_access_difference(ir.accesses, nr.accesses, false);
    const u64 write_index = first_access_difference(ir.writes, nr.writes, true);
    const u64 at_access =
        access_index == UINT64_MAX ? UINT64_MAX : access_event(ir.accesses, nr.accesses, access_index);
    const u64 at_write = write_index == UINT64_MAX ? UINT64_MAX : access_event(ir.writes, nr.writes, write_index);
    const u64 first = std::min({at_cycles, at_regs, at_access, at_write});
    path_ends = std::min({at_regs, at_access, at_write, n});
    if (first == UINT64_MAX) break;
    found_difference f;
    if (first == at_cycles) {
      f.address = pc_of(first);
      f.kind = "cycles";
      f.key = fmt("of %s: native %u, reference %u", insn_text(im, f.address).c_str(), nr.event_cycles[first],
                  ir.event_cycles[first]);
      f.text = fmt("instruction #%llu: ", static_cast<unsigned long long>(first)) + f.kind + " " + f.key;
      if (!note(f, first)) break;
      cycles_from = first + 1;
      continue;
    }
    if (first == at_access || first == at_write) {
      const bool sequence = first == at_access;
      const std::vector<cosim_access>& a = sequence ? ir.accesses : ir.writes;
      const std::vector<cosim_access>& b = sequence ? nr.accesses : nr.writes;
      const u64 i = sequence ? access_index : write_index;
      f.address = i < a.size() ? a[i].pc : pc_of(first);
      f.kind = sequence && (is_read(a, i) || is_read(b, i)) ? "read" : "write";
      f.key = "by " + insn_text(im, f.address);
      f.text = fmt("%s #%llu by %s: native %s, reference %s", sequence ? "access" : "write",
                   static_cast<unsigned long long>(i), insn_text(im, f.address).c_str(), access_text(b, i).c_str(),
                   access_text(a, i).c_str());
      if (note(f, first)) {
        stopped = true;
      } else {
        d.details +=
            "\n    accesses: native " + accesses_around(b, i) + "\n              reference " + accesses_around(a, i);
      }
      break;
    }
    if (!have_regs && !cosim_keep_registers) {
      // Which registers differ shows only in a run that keeps them.
      d.any = true;
      d.registers = true;
      return d;
    }
    const u32 fields = have_regs ? register_fields(nr.event_regs[first], ir.event_regs[first]) : 0;
    f.address = pc_of(first);
    f.kind = have_regs ? "registers:" + field_list(fields) : "registers";
    f.key = "after " + insn_text(im, f.address);
    f.text =
        fmt("after instruction #%llu %s:", static_cast<unsigned long long>(first), insn_text(im, f.address).c_str()) +
        (have_regs ? regs_diff(nr.event_regs[first], ir.event_regs[first]) : " (not kept)");
    if (!note(f, first)) break;
    carried = fields;
    regs_from = first + 1;
  }
  if (d.any) {
    // The charges that differ further on, up to where the paths may part.
    const u64 from = d.first.kind == "cycles" ? unknown_at + 1 : n;
    for (u64 k = from; k < path_ends; k++) {
      if (ir.event_cycles[k] == nr.event_cycles[k]) continue;
      d.later_cycles.insert(fmt("cycles of %s: native %u, reference %u", insn_text(im, ir.event_pc[k]).c_str(),
                                nr.event_cycles[k], ir.event_cycles[k]));
    }
    return d;
  }
  if (stopped) return d;
  // Same path as far as both went: how and where they ended.
  found_difference f;
  f.address = ir.event_pc.empty() ? ir.halt_pc : ir.event_pc.back();
  const std::string last = insn_text(im, f.address);
  if (nr.end == COSIM_END_NATIVE_PAST) {
    f.kind = "path";
    f.key = "native runs on past the routine's end after " + last;
  } else if (nr.insns != ir.insns || nr.event_cycles.size() != ir.event_cycles.size()) {
    f.kind = "path";
    f.key = "the runs end differently after " + last;
  } else if (nr.misses != 0) {
    f.kind = "path";
    f.key = fmt("native dispatch miss at $%06X", nr.halt_pc);
  } else {
    u32 fields = register_fields(nr.regs, ir.regs) & ~carried;
    std::string s = regs_diff(nr.regs, ir.regs);
    if (ir.end == COSIM_END_RETURN && ir.return_pc != nr.return_pc) {
      fields |= 1u << FIELD_RETURN;
      s += fmt(" return address native $%06X reference $%06X", nr.return_pc, ir.return_pc);
    }
    if (ir.end == COSIM_END_RTE && (ir.regs.pc & 0xFFFFFF) != (nr.regs.pc & 0xFFFFFF)) {
      fields |= 1u << FIELD_PC;
      s += fmt(" PC native $%06X reference $%06X", nr.regs.pc & 0xFFFFFF, ir.regs.pc & 0xFFFFFF);
    }
    if (fields == 0) return d;
    f.kind = "end:" + field_list(fields);
    f.key = "after " + last;
    f.text = "at the end, after " + last + ":" + s;
  }
  if (f.text.empty()) f.text = f.kind + " " + f.key;
  note(f, ir.event_pc.empty() ? 0 : ir.event_pc.size() - 1);
  return d;
}

// ---- One function ------------------------------------------------------------------

struct options {
  std::string root = GENESIS_SOURCE_DIR;
  u32 states = 200;
  u64 seed = 0x5EED0001;
  std::string func;
  std::string out;
  std::string known;
  std::string negative_control;
  bool verbose = false;
  u32 jobs = 1;  // worker processes
};

// The list of known entries: "mismatch NAME $ADDR KIND REASON" (a
// difference of the kind KIND at the instruction ADDR of the function, see
// found_difference), "uncovered NAME REASON" (NAME a function's name, func_
// and six lower-case hexadecimal digits; the reason says why the entry stays)
// and one "states N" line (the states per function of the run the list was
// made from); '#' starts a comment. Any other line, a repeated entry or a
// second "states" line is an error, named with the file and line on standard
// error.
struct known_list {
  // "mismatch NAME $ADDR KIND" or "uncovered NAME" -> reason
  std::map<std::string, std::string> entries;
  std::map<std::string, known_set> mismatches;  // NAME -> "$ADDR KIND"
  u32 states = 0;
};

// "$ADDR": $ and six upper-case hexadecimal digits.
bool entry_address(const std::string& s) {
  if (s.size() != 7 || s[0] != '$') return false;
  for (size_t i = 1; i < s.size(); i++)
    if (!std::isdigit(static_cast<unsigned char>(s[i])) && !(s[i] >= 'A' && s[i] <= 'F')) return false;
  return true;
}

// A difference kind as the comparison writes it: its register fields in
// their order. False when it is none.
bool canonical_kind(const std::string& kind, std::string* out) {
  if (kind == "cycles" || kind == "read" || kind == "write" || kind == "path") {
    *out = kind;
    return true;
  }
  const size_t colon = kind.find(':');
  const std::string head = kind.substr(0, colon);
  u32 fields = 0;
  if (colon == std::string::npos || (head != "registers" && head != "end") ||
      !parse_fields(kind.substr(colon + 1), head == "end", &fields))
    return false;
  *out = head + ":" + field_list(fields);
  return true;
}

bool function_name(const std::string& s) {
  if (s.size() != 11 || s.compare(0, 5, "func_") != 0) return false;
  for (size_t i = 5; i < s.size(); i++)
    if (!std::isdigit(static_cast<unsigned char>(s[i])) && !(s[i] >= 'a' && s[i] <= 'f')) return false;
  return true;
}

bool read_known(const std::string& path, known_list* known) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    std::fprintf(stderr, "[cosim] cannot read %s\n", path.c_str());
    return false;
  }
  bool ok = true;
  int line_no = 0;
  char line[1024];
  auto bad = [&](const char* what) {
    std::fprintf(stderr, "[cosim] %s:%d: %s\n", path.c_str(), line_no, what);
    ok = false;
  };
  while (std::fgets(line, sizeof line, f) != nullptr) {
    line_no++;
    std::string s = line;
    if (s.empty() || s.back() != '\n') {
      if (std::feof(f) == 0) {
        bad("line too long");
        break;
      }
    }
    const size_t hash = s.find('#');
    if (hash != std::string::npos) s.erase(hash);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    if (s.empty()) continue;
    // The kind, the name (or count) and the rest of the line.
    auto word = [&s](size_t* at) {
      while (*at < s.size() && s[*at] == ' ') (*at)++;
      const size_t from = *at;
      while (*at < s.size() && s[*at] != ' ') (*at)++;
      return s.substr(from, *at - from);
    };
    size_t at = 0;
    const std::string kind = word(&at);
    const std::string name = word(&at);
    size_t after_name = at;
    const std::string address = word(&at);
    std::string what;
    const bool kind_ok = canonical_kind(word(&at), &what);
    if (kind != "mismatch") at = after_name;
    while (at < s.size() && s[at] == ' ') at++;
    const std::string rest = s.substr(at);
    if (kind == "states") {
      const bool digits = !name.empty() && name.size() <= 6 && rest.empty() &&
                          std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
      const u32 n = digits ? u32(std::strtoul(name.c_str(), nullptr, 10)) : 0;
      if (n == 0) {
        bad("'states' takes a positive decimal count and nothing else");
      } else if (known->states != 0) {
        bad("a second 'states' line");
      } else {
        known->states = n;
      }
    } else if (kind != "mismatch" && kind != "uncovered") {
      bad("a line is 'mismatch NAME $ADDR KIND REASON', 'uncovered NAME REASON' or 'states N'");
    } else if (!function_name(name)) {
      bad("the name is func_ and six lower-case hexadecimal digits");
    } else if (kind == "mismatch" && !entry_address(address)) {
      bad("the address is $ and six upper-case hexadecimal digits");
    } else if (kind == "mismatch" && !kind_ok) {
      bad("the kind is cycles, read, write, path, registers:FIELDS or end:FIELDS");
    } else if (rest.empty()) {
      bad("the entry gives no reason");
    } else {
      const std::string site = kind == "mismatch" ? " " + address + " " + what : "";
      if (!known->entries.emplace(kind + " " + name + site, rest).second) {
        bad("a repeated entry");
      } else if (kind == "mismatch") {
        known->mismatches[name].insert(address + " " + what);
      }
    }
  }
  std::fclose(f);
  return ok;
}

struct mismatch {
  std::string func;
  u32 state;
  u64 seed;
  difference diff;
};

struct func_summary {
  std::string name;
  u32 states = 0, unusable = 0, mismatches = 0;
  std::map<u32, u32> ends;  // interpreter end kind -> states
  std::string unusable_example;
};

constexpr u32 FIX_ROUNDS = 16;

std::vector<u8> clean_blob;

bool load_blob(const std::vector<u8>& b) { return rb_state_load(b.data(), b.size()) == 1; }

// Into a buffer that keeps its memory from state to state.
void save_blob(std::vector<u8>* b) {
  b->resize(rb_state_size());
  b->resize(rb_state_save(b->data(), b->size()));
}

bool patch_source(const cosim_pointer_fault& f, rng* r) {
  if (!f.has_source) return false;
  const bool word = f.source_kind == BUS_KIND_R16;
  const u32 t = pick_target(r, word);
  const u32 a = f.source & 0xFFFFFF;
  if (a >= 0xFF0000) {
    if (word) {
      glue_poke16(a, u16(t));
    } else {
      glue_poke32(a, t);
    }
    return true;
  }
  if (a + (word ? 2 : 4) > ROM_IMAGE_SIZE) return false;
  const u32 v = word ? (t << 16) : t;
  for (u32 i = 0; i < (word ? 2u : 4u); i++) cosim_rom_set(a + i, u8(v >> (24 - 8 * i)));
  return true;
}

// The two runs of one state: false when the state cannot be used (the
// interpreter could not run it to a point where both sides can be compared;
// `unusable` says why).
bool run_pair(const cosim_image& im, const cosim_routine& routine, const special_case* sc, u64 seed,
              cosim_result* ir_out, cosim_result* nr_out, std::string* unusable) {
  cosim_result& ir = *ir_out;
  cosim_result& nr = *nr_out;
  rng r{seed};
  if (!load_blob(clean_blob)) return false;
  random_state(&r);
  game_ram_bounds(&r);
  if (sc != nullptr && sc->setup != nullptr) sc->setup(&r);
  cosim_push_return();

  cosim_run_config cfg;
  cfg.image = &im;
  cfg.entry = routine.listing->entry;
  cfg.script_seed = r.next();
  cfg.limit = sc != nullptr ? sc->limit : DEFAULT_LIMIT;
  cfg.usable_target = usable_target;

  cosim_pointer_fault fault;
  static std::vector<u8> blob, start_ram;
  m68k_reg_file start_regs{};
  rb_digest start_digest{};
  u32 last_fault_pc = 0, last_fault_target = 0;
  for (u32 round = 0;; round++) {
    save_blob(&blob);
    start_regs = m68k_regs;
    start_ram.assign(work_ram, work_ram + WORK_RAM_SIZE);
    rb_state_digest(&start_digest);
    cosim_run_interpreter(cfg, &ir, &fault);
    if (ir.end != COSIM_END_BAD_POINTER || round + 1 >= FIX_ROUNDS) break;
    if (fault.pc == last_fault_pc && fault.target == last_fault_target) break;  // the fix did not take
    last_fault_pc = fault.pc;
    last_fault_target = fault.target;
    if (!load_blob(blob)) return false;
    if (!patch_source(fault, &r)) break;
  }
  auto forget = []() { cosim_rom_forget(); };

  // States the interpreter could not take anywhere comparable.
  const bool stopped_before_fault =
      ir.end == COSIM_END_BAD_POINTER && !ir.event_clean.empty() && ir.event_clean.back() != 0;
  if (ir.end == COSIM_END_LEFT_CODE || ir.end == COSIM_END_UNIMPLEMENTED || ir.end == COSIM_END_LABEL_CONFLICT ||
      (ir.end == COSIM_END_BAD_POINTER && !stopped_before_fault) || ir.overflow) {
    *unusable = fmt("%s at %s after %llu instructions", cosim_end_name(ir.end), insn_text(im, ir.halt_pc).c_str(),
                    static_cast<unsigned long long>(ir.insns));
    if (ir.end == COSIM_END_BAD_POINTER) *unusable += fmt(" (target $%08X)", fault.target);
    if (ir.end == COSIM_END_LABEL_CONFLICT)
      *unusable += fmt(" (its label is at $%06X)", im.label_conflicts.at(ir.halt_pc));
    forget();
    return false;
  }

  // The second run from the same machine.
  if (!load_blob(blob)) {
    forget();
    return false;
  }
  rb_digest restored{};
  rb_state_digest(&restored);
  if (std::memcmp(&m68k_regs, &start_regs, sizeof start_regs) != 0 ||
      std::memcmp(work_ram, start_ram.data(), WORK_RAM_SIZE) != 0 || !rb_digest_equal(&restored, &start_digest)) {
    std::fprintf(stderr, "[cosim] the rollback blob did not restore the state of %s\n", routine.listing->name.c_str());
    std::exit(2);
  }
  cfg.native_stop = ir.end == COSIM_END_RETURN ? u32(ir.insns) + 1 : u32(ir.insns);
  cosim_run_native(cfg, &nr);
  forget();
  if (nr.end == COSIM_END_LIMIT && ir.end == COSIM_END_RETURN) nr.end = COSIM_END_NATIVE_PAST;
  return true;
}

// One state of one function, counted in its summary; a mismatch is kept.
bool run_state(const cosim_image& im, const cosim_routine& routine, const special_case* sc, const known_set& known,
               u64 seed, func_summary* sum, std::vector<mismatch>* out, u32 state_index) {
  static cosim_result ir, nr;  // kept from state to state with their memory
  std::string unusable;
  if (!run_pair(im, routine, sc, seed, &ir, &nr, &unusable)) {
    sum->unusable++;
    if (sum->unusable_example.empty()) sum->unusable_example = fmt("state %u: ", state_index) + unusable;
    return false;
  }
  sum->states++;
  sum->ends[ir.end]++;
  difference d = compare(im, ir, nr, known);
  if (d.registers && !cosim_keep_registers) {
    // Once more with the whole register file kept, to say which differ.
    cosim_keep_registers = true;
    if (run_pair(im, routine, sc, seed, &ir, &nr, &unusable)) d = compare(im, ir, nr, known);
    cosim_keep_registers = false;
  }
  if (d.any || !d.known.empty()) {
    sum->mismatches++;
    out->push_back({routine.listing->name, state_index, seed, d});
  }
  return true;
}

// ---- One function per task ------------------------------------------------------

struct func_result {
  func_summary sum;
  std::vector<mismatch> mismatches;
  bool ran = false;  // its states were run (the function is placed in the image)
  u64 microseconds = 0;
};

// A result as bytes, for the way back from a worker process.
struct byte_writer {
  std::string* out;
  void word(u32 v) { out->append(reinterpret_cast<const char*>(&v), sizeof v); }
  void wide(u64 v) { out->append(reinterpret_cast<const char*>(&v), sizeof v); }
  void text(const std::string& s) {
    word(u32(s.size()));
    out->append(s);
  }
};

struct byte_reader {
  const std::string& in;
  size_t at = 0;
  bool ok = true;
  void take(void* p, size_t n) {
    if (in.size() - at < n) {
      ok = false;
      std::memset(p, 0, n);
      return;
    }
    std::memcpy(p, in.data() + at, n);
    at += n;
  }
  u32 word() {
    u32 v;
    take(&v, sizeof v);
    return v;
  }
  u64 wide() {
    u64 v;
    take(&v, sizeof v);
    return v;
  }
  std::string text() {
    const u32 n = word();
    if (!ok || in.size() - at < n) {
      ok = false;
      return std::string();
    }
    at += n;
    return in.substr(at - n, n);
  }
};

void put_found(byte_writer* w, const found_difference& f) {
  w->word(f.address);
  w->text(f.kind);
  w->text(f.key);
  w->text(f.text);
}

found_difference get_found(byte_reader* in) {
  found_difference f;
  f.address = in->word();
  f.kind = in->text();
  f.key = in->text();
  f.text = in->text();
  return f;
}

void put_result(const func_result& r, std::string* out) {
  byte_writer w{out};
  const func_summary& s = r.sum;
  w.text(s.name);
  w.word(s.states);
  w.word(s.unusable);
  w.word(s.mismatches);
  w.text(s.unusable_example);
  w.word(u32(s.ends.size()));
  for (const auto& [end, n] : s.ends) {
    w.word(end);
    w.word(n);
  }
  w.word(r.ran ? 1 : 0);
  w.wide(r.microseconds);
  w.word(u32(r.mismatches.size()));
  for (const mismatch& m : r.mismatches) {
    w.text(m.func);
    w.word(m.state);
    w.wide(m.seed);
    w.word((m.diff.any ? 1u : 0u) | (m.diff.registers ? 2u : 0u));
    w.word(u32(m.diff.known.size()));
    for (const found_difference& f : m.diff.known) put_found(&w, f);
    put_found(&w, m.diff.first);
    w.text(m.diff.details);
    w.word(u32(m.diff.later_cycles.size()));
    for (const std::string& c : m.diff.later_cycles) w.text(c);
  }
}

bool get_result(const std::string& bytes, func_result* r) {
  byte_reader in{bytes};
  func_summary& s = r->sum;
  s.name = in.text();
  s.states = in.word();
  s.unusable = in.word();
  s.mismatches = in.word();
  s.unusable_example = in.text();
  for (u32 n = in.word(); in.ok && n > 0; n--) {
    const u32 end = in.word();
    s.ends[end] = in.word();
  }
  r->ran = in.word() != 0;
  r->microseconds = in.wide();
  for (u32 n = in.word(); in.ok && n > 0; n--) {
    mismatch m;
    m.func = in.text();
    m.state = in.word();
    m.seed = in.wide();
    const u32 flags = in.word();
    m.diff.any = (flags & 1) != 0;
    m.diff.registers = (flags & 2) != 0;
    for (u32 k = in.word(); in.ok && k > 0; k--) m.diff.known.push_back(get_found(&in));
    m.diff.first = get_found(&in);
    m.diff.details = in.text();
    for (u32 k = in.word(); in.ok && k > 0; k--) m.diff.later_cycles.insert(in.text());
    r->mismatches.push_back(m);
  }
  return in.ok && in.at == bytes.size();
}

struct function_tasks {
  const cosim_image* image;
  const options* opt;
  const known_list* known;
  std::vector<const cosim_routine*> routines;
};

// Every state of one function, from its own ROM data.
void run_function_task(u32 index, void* user, std::string* out) {
  const function_tasks& t = *static_cast<const function_tasks*>(user);
  const cosim_routine& routine = *t.routines[index];
  const listing_func& f = *routine.listing;
  const options& opt = *t.opt;
  func_result r;
  r.sum.name = f.name;
  if (routine.placed_at.empty()) {
    r.sum.unusable_example = routine.problem;
    put_result(r, out);
    return;
  }
  r.ran = true;
  const auto f0 = std::chrono::steady_clock::now();
  const special_case* sc = special_for(f.name);
  static const known_set none;
  const auto listed = t.known->mismatches.find(f.name);
  const known_set& known = listed == t.known->mismatches.end() ? none : listed->second;
  cosim_rom_fill(opt.seed ^ (u64(f.entry) << 32));
  const u32 max_attempts = opt.states * 3;
  for (u32 attempt = 0; attempt < max_attempts && r.sum.states < opt.states; attempt++) {
    const u64 seed = opt.seed ^ (u64(f.entry) << 24) ^ (u64(attempt) * 0x9E3779B97F4A7C15ull);
    run_state(*t.image, routine, sc, known, seed, &r.sum, &r.mismatches, attempt);
  }
  r.microseconds =
      u64(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - f0).count());
  put_result(r, out);
}

}  // namespace

int main(int argc, char** argv) {
  options opt;
  opt.jobs = cosim_jobs_available();
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--root") {
      opt.root = value("--root");
    } else if (a == "--states") {
      opt.states = u32(std::strtoul(value("--states"), nullptr, 0));
    } else if (a == "--seed") {
      opt.seed = std::strtoull(value("--seed"), nullptr, 0);
    } else if (a == "--func") {
      opt.func = value("--func");
    } else if (a == "--out") {
      opt.out = value("--out");
    } else if (a == "--jobs") {
      opt.jobs = u32(std::strtoul(value("--jobs"), nullptr, 0));
    } else if (a == "--known") {
      opt.known = value("--known");
    } else if (a == "--negative-control") {
      opt.negative_control = value("--negative-control");
      if (opt.negative_control == "cycles") {
        cosim_inject = COSIM_FAULT_CYCLES;
      } else if (opt.negative_control == "registers") {
        cosim_inject = COSIM_FAULT_REGISTERS;
      } else if (opt.negative_control == "write") {
        cosim_inject = COSIM_FAULT_WRITE;
      } else if (opt.negative_control == "read") {
        cosim_inject = COSIM_FAULT_READ;
      } else if (opt.negative_control == "end") {
        cosim_inject = COSIM_FAULT_END;
      } else {
        std::fprintf(stderr, "--negative-control takes cycles, registers, write, read or end\n");
        return 2;
      }
    } else if (a == "-v") {
      opt.verbose = true;
      cosim_keep_registers = true;
    } else {
      std::fprintf(stderr,
                   "usage: game_cosim [--root DIR] [--states N] [--seed S] [--func NAME] [--out FILE] [--known FILE] "
                   "[--jobs N] [--negative-control cycles|registers|write|read|end] [-v]\n");
      return 2;
    }
  }
  known_list known;
  if (!opt.known.empty() && !read_known(opt.known, &known)) return 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<listing_func> funcs;
  std::vector<listing_error> errors;
  listing_build(opt.root, &funcs, &errors);
  if (funcs.empty()) {
    std::fprintf(stderr, "[cosim] no function could be assembled\n");
    for (const listing_error& e : errors)
      std::fprintf(stderr, "  %s %s:%d %s: %s\n", e.func.c_str(), e.file.c_str(), e.line, e.text.c_str(),
                   e.message.c_str());
    return 2;
  }
  cosim_image im;
  cosim_image_build(funcs, &im);
  if (!cosim_run_init()) {
    std::fprintf(stderr, "[cosim] cannot set up the machine\n");
    return 2;
  }
  std::memcpy(rom_image, im.rom.data(), ROM_IMAGE_SIZE);
  cosim_set_image(&im);
  std::memset(work_ram, 0, WORK_RAM_SIZE);
  m68k_interp_code_changed();
  std::memset(&m68k_regs, 0, sizeof m68k_regs);
  save_blob(&clean_blob);
  for (u32 t : POINTER_TARGETS)
    if (cosim_bit(im.placed_row_bits, t)) pointer_pool.push_back(t);

  std::vector<const cosim_routine*> chosen;
  for (const cosim_routine& routine : im.routines) {
    if (!opt.func.empty() && routine.listing->name != opt.func) continue;
    if (func_table_find(routine.listing->entry) == nullptr) continue;
    chosen.push_back(&routine);
  }
  function_tasks tasks{&im, &opt, &known, chosen};
  std::vector<std::string> delivered;
  std::string why;
  if (!cosim_jobs_run(u32(chosen.size()), opt.jobs, run_function_task, &tasks, &delivered, &why)) {
    std::fprintf(stderr, "[cosim] the workers failed: %s\n", why.c_str());
    return 2;
  }
  std::vector<mismatch> mismatches;
  std::vector<func_summary> sums;
  u32 total_states = 0;
  for (const std::string& bytes : delivered) {
    func_result fr;
    if (!get_result(bytes, &fr)) {
      std::fprintf(stderr, "[cosim] a worker's result is cut short\n");
      return 2;
    }
    const func_summary& sum = fr.sum;
    total_states += sum.states;
    sums.push_back(sum);
    mismatches.insert(mismatches.end(), fr.mismatches.begin(), fr.mismatches.end());
    if (opt.verbose && fr.ran) {
      std::printf("%-12s %u states, %u unusable, %u mismatches, %.2f s\n", sum.name.c_str(), sum.states, sum.unusable,
                  sum.mismatches, double(fr.microseconds) / 1e6);
      if (!sum.unusable_example.empty()) std::printf("    first unusable: %s\n", sum.unusable_example.c_str());
      for (const auto& [end, n] : sum.ends) std::printf("    %u states %s\n", n, cosim_end_name(end));
    }
  }

  // Each state's first difference that is not known (MISMATCH), or its
  // first known one (KNOWN), with the details of the first state of every
  // distinct difference that is not known.
  using state_difference = std::pair<const mismatch*, const found_difference*>;
  std::map<std::string, std::map<std::string, std::vector<state_difference>>> groups;
  std::set<std::string> seen;  // "NAME $ADDR KIND" of the known differences met
  u32 unknown_states = 0;
  for (const mismatch& m : mismatches) {
    for (const found_difference& f : m.diff.known) {
      groups[m.func][f.key].push_back({&m, &f});
      seen.insert(m.func + " " + site_kind(f.address, f.kind));
    }
    if (m.diff.any) {
      unknown_states++;
      auto& g = groups[m.func][m.diff.first.key];
      std::printf("MISMATCH %s state %u (seed 0x%016llX): %s\n", m.func.c_str(), m.state,
                  static_cast<unsigned long long>(m.seed), m.diff.first.text.c_str());
      if (g.empty()) std::printf("    %s\n", m.diff.details.c_str());
      g.push_back({&m, &m.diff.first});
    } else {
      std::printf("KNOWN %s state %u (seed 0x%016llX): %s%s\n", m.func.c_str(), m.state,
                  static_cast<unsigned long long>(m.seed), m.diff.known.front().text.c_str(),
                  m.diff.known.size() > 1 ? fmt(" (and %zu more)", m.diff.known.size() - 1).c_str() : "");
    }
  }
  std::map<std::string, std::string> uncovered;
  for (const func_summary& s : sums) {
    if (s.states >= opt.states) continue;
    uncovered[s.name] = s.states == 0 && s.unusable == 0 ? s.unusable_example
                                                         : fmt("%u of %u states usable; first unusable: %s", s.states,
                                                               opt.states, s.unusable_example.c_str());
  }
  for (const auto& [name, why] : uncovered) std::printf("UNCOVERED %s: %s\n", name.c_str(), why.c_str());
  for (const std::string& p : im.problems) std::printf("IMAGE %s\n", p.c_str());
  std::vector<std::pair<u32, u32>> aliased(im.pushed_returns.begin(), im.pushed_returns.end());
  std::sort(aliased.begin(), aliased.end());
  std::string aliases;
  for (const auto& [site, pushed] : aliased) {
    aliases += fmt("%s: pushes $%06X; the listing goes on at $%06X\n", insn_text(im, site).c_str(), pushed,
                   im.resume_at.at(pushed));
  }
  if (opt.func.empty()) std::printf("%s", prefix_lines(aliases, "RETURN ").c_str());
  for (const listing_error& e : errors)
    std::printf("LISTING %s %s:%d '%s': %s\n", e.func.c_str(), e.file.c_str(), e.line, e.text.c_str(),
                e.message.c_str());

  // The work queue, grouped by function.
  if (!opt.out.empty()) {
    std::string q =
        fmt("# Co-simulation of the translated functions against the interpreter (game_cosim, seed 0x%llX, %u states "
            "per function).\n# Per function: each distinct first difference, the number of states that show it, and "
            "one of them.\n# 'native' is the translated function, 'reference' the interpreter with the manual's "
            "timing.\n\n",
            static_cast<unsigned long long>(opt.seed), opt.states);
    for (const func_summary& s : sums) {
      auto it = groups.find(s.name);
      if (it == groups.end()) continue;
      q += fmt("%s: %u of %u states mismatch\n", s.name.c_str(), s.mismatches, s.states);
      std::map<std::string, u32> later;
      for (const auto& [key, ms] : it->second) {
        const mismatch& m = *ms.front().first;
        const found_difference& f = *ms.front().second;
        const bool is_known = &f != &m.diff.first;
        q += fmt("  %zu states: %s%s\n    e.g. state %u (seed 0x%016llX): %s\n    %s\n", ms.size(), key.c_str(),
                 is_known ? fmt(" (known: $%06X %s)", f.address, f.kind.c_str()).c_str() : "", m.state,
                 static_cast<unsigned long long>(m.seed), f.text.c_str(), m.diff.details.c_str());
        for (const auto& [x, xf] : ms)
          if (xf == &x->diff.first)
            for (const std::string& c : x->diff.later_cycles) later[c]++;
      }
      if (!later.empty()) q += "  further charges that differ in those states (after the first difference):\n";
      for (const auto& [c, count] : later) q += fmt("    %u states: %s\n", count, c.c_str());
      q += "\n";
    }
    // The same differences by where they are: one instruction of a callee
    // shows up under every routine that reaches it.
    std::map<std::string, std::set<std::string>> by_site;
    for (const auto& [name, g] : groups) {
      for (const auto& [key, ms] : g) {
        by_site[key].insert(name);
        for (const auto& [x, xf] : ms)
          if (xf == &x->diff.first)
            for (const std::string& c : x->diff.later_cycles) by_site[c].insert(name);
      }
    }
    q += "By difference (the functions whose states show it):\n";
    for (const auto& [key, names] : by_site) {
      q += "  " + key + "\n     ";
      for (const std::string& n : names) q += " " + n;
      q += "\n";
    }
    q += "\n";
    if (!uncovered.empty()) q += "Functions not covered by enough states:\n";
    for (const auto& [name, why] : uncovered) q += fmt("  %s: %s\n", name.c_str(), why.c_str());
    if (!aliases.empty())
      q += "\nCalls and TRAPs whose translation pushes its own return address:\n" + prefix_lines(aliases, "  ");
    if (!im.problems.empty()) q += "\nImage:\n";
    for (const std::string& p : im.problems) q += "  " + p + "\n";
    if (std::FILE* f = std::fopen(opt.out.c_str(), "w")) {
      std::fputs(q.c_str(), f);
      std::fclose(f);
    }
  }

  if (cosim_inject != COSIM_FAULT_NONE) {
    // Every compared state must show the planted fault as its first difference.
    u32 caught = 0;
    for (const mismatch& m : mismatches)
      if (m.diff.any && m.diff.first.kind.rfind(opt.negative_control, 0) == 0) caught++;
    std::printf("negative control %s: %u of %u states caught\n", opt.negative_control.c_str(), caught, total_states);
    return caught == total_states && total_states > 0 ? 0 : 1;
  }

  // Differences and gaps that are known (and queued for fixing) do not fail
  // the run; any other difference does, and so does a known entry that no
  // longer applies.
  u32 failures = unknown_states;
  for (const auto& [name, why] : uncovered) {
    if (!known.entries.count("uncovered " + name)) failures++;
  }
  // The list holds what a run of `states N` (its line) shows; a run with
  // fewer states may not meet every rare difference.
  const bool check_gone = opt.states >= known.states;
  const u32 known_mismatches = u32(mismatches.size()) - unknown_states;
  for (const auto& [k, reason] : known.entries) {
    const bool mismatch_entry = k.rfind("mismatch ", 0) == 0;
    const std::string what = k.substr(k.find(' ') + 1);
    const std::string name = what.substr(0, what.find(' '));
    const bool applies = mismatch_entry ? seen.count(what) != 0 : uncovered.count(name) != 0;
    if (!applies && (opt.func.empty() || opt.func == name)) {
      std::printf("KNOWN BUT GONE %s%s\n", k.c_str(),
                  check_gone ? ": remove it from the list of known entries" : " (not checked with fewer states)");
      if (check_gone) failures++;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%zu functions not covered by %u usable states; %zu known entries (%u of the mismatches); %.1f s\n",
              uncovered.size(), opt.states, known.entries.size(), known_mismatches, secs);
  // The last line counts the states with a difference the list of known
  // entries does not explain; those with only known ones follow in brackets.
  std::printf("%zu functions, %u states: %u mismatches (%u more in known entries)\n", sums.size(), total_states,
              unknown_states, known_mismatches);
  return failures == 0 ? 0 : 1;
}
