// Rollback digest and the persistence-owned rollback sections.
#include "persist/rb_digest.h"

#include <xxhash.h>

#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "base/hash.h"
#include "core/glue_save.h"
#include "core/m68k_regs.h"
#include "game/adapter.h"
#include "machine/bus.h"
#include "machine/session.h"
#include "persist/rb_blob.h"
#include "sound/audio_queue.h"
#include "sound/fm.h"
#include "sound/psg.h"

namespace {

// Indexed by rb_part id, so the order here must match the enum; rb_part_name and the diff list
// read their names from this table.
const char* const PART_NAMES[RB_PART_COUNT] = {"exec", "cpu", "sched", "ram", "vdp",   "bus",
                                               "z80",  "fm",  "psg",   "evq", "input", "game"};

// The digest's scratch blob, kept for the whole run.
u8* scratch = nullptr;
// Capacity of scratch in bytes; rb_state_digest compares it with rb_state_size on each call and
// only ever grows it.
u64 scratch_size = 0;

// Little-endian fields at a cursor that moves past them.
void put16(u8*& p, u16 v) {
  // Writes the value and then advances the caller's cursor, so successive calls lay fields back to
  // back.
  put_le16(p, v);
  p += 2;
}

void put32(u8*& p, u32 v) {
  put_le32(p, v);
  p += 4;
}

u16 get16(const u8*& p) {
  // Reads and advances exactly as put16 does, so a load reads fields in the order the save wrote
  // them.
  const u16 v = get_le16(p);
  p += 2;
  return v;
}

u32 get32(const u8*& p) {
  const u32 v = get_le32(p);
  p += 4;
  return v;
}

// The seed carries the part's previous value, so several hashes into one part chain onto each
// other instead of replacing it.
u64 xxh(const u8* data, u64 length, u64 seed) { return XXH64(data, size_t(length), seed); }

}  // namespace

// ---- Sections --------------------------------------------------------------------

u64 rb_cpu_save(u8* buffer, u64 capacity) {
  // A null buffer is a size query and returns the fixed size without reading registers; a short
  // capacity returns 0, which callers treat as failure.
  if (buffer == nullptr) return RB_CPU_SIZE;
  if (capacity < RB_CPU_SIZE) return 0;
  u8* p = buffer;
  // Field order is d, a, sr, pad, pc, usp and must stay identical in rb_cpu_load; the 12 bytes
  // after the two arrays leave 64 of the 76 for d and a.
  for (u32 v : m68k_regs.d) put32(p, v);
  for (u32 v : m68k_regs.a) put32(p, v);
  put16(p, m68k_regs.sr);
  put16(p, m68k_regs.pad);
  put32(p, m68k_regs.pc);
  put32(p, m68k_regs.usp);
  return RB_CPU_SIZE;
}

int rb_cpu_load(const u8* data, u64 length) {
  // Only the exact size is accepted, so a blob with another layout is refused before any register
  // is touched.
  if (data == nullptr || length != RB_CPU_SIZE) return 0;
  const u8* p = data;
  for (u32& v : m68k_regs.d) v = get32(p);
  for (u32& v : m68k_regs.a) v = get32(p);
  m68k_regs.sr = get16(p);
  m68k_regs.pad = get16(p);
  m68k_regs.pc = get32(p);
  m68k_regs.usp = get32(p);
  // Runs after every register field is written, so it sees the whole restored set.
  glue_bring_regs_into_range();
  return 1;
}

u64 rb_ram_save(u8* buffer, u64 capacity) {
  if (buffer == nullptr) return RB_RAM_SIZE;
  if (capacity < RB_RAM_SIZE) return 0;
  // The whole of work_ram, 65536 bytes, is copied with no header.
  std::memcpy(buffer, work_ram, RB_RAM_SIZE);
  return RB_RAM_SIZE;
}

int rb_ram_load(const u8* data, u64 length) {
  if (data == nullptr || length != RB_RAM_SIZE) return 0;
  std::memcpy(work_ram, data, RB_RAM_SIZE);
  return 1;
}

