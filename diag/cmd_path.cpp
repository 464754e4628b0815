// Checks of the file names a debug client or an input script gives, and
// their confined open.
#include "diag/cmd_path.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "base/exe_dir.h"
#include "diag/cmd_json.h"
#include "diag/evidence.h"
#include "persist/sram.h"
#include "platform/os.h"

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether one of the parts between separators is exactly "..".
bool has_parent_part(const char* path, u32 length) {
  u32 part_start = 0;
  for (u32 k = 0; k <= length; ++k) {
    if (k < length && !is_separator(path[k])) continue;
    if (k - part_start == 2 && path[part_start] == '.' && path[part_start + 1] == '.') return true;
    part_start = k + 1;
  }
  return false;
}

}  // namespace

const char* cmd_path_refusal(const char* path, u32 length, u32 limit, cmd_path_base base) {
  if (length == 0) return "path is empty";
  if (length > limit) return "path too long";
  for (u32 k = 0; k < length; ++k) {
    const u8 c = static_cast<u8>(path[k]);
    if (c < 0x20 || c == 0x7F) return "path contains a control character";
  }
  if (is_separator(path[0])) return "path must be relative";
  if (length >= 2 && is_letter(path[0]) && path[1] == ':') return "path must not start with a drive letter";
  if (has_parent_part(path, length)) return "path must not contain a '..' part";
  if (base == CMD_PATH_EXE_DIR) {
    // The joiner reports a name that does not fit by cutting it (or by
    // giving nothing): either way the joined text is not the whole name.
    const size_t dir_length = std::strlen(exe_dir);
    const char* joined = exe_dir_path(path);
    if (joined == nullptr || std::strlen(joined) != dir_length + length)
      return "path too long once joined to the executable's directory";
  }
  return nullptr;
}

const char* cmd_path_read(const cmd_json_doc* doc, const char* fallback, u32 limit, cmd_path_base base, char* out) {
  u32 length = 0;
  int whole = 1;
  if (cmd_json_find_text(doc, "path", out, limit + 1, &length, &whole) == nullptr) {
    std::snprintf(out, limit + 1, "%s", fallback);
    length = static_cast<u32>(std::strlen(out));
  }
  if (!whole) return "path too long";
  return cmd_path_refusal(out, length, limit, base);
}

namespace {

// The longest name an input script's file directive holds.
constexpr u32 SCRIPT_PATH_LIMIT = 259;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The folder part of `path` ("." without one), in `out`.
void folder_of(const char* path, char (&out)[4096]) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::memcpy(out, ".", 2);
    return;
  }
  size_t n = slash == path ? 1 : size_t(slash - path);
  if (n >= sizeof out) n = sizeof out - 1;
  std::memcpy(out, path, n);
  out[n] = '\0';
}

bool is_folder(const char* path, const struct stat& folder) {
  struct stat st;
  return ::stat(path, &st) == 0 && same_file(st, folder);
}

// Whether the own file at `path` is the target: the same name in the same
// folder, or the same file under another name (a hard link, or the file a
// link of the player's points at).
bool is_own(const char* path, const struct stat& folder, const char* name, const struct stat* file) {
  if (path == nullptr || path[0] == '\0') return false;
  const char* slash = std::strrchr(path, '/');
  if (std::strcmp(slash != nullptr ? slash + 1 : path, name) == 0) {
    char dir[4096];
    folder_of(path, dir);
    if (is_folder(dir, folder)) return true;
  }
  struct stat st;
  return file != nullptr && ::stat(path, &st) == 0 && same_file(st, *file);
}

// The same for a file of the executable's directory.
bool is_own_beside_exe(const char* name_in_exe_dir, const struct stat& folder, const char* name,
                       const struct stat* file) {
  char path[1024];
  std::snprintf(path, sizeof path, "%s%s", exe_dir, name_in_exe_dir);
  return is_own(path, folder, name, file);
}

