// Address fit of the assembled listings against the routine address table.
#include "tests/game/listing_fit.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <sstream>

namespace {

// Splits on spaces and tabs, so a blank line or one left empty after stripping a '#' comment gives
// no words and the parsers skip it.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  std::string s;
  while (in >> s) w.push_back(s);
  return w;
}

// `$` and exactly six upper-case hexadecimal digits.
bool parse_addr(const std::string& s, u32* v) {
  // Only upper-case digits pass, so "$04f806" is rejected; six hex digits give at most $FFFFFF,
  // which always fits a u32.
  if (s.size() != 7 || s[0] != '$') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'F')) return false;
  }
  *v = static_cast<u32>(std::strtoul(s.c_str() + 1, nullptr, 16));
  return true;
}

// `$` and one to eight hexadecimal digits (a data length).
bool parse_hex_len(const std::string& s, u32* v) {
  // Unlike parse_addr, either case of hex digit is accepted, and up to eight digits, so "$10" and
  // "$0000ffff" both parse.
  if (s.size() < 2 || s.size() > 9 || s[0] != '$') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  *v = static_cast<u32>(std::strtoul(s.c_str() + 1, nullptr, 16));
  return true;
}

bool parse_dec(const std::string& s, u32* v) {
  // No sign is allowed and at most nine digits, so the value stays below 10^9 and fits a u32; an
  // empty field is rejected.
  if (s.empty() || s.size() > 9) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  *v = static_cast<u32>(std::strtoul(s.c_str(), nullptr, 10));
  return true;
}

