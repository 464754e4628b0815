#include "host/screen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "machine/vdp_colour.h"

namespace {

// The entry of a gray at normal level 0..7 (ladder step 2 x level).
u32 gray_entry(int level) { return screen_lut_index(2u * level, 2u * level, 2u * level); }

u32 rgb_of(u32 argb) { return argb & 0xFFFFFF; }

u32 gray(u32 v) { return v << 16 | v << 8 | v; }

TEST(ScreenModel, ParseNamesExactly) {
  struct {
    const char* name;
    bool ok;
    int model;
  } cases[] = {{"raw", true, 0},          {"crt", true, 1},    {"trinitron", true, 2}, {"composite", true, 3},
               {"linear", true, 4},       {"CRT", false, -1},  {"", false, -1},        {"crt ", false, -1},
               {"composite2", false, -1}, {nullptr, false, -1}};
  for (const auto& c : cases) {
    int model = -1;
    EXPECT_EQ(screen_model_parse(c.name, &model), c.ok) << (c.name ? c.name : "(null)");
    EXPECT_EQ(model, c.model) << (c.name ? c.name : "(null)");
  }
}

TEST(ScreenModel, RawTableHoldsTheLadderLevels) {
  static u32 table[SCREEN_LUT_SIZE];
  screen_build_lut(table, SCREEN_MODEL_RAW, -1.0);
  for (u32 b = 0; b < SCREEN_STEPS; ++b)
    for (u32 g = 0; g < SCREEN_STEPS; ++g)
      for (u32 r = 0; r < SCREEN_STEPS; ++r) {
        const u32 want = 0xFF000000u | u32(screen_ladder_levels[r]) << 16 | u32(screen_ladder_levels[g]) << 8 |
                         screen_ladder_levels[b];
        ASSERT_EQ(table[screen_lut_index(r, g, b)], want) << r << " " << g << " " << b;
      }
  // The normal DAC levels are the even steps.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(screen_ladder_levels[2 * i], screen_dac_levels[i]) << i;
}

TEST(ScreenModel, LinearModelLevels) {
  static u32 table[SCREEN_LUT_SIZE];
  screen_build_lut(table, SCREEN_MODEL_LINEAR, -1.0);
  const u32 want[8] = {0, 31, 71, 110, 147, 184, 220, 255};
  for (u32 c = 0; c < 8; ++c) {
    EXPECT_EQ(table[screen_lut_index(2 * c, 0, 0)], 0xFF000000u | want[c] << 16) << c;  // red alone
    EXPECT_EQ(table[screen_lut_index(0, 2 * c, 0)], 0xFF000000u | want[c] << 8) << c;   // green alone
    EXPECT_EQ(table[screen_lut_index(0, 0, 2 * c)], 0xFF000000u | want[c]) << c;        // blue alone
  }
}

// Every model maps the shadow and highlight levels as they are: the 15
// steps of the ladder, as the VDP's colour table puts them out (shadowed
// colours 64-127, highlighted 128-191), present as 15 distinct grays, rising
// with the step, and a normal colour keeps the value it had. (Snapping each
// component to the nearest of the eight normal levels first leaves the
// eight shadow levels four values and the eight highlight levels five.)
TEST(ScreenModel, ShadowAndHighlightLevelsKeepTheirOwnColours) {
  static u32 table[SCREEN_LUT_SIZE];
  // The VDP's output of CRAM grays at levels 0-7, normal, shadowed, highlighted.
  for (u32 i = 0; i < 8; ++i) machine_cram_color(nullptr, i, u16(i << 1 | i << 5 | i << 9));
  struct {
    int model;
    u32 normal_white;  // as before: normal colours keep their values
  } cases[] = {{SCREEN_MODEL_RAW, gray(255)},
               {SCREEN_MODEL_LINEAR, gray(255)},
               {SCREEN_MODEL_CRT, gray(249)},
               {SCREEN_MODEL_TRINITRON, gray(255)},
               {SCREEN_MODEL_COMPOSITE, gray(246)}};
  for (const auto& c : cases) {
    screen_build_lut(table, c.model, -1.0);
    u32 out[192];
    screen_apply_lut(table, color_lut, out, 192, 1, 192);
    std::vector<u32> ladder;  // presented gray of each step, from the VDP's colours
    for (u32 i = 0; i < 8; ++i) ladder.push_back(out[64 + i] & 0xFF);   // steps 0-7
    for (u32 i = 1; i < 8; ++i) ladder.push_back(out[128 + i] & 0xFF);  // steps 8-14
    for (u32 k = 0; k < SCREEN_STEPS; ++k) {
      EXPECT_EQ(rgb_of(table[screen_lut_index(k, k, k)]), gray(ladder[k])) << c.model << " step " << k;
      if (k > 0) {
        EXPECT_LT(ladder[k - 1], ladder[k]) << c.model << " step " << k;
      }
    }
    EXPECT_EQ(out[128] & 0xFF, ladder[7]) << c.model;  // highlight level 0 is shadow level 7
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(out[i] & 0xFF, ladder[2 * i]) << c.model << " normal " << i;
    EXPECT_EQ(rgb_of(out[7]), c.normal_white) << c.model;
  }
}

TEST(ScreenModel, DisplayModelsBlackAndWhite) {
  static u32 table[SCREEN_LUT_SIZE];
  struct {
    int model;
    u32 black;
    u32 white;
  } cases[] = {{SCREEN_MODEL_CRT, gray(25), gray(249)},
               {SCREEN_MODEL_TRINITRON, gray(18), gray(255)},
               {SCREEN_MODEL_COMPOSITE, gray(39), gray(246)}};
  for (const auto& c : cases) {
    screen_build_lut(table, c.model, -1.0);
    EXPECT_EQ(rgb_of(table[0]), c.black) << c.model;
    EXPECT_EQ(rgb_of(table[SCREEN_LUT_SIZE - 1]), c.white) << c.model;
    for (u32 i = 0; i < SCREEN_LUT_SIZE; ++i) ASSERT_EQ(table[i] >> 24, 0xFFu) << c.model << " " << i;
  }
}

// Gray stays gray through the primaries matrix (shared white point), so a gray
// level shows the gamma, gain and lift directly.
u32 expected_crt_gray(int level, double gamma) {
  double v = std::pow(level / 7.0, gamma) * 0.95;
  v = v < 1.0 ? v : 1.0;
  v = 0.99 * v + 0.01;
  double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  return static_cast<u32>(e * 255.0 + 0.5);
}

TEST(ScreenModel, ParameterIsClampedToZeroOne) {
  static u32 high[SCREEN_LUT_SIZE], one[SCREEN_LUT_SIZE], negative[SCREEN_LUT_SIZE], zero[SCREEN_LUT_SIZE];
  screen_build_lut(high, SCREEN_MODEL_CRT, 5.0);
  screen_build_lut(one, SCREEN_MODEL_CRT, 1.0);
  screen_build_lut(negative, SCREEN_MODEL_CRT, -3.0);
  screen_build_lut(zero, SCREEN_MODEL_CRT, 0.0);
  EXPECT_EQ(std::memcmp(high, one, sizeof high), 0);
  EXPECT_EQ(std::memcmp(negative, zero, sizeof zero), 0);
  for (int level = 1; level < 7; ++level) {
    EXPECT_NEAR(double(one[gray_entry(level)] & 0xFF), double(expected_crt_gray(level, 3.4)), 1.0) << level;
    EXPECT_NEAR(double(zero[gray_entry(level)] & 0xFF), double(expected_crt_gray(level, 2.4)), 1.0) << level;
    EXPECT_LT(one[gray_entry(level)] & 0xFF, zero[gray_entry(level)] & 0xFF) << level;
  }
}

TEST(ScreenModel, NearestStepKeepsTheLowerOnTies) {
  struct {
    int component;
    int step;
  } cases[] = {{0, 0},
               {13, 0},
               {14, 1},
               {38, 1},
               {39, 2},
               {60, 2},
               {61, 3},
               {68, 3},
               // clang-format off
               {79, 3},   {80, 4},   {95, 4},   {96, 5},   {111, 5},  {112, 6},  {124, 6}, {125, 7},
               {138, 7},  {139, 8},  {151, 8},  {152, 9},  {165, 9},  {166, 10}, {182, 10}, {183, 11},
               {198, 11}, {199, 12}, {217, 12}, {218, 13}, {241, 13}, {242, 14}, {255, 14}, {-5, 0},
               // clang-format on
               {300, 14}};
  for (const auto& c : cases) EXPECT_EQ(screen_nearest_step(c.component), c.step) << c.component;
  for (int i = 0; i < int(SCREEN_STEPS); ++i) EXPECT_EQ(screen_nearest_step(screen_ladder_levels[i]), i);
}

TEST(ScreenModel, ApplyMapsEachPixelAndLeavesTheRestOfTheRow) {
  static u32 table[SCREEN_LUT_SIZE];
  for (u32 i = 0; i < SCREEN_LUT_SIZE; ++i) table[i] = 0xFF000000u | i;  // entry tells its index
  constexpr i32 stride = 8;
  u32 source[2 * stride];
  u32 destination[2 * stride];
  for (auto& p : source) p = 0;
  for (auto& p : destination) p = 0xDEADBEEF;
  source[0] = 0xFF3157FF;              // 49, 87, 255: steps 2, 4, 14
  source[1] = 0x00FFFFFF;              // white with alpha 0
  source[2] = 0x12440000 | 0x44 << 8;  // 68, 68, 0: steps 3, 3, 0
  source[stride] = 0xFF000000 | 206;   // second row: blue 206, step 12
  source[3] = 0xFFFFFFFF;              // right of the width: untouched
  screen_apply_lut(table, source, destination, 3, 2, stride);
  EXPECT_EQ(destination[0], 0xFF000000u | screen_lut_index(2, 4, 14));
  EXPECT_EQ(destination[1], 0xFF000000u | (SCREEN_LUT_SIZE - 1));
  EXPECT_EQ(destination[2], 0xFF000000u | screen_lut_index(3, 3, 0));
  EXPECT_EQ(destination[3], 0xDEADBEEFu);
  EXPECT_EQ(destination[stride], 0xFF000000u | screen_lut_index(0, 0, 12));
  EXPECT_EQ(destination[stride + 3], 0xDEADBEEFu);

  // With the raw table a picture of DAC levels comes back unchanged.
  screen_build_lut(table, SCREEN_MODEL_RAW, -1.0);
  u32 raw[4] = {0xFF000000, 0xFF3157FF, 0xFFCEAE92, 0xFFFFFFFF};
  u32 back[4] = {};
  screen_apply_lut(table, raw, back, 4, 1, 4);
  EXPECT_EQ(std::memcmp(raw, back, sizeof raw), 0);
}

void expect_matrix_near(const double* got, const double* want, double tolerance) {
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "element " << i;
}

const screen_chromaticities SRGB_SPACE = {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, {0.3127, 0.329}};
const double IDENTITY[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

TEST(ScreenMatrix, InverseMultiplyAndSrgbToXyz) {
  const double m[9] = {2, 1, 0, 0, 3, 1, 1, 0, 4};
  double inverse[9], product[9];
  screen_mat3_inverse(inverse, m);
  screen_mat3_mul(product, m, inverse);
  expect_matrix_near(product, IDENTITY, 1e-12);
  double aliased[9];
  std::memcpy(aliased, m, sizeof m);
  screen_mat3_inverse(aliased, aliased);
  expect_matrix_near(aliased, inverse, 1e-15);

  // The published sRGB (D65) matrix, to its printed precision.
  const double srgb_to_xyz[9] = {0.4124, 0.3576, 0.1805, 0.2126, 0.7152, 0.0722, 0.0193, 0.1192, 0.9505};
  double got[9];
  screen_rgb_to_xyz_matrix(got, &SRGB_SPACE);
  expect_matrix_near(got, srgb_to_xyz, 2e-3);
  EXPECT_NEAR(got[3] + got[4] + got[5], 1.0, 1e-12);  // white has Y = 1
}

TEST(ScreenMatrix, PrimariesMatrixAdaptsTheWhitePoint) {
  double same[9];
  screen_primaries_matrix(same, &SRGB_SPACE, &SRGB_SPACE);
  expect_matrix_near(same, IDENTITY, 1e-12);

  // A D50-white source: its white (1, 1, 1) must land on the target's white.
  screen_chromaticities d50 = SRGB_SPACE;
  d50.white = {0.3457, 0.3585};
  double m[9];
  screen_primaries_matrix(m, &d50, &SRGB_SPACE);
  for (int row = 0; row < 3; ++row) EXPECT_NEAR(m[3 * row] + m[3 * row + 1] + m[3 * row + 2], 1.0, 1e-9) << row;
  bool differs = false;
  for (int i = 0; i < 9; ++i) differs = differs || std::fabs(m[i] - IDENTITY[i]) > 1e-3;
  EXPECT_TRUE(differs);
}

TEST(ScreenConfigure, OnlyAUsableNonRawNameTurnsTheModelOn) {
  static u32 crt[SCREEN_LUT_SIZE], raw[SCREEN_LUT_SIZE];
  screen_build_lut(crt, SCREEN_MODEL_CRT, -1.0);
  screen_build_lut(raw, SCREEN_MODEL_RAW, -1.0);

  testing::internal::CaptureStderr();
  screen_configure("crt");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(screen_model_on, 1);
  EXPECT_EQ(std::memcmp(screen_lut, crt, sizeof crt), 0);
  EXPECT_EQ(out,
            "[VIDEO-SCREEN] present-time color model 'crt' ENABLED (present-only; raw VDP output unchanged + still "
            "the oracle)\n");

  for (const char* name : {"raw", "sepia", "", static_cast<const char*>(nullptr)}) {
    testing::internal::CaptureStderr();
    screen_configure(name);
    out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(screen_model_on, 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(std::memcmp(screen_lut, raw, sizeof raw), 0);
  }
}

}  // namespace
