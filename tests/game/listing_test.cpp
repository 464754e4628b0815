// The listing reader and assembler on small synthetic translated functions,
// and the address fit over them: one table of facts that fit, misfit, are
// known contradictions or cannot be checked; malformed table lines; comment
// lines that do not assemble.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/game/listing.h"
#include "tests/game/listing_fit.h"

namespace {

// $001000: MOVEQ, BNE.S to itself, BSR.W, JMP (xxx).L, NOP (runs into $001010).
// $001010: MOVEA.L, JSR (A0), RTS; also the row $001030.
// $001023 (odd, its even base 2 above a multiple of 4): TST.B, BEQ.S back to
// the entry, RTS.
const char* const SOURCE = R"(// test functions
void func_001000() {
  D[0] = 0; insn(4);                                     // MOVEQ #0,D0
loop:
  if (br(ne())) goto loop;                               // BNE.S loop
  JSR_STATIC(func_001010, 0x001008, 001004, 001010, 18); // BSR.W $001010
  return jmp(0x001020, 12);                              // JMP $001020
  insn(4);                                               // NOP
}

void func_001010() {
  A[0] = r32(0xFF0000); insn(20);                        // MOVEA.L $FF0000,A0
  JSR_COMPUTED(A[0], 0x001018, 001016, 16);              // JSR (A0)
  return rts();                                          // RTS
}

void func_001023() {
top:
  nz<B>(D[0]); insn(4);                                  // TST.B D0
  if (br(eq())) goto top;                                // BEQ.S $001023
  return rts();                                          // RTS
}
)";

const std::vector<listing_row> ROWS = {
    {0x001000, "func_001000"}, {0x001010, "func_001010"}, {0x001023, "func_001023"}, {0x001030, "func_001010"}};

class ListingFit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<listing_error> errors;
    ASSERT_TRUE(listing_build_source("game/funcs_test.cpp", SOURCE, &funcs_, &errors));
    ASSERT_TRUE(errors.empty());
  }
  static std::vector<listing_func> funcs_;
};
std::vector<listing_func> ListingFit::funcs_;

TEST_F(ListingFit, AssemblesAtTheEntryAddresses) {
  ASSERT_EQ(funcs_.size(), 3u);
  const listing_func& a = funcs_[0];
  EXPECT_EQ(a.end, 0x001010u);
  ASSERT_EQ(a.insns.size(), 5u);
  EXPECT_EQ(a.insns[2].addr, 0x001004u);
  EXPECT_TRUE(a.insns[2].is_call);
  EXPECT_EQ(a.insns[2].target, 0x001010u);
  EXPECT_EQ(a.insns[2].line, 6);
  EXPECT_EQ(a.insns[3].target, 0x001020u);
  EXPECT_EQ(a.insns[2].pushed_return, 0x001008u);  // the return address the call's code pushes
  EXPECT_EQ(a.insns[3].pushed_return, 0u);
  EXPECT_EQ(funcs_[1].insns[1].pushed_return, 0x001018u);
  ASSERT_EQ(a.labels.size(), 1u);
  EXPECT_EQ(a.labels[0].second, 0x001002u);
  const listing_func& odd = funcs_[2];
  EXPECT_EQ(odd.entry, 0x001023u);
  EXPECT_EQ(odd.end, 0x001029u);
  EXPECT_EQ(odd.insns[1].addr, 0x001025u);
  EXPECT_EQ(odd.insns[1].target, 0x001023u);
}

