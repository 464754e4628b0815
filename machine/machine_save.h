// The machine record in save states (the machine chunk, 90,584 bytes) and in
// the rollback section "machine" (90,600 bytes), the machine-state digest
// used for determinism checks and benchmarks, and the two sound-trace
// dumpers of builds without the developer trace.
#pragma once

#include <cstdio>

#include "base/types.h"

struct machine_state;  // machine/machine_state.h

constexpr u64 MACHINE_CHUNK_SIZE = 90584;    // record + machine_frame as u64
constexpr u64 MACHINE_SECTION_SIZE = 90600;  // record without host pointers + six u32

int machine_save_file(std::FILE* file);
// Reads the machine chunk into the running machine. A chunk whose battery
// RAM window differs from the running one loads everything but the battery
// RAM: the running window, bytes and enable latch stay (one "[state]" line).
// Values no console holds are brought into range, one "[state]" line each:
// a Z80 interrupt mode above 2 becomes 1, the Z80 state byte keeps its five
// defined bits, an EI delay above 1 becomes 1, an interrupt data byte other
// than the bus's $FF becomes $FF, a Z80 bus request, reset or reset pending
// byte above 1 becomes 1, a Z80 cycle carry of a frame or more 0; a VDP flag
// byte above 1 becomes 1 and an H-interrupt counter above 255 becomes 255.
int machine_load_file(std::FILE* file);
u64 machine_section_save(u8* buffer, u64 capacity);
// A section put back is brought into range as a machine chunk is.
int machine_section_restore(const u8* buffer, u64 length);

// 1 when the record's bus fields can be trusted as indexes: the SRAM window
// consistent and within 16 KiB, the Z80 bank register within 9 bits.
int machine_record_valid(const machine_state* record);

// The ten parts of the digest, in this order.
struct state_digest_parts {
  u64 cpu;
  u64 timing;
  u64 work_ram;
  u64 z80;
  u64 z80_ram;
  u64 bus;
  u64 vdp;
  u64 fm;
  u64 psg;
  u64 audio_queue;
};

u64 state_digest(state_digest_parts* parts);

void snd_trace_unavailable(const char* name);
void snd_z80_dump_unavailable(const char* name);
