// FM shadow chip and its comparison tracker.
#include "sound/fm_shadow.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sound/fm_shadow_internal.h"
#include "sound/fmkit/opnx.h"

// The shadow chip's host interface: every operation in its default form, so
// the shadow has no timers, busy state or interrupts.
struct ShadowIface : opnx::chip_interface {};

// Zero-initialised, so the shadow stays disarmed, with ladder on, until fm_shadow_arm sets the
// switches.
fm_shadow_internal_state fm_shadow_internal = {};

namespace {

ShadowIface iface;
// Built on first initialisation and kept for the process. The ladder-free
// model is the same chip with the DAC ladder switched off.
alignas(opnx::ym2612) unsigned char chip_storage[sizeof(opnx::ym2612)];
// Points into chip_storage once placement-new has built the chip there; fm_shadow_init builds it
// only while this is null, so later inits reset the same object and nothing destroys it.
opnx::ym2612* chip = nullptr;
bool initialised = false;

// Master clocks carried towards the next shadow frame, below FM_CLOCKS_PER_FRAME between calls.
u32 clock_rem = 0;
i32 y_prev[2] = {0, 0};
// Shadow frames since the last compare; fm_shadow_compare sets both indices back to 0 every time,
// so ring_read stays 0 and ring_write counts the pending frames.
fm_shadow_point ring[FM_SHADOW_RING_FRAMES];
u32 ring_write = 0;
u32 ring_read = 0;

// Lags run 0, 2, ..., 56, 29 candidates; comparing only canonical points 56..1023 keeps every
// shifted shadow index, from 56 - lag up to 1023 - lag, inside the 1024-point arrays.
constexpr u32 kLagMax = 56;  // largest lag, in points
constexpr u32 kLagStep = 2;
constexpr u32 kCompared = FM_SHADOW_WINDOW_POINTS - kLagMax;  // 968 points per lag

// Set and starting with neither NUL nor '0', so "0" and "" both mean off.
bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

inline void ensure_init() {
  if (!initialised) fm_shadow_init();
}

// Example: s = 1000 scales to 761; from y_prev 0, y = 761 * 58982 / 65536 = 684 after integer
// division. Returns i32 without clamping.
inline i32 filter_step(u32 c, i32 s) {
  // Same scale as the canonical chip, then a one-pole low-pass with unity DC
  // gain (58982 = 65536 - 6554), not clamped.
  const i64 x = static_cast<i64>(s) * 195 / 256;
  const i64 y = (x * 58982 + static_cast<i64>(y_prev[c]) * 6554) / 65536;
  y_prev[c] = static_cast<i32>(y);
  return y_prev[c];
}

double mean_of(const fm_shadow_point* p, u32 from, u32 count, bool right) {
  double s = 0.0;
  for (u32 i = 0; i < count; ++i) s += right ? p[from + i].right : p[from + i].left;
  return s / count;
}

// Pearson's r of canonical points [kLagMax, 1024) against shadow points
// shifted back by `lag`; false when either side is flat.
bool lag_r(const fm_shadow_tracker* t, u32 lag, bool right, double* r) {
  // The shadow slice starts lag points earlier, so each canonical point is paired with the shadow
  // point lag points (lag * 64 samples) before it.
  const double ma = mean_of(t->canonical, kLagMax, kCompared, right);
  const double mb = mean_of(t->shadow, kLagMax - lag, kCompared, right);
  double aa = 0.0, bb = 0.0, ab = 0.0;
  for (u32 i = 0; i < kCompared; ++i) {
    const fm_shadow_point& ca = t->canonical[i + kLagMax];
    const fm_shadow_point& sb = t->shadow[i + kLagMax - lag];
    const double a = (right ? ca.right : ca.left) - ma;
    const double b = (right ? sb.right : sb.left) - mb;
    aa += a * a;
    bb += b * b;
    ab += a * b;
  }
  // The negated tests also reject NaN; a side whose squared deviations total at most 1e-12 has no
  // defined r.
  if (!(aa > 1e-12) || !(bb > 1e-12)) return false;
  *r = ab / std::sqrt(aa * bb);
  return true;
}

// Evaluates a full window; false when the canonical side is too quiet.
bool evaluate_window(const fm_shadow_tracker* t, float* correlation, float* ratio) {
  const u32 n = FM_SHADOW_WINDOW_POINTS;
  const double cl = mean_of(t->canonical, 0, n, false);
  const double cr = mean_of(t->canonical, 0, n, true);
  const double level = (cl + cr) / 2.0;
  // A mean envelope below 0.002 of full scale (about 66 on the i16 scale) gives no verdict.
  if (level < 0.002) return false;
  const double sl = mean_of(t->shadow, 0, n, false);
  const double sr = mean_of(t->shadow, 0, n, true);
  *ratio = static_cast<float>(((sl + sr) / 2.0) / level);

  double dev = 0.0;
  for (u32 i = 0; i < n; ++i) {
    const double dl = t->canonical[i].left - cl;
    const double dr = t->canonical[i].right - cr;
    dev += dl * dl + dr * dr;
  }
  // A canonical envelope with almost no variance cannot be correlated, so it counts as correlation
  // 1 and only the ratio decides.
  if (dev / n <= 1e-10) {
    *correlation = 1.0f;
    return true;
  }
  bool any = false;
  double best = 0.0;
  // At each even lag, left and right r are averaged over those defined; the best average wins, so
  // a shadow trailing by up to 56 points (3584 samples) can still match.
  for (u32 lag = 0; lag <= kLagMax; lag += kLagStep) {
    double sum = 0.0;
    int used = 0;
    for (int c = 0; c < 2; ++c) {
      double r;
      if (lag_r(t, lag, c == 1, &r)) {
        sum += r;
        ++used;
      }
    }
    if (used == 0) continue;
    const double v = sum / used;
    if (!any || v > best) {
      best = v;
      any = true;
    }
  }
  *correlation = any ? static_cast<float>(best) : 0.0f;
  return true;
}

// Saturates to the i16 range, then truncates towards zero.
inline i16 clamp_trunc(float v) {
  if (!(v < 32767.0f)) return 32767;  // also catches NaN
  if (v < -32768.0f) return -32768;
  return static_cast<i16>(static_cast<i32>(v));
}

}  // namespace

