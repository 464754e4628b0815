// Co-simulation of the translated game code against the Tier-3 interpreter.
//
// Every translated function is run from many seeded random states, twice:
// natively through call_direct, and in the interpreter from the same state
// (the whole machine put back with a rollback blob in between). The two runs
// must agree on D0-D7, A0-A7, SR, the return address left for the caller,
// every bus write in order (address, size, value), the instructions booked
// and the cycles charged, where the interpreter side's charge is the
// manual's timing with the translation scheme's fixed choices.
//
//   game_cosim [--root DIR] [--states N] [--seed S] [--func NAME] [--out FILE] [-v]
//
// Prints each mismatching state's first difference, then the line
// "N functions, K states: M mismatches"; exit code 1 on any mismatch or on a
// function it could not cover, 2 on bad usage or an unreadable listing.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/glue_bus.h"
#include "core/glue_state.h"
#include "machine/bus.h"
#include "persist/rb_blob.h"
#include "persist/rb_digest.h"
#include "tests/game/cosim_image.h"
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

bool usable_target(u32 a) {
  for (u32 t : POINTER_TARGETS)
    if (t == a) return true;
  return false;
}

u32 pick_target(rng* r, bool word_sized) {
  std::vector<u32> pool;
  for (u32 t : POINTER_TARGETS)
    if (!word_sized || t < 0x8000) pool.push_back(t);
  return pool[r->below(u32(pool.size()))];
}

// ---- Per-function settings -----------------------------------------------------
//
// Everything a function needs beyond the default random state, in one table.

constexpr u32 DEFAULT_LIMIT = 4000;

struct special_case {
  const char* func;
  u32 limit;                // instructions before both sides are stopped and compared
  void (*setup)(rng* r);    // adjusts the random state (null: none)
  const char* note;
};

void ram_word(u32 a, u16 v) { glue_poke16(a, v); }

// Object lists of a few records: zero-terminated lists of record addresses.
void short_object_list(rng* r) {
  const u32 n = r->below(4);
  for (u32 i = 0; i < n; i++) ram_word(0xFF2BBA + 2 * i, u16(0x0642 + 0xAE * r->below(55)));
  ram_word(0xFF2BBA + 2 * n, 0);
}

