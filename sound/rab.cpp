// Rate-adapting bridge between the emulator's sound and the audio device.
#include "sound/rab.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double kPi = 3.14159265358979323846;
// Samples are carried as floats in -1..1: one i16 step is 1 / 32768.
constexpr double kFullScale = 32768.0;
// The fill error is smoothed as if the device called every 12 ms: each call
// moves the smoothed error by 12 / (smooth_ms + 12) of the way.
constexpr double kControlStepMs = 12.0;
// The rate adjustment moves by at most slew percent of 0.012 per call.
constexpr double kSlewScale = 0.012;
// The output gain swings fully between 0 and 1 in 3 ms.
constexpr double kGainRampSeconds = 0.003;

// Ring slot of an absolute input frame (negative frames wrap too).
inline i64 slot(const rab_state* b, i64 frame) {
  i64 s = frame % b->ring_frames;
  return s < 0 ? s + b->ring_frames : s;
}

// One filtered frame at integer position i and phase row `phase`.
inline void filter_at(const rab_state* b, i64 i, int phase, bool clamp_low, float* out) {
  const int taps = b->p.taps;
  const int ch = b->p.channels;
  const float* row = b->table + static_cast<size_t>(phase) * static_cast<size_t>(taps);
  float acc0 = 0.0f;
  float acc1 = 0.0f;
  const i64 first = i - b->half_taps + 1;
  for (int k = 0; k < taps; ++k) {
    i64 f = first + k;
    if (clamp_low && f < 0) f = 0;
    const float* s = b->ring + slot(b, f) * ch;
    acc0 += row[k] * s[0];
    if (ch == 2) acc1 += row[k] * s[1];
  }
  out[0] = acc0;
  out[1] = ch == 2 ? acc1 : 0.0f;
}

inline int phase_of(const rab_state* b, double position, i64 i) {
  const int phases = b->p.phases;
  int phase = static_cast<int>((position - static_cast<double>(i)) * phases);
  if (phase < 0) phase = 0;
  if (phase > phases - 1) phase = phases - 1;
  return phase;
}

}  // namespace

int rab_init(rab_state* b, const rab_params* p) {
  if (b == nullptr || p == nullptr) return 1;
  if (p->channels != 1 && p->channels != 2) return 2;
  if (p->taps < 4 || (p->taps & 1) != 0) return 3;
  if (p->phases < 16) return 4;
  if (!(p->in_rate > 0.0) || !(p->out_rate > 0.0)) return 5;

  rab_free(b);
  b->p = *p;
  b->half_taps = p->taps / 2;

  const size_t nt = static_cast<size_t>(p->phases) * static_cast<size_t>(p->taps);
  b->table = static_cast<float*>(std::calloc(nt, sizeof(float)));
  if (b->table == nullptr) return 6;

  // Cutoff as a fraction of the input's Nyquist band: below the output's
  // Nyquist frequency when downsampling.
  const double fc = 0.92 * (p->in_rate > p->out_rate ? p->out_rate / p->in_rate : 1.0);
  const int half = b->half_taps;
  for (int ph = 0; ph < p->phases; ++ph) {
    float* row = b->table + static_cast<size_t>(ph) * static_cast<size_t>(p->taps);
    double sum = 0.0;
    for (int k = 0; k < p->taps; ++k) {
      const double x = static_cast<double>(k - half + 1) - static_cast<double>(ph) / p->phases;
      const double u = x / half;
      double w = 0.0;
      if (u > -1.0 && u < 1.0) {
        const double t = (u + 1.0) * kPi;
        w = 0.42 - 0.5 * std::cos(t) + 0.08 * std::cos(2.0 * t);
      }
      const double s = std::fabs(x * fc) < 1e-9 ? 1.0 : std::sin(kPi * x * fc) / (kPi * x * fc);
      const double c = s * fc * w;
      row[k] = static_cast<float>(c);
      sum += c;
    }
    if (sum > 1e-12) {
      const float norm = static_cast<float>(1.0 / sum);
      for (int k = 0; k < p->taps; ++k) row[k] *= norm;
    }
  }

  double m = p->preroll_ms + 40.0;
  if (p->target_ms + 40.0 > m) m = p->target_ms + 40.0;
  if (p->max_ms > m) m = p->max_ms;
  b->ring_frames = p->taps + 2 + static_cast<i64>(m * p->in_rate / 1000.0);
  b->ring = static_cast<float*>(
      std::calloc(static_cast<size_t>(b->ring_frames) * static_cast<size_t>(p->channels), sizeof(float)));
  if (b->ring == nullptr) {
    std::free(b->table);
    b->table = nullptr;
    return 7;
  }
  rab_reset(b);
  return 0;
}

