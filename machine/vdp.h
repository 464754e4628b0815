// The VDP's host side: control and data ports, registers, DMA, status word,
// HV counter, the per-scanline line event and the event ring.
#pragma once

#include "core/types.h"
#include "machine/machine_state.h"

void vdp_reset(vdp_state* vdp);
void vdp_control_write(vdp_state* vdp, u16 word);
void vdp_data_write(vdp_state* vdp, u16 word);
u16 vdp_data_read(vdp_state* vdp);
u16 vdp_status_read(vdp_state* vdp);
u16 vdp_hv_counter(vdp_state* vdp);
u16 vdp_data_peek(vdp_state* vdp);
u16 vdp_status_peek(vdp_state* vdp);
int vdp_line_event(vdp_state* vdp, u32 line);  // bit 0 HINT due, bit 1 VINT due

u32 vdp_take_dma_cycles();
u32 vdp_get_dma_cycles();
void vdp_set_dma_cycles(u32 n);

u32 vdp_active_height(const vdp_state* vdp);
u32 vdp_frame_height(const vdp_state* vdp);
int vdp_is_interlace2(const vdp_state* vdp);
const char* vdp_plane_impl_name();
