// Input scripts: the directive parser, the loader, and scripts stepped frame
// by frame over a fake 68000 memory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diag/input_script.h"

namespace {

// ---- fake 68000 memory (64 KiB mirrored, big-endian words) ----

u8 fake_ram[0x10000];

// The address is masked to 16 bits, so every 24-bit 68000 address mirrors into the 64 KiB array:
// FF0032 reads fake_ram[0x0032], which is why the tests poke fake_ram[0x0010] to satisfy a wait on
// FF0010.
u8 fake_read8(u32 a) { return fake_ram[a & 0xFFFF]; }
// Big-endian: the byte at a is the high half and the byte at a+1 the low half, each masked on its
// own so FFFF pairs with 0000; bytes 12 and 34 at 0x20 and 0x21 read as 0x1234.
u16 fake_read16(u32 a) { return static_cast<u16>(fake_ram[a & 0xFFFF] << 8 | fake_ram[(a + 1) & 0xFFFF]); }
void fake_write8(u32 a, u8 v) { fake_ram[a & 0xFFFF] = v; }
// Goes through fake_write8 for both bytes so each one gets the 16-bit mirror mask, high byte
// first.
void fake_write16(u32 a, u16 v) {
  fake_write8(a, static_cast<u8>(v >> 8));
  fake_write8(a + 1, static_cast<u8>(v));
}
// The high word lands at a and the low word at a+2, so DEADBEEF written at FF0004 leaves DE AD BE
// EF in bytes 4 to 7, the layout WritesAndAssertionsThatHold compares.
void fake_write32(u32 a, u32 v) {
  fake_write16(a, static_cast<u16>(v >> 16));
  fake_write16(a + 2, static_cast<u16>(v));
}

// Runs the script for one frame with the full set of fake accessors; the frame number times WAIT
// and PRESS releases and is printed in each logged request, write and EXIT.
void step(u64 frame) { input_script_step(frame, fake_read8, fake_read16, fake_write8, fake_write16, fake_write32); }

// Each test gets its own temporary directory and zeroed fake RAM, and the runner is reset by
// loading a null path both before and after, so no held buttons, exit request or pending file
// request leaks from one test into the next.
class InputScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array
    // rather than a pointer to a string literal; on success dir_ keeps the unique name it built.
    char tmpl[] = "/tmp/input_script_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::memset(fake_ram, 0, sizeof fake_ram);
    input_script_load(nullptr);  // resets the runner
  }
  void TearDown() override {
    input_script_load(nullptr);
    // rm -rf also removes the FIFO and the /dev/zero symlink that one test creates, deleting the
    // link entry itself and not reading through it; the quotes keep the path as one shell word.
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string write_file(const std::string& text) {
    // The counter gives every write a fresh name (script0.txt, script1.txt, ...), so a test can
    // load several scripts in turn without overwriting one it still refers to.
    std::string path = dir_ + "/script" + std::to_string(files_++) + ".txt";
    std::FILE* f = std::fopen(path.c_str(), "w");
    // EXPECT rather than ASSERT because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_NE(f, nullptr);
    // On POSIX the "w" mode does no newline translation, so CR, NUL and very long lines reach the
    // file byte for byte; the carriage-return and long-line tests depend on this.
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
  }

  // Loads the text as a script, expecting success; returns what was printed.
  std::string load_ok(const std::string& text) {
    std::string path = write_file(text);
    testing::internal::CaptureStderr();
    int r = input_script_load(path.c_str());
    // The captured stderr is attached to the failure message, so a load that should have worked
    // shows the loader's own error.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, 1) << err;
    EXPECT_EQ(input_script_active(), 1);
    return err;
  }

  std::string dir_;
  int files_ = 0;
};

// ---- parsing ----

struct parse_case {
  // Expected outcome of one parse: ok is parse_line's return value, and the remaining fields are
  // checked only when ok is 1. Going by the table, subject holds the address, WAIT count or EXIT
  // code, operand holds the RAM value or PRESS count, mask holds the button bit and path holds the
  // file name.
  const char* text;
  int ok;
  u32 op, subject, operand;
  u8 mask;
  const char* path;
};

