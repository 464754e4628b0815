// Present-time colour models: re-map the VDP's ARGB output to imitate a
// display. Only the copy that goes to the screen and the rewind thumbnails is
// converted; the framebuffer the VDP wrote stays as it is. The components are
// steps of the console's 15-step output ladder: its eight normal levels are
// the even steps, shadow levels steps 0-7, highlight levels steps 7-14. A
// model is a table of one colour per triple of steps, built once, and maps
// each step as it is; presenting is one look-up per pixel.
#pragma once

#include "base/types.h"
#include "machine/vdp_colour.h"

constexpr u32 SCREEN_STEPS = VDP_LADDER_STEPS;
constexpr u32 SCREEN_LUT_SIZE = SCREEN_STEPS * SCREEN_STEPS * SCREEN_STEPS;

// Table entry of the colour with red, green and blue at those steps.
constexpr u32 screen_lut_index(u32 r, u32 g, u32 b) { return r + SCREEN_STEPS * g + SCREEN_STEPS * SCREEN_STEPS * b; }

// Models in the order screen_model_parse numbers them.
enum : int {
  SCREEN_MODEL_RAW = 0,
  SCREEN_MODEL_CRT = 1,
  SCREEN_MODEL_TRINITRON = 2,
  SCREEN_MODEL_COMPOSITE = 3,
  SCREEN_MODEL_LINEAR = 4,
};

// The console's DAC output levels, index 0..7 (normal intensity), and the
// output ladder's 15 steps (normal level i is step 2i): the VDP's colours'.
inline constexpr const u8 (&screen_dac_levels)[8] = VDP_LEVELS.v[VDP_NORMAL];
inline constexpr const u8 (&screen_ladder_levels)[SCREEN_STEPS] = vdp_ladder_levels;

struct screen_xy {
  double x;
  double y;
};

// Chromaticities of a colour space: the three primaries and the white point.
struct screen_chromaticities {
  screen_xy red;
  screen_xy green;
  screen_xy blue;
  screen_xy white;
};

// "raw" 0, "crt" 1, "trinitron" 2, "composite" 3, "linear" 4 (case matters);
// false for null or any other name, and *model is then left alone.
bool screen_model_parse(const char* name, int* model);

// Fills all entries: entry screen_lut_index(r, g, b) is the presented ARGB
// colour of the colour with components at ladder steps r, g, b, each taken
// as the signal step / 14 (normal level c as c / 7). The parameter is
// clamped to 0..1 (it raises the display gamma); start-up passes -1. An
// unknown model number builds the raw table.
void screen_build_lut(u32* table, int model, double parameter);

// Converts a width x height picture whose rows are `stride` pixels apart in
// both buffers; pixels right of `width` in each row are not touched.
void screen_apply_lut(const u32* table, const u32* source, u32* destination, i32 width, i32 height, i32 stride);

// The ladder step nearest to an 8-bit component (the lower step on a tie).
int screen_nearest_step(int component);

// 3 x 3 row-major matrices. `out` may alias an input.
void screen_mat3_inverse(double* out, const double* m);               // adjugate / determinant, no singularity test
void screen_mat3_mul(double* out, const double* a, const double* b);  // a x b
void screen_rgb_to_xyz_matrix(double* out, const screen_chromaticities* space);
// Linear source RGB to linear target RGB, with Bradford adaptation when the
// white points differ.
void screen_primaries_matrix(double* out, const screen_chromaticities* source, const screen_chromaticities* target);

// ---- The program's colour model ---------------------------------------------

// The table presentation uses, and whether a model other than raw is on.
extern u32 screen_lut[SCREEN_LUT_SIZE];
extern int screen_model_on;

// Start-up choice from the text of GENESIS_SCREEN (null when unset): a
// non-empty name of a model other than raw builds that model, turns the
// colour model on and prints the "[VIDEO-SCREEN]" line; anything else builds
// the raw table, turns it off and prints nothing.
void screen_configure(const char* name);
// screen_configure with the environment's GENESIS_SCREEN.
void screen_configure_from_env();
