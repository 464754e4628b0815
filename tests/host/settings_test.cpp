#include "host/settings.h"

#include "host/video.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    video_default = {0, 0};
    input_config_defaults();
    settings_defaults();
    char name[] = "/tmp/settings_test_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // Writes the text as the whole file and reads it.
  int Load(const std::string& text) {
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return settings_load(path_.c_str());
  }

  // One file's text, the field it sets and its value after the load, and
  // the whole of what the load says ("" for nothing).
  struct NumberCase {
    const char* text;
    const char* field;
    i32 value;
    const char* err;
  };
  template <size_t N> void CheckCases(const NumberCase (&cases)[N]) {
    for (const NumberCase& c : cases) {
      SCOPED_TRACE(c.text);
      input_config_defaults();
      settings_defaults();
      testing::internal::CaptureStderr();
      ASSERT_EQ(Load(c.text), 1);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
      EXPECT_EQ(FieldNamed(c.field), c.value);
    }
  }

  // The value of a field by the name the case tables use.
  static i32 FieldNamed(const char* name) {
    const std::string f = name;
    const input_player_config& p1 = settings.players[0];
    if (f == "volume") return settings.volume;
    if (f == "window_scale") return settings.window_scale;
    if (f == "fullscreen") return settings.fullscreen;
    if (f == "widescreen") return settings.widescreen;
    if (f == "widescreen_cells") return settings.widescreen_cells;
    if (f == "linear_filter") return settings.linear_filter;
    if (f == "skip_launcher") return settings.skip_launcher;
    if (f == "ws_enabled") return settings.ws_enabled;
    if (f == "rewind_depth") return settings.rewind_depth;
    if (f == "rewind_interval") return settings.rewind_interval;
    if (f == "rewind_enabled") return settings.rewind_enabled;
    if (f == "p1.deadzone") return p1.deadzone;
    if (f == "p1.pad_type") return i32(p1.pad_type);
    if (f == "p1.device") return i32(p1.device);
    if (f == "p1.key.Start") return p1.key[INPUT_START];
    if (f == "p1.pad.C") return p1.pad[INPUT_C].index;
    ADD_FAILURE() << name;
    return -1;
  }

  std::string path_;
};

TEST_F(SettingsTest, DefaultsAndMissingFile) {
  EXPECT_EQ(settings.window_scale, 2);
  EXPECT_EQ(settings.fullscreen, 0);
  EXPECT_EQ(settings.linear_filter, 0);
  EXPECT_EQ(settings.widescreen, 0);
  EXPECT_EQ(settings.widescreen_cells, 8);
  EXPECT_EQ(settings.ws_enabled, 0);
  EXPECT_EQ(settings.ws_aspect, 0);
  EXPECT_EQ(settings.volume, 100);
  EXPECT_EQ(settings.skip_launcher, 0);
  EXPECT_EQ(settings.rewind_enabled, 1);
  EXPECT_EQ(settings.rewind_depth, 60);
  EXPECT_EQ(settings.rewind_interval, 6);

  settings.volume = 37;
  settings_record before = settings;
  EXPECT_EQ(settings_load("/nonexistent/dir/settings.ini"), 0);
  EXPECT_EQ(settings_load(nullptr), 0);
  EXPECT_EQ(std::memcmp(&before, &settings, sizeof settings), 0);

  // The adapter's default mode comes in through settings_defaults, players stay.
  settings.players[0].deadzone = 7;
  video_default = {1, 2};
  settings_defaults();
  EXPECT_EQ(settings.ws_enabled, 1);
  EXPECT_EQ(settings.ws_aspect, 2);
  EXPECT_EQ(settings.volume, 100);
  EXPECT_EQ(settings.players[0].deadzone, 7);
}

TEST_F(SettingsTest, EveryKeyOfTheFlatSections) {
  ASSERT_EQ(Load("[video]\n"
                 "window_scale=3\nfullscreen=1\nlinear_filter=1\nwidescreen=1\nwidescreen_cells=12\n"
                 "[audio]\nvolume=55\n"
                 "[launcher]\nskip_launcher=1\n"
                 "[mods.widescreen]\nenabled=1\naspect=21:9\n"
                 "[rewind]\nenabled=0\ndepth=120\ninterval=3\n"),
            1);
  EXPECT_EQ(settings.window_scale, 3);
  EXPECT_EQ(settings.fullscreen, 1);
  EXPECT_EQ(settings.linear_filter, 1);
  EXPECT_EQ(settings.widescreen, 1);
  EXPECT_EQ(settings.widescreen_cells, 12);
  EXPECT_EQ(settings.volume, 55);
  EXPECT_EQ(settings.skip_launcher, 1);
  EXPECT_EQ(settings.ws_enabled, 1);
  EXPECT_EQ(settings.ws_aspect, 2);
  EXPECT_EQ(settings.rewind_enabled, 0);
  EXPECT_EQ(settings.rewind_depth, 120);
  EXPECT_EQ(settings.rewind_interval, 3);
}