u64 rb_input_save(u8* buffer, u64 capacity) {
  if (buffer == nullptr) return RB_INPUT_SIZE;
  if (capacity < RB_INPUT_SIZE) return 0;
  // The saved input is the one the session has latched, stored together with the tick count so
  // that a load restores both.
  const frame_input* in = session_latched_input();
  u8* p = buffer;
  // Layout: pad words, extra_pad words, four single bytes, connected, then the tick count, 24
  // bytes in all; rb_input_load reads the same order.
  for (pad_word w : in->pad) put16(p, w);
  for (pad_word w : in->extra_pad) put16(p, w);
  *p++ = in->six_button[0];
  *p++ = in->six_button[1];
  *p++ = in->reserved[0];
  *p++ = in->reserved[1];
  put32(p, in->connected);
  put32(p, session_tick_count());
  return RB_INPUT_SIZE;
}

int rb_input_load(const u8* data, u64 length) {
  if (data == nullptr || length != RB_INPUT_SIZE) return 0;
  // Decoded into a local first and installed in the session only after every field has been read.
  frame_input in{};
  const u8* p = data;
  for (pad_word& w : in.pad) w = get16(p);
  for (pad_word& w : in.extra_pad) w = get16(p);
  in.six_button[0] = *p++;
  in.six_button[1] = *p++;
  in.reserved[0] = *p++;
  in.reserved[1] = *p++;
  in.connected = get32(p);
  const u32 ticks = get32(p);
  session_set_latched_input(&in);
  session_set_tick_count(ticks);
  return 1;
}

u64 rb_game_save(u8* buffer, u64 capacity) {
  // Without an adapter or its save hook the game section is empty: both the size query and the
  // save give 0.
  if (adapter_spec == nullptr || adapter_spec->rb_game_save == nullptr) return 0;
  // The hook takes a u32, so larger capacities are clamped; a null buffer passes capacity 0 as its
  // size query.
  const u32 cap = capacity > 0xFFFFFFFFull ? 0xFFFFFFFFu : u32(capacity);
  return adapter_spec->rb_game_save(buffer, buffer == nullptr ? 0 : cap);
}

int rb_game_load(const u8* data, u64 length) {
  // Without a hook only an empty section loads, matching the empty save above.
  if (adapter_spec == nullptr || adapter_spec->rb_game_load == nullptr) return length == 0 ? 1 : 0;
  // A length beyond u32 cannot reach the hook and is refused.
  if (length > 0xFFFFFFFFull) return 0;
  return adapter_spec->rb_game_load(data, u32(length)) != 0 ? 1 : 0;
}

u64 rb_fm_save(u8* buffer, u64 capacity) { return fm_save_blob(buffer, capacity); }
// Each load result is normalised to 1 or 0 to match the section contract.
int rb_fm_load(const u8* data, u64 length) { return fm_restore_blob(data, length) != 0 ? 1 : 0; }
u64 rb_psg_save(u8* buffer, u64 capacity) { return psg_save_blob(buffer, capacity); }
int rb_psg_load(const u8* data, u64 length) { return psg_restore_blob(data, length) != 0 ? 1 : 0; }
// The queue's own save copies the pending writes oldest first from its read
// index, wrapping at the ring's end; its restore checks count, length and
// kinds and refills the ring from its start.
u64 rb_evq_save(u8* buffer, u64 capacity) { return audio_queue_save(buffer, capacity); }
int rb_evq_load(const u8* data, u64 length) { return audio_queue_restore(data, length) != 0 ? 1 : 0; }

// ---- Digest ----------------------------------------------------------------------

void rb_digest_xxh64(int part, const u8* data, u64 length, rb_digest* record) {
  // An out-of-range part is ignored; otherwise the section is hashed onto the part's current
  // value, which starts at the FNV basis.
  if (part < 0 || part >= RB_PART_COUNT) return;
  record->part[part] = xxh(data, length, record->part[part]);
}

