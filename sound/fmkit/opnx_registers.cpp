// The FM kit's registers: port writes, the register array, and what each
// register feeds: the operators' phase increments (frequency, detune,
// multiple, vibrato), envelope rates and levels, the channels' algorithm,
// feedback and panning, the LFO's tremolo and vibrato outputs, the DAC; key
// writes handed to the envelope; the mode register with its timers; reset.
// Each write recomputes only what its register feeds, keeping the fast
// path's plan up to date as it goes.
#include <bit>
#include <cstring>

#include "sound/fmkit/opnx_internal.h"

namespace opnx {

namespace {

// Detune offsets by key code (5 bits) for detune magnitudes 1-3.
const u8 k_detune[4][32] = {
    {0},
    {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 6, 6, 7, 8, 8, 8, 8},
    {1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 6, 6, 7, 8, 8, 9, 10, 11, 12, 13, 14, 16, 16, 16, 16},
    {2, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 6, 6, 7, 8, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 20, 22, 22, 22, 22},
};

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

// A write to the key register is taken by the operators at once.
void set_key(engine& e, u32 i, u8 on) {
  e.op[i].key_live = on;
  if (on != e.op[i].key) e.keys_pending |= 1u << i;
  else e.keys_pending &= ~(1u << i);
}

}  // namespace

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

}  // namespace opnx
