// The machine stream that save states and host saves both hold: five chunks,
// each written and read by the subsystem that owns it (the CPU chunk of 93
// bytes, work RAM of 65,536, the machine chunk of 90,584, the FM chunk of L +
// 24 and the PSG chunk of 52); the in-memory header of a host save file, whose
// chunk sizes the stream fills; and the resume address applied once a stream
// was loaded.
#pragma once

#include <cstdio>

#include "base/types.h"

constexpr u32 STATE_RAM_CHUNK_SIZE = 65536;
constexpr u32 HOST_SAVE_ID_FIELD = 65;  // identity text, zero padded

// The header of a host save file as held in memory; `host_save_header_encode`
// and `_decode` (persist/host_save.h) turn it into and out of its 112 file
// bytes.
struct host_save_header {
  char magic[8];                      // "QXHOST2" and a zero byte
  char identity[HOST_SAVE_ID_FIELD];  // byte 64 of the field (file byte 72) is always zero
  u32 rom_crc32;
  u32 payload_length;
  u32 payload_crc32;
  u32 game_state_size;
  u32 cpu_size;
  u32 ram_size;
  u32 machine_size;
  u32 fm_size;
  u32 psg_size;
};

// Writes the stream at the file's position; fills the five chunk sizes of
// the header (may be null) from the file positions around each chunk.
// 1 when every chunk was written and the file shows no error.
int state_stream_write(std::FILE* file, host_save_header* header);
// Reads the stream at the file's position into the live machine; 0 at the
// first failing chunk (the chunks before it stay applied).
int state_stream_read(std::FILE* file);

// After a successful load: the adapter's resume address (its mode rule over
// the game-mode byte, else its fixed address); a non-zero one restarts the
// game fiber there, 0 leaves the suspended fiber to resume over the state.
void state_apply_resume_address();
