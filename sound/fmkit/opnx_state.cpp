// The FM kit's chip state: the 809 bytes of its serialised layout, saved
// and restored field by field, little-endian; everything derived is worked
// out again from them on a restore.
#include <vector>

#include "sound/fmkit/opnx_internal.h"

namespace opnx {

namespace {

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
