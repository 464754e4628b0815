// Machine chunk, rollback section "machine" and the machine-state digest.
#include "machine/machine_save.h"

#include <bit>
#include <cstring>
#include <type_traits>

#include "base/bytes.h"
#include "base/hash.h"
#include "base/state_range.h"
#include "core/glue_sched.h"
#include "core/glue_state.h"
#include "core/m68k_regs.h"
#include "machine/bus.h"
#include "machine/machine.h"
#include "machine/machine_state.h"
#include "machine/vdp.h"
#include "machine/vdp_render.h"
#include "sound/audio_queue.h"
#include "sound/fm.h"
#include "sound/psg.h"

static_assert(std::endian::native == std::endian::little,
              "the machine record is stored byte for byte as little-endian");

// Stored byte for byte: the record must have no padding the compiler chose.
static_assert(std::has_unique_object_representations_v<machine_state>, "machine_state has implicit padding");

namespace {

constexpr u64 RECORD_SIZE = sizeof(machine_state);  // 90,576
static_assert(RECORD_SIZE == 90576);

// The two runs of host pointers inside the record.
constexpr u64 VDP_POINTERS_AT = offsetof(machine_state, vdp) + offsetof(vdp_state, dma_read);  // 65,792
constexpr u64 VDP_POINTERS_LEN = 40;                           // dma_read .. cram_write_ctx, then bus.vdp
constexpr u64 Z80_POINTERS_AT = offsetof(machine_state, z80);  // 90,488
constexpr u64 Z80_POINTERS_LEN = 40;                           // four callbacks and the user pointer
static_assert(VDP_POINTERS_AT == 65792);
static_assert(offsetof(machine_state, bus) == VDP_POINTERS_AT + 32);
static_assert(Z80_POINTERS_AT == 90488);
static_assert(offsetof(z80_state, tstates) == Z80_POINTERS_LEN);

// Staging area of loads: a record from outside is checked before any of it
// reaches the live machine.
machine_state staging;

// Copies a checked record over the live one, keeping the live VDP callbacks
// and contexts, then binds the bus and the Z80 again. The VDP's copy of the
// sprite table is not part of the record: it is filled from the loaded
// table, which is what it holds unless the table was moved and not written
// again since.
void install(const machine_state* record) {
  const vdp_dma_read_fn dma_read = machine.vdp.dma_read;
  void* const dma_read_ctx = machine.vdp.dma_read_ctx;
  const vdp_cram_write_fn cram_write = machine.vdp.cram_write;
  void* const cram_write_ctx = machine.vdp.cram_write_ctx;
  std::memcpy(&machine, record, sizeof machine);
  machine.vdp.dma_read = dma_read;
  machine.vdp.dma_read_ctx = dma_read_ctx;
  machine.vdp.cram_write = cram_write;
  machine.vdp.cram_write_ctx = cram_write_ctx;
  machine_rebind();
  vdp_sprite_copy_reload(&machine.vdp);
}

bool same_sram_window(const bus_state& a, const bus_state& b) {
  if (a.sram_present != b.sram_present) return false;
  return a.sram_present == 0 ||
         (a.sram_start == b.sram_start && a.sram_end == b.sram_end && a.sram_size == b.sram_size);
}

// The battery RAM window is the cartridge's, fixed at start-up, and its
// bytes are the player's saves. A state made with another window (another
// cartridge, or one without battery RAM) keeps the running window, the
// running battery RAM and its enable latch; the rest of the state loads.
void keep_cartridge_battery_ram(machine_state* record) {
  bus_state& loaded = record->bus;
  const bus_state& running = machine.bus;
  if (same_sram_window(loaded, running)) return;
  char theirs[32] = "none", ours[32] = "none";
  if (loaded.sram_present)
    std::snprintf(theirs, sizeof theirs, "$%06X-$%06X", unsigned(loaded.sram_start), unsigned(loaded.sram_end));
  if (running.sram_present)
    std::snprintf(ours, sizeof ours, "$%06X-$%06X", unsigned(running.sram_start), unsigned(running.sram_end));
  std::fprintf(stderr,
               "[state] battery RAM window of the state (%s) differs from the cartridge's (%s); keeping the "
               "cartridge's battery RAM\n",
               theirs, ours);
  std::memcpy(loaded.sram, running.sram, sizeof loaded.sram);
  loaded.sram_start = running.sram_start;
  loaded.sram_end = running.sram_end;
  loaded.sram_size = running.sram_size;
  loaded.sram_present = running.sram_present;
  loaded.sram_enabled = running.sram_enabled;
}

// The Z80 T-states of one frame: a carried overshoot is never near it.
constexpr u32 Z80_FRAME_TSTATES = MACHINE_LINES * MACHINE_Z80_SLICE;
// The interrupt mode a state with an impossible one gets: the mode this
// console's sound drivers run in (IM 0 with the bus's $FF data byte acts
// the same).
constexpr u8 Z80_FALLBACK_MODE = 1;

// The state bits the Z80 record defines: IFF1, IFF2, halted, interrupt
// pending and NMI pending.
constexpr u8 Z80_STATE_BITS = Z80_IFF1 | Z80_IFF2 | Z80_HALTED | Z80_INT_PENDING | Z80_NMI_PENDING;
// The byte this console's bus puts on the data lines when the Z80 takes
// an interrupt: nothing else drives them.
constexpr u8 Z80_BUS_INT_DATA = 0xFF;

// A state file may hold what no console can; those fields are brought into
// range, one line for each change, before the record reaches the machine.
void bring_z80_fields_into_range(machine_state* record) {
  z80_state& z = record->z80;
  if (z.im > 2) {
    std::fprintf(stderr, "[state] Z80 interrupt mode %u is not 0-2; loaded as %u\n", unsigned(z.im),
                 unsigned(Z80_FALLBACK_MODE));
    z.im = Z80_FALLBACK_MODE;
  }
  z.state = u8(state_range_bits(z.state, Z80_STATE_BITS, 2, "Z80 state byte", "a Z80"));
  // EI sets the delay to 1 and the next step counts it down.
  if (z.ei_delay > 1) {
    std::fprintf(stderr, "[state] Z80 EI delay %u is not 0 or 1; loaded as 1\n", unsigned(z.ei_delay));
    z.ei_delay = 1;
  }
  if (z.int_data != Z80_BUS_INT_DATA) {
    std::fprintf(stderr, "[state] Z80 interrupt data byte $%02X is not the bus's $%02X; loaded as $%02X\n",
                 unsigned(z.int_data), unsigned(Z80_BUS_INT_DATA), unsigned(Z80_BUS_INT_DATA));
    z.int_data = Z80_BUS_INT_DATA;
  }
  // The line bytes (bus request, reset, reset pending): any value but 0
  // counts as the line set, as the bus itself would have stored it.
  bus_state& bus = record->bus;
  bus.z80_busreq = state_range_flag(bus.z80_busreq, "Z80 bus request");
  bus.z80_reset_off = state_range_flag(bus.z80_reset_off, "Z80 reset");
  bus.z80_reset_pending = state_range_flag(bus.z80_reset_pending, "Z80 reset pending");
  if (record->z80_cycle_carry >= Z80_FRAME_TSTATES) {
    std::fprintf(stderr, "[state] Z80 cycle carry %u is a frame or more; loaded as 0\n",
                 unsigned(record->z80_cycle_carry));
    record->z80_cycle_carry = 0;
  }
}

// The VDP's flag bytes are 0 or 1 (every reader takes any other value as
// set, but the H-blank toggle and the odd field flip bit 0 only: a byte
// above 1 would never read as clear); the H-interrupt counter reloads from
// an 8-bit register.
void bring_vdp_fields_into_range(vdp_state* v) {
  v->ctrl_pending = state_range_flag(v->ctrl_pending, "VDP control pending");
  v->in_vblank = state_range_flag(v->in_vblank, "VDP vertical blank");
  v->hblank_toggle = state_range_flag(v->hblank_toggle, "VDP H-blank toggle");
  v->dma_busy = state_range_flag(v->dma_busy, "VDP DMA busy");
  v->sprite_overflow = state_range_flag(v->sprite_overflow, "VDP sprite overflow");
  v->sprite_collision = state_range_flag(v->sprite_collision, "VDP sprite collision");
  v->vint_pending = state_range_flag(v->vint_pending, "VDP V-interrupt pending");
  v->fill_pending = state_range_flag(v->fill_pending, "VDP fill pending");
  v->odd_field = state_range_flag(v->odd_field, "VDP odd field");
  v->hint_counter = u16(state_range_clamp(v->hint_counter, 0, 255, "VDP H-interrupt counter"));
}

// Both loaders put a record from outside through the same checks.
void bring_record_into_range(machine_state* record) {
  bring_vdp_fields_into_range(&record->vdp);
  bring_z80_fields_into_range(record);
}

// FNV-1a 64 with multi-byte values fed least significant byte first.
struct fnv {
  u64 h = FNV1A64_OFFSET_BASIS;
  void byte(u8 b) { h = fnv1a64_mix_u8(h, b); }
  void bytes(const u8* p, u64 n) { h = fnv1a64_buf(h, p, n); }
  void u16le(u16 v) { h = fnv1a64_mix_u16(h, v); }
  void u32le(u32 v) { h = fnv1a64_mix_u32(h, v); }
  void u64le(u64 v) { h = fnv1a64_mix_u64(h, v); }
};

u64 digest_cpu() {
  fnv f;
  for (u32 v : m68k_regs.d) f.u32le(v);
  for (u32 v : m68k_regs.a) f.u32le(v);
  f.u16le(m68k_regs.sr);
  f.u32le(m68k_regs.usp);
  return f.h;
}

u64 digest_timing() {
  fnv f;
  f.u32le(cycle_clock);
  f.u32le(u32(clock_bias));
  f.u32le(glue_vblank_pending());
  f.u32le(machine.master_clock_total);
  f.u32le(machine.z80_cycle_carry);
  return f.h;
}

u64 digest_work_ram() {
  fnv f;
  f.bytes(work_ram, WORK_RAM_SIZE);
  return f.h;
}

// The flag byte holds F with its bits reversed (S in bit 0 .. C in bit 7).
inline u8 standard_f(u8 reversed) {
  u8 f = 0;
  for (int i = 0; i < 8; ++i)
    if (reversed & (1u << i)) f |= u8(0x80u >> i);
  return f;
}

u64 digest_z80() {
  const z80_state& z = machine.z80;
  fnv f;
  f.u64le(z.tstates);
  f.u16le(z.pc);
  f.u16le(z.sp);
  f.u16le(z.ix);
  f.u16le(z.iy);
  f.u16le(z.memptr);
  const u8 regs[17] = {z.a, z.b, z.c, z.d, z.e, z.h, z.l, z.a_, z.b_, z.c_, z.d_, z.e_, z.h_, z.l_, z.f_, z.i, z.r};
  f.bytes(regs, sizeof regs);
  f.byte(standard_f(z.flags));
  f.byte(z.ei_delay);
  f.byte(z.im);
  f.byte(z.int_data);
  const u8 s = z.state;
  f.byte(u8((s & Z80_IFF1 ? 16 : 0) + (s & Z80_IFF2 ? 8 : 0) + (s & Z80_HALTED ? 4 : 0) +
            (s & Z80_INT_PENDING ? 2 : 0) + (s & Z80_NMI_PENDING ? 1 : 0)));
  return f.h;
}

u64 digest_z80_ram() {
  fnv f;
  f.bytes(machine.bus.z80_ram, sizeof machine.bus.z80_ram);
  return f.h;
}

u64 digest_bus() {
  const bus_state& b = machine.bus;
  fnv f;
  f.u32le(b.z80_bank);
  f.u32le(b.reserved);
  f.byte(b.z80_busreq);
  f.byte(b.z80_reset_off);
  f.byte(b.z80_reset_pending);
  f.u16le(b.pad_buttons[0]);
  f.u16le(b.pad_buttons[1]);
  f.bytes(b.pad_six_button, 2);
  f.bytes(b.pad_th_count, 2);
  f.bytes(b.pad_th_level, 2);
  f.bytes(b.io_data, 3);
  f.bytes(b.io_ctrl, 3);
  f.byte(b.io_version);
  f.u32le(b.sram_start);
  f.u32le(b.sram_end);
  f.u32le(b.sram_size);
  f.byte(b.sram_present);
  f.byte(b.sram_enabled);
  if (b.sram_size > 0 && b.sram_size <= sizeof b.sram) f.bytes(b.sram, b.sram_size);
  return f.h;
}

u64 digest_vdp() {
  const vdp_state& v = machine.vdp;
  fnv f;
  f.bytes(v.vram, sizeof v.vram);
  for (u16 w : v.cram) f.u16le(w);
  for (u16 w : v.vsram) f.u16le(w);
  f.bytes(v.regs, sizeof v.regs);
  f.byte(v.ctrl_pending);
  f.byte(v.access_code);
  f.u16le(v.access_addr);
  f.byte(v.odd_field);
  f.byte(v.in_vblank);
  f.byte(v.hblank_toggle);
  f.byte(v.dma_busy);
  f.byte(v.sprite_overflow);
  f.byte(v.sprite_collision);
  f.byte(v.vint_pending);
  f.u16le(v.hint_counter);
  f.u16le(v.line);
  f.byte(v.fill_pending);
  // The write FIFO's older words are left out, as the record's reserved
  // bytes they live in always were: every data-port write moves them, and
  // only a CRAM or VSRAM fill reads them.
  // The sprite table copy where it is more than the table in VRAM (a moved
  // table not written since): a machine showing old entries differs.
  if (!vdp_sprite_copy_matches(&v)) {
    for (const auto& e : vdp_sprite_copy().entry) f.bytes(e, sizeof e);
  }
  return f.h;
}

}  // namespace

