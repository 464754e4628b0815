/*
 * Unit tests for the host video layer: the line sink and line target that put emulator rows into a
 * frame buffer with a 512-pixel stride, the hooks of a game's custom renderer, the widescreen
 * margin and canvas, the picture's logical size and window sizes, configuration from settings and
 * environment, and a headless SDL side. The fake renderer hooks below write into the global
 * `rlog`, and tests read it back to see what the video code called and with which arguments.
 * `VideoTest` clears the environment and video state and hands the adapter its own `spec` and
 * `profile`. Tests then change those records and expect the video code to follow. `VideoSdlTest`
 * adds a hidden window, a software renderer and a streaming texture on SDL's dummy driver.
 */
#include "host/video.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/glue_peek.h"
#include "core/glue_state.h"
#include "game/adapter.h"
#include "host/screen.h"
#include "host/video_internal.h"
#include "machine/machine_state.h"
#include "machine/vdp_render.h"
#include "tests/support/test_adapter.h"

namespace {

// These variables are cleared before and after every test, so nothing in the shell that runs the
// tests changes the results and no test's `setenv` reaches the next test.
const char* const VIDEO_ENV[] = {"GENESIS_WIDESCREEN", "GENESIS_WIDESCREEN_COLUMNS", "GENESIS_WS_BARS",
                                 "GENESIS_WS_BGDIAG", "GENESIS_FORCE_MAX_TEXTURE_W"};

// ---- A recording custom renderer ---------------------------------------------------

struct renderer_log {
  // Returned by `fake_is_active`; nonzero makes the custom renderer count as active, which the
  // 16:9 window size and width negotiation need.
  int active;
  // Returned by `fake_desired_width`; negotiation gives no custom width when this is below 320.
  int desired;
  // Returned by `fake_set_mode`; 0 makes the debug mode switch report failure.
  int accept_mode;
  // The last mode string passed to set_mode; an empty value shows the renderer was never asked.
  std::string last_mode;
  // Calls to convert_line and the arguments of the last one.
  int convert_calls;
  u32 convert_row;
  u32 convert_count;
  u32* convert_destination;
  int convert_width;
  // Calls to post_line and the arguments of the last one.
  int post_calls;
  u32* post_destination;
  int post_width;
  // Calls to render_line and the arguments of the last one.
  int render_calls;
  u32 render_width;
  machine_fetch_fn render_fetch;
  line_request* render_request;
  // The four arguments of the last desired_width call, in order.
  int desired_args[4];
};
// A single global, because the hooks are plain function pointers with no context argument; each
// `SetUp` resets it by assigning a fresh `renderer_log{}`.
renderer_log rlog;

// Keeps a copy of the mode, because the caller's string may not outlive the call.
int fake_set_mode(const char* mode) {
  rlog.last_mode = mode;
  return rlog.accept_mode;
}
int fake_is_active() { return rlog.active; }
// Records what the video code offers, so negotiation tests can check the sizes it passes.
int fake_desired_width(int w, int h, int bw, int bh) {
  rlog.desired_args[0] = w;
  rlog.desired_args[1] = h;
  rlog.desired_args[2] = bw;
  rlog.desired_args[3] = bh;
  return rlog.desired;
}
// Records the call but writes nothing to `destination`, so a row that stays zero proves that the
// line was converted and not copied.
void fake_convert_line(machine_state*, u32 row, const u32*, u32 count, u32* destination, int width) {
  ++rlog.convert_calls;
  rlog.convert_row = row;
  rlog.convert_count = count;
  rlog.convert_destination = destination;
  rlog.convert_width = width;
}
// Records only the row's destination and width.
void fake_post_line(machine_state*, u32, u32* destination, int out_width) {
  ++rlog.post_calls;
  rlog.post_destination = destination;
  rlog.post_width = out_width;
}
// Records the source width, the fetch function and the request pointer, and draws nothing.
void fake_render_line(machine_state*, u32, u32 width, u32*, int, machine_fetch_fn fetch, line_request* request) {
  ++rlog.render_calls;
  rlog.render_width = width;
  rlog.render_fetch = fetch;
  rlog.render_request = request;
}

// Fills every hook, so both the deferred `render_line` path and `post_line` are available.
const custom_renderer FULL_RENDERER = {fake_set_mode,     fake_is_active, fake_desired_width,
                                       fake_convert_line, fake_post_line, fake_render_line};
// Has no `post_line` and no `render_line`, so deferred rendering is unavailable, and the line sink
// can only convert lines or copy them.
const custom_renderer BARE_RENDERER = {fake_set_mode,     fake_is_active, fake_desired_width,
                                       fake_convert_line, nullptr,        nullptr};

// Copies the shared test spec and changes only its renderer, so every other field keeps the test
// adapter's values.
game_spec_record spec_with(const custom_renderer* renderer) {
  game_spec_record s = test_game_spec;
  s.custom_renderer = renderer;
  return s;
}

// A widescreen-capable profile whose gates live in work RAM.
constexpr u32 MODE_ADDR = 0xFF0010;
// Read through the fake peeks or glue memory: any nonzero byte here turns the margin on.
constexpr u32 ENABLE_ADDR = 0xFF0012;
// A 16-bit word; any nonzero value blocks the margin, including 0x100, whose low byte is zero.
constexpr u32 BLOCK_ADDR = 0xFF0014;
// Where `video_begin_frame` writes the current margin in pixels, so the game can read it.
constexpr u32 MARGIN_ADDR = 0xFF0020;
// A byte that `video_begin_frame` sets to 1 on a frame where the margin appears.
constexpr u32 STARTED_ADDR = 0xFF0022;

// The test profile with only the widescreen-capable flag set; tests add modes, gates and caps on
// top of it.
game_profile_record capable_profile() {
  game_profile_record p = test_game_profile;
  p.widescreen_capable = 1;
  return p;
}

// The base fixture for tests that do not need SDL: the video code and adapter start from their
// reset state, and the records are fresh copies every time.
class VideoTest : public testing::Test {
 protected:
  void SetUp() override {
    // Clears the variables before `video_reset`, so the reset cannot pick up a value left over
    // from the shell.
    for (const char* name : VIDEO_ENV) unsetenv(name);
    video_reset();
    rlog = renderer_log{};
    spec = test_game_spec;
    profile = test_game_profile;
    // Points the adapter at this fixture's records; a test can later assign to `spec` or
    // `profile`, for example to install a custom renderer.
    adapter_use(&spec, &profile);
  }
  void TearDown() override {
    for (const char* name : VIDEO_ENV) unsetenv(name);
    video_reset();
    // Passing null pointers brings back this game's own records, so the adapter keeps no pointer
    // into a fixture that is being destroyed.
    adapter_use(nullptr, nullptr);
  }

