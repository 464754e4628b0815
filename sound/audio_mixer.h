// The per-frame sound mixer: drains the chip-write queue, orders the writes
// in time, carries the ones beyond the frame's span into the next frame, and
// advances the YM2612 and the SN76489 on their own clocks from write to write.
// The chips' samples are handed out at their own rates; mixing them onto one
// grid is left to sound delivery.
#pragma once

#include "base/types.h"
#include "sound/audio_queue.h"
#include "sound/fm.h"

// The sound span of one console frame, in master clocks.
constexpr u32 AUDIO_FRAME_MC = 895780;
constexpr u64 AUDIO_FM_CAPACITY = 4096;
constexpr u64 AUDIO_PSG_CAPACITY = 16384;

// One write taken out of the queue, with its place in the drain order.
struct audio_drained {
  audio_write entry;
  u32 arrival;
};
static_assert(sizeof(audio_drained) == 12);

void audio_render_frame(u32 frame_mc, fm_frame* fm_out, u64 fm_max, u64* fm_count, i16* psg_out, u64 psg_max,
                        u64* psg_count);
void audio_reset();
int audio_write_compare(const audio_drained* a, const audio_drained* b);
