// Slot table scan and thumbnail files.
#include "persist/slots.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/bytes.h"
#include "base/exe_dir.h"
#include "base/hash.h"
#include "persist/rewind.h"
#include "platform/safe_file.h"

const char SLOT_THUMB_MAGIC[8] = {'Q', 'T', 'H', 'U', 'M', 'B', '1', '\0'};
const char SLOT_THUMB_IDENTITY_TAG[8] = {'Q', 'T', 'H', 'S', 'T', 'A', 'T', '1'};

slot_entry slot_table[SLOT_COUNT];

namespace {

const u32 zero_thumbnail[THUMB_PIXELS] = {};

// The rewind ring keeps the directory given at start-up and the thumbnail of
// the last presented frame (all zero before the first one).
const char* default_directory() {
  const char* dir = rewind_directory();
  return dir != nullptr && dir[0] != '\0' ? dir : exe_dir;
}
const u32* default_thumbnail() { return rewind_current_thumbnail(); }

const slot_source_hooks default_source = {default_directory, default_thumbnail};
const slot_source_hooks* source = &default_source;

const char* source_directory() {
  const char* dir = source->directory != nullptr ? source->directory() : nullptr;
  return dir != nullptr ? dir : "";
}

const u32* source_thumbnail() {
  const u32* pixels = source->current_thumbnail != nullptr ? source->current_thumbnail() : nullptr;
  return pixels != nullptr ? pixels : zero_thumbnail;
}

// The largest slot file whose identity is taken: a host save's header and
// payload limit with room to spare.
constexpr u64 SLOT_FILE_MAX = u64(40) << 20;

// What ties a picture to its state: the slot file's length and FNV-1a 64.
struct slot_identity {
  u64 length;
  u64 hash;
};

// The identity of the slot file at `path`; false when it is no regular
// file that can be read whole.
bool identify_slot_file(const char* path, slot_identity* id) {
  u64 size = 0;
  std::FILE* file = safe_file_open_regular(path, "rb", &size);
  if (file == nullptr) return false;
  static u8 chunk[64 * 1024];
  u64 length = 0, hash = FNV1A64_OFFSET_BASIS;
  size_t got;
  while (length <= SLOT_FILE_MAX && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    hash = fnv1a64_buf(hash, chunk, got);
    length += got;
  }
  const bool ok = !std::ferror(file) && length <= SLOT_FILE_MAX;
  std::fclose(file);
  id->length = length;
  id->hash = hash;
  return ok;
}

// Reads the thumbnail file of `path` into `entry`; 1 when magic and every
// pixel came and any identity it carries is that of the slot file `state`.
int read_thumbnail(const char* path, const char* state, slot_entry* entry) {
  std::FILE* file = safe_file_open_regular(path, "rb", nullptr);
  if (file == nullptr) return 0;
  u8 magic[8];
  int ok = std::fread(magic, 1, 8, file) == 8 && std::memcmp(magic, SLOT_THUMB_MAGIC, 8) == 0;
  if (ok) {
    static u8 bytes[THUMB_PIXELS * 4];
    ok = std::fread(bytes, 4, THUMB_PIXELS, file) == size_t(THUMB_PIXELS);
    if (ok) {
      for (int i = 0; i < THUMB_PIXELS; ++i) entry->thumbnail[i] = get_le32(bytes + i * 4);
    }
  }
  u8 trailer[THUMB_IDENTITY_SIZE];
  if (ok && std::fread(trailer, 1, sizeof trailer, file) == sizeof trailer &&
      std::memcmp(trailer, SLOT_THUMB_IDENTITY_TAG, 8) == 0) {
    slot_identity now;
    ok = state != nullptr && identify_slot_file(state, &now) && now.length == get_le64(trailer + 8) &&
         now.hash == get_le64(trailer + 16);
  }
  std::fclose(file);
  return ok;
}

}  // namespace

void slots_set_source(const slot_source_hooks* hooks) { source = hooks != nullptr ? hooks : &default_source; }

const char* slots_file_name(int slot, char out[SLOT_NAME_MAX]) {
  std::snprintf(out, SLOT_NAME_MAX, "native_save_%d.bin", slot);
  return out;
}

const char* slots_path(int slot, const char* suffix, char out[SLOT_PATH_MAX]) {
  char name[SLOT_NAME_MAX];
  const int n = std::snprintf(out, SLOT_PATH_MAX, "%s%s%s", source_directory(), slots_file_name(slot, name),
                              suffix != nullptr ? suffix : "");
  if (n < 0 || n >= SLOT_PATH_MAX) {
    out[0] = '\0';
    return nullptr;
  }
  return out;
}

void slots_scan() {
  char path[SLOT_PATH_MAX];
  for (int n = 1; n <= SLOT_COUNT; ++n) {
    slot_entry* entry = &slot_table[n - 1];
    char state[SLOT_PATH_MAX];
    const char* name = slots_path(n, "", state);
    std::FILE* file = name != nullptr ? safe_file_open_regular(name, "rb", nullptr) : nullptr;
    entry->exists = file != nullptr ? 1 : 0;
    if (file != nullptr) std::fclose(file);
    const char* thumb = slots_path(n, ".thumb", path);
    entry->thumbnail_valid = thumb != nullptr && read_thumbnail(thumb, name, entry) ? 1 : 0;
  }
}

void slots_write_thumbnail(int slot) {
  if (slot < 1 || slot > SLOT_COUNT) return;
  char path[SLOT_PATH_MAX];
  const char* name = slots_path(slot, ".thumb", path);
  if (name == nullptr) path_report_too_long("[SAVE] thumbnail", source_directory(), "native_save_N.bin.thumb");
  if (name != nullptr) {
    static u8 bytes[THUMB_FILE_SIZE + THUMB_IDENTITY_SIZE];
    std::memcpy(bytes, SLOT_THUMB_MAGIC, 8);
    const u32* pixels = source_thumbnail();
    for (int i = 0; i < THUMB_PIXELS; ++i) put_le32(bytes + 8 + i * 4, pixels[i]);
    // The slot file this picture is of; without one there is nothing to tie
    // it to, and the picture goes as it is.
    char state[SLOT_PATH_MAX];
    const char* state_name = slots_path(slot, "", state);
    slot_identity id;
    size_t length = THUMB_FILE_SIZE;
    if (state_name != nullptr && identify_slot_file(state_name, &id)) {
      std::memcpy(bytes + THUMB_FILE_SIZE, SLOT_THUMB_IDENTITY_TAG, 8);
      put_le64(bytes + THUMB_FILE_SIZE + 8, id.length);
      put_le64(bytes + THUMB_FILE_SIZE + 16, id.hash);
      length += THUMB_IDENTITY_SIZE;
    }
    // Replaced whole or not at all: a failed write keeps the earlier picture.
    safe_file_target target;
    const bool written =
        safe_file_at_own_path(&target, name) == 0 && safe_file_write_whole(&target, bytes, length) == 0;
    if (!written) std::fprintf(stderr, "[SAVE] thumbnail not written: %s: %s\n", name, std::strerror(errno));
    safe_file_close(&target);
  }
  slots_scan();
}

int slots_own_file_name(const char* name) {
  for (int n = 1; n <= SLOT_COUNT; ++n) {
    char own[SLOT_NAME_MAX];
    slots_file_name(n, own);
    const size_t len = std::strlen(own);
    if (std::strncmp(name, own, len) == 0 && (name[len] == '\0' || std::strcmp(name + len, ".thumb") == 0)) return 1;
  }
  return 0;
}
