// opnx: YM2612 / YM3438 FM synthesis model.
//
// The chip has six channels of four operators. Every output sample each
// operator advances its 20-bit phase, looks up a quarter-wave log-sine table,
// adds its attenuation (envelope + total level + tremolo, 10 bits of
// 0.09375 dB) and converts back through an exponential table into a 14-bit
// signed output. The envelope generator steps once every three samples from a
// global 12-bit counter, while its SSG-EG checks run every sample; the LFO
// steps through 128 positions per period.
//
// Each carrier reaches the channel accumulator as its top 9 bits; the
// accumulator saturates at -257..256 after every addition, and the 9-bit DAC
// (with the YM2612's ladder offset) converts the result.
//
// Operators are numbered in register order: operator i of the serialised
// state has its registers at offset j + j / 3 + 0x100 * (i / 12), with
// j = i mod 12, from 0x30, 0x40, ... 0x90. Within a channel the four slots at register
// offsets +0, +4, +8, +C are the algorithm's operators 1, 3, 2, 4.
//
// Generation takes one of two paths that give the same samples and state. The
// fast path (the default) runs a silent chip in runs, leaves channels resting
// in silence aside, hands each envelope tick only the operators the counter
// steps, keeps every operator's whole attenuation between the changes of its
// parts and reads sign, exponential and shift from one table. What it plans
// (the resting operators, the quiet channels, the envelope schedule) lives
// in the engine from call to call, kept up to date by the writes and ticks
// that change it, so that a call between two writes starts at once, and a
// register write recomputes only what the register feeds. The full path
// works out everything for every operator at every sample, as the reference.

#include "sound/fmkit/opnx.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>
#include <array>

