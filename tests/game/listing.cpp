// Reads the translated functions' instruction comments, assembles them with
// GNU binutils for m68k and decodes the result.
//
// Reading rules. A translated function is `void func_xxxxxx() {` at the start
// of a line up to the next `}` at the start of a line. Inside it:
// - a code line whose trailing comment starts with a 68000 mnemonic (upper
//   case, optional size suffix; DC.W stands for a raw opcode word) is one
//   instruction, and its comment is the instruction's assembler text;
// - a line that is a C++ label (`walk:`) places an assembler label;
// - an instruction line books its cycles or transfers control itself (one
//   insn, br, dbf, dbcc, rts, rte, jmp, illegal, trap or call helper);
// - a code line that books cycles or transfers control (insn, br, dbf, dbcc,
//   rts, rte, jmp, illegal, the trap and call helpers, or a file-local helper
//   or macro that uses them) without such a comment is an error, and so is a
//   line with more than one of them or a call of a helper that stands for
//   several instructions;
// - a comment-only line `DS.B n` places n bytes of ROM data (a table inside
//   the routine) between two instructions;
// - any other comment-only line that reads like an instruction (a mnemonic and no
//   lower-case letters) is an error, so that no instruction is skipped.
//
// Assembly. `$hex` becomes `0xhex`; a bare absolute address is written as
// absolute long (the size a `.W` suffix does not ask for). Branch targets and
// PC-relative operands given as addresses are written relative to the label
// F_entry at the function's first byte (`F_entry+0x12`): the assembler then
// computes each displacement itself and rejects one out of range, whereas a
// target left to the linker as an absolute symbol would be resolved against
// the section and, for 8-bit fields, be range-checked wrongly. Branches must
// state .S or .W. Each instruction gets labels I_n and J_n (its start and
// end) whose addresses nm reads back from the function linked at its entry
// address (the linker starts the section on a multiple of 4, so a pad of 2
// bytes comes first where needed). An odd entry is assembled at entry - 1:
// every displacement then comes out as at the odd address, and the addresses
// read back are raised by 1 again. All functions go through one run of each
// tool, each in a section of its own linked at its address by a script; only
// when a tool complains are they assembled one by one, so that every message
// is mapped to its comment line.
#include "tests/game/listing.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/m68k_decode.h"

extern char** environ;

