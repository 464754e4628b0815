// The rollback digest: the running machine condensed into twelve 64-bit part
// values and one combined value, so that two states can be compared cheaply
// and a difference named by part. Also the rollback sections that
// persistence implements itself (cpu, ram, input, game) and the thin section
// operations over the sound subsystem (fm, psg, evq).
//
// Every part starts from the FNV-1a 64 offset basis. Each section but exec is
// hashed with XXH64 seeded with its part's value (the machine section as three
// parts: VDP, bus, and the Z80 record with the rest of the section); the exec
// part continues FNV-1a over the live fiber and dispatch state. The combined
// value is FNV-1a 64 over the twelve parts, each fed least-significant byte
// first.
#pragma once

#include "base/types.h"

enum rb_part : int {
  RB_PART_EXEC = 0,
  RB_PART_CPU = 1,
  RB_PART_SCHED = 2,
  RB_PART_RAM = 3,
  RB_PART_VDP = 4,
  RB_PART_BUS = 5,
  RB_PART_Z80 = 6,
  RB_PART_FM = 7,
  RB_PART_PSG = 8,
  RB_PART_EVQ = 9,
  RB_PART_INPUT = 10,
  RB_PART_GAME = 11,
  RB_PART_COUNT = 12,
};

// All zero means that no digest could be made.
struct rb_digest {
  u64 combined;
  u64 part[RB_PART_COUNT];
};
static_assert(sizeof(rb_digest) == 13 * 8);

// Split of the machine section between the vdp, bus and z80 parts.
constexpr u64 RB_MACHINE_VDP_BYTES = 65824;
constexpr u64 RB_MACHINE_BUS_BYTES = 24664;
constexpr u64 RB_MACHINE_RECORD_BYTES = 90576;

// Fills the record for the running machine from a fresh blob kept in a
// scratch buffer of the module (grown when needed, never shrunk); all zero
// on any failure.
void rb_state_digest(rb_digest* record);
// "exec" ... "game" for ids 0-11, "?" otherwise.
const char* rb_part_name(int id);
// Label of the digest implementation for the benchmark line.
const char* rb_digest_impl_name();
// 1 when both records hold the same 13 values.
int rb_digest_equal(const rb_digest* a, const rb_digest* b);
// The names of the parts that differ, in id order, joined with ',' into out
// (at most size - 1 characters; the text is cut there).
void rb_digest_diff_names(const rb_digest* a, const rb_digest* b, char* out, u64 size);

// Digest operations of the section table.
void rb_digest_xxh64(int part, const u8* data, u64 length, rb_digest* record);
void rb_digest_machine(int part, const u8* data, u64 length, rb_digest* record);
void rb_digest_exec(int part, const u8* data, u64 length, rb_digest* record);

// Sections implemented here (contract of rb_section in persist/rb_blob.h).
constexpr u64 RB_CPU_SIZE = 76;
constexpr u64 RB_RAM_SIZE = 65536;
constexpr u64 RB_INPUT_SIZE = 24;

u64 rb_cpu_save(u8* buffer, u64 capacity);
int rb_cpu_load(const u8* data, u64 length);
u64 rb_ram_save(u8* buffer, u64 capacity);
int rb_ram_load(const u8* data, u64 length);
u64 rb_input_save(u8* buffer, u64 capacity);
int rb_input_load(const u8* data, u64 length);
u64 rb_game_save(u8* buffer, u64 capacity);
int rb_game_load(const u8* data, u64 length);
u64 rb_fm_save(u8* buffer, u64 capacity);
int rb_fm_load(const u8* data, u64 length);
u64 rb_psg_save(u8* buffer, u64 capacity);
int rb_psg_load(const u8* data, u64 length);
u64 rb_evq_save(u8* buffer, u64 capacity);
int rb_evq_load(const u8* data, u64 length);
