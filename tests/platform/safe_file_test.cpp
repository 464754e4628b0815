// Targets and safe writes: the confined resolution refuses every way out of
// its folder (links of every kind, "..", absolute names) with the walk and
// with openat2 alike; atomic writes use fresh temporaries that a planted
// link cannot redirect and that never outlive a failure; reads and streams
// never wait on a pipe; a player's own link is written through to its file.
#include "platform/safe_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "tests/support/device_node.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A folder "base" with a sub-folder and the ways out a stranger could plant,
// beside a folder "outside" that must stay as it is.
struct planted {
  fs::path root, base, outside;
  planted() {
    root = test_temp::make_dir("safe_file_test");
    base = root / "base";
    outside = root / "outside";
    fs::create_directories(base / "sub" / "deeper");
    fs::create_directories(outside);
    write_text(outside / "f", "outside file");
    write_text(base / "plain", "plain file");
    fs::create_directory_symlink("../outside", base / "ld");         // a folder link out
    fs::create_symlink("../outside/f", base / "x.png");              // a file link out
    fs::create_directory_symlink("deeper", base / "sub" / "inner");  // a link that stays inside
    fs::create_symlink("../outside/f", base / "tcp_save.bin.tmp");   // the old fixed temp names
    fs::create_symlink("../outside/f", base / "sram.srm.tmp");
    EXPECT_EQ(mkfifo((base / "pipe").c_str(), 0600), 0);
  }
};

TEST(SafeFileBeneath, RefusesEveryWayOutWithOrWithoutOpenat2) {
  const planted p;
  struct row {
    const char* relative;
    safe_file_result expected;
  };
  const row rows[] = {
      {"new.bin", SAFE_FILE_OK},
      {"plain", SAFE_FILE_OK},
      {"sub/deeper/new.bin", SAFE_FILE_OK},
      {"./sub//new.bin", SAFE_FILE_OK},
      {"ld/f", SAFE_FILE_LINK},
      {"ld/new.bin", SAFE_FILE_LINK},
      {"x.png", SAFE_FILE_LINK},
      {"sub/inner/new.bin", SAFE_FILE_LINK},  // no link at all, even one that stays inside
      {"tcp_save.bin.tmp", SAFE_FILE_LINK},
      {"../outside/f", SAFE_FILE_OUTSIDE},
      {"sub/../plain", SAFE_FILE_OUTSIDE},
      {"/etc/passwd", SAFE_FILE_OUTSIDE},
      {"missing/new.bin", SAFE_FILE_NO_FOLDER},
      {"plain/new.bin", SAFE_FILE_NO_FOLDER},
      {"pipe", SAFE_FILE_NOT_REGULAR},
      {"sub", SAFE_FILE_NOT_REGULAR},
      {"sub/", SAFE_FILE_NOT_A_NAME},
      {".", SAFE_FILE_NOT_A_NAME},
  };
  for (const int with_openat2 : {1, 0}) {
    safe_file_use_openat2(with_openat2);
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.relative) + (with_openat2 ? " (openat2)" : " (walk)"));
      safe_file_target t;
      EXPECT_EQ(safe_file_beneath(&t, p.base.c_str(), r.relative, "shown"), r.expected);
      EXPECT_EQ(t.dir_fd >= 0, r.expected == SAFE_FILE_OK);
      if (r.expected == SAFE_FILE_OK) {
        EXPECT_STREQ(t.shown, "shown");
        EXPECT_EQ(t.confined, 1u);
      }
      safe_file_close(&t);
    }
  }
  safe_file_use_openat2(1);
  EXPECT_EQ(read_text(p.outside / "f"), "outside file");
}

