// The FM kit's channel runs, the fast path's sample generation: a channel
// that sounds works through the samples up to the next change of its own
// with its state in registers, its outputs added to the span's sums or, as
// the only channel sounding, written straight to the frames.
#include <cstring>

#include "sound/fmkit/opnx_internal.h"

namespace opnx {

namespace {

// op_calc with the attenuation taken from the operator's level table and
// the sign, the exponential and its shift in the fast path's tables.
inline i32 op_calc4(u32 top, i32 mod, const i16* level) {
  u32 p = (top + static_cast<u32>(mod)) & 0x3FF;
  return level[g_tab.logsin_signed[p]];
}

// --- the fast path's channel runs ------------------------------------------
//
// In a run of samples in which nothing changes a channel's levels,
// increments or algorithm, the channel works through the run on its own,
// with its state in registers. Operator 1's feedback ties each of its
// samples to the one before, and that chain is what a sample waits for; the
// other operators of a sample wait only for operator 1's output of the same
// sample. So each iteration works operator 1 of one sample and the other
// operators of the sample RUN_LAG before, from what the earlier iteration
// left in memory, and the chain of feedback goes on while they wait.

constexpr u32 RUN_MAX = 256;
constexpr u32 RUN_LAG = 4;
constexpr i32 FB_BIAS = 1 << 14;

// The channel accumulator's saturation of the sum of two values, from a
// table.
inline intptr_t sat9(intptr_t sum) { return g_tab.clamp9[SUM2 + sum]; }

// Operators 2 to 4 of a channel's sample under algorithm ALG, from the top
// ten bits of its phases by slot, operator 1's output n1 and the operators'
// level tables by slot: the sum of the last carrier's top nine bits and
// what the accumulator held before it (not yet saturated: the tables that
// take it saturate it). The carriers' values are worked out in the width
// of the index they become.
template <u32 ALG>
[[gnu::always_inline]] inline intptr_t alg_out(const u32* top, i32 n1, const i16* l1, const i16* l2, const i16* l3) {
  // slots 2, 1 and 3: operators 2, 3 and 4; without modulation an
  // operator's top is below 1024 as it is
  // as a modulator (its output) or as a carrier (its top nine bits, at
  // CARRIER)
  auto level = [top](u32 s, const i16* l, i32 mod) -> i32 { return l[g_tab.logsin_signed[(top[s] + mod) & 0x3FF]]; };
  auto level0 = [top](u32 s, const i16* l) -> i32 { return l[g_tab.logsin_signed[top[s]]]; };
  auto car = [top](u32 s, const i16* l, i32 mod) -> intptr_t {
    return l[CARRIER + g_tab.logsin_signed[(top[s] + mod) & 0x3FF]];
  };
  auto car0 = [top](u32 s, const i16* l) -> intptr_t { return l[CARRIER + g_tab.logsin_signed[top[s]]]; };
  auto op2 = [&](i32 mod) -> i32 { return level(2, l2, mod); };
  auto op3 = [&](i32 mod) -> i32 { return level(1, l1, mod); };
  if constexpr (ALG == 0) {
    return car(3, l3, op3(op2(n1 >> 1) >> 1) >> 1);
  } else if constexpr (ALG == 1) {
    return car(3, l3, op3((n1 + level0(2, l2)) >> 1) >> 1);
  } else if constexpr (ALG == 2) {
    return car(3, l3, (n1 + op3(level0(2, l2) >> 1)) >> 1);
  } else if constexpr (ALG == 3) {
    return car(3, l3, (op2(n1 >> 1) + level0(1, l1)) >> 1);
  } else if constexpr (ALG == 4) {
    return car(2, l2, n1 >> 1) + car(3, l3, level0(1, l1) >> 1);
  } else if constexpr (ALG == 5) {
    const i32 mm = n1 >> 1;
    return sat9(car(2, l2, mm) + car(3, l3, mm)) + car(1, l1, mm);
  } else if constexpr (ALG == 6) {
    return sat9(car(2, l2, n1 >> 1) + car0(3, l3)) + car0(1, l1);
  } else {
    return sat9(sat9((static_cast<intptr_t>(n1) >> 5) + car0(2, l2)) + car0(3, l3)) + car0(1, l1);
  }
}

// The top ten bits of a channel's four phases at one sample, by slot.
struct alignas(16) run_tops {
  u32 t[4];
};

// Where a run's channel outputs go: to the span's sums (left + 2^32 x
// right) or, for the only channel sounding while the DAC is off, straight
// to the frames through the output level of each of its outputs on the
// left and the right (single_out or single_muted, from -SUM2).
struct run_out {
  i64* both;
  frame* out;
  const i32* left;
  const i32* right;
};

// How a channel's outputs v of samples k reach them: into the frames, or
// into the sums with the DAC values of the YM2612 (LADDER) or the YM3438
// times the channel's panning (pan_mul).
enum class run_to { frames, sums };

template <run_to TO, bool LADDER> struct run_sink {
  i64* both;
  frame* out;
  const i32* left;
  const i32* right;
  i64 mul;
  // the next sample's output v
  [[gnu::always_inline]] void put(intptr_t v) {
    if constexpr (TO == run_to::frames) {
      out->data[0] = left[v];
      out->data[1] = right[v];
      out++;
    } else {
      *both++ += g_tab.dac_value[LADDER][SUM2 + v] * mul;
    }
  }
};

// A channel through a run of m samples (at most RUN_MAX) under algorithm
// ALG, its outputs to `o`.
template <u32 ALG, run_to TO, bool LADDER> [[gnu::noinline]] void channel_run(fm_channel& c, u32 m, const run_out& o) {
  run_sink<TO, LADDER> out{o.both, o.out, o.left, o.right, c.pan_mul};
  u32x4 phase, inc;
  std::memcpy(&phase, c.phase, sizeof phase);
  std::memcpy(&inc, c.inc, sizeof inc);
  const i16 *const l0 = c.level[0], *const l1 = c.level[1], *const l2 = c.level[2], *const l3 = c.level[3];
  // each sample's tops, operator 1's output in place of its own, after the
  // two outputs before the run
  run_tops t[2 + RUN_MAX];
  run_tops* const t0 = t + 2;
  i32 a = c.fb0, b = c.fb1;
  t0[-1].t[0] = static_cast<u32>(a);
  t0[-2].t[0] = static_cast<u32>(b);
  // operator 1's modulation from its two outputs before
  auto fb = [&c](i32 x, i32 y) { return ((x + y) >> c.fb_shift) & c.fb_mask; };
  // operator 1 of the sample at `to`, from any two outputs before it (a
  // restored state's too)
  auto first = [&](run_tops& to) {
    phase += inc;
    const u32x4 top = phase >> (PHASE_SHIFT + 10);
    std::memcpy(&to, &top, sizeof top);
    const i32 n = op_calc4(top[0], fb(a, b), l0);
    to.t[0] = static_cast<u32>(n);
    b = a;
    a = n;
  };
  // The same once both outputs before are the run's own, at most 8188 from
  // 0: the modulation as (x + y + FB_BIAS) >> shift less FB_BIAS >> shift
  // (FB_BIAS a multiple of 2^fb_shift; without feedback a shift of 31
  // leaves both terms 0), the second term and the phase's top going into
  // the address of logsin_fb ahead of the output before, so that what a
  // sample waits for is an addition, a shift and the two table reads.
  const u32 shift = c.fb_mask ? c.fb_shift : 31;
  const u16* const fb_table = g_tab.logsin_fb + (FB_SPAN - (FB_BIAS >> shift));
  i32 b_biased = 0;
  auto first_own = [&](run_tops& to) {
    phase += inc;
    const u32x4 top = phase >> (PHASE_SHIFT + 10);
    std::memcpy(&to, &top, sizeof top);
    const u16* at = fb_table + top[0];
    asm("" : "+r"(at));  // kept apart from the modulation, which comes later
    const i32 n = l0[at[static_cast<u32>(a + b_biased) >> shift]];
    to.t[0] = static_cast<u32>(n);
    b_biased = a + FB_BIAS;
    a = n;
  };
  // the other operators of the sample at `from`
  auto rest = [&](const run_tops& from) { out.put(alg_out<ALG>(from.t, static_cast<i32>(from.t[0]), l1, l2, l3)); };
  if (m < RUN_LAG) {
    // too short to overlap: each sample on its own
    i32 fb_in = 0;
    for (u32 k = 0; k < m; k++) {
      fb_in = fb(a, b);
      first(t0[0]);
      rest(t0[0]);
    }
    std::memcpy(c.phase, &phase, sizeof phase);
    c.fb0 = static_cast<i16>(a);
    c.fb1 = static_cast<i16>(b);
    c.fb_in = static_cast<i16>(fb_in);
    return;
  }
  run_tops* p = t0;
  run_tops* const lead = t0 + RUN_LAG;
  for (; p != lead; p++) first(*p);
  b_biased = b + FB_BIAS;
  for (run_tops* const end = t0 + m; p != end; p++) {
    first_own(*p);
    rest(p[-static_cast<i32>(RUN_LAG)]);
  }
  for (run_tops* q = p - (lead - t0); q != p; q++) rest(*q);
  b = b_biased - FB_BIAS;
  std::memcpy(c.phase, &phase, sizeof phase);
  c.fb0 = static_cast<i16>(a);
  c.fb1 = static_cast<i16>(b);
  const run_tops* const last = t0 + m - 1;  // the last sample's two before it
  c.fb_in = static_cast<i16>(fb(static_cast<i32>(last[-1].t[0]), static_cast<i32>(last[-2].t[0])));
}

// channel_run by [output][algorithm]: into the frames, into the sums of the
// YM3438 and of the YM2612.
using channel_run_fn = void (*)(fm_channel&, u32, const run_out&);
template <run_to TO, bool LADDER>
constexpr channel_run_fn k_channel_run_of[8] = {
    channel_run<0, TO, LADDER>, channel_run<1, TO, LADDER>, channel_run<2, TO, LADDER>, channel_run<3, TO, LADDER>,
    channel_run<4, TO, LADDER>, channel_run<5, TO, LADDER>, channel_run<6, TO, LADDER>, channel_run<7, TO, LADDER>,
};
constexpr const channel_run_fn* k_channel_run[3] = {k_channel_run_of<run_to::frames, false>,
                                                    k_channel_run_of<run_to::sums, false>,
                                                    k_channel_run_of<run_to::sums, true>};

}  // namespace

// Channel ch, not quiet, through the samples from since[ch] to the clock in
// runs of at most RUN_MAX: its DAC values added to the span's sums or, as
// the span's single channel, its frames out (after quiet ones for the
// samples before it sounded).
[[gnu::noinline]] void render(engine& e, u32 ch) {
  e.catch_ups++;
  fm_channel& c = e.ch[ch];
  u64 at = e.since[ch];
  run_out o;
  u32 to = e.ladder ? 2 : 1;
  if (static_cast<i32>(ch) == e.span_single) {
    const u32 ladder = e.ladder ? 1 : 0;
    o.left = (c.pan_l ? g_tab.single_out : g_tab.single_muted)[ladder] + SUM2;
    o.right = (c.pan_r ? g_tab.single_out : g_tab.single_muted)[ladder] + SUM2;
    const frame quiet{{o.left[0], o.right[0]}};
    for (u64 k = e.span_out; k < at; k++) e.span_frames[k - e.span_start] = quiet;
    e.span_out = e.clock;
    to = 0;
  } else if (e.clock > e.span_zero) {
    std::memset(e.span_sums + (e.span_zero - e.span_start), 0, (e.clock - e.span_zero) * sizeof(i64));
    e.span_zero = e.clock;
  }
  const channel_run_fn run = k_channel_run[to][c.alg & 7];
  while (at < e.clock) {
    const u32 m = e.clock - at < RUN_MAX ? static_cast<u32>(e.clock - at) : RUN_MAX;
    o.both = e.span_sums + (at - e.span_start);
    o.out = e.span_frames + (at - e.span_start);
    run(c, m, o);
    at += m;
  }
  e.since[ch] = e.clock;
}

}  // namespace opnx