bool is_func_name(const std::string& s) {
  // Exactly "func_" and six lower-case hex digits, 11 characters in all, such as "func_04f806";
  // upper-case digits fail.
  if (s.size() != 11 || s.compare(0, 5, "func_") != 0) return false;
  for (size_t i = 5; i < s.size(); ++i) {
    const char c = s[i];
    if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

std::string strip_comment(const std::string& line) {
  // Everything from the first '#' is dropped, including any '#' inside a contradiction's reason
  // text.
  const size_t h = line.find('#');
  return h == std::string::npos ? line : line.substr(0, h);
}

std::string hx(u32 v) { return listing_hex(v); }

// Base mnemonic and size suffix of an instruction text's first word, upper case,
// with the usual synonyms folded (DBRA = DBF, BHS = BCC, BLO = BCS).
void mnemonic_parts(const std::string& text, std::string* base, std::string* suffix) {
  // When the text holds no space or tab, find_first_of returns npos and the whole text is the
  // word. For example, "dbra.w d0,loop" gives base "DBF" and suffix "W"; "rts" gives "RTS" and an
  // empty suffix.
  std::string w = text.substr(0, text.find_first_of(" \t"));
  for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const size_t dot = w.find('.');
  *base = w.substr(0, dot);
  *suffix = dot == std::string::npos ? "" : w.substr(dot + 1);
  if (*base == "DBRA") *base = "DBF";
  if (*base == "BHS") *base = "BCC";
  if (*base == "BLO") *base = "BCS";
}

// A function-table row's view of its function's listing.
struct routine {
  // Taken from the table row, which may differ from the listing's own entry; the instructions and
  // end below are shifted by that difference.
  u32 entry = 0;
  // Null when no assembled function has the row's name; such routines are skipped by most checks.
  const listing_func* func = nullptr;
  std::string name;
  u32 end = 0;
  std::vector<listing_insn> insns;
};

struct outcome {
  u32 addr = 0;
  std::string message;
  // Source line of the fact that failed; 0 for the run-past-next-entry check, which comes from no
  // fact line.
  int line = 0;
};

// Matches only an instruction that starts exactly at `addr`, by a linear scan in source order.
const listing_insn* insn_at(const routine& r, u32 addr) {
  for (const listing_insn& i : r.insns) {
    if (i.addr == addr) return &i;
  }
  return nullptr;
}

// Finds the instruction whose bytes [addr, addr+size) cover `addr`, used to report that an
// expected address falls mid-instruction.
const listing_insn* insn_over(const routine& r, u32 addr) {
  for (const listing_insn& i : r.insns) {
    if (addr >= i.addr && addr < i.addr + i.size) return &i;
  }
  return nullptr;
}

std::string describe(const listing_insn& i) { return "'" + i.text + "' at " + hx(i.addr); }

std::string missing_insn(const routine& r, u32 addr) {
  const listing_insn* over = insn_over(r, addr);
  if (over) return "found the middle of " + describe(*over);
  return "found no instruction there (code ends at " + hx(r.end) + ")";
}

std::string transfer_of(const listing_insn& i) {
  if (i.computed) return describe(i) + " (computed)";
  return describe(i) + " to " + hx(i.target);
}

}  // namespace

// Each line is one fact, with the keyword first and then its fields. A line with an error is
// reported as "file:line: message" and skipped, while later lines are still read. The result is
// false if any line failed. Facts and errors are appended to the vectors, which are never cleared.
bool fit_parse_facts(const std::string& file, const std::string& text, std::vector<fit_fact>* facts,
                     std::vector<std::string>* errors) {
  std::istringstream in(text);
  std::string raw;
  int lineno = 0;
  bool ok = true;
  while (std::getline(in, raw)) {
    ++lineno;
    const std::string body = strip_comment(raw);
    const std::vector<std::string> w = words_of(body);
    if (w.empty()) continue;
    fit_fact f;
    f.file = file;
    f.line = lineno;
    std::string error;
    const std::string& k = w[0];
    // Sets `error` and returns false when field `i` is absent or not a six-digit address; once
    // `error` is set, the fact is dropped.
    auto addr = [&](size_t i, u32* v, const char* what) {
      if (i >= w.size()) {
        error = std::string("missing ") + what;
        return false;
      }
      if (!parse_addr(w[i], v)) {
        error = std::string("bad ") + what + " '" + w[i] + "' (want $ and six upper-case hex digits)";
        return false;
      }
      return true;
    };
    // `n` counts the keyword too, so count(3) accepts "entry $ADDR func_x" and reports it as
    // taking 2 fields.
    auto count = [&](size_t n) {
      if (w.size() != n) {
        error = "'" + k + "' takes " + std::to_string(n - 1) + " fields, found " + std::to_string(w.size() - 1);
        return false;
      }
      return true;
    };
    if (k == "entry") {
      f.kind = fit_kind::entry;
      if (count(3) && addr(1, &f.a, "address")) {
        if (is_func_name(w[2])) {
          f.text = w[2];
        } else {
          error = "bad function name '" + w[2] + "' (want func_ and six lower-case hex digits)";
        }
      }
    } else if (k == "call") {
      if (count(4) && addr(1, &f.a, "call site") && addr(2, &f.b, "return address")) {
        // "dynamic" in place of a target makes a computed-call fact, and `c` stays 0.
        if (w[3] == "dynamic") {
          f.kind = fit_kind::call_dynamic;
        } else {
          f.kind = fit_kind::call;
          // The return value is ignored: a bad target sets `error`, which drops the fact below.
          addr(3, &f.c, "call target");
        }
      }
    } else if (k == "into") {
      f.kind = fit_kind::into;
      if (count(3) && addr(1, &f.a, "routine entry")) addr(2, &f.b, "next entry");
    } else if (k == "jump") {
      f.kind = fit_kind::jump;
      if (w.size() != 3 && w.size() != 4) {
        error = "'jump' takes 2 or 3 fields, found " + std::to_string(w.size() - 1);
      } else if (addr(1, &f.a, "routine entry") && addr(2, &f.b, "jump target") && w.size() == 4) {
        // The third field, the branch site, is optional; `has_c` is set only when it parses, which
        // switches fit_check to the exact-site check.
        f.has_c = addr(3, &f.c, "branch site");
      }
    } else if (k == "insn") {
      f.kind = fit_kind::insn;
      if (w.size() < 2) {
        error = "'insn' needs an address";
      } else if (addr(1, &f.a, "instruction address")) {
        // The text is the rest of the line after the address word, with trailing whitespace
        // trimmed. The first '$' in the line is that address, because the keyword holds none. It
        // stays empty when no mnemonic follows, and then only the instruction's start is checked.
        const size_t at = body.find(w[1]) + w[1].size();
        const size_t b = body.find_first_not_of(" \t", at);
        if (b != std::string::npos) {
          const size_t e = body.find_last_not_of(" \t\r");
          f.text = body.substr(b, e - b + 1);
        }
      }
    } else if (k == "size") {
      f.kind = fit_kind::size;
      if (count(3) && addr(1, &f.a, "routine entry") && !parse_dec(w[2], &f.b)) {
        error = "bad size '" + w[2] + "' (want a decimal byte count)";
      }
    } else if (k == "end") {
      f.kind = fit_kind::end;
      if (count(3) && addr(1, &f.a, "routine entry")) addr(2, &f.b, "end address");
    } else if (k == "data") {
      f.kind = fit_kind::data;
      if (count(3) && addr(1, &f.a, "data address") && !parse_hex_len(w[2], &f.b)) {
        error = "bad data length '" + w[2] + "' (want $ and hex digits)";
      }
    } else {
      error = "unknown fact '" + k + "'";
    }
    if (!error.empty()) {
      errors->push_back(file + ":" + std::to_string(lineno) + ": " + error);
      ok = false;
      continue;
    }
    facts->push_back(f);
  }
  return ok;
}

// Each line reads "$ENTRY $ADDR1 $ADDR2 reason...". The reason runs from the fourth word to the
// last non-blank character. Bad lines are reported and skipped like facts.
bool fit_parse_contradictions(const std::string& file, const std::string& text, std::vector<fit_contradiction>* list,
                              std::vector<std::string>* errors) {
  std::istringstream in(text);
  std::string raw;
  int lineno = 0;
  bool ok = true;
  while (std::getline(in, raw)) {
    ++lineno;
    const std::string body = strip_comment(raw);
    const std::vector<std::string> w = words_of(body);
    if (w.empty()) continue;
    fit_contradiction c;
    c.line = lineno;
    std::string error;
    if (w.size() < 4) {
      error = "want $ENTRY $ADDR1 $ADDR2 and a reason";
    } else if (!parse_addr(w[0], &c.entry) || !parse_addr(w[1], &c.addr1) || !parse_addr(w[2], &c.addr2)) {
      error = "bad address (want $ and six upper-case hex digits)";
    } else {
      const size_t at = body.find(w[3]);
      c.reason = body.substr(at, body.find_last_not_of(" \t\r") - at + 1);
    }
    if (!error.empty()) {
      errors->push_back(file + ":" + std::to_string(lineno) + ": " + error);
      ok = false;
      continue;
    }
    list->push_back(c);
  }
  return ok;
}

// Each table row is rebased as a routine. Every fact is then checked against those routines, and
// the results are collected per routine entry. A routine with any fact result is counted as fit or
// misfit; the misfit is known when a contradiction covers every failure. Contradictions that match
// no failure are listed as stale.
fit_report fit_check(const std::vector<listing_func>& funcs, const std::vector<listing_row>& rows,
                     const std::vector<fit_fact>& facts, const std::vector<fit_contradiction>& contradictions) {
  std::map<std::string, const listing_func*> by_name;
  for (const listing_func& f : funcs) by_name[f.name] = &f;
  std::vector<routine> routines;
  for (const listing_row& row : rows) {
    routine r;
    r.entry = row.addr;
    r.name = row.func;
    auto f = by_name.find(row.func);
    if (f != by_name.end()) {
      r.func = f->second;
      // The listing was assembled at its own entry, so a row at another address moves it. For
      // example, row $04F810 running func_04f806 gives shift $0A. Unsigned wrap-around makes a
      // lower row address work too.
      const u32 shift = row.addr - f->second->entry;
      r.end = f->second->end + shift;
      for (listing_insn i : f->second->insns) {
        i.addr += shift;
        // Only PC-relative targets move with the code. The result is masked to the 68000's 24-bit
        // address space; absolute targets stay as assembled.
        if (i.relative) i.target = (i.target + shift) & 0xFFFFFFu;
        r.insns.push_back(i);
      }
    }
    routines.push_back(r);
  }
  std::map<u32, size_t> by_entry;
  // If two rows share an entry, the later row's index wins.
  for (size_t i = 0; i < routines.size(); ++i) by_entry[routines[i].entry] = i;

  // The routine an address belongs to: the row with the highest entry at or
  // below it. An address past that routine's last instruction still belongs
  // to it (the code came out too short), so the fact is a misfit there, not
  // an unchecked one.
  auto containing = [&](u32 addr) -> routine* {
    routine* best = nullptr;
    for (routine& r : routines) {
      if (addr >= r.entry && (!best || r.entry > best->entry)) best = &r;
    }
    return best && best->func ? best : nullptr;
  };

  // A stray odd entry inside a data region decodes that data as code: the
  // data facts do not apply to it.
  auto stray_in_data = [&](u32 addr) {
    // Only odd entries can be strays, since 68000 instructions start on even addresses.
    if ((addr & 1) == 0) return false;
    for (const fit_fact& f : facts) {
      if (f.kind == fit_kind::data && addr >= f.a && addr < f.a + f.b) return true;
    }
    return false;
  };

  fit_report rep;
  // `checked` holds every routine that any fact passed or failed; only these routines reach the
  // report.
  std::map<u32, std::vector<outcome>> fails;  // by routine entry
  std::map<u32, bool> checked;
  std::map<u32, std::string> names;
  auto fail = [&](u32 entry, const std::string& name, u32 addr, const std::string& msg, int line) {
    fails[entry].push_back({addr, msg, line});
    checked[entry] = true;
    names[entry] = name;
  };
  auto pass = [&](const routine& r) {
    checked[r.entry] = true;
    names[r.entry] = r.name;
  };
  // Unchecked facts are counted and noted in the report but tied to no routine, so they never
  // affect fit or misfit counts.
  auto unchecked = [&](const fit_fact& f, const std::string& why) {
    ++rep.unchecked;
    rep.unchecked_notes.push_back(f.file + ":" + std::to_string(f.line) + ": " + why);
  };

  for (const fit_fact& f : facts) {
    switch (f.kind) {
      case fit_kind::entry: {
        auto e = by_entry.find(f.a);
        if (e == by_entry.end()) {
          // The failure is keyed by the fact's address even though no row exists there, so it is
          // reported as its own misfit entry.
          fail(f.a, f.text, f.a, "expected a function-table row at " + hx(f.a) + " running " + f.text + ", found none",
               f.line);
          break;
        }
        routine& r = routines[e->second];
        if (r.name != f.text) {
          fail(r.entry, r.name, f.a, "expected the row at " + hx(f.a) + " to run " + f.text + ", found " + r.name,
               f.line);
        } else if (!r.func) {
          fail(r.entry, r.name, f.a, "expected " + f.text + " assembled at " + hx(f.a) + ", found no such function",
               f.line);
        } else {
          pass(r);
        }
        break;
      }
      case fit_kind::call:
      case fit_kind::call_dynamic: {
        routine* r = containing(f.a);
        const std::string want = f.kind == fit_kind::call ? "a call of " + hx(f.c) : "a computed call";
        if (!r) {
          unchecked(f, "call site " + hx(f.a) + " lies in no translated routine");
          break;
        }
        const listing_insn* i = insn_at(*r, f.a);
        if (!i) {
          fail(r->entry, r->name, f.a, "expected " + want + " at " + hx(f.a) + ", " + missing_insn(*r, f.a), f.line);
        } else if (!i->is_call || (f.kind == fit_kind::call && (i->computed || i->target != f.c)) ||
                   (f.kind == fit_kind::call_dynamic && !i->computed)) {
          fail(r->entry, r->name, f.a, "expected " + want + ", found " + (i->is_call ? transfer_of(*i) : describe(*i)),
               f.line);
        } else if (i->addr + i->size != f.b) {
          fail(r->entry, r->name, f.b,
               "expected return address " + hx(f.b) + " after " + describe(*i) + ", found " + hx(i->addr + i->size) +
                   " (" + std::to_string(i->size) + " bytes)",
               f.line);
        } else {
          pass(*r);
        }
        break;
      }
      case fit_kind::into:
      case fit_kind::size:
      case fit_kind::end:
      case fit_kind::jump: {
        // These facts name a routine by its exact row entry; an address inside a routine does not
        // match here.
        auto e = by_entry.find(f.a);
        if (e == by_entry.end() || !routines[e->second].func) {
          unchecked(f, "routine " + hx(f.a) + " is not a translated function-table row");
          break;
        }
        routine& r = routines[e->second];
        if (f.kind == fit_kind::into) {
          // Both `into` and `end` compare the routine's end address; `into` words the failure as
          // code falling through into the next address.
          if (r.end != f.b) {
            fail(r.entry, r.name, f.b, "expected the code to run into " + hx(f.b) + ", found its end at " + hx(r.end),
                 f.line);
          } else {
            pass(r);
          }
        } else if (f.kind == fit_kind::size) {
          // Compares the byte count from entry to end; the failure is reported at the address
          // where the code was expected to end.
          if (r.end - r.entry != f.b) {
            fail(r.entry, r.name, r.entry + f.b,
                 "expected " + std::to_string(f.b) + " bytes (end " + hx(r.entry + f.b) + "), found " +
                     std::to_string(r.end - r.entry) + " (end " + hx(r.end) + ")",
                 f.line);
          } else {
            pass(r);
          }
        } else if (f.kind == fit_kind::end) {
          if (r.end != f.b) {
            fail(r.entry, r.name, f.b, "expected the last instruction to end at " + hx(f.b) + ", found " + hx(r.end),
                 f.line);
          } else {
            pass(r);
          }
        } else if (!f.has_c) {
          bool found = false;
          // Without a branch site, any non-computed branch in the routine that reaches `b`
          // satisfies the fact.
          for (const listing_insn& i : r.insns) found = found || (i.is_branch && !i.computed && i.target == f.b);
          if (!found) {
            fail(r.entry, r.name, f.b, "expected a branch or jump to " + hx(f.b) + ", found none", f.line);
          } else {
            pass(r);
          }
        } else {
          const listing_insn* i = insn_at(r, f.c);
          if (!i) {
            fail(r.entry, r.name, f.c,
                 "expected a branch to " + hx(f.b) + " at " + hx(f.c) + ", " + missing_insn(r, f.c), f.line);
          } else if (!i->is_branch || i->computed || i->target != f.b) {
            fail(r.entry, r.name, f.c,
                 "expected a branch to " + hx(f.b) + ", found " + (i->is_branch ? transfer_of(*i) : describe(*i)),
                 f.line);
          } else {
            pass(r);
          }
        }
        break;
      }
      case fit_kind::insn: {
        routine* r = containing(f.a);
        if (!r) {
          unchecked(f, "instruction " + hx(f.a) + " lies in no translated routine");
          break;
        }
        const listing_insn* i = insn_at(*r, f.a);
        if (!i) {
          fail(r->entry, r->name, f.a,
               "expected an instruction" + (f.text.empty() ? "" : " '" + f.text + "'") + " at " + hx(f.a) + ", " +
                   missing_insn(*r, f.a),
               f.line);
          break;
        }
        if (!f.text.empty()) {
          std::string wb, ws, hb, hs;
          mnemonic_parts(f.text, &wb, &ws);
          mnemonic_parts(i->text, &hb, &hs);
          // Base mnemonics must match after synonyms are folded; the size suffix is compared only
          // when the fact gives one, so "bra" matches "bra.s".
          if (wb != hb || (!ws.empty() && ws != hs)) {
            fail(r->entry, r->name, f.a, "expected '" + f.text + "', found " + describe(*i), f.line);
            break;
          }
        }
        pass(*r);
        break;
      }
      case fit_kind::data: {
        // `hi` is exclusive, so "data $001000 $10" covers $001000 to $00100F.
        const u32 lo = f.a, hi = f.a + f.b;
        for (const routine& r : routines) {
          if (!r.func || stray_in_data(r.entry)) continue;
          // Instructions only: data a routine reserves inside its range
          // (DS.B) may hold the table.
          for (const listing_insn& i : r.insns) {
            // At most one failure per routine per data fact, for the first overlapping instruction
            // in source order.
            if (lo < i.addr + i.size && i.addr < hi) {
              fail(r.entry, r.name, std::max(lo, i.addr),
                   "expected ROM data at " + hx(lo) + "-" + hx(hi - 1) + ", found " + describe(i), f.line);
              break;
            }
          }
        }
        break;
      }
    }
  }

  // No routine's code may run past the next row's entry: control reaches
  // the next entry only by a transfer or by ending exactly there.
  for (size_t k = 0; k + 1 < routines.size(); ++k) {
    const routine& r = routines[k];
    if (!r.func) continue;
    const u32 next = routines[k + 1].entry;  // rows ascend
    // The next row counts even when it is untranslated, because its entry is still an address the
    // code must not cross.
    if (r.end > next) {
      fail(r.entry, r.name, next,
           "expected the code to stop at the next entry " + hx(next) + ", found it running on to " + hx(r.end) + " (" +
               std::to_string(r.end - next) + " bytes past)",
           0);
    }
  }

  // A failure is known when a contradiction names the same routine entry and either of its two
  // addresses.
  auto is_known = [&](u32 entry, u32 addr) {
    for (const fit_contradiction& c : contradictions) {
      if (c.entry == entry && (c.addr1 == addr || c.addr2 == addr)) return true;
    }
    return false;
  };
  // The map iterates in ascending entry order; a checked routine with no failures counts as fit.
  for (const auto& [entry, was_checked] : checked) {
    (void)was_checked;
    auto f = fails.find(entry);
    if (f == fails.end()) {
      ++rep.fit;
      continue;
    }
    std::vector<outcome> list = f->second;
    // Sorting by address is stable, so failures at the same address keep the order of their facts.
    std::stable_sort(list.begin(), list.end(), [](const outcome& a, const outcome& b) { return a.addr < b.addr; });
    const outcome* first_unknown = nullptr;
    for (const outcome& o : list) {
      if (!is_known(entry, o.addr)) {
        first_unknown = &o;
        break;
      }
    }
    fit_misfit m;
    m.func = names[entry];
    m.entry = entry;
    // The report shows the lowest-address unexplained failure; when every failure is explained, it
    // shows the lowest-address failure and marks it known.
    const outcome& shown = first_unknown ? *first_unknown : list.front();
    m.addr = shown.addr;
    m.message = shown.message;
    m.line = shown.line;
    m.known = first_unknown == nullptr;
    if (m.known) {
      ++rep.known;
    } else {
      ++rep.misfit;
    }
    rep.misfits.push_back(m);
  }
  // A contradiction is stale when no failure of its routine lies at either of its addresses,
  // including when that routine had no failures at all.
  for (const fit_contradiction& c : contradictions) {
    bool hit = false;
    auto f = fails.find(c.entry);
    if (f != fails.end()) {
      for (const outcome& o : f->second) hit = hit || o.addr == c.addr1 || o.addr == c.addr2;
    }
    if (!hit) {
      rep.stale.push_back("line " + std::to_string(c.line) + ": " + hx(c.entry) + " " + hx(c.addr1) + " " +
                          hx(c.addr2) + " no longer disagrees");
    }
  }
  return rep;
}