const special_case SPECIAL_CASES[] = {
    {"func_054eb4", 3000, nullptr, "the main loop never returns"},
    {"func_000222", 200, nullptr, "idles for ever after its TRAP #0"},
    {"func_000358", DEFAULT_LIMIT, short_object_list, "walks the object list"},
    {"func_04f91a", DEFAULT_LIMIT, short_object_list, "walks the object list"},
    {"func_04f944", DEFAULT_LIMIT, short_object_list, "walks the object list"},
    {"func_04f95c", DEFAULT_LIMIT, short_object_list, "walks the object list"},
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

void random_state(rng* r) {
  for (u32 i = 0; i < 0x10000; i += 8) {
    const u64 v = r->next();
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
  char buf[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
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

std::string regs_text(const m68k_reg_file& r) {
  std::string s;
  for (u32 i = 0; i < 8; i++) s += fmt("D%u=%08X ", i, r.d[i]);
  for (u32 i = 0; i < 8; i++) s += fmt("A%u=%08X ", i, r.a[i]);
  return s + fmt("SR=%04X", r.sr);
}

struct difference {
  bool any = false;
  std::string site;  // where: the instruction, for grouping
  std::string text;
};

difference compare(const cosim_image& im, const cosim_result& ir, const cosim_result& nr) {
  difference d;
  // The earliest point at which the two runs part: a per-instruction charge,
  // the registers after an instruction where both sides have the 68000's,
  // or a write.
  const u64 n = std::min(ir.event_cycles.size(), nr.event_cycles.size());
  u64 at_cycles = UINT64_MAX, at_regs = UINT64_MAX, at_write = UINT64_MAX;
  for (u64 k = 0; k < n; k++) {
    if (ir.event_cycles[k] != nr.event_cycles[k]) {
      at_cycles = k;
      break;
    }
  }
  for (u64 k = 0; k < n; k++) {
    if (ir.event_clean[k] && ir.event_digest[k] != nr.event_digest[k]) {
      at_regs = k;
      break;
    }
  }
  u64 write_index = UINT64_MAX;
  const u64 nw = std::min(ir.writes.size(), nr.writes.size());
  for (u64 w = 0; w < nw; w++) {
    const cosim_access& a = ir.writes[w];
    const cosim_access& b = nr.writes[w];
    if (a.address != b.address || a.kind != b.kind || a.value != b.value) {
      write_index = w;
      at_write = std::min(a.event, b.event);
      break;
    }
  }
  if (write_index == UINT64_MAX && ir.writes.size() != nr.writes.size()) {
    write_index = nw;
    at_write = nw < ir.writes.size() ? ir.writes[nw].event : nr.writes[nw].event;
  }
  const std::string totals =
      fmt("native %llu insns %llu cycles %zu writes, reference %llu insns %llu cycles %zu writes",
          static_cast<unsigned long long>(nr.insns), static_cast<unsigned long long>(nr.cycles), nr.writes.size(),
          static_cast<unsigned long long>(ir.insns), static_cast<unsigned long long>(ir.cycles), ir.writes.size());

  const u64 first = std::min({at_cycles, at_regs, at_write});
  if (first != UINT64_MAX) {
    d.any = true;
    const u32 pc = first < ir.event_pc.size() ? ir.event_pc[first] : ir.halt_pc;
    d.site = insn_text(im, pc);
    if (first == at_cycles) {
      d.text = fmt("cycles of instruction #%llu %s: native %u, reference %u",
                   static_cast<unsigned long long>(first), d.site.c_str(), nr.event_cycles[first],
                   ir.event_cycles[first]);
    } else if (first == at_write) {
      auto show = [](const std::vector<cosim_access>& v, u64 w) {
        if (w >= v.size()) return std::string("none");
        return fmt("%s $%06X=$%0*X", kind_name(v[w].kind), v[w].address, v[w].kind == 3 ? 2 : v[w].kind == 4 ? 4 : 8,
                   v[w].value);
      };
      const u32 wpc = write_index < ir.writes.size() ? ir.writes[write_index].pc : pc;
      d.site = insn_text(im, wpc);
      d.text = fmt("write #%llu near %s: native %s, reference %s", static_cast<unsigned long long>(write_index),
                   d.site.c_str(), show(nr.writes, write_index).c_str(), show(ir.writes, write_index).c_str());
    } else {
      d.text = fmt("registers after instruction #%llu %s differ", static_cast<unsigned long long>(first),
                   d.site.c_str());
    }
    d.text += "\n    " + totals + "\n    trace: " + trace_around(im, ir, first);
    if (first < ir.event_regs.size() && first < nr.event_regs.size())
      d.text += "\n    native    " + regs_text(nr.event_regs[first]) + "\n    reference " + regs_text(ir.event_regs[first]);
    return d;
  }
  // Same path as far as both went: how and where they ended.
  if (nr.end == COSIM_END_LIMIT && ir.end != COSIM_END_LIMIT && nr.insns > ir.insns) {
    d.any = true;
    d.site = insn_text(im, ir.event_pc.empty() ? 0 : ir.event_pc.back());
    d.text = fmt("native runs on past the routine's end (%s after %s)", cosim_end_name(ir.end), d.site.c_str());
  } else if (nr.insns != ir.insns || nr.cycles != ir.cycles) {
    d.any = true;
    d.site = insn_text(im, ir.event_pc.empty() ? 0 : ir.event_pc.back());
    d.text = fmt("the runs end differently after %s (%s)", d.site.c_str(), cosim_end_name(ir.end));
  } else if (nr.misses != 0) {
    d.any = true;
    d.site = fmt("$%06X", nr.halt_pc);
    d.text = fmt("native dispatch miss at $%06X", nr.halt_pc);
  } else {
    static const char* const names[] = {"D0", "D1", "D2", "D3", "D4", "D5", "D6", "D7",
                                        "A0", "A1", "A2", "A3", "A4", "A5", "A6", "A7"};
    for (u32 i = 0; i < 16; i++) {
      const u32 a = i < 8 ? ir.regs.d[i] : ir.regs.a[i - 8];
      const u32 b = i < 8 ? nr.regs.d[i] : nr.regs.a[i - 8];
      if (a != b) {
        d.any = true;
        d.text += fmt(" %s native $%08X reference $%08X", names[i], b, a);
      }
    }
    if ((ir.regs.sr & 0xA71F) != (nr.regs.sr & 0xA71F)) {
      d.any = true;
      d.text += fmt(" SR native $%04X reference $%04X", nr.regs.sr, ir.regs.sr);
    }
    if (ir.end == COSIM_END_RETURN && ir.return_pc != nr.return_pc) {
      d.any = true;
      d.text += fmt(" return address native $%06X reference $%06X", nr.return_pc, ir.return_pc);
    }
    if (ir.end == COSIM_END_RTE && (ir.regs.pc & 0xFFFFFF) != (nr.regs.pc & 0xFFFFFF)) {
      d.any = true;
      d.text += fmt(" PC native $%06X reference $%06X", nr.regs.pc & 0xFFFFFF, ir.regs.pc & 0xFFFFFF);
    }
    if (d.any) {
      d.site = insn_text(im, ir.event_pc.empty() ? 0 : ir.event_pc.back());
      d.text = "at the end (" + std::string(cosim_end_name(ir.end)) + "):" + d.text;
    }
  }
  if (d.any) d.text += "\n    " + totals;
  return d;
}

// ---- One function ------------------------------------------------------------------

struct options {
  std::string root = GENESIS_SOURCE_DIR;
  u32 states = 200;
  u64 seed = 0x5EED0001;
  std::string func;
  std::string out;
  bool verbose = false;
};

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

std::vector<u8> save_blob() {
  std::vector<u8> b(rb_state_size());
  b.resize(rb_state_save(b.data(), b.size()));
  return b;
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
  for (u32 i = 0; i < (word ? 2u : 4u); i++) rom_image[a + i] = u8(v >> (24 - 8 * i));
  return true;
}

// One state of one function: false when the state cannot be used (the
// interpreter could not run it to a point where both sides can be compared).
bool run_state(const cosim_image& im, const cosim_routine& routine, const special_case* sc, u64 seed,
               func_summary* sum, std::vector<mismatch>* out, u32 state_index) {
  rng r{seed};
  if (!load_blob(clean_blob)) return false;
  random_state(&r);
  if (sc != nullptr && sc->setup != nullptr) sc->setup(&r);
  cosim_push_return();

  cosim_run_config cfg;
  cfg.image = &im;
  cfg.entry = routine.listing->entry;
  cfg.script_seed = r.next();
  cfg.rom_seed = r.next();
  cfg.assign_rom = true;
  cfg.limit = sc != nullptr ? sc->limit : DEFAULT_LIMIT;
  cfg.usable_target = usable_target;

  std::vector<u32> assigned;
  cosim_result ir, nr;
  cosim_pointer_fault fault;
  std::vector<u8> blob;
  m68k_reg_file start_regs{};
  std::vector<u8> start_ram;
  rb_digest start_digest{};
  u32 last_fault_pc = 0, last_fault_target = 0;
  for (u32 round = 0;; round++) {
    blob = save_blob();
    start_regs = m68k_regs;
    start_ram.assign(work_ram, work_ram + WORK_RAM_SIZE);
    rb_state_digest(&start_digest);
    cosim_run_interpreter(cfg, &ir, &fault, &assigned);
    if (ir.end != COSIM_END_BAD_POINTER || round + 1 >= FIX_ROUNDS) break;
    if (fault.pc == last_fault_pc && fault.target == last_fault_target) break;  // the fix did not take
    last_fault_pc = fault.pc;
    last_fault_target = fault.target;
    if (!load_blob(blob)) return false;
    if (!patch_source(fault, &r)) break;
  }
  auto forget = [&assigned]() { cosim_rom_forget(assigned); };

  // States the interpreter could not take anywhere comparable.
  const bool stopped_before_fault = ir.end == COSIM_END_BAD_POINTER && !ir.event_clean.empty() &&
                                    ir.event_clean.back() != 0;
  if (ir.end == COSIM_END_LEFT_CODE || ir.end == COSIM_END_UNIMPLEMENTED ||
      (ir.end == COSIM_END_BAD_POINTER && !stopped_before_fault) || ir.overflow) {
    sum->unusable++;
    if (sum->unusable_example.empty()) {
      sum->unusable_example = fmt("state %u: %s at %s after %llu instructions", state_index,
                                  cosim_end_name(ir.end), insn_text(im, ir.halt_pc).c_str(),
                                  static_cast<unsigned long long>(ir.insns));
      if (ir.end == COSIM_END_BAD_POINTER) sum->unusable_example += fmt(" (target $%08X)", fault.target);
    }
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
    std::fprintf(stderr, "[cosim] the rollback blob did not restore the state of %s\n",
                 routine.listing->name.c_str());
    std::exit(2);
  }
  cfg.assign_rom = false;
  cfg.native_stop = ir.end == COSIM_END_RETURN ? u32(ir.insns) + 1 : u32(ir.insns);
  const bool ends_process = ir.end == COSIM_END_ILLEGAL || ir.end == COSIM_END_FATAL_TRAP;
  cosim_run_native(cfg, ends_process, &nr);
  forget();
  if (nr.end == COSIM_END_LIMIT && ir.end == COSIM_END_RETURN) nr.end = COSIM_END_NATIVE_PAST;

  sum->states++;
  sum->ends[ir.end]++;
  difference d = compare(im, ir, nr);
  if (d.any) {
    sum->mismatches++;
    out->push_back({routine.listing->name, state_index, seed, d});
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  options opt;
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
    } else if (a == "-v") {
      opt.verbose = true;
      cosim_keep_registers = true;
    } else {
      std::fprintf(stderr,
                   "usage: game_cosim [--root DIR] [--states N] [--seed S] [--func NAME] [--out FILE] [-v]\n");
      return 2;
    }
  }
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
  std::memset(work_ram, 0, WORK_RAM_SIZE);
  std::memset(&m68k_regs, 0, sizeof m68k_regs);
  clean_blob = save_blob();

  std::vector<mismatch> mismatches;
  std::vector<func_summary> sums;
  u32 total_states = 0;
  for (const cosim_routine& routine : im.routines) {
    const listing_func& f = *routine.listing;
    if (!opt.func.empty() && f.name != opt.func) continue;
    if (routine.placed_at.empty() || func_table_find(f.entry) == nullptr) continue;
    const special_case* sc = special_for(f.name);
    func_summary sum;
    sum.name = f.name;
    const auto f0 = std::chrono::steady_clock::now();
    const u32 max_attempts = opt.states * 3;
    for (u32 attempt = 0; attempt < max_attempts && sum.states < opt.states; attempt++) {
      const u64 seed = opt.seed ^ (u64(f.entry) << 24) ^ (u64(attempt) * 0x9E3779B97F4A7C15ull);
      run_state(im, routine, sc, seed, &sum, &mismatches, attempt);
    }
    total_states += sum.states;
    sums.push_back(sum);
    if (opt.verbose) {
      std::printf("%-12s %u states, %u unusable, %u mismatches, %.2f s\n", f.name.c_str(), sum.states,
                  sum.unusable, sum.mismatches,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - f0).count());
      if (!sum.unusable_example.empty()) std::printf("    first unusable: %s\n", sum.unusable_example.c_str());
      for (const auto& [end, n] : sum.ends) std::printf("    %u states %s\n", n, cosim_end_name(end));
    }
  }

  // The report.
  std::string report;
  for (const mismatch& m : mismatches) {
    report += fmt("MISMATCH %s state %u (seed 0x%016llX): ", m.func.c_str(), m.state,
                  static_cast<unsigned long long>(m.seed));
    report += m.diff.text + "\n";
  }
  u32 uncovered = 0;
  for (const func_summary& s : sums) {
    if (s.states >= opt.states) continue;
    uncovered++;
    report += fmt("UNCOVERED %s: %u of %u states usable; first unusable: %s\n", s.name.c_str(), s.states,
                  opt.states, s.unusable_example.c_str());
  }
  for (const std::string& p : im.problems) report += "IMAGE " + p + "\n";
  for (const listing_error& e : errors)
    report += fmt("LISTING %s %s:%d '%s': %s\n", e.func.c_str(), e.file.c_str(), e.line, e.text.c_str(),
                  e.message.c_str());
  std::fputs(report.c_str(), stdout);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%zu functions, %u states: %zu mismatches (%u functions not fully covered, %.1f s)\n", sums.size(),
              total_states, mismatches.size(), uncovered, secs);
  if (!opt.out.empty()) {
    if (std::FILE* f = std::fopen(opt.out.c_str(), "w")) {
      std::fputs(report.c_str(), f);
      std::fclose(f);
    }
  }
  return (mismatches.empty() && uncovered == 0) ? 0 : 1;
}
