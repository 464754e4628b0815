// Start-up and shutdown of the execution core, the forced-interpreter driver
// and the core's frame log.
#include "core/glue_start.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/fiber.h"
#include "core/glue_bus.h"
#include "core/glue_miss.h"
#include "core/glue_peek.h"
#include "core/glue_sched.h"
#include "core/glue_state.h"
#include "core/glue_state_internal.h"
#include "core/m68k_interp.h"
#include "core/m68k_regs.h"
#include "core/m68k_run.h"
#include "diag/evidence.h"
#include "game/adapter.h"
#include "machine/bus.h"
#include "machine/machine_state.h"
#include "platform/os.h"

i32 force_interp = -1;
i32 wait_vint_pc = -1;
std::FILE* glue_frame_log = nullptr;
i32 glue_frame_log_read = 0;
std::FILE* glue_yield_log = nullptr;
u32 glue_pacing_accurate = 0;

namespace {

// path = the executable's directory followed by name; false when the
// executable's path is unknown or the result does not fit.
bool exe_dir_file(const char* name, char* path, size_t size) {
  char exe[4096];
  if (os_exe_path(exe, sizeof exe) <= 0) return false;
  char* slash = std::strrchr(exe, '/');
  if (slash == nullptr) return false;
  slash[1] = '\0';
  int w = std::snprintf(path, size, "%s%s", exe, name);
  return w > 0 && static_cast<size_t>(w) < size;
}

void interp_run_handler(u32 handler) { m68k_interp_run_handler(handler); }

[[noreturn]] void park_forever() {
  for (;;) {
    glue_internal.yield_reason = YIELD_PARKED;
    fiber_switch(glue_sched_fiber);
  }
}

}  // namespace

// ---- Start-up and shutdown -----------------------------------------------------

void glue_install_hooks() {
  glue_miss_install();
  sched_force_interp_enabled = glue_force_interp_enabled;
  sched_force_interp_run = glue_force_interp_run;
  sched_interp_run_handler = interp_run_handler;
  glue_internal.frame_log_hook = glue_frame_log_line;
}

void glue_init(const u8* rom, u32 length) {
  glue_install_hooks();
  evidence_open(adapter_spec->game_id, adapter_spec->display_name, rom, length);
  // A file of an older runner that nothing writes any more: remove it so it
  // is not taken for this run's.
  char path[4096];
  if (exe_dir_file("interp_fallbacks.log", path, sizeof path)) std::remove(path);
  if (rom != nullptr && length != 0) {
    u32 n = length < CORE_ROM_BYTES ? length : CORE_ROM_BYTES;
    // The front end reads the file straight into the core's copy; any other
    // image is copied. The rest of the copy is cleared without writing it, so
    // the part past a 2 MiB image stays untouched memory.
    if (rom != rom_image) std::memcpy(rom_image, rom, n);
    os_zero_memory(rom_image + n, ROM_IMAGE_SIZE - n);
    m68k_interp_code_changed();
  }
  glue_sched_fiber = fiber_convert_thread();
  if (glue_sched_fiber == nullptr) {
    std::fprintf(stderr, "glue: fiber_convert_thread failed\n");
    return;
  }
  if (glue_create_game_fiber(0) != 0) {
    u8* low = nullptr;
    u8* top = nullptr;
    if (fiber_stack_bounds(game_fiber, &low, &top) == 0) {
      std::fprintf(stderr, "[fiber] game stack %zu bytes (engine-owned, committed, guard page)\n",
                   static_cast<size_t>(top - low));
    }
  }
}

void glue_shutdown() {
  evidence_flush_all();
  if (game_fiber != nullptr) {
    fiber_destroy(game_fiber);
    game_fiber = nullptr;
  }
  if (glue_sched_fiber != nullptr) {
    fiber_release_thread();
    glue_sched_fiber = nullptr;
  }
  game_fiber_live = 0;
}

// ---- Forced-interpreter mode -------------------------------------------------------

u32 glue_force_interp_enabled() {
  if (force_interp < 0) {
    const char* v = std::getenv("GENESIS_FORCE_INTERP");
    force_interp = (v != nullptr && v[0] != '\0' && v[0] != '0') ? 1 : 0;
    if (force_interp == 1) std::fprintf(stderr, "[FORCE_INTERP] enabled — m68k_interp drives the game\n");
  }
  return static_cast<u32>(force_interp);
}

u32 glue_wait_vint_pc() {
  if (wait_vint_pc < 0) {
    const char* v = std::getenv("GENESIS_COSIM_WAITVBL_PC");
    u32 pc = 0;
    if (v != nullptr && v[0] != '\0') pc = static_cast<u32>(std::strtoul(v, nullptr, 16)) & 0xFFFFFFu;
    wait_vint_pc = static_cast<i32>(pc);
  }
  return static_cast<u32>(wait_vint_pc);
}