  game_spec_record spec{};
  game_profile_record profile{};
};

// ---- Line sink ---------------------------------------------------------------------

TEST_F(VideoTest, LineSinkCopiesRowsAndTracksTheWidth) {
  // Six hundred pixels, wider than the 512-pixel stride, so one row can test the cut at the
  // stride.
  std::vector<u32> line(600);
  // Each pixel holds its own index under an opaque alpha, so any misplaced copy shows up as the
  // wrong value.
  for (u32 i = 0; i < line.size(); ++i) line[i] = 0xFF000000u | i;
  u32* pixels = video_framebuffer.pixels;
  pixels[3 * 512] = 0x12345678;  // first pixel of row 3

  // The first argument is left null, because the sink is not expected to touch the machine for a
  // plain copy.
  video_line_sink(nullptr, 2, line.data(), 320);
  EXPECT_EQ(video_framebuffer.out_width, 320);
  EXPECT_EQ(std::memcmp(pixels + 2 * 512, line.data(), 320 * 4), 0);

  // A line wider than the stride is cut at the stride.
  video_line_sink(nullptr, 2, line.data(), 600);
  // The reported width is the line's full 600 pixels, even though only 512 of them fit in the row.
  EXPECT_EQ(video_framebuffer.out_width, 600);
  // Pixel 511 is the last one stored in row 2.
  EXPECT_EQ(pixels[2 * 512 + 511], line[511]);
  // Row 3 keeps its marker, so the extra 88 pixels did not spill into the next row.
  EXPECT_EQ(pixels[3 * 512], 0x12345678u);

  // Rows past 479 are dropped, but the width is still taken.
  video_line_sink(nullptr, 479, line.data(), 256);
  // Row 479 is the last row the buffer holds.
  EXPECT_EQ(pixels[479 * 512 + 255], line[255]);
  video_line_sink(nullptr, 480, line.data(), 320);
  EXPECT_EQ(video_framebuffer.out_width, 320);
  // The largest row number is dropped as well, so an out-of-range row cannot wrap around into a
  // valid one.
  video_line_sink(nullptr, 0xFFFFFFFF, line.data(), 256);
  EXPECT_EQ(video_framebuffer.out_width, 256);
}

// The frame loop composes a row straight into the frame buffer where the
// sink would only copy it there: the row's own pixels, which the sink then
// leaves as they are.
TEST_F(VideoTest, LineTargetIsTheFrameBufferRowUnlessConverted) {
  // `line_target` lets the frame loop compose a row in place instead of handing a separate line to
  // the sink.
  ASSERT_NE(video_line_ops.line_target, nullptr);
  u32* pixels = video_framebuffer.pixels;
  EXPECT_EQ(video_line_ops.line_target(nullptr, 0), pixels);
  EXPECT_EQ(video_line_ops.line_target(nullptr, 479), pixels + 479 * 512);
  // Any row past the buffer's 480 rows gets no target, just as the sink drops it.
  EXPECT_EQ(video_line_ops.line_target(nullptr, 480), nullptr);
  EXPECT_EQ(video_line_ops.line_target(nullptr, 0xFFFFFFFF), nullptr);

  u32* row = video_line_ops.line_target(nullptr, 4);
  ASSERT_EQ(row, pixels + 4 * 512);
  for (u32 i = 0; i < 320; ++i) row[i] = 0xFF000000u | i;
  // Source and destination are the same memory here, so the sink has to leave the row as it is;
  // the loop below checks all 320 pixels.
  video_line_sink(nullptr, 4, row, 320);
  EXPECT_EQ(video_framebuffer.out_width, 320);
  for (u32 i = 0; i < 320; ++i) ASSERT_EQ(pixels[4 * 512 + i], 0xFF000000u | i) << i;

  // A custom width converts the line into the row: it needs its own source.
  spec = spec_with(&FULL_RENDERER);
  // Any nonzero custom width makes the sink convert lines, so a converted row needs its own source
  // and cannot be written in place.
  custom_width = 400;
  EXPECT_EQ(video_line_ops.line_target(nullptr, 4), nullptr);
}

TEST_F(VideoTest, LineSinkHandsRowsToTheCustomRenderer) {
  spec = spec_with(&FULL_RENDERER);
  const u32 line[8] = {1, 2, 3, 4, 5, 6, 7, 8};

  // Without a custom width the line is copied, and post_line still runs.
  video_line_sink(nullptr, 5, line, 8);
  // With `custom_width` at 0 the sink copies the line and never calls convert.
  EXPECT_EQ(rlog.convert_calls, 0);
  EXPECT_EQ(video_framebuffer.pixels[5 * 512 + 7], 8u);
  EXPECT_EQ(rlog.post_calls, 1);
  // `post_line` receives the frame-buffer row itself, at row 5 × 512.
  EXPECT_EQ(rlog.post_destination, video_framebuffer.pixels + 5 * 512);
  EXPECT_EQ(rlog.post_width, 8);

  custom_width = 400;
  video_line_sink(nullptr, 7, line, 8);
  // With a custom width, `out_width` takes the renderer's width (400) and not the 8 pixels of the
  // source line.
  EXPECT_EQ(video_framebuffer.out_width, 400);
  EXPECT_EQ(rlog.convert_calls, 1);
  EXPECT_EQ(rlog.convert_row, 7u);
  EXPECT_EQ(rlog.convert_count, 8u);
  EXPECT_EQ(rlog.convert_destination, video_framebuffer.pixels + 7 * 512);
  EXPECT_EQ(rlog.convert_width, 400);
  EXPECT_EQ(rlog.post_calls, 2);
  EXPECT_EQ(rlog.post_width, 400);
  // The fake convert writes nothing, so this zero shows that the sink did not copy the line as
  // well.
  EXPECT_EQ(video_framebuffer.pixels[7 * 512], 0u);  // converted, not copied

  // A row past the buffer reaches neither hook; both counts stay as they were.
  video_line_sink(nullptr, 480, line, 8);
  EXPECT_EQ(rlog.convert_calls, 1);
  EXPECT_EQ(rlog.post_calls, 2);
}

TEST_F(VideoTest, DeferredLineRendererNeedsAWidthAndRenderLine) {
  EXPECT_EQ(video_custom_line_available(nullptr), 0);  // no custom renderer
  // The bare renderer has a custom width but no `render_line`, so the deferred path stays
  // unavailable.
  spec = spec_with(&BARE_RENDERER);
  custom_width = 400;
  EXPECT_EQ(video_custom_line_available(nullptr), 0);  // no render_line
  spec = spec_with(&FULL_RENDERER);
  EXPECT_EQ(video_custom_line_available(nullptr), 1);
  custom_width = 0;
  EXPECT_EQ(video_custom_line_available(nullptr), 0);

  custom_width = 400;
  line_request request{};
  // The renderer receives the source width 320, while the frame's width becomes the custom 400.
  video_custom_render_line(nullptr, &machine, 9, 320, machine_fetch_line, &request);
  EXPECT_EQ(video_framebuffer.out_width, 400);
  EXPECT_EQ(rlog.render_calls, 1);
  EXPECT_EQ(rlog.render_width, 320u);
  EXPECT_EQ(rlog.render_fetch, machine_fetch_line);
  EXPECT_EQ(rlog.render_request, &request);
  EXPECT_EQ(rlog.post_calls, 1);
  EXPECT_EQ(rlog.post_destination, video_framebuffer.pixels + 9 * 512);
  EXPECT_EQ(rlog.post_width, 400);

  // Clearing the width first shows that a row past the buffer still sets `out_width` to 400, even
  // though render_line is not called.
  video_framebuffer.out_width = 0;
  video_custom_render_line(nullptr, &machine, 480, 320, machine_fetch_line, &request);
  EXPECT_EQ(video_framebuffer.out_width, 400);
  EXPECT_EQ(rlog.render_calls, 1);

  // The frame loop reaches these two functions through `video_line_ops`, so the table has to point
  // at them.
  EXPECT_EQ(video_line_ops.available, video_custom_line_available);
  EXPECT_EQ(video_line_ops.render_line, video_custom_render_line);
}

// ---- Widescreen margin ---------------------------------------------------------------

u8 peek_mode = 0;
// Starts at 1 so that cases with no enable gate are not disabled by accident.
u8 peek_enable = 1;
u16 peek_block = 0;
// Only the three gate addresses answer; every other address reads 0.
u8 fake_peek8(u32 address) { return address == MODE_ADDR ? peek_mode : (address == ENABLE_ADDR ? peek_enable : 0); }
u16 fake_peek16(u32 address) { return address == BLOCK_ADDR ? peek_block : 0; }

// The margin is eight pixels per cell on each side: 8 cells give 64 and 12 give 96, and a
// `max_cells` cap of 4 lowers 8 cells to 32. A cap of 0 means no cap. A nonempty widescreen-mode
// list takes precedence over the gameplay list. Empty lists, or lists without a mode address, do
// not gate. The enable byte gates only when its address is set, and any nonzero value counts; the
// same holds for the block word, where nonzero blocks.
TEST_F(VideoTest, MarginFollowsTheProfilesModesAndGates) {
  struct {
    const char* what;
    i32 max_cells;
    std::vector<u8> ws_modes;
    std::vector<u8> gameplay_modes;
    u32 mode_addr;
    u32 enable_addr;
    u32 block_addr;
    u8 mode;
    u8 enable;
    u16 block;
    i32 cells;
    u32 margin;
  } cases[] = {
      {"no gates", 0, {}, {}, 0, 0, 0, 0, 1, 0, 8, 64},
      {"cap lowers the cells", 4, {}, {}, 0, 0, 0, 0, 1, 0, 8, 32},
      {"cap above the cells", 20, {}, {}, 0, 0, 0, 0, 1, 0, 8, 64},
      {"mode in the widescreen list", 0, {3, 5}, {9}, MODE_ADDR, 0, 0, 5, 1, 0, 8, 64},
      {"mode not in the widescreen list", 0, {3, 5}, {9}, MODE_ADDR, 0, 0, 9, 1, 0, 8, 0},
      {"gameplay list when no widescreen list", 0, {}, {9}, MODE_ADDR, 0, 0, 9, 1, 0, 8, 64},
      {"not a gameplay mode", 0, {}, {9}, MODE_ADDR, 0, 0, 3, 1, 0, 8, 0},
      {"empty lists do not gate", 0, {}, {}, MODE_ADDR, 0, 0, 3, 1, 0, 8, 64},
      {"lists ignored without a mode address", 0, {3}, {}, 0, 0, 0, 9, 1, 0, 8, 64},
      {"enable byte clear", 0, {}, {}, 0, ENABLE_ADDR, 0, 0, 0, 0, 8, 0},
      {"enable byte set", 0, {}, {}, 0, ENABLE_ADDR, 0, 0, 2, 0, 8, 64},
      {"block word set", 0, {}, {}, 0, 0, BLOCK_ADDR, 0, 1, 0x100, 8, 0},
      {"block word clear", 0, {}, {}, 0, 0, BLOCK_ADDR, 0, 1, 0, 12, 96},
  };
  // Each case starts from a fresh capable profile and copies its lists into the profile's fixed
  // arrays along with their counts.
  for (const auto& c : cases) {
    game_profile_record p = capable_profile();
    p.widescreen_max_cells = c.max_cells;
    std::copy(c.ws_modes.begin(), c.ws_modes.end(), p.widescreen_modes);
    p.widescreen_mode_count = static_cast<i32>(c.ws_modes.size());
    std::copy(c.gameplay_modes.begin(), c.gameplay_modes.end(), p.gameplay_modes);
    p.gameplay_mode_count = static_cast<i32>(c.gameplay_modes.size());
    p.game_mode_addr = c.mode_addr;
    p.widescreen_enable_addr = c.enable_addr;
    p.widescreen_block_addr = c.block_addr;
    peek_mode = c.mode;
    peek_enable = c.enable;
    peek_block = c.block;
    EXPECT_EQ(video_widescreen_margin_for(&p, c.cells, fake_peek8, fake_peek16), c.margin) << c.what;
  }
}

TEST_F(VideoTest, BeginFrameWithThisGamesAdapterNeverWidens) {
  // This game's records are not widescreen-capable, so the request made below is not enough on its
  // own.
  adapter_use(nullptr, nullptr);  // this game's records: not widescreen-capable
  video_internal.widescreen_request = 1;
  video_internal.widescreen_bars_black = 0;
  video_internal.plane_b_diag = 1;
  // Margin and minimum width are set beforehand, so the zeros checked below show that
  // `video_begin_frame` cleared them.
  vdp_set_widescreen_margin(50);
  vdp_set_min_output_width(400);
  video_begin_frame();
  EXPECT_EQ(vdp_margin, 0);
  EXPECT_EQ(vdp_min_width, 0);
  EXPECT_EQ(vdp_black_margins, 0);
  // The Plane B diagnostic is left on by `video_begin_frame`, even though the margins are cleared.
  EXPECT_NE(vdp_b_diag, 0);
  EXPECT_EQ(widescreen_margin, 0u);
  EXPECT_EQ(custom_width, 0);
  // Turns the diagnostic off again, because VDP state outlives the fixture.
  vdp_set_plane_b_diag(0);
}

TEST_F(VideoTest, BeginFrameSetsTheRendererAndTheGamesVariables) {
  profile = capable_profile();
  profile.game_mode_addr = MODE_ADDR;
  // A single widescreen mode, 0x0C, which the byte at `MODE_ADDR` is set to below.
  profile.widescreen_modes[0] = 0x0C;
  profile.widescreen_mode_count = 1;
  // A cap of 6 cells gives a 48-pixel margin, less than the 64 that the default 8 cells would
  // give.
  profile.widescreen_max_cells = 6;
  profile.widescreen_margin_addr = MARGIN_ADDR;
  profile.widescreen_started_addr = STARTED_ADDR;
  glue_poke8(MODE_ADDR, 0x0C);
  // Filled with 0xFFFF first, so that a written margin of 0 can be seen.
  glue_poke16(MARGIN_ADDR, 0xFFFF);
  glue_poke8(STARTED_ADDR, 0);

  // Without the request nothing widens, and the margin variable gets 0.
  video_begin_frame();
  EXPECT_EQ(vdp_margin, 0);
  EXPECT_EQ(vdp_min_width, 0);
  EXPECT_EQ(glue_peek16(MARGIN_ADDR), 0);

  video_internal.widescreen_request = 1;
  video_begin_frame();
  EXPECT_EQ(vdp_margin, 48);                // capped at 6 cells
  // The minimum width keeps the uncapped canvas: 320 + 2 × 8 cells × 8 pixels = 448, which is the
  // same as (8 + 20) × 16.
  EXPECT_EQ(vdp_min_width, (8 + 20) * 16);  // the uncapped canvas
  EXPECT_EQ(vdp_black_margins, 1);
  EXPECT_EQ(widescreen_margin, 48u);
  EXPECT_EQ(glue_peek16(MARGIN_ADDR), 48);
  EXPECT_EQ(glue_peek8(STARTED_ADDR), 1);

  // The started flag is raised only when the margin appears.
  glue_poke8(STARTED_ADDR, 0);
  // The margin was already present on the last frame, so the flag is not raised again.
  video_begin_frame();
  EXPECT_EQ(glue_peek8(STARTED_ADDR), 0);

  // A mode outside the list: no margin, but lines keep the canvas width.
  glue_poke8(MODE_ADDR, 0x02);
  video_begin_frame();
  EXPECT_EQ(vdp_margin, 0);
  // The canvas stays 448 pixels wide even though the margin is 0, so the picture's width does not
  // jump between modes.
  EXPECT_EQ(vdp_min_width, 448);
  EXPECT_EQ(widescreen_margin, 0u);
  EXPECT_EQ(glue_peek16(MARGIN_ADDR), 0);

  glue_poke8(MODE_ADDR, 0x0C);
  video_begin_frame();
  // The margin comes back after a frame without one, so the flag is raised again.
  EXPECT_EQ(glue_peek8(STARTED_ADDR), 1);

  // Glue memory and VDP state outlive the fixture, so they are put back to zero for the tests that
  // follow.
  glue_poke8(MODE_ADDR, 0);
  vdp_set_widescreen_margin(0);
  vdp_set_min_output_width(0);
}

// ---- Logical size ----------------------------------------------------------------

TEST_F(VideoTest, LogicalSizeOfThePicture) {
  // In TV mode a picture taller than 240 lines is halved, with the result rounded up (241 gives
  // 121). Raw mode keeps the full height. The widescreen canvas is 448 × 252 (252 = 448 × 9 / 16),
  // and it needs both the request and a capable profile.
  struct {
    const char* what;
    i32 width;
    i32 height;
    int raw;
    int request;
    int capable;
    i32 want_width;
    i32 want_height;
  } cases[] = {
      {"plain", 320, 224, 0, 0, 0, 320, 224},
      {"interlaced in tv mode", 320, 448, 0, 0, 0, 320, 224},
      {"interlaced in raw mode", 320, 448, 1, 0, 0, 320, 448},
      {"240 lines are never halved", 320, 240, 0, 0, 0, 320, 240},
      {"tall H32 interlace", 256, 480, 0, 0, 0, 256, 240},
      {"odd height rounds up", 320, 241, 0, 0, 0, 320, 121},
      {"request without a capable profile", 320, 224, 0, 1, 0, 320, 224},
      {"capable profile without a request", 320, 224, 0, 0, 1, 320, 224},
      {"widescreen canvas", 320, 224, 0, 1, 1, 448, 252},
  };
  for (const auto& c : cases) {
    video_framebuffer.out_width = c.width;
    video_framebuffer.out_height = c.height;
    video_set_interlace_raw(c.raw);
    video_internal.widescreen_request = c.request;
    profile.widescreen_capable = static_cast<u8>(c.capable);
    i32 w = 0, h = 0;
    video_logical_size(&w, &h);
    EXPECT_EQ(w, c.want_width) << c.what;
    EXPECT_EQ(h, c.want_height) << c.what;
  }
  // A custom width keeps the picture's own size.
  custom_width = 400;
  video_framebuffer.out_width = 400;
  video_framebuffer.out_height = 224;
  i32 w = 0, h = 0;
  video_logical_size(&w, &h);
  EXPECT_EQ(w, 400);
  EXPECT_EQ(h, 224);
}

// ---- Window size ------------------------------------------------------------------

TEST_F(VideoTest, StartingWindowFitsTheUsableArea) {
  i32 w = 0, h = 0;
  // At scale 2 the 4:3 window is 640 × 448, twice the 320 × 224 picture.
  EXPECT_STREQ(video_window_size(2, &w, &h), "4:3");
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 448);
  video_window_size(0, &w, &h);  // scales are clamped to 1..8
  EXPECT_EQ(w, 320);
  video_window_size(9, &w, &h);
  EXPECT_EQ(w, 2560);

