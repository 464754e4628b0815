/*
 * Builds and applies the present-time colour tables, whose entries give the presented ARGB colour
 * of each red, green and blue ladder-step triple. screen_configure picks a model by name, fills
 * the global screen_lut and sets screen_model_on. screen_apply_lut then maps each 8-bit source
 * component to its nearest step through the compile-time NEAREST table and reads one entry per
 * pixel. For a display model, each step becomes power-law light scaled by the gain, goes through a
 * matrix from the model's primaries to sRGB, is raised by the black lift and is sRGB-encoded. The
 * raw and linear models only set one byte level per step.
 */
#include "host/screen.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Static storage starts at zero, so presenting before screen_configure would read transparent
// black entries.
u32 screen_lut[SCREEN_LUT_SIZE];
int screen_model_on = 0;

namespace {

struct display_model {
  screen_chromaticities source;
  double gamma;  // before the parameter is added
  // Scales each step's linear light before it is capped at 1, so 0.95 keeps full white just below
  // the sRGB maximum.
  double gain;
  // Maps clamped linear output from 0..1 onto black_lift..1; with the CRT's 0.01, black encodes as
  // trunc(0.0998 * 255 + 0.5) = 25 instead of 0.
  double black_lift;
};

// The target space; all three models share its white point exactly, so the Bradford branch of
// screen_primaries_matrix is not taken for them.
constexpr screen_chromaticities SRGB = {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, {0.3127, 0.329}};

constexpr display_model CRT = {{{0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}, {0.3127, 0.329}}, 2.4, 0.95, 0.01};
constexpr display_model TRINITRON = {{{0.625, 0.34}, {0.28, 0.595}, {0.155, 0.07}, {0.3127, 0.329}}, 2.4, 1.0, 0.006};
constexpr display_model COMPOSITE = {{{0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}, {0.3127, 0.329}}, 2.2, 0.92, 0.02};

// Bradford cone-response matrix.
constexpr double BRADFORD[9] = {0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};

inline double clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// sRGB transfer function, then the byte of the clamped result.
u32 srgb_byte(double v) {
  double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
  e = clamp01(e);
  // Adding 0.5 before truncating rounds half up, which holds because e has already been clamped
  // non-negative.
  return static_cast<u32>(std::trunc(e * 255.0 + 0.5));
}

inline u32 argb(u32 r, u32 g, u32 b) { return 0xFF000000u | r << 16 | g << 8 | b; }

// XYZ of a chromaticity with Y = 1.
void xy_to_xyz(double* out, screen_xy c) {
  out[0] = c.x / c.y;
  out[1] = 1.0;
  out[2] = (1.0 - c.x - c.y) / c.y;
}

void mat3_apply(double* out, const double* m, const double* v) {
  double t[3];
  // Writing to a temporary first lets out be the same array as v.
  for (int i = 0; i < 3; ++i) t[i] = m[3 * i] * v[0] + m[3 * i + 1] * v[1] + m[3 * i + 2] * v[2];
  std::memcpy(out, t, sizeof t);
}

void build_display_model(u32* table, const display_model& model, double parameter) {
  // NaN and negatives act as 0, anything above 1 as 1.
  const double p = parameter > 0.0 ? (parameter < 1.0 ? parameter : 1.0) : 0.0;
  const double gamma = model.gamma + p;
  double m[9];
  screen_primaries_matrix(m, &model.source, &SRGB);
  // Linear light of each of the ladder's steps, shared by all three components.
  double linear[SCREEN_STEPS];
  for (u32 c = 0; c < SCREEN_STEPS; ++c) {
    // A step counts as signal c / 14; with CRT values, step 7 gives 0.5^2.4 * 0.95, about 0.18
    // linear.
    const double v = std::pow(c / 14.0, gamma) * model.gain;
    linear[c] = v < 1.0 ? v : 1.0;
  }
  for (u32 i = 0; i < SCREEN_LUT_SIZE; ++i) {
    // Red is the lowest digit of the index and blue the highest, matching screen_lut_index.
    const double rgb[3] = {linear[i % SCREEN_STEPS], linear[i / SCREEN_STEPS % SCREEN_STEPS],
                           linear[i / (SCREEN_STEPS * SCREEN_STEPS)]};
    double out[3];
    mat3_apply(out, m, rgb);
    u32 bytes[3];
    for (int k = 0; k < 3; ++k) {
      // The clamp comes before the lift because the primaries matrix can push saturated colours
      // below 0 or above 1.
      const double v = (1.0 - model.black_lift) * clamp01(out[k]) + model.black_lift;
      bytes[k] = srgb_byte(v);
    }
    table[i] = argb(bytes[0], bytes[1], bytes[2]);
  }
}

// Fills every entry from the level of each component's step.
void build_per_step(u32* table, const u32* level) {
  for (u32 i = 0; i < SCREEN_LUT_SIZE; ++i)
    table[i] =
        argb(level[i % SCREEN_STEPS], level[i / SCREEN_STEPS % SCREEN_STEPS], level[i / (SCREEN_STEPS * SCREEN_STEPS)]);
}

// Nearest ladder step of every 8-bit component, from the search itself.
struct nearest_table {
  u8 index[256];
};

// The strict < in the search keeps the first, lower step when two steps are equally near.
constexpr nearest_table make_nearest_table() {
  const u8* levels = screen_ladder_levels;
  nearest_table t{};
  for (int c = 0; c < 256; ++c) {
    int best = 0;
    int best_distance = 1 << 30;
    for (int i = 0; i < int(SCREEN_STEPS); ++i) {
      const int d = c > levels[i] ? c - levels[i] : levels[i] - c;
      if (d < best_distance) {
        best_distance = d;
        best = i;
      }
    }
    t.index[c] = static_cast<u8>(best);
  }
  return t;
}

constexpr nearest_table NEAREST = make_nearest_table();

}  // namespace