int machine_record_valid(const machine_state* record) {
  const bus_state& b = record->bus;
  if (b.z80_bank >= 512) return 0;
  if (b.sram_present > 1 || b.sram_enabled > 1) return 0;
  if (b.sram_present) {
    if (b.sram_size == 0 || b.sram_size > BUS_SRAM_MAX) return 0;
    if ((b.sram_start & 1) != 0 || b.sram_end < b.sram_start) return 0;
    if (b.sram_end - b.sram_start + 1 != b.sram_size) return 0;
  }
  return 1;
}

int machine_save_file(std::FILE* file) {
  if (file == nullptr) return 0;
  u8 frame[8];
  put_le32(frame, machine_frame);
  put_le32(frame + 4, 0);
  if (std::fwrite(&machine, 1, RECORD_SIZE, file) != RECORD_SIZE) return 0;
  return std::fwrite(frame, 1, sizeof frame, file) == sizeof frame ? 1 : 0;
}

int machine_load_file(std::FILE* file) {
  if (file == nullptr) return 0;
  u8 frame[8];
  if (std::fread(&staging, 1, RECORD_SIZE, file) != RECORD_SIZE) return 0;
  if (std::fread(frame, 1, sizeof frame, file) != sizeof frame) return 0;
  if (!machine_record_valid(&staging)) {
    std::fprintf(stderr, "[state] machine chunk refused: inconsistent SRAM window or Z80 bank\n");
    return 0;
  }
  keep_cartridge_battery_ram(&staging);
  bring_record_into_range(&staging);
  install(&staging);
  machine.vdp.dma_read = machine_vdp_read16;
  machine.vdp.cram_write = machine_cram_color;
  machine_frame = get_le32(frame);
  return 1;
}

