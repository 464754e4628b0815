// Machine record construction and the frame loop.
#include "machine/machine.h"

#include <algorithm>
#include <cstring>

#include "core/glue_sched.h"
#include "core/glue_state.h"
#include "machine/bus.h"
#include "machine/machine_state.h"
#include "machine/vdp.h"
#include "machine/vdp_colour.h"
#include "machine/vdp_render.h"
#include "machine/z80.h"

namespace {

// The one line index buffer and ARGB buffer, reused for every row.
u8 line_indices[MACHINE_LINE_BUFFER];
u32 line_argb[MACHINE_LINE_BUFFER];

// Power-on reset of the Z80 as the reset line does it: interrupts off, not
// halted, nothing pending, PC 0, interrupt mode 0.
inline void z80_reset_fields(z80_state* z80) {
  z80->state &= u8(~(Z80_IFF1 | Z80_IFF2 | Z80_HALTED | Z80_INT_PENDING | Z80_NMI_PENDING));
  z80->pc = 0;
  z80->ei_delay = 0;
  z80->im = 0;
}

void bind_z80(machine_state* m) {
  m->z80.mem_read = machine_z80_read;
  m->z80.mem_write = machine_z80_write;
  m->z80.port_in = machine_z80_port_in;
  m->z80.port_out = machine_z80_port_out;
  m->z80.user = &m->bus;
}

// One Z80 slice of 228 T-states, starting at the carried overshoot.
inline void run_z80_slice(machine_state* m, const z80_region* ram) {
  z80_state* z80 = &m->z80;
  if (m->bus.z80_reset_pending) {
    z80_reset_fields(z80);
    z80->int_data = 0xFF;
    m->bus.z80_reset_pending = 0;
  }
  z80->tstates = 0;
  const u32 t =
      z80_run_console(z80, ram, m->z80_cycle_carry, MACHINE_Z80_SLICE, &machine_z80_offset, MACHINE_Z80_CLOCK_DIV);
  m->z80_cycle_carry = t - MACHINE_Z80_SLICE;
}

}  // namespace

// ---- Callbacks ----------------------------------------------------------------

u16 machine_vdp_read16(void*, u32 address) { return bus_read16(&machine.bus, address); }

u32 machine_vdp_span(void*, u32 address, u32 max_words, const u8** bytes) {
  return bus_dma_span(&machine.bus, address, max_words, bytes);
}

u8 machine_z80_read(void* user, u16 address) { return bus_z80_read(static_cast<bus_state*>(user), address); }

void machine_z80_write(void* user, u16 address, u8 value) {
  bus_z80_write(static_cast<bus_state*>(user), address, value);
}

u8 machine_z80_port_in(z80_state* z80, u8 port) {
  return bus_z80_read(static_cast<bus_state*>(z80->user), u16((u32(z80->b) << 8) | port));
}

void machine_z80_port_out(z80_state* z80, u8 port, u8 value) {
  bus_z80_write(static_cast<bus_state*>(z80->user), u16((u32(z80->b) << 8) | port), value);
}

void machine_cram_color(void*, u32 index, u16 word) { vdp_colour_set(index, word); }

// ---- Construction and binding -------------------------------------------------

void machine_rebuild_colors() { vdp_colour_rebuild(machine.vdp.cram); }

void machine_rebind() {
  machine.bus.vdp = &machine.vdp;
  bind_z80(&machine);
  machine_rebuild_colors();
}

void machine_init() {
  std::memset(&machine, 0, sizeof(machine));
  vdp_reset(&machine.vdp);
  bus_init(&machine.bus, &machine.vdp);
  z80_power_on(&machine.z80);
  z80_reset_fields(&machine.z80);

  machine.vdp.dma_read = machine_vdp_read16;
  machine.vdp.dma_read_ctx = nullptr;
  vdp_set_dma_span(machine_vdp_read16, machine_vdp_span);
  machine.vdp.cram_write = machine_cram_color;
  machine.vdp.cram_write_ctx = nullptr;
  bind_z80(&machine);
  machine.bus.vdp = &machine.vdp;
  machine.z80.int_data = 0xFF;

  color_lut[VDP_COLOR_BLACK] = 0xFF000000u;
}

// ---- Pads and positions -------------------------------------------------------

