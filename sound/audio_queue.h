// The time-stamped queue of sound-chip writes that the bus write handlers
// fill and the per-frame mixer drains.
#pragma once

#include "base/types.h"

// What a queued write goes to: the YM2612's four ports by port number
// (address and data of part I, then of part II), or the PSG.
enum : u8 {
  AUDIO_WRITE_FM_ADDRESS_I = 0,
  AUDIO_WRITE_FM_DATA_I = 1,
  AUDIO_WRITE_FM_ADDRESS_II = 2,
  AUDIO_WRITE_FM_DATA_II = 3,
  AUDIO_WRITE_PSG = 4,  // also the largest kind
};

inline bool audio_write_is_psg(u8 kind) { return kind == AUDIO_WRITE_PSG; }
inline bool audio_write_is_fm_address(u8 kind) {
  return kind == AUDIO_WRITE_FM_ADDRESS_I || kind == AUDIO_WRITE_FM_ADDRESS_II;
}
// The data port of the part whose address port is `kind`.
inline int audio_write_fm_data_of(u8 kind) { return kind + 1; }

struct audio_write {
  u32 mc;   // master clocks since the start of the frame
  u8 kind;  // AUDIO_WRITE_*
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
