// Placeholder VDP port functions so the library links until the VDP lands.
#include "machine/vdp.h"

// Each port call leaves the record as it was. Reads, peeks, the HV counter and the status all
// answer 0, and vdp_line_event returns 0 for every line.
void vdp_reset(vdp_state*) {}
void vdp_control_write(vdp_state*, u16) {}
void vdp_data_write(vdp_state*, u16) {}
u16 vdp_data_read(vdp_state*) { return 0; }
u16 vdp_status_read(vdp_state*) { return 0; }
u16 vdp_hv_counter(vdp_state*) { return 0; }
u16 vdp_data_peek(vdp_state*) { return 0; }
u16 vdp_status_peek(vdp_state*) { return 0; }
int vdp_line_event(vdp_state*, u32) { return 0; }

// DMA cycles are never counted: take and get return 0, and set discards its value.
u32 vdp_take_dma_cycles() { return 0; }
u32 vdp_get_dma_cycles() { return 0; }
void vdp_set_dma_cycles(u32) {}

u32 vdp_active_height(const vdp_state*) { return 224; }
u32 vdp_frame_height(const vdp_state*) { return 262; }
int vdp_is_interlace2(const vdp_state*) { return 0; }
const char* vdp_plane_impl_name() { return "stub"; }