void rb_digest_machine(int, const u8* data, u64 length, rb_digest* record) {
  // A section shorter than the record leaves all three parts at their basis values.
  if (length < RB_MACHINE_RECORD_BYTES) return;
  const u64 bus_at = RB_MACHINE_VDP_BYTES;
  // Example: VDP covers bytes 0 to 65823, bus 65824 to 90487, and Z80 starts at 90488, so a full
  // record leaves at least 88 bytes for it.
  const u64 z80_at = RB_MACHINE_VDP_BYTES + RB_MACHINE_BUS_BYTES;
  record->part[RB_PART_VDP] = xxh(data, RB_MACHINE_VDP_BYTES, record->part[RB_PART_VDP]);
  record->part[RB_PART_BUS] = xxh(data + bus_at, RB_MACHINE_BUS_BYTES, record->part[RB_PART_BUS]);
  record->part[RB_PART_Z80] = xxh(data + z80_at, length - z80_at, record->part[RB_PART_Z80]);
}

// The section holds host addresses; the part comes from the live state.
void rb_digest_exec(int part, const u8*, u64, rb_digest* record) {
  if (part < 0 || part >= RB_PART_COUNT) return;
  // The blob bytes are ignored; glue_digest continues from the part's value using live state.
  record->part[part] = glue_digest(record->part[part]);
}

void rb_state_digest(rb_digest* record) {
  if (record == nullptr) return;
  // Zeroed first, so every early return below leaves the all-zero record that means no digest.
  std::memset(record, 0, sizeof *record);
  const u64 size = rb_state_size();
  if (scratch_size < size) {
    // On a failed realloc the old buffer and size stay valid and the record stays zero.
    u8* grown = static_cast<u8*>(std::realloc(scratch, size_t(size)));
    if (grown == nullptr) return;
    scratch = grown;
    scratch_size = size;
  }
  // A fresh blob of the whole state is saved on every call; the digest never reuses an older one.
  const u64 written = rb_state_save(scratch, scratch_size);
  if (written == 0) return;
  u64 offsets[RB_SECTION_COUNT];
  u64 lengths[RB_SECTION_COUNT];
  // The walk yields each section's offset and length inside the blob; a malformed blob leaves the
  // record zero.
  if (!rb_blob_walk(scratch, written, offsets, lengths)) return;

  // Built in a local so the caller's record receives only a complete digest.
  rb_digest d;
  for (u64& p : d.part) p = FNV1A64_OFFSET_BASIS;
  for (u32 i = 0; i < RB_SECTION_COUNT; ++i)
    rb_sections[i].digest(rb_sections[i].part, scratch + offsets[i], lengths[i], &d);
  d.combined = FNV1A64_OFFSET_BASIS;
  // The combined value folds the twelve parts in id order, so swapping two parts changes it.
  for (u64 p : d.part) d.combined = fnv1a64_mix_u64(d.combined, p);
  *record = d;
}

const char* rb_part_name(int id) { return id >= 0 && id < RB_PART_COUNT ? PART_NAMES[id] : "?"; }

const char* rb_digest_impl_name() { return "XXH64-v0.8.3"; }

int rb_digest_equal(const rb_digest* a, const rb_digest* b) {
  // The combined value is compared first and rejects most unequal records without the loop.
  if (a->combined != b->combined) return 0;
  for (int i = 0; i < RB_PART_COUNT; ++i)
    if (a->part[i] != b->part[i]) return 0;
  return 1;
}

void rb_digest_diff_names(const rb_digest* a, const rb_digest* b, char* out, u64 size) {
  if (out == nullptr || size == 0) return;
  u64 used = 0;
  out[0] = '\0';
  for (int i = 0; i < RB_PART_COUNT; ++i) {
    if (a->part[i] == b->part[i]) continue;
    const char* name = rb_part_name(i);
    // The condition used + 1 < size always leaves room for the terminator; with size 8 and cpu and
    // ram differing, "cpu,ram" fits exactly, and any further name is cut.
    if (used > 0 && used + 1 < size) out[used++] = ',';
    for (const char* c = name; *c != '\0' && used + 1 < size; ++c) out[used++] = *c;
    // Terminated after each name, so out is a valid string even when the text was cut.
    out[used] = '\0';
  }
}
