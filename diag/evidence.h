// Evidence of dispatch misses: 68000 addresses the translated code did not
// cover as expected, kept per kind for the translator's next run.
#pragma once

#include "core/types.h"

enum : i32 {
  EVIDENCE_DISPATCH_MISSES = 0,
  EVIDENCE_FLOOR_COVERAGE = 1,
  EVIDENCE_INTERIOR_LABEL_MISSES = 2,
  EVIDENCE_FLOOR_UNSAFE = 3,
  EVIDENCE_KINDS = 4,
};

void evidence_open(const char* game_id, const char* display_name, const u8* rom, u64 rom_length);
void evidence_request_fresh();
int evidence_record(i32 kind, u32 address, u64 frame, const char* note);
int evidence_contains(i32 kind, u32 address);
i32 evidence_count(i32 kind);
void evidence_flush_kind(i32 kind);
void evidence_flush_all();
void evidence_frame_tick();

// The note recorded with an address (null when absent); for tools and tests.
const char* evidence_note(i32 kind, u32 address);
