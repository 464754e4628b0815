// The FM kit's envelope generator: key on and off, the SSG-EG checks of
// every sample, and the fast path's plan, which the writes and envelope
// ticks keep up to date: the operators resting in silence, the channels
// whose four operators all rest (left aside, quiet), and the schedule of
// the envelope ticks that step each operator. The per-sample envelope step
// itself lies in opnx_internal.h, where the sample loops inline it.
#include <bit>
#include <cstring>

#include "sound/fmkit/opnx_internal.h"

namespace opnx {

namespace {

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

}  // namespace

// --- the fast path's plan --------------------------------------------------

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

// --- envelope ------------------------------------------------------------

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

}  // namespace opnx
