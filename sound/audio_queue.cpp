// The chip-write queue: a fixed ring of time-stamped writes, its blob form
// for rollback, its digest and the optional write log.
#include "sound/audio_queue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "base/hash.h"
#include "machine/machine.h"

// Printed as "pcz" with each logged write.
u32 audio_write_pc = 0;
// Counts writes dropped because the ring was full, by both push paths.
u64 audio_queue_overflows = 0;

namespace {

constexpr u32 MASTER_CLOCKS_PER_LINE = 3420;
constexpr u32 OVERFLOW_MESSAGES = 9;

audio_write ring[AUDIO_QUEUE_SLOTS];
u32 head = 0;
// head == tail means empty, and one slot is always left free, so at most AUDIO_QUEUE_SLOTS - 1
// writes are pending.
u32 tail = 0;

FILE* write_log = nullptr;
bool write_log_checked = false;

// The mask needs AUDIO_QUEUE_SLOTS to be a power of two.
inline u32 next_slot(u32 i) { return (i + 1) & (AUDIO_QUEUE_SLOTS - 1); }
// Unsigned wrap keeps this right after head passes the end: head 2, tail 0x3FFFF gives 3.
inline u32 pending() { return (head - tail) & (AUDIO_QUEUE_SLOTS - 1); }

// Runs once; with the variable unset or empty, or fopen failing, write_log stays null and nothing
// is logged.
void open_write_log() {
  write_log_checked = true;
  const char* path = std::getenv("GENESIS_AUDIO_WRITEDUMP");
  if (path == nullptr || path[0] == '\0') return;
  write_log = std::fopen(path, "w");
}

void log_write(u32 mc, u8 kind, u8 value) {
  const unsigned long frame = machine_frame;
  const unsigned sl = mc / MASTER_CLOCKS_PER_LINE;
  if (audio_write_is_psg(kind)) {
    std::fprintf(write_log, "f=%lu sl=%u PSG $%02X mc=%lu wf=%lu pcz=$%04X\n", frame, sl, unsigned(value),
                 static_cast<unsigned long>(mc), frame, unsigned(audio_write_pc));
  } else {
    std::fprintf(write_log, "f=%lu sl=%u FM  p%u $%02X mc=%lu wf=%lu pcz=$%04X\n", frame, sl, unsigned(kind),
                 unsigned(value), static_cast<unsigned long>(mc), frame, unsigned(audio_write_pc));
  }
}

// An entry as its 8 little-endian bytes, and back.
inline void put_entry(u8* p, const audio_write& e) {
  put_le32(p, e.mc);
  p[4] = e.kind;
  p[5] = e.value;
  put_le16(p + 6, e.reserved);
}

inline audio_write get_entry(const u8* p) {
  audio_write e;
  e.mc = get_le32(p);
  e.kind = p[4];
  e.value = p[5];
  e.reserved = get_le16(p + 6);
  return e;
}

}  // namespace

void audio_queue_push(u32 mc, u8 kind, u8 value) {
  // Updated before the overflow check, so a dropped write still moves the scanline.
  machine_scanline = mc / MASTER_CLOCKS_PER_LINE;
  if (!write_log_checked) open_write_log();
  if (write_log != nullptr) log_write(mc, kind, value);
  const u32 next = next_slot(head);
  // A full ring drops this write; only the first OVERFLOW_MESSAGES overflows print a line.
  if (next == tail) {
    audio_queue_overflows += 1;
    if (audio_queue_overflows <= OVERFLOW_MESSAGES)
      std::fprintf(stderr, "[audio-queue] OVERFLOW cap=%d head=%zu tail=%zu\n", int(AUDIO_QUEUE_SLOTS), size_t(head),
                   size_t(tail));
    return;
  }
  audio_write& slot = ring[head];
  slot.mc = mc;
  slot.kind = kind;
  slot.value = value;
  head = next;
}

int audio_queue_pop(audio_write* out) {
  // Nothing is consumed when the queue is empty or out is null.
  if (head == tail || out == nullptr) return 0;
  *out = ring[tail];
  tail = next_slot(tail);
  return 1;
}

// Unlike audio_queue_push, this neither logs nor sets the scanline, and copies reserved too; on a
// full ring it drops the rest of the batch, counting one overflow silently.
void audio_queue_push_batch(const audio_write* entries, u64 n) {
  if (n == 0 || entries == nullptr) return;
  for (u64 i = 0; i < n; ++i) {
    const u32 next = next_slot(head);
    if (next == tail) {
      audio_queue_overflows += 1;
      return;
    }
    ring[head] = entries[i];
    head = next;
  }
}

void audio_queue_clear() {
  head = 0;
  tail = 0;
}

u64 audio_queue_save(u8* buffer, u64 capacity) {
  const u32 count = pending();
  const u64 size = 4 + 8 * u64(count);
  // A null buffer asks for the size; a short buffer gets 0 and nothing written.
  if (buffer == nullptr) return size;
  if (capacity < size) return 0;
  put_le32(buffer, count);
  u8* p = buffer + 4;
  for (u32 i = 0, slot = tail; i < count; ++i, slot = next_slot(slot), p += 8) put_entry(p, ring[slot]);
  return size;
}

int audio_queue_restore(const u8* blob, u64 size) {
  if (blob == nullptr || size < 4) return 0;
  const u32 count = get_le32(blob);
  // A count of AUDIO_QUEUE_SLOTS or more could not fit beside the free slot; the size must match
  // exactly.
  if (count >= AUDIO_QUEUE_SLOTS || size != 4 + 8 * u64(count)) return 0;
  for (u32 i = 0; i < count; ++i)
    if (blob[4 + 8 * u64(i) + 4] > AUDIO_WRITE_PSG) return 0;
  for (u32 i = 0; i < count; ++i) ring[i] = get_entry(blob + 4 + 8 * u64(i));
  tail = 0;
  head = count;
  return 1;
}

u64 audio_queue_digest() {
  const u32 count = pending();
  // Covers count, mc, kind and value oldest first, but not reserved.
  u64 h = fnv1a64_mix_u64(FNV1A64_OFFSET_BASIS, count);
  for (u32 i = 0, slot = tail; i < count; ++i, slot = next_slot(slot)) {
    const audio_write& e = ring[slot];
    h = fnv1a64_mix_u32(h, e.mc);
    h = fnv1a64_mix_u8(h, e.kind);
    h = fnv1a64_mix_u8(h, e.value);
  }
  return h;
}
