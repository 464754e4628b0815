// SN76489 model: register decoding, sample generation, output filter, ring,
// state files, rollback blobs and the determinism digest.
#include "sound/psg.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/bytes.h"
#include "base/hash.h"
#include "base/state_range.h"
#include "sound/psg_internal.h"

psg_internal_state psg_internal = {};

const i16 psg_atten_table[16] = {8191, 6506, 5168, 4105, 3261, 2590, 2057, 1634,
                                 1298, 1031, 819,  650,  516,  410,  326,  0};

namespace {

// The live chip under its short name (bound at compile time: no indirection).
constexpr psg_state& psg = psg_internal.chip;

i16 ring[PSG_RING_SAMPLES];
u32 ring_write = 0;
u32 ring_read = 0;
bool initialised = false;
// Samples psg_run has made due that the chip has not worked out yet: they
// go into the ring after ring_write in one go (settle) when something
// reads the samples or the record, or before a write changes what they
// depend on. A driver that writes every few samples, mostly what the
// registers already hold, so costs a store a write.
u32 owed = 0;

void ensure_init() {
  if (!initialised) psg_reset();
}

// The 48-byte little-endian image of the chip record.
void state_to_bytes(const psg_state& s, u8* b) {
  for (int c = 0; c < 3; ++c) put_le16(b + 2 * c, s.tone_period[c]);
  put_le16(b + 6, s.reserved0);
  for (int c = 0; c < 3; ++c) put_le32(b + 8 + 4 * c, static_cast<u32>(s.tone_counter[c]));
  for (int c = 0; c < 3; ++c) b[20 + c] = s.tone_out[c];
  for (int c = 0; c < 4; ++c) b[23 + c] = s.atten[c];
  b[27] = s.noise_ctrl;
  put_le32(b + 28, static_cast<u32>(s.noise_counter));
  put_le16(b + 32, s.lfsr);
  b[34] = s.noise_toggle;
  b[35] = s.noise_out;
  b[36] = s.latched_reg;
  for (int c = 0; c < 3; ++c) b[37 + c] = s.reserved1[c];
  put_le32(b + 40, static_cast<u32>(s.filter_out));
  put_le32(b + 44, static_cast<u32>(s.prev_sum));
}

void state_from_bytes(psg_state& s, const u8* b) {
  for (int c = 0; c < 3; ++c) s.tone_period[c] = get_le16(b + 2 * c);
  s.reserved0 = get_le16(b + 6);
  for (int c = 0; c < 3; ++c) s.tone_counter[c] = static_cast<i32>(get_le32(b + 8 + 4 * c));
  for (int c = 0; c < 3; ++c) s.tone_out[c] = b[20 + c];
  for (int c = 0; c < 4; ++c) s.atten[c] = b[23 + c];
  s.noise_ctrl = b[27];
  s.noise_counter = static_cast<i32>(get_le32(b + 28));
  s.lfsr = get_le16(b + 32);
  s.noise_toggle = b[34];
  s.noise_out = b[35];
  s.latched_reg = b[36];
  for (int c = 0; c < 3; ++c) s.reserved1[c] = b[37 + c];
  s.filter_out = static_cast<i32>(get_le32(b + 40));
  s.prev_sum = static_cast<i32>(get_le32(b + 44));
}

// A loaded record and remainder are brought to what the chip can hold, one
// "[state]" line for each field changed: periods of 10 bits, counters from 1
// (a counter expires at 1 and reloads) to the longest reload (a 10-bit
// period), output and divide-by-two bits of 0 or 1, attenuations of four
// bits, the noise and latch registers of three, a shift register that is
// never 0 (it starts at $8000 and no shift empties it), filter memory as the
// filter leaves it (an output clamped to 16 bits after a sum of four levels
// of at most 8,191 each) and a remainder below one sample's clocks.
void bring_into_range(psg_state& s, u32& clock_rem) {
  char what[40];
  for (int c = 0; c < 3; ++c) {
    std::snprintf(what, sizeof what, "PSG tone %d period", c);
    s.tone_period[c] = static_cast<u16>(state_range_bits(s.tone_period[c], 0x3FF, 4, what, "a PSG"));
    std::snprintf(what, sizeof what, "PSG tone %d counter", c);
    s.tone_counter[c] = state_range_clamp(s.tone_counter[c], 1, 1023, what);
    std::snprintf(what, sizeof what, "PSG tone %d output", c);
    s.tone_out[c] = state_range_flag(s.tone_out[c], what);
  }
  for (int c = 0; c < 4; ++c) {
    if (c < 3) std::snprintf(what, sizeof what, "PSG tone %d attenuation", c);
    else std::snprintf(what, sizeof what, "PSG noise attenuation");
    s.atten[c] = static_cast<u8>(state_range_bits(s.atten[c], 0x0F, 2, what, "a PSG"));
  }
  s.noise_ctrl = static_cast<u8>(state_range_bits(s.noise_ctrl, 7, 2, "PSG noise register", "a PSG"));
  s.noise_counter = state_range_clamp(s.noise_counter, 1, 1023, "PSG noise counter");
  if (s.lfsr == 0) {
    std::fprintf(stderr, "[state] PSG noise shift register $0000 is never 0; loaded as $8000\n");
    s.lfsr = 0x8000;
  }
  s.noise_toggle = state_range_flag(s.noise_toggle, "PSG noise toggle");
  s.noise_out = state_range_flag(s.noise_out, "PSG noise output");
  s.latched_reg = static_cast<u8>(state_range_bits(s.latched_reg, 7, 2, "PSG latched register", "a PSG"));
  s.filter_out = state_range_clamp(s.filter_out, -32768, 32767, "PSG filter output");
  const i32 sum_max = 4 * psg_atten_table[0];
  s.prev_sum = state_range_clamp(s.prev_sum, -sum_max, sum_max, "PSG filter input");
  clock_rem = state_range_remainder(clock_rem, PSG_CLOCKS_PER_SAMPLE, "PSG clock remainder", "a sample");
}

// Only an attenuation's low four bits select a level (loads keep no more),
// so the table is never indexed out of range.
inline i32 level(u8 atten) { return psg_atten_table[atten & 0x0F]; }

// Writes to the noise register restart the shift register.
inline void set_noise(u8 v) {
  psg.noise_ctrl = v & 7;
  psg.lfsr = 0x8000;
}

// Advances a counter that reloads with `period` when it expires by m
// samples, as m per-sample steps would; returns how many times it expired.
u64 counter_advance(i32& counter, u32 period, u64 m) {
  const u64 before = counter > 1 ? static_cast<u64>(counter) - 1 : 0;  // samples before it expires
  if (m <= before) {
    counter = static_cast<i32>(static_cast<u64>(counter) - m);
    return 0;
  }
  m -= before + 1;
  counter = static_cast<i32>(period - m % period);
  return 1 + m / period;
}

// The noise counter's reload value.
inline u32 noise_period() {
  switch (psg.noise_ctrl & 3) {
    case 0: return 16;
    case 1: return 32;
    case 2: return 64;
    default: return psg.tone_period[2] ? psg.tone_period[2] : 1;
  }
}

// Samples before a counter next expires (0: on the very next sample).
inline u64 until_expiry(i32 counter) { return counter > 1 ? static_cast<u64>(counter) - 1 : 0; }

// One sample's step of tone channel c's counter and output bit.
inline void tone_step(int c) {
  // A counter expires when its decrement reaches 0 or less. Comparing before
  // decrementing keeps a loaded counter of -2^31 from wrapping.
  if (psg.tone_counter[c] <= 1) {
    psg.tone_counter[c] = psg.tone_period[c] ? psg.tone_period[c] : 1;
    psg.tone_out[c] ^= 1;
  } else {
    --psg.tone_counter[c];
  }
}

// Moves tone channel c on by m samples, as m steps would.
inline void tone_advance(int c, u64 m) {
  const u32 period = psg.tone_period[c] ? psg.tone_period[c] : 1;
  const u64 flips = counter_advance(psg.tone_counter[c], period, m);
  psg.tone_out[c] ^= static_cast<u8>(flips & 1);
}

// One shift of the noise register.
inline void noise_shift() {
  u32 feedback = psg.lfsr & 1;
  if (psg.noise_ctrl & 4) feedback ^= (psg.lfsr >> 3) & 1;
  psg.lfsr = static_cast<u16>((psg.lfsr >> 1) | (feedback << 15));
  psg.noise_out = psg.lfsr & 1;
}

// One sample's step of the noise counter, divide-by-two bit and register.
inline void noise_step() {
  if (psg.noise_counter > 1) {
    --psg.noise_counter;
    return;
  }
  psg.noise_counter = static_cast<i32>(noise_period());
  psg.noise_toggle ^= 1;
  if (psg.noise_toggle) noise_shift();
}

// Moves the noise channel on by m samples, as m steps would.
void noise_advance(u64 m) {
  const u64 toggles = counter_advance(psg.noise_counter, noise_period(), m);
  // The register shifts on every toggle that sets the divide-by-two bit.
  const u64 shifts = psg.noise_toggle ? toggles / 2 : (toggles + 1) / 2;
  psg.noise_toggle ^= static_cast<u8>(toggles & 1);
  if (shifts == 0) return;
  if (psg.noise_ctrl & 4) {
    for (u64 i = 0; i < shifts; ++i) noise_shift();
    return;
  }
  // Periodic noise feeds bit 0 back into bit 15: the register rotates.
  const u32 r = static_cast<u32>(shifts % 16);
  const u32 lfsr = psg.lfsr;
  psg.lfsr = static_cast<u16>(((lfsr >> r) | (lfsr << (16 - r))) & 0xFFFF);
  psg.noise_out = psg.lfsr & 1;
}

// The four channels' sum for the current output bits. At period 0 or 1 a
// tone's output bit flips on every sample, and the chip's unipolar output
// stage averages that to the level itself: the channel holds +level (the
// volume register then plays samples). Slower tones swing between +level
// and -level.
i32 channel_sum() {
  i32 sum = 0;
  for (int c = 0; c < 3; ++c) {
    const i32 amp = level(psg.atten[c]);
    sum += (psg.tone_out[c] || psg.tone_period[c] <= 1) ? amp : -amp;
  }
  const i32 namp = level(psg.atten[3]);
  return sum + (psg.noise_out ? namp : -namp);
}

// The low-pass: y' = (y × 60504 + (sum + previous sum) × 2517) / 65536,
// truncated towards zero and clamped to 16 bits.
constexpr i64 FILTER_POLE = 60504;
constexpr i64 FILTER_ZERO = 2517;
constexpr i64 FILTER_ONE = 65536;
// The largest |sum| whose fixed point (sum × 5034 / 5032) lies inside the
// 16-bit range: from inside it the filter then never reaches the clamp.
constexpr i32 UNCLAMPED_SUM = 32753;

inline i64 filter_clamp(i64 y) { return std::clamp<i64>(y, -32768, 32767); }

// Steps the unclamped filter on from out[k - 1] = y while each step's
// numerator y × 60504 + drive keeps the sign it has now: y < t exactly when
// it is negative. With a sign fixed the truncating division is a shift, of
// the numerator plus 65535 below zero (where truncation rounds up). Stops at
// n, at the first step whose numerator would change sign, or where two
// outputs are equal: the step is non-decreasing in y, so from there on they
// stay (*settled). Outputs run one way for the same reason, so the sign can
// change only once in a run.
void filter_one_sign(i16* out, u64* at, u64 n, i64* y_io, i64 drive, i64 t, bool* settled) {
  const bool below = *y_io < t;
  const i64 c = drive + (below ? FILTER_ONE - 1 : 0);
  u64 k = *at;
  i64 y = *y_io;
  // Eight steps between checks: a settled output is only repeated, and the
  // outputs are monotone, so the last step's input tells whether all eight
  // had the sign.
  for (; k + 8 <= n; k += 8) {
    i64 step[8];
    step[0] = (y * FILTER_POLE + c) >> 16;
    for (int j = 1; j < 8; ++j) step[j] = (step[j - 1] * FILTER_POLE + c) >> 16;
    if ((step[6] < t) != below) break;
    for (int j = 0; j < 8; ++j) out[k + j] = static_cast<i16>(step[j]);
    y = step[7];
    if (step[7] == step[6]) {
      *settled = true;
      k += 8;
      break;
    }
  }
  for (; !*settled && k < n && (y < t) == below; ++k) {
    const i64 next = (y * FILTER_POLE + c) >> 16;
    if (next == y) {
      *settled = true;
      break;
    }
    y = next;
    out[k] = static_cast<i16>(y);
  }
  *at = k;
  *y_io = y;
}

// The low-pass over n samples of an unchanging sum into out, as psg_sample
// computes it; once the output stops moving it stays, and the rest is a
// fill.
void filter_run(i16* out, u64 n, i32 sum) {
  i64 y = filter_clamp(
      (static_cast<i64>(psg.filter_out) * FILTER_POLE + (static_cast<i64>(sum) + psg.prev_sum) * FILTER_ZERO) /
      FILTER_ONE);
  out[0] = static_cast<i16>(y);
  const i64 drive = static_cast<i64>(sum) * 2 * FILTER_ZERO;
  u64 k = 1;
  if (sum > UNCLAMPED_SUM || sum < -UNCLAMPED_SUM) {
    for (; k < n; ++k) {
      const i64 next = filter_clamp((y * FILTER_POLE + drive) / FILTER_ONE);
      if (next == y) break;
      y = next;
      out[k] = static_cast<i16>(y);
    }
  } else {
    // The numerator is negative exactly for y below -drive / 60504 rounded
    // up.
    const i64 t = drive >= 0 ? -(drive / FILTER_POLE) : (-drive + FILTER_POLE - 1) / FILTER_POLE;
    bool settled = false;
    while (!settled && k < n) filter_one_sign(out, &k, n, &y, drive, t, &settled);
  }
  std::fill(out + k, out + n, static_cast<i16>(y));
  psg.prev_sum = sum;
  psg.filter_out = static_cast<i32>(y);
}

// n samples into out, moving the chip on as n calls of psg_sample would. No
// write comes during a run, so what is heard is fixed: the tones with a
// level that swing (a period above 1), and the noise channel with a level.
// The sum changes only where one of them changes its output: each such
// sample starts a stretch of samples with its sum, over which the heard
// counters move in one step and only the filter runs per sample. The
// channels not heard (silent, or a tone at period 0 or 1, which holds its
// level) add a fixed amount and move on by the whole run at the end.
void generate(i16* out, u64 n) {
  int tones[3];
  i32 amps[3];
  int heard = 0;
  i32 fixed = 0;
  for (int c = 0; c < 3; ++c) {
    const i32 amp = level(psg.atten[c]);
    if (amp != 0 && psg.tone_period[c] > 1) {
      tones[heard] = c;
      amps[heard++] = amp;
    } else {
      fixed += amp;
    }
  }
  const i32 noise_amp = level(psg.atten[3]);
  for (u64 done = 0; done < n;) {
    i32 sum = fixed;
    u64 rest = n - done - 1;
    for (int h = 0; h < heard; ++h) {
      const int c = tones[h];
      tone_step(c);
      sum += psg.tone_out[c] ? amps[h] : -amps[h];
      rest = std::min(rest, until_expiry(psg.tone_counter[c]));
    }
    if (noise_amp != 0) {
      noise_step();
      sum += psg.noise_out ? noise_amp : -noise_amp;
      // Only every other expiry sets the divide-by-two bit and shifts.
      const u64 first = until_expiry(psg.noise_counter);
      rest = std::min(rest, psg.noise_toggle ? first + noise_period() : first);
    }
    // No heard tone expires within the stretch; the noise counter may, once.
    for (int h = 0; h < heard; ++h) psg.tone_counter[tones[h]] -= static_cast<i32>(rest);
    if (noise_amp != 0 && rest > 0) noise_advance(rest);
    filter_run(out + done, rest + 1, sum);
    done += rest + 1;
  }
  for (int c = 0; c < 3; ++c)
    if (level(psg.atten[c]) == 0 || psg.tone_period[c] <= 1) tone_advance(c, n);
  if (noise_amp == 0) noise_advance(n);
}

// The samples owed worked out into the ring, and the record moved on to
// the clock.
[[gnu::noinline]] void settle_owed() {
  psg_internal.catch_ups++;
  generate(ring + ring_write, owed);
  ring_write += owed;
  owed = 0;
}
inline void settle() {
  if (owed != 0) settle_owed();
}

}  // namespace

