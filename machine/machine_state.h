// The record of the emulated console, `machine_state`: the VDP's record
// (machine/vdp_state.h), the bus's (machine/bus_state.h) and the Z80's
// (machine/z80.h) with the two counters of the frame loop. It is stored byte
// for byte in save states and in the rollback section "machine", so every
// size and offset below is part of those file formats and is pinned here.
// Pointer fields are host values: stored as they are, ignored and bound
// again on every load.
#pragma once

#include <cstddef>

#include "base/types.h"
#include "machine/bus_state.h"
#include "machine/vdp_state.h"
#include "machine/z80.h"

struct machine_state {
  vdp_state vdp;
  bus_state bus;
  z80_state z80;
  u32 z80_cycle_carry;
  u32 master_clock_total;
};
static_assert(sizeof(machine_state) == 90576);
static_assert(offsetof(machine_state, bus) == 65824 && MACHINE_BUS_OFFSET == 65824);
static_assert(offsetof(machine_state, bus) + offsetof(bus_state, z80_ram) == 65832);
static_assert(offsetof(machine_state, bus) + offsetof(bus_state, sram) == 74081);
static_assert(offsetof(machine_state, bus) + offsetof(bus_state, sram_start) == 90468);
static_assert(offsetof(machine_state, z80) == 90488);
static_assert(offsetof(machine_state, z80) + offsetof(z80_state, tstates) == 90528);
static_assert(offsetof(machine_state, z80) + offsetof(z80_state, flags) == 90559);
static_assert(offsetof(machine_state, z80_cycle_carry) == 90568);
static_assert(offsetof(machine_state, master_clock_total) == 90572);

// The one static instance of the console.
extern machine_state machine;
