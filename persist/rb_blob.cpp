// Rollback snapshot blob: assembly from the section table and its restore.
#include "persist/rb_blob.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "core/glue_save.h"
#include "machine/machine_save.h"
#include "persist/rb_digest.h"

// Table order is the blob order and the restore order, so a load puts back exec, cpu and sched
// before ram and the rest; reordering rows changes which bytes each loader receives.
const rb_section rb_sections[RB_SECTION_COUNT] = {
    {"exec", RB_PART_EXEC, glue_exec_section_save, glue_exec_section_load, rb_digest_exec},
    {"cpu", RB_PART_CPU, rb_cpu_save, rb_cpu_load, rb_digest_xxh64},
    {"sched", RB_PART_SCHED, glue_sched_section_save, glue_sched_section_load, rb_digest_xxh64},
    {"ram", RB_PART_RAM, rb_ram_save, rb_ram_load, rb_digest_xxh64},
    {"machine", RB_PART_VDP, machine_section_save, machine_section_restore, rb_digest_machine},
    {"fm", RB_PART_FM, rb_fm_save, rb_fm_load, rb_digest_xxh64},
    {"psg", RB_PART_PSG, rb_psg_save, rb_psg_load, rb_digest_xxh64},
    {"evq", RB_PART_EVQ, rb_evq_save, rb_evq_load, rb_digest_xxh64},
    {"input", RB_PART_INPUT, rb_input_save, rb_input_load, rb_digest_xxh64},
    {"game", RB_PART_GAME, rb_game_save, rb_game_load, rb_digest_xxh64},
};

namespace {

constexpr u8 MAGIC[4] = {'Q', 'X', 'B', '1'};

// Negative control: read once, on the first load of the run.
bool negctl_read = false;
// Set when a name is stored and cleared once the notice prints, so the notice appears once per
// setting.
bool negctl_announce = false;
// The name is truncated to 63 characters, so a longer section name can never match a row in
// rb_sections.
char negctl_name[64] = {};

void negctl_store(const char* name) {
  negctl_read = true;
  negctl_name[0] = '\0';
  negctl_announce = false;
  // Null or empty leaves the name empty, which turns the control off; because negctl_read is
  // already true, the environment is not consulted afterwards.
  if (name == nullptr || name[0] == '\0') return;
  std::snprintf(negctl_name, sizeof negctl_name, "%s", name);
  negctl_announce = true;
}

void negctl_settle() {
  // The environment variable is read only when no setting was stored before the first load.
  if (!negctl_read) negctl_store(std::getenv("GENESIS_RB_NEGCTL_SKIP"));
  if (negctl_announce) {
    negctl_announce = false;
    std::fprintf(stderr, "[rb_state] NEGATIVE CONTROL: section '%s' is not restored\n", negctl_name);
  }
}

}  // namespace

void rb_state_set_negative_control(const char* section_name) { negctl_store(section_name); }

u64 rb_state_size() {
  u64 total = RB_BLOB_HEADER;
  // Each section adds its 4-byte length field even when it is empty, so ten empty sections give 8
  // + 40 = 48.
  for (const rb_section& s : rb_sections) total += 4 + s.save(nullptr, 0);
  return total;
}

u64 rb_state_save(u8* buffer, u64 capacity) {
  if (buffer == nullptr || capacity < RB_BLOB_HEADER) return 0;
  std::memcpy(buffer, MAGIC, 4);
  put_le32(buffer + 4, RB_SECTION_COUNT);
  u64 at = RB_BLOB_HEADER;
  for (const rb_section& s : rb_sections) {
    const u64 need = s.save(nullptr, 0);
    const u64 room = capacity - at;
    // Testing room < 4 first keeps room - 4 from wrapping; at never exceeds capacity, so capacity
    // - at cannot wrap either.
    if (room < 4 || room - 4 < need) return 0;
    // A length field holds 32 bits; a section that big cannot be stored.
    if (need > 0xFFFFFFFFull) return 0;
    if (need == 0) {
      put_le32(buffer + at, 0);
      at += 4;
      continue;
    }
    const u64 got = s.save(buffer + at + 4, need);
    if (got == 0 || got > need) {
      std::fprintf(stderr, "[rb_state] save: section %s failed\n", s.name);
      return 0;
    }
    // The length is written after the section because save may return fewer bytes than it asked
    // for; the next section starts right after those bytes.
    put_le32(buffer + at, u32(got));
    at += 4 + got;
  }
  return at;
}

int rb_blob_walk(const u8* blob, u64 length, u64* offsets, u64* lengths) {
  if (blob == nullptr || length < RB_BLOB_HEADER) return 0;
  if (std::memcmp(blob, MAGIC, 4) != 0 || get_le32(blob + 4) != RB_SECTION_COUNT) return 0;
  u64 at = RB_BLOB_HEADER;
  for (u32 i = 0; i < RB_SECTION_COUNT; ++i) {
    // at never exceeds length, so these subtractions cannot wrap.
    if (length - at < 4) return 0;
    const u64 n = get_le32(blob + at);
    at += 4;
    if (length - at < n) return 0;
    if (offsets != nullptr) offsets[i] = at;
    if (lengths != nullptr) lengths[i] = n;
    at += n;
  }
  // Trailing bytes after the tenth section make the blob malformed.
  return at == length ? 1 : 0;
}

int rb_state_load(const u8* blob, u64 length) {
  negctl_settle();
  u64 offsets[RB_SECTION_COUNT];
  u64 lengths[RB_SECTION_COUNT];
  if (!rb_blob_walk(blob, length, offsets, lengths)) {
    std::fprintf(stderr, "[rb_state] load: malformed blob (%zu bytes)\n", size_t(length));
    return 0;
  }
  for (u32 i = 0; i < RB_SECTION_COUNT; ++i) {
    const rb_section& s = rb_sections[i];
    // A section stored empty is skipped only if it is still empty now; otherwise its load receives
    // length 0 and decides whether to accept it.
    if (lengths[i] == 0 && s.save(nullptr, 0) == 0) continue;
    // The named section is left live; the later sections still load.
    if (negctl_name[0] != '\0' && std::strcmp(negctl_name, s.name) == 0) continue;
    if (!s.load(blob + offsets[i], lengths[i])) {
      std::fprintf(stderr, "[rb_state] load: section %s rejected (%zu bytes)\n", s.name, size_t(lengths[i]));
      return 0;
    }
  }
  return 1;
}
