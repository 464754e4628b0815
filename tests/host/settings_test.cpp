#include "host/settings.h"

#include "host/video.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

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
  ASSERT_EQ(Load("volume=10\n"            // before any section: ignored
                 "[Video]\nwindow_scale=5\n"  // case matters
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

TEST_F(SettingsTest, NumbersAndClamps) {
  struct Case {
    const char* text;
    i32 scale;
    i32 fullscreen;
  } cases[] = {
      {"window_scale=x\nfullscreen=7\n", 0, 2},
      {"window_scale=-3\nfullscreen=-1\n", -3, 0},
      {"window_scale=+5abc\nfullscreen=1.9\n", 5, 1},
      {"window_scale=99999999999\nfullscreen=99999999999\n", 2147483647, 2},
      {"window_scale=-99999999999\nfullscreen=\n", -2147483647 - 1, 0},
  };
  for (const Case& c : cases) {
    settings_defaults();
    ASSERT_EQ(Load(std::string("[video]\n") + c.text), 1);
    EXPECT_EQ(settings.window_scale, c.scale) << c.text;
    EXPECT_EQ(settings.fullscreen, c.fullscreen) << c.text;
  }
  ASSERT_EQ(Load("[audio]\nvolume=x\n"), 1);
  EXPECT_EQ(settings.volume, 0);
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
  EXPECT_EQ(p.deadzone, 150);  // clamped only when used
  EXPECT_EQ(p.key[INPUT_START], 40);
  EXPECT_EQ(p.key[INPUT_UP], 12);  // the other default keys stay
  struct Expect {
    int binding;
    i32 kind, index, sign;
  } expect[] = {
      {INPUT_A, INPUT_BIND_AXIS, 2, -1},    {INPUT_B, INPUT_BIND_AXIS, 3, 1},
      {INPUT_C, INPUT_BIND_BUTTON, 7, 0},   {INPUT_X, INPUT_BIND_NONE, 0, 0},
      {INPUT_Y, INPUT_BIND_BUTTON, 0, 0},   {INPUT_MODE, INPUT_BIND_AXIS, 0, -1},
      {INPUT_Z, INPUT_BIND_BUTTON, 10, 0},  // untouched default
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
