// The file names a debug client may give: the rules one by one, and every
// command that names a file refusing the names that reach outside its
// folder, while the files already there stay exactly as they were.
#include "diag/cmd_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/exe_dir.h"
#include "diag/evidence.h"
#include "persist/sram.h"
#include "platform/os.h"
#include "sound/audio_out.h"
#include "tests/diag/cmd_loopback.h"

namespace {

namespace fs = std::filesystem;

// Keeps the executable's directory of the other tests.
class ExeDirGuard {
 public:
  ExeDirGuard() { std::memcpy(saved_, exe_dir, sizeof saved_); }
  ~ExeDirGuard() { std::memcpy(exe_dir, saved_, sizeof saved_); }

 private:
  char saved_[sizeof exe_dir];
};

TEST(CmdPath, RulesForClientNames) {
  const ExeDirGuard guard;
  std::string dir(100, 'd');  // "/ddd.../", 100 characters
  dir.front() = '/';
  dir.back() = '/';
  const std::string program = dir + "runner";
  exe_dir_set_from_path(program.c_str());
  ASSERT_EQ(std::string(exe_dir), dir);
  const u32 joinable = 511 - 100;  // the longest name that joins within 511 characters

  struct row {
    std::string path;
    cmd_path_base base;
    const char* refusal;  // null: accepted
  };
  const char* const relative = "path must be relative";
  const char* const drive = "path must not start with a drive letter";
  const char* const parent = "path must not contain a '..' part";
  const char* const control = "path contains a control character";
  const char* const joined = "path too long once joined to the executable's directory";
  const row rows[] = {
      {"save.bin", CMD_PATH_EXE_DIR, nullptr},
      {"sub/dir/save.bin", CMD_PATH_CURRENT_DIR, nullptr},
      {"./save.bin", CMD_PATH_CURRENT_DIR, nullptr},
      {"..save.bin", CMD_PATH_CURRENT_DIR, nullptr},  // a name that begins with dots
      {"save..bin", CMD_PATH_CURRENT_DIR, nullptr},
      {"a/.../b", CMD_PATH_CURRENT_DIR, nullptr},
      {"d\\s \"q\".bin", CMD_PATH_EXE_DIR, nullptr},
      {"1:x.bin", CMD_PATH_CURRENT_DIR, nullptr},  // a digit is no drive
      {"/etc/passwd", CMD_PATH_CURRENT_DIR, relative},
      {"\\server\\share", CMD_PATH_EXE_DIR, relative},
      {"C:save.bin", CMD_PATH_EXE_DIR, drive},
      {"z:\\x", CMD_PATH_CURRENT_DIR, drive},
      {"C:", CMD_PATH_EXE_DIR, drive},  // a bare drive letter
      {"c:", CMD_PATH_CURRENT_DIR, drive},
      {"..", CMD_PATH_CURRENT_DIR, parent},
      {"../save.bin", CMD_PATH_EXE_DIR, parent},
      {"a/../../save.bin", CMD_PATH_CURRENT_DIR, parent},
      {"a\\..\\save.bin", CMD_PATH_CURRENT_DIR, parent},
      {"a/..", CMD_PATH_CURRENT_DIR, parent},
      {std::string("save.bin\0x", 10), CMD_PATH_EXE_DIR, control},
      {"save\n.bin", CMD_PATH_CURRENT_DIR, control},
      {"save\x1F.bin", CMD_PATH_CURRENT_DIR, control},
      {"save\x7F.bin", CMD_PATH_CURRENT_DIR, control},
      {"", CMD_PATH_CURRENT_DIR, "path is empty"},
      {std::string(255, 'k'), CMD_PATH_CURRENT_DIR, nullptr},
      {std::string(256, 'k'), CMD_PATH_CURRENT_DIR, "path too long"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.path));
    const char* got = cmd_path_refusal(r.path.data(), u32(r.path.size()), 255, r.base);
    if (r.refusal == nullptr) EXPECT_EQ(got, nullptr) << got;
    else EXPECT_STREQ(got, r.refusal);
  }
  // Joined to the executable's directory: up to 511 characters in all (a
  // command whose own limit were larger still could not go past that).
  const std::string fits(joinable, 'k'), over(joinable + 1, 'k');
  EXPECT_EQ(cmd_path_refusal(fits.c_str(), u32(fits.size()), 511, CMD_PATH_EXE_DIR), nullptr);
  EXPECT_STREQ(cmd_path_refusal(over.c_str(), u32(over.size()), 511, CMD_PATH_EXE_DIR), joined);
  EXPECT_EQ(cmd_path_refusal(over.c_str(), u32(over.size()), 511, CMD_PATH_CURRENT_DIR), nullptr);
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> names;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) names.insert(e.path().string());
  return names;
}