TEST_F(ListingFit, FactsFitMisfitOrStayUnchecked) {
  struct fit_case {
    const char* fact;
    int fit, misfit, known, unchecked;
    u32 at;  // the misfit's address
  };
  const fit_case cases[] = {
      {"entry $001000 func_001000", 1, 0, 0, 0, 0},
      {"entry $001030 func_001010", 1, 0, 0, 0, 0},
      {"entry $001004 func_001000", 0, 1, 0, 0, 0x001004},
      {"entry $001010 func_001000", 0, 1, 0, 0, 0x001010},
      {"call $001004 $001008 $001010", 1, 0, 0, 0, 0},
      {"call $001004 $001006 $001010", 0, 1, 0, 0, 0x001006},
      {"call $001004 $001008 $001020", 0, 1, 0, 0, 0x001004},
      {"call $001002 $001004 $001010", 0, 1, 0, 0, 0x001002},
      {"call $001006 $00100A $001010", 0, 1, 0, 0, 0x001006},
      {"call $001016 $001018 dynamic", 1, 0, 0, 0, 0},
      {"call $001036 $001038 dynamic", 1, 0, 0, 0, 0},
      {"call $001004 $001008 dynamic", 0, 1, 0, 0, 0x001004},
      {"call $001046 $001048 dynamic", 0, 1, 0, 0, 0x001046},  // past the end of the routine at $001030
      {"into $001000 $001010", 1, 0, 0, 0, 0},
      {"into $001010 $001020", 0, 1, 0, 0, 0x001020},
      {"into $001100 $001110", 0, 0, 0, 1, 0},
      {"jump $001000 $001020", 1, 0, 0, 0, 0},
      {"jump $001000 $001002 $001002", 1, 0, 0, 0, 0},
      {"jump $001023 $001023 $001025", 1, 0, 0, 0, 0},
      {"jump $001000 $001030", 0, 1, 0, 0, 0x001030},
      {"jump $001000 $001020 $001002", 0, 1, 0, 0, 0x001002},
      {"insn $001008 JMP", 1, 0, 0, 0, 0},
      {"insn $001002 BNE.S loop", 1, 0, 0, 0, 0},
      {"insn $001002 BNE.W", 0, 1, 0, 0, 0x001002},
      {"insn $001008 BRA", 0, 1, 0, 0, 0x001008},
      {"insn $001009", 0, 1, 0, 0, 0x001009},
      {"size $001010 10", 1, 0, 0, 0, 0},
      {"size $001010 8", 0, 1, 0, 0, 0x001018},
      {"end $001023 $001029", 1, 0, 0, 0, 0},
      {"end $001023 $001024", 0, 1, 0, 0, 0x001024},
      {"data $001040 $4", 0, 0, 0, 0, 0},
      {"data $00100C $6", 0, 2, 0, 0, 0x00100C},
  };
  for (const fit_case& c : cases) {
    SCOPED_TRACE(c.fact);
    std::vector<fit_fact> facts;
    std::vector<std::string> errors;
    ASSERT_TRUE(fit_parse_facts("t.txt", c.fact, &facts, &errors));
    const fit_report r = fit_check(funcs_, ROWS, facts, {});
    EXPECT_EQ(r.fit, c.fit);
    EXPECT_EQ(r.misfit, c.misfit);
    EXPECT_EQ(r.known, c.known);
    EXPECT_EQ(r.unchecked, c.unchecked);
    if (c.misfit > 0) {
      ASSERT_FALSE(r.misfits.empty());
      EXPECT_EQ(r.misfits[0].addr, c.at);
    }
  }
}

// Code may not run past the next row's entry, whatever the facts say.
TEST_F(ListingFit, CodeRunningPastTheNextEntryIsAMisfit) {
  std::vector<listing_row> rows = ROWS;
  rows.insert(rows.begin() + 3, {0x001026, "func_001010"});
  const fit_report r = fit_check(funcs_, rows, {}, {});
  EXPECT_EQ(r.misfit, 1);
  ASSERT_EQ(r.misfits.size(), 1u);
  EXPECT_EQ(r.misfits[0].func, "func_001023");
  EXPECT_EQ(r.misfits[0].addr, 0x001026u);
}

TEST_F(ListingFit, KnownContradictionCoversOnlyItsAddresses) {
  std::vector<fit_fact> facts;
  std::vector<fit_contradiction> list;
  std::vector<std::string> errors;
  ASSERT_TRUE(fit_parse_facts("t.txt", "call $001004 $001006 $001010\n", &facts, &errors));
  ASSERT_TRUE(
      fit_parse_contradictions("c.txt", "$001000 $001004 $001006 the site and return disagree\n", &list, &errors));
  fit_report r = fit_check(funcs_, ROWS, facts, list);
  EXPECT_EQ(r.misfit, 0);
  EXPECT_EQ(r.known, 1);
  // A second disagreement of the same routine elsewhere is a misfit again.
  ASSERT_TRUE(fit_parse_facts("t.txt", "size $001000 14\n", &facts, &errors));
  r = fit_check(funcs_, ROWS, facts, list);
  EXPECT_EQ(r.misfit, 1);
  ASSERT_EQ(r.misfits.size(), 1u);
  EXPECT_EQ(r.misfits[0].addr, 0x00100Eu);
  // A contradiction whose routine fits is reported as stale.
  r = fit_check(funcs_, ROWS, {}, list);
  EXPECT_EQ(r.stale.size(), 1u);
}