namespace {

// ---- Text helpers -----------------------------------------------------------

bool read_file(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else if (c != '\r') {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Splits a source line into code and trailing comment (the text after the
// first `//` outside a string literal).
void split_comment(const std::string& line, std::string* code, std::string* comment, bool* has_comment) {
  bool in_str = false;
  char quote = 0;
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    char c = line[i];
    if (in_str) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        in_str = false;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      in_str = true;
      quote = c;
      continue;
    }
    if (c == '/' && line[i + 1] == '/') {
      *code = line.substr(0, i);
      *comment = trim(line.substr(i + 2));
      *has_comment = true;
      return;
    }
  }
  *code = line;
  comment->clear();
  *has_comment = false;
}

// Every identifier directly followed by '(' in a code fragment.
std::vector<std::string> called_names(const std::string& code) {
  std::vector<std::string> names;
  for (size_t i = 0; i < code.size();) {
    if (is_ident_start(code[i]) && (i == 0 || !is_ident_char(code[i - 1]))) {
      size_t j = i;
      while (j < code.size() && is_ident_char(code[j])) ++j;
      size_t k = j;
      while (k < code.size() && code[k] == ' ') ++k;
      if (k < code.size() && code[k] == '(') names.push_back(code.substr(i, j - i));
      i = j;
    } else {
      ++i;
    }
  }
  return names;
}

// ---- 68000 mnemonics --------------------------------------------------------

const std::set<std::string>& branch_mnemonics() {
  static const std::set<std::string> s = {"BRA", "BSR", "BCC", "BCS", "BEQ", "BGE", "BGT", "BHI", "BLE",
                                          "BLS", "BLT", "BMI", "BNE", "BPL", "BVC", "BVS", "BHS", "BLO"};
  return s;
}

const std::set<std::string>& dbcc_mnemonics() {
  static const std::set<std::string> s = {"DBRA", "DBF",  "DBT",  "DBHI", "DBLS", "DBCC", "DBCS",
                                          "DBNE", "DBEQ", "DBVC", "DBVS", "DBPL", "DBMI", "DBGE",
                                          "DBLT", "DBGT", "DBLE", "DBHS", "DBLO"};
  return s;
}

const std::set<std::string>& other_mnemonics() {
  static const std::set<std::string> s = {
      "ABCD",    "ADD",  "ADDA", "ADDI", "ADDQ",  "ADDX", "AND",  "ANDI", "ASL",   "ASR",   "BCHG",  "BCLR",  "BSET",
      "BTST",    "CHK",  "CLR",  "CMP",  "CMPA",  "CMPI", "CMPM", "DIVS", "DIVU",  "EOR",   "EORI",  "EXG",   "EXT",
      "ILLEGAL", "JMP",  "JSR",  "LEA",  "LINK",  "LSL",  "LSR",  "MOVE", "MOVEA", "MOVEM", "MOVEP", "MOVEQ", "MULS",
      "MULU",    "NBCD", "NEG",  "NEGX", "NOP",   "NOT",  "OR",   "ORI",  "PEA",   "RESET", "ROL",   "ROR",   "ROXL",
      "ROXR",    "RTE",  "RTR",  "RTS",  "SBCD",  "ST",   "SF",   "SHI",  "SLS",   "SCC",   "SCS",   "SNE",   "SEQ",
      "SVC",     "SVS",  "SPL",  "SMI",  "SGE",   "SLT",  "SGT",  "SLE",  "STOP",  "SUB",   "SUBA",  "SUBI",  "SUBQ",
      "SUBX",    "SWAP", "TAS",  "TRAP", "TRAPV", "TST",  "UNLK", "DC"};
  return s;
}

// The mnemonic word of a comment split into base and size suffix ("BNE.S" ->
// "BNE", "S"). False when the first word is not an upper-case 68000 mnemonic.
bool mnemonic_of(const std::string& text, std::string* base, std::string* suffix) {
  size_t i = 0;
  while (i < text.size() && std::isupper(static_cast<unsigned char>(text[i]))) ++i;
  if (i == 0) return false;
  std::string b = text.substr(0, i);
  std::string sfx;
  if (i < text.size() && text[i] == '.') {
    size_t j = i + 1;
    while (j < text.size() && std::isalpha(static_cast<unsigned char>(text[j]))) ++j;
    sfx = text.substr(i + 1, j - i - 1);
    i = j;
  }
  if (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) return false;
  if (!branch_mnemonics().count(b) && !dbcc_mnemonics().count(b) && !other_mnemonics().count(b)) return false;
  if (b == "DC" && sfx != "W") return false;
  *base = b;
  *suffix = sfx;
  return true;
}

// ---- Reading the sources ----------------------------------------------------

const std::set<std::string>& booking_names() {
  static const std::set<std::string> s = {"insn",
                                          "br",
                                          "dbf",
                                          "dbcc",
                                          "rts",
                                          "rte",
                                          "jmp",
                                          "illegal",
                                          "trap_resume",
                                          "trap_leave",
                                          "call_static",
                                          "call_computed",
                                          "call_with_continuation",
                                          "JSR_STATIC",
                                          "JSR_COMPUTED",
                                          "JSR_STATIC_ELSEWHERE",
                                          "uncharged"};
  return s;
}

struct src_item {
  bool is_label = false;
  bool is_data = false;  // ROM bytes between instructions (DS.B n)
  std::string text;      // comment text, or the label's name
  int line = 0;
  std::string goto_label;
  u32 pushed_return = 0;
  bool continuation = false;
};

struct src_func {
  std::string name, file;
  u32 entry = 0;
  int line = 0;
  std::vector<src_item> items;
};

void add_error(std::vector<listing_error>* errors, const std::string& func, const std::string& file, int line,
               const std::string& text, const std::string& message) {
  listing_error e;
  e.func = func;
  e.file = file;
  e.line = line;
  e.text = text;
  e.message = message;
  errors->push_back(e);
}

bool parse_func_header(const std::string& line, std::string* name, u32* entry, bool* one_line_empty) {
  static const char prefix[] = "void func_";
  if (line.compare(0, sizeof(prefix) - 1, prefix) != 0) return false;
  size_t p = sizeof(prefix) - 1;
  if (line.size() < p + 6) return false;
  for (size_t i = 0; i < 6; ++i) {
    char c = line[p + i];
    if (!(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'))) return false;
  }
  std::string rest = line.substr(p + 6);
  if (rest == "() {") {
    *one_line_empty = false;
  } else if (rest == "() {}") {
    *one_line_empty = true;
  } else {
    return false;
  }
  *name = line.substr(5, 11);
  *entry = static_cast<u32>(std::strtoul(line.substr(p, 6).c_str(), nullptr, 16));
  return true;
}

// Names of the file-local functions and macros whose bodies book cycles or
// transfer control, with the number of such operations in each.
std::map<std::string, int> find_helpers(const std::vector<std::string>& lines) {
  std::map<std::string, int> helpers;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    std::string name, ignored_name;
    u32 ignored_entry = 0;
    bool ignored_empty = false;
    if (parse_func_header(l, &ignored_name, &ignored_entry, &ignored_empty)) continue;
    std::string body;
    size_t last = i;
    if (l.rfind("#define ", 0) == 0) {
      size_t a = 8, b = a;
      while (b < l.size() && is_ident_char(l[b])) ++b;
      name = l.substr(a, b - a);
      while (last < lines.size() && !lines[last].empty() && lines[last].back() == '\\') ++last;
      for (size_t k = i; k <= last && k < lines.size(); ++k) body += lines[k].substr(k == i ? b : 0) + "\n";
    } else if (!l.empty() && is_ident_start(l[0]) && l.back() == '{' && l.find('(') != std::string::npos &&
               l.rfind("namespace", 0) != 0 && l.rfind("struct", 0) != 0) {
      size_t paren = l.find('(');
      size_t b = paren;
      while (b > 0 && l[b - 1] == ' ') --b;
      size_t a = b;
      while (a > 0 && is_ident_char(l[a - 1])) --a;
      name = l.substr(a, b - a);
      while (last < lines.size() && lines[last] != "}") ++last;
      for (size_t k = i + 1; k < last && k < lines.size(); ++k) body += lines[k] + "\n";
    } else {
      continue;
    }
    int count = 0;
    for (const std::string& n : called_names(body)) {
      if (booking_names().count(n)) ++count;
    }
    if (count > 0 && !name.empty() && !booking_names().count(name)) helpers[name] = count;
    i = last;
  }
  // Helpers that call helpers.
  return helpers;
}

// A comment-only line `DS.B n` (n decimal or $hex): n bytes of ROM data that
// lie between two instructions of the routine and that no code renders.
bool is_data_gap(const std::string& comment) {
  if (comment.rfind("DS.B ", 0) != 0) return false;
  const std::string n = trim(comment.substr(5));
  if (n.empty()) return false;
  const bool hex = n[0] == '$';
  for (size_t i = hex ? 1 : 0; i < n.size(); ++i) {
    if (hex ? !is_hex(n[i]) : !std::isdigit(static_cast<unsigned char>(n[i]))) return false;
  }
  return n.size() > (hex ? 1u : 0u);
}

// The label a line starts with (`walk:`), removed from *code.
bool take_label(std::string* code, std::string* label) {
  std::string t = trim(*code);
  size_t i = 0;
  if (t.empty() || !is_ident_start(t[0])) return false;
  while (i < t.size() && is_ident_char(t[i])) ++i;
  if (i >= t.size() || t[i] != ':' || (i + 1 < t.size() && t[i + 1] == ':')) return false;
  std::string name = t.substr(0, i);
  if (name == "default" || name == "public" || name == "private" || name == "protected") return false;
  *label = name;
  *code = t.substr(i + 1);
  return true;
}

std::string goto_target(const std::string& code) {
  size_t p = code.find("goto ");
  if (p == std::string::npos || (p > 0 && is_ident_char(code[p - 1]))) return "";
  p += 5;
  size_t e = p;
  while (e < code.size() && is_ident_char(code[e])) ++e;
  return code.substr(p, e - p);
}

// The return address a call or TRAP line's code pushes: the `ret` argument
// (a 0x constant) of the call macro or helper, or the next PC handed to the
// trap helper; 0 when the line uses none of them.
u32 pushed_return(const std::string& code) {
  static const std::pair<const char*, size_t> forms[] = {
      {"JSR_STATIC", 1},    {"JSR_COMPUTED", 1},           {"JSR_STATIC_ELSEWHERE", 2}, {"call_static", 1},
      {"call_computed", 1}, {"call_with_continuation", 1}, {"trap_resume", 1},          {"trap_leave", 1}};
  for (const auto& [name, index] : forms) {
    const std::string n = name;
    for (size_t p = code.find(n); p != std::string::npos; p = code.find(n, p + 1)) {
      if ((p > 0 && is_ident_char(code[p - 1])) || p + n.size() >= code.size() || code[p + n.size()] != '(') continue;
      std::vector<std::string> args(1);
      int depth = 0;
      for (size_t i = p + n.size() + 1; i < code.size(); ++i) {
        const char c = code[i];
        if (c == ')' && depth == 0) break;
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (c == ',' && depth == 0) {
          args.emplace_back();
        } else {
          args.back() += c;
        }
      }
      if (index >= args.size()) return 0;
      const std::string a = trim(args[index]);
      if (a.size() < 3 || a.compare(0, 2, "0x") != 0) return 0;
      for (size_t i = 2; i < a.size(); ++i) {
        if (!is_hex(a[i])) return 0;
      }
      return static_cast<u32>(std::strtoul(a.c_str() + 2, nullptr, 16));
    }
  }
  return 0;
}

void read_source(const std::string& file, const std::string& text, std::vector<src_func>* out,
                 std::vector<listing_error>* errors) {
  const std::vector<std::string> lines = split_lines(text);
  const std::map<std::string, int> helpers = find_helpers(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    src_func f;
    bool empty = false;
    if (!parse_func_header(lines[i], &f.name, &f.entry, &empty)) continue;
    f.file = file;
    f.line = static_cast<int>(i + 1);
    if (empty) {
      out->push_back(f);
      continue;
    }
    size_t k = i + 1;
    for (; k < lines.size() && lines[k] != "}"; ++k) {
      const int lineno = static_cast<int>(k + 1);
      std::string code, comment;
      bool has_comment = false;
      split_comment(lines[k], &code, &comment, &has_comment);
      std::string label;
      if (take_label(&code, &label)) {
        src_item it;
        it.is_label = true;
        it.text = label;
        it.line = lineno;
        f.items.push_back(it);
      }
      const bool code_empty = trim(code).empty();
      std::string base, suffix;
      const bool mnemonic = has_comment && mnemonic_of(comment, &base, &suffix);
      if (code_empty && has_comment && label.empty() && is_data_gap(comment)) {
        src_item it;
        it.is_data = true;
        it.text = comment;
        it.line = lineno;
        f.items.push_back(it);
        continue;
      }
      if (code_empty) {
        bool lower_case = std::any_of(comment.begin(), comment.end(),
                                      [](char c) { return std::islower(static_cast<unsigned char>(c)); });
        if (mnemonic && !lower_case && label.empty()) {
          add_error(errors, f.name, file, lineno, comment,
                    "comment-only line reads like an instruction: put it on the code line that renders it");
        }
        continue;
      }
      int bookings = 0;
      std::string several;
      for (const std::string& n : called_names(code)) {
        if (booking_names().count(n)) {
          ++bookings;
        } else if (auto h = helpers.find(n); h != helpers.end()) {
          ++bookings;
          if (h->second > 1) several = n;
        }
      }
      if (!several.empty()) {
        add_error(errors, f.name, file, lineno, has_comment ? comment : "",
                  "calls " + several + ", which stands for several instructions: write one line per instruction");
        continue;
      }
      if (!mnemonic) {
        if (bookings > 0) {
          add_error(errors, f.name, file, lineno, has_comment ? comment : trim(code),
                    "code books an instruction but its comment is no 68000 instruction");
        }
        continue;
      }
      if (bookings > 1) {
        add_error(errors, f.name, file, lineno, comment, "line renders more than one instruction");
        continue;
      }
      if (bookings == 0) {
        add_error(errors, f.name, file, lineno, comment,
                  "instruction line books nothing: its rendering and its cycles belong on this line");
        continue;
      }
      src_item it;
      it.text = comment;
      it.line = lineno;
      it.goto_label = goto_target(code);
      it.pushed_return = pushed_return(code);
      const std::vector<std::string> calls = called_names(code);
      it.continuation = std::find(calls.begin(), calls.end(), "call_with_continuation") != calls.end();
      f.items.push_back(it);
    }
    if (k >= lines.size()) add_error(errors, f.name, file, f.line, "", "function has no closing brace");
    out->push_back(f);
    i = k;
  }
}

// ---- From comment text to GNU assembler input --------------------------------

// The names one function's assembler text uses: its entry address, its C++
// labels, and the prefix of its symbols (F_entry, L_name, I_n, J_n, I_end),
// which keeps the symbols of functions assembled together apart.
struct asm_scope {
  const std::set<std::string>& labels;
  u32 entry;
  std::string prefix;
};

// An address as an offset from the function's entry label F_entry.
std::string from_entry(u32 addr, const asm_scope& sc) {
  char buf[32];
  if (addr >= sc.entry) {
    std::snprintf(buf, sizeof buf, "F_entry+0x%X", addr - sc.entry);
  } else {
    std::snprintf(buf, sizeof buf, "F_entry-0x%X", sc.entry - addr);
  }
  return sc.prefix + buf;
}

// `$hex` anywhere in s becomes `0xhex`.
std::string dollars_to_0x(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '$' && i + 1 < s.size() && is_hex(s[i + 1])) {
      r += "0x";
    } else {
      r += s[i];
    }
  }
  return r;
}

// Parses `$hex` filling the whole of s.
bool whole_hex(const std::string& s, u32* v) {
  if (s.size() < 2 || s[0] != '$') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (!is_hex(s[i])) return false;
  }
  *v = static_cast<u32>(std::strtoul(s.c_str() + 1, nullptr, 16));
  return true;
}