void rab_free(rab_state* b) {
  if (b == nullptr) return;
  std::free(b->table);
  std::free(b->ring);
  std::memset(static_cast<void*>(b), 0, sizeof(*b));
}

void rab_reset(rab_state* b) {
  if (b == nullptr) return;
  if (b->ring != nullptr) {
    std::memset(b->ring, 0, static_cast<size_t>(b->ring_frames) * static_cast<size_t>(b->p.channels) * sizeof(float));
  }
  b->write_pos = 0;
  b->read_pos = b->half_taps - 1;
  b->step = b->p.in_rate / b->p.out_rate;
  b->err_smooth = 0.0;
  b->adj = 0.0;
  b->gain = 0.0;
  b->started = 0;
  b->start_ms = b->p.preroll_ms > b->p.target_ms ? b->p.preroll_ms : b->p.target_ms;
  b->last_out[0] = b->last_out[1] = 0.0f;
  b->splice_active = 0;
  b->splice_start = b->splice_period = b->splice_pos = 0.0;
  b->pushed = b->pulled = b->underruns = b->overflow_drops = b->repeated = b->conceals = 0;
  b->fade_frames = b->fade_next = 0;
}

double rab_fill_frames(const rab_state* b) {
  const double f = static_cast<double>(b->write_pos) - b->read_pos;
  return f > 0.0 ? f : 0.0;
}

void rab_push_i16(rab_state* b, const i16* samples, u64 frames) {
  if (b == nullptr || b->ring == nullptr || samples == nullptr) return;
  const int ch = b->p.channels;
  const double full = static_cast<double>(b->ring_frames - 1);
  for (u64 n = 0; n < frames; ++n) {
    if (static_cast<double>(b->write_pos) - b->read_pos >= full) {
      b->read_pos += 1.0;
      ++b->overflow_drops;
    }
    float* dst = b->ring + slot(b, static_cast<i64>(b->write_pos)) * ch;
    for (int c = 0; c < ch; ++c) dst[c] = static_cast<float>(samples[n * ch + c]) / static_cast<float>(kFullScale);
    ++b->write_pos;
  }
  b->pushed += frames;
}

void rab_interpolate(const rab_state* b, double position, float* out) {
  const i64 i = static_cast<i64>(std::floor(position));
  filter_at(b, i, phase_of(b, position, i), true, out);
}

double rab_correlation(const rab_state* b, i64 end, int period, int window, int stride) {
  if (stride < 1) stride = 1;
  const int ch = b->p.channels;
  double aa = 0.0, bb = 0.0, ab = 0.0;
  for (int s = 0; s < window; s += stride) {
    const double a = b->ring[slot(b, end - period - s) * ch];
    const double c = b->ring[slot(b, end - s) * ch];
    aa += a * a;
    bb += c * c;
    ab += a * c;
  }
  return ab / (std::sqrt(aa * bb) + 1e-9);
}

double rab_find_splice(const rab_state* b, i64 end) {
  i64 pmin = static_cast<i64>(b->p.in_rate * b->p.min_period_ms / 1000.0);
  if (pmin < 1) pmin = 1;
  const i64 pmax = static_cast<i64>(b->p.in_rate * b->p.max_period_ms / 1000.0);
  i64 hi = pmax < pmin ? pmin : pmax;
  const i64 w = pmin;

  i64 lowest = static_cast<i64>(b->write_pos) - b->ring_frames + b->half_taps + 2;
  if (lowest < b->half_taps) lowest = b->half_taps;
  // The search may not reach back past the oldest frame the ring still holds.
  if (end - w - hi < lowest) {
    hi = end - w - lowest;
    if (hi < pmin) hi = pmin;
  }
  if (end - w - hi < lowest) return static_cast<double>(pmin);

  i64 stride = static_cast<i64>(std::ceil(b->p.in_rate / 24000.0));
  if (stride < 1) stride = 1;
  double best = -1e30;
  i64 best_p = pmin;
  for (i64 p = pmin; p <= hi; p += stride) {
    const double r = rab_correlation(b, end, static_cast<int>(p), static_cast<int>(w), static_cast<int>(stride));
    if (r > best) {
      best = r;
      best_p = p;
    }
  }
  const i64 lo = best_p - stride > pmin ? best_p - stride : pmin;
  const i64 top = best_p + stride < hi ? best_p + stride : hi;
  best = -1e30;
  i64 fine_p = lo;
  for (i64 p = lo; p <= top; ++p) {
    const double r = rab_correlation(b, end, static_cast<int>(p), static_cast<int>(w), 1);
    if (r > best) {
      best = r;
      fine_p = p;
    }
  }
  return static_cast<double>(fine_p);
}