class ClientPaths : public CmdLoopback {
 protected:
  // The runner's folder "exe" beside a folder "outside", and a current
  // directory "home" that is neither: states and screenshots land in "exe",
  // the server's logs and dumps and its WAV capture in "home", or nothing
  // anywhere.
  void SetUp() override {
    char templ[] = "/tmp/cmd_path_test_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root = templ;
    exe = root / "exe";
    home = root / "home";
    fs::create_directories(exe / "sub");
    fs::create_directories(home / "sub");
    fs::create_directories(root / "outside");
    exe_dir_set_from_path((exe / "runner").c_str());
    in_home = std::make_unique<scoped_cwd>(home.c_str());
    CmdLoopback::SetUp();
  }
  void TearDown() override {
    CmdLoopback::TearDown();
    in_home.reset();
    fs::remove_all(root);
  }
  std::string error_reply(int id, const char* error) {
    return "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":\"" + error + "\"}";
  }
  const ExeDirGuard guard;
  fs::path root, exe, home;
  std::unique_ptr<scoped_cwd> in_home;
};

struct command {
  const char* head;  // the request up to its file name's key
  const char* key;
  bool in_current_dir;  // writes in the current directory, else beside the executable
};

// Every command that writes a file a client names.
const command writers[] = {
    // clang-format off
    {R"("cmd":"save_state")", "path", false},
    {R"("cmd":"screenshot")", "path", false},
    {R"("cmd":"dump_vram","size":16)", "path", true},
    {R"("cmd":"audio_wav","action":"start")", "path", true},
    {R"("cmd":"audio_delivery_dump")", "path", true},
    // clang-format on
};

TEST_F(ClientPaths, EveryFileCommandRefusesNamesOutsideItsFolder) {
  // Files a stray request would overwrite: one beside the two folders, and
  // one inside each whose name a longer name used to be cut to.
  const fs::path outside = root / "victim.bin", inside = exe / std::string(255, 'k'),
                 inside_home = home / std::string(255, 'k');
  std::ofstream(outside, std::ios::binary) << "outside: the player's file";
  std::ofstream(inside, std::ios::binary) << "inside: the player's file";
  std::ofstream(inside_home, std::ios::binary) << "inside: the player's file";
  const std::set<std::string> before = tree(root);

  struct form {
    std::string json;  // the name as the request writes it
    const char* error;
  };
  const form forms[] = {
      {outside.string(), "path must be relative"},
      {"\\\\victim.bin", "path must be relative"},
      {"C:victim.bin", "path must not start with a drive letter"},
      {"../victim.bin", "path must not contain a '..' part"},
      {"sub/../../victim.bin", "path must not contain a '..' part"},
      {"..\\\\victim.bin", "path must not contain a '..' part"},
      // The reply used to drop these, naming keep.bin for the file written.
      {"keep.bin\\u0001", "path contains a control character"},
      {"keep.bin\\n", "path contains a control character"},
      {"keep\\u007f.bin", "path contains a control character"},
      {"", "path is empty"},
      {std::string(300, 'k'), "path too long"},  // was cut to the 255 of `inside`
  };
  std::vector<command> commands(std::begin(writers), std::end(writers));
  commands.push_back({R"("cmd":"load_state")", "path", false});
  commands.push_back({R"("cmd":"snd_dump")", "prefix", true});
  int id = 0;
  for (const command& c : commands) {
    for (const form& f : forms) {
      const bool prefix = std::strcmp(c.key, "prefix") == 0;
      if (prefix && f.json.empty()) continue;  // no prefix is the default
      const std::string request =
          "{\"id\":" + std::to_string(++id) + "," + c.head + ",\"" + c.key + "\":\"" + f.json + "\"}";
      EXPECT_EQ(ask(request), error_reply(id, f.error)) << request;
    }
  }
  EXPECT_EQ(audio_wav_active(), 0);  // no capture started
  EXPECT_EQ(read_bytes(outside), "outside: the player's file");
  EXPECT_EQ(read_bytes(inside), "inside: the player's file");
  EXPECT_EQ(read_bytes(inside_home), "inside: the player's file");
  EXPECT_EQ(tree(root), before);  // and nothing new anywhere
}