namespace opnx {

namespace {

// Envelope states.
constexpr u8 EG_ATTACK = 0;
constexpr u8 EG_DECAY = 1;
constexpr u8 EG_SUSTAIN = 2;
constexpr u8 EG_RELEASE = 3;

constexpr u32 ATT_MAX = 0x3FF;
// Phases and their increments are kept shifted up by this much.
constexpr u32 PHASE_SHIFT = 12;
// At this total attenuation or above an operator's output is exactly 0
// whatever its phase (the exponential's shift reaches 13 bits).
constexpr u32 ATT_SILENT = 832;
// The most samples the fast path works out in one span.
constexpr u32 SPAN_MAX = 1024;

// Register-array slots that no register uses (part II has nothing below 0x30),
// used for the two high-byte latches of the frequency registers.
constexpr u32 LATCH_FREQ_HI = 0x100;  // 0xA4-0xA6 of both parts
constexpr u32 LATCH_CH3_HI = 0x101;   // 0xAC-0xAE (channel 3 special mode)

// The fast path's operator levels: a log-sine value (at most LOGSIN_MAX;
// the table's largest is 2137) plus four times an attenuation taken no
// higher than ATT_SILENT, where every level gives 0.
constexpr u32 LOGSIN_MAX = 2303;
constexpr u32 LEVELS = LOGSIN_MAX + 1 + (ATT_SILENT << 2);
// How far operator 1's feedback can move its phase either way: the sum of
// two outputs (at most 8188 from 0 each) shifted right by 3 at the most.
constexpr u32 FB_SPAN = 2048;
// Where the carriers' values of out_level begin.
constexpr u32 CARRIER = 2 * LEVELS;

// The sums of six channels' DAC values with the ladder's offsets: each
// channel gives -257 - 7 to 256 + 4 (the DAC -256 - 7 to 255 + 4).
constexpr i32 SUM_MIN = 6 * (-257 - 7);
constexpr i32 SUMS = 6 * (256 + 4) - SUM_MIN + 1;
// The sums of two channel accumulator values, -514 to 512, from SUM2 on.
constexpr i32 SUM2 = 514;
constexpr i32 SUMS2 = 2 * SUM2;

struct tables {
  u16 logsin[1024];  // full-wave: attenuation of |sin| in 1/256 octave units
  u16 exp13[256];    // 13-bit magnitude for fractional attenuation f (0..255)
  // The fast path's pair: logsin with LEVELS added in the negative half-wave,
  // and the signed output of each level, exp13[l & 0xFF] >> (l >> 8), in two
  // halves (positive, then negative), followed by its top nine bits as a
  // carrier enters the accumulator (CARRIER on).
  u16 logsin_signed[1024];
  // logsin_signed over the phases FB_SPAN either side of a turn, for the
  // fast path's operator 1 (its feedback moves it less than that).
  u16 logsin_fb[FB_SPAN + 1024 + FB_SPAN];
  i16 out_level[2 * 2 * LEVELS];
  // The fast path's output level of every sum of the six channels' DAC
  // values, SUM_MIN on: s * 4096 / 195, truncated towards zero.
  i32 out_scale[SUMS];
  // The fast path's tables of the sums of two 9-bit values, -514 to 512
  // (index + SUM2): the sum saturated to -257..256 as the channel
  // accumulator does, and, of that, the DAC value without the ladder's +4
  // (added for all channels at once), the YM3438's (the value itself) and
  // the YM2612's (3 less below zero), and the output level of the only
  // channel sounding (with the DAC off and the other channels' ladder
  // offsets) on a side it sounds on and on one it is muted on, by ladder.
  i32 clamp9[SUMS2];
  i32 dac_value[2][SUMS2];
  i32 single_out[2][SUMS2];
  i32 single_muted[2][SUMS2];
  tables() {
    u16 quarter[256];
    for (int i = 0; i < 256; i++) {
      double s = std::sin((2.0 * i + 1.0) * std::numbers::pi / 1024.0);
      const long v = std::lround(-std::log2(s) * 256.0);
      quarter[i] = static_cast<u16>(v < LOGSIN_MAX ? v : LOGSIN_MAX);
    }
    for (int p = 0; p < 1024; p++) {
      int idx = (p & 0x100) ? (~p & 0xFF) : (p & 0xFF);
      logsin[p] = quarter[idx];
    }
    for (int f = 0; f < 256; f++) {
      // 10-bit mantissa table indexed by the inverted fraction, with the
      // implicit leading one, scaled to 13 bits.
      int i = 255 - f;
      int m = static_cast<int>(std::lround(std::exp2(i / 256.0) * 1024.0)) - 1024;
      exp13[f] = static_cast<u16>((m | 0x400) << 2);
    }
    for (u32 p = 0; p < 1024; p++) logsin_signed[p] = static_cast<u16>(logsin[p] + (p & 0x200 ? LEVELS : 0));
    for (u32 p = 0; p < FB_SPAN + 1024 + FB_SPAN; p++) logsin_fb[p] = logsin_signed[(p - FB_SPAN) & 0x3FF];
    for (u32 l = 0; l < LEVELS; l++) {
      const i32 v = l >> 8 < 16 ? exp13[l & 0xFF] >> (l >> 8) : 0;
      out_level[l] = static_cast<i16>(v);
      out_level[LEVELS + l] = static_cast<i16>(-v);
      out_level[CARRIER + l] = static_cast<i16>(v >> 5);
      out_level[CARRIER + LEVELS + l] = static_cast<i16>(-v >> 5);
    }
    for (i32 k = 0; k < SUMS; k++) out_scale[k] = (k + SUM_MIN) * 4096 / 195;
    for (i32 k = 0; k < SUMS2; k++) {
      const i32 v = k - SUM2 > 256 ? 256 : k - SUM2 < -257 ? -257 : k - SUM2;
      clamp9[k] = v;
      dac_value[0][k] = v;
      dac_value[1][k] = v < 0 ? v - 7 : v;
      for (u32 l = 0; l < 2; l++) {
        single_out[l][k] = out_scale[6 * 4 * l - SUM_MIN + dac_value[l][k]];
        single_muted[l][k] = out_scale[6 * 4 * l - SUM_MIN];
      }
    }
  }
};
const tables g_tab;

// Detune offsets by key code (5 bits) for detune magnitudes 1-3.
const u8 k_detune[4][32] = {
    {0},
    {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 6, 6, 7, 8, 8, 8, 8},
    {1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 6, 6, 7, 8, 8, 9, 10, 11, 12, 13, 14, 16, 16, 16, 16},
    {2, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 6, 6, 7, 8, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 20, 22, 22, 22, 22},
};

// Envelope increments: 8-step patterns for rate & 3. Rates below 48 step by
// 0/1 at a period of 2^(11 - rate/4) envelope ticks; rates 48 and above step
// every tick by the high pattern scaled by 2^(rate/4 - 12); 60-63 all step 8.
// Rates 0 and 1 never step.
const u8 k_eg_low[4][8] = {
    {0, 1, 0, 1, 0, 1, 0, 1},
    {0, 1, 0, 1, 1, 1, 0, 1},
    {0, 1, 1, 1, 0, 1, 1, 1},
    {0, 1, 1, 1, 1, 1, 1, 1},
};
const u8 k_eg_high[4][8] = {
    {1, 1, 1, 1, 1, 1, 1, 1},
    {1, 1, 1, 2, 1, 1, 1, 2},
    {1, 2, 1, 2, 1, 2, 1, 2},
    {1, 2, 2, 2, 1, 2, 2, 2},
};

// LFO: samples per LFO step for the eight frequency settings (128 steps per
// period: about 3.85, 5.41, 5.86, 6.21, 6.71, 9.46, 52.0 and 83.2 Hz).
const u8 k_lfo_div[8] = {108, 77, 71, 67, 62, 44, 8, 5};

// Tremolo depth: right shift of the 0..126 LFO amplitude for AMS 0-3
// (0, 1.4, 5.9 and 11.8 dB).
const u8 k_ams_shift[4] = {8, 3, 1, 0};

// Vibrato: the F-number moves by an amount computed from its top seven bits F
// for each of the eight positions of a quarter LFO period (0, 3.4, 6.7, 10,
// 14, 20, 40 and 80 cents at the peak for PMS 0-7), in half F-number units.
// PMS 5-7: the deepest setting's sum of two shifted copies of F (a shift of 8
// leaves nothing of F), halved per setting below 7; at PMS 7 the positions
// give 0, 0, F/2, F/2 + F/4, F, F, F + F/4, F + F/2.
const u8 k_pm_shift[8][2] = {{8, 8}, {8, 8}, {1, 8}, {1, 2}, {0, 8}, {0, 8}, {0, 2}, {0, 1}};
// PMS 1-4: F times these sixteenths.
const u8 k_pm_low[5][8] = {
    // clang-format off
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 1, 1, 1, 1},
    {0, 0, 0, 1, 1, 1, 2, 2},
    {0, 0, 1, 1, 2, 2, 3, 3},
    {0, 0, 1, 2, 2, 2, 3, 4},
    // clang-format on
};

constexpr u32 op_index(u32 ch, u32 slot) { return (ch / 3) * 12 + slot * 3 + (ch % 3); }
// The four operators of channel ch (bits b, b + 3, b + 6 and b + 9).
constexpr u32 channel_ops(u32 ch) { return 0x249u << op_index(ch, 0); }

// Operator i's channel, its slot in the channel (register offset +0, +4,
// +8 or +C) and its offset in each register row (0x30 ... 0x90).
struct op_place {
  u8 ch[24];
  u8 slot[24];
  u16 at[24];
  constexpr op_place() : ch(), slot(), at() {
    for (u32 i = 0; i < 24; i++) {
      const u32 j = i % 12;
      ch[i] = static_cast<u8>((i / 12) * 3 + i % 3);
      slot[i] = static_cast<u8>(j / 3);
      at[i] = static_cast<u16>(j + j / 3 + 0x100 * (i / 12));
    }
  }
};
constexpr op_place k_place;
inline u32 op_channel(u32 i) { return k_place.ch[i]; }

// Envelope ticks of the fast path. The counter steps an operator of rate r
// at the ticks whose counter value has its low `shift` bits all 0: shift 0
// (every tick) from rate 44 on, 11 - r / 4 below, never below rate 2.
constexpr u8 EG_NEVER = 0xFF;
inline u8 eg_shift(u32 r) { return static_cast<u8>(r < 2 ? EG_NEVER : r < 48 ? 11 - (r >> 2) : 0); }

// The operators an envelope tick must hand to eg_op: those whose rate steps
// them at this tick, those in the decay phase at or beyond the sustain level
// (they move on to the sustain phase and may step at its rate at once) and
// every SSG-EG operator (whose checks between ticks may change its phase). A
// tick changes nothing of any other operator. Operators resting in silence
// are left out.
struct eg_schedule {
  u32 by_shift[12];  // bit i: operator i, by its shift
  u32 always;        // SSG-EG operators
  u32 pending;       // decay phase at or beyond the sustain level
  u8 shift[24];      // where each operator is placed in by_shift (EG_NEVER: nowhere)
  u32 shifts;        // bit k: by_shift[k] is not empty
};

}  // namespace

// One operator. Its 20-bit phase, the phase increment with vibrato and its
// fast path's output table are kept beside those of its channel's other
// operators in the channel (phase[slot], inc[slot], level[slot]).
struct fm_op {
  // serialised
  u16 att;
  u8 eg_state;
  u8 ssg_inv;
  u8 key;
  u8 key_live;
  // derived
  u8 am_on;
  u8 ssg;      // SSG-EG register low nibble
  u32 eg_out;  // envelope output + total level, clamped
  u32 am_att;  // the tremolo's attenuation of this operator (0 without AM)
  u32 tl;      // total level << 3
  u32 sl;      // sustain level in attenuation units
  u8 rate[4];  // effective rates by envelope state
  u8 kc;       // key code of this operator's frequency
  u16 fnum;    // 11-bit F-number of this operator
  u8 block;
};

