// game_listing: assembles the instruction comments of every translated
// function at its entry address and prints the listing, checks it against the
// routine address table (--fit), or works with the table of function extents
// compiled into the runner (game/func_table.cpp): prints its rows from the
// listing (--extents), compares them with the compiled table
// (--check-extents) or rewrites them in the source (--write-extents).
//
//   game_listing [--root DIR] [--func NAME] [--fit FILE] [--contradictions FILE]
//                [--verbose] [--extents | --check-extents | --write-extents]
//
// Exit status: 0 done (and everything fits), 1 a misfit that is not a known
// contradiction, 2 bad usage, unreadable input or an instruction that does
// not assemble.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "tests/game/listing.h"
#include "tests/game/listing_fit.h"

namespace {

// The extents table in game/func_table.cpp: its first line, and one row per
// function-table row (size, row number, entry).
constexpr const char* EXTENT_TABLE_HEAD = "const u32 func_table_size[FUNC_TABLE_ROWS] = {";
// Each row is the size with its comma, padded to seven characters, then the row number and the
// entry in hex: size 42 at row 3, entry $0682A2, gives "    42,     // 3 $0682A2".
constexpr const char* EXTENT_ROW_FORMAT = "    %-7s // %u $%06X\n";

// Empty strings mean the option was not given. The three extent flags may all be set at once; main
// then picks check first, then write, then the plain print.
struct options {
  // Defaults to the source tree the program was built from; --root replaces it for both the
  // listing and the rewritten table.
  std::string root = GENESIS_SOURCE_DIR;
  std::string func;
  std::string fit;
  std::string contradictions;
  bool verbose = false;
  bool extents = false;
  bool check_extents = false;
  bool write_extents = false;
};

// Returns the exit status 2 so main can return the call directly.
int usage() {
  std::fprintf(stderr,
               "usage: game_listing [--root DIR] [--func NAME] [--fit FILE] [--contradictions FILE] [--verbose] "
               "[--extents | --check-extents | --write-extents]\n");
  return 2;
}

// Reads in binary so the text round-trips byte for byte when write_extents writes it back. Fails
// only when the file cannot be opened.
bool read_text(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

// What a branch or call target is: a label of the function, a table entry,
// code of another function, or outside every assembled function.
std::string target_note(const listing_func& f, u32 target, const std::vector<listing_func>& funcs,
                        const std::map<u32, std::string>& rows) {
  // Labels are checked first, so a target that is both a label and a table entry is named as a
  // label. A target inside f but not at one of its labels falls through to "inside" f itself.
  for (const auto& [name, addr] : f.labels) {
    if (addr == target) return "label " + name;
  }
  auto r = rows.find(target);
  if (r != rows.end()) return "entry " + r->second;
  for (const listing_func& g : funcs) {
    if (target >= g.entry && target < g.end) return "inside " + g.name;
  }
  return "outside the translated code";
}

// The first table row above the function's entry.
const std::pair<const u32, std::string>* next_row(const std::map<u32, std::string>& rows, u32 entry) {
  // upper_bound skips a row at exactly the entry, so a function's own row is never its next one.
  // Null when no row lies above.
  auto n = rows.upper_bound(entry);
  return n == rows.end() ? nullptr : &*n;
}

// Answers 2 only when --func names no function. Differing goto labels are only counted in the
// summary, not reflected in the exit status. The instruction total covers every function, even
// with --func set.
int print_listing(const options& opt, const std::vector<listing_func>& funcs, const std::map<u32, std::string>& rows) {
  size_t insns = 0;
  int disagree = 0;
  bool found = opt.func.empty();
  for (const listing_func& f : funcs) {
    insns += f.insns.size();
    if (!opt.func.empty() && f.name != opt.func) continue;
    found = true;
    std::printf("%s  %s-%s  %u bytes  %s:%d\n", f.name.c_str(), listing_hex(f.entry).c_str(),
                listing_hex(f.end).c_str(), f.end - f.entry, f.file.c_str(), f.line);
    size_t label = 0;
    for (const listing_insn& i : f.insns) {
      // Relies on labels being in address order: every label at or below this instruction is
      // printed before it. Labels past the last instruction are printed after the loop.
      for (; label < f.labels.size() && f.labels[label].second <= i.addr; ++label) {
        std::printf("  %s  %s:\n", listing_hex(f.labels[label].second).c_str(), f.labels[label].first.c_str());
      }
      std::string note;
      if (i.is_call) {
        note = i.computed ? "call (computed)"
                          : "call " + listing_hex(i.target) + " (" + target_note(f, i.target, funcs, rows) + ")";
        // The return address is the byte after the call instruction.
        note += ", return " + listing_hex(i.addr + i.size);
      } else if (i.is_branch) {
        note = i.computed ? "jump (computed)"
                          : "branch " + listing_hex(i.target) + " (" + target_note(f, i.target, funcs, rows) + ")";
      }
      // Flags a non-computed branch whose goto names a label at another address than its decoded
      // target; each such label adds one to the count.
      if (!i.goto_label.empty() && i.is_branch && !i.computed) {
        for (const auto& [name, addr] : f.labels) {
          if (name == i.goto_label && addr != i.target) {
            note += "; goto " + name + " is at " + listing_hex(addr);
            ++disagree;
          }
        }
      }
      std::printf("  %s  %2u  %-40s %s\n", listing_hex(i.addr).c_str(), i.size, i.text.c_str(), note.c_str());
    }
    for (; label < f.labels.size(); ++label) {
      std::printf("  %s  %s:\n", listing_hex(f.labels[label].second).c_str(), f.labels[label].first.c_str());
    }
    const auto* next = next_row(rows, f.entry);
    // With entry $068078, end $0682A2 and a next row at $0682A2, the code falls through into that
    // entry. An end beyond the next row means the code overlaps it.
    if (next && next->first == f.end) {
      std::printf("  end %s: runs into the next entry %s\n", listing_hex(f.end).c_str(), next->second.c_str());
    } else if (next && f.end > next->first) {
      std::printf("  end %s: past the next entry %s %s\n", listing_hex(f.end).c_str(), listing_hex(next->first).c_str(),
                  next->second.c_str());
    } else {
      std::printf("  end %s\n", listing_hex(f.end).c_str());
    }
    std::printf("\n");
  }
  if (!found) {
    std::fprintf(stderr, "game_listing: no translated function %s\n", opt.func.c_str());
    return 2;
  }
  std::printf("%zu functions, %zu instructions assembled; %d branch targets differ from their goto label\n",
              funcs.size(), insns, disagree);
  return 0;
}

// Each row's extent from the listing: the size of its function's code, up
// to the return addresses its code pushes (listing_extent).
bool listing_extents(const std::vector<listing_func>& funcs, const std::vector<listing_row>& rows,
                     std::vector<u32>* sizes) {
  // A name assembled twice keeps its last function.
  std::map<std::string, const listing_func*> by_name;
  for (const listing_func& f : funcs) by_name[f.name] = &f;
  std::map<u32, std::string> row_at;
  for (const listing_row& r : rows) row_at[r.addr] = r.func;
  for (const listing_row& r : rows) {
    auto f = by_name.find(r.func);
    // One row naming an unassembled function stops the whole extent pass, and main exits with 2.
    if (f == by_name.end()) {
      std::fprintf(stderr, "game_listing: row %s runs %s, which was not assembled\n", listing_hex(r.addr).c_str(),
                   r.func.c_str());
      return false;
    }
    // The next row is taken above the function's entry, not above the row's own address, so rows
    // sharing a function get the same size. Zero is passed when no row lies above.
    const auto* next = next_row(row_at, f->second->entry);
    sizes->push_back(listing_extent(*f->second, next ? next->first : 0));
  }
  return true;
}

std::string extent_rows(const std::vector<listing_row>& rows, const std::vector<u32>& sizes) {
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Any longer row is cut short by snprintf.
    char line[96];
    std::snprintf(line, sizeof line, EXTENT_ROW_FORMAT, (std::to_string(sizes[i]) + ",").c_str(),
                  static_cast<unsigned>(i), rows[i].addr);
    out += line;
  }
  return out;
}

// Compares the compiled table with the listing, row by row.
int check_extents(const std::vector<listing_row>& rows, const std::vector<u32>& sizes) {
  // The row count is checked first because func_table_size is indexed by the source rows;
  // comparing with a different count would read past one table.
  if (rows.size() != FUNC_TABLE_ROWS) {
    std::printf("EXTENT the source table has %zu rows, the runner %u\n", rows.size(), FUNC_TABLE_ROWS);
    return 1;
  }
  int differ = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (func_table_size[i] == sizes[i]) continue;
    ++differ;
    std::printf("EXTENT row %zu %s (%s): compiled %u, listing %u\n", i, listing_hex(rows[i].addr).c_str(),
                rows[i].func.c_str(), func_table_size[i], sizes[i]);
  }
  // Exits 1 when any row differs.
  std::printf("%zu extents agree, %d differ%s\n", rows.size() - differ, differ,
              differ ? " (game_listing --write-extents regenerates them)" : "");
  return differ ? 1 : 0;
}

