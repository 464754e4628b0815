// The FM kit's sample generation: a call's samples in spans, each on one
// of the two paths that give the same samples and state. The full path
// works out every operator of every channel at every sample, with the LFO,
// SSG-EG and envelope work of each. The fast path follows the plan: control
// goes through a span's writes and its LFO, SSG-EG and envelope work in
// order, and brings the channels a change is about to touch up to it in
// runs (opnx_runs.cpp), the rest at the span's end.
#include <bit>
#include <cstring>

#include "sound/fmkit/opnx_internal.h"

namespace opnx {

namespace {

// --- operators -------------------------------------------------------------

// An operator's output from the top ten bits of its phase, its modulation
// and its attenuation.
inline i32 op_calc(u32 top, i32 mod, u32 att) {
  if (att >= ATT_SILENT) return 0;
  u32 p = (top + static_cast<u32>(mod)) & 0x3FF;
  u32 level = g_tab.logsin[p] + (att << 2);
  i32 v = g_tab.exp13[level & 0xFF] >> (level >> 8);
  return (p & 0x200) ? -v : v;
}

// The top 9 bits of an operator's output, as the accumulator takes them.
inline i32 top9(i32 v) { return v >> 5; }
// The channel accumulator saturates after every addition.
inline i32 acc(i32 sum, i32 v) {
  sum += top9(v);
  return sum > 256 ? 256 : (sum < -257 ? -257 : sum);
}

// The 9-bit sum of a channel's carriers under algorithm ALG, from operator
// 1's output m1 and calc(s, mod), the output of the operator in slot s
// (2, 1 and 3 for operators 2, 3 and 4) with modulation mod; added in the
// order operator 1, 2, 4, 3 (saturation makes the order audible).
template <u32 ALG, class Calc> [[gnu::always_inline]] inline i32 carriers(i32 m1, Calc&& calc) {
  if constexpr (ALG == 0) {
    const i32 m2 = calc(2u, m1 >> 1);
    const i32 m3 = calc(1u, m2 >> 1);
    return top9(calc(3u, m3 >> 1));
  } else if constexpr (ALG == 1) {
    const i32 m2 = calc(2u, 0);
    const i32 m3 = calc(1u, (m1 + m2) >> 1);
    return top9(calc(3u, m3 >> 1));
  } else if constexpr (ALG == 2) {
    const i32 m2 = calc(2u, 0);
    const i32 m3 = calc(1u, m2 >> 1);
    return top9(calc(3u, (m1 + m3) >> 1));
  } else if constexpr (ALG == 3) {
    const i32 m2 = calc(2u, m1 >> 1);
    const i32 m3 = calc(1u, 0);
    return top9(calc(3u, (m2 + m3) >> 1));
  } else if constexpr (ALG == 4) {
    const i32 c2 = calc(2u, m1 >> 1);
    const i32 m3 = calc(1u, 0);
    return acc(top9(c2), calc(3u, m3 >> 1));
  } else if constexpr (ALG == 5) {
    const i32 mm = m1 >> 1;
    const i32 c2 = calc(2u, mm);
    const i32 c3 = calc(1u, mm);
    const i32 c4 = calc(3u, mm);
    return acc(acc(top9(c2), c4), c3);
  } else if constexpr (ALG == 6) {
    const i32 c2 = calc(2u, m1 >> 1);
    const i32 c3 = calc(1u, 0);
    const i32 c4 = calc(3u, 0);
    return acc(acc(top9(c2), c4), c3);
  } else {
    const i32 c2 = calc(2u, 0);
    const i32 c3 = calc(1u, 0);
    const i32 c4 = calc(3u, 0);
    return acc(acc(acc(top9(m1), c2), c4), c3);
  }
}

// One sample of channel `ch` on the full path: the 9-bit sum of its
// carriers, each operator's attenuation worked out here from its parts.
[[gnu::always_inline]] inline i32 channel_sample(engine& e, u32 ch) {
  fm_channel& c = e.ch[ch];
  const u32 b = op_index(ch, 0);
  // the four phases advance together; their top ten bits index the sine
  u32x4 phase, inc;
  std::memcpy(&phase, e.ch[ch].phase, sizeof phase);
  std::memcpy(&inc, e.ch[ch].inc, sizeof inc);
  phase += inc;
  std::memcpy(e.ch[ch].phase, &phase, sizeof phase);
  const u32x4 top = phase >> (PHASE_SHIFT + 10);
  const u32 am = e.lfo_am >> c.ams_shift;
  // the operator in slot s (register offset +0, +4, +8, +C: operators 1, 3,
  // 2, 4) with modulation mod
  auto calc = [&e, am, b, &top](u32 s, i32 mod) -> i32 {
    const fm_op& o = e.op[b + 3 * s];
    const u32 a = o.eg_out + (o.am_on ? am : 0);
    return op_calc(top[s], mod, a > ATT_MAX ? ATT_MAX : a);
  };
  const i32 fbmod = ((c.fb0 + c.fb1) >> c.fb_shift) & c.fb_mask;
  c.fb_in = static_cast<i16>(fbmod);
  const i32 m1 = calc(0, fbmod);
  c.fb1 = c.fb0;
  c.fb0 = static_cast<i16>(m1);
  switch (c.alg & 7) {
    case 0: return carriers<0>(m1, calc);
    case 1: return carriers<1>(m1, calc);
    case 2: return carriers<2>(m1, calc);
    case 3: return carriers<3>(m1, calc);
    case 4: return carriers<4>(m1, calc);
    case 5: return carriers<5>(m1, calc);
    case 6: return carriers<6>(m1, calc);
    case 7: return carriers<7>(m1, calc);
    default: __builtin_unreachable();  // the algorithm has three bits
  }
}

// --- the LFO ---------------------------------------------------------------

// LFO: samples per LFO step for the eight frequency settings (128 steps per
// period: about 3.85, 5.41, 5.86, 6.21, 6.71, 9.46, 52.0 and 83.2 Hz).
const u8 k_lfo_div[8] = {108, 77, 71, 67, 62, 44, 8, 5};

// The LFO divider counts samples from 0 when the LFO is enabled and from 2
// after each step, stepping when it reaches the period + 2: the first step
// after enabling comes two samples later than the following ones.
void lfo_step(engine& e) {
  e.lfo_sub = 2;
  e.lfo_step = (e.lfo_step + 1) & 127;
  i32 old_pm = e.pm_step;
  update_lfo_outputs(e);
  if (e.pm_step != old_pm) update_vibrato_incs(e);
}

[[gnu::always_inline]] inline void lfo_tick(engine& e) {
  if (!(e.regs[0x22] & 8)) return;
  if (++e.lfo_sub < k_lfo_div[e.regs[0x22] & 7] + 2u) return;
  lfo_step(e);
}

// The samples before the one on which the LFO divider steps (none while
// the LFO is off: it never steps), at most `limit`.
inline u32 lfo_free(const engine& e, u32 limit) {
  if (!(e.regs[0x22] & 8)) return limit;
  const u32 d = k_lfo_div[e.regs[0x22] & 7] + 2u;
  const u32 before = e.lfo_sub + 1 < d ? d - 1 - e.lfo_sub : 0;
  return before < limit ? before : limit;
}

// --- the two paths' samples ------------------------------------------------

// The DAC's value of a channel's 9-bit output v. The YM2612's ladder adds 4
// to a non-negative value and takes 3 from a negative one (hi 4 and neg 7);
// the YM3438 adds nothing (both 0).
inline i32 ladder_out(i32 v, i32 hi, i32 neg) { return v + hi - ((v >> 31) & neg); }

// The envelope divider and counter over m samples whose envelope ticks
// change nothing.
inline void eg_advance(engine& e, u32 m) {
  const u32 t = e.eg_div + m;  // m is at most a span's samples
  e.eg_counter = (e.eg_counter + t / 3) & 0xFFF;
  e.eg_div = static_cast<u8>(t % 3);
}

// The SSG-EG operators whose check at the next sample may change something:
// those not resting whose attenuation has reached 0x200 (below it the check
// does nothing, and only an envelope tick or a write raises it).
inline u32 ssg_live(const engine& e) {
  u32 live = 0;
  for (u32 m = e.ssg_ops & ~e.resting; m; m &= m - 1) {
    const u32 i = std::countr_zero(m);
    if (e.op[i].att >= 0x200) live |= 1u << i;
  }
  return live;
}

// The samples after the current one, at most `limit`, whose LFO, SSG-EG and
// envelope work changes nothing: no LFO step, no SSG-EG check that may
// change something (ssg_live), and no envelope tick that hands an operator
// to eg_op (the schedule steps the operators of shift k at the counter
// values whose low k bits are 0, the always and pending ones at every
// tick).
u32 quiet_samples(const engine& e, u32 limit) {
  if (ssg_live(e)) return 0;
  u32 m = lfo_free(e, limit);
  const eg_schedule& s = e.eg;
  u32 ticks = 0;  // ticks up to the first that steps something; 0: none does
  if (s.always | s.pending) {
    ticks = 1;
  } else if (s.shifts) {
    const u32 low = (1u << std::countr_zero(s.shifts)) - 1;
    ticks = low + 1 - (e.eg_counter & low);
  }
  if (ticks) {
    // the t-th tick comes 3 - eg_div + 3 (t - 1) samples on
    const u32 before = 2 - e.eg_div + 3 * (ticks - 1);
    if (before < m) m = before;
  }
  return m;
}

// The full path's sums of one sample: each channel's DAC value through the
// ladder, the DAC in place of channel 6 when that is enabled, then the
// panning.
template <u32 CH> [[gnu::always_inline]] inline void mix_channel(engine& e, i32 hi, i32 neg, i32& left, i32& right) {
  i32 v = channel_sample(e, CH);
  if (CH == 5 && e.dac_en) v = static_cast<i32>(e.dac_data) - 256;
  const fm_channel& c = e.ch[CH];
  left += ladder_out(c.pan_l ? v : 0, hi, neg);
  right += ladder_out(c.pan_r ? v : 0, hi, neg);
}

// One sample's channels and mix on the full path, after its LFO, SSG-EG and
// envelope work.
[[gnu::always_inline]] inline frame mix_sample(engine& e, i32 hi, i32 neg) {
  i32 left = 0, right = 0;
  mix_channel<0>(e, hi, neg, left, right);
  mix_channel<1>(e, hi, neg, left, right);
  mix_channel<2>(e, hi, neg, left, right);
  mix_channel<3>(e, hi, neg, left, right);
  mix_channel<4>(e, hi, neg, left, right);
  mix_channel<5>(e, hi, neg, left, right);
  // Scale the summed 9-bit DAC steps to the chip object's output level:
  // 4096/195 per step, truncated towards zero, so that the caller's
  // x * 195 / 256 scaling lands on 16 per step.
  return frame{{left * 4096 / 195, right * 4096 / 195}};
}

// The fast path follows the plan: it hands each envelope tick only the
// operators the schedule names, checks SSG-EG only where the check can
// change something, takes the operators' attenuations from their kept
// values and leaves the quiet channels aside. A call works out spans of
// samples. Control goes through a span's writes and each sample's LFO,
// SSG-EG and envelope work in order, over samples that have none that
// changes anything at once (their counters move on in one step); each
// channel that sounds stays where it is until something is about to change
// it (or the span ends) and is then brought up to that sample in runs, so
// that what a sample costs does not depend on how many other channels
// sound.

// A sample's LFO, SSG-EG and envelope work on the fast path, the SSG-EG
// checks of the operators in ssg (ssg_live: the others' change nothing).
[[gnu::always_inline]] inline void sample_events(engine& e, u32 ssg) {
  lfo_tick(e);
  if (ssg) ssg_sample(e, ssg);
  if (++e.eg_div >= 3) {
    e.eg_div = 0;
    eg_tick(e);
  }
}

// The most samples a calm stretch is worked out for at once.
constexpr u32 CALM_MAX = 1u << 16;

// The channels of the operators in ops: operator i of part p is channel
// 3p + i % 3 (bits i, i + 3, i + 6, i + 9).
inline u32 op_channels(u32 ops) {
  const u32 lo = ops & 0xFFF, hi = ops >> 12;
  const u32 l = lo | lo >> 3 | lo >> 6 | lo >> 9, h = hi | hi >> 3 | hi >> 6 | hi >> 9;
  return (l & 7) | (h & 7) << 3;
}

// The channels that a sample's LFO, SSG-EG and envelope work may change:
// all on an LFO step, those of the SSG-EG operators in ssg (ssg_live), and
// those of the operators the envelope tick (if one comes) hands to eg_op.
u32 event_channels(const engine& e, u32 ssg) {
  if ((e.regs[0x22] & 8) && e.lfo_sub + 1 >= k_lfo_div[e.regs[0x22] & 7] + 2u) return 0x3F;
  u32 ops = ssg;
  if (e.eg_div == 2) {
    const eg_schedule& s = e.eg;
    const u32 cnt = (e.eg_counter + 1) & 0xFFF;
    const u32 t = cnt ? std::countr_zero(cnt) : 11;
    ops |= s.always | s.pending;
    for (u32 k = 0; k <= t; k++) ops |= s.by_shift[k];
  }
  return op_channels(ops);
}

// The channels in chans that are not quiet brought up to the clock.
inline void catch_up(engine& e, u32 chans) {
  for (chans &= ~e.quiet & 0x3F; chans; chans &= chans - 1) {
    const u32 ch = std::countr_zero(chans);
    if (e.since[ch] != e.clock) render(e, ch);
  }
}

// The span's frames up to the clock, every channel brought up to it first:
// the sums through the output level table (4096/195 per step, truncated
// towards zero, as the full path computes it) from mix_base, which holds
// what the sums leave out (the ladder's +hi of all six channels, a muted
// side's too, and the DAC in place of channel 6). The low half of a sum is
// a small signed sum, and what it borrowed from the high half comes back
// when it is taken off.
void span_flush(engine& e) {
  catch_up(e, 0x3F);
  const i32 *const left = g_tab.out_scale + e.mix_base[0], *const right = g_tab.out_scale + e.mix_base[1];
  // Indices relative to the span's start: the arrays hold the span only.
  const u64 base = e.span_start;
  u64 k = e.span_out - base;
  const u64 zero = (e.clock < e.span_zero ? e.clock : e.span_zero) - base, end = e.clock - base;
  for (; k < zero; k++) {
    const i32 l = static_cast<i32>(static_cast<u32>(e.span_sums[k]));
    const i32 r = static_cast<i32>((e.span_sums[k] - l) >> 32);
    e.span_frames[k] = frame{{left[l], right[r]}};
  }
  const frame quiet{{left[0], right[0]}};
  for (; k < end; k++) e.span_frames[k] = quiet;
  e.span_out = e.clock;
}

// The span's way out for the channels sounding now: a single one (with the
// DAC off) straight to the frames, from here on once the frames are out up
// to the clock; when another one sounds or the DAC comes on, the single
// one's frames out up to the clock and the sums from there.
void span_mode(engine& e) {
  const u32 sounding = ~e.quiet & 0x3F;
  if (e.span_single >= 0) {
    const u32 single = 1u << e.span_single;
    if (!(sounding & ~single) && !e.dac_en) return;
    if ((sounding & single) && e.since[e.span_single] != e.clock) render(e, e.span_single);
    e.span_single = -1;
    e.span_zero = e.span_out;
    span_flush(e);
  } else if (sounding && !(sounding & (sounding - 1)) && !e.dac_en) {
    span_flush(e);
    e.span_single = std::countr_zero(sounding);
  }
}

// k calm samples of the span: their LFO divider and envelope counter steps.
inline void calm_steps(engine& e, u32 k) {
  e.calm -= k;
  if (e.regs[0x22] & 8) e.lfo_sub += k;
  eg_advance(e, k);
  e.clock += k;
}

// The control of the span over m samples: each sample's LFO, SSG-EG and
// envelope work, unless it is known to be calm, after the channels it may
// change have been brought up to it.
[[gnu::noinline]] void span_events(engine& e, u32 m) {
  while (m > 0) {
    if (e.calm == 0) {
      const u32 ssg = ssg_live(e);
      catch_up(e, event_channels(e, ssg));
      sample_events(e, ssg);
      span_mode(e);
      e.calm = quiet_samples(e, CALM_MAX - 1);
      e.clock++;
      m--;
      continue;
    }
    const u32 k = m < e.calm ? m : e.calm;
    calm_steps(e, k);
    m -= k;
  }
}

// The same, in one step where the m samples are calm (the samples between
// two writes of a driver mostly are).
inline void span_advance(engine& e, u32 m) {
  if (m <= e.calm) calm_steps(e, m);
  else span_events(e, m);
}

// Whether a data write of `data` to register reg changes nothing: where no
// register lies, and where the register already holds it and acts only
// through what it holds (a frequency low byte only when the high byte's
// latch also matches the high byte it would copy). Not the mode register,
// whose reset bits act at every write, nor the key register (see
// write_channels).
inline bool write_unchanged(const engine& e, u32 reg, u8 data) {
  const u32 part = reg & 0x100, r = reg & 0xFF;
  if (r < 0x30) {
    if (part || r < 0x21) return true;
    return r != 0x27 && r != 0x28 && e.regs[r] == data;
  }
  if ((r & 3) == 3 || r > 0xB6) return true;
  switch (r & 0xFC) {
    case 0xA0: return e.regs[reg] == data && e.regs[reg + 4] == e.regs[LATCH_FREQ_HI];
    case 0xA4: return e.regs[LATCH_FREQ_HI] == data;
    case 0xA8: return part || (e.regs[reg] == data && e.regs[reg + 4] == e.regs[LATCH_CH3_HI]);
    case 0xAC: return part || e.regs[LATCH_CH3_HI] == data;
    default: return e.regs[reg] == data;
  }
}

// The channels a data write to register reg may change: none for a latch
// or a register without sound, every channel for the LFO, for a key write
// the channels whose operators' keys it changes, with the key changes it
// applies with its own (left pending by a restored state), and for the DAC
// and channel 6's panning (which mix_base holds) FLUSH: the frames go out
// up to the write.
constexpr u32 FLUSH = 0x40;
u32 write_channels(const engine& e, u32 reg, u8 data) {
  const u32 part = reg & 0x100, r = reg & 0xFF;
  if (r < 0x30) {
    if (part) return 0;
    switch (r) {
      case 0x22: return 0x3F;
      case 0x27: return 1u << 2;  // channel 3's mode
      case 0x28: {
        if ((data & 3) == 3) return 0;
        const u32 ch = (data & 4 ? 3 : 0) + (data & 3);
        static const u8 k_bit[4] = {4, 6, 5, 7};  // slots +0 +4 +8 +C = ops 1 3 2 4
        u32 change = 0;
        for (u32 s = 0; s < 4; s++) change |= e.op[op_index(ch, s)].key ^ ((data >> k_bit[s]) & 1);
        return (change ? 1u << ch : 0) | op_channels(e.keys_pending);
      }
      case 0x2A:
      case 0x2B:
      case 0x2C: return FLUSH;
      default: return 0;
    }
  }
  if ((r & 3) == 3 || r > 0xB6) return 0;
  const u32 ch = (part ? 3 : 0) + (r & 3);
  switch (r & 0xFC) {
    case 0xA4:
    case 0xAC: return 0;  // latches
    case 0xA8: return part ? 0 : 1u << 2;
    case 0xB4: return ch == 5 ? FLUSH : 1u << ch;
    default: return 1u << ch;
  }
}

// Port offset's write on the fast path, in a span: a data write that
// changes nothing leaves everything where it is (the host still sees the
// chip busy); any other has what it changes brought up to the clock first.
void span_write(engine& e, u32 offset, u8 data) {
  if (offset & 1) {
    if (write_unchanged(e, e.addr, data)) {
      e.intf->set_busy_end(32 * 6);
      return;
    }
    const u32 ch = write_channels(e, e.addr, data);
    if (ch & FLUSH) span_flush(e);
    else catch_up(e, ch);
    engine_write(e, offset, data);
    span_mode(e);
  } else {
    engine_write(e, offset, data);
  }
}

// n samples on the fast path with the writes at their samples (from base
// on), the writes at one sample one after the other.
void fast_frames(engine& e, frame* out, u32 n, const timed_write* w, u32 count, u32 base) {
  e.span_start = e.span_out = e.span_zero = e.clock;
  e.span_frames = out;
  e.span_single = -1;
  for (u32 ch = 0; ch < 6; ch++)
    if (!(e.quiet & (1u << ch))) e.since[ch] = e.clock;
  span_mode(e);
  u32 pos = 0;
  for (const timed_write* const end = w + count; w != end; w++) {
    const u32 at = w->at - base;
    if (at != pos) {
      span_advance(e, at - pos);
      pos = at;
    }
    span_write(e, w->offset, w->data);
  }
  span_advance(e, n - pos);
  span_flush(e);
}

// The full path: every channel and operator does the full work at every
// sample.
void full_frames(engine& e, frame* out, u32 n) {
  const i32 hi = e.ladder ? 4 : 0, neg = e.ladder ? 7 : 0;
  for (u32 k = 0; k < n; k++) {
    lfo_tick(e);
    if (e.ssg_ops) ssg_sample(e, e.ssg_ops);
    if (++e.eg_div >= 3) {
      e.eg_div = 0;
      eg_tick_all(e);
    }
    out[k] = mix_sample(e, hi, neg);
  }
}

// The full path over n samples with the writes at their samples (from
// base on). Out of line: inlined into generate, beside the fast path, it
// makes the fast path's code there slower (a ninth more instructions with
// one channel sounding).
[[gnu::noinline]] void full_span(engine& e, frame* out, u32 n, const timed_write* w, u32 count, u32 base) {
  u32 pos = 0;
  for (u32 i = 0;; i++) {
    const u32 until = i < count ? w[i].at - base : n;
    full_frames(e, out + pos, until - pos);
    pos = until;
    if (i == count) break;
    engine_write(e, w[i].offset, w[i].data);
  }
}

// The plan is kept up to date by every change, so a call starts at once.
void generate_frames(engine& e, frame* out, u32 n, const timed_write* w, u32 count, u32 base) {
  if (!e.shortcuts) full_span(e, out, n, w, count, base);
  else fast_frames(e, out, n, w, count, base);
}

}  // namespace

void ym2612::generate(frame* out, u32 n) { generate(out, n, nullptr, 0); }

void ym2612::generate(frame* out, u32 n, const timed_write* writes, u32 count) {
  if (!out) return;
  // in spans of at most SPAN_MAX samples, each with its writes
  u32 done = 0, i = 0;
  while (true) {
    const u32 m = n - done < SPAN_MAX ? n - done : SPAN_MAX;
    // writes at a span's end come before the next span; the last takes all
    // that are left
    const bool last = done + m == n;
    u32 j = last ? count : i;
    while (j < count && writes[j].at - done < m) j++;
    generate_frames(*m_eng, out + done, m, writes + i, j - i, done);
    done += m;
    i = j;
    if (last) break;
  }
}

}  // namespace opnx