void psg_reset() {
  std::memset(&psg, 0, sizeof psg);
  for (int c = 0; c < 3; ++c) {
    psg.tone_period[c] = 1;
    psg.tone_counter[c] = 1;
  }
  for (int c = 0; c < 4; ++c) psg.atten[c] = 15;
  psg.noise_counter = 16;
  psg.lfsr = 0x8000;
  psg_internal.clock_rem = 0;
  ring_write = 0;
  ring_read = 0;
  owed = 0;
  initialised = true;
}

// A write that changes a level, a period or the noise settles the samples
// owed first (they were made with what it replaces); one that changes none
// (the latch alone, or what a register holds already) does not need to.
void psg_write(u8 v) {
  ensure_init();
  if (v & 0x80) psg.latched_reg = (v >> 4) & 7;
  const u32 reg = psg.latched_reg;
  const u32 channel = (reg >> 1) & 3;
  if (reg & 1) {
    if (psg.atten[channel] == (v & 0x0F)) return;
    settle();
    psg.atten[channel] = v & 0x0F;
  } else if (channel < 3) {
    const u16 period = static_cast<u16>(v & 0x80 ? (psg.tone_period[channel] & 0x3F0) | (v & 0x0F)
                                                 : (psg.tone_period[channel] & 0x00F) | ((v & 0x3F) << 4));
    if (psg.tone_period[channel] == period) return;
    settle();
    psg.tone_period[channel] = period;
  } else {
    settle();
    set_noise(v);
  }
}

