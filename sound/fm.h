// The canonical YM2612: one chip of our FM kit, advanced by master clocks,
// its stereo output scaled and low-pass filtered into a ring of i16 frames
// that the per-frame mixer reads; state files, rollback blobs and digest.
#pragma once

#include <cstdio>

#include "base/types.h"

// One stereo output frame as the mixer hands it on.
struct fm_frame {
  i16 left;
  i16 right;
};
static_assert(sizeof(fm_frame) == 4);

constexpr u32 FM_CLOCKS_PER_FRAME = 1008;  // 144 cycles of the 68000 clock
constexpr u32 FM_RING_FRAMES = 8192;
constexpr u32 FM_CHUNK_FRAMES = 64;
constexpr u32 FM_STATE_MAX = 1048576;  // largest chip state a file or blob may carry

void fm_init();
void fm_write(u8 port, u8 value);
void fm_run(u32 master_clocks);
u64 fm_pending();
u64 fm_read(fm_frame* out, u64 max);

// One kit output value of channel c (0 left, 1 right) through the scale and
// the filter: updates that channel's filter memory and returns the stored
// value. The frames of earlier runs are filtered first, as in the order of
// the calls.
i16 fm_filter_step(u32 c, i32 s);

int fm_save_file(std::FILE* file);
// Both loaders bring a clock remainder of a frame's clocks or more to 0 and
// filter memory outside 16 bits to its nearer bound, one "[state]" line each.
int fm_load_file(std::FILE* file);
u64 fm_save_blob(u8* buffer, u64 capacity);
int fm_restore_blob(const u8* blob, u64 size);
u64 fm_digest();
