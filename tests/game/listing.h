// Listing of the translated game code: reads each translated function's
// instruction comments and goto labels in source order, writes them as GNU
// assembler input, assembles and links each function at its entry address
// and reads back every instruction's address, length and bytes, decoded with
// the project's own 68000 decoder. Shared by the listing tool and the tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/types.h"

// One 68000 instruction of a translated function, as assembled from its comment.
struct listing_insn {
  u32 addr = 0;      // 68000 address of the instruction
  u32 size = 0;      // its length in bytes
  std::string text;  // the comment's assembler text, as written in the source
  std::string file;  // source file (path relative to the repository root)
  int line = 0;      // 1-based source line
  // Decoded from the assembled bytes (with core/m68k_decode):
  bool is_call = false;       // JSR or BSR
  bool is_branch = false;     // Bcc, BRA, DBcc, JMP
  bool computed = false;      // target computed at run time (JSR (A0), JMP (A1), ...)
  u32 target = 0;             // call or branch target when not computed
  bool relative = false;      // the target is PC-relative (BRA, BSR, Bcc, DBcc, d(PC))
  std::string goto_label;     // the C++ label the line's code jumps to, if any
  u32 pushed_return = 0;      // a call or TRAP: the return address its code pushes (0: none stated)
  bool continuation = false;  // a call with continuation: the stub head's return address is read back after it
};

// One translated function, assembled at its entry address.
struct listing_func {
  std::string name;  // "func_04f806"
  u32 entry = 0;     // 68000 entry address (from the name)
  u32 end = 0;       // address after its last instruction
  std::string file;
  int line = 0;                                     // line of the function's opening
  std::vector<listing_insn> insns;                  // in source order
  std::vector<u8> bytes;                            // the assembled code, bytes[0] at `entry`
  std::vector<std::pair<std::string, u32>> labels;  // C++ goto labels and their 68000 addresses
};

// A comment line that could not be assembled (or a function that could not be read).
struct listing_error {
  std::string func, file;
  int line = 0;
  std::string text;     // the comment text
  std::string message;  // the assembler's message, or the reader's
};

// One row of the function table: entry address and the function it runs.
struct listing_row {
  u32 addr = 0;
  std::string func;
};

// The binutils programs used; each is looked up on PATH unless it holds a '/'.
struct listing_tools {
  std::string as = "m68k-linux-gnu-as";
  std::string ld = "m68k-linux-gnu-ld";
  std::string nm = "m68k-linux-gnu-nm";
  std::string objcopy = "m68k-linux-gnu-objcopy";
};

// Reads every game/funcs_*.cpp under `repo_root` and assembles each function at
// its entry address. Returns false when any function failed; the errors name the
// function, the source line and the comment text. `tools` null = the defaults.
bool listing_build(const std::string& repo_root, std::vector<listing_func>* funcs, std::vector<listing_error>* errors,
                   const listing_tools* tools = nullptr);

// The same for one source text; `file` names it in the results and errors.
bool listing_build_source(const std::string& file, const std::string& text, std::vector<listing_func>* funcs,
                          std::vector<listing_error>* errors, const listing_tools* tools = nullptr);

// Reads the rows of game/func_table.cpp in table order.
bool listing_read_table(const std::string& repo_root, std::vector<listing_row>* rows,
                        std::vector<listing_error>* errors);

// The bytes of 68000 code a function covers from its entry: its listing,
// and past its end up to the highest return address its code pushes (a
// routine whose listing is shorter than the addresses its translation
// keeps), but not past `limit` (the next function-table row; 0 = none).
u32 listing_extent(const listing_func& f, u32 limit);

// "$04F806": six upper-case hexadecimal digits after a dollar sign.
std::string listing_hex(u32 addr);