struct fm_channel {
  // The four operators' phases, by slot, and their increments with vibrato,
  // kept together so that they advance together, in the top 20 bits of their
  // words (PHASE_SHIFT), where they wrap by themselves; the phases are
  // serialised with the operators.
  alignas(16) u32 phase[4];
  alignas(16) u32 inc[4];
  // Each operator's outputs on the fast path for its attenuation, by slot:
  // out_level + 4 x (eg_out + am_att, at most ATT_SILENT), indexed by the
  // sine's level.
  const i16* level[4];
  i16 fb0, fb1;  // operator 1's two previous outputs
  i16 fb_in;     // operator 1's modulation input of the last sample
  u8 alg;
  u8 fb_shift;  // 0 = no feedback, else 10 - feedback level
  i32 fb_mask;  // 0 = no feedback, else -1
  u8 pan_l, pan_r;
  // 1 where the channel sounds on the left, plus 2^32 on the right (0 for
  // channel 6 under the DAC, whose value takes its place)
  i64 pan_mul;
  u8 ams_shift;
  u8 pms;
};

struct engine {
  chip_interface* intf;
  bool ladder;
  bool shortcuts;  // generate on the fast path
  u8 regs[512];
  u16 addr;
  u16 dac_data;  // 9-bit offset-binary sample
  u8 dac_en;
  u32 eg_counter;
  u8 status, prescale, irq_mask, irq_state, timer_a_run, timer_b_run;
  u8 eg_div;  // samples since the last envelope tick (0..2)
  u32 lfo_sub;
  u32 lfo_step;
  u8 lfo_am;
  i32 pm_step;       // signed vibrato position -7..7 (0 when off)
  u32 keys_pending;  // bit i: operator i's key_live differs from its key state
  u32 ssg_ops;       // bit i: operator i has SSG-EG enabled
  u32 am_ops;        // bit i: operator i has its tremolo switch on
  fm_channel ch[6];
  fm_op op[24];
  // The fast path's plan, kept across calls and brought up to date by the
  // writes and envelope ticks that change it (derived, never serialised).
  // A quiet channel is left aside: the samples it misses are worked out
  // when something reads or changes what they move (its phases, increments
  // and feedback), from the clock.
  u32 resting;    // bit i: operator i rests in silence (see op_resting)
  u32 quiet;      // bit ch: the four operators of channel ch rest
  u64 clock;      // samples produced on the fast path
  u64 catch_ups;  // channel runs started by render (see ym2612::catch_ups)
  u64 since[6];   // the clock a channel has been brought to (a quiet one's phases and feedback)
  // What every sample's sums of the channels' DAC values hold on the left
  // and the right whatever the channels play, as an index of out_scale: the
  // ladder's +hi of all six channels (a muted side gives it too) and the DAC
  // in place of channel 6.
  i32 mix_base[2];
  // Samples from here on that are known to need no LFO, SSG-EG or envelope
  // work but their counters' steps; 0 when not known. Whatever could change
  // that (the plan, the LFO's rate) sets it to 0.
  u32 calm;
  eg_schedule eg;  // the envelope ticks of the operators not resting
  // The span of samples a call to generate works out on the fast path
  // (derived, never serialised): control goes through the span's writes and
  // LFO, SSG-EG and envelope work in order, and each channel that is not
  // quiet works through the samples up to each change of its own, from
  // since[ch] on, adding its DAC values to the span's sums (left + 2^32 x
  // right), which go out as frames up to span_out.
  u64 span_start;
  u64 span_out;
  u64 span_zero;    // the sums beyond this clock have not been written (are 0)
  i32 span_single;  // the only channel sounding, its values straight to the frames, or -1
  frame* span_frames;
  i64 span_sums[SPAN_MAX];
};