const char* refusal_of(safe_file_result r) {
  switch (r) {
    case SAFE_FILE_OK: return nullptr;
    case SAFE_FILE_LINK: return "path goes through a symbolic link";
    case SAFE_FILE_OUTSIDE: return "path leads out of the executable's folder";
    case SAFE_FILE_NOT_REGULAR: return "path names something other than a regular file";
    case SAFE_FILE_NOT_A_NAME: return "path names a folder, not a file";
    case SAFE_FILE_NO_FOLDER:
    case SAFE_FILE_FAILED: break;
  }
  return nullptr;
}

// A target that names the file but has no folder: every read or write of
// it fails as a file that cannot be opened does, with the command's own
// message and reply.
void unopened(safe_file_target* out, const char* path, const char* shown) {
  out->dir_fd = -1;
  out->confined = 1;
  const char* slash = std::strrchr(path, '/');
  std::snprintf(out->name, sizeof out->name, "%s", slash != nullptr ? slash + 1 : path);
  std::snprintf(out->shown, sizeof out->shown, "%s", shown);
}

}  // namespace

int cmd_path_is_own_file(const safe_file_target* target) {
  struct stat folder;
  if (target->dir_fd < 0 || ::fstat(target->dir_fd, &folder) != 0) return 1;  // cannot tell: refuse
  struct stat file_st;
  const struct stat* file = ::fstatat(target->dir_fd, target->name, &file_st, AT_SYMLINK_NOFOLLOW) == 0 ? &file_st
                                                                                                          : nullptr;
  const char* name = target->name;
  char exe[4096];
  if (os_exe_path(exe, sizeof exe) > 0 && is_own(exe, folder, name, file)) return 1;
  for (const char* own : {"settings.ini", "debug.ini", "last_error.log"})
    if (is_own_beside_exe(own, folder, name, file)) return 1;
  if (is_own("last_error.log", folder, name, file)) return 1;  // crash reports go to the current directory
  if (sram_state.present && is_own(sram_state.path, folder, name, file)) return 1;
  char evidence_dir[1024];
  if (evidence_folder(evidence_dir, sizeof evidence_dir)) {
    if (evidence_file_name(name) && is_folder(evidence_dir, folder)) return 1;
    for (i32 kind = 0; kind < EVIDENCE_KINDS && file != nullptr; ++kind) {
      for (const char* suffix : {".toml", ".prev.toml"}) {
        char path[1200];
        std::snprintf(path, sizeof path, "%s%s%s", evidence_dir, evidence_kind_set(kind)->stem, suffix);
        struct stat st;
        if (::stat(path, &st) == 0 && same_file(st, *file)) return 1;
      }
    }
  }
  return 0;
}

const char* cmd_path_open(const char* path, cmd_path_use use, safe_file_target* out) {
  char shown[SAFE_FILE_SHOWN_MAX + 1];
  const char* joined = exe_dir_path(path);
  std::snprintf(shown, sizeof shown, "%s", joined != nullptr ? joined : path);
  const safe_file_result r = safe_file_beneath(out, exe_dir, path, shown);
  if (r == SAFE_FILE_NO_FOLDER || r == SAFE_FILE_FAILED) {
    unopened(out, path, shown);  // not a way out: the command fails as for any missing folder
    return nullptr;
  }
  const char* refusal = refusal_of(r);
  if (refusal != nullptr) return refusal;
  if (use == CMD_PATH_WRITE && cmd_path_is_own_file(out)) {
    safe_file_close(out);
    return "path names one of the runner's own files";
  }
  return nullptr;
}

int cmd_path_serve_script(const char* what, const char* path, cmd_path_use use,
                          int (*service)(const safe_file_target*)) {
  const u32 length = static_cast<u32>(std::strlen(path));
  const char* refusal = cmd_path_refusal(path, length, SCRIPT_PATH_LIMIT, CMD_PATH_EXE_DIR);
  safe_file_target target;
  if (refusal == nullptr) refusal = cmd_path_open(path, use, &target);
  if (refusal != nullptr) {
    std::fprintf(stderr, "[input_script] %s refused (%s): %s\n", what, refusal, path);
    return 0;
  }
  const int result = service(&target);
  safe_file_close(&target);
  return result;
}
