// Save states in the program's own format, the machine stream shared with
// host saves, path resolution and the resume address after a load.
#include "persist/state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/glue_bus.h"
#include "core/glue_save.h"
#include "core/glue_sched.h"
#include "core/glue_state.h"
#include "game/adapter.h"
#include "host/dumps.h"
#include "machine/bus.h"
#include "machine/machine_save.h"
#include "persist/rb_blob.h"
#include "persist/rewind.h"
#include "sound/audio_out.h"
#include "sound/audio_queue.h"
#include "sound/fm.h"
#include "sound/psg.h"

const char STATE_OWN_MAGIC[8] = {'Q', 'X', 'O', 'W', 'N', 'S', '2', '\0'};

namespace {

// ---- Files -------------------------------------------------------------------

u8 peek_mode(u32 address) { return glue_peek8(address); }

// Commits the directory entry of a rename: the directory of `path` is the
// text up to its last separator, "." when it has none.
void sync_parent_directory(const char* path) {
  char dir[4096];
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::memcpy(dir, ".", 2);
  } else {
    size_t n = size_t(slash - path);
    if (n == 0) n = 1;  // the root directory
    if (n >= sizeof dir) return;
    std::memcpy(dir, path, n);
    dir[n] = '\0';
  }
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The own-format write: magic then stream. 1 when everything went out.
int write_own_file(std::FILE* f) {
  if (std::fwrite(STATE_OWN_MAGIC, 1, sizeof STATE_OWN_MAGIC, f) != sizeof STATE_OWN_MAGIC) return 0;
  return state_stream_write(f, nullptr);
}

int save_own(const char* path) {
  // The state goes to a temporary file beside the target that replaces it
  // only once complete and on disk: a failed save keeps the previous one.
  char temp[4200];
  const int n = std::snprintf(temp, sizeof temp, "%s.tmp", path);
  std::FILE* f = n > 0 && size_t(n) < sizeof temp ? std::fopen(temp, "wb") : nullptr;
  if (f == nullptr) {
    std::fprintf(stderr, "[SAVE] failed to open %s\n", path);
    return 0;
  }
  int good = write_own_file(f);
  good = std::fflush(f) == 0 && good;
  good = ::fsync(::fileno(f)) == 0 && good;
  good = std::fclose(f) == 0 && good;
  good = good && std::rename(temp, path) == 0;
  if (!good) {
    std::remove(temp);
    std::fprintf(stderr, "[SAVE] failed while writing %s\n", path);
    return 0;
  }
  sync_parent_directory(path);
  std::fprintf(stderr, "[SAVE] saved %s\n", path);
  return 1;
}

void after_load() {
  rewind_reset();
  if (adapter_spec->on_state_loaded != nullptr) adapter_spec->on_state_loaded();
  audio_reset_delivery();
}

int load_own(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "[LOAD] empty/missing %s\n", path);
    return 0;
  }
  char magic[sizeof STATE_OWN_MAGIC];
  if (std::fread(magic, 1, sizeof magic, f) != sizeof magic ||
      std::memcmp(magic, STATE_OWN_MAGIC, sizeof magic) != 0) {
    std::fprintf(stderr, "[LOAD] %s is not an own-backend save (old format?)\n", path);
    std::fclose(f);
    return 0;
  }

  // Reading a stream writes straight into the live machine: keep the whole
  // running machine first, so a failed read can put it back bit for bit.
  const u64 backup_size = rb_state_size();
  u8* backup = backup_size != 0 ? static_cast<u8*>(std::malloc(backup_size)) : nullptr;
  if (backup == nullptr || rb_state_save(backup, backup_size) != backup_size) {
    std::free(backup);
    std::fclose(f);
    std::fprintf(stderr, "[LOAD] could not preserve current state: %s\n", path);
    return 0;
  }

  int ok = state_stream_read(f);
  ok = ok && std::fgetc(f) == EOF;  // nothing may follow the stream
  ok = ok && !std::ferror(f);
  std::fclose(f);

  if (!ok) {
    if (!rb_state_load(backup, backup_size)) {
      std::fputs("[LOAD] fatal: could not restore pre-load state\n", stderr);
      std::abort();
    }
    std::free(backup);
    std::fprintf(stderr, "[LOAD] failed/truncated %s\n", path);
    return 0;
  }
  std::free(backup);
  audio_queue_clear();
  state_apply_resume_address();
  std::fprintf(stderr, "[LOAD] loaded %s\n", path);
  after_load();
  return 1;
}