TEST_F(SettingsTest, SectionsAreMatchedExactly) {
  ASSERT_EQ(Load("volume=10\n"                 // before any section: ignored
                 "[Video]\nwindow_scale=5\n"   // case matters
                 "[ video]\nwindow_scale=6\n"  // no trimming inside the brackets
                 "[audio]\nvolume=20\n"
                 "[audio\nvolume=30\n"  // no ']': still in [audio]
                 "[nonsense]\nvolume=40\n"
                 "[video] trailing\nfullscreen=2\n"),
            1);
  EXPECT_EQ(settings.window_scale, 2);
  EXPECT_EQ(settings.volume, 30);
  EXPECT_EQ(settings.fullscreen, 2);
}

TEST_F(SettingsTest, LineSyntax) {
  ASSERT_EQ(Load("  [audio]  \r\n"
                 "# volume=1\n"
                 "; volume=2\n"
                 "volume 3\n"  // no '=': skipped
                 "\t volume \t=\t 77 \t\r\n"
                 "unknown=5\n"
                 "[video]\n"
                 "window_scale=4\n"
                 "window_scale=6\n"),  // a later line wins
            1);
  EXPECT_EQ(settings.volume, 77);
  EXPECT_EQ(settings.window_scale, 6);
}

// A file saved by a Windows editor: a UTF-8 byte-order mark before the first
// section and CR LF line ends read as if they were not there (the mark used
// to hide the first section, and every key in it with it). A mark anywhere
// but at the file's start is text like any other.
TEST_F(SettingsTest, AByteOrderMarkAndCrLfLineEndsReadAsClean) {
  ASSERT_EQ(Load("\xEF\xBB\xBF[video]\r\nwindow_scale = 3\r\nfullscreen=1\r\n[audio]\r\nvolume=55\r\n"), 1);
  EXPECT_EQ(settings.window_scale, 3);
  EXPECT_EQ(settings.fullscreen, 1);
  EXPECT_EQ(settings.volume, 55);
  settings_defaults();
  ASSERT_EQ(Load("\xEF\xBB\xBF# saved by an editor\r\n[audio]\r\nvolume=44\r\n"), 1);
  EXPECT_EQ(settings.volume, 44);
  settings_defaults();
  ASSERT_EQ(Load("[audio]\r\nvolume=33\r\n\xEF\xBB\xBF[video]\r\nwindow_scale=5\r\n"), 1);
  EXPECT_EQ(settings.volume, 33);
  EXPECT_EQ(settings.window_scale, 2) << "a mark inside the file is no section header";
}

TEST_F(SettingsTest, OverlongLinesAndStrayBytes) {
  // The tail of a line past 511 characters is not read as a line of its own;
  // the lines after it are.
  std::string comment = "#" + std::string(510, 'c') + "volume=1\n";
  std::string value = "volume=42" + std::string(502, ' ') + "volume=2\n";
  std::string nul = std::string("x\0y\n", 4) + "window_scale=5\n";
  ASSERT_EQ(Load("[audio]\n" + comment + "skip_launcher=9\n" + value + "[video]\n" + nul +
                 "fullscreen=1"),  // last line without a newline
            1);
  EXPECT_EQ(settings.volume, 42);
  EXPECT_EQ(settings.window_scale, 5);
  EXPECT_EQ(settings.fullscreen, 1);
  ASSERT_EQ(Load(""), 1);  // an empty file reads fine and changes nothing
  EXPECT_EQ(settings.volume, 42);
}