  // Each case gives the largest scale, up to the one asked for, at which the window and its frame
  // fit the usable area; when none fits the result is 1. Example: 960 × 672 with a 30-pixel title
  // bar needs 702 lines of the 700 available, so scale 3 drops to 2. Likewise 960 + 12 = 972 is
  // wider than 970.
  struct {
    int asked;
    i32 usable_w, usable_h, frame_w, frame_h;
    int want;
  } fits[] = {
      {6, 1280, 720, 0, 0, 3},   // 1920 x 1344 and 1600 x 1120 and 1280 x 896 are too tall
      {3, 1280, 720, 0, 0, 3},   // 960 x 672 fits
      {5, 1920, 1040, 0, 0, 4},  // a 1080-line desktop less its panel
      {8, 2560, 1792, 0, 0, 8},  // exactly the size fits
      {3, 1280, 700, 0, 30, 2},  // the title bar counts
      {3, 970, 800, 12, 0, 2},   // and so do the side frames
      {2, 600, 400, 0, 0, 1},    // nothing fits: the smallest
      {0, 100, 100, 0, 0, 1},
  };
  for (const auto& f : fits)
    EXPECT_EQ(video_fit_window_scale(f.asked, f.usable_w, f.usable_h, f.frame_w, f.frame_h), f.want)
        << f.asked << " in " << f.usable_w << "x" << f.usable_h;