// With the current directory elsewhere than the executable's folder, each
// file of the server lands in the current directory, at its default name and
// at a name the client gives (relative to it): the memory-write log, the FM
// trace, the audio delivery dump, the WAV capture and the VRAM dump (they
// used to land beside the executable). States and screenshots stay beside
// the executable.
TEST_F(ClientPaths, TheServersFilesLandInTheCurrentDirectory) {
  struct request {
    std::string json;
    std::string reply_head;  // the reply's start
    const char* file;        // where it lands, relative to its folder
    bool in_current_dir;
  };
  const request requests[] = {
      {R"("cmd":"memory_write_log","action":"on","addrs":[16711680])", R"("ok":true,")", "mem_write_log_native.log",
       true},
      {R"("cmd":"memory_write_log","action":"off")", R"("ok":true)", "mem_write_log_native.log", true},
      {R"("cmd":"fm_trace","action":"on")", R"("ok":true,")", "fm_trace_native.log", true},
      {R"("cmd":"fm_trace","action":"off")", R"("ok":true)", "fm_trace_native.log", true},
      {R"("cmd":"audio_delivery_dump")", R"("ok":true,"path":"audio_delivery_ring.txt")", "audio_delivery_ring.txt",
       true},
      {R"("cmd":"audio_delivery_dump","path":"sub/ring.txt")", R"("ok":true,"path":"sub/ring.txt")", "sub/ring.txt",
       true},
      {R"("cmd":"audio_wav","action":"start")", R"("ok":true)", "audio_capture.wav", true},
      {R"("cmd":"audio_wav","action":"start","path":"sub/cap.wav")", R"("ok":true)", "sub/cap.wav", true},
      {R"("cmd":"audio_wav","action":"stop")", R"("ok":true)", "sub/cap.wav", true},
      {R"("cmd":"dump_vram","size":16)", R"("ok":true,"path":"vram_dump.bin")", "vram_dump.bin", true},
      {R"("cmd":"dump_vram","path":"sub/v.bin","size":16)", R"("ok":true,"path":"sub/v.bin")", "sub/v.bin", true},
      {R"("cmd":"save_state")", R"("ok":true,"cmd":"save_state","path":"tcp_save.bin")", "tcp_save.bin", false},
      {R"("cmd":"screenshot","path":"sub/s.png")", R"("ok":true,"cmd":"screenshot","path":"sub/s.png")", "sub/s.png",
       false},
  };
  int id = 0;
  for (const request& r : requests) {
    SCOPED_TRACE(r.json);
    const std::string head = "{\"id\":" + std::to_string(++id) + ",";
    EXPECT_EQ(ask(head + r.json + "}").substr(0, head.size() + r.reply_head.size()), head + r.reply_head);
    const fs::path here = (r.in_current_dir ? home : exe) / r.file, there = (r.in_current_dir ? exe : home) / r.file;
    EXPECT_TRUE(fs::is_regular_file(here)) << here;
    EXPECT_FALSE(fs::exists(there)) << there;
  }
  EXPECT_EQ(fs::file_size(home / "sub" / "v.bin"), 16u);
  EXPECT_EQ(fs::file_size(home / "sub" / "cap.wav"), 44u);
  EXPECT_EQ(audio_wav_active(), 0);
}

