// State of sound delivery that no other module reads: the mix settings, the
// bridge and the depth and event rings. Sound delivery's own file and its
// tests include it.
#pragma once

#include "base/types.h"
#include "sound/audio_out.h"
#include "sound/rab.h"

struct audio_out_internal_state {
  i32 psg_divisor = 8;     // each PSG sample is divided by it before mixing, 1 to 64
  i32 volume_scale = 256;  // 256 = full volume
  rab_state bridge{};      // the audio callback thread pulls from it under the device lock
  // Written at every real-time flush: next index and count of all flushes.
  audio_depth_sample depth_ring[AUDIO_DEPTH_RING]{};
  u32 depth_next = 0;
  u32 depth_count = 0;
  // Delivery events (underruns): next index and count of all events.
  audio_delivery_event event_ring[AUDIO_EVENT_RING]{};
  u32 event_next = 0;
  u32 event_count = 0;
};
extern audio_out_internal_state audio_out_internal;