void fm_shadow_arm() {
  fm_shadow_internal.armed = env_on("GENESIS_AUDIO_SHADOW");
  const char* ladder = std::getenv("GENESIS_FM_LADDER");
  // Only the exact string "off" selects the ladder-free model.
  fm_shadow_internal.ladder_free = ladder != nullptr && std::strcmp(ladder, "off") == 0;
  if (!fm_shadow_internal.armed) return;
  fm_shadow_init();
  std::fprintf(stderr,
               "[AUDIO-SHADOW] FM shadow ARMED (DAC=%s). Canon FM remains authoritative + oracle; "
               "substitution only after a proven window.\n",
               fm_shadow_internal.ladder_free ? "ym3438 ladder-free" : "ym2612 (authentic ladder)");
}

void fm_shadow_init() {
  if (chip == nullptr) chip = new (chip_storage) opnx::ym2612(iface);
  chip->reset();
  // set_ladder after reset, so the model choice holds for the constructed chip whatever reset
  // leaves.
  chip->set_ladder(!fm_shadow_internal.ladder_free);
  ring_write = ring_read = 0;
  clock_rem = 0;
  y_prev[0] = y_prev[1] = 0;
  fm_shadow_tracker_reset(&fm_shadow_internal.trk);
  initialised = true;
}

void fm_shadow_write(u8 port, u8 value) {
  if (!fm_shadow_internal.armed) return;
  ensure_init();
  // Only offsets 0 to 3, the chip's address and data ports, are passed on.
  if (port <= 3) chip->write(port, value);
}

void fm_shadow_run(u32 master_clocks) {
  if (!fm_shadow_internal.armed || master_clocks == 0) return;
  ensure_init();
  // Example: clock_rem 500 plus 1600 clocks is 2100, two frames, remainder 84; u64 keeps the sum
  // from wrapping.
  u64 rem = static_cast<u64>(clock_rem) + master_clocks;
  while (rem >= FM_CLOCKS_PER_FRAME) {
    rem -= FM_CLOCKS_PER_FRAME;
    if (ring_write >= FM_SHADOW_RING_FRAMES) {
      // Frames past the ring's end are dropped, but the clocks below one frame are kept so frame
      // timing stays on the clock.
      rem %= FM_CLOCKS_PER_FRAME;  // full: the remaining frames are not generated
      break;
    }
    opnx::frame f;
    chip->generate(&f, 1);
    fm_shadow_point& out = ring[ring_write++];
    out.left = static_cast<float>(filter_step(0, f.data[0]));
    out.right = static_cast<float>(filter_step(1, f.data[1]));
  }
  clock_rem = static_cast<u32>(rem);
}

u32 fm_shadow_pending() { return ring_write - ring_read; }
const fm_shadow_point* fm_shadow_ring() { return ring + ring_read; }