i32 psg_sample() {
  ensure_init();
  settle();
  for (int c = 0; c < 3; ++c) tone_step(c);
  noise_step();
  const i32 sum = channel_sum();
  // Loaded records may hold arbitrary filter words: 64-bit intermediates keep
  // the arithmetic defined for every value.
  const i64 y = filter_clamp(
      (static_cast<i64>(psg.filter_out) * FILTER_POLE + (static_cast<i64>(sum) + psg.prev_sum) * FILTER_ZERO) /
      FILTER_ONE);
  psg.prev_sum = sum;
  psg.filter_out = static_cast<i32>(y);
  return psg.filter_out;
}

void psg_run(u32 master_clocks) {
  ensure_init();
  if (master_clocks == 0) return;
  const u64 s = static_cast<u64>(psg_internal.clock_rem) + master_clocks;
  u64 due = s / PSG_CLOCKS_PER_SAMPLE;
  psg_internal.clock_rem = static_cast<u32>(s % PSG_CLOCKS_PER_SAMPLE);
  const u64 room = PSG_RING_SAMPLES - ring_write - owed;
  if (due > room) due = room;  // samples that do not fit are not produced
  owed += static_cast<u32>(due);
}

void psg_drop_remainder() { psg_internal.clock_rem = 0; }

u64 psg_pending() {
  settle();
  return ring_write - ring_read;
}