TEST(SafeFileWrite, FreshTemporariesThatPlantedLinksCannotRedirect) {
  const planted p;
  for (const char* name : {"tcp_save.bin", "sram.srm"}) {
    safe_file_target t;
    ASSERT_EQ(safe_file_at_path(&t, (p.base / name).c_str(), 0), 0);
    EXPECT_EQ(safe_file_write_whole(&t, "state", 5), 0) << name;
    safe_file_close(&t);
    EXPECT_EQ(read_text(p.base / name), "state");
  }
  EXPECT_EQ(read_text(p.outside / "f"), "outside file");
  EXPECT_TRUE(fs::is_symlink(p.base / "tcp_save.bin.tmp"));

  // A name as long as a folder allows still has room for its temporary.
  const std::string longest(255, 'n');
  safe_file_target t;
  ASSERT_EQ(safe_file_beneath(&t, p.base.c_str(), longest.c_str(), longest.c_str()), SAFE_FILE_OK);
  EXPECT_EQ(safe_file_write_whole(&t, "x", 1), 0);
  // Two writes in progress at once get different temporaries.
  safe_file_write a, b;
  ASSERT_NE(safe_file_begin(&a, &t, "wb"), nullptr);
  ASSERT_NE(safe_file_begin(&b, &t, "wb"), nullptr);
  EXPECT_STRNE(a.temp, b.temp);
  EXPECT_EQ(std::strlen(a.temp), 255u);
  safe_file_abort(&a);
  safe_file_abort(&b);
  safe_file_close(&t);
  EXPECT_EQ(read_text(p.base / longest), "x");

  const std::set<std::string> expected = {"ld",   "x.png", "sub",          "tcp_save.bin.tmp", "sram.srm.tmp",
                                          "pipe", "plain", "tcp_save.bin", "sram.srm",         longest};
  EXPECT_EQ(names_in(p.base), expected) << "no temporary left behind";
}

TEST(SafeFileWrite, AFailedWriteKeepsTheEarlierFileAndRemovesItsTemporary) {
  const planted p;
  const fs::path target = p.base / "evidence.toml";
  const std::string earlier(3000, 'e');
  write_text(target, earlier);
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  const std::set<std::string> before = names_in(p.base);
  safe_file_target t;
  ASSERT_EQ(safe_file_at_path(&t, target.c_str(), 0), 0);
  {
    const file_size_limit full(1024);
    const std::string next(2000, 'n');
    errno = 0;
    EXPECT_EQ(safe_file_write_whole(&t, next.data(), next.size()), -2);
    EXPECT_EQ(errno, EFBIG);
    safe_file_write w;
    std::FILE* f = safe_file_begin(&w, &t, "w");
    ASSERT_NE(f, nullptr);
    std::fputs(next.c_str(), f);  // buffered: the failure shows at the commit
    EXPECT_EQ(safe_file_commit(&w), -1);
  }
  EXPECT_EQ(read_text(target), earlier);
  EXPECT_EQ(names_in(p.base), before);
  // A write that succeeds keeps the file's permissions.
  EXPECT_EQ(safe_file_write_whole(&t, "new", 3), 0);
  safe_file_close(&t);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(read_text(target), "new");
}

TEST(SafeFileWrite, APlayersOwnLinkIsWrittenThroughToItsFile) {
  const planted p;
  fs::create_directories(p.root / "saves");
  write_text(p.root / "saves" / "game.srm", "old");
  fs::create_symlink("../saves/game.srm", p.base / "game.srm");
  fs::create_symlink(p.root / "saves" / "slot1.bin", p.base / "native_save_1.bin");  // not there yet
  for (const char* name : {"game.srm", "native_save_1.bin"}) {
    safe_file_target t;
    ASSERT_EQ(safe_file_at_path(&t, (p.base / name).c_str(), 1), 0) << name;
    EXPECT_STREQ(t.shown, (p.base / name).c_str());
    EXPECT_EQ(safe_file_write_whole(&t, "new", 3), 0);
    safe_file_close(&t);
    EXPECT_TRUE(fs::is_symlink(p.base / name)) << name;
    EXPECT_EQ(read_text(p.base / name), "new");
  }
  EXPECT_EQ(names_in(p.root / "saves"), (std::set<std::string>{"game.srm", "slot1.bin"}));
  // Without following, the link itself is replaced (and nothing outside).
  safe_file_target t;
  ASSERT_EQ(safe_file_at_path(&t, (p.base / "x.png").c_str(), 0), 0);
  EXPECT_EQ(safe_file_write_whole(&t, "png", 3), 0);
  safe_file_close(&t);
  EXPECT_FALSE(fs::is_symlink(p.base / "x.png"));
  EXPECT_EQ(read_text(p.outside / "f"), "outside file");
}