  // The 16:9 window of an active custom renderer is wider at the same scale.
  spec = spec_with(&FULL_RENDERER);
  rlog.active = 1;
  EXPECT_STREQ(video_window_size(3, &w, &h), "16:9 widescreen");
  // The 16:9 width is 672 × 16 / 9 ≈ 1194.7, rounded to 1195; that is too wide for 1100, so scale
  // 3 becomes 2 there.
  EXPECT_EQ(w, 1195);
  EXPECT_EQ(h, 672);
  EXPECT_EQ(video_fit_window_scale(3, 1280, 720, 0, 0), 3);
  EXPECT_EQ(video_fit_window_scale(3, 1100, 720, 0, 0), 2);
}

TEST_F(VideoTest, MenuWindowShowsTheCanvasAtLeastOneToOne) {
  // The window grows in each dimension to at least the 640 × 448 minimum passed in the call, and a
  // dimension that is already larger is kept (1000 × 300 becomes 1000 × 448). A raw-interlace
  // canvas of 320 × 448 is shown at least at 2×, which gives 640 × 896. When the logical size or
  // the target is zero the window is left as it is.
  struct {
    const char* what;
    i32 window_w, window_h, logical_w, logical_h, target_w, target_h;
    i32 want_w, want_h;
  } cases[] = {
      {"scale 1", 320, 224, 320, 224, 320, 224, 640, 448},
      {"scale 2 already", 640, 448, 320, 224, 320, 224, 640, 448},
      {"scale 3 stays", 960, 672, 320, 224, 320, 224, 960, 672},
      {"wide and low", 1000, 300, 320, 224, 320, 224, 1000, 448},
      {"resized by hand", 500, 400, 320, 224, 320, 224, 640, 448},
      {"raw interlace: the canvas is pillarboxed in 320 x 448", 640, 896, 320, 448, 320, 448, 640, 896},
      {"raw interlace from scale 1", 320, 448, 320, 448, 320, 448, 640, 896},
      {"no logical size", 320, 224, 0, 0, 320, 224, 320, 224},
      {"no target", 320, 224, 320, 224, 0, 224, 320, 224},
  };
  for (const auto& c : cases) {
    i32 w = 0, h = 0;
    video_menu_window_size(c.window_w, c.window_h, c.logical_w, c.logical_h, c.target_w, c.target_h, 640, 448, &w, &h);
    EXPECT_EQ(w, c.want_w) << c.what;
    EXPECT_EQ(h, c.want_h) << c.what;
  }
}