namespace {

// What one pull works out before its first frame.
struct pull_plan {
  double ramp;  // gain change per output frame
  double xf;    // cross-fade length at the end of a splice period, input frames
  bool hold;    // concealment went on and the fill is still below the target
};

// Starts the output once the pre-roll is buffered, and steers the step so
// that a fuller buffer is read faster: the fill error (zero inside the dead
// band) is smoothed, scaled by the gain kp, bounded by max_adj and reached
// through the slew limit.
void steer_rate(rab_state* b, double fill) {
  const double target = b->p.target_ms;
  const double fill_ms = (fill > 0.0 ? fill : 0.0) * 1000.0 / b->p.in_rate;
  if (!b->started && fill_ms >= b->start_ms) b->started = 1;

  double e = target > 0.0 ? (fill_ms - target) / target : 0.0;
  if (fill_ms > target - b->p.deadband_ms && fill_ms < target + b->p.deadband_ms) e = 0.0;
  b->err_smooth += (e - b->err_smooth) * kControlStepMs / (b->p.smooth_ms + kControlStepMs);

  double want = b->err_smooth * b->p.kp;
  if (want > b->p.max_adj) want = b->p.max_adj;
  if (want < -b->p.max_adj) want = -b->p.max_adj;
  const double slew = b->p.slew / 100.0 * kSlewScale;
  if (want > b->adj + slew) {
    b->adj += slew;
  } else if (want < b->adj - slew) {
    b->adj -= slew;
  } else {
    b->adj = want;
  }
  b->step = b->p.in_rate / b->p.out_rate * (1.0 + b->adj);
}

pull_plan plan_pull(rab_state* b) {
  const double fill = static_cast<double>(b->write_pos) - b->read_pos;
  steer_rate(b, fill);
  pull_plan plan;
  plan.ramp = 1.0 / (b->p.out_rate * kGainRampSeconds);
  plan.xf = b->p.in_rate * b->p.xfade_ms / 1000.0;
  if (plan.xf < 1.0) plan.xf = 1.0;
  // Once concealment has begun, normal playback resumes only in a call that
  // starts with at least the target fill buffered.
  plan.hold = b->splice_active && fill < b->p.in_rate * b->p.target_ms / 1000.0;
  return plan;
}

// Normal playback is possible when the filter's taps around input frame i
// all lie in what has been pushed.
bool can_play(const rab_state* b, i64 i, i64 wpos) { return i + b->half_taps < wpos && i - b->half_taps + 1 >= 0; }

// Concealment needs a little history to loop.
bool can_conceal(const rab_state* b, i64 wpos) { return b->p.conceal && wpos > 2 * b->half_taps + 4; }

// Entering concealment: the loop is the period that correlates best with
// the newest input whose taps are all pushed.
void begin_splice(rab_state* b, i64 wpos) {
  i64 end = wpos - b->half_taps - 1;
  if (end < b->half_taps + 2) end = b->half_taps + 2;
  const double period = rab_find_splice(b, end);
  const double start = static_cast<double>(end) - period;
  b->splice_start = start > b->half_taps ? start : b->half_taps;
  b->splice_period = period;
  b->splice_pos = b->splice_start;
  ++b->conceals;
  b->splice_active = 1;
}

// One frame of the loop; the last xf input frames of each period are
// cross-faded towards the frames one period earlier, so that the jump back
// to the period's start joins smoothly. The read position stays.
void splice_frame(rab_state* b, double xf, float* frame) {
  const double period = b->splice_period;
  rab_interpolate(b, b->splice_pos, frame);
  const double d = b->splice_pos - (b->splice_start + period - xf);
  if (d > 0.0 && period > xf) {
    const double w = d / xf < 1.0 ? d / xf : 1.0;
    float earlier[2];
    rab_interpolate(b, b->splice_pos - period, earlier);
    for (int c = 0; c < 2; ++c) {
      frame[c] = static_cast<float>(static_cast<double>(earlier[c]) * w + static_cast<double>(frame[c]) * (1.0 - w));
    }
  }
  b->splice_pos += b->step;
  if (b->splice_pos >= b->splice_start + period) b->splice_pos -= period;
  ++b->repeated;
}

// The next output frame before gain: normal playback, else concealment,
// else the last frame held (and faded out). Returns the gain's target.
double next_frame(rab_state* b, const pull_plan& plan, i64 wpos, float* frame) {
  const i64 i = static_cast<i64>(std::floor(b->read_pos));
  if (b->started && !plan.hold && can_play(b, i, wpos)) {
    b->splice_active = 0;
    filter_at(b, i, phase_of(b, b->read_pos, i), false, frame);
    b->read_pos += b->step;
  } else if (b->started && can_conceal(b, wpos)) {
    if (!b->splice_active) begin_splice(b, wpos);
    splice_frame(b, plan.xf, frame);
  } else {
    frame[0] = b->last_out[0];
    frame[1] = b->last_out[1];
    if (b->started && i + b->half_taps >= wpos) ++b->underruns;
    return 0.0;
  }
  b->last_out[0] = frame[0];
  b->last_out[1] = frame[1];
  return 1.0;
}

// The gain moves towards its target by one ramp step and stops there.
void ramp_gain(rab_state* b, double target, double ramp) {
  if (b->gain < target) {
    b->gain += ramp;
    if (b->gain > target) b->gain = target;
  } else if (b->gain > target) {
    b->gain -= ramp;
    if (b->gain < target) b->gain = target;
  }
}

// One output frame at the current gain, clamped to i16 and rounded to the
// nearest integer (ties to even).
void write_frame(const rab_state* b, const float* frame, i16* out) {
  for (int c = 0; c < b->p.channels; ++c) {
    double v = static_cast<double>(frame[c]) * b->gain * kFullScale;
    if (v > 32767.0) v = 32767.0;
    if (v < -32768.0) v = -32768.0;
    out[c] = static_cast<i16>(std::nearbyint(v));
  }
}

// A restart's fade-out: the frames the bridge would play next, with the gain
// ramped down to 0 (within the fade buffer, so a very fast device gets a
// steeper ramp). The bridge is reset right after, so its playback state may
// be used up here. Returns the frames stored.
int render_fade(rab_state* b) {
  const pull_plan plan = plan_pull(b);
  double ramp = plan.ramp;
  if (ramp * RAB_FADE_FRAMES < b->gain) ramp = b->gain / RAB_FADE_FRAMES;
  const i64 wpos = static_cast<i64>(b->write_pos);
  int n = 0;
  while (b->gain > 0.0 && n < RAB_FADE_FRAMES) {
    float frame[2] = {0.0f, 0.0f};
    next_frame(b, plan, wpos, frame);
    ramp_gain(b, 0.0, ramp);
    write_frame(b, frame, b->fade + n * b->p.channels);
    ++n;
  }
  return n;
}

// Frames of a restart's fade-out still to go out come first in a pull.
int play_fade(rab_state* b, i16* out, int frames) {
  const int ch = b->p.channels;
  int n = b->fade_frames - b->fade_next;
  if (n <= 0) return 0;
  if (n > frames) n = frames;
  std::memcpy(out, b->fade + b->fade_next * ch, static_cast<size_t>(n) * static_cast<size_t>(ch) * sizeof(i16));
  b->fade_next += n;
  return n;
}

}  // namespace