bool is_absolute(const char* path) {
  if (path[0] == '/' || path[0] == '\\') return true;
  const char c = path[0];
  return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':';
}

}  // namespace

// ---- Stream --------------------------------------------------------------------

int state_stream_write(std::FILE* file, host_save_header* header) {
  if (file == nullptr) return 0;
  u32 sizes[5] = {0, 0, 0, 0, 0};
  long before = std::ftell(file);
  int ok = 1;
  for (int chunk = 0; chunk < 5 && ok; ++chunk) {
    switch (chunk) {
      case 0: ok = glue_save_cpu_chunk(file) && !std::ferror(file); break;
      case 1: ok = std::fwrite(work_ram, 1, STATE_RAM_CHUNK_SIZE, file) == STATE_RAM_CHUNK_SIZE; break;
      case 2: ok = machine_save_file(file); break;
      case 3: ok = fm_save_file(file); break;
      case 4: ok = psg_save_file(file); break;
    }
    const long after = std::ftell(file);
    if (after < 0 || before < 0) ok = 0;
    sizes[chunk] = ok ? u32(after - before) : 0;
    before = after;
  }
  if (header != nullptr) {
    header->cpu_size = sizes[0];
    header->ram_size = sizes[1];
    header->machine_size = sizes[2];
    header->fm_size = sizes[3];
    header->psg_size = sizes[4];
  }
  return ok && !std::ferror(file) ? 1 : 0;
}

int state_stream_read(std::FILE* file) {
  if (file == nullptr) return 0;
  glue_load_cpu_chunk(file);  // a short CPU chunk shows up in the next read
  if (std::fread(work_ram, 1, STATE_RAM_CHUNK_SIZE, file) != STATE_RAM_CHUNK_SIZE) return 0;
  if (!machine_load_file(file)) return 0;
  if (!fm_load_file(file)) return 0;
  if (!psg_load_file(file)) return 0;
  return std::ferror(file) ? 0 : 1;
}

// ---- Paths and resume ------------------------------------------------------------

const char* state_resolve_path(const char* path, char buffer[STATE_PATH_MAX]) {
  if (path == nullptr) path = "";
  if (is_absolute(path)) return std::strlen(path) < STATE_PATH_MAX ? path : nullptr;
  const size_t head = std::strlen(exe_dir);
  const size_t tail = std::strlen(path);
  if (head + tail >= STATE_PATH_MAX) return nullptr;
  std::memcpy(buffer, exe_dir, head);
  std::memcpy(buffer + head, path, tail + 1);
  return buffer;
}

namespace {

// The refusal line of a path that does not resolve within 511 characters.
void report_refused(const char* tag, const char* path) {
  if (path == nullptr) path = "";
  path_report_too_long(tag, is_absolute(path) ? "" : exe_dir, path);
}

}  // namespace

void state_apply_resume_address() {
  const u32 address = adapter_resume_address(peek_mode);
  if (address != 0) glue_restart_game_fiber(address);
}

// ---- Entry points ----------------------------------------------------------------

int state_save_path(const char* path) {
  if (adapter_spec->state_unavailable_reason != nullptr) {
    const char* reason = adapter_spec->state_unavailable_reason();
    if (reason != nullptr) {
      std::fprintf(stderr, "[SAVE] unavailable: %s\n", reason);
      return 0;
    }
  }
  char buffer[STATE_PATH_MAX];
  const char* resolved = state_resolve_path(path, buffer);
  if (resolved == nullptr) {
    report_refused("[SAVE]", path);
    return 0;
  }
  if (adapter_spec->host_state_size != nullptr) return state_queue_host_save(resolved);
  return save_own(resolved);
}

int state_load_path(const char* path) {
  if (adapter_spec->state_unavailable_reason != nullptr) {
    const char* reason = adapter_spec->state_unavailable_reason();
    if (reason != nullptr) {
      std::fprintf(stderr, "[LOAD] unavailable: %s\n", reason);
      return 0;
    }
  }
  char buffer[STATE_PATH_MAX];
  const char* resolved = state_resolve_path(path, buffer);
  if (resolved == nullptr) {
    report_refused("[LOAD]", path);
    return 0;
  }
  if (adapter_spec->host_state_size != nullptr) {
    const int ok = state_load_host(resolved);
    if (ok) after_load();
    return ok;
  }
  return load_own(resolved);
}