std::vector<std::string> split_operands(const std::string& s) {
  std::vector<std::string> ops;
  int depth = 0;
  std::string cur;
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      ops.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!trim(cur).empty() || !ops.empty()) ops.push_back(trim(cur));
  return ops;
}

// Replaces identifiers naming labels of the function with their assembler names.
std::string map_labels(const std::string& s, const asm_scope& sc) {
  std::string r;
  for (size_t i = 0; i < s.size();) {
    if (is_ident_start(s[i]) && (i == 0 || (!is_ident_char(s[i - 1]) && s[i - 1] != '$'))) {
      size_t j = i;
      while (j < s.size() && is_ident_char(s[j])) ++j;
      std::string id = s.substr(i, j - i);
      r += sc.labels.count(id) ? sc.prefix + "L_" + id : id;
      i = j;
    } else {
      r += s[i++];
    }
  }
  return r;
}

struct gas_line {
  std::string text;
  std::string error;
};

// Converts one operand; `branch_target` marks the target of a branch.
std::string convert_operand(const std::string& op, bool branch_target, const asm_scope& sc, std::string* error) {
  u32 v = 0;
  if (branch_target) {
    if (whole_hex(op, &v)) return from_entry(v, sc);
    if (sc.labels.count(op)) return sc.prefix + "L_" + op;
    *error = "branch target '" + op + "' is neither an address ($xxxxxx) nor a label of the function";
    return op;
  }
  if (!op.empty() && op[0] == '#') return dollars_to_0x(op);
  if (whole_hex(op, &v)) return "(" + dollars_to_0x(op) + ").l";
  // $hex.W / $hex.L
  if (op.size() > 3 && op[op.size() - 2] == '.' && whole_hex(op.substr(0, op.size() - 2), &v)) {
    char sz = static_cast<char>(std::tolower(static_cast<unsigned char>(op.back())));
    if (sz == 'w' || sz == 'l') return "(" + dollars_to_0x(op.substr(0, op.size() - 2)) + ")." + sz;
  }
  // $hex(PC...) and ($hex,PC...)
  std::string u = upper(op);
  size_t pc = u.find("(PC");
  if (pc != std::string::npos && pc > 0 && whole_hex(op.substr(0, pc), &v)) {
    return "(" + from_entry(v, sc) + ")" + map_labels(lower(op.substr(pc)), sc);
  }
  if (u.size() > 1 && u[0] == '(' && u.find(",PC") != std::string::npos) {
    size_t comma = u.find(',');
    if (whole_hex(op.substr(1, comma - 1), &v)) return "(" + from_entry(v, sc) + lower(op.substr(comma));
  }
  return map_labels(dollars_to_0x(op), sc);
}

