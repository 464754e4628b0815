// SN76489 programmable sound generator: three square-wave tone channels and
// one noise channel, one mono sample per 240 master clocks (16 Z80 clocks),
// a first-order low-pass on the mixed output, and a linear ring of samples
// that the per-frame mixer reads.
#pragma once

#include <cstddef>
#include <cstdio>

#include "base/types.h"

// The chip record. It is stored byte for byte (little-endian) in save states
// and rollback blobs, so every offset is part of those formats.
struct psg_state {
  u16 tone_period[3];  // 10-bit period of tone channels 0-2, in samples
  u16 reserved0;
  i32 tone_counter[3];  // samples left before the channel's output flips
  u8 tone_out[3];       // output bit of each tone channel
  u8 atten[4];          // 0 loudest .. 15 silent: tones 0-2, then noise
  u8 noise_ctrl;        // bits 0-1 rate, bit 2 white noise (0 = periodic)
  i32 noise_counter;    // samples left before the noise divider toggles
  u16 lfsr;             // noise shift register
  u8 noise_toggle;      // divide-by-two bit of the noise channel
  u8 noise_out;         // noise output bit
  u8 latched_reg;       // bit 0 attenuation, bits 1-2 channel (3 = noise)
  u8 reserved1[3];
  i32 filter_out;  // last clamped output of the low-pass
  i32 prev_sum;    // last unfiltered sum of the four channels
};
static_assert(sizeof(psg_state) == 48);
static_assert(offsetof(psg_state, tone_period) == 0);
static_assert(offsetof(psg_state, reserved0) == 6);
static_assert(offsetof(psg_state, tone_counter) == 8);
static_assert(offsetof(psg_state, tone_out) == 20);
static_assert(offsetof(psg_state, atten) == 23);
static_assert(offsetof(psg_state, noise_ctrl) == 27);
static_assert(offsetof(psg_state, noise_counter) == 28);
static_assert(offsetof(psg_state, lfsr) == 32);
static_assert(offsetof(psg_state, noise_toggle) == 34);
static_assert(offsetof(psg_state, noise_out) == 35);
static_assert(offsetof(psg_state, latched_reg) == 36);
static_assert(offsetof(psg_state, reserved1) == 37);
static_assert(offsetof(psg_state, filter_out) == 40);
static_assert(offsetof(psg_state, prev_sum) == 44);

constexpr u32 PSG_CLOCKS_PER_SAMPLE = 240;
constexpr u32 PSG_RING_SAMPLES = 8192;
constexpr u64 PSG_STATE_BYTES = 48;
constexpr u64 PSG_CHUNK_BYTES = 52;  // state + clock remainder
constexpr u64 PSG_BLOB_HEADER = 56;  // state + clock remainder + count

void psg_reset();
void psg_write(u8 value);
void psg_run(u32 master_clocks);
i32 psg_sample();
void psg_drop_remainder();
u64 psg_pending();
u64 psg_read(i16* out, u64 max);

int psg_save_file(std::FILE* file);
// Both loaders bring every field of the record, and the clock remainder, to
// what the chip can hold, one "[state]" line for each field changed.
int psg_load_file(std::FILE* file);
u64 psg_save_blob(u8* buffer, u64 capacity);
int psg_restore_blob(const u8* blob, u64 size);
u64 psg_digest();