TEST_F(ClientPaths, LinksPipesAndTheRunnersOwnFilesAreRefused) {
  const fs::path victim = root / "outside" / "f";
  std::ofstream(victim, std::ios::binary) << "outside: someone's file";
  // The same traps in both folders a command may write in.
  for (const fs::path& folder : {exe, home}) {
    fs::create_directory_symlink("../outside", folder / "ld");  // a folder link out of the folder
    fs::create_symlink("../outside/f", folder / "x.png");       // a file link out of it
    fs::create_directory_symlink("sub", folder / "inner");      // even one that stays inside
    ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0600), 0);
  }
  fs::create_symlink("../outside/f", exe / "tcp_save.bin");               // at a command's default name
  fs::create_symlink("../outside/f", home / "mem_write_log_native.log");  // at the server log's name

  // The runner's own files, each with what it holds.
  const char* const own[] = {"settings.ini",           "debug.ini",     "rom.srm", "dispatch_misses.toml",
                             "floor_unsafe.prev.toml", "last_error.log"};
  for (const char* name : own) std::ofstream(exe / name, std::ios::binary) << "own: " << name;
  std::ofstream(home / "last_error.log", std::ios::binary) << "own: the crash log";
  fs::create_hard_link(exe / "settings.ini", exe / "also_settings.ini");
  fs::create_hard_link(exe / "settings.ini", home / "also_settings.ini");
  const sram_state_record saved_sram = sram_state;
  sram_state.present = 1;
  std::snprintf(sram_state.path, sizeof sram_state.path, "%s", (exe / "rom.srm").c_str());
  evidence_set_directory((exe.string() + "/").c_str());
  char program[4096];
  ASSERT_GT(os_exe_path(program, sizeof program), 0);
  std::error_code linked;  // this program under another name in the folders, where the system allows it
  fs::create_hard_link(program, exe / "runner_copy", linked);
  if (!linked) fs::create_hard_link(program, home / "runner_copy", linked);
  const std::set<std::string> before = tree(root);

  struct form {
    const char* name;
    const char* error;
  };
  const char* const own_file = "path names one of the runner's own files";
  // Refused in either folder: the traps, a second name of an own file, the
  // crash log (in the current directory) and the program itself.
  std::vector<form> forms = {
      {"ld/f", "path goes through a symbolic link"},
      {"ld/new.png", "path goes through a symbolic link"},
      {"x.png", "path goes through a symbolic link"},
      {"inner/new.png", "path goes through a symbolic link"},
      {"pipe", "path names something other than a regular file"},
      {"sub", "path names something other than a regular file"},
      {"also_settings.ini", own_file},
  };
  if (!linked) forms.push_back({"runner_copy", own_file});
  // Refused beside the executable, where the runner's files live by name.
  std::vector<form> beside_exe = {
      {"floor_coverage.toml", own_file},  // not there yet
      {"interior_label_misses.other-game.toml", own_file},
  };
  for (const char* name : own) beside_exe.push_back({name, own_file});
  int id = 0;
  for (const command& c : writers) {
    std::vector<form> rows = forms;
    if (c.in_current_dir) rows.push_back({"last_error.log", own_file});
    else rows.insert(rows.end(), beside_exe.begin(), beside_exe.end());
    for (const form& f : rows) {
      const std::string request =
          "{\"id\":" + std::to_string(++id) + "," + c.head + ",\"" + c.key + "\":\"" + f.name + "\"}";
      EXPECT_EQ(ask(request), error_reply(id, f.error)) << request;
    }
  }
  EXPECT_EQ(ask(R"({"id":200,"cmd":"save_state"})"), error_reply(200, "path goes through a symbolic link"));
  EXPECT_EQ(ask(R"({"id":201,"cmd":"memory_write_log","action":"on","addrs":[16711680]})"),
            error_reply(201, "failed to open log file"));
  // Reading: a pipe is refused at once instead of holding the program, and
  // no link is followed.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(R"({"id":202,"cmd":"load_state","path":"pipe"})"),
            error_reply(202, "path names something other than a regular file"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(ask(R"({"id":203,"cmd":"load_state","path":"ld/f"})"),
            error_reply(203, "path goes through a symbolic link"));

  EXPECT_EQ(audio_wav_active(), 0);
  EXPECT_EQ(read_bytes(victim), "outside: someone's file");
  for (const char* name : own) EXPECT_EQ(read_bytes(exe / name), std::string("own: ") + name);
  EXPECT_EQ(read_bytes(home / "last_error.log"), "own: the crash log");
  EXPECT_EQ(tree(root), before);
  EXPECT_TRUE(fs::is_symlink(exe / "tcp_save.bin"));

  fs::remove(home / "last_error.log");
  sram_state = saved_sram;
  evidence_set_directory(nullptr);
}