TEST_F(InputScript, ParsesDirectiveTable) {
  // Reading the rows: a leading 0 is octal ("010" gives 8) and 0x is hex; RAM addresses and values
  // are hex even without a prefix; a word that is not a number reads as 0, as does "$". The button
  // bits are UP 01, DOWN 02, LEFT 04, RIGHT 08, B 10, C 20, A 40 and START 80, and RELEASE with no
  // button uses FF. A RAM value over 32 bits saturates (1DEADBEEF gives FFFFFFFF), but an
  // oversized count, exit code or address is an error.
  const parse_case cases[] = {
      {"HOLD A", 1, INPUT_SCRIPT_HOLD, 0, 0, 0x40, ""},
      {"  hold start   # comment", 1, INPUT_SCRIPT_HOLD, 0, 0, 0x80, ""},
      {"Release", 1, INPUT_SCRIPT_RELEASE, 0, 0, 0xFF, ""},
      {"RELEASE down", 1, INPUT_SCRIPT_RELEASE, 0, 0, 0x02, ""},
      {"PRESS Right 3", 1, INPUT_SCRIPT_PRESS, 0, 3, 0x08, ""},
      {"PRESS C 0", 1, INPUT_SCRIPT_PRESS, 0, 0, 0x20, ""},
      {"WAIT 010", 1, INPUT_SCRIPT_WAIT, 8, 0, 0, ""},
      {"WAIT 0x10", 1, INPUT_SCRIPT_WAIT, 16, 0, 0, ""},
      {"wait 25 extra words ignored", 1, INPUT_SCRIPT_WAIT, 25, 0, 0, ""},
      {"WAIT soon", 1, INPUT_SCRIPT_WAIT, 0, 0, 0, ""},
      {"ASSERT_RAM8 FF0032 01", 1, INPUT_SCRIPT_ASSERT_RAM8, 0xFF0032, 1, 0, ""},
      {"WAIT_RAM8 0xff0010 10", 1, INPUT_SCRIPT_WAIT_RAM8, 0xFF0010, 0x10, 0, ""},
      {"ASSERT_RAM16 FF0100 BEEF", 1, INPUT_SCRIPT_ASSERT_RAM16, 0xFF0100, 0xBEEF, 0, ""},
      {"WAIT_RAM16 FF0100 0x1234", 1, INPUT_SCRIPT_WAIT_RAM16, 0xFF0100, 0x1234, 0, ""},
      {"WRITE_RAM8 FF0000 7F", 1, INPUT_SCRIPT_WRITE_RAM8, 0xFF0000, 0x7F, 0, ""},
      {"WRITE_RAM16 FF0002 ABCD", 1, INPUT_SCRIPT_WRITE_RAM16, 0xFF0002, 0xABCD, 0, ""},
      {"WRITE_RAM32 FF0004 DEADBEEF", 1, INPUT_SCRIPT_WRITE_RAM32, 0xFF0004, 0xDEADBEEF, 0, ""},
      {"WRITE_RAM8 $FF0032 1", 1, INPUT_SCRIPT_WRITE_RAM8, 0, 1, 0, ""},  // '$' reads as 0
      {"SCREENSHOT", 1, INPUT_SCRIPT_SCREENSHOT, 0, 0, 0, "screenshot.png"},
      {"screenshot shots/a.png", 1, INPUT_SCRIPT_SCREENSHOT, 0, 0, 0, "shots/a.png"},
      {"SAVE_STATE s.bin", 1, INPUT_SCRIPT_SAVE_STATE, 0, 0, 0, "s.bin"},
      {"LOAD_STATE /tmp/l.bin", 1, INPUT_SCRIPT_LOAD_STATE, 0, 0, 0, "/tmp/l.bin"},
      {"DUMP_RAM ram.bin", 1, INPUT_SCRIPT_DUMP_RAM, 0, 0, 0, "ram.bin"},
      {"DUMP_VRAM vram.bin", 1, INPUT_SCRIPT_DUMP_VRAM, 0, 0, 0, "vram.bin"},
      {"EXIT", 1, INPUT_SCRIPT_EXIT, 0, 0, 0, ""},
      {"EXIT 0x10", 1, INPUT_SCRIPT_EXIT, 16, 0, 0, ""},
      {"EXIT 255", 1, INPUT_SCRIPT_EXIT, 255, 0, 0, ""},
      {"EXIT -0", 1, INPUT_SCRIPT_EXIT, 0, 0, 0, ""},
      // The largest numbers that fit; a value beyond 32 bits saturates (only
      // its low bits are used).
      {"WAIT 4294967295", 1, INPUT_SCRIPT_WAIT, 0xFFFFFFFF, 0, 0, ""},
      {"PRESS A 0xFFFFFFFF", 1, INPUT_SCRIPT_PRESS, 0, 0xFFFFFFFF, 0x40, ""},
      {"WRITE_RAM8 FFFFFF 1", 1, INPUT_SCRIPT_WRITE_RAM8, 0xFFFFFF, 1, 0, ""},
      {"WRITE_RAM32 FF0004 1DEADBEEF", 1, INPUT_SCRIPT_WRITE_RAM32, 0xFF0004, 0xFFFFFFFF, 0, ""},
      {"WAIT --1", 1, INPUT_SCRIPT_WAIT, 0, 0, 0, ""},  // a second sign is no number
      // errors: numbers out of range, never saturated into a success or a
      // wait for ever
      {"EXIT 256", 0, 0, 0, 0, 0, ""},
      {"EXIT -1", 0, 0, 0, 0, 0, ""},
      {"EXIT 99999999999", 0, 0, 0, 0, 0, ""},
      {"EXIT 0x100", 0, 0, 0, 0, 0, ""},
      {"WAIT -1", 0, 0, 0, 0, 0, ""},
      {"WAIT 4294967296", 0, 0, 0, 0, 0, ""},
      {"WAIT 99999999999999999999999", 0, 0, 0, 0, 0, ""},
      {"PRESS A -2", 0, 0, 0, 0, 0, ""},
      {"PRESS A 0x100000000", 0, 0, 0, 0, 0, ""},
      {"WRITE_RAM8 1000000 1", 0, 0, 0, 0, 0, ""},
      {"ASSERT_RAM16 0xFFFFFFFF 0", 0, 0, 0, 0, 0, ""},
      {"WAIT_RAM8 -1 0", 0, 0, 0, 0, 0, ""},
      {"WRITE_RAM32 1FF0004000000000 0", 0, 0, 0, 0, 0, ""},
      // errors of shape
      {"HOLD", 0, 0, 0, 0, 0, ""},
      {"HOLD X", 0, 0, 0, 0, 0, ""},
      {"RELEASE MODE", 0, 0, 0, 0, 0, ""},
      {"PRESS A", 0, 0, 0, 0, 0, ""},
      {"PRESS Z 3", 0, 0, 0, 0, 0, ""},
      {"WAIT", 0, 0, 0, 0, 0, ""},
      {"ASSERT_RAM8 FF0032", 0, 0, 0, 0, 0, ""},
      {"WRITE_RAM32", 0, 0, 0, 0, 0, ""},
      {"SAVE_STATE", 0, 0, 0, 0, 0, ""},
      {"DUMP_VRAM # no path", 0, 0, 0, 0, 0, ""},
      {"JUMP 3", 0, 0, 0, 0, 0, ""},
      {"PLAYER", 0, 0, 0, 0, 0, ""},
      {"PLAYER 0", 0, 0, 0, 0, 0, ""},
      {"PLAYER 7", 0, 0, 0, 0, 0, ""},
      {"PLAYER 12", 0, 0, 0, 0, 0, ""},
      {"PLAYER 1 2", 0, 0, 0, 0, 0, ""},
      {"PLAYER x", 0, 0, 0, 0, 0, ""},
  };
  // Each case starts from an empty runner, so count reflects only this line. The fixed line number
  // 5 must come back both in the error text and in the stored directive's line field.
  for (const parse_case& c : cases) {
    SCOPED_TRACE(c.text);
    input_script_load(nullptr);
    testing::internal::CaptureStderr();
    int r = input_script_parse_line(c.text, 5);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, c.ok);
    if (!c.ok) {
      // A rejected line must leave nothing stored, not even a partly filled directive.
      EXPECT_EQ(input_script.count, 0);
      EXPECT_NE(err.find("input_script: parse error at line 5: "), std::string::npos) << err;
      continue;
    }
    EXPECT_EQ(err, "");
    ASSERT_EQ(input_script.count, 1);
    const input_script_directive& d = input_script_directives[0];
    EXPECT_EQ(d.op, c.op);
    EXPECT_EQ(d.subject, c.subject);
    EXPECT_EQ(d.operand, c.operand);
    EXPECT_EQ(d.mask, c.mask);
    EXPECT_STREQ(d.path, c.path);
    EXPECT_EQ(d.line, 5u);
  }
}

