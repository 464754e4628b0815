// Save states in the program's own format (around the machine stream of
// persist/state_stream.h) and path resolution.
#include "persist/state_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/exe_dir.h"
#include "game/adapter.h"
#include "machine/bus.h"
#include "persist/rb_blob.h"
#include "persist/rewind.h"
#include "platform/safe_file.h"
#include "sound/audio_out.h"
#include "sound/audio_queue.h"

const char STATE_OWN_MAGIC[8] = {'Q', 'X', 'O', 'W', 'N', 'S', '2', '\0'};

namespace {

// ---- Files -------------------------------------------------------------------

// The own-format write: magic then stream. 1 when everything went out.
int write_own_file(std::FILE* f) {
  if (std::fwrite(STATE_OWN_MAGIC, 1, sizeof STATE_OWN_MAGIC, f) != sizeof STATE_OWN_MAGIC) return 0;
  return state_stream_write(f, nullptr);
}

int save_own(const safe_file_target* target) {
  // The state goes to a fresh temporary beside the target that replaces it
  // only once complete and on disk: a failed save keeps the previous one.
  safe_file_write w;
  errno = 0;
  std::FILE* f = safe_file_begin(&w, target, "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "[SAVE] failed to open %s: %s\n", target->shown, safe_file_reason());
    return 0;
  }
  if (!write_own_file(f)) {
    const int err = errno;
    safe_file_abort(&w);
    errno = err;
    std::fprintf(stderr, "[SAVE] failed while writing %s: %s\n", target->shown, safe_file_reason());
    return 0;
  }
  if (safe_file_commit(&w) != 0) {
    std::fprintf(stderr, "[SAVE] failed while writing %s: %s\n", target->shown, safe_file_reason());
    return 0;
  }
  std::fprintf(stderr, "[SAVE] saved %s\n", target->shown);
  return 1;
}

void after_load() {
  rewind_reset();
  if (adapter_spec->on_state_loaded != nullptr) adapter_spec->on_state_loaded();
  audio_reset_delivery();
}

int load_own(const safe_file_target* target) {
  const char* path = target->shown;
  std::FILE* f = safe_file_open_read(target, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "[LOAD] empty/missing %s\n", path);
    return 0;
  }
  char magic[sizeof STATE_OWN_MAGIC];
  if (std::fread(magic, 1, sizeof magic, f) != sizeof magic || std::memcmp(magic, STATE_OWN_MAGIC, sizeof magic) != 0) {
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

}  // namespace

// ---- Paths ------------------------------------------------------------

const char* state_resolve_path(const char* path, char buffer[STATE_PATH_MAX]) {
  if (path == nullptr) path = "";
  if (path_is_absolute(path)) return std::strlen(path) < STATE_PATH_MAX ? path : nullptr;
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
  path_report_too_long(tag, path_is_absolute(path) ? "" : exe_dir, path);
}

}  // namespace

// ---- Entry points ----------------------------------------------------------------

namespace {

// The adapter's reason why states cannot be saved or loaded now, printed
// under the tag; false when they can.
bool unavailable(const char* tag) {
  if (adapter_spec->state_unavailable_reason == nullptr) return false;
  const char* reason = adapter_spec->state_unavailable_reason();
  if (reason == nullptr) return false;
  std::fprintf(stderr, "%s unavailable: %s\n", tag, reason);
  return true;
}

int save_available(const safe_file_target* target) {
  if (adapter_spec->host_state_size != nullptr) return state_queue_host_save_target(target);
  return save_own(target);
}

int load_available(const safe_file_target* target) {
  if (adapter_spec->host_state_size != nullptr) {
    const int ok = state_load_host_target(target);
    if (ok) after_load();
    return ok;
  }
  return load_own(target);
}

// The player's own path (a slot, a hotkey's file): resolved by the usual
// rules, a link the player made at the name itself followed to its file;
// only a regular file there is read or replaced, a pipe never waited on.
bool user_target(bool saving, const char* path, safe_file_target* target) {
  char buffer[STATE_PATH_MAX];
  const char* resolved = state_resolve_path(path, buffer);
  if (resolved == nullptr) {
    report_refused(saving ? "[SAVE]" : "[LOAD]", path);
    return false;
  }
  errno = 0;
  if (safe_file_at_own_path(target, resolved) != 0) {
    if (saving) std::fprintf(stderr, "[SAVE] failed to open %s: %s\n", resolved, safe_file_reason());
    else std::fprintf(stderr, "[LOAD] empty/missing %s\n", resolved);
    return false;
  }
  return true;
}

// A save (or load) of the player's own path: availability first, then the
// path, then the backend.
int on_user_path(bool saving, const char* path, int (*backend)(const safe_file_target*)) {
  if (unavailable(saving ? "[SAVE]" : "[LOAD]")) return 0;
  safe_file_target target;
  if (!user_target(saving, path, &target)) return 0;
  const int ok = backend(&target);
  safe_file_close(&target);
  return ok;
}

}  // namespace

int state_save_path(const char* path) { return on_user_path(true, path, save_available); }

int state_load_path(const char* path) { return on_user_path(false, path, load_available); }

int state_save_target(const safe_file_target* target) { return unavailable("[SAVE]") ? 0 : save_available(target); }

int state_load_target(const safe_file_target* target) { return unavailable("[LOAD]") ? 0 : load_available(target); }