void rab_restart(rab_state* b) {
  if (b == nullptr) return;
  const int ch = b->p.channels;
  int kept = b->fade_frames - b->fade_next;
  if (kept > 0) {
    // The fade still going out is what the listener hears now: keep it.
    std::memmove(b->fade, b->fade + b->fade_next * ch,
                 static_cast<size_t>(kept) * static_cast<size_t>(ch) * sizeof(i16));
  } else {
    kept = b->ring != nullptr && b->gain > 0.0 ? render_fade(b) : 0;
  }
  rab_reset(b);
  b->fade_frames = kept;
}

int rab_pull(rab_state* b, i16* out, int frames) {
  if (b == nullptr || out == nullptr || frames <= 0) return 0;
  const int ch = b->p.channels;
  if (b->ring == nullptr) {
    std::memset(out, 0, static_cast<size_t>(frames) * static_cast<size_t>(ch) * sizeof(i16));
    return frames;
  }
  const pull_plan plan = plan_pull(b);
  // The producer is locked out for the whole pull: nothing is pushed meanwhile.
  const i64 wpos = static_cast<i64>(b->write_pos);
  for (int n = play_fade(b, out, frames); n < frames; ++n) {
    float frame[2] = {0.0f, 0.0f};
    const double target = next_frame(b, plan, wpos, frame);
    ramp_gain(b, target, plan.ramp);
    write_frame(b, frame, out + n * ch);
  }
  b->pulled += static_cast<u64>(frames);
  return frames;
}