u64 machine_section_save(u8* buffer, u64 capacity) {
  if (buffer == nullptr) return MACHINE_SECTION_SIZE;
  if (capacity < MACHINE_SECTION_SIZE) return 0;
  std::memcpy(buffer, &machine, RECORD_SIZE);
  std::memset(buffer + VDP_POINTERS_AT, 0, VDP_POINTERS_LEN);
  std::memset(buffer + Z80_POINTERS_AT, 0, Z80_POINTERS_LEN);
  u8* tail = buffer + RECORD_SIZE;
  put_le32(tail + 0, machine_frame);
  put_le32(tail + 4, 0);
  put_le32(tail + 8, machine_scanline);
  put_le32(tail + 12, vdp_get_dma_cycles());
  put_le32(tail + 16, vdp_sprite_limit_off() != 0 ? 1 : 0);
  put_le32(tail + 20, 0);
  return MACHINE_SECTION_SIZE;
}

int machine_section_restore(const u8* buffer, u64 length) {
  if (buffer == nullptr || length != MACHINE_SECTION_SIZE) return 0;
  std::memcpy(&staging, buffer, RECORD_SIZE);
  if (!machine_record_valid(&staging)) {
    std::fprintf(stderr, "[state] machine section refused: inconsistent SRAM window or Z80 bank\n");
    return 0;
  }
  bring_record_into_range(&staging);
  install(&staging);
  const u8* tail = buffer + RECORD_SIZE;
  machine_frame = get_le32(tail + 0);
  machine_scanline = get_le32(tail + 8);
  vdp_set_dma_cycles(get_le32(tail + 12));
  vdp_set_sprite_limit_off(get_le32(tail + 16) != 0 ? 1 : 0);
  return 1;
}

u64 state_digest(state_digest_parts* parts) {
  state_digest_parts p;
  p.cpu = digest_cpu();
  p.timing = digest_timing();
  p.work_ram = digest_work_ram();
  p.z80 = digest_z80();
  p.z80_ram = digest_z80_ram();
  p.bus = digest_bus();
  p.vdp = digest_vdp();
  p.fm = fm_digest();
  p.psg = psg_digest();
  p.audio_queue = audio_queue_digest();
  if (parts != nullptr) *parts = p;
  const u64 all[10] = {p.cpu, p.timing, p.work_ram, p.z80, p.z80_ram, p.bus, p.vdp, p.fm, p.psg, p.audio_queue};
  fnv f;
  for (u64 v : all) f.u64le(v);
  return f.h;
}

void snd_trace_unavailable(const char*) {
  std::fprintf(stderr, "[SND] trace not compiled in (build with GEN_DEV_TRACE=ON)\n");
}

void snd_z80_dump_unavailable(const char*) {
  std::fprintf(stderr, "[SND] z80 dump not compiled in (build with GEN_DEV_TRACE=ON)\n");
}
