// Evidence sets kept in memory, one per kind. Each entry is a 24-bit 68000
// address with the note of the session and frame in which it was first seen.
// Writing the sets to their files is not done yet: flushes only clear the
// changed marks.
#include "diag/evidence.h"

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct evidence_entry {
  u32 address;
  std::string note;
};

struct evidence_set {
  std::vector<evidence_entry> entries;
  std::unordered_map<u32, u32> index;  // address -> entry index
  bool dirty = false;
};

evidence_set sets[EVIDENCE_KINDS];
bool opened = false;
bool fresh_requested = false;
u32 session = 1;
u64 frames_seen = 0;

bool kind_ok(i32 kind) { return kind >= 0 && kind < EVIDENCE_KINDS; }

}  // namespace

void evidence_open(const char* game_id, const char* display_name, const u8* rom, u64 rom_length) {
  (void)rom;
  (void)rom_length;
  if (opened) return;
  opened = true;
  const char* id = (game_id && *game_id) ? game_id : "game";
  const char* name = (display_name && *display_name) ? display_name : id;
  std::fprintf(stderr, "[evidence] build %s (%s); session %u of this build\n", "00000000", name, session);
}

void evidence_request_fresh() {
  if (!opened) fresh_requested = true;
}

int evidence_record(i32 kind, u32 address, u64 frame, const char* note) {
  if (!kind_ok(kind)) return 0;
  address &= 0xFFFFFF;
  evidence_set& s = sets[kind];
  if (s.index.count(address)) return 0;
  char head[64];
  std::snprintf(head, sizeof head, "session %u frame %llu", session, (unsigned long long)frame);
  std::string text = head;
  if (note && *note) {
    text += ' ';
    text += note;
  }
  s.index.emplace(address, static_cast<u32>(s.entries.size()));
  s.entries.push_back({address, std::move(text)});
  s.dirty = true;
  return 1;
}

int evidence_contains(i32 kind, u32 address) {
  if (!kind_ok(kind)) return 0;
  return sets[kind].index.count(address & 0xFFFFFF) ? 1 : 0;
}

i32 evidence_count(i32 kind) {
  if (!kind_ok(kind)) return 0;
  return static_cast<i32>(sets[kind].entries.size());
}

const char* evidence_note(i32 kind, u32 address) {
  if (!kind_ok(kind)) return nullptr;
  auto it = sets[kind].index.find(address & 0xFFFFFF);
  if (it == sets[kind].index.end()) return nullptr;
  return sets[kind].entries[it->second].note.c_str();
}

void evidence_flush_kind(i32 kind) {
  if (!opened || !kind_ok(kind)) return;
  sets[kind].dirty = false;
}

void evidence_flush_all() {
  for (i32 k = 0; k < EVIDENCE_KINDS; ++k) evidence_flush_kind(k);
}

void evidence_frame_tick() { ++frames_seen; }
