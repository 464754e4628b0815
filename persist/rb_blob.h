// Rollback snapshots: the whole running machine, the suspended game fiber and
// the core's scheduling state included, captured into one in-memory blob and
// put back exactly. Blobs hold host addresses, so they are valid only inside
// the run that made them and are never written to a file.
//
// Blob layout (little-endian): "QXB1", u32 section count (10), then for each
// section of `rb_sections` in table order a u32 length and that many bytes.
// The blob ends exactly after the last section.
//
// Every function here runs on the scheduler fiber between session ticks,
// while the game fiber is suspended.
#pragma once

#include "base/types.h"

struct rb_digest;

// One section's operations. save(null, 0) answers the size the section needs
// now; save(buffer, capacity) writes it and returns its size, 0 when the
// capacity is too small or it cannot be saved. load requires the exact length
// and answers 1 when restored, 0 when refused.
using rb_save_fn = u64 (*)(u8* buffer, u64 capacity);
using rb_load_fn = int (*)(const u8* data, u64 length);
// Folds the section's bytes into the digest part(s) it feeds.
using rb_digest_fn = void (*)(int part, const u8* data, u64 length, rb_digest* record);

struct rb_section {
  const char* name;
  int part;  // digest part id; the machine row names vdp and fills vdp, bus and z80
  rb_save_fn save;
  rb_load_fn load;
  rb_digest_fn digest;
};

constexpr u32 RB_SECTION_COUNT = 10;
constexpr u64 RB_BLOB_HEADER = 8;

enum : u32 {
  RB_SEC_EXEC = 0,
  RB_SEC_CPU = 1,
  RB_SEC_SCHED = 2,
  RB_SEC_RAM = 3,
  RB_SEC_MACHINE = 4,
  RB_SEC_FM = 5,
  RB_SEC_PSG = 6,
  RB_SEC_EVQ = 7,
  RB_SEC_INPUT = 8,
  RB_SEC_GAME = 9,
};

// The fixed table, in blob, restore and digest order.
extern const rb_section rb_sections[RB_SECTION_COUNT];

// 8 plus, per section, 4 plus the size its save reports now. Valid until the
// machine runs again.
u64 rb_state_size();
// Bytes written, or 0 (null buffer, capacity below 8, a section that does not
// fit or fails to save).
u64 rb_state_save(u8* buffer, u64 capacity);
// 1 when every section was restored (or skipped: empty now and stored empty,
// or named by the negative control). A malformed blob changes nothing; a
// refused section leaves the earlier sections restored.
int rb_state_load(const u8* blob, u64 length);

// Walks a blob as rb_state_load validates it: magic, count 10, each length
// within the bytes left, the tenth section ending exactly at the end. On
// success fills the offset of each section's bytes and its length (either
// array may be null) and returns 1; else 0.
int rb_blob_walk(const u8* blob, u64 length, u64* offsets, u64* lengths);

// The negative control (GENESIS_RB_NEGCTL_SKIP) names a section that loads
// leave live, to prove that the checks notice a missing restore. The variable
// is read on the first load of the run; this replaces the setting (null or ""
// turns it off) and makes the next load print the notice again when set.
void rb_state_set_negative_control(const char* section_name);
