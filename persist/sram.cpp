// Battery RAM file: naming, load, hash, flush rule and atomic write-back.
#include "persist/sram.h"

#include <sys/stat.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/exe_dir.h"
#include "base/hash.h"
#include "game/adapter.h"
#include "machine/bus.h"
#include "machine/machine_state.h"
#include "platform/safe_file.h"

sram_state_record sram_state;

namespace {

char sram_dir[512] = "";  // empty: the executable's directory
bool sram_dir_refused = false;  // the directory last given did not fit

const char* directory() { return sram_dir[0] != '\0' ? sram_dir : exe_dir; }

// Appends `text` to the terminated text in `out` (capacity `size`), cutting
// it so the result stays below `size` bytes.
void append(char* out, size_t size, const char* text) {
  size_t n = std::strlen(out);
  while (*text != '\0' && n + 1 < size) out[n++] = *text++;
  out[n] = '\0';
}

// The default name: the ROM path's base name (cut to 255 bytes) with its
// last extension replaced by ".srm", at most 255 bytes.
void default_name(const char* rom_path, char out[256]) {
  const char* base = rom_path;
  for (const char* p = rom_path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  out[0] = '\0';
  append(out, 256, base);
  char* dot = std::strrchr(out, '.');
  if (dot != nullptr) *dot = '\0';
  append(out, 256, ".srm");
}

bool valid_adapter_name(const char* name) {
  if (std::strlen(name) >= 256) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strpbrk(name, "/\\:") == nullptr;
}


}  // namespace

void sram_set_directory(const char* dir) {
  if (dir == nullptr) dir = "";
  if (std::strlen(dir) >= sizeof sram_dir) {
    // Never cut: the file is not named until a directory that fits is set.
    path_report_too_long("[SRAM]", dir, nullptr);
    sram_dir_refused = true;
    return;
  }
  sram_dir_refused = false;
  std::memcpy(sram_dir, dir, std::strlen(dir) + 1);
}

u64 sram_hash() {
  const u32 n = bus_sram_size(&machine.bus);
  const u8* data = bus_sram_data(&machine.bus);
  if (data == nullptr) return FNV1A64_OFFSET_BASIS;
  return fnv1a64_buf(FNV1A64_OFFSET_BASIS, data, n);
}

void sram_load(const char* rom_path) {
  const u32 size = bus_sram_size(&machine.bus);
  u8* data = bus_sram_data(&machine.bus);
  if (size == 0 || data == nullptr) {
    // No battery RAM: no file is named, read or written for this machine.
    sram_state.present = 0;
    sram_state.dirty = 0;
    sram_state.path[0] = '\0';
    return;
  }
  sram_state.present = 1;
  sram_state.size = size;
  sram_state.keep_aside = 0;
  sram_state.wrong_length = 0;

  char name[256];
  default_name(rom_path != nullptr ? rom_path : "", name);
  const char* chosen = adapter_spec->sram_file_name != nullptr ? adapter_spec->sram_file_name() : nullptr;
  if (chosen != nullptr && chosen[0] != '\0') {
    if (!valid_adapter_name(chosen)) {
      std::fputs("[SRAM] invalid game-selected save filename\n", stderr);
      std::exit(1);
    }
    name[0] = '\0';
    append(name, sizeof name, chosen);
  }
  const char* dir = directory();
  if (sram_dir_refused || std::strlen(dir) + std::strlen(name) > sizeof sram_state.path - 1) {
    // A cut path would name some other file: battery RAM is neither read
    // nor written this run, and says so once.
    if (!sram_dir_refused) path_report_too_long("[SRAM]", dir, name);
    std::fputs("[SRAM] battery RAM will not be loaded or saved this run\n", stderr);
    sram_state.present = 0;
    sram_state.dirty = 0;
    sram_state.path[0] = '\0';
    return;
  }
  sram_state.path[0] = '\0';
  append(sram_state.path, sizeof sram_state.path, dir);
  append(sram_state.path, sizeof sram_state.path, name);

  i32 loaded = 0;
  std::FILE* f = std::fopen(sram_state.path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "[SRAM] no save file yet (%s) \u2014 starting fresh\n", sram_state.path);
  } else {
    long length = -1;
    struct stat st;
    const bool directory_entry = ::fstat(::fileno(f), &st) == 0 && S_ISDIR(st.st_mode);
    if (!directory_entry && std::fseek(f, 0, SEEK_END) == 0) length = std::ftell(f);
    if (directory_entry) {
      std::fprintf(stderr, "[SRAM] IGNORING %s \u2014 it is a directory, not a battery RAM file; starting fresh\n",
                   sram_state.path);
    } else if (length != long(size)) {
      sram_state.keep_aside = 1;  // moved out of the way before the first write
      sram_state.wrong_length = length;
      std::fprintf(stderr,
                   "[SRAM] IGNORING %s \u2014 file %ld B != cart SRAM %zu B (truncated/oversized/foreign); "
                   "starting fresh\n",
                   sram_state.path, length, size_t(size));
    } else {
      std::rewind(f);
      const size_t got = std::fread(data, 1, size, f);
      loaded = got == size;
      std::fprintf(stderr, "[SRAM] loaded %zu/%zu bytes from %s\n", got, size_t(size), sram_state.path);
    }
    std::fclose(f);
  }
  sram_state.last_hash = sram_hash();
  sram_state.dirty = 0;
  if (adapter_spec->on_sram_loaded != nullptr) adapter_spec->on_sram_loaded(sram_state.path, data, size, loaded);
}