// ---- Configuration --------------------------------------------------------------

struct configured {
  int request;
  i32 cells;
  int bars_black;
  int diag;
  std::string err;
};

// Starts from a clean reset, sets only the given variables and captures stderr, so each call can
// also check the exact message that configuration prints.
configured configure_with(int settings_ws, i32 settings_cells,
                          std::initializer_list<std::pair<const char*, const char*>> env) {
  for (const char* name : VIDEO_ENV) unsetenv(name);
  video_reset();
  for (const auto& [name, value] : env) setenv(name, value, 1);
  testing::internal::CaptureStderr();
  video_widescreen_configure(settings_ws, settings_cells);
  // Reads the internal state that `video_widescreen_configure` filled in; the captured message is
  // collected afterwards, in the same return statement.
  const video_state_internal& ws = video_internal;
  return {ws.widescreen_request, ws.widescreen_cells, ws.widescreen_bars_black, ws.plane_b_diag,
          testing::internal::GetCapturedStderr()};
}

// The exact line printed when the request is on with the default 8 cells and black bars.
const std::string REQUESTED_8_BLACK =
    "[VIDEO-WIDESCREEN] requested ON (8 cells/side, black bars); 16:9 window always (gameplay widened, other "
    "screens pillarboxed); content widening active only for widescreen-capable games in gameplay modes\n";