TEST(SafeFileRead, ConfinedTargetsOpenOnlyRegularFilesAndNeverWaitOnAPipe) {
  const planted p;
  safe_file_target t;
  ASSERT_EQ(safe_file_beneath(&t, p.base.c_str(), "plain", "plain"), SAFE_FILE_OK);
  std::FILE* f = safe_file_open_read(&t, "rb");
  ASSERT_NE(f, nullptr);
  char buf[32] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 10u);
  EXPECT_STREQ(buf, "plain file");
  std::fclose(f);
  // A stream empties the file it opens.
  const int fd = safe_file_open_stream(&t);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "log", 3), 3);
  close(fd);
  EXPECT_EQ(read_text(p.base / "plain"), "log");

  // What is swapped in after the name was checked is opened no more: a pipe
  // (refused at once, without waiting for a writer or reader), a folder, a
  // link out of the folder.
  const auto start = std::chrono::steady_clock::now();
  fs::remove(p.base / "plain");
  ASSERT_EQ(mkfifo((p.base / "plain").c_str(), 0600), 0);
  errno = 0;
  EXPECT_EQ(safe_file_open_read(&t, "rb"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(safe_file_open_stream(&t), -1);
  safe_file_write w;
  EXPECT_EQ(safe_file_begin(&w, &t, "wb"), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  fs::remove(p.base / "plain");
  fs::create_directory(p.base / "plain");
  EXPECT_EQ(safe_file_open_read(&t, "rb"), nullptr);
  EXPECT_EQ(errno, EISDIR);
  fs::remove(p.base / "plain");
  fs::create_symlink("../outside/f", p.base / "plain");
  EXPECT_EQ(safe_file_open_read(&t, "rb"), nullptr);
  EXPECT_EQ(safe_file_open_stream(&t), -1);
  safe_file_close(&t);
  EXPECT_EQ(read_text(p.outside / "f"), "outside file");
}

// Files read by a fixed or player-chosen name: a regular file (also through
// a link) is read with its size; a pipe, a link to a device and a folder are
// refused at once.
TEST(SafeFileRead, KnownNamesOpenOnlyRegularFilesAndNeverWaitOnAPipe) {
  const planted p;
  u64 size = 99;
  std::FILE* f = safe_file_open_regular((p.base / "plain").c_str(), "rb", &size);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(size, 10u);
  std::fclose(f);
  f = safe_file_open_regular((p.base / "x.png").c_str(), "rb", nullptr);  // a link to a file
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  fs::create_symlink("/dev/zero", p.base / "zero");
  const struct {
    const char* name;
    int err;
  } refused[] = {{"pipe", EINVAL}, {"zero", EINVAL}, {"sub", EISDIR}, {"missing", ENOENT}};
  const auto start = std::chrono::steady_clock::now();
  for (const auto& r : refused) {
    size = 99;
    errno = 0;
    EXPECT_EQ(safe_file_open_regular((p.base / r.name).c_str(), "rb", &size), nullptr) << r.name;
    EXPECT_EQ(errno, r.err) << r.name;
    EXPECT_EQ(size, 0u) << r.name;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Lines are read whole: the rest of a line longer than the buffer is dropped
// (never taken for a line of its own) and said, and the budget stops the
// reading wherever it runs out.
TEST(SafeFileRead, LinesAreReadWholeWithinTheBudget) {
  const fs::path dir = test_temp::make_dir("safe_file_test");
  write_text(dir / "t", "short\n" + std::string(20, 'x') + "tail\n\nlast");
  std::FILE* f = std::fopen((dir / "t").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[8];
  u32 cut = 9;
  EXPECT_EQ(safe_file_read_line(f, line, sizeof line, 1000, &cut), 6u);
  EXPECT_STREQ(line, "short");
  EXPECT_EQ(cut, 0u);
  EXPECT_EQ(safe_file_read_line(f, line, sizeof line, 1000, &cut), 25u);
  EXPECT_STREQ(line, "xxxxxxx");
  EXPECT_EQ(cut, 1u);
  EXPECT_EQ(safe_file_read_line(f, line, sizeof line, 1000, &cut), 1u);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(cut, 0u);
  EXPECT_EQ(safe_file_read_line(f, line, sizeof line, 3, &cut), 3u);  // the budget ends the line
  EXPECT_STREQ(line, "las");
  EXPECT_EQ(safe_file_read_line(f, line, sizeof line, 1000, &cut), 1u);
  EXPECT_STREQ(line, "t");
  EXPECT_EQ(safe_file_read_line(f, line, sizeof line, 1000, &cut), 0u);  // the end
  std::fclose(f);
}

// A log named by a fixed or player-chosen name never waits: a pipe without a
// reader is refused at once (an open for writing used to wait for one for
// ever); a file is emptied, a device written into.
TEST(SafeFileWrite, LogsNeverWaitOnAPipe) {
  const fs::path dir = test_temp::make_dir("safe_file_test");
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(safe_file_open_log((dir / "pipe").c_str()), nullptr);
  EXPECT_EQ(errno, ENXIO);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(safe_file_open_log(dir.c_str()), nullptr);
  write_text(dir / "log", "earlier run");
  std::FILE* f = safe_file_open_log((dir / "log").c_str());
  ASSERT_NE(f, nullptr);
  std::fputs("new", f);
  std::fclose(f);
  EXPECT_EQ(read_text(dir / "log"), "new");
  f = safe_file_open_log("/dev/null");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
}

TEST(SafeFileWrite, APlayersPipeIsWrittenIntoNeverReplaced) {
  // A pipe stands for any device or pipe a player names as a path (such as
  // /dev/null): the write goes into it, and it stays what it was.
  const planted p;
  const int reader = open((p.base / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  safe_file_target t;
  ASSERT_EQ(safe_file_at_path(&t, (p.base / "pipe").c_str(), 1), 0);
  EXPECT_EQ(safe_file_write_whole(&t, "sent", 4), 0);
  safe_file_close(&t);
  char got[8] = {};
  EXPECT_EQ(read(reader, got, sizeof got), 4);
  EXPECT_STREQ(got, "sent");
  close(reader);
  struct stat st;
  ASSERT_EQ(lstat((p.base / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(SafeFileMove, AsideNeverReplacesAFile) {
  const planted p;
  write_text(p.base / "g.srm.wrong-size", "earlier");
  safe_file_target t;
  ASSERT_EQ(safe_file_at_path(&t, (p.base / "plain").c_str(), 0), 0);
  EXPECT_EQ(safe_file_move_aside(&t, "g.srm.wrong-size"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_text(p.base / "g.srm.wrong-size"), "earlier");
  EXPECT_EQ(safe_file_move_aside(&t, "g.srm.wrong-size.1"), 0);
  EXPECT_FALSE(safe_file_exists(&t));
  safe_file_close(&t);
  EXPECT_EQ(read_text(p.base / "g.srm.wrong-size.1"), "plain file");
}

}  // namespace

namespace {

// The program's own files have a temporary of their own form; others not.
int own_name(const char* name) { return std::strncmp(name, "native_save_", 12) == 0 ? 1 : 0; }

// Gives a file the modification time of an hour ago.
void age(const fs::path& p) {
  timespec t[2];
  clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= 3600;
  t[1] = t[0];
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, 0), 0) << p;
}

}  // namespace

// An own file's name: a link is followed to its file, but a pipe, a device
// behind a link or a folder is refused at once for reading and writing.
TEST(SafeFileOwn, OnlyARegularFileIsReadOrReplacedAndNothingWaits) {
  const planted p;
  ASSERT_TRUE(test_device::make_zero((p.root / "zero").string()));
  fs::create_symlink("../zero", p.base / "zero");
  fs::create_symlink("plain", p.base / "mine");
  const auto start = std::chrono::steady_clock::now();
  for (const char* name : {"pipe", "zero", "sub"}) {
    safe_file_target t;
    ASSERT_EQ(safe_file_at_own_path(&t, (p.base / name).c_str()), 0) << name;
    EXPECT_EQ(safe_file_open_read(&t, "rb"), nullptr) << name;
    EXPECT_NE(safe_file_write_whole(&t, "x", 1), 0) << name;
    safe_file_close(&t);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  struct stat st;
  ASSERT_EQ(lstat((p.base / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(fs::is_directory(p.base / "sub"));

  safe_file_target t;
  ASSERT_EQ(safe_file_at_own_path(&t, (p.base / "mine").c_str()), 0);
  EXPECT_EQ(safe_file_write_whole(&t, "through", 7), 0);
  safe_file_close(&t);
  EXPECT_TRUE(fs::is_symlink(p.base / "mine"));
  EXPECT_EQ(read_text(p.base / "plain"), "through");
}

// Start-up sweep: a killed save's temporary goes (with a line); a live
// writer's temporary in another process, other names and other forms stay.
TEST(SafeFileSweep, RemovesOnlyUnheldTemporariesOfOwnFiles) {
  const planted p;
  write_text(p.base / "native_save_1.bin.k3x9a0.tmp", "killed save");
  write_text(p.base / "native_save_2.bin.thumb.zz0011.tmp", "killed thumbnail");
  write_text(p.base / "notes.abc123.tmp", "someone's file");          // not an own file
  write_text(p.base / "native_save_3.bin.ABCDEF.tmp", "other form");  // upper case: not ours
  write_text(p.base / "native_save_3.bin.abc12.tmp", "five characters");
  fs::create_symlink("../outside/f", p.base / "native_save_4.bin.aaaaaa.tmp");
  // Left by runs that ended before this one started.
  for (const char* stale : {"native_save_1.bin.k3x9a0.tmp", "native_save_2.bin.thumb.zz0011.tmp", "notes.abc123.tmp",
                            "native_save_3.bin.ABCDEF.tmp", "native_save_3.bin.abc12.tmp"})
    age(p.base / stale);

  // A live writer in a second process holds its temporary until told to end.
  int go[2], ready[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    safe_file_target t;
    safe_file_write w;
    if (safe_file_at_path(&t, (p.base / "native_save_5.bin").c_str(), 0) != 0) _exit(1);
    std::FILE* f = safe_file_begin(&w, &t, "wb");
    if (f == nullptr) _exit(2);
    std::fputs("live", f);
    std::fflush(f);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(3);
    _exit(safe_file_commit(&w) == 0 ? 0 : 4);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  std::string live;
  for (const std::string& n : names_in(p.base))
    if (n.rfind("native_save_5.bin.", 0) == 0) live = n;
  ASSERT_FALSE(live.empty());

  testing::internal::CaptureStderr();
  EXPECT_EQ(safe_file_sweep_temporaries(p.base.c_str(), own_name, "<exe>/"), 2);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[files] removed stale temporary <exe>/native_save_1.bin.k3x9a0.tmp (11 B"), std::string::npos)
      << err;
  EXPECT_NE(err.find("<exe>/native_save_2.bin.thumb.zz0011.tmp (16 B"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(p.base / live)) << "a live runner's temporary was taken";
  for (const char* kept : {"notes.abc123.tmp", "native_save_3.bin.ABCDEF.tmp", "native_save_3.bin.abc12.tmp"})
    EXPECT_TRUE(fs::exists(p.base / kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(p.base / "native_save_4.bin.aaaaaa.tmp"));
  EXPECT_EQ(read_text(p.outside / "f"), "outside file");

  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_text(p.base / "native_save_5.bin"), "live");
  EXPECT_FALSE(fs::exists(p.base / live));
  for (int fd : {go[0], go[1], ready[0], ready[1]}) close(fd);
}

// The temporaries a killed write of ours left, whatever the file it was
// for (a save state under a client's name, the debug server's tcp_save.bin),
// go at the next start: every temporary of ours carries a mark in its name.
// One that came after this start, one without the mark, another user's, and
// all of them for a sweep of the program's own names only, stay.
TEST(SafeFileSweep, TemporariesOurKilledWritesLeftGoWhateverTheirName) {
  const planted p;
  // Each killed in the middle of its write: its temporary stays, unlocked.
  const auto killed_write = [&](const char* name) {
    const pid_t child = fork();
    if (child == 0) {
      safe_file_target t;
      safe_file_write w;
      if (safe_file_at_path(&t, (p.base / name).c_str(), 0) != 0) _exit(1);
      std::FILE* f = safe_file_begin(&w, &t, "wb");
      if (f == nullptr) _exit(2);
      std::fputs("half a save", f);
      std::fflush(f);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
    for (const std::string& n : names_in(p.base))
      if (n.rfind(std::string(name) + ".", 0) == 0 && n.size() == std::strlen(name) + 11) return n;
    ADD_FAILURE() << "no temporary of " << name;
    return std::string();
  };
  const std::string state = killed_write("s.bin"), server = killed_write("tcp_save.bin");
  const std::string recent = killed_write("later.bin"), foreign = killed_write("theirs.bin");
  for (const std::string& n : {state, server, foreign}) age(p.base / n);
  write_text(p.base / "notes.abc123.tmp", "someone's file");
  age(p.base / "notes.abc123.tmp");
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown((p.base / foreign).c_str(), 65534, 65534), 0);
  }
  const auto none = [](const char*) { return 0; };

  testing::internal::CaptureStderr();
  EXPECT_EQ(safe_file_sweep_own_temporaries(p.base.c_str(), none, "<exe>/"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a sweep of own names took a marked temporary";

  testing::internal::CaptureStderr();
  EXPECT_EQ(safe_file_sweep_temporaries(p.base.c_str(), none, "<exe>/"), root ? 2 : 3);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[files] removed stale temporary <exe>/" + state + " (11 B"), std::string::npos) << err;
  EXPECT_NE(err.find("[files] removed stale temporary <exe>/" + server + " (11 B"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(p.base / state));
  EXPECT_FALSE(fs::exists(p.base / server));
  EXPECT_TRUE(fs::exists(p.base / recent)) << "written after this start";
  EXPECT_TRUE(fs::exists(p.base / "notes.abc123.tmp"));
  if (root) {
    EXPECT_TRUE(fs::exists(p.base / foreign)) << "another user's temporary was taken";
  }
}

// Files only their owner may read or write: made 0600 whatever the umask,
// the temporary too from its first moment, and 0600 when they replace a
// file open to others.
TEST(SafeFileWrite, PrivateFilesAreTheOwnersAloneWhateverTheUmask) {
  const planted p;
  const mode_t was = umask(0);
  write_text(p.base / "open.bin", "open to all");
  ASSERT_EQ(chmod((p.base / "open.bin").c_str(), 0666), 0);
  for (const char* name : {"fresh.bin", "open.bin"}) {
    SCOPED_TRACE(name);
    safe_file_target t;
    ASSERT_EQ(safe_file_at_path(&t, (p.base / name).c_str(), 0), 0);
    safe_file_write w;
    std::FILE* f = safe_file_begin_private(&w, &t, "wb");
    ASSERT_NE(f, nullptr);
    struct stat st;
    ASSERT_EQ(fstat(fileno(f), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the temporary";
    std::fputs("mine", f);
    ASSERT_EQ(safe_file_commit(&w), 0);
    safe_file_close(&t);
    ASSERT_EQ(stat((p.base / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_text(p.base / name), "mine");
  }
  umask(was);
}