bool screen_model_parse(const char* name, int* model) {
  if (name == nullptr) return false;
  static const char* const names[] = {"raw", "crt", "trinitron", "composite", "linear"};
  // The position in names is the model number, matching the SCREEN_MODEL enum.
  for (int i = 0; i < 5; ++i) {
    if (std::strcmp(name, names[i]) == 0) {
      if (model != nullptr) *model = i;
      return true;
    }
  }
  return false;
}

void screen_build_lut(u32* table, int model, double parameter) {
  switch (model) {
    case SCREEN_MODEL_CRT: build_display_model(table, CRT, parameter); return;
    case SCREEN_MODEL_TRINITRON: build_display_model(table, TRINITRON, parameter); return;
    case SCREEN_MODEL_COMPOSITE: build_display_model(table, COMPOSITE, parameter); return;
    case SCREEN_MODEL_LINEAR: {
      u32 level[SCREEN_STEPS];
      for (u32 c = 0; c < SCREEN_STEPS; ++c) level[c] = srgb_byte(std::pow(c / 14.0, 2.2));
      build_per_step(table, level);
      return;
    }
    default: {
      u32 level[SCREEN_STEPS];
      // Copying the ladder levels makes a pixel already on the ladder present unchanged.
      for (u32 c = 0; c < SCREEN_STEPS; ++c) level[c] = screen_ladder_levels[c];
      build_per_step(table, level);
      return;
    }
  }
}

int screen_nearest_step(int component) {
  if (component < 0) return 0;
  if (component > 255) return int(SCREEN_STEPS) - 1;
  return NEAREST.index[component];
}

void screen_apply_lut(const u32* table, const u32* source, u32* destination, i32 width, i32 height, i32 stride) {
  if (width <= 0 || height <= 0) return;
  for (i32 y = 0; y < height; ++y) {
    // Offsets are computed in size_t so that y * stride cannot overflow i32 on large pictures;
    // both buffers use the same stride.
    const u32* src = source + static_cast<size_t>(y) * static_cast<size_t>(stride);
    u32* dst = destination + static_cast<size_t>(y) * static_cast<size_t>(stride);
    for (i32 x = 0; x < width; ++x) {
      const u32 p = src[x];
      // The source alpha is dropped; every entry carries alpha 0xFF.
      dst[x] = table[screen_lut_index(NEAREST.index[(p >> 16) & 0xFF], NEAREST.index[(p >> 8) & 0xFF],
                                      NEAREST.index[p & 0xFF])];
    }
  }
}

