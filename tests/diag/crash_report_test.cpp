// Crash report body, stack walk, symbol file and last_error.log.
#include "diag/crash_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/m68k_regs.h"
#include "machine/bus.h"

namespace {

std::string temp_dir() {
  char tmpl[] = "/tmp/crash_report_test_XXXXXX";
  return mkdtemp(tmpl) != nullptr ? std::string(tmpl) + "/" : std::string();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string body(const char* reason, const m68k_reg_file* regs, u32 address, i32 is_write, u64 frame) {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&data, &size);
  crash_report_print(f, reason, regs, address, is_write, frame);
  std::fclose(f);
  std::string s(data, size);
  std::free(data);
  return s;
}

std::string format(u32 address) {
  char buf[128];
  const int n = crash_report_format_addr(buf, sizeof buf, address);
  EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
  return buf;
}

void put_long(u32 offset, u32 value) {
  work_ram[offset] = static_cast<u8>(value >> 24);
  work_ram[offset + 1] = static_cast<u8>(value >> 16);
  work_ram[offset + 2] = static_cast<u8>(value >> 8);
  work_ram[offset + 3] = static_cast<u8>(value);
}

// Empties the symbol table (an existing empty file replaces it).
void clear_symbols(const std::string& dir) {
  write_text(dir + "empty.csv", "");
  ASSERT_EQ(crash_report_load_symbols((dir + "empty.csv").c_str()), 0);
}

const std::string RULE(73, '=');

// Length of the log's "crash @" header at the start of the text, 0 when absent.
size_t log_header_length(const std::string& text) {
  const std::string head = "\n\n========== crash @ ";
  const std::string tail = " ==========\n";
  const std::string form = "dddd-dd-dd dd:dd:dd";
  if (text.compare(0, head.size(), head) != 0 || text.size() < head.size() + form.size() + tail.size()) return 0;
  for (size_t i = 0; i < form.size(); ++i) {
    const char c = text[head.size() + i];
    if (form[i] == 'd' ? (c < '0' || c > '9') : c != form[i]) return 0;
  }
  if (text.compare(head.size() + form.size(), tail.size(), tail) != 0) return 0;
  return head.size() + form.size() + tail.size();
}

class CrashReport : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    std::memset(work_ram, 0, WORK_RAM_SIZE);
    clear_symbols(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

// ---- Symbol file ---------------------------------------------------------------

TEST_F(CrashReport, SymbolFileParsing) {
  std::string text;
  text += "addr,name,kind\n";
  text += "# comment\n";
  text += "\n";
  text += "   \t\r\n";
  text += "0,reset_entry\n";
  text += "$10,dollar_is_not_hex\n";
  text += "200,main_loop , extra column\n";
  text += "  0x300,\tsub_300\t \r\n";
  text += "zz,not_a_number\n";
  text += "400,   \n";
  text += "500,\n";
  text += "no comma here\n";
  text += "address,header\n";
  text += "Addr,case_sensitive_header_is_data\n";  // not a header: "Addr" reads as $ADD
  text += "0X1000,upper_prefix\n";
  text += "800," + std::string(600, 'x') + "\n";  // a long line is cut into pieces
  write_text(dir + "syms.csv", text);

  const i32 n = crash_report_load_symbols((dir + "syms.csv").c_str());
  EXPECT_EQ(n, crash_report_symbol_count());
  EXPECT_STREQ(crash_report_symbol_at(0), "reset_entry");
  EXPECT_STREQ(crash_report_symbol_at(0x200), "main_loop");
  EXPECT_STREQ(crash_report_symbol_at(0x300), "\tsub_300");
  EXPECT_STREQ(crash_report_symbol_at(0x1000), "upper_prefix");
  EXPECT_STREQ(crash_report_symbol_at(0xADD), "case_sensitive_header_is_data");
  ASSERT_NE(crash_report_symbol_at(0x800), nullptr);
  EXPECT_EQ(std::strlen(crash_report_symbol_at(0x800)), 507u);  // 511 characters less "800,"
  // $10, zz, the empty names and the comma-less line are skipped.
  EXPECT_EQ(n, 6);
  EXPECT_STREQ(crash_report_symbol_at(0x10), "reset_entry");  // $10 lies within reach of 0

  // A missing file or no path keeps the table.
  EXPECT_EQ(crash_report_load_symbols((dir + "missing.csv").c_str()), 0);
  EXPECT_EQ(crash_report_load_symbols(nullptr), 0);
  EXPECT_EQ(crash_report_symbol_count(), 6);
}

// A line longer than the reader's 511 characters is one line: its tail was
// read as a line of its own and could add a symbol.
TEST_F(CrashReport, TheTailOfALongLineIsNoSymbol) {
  write_text(dir + "syms.csv", "200,start\n#" + std::string(510, 'c') + "900,hidden\n" + "300,after\n");
  EXPECT_EQ(crash_report_load_symbols((dir + "syms.csv").c_str()), 2);
  EXPECT_EQ(crash_report_symbol_at(0x900), nullptr);
  EXPECT_STREQ(crash_report_symbol_at(0x300), "after");
}

// A pipe or a link to /dev/zero at the symbol file is refused at once (a
// pipe used to hold the start-up, /dev/zero to fill memory for ever), with a
// line, and the earlier table stays.
TEST_F(CrashReport, PipesAndDevicesAreNoSymbolFiles) {
  write_text(dir + "syms.csv", "200,start\n");
  ASSERT_EQ(crash_report_load_symbols((dir + "syms.csv").c_str()), 1);
  const std::string fifo = dir + "fifo.csv", zero = dir + "zero.csv";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  for (const std::string& odd : {fifo, zero}) {
    SCOPED_TRACE(odd);
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(crash_report_load_symbols(odd.c_str()), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[crash_report] symbol file " + odd + " not read: Invalid argument\n");
    EXPECT_EQ(crash_report_symbol_count(), 1);
  }
}

TEST_F(CrashReport, LookupReachAndFormatting) {
  EXPECT_EQ(format(0x000204), "$000204");  // empty table
  EXPECT_EQ(crash_report_symbol_at(0x204), nullptr);

  write_text(dir + "syms.csv", "address,name\n# c\n0,start\n$10,skipped\n200,main_loop\n");
  ASSERT_EQ(crash_report_load_symbols((dir + "syms.csv").c_str()), 2);
  EXPECT_EQ(format(0x000204), "$000204 main_loop+4");

  write_text(dir + "syms.csv", "3000,late\n1000,base\n2000,mid\n");  // sorted on load
  ASSERT_EQ(crash_report_load_symbols((dir + "syms.csv").c_str()), 3);
  struct row {
    u32 address;
    const char* lookup;  // crash_trail's lookup
    const char* formatted;
  } rows[] = {
      // clang-format off
      {0x0FFF, nullptr, "$000FFF"},
      {0x1000, "base", "$001000 base"},
      {0x1100, "base", "$001100 base+256"},
      {0x1101, nullptr, "$001101 base+257"},
      {0x1200, nullptr, "$001200 base+512"},
      {0x1201, nullptr, "$001201"},
      {0x2000, "mid", "$002000 mid"},
      {0x3004, "late", "$003004 late+4"},
      {0xFFFFFFFF, nullptr, "$FFFFFFFF"},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.address);
    const char* got = crash_report_symbol_at(r.address);
    if (r.lookup == nullptr) EXPECT_EQ(got, nullptr);
    else EXPECT_STREQ(got, r.lookup);
    EXPECT_EQ(format(r.address), r.formatted);
  }
  char small[8];
  EXPECT_EQ(crash_report_format_addr(small, sizeof small, 0x1000), 7);
  EXPECT_STREQ(small, "$001000");

  crash_symbol a{5, nullptr}, b{0x80000000u, nullptr};
  EXPECT_EQ(crash_report_symbol_cmp(&a, &b), -1);
  EXPECT_EQ(crash_report_symbol_cmp(&b, &a), 1);
  EXPECT_EQ(crash_report_symbol_cmp(&a, &a), 0);
}

TEST_F(CrashReport, LongNamesKeepTheirDistance) {
  const std::string long_name = std::string(399, 'n') + "Z";  // 400 characters
  const std::string longest = std::string(505, 'm') + "Y";    // the most a line holds
  std::string accented;                                       // 2-byte UTF-8 characters
  for (int i = 0; i < 150; ++i) accented += "\xC3\xA9";
  write_text(dir + "syms.csv", "1000," + long_name + "\n2000," + longest + "\n3000," + accented + "\n");
  ASSERT_EQ(crash_report_load_symbols((dir + "syms.csv").c_str()), 3);

  struct row {
    u32 address;
    size_t size;
    std::string expected;
  };
  const row rows[] = {
      // Buffers that hold the whole text get it whole.
      {0x1010, 600, "$001010 " + long_name + "+16"},
      {0x2200, 600, "$002200 " + longest + "+512"},
      // A shorter buffer cuts the name, never the distance.
      {0x1010, 128, "$001010 " + std::string(113, 'n') + "...+16"},
      {0x1000, 64, "$001000 " + std::string(52, 'n') + "..."},
      {0x3002, 65, "$003002 " + accented.substr(0, 50) + "...+2"},  // 51 bytes would split a character
      // Too small for a cut name: the text is simply cut, as before.
      {0x1010, 12, "$001010 nnn"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.expected);
    std::string buf(r.size, '\xFF');
    const int n = crash_report_format_addr(buf.data(), buf.size(), r.address);
    EXPECT_EQ(std::string(buf.c_str()), r.expected);
    EXPECT_EQ(n, static_cast<int>(r.expected.size()));
  }

  // The report's stack walk and its lines show the whole name and distance.
  m68k_reg_file regs{};
  regs.a[7] = 0x00FF8000;
  put_long(0x8000, 0x00001010);
  EXPECT_NE(body("r", &regs, 0, 0, 1).find("    [SP+$000] $001010 " + long_name + "+16\n"), std::string::npos);
}

// ---- Report body -----------------------------------------------------------------

TEST_F(CrashReport, FullBodyWithRegistersStackWalkAndTrail) {
  write_text(dir + "syms.csv", "200,boot\n5000,game_loop\n10200,far_sub\n");
  ASSERT_EQ(crash_report_load_symbols((dir + "syms.csv").c_str()), 3);
  m68k_reg_file regs{};
  for (int i = 0; i < 8; ++i) {
    regs.d[i] = 0x11111111u * static_cast<u32>(i);
    regs.a[i] = 0xA0000000u + static_cast<u32>(i);
  }
  regs.a[7] = 0x00FFFFF0;  // sixteen bytes below the end of work RAM
  regs.sr = 0x2704;
  // The longs at the odd word offsets in between are all odd.
  put_long(0xFFF0, 0x00005010);  // offset 0: shown
  put_long(0xFFF4, 0x00010201);  // odd
  put_long(0xFFF8, 0xFF010200);  // low 24 bits in range: shown
  put_long(0xFFFC, 0x00410000);  // above $3FFFFF

  const std::string expected_start =
      "\n" + RULE + "\n" + "  CRASH REPORT  frame=77  reason: watchdog: 10000000 bus accesses without yield\n" + RULE +
      "\n" +
      "  Last access: WRITE $C00004\n"
      "\n  Registers:\n"
      "    D0=$00000000 D1=$11111111 D2=$22222222 D3=$33333333\n"
      "    D4=$44444444 D5=$55555555 D6=$66666666 D7=$77777777\n"
      "    A0=$A0000000 A1=$A0000001 A2=$A0000002 A3=$A0000003\n"
      "    A4=$A0000004 A5=$A0000005 A6=$A0000006 A7=$00FFFFF0 (SP)\n"
      "    SR=$2704\n"
      "\n  Stack walk (A7=$FFFFF0, scanning for return addresses):\n"
      "    [SP+$000] $005010 game_loop+16\n"
      "    [SP+$008] $010200 far_sub\n";
  const std::string empty_trail =
      "\n  Recent execution trail: (empty \xE2\x80\x94 rdb_on_block hooks not firing;\n"
      "                            regen with --reverse-debug to populate)\n";
  const std::string end = "\n  Symbol table: 3 entries loaded\n" + RULE + "\n";
  EXPECT_EQ(body("watchdog: 10000000 bus accesses without yield", &regs, 0xC00004, 1, 77),
            expected_start + empty_trail + end);

  // The trail lists the newest 64 transitions, oldest first.
  for (u32 i = 1; i <= 70; ++i) crash_report_trail_push(0x5000 + i * 2);
  u32 total = 0;
  u32 three[3];
  ASSERT_EQ(crash_report_trail(three, 3, &total), 3u);
  EXPECT_EQ(total, 70u);
  EXPECT_EQ(three[0], 0x5000u + 68 * 2);
  EXPECT_EQ(three[2], 0x5000u + 70 * 2);
  u32 all[100];
  ASSERT_EQ(crash_report_trail(all, 100, nullptr), 64u);
  EXPECT_EQ(all[0], 0x5000u + 7 * 2);
  const std::string with_trail = body("watchdog: 10000000 bus accesses without yield", &regs, 0xC00004, 1, 77);
  std::string trail = "\n  Recent execution trail (last 64 of 70 block transitions):\n";
  trail += "    [ 0] $00500E game_loop+14\n";
  EXPECT_NE(with_trail.find(expected_start + trail), std::string::npos) << with_trail;
  EXPECT_NE(with_trail.find("    [63] $00508C game_loop+140\n" + end), std::string::npos) << with_trail;
}

TEST_F(CrashReport, WithoutRegistersOrReason) {
  const std::string text = body(nullptr, nullptr, 0x123, 0, 5);
  EXPECT_NE(text.find("  CRASH REPORT  frame=5  reason: (unspecified)\n"), std::string::npos);
  EXPECT_NE(text.find("  Last access: READ $000123\n"), std::string::npos);
  EXPECT_EQ(text.find("Registers"), std::string::npos);
  EXPECT_EQ(text.find("Stack walk"), std::string::npos);
  EXPECT_NE(
      text.find("\n  Symbol table: 0 entries loaded  (call crash_report_load_symbols at startup)\n" + RULE + "\n"),
      std::string::npos)
      << text;
}

TEST_F(CrashReport, StackWalkFilters) {
  m68k_reg_file regs{};
  struct row {
    u32 value;
    bool shown;
  } rows[] = {{0x00000000, false}, {0xFFFFFFFF, false}, {0x00000200, true},  {0x003FFFFE, true},
              {0x000001FE, false}, {0x00400000, false}, {0x00012345, false}, {0x7F012344, true}};
  for (const row& r : rows) {
    std::memset(work_ram, 0, WORK_RAM_SIZE);
    regs.a[7] = 0xFF8000;
    put_long(0x8000, r.value);
    const std::string text = body("x", &regs, 0, 0, 0);
    EXPECT_EQ(text.find("    [SP+$000] ") != std::string::npos, r.shown) << std::hex << r.value << "\n" << text;
    EXPECT_EQ(text.find("(no plausible return addresses found in top 256 bytes)") == std::string::npos, r.shown);
  }

  // More than twelve candidates: twelve lines, in offset order.
  std::memset(work_ram, 0, WORK_RAM_SIZE);
  regs.a[7] = 0xFF8002;  // two bytes past a multiple of four
  for (u32 i = 0; i < 20; ++i) put_long(0x8002 + i * 4, 0x00011000 + i * 0x10);
  const std::string text = body("x", &regs, 0, 0, 0);
  int lines = 0;
  for (size_t at = text.find("    [SP+$"); at != std::string::npos; at = text.find("    [SP+$", at + 1)) ++lines;
  EXPECT_EQ(lines, 12);
  EXPECT_NE(text.find("    [SP+$000] $011000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    [SP+$02C] $0110B0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("[SP+$030]"), std::string::npos);

  // Only offsets whose long ends inside work RAM are read.
  std::memset(work_ram, 0, WORK_RAM_SIZE);
  regs.a[7] = 0xFFFFF0;
  put_long(0xFFFC, 0x00000400);  // offset 12 ends at the last byte
  const std::string edge = body("x", &regs, 0, 0, 0);
  EXPECT_NE(edge.find("    [SP+$00C] $000400\n"), std::string::npos) << edge;
  // A long that would wrap past the end of work RAM is not read.
  std::memset(work_ram, 0, WORK_RAM_SIZE);
  work_ram[0] = 0x04;
  regs.a[7] = 0xFFFFFE;
  const std::string past = body("x", &regs, 0, 0, 0);
  EXPECT_NE(past.find("(A7=$FFFFFE, scanning for return addresses):\n"
                      "    (no plausible return addresses found in top 256 bytes)\n"),
            std::string::npos)
      << past;
}

// ---- last_error.log ------------------------------------------------------------------

TEST_F(CrashReport, WriteGoesToStderrAndAppendsToTheLog) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  m68k_reg_file regs{};
  regs.a[7] = 0xFFFF00;
  ::testing::internal::CaptureStderr();
  crash_report_write("first", &regs, 0, 0, 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  crash_report_write("second", nullptr, 0x10, 1, 2);
  ::testing::internal::GetCapturedStderr();
  const std::string log = read_text(dir + "last_error.log");
  ASSERT_EQ(chdir(cwd), 0);

  EXPECT_EQ(err, body("first", &regs, 0, 0, 1));
  const size_t first_header = log_header_length(log);
  ASSERT_NE(first_header, 0u) << log;
  const std::string rest = log.substr(first_header);
  const std::string first = body("first", &regs, 0, 0, 1);
  ASSERT_EQ(rest.compare(0, first.size(), first), 0) << log;
  const std::string tail = rest.substr(first.size());
  const size_t second_header = log_header_length(tail);
  ASSERT_NE(second_header, 0u) << tail;
  EXPECT_EQ(tail.substr(second_header), body("second", nullptr, 0x10, 1, 2));
}

// A pipe at last_error.log does not hold the ending process: the report
// stays on standard error.
TEST_F(CrashReport, APipeAtTheLogLeavesTheReportOnStderr) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(mkfifo((dir + "last_error.log").c_str(), 0600), 0);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  crash_report_write("r", nullptr, 0, 0, 0);
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(err, body("r", nullptr, 0, 0, 0));
}

TEST_F(CrashReport, UnwritableLogLeavesTheReportOnStderr) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::filesystem::create_directories(dir + "last_error.log");  // a directory: cannot be opened
  ASSERT_EQ(chdir(dir.c_str()), 0);
  ::testing::internal::CaptureStderr();
  crash_report_write("r", nullptr, 0, 0, 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(err, body("r", nullptr, 0, 0, 0));
}

}  // namespace
