// opnx: our own model of the Yamaha YM2612 (OPN2) FM synthesis chip and of its
// CMOS successor, the YM3438 (no DAC ladder offset).
//
// One chip sample (one stereo frame) is produced per 144 cycles of the 68000
// clock (1,008 master clocks), i.e. at the chip's own output rate of about
// 53,267 Hz. The whole chip state serialises to a fixed 809-byte little-endian
// layout (see save_state); everything else is recomputed from it.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "base/types.h"

namespace opnx {

// One stereo output frame: data[0] left, data[1] right.
struct frame {
  i32 data[2];
};

// The chip's internal record (registers, operators, channels, counters).
struct engine;

// A port write (offset and data as ym2612::write takes them) that a
// generate call applies before its frame `at`.
struct timed_write {
  u32 at;
  u8 offset;
  u8 data;
};

// Size of the serialised chip state in bytes.
constexpr size_t STATE_BYTES = 809;

// The chip's link to its host. The defaults make a chip that runs no timers,
// never reports busy and raises no interrupt.
class chip_interface {
 public:
  virtual ~chip_interface() = default;
  // A write to the mode register (0x27: timer control, channel 3 mode);
  // the default applies it to the engine at once.
  virtual void sync_mode_write(u8 data);
  // The status may have changed; the default lets the engine re-evaluate its
  // interrupt line at once.
  virtual void sync_check_interrupts();
  // Timer tnum (0 = A, 1 = B) was started with a period of duration_in_clocks
  // input clocks, or stopped (-1). A host that wants timers calls
  // engine_timer_expired when the period has elapsed.
  virtual void set_timer([[maybe_unused]] u32 tnum, [[maybe_unused]] i32 duration_in_clocks) {}
  // The chip is busy for the next `clocks` input clocks after a data write.
  virtual void set_busy_end([[maybe_unused]] u32 clocks) {}
  virtual bool is_busy() { return false; }
  virtual void update_irq([[maybe_unused]] bool asserted) {}
  virtual u8 external_read([[maybe_unused]] u32 type, [[maybe_unused]] u32 address) { return 0; }
  virtual void external_write([[maybe_unused]] u32 type, [[maybe_unused]] u32 address, [[maybe_unused]] u8 data) {}
  engine* m_engine = nullptr;  // filled in by the chip's constructor
};

// Engine entry points used by the interface defaults and by hosts with timers.
void engine_mode_write(engine* e, u8 data);
void engine_check_interrupts(engine* e);
void engine_timer_expired(engine* e, u32 tnum);

// YM2612: the console's chip, with the DAC ladder offset (crossover step of
// its 9-bit DAC: every channel output adds +4 when non-negative, -3 when
// negative, muted channels included).
class ym2612 {
 public:
  explicit ym2612(chip_interface& intf);
  ~ym2612();
  ym2612(const ym2612&) = delete;
  ym2612& operator=(const ym2612&) = delete;

  // Power-on state: all registers 0 except both pan bits of every channel.
  void reset();
  // offset 0: address part I, 1: data part I, 2: address part II, 3: data part II.
  void write(u32 offset, u8 data);
  // n frames, one per 144 68000 clocks.
  void generate(frame* out, u32 n);
  // n frames with the writes applied in order, each before the frame at its
  // `at` (at most n, in order), as write() between generate() calls would
  // apply them, but in one call.
  void generate(frame* out, u32 n, const timed_write* writes, u32 count);
  // Appends exactly STATE_BYTES bytes.
  void save_state(std::vector<u8>& out);
  // Bytes missing at the end read as 0; every field is masked before use.
  void restore_state(const u8* data, size_t n);

  // Switches the DAC ladder offset on (the YM2612's behaviour) or off.
  void set_ladder(bool on);
  bool ladder() const;

  // Generation takes shortcuts (on by default): it skips the work of
  // operators resting in silence and the envelope ticks that move nothing,
  // and keeps derived values between samples and calls. The output and the
  // state are the same either way; off, every operator takes the full
  // per-sample path, as a reference for tests.
  void set_shortcuts(bool on);
  // How many times the fast path has brought a channel's samples up to a
  // point within a call (to a write, or to an envelope or LFO step that
  // changes it) since the chip was last reset: what tests of the cost of a change
  // count.
  u64 catch_ups() const;

 protected:
  ym2612(chip_interface& intf, bool ladder_on);
  std::unique_ptr<engine> m_eng;
};

// YM3438: the same chip without the DAC ladder offset.
class ym3438 : public ym2612 {
 public:
  explicit ym3438(chip_interface& intf);
};

}  // namespace opnx
