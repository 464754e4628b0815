// Battery RAM file: load, hash and atomic write-back.
#include "persist/sram.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "game/adapter.h"
#include "machine/bus.h"
#include "machine/machine_state.h"

sram_state_record sram_state;

namespace {

char sram_dir[512] = "./";

// Base name of path without its extension.
void rom_stem(const char* rom_path, char* out, u32 size) {
  const char* base = rom_path;
  for (const char* p = rom_path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  const char* dot = std::strrchr(base, '.');
  u32 n = dot != nullptr && dot != base ? u32(dot - base) : u32(std::strlen(base));
  if (n == 0) {
    base = "game";
    n = 4;
  }
  if (n > size - 1) n = size - 1;
  std::memcpy(out, base, n);
  out[n] = '\0';
}

int sync_directory(const char* dir) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  const int ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

void sram_set_directory(const char* dir) {
  std::snprintf(sram_dir, sizeof sram_dir, "%s", dir != nullptr && dir[0] != '\0' ? dir : "./");
}

u64 sram_hash() {
  u64 h = 0xCBF29CE484222325ull;
  const u32 n = bus_sram_size(&machine.bus);
  const u8* data = bus_sram_data(&machine.bus);
  if (data == nullptr) return h;
  for (u32 i = 0; i < n; ++i) {
    h ^= data[i];
    h *= 0x100000001B3ull;
  }
  return h;
}

void sram_load(const char* rom_path) {
  const u32 size = bus_sram_size(&machine.bus);
  u8* data = bus_sram_data(&machine.bus);
  sram_state.present = size != 0 && data != nullptr;
  sram_state.dirty = 0;
  sram_state.change_frame = 0;
  if (!sram_state.present) {
    sram_state.path[0] = '\0';
    sram_state.last_hash = sram_hash();
    return;
  }
  const char* named = adapter_spec->sram_file_name != nullptr ? adapter_spec->sram_file_name() : nullptr;
  if (named != nullptr && named[0] != '\0') {
    std::snprintf(sram_state.path, sizeof sram_state.path, "%s%s", sram_dir, named);
  } else {
    char stem[256];
    rom_stem(rom_path != nullptr ? rom_path : "", stem, sizeof stem);
    std::snprintf(sram_state.path, sizeof sram_state.path, "%s%s.srm", sram_dir, stem);
  }
  i32 loaded = 0;
  std::FILE* f = std::fopen(sram_state.path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "[SRAM] no battery RAM file %s; starting fresh (%u bytes)\n", sram_state.path, size);
  } else {
    std::fseek(f, 0, SEEK_END);
    const long file_size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    if (file_size != long(size)) {
      std::fprintf(stderr, "[SRAM] %s holds %ld bytes, expected %u; starting fresh\n", sram_state.path, file_size,
                   size);
    } else if (std::fread(data, 1, size, f) != size) {
      std::fprintf(stderr, "[SRAM] read error on %s; starting fresh\n", sram_state.path);
      std::memset(data, 0, size);
    } else {
      loaded = 1;
      std::fprintf(stderr, "[SRAM] loaded %u bytes from %s\n", size, sram_state.path);
    }
    std::fclose(f);
  }
  if (adapter_spec->on_sram_loaded != nullptr) adapter_spec->on_sram_loaded(sram_state.path, data, size, loaded);
  sram_state.last_hash = sram_hash();
}

int sram_flush() {
  if (!sram_state.present) return 0;
  const u32 size = bus_sram_size(&machine.bus);
  const u8* data = bus_sram_data(&machine.bus);
  if (size == 0 || data == nullptr) return 0;
  if (adapter_spec->on_sram_flush != nullptr) adapter_spec->on_sram_flush(sram_state.path, data, size);
  char temp[1040];
  std::snprintf(temp, sizeof temp, "%s.tmp", sram_state.path);
  std::FILE* f = std::fopen(temp, "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "[SRAM] cannot write %s: %s\n", temp, std::strerror(errno));
    return 0;
  }
  int ok = std::fwrite(data, 1, size, f) == size;
  ok = std::fflush(f) == 0 && ok;
  ok = ::fsync(::fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(temp, sram_state.path) != 0) {
    std::fprintf(stderr, "[SRAM] failed to write %s: %s\n", sram_state.path, std::strerror(errno));
    std::remove(temp);
    return 0;
  }
  sync_directory(sram_dir);
  sram_state.dirty = 0;
  std::fprintf(stderr, "[SRAM] wrote %u bytes to %s\n", size, sram_state.path);
  return 1;
}
