// Dispatch misses: what happens to an address that dispatch by 68000 address
// found no translated function for. With the floor on, the missing routine is
// first run in the Tier-3 interpreter as a capsule and kept only when it
// returned exactly where the translated caller expects. Otherwise the miss is
// told apart as an interior-label miss (a jump into the middle of a translated
// function) or a plain miss, reported once on standard error and recorded as
// evidence for the next translation. A miss not run by the floor acts as a
// routine that returned at once.
#pragma once

#include "base/types.h"

constexpr u32 FLOOR_BLACKLIST_MAX = 2048;
constexpr u32 MISS_LIST_MAX = 64;

extern i32 floor_enabled;                         // -1 until the first miss, then 1 (on) or 0
extern u32 floor_blacklist[FLOOR_BLACKLIST_MAX];  // declined capsules, never cleared
extern u32 floor_blacklist_count;
extern u32 logged_misses[MISS_LIST_MAX];  // reported plain and interior-label misses
extern u32 logged_miss_count;
extern u32 unique_misses[MISS_LIST_MAX];  // distinct plain misses
extern u32 unique_miss_count;
extern u32 miss_calls;
extern u32 last_miss_addr;
extern u64 last_miss_frame;

// The handling of one miss (address already masked to 24 bits).
void glue_dispatch_miss(u32 address);
// Records t as floor coverage evidence; the note names the missed address
// when it differs.
void glue_note_floor_coverage(u32 t, u32 miss);
// The adapter's interpreter hook; 0 without one.
i32 glue_interp_hook(u32 pc);
// Flushes all evidence; the number of dispatch-miss addresses recorded.
u32 glue_evidence_shutdown();

u32 glue_miss_count();
u32 glue_unique_miss_count();
u32 glue_interp_call_count();  // always 0: interpreted calls are not counted

// The RAM-code runner that dispatch calls for work-RAM addresses: the
// interpreter's RAM run, with where it stopped.
int glue_interp_run_ram_code(u32 address, u32* halt_pc, u16* halt_op);

// Installs this module's miss handler and RAM-code runner into dispatch and
// the interpreter hook into the run loops; called at core start-up.
void glue_miss_install();
