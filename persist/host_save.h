// Host save files: written instead of the program's own save file when the
// game adapter can describe its own game state (it has host-save hooks).
//
// File: a 112-byte header, then the payload (the adapter's game state, then
// the machine stream) and nothing after it; every integer little-endian.
// A save is queued and written only once the core has halted the game at a
// gameplay boundary; a load checks identity, sizes and checksums and lets
// the adapter check its state before the running machine changes.
#pragma once

#include "base/types.h"
#include "persist/state_stream.h"
#include "platform/safe_file.h"

constexpr u32 HOST_SAVE_HEADER_SIZE = 112;
constexpr u32 HOST_SAVE_PAYLOAD_MAX = 33554432;  // 32 MiB
constexpr u32 HOST_SAVE_WAIT_FRAMES = 120;       // host frames to wait for a halt

// Field offsets inside the header.
enum : u32 {
  HOST_OFF_MAGIC = 0,
  HOST_OFF_ID = 8,
  HOST_OFF_ROM_CRC = 76,
  HOST_OFF_PAYLOAD_LEN = 80,
  HOST_OFF_PAYLOAD_CRC = 84,
  HOST_OFF_GAME_SIZE = 88,
  HOST_OFF_CPU_SIZE = 92,
  HOST_OFF_RAM_SIZE = 96,
  HOST_OFF_MACHINE_SIZE = 100,
  HOST_OFF_FM_SIZE = 104,
  HOST_OFF_PSG_SIZE = 108,
};

// The header as held in memory is `host_save_header` (persist/state_stream.h);
// these turn it into and out of its 112 file bytes.
extern const char HOST_SAVE_MAGIC[8];

void host_save_header_encode(const host_save_header* header, u8 out[HOST_SAVE_HEADER_SIZE]);
// Always fills every field; the magic and identity are copied as they are
// (the checks of the load compare them).
void host_save_header_decode(host_save_header* header, const u8 in[HOST_SAVE_HEADER_SIZE]);

// The queued host save: the path as messages show it (empty = none, at most
// 511 characters), the file it goes to, and the number of host frames it has
// waited for the game to halt.
struct host_save_pending_record {
  char path[512];
  safe_file_target target;
  u32 wait_frames;
};
extern host_save_pending_record host_save_pending;

// Queues a save of the resolved target (its folder is kept open until the
// save): 0 without a message when its path is 512 characters or longer or a
// save is already pending; else asks the core to halt at the next gameplay
// boundary, prints the queue line, returns 1.
int state_queue_host_save_target(const safe_file_target* target);
// The front end's per-frame step for a pending save (after the frame's
// sound, before the input script): writes it once the core reports the game
// halted, or gives up after 120 frames; either way clears the queue and the
// halt request. Nothing without host-save hooks or a pending path.
void host_save_frame_tick();
// Writes a host save file at path now (temporary file, then moved over the
// target). 1 on success; a failure leaves the previous file untouched and
// no temporary file behind.
int state_save_host(const char* path);
int state_save_host_target(const safe_file_target* target);
// Loads a host save file into the running machine; 1 on success. Cancels any
// pending save first. A rejected file leaves the running machine's stream
// (CPU, RAM, machine, FM, PSG) as it was.
int state_load_host(const char* path);
int state_load_host_target(const safe_file_target* target);