void fm_shadow_compare(fm_frame* fm, u64 n) {
  if (fm_shadow_internal.armed && fm != nullptr && n > 0) {
    const u64 pending = ring_write - ring_read;
    const u64 m = n < pending ? n : pending;
    // Read once, so a calibration during this call's updates takes effect from the next call.
    const float g = fm_shadow_internal.trk.gain;
    const fm_shadow_point* sh = ring + ring_read;
    for (u64 i = 0; i < m; ++i) {
      fm_shadow_tracker_update(&fm_shadow_internal.trk, fm[i].left / 32768.0f, fm[i].right / 32768.0f,
                               sh[i].left / 32768.0f * g, sh[i].right / 32768.0f * g);
    }
    // The tracker fills message only when it drops a lock; printing it once, it is then cleared.
    if (fm_shadow_internal.trk.message[0] != '\0') {
      std::fprintf(stderr, "[AUDIO-SHADOW] DEGRADED \xE2\x80\x94 reverting to canon FM: %s\n",
                   fm_shadow_internal.trk.message);
      fm_shadow_internal.trk.message[0] = '\0';
    }
    // Uses the lock state after this call's windows, so a lock gained or lost during the call
    // applies to all m frames.
    if (fm_shadow_internal.trk.locked) {
      for (u64 i = 0; i < m; ++i) {
        fm[i].left = clamp_trunc(g * sh[i].left);
        fm[i].right = clamp_trunc(g * sh[i].right);
      }
    }
  }
  // Pending shadow frames are discarded even when disarmed or given no frames.
  ring_write = ring_read = 0;
}

void fm_shadow_tracker_reset(fm_shadow_tracker* t) {
  // Gain 1 and required 1 mean an uncalibrated shadow locks on its first good window.
  std::memset(static_cast<void*>(t), 0, sizeof(*t));
  t->gain = 1.0f;
  t->required = 1;
}

bool fm_shadow_tracker_push(fm_shadow_tracker* t, float cl, float cr, float sl, float sr, float* correlation,
                            float* ratio) {
  const float in[4] = {cl, cr, sl, sr};
  // One-pole envelope follower of |x| with coefficient 0.0075 per sample for all four inputs.
  for (int k = 0; k < 4; ++k) t->envelopes[k] += (std::fabs(in[k]) - t->envelopes[k]) * 0.0075f;
  // One point per 64 samples, one window per 1024 points (65536 samples); true only for a window
  // loud enough to evaluate.
  if (++t->sample_count < FM_SHADOW_POINT_SAMPLES) return false;
  t->sample_count = 0;
  t->canonical[t->point_index] = {t->envelopes[0], t->envelopes[1]};
  t->shadow[t->point_index] = {t->envelopes[2], t->envelopes[3]};
  if (++t->point_index < FM_SHADOW_WINDOW_POINTS) return false;
  t->point_index = 0;
  float c = 0.0f;
  float r = 0.0f;
  if (!evaluate_window(t, &c, &r)) return false;
  if (correlation != nullptr) *correlation = c;
  if (ratio != nullptr) *ratio = r;
  return true;
}

int fm_shadow_tracker_update(fm_shadow_tracker* t, float cl, float cr, float sl, float sr) {
  float corr = 0.0f;
  float ratio = 0.0f;
  if (!fm_shadow_tracker_push(t, cl, cr, sl, sr, &corr, &ratio)) return 0;

  // Uncalibrated windows that correlate well but are more than 15% off in level, yet within 0.2 to
  // 5 times, go to calibration for at most six tries and return 0: they neither lock nor strike.
  if (!t->calibrated && corr >= 0.7f && (ratio < 0.85f || ratio > 1.15f) && ratio >= 0.2f && ratio <= 5.0f &&
      t->calibration_tries < 6) {
    // The last three ratios in a ring of 3; they are steady when each lies within 10% of their
    // mean.
    t->calibration[t->calibration_tries % 3] = ratio;
    ++t->calibration_tries;
    if (t->calibration_tries >= 3) {
      const float mean = (t->calibration[0] + t->calibration[1] + t->calibration[2]) / 3.0f;
      bool steady = true;
      for (int k = 0; k < 3; ++k) steady = steady && std::fabs(t->calibration[k] / mean - 1.0f) < 0.1f;
      if (steady) {
        // Example: gain 1 with ratios 1.9, 2.0, 2.1 gives mean 2.0 and gain 0.5, kept within 0.25
        // to 4.
        float g = t->gain / mean;
        if (g < 0.25f) g = 0.25f;
        if (g > 4.0f) g = 4.0f;
        t->gain = g;
        t->calibrated = 1;
        t->strikes = 0;
      }
    }
    return 0;
  }

  const bool good = corr >= 0.5f && ratio >= 0.55f && ratio <= 1.6f;
  if (!t->locked) {
    if (good) {
      // Unlocked, `required` good windows in a row lock; any bad window restarts the run.
      if (++t->good_run >= t->required) {
        t->locked = 1;
        t->strikes = 0;
      }
    } else {
      t->good_run = 0;
    }
  } else if (good) {
    // Locked, each good window forgives one strike; three strikes beyond those forgiven unlock.
    if (t->strikes > 0) --t->strikes;
  } else if (++t->strikes >= 3) {
    std::snprintf(t->message, sizeof(t->message),
                  "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)",
                  static_cast<double>(corr), static_cast<double>(ratio));
    t->locked = 0;
    t->good_run = 0;
    t->strikes = 0;
    // Each unlock doubles the run needed to relock: 1, 2, 4, 8, then 16 at most.
    t->required = t->required * 2 < 16 ? t->required * 2 : 16;
  }
  return good ? 1 : 2;
}