// The echoed text drops the leading blanks, the comment and the newline but keeps the inner run of
// spaces ("HOLD   X").
TEST_F(InputScript, ParseErrorPrintsTrimmedTextWithoutComment) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(input_script_parse_line("   HOLD   X   # bad button\n", 7), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "input_script: parse error at line 7: HOLD   X\n");
}

// Blank, whitespace-only (CR and LF included) and comment lines all succeed and store nothing;
// "#HOLD A" shows that a directive written after '#' is ignored.
TEST_F(InputScript, BlankAndCommentLinesStoreNothing) {
  for (const char* text : {"", "   \t\r\n", "# only a comment", "   # indented comment", "#HOLD A"})
    EXPECT_EQ(input_script_parse_line(text, 1), 1) << text;
  EXPECT_EQ(input_script.count, 0);
}

// A 100-character keyword fails. A 400-character path, which the file loader could never pass
// because of its 255-character line limit, must fail without overrunning the path field. A
// 259-character path is stored whole, so the field holds at least 259 characters plus the
// terminator.
TEST_F(InputScript, OverlongWordsAreRejectedSafely) {
  std::string keyword(100, 'K');
  EXPECT_EQ(input_script_parse_line(keyword.c_str(), 1), 0);
  // Only a direct call can hand a path longer than a piece: it must not overrun.
  std::string path_line = "SAVE_STATE " + std::string(400, 'p');
  testing::internal::CaptureStderr();
  EXPECT_EQ(input_script_parse_line(path_line.c_str(), 2), 0);
  // Captured only to keep the error message out of the test output.
  testing::internal::GetCapturedStderr();
  std::string fits = "SAVE_STATE " + std::string(259, 'p');
  EXPECT_EQ(input_script_parse_line(fits.c_str(), 3), 1);
  EXPECT_EQ(std::strlen(input_script_directives[0].path), 259u);
}