// The assembler line of one instruction comment.
gas_line convert(const std::string& text, const asm_scope& sc) {
  gas_line g;
  std::string base, suffix;
  if (!mnemonic_of(text, &base, &suffix)) {
    g.error = "not a 68000 instruction";
    return g;
  }
  size_t sp = text.find_first_of(" \t");
  std::string operands = sp == std::string::npos ? "" : trim(text.substr(sp));
  const bool is_branch = branch_mnemonics().count(base) != 0;
  const bool is_db = dbcc_mnemonics().count(base) != 0;
  if (is_branch && suffix != "S" && suffix != "W") {
    g.error = "branch size not stated: write " + base + ".S or " + base + ".W";
    return g;
  }
  if (base == "DC") {
    g.text = ".word " + dollars_to_0x(operands);
    return g;
  }
  std::vector<std::string> ops = split_operands(operands);
  std::string out = lower(base) + (suffix.empty() ? "" : "." + lower(suffix));
  for (size_t i = 0; i < ops.size(); ++i) {
    const bool target = (is_branch || is_db) && i + 1 == ops.size();
    std::string c = convert_operand(ops[i], target, sc, &g.error);
    if (!g.error.empty()) return g;
    out += (i == 0 ? " " : ",") + c;
  }
  if ((is_branch || is_db) && ops.empty()) {
    g.error = "branch without a target";
    return g;
  }
  g.text = out;
  return g;
}