// A value that is not a number written whole keeps what the key held (its
// default here) and says so in one line naming the key; so does a number
// outside a range of this program's own (widescreen cells, devices,
// scancodes, controller buttons and axes). The on/off switches name the
// values they take. volume = x used to mute the sound and window_scale = x
// to give scale 1.
TEST_F(SettingsTest, BadNumbersKeepTheDefaultWithALineNamingTheKey) {
  const NumberCase cases[] = {
      {"[audio]\nvolume=x\n", "volume", 100,
       "[config] settings.ini [audio] volume = 'x' is not a number from 0 to 100; keeping 100\n"},
      {"[audio]\nvolume=+40\n", "volume", 40, ""},
      {"[audio]\nvolume=0\nvolume=12abc\n", "volume", 0,  // an earlier line's value stays
       "[config] settings.ini [audio] volume = '12abc' is not a number from 0 to 100; keeping 0\n"},
      {"[video]\nwindow_scale=x\n", "window_scale", 2,
       "[config] settings.ini [video] window_scale = 'x' is not a number from 1 to 8; keeping 2\n"},
      {"[video]\nwindow_scale=\n", "window_scale", 2,
       "[config] settings.ini [video] window_scale = '' is not a number from 1 to 8; keeping 2\n"},
      {"[video]\nwindow_scale=--3\n", "window_scale", 2,
       "[config] settings.ini [video] window_scale = '--3' is not a number from 1 to 8; keeping 2\n"},
      {"[video]\nwindow_scale=8\n", "window_scale", 8, ""},
      {"[video]\nfullscreen=1.9\n", "fullscreen", 0,
       "[config] settings.ini [video] fullscreen = '1.9' is not a number from 0 to 2; keeping 0\n"},
      {"[video]\nwidescreen_cells=2000\n", "widescreen_cells", 8,
       "[config] settings.ini [video] widescreen_cells = '2000' is not a number from 0 to 1024; keeping 8\n"},
      {"[video]\nlinear_filter=on\n", "linear_filter", 0,
       "[config] settings.ini [video] linear_filter = 'on' is not a number (0 is off, any other number on); "
       "keeping 0\n"},
      {"[video]\nwidescreen=99999999999\n", "widescreen", 2147483647, ""},  // on, whatever its size
      {"[launcher]\nskip_launcher=yes\n", "skip_launcher", 0,
       "[config] settings.ini [launcher] skip_launcher = 'yes' is not a number (0 is off, any other number on); "
       "keeping 0\n"},
      {"[mods.widescreen]\nenabled=true\n", "ws_enabled", 0,
       "[config] settings.ini [mods.widescreen] enabled = 'true' is not a number (1 is on, any other number off); "
       "keeping 0\n"},
      {"[rewind]\ndepth=500abc\n", "rewind_depth", 60,
       "[config] settings.ini [rewind] depth = '500abc' is not a number from 4 to 240; keeping 60\n"},
      {"[rewind]\nenabled=no\n", "rewind_enabled", 1,
       "[config] settings.ini [rewind] enabled = 'no' is not a number (0 is off, any other number on); keeping 1\n"},
      {"[input.p1]\npad_type=six\n", "p1.pad_type", 0,
       "[config] settings.ini [input.p1] pad_type = 'six' is not a number (1 is a six-button pad, any other number "
       "three-button); keeping 0\n"},
      {"[input.p1]\ndevice=4\n", "p1.device", 3,
       "[config] settings.ini [input.p1] device = '4' is not a number from 0 to 3; keeping 3\n"},
      {"[input.p1]\nkey.Start=600\n", "p1.key.Start", 40,
       "[config] settings.ini [input.p1] key.Start = '600' is not a number from 0 to 511; keeping 40\n"},
      {"[input.p1]\npad.C=button:99\n", "p1.pad.C", 2,
       "[config] settings.ini [input.p1] pad.C = 'button:99' names no button from 0 to 20; the binding stays\n"},
      {"[input.p1]\npad.C=axis:x:-\n", "p1.pad.C", 2,
       "[config] settings.ini [input.p1] pad.C = 'axis:x:-' names no axis from 0 to 5; the binding stays\n"},
  };
  CheckCases(cases);
}

