// The FM kit's chip objects (ym2612, ym3438) over the chip's record, and
// the host interface's defaults. The kit's model is described at the top of
// opnx_internal.h, with a map of its files.
#include <cstring>

#include "sound/fmkit/opnx_internal.h"

namespace opnx {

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

}  // namespace opnx
