// What the FM kit's own files share and nothing else needs: the chip's
// record (engine) with its operators and channels, the constants of its
// number formats, its tables, the envelope's per-sample step, and the entry
// points its files call of each other. Tests that look inside the kit
// include it too.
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
//
// The kit's files, by concern (each opens with its summary):
//   opnx.h              the kit's interface: the chip objects and their host
//   opnx.cpp            the chip objects and the host interface's defaults
//   opnx_registers.cpp  port writes and what each register feeds: the
//                       operators' frequencies, rates and levels, the
//                       channels' algorithm and panning, the LFO's outputs
//                       and vibrato, the DAC; the mode register with its
//                       timers; reset
//   opnx_envelope.cpp   key on and off, the SSG-EG checks, and the fast
//                       path's plan: resting operators, quiet channels and
//                       the envelope schedule
//   opnx_generate.cpp   sample generation: the full path, the LFO's steps,
//                       and the fast path's spans with the writes they take
//   opnx_runs.cpp       the fast path's channel runs
//   opnx_state.cpp      the chip state's save and restore
//   opnx_tables.cpp     the sine, exponential and output tables
// The envelope's per-sample step (eg_op and the ticks of both paths) and the
// few helpers the sample loops share lie in this header, inline: both sample
// loops inline them, as they did when the kit was one file.
#pragma once

#include <bit>

#include "base/types.h"
#include "sound/fmkit/opnx.h"

namespace opnx {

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
  tables();
};
// Built once, at start-up (opnx_tables.cpp).
extern const tables g_tab;

// Envelope increments: 8-step patterns for rate & 3. Rates below 48 step by
// 0/1 at a period of 2^(11 - rate/4) envelope ticks; rates 48 and above step
// every tick by the high pattern scaled by 2^(rate/4 - 12); 60-63 all step 8.
// Rates 0 and 1 never step.
inline constexpr u8 k_eg_low[4][8] = {
    {0, 1, 0, 1, 0, 1, 0, 1},
    {0, 1, 0, 1, 1, 1, 0, 1},
    {0, 1, 1, 1, 0, 1, 1, 1},
    {0, 1, 1, 1, 1, 1, 1, 1},
};
inline constexpr u8 k_eg_high[4][8] = {
    {1, 1, 1, 1, 1, 1, 1, 1},
    {1, 1, 1, 2, 1, 1, 1, 2},
    {1, 2, 1, 2, 1, 2, 1, 2},
    {1, 2, 2, 2, 1, 2, 2, 2},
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
inline constexpr op_place k_place;
static inline u32 op_channel(u32 i) { return k_place.ch[i]; }

// Envelope ticks of the fast path. The counter steps an operator of rate r
// at the ticks whose counter value has its low `shift` bits all 0: shift 0
// (every tick) from rate 44 on, 11 - r / 4 below, never below rate 2.
constexpr u8 EG_NEVER = 0xFF;
static inline u8 eg_shift(u32 r) { return static_cast<u8>(r < 2 ? EG_NEVER : r < 48 ? 11 - (r >> 2) : 0); }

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

using u32x4 = u32 __attribute__((vector_size(16)));

// --- what the files call of each other ------------------------------------

// opnx_envelope.cpp
void apply_keys(engine& e);
void ssg_sample(engine& e, u32 ops);
void plan_clear(engine& e);
void plan_op(engine& e, u32 i);
void replan_all(engine& e);

// opnx_registers.cpp
void write_reg(engine& e, u32 reg, u8 data);
void update_mix_base(engine& e);
void update_vibrato_incs(engine& e);
void update_lfo_outputs(engine& e);
void refresh_all(engine& e);
void engine_reset(engine& e);

// opnx_runs.cpp
void render(engine& e, u32 ch);

// --- the fast path's plan, inline -----------------------------------------

// An operator rests in silence when its envelope sits at full attenuation in
// a phase that no envelope tick or SSG-EG check can leave before the next
// register write: the release, or the sustain without SSG-EG (whose checks
// could restart it). Its output is 0 whatever its phase, tremolo or
// modulation, and only its phase counter moves.
static inline bool op_resting(const fm_op& o) {
  if (o.att != ATT_MAX) return false;
  return o.eg_state == EG_RELEASE || (o.eg_state == EG_SUSTAIN && !(o.ssg & 8));
}

// Brings quiet channel ch up to the clock: over m samples its resting
// operators output 0, so their phases advance by m increments and operator
// 1's feedback history fills with zeros (the second sample sees the first's
// 0 and the old fb0, the third nothing but zeros). Everything that changes
// a channel's phases, increments or feedback shift calls this first.
static inline void settle(engine& e, u32 ch) {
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

[[maybe_unused]] static void settle_all(engine& e) {
  for (u32 ch = 0; ch < 6; ch++) settle(e, ch);
}

// --- the envelope's per-sample step, inline -------------------------------

// Attenuation an SSG-EG inversion shows for envelope attenuation `a`: the
// mirror image about 0x200, silence while the envelope is beyond it.
static inline u32 ssg_inverted(u32 a) { return a > 0x200 ? ATT_MAX : 0x200 - a; }

// Operator i's envelope output after SSG-EG inversion and total level, and
// its whole attenuation with the tremolo.
[[maybe_unused]] static void update_eg_out(engine& e, u32 i) {
  fm_op& o = e.op[i];
  u32 a = o.att;
  if ((o.ssg & 8) && o.ssg_inv) a = ssg_inverted(a);
  a += o.tl;
  o.eg_out = a > ATT_MAX ? ATT_MAX : a;
  const u32 t = o.eg_out + o.am_att;
  e.ch[op_channel(i)].level[k_place.slot[i]] = g_tab.out_level + ((t > ATT_SILENT ? ATT_SILENT : t) << 2);
}

[[gnu::always_inline]] static inline void eg_op(fm_op& o, u32 cnt) {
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

[[maybe_unused]] static void eg_tick_all(engine& e) {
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
[[gnu::always_inline]] static inline void eg_tick(engine& e) {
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

// --- port writes, inline ---------------------------------------------------

// A write to port offset: 0 the address in part I, 1 data, 2 the address
// in part II, 3 data.
[[maybe_unused]] static void engine_write(engine& e, u32 offset, u8 data) {
  switch (offset & 3) {
    case 0: e.addr = data; break;
    case 2: e.addr = static_cast<u16>(0x100 | data); break;
    default:
      write_reg(e, e.addr, data);
      e.intf->set_busy_end(32 * 6);
      break;
  }
}

}  // namespace opnx