// A call whose code pushes a return address past the end of the listing
// (a routine whose listing is shorter than its code) stretches the extent
// up to that address, but not past the next row.
TEST(ListingExtent, ReachesTheReturnAddressesItsCodePushes) {
  const char* const source = R"(void func_004000() {
  JSR_STATIC(func_001010, 0x004010, 004000, 001010, 20); // JSR $001010
  return rts();                                          // RTS
}
void func_004020() {
  return rts();                                          // RTS
}
)";
  std::vector<listing_func> funcs;
  std::vector<listing_error> errors;
  ASSERT_TRUE(listing_build_source("game/funcs_t.cpp", source, &funcs, &errors));
  ASSERT_EQ(funcs.size(), 2u);
  EXPECT_EQ(funcs[0].end, 0x004008u);
  EXPECT_EQ(listing_extent(funcs[0], 0x004020), 0x10u);
  EXPECT_EQ(listing_extent(funcs[0], 0x00400C), 0x0Cu);
  EXPECT_EQ(listing_extent(funcs[1], 0), 2u);  // no pushes, no row above: the listing
}

TEST(ListingFitParse, MalformedLinesNameFileAndLine) {
  const char* const bad[] = {
      "call $1004 $001006 $001010",  "call $001004 $001006", "size $001000 x",  "bogus $001000",
      "entry $001000 f_1",           "jump $001000",         "data $001000 16", "into $00100a $001010",
      "entry $001000 func_001000 x",
  };
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    std::vector<fit_fact> facts;
    std::vector<std::string> errors;
    EXPECT_FALSE(fit_parse_facts("t.txt", std::string("# header\n") + line + "\n", &facts, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("t.txt:2: ", 0), 0u) << errors[0];
  }
  std::vector<fit_contradiction> list;
  std::vector<std::string> errors;
  EXPECT_FALSE(fit_parse_contradictions("c.txt", "$001000 $001004 $001006\n", &list, &errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("c.txt:1: ", 0), 0u);
}

// Each bad line stands as line 3 of func_002000; the error names the
// function, the file, the line and the comment text.
TEST(ListingErrors, BadCommentLinesAreReportedNotSkipped) {
  struct bad_case {
    const char* line;
    const char* text;     // the comment text the error carries
    const char* message;  // part of the message
  };
  const bad_case cases[] = {
      {"  D[1] = D[0]; insn(4);  // MOVE.L D0,D1 ... MOVE.L D0,D7", "MOVE.L D0,D1 ... MOVE.L D0,D7", "Error"},
      {"  if (br(ne())) goto x;  // BNE.S", "BNE.S", "branch without a target"},
      {"  if (br(ne())) goto x;  // BNE x", "BNE x", "branch size not stated"},
      {"  if (br(ne())) goto x;  // BNE.S $004000", "BNE.S $004000", "out of range"},
      {"  if (br(ne())) goto x;  // BNE.S y", "BNE.S y", "neither an address"},
      {"  ccr(CCR_N); insn(12);  // N set", "N set", "no 68000 instruction"},
      {"  insn(4);", "insn(4);", "no 68000 instruction"},
      {"  insn(4); insn(4);  // NOP", "NOP", "more than one"},
      {"  D[0] = 1;  // MOVEQ #1,D0", "MOVEQ #1,D0", "books nothing"},
      {"  // MOVEQ #1,D0", "MOVEQ #1,D0", "comment-only line"},
      {"  helper();  // MOVEQ #1,D0", "MOVEQ #1,D0", "stands for several"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string text = std::string("static void helper() {\n  insn(4);\n  insn(4);\n}\n") +
                             "void func_002000() {\nx:\n" + c.line + "\n  return rts();  // RTS\n}\n";
    std::vector<listing_func> funcs;
    std::vector<listing_error> errors;
    EXPECT_FALSE(listing_build_source("game/funcs_bad.cpp", text, &funcs, &errors));
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].func, "func_002000");
    EXPECT_EQ(errors[0].file, "game/funcs_bad.cpp");
    EXPECT_EQ(errors[0].line, 7);
    EXPECT_EQ(errors[0].text, c.text);
    EXPECT_NE(errors[0].message.find(c.message), std::string::npos) << errors[0].message;
  }
}

TEST(ListingErrors, MissingAssemblerIsNamed) {
  listing_tools tools;
  tools.as = "m68k-no-such-assembler";
  std::vector<listing_func> funcs;
  std::vector<listing_error> errors;
  EXPECT_FALSE(listing_build_source("game/funcs_t.cpp", "void func_003000() {\n  return rts();  // RTS\n}\n", &funcs,
                                    &errors, &tools));
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].message.find("m68k-no-such-assembler not found on PATH"), std::string::npos);
}

}  // namespace