// A name in the folder that is a second name (a hard link) of a file
// outside it is never written through: the streams a client starts, a WAV
// capture and the memory-write log, refuse it once they have opened it
// (both used to empty the outside file and write into it).
TEST_F(ClientPaths, AHardLinkOutOfTheFolderIsNeverWrittenThrough) {
  const fs::path victim = root / "outside" / "f", log_victim = root / "outside" / "g";
  // Each of the kind its writer replaces, so that only the link stops it.
  const std::string wav_bytes = std::string("RIFF\x24\0\0\0WAVE", 12) + "outside: someone's capture";
  const std::string log_bytes = "# wall_frame outside: someone's log\n";
  std::ofstream(victim, std::ios::binary) << wav_bytes;
  std::ofstream(log_victim, std::ios::binary) << log_bytes;
  fs::create_hard_link(victim, home / "cap.wav");
  fs::create_hard_link(log_victim, home / "mem_write_log_native.log");
  EXPECT_EQ(ask(R"({"id":1,"cmd":"audio_wav","action":"start","path":"cap.wav"})"),
            error_reply(1, "cannot open wav file"));
  EXPECT_EQ(ask(R"({"id":2,"cmd":"memory_write_log","action":"on","addrs":[16711680]})"),
            error_reply(2, "failed to open log file"));
  EXPECT_EQ(audio_wav_active(), 0);
  EXPECT_EQ(read_bytes(victim), wav_bytes);
  EXPECT_EQ(read_bytes(log_victim), log_bytes);
  // A file of the folder's own is written as before.
  fs::remove(home / "cap.wav");
  EXPECT_EQ(ask(R"({"id":3,"cmd":"audio_wav","action":"start","path":"cap.wav"})").substr(0, 17),
            R"({"id":3,"ok":true)");
  EXPECT_EQ(ask(R"({"id":4,"cmd":"audio_wav","action":"stop"})").substr(0, 17), R"({"id":4,"ok":true)");
  EXPECT_EQ(fs::file_size(home / "cap.wav"), 44u);
}