// Replaces the rows of the extents table in game/func_table.cpp.
int write_extents(const std::string& root, const std::vector<listing_row>& rows, const std::vector<u32>& sizes) {
  const std::string path = root + "/game/func_table.cpp";
  std::string text;
  if (!read_text(path, &text)) {
    std::fprintf(stderr, "game_listing: cannot read %s\n", path.c_str());
    return 2;
  }
  // Each find runs only if the one before it succeeded, so a missing head or missing closing line
  // both leave tail at npos.
  const size_t head = text.find(EXTENT_TABLE_HEAD);
  const size_t body = head == std::string::npos ? head : text.find('\n', head);
  const size_t tail = body == std::string::npos ? body : text.find("\n};", body);
  if (tail == std::string::npos) {
    std::fprintf(stderr, "game_listing: %s has no extents table (%s ... };)\n", path.c_str(), EXTENT_TABLE_HEAD);
    return 2;
  }
  // The kept prefix ends with the head line's newline. The suffix starts at "};", so the newline
  // before it is replaced by the last row's own newline.
  text = text.substr(0, body + 1) + extent_rows(rows, sizes) + text.substr(tail + 1);
  // Truncates the file before writing; a failed write shows only in the stream state after close.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "game_listing: cannot write %s\n", path.c_str());
    return 2;
  }
  std::printf("%zu extents written to %s\n", rows.size(), path.c_str());
  return 0;
}

