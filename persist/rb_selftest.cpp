// Rollback self-test: flip one byte per section, load, digest, reload clean.
#include "persist/rb_selftest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "persist/rb_blob.h"
#include "persist/rb_digest.h"

// By default the middle byte: a 76-byte section flips byte 38.
i64 rb_selftest_flip_offset(u32 section, u64 length) {
  switch (section) {
    case RB_SEC_EXEC: return -1;
    case RB_SEC_EVQ:
      // Only when the section is longer than 8 bytes.
      return length > 8 ? 4 : -1;  // the first queue entry
    // The chip state starts at 4 with address latch, DAC data and the DAC
    // enable bit, which the chip's restore masks; byte 9 is the low byte of
    // the envelope counter, restored whole.
    case RB_SEC_FM: return length > 16 ? 9 : -1;
    // PSG flips its first byte whatever its length; machine flips byte 256.
    case RB_SEC_PSG: return 0;
    case RB_SEC_MACHINE: return 256;  // inside VRAM
    default: return i64(length / 2);
  }
}

namespace {

bool owns_part(u32 section, int part) {
  // The machine section owns three parts; every other section owns its table part.
  if (section == RB_SEC_MACHINE) return part == RB_PART_VDP || part == RB_PART_BUS || part == RB_PART_Z80;
  return part == rb_sections[section].part;
}

}  // namespace

int rb_selftest() {
  const u64 size = rb_state_size();
  u8* clean = static_cast<u8*>(std::malloc(size_t(size)));
  u8* copy = static_cast<u8*>(std::malloc(size_t(size)));
  u64 offsets[RB_SECTION_COUNT];
  u64 lengths[RB_SECTION_COUNT];
  // Both buffers are needed; either allocation failing reports a snapshot failure.
  const u64 written = (clean != nullptr && copy != nullptr) ? rb_state_save(clean, size) : 0;
  if (written == 0 || !rb_blob_walk(clean, written, offsets, lengths)) {
    std::fprintf(stderr, "[rb_selftest] FAIL: could not snapshot\n");
    std::free(clean);
    std::free(copy);
    return 1;
  }

  rb_digest d0;
  // Reference digest of the live state before any mutation.
  rb_state_digest(&d0);
  int failures = 0;
  for (u32 i = 0; i < RB_SECTION_COUNT; ++i) {
    const char* name = rb_sections[i].name;
    const u64 len = lengths[i];
    const i64 flip = rb_selftest_flip_offset(i, len);
    if (len == 0 || flip < 0 || u64(flip) >= len) {
      std::fprintf(stderr, "[rb_selftest] %-8s len=%-7zu skipped (%s)\n", name, size_t(len),
                   len == 0 ? "empty" : "no mutable byte: host addresses or empty");
      continue;
    }
    std::memcpy(copy, clean, size_t(written));
    // XOR with 0x5A changes four bits of one byte inside section i.
    copy[offsets[i] + u64(flip)] ^= 0x5A;

    // The digest is taken even when the load fails, so the table reports both.
    const int load = rb_state_load(copy, written);
    rb_digest d1;
    rb_state_digest(&d1);
    bool changed = false, leaked = false;
    for (int p = 0; p < RB_PART_COUNT; ++p) {
      if (d1.part[p] == d0.part[p]) continue;
      (owns_part(i, p) ? changed : leaked) = true;
    }

    // Restored requires a successful clean reload and an exactly equal digest.
    bool restored = rb_state_load(clean, written) == 1;
    if (restored) {
      rb_digest d2;
      rb_state_digest(&d2);
      restored = rb_digest_equal(&d2, &d0) != 0;
    }
    // The combined value must differ too, not only a part.
    const bool ok = load == 1 && changed && !leaked && restored && d1.combined != d0.combined;
    if (!ok) ++failures;
    std::fprintf(stderr, "[rb_selftest] %-8s len=%-7zu flip@%-6zu load=%d changed=%d leaked=%d restored=%d %s\n", name,
                 size_t(len), size_t(flip), load, changed ? 1 : 0, leaked ? 1 : 0, restored ? 1 : 0,
                 ok ? "OK" : "FAIL");
  }
  std::free(clean);
  std::free(copy);
  std::fprintf(stderr, "[rb_selftest] %s (%d failure(s))\n", failures == 0 ? "PASS" : "FAIL", failures);
  return failures;
}