u64 psg_read(i16* out, u64 max) {
  if (out == nullptr || max == 0) return 0;
  settle();
  u64 n = ring_write - ring_read;
  if (n > max) n = max;
  std::memcpy(out, ring + ring_read, n * sizeof(i16));
  ring_read += static_cast<u32>(n);
  if (ring_read == ring_write) ring_read = ring_write = 0;
  return n;
}

int psg_save_file(std::FILE* file) {
  ensure_init();
  settle();
  u8 b[PSG_CHUNK_BYTES];
  state_to_bytes(psg, b);
  put_le32(b + PSG_STATE_BYTES, psg_internal.clock_rem);
  if (file == nullptr) return 0;
  if (std::fwrite(b, 1, PSG_STATE_BYTES, file) != PSG_STATE_BYTES) return 0;
  if (std::fwrite(b + PSG_STATE_BYTES, 1, 4, file) != 4) return 0;
  return 1;
}

int psg_load_file(std::FILE* file) {
  ensure_init();
  settle();
  if (file == nullptr) return 0;
  // The record is replaced by the bytes as they are read, so a short read
  // leaves the bytes read so far in place (the caller restores its backup).
  u8 b[PSG_STATE_BYTES];
  state_to_bytes(psg, b);
  const size_t got = std::fread(b, 1, PSG_STATE_BYTES, file);
  state_from_bytes(psg, b);
  if (got != PSG_STATE_BYTES) return 0;
  u8 r[4];
  if (std::fread(r, 1, 4, file) != 4) return 0;
  psg_internal.clock_rem = get_le32(r);
  bring_into_range(psg, psg_internal.clock_rem);
  ring_write = ring_read = 0;
  return 1;
}