void machine_set_pad(u32 port, u16 pad_word) {
  if (port > 1) return;
  machine.bus.pad_buttons[port] = pad_word;
  machine.bus.pad_th_count[port] = 0;
  machine.bus.pad_th_level[port] = machine.bus.io_data[port] & 0x40;
}

void machine_set_pad_six_button(u32 port, u32 flag) {
  if (port > 1) return;
  machine.bus.pad_six_button[port] = flag != 0 ? 1 : 0;
}

u16 machine_z80_pc() { return machine.z80.pc; }

u32 machine_frame = 0;
u32 machine_scanline = 0;
u32 machine_line_start = 0;
u32 machine_z80_offset = 0;

u32 machine_m68k_line_origin = 0;

u32 machine_master_cycle() { return machine_line_start + machine_z80_offset; }

u32 machine_m68k_line_clock() {
  const u32 at = in_side_call ? cycle_clock * MACHINE_M68K_CLOCK_DIV + u32(clock_bias) - machine_line_start
                              : (cycle_clock - machine_m68k_line_origin) * MACHINE_M68K_CLOCK_DIV;
  return at % MACHINE_LINE_CLOCKS;
}

// ---- Frame loop ---------------------------------------------------------------

const u32* machine_fetch_line(line_request* request) {
  if (request->fetched != 0) return request->argb;
  // The renderer maps each index through the colour table as it composes
  // the line; a line is never wider than the two buffers.
  static_assert(VDP_LINE_MAX <= MACHINE_LINE_BUFFER);
  request->count =
      vdp_render_line_argb(&request->machine->vdp, request->row, request->indices, request->argb, color_lut);
  request->fetched = 1;
  return request->argb;
}

void machine_run_frame(machine_line_sink_fn sink, void* user, const line_renderer_ops* ops) {
  machine_state* m = &machine;
  const u32 height = vdp_active_height(&m->vdp);
  const z80_region z80_ram = bus_z80_region(&m->bus);

  for (u32 line = 0; line * MACHINE_LINE_CLOCKS < MACHINE_FRAME_CLOCKS; ++line) {
    const int flags = vdp_line_event(&m->vdp, line);
    machine_scanline = line;
    machine_line_start = line * MACHINE_LINE_CLOCKS;
    machine_z80_offset = 0;

    // The slice pays the handlers' cycles first: the game's first access
    // falls that far into the line.
    machine_m68k_line_origin = cycle_clock - std::min(irq_debt, MACHINE_M68K_SLICE);
    glue_run_game_slice(MACHINE_M68K_SLICE);
    // The chip has drawn this line by the time its horizontal interrupt is
    // taken: the handler's scroll writes (horizontal and vertical) show from
    // the next line, while its other writes (colours, table bases) show on
    // this one, which is drawn after its handlers.
    const bool latch = (flags & VDP_LINE_HINT_DUE) != 0 && line < height;
    if (latch) vdp_latch_scroll(&m->vdp, line);
    glue_deliver_pending_vblank(m);

    if (m->bus.z80_reset_off == 1 && m->bus.z80_busreq == 0) run_z80_slice(m, &z80_ram);

    if (flags & VDP_LINE_HINT_DUE) glue_deliver_irq(4, m);
    if (flags & VDP_LINE_VINT_DUE) {
      m->z80.state |= Z80_INT_PENDING;
      glue_deliver_irq(6, m);
    }

    if (line < height) {
      const u32 k = vdp_is_interlace2(&m->vdp) ? 1 : 0;
      for (u32 j = 0; j <= k; ++j) {
        const u32 row = (line << k) + j;
        if (sink == nullptr) {
          vdp_render_sprites_only(&m->vdp, row);
          continue;
        }
        line_request request{m, row, 0, 0, line_indices, line_argb};
        if (ops != nullptr && ops->available != nullptr && ops->available(user) != 0) {
          vdp_render_sprites_only(&m->vdp, row);
          ops->render_line(user, m, row, vdp_output_width(&m->vdp), machine_fetch_line, &request);
        } else {
          u32* target = ops != nullptr && ops->line_target != nullptr ? ops->line_target(user, row) : nullptr;
          if (target != nullptr) request.argb = target;
          const u32* pixels = machine_fetch_line(&request);
          sink(user, row, pixels, request.count);
        }
      }
    }

    if (latch) vdp_release_scroll();

    m->master_clock_total += MACHINE_LINE_CLOCKS;
  }
  machine_frame += 1;
}