// ---- Running the tools -----------------------------------------------------

struct tool_run {
  int status = -1;      // exit status, -1 when it did not run or died
  std::string output;   // standard output
  std::string errors;   // standard error
  std::string failure;  // why it could not be started
};

tool_run run_tool(const std::string& dir, const std::string& prog, const std::vector<std::string>& args) {
  tool_run r;
  const std::string out = dir + "/stdout.txt", err = dir + "/stderr.txt";
  std::vector<std::string> all;
  all.push_back(prog);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    r.failure = rc == ENOENT ? prog + " not found on PATH (install binutils-m68k-linux-gnu)"
                             : prog + " could not be started: " + std::strerror(rc);
    return r;
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) {
      r.failure = prog + ": waitpid failed";
      return r;
    }
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  read_file(out, &r.output);
  read_file(err, &r.errors);
  if (!WIFEXITED(st)) r.failure = prog + " ended abnormally";
  return r;
}

// Writes a whole file; false when it could not be written.
bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::vector<std::string> assembler_args(const std::string& o_path, const std::string& s_path) {
  return {"-m68000", "--register-prefix-optional", "--pcrel", "-o", o_path, s_path};
}

// A private temporary directory, removed with everything in it on destruction.
struct temp_dir {
  std::string path;
  temp_dir() {
    const char* t = std::getenv("TMPDIR");
    std::string templ = std::string(t && *t ? t : "/tmp") + "/game_listing.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path = buf.data();
  }
  ~temp_dir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
};

// nm output: name -> value.
std::map<std::string, u32> parse_nm(const std::string& out) {
  std::map<std::string, u32> syms;
  std::istringstream in(out);
  std::string value, type, name;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (!(ls >> value >> type >> name)) continue;
    syms[name] = static_cast<u32>(std::strtoul(value.c_str(), nullptr, 16));
  }
  return syms;
}