u64 psg_save_blob(u8* buffer, u64 capacity) {
  ensure_init();
  const u64 n = psg_pending();
  const u64 size = PSG_BLOB_HEADER + 2 * n;
  if (buffer == nullptr) return size;
  if (capacity < size) return 0;
  state_to_bytes(psg, buffer);
  put_le32(buffer + 48, psg_internal.clock_rem);
  put_le32(buffer + 52, static_cast<u32>(n));
  for (u64 i = 0; i < n; ++i) put_le16(buffer + PSG_BLOB_HEADER + 2 * i, static_cast<u16>(ring[ring_read + i]));
  return size;
}

int psg_restore_blob(const u8* blob, u64 size) {
  ensure_init();
  settle();
  if (blob == nullptr || size < PSG_BLOB_HEADER) return 0;
  const u32 n = get_le32(blob + 52);
  if (n > PSG_RING_SAMPLES || size != PSG_BLOB_HEADER + 2 * static_cast<u64>(n)) return 0;
  state_from_bytes(psg, blob);
  psg_internal.clock_rem = get_le32(blob + 48);
  bring_into_range(psg, psg_internal.clock_rem);
  for (u32 i = 0; i < n; ++i) ring[i] = static_cast<i16>(get_le16(blob + PSG_BLOB_HEADER + 2 * i));
  ring_read = 0;
  ring_write = n;
  return 1;
}

u64 psg_digest() {
  ensure_init();
  settle();
  u8 b[PSG_CHUNK_BYTES];
  state_to_bytes(psg, b);
  put_le32(b + PSG_STATE_BYTES, psg_internal.clock_rem);
  u64 h = FNV1A64_OFFSET_BASIS;
  h = fnv1a64_buf(h, b + 0, 6);   // tone periods
  h = fnv1a64_buf(h, b + 8, 29);  // counters through the latched register
  h = fnv1a64_buf(h, b + 40, 8);  // filter memory
  h = fnv1a64_buf(h, b + 48, 4);  // clock remainder
  return h;
}