int run_fit(const options& opt, const std::vector<listing_func>& funcs, const std::vector<listing_row>& rows) {
  std::string text;
  if (!read_text(opt.fit, &text)) {
    std::fprintf(stderr, "game_listing: cannot read %s\n", opt.fit.c_str());
    return 2;
  }
  std::vector<std::string> errors;
  std::vector<fit_fact> facts;
  // Facts and contradictions are both parsed even when one fails, so all their errors print
  // together before exiting with 2.
  bool ok = fit_parse_facts(opt.fit, text, &facts, &errors);
  std::vector<fit_contradiction> contradictions;
  if (!opt.contradictions.empty()) {
    std::string ctext;
    if (!read_text(opt.contradictions, &ctext)) {
      std::fprintf(stderr, "game_listing: cannot read %s\n", opt.contradictions.c_str());
      return 2;
    }
    // The parse call comes before the && so it always runs.
    ok = fit_parse_contradictions(opt.contradictions, ctext, &contradictions, &errors) && ok;
  }
  for (const std::string& e : errors) std::fprintf(stderr, "%s\n", e.c_str());
  if (!ok) return 2;
  const fit_report rep = fit_check(funcs, rows, facts, contradictions);
  for (const fit_misfit& m : rep.misfits) {
    // Known misfits are shown only with --verbose; unknown ones always print.
    if (m.known && !opt.verbose) continue;
    // The location suffix appears only when the misfit carries a line number in the facts file.
    const std::string where = m.line > 0 ? " (" + opt.fit + " line " + std::to_string(m.line) + ")" : "";
    std::printf("%s %s at %s: %s%s\n", m.known ? "KNOWN" : "MISFIT", m.func.c_str(), listing_hex(m.addr).c_str(),
                m.message.c_str(), where.c_str());
  }
  if (opt.verbose) {
    for (const std::string& n : rep.unchecked_notes) std::printf("UNCHECKED %s\n", n.c_str());
    for (const std::string& s : rep.stale) std::printf("STALE contradiction %s\n", s.c_str());
  }
  std::printf("%d routines fit, %d do not (%d known contradictions, %d unchecked facts)\n", rep.fit, rep.misfit,
              rep.known, rep.unchecked);
  return rep.misfit > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the following argument as the option's value; a value option at the end of the line
    // is a usage error.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    if (a == "--root") {
      if (!value(&opt.root)) return usage();
    } else if (a == "--func") {
      if (!value(&opt.func)) return usage();
    } else if (a == "--fit") {
      if (!value(&opt.fit)) return usage();
    } else if (a == "--contradictions") {
      if (!value(&opt.contradictions)) return usage();
    } else if (a == "--verbose") {
      opt.verbose = true;
    } else if (a == "--extents") {
      opt.extents = true;
    } else if (a == "--check-extents") {
      opt.check_extents = true;
    } else if (a == "--write-extents") {
      opt.write_extents = true;
    } else {
      return usage();
    }
  }
  std::vector<listing_func> funcs;
  std::vector<listing_error> errors;
  // Both the build and the table read run even when the first fails, so every error is printed
  // before exiting.
  const bool built = listing_build(opt.root, &funcs, &errors);
  std::vector<listing_row> table;
  const bool have_table = listing_read_table(opt.root, &table, &errors);
  for (const listing_error& e : errors) {
    std::fprintf(stderr, "%s:%d: %s%s%s%s: %s\n", e.file.c_str(), e.line, e.func.c_str(), e.text.empty() ? "" : ": '",
                 e.text.c_str(), e.text.empty() ? "" : "'", e.message.c_str());
  }
  if (!built || !have_table) {
    std::fprintf(stderr, "game_listing: %zu errors\n", errors.size());
    return 2;
  }
  std::map<u32, std::string> rows;
  for (const listing_row& r : table) rows[r.addr] = r.func;
  // Extent modes take precedence over --fit and the listing; --func is ignored by them.
  if (opt.extents || opt.check_extents || opt.write_extents) {
    std::vector<u32> sizes;
    if (!listing_extents(funcs, table, &sizes)) return 2;
    if (opt.check_extents) return check_extents(table, sizes);
    if (opt.write_extents) return write_extents(opt.root, table, sizes);
    std::fputs(extent_rows(table, sizes).c_str(), stdout);
    return 0;
  }
  // --fit takes precedence over the listing and ignores --func.
  if (!opt.fit.empty()) return run_fit(opt, funcs, table);
  return print_listing(opt, funcs, rows);
}