// Button names ignore case and must match the whole word ("STARTX" fails); a null name returns 0
// rather than being read.
TEST_F(InputScript, ButtonNames) {
  u8 m = 0;
  EXPECT_EQ(input_script_parse_button("up", &m), 1);
  EXPECT_EQ(m, 0x01);
  EXPECT_EQ(input_script_parse_button("Left", &m), 1);
  EXPECT_EQ(m, 0x04);
  EXPECT_EQ(input_script_parse_button("b", &m), 1);
  EXPECT_EQ(m, 0x10);
  EXPECT_EQ(input_script_parse_button("X", &m), 0);
  EXPECT_EQ(input_script_parse_button("STARTX", &m), 0);
  EXPECT_EQ(input_script_parse_button(nullptr, &m), 0);
}

// ---- loading ----

TEST_F(InputScript, CommentOnlyScriptLoadsNothingAndDrivesNoPlayer) {
  // A script with no directives still loads (returns 1) and reports 0 directives, but it claims
  // none of the six player slots.
  std::string path = write_file("# nothing here\n\n   \n# more\n");
  testing::internal::CaptureStderr();
  ASSERT_EQ(input_script_load(path.c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "input_script: loaded 0 directives from " + path + "\n");
  for (int p = 0; p < 6; ++p) EXPECT_EQ(input_script_drives_player(p), 0);
}

// A null path returns 0 without printing anything, and a missing file returns 0 with a "cannot
// open" message; either way the runner stays inactive.
TEST_F(InputScript, MissingFileAndNoPath) {
  EXPECT_EQ(input_script_load(nullptr), 0);
  std::string path = dir_ + "/absent.txt";
  testing::internal::CaptureStderr();
  EXPECT_EQ(input_script_load(path.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "input_script: cannot open '" + path + "'\n");
  EXPECT_EQ(input_script_active(), 0);
}

TEST_F(InputScript, UnreadableFileIsRefused) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(input_script_load(dir_.c_str()), 0);  // a directory opens but cannot be read
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(input_script_active(), 0);
  // Only the prefix is checked, since the exact wording after "cannot" depends on which read step
  // fails.
  EXPECT_NE(err.find("input_script: cannot "), std::string::npos) << err;
}

TEST_F(InputScript, ParseErrorFailsLoadWithLineNumber) {
  std::string path = write_file("PLAYER 2\nHOLD A\n\n# fine so far\nPLAYER 7\nHOLD B\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(input_script_load(path.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "input_script: parse error at line 5: PLAYER 7\n");
  EXPECT_EQ(input_script_active(), 0);
  EXPECT_EQ(input_script_drives_player(1), 0);
  EXPECT_EQ(input_script_held_buttons(1), 0);
}

// Exactly 4096 directives load, and the comments and blank lines after them do not count toward
// the limit. Adding one more directive fails the whole load with the "too many" message, and the
// second file gets a new name.
TEST_F(InputScript, AtMost4096Directives) {
  std::string text;
  for (int i = 0; i < 4096; ++i) text += "WAIT 1\n";
  text += "# comments and blanks still fine\n\n";
  load_ok(text);
  EXPECT_EQ(input_script.count, 4096);

  text += "HOLD A\n";
  std::string path = write_file(text);
  testing::internal::CaptureStderr();
  EXPECT_EQ(input_script_load(path.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "input_script: too many directives (>4096)\n");
  EXPECT_EQ(input_script_active(), 0);
}

// A line longer than the reader's 255 characters is one line, and a parse
// error of its own number: its tail used to run as a line of its own, so a
// long comment could hide an EXIT, a SAVE_STATE over a slot or a write that
// enables battery RAM.
TEST_F(InputScript, ALongLineIsOneLineAndAParseError) {
  // "# " plus 253 x characters fills 255 characters, so the directive glued after them begins past
  // the limit. Each row must fail at the long line's own number, and a step afterwards must
  // neither request an exit nor queue a save state.
  const std::string x253(253, 'x');
  struct row {
    std::string script;
    u32 line;
  };
  const row rows[] = {
      {"# " + x253 + "EXIT 7\n", 1},
      {"WAIT 1\n# " + x253 + "SAVE_STATE native_save_1.bin\n", 2},
      {"WAIT 1\nHOLD A\n# " + x253 + "WRITE_RAM8 A130F1 01\nEXIT 0\n", 3},
      {"WAIT 1" + std::string(250, ' ') + "HOLD B\n", 1},  // 256 characters
      {std::string(5000, ' ') + "\nHOLD A\n", 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.script.substr(0, 40));
    const std::string path = write_file(r.script);
    testing::internal::CaptureStderr();
    EXPECT_EQ(input_script_load(path.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "input_script: parse error at line " + std::to_string(r.line) + ": line longer than 255 characters\n");
    EXPECT_EQ(input_script_active(), 0);
    step(1);
    EXPECT_EQ(input_script_exit_requested(), 0);
    // A null buffer with size 0 asks whether a save-state request is pending; 0 means none was
    // queued.
    EXPECT_EQ(input_script_take_save_state(nullptr, 0), 0);
  }
  // 255 characters, with or without a CR before the line feed, are one line
  // that fits; the lines are numbered as lines.
  const std::string fits = "WAIT 1" + std::string(249, ' ');
  ASSERT_EQ(fits.size(), 255u);
  load_ok(fits + "\n" + fits + "\r\nHOLD B\n");
  ASSERT_EQ(input_script.count, 3);
  EXPECT_EQ(input_script_directives[2].op, INPUT_SCRIPT_HOLD);
  EXPECT_EQ(input_script_directives[2].line, 3u);
}

// A carriage return ends a line only right before its line feed; anywhere
// else it is a parse error of that line. It used to be blank space, so
// "EXIT 42<CR># a comment" showed on a terminal as the comment and ran EXIT 42.
TEST_F(InputScript, ACarriageReturnEndsALineOnlyBeforeALineFeed) {
  struct row {
    std::string script;
    u32 line;
  };
  // In the NUL row the explicit length 21 keeps the bytes after the NUL in the string: "EXIT 42"
  // (7), NUL (1), CR (1), "# a comment" (11) and LF (1).
  const row rows[] = {
      // clang-format off
      {"# a comment\rEXIT 42\n", 1},
      {std::string("EXIT 42\0\r# a comment\n", 21), 1},  // after a NUL, which hides nothing itself
      {"EXIT 42\r# a comment\n", 1},
      {"WAIT 1\nWAIT 2\rEXIT 42\n", 2},
      {"WAIT 1\r\r\nEXIT 42\n", 1},  // only the last one stands before the line feed
      {"WAIT 1\nEXIT 42\r", 2},        // the last line, without a line feed
      {"\rEXIT 42\n", 1},
      // clang-format on
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.script.c_str());
    const std::string path = write_file(r.script);
    testing::internal::CaptureStderr();
    EXPECT_EQ(input_script_load(path.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "input_script: parse error at line " + std::to_string(r.line) + ": carriage return inside the line\n");
    EXPECT_EQ(input_script_active(), 0);
    step(1);
    EXPECT_EQ(input_script_exit_requested(), 0);
  }
  // CR LF line ends, comments included, read as line feeds do.
  load_ok("# made on Windows\r\nWAIT 1\r\n\r\nEXIT 3\r\n");
  ASSERT_EQ(input_script.count, 2);
  EXPECT_EQ(input_script_directives[1].op, INPUT_SCRIPT_EXIT);
  EXPECT_EQ(input_script_directives[1].subject, 3u);
  EXPECT_EQ(input_script_directives[1].line, 4u);
}

// A pipe or a link to /dev/zero at the script's name is refused at once (a
// pipe used to hold the start-up, /dev/zero to fill it for ever); so is a
// file past the size bound.
TEST_F(InputScript, PipesDevicesAndHugeFilesAreRefused) {
  // Three files that are not ordinary small text: a FIFO, a symlink to /dev/zero, and a regular
  // file extended by truncate to one byte past INPUT_SCRIPT_FILE_LIMIT. The expected message gives
  // that limit as 4194304 bytes.
  const std::string fifo = dir_ + "/fifo.txt", zero = dir_ + "/zero.txt", huge = dir_ + "/huge.txt";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  std::FILE* f = std::fopen(huge.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("EXIT 3\n", f);
  std::fclose(f);
  ASSERT_EQ(truncate(huge.c_str(), off_t(INPUT_SCRIPT_FILE_LIMIT) + 1), 0);
  const std::string expect[] = {
      "input_script: cannot open '" + fifo + "'\ninput_script: '" + fifo + "': Invalid argument\n",
      "input_script: cannot open '" + zero + "'\ninput_script: '" + zero + "': Invalid argument\n",
      "input_script: '" + huge + "' is larger than 4194304 bytes; not loaded\n",
  };
  // want walks the expected messages in the same order as the loop's list: fifo, zero, huge.
  const std::string* want = expect;
  for (const std::string& odd : {fifo, zero, huge}) {
    SCOPED_TRACE(odd);
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(input_script_load(odd.c_str()), 0);
    // A blocking open of a FIFO waits for a writer, and /dev/zero never ends; the five-second
    // bound fails the test if the loader does either.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), *want++);
    EXPECT_EQ(input_script_active(), 0);
  }
}

// Loading a second script must clear the held buttons, driven flags, exit request and position
// left by the first. PLAYER 4 is index 3.
TEST_F(InputScript, LoadResetsPreviousScript) {
  load_ok("PLAYER 4\nHOLD UP\nEXIT 5\n");
  step(1);
  EXPECT_EQ(input_script_held_buttons(3), 0x01);
  EXPECT_EQ(input_script_exit_requested(), 1);
  load_ok("WAIT 1\n");
  EXPECT_EQ(input_script_held_buttons(3), 0);
  EXPECT_EQ(input_script_drives_player(3), 0);
  EXPECT_EQ(input_script_exit_requested(), 0);
  EXPECT_EQ(input_script.index, 0);
}

// ---- stepping ----

TEST_F(InputScript, PlayersAndDrivenFlags) {
  // A HOLD before any PLAYER acts on index 0. PLAYER 3 is index 2, and PLAYER 5 and 6 are indexes
  // 4 and 5, driven because they are named. Index 6 and -1 are out of range and report 0.
  load_ok("HOLD A\nPLAYER 3\nHOLD RIGHT\nPLAYER 5\nPLAYER 6\nRELEASE\n");
  EXPECT_EQ(input_script_drives_player(0), 1);  // HOLD before any PLAYER acts on player 1
  EXPECT_EQ(input_script_drives_player(1), 0);
  EXPECT_EQ(input_script_drives_player(2), 1);
  EXPECT_EQ(input_script_drives_player(3), 0);
  EXPECT_EQ(input_script_drives_player(4), 1);  // named by PLAYER alone
  EXPECT_EQ(input_script_drives_player(5), 1);
  EXPECT_EQ(input_script_drives_player(6), 0);
  EXPECT_EQ(input_script_drives_player(-1), 0);
  step(1);
  EXPECT_EQ(input_script_held_buttons(0), 0x40);
  EXPECT_EQ(input_script_held_buttons(2), 0x08);
  EXPECT_EQ(input_script_held_buttons(5), 0);
  EXPECT_EQ(input_script_held_buttons(6), 0);
  // Clearing active makes both queries report 0 without touching the stored state.
  input_script.active = 0;
  EXPECT_EQ(input_script_held_buttons(0), 0);
  EXPECT_EQ(input_script_drives_player(0), 0);
}

// Traced: WAIT 9 at frame 1 blocks until frame 10, where PRESS START 2 sets 0x80 for frames 10 and
// 11, released at 12. WAIT 5 from frame 10 ends at 15, where HOLD A, WAIT 0 and HOLD B all run in
// the same step, giving 0x40 | 0x10 = 0x50.
TEST_F(InputScript, WaitAndTimedPress) {
  // WAIT 9 at step 1 runs the PRESS at step 10: START is held for frames 11 and 12.
  load_ok("WAIT 9\nPRESS START 2\nWAIT 5\nHOLD A\nWAIT 0\nHOLD B\n");
  u8 held[20] = {};
  for (u64 f = 1; f < 20; ++f) {
    step(f);
    held[f] = input_script_held_buttons(0);
  }
  for (int f = 1; f <= 9; ++f) EXPECT_EQ(held[f], 0) << f;
  EXPECT_EQ(held[10], 0x80);
  EXPECT_EQ(held[11], 0x80);
  EXPECT_EQ(held[12], 0);  // the timed release expires while the WAIT blocks
  EXPECT_EQ(held[14], 0);
  EXPECT_EQ(held[15], 0x50);  // WAIT 0 goes on at once
  EXPECT_EQ(held[19], 0x50);  // after the last directive the held buttons stay
}

// PRESS START 2 at frame 10 schedules a release at 12, but HOLD START at frame 11 cancels it, so
// START stays held. After PRESS UP 1 and PRESS UP 0, UP is no longer held, leaving exactly 0x80
// after 30 frames.
TEST_F(InputScript, HoldCancelsTimedRelease) {
  load_ok("WAIT 9\nPRESS START 2\nWAIT 1\nHOLD START\nPRESS UP 1\nPRESS UP 0\n");
  for (u64 f = 1; f <= 30; ++f) step(f);
  EXPECT_EQ(input_script_held_buttons(0), 0x80);
}

// Traced: A, UP and C (0x61) are cleared by RELEASE, which also drops C's pending release at frame
// 6. HOLD B and HOLD DOWN, then RELEASE B, leave 0x02. After WAIT 1, frame 2 adds C to give 0x22,
// and frame 6 must not remove it.
TEST_F(InputScript, ReleaseAllAndReleaseOne) {
  load_ok("HOLD A\nHOLD UP\nPRESS C 5\nRELEASE\nHOLD B\nHOLD DOWN\nRELEASE B\nWAIT 1\nHOLD C\n");
  step(1);
  EXPECT_EQ(input_script_held_buttons(0), 0x02);
  step(2);
  EXPECT_EQ(input_script_held_buttons(0), 0x22);
  step(6);  // the cancelled timed release of C does not come back
  EXPECT_EQ(input_script_held_buttons(0), 0x22);
}

// A byte wait compares the low byte of its value only (305 waits for 05).
TEST_F(InputScript, WaitRamBlocksUntilValue) {
  load_ok("WAIT_RAM8 FF0010 305\nHOLD A\nWAIT_RAM16 FF0020 1234\nHOLD B\nWAIT_RAM8 FF0030 00\nHOLD C\n");
  step(1);
  step(2);
  EXPECT_EQ(input_script_held_buttons(0), 0);
  EXPECT_EQ(input_script.index, 0);
  // FF0010 mirrors to fake_ram[0x10], and 5 is the low byte of 0x305.
  fake_ram[0x0010] = 5;
  step(3);
  EXPECT_EQ(input_script_held_buttons(0), 0x40);
  EXPECT_EQ(input_script.index, 2);
  fake_ram[0x0020] = 0x12;  // only the high byte: not yet equal
  step(4);
  EXPECT_EQ(input_script_held_buttons(0), 0x40);
  fake_ram[0x0021] = 0x34;
  step(5);  // the word matches, and the byte that already holds 0 goes on in the same step
  EXPECT_EQ(input_script_held_buttons(0), 0x70);
  // Index 6 is past all six directives, so the script has finished.
  EXPECT_EQ(input_script.index, 6);
}

TEST_F(InputScript, WritesAndAssertionsThatHold) {
  // WRITE_RAM8 1AB stores only the byte AB. ASSERT_RAM8 7AB compares low bytes, AB against AB, and
  // ASSERT_RAM16 1BEEF compares BEEF against bytes 6 and 7, so every assertion passes and HOLD
  // START runs. Only the writes are logged.
  load_ok(
      "WRITE_RAM8 FF0001 1AB\nWRITE_RAM16 FF0002 ABCD\nWRITE_RAM32 FF0004 DEADBEEF\n"
      "ASSERT_RAM8 FF0001 AB\nASSERT_RAM8 FF0001 7AB\nASSERT_RAM16 FF0006 1BEEF\nHOLD START\n");
  testing::internal::CaptureStderr();
  step(42);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[input_script] WRITE_RAM8 at frame 42 ($FF0001=$AB)\n"
            "[input_script] WRITE_RAM16 at frame 42 ($FF0002=$ABCD)\n"
            "[input_script] WRITE_RAM32 at frame 42 ($FF0004=$DEADBEEF)\n");
  // Byte 0 is never written and stays 00; bytes 1 to 7 come from the three writes.
  const u8 expect[] = {0x00, 0xAB, 0xAB, 0xCD, 0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(std::memcmp(fake_ram, expect, sizeof expect), 0);
  EXPECT_EQ(input_script_held_buttons(0), 0x80);
}

TEST_F(InputScript, MissingAccessors) {
  // With null accessors, the RAM waits do not block, so HOLD A is reached. The writes are still
  // logged but reach no memory, which is why fake_ram[0x10] stays 0.
  load_ok("WAIT_RAM8 FF0010 00\nWAIT_RAM16 FF0010 0\nWRITE_RAM8 FF0010 77\nWRITE_RAM32 FF0010 1\nHOLD A\n");
  testing::internal::CaptureStderr();
  input_script_step(1, nullptr, nullptr, nullptr, nullptr, nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WRITE_RAM8 at frame 1 ($FF0010=$77)"), std::string::npos) << err;
  EXPECT_NE(err.find("WRITE_RAM32 at frame 1 ($FF0010=$00000001)"), std::string::npos) << err;
  EXPECT_EQ(input_script_held_buttons(0), 0x40);
  EXPECT_EQ(fake_ram[0x10], 0);
}

TEST_F(InputScript, FileRequestsAreHandedOutOnce) {
  load_ok(
      "SAVE_STATE save.bin\nLOAD_STATE load.bin\nDUMP_RAM ram.bin\nDUMP_VRAM vram.bin\n"
      "SCREENSHOT first.png\nSCREENSHOT\nWAIT 1\nSCREENSHOT later.png\n");
  char buf[INPUT_SCRIPT_PATH_SIZE];
  // Before any step, nothing is pending.
  EXPECT_EQ(input_script_take_screenshot(buf, sizeof buf), 0);
  testing::internal::CaptureStderr();
  // All six request directives run in one step and each one logs. The bare SCREENSHOT uses
  // screenshot.png and replaces first.png, since each kind has one pending slot. Each take hands
  // its path out once and then returns 0.
  step(3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[input_script] SAVE_STATE requested at frame 3 (path=save.bin)\n"
            "[input_script] LOAD_STATE requested at frame 3 (path=load.bin)\n"
            "[input_script] DUMP_RAM requested at frame 3 (path=ram.bin)\n"
            "[input_script] DUMP_VRAM requested at frame 3 (path=vram.bin)\n"
            "[input_script] SCREENSHOT requested at frame 3 (path=first.png)\n"
            "[input_script] SCREENSHOT requested at frame 3 (path=screenshot.png)\n");
  ASSERT_EQ(input_script_take_save_state(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "save.bin");
  ASSERT_EQ(input_script_take_load_state(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "load.bin");
  ASSERT_EQ(input_script_take_dump_ram(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "ram.bin");
  ASSERT_EQ(input_script_take_dump_vram(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "vram.bin");
  ASSERT_EQ(input_script_take_screenshot(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "screenshot.png");  // the second request replaced the first
  EXPECT_EQ(input_script_take_save_state(buf, sizeof buf), 0);
  EXPECT_EQ(input_script_take_load_state(buf, sizeof buf), 0);
  EXPECT_EQ(input_script_take_dump_ram(buf, sizeof buf), 0);
  EXPECT_EQ(input_script_take_dump_vram(buf, sizeof buf), 0);
  EXPECT_EQ(input_script_take_screenshot(buf, sizeof buf), 0);

  // A small buffer gets a cut, terminated path; no buffer just clears.
  testing::internal::CaptureStderr();
  // Frame 4 is the WAIT 1 from frame 3 running out, so SCREENSHOT later.png is queued.
  step(4);
  testing::internal::GetCapturedStderr();
  char small[6];
  std::memset(small, 'x', sizeof small);
  ASSERT_EQ(input_script_take_screenshot(small, sizeof small), 1);
  // Six bytes hold "later" (5) plus the terminator, so the path is cut to fit.
  EXPECT_STREQ(small, "later");
  // The pending slot is filled by hand. A take with no buffer still reports 1 and clears it, so
  // the next take returns 0.
  input_script.pending[INPUT_SCRIPT_REQ_DUMP_RAM][0] = 'r';
  input_script.pending[INPUT_SCRIPT_REQ_DUMP_RAM][1] = '\0';
  EXPECT_EQ(input_script_take_dump_ram(nullptr, 0), 1);
  EXPECT_EQ(input_script_take_dump_ram(buf, sizeof buf), 0);
}

TEST_F(InputScript, ExitStopsTheStepWithItsCode) {
  // WAIT 2 at frame 1 lets EXIT run at frame 3, and 0x10 is reported as 16. An EXIT with no number
  // gives code 0, and 255 is the largest code accepted.
  load_ok("WAIT 2\nEXIT 0x10\nHOLD A\n");
  step(1);
  EXPECT_EQ(input_script_exit_requested(), 0);
  testing::internal::CaptureStderr();
  step(3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[input_script] EXIT 16 at frame 3\n");
  EXPECT_EQ(input_script_exit_requested(), 1);
  EXPECT_EQ(input_script_exit_code(), 16);
  EXPECT_EQ(input_script_held_buttons(0), 0);  // nothing after EXIT ran in that step

  load_ok("EXIT\n");
  testing::internal::CaptureStderr();
  step(1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(input_script_exit_requested(), 1);
  EXPECT_EQ(input_script_exit_code(), 0);

  load_ok("EXIT 255\n");
  testing::internal::CaptureStderr();
  step(1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[input_script] EXIT 255 at frame 1\n");
  EXPECT_EQ(input_script_exit_code(), 255);
}

TEST_F(InputScript, NumbersOutOfRangeFailTheLoadWithTheirLineAndReason) {
  // A process status holds 0-255 (EXIT 256 used to end with 0, success); a
  // negative or overflowing count used to wait for ever; the 68000 has 24
  // address bits.
  const struct {
    const char* line;
    const char* reason;
  } rows[] = {
      {"EXIT 256", "exit code must be 0-255"},
      {"WAIT -1", "a count cannot be negative"},
      {"PRESS START 99999999999", "count too large (at most 4294967295)"},
      {"WRITE_RAM8 1FF0000 01", "address must fit 24 bits (0 to FFFFFF)"},
  };
  for (const auto& r : rows) {
    const std::string path = write_file(std::string("WAIT 1\nHOLD A\n") + r.line + "\nEXIT 0\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(input_script_load(path.c_str()), 0) << r.line;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("input_script: parse error at line 3: ") + r.line +
                                                          "\ninput_script: line 3: " + r.reason + "\n");
    EXPECT_EQ(input_script_active(), 0);
  }
}

TEST_F(InputScript, InactiveScriptDoesNothing) {
  std::string path = write_file("WRITE_RAM8 FF0000 11\nBAD LINE\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(input_script_load(path.c_str()), 0);
  testing::internal::GetCapturedStderr();
  step(1);
  EXPECT_EQ(fake_ram[0], 0);
}

// ---- failed assertions end the process ----

void run_failing_script(const std::string& dir, const std::string& path, u64 frame) {
  // This runs in the EXPECT_EXIT child process, so the chdir and the exit leave the test process
  // alone. Codes 99 and 98 mark setup failures, and 0 means the step returned; none of them match
  // the expected 3.
  if (chdir(dir.c_str()) != 0) std::exit(99);  // last_error.log lands in the temporary directory
  if (input_script_load(path.c_str()) != 1) std::exit(98);
  step(frame);
  std::exit(0);
}

TEST_F(InputScript, FailedAssertRam8ExitsWithCode3) {
  fake_ram[0x0032] = 0x00;
  std::string path = write_file("# check the VBlank flag\nASSERT_RAM8 FF0032 01\n");
  EXPECT_EXIT(run_failing_script(dir_, path, 7), testing::ExitedWithCode(3),
              "input_script line 2: ASSERT_RAM8 \\$FF0032 expected \\$01 got \\$00");
}

TEST_F(InputScript, FailedAssertRam16ExitsWithCode3) {
  fake_ram[0x0100] = 0x12;
  fake_ram[0x0101] = 0x35;
  std::string path = write_file("WRITE_RAM8 FF0000 01\nASSERT_RAM8 FF0000 01\nASSERT_RAM16 FF0100 1234\n");
  EXPECT_EXIT(run_failing_script(dir_, path, 9), testing::ExitedWithCode(3),
              "input_script line 3: ASSERT_RAM16 \\$FF0100 expected \\$1234 got \\$1235");
}

}  // namespace