// Names each writer must leave alone, and files of another kind it must not
// replace. Every refused request leaves the tree as it was; a write of the
// file's own kind still replaces it.
TEST_F(ClientPaths, WritersLeaveOwnFilesDotNamesAndOtherKindsAlone) {
  auto put = [&](const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  };
  const std::string state = std::string("QXOWNS2\0", 8) + "a state's bytes";
  const std::string png = "\x89PNG\r\n\x1A\n and the rest";
  put(exe / "rom.bin", "the ROM beside the program");
  put(exe / "annotations_from_disasm.csv", "200,start\n");
  put(exe / "native_save_1.bin", state);
  put(exe / "native_save_9.bin.thumb", std::string("QTHUMB1\0", 8));
  put(exe / "rom.srm", std::string(16, 'b'));
  put(exe / "rom.srm.wrong-size", std::string(8, 'b'));
  put(exe / "rom.srm.second-runner", std::string(16, 'b'));
  put(exe / "interp_fallbacks.log", "x");
  put(exe / "yield_log_native.log", "# frame cycle_acc\n");
  put(exe / "ramdump_native.bin", std::string(65536, 'r'));
  put(exe / "mem_write_log_native.log", "# wall_frame internal_frame\n");
  put(exe / "fm_trace_native.log", "# frame master_cycle address\n");
  put(exe / "tcp_save.bin", state);
  put(exe / "dispatch_misses.prev.toml", "# old\n");
  put(exe / "floor_unsafe.other-game.toml", "# parked\n");
  // In both folders a command writes in (the current directory takes the
  // server's logs and dumps and its WAV capture): files of each kind, a
  // program, a script and a dot-folder.
  for (const fs::path& folder : {exe, home}) {
    put(folder / "old.bin", state);
    put(folder / "pic.png", png);
    put(folder / "notes.txt", "the player's notes\n");
    put(folder / "raw16.bin", std::string(16, 'v'));
    put(folder / "run.sh", "#!/bin/sh\necho hi\n");
    put(folder / "tool", "no magic, but executable");
    fs::permissions(folder / "tool", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_directories(folder / "sub" / ".ssh");
  }
  // And in the current directory the crash log, the server's logs and a
  // second name of the battery RAM file.
  put(home / "last_error.log", "the crash log\n");
  put(home / "mem_write_log_native.log", "# wall_frame internal_frame\n");
  put(home / "fm_trace_native.log", "# frame master_cycle address\n");
  fs::create_hard_link(exe / "rom.srm", home / "battery.bin");
  cmd_path_set_program_files((exe / "rom.bin").c_str(), (exe / "annotations_from_disasm.csv").c_str());
  const sram_state_record saved_sram = sram_state;
  sram_state.present = 1;
  std::snprintf(sram_state.path, sizeof sram_state.path, "%s", (exe / "rom.srm").c_str());
  evidence_set_directory((exe.string() + "/").c_str());
  const std::set<std::string> before = tree(root);
  std::map<std::string, std::string> contents;
  for (const std::string& name : before)
    if (fs::is_regular_file(name)) contents[name] = read_bytes(name);

  const char* const own = "path names one of the runner's own files";
  const char* const kind = "path names an existing file of another kind";
  const char* const program = "path names a program or a script";
  const char* const dot = "path must not name a dot file or lie in a dot-folder";
  const char* const own_names[] = {"rom.bin",
                                   "annotations_from_disasm.csv",
                                   "native_save_1.bin",
                                   "native_save_9.bin.thumb",
                                   "rom.srm",
                                   "rom.srm.wrong-size",
                                   "rom.srm.second-runner",
                                   "rom.srm.not-there-yet",
                                   "interp_fallbacks.log",
                                   "yield_log_native.log",
                                   "ramdump_native.bin",
                                   "dispatch_misses.prev.toml",
                                   "floor_unsafe.other-game.toml",
                                   "native_save_4.bin"};
  struct row {
    std::string name;
    const char* refusal;
  };
  std::vector<row> common;
  for (const char* name : own_names) common.push_back({name, own});
  for (const char* name : {".hidden", "sub/.ssh/authorized_keys", ".ssh/authorized_keys", "sub/.x/y.bin"})
    common.push_back({name, dot});
  common.push_back({"run.sh", program});
  common.push_back({"tool", program});
  common.push_back({"notes.txt", kind});
  struct writer {
    const char* head;
    std::vector<row> rows;  // beyond the common ones
  };
  const writer writers_and_kinds[] = {
      {R"("cmd":"save_state")", {{"pic.png", kind}, {"raw16.bin", kind}, {"mem_write_log_native.log", own}}},
      {R"("cmd":"screenshot")", {{"old.bin", kind}, {"tcp_save.bin", own}, {"fm_trace_native.log", own}}},
  };
  // The writers in the current directory: the same rules there, against
  // the runner's files that lie there or are the same file.
  std::vector<row> common_here = {{"last_error.log", own}, {"battery.bin", own}};
  for (const char* name : {".hidden", "sub/.ssh/authorized_keys", ".ssh/authorized_keys", "sub/.x/y.bin"})
    common_here.push_back({name, dot});
  common_here.push_back({"run.sh", program});
  common_here.push_back({"tool", program});
  common_here.push_back({"notes.txt", kind});
  const writer writers_here[] = {
      {R"("cmd":"dump_vram","size":16)", {{"old.bin", kind}, {"pic.png", kind}, {"mem_write_log_native.log", own}}},
      {R"("cmd":"dump_vram","size":32)", {{"raw16.bin", kind}}},
      {R"("cmd":"audio_wav","action":"start")", {{"old.bin", kind}, {"fm_trace_native.log", own}}},
      {R"("cmd":"audio_delivery_dump")", {{"pic.png", kind}, {"mem_write_log_native.log", own}}},
  };
  int id = 0;
  // Each writer asked for each name of its rows and of the shared ones.
  const auto all_refused = [&](const auto& some_writers, const std::vector<row>& shared) {
    for (const writer& w : some_writers) {
      std::vector<row> rows = shared;
      rows.insert(rows.end(), w.rows.begin(), w.rows.end());
      for (const row& r : rows) {
        const std::string request = "{\"id\":" + std::to_string(++id) + "," + w.head + ",\"path\":\"" + r.name + "\"}";
        EXPECT_EQ(ask(request), error_reply(id, r.refusal)) << request;
      }
    }
  };
  all_refused(writers_here, common_here);
  all_refused(writers_and_kinds, common);
  // write_memory puts the text of a key into work RAM; save_state must not
  // carry it into a dot-folder, nor over a script.
  EXPECT_EQ(ask(R"({"id":300,"cmd":"write_memory","addr":"FF0000","hex":"7373682D7273612041414141"})"),
            R"({"id":300,"ok":true,"bytes_written":12})");
  EXPECT_EQ(ask(R"({"id":301,"cmd":"save_state","path":"sub/.ssh/authorized_keys"})"), error_reply(301, dot));
  EXPECT_EQ(ask(R"({"id":302,"cmd":"save_state","path":"run.sh"})"), error_reply(302, program));
  EXPECT_EQ(audio_wav_active(), 0);
  EXPECT_EQ(tree(root), before);
  for (const auto& [name, bytes] : contents) EXPECT_EQ(read_bytes(name), bytes) << name;

  // Each writer still replaces a file of its own kind.
  EXPECT_EQ(ask(R"({"id":310,"cmd":"save_state","path":"old.bin"})"),
            R"({"id":310,"ok":true,"cmd":"save_state","path":"old.bin"})");
  EXPECT_EQ(ask(R"({"id":311,"cmd":"save_state"})"),
            R"({"id":311,"ok":true,"cmd":"save_state","path":"tcp_save.bin"})");
  EXPECT_EQ(ask(R"({"id":312,"cmd":"screenshot","path":"pic.png"})"),
            R"({"id":312,"ok":true,"cmd":"screenshot","path":"pic.png"})");
  EXPECT_EQ(ask(R"({"id":313,"cmd":"dump_vram","path":"raw16.bin","size":16})"),
            R"({"id":313,"ok":true,"path":"raw16.bin","offset":0,"size":16})");
  EXPECT_EQ(ask(R"({"id":314,"cmd":"memory_write_log","action":"on","addrs":[16711680]})").substr(0, 21),
            R"({"id":314,"ok":true,")");
  EXPECT_EQ(ask(R"({"id":315,"cmd":"memory_write_log","action":"off"})"), R"({"id":315,"ok":true})");
  EXPECT_EQ(read_bytes(exe / "old.bin").substr(0, 8), std::string("QXOWNS2\0", 8));
  EXPECT_NE(read_bytes(exe / "old.bin"), state);
  EXPECT_NE(read_bytes(home / "raw16.bin"), std::string(16, 'v')) << "the VRAM dump replaced the one here";
  EXPECT_EQ(read_bytes(exe / "raw16.bin"), std::string(16, 'v'));
  EXPECT_EQ(read_bytes(home / "mem_write_log_native.log").substr(0, 13), "# wall_frame ");
  EXPECT_NE(read_bytes(home / "mem_write_log_native.log"), "# wall_frame internal_frame\n");

  // An input script's writers follow the same list.
  struct script_row {
    const char* what;
    cmd_path_use use;
    u64 size;
    const char* name;
    const char* refusal;
  };
  const script_row script_rows[] = {
      {"SAVE_STATE", CMD_PATH_WRITE_STATE, 0, "native_save_1.bin", own},
      {"SAVE_STATE", CMD_PATH_WRITE_STATE, 0, "rom.bin", own},
      {"SAVE_STATE", CMD_PATH_WRITE_STATE, 0, "sub/.ssh/authorized_keys", dot},
      {"SAVE_STATE", CMD_PATH_WRITE_STATE, 0, "run.sh", program},
      {"SCREENSHOT", CMD_PATH_WRITE_PNG, 0, "native_save_9.bin.thumb", own},
      {"SCREENSHOT", CMD_PATH_WRITE_PNG, 0, "notes.txt", kind},
      {"DUMP_RAM", CMD_PATH_WRITE_DUMP, 65536, "ramdump_native.bin", own},
      {"DUMP_RAM", CMD_PATH_WRITE_DUMP, 65536, "annotations_from_disasm.csv", own},
      {"DUMP_RAM", CMD_PATH_WRITE_DUMP, 65536, "tcp_save.bin", own},
      {"DUMP_VRAM", CMD_PATH_WRITE_DUMP, 65536, "rom.srm.wrong-size", own},
      {"DUMP_VRAM", CMD_PATH_WRITE_DUMP, 65536, "raw16.bin", kind},
  };
  const std::set<std::string> before_script = tree(root);
  for (const script_row& r : script_rows) {
    SCOPED_TRACE(std::string(r.what) + " " + r.name);
    testing::internal::CaptureStderr();
    const int served = cmd_path_serve_script(r.what, r.name, r.use, r.size, [](const safe_file_target*) { return 1; });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(served, 0);
    EXPECT_EQ(err, std::string("[input_script] ") + r.what + " refused (" + r.refusal + "): " + r.name + "\n");
  }
  EXPECT_EQ(tree(root), before_script);

  cmd_path_set_program_files(nullptr, nullptr);
  sram_state = saved_sram;
  evidence_set_directory(nullptr);
}

}  // namespace
