// The file names a debug client may give: the rules one by one, and every
// command that names a file refusing the names that reach outside its
// folder, while the files already there stay exactly as they were.
#include "diag/cmd_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "host/dumps.h"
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
  void SetUp() override {
    char templ[] = "/tmp/cmd_path_test_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root = templ;
    exe = root / "exe";
    fs::create_directories(exe / "sub");
    exe_dir_set_from_path((exe / "runner").c_str());
    CmdLoopback::SetUp();
  }
  void TearDown() override {
    CmdLoopback::TearDown();
    fs::remove_all(root);
  }
  const ExeDirGuard guard;
  fs::path root, exe;
};

TEST_F(ClientPaths, EveryFileCommandRefusesNamesOutsideItsFolder) {
  // Files a stray request would overwrite: one beside the executable's
  // folder, and one inside it whose name a longer name used to be cut to.
  const fs::path outside = root / "victim.bin", inside = exe / std::string(255, 'k');
  std::ofstream(outside, std::ios::binary) << "outside: the player's file";
  std::ofstream(inside, std::ios::binary) << "inside: the player's file";
  const std::set<std::string> before = tree(root);
  const scoped_cwd in_exe(exe.c_str());  // the folder of the dumps and the capture too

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
  struct command {
    const char* head;  // the request up to its file name's key
    const char* key;
  };
  const command commands[] = {
      {R"("cmd":"save_state")", "path"},
      {R"("cmd":"load_state")", "path"},
      {R"("cmd":"screenshot")", "path"},
      {R"("cmd":"dump_vram","size":16)", "path"},
      {R"("cmd":"audio_wav","action":"start")", "path"},
      {R"("cmd":"audio_delivery_dump")", "path"},
      {R"("cmd":"snd_dump")", "prefix"},
  };
  int id = 0;
  for (const command& c : commands) {
    for (const form& f : forms) {
      const bool prefix = std::strcmp(c.key, "prefix") == 0;
      if (prefix && f.json.empty()) continue;  // no prefix is the default
      const std::string request = "{\"id\":" + std::to_string(++id) + "," + c.head + ",\"" + c.key + "\":\"" +
                                  f.json + "\"}";
      EXPECT_EQ(ask(request), "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":\"" + f.error + "\"}")
          << request;
    }
  }
  EXPECT_EQ(audio_wav_active(), 0);  // no capture started
  EXPECT_EQ(read_bytes(outside), "outside: the player's file");
  EXPECT_EQ(read_bytes(inside), "inside: the player's file");
  EXPECT_EQ(tree(root), before);  // and nothing new anywhere

  // The same commands still write where they should.
  EXPECT_EQ(ask(R"({"id":90,"cmd":"dump_vram","path":"sub/v.bin","size":16})"),
            R"({"id":90,"ok":true,"path":"sub/v.bin","offset":0,"size":16})");
  EXPECT_EQ(fs::file_size(exe / "sub" / "v.bin"), 16u);
}

}  // namespace