TEST_F(VideoTest, ConfigureFromSettingsAndEnvironment) {
  // Defaults: no request, 8 cells per side, black bars, diagnostic off, and no message.
  configured c = configure_with(0, 0, {});
  EXPECT_EQ(c.request, 0);
  EXPECT_EQ(c.cells, 8);
  EXPECT_EQ(c.bars_black, 1);
  EXPECT_EQ(c.diag, 0);
  EXPECT_EQ(c.err, "");

  c = configure_with(1, 0, {});
  EXPECT_EQ(c.request, 1);
  EXPECT_EQ(c.err, REQUESTED_8_BLACK);

  // GENESIS_WIDESCREEN only ever turns the request on.
  struct {
    const char* value;
    int settings;
    int request;
  } switches[] = {{"no", 1, 1},   {"no", 0, 0},  {"On", 0, 1}, {"oN", 0, 1}, {"o", 0, 0},   {"1", 0, 1},
                  {"true", 0, 1}, {"Yes", 0, 1}, {"y", 0, 1},  {"0", 0, 0},  {"off", 0, 0}, {"", 0, 0}};
  for (const auto& s : switches) {
    c = configure_with(s.settings, 0, {{"GENESIS_WIDESCREEN", s.value}});
    EXPECT_EQ(c.request, s.request) << "'" << s.value << "' settings " << s.settings;
  }

  // Cells: the settings' value when above 0, then the environment's.
  EXPECT_EQ(configure_with(0, 10, {}).cells, 10);
  EXPECT_EQ(configure_with(0, -2, {}).cells, 8);
  EXPECT_EQ(configure_with(0, 10, {{"GENESIS_WIDESCREEN_COLUMNS", "12"}}).cells, 12);
  // A zero, negative, non-numeric or empty variable is ignored, and the settings' value of 10
  // stays.
  for (const char* bad : {"0", "-3", "abc", ""})
    EXPECT_EQ(configure_with(0, 10, {{"GENESIS_WIDESCREEN_COLUMNS", bad}}).cells, 10) << bad;
  // A number too large for the type is clamped to `VIDEO_WS_CELLS_MAX`.
  EXPECT_EQ(configure_with(0, 0, {{"GENESIS_WIDESCREEN_COLUMNS", "99999999999999999999"}}).cells, VIDEO_WS_CELLS_MAX);

  c = configure_with(1, 0, {{"GENESIS_WIDESCREEN_COLUMNS", "12"}, {"GENESIS_WS_BARS", "backdrop"}});
  EXPECT_EQ(c.bars_black, 0);
  EXPECT_NE(c.err.find("(12 cells/side, backdrop bars)"), std::string::npos) << c.err;

  // An unknown bar style prints a warning and falls back to black.
  c = configure_with(0, 0, {{"GENESIS_WS_BARS", "grey"}});
  EXPECT_EQ(c.bars_black, 1);
  EXPECT_EQ(c.err, "[VIDEO-WIDESCREEN] unknown GENESIS_WS_BARS=grey (use black|backdrop); using black\n");
  EXPECT_EQ(configure_with(0, 0, {{"GENESIS_WS_BARS", "black"}}).bars_black, 1);

  c = configure_with(0, 0, {{"GENESIS_WS_BGDIAG", "1"}});
  EXPECT_EQ(c.diag, 1);
  EXPECT_EQ(c.err, "[VIDEO-WIDESCREEN] Plane B diagnostic ON (constant hscroll + wrap marker)\n");
  EXPECT_EQ(configure_with(0, 0, {{"GENESIS_WS_BGDIAG", "0"}}).diag, 0);
  EXPECT_EQ(configure_with(0, 0, {{"GENESIS_WS_BGDIAG", ""}}).diag, 0);

  // Any nonzero request is stored as 1.
  video_set_widescreen_request(7);
  EXPECT_EQ(video_internal.widescreen_request, 1);
  video_set_widescreen_request(0);
  EXPECT_EQ(video_internal.widescreen_request, 0);
}

// ---- SDL side, headless --------------------------------------------------------------

class VideoSdlTest : public VideoTest {
 protected:
  // The dummy video driver and the software renderer let these tests run without a display.
  static void SetUpTestSuite() {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  }
  static void TearDownTestSuite() { SDL_QuitSubSystem(SDL_INIT_VIDEO); }

  // A hidden 640 × 480 window, with a 512 × 480 ARGB streaming texture that matches the built-in
  // buffer's stride and height.
  void SetUp() override {
    VideoTest::SetUp();
    window = SDL_CreateWindow("video test", 0, 0, 640, 480, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    ASSERT_NE(renderer, nullptr) << SDL_GetError();
    texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, 512, 480);
    ASSERT_NE(texture, nullptr) << SDL_GetError();
  }
  void TearDown() override {
    VideoTest::TearDown();  // frees grown buffers; the texture stays ours
    if (texture != nullptr) SDL_DestroyTexture(texture);
    if (renderer != nullptr) SDL_DestroyRenderer(renderer);
    if (window != nullptr) SDL_DestroyWindow(window);
  }

  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
};

TEST_F(VideoSdlTest, LogicalSizeIsSetOnlyWhenItChanges) {
  // At 448 lines in TV mode the 320-wide picture is halved to 320 × 224.
  video_framebuffer.out_height = 448;
  video_apply_logical_size(renderer);
  int w = 0, h = 0;
  SDL_RenderGetLogicalSize(renderer, &w, &h);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 224);

  // Same renderer and size: the renderer is left alone.
  SDL_RenderSetLogicalSize(renderer, 100, 100);
  video_apply_logical_size(renderer);
  SDL_RenderGetLogicalSize(renderer, &w, &h);
  EXPECT_EQ(w, 100);

  // Raw interlace changes the wanted size to 320 × 448, so this time the renderer is updated.
  video_set_interlace_raw(1);
  video_apply_logical_size(renderer);
  SDL_RenderGetLogicalSize(renderer, &w, &h);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 448);

  video_apply_logical_size(nullptr);  // no renderer: nothing, no crash
}