void screen_mat3_inverse(double* out, const double* m) {
  const double a = m[0], b = m[1], c = m[2];
  const double d = m[3], e = m[4], f = m[5];
  const double g = m[6], h = m[7], i = m[8];
  // A, B and C are the cofactors of the first row, which also give the determinant by first-row
  // expansion.
  const double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
  const double det = a * A + b * B + c * C;
  const double t[9] = {A / det, -(b * i - c * h) / det, (b * f - c * e) / det,
                       B / det, (a * i - c * g) / det,  -(a * f - c * d) / det,
                       C / det, -(a * h - b * g) / det, (a * e - b * d) / det};
  std::memcpy(out, t, sizeof t);
}

void screen_mat3_mul(double* out, const double* a, const double* b) {
  double t[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) t[3 * r + c] = a[3 * r] * b[c] + a[3 * r + 1] * b[3 + c] + a[3 * r + 2] * b[6 + c];
  std::memcpy(out, t, sizeof t);
}

void screen_rgb_to_xyz_matrix(double* out, const screen_chromaticities* space) {
  double r[3], g[3], b[3], w[3];
  xy_to_xyz(r, space->red);
  xy_to_xyz(g, space->green);
  xy_to_xyz(b, space->blue);
  xy_to_xyz(w, space->white);
  const double primaries[9] = {r[0], g[0], b[0], r[1], g[1], b[1], r[2], g[2], b[2]};
  double inverse[9];
  screen_mat3_inverse(inverse, primaries);
  double s[3];
  // s holds the scale factors that make RGB (1, 1, 1) map to the white point's XYZ with Y = 1;
  // each primary column is then scaled by its factor.
  mat3_apply(s, inverse, w);
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) out[3 * row + col] = primaries[3 * row + col] * s[col];
}

void screen_primaries_matrix(double* out, const screen_chromaticities* source, const screen_chromaticities* target) {
  double src_to_xyz[9], tgt_to_xyz[9], xyz_to_tgt[9];
  screen_rgb_to_xyz_matrix(src_to_xyz, source);
  screen_rgb_to_xyz_matrix(tgt_to_xyz, target);
  screen_mat3_inverse(xyz_to_tgt, tgt_to_xyz);
  double adapted[9];
  std::memcpy(adapted, src_to_xyz, sizeof adapted);
  // The white points are compared exactly, so only identical values skip adaptation.
  if (source->white.x != target->white.x || source->white.y != target->white.y) {
    double ws[3], wt[3], cs[3], ct[3];
    xy_to_xyz(ws, source->white);
    xy_to_xyz(wt, target->white);
    mat3_apply(cs, BRADFORD, ws);
    mat3_apply(ct, BRADFORD, wt);
    const double d[9] = {ct[0] / cs[0], 0, 0, 0, ct[1] / cs[1], 0, 0, 0, ct[2] / cs[2]};
    double inverse_bradford[9], a[9];
    screen_mat3_inverse(inverse_bradford, BRADFORD);
    screen_mat3_mul(a, d, BRADFORD);
    // The product is built in place as inverse Bradford x D x Bradford, which relies on
    // screen_mat3_mul allowing out to alias an input.
    screen_mat3_mul(a, inverse_bradford, a);
    screen_mat3_mul(adapted, a, src_to_xyz);
  }
  screen_mat3_mul(out, xyz_to_tgt, adapted);
}

void screen_configure(const char* name) {
  int model = SCREEN_MODEL_RAW;
  // A null, empty, unknown or "raw" name falls through to the raw table with the model off and no
  // message.
  if (name != nullptr && name[0] != '\0' && screen_model_parse(name, &model) && model != SCREEN_MODEL_RAW) {
    // Passing -1 clamps to 0, so each model uses its base gamma.
    screen_build_lut(screen_lut, model, -1.0);
    screen_model_on = 1;
    std::fprintf(stderr,
                 "[VIDEO-SCREEN] present-time color model '%s' ENABLED (present-only; raw VDP output unchanged + "
                 "still the oracle)\n",
                 name);
    return;
  }
  screen_build_lut(screen_lut, SCREEN_MODEL_RAW, -1.0);
  screen_model_on = 0;
}

void screen_configure_from_env() { screen_configure(std::getenv("GENESIS_SCREEN")); }