namespace {

// Moves a battery RAM file that did not fit the cartridge out of the way
// under "<name>.wrong-size" (or ".wrong-size.1", ".2", ... when an earlier
// one is there), so that the first write cannot destroy it. True when
// nothing stands in the way of the write any more.
bool keep_wrong_size_file(const safe_file_target* target) {
  if (!sram_state.keep_aside) return true;
  if (!safe_file_exists(target)) {
    sram_state.keep_aside = 0;  // gone meanwhile: nothing left to keep
    return true;
  }
  constexpr const char* SUFFIX = ".wrong-size";
  for (u32 n = 0; n < 1000; ++n) {
    char suffix[32];
    if (n == 0) std::snprintf(suffix, sizeof suffix, "%s", SUFFIX);
    else std::snprintf(suffix, sizeof suffix, "%s.%u", SUFFIX, unsigned(n));
    const size_t room = SAFE_FILE_NAME_MAX - std::strlen(suffix);
    char aside[SAFE_FILE_NAME_MAX + 1];
    std::snprintf(aside, sizeof aside, "%.*s%s", int(room), target->name, suffix);
    if (safe_file_move_aside(target, aside) == 0) {
      sram_state.keep_aside = 0;
      std::fprintf(stderr, "[SRAM] kept %s (%lld B, not the cartridge's %u B) aside as %s\n", sram_state.path,
                   static_cast<long long>(sram_state.wrong_length), unsigned(sram_state.size), aside);
      return true;
    }
    if (errno != EEXIST) break;
  }
  std::fprintf(stderr, "[SRAM] cannot move %s (%lld B) aside: %s; battery RAM not written over it\n",
               sram_state.path, static_cast<long long>(sram_state.wrong_length), std::strerror(errno));
  return false;
}

}  // namespace

int sram_flush() {
  if (!sram_state.present) return 0;
  const u32 size = sram_state.size;
  const u8* data = bus_sram_data(&machine.bus);
  if (bus_sram_size(&machine.bus) != size) {
    std::fprintf(stderr, "[SRAM] flush refused: battery RAM is %u B, the cartridge's %u B: %s\n",
                 unsigned(bus_sram_size(&machine.bus)), unsigned(size), sram_state.path);
    return 0;
  }
  // A link the player made at the file's name is written through: the
  // file it points at is replaced, and the link stays.
  safe_file_target target;
  safe_file_write w;
  std::FILE* f = nullptr;
  if (safe_file_at_path(&target, sram_state.path, 1) == 0) {
    if (!keep_wrong_size_file(&target)) {
      safe_file_close(&target);
      return 0;
    }
    f = safe_file_begin(&w, &target, "wb");
  }
  if (f == nullptr) {
    std::fprintf(stderr, "[SRAM] flush failed to open %s\n", sram_state.path);
    safe_file_close(&target);
    return 0;
  }
  int ok = data != nullptr && std::fwrite(data, 1, size, f) == size;
  if (!ok) safe_file_abort(&w);
  ok = ok && safe_file_commit(&w) == 0;
  safe_file_close(&target);
  if (!ok) {
    // The temporary is gone; the previous file is intact.
    std::fprintf(stderr, "[SRAM] atomic flush failed: %s\n", sram_state.path);
    return 0;
  }
  sram_state.dirty = 0;
  if (adapter_spec->on_sram_flush != nullptr) adapter_spec->on_sram_flush(sram_state.path, data, size);
  std::fprintf(stderr, "[SRAM] flushed %zu bytes to %s\n", size_t(size), sram_state.path);
  return 1;
}

void sram_frame_tick(u32 frame) {
  if (!sram_state.present) return;
  const u64 h = sram_hash();
  if (h != sram_state.last_hash) {
    sram_state.last_hash = h;
    sram_state.change_frame = frame;
    sram_state.dirty = 1;
  }
  if (sram_state.dirty && frame - sram_state.change_frame >= SRAM_QUIET_FRAMES) sram_flush();
}