TEST_F(VideoSdlTest, DebugSetModeNeedsACustomRendererAndSaneSizes) {
  // The renderer and texture are published so that the debug mode switch has a window to resize.
  video_publish_present(renderer, &texture, 0);
  video_internal.widescreen_request = 1;
  // This game has no custom renderer, so the call fails and leaves the request alone.
  EXPECT_EQ(video_debug_set_mode("fit", 800, 450), 0);  // this game: no custom renderer
  EXPECT_EQ(video_internal.widescreen_request, 1);

  spec = spec_with(&FULL_RENDERER);
  rlog.accept_mode = 1;
  struct {
    const char* mode;
    i32 w;
    i32 h;
  } refused[] = {{"fit", -1, 450}, {"fit", 800, 65536}, {"fit", 800, 0}, {"fit", 0, 450}};
  for (const auto& r : refused) EXPECT_EQ(video_debug_set_mode(r.mode, r.w, r.h), 0) << r.w << "x" << r.h;
  EXPECT_EQ(rlog.last_mode, "");  // refused before the renderer is asked

  rlog.accept_mode = 0;
  // The renderer turns the mode down: the call fails, although the mode was passed on, and the
  // request is kept.
  EXPECT_EQ(video_debug_set_mode("21:9", 800, 450), 0);
  EXPECT_EQ(rlog.last_mode, "21:9");
  EXPECT_EQ(video_internal.widescreen_request, 1);

  rlog.accept_mode = 1;
  // An accepted mode clears the widescreen request and resizes the window to the size asked for.
  EXPECT_EQ(video_debug_set_mode("fit", 800, 450), 1);
  EXPECT_EQ(video_internal.widescreen_request, 0);
  int w = 0, h = 0;
  SDL_GetWindowSize(window, &w, &h);
  EXPECT_EQ(w, 800);
  EXPECT_EQ(h, 450);

  // No mode and no size: only the request is cleared; set_mode is not asked.
  rlog.last_mode.clear();
  video_internal.widescreen_request = 1;
  // A null or empty mode with a 0 × 0 size counts as a success that only clears the request.
  EXPECT_EQ(video_debug_set_mode(nullptr, 0, 0), 1);
  EXPECT_EQ(video_debug_set_mode("", 0, 0), 1);
  EXPECT_EQ(rlog.last_mode, "");
  EXPECT_EQ(video_internal.widescreen_request, 0);

  // With the renderer unpublished there is no window, so even a plain request fails.
  video_publish_present(nullptr, nullptr, 0);
  EXPECT_EQ(video_debug_set_mode("fit", 0, 0), 0);
}

// Without a window manager SDL keeps the fullscreen size as the window's after
// leaving fullscreen, and the renderer's viewport and scale with it: the
// picture would be drawn zoomed into a corner. Both round trips must give back
// the windowed size, its 2x scale and the centred viewport.
TEST_F(VideoSdlTest, FullscreenRoundTripGivesBackTheWindowedSizeAndScale) {
  SDL_ShowWindow(window);              // a hidden window only notes the fullscreen flag
  video_apply_logical_size(renderer);  // 320 x 224 in the 640 x 480 window
  for (int exclusive : {0, 1}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "desktop");
    // Each pass goes into fullscreen and back with the same call, first desktop fullscreen and
    // then exclusive.
    video_toggle_fullscreen(window, renderer, exclusive);
    const u32 wanted = exclusive ? SDL_WINDOW_FULLSCREEN : SDL_WINDOW_FULLSCREEN_DESKTOP;
    EXPECT_EQ(SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN_DESKTOP, wanted);
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    EXPECT_NE(w, 640);  // the dummy display is bigger than the window

    video_toggle_fullscreen(window, renderer, exclusive);
    EXPECT_EQ(SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN_DESKTOP, 0u);
    SDL_GetWindowSize(window, &w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    SDL_GetRendererOutputSize(renderer, &w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    float sx = 0, sy = 0;
    SDL_RenderGetScale(renderer, &sx, &sy);
    EXPECT_EQ(sx, 2.0f);
    EXPECT_EQ(sy, 2.0f);
    SDL_Rect viewport{};
    SDL_RenderGetViewport(renderer, &viewport);
    EXPECT_EQ(viewport.x, 0);
    // The scale is the smaller of 640 / 320 = 2 and 480 / 224 ≈ 2.14, so 2. The 224-line picture
    // then takes 448 of the 480 lines, and (480 / 2 − 224) / 2 = 8 centres it.
    EXPECT_EQ(viewport.y, 8);
    EXPECT_EQ(viewport.w, 320);
    EXPECT_EQ(viewport.h, 224);
  }
  // Without a window the call has nothing to act on and must simply return.
  video_toggle_fullscreen(nullptr, renderer, 0);  // no window: nothing, no crash
}

// A window too small for the menus grows while one is open, may not be made
// smaller meanwhile, stays on the desktop and gets its size and place back.
TEST_F(VideoSdlTest, MenuWindowGrowsWhileOpenAndGivesItAllBack) {
  using size = std::pair<int, int>;
  auto window_size = [&] {
    size s;
    SDL_GetWindowSize(window, &s.first, &s.second);
    return s;
  };
  auto window_place = [&] {
    size s;
    SDL_GetWindowPosition(window, &s.first, &s.second);
    return s;
  };
  SDL_Rect usable{};
  ASSERT_EQ(SDL_GetDisplayUsableBounds(0, &usable), 0) << SDL_GetError();
  SDL_SetWindowSize(window, 320, 224);
  // Placed near the bottom-right corner, so growing to 640 × 448 in place would push the window
  // off the usable area.
  SDL_SetWindowPosition(window, usable.w - 100, usable.h - 100);
  SDL_RenderSetLogicalSize(renderer, 320, 224);
  video_menu_window_begin(renderer, 320, 224, 640, 448);
  EXPECT_EQ(window_size(), size(640, 448));
  size minimum;
  SDL_GetWindowMinimumSize(window, &minimum.first, &minimum.second);
  EXPECT_EQ(minimum, size(640, 448));
  // The grown window is moved so that its right and bottom edges meet the usable area's edges.
  EXPECT_EQ(window_place(), size(usable.x + usable.w - 640, usable.y + usable.h - 448));
  video_menu_window_end();
  EXPECT_EQ(window_size(), size(320, 224));
  EXPECT_EQ(window_place(), size(usable.w - 100, usable.h - 100));
  SDL_GetWindowMinimumSize(window, &minimum.first, &minimum.second);
  // The minimum size is lifted again after the menu closes.
  EXPECT_LE(minimum.first, 1);
  // A second `end` has nothing saved to restore and must not move or resize the window.
  video_menu_window_end();  // once only: nothing more happens

  // Big enough already, or fullscreen: left alone.
  SDL_SetWindowSize(window, 700, 500);
  video_menu_window_begin(renderer, 320, 224, 640, 448);
  EXPECT_EQ(window_size(), size(700, 500));
  video_menu_window_end();
  SDL_SetWindowSize(window, 320, 224);
  SDL_ShowWindow(window);
  // The window is shown first, because a hidden window only notes the fullscreen flag.
  SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP);
  const size full = window_size();
  video_menu_window_begin(renderer, 320, 224, 640, 448);
  EXPECT_EQ(window_size(), full);
  video_menu_window_end();
  SDL_SetWindowFullscreen(window, 0);
}