// A number outside the bounds a key has (the window's scale, the fullscreen
// mode, the volume, a dead zone, the rewind ring's depth and interval) is
// brought to the nearer bound, with one line naming the key, the value given
// and the value used. window_scale = 12 used to keep scale 2 and depth = 500
// kept 60 snapshots.
TEST_F(SettingsTest, OutOfRangeNumbersAreClampedWithALineNamingTheKey) {
  const NumberCase cases[] = {
      {"[video]\nwindow_scale=12\n", "window_scale", 8,
       "[config] settings.ini [video] window_scale = 12 is outside 1..8; using 8\n"},
      {"[video]\nwindow_scale=0\n", "window_scale", 1,
       "[config] settings.ini [video] window_scale = 0 is outside 1..8; using 1\n"},
      {"[video]\nwindow_scale=-3\n", "window_scale", 1,
       "[config] settings.ini [video] window_scale = -3 is outside 1..8; using 1\n"},
      {"[video]\nwindow_scale=99999999999\n", "window_scale", 8,
       "[config] settings.ini [video] window_scale = 99999999999 is outside 1..8; using 8\n"},
      {"[video]\nwindow_scale=-99999999999999999999\n", "window_scale", 1,
       "[config] settings.ini [video] window_scale = -99999999999999999999 is outside 1..8; using 1\n"},
      // clang-format off
      {"[video]\nwindow_scale=1\n", "window_scale", 1, ""},
      {"[video]\nfullscreen=7\n", "fullscreen", 2, "[config] settings.ini [video] fullscreen = 7 is outside 0..2; using 2\n"},
      {"[video]\nfullscreen=-1\n", "fullscreen", 0, "[config] settings.ini [video] fullscreen = -1 is outside 0..2; using 0\n"},
      {"[audio]\nvolume=150\n", "volume", 100, "[config] settings.ini [audio] volume = 150 is outside 0..100; using 100\n"},
      {"[audio]\nvolume=-5\n", "volume", 0, "[config] settings.ini [audio] volume = -5 is outside 0..100; using 0\n"},
      // clang-format on
      {"[rewind]\ndepth=500\n", "rewind_depth", 240,
       "[config] settings.ini [rewind] depth = 500 is outside 4..240; using 240\n"},
      {"[rewind]\ndepth=+3\n", "rewind_depth", 4,
       "[config] settings.ini [rewind] depth = +3 is outside 4..240; using 4\n"},
      {"[rewind]\ndepth=4\ndepth=240\n", "rewind_depth", 240, ""},
      {"[rewind]\ninterval=0\n", "rewind_interval", 1,
       "[config] settings.ini [rewind] interval = 0 is outside 1..60; using 1\n"},
      {"[rewind]\ninterval=61\n", "rewind_interval", 60,
       "[config] settings.ini [rewind] interval = 61 is outside 1..60; using 60\n"},
      {"[rewind]\ninterval=60\n", "rewind_interval", 60, ""},
      {"[input.p1]\ndeadzone=150\n", "p1.deadzone", 100,
       "[config] settings.ini [input.p1] deadzone = 150 is outside 0..100; using 100\n"},
      {"[input.p1]\ndeadzone=-1\n", "p1.deadzone", 0,
       "[config] settings.ini [input.p1] deadzone = -1 is outside 0..100; using 0\n"},
  };
  CheckCases(cases);
}

// Odd files at the name: a pipe and a link to /dev/zero are refused at once
// (they used to hold or flood the start-up), with a line; a file past the
// size bound is read up to it, with a line.
TEST_F(SettingsTest, PipesDevicesAndHugeFilesAreNotReadWhole) {
  const std::string fifo = path_ + ".fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = path_ + ".zero";
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  for (const std::string& odd : {fifo, zero}) {
    SCOPED_TRACE(odd);
    settings.volume = 37;
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(settings_load(odd.c_str()), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[config] " + odd + " is not a readable file (", 0), 0u) << err;
    EXPECT_EQ(settings.volume, 37);
  }
  std::remove(fifo.c_str());
  std::remove(zero.c_str());

  // A volume line beyond the first MiB is not reached.
  std::string big = "[audio]\nvolume=20\n" + std::string(SETTINGS_FILE_LIMIT, '#') + "\nvolume=90\n";
  testing::internal::CaptureStderr();
  ASSERT_EQ(Load(big), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[config] " + path_ + " is larger than 1048576 bytes; reading stops there\n");
  EXPECT_EQ(settings.volume, 20);
}

TEST_F(SettingsTest, WidescreenAndRewindSwitches) {
  video_default = {1, 3};
  settings_defaults();
  ASSERT_EQ(Load("[mods.widescreen]\nenabled=2\naspect=bogus\n[rewind]\nenabled=5\n"), 1);
  EXPECT_EQ(settings.ws_enabled, 0);  // only exactly 1 turns it on
  EXPECT_EQ(settings.ws_aspect, 0);
  EXPECT_EQ(settings.rewind_enabled, 1);

  const char* names[] = {"adaptive", "fit", "16:9", "21:9", "32:9"};
  const i32 index[] = {0, 0, 1, 2, 3};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Load(std::string("[mods.widescreen]\naspect=") + names[i] + "\n"), 1);
    EXPECT_EQ(settings.ws_aspect, index[i]) << names[i];
  }
}

TEST_F(SettingsTest, PlayerKeys) {
  ASSERT_EQ(Load("[input.p2]\n"
                 "device=1\n"
                 "pad_type=1\n"
                 "deadzone=150\n"
                 "key.start=99\n"  // binding names are case-sensitive
                 "key.Start=40\n"
                 "key.Nope=5\n"
                 "pad.A=axis:2:-\n"
                 "pad.B=axis:3\n"
                 "pad.C=button:7\n"
                 "pad.X=none\n"
                 "pad.Y=button:x\n"
                 "pad.Mode=axis:-\n"
                 "[input.p6]\n"
                 "device=3\n"),
            1);
  const input_player_config& p = settings.players[1];
  EXPECT_EQ(p.device, 1u);
  EXPECT_EQ(p.pad_type, 1u);
  EXPECT_EQ(p.deadzone, 100);  // brought to its bound
  EXPECT_EQ(p.key[INPUT_START], 40);
  EXPECT_EQ(p.key[INPUT_UP], 12);  // the other default keys stay
  struct Expect {
    int binding;
    i32 kind, index, sign;
  } expect[] = {
      // clang-format off
      {INPUT_A, INPUT_BIND_AXIS, 2, -1},    {INPUT_B, INPUT_BIND_AXIS, 3, 1},
      {INPUT_C, INPUT_BIND_BUTTON, 7, 0},   {INPUT_X, INPUT_BIND_NONE, 0, 0},
      {INPUT_Y, INPUT_BIND_BUTTON, 9, 0},   {INPUT_MODE, INPUT_BIND_BUTTON, 4, 0},  // no number: defaults stay
      {INPUT_Z, INPUT_BIND_BUTTON, 10, 0},  // untouched default
      // clang-format on
  };
  for (const Expect& e : expect) {
    EXPECT_EQ(p.pad[e.binding].kind, e.kind) << input_binding_name(e.binding);
    EXPECT_EQ(p.pad[e.binding].index, e.index) << input_binding_name(e.binding);
    EXPECT_EQ(p.pad[e.binding].sign, e.sign) << input_binding_name(e.binding);
  }
  EXPECT_EQ(settings.players[5].device, 3u);
  EXPECT_EQ(settings.players[0].device, 3u);  // player 1 untouched
  EXPECT_EQ(settings.players[0].key[INPUT_START], 40);
}

TEST(SettingsTrim, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""}, {" \t ", ""}, {"a", "a"}, {" \ta b\t \r\n", "a b"}, {"\r\nx", "\r\nx"}, {"x\n\r \t", "x"},
  };
  for (const Case& c : cases) {
    char buffer[32];
    std::strcpy(buffer, c.in);
    EXPECT_STREQ(settings_trim(buffer), c.out) << '"' << c.in << '"';
  }
}

