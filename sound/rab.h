// Rate-adapting bridge: carries sound from the producer (the main thread,
// pushing once per host frame at the internal rate) to the audio device's
// callback (pulling fixed blocks at the device rate). Input is buffered in a
// float ring and resampled by a polyphase windowed-sinc filter whose ratio is
// steered so the fill hovers around a target; output waits for a pre-roll,
// ramps its gain in and out, and conceals starvation by looping the latest
// pitch period found by correlation.
//
// The producer side (rab_push_i16, rab_reset, rab_restart) and the consumer
// side (rab_pull) must never run at the same time: the caller excludes them
// with the audio device's lock.
#pragma once

#include "base/types.h"

struct rab_params {
  i32 channels;          // samples per frame, 1 or 2
  double in_rate;        // input rate, Hz
  double out_rate;       // output rate, Hz
  i32 taps;              // FIR length, even, at least 4
  i32 phases;            // polyphase rows, at least 16
  double target_ms;      // fill the rate control aims at
  double max_ms;         // largest planned fill (ring sizing only)
  double kp;             // proportional gain
  double max_adj;        // largest rate adjustment
  double smooth_ms;      // smoothing of the fill error
  double slew;           // slew of the adjustment
  double deadband_ms;    // dead band around the target
  double reserved[2];    // not read
  double preroll_ms;     // fill needed before output starts
  i32 conceal;           // 1 = conceal starvation by splicing
  double min_period_ms;  // shortest splice period
  double max_period_ms;  // longest splice period
  double xfade_ms;       // cross-fade at the end of each period
};

// Output frames a restart's fade-out may take: the gain ramp's 3 ms at
// device rates up to 384 kHz (a faster device gets a steeper fade).
constexpr int RAB_FADE_FRAMES = 1152;

struct rab_state {
  rab_params p;
  i32 half_taps;
  float* table;  // phases x taps coefficients, one row per phase (owned)
  float* ring;   // ring_frames x channels samples, interleaved (owned)
  i64 ring_frames;
  u64 write_pos;    // input frames pushed since the last reset
  double read_pos;  // fractional absolute input position of the next output frame
  double step;      // input frames per output frame
  double err_smooth;
  double adj;
  double gain;  // 0..1
  i32 started;
  double start_ms;
  float last_out[2];  // last output frame before gain
  i32 splice_active;
  double splice_start;
  double splice_period;
  double splice_pos;
  u64 pushed;
  u64 pulled;
  u64 underruns;
  u64 overflow_drops;
  u64 repeated;
  u64 conceals;
  // A restart's fade-out: output frames that go out ahead of the bridge's
  // own, interleaved like the output.
  i16 fade[RAB_FADE_FRAMES * 2];
  i32 fade_frames;  // frames held in fade
  i32 fade_next;    // the next of them to go out
};

// 0, or 1 bridge/params missing, 2 bad channels, 3 bad taps, 4 bad phases,
// 5 bad rates (codes 1-5 leave the bridge untouched), 6 table or 7 ring
// allocation failed. The bridge must be zero-initialised before its first
// init; a second init frees the buffers of the first.
int rab_init(rab_state* b, const rab_params* p);
// Frees the table and the ring; the bridge is zeroed.
void rab_free(rab_state* b);
// Empties the bridge: silent at once, then the pre-roll. A pending fade-out
// is dropped too.
void rab_reset(rab_state* b);
// rab_reset after a discontinuity (delivery paused, a state loaded), without
// a click: the sound the bridge is playing goes on for the gain ramp's 3 ms,
// fading to silence, ahead of whatever it plays next. The fade is taken from
// what the bridge already holds, so the pre-roll starts at once; a fade still
// going out is kept as it is, and a bridge that is silent restarts silent.
void rab_restart(rab_state* b);
// Appends `frames` interleaved frames of `channels` samples, each stored as
// value / 32768; when the ring is full the oldest unread frame is dropped
// (counted in overflow_drops) for each new one.
void rab_push_i16(rab_state* b, const i16* samples, u64 frames);
// Input frames buffered: max(0, write_pos - read_pos).
double rab_fill_frames(const rab_state* b);
int rab_pull(rab_state* b, i16* out, int frames);
void rab_interpolate(const rab_state* b, double position, float* out);
double rab_correlation(const rab_state* b, i64 end, int period, int window, int stride);
double rab_find_splice(const rab_state* b, i64 end);