TEST_F(VideoSdlTest, NegotiationGrowsTheBuffersAndTexture) {
  spec = spec_with(&FULL_RENDERER);
  rlog.active = 1;
  rlog.desired = 640;

  // Without a present renderer there is no custom width.
  video_custom_negotiate_width();
  EXPECT_EQ(custom_width, 0);
  EXPECT_EQ(rlog.desired_args[0], 0);
  EXPECT_EQ(rlog.desired_args[2], 320);
  EXPECT_EQ(rlog.desired_args[3], 224);

  video_publish_present(renderer, &texture, 0);
  SDL_Texture* const old_texture = texture;
  u32* const builtin = video_framebuffer.pixels;
  // A desired width of 640 grows the stride to 640, moves the frame buffer off the built-in one,
  // and replaces the published texture through the pointer that was handed over.
  video_custom_negotiate_width();
  EXPECT_EQ(custom_width, 640);
  EXPECT_EQ(rlog.desired_args[0], 640);
  EXPECT_EQ(rlog.desired_args[1], 480);
  EXPECT_EQ(video_framebuffer.stride, 640);
  EXPECT_NE(video_framebuffer.pixels, builtin);
  EXPECT_NE(texture, old_texture);
  int tw = 0, th = 0;
  ASSERT_EQ(SDL_QueryTexture(texture, nullptr, nullptr, &tw, &th), 0);
  EXPECT_EQ(tw, 640);
  EXPECT_EQ(th, 480);
  SDL_ScaleMode mode = SDL_ScaleModeLinear;
  ASSERT_EQ(SDL_GetTextureScaleMode(texture, &mode), 0);
  EXPECT_EQ(mode, SDL_ScaleModeNearest);
  // The grown buffers are zeroed and reachable in full.
  EXPECT_EQ(video_framebuffer.pixels[640 * 480 - 1], 0u);
  EXPECT_EQ(video_framebuffer.colour_pixels[640 * 480 - 1], 0u);

  // A narrower width later keeps the buffers.
  setenv("GENESIS_FORCE_MAX_TEXTURE_W", "400", 1);
  video_custom_negotiate_width();
  EXPECT_EQ(custom_width, 400);
  EXPECT_EQ(video_framebuffer.stride, 640);
  // Below 320 no custom width is given at all.
  setenv("GENESIS_FORCE_MAX_TEXTURE_W", "300", 1);  // below 320: no custom width
  video_custom_negotiate_width();
  EXPECT_EQ(custom_width, 0);
  unsetenv("GENESIS_FORCE_MAX_TEXTURE_W");

  // A desired width under 320 gives no custom width, and neither does an inactive renderer.
  rlog.desired = 319;
  video_custom_negotiate_width();
  EXPECT_EQ(custom_width, 0);
  rlog.desired = 640;
  rlog.active = 0;
  video_custom_negotiate_width();
  EXPECT_EQ(custom_width, 0);

  // With a custom width the widescreen margins stay off even when asked for.
  rlog.active = 1;
  profile.widescreen_capable = 1;
  video_internal.widescreen_request = 1;
  // `custom_width` was 0 before this call, so `video_begin_frame` negotiates it again; with a
  // custom width the widescreen margins stay off.
  video_begin_frame();
  EXPECT_EQ(custom_width, 640);
  EXPECT_EQ(vdp_margin, 0);
  EXPECT_EQ(vdp_min_width, 0);

  // Lines land at the new stride.
  const u32 line[4] = {9, 9, 9, 9};
  // The bare renderer has no post_line, and with `custom_width` at 0 the line is copied, so row 1
  // starts at index 640 of the new stride.
  spec = spec_with(&BARE_RENDERER);  // its convert_line only records
  custom_width = 0;
  video_line_sink(nullptr, 1, line, 4);
  EXPECT_EQ(video_framebuffer.pixels[640], 9u);

  // Shutdown brings back the built-in buffer and its 512 stride.
  video_shutdown();
  EXPECT_EQ(video_framebuffer.pixels, builtin);
  EXPECT_EQ(video_framebuffer.stride, 512);
}

TEST_F(VideoSdlTest, PresentSourceAndDrawUseTheOutputRectangle) {
  video_publish_present(renderer, &texture, 0);
  // A 4 × 2 output rectangle; pixel 4 of row 0 lies outside it.
  video_framebuffer.out_width = 4;
  video_framebuffer.out_height = 2;
  u32* pixels = video_framebuffer.pixels;
  pixels[0] = 0xFF3157FF;  // (49, 87, 255)
  pixels[512] = 0xFFFFFFFF;
  pixels[4] = 0xFFFFFFFF;  // outside the width
  // The colour buffer gets a marker outside the width, to show that conversion leaves those pixels
  // alone.
  video_framebuffer.colour_pixels[4] = 0xABCDEF01;

  // With no screen configured, the VDP's buffer is presented directly.
  screen_configure(nullptr);
  EXPECT_EQ(video_present_source(), video_framebuffer.pixels);

  testing::internal::CaptureStderr();
  // A named screen sends pixels through `screen_lut` into `colour_pixels`; the message it prints
  // is captured and dropped.
  screen_configure("trinitron");
  testing::internal::GetCapturedStderr();
  const u32* source = video_present_source();
  EXPECT_EQ(source, video_framebuffer.colour_pixels);
  EXPECT_EQ(source[0], screen_lut[screen_lut_index(2, 4, 14)]);
  // White maps to the last table entry.
  EXPECT_EQ(source[512], screen_lut[SCREEN_LUT_SIZE - 1]);
  EXPECT_EQ(source[4], 0xABCDEF01u);
  EXPECT_EQ(pixels[0], 0xFF3157FFu);  // the VDP's picture is unchanged

  // Drawing sets the renderer's logical size to the 4 × 2 output rectangle.
  video_draw(renderer, texture, source);
  int w = 0, h = 0;
  SDL_RenderGetLogicalSize(renderer, &w, &h);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 2);
  // Turns the screen off again, because its table and setting outlive the fixture.
  screen_configure(nullptr);
}

}  // namespace
