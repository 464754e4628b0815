// The build stamp of the evidence files: the digests of the executable and of
// the ROM, worked out once and kept beside the files for the next start.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "diag/evidence_internal.h"
#include "platform/os.h"
#include "platform/safe_file.h"

using namespace evidence_detail;

namespace {

// The executable is digested through this, a chunk at a time.
u8 exe_chunk[64 * 1024];

// Working a digest out reads the whole file, which costs more than the rest
// of the start-up. build_stamp.txt (the executable's) and rom_stamp.txt (the
// ROM's) beside the evidence files keep a digest with the identity of the
// file it was worked out for (device, inode, size, modification and change
// times, to the nanosecond): a rebuild or any write gives the file a new
// identity or new times, so a line that matches them all is that file's.
// Losing a stamp file costs only the work again, so it is replaced without
// syncing.

// A stamp file that is not a regular file (a pipe, a device, a folder) is
// never waited on, read or written: it is ignored, with one line for each
// such stem at a start.
const char* const STAMP_STEMS[] = {"build_stamp", "rom_stamp"};
static_assert(sizeof STAMP_STEMS / sizeof STAMP_STEMS[0] ==
              sizeof evidence_internal.stamp_unusable_said / sizeof evidence_internal.stamp_unusable_said[0]);

bool stamp_file_usable(const char* stem, const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0 || S_ISREG(st.st_mode)) return true;
  for (size_t k = 0; k < sizeof STAMP_STEMS / sizeof STAMP_STEMS[0]; ++k)
    if (std::strcmp(stem, STAMP_STEMS[k]) == 0 && !evidence_internal.stamp_unusable_said[k]) {
      evidence_internal.stamp_unusable_said[k] = 1;
      std::fprintf(stderr,
                   "[evidence] %s.txt: not a regular file, so it is ignored and the digest is worked out at each "
                   "start\n",
                   stem);
    }
  return false;
}

// The digest kept in "<stem>.txt" for a file of identity `id`: true with
// *stamp set, false when the file holds none for it.
bool kept_stamp(const char* stem, const file_identity& id, u32* stamp) {
  char path[1024];
  if (!evidence_path(stem, ".txt", path, sizeof path) || !stamp_file_usable(stem, path)) return false;
  u64 length = 0;
  std::FILE* f = safe_file_open_regular(path, "r", &length);
  if (f == nullptr) return false;
  char line[256];
  const bool got = length < sizeof line && std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!got) return false;
  unsigned long long kept[7];
  unsigned value = 0;
  int end = 0;
  if (std::sscanf(line, "%llu %llu %llu %llu %llu %llu %llu %8x%n", &kept[0], &kept[1], &kept[2], &kept[3], &kept[4],
                  &kept[5], &kept[6], &value, &end) != 8 ||
      std::strcmp(line + end, "\n") != 0)
    return false;
  const file_identity found{kept[0], kept[1], kept[2], kept[3], kept[4], kept[5], kept[6]};
  if (!os_same_file_identity(&found, &id)) return false;
  *stamp = value;
  return true;
}

void keep_stamp(const char* stem, const file_identity& id, u32 stamp) {
  char path[1024];
  if (!evidence_path(stem, ".txt", path, sizeof path)) return;
  char line[256];
  const int n = std::snprintf(line, sizeof line, "%llu %llu %llu %llu %llu %llu %llu %08x\n",
                              static_cast<unsigned long long>(id.device), static_cast<unsigned long long>(id.inode),
                              static_cast<unsigned long long>(id.size), static_cast<unsigned long long>(id.mtime_s),
                              static_cast<unsigned long long>(id.mtime_ns), static_cast<unsigned long long>(id.ctime_s),
                              static_cast<unsigned long long>(id.ctime_ns), stamp);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof line || !stamp_file_usable(stem, path)) return;
  // Only a regular file is replaced there (one that became something else
  // since is refused, not opened).
  safe_file_target target;
  if (safe_file_at_own_path(&target, path) != 0) return;
  safe_file_write w;
  std::FILE* f = safe_file_begin(&w, &target, "w");
  if (f != nullptr) {
    if (std::fputs(line, f) < 0) safe_file_abort(&w);
    else safe_file_commit_synced(&w, SAFE_FILE_SYNC_NONE);
  }
  safe_file_close(&target);
}

// The ROM, unlike the running executable, can be written while it is read,
// and a file system's clock may leave two changes within one of its ticks
// with the same times (FAT keeps two-second times). So its digest is kept
// only when the identity held from before the read to after it, and when its
// last change lies at least ROM_SETTLED_SECONDS of whole clock seconds back:
// any later change then gets change times of its own.
constexpr std::time_t ROM_SETTLED_SECONDS = 3;

}  // namespace

u32 evidence_detail::rom_digest(const u8* rom, u64 length) {
  if (rom == nullptr) return FNV_BASIS;
  const file_identity& id = evidence_internal.rom_identity;
  const bool known = length != 0 && id.size == length;
  u32 h = 0;
  if (known && kept_stamp("rom_stamp", id, &h)) return h;
  h = evidence_fnv1a(FNV_BASIS, rom, length);
  if (known && now_seconds() - static_cast<std::time_t>(id.ctime_s) >= ROM_SETTLED_SECONDS)
    keep_stamp("rom_stamp", id, h);
  return h;
}

u32 evidence_exe_fingerprint() {
  if (evidence_internal.exe_fingerprint != 0) return evidence_internal.exe_fingerprint;
  u32 h = FNV_BASIS;
  char path[1024];
  std::FILE* f = os_exe_path(path, sizeof path) > 0 ? std::fopen(path, "rb") : nullptr;
  if (f != nullptr) {
    file_identity id;
    const bool known = os_file_identity(::fileno(f), &id) == 0;
    u32 kept = 0;
    if (known && kept_stamp("build_stamp", id, &kept) && kept != 0) {
      h = kept;
    } else {
      size_t got;
      while ((got = std::fread(exe_chunk, 1, sizeof exe_chunk, f)) > 0) h = evidence_fnv1a(h, exe_chunk, got);
      if (h == 0) h = 1;
      if (known && !std::ferror(f)) keep_stamp("build_stamp", id, h);
    }
    std::fclose(f);
  } else {
    std::fprintf(stderr, "[evidence] cannot read the executable for its build fingerprint; using the compile stamp\n");
    const char* info = evidence_build_info();
    h = evidence_fnv1a(h, reinterpret_cast<const u8*>(info), std::strlen(info));
  }
  if (h == 0) h = 1;
  evidence_internal.exe_fingerprint = h;
  return h;
}

void evidence_rom_identity(const file_identity* identity) { evidence_internal.rom_identity = *identity; }

void evidence_forget_exe_fingerprint() { evidence_internal.exe_fingerprint = 0; }