TEST(WidescreenNames, ParseDefaultAndAspectIndex) {
  struct Case {
    const char* text;
    int result, enabled, aspect;
  } cases[] = {
      {nullptr, 1, 0, 0}, {"off", 1, 0, 0},  {"adaptive", 1, 1, 0}, {"fit", 1, 1, 0},
      {"16:9", 1, 1, 1},  {"21:9", 1, 1, 2}, {"32:9", 1, 1, 3},
  };
  for (const Case& c : cases) {
    video_default = {7, 7};
    EXPECT_EQ(widescreen_parse_default(c.text), c.result);
    EXPECT_EQ(video_default.enabled, c.enabled);
    EXPECT_EQ(video_default.aspect, c.aspect);
  }
  for (const char* bad : {"Off", "stage", "", "16:10"}) {
    video_default = {1, 2};
    EXPECT_EQ(widescreen_parse_default(bad), 0) << bad;
    EXPECT_EQ(video_default.enabled, 1);
    EXPECT_EQ(video_default.aspect, 2);
  }
  EXPECT_EQ(widescreen_aspect_index(nullptr), -1);
  EXPECT_EQ(widescreen_aspect_index("off"), -1);
  EXPECT_EQ(widescreen_aspect_index("adaptive"), 0);
  EXPECT_EQ(widescreen_aspect_index("32:9"), 3);
}

std::string g_mode;
int record_mode(const char* mode) {
  g_mode = mode;
  return 1;
}

TEST(WidescreenNames, ApplySettings) {
  custom_renderer renderer = {};
  renderer.set_mode = record_mode;
  struct Case {
    i32 enabled, aspect;
    const char* mode;
  } cases[] = {{0, 2, "off"}, {1, 0, "fit"}, {1, 1, "16:9"}, {1, 3, "32:9"}, {1, 4, "fit"}, {1, -1, "fit"}};
  for (const Case& c : cases) {
    settings.ws_enabled = c.enabled;
    settings.ws_aspect = c.aspect;
    g_mode.clear();
    widescreen_apply_settings(&renderer);
    EXPECT_EQ(g_mode, c.mode);
  }
  g_mode.clear();
  widescreen_apply_settings(nullptr);  // nothing happens
  EXPECT_EQ(g_mode, "");
}

}  // namespace