std::string hex32(u32 v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

// One message line of the assembler, or of the linker when it names an
// offset into .text, mapped to the instruction it belongs to.
struct tool_message {
  int asm_line = 0;  // 1-based line of the assembler input, or 0
  long offset = -1;  // offset into .text, or -1
  std::string text;
};

std::vector<tool_message> parse_messages(const std::string& errors, const std::string& asm_path) {
  std::vector<tool_message> msgs;
  std::istringstream in(errors);
  std::string line;
  while (std::getline(in, line)) {
    tool_message m;
    if (line.rfind(asm_path + ":", 0) == 0) {
      const char* p = line.c_str() + asm_path.size() + 1;
      char* end = nullptr;
      long n = std::strtol(p, &end, 10);
      if (end != p && *end == ':') {
        m.asm_line = static_cast<int>(n);
        m.text = trim(std::string(end + 1));
      }
    }
    size_t t = line.find("(.text+0x");
    if (t != std::string::npos) {
      m.offset = std::strtol(line.c_str() + t + 9, nullptr, 16);
      size_t colon = line.find("): ", t);
      m.text = colon == std::string::npos ? line : trim(line.substr(colon + 3));
    }
    if (m.text.empty()) {
      if (trim(line).empty() || line.find("Assembler messages") != std::string::npos ||
          line.find("in function") != std::string::npos)
        continue;
      m.text = trim(line);
    }
    msgs.push_back(m);
  }
  return msgs;
}

u8 fetch_byte(u32 address, void* user) {
  auto* f = static_cast<std::pair<const std::vector<u8>*, u32>*>(user);
  u32 off = address - f->second;
  return off < f->first->size() ? (*f->first)[off] : 0;
}

bool is_pc_relative_kind(u32 kind) {
  return kind == M68K_BRA || kind == M68K_BSR || kind == M68K_BCC || kind == M68K_DBCC;
}

// One function's assembler input: its lines, which item each line stands
// for, and where the function is linked.
struct func_asm {
  std::string prefix;               // of its symbols
  std::string src;                  // its assembler lines, from its section directive on
  std::map<int, size_t> line_item;  // line of `src` (1-based) -> item index
  std::vector<size_t> insn_items;   // instruction number -> item index
  u32 delta = 0;                    // 1 for an odd entry, assembled at entry - 1
  u32 base = 0;                     // entry - delta
  u32 link_base = 0;                // base rounded down to a multiple of 4, where its section starts
};

// The assembler text of one function in the section `section`. False when a
// comment line does not convert (added to errors).
bool write_asm(const src_func& sf, const std::string& prefix, const std::string& section, func_asm* a,
               std::vector<listing_error>* errors) {
  a->prefix = prefix;
  a->delta = sf.entry & 1u;
  a->base = sf.entry - a->delta;
  // The linker starts a section on a multiple of 4: pad up to the function.
  a->link_base = a->base & ~3u;
  std::set<std::string> labels;
  for (const src_item& it : sf.items) {
    if (it.is_label) labels.insert(it.text);
  }
  const asm_scope scope{labels, sf.entry, prefix};
  std::string& src = a->src;
  src = "\t" + section + "\n" + (a->base == a->link_base ? "\n" : "\t.skip 2\n") + prefix + "F_entry:\n";
  int asm_line = 3;
  bool ok = true;
  for (size_t i = 0; i < sf.items.size(); ++i) {
    const src_item& it = sf.items[i];
    if (it.is_label) {
      src += prefix + "L_" + it.text + ":\n";
      ++asm_line;
      continue;
    }
    if (it.is_data) {
      src += "\t.skip " + dollars_to_0x(trim(it.text.substr(5))) + "\n";
      ++asm_line;
      a->line_item[asm_line] = i;
      continue;
    }
    gas_line g = convert(it.text, scope);
    if (!g.error.empty()) {
      add_error(errors, sf.name, sf.file, it.line, it.text, g.error);
      ok = false;
      continue;
    }
    const std::string n = std::to_string(a->insn_items.size());
    src += prefix + "I_" + n + ":\n\t" + g.text + "\n" + prefix + "J_" + n + ":\n";
    a->line_item[asm_line + 2] = i;
    asm_line += 3;
    a->insn_items.push_back(i);
  }
  src += prefix + "I_end:\n";
  return ok;
}

// Fills `lf` from the linked function: the addresses of its symbols and the
// bytes of its section (`bin`, from its link base on), decoded with the
// project's decoder. False on an error (added to errors).
bool read_back(const src_func& sf, const func_asm& a, const std::map<std::string, u32>& syms, const std::string& bin,
               listing_func* lf, std::vector<listing_error>* errors) {
  lf->name = sf.name;
  lf->entry = sf.entry;
  lf->end = sf.entry;
  lf->file = sf.file;
  lf->line = sf.line;
  auto sym = [&](const std::string& name) {
    auto f = syms.find(a.prefix + name);
    return f == syms.end() ? 0u : f->second;
  };
  if (!syms.count(a.prefix + "I_end")) {
    add_error(errors, sf.name, sf.file, sf.line, "", "the linked function has no end symbol");
    return false;
  }
  const u32 end_asm = sym("I_end");
  if (sym("F_entry") != a.base) {
    add_error(errors, sf.name, sf.file, sf.line, "", "the linker placed the function at " + hex32(sym("F_entry")));
    return false;
  }
  std::string code = bin;
  if (code.size() < a.base - a.link_base) code.resize(a.base - a.link_base, 0);
  lf->bytes.assign(code.begin() + (a.base - a.link_base), code.end());
  lf->bytes.resize(end_asm - a.base, 0);
  lf->end = end_asm + a.delta;

  bool ok = true;
  std::pair<const std::vector<u8>*, u32> image(&lf->bytes, a.base);
  m68k_decoder dec{nullptr, 0, fetch_byte, &image};
  for (size_t n = 0; n < a.insn_items.size(); ++n) {
    const src_item& it = sf.items[a.insn_items[n]];
    listing_insn li;
    const u32 at = sym("I_" + std::to_string(n));
    const u32 next = sym("J_" + std::to_string(n));
    li.addr = at + a.delta;
    li.size = next - at;
    li.text = it.text;
    li.file = sf.file;
    li.line = it.line;
    li.goto_label = it.goto_label;
    li.pushed_return = it.pushed_return;
    li.continuation = it.continuation;
    m68k_insn d{};
    m68k_decode(&dec, at, &d);
    if (li.size == 0) {
      add_error(errors, sf.name, sf.file, it.line, it.text, "assembles to no code");
      ok = false;
    } else if (static_cast<u32>(d.length) != li.size && it.text.rfind("DC.W", 0) != 0) {
      add_error(errors, sf.name, sf.file, it.line, it.text,
                "assembles to " + std::to_string(li.size) + " bytes but decodes as one instruction of " +
                    std::to_string(d.length));
      ok = false;
    }
    li.is_call = d.kind == M68K_JSR || d.kind == M68K_BSR;
    li.is_branch = d.kind == M68K_BCC || d.kind == M68K_BRA || d.kind == M68K_DBCC || d.kind == M68K_JMP;
    li.computed = (d.kind == M68K_JSR || d.kind == M68K_JMP) && !d.has_target;
    li.relative = is_pc_relative_kind(d.kind) || ((d.kind == M68K_JSR || d.kind == M68K_JMP) && d.ea == 58);
    if (d.has_target && (li.is_call || li.is_branch)) {
      li.target = (static_cast<u32>(d.target) + (li.relative ? a.delta : 0)) & 0xFFFFFFu;
    }
    lf->insns.push_back(li);
  }
  for (const src_item& it : sf.items) {
    if (!it.is_label) continue;
    auto f = syms.find(a.prefix + "L_" + it.text);
    if (f != syms.end()) lf->labels.emplace_back(it.text, f->second + a.delta);
  }
  return ok;
}

// Assembles one function on its own. Returns false on any error (added to
// errors), each message mapped to the comment line it belongs to.
bool assemble(const src_func& sf, const std::string& dir, const listing_tools& tools, listing_func* lf,
              std::vector<listing_error>* errors) {
  lf->name = sf.name;
  lf->entry = sf.entry;
  lf->end = sf.entry;
  lf->file = sf.file;
  lf->line = sf.line;
  func_asm a;
  if (!write_asm(sf, "", ".text", &a, errors)) return false;

  const std::string s_path = dir + "/f.s", o_path = dir + "/f.o", elf_path = dir + "/f.elf", bin_path = dir + "/f.bin";
  if (!write_file(s_path, a.src)) {
    add_error(errors, sf.name, sf.file, sf.line, "", "cannot write the assembler input in " + dir);
    return false;
  }
  auto report = [&](const tool_run& r, const std::map<long, size_t>& offsets) {
    bool any = false;
    std::set<size_t> reported;
    for (const tool_message& m : parse_messages(r.errors, s_path)) {
      size_t item = SIZE_MAX;
      if (m.asm_line > 0) {
        auto f = a.line_item.find(m.asm_line);
        if (f != a.line_item.end()) item = f->second;
      } else if (m.offset >= 0 && !offsets.empty()) {
        auto f = offsets.upper_bound(m.offset);
        if (f != offsets.begin()) item = std::prev(f)->second;
      }
      if (item != SIZE_MAX && !reported.insert(item).second) continue;
      if (item != SIZE_MAX) {
        add_error(errors, sf.name, sf.file, sf.items[item].line, sf.items[item].text, m.text);
      } else {
        add_error(errors, sf.name, sf.file, sf.line, "", m.text);
      }
      any = true;
    }
    return any;
  };
  auto failed = [&](const tool_run& r, const std::string& what) {
    if (!r.failure.empty()) {
      add_error(errors, sf.name, sf.file, sf.line, "", r.failure);
      return true;
    }
    if (r.status != 0) {
      add_error(errors, sf.name, sf.file, sf.line, "", what + " failed: " + trim(r.errors));
      return true;
    }
    return false;
  };

  tool_run as = run_tool(dir, tools.as, assembler_args(o_path, s_path));
  if (!as.failure.empty()) return failed(as, tools.as), false;
  if (report(as, {}) || as.status != 0) {
    if (as.status != 0 && as.errors.empty()) failed(as, tools.as);
    return false;
  }
  std::vector<std::string> ld_args = {"-Ttext=" + hex32(a.link_base), "-e", hex32(a.link_base), "-o", elf_path};
  ld_args.push_back(o_path);
  tool_run ld = run_tool(dir, tools.ld, ld_args);
  if (!ld.failure.empty() || ld.status != 0 || !trim(ld.errors).empty()) {
    if (!ld.failure.empty()) return failed(ld, tools.ld), false;
    std::map<long, size_t> offsets;
    tool_run onm = run_tool(dir, tools.nm, {o_path});
    if (onm.status == 0) {
      std::map<std::string, u32> osyms = parse_nm(onm.output);
      for (size_t n = 0; n < a.insn_items.size(); ++n) {
        auto f = osyms.find("I_" + std::to_string(n));
        if (f != osyms.end()) offsets[f->second] = a.insn_items[n];
      }
    }
    if (!report(ld, offsets)) failed(ld, tools.ld);
    return false;
  }
  tool_run nm = run_tool(dir, tools.nm, {elf_path});
  if (failed(nm, tools.nm)) return false;
  tool_run oc = run_tool(dir, tools.objcopy, {"-O", "binary", "-j", ".text", elf_path, bin_path});
  if (failed(oc, tools.objcopy)) return false;
  std::string bin;
  read_file(bin_path, &bin);
  return read_back(sf, a, parse_nm(nm.output), bin, lf, errors);
}

// Assembles every function in one run of each tool: function k in its own
// section .text.fk with symbols prefixed fk_, each section linked at its
// function's link base by a linker script and dumped to a file of its own.
// Reading back is the same as for one function. False, with nothing added to
// `funcs` or `errors`, when any tool failed or said anything: the caller then
// assembles function by function, which maps each message to its line.
bool assemble_all(const std::vector<src_func>& read, const std::string& dir, const listing_tools& tools,
                  std::vector<listing_func>* funcs, std::vector<listing_error>* errors) {
  std::vector<func_asm> asms(read.size());
  std::string src, script = "SECTIONS {\n";
  std::vector<std::string> dump_args;
  std::vector<listing_error> convert_errors;
  for (size_t k = 0; k < read.size(); ++k) {
    const std::string sect = ".text.f" + std::to_string(k);
    if (!write_asm(read[k], "f" + std::to_string(k) + "_", ".section " + sect + ",\"ax\"", &asms[k], &convert_errors))
      return false;
    src += asms[k].src;
    script += "  " + sect + " " + hex32(asms[k].link_base) + " : { *(" + sect + ") }\n";
    dump_args.push_back("--dump-section");
    dump_args.push_back(sect + "=" + dir + "/f" + std::to_string(k) + ".bin");
  }
  script += "}\n";
  const std::string s_path = dir + "/all.s", o_path = dir + "/all.o", elf_path = dir + "/all.elf",
                    ld_path = dir + "/all.ld";
  if (read.empty() || !write_file(s_path, src) || !write_file(ld_path, script)) return false;
  auto quiet = [](const tool_run& r) { return r.failure.empty() && r.status == 0 && trim(r.errors).empty(); };
  if (!quiet(run_tool(dir, tools.as, assembler_args(o_path, s_path)))) return false;
  // Sections of functions that share code with a neighbour may overlap.
  const std::vector<std::string> ld_args = {"--no-check-sections",    "-T", ld_path,  "-e",
                                            hex32(asms[0].link_base), "-o", elf_path, o_path};
  if (!quiet(run_tool(dir, tools.ld, ld_args))) return false;
  const tool_run nm = run_tool(dir, tools.nm, {elf_path});
  if (!quiet(nm)) return false;
  dump_args.push_back(elf_path);
  dump_args.push_back(dir + "/discard.elf");
  if (!quiet(run_tool(dir, tools.objcopy, dump_args))) return false;
  const std::map<std::string, u32> syms = parse_nm(nm.output);
  for (size_t k = 0; k < read.size(); ++k) {
    std::string bin;
    read_file(dir + "/f" + std::to_string(k) + ".bin", &bin);
    listing_func lf;
    if (read_back(read[k], asms[k], syms, bin, &lf, errors)) funcs->push_back(std::move(lf));
  }
  return true;
}

bool build(const std::vector<std::pair<std::string, std::string>>& sources, std::vector<listing_func>* funcs,
           std::vector<listing_error>* errors, const listing_tools* tools) {
  const listing_tools defaults;
  const listing_tools& t = tools ? *tools : defaults;
  std::vector<src_func> read;
  const size_t errors_before = errors->size();
  for (const auto& [file, text] : sources) read_source(file, text, &read, errors);
  temp_dir dir;
  if (dir.path.empty()) {
    add_error(errors, "", "", 0, "", "cannot create a temporary directory");
    return false;
  }
  std::set<size_t> bad;
  for (size_t i = errors_before; i < errors->size(); ++i) {
    for (size_t k = 0; k < read.size(); ++k) {
      if (read[k].name == (*errors)[i].func && read[k].file == (*errors)[i].file) bad.insert(k);
    }
  }
  const bool together = bad.empty() && assemble_all(read, dir.path, t, funcs, errors);
  for (size_t k = 0; k < read.size() && !together; ++k) {
    listing_func lf;
    if (bad.count(k)) {
      // Still assemble to report the remaining lines' errors.
      assemble(read[k], dir.path, t, &lf, errors);
      continue;
    }
    if (assemble(read[k], dir.path, t, &lf, errors)) funcs->push_back(std::move(lf));
    if (!errors->empty() && errors->back().message.find("not found on PATH") != std::string::npos) break;
  }
  std::sort(funcs->begin(), funcs->end(),
            [](const listing_func& a, const listing_func& b) { return a.entry < b.entry; });
  return errors->size() == errors_before;
}

}  // namespace

