// The time-stamped queue of sound-chip writes that the bus write handlers
// fill and the per-frame mixer drains.
#pragma once

#include "base/types.h"

struct audio_write {
  u32 mc;    // master clocks since the start of the frame
  u8 kind;   // 0 YM addr I, 1 YM data I, 2 YM addr II, 3 YM data II, 4 PSG
  u8 value;
  u16 reserved;
};
static_assert(sizeof(audio_write) == 8);

constexpr u32 AUDIO_QUEUE_SLOTS = 0x40000;

extern u32 audio_write_pc;
extern u64 audio_queue_overflows;

void audio_queue_push(u32 mc, u8 kind, u8 value);
int audio_queue_pop(audio_write* out);
void audio_queue_push_batch(const audio_write* entries, u64 n);
void audio_queue_clear();
u64 audio_queue_save(u8* buffer, u64 capacity);
int audio_queue_restore(const u8* blob, u64 size);
u64 audio_queue_digest();
