// Slot table scan and thumbnail files.
#include "persist/slots.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/bytes.h"
#include "base/exe_dir.h"
#include "persist/rewind.h"
#include "platform/safe_file.h"

const char SLOT_THUMB_MAGIC[8] = {'Q', 'T', 'H', 'U', 'M', 'B', '1', '\0'};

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

// Reads the thumbnail file of `path` into `entry`; 1 when magic and every
// pixel came.
int read_thumbnail(const char* path, slot_entry* entry) {
  std::FILE* file = std::fopen(path, "rb");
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
  std::fclose(file);
  return ok;
}

}  // namespace

void slots_set_source(const slot_source_hooks* hooks) { source = hooks != nullptr ? hooks : &default_source; }

const char* slots_path(int slot, const char* suffix, char out[SLOT_PATH_MAX]) {
  const int n = std::snprintf(out, SLOT_PATH_MAX, "%snative_save_%d.bin%s", source_directory(), slot,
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
    const char* name = slots_path(n, "", path);
    std::FILE* file = name != nullptr ? std::fopen(name, "rb") : nullptr;
    entry->exists = file != nullptr ? 1 : 0;
    if (file != nullptr) std::fclose(file);
    const char* thumb = slots_path(n, ".thumb", path);
    entry->thumbnail_valid = thumb != nullptr && read_thumbnail(thumb, entry) ? 1 : 0;
  }
}

void slots_write_thumbnail(int slot) {
  if (slot < 1 || slot > SLOT_COUNT) return;
  char path[SLOT_PATH_MAX];
  const char* name = slots_path(slot, ".thumb", path);
  if (name == nullptr) path_report_too_long("[SAVE] thumbnail", source_directory(), "native_save_N.bin.thumb");
  if (name != nullptr) {
    static u8 bytes[THUMB_FILE_SIZE];
    std::memcpy(bytes, SLOT_THUMB_MAGIC, 8);
    const u32* pixels = source_thumbnail();
    for (int i = 0; i < THUMB_PIXELS; ++i) put_le32(bytes + 8 + i * 4, pixels[i]);
    // Replaced whole or not at all: a failed write keeps the earlier picture.
    safe_file_target target;
    const bool written = safe_file_at_path(&target, name, 1) == 0 &&
                         safe_file_write_whole(&target, bytes, sizeof bytes) == 0;
    if (!written) std::fprintf(stderr, "[SAVE] thumbnail not written: %s: %s\n", name, std::strerror(errno));
    safe_file_close(&target);
  }
  slots_scan();
}