u32 listing_extent(const listing_func& f, u32 limit) {
  u32 end = f.end;
  for (const listing_insn& i : f.insns) end = std::max(end, i.pushed_return);
  if (limit > f.entry && end > limit) end = std::max(limit, f.end);
  return end - f.entry;
}

std::string listing_hex(u32 addr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "$%06X", addr & 0xFFFFFFu);
  return buf;
}

bool listing_build_source(const std::string& file, const std::string& text, std::vector<listing_func>* funcs,
                          std::vector<listing_error>* errors, const listing_tools* tools) {
  return build({{file, text}}, funcs, errors, tools);
}

bool listing_build(const std::string& repo_root, std::vector<listing_func>* funcs, std::vector<listing_error>* errors,
                   const listing_tools* tools) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(repo_root + "/game", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("funcs_", 0) == 0 && e.path().extension() == ".cpp") files.push_back(name);
  }
  if (ec || files.empty()) {
    add_error(errors, "", repo_root + "/game", 0, "", "no game/funcs_*.cpp found under " + repo_root);
    return false;
  }
  std::sort(files.begin(), files.end());
  std::vector<std::pair<std::string, std::string>> sources;
  for (const std::string& name : files) {
    std::string text;
    const std::string rel = "game/" + name;
    if (!read_file(repo_root + "/" + rel, &text)) {
      add_error(errors, "", rel, 0, "", "cannot read " + rel);
      return false;
    }
    sources.emplace_back(rel, text);
  }
  return build(sources, funcs, errors, tools);
}

bool listing_read_table(const std::string& repo_root, std::vector<listing_row>* rows,
                        std::vector<listing_error>* errors) {
  const std::string rel = "game/func_table.cpp";
  std::string text;
  if (!read_file(repo_root + "/" + rel, &text)) {
    add_error(errors, "", rel, 0, "", "cannot read " + rel);
    return false;
  }
  const std::vector<std::string> lines = split_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string t = trim(lines[i]);
    if (t.rfind("{0x", 0) != 0) continue;
    listing_row r;
    char name[32] = {0};
    unsigned addr = 0;
    if (std::sscanf(t.c_str(), "{0x%x, %31[a-z0-9_]}", &addr, name) != 2) {
      add_error(errors, "", rel, static_cast<int>(i + 1), t, "unreadable function-table row");
      return false;
    }
    r.addr = addr;
    r.func = name;
    rows->push_back(r);
  }
  return !rows->empty();
}