namespace {

// --- the fast path's plan --------------------------------------------------

// An operator rests in silence when its envelope sits at full attenuation in
// a phase that no envelope tick or SSG-EG check can leave before the next
// register write: the release, or the sustain without SSG-EG (whose checks
// could restart it). Its output is 0 whatever its phase, tremolo or
// modulation, and only its phase counter moves.
inline bool op_resting(const fm_op& o) {
  if (o.att != ATT_MAX) return false;
  return o.eg_state == EG_RELEASE || (o.eg_state == EG_SUSTAIN && !(o.ssg & 8));
}

// Brings quiet channel ch up to the clock: over m samples its resting
// operators output 0, so their phases advance by m increments and operator
// 1's feedback history fills with zeros (the second sample sees the first's
// 0 and the old fb0, the third nothing but zeros). Everything that changes
// a channel's phases, increments or feedback shift calls this first.
inline void settle(engine& e, u32 ch) {
  if (!(e.quiet & (1u << ch)) || e.since[ch] == e.clock) return;
  const u64 m = e.clock - e.since[ch];
  e.since[ch] = e.clock;
  for (u32 s = 0; s < 4; s++) e.ch[ch].phase[s] += e.ch[ch].inc[s] * static_cast<u32>(m);
  fm_channel& c = e.ch[ch];
  const i32 fb = m == 1 ? c.fb0 + c.fb1 : m == 2 ? c.fb0 : 0;
  c.fb_in = static_cast<i16>(c.fb_shift ? fb >> c.fb_shift : 0);
  c.fb1 = m == 1 ? c.fb0 : 0;
  c.fb0 = 0;
}

void settle_all(engine& e) {
  for (u32 ch = 0; ch < 6; ch++) settle(e, ch);
}

// Nothing resting, nothing scheduled: the start of a plan built from scratch
// over a state that has been replaced (nothing to settle).
void plan_clear(engine& e) {
  e.calm = 0;
  e.resting = e.quiet = 0;
  std::memset(&e.eg, 0, sizeof e.eg);
  std::memset(e.eg.shift, EG_NEVER, sizeof e.eg.shift);
}

// Places operator i by what it is now: resting (its channel quiet once all
// four are), always ticked (SSG-EG), or by the rate of its envelope phase.
// A channel that stops being quiet is brought up to the clock first.
void plan_op(engine& e, u32 i) {
  e.calm = 0;
  eg_schedule& s = e.eg;
  const fm_op& o = e.op[i];
  const u32 bit = 1u << i;
  if (s.shift[i] != EG_NEVER) {
    s.by_shift[s.shift[i]] &= ~bit;
    if (!s.by_shift[s.shift[i]]) s.shifts &= ~(1u << s.shift[i]);
  }
  s.shift[i] = EG_NEVER;
  s.pending &= ~bit;
  s.always &= ~bit;
  const u32 ch = op_channel(i), ops = channel_ops(ch);
  if (op_resting(o)) {
    e.resting |= bit;
    if ((e.resting & ops) == ops && !(e.quiet & (1u << ch))) {
      e.quiet |= 1u << ch;
      e.since[ch] = e.clock;
    }
    return;
  }
  settle(e, ch);
  e.resting &= ~bit;
  e.quiet &= ~(1u << ch);
  if (e.ssg_ops & bit) {
    s.always |= bit;
    return;
  }
  s.shift[i] = eg_shift(o.rate[o.eg_state]);
  if (s.shift[i] != EG_NEVER) {
    s.by_shift[s.shift[i]] |= bit;
    s.shifts |= 1u << s.shift[i];
  }
  if (o.eg_state == EG_DECAY && o.att >= o.sl) s.pending |= bit;
}

void replan_all(engine& e) {
  plan_clear(e);
  for (u32 i = 0; i < 24; i++) plan_op(e, i);
}

// --- derived parameters ----------------------------------------------------

u32 key_code(u32 fnum, u32 block) {
  u32 n4 = (fnum >> 10) & 1;
  u32 f9 = (fnum >> 9) & 1, f8 = (fnum >> 8) & 1, f7 = (fnum >> 7) & 1;
  u32 n3 = n4 ? (f9 | f8 | f7) : (f9 & f8 & f7);
  return (block << 2) | (n4 << 1) | n3;
}

// Frequency register pair of slot `slot` of channel `ch`, honouring channel 3
// special mode.
void op_frequency(const engine& e, u32 ch, u32 slot, u32& fnum, u32& block) {
  u32 lo_addr, hi_addr;
  bool special = (ch == 2) && (e.regs[0x27] & 0xC0) && slot != 3;
  if (special) {
    // slot +0 (op 1) uses A9/AD, +4 (op 3) A8/AC, +8 (op 2) AA/AE
    static const u8 k_sel[3] = {1, 0, 2};
    lo_addr = 0xA8 + k_sel[slot];
    hi_addr = 0xAC + k_sel[slot];
  } else {
    u32 part = (ch / 3) * 0x100;
    lo_addr = part + 0xA0 + ch % 3;
    hi_addr = part + 0xA4 + ch % 3;
  }
  u32 hi = e.regs[hi_addr];
  fnum = ((hi & 7) << 8) | e.regs[lo_addr];
  block = (hi >> 3) & 7;
}

// Register of operator i (register order) in the row at `base` (0x30 ... 0x90).
inline u32 op_reg(const engine& e, u32 base, u32 i) { return e.regs[base + k_place.at[i]]; }

// The phase step of F-number fnum in block `block` with channel c's
// vibrato, before detune and multiple (the same for the four operators of
// a channel that share one frequency).
u32 freq_base(const engine& e, const fm_channel& c, u32 fnum, u32 block) {
  i32 f2 = static_cast<i32>(fnum) << 1;  // F-number in half units
  if (c.pms && e.pm_step) {
    u32 q = static_cast<u32>(e.pm_step < 0 ? -e.pm_step : e.pm_step);
    u32 f = fnum >> 4;
    u32 d;
    if (c.pms >= 5) {
      d = ((f >> k_pm_shift[q][0]) + (f >> k_pm_shift[q][1])) >> (7 - c.pms);
    } else {
      d = (f * k_pm_low[c.pms][q]) >> 4;
    }
    i32 delta = static_cast<i32>(d);
    f2 += e.pm_step < 0 ? -delta : delta;
  }
  return ((static_cast<u32>(f2) & 0xFFF) << block) >> 2;
}

// Operator i's phase increment from its frequency's base step: its detune
// (by its key code) and multiple.
inline u32 op_inc(const engine& e, u32 i, u32 base) {
  const u32 dtr = op_reg(e, 0x30, i);
  const u32 dt = (dtr >> 4) & 7;
  const u32 d = k_detune[dt & 3][e.op[i].kc];
  base = ((dt & 4) ? base - d : base + d) & 0x1FFFF;
  const u32 mul = dtr & 15;
  return (mul ? base * mul : base >> 1) & 0xFFFFF;
}

void update_inc(engine& e, u32 i) {
  const fm_op& o = e.op[i];
  const u32 ch = op_channel(i);
  settle(e, ch);
  e.ch[ch].inc[k_place.slot[i]] = op_inc(e, i, freq_base(e, e.ch[ch], o.fnum, o.block)) << PHASE_SHIFT;
}

void update_rates(engine& e, u32 i) {
  fm_op& o = e.op[i];
  u32 ks_reg = op_reg(e, 0x50, i);
  u32 ks = o.kc >> (3 - (ks_reg >> 6));
  auto rate = [ks](u32 r) -> u8 {
    if (r == 0) return 0;
    u32 v = 2 * r + ks;
    return static_cast<u8>(v > 63 ? 63 : v);
  };
  o.rate[EG_ATTACK] = rate(ks_reg & 31);
  o.rate[EG_DECAY] = rate(op_reg(e, 0x60, i) & 31);
  o.rate[EG_SUSTAIN] = rate(op_reg(e, 0x70, i) & 31);
  u32 slrr = op_reg(e, 0x80, i);
  o.rate[EG_RELEASE] = rate((slrr & 15) * 2 + 1);
  u32 sl = slrr >> 4;
  o.sl = (sl == 15 ? 31u : sl) << 5;
  plan_op(e, i);
}

// Attenuation an SSG-EG inversion shows for envelope attenuation `a`: the
// mirror image about 0x200, silence while the envelope is beyond it.
inline u32 ssg_inverted(u32 a) { return a > 0x200 ? ATT_MAX : 0x200 - a; }

// Operator i's envelope output after SSG-EG inversion and total level, and
// its whole attenuation with the tremolo.
void update_eg_out(engine& e, u32 i) {
  fm_op& o = e.op[i];
  u32 a = o.att;
  if ((o.ssg & 8) && o.ssg_inv) a = ssg_inverted(a);
  a += o.tl;
  o.eg_out = a > ATT_MAX ? ATT_MAX : a;
  const u32 t = o.eg_out + o.am_att;
  e.ch[op_channel(i)].level[k_place.slot[i]] = g_tab.out_level + ((t > ATT_SILENT ? ATT_SILENT : t) << 2);
}

// The tremolo's share of operator i's attenuation: the LFO's depth scaled by
// the channel's sensitivity, where the operator's AM switch is on.
void update_am(engine& e, u32 i) {
  fm_op& o = e.op[i];
  o.am_att = o.am_on ? e.lfo_am >> e.ch[op_channel(i)].ams_shift : 0u;
  update_eg_out(e, i);
}

// The frequency of operator i from its registers; its rates follow the key
// code, so they are worked out again only when that moves.
void update_op_freq(engine& e, u32 i) {
  fm_op& o = e.op[i];
  u32 slot = (i % 12) / 3;
  u32 fnum, block;
  op_frequency(e, op_channel(i), slot, fnum, block);
  o.fnum = static_cast<u16>(fnum);
  o.block = static_cast<u8>(block);
  const u8 kc = static_cast<u8>(key_code(fnum, block));
  const bool rates = kc != o.kc;
  o.kc = kc;
  update_inc(e, i);
  if (rates) update_rates(e, i);
}

void set_ssg(engine& e, u32 i, u32 reg) {
  e.op[i].ssg = static_cast<u8>(reg & 15);
  if (reg & 8) e.ssg_ops |= 1u << i;
  else e.ssg_ops &= ~(1u << i);
  plan_op(e, i);
}

// Operator i's tremolo switch.
void set_am(engine& e, u32 i, u32 reg) {
  e.op[i].am_on = (reg >> 7) & 1;
  if (reg & 0x80) e.am_ops |= 1u << i;
  else e.am_ops &= ~(1u << i);
}

void update_op_all(engine& e, u32 i) {
  fm_op& o = e.op[i];
  o.tl = (op_reg(e, 0x40, i) & 0x7F) << 3;
  set_am(e, i, op_reg(e, 0x60, i));
  set_ssg(e, i, op_reg(e, 0x90, i));
  update_op_freq(e, i);
  update_rates(e, i);
  update_am(e, i);
}

// Register 0xB0 of channel ch: algorithm and feedback.
void update_algorithm(engine& e, u32 ch) {
  settle(e, ch);
  fm_channel& c = e.ch[ch];
  const u32 b0 = e.regs[(ch / 3) * 0x100 + 0xB0 + ch % 3];
  c.alg = b0 & 7;
  u32 fb = (b0 >> 3) & 7;
  c.fb_shift = static_cast<u8>(fb ? 10 - fb : 0);
  c.fb_mask = fb ? -1 : 0;
}

// The sums' base (see mix_base), from the ladder, the DAC and channel 6's
// panning.
void update_mix_base(engine& e) {
  const i32 hi = e.ladder ? 4 : 0;
  const i32 v = static_cast<i32>(e.dac_data) - 256;
  const i32 d = e.dac_en ? v - ((v >> 31) & (e.ladder ? 7 : 0)) : 0;
  e.mix_base[0] = 6 * hi - SUM_MIN + (e.ch[5].pan_l ? d : 0);
  e.mix_base[1] = 6 * hi - SUM_MIN + (e.ch[5].pan_r ? d : 0);
  // the DAC takes channel 6's place in the channel runs' sums
  const fm_channel& c = e.ch[5];
  e.ch[5].pan_mul = e.dac_en ? 0 : i64{c.pan_l} + (i64{c.pan_r} << 32);
}

// Register 0xB4 of channel ch: panning and the LFO sensitivities, which its
// operators' tremolo and vibrato follow.
void update_panning(engine& e, u32 ch) {
  fm_channel& c = e.ch[ch];
  const u32 b4 = e.regs[(ch / 3) * 0x100 + 0xB4 + ch % 3];
  c.pan_l = (b4 >> 7) & 1;
  c.pan_r = (b4 >> 6) & 1;
  c.pan_mul = i64{c.pan_l} + (i64{c.pan_r} << 32);
  c.ams_shift = k_ams_shift[(b4 >> 4) & 3];
  c.pms = b4 & 7;
  if (ch == 5) update_mix_base(e);
  for (u32 s = 0; s < 4; s++) {
    update_am(e, op_index(ch, s));
    update_inc(e, op_index(ch, s));
  }
}

// Channel ch's frequency registers for its four operators. Outside channel
// 3's special mode they share one frequency, worked out once.
void update_channel_ops(engine& e, u32 ch) {
  if (ch == 2 && (e.regs[0x27] & 0xC0)) {
    for (u32 s = 0; s < 4; s++) update_op_freq(e, op_index(ch, s));
    return;
  }
  settle(e, ch);
  const u32 part = (ch / 3) * 0x100;
  const u32 hi = e.regs[part + 0xA4 + ch % 3];
  const u32 fnum = ((hi & 7) << 8) | e.regs[part + 0xA0 + ch % 3];
  const u32 block = (hi >> 3) & 7;
  const u8 kc = static_cast<u8>(key_code(fnum, block));
  const u32 base = freq_base(e, e.ch[ch], fnum, block);
  for (u32 s = 0; s < 4; s++) {
    const u32 i = op_index(ch, s);
    fm_op& o = e.op[i];
    o.fnum = static_cast<u16>(fnum);
    o.block = static_cast<u8>(block);
    const bool rates = kc != o.kc;
    o.kc = kc;
    e.ch[ch].inc[s] = op_inc(e, i, base) << PHASE_SHIFT;
    if (rates) update_rates(e, i);
  }
}

// The phase increments of channel ch's four operators, the frequency's
// base step worked out once for the operators that share it (all four
// outside channel 3's special mode).
void update_channel_incs(engine& e, u32 ch) {
  settle(e, ch);
  u32 fnum = ~0u, block = ~0u, base = 0;
  for (u32 s = 0; s < 4; s++) {
    const u32 i = op_index(ch, s);
    const fm_op& o = e.op[i];
    if (o.fnum != fnum || o.block != block) {
      fnum = o.fnum;
      block = o.block;
      base = freq_base(e, e.ch[ch], fnum, block);
    }
    e.ch[ch].inc[s] = op_inc(e, i, base) << PHASE_SHIFT;
  }
}

// The phase increments of the channels whose vibrato follows the LFO.
void update_vibrato_incs(engine& e) {
  for (u32 ch = 0; ch < 6; ch++)
    if (e.ch[ch].pms) update_channel_incs(e, ch);
}

// A disabled LFO rests at position 0, where the tremolo is at full depth: the
// AM-enabled operators of a channel with AMS > 0 stay attenuated by it.
void update_lfo_outputs(engine& e) {
  u32 s = (e.regs[0x22] & 8) ? e.lfo_step & 127 : 0;
  e.lfo_am = static_cast<u8>(((s < 64 ? s : 127 - s) ^ 63) * 2);  // full depth at step 0
  u32 p = s >> 2;                                                 // 32 vibrato positions per period
  i32 q = static_cast<i32>((p & 8) ? 7 - (p & 7) : (p & 7));
  e.pm_step = (p & 16) ? -q : q;
  for (u32 m = e.am_ops; m; m &= m - 1) update_am(e, std::countr_zero(m));
}

// Everything derived, from the registers and the serialised state, with
// the plan built from scratch (the state has been replaced).
void refresh_all(engine& e) {
  plan_clear(e);
  update_lfo_outputs(e);
  for (u32 ch = 0; ch < 6; ch++) {
    update_algorithm(e, ch);
    update_panning(e, ch);
  }
  for (u32 i = 0; i < 24; i++) update_op_all(e, i);
  replan_all(e);
}

// --- envelope ------------------------------------------------------------

// SSG-EG output inversion right after key on: the attack bit.
inline u8 ssg_start_inv(u32 ssg) { return static_cast<u8>((ssg >> 2) & 1); }

void key_on(engine& e, u32 i) {
  fm_op& o = e.op[i];
  settle(e, op_channel(i));
  e.ch[op_channel(i)].phase[k_place.slot[i]] = 0;
  o.eg_state = EG_ATTACK;
  o.ssg_inv = (o.ssg & 8) ? ssg_start_inv(o.ssg) : 0;
  if (o.rate[EG_ATTACK] >= 62) {
    o.att = 0;
    o.eg_state = EG_DECAY;
  }
  update_eg_out(e, i);
}

// The release starts from the level the SSG-EG inversion showed.
void key_off(engine& e, u32 i) {
  fm_op& o = e.op[i];
  if ((o.ssg & 8) && o.ssg_inv) o.att = static_cast<u16>(ssg_inverted(o.att));
  o.ssg_inv = 0;
  o.eg_state = EG_RELEASE;
  update_eg_out(e, i);
}

// A write to the key register is taken by the operators at once.
void set_key(engine& e, u32 i, u8 on) {
  e.op[i].key_live = on;
  if (on != e.op[i].key) e.keys_pending |= 1u << i;
  else e.keys_pending &= ~(1u << i);
}

void apply_keys(engine& e) {
  for (u32 m = e.keys_pending; m; m &= m - 1) {
    const u32 i = std::countr_zero(m);
    fm_op& o = e.op[i];
    o.key = o.key_live;
    if (o.key) key_on(e, i);
    else key_off(e, i);
    plan_op(e, i);
  }
  e.keys_pending = 0;
}

// SSG-EG, checked every sample (before that sample's envelope tick) while
// the envelope attenuation is at 0x200 or beyond:
// - after key off the envelope jumps to silence;
// - in the attack phase (the key-on ramp from silence, or a restart) the
//   alternate modes toggle the inversion every sample, the hold+alternate
//   modes take their one alternation (inversion = attack bit flipped) and the
//   repeat modes restart the phase every sample;
// - in the decay phases the hold modes settle on the level the ramp ended at
//   (taking their alternation first), the others restart the envelope with an
//   attack, alternating the inversion or restarting the phase.
// Returns whether anything that the envelope output depends on changed.
bool eg_ssg(fm_op& o, u32& phase) {
  if (o.att < 0x200) return false;
  if (o.eg_state == EG_RELEASE) {
    bool changed = o.att != ATT_MAX;
    o.att = ATT_MAX;
    return changed;
  }
  if (!o.key) return false;
  u32 alt = (o.ssg >> 1) & 1;
  u32 hold = o.ssg & 1;
  if (o.eg_state == EG_ATTACK) {
    if (hold) {
      if (!alt) return false;
      u8 inv = ssg_start_inv(o.ssg) ^ 1;
      bool changed = inv != o.ssg_inv;
      o.ssg_inv = inv;
      return changed;
    }
    if (alt) {
      o.ssg_inv ^= 1;
      return true;
    }
    phase = 0;
    return false;
  }
  if (hold) {
    if (alt) o.ssg_inv = ssg_start_inv(o.ssg) ^ 1;
    o.att = o.ssg_inv ? 0x200 : ATT_MAX;
  } else {
    if (alt) o.ssg_inv ^= 1;
    else phase = 0;
    o.eg_state = EG_ATTACK;
    if (o.rate[EG_ATTACK] >= 62) {
      o.att = 0;
      o.eg_state = EG_DECAY;
    }
  }
  return true;
}

// The per-sample SSG-EG checks of the operators in `ops`. A resting
// operator's check changes nothing; one whose release jumps to silence
// comes to rest.
void ssg_sample(engine& e, u32 ops) {
  for (u32 m = ops; m; m &= m - 1) {
    const u32 i = std::countr_zero(m);
    fm_op& o = e.op[i];
    if (!eg_ssg(o, e.ch[op_channel(i)].phase[k_place.slot[i]])) continue;
    update_eg_out(e, i);
    if (op_resting(o)) plan_op(e, i);
  }
}

[[gnu::always_inline]] inline void eg_op(fm_op& o, u32 cnt) {
  if (o.eg_state == EG_DECAY && o.att >= o.sl) o.eg_state = EG_SUSTAIN;
  u32 r = o.rate[o.eg_state];
  u32 inc;
  if (r < 48) {
    if (r < 2) return;
    u32 shift = 11 - (r >> 2);
    if (cnt & ((1u << shift) - 1)) return;
    inc = k_eg_low[r & 3][(cnt >> shift) & 7];
  } else if (r >= 60) {
    inc = 8;
  } else {
    inc = static_cast<u32>(k_eg_high[r & 3][cnt & 7]) << ((r >> 2) - 12);
  }
  if (!inc) return;
  if (o.eg_state == EG_ATTACK) {
    if (r >= 62) return;
    i32 a = o.att;
    a += ((~a) * static_cast<i32>(inc)) >> 4;
    if (a <= 0) {
      a = 0;
      o.eg_state = EG_DECAY;
    }
    o.att = static_cast<u16>(a);
  } else {
    u32 a = o.att;
    if (o.ssg & 8) {
      if (a < 0x200) a += 4 * inc;
    } else {
      a += inc;
    }
    o.att = static_cast<u16>(a > ATT_MAX ? ATT_MAX : a);
    if (o.eg_state == EG_DECAY && o.att >= o.sl) o.eg_state = EG_SUSTAIN;
  }
}

void eg_tick_all(engine& e) {
  u32 cnt = e.eg_counter = (e.eg_counter + 1) & 0xFFF;
  for (u32 i = 0; i < 24; i++) {
    fm_op& o = e.op[i];
    eg_op(o, cnt);
    update_eg_out(e, i);
  }
}

// One envelope tick: the scheduled operators through eg_op, their outputs
// following their attenuations, their places following their phases; an
// operator that comes to rest leaves the schedule.
[[gnu::always_inline]] inline void eg_tick(engine& e) {
  eg_schedule& s = e.eg;
  const u32 cnt = e.eg_counter = (e.eg_counter + 1) & 0xFFF;
  const u32 t = cnt ? std::countr_zero(cnt) : 11;
  u32 step = s.always | s.pending;
  for (u32 k = 0; k <= t; k++) step |= s.by_shift[k];
  for (u32 m = step; m; m &= m - 1) {
    const u32 i = std::countr_zero(m);
    fm_op& o = e.op[i];
    const u16 att = o.att;
    const u8 state = o.eg_state;
    eg_op(o, cnt);
    if (o.att != att) update_eg_out(e, i);
    if (o.eg_state != state || (o.att != att && o.att == ATT_MAX)) plan_op(e, i);
  }
}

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

// op_calc with the attenuation taken from the operator's level table and
// the sign, the exponential and its shift in the fast path's tables.
inline i32 op_calc4(u32 top, i32 mod, const i16* level) {
  u32 p = (top + static_cast<u32>(mod)) & 0x3FF;
  return level[g_tab.logsin_signed[p]];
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

using u32x4 = u32 __attribute__((vector_size(16)));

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

void engine_write(engine& e, u32 offset, u8 data);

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
// base on).
void full_span(engine& e, frame* out, u32 n, const timed_write* w, u32 count, u32 base) {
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

// --- register writes -------------------------------------------------------

// Out of line: the address writes that come between data writes stay cheap.
[[gnu::noinline]] void write_reg(engine& e, u32 reg, u8 data) {
  u32 part = reg & 0x100;
  u32 r = reg & 0xFF;
  if (r < 0x21 || (part && r < 0x30)) return;  // no register there
  if (r < 0x30) {
    switch (r) {
      case 0x22:
        e.regs[r] = data;
        e.calm = 0;
        if (!(data & 8)) {
          e.lfo_sub = 0;
          e.lfo_step = 0;
        }
        update_lfo_outputs(e);
        update_vibrato_incs(e);
        return;
      case 0x27: e.intf->sync_mode_write(data); return;
      case 0x28: {
        e.regs[r] = data;
        u32 c = data & 7;
        if ((c & 3) == 3) return;
        u32 ch = (c & 4) ? 3 + (c & 3) : c;
        static const u8 k_bit[4] = {4, 6, 5, 7};  // slots +0 +4 +8 +C = ops 1 3 2 4
        for (u32 s = 0; s < 4; s++) set_key(e, op_index(ch, s), (data >> k_bit[s]) & 1);
        if (e.keys_pending) apply_keys(e);
        return;
      }
      case 0x2A:
        e.regs[r] = data;
        e.dac_data = static_cast<u16>((data << 1) | ((e.regs[0x2C] >> 3) & 1));
        update_mix_base(e);
        return;
      case 0x2B:
        e.regs[r] = data;
        e.dac_en = (data >> 7) & 1;
        update_mix_base(e);
        return;
      case 0x2C:
        e.regs[r] = data;
        e.dac_data = static_cast<u16>((e.dac_data & 0x1FE) | ((data >> 3) & 1));
        update_mix_base(e);
        return;
      default: e.regs[r] = data; return;
    }
  }
  if (r < 0xA0) {
    if ((r & 3) == 3) return;
    e.regs[reg] = data;
    u32 i = (part ? 12 : 0) + ((r >> 2) & 3) * 3 + (r & 3);
    switch (r >> 4) {
      case 0x3: update_inc(e, i); break;
      case 0x4:
        e.op[i].tl = (data & 0x7F) << 3;
        update_eg_out(e, i);
        break;
      case 0x6:
        set_am(e, i, data);
        update_am(e, i);
        update_rates(e, i);
        break;
      case 0x9:
        set_ssg(e, i, data);
        update_eg_out(e, i);
        break;
      default: update_rates(e, i); break;
    }
    return;
  }
  if ((r & 3) == 3 || r > 0xB6) return;
  u32 ch = (part ? 3 : 0) + (r & 3);
  switch (r & 0xFC) {
    case 0xA0:
      e.regs[reg] = data;
      e.regs[reg + 4] = e.regs[LATCH_FREQ_HI];
      update_channel_ops(e, ch);
      break;
    case 0xA4: e.regs[LATCH_FREQ_HI] = data; break;
    case 0xA8:
      if (part) return;
      e.regs[reg] = data;
      e.regs[reg + 4] = e.regs[LATCH_CH3_HI];
      update_channel_ops(e, 2);
      break;
    case 0xAC:
      if (part) return;
      e.regs[LATCH_CH3_HI] = data;
      break;
    case 0xB0:
      e.regs[reg] = data;
      update_algorithm(e, ch);
      break;
    default:  // 0xB4
      e.regs[reg] = data;
      update_panning(e, ch);
      break;
  }
}

// A write to port offset: 0 the address in part I, 1 data, 2 the address
// in part II, 3 data.
void engine_write(engine& e, u32 offset, u8 data) {
  switch (offset & 3) {
    case 0: e.addr = data; break;
    case 2: e.addr = static_cast<u16>(0x100 | data); break;
    default:
      write_reg(e, e.addr, data);
      e.intf->set_busy_end(32 * 6);
      break;
  }
}

void engine_reset(engine& e) {
  chip_interface* intf = e.intf;
  bool ladder = e.ladder;
  bool shortcuts = e.shortcuts;
  std::memset(&e, 0, sizeof(e));
  e.intf = intf;
  e.ladder = ladder;
  e.shortcuts = shortcuts;
  e.prescale = 6;
  for (u32 ch = 0; ch < 6; ch++) e.regs[(ch / 3) * 0x100 + 0xB4 + ch % 3] = 0xC0;
  for (u32 i = 0; i < 24; i++) {
    e.op[i].att = ATT_MAX;
    e.op[i].eg_state = EG_RELEASE;
  }
  refresh_all(e);
}

// --- serialisation ---------------------------------------------------------

struct writer {
  std::vector<u8>& v;
  void u8_(u32 x) { v.push_back(static_cast<u8>(x)); }
  void u16_(u32 x) {
    u8_(x);
    u8_(x >> 8);
  }
  void u32_(u32 x) {
    u16_(x);
    u16_(x >> 16);
  }
};

struct reader {
  const u8* p;
  size_t n;
  size_t pos = 0;
  u32 u8_() { return pos < n ? p[pos++] : (pos++, 0u); }
  u32 u16_() {
    u32 lo = u8_();
    return lo | (u8_() << 8);
  }
  u32 u32_() {
    u32 lo = u16_();
    return lo | (u16_() << 16);
  }
};

}  // namespace

// --- engine entry points ---------------------------------------------------

void engine_mode_write(engine* e, u8 data) {
  if (!e) return;
  u8 old = e->regs[0x27];
  e->regs[0x27] = data;
  // load bits start (0 -> 1) or stop (1 -> 0) the timers
  for (u32 t = 0; t < 2; t++) {
    u8 bit = static_cast<u8>(1u << t);
    u8& run = t ? e->timer_b_run : e->timer_a_run;
    if ((data & bit) && !(old & bit)) {
      run = 1;
      i32 period = t ? (256 - e->regs[0x26]) * 16 : 1024 - ((e->regs[0x24] << 2) | (e->regs[0x25] & 3));
      e->intf->set_timer(t, period * 144);
    } else if (!(data & bit) && (old & bit)) {
      run = 0;
      e->intf->set_timer(t, -1);
    }
  }
  e->irq_mask = (data >> 2) & 3;
  e->status &= static_cast<u8>(~((data >> 4) & 3));
  if ((data ^ old) & 0xC0) update_channel_ops(*e, 2);
  e->intf->sync_check_interrupts();
}

void engine_check_interrupts(engine* e) {
  if (!e) return;
  u8 irq = (e->status & e->irq_mask) ? 1 : 0;
  if (irq != e->irq_state) {
    e->irq_state = irq;
    e->intf->update_irq(irq != 0);
  }
}

void engine_timer_expired(engine* e, u32 tnum) {
  if (!e || tnum > 1) return;
  u8 run = tnum ? e->timer_b_run : e->timer_a_run;
  if (!run) return;
  // the enable bits of 0x27 (2 and 3) decide whether the flag is raised
  if (e->regs[0x27] & (4u << tnum)) e->status |= static_cast<u8>(1u << tnum);
  i32 period = tnum ? (256 - e->regs[0x26]) * 16 : 1024 - ((e->regs[0x24] << 2) | (e->regs[0x25] & 3));
  e->intf->set_timer(tnum, period * 144);
  e->intf->sync_check_interrupts();
}

void chip_interface::sync_mode_write(u8 data) { engine_mode_write(m_engine, data); }
void chip_interface::sync_check_interrupts() { engine_check_interrupts(m_engine); }

// --- chip objects ----------------------------------------------------------

ym2612::ym2612(chip_interface& intf) : ym2612(intf, true) {}

ym2612::ym2612(chip_interface& intf, bool ladder_on) : m_eng(new engine) {
  std::memset(m_eng.get(), 0, sizeof(engine));
  m_eng->intf = &intf;
  m_eng->ladder = ladder_on;
  m_eng->shortcuts = true;
  intf.m_engine = m_eng.get();
  engine_reset(*m_eng);
}

ym2612::~ym2612() = default;

ym3438::ym3438(chip_interface& intf) : ym2612(intf, false) {}

void ym2612::reset() { engine_reset(*m_eng); }

void ym2612::set_ladder(bool on) {
  m_eng->ladder = on;
  update_mix_base(*m_eng);
}
bool ym2612::ladder() const { return m_eng->ladder; }

// The full path keeps every channel up to date at every sample, so the
// quiet ones are settled first; the fast path starts from a fresh plan (the
// full path's envelope ticks do not keep one).
void ym2612::set_shortcuts(bool on) {
  engine& e = *m_eng;
  settle_all(e);
  e.shortcuts = on;
  replan_all(e);
}

u64 ym2612::catch_ups() const { return m_eng->catch_ups; }

void ym2612::write(u32 offset, u8 data) { engine_write(*m_eng, offset, data); }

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

void ym2612::save_state(std::vector<u8>& out) {
  engine& e = *m_eng;
  settle_all(e);
  out.reserve(out.size() + STATE_BYTES);
  writer w{out};
  w.u16_(e.addr);
  w.u16_(e.dac_data);
  w.u8_(e.dac_en);
  w.u32_(e.eg_counter);
  w.u8_(e.status);
  w.u8_(e.prescale);
  w.u8_(e.irq_mask);
  w.u8_(e.irq_state);
  w.u8_(e.timer_a_run);
  w.u8_(e.timer_b_run);
  w.u8_(e.eg_div);
  w.u32_((e.lfo_step << 8) | e.lfo_sub);
  w.u8_(e.lfo_am);
  out.insert(out.end(), e.regs, e.regs + 512);
  for (const fm_channel& c : e.ch) {
    w.u16_(static_cast<u16>(c.fb0));
    w.u16_(static_cast<u16>(c.fb1));
    w.u16_(static_cast<u16>(c.fb_in));
  }
  for (u32 i = 0; i < 24; i++) {
    const fm_op& o = e.op[i];
    w.u32_(e.ch[op_channel(i)].phase[k_place.slot[i]] >> PHASE_SHIFT);
    w.u16_(o.att);
    w.u8_(o.eg_state);
    w.u8_(o.ssg_inv);
    w.u8_(o.key);
    w.u8_(o.key_live);
  }
}

void ym2612::restore_state(const u8* data, size_t n) {
  engine& e = *m_eng;
  if (!data) n = 0;
  reader r{data, n};
  e.addr = static_cast<u16>(r.u16_() & 0x1FF);
  e.dac_data = static_cast<u16>(r.u16_() & 0x1FF);
  e.dac_en = r.u8_() & 1;
  e.eg_counter = r.u32_() & 0xFFF;
  e.status = r.u8_() & 3;
  r.u8_();  // the prescaler is fixed at 6 on this chip
  e.prescale = 6;
  e.irq_mask = r.u8_() & 3;
  e.irq_state = r.u8_() & 1;
  e.timer_a_run = r.u8_() & 1;
  e.timer_b_run = r.u8_() & 1;
  u32 div = r.u8_();
  e.eg_div = static_cast<u8>(div < 3 ? div : 0);
  u32 lfo = r.u32_();
  r.u8_();  // the LFO amplitude is recomputed from its position
  for (u32 i = 0; i < 512; i++) e.regs[i] = static_cast<u8>(r.u8_());
  e.keys_pending = 0;
  e.lfo_step = (lfo >> 8) & 127;
  // A count at or beyond the period (a rate write shortened it) is kept: the
  // LFO steps at the next sample, as it would have without the save.
  e.lfo_sub = lfo & 0xFF;
  if (!(e.regs[0x22] & 8)) e.lfo_step = e.lfo_sub = 0;
  for (fm_channel& c : e.ch) {
    c.fb0 = static_cast<i16>(r.u16_());
    c.fb1 = static_cast<i16>(r.u16_());
    c.fb_in = static_cast<i16>(r.u16_());
  }
  for (u32 i = 0; i < 24; i++) {
    fm_op& o = e.op[i];
    e.ch[op_channel(i)].phase[k_place.slot[i]] = r.u32_() << PHASE_SHIFT;
    o.att = static_cast<u16>(r.u16_() & ATT_MAX);
    u32 st = r.u8_();
    o.eg_state = static_cast<u8>(st <= EG_RELEASE ? st : EG_RELEASE);
    o.ssg_inv = r.u8_() & 1;
    o.key = r.u8_() & 1;
    o.key_live = r.u8_() & 1;
    if (o.key != o.key_live) e.keys_pending |= 1u << i;
  }
  // The DAC data's low bit and enable mirror registers 0x2A-0x2C.
  e.dac_data = static_cast<u16>((e.regs[0x2A] << 1) | ((e.regs[0x2C] >> 3) & 1));
  e.dac_en = (e.regs[0x2B] >> 7) & 1;
  refresh_all(e);
}

}  // namespace opnx
