// Address fit: checks assembled listings of the translated functions against
// a table of addresses known for each routine (entries, call sites with their
// return addresses, fall-through into the next entry, branch targets,
// instruction addresses, sizes, ends and ROM data ranges), with a list of
// known contradictions whose misfits do not count.
#pragma once

#include <string>
#include <vector>

#include "base/types.h"
#include "tests/game/listing.h"

enum class fit_kind { entry, call, call_dynamic, into, jump, insn, size, end, data };

// One fact of the address table.
struct fit_fact {
  fit_kind kind = fit_kind::entry;
  u32 a = 0;           // ADDR, SITE, FROM or ENTRY
  u32 b = 0;           // RET, NEXT, TARGET, N, END or LEN
  u32 c = 0;           // TARGET of a call, SITE of a jump
  bool has_c = false;  // jump with its site stated
  std::string text;    // function name of an entry, instruction text of an insn
  std::string file;
  int line = 0;
};

// Two addresses of one routine that no instruction sequence can both fit.
struct fit_contradiction {
  u32 entry = 0, addr1 = 0, addr2 = 0;
  std::string reason;
  int line = 0;
};

struct fit_misfit {
  std::string func;
  u32 entry = 0;        // the routine's entry (function-table row)
  u32 addr = 0;         // the first address that disagrees
  std::string message;  // what was expected, what was found
  bool known = false;   // on the contradictions list
  int line = 0;         // line of the fact in the address table
};

struct fit_report {
  int fit = 0;                               // routines whose checked facts all fit
  int misfit = 0;                            // routines with a misfit that is not a known contradiction
  int known = 0;                             // routines whose misfits are all known contradictions
  int unchecked = 0;                         // facts whose address lies in no translated routine
  std::vector<fit_misfit> misfits;           // first disagreement per routine, known ones included
  std::vector<std::string> unchecked_notes;  // one line per unchecked fact
  std::vector<std::string> stale;            // contradictions whose routine fits at both addresses
};

// Parse the address table and the contradictions list. Malformed lines are
// reported as "file:line: message" in errors; the result is false then.
bool fit_parse_facts(const std::string& file, const std::string& text, std::vector<fit_fact>* facts,
                     std::vector<std::string>* errors);
bool fit_parse_contradictions(const std::string& file, const std::string& text, std::vector<fit_contradiction>* list,
                              std::vector<std::string>* errors);

// Checks the facts against the listings of the functions and the table rows.
// Rows that share a function see its listing moved to their own address.
fit_report fit_check(const std::vector<listing_func>& funcs, const std::vector<listing_row>& rows,
                     const std::vector<fit_fact>& facts, const std::vector<fit_contradiction>& contradictions);
