// The bus's record, `bus_state` (the 68000 and Z80 memory maps, I/O, the
// YM2612 timer and battery RAM): the member `bus` of the machine record
// (machine/machine_state.h), stored byte for byte with it in save states and
// in the rollback section "machine", so its size and every offset below are
// part of those file formats and are pinned here. The VDP pointer is a host
// value: stored as it is, ignored and bound again on every load.
#pragma once

#include <cstddef>

#include "base/types.h"

struct vdp_state;

struct bus_state {
  vdp_state* vdp;
  u8 z80_ram[8192];
  u32 z80_bank;  // 9 significant bits
  u32 reserved;
  u8 z80_busreq;
  u8 z80_reset_off;
  u8 z80_reset_pending;
  u8 ym_addr_latch[2];
  u8 ym_timer_b_value;
  u8 ym_timer_ctrl;
  u8 ym_status;
  u8 ym_timer_b_running;
  u8 reserved1[7];
  u64 ym_timer_b_next;
  u64 ym_timer_b_period;
  u16 pad_buttons[2];
  u8 pad_six_button[2];
  u8 pad_th_count[2];
  u8 pad_th_level[2];
  u8 io_data[3];
  u8 io_ctrl[3];
  u8 io_version;
  u8 sram[16384];
  u8 reserved2[3];
  u32 sram_start;
  u32 sram_end;
  u32 sram_size;
  u8 sram_present;
  u8 sram_enabled;
  u8 reserved3[6];
};
static_assert(sizeof(bus_state) == 24664);
static_assert(offsetof(bus_state, z80_ram) == 8);
static_assert(offsetof(bus_state, z80_bank) == 8200);
static_assert(offsetof(bus_state, reserved) == 8204);
static_assert(offsetof(bus_state, z80_busreq) == 8208);
static_assert(offsetof(bus_state, z80_reset_off) == 8209);
static_assert(offsetof(bus_state, z80_reset_pending) == 8210);
static_assert(offsetof(bus_state, ym_addr_latch) == 8211);
static_assert(offsetof(bus_state, ym_timer_b_value) == 8213);
static_assert(offsetof(bus_state, ym_timer_ctrl) == 8214);
static_assert(offsetof(bus_state, ym_status) == 8215);
static_assert(offsetof(bus_state, ym_timer_b_running) == 8216);
static_assert(offsetof(bus_state, ym_timer_b_next) == 8224);
static_assert(offsetof(bus_state, ym_timer_b_period) == 8232);
static_assert(offsetof(bus_state, pad_buttons) == 8240);
static_assert(offsetof(bus_state, pad_six_button) == 8244);
static_assert(offsetof(bus_state, pad_th_count) == 8246);
static_assert(offsetof(bus_state, pad_th_level) == 8248);
static_assert(offsetof(bus_state, io_data) == 8250);
static_assert(offsetof(bus_state, io_ctrl) == 8253);
static_assert(offsetof(bus_state, io_version) == 8256);
static_assert(offsetof(bus_state, sram) == 8257);
static_assert(offsetof(bus_state, sram_start) == 24644);
static_assert(offsetof(bus_state, sram_end) == 24648);
static_assert(offsetof(bus_state, sram_size) == 24652);
static_assert(offsetof(bus_state, sram_present) == 24656);
static_assert(offsetof(bus_state, sram_enabled) == 24657);

// The console's one bus: the member `bus` of the one machine record, at this
// offset (machine/machine_state.h pins it). Reached by its address so that
// the bus's users, the counted entry points of translated code among them,
// need not see the whole record; the address is a link-time constant, as
// `&machine.bus` is.
struct machine_state;
extern machine_state machine;
constexpr u32 MACHINE_BUS_OFFSET = 65824;
inline bus_state* machine_bus() {
  return reinterpret_cast<bus_state*>(reinterpret_cast<u8*>(&machine) + MACHINE_BUS_OFFSET);
}
