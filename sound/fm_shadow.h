// FM shadow: an optional second YM2612 model that runs on the canonical
// chip's port writes and clocks with a lighter output filter. A tracker
// compares its level and envelope with the canonical output window by window,
// calibrates the shadow's gain once, and only after enough matching windows
// in a row lets the scaled shadow frames replace the canonical ones; a run of
// mismatches reverts to the canonical output and makes the next lock harder.
// Armed by GENESIS_AUDIO_SHADOW; GENESIS_FM_LADDER=off selects the
// ladder-free YM3438 model.
#pragma once

#include "base/types.h"
#include "sound/fm.h"

constexpr u32 FM_SHADOW_RING_FRAMES = 8192;
constexpr u32 FM_SHADOW_WINDOW_POINTS = 1024;
constexpr u32 FM_SHADOW_POINT_SAMPLES = 64;
constexpr u32 FM_SHADOW_MESSAGE = 160;

struct fm_shadow_point {
  float left;
  float right;
};

struct fm_shadow_tracker {
  float envelopes[4];  // canonical left, canonical right, shadow left, shadow right
  fm_shadow_point canonical[FM_SHADOW_WINDOW_POINTS];
  fm_shadow_point shadow[FM_SHADOW_WINDOW_POINTS];
  u32 point_index;
  u32 sample_count;
  i32 strikes;
  float gain;
  u8 calibrated;
  float calibration[3];
  u32 calibration_tries;
  u8 locked;
  u32 required;
  u32 good_run;
  char message[FM_SHADOW_MESSAGE];
};

void fm_shadow_arm();
void fm_shadow_init();
void fm_shadow_write(u8 port, u8 value);
void fm_shadow_run(u32 master_clocks);
void fm_shadow_compare(fm_frame* fm, u64 n);
// Shadow frames generated since the last compare, and the ring holding them.
u32 fm_shadow_pending();
const fm_shadow_point* fm_shadow_ring();

void fm_shadow_tracker_reset(fm_shadow_tracker* t);
bool fm_shadow_tracker_push(fm_shadow_tracker* t, float cl, float cr, float sl, float sr, float* correlation,
                            float* ratio);
// 0 no verdict, 1 good window, 2 bad window.
int fm_shadow_tracker_update(fm_shadow_tracker* t, float cl, float cr, float sl, float sr);