void glue_wait_vint_point() {
  m68k_regs.sr = 0x2300;
  if (in_side_call == 0 && glue_internal.irq_on_game_fiber == 0) {
    const game_profile_record* prof = adapter_profile;
    glue_set_bus_watchdog_count(0);
    if (glue_yield_log != nullptr) {
      // Through the bus at the variables' 68000 addresses (the VBlank byte
      // at its work-RAM offset); a variable the profile does not provide
      // (entry 0) shows as 0.
      const u32 count = prof->frame_counter_addr != 0 ? glue_peek32(prof->frame_counter_addr) : 0;
      const u32 vblank = prof->vblank_flag_offset != 0 ? glue_peek8(0xFF0000u | prof->vblank_flag_offset) : 0;
      std::fprintf(glue_yield_log, "%llu %u %u %u\n", static_cast<unsigned long long>(frame_count), cycle_accum, count,
                   vblank);
    }
    // A profile without a stack top has no clamp here either.
    if (prof->stack_top != 0 && m68k_regs.a[7] > prof->stack_top) m68k_regs.a[7] = prof->stack_top;
    glue_internal.waiting_vblank = 1;
    if (halt_request == 1 && adapter_spec->halt_hook != nullptr && adapter_spec->halt_hook() != 0) halted = 1;
    // No slice runs until a vertical interrupt has ended the wait.
    glue_yield(YIELD_WAIT_VINT, "WaitForVint");
    while (glue_internal.deferred_irq != 0) {
      u32 level = glue_internal.deferred_irq;
      glue_internal.deferred_irq = 0;
      glue_deliver_irq_on_game_fiber(level, &machine);
    }
    if (glue_internal.wait_reached == 0) {
      if (cycle_accum < cycle_threshold) cycle_accum = cycle_threshold;
      glue_cycle_tick();
      glue_internal.wait_reached = 1;
    }
    if (glue_pacing_accurate == 0) {
      cycle_accum = 0;
      glue_accounting_rearm();
    }
    const game_spec_record* spec = adapter_spec;
    if (spec->wait_vint_hook != nullptr && prof->wait_gate_addr != 0 && glue_peek16(prof->wait_gate_addr) != 0) {
      m68k_reg_file saved = m68k_regs;
      spec->wait_vint_hook();
      m68k_regs = saved;
    }
  }
  // The routine's return.
  m68k_regs.pc = glue_read32(m68k_regs.a[7]) & 0xFFFFFFu;
  m68k_regs.a[7] += 4;
}

void glue_force_interp_run(u32 reset_pc) {
  m68k_regs.pc = reset_pc & 0xFFFFFFu;
  const u32 wait_pc = glue_wait_vint_pc();
  // Without a WaitForVint point the steps stop at no PC.
  const u32 stop_pc = wait_pc != 0 ? wait_pc : ~0u;
  for (;;) {
    if (wait_pc != 0 && (m68k_regs.pc & 0xFFFFFFu) == wait_pc) {
      glue_wait_vint_point();
      continue;
    }
    i32 status = m68k_interp_step_until(stop_pc);
    if (status == M68K_RUN_DONE) continue;
    std::fprintf(stderr,
                 "[FORCE_INTERP] HALT st=%d at PC=$%06X op=$%04X — parking (unimplemented instruction: complete the "
                 "interpreter)\n",
                 status, m68k_interp_halt_pc, m68k_interp_halt_op);
    park_forever();
  }
}

// ---- Frame log ---------------------------------------------------------------------

void glue_frame_log_line() {
  if (glue_frame_log_read == 0) {
    glue_frame_log_read = 1;
    const char* path = std::getenv("GENESIS_FRAME_LOG");
    if (path != nullptr && path[0] != '\0') glue_frame_log = std::fopen(path, "w");
  }
  if (glue_frame_log == nullptr || frame_count > FRAME_LOG_LAST_FRAME) return;
  const game_profile_record* prof = adapter_profile;
  auto byte = [](u32 offset) -> u32 { return work_ram[offset & 0xFFFFu]; };
  auto word = [&](u32 offset) -> u32 { return (byte(offset) << 8) | byte(offset + 1); };
  u32 fc = prof->frame_counter_addr;
  u32 fcnt = (word(fc) << 16) | word(fc + 2);
  std::fprintf(glue_frame_log, "F%03llu mode=%02X vbl=%02X cnt=%04X scrl=%04X plc=%04X fcnt=%08X obj0=%02X/%02X\n",
               static_cast<unsigned long long>(frame_count), byte(prof->game_mode_addr), byte(prof->vblank_flag_offset),
               word(0xF628), word(0xF700), word(0xF680), fcnt, byte(prof->object0_addr), byte(prof->object0_addr + 1));
  std::fflush(glue_frame_log);
}
